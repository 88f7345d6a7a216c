// Element loops shared by every element-wise opcode: a template over the result type,
// the operand types and the functor. Operands are read through a byte step and the
// result is written densely. When every operand is contiguous the loop is a separate
// instance with the steps known at compile time, so that it vectorises; with a
// compile-time block length (the full-block interpreter) the trip count is fixed too.
#pragma once

#include "vm/isa.hpp"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include <array>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/types.hpp"

namespace tarquil {
inline namespace TARQUIL_ISA {

// Loads and stores go through memcpy: operands may be unaligned (NumPy hands through
// unaligned arrays), and the compiler turns these into plain moves. A complex value
// moves as one 16-byte integer, which keeps its loops scalar, or, with Apart, part by
// part, which lets them vectorise.
template <class T, bool Apart = false> inline T load(const char* p) {
    T v;
    if constexpr (Apart && std::is_same_v<T, complex128>) {
        std::memcpy(&v.re, p, sizeof(double));
        std::memcpy(&v.im, p + sizeof(double), sizeof(double));
    } else {
        std::memcpy(&v, p, sizeof(T));
    }
    return v;
}
template <class T, bool Apart = false> inline void store(char* p, T v) {
    if constexpr (Apart && std::is_same_v<T, complex128>) {
        std::memcpy(p, &v.re, sizeof(double));
        std::memcpy(p + sizeof(double), &v.im, sizeof(double));
    } else {
        std::memcpy(p, &v, sizeof(T));
    }
}

// Whether the element loops of functor F move complex values part by part: only for the
// functors that ask for it (a member `parts_apart`), because GCC vectorises the
// textbook complex product into fused multiply-adds whatever -ffp-contract says.
template <class F> inline constexpr bool parts_apart = requires { F::parts_apart; };

// A functor's value as the result type: a plain conversion, except that a real value
// becomes a complex one with a zero imaginary part.
template <class R, class V> inline R convert(V v) {
    if constexpr (std::is_same_v<R, complex128> && !std::is_same_v<V, complex128>)
        return complex128{static_cast<double>(v), 0.0};
    else
        return static_cast<R>(v);
}

template <std::size_t M> struct OperandBlock {
    std::array<const char*, M> ptr;
    std::array<std::int64_t, M> step;
};

template <class R, class... A, class F, std::size_t... K>
inline void map_contiguous(F f, char* out, std::int64_t n, const OperandBlock<sizeof...(A)>& in,
                           std::index_sequence<K...>) {
    [[maybe_unused]] const std::array<const char*, sizeof...(A)> p = in.ptr;
    for (std::int64_t j = 0; j < n; ++j)
        store<R, parts_apart<F>>(out + j * std::int64_t(sizeof(R)),
                                 convert<R>(f(load<A, parts_apart<F>>(p[K] + j * std::int64_t(sizeof(A)))...)));
}

template <class R, class... A, class F, std::size_t... K>
inline void map_strided(F f, char* out, std::int64_t n, const OperandBlock<sizeof...(A)>& in,
                        std::index_sequence<K...>) {
    [[maybe_unused]] const std::array<const char*, sizeof...(A)> p = in.ptr;
    [[maybe_unused]] const std::array<std::int64_t, sizeof...(A)> s = in.step;
    for (std::int64_t j = 0; j < n; ++j)
        store<R, parts_apart<F>>(out + j * std::int64_t(sizeof(R)),
                                 convert<R>(f(load<A, parts_apart<F>>(p[K] + j * s[K])...)));
}

// Operand K of element j: the value `value` when K is the repeated operand S, else
// read from its contiguous block.
template <std::size_t K, std::size_t S, class T, bool Apart, class V>
inline T operand_at(const char* p, std::int64_t j, const V& value) {
    if constexpr (K == S) return value;
    else return load<T, Apart>(p + j * std::int64_t(sizeof(T)));
}

// Operand S repeats one value (its step is 0: a constant, or a broadcast element), the
// others are contiguous. The value is read once, so the loop vectorises like the
// contiguous one and reads no more memory than it needs.
template <std::size_t S, class R, class... A, class F, std::size_t... K>
inline void map_repeated(F f, char* out, std::int64_t n, const OperandBlock<sizeof...(A)>& in,
                         std::index_sequence<K...>) {
    using V = std::tuple_element_t<S, std::tuple<A...>>;
    [[maybe_unused]] const std::array<const char*, sizeof...(A)> p = in.ptr;
    const V value = load<V>(p[S]);
    for (std::int64_t j = 0; j < n; ++j)
        store<R, parts_apart<F>>(out + j * std::int64_t(sizeof(R)),
                                 convert<R>(f(operand_at<K, S, A, parts_apart<F>>(p[K], j, value)...)));
}

// The one operand with step 0 when every other operand is contiguous, else -1.
template <class... A> inline int repeated_operand(const std::array<std::int64_t, sizeof...(A)>& step) {
    constexpr std::int64_t sizes[] = {std::int64_t(sizeof(A))...};
    int repeated = -1;
    for (std::size_t k = 0; k < sizeof...(A); ++k) {
        if (step[k] == sizes[k]) continue;
        if (step[k] != 0 || repeated >= 0) return -1;
        repeated = static_cast<int>(k);
    }
    return repeated;
}

template <class R, class... A, class F, std::size_t... S>
inline bool map_repeated_any(F f, char* out, std::int64_t n, const OperandBlock<sizeof...(A)>& in, int repeated,
                             std::index_sequence<S...>) {
    using Idx = std::index_sequence_for<A...>;
    return ((repeated == int(S) ? (map_repeated<S, R, A...>(f, out, n, in, Idx{}), true) : false) || ...);
}

// The widest vector register of the build.
#if defined(__AVX__)
inline constexpr int vector_bytes = 32;
#else
inline constexpr int vector_bytes = 16;
#endif

// Comparisons of ints, longs, floats or doubles into bools, a vector at a time through
// the functor's `lanes` (the compiler's own vectorisation of a float comparison signals
// invalid for a NaN, and of the NaN-free form does not happen at all; of the others it
// narrows the masks in more steps). Operand k is contiguous, or
// repeats one value when bit k of Repeated is set. Each step compares one vector's
// width of elements (32 with AVX2, 16 with SSE2) in as many vectors as that takes,
// narrows their masks to bytes of 0 or 1 and stores them at once; the last n % 32 (16)
// elements go one by one.
using lanes_probe [[gnu::vector_size(16)]] = float;
// SSE2 has no comparisons of 64-bit integers (the compiler would emulate them lane by
// lane): longs compare a vector at a time only in the AVX2 build.
#if defined(__AVX2__)
inline constexpr bool wide_compares = true;
#else
inline constexpr bool wide_compares = false;
#endif
template <class F> inline constexpr bool has_lanes = requires(lanes_probe v) { F::lanes(v, v); };
template <class F, class R, class A, class B>
inline constexpr bool compares_lanes = has_lanes<F> && std::is_same_v<R, std::uint8_t> && std::is_same_v<A, B> &&
                                       std::is_arithmetic_v<A> &&
                                       (sizeof(A) == 4 || std::is_floating_point_v<A> || (sizeof(A) == 8 && wide_compares));

// Stores the K masks m (K * per lanes of all ones or zeros, in order) as K * per bytes
// of 1 or 0.
template <int K, class M> [[gnu::always_inline]] inline void store_mask_bytes(char* out, const M (&m)[K]) {
    constexpr int per = sizeof(M) / sizeof(m[0][0]);
#if defined(__AVX2__)
    if constexpr (sizeof(M) == 32) {
        // One bit per element, then each bit spread to its byte.
        std::uint32_t bits = 0;
        for (int q = 0; q < K; ++q) {
            const unsigned part = per == 8 ? unsigned(_mm256_movemask_ps(reinterpret_cast<__m256>(m[q])))
                                           : unsigned(_mm256_movemask_pd(reinterpret_cast<__m256d>(m[q])));
            bits |= part << (q * per);
        }
        const __m256i spread = _mm256_shuffle_epi8(
            _mm256_set1_epi32(static_cast<int>(bits)),
            _mm256_setr_epi64x(0, 0x0101010101010101, 0x0202020202020202, 0x0303030303030303));
        const __m256i bit = _mm256_set1_epi64x(0x8040201008040201);
        const __m256i r = _mm256_min_epu8(_mm256_and_si256(spread, bit), _mm256_set1_epi8(1));
        std::memcpy(out, &r, sizeof r);
        return;
    }
#endif
#if defined(__SSE2__)
    if constexpr (sizeof(M) == 16) {
        // Saturating packs halve the lanes' width, in order within the one register. A
        // double's 64-bit lane is two equal 32-bit halves: one pack of two double masks
        // gives the 32-bit mask of their four elements.
        __m128i w[4];
        for (int q = 0; q < 4; ++q) {
            if constexpr (per == 4)
                w[q] = reinterpret_cast<__m128i>(m[q]);
            else
                w[q] = _mm_packs_epi32(reinterpret_cast<__m128i>(m[2 * q]), reinterpret_cast<__m128i>(m[2 * q + 1]));
        }
        __m128i bytes = _mm_packs_epi16(_mm_packs_epi32(w[0], w[1]), _mm_packs_epi32(w[2], w[3]));
        bytes = _mm_and_si128(bytes, _mm_set1_epi8(1));
        std::memcpy(out, &bytes, sizeof bytes);
        return;
    }
#endif
    for (int q = 0; q < K; ++q)
        for (int l = 0; l < per; ++l) out[q * per + l] = static_cast<char>(m[q][l] & 1);
}

template <std::int64_t N, unsigned Repeated, class T, class F>
inline void map_compare(F f, char* out, std::int64_t n, const char* a, const char* b) {
    constexpr int per = vector_bytes / sizeof(T);
    constexpr int width = vector_bytes;  // elements per step: one vector of bools
    constexpr int K = width / per;
    using V [[gnu::vector_size(vector_bytes)]] = T;
    using I = std::conditional_t<sizeof(T) == 8, std::int64_t, std::int32_t>;
    using M [[gnu::vector_size(vector_bytes)]] = I;
    constexpr std::int64_t size = sizeof(T);
    if constexpr (N > 0) n = N;
    // A repeated operand's one value; the other is never read here.
    const T a0 = Repeated & 1 ? load<T>(a) : T(0), b0 = Repeated & 2 ? load<T>(b) : T(0);
    const V ra = V{} + a0, rb = V{} + b0;
    std::int64_t j = 0;
    for (; j + width <= n; j += width) {
        M m[K];
        for (int q = 0; q < K; ++q) {
            V x = ra, y = rb;
            if constexpr (!(Repeated & 1)) std::memcpy(&x, a + (j + q * per) * size, sizeof x);
            if constexpr (!(Repeated & 2)) std::memcpy(&y, b + (j + q * per) * size, sizeof y);
            m[q] = F::lanes(x, y);
        }
        store_mask_bytes<K>(out + j, m);
    }
    if constexpr (N <= 0 || N % width != 0) {
        for (; j < n; ++j)
            store<std::uint8_t>(out + j, f(Repeated & 1 ? a0 : load<T>(a + j * size),
                                           Repeated & 2 ? b0 : load<T>(b + j * size)));
    }
}

// Functors with a loop of their own over two complex operands that advance densely or
// repeat one element (F::complex_block, vm/complex_ops.hpp).
template <class F, class R, class... A>
inline constexpr bool has_complex_block =
    requires { &F::complex_block; } && sizeof...(A) == 2 && std::is_same_v<R, complex128> &&
    (std::is_same_v<A, complex128> && ...);

// out[j] = f(in_0[j], in_1[j], ...) for j in [0, n). N > 0 fixes n at compile time.
template <std::int64_t N, class R, class... A, class F>
inline void map_block(F f, char* out, std::int64_t n, const OperandBlock<sizeof...(A)>& in) {
    using Idx = std::index_sequence_for<A...>;
    constexpr std::int64_t sizes[] = {std::int64_t(sizeof(A))..., 0};
    if constexpr (sizeof...(A) == 2 && N != 1) {
        if constexpr (compares_lanes<F, R, A...>) {
            using T = std::tuple_element_t<0, std::tuple<A...>>;
            constexpr std::int64_t size = sizeof(T);
            const std::int64_t sa = in.step[0], sb = in.step[1];
            if (sa == size && sb == size) return map_compare<N, 0, T>(f, out, n, in.ptr[0], in.ptr[1]);
            if (sa == 0 && sb == size) return map_compare<N, 1, T>(f, out, n, in.ptr[0], in.ptr[1]);
            if (sa == size && sb == 0) return map_compare<N, 2, T>(f, out, n, in.ptr[0], in.ptr[1]);
        }
    }
    if constexpr (N == 1) {
        map_contiguous<R, A...>(f, out, 1, in, Idx{});  // one element: steps do not matter
    } else {
        if constexpr (N > 0) n = N;
        if constexpr (has_complex_block<F, R, A...>) {
            auto dense = [](std::int64_t s) { return s == std::int64_t(sizeof(complex128)) || s == 0; };
            if (dense(in.step[0]) && dense(in.step[1])) {
                F::complex_block(out, in.ptr[0], in.step[0], in.ptr[1], in.step[1], n);
                return;
            }
        }
        bool contiguous = true;
        for (std::size_t k = 0; k < sizeof...(A); ++k) contiguous &= in.step[k] == sizes[k];
        if (contiguous) {
            map_contiguous<R, A...>(f, out, n, in, Idx{});
            return;
        }
        if constexpr (sizeof...(A) >= 2) {
            const int repeated = repeated_operand<A...>(in.step);
            if (repeated >= 0 && map_repeated_any<R, A...>(f, out, n, in, repeated, Idx{})) return;
        }
        map_strided<R, A...>(f, out, n, in, Idx{});
    }
}

// Folds the n values at `in` (byte step `step`) into the accumulator at `acc`, in order,
// the running value kept in a register. N > 0 fixes n at compile time.
template <std::int64_t N, class T, class F>
inline void fold_block(F f, char* acc, const char* in, std::int64_t step, std::int64_t n) {
    if constexpr (N > 0) n = N;
    T a = load<T>(acc);
    if (step == std::int64_t(sizeof(T))) {
        for (std::int64_t j = 0; j < n; ++j) a = f(a, load<T>(in + j * std::int64_t(sizeof(T))));
    } else {
        for (std::int64_t j = 0; j < n; ++j) a = f(a, load<T>(in + j * step));
    }
    store<T>(acc, a);
}

// Folds the n values at `in` (byte step `step`) into W accumulators at `acc`: value j
// into accumulator j % W, in order of j, so that each accumulator folds its own values
// in order while the W folds run side by side in vector registers. N > 0 fixes n at
// compile time; n is a multiple of W.
template <std::int64_t N, int W, class T, class F>
inline void fold_lanes(F f, char* acc, const char* in, std::int64_t step, std::int64_t n) {
    if constexpr (N > 0) n = N;
    T a[W];
    for (int l = 0; l < W; ++l) a[l] = load<T>(acc + l * std::int64_t(sizeof(T)));
    const std::int64_t rows = n / W;
    if (step == std::int64_t(sizeof(T))) {
        for (std::int64_t k = 0; k < rows; ++k)
            for (int l = 0; l < W; ++l) a[l] = f(a[l], load<T>(in + (k * W + l) * std::int64_t(sizeof(T))));
    } else {
        for (std::int64_t k = 0; k < rows; ++k)
            for (int l = 0; l < W; ++l) a[l] = f(a[l], load<T>(in + (k * W + l) * step));
    }
    for (int l = 0; l < W; ++l) store<T>(acc + l * std::int64_t(sizeof(T)), a[l]);
}

// One step of a float minimum (Max false) or maximum fold, lane by lane in the
// compiler's vector types: a lane takes the value when it is strictly smaller (larger)
// or the lane is empty (NaN), as the scalar fold does. The order is compared on
// NaN-free copies (a NaN pair as zeros), so that a NaN raises no invalid-operation flag.
template <bool Max, class T, class V>
[[gnu::always_inline]] inline V min_max_step(V a, V v) {
#if defined(__AVX__)
    // AVX compares with quiet predicates directly: ordered greater (less) is false for
    // a NaN operand and raises nothing for one.
    if constexpr (sizeof(V) == 32) {
        constexpr int better = Max ? _CMP_GT_OQ : _CMP_LT_OQ;
        if constexpr (std::is_same_v<T, double>) {
            const __m256d x = reinterpret_cast<__m256d>(v), y = reinterpret_cast<__m256d>(a);
            const __m256d take = _mm256_or_pd(_mm256_cmp_pd(x, y, better), _mm256_cmp_pd(y, y, _CMP_UNORD_Q));
            return reinterpret_cast<V>(_mm256_blendv_pd(y, x, take));
        } else {
            const __m256 x = reinterpret_cast<__m256>(v), y = reinterpret_cast<__m256>(a);
            const __m256 take = _mm256_or_ps(_mm256_cmp_ps(x, y, better), _mm256_cmp_ps(y, y, _CMP_UNORD_Q));
            return reinterpret_cast<V>(_mm256_blendv_ps(y, x, take));
        }
    }
#endif
    const auto ordered = (v == v) & (a == a);
    const V vq = ordered ? v : V{}, aq = ordered ? a : V{};
    const auto take = (ordered & (Max ? (vq > aq) : (vq < aq))) | (a != a);
    return take ? v : a;
}

// The lanes fold of a float minimum or maximum over contiguous values: value j goes to
// lane j % W. One comparison pair and one blend per W values, no branch.
template <std::int64_t N, int W, class T, bool Max>
inline void fold_lanes_min_max(char* acc, const char* in, std::int64_t n) {
    static_assert(std::is_floating_point_v<T>);
    constexpr int bytes = std::min<int>(vector_bytes, W * sizeof(T));
    constexpr int per = bytes / sizeof(T), parts = W / per;
    static_assert(W % per == 0);
    using V [[gnu::vector_size(bytes)]] = T;
    if constexpr (N > 0) n = N;
    V a[parts];
    std::memcpy(a, acc, sizeof a);
    const std::int64_t rows = n / W;
    for (std::int64_t k = 0; k < rows; ++k) {
        for (int q = 0; q < parts; ++q) {
            V v;
            std::memcpy(&v, in + (k * W + q * per) * std::int64_t(sizeof(T)), sizeof v);
            a[q] = min_max_step<Max, T>(a[q], v);
        }
    }
    std::memcpy(acc, a, sizeof a);
}

// The outer fold of a float minimum or maximum: value j into accumulator j, both
// contiguous, a vector at a time.
template <std::int64_t N, class T, bool Max>
inline void fold_each_min_max(char* acc, const char* in, std::int64_t n) {
    static_assert(std::is_floating_point_v<T>);
    constexpr int per = vector_bytes / sizeof(T);
    using V [[gnu::vector_size(vector_bytes)]] = T;
    if constexpr (N > 0) n = N;
    constexpr std::int64_t size = sizeof(T);
    std::int64_t j = 0;
    for (; j + per <= n; j += per) {
        V a, v;
        std::memcpy(&a, acc + j * size, sizeof a);
        std::memcpy(&v, in + j * size, sizeof v);
        a = min_max_step<Max, T>(a, v);
        std::memcpy(acc + j * size, &a, sizeof a);
    }
    if constexpr (N <= 0 || N % per != 0) {
        // The last few values: one vector, of which only the first n - j lanes count.
        if (const std::int64_t left = n - j; left > 0) {
            V a{}, v{};
            std::memcpy(&a, acc + j * size, left * size);
            std::memcpy(&v, in + j * size, left * size);
            a = min_max_step<Max, T>(a, v);
            std::memcpy(acc + j * size, &a, left * size);
        }
    }
}

}  // namespace TARQUIL_ISA
}  // namespace tarquil
