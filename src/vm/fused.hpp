// Kernels of fused chains (program/fusion.hpp): one loop per block that evaluates the
// whole tree element by element, with the same functors, in the same order, as the
// instructions it replaces.
#pragma once

#include "vm/isa.hpp"

#include <cstdint>

#include "program/fusion.hpp"
#include "vm/vm_params.hpp"

namespace tarquil {
inline namespace TARQUIL_ISA {

// The kernel of a plan in this build of the interpreter; null for a plan without one.
fused_kernel find_fused_kernel(const FusedPlan& plan);

// Runs the call's fused kernel over a block when every leaf is contiguous (a constant
// leaf reads its block of copies whatever its step); false when the block must run
// instruction by instruction instead.
inline bool run_fused(const vm_params& p, const std::int64_t* steps, std::int64_t n) {
    const FusedPlan& plan = *p.fused_plan;
    const std::int64_t size = plan.type == 'f' ? 4 : 8;
    const char* leaves[fused_max_leaves];
    for (int k = 0; k < plan.leaf_count; ++k) {
        const int r = plan.leaves[k];
        if (steps[r] != size && !(plan.constant_leaves >> k & 1)) return false;
        leaves[k] = p.reg_ptrs[r];
    }
    p.fused(p.reg_ptrs[0], leaves, n);
    return true;
}

}  // namespace TARQUIL_ISA
}  // namespace tarquil
