#include "src/module/blas_threads.hpp"

#include <cstdlib>
#include <mutex>

extern "C" void openblas_set_num_threads(int num_threads);

namespace tesmo {
namespace {

bool user_chose_blas_threads() {
  for (const char* name : {"OPENBLAS_NUM_THREADS", "GOTO_NUM_THREADS", "OMP_NUM_THREADS"}) {
    const char* value = std::getenv(name);
    if (value && std::atoi(value) > 0) return true;
  }
  return false;
}

}  // namespace

void settle_blas_threads() {
  // The setting is process-wide and not safe while BLAS runs elsewhere, so it
  // is made once, at the first import, before any imputer has run.
  static std::once_flag once;
  std::call_once(once, [] {
    if (!user_chose_blas_threads()) openblas_set_num_threads(1);
  });
}

}  // namespace tesmo
