// The forest imputer: one forest of regression trees per column, each
// predicting its column from the others after every missing cell has been
// given its column's mean. Transform predicts each column once from that
// mean-filled table; nothing is iterated.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dravik/src/lib/encoding_info.hpp"
#include "dravik/src/lib/matrix.hpp"
#include "src/imputer/missforest/backend.hpp"
#include "src/imputer/simple.hpp"
#include "src/utils/chacha.hpp"

namespace tesmo {

struct MissForest {
  // One per column of the last table fitted, in column order.
  std::vector<RandomForest> forests;
  SimpleImputer init;  // the column means of the last fit
  std::uint64_t n_trees = 15;
  // Draws one seed per forest; keyed once, at construction, and carried on
  // from fit to fit.
  ChaCha12Rng generator{0};
  std::uint64_t max_depth = 15;
  std::uint64_t min_samples_leaf = 5;
  bool is_fitted = false;
  std::optional<dravik::StringEncoding> string_encoding;

  // A new, unfitted imputer. The generator is keyed from `seed`, or from the
  // operating system's entropy without one; then `encoding` goes through the
  // "encoding" option check (throws Error(UnsupportedValue)).
  static MissForest make(std::uint64_t n_trees, std::uint64_t max_depth,
                         std::uint64_t min_samples_leaf, std::optional<std::uint64_t> seed,
                         const std::optional<std::string>& encoding);

  // This imputer fitted on `x` (NaN marks a missing cell), built aside so
  // that a failure leaves `*this` untouched, its generator included.
  MissForest fitted_on(const dravik::MatrixView& x) const;
  // Draws one seed per column, learns every column's mean (label-encoded
  // columns too) and grows the forests.
  void fit_impl(const dravik::MatrixView& x);

  // `x` with its missing cells predicted, into `out` (x's shape, any layout).
  // Each forest reads the mean-filled table only, so no prediction feeds
  // another. `x` must have one column per forest (else Error(ShapeMismatch)).
  void impute_into(const dravik::MatrixView& x, dravik::Matrix& out) const;
  dravik::Matrix impute(const dravik::MatrixView& x) const;

  ForestSettings settings() const { return {n_trees, max_depth, min_samples_leaf}; }
};

}  // namespace tesmo
