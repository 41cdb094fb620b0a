// A thin owned-reference layer over the CPython C API, and the one place where
// C++ exceptions turn into Python exceptions.
//
// Rules: a function that gets a Python error from the C API throws PyError
// (the error stays set, nothing else runs before the boundary clears the
// stack); `Ref` owns exactly one reference; borrowed references are plain
// PyObject* and never outlive their owner.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "dravik/src/lib/failure.hpp"

namespace dravik::py {

// A Python error is set; unwind to the boundary.
struct PyError {};

// Throws PyError when `p` is null (a C API call failed), else returns it.
inline PyObject* check(PyObject* p) {
  if (!p) throw PyError{};
  return p;
}
inline int check_status(int status) {
  if (status < 0) throw PyError{};
  return status;
}

class Ref {
 public:
  Ref() = default;
  Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  // Takes over a new reference; throws PyError when it is null.
  static Ref steal(PyObject* p) { return Ref(check(p)); }
  // Takes over a new reference that may be null without an error.
  static Ref steal_or_null(PyObject* p) { return Ref(p); }
  // Adds a reference to a borrowed one.
  static Ref borrow(PyObject* p) {
    Py_XINCREF(p);
    return Ref(p);
  }

  PyObject* get() const { return p_; }
  PyObject* release() {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

// --- small helpers -------------------------------------------------------------

// A process-wide object made on first use and kept for good (never released).
// `make` returns a new reference, or null with a Python error set (the next
// call tries again). It runs without any lock of ours, since it may run
// Python code, which lets other threads in (with or without the interpreter
// lock): two threads may make one each, and the one stored first is the one
// every caller gets; the other is released.
template <class Make>
PyObject* made_once(std::atomic<PyObject*>& slot, Make&& make) {
  if (PyObject* o = slot.load(std::memory_order_acquire)) return o;
  PyObject* made = make();
  if (!made) return nullptr;
  PyObject* first = nullptr;
  if (slot.compare_exchange_strong(first, made, std::memory_order_acq_rel)) return made;
  Py_DECREF(made);
  return first;
}

inline Ref str(std::string_view s) {
  return Ref::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
inline Ref getattr(PyObject* o, const char* name) {
  return Ref::steal(PyObject_GetAttrString(o, name));
}
inline Ref import(const char* name) { return Ref::steal(PyImport_ImportModule(name)); }
inline Ref call_method0(PyObject* o, const char* name) {
  Ref n = str(name);
  return Ref::steal(PyObject_CallMethodNoArgs(o, n.get()));
}
inline Ref call_method1(PyObject* o, const char* name, PyObject* arg) {
  Ref n = str(name);
  return Ref::steal(PyObject_CallMethodOneArg(o, n.get(), arg));
}

// The class's __name__ (no module), as UTF-8.
std::string type_name(PyObject* obj);
// UTF-8 of a str; throws PyError for a lone surrogate.
std::string_view utf8(PyObject* str_obj);

// Sets a Python exception of `kind` with `message`.
void set_error(PyKind kind, std::string_view message);
// Describes the pending Python error as "TypeName: message" and clears it.
std::string fetch_error_text();
// Attaches `note` (exception.add_note) to the pending error.
void add_note_to_pending(std::string_view note);

// --- the internal-failure exception --------------------------------------------

// The process-wide internal-failure class (tesmo.InternalFailure, derived
// from BaseException), created on first use.
PyObject* internal_failure_type();
// Writes the report to standard error and sets the internal-failure exception.
void raise_internal(std::string_view message);

// --- signals ----------------------------------------------------------------------

// Makes every pool loop run the Python signal handlers while its caller waits,
// so that Ctrl-C (or a handler that raises) ends a long call within a few tens
// of milliseconds of the work's next step. Called by each module's exec step.
void watch_signals_during_pool_work();

// True when SIGINT has arrived; it is then left pending for the next
// PyErr_CheckSignals. Runs no handler, so it is safe where Python code must
// not run.
bool interrupt_pending() noexcept;

// Opened (on the calling thread) around pool work that reads memory which
// only Python objects keep alive: the UTF-8 of strs viewed in place inside a
// frame's object arrays, say. A handler is arbitrary Python code that could
// replace those cells and free what the workers read, so inside the scope the
// pool's watch runs none: it only notices SIGINT, leaves it pending and
// cancels the loop, which throws pool::Interrupted with no Python error set.
// The opener catches that, lets go of its views and then runs the handlers
// (PyErr_CheckSignals). Handlers of other signals (SIGTERM, SIGALRM) wait
// until the scope is left: such stretches last seconds at most, and only
// SIGINT is expected to cut them short.
class DeferSignalHandlers {
 public:
  DeferSignalHandlers() noexcept;
  ~DeferSignalHandlers();
  DeferSignalHandlers(const DeferSignalHandlers&) = delete;
  DeferSignalHandlers& operator=(const DeferSignalHandlers&) = delete;
};

// --- the interpreter lock -----------------------------------------------------------

// Lets go of the interpreter lock for its lifetime (on a free-threaded build:
// detaches the thread state), so that the process's other Python threads run
// while this one computes. Inside, nothing may touch a Python object, not even
// a reference count: the work reads matrices the call owns or holds through a
// reference taken before (a NumPy array it keeps), and the records of objects
// whose guard it holds. A matrix that keeps NumPy memory alive is made and
// given back outside. The pool's watch on this thread takes the lock back for
// each look at the signal handlers, and lets go of it again. A scope opened
// inside another on the same thread changes nothing.
class Unlocked {
 public:
  Unlocked() noexcept;
  ~Unlocked();
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

 private:
  bool outer_;
};

// Runs `work` with the interpreter lock released (see Unlocked).
template <class F>
decltype(auto) unlocked(F&& work) {
  Unlocked released;
  return work();
}

// Holds `o`'s own lock on a free-threaded build, where other threads may
// change a container while its borrowed items are read (a dict walked with
// PyDict_Next); nothing on a build with the interpreter lock, which does that
// already. Python code run inside lets the lock go and takes it back.
#ifdef Py_GIL_DISABLED
class CriticalSection {
 public:
  explicit CriticalSection(PyObject* o) { PyCriticalSection_Begin(&section_, o); }
  ~CriticalSection() { PyCriticalSection_End(&section_); }
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

 private:
  PyCriticalSection section_;
};
#else
class CriticalSection {
 public:
  explicit CriticalSection(PyObject*) noexcept {}
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;
};
#endif

// --- references held for the current call -----------------------------------------

// Keeps `o` alive until the entry point running on this thread returns. For a
// borrowed reference out of a container that Python code run later in the
// call could change: the keyword dictionary of a call, which `Cls(**d)` hands
// to the constructor as `d` itself, is one.
void pin(PyObject* o);

// Opened by every entry point (guarded); releases what was pinned inside it.
class PinScope {
 public:
  PinScope() noexcept;
  ~PinScope();
  PinScope(const PinScope&) = delete;
  PinScope& operator=(const PinScope&) = delete;

 private:
  std::size_t mark_;
};

// --- the boundary ----------------------------------------------------------------

// Translates the exception in flight into a pending Python error. Call only
// from a catch block.
void translate_current_exception();

// Runs `body` and turns any C++ exception into a Python error, returning
// `on_error` then.
template <class R, class F>
R guarded(R on_error, F&& body) noexcept {
  PinScope pins;
  try {
    return body();
  } catch (...) {
    translate_current_exception();
    return on_error;
  }
}

}  // namespace dravik::py
