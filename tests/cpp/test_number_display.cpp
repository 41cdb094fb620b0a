/*
 * Tests display_number, which must turn a double into plain decimal text with no exponent. A
 * parameterized table fixes the exact text for ordinary values, signed zero, the smallest
 * subnormal, the largest doubles, NaN of either sign and the infinities. Two seeded random loops
 * then check that the text parses back with strtod to the very same double.
 */
#include "dravik/src/lib/number_display.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

namespace dravik {
namespace {

// One table row: the input value and the exact text expected for it.
struct Case {
  double value;
  std::string text;
};

// head, then n zeros, then tail (built by append: GCC 12 warns falsely on
// operator+ with a temporary string here).
std::string padded(const char* head, std::size_t n, const char* tail = "") {
  std::string s(head);
  s.append(n, '0');
  s.append(tail);
  return s;
}

class DisplayNumber : public ::testing::TestWithParam<Case> {};

TEST_P(DisplayNumber, Text) { EXPECT_EQ(display_number(GetParam().value), GetParam().text); }

// 5e-324 expects "0." then 323 zeros then 5, which is 5 × 10^-324. The largest double expects its
// 17 shortest digits plus 292 zeros, since 308 - 16 = 292. 123456789012345678.0 likewise keeps its
// shortest round-trip digits and fills the rest with a zero.
INSTANTIATE_TEST_SUITE_P(
    Table, DisplayNumber,
    ::testing::Values(
        Case{1.0, "1"}, Case{2.5, "2.5"}, Case{0.1, "0.1"}, Case{0.0, "0"}, Case{-0.0, "-0"},
        Case{-1.0, "-1"}, Case{-2.5, "-2.5"}, Case{123.456, "123.456"}, Case{100.0, "100"},
        Case{10.5, "10.5"}, Case{0.5, "0.5"}, Case{0.015625, "0.015625"},
        Case{1e20, "100000000000000000000"}, Case{1e23, padded("1", 23)}, Case{1e-7, "0.0000001"},
        Case{-1e-7, "-0.0000001"}, Case{1.5e-5, "0.000015"},
        Case{123456789012345678.0, "123456789012345680"},
        Case{9007199254740993.0, "9007199254740992"},  // not representable: rounds to 2^53
        Case{0.30000000000000004, "0.30000000000000004"}, Case{5e-324, padded("0.", 323, "5")},
        Case{1.7976931348623157e308, padded("17976931348623157", 292)},
        Case{-1.7976931348623157e308, padded("-17976931348623157", 292)},
        Case{std::numeric_limits<double>::quiet_NaN(), "NaN"},
        Case{-std::numeric_limits<double>::quiet_NaN(), "NaN"},
        Case{std::numeric_limits<double>::infinity(), "inf"},
        Case{-std::numeric_limits<double>::infinity(), "-inf"}));

// Raw 64-bit patterns reach every exponent, subnormals included. NaN and infinities are skipped
// here because the table covers them.
TEST(DisplayNumberRoundTrip, RandomBitPatternsReadBackExactly) {
  std::mt19937_64 rng(2024);
  for (int k = 0; k < 200000; ++k) {
    const double v = std::bit_cast<double>(rng());
    if (!std::isfinite(v)) continue;
    const std::string s = display_number(v);
    ASSERT_EQ(s.find_first_of("eE"), std::string::npos) << s;
    // Bit patterns are compared rather than values, so a "0" read back for -0.0 would fail.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(std::strtod(s.c_str(), nullptr)),
              std::bit_cast<std::uint64_t>(v))
        << s;
    // Integral values carry no fractional part, the others no trailing zero.
    const auto dot = s.find('.');
    // For example 1e20 is integral and must print with no dot, while 2.5 needs one and must not
    // end in "2.50".
    if (std::trunc(v) == v) {
      ASSERT_EQ(dot, std::string::npos) << s;
    } else {
      ASSERT_NE(dot, std::string::npos) << s;
      ASSERT_NE(s.back(), '0') << s;
    }
  }
}

TEST(DisplayNumberRoundTrip, EverydayMagnitudes) {
  std::mt19937_64 rng(99);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> exp10(-30, 30);
  for (int k = 0; k < 50000; ++k) {
    // Spreads values from about 1e-30 to 1e30, the range of ordinary data.
    const double v = unit(rng) * std::pow(10.0, exp10(rng));
    const std::string s = display_number(v);
    ASSERT_EQ(s.find('e'), std::string::npos) << s;
    ASSERT_EQ(std::strtod(s.c_str(), nullptr), v) << s;
  }
}

}  // namespace
}  // namespace dravik
