// Vector lanes for the kernels, and the one place that picks which build of
// a kernel runs.
//
// The lanes are GCC's vector extension: a vector of four doubles lives in an
// AVX register where the target has one and in two SSE2 registers otherwise,
// so one kernel body serves both. Every operation below is lane-wise and
// rounds exactly as the same scalar operation does; a kernel that adds its
// terms in the same order in a lane as in a scalar loop gets the same bits.
// The helpers are overloaded for `double` too, so that a kernel written over
// a lane type V also compiles for one value at a time (its scalar tail).
//
// A kernel is built once per instruction set, as a template body with
// [[gnu::always_inline]] called from one plain function and one function
// marked TESMO_TARGET_AVX2 (AVX2 alone: no FMA, so no product is ever fused
// into a sum). `simd::pick_build` chooses between the two builds; the CPU is
// asked once per process.
//
// Lane helpers return vectors by value. They are all inlined into the
// kernels, so no call ever passes a vector in registers and GCC's ABI note
// about them (-Wpsabi) is moot; a file that includes this header has it off.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#pragma GCC diagnostic ignored "-Wpsabi"

#if defined(__x86_64__)
#define TESMO_TARGET_AVX2 [[gnu::target("avx2")]]
#else
#define TESMO_TARGET_AVX2
#endif

namespace tesmo::simd {

using f64x4 = double __attribute__((vector_size(32)));
using i64x4 = std::int64_t __attribute__((vector_size(32)));
// Two lanes: one SSE2 register (what the chained-equations scans use).
using f64x2 = double __attribute__((vector_size(16)));
using i64x2 = std::int64_t __attribute__((vector_size(16)));

// Lanes of V: 1 for double.
template <class V>
inline constexpr std::size_t kLanes = sizeof(V) / sizeof(double);

// The integer vector of V's shape: what its comparisons give (all ones in a
// lane where they hold, that is -1), and the per-lane counters.
template <class V>
using Mask = std::conditional_t<std::is_same_v<V, double>, bool,
                                std::conditional_t<kLanes<V> == 4, i64x4, i64x2>>;
template <class V>
using Count = std::conditional_t<std::is_same_v<V, double>, std::int64_t, Mask<V>>;

// --- whole vectors ------------------------------------------------------------------

template <class V>
[[gnu::always_inline]] inline V splat(double x) {
  if constexpr (std::is_same_v<V, double>)
    return x;
  else if constexpr (kLanes<V> == 4)
    return V{x, x, x, x};
  else
    return V{x, x};
}
// Loads and stores of any alignment.
template <class V>
[[gnu::always_inline]] inline V load(const double* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class V>
[[gnu::always_inline]] inline void store(double* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}
template <class C>
[[gnu::always_inline]] inline C load_count(const std::uint64_t* p) {
  C c;
  std::memcpy(&c, p, sizeof c);
  return c;
}
template <class C>
[[gnu::always_inline]] inline void store_count(std::uint64_t* p, const C& c) {
  std::memcpy(p, &c, sizeof c);
}

// --- lane-wise operations -------------------------------------------------------------

// m ? a : b in every lane.
[[gnu::always_inline]] inline double pick(bool m, double a, double b) { return m ? a : b; }
template <class M, class V>
[[gnu::always_inline]] inline V pick(const M& m, const V& a, const V& b) {
  return m ? a : b;
}

// v where the lane is not NaN, +0.0 where it is: adding it to a sum that
// started at +0.0 leaves the sum exactly as skipping the lane would (x + 0.0
// == x, and such a sum never becomes -0.0 under round-to-nearest).
[[gnu::always_inline]] inline double present_or_zero(double v) { return v == v ? v : 0.0; }
template <class V>
[[gnu::always_inline]] inline V present_or_zero(const V& v) {
  using I = Mask<V>;
  return reinterpret_cast<V>(reinterpret_cast<I>(v) & (v == v));
}

// |v|, by clearing the sign bit.
[[gnu::always_inline]] inline double magnitude(double v) { return std::fabs(v); }
template <class V>
[[gnu::always_inline]] inline V magnitude(const V& v) {
  using I = Mask<V>;
  const I bits = __builtin_bit_cast(I, v) & std::numeric_limits<std::int64_t>::max();
  return __builtin_bit_cast(V, bits);
}

// Bumps each lane's counter where the mask holds.
[[gnu::always_inline]] inline void tally(std::int64_t& c, bool m) { c += m; }
template <class C, class M>
[[gnu::always_inline]] inline void tally(C& c, const M& m) {
  c -= m;  // a lane that holds is -1
}

[[gnu::always_inline]] inline double as_f64(std::int64_t c) { return static_cast<double>(c); }
[[gnu::always_inline]] inline f64x4 as_f64(const i64x4& c) {
  return f64x4{static_cast<double>(c[0]), static_cast<double>(c[1]), static_cast<double>(c[2]),
               static_cast<double>(c[3])};
}
[[gnu::always_inline]] inline f64x2 as_f64(const i64x2& c) {
  return f64x2{static_cast<double>(c[0]), static_cast<double>(c[1])};
}

[[gnu::always_inline]] inline double root(double v) { return std::sqrt(v); }
[[gnu::always_inline]] inline f64x4 root(const f64x4& v) {
  return f64x4{std::sqrt(v[0]), std::sqrt(v[1]), std::sqrt(v[2]), std::sqrt(v[3])};
}
[[gnu::always_inline]] inline f64x2 root(const f64x2& v) {
  return f64x2{std::sqrt(v[0]), std::sqrt(v[1])};
}

// Whether the mask holds in any lane.
[[gnu::always_inline]] inline bool any(bool m) { return m; }
template <class M>
[[gnu::always_inline]] inline bool any(const M& m) {
  bool hit = false;
  for (std::size_t l = 0; l < sizeof(M) / sizeof(std::int64_t); ++l) hit |= m[l] != 0;
  return hit;
}

// IEEE 754 total order as an unsigned key, lane by lane: -NaN < -inf < ... <
// -0 < +0 < ... < +inf < +NaN. Keys of equal doubles are equal.
[[gnu::always_inline]] inline void store_order_keys(std::uint64_t* p, double d) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof d);
  *p = bits ^ ((bits >> 63) ? ~std::uint64_t{0} : (std::uint64_t{1} << 63));
}
template <class V>
[[gnu::always_inline]] inline void store_order_keys(std::uint64_t* p, const V& d) {
  using I = Mask<V>;
  const I bits = __builtin_bit_cast(I, d);
  const I key = bits ^ ((bits >> 63) | std::numeric_limits<std::int64_t>::min());
  std::memcpy(p, &key, sizeof key);
}

// --- choosing a build -------------------------------------------------------------------

// Whether this CPU runs the TESMO_TARGET_AVX2 builds; asked once per process.
inline bool has_avx2() {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
#else
  return false;
#endif
}

// The build of a kernel for this CPU.
template <class F>
F pick_build(F baseline, F avx2) {
  return has_avx2() ? avx2 : baseline;
}

// A pause in a spin-wait loop.
inline void cpu_relax() {
#if defined(__x86_64__)
  __builtin_ia32_pause();
#endif
}

}  // namespace tesmo::simd
