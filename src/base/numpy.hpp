// NumPy's C API for the sources of this module. base/numpy.cpp defines the API table;
// every other file sees it as an external symbol.
#pragma once

#include <Python.h>

#ifndef TARQUIL_IMPORT_ARRAY
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
#include <numpy/arrayscalars.h>

namespace tarquil {

// Imports NumPy's C API (once, at module load): 0, or -1 with NumPy's exception.
int import_numpy();

// The running NumPy's C-API feature version; 18 and above is NumPy 2.
int numpy_feature_version();

// Operands one NumPy iterator takes: 64 from NumPy 2 on, 32 before.
int numpy_operand_limit();

}  // namespace tarquil
