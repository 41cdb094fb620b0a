// The exhaustive nearest-neighbour search behind KnnImputerRS: the three
// distances between a query row and a training row, the order they are
// ranked in, the neighbour weights, and the loop that fills every missing
// cell of a query table from its row's nearest training rows.
//
// The training matrix is kept column-major (one contiguous run per column) so
// that a query row is compared with a block of training rows at a time, one
// training row per vector lane. Each lane adds its row's terms in ascending
// column order, exactly as the one-pair functions below do, so the fast path
// gives the same bits as they do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "dravik/src/lib/matrix.hpp"

namespace tesmo::knn {

// 2^-52, the gap between 1.0 and the next larger double: the smallest
// distance the "distance" weighting divides by.
inline constexpr double kEpsilon = 2.220446049250313e-16;

enum class Distance : std::uint32_t { NanEuclid = 0, ExpectedDistance = 1, Gower = 2 };
enum class Weights : std::uint32_t { Uniform = 0, Distance = 1 };

// One row of a matrix: `len` cells `stride` elements apart.
struct Row {
  const double* data;
  std::size_t len;
  std::ptrdiff_t stride = 1;
  double operator[](std::size_t j) const { return data[static_cast<std::ptrdiff_t>(j) * stride]; }
};

// What `gower` reads besides the two rows. Every index must be below the row
// length and below ranges.size(); the caller checks that once per search.
struct GowerColumns {
  std::span<const double> ranges;           // per column: largest minus smallest present value
  std::span<const std::uint64_t> cat_cols;  // label-encoded columns
  std::span<const std::uint64_t> num_cols;  // all other columns
};

// x is the query row, y a training row of the same length.
// Mean of the squared differences over the columns present in both, scaled
// by len / shared; +inf when no column is shared. No square root is taken.
double nan_euclid(Row x, Row y);
// 0.333 per column missing in both, max(v, 1 - v) per column missing in one,
// plus the Euclidean distance over the columns present in both.
double expected_distance(Row x, Row y);
// Mean per-column dissimilarity: min(|x - y|, 1) for a categorical column,
// |x / range - y / range| for any other; +inf when no column counts.
double gower(Row x, Row y, const GowerColumns& g);

// IEEE 754 total order as an unsigned key: -NaN < -inf < ... < -0 < +0 < ...
// < +inf < +NaN. Neighbours are ranked by these keys, so a NaN distance
// (a Gower range of 0, or infinite cells) ranks after +inf.
inline std::uint64_t order_key(double d) {
  std::uint64_t bits;
  static_assert(sizeof bits == sizeof d);
  __builtin_memcpy(&bits, &d, sizeof d);
  const std::uint64_t mask = (bits >> 63) ? ~std::uint64_t{0} : (std::uint64_t{1} << 63);
  return bits ^ mask;
}
inline double from_order_key(std::uint64_t key) {
  const std::uint64_t bits = (key >> 63) ? key ^ (std::uint64_t{1} << 63) : ~key;
  double d;
  __builtin_memcpy(&d, &bits, sizeof d);
  return d;
}

// A neighbour's weight: 1 under "uniform"; 1 / max(d, epsilon) under
// "distance", where a NaN distance counts as epsilon and +inf gives 0.
inline double weight_of(double d, Weights w) {
  if (w == Weights::Uniform) return 1.0;
  return d > kEpsilon ? 1.0 / d : 1.0 / kEpsilon;
}

// Everything one search reads. `train` is the column-major training matrix,
// n_train rows by n_cols columns; `gower` is read only for Distance::Gower.
struct Search {
  const double* train = nullptr;
  std::size_t n_train = 0;
  std::size_t n_cols = 0;
  Distance distance = Distance::NanEuclid;
  GowerColumns gower;
  std::uint64_t k = 5;
  Weights weights = Weights::Uniform;
};

// Writes the filled value of every missing cell of `x` (n_cols columns, any
// strides) into the same cell of `out`, which has x's shape and already holds
// its other cells. A cell's value is the weighted mean of column c over the
// max(k, 1) nearest training rows that have a value there (all of them when
// fewer have one; NaN when none has). When those rows' weights sum to 0 (all
// at +inf under "distance"), it is the column's mean over all training rows.
// Rows run in parallel on the pool; a row without missing cells is left alone.
void fill_missing(const Search& s, const dravik::MatrixView& x, dravik::Matrix& out);

}  // namespace tesmo::knn
