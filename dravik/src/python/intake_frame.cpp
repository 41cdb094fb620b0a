// The column road of pandas DataFrames.
//
// `values` of a DataFrame that mixes column types is an object array: pandas
// boxes every cell into a Python object, which the scan unboxes again. For an
// exact pandas.DataFrame, each column is read from the arrays pandas stores
// instead: NumPy arrays of numbers or objects; the object array of a `str` or
// `string` column stored in Python objects; the Arrow buffers of one stored
// by Arrow; the codes and categories of a categorical; the data and mask of
// a nullable number or boolean column. This road is taken only where it
// reads every cell to exactly the value the `values` road would: numbers
// convert in C as float(item) does, missing entries are the missing values
// `values` would hold, texts are the very texts, met in the same
// column-major order and so switching a column to text at the same row. The
// object cells must all be of a built-in type whose conversions run no
// Python code (str, float, int, bool, None) or missing values: then nothing
// can change the frame while it is read. Any other frame, or one whose
// arrays are not laid out as expected, takes the `values` road.

#include "dravik/src/python/intake_frame.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "dravik/src/lib/label.hpp"
#include "dravik/src/lib/pool.hpp"

namespace dravik::intake {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// categories occur and where the first one is.
bool check_codes(FrameColumn& c, std::size_t rows) {
  const std::size_t k = c.text_categories ? c.category_texts.size() : c.category_numbers.size();
  c.used.assign(k, 0);
  c.later_missing = false;
  std::atomic<bool> ok{true}, later{false};
  const bool known = with_codes(c.data, [&](auto code_of) {
    std::size_t first = 0;
    while (first < rows && code_of(first) == -1) ++first;
    c.first_present = first;
    // Rows in blocks on the pool; each block marks the categories it meets
    // in flags of its own, which are then merged (all with the same value).
    std::vector<std::atomic<char>> used(k);
    pool::for_each_range(first, rows, kRowGrain, [&](std::size_t lo, std::size_t hi) {
      bool good = true, missing = false;
      std::vector<char> flags(k, 0);
      // Locals only: a store through char* may alias anything the loop
      // would otherwise read through a reference.
      char* const met = flags.data();
      const auto code_at = code_of;
      const std::uint64_t count = k;
      for (std::size_t i = lo; i < hi; ++i) {
        const std::int64_t code = code_at(i);
        if (static_cast<std::uint64_t>(code) < count) {
          met[static_cast<std::size_t>(code)] = 1;
        } else {
          good = good && code == -1;
          missing = true;
        }
      }
      for (std::size_t g = 0; g < k; ++g)
        if (met[g] && !used[g].load(std::memory_order_relaxed))
          used[g].store(1, std::memory_order_relaxed);
      if (!good) ok.store(false, std::memory_order_relaxed);
      if (missing) later.store(true, std::memory_order_relaxed);
    });
    for (std::size_t g = 0; g < k; ++g) c.used[g] = used[g].load(std::memory_order_relaxed);
  });
  c.later_missing = later.load();
  return known && ok.load();
}

// scan_cell for a column of cells that convert without Python code, with
// two shortcuts that change nothing of the result: an exact str never
// converts to a float, so it turns the column into a text column at once;
// and its text is viewed in place, since the column's array (held by the
// caller) keeps every str alive and no code runs that could replace it.
// Without the interpreter lock, other threads do run: there each viewed str
// is held by `store` until the encoding is done.
// False when a cell is not of such a type after all (a signal handler may
// have changed the column since it was checked), or when SIGINT arrives.
bool scan_plain_column(const Array1D& arr, std::size_t rows, ColumnBuffer& col, TextStore& store,
                       SignalWatch& signals) {
  for (std::size_t i = 0; i < rows; ++i) {
    if (signals.interrupted()) return false;
    PyObject* o = arr.object(i);
    if (!PyUnicode_CheckExact(o) || !PyUnicode_IS_COMPACT_ASCII(o)) {
      if (!converts_without_python(o)) return false;
      scan_cell(o, col, store);
      continue;
    }
    if (!col.is_text) switch_to_text(col, store, rows);
#ifdef Py_GIL_DISABLED
    store.strs.push_back(Ref::borrow(o));
#endif
    col.texts.emplace_back(static_cast<const char*>(PyUnicode_DATA(o)),
                           static_cast<std::size_t>(PyUnicode_GET_LENGTH(o)));
  }
  return true;
}

// An Arrow column encodes its texts straight from the Arrow buffers, a block
// of rows at a time; a column without any present text is a numeric column
// of NaN, as `values` reads it.
void scan_arrow_column(const FrameColumn& c, std::size_t rows, ColumnBuffer& col) {
  const std::optional<std::size_t> first = c.arrow.first_present();
  if (!first) {
    col.numbers.assign(rows, kNaN);
    return;
  }
  col.is_text = true;
  col.encode_into = [&c, rows, first = *first](double* out, std::size_t stride,
                                               const TextToCode* fitted) {
    return label_encode_into(
        rows,
        [&](std::size_t lo, std::size_t hi, std::string_view* scratch) {
          c.arrow.texts(lo, hi, scratch, first, kNaNDisplay, c.na_text);
          return static_cast<const std::string_view*>(scratch);
        },
        out, stride, fitted);
  };
}

// A categorical of text categories encodes its categories, not its rows: the
// codes come from the texts that occur (with the markers its missing rows
// read as), and each row takes its category's code.
void encode_categories(const FrameColumn& c, std::size_t rows, ColumnBuffer& col) {
  col.is_text = true;
  col.encode_into = [&c, rows](double* out, std::size_t stride, const TextToCode* fitted) {
    std::vector<std::string_view> texts;
    std::vector<std::size_t> position(c.used.size(), 0);
    for (std::size_t k = 0; k < c.used.size(); ++k) {
      if (!c.used[k]) continue;
      position[k] = texts.size();
      texts.push_back(c.category_texts[k]);
    }
    if (c.first_present > 0) texts.push_back(kNaNDisplay);
    if (c.later_missing) texts.push_back(kNaNText);
    LabelEncoded le = label_encode(std::span<const std::string_view>(texts), fitted);
    std::vector<double> code(c.used.size(), kNaN);
    for (std::size_t k = 0; k < c.used.size(); ++k) {
      if (c.used[k]) code[k] = le.codes[position[k]];
    }
    with_codes(c.data, [&](auto code_of) {
      pool::for_each_range(0, rows, kRowGrain, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
          const std::int64_t k = code_of(i);
          out[i * stride] = k < 0 ? kNaN : code[static_cast<std::size_t>(k)];
        }
      });
    });
    return std::move(le.text_to_code);
  };
}

// Rows [lo, hi) of a column whose cells are numbers, into out[i * stride].
void read_numbers(const FrameColumn& c, std::size_t lo, std::size_t hi, double* out,
                  std::size_t stride) {
  switch (c.kind) {
    case Kind::Numbers: c.read(c.data.base, c.data.stride, lo, hi, out, stride); return;
    case Kind::Masked:
      c.read(c.data.base, c.data.stride, lo, hi, out, stride);
      for (std::size_t i = lo; i < hi; ++i) {
        if (c.mask.at<npy_bool>(i)) out[i * stride] = kNaN;
      }
      return;
    case Kind::Categories:
      with_codes(c.data, [&](auto code_of) {
        const double* const number = c.category_numbers.data();
        const std::uint64_t count = c.category_numbers.size();
        for (std::size_t i = lo; i < hi; ++i) {
          // Missing (-1), or out of range until the check has had its say.
          const auto k = static_cast<std::uint64_t>(code_of(i));
          out[i * stride] = k < count ? number[k] : kNaN;
        }
      });
      return;
    default: return;
  }
}

// Automatic garbage collection is held off while the frame is read: a
// collection runs the finalizers of unrelated objects, which is Python code.
// The switch is the interpreter's, and threads that read frames at once (no
// interpreter lock) share one pause: the last one to leave ends it.
class CollectorPause {
 public:
  CollectorPause() {
    std::lock_guard<std::mutex> hold(state().mutex);
    if (state().pauses++ == 0) state().was_enabled = PyGC_Disable();
  }
  ~CollectorPause() {
    std::lock_guard<std::mutex> hold(state().mutex);
    if (--state().pauses == 0 && state().was_enabled) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  struct State {
    std::mutex mutex;
    std::size_t pauses = 0;
    int was_enabled = 0;
  };
  static State& state() {
    static State s;
    return s;
  }
};

// The cells once they are known to convert without Python code, into `dst`;
// false when the frame must take the `values` road after all. Runs with the
// signal handlers deferred: the texts of exact strs are viewed in place, kept
// alive only by the frame's object arrays, which a handler could change.
// Throws pool::Interrupted when SIGINT cuts a loop short.
bool read_in_place(std::vector<FrameColumn>& frame, TextStore& store, Matrix& dst,
                   std::optional<EncodingInfo>& info, SignalWatch& signals,
                   const EncodingInfo* fitted) {
  const std::size_t rows = dst.rows(), cols = dst.cols();
  // No Python code runs from here on, so the layouts read now hold.
  std::vector<FrameColumn*> categoricals;
  for (FrameColumn& c : frame) {
    if (c.data.ref && !c.data.relayout(rows)) return false;
    if (c.mask.ref && !c.mask.relayout(rows)) return false;
    if (c.kind == Kind::Categories) categoricals.push_back(&c);
  }
  // Which columns hold numbers their kinds tell.
  std::vector<std::size_t> numeric;
  for (std::size_t j = 0; j < cols; ++j) {
    const FrameColumn& c = frame[j];
    if (c.kind == Kind::Numbers || c.kind == Kind::Masked ||
        (c.kind == Kind::Categories && !c.text_categories))
      numeric.push_back(j);
  }
  // One step on the pool checks the codes of all categoricals and reads the
  // number columns, in row blocks each written across all of them (in a
  // row-major output, one cache line after another). A code out of range
  // reads as NaN there; the check then sends the frame down the other road.
  std::atomic<bool> codes_ok{true};
  const std::size_t grain =
      std::max<std::size_t>(256, kRowGrain / std::max<std::size_t>(1, numeric.size()));
  const auto stride = static_cast<std::size_t>(dst.row_stride());
  pool::for_each_index(0, categoricals.size() + 1, [&](std::size_t t) {
    if (t < categoricals.size()) {
      if (!check_codes(*categoricals[t], rows)) codes_ok.store(false, std::memory_order_relaxed);
    } else if (!numeric.empty()) {
      pool::for_each_range(0, rows, grain, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t j : numeric) read_numbers(frame[j], lo, hi, &dst(0, j), stride);
      });
    }
  });
  if (!codes_ok.load()) return false;

  CollectorPause pause;
  std::vector<ColumnBuffer> columns(cols);
  for (std::size_t j : numeric) columns[j].written = true;
  for (std::size_t j = 0; j < cols; ++j) {
    FrameColumn& c = frame[j];
    ColumnBuffer& col = columns[j];
    switch (c.kind) {
      case Kind::Objects:
        if (!scan_plain_column(c.data, rows, col, store, signals)) return false;
        break;
      case Kind::ArrowText: scan_arrow_column(c, rows, col); break;
      case Kind::Categories:
        if (!c.text_categories) break;
        if (c.first_present < rows) {
          encode_categories(c, rows, col);
        } else {
          col.numbers.assign(rows, kNaN);  // no row has a category
        }
        break;
      default: break;
    }
  }
  info = encode_columns(columns, dst, fitted);
  return true;
}

// Reads the frame column by column into `dst`; false when a cell might run
// Python code, or when SIGINT cut the reading short and no handler raised:
// the `values` road is taken then, which reads the frame into a table of its own.
bool read_columns(std::vector<FrameColumn>& frame, TextStore& store, Matrix& dst,
                  std::optional<EncodingInfo>& info, const EncodingInfo* fitted) {
  const std::size_t rows = dst.rows();
  SignalWatch signals;
  for (const FrameColumn& c : frame) {
    if (c.kind != Kind::Objects) continue;
    for (std::size_t i = 0; i < rows; ++i) {
      signals.tick();
      if (!converts_without_python(c.data.object(i))) return false;
    }
  }
  bool done = false;
  {
    py::DeferSignalHandlers defer;
    try {
      done = read_in_place(frame, store, dst, info, signals, fitted);
    } catch (const pool::Interrupted&) {
      // SIGINT, left pending; nothing of the stretch is kept.
      info.reset();
    }
  }
  // The handlers that came due during the stretch run only now that no view
  // is in use. One that raises ends the call; if none does after SIGINT cut
  // the stretch short, the frame may have changed: read it afresh.
  if (PyErr_CheckSignals() != 0) throw py::PyError{};
  return done;
}

}  // namespace

std::optional<EncodingInfo> read_frame_columns(PyObject* frame, Matrix& dst,
                                               const EncodingInfo* fitted) {
  std::optional<EncodingInfo> info;
  TextStore store;  // the texts of categories; they outlive the encoding
  auto columns = frame_columns(frame, dst.rows(), dst.cols(), store);
  if (columns && !read_columns(*columns, store, dst, info, fitted)) info.reset();
  return info;
}

}  // namespace dravik::intake
