// Xoshiro256++, the generator of predictive mean matching's donor draws,
// with the index draw that maps its outputs onto [0, c).
#pragma once

#include <array>
#include <cstdint>

namespace tesmo {

class Xoshiro256pp {
 public:
  static constexpr std::array<std::uint64_t, 4> kStart = {
      0xbdd732262feb6e95ULL, 0x28efe333b266f103ULL, 0x47526757130f9f52ULL, 0x581ce1ff0e4ae394ULL};

  std::uint64_t next();
  // c >= 1. One output, or two when the first lands where a carry is possible.
  std::uint64_t index_below(std::uint64_t c);
  const std::array<std::uint64_t, 4>& state() const { return s_; }

 private:
  std::array<std::uint64_t, 4> s_ = kStart;
};

}  // namespace tesmo
