// Process-wide values of the module.
#pragma once

#include <Python.h>

#include <cstdint>

namespace tarquil {

// Adds name (as bytes) -> code to dict; a null name adds nothing. 0, or -1 with an
// exception (RuntimeError `message` when the key or value cannot be made).
int add_code_entry(PyObject* dict, const char* name, std::uint32_t code, const char* message);

// The module functions of the vector-math switch (module/vector_math.cpp).
extern PyMethodDef vector_math_methods[];
// _set_fusion and _fused_shape (module/fusion.cpp).
extern PyMethodDef fusion_methods[];
// _combine (module/combine.cpp).
extern PyMethodDef combine_methods[];
// _short_call and _short_evaluate (module/fastcall.cpp).
extern PyMethodDef fastcall_methods[];
// _set_native_code, _attach_native, _native_of and _request_native (module/native.cpp).
extern PyMethodDef native_methods[];

}  // namespace tarquil
