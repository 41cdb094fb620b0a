#include "dravik/src/python/intake.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "dravik/src/lib/label.hpp"
#include "dravik/src/lib/number_display.hpp"
#include "dravik/src/lib/pool.hpp"
#include "dravik/src/python/numpy_api.hpp"

namespace dravik {
namespace {

using py::Ref;

constexpr std::size_t kRowGrain = 16384;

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

// --- texts of Python objects -------------------------------------------------

// The UTF-8 of a str. A lone surrogate cannot be encoded as UTF-8: it is then
// written as its three surrogate bytes and each invalid byte becomes U+FFFD,
// which needs a replacement str (returned through `replacement`).
std::string_view str_utf8(PyObject* s, Ref& replacement) {
  Py_ssize_t n = 0;
  if (const char* c = PyUnicode_AsUTF8AndSize(s, &n)) {
    return std::string_view(c, static_cast<std::size_t>(n));
  }
  PyErr_Clear();
  Ref bytes = Ref::steal(PyUnicode_AsEncodedString(s, "utf-8", "surrogatepass"));
  replacement = Ref::steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(bytes.get()),
                                                PyBytes_GET_SIZE(bytes.get()), "replace"));
  return py::utf8(replacement.get());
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

// After a failed look at a frame for the column road: an ordinary error only
// means "take the values road"; KeyboardInterrupt, SystemExit and the like
// are the caller's and go on.
void drop_lookup_error() {
  if (!PyErr_Occurred()) return;  // PyImport_GetModule's "not imported"
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::PyError{};
  PyErr_Clear();
}

// pandas.<name>, or nothing when pandas is not imported or lacks it. A frame
// or index of pandas' own class exists only once pandas is imported, so a
// table is never what imports it.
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
    c.cells = MatrixView{reinterpret_cast<const double*>(base), rows, cols, s0 / kSize,
                         s1 / kSize};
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

// --- the object road -----------------------------------------------------------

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
  if (!shape) throw InternalError("cant read shape: " + py::fetch_error_text());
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

// One column while the cells are read: numeric until its first cell that does
// not convert to a float, a text column from then on.
struct ColumnBuffer {
  bool is_text = false;
  bool written = false;  // numeric cells already in the output buffer
  std::vector<double> numbers;
  std::vector<std::string_view> texts;
};

// The texts of a scan. Views point either into the UTF-8 buffer of a str that
// `strs` keeps alive, or into a text made here (`made`, whose elements never
// move).
struct TextStore {
  std::vector<Ref> strs;
  std::deque<std::string> made;

  std::string_view keep(Ref s) {
    Ref replacement;
    std::string_view v = str_utf8(s.get(), replacement);
    strs.push_back(replacement ? std::move(replacement) : std::move(s));
    return v;
  }
  std::string_view make(std::string s) {
    made.push_back(std::move(s));
    return made.back();
  }
};

std::string_view item_text(PyObject* item, TextStore& store) {
  if (PyUnicode_CheckExact(item)) return store.keep(Ref::borrow(item));
  Ref s = Ref::steal_or_null(PyObject_Str(item));
  if (!s) throw InternalError("cant convert to str: " + py::fetch_error_text());
  return store.keep(std::move(s));
}

// A cell whose float conversion and str() are the interpreter's own C code.
bool converts_without_python(PyObject* o) {
  if (!o) return false;
  PyTypeObject* t = Py_TYPE(o);
  return t == &PyUnicode_Type || t == &PyFloat_Type || t == &PyLong_Type || t == &PyBool_Type ||
         o == Py_None;
}

// One cell of the scan; `item` is borrowed.
void scan_cell(PyObject* item, ColumnBuffer& col, TextStore& store) {
  if (!col.is_text) {
    if (PyFloat_CheckExact(item)) {
      col.numbers.push_back(PyFloat_AS_DOUBLE(item));
      return;
    }
    double v = PyFloat_AsDouble(item);
    if (!(v == -1.0 && PyErr_Occurred())) {
      col.numbers.push_back(v);
      return;
    }
    PyErr_Clear();
    col.is_text = true;
    col.texts.reserve(col.numbers.capacity());
    for (double x : col.numbers) col.texts.push_back(store.make(display_number(x)));
    col.numbers = {};
  }
  col.texts.push_back(item_text(item, store));
}

// Whether item access on `values` is NumPy's own: a base ndarray, a subclass
// that keeps NumPy's item access, or numpy.memmap, whose override changes
// nothing for a single cell.
bool numpy_item_access(PyObject* values) {
  if (!PyArray_Check(values)) return false;
  PyTypeObject* type = Py_TYPE(values);
  if (type == &PyArray_Type) return true;
  if (type->tp_as_mapping && PyArray_Type.tp_as_mapping &&
      type->tp_as_mapping->mp_subscript == PyArray_Type.tp_as_mapping->mp_subscript) {
    return true;
  }
  Ref numpy = Ref::steal_or_null(PyImport_ImportModule("numpy"));
  if (!numpy) {
    PyErr_Clear();
    return false;
  }
  Ref memmap = Ref::steal_or_null(PyObject_GetAttrString(numpy.get(), "memmap"));
  if (!memmap) {
    PyErr_Clear();
    return false;
  }
  return reinterpret_cast<PyObject*>(type) == memmap.get();
}

// Cells that can be read straight from the array's memory: item access on it
// is NumPy's own and it covers every (row, column) key of the scan. The type
// is looked at first because that may run Python code (an import), which
// could reshape or resize the array; its layout is read only afterwards.
bool plain_item_access(PyObject* values, std::size_t rows, std::size_t cols) {
  if (!numpy_item_access(values)) return false;
  auto* arr = reinterpret_cast<PyArrayObject*>(values);
  return PyArray_NDIM(arr) == 2 && static_cast<std::size_t>(PyArray_DIM(arr, 0)) >= rows &&
         static_cast<std::size_t>(PyArray_DIM(arr, 1)) >= cols;
}

// How a cell of the array is read: as its C value, or as a NumPy boolean.
// Chosen from the type number, never from T: npy_bool and npy_ubyte are one C
// type, and a uint8 cell of 255 is 255.0, not True.
enum class CellKind { Number, Boolean };

// Reads rows [lo, hi) of one column (cells `stride` bytes apart from `base`)
// into out[i * out_stride], converting as float(item) would.
using ColumnReader = void (*)(const char* base, npy_intp stride, std::size_t lo, std::size_t hi,
                              double* out, std::size_t out_stride);

template <class T, CellKind kKind = CellKind::Number>
void read_column(const char* base, npy_intp stride, std::size_t lo, std::size_t hi, double* out,
                 std::size_t out_stride) {
  const char* p = base + static_cast<npy_intp>(lo) * stride;
  for (std::size_t i = lo; i < hi; ++i, p += stride) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    if constexpr (kKind == CellKind::Boolean) {
      out[i * out_stride] = v ? 1.0 : 0.0;  // any nonzero byte reads as True
    } else {
      out[i * out_stride] = static_cast<double>(v);
    }
  }
}

// The reader of a numeric element type in native byte order; nullptr for the
// types that need Python to read.
ColumnReader numeric_reader(const PyArray_Descr* d) {
  if (!PyArray_ISNBO(d->byteorder)) return nullptr;
  switch (d->type_num) {
    case NPY_BOOL: return &read_column<npy_bool, CellKind::Boolean>;
    case NPY_BYTE: return &read_column<npy_byte>;
    case NPY_UBYTE: return &read_column<npy_ubyte>;
    case NPY_SHORT: return &read_column<npy_short>;
    case NPY_USHORT: return &read_column<npy_ushort>;
    case NPY_INT: return &read_column<npy_int>;
    case NPY_UINT: return &read_column<npy_uint>;
    case NPY_LONG: return &read_column<npy_long>;
    case NPY_ULONG: return &read_column<npy_ulong>;
    case NPY_LONGLONG: return &read_column<npy_longlong>;
    case NPY_ULONGLONG: return &read_column<npy_ulonglong>;
    case NPY_FLOAT: return &read_column<npy_float>;
    case NPY_DOUBLE: return &read_column<npy_double>;
    default: return nullptr;
  }
}

// Fills `dst` straight from a numeric array. Returns false for element types
// that need Python to read.
bool read_numeric(PyArrayObject* arr, std::size_t rows, std::size_t cols, Matrix& dst) {
  ColumnReader read = numeric_reader(PyArray_DESCR(arr));
  if (!read) return false;
  const char* base = static_cast<const char*>(PyArray_DATA(arr));
  const npy_intp s0 = PyArray_STRIDE(arr, 0);
  const npy_intp s1 = PyArray_STRIDE(arr, 1);
  double* out = dst.data();
  pool::for_each_index(0, cols, [&](std::size_t j) {
    read(base + static_cast<npy_intp>(j) * s1, s0, 0, rows, out + j, cols);
  });
  return true;
}

// Cell (i, j) through Python item access with a key of two ints.
Ref get_item(PyObject* values, std::size_t i, std::size_t j) {
  Ref key = Ref::steal_or_null(Py_BuildValue("(nn)", static_cast<Py_ssize_t>(i),
                                             static_cast<Py_ssize_t>(j)));
  if (!key) throw InternalError("cant build cell key: " + py::fetch_error_text());
  Ref item = Ref::steal_or_null(PyObject_GetItem(values, key.get()));
  if (!item) {
    throw InternalError("cant read cell (" + std::to_string(i) + ", " + std::to_string(j) +
                        "): " + py::fetch_error_text());
  }
  return item;
}

// Label-encodes the text columns and writes every column into `dst`, one task
// per column. The workers read only the buffers and write disjoint cells.
EncodingInfo encode_columns(const std::vector<ColumnBuffer>& columns, Matrix& dst) {
  const std::size_t rows = dst.rows();
  const std::size_t cols = dst.cols();
  double* out = dst.data();
  struct Encoded {
    TextToCode text_to_code;
    CodeToText code_to_text;
  };
  // Column j of the row-major output, rows split again so that a table with
  // few columns still uses the whole pool.
  auto write_column = [&](std::size_t j, const std::vector<double>& values) {
    pool::for_each_range(0, rows, kRowGrain, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) out[i * cols + j] = values[i];
    });
  };
  std::vector<std::optional<Encoded>> encoded(cols);
  pool::for_each_index(0, cols, [&](std::size_t j) {
    const ColumnBuffer& col = columns[j];
    if (col.is_text) {
      LabelEncoded le = label_encode(std::span<const std::string_view>(col.texts));
      write_column(j, le.codes);
      CodeToText inverse = invert_codes(le.text_to_code);
      encoded[j] = Encoded{std::move(le.text_to_code), std::move(inverse)};
    } else if (!col.written) {
      write_column(j, col.numbers);
    }
  });
  EncodingInfo info;
  for (std::size_t j = 0; j < cols; ++j) {
    if (!encoded[j]) continue;
    info.encoded_cols.push_back(j);
    info.string_to_code.emplace(j, std::move(encoded[j]->text_to_code));
    info.code_to_string.emplace(j, std::move(encoded[j]->code_to_text));
  }
  return info;
}

// --- the column road of pandas DataFrames ------------------------------------------
//
// `values` of a DataFrame that mixes numeric and object columns is an object
// array: pandas boxes every numeric cell into a Python object, which the scan
// unboxes again. For an exact pandas.DataFrame whose columns are NumPy arrays
// of numeric or object dtype, each column is read from its own array instead.
// This road is taken only where it reads every cell to exactly the value the
// `values` road would: numeric cells convert in C as float(item) does, and
// the object cells are the very objects `values` holds, read in the same
// column-major order, with the same first error. Object cells must all be of
// a built-in type whose conversions run no Python code (str, float, int, bool,
// None): then nothing can change the frame while it is read. Any other frame
// takes the `values` road.

// Below this many rows the per-column calls cost more than `values` saves.
constexpr std::size_t kColumnRoadMinRows = 1024;

struct FrameColumn {
  Ref array;  // keeps the cells alive
  const char* base = nullptr;
  npy_intp stride = 0;
  ColumnReader read = nullptr;  // nullptr for an object column
};

// The columns of an exact pandas DataFrame of `rows` x `cols` as 1-D NumPy
// arrays of the types read here, or nothing when any column is another kind
// (an extension array, datetimes, categoricals, float16, ...).
std::optional<std::vector<FrameColumn>> frame_columns(PyObject* frame, std::size_t rows,
                                                      std::size_t cols) {
  if (rows < kColumnRoadMinRows || cols == 0 || !is_pandas_type(frame, "DataFrame")) {
    return std::nullopt;
  }
  // The positional reader of a column's stored values: no label lookup, so
  // duplicate labels read the right column.
  Ref getter = Ref::steal_or_null(PyObject_GetAttrString(frame, "_get_column_array"));
  if (!getter) {
    drop_lookup_error();
    return std::nullopt;
  }
  std::vector<FrameColumn> columns(cols);
  for (std::size_t j = 0; j < cols; ++j) {
    Ref index = Ref::steal(PyLong_FromSize_t(j));
    columns[j].array = Ref::steal_or_null(PyObject_CallOneArg(getter.get(), index.get()));
    if (!columns[j].array) {
      drop_lookup_error();
      return std::nullopt;
    }
  }
  // Layouts are read only once every call into pandas is over.
  for (FrameColumn& c : columns) {
    if (!PyArray_CheckExact(c.array.get())) return std::nullopt;
    auto* arr = reinterpret_cast<PyArrayObject*>(c.array.get());
    if (PyArray_NDIM(arr) != 1 || static_cast<std::size_t>(PyArray_DIM(arr, 0)) != rows) {
      return std::nullopt;
    }
    const PyArray_Descr* d = PyArray_DESCR(arr);
    c.read = numeric_reader(d);
    if (!c.read && d->type_num != NPY_OBJECT) return std::nullopt;
    c.base = static_cast<const char*>(PyArray_DATA(arr));
    c.stride = PyArray_STRIDE(arr, 0);
  }
  return columns;
}

PyObject* object_cell(const FrameColumn& c, std::size_t i) {
  PyObject* o;
  std::memcpy(&o, c.base + static_cast<npy_intp>(i) * c.stride, sizeof(o));
  return o;
}

// scan_cell for a column of cells that convert without Python code, with
// two shortcuts that change nothing of the result: an exact str never
// converts to a float, so it turns the column into a text column at once;
// and its text is viewed in place, since the column's array (held by the
// caller) keeps every str alive and no code runs that could replace it.
void scan_plain_column(const FrameColumn& c, std::size_t rows, ColumnBuffer& col,
                       TextStore& store) {
  for (std::size_t i = 0; i < rows; ++i) {
    PyObject* o = object_cell(c, i);
    if (!PyUnicode_CheckExact(o) || !PyUnicode_IS_COMPACT_ASCII(o)) {
      scan_cell(o, col, store);
      continue;
    }
    if (!col.is_text) {
      col.is_text = true;
      col.texts.reserve(rows);
      for (double x : col.numbers) col.texts.push_back(store.make(display_number(x)));
      col.numbers = {};
    }
    col.texts.emplace_back(static_cast<const char*>(PyUnicode_DATA(o)),
                           static_cast<std::size_t>(PyUnicode_GET_LENGTH(o)));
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

// Reads the frame column by column into `dst`; false (and nothing read) when
// an object cell might run Python code, and the `values` road is taken.
bool read_frame_columns(const std::vector<FrameColumn>& frame, Matrix& dst,
                        std::optional<EncodingInfo>& info) {
  const std::size_t rows = dst.rows(), cols = dst.cols();
  for (const FrameColumn& c : frame) {
    if (c.read) continue;
    for (std::size_t i = 0; i < rows; ++i) {
      if (!converts_without_python(object_cell(c, i))) return false;
    }
  }

  std::vector<ColumnBuffer> columns(cols);
  std::vector<std::size_t> numeric;
  for (std::size_t j = 0; j < cols; ++j) {
    if (frame[j].read) {
      numeric.push_back(j);
      columns[j].written = true;
    }
  }
  double* out = dst.data();
  if (!numeric.empty()) {
    // Row blocks, each written across all numeric columns: the blocks of the
    // row-major output are then filled one cache line after another.
    const std::size_t grain = std::max<std::size_t>(256, kRowGrain / numeric.size());
    pool::for_each_range(0, rows, grain, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t j : numeric) frame[j].read(frame[j].base, frame[j].stride, lo, hi, out + j, cols);
    });
  }

  CollectorPause pause;
  TextStore store;
  for (std::size_t j = 0; j < cols; ++j) {
    if (!frame[j].read) scan_plain_column(frame[j], rows, columns[j], store);
  }
  info = encode_columns(columns, dst);
  return true;
}

// `labels_plain`: a frame's labels were read by pandas' own code alone.
Converted encode_object_array(PyObject* obj, Out out, bool labels_plain) {
  auto [rows, cols] = table_shape(obj);
  Matrix dst = Matrix::uninit(rows, cols, Layout::RowMajor);

  if (std::holds_alternative<PandasDataFrame>(out)) {
    if (auto frame = frame_columns(obj, rows, cols)) {
      Converted c{std::move(out), {}, {}, {}, std::nullopt, false};
      if (read_frame_columns(*frame, dst, c.info)) {
        c.owned = std::move(dst);
        c.cells = c.owned.view();
        c.repeatable = labels_plain;
        return c;
      }
      out = std::move(c.out);
    }
  }

  Ref values;
  if (std::holds_alternative<PandasDataFrame>(out)) {
    values = Ref::steal_or_null(PyObject_GetAttrString(obj, "values"));
    if (!values) throw InternalError("cant read values: " + py::fetch_error_text());
  } else {
    values = Ref::borrow(obj);
  }

  Converted c{std::move(out), {}, {}, {}, std::nullopt, false};
  // The caller's own NumPy array of the base class (whose `shape` no subclass
  // can override), read straight from its memory: no code has run so far.
  const bool from_memory =
      std::holds_alternative<NumpyArray>(c.out) && PyArray_CheckExact(values.get());
  const bool direct = rows && cols && plain_item_access(values.get(), rows, cols);
  auto* arr = reinterpret_cast<PyArrayObject*>(values.get());
  if (direct && read_numeric(arr, rows, cols, dst)) {
    c.owned = std::move(dst);
    c.cells = c.owned.view();
    c.info = EncodingInfo{};
    c.repeatable = from_memory;
    return c;
  }
  // An empty array has no cells to read: nothing but its shape.
  bool plain_cells = from_memory && (direct || rows == 0 || cols == 0);

  std::vector<ColumnBuffer> columns(cols);
  TextStore store;
  if (direct && PyArray_DESCR(arr)->type_num == NPY_OBJECT) {
    // The stored pointer is what item access would return. The array is
    // looked at afresh for every cell: a conversion of an earlier cell (its
    // __float__ or __str__) may have resized or reshaped it, or even changed
    // its class to one with an item access of its own; a cell that is gone,
    // or that such a class serves, is left to item access.
    PyTypeObject* const type = Py_TYPE(values.get());
    for (std::size_t j = 0; j < cols; ++j) {
      columns[j].numbers.reserve(rows);
      for (std::size_t i = 0; i < rows; ++i) {
        if (Py_TYPE(values.get()) != type || PyArray_NDIM(arr) != 2 ||
            static_cast<std::size_t>(PyArray_DIM(arr, 0)) <= i ||
            static_cast<std::size_t>(PyArray_DIM(arr, 1)) <= j) {
          Ref item = get_item(values.get(), i, j);
          scan_cell(item.get(), columns[j], store);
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
        plain_cells = plain_cells && converts_without_python(hold.get());
        scan_cell(hold.get(), columns[j], store);
      }
    }
  } else {
    for (std::size_t j = 0; j < cols; ++j) {
      columns[j].numbers.reserve(rows);
      for (std::size_t i = 0; i < rows; ++i) {
        Ref item = get_item(values.get(), i, j);
        scan_cell(item.get(), columns[j], store);
      }
    }
  }

  c.info = encode_columns(columns, dst);
  c.owned = std::move(dst);
  c.cells = c.owned.view();
  c.repeatable = plain_cells && !(direct && PyArray_DESCR(arr)->type_num != NPY_OBJECT);
  return c;
}

}  // namespace

Converted pyany_to_vec(PyObject* obj, const std::optional<StringEncoding>& encoding) {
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
  return encode_object_array(obj, std::move(out), labels_plain);
}

}  // namespace dravik
