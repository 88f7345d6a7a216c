// The real and integer kernels of the function tables that the C library does not
// supply: conjugate and sign of a real, a maximum and a minimum that propagate NaN,
// the classification predicates, and sign, round and absolute value of integers; and
// the kernels of the extra slots: square, reciprocal, a maximum and a minimum that
// skip NaN (C's fmax and fmin), logaddexp, logaddexp2 and heaviside.
//
// A NaN that a kernel produces (rather than passes through) is the positive quiet NaN
// with an all-zero payload; the sign and payload of an input NaN are not carried over.
//
// signl, rintl and fabsl are overloads on 64-bit integers. They live in this namespace
// so that they never resolve to the C library's long-double functions of those names.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "base/fpstatus.hpp"

namespace tarquil::kernels {

inline constexpr float produced_nan_f = std::bit_cast<float>(std::uint32_t{0x7FC00000});
inline constexpr double produced_nan_d = std::bit_cast<double>(std::uint64_t{0x7FF8000000000000});

namespace detail {
template <class T> struct float_bits;
template <> struct float_bits<float> {
    using type = std::uint32_t;
    static constexpr type exponent = 0x7F800000;
    static constexpr type sign = 0x80000000;
};
template <> struct float_bits<double> {
    using type = std::uint64_t;
    static constexpr type exponent = 0x7FF0000000000000;
    static constexpr type sign = 0x8000000000000000;
};

// The magnitude bits of a float or double: its representation without the sign bit.
template <class T> constexpr auto magnitude(T a) {
    return std::bit_cast<typename float_bits<T>::type>(a) & ~float_bits<T>::sign;
}

// 1, -1, or +0.0 for either zero; the produced NaN for a NaN.
template <class T> constexpr T sign_of(T a, T nan) {
    if (a != a) return nan;
    if (quiet_greater(a, T(0))) return T(1);
    if (quiet_less(a, T(0))) return T(-1);
    return T(0);
}

// On equality the first operand is kept, so that maximum(+0.0, -0.0) is +0.0. The
// comparisons are quiet ones: the compiler may evaluate them for NaN lanes too.
template <class T> constexpr T maximum(T a, T b, T nan) {
    if (a != a || b != b) return nan;
    return quiet_greater(b, a) ? b : a;
}
template <class T> constexpr T minimum(T a, T b, T nan) {
    if (a != a || b != b) return nan;
    return quiet_less(b, a) ? b : a;
}

// C's fmax and fmin: the other operand where one is a NaN (the second where both
// are), else the NaN-propagating kernels' rule, the first operand on equality.
template <class T> constexpr T skip_nan_maximum(T a, T b) {
    if (a != a) return b;
    if (b != b) return a;
    return quiet_greater(b, a) ? b : a;
}
template <class T> constexpr T skip_nan_minimum(T a, T b) {
    if (a != a) return b;
    if (b != b) return a;
    return quiet_less(b, a) ? b : a;
}

// NumPy's heaviside: 0 below zero, `h0` at zero (of either sign), 1 above, NaN for NaN.
template <class T> constexpr T heaviside(T x, T h0, T nan) {
    if (x != x) return nan;
    if (x == T(0)) return h0;
    return quiet_greater(T(0), x) ? T(0) : T(1);
}

// NumPy's logaddexp and logaddexp2 in its order of steps: equal operands first (x plus
// log(2), or plus 1, which also keeps equal infinities), then the larger operand plus
// log1p of the exponential of minus the difference, and a NaN difference as it is.
// Equal operands are subtracted as zeros, so that equal infinities raise no invalid
// flag (NumPy tests them before it subtracts). Base2 scales log1p by 1/log(2) and takes
// the power of two from pow(2, t).
template <class T, bool Base2> T log_add_exp(T x, T y) {
    const bool eq = x == y;
    const T d = (eq ? T(0) : x) - (eq ? T(0) : y);
    const bool pos = quiet_greater(d, T(0));
    const T t = pos ? -d : d;
    const T big = pos ? x : y;
    T r;
    if constexpr (Base2) {
        r = big + static_cast<T>(1.0 / 0.6931471805599453) * std::log1p(std::pow(T(2), t));
    } else {
        r = big + std::log1p(std::exp(t));
    }
    if (d != d) r = d;
    if (eq) r = Base2 ? x + T(1) : x + static_cast<T>(0.6931471805599453);
    return r;
}

// Integer sign and a wrapping absolute value (the most negative value stays itself).
template <class T> constexpr T integer_sign(T a) { return static_cast<T>((a > 0) - (a < 0)); }
template <class T> constexpr T integer_abs(T a) {
    using U = std::make_unsigned_t<T>;
    return a < 0 ? static_cast<T>(U(0) - U(a)) : a;
}
}  // namespace detail

// Conjugate of a real: the argument, bit for bit.
inline float fconjf(float a) { return a; }
inline double fconj(double a) { return a; }

inline float signf(float a) { return detail::sign_of(a, produced_nan_f); }
inline double sign(double a) { return detail::sign_of(a, produced_nan_d); }

inline float squaref(float a) { return a * a; }
inline double squared(double a) { return a * a; }
inline float reciprocalf(float a) { return 1.0f / a; }
inline double reciprocald(double a) { return 1.0 / a; }

// The NaN-propagating maximum and minimum and C's fmax and fmin with plain comparisons,
// for loops that keep the flags (their comparisons signal invalid for a NaN once the
// compiler vectorises them): the same results as the kernels below, whose comparisons
// are quiet ones (for callers of the exported tables), with fewer steps per element.
template <class T> constexpr T produced_nan() {
    if constexpr (std::is_same_v<T, float>) return produced_nan_f;
    else return produced_nan_d;
}
template <class T> inline T maximum_plain(T a, T b) {
    return __builtin_isunordered(a, b) ? produced_nan<T>() : b > a ? b : a;
}
template <class T> inline T minimum_plain(T a, T b) {
    return __builtin_isunordered(a, b) ? produced_nan<T>() : b < a ? b : a;
}
template <class T> inline T fmax_plain(T a, T b) { return a != a ? b : b != b ? a : b > a ? b : a; }
template <class T> inline T fmin_plain(T a, T b) { return a != a ? b : b != b ? a : b < a ? b : a; }

inline float fmaxf_(float a, float b) { return detail::maximum(a, b, produced_nan_f); }
inline float fminf_(float a, float b) { return detail::minimum(a, b, produced_nan_f); }
inline double fmaxd(double a, double b) { return detail::maximum(a, b, produced_nan_d); }
inline double fmind(double a, double b) { return detail::minimum(a, b, produced_nan_d); }

inline float fmaxf_skip(float a, float b) { return detail::skip_nan_maximum(a, b); }
inline float fminf_skip(float a, float b) { return detail::skip_nan_minimum(a, b); }
inline double fmaxd_skip(double a, double b) { return detail::skip_nan_maximum(a, b); }
inline double fmind_skip(double a, double b) { return detail::skip_nan_minimum(a, b); }

inline float logaddexpf_(float x, float y) { return detail::log_add_exp<float, false>(x, y); }
inline float logaddexp2f_(float x, float y) { return detail::log_add_exp<float, true>(x, y); }
inline double logaddexpd(double x, double y) { return detail::log_add_exp<double, false>(x, y); }
inline double logaddexp2d(double x, double y) { return detail::log_add_exp<double, true>(x, y); }

inline float heavisidef(float x, float h0) { return detail::heaviside(x, h0, produced_nan_f); }
inline double heavisided(double x, double h0) { return detail::heaviside(x, h0, produced_nan_d); }

// Classification: tests on the representation; only isnan compares.
inline bool isnanf_(float a) { return a != a; }
inline bool isfinitef_(float a) { return detail::magnitude(a) < detail::float_bits<float>::exponent; }
inline bool isinff_(float a) { return detail::magnitude(a) == detail::float_bits<float>::exponent; }
inline bool signbitf(float a) { return std::bit_cast<std::uint32_t>(a) >> 31; }
inline bool isnand(double a) { return a != a; }
inline bool isfinited(double a) { return detail::magnitude(a) < detail::float_bits<double>::exponent; }
inline bool isinfd(double a) { return detail::magnitude(a) == detail::float_bits<double>::exponent; }
inline bool signbitd(double a) { return std::bit_cast<std::uint64_t>(a) >> 63; }

inline std::int32_t signi(std::int32_t a) { return detail::integer_sign(a); }
inline std::int32_t rinti(std::int32_t a) { return a; }
inline std::int32_t fabsi(std::int32_t a) { return detail::integer_abs(a); }
inline std::int64_t signl(std::int64_t a) { return detail::integer_sign(a); }
inline std::int64_t rintl(std::int64_t a) { return a; }
inline std::int64_t fabsl(std::int64_t a) { return detail::integer_abs(a); }

}  // namespace tarquil::kernels
