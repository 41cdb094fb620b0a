// Copies of a table with its missing (NaN) cells filled in: the last step of
// every imputer's transform, run in parallel on the pool. Each copy takes
// `x` and an `out` of x's shape in any layout; every cell of `out` is written.
#pragma once

#include <span>

#include "dravik/src/lib/matrix.hpp"

namespace tesmo {

// The layout a copy of `x` is made in: the input's own memory order when its
// cells are one contiguous column-major run, row-major otherwise.
dravik::Layout copy_layout(const dravik::MatrixView& x);

// `out` gets every cell of `x`, NaN ones included.
void copy_cells(const dravik::MatrixView& x, dravik::Matrix& out);

// `out` gets `x` with every NaN cell replaced by `value`.
void copy_filled(const dravik::MatrixView& x, dravik::Matrix& out, double value);

// `out` gets `x` with a NaN cell of column j replaced by fill[j]; `fill` has
// one value per column of `x`.
void copy_filled(const dravik::MatrixView& x, dravik::Matrix& out, std::span<const double> fill);

}  // namespace tesmo
