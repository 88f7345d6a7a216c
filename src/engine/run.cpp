// The run entry: what happens when a Tarquil object is called. Each stage of a call has
// a function of its own: argument and keyword checks, conversion of the inputs, the
// result type and output, the constant and empty-input routes, the iterator, the item
// sizes, evaluation, and the mapping of engine status codes to exceptions.
#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "base/fpstatus.hpp"
#include "base/pyref.hpp"
#include "base/types.hpp"
#include "engine/engine.hpp"
#include "engine/keywords.hpp"
#include "engine/native.hpp"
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

// Sets every element of a new array to zero bytes (0, false, 0j, an empty string);
// false with an exception set.
bool zero_fill(PyArrayObject* a) {
    if (PyArray_ISONESEGMENT(a)) {
        std::memset(PyArray_BYTES(a), 0, PyArray_NBYTES(a));
        return true;
    }
    PyArray_Descr* descr = PyArray_DESCR(a);
    Py_INCREF(descr);
    PyRef zero(PyArray_Zeros(0, nullptr, descr, 0));
    return zero && PyArray_CopyInto(a, reinterpret_cast<PyArrayObject*>(zero.get())) == 0;
}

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
    std::optional<kernels::Tier> tier;  // the call's vector-math tier; none: the switch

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
bool read_keywords(const CallKeywords& kw, CallState& cs) {
    if (!kw.given) return true;
    if (kw.casting && !PyArray_CastingConverter(kw.casting, &cs.casting)) return false;
    if (kw.order && !PyArray_OrderConverter(kw.order, &cs.order)) return false;
    if (!kw.ex_uses_vml) {
        value_error("ex_uses_vml parameter is required");
        return false;
    }
    if (PyObject* v = kw.out; v && v != Py_None) {
        if (!PyArray_Check(v)) {
            value_error("out keyword parameter is not an array");
            return false;
        }
        Py_INCREF(v);
        cs.op[0] = reinterpret_cast<PyArrayObject*>(v);
    }
    if (PyObject* v = kw.vector_math; v && v != Py_None) {
        kernels::Tier tier;
        if (!read_tier(v, &tier)) return false;
        cs.tier = tier;
    }
    return true;
}

// Inputs: arrays pass unchanged (the iterator casts them), anything else is converted
// to the signature's type. False with an exception set.
bool convert_inputs(TarquilObject* self, PyObject* const* args, CallState& cs) {
    const char* sig = PyBytes_AS_STRING(self->signature);
    for (int i = 0; i < cs.inputs(); ++i) {
        const int type = numpy_type_of_char(sig[i]);
        if (type < 0) return false;
        PyObject* arg = args[i];
        if (PyArray_Check(arg)) {
            Py_INCREF(arg);
            cs.op[i + 1] = reinterpret_cast<PyArrayObject*>(arg);
        } else {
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
    // A program that reads its result before writing it reads the output as it stands,
    // through the iterator's buffers too.
    cs.op_flags[0] = (self->reads_result_first ? NPY_ITER_READWRITE : NPY_ITER_WRITEONLY) | NPY_ITER_NBO |
                     NPY_ITER_CONTIG | NPY_ITER_ALLOCATE | NPY_ITER_NO_BROADCAST |
                     NPY_ITER_OVERLAP_ASSUME_ELEMENTWISE;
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

// The value a reduction starts from, by its family and result type: 0 for sums, 1 for
// products, NaN for float minima and maxima (an empty accumulator), and the largest
// (smallest) integer of the result type for integer minima (maxima). Fills `result`
// with it; false with an exception set.
bool fill_starting_value(PyArrayObject* result, int last_op, char result_char) {
    PyRef value;
    if (last_op <= OP_sum_ccn) {
        value.reset(PyLong_FromLong(0));
    } else if (last_op <= OP_prod_ccn) {
        value.reset(PyLong_FromLong(1));
    } else if (result_char == 'f' || result_char == 'd') {
        value.reset(PyFloat_FromDouble(std::numeric_limits<double>::quiet_NaN()));
    } else {
        const bool min = last_op <= OP_min_ddn;
        if (result_char == 'i')
            value.reset(PyLong_FromLongLong(min ? NPY_MAX_INT32 : NPY_MIN_INT32));
        else
            value.reset(PyLong_FromLongLong(min ? NPY_MAX_INT64 : NPY_MIN_INT64));
    }
    return value && PyArray_FillWithScalar(result, value.get()) == 0;
}

// Programs without inputs run once on a single element: into a new zero-dimensional
// array, or into the caller's `out` of size 1. A reduction starts from its starting
// value (`last_op` is the program's last opcode).
PyObject* run_constant(TarquilObject* self, CallState& cs, char result_char, int last_op) {
    const bool reduction = is_reduction_opcode(last_op);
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
        if (reduction && !fill_starting_value(arr, last_op, result_char)) return nullptr;
        if (!reduction && self->reads_result_first) std::memset(PyArray_BYTES(arr), 0, PyArray_NBYTES(arr));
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
    if (reduction && !fill_starting_value(arr, last_op, result_char)) {
        PyArray_DiscardWritebackIfCopy(arr);
        return nullptr;
    }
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

// Whether an input has no elements. The call then builds its iterators (which check
// broadcasting and `out`) but evaluates nothing: an element-wise result has no
// elements either, and a reduction's result holds its starting values.
bool has_empty_input(const CallState& cs) {
    for (int i = 1; i <= cs.inputs(); ++i)
        if (size_of(cs.op[i]) == 0) return true;
    return false;
}

// Iterator flags that a call with an empty input adds to every iterator it builds.
npy_uint32 empty_flags(bool empty) { return empty ? NPY_ITER_ZEROSIZE_OK : 0; }

// A minimum or maximum over no values has no starting value to give: like NumPy, such
// a reduction is refused when its result has elements. False with ValueError set.
bool check_empty_reduction(PyArrayObject* result, int last_op) {
    if (last_op <= OP_prod_ccn || size_of(result) == 0) return true;
    PyErr_Format(PyExc_ValueError, "zero-size array to reduction operation %s which has no identity",
                 last_op <= OP_min_ddn ? "minimum" : "maximum");
    return false;
}

// The main iterator of an element-wise program: buffered in blocks, external loop.
// False with NumPy's exception.
bool build_elementwise_iterator(CallState& cs, bool evaluates, npy_uint32 extra_flags = 0) {
    npy_uint32 flags = NPY_ITER_EXTERNAL_LOOP | NPY_ITER_REDUCE_OK | NPY_ITER_RANGED | NPY_ITER_BUFFERED |
                       NPY_ITER_DELAY_BUFALLOC | extra_flags;
    // Overlap between the output and an input is resolved by copies, which NumPy writes
    // back into the output when the iterator ends; without an evaluation that would
    // write uninitialised memory into the caller's array.
    if (evaluates) flags |= NPY_ITER_COPY_IF_OVERLAP;
    cs.iter = NpyIter_AdvancedNew(cs.count, cs.op, flags, cs.order, cs.casting, cs.op_flags, cs.dtype, -1,
                                  nullptr, nullptr, block_size);
    return cs.iter != nullptr;
}

// The operands' item sizes, string widths among them, come from the iterator whose
// blocks the interpreter reads: the main one, or in inner mode the reduction iterator
// (the main one then keeps the inputs' own types, which may be wider than their casts).
void load_item_sizes(const CallState& cs, bool reduce_outer, RegisterFile& regs) {
    PyArray_Descr** descrs = NpyIter_GetDescrArray(cs.reduce_iter && !reduce_outer ? cs.reduce_iter : cs.iter);
    for (int k = 0; k < cs.count; ++k) regs.itemsizes[k] = elsize(descrs[k]);
}

// The result, with a new reference, once the iterators have been deallocated (NumPy's
// write-back done): the caller's out itself when one was given (the iterator's operand
// may be a copy of it that it wrote back), else the array the iterator made.
PyObject* finish_result(CallState& cs) {
    PyArrayObject* result = cs.op[0] ? cs.op[0] : NpyIter_GetOperandArray(cs.iter)[0];
    PyRef out = PyRef::borrow(reinterpret_cast<PyObject*>(result));
    if (!cs.finish_iterators()) return nullptr;
    return out.release();
}

// Runs the engines over the iterators that the call has built and returns operand 0 of
// the main iterator; the engine's status becomes an exception.
PyObject* evaluate(TarquilObject* self, CallState& cs, bool reduce_outer, bool serial_only) {
    RegisterFile regs(self);
    load_item_sizes(cs, reduce_outer, regs);
    std::int32_t pc_error = 0;
    const int result = run_evaluation(self, regs, cs.iter, cs.reduce_iter, reduce_outer, cs.output_aliases_input,
                                      serial_only, &pc_error);
    if (result < 0) return engine_error(result, pc_error);
    return finish_result(cs);
}

// Whether an element-wise evaluation of `size` elements stays on the calling thread:
// below two blocks always, and as long as its work is below what waking the workers
// costs (some microseconds), so that small cheap evaluations are not made slower.
bool keep_serial(const TarquilObject* self, npy_intp size) {
    constexpr std::int64_t pool_threshold = 65536;  // in units of plain operations
    return size < 2 * block_size || std::int64_t(size) * std::max(1, self->cost_per_element) < pool_threshold;
}

// ---------------------------------------------------------------------------
// Element-wise evaluation without NumPy's iterator

// Byte range an array's elements occupy.
void extent(PyArrayObject* a, const char** lo, const char** hi) {
    const char* low = PyArray_BYTES(a);
    const char* high = low + PyArray_ITEMSIZE(a);
    for (int d = 0; d < PyArray_NDIM(a); ++d) {
        const npy_intp span = PyArray_STRIDE(a, d) * (PyArray_DIM(a, d) - 1);
        (span < 0 ? low : high) += span;
    }
    *lo = low;
    *hi = high;
}

bool may_overlap(PyArrayObject* a, PyArrayObject* b) {
    const char *alo, *ahi, *blo, *bhi;
    extent(a, &alo, &ahi);
    extent(b, &blo, &bhi);
    return alo < bhi && blo < ahi;
}


// Operands that the engines walk by index without NumPy's iterator: every input has
// exactly its register's type, native and aligned, and is either C-contiguous in the
// common shape or a single element (read with a step of 0); `out`, if given, is
// C-contiguous in that shape with exactly the result's type, and shares no memory with
// an input unless it is that input (then the output is staged). Anything else (casts,
// broadcasting, other layouts, partial overlap) takes the iterator.
struct DirectLayout {
    int ndim = 0;
    npy_intp* dims = nullptr;
    npy_intp size = 1;
    char* bases[max_operands];
    std::int64_t steps[max_operands];
    bool stage = false;
};

// The register's type or one of the same layout under another type number (NumPy's
// int64 is NPY_LONG where the registers name NPY_LONGLONG), native and aligned.
bool exact_native(PyArrayObject* a, int type) {
    return (PyArray_TYPE(a) == type || PyArray_EquivTypenums(PyArray_TYPE(a), type)) && PyArray_ISNOTSWAPPED(a) &&
           PyArray_ISALIGNED(a);
}

bool same_shape(PyArrayObject* a, int ndim, const npy_intp* dims) {
    return PyArray_NDIM(a) == ndim && PyArray_CompareLists(PyArray_DIMS(a), dims, ndim);
}

// The inputs' part of a direct layout: their common shape, bases and steps.
bool direct_inputs(TarquilObject* self, const CallState& cs, DirectLayout& d) {
    const char* sig = PyBytes_AS_STRING(self->signature);
    PyArrayObject* widest = cs.op[1];
    for (int i = 1; i <= cs.inputs(); ++i) {
        PyArrayObject* a = cs.op[i];
        if (sig[i - 1] == 's' || !exact_native(a, type_info(sig[i - 1])->npy_type)) return false;
        const npy_intp n = size_of(a);
        const npy_intp best = size_of(widest);
        if (n > best || (n == best && PyArray_NDIM(a) > PyArray_NDIM(widest))) widest = a;
    }
    d.ndim = PyArray_NDIM(widest);
    d.dims = PyArray_DIMS(widest);
    d.size = size_of(widest);
    if (cs.order == NPY_FORTRANORDER && d.ndim > 1) return false;
    for (int i = 1; i <= cs.inputs(); ++i) {
        PyArrayObject* a = cs.op[i];
        if (size_of(a) == 1 && PyArray_NDIM(a) <= d.ndim) {
            d.steps[i] = 0;
        } else if (same_shape(a, d.ndim, d.dims) && PyArray_IS_C_CONTIGUOUS(a)) {
            d.steps[i] = PyArray_ITEMSIZE(a);
        } else {
            return false;
        }
        d.bases[i] = PyArray_BYTES(a);
    }
    return true;
}

bool direct_layout(TarquilObject* self, const CallState& cs, char result_char, DirectLayout& d) {
    if (result_char == 's' || !direct_inputs(self, cs, d)) return false;
    if (PyArrayObject* out = cs.op[0]) {
        if (!exact_native(out, type_info(result_char)->npy_type) || !same_shape(out, d.ndim, d.dims) ||
            !PyArray_IS_C_CONTIGUOUS(out) || !PyArray_ISWRITEABLE(out))
            return false;
        for (int i = 1; i <= cs.inputs(); ++i) {
            if (!may_overlap(out, cs.op[i])) continue;
            if (d.steps[i] == 0 || PyArray_BYTES(cs.op[i]) != PyArray_BYTES(out) ||
                PyArray_ITEMSIZE(cs.op[i]) != PyArray_ITEMSIZE(out))
                return false;
            d.stage = true;
        }
    }
    return true;
}

// Runs the program over a direct layout whose result (base and step) is set; the
// engine's status.
int run_direct(TarquilObject* self, const CallState& cs, PyArrayObject* result, DirectLayout& d, bool serial_only,
               std::int32_t* pc_error) {
    RegisterFile regs(self);
    for (int k = 0; k < cs.count; ++k) {
        regs.steps[k] = d.steps[k];
        regs.itemsizes[k] = PyArray_ITEMSIZE(k == 0 ? result : cs.op[k]);
    }
    return run_range_evaluation(self, regs, d.bases, d.size, d.stage, serial_only, pc_error);
}

// Evaluates an element-wise program over operands in a direct layout.
PyObject* evaluate_direct(TarquilObject* self, CallState& cs, char result_char, DirectLayout& d) {
    PyRef out;
    if (cs.op[0]) {
        out = PyRef::borrow(reinterpret_cast<PyObject*>(cs.op[0]));
    } else {
        const int type = type_info(result_char)->npy_type;
        out.reset(self->reads_result_first ? PyArray_ZEROS(d.ndim, d.dims, type, 0)
                                           : PyArray_SimpleNew(d.ndim, d.dims, type));
        if (!out) return nullptr;
    }
    auto* result = reinterpret_cast<PyArrayObject*>(out.get());
    d.bases[0] = PyArray_BYTES(result);
    d.steps[0] = PyArray_ITEMSIZE(result);
    std::int32_t pc_error = 0;
    const int status = run_direct(self, cs, result, d, keep_serial(self, d.size), &pc_error);
    if (status < 0) return engine_error(status, pc_error);
    return out.release();
}

// ---------------------------------------------------------------------------
// Reductions

// How a reduction program's inputs line up: every input is aligned to the trailing
// positions of a common shape of `maxndim` positions. For each operand, `lists` holds
// its own axis (or -1) at every position but the reduction axis, and `entries` its
// axis at the reduction position (or -1).
struct ReductionLayout {
    bool all_axes = false;
    int axis = 0;
    int maxndim = 0;
    npy_intp length = 0;  // extent of the reduction axis
    int lists[max_operands][max_dims];
    int entries[max_operands];
    int* list_ptrs[max_operands];
    int* entry_ptrs[max_operands];
};

// The axis byte is the program's last byte: 0 to 63 name an axis, 64 to 254 stand for
// 64 - b (so 64 is axis 0, the rest negative), 255 for all axes.
void decode_axis(PyObject* program, ReductionLayout& r) {
    const auto b = static_cast<unsigned char>(PyBytes_AS_STRING(program)[PyBytes_GET_SIZE(program) - 1]);
    r.all_axes = b == 255;
    r.axis = b < max_dims ? b : max_dims - b;
}

int max_ndim(const CallState& cs) {
    int nd = 0;
    for (int i = 1; i <= cs.inputs(); ++i) nd = std::max(nd, PyArray_NDIM(cs.op[i]));
    return nd;
}

// The axis lists and reduction entries; the axis must lie below maxndim.
void lay_out_axes(const CallState& cs, ReductionLayout& r) {
    r.entries[0] = -1;
    r.list_ptrs[0] = nullptr;  // the output maps onto the non-reduced positions directly
    r.entry_ptrs[0] = &r.entries[0];
    r.length = 0;
    for (int i = 1; i <= cs.inputs(); ++i) {
        const int diff = r.maxndim - PyArray_NDIM(cs.op[i]);
        int k = 0;
        for (int j = 0; j < r.maxndim; ++j)
            if (j != r.axis) r.lists[i][k++] = j < diff ? -1 : j - diff;
        r.entries[i] = r.axis < diff ? -1 : r.axis - diff;
        if (r.entries[i] >= 0) r.length = std::max(r.length, PyArray_DIM(cs.op[i], r.entries[i]));
        r.list_ptrs[i] = r.lists[i];
        r.entry_ptrs[i] = &r.entries[i];
    }
}

// A caller's `out` that the reduction cannot accumulate in directly: one that shares
// memory with an input (the starting value would overwrite values not yet read) or
// holds another type than the result (the accumulators must be of the result type).
// Such a reduction runs into a new array that is copied into `out` at the end.
bool needs_private_result(const CallState& cs) {
    PyArrayObject* out = cs.op[0];
    if (!PyArray_EquivTypes(PyArray_DESCR(out), cs.dtype[0])) return true;
    for (int i = 1; i <= cs.inputs(); ++i)
        if (may_overlap(out, cs.op[i])) return true;
    return false;
}

// The shape check and the casting rule that NumPy's iterator would apply to `out`.
bool check_private_result_target(PyArrayObject* out, PyArrayObject* made, bool all_axes, NPY_CASTING casting) {
    if (PyArray_FailUnlessWriteable(out, "output array") < 0) return false;
    if (!all_axes && (PyArray_NDIM(out) != PyArray_NDIM(made) ||
                      !PyArray_CompareLists(PyArray_DIMS(out), PyArray_DIMS(made), PyArray_NDIM(made)))) {
        PyErr_SetString(PyExc_ValueError, "output array has the wrong shape for the reduction");
        return false;
    }
    if (!PyArray_CanCastTypeTo(PyArray_DESCR(made), PyArray_DESCR(out), casting)) {
        PyErr_Format(PyExc_TypeError, "Cannot cast the reduction's result from %R to %R",
                     reinterpret_cast<PyObject*>(PyArray_DESCR(made)),
                     reinterpret_cast<PyObject*>(PyArray_DESCR(out)));
        return false;
    }
    return true;
}

// Whether the reduction axis is the one along which the inputs' elements lie closest
// (the smallest step of an input with every position). Blocks along it read memory in
// order (inner mode); otherwise blocks across it do (outer mode). Both modes fold the
// values of each output element in the same order, so the choice changes only speed.
bool reduced_axis_is_innermost(const CallState& cs, const ReductionLayout& r) {
    for (int i = 1; i <= cs.inputs(); ++i) {
        PyArrayObject* a = cs.op[i];
        if (PyArray_NDIM(a) != r.maxndim) continue;
        const npy_intp along = std::abs(PyArray_STRIDE(a, r.axis));
        for (int d = 0; d < r.maxndim; ++d)
            if (d != r.axis && PyArray_DIM(a, d) > 1 && std::abs(PyArray_STRIDE(a, d)) < along) return false;
        return true;
    }
    return true;
}

// Zero-dimensional inputs of another type than their register (or not native and
// aligned) are cast up front, one element each. The axis walks reset an iterator's base
// pointers at every position; a buffered operand whose pointer never moves is then taken
// as already in its buffer, which was never filled, and read in place with the width of
// the buffer's type. A string register takes a byte string as it is (its width is the
// register's); anything else becomes a byte string as wide as NumPy's cast makes it
// (the requested type has no width of its own). Casts the iterator would refuse are
// left to it, so that its error stands. False with an exception set.
bool cast_zero_dim_inputs(CallState& cs) {
    for (int i = 1; i <= cs.inputs(); ++i) {
        PyArrayObject* a = cs.op[i];
        if (PyArray_NDIM(a) != 0) continue;
        if (PyDataType_ISSTRING(cs.dtype[i]) ? PyArray_TYPE(a) == NPY_STRING
                                              : PyArray_EquivTypes(PyArray_DESCR(a), cs.dtype[i]) &&
                                                    PyArray_ISNOTSWAPPED(a) && PyArray_ISALIGNED(a))
            continue;
        if (!PyArray_CanCastArrayTo(a, cs.dtype[i], cs.casting)) continue;
        Py_INCREF(cs.dtype[i]);
        PyObject* cast = PyArray_FromAny(reinterpret_cast<PyObject*>(a), cs.dtype[i], 0, 0,
                                         NPY_ARRAY_FORCECAST | NPY_ARRAY_ALIGNED | NPY_ARRAY_NOTSWAPPED, nullptr);
        if (!cast) return false;
        Py_DECREF(a);
        cs.op[i] = reinterpret_cast<PyArrayObject*>(cast);
    }
    return true;
}

constexpr npy_uint32 reduction_output_flags =
    NPY_ITER_READWRITE | NPY_ITER_NBO | NPY_ITER_UPDATEIFCOPY | NPY_ITER_ALLOCATE;

// Iterators of a reduction over one axis. Outer mode (a short reduction axis): a
// buffered main iterator over the non-reduced positions, walked in blocks for every
// position of an unbuffered iterator along the reduction axis. Inner mode: an
// unbuffered main iterator steps through the non-reduced positions one at a time and a
// buffered iterator runs along the reduction axis in blocks from each. False with
// NumPy's exception.
bool build_axis_iterators(CallState& cs, ReductionLayout& r, bool* reduce_outer, npy_uint32 extra_flags) {
    const int oa_ndim = r.maxndim - 1;
    *reduce_outer = r.length < 64 || !reduced_axis_is_innermost(cs, r);
    PyArray_Descr* no_types[max_operands] = {};
    npy_uint32 flags[max_operands];
    for (int i = 1; i <= cs.inputs(); ++i) cs.op_flags[i] = NPY_ITER_READONLY | NPY_ITER_NBO;
    if (*reduce_outer) {
        cs.op_flags[0] = reduction_output_flags | NPY_ITER_NO_BROADCAST | NPY_ITER_CONTIG;
        cs.iter = NpyIter_AdvancedNew(cs.count, cs.op,
                                      NPY_ITER_EXTERNAL_LOOP | NPY_ITER_RANGED | NPY_ITER_BUFFERED |
                                          NPY_ITER_DELAY_BUFALLOC | extra_flags,
                                      cs.order, cs.casting, cs.op_flags, cs.dtype, oa_ndim, r.list_ptrs,
                                      nullptr, block_size);
        if (!cs.iter) return false;
        if (!cs.op[0]) cs.op[0] = PyRef::borrow(reinterpret_cast<PyObject*>(NpyIter_GetOperandArray(cs.iter)[0]))
                                      .release_as<PyArrayObject>();
        flags[0] = NPY_ITER_READWRITE | NPY_ITER_ALLOCATE;
        for (int i = 1; i <= cs.inputs(); ++i) flags[i] = NPY_ITER_READONLY;
        cs.reduce_iter = NpyIter_AdvancedNew(cs.count, cs.op, NPY_ITER_REDUCE_OK | extra_flags, cs.order,
                                             cs.casting, flags,
                                             no_types, 1, r.entry_ptrs, nullptr, 0);
    } else {
        PyArray_Descr* out_type[max_operands] = {cs.dtype[0]};
        flags[0] = NPY_ITER_READWRITE | NPY_ITER_ALLOCATE | NPY_ITER_NO_BROADCAST;
        for (int i = 1; i <= cs.inputs(); ++i) flags[i] = NPY_ITER_READONLY;
        cs.iter = NpyIter_AdvancedNew(cs.count, cs.op, NPY_ITER_RANGED | extra_flags, cs.order, cs.casting, flags,
                                      out_type, oa_ndim, r.list_ptrs, nullptr, 0);
        if (!cs.iter) return false;
        if (!cs.op[0]) cs.op[0] = PyRef::borrow(reinterpret_cast<PyObject*>(NpyIter_GetOperandArray(cs.iter)[0]))
                                      .release_as<PyArrayObject>();
        cs.op_flags[0] = reduction_output_flags;
        cs.reduce_iter = NpyIter_AdvancedNew(cs.count, cs.op,
                                             NPY_ITER_EXTERNAL_LOOP | NPY_ITER_REDUCE_OK | NPY_ITER_BUFFERED |
                                                 NPY_ITER_DELAY_BUFALLOC | extra_flags,
                                             cs.order, cs.casting, cs.op_flags, cs.dtype, 1, r.entry_ptrs,
                                             nullptr, block_size);
    }
    return cs.reduce_iter != nullptr;
}

// An axis reduction that the engines walk by index, without NumPy's iterators: every
// input has exactly its register's type, native and aligned, and broadcasts to the
// common shape; along the reduced axis no input steps backwards (the iterator would
// walk such an axis in memory order); and the other positions collapse to one dimension
// with steps of at least 0 for every input, as they do for C-ordered arrays, or in outer
// mode to two: the positions before the reduced axis and those after it. The result
// is a new C-contiguous array, or `out` if it is C-contiguous with exactly the result's
// type and shape (anything else takes the iterators, which check and convert).
bool direct_axis_layout(TarquilObject* self, const CallState& cs, const ReductionLayout& r, AxisWalk& w,
                        npy_intp* out_dims) {
    const char* sig = PyBytes_AS_STRING(self->signature);
    const int nd = r.maxndim;
    // A result of several dimensions that the iterator would allocate in Fortran order.
    if (nd > 2 && cs.order == NPY_FORTRANORDER) return false;
    npy_intp shape[max_dims];
    std::fill_n(shape, nd, 1);
    for (int i = 1; i <= cs.inputs(); ++i) {
        PyArrayObject* a = cs.op[i];
        if (sig[i - 1] == 's' || !exact_native(a, type_info(sig[i - 1])->npy_type)) return false;
        const int diff = nd - PyArray_NDIM(a);
        for (int d = diff; d < nd; ++d) {
            const npy_intp dim = PyArray_DIM(a, d - diff);
            if (dim == 1) continue;
            if (shape[d] != 1 && shape[d] != dim) return false;  // the iterator raises NumPy's error
            shape[d] = dim;
        }
    }
    bool grouped = false;
    std::int64_t span_after_axis = 1;
    for (int d = r.axis + 1; d < nd; ++d) span_after_axis *= shape[d];
    for (int i = 1; i <= cs.inputs(); ++i) {
        PyArrayObject* a = cs.op[i];
        const int diff = nd - PyArray_NDIM(a);
        auto stride = [&](int d) -> std::int64_t {
            return d < diff || PyArray_DIM(a, d - diff) == 1 ? 0 : PyArray_STRIDE(a, d - diff);
        };
        w.axis_steps[i] = stride(r.axis);
        if (w.axis_steps[i] < 0) return false;
        // The dimensions d in [from, to) other than the reduced axis as one: the
        // innermost that is not of extent 1 sets the step and every outer one must
        // continue it. False when they do not; `span` is their extent.
        auto collapse = [&](int from, int to, std::int64_t& step, std::int64_t& span) {
            std::int64_t next = -1;
            step = 0;
            span = 1;
            for (int d = to - 1; d >= from; --d) {
                if (d == r.axis || shape[d] == 1) continue;
                const std::int64_t s = stride(d);
                if (s < 0 || (next >= 0 && s != next)) return false;
                if (next < 0) step = s;
                next = s * shape[d];
                span *= shape[d];
            }
            return true;
        };
        std::int64_t span;
        if (collapse(0, nd, w.position_steps[i], span)) {
            w.group_steps[i] = -1;  // set below, once the group is known
            continue;
        }
        // The groups must follow each other in memory, as in C order: the iterator gives
        // other layouts a result in their own order.
        if (!collapse(r.axis + 1, nd, w.position_steps[i], span) || !collapse(0, r.axis, w.group_steps[i], span) ||
            w.group_steps[i] < span_after_axis * w.position_steps[i])
            return false;
        grouped = true;
    }
    int k = 0;
    w.positions = 1;
    w.group = 1;
    for (int d = 0; d < nd; ++d) {
        if (d == r.axis) continue;
        w.positions *= (out_dims[k++] = shape[d]);
        if (grouped && d > r.axis) w.group *= shape[d];
    }
    if (!grouped) w.group = std::max<std::int64_t>(1, w.positions);
    for (int i = 1; i <= cs.inputs(); ++i)
        if (w.group_steps[i] < 0) w.group_steps[i] = w.group * w.position_steps[i];
    w.length = shape[r.axis];
    if (PyArrayObject* out = cs.op[0]) {
        if (!exact_native(out, PyArray_TYPE(out)) || !PyArray_EquivTypes(PyArray_DESCR(out), cs.dtype[0]) ||
            !PyArray_IS_C_CONTIGUOUS(out) || !PyArray_ISWRITEABLE(out) || !same_shape(out, nd - 1, out_dims))
            return false;
    }
    w.axis_steps[0] = 0;
    w.position_steps[0] = PyDataType_ELSIZE(cs.dtype[0]);
    w.group_steps[0] = w.group * w.position_steps[0];
    w.outer = r.length < 64 || !reduced_axis_is_innermost(cs, r);
    if (grouped && !w.outer) return false;
    for (int i = 1; i <= cs.inputs(); ++i) w.bases[i] = PyArray_BYTES(cs.op[i]);
    return true;
}

// Runs an axis reduction over a direct layout into `out` (or a new array), then into
// the caller's `target` when the reduction runs into a private result.
PyObject* run_direct_axis(TarquilObject* self, CallState& cs, AxisWalk& w, const npy_intp* out_dims, int nd,
                          char result_char, int last_op, PyRef& target) {
    PyRef result;
    if (cs.op[0]) {
        result = PyRef::borrow(reinterpret_cast<PyObject*>(cs.op[0]));
    } else {
        result.reset(PyArray_SimpleNew(nd, const_cast<npy_intp*>(out_dims), cs.dtype[0]->type_num));
        if (!result) return nullptr;
    }
    auto* made = reinterpret_cast<PyArrayObject*>(result.get());
    auto* into = reinterpret_cast<PyArrayObject*>(target.get());
    if (into && !check_private_result_target(into, made, false, cs.casting)) return nullptr;
    if (!fill_starting_value(made, last_op, result_char)) return nullptr;
    w.bases[0] = PyArray_BYTES(made);
    RegisterFile regs(self);
    for (int k = 0; k < cs.count; ++k) regs.itemsizes[k] = k == 0 ? PyArray_ITEMSIZE(made) : PyArray_ITEMSIZE(cs.op[k]);
    std::int32_t pc_error = 0;
    const int status = run_axis_evaluation(self, regs, w, keep_serial(self, w.positions * w.length), &pc_error);
    if (status < 0) return engine_error(status, pc_error);
    if (!into) return result.release();
    if (PyArray_CopyInto(into, made) < 0) return nullptr;
    return target.release();
}

// Programs that end in a reduction: the output is one element (all axes, or the only
// axis of one-dimensional inputs) or the inputs' common shape without the reduction
// axis. It is given the starting value before accumulation.
PyObject* run_reduction(TarquilObject* self, CallState& cs, char result_char, int last_op) {
    const int result_type = numpy_type_of_char(result_char);
    if (result_type < 0) return nullptr;
    if (!(cs.dtype[0] = PyArray_DescrFromType(result_type))) return nullptr;

    ReductionLayout r;
    decode_axis(self->program, r);
    if (!r.all_axes) {
        r.maxndim = max_ndim(cs);
        if (cs.inputs() == 0 || r.axis < 0 || r.axis >= r.maxndim)
            return value_error("reduction axis is out of bounds");
        lay_out_axes(cs, r);
        if (r.maxndim == 1) r.all_axes = true;
    }
    if (r.all_axes && cs.op[0] && size_of(cs.op[0]) != 1)
        return value_error("out argument must have size 1 for a full reduction");

    if (cs.inputs() == 0) return run_constant(self, cs, result_char, last_op);
    const bool empty = has_empty_input(cs);

    // A reduction never stages its output: an out that shares memory with an input is
    // replaced by a new array.
    cs.output_aliases_input = false;
    PyRef target;  // the caller's out, when the reduction runs into a new array
    if (cs.op[0] && needs_private_result(cs))
        target.reset(reinterpret_cast<PyObject*>(std::exchange(cs.op[0], nullptr)));

    bool reduce_outer = false;
    if (r.all_axes) {
        if (!cs.op[0]) {
            npy_intp dims[1] = {1};
            cs.op[0] = reinterpret_cast<PyArrayObject*>(
                PyArray_New(&PyArray_Type, 0, dims, result_type, nullptr, nullptr, 0, 0, nullptr));
            if (!cs.op[0]) return nullptr;
        }
        // Inputs walked by index fold into the one accumulator (step 0) in C order, as
        // the iterator below gives them.
        DirectLayout d;
        if (!empty && exact_native(cs.op[0], result_type) && PyArray_ISWRITEABLE(cs.op[0]) &&
            direct_inputs(self, cs, d)) {
            PyArrayObject* result = cs.op[0];
            auto* into = reinterpret_cast<PyArrayObject*>(target.get());
            if (into && !check_private_result_target(into, result, true, cs.casting)) return nullptr;
            if (!fill_starting_value(result, last_op, result_char)) return nullptr;
            d.bases[0] = PyArray_BYTES(result);
            d.steps[0] = 0;
            std::int32_t pc_error = 0;
            const int status = run_direct(self, cs, result, d, true, &pc_error);
            if (status < 0) return engine_error(status, pc_error);
            if (!into) return PyRef::borrow(reinterpret_cast<PyObject*>(result)).release();
            if (PyArray_CopyInto(into, result) < 0) return nullptr;
            return target.release();
        }
        // The fold takes the elements in C order of the broadcast shape, whatever the
        // layout of the inputs and the order asked for (which only shapes results), so
        // that a result has the same bits as that of C-ordered copies of the inputs.
        cs.op_flags[0] = reduction_output_flags;
        for (int i = 1; i <= cs.inputs(); ++i) cs.op_flags[i] = NPY_ITER_READONLY | NPY_ITER_NBO;
        cs.iter = NpyIter_AdvancedNew(cs.count, cs.op,
                                      NPY_ITER_EXTERNAL_LOOP | NPY_ITER_REDUCE_OK | NPY_ITER_RANGED |
                                          NPY_ITER_BUFFERED | NPY_ITER_DELAY_BUFALLOC | empty_flags(empty),
                                      NPY_CORDER, cs.casting, cs.op_flags, cs.dtype, -1, nullptr, nullptr,
                                      block_size);
        if (!cs.iter) return nullptr;
    } else {
        AxisWalk walk;
        npy_intp out_dims[max_dims];
        if (!empty && direct_axis_layout(self, cs, r, walk, out_dims))
            return run_direct_axis(self, cs, walk, out_dims, r.maxndim - 1, result_char, last_op, target);
        if (!cast_zero_dim_inputs(cs) || !build_axis_iterators(cs, r, &reduce_outer, empty_flags(empty)))
            return nullptr;
    }

    PyArrayObject* result = NpyIter_GetOperandArray(cs.iter)[0];
    if (target && !check_private_result_target(reinterpret_cast<PyArrayObject*>(target.get()), result,
                                               r.all_axes, cs.casting))
        return nullptr;
    if (empty && !check_empty_reduction(result, last_op)) return nullptr;
    if (!fill_starting_value(result, last_op, result_char)) return nullptr;

    // Over an empty input the starting values are the result. Full reductions fold on
    // this thread, in order; axis reductions may be split over their output positions,
    // with the thresholds of element-wise evaluation.
    const bool serial = r.all_axes || keep_serial(self, NpyIter_GetIterSize(cs.iter) * r.length);
    PyRef made(empty ? finish_result(cs) : evaluate(self, cs, reduce_outer, serial));
    if (!made || !target) return made.release();
    if (PyArray_CopyInto(reinterpret_cast<PyArrayObject*>(target.get()),
                         reinterpret_cast<PyArrayObject*>(made.get())) < 0)
        return nullptr;
    return target.release();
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

bool read_tier(PyObject* value, kernels::Tier* tier) {
    if (PyUnicode_Check(value)) {
        if (PyUnicode_CompareWithASCIIString(value, "fast") == 0) *tier = kernels::Tier::fast;
        else if (PyUnicode_CompareWithASCIIString(value, "sleef") == 0) *tier = kernels::Tier::sleef;
        else if (PyUnicode_CompareWithASCIIString(value, "numpy") == 0) *tier = kernels::Tier::numpy;
        else {
            PyErr_SetString(PyExc_ValueError, "vector math must be False, True, 'fast', 'sleef' or 'numpy'");
            return false;
        }
        return true;
    }
    const int truth = PyObject_IsTrue(value);
    if (truth < 0) return false;
    *tier = truth ? kernels::Tier::accurate : kernels::Tier::off;
    return true;
}

PyObject* tier_object(kernels::Tier tier) {
    switch (tier) {
        case kernels::Tier::fast: return PyUnicode_FromString("fast");
        case kernels::Tier::sleef: return PyUnicode_FromString("sleef");
        case kernels::Tier::numpy: return PyUnicode_FromString("numpy");
        default: return PyBool_FromLong(tier == kernels::Tier::accurate);
    }
}

namespace {

// One call, from the entry check to the result.
PyObject* run_call(TarquilObject* self, PyObject* const* args, Py_ssize_t n, const CallKeywords& kw) {
    pool_entry_check();
    ActiveCall active(self);

    if (PyBytes_GET_SIZE(self->signature) != n) return value_error("number of inputs doesn't match program");
    if (n + 1 > numpy_operand_limit()) return value_error("too many inputs");

    CallState cs(static_cast<int>(n + 1));
    if (!read_keywords(kw, cs)) return nullptr;
    // A call that names its vector-math tier runs with it, whatever the switch says.
    std::optional<kernels::CallTier> tier_scope;
    if (cs.tier) tier_scope.emplace(*cs.tier);
    if (!convert_inputs(self, args, cs)) return nullptr;
    // A constant expression has its own message; every other route says it here, before
    // NumPy's iterator would in its own words.
    if (n > 0 && cs.op[0] && !PyArray_ISWRITEABLE(cs.op[0])) return value_error("output array is read-only");

    const char result_char = get_return_sig(self->program);
    const int last_op = last_opcode(self->program);
    if (is_reduction_opcode(last_op)) return run_reduction(self, cs, result_char, last_op);
    if (!prepare_elementwise_output(self, cs, result_char)) return nullptr;

    if (n == 0) return run_constant(self, cs, result_char, last_op);
    if (has_empty_input(cs)) {
        // The result has no elements; the iterator checks the shapes and `out`.
        if (!build_elementwise_iterator(cs, false, empty_flags(true))) return nullptr;
        return finish_result(cs);
    }

    DirectLayout direct;
    if (self->writes_result && direct_layout(self, cs, result_char, direct)) {
        if (!native_before_evaluation(self, direct.size)) return nullptr;
        return evaluate_direct(self, cs, result_char, direct);
    }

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

    // A new output that the program reads before writing starts as zero.
    if (self->reads_result_first && !cs.op[0] && !zero_fill(NpyIter_GetOperandArray(cs.iter)[0])) return nullptr;
    if (!native_before_evaluation(self, NpyIter_GetIterSize(cs.iter))) return nullptr;
    return evaluate(self, cs, false, keep_serial(self, NpyIter_GetIterSize(cs.iter)));
}

// Hands the floating-point exceptions of a call (fp_error bits) to the object's
// handler, which may raise; the result is released when it does.
PyObject* report_fp_errors(PyObject* handler, unsigned errors, PyObject* result) {
    PyRef owned(result);
    PyRef bits(PyLong_FromUnsignedLong(errors));
    if (!bits) return nullptr;
    PyRef answer(PyObject_CallOneArg(handler, bits.get()));
    if (!answer) return nullptr;
    return owned.release();
}

// One call with its keywords found. The call's floating-point exceptions are those
// raised on this thread between the start and the end of the call, the workers' shares
// included (the parallel engine raises theirs here). An object without a handler keeps
// them to itself.
PyObject* run_reporting(TarquilObject* self, PyObject* const* args, Py_ssize_t n, const CallKeywords& kw) {
    PyObject* handler = self->fp_error_handler;
    if (!handler || handler == Py_None) return run_call(self, args, n, kw);
    // Held for the call: another thread may replace the attribute meanwhile.
    PyRef keep(PyRef::borrow(handler));
    fp_clear();
    PyObject* result = run_call(self, args, n, kw);
    const unsigned errors = result ? fp_raised() : 0u;
    if (!errors) return result;
    return report_fp_errors(keep.get(), errors, result);
}

}  // namespace

PyObject* run_with_keywords(TarquilObject* self, PyObject* const* args, Py_ssize_t n, const CallKeywords& kw) {
    return run_reporting(self, args, n, kw);
}

PyObject* Tarquil_run(TarquilObject* self, PyObject* args, PyObject* kwds) {
    CallKeywords kw;
    if (!keywords_from_dict(kwds, &kw)) return nullptr;
    return run_reporting(self, PySequence_Fast_ITEMS(args), PyTuple_GET_SIZE(args), kw);
}

PyObject* Tarquil_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    CallKeywords kw;
    if (!keywords_from_names(kwnames, args + n, &kw)) return nullptr;
    return run_reporting(reinterpret_cast<TarquilObject*>(self), args, n, kw);
}

PyObject* Tarquil_fastcall(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kwnames) {
    CallKeywords kw;
    if (!keywords_from_names(kwnames, args + n, &kw)) return nullptr;
    return run_reporting(reinterpret_cast<TarquilObject*>(self), args, n, kw);
}

}  // namespace tarquil
