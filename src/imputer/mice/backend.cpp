#include "src/imputer/mice/backend.hpp"

#include <cblas.h>
#include <lapacke.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dravik/src/lib/failure.hpp"
#include "dravik/src/lib/label.hpp"
#include "dravik/src/lib/pool.hpp"
#include "src/utils/errors.hpp"
#include "src/utils/overload.hpp"

namespace tesmo::mice {
namespace {

using dravik::Layout;

constexpr std::array<const char*, 2> kPmmBackends = {"linear", "ridge"};
constexpr std::array<const char*, 2> kRidgeAlphas = {"0.0", "1.0"};
constexpr double kUnfilledSlot = std::numeric_limits<double>::max();
// Classes solved together by the one-vs-rest classifier, and the most target
// cells one such group may hold.
constexpr std::size_t kMaxClassesPerSolve = 64;
constexpr std::size_t kClassTargetCells = std::size_t{1} << 22;
// Rows per task of the parallel argmax of a classifier's scores.
constexpr std::size_t kArgmaxRowsPerTask = 4096;
// A classifier's scores are made whole up to kScoreCells cells, and beyond
// that in blocks of rows of at least kScoreBlockCells cells each (one block
// per task; the last one takes the rows left over). Blocks start at multiples
// of kScoreBlockAlign rows, so every row
// lands at the same place in BLAS's row tiles as in the whole product, and
// hold over 10^6 multiply-adds for any width, so BLAS takes the same kernels
// it takes for the whole product: the scores are the same bit for bit.
constexpr std::size_t kScoreCells = std::size_t{1} << 21;
constexpr std::size_t kScoreBlockCells = std::size_t{1} << 20;
constexpr std::size_t kScoreBlockAlign = 64;

// Rows per block of the scores of m rows and r classes: m itself when the
// whole product fits in kScoreCells.
std::size_t score_block_rows(std::size_t m, std::size_t r) {
  if (r == 0 || m <= kScoreCells / r) return m;
  const std::size_t rows = (kScoreBlockCells + r - 1) / r;
  return (rows + kScoreBlockAlign - 1) / kScoreBlockAlign * kScoreBlockAlign;
}

std::string shape_text(std::size_t rows, std::size_t cols) {
  return "[" + std::to_string(rows) + ", " + std::to_string(cols) + "]";
}

[[noreturn]] void incompatible_width(std::size_t rows, std::size_t cols, std::size_t width) {
  throw dravik::InternalError("ndarray: inputs " + shape_text(rows, cols) + " and [" +
                              std::to_string(width) +
                              "] are not compatible for matrix multiplication");
}

bool fits_lapack(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

void require_lapack_size(std::size_t rows, std::size_t cols) {
  if (!fits_lapack(rows) || !fits_lapack(cols))
    throw Error(LeastSquaresFailure{"a matrix of shape " + shape_text(rows, cols) +
                                    " is too large for LAPACK"});
}

// How a view can be handed to CBLAS in its row-major convention: as stored
// (NoTrans) or as the transpose of a row-major matrix (Trans, for a
// column-major view). False for any other layout, which the plain kernels take.
struct BlasOperand {
  CBLAS_TRANSPOSE trans;
  int ld;
};
std::optional<BlasOperand> blas_operand(const MatrixView& v) {
  if (!fits_lapack(v.rows) || !fits_lapack(v.cols)) return std::nullopt;
  // A stride that CBLAS can take as the leading dimension over `extent`.
  auto leading = [](std::ptrdiff_t s, std::size_t extent) {
    return s > 0 && s <= INT_MAX && s >= static_cast<std::ptrdiff_t>(extent);
  };
  if ((v.cols <= 1 || v.col_stride == 1) && (v.rows <= 1 || leading(v.row_stride, v.cols))) {
    int ld = v.rows <= 1 ? static_cast<int>(std::max<std::size_t>(1, v.cols))
                         : static_cast<int>(v.row_stride);
    return BlasOperand{CblasNoTrans, ld};
  }
  if ((v.rows <= 1 || v.row_stride == 1) && (v.cols <= 1 || leading(v.col_stride, v.rows))) {
    int ld = v.cols <= 1 ? static_cast<int>(std::max<std::size_t>(1, v.rows))
                         : static_cast<int>(v.col_stride);
    return BlasOperand{CblasTrans, ld};
  }
  return std::nullopt;
}

// y += a·x, with a of m rows and x of a.cols entries.
void gemv_add(const MatrixView& a, const double* x, double* y) {
  if (a.rows == 0 || a.cols == 0) return;
  if (auto op = blas_operand(a)) {
    const int rows = static_cast<int>(a.rows), cols = static_cast<int>(a.cols);
    if (op->trans == CblasNoTrans)
      cblas_dgemv(CblasRowMajor, CblasNoTrans, rows, cols, 1.0, a.data, op->ld, x, 1, 1.0, y, 1);
    else
      cblas_dgemv(CblasRowMajor, CblasTrans, cols, rows, 1.0, a.data, op->ld, x, 1, 1.0, y, 1);
    return;
  }
  for (std::size_t i = 0; i < a.rows; ++i) {
    double s = 0.0;
    for (std::size_t k = 0; k < a.cols; ++k) s += a(i, k) * x[k];
    y[i] += s;
  }
}

// c += a·bᵀ, with c row-major (a.rows x b.rows, leading dimension ldc) and
// a, b of the same column count.
void gemm_abt_add(const MatrixView& a, const MatrixView& b, double* c, std::size_t ldc) {
  if (a.rows == 0 || b.rows == 0 || a.cols == 0) return;
  auto oa = blas_operand(a);
  auto ob = blas_operand(b);
  if (oa && ob && fits_lapack(ldc)) {
    // bᵀ: a row-major b is passed transposed, a column-major one as stored.
    CBLAS_TRANSPOSE tb = ob->trans == CblasNoTrans ? CblasTrans : CblasNoTrans;
    cblas_dgemm(CblasRowMajor, oa->trans, tb, static_cast<int>(a.rows), static_cast<int>(b.rows),
                static_cast<int>(a.cols), 1.0, a.data, oa->ld, b.data, ob->ld, 1.0, c,
                static_cast<int>(std::max<std::size_t>(1, ldc)));
    return;
  }
  for (std::size_t i = 0; i < a.rows; ++i)
    for (std::size_t r = 0; r < b.rows; ++r) {
      double s = 0.0;
      for (std::size_t k = 0; k < a.cols; ++k) s += a(i, k) * b(r, k);
      c[i * ldc + r] += s;
    }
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

// A vector whose new cells are left uninitialised: the matrices handed to
// LAPACK are written in full right after they are made.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using Buffer = std::vector<double, UninitAllocator<double>>;

// A column-major copy of X' (x with the optional column of ones in front),
// the matrix that LAPACK overwrites.
Buffer design_colmajor(const MatrixView& x, bool bias) {
  const std::size_t n = x.rows, q = x.cols + (bias ? 1 : 0);
  Buffer a(n * q);
  double* dst = a.data();
  if (bias) {
    std::fill(dst, dst + n, 1.0);
    dst += n;
  }
  for (std::size_t k = 0; k < x.cols; ++k, dst += n) {
    if (x.row_stride == 1 || n <= 1) {
      const double* src = x.data + static_cast<std::ptrdiff_t>(k) * x.col_stride;
      std::copy(src, src + n, dst);
    } else {
      for (std::size_t i = 0; i < n; ++i) dst[i] = x(i, k);
    }
  }
  return a;
}

// LAPACK's least-squares driver (dgelsd) on a column-major n x q matrix `a`,
// for `nrhs` right-hand sides in `b` (leading dimension ldb); both destroyed.
// `lwork` is the driver's own optimal workspace size.
lapack_int plain_dgelsd(Buffer& a, std::size_t n, std::size_t q,
                        std::vector<double>& b, std::size_t ldb, std::size_t nrhs,
                        std::vector<double>& work, std::vector<lapack_int>& iwork) {
  std::vector<double> s(std::min(n, q));
  lapack_int rank = 0;
  return LAPACKE_dgelsd_work(LAPACK_COL_MAJOR, static_cast<int>(n), static_cast<int>(q),
                             static_cast<int>(nrhs), a.data(), static_cast<int>(n), b.data(),
                             static_cast<int>(ldb), s.data(), -1.0, &rank, work.data(),
                             static_cast<lapack_int>(work.size()), iwork.data());
}

// The largest |v| of the values at p (`runs` runs of `run` values, `step`
// apart), or +inf when one of them is NaN or infinite.
double max_abs(const double* p, std::size_t runs, std::size_t run, std::size_t step) {
  double best = 0.0;
  double poison = 0.0;  // v - v: 0 for a finite v, NaN for NaN and infinities
  for (std::size_t r = 0; r < runs; ++r) {
    const double* v = p + r * step;
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128d sign = _mm_set1_pd(-0.0);
    __m128d vbest = _mm_setzero_pd(), vpoison = _mm_setzero_pd();
    for (; i + 2 <= run; i += 2) {
      const __m128d x = _mm_loadu_pd(v + i);
      vbest = _mm_max_pd(vbest, _mm_andnot_pd(sign, x));
      vpoison = _mm_add_pd(vpoison, _mm_sub_pd(x, x));
    }
    double lanes[2], bad[2];
    _mm_storeu_pd(lanes, vbest);
    _mm_storeu_pd(bad, vpoison);
    best = std::max({best, lanes[0], lanes[1]});
    poison += bad[0] + bad[1];
#endif
    for (; i < run; ++i) {
      best = std::max(best, std::fabs(v[i]));
      poison += v[i] - v[i];
    }
  }
  return poison == 0.0 ? best : std::numeric_limits<double>::infinity();
}

// Whether dgelsd leaves data of this largest magnitude unscaled: it rescales
// below about 2^-970 and above 2^970; the margin keeps clear of both.
bool unscaled(double norm) { return norm == 0.0 || (norm >= 0x1p-900 && norm <= 0x1p900); }

// dgelsd on a tall matrix (m >= 1.6 q) starts with a QR factorisation and
// then works on R alone; but first it scans all of A for its largest
// element, one checked element at a time, which costs as much as a good part
// of the factorisation. When the data need no rescaling, the same steps are
// taken here with the same routines and workspace, and the driver is then
// called on R and Qᵀb: every operation, and so every bit of the result, is
// the driver's own. Returns false (nothing touched) when the shortcut does not
// apply, and calls `refill` to restore `a` and `b` when it finds so only
// after the factorisation.
bool factored_dgelsd(Buffer& a, std::size_t n, std::size_t q, std::vector<double>& b,
                     std::size_t ldb, std::size_t nrhs, std::vector<double>& work,
                     std::vector<lapack_int>& iwork, const std::function<void()>& refill,
                     lapack_int& info) {
  const auto mnthr = static_cast<std::size_t>(static_cast<float>(q) * 1.6f);
  if (n < q || n < mnthr || q == 0) return false;
  const double anrm = max_abs(a.data(), 1, n * q, 0);
  if (anrm == 0.0 || !unscaled(anrm) || !unscaled(max_abs(b.data(), nrhs, n, ldb))) return false;

  const int m = static_cast<int>(n), cols = static_cast<int>(q), rhs = static_cast<int>(nrhs);
  double* tau = work.data();
  double* rest = work.data() + q;
  const auto lrest = static_cast<lapack_int>(work.size() - q);
  info = LAPACKE_dgeqrf_work(LAPACK_COL_MAJOR, m, cols, a.data(), m, tau, rest, lrest);
  if (info != 0) return true;
  info = LAPACKE_dormqr_work(LAPACK_COL_MAJOR, 'L', 'T', m, rhs, cols, a.data(), m, tau, b.data(),
                             static_cast<int>(ldb), rest, lrest);
  if (info != 0) return true;

  std::vector<double> r(q * q, 0.0), c(q * nrhs);
  for (std::size_t j = 0; j < q; ++j)
    std::copy(a.data() + j * n, a.data() + j * n + j + 1, r.data() + j * q);
  for (std::size_t k = 0; k < nrhs; ++k)
    std::copy(b.data() + k * ldb, b.data() + k * ldb + q, c.data() + k * q);
  if (!unscaled(max_abs(r.data(), 1, q * q, 0)) || !unscaled(max_abs(c.data(), 1, q * nrhs, 0))) {
    refill();
    return false;
  }
  // The driver's own workspace size: its later steps then get exactly the
  // room (and so the block sizes) they get inside the one-call form.
  std::vector<double> s(q);
  lapack_int rank = 0;
  info = LAPACKE_dgelsd_work(LAPACK_COL_MAJOR, cols, cols, rhs, r.data(), cols, c.data(), cols,
                             s.data(), -1.0, &rank, work.data(),
                             static_cast<lapack_int>(work.size()), iwork.data());
  for (std::size_t k = 0; k < nrhs; ++k)
    std::copy(c.data() + k * q, c.data() + (k + 1) * q, b.data() + k * ldb);
  return true;
}

// Least squares on a column-major n x q matrix `a` (destroyed) for `nrhs`
// right-hand sides at once: `b` holds them column-major with leading
// dimension max(1, n, q), and gets the solutions in the first q rows of each
// column. One call factors `a` once for all of them. `refill` puts the
// original `a` and `b` back.
void solve_colmajor(Buffer& a, std::size_t n, std::size_t q, std::vector<double>& b,
                    std::size_t nrhs, const std::function<void()>& refill) {
  require_lapack_size(n, q);
  require_lapack_size(n, nrhs);
  const std::size_t ldb = std::max<std::size_t>({1, n, q});
  // An empty problem has the zero solution, as LAPACK's own quick return gives.
  if (n == 0 || q == 0 || nrhs == 0) {
    std::fill(b.begin(), b.end(), 0.0);
    return;
  }
  const int m = static_cast<int>(n), cols = static_cast<int>(q), rhs = static_cast<int>(nrhs);
  std::vector<double> s(std::min(n, q));
  lapack_int rank = 0;
  double work_size = 0.0;
  lapack_int iwork_size = 0;
  lapack_int info = LAPACKE_dgelsd_work(LAPACK_COL_MAJOR, m, cols, rhs, a.data(), m, b.data(),
                                        static_cast<int>(ldb), s.data(), -1.0, &rank, &work_size,
                                        -1, &iwork_size);
  if (info != 0) throw Error(LeastSquaresFailure{lapack_error_text(info)});
  std::vector<double> work(static_cast<std::size_t>(std::max(1.0, work_size)));
  std::vector<lapack_int> iwork(static_cast<std::size_t>(std::max<lapack_int>(1, iwork_size)));
  if (!factored_dgelsd(a, n, q, b, ldb, nrhs, work, iwork, refill, info))
    info = plain_dgelsd(a, n, q, b, ldb, nrhs, work, iwork);
  if (info != 0) throw Error(LeastSquaresFailure{lapack_error_text(info)});
}

// One right-hand side `t` of n entries; returns the q solution entries.
// `refill_a` puts the original `a` back.
std::vector<double> solve_colmajor(Buffer& a, std::size_t n, std::size_t q,
                                   std::span<const double> t,
                                   const std::function<void()>& refill_a) {
  std::vector<double> b(std::max<std::size_t>({1, n, q}), 0.0);
  auto fill_b = [&] {
    std::fill(b.begin(), b.end(), 0.0);
    std::copy(t.begin(), t.end(), b.begin());
  };
  fill_b();
  solve_colmajor(a, n, q, b, 1, [&] {
    refill_a();
    fill_b();
  });
  b.resize(q);
  return b;
}

void check_targets(std::size_t rows, std::size_t targets) {
  if (rows != targets)
    throw Error(LeastSquaresFailure{"incompatible shapes: the input has " + std::to_string(rows) +
                                    " rows but the target has " + std::to_string(targets) +
                                    " entries"});
}

std::int64_t total_order_key(double v) {
  auto bits = std::bit_cast<std::int64_t>(v);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Donors tested together by the skipping scan of the slot search.
constexpr std::size_t kDonorBlock = 16;

// Whether any of the kDonorBlock donors at `d` is strictly nearer to `p`
// than `limit` (never for NaN), with the very test of the slot search.
bool any_nearer(const double* d, double p, double limit) {
#if defined(__SSE2__)
  const __m128d vp = _mm_set1_pd(p), vl = _mm_set1_pd(limit), sign = _mm_set1_pd(-0.0);
  __m128d hit = _mm_setzero_pd();
  for (std::size_t u = 0; u < kDonorBlock; u += 2) {
    const __m128d gap = _mm_andnot_pd(sign, _mm_sub_pd(_mm_loadu_pd(d + u), vp));
    hit = _mm_or_pd(hit, _mm_cmplt_pd(gap, vl));  // ordered: false for NaN
  }
  return _mm_movemask_pd(hit) != 0;
#else
  bool hit = false;
  for (std::size_t u = 0; u < kDonorBlock; ++u) hit |= std::fabs(d[u] - p) < limit;
  return hit;
#endif
}

constexpr std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

Solver read_solver(dravik::StateReader& r, int pmm_depth);

}  // namespace

// --- shared pieces -----------------------------------------------------------------

std::string lapack_error_text(int info) {
  if (info < 0)
    return "Invalid value for LAPACK subroutine " + std::to_string(-info) + "-th argument";
  return "Computational failure in LAPACK subroutine: return_code = " + std::to_string(info);
}

std::vector<double> least_squares(const MatrixView& a, std::span<const double> t) {
  check_targets(a.rows, t.size());
  Buffer work = design_colmajor(a, false);
  return solve_colmajor(work, a.rows, a.cols, t, [&] { work = design_colmajor(a, false); });
}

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
  coefficients = solve_colmajor(a, x.rows, x.cols + (bias ? 1 : 0), y,
                                [&] { a = design_colmajor(x, bias); });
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
    lapack_int info = LAPACKE_dgesvd_work(LAPACK_COL_MAJOR, 'O', 'S', m, cols, xc.data(), m,
                                          s.data(), &unused_u, 1, vt.data(), ldvt, &work_size, -1);
    if (info != 0) throw Error(LeastSquaresFailure{lapack_error_text(info)});
    std::vector<double> work(static_cast<std::size_t>(std::max(1.0, work_size)));
    info = LAPACKE_dgesvd_work(LAPACK_COL_MAJOR, 'O', 'S', m, cols, xc.data(), m, s.data(),
                               &unused_u, 1, vt.data(), ldvt, work.data(),
                               static_cast<lapack_int>(work.size()));
    if (info != 0) throw Error(LeastSquaresFailure{lapack_error_text(info)});
    const double* u = xc.data();  // U_k: the first k columns

    // z := U_kᵀ·y, then d ∘ z, then w := V_k·(d ∘ z).
    std::vector<double> z(k, 0.0);
    cblas_dgemv(CblasColMajor, CblasTrans, m, ldvt, 1.0, u, m, y.data(), 1, 0.0, z.data(), 1);
    for (std::size_t i = 0; i < k; ++i) z[i] *= s[i] / (s[i] * s[i] + alpha);
    // V_k·v is (Vᵀ_k)ᵀ·v.
    cblas_dgemv(CblasColMajor, CblasTrans, ldvt, cols, 1.0, vt.data(), ldvt, z.data(), 1, 0.0,
                w.data(), 1);
  }

  if (!bias) {
    coefficients = std::move(w);
    return;
  }
  double ysum = 0.0;
  for (double v : y) ysum += v;
  const double ybar = ysum / static_cast<double>(n);
  const double mu_w =
      p ? cblas_ddot(static_cast<int>(p), mu.data(), 1, w.data(), 1) : 0.0;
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
  n_classes = static_cast<std::uint64_t>(
      std::unique(distinct.begin(), distinct.end()) - distinct.begin());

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
      out[i] = static_cast<double>(
          argmax(std::span<const double>(scores + (i - lo) * r, r)).first);
  };

  const std::size_t block = score_block_rows(m, r);
  if (block >= m) {
    // One product for all rows, its argmax spread over the pool.
    std::vector<double> scores;
    score_rows(0, m, scores);
    dravik::pool::for_each_range(0, m, kArgmaxRowsPerTask, [&](std::size_t lo, std::size_t hi) {
      reduce_rows(lo, hi, scores.data() + lo * r);
    });
    return out;
  }
  // The last block takes the rows left over, so that none is smaller.
  const std::size_t blocks = m / block;
  dravik::pool::for_each_index(0, blocks, [&](std::size_t b) {
    const std::size_t lo = b * block, hi = b + 1 == blocks ? m : lo + block;
    std::vector<double> scores;
    score_rows(lo, hi, scores);
    reduce_rows(lo, hi, scores.data());
  });
  return out;
}

// --- Xoshiro256++ ------------------------------------------------------------------

std::uint64_t Xoshiro256pp::next() {
  const std::uint64_t result = rotl(s_[0] + s_[3], 23) + s_[0];
  const std::uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

std::uint64_t Xoshiro256pp::index_below(std::uint64_t c) {
  if (c < (std::uint64_t{1} << 32)) {
    const std::uint64_t x = next() >> 32;
    const std::uint64_t m = x * c;
    std::uint64_t j = m >> 32;
    const std::uint64_t lo = m & 0xffffffffULL;
    if (lo > (std::uint64_t{1} << 32) - c) {
      const std::uint64_t y = next() >> 32;
      if (lo + ((y * c) >> 32) >= (std::uint64_t{1} << 32)) ++j;
    }
    return j;
  }
  using u128 = unsigned __int128;
  const u128 m = static_cast<u128>(next()) * c;
  std::uint64_t j = static_cast<std::uint64_t>(m >> 64);
  const std::uint64_t lo = static_cast<std::uint64_t>(m);
  // lo > 2^64 - c, written without leaving 64 bits.
  if (lo > 0 - c) {
    const std::uint64_t hi = static_cast<std::uint64_t>((static_cast<u128>(next()) * c) >> 64);
    // lo + hi >= 2^64 exactly when the 64-bit sum wraps.
    if (lo + hi < lo) ++j;
  }
  return j;
}

// --- PMM ---------------------------------------------------------------------------

PMM::PMM(std::uint64_t n, Solver model)
    : n_neighbors(n), model_(std::make_unique<Solver>(std::move(model))) {}

PMM PMM::make(std::uint64_t n, std::string_view backend, std::optional<double> alpha) {
  const std::string name = ascii_lower(backend);
  if (name == "linear") return PMM(n, LinearRegression{});
  if (name == "ridge") {
    if (!alpha)
      throw Error(
          UnsupportedValue{"None", "Ridge.alpha", std::span<const char* const>(kRidgeAlphas)});
    return PMM(n, Ridge{*alpha, std::nullopt, true});
  }
  throw Error(UnsupportedValue{name, "PMM.Backend", std::span<const char* const>(kPmmBackends)});
}

PMM::PMM(const PMM& other) {
  std::lock_guard<std::mutex> hold(other.lock_);
  n_neighbors = other.n_neighbors;
  pool = other.pool;
  model_ = std::make_unique<Solver>(*other.model_);
  sampler_ = other.sampler_;
}

PMM::PMM(PMM&& other) noexcept {
  std::lock_guard<std::mutex> hold(other.lock_);
  n_neighbors = other.n_neighbors;
  pool = std::move(other.pool);
  model_ = std::move(other.model_);
  sampler_ = other.sampler_;
}

PMM& PMM::operator=(const PMM& other) {
  if (this != &other) *this = PMM(other);
  return *this;
}

PMM& PMM::operator=(PMM&& other) noexcept {
  if (this == &other) return *this;
  std::scoped_lock hold(lock_, other.lock_);
  n_neighbors = other.n_neighbors;
  pool = std::move(other.pool);
  model_ = std::move(other.model_);
  sampler_ = other.sampler_;
  return *this;
}

PMM::~PMM() = default;

std::array<std::uint64_t, 4> PMM::sampler_state() const {
  std::lock_guard<std::mutex> hold(lock_);
  return sampler_.state();
}

void PMM::fit(const MatrixView& x, std::span<const double> y) {
  std::vector<double> observed;
  observed.reserve(y.size());
  for (double v : y)
    if (!std::isnan(v)) observed.push_back(v);
  pool = std::move(observed);
  model_->fit(x, y);
}

double PMM::sample(std::span<const double> values) const {
  if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
  std::lock_guard<std::mutex> hold(lock_);
  return values[sampler_.index_below(values.size())];
}

std::vector<double> PMM::predict(const MatrixView& x) const {
  const std::vector<double> p = model_->predict(x);
  if (!pool) throw Error(NotFitted{});
  const std::vector<double>& donors = *pool;
  const std::size_t total = donors.size();
  std::vector<double> out(x.rows, 0.0);
  if (x.rows == 0) return out;
  if (n_neighbors >= total) {
    for (std::size_t i = 0; i < x.rows; ++i) out[i] = sample(donors);
    return out;
  }
  if (n_neighbors == 0) throw Error(InvalidOperation{"computing argmax on empty array!"});

  // One pass over the pool per row, keeping the n nearest donors; the
  // farthest slot is looked for again only after it was replaced.
  const std::size_t n = static_cast<std::size_t>(n_neighbors);
  std::vector<double> slots(n), gaps(n), kept;
  kept.reserve(n);
  for (std::size_t i = 0; i < x.rows; ++i) {
    const double pi = p[i];
    std::fill(slots.begin(), slots.end(), kUnfilledSlot);
    std::fill(gaps.begin(), gaps.end(), std::fabs(kUnfilledSlot - pi));
    std::pair<std::size_t, double> farthest = argmax(gaps);
    std::size_t k = 0;
    while (k < total) {
      // Most donors are no nearer than the farthest slot: skip them a block
      // at a time, with the same test the slots use.
      const double limit = farthest.second;
      while (k + kDonorBlock <= total && !any_nearer(donors.data() + k, pi, limit))
        k += kDonorBlock;
      const std::size_t stop = std::min(total, k + kDonorBlock);
      for (; k < stop; ++k) {
        const double d = std::fabs(donors[k] - pi);
        if (d < farthest.second) {
          slots[farthest.first] = donors[k];
          gaps[farthest.first] = d;
          farthest = argmax(gaps);
        }
      }
    }
    kept.clear();
    for (double v : slots)
      if (v < kUnfilledSlot) kept.push_back(v);
    out[i] = sample(kept);
  }
  return out;
}

// --- Solver ------------------------------------------------------------------------


void Solver::fit(const MatrixView& x, std::span<const double> y) {
  std::visit([&](auto& m) { m.fit(x, y); }, model);
}

std::vector<double> Solver::predict(const MatrixView& x) const {
  return std::visit([&](const auto& m) { return m.predict(x); }, model);
}

void Solver::write_state(dravik::StateWriter& w) const {
  w.u32(static_cast<std::uint32_t>(model.index()));
  auto optional_array = [&](const std::optional<std::vector<double>>& a) {
    w.tag(a.has_value());
    if (a) w.array1(*a);
  };
  std::visit(Overload{
                 [&](const LinearRegression& m) {
                   optional_array(m.coefficients);
                   w.boolean(m.bias);
                 },
                 [&](const LogisticRegression& m) {
                   w.tag(m.coefficients.has_value());
                   if (m.coefficients) w.array2(m.coefficients->view());
                   w.u64(m.n_classes);
                   w.boolean(m.bias);
                 },
                 [&](const PMM& m) {
                   w.u64(m.n_neighbors);
                   optional_array(m.pool);
                   m.model().write_state(w);
                 },
                 [&](const Ridge& m) {
                   w.f64(m.alpha);
                   optional_array(m.coefficients);
                   w.boolean(m.bias);
                 },
             },
             model);
}

namespace {

std::optional<std::vector<double>> read_optional_array(dravik::StateReader& r) {
  if (!r.tag()) return std::nullopt;
  return r.array1();
}

Solver read_solver(dravik::StateReader& r, int pmm_depth) {
  switch (r.variant(4)) {
    case 0: {
      LinearRegression m;
      m.coefficients = read_optional_array(r);
      m.bias = r.boolean();
      return m;
    }
    case 1: {
      LogisticRegression m;
      if (r.tag()) {
        Matrix a = r.array2();
        Weights w{a.rows(), a.cols(), std::vector<double>(a.data(), a.data() + a.size())};
        m.coefficients = std::move(w);
      }
      m.n_classes = r.u64();
      m.bias = r.boolean();
      return m;
    }
    case 2: {
      if (pmm_depth >= Solver::kMaxPmmNesting)
        throw dravik::StateError("PMM models nested deeper than " +
                                 std::to_string(Solver::kMaxPmmNesting));
      const std::uint64_t n = r.u64();
      std::optional<std::vector<double>> pool = read_optional_array(r);
      PMM m(n, read_solver(r, pmm_depth + 1));
      m.pool = std::move(pool);
      return m;
    }
    default: {
      Ridge m;
      m.alpha = r.f64();
      m.coefficients = read_optional_array(r);
      m.bias = r.boolean();
      return m;
    }
  }
}

}  // namespace

Solver Solver::read_state(dravik::StateReader& r) { return read_solver(r, 0); }

}  // namespace tesmo::mice
