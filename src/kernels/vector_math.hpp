// Vector math: the transcendental functions of the real function tables, and the real
// powers, run a whole block at a time through the SIMD variants that the C library's
// vector math library (libmvec) provides. It is an explicit choice, off by default:
// those variants are accurate to a few units in the last place, not bit-identical to
// the C library's scalar functions.
//
// The entry points are looked up once, at module load, with dlopen/dlsym, so that a
// system without the library builds and runs the same, only without vector math. Each
// function falls back to the scalar C library on its own when its entry point is
// missing. The functions of our own (sign, conjugate, the NaN-propagating maximum and
// minimum, the predicates, the integer and complex kernels) and the exact functions
// (sqrt, fabs, ceil, floor, trunc, rint, fmod, nextafter, copysign) never change.
#pragma once

#include <cstdint>

#include "kernels/functions.hpp"
#include "kernels/tier_flags.hpp"

namespace tarquil::kernels {

// The loops that one call runs its function calls and real powers with: the block loops
// of every function table (block_loops[table][code]) and the loops of the two real
// power opcodes, out[j] = pow(a[j], b[j]) in float and in double (null: the
// interpreter's own element loop over the C library's pow).
struct MathLoops {
    const block_loop* const* tables;
    block_loop power_fff;
    block_loop power_ddd;
};

// The C library's scalar functions: block_loops and no power loops.
extern const MathLoops scalar_math;

// Looks up the vector entry points, once, at module load, before any call: those for
// AVX-512 when `vector_bits` (the widest vectors the processor and the interpreter's
// build allow) is 512, for AVX2 when it is 256, none when it is 0. Then reads
// TARQUIL_VECTOR_MATH: "1" turns the switch on.
void find_vector_math(int vector_bits);

// The process-wide switch. set_vector_math returns the previous setting. When no entry
// point was found the switch is kept but has no effect.
bool set_vector_math(bool on);
bool vector_math_enabled();

// The loops for a call that starts now. A call reads the switch once, so that its
// blocks never mix the two kinds of kernels.
const MathLoops* math_loops_for_call();

// A function that runs vectorised when the switch is on: its key in funccodes (or
// "pow_fff" and "pow_ddd" for the power opcodes) and the entry point's symbol.
struct VectorFunction {
    char key[32];
    char symbol[32];
};
// The vectorised functions, `*count` of them (none without the library).
const VectorFunction* vector_functions(int* count);

namespace detail {

// Where the vector loops find their entry points: one per slot of the four real
// tables, then the two powers. Written at load, read by the loops.
inline constexpr int vector_tables[] = {static_cast<int>(Table::ff), static_cast<int>(Table::dd),
                                        static_cast<int>(Table::fff), static_cast<int>(Table::ddd)};
constexpr int max_vector_slots() {
    int n = 0;
    for (int t : vector_tables)
        if (live_entries(static_cast<Table>(t)) > n) n = live_entries(static_cast<Table>(t));
    return n;
}
inline constexpr int vector_slots = max_vector_slots();
constexpr int entry_index(Table t, int code) {
    int k = 0;
    while (vector_tables[k] != static_cast<int>(t)) ++k;
    return k * vector_slots + code;
}
inline constexpr int power_f_index = 4 * vector_slots;
inline constexpr int power_d_index = power_f_index + 1;
inline constexpr int entry_count = power_d_index + 1;

using entry_point = void (*)();
extern entry_point vector_entries[entry_count];
// How the function at each index raises its flags (kernels/tier_flags.hpp): the vector
// loops drop the entry points' own flags and raise those that the values call for.
extern FlagRule vector_rules[entry_count];

// One instruction-set level's vector loops (compiled per level, kernels/vector_loops.cpp).
struct VectorLoops {
    char abi;           // the level's letter in the entry points' names: 'e' AVX-512, 'd' AVX2
    int float_lanes;    // elements per vector
    int double_lanes;
    block_loop loops[entry_count];  // the loop that calls vector_entries[k], by index
};

}  // namespace detail
}  // namespace tarquil::kernels
