// NumPy's C API for the sources of this module. module.cpp defines the API table (it
// calls import_array); every other file sees it as an external symbol.
#pragma once

#include <Python.h>

#ifndef TARQUIL_IMPORT_ARRAY
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
#include <numpy/arrayscalars.h>

namespace tarquil {
// The running NumPy's C-API feature version; 18 and above is NumPy 2.
int numpy_feature_version();
}
