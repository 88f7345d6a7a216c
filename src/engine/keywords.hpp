// The keywords of a call of the core object, found without building a dictionary.
#pragma once

#include <Python.h>

namespace tarquil {

// The values of the keywords that a call of the core object reads (borrowed, null when
// not given). `given` tells whether the call had any keyword at all, known or not: a
// call without keywords needs no ex_uses_vml.
struct CallKeywords {
    bool given = false;
    PyObject* casting = nullptr;
    PyObject* order = nullptr;
    PyObject* ex_uses_vml = nullptr;
    PyObject* out = nullptr;
    PyObject* vector_math = nullptr;
};

// From a dictionary of keywords (or null). Other keys are ignored. False with an
// exception set (only when the names cannot be made).
bool keywords_from_dict(PyObject* kwds, CallKeywords* found);

// From a vectorcall's keyword names (a tuple of strings, or null) and their values,
// which follow the positional arguments. A name given twice takes its last value, as
// in a dictionary; other names are ignored. False with an exception set.
bool keywords_from_names(PyObject* kwnames, PyObject* const* values, CallKeywords* found);

struct TarquilObject;

// A call of the core object with its inputs and keywords found (engine/run.cpp): the
// same as calling it, floating-point reports included.
PyObject* run_with_keywords(TarquilObject* self, PyObject* const* args, Py_ssize_t n, const CallKeywords& kw);

}  // namespace tarquil
