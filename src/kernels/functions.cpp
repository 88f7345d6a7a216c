// The function tables and their block loops, both generated from kernels/functions.def.
#include "kernels/functions.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>

#include "kernels/complex.hpp"
#include "kernels/real.hpp"
#include "kernels/tier_flags.hpp"

namespace tarquil::kernels {
namespace {

// The kernel of each slot. Names resolve in this namespace first, so the kernels of
// real.hpp and complex.hpp take precedence over the C library's functions; the slot's
// pointer type picks the one overload of the table's kernel type.
template <Table T, int Code> struct Slot;
#define TABLE(name, ...)
#define FUNCTION(table, code, name, kernel)                   \
    template <> struct Slot<Table::table, code> {             \
        static constexpr kernel_t<Table::table>* fn = kernel; \
        static constexpr std::string_view key = #name;        \
    };
#include "kernels/functions.def"
#undef TABLE
#undef FUNCTION

// Operands may be unaligned (NumPy hands through unaligned arrays).
template <class V> V load(const char* p) {
    V v;
    std::memcpy(&v, p, sizeof(V));
    return v;
}
template <class V> void store(char* p, V v) { std::memcpy(p, &v, sizeof(V)); }

// A table's calling convention as a function of element values: `Element` is the
// function type on values, and call<F> calls the kernel F on them.
template <class K> struct Convention;

// Real and integer kernels take their operands and give their result by value.
template <class R, class... A> struct Convention<R(A...)> {
    using Element = R(A...);
    template <R (*F)(A...)> static R call(A... a) { return F(a...); }
};

// Complex predicates see a local copy of the operand.
template <> struct Convention<bool(const complex128*)> {
    using Element = bool(complex128);
    template <bool (*F)(const complex128*)> static bool call(complex128 t) { return F(&t); }
};

// Complex functions work in place on a local copy of the operand.
template <> struct Convention<void(const complex128*, complex128*)> {
    using Element = complex128(complex128);
    template <void (*F)(const complex128*, complex128*)> static complex128 call(complex128 t) {
        F(&t, &t);
        return t;
    }
};

// The complex power writes into the copy of its base.
template <> struct Convention<void(const complex128*, const complex128*, complex128*)> {
    using Element = complex128(complex128, complex128);
    template <void (*F)(const complex128*, const complex128*, complex128*)>
    static complex128 call(complex128 u, complex128 v) {
        F(&u, &v, &u);
        return u;
    }
};

// Results are stored as their element type; a truth value as one byte, 0 or 1.
template <class R> using stored_t = std::conditional_t<std::is_same_v<R, bool>, std::uint8_t, R>;

// The element loops over one block. With every operand contiguous the loop is a
// separate instance whose steps are known, so that it vectorises where the kernel can.
template <class E> struct Loop;

template <class R, class A> struct Loop<R(A)> {
    template <R (*F)(A)>
    static void run(char* out, std::int64_t n, const char* a, std::int64_t a_step, const char*,
                    std::int64_t) {
        using S = stored_t<R>;
        constexpr std::int64_t sa = sizeof(A), so = sizeof(S);
        if (a_step == sa) {
            for (std::int64_t j = 0; j < n; ++j) store<S>(out + j * so, F(load<A>(a + j * sa)));
        } else {
            for (std::int64_t j = 0; j < n; ++j) store<S>(out + j * so, F(load<A>(a + j * a_step)));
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
                store<S>(out + j * so, F(load<A>(a + j * sa), load<B>(b + j * sb)));
        } else {
            for (std::int64_t j = 0; j < n; ++j)
                store<S>(out + j * so, F(load<A>(a + j * a_step), load<B>(b + j * b_step)));
        }
    }
};

// Kernels that raise no floating-point flag for any operand, NaN included, as NumPy's
// maximum, minimum and sign raise none: their loops keep the flags as they were.
constexpr bool keeps_flags(Table t, std::string_view name) {
    const bool real = t == Table::ff || t == Table::dd || t == Table::fff || t == Table::ddd;
    return real && (name == "maximum" || name == "minimum" || name == "sign");
}

template <block_loop L>
void flag_keeping_loop(char* out, std::int64_t n, const char* a, std::int64_t a_step, const char* b,
                       std::int64_t b_step) {
    KeepFlags keep;
    L(out, n, a, a_step, b, b_step);
}

// The complex kernels compute with textbook formulas, whose steps raise flags for NaN
// and infinite parts where NumPy's functions raise none. Their loops keep the kernels'
// flags to themselves and raise those that the values call for: invalid for a NaN
// part from operands without one, and for an infinite part from finite operands
// overflow, or divide by zero at the poles of the logarithms, arctan and arctanh.
constexpr bool has_poles(std::string_view name) {
    return name == "log" || name == "log1p" || name == "log10" || name == "log2" || name == "arctan" ||
           name == "arctanh";
}

inline bool has_nan(complex128 z) { return z.re != z.re || z.im != z.im; }
inline bool is_finite(complex128 z) {
    return tier_detail::is_finite(z.re) && tier_detail::is_finite(z.im);
}
inline unsigned complex_errors(complex128 r, bool nan_operand, bool finite_operands, bool poles) {
    if (has_nan(r)) return nan_operand ? 0u : unsigned(fp_invalid);
    if (!is_finite(r) && finite_operands) return poles ? fp_divide : fp_overflow;
    return 0u;
}

template <class E, bool Poles> struct ComplexLoop;
template <bool Poles> struct ComplexLoop<complex128(complex128), Poles> {
    template <complex128 (*F)(complex128)>
    static void run(char* out, std::int64_t n, const char* a, std::int64_t a_step, const char*, std::int64_t) {
        unsigned errors = 0;
        {
            KeepFlags keep;
            for (std::int64_t j = 0; j < n; ++j) {
                const complex128 x = load<complex128>(a + j * a_step);
                const complex128 r = F(x);
                errors |= complex_errors(r, has_nan(x), is_finite(x), Poles);
                store<complex128>(out + j * std::int64_t(sizeof(complex128)), r);
            }
        }
        fp_raise(errors);
    }
};
template <bool Poles> struct ComplexLoop<complex128(complex128, complex128), Poles> {
    template <complex128 (*F)(complex128, complex128)>
    static void run(char* out, std::int64_t n, const char* a, std::int64_t a_step, const char* b,
                    std::int64_t b_step) {
        unsigned errors = 0;
        {
            KeepFlags keep;
            for (std::int64_t j = 0; j < n; ++j) {
                const complex128 x = load<complex128>(a + j * a_step);
                const complex128 y = load<complex128>(b + j * b_step);
                const complex128 r = F(x, y);
                errors |= complex_errors(r, has_nan(x) || has_nan(y), is_finite(x) && is_finite(y), Poles);
                store<complex128>(out + j * std::int64_t(sizeof(complex128)), r);
            }
        }
        fp_raise(errors);
    }
};

// The block loop of one slot: the element loop over its kernel, called directly.
template <Table T, int Code> constexpr block_loop loop_of() {
    using C = Convention<kernel_t<T>>;
    constexpr auto call = &C::template call<Slot<T, Code>::fn>;
    if constexpr (T == Table::cc || T == Table::ccc) {
        return &ComplexLoop<typename C::Element, has_poles(Slot<T, Code>::key)>::template run<call>;
    } else {
        constexpr block_loop loop = &Loop<typename C::Element>::template run<call>;
        if constexpr (keeps_flags(T, Slot<T, Code>::key)) return &flag_keeping_loop<loop>;
        else return loop;
    }
}

template <Table T, std::size_t... K>
constexpr function_table<T> make_functions(std::index_sequence<K...>) {
    return {Slot<T, K>::fn..., nullptr};
}

template <Table T> using loop_table = std::array<block_loop, live_entries(T) + 1>;

template <Table T, std::size_t... K> constexpr loop_table<T> make_loops(std::index_sequence<K...>) {
    return {loop_of<T, K>()..., nullptr};
}

#define TABLE(name, ...)                                   \
    constexpr loop_table<Table::name> block_loops_##name = \
        make_loops<Table::name>(std::make_index_sequence<live_entries(Table::name)>{});
#define FUNCTION(table, code, name, kernel)
#include "kernels/functions.def"
#undef TABLE
#undef FUNCTION

}  // namespace

#define TABLE(name, ...)                                                              \
    extern "C" [[gnu::visibility("default")]] constinit const function_table<Table::name> \
        functions_##name =                                                            \
            make_functions<Table::name>(std::make_index_sequence<live_entries(Table::name)>{});
#define FUNCTION(table, code, name, kernel)
#include "kernels/functions.def"
#undef TABLE
#undef FUNCTION

const block_loop* const block_loops[table_count] = {
#define TABLE(name, ...) block_loops_##name.data(),
#define FUNCTION(table, code, name, kernel)
#include "kernels/functions.def"
#undef TABLE
#undef FUNCTION
};

}  // namespace tarquil::kernels
