// The extension module tesmo.tesmo: its init function alone. The module's
// code, with every static of it, is in the shared library libtesmo-core.so
// beside this file, which dravik's module file uses too, so that a process
// that imports both holds one copy of it.
#include "dravik/src/python/entry_points.hpp"

extern "C" PyMODINIT_FUNC PyInit_tesmo(void) { return tesmo_module_init(); }
