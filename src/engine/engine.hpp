// The evaluation driver: engine selection, the serial engines and the temporaries.
#pragma once

#include "base/numpy.hpp"
#include "base/pyref.hpp"
#include "kernels/vector_math.hpp"
#include "program/expression.hpp"
#include "vm/vm_params.hpp"

namespace tarquil {

// A vector-math tier from its Python form: False (or any false value) the C library,
// True (or any other true value) the default rule, "fast", "sleef" and "numpy" those
// tiers. False with an exception set (ValueError for another string).
bool read_tier(PyObject* value, kernels::Tier* tier);
// The Python form of a tier: False, True, "fast", "sleef" or "numpy" (a new reference).
PyObject* tier_object(kernels::Tier tier);

// The registers of one evaluation. Each call works on its own copy of the object's
// register arrays (constants and temporary item sizes come from the object), so that
// evaluations of one object from several threads cannot disturb each other.
struct RegisterFile {
    std::uint32_t count;
    char* ptrs[max_registers];
    std::int64_t steps[max_registers];
    std::int64_t itemsizes[max_registers];
    // The object's machine code when the switch is on, held for the length of the call.
    PyRef native_owner;
    native_kernel native = nullptr;

    explicit RegisterFile(const TarquilObject* self);
};

// Walks the main iterator (and, for an axis reduction, the second one) and runs the
// program over every block. Returns 0 or a negative status (vm/vm_params.hpp); on -2
// and -3 *pc_error is the failing instruction's offset. Called and returns with the
// interpreter lock held; raises RuntimeError for NumPy messages gathered without it.
// A serial_only call stays on the calling thread.
int run_evaluation(TarquilObject* self, RegisterFile& regs, NpyIter* iter, NpyIter* reduce_iter,
                   bool reduce_outer, bool stage_output, bool serial_only, std::int32_t* pc_error);

// Evaluates an element-wise program over `size` elements without an iterator: register
// k (0 the result, then the inputs) starts at operand_bases[k] and advances by
// regs.steps[k] bytes per element. Otherwise as run_evaluation.
int run_range_evaluation(TarquilObject* self, RegisterFile& regs, char* const* operand_bases, std::int64_t size,
                         bool stage_output, bool serial_only, std::int32_t* pc_error);

// An axis reduction over operands walked by index: the output positions (the elements
// of the result) collapse to one dimension, and so does the reduced axis. Operand k (0
// the result, then the inputs) has element (p, j) at bases[k] + p * position_steps[k] +
// j * axis_steps[k]; the result's axis step is 0 and its position step its item size.
// The positions (output elements) of an axis walk come in groups of `group`: position p
// of operand k lies at (p / group) * group_steps[k] + (p % group) * position_steps[k],
// its value j along the reduced axis axis_steps[k] further. Positions that collapse to
// one dimension form one group (group_steps[k] = group * position_steps[k]); otherwise
// the groups are the positions before the reduced axis, and only outer mode walks them.
struct AxisWalk {
    char* bases[max_operands];
    std::int64_t position_steps[max_operands];
    std::int64_t group_steps[max_operands];
    std::int64_t axis_steps[max_operands];
    std::int64_t positions;
    std::int64_t group;   // positions per group
    std::int64_t length;  // of the reduced axis
    bool outer;           // blocks across the positions (else along the reduced axis)

    std::int64_t offset(int k, std::int64_t p) const {
        return p / group * group_steps[k] + p % group * position_steps[k];
    }
};

// Runs a reduction program over an axis walk. Every output element is folded over its
// values in the order of the reduced axis, whether the positions are split among the
// workers or not. Otherwise as run_evaluation.
int run_axis_evaluation(TarquilObject* self, RegisterFile& regs, const AxisWalk& walk, bool serial_only,
                        std::int32_t* pc_error);

// Whether the outer walk may fold a whole group of positions a few rows at a time: the
// group is at most half a block, every input either is a single value or has the
// group's values along each row, and its rows, next to each other, and no instruction
// reads the accumulators as a block of values (there are only a row of them).
bool rows_follow_each_other(const AxisWalk& walk, const vm_params& params);

// The walk over output positions [start, end) of an axis walk.
int vm_engine_axis_task(const AxisWalk& walk, std::int64_t start, std::int64_t end, std::int64_t* reg_steps,
                        const vm_params& params, std::int32_t* pc_error);

// Runs a program without inputs once, writing its single result element. Returns a
// status like run_evaluation.
int run_constant_program(TarquilObject* self, RegisterFile& regs, char* result_element,
                         std::int32_t* pc_error);

// Block walks over an iterator, for the inner and the outer reduction form.
int vm_engine_iter_task(NpyIter* iter, std::int64_t* reg_steps, const vm_params& params,
                        std::int32_t* pc_error, char** error_message);
int vm_engine_outer_axis_task(NpyIter* iter, std::int64_t* reg_steps, const vm_params& params,
                              std::int32_t* pc_error, char** error_message);

// The block walk over iterations [start, end) of operands laid out as
// params.operand_bases and reg_steps say; the iterator argument is not used.
int vm_engine_range_task(NpyIter* iter, std::int64_t start, std::int64_t end, std::int64_t* reg_steps,
                         const vm_params& params, std::int32_t* pc_error, char** error_message);

// A buffer of itemsize x block_len bytes for every temporary register; 0, or -1 when an
// allocation failed (free_temps_space then releases exactly what was obtained).
int get_temps_space(const vm_params& params, char** reg_ptrs, std::int64_t block_len);
void free_temps_space(const vm_params& params, char** reg_ptrs);

}  // namespace tarquil
