// The extension module dravik: its init function alone, over the code of
// libtesmo-core.so in the tesmo package, which tesmo.tesmo uses too.
#include "dravik/src/python/entry_points.hpp"

extern "C" PyMODINIT_FUNC PyInit_dravik(void) { return dravik_module_init(); }
