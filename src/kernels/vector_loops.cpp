// Block loops over the vector entry points (libmvec's and SLEEF's), compiled once per
// instruction-set level (TARQUIL_VECTOR_ISA: vec_avx512 with -mavx512f, vec_avx2 with
// -mavx2), so that the vector arguments and results travel in the registers that the
// entry points expect. Only kernels/vector_math.cpp calls into a level, and only on a
// processor that has its instructions. Everything here has internal linkage or lives
// in the level's own namespace, so that no code of a level stands in for portable code.
//
// A loop takes one vector of elements at a time: straight from the operands when they
// are contiguous (or broadcast from an operand of step 0) and a whole vector remains,
// otherwise gathered through the operands' steps into an aligned local vector. A short
// last vector is padded with copies of its first element (a value the function handles
// on its fast path) and only its live results are written, so nothing is read or
// written past the block. The operands of a vector are read before its results are
// written, so a result register that is also an operand works in place. In the
// sleef tier, a vector with a lane whose operand or result is not a normal number
// below the top binade (NaN, infinities, zeros, subnormals, results near overflow) has
// those lanes computed again by the C library's scalar function, so that special values
// are the C library's. A kernel that reduces the arguments of a whole vector in one way,
// chosen by its largest lane (detail::ArgumentRanges), gets the lanes of each of its
// ranges in a vector of their own, so that an element's result depends on its value
// only, never on its neighbours, the chunking or the thread count.
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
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
constexpr const char* sleef_suffix = "avx512f";
// special(v): a bit per lane that is not a normal number below the top binade.
template <> struct Vec<double> {
    using type = __m512d;
    static constexpr int lanes = 8;
    static type load(const void* p) { return _mm512_loadu_pd(p); }
    static void store(void* p, type v) { _mm512_storeu_pd(p, v); }
    static unsigned special(type v) {
        const type a = _mm512_abs_pd(v);
        const __mmask8 ok = _mm512_cmp_pd_mask(a, _mm512_set1_pd(0x1p-1022), _CMP_GE_OQ) &
                            _mm512_cmp_pd_mask(a, _mm512_set1_pd(0x1p1023), _CMP_LT_OQ);
        return ~static_cast<unsigned>(ok) & 0xFFu;
    }
    // beyond(v, t): a bit per lane whose magnitude is not below t (NaN included).
    static unsigned beyond(type v, double t) {
        return _mm512_cmp_pd_mask(_mm512_abs_pd(v), _mm512_set1_pd(t), _CMP_NLT_UQ);
    }
    // select(lanes, a, b): b in the lanes whose bit is set, a in the others.
    static type select(unsigned lanes, type a, type b) { return _mm512_mask_blend_pd(static_cast<__mmask8>(lanes), a, b); }
    static type broadcast(double v) { return _mm512_set1_pd(v); }
};
template <> struct Vec<float> {
    using type = __m512;
    static constexpr int lanes = 16;
    static type load(const void* p) { return _mm512_loadu_ps(p); }
    static void store(void* p, type v) { _mm512_storeu_ps(p, v); }
    static unsigned special(type v) {
        const type a = _mm512_abs_ps(v);
        const __mmask16 ok = _mm512_cmp_ps_mask(a, _mm512_set1_ps(0x1p-126f), _CMP_GE_OQ) &
                             _mm512_cmp_ps_mask(a, _mm512_set1_ps(0x1p127f), _CMP_LT_OQ);
        return ~static_cast<unsigned>(ok) & 0xFFFFu;
    }
    static unsigned beyond(type v, float t) {
        return _mm512_cmp_ps_mask(_mm512_abs_ps(v), _mm512_set1_ps(t), _CMP_NLT_UQ);
    }
    static type select(unsigned lanes, type a, type b) { return _mm512_mask_blend_ps(static_cast<__mmask16>(lanes), a, b); }
    static type broadcast(float v) { return _mm512_set1_ps(v); }
    // The lanes as two vectors of doubles, and back (rounded to nearest). The zero-masked
    // forms with every lane set are the plain instructions; GCC's headers build the
    // plain intrinsics on an undefined vector, which it then reports as uninitialised.
    static void widen(type v, __m512d& lo, __m512d& hi) {
        const __m512d bits = _mm512_castps_pd(v);
        lo = _mm512_maskz_cvtps_pd(0xFF, _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xF, bits, 0)));
        hi = _mm512_maskz_cvtps_pd(0xFF, _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xF, bits, 1)));
    }
    static type narrow(__m512d lo, __m512d hi) {
        const __m512d low = _mm512_maskz_insertf64x4(0xFF, _mm512_setzero_pd(),
                                                     _mm256_castps_pd(_mm512_maskz_cvtpd_ps(0xFF, lo)), 0);
        return _mm512_castpd_ps(_mm512_maskz_insertf64x4(0xFF, low, _mm256_castps_pd(_mm512_maskz_cvtpd_ps(0xFF, hi)), 1));
    }
};
#elif defined(__AVX2__)
constexpr char abi_letter = 'd';
constexpr const char* sleef_suffix = "avx2";
// special(v): a bit per lane that is not a normal number below the top binade.
template <> struct Vec<double> {
    using type = __m256d;
    static constexpr int lanes = 4;
    static type load(const void* p) { return _mm256_loadu_pd(static_cast<const double*>(p)); }
    static void store(void* p, type v) { _mm256_storeu_pd(static_cast<double*>(p), v); }
    static unsigned special(type v) {
        const type a = _mm256_andnot_pd(_mm256_set1_pd(-0.0), v);
        const type ok = _mm256_and_pd(_mm256_cmp_pd(a, _mm256_set1_pd(0x1p-1022), _CMP_GE_OQ),
                                      _mm256_cmp_pd(a, _mm256_set1_pd(0x1p1023), _CMP_LT_OQ));
        return ~static_cast<unsigned>(_mm256_movemask_pd(ok)) & 0xFu;
    }
    // beyond(v, t): a bit per lane whose magnitude is not below t (NaN included).
    static unsigned beyond(type v, double t) {
        const type a = _mm256_andnot_pd(_mm256_set1_pd(-0.0), v);
        return static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(a, _mm256_set1_pd(t), _CMP_NLT_UQ)));
    }
    // select(lanes, a, b): b in the lanes whose bit is set, a in the others.
    static type select(unsigned lanes, type a, type b) {
        const __m256i bit = _mm256_setr_epi64x(1, 2, 4, 8);
        const __m256i set = _mm256_cmpeq_epi64(_mm256_and_si256(_mm256_set1_epi64x(lanes), bit), bit);
        return _mm256_blendv_pd(a, b, _mm256_castsi256_pd(set));
    }
    static type broadcast(double v) { return _mm256_set1_pd(v); }
};
template <> struct Vec<float> {
    using type = __m256;
    static constexpr int lanes = 8;
    static type load(const void* p) { return _mm256_loadu_ps(static_cast<const float*>(p)); }
    static void store(void* p, type v) { _mm256_storeu_ps(static_cast<float*>(p), v); }
    static unsigned special(type v) {
        const type a = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v);
        const type ok = _mm256_and_ps(_mm256_cmp_ps(a, _mm256_set1_ps(0x1p-126f), _CMP_GE_OQ),
                                      _mm256_cmp_ps(a, _mm256_set1_ps(0x1p127f), _CMP_LT_OQ));
        return ~static_cast<unsigned>(_mm256_movemask_ps(ok)) & 0xFFu;
    }
    static unsigned beyond(type v, float t) {
        const type a = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v);
        return static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(a, _mm256_set1_ps(t), _CMP_NLT_UQ)));
    }
    static type select(unsigned lanes, type a, type b) {
        const __m256i bit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
        const __m256i set = _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(static_cast<int>(lanes)), bit), bit);
        return _mm256_blendv_ps(a, b, _mm256_castsi256_ps(set));
    }
    static type broadcast(float v) { return _mm256_set1_ps(v); }
    // The lanes as two vectors of doubles, and back (rounded to nearest).
    static void widen(type v, __m256d& lo, __m256d& hi) {
        lo = _mm256_cvtps_pd(_mm256_castps256_ps128(v));
        hi = _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1));
    }
    static type narrow(__m256d lo, __m256d hi) {
        return _mm256_set_m128(_mm256_cvtpd_ps(hi), _mm256_cvtpd_ps(lo));
    }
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

// Whether a lane is a normal number: not NaN, infinite, zero or subnormal.
template <class E> bool normal(E v) { return std::isfinite(v) && std::fabs(v) >= std::numeric_limits<E>::min(); }

// The lanes of r = f(x) or f(x, y) flagged in `lanes`, computed again by the C library's
// function of the same index. A lane flagged only for a finite result in the top binade
// keeps the vector result unless the C library's overflows there, so that results
// overflow exactly where the C library's do while the finite ones keep the vector
// kernel's error bound. Out of line: it runs only for vectors with special lanes.
template <class E, int Arity, int Index>
[[gnu::noinline]] typename Vec<E>::type repair(typename Vec<E>::type x, typename Vec<E>::type y,
                                               typename Vec<E>::type r, unsigned lanes) {
    using V = Vec<E>;
    alignas(64) E xs[V::lanes], ys[V::lanes], rs[V::lanes];
    V::store(xs, x);
    V::store(ys, y);
    V::store(rs, r);
    for (int k = 0; k < V::lanes; ++k) {
        if (!(lanes >> k & 1u)) continue;
        E c;
        if constexpr (Arity == 1) c = reinterpret_cast<E (*)(E)>(detail::scalar_entries[Index])(xs[k]);
        else c = reinterpret_cast<E (*)(E, E)>(detail::scalar_entries[Index])(xs[k], ys[k]);
        const bool operands_normal = normal(xs[k]) && (Arity == 1 || normal(ys[k]));
        if (!(operands_normal && normal(rs[k]) && std::isfinite(c))) rs[k] = c;
    }
    return V::load(rs);
}

// In the sleef tier, r = f(x) or f(x, y) with the lanes whose operands or results are
// special computed again by the C library.
template <class E, int Arity, int Index>
[[gnu::always_inline]] inline typename Vec<E>::type patched(typename Vec<E>::type x, typename Vec<E>::type y,
                                                            typename Vec<E>::type r) {
    using V = Vec<E>;
    unsigned lanes = V::special(x) | V::special(r);
    if constexpr (Arity == 2) lanes |= V::special(y);
    if (__builtin_expect(lanes != 0, 0)) return repair<E, Arity, Index>(x, y, r, lanes);
    return r;
}

// f(x) for a kernel with argument ranges (detail::ArgumentRanges) whose vector has
// lanes in more than one range: the lanes of each range go through the kernel together,
// the others replaced by one of them, so that each lane takes the reduction that it
// takes alone. Out of line: it runs only for vectors with a lane beyond the short range.
template <class E>
[[gnu::noinline]] typename Vec<E>::type by_range(typename Vec<E>::type (*f)(typename Vec<E>::type),
                                                 typename Vec<E>::type x, const detail::ArgumentRanges& ranges) {
    using V = Vec<E>;
    constexpr unsigned all = (1u << V::lanes) - 1u;
    const unsigned beyond_small = V::beyond(x, static_cast<E>(ranges.small));
    const unsigned beyond_medium = V::beyond(x, static_cast<E>(ranges.medium));
    const unsigned ranges_lanes[] = {all & ~beyond_small, beyond_small & ~beyond_medium, beyond_medium};
    alignas(64) E xs[V::lanes];
    V::store(xs, x);
    typename V::type r = x;
    for (const unsigned lanes : ranges_lanes) {
        if (lanes == 0) continue;
        if (lanes == all) return f(x);
        const typename V::type part = V::select(lanes, V::broadcast(xs[__builtin_ctz(lanes)]), x);
        r = V::select(lanes, r, f(part));
    }
    return r;
}

// f(x) for a unary kernel, with its argument ranges kept apart when it has any (null:
// it computes each lane on its own). A vector whose lanes all lie in the short range
// costs one comparison more, one whose lanes all lie in the medium range two.
template <class E>
[[gnu::always_inline]] inline typename Vec<E>::type ranged(typename Vec<E>::type (*f)(typename Vec<E>::type),
                                                           typename Vec<E>::type x,
                                                           const detail::ArgumentRanges* ranges) {
    using V = Vec<E>;
    if (!ranges) return f(x);
    const unsigned beyond_small = V::beyond(x, static_cast<E>(ranges->small));
    if (__builtin_expect(beyond_small == 0, 1)) return f(x);
    if (beyond_small == (1u << V::lanes) - 1u && V::beyond(x, static_cast<E>(ranges->medium)) == 0) return f(x);
    return by_range<E>(f, x, *ranges);
}

// The call of an entry point on one vector of E: directly, or (Wide) through a
// double-precision entry point on the lanes widened to double and the results rounded
// back to float. `ranges`: the unary entry point's argument ranges, or null.
template <class E, int Arity, bool Wide> struct Call;
template <class E, int Arity> struct Call<E, Arity, false> {
    using T = typename Vec<E>::type;
    static T run(detail::entry_point entry, T x, T y, const detail::ArgumentRanges* ranges) {
        if constexpr (Arity == 1) return ranged<E>(reinterpret_cast<T (*)(T)>(entry), x, ranges);
        else return reinterpret_cast<T (*)(T, T)>(entry)(x, y);
    }
};
template <int Arity> struct Call<float, Arity, true> {
    using T = typename Vec<float>::type;
    using D = typename Vec<double>::type;
    static T run(detail::entry_point entry, T x, T y, const detail::ArgumentRanges* ranges) {
        D x_lo, x_hi;
        Vec<float>::widen(x, x_lo, x_hi);
        if constexpr (Arity == 1) {
            const auto f = reinterpret_cast<D (*)(D)>(entry);
            return Vec<float>::narrow(ranged<double>(f, x_lo, ranges), ranged<double>(f, x_hi, ranges));
        } else {
            D y_lo, y_hi;
            Vec<float>::widen(y, y_lo, y_hi);
            const auto f = reinterpret_cast<D (*)(D, D)>(entry);
            return Vec<float>::narrow(f(x_lo, y_lo), f(x_hi, y_hi));
        }
    }
};

// out[j] = f(a[j]) or f(a[j], b[j]) over a block, f the entry point
// vector_entries[Tier][Index] (Wide: a double-precision one for float elements).
template <int Tier, class E, int Arity, int Index, bool Wide>
void vector_block(char* out, std::int64_t n, const char* a, std::int64_t a_step, const char* b,
                 std::int64_t b_step) {
    using V = Vec<E>;
    using T = typename V::type;
    constexpr int W = V::lanes;
    constexpr std::int64_t size = sizeof(E);
    constexpr bool patch = Tier == detail::accurate_tier;
    const detail::entry_point entry = detail::vector_entries[Tier][Index];
    std::int64_t j = 0;
    if constexpr (Arity == 1) {
        const detail::ArgumentRanges* ranges =
            patch && detail::vector_ranges[Index].small > 0 ? &detail::vector_ranges[Index] : nullptr;
        const auto f = [entry, ranges](T x) {
            const T r = Call<E, 1, Wide>::run(entry, x, x, ranges);
            if constexpr (patch) return patched<E, 1, Index>(x, x, r);
            else return r;
        };
        if (a_step == size)
            for (; j + W <= n; j += W) V::store(out + j * size, f(V::load(a + j * size)));
        for (; j < n; j += W) {
            const int m = n - j < W ? static_cast<int>(n - j) : W;
            scatter<E>(out + j * size, f(gather<E>(a + j * a_step, a_step, m)), m);
        }
    } else {
        const auto f = [entry](T x, T y) {
            const T r = Call<E, 2, Wide>::run(entry, x, y, nullptr);
            if constexpr (patch) return patched<E, 2, Index>(x, y, r);
            else return r;
        };
        // Whole vectors straight from the operands; an operand of step 0 (a constant, as
        // the exponent of a**1.7) is broadcast once.
        const bool a_dense = a_step == size, b_dense = b_step == size;
        if ((a_dense || a_step == 0) && (b_dense || b_step == 0) && (a_dense || b_dense)) {
            const T a_all = gather<E>(a, 0, 1), b_all = gather<E>(b, 0, 1);
            for (; j + W <= n; j += W) {
                const T x = a_dense ? V::load(a + j * size) : a_all;
                const T y = b_dense ? V::load(b + j * size) : b_all;
                V::store(out + j * size, f(x, y));
            }
        }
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

// The block loop of a tier: vector_block with the flags handled. The entry points' own
// flags are dropped; when they raised any, the loop raises those that the results call
// for. Results that would overwrite their operands go through a buffer first, so that
// the operands are still there to be looked at.
template <int Tier, class E, int Arity, int Index, bool Wide = false>
void vector_loop(char* out, std::int64_t n, const char* a, std::int64_t a_step, const char* b,
                 std::int64_t b_step) {
    const FlagRule rule = detail::vector_rules[Index];
    constexpr std::int64_t size = sizeof(E);
    TierFlags flags;
    if (out != a && (Arity == 1 || out != b)) {
        vector_block<Tier, E, Arity, Index, Wide>(out, n, a, a_step, b, b_step);
        if (flags.kernels_raised()) flags.raise(block_errors<E, Arity>(rule, out, n, a, a_step, b, b_step));
        return;
    }
    alignas(64) char buffer[block_size * size];
    for (std::int64_t start = 0; start < n; start += block_size) {
        const std::int64_t m = n - start < block_size ? n - start : block_size;
        const char* x = a + start * a_step;
        const char* y = Arity == 2 ? b + start * b_step : b;
        vector_block<Tier, E, Arity, Index, Wide>(buffer, m, x, a_step, y, b_step);
        if (flags.kernels_raised()) flags.raise(block_errors<E, Arity>(rule, buffer, m, x, a_step, y, b_step));
        std::memcpy(out + start * size, buffer, m * size);
    }
}

// The element type and arity of the entry point at an index.
template <int Tier, int Index> constexpr block_loop loop_at() {
    using namespace detail;
    constexpr int row = Index / vector_slots;
    if constexpr (Index == power_f_index) return &vector_loop<Tier, float, 2, Index>;
    else if constexpr (Index == power_d_index) return &vector_loop<Tier, double, 2, Index>;
    else if constexpr (vector_tables[row] == static_cast<int>(Table::ff)) return &vector_loop<Tier, float, 1, Index>;
    else if constexpr (vector_tables[row] == static_cast<int>(Table::dd)) return &vector_loop<Tier, double, 1, Index>;
    else if constexpr (vector_tables[row] == static_cast<int>(Table::fff)) return &vector_loop<Tier, float, 2, Index>;
    else return &vector_loop<Tier, double, 2, Index>;
}

// The sleef tier's loop at a float index over a double-precision entry point; null
// at the double indices.
template <int Index> constexpr block_loop widened_at() {
    using namespace detail;
    constexpr int row = Index / vector_slots;
    constexpr int tier = accurate_tier;
    if constexpr (Index == power_f_index) return &vector_loop<tier, float, 2, Index, true>;
    else if constexpr (Index == power_d_index) return nullptr;
    else if constexpr (vector_tables[row] == static_cast<int>(Table::ff)) return &vector_loop<tier, float, 1, Index, true>;
    else if constexpr (vector_tables[row] == static_cast<int>(Table::fff)) return &vector_loop<tier, float, 2, Index, true>;
    else return nullptr;
}

template <std::size_t... K> constexpr detail::VectorLoops make_loops(std::index_sequence<K...>) {
    return {abi_letter,
            sleef_suffix,
            Vec<float>::lanes,
            Vec<double>::lanes,
            {{loop_at<detail::accurate_tier, static_cast<int>(K)>()...},
             {loop_at<detail::fast_tier, static_cast<int>(K)>()...}},
            {widened_at<static_cast<int>(K)>()...}};
}

}  // namespace

// Constant-initialised: no code of this level runs at load.
extern constinit const detail::VectorLoops loops = make_loops(std::make_index_sequence<detail::entry_count>{});

}  // namespace tarquil::kernels::TARQUIL_VECTOR_ISA
