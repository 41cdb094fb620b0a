// Owned matrices: the size guard of their allocation.
#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <new>

#include "dravik/src/lib/matrix.hpp"

using dravik::Matrix;

TEST(Matrix, SizeWhoseBytesOverflowIsRefusedAsTooLarge) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  // rows * cols * 8 wraps to a small number for each of these.
  EXPECT_THROW(Matrix::uninit(kMax / 8 + 1, 1), std::bad_alloc);
  EXPECT_THROW(Matrix::uninit(std::size_t{1} << 31, std::size_t{1} << 31), std::bad_alloc);
  EXPECT_THROW(Matrix::uninit(2, kMax / 2 + 1), std::bad_alloc);
  EXPECT_EQ(Matrix::uninit(0, kMax).size(), 0u);
}
