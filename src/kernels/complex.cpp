// The complex kernels. Every kernel copies its operands into locals first and writes
// its output last, which makes it correct in place. Products are the textbook ones,
// without scaling, and quotients complex_quotient, scaled as NumPy's; no step is fused
// or reordered (the build forbids contraction, and this file is compiled without
// treating sin and cos of one argument as a single sincos call).
#include "kernels/complex.hpp"

#include <cmath>
#include <cstdint>

#include "kernels/real.hpp"

namespace tarquil::kernels {
namespace {

using cx = complex128;

// The square root of w. Both parts zero: w itself, signs of the zeros included. A NaN
// real part fails both comparisons and takes the last branch.
cx root(cx w) {
    const double a = w.re, b = w.im;
    if (a == 0 && b == 0) return w;
    const double t = std::sqrt((std::hypot(a, b) + std::fabs(a)) * 0.5);
    const double q = b / (t + t);
    if (a > 0) return {t, q};
    if (b >= 0) return {q, t};
    return {-q, -t};
}

// The logarithm of u: (log |u|, arg u).
cx logarithm(cx u) { return {std::log(std::hypot(u.re, u.im)), std::atan2(u.im, u.re)}; }

cx product(cx a, cx b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }

// z squared as (x*x - y*y, x*y + x*y).
cx square(cx z) { return {z.re * z.re - z.im * z.im, z.re * z.im + z.re * z.im}; }

// -i log(u) for the inverse sine and cosine: (arg u, -log |u|).
cx minus_i_log(cx u) { return {std::atan2(u.im, u.re), -std::log(std::hypot(u.re, u.im))}; }

constexpr double log10_e = 0.4342944819032518;
constexpr double log2_e = 1.4426950408889634;

// The part of tan or tanh that goes through sinh: sinh(2p) / d, where a p beyond +-20
// (strictly) gives +-1 / (exp(-+4p) + 1) instead.
double tangent_part(double p, double d) {
    if (p > 20.0) return 1.0 / (std::exp(-4.0 * p) + 1.0);
    if (p < -20.0) return -1.0 / (std::exp(4.0 * p) + 1.0);
    return std::sinh(p + p) / d;
}

}  // namespace

void sqrt_cc(const cx* z, cx* r) { *r = root(*z); }

void sin_cc(const cx* z, cx* r) {
    const double x = z->re, y = z->im;
    *r = {std::sin(x) * std::cosh(y), std::cos(x) * std::sinh(y)};
}

void cos_cc(const cx* z, cx* r) {
    const double x = z->re, y = z->im;
    *r = {std::cos(x) * std::cosh(y), (-std::sin(x)) * std::sinh(y)};
}

void tan_cc(const cx* z, cx* r) {
    const double x = z->re, y = z->im;
    const double d = std::cosh(y + y) + std::cos(x + x);
    *r = {std::sin(x + x) / d, tangent_part(y, d)};
}

// -i log(i z + sqrt(1 - z^2))
void arcsin_cc(const cx* z, cx* r) {
    const double x = z->re, y = z->im;
    const cx z2 = square(*z);
    const cx s = root({1 - z2.re, 0 - z2.im});
    *r = minus_i_log({s.re - y, s.im + x});
}

// -i log(z + i sqrt(1 - z^2))
void arccos_cc(const cx* z, cx* r) {
    const double x = z->re, y = z->im;
    const cx z2 = square(*z);
    const cx s = root({1 - z2.re, 0 - z2.im});
    *r = minus_i_log({x - s.im, y + s.re});
}

// (i/2) log((i + z) / (i - z)); an infinite logarithm gives a NaN real part.
void arctan_cc(const cx* z, cx* r) {
    const double x = z->re, y = z->im;
    const cx la = logarithm(complex_quotient({0 + x, 1 + y}, {0 - x, 1 - y}));
    *r = {0 * la.re - 0.5 * la.im, 0 * la.im + 0.5 * la.re};
}

void sinh_cc(const cx* z, cx* r) {
    const double x = z->re, y = z->im;
    *r = {std::sinh(x) * std::cos(y), std::cosh(x) * std::sin(y)};
}

void cosh_cc(const cx* z, cx* r) {
    const double x = z->re, y = z->im;
    *r = {std::cosh(x) * std::cos(y), std::sinh(x) * std::sin(y)};
}

void tanh_cc(const cx* z, cx* r) {
    const double x = z->re, y = z->im;
    const double d = std::cos(y + y) + std::cosh(x + x);
    *r = {tangent_part(x, d), std::sin(y + y) / d};
}

// log(z + sqrt(z^2 + 1))
void arcsinh_cc(const cx* z, cx* r) {
    const double x = z->re, y = z->im;
    const cx z2 = square(*z);
    const cx s = root({z2.re + 1, z2.im + 0});
    *r = logarithm({s.re + x, y + s.im});
}

// log(z + sqrt(z + 1) sqrt(z - 1))
void arccosh_cc(const cx* z, cx* r) {
    const double x = z->re, y = z->im;
    const cx s1 = root({1 + x, y + 0});
    const cx s2 = root({x - 1, y});
    const cx p = product(s1, s2);
    *r = logarithm({x + p.re, y + p.im});
}

// (1/2) log((1 + z) / (1 - z)); an infinite logarithm gives a NaN imaginary part.
void arctanh_cc(const cx* z, cx* r) {
    const double x = z->re, y = z->im;
    const cx la = logarithm(complex_quotient({1 + x, y + 0}, {1 - x, 0 - y}));
    *r = {0.5 * la.re - 0 * la.im, 0.5 * la.im + 0 * la.re};
}

void log_cc(const cx* z, cx* r) { *r = logarithm(*z); }

// log(1 + z) without special treatment of small z.
void log1p_cc(const cx* z, cx* r) { *r = logarithm({z->re + 1, z->im}); }

void log10_cc(const cx* z, cx* r) {
    const cx l = logarithm(*z);
    *r = {l.re * log10_e, l.im * log10_e};
}

void log2_cc(const cx* z, cx* r) {
    const cx l = logarithm(*z);
    *r = {l.re * log2_e, l.im * log2_e};
}

void exp_cc(const cx* z, cx* r) {
    const double x = z->re, y = z->im;
    const double e = std::exp(x);
    *r = {std::cos(y) * e, std::sin(y) * e};
}

// exp(z) - 1, with cos y - 1 formed as -2 sin^2(y/2).
void expm1_cc(const cx* z, cx* r) {
    const double x = z->re, y = z->im;
    const double s = std::sin(0.5 * y);
    *r = {std::cos(y) * std::expm1(x) + (-2 * s) * s, std::sin(y) * std::exp(x)};
}

// |z| from the sum of squares formed directly: it overflows where hypot would not.
void absolute_cc(const cx* z, cx* r) {
    const double x = z->re, y = z->im;
    *r = {std::sqrt(x * x + y * y), 0.0};
}

void conjugate_cc(const cx* z, cx* r) { *r = {z->re, -z->im}; }

// z / |z|; zero for zero, the produced NaN for a NaN part.
void sign_cc(const cx* z, cx* r) {
    const double x = z->re, y = z->im;
    if (x != x || y != y) {
        *r = {produced_nan_d, produced_nan_d};
        return;
    }
    const double m = std::sqrt(x * x + y * y);
    if (m == 0) *r = {0.0, 0.0};
    else *r = {x / m, y / m};
}

void round_cc(const cx* z, cx* r) { *r = {std::rint(z->re), std::rint(z->im)}; }

// Exponent zero: 1, whatever the base. Base zero: 0, whatever the exponent. A real
// integral exponent of magnitude up to 99: repeated squaring, then the reciprocal for
// a negative one. Everything else: exp(b log a).
void pow_ccc(const cx* a_in, const cx* b_in, cx* r) {
    cx a = *a_in;
    const cx b = *b_in;
    if (b.re == 0 && b.im == 0) {
        *r = {1.0, 0.0};
        return;
    }
    if (a.re == 0 && a.im == 0) {
        *r = {0.0, 0.0};
        return;
    }
    // The range test comes first, so that the conversion is always defined; it lets
    // through exactly the exponents whose truncation lies in [-99, 99].
    if (b.im == 0 && b.re > -100 && b.re < 100) {
        const auto n = static_cast<std::int64_t>(b.re);
        if (static_cast<double>(n) == b.re) {
            cx p = {1.0, 0.0};
            const std::int64_t m = n < 0 ? -n : n;
            for (std::int64_t bit = 1;;) {
                if (m & bit) p = product(p, a);
                bit <<= 1;
                if (bit > m) break;
                a = square(a);
            }
            if (b.re < 0) p = complex_quotient({1.0, 0.0}, p);
            *r = p;
            return;
        }
    }
    const cx la = logarithm(a);
    const double x = la.re * b.re - la.im * b.im;
    const double y = la.re * b.im + la.im * b.re;
    const double e = std::exp(x);
    *r = {e * std::cos(y), e * std::sin(y)};
}

bool isnan_bc(const cx* z) { return z->re != z->re || z->im != z->im; }
bool isfinite_bc(const cx* z) { return isfinited(z->re) && isfinited(z->im); }
bool isinf_bc(const cx* z) { return isinfd(z->re) || isinfd(z->im); }

}  // namespace tarquil::kernels
