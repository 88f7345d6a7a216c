// Folds of rows read in place, for a reduction program that is one fold of an input.
// The lanes form without its staging copy: where the input's values lie one after the
// other along the reduced axis, the transposes of vm/transpose.hpp hand the values of
// the reduction_lanes rows over index by index, and accumulator l folds row l's values
// in order. The outer form over several rows: a vector of accumulators stays in a
// register while up to fold_rows_max positions of the reduced axis fold into it in
// turn. Both use the folding instruction's operation in its order, so the results are
// those of the instruction bit for bit, while each value is read once and the
// accumulators are written back once per call.
#include "vm/row_folds.hpp"

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "base/types.hpp"
#include "program/opcodes.hpp"
#include "vm/loops.hpp"
#include "vm/ops.hpp"
#include "vm/transpose.hpp"

namespace tarquil {
namespace TARQUIL_ISA {
namespace {

// The fold K of one vector of values into a vector of accumulators.
template <class K, class T, class V> [[gnu::always_inline]] inline V fold_step(V a, V v) {
    if constexpr (std::is_same_v<K, ops::FoldMin>) return min_max_step<false, T>(a, v);
    else if constexpr (std::is_same_v<K, ops::FoldMax>) return min_max_step<true, T>(a, v);
    else return K{}(a, v);
}

#if defined(__AVX__)
constexpr int W = reduction_lanes;
static_assert(W == 8, "the transposes regroup eight rows");

template <class T, class K>
void fold_rows(char* acc, const char* const* leaves, const std::int64_t* position_steps, std::int64_t count,
               unsigned) {
    const char* const src = leaves[0];
    const std::int64_t position_step = position_steps[0];
    using V [[gnu::vector_size(32)]] = T;
    constexpr std::int64_t size = sizeof(T);
    V a[W * size / 32];
    std::memcpy(a, acc, sizeof a);
    std::int64_t j = 0;
    if constexpr (std::is_same_v<T, double>) {
        for (; j + 4 <= count; j += 4) {
            __m256d v[W];
            transpose_rows_8x4(src, position_step, j, v);
            for (int q = 0; q < 4; ++q) {
                a[0] = fold_step<K, T>(a[0], reinterpret_cast<V>(v[q]));
                a[1] = fold_step<K, T>(a[1], reinterpret_cast<V>(v[q + 4]));
            }
        }
    } else {
        for (; j + 8 <= count; j += 8) {
            __m256 v[W];
            transpose_rows_8x8(src, position_step, j, v);
            for (int q = 0; q < W; ++q) a[0] = fold_step<K, T>(a[0], reinterpret_cast<V>(v[q]));
        }
    }
    std::memcpy(acc, a, sizeof a);
    // The last indices of the span, value by value.
    for (; j < count; ++j)
        for (int l = 0; l < W; ++l)
            store<T>(acc + l * size, K{}(load<T>(acc + l * size), load<T>(src + l * position_step + j * size)));
}

#endif

// The outer form over rows: the accumulators of a vector stay in a register while
// every row folds its values into them, so that the rows stream side by side and the
// accumulators are loaded and stored once per call.
template <class T, class K>
void fold_rows_outer(char* acc, const char* const* leaves, const std::int64_t* row_steps, std::int64_t rows,
                     std::int64_t n, unsigned) {
    using V [[gnu::vector_size(32)]] = T;
    constexpr std::int64_t size = sizeof(T), per = sizeof(V) / size;
    const char* const in = leaves[0];
    const std::int64_t step = row_steps[0];
    std::int64_t j = 0;
    for (; j + per <= n; j += per) {
        V a, v;
        std::memcpy(&a, acc + j * size, sizeof a);
        for (std::int64_t r = 0; r < rows; ++r) {
            std::memcpy(&v, in + r * step + j * size, sizeof v);
            a = fold_step<K, T>(a, v);
        }
        std::memcpy(acc + j * size, &a, sizeof a);
    }
    for (; j < n; ++j) {
        T a = load<T>(acc + j * size);
        for (std::int64_t r = 0; r < rows; ++r) a = K{}(a, load<T>(in + r * step + j * size));
        store<T>(acc + j * size, a);
    }
}

// Folds of floats whose accumulator and values have one type.
template <int Op, class K> constexpr bool has_rows_fold() {
    constexpr char t = sig_char<Op>(0);
    return std::is_base_of_v<ops::Fold, K> && (t == 'f' || t == 'd') && sig_char<Op>(1) == t;
}
#if defined(__AVX__)
template <int Op, class K> struct LanesOf {
    static constexpr lanes_rows_kernel value = [] {
        if constexpr (has_rows_fold<Op, K>()) return &fold_rows<element_t<sig_char<Op>(0)>, K>;
        else return lanes_rows_kernel{};
    }();
};
#endif
template <int Op, class K> struct OuterOf {
    static constexpr rows_outer_kernel value = [] {
        if constexpr (has_rows_fold<Op, K>()) return &fold_rows_outer<element_t<sig_char<Op>(0)>, K>;
        else return rows_outer_kernel{};
    }();
};

// Of<opcode, its functor>::value for an opcode of the table.
template <template <int, class> class Of> auto of_opcode(int opcode) -> decltype(Of<0, ops::Fold>::value) {
    switch (opcode) {
#define OPCODE(num, name, sig, kernel) \
    case num: return Of<num, ops::kernel>::value;
#define MARKER(num, name)
#include "program/opcodes.def"
#undef OPCODE
#undef MARKER
    }
    return nullptr;
}

}  // namespace

lanes_rows_kernel find_lanes_rows(int opcode) {
#if defined(__AVX__)
    return of_opcode<LanesOf>(opcode);
#else
    (void)opcode;
    return nullptr;
#endif
}

rows_outer_kernel find_rows_outer(int opcode) { return of_opcode<OuterOf>(opcode); }

}  // namespace TARQUIL_ISA
}  // namespace tarquil
