// The chained-equations imputer: every column is predicted from all the
// others by its own model, starting from the column means, for a fixed
// number of iterations. Within an iteration every column reads the fill as
// the previous iteration left it; the predictions are written back only once
// all columns of the iteration have finished.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dravik/src/lib/encoding_info.hpp"
#include "dravik/src/lib/matrix.hpp"
#include "dravik/src/lib/state.hpp"
#include "src/imputer/mice/backend.hpp"
#include "src/imputer/simple.hpp"

namespace tesmo::mice {

// One column's regression problem, taken from the current fill: the other
// columns at the rows where the column is observed in the input, the same at
// the rows where it is missing, the observed values, and the missing rows.
struct ColumnSplit {
  Matrix observed;  // column-major
  Matrix missing;   // column-major
  std::vector<double> targets;
  std::vector<std::size_t> missing_rows;
};

// `filled` is the current fill, `x` the input (NaN where missing); j < x.cols.
ColumnSplit split(const MatrixView& filled, const MatrixView& x, std::size_t j);

// Writes predictions[j][k] into column j at row missing_rows[j][k], columns in
// parallel (each column's cells are its own).
void update_imputed(Matrix& filled, const std::vector<std::vector<double>>& predictions,
                    const std::vector<std::vector<std::size_t>>& missing_rows);

// The columns, in increasing order, some of whose fills (the cells of
// `filled` where `x` is missing) lie more than one observed range outside the
// range of the column's observed cells in `x`: below min - (max - min) or
// above max + (max - min). A fill that is not a number counts as outside.
// Columns with fewer than two distinct observed values, and those that `skip`
// lists (indices beyond x.cols name no column), are not looked at. `filled`
// has x's shape.
std::vector<std::size_t> columns_filled_outside(
    const MatrixView& x, const MatrixView& filled,
    const std::optional<std::vector<std::uint64_t>>& skip);

struct Mice {
  static constexpr std::uint64_t kPmmNeighbors = 5;

  // Fields in state order.
  std::uint64_t max_iter = 10;
  std::uint64_t n_iter = 0;                   // iterations of the last successful fit
  Solver backend;                             // template of every numeric column
  Solver cat_backend = LogisticRegression{};  // template of label-encoded columns
  std::vector<Solver> models;                 // one per column of the last fit
  bool is_fitted = false;
  SimpleImputer init;  // column means of the last fit (codes included)
  std::optional<dravik::StringEncoding> string_encoding;
  // Absent without a string encoding; else the label-encoded columns of the
  // last fit's table (empty for a float64 array).
  std::optional<std::vector<std::uint64_t>> cat_columns;
  // Not in the state: the number columns whose fills, as the last fit's
  // iterations left them, are columns_filled_outside its table.
  std::vector<std::size_t> fit_fills_outside;

  // `backend` "linear", "ridge" or "pmm" and `pmm_backend` "linear" or
  // "ridge", both compared after lowercasing. Throws Failure(ValueError)
  // "Solver {} not supported!" for another back end, Error(UnsupportedValue)
  // for a bad inner back end or encoding (the back end is checked first).
  static Mice make(std::uint64_t max_iter, std::string_view backend, double alpha,
                   std::string_view pmm_backend, const std::optional<std::string>& encoding);

  // The whole record after a fit on `x`, whose conversion label-encoded
  // `encoded_cols` (absent when it took no encoding path). Throws the
  // all-missing-column Failure or a column's Error; *this never changes.
  Mice fitted(const MatrixView& x,
              const std::optional<std::vector<std::uint64_t>>& encoded_cols) const;

  // Fresh models from the templates, fitted through max_iter iterations that
  // update `filled` (the mean fill of `x`, any layout) in place.
  std::vector<Solver> fit_impl(const MatrixView& x, Matrix& filled) const;
  // max_iter iterations of prediction with the fitted models.
  void impute(const MatrixView& x, Matrix& filled) const;
  // The mean fill of `x` into `out` (x's shape, any layout), then impute.
  // Callers compare column counts with the models first.
  void transform_into(const MatrixView& x, Matrix& out) const;

  void write_state(dravik::StateWriter& w) const;
  static Mice read_state(dravik::StateReader& r);
};

}  // namespace tesmo::mice
