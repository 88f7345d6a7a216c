// The block loops of the real and integer function tables, compiled once per
// instruction-set level like the interpreter: the portable build and, on x86-64, one for
// AVX2 processors, where the exact functions (floor, ceil, trunc, rint, absolute, sign,
// copysign, maximum, minimum, fmax, fmin, square, reciprocal, the integer kernels)
// vectorise. The module takes the loops of the interpreter's level at load
// (select_function_loops). The loops of the complex functions are the portable ones
// (kernels/functions.cpp).
//
// Every level computes the same bits: the kernels are the same functions of IEEE
// arithmetic (without contraction into multiply-adds) or calls into the C library.
// Everything here lives in a namespace named after the level, so the builds never share
// a symbol.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>


#include "base/fpstatus.hpp"
#include "base/unaligned.hpp"
#include "kernels/lanes.hpp"
#include "kernels/slots.hpp"

#ifndef TARQUIL_ISA
#define TARQUIL_ISA isa_baseline
#endif

namespace tarquil::kernels::TARQUIL_ISA {
namespace {

// Results are stored as their element type; a truth value as one byte, 0 or 1.
template <class R> using stored_t = std::conditional_t<std::is_same_v<R, bool>, std::uint8_t, R>;

// A table's calling convention as a function of element values: `Element` is the
// function type on values, and call<F> calls the kernel F on them. Real and integer
// kernels take their operands and give their result by value.
template <class K> struct Convention;
template <class R, class... A> struct Convention<R(A...)> {
    using Element = R(A...);
    template <R (*F)(A...)> static R call(A... a) { return F(a...); }
};

// Complex predicates see a local copy of the operand.
template <> struct Convention<bool(const complex128*)> {
    using Element = bool(complex128);
    template <bool (*F)(const complex128*)> static bool call(complex128 t) { return F(&t); }
};

// The element loops over one block. With every operand contiguous the loop is a separate
// instance whose steps are known, so that it vectorises where the kernel can.
template <class K> struct Loop;

template <class R, class A> struct Loop<R(A)> {
    template <R (*F)(A)>
    static void run(char* out, std::int64_t n, const char* a, std::int64_t a_step, const char*,
                    std::int64_t) {
        using S = stored_t<R>;
        constexpr std::int64_t sa = sizeof(A), so = sizeof(S);
        if (a_step == sa) {
            for (std::int64_t j = 0; j < n; ++j) store_unaligned<S>(out + j * so, F(load_unaligned<A>(a + j * sa)));
        } else {
            for (std::int64_t j = 0; j < n; ++j) store_unaligned<S>(out + j * so, F(load_unaligned<A>(a + j * a_step)));
        }
    }
};

template <class R, class A, class B> struct Loop<R(A, B)> {
    template <R (*F)(A, B)>
    static void run(char* out, std::int64_t n, const char* a, std::int64_t a_step, const char* b,
                    std::int64_t b_step) {
        using S = stored_t<R>;
        constexpr std::int64_t sa = sizeof(A), sb = sizeof(B), so = sizeof(S);
        if (a_step == sa && b_step == sb) {
            for (std::int64_t j = 0; j < n; ++j)
                store_unaligned<S>(out + j * so, F(load_unaligned<A>(a + j * sa), load_unaligned<B>(b + j * sb)));
        } else if (a_step == sa && b_step == 0) {
            // one operand the same for the whole block (a constant, a broadcast scalar)
            const B bv = load_unaligned<B>(b);
            for (std::int64_t j = 0; j < n; ++j) store_unaligned<S>(out + j * so, F(load_unaligned<A>(a + j * sa), bv));
        } else if (a_step == 0 && b_step == sb) {
            const A av = load_unaligned<A>(a);
            for (std::int64_t j = 0; j < n; ++j) store_unaligned<S>(out + j * so, F(av, load_unaligned<B>(b + j * sb)));
        } else {
            for (std::int64_t j = 0; j < n; ++j)
                store_unaligned<S>(out + j * so, F(load_unaligned<A>(a + j * a_step), load_unaligned<B>(b + j * b_step)));
        }
    }
};

// Kernels that raise no floating-point flag for any operand, NaN included, as NumPy's
// maximum, minimum, fmax, fmin, sign and heaviside raise none: their loops keep the
// flags as they were (the compiler turns their comparisons into vector maxima and
// comparisons that signal invalid for a NaN).
constexpr bool keeps_flags(Table t, std::string_view name) {
    const bool real = t == Table::ff || t == Table::dd || t == Table::fff || t == Table::ddd;
    return real && (name == "maximum" || name == "minimum" || name == "fmax" || name == "fmin" ||
                    name == "sign" || name == "heaviside");
}

template <block_loop L>
void flag_keeping_loop(char* out, std::int64_t n, const char* a, std::int64_t a_step, const char* b,
                       std::int64_t b_step) {
    KeepFlags keep;
    L(out, n, a, a_step, b, b_step);
}

// floor, ceil and trunc from rint, which the compiler vectorises where it leaves the C
// library's floor, ceil and trunc scalar (their vector forms are only allowed without
// trapping math). rint(x) is an integer next to x in any rounding mode, so the
// correction by one is exact where it applies; the result takes x's sign, as floor,
// ceil and trunc keep it (ceil(-0.5) is -0.0), and a NaN stays itself (rint quiets a
// signalling one as floor does). The same bits as the C library's functions. The
// correction, one, minus one or zero, is always added, so that the loop has no branch
// (adding zero to a zero may change its sign; copysign then restores it): subtracting
// zero could be left out, which would bring the branch back. The comparisons signal
// invalid for a NaN, so these loops keep the flags as they were. Only where rint is an
// instruction (SSE4.1); elsewhere the loops call the C library's functions.
template <class T> T floor_by_rint(T x) {
    const T r = std::rint(x);
    return std::copysign(r + (r > x ? T(-1) : T(0)), x);
}
template <class T> T ceil_by_rint(T x) {
    const T r = std::rint(x);
    return std::copysign(r + (r < x ? T(1) : T(0)), x);
}
template <class T> T trunc_by_rint(T x) { return std::copysign(floor_by_rint(std::fabs(x)), x); }

#ifdef __SSE4_1__
inline constexpr bool rint_is_an_instruction = true;
#else
inline constexpr bool rint_is_an_instruction = false;
#endif

constexpr bool rounds_by_rint(Table t, std::string_view name) {
    return rint_is_an_instruction && (t == Table::ff || t == Table::dd) &&
           (name == "floor" || name == "ceil" || name == "trunc");
}

// The kernel that a slot's loop calls: the slot's own, or the loop forms above.
template <Table T, int Code> constexpr auto loop_kernel() {
    constexpr std::string_view key = Slot<T, Code>::key;
    if constexpr (T == Table::fff || T == Table::ddd) {
        using V = std::conditional_t<T == Table::fff, float, double>;
        if constexpr (key == "maximum") return &maximum_plain<V>;
        else if constexpr (key == "minimum") return &minimum_plain<V>;
        else if constexpr (key == "fmax") return &fmax_plain<V>;
        else if constexpr (key == "fmin") return &fmin_plain<V>;
        else return Slot<T, Code>::fn;
    } else if constexpr (rounds_by_rint(T, key)) {
        using V = std::conditional_t<T == Table::ff, float, double>;
        if constexpr (key == "floor") return &floor_by_rint<V>;
        else if constexpr (key == "ceil") return &ceil_by_rint<V>;
        else return &trunc_by_rint<V>;
    } else {
        return Slot<T, Code>::fn;
    }
}

#if defined(__AVX__)
template <class T, char Kind, block_loop Scalar>
void min_max_loop(char* out, std::int64_t n, const char* a, std::int64_t a_step, const char* b, std::int64_t b_step) {
    using L = Lanes256<T>;
    constexpr std::int64_t size = sizeof(T);
    if ((a_step != size && a_step != 0) || (b_step != size && b_step != 0)) {
        Scalar(out, n, a, a_step, b, b_step);
        return;
    }
    KeepFlags keep;
    const typename L::V nan = L::set(produced_nan<T>());
    const typename L::V a0 = L::set(load_unaligned<T>(a)), b0 = L::set(load_unaligned<T>(b));
    std::int64_t j = 0;
    for (; j + L::lanes <= n; j += L::lanes) {
        const typename L::V x = a_step ? L::load(a + j * size) : a0;
        const typename L::V y = b_step ? L::load(b + j * size) : b0;
        L::store(out + j * size, min_max_lanes<T, Kind>(x, y, nan));
    }
    if (j < n) Scalar(out + j * size, n - j, a + j * a_step, a_step, b + j * b_step, b_step);
}

constexpr char min_max_kind(std::string_view key) {
    return key == "maximum" ? 'M' : key == "minimum" ? 'm' : key == "fmax" ? 'F' : key == "fmin" ? 'f' : 0;
}
#endif

// The block loop of one slot: the element loop over its kernel, called directly (so
// that small kernels are inlined and vectorised).
template <Table T, int Code> constexpr block_loop loop_of() {
    using C = Convention<kernel_t<T>>;
    constexpr block_loop loop = &Loop<typename C::Element>::template run<&C::template call<loop_kernel<T, Code>()>>;
    if constexpr (keeps_flags(T, Slot<T, Code>::key) || rounds_by_rint(T, Slot<T, Code>::key)) {
#if defined(__AVX__)
        if constexpr ((T == Table::fff || T == Table::ddd) && min_max_kind(Slot<T, Code>::key) != 0) {
            using V = std::conditional_t<T == Table::fff, float, double>;
            return &min_max_loop<V, min_max_kind(Slot<T, Code>::key), &flag_keeping_loop<loop>>;
        }
#endif
        return &flag_keeping_loop<loop>;
    } else {
        return loop;
    }
}

template <Table T> using loop_table = std::array<block_loop, live_entries(T) + 1>;

template <Table T, std::size_t... K> constexpr loop_table<T> make_loops(std::index_sequence<K...>) {
    return {loop_of<T, K>()..., nullptr};
}

// The tables whose loops are built here: all but the complex functions' (their loops
// watch the values for the flags they raise, kernels/functions.cpp).
constexpr bool by_value(Table t) { return t != Table::cc && t != Table::ccc; }

#define TABLE(name, ...)                                                                                 \
    constexpr auto block_loops_##name = [] {                                                             \
        if constexpr (by_value(Table::name))                                                             \
            return make_loops<Table::name>(std::make_index_sequence<live_entries(Table::name)>{});      \
        else                                                                                             \
            return std::array<block_loop, 0>{};                                                          \
    }();
#define FUNCTION(table, code, name, kernel)
#include "kernels/functions.def"
#undef TABLE
#undef FUNCTION

}  // namespace

extern const LevelLoops function_loops;
constinit const LevelLoops function_loops = {{
#define TABLE(name, ...) by_value(Table::name) ? block_loops_##name.data() : nullptr,
#define FUNCTION(table, code, name, kernel)
#include "kernels/functions.def"
#undef TABLE
#undef FUNCTION
}};

}  // namespace tarquil::kernels::TARQUIL_ISA
