/*
 * Sets a value on a Python module and lists its name in the module's __all__, creating an empty
 * list there first when the module has no __all__.
 */
#include "dravik/src/python/pyclass.hpp"

#include <string>

namespace dravik::py {

void add_to_all(PyObject* module, PyObject* name, PyObject* value) {
  Ref all = Ref::steal_or_null(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyError{};
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    check_status(PyObject_SetAttrString(module, "__all__", all.get()));
  }
  if (!PyList_Check(all.get()) || PyList_Append(all.get(), name) < 0) {
    // PyList_Check sets no Python error, so a non-list __all__ gets its own text, while a failed
    // append reports the pending error.
    std::string why = PyErr_Occurred() ? fetch_error_text() : "__all__ is not a list";
    throw InternalError("could not append __name__ to __all__: " + why);
  }
  check_status(PyObject_SetAttr(module, name, value));
}

}  // namespace dravik::py
