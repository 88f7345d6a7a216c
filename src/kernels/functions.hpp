// The function tables behind the func_* opcodes, generated from kernels/functions.def.
//
// Each table functions_<sig> is a global array of kernel pointers: slot k holds the
// kernel of function code k, and one null slot follows the last live one. The tables
// are exported under these plain names.
//
// Next to every table lies a table of block loops with the same slots. The loop of a
// slot runs that slot's kernel over a whole block, calling it directly (so that small
// kernels are inlined and vectorised), with the calling convention of its table: real
// and integer kernels by value, complex kernels on local copies of the operands, the
// result written into the first operand's copy. The interpreter calls one block loop
// per instruction and block. A block loop of a table may be replaced as a whole (by a
// vectorised library loop, for instance) as long as it gives the kernel's results.
//
// The slots of kernels/functions.def's EXTRA rows follow the others in their tables;
// their keys are published in the extra_funccodes dictionary, funccodes keeping its
// fixed set.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/types.hpp"

namespace tarquil::kernels {

enum class Table : int {
#define TABLE(name, ...) name,
#define FUNCTION(table, code, name, kernel)
#include "kernels/functions.def"
#undef TABLE
#undef FUNCTION
};

inline constexpr const char* table_names[] = {
#define TABLE(name, ...) #name,
#define FUNCTION(table, code, name, kernel)
#include "kernels/functions.def"
#undef TABLE
#undef FUNCTION
};
inline constexpr int table_count = sizeof(table_names) / sizeof(table_names[0]);

// The kernel type of each table (a function type; the slots hold pointers to it).
template <Table T> struct kernel_type_of;
#define TABLE(name, ...) \
    template <> struct kernel_type_of<Table::name> { using type = __VA_ARGS__; };
#define FUNCTION(table, code, name, kernel)
#include "kernels/functions.def"
#undef TABLE
#undef FUNCTION
template <Table T> using kernel_t = typename kernel_type_of<T>::type;

// One live slot: its table, its code, its key, and whether the key belongs to the
// extra_funccodes dictionary rather than to funccodes.
struct FunctionEntry {
    Table table;
    int code;
    const char* key;
    bool extra;
};

// Every live slot, in the order of the funccodes dictionary (and of extra_funccodes).
inline constexpr FunctionEntry function_entries[] = {
#define TABLE(name, ...)
#define FUNCTION(table, code, name, kernel) {Table::table, code, #name "_" #table, false},
#define EXTRA(table, code, name, kernel) {Table::table, code, #name "_" #table, true},
#include "kernels/functions.def"
#undef TABLE
#undef FUNCTION
#undef EXTRA
};

// Number of live slots of a table; its function codes are 0 to that number - 1.
constexpr int live_entries(Table t) {
    int n = 0;
    for (const FunctionEntry& e : function_entries) n += e.table == t;
    return n;
}

// The code of the slot whose funccodes key is `key` ("hypot_ddd") in table t, or -1.
constexpr int function_code(Table t, std::string_view key) {
    for (const FunctionEntry& e : function_entries)
        if (e.table == t && key == e.key) return e.code;
    return -1;
}

// The table named `name` ("ff", "ccc", ...), or -1 when there is none.
constexpr int table_named(std::string_view name) {
    for (int t = 0; t < table_count; ++t)
        if (name == table_names[t]) return t;
    return -1;
}

namespace detail {
// Within a table, rows follow in order of code from 0; every table has live slots.
constexpr bool entries_in_order() {
    int next[table_count] = {};
    for (const FunctionEntry& e : function_entries)
        if (e.code != next[static_cast<int>(e.table)]++) return false;
    for (int n : next)
        if (n == 0) return false;
    return true;
}
static_assert(entries_in_order(), "function rows out of order");
}  // namespace detail

// The tables themselves: live slots in code order, then a null slot.
template <Table T> using function_table = std::array<kernel_t<T>*, live_entries(T) + 1>;
#define TABLE(name, ...) \
    extern "C" [[gnu::visibility("default")]] const function_table<Table::name> functions_##name;
#define FUNCTION(table, code, name, kernel)
#include "kernels/functions.def"
#undef TABLE
#undef FUNCTION

// A loop over one block: out[j] = kernel(a[j]) or kernel(a[j], b[j]) for j in [0, n),
// operands read through their byte steps, results written densely. One-operand
// loops do not read b.
using block_loop = void (*)(char* out, std::int64_t n, const char* a, std::int64_t a_step,
                            const char* b, std::int64_t b_step);

// block_loops[table][code]: the block loop of every slot, null in the trailing slot.
// The loops of the real and integer tables are those of the interpreter's
// instruction-set level, chosen at load by select_function_loops; nothing changes them
// afterwards.
extern const block_loop* block_loops[table_count];

// One instruction-set level's block loops of the real and integer tables
// (kernels/function_loops.cpp); null for the complex tables.
struct LevelLoops {
    const block_loop* tables[table_count];
};

// Takes the AVX2 level's loops when `avx2` (the interpreter's AVX2 build runs), else the
// portable ones. Called once at module load, before any evaluation and before the
// vector-math tiers copy the tables.
void select_function_loops(bool avx2);

}  // namespace tarquil::kernels
