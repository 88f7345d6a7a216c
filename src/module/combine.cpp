// _combine: the pairwise combination of a chunked reduction's partial results
// (kernels/combine.hpp), for the package's full reductions.
#include <cfenv>
#include <complex>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/numpy.hpp"
#include "base/pyref.hpp"
#include "kernels/combine.hpp"
#include "module/module.hpp"

namespace tarquil {
namespace {

using kernels::CombineKind;

// Turns a one-dimensional NumPy array of partial results into one zero-dimensional array holding
// their combination. The Python entry point first maps the kind's name to an enum value, then
// checks the array's layout, and then picks a C++ element type from the dtype. The typed template
// relies on those checks: it copies the elements, lets the kernel fold the copy in place and takes
// the answer from element 0. A failure at any step sets a Python exception and returns null.
bool kind_of(const char* name, CombineKind* kind) {
    static const struct { const char* name; CombineKind kind; } kinds[] = {
        {"sum", CombineKind::sum}, {"prod", CombineKind::prod}, {"min", CombineKind::min}, {"max", CombineKind::max}};
    for (const auto& k : kinds)
        if (std::strcmp(name, k.name) == 0) {
            *kind = k.kind;
            return true;
        }
    // *kind is still unset here, so a caller must not read it after false. The match is exact:
    // "Sum" is not found.
    return false;
}

// The combination of the n values at data into a new zero-dimensional array of type
// `typenum`. The floating-point exception flags are left as they were: the package
// reports the exceptions of the folds, not of their combination.
template <class T> PyObject* combine_into(CombineKind kind, const char* data, std::int64_t n, int typenum) {
    std::vector<T> values;
    try {
        // The kernel works in this copy, so the caller's array keeps its values. A failed
        // allocation has to become a Python exception here, as a C++ one must not unwind through
        // the interpreter's C frames.
        values.resize(static_cast<std::size_t>(n));
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    std::memcpy(values.data(), data, static_cast<std::size_t>(n) * sizeof(T));
    std::fexcept_t flags;
    std::fegetexceptflag(&flags, FE_ALL_EXCEPT);
    kernels::combine_pairwise(kind, values.data(), n);
    std::fesetexceptflag(&flags, FE_ALL_EXCEPT);
    PyRef result(PyArray_SimpleNew(0, nullptr, typenum));
    if (!result) return nullptr;
    // Element 0 exists only because the caller has refused empty arrays.
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result.get())), &values[0], sizeof(T));
    return result.release();
}

PyObject* combine_py(PyObject*, PyObject* args) {
    PyObject* obj;
    const char* name;
    if (!PyArg_ParseTuple(args, "Os:_combine", &obj, &name)) return nullptr;
    CombineKind kind;
    if (!kind_of(name, &kind)) {
        PyErr_Format(PyExc_ValueError, "_combine() kind must be 'sum', 'prod', 'min' or 'max', not '%s'", name);
        return nullptr;
    }
    if (!PyArray_Check(obj)) {
        PyErr_SetString(PyExc_TypeError, "_combine() takes a NumPy array");
        return nullptr;
    }
    auto* a = reinterpret_cast<PyArrayObject*>(obj);
    // The template copies n * sizeof(T) bytes in one run, 24 for three doubles, so strides, gaps
    // or swapped bytes would give wrong values.
    if (PyArray_NDIM(a) != 1 || PyArray_SIZE(a) < 1 || !PyArray_IS_C_CONTIGUOUS(a) || !PyArray_ISALIGNED(a) ||
        !PyArray_ISNOTSWAPPED(a)) {
        PyErr_SetString(PyExc_ValueError,
                        "_combine() takes a one-dimensional, contiguous, aligned array of native byte order "
                        "with at least one element");
        return nullptr;
    }
    const char* data = PyArray_BYTES(a);
    const std::int64_t n = PyArray_SIZE(a);
    const int typenum = PyArray_TYPE(a);
    const char type_kind = PyArray_DESCR(a)->kind;
    const auto size = PyArray_ITEMSIZE(a);
    // Kind and size decide, not the type number, because two type numbers can share one layout,
    // such as long and long long at 8 bytes. The original number is passed on, so the result keeps
    // it.
    if (type_kind == 'i' && size == 4) return combine_into<std::int32_t>(kind, data, n, typenum);
    if (type_kind == 'i' && size == 8) return combine_into<std::int64_t>(kind, data, n, typenum);
    if (type_kind == 'f' && size == 4) return combine_into<float>(kind, data, n, typenum);
    if (type_kind == 'f' && size == 8) return combine_into<double>(kind, data, n, typenum);
    // Complex min and max fall through to the TypeError, as does complex64, whose size is 8.
    if (type_kind == 'c' && size == 16 && (kind == CombineKind::sum || kind == CombineKind::prod))
        return combine_into<std::complex<double>>(kind, data, n, typenum);
    PyErr_Format(PyExc_TypeError, "_combine() cannot combine %s values by '%s'",
                 PyArray_DESCR(a)->typeobj->tp_name, name);
    return nullptr;
}

}  // namespace

PyMethodDef combine_methods[] = {
    {"_combine", combine_py, METH_VARARGS,
     "_combine(partials, kind) -> ndarray\n\nThe partial results of a reduction folded in chunks "
     "(a one-dimensional array of int32, int64, float32, float64 or, for 'sum' and 'prod', complex128 "
     "values) "
     "combined pairwise by kind ('sum', 'prod', 'min' or 'max'): neighbours (0, 1), (2, 3), ... level "
     "after level, an odd last one carried to the next level as it is. Integers wrap; of equal values "
     "min and max keep the earlier one. Returns a zero-dimensional array of the partials' type."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tarquil
