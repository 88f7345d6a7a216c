// Vector math: the transcendental functions of the real function tables, and the real
// powers, run a whole block at a time through SIMD kernels, in one of two tiers:
//
// - accurate: SLEEF's kernels (and libmvec's where it measured well inside the bound),
//   each within NumPy's published error bound of its function and type; lanes whose
//   operand or result is not a normal number (NaN, infinities, zeros, subnormals, the
//   top binade where results overflow) take the C library's scalar result, so special
//   values are the C library's bit for bit;
// - fast: the C library's vector math library (libmvec), documented to 4 ulp.
//
// The switch (off, accurate, fast) is process-wide and off by default; a call may name
// its tier instead (the package does). The entry points are looked up once, at module
// load, with dlopen/dlsym, so that a system without a library builds and runs the same,
// only without its tier. Each function falls back to the scalar C library on its own
// when its entry point is missing. The functions of our own (sign, conjugate, the
// NaN-propagating maximum and minimum, the predicates, the integer and complex
// kernels) and the exact functions (sqrt, fabs, ceil, floor, trunc, rint, fmod,
// nextafter, copysign) never change.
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

// The tiers, as the switch and a call's keyword hold them.
enum class Tier : int { off = 0, accurate = 1, fast = 2 };
inline constexpr int tier_count = 3;

// Looks up the vector entry points, once, at module load, before any call: those for
// AVX-512 when `vector_bits` (the widest vectors the processor and the interpreter's
// build allow) is 512, for AVX2 when it is 256, none when it is 0. Then reads
// TARQUIL_VECTOR_MATH: "1" (or "on", "true", "yes") sets the switch to the accurate tier,
// "fast" to the fast one.
void find_vector_math(int vector_bits);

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

// A function that runs vectorised in a tier: its key in funccodes (or "pow_fff" and
// "pow_ddd" for the power opcodes) and the entry point's symbol.
struct VectorFunction {
    Tier tier;
    char key[32];
    char symbol[40];
};
// The vectorised functions of both tiers, `*count` of them (none without the libraries).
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

// The vector tiers, by index into the tables below.
inline constexpr int accurate_tier = 0;
inline constexpr int fast_tier = 1;
inline constexpr int vector_tier_count = 2;

using entry_point = void (*)();
// vector_entries[tier][k]: the vector entry point behind index k; scalar_entries[k]: the
// C library's function of the same index, for the lanes the accurate tier patches.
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
    // widened[k]: the accurate tier's loop at a float index k whose entry point is a
    // double-precision one (null at the double indices)
    block_loop widened[entry_count];
};

}  // namespace detail
}  // namespace tarquil::kernels
