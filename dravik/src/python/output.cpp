#include "dravik/src/python/output.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "dravik/src/lib/label.hpp"
#include "dravik/src/lib/pool.hpp"
#include "dravik/src/python/numpy_api.hpp"

namespace dravik {
namespace {

using py::Ref;

// Column j of a column-major two-dimensional array of `rows` rows, as a
// one-dimensional view that keeps the array alive.
Ref column_view(PyObject* whole, std::size_t j, std::size_t rows) {
  auto* arr = reinterpret_cast<PyArrayObject*>(whole);
  npy_intp n = static_cast<npy_intp>(rows), stride = sizeof(double);
  char* data = PyArray_BYTES(arr) + static_cast<npy_intp>(j) * PyArray_STRIDE(arr, 1);
  PyArray_Descr* f64 = PyArray_DescrFromType(NPY_DOUBLE);
  Ref view = Ref::steal(PyArray_NewFromDescr(&PyArray_Type, f64, 1, &n, &stride, data,
                                             NPY_ARRAY_WRITEABLE | NPY_ARRAY_ALIGNED, nullptr));
  py::check_status(
      PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(view.get()), Py_NewRef(whole)));
  return view;
}

// Cells per task of a copy into a new array.
constexpr std::size_t kCopyCells = 1 << 16;

// References taken a string at a time set the string's count directly,
// which only a build with the interpreter lock may do.
#ifdef Py_GIL_DISABLED
constexpr bool kCountReferences = false;
#else
constexpr bool kCountReferences = true;
#endif

// A new float64 array with the values of `c`: the same memory order when the
// cells are contiguous, row-major otherwise. Copied on the pool, as blocks of
// the flat run when the order allows.
Ref float_array_copy(const ResultCells& c) {
  const MatrixView& m = c.cells;
  const bool row_major = m.is_row_major();
  const bool col_major = !row_major && m.is_col_major();
  Matrix storage =
      py::numpy_matrix(m.rows, m.cols, col_major ? Layout::ColMajor : Layout::RowMajor);
  Ref arr = Ref::borrow(py::whole_array(storage));
  double* dst = storage.data();
  if (m.size() == 0) return arr;
  if (!c.fill && (row_major || col_major)) {
    const double* src = m.data;
    pool::for_each_range(0, m.size(), kCopyCells, [=](std::size_t lo, std::size_t hi) {
      std::memcpy(dst + lo, src + lo, (hi - lo) * sizeof(double));
    });
    return arr;
  }
  // Row blocks; the array has the memory order of `m` (row-major unless `m`
  // is column-major).
  const std::size_t rows = m.rows, cols = m.cols;
  const std::size_t rs = col_major ? 1 : cols, cs = col_major ? rows : 1;
  const std::size_t grain = std::max<std::size_t>(1, kCopyCells / cols);
  pool::for_each_range(0, rows, grain, [&](std::size_t lo, std::size_t hi) {
    if (col_major) {
      for (std::size_t j = 0; j < cols; ++j)
        for (std::size_t i = lo; i < hi; ++i) dst[i * rs + j * cs] = c(i, j);
    } else {
      for (std::size_t i = lo; i < hi; ++i)
        for (std::size_t j = 0; j < cols; ++j) dst[i * rs + j * cs] = c(i, j);
    }
  });
  return arr;
}

const CodeToText& column_map(const EncodingInfo& info, std::uint64_t j) {
  auto it = info.code_to_string.find(j);
  if (it == info.code_to_string.end()) throw InternalError("no entry found for key");
  return it->second;
}

// The Python str of every code of one column's map, made once each and shared
// by every cell that holds the code. Read-only once built, so that the worker
// pool can look codes up while the interpreter lock is held by the caller.
class CodeStrings {
 public:
  CodeStrings(const CodeToText& map, PyObject* missing)
      : missing_slot_(static_cast<std::uint32_t>(map.size())), dense_(map.size(), missing_slot_) {
    if (map.size() >= std::numeric_limits<std::uint32_t>::max()) {
      throw InternalError("too many codes to decode");
    }
    made_.reserve(map.size());
    objects_.reserve(map.size() + 1);
    for (const auto& [code, text] : map) {
      const auto slot = static_cast<std::uint32_t>(made_.size());
      made_.push_back(py::str(text));
      objects_.push_back(made_.back().get());
      // Codes of a conversion are 0..k-1, so a table indexed by code answers
      // almost every cell; a state read from bytes may hold any code.
      if (code < dense_.size()) {
        dense_[code] = slot;
      } else {
        sparse_.emplace(code, slot);
      }
    }
    objects_.push_back(missing);
  }

  // What a cell decodes to, as an index into objects(): the last one,
  // `missing`, for NaN and for a code without a string.
  std::uint32_t slot(double v) const { return lookup()(v); }
  // slot() with what a cell of the table needs held by value, so that a
  // loop keeps it in registers whatever it stores.
  class Lookup {
   public:
    explicit Lookup(const CodeStrings& s)
        : dense_(s.dense_.data()), limit_(static_cast<double>(s.dense_.size())), s_(&s) {}
    std::uint32_t operator()(double v) const {
      // A code of the table: cell_code is then the truncation, which a signed
      // conversion gives (-0.0 and fractions below 1 are code 0).
      if (v >= 0.0 && v < limit_) {
        return dense_[static_cast<std::size_t>(static_cast<std::int64_t>(v))];
      }
      return s_->other_slot(v);
    }

   private:
    const std::uint32_t* dense_;
    double limit_;
    const CodeStrings* s_;
  };
  Lookup lookup() const { return Lookup(*this); }
  // Borrowed.
  PyObject* decode(double v) const { return objects_[slot(v)]; }
  const std::vector<PyObject*>& objects() const { return objects_; }

 private:
  // Out of line: the loops that decode cells keep their locals in registers.
  [[gnu::noinline]] std::uint32_t other_slot(double v) const {
    if (std::isnan(v)) return missing_slot_;
    const std::uint64_t code = cell_code(v);
    if (code < dense_.size()) return dense_[code];
    auto it = sparse_.find(code);
    return it == sparse_.end() ? missing_slot_ : it->second;
  }

  std::uint32_t missing_slot_;
  std::vector<std::uint32_t> dense_;
  std::unordered_map<std::uint64_t, std::uint32_t> sparse_;
  std::vector<Ref> made_;
  std::vector<PyObject*> objects_;
};

[[noreturn]] void column_beyond_table(std::uint64_t j, std::size_t cols) {
  throw InternalError("encoded column " + std::to_string(j) + " is beyond the table's " +
                      std::to_string(cols) + " columns");
}

Ref numpy_with_strings(const ResultCells& c, Ref floats, const EncodingInfo& info) {
  const MatrixView& m = c.cells;
  // Every cell becomes a Python float; the encoded cells are then replaced in
  // place, which is what item assignment would do on this fresh array.
  Ref objects;
  {
    py::TableArrays memory;
    objects = py::call_method1(floats.get(), "astype", py::str("object").get());
  }
  auto* arr = reinterpret_cast<PyArrayObject*>(objects.get());
  if (!PyArray_Check(objects.get()) || PyArray_NDIM(arr) != 2 ||
      PyArray_DESCR(arr)->type_num != NPY_OBJECT) {
    throw InternalError("astype(\"object\") did not give a two-dimensional object array");
  }
  Ref nan_text = py::str("NaN");
  for (std::uint64_t j : info.encoded_cols) {
    const CodeToText& map = column_map(info, j);
    if (m.rows == 0) continue;
    if (j >= m.cols) column_beyond_table(j, m.cols);
    const CodeStrings decoder(map, nan_text.get());
    char* column = PyArray_BYTES(arr) + static_cast<npy_intp>(j) * PyArray_STRIDE(arr, 1);
    for (std::size_t i = 0; i < m.rows; ++i) {
      PyObject* text = decoder.decode(c(i, static_cast<std::size_t>(j)));
      PyObject** cell =
          reinterpret_cast<PyObject**>(column + static_cast<npy_intp>(i) * PyArray_STRIDE(arr, 0));
      PyObject* old = *cell;
      Py_INCREF(text);
      *cell = text;
      Py_XDECREF(old);  // a Python float: releasing it runs no Python code
    }
  }
  return objects;
}

Ref label_list(const PandasDataFrame& frame) {
  Ref labels = Ref::steal(PyList_New(static_cast<Py_ssize_t>(frame.labels.size())));
  for (std::size_t k = 0; k < frame.labels.size(); ++k) {
    PyList_SET_ITEM(labels.get(), static_cast<Py_ssize_t>(k), py::str(frame.labels[k]).release());
  }
  return labels;
}

// DataFrame(copy of the matrix, columns=labels, copy=False): every column
// float64. The copy is ours alone, so pandas need not copy it again; so is
// `whole`, a matrix's own array that holds exactly the result's cells, which
// then becomes the frame's without a copy.
Ref float_frame(PyObject* pandas, const ResultCells& m, PyObject* labels, PyObject* whole) {
  Ref kwargs = Ref::steal(PyDict_New());
  py::check_status(PyDict_SetItemString(kwargs.get(), "columns", labels));
  py::check_status(PyDict_SetItemString(kwargs.get(), "copy", Py_False));
  Ref floats = whole ? Ref::borrow(whole) : float_array_copy(m);
  Ref ctor = py::getattr(pandas, "DataFrame");
  Ref args = Ref::steal(PyTuple_Pack(1, floats.get()));
  return Ref::steal(PyObject_Call(ctor.get(), args.get(), kwargs.get()));
}

// One output column: a new one-dimensional array, float64 or (decoded) object.
struct OutColumn {
  Ref array;
  double* numbers = nullptr;
  py::ObjectColumn column;  // of a decoded column
  PyObject** cells = nullptr;
  std::optional<CodeStrings> strings;
  // Per string of a counted column: how many cells hold it.
  std::vector<std::atomic<std::uint64_t>> holders;
};

// The columns of `m` as new one-dimensional arrays: the numbers copied, the
// decoded columns holding their strs and None. The cells are written on the
// pool (see below for the order); the references of the object cells are
// then taken on this thread.
std::vector<OutColumn> out_columns(const ResultCells& cells,
                                   const std::vector<const CodeToText*>& decoded, PyObject* whole) {
  const MatrixView& m = cells.cells;
  // A column-major array of the result's own cells lends its columns.
  const bool lend = whole && m.is_col_major() && (!cells.fill || cells.numbers_filled);
  npy_intp n = static_cast<npy_intp>(m.rows);
  std::vector<OutColumn> out(m.cols);
  const std::size_t grain = std::max<std::size_t>(1024, 65536 / std::max<std::size_t>(1, m.cols));
  py::TableArrays memory;
  for (std::size_t j = 0; j < m.cols; ++j) {
    OutColumn& c = out[j];
    if (decoded[j]) {
      c.strings.emplace(*decoded[j], Py_None);
      // Uninitialised cells, every one written below before any Python code runs.
      c.column = py::object_column(m.rows);
      c.array = Ref::borrow(c.column.array.get());
      c.cells = c.column.cells;
      // A column of few strings beside its rows counts, on the pool, how many
      // cells hold each string (a table per row block), and their references
      // are then taken a string at a time; any other, a cell at a time.
      const std::size_t k = c.strings->objects().size();
      if (kCountReferences && k * 4 <= grain) {
        c.holders = std::vector<std::atomic<std::uint64_t>>(k);
      }
    } else if (lend) {
      c.array = column_view(whole, j, m.rows);
    } else {
      c.array = Ref::steal(PyArray_SimpleNew(1, &n, NPY_DOUBLE));
      c.numbers =
          static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(c.array.get())));
    }
  }
  // Rows [lo, hi) of output column j.
  auto write = [&](std::size_t j, std::size_t lo, std::size_t hi) {
    OutColumn& c = out[j];
    if (c.numbers) {
      for (std::size_t i = lo; i < hi; ++i) c.numbers[i] = cells(i, j);
    } else if (!c.holders.empty()) {
      const CodeStrings::Lookup slot_of = c.strings->lookup();
      const std::vector<PyObject*>& objects = c.strings->objects();
      std::vector<std::uint32_t> held(objects.size(), 0);
      // Locals: the stores below could otherwise alias what they read.
      PyObject* const* const object = objects.data();
      std::uint32_t* const count = held.data();
      PyObject** const out_cells = c.cells;
      const double* const code =
          cells.cells.data + static_cast<std::ptrdiff_t>(j) * cells.cells.col_stride;
      const std::ptrdiff_t rs = cells.cells.row_stride;
      const double fill = cells.fill ? cells.fill[j] : std::numeric_limits<double>::quiet_NaN();
      for (std::size_t i = lo; i < hi; ++i) {
        const double v = code[static_cast<std::ptrdiff_t>(i) * rs];
        const std::uint32_t slot = slot_of(v == v ? v : fill);
        out_cells[i] = object[slot];
        ++count[slot];
      }
      for (std::size_t t = 0; t < held.size(); ++t)
        if (held[t]) c.holders[t].fetch_add(held[t], std::memory_order_relaxed);
    } else if (c.cells) {
      const CodeStrings& strings = *c.strings;
      for (std::size_t i = lo; i < hi; ++i) c.cells[i] = strings.decode(cells(i, j));
    }
  };
  // A cancelled write (Ctrl-C) leaves borrowed pointers in some cells and
  // garbage in others: the columns are not filled then, and release none.
  if (cells.give_back && m.is_col_major()) {
    // Each decoded column on its own, its codes given back once it is
    // written, so that no more than one column of codes and strings is held
    // at once beyond the result.
    pool::for_each_range(0, m.rows, grain, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t j = 0; j < m.cols; ++j)
        if (out[j].numbers) write(j, lo, hi);
    });
    for (std::size_t j = 0; j < m.cols; ++j) {
      if (!out[j].cells) continue;
      pool::for_each_range(0, m.rows, kCopyCells / 4,
                           [&](std::size_t lo, std::size_t hi) { write(j, lo, hi); });
      py::discard_cells(*cells.give_back, j * m.rows, m.rows);
    }
  } else {
    // Row blocks across all columns: a row-major matrix is read one cache
    // line after another.
    pool::for_each_range(0, m.rows, grain, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t j = 0; j < m.cols; ++j) write(j, lo, hi);
    });
  }
  // The cells hold borrowed references until here; nothing in between runs
  // Python code.
  for (OutColumn& c : out) {
    if (!c.cells) continue;
    if (c.holders.empty()) {
      for (std::size_t i = 0; i < m.rows; ++i) Py_INCREF(c.cells[i]);
      py::cells_filled(c.column);
      continue;
    }
    // As many references as cells hold the string, taken at once (an
    // immortal object, such as None on Python 3.12+, keeps its count).
    const std::vector<PyObject*>& objects = c.strings->objects();
    for (std::size_t t = 0; t < objects.size(); ++t) {
      const std::uint64_t n = c.holders[t].load(std::memory_order_relaxed);
      if (n) Py_SET_REFCNT(objects[t], Py_REFCNT(objects[t]) + static_cast<Py_ssize_t>(n));
    }
    py::cells_filled(c.column);
  }
  return out;
}

// The frame is created once, from finished columns: pandas 2.x takes item
// assignment on a frame that only C code holds for chained assignment and
// warns, and assigning column by column would also copy each column twice.
Ref frame_of(const ResultCells& cells, const PandasDataFrame& frame,
             const std::optional<EncodingInfo>& info, PyObject* whole) {
  const MatrixView& m = cells.cells;
  Ref pandas = py::import("pandas");
  Ref labels = label_list(frame);
  if (!info || info->encoded_cols.empty() || frame.labels.size() != m.cols) {
    // A label count that does not match the columns is pandas' own error.
    Ref df = float_frame(pandas.get(), cells, labels.get(),
                         cells.fill && !cells.numbers_filled ? nullptr : whole);
    if (!info || info->encoded_cols.empty()) return df;
  }

  std::vector<const CodeToText*> decoded(m.cols, nullptr);
  for (std::uint64_t j : info->encoded_cols) {
    const CodeToText& map = column_map(*info, j);
    if (m.rows && j >= m.cols) column_beyond_table(j, m.cols);
    if (j >= frame.labels.size()) {
      throw InternalError("encoded column " + std::to_string(j) + " has no label among " +
                          std::to_string(frame.labels.size()));
    }
    if (j < m.cols) decoded[static_cast<std::size_t>(j)] = &map;
  }

  // Keyed by position, so that repeated labels keep their own columns; the
  // labels are set afterwards, parsed exactly as the constructor would.
  Ref series = py::getattr(pandas.get(), "Series");
  Ref as_object = Ref::steal(PyDict_New());
  // Without an explicit dtype, pandas 3 would turn an array of strings into
  // its str dtype; decoded columns stay object.
  py::check_status(PyDict_SetItemString(as_object.get(), "dtype", py::str("object").get()));
  py::check_status(PyDict_SetItemString(as_object.get(), "copy", Py_False));
  std::vector<OutColumn> arrays = out_columns(cells, decoded, whole);
  Ref columns = Ref::steal(PyDict_New());
  for (std::size_t j = 0; j < m.cols; ++j) {
    Ref column = std::move(arrays[j].array);
    if (decoded[j]) {
      Ref args = Ref::steal(PyTuple_Pack(1, column.get()));
      column = Ref::steal(PyObject_Call(series.get(), args.get(), as_object.get()));
    }
    Ref key = Ref::steal(PyLong_FromSize_t(j));
    py::check_status(PyDict_SetItem(columns.get(), key.get(), column.get()));
  }
  Ref kwargs = Ref::steal(PyDict_New());
  py::check_status(PyDict_SetItemString(kwargs.get(), "copy", Py_False));
  Ref ctor = py::getattr(pandas.get(), "DataFrame");
  Ref args = Ref::steal(PyTuple_Pack(1, columns.get()));
  Ref df = Ref::steal(PyObject_Call(ctor.get(), args.get(), kwargs.get()));
  py::check_status(PyObject_SetAttrString(df.get(), "columns", labels.get()));
  return df;
}

}  // namespace

Matrix new_result_matrix(const Out& out, const std::optional<EncodingInfo>& info, std::size_t rows,
                         std::size_t cols, Layout layout) {
  if (!std::holds_alternative<NumpyArray>(out) || info) return Matrix::uninit(rows, cols, layout);
  return py::numpy_matrix(rows, cols, layout);
}

py::Ref arr_to_out(const Matrix& matrix, const Out& out, const std::optional<EncodingInfo>& info) {
  return arr_to_out(matrix, ResultCells{matrix.view()}, out, info);
}

py::Ref arr_to_out(const Matrix& matrix, const ResultCells& cells, const Out& out,
                   const std::optional<EncodingInfo>& info) {
  PyObject* whole = py::whole_array(matrix);
  if (whole && !cells.fill && std::holds_alternative<NumpyArray>(out) && !info) {
    return Ref::borrow(whole);
  }
  if (const auto* frame = std::get_if<PandasDataFrame>(&out)) {
    return frame_of(cells, *frame, info, whole);
  }
  return arr_to_out(cells, out, info);
}

void fill_in_place(Matrix& m, std::span<const double> fill,
                   const std::optional<EncodingInfo>& info) {
  if (fill.size() != m.cols()) throw InternalError("one fill value per column is needed");
  std::vector<std::size_t> numbers;
  for (std::size_t j = 0; j < m.cols(); ++j) {
    const bool encoded = info && std::find(info->encoded_cols.begin(), info->encoded_cols.end(),
                                           j) != info->encoded_cols.end();
    if (!encoded) numbers.push_back(j);
  }
  if (numbers.empty()) return;
  const std::size_t rows = m.rows();
  const std::size_t grain = std::max<std::size_t>(1, kCopyCells / numbers.size());
  const std::ptrdiff_t rs = m.row_stride(), cs = m.col_stride();
  double* data = m.data();
  pool::for_each_range(0, rows, grain, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t j : numbers) {
      const double f = fill[j];
      double* column = data + static_cast<std::ptrdiff_t>(j) * cs;
      for (std::size_t i = lo; i < hi; ++i) {
        double& v = column[static_cast<std::ptrdiff_t>(i) * rs];
        if (v != v) v = f;  // only gaps are written: most lines stay clean
      }
    }
  });
}

py::Ref arr_to_out(const MatrixView& matrix, const Out& out,
                   const std::optional<EncodingInfo>& info) {
  return arr_to_out(ResultCells{matrix}, out, info);
}

py::Ref arr_to_out(const ResultCells& cells, const Out& out,
                   const std::optional<EncodingInfo>& info) {
  if (const auto* frame = std::get_if<PandasDataFrame>(&out)) {
    return frame_of(cells, *frame, info, nullptr);
  }
  Ref floats = float_array_copy(cells);
  if (!info) return floats;
  return numpy_with_strings(cells, std::move(floats), *info);
}

}  // namespace dravik
