// The block interpreter: runs a validated program over one block of positions, one
// instruction at a time, each over the whole block. Dispatch and the register checks
// happen once per instruction per block; the element loops are vm/loops.hpp, the
// element semantics vm/ops.hpp, and the opcode list program/opcodes.def.
//
// One source gives the three instances: the block length is a template parameter
// (1024 for full blocks, 0 for a length known only at run time, 1 for a single
// element), and so is the reduction form.
#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

#include "program/opcodes.hpp"
#include "base/types.hpp"
#include "kernels/functions.hpp"
#include "kernels/vector_math.hpp"
#include "program/functions.hpp"
#include "vm/fused.hpp"
#include "vm/gather.hpp"
#include "vm/isa.hpp"
#include "vm/loops.hpp"
#include "vm/ops.hpp"
#include "vm/row_folds.hpp"
#include "vm/vm_params.hpp"

namespace tarquil {
namespace TARQUIL_ISA {
namespace {

// What one handler needs to run its instruction.
struct Instr {
    const vm_params& p;
    const std::int64_t* steps;  // null for the single-element instance
    std::int64_t n;             // block length
    int pc;
};

// Number of register operands after the result: signature characters other than 'n'.
template <int Op> constexpr int operand_count() {
    int m = 0;
    for (int j = 1; j < signature_length(Op); ++j) m += sig_char<Op>(j) != 'n';
    return m;
}

// Reads the operand bytes of the instruction at pc (operand 3 from the continuation
// word) and checks every register operand against register_count.
template <int Op> inline bool read_registers(const Instr& in, std::uint8_t (&regs)[4]) {
    const std::uint8_t* w = in.p.program + in.pc;
    constexpr int len = signature_length(Op);
    regs[0] = w[1];
    regs[1] = w[2];
    regs[2] = w[3];
    regs[3] = 0;
    if constexpr (len == 4) {
        if (in.pc + 5 >= in.p.program_length) return false;
        regs[3] = w[5];
    }
    for (int j = 0; j < len; ++j)
        if (is_register_type(opcode_table[Op].sig[j]) && regs[j] >= in.p.register_count)
            return false;
    return true;
}

template <int Op, class K, std::int64_t N, std::size_t... J>
inline void run_elementwise(const Instr& in, const std::uint8_t (&regs)[4],
                            std::index_sequence<J...>) {
    using R = element_t<sig_char<Op>(0)>;
    OperandBlock<sizeof...(J)> ops{};
    ((ops.ptr[J] = in.p.reg_ptrs[regs[J + 1]]), ...);
    if constexpr (N != 1) ((ops.step[J] = in.steps[regs[J + 1]]), ...);
    map_block<N, R, element_t<sig_char<Op>(J + 1)>...>(K{}, in.p.reg_ptrs[regs[0]], in.n, ops);
}

// Byte-string opcodes: every element is addressed through its register's step and has
// its register's width. The result of a copy is written through its own step, cut to
// its width or padded with NULs, so that no width can make it write past an element;
// the comparisons and the search write dense bools.
template <class K, std::int64_t N>
inline void run_strings(const Instr& in, const std::uint8_t (&regs)[4]) {
    const vm_params& p = in.p;
    auto step = [&](int r) { return N == 1 ? std::int64_t(0) : in.steps[r]; };
    const char* a = p.reg_ptrs[regs[1]];
    const std::int64_t a_step = step(regs[1]), a_width = p.reg_itemsizes[regs[1]];
    char* out = p.reg_ptrs[regs[0]];
    if constexpr (std::is_same_v<K, ops::StringCopy>) {
        const std::int64_t out_step = step(regs[0]), out_width = p.reg_itemsizes[regs[0]];
        const std::int64_t width = std::min(a_width, out_width);
        for (std::int64_t j = 0; j < in.n; ++j) {
            char* dst = out + j * out_step;
            std::memmove(dst, a + j * a_step, width);
            std::memset(dst + width, 0, out_width - width);
        }
    } else {
        const char* b = p.reg_ptrs[regs[2]];
        const std::int64_t b_step = step(regs[2]), b_width = p.reg_itemsizes[regs[2]];
        for (std::int64_t j = 0; j < in.n; ++j)
            out[j] = K{}(bytes_view{a + j * a_step, a_width}, bytes_view{b + j * b_step, b_width});
    }
}

// The loops of the call's function calls and real powers: the C library's scalar
// functions or the vector math chosen when the call started.
inline const kernels::MathLoops& math_of(const vm_params& p) {
    return p.math ? *p.math : kernels::scalar_math;
}

// func_* opcodes: the function code is the last operand (byte 3, or byte 1 of the
// continuation word for the two-operand functions) and selects the slot of the
// opcode's table; its block loop runs the kernel over the whole block. The validator
// has checked the code against the table.
template <int Op, std::int64_t N>
inline void run_function(const Instr& in, const std::uint8_t (&regs)[4]) {
    constexpr int len = signature_length(Op);
    constexpr int table = function_table_of(Op);
    static_assert(table >= 0 && (len == 3 || len == 4));
    const vm_params& p = in.p;
    auto step = [&](int r) { return N == 1 ? std::int64_t(0) : in.steps[r]; };
    const kernels::block_loop loop = math_of(p).tables[table][regs[len - 1]];
    const char* b = nullptr;
    std::int64_t b_step = 0;
    if constexpr (len == 4) {
        b = p.reg_ptrs[regs[2]];
        b_step = step(regs[2]);
    }
    loop(p.reg_ptrs[regs[0]], in.n, p.reg_ptrs[regs[1]], step(regs[1]), b, b_step);
}

// One opcode's handler. Kept out of line so that the two reduction forms of a block
// length share the element-wise handlers.
template <int Op, class K, std::int64_t N>
[[gnu::noinline]] int handle(const Instr& in) {
    if constexpr (std::is_same_v<K, ops::Noop>) {
        return status_ok;
    } else if constexpr (std::is_same_v<K, ops::Unsupported>) {
        return status_bad_opcode;
    } else if constexpr (std::is_base_of_v<ops::StringKernel, K>) {
        std::uint8_t regs[4];
        if (!read_registers<Op>(in, regs)) return status_bad_argument;
        run_strings<K, N>(in, regs);
        return status_ok;
    } else if constexpr (std::is_same_v<K, ops::Function>) {
        std::uint8_t regs[4];
        if (!read_registers<Op>(in, regs)) return status_bad_argument;
        run_function<Op, N>(in, regs);
        return status_ok;
    } else if constexpr (std::is_same_v<K, ops::RealPower>) {
        // A vector power loop, when the call has one, runs the whole block.
        std::uint8_t regs[4];
        if (!read_registers<Op>(in, regs)) return status_bad_argument;
        const kernels::MathLoops& math = math_of(in.p);
        const kernels::block_loop loop =
            std::is_same_v<element_t<sig_char<Op>(0)>, float> ? math.power_fff : math.power_ddd;
        if (!loop) {
            run_elementwise<Op, ops::Power, N>(in, regs, std::make_index_sequence<2>{});
            return status_ok;
        }
        auto step = [&](int r) { return N == 1 ? std::int64_t(0) : in.steps[r]; };
        const vm_params& p = in.p;
        loop(p.reg_ptrs[regs[0]], in.n, p.reg_ptrs[regs[1]], step(regs[1]), p.reg_ptrs[regs[2]], step(regs[2]));
        return status_ok;
    } else {
        std::uint8_t regs[4];
        if (!read_registers<Op>(in, regs)) return status_bad_argument;
        run_elementwise<Op, K, N>(in, regs, std::make_index_sequence<operand_count<Op>()>{});
        return status_ok;
    }
}

// The outer form's fold: value j into accumulator j, for j in [0, n).
template <std::int64_t N, class K, class T>
[[gnu::always_inline]] inline void fold_each(char* acc, const char* values, std::int64_t step, std::int64_t n) {
    constexpr bool min_max = std::is_same_v<K, ops::FoldMin> || std::is_same_v<K, ops::FoldMax>;
    if constexpr (min_max && std::is_floating_point_v<T> && N != 1) {
        if (step == std::int64_t(sizeof(T))) {
            fold_each_min_max<N, T, std::is_same_v<K, ops::FoldMax>>(acc, values, n);
            return;
        }
    }
    const OperandBlock<2> ops{{acc, values}, {std::int64_t(sizeof(T)), step}};
    map_block<N, T, T, T>(K{}, acc, n, ops);
}

// A reduction folds operand 1 into the accumulators in register 0: all positions of the
// block into its one element (inner form), position j into element j (outer form, and
// the single element of a constant program; j % fold_period with a period), or
// position j into element j % lanes (lanes form).
template <int Op, class K, std::int64_t N, ReductionForm F>
[[gnu::noinline]] int reduce(const Instr& in) {
    std::uint8_t regs[4];
    if (!read_registers<Op>(in, regs)) return status_bad_argument;
    using T = element_t<sig_char<Op>(0)>;
    char* acc = in.p.reg_ptrs[regs[0]];
    const char* values = in.p.reg_ptrs[regs[1]];
    const std::int64_t step = N == 1 ? std::int64_t(sizeof(T)) : in.steps[regs[1]];
    if constexpr (F == ReductionForm::inner) {
        fold_block<N, T>(K{}, acc, values, step, in.n);
    } else if constexpr (F == ReductionForm::lanes) {
        constexpr bool min_max = std::is_same_v<K, ops::FoldMin> || std::is_same_v<K, ops::FoldMax>;
        if constexpr (min_max && std::is_floating_point_v<T>) {
            if (step == std::int64_t(sizeof(T))) {
                fold_lanes_min_max<N, reduction_lanes, T, std::is_same_v<K, ops::FoldMax>>(acc, values, in.n);
                return status_ok;
            }
        }
        fold_lanes<N, reduction_lanes, T>(K{}, acc, values, step, in.n);
    } else if (const std::int64_t period = in.p.fold_period; N != 1 && period > 0 && period < in.n) {
        for (std::int64_t at = 0; at < in.n; at += period)
            fold_each<0, K, T>(acc, values + at * step, step, std::min(period, in.n - at));
    } else {
        fold_each<N, K, T>(acc, values, step, in.n);
    }
    return status_ok;
}

template <int Op, class K, std::int64_t N, ReductionForm F>
inline int dispatch(const Instr& in) {
    if constexpr (std::is_base_of_v<ops::Fold, K>) return reduce<Op, K, N, F>(in);
    else return handle<Op, K, N>(in);
}

template <std::int64_t N, ReductionForm F>
int interpret(const vm_params& p, const std::int64_t* steps, std::int64_t n, std::int32_t* pc_error) {
    // A program planned as a fused chain runs as one loop over the block when its
    // leaves are contiguous; it writes nothing but register 0 then. A reduction
    // program's chain writes the temporary that its last instruction then folds.
    int pc = 0;
    if constexpr (N != 1) {
        // Folding kernels evaluate the tree and fold its values in one loop.
        if constexpr (F == ReductionForm::outer || F == ReductionForm::lanes) {
            const fused_kernel fold = F == ReductionForm::lanes ? p.fused_fold_lanes : p.fused_fold_outer;
            if (F == ReductionForm::outer && p.fold_period > 0) {
                if (fold && run_fused_fold_rows(p, fold, steps, N > 0 ? N : n)) return status_ok;
            } else if (fold && run_fused_fold(p, fold, steps, N > 0 ? N : n)) {
                return status_ok;
            }
        }
        if (p.fused) {
            if (p.fused_plan->target == 0) {
                if constexpr (F == ReductionForm::inner)
                    if (run_fused(p, steps, N > 0 ? N : n)) return status_ok;
            } else if (run_fused(p, steps, N > 0 ? N : n)) {
                pc = p.program_length - 4;
            }
        }
    }
    for (; pc + 4 <= p.program_length; pc += 4) {
        // abs(z) as one kernel: its three instructions (16 bytes) at once.
        if (p.modulus && pc == p.fused_plan->modulus_pc) [[unlikely]] {
            run_modulus(p, N == 1 ? nullptr : steps, N > 0 ? N : n);
            pc += 12;
            continue;
        }
        const Instr in{p, steps, N > 0 ? N : n, pc};
        int status;
        switch (p.program[pc]) {
#define OPCODE(num, name, sig, kernel)                        \
    case num:                                                 \
        status = dispatch<num, ops::kernel, N, F>(in);        \
        break;
#define MARKER(num, name)
#include "program/opcodes.def"
#undef OPCODE
#undef MARKER
            default:  // the markers and every value above the last opcode
                status = status_bad_opcode;
                break;
        }
        if (status != status_ok) {
            *pc_error = pc;
            return status;
        }
    }
    return status_ok;
}

}  // namespace

extern const InterpreterSet interpreters = {
    interpret<block_size, ReductionForm::inner>,
    interpret<block_size, ReductionForm::outer>,
    interpret<0, ReductionForm::inner>,
    interpret<0, ReductionForm::outer>,
    interpret<1, ReductionForm::single>,
    find_fused_kernel,
    interpret<block_size, ReductionForm::lanes>,
    interpret<0, ReductionForm::lanes>,
    find_fused_fold_kernel,
    stage_lanes,
    find_lanes_rows,
    find_rows_outer,
    find_fused_fold_lanes_rows_kernel,
    find_fused_fold_rows_kernel,
};

}  // namespace TARQUIL_ISA
}  // namespace tarquil
