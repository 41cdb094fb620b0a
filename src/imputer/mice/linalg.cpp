#include "src/imputer/mice/linalg.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "dravik/src/lib/failure.hpp"
#include "src/utils/blas.hpp"
#include "src/utils/errors.hpp"
#include "src/utils/simd.hpp"

namespace tesmo::mice {
namespace {

// The address space of one OpenBLAS work buffer (its build's BUFFER_SIZE),
// with some slack for alignment: 32 MiB in the 0.3.34 builds of
// scipy-openblas32 (measured), and at most 128 MiB in any x86-64 build, which
// is what an OpenBLAS of another version is assumed to take.
constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kKnownBufferBytes = 32 * kMiB + kMiB;
constexpr std::size_t kLargestBufferBytes = 128 * kMiB + kMiB;

std::size_t blas_buffer_bytes() {
  static const std::size_t bytes = [] {
    const char* config = blas::config();
    const std::string_view measured = "OpenBLAS 0.3.34";
    return config && std::string_view(config).starts_with(measured) ? kKnownBufferBytes
                                                                    : kLargestBufferBytes;
  }();
  return bytes;
}

std::string shape_text(std::size_t rows, std::size_t cols) {
  return "[" + std::to_string(rows) + ", " + std::to_string(cols) + "]";
}

bool fits_lapack(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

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

// LAPACK's least-squares driver (dgelsd) on a column-major n x q matrix `a`,
// for `nrhs` right-hand sides in `b` (leading dimension ldb); both destroyed.
// `lwork` is the driver's own optimal workspace size.
lapack_int plain_dgelsd(Buffer& a, std::size_t n, std::size_t q, std::vector<double>& b,
                        std::size_t ldb, std::size_t nrhs, std::vector<double>& work,
                        std::vector<lapack_int>& iwork) {
  std::vector<double> s(std::min(n, q));
  lapack_int rank = 0;
  return blas::dgelsd_work(LAPACK_COL_MAJOR, static_cast<int>(n), static_cast<int>(q),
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
    simd::f64x2 vbest = simd::splat<simd::f64x2>(0.0), vpoison = vbest;
    for (; i + 2 <= run; i += 2) {
      const simd::f64x2 x = simd::load<simd::f64x2>(v + i), a = simd::magnitude(x);
      vbest = simd::pick(vbest > a, vbest, a);  // as maxpd: the second operand when NaN
      vpoison += x - x;
    }
    best = std::max({best, vbest[0], vbest[1]});
    poison += vpoison[0] + vpoison[1];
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
  info = blas::dgeqrf_work(LAPACK_COL_MAJOR, m, cols, a.data(), m, tau, rest, lrest);
  if (info != 0) return true;
  info = blas::dormqr_work(LAPACK_COL_MAJOR, 'L', 'T', m, rhs, cols, a.data(), m, tau, b.data(),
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
  info = blas::dgelsd_work(LAPACK_COL_MAJOR, cols, cols, rhs, r.data(), cols, c.data(), cols,
                           s.data(), -1.0, &rank, work.data(), static_cast<lapack_int>(work.size()),
                           iwork.data());
  for (std::size_t k = 0; k < nrhs; ++k)
    std::copy(c.data() + k * q, c.data() + (k + 1) * q, b.data() + k * ldb);
  return true;
}

}  // namespace

[[noreturn]] void incompatible_width(std::size_t rows, std::size_t cols, std::size_t width) {
  throw dravik::InternalError("ndarray: inputs " + shape_text(rows, cols) + " and [" +
                              std::to_string(width) +
                              "] are not compatible for matrix multiplication");
}

void require_lapack_size(std::size_t rows, std::size_t cols) {
  if (!fits_lapack(rows) || !fits_lapack(cols))
    throw Error(LeastSquaresFailure{"a matrix of shape " + shape_text(rows, cols) +
                                    " is too large for LAPACK"});
}

void gemv_add(const MatrixView& a, const double* x, double* y) {
  if (a.rows == 0 || a.cols == 0) return;
  if (auto op = blas_operand(a)) {
    const int rows = static_cast<int>(a.rows), cols = static_cast<int>(a.cols);
    if (op->trans == CblasNoTrans)
      blas::dgemv(CblasRowMajor, CblasNoTrans, rows, cols, 1.0, a.data, op->ld, x, 1, 1.0, y, 1);
    else
      blas::dgemv(CblasRowMajor, CblasTrans, cols, rows, 1.0, a.data, op->ld, x, 1, 1.0, y, 1);
    return;
  }
  for (std::size_t i = 0; i < a.rows; ++i) {
    double s = 0.0;
    for (std::size_t k = 0; k < a.cols; ++k) s += a(i, k) * x[k];
    y[i] += s;
  }
}

void gemm_abt_add(const MatrixView& a, const MatrixView& b, double* c, std::size_t ldc) {
  if (a.rows == 0 || b.rows == 0 || a.cols == 0) return;
  auto oa = blas_operand(a);
  auto ob = blas_operand(b);
  if (oa && ob && fits_lapack(ldc)) {
    // bᵀ: a row-major b is passed transposed, a column-major one as stored.
    CBLAS_TRANSPOSE tb = ob->trans == CblasNoTrans ? CblasTrans : CblasNoTrans;
    blas::dgemm(CblasRowMajor, oa->trans, tb, static_cast<int>(a.rows), static_cast<int>(b.rows),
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
  lapack_int info =
      blas::dgelsd_work(LAPACK_COL_MAJOR, m, cols, rhs, a.data(), m, b.data(),
                        static_cast<int>(ldb), s.data(), -1.0, &rank, &work_size, -1, &iwork_size);
  if (info != 0) throw Error(LeastSquaresFailure{lapack_error_text(info)});
  std::vector<double> work(static_cast<std::size_t>(std::max(1.0, work_size)));
  std::vector<lapack_int> iwork(static_cast<std::size_t>(std::max<lapack_int>(1, iwork_size)));
  if (!factored_dgelsd(a, n, q, b, ldb, nrhs, work, iwork, refill, info))
    info = plain_dgelsd(a, n, q, b, ldb, nrhs, work, iwork);
  if (info != 0) throw Error(LeastSquaresFailure{lapack_error_text(info)});
}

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

void prepare_blas(std::size_t callers) {
  // The pool already keeps every core busy with a column each, so BLAS threads
  // inside its tasks would only compete with it. OpenBLAS's pthreads build has
  // no per-thread count, only one per copy of the library; this copy is the
  // scipy-openblas32 package's file, which NumPy's and SciPy's wheels do not
  // load (they carry renamed copies), so every other BLAS in the process keeps
  // its setting. Set at the first solve, not at import, so that importing
  // changes nothing; the setting is made once, being unsafe while BLAS runs.
  static std::once_flag single_threaded;
  std::call_once(single_threaded, [] { blas::set_num_threads(1); });

  // The room is tried with the mapping OpenBLAS makes, so that an
  // address-space or data-size limit, or a strict commit limit, fails here,
  // where it is a MemoryError, and not inside OpenBLAS, which ends the process
  // (0.3.34 crashes after ten tries; 0.3.21 tried forever). OpenBLAS keeps the
  // buffers it maps and hands them out again, so once room for `callers` was
  // there, the run that followed mapped what it needed, and later runs of as
  // many callers need no new mapping: trying again then would only count
  // OpenBLAS's own buffers against it.
  static std::mutex lock;
  static std::size_t ready = 0;
  std::lock_guard<std::mutex> hold(lock);
  if (callers <= ready) return;
  const std::size_t bytes = blas_buffer_bytes();
  std::vector<void*> room;
  room.reserve(callers);
  bool enough = true;
  for (std::size_t i = 0; i < callers && enough; ++i) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    enough = p != MAP_FAILED;
    if (enough) room.push_back(p);
  }
  for (void* p : room) munmap(p, bytes);
  if (!enough) throw std::bad_alloc();
  ready = callers;
}

}  // namespace tesmo::mice
