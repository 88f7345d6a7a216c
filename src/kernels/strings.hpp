// Byte-string comparison and search. A string element is a run of bytes of its
// register's width, padded with NUL bytes, without terminator or encoding.
#pragma once

#include <algorithm>
#include <cstdint>

namespace tarquil {

// Three-way comparison over the full widths, the shorter operand padded with NULs;
// bytes compare as signed 8-bit values. An operand of width 0 leaves the result to
// the other operand's first byte alone. Returns -1, 0 or 1.
inline int stringcmp(const char* s1, const char* s2, std::int64_t width1, std::int64_t width2) {
    if (width1 == 0 && width2 == 0) return 0;
    if (width2 == 0) return s1[0] != 0 ? 1 : 0;
    if (width1 == 0) return s2[0] != 0 ? -1 : 0;
    const std::int64_t common = std::min(width1, width2), longest = std::max(width1, width2);
    std::int64_t k = 0;
    while (k < common && s1[k] == s2[k]) ++k;
    for (; k < longest; ++k) {
        const auto c1 = static_cast<signed char>(k < width1 ? s1[k] : 0);
        const auto c2 = static_cast<signed char>(k < width2 ? s2[k] : 0);
        if (c1 != c2) return c1 < c2 ? -1 : 1;
    }
    return 0;
}

// 1 if the needle occurs in the haystack, each operand ending at its first NUL or at
// its width, whichever comes first; else 0. Linear time, no allocation, and no byte is
// read past either width.
int stringcontains(const char* haystack, const char* needle, std::int64_t len_haystack,
                   std::int64_t len_needle);

}  // namespace tarquil
