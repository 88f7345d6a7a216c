// Folds of rows read in place, for a reduction program that folds an input, or one
// arithmetic operation of two inputs or constants (sum(a * b)), into register 0. The
// lanes form without its staging copy: where the inputs' values lie one after the other
// along the reduced axis, the transposes of vm/transpose.hpp hand the values of the
// reduction_lanes rows over index by index, and accumulator l folds row l's values in
// order. The outer form over several rows: a vector of accumulators stays in a register
// while up to fold_rows_max positions of the reduced axis fold into it in turn. Both
// compute each value with the operation's functor and fold it with the folding
// instruction's operation in its order, so the results and the exceptions are those of
// the program bit for bit, while each value is read once, no temporary is written, and
// the accumulators are written back once per call.
#include "vm/row_folds.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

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

// What the rows fold: the input's values, or an operation of two leaves' values.
struct Input {
    static constexpr int leaves = 1;
    template <class V> static V of(const V* v) { return v[0]; }
};
template <class Op> struct Binary {
    static constexpr int leaves = 2;
    template <class V> static V of(const V* v) { return Op{}(v[0], v[1]); }
};

// Value j of row l of the leaves, one by one (a constant leaf: its value).
template <class T, class Value>
[[gnu::always_inline]] inline T value_at(const char* const* leaves, const std::int64_t* steps, std::int64_t l,
                                         std::int64_t j, unsigned constants) {
    T v[Value::leaves];
    for (int k = 0; k < Value::leaves; ++k)
        v[k] = load<T>(leaves[k] + (constants >> k & 1 ? 0 : l * steps[k] + j * std::int64_t(sizeof(T))));
    return Value::of(v);
}

#if defined(__AVX__)
constexpr int W = reduction_lanes;
static_assert(W == 8, "the transposes regroup eight rows");

template <class T, class K, class Value>
void fold_rows(char* acc, const char* const* leaves, const std::int64_t* position_steps, std::int64_t count,
               unsigned constants) {
    constexpr int M = Value::leaves;
    using V [[gnu::vector_size(32)]] = T;
    constexpr std::int64_t size = sizeof(T);
    constexpr int per = 32 / sizeof(T);  // indices per transpose, and lanes per vector
    constexpr int parts = W / per;       // vectors of accumulators
    V a[parts];
    std::memcpy(a, acc, sizeof a);
    std::int64_t j = 0;
    if constexpr (M == 1) {
        // One leaf: its transposed values fold straight from the registers.
        for (; j + per <= count; j += per) {
            V v[W];
            if constexpr (std::is_same_v<T, double>)
                transpose_rows_8x4(leaves[0], position_steps[0], j, reinterpret_cast<__m256d*>(v));
            else
                transpose_rows_8x8(leaves[0], position_steps[0], j, reinterpret_cast<__m256*>(v));
            for (int q = 0; q < per; ++q)
                for (int part = 0; part < parts; ++part) a[part] = fold_step<K, T>(a[part], v[q + part * per]);
        }
    } else {
        // Several leaves: each leaf's rows are transposed, a few cache lines of each row at
        // a time, into a buffer that stays in the first-level cache, and the values fold
        // from there. A line is then read whole while it is in the cache, even where the
        // rows of all leaves fall into the same cache sets (rows a multiple of 4 KiB apart).
        constexpr std::int64_t span = 4 * 64 / size;  // indices per round
        alignas(32) T staged[M][span * W];
        V c[M];
        for (int k = 0; k < M; ++k)
            if (constants >> k & 1) std::memcpy(&c[k], leaves[k], sizeof(V));
        auto round = [&](std::int64_t n) {
            for (int k = 0; k < M; ++k)
                if (!(constants >> k & 1))
                    for (std::int64_t i = 0; i < n; i += per)
                        transpose_rows_to(staged[k] + i * W, leaves[k], position_steps[k], j + i);
            for (std::int64_t i = 0; i < n; ++i)
                for (int part = 0; part < parts; ++part) {
                    V x[M];
                    for (int k = 0; k < M; ++k) {
                        if (constants >> k & 1) x[k] = c[k];
                        else std::memcpy(&x[k], staged[k] + i * W + part * per, sizeof(V));
                    }
                    a[part] = fold_step<K, T>(a[part], Value::of(x));
                }
            j += n;
        };
        while (j + span <= count) round(span);
        if (const std::int64_t n = (count - j) / per * per; n > 0) round(n);
    }
    std::memcpy(acc, a, sizeof a);
    // The last indices of the span, value by value.
    for (; j < count; ++j)
        for (int l = 0; l < W; ++l)
            store<T>(acc + l * size,
                     K{}(load<T>(acc + l * size), value_at<T, Value>(leaves, position_steps, l, j, constants)));
}

#endif

// The outer form over rows. Of one leaf, the accumulators of a vector stay in a register
// while every row folds its values into them, so that the rows stream side by side and
// the accumulators are loaded and stored once per call.
template <class T, class K, class Value>
void fold_rows_outer(char* acc, const char* const* leaves, const std::int64_t* row_steps, std::int64_t rows,
                     std::int64_t n, unsigned constants) {
    // A constant leaf is its block of copies with a row step of 0, read like an input.
    constexpr int M = Value::leaves;
    using V [[gnu::vector_size(vector_bytes)]] = T;  // the widest vectors of the build
    constexpr std::int64_t size = sizeof(T), per = sizeof(V) / size;
    auto vector_at = [&](std::int64_t r, std::int64_t j) {
        V x[M];
        for (int k = 0; k < M; ++k) std::memcpy(&x[k], leaves[k] + r * row_steps[k] + j * size, sizeof(V));
        return Value::of(x);
    };
    std::int64_t j = 0;
    if constexpr (M == 1) {
        with_row_count(rows, [&](auto count) {
            for (; j + per <= n; j += per) {
                V a;
                std::memcpy(&a, acc + j * size, sizeof a);
                for (std::int64_t r = 0; r < count; ++r) a = fold_step<K, T>(a, vector_at(r, j));
                std::memcpy(acc + j * size, &a, sizeof a);
            }
        });
    } else {
        // Several leaves: row after row, the accumulators in the first-level cache. Eight
        // rows of each leaf side by side would be more streams at once than the hardware
        // prefetches well; row after row, rows that follow each other read in order.
        const std::int64_t vectors = n / per * per;
        for (std::int64_t r = 0; r < rows; ++r)
            for (std::int64_t i = 0; i < vectors; i += per) {
                V a;
                std::memcpy(&a, acc + i * size, sizeof a);
                a = fold_step<K, T>(a, vector_at(r, i));
                std::memcpy(acc + i * size, &a, sizeof a);
            }
        j = vectors;
    }
    for (; j < n; ++j) {
        T a = load<T>(acc + j * size);
        for (std::int64_t r = 0; r < rows; ++r) a = K{}(a, value_at<T, Value>(leaves, row_steps, r, j, constants));
        store<T>(acc + j * size, a);
    }
}

// Folds of floats whose accumulator and values have one type. Their kernels go by what
// they fold: the input (0), or an operation of two leaves (1 + its position in
// Arithmetic).
template <int Op, class K> constexpr bool has_rows_fold() {
    constexpr char t = sig_char<Op>(0);
    return std::is_base_of_v<ops::Fold, K> && (t == 'f' || t == 'd') && sig_char<Op>(1) == t;
}
using Arithmetic = std::tuple<ops::Add, ops::Subtract, ops::Multiply, ops::Divide>;
constexpr int value_kinds = 1 + int(std::tuple_size_v<Arithmetic>);
template <int V> struct ValueKind { using type = Binary<std::tuple_element_t<V - 1, Arithmetic>>; };
template <> struct ValueKind<0> { using type = Input; };
template <int V> using value_t = typename ValueKind<V>::type;

// The kernels of a fold opcode for every kind of value, Get<T, K, V>::kernel giving kind
// V's; all null for an opcode that has none.
template <template <class, class, int> class Get, class Kernel, int Op, class K>
constexpr std::array<Kernel, value_kinds> kernels_of() {
    if constexpr (has_rows_fold<Op, K>()) {
        using T = element_t<sig_char<Op>(0)>;
        return []<std::size_t... V>(std::index_sequence<V...>) {
            return std::array<Kernel, value_kinds>{Get<T, K, int(V)>::kernel...};
        }(std::make_index_sequence<value_kinds>{});
    } else {
        return {};
    }
}
#if defined(__AVX__)
template <class T, class K, int V> struct LanesKernel {
    static constexpr lanes_rows_kernel kernel = &fold_rows<T, K, value_t<V>>;
};
template <int Op, class K> struct LanesOf {
    static constexpr auto value = kernels_of<LanesKernel, lanes_rows_kernel, Op, K>();
};
#endif
template <class T, class K, int V> struct OuterKernel {
    static constexpr rows_outer_kernel kernel = &fold_rows_outer<T, K, value_t<V>>;
};
template <int Op, class K> struct OuterOf {
    static constexpr auto value = kernels_of<OuterKernel, rows_outer_kernel, Op, K>();
};

// The kind of value an opcode computes for the folds of rows: 1 + the position of its
// functor in Arithmetic when it takes and gives floats of one type, else 0.
template <int Op, class K> struct ValueOf {
    static constexpr int value = [] {
        constexpr char t = sig_char<Op>(0);
        if constexpr (t != 'f' && t != 'd') return 0;
        else if constexpr (sig_char<Op>(1) != t || sig_char<Op>(2) != t || sig_char<Op>(3) != 0) return 0;
        else return [&]<std::size_t... V>(std::index_sequence<V...>) {
            int kind = 0;
            ((std::is_same_v<K, std::tuple_element_t<V, Arithmetic>> ? kind = int(V) + 1 : 0), ...);
            return kind;
        }(std::make_index_sequence<value_kinds - 1>{});
    }();
};

// Of<opcode, its functor>::value for an opcode of the table; `none` for the others.
template <template <int, class> class Of>
auto of_opcode(int opcode, std::remove_cvref_t<decltype(Of<0, ops::Fold>::value)> none)
    -> std::remove_cvref_t<decltype(Of<0, ops::Fold>::value)> {
    switch (opcode) {
#define OPCODE(num, name, sig, kernel) \
    case num: return Of<num, ops::kernel>::value;
#define MARKER(num, name)
#include "program/opcodes.def"
#undef OPCODE
#undef MARKER
    }
    return none;
}

// The kind of value that value_opcode computes (0: none, the input itself) when the
// fold opcode's accumulators have its type; -1 when the folds of rows cannot take it.
int value_kind(int fold_opcode, int value_opcode) {
    if (value_opcode == 0) return 0;
    if (fold_opcode <= 0 || fold_opcode >= opcode_count || value_opcode < 0 || value_opcode >= opcode_count)
        return -1;
    const int kind = of_opcode<ValueOf>(value_opcode, 0);
    if (kind == 0 || opcode_table[value_opcode].sig[0] != opcode_table[fold_opcode].sig[0]) return -1;
    return kind;
}

}  // namespace

lanes_rows_kernel find_lanes_rows(int fold_opcode, int value_opcode) {
#if defined(__AVX__)
    const int kind = value_kind(fold_opcode, value_opcode);
    return kind < 0 ? nullptr : of_opcode<LanesOf>(fold_opcode, {})[kind];
#else
    (void)fold_opcode;
    (void)value_opcode;
    return nullptr;
#endif
}

rows_outer_kernel find_rows_outer(int fold_opcode, int value_opcode) {
    const int kind = value_kind(fold_opcode, value_opcode);
    return kind < 0 ? nullptr : of_opcode<OuterOf>(fold_opcode, {})[kind];
}

}  // namespace TARQUIL_ISA
}  // namespace tarquil
