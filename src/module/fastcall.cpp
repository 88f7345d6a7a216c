// The short way of repeated calls from the package: a cached compiled expression whose
// inputs are all arrays, called again with arrays of exactly the types it was compiled
// for. The package keeps the cache and decides which calls may come here; these
// functions only check the inputs and call the program, and hand every other call back
// (None) before anything has run.
#include <Python.h>

#include "base/numpy.hpp"
#include "base/pyref.hpp"
#include "base/limits.hpp"
#include "engine/keywords.hpp"
#include "module/module.hpp"
#include "program/expression.hpp"

namespace tarquil {
namespace {

// What one short call takes: the core object, the input types (a tuple of dtypes,
// compared by identity), the vector-math setting, the largest input size (negative: any)
// and the output (None: a new one; else an array whose type is the result's).
struct ShortCall {
    TarquilObject* core;
    PyObject* kinds;
    PyObject* vector_math;
    Py_ssize_t limit;
    PyObject* out;
};

bool read_common(PyObject* const* args, ShortCall* c) {
    if (!PyObject_TypeCheck(args[0], &TarquilType) || !PyTuple_Check(args[1])) {
        PyErr_SetString(PyExc_TypeError, "a Tarquil object and a tuple of dtypes are required");
        return false;
    }
    c->core = reinterpret_cast<TarquilObject*>(args[0]);
    c->kinds = args[1];
    c->vector_math = args[2];
    c->limit = PyLong_AsSsize_t(args[3]);
    if (c->limit == -1 && PyErr_Occurred()) return false;
    c->out = args[4];
    return true;
}

// Whether the inputs are arrays of exactly the cached types (and of at most `limit`
// elements each), and `out` an array of the result's type.
bool applies(const ShortCall& c, PyObject* const* values, Py_ssize_t n) {
    if (PyTuple_GET_SIZE(c.kinds) != n) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* v = values[i];
        if (Py_TYPE(v) != &PyArray_Type) return false;
        auto* a = reinterpret_cast<PyArrayObject*>(v);
        if (reinterpret_cast<PyObject*>(PyArray_DESCR(a)) != PyTuple_GET_ITEM(c.kinds, i)) return false;
        if (c.limit >= 0 && PyArray_SIZE(a) > c.limit) return false;
    }
    if (c.out != Py_None && Py_TYPE(c.out) != &PyArray_Type) return false;
    return true;
}

// Calls the program. A result with dimensions and elements is returned as it is; a
// zero-dimensional or empty one comes back in a 1-tuple, for the package to complete.
PyObject* run(const ShortCall& c, PyObject* const* values, Py_ssize_t n) {
    CallKeywords kw;
    kw.given = true;
    kw.ex_uses_vml = Py_False;
    kw.vector_math = c.vector_math;
    if (c.out != Py_None) kw.out = c.out;
    PyRef r(run_with_keywords(c.core, values, n, kw));
    if (!r) return nullptr;
    if (c.out != Py_None) return r.release();
    if (PyArray_Check(r.get())) {
        auto* a = reinterpret_cast<PyArrayObject*>(r.get());
        if (PyArray_NDIM(a) > 0 && PyArray_SIZE(a) > 0) return r.release();
    }
    return PyTuple_Pack(1, r.get());
}

// _short_call(core, kinds, vector_math, limit, out, values)
PyObject* short_call(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 6 || !PyTuple_Check(args[5])) {
        PyErr_SetString(PyExc_TypeError, "_short_call(core, kinds, vector_math, limit, out, values)");
        return nullptr;
    }
    ShortCall c;
    if (!read_common(args, &c)) return nullptr;
    PyObject* const* values = PySequence_Fast_ITEMS(args[5]);
    const Py_ssize_t n = PyTuple_GET_SIZE(args[5]);
    if (!applies(c, values, n)) Py_RETURN_NONE;
    return run(c, values, n);
}

// _short_evaluate(core, kinds, vector_math, limit, out, names, local_dict, global_dict):
// the inputs are the names' values in local_dict, else in global_dict (both exactly
// dicts, else the call goes back).
PyObject* short_evaluate(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 8 || !PyTuple_Check(args[5])) {
        PyErr_SetString(PyExc_TypeError,
                        "_short_evaluate(core, kinds, vector_math, limit, out, names, local_dict, global_dict)");
        return nullptr;
    }
    ShortCall c;
    if (!read_common(args, &c)) return nullptr;
    PyObject* names = args[5];
    PyObject* local = args[6];
    PyObject* global = args[7];
    const Py_ssize_t n = PyTuple_GET_SIZE(names);
    if (n > max_operands || !PyDict_CheckExact(local) || (global != Py_None && !PyDict_CheckExact(global)))
        Py_RETURN_NONE;
    // Held for the call: the dictionaries may change while the program runs.
    PyRef held[max_operands];
    PyObject* values[max_operands];
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* name = PyTuple_GET_ITEM(names, i);
        PyObject* v = PyDict_GetItemWithError(local, name);
        if (!v && !PyErr_Occurred() && global != Py_None) v = PyDict_GetItemWithError(global, name);
        if (!v) {
            if (PyErr_Occurred()) return nullptr;
            Py_RETURN_NONE;  // the long way says which name is missing
        }
        held[i] = PyRef::borrow(v);
        values[i] = v;
    }
    if (!applies(c, values, n)) Py_RETURN_NONE;
    return run(c, values, n);
}

}  // namespace

PyMethodDef fastcall_methods[] = {
    {"_short_call", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(short_call)), METH_FASTCALL,
     "_short_call(core, kinds, vector_math, limit, out, values) -> result, (result,) or None\n\n"
     "Calls core(*values, ex_uses_vml=False, vector_math=vector_math, out=out) when every value "
     "is an ndarray whose dtype is the one in kinds (by identity) with at most limit elements "
     "(negative: any) and out is None or an ndarray; None, without running anything, when not. "
     "A zero-dimensional or empty result comes in a 1-tuple."},
    {"_short_evaluate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(short_evaluate)),
     METH_FASTCALL,
     "_short_evaluate(core, kinds, vector_math, limit, out, names, local_dict, global_dict)\n\n"
     "As _short_call, with the values of names looked up in local_dict, then global_dict "
     "(dicts, or None for no global_dict); None when a name is missing."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tarquil
