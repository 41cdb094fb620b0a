// The seeded generator of the forest imputer: ChaCha with 12 rounds in the
// layout with a 64-bit block counter and a 64-bit nonce, keyed from one 64-bit
// seed by PCG32 expansion. Its stream is one run of 32-bit words, block after
// block in counter order; a 64-bit draw takes the next two words, the first
// as the low half. A given seed gives the same stream on every machine.
#pragma once

#include <array>
#include <cstdint>

namespace tesmo {

using ChaChaKey = std::array<std::uint32_t, 8>;
using ChaChaBlock = std::array<std::uint32_t, 16>;

// The eight key words made from `seed`: x starts as the seed; each word
// advances x by PCG's multiplier and increment, then takes PCG32's XSH-RR
// output of the new x.
ChaChaKey pcg32_key(std::uint64_t seed);

// The 16 output words of block `counter` of the ChaCha stream with `key` and
// `nonce` after `rounds` rounds (an even number): the state's words after the
// rounds plus the words before them.
ChaChaBlock chacha_block(const ChaChaKey& key, std::uint64_t counter, std::uint64_t nonce,
                         int rounds);

class ChaCha12Rng {
 public:
  // The stream with the key expanded from `seed` and nonce `stream`.
  explicit ChaCha12Rng(std::uint64_t seed, std::uint64_t stream = 0);
  // Keyed from a 64-bit value drawn from the operating system's entropy.
  static ChaCha12Rng from_entropy();

  std::uint32_t next_u32() {
    if (index_ == block_.size()) refill();
    return block_[index_++];
  }
  std::uint64_t next_u64() {
    const std::uint64_t lo = next_u32();
    return lo | (std::uint64_t{next_u32()} << 32);
  }
  // A uniform integer in [0, n) for n >= 1, from one or more 64-bit draws
  // (multiply-and-shift with rejection, so no value is favoured).
  std::uint64_t below(std::uint64_t n) {
    unsigned __int128 m = static_cast<unsigned __int128>(next_u64()) * n;
    auto low = static_cast<std::uint64_t>(m);
    if (low < n) {
      const std::uint64_t floor = (0 - n) % n;
      while (low < floor) {
        m = static_cast<unsigned __int128>(next_u64()) * n;
        low = static_cast<std::uint64_t>(m);
      }
    }
    return static_cast<std::uint64_t>(m >> 64);
  }

  bool operator==(const ChaCha12Rng&) const = default;

 private:
  void refill();

  ChaChaKey key_;
  std::uint64_t nonce_;
  std::uint64_t counter_ = 0;  // the block that the next refill makes
  ChaChaBlock block_{};
  std::uint32_t index_ = 16;  // words of block_ already used
};

}  // namespace tesmo
