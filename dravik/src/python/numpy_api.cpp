#define TESMO_NUMPY_API_OWNER
#include "dravik/src/python/numpy_api.hpp"

#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

#include "dravik/src/lib/table_memory.hpp"

namespace dravik::py {

namespace {
std::atomic<bool> numpy_loaded{false};
#ifdef Py_GIL_DISABLED
// Threads that load the table at once take turns: it is one plain pointer.
// A PyMutex lets go of the thread state while it waits, so that a thread
// stopping the world (a collection, an import) is not kept waiting.
PyMutex numpy_loading;
#endif
}  // namespace

void ensure_numpy() {
  if (numpy_loaded.load(std::memory_order_acquire)) return;
#ifdef Py_GIL_DISABLED
  PyMutex_Lock(&numpy_loading);
  // _import_array reads the capsule of numpy._core (NumPy 2) or numpy.core (NumPy 1).
  const int status = PyArray_API ? 0 : _import_array();
  PyMutex_Unlock(&numpy_loading);
#else
  // Under the interpreter lock: a second thread that gets in while the first
  // imports writes the same table pointer.
  const int status = _import_array();
#endif
  if (status < 0) throw PyError{};
  numpy_loaded.store(true, std::memory_order_release);
}

namespace {

void* table_malloc(void*, std::size_t size) { return table_memory::allocate(size, false); }
void* table_calloc(void*, std::size_t nelem, std::size_t elsize) {
  if (elsize != 0 && nelem > SIZE_MAX / elsize) return nullptr;
  return table_memory::allocate(nelem * elsize, true);
}
void* table_realloc(void*, void* p, std::size_t size) { return table_memory::reallocate(p, size); }
void table_free(void*, void* p, std::size_t) { table_memory::release(p); }

PyDataMem_Handler table_handler = {
    "tesmo_table_memory",
    1,
    {nullptr, table_malloc, table_calloc, table_realloc, table_free},
};

// Made once and never released: every array made with it holds a reference.
PyObject* handler_capsule() {
  static std::atomic<PyObject*> capsule{nullptr};
  return made_once(capsule, [] { return PyCapsule_New(&table_handler, "mem_handler", nullptr); });
}

}  // namespace

namespace {

// Owner of a matrix whose storage is a NumPy array's buffer: a type of its
// own, so that whole_array can recognise such a matrix (std::get_deleter).
// Runs with the interpreter lock held, like every use of the matrices it
// keeps alive.
struct NumpyArrayOwner {
  PyObject* array;
  bool table_memory;  // made with the table memory handler
  void operator()(void*) const { Py_DECREF(array); }
};

}  // namespace

Matrix numpy_matrix(std::size_t rows, std::size_t cols, Layout layout) {
  ensure_numpy();
  PyObject* arr;
  bool ours;
  {
    TableArrays memory;
    ours = memory.active();
    npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
    arr = PyArray_EMPTY(2, dims, NPY_DOUBLE, layout == Layout::ColMajor ? 1 : 0);
  }
  if (!arr) throw PyError{};
  auto* data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr)));
  return Matrix::adopt(data, rows, cols, layout,
                       std::shared_ptr<void>(data, NumpyArrayOwner{arr, ours}));
}

PyObject* whole_array(const Matrix& m) {
  const auto* owner = std::get_deleter<NumpyArrayOwner>(m.owner());
  if (!owner) return nullptr;
  auto* arr = reinterpret_cast<PyArrayObject*>(owner->array);
  const bool whole = PyArray_DATA(arr) == m.data() && PyArray_NDIM(arr) == 2 &&
                     static_cast<std::size_t>(PyArray_DIM(arr, 0)) == m.rows() &&
                     static_cast<std::size_t>(PyArray_DIM(arr, 1)) == m.cols();
  return whole ? owner->array : nullptr;
}

void discard_cells(const Matrix& m, std::size_t first, std::size_t count) {
  const auto* owner = std::get_deleter<NumpyArrayOwner>(m.owner());
  if (!owner || !owner->table_memory || !whole_array(m)) return;
  if (first > m.size() || count > m.size() - first) return;
  table_memory::discard(const_cast<double*>(m.data()), first * sizeof(double),
                        count * sizeof(double));
}

namespace {

// The base object of an object column: owns its cells' memory and, once the
// cells are filled, their references. NumPy arrays are not tracked by the
// garbage collector, and neither is this.
struct ColumnCells {
  PyObject_HEAD PyObject** cells;
  std::size_t n;
  bool filled;
};

void column_cells_dealloc(PyObject* self) {
  auto* o = reinterpret_cast<ColumnCells*>(self);
  PyTypeObject* type = Py_TYPE(self);
  if (o->filled) {
    for (std::size_t i = 0; i < o->n; ++i) Py_XDECREF(o->cells[i]);
  }
  table_memory::release(o->cells);
  type->tp_free(self);
  Py_DECREF(type);
}

PyTypeObject* column_cells_type() {
  // Made once per copy of the library (a failed attempt is tried again), kept
  // for the life of the process.
  static std::atomic<PyObject*> type{nullptr};
  PyObject* made = made_once(type, [] {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(&column_cells_dealloc)},
        {Py_tp_doc, const_cast<char*>("The memory and references of an object column.")},
        {0, nullptr},
    };
    PyType_Spec spec = {"tesmo.ColumnCells", static_cast<int>(sizeof(ColumnCells)), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    return PyType_FromSpec(&spec);
  });
  return reinterpret_cast<PyTypeObject*>(check(made));
}

}  // namespace

ObjectColumn object_column(std::size_t n) {
  ensure_numpy();
  PyTypeObject* type = column_cells_type();
  if (n > static_cast<std::size_t>(NPY_MAX_INTP) / sizeof(PyObject*)) throw std::bad_alloc();
  Ref owner = Ref::steal(type->tp_alloc(type, 0));
  if (!owner) throw PyError{};
  auto* o = reinterpret_cast<ColumnCells*>(owner.get());
  o->n = n;
  o->filled = false;
  o->cells = static_cast<PyObject**>(table_memory::allocate(n * sizeof(PyObject*), false));
  if (!o->cells) throw std::bad_alloc();
  npy_intp dims[1] = {static_cast<npy_intp>(n)};
  PyArray_Descr* descr = PyArray_DescrFromType(NPY_OBJECT);  // stolen below
  Ref array = Ref::steal(PyArray_NewFromDescr(&PyArray_Type, descr, 1, dims, nullptr, o->cells,
                                              NPY_ARRAY_CARRAY, nullptr));
  if (!array) throw PyError{};
  // The array keeps the cells' owner alive (and its views, through it).
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), owner.release()) < 0)
    throw PyError{};
  return ObjectColumn{std::move(array), o->cells};
}

void cells_filled(const ObjectColumn& column) {
  PyObject* base = PyArray_BASE(reinterpret_cast<PyArrayObject*>(column.array.get()));
  reinterpret_cast<ColumnCells*>(base)->filled = true;
}

TableArrays::TableArrays() {
  PyObject* capsule = handler_capsule();
  if (capsule) previous_ = PyDataMem_SetHandler(capsule);
  if (!previous_) PyErr_Clear();
}

TableArrays::~TableArrays() {
  if (!previous_) return;
  // An error on its way out stays pending.
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyObject* ours = PyDataMem_SetHandler(previous_);
  Py_XDECREF(ours);
  Py_DECREF(previous_);
  PyErr_Restore(type, value, traceback);
}

}  // namespace dravik::py
