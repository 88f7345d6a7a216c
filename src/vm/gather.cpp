// The staging copy of the lanes form: the values of reduction_lanes result elements,
// regrouped index-major so that one block holds, for each index along the reduced axis
// in turn, one value of each. Built with the interpreter for every instruction-set
// level, so that the copy uses the widest vectors the processor has.
#include "vm/gather.hpp"

#include <cstdint>
#include <cstring>

#include "vm/transpose.hpp"
#include "vm/vm_params.hpp"

namespace tarquil {
namespace TARQUIL_ISA {
namespace {

constexpr int W = reduction_lanes;
static_assert(W == 8, "the transposes regroup eight rows");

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
// Eight rows of contiguous doubles or floats, 32 bytes of each row at a time.
template <class T>
void gather_contiguous(char* dst, const char* src, std::int64_t position_step, std::int64_t count) {
    constexpr std::int64_t per = 32 / sizeof(T);
    auto* out = reinterpret_cast<T*>(dst);
    std::int64_t j = 0;
    for (; j + per <= count; j += per) transpose_rows_to(out + j * W, src, position_step, j);
    for (; j < count; ++j)
        for (int l = 0; l < W; ++l)
            std::memcpy(dst + (j * W + l) * sizeof(T), src + l * position_step + j * sizeof(T), sizeof(T));
}
#endif

}  // namespace

void stage_lanes(char* dst, const char* src, std::int64_t position_step, std::int64_t axis_step,
                 std::int64_t count, std::int64_t itemsize) {
    switch (itemsize) {
        case 1: return gather<1>(dst, src, position_step, axis_step, count);
        case 4:
#if defined(__AVX__)
            if (axis_step == 4) return gather_contiguous<float>(dst, src, position_step, count);
#endif
            return gather<4>(dst, src, position_step, axis_step, count);
        case 8:
#if defined(__AVX__)
            if (axis_step == 8) return gather_contiguous<double>(dst, src, position_step, count);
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
