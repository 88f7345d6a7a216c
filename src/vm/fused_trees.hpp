// The trees of fused chains as types: leaves, operations on two subtrees and
// selections, and the shapes with their kernel codes as program/fusion.hpp numbers
// them. The element-wise kernels (vm/fused.cpp) and the folding kernels
// (vm/fused_folds.cpp) evaluate them.
#pragma once

#include "vm/isa.hpp"

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>

#include "vm/loops.hpp"
#include "vm/ops.hpp"

namespace tarquil {
inline namespace TARQUIL_ISA {
namespace trees {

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

}  // namespace trees
}  // namespace TARQUIL_ISA
}  // namespace tarquil
