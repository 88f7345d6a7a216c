// The complex kernels of the function tables: 23 functions of one complex value, the
// complex power, and three predicates.
//
// Each is written with plain double arithmetic on the two parts and the C library's
// real functions, in one fixed form: that form decides the results at zeros,
// infinities and NaNs, so the formulas are not rearranged, and only the quotients
// scale. Real constants are added and subtracted as complex numbers, with their zero
// part: 1 - v is (1 - v.re, 0 - v.im), which is +0.0 in the imaginary part for either
// zero.
//
// A one-operand kernel reads its whole input before it writes its output, so the two
// may be the same value. pow_ccc allows its output to be its base, never its exponent.
//
// Every complex quotient (the division opcode, and so `reciprocal`, the negative
// powers, and the quotients inside arctan and arctanh) is complex_quotient below.
#pragma once

#include <bit>
#include <cstdint>

#include "base/types.hpp"

namespace tarquil::kernels {

// a / b scaled as NumPy scales it (Smith's method): with the larger part of b in
// magnitude as the pivot, rat = smaller / larger and scl = 1 / (larger + smaller * rat),
// so that no square of b's parts can overflow or underflow. For |b.re| >= |b.im|:
// ((a.re + a.im * rat) * scl, (a.im - a.re * rat) * scl); otherwise
// ((a.re * rat + a.im) * scl, (a.im * rat - a.re) * scl). A zero b gives
// (a.re / +0, a.im / +0): infinities, or NaN for a zero or NaN part. Infinite parts of
// b give NumPy's zeros, a NaN part of b (NaN, NaN).
//
// Both forms are one computation on chosen operands, and the choices are made on the
// bits, without comparisons or branches, so that the element loops vectorise (branches
// on the larger part would be mispredicted for every other element of mixed data). Of
// two magnitudes, the larger has the larger bits; a NaN part has larger bits than any
// number and is taken as the larger, where NumPy takes the second form: either gives
// (NaN, NaN). With no comparison, a NaN raises no flag (NumPy's comparison says invalid
// value); a zero divisor computes nothing from a's parts but the two quotients, so the
// flags are those of NumPy's steps, except that a zero divisor always divides by zero
// here. Always inlined: every instruction-set build of the interpreter inlines its own
// copy, none of which may stand in for another.
namespace quotient_bits {
using mask = std::uint64_t;
[[gnu::always_inline]] inline mask bits(double x) { return std::bit_cast<mask>(x); }
// x where m is all ones, y where it is zero.
[[gnu::always_inline]] inline double choose(mask m, double x, double y) {
    return std::bit_cast<double>((bits(x) & m) | (bits(y) & ~m));
}
// All ones when the top bit of v is set, else zero.
[[gnu::always_inline]] inline mask top_bit(mask v) { return mask(0) - (v >> 63); }
}  // namespace quotient_bits

[[gnu::always_inline]] inline complex128 complex_quotient(complex128 a, complex128 b) {
    using namespace quotient_bits;
    constexpr mask magnitude = ~mask(0) >> 1;
    const mask mr = bits(b.re) & magnitude, mi = bits(b.im) & magnitude;
    const mask zero = top_bit((mr | mi) - 1);  // both parts +-0
    const mask by_re = top_bit(mi - mr - 1);   // |b.re| >= |b.im|: mi - mr <= 0
    const double big = choose(by_re, b.re, b.im);
    const double small = choose(zero, 0.0, choose(by_re, b.im, b.re));
    const double p = choose(by_re, a.re, a.im);  // the part that is not multiplied by rat
    const double q = choose(by_re, a.im, a.re);
    const double pz = choose(zero, 0.0, p), qz = choose(zero, 0.0, q);
    const double rat = small / choose(zero, 1.0, big);
    const double scl = 1.0 / choose(zero, 0.0, big + small * rat);
    const double t = pz * rat;
    const double re = choose(zero, a.re, p + qz * rat);
    const double im = choose(zero, a.im, choose(by_re, q - t, t - q));
    return {re * scl, im * scl};
}

void sqrt_cc(const complex128* z, complex128* r);
void sin_cc(const complex128* z, complex128* r);
void cos_cc(const complex128* z, complex128* r);
void tan_cc(const complex128* z, complex128* r);
void arcsin_cc(const complex128* z, complex128* r);
void arccos_cc(const complex128* z, complex128* r);
void arctan_cc(const complex128* z, complex128* r);
void sinh_cc(const complex128* z, complex128* r);
void cosh_cc(const complex128* z, complex128* r);
void tanh_cc(const complex128* z, complex128* r);
void arcsinh_cc(const complex128* z, complex128* r);
void arccosh_cc(const complex128* z, complex128* r);
void arctanh_cc(const complex128* z, complex128* r);
void log_cc(const complex128* z, complex128* r);
void log1p_cc(const complex128* z, complex128* r);
void log10_cc(const complex128* z, complex128* r);
void log2_cc(const complex128* z, complex128* r);
void exp_cc(const complex128* z, complex128* r);
void expm1_cc(const complex128* z, complex128* r);
void absolute_cc(const complex128* z, complex128* r);
void conjugate_cc(const complex128* z, complex128* r);
void sign_cc(const complex128* z, complex128* r);
void round_cc(const complex128* z, complex128* r);

// a to the power b.
void pow_ccc(const complex128* a, const complex128* b, complex128* r);

bool isnan_bc(const complex128* z);
bool isfinite_bc(const complex128* z);
bool isinf_bc(const complex128* z);

}  // namespace tarquil::kernels
