// The module functions of the vector-math switch: _set_vector_math, _get_vector_math,
// _vector_math_functions, _vector_math_kernels and _forget_numpy_kernel.
#include <Python.h>

#include "base/pyref.hpp"
#include "engine/engine.hpp"
#include "kernels/vector_math.hpp"
#include "module/module.hpp"

namespace tarquil {
namespace {

// Lets Python set and read the vector-math tier, list what a tier uses for each function, and drop
// a single NumPy loop. Tier arguments go through read_tier into a kernels::Tier, and settings go
// back to Python through tier_object; the current setting itself is kept by the kernels code. The
// two listings share tier_dictionary and differ in the lookup function they pass and in the type
// of their keys. They describe the tier given as argument, True by default, and not the current
// setting.
PyObject* set_vector_math(PyObject*, PyObject* args) {
    PyObject* flag;
    kernels::Tier tier;
    // The || runs read_tier only when parsing has succeeded, since flag has no value before that.
    if (!PyArg_ParseTuple(args, "O:_set_vector_math", &flag) || !read_tier(flag, &tier)) return nullptr;
    return tier_object(kernels::set_vector_math(tier));
}

PyObject* get_vector_math(PyObject*, PyObject*) { return tier_object(kernels::vector_math_tier()); }

// A dictionary over the functions that vector math covers, from their key (bytes, or
// str with `str_keys`) to what `value` gives for the tier at an index; an index where it
// gives null is left out.
template <class F> PyObject* tier_dictionary(kernels::Tier tier, bool str_keys, F value) {
    PyRef result(PyDict_New());
    if (!result) return nullptr;
    for (int k = 0; k < kernels::vector_index_count(); ++k) {
        const char* key = kernels::vector_index_key(k);
        // An index without a key is skipped before value is called, so the lookup function is
        // asked only about indices that have one.
        const char* text = key ? value(tier, k) : nullptr;
        if (!text) continue;
        PyRef name(str_keys ? PyUnicode_FromString(key) : PyBytes_FromString(key));
        PyRef item(PyUnicode_FromString(text));
        // PyDict_SetItem takes its own references, so name and item can drop theirs at the end of
        // each round. On failure the partly filled dictionary is released with result.
        if (!name || !item || PyDict_SetItem(result.get(), name.get(), item.get()) < 0) return nullptr;
    }
    return result.release();
}

PyObject* vector_math_functions(PyObject*, PyObject* args) {
    // An omitted optional argument leaves the variable untouched, so this initial value is the
    // default. The reference is borrowed and must not be released.
    PyObject* flag = Py_True;
    kernels::Tier tier;
    if (!PyArg_ParseTuple(args, "|O:_vector_math_functions", &flag) || !read_tier(flag, &tier)) return nullptr;
    return tier_dictionary(tier, false, kernels::vector_symbol);
}

PyObject* vector_math_kernels(PyObject*, PyObject* args) {
    PyObject* flag = Py_True;
    kernels::Tier tier;
    if (!PyArg_ParseTuple(args, "|O:_vector_math_kernels", &flag) || !read_tier(flag, &tier)) return nullptr;
    // Asks for str keys, whereas vector_math_functions returns the bytes keys that the funccodes
    // dictionary also uses.
    return tier_dictionary(tier, true, kernels::vector_kernel);
}

PyObject* forget_numpy_kernel(PyObject*, PyObject* args) {
    const char* key;
    // The "s" format lends a pointer into the argument's own UTF-8 buffer: it must not be freed,
    // and it is valid only while the argument lives.
    if (!PyArg_ParseTuple(args, "s:_forget_numpy_kernel", &key)) return nullptr;
    return PyBool_FromLong(kernels::forget_numpy_kernel(key));
}

}  // namespace

PyMethodDef vector_math_methods[] = {
    {"_set_vector_math", set_vector_math, METH_VARARGS,
     "_set_vector_math(flag) -> previous\n\nSets vector math for the calls that start from now "
     "on and do not name a tier (keyword vector_math): False the C library, True the default "
     "rule (per function NumPy's SIMD kernel, else SLEEF's), 'fast' libmvec, 'sleef' SLEEF "
     "throughout, 'numpy' NumPy's own loops. Returns the previous setting. A tier without "
     "entry points is kept but has no effect."},
    {"_get_vector_math", get_vector_math, METH_NOARGS,
     "_get_vector_math() -> False, True, 'fast', 'sleef' or 'numpy'\n\nThe vector-math switch."},
    {"_vector_math_functions", vector_math_functions, METH_VARARGS,
     "_vector_math_functions(tier=True) -> dict\n\nThe functions that run vectorised in a tier: "
     "their funccodes key (pow_fff and pow_ddd for the real powers) to the name of the entry "
     "point ('numpy.sin' for NumPy's loops). Empty when no entry point was found."},
    {"_vector_math_kernels", vector_math_kernels, METH_VARARGS,
     "_vector_math_kernels(tier=True) -> dict\n\nFor every function that vector math covers, its "
     "funccodes key as str to the kernel that runs it in the tier on this machine: 'numpy', "
     "'sleef-u10', 'sleef-u05', 'sleef-u35', 'sleef-wide', 'libmvec' or 'libm'."},
    {"_forget_numpy_kernel", forget_numpy_kernel, METH_VARARGS,
     "_forget_numpy_kernel(key) -> bool\n\nDrops NumPy's loop of one function from the numpy "
     "tier and the default rule, which fall back as for a function NumPy lacks; for tests."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tarquil
