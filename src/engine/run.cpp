// The run entry: what happens when a Tarquil object is called. Each stage of a call has
// a function of its own: argument and keyword checks, conversion of the inputs, the
// result type and output, the constant and empty-input routes, the iterator, the item
// sizes, evaluation, and the mapping of engine status codes to exceptions.
#include <algorithm>
#include <cstring>
#include <utility>

#include "base/pyref.hpp"
#include "base/types.hpp"
#include "engine/engine.hpp"
#include "threads/pool.hpp"

namespace tarquil {
namespace {

// NumPy type number of a type character, or -1 with TypeError set.
int numpy_type_of_char(char ch) {
    if (const TypeInfo* t = type_info(ch)) return t->npy_type;
    PyErr_SetString(PyExc_TypeError, bad_type_char_message);
    return -1;
}

PyObject* value_error(const char* message) {
    PyErr_SetString(PyExc_ValueError, message);
    return nullptr;
}

std::int64_t elsize(PyArray_Descr* d) { return static_cast<std::int64_t>(PyDataType_ELSIZE(d)); }

npy_intp size_of(PyArrayObject* a) { return PyArray_MultiplyList(PyArray_DIMS(a), PyArray_NDIM(a)); }

// Everything one call holds: the operand arrays (0 the output, then the inputs), the
// types requested for them, the iterator flags and the iterators. Released on every
// path, the iterators first (which completes NumPy's write-back).
struct CallState {
    const int count;  // operands: the output and the inputs
    PyArrayObject* op[max_operands];
    PyArray_Descr* dtype[max_operands];
    npy_uint32 op_flags[max_operands];
    NpyIter* iter = nullptr;
    NpyIter* reduce_iter = nullptr;
    NPY_CASTING casting = NPY_SAFE_CASTING;
    NPY_ORDER order = NPY_KEEPORDER;
    bool output_aliases_input = false;

    explicit CallState(int operands) : count(operands) {
        std::fill_n(op, count, nullptr);
        std::fill_n(dtype, count, nullptr);
        std::fill_n(op_flags, count, 0);
    }
    CallState(const CallState&) = delete;
    CallState& operator=(const CallState&) = delete;
    ~CallState() {
        if (iter) NpyIter_Deallocate(iter);
        if (reduce_iter) NpyIter_Deallocate(reduce_iter);
        for (int k = 0; k < count; ++k) {
            Py_XDECREF(op[k]);
            Py_XDECREF(dtype[k]);
        }
    }
    int inputs() const { return count - 1; }
    // Deallocates the iterators now, reporting a failed write-back.
    bool finish_iterators() {
        bool ok = true;
        if (iter) ok &= NpyIter_Deallocate(std::exchange(iter, nullptr)) == NPY_SUCCEED;
        if (reduce_iter) ok &= NpyIter_Deallocate(std::exchange(reduce_iter, nullptr)) == NPY_SUCCEED;
        return ok;
    }
};

// The keywords, read in a fixed order; false with an exception set.
bool read_keywords(PyObject* kwds, CallState& cs) {
    if (!kwds || PyDict_GET_SIZE(kwds) == 0) return true;
    PyObject* v = PyDict_GetItemString(kwds, "casting");
    if (v && !PyArray_CastingConverter(v, &cs.casting)) return false;
    v = PyDict_GetItemString(kwds, "order");
    if (v && !PyArray_OrderConverter(v, &cs.order)) return false;
    if (!PyDict_GetItemString(kwds, "ex_uses_vml")) {
        value_error("ex_uses_vml parameter is required");
        return false;
    }
    v = PyDict_GetItemString(kwds, "out");
    if (v && v != Py_None) {
        if (!PyArray_Check(v)) {
            value_error("out keyword parameter is not an array");
            return false;
        }
        Py_INCREF(v);
        cs.op[0] = reinterpret_cast<PyArrayObject*>(v);
    }
    return true;
}

// Inputs: arrays pass unchanged (the iterator casts them), anything else is converted
// to the signature's type. False with an exception set.
bool convert_inputs(TarquilObject* self, PyObject* args, CallState& cs) {
    const char* sig = PyBytes_AS_STRING(self->signature);
    for (int i = 0; i < cs.inputs(); ++i) {
        const int type = numpy_type_of_char(sig[i]);
        PyObject* arg = PyTuple_GET_ITEM(args, i);
        if (PyArray_Check(arg)) {
            Py_INCREF(arg);
            cs.op[i + 1] = reinterpret_cast<PyArrayObject*>(arg);
        } else {
            if (type < 0) return false;
            PyArray_Descr* d = PyArray_DescrFromType(type);
            if (!d) return false;
            PyObject* a = PyArray_FromAny(arg, d, 0, 0, NPY_ARRAY_NOTSWAPPED, nullptr);
            if (!a) return false;
            cs.op[i + 1] = reinterpret_cast<PyArrayObject*>(a);
        }
        if (!(cs.dtype[i + 1] = PyArray_DescrFromType(type))) return false;
        if (cs.op[0] && PyArray_DATA(cs.op[0]) == PyArray_DATA(cs.op[i + 1])) cs.output_aliases_input = true;
        // Partial overlap with the output is resolved by the iterator with copies; an
        // input that is exactly the output is staged block by block instead.
        cs.op_flags[i + 1] = NPY_ITER_READONLY | NPY_ITER_NBO | NPY_ITER_OVERLAP_ASSUME_ELEMENTWISE;
    }
    return true;
}

// The output of an element-wise program: its type is that of the last instruction, and
// a string result takes the width of the first input (or, without inputs, of the first
// constant). False with an exception set.
bool prepare_elementwise_output(TarquilObject* self, CallState& cs, char result_char) {
    const int result_type = numpy_type_of_char(result_char);
    if (result_type < 0) return false;
    if (result_char == 's' && cs.inputs() > 0) {
        cs.dtype[0] = PyArray_DESCR(cs.op[1]);
        Py_INCREF(cs.dtype[0]);
    } else if (result_char == 's') {
        cs.dtype[0] = PyArray_DescrNewFromType(NPY_STRING);
        if (!cs.dtype[0]) return false;
        PyDataType_SET_ELSIZE(cs.dtype[0], PyBytes_GET_SIZE(self->fullsig) > 1 ? self->reg_itemsizes[1] : 0);
    } else if (!(cs.dtype[0] = PyArray_DescrFromType(result_type))) {
        return false;
    }
    cs.op_flags[0] = NPY_ITER_WRITEONLY | NPY_ITER_NBO | NPY_ITER_CONTIG | NPY_ITER_ALLOCATE |
                     NPY_ITER_NO_BROADCAST | NPY_ITER_OVERLAP_ASSUME_ELEMENTWISE;
    return true;
}

// Engine status codes as exceptions (always returns null).
PyObject* engine_error(int result, std::int32_t pc_error) {
    switch (result) {
        case status_bad_opcode:
            PyErr_Format(PyExc_RuntimeError, "bad opcode at pc=%d", pc_error);
            break;
        case status_bad_argument:
            PyErr_Format(PyExc_RuntimeError, "bad argument at pc=%d", pc_error);
            break;
        case status_failure:
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_RuntimeError, "an error occurred while running the program");
            break;
        default:
            PyErr_SetString(PyExc_RuntimeError, "unknown error occurred while running the program");
    }
    return nullptr;
}

// Programs without inputs run once on a single element: into a new zero-dimensional
// array, or into the caller's `out` of size 1.
PyObject* run_constant(TarquilObject* self, CallState& cs, char result_char) {
    RegisterFile regs(self);
    std::int32_t pc_error = 0;
    const int type = numpy_type_of_char(result_char);
    if (type < 0) return nullptr;
    if (!cs.op[0]) {
        npy_intp dims[1] = {1};
        // A string result takes the width of the first constant.
        const int itemsize = result_char == 's' && regs.count > 1 ? static_cast<int>(regs.itemsizes[1]) : 0;
        PyRef result(PyArray_New(&PyArray_Type, 0, dims, type, nullptr, nullptr, itemsize, 0, nullptr));
        if (!result) return nullptr;
        auto* arr = reinterpret_cast<PyArrayObject*>(result.get());
        if (!self->writes_result) {
            std::memset(PyArray_BYTES(arr), 0, PyArray_NBYTES(arr));
            return result.release();
        }
        regs.itemsizes[0] = PyArray_ITEMSIZE(arr);
        const int status = run_constant_program(self, regs, PyArray_BYTES(arr), &pc_error);
        if (status < 0) return engine_error(status, pc_error);
        return result.release();
    }
    PyArrayObject* out = cs.op[0];
    if (size_of(out) != 1) return value_error("output for a constant expression must have size 1");
    if (!PyArray_ISWRITEABLE(out)) return value_error("output is not writeable");
    if (!self->writes_result) return PyRef::borrow(reinterpret_cast<PyObject*>(out)).release();
    PyRef work(PyArray_FromArray(out, std::exchange(cs.dtype[0], nullptr),
                                 NPY_ARRAY_WRITEBACKIFCOPY | NPY_ARRAY_ALIGNED));
    if (!work) return nullptr;
    auto* arr = reinterpret_cast<PyArrayObject*>(work.get());
    regs.itemsizes[0] = PyArray_ITEMSIZE(arr);
    const int status = run_constant_program(self, regs, PyArray_BYTES(arr), &pc_error);
    if (status < 0) {
        PyArray_DiscardWritebackIfCopy(arr);
        return engine_error(status, pc_error);
    }
    const int code = PyArray_ResolveWritebackIfCopy(arr);
    if (code < 0) {
        PyErr_Format(PyExc_ValueError, "Writeback to singleton failed with error code: %d", code);
        return nullptr;
    }
    return work.release();
}

// The first input without elements decides the result: an empty array of its shape,
// with nothing evaluated. Null without an exception when every input has elements.
PyObject* empty_input_result(CallState& cs, char result_char) {
    for (int i = 1; i <= cs.inputs(); ++i) {
        PyArrayObject* a = cs.op[i];
        if (size_of(a) != 0) continue;
        const int type = numpy_type_of_char(result_char);
        if (type < 0) return nullptr;
        const int itemsize = result_char == 's' ? static_cast<int>(PyArray_ITEMSIZE(cs.op[1])) : 0;
        return PyArray_New(&PyArray_Type, PyArray_NDIM(a), PyArray_DIMS(a), type, nullptr, nullptr, itemsize,
                           0, nullptr);
    }
    return nullptr;
}

// The main iterator of an element-wise program: buffered in blocks, external loop.
// False with NumPy's exception.
bool build_elementwise_iterator(CallState& cs, bool evaluates) {
    npy_uint32 flags = NPY_ITER_EXTERNAL_LOOP | NPY_ITER_REDUCE_OK | NPY_ITER_RANGED | NPY_ITER_BUFFERED |
                       NPY_ITER_DELAY_BUFALLOC;
    // Overlap between the output and an input is resolved by copies, which NumPy writes
    // back into the output when the iterator ends; without an evaluation that would
    // write uninitialised memory into the caller's array.
    if (evaluates) flags |= NPY_ITER_COPY_IF_OVERLAP;
    cs.iter = NpyIter_AdvancedNew(cs.count, cs.op, flags, cs.order, cs.casting, cs.op_flags, cs.dtype, -1,
                                  nullptr, nullptr, block_size);
    return cs.iter != nullptr;
}

// The operands' item sizes, string widths among them, come from the iterator.
void load_item_sizes(const CallState& cs, RegisterFile& regs) {
    PyArray_Descr** descrs = NpyIter_GetDescrArray(cs.iter);
    for (int k = 0; k < cs.count; ++k) regs.itemsizes[k] = elsize(descrs[k]);
}

// Operand 0 of the main iterator, with a new reference, once the iterators have been
// deallocated (NumPy's write-back done).
PyObject* finish_result(CallState& cs) {
    PyRef out = PyRef::borrow(reinterpret_cast<PyObject*>(NpyIter_GetOperandArray(cs.iter)[0]));
    if (!cs.finish_iterators()) return nullptr;
    return out.release();
}

// Marks the object as being evaluated for the length of a call.
class ActiveCall {
public:
    explicit ActiveCall(TarquilObject* self) : self_(self) { ++self_->active_calls; }
    ActiveCall(const ActiveCall&) = delete;
    ActiveCall& operator=(const ActiveCall&) = delete;
    ~ActiveCall() { --self_->active_calls; }

private:
    TarquilObject* self_;
};

}  // namespace

PyObject* Tarquil_run(TarquilObject* self, PyObject* args, PyObject* kwds) {
    pool_entry_check();
    ActiveCall active(self);

    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (PyBytes_GET_SIZE(self->signature) != n) return value_error("number of inputs doesn't match program");
    if (n + 1 > numpy_operand_limit()) return value_error("too many inputs");

    CallState cs(static_cast<int>(n + 1));
    if (!read_keywords(kwds, cs)) return nullptr;
    if (!convert_inputs(self, args, cs)) return nullptr;

    const char result_char = get_return_sig(self->program);
    if (!prepare_elementwise_output(self, cs, result_char)) return nullptr;

    if (n == 0) return run_constant(self, cs, result_char);
    if (PyObject* empty = empty_input_result(cs, result_char)) return empty;
    if (PyErr_Occurred()) return nullptr;

    if (!build_elementwise_iterator(cs, self->writes_result)) return nullptr;
    if (!self->writes_result) {
        // Nothing writes the result: the caller's output stays as it was, a new one is
        // zero (shaped and typed as the iterator made it).
        if (cs.op[0]) return finish_result(cs);
        PyArrayObject* made = NpyIter_GetOperandArray(cs.iter)[0];
        PyArray_Descr* descr = PyArray_DESCR(made);
        Py_INCREF(descr);
        return PyArray_Zeros(PyArray_NDIM(made), PyArray_DIMS(made), descr, 0);
    }

    RegisterFile regs(self);
    load_item_sizes(cs, regs);
    const bool serial_only = NpyIter_GetIterSize(cs.iter) < 2 * block_size;

    std::int32_t pc_error = 0;
    const int result = run_evaluation(self, regs, cs.iter, cs.reduce_iter, false, cs.output_aliases_input,
                                      serial_only, &pc_error);
    if (result < 0) return engine_error(result, pc_error);
    return finish_result(cs);
}

}  // namespace tarquil
