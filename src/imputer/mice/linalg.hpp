// The linear-algebra plumbing of the regression back ends: handing matrix
// views to CBLAS and LAPACK, the column-major copies LAPACK overwrites, and
// the least-squares solve (dgelsd) with its shortcut for tall inputs.
// Internal to the back ends; backend.hpp is the header the rest includes.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "src/imputer/mice/backend.hpp"

namespace tesmo::mice {

// Throws InternalError: coefficients of `width` entries against an input of
// `rows` x `cols` (only a hand-made state can bring such a pair).
[[noreturn]] void incompatible_width(std::size_t rows, std::size_t cols, std::size_t width);

// Throws Error(LeastSquaresFailure) when a dimension does not fit LAPACK's int.
void require_lapack_size(std::size_t rows, std::size_t cols);

// Throws Error(LeastSquaresFailure) when the input's rows and the targets differ.
void check_targets(std::size_t rows, std::size_t targets);

// y += a·x, with a of m rows and x of a.cols entries.
void gemv_add(const MatrixView& a, const double* x, double* y);

// c += a·bᵀ, with c row-major (a.rows x b.rows, leading dimension ldc) and
// a, b of the same column count.
void gemm_abt_add(const MatrixView& a, const MatrixView& b, double* c, std::size_t ldc);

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
Buffer design_colmajor(const MatrixView& x, bool bias);

// Least squares on a column-major n x q matrix `a` (destroyed) for `nrhs`
// right-hand sides at once: `b` holds them column-major with leading
// dimension max(1, n, q), and gets the solutions in the first q rows of each
// column. One call factors `a` once for all of them. `refill` puts the
// original `a` and `b` back.
void solve_colmajor(Buffer& a, std::size_t n, std::size_t q, std::vector<double>& b,
                    std::size_t nrhs, const std::function<void()>& refill);

// One right-hand side `t` of n entries; returns the q solution entries.
// `refill_a` puts the original `a` back.
std::vector<double> solve_colmajor(Buffer& a, std::size_t n, std::size_t q,
                                   std::span<const double> t,
                                   const std::function<void()>& refill_a);

// Readies OpenBLAS for `callers` concurrent solves on the pool: one BLAS
// thread each, and address space for the work buffer each of them may need
// OpenBLAS to map. Throws std::bad_alloc when that room cannot be had (an
// address-space, data-size or commit limit). Called before every pool run of
// solves; tries the room only for more callers than it last found room for.
void prepare_blas(std::size_t callers);

}  // namespace tesmo::mice
