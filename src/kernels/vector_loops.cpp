// Block loops over the vector math library's entry points, compiled once per
// instruction-set level (TARQUIL_VECTOR_ISA: vec_avx512 with -mavx512f, vec_avx2 with
// -mavx2), so that the vector arguments and results travel in the registers that the
// entry points expect. Only kernels/vector_math.cpp calls into a level, and only on a
// processor that has its instructions. Everything here has internal linkage or lives
// in the level's own namespace, so that no code of a level stands in for portable code.
//
// A loop takes one vector of elements at a time: straight from the operands when they
// are contiguous and a whole vector remains, otherwise gathered through the operands'
// steps into an aligned local vector. A short last vector is padded with copies of its
// first element (a value the function handles on its fast path) and only its live
// results are written, so nothing is read or written past the block. The operands of
// a vector are read before its results are written, so a result register that is also
// an operand works in place.
#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "kernels/vector_math.hpp"

#ifndef TARQUIL_VECTOR_ISA
#error "TARQUIL_VECTOR_ISA names the instruction-set level of this build"
#endif

namespace tarquil::kernels::TARQUIL_VECTOR_ISA {
namespace {

// One vector of E elements at this level: its type, its lanes, unaligned load and store.
template <class E> struct Vec;
#if defined(__AVX512F__)
constexpr char abi_letter = 'e';
template <> struct Vec<double> {
    using type = __m512d;
    static constexpr int lanes = 8;
    static type load(const void* p) { return _mm512_loadu_pd(p); }
    static void store(void* p, type v) { _mm512_storeu_pd(p, v); }
};
template <> struct Vec<float> {
    using type = __m512;
    static constexpr int lanes = 16;
    static type load(const void* p) { return _mm512_loadu_ps(p); }
    static void store(void* p, type v) { _mm512_storeu_ps(p, v); }
};
#elif defined(__AVX2__)
constexpr char abi_letter = 'd';
template <> struct Vec<double> {
    using type = __m256d;
    static constexpr int lanes = 4;
    static type load(const void* p) { return _mm256_loadu_pd(static_cast<const double*>(p)); }
    static void store(void* p, type v) { _mm256_storeu_pd(static_cast<double*>(p), v); }
};
template <> struct Vec<float> {
    using type = __m256;
    static constexpr int lanes = 8;
    static type load(const void* p) { return _mm256_loadu_ps(static_cast<const float*>(p)); }
    static void store(void* p, type v) { _mm256_storeu_ps(static_cast<float*>(p), v); }
};
#else
#error "vector loops need AVX-512 or AVX2"
#endif

// The lanes of one vector taken from m elements (1 <= m <= lanes) at p, `step` bytes
// apart; the lanes from m on repeat the first element.
template <class E> typename Vec<E>::type gather(const char* p, std::int64_t step, int m) {
    E first;
    std::memcpy(&first, p, sizeof(E));
    alignas(64) E lane[Vec<E>::lanes];
    for (int k = 0; k < Vec<E>::lanes; ++k) lane[k] = first;
    for (int k = 1; k < m; ++k) std::memcpy(&lane[k], p + k * step, sizeof(E));
    return Vec<E>::load(lane);
}

// The first m results of a vector, written densely at out.
template <class E> void scatter(char* out, typename Vec<E>::type v, int m) {
    if (m == Vec<E>::lanes) {
        Vec<E>::store(out, v);
    } else {
        alignas(64) E lane[Vec<E>::lanes];
        Vec<E>::store(lane, v);
        std::memcpy(out, lane, m * sizeof(E));
    }
}

// The result vector r of operands x (and y) after the check of its first m lanes for
// the flags that they call for (kernels/tier_flags.hpp).
template <class E, int Arity>
inline typename Vec<E>::type checked(typename Vec<E>::type r, typename Vec<E>::type x, typename Vec<E>::type y,
                                     int m, FlagRule rule, TierFlags& flags) {
    using V = Vec<E>;
    alignas(64) E rl[V::lanes];
    V::store(rl, r);
    if (any_unusual(rl, m)) [[unlikely]] {
        alignas(64) E xl[V::lanes], yl[V::lanes];
        V::store(xl, x);
        if constexpr (Arity == 2) V::store(yl, y);
        flags.raise(vector_errors(rule, rl, xl, Arity == 2 ? yl : nullptr, m));
    }
    return r;
}

// out[j] = f(a[j]) or f(a[j], b[j]) over a block, f the entry point vector_entries[Index].
// The entry points' own flags are dropped; the loop raises those that the results call
// for (the padding lanes of a short vector are not looked at).
template <class E, int Arity, int Index>
void vector_loop(char* out, std::int64_t n, const char* a, std::int64_t a_step, const char* b,
                 std::int64_t b_step) {
    using V = Vec<E>;
    using T = typename V::type;
    constexpr int W = V::lanes;
    constexpr std::int64_t size = sizeof(E);
    const detail::entry_point entry = detail::vector_entries[Index];
    const FlagRule rule = detail::vector_rules[Index];
    TierFlags flags;
    std::int64_t j = 0;
    if constexpr (Arity == 1) {
        const auto f = reinterpret_cast<T (*)(T)>(entry);
        if (a_step == size)
            for (; j + W <= n; j += W) {
                const T x = V::load(a + j * size);
                V::store(out + j * size, checked<E, 1>(f(x), x, x, W, rule, flags));
            }
        for (; j < n; j += W) {
            const int m = n - j < W ? static_cast<int>(n - j) : W;
            const T x = gather<E>(a + j * a_step, a_step, m);
            scatter<E>(out + j * size, checked<E, 1>(f(x), x, x, m, rule, flags), m);
        }
    } else {
        const auto f = reinterpret_cast<T (*)(T, T)>(entry);
        if (a_step == size && b_step == size)
            for (; j + W <= n; j += W) {
                const T x = V::load(a + j * size);
                const T y = V::load(b + j * size);
                V::store(out + j * size, checked<E, 2>(f(x, y), x, y, W, rule, flags));
            }
        for (; j < n; j += W) {
            const int m = n - j < W ? static_cast<int>(n - j) : W;
            const T x = gather<E>(a + j * a_step, a_step, m);
            const T y = gather<E>(b + j * b_step, b_step, m);
            scatter<E>(out + j * size, checked<E, 2>(f(x, y), x, y, m, rule, flags), m);
        }
    }
}

// The element type and arity of the entry point at an index.
template <int Index> constexpr block_loop loop_at() {
    using namespace detail;
    constexpr int row = Index / vector_slots;
    if constexpr (Index == power_f_index) return &vector_loop<float, 2, Index>;
    else if constexpr (Index == power_d_index) return &vector_loop<double, 2, Index>;
    else if constexpr (vector_tables[row] == static_cast<int>(Table::ff)) return &vector_loop<float, 1, Index>;
    else if constexpr (vector_tables[row] == static_cast<int>(Table::dd)) return &vector_loop<double, 1, Index>;
    else if constexpr (vector_tables[row] == static_cast<int>(Table::fff)) return &vector_loop<float, 2, Index>;
    else return &vector_loop<double, 2, Index>;
}

template <std::size_t... K> constexpr detail::VectorLoops make_loops(std::index_sequence<K...>) {
    return {abi_letter, Vec<float>::lanes, Vec<double>::lanes, {loop_at<static_cast<int>(K)>()...}};
}

}  // namespace

// Constant-initialised: no code of this level runs at load.
extern constinit const detail::VectorLoops loops = make_loops(std::make_index_sequence<detail::entry_count>{});

}  // namespace tarquil::kernels::TARQUIL_VECTOR_ISA
