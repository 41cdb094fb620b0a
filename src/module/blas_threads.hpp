// The BLAS library's own thread count, settled once when the module loads.
#pragma once

namespace tesmo {

// Unless the user chose a BLAS thread count through OPENBLAS_NUM_THREADS,
// GOTO_NUM_THREADS or OMP_NUM_THREADS (a positive number, as OpenBLAS itself
// reads them), sets OpenBLAS to one thread: the worker pool already spreads
// the columns over every core, and BLAS threads on top of it only compete.
// Runs its body once per process, before any BLAS call of this library.
void settle_blas_threads();

}  // namespace tesmo
