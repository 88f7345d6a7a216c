// The keywords of a call of the core object. The names are interned strings made once;
// a vectorcall's keyword names are nearly always the interned strings themselves, so
// they are matched by identity first and compared by value only when that fails.

#include "engine/keywords.hpp"

namespace tarquil {
namespace {

struct KeywordNames {
    PyObject* casting = PyUnicode_InternFromString("casting");
    PyObject* order = PyUnicode_InternFromString("order");
    PyObject* ex_uses_vml = PyUnicode_InternFromString("ex_uses_vml");
    PyObject* out = PyUnicode_InternFromString("out");
    PyObject* vector_math = PyUnicode_InternFromString("vector_math");
    bool made() const { return casting && order && ex_uses_vml && out && vector_math; }
};

// Made on first use (the interpreter lock is held) and kept.
const KeywordNames* names() {
    static const KeywordNames kept;
    if (!kept.made()) {
        if (!PyErr_Occurred()) PyErr_NoMemory();
        return nullptr;
    }
    return &kept;
}

// The slot of `found` that the keyword `name` fills, or null for another name.
PyObject** slot_by_identity(const KeywordNames& k, PyObject* name, CallKeywords* found) {
    if (name == k.out) return &found->out;
    if (name == k.ex_uses_vml) return &found->ex_uses_vml;
    if (name == k.vector_math) return &found->vector_math;
    if (name == k.casting) return &found->casting;
    if (name == k.order) return &found->order;
    return nullptr;
}

// A name that is not one of the interned strings: equal strings count the same.
PyObject** slot_by_value(const KeywordNames& k, PyObject* name, CallKeywords* found) {
    if (!PyUnicode_Check(name)) return nullptr;
    PyObject* const known[] = {k.out, k.ex_uses_vml, k.vector_math, k.casting, k.order};
    for (PyObject* candidate : known) {
        const int same = PyUnicode_Compare(name, candidate);
        if (same == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            continue;
        }
        if (same == 0) return slot_by_identity(k, candidate, found);
    }
    return nullptr;
}

}  // namespace

bool keywords_from_dict(PyObject* kwds, CallKeywords* found) {
    if (!kwds || PyDict_GET_SIZE(kwds) == 0) return true;
    const KeywordNames* k = names();
    if (!k) return false;
    found->given = true;
    found->casting = PyDict_GetItem(kwds, k->casting);
    found->order = PyDict_GetItem(kwds, k->order);
    found->ex_uses_vml = PyDict_GetItem(kwds, k->ex_uses_vml);
    found->out = PyDict_GetItem(kwds, k->out);
    found->vector_math = PyDict_GetItem(kwds, k->vector_math);
    return true;
}

bool keywords_from_names(PyObject* kwnames, PyObject* const* values, CallKeywords* found) {
    const Py_ssize_t count = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (count == 0) return true;
    const KeywordNames* k = names();
    if (!k) return false;
    found->given = true;
    for (Py_ssize_t j = 0; j < count; ++j) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, j);
        PyObject** slot = slot_by_identity(*k, name, found);
        if (!slot) slot = slot_by_value(*k, name, found);
        if (slot) *slot = values[j];
    }
    return true;
}

}  // namespace tarquil
