// The short way of repeated calls from the package: a cached compiled expression whose
// inputs are all arrays, called again with arrays of exactly the types it was compiled
// for. The package keeps the cache and decides which calls may come here; these
// functions only check the inputs and call the program, and hand every other call back
// (None) before anything has run.
#include <Python.h>
// PyFrame_Check: in Python.h from 3.11 on, in frameobject.h before
#include <frameobject.h>

#include "base/numpy.hpp"
#include "base/pyref.hpp"
#include "base/limits.hpp"
#include "engine/keywords.hpp"
#include "module/module.hpp"
#include "program/expression.hpp"

namespace tarquil {
namespace {

// What _short_setup gave: the package's cache of repeated evaluations (a dict from the
// text to its entry) and the module whose `_setting` is the vector-math setting. Kept
// for the life of the process.
PyObject* hot_cache = nullptr;
PyObject* setting_module = nullptr;

// The vector-math setting of the package (a new reference), or null with an exception.
PyObject* vector_math_setting() {
    static PyObject* name = PyUnicode_InternFromString("_setting");
    if (!name) return nullptr;
    if (!setting_module) Py_RETURN_NONE;
    return PyObject_GetAttr(setting_module, name);
}

// What one short call takes: the core object, the input types (a tuple of dtypes,
// compared by identity) and the largest input size (negative: any).
struct ShortCall {
    TarquilObject* core;
    PyObject* kinds;
    Py_ssize_t limit;
};

// (core, kinds, limit, ...): false (no exception) when it is not such a tuple.
bool read_short(PyObject* t, ShortCall* c) {
    if (!PyTuple_CheckExact(t) || PyTuple_GET_SIZE(t) < 3) return false;
    PyObject* core = PyTuple_GET_ITEM(t, 0);
    PyObject* kinds = PyTuple_GET_ITEM(t, 1);
    PyObject* limit = PyTuple_GET_ITEM(t, 2);
    if (!PyObject_TypeCheck(core, &TarquilType) || !PyTuple_CheckExact(kinds) || !PyLong_CheckExact(limit))
        return false;
    c->core = reinterpret_cast<TarquilObject*>(core);
    c->kinds = kinds;
    c->limit = PyLong_AsSsize_t(limit);
    if (c->limit == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// Whether the inputs are arrays of exactly the cached types (and of at most `limit`
// elements each).
bool applies(const ShortCall& c, PyObject* const* values, Py_ssize_t n) {
    if (PyTuple_GET_SIZE(c.kinds) != n) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* v = values[i];
        if (Py_TYPE(v) != &PyArray_Type) return false;
        auto* a = reinterpret_cast<PyArrayObject*>(v);
        if (reinterpret_cast<PyObject*>(PyArray_DESCR(a)) != PyTuple_GET_ITEM(c.kinds, i)) return false;
        if (c.limit >= 0 && PyArray_SIZE(a) > c.limit) return false;
    }
    return true;
}

// Calls the program. A result with dimensions and elements is returned as it is; a
// zero-dimensional or empty one comes back as (result, inputs), for the package to
// complete.
PyObject* run(const ShortCall& c, PyObject* const* values, Py_ssize_t n, PyObject* out) {
    PyRef setting(vector_math_setting());
    if (!setting) return nullptr;
    CallKeywords kw;
    kw.given = true;
    kw.ex_uses_vml = Py_False;
    kw.vector_math = setting.get();
    if (out != Py_None) kw.out = out;
    PyRef r(run_with_keywords(c.core, values, n, kw));
    if (!r) return nullptr;
    if (out != Py_None) return r.release();
    if (PyArray_Check(r.get())) {
        auto* a = reinterpret_cast<PyArrayObject*>(r.get());
        if (PyArray_NDIM(a) > 0 && PyArray_SIZE(a) > 0) return r.release();
    }
    PyRef inputs(PyTuple_New(n));
    if (!inputs) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(inputs.get(), i, Py_NewRef(values[i]));
    return PyTuple_Pack(2, r.get(), inputs.get());
}

PyObject* short_setup(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2 || !PyDict_CheckExact(args[0])) {
        PyErr_SetString(PyExc_TypeError, "_short_setup(cache, settings)");
        return nullptr;
    }
    Py_XSETREF(hot_cache, Py_NewRef(args[0]));
    Py_XSETREF(setting_module, Py_NewRef(args[1]));
    Py_RETURN_NONE;
}

// _short_call(short, values, out): short is (core, kinds, limit).
PyObject* short_call(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3 || !PyTuple_Check(args[1])) {
        PyErr_SetString(PyExc_TypeError, "_short_call(short, values, out)");
        return nullptr;
    }
    ShortCall c;
    if (!read_short(args[0], &c)) Py_RETURN_NONE;
    PyObject* out = args[2];
    if (out != Py_None && Py_TYPE(out) != &PyArray_Type) Py_RETURN_NONE;
    PyObject* const* values = PySequence_Fast_ITEMS(args[1]);
    const Py_ssize_t n = PyTuple_GET_SIZE(args[1]);
    if (!applies(c, values, n)) Py_RETURN_NONE;
    return run(c, values, n, out);
}

// A frame's locals and globals (new references).
bool frame_namespaces(PyObject* frame, PyRef* locals, PyRef* globals) {
    static PyObject* f_locals = PyUnicode_InternFromString("f_locals");
    static PyObject* f_globals = PyUnicode_InternFromString("f_globals");
    if (!f_locals || !f_globals || !PyFrame_Check(frame)) return false;
    locals->reset(PyObject_GetAttr(frame, f_locals));
    if (!*locals) return false;
    globals->reset(PyObject_GetAttr(frame, f_globals));
    return static_cast<bool>(*globals);
}

// _short_evaluate(expression, local_dict, global_dict, out, frame): the cache's entry
// of the text, when it has a short way (its last item: (core, kinds, limit, names,
// result dtype)); the inputs are the names' values in local_dict, else in global_dict
// (both exactly dicts; both None: the frame's locals and globals).
PyObject* short_evaluate(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 5) {
        PyErr_SetString(PyExc_TypeError, "_short_evaluate(expression, local_dict, global_dict, out, frame)");
        return nullptr;
    }
    if (!hot_cache || !PyUnicode_CheckExact(args[0])) Py_RETURN_NONE;
    PyObject* found = PyDict_GetItemWithError(hot_cache, args[0]);
    if (!found) {
        if (PyErr_Occurred()) return nullptr;
        Py_RETURN_NONE;
    }
    // Held for the call: another thread may clear the cache while the program runs.
    PyRef entry(PyRef::borrow(found));
    if (!PyTuple_CheckExact(found) || PyTuple_GET_SIZE(found) == 0) Py_RETURN_NONE;
    PyObject* short_way = PyTuple_GET_ITEM(found, PyTuple_GET_SIZE(found) - 1);
    ShortCall c;
    if (!read_short(short_way, &c) || PyTuple_GET_SIZE(short_way) != 5) Py_RETURN_NONE;
    PyObject* names = PyTuple_GET_ITEM(short_way, 3);
    PyObject* result_type = PyTuple_GET_ITEM(short_way, 4);
    PyObject* out = args[3];
    if (out != Py_None) {
        if (Py_TYPE(out) != &PyArray_Type || !PyArray_DescrCheck(result_type)) Py_RETURN_NONE;
        auto* descr = PyArray_DESCR(reinterpret_cast<PyArrayObject*>(out));
        if (reinterpret_cast<PyObject*>(descr) != result_type &&
            !PyArray_EquivTypes(descr, reinterpret_cast<PyArray_Descr*>(result_type)))
            Py_RETURN_NONE;
    }
    PyRef frame_locals, frame_globals;
    PyObject* local = args[1];
    PyObject* global = args[2];
    if (local == Py_None && global == Py_None) {
        if (!frame_namespaces(args[4], &frame_locals, &frame_globals)) {
            PyErr_Clear();
            Py_RETURN_NONE;
        }
        local = frame_locals.get();
        global = frame_globals.get();
    }
    if (!PyTuple_CheckExact(names)) Py_RETURN_NONE;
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
    return run(c, values, n, out);
}

}  // namespace

PyMethodDef fastcall_methods[] = {
    {"_short_setup", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(short_setup)), METH_FASTCALL,
     "_short_setup(cache, settings)\n\nThe package's cache of repeated evaluations (a dict) and the "
     "module whose _setting is the vector-math setting, for _short_evaluate and _short_call."},
    {"_short_call", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(short_call)), METH_FASTCALL,
     "_short_call(short, values, out) -> result, (result, values) or None\n\n"
     "With short = (core, kinds, limit, ...): calls core(*values, out=out, ex_uses_vml=False, "
     "vector_math=setting) when every value is an ndarray whose dtype is the one in kinds (by "
     "identity) with at most limit elements (negative: any) and out is None or an ndarray; None, "
     "without running anything, when not. A zero-dimensional or empty result comes with the values."},
    {"_short_evaluate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(short_evaluate)),
     METH_FASTCALL,
     "_short_evaluate(expression, local_dict, global_dict, out, frame) -> result, (result, values) or None\n\n"
     "As _short_call, for the cache's entry of expression whose last item is (core, kinds, limit, "
     "names, result dtype): the values of names are looked up in local_dict, then global_dict "
     "(dicts; both None: frame's locals and globals); out must be an ndarray of the result dtype. None "
     "when a name is missing or the call does not apply."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tarquil
