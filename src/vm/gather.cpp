// The staging copy of the lanes form: the values of reduction_lanes result elements,
// regrouped index-major so that one block holds, for each index along the reduced axis
// in turn, one value of each. Built with the interpreter for every instruction-set
// level, so that the copy uses the widest vectors the processor has.
#include "vm/gather.hpp"

#include <cstdint>
#include <cstring>

#include "vm/vm_params.hpp"

#if defined(__AVX__)
#include <immintrin.h>
#endif

namespace tarquil {
namespace TARQUIL_ISA {
namespace {

constexpr int W = reduction_lanes;

template <std::size_t S>
void gather(char* dst, const char* src, std::int64_t position_step, std::int64_t axis_step, std::int64_t count) {
    const char* from[W];
    for (int l = 0; l < W; ++l) from[l] = src + l * position_step;
    auto copy = [&](std::int64_t step) {
        for (std::int64_t j = 0; j < count; ++j)
            for (int l = 0; l < W; ++l) std::memcpy(dst + (j * W + l) * std::int64_t(S), from[l] + j * step, S);
    };
    // Values along the reduced axis lie next to each other in the common case.
    if (axis_step == std::int64_t(S)) copy(std::int64_t(S));
    else copy(axis_step);
}

#if defined(__AVX__)
// Eight rows of contiguous 8-byte values, four indices at a time: two 4 x 4 transposes
// in registers, one for rows 0-3 and one for rows 4-7.
void gather_contiguous_8(char* dst, const char* src, std::int64_t position_step, std::int64_t count) {
    auto row = [&](int l, std::int64_t j) {
        return _mm256_loadu_pd(reinterpret_cast<const double*>(src + l * position_step) + j);
    };
    auto* out = reinterpret_cast<double*>(dst);
    std::int64_t j = 0;
    for (; j + 4 <= count; j += 4) {
        for (int half = 0; half < 2; ++half) {
            const int l = 4 * half;
            const __m256d r0 = row(l, j), r1 = row(l + 1, j), r2 = row(l + 2, j), r3 = row(l + 3, j);
            const __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
            const __m256d t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
            double* o = out + j * W + l;
            _mm256_storeu_pd(o, _mm256_permute2f128_pd(t0, t2, 0x20));
            _mm256_storeu_pd(o + W, _mm256_permute2f128_pd(t1, t3, 0x20));
            _mm256_storeu_pd(o + 2 * W, _mm256_permute2f128_pd(t0, t2, 0x31));
            _mm256_storeu_pd(o + 3 * W, _mm256_permute2f128_pd(t1, t3, 0x31));
        }
    }
    for (; j < count; ++j)
        for (int l = 0; l < W; ++l) std::memcpy(dst + (j * W + l) * 8, src + l * position_step + j * 8, 8);
}

// Eight rows of contiguous 4-byte values, eight indices at a time: one 8 x 8 transpose
// in registers.
void gather_contiguous_4(char* dst, const char* src, std::int64_t position_step, std::int64_t count) {
    auto* out = reinterpret_cast<float*>(dst);
    std::int64_t j = 0;
    for (; j + 8 <= count; j += 8) {
        __m256 r[W], t[W], u[W];
        for (int l = 0; l < W; ++l) r[l] = _mm256_loadu_ps(reinterpret_cast<const float*>(src + l * position_step) + j);
        for (int l = 0; l < W; l += 2) {
            t[l] = _mm256_unpacklo_ps(r[l], r[l + 1]);
            t[l + 1] = _mm256_unpackhi_ps(r[l], r[l + 1]);
        }
        for (int l = 0; l < W; l += 4) {
            u[l] = _mm256_shuffle_ps(t[l], t[l + 2], 0x44);
            u[l + 1] = _mm256_shuffle_ps(t[l], t[l + 2], 0xEE);
            u[l + 2] = _mm256_shuffle_ps(t[l + 1], t[l + 3], 0x44);
            u[l + 3] = _mm256_shuffle_ps(t[l + 1], t[l + 3], 0xEE);
        }
        // u[q] holds index q (low half) and q + 4 (high half) of rows 0-3, u[q + 4] of rows 4-7.
        float* o = out + j * W;
        for (int q = 0; q < 4; ++q) {
            _mm256_storeu_ps(o + q * W, _mm256_permute2f128_ps(u[q], u[q + 4], 0x20));
            _mm256_storeu_ps(o + (q + 4) * W, _mm256_permute2f128_ps(u[q], u[q + 4], 0x31));
        }
    }
    for (; j < count; ++j)
        for (int l = 0; l < W; ++l) std::memcpy(dst + (j * W + l) * 4, src + l * position_step + j * 4, 4);
}
#endif

}  // namespace

void stage_lanes(char* dst, const char* src, std::int64_t position_step, std::int64_t axis_step,
                 std::int64_t count, std::int64_t itemsize) {
    switch (itemsize) {
        case 1: return gather<1>(dst, src, position_step, axis_step, count);
        case 4:
#if defined(__AVX__)
            if (axis_step == 4) return gather_contiguous_4(dst, src, position_step, count);
#endif
            return gather<4>(dst, src, position_step, axis_step, count);
        case 8:
#if defined(__AVX__)
            if (axis_step == 8) return gather_contiguous_8(dst, src, position_step, count);
#endif
            return gather<8>(dst, src, position_step, axis_step, count);
        case 16: return gather<16>(dst, src, position_step, axis_step, count);
    }
    for (int l = 0; l < W; ++l)
        for (std::int64_t j = 0; j < count; ++j)
            std::memcpy(dst + (j * W + l) * itemsize, src + l * position_step + j * axis_step, itemsize);
}

}  // namespace TARQUIL_ISA
}  // namespace tarquil
