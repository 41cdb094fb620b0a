// The chained-equations back ends and iterations, driven without an interpreter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "dravik/src/lib/failure.hpp"
#include "dravik/src/lib/matrix.hpp"
#include "dravik/src/lib/pool.hpp"
#include "dravik/src/lib/state.hpp"
#include "src/imputer/mice/backend.hpp"
#include "src/imputer/mice/model.hpp"
#include "src/utils/blas.hpp"
#include "src/utils/errors.hpp"

#include "tests/cpp/helpers.hpp"

namespace tesmo::mice {
namespace {

using tesmo_test::bytes_of;
using tesmo_test::error_of;
using tesmo_test::hex;
using tesmo_test::kInf;
using tesmo_test::kNaN;
using tesmo_test::row_major;

MatrixView no_columns(std::size_t rows) { return {nullptr, rows, 0, 0, 1}; }

constexpr auto read = &tesmo_test::read_back<Solver>;
constexpr auto read_error = &tesmo_test::read_error<Solver>;

const std::string kEmptyArgmax = "Not a valid operation: computing argmax on empty array!";
const std::string kNotFitted = "This imputer is not fitted. Call fit before transform.";

// A PMM whose inner model predicts `value` for every row of a zero-column input.
PMM pmm_predicting(double value, std::uint64_t n, std::vector<double> pool) {
  PMM m(n, LinearRegression{std::vector<double>{value}, true});
  m.pool = std::move(pool);
  return m;
}

// --- shared pieces -----------------------------------------------------------------

TEST(MiceBackend, ArgmaxUsesTotalOrderAndLastTie) {
  EXPECT_EQ(argmax(std::vector<double>{1.0, 3.0, 3.0}).first, 2u);
  EXPECT_EQ(argmax(std::vector<double>{-0.0, 0.0}).first, 1u);
  EXPECT_EQ(argmax(std::vector<double>{0.0, -0.0}).first, 0u);
  EXPECT_EQ(argmax(std::vector<double>{kNaN, 1.0, kInf}).first, 0u);
  EXPECT_EQ(argmax(std::vector<double>{-kNaN, -kInf}).first, 1u);
  EXPECT_EQ(error_of([] { argmax(std::vector<double>{}); }), kEmptyArgmax);
}

TEST(MiceBackend, BiasColumnGoesFirst) {
  std::vector<double> d = {2, 3, 4, 5};
  Matrix b = add_bias_column(row_major(d, 2, 2));
  ASSERT_EQ(b.cols(), 3u);
  EXPECT_EQ(b(0, 0), 1.0);
  EXPECT_EQ(b(1, 0), 1.0);
  EXPECT_EQ(b(1, 2), 5.0);
  EXPECT_EQ(add_bias_column(no_columns(3)).cols(), 1u);
}

TEST(MiceBackend, LapackErrorTexts) {
  EXPECT_EQ(lapack_error_text(-4), "Invalid value for LAPACK subroutine 4-th argument");
  EXPECT_EQ(lapack_error_text(3), "Computational failure in LAPACK subroutine: return_code = 3");
  std::vector<double> a = {1, 2};
  EXPECT_NE(error_of([&] {
              least_squares(row_major(a, 2, 1), std::vector<double>{1.0});
            }).find("Unable to compute least squares solution! incompatible shapes"),
            std::string::npos);
}

// dgelsd in one call on a row-major n x q matrix, as the reference.
std::vector<double> one_call_dgelsd(const std::vector<double>& x, std::size_t n, std::size_t q,
                                    const std::vector<double>& t, int* info) {
  std::vector<double> a(n * q);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < q; ++k) a[k * n + i] = x[i * q + k];
  const std::size_t ldb = std::max(n, q);
  std::vector<double> b(ldb, 0.0), s(std::min(n, q));
  std::copy(t.begin(), t.end(), b.begin());
  lapack_int rank = 0;
  *info = BLAS_FUNC(LAPACKE_dgelsd)(LAPACK_COL_MAJOR, static_cast<int>(n), static_cast<int>(q), 1,
                                    a.data(), static_cast<int>(n), b.data(), static_cast<int>(ldb),
                                    s.data(), -1.0, &rank);
  b.resize(q);
  return b;
}

TEST(MiceBackend, LeastSquaresIsBitForBitTheOneCallDriver) {
  // Tall, square and wide shapes, blocked sizes (over 32 and 128 columns),
  // rank-deficient inputs, and magnitudes on both sides of LAPACK's rescaling.
  struct Case {
    std::size_t n, q;
    double scale;
    bool collinear;
  };
  const Case cases[] = {{3000, 20, 1.0, false},  {500, 40, 1.0, true},    {400, 150, 1.0, false},
                        {33, 20, 1.0, false},    {32, 20, 1.0, false},    {20, 20, 1.0, true},
                        {10, 30, 1.0, false},    {300, 5, 1e-300, false}, {300, 5, 1e300, false},
                        {300, 5, 1e-150, false}, {300, 1, 1.0, false}};
  std::mt19937_64 gen(21);
  std::normal_distribution<double> z;
  for (const Case& c : cases) {
    std::vector<double> x(c.n * c.q), t(c.n);
    for (double& v : x) v = z(gen) * c.scale;
    if (c.collinear)
      for (std::size_t i = 0; i < c.n; ++i) x[i * c.q + 1] = 2.0 * x[i * c.q];
    for (double& v : t) v = z(gen);
    int info = 0;
    const std::vector<double> want = one_call_dgelsd(x, c.n, c.q, t, &info);
    ASSERT_EQ(info, 0);
    const std::vector<double> got = least_squares(row_major(x, c.n, c.q), t);
    EXPECT_EQ(std::memcmp(got.data(), want.data(), c.q * sizeof(double)), 0)
        << c.n << " x " << c.q << " scale " << c.scale;
  }
  // Targets whose projection on the columns is tiny although they are not
  // (the driver would rescale R's right-hand side), tiny ones, and zero.
  std::vector<double> x = {1, 0, 1, 0, 0, 1, 0, 1};
  for (const std::vector<double>& t :
       {std::vector<double>{1, -1, 1e-300, 0}, std::vector<double>{1e-310, -1e-310, 0, 0},
        std::vector<double>{0, 0, 0, 0}}) {
    int info = 0;
    const std::vector<double> want = one_call_dgelsd(x, 4, 2, t, &info);
    const std::vector<double> got = least_squares(row_major(x, 4, 2), t);
    EXPECT_EQ(std::memcmp(got.data(), want.data(), 2 * sizeof(double)), 0);
  }
}

// --- regressions -------------------------------------------------------------------

TEST(MiceBackend, LinearRegressionRecoversExactRelation) {
  std::mt19937_64 gen(3);
  std::normal_distribution<double> z;
  std::vector<double> x(50 * 3), y(50);
  for (std::size_t i = 0; i < 50; ++i) {
    for (std::size_t k = 0; k < 3; ++k) x[i * 3 + k] = z(gen);
    y[i] = 1.5 - 2.0 * x[i * 3] + 0.25 * x[i * 3 + 1] + 4.0 * x[i * 3 + 2];
  }
  LinearRegression lr;
  lr.fit(row_major(x, 50, 3), y);
  const std::vector<double> want = {1.5, -2.0, 0.25, 4.0};
  for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR((*lr.coefficients)[k], want[k], 1e-12);
  std::vector<double> p = lr.predict(row_major(x, 50, 3));
  for (std::size_t i = 0; i < 50; ++i) EXPECT_NEAR(p[i], y[i], 1e-12);
}

TEST(MiceBackend, LinearRegressionEdgeShapes) {
  // No columns: the intercept is the mean.
  LinearRegression lr;
  lr.fit(no_columns(3), std::vector<double>{1.0, 2.0, 6.0});
  EXPECT_NEAR((*lr.coefficients)[0], 3.0, 1e-14);
  EXPECT_EQ(lr.predict(no_columns(2)).size(), 2u);
  EXPECT_TRUE(lr.predict(no_columns(0)).empty());

  // More columns than rows: the minimum-norm solution reproduces every target.
  std::vector<double> wide = {1, 0, 2, 5, 0, 1, 1, -1};
  std::vector<double> t = {3.0, -1.0};
  LinearRegression w;
  w.fit(row_major(wide, 2, 4), t);
  std::vector<double> p = w.predict(row_major(wide, 2, 4));
  EXPECT_NEAR(p[0], 3.0, 1e-12);
  EXPECT_NEAR(p[1], -1.0, 1e-12);

  // Without bias there is no intercept.
  LinearRegression nb{std::nullopt, false};
  std::vector<double> x = {1, 2, 3};
  nb.fit(row_major(x, 3, 1), std::vector<double>{2, 4, 6});
  ASSERT_EQ(nb.coefficients->size(), 1u);
  EXPECT_NEAR((*nb.coefficients)[0], 2.0, 1e-14);
}

TEST(MiceBackend, PredictBeforeFitIsNotFitted) {
  std::vector<double> x = {1.0};
  EXPECT_EQ(error_of([&] { LinearRegression{}.predict(row_major(x, 1, 1)); }), kNotFitted);
  EXPECT_EQ(error_of([&] { Ridge{}.predict(row_major(x, 1, 1)); }), kNotFitted);
  EXPECT_EQ(error_of([&] { LogisticRegression{}.predict(row_major(x, 1, 1)); }), kNotFitted);
  EXPECT_EQ(error_of([&] { PMM::make(5, "linear", 1.0).predict(row_major(x, 1, 1)); }), kNotFitted);
}

TEST(MiceBackend, MismatchedCoefficientWidthIsAnInternalFailure) {
  std::vector<double> x = {1.0, 2.0};
  LinearRegression lr{std::vector<double>{1.0, 2.0, 3.0, 4.0}, true};
  EXPECT_THROW(lr.predict(row_major(x, 1, 2)), dravik::InternalError);
  LogisticRegression lg{Weights{1, 5, std::vector<double>(5, 0.0)}, 1, true};
  EXPECT_THROW(lg.predict(row_major(x, 1, 2)), dravik::InternalError);
}

TEST(MiceBackend, RidgeMatchesTheCentredClosedForm) {
  // Two columns: w = (XcᵀXc + αI)⁻¹ Xcᵀ y, b = ȳ − μ·w.
  std::vector<double> x = {1, 2, 2, 1, 4, 0, 3, 3, 5, 1};
  std::vector<double> y = {1, 3, 2, 5, 4};
  const double alpha = 0.7;
  Ridge r{alpha, std::nullopt, true};
  r.fit(row_major(x, 5, 2), y);
  double mu0 = 0, mu1 = 0, ybar = 0;
  for (int i = 0; i < 5; ++i) mu0 += x[2 * i] / 5, mu1 += x[2 * i + 1] / 5, ybar += y[i] / 5;
  double a = alpha, b = 0, d = alpha, e0 = 0, e1 = 0;
  for (int i = 0; i < 5; ++i) {
    const double c0 = x[2 * i] - mu0, c1 = x[2 * i + 1] - mu1;
    a += c0 * c0, b += c0 * c1, d += c1 * c1, e0 += c0 * y[i], e1 += c1 * y[i];
  }
  const double det = a * d - b * b;
  const double w0 = (d * e0 - b * e1) / det, w1 = (a * e1 - b * e0) / det;
  const std::vector<double>& c = *r.coefficients;
  EXPECT_NEAR(c[1], w0, 1e-12);
  EXPECT_NEAR(c[2], w1, 1e-12);
  EXPECT_NEAR(c[0], ybar - mu0 * w0 - mu1 * w1, 1e-12);
}

TEST(MiceBackend, RidgeWithMoreColumnsThanRows) {
  // Two rows, three columns: w = Xcᵀ (Xc Xcᵀ + αI)⁻¹ y.
  std::vector<double> x = {1, 4, -2, 3, 0, 5};
  std::vector<double> y = {2.0, -1.0};
  const double alpha = 0.3;
  Ridge r{alpha, std::nullopt, false};
  r.fit(row_major(x, 2, 3), y);
  double xc[2][3];
  for (int k = 0; k < 3; ++k) {
    const double mean = (x[k] + x[3 + k]) / 2;
    xc[0][k] = x[k] - mean;
    xc[1][k] = x[3 + k] - mean;
  }
  double g[2][2];
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) {
      g[i][j] = i == j ? alpha : 0.0;
      for (int k = 0; k < 3; ++k) g[i][j] += xc[i][k] * xc[j][k];
    }
  const double det = g[0][0] * g[1][1] - g[0][1] * g[1][0];
  const double v0 = (g[1][1] * y[0] - g[0][1] * y[1]) / det;
  const double v1 = (g[0][0] * y[1] - g[1][0] * y[0]) / det;
  ASSERT_EQ(r.coefficients->size(), 3u);
  for (int k = 0; k < 3; ++k)
    EXPECT_NEAR((*r.coefficients)[k], xc[0][k] * v0 + xc[1][k] * v1, 1e-12) << k;
}

TEST(MiceBackend, RidgeEdgeCases) {
  Ridge none;
  none.fit(no_columns(2), std::vector<double>{1.0, 4.0});
  EXPECT_EQ(*none.coefficients, std::vector<double>{2.5});
  EXPECT_EQ(error_of([] { Ridge{}.fit(no_columns(0), std::vector<double>{}); }),
            "Not a valid operation: compute mean on empty array");
  // A constant column has singular value 0; with alpha 0 that is 0/0.
  std::vector<double> x = {2, 2, 2};
  Ridge zero{0.0, std::nullopt, true};
  zero.fit(row_major(x, 3, 1), std::vector<double>{1, 2, 3});
  EXPECT_TRUE(std::isnan((*zero.coefficients)[1]));
  EXPECT_TRUE(std::isnan(zero.predict(row_major(x, 1, 1))[0]));
  // A failed fit keeps the previous coefficients.
  Ridge kept{1.0, std::vector<double>{9.0}, true};
  EXPECT_THROW(kept.fit(no_columns(0), std::vector<double>{}), Error);
  EXPECT_EQ(*kept.coefficients, std::vector<double>{9.0});
}

// --- one-vs-rest classifier --------------------------------------------------------

TEST(MiceBackend, ClassifierLabelsAndClasses) {
  std::vector<double> x = {0.0, 1.0, 1.2};
  LogisticRegression a;
  a.fit(row_major(x, 3, 1), std::vector<double>{0, 1, 1});
  EXPECT_EQ(a.n_classes, 2u);
  for (double p : a.predict(row_major(x, 3, 1))) EXPECT_TRUE(p == 0.0 || p == 1.0);

  // Labels 0 and 5: two classes, class 1 never seen, so its weights are zero,
  // and no row is predicted as 5.
  LogisticRegression b;
  b.fit(row_major(x, 3, 1), std::vector<double>{0, 5, 5});
  EXPECT_EQ(b.n_classes, 2u);
  EXPECT_EQ(b.coefficients->data[2], 0.0);
  EXPECT_EQ(b.coefficients->data[3], 0.0);
  for (double p : b.predict(row_major(x, 3, 1))) EXPECT_TRUE(p == 0.0 || p == 1.0);

  // -1, NaN and 0.7 are all label 0; 2.9 is label 2.
  LogisticRegression c;
  c.fit(no_columns(4), std::vector<double>{-1.0, kNaN, 0.7, 2.9});
  EXPECT_EQ(c.n_classes, 2u);
  EXPECT_EQ(c.coefficients->rows, 2u);
  EXPECT_NEAR(c.coefficients->data[0], 0.75, 1e-14);  // share of label 0
  EXPECT_EQ(c.coefficients->data[1], 0.0);            // label 2 is not class 1
}

TEST(MiceBackend, ClassifierWeightsAreEachClassesLeastSquares) {
  // More classes than one grouped solve takes, so several groups run.
  const std::size_t n = 500, p = 3, classes = 150;
  std::mt19937_64 gen(4);
  std::normal_distribution<double> z;
  std::vector<double> x(n * p), y(n);
  for (double& v : x) v = z(gen);
  for (std::size_t i = 0; i < n; ++i) y[i] = static_cast<double>(i % classes);
  LogisticRegression m;
  m.fit(row_major(x, n, p), y);
  ASSERT_EQ(m.n_classes, classes);
  Matrix design = add_bias_column(row_major(x, n, p));
  for (std::size_t k : {0u, 63u, 64u, 100u, 149u}) {
    std::vector<double> t(n);
    for (std::size_t i = 0; i < n; ++i) t[i] = i % classes == k ? 1.0 : 0.0;
    std::vector<double> want = least_squares(design.view(), t);
    for (std::size_t c = 0; c < p + 1; ++c)
      EXPECT_NEAR(m.coefficients->data[k * (p + 1) + c], want[c], 1e-12) << "class " << k;
  }
}

TEST(MiceBackend, ClassifierWithoutColumnsPredictsMostFrequentLargestOnTie) {
  LogisticRegression m;
  m.fit(no_columns(5), std::vector<double>{0, 1, 1, 2, 2});
  EXPECT_NEAR(m.coefficients->data[0], 0.2, 1e-14);
  EXPECT_NEAR(m.coefficients->data[1], 0.4, 1e-14);
  // Classes 1 and 2 tie (to rounding: force an exact tie through the weights).
  m.coefficients->data = {0.2, 0.4, 0.4};
  for (double p : m.predict(no_columns(3))) EXPECT_EQ(p, 2.0);

  LogisticRegression empty;
  empty.fit(no_columns(0), std::vector<double>{});
  EXPECT_EQ(empty.n_classes, 0u);
  EXPECT_TRUE(empty.predict(no_columns(0)).empty());
  EXPECT_EQ(error_of([&] { empty.predict(no_columns(1)); }), kEmptyArgmax);
}

// --- predictive mean matching ------------------------------------------------------

TEST(MiceBackend, DrawSequencesFromTheStartState) {
  PMM a = PMM::make(5, "linear", std::nullopt);
  std::vector<double> five = {0, 1, 2, 3, 4}, two = {0, 1};
  std::vector<double> got;
  for (int i = 0; i < 5; ++i) got.push_back(a.sample(five));
  EXPECT_EQ(got, (std::vector<double>{4, 1, 4, 3, 3}));
  PMM b = PMM::make(5, "ridge", 1.0);
  got.clear();
  for (int i = 0; i < 5; ++i) got.push_back(b.sample(two));
  EXPECT_EQ(got, (std::vector<double>{1, 0, 1, 1, 1}));
  EXPECT_TRUE(std::isnan(b.sample(std::vector<double>{})));
}

TEST(MiceBackend, IndexDrawRule) {
  // A count of one takes exactly one output and gives 0.
  Xoshiro256pp g, reference;
  EXPECT_EQ(g.index_below(1), 0u);
  reference.next();
  EXPECT_EQ(g.state(), reference.state());
  // Counts at and above 2^32 use 64-bit outputs; every index lies below c.
  for (std::uint64_t c : {std::uint64_t{1} << 32, (std::uint64_t{1} << 63) + 12345,
                          std::numeric_limits<std::uint64_t>::max()}) {
    for (int i = 0; i < 100; ++i) EXPECT_LT(g.index_below(c), c);
  }
  // Xoshiro256++'s first output from the start state.
  Xoshiro256pp h;
  const std::uint64_t s0 = 0xbdd732262feb6e95ULL, s3 = 0x581ce1ff0e4ae394ULL;
  const std::uint64_t sum = s0 + s3;
  EXPECT_EQ(h.next(), ((sum << 23) | (sum >> 41)) + s0);
}

TEST(MiceBackend, CopiesCarryTheGeneratorAndMoveOn) {
  PMM a = PMM::make(5, "linear", std::nullopt);
  std::vector<double> five = {0, 1, 2, 3, 4};
  a.sample(five);
  a.sample(five);
  PMM copy = a;
  Solver in_solver = a;  // a Solver copy takes the state the same way
  std::vector<double> from_a, from_copy, from_solver;
  for (int i = 0; i < 3; ++i) {
    from_a.push_back(a.sample(five));
    from_copy.push_back(copy.sample(five));
    from_solver.push_back(std::get<PMM>(in_solver.model).sample(five));
  }
  EXPECT_EQ(from_a, (std::vector<double>{4, 3, 3}));
  EXPECT_EQ(from_copy, from_a);
  EXPECT_EQ(from_solver, from_a);
}

TEST(MiceBackend, DonorSlots) {
  // Pool 1, 2, 3, 10 with two neighbours around 2.4: slots [2, 3], and the
  // draws over two (1, 0, 1, 1, 1) pick slot 1, slot 0, ...
  PMM m = pmm_predicting(2.4, 2, {1, 2, 3, 10});
  EXPECT_EQ(m.predict(no_columns(5)), (std::vector<double>{3, 2, 3, 3, 3}));
  // As many neighbours as donors: the whole pool, whatever the prediction.
  PMM all = pmm_predicting(100.0, 2, {5, 6});
  EXPECT_EQ(all.predict(no_columns(5)), (std::vector<double>{6, 5, 6, 6, 6}));
  // Earlier donors win ties: 1 and 3 are both 1 away from 2.
  PMM tie = pmm_predicting(2.0, 1, {1, 3});
  EXPECT_EQ(tie.predict(no_columns(2)), (std::vector<double>{1, 1}));
}

TEST(MiceBackend, DonorEdgeCases) {
  // An empty pool gives NaN, also with no neighbours.
  for (std::uint64_t n : {0u, 3u}) {
    PMM e = pmm_predicting(1.0, n, {});
    EXPECT_TRUE(std::isnan(e.predict(no_columns(1))[0]));
  }
  // A NaN prediction fills no slot.
  EXPECT_TRUE(std::isnan(pmm_predicting(kNaN, 1, {1, 2}).predict(no_columns(1))[0]));
  // Infinite donors never come through the slots...
  EXPECT_TRUE(std::isnan(pmm_predicting(0.0, 1, {kInf, kInf}).predict(no_columns(1))[0]));
  EXPECT_EQ(pmm_predicting(0.0, 2, {kInf, 7.0, kInf}).predict(no_columns(1))[0], 7.0);
  // ...but can be drawn when the whole pool is.
  EXPECT_EQ(pmm_predicting(0.0, 2, {kInf, 1.0}).predict(no_columns(1))[0], 1.0);
  EXPECT_EQ(pmm_predicting(0.0, 2, {kInf, 1.0}).predict(no_columns(2))[1], kInf);
  // No neighbours with a non-empty pool fails the whole call.
  EXPECT_EQ(error_of([] { pmm_predicting(0.0, 0, {1.0}).predict(no_columns(2)); }), kEmptyArgmax);
  // Pool known, inner model unfitted: the inner model's error.
  PMM unfitted(2, LinearRegression{});
  unfitted.pool = std::vector<double>{1.0};
  EXPECT_EQ(error_of([&] { unfitted.predict(no_columns(1)); }), kNotFitted);
}

// The donor search written out plainly: every donor against the farthest
// slot, which is looked for again after each replacement.
std::vector<double> plain_donor_draws(const std::vector<double>& pool, std::size_t n,
                                      const std::vector<double>& predictions) {
  Xoshiro256pp gen;
  std::vector<double> out;
  for (double p : predictions) {
    if (n >= pool.size()) {
      out.push_back(pool[gen.index_below(pool.size())]);
      continue;
    }
    std::vector<double> slots(n, std::numeric_limits<double>::max());
    for (double donor : pool) {
      std::vector<double> gaps;
      for (double s : slots) gaps.push_back(std::fabs(s - p));
      const std::size_t w = argmax(gaps).first;
      if (std::fabs(donor - p) < gaps[w]) slots[w] = donor;
    }
    std::vector<double> kept;
    for (double s : slots)
      if (s < std::numeric_limits<double>::max()) kept.push_back(s);
    out.push_back(kept.empty() ? kNaN : kept[gen.index_below(kept.size())]);
  }
  return out;
}

TEST(MiceBackend, DonorSearchMatchesThePlainScan) {
  std::mt19937_64 gen(9);
  for (std::size_t size : {3u, 16u, 17u, 40u, 333u}) {
    // Few distinct values, so that ties are common; infinities among them.
    std::vector<double> pool(size);
    for (double& v : pool) v = static_cast<double>(gen() % 9) - 4.0;
    pool[size / 2] = kInf;
    pool[size - 1] = -kInf;
    std::vector<double> predictions = {0.0, 0.5, -3.75, 100.0, kNaN, kInf, 2.0};
    for (std::size_t n : {1u, 2u, 5u}) {
      std::vector<double> got;
      for (double p : predictions) {
        PMM m = pmm_predicting(p, n, pool);
        got.push_back(m.predict(no_columns(1))[0]);
      }
      // Each model above starts afresh, so compare draw by draw.
      std::vector<double> want;
      for (double p : predictions) want.push_back(plain_donor_draws(pool, n, {p})[0]);
      for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_TRUE(std::memcmp(&got[i], &want[i], sizeof(double)) == 0 ||
                    (std::isnan(got[i]) && std::isnan(want[i])))
            << "size " << size << " n " << n << " row " << i;
    }
    // And many rows through one model, whose draws follow each other.
    PMM many(3, LinearRegression{std::vector<double>{0.0, 1.0}, true});
    many.pool = pool;
    std::vector<double> xs = {0.25, -1.0, 3.0, 7.5, -2.5, 0.0};
    std::vector<double> got = many.predict(row_major(xs, xs.size(), 1));
    std::vector<double> want = plain_donor_draws(pool, 3, xs);
    EXPECT_EQ(got, want) << "size " << size;
  }
}

TEST(MiceBackend, PmmFitKeepsObservedTargetsAsPool) {
  PMM m = PMM::make(5, "linear", std::nullopt);
  std::vector<double> x = {1, 2, 3};
  m.fit(row_major(x, 3, 1), std::vector<double>{2, 4, 6});
  EXPECT_EQ(*m.pool, (std::vector<double>{2, 4, 6}));
  EXPECT_TRUE(std::get<LinearRegression>(m.model().model).coefficients.has_value());
}

TEST(MiceBackend, PmmBackendNames) {
  EXPECT_TRUE(std::holds_alternative<Ridge>(PMM::make(5, "RIDGE", 1.0).model().model));
  EXPECT_EQ(error_of([] { PMM::make(5, "Lasso", 1.0); }),
            "PMM.Backend: [lasso] is not supportedSupported values: [\"linear\", \"ridge\"]");
  EXPECT_EQ(error_of([] { PMM::make(5, "ridge", std::nullopt); }),
            "Ridge.alpha: [None] is not supportedSupported values: [\"0.0\", \"1.0\"]");
}

// --- state bytes -------------------------------------------------------------------

TEST(MiceState, SolverRecordBytes) {
  EXPECT_EQ(bytes_of(Solver(LinearRegression{})), hex("00000000 00 01"));
  EXPECT_EQ(bytes_of(Solver(LogisticRegression{})), hex("01000000 00 0000000000000000 01"));
  EXPECT_EQ(bytes_of(Solver(Ridge{})), hex("03000000 000000000000F03F 00 01"));
  EXPECT_EQ(bytes_of(Solver(PMM::make(5, "linear", 1.0))),
            hex("02000000 0500000000000000 00 00000000 00 01"));
  EXPECT_EQ(bytes_of(Solver(LinearRegression{std::vector<double>{0.5, 2.0}, true})),
            hex("00000000 01 01 0200000000000000 0200000000000000 000000000000E03F "
                "0000000000000040 01"));
}

TEST(MiceState, SolverRecordsRoundTrip) {
  LogisticRegression lg{Weights{2, 3, {1, 2, 3, 4, 5, 6}}, 2, false};
  PMM p = pmm_predicting(1.5, 3, {1, kInf, -0.0});
  const std::vector<Solver> solvers = {Solver(Ridge{0.25, std::vector<double>{1, 2}, false}),
                                       Solver(lg), Solver(p)};
  for (const Solver& s : solvers) EXPECT_EQ(bytes_of(read(bytes_of(s))), bytes_of(s));
}

TEST(MiceState, ReaderChecks) {
  EXPECT_EQ(read_error(hex("04000000")),
            "invalid value: integer `4`, expected variant index 0 <= i < 4");
  EXPECT_TRUE(std::holds_alternative<Ridge>(read(hex("03000000 000000000000F03F 00 01")).model));
  EXPECT_EQ(read_error(hex("00000000 00 02")),
            "invalid u8 while decoding bool, expected 0 or 1, found 2");
  EXPECT_EQ(read_error(hex("00000000 01 02")), "unknown array version: 2");
  EXPECT_EQ(read_error(hex("00000000")), "io error: unexpected end of file");
  // n_classes 3 with a two-row matrix is read as it is and predicts from the two rows.
  Solver s =
      read(hex("01000000 01 01 0200000000000000 0100000000000000 0200000000000000 "
               "0000000000000000 000000000000F03F 0300000000000000 01"));
  const auto& lg = std::get<LogisticRegression>(s.model);
  EXPECT_EQ(lg.n_classes, 3u);
  EXPECT_EQ(s.predict(no_columns(2)), (std::vector<double>{1.0, 1.0}));
}

std::vector<std::uint8_t> nested_pmm(int depth) {
  std::vector<std::uint8_t> out;
  for (int i = 0; i < depth; ++i) {
    const auto head = hex("02000000 0100000000000000 00");
    out.insert(out.end(), head.begin(), head.end());
  }
  const auto inner = hex("00000000 00 01");
  out.insert(out.end(), inner.begin(), inner.end());
  return out;
}

TEST(MiceState, PmmNestingIsLimited) {
  EXPECT_TRUE(std::holds_alternative<PMM>(read(nested_pmm(Solver::kMaxPmmNesting)).model));
  EXPECT_EQ(read_error(nested_pmm(Solver::kMaxPmmNesting + 1)), "PMM models nested deeper than 64");
  EXPECT_EQ(read_error(nested_pmm(100000)), "PMM models nested deeper than 64");
}

TEST(MiceState, NestedPmmMatchesAgainstInnerDonors) {
  // Outer PMM (one neighbour, pool 10, 20) over an inner PMM whose donors are
  // 19 and 30 around 25: the inner draw gives a donor, the outer its nearest.
  PMM inner = pmm_predicting(25.0, 2, {19.0, 30.0});
  PMM outer(1, inner);
  outer.pool = std::vector<double>{10.0, 20.0};
  Solver restored = read(bytes_of(Solver(outer)));
  for (double v : restored.predict(no_columns(4))) EXPECT_EQ(v, 20.0);
}

TEST(MiceState, RestoredPmmStartsItsGeneratorAgain) {
  PMM a = pmm_predicting(0.0, 10, {0, 1, 2, 3, 4});
  a.predict(no_columns(3));
  Solver back = read(bytes_of(Solver(a)));
  EXPECT_EQ(std::get<PMM>(back.model).sampler_state(), Xoshiro256pp::kStart);
  EXPECT_EQ(back.predict(no_columns(2)), (std::vector<double>{4, 1}));
  EXPECT_EQ(a.predict(no_columns(2)), (std::vector<double>{3, 3}));
}

// --- iterations --------------------------------------------------------------------

TEST(MiceModel, SplitTakesRowsFromInputAndCellsFromFill) {
  std::vector<double> x = {1, kNaN, 3, kNaN, 5, 6, 7, kInf, 9};
  std::vector<double> f = {1, 20, 3, 40, 5, 6, 7, 80, 9};
  ColumnSplit s = split(row_major(f, 3, 3), row_major(x, 3, 3), 1);
  EXPECT_EQ(s.missing_rows, (std::vector<std::size_t>{0}));
  EXPECT_EQ(s.targets, (std::vector<double>{5, kInf}));
  ASSERT_EQ(s.observed.rows(), 2u);
  ASSERT_EQ(s.observed.cols(), 2u);
  EXPECT_EQ(s.observed(0, 0), 40.0);
  EXPECT_EQ(s.observed(1, 1), 9.0);
  EXPECT_EQ(s.missing(0, 0), 1.0);
  EXPECT_EQ(s.missing(0, 1), 3.0);
}

TEST(MiceModel, SplitOfARowMajorFillReadsEveryMissingRow) {
  // Far more missing rows than the gather reads ahead, on rows wider than
  // one cache line.
  const std::size_t n = 500, m = 11;
  std::vector<double> x(n * m), f(n * m);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < m; ++k) {
      f[i * m + k] = static_cast<double>(i * 100 + k);
      x[i * m + k] = (k == 3 && i % 3 != 1) ? kNaN : f[i * m + k];
    }
  ColumnSplit s = split(row_major(f, n, m), row_major(x, n, m), 3);
  ASSERT_EQ(s.missing.rows(), s.missing_rows.size());
  for (std::size_t t = 0; t < s.missing_rows.size(); ++t)
    for (std::size_t c = 0; c < m - 1; ++c)
      ASSERT_EQ(s.missing(t, c), f[s.missing_rows[t] * m + (c < 3 ? c : c + 1)]);
}

TEST(MiceModel, FillsOutsideTheObservedRange) {
  // Column 0 observes 0..10 (range 10): fills at -10 and 20 are within one
  // range; column 1 the same, a fill just past 20; column 2 a NaN fill;
  // column 3 one observed value; column 4 nothing observed; column 5 past
  // the bound, but skipped. 1,500 rows cross the blocks the check reads by.
  const std::size_t n = 1500, m = 6;
  for (dravik::Layout layout : {dravik::Layout::RowMajor, dravik::Layout::ColMajor}) {
    Matrix x = Matrix::filled(n, m, kNaN, layout);
    Matrix f = Matrix::filled(n, m, 5.0, layout);
    for (std::size_t j : {0, 1, 2, 5}) {
      x(0, j) = 0.0;
      x(1499, j) = 10.0;
    }
    x(700, 3) = 4.0;
    f(3, 0) = -10.0;
    f(1200, 0) = 20.0;
    f(1100, 1) = std::nextafter(20.0, 30.0);
    f(2, 2) = kNaN;
    f(5, 3) = 1e9;
    f(6, 4) = 1e9;
    f(7, 5) = -1e9;
    EXPECT_EQ(columns_filled_outside(x.view(), f.view(), std::vector<std::uint64_t>{5, 99}),
              (std::vector<std::size_t>{1, 2}));
    EXPECT_EQ(columns_filled_outside(x.view(), f.view(), std::nullopt),
              (std::vector<std::size_t>{1, 2, 5}));
  }
}

TEST(MiceModel, UpdateWritesOnlyMissingRows) {
  for (dravik::Layout layout : {dravik::Layout::RowMajor, dravik::Layout::ColMajor}) {
    Matrix f = Matrix::filled(3, 2, 0.0, layout);
    update_imputed(f, {{7.0, 8.0}, {9.0}}, {{0, 2}, {1}});
    EXPECT_EQ(f(0, 0), 7.0);
    EXPECT_EQ(f(1, 0), 0.0);
    EXPECT_EQ(f(2, 0), 8.0);
    EXPECT_EQ(f(1, 1), 9.0);
    EXPECT_EQ(f(0, 1), 0.0);
  }
}

TEST(MiceModel, OneIterationReadsOnlyTheMeanFill) {
  // Two columns, each missing once; with one iteration each column is
  // predicted from the other column's mean fill, never its new prediction.
  std::vector<double> x = {kNaN, 1, 2, 2, 3, kNaN, 4, 4};
  Mice m = Mice::make(1, "linear", 1.0, "linear", std::nullopt);
  Mice fitted = m.fitted(row_major(x, 4, 2), std::nullopt);
  Matrix out = Matrix::uninit(4, 2);
  fitted.transform_into(row_major(x, 4, 2), out);
  // Column 1 fill: mean (1 + 2 + 4) / 3; column 0 mean (2 + 3 + 4) / 3.
  const double mean1 = 7.0 / 3.0, mean0 = 3.0;
  const auto& c0 = *std::get<LinearRegression>(fitted.models[0].model).coefficients;
  const auto& c1 = *std::get<LinearRegression>(fitted.models[1].model).coefficients;
  EXPECT_NEAR(out(0, 0), c0[0] + c0[1] * 1.0, 1e-12);
  EXPECT_NEAR(out(2, 1), c1[0] + c1[1] * 3.0, 1e-12);
  // The models saw the mean fills in the other column's missing rows.
  LinearRegression check0, check1;
  std::vector<double> o0 = {2, mean1, 4};
  check0.fit(row_major(o0, 3, 1), std::vector<double>{2, 3, 4});
  std::vector<double> o1 = {mean0, 2, 4};
  check1.fit(row_major(o1, 3, 1), std::vector<double>{1, 2, 4});
  EXPECT_NEAR(c0[1], (*check0.coefficients)[1], 1e-12);
  EXPECT_NEAR(c1[1], (*check1.coefficients)[1], 1e-12);
  EXPECT_EQ(fitted.n_iter, 1u);
}

// Many columns fitted at once on the pool must give exactly what one-by-one
// fits give: LAPACK and BLAS are called from several threads at the same time.
void expect_parallel_fits_match_serial() {
  const std::size_t n = 3000, p = 12, models = 64;
  std::mt19937_64 gen(11);
  std::normal_distribution<double> z;
  std::vector<double> x(n * p);
  for (double& v : x) v = z(gen);
  std::vector<std::vector<double>> targets(models, std::vector<double>(n));
  for (std::size_t k = 0; k < models; ++k)
    for (std::size_t i = 0; i < n; ++i)
      targets[k][i] = k % 3 == 2 ? static_cast<double>(gen() % 4) : z(gen);
  auto make = [](std::size_t k) -> Solver {
    if (k % 3 == 0) return LinearRegression{};
    if (k % 3 == 1) return Ridge{0.5, std::nullopt, true};
    return LogisticRegression{};
  };
  std::vector<Solver> serial, parallel;
  for (std::size_t k = 0; k < models; ++k) serial.push_back(make(k)), parallel.push_back(make(k));
  for (std::size_t k = 0; k < models; ++k) serial[k].fit(row_major(x, n, p), targets[k]);
  dravik::pool::for_each_index(
      0, models, [&](std::size_t k) { parallel[k].fit(row_major(x, n, p), targets[k]); });
  for (std::size_t k = 0; k < models; ++k)
    EXPECT_EQ(bytes_of(parallel[k]), bytes_of(serial[k])) << "model " << k;
}

TEST(MiceModel, ParallelFitsMatchSerialWithOneBlasThread) {
  const int before = BLAS_FUNC(openblas_get_num_threads)();
  BLAS_FUNC(openblas_set_num_threads)(1);
  expect_parallel_fits_match_serial();
  BLAS_FUNC(openblas_set_num_threads)(before);
}

TEST(MiceModel, ParallelFitsMatchSerialWithBlasThreads) { expect_parallel_fits_match_serial(); }

}  // namespace
}  // namespace tesmo::mice

namespace tesmo::mice {
namespace {

// --- classifier scores in row blocks ------------------------------------------------

// The predictions of one whole score product X'·Wᵀ, made with the same BLAS
// call the classifier makes, then the argmax of every row.
std::vector<double> whole_product_predictions(const Matrix& x, const Weights& w) {
  const std::size_t m = x.rows(), r = w.rows, q = w.cols;
  std::vector<double> scores(m * r);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t c = 0; c < r; ++c) scores[i * r + c] = w.data[c * q];
  const bool col_major = x.layout() == dravik::Layout::ColMajor;
  blas::dgemm(CblasRowMajor, col_major ? CblasTrans : CblasNoTrans, CblasTrans, static_cast<int>(m),
              static_cast<int>(r), static_cast<int>(x.cols()), 1.0, x.data(),
              static_cast<int>(col_major ? m : x.cols()), w.data.data() + 1, static_cast<int>(q),
              1.0, scores.data(), static_cast<int>(r));
  std::vector<double> out(m);
  for (std::size_t i = 0; i < m; ++i)
    out[i] = static_cast<double>(argmax(std::span<const double>(&scores[i * r], r)).first);
  return out;
}

TEST(MiceBackend, ClassifierScoresInRowBlocksMatchTheWholeProduct) {
  // Rows x classes below and above the point where scores are made in blocks,
  // with a short last block, with so many classes that a block is the
  // shortest one (64 rows), and with so many that such blocks are made one
  // at a time; both memory orders of the input.
  struct Case {
    std::size_t m, r;
  };
  const Case cases[] = {{2000, 1000}, {2100, 1000}, {3001, 1500},
                        {150, 20000}, {130, 70000}, {1, 3000}};
  std::mt19937_64 gen(8);
  std::normal_distribution<double> z;
  const std::size_t p = 3;
  for (const Case& c : cases) {
    LogisticRegression model{Weights{c.r, p + 1, std::vector<double>(c.r * (p + 1))}, c.r, true};
    for (double& v : model.coefficients->data) v = z(gen);
    for (dravik::Layout layout : {dravik::Layout::ColMajor, dravik::Layout::RowMajor}) {
      Matrix x = Matrix::uninit(c.m, p, layout);
      for (std::size_t i = 0; i < c.m; ++i)
        for (std::size_t k = 0; k < p; ++k) x(i, k) = z(gen);
      EXPECT_EQ(model.predict(x.view()), whole_product_predictions(x, *model.coefficients))
          << c.m << " rows, " << c.r << " classes";
    }
  }
}

// --- ridge on wide inputs ------------------------------------------------------------

// w = Xcᵀ (Xc Xcᵀ + αI)⁻¹ y for an n x p input with n small, by Gauss-Jordan.
std::vector<double> wide_ridge_slopes(const std::vector<double>& x, std::size_t n, std::size_t p,
                                      const std::vector<double>& y, double alpha) {
  std::vector<double> xc(x);
  for (std::size_t k = 0; k < p; ++k) {
    double mean = 0.0;
    for (std::size_t i = 0; i < n; ++i) mean += x[i * p + k] / static_cast<double>(n);
    for (std::size_t i = 0; i < n; ++i) xc[i * p + k] -= mean;
  }
  std::vector<double> g(n * (n + 1));  // [Xc Xcᵀ + αI | y]
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      double s = i == j ? alpha : 0.0;
      for (std::size_t k = 0; k < p; ++k) s += xc[i * p + k] * xc[j * p + k];
      g[i * (n + 1) + j] = s;
    }
    g[i * (n + 1) + n] = y[i];
  }
  for (std::size_t c = 0; c < n; ++c)
    for (std::size_t i = 0; i < n; ++i) {
      if (i == c) continue;
      const double f = g[i * (n + 1) + c] / g[c * (n + 1) + c];
      for (std::size_t j = 0; j <= n; ++j) g[i * (n + 1) + j] -= f * g[c * (n + 1) + j];
    }
  std::vector<double> w(p, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double v = g[i * (n + 1) + n] / g[i * (n + 1) + i];
    for (std::size_t k = 0; k < p; ++k) w[k] += xc[i * p + k] * v;
  }
  return w;
}

TEST(MiceBackend, RidgeOnFarMoreColumnsThanRows) {
  // Far wider than tall (LAPACK's LQ-first path) and barely wider.
  std::mt19937_64 gen(12);
  std::normal_distribution<double> z;
  for (std::size_t p : {7u, 40u, 3000u}) {
    const std::size_t n = 5;
    std::vector<double> x(n * p), y(n);
    for (double& v : x) v = z(gen);
    for (double& v : y) v = z(gen);
    Ridge r{0.5, std::nullopt, true};
    r.fit(row_major(x, n, p), y);
    const std::vector<double> want = wide_ridge_slopes(x, n, p, y, 0.5);
    ASSERT_EQ(r.coefficients->size(), p + 1);
    for (std::size_t k = 0; k < p; ++k)
      EXPECT_NEAR((*r.coefficients)[k + 1], want[k], 1e-10) << p << " columns, slope " << k;
    // The intercept carries the mean: predictions at the rows' mean are ȳ.
    double ybar = 0.0;
    for (double v : y) ybar += v / static_cast<double>(n);
    const std::vector<double> fitted = r.predict(row_major(x, n, p));
    double mean_fit = 0.0;
    for (double v : fitted) mean_fit += v / static_cast<double>(n);
    EXPECT_NEAR(mean_fit, ybar, 1e-10);
  }
}

// --- the column split that fit runs ------------------------------------------------------

TEST(MiceModel, SplitMatchesAPlainGatherInEveryLayout) {
  // Observed and missing parts of every column against a cell-by-cell
  // reference, for both memory orders of the fill: a column-major fill takes
  // the streaming gather of the observed rows. Columns observed everywhere,
  // missing everywhere but once, the first and the last column, one row and
  // one column are among the cases.
  struct Case {
    std::size_t n, m;
  };
  const Case cases[] = {{9, 4}, {1, 3}, {6, 1}, {40, 7}};
  std::mt19937_64 gen(13);
  for (const Case& c : cases) {
    std::vector<double> x(c.n * c.m), f(c.n * c.m);
    for (std::size_t i = 0; i < c.n; ++i)
      for (std::size_t j = 0; j < c.m; ++j) {
        f[i * c.m + j] = static_cast<double>(100 * i + j);
        const bool missing = j == 1 ? i != 0 : j == 0 ? false : gen() % 3 == 0;
        x[i * c.m + j] = missing ? kNaN : -f[i * c.m + j];
      }
    for (dravik::Layout layout : {dravik::Layout::ColMajor, dravik::Layout::RowMajor}) {
      Matrix fill = Matrix::uninit(c.n, c.m, layout);
      for (std::size_t i = 0; i < c.n; ++i)
        for (std::size_t j = 0; j < c.m; ++j) fill(i, j) = f[i * c.m + j];
      for (std::size_t j = 0; j < c.m; ++j) {
        ColumnSplit s = split(fill.view(), row_major(x, c.n, c.m), j);
        std::vector<std::size_t> observed;
        std::vector<std::size_t> missing;
        for (std::size_t i = 0; i < c.n; ++i)
          (std::isnan(x[i * c.m + j]) ? missing : observed).push_back(i);
        ASSERT_EQ(s.missing_rows, missing);
        ASSERT_EQ(s.targets.size(), observed.size());
        ASSERT_EQ(s.observed.rows(), observed.size());
        ASSERT_EQ(s.missing.rows(), missing.size());
        ASSERT_EQ(s.observed.cols(), c.m - 1);
        ASSERT_EQ(s.missing.cols(), c.m - 1);
        for (std::size_t t = 0; t < observed.size(); ++t) {
          EXPECT_EQ(s.targets[t], x[observed[t] * c.m + j]);
          for (std::size_t k = 0, col = 0; k < c.m; ++k)
            if (k != j) {
              EXPECT_EQ(s.observed(t, col++), f[observed[t] * c.m + k]);
            }
        }
        for (std::size_t t = 0; t < missing.size(); ++t)
          for (std::size_t k = 0, col = 0; k < c.m; ++k)
            if (k != j) {
              EXPECT_EQ(s.missing(t, col++), f[missing[t] * c.m + k]);
            }
      }
    }
  }
}

}  // namespace
}  // namespace tesmo::mice
