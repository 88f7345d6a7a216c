// NumPy's ufunc inner loops behind block loops (see kernels/numpy_loops.hpp).
#include "kernels/numpy_loops.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/fpstatus.hpp"
#include "base/numpy.hpp"
#include "base/pyref.hpp"
#include "kernels/vector_math.hpp"

#define NO_IMPORT_UFUNC
#include <numpy/ufuncobject.h>

namespace tarquil::kernels {
namespace {

// NumPy's inner loop of one index, with the data NumPy passes it.
struct NumpyEntry {
    PyUFuncGenericFunction loop = nullptr;
    void* data = nullptr;
};
NumpyEntry entries[detail::entry_count];
bool simd[detail::entry_count];
// The complex functions (functions_cc by code, then pow_ccc) and their loops.
constexpr int cc_count = live_entries(Table::cc);
constexpr int complex_count = cc_count + live_entries(Table::ccc);
NumpyEntry complex_entries[complex_count];

// The rows of the function list and of the SIMD table.
struct Row {
    Table table;
    int code;
    const char* name;
};
constexpr Row rows[] = {
#define TABLE(name, ...)
#define FUNCTION(table, code, name, kernel) {Table::table, code, #name},
#include "kernels/functions.def"
#undef TABLE
#undef FUNCTION
};

enum class Level { none, v3, v4 };
struct Simd {
    std::string_view name;
    Level float64;
    Level float32;
};
constexpr Simd simd_rows[] = {
#define NUMPY_SIMD(name, float64, float32) {#name, Level::float64, Level::float32},
#include "kernels/numpy_simd.def"
#undef NUMPY_SIMD
};

constexpr Level simd_level(std::string_view name, bool single) {
    for (const Simd& s : simd_rows)
        if (s.name == name) return single ? s.float32 : s.float64;
    return Level::none;
}

// NumPy's name of a slot's function.
constexpr const char* ufunc_name(std::string_view name, const char* own) {
    if (name == "round") return "rint";
    return own;
}

// The flags of a NumPy loop's call. NumPy clears the flags before each ufunc call and
// reads them after it, so some of its loops clear the flags themselves (tanh drops
// those of its own steps); and NumPy's npy_set_floatstatus_* raise overflow and
// underflow in the x87 status word (through the C library's feraiseexcept). A call
// keeps the flags raised before it, and moves the x87 ones into the MXCSR, where the
// evaluation reads its flags.
class LoopFlags {
public:
#if defined(__x86_64__)
    [[gnu::always_inline]] LoopFlags() : before_(__builtin_ia32_stmxcsr() & mxcsr::watched) {}
    [[gnu::always_inline]] ~LoopFlags() {
        unsigned short status;
        __asm__ volatile("fnstsw %0" : "=am"(status));
        unsigned raised = before_;
        if (status & mxcsr::watched) {  // the same bit positions in both
            __asm__ volatile("fnclex");
            raised |= status & mxcsr::watched;
        }
        const unsigned csr = __builtin_ia32_stmxcsr();
        if ((csr | raised) != csr) __builtin_ia32_ldmxcsr(csr | raised);
    }
#else
    LoopFlags() : before_(fp_raised()) {}
    ~LoopFlags() { fp_raise(before_); }
#endif
    LoopFlags(const LoopFlags&) = delete;
    LoopFlags& operator=(const LoopFlags&) = delete;

private:
    unsigned before_;
};

// Whether NumPy's loop takes an operand as it is: contiguous, and not overlapping the
// result except exactly.
template <class E> bool as_is(const char* a, std::int64_t step, std::int64_t n, const char* out) {
    constexpr std::int64_t size = sizeof(E);
    return step == size && (a == out || a + n * size <= out || out + n * size <= a);
}

// An operand as NumPy's loop takes it; otherwise copied into `local`.
template <class E>
const char* contiguous(const char* a, std::int64_t step, std::int64_t n, const char* out, E* local) {
    constexpr std::int64_t size = sizeof(E);
    if (as_is<E>(a, step, n, out)) return a;
    for (std::int64_t j = 0; j < n; ++j) std::memcpy(local + j, a + j * step, size);
    return reinterpret_cast<const char*>(local);
}

constexpr std::int64_t chunk = 1024;

// NumPy's loop over n contiguous elements: operand x (and y, of the same item size) into
// the result r.
template <int Arity>
void call(const NumpyEntry& entry, const char* x, const char* y, char* r, std::int64_t n, npy_intp size,
          npy_intp result_size) {
    char* args[3] = {const_cast<char*>(x), Arity == 1 ? r : const_cast<char*>(y), r};
    npy_intp dims[1] = {static_cast<npy_intp>(n)};
    npy_intp steps[3] = {size, Arity == 1 ? result_size : size, result_size};
    entry.loop(args, dims, steps, entry.data);
}

// out[j] = NumPy's loop at Index over a[j] (and b[j]).
template <class E, int Arity, int Index>
void numpy_block(char* out, std::int64_t n, const char* a, std::int64_t a_step, const char* b,
                 std::int64_t b_step) {
    constexpr std::int64_t size = sizeof(E);
    const NumpyEntry entry = entries[Index];
    LoopFlags flags;
    // Operands that NumPy takes as they are: one call over the whole span.
    if (as_is<E>(a, a_step, n, out) && (Arity == 1 || as_is<E>(b, b_step, n, out))) {
        call<Arity>(entry, a, b, out, n, size, size);
        return;
    }
    alignas(64) E local_a[chunk];
    alignas(64) E local_b[Arity == 2 ? chunk : 1];
    for (std::int64_t at = 0; at < n; at += chunk) {
        const std::int64_t m = n - at < chunk ? n - at : chunk;
        char* o = out + at * size;
        const char* x = contiguous<E>(a + at * a_step, a_step, m, o, local_a);
        const char* y = Arity == 2 ? contiguous<E>(b + at * b_step, b_step, m, o, local_b) : nullptr;
        call<Arity>(entry, x, y, o, m, size, size);
    }
}

// A complex function: out[j] = NumPy's loop over a[j] (and b[j]); its absolute value
// ('D->d') gives a real result, stored as a complex value with a zero imaginary part.
template <int Index, int Arity, bool RealResult>
void numpy_complex_block(char* out, std::int64_t n, const char* a, std::int64_t a_step, const char* b,
                         std::int64_t b_step) {
    constexpr std::int64_t size = sizeof(complex128);
    constexpr std::int64_t result_size = RealResult ? sizeof(double) : size;
    const NumpyEntry entry = complex_entries[Index];
    LoopFlags flags;
    alignas(64) complex128 local_a[chunk];
    alignas(64) complex128 local_b[Arity == 2 ? chunk : 1];
    alignas(64) double real[RealResult ? chunk : 1];
    for (std::int64_t at = 0; at < n; at += chunk) {
        const std::int64_t m = n - at < chunk ? n - at : chunk;
        char* o = out + at * size;
        char* r = RealResult ? reinterpret_cast<char*>(real) : o;
        const char* x = contiguous<complex128>(a + at * a_step, a_step, m, o, local_a);
        const char* y = Arity == 2 ? contiguous<complex128>(b + at * b_step, b_step, m, o, local_b) : nullptr;
        call<Arity>(entry, x, y, r, m, size, result_size);
        if constexpr (RealResult)
            for (std::int64_t j = 0; j < m; ++j) {
                const complex128 value{real[j], 0.0};
                std::memcpy(o + j * size, &value, size);
            }
    }
}

// The complex absolute value's slot, whose NumPy loop gives a real result.
constexpr int absolute_code = function_code(Table::cc, "absolute_cc");
static_assert(absolute_code >= 0, "the complex table has an absolute value");
template <int Index> constexpr block_loop complex_loop_at() {
    if constexpr (Index >= cc_count) return &numpy_complex_block<Index, 2, false>;
    else return &numpy_complex_block<Index, 1, Index == absolute_code>;
}
template <std::size_t... K> constexpr auto make_complex_loops(std::index_sequence<K...>) {
    return std::array<block_loop, sizeof...(K)>{complex_loop_at<static_cast<int>(K)>()...};
}
constexpr auto complex_loops = make_complex_loops(std::make_index_sequence<complex_count>{});

template <int Index> constexpr block_loop loop_at() {
    using namespace detail;
    constexpr int row = Index / vector_slots;
    if constexpr (Index == power_f_index) return &numpy_block<float, 2, Index>;
    else if constexpr (Index == power_d_index) return &numpy_block<double, 2, Index>;
    else if constexpr (vector_tables[row] == static_cast<int>(Table::ff)) return &numpy_block<float, 1, Index>;
    else if constexpr (vector_tables[row] == static_cast<int>(Table::dd)) return &numpy_block<double, 1, Index>;
    else if constexpr (vector_tables[row] == static_cast<int>(Table::fff)) return &numpy_block<float, 2, Index>;
    else return &numpy_block<double, 2, Index>;
}
template <std::size_t... K> constexpr auto make_loops(std::index_sequence<K...>) {
    return std::array<block_loop, sizeof...(K)>{loop_at<static_cast<int>(K)>()...};
}
constexpr auto loops = make_loops(std::make_index_sequence<detail::entry_count>{});

// The loop of `ufunc` whose inputs have type `type` and whose output has type
// `result` (-1: `type`), into `entry`. `ufunc_type` is numpy.ufunc (the ufunc C API
// itself is not imported).
bool find_loop(PyObject* ufunc, PyObject* ufunc_type, int type, int arity, NumpyEntry& entry, int result = -1) {
    if (!PyType_Check(ufunc_type) || !PyObject_TypeCheck(ufunc, reinterpret_cast<PyTypeObject*>(ufunc_type)))
        return false;
    auto* u = reinterpret_cast<PyUFuncObject*>(ufunc);
    if (u->nin != arity || u->nout != 1 || !u->functions || !u->types) return false;
    for (int k = 0; k < u->ntypes; ++k) {
        bool match = true;
        for (int j = 0; j < u->nargs; ++j)
            match &= u->types[k * u->nargs + j] == (j == arity && result >= 0 ? result : type);
        if (match && u->functions[k]) {
            entry.loop = u->functions[k];
            entry.data = u->data ? u->data[k] : nullptr;
            return true;
        }
    }
    return false;
}

// Whether the running NumPy reports a dispatch level among its CPU features: X86_V3 and
// X86_V4 from NumPy 2.x on, AVX2 with FMA3 and AVX512_SKX before.
bool has_level(PyObject* features, Level level) {
    if (!features || !PyDict_Check(features) || level == Level::none) return false;
    auto on = [features](const char* name) {
        PyObject* v = PyDict_GetItemString(features, name);
        return v && PyObject_IsTrue(v) == 1;
    };
    if (level == Level::v4) return on("AVX512_SKX") && (!PyDict_GetItemString(features, "X86_V4") || on("X86_V4"));
    if (PyDict_GetItemString(features, "X86_V3")) return on("X86_V3");
    return on("AVX2") && on("FMA3");
}

PyRef import_features() {
    for (const char* name : {"numpy._core._multiarray_umath", "numpy.core._multiarray_umath"}) {
        PyRef module(PyImport_ImportModule(name));
        if (!module) {
            PyErr_Clear();
            continue;
        }
        PyRef features(PyObject_GetAttrString(module.get(), "__cpu_features__"));
        if (!features) PyErr_Clear();
        return features;
    }
    return PyRef();
}

}  // namespace

void find_numpy_loops() {
    static bool looked_up = false;
    if (looked_up) return;
    looked_up = true;
    PyRef numpy(PyImport_ImportModule("numpy"));
    if (!numpy) {
        PyErr_Clear();
        return;
    }
    PyRef features = import_features();
    PyRef ufunc_type(PyObject_GetAttrString(numpy.get(), "ufunc"));
    if (!ufunc_type) {
        PyErr_Clear();
        return;
    }
    auto one = [&](std::string_view name, const char* ufunc, bool single, int arity, int index) {
        PyObject* u = PyObject_GetAttrString(numpy.get(), ufunc);  // kept for the process's life
        if (!u) {
            PyErr_Clear();
            return;
        }
        if (!find_loop(u, ufunc_type.get(), single ? NPY_FLOAT : NPY_DOUBLE, arity, entries[index])) {
            Py_DECREF(u);
            return;
        }
        simd[index] = has_level(features.get(), simd_level(name, single));
    };
    for (const Row& r : rows) {
        const bool single = r.table == Table::ff || r.table == Table::fff;
        const bool real = single || r.table == Table::dd || r.table == Table::ddd;
        if (!real) continue;
        const int arity = r.table == Table::ff || r.table == Table::dd ? 1 : 2;
        one(r.name, ufunc_name(r.name, r.name), single, arity, detail::entry_index(r.table, r.code));
    }
    one("power", "power", true, 2, detail::power_f_index);
    one("power", "power", false, 2, detail::power_d_index);
    int k = 0;
    for (const Row& r : rows) {
        if (r.table != Table::cc && r.table != Table::ccc) continue;
        const std::string_view name(r.name);
        const char* ufunc = name == "pow" ? "power" : ufunc_name(r.name, r.name);
        PyObject* u = PyObject_GetAttrString(numpy.get(), ufunc);  // kept for the process's life
        const int index = k++;
        if (!u) {
            PyErr_Clear();
            continue;
        }
        const int arity = r.table == Table::cc ? 1 : 2;
        if (!find_loop(u, ufunc_type.get(), NPY_CDOUBLE, arity, complex_entries[index],
                       name == "absolute" ? NPY_DOUBLE : -1))
            Py_DECREF(u);
    }
}

block_loop numpy_complex_loop(Table t, int code) {
    const int index = t == Table::cc ? code : t == Table::ccc ? cc_count + code : -1;
    if (index < 0 || index >= complex_count || code < 0 || code >= live_entries(t)) return nullptr;
    return complex_entries[index].loop ? complex_loops[index] : nullptr;
}

bool numpy_moduli(char* out, const char* z, std::int64_t n) {
    const NumpyEntry entry = complex_entries[absolute_code];
    if (!entry.loop) return false;
    LoopFlags flags;
    call<1>(entry, z, nullptr, out, n, sizeof(complex128), sizeof(double));
    return true;
}

block_loop numpy_loop(int index) { return entries[index].loop ? loops[index] : nullptr; }

bool numpy_default(int index) { return entries[index].loop && simd[index]; }

void forget_numpy_loop(int index) { entries[index] = NumpyEntry(); }

}  // namespace tarquil::kernels
