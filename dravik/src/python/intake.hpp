// Table intake: the one entry through which table data comes into the system.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dravik/src/lib/encoding_info.hpp"
#include "dravik/src/lib/matrix.hpp"
#include "dravik/src/python/py.hpp"

namespace dravik {

// The kind of table the caller handed in, and so the kind handed back.
struct NumpyArray {};
struct PandasDataFrame {
  std::vector<std::string> labels;  // column labels as texts, in column order
};
using Out = std::variant<NumpyArray, PandasDataFrame>;

// The result of one conversion. `cells` is the table matrix; it either views
// `owned` or, for a two-dimensional float64 array whose cells can be read in
// place, the array's own memory (kept alive by `source`). `owned` is
// column-major for a DataFrame read column by column, row-major otherwise,
// and is held in a NumPy array, so that a result can take it over. An
// imputer that keeps the matrix copies it (Matrix::copy_of); only the holder
// of the whole conversion, a transform step, may write into `owned` (fill
// it in place) and hand it on. Cells read in place must not be read after a
// call that can run Python code (a warning, an import, any method call):
// that code could resize the array and free them.
//
// `repeatable` says that converting the same object again, with no Python
// code run in between, gives this very result: the conversion ran no code
// but the interpreter's, NumPy's and pandas' own on objects of their own
// types (a float64 array; a NumPy array or pandas DataFrame read straight
// from memory whose object cells are all exact str, float, int, bool or
// None). Where it is false, a cell's __str__ or a look-alike's `columns`
// may answer differently the next time.
struct Converted {
  Out out;
  MatrixView cells;
  Matrix owned;
  py::Ref source;
  std::optional<EncodingInfo> info;  // present on every object-path result
  bool repeatable = false;
};

// Converts a NumPy array or pandas DataFrame. Throws Failure (with its Python
// exception class), PyError (a Python error passed on unchanged) or
// InternalError.
//
// `fitted`, the record of an earlier conversion (a fit's), fixes the codes:
// a column label-encoded there and a text column here is coded in its codes,
// the texts it lacks after them (label_encode), and `info` holds its map so
// extended. A text column here that was not one there, or the reverse, is
// coded as without `fitted`, except that a table of no rows takes the fitted
// text columns, with their maps, as its own.
Converted pyany_to_vec(PyObject* obj, const std::optional<StringEncoding>& encoding,
                       const EncodingInfo* fitted = nullptr);

// The label-encoded columns of a converted table, possibly none; absent for
// a float64 array, which has no encoding record.
inline std::optional<std::vector<std::uint64_t>> encoded_columns(const Converted& table) {
  if (!table.info) return std::nullopt;
  return table.info->encoded_cols;
}

}  // namespace dravik
