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
//     static void before_fit();       // optional, see below
//   };
//
// A class without the `encoding` property or the state methods leaves their
// entries out of its tables and need not define `encoding`, `kRecordName`,
// `write_state` or `read_state`.
//
// `before_fit`, when a binding defines it, runs first in fit and fit_transform,
// before the guard is taken, for work that must come before the object is
// held (a warning, say). It throws to end the call with nothing changed.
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
#include "dravik/src/python/pyclass.hpp"

namespace tesmo {

namespace py = dravik::py;

template <class B>
class Frame {
 public:
  using Record = typename B::Record;
  using Instance = py::Instance<Record>;

  // The class object, created on first use and kept for the life of the process.
  static PyObject* type() {
    static PyObject* cls = nullptr;
    if (!cls) {
      static const std::string qualified = std::string(B::kModule) + "." + B::kName;
      cls = Instance::make_type(qualified.c_str(), B::kDoc, &tp_new, B::methods, B::getset);
    }
    return cls;
  }

  // A new instance holding `rec` (for constructors such as a static `zero()`).
  static PyObject* wrap(Record&& rec) {
    return Instance::create(reinterpret_cast<PyTypeObject*>(py::check(type())), std::move(rec));
  }

  // --- method table entries ----------------------------------------------------
  static PyMethodDef fit_def() {
    static const std::string doc = std::string("fit($self, ") + B::kFitParam + ")\n--\n\n";
    return {"fit", py::as_cfunction(&fit), METH_FASTCALL | METH_KEYWORDS, doc.c_str()};
  }
  static PyMethodDef transform_def() {
    return {"transform", py::as_cfunction(&transform), METH_FASTCALL | METH_KEYWORDS,
            "transform($self, data)\n--\n\n"};
  }
  static PyMethodDef fit_transform_def() {
    return {"fit_transform", py::as_cfunction(&fit_transform), METH_FASTCALL | METH_KEYWORDS,
            "fit_transform($self, data)\n--\n\n"};
  }
  static PyMethodDef getstate_def() {
    return {"__getstate__", &getstate, METH_NOARGS, "__getstate__($self)\n--\n\n"};
  }
  static PyMethodDef setstate_def() {
    return {"__setstate__", py::as_cfunction(&setstate), METH_FASTCALL | METH_KEYWORDS,
            "__setstate__($self, state)\n--\n\n"};
  }
  static PyGetSetDef encoding_def() {
    return {"encoding", &get_encoding, nullptr, nullptr, nullptr};
  }

  // A reader entry point of a binding (a property getter, say): f(const
  // Record&) runs with the guard held shared and returns a new reference.
  template <class F>
  static PyObject* read(PyObject* self, F&& f) {
    return py::guarded<PyObject*>(nullptr, [&] { return Instance::with_read(self, f); });
  }
  // A writer entry point (a property setter, say): f(Record&) runs with the
  // guard held exclusively; a conflict raises RuntimeError "Already borrowed".
  template <class F>
  static int write(PyObject* self, F&& f) {
    return py::guarded<int>(-1, [&] {
      Instance::with_write(self, f);
      return 0;
    });
  }

 private:
  static inline const char* const kData[1] = {"data"};

  static std::string label(const char* method) {
    return std::string(B::kName) + "." + method + "()";
  }

  // fit's exclusive hold: a conflict here is a broken invariant of the caller's
  // program, reported as the internal failure.
  static void fit_into(PyObject* self, PyObject* data) {
    if constexpr (requires { B::before_fit(); }) B::before_fit();
    dravik::WriteLock lock(Instance::of(self)->guard);
    if (!lock.ok()) throw_in_use();
    Record& record = Instance::of(self)->record;
    Record next = B::fitted(std::as_const(record), data);
    record = std::move(next);
  }
  [[noreturn]] static void throw_in_use() {
    throw dravik::InternalError(std::string(py::kBorrowed) + ": " + B::kName +
                                " is in use by another call");
  }

  static PyObject* fit(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
    return py::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
      static const std::string lbl = label("fit");
      static const char* const param[1] = {B::kFitParam};
      fit_into(self, py::one_argument(lbl.c_str(), param, args, nargs, kwnames));
      return Py_NewRef(self);
    });
  }

  static PyObject* transform(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    return py::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
      static const std::string lbl = label("transform");
      PyObject* data = py::one_argument(lbl.c_str(), kData, args, nargs, kwnames);
      return Instance::with_read(self, [&](const Record& r) {
        return B::transform(r, data).release();
      });
    });
  }

  static PyObject* fit_transform(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
    return py::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
      static const std::string lbl = label("fit_transform");
      PyObject* data = py::one_argument(lbl.c_str(), kData, args, nargs, kwnames);
      fit_into(self, data);
      // The table is converted again from the start, so string codes are fresh.
      dravik::WriteLock lock(Instance::of(self)->guard);
      if (!lock.ok()) throw_in_use();
      return B::transform(std::as_const(Instance::of(self)->record), data).release();
    });
  }

  static PyObject* getstate(PyObject* self, PyObject*) {
    return read(self, [](const Record& r) {
      return py::state_bytes([&](dravik::StateWriter& w) { B::write_state(w, r); }).release();
    });
  }

  static PyObject* setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    return py::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
      static const std::string lbl = label("__setstate__");
      static const char* const param[1] = {"state"};
      PyObject* state = py::one_argument(lbl.c_str(), param, args, nargs, kwnames);
      // The guard is taken before the type of `state` is checked.
      Instance::with_write(self, [&](Record& record) {
        Record next = py::read_state_arg(state, B::kRecordName, [&](dravik::StateReader& rd) {
          return B::read_state(rd, std::as_const(record));
        });
        record = std::move(next);
      });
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
      return Instance::create(cls, B::construct(std::span<PyObject* const>(slots)));
    });
  }
};

}  // namespace tesmo
