// Vectors of floats and doubles for the loops that take the NaN-propagating maximum and
// minimum and C's fmax and fmin a vector at a time (kernels/function_loops.cpp and the
// fused clip of vm/fused.cpp). Only in builds with AVX vectors.
#pragma once

#if defined(__AVX__)
#include <immintrin.h>

#include "kernels/real.hpp"

namespace tarquil::kernels {

// maximum, minimum, fmax and fmin a vector at a time over contiguous operands (or one
// repeated): vmaxps(b, a) and vminps(b, a) give b where b > a (b < a), else a, and a
// where either is a NaN, so that with the produced NaN blended in where an operand is
// a NaN (maximum, minimum), or b where a is one (fmax, fmin), each lane is what the
// plain kernels of kernels/real.hpp give. Kind: 'M' maximum, 'm' minimum, 'F' fmax,
// 'f' fmin.
template <class T> struct Lanes256;
template <> struct Lanes256<float> {
    using V = __m256;
    static constexpr int lanes = 8;
    static V set(float v) { return _mm256_set1_ps(v); }
    static V load(const char* p) { return _mm256_loadu_ps(reinterpret_cast<const float*>(p)); }
    static void store(char* p, V v) { _mm256_storeu_ps(reinterpret_cast<float*>(p), v); }
    static V max(V b, V a) { return _mm256_max_ps(b, a); }
    static V min(V b, V a) { return _mm256_min_ps(b, a); }
    static V unordered(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_UNORD_Q); }
    static V blend(V x, V y, V mask) { return _mm256_blendv_ps(x, y, mask); }
};
template <> struct Lanes256<double> {
    using V = __m256d;
    static constexpr int lanes = 4;
    static V set(double v) { return _mm256_set1_pd(v); }
    static V load(const char* p) { return _mm256_loadu_pd(reinterpret_cast<const double*>(p)); }
    static void store(char* p, V v) { _mm256_storeu_pd(reinterpret_cast<double*>(p), v); }
    static V max(V b, V a) { return _mm256_max_pd(b, a); }
    static V min(V b, V a) { return _mm256_min_pd(b, a); }
    static V unordered(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_UNORD_Q); }
    static V blend(V x, V y, V mask) { return _mm256_blendv_pd(x, y, mask); }
};

template <class T, char Kind>
inline typename Lanes256<T>::V min_max_lanes(typename Lanes256<T>::V a, typename Lanes256<T>::V b,
                                             typename Lanes256<T>::V nan) {
    using L = Lanes256<T>;
    if constexpr (Kind == 'M') return L::blend(L::max(b, a), nan, L::unordered(a, b));
    else if constexpr (Kind == 'm') return L::blend(L::min(b, a), nan, L::unordered(a, b));
    else if constexpr (Kind == 'F') return L::blend(L::max(b, a), b, L::unordered(a, a));
    else return L::blend(L::min(b, a), b, L::unordered(a, a));
}

}  // namespace tarquil::kernels
#endif
