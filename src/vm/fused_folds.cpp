// Folding kernels of fused select trees: the tree evaluated a vector of elements at a
// time and folded straight into register 0's float minima or maxima, as the folding
// instruction would fold it from a temporary, in the outer form (over one row or
// several at once) and in the lanes form (from a staged block or from rows read in
// place). Each value is folded in the order and with the semantics of that
// instruction, so the results and exceptions are the same.
#include "vm/fused.hpp"

#if defined(__AVX__)
#include <immintrin.h>
#endif

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "vm/fused_trees.hpp"
#include "vm/loops.hpp"
#include "vm/ops.hpp"
#include "vm/transpose.hpp"

namespace tarquil {
namespace TARQUIL_ISA {
namespace {

using namespace trees;

#if defined(__AVX__)
// Folding kernels: the tree evaluated a vector of elements at a time and folded straight
// into register 0's float minima or maxima, as reduce() would fold it from a temporary.
// The vector forms of the nodes use the same operations: the arithmetic functors on
// vector operands and, for the comparisons, AVX's quiet predicates, which give what the
// comparison functors give (ordered ones false with a NaN, "not equal" true) and raise
// nothing for a NaN.
template <class T> using Vec [[gnu::vector_size(32)]] = T;

template <class Cmp> struct QuietPredicate;
template <> struct QuietPredicate<ops::Greater> { static constexpr int value = _CMP_GT_OQ; };
template <> struct QuietPredicate<ops::GreaterEqual> { static constexpr int value = _CMP_GE_OQ; };
template <> struct QuietPredicate<ops::Equal> { static constexpr int value = _CMP_EQ_OQ; };
template <> struct QuietPredicate<ops::NotEqual> { static constexpr int value = _CMP_NEQ_UQ; };

// x where the comparison of a and b holds, y elsewhere.
template <class T, int P> inline Vec<T> select_where(Vec<T> a, Vec<T> b, Vec<T> x, Vec<T> y) {
    if constexpr (std::is_same_v<T, double>) {
        const __m256d m = _mm256_cmp_pd(reinterpret_cast<__m256d>(a), reinterpret_cast<__m256d>(b), P);
        return reinterpret_cast<Vec<T>>(_mm256_blendv_pd(reinterpret_cast<__m256d>(y), reinterpret_cast<__m256d>(x), m));
    } else {
        const __m256 m = _mm256_cmp_ps(reinterpret_cast<__m256>(a), reinterpret_cast<__m256>(b), P);
        return reinterpret_cast<Vec<T>>(_mm256_blendv_ps(reinterpret_cast<__m256>(y), reinterpret_cast<__m256>(x), m));
    }
}

template <class Node> struct Vector;
template <std::size_t K> struct Vector<Leaf<K>> {
    template <class T, class P> static Vec<T> at(const P& p, std::int64_t j) {
        Vec<T> v;
        std::memcpy(&v, p[K] + j * std::int64_t(sizeof(T)), sizeof v);
        return v;
    }
};
template <class Op, class A, class B> struct Vector<Apply<Op, A, B>> {
    template <class T, class P> static Vec<T> at(const P& p, std::int64_t j) {
        return Op{}(Vector<A>::template at<T>(p, j), Vector<B>::template at<T>(p, j));
    }
};
template <class Cmp, class A, class B, class X, class Y> struct Vector<Select<Cmp, A, B, X, Y>> {
    template <class T, class P> static Vec<T> at(const P& p, std::int64_t j) {
        return select_where<T, QuietPredicate<Cmp>::value>(Vector<A>::template at<T>(p, j), Vector<B>::template at<T>(p, j),
                                                            Vector<X>::template at<T>(p, j), Vector<Y>::template at<T>(p, j));
    }
};

// The leaves that a tree reads, as a mask.
template <class Node> struct LeafMask;
template <std::size_t K> struct LeafMask<Leaf<K>> { static constexpr unsigned value = 1u << K; };
template <class Op, class A, class B> struct LeafMask<Apply<Op, A, B>> {
    static constexpr unsigned value = LeafMask<A>::value | LeafMask<B>::value;
};
template <class Cmp, class A, class B, class X, class Y> struct LeafMask<Select<Cmp, A, B, X, Y>> {
    static constexpr unsigned value = LeafMask<A>::value | LeafMask<B>::value | LeafMask<X>::value | LeafMask<Y>::value;
};

// A selection whose both compared operands and whose second choice are one leaf, as in
// the mapping of NaNs where(x != x, c, x): the same tree with the three leaves read as
// one, so that each element is loaded once instead of three times.
template <class Tree> struct OneOperand { using type = void; };
template <class Cmp> struct OneOperand<Select<Cmp, L0, L1, L2, L3>> { using type = Select<Cmp, L0, L0, L2, L0>; };

inline bool same_leaf(const char* const* leaves, unsigned constants, int a, int b) {
    return leaves[a] == leaves[b] && (constants >> a & 1) == (constants >> b & 1);
}

// The mapping of NaNs where(x != x, c, x) never gives a NaN when c is a number. Folded
// into an accumulator that holds a number (is not empty), a minimum or maximum step is
// then one AVX minimum or maximum of the value and the accumulator: it gives the value
// when strictly smaller (larger), else the accumulator (of the two zeros too), as
// min_max_step does, and with no NaN operand it raises nothing. Only the first step
// into an accumulator, which may be empty, needs min_max_step.
using NanMapping = Select<ops::NotEqual, L0, L0, L2, L0>;

template <class T> inline bool maps_nan_to_a_number(const char* const* leaves, unsigned constants) {
    if (!(constants >> 2 & 1)) return false;
    const T c = load<T>(leaves[2]);
    return c == c;
}

template <bool Max, class T> [[gnu::always_inline]] inline Vec<T> min_max_of_numbers(Vec<T> a, Vec<T> v) {
    if constexpr (std::is_same_v<T, double>) {
        const __m256d x = reinterpret_cast<__m256d>(v), y = reinterpret_cast<__m256d>(a);
        return reinterpret_cast<Vec<T>>(Max ? _mm256_max_pd(x, y) : _mm256_min_pd(x, y));
    } else {
        const __m256 x = reinterpret_cast<__m256>(v), y = reinterpret_cast<__m256>(a);
        return reinterpret_cast<Vec<T>>(Max ? _mm256_max_ps(x, y) : _mm256_min_ps(x, y));
    }
}

// One step of the fold: min_max_step, or for values that are numbers into accumulators
// that are, the single instruction.
template <bool Max, bool Numbers, class T> [[gnu::always_inline]] inline Vec<T> fold_into(Vec<T> a, Vec<T> v, bool first) {
    if constexpr (Numbers) {
        if (!first) return min_max_of_numbers<Max, T>(a, v);
    }
    return min_max_step<Max, T>(a, v);
}

// Register 0's accumulators fold the tree at element j of `rows` rows in turn (leaf k
// of row r at leaves[k] + r * row_steps[k]), a vector of accumulators kept in a
// register across the rows: the outer form, over one row or several positions of the
// reduced axis at once.
template <class T, class Tree, std::size_t M, bool Max, bool Numbers = false>
void fused_fold_rows(char* acc, const char* const* leaves, const std::int64_t* row_steps, std::int64_t rows,
                     std::int64_t n, unsigned constants) {
    if constexpr (!std::is_void_v<typename OneOperand<Tree>::type>) {
        if (same_leaf(leaves, constants, 0, 1) && same_leaf(leaves, constants, 0, 3) &&
            row_steps[0] == row_steps[1] && row_steps[0] == row_steps[3])
            return fused_fold_rows<T, typename OneOperand<Tree>::type, M, Max>(acc, leaves, row_steps, rows, n,
                                                                               constants);
    }
    if constexpr (std::is_same_v<Tree, NanMapping> && !Numbers) {
        if (maps_nan_to_a_number<T>(leaves, constants))
            return fused_fold_rows<T, Tree, M, Max, true>(acc, leaves, row_steps, rows, n, constants);
    }
    using V = Vec<T>;
    constexpr std::int64_t size = sizeof(T);
    constexpr int per = sizeof(V) / sizeof(T);
    const std::int64_t part = constants ? block_size : n;
    for (std::int64_t start = 0; start < n; start += part) {
        const std::int64_t m = n - start < part ? n - start : part;
        std::array<const char*, M> p[fold_rows_max];
        for (std::int64_t r = 0; r < rows; ++r)
            for (std::size_t k = 0; k < M; ++k)
                p[r][k] = leaves[k] + r * row_steps[k] + (constants >> k & 1 ? 0 : start * size);
        char* const o = acc + start * size;
        std::int64_t j = 0;
        // A full count of rows unrolls, with its leaves in registers.
        with_row_count(rows, [&](auto count) {
            for (; j + per <= m; j += per) {
                V b;
                std::memcpy(&b, o + j * size, sizeof b);
                b = min_max_step<Max, T>(b, Vector<Tree>::template at<T>(p[0], j));
                for (std::int64_t r = 1; r < count; ++r)
                    b = fold_into<Max, Numbers, T>(b, Vector<Tree>::template at<T>(p[r], j), false);
                std::memcpy(o + j * size, &b, sizeof b);
            }
        });
        if (const std::int64_t left = m - j; left > 0) {
            // The last few elements through the scalar tree, which reads nothing beyond.
            V b{};
            std::memcpy(&b, o + j * size, left * size);
            for (std::int64_t r = 0; r < rows; ++r) {
                V v{};
                for (std::int64_t l = 0; l < left; ++l) v[l] = Tree::template at<T>(p[r], j + l);
                b = min_max_step<Max, T>(b, v);
            }
            std::memcpy(o + j * size, &b, left * size);
        }
    }
}

// Register 0 folds the tree at element j: into accumulator j (outer form), or into
// accumulator j % reduction_lanes (lanes form, n a multiple of reduction_lanes).
template <class T, class Tree, std::size_t M, bool Max, bool Lanes>
void fused_fold_loop(char* acc, const char* const* leaves, std::int64_t n, unsigned constants) {
    if constexpr (!Lanes) {
        static constexpr std::int64_t one_row[M] = {};
        return fused_fold_rows<T, Tree, M, Max>(acc, leaves, one_row, 1, n, constants);
    } else {
        if constexpr (!std::is_void_v<typename OneOperand<Tree>::type>) {
            if (same_leaf(leaves, constants, 0, 1) && same_leaf(leaves, constants, 0, 3))
                return fused_fold_loop<T, typename OneOperand<Tree>::type, M, Max, Lanes>(acc, leaves, n, constants);
        }
        using V = Vec<T>;
        constexpr std::int64_t size = sizeof(T);
        constexpr int per = sizeof(V) / sizeof(T);
        constexpr int W = reduction_lanes;
        static_assert(W % per == 0);
        constexpr int parts = W / per;
        const std::int64_t part = constants ? block_size : n;
        V a[parts];
        std::memcpy(a, acc, sizeof a);
        for (std::int64_t start = 0; start < n; start += part) {
            const std::int64_t m = n - start < part ? n - start : part;
            std::array<const char*, M> p;
            for (std::size_t k = 0; k < M; ++k) p[k] = leaves[k] + (constants >> k & 1 ? 0 : start * size);
            for (std::int64_t j = 0; j < m; j += W)
                for (int q = 0; q < parts; ++q)
                    a[q] = min_max_step<Max, T>(a[q], Vector<Tree>::template at<T>(p, j + q * per));
        }
        std::memcpy(acc, a, sizeof a);
    }
}

// The lanes form over rows read in place (leaf k of row l at leaves[k] + l *
// position_steps[k]): the rows of each leaf are transposed 32 bytes at a time into a
// small index-major buffer, as the staging copy would lay them out, and the tree folds
// from there while the buffer is still in the first-level cache.
template <class T, class Tree, std::size_t M, bool Max, bool Numbers = false>
void fused_fold_lanes_rows(char* acc, const char* const* leaves, const std::int64_t* position_steps,
                           std::int64_t count, unsigned constants) {
    if constexpr (!std::is_void_v<typename OneOperand<Tree>::type>) {
        if (same_leaf(leaves, constants, 0, 1) && same_leaf(leaves, constants, 0, 3) &&
            position_steps[0] == position_steps[1] && position_steps[0] == position_steps[3])
            return fused_fold_lanes_rows<T, typename OneOperand<Tree>::type, M, Max>(acc, leaves, position_steps,
                                                                                     count, constants);
    }
    if constexpr (std::is_same_v<Tree, NanMapping> && !Numbers) {
        if (maps_nan_to_a_number<T>(leaves, constants))
            return fused_fold_lanes_rows<T, Tree, M, Max, true>(acc, leaves, position_steps, count, constants);
    }
    using V = Vec<T>;
    constexpr std::int64_t size = sizeof(T);
    constexpr int W = reduction_lanes;
    constexpr int per = sizeof(V) / sizeof(T);
    constexpr int parts = W / per;
    constexpr int span = 32 / sizeof(T);  // indices per transpose
    alignas(32) T staged[M][span * W];
    std::array<const char*, M> p;
    for (std::size_t k = 0; k < M; ++k)
        p[k] = constants >> k & 1 ? leaves[k] : reinterpret_cast<const char*>(staged[k]);
    V a[parts];
    std::memcpy(a, acc, sizeof a);
    std::int64_t j = 0;
    for (; j + span <= count; j += span) {
        for (std::size_t k = 0; k < M; ++k)
            if ((LeafMask<Tree>::value >> k & 1) && !(constants >> k & 1))
                transpose_rows_to(staged[k], leaves[k], position_steps[k], j);
        for (int q = 0; q < span; ++q)
            for (int part = 0; part < parts; ++part)
                a[part] = fold_into<Max, Numbers, T>(a[part], Vector<Tree>::template at<T>(p, q * W + part * per),
                                                     j == 0 && q == 0);
    }
    std::memcpy(acc, a, sizeof a);
    // The last indices of the span, value by value through the scalar tree.
    using Fold = std::conditional_t<Max, ops::FoldMax, ops::FoldMin>;
    for (; j < count; ++j)
        for (int l = 0; l < W; ++l) {
            std::array<const char*, M> at;
            for (std::size_t k = 0; k < M; ++k)
                at[k] = leaves[k] + (constants >> k & 1 ? 0 : l * position_steps[k] + j * size);
            store<T>(acc + l * size, Fold{}(load<T>(acc + l * size), Tree::template at<T>(at, 0)));
        }
}

template <class T, bool Max, std::size_t... C>
constexpr std::array<lanes_rows_kernel, sizeof...(C)> fold_lanes_rows_table_of(std::index_sequence<C...>) {
    return {&fused_fold_lanes_rows<T, typename SelectShape<int(C)>::tree, SelectShape<int(C)>::leaves, Max>...};
}

template <class T, bool Max>
constexpr auto fold_lanes_rows_table =
    fold_lanes_rows_table_of<T, Max>(std::make_index_sequence<fused_code_count(FusedShape::select)>{});

template <class T, bool Max, bool Lanes, std::size_t... C>
constexpr std::array<fused_kernel, sizeof...(C)> fold_table_of(std::index_sequence<C...>) {
    return {&fused_fold_loop<T, typename SelectShape<int(C)>::tree, SelectShape<int(C)>::leaves, Max, Lanes>...};
}

template <class T, bool Max, bool Lanes>
constexpr auto fold_table = fold_table_of<T, Max, Lanes>(std::make_index_sequence<fused_code_count(FusedShape::select)>{});

template <class T, bool Max, std::size_t... C>
constexpr std::array<rows_outer_kernel, sizeof...(C)> fold_rows_table_of(std::index_sequence<C...>) {
    return {&fused_fold_rows<T, typename SelectShape<int(C)>::tree, SelectShape<int(C)>::leaves, Max>...};
}

template <class T, bool Max>
constexpr auto fold_rows_table = fold_rows_table_of<T, Max>(std::make_index_sequence<fused_code_count(FusedShape::select)>{});

template <class T> fused_kernel fold_kernel_of(int code, bool max, bool lanes) {
    if (max) return lanes ? fold_table<T, true, true>[code] : fold_table<T, true, false>[code];
    return lanes ? fold_table<T, false, true>[code] : fold_table<T, false, false>[code];
}
#endif

}  // namespace

fused_kernel find_fused_fold_kernel(const FusedPlan& plan, bool lanes) {
#if defined(__AVX__)
    if (plan.shape != FusedShape::select || !plan.fold || plan.code >= fused_code_count(FusedShape::select))
        return nullptr;
    if (plan.type == 'd') return fold_kernel_of<double>(plan.code, plan.fold == 2, lanes);
    if (plan.type == 'f') return fold_kernel_of<float>(plan.code, plan.fold == 2, lanes);
#else
    (void)plan;
    (void)lanes;
#endif
    return nullptr;
}

rows_outer_kernel find_fused_fold_rows_kernel(const FusedPlan& plan) {
#if defined(__AVX__)
    if (!find_fused_fold_kernel(plan, false)) return nullptr;
    if (plan.type == 'd') return plan.fold == 2 ? fold_rows_table<double, true>[plan.code] : fold_rows_table<double, false>[plan.code];
    return plan.fold == 2 ? fold_rows_table<float, true>[plan.code] : fold_rows_table<float, false>[plan.code];
#else
    (void)plan;
    return nullptr;
#endif
}

lanes_rows_kernel find_fused_fold_lanes_rows_kernel(const FusedPlan& plan) {
#if defined(__AVX__)
    if (!find_fused_fold_kernel(plan, true)) return nullptr;
    if (plan.type == 'd')
        return plan.fold == 2 ? fold_lanes_rows_table<double, true>[plan.code] : fold_lanes_rows_table<double, false>[plan.code];
    return plan.fold == 2 ? fold_lanes_rows_table<float, true>[plan.code] : fold_lanes_rows_table<float, false>[plan.code];
#else
    (void)plan;
    return nullptr;
#endif
}

}  // namespace TARQUIL_ISA
}  // namespace tarquil
