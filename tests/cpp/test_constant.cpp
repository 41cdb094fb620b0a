// The constant filler, and the copies with filled cells that every
// imputer's transform ends with.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <vector>

#include "dravik/src/lib/matrix.hpp"
#include "src/imputer/constant.hpp"
#include "src/utils/fill.hpp"
#include "tests/cpp/helpers.hpp"

namespace tesmo {
namespace {

using tesmo_test::kNaN;
using tesmo_test::row_major;

TEST(ConstantImputer, FillKeepsPresentCellsAndLayout) {
  // column-major 2 x 2: (0,0)=1 (1,0)=NaN (0,1)=NaN (1,1)=4
  std::vector<double> d = {1, kNaN, kNaN, 4};
  dravik::MatrixView v{d.data(), 2, 2, 1, 2};
  ConstantImputer c;
  c.value = -7.0;
  EXPECT_EQ(copy_layout(v), dravik::Layout::ColMajor);
  dravik::Matrix m = c.fill(v);
  EXPECT_EQ(m.layout(), dravik::Layout::ColMajor);
  EXPECT_EQ(m(0, 0), 1.0);
  EXPECT_EQ(m(1, 0), -7.0);
  EXPECT_EQ(m(0, 1), -7.0);
  EXPECT_EQ(m(1, 1), 4.0);
}

TEST(ConstantImputer, NaNValueLeavesTableAsItIs) {
  std::vector<double> d = {kNaN, 2};
  ConstantImputer c;
  c.value = kNaN;
  dravik::Matrix m = c.fill(row_major(d, 1, 2));
  EXPECT_TRUE(std::isnan(m(0, 0)));
  EXPECT_EQ(m(0, 1), 2.0);
}

// Every pair of input view and output layout, against a cell-by-cell copy.
TEST(TableCopy, EveryLayoutPairMatchesCellByCell) {
  // Wide enough that a row spans several tasks' worth of cells in no layout,
  // tall enough that the rows are split between tasks.
  const std::size_t rows = 3001, cols = 7;
  std::vector<double> d(rows * cols), f(rows * cols);
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t j = 0; j < cols; ++j) {
      const double v = (i * 5 + j) % 4 == 0 ? kNaN : static_cast<double>(i * cols + j);
      d[i * cols + j] = v;
      f[j * rows + i] = v;
    }
  const auto n = static_cast<std::ptrdiff_t>(rows), m = static_cast<std::ptrdiff_t>(cols);
  const std::vector<dravik::MatrixView> views = {
      row_major(d, rows, cols),
      {f.data(), rows, cols, 1, n},                       // column-major
      {d.data() + (rows - 1) * cols, rows, cols, -m, 1},  // rows reversed
      {f.data(), rows, cols / 2, 1, 2 * n},               // every other column, F order
      {d.data(), rows, cols / 2, m, 2},                   // every other column, C order
  };
  const std::vector<double> fill = {-1, -2, -3, -4, -5, -6, -7};
  for (std::size_t v = 0; v < views.size(); ++v) {
    const dravik::MatrixView& x = views[v];
    for (dravik::Layout layout : {dravik::Layout::RowMajor, dravik::Layout::ColMajor}) {
      dravik::Matrix kept = dravik::Matrix::uninit(x.rows, x.cols, layout);
      dravik::Matrix constant = dravik::Matrix::uninit(x.rows, x.cols, layout);
      dravik::Matrix per_column = dravik::Matrix::uninit(x.rows, x.cols, layout);
      copy_cells(x, kept);
      copy_filled(x, constant, 0.5);
      copy_filled(x, per_column, std::span<const double>(fill.data(), x.cols));
      for (std::size_t i = 0; i < x.rows; ++i)
        for (std::size_t j = 0; j < x.cols; ++j) {
          const double c = x(i, j);
          SCOPED_TRACE(testing::Message() << "view " << v << ", cell " << i << ", " << j);
          if (std::isnan(c)) {
            ASSERT_TRUE(std::isnan(kept(i, j)));
            ASSERT_EQ(constant(i, j), 0.5);
            ASSERT_EQ(per_column(i, j), fill[j]);
          } else {
            ASSERT_EQ(kept(i, j), c);
            ASSERT_EQ(constant(i, j), c);
            ASSERT_EQ(per_column(i, j), c);
          }
        }
    }
  }
}

TEST(TableCopy, LayoutFollowsContiguousColumnMajorInputOnly) {
  std::vector<double> d(6);
  EXPECT_EQ(copy_layout({d.data(), 2, 3, 1, 2}), dravik::Layout::ColMajor);
  EXPECT_EQ(copy_layout({d.data(), 2, 3, 3, 1}), dravik::Layout::RowMajor);
  EXPECT_EQ(copy_layout({d.data(), 1, 3, 3, 1}), dravik::Layout::RowMajor);  // both: row-major
  EXPECT_EQ(copy_layout({d.data(), 2, 2, 1, 3}), dravik::Layout::RowMajor);  // strided
}

}  // namespace
}  // namespace tesmo
