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
  // Only the whole pages inside the range go; the cells around it stay.
  const auto base = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t lo = (base + from + 4095) & ~std::uintptr_t{4095};
  const std::uintptr_t hi = (base + from + bytes) & ~std::uintptr_t{4095};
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
