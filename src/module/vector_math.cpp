// The module functions of the vector-math switch: _set_vector_math, _get_vector_math
// and _vector_math_functions.
#include <Python.h>

#include "base/pyref.hpp"
#include "kernels/vector_math.hpp"
#include "module/module.hpp"

namespace tarquil {
namespace {

PyObject* set_vector_math(PyObject*, PyObject* args) {
    int on;
    if (!PyArg_ParseTuple(args, "p:_set_vector_math", &on)) return nullptr;
    return PyBool_FromLong(kernels::set_vector_math(on != 0));
}

PyObject* get_vector_math(PyObject*, PyObject*) { return PyBool_FromLong(kernels::vector_math_enabled()); }

PyObject* vector_math_functions(PyObject*, PyObject*) {
    PyRef result(PyDict_New());
    if (!result) return nullptr;
    int count = 0;
    const kernels::VectorFunction* functions = kernels::vector_functions(&count);
    for (int k = 0; k < count; ++k) {
        PyRef key(PyBytes_FromString(functions[k].key));
        PyRef symbol(PyUnicode_FromString(functions[k].symbol));
        if (!key || !symbol || PyDict_SetItem(result.get(), key.get(), symbol.get()) < 0) return nullptr;
    }
    return result.release();
}

}  // namespace

PyMethodDef vector_math_methods[] = {
    {"_set_vector_math", set_vector_math, METH_VARARGS,
     "_set_vector_math(flag) -> bool\n\nTurns vector math on or off for the calls that start "
     "from now on and returns the previous setting. Without vector entry points the "
     "setting is kept but has no effect."},
    {"_get_vector_math", get_vector_math, METH_NOARGS,
     "_get_vector_math() -> bool\n\nWhether vector math is switched on."},
    {"_vector_math_functions", vector_math_functions, METH_NOARGS,
     "_vector_math_functions() -> dict\n\nThe functions that run vectorised when vector math "
     "is on: their funccodes key (pow_fff and pow_ddd for the real powers) to the name of "
     "the entry point. Empty when no entry point was found."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tarquil
