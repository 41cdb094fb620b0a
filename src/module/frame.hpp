// The frame shared by every imputer class: the heap type, the object guard,
// argument parsing, fit / transform / fit_transform, the `encoding` property,
// pickling, and turning C++ errors into Python exceptions at return.
//
// An imputer plugs in with a binding struct B:
//
//   struct B {
//     using Record = ...;                          // the imputer's record
//     static constexpr const char* kName;          // "SimpleImputerRS"
//     static constexpr const char* kModule;        // "tesmo.tesmo" (or "builtins")
//     static constexpr const char* kDoc;           // "SimpleImputerRS(encoding=None)\n--\n\n"
//     static constexpr const char* kRecordName;    // used in "failed to unpickle {}: {}"
//     static constexpr const char* kFitParam;      // "data" ("_data" for the constant imputer)
//     static constexpr std::array<const char*, N> kParams;  // constructor parameters
//     static constexpr std::size_t kRequired;      // how many of them have no default
//     static Record construct(std::span<PyObject* const> args);  // parsed, nullptr = default
//     static Record fitted(const Record& current, PyObject* data);  // the record after fit
//     static py::Ref transform(const Record& r, PyObject* data);
//     static const std::optional<dravik::StringEncoding>& encoding(const Record& r);
//     static void write_state(dravik::StateWriter& w, const Record& r);
//     static Record read_state(dravik::StateReader& r, const Record& current);
//     static PyMethodDef methods[];   // built from the Frame<B>::*_def() entries below
//     static PyGetSetDef getset[];
//   };
//
// `fitted` returns a whole new record and the frame moves it in only when it
// succeeded, so a failed fit leaves the object exactly as it was. The same
// holds for __setstate__: the record is replaced only once fully decoded.
#pragma once

#include <array>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <utility>

#include "dravik/src/lib/failure.hpp"
#include "dravik/src/lib/guard.hpp"
#include "dravik/src/lib/state.hpp"
#include "dravik/src/python/args.hpp"
#include "dravik/src/python/py.hpp"

namespace tesmo {

namespace py = dravik::py;

template <class B>
class Frame {
 public:
  using Record = typename B::Record;

  struct Object {
    PyObject_HEAD
    Record record;
    dravik::Guard guard;
  };

  // The class object, created on first use and kept for the life of the process.
  static PyObject* type() {
    static PyObject* cls = nullptr;
    if (!cls) {
      static const std::string qualified = std::string(B::kModule) + "." + B::kName;
      static PyType_Slot slots[] = {
          {Py_tp_new, reinterpret_cast<void*>(&tp_new)},
          {Py_tp_dealloc, reinterpret_cast<void*>(&tp_dealloc)},
          {Py_tp_traverse, reinterpret_cast<void*>(&tp_traverse)},
          {Py_tp_clear, reinterpret_cast<void*>(&tp_clear)},
          {Py_tp_doc, const_cast<char*>(B::kDoc)},
          {Py_tp_methods, B::methods},
          {Py_tp_getset, B::getset},
          {0, nullptr},
      };
      static PyType_Spec spec = {
          qualified.c_str(),
          static_cast<int>(sizeof(Object)),
          0,
          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
          slots,
      };
      cls = PyType_FromSpec(&spec);
    }
    return cls;
  }

  static Object* self_of(PyObject* self) { return reinterpret_cast<Object*>(self); }
  static Record& record(PyObject* self) { return self_of(self)->record; }

  // Wraps `record` (already built) into a new instance of the class.
  static PyObject* wrap(Record&& rec) {
    return wrap(reinterpret_cast<PyTypeObject*>(py::check(type())), std::move(rec));
  }
  static PyObject* wrap(PyTypeObject* cls, Record&& rec) {
    PyObject* obj = cls->tp_alloc(cls, 0);
    if (!obj) throw py::PyError{};
    Object* o = self_of(obj);
    new (&o->record) Record(std::move(rec));
    new (&o->guard) dravik::Guard();
    return obj;
  }

  // --- method table entries ----------------------------------------------------
  static PyMethodDef fit_def() {
    static const std::string doc = std::string("fit($self, ") + B::kFitParam + ")\n--\n\n";
    return {"fit", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fit)),
            METH_FASTCALL | METH_KEYWORDS, doc.c_str()};
  }
  static PyMethodDef transform_def() {
    return {"transform", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&transform)),
            METH_FASTCALL | METH_KEYWORDS, "transform($self, data)\n--\n\n"};
  }
  static PyMethodDef fit_transform_def() {
    return {"fit_transform",
            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fit_transform)),
            METH_FASTCALL | METH_KEYWORDS, "fit_transform($self, data)\n--\n\n"};
  }
  static PyMethodDef getstate_def() {
    return {"__getstate__", &getstate, METH_NOARGS, "__getstate__($self)\n--\n\n"};
  }
  static PyMethodDef setstate_def() {
    return {"__setstate__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&setstate)),
            METH_FASTCALL | METH_KEYWORDS, "__setstate__($self, state)\n--\n\n"};
  }
  static PyGetSetDef encoding_def() {
    return {"encoding", &get_encoding, nullptr, nullptr, nullptr};
  }

  // Runs `read` on the record with the guard held shared; for property getters
  // and other readers of a binding.
  template <class F>
  static PyObject* read(PyObject* self, F&& f) {
    return py::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
      dravik::ReadLock lock(self_of(self)->guard);
      if (!lock.ok()) throw dravik::Failure(dravik::PyKind::RuntimeError, kMutablyBorrowed);
      return f(std::as_const(record(self)));
    });
  }
  // Runs `f` on the record with the guard held exclusively (a setter, say);
  // a conflict raises RuntimeError "Already borrowed".
  template <class F>
  static int write(PyObject* self, F&& f) {
    return py::guarded<int>(-1, [&]() -> int {
      dravik::WriteLock lock(self_of(self)->guard);
      if (!lock.ok()) throw dravik::Failure(dravik::PyKind::RuntimeError, kBorrowed);
      f(record(self));
      return 0;
    });
  }

  static inline const char* const kBorrowed = "Already borrowed";
  static inline const char* const kMutablyBorrowed = "Already mutably borrowed";

 private:
  static inline const char* const kData[1] = {"data"};

  static std::string label(const char* method) {
    return std::string(B::kName) + "." + method + "()";
  }

  // Parses the one required argument of a method.
  static PyObject* parse_one(const std::string& lbl, const char* const (&param)[1],
                             PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* slot[1] = {nullptr};
    dravik::args::parse_fastcall({lbl.c_str(), param, 1}, args, nargs, kwnames, slot);
    return slot[0];
  }

  // fit's exclusive hold: a conflict here is a broken invariant of the caller's
  // program, reported as the internal failure.
  static void fit_into(PyObject* self, PyObject* data) {
    dravik::WriteLock lock(self_of(self)->guard);
    if (!lock.ok())
      throw dravik::InternalError(std::string(kBorrowed) + ": " + B::kName +
                                  " is in use by another call");
    Record next = B::fitted(std::as_const(record(self)), data);
    record(self) = std::move(next);
  }

  static PyObject* fit(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
    return py::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
      static const std::string lbl = label("fit");
      static const char* const param[1] = {B::kFitParam};
      PyObject* data = parse_one(lbl, param, args, nargs, kwnames);
      fit_into(self, data);
      return Py_NewRef(self);
    });
  }

  static PyObject* transform(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    return py::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
      static const std::string lbl = label("transform");
      PyObject* data = parse_one(lbl, kData, args, nargs, kwnames);
      dravik::ReadLock lock(self_of(self)->guard);
      if (!lock.ok()) throw dravik::Failure(dravik::PyKind::RuntimeError, kMutablyBorrowed);
      return B::transform(std::as_const(record(self)), data).release();
    });
  }

  static PyObject* fit_transform(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
    return py::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
      static const std::string lbl = label("fit_transform");
      PyObject* data = parse_one(lbl, kData, args, nargs, kwnames);
      fit_into(self, data);
      dravik::WriteLock lock(self_of(self)->guard);
      if (!lock.ok())
        throw dravik::InternalError(std::string(kBorrowed) + ": " + B::kName +
                                    " is in use by another call");
      return B::transform(std::as_const(record(self)), data).release();
    });
  }

  static PyObject* getstate(PyObject* self, PyObject*) {
    return read(self, [](const Record& r) -> PyObject* {
      return dravik::write_state(
          [&](dravik::StateWriter& w) { B::write_state(w, r); },
          [](std::size_t n) {
            py::Ref bytes = py::Ref::steal(
                PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n)));
            auto* buf = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes.get()));
            return std::pair<py::Ref, std::uint8_t*>(std::move(bytes), buf);
          }).release();
    });
  }

  static PyObject* setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    return py::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
      static const std::string lbl = label("__setstate__");
      static const char* const param[1] = {"state"};
      PyObject* state = parse_one(lbl, param, args, nargs, kwnames);
      dravik::WriteLock lock(self_of(self)->guard);
      if (!lock.ok()) throw dravik::Failure(dravik::PyKind::RuntimeError, kBorrowed);
      PyObject* bytes = dravik::args::bytes(state, "state");
      std::span<const std::uint8_t> data(
          reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(bytes)),
          static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
      try {
        dravik::StateReader reader(data);
        Record next = B::read_state(reader, std::as_const(record(self)));
        record(self) = std::move(next);
      } catch (const dravik::StateError& e) {
        throw dravik::Failure(dravik::PyKind::ValueError,
                              std::string("failed to unpickle ") + B::kRecordName + ": " +
                                  e.what());
      }
      Py_RETURN_NONE;
    });
  }

  static PyObject* get_encoding(PyObject* self, void*) {
    return read(self, [](const Record& r) -> PyObject* {
      if (B::encoding(r)) return PyUnicode_FromString("label");
      Py_RETURN_NONE;
    });
  }

  static PyObject* tp_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
    return py::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
      static const std::string lbl = label("__new__");
      std::array<PyObject*, B::kParams.size()> slots{};
      dravik::args::parse_tuple({lbl.c_str(), B::kParams, B::kRequired}, args, kwargs, slots);
      return wrap(cls, B::construct(std::span<PyObject* const>(slots)));
    });
  }

  static void tp_dealloc(PyObject* self) {
    PyTypeObject* cls = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Object* o = self_of(self);
    o->record.~Record();
    o->guard.~Guard();
    cls->tp_free(self);
    Py_DECREF(cls);
  }
  static int tp_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    return 0;
  }
  static int tp_clear(PyObject*) { return 0; }
};

}  // namespace tesmo
