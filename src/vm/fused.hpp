// Kernels of fused chains (program/fusion.hpp): one loop per block that evaluates the
// whole tree element by element, with the same functors, in the same order, as the
// instructions it replaces.
#pragma once

#include "vm/isa.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/limits.hpp"
#include "program/fusion.hpp"
#include "vm/vm_params.hpp"

namespace tarquil {
inline namespace TARQUIL_ISA {

// The kernel of a plan in this build of the interpreter; null for a plan without one.
fused_kernel find_fused_kernel(const FusedPlan& plan);

// The kernel that folds a plan's tree into register 0 as the outer form (lanes false)
// or the lanes form folds it; null where this build has none for the plan.
fused_kernel find_fused_fold_kernel(const FusedPlan& plan, bool lanes);

// The kernel that folds a plan's tree into register 0 as the outer form over several
// rows at once; null where find_fused_fold_kernel has none for the plan.
rows_outer_kernel find_fused_fold_rows_kernel(const FusedPlan& plan);

// The kernel that folds a plan's tree into register 0 as the lanes form over rows read
// in place; null where find_fused_fold_kernel has none for the plan.
lanes_rows_kernel find_fused_fold_lanes_rows_kernel(const FusedPlan& plan);

// The data of the plan's leaves for a block, when every leaf is contiguous (a constant
// leaf reads its block of copies whatever its step); false when the block must run
// instruction by instruction instead.
inline bool fused_leaves(const vm_params& p, const std::int64_t* steps, const char** leaves) {
    const FusedPlan& plan = *p.fused_plan;
    const std::int64_t size = fused_leaf_size(plan);
    for (int k = 0; k < plan.leaf_count; ++k) {
        const int r = plan.leaves[k];
        if (steps[r] != size && !(plan.constant_leaves >> k & 1)) return false;
        leaves[k] = p.reg_ptrs[r];
    }
    return plan.target == 0 || steps[plan.target] == fused_result_size(plan);
}

// Runs the call's fused kernel over a block into the plan's target register; false
// when fused_leaves refuses the block.
inline bool run_fused(const vm_params& p, const std::int64_t* steps, std::int64_t n) {
    const char* leaves[fused_max_leaves];
    if (!fused_leaves(p, steps, leaves)) {
        // A modulus gathers a strided block first: its kernel decides the results, which
        // must not depend on the layout.
        const FusedPlan& plan = *p.fused_plan;
        if (plan.shape != FusedShape::modulus || n > block_size) return false;
        alignas(64) char values[block_size * 16];
        const int r = plan.leaves[0];
        for (std::int64_t j = 0; j < n; ++j) std::memcpy(values + 16 * j, p.reg_ptrs[r] + j * steps[r], 16);
        const char* gathered = values;
        p.fused(p.reg_ptrs[plan.target], &gathered, n, 0);
        return true;
    }
    p.fused(p.reg_ptrs[p.fused_plan->target], leaves, n, p.fused_plan->constant_leaves);
    return true;
}

// Runs the plan's abs(z) inside a longer program over a block (steps null: one element),
// a strided operand gathered first.
inline void run_modulus(const vm_params& p, const std::int64_t* steps, std::int64_t n) {
    const FusedPlan& plan = *p.fused_plan;
    const int z = plan.modulus_source;
    const std::int64_t step = steps ? steps[z] : 16;
    const char* data = p.reg_ptrs[z];
    if (step == 16) {
        p.modulus(p.reg_ptrs[plan.modulus_result], &data, n, 0);
        return;
    }
    // A block at a time (a span of a longer walk is several)
    alignas(64) char values[block_size * 16];
    for (std::int64_t at = 0; at < n; at += block_size) {
        const std::int64_t m = std::min(block_size, n - at);
        for (std::int64_t j = 0; j < m; ++j) std::memcpy(values + 16 * j, data + (at + j) * step, 16);
        const char* gathered = values;
        p.modulus(p.reg_ptrs[plan.modulus_result] + at * 8, &gathered, m, 0);
    }
}

// Runs a folding kernel of the call's plan over a block into register 0; false when
// fused_leaves refuses the block.
inline bool run_fused_fold(const vm_params& p, fused_kernel fold, const std::int64_t* steps, std::int64_t n) {
    const char* leaves[fused_max_leaves];
    if (!fused_leaves(p, steps, leaves)) return false;
    fold(p.reg_ptrs[0], leaves, n, p.fused_plan->constant_leaves);
    return true;
}

// The same over a block of whole rows of fold_period positions: each row is folded in
// turn into the period's accumulators, so that every accumulator takes its values in
// the order of the rows, as the folding instruction takes them with the period.
inline bool run_fused_fold_rows(const vm_params& p, fused_kernel fold, const std::int64_t* steps, std::int64_t n) {
    const char* leaves[fused_max_leaves];
    if (!fused_leaves(p, steps, leaves)) return false;
    const FusedPlan& plan = *p.fused_plan;
    const std::int64_t size = plan.type == 'f' ? 4 : 8;
    const std::int64_t period = p.fold_period;
    const char* row[fused_max_leaves];
    for (std::int64_t start = 0; start < n; start += period) {
        for (int k = 0; k < plan.leaf_count; ++k)
            row[k] = leaves[k] + (plan.constant_leaves >> k & 1 ? 0 : start * size);
        fold(p.reg_ptrs[0], row, std::min(period, n - start), plan.constant_leaves);
    }
    return true;
}

// Elements per call of a fused kernel on a span longer than a block: the walk asks
// whether to stop after each.
inline constexpr std::int64_t fused_span = 16 * block_size;

// Whether the fused kernel can run over spans of any length of operands with these
// steps: a plan of an element-wise program, a dense result, every leaf contiguous or a
// constant, and no staging.
inline bool fused_spans(const vm_params& p, const std::int64_t* steps) {
    if (!p.fused || p.staged_output) return false;
    const FusedPlan& plan = *p.fused_plan;
    if (plan.target != 0) return false;  // the tree of a reduction: a block at a time
    if (steps[0] != fused_result_size(plan)) return false;
    const std::int64_t size = fused_leaf_size(plan);
    for (int k = 0; k < plan.leaf_count; ++k)
        if (steps[plan.leaves[k]] != size && !(plan.constant_leaves >> k & 1)) return false;
    return true;
}

// Runs the fused kernel over n elements whose result and inputs start at data[0 ..
// input_count], when fused_spans said yes for their steps.
inline void run_fused_span(const vm_params& p, char* const* data, std::int64_t n) {
    const FusedPlan& plan = *p.fused_plan;
    const char* leaves[fused_max_leaves];
    for (int k = 0; k < plan.leaf_count; ++k) {
        const int r = plan.leaves[k];
        leaves[k] = r <= p.input_count ? data[r] : p.reg_ptrs[r];
    }
    p.fused(data[0], leaves, n, plan.constant_leaves);
}

}  // namespace TARQUIL_ISA
}  // namespace tarquil
