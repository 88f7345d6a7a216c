// Construction-time analysis of fused chains: the program is run symbolically, register
// by register, into an expression tree; the tree is then matched against the shapes
// that have kernels.
#include "program/fusion.hpp"

#include <string_view>
#include <utility>

#include "base/limits.hpp"
#include "program/opcodes.hpp"

namespace tarquil {
namespace {

// The functor name of every opcode, from the opcode list.
struct KernelNames {
    const char* name[opcode_count] = {};
    constexpr KernelNames() {
#define OPCODE(num, opname, sig, kernel) name[num] = #kernel;
#define MARKER(num, opname)
#include "program/opcodes.def"
#undef OPCODE
#undef MARKER
    }
};
constexpr KernelNames kernel_names{};

template <std::size_t M> int position_of(const char* const (&list)[M], const char* name) {
    if (!name) return -1;
    for (std::size_t k = 0; k < M; ++k)
        if (std::string_view(list[k]) == name) return static_cast<int>(k);
    return -1;
}

bool is_fused_type(char t) { return t == 'f' || t == 'd'; }

enum class Kind : std::uint8_t { leaf, arithmetic, comparison, select };

// A node of the program's tree: a leaf reads a register, the others are instructions.
struct Node {
    Kind kind;
    char type;          // result type character
    int op;             // position in fused_arithmetic or fused_comparisons
    int reg;            // a leaf's register
    int kids[3];
};

// What an instruction is to a fused tree, or false when it cannot be part of one.
bool classify(int opcode, Kind* kind, int* op) {
    if (opcode <= 0 || opcode >= opcode_count) return false;
    const char* sig = opcode_table[opcode].sig;
    const char* name = kernel_names.name[opcode];
    const std::string_view s(sig);
    if (s.size() == 3 && is_fused_type(s[0]) && s[1] == s[0] && s[2] == s[0]) {
        *kind = Kind::arithmetic;
        *op = position_of(fused_arithmetic, name);
        return *op >= 0;
    }
    if (s.size() == 3 && s[0] == 'b' && is_fused_type(s[1]) && s[2] == s[1]) {
        *kind = Kind::comparison;
        *op = position_of(fused_comparisons, name);
        return *op >= 0;
    }
    if (s.size() == 4 && is_fused_type(s[0]) && s[1] == 'b' && s[2] == s[0] && s[3] == s[0] &&
        std::string_view(name) == "Where") {
        *kind = Kind::select;
        *op = 0;
        return true;
    }
    return false;
}

class Planner {
public:
    Planner(const char* fullsig, int register_count, int input_count, int const_count)
        : fullsig_(fullsig), register_count_(register_count),
          first_temp_(first_temp_register(input_count, const_count)) {
        for (int r = 0; r < max_registers; ++r) value_[r] = unset;
    }

    // Builds the tree of the program whose value goes to register `target` (0, or a
    // temporary left for a later instruction); the root, or -1 when the program is not
    // one tree with single-use intermediates.
    int build(const std::uint8_t* program, std::int64_t length, int target) {
        if (length <= 0 || length % 4 != 0 || register_count_ > max_registers) return -1;
        int root = -1;
        for (std::int64_t pc = 0; pc < length; pc += 4) {
            const std::uint8_t* w = program + pc;
            if (w[0] == 0) continue;  // noop, or the continuation word of a where
            if (root >= 0) return -1;  // an instruction after the one that writes the result
            Kind kind;
            int op;
            if (!classify(w[0], &kind, &op)) return -1;
            const char* sig = opcode_table[w[0]].sig;
            const int operands = kind == Kind::select ? 3 : 2;
            if (operands == 3 && pc + 5 >= length) return -1;
            const int regs[3] = {w[2], w[3], operands == 3 ? w[5] : 0};
            Node n{kind, sig[0], op, -1, {-1, -1, -1}};
            for (int k = 0; k < operands; ++k) {
                n.kids[k] = read(regs[k], sig[k + 1]);
                if (n.kids[k] < 0) return -1;
            }
            const int dest = w[1];
            if (dest != target && dest < first_temp_) return -1;
            if (dest >= register_count_ || fullsig_[dest] != sig[0]) return -1;
            if (value_[dest] >= 0) return -1;  // a temporary overwritten before it was read
            if (count_ == max_nodes) return -1;
            nodes_[count_] = n;
            value_[dest] = count_++;
            if (dest == target) root = value_[dest];
        }
        // Every temporary's last value must have been read, but the target's.
        for (int r = first_temp_; r < register_count_; ++r)
            if (value_[r] >= 0 && r != target) return -1;
        return root;
    }

    const Node& node(int k) const { return nodes_[k]; }

private:
    static constexpr int unset = -1, consumed = -2, max_nodes = 16;

    // A node for an operand: a new leaf for an input or a constant, the value of a
    // temporary (which is then used up), or -1.
    int read(int r, char type) {
        if (r <= 0 || r >= register_count_ || fullsig_[r] != type) return -1;
        if (r >= first_temp_) {
            const int v = value_[r];
            if (v < 0) return -1;  // never written, or read a second time
            value_[r] = consumed;
            return v;
        }
        if (count_ == max_nodes) return -1;
        nodes_[count_] = Node{Kind::leaf, type, 0, r, {-1, -1, -1}};
        return count_++;
    }

    const char* fullsig_;
    int register_count_, first_temp_;
    int value_[max_registers];
    Node nodes_[max_nodes];
    int count_ = 0;
};

// Matching a tree against the shapes; the leaves are collected left to right.
class Matcher {
public:
    Matcher(const Planner& p, int first_constant, int first_temp)
        : p_(p), first_constant_(first_constant), first_temp_(first_temp) {}

    bool leaf(int k) const { return p_.node(k).kind == Kind::leaf; }
    // The operation of an arithmetic node over two leaves, or -1.
    int arithmetic_of_leaves(int k) const {
        const Node& n = p_.node(k);
        if (n.kind != Kind::arithmetic || !leaf(n.kids[0]) || !leaf(n.kids[1])) return -1;
        return n.op;
    }

    void collect(int k) {
        const Node& n = p_.node(k);
        if (n.kind != Kind::leaf) {
            for (int kid : n.kids)
                if (kid >= 0) collect(kid);
            return;
        }
        if (plan.leaf_count == fused_max_leaves) {
            overflow_ = true;
            return;
        }
        if (n.reg >= first_constant_ && n.reg < first_temp_) plan.constant_leaves |= 1u << plan.leaf_count;
        plan.leaves[plan.leaf_count++] = static_cast<std::uint8_t>(n.reg);
    }

    bool match(int root) {
        const Node& n = p_.node(root);
        plan.type = n.type;
        int code = -1;
        if (n.kind == Kind::arithmetic) {
            const int a = n.kids[0], b = n.kids[1];
            const int oa = arithmetic_of_leaves(a), ob = arithmetic_of_leaves(b);
            if (oa >= 0 && leaf(b)) {
                plan.shape = FusedShape::left2;
                code = oa + 4 * n.op;
            } else if (leaf(a) && ob >= 0) {
                plan.shape = FusedShape::right2;
                code = ob + 4 * n.op;
            } else if (oa >= 0 && ob >= 0) {
                plan.shape = FusedShape::pair3;
                code = oa + 4 * ob + 16 * n.op;
            } else if (leaf(b) && p_.node(a).kind == Kind::arithmetic && leaf(p_.node(a).kids[1]) &&
                       arithmetic_of_leaves(p_.node(a).kids[0]) >= 0) {
                const Node& m = p_.node(a);
                plan.shape = FusedShape::left3;
                code = arithmetic_of_leaves(m.kids[0]) + 4 * m.op + 16 * n.op;
            } else if (n.op <= 1 && leaf(b) && p_.node(a).kind == Kind::arithmetic) {
                const Node& q = p_.node(a);
                const int ol = arithmetic_of_leaves(q.kids[0]), orr = arithmetic_of_leaves(q.kids[1]);
                if (ol >= 0 && orr >= 0) {
                    plan.shape = FusedShape::chain4;
                    code = ol + 4 * orr + 16 * q.op + 64 * n.op;
                }
            }
        } else if (n.kind == Kind::select) {
            const Node& c = p_.node(n.kids[0]);
            const int x = n.kids[1], y = n.kids[2];
            if (c.kind == Kind::comparison && leaf(c.kids[0]) && leaf(c.kids[1]) &&
                p_.node(c.kids[0]).type == n.type) {
                int arms = -1;
                if (leaf(x) && leaf(y)) arms = 0;
                else if (arithmetic_of_leaves(x) >= 0 && leaf(y)) arms = 1 + arithmetic_of_leaves(x);
                else if (leaf(x) && arithmetic_of_leaves(y) >= 0) arms = 5 + arithmetic_of_leaves(y);
                if (arms >= 0) {
                    plan.shape = FusedShape::select;
                    code = c.op + 4 * arms;
                }
            }
        }
        if (code < 0) return false;
        plan.code = static_cast<std::uint8_t>(code);
        collect(root);
        return !overflow_;
    }

    FusedPlan plan;

private:
    const Planner& p_;
    int first_constant_, first_temp_;
    bool overflow_ = false;
};

}  // namespace

namespace {

// The temporary that a program's last instruction folds into register 0, when that
// instruction is a float reduction of one (its kind in *fold: 1 minimum, 2 maximum, 0
// sum or product); 0 otherwise.
int folded_temporary(const std::uint8_t* program, std::int64_t length, const char* fullsig,
                     int register_count, int first_temp, int* fold) {
    if (length < 8 || length % 4 != 0) return 0;
    const std::uint8_t* w = program + length - 4;
    const int opcode = w[0];
    if (opcode <= 0 || opcode >= opcode_count) return 0;
    const char* kernel = kernel_names.name[opcode];
    if (!kernel) return 0;  // a marker
    const std::string_view sig(opcode_table[opcode].sig), name(kernel);
    if (name != "FoldSum" && name != "FoldProd" && name != "FoldMin" && name != "FoldMax") return 0;
    if (sig.size() != 3 || !is_fused_type(sig[0]) || sig[1] != sig[0] || sig[2] != 'n') return 0;
    const int source = w[2];
    if (w[1] != 0 || source < first_temp || source >= register_count || fullsig[source] != sig[1]) return 0;
    *fold = name == "FoldMin" ? 1 : name == "FoldMax" ? 2 : 0;
    return source;
}

}  // namespace

namespace {

constexpr int opcode_named(std::string_view name) {
    for (int op = 0; op < opcode_count; ++op)
        if (opcode_table[op].name && name == opcode_table[op].name) return op;
    return -1;
}

// abs(z) as the compiler writes it at `w` (16 bytes): the real and the imaginary part
// of one complex register into two temporaries (in either order), then hypot of the two
// into a double register. False when the words are not that.
struct Modulus {
    int z, re, im, result;
};
bool modulus_at(const std::uint8_t* w, const char* fullsig, int count, int first_temp, Modulus* m) {
    constexpr int real = opcode_named("real_dc"), imag = opcode_named("imag_dc");
    constexpr int call = opcode_named("func_dddn"), hypot = hypot_ddd_code();
    static_assert(real > 0 && imag > 0 && call > 0 && hypot >= 0);
    const std::uint8_t *a = w, *b = w + 4, *h = w + 8;
    if (a[0] == imag) std::swap(a, b);
    if (a[0] != real || b[0] != imag || h[0] != call || h[4] != 0 || h[5] != hypot) return false;
    const int z = a[2], re = a[1], im = b[1], result = h[1];
    if (b[2] != z || z >= count || result >= count || fullsig[z] != 'c' || fullsig[result] != 'd') return false;
    if (re < first_temp || im < first_temp || re == im || re >= count || im >= count) return false;
    if (re == z || im == z) return false;
    if (h[2] != re || h[3] != im || fullsig[re] != 'd' || fullsig[im] != 'd') return false;
    *m = {z, re, im, result};
    return true;
}

// Whether register r may be read by the instructions from pc on before one writes it.
bool read_before_written(const std::uint8_t* program, std::int64_t length, std::int64_t pc, int r) {
    for (; pc + 4 <= length; pc += 4) {
        const std::uint8_t* w = program + pc;
        if (w[0] <= 0 || w[0] >= opcode_count || !opcode_table[w[0]].name) return true;  // unknown: assume so
        const std::string_view sig(opcode_table[w[0]].sig);
        const int operands = static_cast<int>(sig.size()) - 1;
        for (int k = 1; k <= operands; ++k) {
            if (sig[k] == 'n') continue;
            if (k == 3 && pc + 8 > length) return true;
            const int reg = k < 3 ? w[k + 1] : w[5];
            if (reg == r) return true;
        }
        if (!sig.empty() && w[1] == r) return false;  // r is a temporary, which no fold writes
        if (operands == 3) pc += 4;  // the continuation word
    }
    return false;
}

// The first abs(z) of a program whose parts nothing reads after it; false for none.
bool inner_modulus(const std::uint8_t* program, std::int64_t length, const char* fullsig, int count,
                   int first_temp, Modulus* found, std::int64_t* at) {
    for (std::int64_t pc = 0; pc + 16 <= length; pc += 4) {
        Modulus m;
        if (!modulus_at(program + pc, fullsig, count, first_temp, &m)) continue;
        if (m.re != m.result && read_before_written(program, length, pc + 16, m.re)) continue;
        if (m.im != m.result && read_before_written(program, length, pc + 16, m.im)) continue;
        *found = m;
        *at = pc;
        return true;
    }
    return false;
}

// abs(z) of a complex input as the whole program, into register 0.
FusedPlan modulus_plan(const std::uint8_t* program, std::int64_t length, const char* fullsig, int count,
                       int input_count, int first_temp) {
    Modulus m;
    if (length != 16 || !modulus_at(program, fullsig, count, first_temp, &m)) return {};
    if (m.z < 1 || m.z > input_count || m.result != 0) return {};
    const int z = m.z;
    FusedPlan plan;
    plan.shape = FusedShape::modulus;
    plan.type = 'c';
    plan.leaf_count = 1;
    plan.leaves[0] = static_cast<std::uint8_t>(z);
    return plan;
}

// clip(x, lo, hi) as the compiler writes it for floats (16 bytes): maximum of x and lo
// into a temporary, then minimum of that and hi into register 0, the bounds and x
// inputs or constants of the program's type.
FusedPlan clip_plan(const std::uint8_t* program, std::int64_t length, const char* fullsig, int count,
                    int input_count, int first_temp) {
    constexpr int call_f = opcode_named("func_fffn"), call_d = opcode_named("func_dddn");
    constexpr int max_f = kernels::function_code(kernels::Table::fff, "maximum_fff");
    constexpr int min_f = kernels::function_code(kernels::Table::fff, "minimum_fff");
    constexpr int max_d = kernels::function_code(kernels::Table::ddd, "maximum_ddd");
    constexpr int min_d = kernels::function_code(kernels::Table::ddd, "minimum_ddd");
    static_assert(call_f > 0 && call_d > 0 && max_f >= 0 && min_f >= 0 && max_d >= 0 && min_d >= 0);
    if (length != 16) return {};
    const std::uint8_t *lower = program, *upper = program + 8;
    const bool single = lower[0] == call_f;
    if ((!single && lower[0] != call_d) || upper[0] != lower[0] || lower[4] != 0 || upper[4] != 0) return {};
    if (lower[5] != (single ? max_f : max_d) || upper[5] != (single ? min_f : min_d)) return {};
    const int t = lower[1], x = lower[2], lo = lower[3], hi = upper[3];
    if (t < first_temp || t >= count || upper[1] != 0 || upper[2] != t) return {};
    const char type = single ? 'f' : 'd';
    if (fullsig[0] != type || fullsig[t] != type) return {};
    FusedPlan plan;
    const int first_constant = first_constant_register(input_count);
    for (const int r : {x, lo, hi}) {
        if (r < 1 || r >= first_temp || fullsig[r] != type) return {};
        if (r >= first_constant) plan.constant_leaves |= static_cast<std::uint8_t>(1u << plan.leaf_count);
        plan.leaves[plan.leaf_count++] = static_cast<std::uint8_t>(r);
    }
    plan.shape = FusedShape::clip;
    plan.type = type;
    return plan;
}

}  // namespace

FusedPlan plan_fusion(const std::uint8_t* program, std::int64_t length, const char* fullsig,
                      std::int64_t register_count, int input_count, int const_count) {
    if (register_count <= 0 || register_count > max_registers) return {};
    const int count = static_cast<int>(register_count);
    const int first_temp = first_temp_register(input_count, const_count);
    if (const FusedPlan m = modulus_plan(program, length, fullsig, count, input_count, first_temp);
        m.shape != FusedShape::none)
        return m;
    if (const FusedPlan c = clip_plan(program, length, fullsig, count, input_count, first_temp);
        c.shape != FusedShape::none)
        return c;
    int fold = 0;
    const int folded = folded_temporary(program, length, fullsig, count, first_temp, &fold);
    FusedPlan none;
    Modulus inner;
    if (std::int64_t at; inner_modulus(program, length, fullsig, count, first_temp, &inner, &at)) {
        none.modulus_pc = static_cast<std::int32_t>(at);
        none.modulus_source = static_cast<std::uint8_t>(inner.z);
        none.modulus_result = static_cast<std::uint8_t>(inner.result);
    }
    Planner planner(fullsig, count, input_count, const_count);
    const int root = planner.build(program, folded ? length - 4 : length, folded);
    if (root < 0) return none;
    Matcher m(planner, first_constant_register(input_count), first_temp);
    if (!m.match(root)) return none;
    m.plan.target = static_cast<std::uint8_t>(folded);
    m.plan.fold = static_cast<std::uint8_t>(fold);
    return m.plan;
}

}  // namespace tarquil
