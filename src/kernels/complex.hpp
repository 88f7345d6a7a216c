// The complex kernels of the function tables: 23 functions of one complex value, the
// complex power, and three predicates.
//
// Each is written with plain double arithmetic on the two parts and the C library's
// real functions, in one fixed form: that form decides the results at zeros,
// infinities and NaNs, so the formulas are neither rearranged nor rescaled. Real
// constants are added and subtracted as complex numbers, with their zero part: 1 - v
// is (1 - v.re, 0 - v.im), which is +0.0 in the imaginary part for either zero.
//
// A one-operand kernel reads its whole input before it writes its output, so the two
// may be the same value. pow_ccc allows its output to be its base, never its exponent.
#pragma once

#include "base/types.hpp"

namespace tarquil::kernels {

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
