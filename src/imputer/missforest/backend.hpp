// Forests of regression trees for the forest imputer: their records, their
// prediction and their growing.
//
// Forest j predicts column j of a table from the table's other columns. Its
// trees index features in the row without column j: feature f is column f
// for f < j and column f + 1 from j on.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dravik/src/lib/matrix.hpp"

namespace tesmo {

// One node of a tree. A split sends a row to its left child when the row's
// value at `feature` is <= `value` (its threshold) and to the right child
// otherwise, NaN included; a leaf predicts `value`.
struct Node {
  double value = 0.0;
  std::uint64_t feature = 0;
  // Index of the left child in the tree's nodes, the right child following
  // it; 0 (the root, never a child) marks a leaf.
  std::uint64_t left = 0;

  bool is_leaf() const { return left == 0; }
  bool operator==(const Node&) const = default;
};

struct DecisionTree {
  // Root first, children after their parent; a tree asked to predict has a root.
  std::vector<Node> nodes;

  // The leaf value reached by a row whose feature f is at(f).
  template <class At>
  double walk(At&& at) const {
    const Node* n = nodes.data();
    std::uint64_t i = 0;
    while (!n[i].is_leaf()) i = at(n[i].feature) <= n[i].value ? n[i].left : n[i].left + 1;
    return n[i].value;
  }
  // The prediction for a row of the features, one contiguous run of values.
  double predict(const double* row) const {
    return walk([row](std::uint64_t f) { return row[f]; });
  }

  bool operator==(const DecisionTree&) const = default;
};

// The settings every forest of one fit shares.
struct ForestSettings {
  std::uint64_t n_trees = 15;
  std::uint64_t max_depth = 15;
  std::uint64_t min_samples_leaf = 5;
};

struct RandomForest {
  std::vector<DecisionTree> trees;
  std::uint64_t n_trees = 0;  // the divisor of the prediction
  std::uint64_t min_samples_leaf = 0;
  std::uint64_t seed = 0;
  std::uint64_t max_depth = 0;

  // The forest's prediction for every row of `m` (rows in parallel): the
  // sum over the trees, added in tree order, divided by n_trees.
  std::vector<double> transform(const dravik::MatrixView& m) const;

  // The prediction for one row of a table that still holds the forest's own
  // column at index `skip`: feature f is read from row[f + (f >= skip)].
  double predict_skipping(const double* row, std::size_t skip) const {
    double sum = 0.0;
    for (const DecisionTree& t : trees)
      sum += t.walk([row, skip](std::uint64_t f) { return row[f + (f >= skip)]; });
    return sum / static_cast<double>(n_trees);
  }

  bool operator==(const RandomForest&) const = default;
};

// Grows one forest per column of `x` (NaN marks a missing cell), forest j
// with seeds[j]. `filled` is `x` with every missing cell given its column's
// fill value (NaN for a column without present cells); it supplies the
// features. Forest j learns from the rows where column j of `x` is present.
//
// Each tree is grown on a bootstrap sample of those rows (as many draws as
// rows) with CART regression splits: at each node the features are visited
// in random order until features_per_node of them that are not constant in
// the node have been searched, and the split with the largest reduction
// of the squared error wins; thresholds lie between adjacent distinct values,
// and NaN feature values go right. A node becomes a leaf, valued at the mean
// of its sample rows, at depth max_depth, when it holds fewer than
// 2 * min_samples_leaf sample rows, when its targets are all equal, or when
// no split leaves min_samples_leaf sample rows on each side.
//
// The result depends on the inputs only, not on the number of threads.
std::vector<RandomForest> grow_forests(const dravik::MatrixView& x,
                                       const dravik::MatrixView& filled,
                                       const ForestSettings& settings,
                                       const std::vector<std::uint64_t>& seeds);

// How many of a forest's `features` a node searches: a third of them,
// rounded up, but never fewer than four, so every feature on tables of up to
// five columns. A column is usually tied to only a few of the others; with a
// bare third, a node of a narrow table searches one or two features and most
// splits fall on unrelated ones (on four columns, a third is one feature:
// the split is on a random column). Four keeps a tied feature in reach of
// most nodes, and a third still bounds the work on wide tables.
inline std::size_t features_per_node(std::size_t features) {
  return std::min(features, std::max<std::size_t>(4, (features + 2) / 3));
}

// The threshold between adjacent distinct values lo < hi: their midpoint,
// or lo when the midpoint is not finite or rounds up to hi, so that <= sends
// lo left and hi right.
inline double split_threshold(double lo, double hi) {
  const double mid = (lo + hi) / 2.0;
  if (!(mid < hi) || !std::isfinite(mid)) return lo;
  return mid;
}

}  // namespace tesmo
