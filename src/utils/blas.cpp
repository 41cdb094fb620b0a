#include "src/utils/blas.hpp"

#include <dlfcn.h>

#define TESMO_BLAS_TEXT_(x) #x
#define TESMO_BLAS_TEXT(x) TESMO_BLAS_TEXT_(x)

namespace tesmo::blas {
namespace {

// `name` from the linked copy, found by its file name among the loaded
// objects (the copy is loaded: this library depends on it); `linked` when the
// lookup fails, which is the same function unless another copy came first.
template <class F>
F own(const char* name, F linked) {
#ifdef TESMO_OPENBLAS_SONAME
  static void* const handle = dlopen(TESMO_OPENBLAS_SONAME, RTLD_NOW | RTLD_NOLOAD);
  if (handle)
    if (void* found = dlsym(handle, name)) return reinterpret_cast<F>(found);
#else
  (void)name;
#endif
  return linked;
}

}  // namespace

void set_num_threads(int threads) {
  // goto_set_num_threads is where the count is kept; openblas_set_num_threads
  // reaches it through the symbol scope, so possibly in another copy.
  static const auto fn =
      own(TESMO_BLAS_TEXT(BLAS_FUNC(goto_set_num_threads)), &BLAS_FUNC(goto_set_num_threads));
  fn(threads);
}

const char* config() {
  static const auto fn =
      own(TESMO_BLAS_TEXT(BLAS_FUNC(openblas_get_config)), &BLAS_FUNC(openblas_get_config));
  return fn();
}

}  // namespace tesmo::blas
