// Input checks shared by the imputers.
#pragma once

#include <cstdint>

#include "dravik/src/lib/matrix.hpp"

namespace dravik {

// Throws Failure(ValueError, "The following columns contain only NaNs can [..]")
// when some column is missing in every row.
void raise_if_nan_col(const MatrixView& m);

// Throws Failure(ValueError, "The estimator was fitted on {} features, but {} were provided!").
void check_feature_mismatch(std::uint64_t fitted, std::uint64_t provided);

// Sets scikit-learn's NotFittedError as the pending Python error and throws
// PyError; an InternalError when scikit-learn cannot provide it.
[[noreturn]] void raise_not_fitted();

}  // namespace dravik
