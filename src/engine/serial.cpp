// Engine selection and the serial engines: they walk NumPy's iterator block by block on
// the calling thread and run the block interpreter over every block, with the
// interpreter lock released around the block loops.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "engine/engine.hpp"
#include "engine/interrupts.hpp"
#include "engine/parallel.hpp"
#include "kernels/vector_math.hpp"
#include "threads/pool.hpp"
#include "vm/fused.hpp"

namespace tarquil {

static_assert(sizeof(npy_intp) == sizeof(std::int64_t), "64-bit platforms only");

RegisterFile::RegisterFile(const TarquilObject* self)
    : count(static_cast<std::uint32_t>(PyBytes_GET_SIZE(self->fullsig))) {
    std::copy_n(self->reg_ptrs, count, ptrs);
    std::copy_n(self->reg_steps, count, steps);
    std::copy_n(self->reg_itemsizes, count, itemsizes);
    // A constant's block holds one value 1024 times; read with a step of 0 it is the
    // same value, and the element loops then keep it in a register instead of
    // streaming a block of copies next to the operands.
    const std::uint32_t first = first_constant_register(self->input_count);
    for (std::uint32_t r = first; r < first + self->const_count && r < count; ++r) steps[r] = 0;
}

namespace {

vm_params make_params(TarquilObject* self, RegisterFile& regs) {
    vm_params p{};
    p.program_length = static_cast<std::int32_t>(PyBytes_GET_SIZE(self->program));
    p.program = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(self->program));
    p.input_count = self->input_count;
    p.const_count = self->const_count;
    p.temp_count = self->temp_count;
    p.register_count = regs.count;
    p.scalar_output = nullptr;
    p.reg_ptrs = regs.ptrs;
    p.reg_steps = regs.steps;
    p.reg_itemsizes = regs.itemsizes;
    p.staged_output = nullptr;
    p.operand_bases = nullptr;
    p.should_stop = nullptr;
    p.stop_ctx = nullptr;
    // The switch is read here, once per call; workers copy the record.
    p.math = kernels::math_loops_for_call();
    p.reads_result_first = self->reads_result_first;
    p.fused_plan = &self->fused;
    p.fused = self->fused.shape == FusedShape::none ? nullptr : fused_kernel_for(self->fused);
    if (p.fused && self->fused.fold) {
        p.fused_fold_outer = fused_fold_kernel_for(self->fused, false);
        p.fused_fold_lanes = fused_fold_kernel_for(self->fused, true);
    }
    choose_row_folds(p, self->fused);
    return p;
}

int first_temp(const vm_params& p) { return first_temp_register(p.input_count, p.const_count); }

// Whether the program's last instruction is a reduction.
bool ends_in_reduction(const vm_params& p) {
    return p.program_length >= 4 && is_reduction_opcode(p.program[p.program_length - 4]);
}

// Temporaries and staging buffers start on a cache line, so that wide vector loads and
// stores of a block never straddle two lines. A zero-width buffer is still distinct.
constexpr std::size_t buffer_alignment = 64;
char* allocate_block(std::int64_t bytes) {
    const std::size_t size = (std::max<std::int64_t>(1, bytes) + buffer_alignment - 1) & ~(buffer_alignment - 1);
    return static_cast<char*>(std::aligned_alloc(buffer_alignment, size));
}

// Runs the program over `len` elements whose operands start at data[0 .. input_count]
// and advance by reg_steps: a block of exactly 1024 elements through the full-block
// interpreter, any other through the general one. With a staging buffer the results
// go there first and are copied to the output after the block (a program that reads its
// result before writing it finds the output's values there).
template <ReductionForm F>
inline int run_block(const vm_params& params, char* const* data, const std::int64_t* reg_steps,
                     std::int64_t len, std::int32_t* pc_error) {
    const int operands = params.input_count + 1;
    for (int k = 0; k < operands; ++k) params.reg_ptrs[k] = data[k];
    char* const staged = params.staged_output;
    if (staged) {
        params.reg_ptrs[0] = staged;
        if (params.reads_result_first) std::memcpy(staged, data[0], params.reg_itemsizes[0] * len);
    }
    const int status = len == block_size ? interpret_full_block<F>(params, reg_steps, pc_error)
                                         : interpret_partial_block<F>(params, reg_steps, len, pc_error);
    if (status == status_ok && staged) std::memcpy(data[0], staged, params.reg_itemsizes[0] * len);
    if (status == status_ok && params.should_stop && params.should_stop(params.stop_ctx)) return status_failure;
    return status;
}

// Walks `iter` to its end, block by block; an inner loop longer than a block is cut
// into blocks, since temporaries hold 1024 elements.
template <ReductionForm F>
int walk_blocks(NpyIter* iter, std::int64_t* reg_steps, const vm_params& params,
                std::int32_t* pc_error, char** error_message) {
    NpyIter_IterNextFunc* iternext = NpyIter_GetIterNext(iter, error_message);
    if (!iternext) return status_failure;
    const npy_intp* size_ptr = NpyIter_GetInnerLoopSizePtr(iter);
    char* const* data = NpyIter_GetDataPtrArray(iter);
    const npy_intp* strides = NpyIter_GetInnerStrideArray(iter);
    const int operands = params.input_count + 1;
    char* block[max_operands];

    do {
        // Strides change when the iterator switches between its buffers and the arrays.
        for (int k = 0; k < operands; ++k) reg_steps[k] = strides[k];
        const npy_intp size = *size_ptr;
        for (npy_intp start = 0; start < size; start += block_size) {
            for (int k = 0; k < operands; ++k) block[k] = data[k] + start * strides[k];
            const int status =
                run_block<F>(params, block, reg_steps, std::min<std::int64_t>(block_size, size - start), pc_error);
            if (status < 0) return status;
        }
    } while (iternext(iter));
    // The advance function reports the end and a failure (a cast that could not fill the
    // next buffer, its exception set) alike; only the position tells them apart.
    npy_intp begin, end;
    NpyIter_GetIterIndexRange(iter, &begin, &end);
    return NpyIter_GetIterIndex(iter) < end ? status_failure : status_ok;
}

// Releases the interpreter lock for a block loop unless NumPy's iterators need it to
// fill their buffers (casts from and to strings call into Python).
class UnlockUnlessNeeded {
public:
    explicit UnlockUnlessNeeded(bool needs_api) : ts_(needs_api ? nullptr : PyEval_SaveThread()) {}
    UnlockUnlessNeeded(const UnlockUnlessNeeded&) = delete;
    UnlockUnlessNeeded& operator=(const UnlockUnlessNeeded&) = delete;
    ~UnlockUnlessNeeded() {
        if (ts_) PyEval_RestoreThread(ts_);
    }
    // Where the released thread state lives, or null when the lock is kept.
    PyThreadState** released() { return ts_ ? &ts_ : nullptr; }

private:
    PyThreadState* ts_;
};

// Temporaries, the optional staging buffer and the lock release of the plain engines;
// `walk` runs the blocks.
template <class Walk>
int serial_walk(vm_params& params, bool stage_output, bool needs_api, Walk walk) {
    char* staged = nullptr;
    if (stage_output) {
        // An output that shares memory with an input is written only after each whole
        // block, through a buffer of one block of results.
        const std::int64_t bytes = params.reg_itemsizes[0] * block_size;
        staged = allocate_block(bytes);
        if (!staged) return status_failure;
        std::memset(staged, 0, bytes);
        params.staged_output = staged;
    }
    int result = status_failure;
    if (get_temps_space(params, params.reg_ptrs, block_size) == 0) {
        UnlockUnlessNeeded unlock(needs_api);
        InterruptPoll interrupts(unlock.released());
        if (interrupts.active()) {
            params.should_stop = InterruptPoll::requested_by;
            params.stop_ctx = &interrupts;
        }
        result = walk();
        params.should_stop = nullptr;
    }
    free_temps_space(params, params.reg_ptrs);
    std::free(staged);
    params.staged_output = nullptr;
    return result;
}

int serial_plain(vm_params& params, NpyIter* iter, bool stage_output, std::int32_t* pc_error,
                 char** error_message) {
    if (NpyIter_Reset(iter, nullptr) != NPY_SUCCEED) return status_failure;
    return serial_walk(params, stage_output, NpyIter_IterationNeedsAPI(iter), [&] {
        return vm_engine_iter_task(iter, params.reg_steps, params, pc_error, error_message);
    });
}

// Axis reductions: the driving iterator steps one position at a time and the driven
// one, reset to that position, is walked in blocks.
int serial_axis_reduction(vm_params& params, NpyIter* driver, NpyIter* driven, bool outer,
                          std::int32_t* pc_error, char** error_message) {
    char** base = NpyIter_GetDataPtrArray(driver);
    NpyIter_IterNextFunc* iternext = NpyIter_GetIterNext(driver, nullptr);
    if (!iternext) return status_failure;
    const bool needs_api = NpyIter_IterationNeedsAPI(driver) || NpyIter_IterationNeedsAPI(driven);
    return serial_walk(params, false, needs_api, [&]() -> int {
        int result;
        do {
            if (NpyIter_ResetBasePointers(driven, base, error_message) != NPY_SUCCEED) return status_failure;
            result = outer ? vm_engine_outer_axis_task(driven, params.reg_steps, params, pc_error, error_message)
                           : vm_engine_iter_task(driven, params.reg_steps, params, pc_error, error_message);
            if (result < 0) return result;
        } while (iternext(driver));
        return result;
    });
}

}  // namespace

namespace {

// Bytes of one temporary's buffer: a whole number of cache lines, at least one, so
// that every buffer is distinct and starts on a line.
std::int64_t temp_bytes(std::int64_t itemsize, std::int64_t block_len) {
    const std::int64_t a = static_cast<std::int64_t>(buffer_alignment);
    return (std::max<std::int64_t>(1, itemsize * block_len) + a - 1) / a * a;
}

// A block of memory that each thread keeps from one evaluation to the next, so that
// evaluating allocates nothing once a thread has run a program of that size. An
// evaluation that starts while the thread's block is in use (from a signal handler run
// during another) gets memory of its own.
class ThreadBuffer {
public:
    ThreadBuffer() = default;
    ThreadBuffer(const ThreadBuffer&) = delete;
    ThreadBuffer& operator=(const ThreadBuffer&) = delete;
    ~ThreadBuffer() { std::free(data_); }

    char* take(std::int64_t bytes) {
        if (in_use_) return allocate_block(bytes);
        if (bytes > capacity_) {
            char* grown = allocate_block(bytes);
            if (!grown) return nullptr;
            std::free(data_);
            data_ = grown;
            capacity_ = bytes;
        }
        in_use_ = true;
        return data_;
    }
    void give_back(char* block) {
        if (block == data_ && in_use_) in_use_ = false;
        else std::free(block);
    }

private:
    char* data_ = nullptr;
    std::int64_t capacity_ = 0;
    bool in_use_ = false;
};

// The temporaries of the thread's last evaluation.
thread_local ThreadBuffer temps_cache;

}  // namespace

// All temporaries of an evaluation share one block of memory; the first temporary's
// pointer is the block's start.
int get_temps_space(const vm_params& params, char** reg_ptrs, std::int64_t block_len) {
    const int first = first_temp(params);
    std::int64_t total = 0;
    for (std::uint32_t r = first; r < params.register_count; ++r) {
        reg_ptrs[r] = nullptr;
        total += temp_bytes(params.reg_itemsizes[r], block_len);
    }
    if (total == 0) return 0;
    char* block = temps_cache.take(total);
    if (!block) return -1;
    for (std::uint32_t r = first; r < params.register_count; ++r) {
        reg_ptrs[r] = block;
        block += temp_bytes(params.reg_itemsizes[r], block_len);
    }
    return 0;
}

void free_temps_space(const vm_params& params, char** reg_ptrs) {
    const std::uint32_t first = first_temp(params);
    if (first >= params.register_count) return;
    if (reg_ptrs[first]) temps_cache.give_back(reg_ptrs[first]);
    for (std::uint32_t r = first; r < params.register_count; ++r) reg_ptrs[r] = nullptr;
}

int vm_engine_iter_task(NpyIter* iter, std::int64_t* reg_steps, const vm_params& params,
                        std::int32_t* pc_error, char** error_message) {
    return walk_blocks<ReductionForm::inner>(iter, reg_steps, params, pc_error, error_message);
}

int vm_engine_range_task(NpyIter*, std::int64_t start, std::int64_t end, std::int64_t* reg_steps,
                         const vm_params& params, std::int32_t* pc_error, char**) {
    const int operands = params.input_count + 1;
    char* block[max_operands];
    // A fused program over contiguous operands needs no temporaries and runs in spans
    // of several blocks.
    if (fused_spans(params, reg_steps)) {
        for (std::int64_t at = start; at < end; at += fused_span) {
            for (int k = 0; k < operands; ++k) block[k] = params.operand_bases[k] + at * reg_steps[k];
            run_fused_span(params, block, std::min(fused_span, end - at));
            if (params.should_stop && params.should_stop(params.stop_ctx)) return status_failure;
        }
        return status_ok;
    }
    for (std::int64_t at = start; at < end; at += block_size) {
        for (int k = 0; k < operands; ++k) block[k] = params.operand_bases[k] + at * reg_steps[k];
        const int status = run_block<ReductionForm::inner>(params, block, reg_steps,
                                                           std::min<std::int64_t>(block_size, end - at), pc_error);
        if (status < 0) return status;
    }
    return status_ok;
}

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
        const bool by_rows = rows_follow_each_other(w, params);
        vm_params periodic = params;
        periodic.fold_period = w.group;
        const char* leaves[fused_max_leaves];
        std::int64_t row_steps[fused_max_leaves];
        const rows_outer_kernel rows_outer = outer_rows_kernel(w, params, row_steps);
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

int vm_engine_outer_axis_task(NpyIter* iter, std::int64_t* reg_steps, const vm_params& params,
                              std::int32_t* pc_error, char** error_message) {
    vm_params unstaged = params;
    unstaged.staged_output = nullptr;
    return walk_blocks<ReductionForm::outer>(iter, reg_steps, unstaged, pc_error, error_message);
}

int run_evaluation(TarquilObject* self, RegisterFile& regs, NpyIter* iter, NpyIter* reduce_iter,
                   bool reduce_outer, bool stage_output, bool serial_only, std::int32_t* pc_error) {
    *pc_error = -1;
    char* error_message = nullptr;
    vm_params params = make_params(self, regs);

    // The call's own mark keeps it on this thread, and so does an iterator that needs the
    // interpreter lock to fill its buffers (the workers never hold it). Axis reductions
    // may go to the pool, split over their output positions; the run entry marks every
    // full reduction, and one that came here unmarked would be refused, not split.
    int result;
    const bool serial = serial_only || gs.thread_count <= 1 || NpyIter_IterationNeedsAPI(iter) ||
                        (reduce_iter && NpyIter_IterationNeedsAPI(reduce_iter));
    if (reduce_iter && !serial &&
        run_parallel_reduction(params, iter, reduce_iter, reduce_outer, pc_error, &error_message, &result)) {
        // split over the output positions on the pool
    } else if (!serial && !reduce_iter && ends_in_reduction(params)) {
        error_message = const_cast<char*>("Parallel engine doesn't support reduction yet");
        result = status_failure;
    } else if (!reduce_iter) {
        if (serial || !run_parallel(params, iter, stage_output, pc_error, &error_message, &result))
            result = serial_plain(params, iter, stage_output, pc_error, &error_message);
    } else if (reduce_outer) {
        result = serial_axis_reduction(params, reduce_iter, iter, true, pc_error, &error_message);
    } else {
        result = serial_axis_reduction(params, iter, reduce_iter, false, pc_error, &error_message);
    }
    if (result < 0 && error_message) PyErr_SetString(PyExc_RuntimeError, error_message);
    return result;
}

int run_range_evaluation(TarquilObject* self, RegisterFile& regs, char* const* operand_bases, std::int64_t size,
                         bool stage_output, bool serial_only, std::int32_t* pc_error) {
    *pc_error = -1;
    char* error_message = nullptr;
    vm_params params = make_params(self, regs);
    params.operand_bases = operand_bases;
    int result;
    if (serial_only || gs.thread_count <= 1 || ends_in_reduction(params) ||
        !run_parallel_range(params, size, stage_output, pc_error, &error_message, &result))
        result = serial_walk(params, stage_output, false, [&] {
            return vm_engine_range_task(nullptr, 0, size, params.reg_steps, params, pc_error, &error_message);
        });
    if (result < 0 && error_message) PyErr_SetString(PyExc_RuntimeError, error_message);
    return result;
}

int run_axis_evaluation(TarquilObject* self, RegisterFile& regs, const AxisWalk& walk, bool serial_only,
                        std::int32_t* pc_error) {
    *pc_error = -1;
    char* error_message = nullptr;
    vm_params params = make_params(self, regs);
    int result;
    if (serial_only || gs.thread_count <= 1 || walk.positions < 2 ||
        !run_parallel_axis(params, walk, pc_error, &error_message, &result))
        result = serial_walk(params, false, false, [&] {
            return vm_engine_axis_task(walk, 0, walk.positions, params.reg_steps, params, pc_error);
        });
    if (result < 0 && error_message) PyErr_SetString(PyExc_RuntimeError, error_message);
    return result;
}

int run_constant_program(TarquilObject* self, RegisterFile& regs, char* result_element,
                         std::int32_t* pc_error) {
    *pc_error = -1;
    if (self->input_count != 0) return status_failure;
    vm_params params = make_params(self, regs);
    params.scalar_output = result_element;
    int result = status_failure;
    if (get_temps_space(params, params.reg_ptrs, 1) == 0) {
        params.reg_ptrs[0] = result_element;
        result = interpret_single_element(params, pc_error);
    }
    free_temps_space(params, params.reg_ptrs);
    return result;
}

}  // namespace tarquil
