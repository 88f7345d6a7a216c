// The kernels of fused chains, generated from the opcodes' functors: a tree type per
// shape and combination of operations (vm/fused_trees.hpp), and one element loop over
// it. Each element goes through the same IEEE operations, on the same operands in the
// same order, as the instructions the kernel replaces, so the results are the same bit
// for bit; only the intermediates stay in registers instead of temporaries.
#include "vm/fused.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>


#include "base/fpstatus.hpp"
#include "kernels/lanes.hpp"
#include "kernels/real.hpp"
#include "vm/complex_ops.hpp"
#include "vm/fused_trees.hpp"
#include "vm/loops.hpp"

namespace tarquil {
namespace TARQUIL_ISA {
namespace {

using namespace trees;

// out[j] = the tree at element j, written densely; block by block when a leaf is a
// constant, which holds one block of copies of its value.
template <class T, class Tree, std::size_t M>
void fused_loop(char* out, const char* const* leaves, std::int64_t n, unsigned constants) {
    constexpr std::int64_t size = sizeof(T);
    const std::int64_t part = constants ? block_size : n;
    for (std::int64_t start = 0; start < n; start += part) {
        const std::int64_t m = n - start < part ? n - start : part;
        std::array<const char*, M> p;
        for (std::size_t k = 0; k < M; ++k) p[k] = leaves[k] + (constants >> k & 1 ? 0 : start * size);
        char* const o = out + start * size;
        for (std::int64_t j = 0; j < m; ++j) store<T>(o + j * size, Tree::template at<T>(p, j));
    }
}

template <class T, template <int> class Shape, std::size_t... C>
constexpr std::array<fused_kernel, sizeof...(C)> table_of(std::index_sequence<C...>) {
    return {&fused_loop<T, typename Shape<int(C)>::tree, Shape<int(C)>::leaves>...};
}

template <class T, template <int> class Shape, FusedShape S>
constexpr auto table = table_of<T, Shape>(std::make_index_sequence<fused_code_count(S)>{});

template <class T> fused_kernel kernel_of(FusedShape shape, int code) {
    if (code < 0 || code >= fused_code_count(shape)) return nullptr;
    switch (shape) {
        case FusedShape::left2: return table<T, Left2, FusedShape::left2>[code];
        case FusedShape::right2: return table<T, Right2, FusedShape::right2>[code];
        case FusedShape::pair3: return table<T, Pair3, FusedShape::pair3>[code];
        case FusedShape::left3: return table<T, Left3, FusedShape::left3>[code];
        case FusedShape::chain4: return table<T, Chain4, FusedShape::chain4>[code];
        case FusedShape::select: return table<T, SelectShape, FusedShape::select>[code];
        default: return nullptr;
    }
}

// clip(x, lo, hi): the maximum and minimum instructions' own kernels on each element,
// in their order, over the fused loop; like their loops, it keeps the flags as they
// were (maximum and minimum raise none, NaN included).
struct ClipTree {
    template <class T> static T at(const std::array<const char*, 3>& p, std::int64_t j) {
        const std::int64_t size = sizeof(T);
        return kernels::minimum_plain(kernels::maximum_plain(load<T>(p[0] + j * size), load<T>(p[1] + j * size)),
                                      load<T>(p[2] + j * size));
    }
};

template <class T> void clip_kernel(char* out, const char* const* leaves, std::int64_t n, unsigned constants) {
    KeepFlags keep;
#if defined(__AVX__)
    if (constants == 0b110) {  // x an input, both bounds constants: a vector at a time
        using L = kernels::Lanes256<T>;
        constexpr std::int64_t size = sizeof(T);
        const T lo = load<T>(leaves[1]), hi = load<T>(leaves[2]);
        const typename L::V vlo = L::set(lo), vhi = L::set(hi), nan = L::set(kernels::produced_nan<T>());
        const char* x = leaves[0];
        std::int64_t j = 0;
        for (; j + L::lanes <= n; j += L::lanes) {
            const typename L::V t = kernels::min_max_lanes<T, 'M'>(L::load(x + j * size), vlo, nan);
            L::store(out + j * size, kernels::min_max_lanes<T, 'm'>(t, vhi, nan));
        }
        for (; j < n; ++j)
            store<T>(out + j * size, kernels::minimum_plain(kernels::maximum_plain(load<T>(x + j * size), lo), hi));
        return;
    }
#endif
    fused_loop<T, ClipTree, 3>(out, leaves, n, constants);
}

// abs(z): code 0 the C library's hypot of the parts, as the three instructions give it;
// codes 1 and 2 the vectorised modulus of the vector-math tiers (vm/complex_ops.hpp).
void modulus_libm(char* out, const char* const* leaves, std::int64_t n, unsigned) {
    const char* z = leaves[0];
    for (std::int64_t j = 0; j < n; ++j) {
        const complex128 v = load<complex128>(z + j * 16);
        store<double>(out + j * 8, std::hypot(v.re, v.im));
    }
}

void modulus_vector(char* out, const char* const* leaves, std::int64_t n, unsigned) {
    complex_simd::moduli(out, leaves[0], n);
}

// With AVX-512, in the AVX2 build only; elsewhere the plain vector form.
void modulus_avx512(char* out, const char* const* leaves, std::int64_t n, unsigned) {
#if defined(__AVX2__)
    complex_simd::moduli_avx512(out, leaves[0], n);
#else
    complex_simd::moduli(out, leaves[0], n);
#endif
}

}  // namespace

fused_kernel find_fused_kernel(const FusedPlan& plan) {
    if (plan.shape == FusedShape::modulus && plan.type == 'c')
        return plan.code == 0 ? &modulus_libm : plan.code == 1 ? &modulus_vector
                                              : plan.code == 2 ? &modulus_avx512 : nullptr;
    if (plan.shape == FusedShape::clip)
        return plan.type == 'f' ? &clip_kernel<float> : plan.type == 'd' ? &clip_kernel<double> : nullptr;
    if (plan.type == 'd') return kernel_of<double>(plan.shape, plan.code);
    if (plan.type == 'f') return kernel_of<float>(plan.shape, plan.code);
    return nullptr;
}

}  // namespace TARQUIL_ISA
}  // namespace tarquil
