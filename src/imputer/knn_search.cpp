// Results must not depend on how the compiler schedules the arithmetic: a
// fused multiply-add rounds once where the distances round twice, so
// contraction stays off whatever the build flags allow. Floating-point traps
// are never enabled here, so the kernels may compute both sides of a
// selection (which is what lets their loops run in vector lanes), and the
// square root of a sum of squares never needs errno; no value changes by that.
#pragma GCC optimize("fp-contract=off", "no-trapping-math", "no-math-errno")

#include "src/imputer/knn_search.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "dravik/src/lib/pool.hpp"

namespace tesmo::knn {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The penalty of a column missing in both rows (0.333 exactly as written,
// not one third).
constexpr double kBothMissing = 0.333;

// Training rows compared with a query row per kernel call: the block's
// running sums stay in L1 while every column of the block is streamed.
constexpr std::size_t kBlock = 256;
// Training rows per task when one query row's distances are split between
// tasks (few query rows against a large training matrix).
constexpr std::size_t kRowsPerDistanceTask = 8 * kBlock;

bool present(double v) { return v == v; }

double larger_of(double v, double w) { return v > w ? v : w; }

// --- one pair of rows -----------------------------------------------------------------

}  // namespace

double nan_euclid(Row x, Row y) {
  const std::size_t n = x.len;
  double s = 0.0;
  std::uint64_t p = 0;
  for (std::size_t j = 0; j < n; ++j) {
    const double a = x[j], b = y[j];
    if (present(a) && present(b)) {
      const double d = a - b;
      s += d * d;
      ++p;
    }
  }
  if (n == 0 || p == 0) return kInf;
  return s * (static_cast<double>(n) / static_cast<double>(p));
}

double expected_distance(Row x, Row y) {
  const std::size_t n = x.len;
  if (n == 0) return 0.0;
  double penalty = 0.0, q = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    const double a = x[j], b = y[j];
    const bool pa = present(a), pb = present(b);
    if (!pa && !pb) {
      penalty += kBothMissing;
    } else if (pa != pb) {
      const double v = pa ? a : b;
      penalty += larger_of(v, 1.0 - v);
    } else {
      const double d = a - b;
      q += d * d;
    }
  }
  return penalty + std::sqrt(q);
}

double gower(Row x, Row y, const GowerColumns& g) {
  double s = 0.0;
  std::uint64_t p = 0;
  for (std::uint64_t c : g.cat_cols) {
    const double a = x[c], b = y[c];
    if (present(a) && present(b)) {
      const double d = std::fabs(a - b);
      s += d < 1.0 ? d : 1.0;  // a NaN difference (two infinities) counts 1
      ++p;
    }
  }
  for (std::uint64_t c : g.num_cols) {
    const double r = g.ranges[c];
    const double a = x[c] / r, b = y[c] / r;
    if (present(a) && present(b)) {
      s += std::fabs(a - b);
      ++p;
    }
  }
  if (p == 0) return kInf;
  return s / static_cast<double>(p);
}

namespace {

// --- a query row against a block of training rows ---------------------------------------
//
// Each kernel writes dist[b], the distance from the query to training row
// t0 + b, for b < nb <= kBlock. Lane b adds its terms in the order the
// one-pair function adds them; where that function skips a term the lane adds
// +0.0, which leaves every sum unchanged (sums start at +0.0 and no term is
// -0.0, so none can turn into -0.0).

struct CatTerm {
  std::size_t col;
  double x;
};
struct NumTerm {
  std::size_t col;
  double a;  // the query's value divided by the range
  double range;
};

// A query row prepared for the kernels.
struct Query {
  std::vector<double> x;             // the row's cells, gathered
  std::vector<std::size_t> present;  // nan_euclid: the columns the row has
  std::vector<CatTerm> cat;          // gower: categorical columns the row has
  std::vector<NumTerm> num;          // gower: other columns whose scaled value is a number
};

[[gnu::always_inline]] inline void nan_euclid_block(const Search& s, const Query& q, std::size_t t0,
                                                    std::size_t nb, double* dist) {
  double sum[kBlock], shared[kBlock];
  for (std::size_t b = 0; b < nb; ++b) sum[b] = shared[b] = 0.0;
  for (std::size_t j : q.present) {
    const double xj = q.x[j];
    const double* y = s.train + j * s.n_train + t0;
    for (std::size_t b = 0; b < nb; ++b) {
      const double v = y[b];
      const bool pv = v == v;
      const double d = xj - v;
      sum[b] += pv ? d * d : 0.0;
      shared[b] += pv ? 1.0 : 0.0;
    }
  }
  const double n = static_cast<double>(s.n_cols);
  for (std::size_t b = 0; b < nb; ++b) dist[b] = shared[b] == 0.0 ? kInf : sum[b] * (n / shared[b]);
}

[[gnu::always_inline]] inline void expected_block(const Search& s, const Query& q, std::size_t t0,
                                                  std::size_t nb, double* dist) {
  double penalty[kBlock], sq[kBlock];
  for (std::size_t b = 0; b < nb; ++b) penalty[b] = sq[b] = 0.0;
  for (std::size_t j = 0; j < s.n_cols; ++j) {
    const double xj = q.x[j];
    const double* y = s.train + j * s.n_train + t0;
    if (xj != xj) {
      for (std::size_t b = 0; b < nb; ++b) {
        const double v = y[b];
        const double w = 1.0 - v;
        penalty[b] += v == v ? (v > w ? v : w) : kBothMissing;
      }
    } else {
      const double own = larger_of(xj, 1.0 - xj);
      for (std::size_t b = 0; b < nb; ++b) {
        const double v = y[b];
        const bool pv = v == v;
        const double d = xj - v;
        sq[b] += pv ? d * d : 0.0;
        penalty[b] += pv ? 0.0 : own;
      }
    }
  }
  for (std::size_t b = 0; b < nb; ++b) dist[b] = penalty[b] + std::sqrt(sq[b]);
}

[[gnu::always_inline]] inline void gower_block(const Search& s, const Query& q, std::size_t t0,
                                               std::size_t nb, double* dist) {
  double sum[kBlock], counted[kBlock];
  for (std::size_t b = 0; b < nb; ++b) sum[b] = counted[b] = 0.0;
  for (const CatTerm& t : q.cat) {
    const double* y = s.train + t.col * s.n_train + t0;
    const double x = t.x;
    for (std::size_t b = 0; b < nb; ++b) {
      const double v = y[b];
      const bool pv = v == v;
      const double d = std::fabs(x - v);
      sum[b] += pv ? (d < 1.0 ? d : 1.0) : 0.0;
      counted[b] += pv ? 1.0 : 0.0;
    }
  }
  for (const NumTerm& t : q.num) {
    const double* y = s.train + t.col * s.n_train + t0;
    const double a = t.a, range = t.range;
    for (std::size_t b = 0; b < nb; ++b) {
      const double v = y[b] / range;
      const bool pv = v == v;
      sum[b] += pv ? std::fabs(a - v) : 0.0;
      counted[b] += pv ? 1.0 : 0.0;
    }
  }
  for (std::size_t b = 0; b < nb; ++b) dist[b] = counted[b] == 0.0 ? kInf : sum[b] / counted[b];
}

template <Distance D>
[[gnu::always_inline]] inline void block_body(const Search& s, const Query& q, std::size_t t0,
                                              std::size_t nb, double* dist) {
  if constexpr (D == Distance::NanEuclid)
    nan_euclid_block(s, q, t0, nb, dist);
  else if constexpr (D == Distance::ExpectedDistance)
    expected_block(s, q, t0, nb, dist);
  else
    gower_block(s, q, t0, nb, dist);
}

// The same kernels built for the baseline and for AVX2 (AVX2 alone: no FMA).
template <Distance D>
void block_baseline(const Search& s, const Query& q, std::size_t t0, std::size_t nb, double* dist) {
  block_body<D>(s, q, t0, nb, dist);
}
template <Distance D>
[[gnu::target("avx2")]] void block_avx2(const Search& s, const Query& q, std::size_t t0,
                                        std::size_t nb, double* dist) {
  block_body<D>(s, q, t0, nb, dist);
}

using BlockKernel = void (*)(const Search&, const Query&, std::size_t, std::size_t, double*);

BlockKernel kernel_for(Distance d) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  switch (d) {
    case Distance::NanEuclid:
      return avx2 ? &block_avx2<Distance::NanEuclid> : &block_baseline<Distance::NanEuclid>;
    case Distance::ExpectedDistance:
      return avx2 ? &block_avx2<Distance::ExpectedDistance>
                  : &block_baseline<Distance::ExpectedDistance>;
    case Distance::Gower:
      break;
  }
  return avx2 ? &block_avx2<Distance::Gower> : &block_baseline<Distance::Gower>;
}

// --- ranking and the walk ------------------------------------------------------------------

struct Candidate {
  std::uint64_t key;  // order_key of the distance
  std::size_t row;
};
bool nearer(const Candidate& a, const Candidate& b) { return a.key < b.key; }

// The weighted mean of one missing column, built up over the ranked training
// rows; `pos` is how far down the ranking it has read.
struct ColumnWalk {
  std::size_t col;
  std::size_t pos = 0;
  double total = 0.0, wsum = 0.0;
  std::uint64_t count = 0;
  bool done = false;

  // Reads ranked rows [pos, len); done once k values are in (at least one,
  // also for k = 0) or the ranking is exhausted.
  void advance(const Search& s, const Candidate* ranked, std::size_t len) {
    const double* column = s.train + col * s.n_train;
    while (!done && pos < len) {
      const Candidate& c = ranked[pos++];
      const double v = column[c.row];
      if (v != v) continue;
      const double w = weight_of(from_order_key(c.key), s.weights);
      total += v * w;
      wsum += w;
      ++count;
      if (count >= s.k) done = true;
    }
    if (pos == s.n_train) done = true;
  }
  double value() const { return count == 0 ? kNaN : total / wsum; }
};

// Per-task scratch, reused for every row the task handles.
struct Scratch {
  Query query;
  std::vector<std::size_t> missing;
  std::vector<Candidate> ranked;  // the ranking: a sorted prefix, then the unranked rest
  std::vector<std::uint8_t> in_prefix;
  std::vector<ColumnWalk> walks;
  double dist[kBlock];
};

class RowSearch {
 public:
  RowSearch(const Search& s, std::size_t query_rows) : s_(s), kernel_(kernel_for(s.distance)) {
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
    for (const ColumnWalk& w : sc.walks) out(i, w.col) = w.value();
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
    double dist[kBlock];
    for (std::size_t b0 = t0; b0 < t1; b0 += kBlock) {
      const std::size_t nb = std::min(kBlock, t1 - b0);
      kernel_(s_, q, b0, nb, dist);
      for (std::size_t b = 0; b < nb; ++b) to[b0 - t0 + b] = {order_key(dist[b]), b0 + b};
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
    for (std::size_t t0 = 0; t0 < n; t0 += kBlock) {
      const std::size_t nb = std::min(kBlock, n - t0);
      kernel_(s_, sc.query, t0, nb, sc.dist);
      std::size_t b = 0;
      for (; b < nb && heap.size() < keep; ++b) {
        heap.push_back({order_key(sc.dist[b]), t0 + b});
        std::push_heap(heap.begin(), heap.end(), nearer);
      }
      for (; b < nb; ++b) {
        const std::uint64_t key = order_key(sc.dist[b]);
        if (key < heap.front().key) {
          std::pop_heap(heap.begin(), heap.end(), nearer);
          heap.back() = {key, t0 + b};
          std::push_heap(heap.begin(), heap.end(), nearer);
        }
      }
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
    for (std::size_t r = lo; r < hi; ++r) search.fill_row(x, rows[r], out, sc);
  });
}

}  // namespace tesmo::knn
