// Vector math: finding the entry points at load, the tables of vector block loops made
// from them, and the process-wide switch.
#include "kernels/vector_math.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#ifdef TARQUIL_HAVE_VECTOR_MATH
#include <dlfcn.h>
#endif

namespace tarquil::kernels {

#ifdef TARQUIL_HAVE_VECTOR_MATH
namespace vec_avx512 { extern const detail::VectorLoops loops; }
namespace vec_avx2 { extern const detail::VectorLoops loops; }
#endif

namespace detail {
entry_point vector_entries[entry_count] = {};
FlagRule vector_rules[entry_count] = {};
}

namespace {

// Every slot of the function list with its function name and its kernel, which for the
// C library's functions is the function's own name (sinf, atan2).
struct Row {
    Table table;
    int code;
    const char* name;
    const char* kernel;
};
constexpr Row rows[] = {
#define TABLE(name, ...)
#define FUNCTION(table, code, name, kernel) {Table::table, code, #name, #kernel},
#include "kernels/functions.def"
#undef TABLE
#undef FUNCTION
};

// The functions of the real tables that may run vectorised: those that the C library
// computes to within a few units in the last place, and of which the vector math
// library has a variant. The slots of every other function keep their kernels.
constexpr std::string_view vectorised[] = {
    "sin",   "cos",     "tan",     "arcsin",  "arccos", "arctan", "sinh",
    "cosh",  "tanh",    "arcsinh", "arccosh", "arctanh", "log",   "log1p",
    "log10", "log2",    "exp",     "expm1",   "arctan2", "hypot",
};

// The flag rule of a vectorised function (see kernels/tier_flags.hpp).
constexpr FlagRule flag_rule(std::string_view name) {
    if (name == "log" || name == "log1p" || name == "log10" || name == "log2" || name == "arctanh")
        return FlagRule::pole;
    if (name == "exp") return FlagRule::exponential;
    return FlagRule::plain;
}

constexpr bool is_vectorised(std::string_view name) {
    for (std::string_view v : vectorised)
        if (v == name) return true;
    return false;
}

// Every name above is a function of the four real tables.
constexpr bool vectorised_names_exist() {
    for (std::string_view v : vectorised) {
        bool found = false;
        for (const Row& r : rows)
            for (int t : detail::vector_tables)
                found |= static_cast<int>(r.table) == t && v == r.name;
        if (!found) return false;
    }
    return true;
}
static_assert(vectorised_names_exist(), "a vectorised function that is not in the real tables");

// The vector tables: copies of the scalar block loops with the vectorised slots
// replaced. Filled once at load.
block_loop vector_ff[live_entries(Table::ff) + 1];
block_loop vector_dd[live_entries(Table::dd) + 1];
block_loop vector_fff[live_entries(Table::fff) + 1];
block_loop vector_ddd[live_entries(Table::ddd) + 1];
const block_loop* vector_table_list[table_count];
MathLoops vector_math_loops = {vector_table_list, nullptr, nullptr};

// The vectorised functions found, for vector_functions().
constexpr int max_found = detail::entry_count;
constexpr int symbol_length = sizeof(VectorFunction::symbol);
VectorFunction found[max_found];
int found_count = 0;

std::atomic<bool> switch_on{false};
bool have_vector_math = false;

block_loop* vector_table(Table t) {
    switch (t) {
        case Table::ff: return vector_ff;
        case Table::dd: return vector_dd;
        case Table::fff: return vector_fff;
        case Table::ddd: return vector_ddd;
        default: return nullptr;
    }
}

#ifdef TARQUIL_HAVE_VECTOR_MATH
// Looks up one entry point: _ZGV<abi>N<lanes><v per operand>_<function>. On success
// installs the level's loop at `index` into `slot` and records the function.
void find_entry(void* library, const detail::VectorLoops& level, bool single, int arity,
                const char* function, const char* key, int index, block_loop* slot) {
    char symbol[symbol_length];
    const int lanes = single ? level.float_lanes : level.double_lanes;
    const int length = std::snprintf(symbol, sizeof symbol, "_ZGV%cN%d%s_%s", level.abi, lanes,
                                     arity == 1 ? "v" : "vv", function);
    if (length <= 0 || length >= symbol_length || found_count == max_found) return;
    void* address = dlsym(library, symbol);
    if (!address) return;
    detail::vector_entries[index] = reinterpret_cast<detail::entry_point>(address);
    *slot = level.loops[index];
    VectorFunction& f = found[found_count++];
    std::snprintf(f.key, sizeof f.key, "%s", key);
    std::memcpy(f.symbol, symbol, length + 1);
}

void find_entries(void* library, const detail::VectorLoops& level) {
    for (const Row& r : rows) {
        block_loop* table = vector_table(r.table);
        if (!table || !is_vectorised(r.name)) continue;
        const bool single = r.table == Table::ff || r.table == Table::fff;
        const int arity = r.table == Table::ff || r.table == Table::dd ? 1 : 2;
        char key[symbol_length];
        std::snprintf(key, sizeof key, "%s_%s", r.name, table_names[static_cast<int>(r.table)]);
        detail::vector_rules[detail::entry_index(r.table, r.code)] = flag_rule(r.name);
        find_entry(library, level, single, arity, r.kernel, key, detail::entry_index(r.table, r.code),
                   &table[r.code]);
    }
    detail::vector_rules[detail::power_f_index] = detail::vector_rules[detail::power_d_index] = FlagRule::power;
    find_entry(library, level, true, 2, "powf", "pow_fff", detail::power_f_index, &vector_math_loops.power_fff);
    find_entry(library, level, false, 2, "pow", "pow_ddd", detail::power_d_index, &vector_math_loops.power_ddd);
}

// The level of the widest vectors allowed. The processor is asked again, so that no
// level is ever called on one that lacks its instructions.
const detail::VectorLoops* vector_level(int vector_bits) {
    __builtin_cpu_init();
    if (vector_bits >= 512 && __builtin_cpu_supports("avx512f")) return &vec_avx512::loops;
    if (vector_bits >= 256 && __builtin_cpu_supports("avx2")) return &vec_avx2::loops;
    return nullptr;
}
#endif

// The vector tables start as copies of the scalar ones; the slots whose entry points
// are found take the level's loops.
void look_up_entries(int vector_bits) {
    for (int t = 0; t < table_count; ++t) vector_table_list[t] = block_loops[t];
    for (int t : detail::vector_tables) {
        block_loop* table = vector_table(static_cast<Table>(t));
        for (int k = 0; k <= live_entries(static_cast<Table>(t)); ++k) table[k] = block_loops[t][k];
        vector_table_list[t] = table;
    }
#ifdef TARQUIL_HAVE_VECTOR_MATH
    if (const detail::VectorLoops* level = vector_level(vector_bits)) {
        // The library stays loaded for the life of the process.
        if (void* library = dlopen("libmvec.so.1", RTLD_NOW | RTLD_LOCAL)) find_entries(library, *level);
    }
#else
    (void)vector_bits;
#endif
    have_vector_math = found_count > 0;
}

}  // namespace

constinit const MathLoops scalar_math = {block_loops, nullptr, nullptr};

void find_vector_math(int vector_bits) {
    static bool looked_up = false;
    if (!looked_up) {
        looked_up = true;
        look_up_entries(vector_bits);
    }
    const char* env = std::getenv("TARQUIL_VECTOR_MATH");
    switch_on.store(env && std::strcmp(env, "1") == 0);
}

bool set_vector_math(bool on) { return switch_on.exchange(on); }

bool vector_math_enabled() { return switch_on.load(); }

const MathLoops* math_loops_for_call() {
    return have_vector_math && switch_on.load() ? &vector_math_loops : &scalar_math;
}

const VectorFunction* vector_functions(int* count) {
    *count = found_count;
    return found;
}

}  // namespace tarquil::kernels
