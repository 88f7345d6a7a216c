// The module functions of the vector-math switch: _set_vector_math, _get_vector_math
// and _vector_math_functions.
#include <Python.h>

#include "base/pyref.hpp"
#include "engine/engine.hpp"
#include "kernels/vector_math.hpp"
#include "module/module.hpp"

namespace tarquil {
namespace {

// Translates between the Python form of a tier and the kernels' enum: read_tier parses an
// argument, tier_object builds the return value, and the kernels hold the switch itself. Setting
// returns the earlier tier in the form that the setter accepts, so a caller can put it back
// afterwards. The listing function leaves the switch alone and filters one table that holds both
// tiers.
PyObject* set_vector_math(PyObject*, PyObject* args) {
    PyObject* flag;
    kernels::Tier tier;
    // The order of the two tests matters: `flag` has no value until the parse succeeds, and `||`
    // then skips read_tier.
    if (!PyArg_ParseTuple(args, "O:_set_vector_math", &flag) || !read_tier(flag, &tier)) return nullptr;
    return tier_object(kernels::set_vector_math(tier));
}

PyObject* get_vector_math(PyObject*, PyObject*) { return tier_object(kernels::vector_math_tier()); }

PyObject* vector_math_functions(PyObject*, PyObject* args) {
    // The default goes through read_tier like a passed argument, so a call without arguments lists
    // the accurate tier. The reference is borrowed in both cases.
    PyObject* flag = Py_True;
    kernels::Tier tier;
    if (!PyArg_ParseTuple(args, "|O:_vector_math_functions", &flag) || !read_tier(flag, &tier)) return nullptr;
    PyRef result(PyDict_New());
    if (!result) return nullptr;
    int count = 0;
    const kernels::VectorFunction* functions = kernels::vector_functions(&count);
    for (int k = 0; k < count; ++k) {
        if (functions[k].tier != tier) continue;
        // The keys are bytes, like those that add_code_entry puts in funccodes, so a key from one
        // dictionary can be looked up in the other; a str would not match.
        PyRef key(PyBytes_FromString(functions[k].key));
        PyRef symbol(PyUnicode_FromString(functions[k].symbol));
        // The dictionary takes its own references, so key and symbol can drop theirs at the end of
        // each pass.
        if (!key || !symbol || PyDict_SetItem(result.get(), key.get(), symbol.get()) < 0) return nullptr;
    }
    return result.release();
}

}  // namespace

PyMethodDef vector_math_methods[] = {
    {"_set_vector_math", set_vector_math, METH_VARARGS,
     "_set_vector_math(flag) -> previous\n\nSets vector math for the calls that start from now "
     "on and do not name a tier (keyword vector_math): False the C library, True the accurate "
     "tier, 'fast' the fast tier (libmvec). Returns the previous setting. A tier without "
     "entry points is kept but has no effect."},
    {"_get_vector_math", get_vector_math, METH_NOARGS,
     "_get_vector_math() -> False, True or 'fast'\n\nThe vector-math switch."},
    {"_vector_math_functions", vector_math_functions, METH_VARARGS,
     "_vector_math_functions(tier=True) -> dict\n\nThe functions that run vectorised in a tier "
     "(True the accurate tier, 'fast' the fast tier): their funccodes key (pow_fff and pow_ddd "
     "for the real powers) to the name of the entry point. Empty when no entry point was found."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tarquil
