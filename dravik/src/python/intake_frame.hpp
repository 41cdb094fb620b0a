// The column road's view of a DataFrame: which arrays pandas stores each
// column in (intake_frame_columns.cpp), read by intake_frame.cpp.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "dravik/src/python/intake_arrow.hpp"
#include "dravik/src/python/intake_detail.hpp"

namespace dravik::intake {

// What a missing cell before a column's first text reads as (a NaN number,
// shown with the number display), and after it the str() of the missing
// value: NaN or pandas.NA.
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
  // The layout is copied into the reader, so that stores of the caller's
  // loop (into flags of char, say) cannot make it read the layout again.
  auto reader = [base = codes.base, stride = codes.stride](auto type) {
    using T = decltype(type);
    return [base, stride](std::size_t i) {
      T v;
      std::memcpy(&v, base + static_cast<npy_intp>(i) * stride, sizeof(T));
      return std::int64_t{v};
    };
  };
  switch (codes.type_num) {
    case NPY_BYTE: f(reader(npy_byte{})); return true;
    case NPY_SHORT: f(reader(npy_short{})); return true;
    case NPY_INT: f(reader(npy_int{})); return true;
    case NPY_LONG: f(reader(npy_long{})); return true;
    case NPY_LONGLONG: f(reader(npy_longlong{})); return true;
    default: return false;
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

// The columns of an exact pandas DataFrame of at least a minimum of rows, or
// nothing when any column must take the `values` road. Texts of categories
// are kept by `store`. Calls into pandas (and pyarrow): afterwards the NumPy
// layouts must be read again (Array1D::relayout) before the cells are read.
std::optional<std::vector<FrameColumn>> frame_columns(PyObject* frame, std::size_t rows,
                                                      std::size_t cols, TextStore& store);

}  // namespace dravik::intake
