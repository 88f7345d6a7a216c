// Vector math: the transcendental functions of the real function tables, and the real
// powers, run a whole block at a time through SIMD kernels, in one of four tiers:
//
// - sleef: SLEEF's kernels (and libmvec's where it measured well inside the bound),
//   each within NumPy's published error bound of its function and type; lanes whose
//   operand or result is not a normal number (NaN, infinities, zeros, subnormals, the
//   top binade where results overflow) take the C library's scalar result, so special
//   values are the C library's bit for bit;
// - fast: the C library's vector math library (libmvec), documented to 4 ulp;
// - numpy: NumPy's own ufunc loops (kernels/numpy_loops.hpp) for every function of the
//   real and complex tables that NumPy has, NumPy's results bit for bit; the others as
//   in the default rule;
// - accurate, the default rule: per function and type NumPy's kernel where NumPy runs a
//   SIMD kernel for it on this processor (kernels/numpy_simd.def), else the sleef
//   tier's kernel, else the C library's function.
//
// The switch (off, accurate, fast, sleef, numpy) is process-wide and off by default; a
// call may name its tier instead (the package does). The entry points are looked up
// once, at module load, with dlopen/dlsym, so that a system without a library builds
// and runs the same, only without its tier. Each function falls back to the scalar C
// library on its own when its entry point is missing. Outside the numpy tier, the
// functions of our own (sign, conjugate, the NaN-propagating maximum and minimum, the
// predicates, the integer and complex kernels) and the exact functions (sqrt, fabs,
// ceil, floor, trunc, rint, fmod, nextafter, copysign) never change.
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

// The tiers, as the switch and a call's keyword hold them (False, True, "fast",
// "sleef", "numpy").
enum class Tier : int { off = 0, accurate = 1, fast = 2, sleef = 3, numpy = 4 };
inline constexpr int tier_count = 5;

// Looks up the vector entry points, once, at module load, before any call: those for
// AVX-512 when `vector_bits` (the widest vectors the processor and the interpreter's
// build allow) is 512, for AVX2 when it is 256, none when it is 0. Then reads
// TARQUIL_VECTOR_MATH: "1" (or "on", "true", "yes") sets the switch to the default rule,
// "fast", "sleef" or "numpy" to that tier.
void find_vector_math(int vector_bits);

// Looks up NumPy's loops (kernels/numpy_loops.hpp) and builds the numpy tier and the
// default rule's tables from them; at module load, after NumPy's import, with the
// interpreter lock held. Until then both run as the sleef tier.
void find_numpy_tiers();

// Drops NumPy's loop of one function (its funccodes key, or pow_fff and pow_ddd) from
// the numpy and default tiers, which then fall back as for a function NumPy lacks.
// False for a key without a NumPy loop. For tests, with no evaluation running.
bool forget_numpy_kernel(const char* key);

// The process-wide switch. set_vector_math returns the previous setting. A tier without
// entry points is kept but has no effect.
Tier set_vector_math(Tier tier);
Tier vector_math_tier();

// While one lives, the calls that start on this thread use `tier` instead of the
// switch (a call that names its tier).
class CallTier {
  public:
    explicit CallTier(Tier tier);
    ~CallTier();
    CallTier(const CallTier&) = delete;
    CallTier& operator=(const CallTier&) = delete;

  private:
    int previous_;
};

// The loops for a call that starts now. A call reads its tier once, so that its blocks
// never mix kinds of kernels.
const MathLoops* math_loops_for_call();

// The functions that run vectorised in some tier: indices 0 to vector_index_count() - 1,
// each with its key in funccodes (or "pow_fff" and "pow_ddd" for the power opcodes),
// null for an index without a function.
int vector_index_count();
const char* vector_index_key(int index);
// The kernel that runs the function at an index in a tier: "numpy", "sleef-u10",
// "sleef-u05", "sleef-u35", "sleef-wide" (float32 through the float64 kernel),
// "libmvec", or "libm" (the C library's function, or the slot's own kernel); and the
// name of its entry point ("numpy.sin" for NumPy's), null for "libm".
const char* vector_kernel(Tier tier, int index);
const char* vector_symbol(Tier tier, int index);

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

// The vector tiers of entry points, by index into the tables below: the sleef tier
// (which the default rule starts from) and the fast one.
inline constexpr int accurate_tier = 0;
inline constexpr int fast_tier = 1;
inline constexpr int vector_tier_count = 2;

using entry_point = void (*)();
// vector_entries[tier][k]: the vector entry point behind index k; scalar_entries[k]: the
// C library's function of the same index, for the lanes the sleef tier patches.
extern entry_point vector_entries[vector_tier_count][entry_count];
extern entry_point scalar_entries[entry_count];
// How the function at each index raises its flags (kernels/tier_flags.hpp): the vector
// loops drop the entry points' own flags and raise those that the values call for.
extern FlagRule vector_rules[entry_count];

// The argument ranges of an accurate-tier kernel that reduces the arguments of a whole
// vector in one way, chosen by its largest lane (SLEEF's sin, cos and tan): a vector
// whose lanes all lie below `small` takes the short reduction, one whose lanes all lie
// below `medium` the medium one, any other the long one. The loops run the lanes of
// each range apart, so that every lane gets the reduction it gets alone. Zero: a kernel
// that computes each lane on its own.
struct ArgumentRanges {
    double small;
    double medium;
};
extern ArgumentRanges vector_ranges[entry_count];

// One instruction-set level's vector loops (compiled per level, kernels/vector_loops.cpp).
struct VectorLoops {
    char abi;           // the level's letter in libmvec's names: 'e' AVX-512, 'd' AVX2
    const char* sleef;  // the level's suffix in SLEEF's names
    int float_lanes;    // elements per vector
    int double_lanes;
    // loops[tier][k]: the loop that calls vector_entries[tier][k]
    block_loop loops[vector_tier_count][entry_count];
    // widened[k]: the sleef tier's loop at a float index k whose entry point is a
    // double-precision one (null at the double indices)
    block_loop widened[entry_count];
};

}  // namespace detail
}  // namespace tarquil::kernels
