// The kernels of fused chains, generated from the opcodes' functors: a tree type per
// shape and combination of operations, and one element loop over it. Each element
// goes through the same IEEE operations, on the same operands in the same order, as
// the instructions the kernel replaces, so the results are the same bit for bit; only
// the intermediates stay in registers instead of temporaries.
#include "vm/fused.hpp"

#include <array>
#include <cstddef>
#include <tuple>
#include <utility>

#include "vm/loops.hpp"
#include "vm/ops.hpp"

namespace tarquil {
namespace TARQUIL_ISA {
namespace {

// The functors in the order of fused_arithmetic and fused_comparisons.
using Arithmetic = std::tuple<ops::Add, ops::Subtract, ops::Multiply, ops::Divide>;
using Comparisons = std::tuple<ops::Greater, ops::GreaterEqual, ops::Equal, ops::NotEqual>;
static_assert(std::tuple_size_v<Arithmetic> == fused_arithmetic_count);
static_assert(std::tuple_size_v<Comparisons> == fused_comparison_count);
template <int K> using arithmetic_t = std::tuple_element_t<K, Arithmetic>;
template <int K> using comparison_t = std::tuple_element_t<K, Comparisons>;

// Tree nodes: element j of leaf K, an operation on two subtrees, and a selection by a
// comparison of two subtrees.
template <std::size_t K> struct Leaf {
    template <class T, class P> static T at(const P& p, std::int64_t j) {
        return load<T>(p[K] + j * std::int64_t(sizeof(T)));
    }
};
template <class Op, class A, class B> struct Apply {
    template <class T, class P> static T at(const P& p, std::int64_t j) {
        return Op{}(A::template at<T>(p, j), B::template at<T>(p, j));
    }
};
template <class Cmp, class A, class B, class X, class Y> struct Select {
    template <class T, class P> static T at(const P& p, std::int64_t j) {
        const std::uint8_t c = Cmp{}(A::template at<T>(p, j), B::template at<T>(p, j));
        return ops::Where::masked(c, X::template at<T>(p, j), Y::template at<T>(p, j));
    }
};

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

using L0 = Leaf<0>;
using L1 = Leaf<1>;
using L2 = Leaf<2>;
using L3 = Leaf<3>;
using L4 = Leaf<4>;

// The shapes with their kernel codes as program/fusion.hpp numbers them.
template <int C> struct Left2 {
    using tree = Apply<arithmetic_t<C / 4>, Apply<arithmetic_t<C % 4>, L0, L1>, L2>;
    static constexpr std::size_t leaves = 3;
};
template <int C> struct Right2 {
    using tree = Apply<arithmetic_t<C / 4>, L0, Apply<arithmetic_t<C % 4>, L1, L2>>;
    static constexpr std::size_t leaves = 3;
};
template <int C> struct Pair3 {
    using tree = Apply<arithmetic_t<C / 16>, Apply<arithmetic_t<C % 4>, L0, L1>,
                       Apply<arithmetic_t<C / 4 % 4>, L2, L3>>;
    static constexpr std::size_t leaves = 4;
};
template <int C> struct Left3 {
    using tree = Apply<arithmetic_t<C / 16>, Apply<arithmetic_t<C / 4 % 4>, Apply<arithmetic_t<C % 4>, L0, L1>, L2>, L3>;
    static constexpr std::size_t leaves = 4;
};
template <int C> struct Chain4 {
    using tree = Apply<arithmetic_t<C / 64>,
                       Apply<arithmetic_t<C / 16 % 4>, Apply<arithmetic_t<C % 4>, L0, L1>,
                             Apply<arithmetic_t<C / 4 % 4>, L2, L3>>,
                       L4>;
    static constexpr std::size_t leaves = 5;
};
template <int C> struct SelectShape {
    static constexpr int arms = C / 4;
    using cmp = comparison_t<C % 4>;
    using tree = std::conditional_t<
        arms == 0, Select<cmp, L0, L1, L2, L3>,
        std::conditional_t<arms <= 4, Select<cmp, L0, L1, Apply<arithmetic_t<(arms + 3) % 4>, L2, L3>, L4>,
                           Select<cmp, L0, L1, L2, Apply<arithmetic_t<(arms + 3) % 4>, L3, L4>>>>;
    static constexpr std::size_t leaves = arms == 0 ? 4 : 5;
};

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

}  // namespace

fused_kernel find_fused_kernel(const FusedPlan& plan) {
    if (plan.type == 'd') return kernel_of<double>(plan.shape, plan.code);
    if (plan.type == 'f') return kernel_of<float>(plan.shape, plan.code);
    return nullptr;
}

}  // namespace TARQUIL_ISA
}  // namespace tarquil
