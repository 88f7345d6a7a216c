// Element types of registers, named by one character each.
#pragma once

#include <cstdint>

namespace tarquil {

struct complex128 {
    double re, im;
};

// A byte string element: its first byte and its width (no terminator).
struct bytes_view {
    const char* data;
    std::int64_t size;
};

template <char ch> struct element_type;
template <> struct element_type<'b'> { using type = std::uint8_t; };  // a byte, 0 = false
template <> struct element_type<'i'> { using type = std::int32_t; };
template <> struct element_type<'l'> { using type = std::int64_t; };
template <> struct element_type<'f'> { using type = float; };
template <> struct element_type<'d'> { using type = double; };
template <> struct element_type<'c'> { using type = complex128; };
template <> struct element_type<'s'> { using type = bytes_view; };

template <char ch> using element_t = typename element_type<ch>::type;

// Item size of a type character; strings have no fixed size (0), and any other
// character gives -1.
constexpr int item_size_of(char ch) {
    switch (ch) {
        case 'b': return 1;
        case 'i': return 4;
        case 'l': return 8;
        case 'f': return 4;
        case 'd': return 8;
        case 'c': return 16;
        case 's': return 0;
        default: return -1;
    }
}

// The characters that name register types (every one but the code operand 'n').
constexpr bool is_register_type(char ch) { return item_size_of(ch) >= 0; }

inline constexpr const char* bad_type_char_message = "signature value not in 'bilfdcs'";

}  // namespace tarquil
