// NumPy's own kernels as block loops: the "numpy" vector-math tier, and the default
// tier where NumPy runs a function through a SIMD kernel (kernels/numpy_simd.def).
//
// At module load, with the interpreter lock held and NumPy imported, find_numpy_loops
// looks up NumPy's ufunc of every slot of the four real tables and the two complex
// ones (by the slot's name; round is NumPy's rint, the powers its power) and the inner
// loop of the exact type signature ('f->f', 'd->d', 'ff->f', 'dd->d', 'D->D', 'DD->D',
// and 'D->d' for the complex absolute value) among the ufunc's loops (PyUFuncObject's
// ntypes, types, functions and data). A block loop of a slot calls
// that inner loop on the block, without the interpreter lock, as NumPy's ufunc calls it
// on a whole contiguous array: operands that are not contiguous, or that overlap the
// result in part, are first copied into a contiguous local block, so that an element's
// result is the one np.<ufunc> gives for it in a contiguous array. NumPy's loops raise
// their floating-point flags themselves; the block loop keeps them (those that NumPy
// raises in the x87 status word move to the MXCSR, where the evaluation reads them),
// and keeps the flags raised before it, which some of NumPy's loops clear.
// A slot without a ufunc or without a loop of its signature has no NumPy loop.
#pragma once

#include <cstdint>

#include "kernels/functions.hpp"

namespace tarquil::kernels {

// Looks up the ufuncs, their loops and NumPy's CPU features. Never fails: a NumPy
// without a ufunc, a loop or the features leaves the slots concerned without a loop
// (any Python error is cleared). The ufuncs stay referenced for the process's life.
void find_numpy_loops();

// NumPy's block loop at an index of the vector tables (detail::entry_index, the power
// indices), or null.
block_loop numpy_loop(int index);

// NumPy's block loop of a complex slot (functions_cc or functions_ccc, code), or
// null: the numpy tier's complex functions ('D->D', absolute 'D->d' stored with a zero
// imaginary part, power 'DD->D').
block_loop numpy_complex_loop(Table t, int code);

// |z| of n contiguous complex values into n contiguous doubles (neither overlapping the
// other) by NumPy's complex absolute value ('D->d'), as np.abs(z) gives them; false,
// with nothing written, where NumPy has no such loop.
bool numpy_moduli(char* out, const char* z, std::int64_t n);

// Whether the default rule takes NumPy's kernel at an index: NumPy has a loop there
// and dispatches a SIMD kernel for it on this processor (kernels/numpy_simd.def).
bool numpy_default(int index);

// Forgets NumPy's loop at an index (a test's way to see the fallback).
void forget_numpy_loop(int index);

}  // namespace tarquil::kernels
