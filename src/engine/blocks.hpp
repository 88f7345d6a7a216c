// What the serial walks share: the buffers of blocks, each thread's reusable block of
// memory, and the run of the program over one block.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/limits.hpp"
#include "vm/vm_params.hpp"

namespace tarquil {

// Temporaries and staging buffers start on a cache line, so that wide vector loads and
// stores of a block never straddle two lines. A zero-width buffer is still distinct.
inline constexpr std::size_t buffer_alignment = 64;
inline char* allocate_block(std::int64_t bytes) {
    const std::size_t size = (std::max<std::int64_t>(1, bytes) + buffer_alignment - 1) & ~(buffer_alignment - 1);
    return static_cast<char*>(std::aligned_alloc(buffer_alignment, size));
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

// Runs the program's machine code (vm_params::native) over `len` elements, as
// run_block does; in engine/native.cpp.
int run_native(const vm_params& params, char* const* data, const std::int64_t* reg_steps, std::int64_t len);

// Runs the program over `len` elements whose operands start at data[0 .. input_count]
// and advance by reg_steps: a block of exactly 1024 elements through the full-block
// interpreter, any other through the general one (longer than a block only for a
// program that runs in spans, vm_params::span_length). With a staging buffer the results
// go there first and are copied to the output after the block (a program that reads its
// result before writing it finds the output's values there).
template <ReductionForm F>
inline int run_block(const vm_params& params, char* const* data, const std::int64_t* reg_steps,
                     std::int64_t len, std::int32_t* pc_error) {
    if constexpr (F == ReductionForm::inner) {
        if (params.native) return run_native(params, data, reg_steps, len);
    }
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

}  // namespace tarquil
