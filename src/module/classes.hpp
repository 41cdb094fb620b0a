// The imputer classes of tesmo.tesmo. Each returns its process-wide class
// object (a borrowed reference, created on the first call), or nullptr with
// a Python error set.
#pragma once

#include "dravik/src/python/py.hpp"

namespace tesmo {

PyObject* knn_imputer_class();
PyObject* svm_imputer_class();
PyObject* mice_class();
PyObject* simple_imputer_class();
PyObject* constant_imputer_class();
PyObject* missforest_class();

}  // namespace tesmo
