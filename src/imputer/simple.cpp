#include "src/imputer/simple.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "dravik/src/lib/failure.hpp"
#include "dravik/src/lib/label.hpp"
#include "dravik/src/lib/nan_columns.hpp"
#include "dravik/src/lib/pool.hpp"
#include "src/utils/errors.hpp"

namespace tesmo {
namespace {

using dravik::Layout;
using dravik::Matrix;
using dravik::MatrixView;

// Cells per task of the parallel fill: large enough that spawning costs
// nothing next to the copying, small enough to spread a mid-sized table.
constexpr std::size_t kFillCellsPerTask = 1 << 16;
// Bytes of the rows a task of the row-major sum takes at a time (see
// sum_row_blocks): small enough to stay in a core's own cache between
// counting and summing them, large enough that handing them out costs little.
constexpr std::size_t kSumBlockBytes = std::size_t{128} << 10;
// Below this many cells one task sums the whole table.
constexpr std::size_t kSumParallelCells = std::size_t{1} << 16;

std::string index_out_of_bounds(std::size_t len, std::size_t index) {
  return "index out of bounds: the len is " + std::to_string(len) + " but the index is " +
         std::to_string(index);
}

// --- sums of row-major tables -------------------------------------------------------------
//
// Adding 0.0 for a missing cell leaves every sum exactly as skipping it would:
// a sum that starts at +0.0 never becomes -0.0 under round-to-nearest, and
// x + 0.0 == x for every other x. That keeps the loops free of branches, and
// lets the columns of a row sit in vector lanes: each lane is its own column's
// sum, so the additions are the same ones, in the same order, as one column at
// a time.

using f64x4 = double __attribute__((vector_size(32)));
using i64x4 = std::int64_t __attribute__((vector_size(32)));
constexpr std::size_t kLanes = 4;
// Vectors of running sums (or counts) held in registers through a pass.
constexpr std::size_t kScanVectors = 8;
constexpr std::size_t kScanColumns = kLanes * kScanVectors;

// Adds rows [0, rows) of kV * kLanes + tail columns, starting at `base` and
// `rs` cells apart, to the running sums s (kSum) and counts c (kCount).
template <bool kSum, bool kCount, std::size_t kV>
[[gnu::always_inline]] inline void scan_chunk(const double* base, std::ptrdiff_t rs,
                                              std::size_t rows, std::size_t tail, double* s,
                                              std::uint64_t* c) {
  f64x4 vs[kV ? kV : 1];
  i64x4 vc[kV ? kV : 1];
  double ts[kLanes] = {};
  std::uint64_t tc[kLanes] = {};
  for (std::size_t k = 0; k < kV; ++k) {
    if constexpr (kSum) std::memcpy(&vs[k], s + k * kLanes, sizeof(f64x4));
    if constexpr (kCount) std::memcpy(&vc[k], c + k * kLanes, sizeof(i64x4));
  }
  for (std::size_t l = 0; l < tail; ++l) {
    if constexpr (kSum) ts[l] = s[kV * kLanes + l];
    if constexpr (kCount) tc[l] = c[kV * kLanes + l];
  }
  for (std::size_t i = 0; i < rows; ++i) {
    const double* row = base + static_cast<std::ptrdiff_t>(i) * rs;
    for (std::size_t k = 0; k < kV; ++k) {
      f64x4 v;
      std::memcpy(&v, row + k * kLanes, sizeof v);
      const i64x4 present = v == v;
      if constexpr (kSum) vs[k] += reinterpret_cast<f64x4>(reinterpret_cast<i64x4>(v) & present);
      if constexpr (kCount) vc[k] -= present;  // a present lane is -1
    }
    for (std::size_t l = 0; l < tail; ++l) {
      const double v = row[kV * kLanes + l];
      const bool present = v == v;
      if constexpr (kSum) ts[l] += present ? v : 0.0;
      if constexpr (kCount) tc[l] += present;
    }
  }
  for (std::size_t k = 0; k < kV; ++k) {
    if constexpr (kSum) std::memcpy(s + k * kLanes, &vs[k], sizeof(f64x4));
    if constexpr (kCount) std::memcpy(c + k * kLanes, &vc[k], sizeof(i64x4));
  }
  for (std::size_t l = 0; l < tail; ++l) {
    if constexpr (kSum) s[kV * kLanes + l] = ts[l];
    if constexpr (kCount) c[kV * kLanes + l] = tc[l];
  }
}

// scan_chunk for w <= 2 * kLanes columns `cs` cells apart.
template <bool kSum, bool kCount>
[[gnu::always_inline]] inline void scan_strided(const double* base, std::ptrdiff_t rs,
                                                std::ptrdiff_t cs, std::size_t rows,
                                                std::size_t w, double* s, std::uint64_t* c) {
  double ls[2 * kLanes] = {};
  std::uint64_t lc[2 * kLanes] = {};
  for (std::size_t k = 0; k < w; ++k) {
    if constexpr (kSum) ls[k] = s[k];
    if constexpr (kCount) lc[k] = c[k];
  }
  for (std::size_t i = 0; i < rows; ++i) {
    const double* row = base + static_cast<std::ptrdiff_t>(i) * rs;
    for (std::size_t k = 0; k < w; ++k) {
      const double v = row[static_cast<std::ptrdiff_t>(k) * cs];
      const bool present = v == v;
      if constexpr (kSum) ls[k] += present ? v : 0.0;
      if constexpr (kCount) lc[k] += present;
    }
  }
  for (std::size_t k = 0; k < w; ++k) {
    if constexpr (kSum) s[k] = ls[k];
    if constexpr (kCount) c[k] = lc[k];
  }
}

// scan_chunk over every column of rows [r0, r1), kScanColumns at a time.
template <bool kSum, bool kCount, std::size_t... kV>
[[gnu::always_inline]] inline void scan_rows_body(const MatrixView& x, std::size_t r0,
                                                  std::size_t r1, double* s, std::uint64_t* c,
                                                  std::index_sequence<kV...>) {
  if (x.col_stride != 1) {
    // A strided view, one cell at a time: a narrow one with its sums in
    // registers, a wide one through the arrays of sums (in the first-level cache).
    constexpr std::size_t kW = 2 * kLanes;
    const double* base = x.data + static_cast<std::ptrdiff_t>(r0) * x.row_stride;
    if (x.cols <= kW) {
      scan_strided<kSum, kCount>(base, x.row_stride, x.col_stride, r1 - r0, x.cols, s, c);
      return;
    }
    for (std::size_t i = r0; i < r1; ++i)
      for (std::size_t j = 0; j < x.cols; ++j) {
        const double v = x(i, j);
        const bool present = v == v;
        if constexpr (kSum) s[j] += present ? v : 0.0;
        if constexpr (kCount) c[j] += present;
      }
    return;
  }
  for (std::size_t c0 = 0; c0 < x.cols; c0 += kScanColumns) {
    const std::size_t w = std::min(kScanColumns, x.cols - c0);
    const double* base = x.data + static_cast<std::ptrdiff_t>(r0) * x.row_stride +
                         static_cast<std::ptrdiff_t>(c0);
    double* sc = kSum ? s + c0 : nullptr;  // the pointer not asked for may be null
    std::uint64_t* cc = kCount ? c + c0 : nullptr;
    ((w / kLanes == kV
          ? scan_chunk<kSum, kCount, kV>(base, x.row_stride, r1 - r0, w % kLanes, sc, cc)
          : void()),
     ...);
  }
}

// The same scans built for the baseline and for AVX2.
template <bool kSum, bool kCount>
void scan_rows_baseline(const MatrixView& x, std::size_t r0, std::size_t r1, double* s,
                        std::uint64_t* c) {
  scan_rows_body<kSum, kCount>(x, r0, r1, s, c, std::make_index_sequence<kScanVectors + 1>{});
}
#if defined(__x86_64__)
template <bool kSum, bool kCount>
[[gnu::target("avx2")]] void scan_rows_avx2(const MatrixView& x, std::size_t r0, std::size_t r1,
                                            double* s, std::uint64_t* c) {
  scan_rows_body<kSum, kCount>(x, r0, r1, s, c, std::make_index_sequence<kScanVectors + 1>{});
}
#endif

using ScanRows = void (*)(const MatrixView&, std::size_t, std::size_t, double*, std::uint64_t*);

template <bool kSum, bool kCount>
ScanRows scan_rows() {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return &scan_rows_avx2<kSum, kCount>;
#endif
  return &scan_rows_baseline<kSum, kCount>;
}

void cpu_relax() {
#if defined(__x86_64__)
  __builtin_ia32_pause();
#endif
}

// Pauses spent waiting for the block before one's own (a few tens of
// microseconds, several times what adding a cached block takes) before a
// waiting task adds that block itself.
constexpr unsigned kSumPatience = 512;

// Sums a row-major or strided table. Blocks of rows are handed out in order.
// The task that takes a block first counts its present cells, which brings
// the block into its core's cache; then it waits until the block before has
// been added to the running sums and adds its own. Every line is fetched from
// memory once, by one core; every column's sum still runs through the rows in
// order; and the waits are short, since adding a cached block takes a
// fraction of the time fetching it does. A task that the system stops
// between counting and adding its block (which happens on shared virtual
// machines) would stall the chain, so a task that has waited too long adds
// that block itself: each block is added once, by whichever task claims it.
void sum_row_blocks(const MatrixView& x, double* s, std::uint64_t* c) {
  const std::size_t block =
      std::max<std::size_t>(1, kSumBlockBytes / (x.cols * sizeof(double)));
  const std::size_t blocks = (x.rows + block - 1) / block;
  const std::size_t tasks =
      std::min(blocks, static_cast<std::size_t>(std::max(1, dravik::pool::num_threads())));
  if (tasks == 1 || x.size() < kSumParallelCells) {
    scan_rows<true, true>()(x, 0, x.rows, s, c);
    return;
  }
  const ScanRows count = scan_rows<false, true>(), add = scan_rows<true, false>();
  std::vector<std::atomic<bool>> claimed(blocks);  // value-initialised: all false
  std::atomic<std::size_t> next{0}, summed{0};
  std::mutex merge;

  // Adds block b to the sums unless another task has claimed it.
  auto try_add = [&](std::size_t b) {
    if (claimed[b].exchange(true, std::memory_order_acq_rel)) return;
    const std::size_t r0 = b * block;
    add(x, r0, std::min(x.rows, r0 + block), s, nullptr);
    summed.store(b + 1, std::memory_order_release);
  };
  // Returns once block b has been added.
  auto add_in_turn = [&](std::size_t b) {
    std::size_t seen = summed.load(std::memory_order_acquire);
    for (unsigned spins = 0; seen <= b;) {
      if (seen == b || spins >= kSumPatience) {
        try_add(seen);
        spins = 0;
      } else {
        cpu_relax();
        ++spins;
      }
      const std::size_t now = summed.load(std::memory_order_acquire);
      if (now != seen) spins = 0;
      seen = now;
    }
  };

  dravik::pool::for_each_index(0, tasks, [&](std::size_t) {
    std::vector<std::uint64_t> present(x.cols, 0);  // before taking a block: may throw
    // A cancelled task stops before it claims a block: every claimed block is
    // still added, so no task waits for one that nobody adds.
    while (!dravik::pool::cancelled()) {
      const std::size_t b = next.fetch_add(1, std::memory_order_relaxed);
      if (b >= blocks) break;
      const std::size_t r0 = b * block;
      count(x, r0, std::min(x.rows, r0 + block), nullptr, present.data());
      add_in_turn(b);
    }
    std::lock_guard<std::mutex> lock(merge);
    for (std::size_t j = 0; j < x.cols; ++j) c[j] += present[j];
  });
}

// Adds n cells that follow each other in memory to the running sum s and
// count c of their column.
void sum_contiguous_column(const double* p, std::size_t n, double& s, std::uint64_t& c) {
  double sum = s;
  std::uint64_t count = c;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = p[i];
    const bool present = v == v;
    sum += present ? v : 0.0;
    count += present;
  }
  s = sum;
  c = count;
}

// The most frequent code among the present cells of column k; ties go to the
// smallest code so that a fit gives the same result in every run.
double column_mode(const MatrixView& x, std::size_t k) {
  std::unordered_map<std::uint64_t, std::uint64_t> counts;
  for (std::size_t i = 0; i < x.rows; ++i) {
    const double v = x(i, k);
    if (v == v) ++counts[dravik::cell_code(v)];
  }
  if (counts.empty())
    throw Error(InvalidOperation{"computing mode on empty column: " + std::to_string(k)});
  std::uint64_t best = 0, best_count = 0;
  for (const auto& [code, count] : counts) {
    if (count > best_count || (count == best_count && code < best)) {
      best = code;
      best_count = count;
    }
  }
  return static_cast<double>(best);
}

// Copies x into out, a missing cell of column j becoming fill[j]. Rows are
// split between tasks; each task writes only its own rows.
void fill_rows(const MatrixView& x, Matrix& out, const std::vector<double>& fill) {
  const std::size_t rows = x.rows, cols = x.cols;
  if (rows == 0 || cols == 0) return;
  const std::size_t grain = std::max<std::size_t>(1, kFillCellsPerTask / cols);
  const double* f = fill.data();
  double* o = out.data();

  if (x.is_row_major() && out.layout() == Layout::RowMajor) {
    const double* in = x.data;
    dravik::pool::for_each_range(0, rows, grain, [=](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) {
        const double* src = in + i * cols;
        double* dst = o + i * cols;
        for (std::size_t j = 0; j < cols; ++j) {
          const double v = src[j];
          dst[j] = v == v ? v : f[j];
        }
      }
    });
    return;
  }
  if (x.row_stride == 1 && out.layout() == Layout::ColMajor) {
    dravik::pool::for_each_range(0, rows, grain, [=, &x](std::size_t lo, std::size_t hi) {
      for (std::size_t j = 0; j < cols; ++j) {
        const double* src = x.data + static_cast<std::ptrdiff_t>(j) * x.col_stride;
        double* dst = o + j * rows;
        const double fj = f[j];
        for (std::size_t i = lo; i < hi; ++i) {
          const double v = src[i];
          dst[i] = v == v ? v : fj;
        }
      }
    });
    return;
  }
  const std::ptrdiff_t ors = out.row_stride(), ocs = out.col_stride();
  dravik::pool::for_each_range(0, rows, grain, [=, &x](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      for (std::size_t j = 0; j < cols; ++j) {
        const double v = x(i, j);
        o[static_cast<std::ptrdiff_t>(i) * ors + static_cast<std::ptrdiff_t>(j) * ocs] =
            v == v ? v : f[j];
      }
    }
  });
}

bool has_missing(const MatrixView& x, std::size_t c0) {
  for (std::size_t i = 0; i < x.rows; ++i)
    for (std::size_t j = c0; j < x.cols; ++j)
      if (std::isnan(x(i, j))) return true;
  return false;
}

}  // namespace

ColumnSums column_sums(const MatrixView& x) {
  ColumnSums out{std::vector<double>(x.cols, 0.0), std::vector<std::uint64_t>(x.cols, 0)};
  if (x.rows == 0 || x.cols == 0) return out;
  double* s = out.sums.data();
  std::uint64_t* c = out.present.data();

  if (x.row_stride == 1) {
    // Column-major, or one column of consecutive cells: each column is one
    // contiguous run, summed by its own task.
    dravik::pool::for_each_index(0, x.cols, [&](std::size_t j) {
      sum_contiguous_column(x.data + static_cast<std::ptrdiff_t>(j) * x.col_stride, x.rows, s[j],
                            c[j]);
    });
    return out;
  }
  sum_row_blocks(x, s, c);
  return out;
}

SimpleImputer SimpleImputer::make(const std::optional<std::string>& encoding) {
  SimpleImputer s;
  s.string_encoding = process_labelencoding(encoding);
  return s;
}

void SimpleImputer::fit_impl(const MatrixView& x,
                             const std::optional<std::vector<std::uint64_t>>& categorical) {
  fit_from_sums(x, column_sums(x), categorical);
}

void SimpleImputer::fit_checked(const MatrixView& x,
                                const std::optional<std::vector<std::uint64_t>>& categorical) {
  ColumnSums sums = column_sums(x);
  std::vector<std::uint64_t> empty;
  for (std::size_t j = 0; j < x.cols; ++j)
    if (sums.present[j] == 0) empty.push_back(j);
  if (!empty.empty())
    throw dravik::Failure(dravik::PyKind::ValueError, dravik::all_empty_message(empty));
  fit_from_sums(x, sums, categorical);
}

void SimpleImputer::fit_from_sums(const MatrixView& x, const ColumnSums& sums,
                                  const std::optional<std::vector<std::uint64_t>>& categorical) {
  const double n = static_cast<double>(x.rows);
  std::vector<double> means(x.cols);
  for (std::size_t j = 0; j < x.cols; ++j)
    means[j] = sums.sums[j] / (n - static_cast<double>(x.rows - sums.present[j]));

  if (categorical && !categorical->empty()) {
    const std::vector<std::uint64_t>& cols = *categorical;
    for (std::uint64_t k : cols)
      if (k >= x.cols) throw dravik::InternalError(index_out_of_bounds(x.cols, k));
    std::vector<double> modes(cols.size());
    std::vector<std::optional<Error>> errors(cols.size());
    dravik::pool::for_each_index(0, cols.size(), [&](std::size_t t) {
      try {
        modes[t] = column_mode(x, static_cast<std::size_t>(cols[t]));
      } catch (const Error& e) {
        errors[t] = e;
      }
    });
    for (const auto& e : errors)
      if (e) throw *e;
    for (std::size_t t = 0; t < cols.size(); ++t) means[cols[t]] = modes[t];
  }
  sample_means = std::move(means);
}

Matrix SimpleImputer::impute(const MatrixView& x) const {
  Matrix out = Matrix::uninit(x.rows, x.cols, Layout::RowMajor);
  impute_into(x, out);
  return out;
}

void SimpleImputer::impute_into(const MatrixView& x, Matrix& out) const {
  if (out.rows() != x.rows || out.cols() != x.cols) {
    throw Error(ShapeMismatch{"incompatible shapes: (" + std::to_string(x.rows) + ", " +
                              std::to_string(x.cols) + ") into (" + std::to_string(out.rows()) +
                              ", " + std::to_string(out.cols()) + ")"});
  }
  const std::size_t known = sample_means ? std::min(sample_means->size(), x.cols) : 0;
  if (known < x.cols && has_missing(x, known)) {
    if (!sample_means) throw Error(NotFitted{});
    // A caller that compares column counts first never gets here.
    for (std::size_t i = 0; i < x.rows; ++i)
      for (std::size_t j = known; j < x.cols; ++j)
        if (std::isnan(x(i, j)))
          throw dravik::InternalError(index_out_of_bounds(sample_means->size(), j));
  }
  // Columns without a fill value hold no missing cell, so NaN there is never used.
  std::vector<double> fill(x.cols, std::numeric_limits<double>::quiet_NaN());
  if (known) std::copy(sample_means->begin(), sample_means->begin() + known, fill.begin());
  fill_rows(x, out, fill);
}

void SimpleImputer::write_state(dravik::StateWriter& w) const {
  w.tag(sample_means.has_value());
  if (sample_means) w.f64_seq(*sample_means);
  dravik::write_string_encoding(w, string_encoding);
  w.boolean(is_fitted);
}

SimpleImputer SimpleImputer::read_state(dravik::StateReader& r) {
  SimpleImputer s;
  if (r.tag()) s.sample_means = r.f64_seq();
  s.string_encoding = dravik::read_string_encoding(r);
  s.is_fitted = r.boolean();
  return s;
}

}  // namespace tesmo
