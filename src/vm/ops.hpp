// Element semantics of the opcodes: one small functor per operation. The element loops
// (vm/loops.hpp) call them once per position; the opcode table (program/opcodes.def)
// says which functor an opcode uses and with which element types.
//
// Integer arithmetic wraps and never traps: it is done on the unsigned type of the same
// width, and the cases that would trap in hardware (a zero divisor, the most negative
// value divided by -1) are given defined results before the division happens.
//
// Complex arithmetic works on the two parts in double precision with the textbook
// formulas as written (no fused multiply-add, no rescaling against overflow), except
// division, which scales its divisor as NumPy does (kernels::complex_quotient).
#pragma once

#include "vm/isa.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "base/fpstatus.hpp"
#include "base/types.hpp"
#include "kernels/complex.hpp"
#include "kernels/strings.hpp"
#include "vm/complex_ops.hpp"

namespace tarquil {
inline namespace TARQUIL_ISA {
namespace ops {

// Markers for the opcode table: no work at all, and opcodes this interpreter does not
// run (they stop the program as a bad opcode).
struct Noop {};
struct Unsupported {};

// The func_* opcodes: a call through the function table of the opcode's signature,
// whose block loop (kernels/functions.hpp) runs the whole block.
struct Function {};

template <class T> using unsigned_t = std::make_unsigned_t<T>;
template <class T> inline constexpr bool is_int = std::is_integral_v<T>;
template <class T> inline constexpr T min_of = std::numeric_limits<T>::min();
template <class T> inline constexpr T max_of = std::numeric_limits<T>::max();
template <class T> inline constexpr unsigned width_of = sizeof(T) * 8;

// Copies and casts: the loop converts the functor's result to the result type, so a
// cast is the identity here (int to float rounds to nearest, int to long sign-extends).
struct Copy {
    template <class T> T operator()(T a) const { return a; }
};
using Cast = Copy;

// int from bool: the byte taken as a signed 8-bit number.
struct CastSignedByte {
    std::int32_t operator()(std::uint8_t a) const { return static_cast<std::int8_t>(a); }
};

// ones_like_*: reads nothing.
struct One {
    int operator()() const { return 1; }
};

// Bools: any non-zero byte is true; results are 0 or 1.
struct LogicalNot {
    bool operator()(std::uint8_t a) const { return a == 0; }
};
struct LogicalAnd {
    bool operator()(std::uint8_t a, std::uint8_t b) const { return (a != 0) & (b != 0); }
};
struct LogicalOr {
    bool operator()(std::uint8_t a, std::uint8_t b) const { return (a != 0) | (b != 0); }
};
struct LogicalXor {
    bool operator()(std::uint8_t a, std::uint8_t b) const { return (a != 0) != (b != 0); }
};

// Comparisons. On bools they compare raw bytes; on floats they are IEEE comparisons
// (false with a NaN operand, except "not equal"), quiet ones: a NaN raises no flag.
// `lanes` is the same comparison of two vectors of ints, longs, floats or doubles as a
// mask of integer lanes, for the comparison loop (vm/loops.hpp, map_compare); float
// equality and its negation are quiet predicates of their own.
template <class V> using lane_t = std::remove_cvref_t<decltype(std::declval<V>()[0])>;
struct Greater {
    template <class T> bool operator()(T a, T b) const { return quiet_greater(a, b); }
    template <class V> static auto lanes(V a, V b) {
        if constexpr (std::is_floating_point_v<lane_t<V>>) return quiet_order_lanes<false>(a, b);
        else return a > b;
    }
};
struct GreaterEqual {
    template <class T> bool operator()(T a, T b) const { return quiet_greater_equal(a, b); }
    template <class V> static auto lanes(V a, V b) {
        if constexpr (std::is_floating_point_v<lane_t<V>>) return quiet_order_lanes<true>(a, b);
        else return a >= b;
    }
};
struct Equal {
    template <class T> bool operator()(T a, T b) const { return a == b; }
    bool operator()(complex128 a, complex128 b) const { return (a.re == b.re) & (a.im == b.im); }
    template <class V> static auto lanes(V a, V b) { return a == b; }
};
struct NotEqual {
    template <class T> bool operator()(T a, T b) const { return a != b; }
    bool operator()(complex128 a, complex128 b) const { return (a.re != b.re) | (a.im != b.im); }
    template <class V> static auto lanes(V a, V b) { return a != b; }
};

// Selection: x where the condition byte is non-zero, else y, bit for bit.
struct Where {
    template <class T> T operator()(std::uint8_t c, T x, T y) const { return c ? x : y; }
    // The same choice for reals through a mask of their bits: the form that the compiler
    // vectorises where the condition is a comparison in the same loop (a conditional over
    // a floating-point comparison stays a branch there). The plain form is faster where
    // the condition is a byte read from memory.
    template <class T> static T masked(std::uint8_t c, T x, T y) {
        static_assert(std::is_floating_point_v<T>);
        using U = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
        static_assert(sizeof(U) == sizeof(T));
        const U mask = U(0) - U(c != 0);
        return std::bit_cast<T>((std::bit_cast<U>(x) & mask) | (std::bit_cast<U>(y) & ~mask));
    }
};

struct Negate {
    template <class T> T operator()(T a) const {
        if constexpr (is_int<T>) return static_cast<T>(unsigned_t<T>(0) - unsigned_t<T>(a));
        else return -a;  // flips the sign bit, of zeros and NaNs too
    }
    complex128 operator()(complex128 a) const { return {-a.re, -a.im}; }
};
struct Add {
    template <class T> T operator()(T a, T b) const {
        if constexpr (is_int<T>) return static_cast<T>(unsigned_t<T>(a) + unsigned_t<T>(b));
        else return a + b;
    }
    complex128 operator()(complex128 a, complex128 b) const { return {a.re + b.re, a.im + b.im}; }
    static void complex_block(char* out, const char* a, std::int64_t a_step, const char* b, std::int64_t b_step,
                              std::int64_t n) {
        complex_simd::run(complex_simd::Sum{}, out, a, a_step, b, b_step, n);
    }
};
struct Subtract {
    template <class T> T operator()(T a, T b) const {
        if constexpr (is_int<T>) return static_cast<T>(unsigned_t<T>(a) - unsigned_t<T>(b));
        else return a - b;
    }
    complex128 operator()(complex128 a, complex128 b) const { return {a.re - b.re, a.im - b.im}; }
    static void complex_block(char* out, const char* a, std::int64_t a_step, const char* b, std::int64_t b_step,
                              std::int64_t n) {
        complex_simd::run(complex_simd::Difference{}, out, a, a_step, b, b_step, n);
    }
};
struct Multiply {
    template <class T> T operator()(T a, T b) const {
        if constexpr (is_int<T>) return static_cast<T>(unsigned_t<T>(a) * unsigned_t<T>(b));
        else return a * b;
    }
    // The textbook product, in vector registers (vm/complex_ops.hpp).
    complex128 operator()(complex128 a, complex128 b) const { return complex_simd::product(a, b); }
    // Contiguous or repeated complex operands: the product over the whole run.
    static void complex_block(char* out, const char* a, std::int64_t a_step, const char* b, std::int64_t b_step,
                              std::int64_t n) {
        complex_simd::run(complex_simd::Product{}, out, a, a_step, b, b_step, n);
    }
};

// Integer division rounds toward zero; a zero divisor gives 0, and the one quotient
// that does not fit (the most negative value by -1) wraps to the most negative value.
// Both raise a floating-point flag, as in NumPy: divide by zero, and overflow.
template <class T> inline T divide_by_zero() {
    fp_raise_divide();
    return 0;
}
template <class T> inline T divide_by_minus_one(T a) {
    if (a == min_of<T>) [[unlikely]] fp_raise_overflow();
    return static_cast<T>(unsigned_t<T>(0) - unsigned_t<T>(a));
}
struct Divide {
    static constexpr bool parts_apart = true;  // the complex quotient vectorises exactly
    template <class T> T operator()(T a, T b) const {
        if constexpr (is_int<T>) {
            if (b == 0) [[unlikely]] return divide_by_zero<T>();
            if (b == -1) return divide_by_minus_one(a);
            return a / b;
        } else {
            return a / b;
        }
    }
    // Scaled as NumPy scales it, by the one complex quotient of the kernels.
    complex128 operator()(complex128 a, complex128 b) const { return kernels::complex_quotient(a, b); }
};

// Floored division: integers round toward minus infinity (zero divisor: 0; the most
// negative value by -1 wraps); floats floor the quotient rounded to their precision.
struct FloorDivide {
    template <class T> T operator()(T a, T b) const {
        if constexpr (is_int<T>) {
            if (b == 0) [[unlikely]] return divide_by_zero<T>();
            if (b == -1) return divide_by_minus_one(a);
            T q = a / b;
            if (a % b != 0 && ((a < 0) != (b < 0))) --q;
            return q;
        } else {
            return std::floor(a / b);
        }
    }
};

// Floored remainder: zero or of the sign of b. Integers: a zero divisor gives 0 and
// raises the divide-by-zero flag (-1 gives 0 too, quietly). Floats: a - floor(a / b) * b,
// each step rounded.
struct Modulo {
    template <class T> T operator()(T a, T b) const {
        if constexpr (is_int<T>) {
            if (b == 0) [[unlikely]] return divide_by_zero<T>();
            if (b == -1) return 0;
            T r = a % b;
            if (r != 0 && ((r < 0) != (b < 0))) r = static_cast<T>(r + b);
            return r;
        } else {
            T q = std::floor(a / b);
            T m = q * b;
            return a - m;
        }
    }
};

// Integer power. A negative exponent gives a itself for a in {-1, 0, 1} and 0 for every
// other base. Otherwise the power is computed exactly by repeated squaring in unsigned
// arithmetic, so a result outside the type's range wraps modulo 2^width, as NumPy's
// integer power does (and as the narrow types computed in these registers need).
struct Power {
    template <class T> T operator()(T a, T b) const {
        if constexpr (is_int<T>) {
            if (b < 0) return (a == -1 || a == 0 || a == 1) ? a : T(0);
            using U = unsigned_t<T>;
            U base = U(a), r = 1, e = U(b);
            while (e) {
                if (e & 1) r *= base;
                e >>= 1;
                base *= base;
            }
            return static_cast<T>(r);
        } else {
            return std::pow(a, b);  // powf for float, pow for double
        }
    }
};

// The real powers: the C library's powf and pow element by element, unless the call's
// vector math runs the whole block (vm/interpreter.cpp).
struct RealPower : Power {};

// Shifts take the count as unsigned. Left: counts above width - 1 give 0. Right:
// arithmetic, counts limited to width - 1 (so negative counts shift by width - 1).
struct ShiftLeft {
    template <class T> T operator()(T a, T b) const {
        auto count = static_cast<unsigned_t<T>>(b);
        if (count > width_of<T> - 1) return 0;
        return static_cast<T>(unsigned_t<T>(a) << count);
    }
};
struct ShiftRight {
    template <class T> T operator()(T a, T b) const {
        auto count = static_cast<unsigned_t<T>>(b);
        if (count > width_of<T> - 1) count = width_of<T> - 1;
        return static_cast<T>(a >> count);
    }
};

struct BitNot {
    template <class T> T operator()(T a) const { return static_cast<T>(~a); }
};
struct BitAnd {
    template <class T> T operator()(T a, T b) const { return static_cast<T>(a & b); }
};
struct BitOr {
    template <class T> T operator()(T a, T b) const { return static_cast<T>(a | b); }
};
struct BitXor {
    template <class T> T operator()(T a, T b) const { return static_cast<T>(a ^ b); }
};

// The processor's correctly rounded square root (no errno, so no library call).
struct SquareRoot {
    template <class T> T operator()(T a) const { return std::sqrt(a); }
};

// The parts of a complex value, and a complex value from its parts.
struct RealPart {
    double operator()(complex128 a) const { return a.re; }
};
struct ImagPart {
    double operator()(complex128 a) const { return a.im; }
};
struct MakeComplex {
    complex128 operator()(double re, double im) const { return {re, im}; }
};

// Reductions: the fold of one value v into an accumulator a. Sums and products wrap for
// integers; the float minimum and maximum take a NaN accumulator for empty, so NaN
// values are passed over once it holds a number. A value replaces the accumulator only
// when strictly smaller (larger): of equal values the first stays.
struct Fold {};
struct FoldSum : Fold {
    template <class T> T operator()(T a, T v) const { return Add{}(a, v); }
};
struct FoldProd : Fold {
    template <class T> T operator()(T a, T v) const { return Multiply{}(a, v); }
};
// A float accumulator that is NaN is empty and takes the value; otherwise the value
// replaces it only when strictly smaller (larger), so of equal values, and of +0.0 and
// -0.0, the first stays. Written as one select of two comparisons, without a branch,
// so that the folds vectorise.
template <class T> inline T select_by_mask(bool take, T v, T a) {
    using U = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
    U bv, ba;
    std::memcpy(&bv, &v, sizeof(T));
    std::memcpy(&ba, &a, sizeof(T));
    const U mask = U(0) - U(take);
    const U r = (bv & mask) | (ba & ~mask);
    T out;
    std::memcpy(&out, &r, sizeof(T));
    return out;
}
struct FoldMin : Fold {
    template <class T> T operator()(T a, T v) const {
        if constexpr (is_int<T>) return v < a ? v : a;
        else return select_by_mask(quiet_less(v, a) | (a != a), v, a);
    }
};
struct FoldMax : Fold {
    template <class T> T operator()(T a, T v) const {
        if constexpr (is_int<T>) return v > a ? v : a;
        else return select_by_mask(quiet_greater(v, a) | (a != a), v, a);
    }
};

// Byte strings. Their handlers address elements through the registers' steps and
// widths instead of the dense element loops; the tag marks them.
struct StringKernel {};

// Copies the source element into the result element, cut to the result's width or
// padded with NULs up to it.
struct StringCopy : StringKernel {};

template <class Order> struct StringCompare : StringKernel {
    bool operator()(bytes_view a, bytes_view b) const {
        return Order{}(stringcmp(a.data, b.data, a.size, b.size), 0);
    }
};
using StringGreater = StringCompare<Greater>;
using StringGreaterEqual = StringCompare<GreaterEqual>;
using StringEqual = StringCompare<Equal>;
using StringNotEqual = StringCompare<NotEqual>;

struct StringContains : StringKernel {
    bool operator()(bytes_view haystack, bytes_view needle) const {
        return stringcontains(haystack.data, needle.data, haystack.size, needle.size) != 0;
    }
};

// Whether the opcodes of functor K are element loops that run over any number of
// elements: the plain loops (vm/loops.hpp) and the function calls and real powers,
// whose block loops (those of every vector-math tier) take any length; not the
// markers, the byte strings or the folds.
template <class K>
inline constexpr bool plain_elementwise =
    !std::is_same_v<K, Noop> && !std::is_same_v<K, Unsupported> && !std::is_base_of_v<StringKernel, K> &&
    !std::is_base_of_v<Fold, K>;

}  // namespace ops
}  // namespace TARQUIL_ISA
}  // namespace tarquil
