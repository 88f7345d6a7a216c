// The run entry: what happens when a Tarquil object is called. It converts the inputs,
// chooses the result type, prepares the output and NumPy's iterator, hands the
// evaluation to the engines and turns their status into exceptions.
#include <algorithm>
#include <cstring>

#include "engine/engine.hpp"
#include "module/pyref.hpp"
#include "program/types.hpp"
#include "threads/pool.hpp"

namespace tarquil {
namespace {

constexpr int max_operands = 64;

// NumPy type number of a type character, or -1 with TypeError set.
int numpy_type_of_char(char ch) {
    switch (ch) {
        case 'b': return NPY_BOOL;
        case 'i': return NPY_INT;
        case 'l': return NPY_LONGLONG;
        case 'f': return NPY_FLOAT;
        case 'd': return NPY_DOUBLE;
        case 'c': return NPY_CDOUBLE;
        case 's': return NPY_STRING;
        default:
            PyErr_SetString(PyExc_TypeError, bad_type_char_message);
            return -1;
    }
}

// The operand arrays of one call and the types requested for them; released on every
// path, the iterators first (which completes NumPy's write-back).
// Only the first `count` entries (the output and the inputs) are used.
struct CallState {
    const int count;
    PyArrayObject* op[max_operands];
    PyArray_Descr* dtype[max_operands];
    npy_uint32 op_flags[max_operands];
    NpyIter* iter = nullptr;
    NpyIter* reduce_iter = nullptr;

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
    // Deallocates the iterators now, reporting a failed write-back.
    bool finish_iterators() {
        bool ok = true;
        if (iter) ok &= NpyIter_Deallocate(std::exchange(iter, nullptr)) == NPY_SUCCEED;
        if (reduce_iter) ok &= NpyIter_Deallocate(std::exchange(reduce_iter, nullptr)) == NPY_SUCCEED;
        return ok;
    }
};

PyObject* value_error(const char* message) {
    PyErr_SetString(PyExc_ValueError, message);
    return nullptr;
}

// Reads the keywords in a fixed order; false with an exception set.
bool read_keywords(PyObject* kwds, NPY_CASTING* casting, NPY_ORDER* order, PyArrayObject** out) {
    if (!kwds || PyDict_GET_SIZE(kwds) == 0) return true;
    PyObject* v = PyDict_GetItemString(kwds, "casting");
    if (v && !PyArray_CastingConverter(v, casting)) return false;
    v = PyDict_GetItemString(kwds, "order");
    if (v && !PyArray_OrderConverter(v, order)) return false;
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
        *out = reinterpret_cast<PyArrayObject*>(v);
    }
    return true;
}

std::int64_t elsize(PyArray_Descr* d) { return static_cast<std::int64_t>(PyDataType_ELSIZE(d)); }

// Programs without inputs run once on a single element.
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
        run_constant_program(self, regs, PyArray_BYTES(reinterpret_cast<PyArrayObject*>(result.get())),
                             &pc_error);
        return result.release();
    }
    PyArrayObject* out = cs.op[0];
    if (PyArray_MultiplyList(PyArray_DIMS(out), PyArray_NDIM(out)) != 1)
        return value_error("output for a constant expression must have size 1");
    if (!PyArray_ISWRITEABLE(out)) return value_error("output is not writeable");
    PyRef work(PyArray_FromArray(out, std::exchange(cs.dtype[0], nullptr),
                                 NPY_ARRAY_WRITEBACKIFCOPY | NPY_ARRAY_ALIGNED));
    if (!work) return nullptr;
    auto* arr = reinterpret_cast<PyArrayObject*>(work.get());
    run_constant_program(self, regs, PyArray_BYTES(arr), &pc_error);
    const int code = PyArray_ResolveWritebackIfCopy(arr);
    if (code < 0) {
        PyErr_Format(PyExc_ValueError, "Writeback to singleton failed with error code: %d", code);
        return nullptr;
    }
    return work.release();
}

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
    const int operand_limit = numpy_feature_version() >= 18 ? 64 : 32;
    if (n + 1 > operand_limit) return value_error("too many inputs");

    CallState cs(static_cast<int>(n + 1));
    NPY_CASTING casting = NPY_SAFE_CASTING;
    NPY_ORDER order = NPY_KEEPORDER;
    if (!read_keywords(kwds, &casting, &order, &cs.op[0])) return nullptr;

    // Inputs: arrays pass unchanged (the iterator casts them), anything else is
    // converted to the signature's type.
    const char* sig = PyBytes_AS_STRING(self->signature);
    bool output_aliases_input = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const int type = numpy_type_of_char(sig[i]);
        PyObject* arg = PyTuple_GET_ITEM(args, i);
        if (PyArray_Check(arg)) {
            Py_INCREF(arg);
            cs.op[i + 1] = reinterpret_cast<PyArrayObject*>(arg);
        } else {
            if (type < 0) return nullptr;
            PyArray_Descr* d = PyArray_DescrFromType(type);
            if (!d) return nullptr;
            PyObject* a = PyArray_FromAny(arg, d, 0, 0, NPY_ARRAY_NOTSWAPPED, nullptr);
            if (!a) return nullptr;
            cs.op[i + 1] = reinterpret_cast<PyArrayObject*>(a);
        }
        if (!(cs.dtype[i + 1] = PyArray_DescrFromType(type))) return nullptr;
        if (cs.op[0] && PyArray_DATA(cs.op[0]) == PyArray_DATA(cs.op[i + 1])) output_aliases_input = true;
        // Partial overlap with the output is resolved by the iterator with copies; an
        // input that is exactly the output is staged block by block instead.
        cs.op_flags[i + 1] = NPY_ITER_READONLY | NPY_ITER_NBO | NPY_ITER_OVERLAP_ASSUME_ELEMENTWISE;
    }

    // The result type is that of the last instruction.
    const char result_char = get_return_sig(self->program);
    const int result_type = numpy_type_of_char(result_char);
    if (result_type < 0) return nullptr;
    if (result_char == 's' && n > 0) {
        cs.dtype[0] = PyArray_DESCR(cs.op[1]);
        Py_INCREF(cs.dtype[0]);
    } else if (result_char == 's') {
        cs.dtype[0] = PyArray_DescrNewFromType(NPY_STRING);
        if (!cs.dtype[0]) return nullptr;
        // The width of register 1, the first constant.
        PyDataType_SET_ELSIZE(cs.dtype[0], PyBytes_GET_SIZE(self->fullsig) > 1 ? self->reg_itemsizes[1] : 0);
    } else if (!(cs.dtype[0] = PyArray_DescrFromType(result_type))) {
        return nullptr;
    }
    cs.op_flags[0] = NPY_ITER_WRITEONLY | NPY_ITER_NBO | NPY_ITER_CONTIG | NPY_ITER_ALLOCATE |
                     NPY_ITER_NO_BROADCAST | NPY_ITER_OVERLAP_ASSUME_ELEMENTWISE;

    if (n == 0) return run_constant(self, cs, result_char);

    // An input without elements gives an empty result of its shape, unevaluated.
    for (Py_ssize_t i = 1; i <= n; ++i) {
        PyArrayObject* a = cs.op[i];
        if (PyArray_MultiplyList(PyArray_DIMS(a), PyArray_NDIM(a)) == 0) {
            const int itemsize = result_char == 's' ? static_cast<int>(PyArray_ITEMSIZE(cs.op[1])) : 0;
            return PyArray_New(&PyArray_Type, PyArray_NDIM(a), PyArray_DIMS(a), result_type, nullptr,
                               nullptr, itemsize, 0, nullptr);
        }
    }

    cs.iter = NpyIter_AdvancedNew(
        static_cast<int>(n + 1), cs.op,
        NPY_ITER_EXTERNAL_LOOP | NPY_ITER_REDUCE_OK | NPY_ITER_RANGED | NPY_ITER_BUFFERED |
            NPY_ITER_DELAY_BUFALLOC | NPY_ITER_COPY_IF_OVERLAP,
        order, casting, cs.op_flags, cs.dtype, -1, nullptr, nullptr, block_size);
    if (!cs.iter) return nullptr;

    // The operands' item sizes (string widths among them) come from the iterator.
    RegisterFile regs(self);
    PyArray_Descr** descrs = NpyIter_GetDescrArray(cs.iter);
    for (Py_ssize_t k = 0; k <= n; ++k) regs.itemsizes[k] = elsize(descrs[k]);

    if (NpyIter_GetIterSize(cs.iter) < 2 * block_size) gs.serial_only = true;

    std::int32_t pc_error = 0;
    const int result = run_evaluation(self, regs, cs.iter, cs.reduce_iter, false,
                                      output_aliases_input, &pc_error);
    if (result < 0) return engine_error(result, pc_error);

    PyRef out = PyRef::borrow(reinterpret_cast<PyObject*>(NpyIter_GetOperandArray(cs.iter)[0]));
    if (!cs.finish_iterators()) return nullptr;
    return out.release();
}

}  // namespace tarquil
