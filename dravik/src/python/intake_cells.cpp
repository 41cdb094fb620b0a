// The cell scan of the object road and the readers of numeric arrays.
#include <atomic>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>

#include "dravik/src/lib/label.hpp"
#include "dravik/src/lib/number_display.hpp"
#include "dravik/src/lib/pool.hpp"
#include "dravik/src/python/intake_detail.hpp"

namespace dravik::intake {
namespace {

std::string_view item_text(PyObject* item, TextStore& store) {
  if (PyUnicode_CheckExact(item)) return store.keep(Ref::borrow(item));
  Ref s = Ref::steal_or_null(PyObject_Str(item));
  if (!s) fail_reading("cant convert to str");
  return store.keep(std::move(s));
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

// How a cell of the array is read: as its C value, or as a NumPy boolean.
// Chosen from the type number, never from T: npy_bool and npy_ubyte are one C
// type, and a uint8 cell of 255 is 255.0, not True.
enum class CellKind { Number, Boolean };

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

// pandas.NA and pandas.NaT, held once pandas is imported. Both are
// singletons that pandas keeps for the life of the process; the references
// held here keep them so even if pandas' attributes are rebound. Until pandas
// is imported neither can exist, so pandas is looked for again only then, and
// never imported from here. Threads that look at once may each find the pair;
// the first one stored is kept, and both of it are published together.
struct PandasMissing {
  struct Pair {
    PyObject* na;
    PyObject* nat;
  };
  std::atomic<const Pair*> found{nullptr};

  bool holds(PyObject* o) {
    const Pair* p = found.load(std::memory_order_acquire);
    if (!p) p = find();
    return p && (o == p->na || o == p->nat);
  }

 private:
  const Pair* find() {
    Ref na_ref = pandas_attr("NA");
    if (!na_ref) return nullptr;
    Ref nat_ref = pandas_attr("NaT");
    if (!nat_ref) return nullptr;
    auto* mine = new Pair{na_ref.get(), nat_ref.get()};
    const Pair* first = nullptr;
    if (!found.compare_exchange_strong(first, mine, std::memory_order_acq_rel)) {
      delete mine;
      return first;
    }
    na_ref.release();  // kept for good, with the pair
    nat_ref.release();
    return mine;
  }
};

PandasMissing pandas_missing;

// NumPy's datetime64 and timedelta64 NaT.
bool is_numpy_nat(PyObject* o) {
  if (PyArray_IsScalar(o, Datetime)) {
    return reinterpret_cast<PyDatetimeScalarObject*>(o)->obval == NPY_DATETIME_NAT;
  }
  if (PyArray_IsScalar(o, Timedelta)) {
    return reinterpret_cast<PyTimedeltaScalarObject*>(o)->obval == NPY_DATETIME_NAT;
  }
  return false;
}

// The text a missing value of pandas or NumPy stands for in a text column:
// the marker pandas itself prints for pandas.NA.
constexpr std::string_view kMissingText = "<NA>";

}  // namespace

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

void fail_reading(const std::string& what) {
  if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception)) throw py::PyError{};
  throw InternalError(what + ": " + py::fetch_error_text());
}

bool is_missing_value(PyObject* o) {
  PyTypeObject* t = Py_TYPE(o);
  if (t == &PyUnicode_Type || t == &PyFloat_Type || t == &PyLong_Type || t == &PyBool_Type ||
      o == Py_None) {
    return false;
  }
  return is_numpy_nat(o) || pandas_missing.holds(o);
}

bool converts_without_python(PyObject* o) {
  if (!o) return false;
  PyTypeObject* t = Py_TYPE(o);
  return t == &PyUnicode_Type || t == &PyFloat_Type || t == &PyLong_Type || t == &PyBool_Type ||
         o == Py_None || is_missing_value(o);
}

void switch_to_text(ColumnBuffer& col, TextStore& store, std::size_t expected) {
  col.is_text = true;
  col.texts.reserve(expected);
  for (double x : col.numbers) col.texts.push_back(store.make(display_number(x)));
  col.numbers = {};
}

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
    if (is_missing_value(item)) {
      scan_missing(col);
      return;
    }
    switch_to_text(col, store, col.numbers.capacity());
  } else if (!PyUnicode_CheckExact(item) && is_missing_value(item)) {
    scan_missing(col);
    return;
  }
  col.texts.push_back(item_text(item, store));
}

void scan_missing(ColumnBuffer& col) {
  if (col.is_text) {
    col.texts.push_back(kMissingText);
  } else {
    col.numbers.push_back(std::numeric_limits<double>::quiet_NaN());
  }
}

// The type is looked at first because that may run Python code (an import),
// which could reshape or resize the array; its layout is read only afterwards.
bool plain_item_access(PyObject* values, std::size_t rows, std::size_t cols) {
  if (!numpy_item_access(values)) return false;
  auto* arr = reinterpret_cast<PyArrayObject*>(values);
  return PyArray_NDIM(arr) == 2 && static_cast<std::size_t>(PyArray_DIM(arr, 0)) >= rows &&
         static_cast<std::size_t>(PyArray_DIM(arr, 1)) >= cols;
}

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

Ref get_item(PyObject* values, std::size_t i, std::size_t j) {
  Ref key = Ref::steal_or_null(
      Py_BuildValue("(nn)", static_cast<Py_ssize_t>(i), static_cast<Py_ssize_t>(j)));
  if (!key) fail_reading("cant build cell key");
  Ref item = Ref::steal_or_null(PyObject_GetItem(values, key.get()));
  if (!item) fail_reading("cant read cell (" + std::to_string(i) + ", " + std::to_string(j) + ")");
  return item;
}

EncodingInfo encode_columns(const std::vector<ColumnBuffer>& columns, Matrix& dst,
                            const EncodingInfo* fitted) {
  const std::size_t rows = dst.rows();
  const std::size_t cols = dst.cols();
  const auto stride = static_cast<std::size_t>(dst.row_stride());
  struct Encoded {
    TextToCode text_to_code;
    CodeToText code_to_text;
  };
  auto column = [&](std::size_t j) {
    return dst.data() + j * static_cast<std::size_t>(dst.col_stride());
  };
  // Column j of the output, rows split again so that a table with few
  // columns still uses the whole pool.
  auto write_column = [&](std::size_t j, const std::vector<double>& values) {
    double* out = column(j);
    pool::for_each_range(0, rows, kRowGrain, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) out[i * stride] = values[i];
    });
  };
  // The fitted map of column j, when that column was label-encoded there.
  auto fitted_column = [&](std::size_t j) -> const TextToCode* {
    if (!fitted) return nullptr;
    auto it = fitted->string_to_code.find(j);
    return it == fitted->string_to_code.end() ? nullptr : &it->second;
  };
  std::vector<std::optional<Encoded>> encoded(cols);
  pool::for_each_index(0, cols, [&](std::size_t j) {
    const ColumnBuffer& col = columns[j];
    if (col.encode_into) {
      TextToCode text_to_code = col.encode_into(column(j), stride, fitted_column(j));
      CodeToText inverse = invert_codes(text_to_code);
      encoded[j] = Encoded{std::move(text_to_code), std::move(inverse)};
    } else if (col.is_text) {
      TextToCode text_to_code = label_encode_into(std::span<const std::string_view>(col.texts),
                                                  column(j), stride, fitted_column(j));
      CodeToText inverse = invert_codes(text_to_code);
      encoded[j] = Encoded{std::move(text_to_code), std::move(inverse)};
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

}  // namespace dravik::intake
