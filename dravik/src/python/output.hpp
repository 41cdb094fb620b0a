// Table output: a matrix back into the caller's kind of table.
#pragma once

#include <optional>
#include <span>
#include <variant>

#include "dravik/src/lib/encoding_info.hpp"
#include "dravik/src/lib/failure.hpp"
#include "dravik/src/lib/matrix.hpp"
#include "dravik/src/python/intake.hpp"
#include "dravik/src/python/numpy_api.hpp"

namespace dravik {

// A new, uninitialised matrix for a result of `rows` x `cols` that will go to
// arr_to_out with `out` and `info`. When that result is a plain float64 NumPy
// array, the matrix's storage is that array, and arr_to_out hands it over
// without copying; otherwise it is an ordinary owned matrix.
Matrix new_result_matrix(const Out& out, const std::optional<EncodingInfo>& info, std::size_t rows,
                         std::size_t cols, Layout layout = Layout::RowMajor);

// Builds the result table; returns a new reference. Throws PyError for an
// error raised by NumPy or pandas, InternalError for a bad column index.
py::Ref arr_to_out(const Matrix& matrix, const Out& out, const std::optional<EncodingInfo>& info);

// A transform's result for `table`: fill(matrix) writes every cell of a new
// matrix of the table's shape, which then becomes the caller's kind of table.
// `fill` runs with the interpreter lock released (py::unlocked): it reads the
// table's cells and what the transform holds, and touches no Python object.
template <class Fill>
py::Ref filled_result(const Converted& table, Fill&& fill, Layout layout = Layout::RowMajor) {
  Matrix filled =
      new_result_matrix(table.out, table.info, table.cells.rows, table.cells.cols, layout);
  py::unlocked([&] { fill(filled); });
  return arr_to_out(filled, table.out, table.info);
}
py::Ref arr_to_out(const MatrixView& matrix, const Out& out,
                   const std::optional<EncodingInfo>& info);

// The cells of a result as it is built: cell (i, j) of `cells`, or fill[j]
// where that cell is NaN; with no fill values, the cells as they are.
struct ResultCells {
  MatrixView cells;
  const double* fill = nullptr;
  // The columns that are not label-encoded hold their fills already, so that
  // they can be handed on as they are.
  bool numbers_filled = false;
  // The column-major matrix of `cells`, whose decoded columns may be given
  // back (py::discard_cells) as soon as their strings are written: their
  // codes are never read again.
  const Matrix* give_back = nullptr;

  double operator()(std::size_t i, std::size_t j) const {
    const double v = cells(i, j);
    return v == v || !fill ? v : fill[j];
  }
};
py::Ref arr_to_out(const ResultCells& cells, const Out& out,
                   const std::optional<EncodingInfo>& info);
// The same for cells of `matrix`, whose NumPy array (numpy_matrix) the
// result may take over or borrow from.
py::Ref arr_to_out(const Matrix& matrix, const ResultCells& cells, const Out& out,
                   const std::optional<EncodingInfo>& info);

// Writes fill[j] into every NaN cell of column j of `m` but the listed
// (label-encoded) ones, on the pool.
void fill_in_place(Matrix& m, std::span<const double> fill,
                   const std::optional<EncodingInfo>& info);

// A transform's result in which every missing cell of column j becomes
// fill[j] (one value per column of the table), for a conversion that the
// transform holds alone. A float64 array result is written by
// fill_into(Matrix&) as in filled_result. A DataFrame whose conversion is a
// NumPy array of its own (the column road) has its number columns filled in
// place, and that array lends them to the result; its string columns are
// filled as they are decoded. Any other result is built
// straight from the converted cells, reading a NaN as its column's fill
// value. Neither makes a filled copy of the table. Only cells the
// conversion owns are read so: the caller's own array, read in place, could
// be changed by the Python code that building the result runs.
template <class FillInto>
py::Ref column_filled_result(Converted& table, std::span<const double> fill, FillInto&& fill_into,
                             Layout layout = Layout::RowMajor) {
  if ((std::holds_alternative<NumpyArray>(table.out) && !table.info) || table.source) {
    return filled_result(table, fill_into, layout);
  }
  if (fill.size() != table.cells.cols) {
    throw InternalError("one fill value per column is needed");
  }
  if (std::holds_alternative<PandasDataFrame>(table.out) && py::whole_array(table.owned)) {
    py::unlocked([&] { fill_in_place(table.owned, fill, table.info); });
    const bool by_column = table.info && table.owned.layout() == Layout::ColMajor;
    return arr_to_out(
        table.owned,
        ResultCells{table.cells, fill.data(), true, by_column ? &table.owned : nullptr}, table.out,
        table.info);
  }
  return arr_to_out(ResultCells{table.cells, fill.data()}, table.out, table.info);
}

}  // namespace dravik
