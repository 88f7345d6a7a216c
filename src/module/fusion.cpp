// The module functions that look at fused chains: switching the fused kernels off and
// on (to compare with the instruction-by-instruction interpreter), and the shape that
// construction found for an expression object.
#include <Python.h>

#include "module/module.hpp"
#include "program/expression.hpp"
#include "program/fusion.hpp"
#include "vm/vm_params.hpp"

namespace tarquil {
namespace {

// Lets Python turn the fused kernels on or off and ask which fused shape an expression object
// carries. The switch passes its flag to set_fusion and hands back what that returns. The query
// reads the plan in the object's fused field, which Tarquil_init fills through plan_fusion, and
// turns its shape into a string. The two are independent: the query does not look at the switch,
// so it can still name a shape while fusion is off.
PyObject* set_fusion_py(PyObject*, PyObject* args) {
    int flag;
    if (!PyArg_ParseTuple(args, "p:_set_fusion", &flag)) return nullptr;
    return PyBool_FromLong(set_fusion(flag != 0));
}

const char* shape_name(FusedShape s) {
    switch (s) {
        case FusedShape::left2: return "left2";
        case FusedShape::right2: return "right2";
        case FusedShape::pair3: return "pair3";
        case FusedShape::left3: return "left3";
        case FusedShape::chain4: return "chain4";
        case FusedShape::select: return "select";
        case FusedShape::modulus: return "modulus";
        case FusedShape::clip: return "clip";
        default: return nullptr;
    }
}

PyObject* fused_shape_py(PyObject*, PyObject* arg) {
    // METH_O passes on whatever object the caller gave, so the type has to be checked before the
    // cast below reads the object as a TarquilObject.
    if (!PyObject_TypeCheck(arg, &TarquilType)) {
        PyErr_SetString(PyExc_TypeError, "_fused_shape() takes a Tarquil object");
        return nullptr;
    }
    const char* name = shape_name(reinterpret_cast<TarquilObject*>(arg)->fused.shape);
    // A null name is not an error: shape_name gives it for a shape without a case and sets no
    // exception, so the answer is None.
    if (!name) Py_RETURN_NONE;
    return PyUnicode_FromString(name);
}

}  // namespace

PyMethodDef fusion_methods[] = {
    {"_set_fusion", set_fusion_py, METH_VARARGS,
     "_set_fusion(flag) -> bool\n\nTurns the fused kernels on or off for the calls that start "
     "from now on and returns the previous setting. Off, every program runs instruction by "
     "instruction, except abs of a complex input, whose kernel decides its results."},
    {"_fused_shape", fused_shape_py, METH_O,
     "_fused_shape(expr) -> str or None\n\nThe shape of fused chain that construction found "
     "for the program of a Tarquil object ('left2', 'right2', 'pair3', 'left3', 'chain4', 'select' "
     "or 'modulus'), "
     "or None when it runs instruction by instruction."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tarquil
