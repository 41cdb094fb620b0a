// The mean/mode filler and its column sums, driven without an interpreter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "dravik/src/lib/failure.hpp"
#include "dravik/src/lib/matrix.hpp"
#include "dravik/src/lib/pool.hpp"
#include "dravik/src/lib/state.hpp"
#include "src/imputer/simple.hpp"
#include "src/utils/errors.hpp"
#include "tests/cpp/helpers.hpp"

namespace tesmo {
namespace {

using tesmo_test::bytes_of;
using tesmo_test::kNaN;
using tesmo_test::row_major;

TEST(SimpleImputer, MeansSkipMissingCellsAndFill) {
  // column 0: 1, NaN, 3 -> 2; column 1: 4, 5, 9 -> 6
  std::vector<double> d = {1, 4, kNaN, 5, 3, 9};
  SimpleImputer s;
  s.fit_impl(row_major(d, 3, 2), std::nullopt);
  ASSERT_TRUE(s.sample_means);
  EXPECT_EQ(*s.sample_means, (std::vector<double>{2.0, 6.0}));
  EXPECT_FALSE(s.is_fitted);  // only the Python class sets it

  dravik::Matrix filled = s.impute(row_major(d, 3, 2));
  EXPECT_EQ(filled(1, 0), 2.0);
  EXPECT_EQ(filled(2, 1), 9.0);
}

// The sums of one pass through the rows in order, cell by cell.
ColumnSums row_order_sums(const dravik::MatrixView& x) {
  ColumnSums r{std::vector<double>(x.cols, 0.0), std::vector<std::uint64_t>(x.cols, 0)};
  for (std::size_t i = 0; i < x.rows; ++i)
    for (std::size_t j = 0; j < x.cols; ++j)
      if (const double v = x(i, j); !std::isnan(v)) {
        r.sums[j] += v;
        ++r.present[j];
      }
  return r;
}

// A table whose sums only a pass in row order gives: big and small values
// alternate, so any other order of additions rounds differently.
std::vector<double> order_sensitive_table(std::size_t rows, std::size_t cols) {
  std::vector<double> d(rows * cols);
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t j = 0; j < cols; ++j) {
      const double big = (i % 3 == 0) ? 1e16 : ((i % 3 == 1) ? -1e16 : 0.0);
      d[i * cols + j] = (i * 7 + j) % 11 == 0 ? kNaN : big + static_cast<double>(i % 5) + 0.25 * j;
    }
  return d;
}

TEST(ColumnSums, EqualToOnePassInRowOrderForEveryLayout) {
  for (std::size_t cols : {1u, 2u, 5u, 9u, 20u, 31u, 33u, 70u, 101u}) {
    // many blocks of rows at every width
    const std::size_t rows = std::max<std::size_t>(3000, 3000000 / cols);
    const std::vector<double> d = order_sensitive_table(rows, cols);
    std::vector<double> f(d.size());  // the same table, column-major
    for (std::size_t i = 0; i < rows; ++i)
      for (std::size_t j = 0; j < cols; ++j) f[j * rows + i] = d[i * cols + j];

    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(rows),
                         m = static_cast<std::ptrdiff_t>(cols);
    std::vector<dravik::MatrixView> views = {
        row_major(d, rows, cols),
        {f.data(), rows, cols, 1, n},
        // every other row, read backwards: a strided row-major view
        {d.data() + (rows - 1) * cols, rows / 2, cols, -2 * m, 1},
    };
    if (cols > 1) {
      views.push_back({d.data() + 1, rows, cols - 1, m, 1});      // rows with a gap
      views.push_back({d.data(), rows, (cols + 1) / 2, m, 2});    // every other column
      views.push_back({f.data() + rows - 1, rows, cols, -1, n});  // F order, rows reversed
    }
    for (std::size_t v = 0; v < views.size(); ++v) {
      const ColumnSums got = column_sums(views[v]), want = row_order_sums(views[v]);
      EXPECT_EQ(got.sums, want.sums) << cols << " columns, view " << v;
      EXPECT_EQ(got.present, want.present) << cols << " columns, view " << v;
    }
  }
}

TEST(ColumnSums, SameSumsWhenCalledFromInsideThePool) {
  const std::size_t rows = 200000, cols = 12;
  const std::vector<double> d = order_sensitive_table(rows, cols);
  const dravik::MatrixView x = row_major(d, rows, cols);
  const ColumnSums want = row_order_sums(x);
  std::vector<ColumnSums> got(24);
  dravik::pool::for_each_index(0, got.size(), [&](std::size_t k) { got[k] = column_sums(x); });
  for (const ColumnSums& g : got) {
    EXPECT_EQ(g.sums, want.sums);
    EXPECT_EQ(g.present, want.present);
  }
}

TEST(SimpleImputer, ModeOfCategoricalColumnTiesGoToSmallestCode) {
  // column 0 codes 2, 2, 1, 1, NaN: tie between 1 and 2; column 1 numeric
  std::vector<double> d = {2, 1.5, 2, 2.5, 1, 3.5, 1, 0.5, kNaN, kNaN};
  SimpleImputer s;
  s.fit_impl(row_major(d, 5, 2), std::vector<std::uint64_t>{0});
  EXPECT_EQ((*s.sample_means)[0], 1.0);
  EXPECT_EQ((*s.sample_means)[1], 2.0);
}

TEST(SimpleImputer, ModeCountsEveryCodeByTheSameRule) {
  // A cell counts as its code (truncated, clamped to [0, 2^64 - 1]), whether
  // the code is small or far beyond the row count; ties go to the smallest.
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<double> cells;
    double mode;
  };
  const std::vector<Case> cases = {
      {{5000, 5000, 7, 7, kNaN}, 7},
      {{5000, 7, 5000}, 5000},
      {{6000, 6000, 5000, 5000, 1e12}, 5000},
      {{1e12, 1e12, 3.7, 3.2}, 3},
      {{inf, inf, 3.7, 3.2, 3.9}, 3},
      {{inf, inf, 2e19, 3.7}, 18446744073709551615.0},
      {{-2, -0.5, 0.7, 1, 1}, 0},
      {{1.99, 1.5, 0, 0}, 0},
      {{3, 700, 700, 1023, 1024, 1024}, 700},
  };
  for (const Case& c : cases) {
    SimpleImputer s;
    s.fit_impl(row_major(c.cells, c.cells.size(), 1), std::vector<std::uint64_t>{0});
    EXPECT_EQ((*s.sample_means)[0], c.mode) << c.cells.size() << " cells, first " << c.cells[0];
  }
}

TEST(SimpleImputer, ModeOfALongColumnCountedInBlocks) {
  // 200,000 rows of distinct codes but for a few repeated ones, placed in
  // different row blocks: small codes, codes beyond a block's table, and
  // missing cells.
  struct Case {
    std::vector<std::pair<std::size_t, double>> cells;  // row, code
    double mode;
  };
  const std::vector<Case> cases = {
      {{{10, 70000}, {90000, 70000}, {199999, 70000}, {5, 5}, {150000, 5}, {160000, 5}}, 5},
      {{{10, 70000}, {90000, 70000}, {199999, 70000}, {5, 5}, {150000, 5}, {1, 70000}}, 70000},
      {{{3, 90000}, {120000, 90000}, {7, 80000}, {140000, 80000}}, 80000},
      {{{3, kNaN}, {4, kNaN}, {70000, 2.5}, {130000, 2}}, 2},
  };
  const std::size_t rows = 200000;
  for (const Case& c : cases) {
    std::vector<double> d(rows);
    for (std::size_t i = 0; i < rows; ++i) d[i] = 1e6 + static_cast<double>(i);
    for (const auto& [row, code] : c.cells) d[row] = code;
    SimpleImputer s;
    s.fit_impl(row_major(d, rows, 1), std::vector<std::uint64_t>{0});
    EXPECT_EQ((*s.sample_means)[0], c.mode) << "first repeated code " << c.cells[0].second;
  }
}

TEST(SimpleImputer, EmptyCategoricalColumnFailsAndKeepsOldValues) {
  std::vector<double> ok = {1, 2};
  std::vector<double> empty = {kNaN, 1, kNaN, 3};
  SimpleImputer s;
  s.fit_impl(row_major(ok, 1, 2), std::nullopt);
  try {
    s.fit_impl(row_major(empty, 2, 2), std::vector<std::uint64_t>{0});
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Not a valid operation: computing mode on empty column: 0");
  }
  EXPECT_EQ(*s.sample_means, (std::vector<double>{1.0, 2.0}));
}

TEST(SimpleImputer, AllMissingColumnCheckedBeforeModes) {
  std::vector<double> d = {kNaN, 1, kNaN, 2};
  SimpleImputer s;
  try {
    s.fit_checked(row_major(d, 2, 2), std::vector<std::uint64_t>{0});
    FAIL() << "no error";
  } catch (const dravik::Failure& e) {
    EXPECT_EQ(e.kind(), dravik::PyKind::ValueError);
    EXPECT_EQ(e.message(), "The following columns contain only NaNs can [0]");
  }
  EXPECT_FALSE(s.sample_means);
}

TEST(SimpleImputer, ColumnMajorTablesGiveTheFitOfRowMajorOnes) {
  // In column-major order the sums of categorical columns are skipped and
  // their counts come from the modes; the fit and its checks are the same.
  const std::size_t rows = 70000, cols = 4;
  std::vector<double> d(rows * cols);
  for (std::size_t i = 0; i < rows; ++i) {
    d[i * cols + 0] = (i % 13 == 0) ? kNaN : 0.1 * static_cast<double>(i % 97);
    d[i * cols + 1] = (i % 11 == 0) ? kNaN : static_cast<double>((i * 7) % 31);
    d[i * cols + 2] = (i % 17 == 0) ? kNaN : -0.5 * static_cast<double>(i % 89);
    d[i * cols + 3] = (i % 5 == 0) ? kNaN : static_cast<double>((i * i) % 41);
  }
  const dravik::MatrixView rm = row_major(d, rows, cols);
  const dravik::Matrix cm = [&] {
    dravik::Matrix m = dravik::Matrix::uninit(rows, cols, dravik::Layout::ColMajor);
    for (std::size_t i = 0; i < rows; ++i)
      for (std::size_t j = 0; j < cols; ++j) m(i, j) = rm(i, j);
    return m;
  }();
  const std::vector<std::uint64_t> categorical = {1, 3};
  SimpleImputer a, b;
  a.fit_checked(rm, categorical);
  b.fit_checked(cm.view(), categorical);
  EXPECT_EQ(*a.sample_means, *b.sample_means);

  // All-missing columns, categorical and not, are reported together.
  dravik::Matrix empty = dravik::Matrix::filled(3, 3, kNaN, dravik::Layout::ColMajor);
  empty(0, 2) = 1.0;
  try {
    b.fit_checked(empty.view(), std::vector<std::uint64_t>{1});
    FAIL() << "no error";
  } catch (const dravik::Failure& e) {
    EXPECT_EQ(e.message(), "The following columns contain only NaNs can [0, 1]");
  }
  EXPECT_EQ(*a.sample_means, *b.sample_means);
}

TEST(SimpleImputer, ImputeWithoutFillValues) {
  SimpleImputer s;
  std::vector<double> full = {1, 2};
  EXPECT_EQ(s.impute(row_major(full, 1, 2))(0, 1), 2.0);
  std::vector<double> gap = {1, kNaN};
  EXPECT_THROW(s.impute(row_major(gap, 1, 2)), Error);
}

TEST(SimpleImputer, StateBytes) {
  SimpleImputer s;
  EXPECT_EQ(bytes_of(s), (std::vector<std::uint8_t>{0, 0, 0}));
  s.sample_means = std::vector<double>{1.5, 2.0};
  s.is_fitted = true;
  std::vector<std::uint8_t> expected = {1, 2,    0,    0, 0, 0, 0, 0, 0, 0, 0,    0, 0, 0,
                                        0, 0xF8, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 1};
  std::vector<std::uint8_t> got = bytes_of(s);
  EXPECT_EQ(got, expected);
  dravik::StateReader r(got);
  EXPECT_EQ(SimpleImputer::read_state(r), s);
}

}  // namespace
}  // namespace tesmo
