// The ranking of training rows and the weighted means built over it; the
// distances come from the block kernels of knn_distance.cpp. A fused
// multiply-add would round the weighted sums once where they round twice, so
// contraction stays off here too, whatever the build flags allow.
#pragma GCC optimize("fp-contract=off", "no-trapping-math", "no-math-errno")

#include "src/imputer/knn_search.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "dravik/src/lib/pool.hpp"
#include "src/imputer/knn_distance.hpp"

namespace tesmo::knn {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Training rows per task when one query row's distances are split between
// tasks (few query rows against a large training matrix).
constexpr std::size_t kRowsPerDistanceTask = 8 * kBlock;

// --- ranking and the walk ------------------------------------------------------------------

struct Candidate {
  std::uint64_t key;  // order_key of the distance
  std::size_t row;
};
bool nearer(const Candidate& a, const Candidate& b) { return a.key < b.key; }

// The mean of each training column over the rows that have a value there,
// each worked out the first time a cell asks for it (rarely: only a cell
// whose neighbours all are at +inf does), once per search.
class ColumnMeans {
 public:
  explicit ColumnMeans(const Search& s)
      : s_(s), once_(std::make_unique<std::once_flag[]>(s.n_cols)), means_(s.n_cols) {}

  double operator()(std::size_t c) const {
    std::call_once(once_[c], [&] {
      const double* column = s_.train + c * s_.n_train;
      double sum = 0.0;
      std::uint64_t count = 0;
      for (std::size_t t = 0; t < s_.n_train; ++t) {
        if (present(column[t])) {
          sum += column[t];
          ++count;
        }
      }
      means_[c] = count == 0 ? kNaN : sum / static_cast<double>(count);
    });
    return means_[c];
  }

 private:
  const Search& s_;
  std::unique_ptr<std::once_flag[]> once_;
  mutable std::vector<double> means_;
};

// The weighted mean of one missing column, built up over the ranked training
// rows; `pos` is how far down the ranking it has read.
struct ColumnWalk {
  std::size_t col;
  std::size_t pos = 0;
  double total = 0.0, wsum = 0.0;
  std::uint64_t count = 0;
  bool near = false;  // a value came from a row at a finite distance
  bool done = false;

  // Reads ranked rows [pos, len); done once k values are in (at least one,
  // also for k = 0) or the ranking is exhausted.
  void advance(const Search& s, const Candidate* ranked, std::size_t len) {
    const double* column = s.train + col * s.n_train;
    while (!done && pos < len) {
      const Candidate& c = ranked[pos++];
      const double v = column[c.row];
      if (v != v) continue;
      const double d = from_order_key(c.key);
      const double w = weight_of(d, s.weights);
      near = near || d != kInf;
      total += v * w;
      wsum += w;
      ++count;
      if (count >= s.k) done = true;
    }
    if (pos == s.n_train) done = true;
  }
  // When every neighbour used is at +inf (and so, ranked last, is every other
  // training row with a value), no row is nearer than another, under either
  // weighting: the cell gets the mean of all the column's values, not that of
  // the rows that happen to come first in the tie. Under "distance" these are
  // exactly the cells whose weights all are 0.
  double value(const ColumnMeans& means) const {
    if (count == 0) return kNaN;
    return !near || wsum == 0.0 ? means(col) : total / wsum;
  }
};

// Per-task scratch, reused for every row the task handles.
struct Scratch {
  Query query;
  std::vector<std::size_t> missing;
  std::vector<Candidate> ranked;  // the ranking: a sorted prefix, then the unranked rest
  std::vector<std::uint8_t> in_prefix;
  std::vector<ColumnWalk> walks;
  std::uint64_t keys[kBlock];
};

class RowSearch {
 public:
  RowSearch(const Search& s, std::size_t query_rows)
      : s_(s), kernel_(kernel_for(s.distance)), means_(s) {
    const std::uint64_t n = s.n_train;
    const std::uint64_t need = std::min<std::uint64_t>(std::max<std::uint64_t>(s.k, 1), n);
    // Enough for every missing column to find its k values among the first
    // rows ranked, unless that column is sparse; those extend the ranking.
    first_rank_ = static_cast<std::size_t>(std::min<std::uint64_t>(n, 2 * need + 8));
    // With few query rows, one row's distances are split between tasks.
    split_distances_ = query_rows < static_cast<std::size_t>(dravik::pool::num_threads()) &&
                       s.n_train >= 2 * kRowsPerDistanceTask;
    // A bounded heap pays off when it keeps a small part of the rows.
    use_heap_ = !split_distances_ && first_rank_ * 4 < s.n_train;
  }

  void fill_row(const dravik::MatrixView& x, std::size_t i, dravik::Matrix& out,
                Scratch& sc) const {
    prepare(x, i, sc);
    if (sc.missing.empty()) return;
    std::size_t len = first_ranking(sc);
    sc.walks.clear();
    for (std::size_t c : sc.missing) sc.walks.push_back(ColumnWalk{c});
    bool pending = walk_all(sc, len);
    bool materialised = !use_heap_;
    while (pending && len < s_.n_train) {
      if (!materialised) {
        append_unranked(sc, len);
        materialised = true;
      }
      const std::size_t next = std::min(s_.n_train, 2 * len + first_rank_);
      rank(sc.ranked, len, next);
      len = next;
      pending = walk_all(sc, len);
    }
    for (const ColumnWalk& w : sc.walks) out(i, w.col) = w.value(means_);
  }

 private:
  void prepare(const dravik::MatrixView& x, std::size_t i, Scratch& sc) const {
    Query& q = sc.query;
    const std::size_t m = s_.n_cols;
    q.x.resize(m);
    sc.missing.clear();
    for (std::size_t j = 0; j < m; ++j) {
      q.x[j] = x(i, j);
      if (!present(q.x[j])) sc.missing.push_back(j);
    }
    if (sc.missing.empty()) return;
    q.present.clear();
    q.cat.clear();
    q.num.clear();
    if (s_.distance == Distance::NanEuclid) {
      for (std::size_t j = 0; j < m; ++j)
        if (present(q.x[j])) q.present.push_back(j);
    } else if (s_.distance == Distance::Gower) {
      for (std::uint64_t c : s_.gower.cat_cols)
        if (present(q.x[c])) q.cat.push_back({static_cast<std::size_t>(c), q.x[c]});
      for (std::uint64_t c : s_.gower.num_cols) {
        const double r = s_.gower.ranges[c];
        const double a = q.x[c] / r;
        if (present(a)) q.num.push_back({static_cast<std::size_t>(c), a, r});
      }
    }
  }

  // Distances of training rows [t0, t1) as candidates, into `to`.
  void distances(const Query& q, std::size_t t0, std::size_t t1, Candidate* to) const {
    std::uint64_t keys[kBlock];
    for (std::size_t b0 = t0; b0 < t1; b0 += kBlock) {
      const std::size_t nb = std::min(kBlock, t1 - b0);
      kernel_(s_, q, b0, nb, keys);
      for (std::size_t b = 0; b < nb; ++b) to[b0 - t0 + b] = {keys[b], b0 + b};
    }
  }

  void all_distances(Scratch& sc) const {
    const std::size_t n = s_.n_train;
    sc.ranked.resize(n);
    Candidate* to = sc.ranked.data();
    if (split_distances_) {
      const Query& q = sc.query;
      dravik::pool::for_each_range(0, (n + kRowsPerDistanceTask - 1) / kRowsPerDistanceTask, 1,
                                   [&](std::size_t lo, std::size_t hi) {
                                     for (std::size_t t = lo; t < hi; ++t) {
                                       const std::size_t t0 = t * kRowsPerDistanceTask;
                                       distances(q, t0, std::min(n, t0 + kRowsPerDistanceTask),
                                                 to + t0);
                                     }
                                   });
    } else {
      distances(sc.query, 0, n, to);
    }
  }

  // Sorts the nearest `first_rank_` rows to the front of sc.ranked; returns
  // how many are ranked.
  std::size_t first_ranking(Scratch& sc) const {
    const std::size_t n = s_.n_train, keep = first_rank_;
    if (!use_heap_) {
      all_distances(sc);
      rank(sc.ranked, 0, keep);
      return keep;
    }
    // One pass with a bounded max-heap of the nearest rows seen so far; most
    // rows are turned away by a single comparison with its top.
    std::vector<Candidate>& heap = sc.ranked;
    heap.clear();
    std::uint64_t top = 0;  // the key at the heap's top, once it is full
    for (std::size_t t0 = 0; t0 < n; t0 += kBlock) {
      const std::size_t nb = std::min(kBlock, n - t0);
      const std::uint64_t* keys = sc.keys;
      kernel_(s_, sc.query, t0, nb, sc.keys);
      std::size_t b = 0;
      for (; b < nb && heap.size() < keep; ++b) {
        heap.push_back({keys[b], t0 + b});
        std::push_heap(heap.begin(), heap.end(), nearer);
        top = heap.front().key;
      }
      auto offer = [&](std::size_t b) {
        if (keys[b] < top) {
          std::pop_heap(heap.begin(), heap.end(), nearer);
          heap.back() = {keys[b], t0 + b};
          std::push_heap(heap.begin(), heap.end(), nearer);
          top = heap.front().key;
        }
      };
      // Once the heap has settled, whole groups of four fail at once.
      for (; b + 4 <= nb; b += 4) {
        if (keys[b] >= top && keys[b + 1] >= top && keys[b + 2] >= top && keys[b + 3] >= top)
          continue;
        for (std::size_t l = b; l < b + 4; ++l) offer(l);
      }
      for (; b < nb; ++b) offer(b);
    }
    std::sort_heap(heap.begin(), heap.end(), nearer);
    return heap.size();
  }

  // After a heap ranking: every other training row, unranked, behind the
  // `len` ranked ones. Each has a key no smaller than any ranked row's (ties
  // rank either way).
  void append_unranked(Scratch& sc, std::size_t len) const {
    const std::size_t n = s_.n_train;
    sc.in_prefix.assign(n, 0);
    for (std::size_t r = 0; r < len; ++r) sc.in_prefix[sc.ranked[r].row] = 1;
    std::vector<Candidate> all(n);
    distances(sc.query, 0, n, all.data());
    sc.ranked.resize(len);
    for (const Candidate& c : all)
      if (!sc.in_prefix[c.row]) sc.ranked.push_back(c);
  }

  // Sorts the nearest rows of ranked[from, end) into ranked[from, to).
  static void rank(std::vector<Candidate>& ranked, std::size_t from, std::size_t to) {
    auto first = ranked.begin() + static_cast<std::ptrdiff_t>(from);
    auto last = ranked.begin() + static_cast<std::ptrdiff_t>(to);
    if (last != ranked.end()) std::nth_element(first, last, ranked.end(), nearer);
    std::sort(first, last, nearer);
  }

  // Advances every unfinished column over the first `len` ranked rows;
  // true when some column still needs rows beyond them.
  bool walk_all(Scratch& sc, std::size_t len) const {
    bool pending = false;
    for (ColumnWalk& w : sc.walks) {
      w.advance(s_, sc.ranked.data(), len);
      pending |= !w.done;
    }
    return pending;
  }

  const Search& s_;
  BlockKernel kernel_;
  std::size_t first_rank_ = 0;
  bool split_distances_ = false;
  bool use_heap_ = false;
  ColumnMeans means_;
};

}  // namespace

void fill_missing(const Search& s, const dravik::MatrixView& x, dravik::Matrix& out) {
  if (x.rows == 0 || x.cols == 0) return;
  // Only rows with a missing cell are searched for.
  std::vector<std::uint8_t> has_gap(x.rows, 0);
  dravik::pool::for_each_range(0, x.rows, 1024, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i)
      for (std::size_t j = 0; j < x.cols; ++j)
        if (!present(x(i, j))) {
          has_gap[i] = 1;
          break;
        }
  });
  std::vector<std::size_t> rows;
  for (std::size_t i = 0; i < x.rows; ++i)
    if (has_gap[i]) rows.push_back(i);
  if (rows.empty()) return;

  const RowSearch search(s, rows.size());
  dravik::pool::for_each_range(0, rows.size(), 1, [&](std::size_t lo, std::size_t hi) {
    Scratch sc;
    for (std::size_t r = lo; r < hi && !dravik::pool::cancelled(); ++r)
      search.fill_row(x, rows[r], out, sc);
  });
}

}  // namespace tesmo::knn
