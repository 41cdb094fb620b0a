/*
 * Implements the shared binding helpers by calling into Python: str.lower for lowercasing,
 * PyErr_WarnEx for warnings, and a Failure for the not-fitted case.
 */
#include "src/module/binding.hpp"

#include "dravik/src/lib/failure.hpp"
#include "dravik/src/python/py.hpp"

namespace tesmo {

namespace py = dravik::py;

std::string lowercase(std::string_view text) {
  py::Ref s = py::str(text);
  py::Ref lower = py::call_method0(s.get(), "lower");
  return std::string(py::utf8(lower.get()));
}

void warn(const char* text) {
  // A negative result means the warning was raised as an exception; throwing PyError leaves that
  // exception set for the caller.
  if (PyErr_WarnEx(PyExc_UserWarning, text, 1) < 0) throw py::PyError{};
}

void throw_not_fitted_type_error() {
  throw dravik::Failure(dravik::PyKind::TypeError, "Imputer not fitted, please call fit first");
}

}  // namespace tesmo
