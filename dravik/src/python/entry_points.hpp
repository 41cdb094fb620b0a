// What the shared library gives the two module files: the start of the
// multi-phase initialisation of each module, exported from it and nothing
// else. The modules' init functions are in src/entry.
#pragma once

#include <Python.h>

#define TESMO_ENTRY_POINT extern "C" __attribute__((visibility("default")))

// PyModuleDef_Init of the module definitions of tesmo.tesmo and of dravik.
TESMO_ENTRY_POINT PyObject* tesmo_module_init(void);
TESMO_ENTRY_POINT PyObject* dravik_module_init(void);
