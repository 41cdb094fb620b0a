// CBLAS and LAPACKE of the OpenBLAS this library is built with (the package
// index's scipy-openblas32). That build gives every public symbol a prefix, so
// that its copy never meets another BLAS in the global symbol scope. The
// routines are called by the plain names below (blas::dgemm for cblas_dgemm);
// the prefix comes from the build (BLAS_SYMBOL_PREFIX, as the library's
// pkg-config file states it).
#pragma once

#include <cblas.h>
#include <lapacke.h>

#define TESMO_BLAS_JOIN_(a, b) a##b
#define TESMO_BLAS_JOIN(a, b) TESMO_BLAS_JOIN_(a, b)
#ifdef BLAS_SYMBOL_PREFIX
#define BLAS_FUNC(name) TESMO_BLAS_JOIN(BLAS_SYMBOL_PREFIX, name)
#else
#define BLAS_FUNC(name) name
#endif

namespace tesmo::blas {

// The routines this library calls, under their plain names.
inline constexpr auto& ddot = BLAS_FUNC(cblas_ddot);
inline constexpr auto& dgemv = BLAS_FUNC(cblas_dgemv);
inline constexpr auto& dgemm = BLAS_FUNC(cblas_dgemm);
inline constexpr auto& dgelsd_work = BLAS_FUNC(LAPACKE_dgelsd_work);
inline constexpr auto& dgeqrf_work = BLAS_FUNC(LAPACKE_dgeqrf_work);
inline constexpr auto& dormqr_work = BLAS_FUNC(LAPACKE_dormqr_work);
inline constexpr auto& dgesvd_work = BLAS_FUNC(LAPACKE_dgesvd_work);

// OpenBLAS's settings, of the copy this library is linked against. They are
// looked up in that copy itself: a process may hold another build of the same
// packaging in the global symbol scope (SciPy's wheels carry one, with the
// same prefix), where a plain call would reach, and change, that other
// library's BLAS.
void set_num_threads(int threads);
// The copy's configuration text ("OpenBLAS 0.3.34 DYNAMIC_ARCH ...").
const char* config();

}  // namespace tesmo::blas
