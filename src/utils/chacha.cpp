#include "src/utils/chacha.hpp"

#include <random>

namespace tesmo {
namespace {

constexpr std::uint32_t rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

inline void quarter_round(ChaChaBlock& s, int a, int b, int c, int d) {
  s[a] += s[b];
  s[d] = rotl(s[d] ^ s[a], 16);
  s[c] += s[d];
  s[b] = rotl(s[b] ^ s[c], 12);
  s[a] += s[b];
  s[d] = rotl(s[d] ^ s[a], 8);
  s[c] += s[d];
  s[b] = rotl(s[b] ^ s[c], 7);
}

}  // namespace

ChaChaKey pcg32_key(std::uint64_t seed) {
  constexpr std::uint64_t kMul = 6364136223846793005ULL;
  constexpr std::uint64_t kInc = 11634580027462260723ULL;
  ChaChaKey key;
  std::uint64_t x = seed;
  for (std::uint32_t& word : key) {
    x = x * kMul + kInc;
    const auto xorshifted = static_cast<std::uint32_t>(((x >> 18) ^ x) >> 27);
    const auto rot = static_cast<unsigned>(x >> 59);
    word = (xorshifted >> rot) | (xorshifted << ((32 - rot) & 31));
  }
  return key;
}

ChaChaBlock chacha_block(const ChaChaKey& key, std::uint64_t counter, std::uint64_t nonce,
                         int rounds) {
  // "expand 32-byte k"
  ChaChaBlock in = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) in[4 + i] = key[i];
  in[12] = static_cast<std::uint32_t>(counter);
  in[13] = static_cast<std::uint32_t>(counter >> 32);
  in[14] = static_cast<std::uint32_t>(nonce);
  in[15] = static_cast<std::uint32_t>(nonce >> 32);
  ChaChaBlock s = in;
  for (int r = 0; r < rounds; r += 2) {
    quarter_round(s, 0, 4, 8, 12);
    quarter_round(s, 1, 5, 9, 13);
    quarter_round(s, 2, 6, 10, 14);
    quarter_round(s, 3, 7, 11, 15);
    quarter_round(s, 0, 5, 10, 15);
    quarter_round(s, 1, 6, 11, 12);
    quarter_round(s, 2, 7, 8, 13);
    quarter_round(s, 3, 4, 9, 14);
  }
  for (int i = 0; i < 16; ++i) s[i] += in[i];
  return s;
}

ChaCha12Rng::ChaCha12Rng(std::uint64_t seed, std::uint64_t stream)
    : key_(pcg32_key(seed)), nonce_(stream) {}

ChaCha12Rng ChaCha12Rng::from_entropy() {
  // std::random_device reads the operating system's entropy source on Linux.
  std::random_device os;
  ChaCha12Rng platform((std::uint64_t{os()} << 32) | os());
  return ChaCha12Rng(platform.next_u64());
}

void ChaCha12Rng::refill() {
  block_ = chacha_block(key_, counter_++, nonce_, 12);
  index_ = 0;
}

}  // namespace tesmo
