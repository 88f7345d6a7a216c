// The processor's floating-point status flags, as NumPy reports them. An evaluation
// clears the flags of every thread that takes part before that thread's share of the
// work and reads them after it; the calling thread raises what the workers found in
// its own flags, so that the flags it reads at the end of a call are the call's.
//
// The flags are read and cleared only around whole walks, which are calls into other
// functions that leave their results in memory: the compiler cannot move the
// arithmetic of a walk across them.
#pragma once

#include <cfenv>
#include <type_traits>

#if defined(__AVX__)
#include <immintrin.h>
#endif

namespace tarquil {

// The four exceptions in NumPy's numbering (np.seterrcall's callbacks get these bits).
enum fp_error : unsigned {
    fp_divide = 1,
    fp_overflow = 2,
    fp_underflow = 4,
    fp_invalid = 8,
};

inline constexpr int fp_watched = FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW | FE_INVALID;

// These functions are always inlined: the builds of the interpreter and the kernel
// tiers for other instruction sets include them too, and must not leave copies of
// their own that could stand in for the portable ones.

#if defined(__x86_64__)
// On x86-64 everything an evaluation computes runs in SSE and AVX registers (there is
// no long double in the core, and the C library's float and double functions use no
// x87 code), so the flags are those of the MXCSR: reading it is a single instruction,
// where fetestexcept is a library call that reads the x87 status word as well.
namespace mxcsr {
inline constexpr unsigned invalid = 0x01, divide = 0x04, overflow = 0x08, underflow = 0x10;
inline constexpr unsigned watched = invalid | divide | overflow | underflow;
}  // namespace mxcsr

// Clears this thread's flags of the four exceptions (inexact is left alone). Reading
// the flags is much cheaper than writing them, so they are written only when set.
[[gnu::always_inline]] inline void fp_clear() {
    const unsigned csr = __builtin_ia32_stmxcsr();
    if (csr & mxcsr::watched) __builtin_ia32_ldmxcsr(csr & ~mxcsr::watched);
}

// This thread's raised flags, as fp_error bits.
[[gnu::always_inline]] inline unsigned fp_raised() {
    const unsigned csr = __builtin_ia32_stmxcsr();
    return (csr & mxcsr::divide ? fp_divide : 0u) | (csr & mxcsr::overflow ? fp_overflow : 0u) |
           (csr & mxcsr::underflow ? fp_underflow : 0u) | (csr & mxcsr::invalid ? fp_invalid : 0u);
}

// Raises the flags of `errors` (fp_error bits) in this thread's status (flags set in
// the MXCSR never traps, whatever the exception masks).
[[gnu::always_inline]] inline void fp_raise(unsigned errors) {
    if (!errors) return;
    const unsigned bits = (errors & fp_divide ? mxcsr::divide : 0u) | (errors & fp_overflow ? mxcsr::overflow : 0u) |
                          (errors & fp_underflow ? mxcsr::underflow : 0u) | (errors & fp_invalid ? mxcsr::invalid : 0u);
    __builtin_ia32_ldmxcsr(__builtin_ia32_stmxcsr() | bits);
}
#else
[[gnu::always_inline]] inline void fp_clear() {
    if (std::fetestexcept(fp_watched)) std::feclearexcept(fp_watched);
}

[[gnu::always_inline]] inline unsigned fp_raised() {
    const int e = std::fetestexcept(fp_watched);
    return (e & FE_DIVBYZERO ? fp_divide : 0u) | (e & FE_OVERFLOW ? fp_overflow : 0u) |
           (e & FE_UNDERFLOW ? fp_underflow : 0u) | (e & FE_INVALID ? fp_invalid : 0u);
}

[[gnu::always_inline]] inline void fp_raise(unsigned errors) {
    if (!errors) return;
    std::feraiseexcept((errors & fp_divide ? FE_DIVBYZERO : 0) | (errors & fp_overflow ? FE_OVERFLOW : 0) |
                       (errors & fp_underflow ? FE_UNDERFLOW : 0) | (errors & fp_invalid ? FE_INVALID : 0));
}
#endif

// Ordered comparisons that raise no flag for a NaN operand: C's <, <=, > and >= on
// floats raise invalid for any NaN, NumPy's comparisons raise nothing. They are false
// when either operand is NaN; other types compare as usual. The compiler vectorises
// even C's quiet comparison macros into signalling comparisons, so the comparison
// proper only ever sees numbers: a pair with a NaN is compared as zeros (the equality
// tests that find the NaNs are quiet ones).
template <class T> [[gnu::always_inline]] constexpr bool quiet_greater(T a, T b) {
    if constexpr (std::is_floating_point_v<T>) {
        const bool ordered = (a == a) & (b == b);
        return ordered & ((ordered ? a : T(0)) > (ordered ? b : T(0)));
    } else {
        return a > b;
    }
}
template <class T> [[gnu::always_inline]] constexpr bool quiet_greater_equal(T a, T b) {
    if constexpr (std::is_floating_point_v<T>) {
        const bool ordered = (a == a) & (b == b);
        return ordered & ((ordered ? a : T(0)) >= (ordered ? b : T(0)));
    } else {
        return a >= b;
    }
}
template <class T> [[gnu::always_inline]] constexpr bool quiet_less(T a, T b) { return quiet_greater(b, a); }

// The same comparisons lane by lane on the compiler's vectors of floats or doubles,
// giving a mask of integer lanes (all ones where true): a > b, or a >= b with OrEqual.
// AVX has quiet predicates of its own (_CMP_GT_OQ, _CMP_GE_OQ: false for a NaN operand,
// no flag); SSE2's ordered predicates all signal, so there the order is compared on
// NaN-free copies as above.
template <bool OrEqual, class V> [[gnu::always_inline]] inline auto quiet_order_lanes(V a, V b) {
    using M = decltype(a == b);
#if defined(__AVX__)
    if constexpr (sizeof(V) == 32) {
        constexpr int predicate = OrEqual ? _CMP_GE_OQ : _CMP_GT_OQ;
        if constexpr (sizeof(a[0]) == 8)
            return reinterpret_cast<M>(_mm256_cmp_pd(reinterpret_cast<__m256d>(a), reinterpret_cast<__m256d>(b), predicate));
        else
            return reinterpret_cast<M>(_mm256_cmp_ps(reinterpret_cast<__m256>(a), reinterpret_cast<__m256>(b), predicate));
    }
#endif
    const M ordered = (a == a) & (b == b);
    const V aq = ordered ? a : V{}, bq = ordered ? b : V{};
    if constexpr (OrEqual) return M(ordered & (aq >= bq));
    else return M(ordered & (aq > bq));
}

// Keeps this thread's flags as they were when it was made, whatever the code in its
// lifetime raises: for kernels that raise no flag in NumPy for any operand (maximum,
// minimum, sign) but whose comparisons the compiler turns into vector maxima and
// comparisons that signal invalid for a NaN.
class KeepFlags {
public:
#if defined(__x86_64__)
    // Floats and doubles are computed in SSE and AVX registers: their flags are the MXCSR's.
    [[gnu::always_inline]] KeepFlags() : saved_(__builtin_ia32_stmxcsr()) {}
    [[gnu::always_inline]] ~KeepFlags() { __builtin_ia32_ldmxcsr(saved_); }
#else
    [[gnu::always_inline]] KeepFlags() { std::fegetexceptflag(&saved_, fp_watched); }
    [[gnu::always_inline]] ~KeepFlags() { std::fesetexceptflag(&saved_, fp_watched); }
#endif
    KeepFlags(const KeepFlags&) = delete;
    KeepFlags& operator=(const KeepFlags&) = delete;

private:
#if defined(__x86_64__)
    unsigned saved_;
#else
    std::fexcept_t saved_;
#endif
};

// Integer division has no flags of its own; like NumPy, a zero divisor raises the
// divide-by-zero flag and the one quotient that does not fit the overflow flag.
[[gnu::cold, gnu::noinline]] inline void fp_raise_divide() { fp_raise(fp_divide); }
[[gnu::cold, gnu::noinline]] inline void fp_raise_overflow() { fp_raise(fp_overflow); }

}  // namespace tarquil
