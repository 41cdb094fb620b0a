#include "dravik/src/python/args.hpp"

#include <string>
#include <vector>

namespace dravik::args {

namespace {

// Sets a TypeError whose text is built by PyUnicode_FromFormat and unwinds.
template <class... A>
[[noreturn]] void signature_error(const char* format, A... a) {
  if (PyObject* msg = PyUnicode_FromFormat(format, a...)) {
    PyErr_SetObject(PyExc_TypeError, msg);
    Py_DECREF(msg);
  }
  throw py::PyError{};
}

const char* was_were(Py_ssize_t given) { return given == 1 ? "was" : "were"; }

void check_positional_count(const Signature& sig, Py_ssize_t nargs) {
  const auto n = static_cast<Py_ssize_t>(sig.names.size());
  if (nargs <= n) return;
  if (sig.required == sig.names.size())
    signature_error("%s takes %zd positional arguments but %zd %s given", sig.label, n, nargs,
                    was_were(nargs));
  signature_error("%s takes from %zd to %zd positional arguments but %zd %s given", sig.label,
                  static_cast<Py_ssize_t>(sig.required), n, nargs, was_were(nargs));
}

// Puts one keyword argument into its slot; `nargs` slots are already taken by
// position.
void place_keyword(const Signature& sig, PyObject* name, PyObject* value, Py_ssize_t nargs,
                   std::span<PyObject*> slots) {
  if (PyUnicode_Check(name)) {
    for (std::size_t i = 0; i < sig.names.size(); ++i) {
      if (PyUnicode_CompareWithASCIIString(name, sig.names[i]) != 0) continue;
      // A slot can also be taken by an earlier keyword when a C caller passes
      // the same name twice; that is the same mistake.
      if (static_cast<Py_ssize_t>(i) < nargs || slots[i])
        signature_error("%s got multiple values for argument '%s'", sig.label, sig.names[i]);
      slots[i] = value;
      return;
    }
  }
  signature_error("%s got an unexpected keyword argument '%S'", sig.label, name);
}

void check_required(const Signature& sig, std::span<PyObject*> slots) {
  std::vector<const char*> missing;
  for (std::size_t i = 0; i < sig.required; ++i)
    if (!slots[i]) missing.push_back(sig.names[i]);
  if (missing.empty()) return;

  std::string names;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) {
      if (missing.size() > 2) names += ",";
      names += i + 1 == missing.size() ? " and " : " ";
    }
    names += "'";
    names += missing[i];
    names += "'";
  }
  signature_error("%s missing %zd required positional %s: %s", sig.label,
                  static_cast<Py_ssize_t>(missing.size()),
                  missing.size() == 1 ? "argument" : "arguments", names.c_str());
}

void check_slots(const Signature& sig, std::span<PyObject*> slots) {
  if (slots.size() != sig.names.size())
    throw InternalError(std::string(sig.label) + ": argument slots do not match the parameters");
  for (PyObject*& s : slots) s = nullptr;
}

// Leaves the pending error as it is, adds the parameter's note and unwinds.
[[noreturn]] void fail_with_note(const char* name) {
  py::add_note_to_pending(std::string("while processing '") + name + "'");
  throw py::PyError{};
}

[[noreturn]] void not_an_instance(PyObject* o, const char* name, const char* expected) {
  std::string message;
  if (o == Py_None) {
    message = std::string("'None' is not an instance of '") + expected + "'";
  } else {
    std::string type;
    try {
      type = py::type_name(o);
    } catch (const py::PyError&) {
      fail_with_note(name);
    }
    message = "'" + type + "' object is not an instance of '" + expected + "'";
  }
  py::set_error(PyKind::TypeError, message);
  fail_with_note(name);
}

PyObject* given(PyObject* o, const char* name) {
  // Parameters with a default are filled in by the caller before conversion.
  if (!o) throw InternalError(std::string("argument '") + name + "' has no value to convert");
  return o;
}

std::string text_of(PyObject* o, const char* name) {
  try {
    return std::string(py::utf8(o));
  } catch (const py::PyError&) {
    fail_with_note(name);  // a lone surrogate has no UTF-8 form
  }
}

}  // namespace

void parse_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, std::span<PyObject*> slots) {
  check_slots(sig, slots);
  nargs = PyVectorcall_NARGS(nargs);
  check_positional_count(sig, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[static_cast<std::size_t>(i)] = args[i];
  if (kwnames) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k)
      place_keyword(sig, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], nargs, slots);
  }
  check_required(sig, slots);
}

void parse_tuple(const Signature& sig, PyObject* args, PyObject* kwargs,
                 std::span<PyObject*> slots) {
  check_slots(sig, slots);
  const Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
  check_positional_count(sig, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i)
    slots[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(args, i);
  if (kwargs) {
    // Dictionaries keep insertion order, which is the order the keywords were
    // given. The values are pinned: `Cls(**d)` passes `d` itself, and the
    // conversion of one argument (its __index__ or __float__) may clear it
    // while the others are still to be read.
    Py_ssize_t pos = 0;
    PyObject *name = nullptr, *value = nullptr;
    py::CriticalSection hold(kwargs);
    while (PyDict_Next(kwargs, &pos, &name, &value)) {
      place_keyword(sig, name, value, nargs, slots);
      py::pin(value);
    }
  }
  check_required(sig, slots);
}

std::optional<std::string> optional_text(PyObject* o, const char* name) {
  if (!o || o == Py_None) return std::nullopt;
  if (!PyUnicode_Check(o)) not_an_instance(o, name, "str");
  return text_of(o, name);
}

std::string text(PyObject* o, const char* name) {
  given(o, name);
  if (!PyUnicode_Check(o)) not_an_instance(o, name, "str");
  return text_of(o, name);
}

std::uint64_t u64(PyObject* o, const char* name) {
  given(o, name);
  PyObject* index = PyNumber_Index(o);
  if (!index) fail_with_note(name);
  const unsigned long long v = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) fail_with_note(name);
  return static_cast<std::uint64_t>(v);
}

std::optional<std::uint64_t> optional_u64(PyObject* o, const char* name) {
  if (!o || o == Py_None) return std::nullopt;
  return u64(o, name);
}

double f64(PyObject* o, const char* name) {
  given(o, name);
  if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
  const double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) fail_with_note(name);
  return v;
}

PyObject* bytes(PyObject* o, const char* name) {
  given(o, name);
  if (!PyBytes_Check(o)) not_an_instance(o, name, "bytes");
  return o;
}

}  // namespace dravik::args
