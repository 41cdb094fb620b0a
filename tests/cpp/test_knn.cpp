// The nearest-neighbour distances, ranking, search and record, without an interpreter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "dravik/src/lib/failure.hpp"
#include "dravik/src/lib/matrix.hpp"
#include "dravik/src/lib/state.hpp"
#include "src/imputer/knn.hpp"
#include "src/imputer/knn_search.hpp"
#include "src/utils/errors.hpp"

#include "tests/cpp/helpers.hpp"

namespace tesmo {
namespace {

using tesmo_test::bytes_of;
using tesmo_test::kInf;
using tesmo_test::kNaN;
using tesmo_test::row_major;

using knn::Distance;
using knn::Row;
using knn::Weights;

Row row(const std::vector<double>& v) { return {v.data(), v.size(), 1}; }

std::uint64_t bits(double d) {
  std::uint64_t b;
  std::memcpy(&b, &d, sizeof d);
  return b;
}

// Same double, NaN payload and sign included.
#define EXPECT_SAME(a, b) EXPECT_EQ(bits(a), bits(b)) << (a) << " vs " << (b)

constexpr auto read = &tesmo_test::read_back<KnnImputer>;
constexpr auto read_error = &tesmo_test::read_error<KnnImputer>;

// --- distances ---------------------------------------------------------------------

TEST(KnnDistance, NanEuclidScalesTheSharedSquaresWithoutRoot) {
  EXPECT_EQ(knn::nan_euclid(row({1, kNaN, 3, 4}), row({2, 5, kNaN, 6})), 10.0);
  EXPECT_EQ(knn::nan_euclid(row({1, kNaN}), row({kNaN, 2})), kInf);
  EXPECT_EQ(knn::nan_euclid(row({}), row({})), kInf);
  // Rows are read with their stride: every other cell of a wider buffer.
  std::vector<double> wide = {1, 0, kNaN, 0, 3, 0, 4, 0};
  EXPECT_EQ(knn::nan_euclid({wide.data(), 4, 2}, row({2, 5, kNaN, 6})), 10.0);
}

TEST(KnnDistance, ExpectedDistancePenalisesMissingCells) {
  EXPECT_EQ(knn::expected_distance(row({0.2, kNaN, kNaN, 1}), row({0.5, 0.3, kNaN, 5})),
            5.044234224026315);
  EXPECT_EQ(knn::expected_distance(row({}), row({})), 0.0);
  std::vector<double> two_gaps = {kNaN, 7, kNaN};
  EXPECT_EQ(knn::expected_distance(row(two_gaps), row(two_gaps)), 0.333 + 0.333);
}

TEST(KnnDistance, GowerMixesCategoricalAndScaledColumns) {
  const std::vector<double> ranges = {7, 10, 4};
  const std::vector<std::uint64_t> cat = {0}, num = {1, 2};
  const knn::GowerColumns g{ranges, cat, num};
  EXPECT_EQ(knn::gower(row({2, 3, kNaN}), row({5, 8, 1}), g), 0.75);
  EXPECT_EQ(knn::gower(row({kNaN, kNaN, 1}), row({5, 8, kNaN}), g), kInf);
  // Two infinite codes differ by NaN, which counts as 1.
  EXPECT_EQ(knn::gower(row({kInf, 3, kNaN}), row({kInf, 3, kNaN}), g), 0.5);
}

TEST(KnnDistance, GowerWithAZeroRange) {
  const std::vector<double> ranges = {0};
  const std::vector<std::uint64_t> cat = {}, num = {0};
  const knn::GowerColumns g{ranges, cat, num};
  // 5/0 - 5/0 is inf - inf: the distance is NaN, with the sign bit clear.
  const double same = knn::gower(row({5}), row({5}), g);
  EXPECT_TRUE(std::isnan(same));
  EXPECT_FALSE(std::signbit(same));
  EXPECT_EQ(knn::gower(row({-5}), row({5}), g), kInf);
  EXPECT_EQ(knn::gower(row({0}), row({5}), g), kInf);  // 0/0: column passed over
}

// --- ranking and weights ---------------------------------------------------------------

TEST(KnnOrder, KeysFollowTheTotalOrder) {
  const double neg_nan = -std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> ascending = {neg_nan,       -kInf, -1.5, -0.0, 0.0,
                                         knn::kEpsilon, 1.0,   kInf, kNaN};
  for (std::size_t a = 0; a + 1 < ascending.size(); ++a)
    EXPECT_LT(knn::order_key(ascending[a]), knn::order_key(ascending[a + 1])) << a;
  for (double d : ascending) EXPECT_SAME(knn::from_order_key(knn::order_key(d)), d);
}

TEST(KnnOrder, DistanceWeights) {
  EXPECT_EQ(knn::weight_of(0.0, Weights::Distance), 4503599627370496.0);
  EXPECT_EQ(knn::weight_of(kNaN, Weights::Distance), 4503599627370496.0);
  EXPECT_EQ(knn::weight_of(kInf, Weights::Distance), 0.0);
  EXPECT_EQ(knn::weight_of(4.0, Weights::Distance), 0.25);
  EXPECT_EQ(knn::weight_of(kInf, Weights::Uniform), 1.0);
}

// --- the search against its plain reference ------------------------------------------------

double distance_of(const knn::Search& s, Row x, Row y) {
  switch (s.distance) {
    case Distance::NanEuclid: return knn::nan_euclid(x, y);
    case Distance::ExpectedDistance: return knn::expected_distance(x, y);
    case Distance::Gower: break;
  }
  return knn::gower(x, y, s.gower);
}

// Row by row with no shortcut: every distance by the one-pair functions, a
// full sort of the training rows, then the walk of each missing column.
dravik::Matrix reference_fill(const knn::Search& s, const dravik::MatrixView& x) {
  dravik::Matrix out = dravik::Matrix::copy_of(x);
  const std::size_t n = s.n_train, m = s.n_cols;
  std::vector<double> tr(n * m);  // row-major copy of the column-major training table
  for (std::size_t t = 0; t < n; ++t)
    for (std::size_t j = 0; j < m; ++j) tr[t * m + j] = s.train[j * n + t];
  std::vector<double> xi(m), d(n);
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < x.rows; ++i) {
    for (std::size_t j = 0; j < m; ++j) xi[j] = x(i, j);
    for (std::size_t t = 0; t < n; ++t) d[t] = distance_of(s, row(xi), {tr.data() + t * m, m, 1});
    for (std::size_t t = 0; t < n; ++t) order[t] = t;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return knn::order_key(d[a]) < knn::order_key(d[b]);
    });
    for (std::size_t c = 0; c < m; ++c) {
      if (!std::isnan(xi[c])) continue;
      double total = 0, wsum = 0;
      std::uint64_t count = 0;
      for (std::size_t t : order) {
        const double v = tr[t * m + c];
        if (std::isnan(v)) continue;
        const double w = knn::weight_of(d[t], s.weights);
        total += v * w;
        wsum += w;
        if (++count >= s.k) break;
      }
      if (count == 0) {
        out(i, c) = kNaN;
      } else if (wsum != 0.0) {
        out(i, c) = total / wsum;
      } else {  // every neighbour used weighs 0: the column's mean
        double sum = 0;
        std::uint64_t present = 0;
        for (std::size_t t = 0; t < n; ++t)
          if (!std::isnan(tr[t * m + c])) sum += tr[t * m + c], ++present;
        out(i, c) = sum / static_cast<double>(present);
      }
    }
  }
  return out;
}

dravik::Matrix fast_fill(const knn::Search& s, const dravik::MatrixView& x) {
  dravik::Matrix out = dravik::Matrix::copy_of(x);
  knn::fill_missing(s, x, out);
  return out;
}

void expect_same_tables(const dravik::Matrix& a, const dravik::Matrix& b) {
  ASSERT_EQ(a.rows(), b.rows());
  ASSERT_EQ(a.cols(), b.cols());
  std::size_t differing = 0;
  for (std::size_t i = 0; i < a.rows(); ++i)
    for (std::size_t j = 0; j < a.cols(); ++j)
      if (bits(a(i, j)) != bits(b(i, j)) && differing++ < 5)
        ADD_FAILURE() << "cell (" << i << ", " << j << "): " << a(i, j) << " vs " << b(i, j);
  EXPECT_EQ(differing, 0u);
}

// A random table of continuous values (so that distances rarely tie), with
// cells missing at `gap_rate`; column `sparse`, when given, keeps only a
// `sparse_rate` share of its cells.
struct Table {
  std::vector<double> cells;  // column-major
  std::size_t rows, cols;
  dravik::MatrixView view() const {
    return {cells.data(), rows, cols, 1, static_cast<std::ptrdiff_t>(rows)};
  }
};
Table random_table(std::size_t rows, std::size_t cols, double gap_rate, unsigned seed,
                   std::optional<std::size_t> sparse = std::nullopt, double sparse_rate = 0) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> value(0.0, 3.0);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Table t{std::vector<double>(rows * cols), rows, cols};
  for (std::size_t j = 0; j < cols; ++j)
    for (std::size_t i = 0; i < rows; ++i) {
      const double rate = sparse && *sparse == j ? 1.0 - sparse_rate : gap_rate;
      t.cells[j * rows + i] = u(gen) < rate ? kNaN : value(gen) + 0.5 * static_cast<double>(j);
    }
  return t;
}

struct SearchSetup {
  explicit SearchSetup(Table t) : train(std::move(t)) {}
  Table train;
  std::vector<double> ranges;
  std::vector<std::uint64_t> cat, num;
  knn::Search search(Distance d, Weights w, std::uint64_t k) {
    knn::Search s;
    s.train = train.cells.data();
    s.n_train = train.rows;
    s.n_cols = train.cols;
    s.distance = d;
    s.k = k;
    s.weights = w;
    if (d == Distance::Gower) {
      ranges = column_ranges(train.view());
      cat = {0};  // a column of small codes among the continuous ones
      num.clear();
      for (std::uint64_t j = 1; j < train.cols; ++j) num.push_back(j);
      s.gower = {ranges, cat, num};
    }
    return s;
  }
};

void code_column(Table& t, std::size_t j) {
  for (std::size_t i = 0; i < t.rows; ++i) {
    double& v = t.cells[j * t.rows + i];
    if (!std::isnan(v)) v = std::floor(std::fabs(v));
  }
}

struct Case {
  Distance distance;
  Weights weights;
  std::uint64_t k;
  std::size_t n_train;
};

class KnnSearchMatchesReference : public ::testing::TestWithParam<Case> {};

TEST_P(KnnSearchMatchesReference, OnOtherRowsAndOnTheTrainingRows) {
  const Case c = GetParam();
  // Few gaps, so that two rows rarely share only the code column (whose
  // distances would tie).
  SearchSetup setup{random_table(c.n_train, 6, 0.08, 11 + static_cast<unsigned>(c.k))};
  Table queries = random_table(150, 6, 0.12, 5);
  if (c.distance == Distance::Gower) {
    code_column(setup.train, 0);
    code_column(queries, 0);
  }
  const knn::Search s = setup.search(c.distance, c.weights, c.k);
  expect_same_tables(fast_fill(s, queries.view()), reference_fill(s, queries.view()));
  expect_same_tables(fast_fill(s, setup.train.view()), reference_fill(s, setup.train.view()));
}

std::vector<Case> search_cases() {
  std::vector<Case> out;
  for (Distance d : {Distance::NanEuclid, Distance::ExpectedDistance, Distance::Gower})
    for (Weights w : {Weights::Uniform, Weights::Distance})
      for (std::uint64_t k : {0, 1, 5, 40})
        for (std::size_t n : {std::size_t{1}, std::size_t{60}, std::size_t{700}})
          out.push_back({d, w, k, n});
  return out;
}
INSTANTIATE_TEST_SUITE_P(AllSettings, KnnSearchMatchesReference,
                         ::testing::ValuesIn(search_cases()));

TEST(KnnSearch, SparseColumnsReachFarDownTheRanking) {
  // Column 2 keeps 1% of its cells: its k values lie far beyond the rows
  // ranked first, and a k above its count uses all of them.
  for (std::uint64_t k : {1, 5, 25, 1000}) {
    for (std::size_t n : {60, 2500}) {
      SearchSetup setup{random_table(n, 5, 0.1, 3, 2, n < 100 ? 0.1 : 0.01)};
      Table queries = random_table(40, 5, 0.0, 8);
      for (std::size_t i = 0; i < queries.rows; ++i) queries.cells[2 * queries.rows + i] = kNaN;
      const knn::Search s = setup.search(Distance::NanEuclid, Weights::Distance, k);
      expect_same_tables(fast_fill(s, queries.view()), reference_fill(s, queries.view()));
    }
  }
}

TEST(KnnSearch, FewQueryRowsSplitTheirDistances) {
  SearchSetup setup{random_table(9000, 4, 0.15, 21)};
  // Both rows miss column 0 and keep column 1, so that their distances rarely tie.
  Table queries = random_table(2, 4, 0.4, 2);
  queries.cells[0] = queries.cells[1] = kNaN;
  queries.cells[2] = 0.7;
  queries.cells[3] = -1.2;
  for (Distance d : {Distance::NanEuclid, Distance::ExpectedDistance, Distance::Gower}) {
    const knn::Search s = setup.search(d, Weights::Uniform, 7);
    expect_same_tables(fast_fill(s, queries.view()), reference_fill(s, queries.view()));
  }
}

TEST(KnnSearch, WideRowsWithManyMissingColumns) {
  SearchSetup setup{random_table(300, 120, 0.1, 4)};
  Table queries = random_table(6, 120, 0.9, 9);  // about 108 of 120 cells missing per row
  const knn::Search s = setup.search(Distance::NanEuclid, Weights::Uniform, 3);
  expect_same_tables(fast_fill(s, queries.view()), reference_fill(s, queries.view()));
}

TEST(KnnSearch, DuplicatedTrainingRowsTieWithoutChangingResults) {
  // Every training row twice: ties at every rank, between equal rows only.
  Table base = random_table(400, 3, 0.2, 6);
  Table twice{std::vector<double>(800 * 3), 800, 3};
  for (std::size_t j = 0; j < 3; ++j)
    for (std::size_t i = 0; i < 800; ++i) twice.cells[j * 800 + i] = base.cells[j * 400 + i / 2];
  SearchSetup setup{twice};
  for (std::uint64_t k : {1, 3, 8}) {
    const knn::Search s = setup.search(Distance::NanEuclid, Weights::Distance, k);
    expect_same_tables(fast_fill(s, base.view()), reference_fill(s, base.view()));
  }
}

TEST(KnnSearch, InfiniteCellsRankByTheTotalOrder) {
  // inf - inf makes NaN distances; they rank by their bits, as the reference
  // does. The rows with an infinite cell are equal elsewhere, so their ties
  // cannot change a result.
  SearchSetup setup{random_table(500, 3, 0.1, 12)};
  double* t = setup.train.cells.data();
  for (std::size_t i = 0; i < 500; ++i) {
    if (i % 7 == 0 || i % 11 == 3) {
      t[i] = i % 7 == 0 ? kInf : -kInf;
      t[500 + i] = 42.0;
      t[1000 + i] = 17.0;
    }
  }
  Table queries{{kInf, -kInf, 0.3, kNaN, 2.0, kNaN, 0.5, kNaN, kNaN}, 3, 3};
  for (Distance d : {Distance::NanEuclid, Distance::ExpectedDistance, Distance::Gower}) {
    for (std::uint64_t k : {1, 3}) {
      const knn::Search s = setup.search(d, Weights::Distance, k);
      expect_same_tables(fast_fill(s, queries.view()), reference_fill(s, queries.view()));
    }
  }
}

// Under Gower with one numeric column of range 1, the distance to a training
// row is |a|: training rows at distances 1, 2, 4, 5.
struct Ranked {
  std::vector<double> train = {1, 2, 4, 5, kNaN, 10, 20, 40};  // column-major, 4 x 2
  std::vector<double> ranges = {1, 1};
  std::vector<std::uint64_t> cat = {}, num = {0, 1};
  knn::Search search(Weights w, std::uint64_t k) {
    knn::Search s;
    s.train = train.data();
    s.n_train = 4;
    s.n_cols = 2;
    s.distance = Distance::Gower;
    s.gower = {ranges, cat, num};
    s.k = k;
    s.weights = w;
    return s;
  }
  double fill(Weights w, std::uint64_t k) {
    std::vector<double> q = {0, kNaN};
    return fast_fill(search(w, k), row_major(q, 1, 2))(0, 1);
  }
};

TEST(KnnSearch, WeightedMeanOfTheNearestRowsWithAValue) {
  Ranked r;
  EXPECT_EQ(r.fill(Weights::Uniform, 2), 15.0);
  EXPECT_EQ(r.fill(Weights::Distance, 2), 13.333333333333334);
  EXPECT_EQ(r.fill(Weights::Uniform, 0), 10.0);  // k = 0 takes the nearest with a value
  EXPECT_EQ(r.fill(Weights::Uniform, 1), 10.0);
  EXPECT_EQ(r.fill(Weights::Uniform, 9), 70.0 / 3.0);  // fewer than k: all of them
  r.train = {1, 2, 4, 5, kNaN, kNaN, kNaN, kNaN};
  EXPECT_TRUE(std::isnan(r.fill(Weights::Uniform, 2)));
}

TEST(KnnSearch, NeighboursAtInfiniteDistance) {
  // The query shares no column with any training row: every distance is +inf.
  Ranked r;
  r.train = {kNaN, kNaN, kNaN, kNaN, 10, 20, 40, 80};
  EXPECT_EQ(r.fill(Weights::Uniform, 4), 37.5);
  EXPECT_EQ(r.fill(Weights::Distance, 4), 37.5);
}

// Training rows (column-major, 5 x 3): the rows that have column 1 (2, 3, 4)
// share no column with the query (0.5, NaN, NaN), so they are all at +inf;
// column 2 has one donor at a finite distance (row 0) and one at +inf (row 3).
struct NoSharedColumn {
  std::vector<double> train = {1,    2,    kNaN, kNaN, kNaN,  //
                               kNaN, kNaN, 10,   30,   50,    //
                               5,    kNaN, kNaN, 7,    kNaN};
  std::vector<double> query = {0.5, kNaN, kNaN};
  dravik::Matrix fill(Distance d, Weights w, std::uint64_t k) {
    SearchSetup setup{Table{train, 5, 3}};
    return fast_fill(setup.search(d, w, k), row_major(query, 1, 3));
  }
};

TEST(KnnSearch, DonorsAllAtInfiniteDistanceGiveTheColumnMean) {
  NoSharedColumn t;
  for (Distance d : {Distance::NanEuclid, Distance::Gower}) {
    for (std::uint64_t k : {1, 2, 5}) {
      // All three values, not only the k chosen: every donor is as far.
      const dravik::Matrix out = t.fill(d, Weights::Distance, k);
      EXPECT_EQ(out(0, 1), 30.0) << "k " << k;
      EXPECT_EQ(out(0, 2), 5.0) << "k " << k;  // the finite donor carries all the weight
    }
  }
  EXPECT_EQ(t.fill(Distance::NanEuclid, Weights::Uniform, 2)(0, 2), 6.0);  // 5 and 7
}

TEST(KnnSearch, ZeroDistanceWeighsTwoToTheFiftySecond) {
  Ranked r;
  r.train = {0, 2, 4, 5, 10, 20, 40, 80};
  // 10 * 2^52 + 20 * 0.5 over 2^52 + 0.5
  EXPECT_EQ(r.fill(Weights::Distance, 2),
            (10.0 * 4503599627370496.0 + 20.0 * 0.5) / (4503599627370496.0 + 0.5));
}

TEST(KnnSearch, RowsWithoutGapsAndEmptyTraining) {
  Ranked r;
  std::vector<double> q = {3, 7, kNaN, kNaN};
  dravik::Matrix out = fast_fill(r.search(Weights::Uniform, 1), row_major(q, 2, 2));
  EXPECT_EQ(out(0, 0), 3.0);
  EXPECT_EQ(out(0, 1), 7.0);
  knn::Search none = r.search(Weights::Uniform, 1);
  none.n_train = 0;
  dravik::Matrix empty = fast_fill(none, row_major(q, 2, 2));
  EXPECT_TRUE(std::isnan(empty(1, 0)));
}

// --- the record ------------------------------------------------------------------------------

std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const dravik::Failure& e) {
    return e.message();
  } catch (const dravik::InternalError& e) {
    return "internal: " + e.message();
  }
  return "(no error)";
}

TEST(KnnImputer, OptionsAreCheckedMetricFirst) {
  EXPECT_EQ(error_text([] { KnnImputer::make(5, "manhattan", "bad", "x"); }),
            "Knn.Metric: [manhattan] is not supportedSupported values: "
            "[\"nan_euclid\", \"expected_distance\", \"gower\"]");
  EXPECT_EQ(error_text([] { KnnImputer::make(5, "gower", "bad", "x"); }),
            "Knn.Weights: [bad] is not supportedSupported values: [\"uniform\", \"distance\"]");
  EXPECT_EQ(error_text([] { KnnImputer::make(5, "gower", "distance", "Label"); }),
            "LabelEncoding: [Label] is not supportedSupported values: [\"label\", \"None\"]");
  KnnImputer r = KnnImputer::make(0, "expected_distance", "distance", "label");
  EXPECT_EQ(r.k, 0u);
  EXPECT_STREQ(r.metric_name(), "expected_distance");
  EXPECT_STREQ(r.weights_name(), "distance");
  EXPECT_TRUE(r.encoding_without_categorical_metric());
  EXPECT_FALSE(
      KnnImputer::make(5, "gower", "uniform", "label").encoding_without_categorical_metric());
}

TEST(KnnImputer, GowerFitLearnsRangesAndColumnLists) {
  // column 0: 3, NaN, -1, 7 -> 8; column 1: all 5 -> 0; column 2 label codes
  std::vector<double> d = {3, 5, 0, kNaN, 5, 1, -1, 5, kNaN, 7, kNaN, 2};
  KnnImputer r = KnnImputer::make(5, "gower", "uniform", "label");
  dravik::EncodingInfo info;
  info.encoded_cols = {2};
  KnnImputer f = r.fitted(row_major(d, 4, 3), info);
  EXPECT_EQ(*f.metric.gower_ranges, (std::vector<double>{8, 0, 2}));
  EXPECT_EQ(*f.cat_cols, (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(*f.num_cols, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_TRUE(f.is_fitted);
  ASSERT_TRUE(f.data);
  EXPECT_EQ(f.data->layout(), dravik::Layout::ColMajor);
  EXPECT_EQ((*f.data)(3, 0), 7.0);
  EXPECT_FALSE(r.is_fitted);  // the record it was built from is untouched

  KnnImputer plain = r.fitted(row_major(d, 4, 3), std::nullopt);
  EXPECT_TRUE(plain.cat_cols->empty());
  EXPECT_EQ(*plain.num_cols, (std::vector<std::uint64_t>{0, 1, 2}));
}

TEST(KnnImputer, OtherMetricsLeaveTheListsAlone) {
  KnnImputer r = KnnImputer::make(5, "nan_euclid", "uniform", std::nullopt);
  r.cat_cols = std::vector<std::uint64_t>{9};
  std::vector<double> d = {1, 2};
  KnnImputer f = r.fitted(row_major(d, 1, 2), std::nullopt);
  EXPECT_EQ(*f.cat_cols, (std::vector<std::uint64_t>{9}));
  EXPECT_FALSE(f.num_cols);
  EXPECT_EQ(f.metric, r.metric);
}

TEST(KnnImputer, AllMissingColumnFailsTheFit) {
  std::vector<double> d = {1, kNaN, 2, kNaN};
  KnnImputer r;
  EXPECT_EQ(error_text([&] { r.fitted(row_major(d, 2, 2), std::nullopt); }),
            "The following columns contain only NaNs can [1]");
}

TEST(KnnImputer, StateBytesOfUnfittedImputers) {
  EXPECT_EQ(bytes_of(KnnImputer{}), (std::vector<std::uint8_t>{5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                               0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(bytes_of(KnnImputer::make(3, "gower", "distance", "label")),
            (std::vector<std::uint8_t>{3, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,
                                       0, 0, 0, 0, 2, 0, 0, 0, 0, 1, 0, 0, 0}));
}

TEST(KnnImputer, StateRoundTripKeepsEveryField) {
  std::vector<double> d = {3, 5, 0, kNaN, 5, 1, -1, 5, kNaN, 7, kNaN, 2};
  dravik::EncodingInfo info;
  info.encoded_cols = {2};
  KnnImputer f = KnnImputer::make(2, "gower", "distance", "label").fitted(row_major(d, 4, 3), info);
  const std::vector<std::uint8_t> bytes = bytes_of(f);
  // data: tag, version, rows, cols, count, then the cells row by row
  EXPECT_EQ(bytes[8], 1);
  EXPECT_EQ(bytes[9], 1);
  double first;
  std::memcpy(&first, bytes.data() + 34, 8);
  EXPECT_EQ(first, 3.0);
  KnnImputer back = read(bytes);
  EXPECT_EQ(bytes_of(back), bytes);
  EXPECT_EQ(back.metric, f.metric);
  EXPECT_EQ(back.cat_cols, f.cat_cols);
  EXPECT_EQ(back.data->layout(), dravik::Layout::ColMajor);
  std::vector<double> q = {kNaN, 5, 1, 3, kNaN, kNaN};
  dravik::Matrix a = dravik::Matrix::copy_of(row_major(q, 2, 3));
  dravik::Matrix b = dravik::Matrix::copy_of(row_major(q, 2, 3));
  f.impute_into(row_major(q, 2, 3), a);
  back.impute_into(row_major(q, 2, 3), b);
  expect_same_tables(a, b);
}

TEST(KnnImputer, MetricAndWeightIndicesOutOfRange) {
  std::vector<std::uint8_t> bytes = bytes_of(KnnImputer{});
  // k (8 bytes), four tags, is_fitted, then the metric and weights indices
  bytes[13] = 3;
  EXPECT_EQ(read_error(bytes), "invalid value: integer `3`, expected variant index 0 <= i < 3");
  bytes[13] = 0;
  bytes[17] = 2;
  EXPECT_EQ(read_error(bytes), "invalid value: integer `2`, expected variant index 0 <= i < 2");
}

// A fitted Gower record over a 2 x 3 table whose fields are then broken.
KnnImputer gower_record() {
  std::vector<double> d = {1, 2, 3, 4, 5, 6};
  return KnnImputer::make(5, "gower", "uniform", std::nullopt)
      .fitted(row_major(d, 2, 3), std::nullopt);
}

TEST(KnnImputer, InconsistentGowerStatesAreRefused) {
  struct Broken {
    void (*breakit)(KnnImputer&);
    const char* why;
  };
  const Broken cases[] = {
      {[](KnnImputer& r) { r.cat_cols = std::vector<std::uint64_t>{3}; },
       "inconsistent state: cat_cols holds column 3, but the training table has 3 columns"},
      {[](KnnImputer& r) {
         r.num_cols = std::vector<std::uint64_t>{0, 1, 7};
       },
       "inconsistent state: num_cols holds column 7, but the training table has 3 columns"},
      {[](KnnImputer& r) { r.metric.gower_ranges->pop_back(); },
       "inconsistent state: 2 Gower ranges for a training table of 3 columns"},
      {[](KnnImputer& r) { r.cat_cols.reset(); },
       "inconsistent state: Gower ranges without cat_cols"},
      {[](KnnImputer& r) { r.num_cols.reset(); },
       "inconsistent state: Gower ranges without num_cols"},
  };
  for (const Broken& c : cases) {
    KnnImputer r = gower_record();
    c.breakit(r);
    EXPECT_EQ(read_error(bytes_of(r)), c.why);
    // A record built in memory is refused by the search before it reads anything.
    std::vector<double> q = {kNaN, 1, 1};
    dravik::Matrix out = dravik::Matrix::copy_of(row_major(q, 1, 3));
    EXPECT_EQ(error_text([&] { r.impute_into(row_major(q, 1, 3), out); }),
              std::string("internal: ") + c.why);
  }
}

TEST(KnnImputer, ListsTheSearchNeverReadsAreNotChecked) {
  KnnImputer r = gower_record();
  r.cat_cols = std::vector<std::uint64_t>{99};
  r.metric.kind = Distance::NanEuclid;  // nan_euclid reads no list
  r.metric.gower_ranges.reset();
  EXPECT_EQ(read(bytes_of(r)).cat_cols, r.cat_cols);
  KnnImputer no_table = gower_record();
  no_table.data.reset();  // transform stops at the missing table first
  no_table.cat_cols.reset();
  EXPECT_FALSE(read(bytes_of(no_table)).cat_cols);
  KnnImputer extra = gower_record();
  extra.metric.gower_ranges->push_back(1.0);  // more ranges than columns are fine
  EXPECT_EQ(read(bytes_of(extra)).metric, extra.metric);
}

TEST(KnnImputer, TransformNeedsATableAndGowerRanges) {
  std::vector<double> q = {kNaN, 1, 1};
  dravik::Matrix out = dravik::Matrix::copy_of(row_major(q, 1, 3));
  const std::string not_fitted = "This imputer is not fitted. Call fit before transform.";
  KnnImputer no_table = gower_record();
  no_table.data.reset();
  EXPECT_EQ(error_text([&] { no_table.impute_into(row_major(q, 1, 3), out); }), not_fitted);
  KnnImputer no_ranges = gower_record();
  no_ranges.metric.gower_ranges.reset();
  EXPECT_EQ(error_text([&] { no_ranges.impute_into(row_major(q, 1, 3), out); }), not_fitted);
}

}  // namespace
}  // namespace tesmo
