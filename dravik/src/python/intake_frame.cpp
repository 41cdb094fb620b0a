// The column road of pandas DataFrames.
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

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "dravik/src/lib/pool.hpp"
#include "dravik/src/python/intake_detail.hpp"

namespace dravik::intake {
namespace {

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
    if (!col.is_text) switch_to_text(col, store, rows);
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
bool read_columns(const std::vector<FrameColumn>& frame, Matrix& dst,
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
      for (std::size_t j : numeric)
        frame[j].read(frame[j].base, frame[j].stride, lo, hi, out + j, cols);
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

}  // namespace

std::optional<EncodingInfo> read_frame_columns(PyObject* frame, Matrix& dst) {
  std::optional<EncodingInfo> info;
  auto columns = frame_columns(frame, dst.rows(), dst.cols());
  if (columns && !read_columns(*columns, dst, info)) info.reset();
  return info;
}

}  // namespace dravik::intake
