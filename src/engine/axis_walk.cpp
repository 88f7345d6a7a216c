// The walk over output positions of an axis reduction: in outer mode across the
// positions, a panel of results at a time, folding every position of the reduced axis
// into them in order; in inner mode along the reduced axis, W result elements side by
// side in the lanes form.
#include <algorithm>
#include <cstdint>

#include "engine/blocks.hpp"
#include "engine/engine.hpp"
#include "program/fusion.hpp"

namespace tarquil {

namespace {

// Whether the leaves of the program's folds of rows read in place (vm_params'
// fold_leaves) allow them: every leaf that is not a constant is an input whose values lie
// one after the other by `along` (the walk's steps along the reduced axis for the lanes
// form, from position to position for the outer form). Sets each leaf's step from one row
// to the next, `across` (the other steps of the walk), 0 for constants.
bool fold_leaf_steps(const vm_params& params, const std::int64_t* along, const std::int64_t* across,
                     std::int64_t* steps) {
    for (int k = 0; k < params.fold_leaf_count; ++k) {
        const int r = params.fold_leaves[k];
        if (params.fold_constants >> k & 1) {
            steps[k] = 0;
            continue;
        }
        if (r < 1 || r > params.input_count || along[r] != params.reg_itemsizes[r]) return false;
        steps[k] = across[r];
    }
    return true;
}

// Whether the lanes walk may fold rows in place; sets the leaves' steps from one
// position to the next.
bool lanes_rows_possible(const AxisWalk& w, const vm_params& params, std::int64_t* position_steps) {
    return params.lanes_rows && !params.staged_output &&
           fold_leaf_steps(params, w.axis_steps, w.position_steps, position_steps);
}

// Each thread keeps the staging buffer of its last lanes walk for the next one.
thread_local ThreadBuffer lane_staging;

// The inner mode of an axis walk for groups of W consecutive result elements, from
// position *p on while a whole group is left (*p is then the first position not done).
// The W results are contiguous; each block takes up to 1024 / W indices of the reduced
// axis of all W, staged index-major, and the lanes form folds value j into result
// j % W: every result folds its own values in order, W of them at once.
int fold_in_lanes(const AxisWalk& w, std::int64_t& p, std::int64_t end, std::int64_t* reg_steps,
                  const vm_params& params, std::int32_t* pc_error) {
    constexpr int W = reduction_lanes;
    constexpr std::int64_t span = block_size / W;  // indices of the reduced axis per block
    // A program that is one fold of an input, or a plan with folding kernels, whose
    // leaves lie one value after the other along the reduced axis (or are constants)
    // folds the W rows where they are, a block's worth at a time.
    if (std::int64_t row_steps[fused_max_leaves]; lanes_rows_possible(w, params, row_steps)) {
        const char* leaves[fused_max_leaves];
        for (; p + W <= end; p += W) {
            char* const acc = w.bases[0] + p * w.position_steps[0];
            for (std::int64_t at = 0; at < w.length; at += span) {
                for (int k = 0; k < params.fold_leaf_count; ++k) {
                    const int r = params.fold_leaves[k];
                    leaves[k] = params.fold_constants >> k & 1 ? params.reg_ptrs[r]
                                                               : w.bases[r] + p * w.position_steps[r] + at * w.axis_steps[r];
                }
                params.lanes_rows(acc, leaves, row_steps, std::min(span, w.length - at), params.fold_constants);
                if (params.should_stop && params.should_stop(params.stop_ctx)) return status_failure;
            }
        }
        return status_ok;
    }
    const int operands = params.input_count + 1;
    std::int64_t offsets[max_operands];
    std::int64_t bytes = 0;
    for (int k = 1; k < operands; ++k) {
        const bool single = w.position_steps[k] == 0 && w.axis_steps[k] == 0;
        offsets[k] = bytes;
        if (!single) bytes += (params.reg_itemsizes[k] * block_size + 63) / 64 * 64;
        reg_steps[k] = single ? 0 : params.reg_itemsizes[k];
    }
    char* stage = bytes ? lane_staging.take(bytes) : nullptr;
    if (bytes && !stage) return status_failure;
    struct GiveBack {
        char* block;
        ~GiveBack() { if (block) lane_staging.give_back(block); }
    } give_back{stage};
    char* block[max_operands];
    reg_steps[0] = 0;
    for (; p + W <= end; p += W) {
        block[0] = w.bases[0] + p * w.position_steps[0];
        for (std::int64_t at = 0; at < w.length; at += span) {
            const std::int64_t count = std::min(span, w.length - at);
            for (int k = 1; k < operands; ++k) {
                const char* src = w.bases[k] + p * w.position_steps[k] + at * w.axis_steps[k];
                if (reg_steps[k] == 0) {
                    block[k] = const_cast<char*>(src);
                } else {
                    block[k] = stage + offsets[k];
                    gather_lanes(block[k], src, w.position_steps[k], w.axis_steps[k], count,
                                 params.reg_itemsizes[k]);
                }
            }
            const int status = run_block<ReductionForm::lanes>(params, block, reg_steps, count * W, pc_error);
            if (status < 0) return status;
        }
    }
    return status_ok;
}

}  // namespace

bool rows_follow_each_other(const AxisWalk& w, const vm_params& params) {
    if (w.group > block_size / 2 || params.reads_result_first) return false;
    for (int k = 1; k <= params.input_count; ++k) {
        const std::int64_t item = params.reg_itemsizes[k];
        const bool single = w.position_steps[k] == 0 && w.axis_steps[k] == 0 && w.group_steps[k] == 0;
        if (!single && (w.position_steps[k] != item || w.axis_steps[k] != w.group * item)) return false;
    }
    return true;
}

namespace {

// The outer form's fold of several rows per call, when the program has one, its leaves
// allow it and the result's elements lie one after the other; null otherwise. Sets the
// leaves' row steps.
rows_outer_kernel outer_rows_kernel(const AxisWalk& w, const vm_params& params, std::int64_t* row_steps) {
    if (!params.rows_outer || params.staged_output || w.position_steps[0] != params.reg_itemsizes[0] ||
        !fold_leaf_steps(params, w.position_steps, w.axis_steps, row_steps))
        return nullptr;
    return params.rows_outer;
}

}  // namespace

int vm_engine_axis_task(const AxisWalk& w, std::int64_t start, std::int64_t end, std::int64_t* reg_steps,
                        const vm_params& params, std::int32_t* pc_error) {
    const int operands = params.input_count + 1;
    char* block[max_operands];
    if (w.outer) {
        // A panel of results (up to 256 KiB, within the second-level cache) stays in
        // cache while every position of the reduced axis is folded into it, in order;
        // each position reads a long run of the inputs.
        const std::int64_t itemsize = std::max<std::int64_t>(1, params.reg_itemsizes[0]);
        const std::int64_t panel = std::max<std::int64_t>(1, (std::int64_t(256) << 10) / itemsize / block_size) *
                                   block_size;
        // A panel lies within one group of positions. A whole group whose rows lie one
        // after the other folds as blocks of several rows (fold_period).
        const char* leaves[fused_max_leaves];
        std::int64_t row_steps[fused_max_leaves];
        const rows_outer_kernel rows_outer = outer_rows_kernel(w, params, row_steps);
        // The folds of several rows per call are faster than the fold period at every
        // width of group.
        const bool by_rows = !rows_outer && rows_follow_each_other(w, params);
        vm_params periodic = params;
        periodic.fold_period = w.group;
        for (int k = 0; k < operands; ++k) reg_steps[k] = w.position_steps[k];
        for (std::int64_t from = start, to; from < end; from = to) {
            to = std::min({end, from + panel, (from / w.group + 1) * w.group});
            if (by_rows && to - from == w.group) {
                const std::int64_t rows = block_size / w.group;
                for (std::int64_t j = 0; j < w.length; j += rows) {
                    for (int k = 0; k < operands; ++k)
                        block[k] = w.bases[k] + w.offset(k, from) + j * w.axis_steps[k];
                    const int status = run_block<ReductionForm::outer>(
                        periodic, block, reg_steps, std::min(rows, w.length - j) * w.group, pc_error);
                    if (status < 0) return status;
                }
                continue;
            }
            if (rows_outer) {
                // Up to fold_rows_max positions of the reduced axis per call, in order.
                for (std::int64_t j = 0; j < w.length; j += fold_rows_max) {
                    const std::int64_t rows = std::min<std::int64_t>(fold_rows_max, w.length - j);
                    for (std::int64_t at = from; at < to; at += block_size) {
                        for (int k = 0; k < params.fold_leaf_count; ++k) {
                            const int r = params.fold_leaves[k];
                            leaves[k] = params.fold_constants >> k & 1
                                            ? params.reg_ptrs[r]
                                            : w.bases[r] + w.offset(r, at) + j * w.axis_steps[r];
                        }
                        rows_outer(w.bases[0] + w.offset(0, at), leaves, row_steps, rows,
                                   std::min<std::int64_t>(block_size, to - at), params.fold_constants);
                        if (params.should_stop && params.should_stop(params.stop_ctx)) return status_failure;
                    }
                }
                continue;
            }
            for (std::int64_t j = 0; j < w.length; ++j) {
                for (std::int64_t at = from; at < to; at += block_size) {
                    for (int k = 0; k < operands; ++k)
                        block[k] = w.bases[k] + w.offset(k, at) + j * w.axis_steps[k];
                    const int status = run_block<ReductionForm::outer>(
                        params, block, reg_steps, std::min<std::int64_t>(block_size, to - at), pc_error);
                    if (status < 0) return status;
                }
            }
        }
        return status_ok;
    }
    std::int64_t p = start;
    if (end - start >= reduction_lanes) {
        const int status = fold_in_lanes(w, p, end, reg_steps, params, pc_error);
        if (status < 0) return status;
    }
    for (int k = 0; k < operands; ++k) reg_steps[k] = w.axis_steps[k];
    for (; p < end; ++p) {
        for (std::int64_t at = 0; at < w.length; at += block_size) {
            for (int k = 0; k < operands; ++k)
                block[k] = w.bases[k] + p * w.position_steps[k] + at * w.axis_steps[k];
            const int status = run_block<ReductionForm::inner>(params, block, reg_steps,
                                                               std::min<std::int64_t>(block_size, w.length - at),
                                                               pc_error);
            if (status < 0) return status;
        }
    }
    return status_ok;
}

}  // namespace tarquil
