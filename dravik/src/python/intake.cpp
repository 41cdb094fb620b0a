// Table intake: the entry, the column labels of a DataFrame, the float64 road
// and the choice among the roads of the object path.
#include "dravik/src/python/intake.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "dravik/src/python/intake_detail.hpp"
#include "dravik/src/python/numpy_api.hpp"

namespace dravik {

namespace intake {

void drop_lookup_error() {
  if (!PyErr_Occurred()) return;  // PyImport_GetModule's "not imported"
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::PyError{};
  PyErr_Clear();
}

Ref pandas_attr(const char* name) {
  Ref module_name = py::str("pandas");
  Ref pandas = Ref::steal_or_null(PyImport_GetModule(module_name.get()));
  if (!pandas) {
    drop_lookup_error();
    return Ref{};
  }
  Ref attr = Ref::steal_or_null(PyObject_GetAttrString(pandas.get(), name));
  if (!attr) drop_lookup_error();
  return attr;
}

bool is_pandas_type(PyObject* obj, const char* name) {
  Ref cls = pandas_attr(name);
  return cls && reinterpret_cast<PyObject*>(Py_TYPE(obj)) == cls.get();
}

}  // namespace intake

namespace {

using intake::is_pandas_type;
using intake::Ref;
using intake::str_utf8;

// --- refusal --------------------------------------------------------------------

// The name goes to the process's own standard output, below any redirection of
// sys.stdout, so flush the C stream first to keep the order of earlier output.
void write_stdout_line(std::string_view name) {
  std::fflush(stdout);
  std::string line(name);
  line.push_back('\n');
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(1, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report it; the TypeError still follows
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// --- column labels -------------------------------------------------------------

// The labels when every item of `columns` is a str; nothing when some item is
// not (or the sequence cannot be walked), and the integer road is taken.
std::optional<std::vector<std::string>> text_labels(PyObject* columns) {
  if (PyUnicode_Check(columns) || !PySequence_Check(columns)) return std::nullopt;
  Ref it = Ref::steal_or_null(PyObject_GetIter(columns));
  if (!it) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::vector<std::string> labels;
  while (PyObject* raw = PyIter_Next(it.get())) {
    Ref item = Ref::steal(raw);
    if (!PyUnicode_Check(item.get())) return std::nullopt;
    Ref replacement;
    labels.emplace_back(str_utf8(item.get(), replacement));
  }
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return labels;
}

// Labels that are not all texts must be signed 64-bit integers; Python's own
// conversion error (TypeError, OverflowError) is passed on unchanged.
// The items are converted from a tuple taken before the first conversion: an
// item's __index__ is Python code that may shrink or clear the list tolist()
// returned, and the tuple keeps every item alive and the labels those of the
// list as it was returned.
std::vector<std::string> integer_labels(PyObject* columns, bool& plain) {
  Ref list = py::call_method0(columns, "tolist");
  Ref seq = Ref::steal(PySequence_Fast(list.get(), "tolist() did not return a sequence"));
  Ref items = Ref::steal(PySequence_Tuple(seq.get()));
  const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
  std::vector<std::string> labels;
  labels.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t k = 0; k < n; ++k) {
    PyObject* item = PyTuple_GET_ITEM(items.get(), k);
    plain = plain && PyLong_Check(item);  // anything else converts through __index__
    long long v = PyLong_AsLongLong(item);
    if (v == -1 && PyErr_Occurred()) throw py::PyError{};
    labels.push_back(std::to_string(v));
  }
  return labels;
}
// `plain` is set to whether the labels were read by pandas' own code alone:
// `columns` is one of pandas' own index classes (whose iteration and tolist()
// are pandas' code) and every label is a str or an int, which convert in C.
std::vector<std::string> frame_labels(PyObject* frame, bool& plain) {
  Ref columns = py::getattr(frame, "columns");
  plain = is_pandas_type(columns.get(), "Index") || is_pandas_type(columns.get(), "RangeIndex");
  if (auto labels = text_labels(columns.get())) return std::move(*labels);
  return integer_labels(columns.get(), plain);
}

// --- the float64 road ----------------------------------------------------------

bool is_float64_matrix(PyObject* obj) {
  if (!PyArray_Check(obj)) return false;
  auto* arr = reinterpret_cast<PyArrayObject*>(obj);
  if (PyArray_NDIM(arr) != 2) return false;
  PyArray_Descr* f64 = PyArray_DescrFromType(NPY_DOUBLE);
  bool equal = PyArray_EquivTypes(PyArray_DESCR(arr), f64);
  Py_DECREF(f64);
  return equal;
}

// True when no two cells of the array share memory. Only then is reading it
// in place the same as the copy: a view that repeats its cells (a broadcast,
// an overlapping as_strided) can name far more cells than it has memory, and
// the copy of such a view fails at once where a read in place would run
// through every virtual cell.
bool cells_are_distinct(std::size_t rows, std::size_t cols, npy_intp s0, npy_intp s1) {
  const std::size_t a0 = static_cast<std::size_t>(s0 < 0 ? -s0 : s0);
  const std::size_t a1 = static_cast<std::size_t>(s1 < 0 ? -s1 : s1);
  if (rows <= 1 || cols <= 1) {
    return (rows <= 1 || a0 != 0) && (cols <= 1 || a1 != 0);
  }
  if (a0 == 0 || a1 == 0) return false;
  // The dimension with the smaller step must fit within one step of the other.
  return a0 < a1 ? a0 <= a1 / rows : a1 <= a0 / cols;
}

Converted float64_matrix(PyObject* obj, Out out) {
  auto* arr = reinterpret_cast<PyArrayObject*>(obj);
  const std::size_t rows = static_cast<std::size_t>(PyArray_DIM(arr, 0));
  const std::size_t cols = static_cast<std::size_t>(PyArray_DIM(arr, 1));
  const npy_intp s0 = PyArray_STRIDE(arr, 0);
  const npy_intp s1 = PyArray_STRIDE(arr, 1);
  const char* base = static_cast<const char*>(PyArray_DATA(arr));
  constexpr npy_intp kSize = sizeof(double);

  Converted c{std::move(out), {}, {}, {}, std::nullopt, true};
  const bool aligned = reinterpret_cast<std::uintptr_t>(base) % alignof(double) == 0;
  if (aligned && s0 % kSize == 0 && s1 % kSize == 0 && cells_are_distinct(rows, cols, s0, s1)) {
    // Read in place; whoever keeps or fills the matrix copies it.
    c.cells = MatrixView{reinterpret_cast<const double*>(base), rows, cols, s0 / kSize, s1 / kSize};
    c.source = Ref::borrow(obj);
    return c;
  }
  const std::size_t n = rows * cols;
  if (PyArray_IS_C_CONTIGUOUS(arr) || PyArray_IS_F_CONTIGUOUS(arr)) {
    Layout layout = PyArray_IS_C_CONTIGUOUS(arr) ? Layout::RowMajor : Layout::ColMajor;
    c.owned = Matrix::uninit(rows, cols, layout);
    if (n) std::memcpy(c.owned.data(), base, n * sizeof(double));
  } else {
    c.owned = Matrix::uninit(rows, cols, Layout::RowMajor);
    double* dst = c.owned.data();
    for (std::size_t i = 0; i < rows; ++i) {
      for (std::size_t j = 0; j < cols; ++j) {
        std::memcpy(dst + i * cols + j,
                    base + static_cast<npy_intp>(i) * s0 + static_cast<npy_intp>(j) * s1,
                    sizeof(double));
      }
    }
  }
  c.cells = c.owned.view();
  return c;
}

// --- the object path -----------------------------------------------------------

std::size_t shape_dim(PyObject* item) {
  Ref index = Ref::steal_or_null(PyNumber_Index(item));
  if (!index) throw InternalError("shape: " + py::fetch_error_text());
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    throw InternalError("shape: " + py::fetch_error_text());
  }
  if (v > std::numeric_limits<std::size_t>::max()) throw InternalError("shape: too large");
  return static_cast<std::size_t>(v);
}

std::pair<std::size_t, std::size_t> table_shape(PyObject* obj) {
  Ref shape = Ref::steal_or_null(PyObject_GetAttrString(obj, "shape"));
  if (!shape) intake::fail_reading("cant read shape");
  if (!PyTuple_Check(shape.get())) {
    throw InternalError(std::string("shape: expected a tuple of two integers, got '") +
                        Py_TYPE(shape.get())->tp_name + "'");
  }
  if (PyTuple_GET_SIZE(shape.get()) != 2) {
    throw InternalError("shape: expected a tuple of length 2, got a tuple of length " +
                        std::to_string(PyTuple_GET_SIZE(shape.get())));
  }
  std::size_t rows = shape_dim(PyTuple_GET_ITEM(shape.get(), 0));
  std::size_t cols = shape_dim(PyTuple_GET_ITEM(shape.get(), 1));
  if (cols != 0 && rows > std::numeric_limits<std::size_t>::max() / sizeof(double) / cols) {
    throw InternalError("shape: table too large");
  }
  return {rows, cols};
}

Converted matrix_result(Out out, Matrix dst, EncodingInfo info, bool repeatable) {
  Converted c{std::move(out), {}, std::move(dst), {}, std::move(info), repeatable};
  c.cells = c.owned.view();
  return c;
}

// The cells of a DataFrame's `values`, or the caller's array itself.
Ref table_values(PyObject* obj, const Out& out) {
  if (!std::holds_alternative<PandasDataFrame>(out)) return Ref::borrow(obj);
  Ref values = Ref::steal_or_null(PyObject_GetAttrString(obj, "values"));
  if (!values) intake::fail_reading("cant read values");
  return values;
}

// The cell scan over `values`, one column after another. `from_memory`: the
// caller's own NumPy array of the base class (whose `shape` no subclass can
// override), read straight from memory, so that no code has run so far.
// `frame` is the DataFrame whose `values` these are (nullptr for an array).
Converted scan_values(PyObject* values, PyObject* frame, Out out, Matrix dst, bool direct,
                      bool from_memory, const EncodingInfo* fitted) {
  const std::size_t rows = dst.rows(), cols = dst.cols();
  // An empty array has no cells to read: nothing but its shape.
  bool plain_cells = from_memory && (direct || rows == 0 || cols == 0);
  std::vector<intake::ColumnBuffer> columns(cols);
  intake::TextStore store;
  intake::SignalWatch signals;
  intake::ArrowBackedColumns arrow(frame, cols);
  auto scan = [&](PyObject* item, std::size_t j) {
    if (item == Py_None && arrow.holds(j)) {
      intake::scan_missing(columns[j]);
    } else {
      intake::scan_cell(item, columns[j], store);
    }
  };
  auto* arr = reinterpret_cast<PyArrayObject*>(values);
  if (direct) {
    // The stored pointer is what item access would return. The array is
    // looked at afresh for every cell: a conversion of an earlier cell (its
    // __float__ or __str__) may have resized or reshaped it, or even changed
    // its class to one with an item access of its own; a cell that is gone,
    // or that such a class serves, is left to item access.
    PyTypeObject* const type = Py_TYPE(values);
    for (std::size_t j = 0; j < cols; ++j) {
      columns[j].numbers.reserve(rows);
      for (std::size_t i = 0; i < rows; ++i) {
        signals.tick();
        if (Py_TYPE(values) != type || PyArray_NDIM(arr) != 2 ||
            static_cast<std::size_t>(PyArray_DIM(arr, 0)) <= i ||
            static_cast<std::size_t>(PyArray_DIM(arr, 1)) <= j) {
          Ref item = intake::get_item(values, i, j);
          scan(item.get(), j);
          continue;
        }
        PyObject* item;
        std::memcpy(&item,
                    static_cast<const char*>(PyArray_DATA(arr)) +
                        static_cast<npy_intp>(i) * PyArray_STRIDE(arr, 0) +
                        static_cast<npy_intp>(j) * PyArray_STRIDE(arr, 1),
                    sizeof(item));
        // Held for the cell's conversion: Python code run by the conversion
        // could otherwise replace the array's entry and free it.
        Ref hold = Ref::borrow(item ? item : Py_None);
        plain_cells = plain_cells && intake::converts_without_python(hold.get());
        scan(hold.get(), j);
      }
    }
  } else {
    for (std::size_t j = 0; j < cols; ++j) {
      columns[j].numbers.reserve(rows);
      for (std::size_t i = 0; i < rows; ++i) {
        signals.tick();
        Ref item = intake::get_item(values, i, j);
        scan(item.get(), j);
      }
    }
  }
  EncodingInfo info = intake::encode_columns(columns, dst, fitted);
  return matrix_result(std::move(out), std::move(dst), std::move(info), plain_cells);
}

// Every table but a two-dimensional float64 array. Three roads, tried in
// order: a pandas DataFrame column by column; a numeric array (or a frame's
// numeric `values`) straight from memory; the cell scan.
//
// `repeatable` (see Converted) is set where a second conversion of the same
// object could not give anything else, so that fit_transform may hand the
// fit's conversion to its transform step:
// - the column road, when the labels too were read by pandas' own code alone
//   (`labels_plain`): every cell it reads is a number or an exact built-in
//   object whose conversions are C code;
// - a numeric array read from memory, when it is the caller's own array of
//   NumPy's base class: a frame's `values` is made afresh by pandas on every
//   read, and a subclass may serve its cells differently;
// - the cell scan, under the same condition, when every cell was an exact
//   str, float, int, bool or None: any other cell's __float__ or __str__ is
//   Python code that may answer differently the next time.
Converted encode_object_array(PyObject* obj, Out out, bool labels_plain,
                              const EncodingInfo* fitted) {
  auto [rows, cols] = table_shape(obj);

  if (std::holds_alternative<PandasDataFrame>(out)) {
    // Read column by column, the table is laid out by column too: each
    // column is written, and read again by the imputers and the result, as
    // one run of memory. (Unused, the buffer costs no memory but its
    // address range: it is mapped when written.) The buffer is a NumPy
    // array, which a result can take over instead of copying it.
    Matrix by_column = py::numpy_matrix(rows, cols, Layout::ColMajor);
    if (auto info = intake::read_frame_columns(obj, by_column, fitted)) {
      return matrix_result(std::move(out), std::move(by_column), std::move(*info), labels_plain);
    }
  }
  Matrix dst = py::numpy_matrix(rows, cols, Layout::RowMajor);

  Ref values = table_values(obj, out);
  PyObject* const frame = std::holds_alternative<PandasDataFrame>(out) ? obj : nullptr;
  const bool from_memory =
      std::holds_alternative<NumpyArray>(out) && PyArray_CheckExact(values.get());
  const bool direct = rows && cols && intake::plain_item_access(values.get(), rows, cols);
  auto* arr = reinterpret_cast<PyArrayObject*>(values.get());
  if (direct && PyArray_DESCR(arr)->type_num != NPY_OBJECT) {
    if (intake::read_numeric(arr, rows, cols, dst)) {
      return matrix_result(std::move(out), std::move(dst), EncodingInfo{}, from_memory);
    }
    // Element types that need Python to read each cell (float16, datetimes,
    // strings, ...) go through item access, never straight from memory.
    return scan_values(values.get(), frame, std::move(out), std::move(dst), false, false, fitted);
  }
  return scan_values(values.get(), frame, std::move(out), std::move(dst), direct, from_memory,
                     fitted);
}

// A table without rows has no text columns of its own; it takes the fitted
// ones with their maps, so that its result has the columns a table with rows
// would have.
void add_fitted_columns(Converted& c, const EncodingInfo& fitted) {
  if (c.cells.rows != 0 || !c.info) return;
  EncodingInfo& info = *c.info;
  for (std::uint64_t j : fitted.encoded_cols) {
    if (j >= c.cells.cols) break;
    auto to_code = fitted.string_to_code.find(j);
    auto to_text = fitted.code_to_string.find(j);
    if (to_code == fitted.string_to_code.end() || to_text == fitted.code_to_string.end()) continue;
    auto at = std::lower_bound(info.encoded_cols.begin(), info.encoded_cols.end(), j);
    if (at != info.encoded_cols.end() && *at == j) continue;
    info.encoded_cols.insert(at, j);
    info.string_to_code.emplace(j, to_code->second);
    info.code_to_string.emplace(j, to_text->second);
  }
}

}  // namespace

Converted pyany_to_vec(PyObject* obj, const std::optional<StringEncoding>& encoding,
                       const EncodingInfo* fitted) {
  const std::string name = py::type_name(obj);
  Out out;
  bool labels_plain = true;
  if (name == "ndarray" || name == "memmap") {
    out = NumpyArray{};
  } else if (name == "DataFrame") {
    out = PandasDataFrame{frame_labels(obj, labels_plain)};
  } else {
    write_stdout_line(name);
    throw Failure(PyKind::TypeError, "Unsupported type: '" + name +
                                         "'. Supported types are: numpy.ndarray, pandas.DataFrame");
  }

  py::ensure_numpy();
  // Whatever else it may be, a table named DataFrame is read cell by cell.
  if (std::holds_alternative<NumpyArray>(out) && is_float64_matrix(obj)) {
    return float64_matrix(obj, std::move(out));
  }
  if (!encoding) throw Failure(PyKind::Exception, "Provide a way to encode String!");
  Converted c = encode_object_array(obj, std::move(out), labels_plain, fitted);
  if (fitted) add_fitted_columns(c, *fitted);
  return c;
}

}  // namespace dravik
