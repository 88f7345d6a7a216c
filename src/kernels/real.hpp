// The real and integer kernels of the function tables that the C library does not
// supply: conjugate and sign of a real, a maximum and a minimum that propagate NaN,
// the classification predicates, and sign, round and absolute value of integers.
//
// A NaN that a kernel produces (rather than passes through) is the positive quiet NaN
// with an all-zero payload; the sign and payload of an input NaN are not carried over.
//
// signl, rintl and fabsl are overloads on 64-bit integers. They live in this namespace
// so that they never resolve to the C library's long-double functions of those names.
#pragma once

#include <bit>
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

inline float fmaxf_(float a, float b) { return detail::maximum(a, b, produced_nan_f); }
inline float fminf_(float a, float b) { return detail::minimum(a, b, produced_nan_f); }
inline double fmaxd(double a, double b) { return detail::maximum(a, b, produced_nan_d); }
inline double fmind(double a, double b) { return detail::minimum(a, b, produced_nan_d); }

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
