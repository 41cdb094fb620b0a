/*
 * Advances the Xoshiro256++ state and maps its outputs onto [0, c). Each next() call steps the
 * state once. index_below keeps the high part of output × c and draws a second output only when
 * the low part lies close enough to wrap that a carry could raise the index.
 */
#include "src/utils/xoshiro.hpp"

namespace tesmo {
namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

}  // namespace

std::uint64_t Xoshiro256pp::next() {
  // The result is computed from the state before this call's update.
  const std::uint64_t result = rotl(s_[0] + s_[3], 23) + s_[0];
  const std::uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

std::uint64_t Xoshiro256pp::index_below(std::uint64_t c) {
  // Below 2^32, the top 32 bits of an output suffice: j = x·c >> 32, so c = 3 with x = 2^31 gives
  // j = 1.
  if (c < (std::uint64_t{1} << 32)) {
    const std::uint64_t x = next() >> 32;
    const std::uint64_t m = x * c;
    std::uint64_t j = m >> 32;
    const std::uint64_t lo = m & 0xffffffffULL;
    if (lo > (std::uint64_t{1} << 32) - c) {
      const std::uint64_t y = next() >> 32;
      if (lo + ((y * c) >> 32) >= (std::uint64_t{1} << 32)) ++j;
    }
    return j;
  }
  using u128 = unsigned __int128;
  const u128 m = static_cast<u128>(next()) * c;
  std::uint64_t j = static_cast<std::uint64_t>(m >> 64);
  const std::uint64_t lo = static_cast<std::uint64_t>(m);
  // lo > 2^64 - c, written without leaving 64 bits.
  if (lo > 0 - c) {
    const std::uint64_t hi = static_cast<std::uint64_t>((static_cast<u128>(next()) * c) >> 64);
    // lo + hi >= 2^64 exactly when the 64-bit sum wraps.
    if (lo + hi < lo) ++j;
  }
  return j;
}

}  // namespace tesmo
