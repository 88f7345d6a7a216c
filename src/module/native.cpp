// The module functions of machine code: the switch, and the private entry points
// through which the package gives an expression object the code it made for its
// program, and asks to be called when an object is worth it.
#include <Python.h>

#include <cstring>

#include "base/pyref.hpp"
#include "engine/native.hpp"
#include "module/module.hpp"
#include "program/expression.hpp"

namespace tarquil {
namespace {

// The capsule name of a kernel's entry point; only the package makes such capsules.
constexpr const char* kernel_capsule = "tarquil.native_kernel";

TarquilObject* expression_argument(PyObject* arg, const char* function) {
    if (!PyObject_TypeCheck(arg, &TarquilType)) {
        PyErr_Format(PyExc_TypeError, "%s() takes a Tarquil object", function);
        return nullptr;
    }
    return reinterpret_cast<TarquilObject*>(arg);
}

bool same_bytes(PyObject* a, PyObject* b) {
    return PyBytes_Check(a) && PyBytes_Check(b) && PyBytes_GET_SIZE(a) == PyBytes_GET_SIZE(b) &&
           std::memcmp(PyBytes_AS_STRING(a), PyBytes_AS_STRING(b), PyBytes_GET_SIZE(a)) == 0;
}

PyObject* set_native_code_py(PyObject*, PyObject* args) {
    int flag;
    if (!PyArg_ParseTuple(args, "p:_set_native_code", &flag)) return nullptr;
    return PyBool_FromLong(set_native_code(flag != 0));
}

// _attach_native(expr, kernel): kernel is None, or the package's kernel object, whose
// `program` and `fullsig` name the program it was made for and whose `code` is the
// capsule of its entry point.
PyObject* attach_native_py(PyObject*, PyObject* args) {
    PyObject *target, *kernel;
    if (!PyArg_ParseTuple(args, "OO:_attach_native", &target, &kernel)) return nullptr;
    TarquilObject* self = expression_argument(target, "_attach_native");
    if (!self) return nullptr;
    if (kernel == Py_None) {
        attach_native(self, nullptr, nullptr);
        Py_RETURN_NONE;
    }
    if (is_reduction_opcode(last_opcode(self->program))) {
        PyErr_SetString(PyExc_ValueError, "machine code runs element-wise programs only");
        return nullptr;
    }
    PyRef program(PyObject_GetAttrString(kernel, "program"));
    PyRef fullsig(program ? PyObject_GetAttrString(kernel, "fullsig") : nullptr);
    PyRef code(fullsig ? PyObject_GetAttrString(kernel, "code") : nullptr);
    if (!code) return nullptr;
    if (!same_bytes(program.get(), self->program) || !same_bytes(fullsig.get(), self->fullsig)) {
        PyErr_SetString(PyExc_ValueError, "the kernel was made for another program");
        return nullptr;
    }
    if (!PyCapsule_IsValid(code.get(), kernel_capsule)) {
        PyErr_SetString(PyExc_TypeError, "the kernel's code is not machine code made by the package");
        return nullptr;
    }
    void* entry = PyCapsule_GetPointer(code.get(), kernel_capsule);
    if (!entry) return nullptr;
    attach_native(self, kernel, entry);
    Py_RETURN_NONE;
}

PyObject* native_of_py(PyObject*, PyObject* arg) {
    TarquilObject* self = expression_argument(arg, "_native_of");
    if (!self) return nullptr;
    return Py_NewRef(self->native_owner ? self->native_owner : Py_None);
}

PyObject* request_native_py(PyObject*, PyObject* args) {
    PyObject *target, *callback;
    long long elements = 0;
    if (!PyArg_ParseTuple(args, "OO|L:_request_native", &target, &callback, &elements)) return nullptr;
    TarquilObject* self = expression_argument(target, "_request_native");
    if (!self) return nullptr;
    if (callback != Py_None && !PyCallable_Check(callback)) {
        PyErr_SetString(PyExc_TypeError, "_request_native() takes a callable or None");
        return nullptr;
    }
    request_native(self, callback == Py_None ? nullptr : callback, elements);
    Py_RETURN_NONE;
}

}  // namespace

PyMethodDef native_methods[] = {
    {"_set_native_code", set_native_code_py, METH_VARARGS,
     "_set_native_code(flag) -> bool\n\nTurns the use of machine code given to expression objects on or "
     "off for the calls that start from now on, and returns the previous setting."},
    {"_attach_native", attach_native_py, METH_VARARGS,
     "_attach_native(expr, kernel)\n\nGives expr the machine code of its program (the package's own "
     "kernel object, made for that program), or takes it away (None)."},
    {"_native_of", native_of_py, METH_O, "_native_of(expr) -> kernel or None\n\nThe machine code of expr."},
    {"_request_native", request_native_py, METH_VARARGS,
     "_request_native(expr, callback, elements=0)\n\ncallback(expr, size) is called once, before the "
     "evaluation that brings the elements evaluated from now on to `elements` or more (None forgets the "
     "request)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tarquil
