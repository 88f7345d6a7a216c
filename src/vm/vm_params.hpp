// One evaluation's program, counts and register arrays, as handed to the engines and
// the block interpreter. The record owns nothing.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/limits.hpp"

namespace tarquil {

namespace kernels { struct MathLoops; }
struct FusedPlan;

// A fused chain's loop: out[j] for j in [0, n) from the leaves (vm/fused.hpp). A leaf
// whose bit is set in `constants` is a constant's block of 1024 copies, read again
// from its start for every 1024 elements; the others advance with j.
using fused_kernel = void (*)(char* out, const char* const* leaves, std::int64_t n, unsigned constants);

// A fold of the lanes form that reads its rows in place: `count` values of each of
// reduction_lanes rows, leaf k of row l at leaves[k] + l * position_steps[k], each leaf's
// values one after the other (a constant leaf is its block of copies), folded into the
// reduction_lanes accumulators at `acc`, each row's values in order.
using lanes_rows_kernel = void (*)(char* acc, const char* const* leaves, const std::int64_t* position_steps,
                                   std::int64_t count, unsigned constants);

// The outer form over several positions of the reduced axis at once: `rows` (at most
// fold_rows_max) rows of n values, leaf k of row r at leaves[k] + r * row_steps[k], each
// leaf's values one after the other (a constant leaf is its block of copies), folded
// row after row into the n accumulators at `acc`, which stay in registers meanwhile.
using rows_outer_kernel = void (*)(char* acc, const char* const* leaves, const std::int64_t* row_steps,
                                   std::int64_t rows, std::int64_t n, unsigned constants);
inline constexpr int fold_rows_max = 8;

// The machine code of a whole element-wise program, made by the package for one object:
// n elements, ptrs[k] element 0 of register k (0 the result, then the inputs) and
// steps[k] its step in bytes. It raises the floating-point flags of the program as the
// interpreter does, and reads every input element before it writes the result element
// of the same position.
using native_kernel = void (*)(std::int64_t n, char** ptrs, std::int64_t* steps);

// Calls body(count) with the count of rows of an outer kernel's call: a compile-time
// constant for the full count fold_rows_max, so that a loop over the rows unrolls, and
// `rows` itself for any other.
template <class Body> [[gnu::always_inline]] inline void with_row_count(std::int64_t rows, Body body) {
    if (rows == fold_rows_max) body(std::integral_constant<std::int64_t, fold_rows_max>{});
    else body(rows);
}

struct vm_params {
    std::int32_t program_length;    // bytes; instructions start at 0, 4, 8, ...
    const std::uint8_t* program;
    std::int32_t input_count;       // registers 1 .. input_count
    std::int32_t const_count;
    std::int32_t temp_count;
    std::uint32_t register_count;   // every register operand must be below it
    char* scalar_output;            // result element of a constant program, else null
    char** reg_ptrs;                // data pointer of every register
    std::int64_t* reg_steps;        // byte step of every register
    std::int64_t* reg_itemsizes;    // item size in bytes of every register
    char* staged_output;            // null, or 1024 result items standing in for register 0
    // For a walk over an index range without an iterator: element 0 of the result and
    // of every input (their steps are in reg_steps); null for iterator walks.
    char* const* operand_bases;
    // Asked after every block whether the evaluation must stop (a signal handler raised);
    // null: never.
    bool (*should_stop)(void* ctx);
    void* stop_ctx;
    const kernels::MathLoops* math; // loops of function calls and real powers; null: scalar
    // The program reads register 0 before writing it: a staged block starts as a copy of
    // the output's block.
    bool reads_result_first;
    // The program as one fused loop per block (program/fusion.hpp), or null: the
    // kernel of the interpreter build in use and the object's plan.
    fused_kernel fused;
    const FusedPlan* fused_plan;
    // For plans that have them: kernels that fold the tree into register 0 as they go,
    // as the outer form and as the lanes form fold; else null. They take register 0's
    // accumulators for `out`.
    fused_kernel fused_fold_outer;
    fused_kernel fused_fold_lanes;
    // The kernel of the plan's abs(z) inside a longer program (FusedPlan::modulus_pc),
    // or null.
    fused_kernel modulus;
    // The outer form folds position j into element j % fold_period of register 0 when
    // this is above 0 (a block then holds rows of fold_period positions, one after the
    // other), else into element j. The folding kernels ignore it; they are null then.
    std::int64_t fold_period;
    // For a program that folds an input register, or one arithmetic operation of two
    // inputs or constants, into register 0, or a plan with folding kernels, where the
    // build has them: the lanes form's fold of rows read in place and the outer form's
    // fold of several rows per call, else null; and the registers of their leaves
    // (fold_leaf_count of them: the input, the operation's operands, or the plan's
    // leaves) with the mask of those that are constants.
    lanes_rows_kernel lanes_rows;
    rows_outer_kernel rows_outer;
    const std::uint8_t* fold_leaves;
    int fold_leaf_count;
    unsigned fold_constants;
    // Elements per run of the program in a walk over operands in memory (span_length):
    // block_size, or more for a program of plain element-wise instructions only
    // (arithmetic, comparisons, logical and bitwise operations, casts, selections),
    // whose temporaries then hold a span each.
    std::int64_t span_length;
    // The program's machine code, which runs in place of the interpreter over every
    // walk of the inner form, or null.
    native_kernel native;
};

// Status codes of the interpreter and the engines.
enum : int {
    status_ok = 0,
    status_failure = -1,       // outside the interpreter (iterator, allocation)
    status_bad_argument = -2,  // a register operand not below register_count
    status_bad_opcode = -3,    // opcode above 145, a marker, or not built in
};

// How a reduction instruction folds a block into register 0.
enum class ReductionForm {
    inner,   // every position into the one element at register 0
    outer,   // position j into element j of register 0 (j % fold_period with a period)
    single,  // one position into one element
    lanes,   // position j into element j % reduction_lanes of register 0, in order of j
};

// Result elements that the lanes form folds side by side: a block holds, for each
// index along the reduced axis in turn, one value of each of them.
inline constexpr int reduction_lanes = 8;

// The three instances of the block interpreter. Each runs the whole program over one
// block and returns a status; on error the failing instruction's offset goes to
// *pc_error. `steps` has one byte step per register.
template <ReductionForm F>
int interpret_full_block(const vm_params& p, const std::int64_t* steps, std::int32_t* pc_error);
template <ReductionForm F>
int interpret_partial_block(const vm_params& p, const std::int64_t* steps, std::int64_t block_len,
                            std::int32_t* pc_error);
// Element 0 of every register; steps are not used.
int interpret_single_element(const vm_params& p, std::int32_t* pc_error);

// One build of the interpreter: its instances for every block length and form.
struct InterpreterSet {
    int (*full_inner)(const vm_params&, const std::int64_t*, std::int64_t, std::int32_t*);
    int (*full_outer)(const vm_params&, const std::int64_t*, std::int64_t, std::int32_t*);
    int (*partial_inner)(const vm_params&, const std::int64_t*, std::int64_t, std::int32_t*);
    int (*partial_outer)(const vm_params&, const std::int64_t*, std::int64_t, std::int32_t*);
    int (*single)(const vm_params&, const std::int64_t*, std::int64_t, std::int32_t*);
    fused_kernel (*fused)(const FusedPlan&);
    int (*full_lanes)(const vm_params&, const std::int64_t*, std::int64_t, std::int32_t*);
    int (*partial_lanes)(const vm_params&, const std::int64_t*, std::int64_t, std::int32_t*);
    fused_kernel (*fused_fold)(const FusedPlan&, bool lanes);
    void (*gather_lanes)(char*, const char*, std::int64_t, std::int64_t, std::int64_t, std::int64_t);
    lanes_rows_kernel (*lanes_rows)(int fold_opcode, int value_opcode);
    rows_outer_kernel (*rows_outer)(int fold_opcode, int value_opcode);
    lanes_rows_kernel (*fused_fold_lanes_rows)(const FusedPlan&);
    rows_outer_kernel (*fused_fold_rows)(const FusedPlan&);
};

// Chooses the build for this processor, once, at module load. TARQUIL_ISA=baseline in
// the environment keeps the portable build. Returns the widest vectors in bits that the
// chosen build lets the kernels use: 0 for the portable build, 256 for the AVX2 build,
// 512 for the AVX2 build on a processor with AVX-512 unless TARQUIL_ISA=avx2 caps it.
int select_interpreter();

// The fused kernel of a plan in the chosen build for a call with these function loops,
// or null (also while fusion is off); and its folding kernel of the outer or of the
// lanes form, for plans that have one.
fused_kernel fused_kernel_for(const FusedPlan& plan, const kernels::MathLoops& math);
// The kernel of abs(z) for a call with these function loops.
fused_kernel modulus_kernel_for(const kernels::MathLoops& math);
fused_kernel fused_fold_kernel_for(const FusedPlan& plan, bool lanes);

// The staging copy of the lanes form in the chosen build: `count` values along the
// reduced axis (step `axis_step` bytes) of each of reduction_lanes positions (step
// `position_step`) from `src`, into `dst` index-major: value j of position l becomes
// element j * reduction_lanes + l, of `itemsize` bytes.
void gather_lanes(char* dst, const char* src, std::int64_t position_step, std::int64_t axis_step,
                  std::int64_t count, std::int64_t itemsize);

// Sets the folds of rows read in place (lanes_rows, rows_outer and their leaves) for a
// program that folds an input register or one operation of two leaves, or for a plan
// with folding kernels, in the chosen build; leaves them null for any other program.
void choose_row_folds(vm_params& p, const FusedPlan& plan);

// The span length of a program (vm_params::span_length): for plain instructions only,
// as many whole blocks as keep its temporaries within span_temp_bytes together, from
// one block up to max_span (a program without temporaries: max_span); for any other
// program one block. The walk asks whether to stop after each span.
inline constexpr std::int64_t max_span = 16 * block_size;
// Elements per call of a program's machine code (vm_params::native), which needs no
// temporaries: long enough that the calls cost nothing, short enough that Ctrl-C is
// looked for often.
inline constexpr std::int64_t native_span = 64 * block_size;
inline constexpr std::int64_t span_temp_bytes = 8 * 1024;
std::int64_t span_length_of(const vm_params& p);

// Switches fused kernels on or off for the calls that start from now on (on at load);
// returns the previous setting.
bool set_fusion(bool on);

}  // namespace tarquil
