// Results must not depend on how the compiler schedules the arithmetic: a
// fused multiply-add rounds once where the distances round twice, so
// contraction stays off whatever the build flags allow. Floating-point traps
// are never enabled here, so the kernels may compute both sides of a
// selection (which is what lets their loops run in vector lanes), and the
// square root of a sum of squares never needs errno; no value changes by that.
#pragma GCC optimize("fp-contract=off", "no-trapping-math", "no-math-errno")

#include "src/imputer/knn_distance.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "src/utils/simd.hpp"

namespace tesmo::knn {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// The penalty of a column missing in both rows (0.333 exactly as written,
// not one third).
constexpr double kBothMissing = 0.333;

double larger_of(double v, double w) { return v > w ? v : w; }

}  // namespace

// --- one pair of rows -----------------------------------------------------------------

double nan_euclid(Row x, Row y) {
  const std::size_t n = x.len;
  double s = 0.0;
  std::uint64_t p = 0;
  for (std::size_t j = 0; j < n; ++j) {
    const double a = x[j], b = y[j];
    if (present(a) && present(b)) {
      const double d = a - b;
      s += d * d;
      ++p;
    }
  }
  if (n == 0 || p == 0) return kInf;
  return s * (static_cast<double>(n) / static_cast<double>(p));
}

double expected_distance(Row x, Row y) {
  const std::size_t n = x.len;
  if (n == 0) return 0.0;
  double penalty = 0.0, q = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    const double a = x[j], b = y[j];
    const bool pa = present(a), pb = present(b);
    if (!pa && !pb) {
      penalty += kBothMissing;
    } else if (pa != pb) {
      const double v = pa ? a : b;
      penalty += larger_of(v, 1.0 - v);
    } else {
      const double d = a - b;
      q += d * d;
    }
  }
  return penalty + std::sqrt(q);
}

double gower(Row x, Row y, const GowerColumns& g) {
  double s = 0.0;
  std::uint64_t p = 0;
  for (std::uint64_t c : g.cat_cols) {
    const double a = x[c], b = y[c];
    if (present(a) && present(b)) {
      const double d = std::fabs(a - b);
      s += d < 1.0 ? d : 1.0;  // a NaN difference (two infinities) counts 1
      ++p;
    }
  }
  for (std::uint64_t c : g.num_cols) {
    const double r = g.ranges[c];
    const double a = x[c] / r, b = y[c] / r;
    if (present(a) && present(b)) {
      s += std::fabs(a - b);
      ++p;
    }
  }
  if (p == 0) return kInf;
  return s / static_cast<double>(p);
}

namespace {

// --- a query row against a block of training rows ---------------------------------------
//
// Each kernel writes keys[b], the order key of the distance from the query to
// training row t0 + b, for b < nb <= kBlock. Lane b adds its terms in the order the
// one-pair function adds them; where that function skips a term the lane adds
// +0.0, which leaves every sum unchanged (sums start at +0.0 and no term is
// -0.0, so none can turn into -0.0). Distances leave the kernels as their
// order keys (see order_key).

using simd::as_f64;
using simd::Count;
using simd::f64x4;
using simd::kLanes;
using simd::load;
using simd::magnitude;
using simd::pick;
using simd::root;
using simd::splat;
using simd::tally;

// U vectors of V: U * kLanes<V> training rows starting at `rows` (an offset
// into every column), their distances into dist.
template <class V, int U>
[[gnu::always_inline]] inline void nan_euclid_chunk(const Search& s, const Query& q,
                                                    std::size_t rows, std::uint64_t* keys) {
  constexpr std::size_t L = kLanes<V>;
  const V zero = splat<V>(0.0);
  V sum[U];
  Count<V> shared[U];
  for (int u = 0; u < U; ++u) {
    sum[u] = zero;
    shared[u] = Count<V>{};
  }
  for (std::size_t j : q.present) {
    const V xj = splat<V>(q.x[j]);
    const double* y = s.train + j * s.n_train + rows;
    for (int u = 0; u < U; ++u) {
      const V v = load<V>(y + u * L);
      const auto pv = v == v;
      const V d = xj - v;
      sum[u] += pick(pv, d * d, zero);
      tally(shared[u], pv);
    }
  }
  const V n = splat<V>(static_cast<double>(s.n_cols)), inf = splat<V>(kInf);
  for (int u = 0; u < U; ++u) {
    const V p = as_f64(shared[u]);
    simd::store_order_keys(keys + u * L, pick(p == zero, inf, sum[u] * (n / p)));
  }
}

template <class V, int U>
[[gnu::always_inline]] inline void expected_chunk(const Search& s, const Query& q, std::size_t rows,
                                                  std::uint64_t* keys) {
  constexpr std::size_t L = kLanes<V>;
  const V zero = splat<V>(0.0), one = splat<V>(1.0), both = splat<V>(kBothMissing);
  V penalty[U], sq[U];
  for (int u = 0; u < U; ++u) penalty[u] = sq[u] = zero;
  for (std::size_t j = 0; j < s.n_cols; ++j) {
    const double x = q.x[j];
    const double* y = s.train + j * s.n_train + rows;
    if (x != x) {
      for (int u = 0; u < U; ++u) {
        const V v = load<V>(y + u * L);
        const V w = one - v;
        penalty[u] += pick(v == v, pick(v > w, v, w), both);
      }
    } else {
      const V xj = splat<V>(x), own = splat<V>(larger_of(x, 1.0 - x));
      for (int u = 0; u < U; ++u) {
        const V v = load<V>(y + u * L);
        const auto pv = v == v;
        const V d = xj - v;
        sq[u] += pick(pv, d * d, zero);
        penalty[u] += pick(pv, zero, own);
      }
    }
  }
  for (int u = 0; u < U; ++u) simd::store_order_keys(keys + u * L, penalty[u] + root(sq[u]));
}

template <class V, int U>
[[gnu::always_inline]] inline void gower_chunk(const Search& s, const Query& q, std::size_t rows,
                                               std::uint64_t* keys) {
  constexpr std::size_t L = kLanes<V>;
  const V zero = splat<V>(0.0), one = splat<V>(1.0);
  V sum[U];
  Count<V> counted[U];
  for (int u = 0; u < U; ++u) {
    sum[u] = zero;
    counted[u] = Count<V>{};
  }
  for (const CatTerm& t : q.cat) {
    const V x = splat<V>(t.x);
    const double* y = s.train + t.col * s.n_train + rows;
    for (int u = 0; u < U; ++u) {
      const V v = load<V>(y + u * L);
      const auto pv = v == v;
      const V d = magnitude(x - v);
      sum[u] += pick(pv, pick(d < one, d, one), zero);  // a NaN difference counts 1
      tally(counted[u], pv);
    }
  }
  for (const NumTerm& t : q.num) {
    const V a = splat<V>(t.a), range = splat<V>(t.range);
    const double* y = s.train + t.col * s.n_train + rows;
    for (int u = 0; u < U; ++u) {
      const V v = load<V>(y + u * L) / range;
      const auto pv = v == v;
      sum[u] += pick(pv, magnitude(a - v), zero);
      tally(counted[u], pv);
    }
  }
  const V inf = splat<V>(kInf);
  for (int u = 0; u < U; ++u) {
    const V p = as_f64(counted[u]);
    simd::store_order_keys(keys + u * L, pick(p == zero, inf, sum[u] / p));
  }
}

template <Distance D, class V, int U>
[[gnu::always_inline]] inline void chunk(const Search& s, const Query& q, std::size_t rows,
                                         std::uint64_t* keys) {
  if constexpr (D == Distance::NanEuclid)
    nan_euclid_chunk<V, U>(s, q, rows, keys);
  else if constexpr (D == Distance::ExpectedDistance)
    expected_chunk<V, U>(s, q, rows, keys);
  else
    gower_chunk<V, U>(s, q, rows, keys);
}

// Eight training rows at a time in vector lanes, the last few one by one.
template <Distance D>
[[gnu::always_inline]] inline void block_body(const Search& s, const Query& q, std::size_t t0,
                                              std::size_t nb, std::uint64_t* keys) {
  constexpr std::size_t kChunk = 2 * kLanes<f64x4>;
  std::size_t b = 0;
  for (; b + kChunk <= nb; b += kChunk) chunk<D, f64x4, 2>(s, q, t0 + b, keys + b);
  for (; b < nb; ++b) chunk<D, double, 1>(s, q, t0 + b, keys + b);
}

// The same kernels built for the baseline and for AVX2.
template <Distance D>
void block_baseline(const Search& s, const Query& q, std::size_t t0, std::size_t nb,
                    std::uint64_t* keys) {
  block_body<D>(s, q, t0, nb, keys);
}
template <Distance D>
TESMO_TARGET_AVX2 void block_avx2(const Search& s, const Query& q, std::size_t t0, std::size_t nb,
                                  std::uint64_t* keys) {
  block_body<D>(s, q, t0, nb, keys);
}

template <Distance D>
BlockKernel build_for_cpu() {
  return simd::pick_build<BlockKernel>(&block_baseline<D>, &block_avx2<D>);
}

}  // namespace

BlockKernel kernel_for(Distance d) {
  switch (d) {
    case Distance::NanEuclid: return build_for_cpu<Distance::NanEuclid>();
    case Distance::ExpectedDistance: return build_for_cpu<Distance::ExpectedDistance>();
    case Distance::Gower: break;
  }
  return build_for_cpu<Distance::Gower>();
}

}  // namespace tesmo::knn
