"""Code generation: from the typed graph to an interpreter program.

Lowering turns every graph node into instructions over virtual registers; identical
instructions are emitted once (common-subexpression elimination by value numbering).
Register allocation then maps virtual registers onto the interpreter's register file:
register 0 is the result, then the inputs, the constants and the temporaries, with a
temporary reused as soon as its value is dead, and the last instruction writing
register 0.

Narrow integer types (int8, int16, uint8, uint16 in 32-bit registers, uint32 in 64-bit
ones) are computed in their register's width. Addition, subtraction, multiplication,
negation, powers, left shifts and the bitwise operations agree with the narrow type's
wrapping arithmetic modulo its width, so their results are wrapped back into the type's
range only where a later operation needs the exact value (comparisons, division, casts,
reductions, ...). Which results may lie outside the range is decided in one place,
`Lowering.in_range`. The output cast of the result wraps as well.
"""

import numpy as np

from . import dtypes as T
from ..config import fperrors as _fperrors
from ..config.native import interpreter as _vm
from .graph import Node

OPCODES = {name.decode(): code for name, code in _vm.opcodes.items()}
# The function codes: funccodes, and the slots added after its fixed set (extra_funccodes).
FUNCCODES = {name.decode(): code for name, code in getattr(_vm, "funccodes", {}).items()}
FUNCCODES.update((name.decode(), code) for name, code in getattr(_vm, "extra_funccodes", {}).items())
FUNCNAMES = {}
for _name, _code in FUNCCODES.items():
    _base, _sig = _name.rsplit("_", 1)
    FUNCNAMES[(_sig, _code)] = _base

MAX_REGISTERS = 255
MAX_INPUTS = 63
ALL_AXES = 255

_FUNC_OPCODES = {"ff": "func_ffn", "dd": "func_ddn", "cc": "func_ccn", "bf": "func_bfn",
                 "bd": "func_bdn", "bc": "func_bcn", "ii": "func_iin", "ll": "func_lln",
                 "fff": "func_fffn", "ddd": "func_dddn", "ccc": "func_cccn"}
_ARITH = {"add": "add", "subtract": "sub", "multiply": "mul", "true_divide": "div"}
_COMPARE = {"greater": "gt", "greater_equal": "ge", "equal": "eq", "not_equal": "ne"}
_BITWISE = {"bitwise_and": "and", "bitwise_or": "or", "bitwise_xor": "xor",
            "logical_and": "and", "logical_or": "or"}
_RANK = {"b": 0, "i": 1, "l": 2, "f": 3, "d": 4, "c": 5, "s": 6}
_CORE_CLASS = {"b": bool, "i": np.int32, "l": np.int64, "f": np.float32, "d": float,
               "c": complex, "s": bytes}
_UNARY_FUNCS = frozenset((
    "sin", "cos", "tan", "arcsin", "arccos", "arctan", "sinh", "cosh", "tanh", "arcsinh",
    "arccosh", "arctanh", "log", "log1p", "log10", "log2", "exp", "expm1", "ceil",
    "floor", "trunc", "sign", "rint", "round", "conjugate", "absolute", "cbrt", "exp2", "square",
    "reciprocal"))
_PREDICATES = frozenset(("isnan", "isfinite", "isinf", "signbit"))
_BINARY_FUNCS = frozenset(("fmod", "arctan2", "hypot", "nextafter", "copysign", "maximum",
                           "minimum", "fmax", "fmin", "logaddexp", "logaddexp2", "heaviside"))

# Narrow integer results computed in a wider register. An operation in _LEAVES_RANGE
# may give a value outside its type's range from operands within it (the type kinds,
# "i" signed, "u" unsigned, for which it can): the sum of two int8 values, the absolute
# value or the negation of the most negative one, its quotient by -1, the complement of
# an unsigned value. One in _KEEPS_RANGE combines its operands' bits as they are (of
# `where`, those of the two choices): its result is within the range where they are.
# Every other operation works on operands wrapped into the range and gives a value
# within it (remainders, right shifts, sign, maximum, minimum, ...).
_LEAVES_RANGE = {"add": "iu", "subtract": "iu", "multiply": "iu", "negative": "iu",
                 "left_shift": "iu", "power": "iu", "absolute": "i", "floor_divide": "i",
                 "invert": "u", "logical_not": "u"}
_KEEPS_RANGE = frozenset(("bitwise_and", "bitwise_or", "bitwise_xor", "logical_and",
                          "logical_or", "invert", "logical_not", "where"))


class MissingKernel(TypeError):
    """The interpreter lacks a kernel that an operation needs."""


def signature_of(name):
    sig = name.rsplit("_", 1)[1]
    return sig[0] if name.startswith("ones_like_") else sig


class VReg:
    """A virtual register: an input slot, a constant or a temporary."""

    __slots__ = ("char", "kind", "index", "value", "reg", "defn", "last")

    def __init__(self, char, kind, index=None, value=None):
        self.char, self.kind, self.index, self.value = char, kind, index, value
        self.reg = None
        self.defn = None     # position of the defining instruction (temporaries)
        self.last = -1       # position of the last instruction that reads it


class Val:
    """A value: the register holding it, its NumPy dtype, and whether a narrow integer
    value is known to lie within its dtype's range."""

    __slots__ = ("reg", "dtype", "canonical")

    def __init__(self, reg, dtype, canonical=True):
        self.reg, self.dtype, self.canonical = reg, dtype, canonical

    @property
    def char(self):
        return self.reg.char


class Slot:
    """An input of the program: a named input passed as it is, or a weak Python scalar
    (the value of `source`, a weak graph node) converted to `dtype` at call time."""

    __slots__ = ("name", "source", "dtype", "char", "mode")

    def __init__(self, name, source, dtype, char, mode=None):
        self.name, self.source, self.dtype, self.char, self.mode = name, source, dtype, char, mode


class Lowering:
    def __init__(self):
        self.instrs = []          # [opcode name, dest VReg, (src VRegs), code]
        self.memo = {}
        self.consts = {}
        self.slots = []
        self.slot_regs = {}
        self.values = {}          # id(node) -> Val
        self.nodes = []           # keeps the nodes whose ids key self.values alive

    # -- registers --------------------------------------------------------------------

    def konst(self, char, value, dtype=None):
        value = _CORE_CLASS[char](value)
        key = (char, value) if char == "s" else (char, np.asarray(value).tobytes())
        r = self.consts.get(key)
        if r is None:
            r = self.consts[key] = VReg(char, "const", len(self.consts), value)
        return Val(r, dtype or T.DTYPE_OF_CHAR[char])

    def slot(self, key, make):
        r = self.slot_regs.get(key)
        if r is None:
            s = make()
            r = VReg(s.char, "input", len(self.slots))
            self.slots.append(s)
            self.slot_regs[key] = r
        return r

    def emit(self, name, srcs, dtype=None, canonical=True, code=None):
        regs = tuple(s.reg for s in srcs)
        key = (name, tuple(map(id, regs)), code)
        r = self.memo.get(key)
        if r is None:
            if name not in OPCODES:
                raise MissingKernel(f"the interpreter has no opcode {name}")
            r = VReg(signature_of(name)[0], "temp")
            r.defn = len(self.instrs)
            self.instrs.append([name, r, regs, code])
            self.memo[key] = r
        return Val(r, dtype or T.DTYPE_OF_CHAR[r.char], canonical)

    def func(self, fname, sig, srcs, dtype=None):
        key = f"{fname}_{sig}"
        code = FUNCCODES.get(key)
        if code is None:
            raise MissingKernel(f"{fname}() of {T.describe(T.DTYPE_OF_CHAR[sig[1]])} needs the "
                                f"function kernel {key}, which this interpreter lacks")
        return self.emit(_FUNC_OPCODES[sig], srcs, dtype, code=code)

    # -- narrow integers and casts ----------------------------------------------------

    def canon(self, v):
        """`v` with its value wrapped into the range of its dtype."""
        dt = v.dtype
        if v.canonical or dt not in T.NARROW_INTS:
            return v
        if dt == T.UINT32:
            return self.emit("and_lll", (v, self.konst("l", 0xFFFFFFFF)), dt)
        if dt.kind == "u":
            return self.emit("and_iii", (v, self.konst("i", (1 << (8 * dt.itemsize)) - 1)), dt)
        shift = self.konst("i", 32 - 8 * dt.itemsize)
        t = self.emit("lshift_iii", (v, shift), dt, canonical=False)
        return self.emit("rshift_iii", (t, shift), dt)

    def cast(self, v, dt):
        src = v.dtype
        if src == dt:
            return v
        v = self.canon(v)
        cf, ct = v.char, T.char_of(dt)
        if ct == "b":
            return self.emit(f"ne_b{cf}{cf}", (v, self.konst(cf, 0)), dt)
        if cf == ct:
            return Val(v.reg, dt)
        if cf == "b":
            v = self.emit("cast_ib", (v,), T.INT32)
            if ct == "i":
                return Val(v.reg, dt)
            cf = "i"
        name = f"cast_{ct}{cf}"
        if name not in OPCODES:
            raise TypeError(f"cannot convert {T.describe(src)} to {T.describe(dt)}")
        return self.emit(name, (v,), dt)

    # -- graph nodes ------------------------------------------------------------------

    def leaf(self, node):
        op, dt = node.op, node.type
        if op == "input":
            r = self.slot(("name", node.value), lambda: Slot(node.value, None, dt, T.char_of(dt)))
            return Val(r, dt)
        if op == "const" or op == "fill":
            return self.konst(T.char_of(dt), node.value, dt)
        if op == "scalar":
            src = node.args[0]
            r = self.slot(("scalar", id(src), dt, node.value),
                          lambda: Slot(None, src, dt, T.char_of(dt), node.value))
            return Val(r, dt)
        raise AssertionError(op)

    def lower(self, node, args):
        """Instructions for one operation whose operands are already lowered; a narrow
        integer result is marked as known to lie within its type's range or not."""
        v = self.lower_operation(node, args)
        if node.type not in T.NARROW_INTS:
            return v
        return Val(v.reg, v.dtype, v.canonical and self.in_range(node, args))

    @staticmethod
    def in_range(node, args):
        """Whether the narrow integer result of `node` over the lowered `args` lies
        within its type's range: the one place where that is decided."""
        op, out = node.op, node.type
        if op == "cast":
            # the source wrapped first, then converted: in range where its type fits
            src = node.args[0].type
            return isinstance(src, np.dtype) and src.kind in "biu" and np.can_cast(src, out)
        if out.kind in _LEAVES_RANGE.get(op, ""):
            return False
        if op in _KEEPS_RANGE:
            return all(a.canonical for a in (args[1:] if op == "where" else args))
        return True

    def lower_operation(self, node, args):
        op, out = node.op, node.type
        if op == "cast":
            return self.cast(args[0], out)
        if len(args) > 1:
            args = self.unify(op, args)
        ch = args[0].char if args else T.char_of(out)

        if op in _ARITH:
            a, b = args
            if ch == "b":
                return self.emit("or_bbb" if op == "add" else "and_bbb", (a, b), out)
            return self.emit(f"{_ARITH[op]}_{ch * 3}", (a, b), out)
        if op in _BITWISE:
            a, b = args
            return self.emit(f"{_BITWISE[op]}_{ch * 3}", (a, b), out)
        if op == "negative":
            return self.emit(f"neg_{ch * 2}", args, out)
        if op == "invert" or op == "logical_not":
            return self.emit(f"invert_{ch * 2}", args, out)
        if op == "left_shift":
            a, b = args
            return self.emit(f"lshift_{ch * 3}", (a, self.canon(b)), out)
        if op == "right_shift":
            a, b = map(self.canon, args)
            return self.emit(f"rshift_{ch * 3}", (a, b), out)
        if op == "floor_divide":
            if ch in "fd":
                return self.float_floor_divide(*args)
            a, b = map(self.canon, args)
            return self.emit(f"floordiv_{ch * 3}", (a, b), out)
        if op == "remainder":
            if ch in "fd":
                return self.float_remainder(*args)
            a, b = map(self.canon, args)
            return self.emit(f"mod_{ch * 3}", (a, b), out)
        if op == "power":
            a, b = map(self.canon, args)
            if ch == "c":
                return self.func("pow", "ccc", (a, b), out)
            return self.emit(f"pow_{ch * 3}", (a, b), out)
        if op in _COMPARE:
            return self.compare(_COMPARE[op], *args)
        if op == "where":
            c, x, y = args
            xc = x.char
            return self.emit(f"where_{xc}b{xc}{xc}", (c, x, y), out)
        if op == "sqrt":
            a, = args
            if ch == "c":
                return self.func("sqrt", "cc", (a,), out)
            return self.emit(f"sqrt_{ch * 2}", (a,), out)
        if op in _UNARY_FUNCS:
            return self.unary_function(op, self.canon(args[0]), out)
        if op in _PREDICATES:
            a, = args
            return self.func(op, "b" + ch, (a,), out)
        if op in _BINARY_FUNCS:
            return self.binary_function(op, *map(self.canon, args), out)
        if op == "real" or op == "imag":
            return self.emit(f"{op}_dc", args, out)
        if op == "complex":
            return self.emit("complex_cdd", args, out)
        if op == "contains":
            return self.emit("contains_bss", args, out)
        raise AssertionError(op)

    def unify(self, op, args):
        """Operands held in one register type. The operands of an operation have one
        NumPy type, but a value may be held wider than its type (the real part of a
        complex64 is a float32 held in a double): the others are widened to it."""
        first = 1 if op == "where" else 0
        chars = {a.char for a in args[first:]}
        if len(chars) == 1:
            return args
        wide = max(chars, key=_RANK.__getitem__)
        out = list(args[:first])
        for a in args[first:]:
            if a.char != wide:
                a = Val(self.emit(f"cast_{wide}{a.char}", (self.canon(a),)).reg, a.dtype)
            out.append(a)
        return out

    def compare(self, name, a, b):
        a, b = self.canon(a), self.canon(b)
        ch = a.char
        if ch == "b":
            if name in ("eq", "ne"):
                return self.emit(f"{name}_bbb", (a, b), T.BOOL)
            nb = self.emit("invert_bb", (b,), T.BOOL)
            return self.emit("and_bbb" if name == "gt" else "or_bbb", (a, nb), T.BOOL)
        return self.emit(f"{name}_b{ch}{ch}", (a, b), T.BOOL)

    def unary_function(self, op, a, out):
        ch = a.char
        name = "round" if op == "rint" else op
        if ch in "il":
            # sign, absolute (and round) of integers
            return self.func(name, ch * 2, (a,), out) if name != "round" else a
        if op == "absolute" and ch == "c":
            re = self.emit("real_dc", (a,))
            im = self.emit("imag_dc", (a,))
            return self.func("hypot", "ddd", (re, im), out)
        return self.func(name, ch * 2, (a,), out)

    def binary_function(self, op, a, b, out):
        ch = a.char
        if ch in "fd":
            return self.func(op, ch * 3, (a, b), out)
        if ch == "b":
            return self.emit("or_bbb" if op == "maximum" else "and_bbb", (a, b), out)
        if op in ("maximum", "minimum"):
            gt = self.emit(f"gt_b{ch}{ch}", (a, b), T.BOOL)
            x, y = (a, b) if op == "maximum" else (b, a)
            return self.emit(f"where_{ch}b{ch}{ch}", (gt, x, y), out)
        if op == "fmod":
            # The truncated remainder; a zero divisor gives 0.
            zero = self.konst(ch, 0)
            q = self.emit(f"div_{ch * 3}", (a, b))
            p = self.emit(f"mul_{ch * 3}", (b, q))
            r = self.emit(f"sub_{ch * 3}", (a, p))
            nz = self.emit(f"ne_b{ch}{ch}", (b, zero), T.BOOL)
            return self.emit(f"where_{ch}b{ch}{ch}", (nz, r, zero), out)
        raise TypeError(f"{op}() is not supported for {T.describe(out)}")

    # Floored division and remainder of floats as NumPy computes them: from the
    # truncated remainder fmod, corrected to the sign of the divisor, with the quotient
    # (a - mod) / b snapped to the nearest integer.

    def _divmod_parts(self, a, b):
        ch = a.char
        zero = self.konst(ch, 0.0)
        m = self.func("fmod", ch * 3, (a, b))
        bneg = self.emit(f"gt_b{ch}{ch}", (zero, b), T.BOOL)
        mneg = self.emit(f"gt_b{ch}{ch}", (zero, m), T.BOOL)
        differ = self.emit("xor_bbb", (bneg, mneg), T.BOOL)
        mnz = self.emit(f"ne_b{ch}{ch}", (m, zero), T.BOOL)
        adjust = self.emit("and_bbb", (differ, mnz), T.BOOL)
        return zero, m, adjust

    def float_remainder(self, a, b):
        ch, out = a.char, a.dtype
        zero, m, adjust = self._divmod_parts(a, b)
        mb = self.emit(f"add_{ch * 3}", (m, b))
        m1 = self.emit(f"where_{ch}b{ch}{ch}", (adjust, mb, m))
        mz = self.emit(f"eq_b{ch}{ch}", (m, zero), T.BOOL)
        signed_zero = self.func("copysign", ch * 3, (zero, b))
        return self.emit(f"where_{ch}b{ch}{ch}", (mz, signed_zero, m1), out)

    def float_floor_divide(self, a, b):
        ch, out = a.char, a.dtype
        zero, m, adjust = self._divmod_parts(a, b)
        one = self.konst(ch, 1.0)
        half = self.konst(ch, 0.5)
        q = self.emit(f"div_{ch * 3}", (a, b))
        am = self.emit(f"sub_{ch * 3}", (a, m))
        d0 = self.emit(f"div_{ch * 3}", (am, b))
        d0m = self.emit(f"sub_{ch * 3}", (d0, one))
        d = self.emit(f"where_{ch}b{ch}{ch}", (adjust, d0m, d0))
        fl = self.func("floor", ch * 2, (d,))
        frac = self.emit(f"sub_{ch * 3}", (d, fl))
        up = self.emit(f"gt_b{ch}{ch}", (frac, half), T.BOOL)
        fl1 = self.emit(f"add_{ch * 3}", (fl, one))
        snapped = self.emit(f"where_{ch}b{ch}{ch}", (up, fl1, fl))
        dnz = self.emit(f"ne_b{ch}{ch}", (d, zero), T.BOOL)
        signed_zero = self.func("copysign", ch * 3, (zero, q))
        r = self.emit(f"where_{ch}b{ch}{ch}", (dnz, snapped, signed_zero))
        bz = self.emit(f"eq_b{ch}{ch}", (b, zero), T.BOOL)
        return self.emit(f"where_{ch}b{ch}{ch}", (bz, q, r), out)

    # -- reductions -------------------------------------------------------------------

    def reduction(self, kind, v):
        """The value to fold and the reduction opcode. Floats fold with NaNs mapped to
        an infinity that keeps every other value (see Program.nan_fix)."""
        v = self.canon(v)
        ch = v.char
        if kind in ("sum", "prod"):
            if ch in "bi":
                v = self.cast(v, T.INT64)
                ch = "l"
        else:
            if ch == "b":
                v = self.cast(v, T.INT32)
                ch = "i"
            elif ch in "fd":
                isnan = self.emit(f"ne_b{ch}{ch}", (v, v), T.BOOL)
                inf = self.konst(ch, np.inf if kind == "max" else -np.inf)
                v = self.emit(f"where_{ch}b{ch}{ch}", (isnan, inf, v), v.dtype)
        return v, f"{kind}_{ch}{ch}n"


# ---------------------------------------------------------------------------------------
# From a graph to a program

LEAVES = frozenset(("input", "const", "fill", "scalar"))


def schedule(root):
    """The operation nodes below `root` in an order of evaluation: operands before
    their users, and of two operands the one needing more registers first, so that
    long expressions keep few values alive (Sethi and Ullman's ordering)."""
    need = {}
    stack = [(root, False)]
    while stack:
        n, done = stack.pop()
        if not done:
            if id(n) in need:
                continue
            if n.op in LEAVES:
                need[id(n)] = 0
                continue
            stack.append((n, True))
            stack.extend((k, False) for k in n.args if id(k) not in need)
        elif id(n) not in need:
            ks = sorted((need[id(k)] for k in n.args), reverse=True)
            need[id(n)] = max([1] + [x + i for i, x in enumerate(ks)])
    order = []
    seen = set()
    stack = [(root, False)]
    while stack:
        n, done = stack.pop()
        if done:
            order.append(n)
            continue
        if id(n) in seen:
            continue
        seen.add(id(n))
        stack.append((n, True))
        if n.op not in LEAVES:
            kids = sorted(n.args, key=lambda k: need[id(k)], reverse=True)
            stack.extend((k, False) for k in reversed(kids) if id(k) not in seen)
    return order


class Code:
    """A generated program: instruction words, register types, constants and the
    description of its inputs."""

    __slots__ = ("program", "signature", "tempsig", "constants", "slots", "result_char",
                 "listing")

    def __init__(self, program, signature, tempsig, constants, slots, result_char, listing):
        self.program, self.signature, self.tempsig = program, signature, tempsig
        self.constants, self.slots, self.result_char = constants, slots, result_char
        self.listing = listing

    def make(self):
        fn = _vm.Tarquil(self.signature, self.tempsig, self.program, self.constants)
        fn.fp_error_handler = _fperrors.handle
        return fn

    def with_axis(self, axis_byte):
        """The same program reducing over another axis (the last byte of the program)."""
        program = self.program[:-1] + bytes([axis_byte])
        regnames, listing = self.listing
        name, operands = listing[-1]
        listing = listing[:-1] + [(name, operands[:-1] + [axis_byte])]
        return Code(program, self.signature, self.tempsig, self.constants, self.slots,
                    self.result_char, (regnames, listing))


def generate(root, reduction=None, axis_byte=ALL_AXES, inputs=()):
    """Code for the graph `root`; with `reduction` ("sum", "prod", "min", "max") the
    program folds root's values over the axis in `axis_byte`. `inputs` are the named
    array inputs, (name, dtype) in order: each is an input of the program, used or not,
    since every input takes part in the broadcast shape."""
    low = Lowering()
    for name, dt in inputs:
        low.leaf(Node("input", (), dt, name))
    values = low.values
    for node in schedule(root):
        if node.op in LEAVES:
            v = low.leaf(node)
        else:
            v = low.lower(node, [values[id(a)] for a in node.args])
        values[id(node)] = v
    result = values[id(root)]
    instrs = low.instrs
    red_name = None
    if reduction is not None:
        v, red_name = low.reduction(reduction, result)
        if red_name not in OPCODES:
            raise MissingKernel(f"the interpreter has no opcode {red_name}")
        root_reg = VReg(v.char, "temp")
        instrs.append([red_name, root_reg, (v.reg,), axis_byte])
    else:
        root_reg = result.reg
        if root_reg.kind != "temp" or root_reg.defn != len(instrs) - 1:
            ch = root_reg.char
            src = root_reg
            root_reg = VReg(ch, "temp")
            instrs.append([f"copy_{ch * 2}", root_reg, (src,), None])
    result_char = root_reg.char

    # Slot order: the named inputs in order, then the weak scalars; a bytes result takes
    # the width of the first input, so the input it copies comes first.
    slots = low.slots
    order = list(range(len(slots)))
    if result_char == "s" and root_reg is not result.reg and instrs[-1][2][0].kind == "input":
        first = instrs[-1][2][0].index
        order.remove(first)
        order.insert(0, first)
    slot_pos = {old: new for new, old in enumerate(order)}
    slots = [slots[k] for k in order]
    if len(slots) > MAX_INPUTS:
        raise ValueError(f"expression has {len(slots)} inputs; at most {MAX_INPUTS} are supported")

    temps = _allocate(instrs, root_reg)
    n_in, n_const = len(slots), len(low.consts)
    total = 1 + n_in + n_const + len(temps)
    if total > MAX_REGISTERS:
        raise ValueError(f"expression needs {total} registers (inputs, constants and "
                         f"temporaries); the interpreter has {MAX_REGISTERS}")
    consts = sorted(low.consts.values(), key=lambda r: r.index)

    def reg(r):
        if r.kind == "input":
            return 1 + slot_pos[r.index]
        if r.kind == "const":
            return 1 + n_in + r.index
        return 0 if r.reg == 0 else r.reg + n_in + n_const

    words = bytearray()
    listing = []
    for name, dest, srcs, code in instrs:
        operands = [reg(dest)] + [reg(s) for s in srcs]
        if code is not None:
            operands.append(code)
        listing.append((name, operands))
        words += bytes([OPCODES[name], *operands[:3], *[0] * (3 - len(operands[:3]))])
        if len(operands) == 4:
            words += bytes([0, operands[3], 0, 0])
    regnames = {0: ("result", result_char)}
    for k, s in enumerate(slots):
        regnames[1 + k] = (s.name if s.name is not None else "(scalar)", s.char)
    for r in consts:
        regnames[1 + n_in + r.index] = (repr(r.value), r.char)
    for k, ch in enumerate(temps):
        regnames[1 + n_in + n_const + k] = ("temporary", ch)
    return Code(bytes(words), "".join(s.char for s in slots).encode(), "".join(temps).encode(),
                [r.value for r in consts], slots, result_char, (regnames, listing))


def _allocate(instrs, root_reg):
    """Assigns temporaries: a register is reused once its value is dead. Returns the
    type characters of the temporaries; register 0 is the root's."""
    for pos, (_, _, srcs, _) in enumerate(instrs):
        for s in srcs:
            s.last = pos
    free = {}
    temps = []

    def release(r):
        free.setdefault(r.char, []).append(r.reg)

    for pos, (_, dest, srcs, _) in enumerate(instrs):
        dying = [s for s in dict.fromkeys(srcs) if s.kind == "temp" and s.last == pos]
        if dest is root_reg:
            dest.reg = 0
            continue
        # A complex kernel may write parts of its result before it has read all of its
        # operands, so complex results never share a register with an operand.
        if dest.char != "c":
            for s in dying:
                release(s)
        pool = free.get(dest.char)
        if pool:
            dest.reg = pool.pop()
        else:
            dest.reg = len(temps) + 1
            temps.append(dest.char)
        if dest.char == "c":
            for s in dying:
                release(s)
        if dest.last < pos:
            release(dest)
    return temps


def disassemble(code, title):
    regnames, listing = code.listing
    lines = [title]
    for r in sorted(regnames):
        what, ch = regnames[r]
        lines.append(f"  r{r:<4d} {ch}  {what}")
    pc = 0
    for name, operands in listing:
        sig = signature_of(name)
        parts = []
        for j, v in enumerate(operands):
            if j < len(sig) and sig[j] == "n":
                if name.startswith("func_"):
                    parts.append(FUNCNAMES.get((name[5:-1], v), f"#{v}"))
                else:
                    parts.append("axis=all" if v == ALL_AXES else f"axis={v}")
            else:
                parts.append(f"r{v}")
        lines.append(f"  {pc:04d}  {name:<12s} {', '.join(parts)}")
        pc += 8 if len(operands) == 4 else 4
    return "\n".join(lines)
