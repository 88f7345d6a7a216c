// The pairwise combination of the partial results of a reduction folded in chunks:
// neighbours (0, 1), (2, 3), ... are combined level after level, and an odd last one is
// carried to the next level as it is. The order depends on the count alone.
#pragma once

#include <complex>
#include <cstdint>
#include <type_traits>

namespace tarquil {
namespace kernels {

enum class CombineKind { sum, prod, min, max };

// a op b for one pair. Integers wrap (the arithmetic is done unsigned); of two values
// that compare equal (or unordered) min and max keep the earlier one, a.
template <class T> T combine_pair(CombineKind kind, T a, T b) {
    if constexpr (std::is_integral_v<T>) {
        using U = std::make_unsigned_t<T>;
        switch (kind) {
            case CombineKind::sum: return static_cast<T>(static_cast<U>(a) + static_cast<U>(b));
            case CombineKind::prod: return static_cast<T>(static_cast<U>(a) * static_cast<U>(b));
            case CombineKind::min: return b < a ? b : a;
            case CombineKind::max: return b > a ? b : a;
        }
    } else if constexpr (std::is_floating_point_v<T>) {
        switch (kind) {
            case CombineKind::sum: return a + b;
            case CombineKind::prod: return a * b;
            case CombineKind::min: return b < a ? b : a;
            case CombineKind::max: return b > a ? b : a;
        }
    } else {
        // complex values: sums part by part, products by the interpreter's own formula
        // (each product and sum rounded on its own); no min or max
        if (kind == CombineKind::prod)
            return T(a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real());
        return T(a.real() + b.real(), a.imag() + b.imag());
    }
    return a;
}

// Combines the n >= 1 values at p in place (p[0] holds the result).
template <class T> void combine_pairwise(CombineKind kind, T* p, std::int64_t n) {
    while (n > 1) {
        const std::int64_t half = n / 2;
        for (std::int64_t k = 0; k < half; ++k) p[k] = combine_pair(kind, p[2 * k], p[2 * k + 1]);
        if (n & 1) p[half] = p[n - 1];
        n = half + (n & 1);
    }
}

}  // namespace kernels
}  // namespace tarquil
