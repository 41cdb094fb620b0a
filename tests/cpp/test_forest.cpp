// The forest imputer's generator, trees and record, driven without an interpreter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "dravik/src/lib/matrix.hpp"
#include "src/imputer/missforest/backend.hpp"
#include "src/imputer/missforest/model.hpp"
#include "src/utils/chacha.hpp"
#include "src/utils/errors.hpp"

#include "tests/cpp/helpers.hpp"

namespace tesmo {
namespace {

using dravik::Layout;
using dravik::Matrix;
using dravik::MatrixView;

// --- the generator ------------------------------------------------------------------

// The 64 keystream bytes of a block, as they are serialised (words little-endian).
std::vector<std::uint8_t> bytes_of(const ChaChaBlock& b) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t w : b)
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(w >> (8 * k)));
  return out;
}

using tesmo_test::hex;
using tesmo_test::kInf;
using tesmo_test::kNaN;

struct BlockCase {
  const char* name;
  int rounds;
  bool rfc_key;  // the key 00 01 .. 1f, else all zero
  std::uint64_t counter, nonce;
  const char* keystream;
};

class ChaChaVectors : public ::testing::TestWithParam<BlockCase> {};

TEST_P(ChaChaVectors, KeystreamBlock) {
  const BlockCase& c = GetParam();
  ChaChaKey key{};
  if (c.rfc_key)
    for (std::uint32_t i = 0; i < 8; ++i)
      key[i] = (4 * i) | ((4 * i + 1) << 8) | ((4 * i + 2) << 16) | ((4 * i + 3) << 24);
  EXPECT_EQ(bytes_of(chacha_block(key, c.counter, c.nonce, c.rounds)), hex(c.keystream));
}

INSTANTIATE_TEST_SUITE_P(
    Known, ChaChaVectors,
    ::testing::Values(
        BlockCase{"chacha20_zero", 20, false, 0, 0,
                  "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
                  "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"},
        BlockCase{"chacha12_zero", 12, false, 0, 0,
                  "9bf49a6a0755f953811fce125f2683d50429c3bb49e074147e0089a52eae155f"
                  "0564f879d27ae3c02ce82834acfa8c793a629f2ca0de6919610be82f411326be"},
        BlockCase{"chacha8_zero", 8, false, 0, 0,
                  "3e00ef2f895f40d67f5bb8e81f09a5a12c840ec3ce9a7f3b181be188ef711a1e"
                  "984ce172b9216f419f445367456d5619314a42a3da86b001387bfdb80e0cfe42"},
        // The block-function example with counter 1 and nonce 00 00 00 09 00 00 00
        // 4a 00 00 00 00: state words 12..15 are 1, 0x09000000, 0x4a000000, 0.
        BlockCase{"chacha20_counter_and_nonce", 20, true, 1 | (0x09000000ULL << 32), 0x4a000000,
                  "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
                  "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChaCha, KeyExpansionFromSeed) {
  EXPECT_EQ(pcg32_key(0), (ChaChaKey{0xf973f2ec, 0x45cdb581, 0x7346f087, 0xad6cad06, 0xe3a3d0d0,
                                     0x67e71733, 0x72ea9bf2, 0xfe7d8ad7}));
  EXPECT_EQ(pcg32_key(42), (ChaChaKey{0x7ba18fa4, 0x0a3d3258, 0xcca1b8ea, 0xb8140169, 0x75c88c2b,
                                      0x54f7b418, 0xa16e448d, 0xf220dfe4}));
  // Rotation by 0 (x >> 59 == 0) must not shift by 32.
  EXPECT_EQ(pcg32_key(~std::uint64_t{0}),
            (ChaChaKey{0xe392472f, 0x102810d6, 0x952d5435, 0x435ef92c, 0x7b34e99a, 0x37c5dd03,
                       0xb0c77a63, 0x3e612043}));
}

TEST(ChaCha, DrawsTakeTwoWordsLowFirstAcrossBlocks) {
  const std::uint64_t seed = 7;
  std::vector<std::uint32_t> words;
  for (std::uint64_t c = 0; c < 3; ++c)
    for (std::uint32_t w : chacha_block(pcg32_key(seed), c, 0, 12)) words.push_back(w);
  ChaCha12Rng rng(seed);
  for (std::size_t k = 0; k < 24; ++k)
    ASSERT_EQ(rng.next_u64(), words[2 * k] | (std::uint64_t{words[2 * k + 1]} << 32)) << k;
  // The known first draw of seed 0: keystream words 0 and 1 of that key.
  EXPECT_EQ(ChaCha12Rng(0).next_u64(), 13486662071293341567ULL);
  // Another stream of the same key is another nonce.
  ChaCha12Rng other(seed, 5);
  EXPECT_EQ(other.next_u32(), chacha_block(pcg32_key(seed), 0, 5, 12)[0]);
}

TEST(ChaCha, CopiesContinueTheSameStreamAndBelowStaysInRange) {
  ChaCha12Rng a(3);
  a.next_u32();  // mid-draw, mid-block
  ChaCha12Rng b = a;
  for (int k = 0; k < 40; ++k) ASSERT_EQ(a.next_u64(), b.next_u64());
  std::set<std::uint64_t> seen;
  for (int k = 0; k < 3000; ++k) {
    const std::uint64_t v = a.below(7);
    ASSERT_LT(v, 7u);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 7u);
  EXPECT_EQ(a.below(1), 0u);
  EXPECT_NE(ChaCha12Rng::from_entropy(), ChaCha12Rng::from_entropy());
}

// --- thresholds -----------------------------------------------------------------------

TEST(SplitThreshold, SendsLowLeftAndHighRight) {
  const double one_up = std::nextafter(1.0, 2.0), two_up = std::nextafter(one_up, 2.0);
  const double tiny = std::numeric_limits<double>::denorm_min();
  struct Case {
    double lo, hi, expected;
  } cases[] = {
      {1.0, 2.0, 1.5},          {-3.0, -1.0, -2.0},
      {one_up, two_up, one_up},                           // the midpoint rounds to the upper value
      {tiny, 2 * tiny, tiny},   {1e308, 1.7e308, 1e308},  // the sum overflows
      {-kInf, 0.0, -kInf},      {0.0, kInf, 0.0},
      {-1e308, 1e308, 0.0},
  };
  for (const Case& c : cases) {
    const double t = split_threshold(c.lo, c.hi);
    EXPECT_EQ(t, c.expected) << c.lo << " " << c.hi;
    EXPECT_TRUE(c.lo <= t && !(c.hi <= t)) << c.lo << " " << c.hi;
  }
}

// --- features searched per node -------------------------------------------------------

TEST(FeaturesPerNode, EveryFeatureOfNarrowTablesAThirdOfWideOnes) {
  struct Case {
    std::size_t features, searched;
  } cases[] = {{0, 0},  {1, 1},  {3, 3},   {4, 4},   {5, 4},    {9, 4},
               {12, 4}, {13, 5}, {29, 10}, {30, 10}, {300, 100}};
  for (const Case& c : cases) EXPECT_EQ(features_per_node(c.features), c.searched) << c.features;
}

// --- trees ----------------------------------------------------------------------------

// A row-major table and views of it.
struct Table {
  std::size_t rows, cols;
  std::vector<double> cells;
  Table(std::size_t r, std::size_t c) : rows(r), cols(c), cells(r * c) {}
  double& at(std::size_t i, std::size_t j) { return cells[i * cols + j]; }
  MatrixView view() const {
    return {cells.data(), rows, cols, static_cast<std::ptrdiff_t>(cols), 1};
  }
};

std::vector<RandomForest> grow(const Table& t, ForestSettings s, std::uint64_t seed = 1) {
  std::vector<std::uint64_t> seeds(t.cols);
  for (std::size_t j = 0; j < t.cols; ++j) seeds[j] = seed + j;
  return grow_forests(t.view(), t.view(), s, seeds);
}

std::size_t leaves(const DecisionTree& t) {
  std::size_t n = 0;
  for (const Node& node : t.nodes) n += node.is_leaf();
  return n;
}

std::size_t depth(const DecisionTree& t, std::uint64_t i = 0) {
  const Node& n = t.nodes[i];
  return n.is_leaf() ? 0 : 1 + std::max(depth(t, n.left), depth(t, n.left + 1));
}

TEST(GrowForests, AdjacentDoublesAreSeparated) {
  // Feature values one ulp apart: a threshold at a midpoint that rounds up
  // would send the upper row left, into its neighbour's leaf.
  Table t(200, 2);
  double x = 1.0;
  for (std::size_t i = 0; i < t.rows; ++i, x = std::nextafter(x, 2.0)) {
    t.at(i, 0) = static_cast<double>(i);
    t.at(i, 1) = x;
  }
  const std::vector<RandomForest> f = grow(t, {1, 1000, 1});
  const DecisionTree& tree = f[0].trees[0];
  std::size_t exact = 0;
  for (std::size_t i = 0; i < t.rows; ++i) {
    const double row[1] = {t.at(i, 1)};
    exact += tree.predict(row) == t.at(i, 0);
  }
  // Every row of the bootstrap sample (about 63% of them) gets its own leaf.
  EXPECT_EQ(exact, leaves(tree));
  EXPECT_GT(exact, 100u);
}

TEST(GrowForests, NanFeatureValuesGoRight) {
  // Column 1 holds 0..4 (ten rows each) and then NaN; the target is 0 there
  // and 100 on the NaN rows.
  Table t(100, 2);
  for (std::size_t i = 0; i < t.rows; ++i) {
    t.at(i, 0) = i < 50 ? 0.0 : 100.0;
    t.at(i, 1) = i < 50 ? static_cast<double>(i % 5) : kNaN;
  }
  std::vector<std::uint64_t> seeds = {3, 4};
  Table features = t;
  Table observed = t;  // column 1's NaN cells are missing: forest 1 learns from 50 rows
  const std::vector<RandomForest> f =
      grow_forests(observed.view(), features.view(), {5, 10, 1}, seeds);
  for (const DecisionTree& tree : f[0].trees) {
    EXPECT_EQ(tree.nodes[0].value, 4.0);  // the lower value, below the NaN rows
    for (double v : {kNaN, 1000.0}) EXPECT_EQ(tree.predict(&v), 100.0);
    for (double v : {-5.0, 2.0, 4.0}) EXPECT_EQ(tree.predict(&v), 0.0);
  }
}

TEST(GrowForests, StoppingRules) {
  Table t(300, 3);
  for (std::size_t i = 0; i < t.rows; ++i) {
    t.at(i, 0) = std::sin(0.1 * static_cast<double>(i)) * 10.0;
    t.at(i, 1) = static_cast<double>(i % 17);
    t.at(i, 2) = static_cast<double>(i);
  }
  struct Case {
    std::uint64_t max_depth, min_samples_leaf;
  } cases[] = {{0, 1}, {1, 1}, {3, 1}, {50, 40}, {50, 151}, {50, 0}};
  for (const Case& c : cases) {
    for (const RandomForest& forest : grow(t, {4, c.max_depth, c.min_samples_leaf})) {
      ASSERT_EQ(forest.trees.size(), 4u);
      for (const DecisionTree& tree : forest.trees) {
        EXPECT_LE(depth(tree), c.max_depth);
        // Every leaf holds at least min_samples_leaf of the 300 sample rows.
        if (c.min_samples_leaf) {
          EXPECT_LE(leaves(tree), 300 / c.min_samples_leaf);
        }
        if (c.max_depth == 0 || c.min_samples_leaf > 150) {
          EXPECT_EQ(tree.nodes.size(), 1u);
        }
        for (const Node& n : tree.nodes) {
          if (!n.is_leaf()) {
            EXPECT_LT(n.feature, 2u);
          }
        }
      }
    }
  }
  // A one-leaf tree predicts the mean of its sample, which lies within the targets.
  const double leaf = grow(t, {1, 0, 1})[2].trees[0].nodes[0].value;
  EXPECT_TRUE(leaf > 0.0 && leaf < 299.0) << leaf;
}

TEST(GrowForests, ColumnsWithoutTrainingRowsGetNanLeaves) {
  Table t(20, 2);
  for (std::size_t i = 0; i < t.rows; ++i) {
    t.at(i, 0) = static_cast<double>(i);
    t.at(i, 1) = kNaN;
  }
  const std::vector<RandomForest> f = grow(t, {3, 15, 1});
  ASSERT_EQ(f[1].trees.size(), 3u);
  for (const DecisionTree& tree : f[1].trees) {
    ASSERT_EQ(tree.nodes.size(), 1u);
    EXPECT_TRUE(std::isnan(tree.nodes[0].value));
  }
  // The all-NaN feature is never split on: forest 0 is a single leaf.
  for (const DecisionTree& tree : f[0].trees) EXPECT_EQ(tree.nodes.size(), 1u);

  const std::vector<RandomForest> empty = grow(Table(0, 2), {2, 15, 1});
  for (const RandomForest& forest : empty)
    for (const DecisionTree& tree : forest.trees) EXPECT_TRUE(std::isnan(tree.nodes[0].value));
}

// Column 0 is a step of column `tied`; every other column is noise.
Table step_table(std::size_t cols, std::size_t tied) {
  ChaCha12Rng rng(17);
  Table t(400, cols);
  for (std::size_t i = 0; i < t.rows; ++i) {
    for (std::size_t j = 1; j < cols; ++j) t.at(i, j) = static_cast<double>(rng.below(1000));
    t.at(i, 0) = t.at(i, tied) < 500.0 ? 0.0 : 10.0;
  }
  return t;
}

TEST(GrowForests, StumpsOfNarrowTablesAllSplitOnTheTiedFeature) {
  // A stump's one split is the best among the features its root searched:
  // on the tied feature whenever the search included it.
  for (std::size_t cols : {3, 4, 5}) {
    const std::vector<RandomForest> f = grow(step_table(cols, cols - 1), {30, 1, 1});
    for (const DecisionTree& tree : f[0].trees) {
      ASSERT_EQ(tree.nodes.size(), 3u) << cols;
      EXPECT_EQ(tree.nodes[0].feature, cols - 2) << cols;
    }
  }
  // Fourteen columns: a node searches 5 of the 13 features, so many stumps miss it.
  const std::vector<RandomForest> wide = grow(step_table(14, 13), {60, 1, 1});
  std::size_t tied = 0;
  for (const DecisionTree& tree : wide[0].trees) tied += tree.nodes[0].feature == 12;
  EXPECT_GT(tied, 10u);
  EXPECT_LT(tied, 45u);
}

Table nonlinear(std::size_t rows, std::uint64_t seed) {
  ChaCha12Rng rng(seed);
  Table t(rows, 4);
  for (std::size_t i = 0; i < rows; ++i) {
    const double a = static_cast<double>(rng.below(1000)) / 100.0 - 5.0;
    const double b = static_cast<double>(rng.below(1000)) / 100.0 - 5.0;
    t.at(i, 0) = a;
    t.at(i, 1) = b;
    t.at(i, 2) = std::sin(a) * b;
    t.at(i, 3) = a * a;
    for (std::size_t j = 0; j < 4; ++j)
      if (rng.below(100) < 15) t.at(i, j) = kNaN;
  }
  return t;
}

TEST(GrowForests, SameSeedsSameForestsOtherSeedsOtherTrees) {
  const Table t = nonlinear(500, 11);
  SimpleImputer init;
  init.fit_impl(t.view(), std::nullopt);
  const Matrix filled = init.impute(t.view());
  const std::vector<std::uint64_t> seeds = {1, 2, 3, 4};
  const auto a = grow_forests(t.view(), filled.view(), {6, 15, 5}, seeds);
  EXPECT_EQ(a, grow_forests(t.view(), filled.view(), {6, 15, 5}, seeds));
  const auto b = grow_forests(t.view(), filled.view(), {6, 15, 5}, {1, 2, 3, 5});
  EXPECT_EQ(a[2], b[2]);
  EXPECT_NE(a[3].trees, b[3].trees);
  // The trees of one forest differ from each other.
  EXPECT_NE(a[0].trees[0], a[0].trees[1]);
  EXPECT_EQ(a[1].seed, 2u);
  EXPECT_EQ(a[1].n_trees, 6u);
  EXPECT_EQ(a[1].max_depth, 15u);
  EXPECT_EQ(a[1].min_samples_leaf, 5u);
}

TEST(RandomForest, TransformOfTheTableWithoutItsColumnMatchesTheSkippingWalk) {
  const Table t = nonlinear(400, 5);
  SimpleImputer init;
  init.fit_impl(t.view(), std::nullopt);
  const Matrix filled = init.impute(t.view());
  const auto forests = grow_forests(t.view(), filled.view(), {5, 15, 3}, {9, 8, 7, 6});
  for (std::size_t j = 0; j < 4; ++j) {
    Table m(t.rows, 3);
    for (std::size_t i = 0; i < t.rows; ++i)
      for (std::size_t c = 0, k = 0; c < 4; ++c)
        if (c != j) m.at(i, k++) = filled(i, c);
    const std::vector<double> pred = forests[j].transform(m.view());
    for (std::size_t i = 0; i < t.rows; ++i)
      ASSERT_EQ(pred[i], forests[j].predict_skipping(filled.data() + i * 4, j)) << j << " " << i;
  }
}

TEST(RandomForest, DividesByTheSettingNotTheTreesPresent) {
  RandomForest f;
  f.n_trees = 4;
  f.trees.push_back(DecisionTree{{Node{2.0, 0, 0}}});
  f.trees.push_back(DecisionTree{{Node{0.5, 0, 1}, Node{1.0, 0, 0}, Node{6.0, 0, 0}}});
  Table m(3, 1);
  m.at(0, 0) = 0.5;   // left: (2 + 1) / 4
  m.at(1, 0) = 0.75;  // right: (2 + 6) / 4
  m.at(2, 0) = kNaN;  // right
  EXPECT_EQ(f.transform(m.view()), (std::vector<double>{0.75, 2.0, 2.0}));
  f.trees.clear();
  EXPECT_EQ(f.transform(m.view()), (std::vector<double>{0.0, 0.0, 0.0}));
  f.n_trees = 0;
  EXPECT_TRUE(std::isnan(f.transform(m.view())[0]));
}

// --- the imputer record -------------------------------------------------------------

TEST(MissForest, SeedsAreConsecutiveDrawsAndRefitsGoOn) {
  const Table t = nonlinear(200, 2);
  const MissForest fresh = MissForest::make(3, 15, 5, 99, std::nullopt);
  const MissForest first = fresh.fitted_on(t.view());
  EXPECT_EQ(fresh.generator, ChaCha12Rng(99));  // the record it was built from is untouched
  EXPECT_TRUE(fresh.forests.empty());
  ChaCha12Rng draws(99);
  for (const RandomForest& f : first.forests) EXPECT_EQ(f.seed, draws.next_u64());
  const MissForest second = first.fitted_on(t.view());
  for (const RandomForest& f : second.forests) EXPECT_EQ(f.seed, draws.next_u64());
  EXPECT_TRUE(second.is_fitted);
  EXPECT_EQ(MissForest::make(3, 15, 5, 99, std::nullopt).fitted_on(t.view()).forests,
            first.forests);
}

TEST(MissForest, FillsOnlyMissingCellsFromTheMeanFilledTable) {
  const Table t = nonlinear(600, 8);
  const MissForest m = MissForest::make(10, 15, 3, 1, std::nullopt).fitted_on(t.view());
  const Matrix filled = m.init.impute(t.view());
  const Matrix out = m.impute(t.view());
  double err_forest = 0.0, err_mean = 0.0;
  for (std::size_t i = 0; i < t.rows; ++i) {
    for (std::size_t j = 0; j < t.cols; ++j) {
      const double v = t.view()(i, j);
      if (!std::isnan(v)) {
        ASSERT_EQ(out(i, j), v);
        continue;
      }
      // Predicted from the snapshot, never from another column's prediction.
      ASSERT_EQ(out(i, j), m.forests[j].predict_skipping(filled.data() + i * t.cols, j));
    }
    // Column 3 is a^2: the forest reads it from column 0 much better than the
    // mean does.
    if (std::isnan(t.view()(i, 3)) && !std::isnan(t.view()(i, 0))) {
      const double a = t.view()(i, 0);
      err_forest += std::pow(out(i, 3) - a * a, 2);
      err_mean += std::pow((*m.init.sample_means)[3] - a * a, 2);
    }
  }
  EXPECT_LT(err_forest, 0.3 * err_mean);
}

TEST(MissForest, TableOfAnotherWidthIsRefused) {
  const Table t = nonlinear(50, 3);
  const MissForest m = MissForest::make(2, 5, 5, 1, std::nullopt).fitted_on(t.view());
  Table narrow(5, 3);
  Matrix out = Matrix::uninit(5, 3);
  try {
    m.impute_into(narrow.view(), out);
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(std::holds_alternative<ShapeMismatch>(e.error()));
  }
}

}  // namespace
}  // namespace tesmo
