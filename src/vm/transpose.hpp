// Transposes of reduction_lanes rows of contiguous values in AVX registers: both the
// staging copy of the lanes form and the folds that read the rows directly take the
// values of the rows index by index from them.
#pragma once

#include "vm/isa.hpp"

#if defined(__AVX__)
#include <immintrin.h>

#include <cstdint>

namespace tarquil {
inline namespace TARQUIL_ISA {

// Indices j .. j + 3 of eight rows of doubles (row l at src + l * position_step): v[q]
// holds index j + q of rows 0-3 and v[4 + q] index j + q of rows 4-7.
[[gnu::always_inline]] inline void transpose_rows_8x4(const char* src, std::int64_t position_step, std::int64_t j,
                                                      __m256d v[8]) {
    auto row = [&](int l) { return _mm256_loadu_pd(reinterpret_cast<const double*>(src + l * position_step) + j); };
    for (int half = 0; half < 2; ++half) {
        const int l = 4 * half;
        const __m256d r0 = row(l), r1 = row(l + 1), r2 = row(l + 2), r3 = row(l + 3);
        const __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
        const __m256d t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
        v[l] = _mm256_permute2f128_pd(t0, t2, 0x20);
        v[l + 1] = _mm256_permute2f128_pd(t1, t3, 0x20);
        v[l + 2] = _mm256_permute2f128_pd(t0, t2, 0x31);
        v[l + 3] = _mm256_permute2f128_pd(t1, t3, 0x31);
    }
}

// Indices j .. j + 7 of eight rows of floats: v[q] holds index j + q of rows 0-7.
[[gnu::always_inline]] inline void transpose_rows_8x8(const char* src, std::int64_t position_step, std::int64_t j,
                                                      __m256 v[8]) {
    __m256 r[8], t[8], u[8];
    for (int l = 0; l < 8; ++l) r[l] = _mm256_loadu_ps(reinterpret_cast<const float*>(src + l * position_step) + j);
    for (int l = 0; l < 8; l += 2) {
        t[l] = _mm256_unpacklo_ps(r[l], r[l + 1]);
        t[l + 1] = _mm256_unpackhi_ps(r[l], r[l + 1]);
    }
    for (int l = 0; l < 8; l += 4) {
        u[l] = _mm256_shuffle_ps(t[l], t[l + 2], 0x44);
        u[l + 1] = _mm256_shuffle_ps(t[l], t[l + 2], 0xEE);
        u[l + 2] = _mm256_shuffle_ps(t[l + 1], t[l + 3], 0x44);
        u[l + 3] = _mm256_shuffle_ps(t[l + 1], t[l + 3], 0xEE);
    }
    // u[q] holds index q (low half) and q + 4 (high half) of rows 0-3, u[q + 4] of rows 4-7.
    for (int q = 0; q < 4; ++q) {
        v[q] = _mm256_permute2f128_ps(u[q], u[q + 4], 0x20);
        v[q + 4] = _mm256_permute2f128_ps(u[q], u[q + 4], 0x31);
    }
}

// Indices j .. j + 32 / sizeof(T) - 1 of eight rows of T (double or float), written
// index-major to dst: index j + q of row l becomes dst[q * 8 + l].
template <class T>
[[gnu::always_inline]] inline void transpose_rows_to(T* dst, const char* src, std::int64_t position_step,
                                                     std::int64_t j) {
    if constexpr (sizeof(T) == 8) {
        __m256d v[8];
        transpose_rows_8x4(src, position_step, j, v);
        for (int q = 0; q < 4; ++q) {
            _mm256_storeu_pd(dst + q * 8, v[q]);
            _mm256_storeu_pd(dst + q * 8 + 4, v[q + 4]);
        }
    } else {
        __m256 v[8];
        transpose_rows_8x8(src, position_step, j, v);
        for (int q = 0; q < 8; ++q) _mm256_storeu_ps(dst + q * 8, v[q]);
    }
}

}  // namespace TARQUIL_ISA
}  // namespace tarquil
#endif
