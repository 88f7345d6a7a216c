// Vector math: finding the entry points of both tiers at load, the tables of vector
// block loops made from them, the process-wide switch and the tier of a call.
#include "kernels/vector_math.hpp"

#include "kernels/numpy_loops.hpp"

#include <atomic>
#include <cmath>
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
entry_point vector_entries[vector_tier_count][entry_count] = {};
entry_point scalar_entries[entry_count] = {};
FlagRule vector_rules[entry_count] = {};
ArgumentRanges vector_ranges[entry_count] = {};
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

// The kernels that the sleef tier may take for a function (vector_functions.def).
enum class Kernel { u10, u05, u35, mvec, wide, libm };

// A vectorised function with the sleef tier's kernel for each type.
struct Choice {
    std::string_view name;
    Kernel float64;
    Kernel float32;
};
constexpr Choice choices[] = {
#define VECTOR(name, float64, float32) {#name, Kernel::float64, Kernel::float32},
#include "kernels/vector_functions.def"
#undef VECTOR
};

// The flag rule of a vectorised function (see kernels/tier_flags.hpp).
constexpr FlagRule flag_rule(std::string_view name) {
    if (name == "log" || name == "log1p" || name == "log10" || name == "log2" || name == "arctanh")
        return FlagRule::pole;
    if (name == "exp" || name == "exp2") return FlagRule::exponential;
    return FlagRule::plain;
}

constexpr const Choice* choice_of(std::string_view name) {
    for (const Choice& c : choices)
        if (c.name == name) return &c;
    return nullptr;
}

// Every name above is a function of the four real tables, or the power.
constexpr bool vectorised_names_exist() {
    for (const Choice& c : choices) {
        bool found = c.name == "power";
        for (const Row& r : rows)
            for (int t : detail::vector_tables)
                found |= static_cast<int>(r.table) == t && c.name == r.name;
        if (!found) return false;
    }
    return true;
}
static_assert(vectorised_names_exist(), "a vectorised function that is not in the real tables");

// Widening to double is for float32 kernels only.
constexpr bool wide_only_in_float32() {
    for (const Choice& c : choices)
        if (c.float64 == Kernel::wide) return false;
    return true;
}
static_assert(wide_only_in_float32(), "a float64 kernel cannot widen to double");

// The trigonometric kernels of the sleef tier reduce their arguments one way for a
// whole vector (SLEEF 3): the float64 u10 kernels (also behind the widened float32
// ones) with a two-part pi when every lane lies below 15, a four-part pi below 1e14, and
// Payne and Hanek's reduction beyond; the float32 u10 kernel (tan) with a three-part pi
// below 125 and Payne and Hanek's reduction beyond. Those are the ranges that the loops
// keep apart (detail::ArgumentRanges).
constexpr bool is_trigonometric(std::string_view name) { return name == "sin" || name == "cos" || name == "tan"; }
constexpr detail::ArgumentRanges argument_ranges(std::string_view name, bool single, Kernel kernel) {
    if (!is_trigonometric(name)) return {0, 0};
    if (!single || kernel == Kernel::wide) return {15, 1e14};
    return {125, 125};
}

// The ranges above are those of the u10 kernels: a trigonometric function takes no other.
constexpr bool trigonometric_kernels_known() {
    for (const Choice& c : choices)
        if (is_trigonometric(c.name) && (c.float64 != Kernel::u10 || (c.float32 != Kernel::u10 && c.float32 != Kernel::wide)))
            return false;
    return true;
}
static_assert(trigonometric_kernels_known(), "a trigonometric kernel whose argument ranges are not known");

// The tables of each vector tier: copies of the scalar block loops with the slots of
// the tier's entry points replaced. Filled once at load.
struct TierTables {
    block_loop ff[live_entries(Table::ff) + 1];
    block_loop dd[live_entries(Table::dd) + 1];
    block_loop fff[live_entries(Table::fff) + 1];
    block_loop ddd[live_entries(Table::ddd) + 1];
    block_loop cc[live_entries(Table::cc) + 1];    // the numpy tier's only
    block_loop ccc[live_entries(Table::ccc) + 1];
    const block_loop* list[table_count];
    MathLoops loops;

    block_loop* table(Table t) {
        switch (t) {
            case Table::ff: return ff;
            case Table::dd: return dd;
            case Table::fff: return fff;
            case Table::ddd: return ddd;
            case Table::cc: return cc;
            case Table::ccc: return ccc;
            default: return nullptr;
        }
    }
};
TierTables tier_tables[detail::vector_tier_count];

// The default rule's tables and the numpy tier's (find_numpy_tiers).
TierTables default_tables;
TierTables numpy_tables;

// The kernel of every index in every tier (vector_kernel, vector_symbol) and the key of
// every index.
enum class TableOf { sleef, fast, standard, numpy };
constexpr int record_tiers = 4;
constexpr int symbol_length = 40;
struct Record {
    const char* kernel = "libm";
    char symbol[symbol_length] = {};
};
Record records[record_tiers][detail::entry_count];
char index_keys[detail::entry_count][32];

std::atomic<int> switch_tier{static_cast<int>(Tier::off)};
// The tier of the calls that start on this thread while a CallTier lives; -1: the switch.
thread_local int call_tier = -1;

#ifdef TARQUIL_HAVE_VECTOR_MATH
// float64 sinh and cosh for the lanes that the sleef tier repairs: the C library's
// long double functions rounded to double. The double functions err by up to 1.8 ulp
// in the top binade (|x| from about 709.8 to 710.5), where SLEEF's kernels overflow
// early; special values, and the overflow threshold, are the same.
double sinh_rounded(double x) { return static_cast<double>(sinhl(x)); }
double cosh_rounded(double x) { return static_cast<double>(coshl(x)); }

// The C library's function behind an index: a slot's kernel, or powf and pow.
detail::entry_point scalar_function(Table t, int code, std::string_view name) {
    if (t == Table::dd && name == "sinh") return reinterpret_cast<detail::entry_point>(&sinh_rounded);
    if (t == Table::dd && name == "cosh") return reinterpret_cast<detail::entry_point>(&cosh_rounded);
    switch (t) {
        case Table::ff: return reinterpret_cast<detail::entry_point>(functions_ff[code]);
        case Table::dd: return reinterpret_cast<detail::entry_point>(functions_dd[code]);
        case Table::fff: return reinterpret_cast<detail::entry_point>(functions_fff[code]);
        case Table::ddd: return reinterpret_cast<detail::entry_point>(functions_ddd[code]);
        default: return nullptr;
    }
}

// The libraries, opened once; they stay loaded for the life of the process.
struct Libraries {
    void* mvec = nullptr;
    void* sleef = nullptr;
};

// The symbol of a function's entry point in a tier at a level, written into `symbol`;
// false when the tier has none. `c_name` is the C library's double-precision name.
Kernel effective_kernel(const detail::VectorLoops& level, int tier, const Choice& choice, bool single) {
    Kernel kernel = tier == detail::fast_tier ? Kernel::mvec : single ? choice.float32 : choice.float64;
    // libmvec was measured at AVX2 width only: at other widths SLEEF's u10 stands in.
    if (tier == detail::accurate_tier && kernel == Kernel::mvec && level.abi != 'd') kernel = Kernel::u10;
    return kernel;
}

constexpr const char* kernel_name(Kernel kernel) {
    switch (kernel) {
        case Kernel::u10: return "sleef-u10";
        case Kernel::u05: return "sleef-u05";
        case Kernel::u35: return "sleef-u35";
        case Kernel::wide: return "sleef-wide";
        case Kernel::mvec: return "libmvec";
        default: return "libm";
    }
}

bool entry_symbol(const detail::VectorLoops& level, int tier, const Choice& choice, bool single, int arity,
                  const char* c_name, char (&symbol)[symbol_length]) {
    const int lanes = single ? level.float_lanes : level.double_lanes;
    const Kernel kernel = effective_kernel(level, tier, choice, single);
    if (kernel == Kernel::libm) return false;
    int length;
    if (kernel == Kernel::wide) {
        length = std::snprintf(symbol, sizeof symbol, "Sleef_%sd%d_u10%s", c_name, level.double_lanes, level.sleef);
    } else if (kernel == Kernel::mvec) {
        length = std::snprintf(symbol, sizeof symbol, "_ZGV%cN%d%s_%s%s", level.abi, lanes,
                               arity == 1 ? "v" : "vv", c_name, single ? "f" : "");
    } else {
        const char* accuracy = kernel == Kernel::u10 ? "u10" : kernel == Kernel::u05 ? "u05" : "u35";
        length = std::snprintf(symbol, sizeof symbol, "Sleef_%s%c%d_%s%s", c_name, single ? 'f' : 'd', lanes,
                               accuracy, level.sleef);
    }
    return length > 0 && length < symbol_length;
}

// Looks up one function's entry point in each tier. On success installs the level's
// loop at `index` into the tier's slot and records the function.
void find_entry(const Libraries& libraries, const detail::VectorLoops& level, bool single, int arity,
                const Choice& choice, const char* c_name, const char* key, int index, detail::entry_point scalar,
                block_loop* (*slot)(TierTables&, Table, int), Table table, int code) {
    detail::scalar_entries[index] = scalar;
    for (int tier = 0; tier < detail::vector_tier_count; ++tier) {
        char symbol[symbol_length];
        if (!entry_symbol(level, tier, choice, single, arity, c_name, symbol)) continue;
        void* library = symbol[0] == 'S' ? libraries.sleef : libraries.mvec;
        // The sleef tier needs SLEEF: without it, it keeps the C library throughout.
        if (tier == detail::accurate_tier && !libraries.sleef) library = nullptr;
        void* address = library ? dlsym(library, symbol) : nullptr;
        if (!address) continue;
        const bool wide = tier == detail::accurate_tier && single && choice.float32 == Kernel::wide;
        const block_loop loop = wide ? level.widened[index] : level.loops[tier][index];
        if (!loop) continue;
        detail::vector_entries[tier][index] = reinterpret_cast<detail::entry_point>(address);
        if (tier == detail::accurate_tier)
            detail::vector_ranges[index] = argument_ranges(choice.name, single, single ? choice.float32 : choice.float64);
        *slot(tier_tables[tier], table, code) = loop;
        Record& r = records[tier == detail::accurate_tier ? int(TableOf::sleef) : int(TableOf::fast)][index];
        r.kernel = kernel_name(effective_kernel(level, tier, choice, single));
        std::snprintf(r.symbol, sizeof r.symbol, "%s", symbol);
    }
    (void)key;
}

block_loop* table_slot(TierTables& t, Table table, int code) { return &t.table(table)[code]; }
block_loop* power_slot(TierTables& t, Table table, int) {
    return table == Table::fff ? &t.loops.power_fff : &t.loops.power_ddd;
}

void find_entries(const Libraries& libraries, const detail::VectorLoops& level) {
    for (const Row& r : rows) {
        const Choice* choice = choice_of(r.name);
        const bool vector_table = r.table == Table::ff || r.table == Table::dd || r.table == Table::fff ||
                                  r.table == Table::ddd;
        if (!choice || !vector_table) continue;
        const bool single = r.table == Table::ff || r.table == Table::fff;
        const int arity = r.table == Table::ff || r.table == Table::dd ? 1 : 2;
        char key[32];
        std::snprintf(key, sizeof key, "%s_%s", r.name, table_names[static_cast<int>(r.table)]);
        // The double-precision kernel's name is the C name ("asin" for arcsin); the
        // float variants add an f.
        char c_name[24];
        std::snprintf(c_name, sizeof c_name, "%s", r.kernel);
        const std::size_t length = std::strlen(c_name);
        if (single && length > 0 && c_name[length - 1] == 'f') c_name[length - 1] = '\0';
        detail::vector_rules[detail::entry_index(r.table, r.code)] = flag_rule(r.name);
        find_entry(libraries, level, single, arity, *choice, c_name, key, detail::entry_index(r.table, r.code),
                   scalar_function(r.table, r.code, r.name), table_slot, r.table, r.code);
    }
    detail::vector_rules[detail::power_f_index] = detail::vector_rules[detail::power_d_index] = FlagRule::power;
    if (const Choice* power = choice_of("power")) {
        find_entry(libraries, level, true, 2, *power, "pow", "pow_fff", detail::power_f_index,
                   reinterpret_cast<detail::entry_point>(static_cast<float (*)(float, float)>(::powf)), power_slot,
                   Table::fff, 0);
        find_entry(libraries, level, false, 2, *power, "pow", "pow_ddd", detail::power_d_index,
                   reinterpret_cast<detail::entry_point>(static_cast<double (*)(double, double)>(::pow)), power_slot,
                   Table::ddd, 0);
    }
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
    for (const Row& r : rows)
        for (int t : detail::vector_tables)
            if (static_cast<int>(r.table) == t)
                std::snprintf(index_keys[detail::entry_index(r.table, r.code)], sizeof index_keys[0], "%s_%s",
                              r.name, table_names[t]);
    std::snprintf(index_keys[detail::power_f_index], sizeof index_keys[0], "pow_fff");
    std::snprintf(index_keys[detail::power_d_index], sizeof index_keys[0], "pow_ddd");
    for (TierTables& tt : tier_tables) {
        for (int t = 0; t < table_count; ++t) tt.list[t] = block_loops[t];
        for (int t : detail::vector_tables) {
            block_loop* table = tt.table(static_cast<Table>(t));
            for (int k = 0; k <= live_entries(static_cast<Table>(t)); ++k) table[k] = block_loops[t][k];
            tt.list[t] = table;
        }
        tt.loops = {tt.list, nullptr, nullptr};
    }
#ifdef TARQUIL_HAVE_VECTOR_MATH
    if (const detail::VectorLoops* level = vector_level(vector_bits)) {
        Libraries libraries;
        libraries.mvec = dlopen("libmvec.so.1", RTLD_NOW | RTLD_LOCAL);
#ifdef TARQUIL_HAVE_SLEEF
        libraries.sleef = dlopen("libsleef.so.3", RTLD_NOW | RTLD_LOCAL);
#endif
        find_entries(libraries, *level);
    }
#else
    (void)vector_bits;
#endif
}

Tier tier_of(int value) {
    return value > 0 && value < tier_count ? static_cast<Tier>(value) : Tier::off;
}

// Copies a tier's tables into another, with its own slots.
void copy_tables(TierTables& to, const TierTables& from) {
    for (int t = 0; t < table_count; ++t) to.list[t] = from.list[t];
    for (int t : detail::vector_tables) {
        const Table table = static_cast<Table>(t);
        block_loop* slots = to.table(table);
        const block_loop* source = const_cast<TierTables&>(from).table(table);
        for (int k = 0; k <= live_entries(table); ++k) slots[k] = source[k];
        to.list[t] = slots;
    }
    to.loops = {to.list, from.loops.power_fff, from.loops.power_ddd};
}

// The slot of an index in a tier's tables.
block_loop* index_slot(TierTables& tt, int index) {
    if (index == detail::power_f_index) return &tt.loops.power_fff;
    if (index == detail::power_d_index) return &tt.loops.power_ddd;
    const Table table = static_cast<Table>(detail::vector_tables[index / detail::vector_slots]);
    const int code = index % detail::vector_slots;
    return code < live_entries(table) ? &tt.table(table)[code] : nullptr;
}

// Numpy tier and default rule: the sleef tier's tables, with NumPy's loops where the
// default rule takes them, and for the numpy tier wherever NumPy has one.
void build_numpy_tiers() {
    copy_tables(default_tables, tier_tables[detail::accurate_tier]);
    for (int k = 0; k < detail::entry_count; ++k)
        records[int(TableOf::standard)][k] = records[int(TableOf::sleef)][k];
    for (int k = 0; k < detail::entry_count; ++k) {
        block_loop* slot = index_slot(default_tables, k);
        if (slot && numpy_default(k)) {
            *slot = numpy_loop(k);
            records[int(TableOf::standard)][k] = records[int(TableOf::numpy)][k];
        }
    }
    copy_tables(numpy_tables, default_tables);
    for (int k = 0; k < detail::entry_count; ++k) {
        block_loop* slot = index_slot(numpy_tables, k);
        if (!slot || !numpy_loop(k)) records[int(TableOf::numpy)][k] = records[int(TableOf::standard)][k];
        else *slot = numpy_loop(k);
    }
    for (Table t : {Table::cc, Table::ccc}) {
        block_loop* slots = numpy_tables.table(t);
        for (int code = 0; code <= live_entries(t); ++code) {
            const block_loop loop = code < live_entries(t) ? numpy_complex_loop(t, code) : nullptr;
            slots[code] = loop ? loop : block_loops[static_cast<int>(t)][code];
        }
        numpy_tables.list[static_cast<int>(t)] = slots;
    }
}

// The name of NumPy's entry point at an index: numpy.<ufunc>.
void name_numpy_entries() {
    for (int k = 0; k < detail::entry_count; ++k) {
        if (!numpy_loop(k) || !index_keys[k][0]) continue;
        std::string_view key(index_keys[k]);
        std::string_view name = key.substr(0, key.rfind('_'));
        if (name == "round") name = "rint";
        if (name == "pow") name = "power";
        Record& r = records[int(TableOf::numpy)][k];
        r.kernel = "numpy";
        std::snprintf(r.symbol, sizeof r.symbol, "numpy.%.*s", static_cast<int>(name.size()), name.data());
    }
}

// The switch's setting from TARQUIL_VECTOR_MATH: "1", "on", "true", "yes" or "accurate"
// (in any case) the default rule, "fast", "sleef" or "numpy" that tier; anything else
// leaves it off.
Tier tier_of_setting(const char* env) {
    if (!env) return Tier::off;
    char word[16] = {};
    size_t n = 0;
    for (; env[n] && n < sizeof(word) - 1; ++n)
        word[n] = static_cast<char>(env[n] >= 'A' && env[n] <= 'Z' ? env[n] - 'A' + 'a' : env[n]);
    if (env[n]) return Tier::off;
    const std::string_view w(word, n);
    if (w == "fast") return Tier::fast;
    if (w == "sleef") return Tier::sleef;
    if (w == "numpy") return Tier::numpy;
    if (w == "1" || w == "on" || w == "true" || w == "yes" || w == "accurate") return Tier::accurate;
    return Tier::off;
}

}  // namespace

constinit const MathLoops scalar_math = {block_loops, nullptr, nullptr};

void find_vector_math(int vector_bits) {
    static bool looked_up = false;
    if (!looked_up) {
        looked_up = true;
        look_up_entries(vector_bits);
        // Until NumPy's loops are looked up, the default rule and the numpy tier run as
        // the sleef tier.
        build_numpy_tiers();
    }
    switch_tier.store(static_cast<int>(tier_of_setting(std::getenv("TARQUIL_VECTOR_MATH"))));
}

void find_numpy_tiers() {
    find_numpy_loops();
    name_numpy_entries();
    build_numpy_tiers();
}

bool forget_numpy_kernel(const char* key) {
    for (int k = 0; k < detail::entry_count; ++k) {
        if (std::strcmp(index_keys[k], key) != 0 || !numpy_loop(k)) continue;
        forget_numpy_loop(k);
        records[int(TableOf::numpy)][k] = Record();
        build_numpy_tiers();
        return true;
    }
    return false;
}

Tier set_vector_math(Tier tier) { return tier_of(switch_tier.exchange(static_cast<int>(tier))); }

Tier vector_math_tier() { return tier_of(switch_tier.load()); }

CallTier::CallTier(Tier tier) : previous_(call_tier) { call_tier = static_cast<int>(tier); }
CallTier::~CallTier() { call_tier = previous_; }

const MathLoops* math_loops_for_call() {
    const Tier tier = call_tier >= 0 ? tier_of(call_tier) : vector_math_tier();
    switch (tier) {
        case Tier::accurate: return &default_tables.loops;
        case Tier::sleef: return &tier_tables[detail::accurate_tier].loops;
        case Tier::fast: return &tier_tables[detail::fast_tier].loops;
        case Tier::numpy: return &numpy_tables.loops;
        default: return &scalar_math;
    }
}

// The complex slots follow the indices of the vector tables: functions_cc by code, then
// functions_ccc; only the numpy tier has kernels of its own for them.
constexpr int complex_slots = live_entries(Table::cc) + live_entries(Table::ccc);
const FunctionEntry* complex_entry(int index) {
    int k = detail::entry_count;
    for (const FunctionEntry& e : function_entries)
        if ((e.table == Table::cc || e.table == Table::ccc) && k++ == index) return &e;
    return nullptr;
}

int vector_index_count() { return detail::entry_count + complex_slots; }

const char* vector_index_key(int index) {
    if (index >= detail::entry_count) {
        const FunctionEntry* e = complex_entry(index);
        return e ? e->key : nullptr;
    }
    return index >= 0 && index_keys[index][0] ? index_keys[index] : nullptr;
}

namespace {
const Record* record_of(Tier tier, int index) {
    if (index < 0 || index >= detail::entry_count) return nullptr;
    switch (tier) {
        case Tier::accurate: return &records[int(TableOf::standard)][index];
        case Tier::sleef: return &records[int(TableOf::sleef)][index];
        case Tier::fast: return &records[int(TableOf::fast)][index];
        case Tier::numpy: return &records[int(TableOf::numpy)][index];
        default: return nullptr;
    }
}
}  // namespace

// NumPy's entry point of a complex slot in the numpy tier ("numpy.sin"), or null.
const char* complex_symbol(Tier tier, int index) {
    static char symbols[complex_slots][symbol_length];
    const FunctionEntry* e = complex_entry(index);
    if (tier != Tier::numpy || !e || !numpy_complex_loop(e->table, e->code)) return nullptr;
    char* symbol = symbols[index - detail::entry_count];
    if (!symbol[0]) {
        std::string_view key(e->key);
        std::string_view name = key.substr(0, key.rfind('_'));
        if (name == "round") name = "rint";
        if (name == "pow") name = "power";
        std::snprintf(symbol, symbol_length, "numpy.%.*s", static_cast<int>(name.size()), name.data());
    }
    return symbol;
}

const char* vector_kernel(Tier tier, int index) {
    if (index >= detail::entry_count) return complex_symbol(tier, index) ? "numpy" : "libm";
    const Record* r = record_of(tier, index);
    return r ? r->kernel : "libm";
}

const char* vector_symbol(Tier tier, int index) {
    if (index >= detail::entry_count) return complex_symbol(tier, index);
    const Record* r = record_of(tier, index);
    return r && r->symbol[0] ? r->symbol : nullptr;
}

}  // namespace tarquil::kernels
