// Table output: a matrix back into the caller's kind of table.
#pragma once

#include <optional>

#include "dravik/src/lib/encoding_info.hpp"
#include "dravik/src/lib/matrix.hpp"
#include "dravik/src/python/intake.hpp"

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
template <class Fill>
py::Ref filled_result(const Converted& table, Fill&& fill, Layout layout = Layout::RowMajor) {
  Matrix filled =
      new_result_matrix(table.out, table.info, table.cells.rows, table.cells.cols, layout);
  fill(filled);
  return arr_to_out(filled, table.out, table.info);
}
py::Ref arr_to_out(const MatrixView& matrix, const Out& out,
                   const std::optional<EncodingInfo>& info);

}  // namespace dravik
