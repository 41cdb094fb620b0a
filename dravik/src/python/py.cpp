#include "dravik/src/python/py.hpp"

#include <csignal>
#include <cstdio>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "dravik/src/lib/pool.hpp"
#include "dravik/src/lib/state.hpp"

namespace dravik::py {

std::string type_name(PyObject* obj) {
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(obj)));
  return std::string(utf8(name.get()));
}

std::string_view utf8(PyObject* str_obj) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(str_obj, &n);
  if (!s) throw PyError{};
  return std::string_view(s, static_cast<std::size_t>(n));
}

static PyObject* kind_to_type(PyKind kind) {
  switch (kind) {
    case PyKind::Exception: return PyExc_Exception;
    case PyKind::TypeError: return PyExc_TypeError;
    case PyKind::ValueError: return PyExc_ValueError;
    case PyKind::RuntimeError: return PyExc_RuntimeError;
    case PyKind::OverflowError: return PyExc_OverflowError;
    case PyKind::AttributeError: return PyExc_AttributeError;
    case PyKind::MemoryError: return PyExc_MemoryError;
  }
  return PyExc_Exception;
}

void set_error(PyKind kind, std::string_view message) {
  PyObject* msg =
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (!msg) return;  // MemoryError stays set
  PyErr_SetObject(kind_to_type(kind), msg);
  Py_DECREF(msg);
}

std::string fetch_error_text() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  std::string text;
  if (type) {
    const char* name = reinterpret_cast<PyTypeObject*>(type)->tp_name;
    text = name ? name : "error";
  }
  if (value) {
    if (PyObject* s = PyObject_Str(value)) {
      Py_ssize_t n = 0;
      if (const char* c = PyUnicode_AsUTF8AndSize(s, &n)) {
        if (n) text += ": " + std::string(c, static_cast<std::size_t>(n));
      }
      Py_DECREF(s);
    }
  }
  PyErr_Clear();
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  return text;
}

void add_note_to_pending(std::string_view note) {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (value) {
    if (tb) PyException_SetTraceback(value, tb);
    PyObject* text = PyUnicode_FromStringAndSize(note.data(), static_cast<Py_ssize_t>(note.size()));
    PyObject* r = text ? PyObject_CallMethod(value, "add_note", "O", text) : nullptr;
    Py_XDECREF(text);
    if (!r) {
      // The note could not be attached: report that failure instead.
      Py_XDECREF(type);
      Py_XDECREF(value);
      Py_XDECREF(tb);
      return;
    }
    Py_DECREF(r);
  }
  PyErr_Restore(type, value, tb);
}

PyObject* internal_failure_type() {
  // The library is loaded twice when both tesmo.tesmo and dravik are imported
  // (one file, two names), so the class is kept in the interpreter's own
  // dictionary for extensions: both copies then raise the same class.
  static std::atomic<PyObject*> type{nullptr};
  return made_once(type, []() -> PyObject* {
    PyObject* made = PyErr_NewExceptionWithDoc(
        "tesmo.InternalFailure",
        "A broken invariant inside tesmo. Derived from BaseException so that it is not "
        "mistaken for bad input.",
        PyExc_BaseException, nullptr);
    PyObject* shared = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
    if (!made || !shared) return made;
    // The class the other copy (or another thread) stored first wins; the
    // entry is never removed, so the borrowed reference stays good.
    PyObject* key = PyUnicode_FromString("tesmo.InternalFailure");
    PyObject* kept = key ? PyDict_SetDefault(shared, key, made) : nullptr;
    Py_XDECREF(key);
    if (!kept) {
      PyErr_Clear();
      return made;
    }
    Py_INCREF(kept);
    Py_DECREF(made);
    return kept;
  });
}

void raise_internal(std::string_view message) {
  std::fprintf(stderr, "tesmo: internal failure: %.*s\n", static_cast<int>(message.size()),
               message.data());
  std::fflush(stderr);
  PyObject* type = internal_failure_type();
  if (!type) return;
  PyObject* msg =
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (!msg) return;
  PyErr_SetObject(type, msg);
  Py_DECREF(msg);
}

namespace {

// Open DeferSignalHandlers scopes. Per thread: the watch runs on the thread
// that waits for the loop, which is the one that opened the scope.
thread_local int deferring = 0;

// The thread state this thread let go of in its outermost Unlocked scope;
// null while it holds the lock (or never had it).
thread_local PyThreadState* released = nullptr;

bool signals_due() noexcept {
  if (deferring > 0) return interrupt_pending();
  return PyErr_CheckSignals() != 0;
}

// Runs the Python signal handlers that are due (on the main thread only;
// elsewhere this returns at once). True when one raised: its exception stays
// set, to be raised by the call that was waiting. Inside a DeferSignalHandlers
// scope, true when SIGINT arrived, no handler run and no error set.
bool watch_signals() noexcept {
  if (PyThreadState* state = std::exchange(released, nullptr)) {
    // The caller computes without the lock: take it back just for the
    // handlers. Marked as held meanwhile, so that a handler calling into the
    // library again releases and retakes the lock of its own call.
    PyEval_RestoreThread(state);
    const bool stop = signals_due();
    released = PyEval_SaveThread();
    return stop;
  }
  if (!PyGILState_Check()) return false;  // not a Python thread holding the lock
  return signals_due();
}

}  // namespace

void watch_signals_during_pool_work() { pool::set_watch_hook(&watch_signals); }

bool interrupt_pending() noexcept {
  if (!PyOS_InterruptOccurred()) return false;  // which also clears it
  PyErr_SetInterruptEx(SIGINT);
  return true;
}

DeferSignalHandlers::DeferSignalHandlers() noexcept { ++deferring; }
DeferSignalHandlers::~DeferSignalHandlers() { --deferring; }

Unlocked::Unlocked() noexcept : outer_(released == nullptr) {
  if (outer_) released = PyEval_SaveThread();
}

Unlocked::~Unlocked() {
  if (outer_) PyEval_RestoreThread(std::exchange(released, nullptr));
}

namespace {
// Per thread, so that calls on other threads (each with its own entry
// points) never release each other's references.
thread_local std::vector<PyObject*> pinned;
thread_local std::size_t open_scopes = 0;
}  // namespace

void pin(PyObject* o) {
  if (open_scopes == 0) throw InternalError("a reference was pinned outside any call");
  pinned.push_back(o);
  Py_INCREF(o);
}

PinScope::PinScope() noexcept : mark_(pinned.size()) { ++open_scopes; }

PinScope::~PinScope() {
  --open_scopes;
  // One at a time, off the list first: releasing may run a __del__ that
  // enters the library again and pins and releases on top of this list.
  while (pinned.size() > mark_) {
    PyObject* o = pinned.back();
    pinned.pop_back();
    Py_DECREF(o);
  }
}

void translate_current_exception() {
  try {
    throw;
  } catch (const PyError&) {
    if (!PyErr_Occurred()) raise_internal("an error was signalled without a Python exception");
  } catch (const pool::Interrupted&) {
    // A signal handler raised while the pool worked: its exception is set.
    if (!PyErr_Occurred())
      raise_internal("the pool's work was cancelled without a Python exception");
  } catch (const Failure& e) {
    set_error(e.kind(), e.message());
  } catch (const InternalError& e) {
    raise_internal(e.message());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_internal(e.what());
  } catch (...) {
    raise_internal("unknown C++ exception");
  }
}

}  // namespace dravik::py
