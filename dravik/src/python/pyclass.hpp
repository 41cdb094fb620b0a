// The class layer under every Python class of the library: an instance that
// holds a C++ record and its object guard, the heap type (GC, not
// subclassable, no __dict__, no weak references), the guarded reader and
// writer sections, pickled-state bytes and module registration.
#pragma once

#include <cstdint>
#include <new>
#include <span>
#include <utility>

#include "dravik/src/lib/failure.hpp"
#include "dravik/src/lib/guard.hpp"
#include "dravik/src/lib/state.hpp"
#include "dravik/src/python/args.hpp"
#include "dravik/src/python/py.hpp"

namespace dravik::py {

inline constexpr const char* kBorrowed = "Already borrowed";
inline constexpr const char* kMutablyBorrowed = "Already mutably borrowed";

template <class F>
PyCFunction as_cfunction(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

template <class Record>
struct Instance {
  PyObject_HEAD Record record;
  Guard guard;

  static Instance* of(PyObject* self) { return reinterpret_cast<Instance*>(self); }

  // A new instance of `cls` holding `record`.
  static PyObject* create(PyTypeObject* cls, Record&& record) {
    PyObject* obj = cls->tp_alloc(cls, 0);
    if (!obj) throw PyError{};
    Instance* o = of(obj);
    new (&o->record) Record(std::move(record));
    new (&o->guard) Guard();
    return obj;
  }

  // `qualified_name` ("module.Class") must outlive the type, and so must the
  // method and property tables.
  static PyObject* make_type(const char* qualified_name, const char* doc, newfunc tp_new,
                             PyMethodDef* methods, PyGetSetDef* getset) {
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(tp_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(&traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(&clear)},
        {Py_tp_doc, const_cast<char*>(doc)},
        {Py_tp_methods, methods},
        {getset ? Py_tp_getset : 0, getset},
        {0, nullptr},
    };
    PyType_Spec spec = {qualified_name, static_cast<int>(sizeof(Instance)), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
    return PyType_FromSpec(&spec);
  }

  // Runs f(const Record&) with the guard held shared.
  template <class F>
  static decltype(auto) with_read(PyObject* self, F&& f) {
    ReadLock lock(of(self)->guard);
    if (!lock.ok()) throw Failure(PyKind::RuntimeError, kMutablyBorrowed);
    return f(std::as_const(of(self)->record));
  }
  // Runs f(Record&) with the guard held exclusively.
  template <class F>
  static decltype(auto) with_write(PyObject* self, F&& f) {
    WriteLock lock(of(self)->guard);
    if (!lock.ok()) throw Failure(PyKind::RuntimeError, kBorrowed);
    return f(of(self)->record);
  }

 private:
  static void dealloc(PyObject* self) {
    PyTypeObject* cls = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Instance* o = of(self);
    o->record.~Record();
    o->guard.~Guard();
    cls->tp_free(self);
    Py_DECREF(cls);
  }
  // Records hold no Python objects; only the heap type is visited, as every
  // instance of a heap type must.
  static int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    return 0;
  }
  static int clear(PyObject*) { return 0; }
};

// Parses a method's one required argument.
inline PyObject* one_argument(const char* label, const char* const (&name)[1],
                              PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slot[1] = {nullptr};
  args::parse_fastcall({label, name, 1}, args, nargs, kwnames, slot);
  return slot[0];
}

// A new bytes object holding what `write(StateWriter&)` writes: one sizing
// pass, then one fill of a buffer of exactly that size.
template <class Write>
Ref state_bytes(Write&& write) {
  return write_state(std::forward<Write>(write), [](std::size_t n) {
    Ref b = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n)));
    auto* buf = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(b.get()));
    return std::pair<Ref, std::uint8_t*>(std::move(b), buf);
  });
}

// Reads a record from the `state` argument of __setstate__ (a bytes instance,
// else TypeError noted with 'state'). A reader failure becomes ValueError
// "failed to unpickle <record_name>: <reader text>".
template <class Read>
auto read_state_arg(PyObject* state, const char* record_name, Read&& read) {
  PyObject* bytes = args::bytes(state, "state");
  StateReader reader(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(bytes)),
                                    static_cast<std::size_t>(PyBytes_GET_SIZE(bytes))));
  try {
    return read(reader);
  } catch (const StateError& e) {
    throw Failure(PyKind::ValueError,
                  std::string("failed to unpickle ") + record_name + ": " + e.what());
  }
}

// Appends `name` to the module's __all__ (created when missing), then sets
// the attribute.
void add_to_all(PyObject* module, PyObject* name, PyObject* value);

}  // namespace dravik::py
