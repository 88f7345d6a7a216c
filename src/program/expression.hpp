// The compiled expression object, tarquil.Tarquil.
#pragma once

#include <Python.h>

#include <cstdint>

#include "program/fusion.hpp"
#include "program/opcodes.hpp"

namespace tarquil {

struct TarquilObject {
    PyObject_HEAD
    PyObject* signature;     // bytes: one type character per input
    PyObject* tempsig;       // bytes: one type character per temporary
    PyObject* constsig;      // bytes: one type character per constant
    PyObject* fullsig;       // bytes: result, inputs, constants, temporaries
    PyObject* program;       // bytes: instruction words
    PyObject* constants;     // tuple
    PyObject* input_names;   // any object; only carried along
    char** reg_ptrs;         // constants point into rawmem; the rest is per evaluation
    char* rawmem;            // every constant replicated to a full block
    std::int64_t* reg_steps;
    std::int64_t* reg_itemsizes;
    std::int32_t rawmemsize;
    std::int32_t input_count;
    std::int32_t const_count;
    std::int32_t temp_count;
    // Calls evaluating the object right now. They read its program, constants and
    // register arrays with the interpreter lock released, so re-initialisation waits
    // until none is running (it is refused meanwhile).
    std::int32_t active_calls;
    // Whether any instruction writes register 0; a program that never does leaves its
    // result as the caller's output held it, or zero in a new one.
    bool writes_result;
    // Whether an instruction reads register 0 before any instruction has written it. The
    // result then starts as the caller's output holds it, or as zero in a new one.
    bool reads_result_first;
    // A rough cost of one element of the program (one unit for a plain arithmetic
    // instruction), which decides whether an evaluation is worth the worker pool.
    std::int32_t cost_per_element;
    // The program as a fused chain, decided at construction (program/fusion.hpp).
    FusedPlan fused;
    // Called with the floating-point exceptions of a call that raised any (divide 1,
    // overflow 2, underflow 4, invalid 8), after the result is complete; an exception
    // it raises fails the call. None (the default) or null: no report.
    PyObject* fp_error_handler;
    // Machine code of the program, given by the package: the object that owns it (held
    // by every call that runs it), and its entry; null and null when there is none.
    PyObject* native_owner;
    void* native_entry;
    // Called as native_request(object, size) before the first evaluation once the calls
    // since it was set have evaluated native_request_elements elements in all (that
    // call's included), then forgotten; null: never.
    PyObject* native_request;
    std::int64_t native_request_elements;
    std::int64_t native_seen_elements;
    // The call through the vectorcall protocol (Tarquil_vectorcall).
    vectorcallfunc vectorcall;
};

extern PyTypeObject TarquilType;

// The result type character of a program: that of its last instruction with a non-zero
// opcode, or 'X' when there is none or it has no result.
char get_return_sig(PyObject* program);

// Whether an instruction of the program (a bytes object) writes register 0.
bool program_writes_result(PyObject* program);

// Whether an instruction of the program reads register 0 before one writes it (an
// instruction that reads and writes it counts as reading first).
bool program_reads_result_first(PyObject* program);

// The program's cost per element: the sum of its instructions' costs.
std::int32_t program_cost(PyObject* program);

// The opcode of the program's last word; 0 for a program shorter than one word.
int last_opcode(PyObject* program);

// A program whose last opcode is above the sum marker ends in a reduction.
constexpr bool is_reduction_opcode(int op) { return op > OP_mark_sum; }

// Validates the object's program against its fullsig; 0, or -1 with RuntimeError set.
int check_program(TarquilObject* self);

// The call slot (a tuple and a dictionary), the vectorcall entry (keywords by name, no
// dictionary built) and the run method (the same as a fast call).
PyObject* Tarquil_run(TarquilObject* self, PyObject* args, PyObject* kwds);
PyObject* Tarquil_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames);
PyObject* Tarquil_fastcall(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kwnames);

}  // namespace tarquil
