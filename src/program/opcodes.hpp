// Opcode vocabulary of the virtual machine, generated from opcodes.def.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tarquil {

// Opcode numbers: OP_add_ddd and so on.
enum Opcode : std::uint8_t {
#define OPCODE(num, name, sig, kernel) OP_##name = num,
#define MARKER(num, name) OP_##name = num,
#include "program/opcodes.def"
#undef OPCODE
#undef MARKER
};

inline constexpr int opcode_count = OP_mark_end + 1;    // 147 opcode values, 0 to 146
inline constexpr int first_reduction_opcode = OP_mark_sum;  // values from here on stand last

struct OpcodeInfo {
    const char* name;  // null for the unnamed markers
    char sig[5];       // signature characters, zero-padded; empty for noop and markers
};

namespace detail {
constexpr std::array<OpcodeInfo, opcode_count> build_opcode_table() {
    std::array<OpcodeInfo, opcode_count> t{};
    int next = 0;
    auto row = [&](int num, const char* name, std::string_view sig) {
        // Rows must be written in order of number, with no gaps.
        if (num != next++) throw "opcode rows out of order";
        t[num].name = name;
        for (std::size_t j = 0; j < sig.size(); ++j) t[num].sig[j] = sig[j];
    };
#define OPCODE(num, name, sig, kernel) row(num, #name, sig);
#define MARKER(num, name) row(num, nullptr, "");
#include "program/opcodes.def"
#undef OPCODE
#undef MARKER
    if (next != opcode_count) throw "opcode table incomplete";
    return t;
}

// The signature follows from the name: the text after the last underscore, or the
// result character alone for ones_like_*, and nothing for noop.
constexpr bool signature_follows_name(const char* name, const char* sig) {
    std::string_view n(name), s(sig);
    if (n == "noop") return s.empty();
    std::string_view tail = n.substr(n.rfind('_') + 1);
    if (n.starts_with("ones_like_")) return s.size() == 1 && s[0] == tail[0];
    return s == tail;
}
}  // namespace detail

inline constexpr std::array<OpcodeInfo, opcode_count> opcode_table = detail::build_opcode_table();

// Signature character j of opcode Op, at compile time.
template <int Op> constexpr char sig_char(int j) { return opcode_table[Op].sig[j]; }

// op_signatures[op][j]: signature character j of opcode op, or 0 past its end.
struct OpSignatures {
    constexpr const char* operator[](int op) const { return opcode_table[op].sig; }
};
inline constexpr OpSignatures op_signatures{};

constexpr int signature_length(int op) {
    return static_cast<int>(std::string_view(opcode_table[op].sig).size());
}

namespace detail {
constexpr bool check_names() {
    int named = 0;
    for (const auto& info : opcode_table) {
        if (!info.name) continue;
        ++named;
        if (!signature_follows_name(info.name, info.sig)) return false;
    }
    return named == 142;
}
static_assert(check_names(), "an opcode signature disagrees with its name");
}  // namespace detail

}  // namespace tarquil
