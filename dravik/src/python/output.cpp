#include "dravik/src/python/output.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>

#include "dravik/src/lib/label.hpp"
#include "dravik/src/python/numpy_api.hpp"

namespace dravik {
namespace {

using py::Ref;

// Owner of a matrix whose storage is a NumPy array's buffer. A dedicated type
// so that arr_to_out can recognise such a matrix (std::get_deleter) and hand
// the array itself back. Runs with the interpreter lock held, like every use
// of the matrices it keeps alive.
struct NumpyArrayOwner {
  PyObject* array;
  void operator()(void*) const { Py_DECREF(array); }
};

Ref new_float_array(std::size_t rows, std::size_t cols, Layout layout) {
  py::ensure_numpy();
  npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
  return Ref::steal(PyArray_EMPTY(2, dims, NPY_DOUBLE, layout == Layout::ColMajor ? 1 : 0));
}

// A new float64 array with the values of `m`: same memory order and one block
// copy when `m` is contiguous, row-major and cell by cell otherwise.
Ref float_array_copy(const MatrixView& m) {
  const bool row_major = m.is_row_major();
  const bool col_major = !row_major && m.is_col_major();
  Ref arr = new_float_array(m.rows, m.cols, col_major ? Layout::ColMajor : Layout::RowMajor);
  auto* dst = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr.get())));
  if (row_major || col_major) {
    if (m.size()) std::memcpy(dst, m.data, m.size() * sizeof(double));
  } else {
    for (std::size_t i = 0; i < m.rows; ++i)
      for (std::size_t j = 0; j < m.cols; ++j) dst[i * m.cols + j] = m(i, j);
  }
  return arr;
}

const CodeToText& column_map(const EncodingInfo& info, std::uint64_t j) {
  auto it = info.code_to_string.find(j);
  if (it == info.code_to_string.end()) throw InternalError("no entry found for key");
  return it->second;
}

// Python strs of one column's decoded cells; each distinct string is made once.
class ColumnDecoder {
 public:
  ColumnDecoder(const CodeToText& map, PyObject* missing) : map_(map), missing_(missing) {}

  // Borrowed; `missing` for NaN and for a code without a string.
  PyObject* decode(double v) {
    if (std::isnan(v)) return missing_;
    std::uint64_t code = cell_code(v);
    auto cached = made_.find(code);
    if (cached != made_.end()) return cached->second.get();
    auto it = map_.find(code);
    if (it == map_.end()) return missing_;
    return made_.emplace(code, py::str(it->second)).first->second.get();
  }

 private:
  const CodeToText& map_;
  PyObject* missing_;
  std::unordered_map<std::uint64_t, Ref> made_;
};

Ref numpy_with_strings(const MatrixView& m, Ref floats, const EncodingInfo& info) {
  Ref numpy = py::import("numpy");
  Ref copy = Ref::steal(PyObject_CallMethodOneArg(numpy.get(), py::str("array").get(),
                                                  floats.get()));
  Ref objects = py::call_method1(copy.get(), "astype", py::str("object").get());
  Ref nan_text = py::str("NaN");
  for (std::uint64_t j : info.encoded_cols) {
    const CodeToText& map = column_map(info, j);
    if (m.rows == 0) continue;
    if (j >= m.cols) {
      throw InternalError("encoded column " + std::to_string(j) + " is beyond the table's " +
                          std::to_string(m.cols) + " columns");
    }
    ColumnDecoder decoder(map, nan_text.get());
    for (std::size_t i = 0; i < m.rows; ++i) {
      Ref key = Ref::steal(Py_BuildValue("(nK)", static_cast<Py_ssize_t>(i),
                                         static_cast<unsigned long long>(j)));
      PyObject* text = decoder.decode(m(i, static_cast<std::size_t>(j)));
      py::check_status(PyObject_SetItem(objects.get(), key.get(), text));
    }
  }
  return objects;
}

Ref frame_of(const MatrixView& m, const PandasDataFrame& frame,
             const std::optional<EncodingInfo>& info) {
  Ref pandas = py::import("pandas");
  Ref labels = Ref::steal(PyList_New(static_cast<Py_ssize_t>(frame.labels.size())));
  for (std::size_t k = 0; k < frame.labels.size(); ++k) {
    PyList_SET_ITEM(labels.get(), static_cast<Py_ssize_t>(k), py::str(frame.labels[k]).release());
  }
  Ref kwargs = Ref::steal(PyDict_New());
  py::check_status(PyDict_SetItemString(kwargs.get(), "columns", labels.get()));
  Ref floats = float_array_copy(m);
  Ref ctor = py::getattr(pandas.get(), "DataFrame");
  Ref args = Ref::steal(PyTuple_Pack(1, floats.get()));
  Ref df = Ref::steal(PyObject_Call(ctor.get(), args.get(), kwargs.get()));
  if (!info || info->encoded_cols.empty()) return df;

  Ref object_text = py::str("object");
  Ref all_rows = Ref::steal(PySlice_New(nullptr, nullptr, nullptr));
  for (std::uint64_t j : info->encoded_cols) {
    const CodeToText& map = column_map(*info, j);
    if (m.rows && j >= m.cols) {
      throw InternalError("encoded column " + std::to_string(j) + " is beyond the table's " +
                          std::to_string(m.cols) + " columns");
    }
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(m.rows)));
    ColumnDecoder decoder(map, Py_None);
    for (std::size_t i = 0; i < m.rows; ++i) {
      PyObject* value = decoder.decode(m(i, static_cast<std::size_t>(j)));
      Py_INCREF(value);
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), value);
    }
    if (j >= frame.labels.size()) {
      throw InternalError("encoded column " + std::to_string(j) + " has no label among " +
                          std::to_string(frame.labels.size()));
    }
    Ref label = py::str(frame.labels[static_cast<std::size_t>(j)]);
    Ref column = Ref::steal(PyObject_GetItem(df.get(), label.get()));
    Ref as_object = py::call_method1(column.get(), "astype", object_text.get());
    py::check_status(PyObject_SetItem(df.get(), label.get(), as_object.get()));
    Ref loc = py::getattr(df.get(), "loc");
    Ref key = Ref::steal(PyTuple_Pack(2, all_rows.get(), label.get()));
    py::check_status(PyObject_SetItem(loc.get(), key.get(), list.get()));
  }
  return df;
}

}  // namespace

Matrix new_result_matrix(const Out& out, const std::optional<EncodingInfo>& info,
                         std::size_t rows, std::size_t cols, Layout layout) {
  if (!std::holds_alternative<NumpyArray>(out) || info) return Matrix::uninit(rows, cols, layout);
  Ref arr = new_float_array(rows, cols, layout);
  auto* data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr.get())));
  PyObject* raw = arr.release();
  return Matrix::adopt(data, rows, cols, layout,
                       std::shared_ptr<void>(data, NumpyArrayOwner{raw}));
}

py::Ref arr_to_out(const Matrix& matrix, const Out& out, const std::optional<EncodingInfo>& info) {
  if (std::holds_alternative<NumpyArray>(out) && !info) {
    if (const auto* owner = std::get_deleter<NumpyArrayOwner>(matrix.owner())) {
      auto* arr = reinterpret_cast<PyArrayObject*>(owner->array);
      if (PyArray_DATA(arr) == matrix.data() && PyArray_NDIM(arr) == 2 &&
          static_cast<std::size_t>(PyArray_DIM(arr, 0)) == matrix.rows() &&
          static_cast<std::size_t>(PyArray_DIM(arr, 1)) == matrix.cols()) {
        return Ref::borrow(owner->array);
      }
    }
  }
  return arr_to_out(matrix.view(), out, info);
}

py::Ref arr_to_out(const MatrixView& matrix, const Out& out,
                   const std::optional<EncodingInfo>& info) {
  if (const auto* frame = std::get_if<PandasDataFrame>(&out)) return frame_of(matrix, *frame, info);
  Ref floats = float_array_copy(matrix);
  if (!info) return floats;
  return numpy_with_strings(matrix, std::move(floats), *info);
}

}  // namespace dravik
