// NumPy's C API, shared by every translation unit of the extension through one
// table pointer (filled from the _ARRAY_API capsule on first use).
#pragma once

#include <cstddef>

#include "dravik/src/lib/matrix.hpp"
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

// While one is alive, the NumPy arrays made on this thread (in this context)
// keep their cells in table_memory, which maps a large array in huge pages
// (see table_memory.hpp). An array keeps its allocator for life, so one made
// here is freed correctly wherever it goes. Needs ensure_numpy() first; when
// NumPy refuses the allocator, arrays are made as usual.
class TableArrays {
 public:
  TableArrays();
  ~TableArrays();
  TableArrays(const TableArrays&) = delete;
  TableArrays& operator=(const TableArrays&) = delete;
  // Whether arrays made now go to table memory.
  bool active() const { return previous_ != nullptr; }

 private:
  PyObject* previous_ = nullptr;
};

// A new, uninitialised matrix whose storage is a new float64 NumPy array of
// its shape and memory order (made in table memory), which the matrix keeps
// alive. Such a matrix can be handed to Python as that array, without a copy
// (whole_array). It must be released with the interpreter lock held.
Matrix numpy_matrix(std::size_t rows, std::size_t cols, Layout layout);

// The array a matrix of numpy_matrix is the storage of (borrowed); null for
// any other matrix.
PyObject* whole_array(const Matrix& m);

// Gives back the memory of cells of a numpy_matrix matrix that will never be
// read again (they read as zeros), where its array is in table memory;
// nothing otherwise. [first, first + count) counts cells in memory order.
void discard_cells(const Matrix& m, std::size_t first, std::size_t count);

// A new one-dimensional NumPy object array of n cells in table memory,
// which a released column of the same size left can serve again. Its cells
// are uninitialised: the caller gives every one of them a reference, and
// then says so with cells_filled, before any Python code runs. Until then
// the array releases no cell when it is freed.
struct ObjectColumn {
  Ref array;
  PyObject** cells = nullptr;
};
ObjectColumn object_column(std::size_t n);
// Every cell of `column` holds a reference (or null) now, which the array
// gives back when it is freed.
void cells_filled(const ObjectColumn& column);

}  // namespace dravik::py
