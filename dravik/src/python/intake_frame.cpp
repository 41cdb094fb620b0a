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

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "dravik/src/lib/label.hpp"
#include "dravik/src/lib/pool.hpp"
#include "dravik/src/python/intake_arrow.hpp"
#include "dravik/src/python/intake_detail.hpp"

namespace dravik::intake {
namespace {

// Below this many rows the per-column calls cost more than `values` saves.
constexpr std::size_t kColumnRoadMinRows = 1024;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// What a missing cell before a column's first text reads as (a NaN number,
// shown with the number display), and after it for a column whose missing
// value is NaN (its str()).
constexpr std::string_view kNaNDisplay = "NaN";
constexpr std::string_view kNaNText = "nan";
constexpr std::string_view kNAText = "<NA>";

// A one-dimensional NumPy array that pandas stores, with its layout.
struct Array1D {
  Ref ref;  // keeps the cells alive
  const char* base = nullptr;
  npy_intp stride = 0;
  int type_num = -1;

  // Takes `obj` and reads its layout: false unless it is an exact NumPy
  // array of `rows` cells in native byte order. Called again once every call
  // into Python is over, since such a call may have resized the array.
  bool take(Ref obj, std::size_t rows) {
    ref = std::move(obj);
    return relayout(rows);
  }
  bool relayout(std::size_t rows) {
    if (!ref || !PyArray_CheckExact(ref.get())) return false;
    auto* arr = reinterpret_cast<PyArrayObject*>(ref.get());
    if (PyArray_NDIM(arr) != 1 || static_cast<std::size_t>(PyArray_DIM(arr, 0)) != rows) {
      return false;
    }
    const PyArray_Descr* d = PyArray_DESCR(arr);
    if (type_num != -1 && d->type_num != type_num) return false;
    if (!PyArray_ISNBO(d->byteorder)) return false;
    type_num = d->type_num;
    base = static_cast<const char*>(PyArray_DATA(arr));
    stride = PyArray_STRIDE(arr, 0);
    return true;
  }
  PyObject* object(std::size_t i) const {
    PyObject* o;
    std::memcpy(&o, base + static_cast<npy_intp>(i) * stride, sizeof(o));
    return o;
  }
  template <class T>
  T at(std::size_t i) const {
    T v;
    std::memcpy(&v, base + static_cast<npy_intp>(i) * stride, sizeof(T));
    return v;
  }
};

// Calls f(code_of) with code_of(i) the category code of row i as a signed
// 64-bit integer; false for a code array of another type.
template <class F>
bool with_codes(const Array1D& codes, F&& f) {
  switch (codes.type_num) {
    case NPY_BYTE:
      f([&](std::size_t i) { return std::int64_t{codes.at<npy_byte>(i)}; });
      return true;
    case NPY_SHORT:
      f([&](std::size_t i) { return std::int64_t{codes.at<npy_short>(i)}; });
      return true;
    case NPY_INT:
      f([&](std::size_t i) { return std::int64_t{codes.at<npy_int>(i)}; });
      return true;
    case NPY_LONG:
      f([&](std::size_t i) { return std::int64_t{codes.at<npy_long>(i)}; });
      return true;
    case NPY_LONGLONG:
      f([&](std::size_t i) { return std::int64_t{codes.at<npy_longlong>(i)}; });
      return true;
    default:
      return false;
  }
}

enum class Kind {
  Numbers,     // a NumPy numeric array
  Objects,     // a NumPy object array (also a `str` column in Python objects)
  Masked,      // a nullable number or boolean column: data and mask
  ArrowText,   // a `str` column in Arrow memory
  Categories,  // a categorical: codes into its categories
};

struct FrameColumn {
  Kind kind = Kind::Numbers;
  Array1D data;                 // numbers, objects, masked data or category codes
  ColumnReader read = nullptr;  // the reader of `data` for Numbers and Masked
  Array1D mask;                 // Masked: true where the cell is missing
  ArrowStrings arrow;           // ArrowText
  std::string_view na_text;     // ArrowText: a null after the column's first text
  // Categories, either numbers or texts (viewed in `arrow` or in strs the
  // store holds), and what the codes hold: which categories occur, the first
  // row with a category, whether a later row has none.
  std::vector<double> category_numbers;
  std::vector<std::string_view> category_texts;
  bool text_categories = false;
  std::vector<char> used;
  std::size_t first_present = 0;
  bool later_missing = false;
};

// The classes pandas stores extension columns in, looked up once per frame.
struct ArrayTypes {
  Ref string_array, arrow_string_array, arrow_string_numpy, categorical, integer, floating, boolean,
      chunked_array, na;

  void find() {
    Ref arrays = pandas_attr("arrays");
    if (!arrays) return;
    auto get = [&](PyObject* module, const char* name) {
      Ref r = Ref::steal_or_null(PyObject_GetAttrString(module, name));
      if (!r) drop_lookup_error();
      return r;
    };
    string_array = get(arrays.get(), "StringArray");
    arrow_string_array = get(arrays.get(), "ArrowStringArray");
    categorical = get(arrays.get(), "Categorical");
    integer = get(arrays.get(), "IntegerArray");
    floating = get(arrays.get(), "FloatingArray");
    boolean = get(arrays.get(), "BooleanArray");
    na = pandas_attr("NA");
    // pandas 2's `str` class under the future string option.
    if (Ref m = module("pandas.core.arrays.string_arrow")) {
      arrow_string_numpy = get(m.get(), "ArrowStringArrayNumpySemantics");
    }
    // Arrow storage exists only once pyarrow is imported.
    if (Ref pa = module("pyarrow")) chunked_array = get(pa.get(), "ChunkedArray");
  }
  static bool is(PyObject* obj, const Ref& type) {
    return type && reinterpret_cast<PyObject*>(Py_TYPE(obj)) == type.get();
  }

 private:
  static Ref module(const char* name) {
    Ref n = py::str(name);
    Ref m = Ref::steal_or_null(PyImport_GetModule(n.get()));
    if (!m) drop_lookup_error();
    return m;
  }
};

Ref attr(PyObject* obj, const char* name) {
  Ref r = Ref::steal_or_null(PyObject_GetAttrString(obj, name));
  if (!r) drop_lookup_error();
  return r;
}

// A `str`/`string` column in Arrow memory: its chunks, and the text of its
// nulls, which is what str() gives for the dtype's missing value.
bool take_arrow(PyObject* array, const ArrayTypes& types, std::size_t rows, FrameColumn& c) {
  if (!types.chunked_array) return false;
  Ref chunked = attr(array, "_pa_array");
  if (!chunked || !ArrayTypes::is(chunked.get(), types.chunked_array)) return false;
  Ref dtype = attr(array, "dtype");
  Ref na = dtype ? attr(dtype.get(), "na_value") : Ref{};
  if (!na) return false;
  if (na.get() == types.na.get()) {
    c.na_text = kNAText;
  } else if (PyFloat_CheckExact(na.get()) && std::isnan(PyFloat_AS_DOUBLE(na.get()))) {
    c.na_text = kNaNText;
  } else {
    return false;
  }
  return c.arrow.read(chunked.get(), rows);
}

// The categories of a categorical as numbers or as texts; false for any
// other kind (datetimes, objects that are not all exact str, ...).
bool take_categories(PyObject* cat, const ArrayTypes& types, TextStore& store, FrameColumn& c) {
  Ref index = attr(cat, "categories");
  Ref values = index ? attr(index.get(), "_values") : Ref{};
  if (!values) return false;
  const Py_ssize_t n = PyObject_Length(values.get());
  if (n < 0) {
    drop_lookup_error();
    return false;
  }
  const auto k = static_cast<std::size_t>(n);
  if (ArrayTypes::is(values.get(), types.arrow_string_array) ||
      ArrayTypes::is(values.get(), types.arrow_string_numpy)) {
    FrameColumn texts;
    if (!take_arrow(values.get(), types, k, texts)) return false;
    bool nulls = false;
    texts.arrow.for_each([&](std::size_t, std::string_view t) { c.category_texts.push_back(t); },
                         [&](std::size_t) { nulls = true; });
    c.arrow = std::move(texts.arrow);
    c.text_categories = true;
    return !nulls;
  }
  if (ArrayTypes::is(values.get(), types.string_array)) values = attr(values.get(), "_ndarray");
  Array1D arr;
  if (!values || !arr.take(std::move(values), k)) return false;
  if (arr.type_num == NPY_OBJECT) {
    for (std::size_t i = 0; i < k; ++i) {
      PyObject* o = arr.object(i);
      if (!PyUnicode_CheckExact(o)) return false;
      c.category_texts.push_back(store.keep(Ref::borrow(o)));
    }
    c.text_categories = true;
    return true;
  }
  ColumnReader read =
      numeric_reader(PyArray_DESCR(reinterpret_cast<PyArrayObject*>(arr.ref.get())));
  if (!read) return false;
  c.category_numbers.resize(k);
  read(arr.base, arr.stride, 0, k, c.category_numbers.data(), 1);
  return true;
}

// One column as the road reads it; false when it must take the `values` road.
bool take_column(Ref array, const ArrayTypes& types, std::size_t rows, TextStore& store,
                 FrameColumn& c) {
  PyObject* a = array.get();
  if (PyArray_CheckExact(a)) {
    if (!c.data.take(std::move(array), rows)) return false;
    c.read = numeric_reader(PyArray_DESCR(reinterpret_cast<PyArrayObject*>(c.data.ref.get())));
    c.kind = c.read ? Kind::Numbers : Kind::Objects;
    return c.read || c.data.type_num == NPY_OBJECT;
  }
  if (ArrayTypes::is(a, types.string_array)) {
    c.kind = Kind::Objects;
    return c.data.take(attr(a, "_ndarray"), rows) && c.data.type_num == NPY_OBJECT;
  }
  if (ArrayTypes::is(a, types.arrow_string_array) || ArrayTypes::is(a, types.arrow_string_numpy)) {
    c.kind = Kind::ArrowText;
    return take_arrow(a, types, rows, c);
  }
  if (ArrayTypes::is(a, types.integer) || ArrayTypes::is(a, types.floating) ||
      ArrayTypes::is(a, types.boolean)) {
    c.kind = Kind::Masked;
    if (!c.data.take(attr(a, "_data"), rows) || !c.mask.take(attr(a, "_mask"), rows)) return false;
    c.read = numeric_reader(PyArray_DESCR(reinterpret_cast<PyArrayObject*>(c.data.ref.get())));
    return c.read && c.mask.type_num == NPY_BOOL;
  }
  if (ArrayTypes::is(a, types.categorical)) {
    c.kind = Kind::Categories;
    return c.data.take(attr(a, "_codes"), rows) && take_categories(a, types, store, c);
  }
  return false;
}

// Checks the codes of a categorical (each -1 or a category) and notes which
// categories occur and where the first one is.
bool check_codes(FrameColumn& c, std::size_t rows) {
  const std::size_t k = c.text_categories ? c.category_texts.size() : c.category_numbers.size();
  c.used.assign(k, 0);
  c.first_present = rows;
  c.later_missing = false;
  bool ok = true;
  const bool known = with_codes(c.data, [&](auto code_of) {
    for (std::size_t i = 0; i < rows; ++i) {
      const std::int64_t code = code_of(i);
      if (code < 0) {
        if (code != -1) ok = false;
        if (c.first_present < i) c.later_missing = true;
        continue;
      }
      if (static_cast<std::uint64_t>(code) >= k) {
        ok = false;
        break;
      }
      c.used[static_cast<std::size_t>(code)] = 1;
      if (c.first_present == rows) c.first_present = i;
    }
  });
  return known && ok;
}

// scan_cell for a column of cells that convert without Python code, with
// two shortcuts that change nothing of the result: an exact str never
// converts to a float, so it turns the column into a text column at once;
// and its text is viewed in place, since the column's array (held by the
// caller) keeps every str alive and no code runs that could replace it.
// False when a cell is not of such a type after all (a signal handler may
// have changed the column since it was checked).
bool scan_plain_column(const Array1D& arr, std::size_t rows, ColumnBuffer& col, TextStore& store) {
  for (std::size_t i = 0; i < rows; ++i) {
    PyObject* o = arr.object(i);
    if (!PyUnicode_CheckExact(o) || !PyUnicode_IS_COMPACT_ASCII(o)) {
      if (!converts_without_python(o)) return false;
      scan_cell(o, col, store);
      continue;
    }
    if (!col.is_text) switch_to_text(col, store, rows);
    col.texts.emplace_back(static_cast<const char*>(PyUnicode_DATA(o)),
                           static_cast<std::size_t>(PyUnicode_GET_LENGTH(o)));
  }
  return true;
}

// The texts of an Arrow column; a column without any present text is a
// numeric column of NaN, as `values` reads it.
void scan_arrow_column(const FrameColumn& c, std::size_t rows, ColumnBuffer& col) {
  col.texts.reserve(rows);
  bool seen = false;
  c.arrow.for_each(
      [&](std::size_t, std::string_view t) {
        seen = true;
        col.texts.push_back(t);
      },
      [&](std::size_t) { col.texts.push_back(seen ? c.na_text : kNaNDisplay); });
  if (seen) {
    col.is_text = true;
  } else {
    col.texts = {};
    col.numbers.assign(rows, kNaN);
  }
}

// A categorical of text categories encodes its categories, not its rows: the
// codes come from the texts that occur (with the markers its missing rows
// read as), and each row takes its category's code.
void encode_categories(const FrameColumn& c, std::size_t rows, ColumnBuffer& col) {
  col.is_text = true;
  col.encode_into = [&c, rows](double* out, std::size_t stride) {
    std::vector<std::string_view> texts;
    std::vector<std::size_t> position(c.used.size(), 0);
    for (std::size_t k = 0; k < c.used.size(); ++k) {
      if (!c.used[k]) continue;
      position[k] = texts.size();
      texts.push_back(c.category_texts[k]);
    }
    if (c.first_present > 0) texts.push_back(kNaNDisplay);
    if (c.later_missing) texts.push_back(kNaNText);
    LabelEncoded le = label_encode(std::span<const std::string_view>(texts));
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
    case Kind::Numbers:
      c.read(c.data.base, c.data.stride, lo, hi, out, stride);
      return;
    case Kind::Masked:
      c.read(c.data.base, c.data.stride, lo, hi, out, stride);
      for (std::size_t i = lo; i < hi; ++i) {
        if (c.mask.at<npy_bool>(i)) out[i * stride] = kNaN;
      }
      return;
    case Kind::Categories:
      with_codes(c.data, [&](auto code_of) {
        for (std::size_t i = lo; i < hi; ++i) {
          const std::int64_t k = code_of(i);
          out[i * stride] = k < 0 ? kNaN : c.category_numbers[static_cast<std::size_t>(k)];
        }
      });
      return;
    default:
      return;
  }
}

// Automatic garbage collection is held off while the frame is read: a
// collection runs the finalizers of unrelated objects, which is Python code.
class CollectorPause {
 public:
  CollectorPause() : was_enabled_(PyGC_Disable()) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  int was_enabled_;
};

// The columns of an exact pandas DataFrame, or nothing when any column must
// take the `values` road.
std::optional<std::vector<FrameColumn>> frame_columns(PyObject* frame, std::size_t rows,
                                                      std::size_t cols, TextStore& store) {
  if (rows < kColumnRoadMinRows || cols == 0 || !is_pandas_type(frame, "DataFrame")) {
    return std::nullopt;
  }
  // The positional reader of a column's stored values: no label lookup, so
  // duplicate labels read the right column.
  Ref getter = attr(frame, "_get_column_array");
  if (!getter) return std::nullopt;
  ArrayTypes types;
  bool looked = false;
  std::vector<FrameColumn> columns(cols);
  for (std::size_t j = 0; j < cols; ++j) {
    Ref index = Ref::steal(PyLong_FromSize_t(j));
    Ref array = Ref::steal_or_null(PyObject_CallOneArg(getter.get(), index.get()));
    if (!array) {
      drop_lookup_error();
      return std::nullopt;
    }
    if (!PyArray_CheckExact(array.get()) && !looked) {
      types.find();
      looked = true;
    }
    if (!take_column(std::move(array), types, rows, store, columns[j])) return std::nullopt;
  }
  return columns;
}

// Reads the frame column by column into `dst`; false (and nothing read) when
// a cell might run Python code, and the `values` road is taken.
bool read_columns(std::vector<FrameColumn>& frame, TextStore& store, Matrix& dst,
                  std::optional<EncodingInfo>& info) {
  const std::size_t rows = dst.rows(), cols = dst.cols();
  SignalWatch signals;
  for (const FrameColumn& c : frame) {
    if (c.kind != Kind::Objects) continue;
    for (std::size_t i = 0; i < rows; ++i) {
      signals.tick();
      if (!converts_without_python(c.data.object(i))) return false;
    }
  }
  // No Python code runs from here on, so the layouts read now hold.
  for (FrameColumn& c : frame) {
    if (c.data.ref && !c.data.relayout(rows)) return false;
    if (c.mask.ref && !c.mask.relayout(rows)) return false;
    if (c.kind == Kind::Categories && !check_codes(c, rows)) return false;
  }

  CollectorPause pause;
  std::vector<ColumnBuffer> columns(cols);
  std::vector<std::size_t> numeric;
  for (std::size_t j = 0; j < cols; ++j) {
    FrameColumn& c = frame[j];
    ColumnBuffer& col = columns[j];
    switch (c.kind) {
      case Kind::Objects:
        if (!scan_plain_column(c.data, rows, col, store)) return false;
        break;
      case Kind::ArrowText:
        scan_arrow_column(c, rows, col);
        break;
      case Kind::Categories:
        if (c.text_categories) {
          if (c.first_present < rows) {
            encode_categories(c, rows, col);
          } else {
            col.numbers.assign(rows, kNaN);  // no row has a category
          }
          break;
        }
        [[fallthrough]];
      default:
        numeric.push_back(j);
        col.written = true;
    }
  }
  double* out = dst.data();
  if (!numeric.empty()) {
    // Row blocks, each written across all numeric columns: the blocks of the
    // row-major output are then filled one cache line after another.
    const std::size_t grain = std::max<std::size_t>(256, kRowGrain / numeric.size());
    pool::for_each_range(0, rows, grain, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t j : numeric) read_numbers(frame[j], lo, hi, out + j, cols);
    });
  }
  info = encode_columns(columns, dst);
  return true;
}

}  // namespace

std::optional<EncodingInfo> read_frame_columns(PyObject* frame, Matrix& dst) {
  std::optional<EncodingInfo> info;
  TextStore store;  // the texts of categories; they outlive the encoding
  auto columns = frame_columns(frame, dst.rows(), dst.cols(), store);
  if (columns && !read_columns(*columns, store, dst, info)) info.reset();
  return info;
}

}  // namespace dravik::intake
