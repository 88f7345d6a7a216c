// Element types of registers, named by one character each, and the one table that
// gives every type character its item size and its NumPy type number.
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

struct TypeInfo {
    char ch;
    int item_size;  // bytes; strings have no fixed width (0)
    int npy_type;   // NumPy's type number (NPY_BOOL, NPY_INT, ...)
};

inline constexpr TypeInfo type_table[] = {
    {'b', 1, 0},   // NPY_BOOL
    {'i', 4, 5},   // NPY_INT
    {'l', 8, 9},   // NPY_LONGLONG
    {'f', 4, 11},  // NPY_FLOAT
    {'d', 8, 12},  // NPY_DOUBLE
    {'c', 16, 15}, // NPY_CDOUBLE
    {'s', 0, 18},  // NPY_STRING
};

// The table entry of a type character, or null for any other character.
constexpr const TypeInfo* type_info(char ch) {
    for (const TypeInfo& t : type_table)
        if (t.ch == ch) return &t;
    return nullptr;
}

// Item size of a type character; strings have no fixed size (0), and any other
// character gives -1.
constexpr int item_size_of(char ch) {
    const TypeInfo* t = type_info(ch);
    return t ? t->item_size : -1;
}

// The characters that name register types (every one but the code operand 'n').
constexpr bool is_register_type(char ch) { return type_info(ch) != nullptr; }

inline constexpr const char* bad_type_char_message = "signature value not in 'bilfdcs'";

}  // namespace tarquil
