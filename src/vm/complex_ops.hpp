// Complex sums, differences and products in vector registers: each element as one
// 128-bit pair, and runs of contiguous elements two at a time in the AVX2 build.
//
// The textbook product (a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re) is formed
// from the two products pairs [a.re * b.re, a.re * b.im] and [a.im * b.im, a.im * b.re],
// each product rounded on its own, then one subtraction in the real lane and one
// addition in the imaginary lane, with the operands in the scalar formula's order: the
// results are the scalar formula's bit for bit (where both operands of a step are NaN,
// which payload goes on is the hardware's choice, for the scalar code as here). Written
// with intrinsics because GCC's own vectorisation of the scalar formula fuses the
// products into multiply-adds whatever -ffp-contract says.
#pragma once

#include "vm/isa.hpp"

#include <emmintrin.h>
#if defined(__SSE3__)
#include <pmmintrin.h>
#endif
#if defined(__AVX__)
#include <immintrin.h>
#endif

#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/types.hpp"

namespace tarquil {
inline namespace TARQUIL_ISA {
namespace complex_simd {

// [p.re - q.re, p.im + q.im]
[[gnu::always_inline]] inline __m128d sub_add(__m128d p, __m128d q) {
#if defined(__SSE3__)
    return _mm_addsub_pd(p, q);
#else
    return _mm_move_sd(_mm_add_pd(p, q), _mm_sub_pd(p, q));
#endif
}

[[gnu::always_inline]] inline __m128d product(__m128d a, __m128d b) {
    const __m128d re = _mm_unpacklo_pd(a, a), im = _mm_unpackhi_pd(a, a);
    const __m128d swapped = _mm_shuffle_pd(b, b, 1);  // [b.im, b.re]
    return sub_add(_mm_mul_pd(re, b), _mm_mul_pd(im, swapped));
}

[[gnu::always_inline]] inline __m128d load(const void* p) { return _mm_loadu_pd(static_cast<const double*>(p)); }
[[gnu::always_inline]] inline complex128 load_complex(const char* p) {
    complex128 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

[[gnu::always_inline]] inline complex128 product(complex128 a, complex128 b) {
    complex128 r;
    _mm_storeu_pd(&r.re, product(load(&a), load(&b)));
    return r;
}

#if defined(__AVX__)
// Two elements at once: the same lanes as product above, twice.
[[gnu::always_inline]] inline __m256d product(__m256d a, __m256d b) {
    const __m256d re = _mm256_movedup_pd(a), im = _mm256_permute_pd(a, 0xF);
    const __m256d swapped = _mm256_permute_pd(b, 0x5);
    return _mm256_addsub_pd(_mm256_mul_pd(re, b), _mm256_mul_pd(im, swapped));
}
#endif

// The sum and the difference, part by part.
struct Sum {
    template <class V> V operator()(V a, V b) const { return a + b; }
};
struct Difference {
    template <class V> V operator()(V a, V b) const { return a - b; }
};
struct Product {
    template <class V> V operator()(V a, V b) const { return product(a, b); }
};

// out[j] = op(a[j], b[j]) for n elements; `a_step` and `b_step` are 16 (the operand
// advances) or 0 (it repeats its first element).
template <class Op>
inline void run(Op op, char* out, const char* a, std::int64_t a_step, const char* b, std::int64_t b_step,
                std::int64_t n) {
    std::int64_t j = 0;
#if defined(__AVX__)
    auto pair = [](const char* p, std::int64_t step) {
        return step ? _mm256_loadu_pd(reinterpret_cast<const double*>(p))
                    : _mm256_broadcast_pd(reinterpret_cast<const __m128d*>(p));
    };
    for (; j + 2 <= n; j += 2) {
        const __m256d r = op(pair(a + j * a_step, a_step), pair(b + j * b_step, b_step));
        _mm256_storeu_pd(reinterpret_cast<double*>(out + j * 16), r);
    }
#endif
    for (; j < n; ++j)
        _mm_storeu_pd(reinterpret_cast<double*>(out + j * 16), op(load(a + j * a_step), load(b + j * b_step)));
}

// The modulus |z| = hypot(z.re, z.im), vectorised, for the vector-math tiers: within
// one ulp, and the same bits at every vector width and on every processor, since it is
// IEEE arithmetic only. When both parts lie in [2^-250, 2^250] in magnitude, with a
// the larger and b the smaller, h = sqrt(a * a + b * b) is corrected by one step,
// -(t1 + t2) / (2h), where t1 + t2 is the error of h * h against a * a + b * b formed
// from exact differences (Borges' correction without fused multiply-adds, in one of two
// forms by whether h <= 2b). In that range no step overflows, underflows or is invalid.
// Every other element (zero, subnormal, huge, infinite and NaN parts) takes the C
// library's hypot, so special values are its own bit for bit, flags included.
inline constexpr double modulus_top = 0x1p250, modulus_bottom = 0x1p-250;

// One element, as every lane computes it.
[[gnu::always_inline]] inline double modulus(double re, double im) {
    const double x = std::fabs(re), y = std::fabs(im);
    // Quiet comparisons: a NaN fails them without a flag.
    const bool in = std::isgreaterequal(x, modulus_bottom) && std::islessequal(x, modulus_top) &&
                    std::isgreaterequal(y, modulus_bottom) && std::islessequal(y, modulus_top);
    if (!in) return std::hypot(re, im);
    const double a = x < y ? y : x, b = x < y ? x : y;
    const double h = std::sqrt(a * a + b * b);
    // Both forms, then a choice without a branch (which mixed data would mispredict).
    const double d1 = h - b, d2 = h - a;
    const bool near = h <= b + b;
    const double t1 = near ? a * (d1 + d1 - a) : (d2 + d2) * (a - (b + b));
    const double t2 = near ? (d1 - (a - b) * 2.0) * d1 : (d2 * 4.0 - b) * b + d2 * d2;
    return h - (t1 + t2) / (h + h);
}

#if defined(__AVX__)
inline constexpr int modulus_lanes = 4;
// The moduli of 4 elements at z into out, when every part is in range; false (and
// nothing written) otherwise.
[[gnu::always_inline]] inline bool moduli4(char* out, const char* z) {
    const __m256d p = _mm256_loadu_pd(reinterpret_cast<const double*>(z));
    const __m256d q = _mm256_loadu_pd(reinterpret_cast<const double*>(z + 32));
    const __m256d sign = _mm256_set1_pd(-0.0);
    const __m256d x = _mm256_andnot_pd(sign, _mm256_unpacklo_pd(p, q));  // elements 0, 2, 1, 3
    const __m256d y = _mm256_andnot_pd(sign, _mm256_unpackhi_pd(p, q));
    // Quiet comparisons: a NaN fails them without a flag.
    const __m256d top = _mm256_set1_pd(modulus_top), bottom = _mm256_set1_pd(modulus_bottom);
    const __m256d x_in = _mm256_and_pd(_mm256_cmp_pd(x, top, _CMP_LE_OQ), _mm256_cmp_pd(x, bottom, _CMP_GE_OQ));
    const __m256d y_in = _mm256_and_pd(_mm256_cmp_pd(y, top, _CMP_LE_OQ), _mm256_cmp_pd(y, bottom, _CMP_GE_OQ));
    const __m256d in = _mm256_and_pd(x_in, y_in);
    if (_mm256_movemask_pd(in) != 0xF) return false;
    const __m256d a = _mm256_max_pd(x, y), b = _mm256_min_pd(x, y);
    const __m256d b2 = _mm256_add_pd(b, b);
    const __m256d h = _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(a, a), _mm256_mul_pd(b, b)));
    const __m256d near = _mm256_cmp_pd(h, b2, _CMP_LE_OQ);
    const __m256d d1 = _mm256_sub_pd(h, b), d2 = _mm256_sub_pd(h, a);
    const __m256d two = _mm256_set1_pd(2.0), four = _mm256_set1_pd(4.0);
    const __m256d t1 = _mm256_blendv_pd(_mm256_mul_pd(_mm256_add_pd(d2, d2), _mm256_sub_pd(a, b2)),
                                        _mm256_mul_pd(a, _mm256_sub_pd(_mm256_add_pd(d1, d1), a)), near);
    const __m256d t2 = _mm256_blendv_pd(
        _mm256_add_pd(_mm256_mul_pd(_mm256_sub_pd(_mm256_mul_pd(d2, four), b), b), _mm256_mul_pd(d2, d2)),
        _mm256_mul_pd(_mm256_sub_pd(d1, _mm256_mul_pd(_mm256_sub_pd(a, b), two)), d1), near);
    const __m256d m = _mm256_sub_pd(h, _mm256_div_pd(_mm256_add_pd(t1, t2), _mm256_add_pd(h, h)));
    _mm256_storeu_pd(reinterpret_cast<double*>(out), _mm256_permute4x64_pd(m, 0xD8));  // in element order
    return true;
}
#endif

// out[j] = |z[j]| for n contiguous complex values at z, one at a time.
inline void moduli_scalar(char* out, const char* z, std::int64_t n) {
    for (std::int64_t j = 0; j < n; ++j) {
        const complex128 v = load_complex(z + 16 * j);
        const double r = modulus(v.re, v.im);
        std::memcpy(out + 8 * j, &r, 8);
    }
}

// The same, a vector at a time where the build has them.
inline void moduli(char* out, const char* z, std::int64_t n) {
    std::int64_t j = 0;
#if defined(__AVX__)
    for (; j + modulus_lanes <= n; j += modulus_lanes)
        if (!moduli4(out + 8 * j, z + 16 * j)) [[unlikely]]
            moduli_scalar(out + 8 * j, z + 16 * j, modulus_lanes);
#endif
    moduli_scalar(out + 8 * j, z + 16 * j, n - j);
}

#if defined(__AVX2__)
// GCC's AVX-512 intrinsics start from an undefined vector, which its own warning
// takes for an uninitialised one when they are compiled for a target attribute.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// The same, 8 elements a vector, for processors with AVX-512: the lanes compute as above,
// so the results are the same bits.
[[gnu::target("avx512f"), gnu::always_inline]] inline bool moduli8(char* out, const char* z) {
    const __m512d p = _mm512_loadu_pd(reinterpret_cast<const double*>(z));
    const __m512d q = _mm512_loadu_pd(reinterpret_cast<const double*>(z + 64));
    const __m512i magnitude = _mm512_set1_epi64(0x7FFFFFFFFFFFFFFF);
    // elements 0, 4, 1, 5, 2, 6, 3, 7
    const __m512d x = _mm512_castsi512_pd(_mm512_and_epi64(_mm512_castpd_si512(_mm512_unpacklo_pd(p, q)), magnitude));
    const __m512d y = _mm512_castsi512_pd(_mm512_and_epi64(_mm512_castpd_si512(_mm512_unpackhi_pd(p, q)), magnitude));
    const __m512d top = _mm512_set1_pd(modulus_top), bottom = _mm512_set1_pd(modulus_bottom);
    const __mmask8 in = _mm512_cmp_pd_mask(x, top, _CMP_LE_OQ) & _mm512_cmp_pd_mask(x, bottom, _CMP_GE_OQ) &
                        _mm512_cmp_pd_mask(y, top, _CMP_LE_OQ) & _mm512_cmp_pd_mask(y, bottom, _CMP_GE_OQ);
    if (in != 0xFF) return false;
    const __m512d a = _mm512_max_pd(x, y), b = _mm512_min_pd(x, y);
    const __m512d b2 = _mm512_add_pd(b, b);
    const __m512d h = _mm512_sqrt_pd(_mm512_add_pd(_mm512_mul_pd(a, a), _mm512_mul_pd(b, b)));
    const __mmask8 near = _mm512_cmp_pd_mask(h, b2, _CMP_LE_OQ);
    const __m512d d1 = _mm512_sub_pd(h, b), d2 = _mm512_sub_pd(h, a);
    const __m512d two = _mm512_set1_pd(2.0), four = _mm512_set1_pd(4.0);
    const __m512d t1 = _mm512_mask_blend_pd(near, _mm512_mul_pd(_mm512_add_pd(d2, d2), _mm512_sub_pd(a, b2)),
                                            _mm512_mul_pd(a, _mm512_sub_pd(_mm512_add_pd(d1, d1), a)));
    const __m512d t2 = _mm512_mask_blend_pd(
        near, _mm512_add_pd(_mm512_mul_pd(_mm512_sub_pd(_mm512_mul_pd(d2, four), b), b), _mm512_mul_pd(d2, d2)),
        _mm512_mul_pd(_mm512_sub_pd(d1, _mm512_mul_pd(_mm512_sub_pd(a, b), two)), d1));
    const __m512d m = _mm512_sub_pd(h, _mm512_div_pd(_mm512_add_pd(t1, t2), _mm512_add_pd(h, h)));
    const __m512i order = _mm512_set_epi64(7, 5, 3, 1, 6, 4, 2, 0);
    _mm512_storeu_pd(reinterpret_cast<double*>(out), _mm512_permutexvar_pd(order, m));
    return true;
}

[[gnu::target("avx512f")]] inline void moduli_avx512(char* out, const char* z, std::int64_t n) {
    std::int64_t j = 0;
    for (; j + 8 <= n; j += 8) {
        if (!moduli8(out + 8 * j, z + 16 * j)) [[unlikely]]
            moduli_scalar(out + 8 * j, z + 16 * j, 8);
    }
    moduli(out + 8 * j, z + 16 * j, n - j);
}
#pragma GCC diagnostic pop
#endif

}  // namespace complex_simd
}  // namespace TARQUIL_ISA
}  // namespace tarquil
