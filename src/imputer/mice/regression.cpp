// Linear regression, ridge regression and the one-vs-rest classifier, with
// the argmax that the classifier and the donor search share.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "dravik/src/lib/failure.hpp"
#include "dravik/src/lib/label.hpp"
#include "dravik/src/lib/pool.hpp"
#include "src/imputer/mice/backend.hpp"
#include "src/imputer/mice/linalg.hpp"
#include "src/utils/blas.hpp"
#include "src/utils/errors.hpp"

namespace tesmo::mice {
namespace {

using dravik::Layout;

// Classes solved together by the one-vs-rest classifier, and the most target
// cells one such group may hold.
constexpr std::size_t kMaxClassesPerSolve = 64;
constexpr std::size_t kClassTargetCells = std::size_t{1} << 22;
// Rows per task of the parallel argmax of a classifier's scores.
constexpr std::size_t kArgmaxRowsPerTask = 4096;
// A classifier's scores are made whole up to kScoreCells cells, and beyond
// that in blocks of rows of at least kScoreBlockCells cells each (one block
// per task; the last one takes the rows left over). Blocks start at multiples
// of kScoreBlockAlign rows, so every row lands at the same place in BLAS's
// row tiles as in the whole product, and hold over 10^6 multiply-adds for any
// width, so BLAS takes the same kernels it takes for the whole product (it
// keeps a kernel of its own for smaller products): the scores are the same
// bit for bit.
constexpr std::size_t kScoreCells = std::size_t{1} << 21;
constexpr std::size_t kScoreBlockCells = std::size_t{1} << 20;
constexpr std::size_t kScoreBlockAlign = 64;
// Blocks of more cells than this (many classes) are made one at a time.
constexpr std::size_t kParallelScoreCells = std::size_t{1} << 22;

// Rows per block of the scores of m rows and r classes: m itself when the
// whole product fits in kScoreCells.
std::size_t score_block_rows(std::size_t m, std::size_t r) {
  if (r == 0 || m <= kScoreCells / r) return m;
  const std::size_t rows = (kScoreBlockCells + r - 1) / r;
  return (rows + kScoreBlockAlign - 1) / kScoreBlockAlign * kScoreBlockAlign;
}

// The predictions X'·coefficients of a linear model, X' being x with a
// column of ones in front when `bias` is set.
std::vector<double> linear_predict(const std::optional<std::vector<double>>& coefficients,
                                   bool bias, const MatrixView& x) {
  if (!coefficients) throw Error(NotFitted{});
  const std::vector<double>& c = *coefficients;
  const std::size_t q = x.cols + (bias ? 1 : 0);
  if (c.size() != q) incompatible_width(x.rows, q, c.size());
  std::vector<double> out(x.rows, bias ? c[0] : 0.0);
  gemv_add(x, c.data() + (bias ? 1 : 0), out.data());
  return out;
}

std::int64_t total_order_key(double v) {
  auto bits = std::bit_cast<std::int64_t>(v);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

}  // namespace

Matrix add_bias_column(const MatrixView& x, Layout layout) {
  Matrix out = Matrix::filled(x.rows, x.cols + 1, 1.0, layout);
  for (std::size_t i = 0; i < x.rows; ++i)
    for (std::size_t j = 0; j < x.cols; ++j) out(i, j + 1) = x(i, j);
  return out;
}

std::pair<std::size_t, double> argmax(std::span<const double> v) {
  if (v.empty()) throw Error(InvalidOperation{"computing argmax on empty array!"});
  std::size_t best = 0;
  std::int64_t best_key = total_order_key(v[0]);
  for (std::size_t i = 1; i < v.size(); ++i) {
    std::int64_t key = total_order_key(v[i]);
    if (key >= best_key) {
      best = i;
      best_key = key;
    }
  }
  return {best, v[best]};
}

// --- LinearRegression --------------------------------------------------------------

void LinearRegression::fit(const MatrixView& x, std::span<const double> y) {
  check_targets(x.rows, y.size());
  Buffer a = design_colmajor(x, bias);
  coefficients =
      solve_colmajor(a, x.rows, x.cols + (bias ? 1 : 0), y, [&] { a = design_colmajor(x, bias); });
}

std::vector<double> LinearRegression::predict(const MatrixView& x) const {
  return linear_predict(coefficients, bias, x);
}

// --- Ridge -------------------------------------------------------------------------

void Ridge::fit(const MatrixView& x, std::span<const double> y) {
  const std::size_t n = x.rows, p = x.cols;
  if (n == 0) throw Error(InvalidOperation{"compute mean on empty array"});
  check_targets(n, y.size());
  require_lapack_size(n, p);

  std::vector<double> mu(p);
  std::vector<double> xc(n * p);  // column-major, centred
  for (std::size_t k = 0; k < p; ++k) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += x(i, k);
    const double mean = sum / static_cast<double>(n);
    mu[k] = mean;
    double* col = xc.data() + k * n;
    for (std::size_t i = 0; i < n; ++i) col[i] = x(i, k) - mean;
  }

  // Only the first k = min(n, p) columns of U and rows of Vᵀ enter the
  // solution, so the thin factors are computed, U in place of the centred
  // matrix: the full n x n U or p x p Vᵀ would cost memory quadratic in the
  // row or column count for vectors never read.
  const std::size_t k = std::min(n, p);
  std::vector<double> w(p, 0.0);
  if (k > 0) {
    const int m = static_cast<int>(n), cols = static_cast<int>(p), ldvt = static_cast<int>(k);
    std::vector<double> s(k), vt(k * p);
    double unused_u = 0.0, work_size = 0.0;
    lapack_int info = blas::dgesvd_work(LAPACK_COL_MAJOR, 'O', 'S', m, cols, xc.data(), m, s.data(),
                                        &unused_u, 1, vt.data(), ldvt, &work_size, -1);
    if (info != 0) throw Error(LeastSquaresFailure{lapack_error_text(info)});
    std::vector<double> work(static_cast<std::size_t>(std::max(1.0, work_size)));
    info = blas::dgesvd_work(LAPACK_COL_MAJOR, 'O', 'S', m, cols, xc.data(), m, s.data(), &unused_u,
                             1, vt.data(), ldvt, work.data(), static_cast<lapack_int>(work.size()));
    if (info != 0) throw Error(LeastSquaresFailure{lapack_error_text(info)});
    const double* u = xc.data();  // U_k: the first k columns

    // z := U_kᵀ·y, then d ∘ z, then w := V_k·(d ∘ z).
    std::vector<double> z(k, 0.0);
    blas::dgemv(CblasColMajor, CblasTrans, m, ldvt, 1.0, u, m, y.data(), 1, 0.0, z.data(), 1);
    for (std::size_t i = 0; i < k; ++i) z[i] *= s[i] / (s[i] * s[i] + alpha);
    // V_k·v is (Vᵀ_k)ᵀ·v.
    blas::dgemv(CblasColMajor, CblasTrans, ldvt, cols, 1.0, vt.data(), ldvt, z.data(), 1, 0.0,
                w.data(), 1);
  }

  if (!bias) {
    coefficients = std::move(w);
    return;
  }
  double ysum = 0.0;
  for (double v : y) ysum += v;
  const double ybar = ysum / static_cast<double>(n);
  const double mu_w = p ? blas::ddot(static_cast<int>(p), mu.data(), 1, w.data(), 1) : 0.0;
  std::vector<double> c(p + 1);
  c[0] = ybar - mu_w;
  std::copy(w.begin(), w.end(), c.begin() + 1);
  coefficients = std::move(c);
}

std::vector<double> Ridge::predict(const MatrixView& x) const {
  return linear_predict(coefficients, bias, x);
}

// --- LogisticRegression ------------------------------------------------------------

void LogisticRegression::fit(const MatrixView& x, std::span<const double> y) {
  const std::size_t n = x.rows;
  check_targets(n, y.size());
  std::vector<std::uint64_t> labels(n);
  for (std::size_t i = 0; i < n; ++i) labels[i] = dravik::cell_code(y[i]);
  std::vector<std::uint64_t> distinct = labels;
  std::sort(distinct.begin(), distinct.end());
  n_classes =
      static_cast<std::uint64_t>(std::unique(distinct.begin(), distinct.end()) - distinct.begin());

  const std::size_t q = x.cols + (bias ? 1 : 0);
  const std::size_t classes = static_cast<std::size_t>(n_classes);
  Weights w{classes, q, std::vector<double>(classes * q, 0.0)};
  const Buffer design = design_colmajor(x, bias);
  // Every class shares X', so classes are solved in groups, one factoring of
  // X' per group; the groups are bounded so that their targets take no more
  // memory than about kClassTargetCells cells.
  const std::size_t ldb = std::max<std::size_t>({1, n, q});
  const std::size_t group =
      std::clamp<std::size_t>(kClassTargetCells / ldb, 1, kMaxClassesPerSolve);
  const std::size_t groups = (classes + group - 1) / group;
  try {
    dravik::pool::for_each_index(0, groups, [&](std::size_t g) {
      const std::size_t k0 = g * group, k1 = std::min(classes, k0 + group);
      std::vector<double> t;
      Buffer a;
      auto fill = [&] {
        t.assign(ldb * (k1 - k0), 0.0);
        for (std::size_t i = 0; i < n; ++i)
          if (labels[i] >= k0 && labels[i] < k1) t[(labels[i] - k0) * ldb + i] = 1.0;
        a = design;
      };
      fill();
      solve_colmajor(a, n, q, t, k1 - k0, fill);
      for (std::size_t k = k0; k < k1; ++k)
        std::copy(t.begin() + static_cast<std::ptrdiff_t>((k - k0) * ldb),
                  t.begin() + static_cast<std::ptrdiff_t>((k - k0) * ldb + q),
                  w.data.begin() + static_cast<std::ptrdiff_t>(k * q));
    });
  } catch (...) {
    coefficients = std::move(w);
    throw;
  }
  coefficients = std::move(w);
}

std::vector<double> LogisticRegression::predict(const MatrixView& x) const {
  if (!coefficients) throw Error(NotFitted{});
  const Weights& w = *coefficients;
  const std::size_t q = x.cols + (bias ? 1 : 0);
  if (w.cols != q) incompatible_width(x.rows, q, w.cols);
  const std::size_t m = x.rows, r = w.rows;
  if (m == 0) return {};
  if (r == 0) throw Error(InvalidOperation{"computing argmax on empty array!"});

  // The scores X'·Wᵀ are made and reduced to their argmax a block of rows at
  // a time, so memory grows with the rows of one block, not with m x r.
  MatrixView slopes{w.data.data() + (bias ? 1 : 0), r, x.cols, static_cast<std::ptrdiff_t>(q), 1};
  std::vector<double> out(m);
  auto score_rows = [&](std::size_t lo, std::size_t hi, std::vector<double>& scores) {
    const std::size_t rows = hi - lo;
    scores.resize(rows * r);
    for (std::size_t i = 0; i < rows; ++i)
      for (std::size_t c = 0; c < r; ++c) scores[i * r + c] = bias ? w.data[c * q] : 0.0;
    MatrixView part = x;
    part.data = x.data + static_cast<std::ptrdiff_t>(lo) * x.row_stride;
    part.rows = rows;
    gemm_abt_add(part, slopes, scores.data(), r);
  };
  auto reduce_rows = [&](std::size_t lo, std::size_t hi, const double* scores) {
    for (std::size_t i = lo; i < hi; ++i)
      out[i] = static_cast<double>(argmax(std::span<const double>(scores + (i - lo) * r, r)).first);
  };

  // One product of rows lo..hi, its argmax spread over the pool.
  auto score_on_pool = [&](std::size_t lo, std::size_t hi) {
    std::vector<double> scores;
    score_rows(lo, hi, scores);
    dravik::pool::for_each_range(lo, hi, kArgmaxRowsPerTask, [&](std::size_t a, std::size_t b) {
      reduce_rows(a, b, scores.data() + (a - lo) * r);
    });
  };
  const std::size_t block = score_block_rows(m, r);
  if (block >= m) {
    score_on_pool(0, m);
    return out;
  }
  // The last block takes the rows left over, so that none is smaller.
  const std::size_t blocks = m / block;
  if (block * r > kParallelScoreCells) {
    // So many classes that blocks of the shortest length are large: one at a
    // time, so that only one is held.
    for (std::size_t b = 0; b < blocks; ++b)
      score_on_pool(b * block, b + 1 == blocks ? m : (b + 1) * block);
    return out;
  }
  dravik::pool::for_each_index(0, blocks, [&](std::size_t b) {
    const std::size_t lo = b * block, hi = b + 1 == blocks ? m : lo + block;
    std::vector<double> scores;
    score_rows(lo, hi, scores);
    reduce_rows(lo, hi, scores.data());
  });
  return out;
}

}  // namespace tesmo::mice
