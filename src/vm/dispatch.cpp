// Picks the interpreter build that suits the processor and routes the three instances
// to it. Every build runs the same source with the same IEEE semantics; they differ
// only in the instructions the compiler could use.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/limits.hpp"
#include "kernels/functions.hpp"
#include "kernels/numpy_loops.hpp"
#include "kernels/vector_math.hpp"
#include "program/fusion.hpp"
#include "program/opcodes.hpp"
#include "vm/ops.hpp"
#include "vm/vm_params.hpp"

namespace tarquil {

namespace isa_baseline { extern const InterpreterSet interpreters; }
#ifdef TARQUIL_HAVE_AVX2
namespace isa_avx2 { extern const InterpreterSet interpreters; }
#endif

namespace {
const InterpreterSet* active = &isa_baseline::interpreters;
int vector_bits = 0;  // of the chosen build, as select_interpreter returned them
}

int select_interpreter() {
    active = &isa_baseline::interpreters;
#ifdef TARQUIL_HAVE_AVX2
    const char* forced = std::getenv("TARQUIL_ISA");
    auto forced_to = [forced](const char* level) { return forced && std::strcmp(forced, level) == 0; };
    __builtin_cpu_init();
    if (forced_to("baseline") || !__builtin_cpu_supports("x86-64-v3")) return 0;
    active = &isa_avx2::interpreters;
    vector_bits = !forced_to("avx2") && __builtin_cpu_supports("avx512f") ? 512 : 256;
    return vector_bits;
#else
    return 0;
#endif
}

template <>
int interpret_full_block<ReductionForm::inner>(const vm_params& p, const std::int64_t* steps,
                                               std::int32_t* pc_error) {
    return active->full_inner(p, steps, block_size, pc_error);
}
template <>
int interpret_full_block<ReductionForm::outer>(const vm_params& p, const std::int64_t* steps,
                                               std::int32_t* pc_error) {
    return active->full_outer(p, steps, block_size, pc_error);
}
template <>
int interpret_partial_block<ReductionForm::inner>(const vm_params& p, const std::int64_t* steps,
                                                  std::int64_t block_len, std::int32_t* pc_error) {
    return active->partial_inner(p, steps, block_len, pc_error);
}
template <>
int interpret_partial_block<ReductionForm::outer>(const vm_params& p, const std::int64_t* steps,
                                                  std::int64_t block_len, std::int32_t* pc_error) {
    return active->partial_outer(p, steps, block_len, pc_error);
}
namespace {
// Atomic so that set_fusion can run beside lookups on other threads; relaxed order is enough
// because the flag publishes no other data.
std::atomic<bool> fusion_on{true};
}

namespace {
// abs(z) as np.abs(z) gives it: NumPy's complex absolute value over the contiguous z.
void modulus_numpy(char* out, const char* const* leaves, std::int64_t n, unsigned) {
    kernels::numpy_moduli(out, leaves[0], n);
}
}  // namespace

// abs(z) follows the call's tier: NumPy's complex absolute value in the tier that runs
// NumPy's complex functions; else the call's hypot: the vectorised modulus in a tier
// that vectorises hypot, at the widest vectors allowed (they give the same bits). Not a
// matter of the fusion switch: the kernel decides the results.
fused_kernel modulus_kernel_for(const kernels::MathLoops& math) {
    constexpr int ddd = static_cast<int>(kernels::Table::ddd);
    constexpr int hypot = hypot_ddd_code();
    constexpr int cc = static_cast<int>(kernels::Table::cc);
    constexpr int absolute = kernels::function_code(kernels::Table::cc, "absolute_cc");
    static_assert(absolute >= 0, "the complex table has an absolute value");
    const kernels::block_loop numpy_absolute = kernels::numpy_complex_loop(kernels::Table::cc, absolute);
    if (numpy_absolute && math.tables[cc][absolute] == numpy_absolute) return &modulus_numpy;
    FusedPlan plan;
    plan.shape = FusedShape::modulus;
    plan.type = 'c';
    if (math.tables[ddd][hypot] != kernels::block_loops[ddd][hypot]) plan.code = vector_bits >= 512 ? 2 : 1;
    return active->fused(plan);
}

fused_kernel fused_kernel_for(const FusedPlan& plan, const kernels::MathLoops& math) {
    if (plan.shape == FusedShape::modulus) return modulus_kernel_for(math);
    return fusion_on.load(std::memory_order_relaxed) ? active->fused(plan) : nullptr;
}

fused_kernel fused_fold_kernel_for(const FusedPlan& plan, bool lanes) {
    return fusion_on.load(std::memory_order_relaxed) ? active->fused_fold(plan, lanes) : nullptr;
}

void gather_lanes(char* dst, const char* src, std::int64_t position_step, std::int64_t axis_step,
                  std::int64_t count, std::int64_t itemsize) {
    active->gather_lanes(dst, src, position_step, axis_step, count, itemsize);
}

namespace {
// Whether the program is one instruction that folds an input register (program[2])
// into register 0.
bool folds_one_input(const vm_params& p) {
    // One instruction takes four bytes: opcode, destination, then operands. With two inputs,
    // program[2] may be 1 or 2; register 0, constants and temporaries are refused.
    return p.program_length == 4 && p.program[1] == 0 && p.program[2] >= 1 && p.program[2] <= p.input_count;
}

// Whether the program is two instructions: one that writes a temporary from two
// registers that are inputs or constants, and one that folds that temporary into
// register 0. Sets the mask of the two operands that are constants.
bool folds_operation_of_leaves(const vm_params& p, unsigned* constants) {
    if (p.program_length != 8) return false;
    const std::uint8_t* w = p.program;
    const int first_constant = first_constant_register(p.input_count);
    const int first_temp = first_temp_register(p.input_count, p.const_count);
    const int temp = w[1];
    // Bytes 4 to 7 are the second instruction: its destination w[5] must be register 0 and its
    // first operand w[6] the temporary just written.
    if (temp < first_temp || temp >= int(p.register_count) || w[5] != 0 || w[6] != temp) return false;
    *constants = 0;
    // If constants start at register 3, operands 1 and 3 give the mask 2 (bit 1 for the second
    // operand). A refusal at the second operand can leave the mask partly set, so it counts only
    // when the result is true.
    for (int k = 0; k < 2; ++k) {
        const int r = w[2 + k];
        if (r < 1 || r >= first_temp) return false;
        if (r >= first_constant) *constants |= 1u << k;
    }
    return true;
}
}  // namespace

// Reads p.fused_fold_outer, which must be set beforehand. A program that fits no case leaves both
// kernels null and the fold_ fields untouched, so those fields mean something only beside a
// kernel.
void choose_row_folds(vm_params& p, const FusedPlan& plan) {
    p.lanes_rows = nullptr;
    p.rows_outer = nullptr;
    unsigned constants = 0;
    if (p.fused_fold_outer) {
        p.lanes_rows = active->fused_fold_lanes_rows(plan);
        p.rows_outer = active->fused_fold_rows(plan);
        p.fold_leaves = plan.leaves;
        p.fold_leaf_count = plan.leaf_count;
        p.fold_constants = plan.constant_leaves;
    } else if (folds_one_input(p)) {
        // The second argument is the opcode of the operation under the fold; 0 stands for folding
        // the input itself.
        p.lanes_rows = active->lanes_rows(p.program[0], 0);
        p.rows_outer = active->rows_outer(p.program[0], 0);
        p.fold_leaves = p.program + 2;
        p.fold_leaf_count = 1;
        p.fold_constants = 0;
    } else if (folds_operation_of_leaves(p, &constants)) {
        // The fold is the second instruction (program[4]) and the operation the first
        // (program[0]), whose operand bytes 2 and 3 serve as the leaf list.
        p.lanes_rows = active->lanes_rows(p.program[4], p.program[0]);
        p.rows_outer = active->rows_outer(p.program[4], p.program[0]);
        p.fold_leaves = p.program + 2;
        p.fold_leaf_count = 2;
        p.fold_constants = constants;
    }
}

namespace {
// Opcodes whose functor is a plain element loop, from the opcode list.
constexpr std::array<bool, 256> plain_opcodes = [] {
    std::array<bool, 256> t{};
#define OPCODE(num, name, sig, kernel) t[num] = isa_baseline::ops::plain_elementwise<isa_baseline::ops::kernel>;
#define MARKER(num, name)
#include "program/opcodes.def"
#undef OPCODE
#undef MARKER
    return t;
}();
}  // namespace

std::int64_t span_length_of(const vm_params& p) {
    // Every instruction a plain element loop (a four-operand one takes two words) over
    // registers that exist: a program that fails in the interpreter fails at its first
    // block, as it does in every other walk.
    int pc = 0;
    while (pc + 4 <= p.program_length) {
        const int op = p.program[pc];
        if (!plain_opcodes[op]) return block_size;
        const int len = signature_length(op);
        if (len == 4 && pc + 8 > p.program_length) return block_size;
        for (int j = 0; j < len; ++j) {
            const int r = j < 3 ? p.program[pc + 1 + j] : p.program[pc + 5];
            if (op_signatures[op][j] != 'n' && r >= int(p.register_count)) return block_size;
        }
        pc += len == 4 ? 8 : 4;
    }
    if (pc != p.program_length) return block_size;
    std::int64_t bytes = 0;
    for (std::uint32_t r = first_temp_register(p.input_count, p.const_count); r < p.register_count; ++r)
        bytes += p.reg_itemsizes[r];
    if (bytes == 0) return max_span;
    return std::clamp<std::int64_t>(span_temp_bytes / bytes / block_size, 1, max_span / block_size) * block_size;
}

// Returns the previous setting. Only later lookups see the change; kernels already handed out keep
// working.
bool set_fusion(bool on) { return fusion_on.exchange(on, std::memory_order_relaxed); }

template <>
int interpret_full_block<ReductionForm::lanes>(const vm_params& p, const std::int64_t* steps,
                                               std::int32_t* pc_error) {
    return active->full_lanes(p, steps, block_size, pc_error);
}
template <>
int interpret_partial_block<ReductionForm::lanes>(const vm_params& p, const std::int64_t* steps,
                                                  std::int64_t block_len, std::int32_t* pc_error) {
    return active->partial_lanes(p, steps, block_len, pc_error);
}
int interpret_single_element(const vm_params& p, std::int32_t* pc_error) {
    // The steps are null, so the single-element form must not read them.
    return active->single(p, nullptr, 1, pc_error);
}

}  // namespace tarquil
