// NumPy's C API, shared by every translation unit of the extension through one
// table pointer (filled from the _ARRAY_API capsule on first use).
#pragma once

#include "dravik/src/python/py.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL tesmo_ARRAY_API
#ifndef TESMO_NUMPY_API_OWNER
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
#include <numpy/arrayscalars.h>

namespace dravik::py {

// Loads NumPy's C API once (imports numpy); throws PyError when that fails.
void ensure_numpy();

}  // namespace dravik::py
