// The expression object: construction from the compiler's output, the register file
// with its replicated constants, and the type tarquil.Tarquil.
#include "program/expression.hpp"

#include <structmember.h>

#include <cstddef>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "base/limits.hpp"
#include "base/numpy.hpp"
#include "base/pyref.hpp"
#include "base/types.hpp"
#include "program/opcodes.hpp"

namespace tarquil {
namespace {

// Memory from the host allocator, released on every path unless handed over.
template <class T> class PyMemArray {
public:
    PyMemArray() = default;
    // Two copies would free the same block twice, so ownership moves only by exchanging the
    // pointer through slot().
    PyMemArray(const PyMemArray&) = delete;
    PyMemArray& operator=(const PyMemArray&) = delete;
    ~PyMemArray() { PyMem_Free(p_); }
    // Gives zero-filled memory. A request for 0 items still asks for one, so that a null pointer
    // can only mean failure. Call it at most once per array: it overwrites the pointer without
    // freeing an earlier block.
    bool allocate(std::size_t n) {
        p_ = static_cast<T*>(PyMem_Calloc(n ? n : 1, sizeof(T)));
        return p_ != nullptr;
    }
    T* get() const { return p_; }
    T& operator[](std::size_t i) const { return p_[i]; }
    // Returns the pointer itself by reference, so that swap_fields can exchange it with the raw
    // field of the object.
    T*& slot() { return p_; }

private:
    T* p_ = nullptr;
};

// Everything that initialisation replaces at once. A new state is built completely
// before it is swapped into the object; whichever state ends up here is released.
struct ExprFields {
    PyRef signature, tempsig, constsig, fullsig, program, constants, input_names;
    PyMemArray<char*> reg_ptrs;
    PyMemArray<char> rawmem;
    PyMemArray<std::int64_t> reg_steps, reg_itemsizes;
    std::int32_t rawmemsize = 0, input_count = 0, const_count = 0, temp_count = 0;
    bool writes_result = false;
    bool reads_result_first = false;
    std::int32_t cost_per_element = 0;
    FusedPlan fused;
};

// Exchanges two owned references without changing a reference count. Because ref is empty after
// release(), reset() has nothing to drop, so no finalizer can run halfway through the swap.
void swap_object(PyObject*& field, PyRef& ref) {
    PyObject* mine = ref.release();
    ref.reset(field);
    field = mine;
}

// Applying it twice restores both sides, which is how Tarquil_init undoes a refused program. A
// field added to ExprFields has to be added here too, or the object would mix old and new state.
// The call counter, the error handler and the machine-code fields are not part of the exchange.
void swap_fields(TarquilObject* self, ExprFields& f) {
    swap_object(self->signature, f.signature);
    swap_object(self->tempsig, f.tempsig);
    swap_object(self->constsig, f.constsig);
    swap_object(self->fullsig, f.fullsig);
    swap_object(self->program, f.program);
    swap_object(self->constants, f.constants);
    swap_object(self->input_names, f.input_names);
    std::swap(self->reg_ptrs, f.reg_ptrs.slot());
    std::swap(self->rawmem, f.rawmem.slot());
    std::swap(self->reg_steps, f.reg_steps.slot());
    std::swap(self->reg_itemsizes, f.reg_itemsizes.slot());
    std::swap(self->rawmemsize, f.rawmemsize);
    std::swap(self->input_count, f.input_count);
    std::swap(self->const_count, f.const_count);
    std::swap(self->temp_count, f.temp_count);
    std::swap(self->writes_result, f.writes_result);
    std::swap(self->reads_result_first, f.reads_result_first);
    std::swap(self->cost_per_element, f.cost_per_element);
    std::swap(self->fused, f.fused);
}

constexpr const char* bad_constant_message =
    "constants must be of type bool/int/long/float/double/complex/bytes";

// Type character and item size of a constant, testing in a fixed order; 0 for a value
// of no accepted type.
char classify_constant(PyObject* o, std::int64_t* size) {
    // Each return stores the size first and then yields the character after the comma. Subclasses
    // match too: a NumPy float64 is a Python float and gives 'd' with 8 bytes. For bytes the size
    // is the value's own length, so b"abc" gives 3 and an empty value 0.
    if (PyBool_Check(o)) return *size = 1, 'b';
    if (PyObject_TypeCheck(o, &PyIntArrType_Type)) return *size = 4, 'i';
    if (PyObject_TypeCheck(o, &PyLongArrType_Type)) return *size = 8, 'l';
    if (PyObject_TypeCheck(o, &PyFloatArrType_Type)) return *size = 4, 'f';
    if (PyFloat_Check(o)) return *size = 8, 'd';
    if (PyComplex_Check(o)) return *size = 16, 'c';
    if (PyBytes_Check(o)) return *size = PyBytes_GET_SIZE(o), 's';
    return 0;
}

template <class T> void replicate(char* dst, T value) {
    for (std::int64_t k = 0; k < block_size; ++k) std::memcpy(dst + k * sizeof(T), &value, sizeof(T));
}

// Fills one constant register's block with 1024 copies of its value. Conversion
// errors are left pending for the caller to find.
void lay_constant(char* dst, char type, PyObject* o, std::int64_t size) {
    // The type must be the one classify_constant gave for this same object, because the 'f', 'd'
    // and 's' cases read its memory through macros that check nothing.
    switch (type) {
        case 'b': std::memset(dst, static_cast<unsigned char>(PyLong_AsLong(o)), block_size); break;
        case 'i': replicate(dst, static_cast<std::int32_t>(PyLong_AsLong(o))); break;
        case 'l': replicate(dst, static_cast<std::int64_t>(PyLong_AsLongLong(o))); break;
        case 'f': replicate(dst, PyArrayScalar_VAL(o, Float)); break;
        case 'd': replicate(dst, PyFloat_AS_DOUBLE(o)); break;
        case 'c': {
            Py_complex v = PyComplex_AsCComplex(o);
            replicate(dst, complex128{v.real, v.imag});
            break;
        }
        case 's':
            // The test of size lets an empty bytes constant through without a copy; its register
            // then takes no room in the block.
            for (std::int64_t k = 0; k < block_size && size > 0; ++k)
                std::memcpy(dst + k * size, PyBytes_AS_STRING(o), size);
            break;
    }
}

// Register counts are 32-bit, so a longer signature is refused here instead of being cut off. The
// argument must already be known to be bytes, as PyBytes_GET_SIZE does not check it.
int32_t checked_length(PyObject* bytes, const char* what) {
    Py_ssize_t n = PyBytes_GET_SIZE(bytes);
    if (n > std::numeric_limits<std::int32_t>::max()) {
        PyErr_Format(PyExc_OverflowError, "%s is too long", what);
        return -1;
    }
    return static_cast<std::int32_t>(n);
}

// Calls read the object's program, constants and register arrays with the interpreter
// lock released, so its state is never replaced while one runs.
int refuse_busy() {
    PyErr_SetString(PyExc_RuntimeError,
                    "cannot re-initialise a Tarquil object while it is being evaluated");
    return -1;
}

// Builds the whole new state in f: constants are classified, the register types are joined, and
// the constant blocks are laid out. Then f is swapped into the object for check_program. An
// earlier error return leaves the object as it was, and the destructors in f release the partial
// work. Since __init__ can be called again on a live object, the old state has to survive until
// the new one is accepted.
int Tarquil_init(TarquilObject* self, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"signature", "tempsig", "program", "constants", "input_names",
                                   nullptr};
    PyObject *signature, *tempsig, *program, *constants = nullptr, *input_names = nullptr;
    // "SSS" accepts bytes objects only, which the unchecked PyBytes macros below depend on. The
    // references are borrowed from the arguments.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "SSS|OO", const_cast<char**>(kwlist), &signature,
                                     &tempsig, &program, &constants, &input_names))
        return -1;

    if (self->active_calls > 0) return refuse_busy();

    ExprFields f;
    if ((f.input_count = checked_length(signature, "signature")) < 0) return -1;
    if ((f.temp_count = checked_length(tempsig, "tempsig")) < 0) return -1;

    // Classify the constants.
    PyMemArray<std::int64_t> const_sizes;
    // Leaving constants out gives an empty tuple, but passing None does not: None is no sequence
    // and ends in the TypeError.
    if (constants) {
        if (!PySequence_Check(constants)) {
            PyErr_SetString(PyExc_TypeError, "constants must be a sequence");
            return -1;
        }
        Py_ssize_t n = PySequence_Size(constants);
        if (n < 0) return -1;
        if (n > std::numeric_limits<std::int32_t>::max()) {
            PyErr_SetString(PyExc_OverflowError, "too many constants");
            return -1;
        }
        f.const_count = static_cast<std::int32_t>(n);
        f.constants.reset(PyTuple_New(n));
        f.constsig.reset(PyBytes_FromStringAndSize(nullptr, n));
        if (!f.constants || !f.constsig) return -1;
        if (!const_sizes.allocate(n)) return PyErr_NoMemory(), -1;
        char* csig = PyBytes_AS_STRING(f.constsig.get());
        for (Py_ssize_t j = 0; j < n; ++j) {
            PyObject* item = PySequence_GetItem(constants, j);
            if (!item) return -1;
            // The tuple takes over the new reference at once, so the error returns below need no
            // release of their own. Holding the items in this tuple also makes the object
            // independent of later changes to the caller's sequence.
            PyTuple_SET_ITEM(f.constants.get(), j, item);
            char type = classify_constant(item, &const_sizes[j]);
            if (!type) {
                PyErr_SetString(PyExc_TypeError, bad_constant_message);
                return -1;
            }
            csig[j] = type;
        }
    } else {
        f.constants.reset(PyTuple_New(0));
        f.constsig.reset(PyBytes_FromStringAndSize(nullptr, 0));
        if (!f.constants || !f.constsig) return -1;
    }

    // The register type table: result, inputs, constants, temporaries.
    const std::int64_t register_count =
        std::int64_t(1) + f.input_count + f.const_count + f.temp_count;
    // One character per register. With result 'd', signature "dl", constsig "d" and tempsig "b"
    // there are 1 + 2 + 1 + 1 = 5 registers and fullsig is "ddldb". The count is 64-bit because
    // each of the three lengths alone may come close to the 32-bit limit.
    f.fullsig.reset(PyBytes_FromStringAndSize(nullptr, register_count));
    if (!f.fullsig) return -1;
    {
        char* out = PyBytes_AS_STRING(f.fullsig.get());
        *out++ = get_return_sig(program);
        std::memcpy(out, PyBytes_AS_STRING(signature), f.input_count);
        out += f.input_count;
        std::memcpy(out, PyBytes_AS_STRING(f.constsig.get()), f.const_count);
        out += f.const_count;
        std::memcpy(out, PyBytes_AS_STRING(tempsig), f.temp_count);
    }
    f.input_names = PyRef::borrow(input_names ? input_names : Py_None);

    // rawmem holds every constant 1024 times; its size is a signed 32-bit count.
    std::int64_t const_bytes = 0;
    for (std::int32_t j = 0; j < f.const_count; ++j) const_bytes += const_sizes[j];
    // Dividing the limit avoids a product that could overflow. With blocks of 1024 the bound is
    // 2097151 bytes: that many need 2147482624 bytes, while one more would need 2147483648 and no
    // longer fit.
    if (const_bytes > std::numeric_limits<std::int32_t>::max() / block_size) {
        PyErr_SetString(PyExc_OverflowError,
                        "constants too large: replicated 1024 times they exceed 2147483647 bytes");
        return -1;
    }
    f.rawmemsize = static_cast<std::int32_t>(const_bytes * block_size);
    // The arrays start zeroed. Only constant registers get a pointer below; those of the result,
    // the inputs and the temporaries stay null here.
    if (!f.reg_ptrs.allocate(register_count) || !f.reg_steps.allocate(register_count) ||
        !f.reg_itemsizes.allocate(register_count) || !f.rawmem.allocate(f.rawmemsize)) {
        PyErr_NoMemory();
        return -1;
    }

    std::int64_t mem_offset = 0;
    for (std::int32_t j = 0; j < f.const_count; ++j) {
        const std::int64_t r = first_constant_register(f.input_count) + j, s = const_sizes[j];
        f.reg_ptrs[r] = f.rawmem.get() + mem_offset;
        // The copies lie back to back, so the step is the item size and a constant register can be
        // walked just like a contiguous input.
        f.reg_steps[r] = f.reg_itemsizes[r] = s;
        lay_constant(f.reg_ptrs[r], PyBytes_AS_STRING(f.constsig.get())[j],
                     PyTuple_GET_ITEM(f.constants.get(), j), s);
        // Each constant takes a whole block. Sizes 8 and 1 start at offsets 0 and 8192 and end at
        // 9216, which is (8 + 1) * 1024, the rawmemsize computed above.
        mem_offset += block_size * s;
    }
    const char* tsig = PyBytes_AS_STRING(tempsig);
    for (std::int32_t j = 0; j < f.temp_count; ++j) {
        const std::int64_t r = first_temp_register(f.input_count, f.const_count) + j;
        int s = item_size_of(tsig[j]);
        if (s < 0) PyErr_SetString(PyExc_TypeError, bad_type_char_message);
        // An unknown type character stores 0 and lets the loop go on; its pending exception is
        // picked up by the check after the loop.
        f.reg_steps[r] = f.reg_itemsizes[r] = s < 0 ? 0 : s;
    }
    // Gathers the errors of both loops: failed conversions in lay_constant, which returns nothing,
    // and bad type characters among the temporaries.
    if (PyErr_Occurred()) return -1;
    if (mem_offset != f.rawmemsize) {
        PyErr_SetString(PyExc_RuntimeError, "mem_offset does not match rawmemsize");
        return -1;
    }

    f.signature = PyRef::borrow(signature);
    f.tempsig = PyRef::borrow(tempsig);
    f.program = PyRef::borrow(program);
    // These facts are worked out from the new program before it is validated, so the helpers have
    // to cope with truncated words and unknown opcodes by themselves. They sit in f so that they
    // change together with the program.
    f.writes_result = program_writes_result(program);
    f.reads_result_first = program_reads_result_first(program);
    f.cost_per_element = program_cost(program);
    f.fused = plan_fusion(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(program)),
                          PyBytes_GET_SIZE(program), PyBytes_AS_STRING(f.fullsig.get()),
                          PyBytes_GET_SIZE(f.fullsig.get()), f.input_count, f.const_count);

    // Python code has run since the first check (the constants sequence, conversions of
    // constant objects, finalizers), and a call may have started meanwhile. From here
    // to the swap nothing runs Python code.
    if (self->active_calls > 0) return refuse_busy();

    // Install the new state for the validator; on refusal put the old one back.
    swap_fields(self, f);
    if (check_program(self) < 0) {
        swap_fields(self, f);
        return -1;
    }
    // Machine code belongs to the program it was made for.
    self->native_entry = nullptr;
    // The entry pointer is already null here, so it cannot outlast the kernel object it came with.
    // Dropping these references may run Python code, which then finds the new state fully
    // installed.
    Py_CLEAR(self->native_owner);
    Py_CLEAR(self->native_request);
    return 0;  // f now holds the previous state and releases it
}

// Gives every object a complete empty state, so one that was created without __init__ can still be
// inspected and destroyed. fp_error_handler is not assigned here and relies on tp_alloc returning
// zeroed memory.
PyObject* Tarquil_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto* self = reinterpret_cast<TarquilObject*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->signature = PyBytes_FromString("");
    self->tempsig = PyBytes_FromString("");
    self->constsig = PyBytes_FromString("");
    self->fullsig = PyBytes_FromString("");
    self->program = PyBytes_FromString("");
    self->constants = PyTuple_New(0);
    self->input_names = Py_NewRef(Py_None);
    self->reg_ptrs = nullptr;
    self->rawmem = nullptr;
    self->reg_steps = nullptr;
    self->reg_itemsizes = nullptr;
    self->rawmemsize = self->input_count = self->const_count = self->temp_count = 0;
    self->active_calls = 0;
    self->writes_result = false;
    self->reads_result_first = false;
    self->cost_per_element = 0;
    self->fused = FusedPlan{};
    self->native_owner = nullptr;
    self->native_entry = nullptr;
    self->native_request = nullptr;
    self->native_request_elements = self->native_seen_elements = 0;
    // The vectorcall protocol reads the function from the instance, at tp_vectorcall_offset, so
    // each object must carry it.
    self->vectorcall = Tarquil_vectorcall;
    // The allocations are checked together, after all fields are set, because the Py_DECREF runs
    // Tarquil_dealloc, which reads them. None cannot fail, so input_names is left out of the test.
    if (!self->signature || !self->tempsig || !self->constsig || !self->fullsig || !self->program ||
        !self->constants) {
        Py_DECREF(self);
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(self);
}

// The null-tolerant Py_XDECREF is needed for objects that Tarquil_new gave up on and for optional
// fields that were never set. The arrays come from PyMemArray, so they must go back through
// PyMem_Free, which accepts null.
void Tarquil_dealloc(TarquilObject* self) {
    Py_XDECREF(self->signature);
    Py_XDECREF(self->tempsig);
    Py_XDECREF(self->constsig);
    Py_XDECREF(self->fullsig);
    Py_XDECREF(self->program);
    Py_XDECREF(self->constants);
    Py_XDECREF(self->input_names);
    Py_XDECREF(self->fp_error_handler);
    Py_XDECREF(self->native_owner);
    Py_XDECREF(self->native_request);
    PyMem_Free(self->reg_ptrs);
    PyMem_Free(self->rawmem);
    PyMem_Free(self->reg_steps);
    PyMem_Free(self->reg_itemsizes);
    Py_TYPE(self)->tp_free(reinterpret_cast<PyObject*>(self));
}

// The slot for calls with an argument tuple and a dictionary. A type with vectorcall needs it as
// well, and both routes have to behave the same.
PyObject* Tarquil_call(PyObject* self, PyObject* args, PyObject* kwds) {
    return Tarquil_run(reinterpret_cast<TarquilObject*>(self), args, kwds);
}

// The cast goes through void (*)(void) because a fastcall function with keywords takes other
// parameters than a PyCFunction; the flags tell Python how to call it.
PyMethodDef Tarquil_methods[] = {
    {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(Tarquil_fastcall)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The one name serves as both the attribute's name and the field's. T_OBJECT_EX raises
// AttributeError when the field is null.
#define TQ_MEMBER(name, flags) \
    {const_cast<char*>(#name), T_OBJECT_EX, offsetof(TarquilObject, name), flags, nullptr}
// The read-only members are those from which the registers and the fusion plan were derived, so
// assigning them would leave the object inconsistent. The last two can be assigned, and T_OBJECT
// shows a null field as None, which is how an unset fp_error_handler reads.
PyMemberDef Tarquil_members[] = {
    TQ_MEMBER(signature, READONLY),
    TQ_MEMBER(constsig, READONLY),
    TQ_MEMBER(tempsig, READONLY),
    TQ_MEMBER(fullsig, READONLY),
    TQ_MEMBER(program, READONLY),
    TQ_MEMBER(constants, READONLY),
    {const_cast<char*>("input_names"), T_OBJECT, offsetof(TarquilObject, input_names), 0, nullptr},
    {const_cast<char*>("fp_error_handler"), T_OBJECT, offsetof(TarquilObject, fp_error_handler), 0,
     const_cast<char*>("Called with the floating-point errors of a call that raised any: divide by zero 1, "
                       "overflow 2, underflow 4, invalid value 8 (or None, the default: no report).")},
    {nullptr, 0, 0, 0, nullptr},
};
#undef TQ_MEMBER

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Slots not named here stay zero, and PyType_Ready in init_module fills in what is inherited; the
// type must not be used before that.
PyTypeObject make_type() {
    PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "tarquil.Tarquil";
    t.tp_basicsize = sizeof(TarquilObject);
    t.tp_itemsize = 0;
    t.tp_dealloc = reinterpret_cast<destructor>(Tarquil_dealloc);
    t.tp_call = Tarquil_call;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_VECTORCALL;
    t.tp_vectorcall_offset = offsetof(TarquilObject, vectorcall);
    t.tp_doc = "Tarquil objects";
    t.tp_methods = Tarquil_methods;
    t.tp_members = Tarquil_members;
    t.tp_init = reinterpret_cast<initproc>(Tarquil_init);
    t.tp_new = Tarquil_new;
    return t;
}
#pragma GCC diagnostic pop

}  // namespace

PyTypeObject TarquilType = make_type();

namespace {

// Calls into the C library or our kernels cost about as much as a dozen plain
// operations; divisions, roots and string routines a few.
int instruction_cost(int op) {
    // An opcode without a name is treated as an empty string, which matches no prefix, so it gets
    // 1 unless its signature puts it in the string group.
    const std::string_view name = opcode_table[op].name ? opcode_table[op].name : "";
    if (name.starts_with("func_") || name.starts_with("pow_")) return 16;
    if (opcode_table[op].sig[1] == 's' || name.starts_with("contains_")) return 8;
    if (name.starts_with("div_") || name.starts_with("mod_") || name.starts_with("floordiv_") ||
        name.starts_with("sqrt_") || op == OP_mul_ccc)
        return 4;
    return 1;
}

}  // namespace

// Adds up the instructions of one pass over the program: a func_ call and two plain additions give
// 16 + 1 + 1 = 18. Words with opcode 0 or an unknown opcode count nothing. The loop stops once the
// sum reaches 1 << 20, so the result is at most 1048575 + 16 = 1048591 and cannot overflow,
// however long the program is.
std::int32_t program_cost(PyObject* program) {
    const auto* prog = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(program));
    std::int32_t cost = 0;
    for (Py_ssize_t pc = 0; pc + 4 <= PyBytes_GET_SIZE(program) && cost < (1 << 20); pc += 4)
        if (prog[pc] != 0 && prog[pc] < opcode_count) cost += instruction_cost(prog[pc]);
    return cost;
}

// Looks for an instruction with a result type whose byte 1, the destination register, is 0, the
// result register. The loop condition ignores an incomplete word at the end.
bool program_writes_result(PyObject* program) {
    const auto* prog = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(program));
    for (Py_ssize_t pc = 0; pc + 4 <= PyBytes_GET_SIZE(program); pc += 4) {
        const unsigned op = prog[pc];
        if (op != 0 && op < opcode_count && op_signatures[op][0] != 0 && prog[pc + 1] == 0) return true;
    }
    return false;
}

// Walks the program in order and answers whether register 0 is read before an instruction has
// written it. Operands are tested before the destination, so an instruction that both reads and
// writes register 0 counts as a read.
bool program_reads_result_first(PyObject* program) {
    const auto* prog = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(program));
    const Py_ssize_t len = PyBytes_GET_SIZE(program);
    for (Py_ssize_t pc = 0; pc + 4 <= len; pc += 4) {
        const unsigned op = prog[pc];
        if (op == 0 || op >= opcode_count) continue;
        const char* sig = op_signatures[op];
        if (!sig[0]) continue;
        // Operands 1 and 2 are bytes 2 and 3 of the word, operand 3 byte 1 of the next.
        for (int j = 1; j < 4 && sig[j]; ++j) {
            // For the instruction at pc = 8 the operands are bytes 10, 11 and 13. The bound on p
            // matters when the program ends before the word that holds operand 3. Operands marked
            // 'n' are passed over, so a 0 there is not mistaken for the result register.
            const Py_ssize_t p = j == 3 ? pc + 5 : pc + 1 + j;
            if (sig[j] != 'n' && p < len && prog[p] == 0) return true;
        }
        // From here on register 0 holds a value the program made itself, so later reads of it no
        // longer matter.
        if (prog[pc + 1] == 0) return false;
    }
    return false;
}

// Gives the opcode byte of the last complete word: with 10 bytes, 10 / 4 * 4 - 4 = 4. Unlike
// get_return_sig it does not step back over a 0, and it also returns 0 for a program without a
// complete word.
int last_opcode(PyObject* program) {
    const Py_ssize_t len = PyBytes_GET_SIZE(program);
    if (len < 4) return 0;
    return static_cast<unsigned char>(PyBytes_AS_STRING(program)[len / 4 * 4 - 4]);
}

// Searches backwards for the last word with a nonzero opcode and returns that opcode's result
// type. 'X' stands for no answer: an unknown opcode, one without a result, or no instruction at
// all. Since pc is signed, an empty program starts at -4 and skips the loop.
char get_return_sig(PyObject* program) {
    const auto* prog = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(program));
    for (Py_ssize_t pc = PyBytes_GET_SIZE(program) / 4 * 4 - 4; pc >= 0; pc -= 4) {
        unsigned op = prog[pc];
        if (op == 0) continue;
        if (op < opcode_count && op_signatures[op][0] != 0) return op_signatures[op][0];
        return 'X';
    }
    return 'X';
}

}  // namespace tarquil
