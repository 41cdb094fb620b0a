// The column sums behind the means: one pass over the table on the pool,
// each column summed in row order whatever the memory order and thread count.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "dravik/src/lib/pool.hpp"
#include "src/imputer/simple.hpp"
#include "src/utils/simd.hpp"

namespace tesmo {
namespace {

using dravik::MatrixView;
using simd::cpu_relax;
using simd::f64x4;
using simd::i64x4;

// Bytes of the rows a task of the row-major sum takes at a time (see
// sum_row_blocks): small enough to stay in a core's own cache between
// counting and summing them, large enough that handing them out costs little.
constexpr std::size_t kSumBlockBytes = std::size_t{128} << 10;
// Below this many cells one task sums the whole table.
constexpr std::size_t kSumParallelCells = std::size_t{1} << 16;

// --- sums of row-major tables -------------------------------------------------------------
//
// Adding 0.0 for a missing cell leaves every sum exactly as skipping it would:
// a sum that starts at +0.0 never becomes -0.0 under round-to-nearest, and
// x + 0.0 == x for every other x. That keeps the loops free of branches, and
// lets the columns of a row sit in vector lanes: each lane is its own column's
// sum, so the additions are the same ones, in the same order, as one column at
// a time.

constexpr std::size_t kLanes = simd::kLanes<f64x4>;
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
    if constexpr (kSum) vs[k] = simd::load<f64x4>(s + k * kLanes);
    if constexpr (kCount) vc[k] = simd::load_count<i64x4>(c + k * kLanes);
  }
  for (std::size_t l = 0; l < tail; ++l) {
    if constexpr (kSum) ts[l] = s[kV * kLanes + l];
    if constexpr (kCount) tc[l] = c[kV * kLanes + l];
  }
  for (std::size_t i = 0; i < rows; ++i) {
    const double* row = base + static_cast<std::ptrdiff_t>(i) * rs;
    for (std::size_t k = 0; k < kV; ++k) {
      const f64x4 v = simd::load<f64x4>(row + k * kLanes);
      if constexpr (kSum) vs[k] += simd::present_or_zero(v);
      if constexpr (kCount) simd::tally(vc[k], v == v);
    }
    for (std::size_t l = 0; l < tail; ++l) {
      const double v = row[kV * kLanes + l];
      const bool present = v == v;
      if constexpr (kSum) ts[l] += present ? v : 0.0;
      if constexpr (kCount) tc[l] += present;
    }
  }
  for (std::size_t k = 0; k < kV; ++k) {
    if constexpr (kSum) simd::store(s + k * kLanes, vs[k]);
    if constexpr (kCount) simd::store_count(c + k * kLanes, vc[k]);
  }
  for (std::size_t l = 0; l < tail; ++l) {
    if constexpr (kSum) s[kV * kLanes + l] = ts[l];
    if constexpr (kCount) c[kV * kLanes + l] = tc[l];
  }
}

// scan_chunk for w <= 2 * kLanes columns `cs` cells apart.
template <bool kSum, bool kCount>
[[gnu::always_inline]] inline void scan_strided(const double* base, std::ptrdiff_t rs,
                                                std::ptrdiff_t cs, std::size_t rows, std::size_t w,
                                                double* s, std::uint64_t* c) {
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
    const double* base =
        x.data + static_cast<std::ptrdiff_t>(r0) * x.row_stride + static_cast<std::ptrdiff_t>(c0);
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
template <bool kSum, bool kCount>
TESMO_TARGET_AVX2 void scan_rows_avx2(const MatrixView& x, std::size_t r0, std::size_t r1,
                                      double* s, std::uint64_t* c) {
  scan_rows_body<kSum, kCount>(x, r0, r1, s, c, std::make_index_sequence<kScanVectors + 1>{});
}

using ScanRows = void (*)(const MatrixView&, std::size_t, std::size_t, double*, std::uint64_t*);

template <bool kSum, bool kCount>
ScanRows scan_rows() {
  return simd::pick_build<ScanRows>(&scan_rows_baseline<kSum, kCount>,
                                    &scan_rows_avx2<kSum, kCount>);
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
  const std::size_t block = std::max<std::size_t>(1, kSumBlockBytes / (x.cols * sizeof(double)));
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

}  // namespace

ColumnSums column_sums(const MatrixView& x, const std::vector<std::uint64_t>& unneeded) {
  ColumnSums out{std::vector<double>(x.cols, 0.0), std::vector<std::uint64_t>(x.cols, 0)};
  if (x.rows == 0 || x.cols == 0) return out;
  double* s = out.sums.data();
  std::uint64_t* c = out.present.data();

  if (x.row_stride == 1) {
    // Column-major, or one column of consecutive cells: each column is one
    // contiguous run, summed by its own task.
    std::vector<char> skip(x.cols, 0);
    for (std::uint64_t j : unneeded)
      if (j < x.cols) skip[j] = 1;
    dravik::pool::for_each_index(0, x.cols, [&](std::size_t j) {
      if (skip[j]) return;
      sum_contiguous_column(x.data + static_cast<std::ptrdiff_t>(j) * x.col_stride, x.rows, s[j],
                            c[j]);
    });
    return out;
  }
  sum_row_blocks(x, s, c);
  return out;
}

}  // namespace tesmo
