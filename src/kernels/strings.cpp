// Substring search: the quick answers on the operands' effective lengths, then the
// Two-Way string-matching algorithm of Crochemore and Perrin, which needs constant
// extra space and linear time. Needles of 32 bytes or more also consult a table of
// shifts by the haystack byte under the needle's last position.
#include "kernels/strings.hpp"

#include <cstring>

namespace tarquil {
namespace {

using byte = unsigned char;

// Start of the maximal suffix of u[0, n) under one byte order (or its reverse), and
// the period of that suffix.
std::int64_t maximal_suffix(const byte* u, std::int64_t n, bool reverse, std::int64_t* period) {
    std::int64_t ms = -1, j = 0, k = 1, p = 1;
    while (j + k < n) {
        const byte a = u[j + k], b = u[ms + k];
        if (reverse ? a > b : a < b) {
            j += k;
            k = 1;
            p = j - ms;
        } else if (a == b) {
            if (k != p) {
                ++k;
            } else {
                j += p;
                k = 1;
            }
        } else {
            ms = j;
            j += 1;
            k = 1;
            p = 1;
        }
    }
    *period = p;
    return ms;
}

// Two-Way search of u[0, n) in hay[0, h), 1 <= n <= h. With `Shifts`, each candidate
// first looks up how far the haystack byte under the needle's last position moves it.
template <bool Shifts>
int two_way(const byte* hay, std::int64_t h, const byte* u, std::int64_t n) {
    std::int64_t p1, p2;
    const std::int64_t ms1 = maximal_suffix(u, n, false, &p1);
    const std::int64_t ms2 = maximal_suffix(u, n, true, &p2);
    const std::int64_t ell = std::max(ms1, ms2) + 1;  // the critical position
    const std::int64_t p = ms2 < ms1 ? p1 : p2;      // the period of the right part
    // The right part's period is at most its length, so u[p, p + ell) lies in u.
    const bool periodic = std::memcmp(u, u + p, ell) == 0;

    std::int64_t shift[Shifts ? 256 : 1];
    if constexpr (Shifts) {
        for (auto& s : shift) s = n;
        for (std::int64_t i = 0; i < n; ++i) shift[u[i]] = n - 1 - i;
    }
    // With a shift table the last byte is known to match once its shift is 0.
    const std::int64_t right_end = Shifts ? n - 1 : n;

    if (periodic) {
        std::int64_t memory = 0;  // a prefix of this length is known to match
        for (std::int64_t j = 0; j <= h - n;) {
            if constexpr (Shifts) {
                std::int64_t s = shift[hay[j + n - 1]];
                if (s > 0) {
                    if (memory != 0 && s < p) s = n - p;
                    memory = 0;
                    j += s;
                    continue;
                }
            }
            std::int64_t i = std::max(ell, memory);
            while (i < right_end && u[i] == hay[j + i]) ++i;
            if (i < right_end) {
                j += i - ell + 1;
                memory = 0;
                continue;
            }
            i = ell - 1;
            while (i >= memory && u[i] == hay[j + i]) --i;
            if (i < memory) return 1;
            j += p;
            memory = n - p;
        }
    } else {
        const std::int64_t big_shift = std::max(ell, n - ell) + 1;
        for (std::int64_t j = 0; j <= h - n;) {
            if constexpr (Shifts) {
                const std::int64_t s = shift[hay[j + n - 1]];
                if (s > 0) {
                    j += s;
                    continue;
                }
            }
            std::int64_t i = ell;
            while (i < right_end && u[i] == hay[j + i]) ++i;
            if (i < right_end) {
                j += i - ell + 1;
                continue;
            }
            i = ell - 1;
            while (i >= 0 && u[i] == hay[j + i]) --i;
            if (i < 0) return 1;
            j += big_shift;
        }
    }
    return 0;
}

}  // namespace

int stringcontains(const char* haystack, const char* needle, std::int64_t len_haystack,
                   std::int64_t len_needle) {
    const auto* hay = reinterpret_cast<const byte*>(haystack);
    const auto* u = reinterpret_cast<const byte*>(needle);
    const std::int64_t m = std::min(len_haystack, len_needle);
    if (m == 0) return len_needle == 0 || u[0] == 0 ? 1 : 0;

    // Walk both operands together while neither has ended: this finds the needle's
    // effective length, or that the haystack ends first, and whether the needle is a
    // prefix of the haystack.
    std::int64_t i = 0;
    bool equal = true;
    while (i < m && hay[i] != 0 && u[i] != 0) {
        equal &= hay[i] == u[i];
        ++i;
    }
    if (i < len_needle && u[i] != 0) return 0;  // the haystack ended first
    const std::int64_t n = i;
    if (equal) return 1;
    std::int64_t h = i;
    while (h < len_haystack && hay[h] != 0) ++h;
    return n < 32 ? two_way<false>(hay, h, u, n) : two_way<true>(hay, h, u, n);
}

}  // namespace tarquil
