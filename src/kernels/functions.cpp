// The function tables and the complex functions' block loops, generated from
// kernels/functions.def; the other tables' block loops are kernels/function_loops.cpp's.
#include "kernels/functions.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>

#include "kernels/complex.hpp"
#include "base/unaligned.hpp"
#include "kernels/slots.hpp"
#include "kernels/tier_flags.hpp"

namespace tarquil::kernels {
namespace {


// A complex function table's calling convention as a function of element values:
// `Element` is the function type on values, and call<F> calls the kernel F on them.
// (The other tables' loops are kernels/function_loops.cpp's.)
template <class K> struct Convention;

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
                const complex128 x = load_unaligned<complex128>(a + j * a_step);
                const complex128 r = F(x);
                errors |= complex_errors(r, has_nan(x), is_finite(x), Poles);
                store_unaligned<complex128>(out + j * std::int64_t(sizeof(complex128)), r);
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
                const complex128 x = load_unaligned<complex128>(a + j * a_step);
                const complex128 y = load_unaligned<complex128>(b + j * b_step);
                const complex128 r = F(x, y);
                errors |= complex_errors(r, has_nan(x) || has_nan(y), is_finite(x) && is_finite(y), Poles);
                store_unaligned<complex128>(out + j * std::int64_t(sizeof(complex128)), r);
            }
        }
        fp_raise(errors);
    }
};

// The block loop of a complex slot: the element loop over its kernel, called directly.
template <Table T, int Code> constexpr block_loop loop_of() {
    using C = Convention<kernel_t<T>>;
    constexpr auto call = &C::template call<Slot<T, Code>::fn>;
    return &ComplexLoop<typename C::Element, has_poles(Slot<T, Code>::key)>::template run<call>;
}

template <Table T, std::size_t... K>
constexpr function_table<T> make_functions(std::index_sequence<K...>) {
    return {Slot<T, K>::fn..., nullptr};
}

template <Table T> using loop_table = std::array<block_loop, live_entries(T) + 1>;

template <Table T, std::size_t... K> constexpr loop_table<T> make_loops(std::index_sequence<K...>) {
    return {loop_of<T, K>()..., nullptr};
}

constexpr loop_table<Table::cc> block_loops_cc = make_loops<Table::cc>(std::make_index_sequence<live_entries(Table::cc)>{});
constexpr loop_table<Table::ccc> block_loops_ccc =
    make_loops<Table::ccc>(std::make_index_sequence<live_entries(Table::ccc)>{});

}  // namespace

#define TABLE(name, ...)                                                              \
    extern "C" [[gnu::visibility("default")]] constinit const function_table<Table::name> \
        functions_##name =                                                            \
            make_functions<Table::name>(std::make_index_sequence<live_entries(Table::name)>{});
#define FUNCTION(table, code, name, kernel)
#include "kernels/functions.def"
#undef TABLE
#undef FUNCTION

namespace isa_baseline { extern const LevelLoops function_loops; }
#ifdef TARQUIL_HAVE_AVX2
namespace isa_avx2 { extern const LevelLoops function_loops; }
#endif

// Filled once at load by select_function_loops.
constinit const block_loop* block_loops[table_count] = {
#define TABLE(name, ...) nullptr,
#define FUNCTION(table, code, name, kernel)
#include "kernels/functions.def"
#undef TABLE
#undef FUNCTION
};

void select_function_loops(bool avx2) {
    const LevelLoops* level = &isa_baseline::function_loops;
#ifdef TARQUIL_HAVE_AVX2
    if (avx2) level = &isa_avx2::function_loops;
#else
    (void)avx2;
#endif
    for (int t = 0; t < table_count; ++t)
        if (level->tables[t]) block_loops[t] = level->tables[t];
    block_loops[static_cast<int>(Table::cc)] = block_loops_cc.data();
    block_loops[static_cast<int>(Table::ccc)] = block_loops_ccc.data();
}

}  // namespace tarquil::kernels
