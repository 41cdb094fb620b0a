// The k-nearest-neighbours imputer behind KnnImputerRS: fit keeps the
// training table (and, for the "gower" metric, each column's range and the
// split into categorical and other columns); transform fills every missing
// cell from the nearest training rows that have a value in its column.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dravik/src/lib/encoding_info.hpp"
#include "dravik/src/lib/matrix.hpp"
#include "dravik/src/lib/state.hpp"
#include "src/imputer/knn_search.hpp"

namespace tesmo {

// The distance setting; only "gower" carries data, the per-column ranges
// learnt at fit (absent until then).
struct KnnMetric {
  knn::Distance kind = knn::Distance::NanEuclid;
  std::optional<std::vector<double>> gower_ranges;

  bool operator==(const KnnMetric&) const = default;
};

struct KnnImputer {
  std::uint64_t k = 5;
  // The training table of the last fit, column-major (each column one
  // contiguous run, the way the search reads it). Never written after fit,
  // so copies of the record may share it.
  std::optional<dravik::Matrix> data;
  std::optional<dravik::StringEncoding> string_encoding;
  std::optional<std::vector<std::uint64_t>> cat_cols;
  std::optional<std::vector<std::uint64_t>> num_cols;
  bool is_fitted = false;
  KnnMetric metric;
  knn::Weights weights = knn::Weights::Uniform;

  // Checks, in this order, the metric ("nan_euclid", "expected_distance",
  // "gower"), the weights ("uniform", "distance"), both already lowercased,
  // and the `encoding` option; each refusal is an Error(UnsupportedValue).
  static KnnImputer make(std::uint64_t k, std::string_view metric, std::string_view weights,
                         const std::optional<std::string>& encoding);

  const char* metric_name() const;   // "nan_euclid", "expected_distance" or "gower"
  const char* weights_name() const;  // "uniform" or "distance"
  // Label encoding asked for with a metric that treats codes as numbers.
  bool encoding_without_categorical_metric() const;

  // The record after a fit on `x`, whose label-encoded columns `info` lists
  // (no info: a float table, none encoded). A column without any present
  // cell throws Failure(ValueError) and nothing is built.
  KnnImputer fitted(const dravik::MatrixView& x,
                    const std::optional<dravik::EncodingInfo>& info) const;

  // Fills the missing cells of `x` into `out` (x's shape, any layout), which
  // gets x's other cells too. The caller has checked is_fitted and that x has
  // the training column count. Throws Error(NotFitted) without a training
  // table or without Gower ranges; InternalError when the record breaks what
  // the search relies on.
  void impute_into(const dravik::MatrixView& x, dravik::Matrix& out) const;

  // Fields in declaration order. read_state throws dravik::StateError, also
  // for a state whose Gower setting does not fit its training table (see
  // gower_inconsistency).
  void write_state(dravik::StateWriter& w) const;
  static KnnImputer read_state(dravik::StateReader& r);

  // Why the search could not run gower on this record's training table
  // (a column list missing, a column index out of range, too few ranges), or
  // empty when it can or when there is nothing to search (no ranges, no table).
  std::string gower_inconsistency() const;
};

// Largest minus smallest present value of every column ("gower" ranges);
// columns in parallel. Public for tests.
std::vector<double> column_ranges(const dravik::MatrixView& x);

}  // namespace tesmo
