// The mean/mode filler. Besides backing SimpleImputerRS, it gives the initial
// fill of the chained-equations, forest and SVM imputers, which call its
// operations directly and nest its state bytes in their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dravik/src/lib/encoding_info.hpp"
#include "dravik/src/lib/matrix.hpp"
#include "dravik/src/lib/state.hpp"

namespace tesmo {

// Per column: the sum of the present cells, added in row order, and how many
// cells are present. The table is read in parallel; within a column the order
// never changes, so the result does not depend on the number of threads.
struct ColumnSums {
  std::vector<double> sums;
  std::vector<std::uint64_t> present;
};
// `unneeded`: columns whose sums the caller does not use. Where the table is
// column-major they are skipped (sum 0, count 0); elsewhere they are summed
// in the same pass as the others.
ColumnSums column_sums(const dravik::MatrixView& x,
                       const std::vector<std::uint64_t>& unneeded = {});

struct SimpleImputer {
  // One fill value per column of the last table fitted: the column mean, or
  // the mode for the categorical columns. Absent until the first fit.
  std::optional<std::vector<double>> sample_means;
  std::optional<dravik::StringEncoding> string_encoding;
  // Set by SimpleImputerRS.fit only; a filler nested in another imputer keeps false.
  bool is_fitted = false;

  // An unfitted filler; `encoding` goes through the "encoding" option check
  // (throws Error(UnsupportedValue) for anything but absent or "label").
  static SimpleImputer make(const std::optional<std::string>& encoding);

  // Learns the fill values of `x`: means for every column, then for each
  // listed categorical column its mode, the most frequent code (ties go to
  // the smallest code). Throws Error(InvalidOperation) for a categorical
  // column without any present cell; nothing changes then. The indices must
  // name columns of `x`. Leaves string_encoding and is_fitted alone.
  void fit_impl(const dravik::MatrixView& x,
                const std::optional<std::vector<std::uint64_t>>& categorical);

  // fit_impl preceded by the all-missing-column check, in the same pass over
  // the data: a column without any present cell throws the check's
  // Failure(ValueError) before any mode is computed, and nothing changes.
  void fit_checked(const dravik::MatrixView& x,
                   const std::optional<std::vector<std::uint64_t>>& categorical);

  // A new row-major matrix: `x` with every missing cell replaced by its
  // column's fill value. Without fill values a table that has a missing cell
  // throws Error(NotFitted), one without is copied.
  dravik::Matrix impute(const dravik::MatrixView& x) const;
  // The same into `out`, which must have the shape of `x` (any layout).
  // A missing cell in a column beyond the fill values is an InternalError.
  void impute_into(const dravik::MatrixView& x, dravik::Matrix& out) const;
  // What impute_into writes into a missing cell of each column of `x`, after
  // the same checks: the fill values, NaN for a column beyond them (which
  // then holds no missing cell).
  std::vector<double> fill_values(const dravik::MatrixView& x) const;

  // Fields in declaration order; read_state throws dravik::StateError.
  void write_state(dravik::StateWriter& w) const;
  static SimpleImputer read_state(dravik::StateReader& r);

  bool operator==(const SimpleImputer&) const = default;
};

}  // namespace tesmo
