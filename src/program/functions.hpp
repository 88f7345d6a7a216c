// The function tables behind the func_* opcodes: each opcode calls through the table
// that its signature names without the code operand (func_ddn: functions_dd).
#pragma once

#include <string_view>

#include "kernels/functions.hpp"
#include "program/opcodes.hpp"

namespace tarquil {

// The table of a func_* opcode, or -1 for every other opcode.
constexpr int function_table_of(int op) {
    const OpcodeInfo& info = opcode_table[op];
    if (!info.name || !std::string_view(info.name).starts_with("func_")) return -1;
    const std::string_view sig(info.sig);
    if (!sig.ends_with('n')) return -1;
    return kernels::table_named(sig.substr(0, sig.size() - 1));
}

// Function codes a func_* opcode accepts: 0 to the limit - 1, its table's live slots.
// -1 for every other opcode.
constexpr int function_code_limit(int op) {
    const int t = function_table_of(op);
    return t < 0 ? -1 : kernels::live_entries(static_cast<kernels::Table>(t));
}

namespace detail {
// Every table is called by exactly one func_* opcode, and every func_* opcode has one.
constexpr bool func_opcodes_match_tables() {
    int calls[kernels::table_count] = {};
    for (int op = 0; op < opcode_count; ++op) {
        const char* name = opcode_table[op].name;
        const bool is_func = name && std::string_view(name).starts_with("func_");
        const int t = function_table_of(op);
        if (is_func != (t >= 0)) return false;
        if (t >= 0) ++calls[t];
    }
    for (int c : calls)
        if (c != 1) return false;
    return true;
}
static_assert(func_opcodes_match_tables(), "func_* opcodes and function tables disagree");
}  // namespace detail

}  // namespace tarquil
