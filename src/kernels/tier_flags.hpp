// Floating-point flags for kernel tiers whose own flags cannot be trusted. The SIMD
// variants of the functions compute lanes they do not need (the padding of a short
// vector, both arms of a branch, the special cases of a range reduction) and raise
// flags for them where the scalar C function raises none. A tier's block loop
// therefore runs with the flags of its kernels dropped (TierFlags) and raises the flags
// that its values call for (lane_errors), as the C library's functions raise them:
//
//   - a NaN from operands that are not NaN: invalid;
//   - an infinity from finite operands: divide by zero at a pole (the logarithms and
//     arctanh, a power of zero), overflow otherwise;
//   - a subnormal result, or a zero from finite non-zero operands of an exponential
//     or a power: underflow.
//
// Values that are neither zero, subnormal nor non-finite raise nothing. A loop looks
// at its values only when its kernels raised a flag at all, so a block without
// special values costs two reads of the flags.
#pragma once

#include <bit>
#include <cstdint>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#else
#include <cfenv>
#endif

#include "base/fpstatus.hpp"

namespace tarquil::kernels {

// How a function's results map to flags (see above).
enum class FlagRule : std::uint8_t {
    plain,        // overflow for an infinity from finite operands
    pole,         // log, log1p, log10, log2, arctanh: divide by zero instead
    exponential,  // exp: a zero from a finite non-zero operand underflows
    power,        // pow: divide by zero for a power of zero, else overflow; zeros underflow
};

// Internal linkage: the tiers compile this header once per instruction-set level, and
// no level's copy of a function may stand in for another's at link time.
namespace {

namespace tier_detail {
template <class E> using bits_t = std::conditional_t<sizeof(E) == 4, std::uint32_t, std::uint64_t>;
template <class E> constexpr bits_t<E> exponent_mask = sizeof(E) == 4 ? 0x7F800000u : 0x7FF0000000000000u;
template <class E> constexpr bits_t<E> exponent_of(E v) { return std::bit_cast<bits_t<E>>(v) & exponent_mask<E>; }
template <class E> constexpr bool is_nan(E v) { return v != v; }
template <class E> constexpr bool is_finite(E v) { return exponent_of(v) != exponent_mask<E>; }
template <class E> constexpr bool is_zero(E v) { return (std::bit_cast<bits_t<E>>(v) << 1) == 0; }
}  // namespace tier_detail

// The flags (fp_error bits) that result r of operands x (and y, for two operands)
// calls for under `rule`.
template <class E> inline unsigned lane_errors(FlagRule rule, E r, E x, E y, bool binary) {
    using namespace tier_detail;
    const bool nan_operand = is_nan(x) || (binary && is_nan(y));
    const bool finite_operands = is_finite(x) && (!binary || is_finite(y));
    if (is_nan(r)) return nan_operand ? 0u : unsigned(fp_invalid);
    if (!is_finite(r)) {
        if (!finite_operands) return 0u;
        if (rule == FlagRule::pole || (rule == FlagRule::power && is_zero(x))) return fp_divide;
        return fp_overflow;
    }
    if (exponent_of(r) != 0) return 0u;
    if (!is_zero(r)) return fp_underflow;
    const bool shrinks = rule == FlagRule::exponential || rule == FlagRule::power;
    return shrinks && finite_operands && !is_zero(x) && !(binary && is_zero(y)) ? unsigned(fp_underflow) : 0u;
}

// Drops the flags that a tier's kernels raise while it lives: the thread's flags are
// as they were when it was made, plus those raised through raise().
class TierFlags {
public:
#if defined(__x86_64__)
    // The vector tiers use SSE and AVX registers only, so their flags are the MXCSR's.
    TierFlags() : saved_(_mm_getcsr()) {
        if (saved_ & mxcsr::watched) _mm_setcsr(saved_ & ~mxcsr::watched);
    }
    ~TierFlags() {
        _mm_setcsr(saved_);
        fp_raise(errors_);
    }
    // Whether the kernels have raised any of the four flags so far.
    bool kernels_raised() const { return (_mm_getcsr() & mxcsr::watched) != 0; }
#else
    TierFlags() {
        std::fegetexceptflag(&saved_, fp_watched);
        std::feclearexcept(fp_watched);
    }
    ~TierFlags() {
        std::fesetexceptflag(&saved_, fp_watched);
        fp_raise(errors_);
    }
    bool kernels_raised() const { return std::fetestexcept(fp_watched) != 0; }
#endif
    TierFlags(const TierFlags&) = delete;
    TierFlags& operator=(const TierFlags&) = delete;
    void raise(unsigned errors) { errors_ |= errors; }

private:
#if defined(__x86_64__)
    unsigned saved_;
#else
    std::fexcept_t saved_;
#endif
    unsigned errors_ = 0;
};

}  // namespace
}  // namespace tarquil::kernels
