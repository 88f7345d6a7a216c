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

#include "base/limits.hpp"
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

template <class E, int Arity, int Index>
void vector_block(char* out, std::int64_t n, const char* a, std::int64_t a_step, const char* b,
                  std::int64_t b_step) {
    using V = Vec<E>;
    using T = typename V::type;
    constexpr int W = V::lanes;
    constexpr std::int64_t size = sizeof(E);
    const detail::entry_point entry = detail::vector_entries[Index];
    std::int64_t j = 0;
    if constexpr (Arity == 1) {
        const auto f = reinterpret_cast<T (*)(T)>(entry);
        if (a_step == size)
            for (; j + W <= n; j += W) V::store(out + j * size, f(V::load(a + j * size)));
        for (; j < n; j += W) {
            const int m = n - j < W ? static_cast<int>(n - j) : W;
            scatter<E>(out + j * size, f(gather<E>(a + j * a_step, a_step, m)), m);
        }
    } else {
        const auto f = reinterpret_cast<T (*)(T, T)>(entry);
        if (a_step == size && b_step == size)
            for (; j + W <= n; j += W)
                V::store(out + j * size, f(V::load(a + j * size), V::load(b + j * size)));
        for (; j < n; j += W) {
            const int m = n - j < W ? static_cast<int>(n - j) : W;
            const T x = gather<E>(a + j * a_step, a_step, m);
            const T y = gather<E>(b + j * b_step, b_step, m);
            scatter<E>(out + j * size, f(x, y), m);
        }
    }
}

// The flags that n dense results at out of the operands at a (and b) call for.
template <class E, int Arity>
unsigned block_errors(FlagRule rule, const char* out, std::int64_t n, const char* a, std::int64_t a_step,
                      const char* b, std::int64_t b_step) {
    unsigned errors = 0;
    for (std::int64_t j = 0; j < n; ++j) {
        E r, x, y = 0;
        std::memcpy(&r, out + j * std::int64_t(sizeof(E)), sizeof(E));
        std::memcpy(&x, a + j * a_step, sizeof(E));
        if constexpr (Arity == 2) std::memcpy(&y, b + j * b_step, sizeof(E));
        errors |= lane_errors(rule, r, x, y, Arity == 2);
    }
    return errors;
}

// out[j] = f(a[j]) or f(a[j], b[j]) over a block, f the entry point vector_entries[Index].
// The entry points' own flags are dropped; when they raised any, the loop raises those
// that the results call for. Results that would overwrite their operands go through a
// buffer first, so that the operands are still there to be looked at.
template <class E, int Arity, int Index>
void vector_loop(char* out, std::int64_t n, const char* a, std::int64_t a_step, const char* b,
                 std::int64_t b_step) {
    const FlagRule rule = detail::vector_rules[Index];
    constexpr std::int64_t size = sizeof(E);
    TierFlags flags;
    if (out != a && (Arity == 1 || out != b)) {
        vector_block<E, Arity, Index>(out, n, a, a_step, b, b_step);
        if (flags.kernels_raised()) flags.raise(block_errors<E, Arity>(rule, out, n, a, a_step, b, b_step));
        return;
    }
    alignas(64) char buffer[block_size * size];
    for (std::int64_t start = 0; start < n; start += block_size) {
        const std::int64_t m = n - start < block_size ? n - start : block_size;
        const char* x = a + start * a_step;
        const char* y = Arity == 2 ? b + start * b_step : b;
        vector_block<E, Arity, Index>(buffer, m, x, a_step, y, b_step);
        if (flags.kernels_raised()) flags.raise(block_errors<E, Arity>(rule, buffer, m, x, a_step, y, b_step));
        std::memcpy(out + start * size, buffer, m * size);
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
