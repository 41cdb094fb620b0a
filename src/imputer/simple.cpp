#include "src/imputer/simple.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <limits>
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
// Columns summed together by one task of a row-major table wide enough to
// give every worker such a group: eight doubles are one cache line, so each
// task fetches lines of its own.
constexpr std::size_t kSumColumnsPerTask = 8;
// Bytes of a narrow row-major table copied column by column at a time (see
// column_sums); small enough for the copy to stay in the shared cache.
constexpr std::size_t kSumBlockBytes = std::size_t{8} << 20;
// Rows per task of that copy.
constexpr std::size_t kCopyRowsPerTask = 512;
// Below this many cells one task sums the whole table.
constexpr std::size_t kSumParallelCells = std::size_t{1} << 16;

std::string index_out_of_bounds(std::size_t len, std::size_t index) {
  return "index out of bounds: the len is " + std::to_string(len) + " but the index is " +
         std::to_string(index);
}

// Adds the cells of rows [r0, r1) and columns [c0, c0 + w) to the running
// sums s and counts c of those columns. Adding 0.0 for a missing cell leaves
// every sum exactly as skipping it would: a sum that starts at +0.0 never
// becomes -0.0 under round-to-nearest, and x + 0.0 == x for every other x.
// That keeps the loop free of branches. kWidth, when not 0, is w known at
// compile time: the accumulators then live in registers for the whole pass.
template <bool kUnitColStride, std::size_t kWidth>
void sum_rows(const MatrixView& x, std::size_t r0, std::size_t r1, std::size_t c0, std::size_t w,
              double* s, std::uint64_t* c) {
  const std::ptrdiff_t cs = kUnitColStride ? 1 : x.col_stride;
  const std::size_t width = kWidth ? kWidth : w;
  // Local accumulators: tasks next to each other would otherwise write to
  // the same cache lines of the result on every row.
  double ls[kSumColumnsPerTask];
  std::uint64_t lc[kSumColumnsPerTask];
  for (std::size_t k = 0; k < width; ++k) {
    ls[k] = s[k];
    lc[k] = c[k];
  }
  for (std::size_t i = r0; i < r1; ++i) {
    const double* row = x.data + static_cast<std::ptrdiff_t>(i) * x.row_stride +
                        static_cast<std::ptrdiff_t>(c0) * cs;
    for (std::size_t k = 0; k < width; ++k) {
      const double v = row[static_cast<std::ptrdiff_t>(k) * cs];
      const bool present = v == v;
      ls[k] += present ? v : 0.0;
      lc[k] += present;
    }
  }
  for (std::size_t k = 0; k < width; ++k) {
    s[k] = ls[k];
    c[k] = lc[k];
  }
}

// sum_rows with the width known at compile time wherever the columns are
// next to each other.
template <std::size_t... kW>
void sum_rows_any(const MatrixView& x, std::size_t r0, std::size_t r1, std::size_t c0,
                  std::size_t w, double* s, std::uint64_t* c, std::index_sequence<kW...>) {
  if (x.col_stride != 1) return sum_rows<false, 0>(x, r0, r1, c0, w, s, c);
  const bool done = ((w == kW + 1 ? (sum_rows<true, kW + 1>(x, r0, r1, c0, w, s, c), true)
                                  : false) ||
                     ...);
  if (!done) sum_rows<true, 0>(x, r0, r1, c0, w, s, c);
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

  if (x.row_stride == 1 && x.cols > 1) {
    // Column-major: each column is one contiguous run, summed by its own task.
    dravik::pool::for_each_index(0, x.cols, [&](std::size_t j) {
      sum_contiguous_column(x.data + static_cast<std::ptrdiff_t>(j) * x.col_stride, x.rows, s[j],
                            c[j]);
    });
    return out;
  }
  // Row-major or strided. Each column's sum runs through the rows in order;
  // only columns are split between tasks.
  auto sum = [&](std::size_t r0, std::size_t r1, std::size_t c0, std::size_t w) {
    sum_rows_any(x, r0, r1, c0, w, s + c0, c + c0,
                 std::make_index_sequence<kSumColumnsPerTask>{});
  };
  const std::size_t workers = static_cast<std::size_t>(std::max(1, dravik::pool::num_threads()));
  const std::size_t width =
      std::clamp<std::size_t>((x.cols + workers - 1) / workers, 1, kSumColumnsPerTask);
  const std::size_t groups = (x.cols + width - 1) / width;
  if (groups == 1 || x.size() < kSumParallelCells) {
    for (std::size_t c0 = 0; c0 < x.cols; c0 += kSumColumnsPerTask)
      sum(0, x.rows, c0, std::min(kSumColumnsPerTask, x.cols - c0));
    return out;
  }
  if (width == kSumColumnsPerTask) {
    // Groups as wide as a cache line each fetch lines of their own.
    dravik::pool::for_each_index(0, groups, [&](std::size_t g) {
      const std::size_t c0 = g * width;
      sum(0, x.rows, c0, std::min(width, x.cols - c0));
    });
    return out;
  }
  // Too few columns for a cache line per worker: narrower groups would share
  // lines and fetch every one of them several times. Instead each block of
  // rows is copied column by column into a scratch buffer by tasks that read
  // whole rows, and then each column's running sum goes on through its run
  // of the copy: every line is fetched once, and every sum is still one pass
  // in row order.
  const std::size_t block =
      std::min(x.rows, std::max<std::size_t>(1, kSumBlockBytes / (x.cols * sizeof(double))));
  std::vector<double> scratch(block * x.cols);
  double* t = scratch.data();
  for (std::size_t r0 = 0; r0 < x.rows; r0 += block) {
    const std::size_t n = std::min(x.rows, r0 + block) - r0;
    dravik::pool::for_each_range(0, n, kCopyRowsPerTask, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) {
        const double* row = x.data + static_cast<std::ptrdiff_t>(r0 + i) * x.row_stride;
        for (std::size_t j = 0; j < x.cols; ++j)
          t[j * block + i] = row[static_cast<std::ptrdiff_t>(j) * x.col_stride];
      }
    });
    dravik::pool::for_each_index(0, x.cols, [&](std::size_t j) {
      sum_contiguous_column(t + j * block, n, s[j], c[j]);
    });
  }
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
