// The distance kernels of the nearest-neighbour search: a query row prepared
// once, then compared with a block of training rows per call, one training
// row per vector lane. Internal to knn_search.cpp and knn_distance.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "src/imputer/knn_search.hpp"

namespace tesmo::knn {

// Training rows compared with a query row per kernel call: their keys fill a
// small buffer that the ranking reads at once, while it is still in L1.
inline constexpr std::size_t kBlock = 256;

inline bool present(double v) { return v == v; }

struct CatTerm {
  std::size_t col;
  double x;
};
struct NumTerm {
  std::size_t col;
  double a;  // the query's value divided by the range
  double range;
};

// A query row prepared for the kernels.
struct Query {
  std::vector<double> x;             // the row's cells, gathered
  std::vector<std::size_t> present;  // nan_euclid: the columns the row has
  std::vector<CatTerm> cat;          // gower: categorical columns the row has
  std::vector<NumTerm> num;          // gower: other columns whose scaled value is a number
};

// Writes keys[b], the order key of the distance from the query to training
// row t0 + b, for b < nb <= kBlock. Lane b adds its terms in the order the
// one-pair function of the distance adds them, so the keys are those of the
// one-pair functions, bit for bit.
using BlockKernel = void (*)(const Search& s, const Query& q, std::size_t t0, std::size_t nb,
                             std::uint64_t* keys);

// The kernel of distance `d` built for this CPU.
BlockKernel kernel_for(Distance d);

}  // namespace tesmo::knn
