// Program validation: a program is accepted only if the block interpreter can run it
// without reading or writing outside its registers.
#include <Python.h>

#include "base/limits.hpp"
#include "program/expression.hpp"
#include "program/functions.hpp"
#include "program/opcodes.hpp"

namespace tarquil {
namespace {

int invalid(const char* format, auto... args) {
    PyErr_Format(PyExc_RuntimeError, format, args...);
    return -1;
}

}  // namespace

int check_program(TarquilObject* self) {
    if (!PyBytes_Check(self->program)) return invalid("invalid program: can't read program");
    const auto* prog = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(self->program));
    const Py_ssize_t prog_len = PyBytes_GET_SIZE(self->program);
    if (prog_len % 4 != 0) return invalid("invalid program: prog_len mod 4 != 0");
    if (!PyBytes_Check(self->fullsig)) return invalid("invalid program: can't read fullsig");
    const char* fullsig = PyBytes_AS_STRING(self->fullsig);
    const Py_ssize_t register_count = PyBytes_GET_SIZE(self->fullsig);
    if (!PyBytes_Check(self->signature)) return invalid("invalid program: can't read signature");
    if (register_count > 255) return invalid("invalid program: too many buffers");
    if (prog_len == 0) return 0;

    // Only the result and the temporaries may be written; inputs and constants lie in
    // between. In a program that ends in a reduction, register 0 is the accumulator and
    // only the reduction itself writes it.
    const int first_temp = first_temp_register(self->input_count, self->const_count);
    const bool ends_in_reduction = is_reduction_opcode(prog[prog_len - 4]);

    for (Py_ssize_t pc = 0; pc < prog_len; pc += 4) {
        const int op = prog[pc];
        const bool last = pc + 4 == prog_len;
        if (op == 0) continue;
        if (op >= first_reduction_opcode && !last)
            return invalid("invalid program: reduction operations must occur last");
        if (op >= opcode_count)
            return invalid("invalid program: illegal opcode at %i (%d)", int(pc), op);
        const char* sig = op_signatures[op];
        for (int j = 0; j < 4 && sig[j]; ++j) {
            const char ch = sig[j];
            Py_ssize_t p = pc + 1 + j;
            if (j == 3) {
                if (last) return invalid("invalid program: double opcode (%c) at end (%i)", ch, int(pc));
                p = pc + 5;
            }
            const int v = prog[p];
            if (ch == 'n') {
                if (op >= first_reduction_opcode) continue;  // a reduction's axis
                const int limit = function_code_limit(op);
                if (limit < 0)
                    return invalid("invalid program: internal checker error processing %i", int(p));
                if (v >= limit)
                    return invalid("invalid program: funccode out of range (%i) at %i", v, int(p));
                continue;
            }
            if (v >= register_count)
                return invalid("invalid program: buffer out of range (%i) at %i", v, int(p));
            if (fullsig[v] != ch)
                return invalid("invalid : opcode signature doesn't match buffer (%c vs %c) at %i", ch,
                               fullsig[v], int(p));
        }
        if (sig[0]) {
            const int result = prog[pc + 1];
            if (result != 0 && result < first_temp)
                return invalid("invalid program: write to read-only register (%i) at %i", result,
                               int(pc + 1));
            if (result == 0 && ends_in_reduction && op < first_reduction_opcode)
                return invalid("invalid program: reduction result written before the reduction at %i",
                               int(pc));
            // Register 0 holds the accumulators of a reduction, not a block of values.
            if (is_reduction_opcode(op) && prog[pc + 2] == 0)
                return invalid("invalid program: reduction reads its own result at %i", int(pc));
        }
    }
    return 0;
}

}  // namespace tarquil
