/*
 * Checks shared by the imputers that end a call with an error: an all-empty column or a
 * feature-count mismatch throws Failure with a ValueError, and an unfitted estimator sets
 * scikit-learn's NotFittedError as the pending Python error before throwing PyError.
 */
#include "dravik/src/python/checks.hpp"

#include <string>

#include "dravik/src/lib/failure.hpp"
#include "dravik/src/lib/nan_columns.hpp"
#include "dravik/src/python/py.hpp"

namespace dravik {

void raise_if_nan_col(const MatrixView& m) {
  std::vector<std::uint64_t> empty = all_empty_columns(m);
  if (!empty.empty()) throw Failure(PyKind::ValueError, all_empty_message(empty));
}

// Equal counts pass; fitted 3 and provided 4 gives "The estimator was fitted on 3 features, but 4
// were provided!".
void check_feature_mismatch(std::uint64_t fitted, std::uint64_t provided) {
  if (fitted == provided) return;
  throw Failure(PyKind::ValueError, "The estimator was fitted on " + std::to_string(fitted) +
                                        " features, but " + std::to_string(provided) +
                                        " were provided!");
}

void raise_not_fitted() {
  // Imported at every call: scikit-learn is needed only for this one error.
  py::Ref module = py::Ref::steal_or_null(PyImport_ImportModule("sklearn.exceptions"));
  if (!module) throw InternalError("cant import sklearn.exceptions: " + py::fetch_error_text());
  py::Ref cls = py::Ref::steal_or_null(PyObject_GetAttrString(module.get(), "NotFittedError"));
  if (!cls) throw InternalError("cant read NotFittedError: " + py::fetch_error_text());
  if (!PyType_Check(cls.get())) {
    throw InternalError(std::string("NotFittedError is not a class but a '") +
                        Py_TYPE(cls.get())->tp_name + "' object");
  }
  // A class not derived from BaseException gets the TypeError that Python's own raise statement
  // would give.
  if (!PyExceptionClass_Check(cls.get())) {
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    throw py::PyError{};
  }
  // PyError carries no text of its own: what the caller reports is the error set here.
  PyErr_SetString(cls.get(),
                  "This estimator is not fitted yet. Call 'fit' before using this estimator.");
  throw py::PyError{};
}

}  // namespace dravik
