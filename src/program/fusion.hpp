// Fused chains: an element-wise program whose instructions form one small expression
// tree over inputs and constants, every intermediate result a temporary read exactly
// once, can run as one loop per block that keeps the intermediates in registers; so can
// such a tree whose value a reduction program then folds. The
// analysis runs once, at construction, and gives a plan: the tree's shape, the
// operations at its nodes and the registers read at its leaves. The block interpreter
// runs a plan through a kernel generated from the opcodes' own functors (vm/fused.cpp),
// and every other program instruction by instruction.
#pragma once

#include <cstdint>
#include <string_view>

#include "kernels/functions.hpp"

namespace tarquil {

// The trees that have kernels. L is a leaf (an input or a constant), O an arithmetic
// operation of the tree's element type, C a comparison of two leaves of that type.
enum class FusedShape : std::uint8_t {
    none,    // no plan: the program runs instruction by instruction
    left2,   // O(O(L, L), L)                  a*b + c
    right2,  // O(L, O(L, L))                  c + a*b
    pair3,   // O(O(L, L), O(L, L))            2*a + 3*b
    left3,   // O(O(O(L, L), L), L)            a*b + c - d
    chain4,  // P(Q(O(L, L), O(L, L)), L)      a*b + c*d - e; P adds or subtracts
    select,  // where(C(L, L), X, Y)           where(a > b, a, 2*b); X, Y: L or O(L, L)
    modulus, // hypot(real(L), imag(L))        abs(z) of a complex input, a double result
    clip,    // minimum(maximum(L, L), L)      clip(x, lo, hi) as the compiler writes it
};

// The arithmetic operations of a fused tree, by their functors' names in the opcode
// list, and the comparisons; a node's operation is its position here.
inline constexpr const char* fused_arithmetic[] = {"Add", "Subtract", "Multiply", "Divide"};
inline constexpr const char* fused_comparisons[] = {"Greater", "GreaterEqual", "Equal", "NotEqual"};
inline constexpr int fused_arithmetic_count = 4;
inline constexpr int fused_comparison_count = 4;
inline constexpr int fused_max_leaves = 5;

// Kernel codes, one number per combination of a shape's operations (digits in base 4,
// the first operation of the tree read left to right lowest):
//   left2, right2: inner + 4 * root
//   pair3:         left + 4 * right + 16 * root
//   left3:         innermost + 4 * middle + 16 * root
//   chain4:        left + 4 * right + 16 * Q + 64 * (P subtracts)
//   select:        comparison + 4 * arms, arms 0: X and Y leaves, 1 + o: X = o(L, L),
//                  5 + o: Y = o(L, L)
//   modulus:       0 (the plan): the C library's hypot; for a call whose float64 hypot
//                  is vectorised, the vectorised modulus: 1, or 2 with AVX-512
//   clip:          0
constexpr int fused_code_count(FusedShape s) {
    switch (s) {
        case FusedShape::left2:
        case FusedShape::right2: return 16;
        case FusedShape::pair3:
        case FusedShape::left3: return 64;
        case FusedShape::chain4: return 128;
        case FusedShape::select: return 36;
        case FusedShape::modulus: return 3;
        case FusedShape::clip: return 1;
        default: return 0;
    }
}

struct FusedPlan {
    FusedShape shape = FusedShape::none;
    char type = 0;                // element type of the tree: 'f' or 'd'; 'c' for modulus
    std::uint8_t code = 0;        // the combination of operations (above)
    std::uint8_t leaf_count = 0;
    // The leaves' registers, left to right; a register read twice is two leaves.
    std::uint8_t leaves[fused_max_leaves] = {};
    // Bit k set: leaf k is a constant register, stored as 1024 copies of its value.
    std::uint8_t constant_leaves = 0;
    // The register the tree's value goes to: 0 for an element-wise program, or the
    // temporary that a reduction program folds in its last instruction (the tree is then
    // the program without that instruction).
    std::uint8_t target = 0;
    // The fold of such a reduction program when it is a float minimum (1) or maximum
    // (2), for which a select tree may have kernels that fold as they go; 0 otherwise.
    std::uint8_t fold = 0;
    // Inside a longer program, the first abs(z) in the compiler's form (real_dc,
    // imag_dc, hypot of the two, 16 bytes) whose two parts are read by nothing after
    // it: its byte offset, or -1; the complex register it reads and the register it
    // writes. The interpreter runs it as one modulus (code 0 of the modulus shape's
    // kernels, or the call's vectorised one) and goes on after it.
    std::int32_t modulus_pc = -1;
    std::uint8_t modulus_source = 0;
    std::uint8_t modulus_result = 0;
};

// The function code of float64 hypot, the call that a modulus plan stands for.
constexpr int hypot_ddd_code() { return kernels::function_code(kernels::Table::ddd, "hypot_ddd"); }
static_assert(hypot_ddd_code() >= 0);

// The item sizes of a plan's leaves and of its result: the tree's type, except that the
// modulus reads complex values and gives doubles.
constexpr std::int64_t fused_leaf_size(const FusedPlan& plan) {
    return plan.type == 'f' ? 4 : plan.type == 'c' ? 16 : 8;
}
constexpr std::int64_t fused_result_size(const FusedPlan& plan) { return plan.type == 'f' ? 4 : 8; }

// The plan of a program (length bytes of instruction words) over registers typed by
// fullsig (register_count characters): of the whole program, or of a reduction
// program's instructions before its last, the fold of one temporary; a plan of shape
// none when neither matches.
// Checks every register it reads, so it may run before validation.
FusedPlan plan_fusion(const std::uint8_t* program, std::int64_t length, const char* fullsig,
                      std::int64_t register_count, int input_count, int const_count);

}  // namespace tarquil
