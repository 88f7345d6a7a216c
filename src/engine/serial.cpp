// Engine selection and the serial engines: they walk NumPy's iterator block by block on
// the calling thread and run the block interpreter over every block, with the
// interpreter lock released around the block loops.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "engine/blocks.hpp"
#include "engine/engine.hpp"
#include "engine/interrupts.hpp"
#include "engine/native.hpp"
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
    // (a program without inputs runs once, on one element, in the interpreter)
    if (self->native_entry && self->input_count > 0 && native_code_on()) {
        native_owner = PyRef::borrow(self->native_owner);
        native = reinterpret_cast<native_kernel>(self->native_entry);
    }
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
    p.native = regs.native;
    p.fused = p.native || self->fused.shape == FusedShape::none ? nullptr : fused_kernel_for(self->fused, *p.math);
    p.modulus = !p.native && self->fused.modulus_pc >= 0 ? modulus_kernel_for(*p.math) : nullptr;
    if (p.fused && self->fused.fold) {
        p.fused_fold_outer = fused_fold_kernel_for(self->fused, false);
        p.fused_fold_lanes = fused_fold_kernel_for(self->fused, true);
    }
    choose_row_folds(p, self->fused);
    p.span_length = p.native ? native_span : span_length_of(p);
    return p;
}

int first_temp(const vm_params& p) { return first_temp_register(p.input_count, p.const_count); }

// Whether the program's last instruction is a reduction.
bool ends_in_reduction(const vm_params& p) {
    return p.program_length >= 4 && is_reduction_opcode(p.program[p.program_length - 4]);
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
    if (get_temps_space(params, params.reg_ptrs, std::max(block_size, params.span_length)) == 0) {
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
        // machine code keeps its intermediates in registers
        if (!params.native) total += temp_bytes(params.reg_itemsizes[r], block_len);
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
    // So do programs of plain instructions, whose temporaries hold a span: each
    // instruction's element loop runs over a span at a time. A staged output is written
    // block by block.
    const std::int64_t piece = params.staged_output ? block_size : params.span_length;
    for (std::int64_t at = start; at < end; at += piece) {
        for (int k = 0; k < operands; ++k) block[k] = params.operand_bases[k] + at * reg_steps[k];
        const int status =
            run_block<ReductionForm::inner>(params, block, reg_steps, std::min<std::int64_t>(piece, end - at), pc_error);
        if (status < 0) return status;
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
