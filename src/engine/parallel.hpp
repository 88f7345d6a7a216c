// The parallel engine: the caller's side of an element-wise evaluation on the worker
// pool.
#pragma once

#include "base/numpy.hpp"
#include "vm/vm_params.hpp"

namespace tarquil { struct AxisWalk; }

namespace tarquil {

// Splits the main iterator's range into chunks for the workers and waits until they
// have evaluated all of them. Returns false, having done nothing, when the pool has no
// workers in this process (the caller then evaluates serially); otherwise *result is the
// status, with *pc_error and *error_message as a serial walk would leave them. Called
// and returns with the interpreter lock held.
bool run_parallel(const vm_params& params, NpyIter* iter, bool stage_output, std::int32_t* pc_error,
                  char** error_message, int* result);

// An axis reduction: the main iterator's positions (the output elements) are split
// among the workers, never the reduced axis, so that every output element is folded
// over its values in the serial order. `along` is the iterator of the reduced axis;
// `outer` says which of the two drives (as for the serial engine). Returns false,
// having done nothing, when the pool cannot take the job.
bool run_parallel_reduction(const vm_params& params, NpyIter* main, NpyIter* along, bool outer,
                            std::int32_t* pc_error, char** error_message, int* result);

// An axis reduction over operands walked by index, split over its output positions.
// Returns false, having done nothing, as the others do, and when the positions would
// make one chunk.
bool run_parallel_axis(const vm_params& params, const AxisWalk& walk, std::int32_t* pc_error,
                       char** error_message, int* result);

// The same for a walk over the index range [0, size) of operands laid out as
// params.operand_bases and params.reg_steps say (no iterator).
bool run_parallel_range(const vm_params& params, std::int64_t size, bool stage_output, std::int32_t* pc_error,
                        char** error_message, int* result);

}  // namespace tarquil
