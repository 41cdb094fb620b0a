// The tesmo.tesmo module: its definition, the exec step and raise_if_nan_col.
#include <string>

#include "dravik/src/python/args.hpp"
#include "dravik/src/python/checks.hpp"
#include "dravik/src/python/entry_points.hpp"
#include "dravik/src/python/intake.hpp"
#include "dravik/src/python/py.hpp"
#include "dravik/src/python/pyclass.hpp"
#include "src/module/classes.hpp"

namespace tesmo {
namespace {

namespace py = dravik::py;

PyObject* raise_if_nan_col(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const char* const names[] = {"data"};
    PyObject* slot[1] = {nullptr};
    dravik::args::parse_fastcall({"raise_if_nan_col()", names, 1}, args, nargs, kwnames, slot);
    dravik::Converted table = dravik::pyany_to_vec(slot[0], dravik::StringEncoding::Label);
    dravik::raise_if_nan_col(table.cells);
    Py_RETURN_NONE;
  });
}

PyMethodDef raise_if_nan_col_def = {
    "raise_if_nan_col",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&raise_if_nan_col)),
    METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "raise_if_nan_col(data)\n--\n\n"};

// In __all__ order; each later imputer takes its place here.
PyObject* (*const kClasses[])() = {
    knn_imputer_class,    svm_imputer_class,      mice_class,
    simple_imputer_class, constant_imputer_class, missforest_class,
};

int exec_module(PyObject* module) {
  py::watch_signals_during_pool_work();
  return py::guarded<int>(-1, [&]() -> int {
    py::Ref modname = py::Ref::steal(PyModule_GetNameObject(module));
    py::Ref fn =
        py::Ref::steal(PyCMethod_New(&raise_if_nan_col_def, module, modname.get(), nullptr));
    py::Ref fn_name = py::Ref::steal(PyObject_GetAttrString(fn.get(), "__name__"));
    py::add_to_all(module, fn_name.get(), fn.get());
    for (auto make_class : kClasses) {
      PyObject* cls = py::check(make_class());
      py::Ref cls_name = py::Ref::steal(PyType_GetName(reinterpret_cast<PyTypeObject*>(cls)));
      py::add_to_all(module, cls_name.get(), cls);
    }
    return 0;
  });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "tesmo",
    "Fast imputation of missing values in NumPy arrays and pandas DataFrames.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace tesmo

PyObject* tesmo_module_init(void) { return PyModuleDef_Init(&tesmo::module_def); }
