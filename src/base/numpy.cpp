// Holds NumPy's C-API table for the whole module.
#define TARQUIL_IMPORT_ARRAY
#include "base/numpy.hpp"

#include "base/limits.hpp"
#include "base/types.hpp"

namespace tarquil {

int import_numpy() { return _import_array(); }

int numpy_feature_version() { return PyArray_RUNTIME_VERSION; }

int numpy_operand_limit() { return numpy_feature_version() >= 18 ? max_operands : max_operands_numpy1; }

// The type table writes NumPy's type numbers as plain numbers so that the layers
// without NumPy can read it; they must match NumPy's.
static_assert(type_info('b')->npy_type == NPY_BOOL && type_info('i')->npy_type == NPY_INT &&
              type_info('l')->npy_type == NPY_LONGLONG && type_info('f')->npy_type == NPY_FLOAT &&
              type_info('d')->npy_type == NPY_DOUBLE && type_info('c')->npy_type == NPY_CDOUBLE &&
              type_info('s')->npy_type == NPY_STRING);

}  // namespace tarquil
