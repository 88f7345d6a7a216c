// Machine code in place of the interpreter: the switch, the code an object was given,
// and the request for code once an object has evaluated enough elements.
#pragma once

#include <cstdint>

#include "program/expression.hpp"

namespace tarquil {

// Turns the use of machine code on or off for the calls that start from now on (on at
// load); returns the previous setting.
bool set_native_code(bool on);
bool native_code_on();

// Gives an element-wise object (never a reduction: the caller checks) the machine code
// of its program: `owner` owns the code (the object holds it, and every call that runs
// the code holds it too) and `entry` is its native_kernel. A null owner takes the code
// away.
void attach_native(TarquilObject* self, PyObject* owner, void* entry);

// Asks for machine code: `callback(self, size)` is called once, before the evaluation
// that brings the elements evaluated from now on to `elements` or more. A null callback
// forgets the request.
void request_native(TarquilObject* self, PyObject* callback, std::int64_t elements);

// Called before an element-wise evaluation of `size` elements, with the interpreter
// lock held: counts them and makes the object's request when it is due. False with the
// exception the request raised.
bool native_before_evaluation(TarquilObject* self, std::int64_t size);

}  // namespace tarquil
