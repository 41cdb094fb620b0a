// The vector lanes against the same operation on one double at a time, on
// the values where a lane-wise trick can go wrong: signed zeros, NaN of
// either sign, infinities and subnormals.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "src/imputer/knn_search.hpp"
#include "src/utils/simd.hpp"
#include "tests/cpp/helpers.hpp"

namespace tesmo {
namespace {

using tesmo_test::kInf;
using tesmo_test::kNaN;

// Compares through the bit pattern so that -0.0 differs from 0.0, and a NaN lane can equal the NaN
// the scalar code gives.
std::uint64_t bits(double d) {
  std::uint64_t b;
  std::memcpy(&b, &d, sizeof d);
  return b;
}

// Ten values. Windows wrap round, so each value lands in every lane position.
const std::vector<double> kTricky = {
    0.0,   -0.0, 1.5, -2.25, kInf, -kInf, kNaN, -kNaN, std::numeric_limits<double>::denorm_min(),
    -1e308};

// Runs `check` on every window of V's width over kTricky (wrapping round).
template <class V, class F>
void for_each_vector(F&& check) {
  constexpr std::size_t L = simd::kLanes<V>;
  // With four lanes, s = 8 loads kTricky[8], [9], [0], [1].
  for (std::size_t s = 0; s < kTricky.size(); ++s) {
    double lanes[L];
    for (std::size_t l = 0; l < L; ++l) lanes[l] = kTricky[(s + l) % kTricky.size()];
    check(simd::load<V>(lanes), lanes);
  }
}

template <class V>
void lanes_match_scalar() {
  constexpr std::size_t L = simd::kLanes<V>;
  // Each vector operation is held to the scalar overload of the same name, applied to the same
  // input.
  for_each_vector<V>([](const V& v, const double* x) {
    double zeroed[L], mag[L], picked[L];
    std::uint64_t keys[L];
    simd::store(zeroed, simd::present_or_zero(v));
    simd::store(mag, simd::magnitude(v));
    // v == v is false only in NaN lanes, so pick puts 7.0 exactly there.
    simd::store(picked, simd::pick(v == v, v, simd::splat<V>(7.0)));
    simd::store_order_keys(keys, v);
    bool any_nan = false;
    for (std::size_t l = 0; l < L; ++l) {
      SCOPED_TRACE(testing::Message() << "lane " << l << " = " << x[l]);
      EXPECT_EQ(bits(zeroed[l]), bits(simd::present_or_zero(x[l])));
      EXPECT_EQ(bits(mag[l]), bits(simd::magnitude(x[l])));
      EXPECT_EQ(bits(picked[l]), bits(x[l] == x[l] ? x[l] : 7.0));
      std::uint64_t key;
      simd::store_order_keys(&key, x[l]);
      EXPECT_EQ(keys[l], key);
      // Also ties the scalar key to knn::order_key, so the vector keys match the ones the
      // neighbour search ranks by.
      EXPECT_EQ(key, knn::order_key(x[l]));
      any_nan |= x[l] != x[l];
    }
    EXPECT_EQ(simd::any(v != v), any_nan);
  });
}

TEST(Simd, FourLanesMatchOneValueAtATime) { lanes_match_scalar<simd::f64x4>(); }
TEST(Simd, TwoLanesMatchOneValueAtATime) { lanes_match_scalar<simd::f64x2>(); }

// Listed in ascending total order, from -NaN below -inf up to +NaN above inf, with -0.0 before
// 0.0. Strict < means neighbours never share a key.
TEST(Simd, OrderKeysRankAsTheTotalOrder) {
  const std::vector<double> ascending = {
      -kNaN, -kInf, -1.0, -0.0, 0.0, std::numeric_limits<double>::denorm_min(), 1.0, kInf, kNaN};
  for (std::size_t i = 1; i < ascending.size(); ++i) {
    std::uint64_t lo, hi;
    simd::store_order_keys(&lo, ascending[i - 1]);
    simd::store_order_keys(&hi, ascending[i]);
    EXPECT_LT(lo, hi) << ascending[i - 1] << " before " << ascending[i];
  }
}

TEST(Simd, CountsTallyTheLanesThatHold) {
  simd::Count<simd::f64x4> c{};
  const simd::f64x4 v = {1.0, kNaN, 3.0, kNaN};
  // Tallied twice: lanes 0 and 2 hold both times and end at 2, while the NaN lanes stay 0.
  simd::tally(c, v == v);
  simd::tally(c, v == v);
  const simd::f64x4 n = simd::as_f64(c);
  EXPECT_EQ(n[0], 2.0);
  EXPECT_EQ(n[1], 0.0);
  EXPECT_EQ(n[2], 2.0);
  EXPECT_EQ(n[3], 0.0);
}

}  // namespace
}  // namespace tesmo
