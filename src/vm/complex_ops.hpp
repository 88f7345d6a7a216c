// Complex sums, differences and products in vector registers: each element as one
// 128-bit pair, and runs of contiguous elements two at a time in the AVX2 build.
//
// The textbook product (a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re) is formed
// from the two products pairs [a.re * b.re, a.re * b.im] and [a.im * b.im, a.im * b.re],
// each product rounded on its own, then one subtraction in the real lane and one
// addition in the imaginary lane, with the operands in the scalar formula's order: the
// results are the scalar formula's bit for bit, NaN signs and payloads included. Written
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

}  // namespace complex_simd
}  // namespace TARQUIL_ISA
}  // namespace tarquil
