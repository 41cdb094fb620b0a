#include "src/imputer/missforest/backend.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "dravik/src/lib/pool.hpp"
#include "src/utils/chacha.hpp"
#include "src/utils/errors.hpp"

namespace tesmo {
namespace {

using dravik::Layout;
using dravik::Matrix;
using dravik::MatrixView;

// Row indices are 32-bit: the per-tree index lists are the bulk of the
// memory that growing takes.
using Row = std::uint32_t;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::size_t kPredictRowsPerTask = 1024;

// What every tree of one fit reads and nobody writes while they grow.
struct Shared {
  std::size_t rows = 0;
  std::size_t cols = 0;
  const double* filled = nullptr;  // column-major: column c starts at filled + c * rows
  // Per column: all rows ordered by the filled value, ascending, NaN last,
  // equal values by row. A total order, so any sort gives the same lists.
  std::vector<std::vector<Row>> order;
  // Per column: the rows where the column is present in the fit table, ascending.
  std::vector<std::vector<Row>> present;
  ForestSettings settings;
  // 1 / k for k = 0 .. rows (index 0 unused): the split search's divisions
  // by a node side's size become multiplications.
  std::vector<double> reciprocal;

  const double* column(std::size_t c) const { return filled + c * rows; }
};

std::vector<Row> sorted_rows(const double* col, std::size_t n) {
  std::vector<Row> rows(n);
  for (std::size_t i = 0; i < n; ++i) rows[i] = static_cast<Row>(i);
  dravik::pool::sort(rows.begin(), rows.end(), [col](Row a, Row b) {
    const double xa = col[a], xb = col[b];
    if (xa < xb) return true;
    if (xb < xa) return false;
    const bool na = std::isnan(xa), nb = std::isnan(xb);
    if (na != nb) return nb;
    return a < b;
  });
  return rows;
}

// One tree's growing: the bootstrap counts, one list of the sample's
// distinct rows per feature (sorted by that feature, each node a contiguous
// segment of every list) and the node stack.
class TreeGrower {
 public:
  TreeGrower(const Shared& s, std::size_t target, std::uint64_t seed, std::uint64_t tree)
      : s_(s),
        target_(target),
        y_(s.column(target)),
        features_(s.cols - 1),
        searched_(features_per_node(features_)),
        msl_(s.settings.min_samples_leaf),
        rng_(seed, tree) {}

  DecisionTree grow() {
    DecisionTree tree;
    const std::vector<Row>& train = s_.present[target_];
    const std::size_t n = train.size();
    if (n == 0) {
      tree.nodes.push_back(Node{kNaN, 0, 0});
      return tree;
    }
    weight_.assign(s_.rows, 0);
    for (std::size_t k = 0; k < n; ++k) ++weight_[train[rng_.below(n)]];

    // Root statistics, over the sample's rows in row order.
    double sum = 0.0;
    std::size_t distinct = 0;
    for (Row r : train) {
      if (!weight_[r]) continue;
      sum += weight_[r] * y_[r];
      ++distinct;
    }
    distinct_ = distinct;
    tree.nodes.push_back(Node{});
    if (features_ == 0 || !may_split(n, 0)) {
      tree.nodes[0].value = sum / static_cast<double>(n);
      return tree;
    }

    // One slot of slack: the filter below stores before it decides to keep.
    lists_.resize(features_ * distinct_ + 1);
    for (std::size_t f = 0; f < features_; ++f) {
      Row* out = lists_.data() + f * distinct_;
      std::size_t k = 0;
      for (Row r : s_.order[column_of(f)]) {
        out[k] = r;
        k += weight_[r] != 0;
      }
    }
    perm_.resize(features_);
    for (std::size_t f = 0; f < features_; ++f) perm_[f] = f;
    goes_left_.assign(s_.rows, 0);
    spill_.resize(distinct_);

    std::vector<Pending> stack;
    stack.push_back({0, 0, distinct_, 0, n, sum});
    while (!stack.empty()) {
      dravik::pool::check_cancelled();  // a deep tree on many rows takes seconds
      const Pending node = stack.back();
      stack.pop_back();
      Split best;
      if (may_split(node.weight, node.depth) && !targets_equal(node)) best = find_split(node);
      if (!best.found) {
        tree.nodes[node.id].value = node.sum / static_cast<double>(node.weight);
        continue;
      }
      partition(node, best);
      const std::uint64_t left = tree.nodes.size();
      tree.nodes[node.id] = Node{best.threshold, best.feature, left};
      tree.nodes.push_back(Node{});
      tree.nodes.push_back(Node{});
      const std::size_t mid = node.lo + best.left_rows;
      stack.push_back({left + 1, mid, node.hi, node.depth + 1, node.weight - best.left_weight,
                       node.sum - best.left_sum});
      stack.push_back({left, node.lo, mid, node.depth + 1, best.left_weight, best.left_sum});
    }
    return tree;
  }

 private:
  struct Pending {
    std::uint64_t id;
    std::size_t lo, hi;  // the node's segment of every list
    std::uint64_t depth;
    std::uint64_t weight;  // sample rows in the node, duplicates counted
    double sum;            // of their targets
  };
  struct Split {
    bool found = false;
    std::uint64_t feature = 0;
    double threshold = 0.0;
    std::size_t left_rows = 0;  // distinct rows going left
    std::uint64_t left_weight = 0;
    double left_sum = 0.0;
  };

  std::size_t column_of(std::size_t f) const { return f + (f >= target_); }

  bool may_split(std::uint64_t weight, std::uint64_t depth) const {
    return depth < s_.settings.max_depth && weight >= msl_ && weight - msl_ >= msl_ && weight >= 2;
  }

  bool targets_equal(const Pending& node) const {
    const Row* seg = lists_.data() + node.lo;
    const double first = y_[seg[0]];
    for (std::size_t q = 1; q < node.hi - node.lo; ++q)
      if (y_[seg[q]] != first) return false;
    return true;
  }

  Split find_split(const Pending& node) {
    Split best;
    double best_score = -std::numeric_limits<double>::infinity();
    const std::size_t len = node.hi - node.lo;
    const double total = node.sum;
    const std::uint64_t weight = node.weight;
    const double* inv = s_.reciprocal.data();
    std::size_t searched = 0;
    for (std::size_t k = 0; k < features_ && searched < searched_; ++k) {
      std::swap(perm_[k], perm_[k + rng_.below(features_ - k)]);
      const std::size_t f = perm_[k];
      const Row* seg = lists_.data() + f * distinct_ + node.lo;
      const double* x = s_.column(column_of(f));
      const double first = x[seg[0]], last = x[seg[len - 1]];
      // Sorted with NaN last: constant when all NaN or first == last.
      if (std::isnan(first) || first == last) continue;
      ++searched;
      std::uint64_t wl = 0;
      double sl = 0.0;
      double cur = first;
      for (std::size_t q = 0; q + 1 < len; ++q) {
        const Row r = seg[q];
        wl += weight_[r];
        sl += weight_[r] * y_[r];
        const double next = x[seg[q + 1]];
        if (next == cur) continue;
        const double here = cur;
        cur = next;
        if (wl < msl_) continue;
        if (weight - wl < msl_) break;
        const double sr = total - sl;
        const double score = sl * sl * inv[wl] + sr * sr * inv[weight - wl];
        if (score > best_score) {
          best_score = score;
          best.found = true;
          best.feature = f;
          best.threshold = std::isnan(next) ? here : split_threshold(here, next);
          best.left_rows = q + 1;
          best.left_weight = wl;
          best.left_sum = sl;
        }
        if (std::isnan(next)) break;  // only NaN follows: no further boundary
      }
    }
    return best;
  }

  // Splits the node's segment of every list into its left rows followed by
  // its right rows, each part keeping its order.
  void partition(const Pending& node, const Split& split) {
    const std::size_t len = node.hi - node.lo;
    const Row* chosen = lists_.data() + split.feature * distinct_ + node.lo;
    for (std::size_t q = 0; q < len; ++q) goes_left_[chosen[q]] = q < split.left_rows;
    for (std::size_t f = 0; f < features_; ++f) {
      if (f == split.feature) continue;  // already in that order
      Row* seg = lists_.data() + f * distinct_ + node.lo;
      // Both stores happen and only one cursor moves: the sides of a split
      // follow no pattern a branch predictor could learn.
      std::size_t l = 0, r = 0;
      for (std::size_t q = 0; q < len; ++q) {
        const Row row = seg[q];
        const std::size_t left = goes_left_[row];
        seg[l] = row;
        spill_[r] = row;
        l += left;
        r += 1 - left;
      }
      std::memcpy(seg + l, spill_.data(), r * sizeof(Row));
    }
  }

  const Shared& s_;
  std::size_t target_;
  const double* y_;
  std::size_t features_;
  std::size_t searched_;  // features to search per node
  std::uint64_t msl_;
  ChaCha12Rng rng_;
  std::size_t distinct_ = 0;
  std::vector<std::uint32_t> weight_;  // bootstrap count per table row
  std::vector<Row> lists_;
  std::vector<std::size_t> perm_;  // the order in which features are visited
  std::vector<std::uint8_t> goes_left_;
  std::vector<Row> spill_;
};

}  // namespace

std::vector<double> RandomForest::transform(const MatrixView& m) const {
  std::vector<double> out(m.rows);
  const double divisor = static_cast<double>(n_trees);
  dravik::pool::for_each_range(0, m.rows, kPredictRowsPerTask, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      double sum = 0.0;
      for (const DecisionTree& t : trees) sum += t.walk([&](std::uint64_t f) { return m(i, f); });
      out[i] = sum / divisor;
    }
  });
  return out;
}

std::vector<RandomForest> grow_forests(const MatrixView& x, const MatrixView& filled,
                                       const ForestSettings& settings,
                                       const std::vector<std::uint64_t>& seeds) {
  const std::size_t rows = x.rows, cols = x.cols;
  if (rows > std::numeric_limits<Row>::max())
    throw Error(InvalidOperation{"MissForest grows trees on at most " +
                                 std::to_string(std::numeric_limits<Row>::max()) + " rows"});
  if (cols &&
      settings.n_trees > std::numeric_limits<std::size_t>::max() / cols / sizeof(DecisionTree))
    throw std::bad_alloc();
  const std::size_t n_trees = static_cast<std::size_t>(settings.n_trees);

  Shared s;
  s.rows = rows;
  s.cols = cols;
  s.settings = settings;
  Matrix colmajor;
  if (filled.is_col_major()) {
    s.filled = filled.data;
  } else {
    colmajor = Matrix::uninit(rows, cols, Layout::ColMajor);
    for (std::size_t j = 0; j < cols; ++j)
      for (std::size_t i = 0; i < rows; ++i) colmajor(i, j) = filled(i, j);
    s.filled = colmajor.data();
  }
  s.reciprocal.resize(rows + 1);
  for (std::size_t k = 1; k <= rows; ++k) s.reciprocal[k] = 1.0 / static_cast<double>(k);
  s.order.resize(cols);
  s.present.resize(cols);
  dravik::pool::for_each_index(0, cols, [&](std::size_t j) {
    if (cols > 1) s.order[j] = sorted_rows(s.column(j), rows);
    for (std::size_t i = 0; i < rows; ++i)
      if (!std::isnan(x(i, j))) s.present[j].push_back(static_cast<Row>(i));
  });

  std::vector<RandomForest> forests(cols);
  for (std::size_t j = 0; j < cols; ++j) {
    forests[j].n_trees = settings.n_trees;
    forests[j].min_samples_leaf = settings.min_samples_leaf;
    forests[j].seed = seeds[j];
    forests[j].max_depth = settings.max_depth;
    forests[j].trees.resize(n_trees);
  }
  // One task per tree of every forest; each tree draws from its own stream
  // of its forest's seed, so no task depends on another.
  dravik::pool::for_each_index(0, cols * n_trees, [&](std::size_t task) {
    const std::size_t j = task / n_trees, t = task % n_trees;
    forests[j].trees[t] = TreeGrower(s, j, seeds[j], t).grow();
  });
  return forests;
}

}  // namespace tesmo
