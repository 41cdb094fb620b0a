// The buffers of whole tables: malloc blocks below the mapping size, mappings
// of their own above it, and moves between the two on reallocation.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "dravik/src/lib/table_memory.hpp"

namespace {

namespace tm = dravik::table_memory;
constexpr std::size_t kLarge = tm::kMappedBytes + 12345;

// Writes a pattern over the first `n` bytes and checks that it reads back.
void fill_pattern(void* p, std::size_t n) {
  auto* b = static_cast<unsigned char*>(p);
  for (std::size_t i = 0; i < n; i += 4093) b[i] = static_cast<unsigned char>(i * 31 + 7);
  if (n) b[n - 1] = 0xA5;
}
bool has_pattern(const void* p, std::size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < n - 1; i += 4093)
    if (b[i] != static_cast<unsigned char>(i * 31 + 7)) return false;
  return true;
}

TEST(TableMemory, BuffersOfEitherKindAreAlignedWritableAndZeroedOnRequest) {
  for (std::size_t bytes : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, kLarge}) {
    for (bool zeroed : {false, true}) {
      void* p = tm::allocate(bytes, zeroed);
      ASSERT_NE(p, nullptr) << bytes;
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
      if (zeroed) {
        std::vector<unsigned char> zeros(bytes, 0);
        EXPECT_EQ(std::memcmp(p, zeros.data(), bytes), 0) << bytes;
      }
      fill_pattern(p, bytes);
      tm::release(p);
    }
  }
  tm::release(nullptr);
}

TEST(TableMemory, ReallocationKeepsTheCellsAcrossBothKinds) {
  // small -> small, small -> mapped, mapped -> mapped, mapped -> small
  const std::size_t sizes[] = {1000, 5000, kLarge, 3 * kLarge, 2000};
  void* p = tm::reallocate(nullptr, sizes[0]);
  ASSERT_NE(p, nullptr);
  fill_pattern(p, sizes[0]);
  for (std::size_t k = 1; k < std::size(sizes); ++k) {
    const std::size_t kept = std::min(sizes[k - 1], sizes[k]);
    void* q = tm::reallocate(p, sizes[k]);
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(has_pattern(q, kept)) << sizes[k - 1] << " -> " << sizes[k];
    p = q;
    fill_pattern(p, sizes[k]);
  }
  tm::release(p);
}

TEST(TableMemory, AReleasedMappingIsReusedButNeverForAZeroedBuffer) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "every buffer comes from malloc under AddressSanitizer";
#endif
  auto* p = static_cast<unsigned char*>(tm::allocate(kLarge, false));
  ASSERT_NE(p, nullptr);
  std::memset(p, 0x5A, kLarge);
  tm::release(p);
  // A buffer of the same mapped size gets the kept mapping back, cells and all
  // (or, had the kernel taken its pages, zeros).
  auto* q = static_cast<unsigned char*>(tm::allocate(kLarge - 100, false));
  ASSERT_EQ(q, p);
  EXPECT_TRUE(q[kLarge / 2] == 0x5A || q[kLarge / 2] == 0);
  std::memset(q, 0x5A, kLarge - 100);
  tm::release(q);
  auto* z = static_cast<unsigned char*>(tm::allocate(kLarge, true));
  ASSERT_NE(z, nullptr);
  std::vector<unsigned char> zeros(kLarge, 0);
  EXPECT_EQ(std::memcmp(z, zeros.data(), kLarge), 0);
  tm::release(z);
  // Many large releases keep memory within bounds: none of them fails.
  std::vector<void*> held;
  for (int i = 0; i < 20; ++i) held.push_back(tm::allocate(kLarge * (1 + i % 3), false));
  for (void* h : held) tm::release(h);
}

TEST(TableMemory, AMappedBufferStartsItsMappingSoThatWholePagesTakeNoMore) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "every buffer comes from malloc under AddressSanitizer";
#endif
  // Nothing in front of the cells: a buffer of two huge pages fills exactly
  // two, and the bytes it was made with still govern a move to another size.
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  for (std::size_t bytes : {tm::kMappedBytes, kLarge, 3 * kHuge}) {
    void* p = tm::allocate(bytes, false);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % kHuge, 0u) << bytes;
    fill_pattern(p, bytes);
    void* q = tm::reallocate(p, bytes + kHuge);
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(has_pattern(q, bytes)) << bytes;
    tm::release(q);
  }
}

TEST(TableMemory, ASizeThatCannotBeBackedIsRefused) {
  // Far beyond any machine's memory: refused when asked, not when written.
  EXPECT_EQ(tm::allocate(std::size_t{1} << 46, false), nullptr);
  EXPECT_EQ(tm::allocate(SIZE_MAX - 8, false), nullptr);
  void* p = tm::allocate(100, false);
  EXPECT_EQ(tm::reallocate(p, SIZE_MAX - 8), nullptr);
  tm::release(p);  // still the caller's after a failed reallocation
}

}  // namespace

namespace {

TEST(TableMemory, DiscardedPagesReadAsZerosAndTheirNeighboursKeepTheirCells) {
  const std::size_t n = 3 * kLarge;
  auto* p = static_cast<unsigned char*>(tm::allocate(n, false));
  ASSERT_NE(p, nullptr);
  std::memset(p, 0x5A, n);
  const std::size_t from = 10'000, bytes = kLarge;  // not page-aligned at either end
  tm::discard(p, from, bytes);
  // Only the whole huge pages inside the range go; the cells around them stay.
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto base = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t lo = (base + from + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t hi = (base + from + bytes) & ~(kHuge - 1);
  ASSERT_LT(lo, hi);
  for (std::size_t i = 0; i < n; i += 997) {
    if (i < from || i >= from + bytes) {
      ASSERT_EQ(p[i], 0x5A) << i;
    } else if (base + i >= lo && base + i < hi) {
      ASSERT_EQ(p[i], 0) << i;
    }
  }
  tm::release(p);

  // A malloc block keeps its cells.
  auto* q = static_cast<unsigned char*>(tm::allocate(8192, false));
  std::memset(q, 0x5A, 8192);
  tm::discard(q, 0, 8192);
  EXPECT_EQ(q[4096], 0x5A);
  tm::release(q);
}

}  // namespace
