// Which arrays pandas stores the columns of a DataFrame in, for the column
// road: the classes of pandas' own extension arrays are recognised exactly,
// and their private attributes read; anything unexpected means the `values`
// road.
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "dravik/src/python/intake_frame.hpp"

namespace dravik::intake {
namespace {

// Below this many rows the per-column calls cost more than `values` saves.
constexpr std::size_t kColumnRoadMinRows = 1024;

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
    c.text_categories = true;
    const bool all = texts.arrow.all_texts(c.category_texts);
    c.arrow = std::move(texts.arrow);
    return all;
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
}  // namespace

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

}  // namespace dravik::intake
