#include "dravik/src/lib/nan_columns.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace dravik {
namespace {

using Cols = std::vector<std::uint64_t>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

MatrixView row_major(const std::vector<double>& d, std::size_t rows, std::size_t cols) {
  return MatrixView{d.data(), rows, cols, static_cast<std::ptrdiff_t>(cols), 1};
}

TEST(AllEmptyColumns, NoRowsReportsEveryColumn) {
  EXPECT_EQ(all_empty_columns(MatrixView{nullptr, 0, 3, 3, 1}), (Cols{0, 1, 2}));
}

TEST(AllEmptyColumns, NoColumnsPasses) {
  EXPECT_EQ(all_empty_columns(MatrixView{nullptr, 5, 0, 0, 1}), Cols{});
  EXPECT_EQ(all_empty_columns(MatrixView{nullptr, 0, 0, 0, 1}), Cols{});
}

TEST(AllEmptyColumns, SmallCases) {
  // col 0: all NaN; col 1: one finite value among NaNs; col 2: infinities;
  // col 3: all NaN; col 4: zero.
  const std::vector<double> d{
      kNaN, kNaN, kInf,  kNaN, 0.0,   //
      kNaN, 7.0,  -kInf, kNaN, kNaN,  //
      kNaN, kNaN, kInf,  kNaN, kNaN,  //
  };
  EXPECT_EQ(all_empty_columns(row_major(d, 3, 5)), (Cols{0, 3}));
}

TEST(AllEmptyColumns, ColumnMajorAndStridedViews) {
  // 4 x 3 column-major: column 1 all NaN.
  const std::vector<double> cm{1, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, 2};
  EXPECT_EQ(all_empty_columns(MatrixView{cm.data(), 4, 3, 1, 4}), (Cols{1}));

  // Every other row and every other column of a 6 x 6 row-major buffer: the
  // skipped cells hold values that must not be seen.
  std::vector<double> buf(36, 5.0);
  for (std::size_t i = 0; i < 6; i += 2) {
    buf[i * 6 + 0] = kNaN;  // view column 0
    buf[i * 6 + 4] = kNaN;  // view column 2
  }
  buf[2 * 6 + 4] = -1.0;
  EXPECT_EQ(all_empty_columns(MatrixView{buf.data(), 3, 3, 12, 2}), (Cols{0}));

  // Reversed axes (negative strides), as NumPy views give.
  const std::vector<double> r{kNaN, 1, kNaN, kNaN, kNaN, kNaN};  // 2 x 3 row-major
  EXPECT_EQ(all_empty_columns(MatrixView{r.data() + 5, 2, 3, -3, -1}), (Cols{0, 2}));
}

TEST(AllEmptyColumns, LateValuesInATallMatrixAreFound) {
  // The only values sit far from the start, in different parallel tasks.
  const std::size_t rows = 300000, cols = 7;
  std::vector<double> d(rows * cols, kNaN);
  d[(rows - 1) * cols + 0] = 1.0;
  d[150001 * cols + 2] = kInf;
  d[257 * cols + 4] = 0.0;
  d[99999 * cols + 6] = -3.0;
  EXPECT_EQ(all_empty_columns(row_major(d, rows, cols)), (Cols{1, 3, 5}));
  // The same matrix laid out column-major.
  std::vector<double> cm(rows * cols);
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t j = 0; j < cols; ++j) cm[j * rows + i] = d[i * cols + j];
  const MatrixView cm_view{cm.data(), rows, cols, 1, static_cast<std::ptrdiff_t>(rows)};
  EXPECT_EQ(all_empty_columns(cm_view), (Cols{1, 3, 5}));
}

TEST(AllEmptyColumns, MillionRowsWithLateValue) {
  const std::size_t rows = 1000000, cols = 20;
  std::vector<double> d(rows * cols, 1.0);
  for (std::size_t i = 0; i < rows; ++i) d[i * cols + 7] = kNaN;      // one all-empty column
  for (std::size_t i = 0; i + 1 < rows; ++i) d[i * cols + 3] = kNaN;  // value in the last row
  EXPECT_EQ(all_empty_columns(row_major(d, rows, cols)), (Cols{7}));
}

TEST(AllEmptyMessage, Text) {
  EXPECT_EQ(all_empty_message({0, 3}), "The following columns contain only NaNs can [0, 3]");
  EXPECT_EQ(all_empty_message({12}), "The following columns contain only NaNs can [12]");
  EXPECT_EQ(all_empty_message({}), "The following columns contain only NaNs can []");
}

}  // namespace
}  // namespace dravik
