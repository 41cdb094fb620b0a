#define TESMO_NUMPY_API_OWNER
#include "dravik/src/python/numpy_api.hpp"

namespace dravik::py {

void ensure_numpy() {
  if (PyArray_API) return;
  // import_array1 reads the capsule of numpy._core (NumPy 2) or numpy.core (NumPy 1).
  if (_import_array() < 0) throw PyError{};
}

}  // namespace dravik::py
