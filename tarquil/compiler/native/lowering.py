"""Lowering of element-wise programs to LLVM IR: the semantics of every covered opcode
as a small function that builds the SSA values of one element, the tables that map the
opcode and function names of the core module to them, the decoding of a program, and the
module with its function `kernel` and its two loops. llvmlite's `ir` is given by the
caller (llvmlite is imported only when native code is asked for)."""

from __future__ import annotations

import re

import numpy as np

from ...config.native import interpreter as _vm

# ---------------------------------------------------------------------------
# the opcode and function vocabularies of the core module

_OPNAMES = {code: name.decode() for name, code in _vm.opcodes.items()}
_FUNCNAMES = {}
for _entry, _code in getattr(_vm, "funccodes", {}).items():
    _fname, _table = _entry.decode().rsplit("_", 1)
    _FUNCNAMES[(_table, _code)] = _fname
del _entry, _code, _fname, _table

_ITEMSIZE = {"b": 1, "i": 4, "l": 8, "f": 4, "d": 8}
_SCALAR = {"b": np.bool_, "i": np.int32, "l": np.int64, "f": np.float32, "d": np.float64}


def _split(name):
    """(base name, signature) of an opcode name."""
    if name.startswith("ones_like_"):
        return "ones_like", name[len("ones_like_")]
    base, sig = name.rsplit("_", 1)
    return base, sig


# ---------------------------------------------------------------------------
# lowering: one element of the program, as SSA values


class Refused(Exception):
    """The program has an instruction this compiler does not lower."""


class _Element:
    """The builder of one element's computation, with the loop-carried flags."""

    def __init__(self, ir, builder, module, opaque_zero=None):
        self.ir, self.b, self.module = ir, builder, module
        self.opaque_zero = opaque_zero   # an i64 zero that LLVM cannot see through
        self.divide = []     # i1 values: a zero integer divisor
        self.overflow = []   # i1 values: the most negative value divided by -1

    # types and constants
    def type_of(self, ch):
        ir = self.ir
        return {"b": ir.IntType(8), "i": ir.IntType(32), "l": ir.IntType(64),
                "f": ir.FloatType(), "d": ir.DoubleType()}[ch]

    def const(self, ch, value):
        return self.type_of(ch)(value)

    def float_bits(self, ch, bits):
        """A float or double constant given by its bits."""
        ir = self.ir
        width = 32 if ch == "f" else 64
        return ir.Constant(ir.IntType(width), bits).bitcast(self.type_of(ch))

    def produced_nan(self, ch):
        return self.float_bits(ch, 0x7FC00000 if ch == "f" else 0x7FF8000000000000)

    def intrinsic(self, name, ch, *args):
        ty = self.type_of(ch)
        fn = self.module.declare_intrinsic(name, [ty])
        return self.b.call(fn, list(args))

    def select(self, cond, x, y):
        """A select that stays a select: both alternatives are computed (and raise their
        flags) on every element, as in the interpreter."""
        inst = self.b.select(cond, x, y)
        inst.set_metadata("unpredictable", self.module.add_metadata([]))
        return inst

    def barrier(self, value):
        """The value itself, as something LLVM cannot see through: a float or double
        passed through an exclusive or with a zero it does not know. Every float the
        program computes goes through one, so that LLVM neither drops nor rewrites an
        operation across instructions (it knows nothing of floating-point flags: it
        would, say, test the operand of a square root instead of its NaN result, with a
        comparison that signals where the square root raises nothing)."""
        if self.opaque_zero is None or not isinstance(value.type, (self.ir.FloatType, self.ir.DoubleType)):
            return value
        width = 32 if isinstance(value.type, self.ir.FloatType) else 64
        ity = self.ir.IntType(width)
        zero = self.opaque_zero if width == 64 else self.b.trunc(self.opaque_zero, ity)
        return self.b.bitcast(self.b.xor(self.b.bitcast(value, ity), zero), value.type)

    def truth(self, a):
        return self.b.icmp_unsigned("!=", a, a.type(0))

    def to_bool(self, i1):
        return self.b.zext(i1, self.ir.IntType(8))

    # quiet ordered comparisons: a pair with a NaN is compared as zeros, so that the
    # comparison proper (a signalling one in vector code) never sees a NaN
    def ordered(self, a, b):
        return self.b.fcmp_ordered("ord", a, b)

    def quiet(self, op, a, b):
        ordered = self.ordered(a, b)
        zero = a.type(0.0)
        a0 = self.barrier(self.select(ordered, a, zero))
        b0 = self.barrier(self.select(ordered, b, zero))
        return self.b.and_(ordered, self.b.fcmp_ordered(op, a0, b0))


def _is_float(ch):
    return ch in "fd"


# Each lowering takes the element builder, the result type, the operand types and the
# operand values, and returns the result value. Raising Refused leaves the program to
# the interpreter.

def _copy(e, r, sig, a):
    return a


def _cast(e, r, sig, a):
    src, b = sig[1], e.b
    if src == "b":
        return b.sext(a, e.type_of(r))          # the byte as a signed 8-bit number
    if not _is_float(src) and not _is_float(r):
        return b.sext(a, e.type_of(r))
    if not _is_float(src):
        return b.sitofp(a, e.type_of(r))        # rounds to nearest
    if r == "d" and src == "f":
        return b.fpext(a, e.type_of(r))
    raise Refused


def _ones_like(e, r, sig):
    return e.const(r, 1.0 if _is_float(r) else 1)


def _neg(e, r, sig, a):
    return e.b.fneg(a) if _is_float(r) else e.b.sub(a.type(0), a)


def _binary(int_op, float_op):
    def lower(e, r, sig, a, b):
        return getattr(e.b, float_op if _is_float(r) else int_op)(a, b)
    return lower


def _safe_divisor(e, a, b):
    """The divisor with 0 and -1 replaced by 1 (their results are made apart), the tests
    for both, and the flags they raise."""
    zero, minus_one = b.type(0), b.type(-1)
    is_zero = e.b.icmp_signed("==", b, zero)
    is_minus_one = e.b.icmp_signed("==", b, minus_one)
    width = a.type.width
    most_negative = a.type(-(1 << (width - 1)))
    e.divide.append(is_zero)
    return e.b.select(e.b.or_(is_zero, is_minus_one), b.type(1), b), is_zero, is_minus_one, most_negative


def _div(e, r, sig, a, b):
    if _is_float(r):
        return e.b.fdiv(a, b)
    safe, is_zero, is_minus_one, most_negative = _safe_divisor(e, a, b)
    e.overflow.append(e.b.and_(is_minus_one, e.b.icmp_signed("==", a, most_negative)))
    q = e.b.sdiv(a, safe)
    q = e.b.select(is_minus_one, e.b.sub(a.type(0), a), q)
    return e.b.select(is_zero, a.type(0), q)


def _floordiv(e, r, sig, a, b):
    if _is_float(r):
        return e.intrinsic("llvm.floor", r, e.b.fdiv(a, b))
    safe, is_zero, is_minus_one, most_negative = _safe_divisor(e, a, b)
    e.overflow.append(e.b.and_(is_minus_one, e.b.icmp_signed("==", a, most_negative)))
    zero = a.type(0)
    q = e.b.sdiv(a, safe)
    rem = e.b.srem(a, safe)
    signs_differ = e.b.icmp_signed("!=", e.b.icmp_signed("<", a, zero), e.b.icmp_signed("<", b, zero))
    adjust = e.b.and_(e.b.icmp_signed("!=", rem, zero), signs_differ)
    q = e.b.select(adjust, e.b.sub(q, a.type(1)), q)
    q = e.b.select(is_minus_one, e.b.sub(zero, a), q)
    return e.b.select(is_zero, zero, q)


def _mod(e, r, sig, a, b):
    if _is_float(r):
        q = e.intrinsic("llvm.floor", r, e.b.fdiv(a, b))
        return e.b.fsub(a, e.b.fmul(q, b))
    safe, is_zero, is_minus_one, _ = _safe_divisor(e, a, b)
    zero = a.type(0)
    rem = e.b.srem(a, safe)
    signs_differ = e.b.icmp_signed("!=", e.b.icmp_signed("<", rem, zero), e.b.icmp_signed("<", b, zero))
    adjust = e.b.and_(e.b.icmp_signed("!=", rem, zero), signs_differ)
    rem = e.b.select(adjust, e.b.add(rem, b), rem)
    return e.b.select(e.b.or_(is_zero, is_minus_one), zero, rem)


def _pow(e, r, sig, a, b):
    if _is_float(r):
        raise Refused   # the call's vector math decides these bits
    # Repeated squaring over every bit a non-negative exponent can have, written out
    # (a fixed number of steps, so that the loop around it vectorises).
    bld, ty = e.b, a.type
    result, base, exponent = ty(1), a, b
    for _ in range(ty.width - 1):
        odd = bld.icmp_unsigned("!=", bld.and_(exponent, ty(1)), ty(0))
        result = bld.select(odd, bld.mul(result, base), result)
        base = bld.mul(base, base)
        exponent = bld.lshr(exponent, ty(1))
    negative = bld.icmp_signed("<", b, ty(0))
    small = bld.icmp_unsigned("<=", bld.add(a, ty(1)), ty(2))    # a in {-1, 0, 1}
    return bld.select(negative, bld.select(small, a, ty(0)), result)


def _lshift(e, r, sig, a, b):
    ty = a.type
    big = e.b.icmp_unsigned(">", b, ty(ty.width - 1))
    return e.b.select(big, ty(0), e.b.shl(a, e.b.select(big, ty(0), b)))


def _rshift(e, r, sig, a, b):
    ty = a.type
    limit = ty(ty.width - 1)
    count = e.b.select(e.b.icmp_unsigned(">", b, limit), limit, b)
    return e.b.ashr(a, count)


def _invert(e, r, sig, a):
    if r == "b":
        return e.to_bool(e.b.icmp_unsigned("==", a, a.type(0)))
    return e.b.not_(a)


def _bitwise(op):
    def lower(e, r, sig, a, b):
        if r == "b":    # logical on bools: any non-zero byte is true
            return e.to_bool(getattr(e.b, op)(e.truth(a), e.truth(b)))
        return getattr(e.b, op)(a, b)
    return lower


def _compare(op):
    def lower(e, r, sig, a, b):
        if _is_float(sig[1]):
            if op in (">", ">="):
                return e.to_bool(e.quiet(op, a, b))
            # equality tests are quiet comparisons already
            fcmp = e.b.fcmp_ordered if op == "==" else e.b.fcmp_unordered
            return e.to_bool(fcmp(op, a, b))
        return e.to_bool(e.b.icmp_signed(op, a, b))
    return lower


def _where(e, r, sig, c, x, y):
    return e.select(e.truth(c), x, y)


def _sqrt(e, r, sig, a):
    return e.intrinsic("llvm.sqrt", r, a)


# Functions of the func_* tables, by name; each lowering gets the function's operand
# types (the table's signature) and values.

def _absolute(e, r, sig, a):
    if _is_float(r):
        return e.intrinsic("llvm.fabs", r, a)
    return e.b.select(e.b.icmp_signed("<", a, a.type(0)), e.b.sub(a.type(0), a), a)


def _rounding(intrinsic):
    def lower(e, r, sig, a):
        if not _is_float(r):
            return a                 # the integer tables' round: the value itself
        return e.intrinsic(intrinsic, r, a)
    return lower


def _sign(e, r, sig, a):
    if not _is_float(r):
        ty = a.type
        positive = e.b.zext(e.b.icmp_signed(">", a, ty(0)), ty)
        negative = e.b.zext(e.b.icmp_signed("<", a, ty(0)), ty)
        return e.b.sub(positive, negative)
    zero = a.type(0.0)
    value = e.select(e.quiet("<", a, zero), a.type(-1.0), zero)
    value = e.select(e.quiet(">", a, zero), a.type(1.0), value)
    return e.select(e.b.fcmp_unordered("uno", a, a), e.produced_nan(r), value)


def _extremum(op):
    # On equality the first operand stays (maximum(+0.0, -0.0) is +0.0); a NaN operand
    # gives the produced NaN.
    def lower(e, r, sig, a, b):
        value = e.select(e.quiet(op, b, a), b, a)
        return e.select(e.b.fcmp_unordered("uno", a, b), e.produced_nan(r), value)
    return lower


def _copysign(e, r, sig, a, b):
    fn = e.module.declare_intrinsic("llvm.copysign", [a.type], e.ir.FunctionType(a.type, [a.type, a.type]))
    return e.b.call(fn, [a, b])


def _conjugate(e, r, sig, a):
    return a


def _classify(test):
    def lower(e, r, sig, a):
        ch = sig[1]
        width = 32 if ch == "f" else 64
        ity = e.ir.IntType(width)
        bits = e.b.bitcast(a, ity)
        exponent = ity(0x7F800000 if ch == "f" else 0x7FF0000000000000)
        magnitude = e.b.and_(bits, ity((1 << (width - 1)) - 1))
        if test == "isnan":
            value = e.b.fcmp_unordered("uno", a, a)
        elif test == "isfinite":
            value = e.b.icmp_unsigned("<", magnitude, exponent)
        elif test == "isinf":
            value = e.b.icmp_unsigned("==", magnitude, exponent)
        else:
            value = e.b.icmp_signed("<", bits, ity(0))
        return e.to_bool(value)
    return lower


_ELEMENTWISE = {
    "copy": _copy,
    "cast": _cast,
    "ones_like": _ones_like,
    "neg": _neg,
    "add": _binary("add", "fadd"),
    "sub": _binary("sub", "fsub"),
    "mul": _binary("mul", "fmul"),
    "div": _div,
    "floordiv": _floordiv,
    "mod": _mod,
    "pow": _pow,
    "lshift": _lshift,
    "rshift": _rshift,
    "invert": _invert,
    "and": _bitwise("and_"),
    "or": _bitwise("or_"),
    "xor": _bitwise("xor"),
    "gt": _compare(">"),
    "ge": _compare(">="),
    "eq": _compare("=="),
    "ne": _compare("!="),
    "where": _where,
    "sqrt": _sqrt,
}

_FUNCTIONS = {
    "sqrt": _sqrt,
    "absolute": _absolute,
    "ceil": _rounding("llvm.ceil"),
    "floor": _rounding("llvm.floor"),
    "trunc": _rounding("llvm.trunc"),
    "round": _rounding("llvm.rint"),
    "sign": _sign,
    "maximum": _extremum(">"),
    "minimum": _extremum("<"),
    "copysign": _copysign,
    "conjugate": _conjugate,
    "isnan": _classify("isnan"),
    "isfinite": _classify("isfinite"),
    "isinf": _classify("isinf"),
    "signbit": _classify("signbit"),
}


# ---------------------------------------------------------------------------
# the program, decoded


class Plan:
    """A decoded program: its instructions as (lowering, result register, register
    types, operand registers), the register types, and the registers read from memory."""

    def __init__(self, signature, tempsig, program, constants):
        fn = _vm.Tarquil(signature, tempsig, program, tuple(constants))  # validates
        self.fullsig = fn.fullsig.decode()
        self.signature = signature.decode()
        self.result_char = self.fullsig[0]
        self.input_count = len(signature)
        self.constants = tuple(constants)
        first_temp = 1 + self.input_count + len(self.constants)
        for ch in self.fullsig[:first_temp]:
            if ch not in _ITEMSIZE:
                raise Refused
        self.instructions = []
        written = set()
        read_inputs = set()
        reads_result = False
        words = [program[pc:pc + 4] for pc in range(0, len(program), 4)]
        at = 0
        while at < len(words):
            op, *regs = words[at]
            at += 1
            if op == 0:
                continue
            name = _OPNAMES.get(op)
            if name is None:
                raise Refused          # markers and reductions
            base, sig = _split(name)
            if len(sig) == 4:
                regs = regs + [words[at][1]]
                at += 1
            if base == "func":
                table = sig[:-1]
                lower = _FUNCTIONS.get(_FUNCNAMES.get((table, regs[len(sig) - 1])))
                sig = table
            else:
                lower = _ELEMENTWISE.get(base)
            if lower is None or any(ch not in _ITEMSIZE for ch in sig):
                raise Refused
            operands = regs[1:len(sig)]
            for reg in operands:
                if reg >= first_temp and reg not in written:
                    raise Refused      # a temporary read before it is written
                if 1 <= reg <= self.input_count:
                    read_inputs.add(reg)
                if reg == 0 and 0 not in written:
                    reads_result = True
            result = regs[0]
            if 1 <= result < first_temp:
                raise Refused          # writes an input or a constant
            written.add(result)
            self.instructions.append((lower, result, sig, operands))
        if 0 not in written:
            raise Refused              # leaves the result as it was
        self.read_inputs = sorted(read_inputs)
        self.reads_result = reads_result
        self.first_temp = first_temp


# ---------------------------------------------------------------------------
# IR generation


def _constant_value(e, ch, obj):
    if ch == "b":
        return e.const("b", int(obj) & 0xFF)
    if ch in "il":
        return e.const(ch, int(obj))
    bits = np.array(obj, dtype=_SCALAR[ch]).view(np.uint32 if ch == "f" else np.uint64)
    return e.float_bits(ch, int(bits))


def _emit_element(ir, builder, module, plan, load, opaque_zero):
    """The program over one element: `load(reg)` gives the value of a register read from
    memory. Returns the result value, the lists of divide and overflow tests, and the
    other floats computed: the loop keeps all of them, so that every instruction is
    computed on every element as in the interpreter, with its flags (LLVM would drop a
    value never read, or an alternative of a `where` that an outer `where` on the same
    condition never takes)."""
    e = _Element(ir, builder, module, opaque_zero)
    values = {}
    for j, obj in enumerate(plan.constants):
        reg = 1 + plan.input_count + j
        # behind a barrier: LLVM would fold an operation on constants at compile time,
        # where the interpreter raises its flags on every element
        values[reg] = e.barrier(_constant_value(e, plan.fullsig[reg], obj))
    for reg in plan.read_inputs:
        values[reg] = load(reg)
    if plan.reads_result:
        values[0] = load(0)
    computed = []
    used = set()
    for lower, result, sig, operands in plan.instructions:
        args = [values[reg] for reg in operands]
        # the alternatives of a where count as unused: where an outer where on the same
        # condition never takes one, LLVM would drop it
        used.update(id(v) for v in (args[:1] if lower is _where else args))
        values[result] = e.barrier(lower(e, sig[0], sig, *args))
        if _is_float(sig[0]):
            computed.append(values[result])
    # A value that an instruction reads is computed for it (the barriers keep LLVM from
    # seeing through it); the loop keeps the others, and the alternatives of wheres.
    return values[0], e.divide, e.overflow, [v for v in computed if v is not values[0] and id(v) not in used]


def build_module(ir, triple, plan):
    """The LLVM module of a decoded program: its function `kernel` and the two loops."""
    i8, i64 = ir.IntType(8), ir.IntType(64)
    ptr = ir.PointerType(i8)
    module = ir.Module(name="tarquil_native")
    module.triple = triple
    regs = [0] + plan.read_inputs
    chars = {reg: plan.fullsig[reg] for reg in regs}

    def loop_function(name, contiguous):
        """A loop over n elements: contiguous pointers of their own (noalias), or byte
        pointers with steps. Returns the flags found: 1 divide, 2 overflow."""
        args = [i64, i64] + [ptr] * len(regs) + ([] if contiguous else [i64] * len(regs))
        fn = ir.Function(module, ir.FunctionType(i8, args), name=name)
        fn.linkage = "internal"
        fn.attributes.add("alwaysinline" if contiguous else "noinline")
        fn.attributes.add("nounwind")
        n, opaque_zero = fn.args[0], fn.args[1]
        bases = dict(zip(regs, fn.args[2:2 + len(regs)]))
        steps = dict(zip(regs, fn.args[2 + len(regs):]))
        if contiguous:
            for arg in fn.args[2:2 + len(regs)]:
                arg.add_attribute("noalias")
        entry, body, done = fn.append_basic_block("entry"), fn.append_basic_block("body"), \
            fn.append_basic_block("done")
        b = ir.IRBuilder(entry)
        b.cbranch(b.icmp_signed(">", n, i64(0)), body, done)
        b.position_at_end(body)
        index = b.phi(i64, name="j")
        divide = b.phi(i8, name="divide")
        overflow = b.phi(i8, name="overflow")
        widths = (32, 64)
        kept = {w: b.phi(ir.IntType(w), name=f"kept{w}") for w in widths}
        for w in widths:
            kept[w].add_incoming(ir.IntType(w)(0), entry)
        index.add_incoming(i64(0), entry)
        divide.add_incoming(i8(0), entry)
        overflow.add_incoming(i8(0), entry)

        def address(reg):
            ty = _Element(ir, b, module).type_of(chars[reg])
            if contiguous:
                typed = b.bitcast(bases[reg], ty.as_pointer())
                return b.gep(typed, [index], inbounds=True)
            at = b.gep(bases[reg], [b.mul(index, steps[reg])])
            return b.bitcast(at, ty.as_pointer())

        def load(reg):
            return b.load(address(reg))

        value, divides, overflows, dead = _emit_element(ir, b, module, plan, load, opaque_zero)
        b.store(value, address(0))
        new_kept = dict(kept)
        for v in dead:
            width = 32 if isinstance(v.type, ir.FloatType) else 64
            new_kept[width] = b.or_(new_kept[width], b.bitcast(v, ir.IntType(width)))
        new_divide, new_overflow = divide, overflow
        for test in divides:
            new_divide = b.or_(new_divide, b.zext(test, i8))
        for test in overflows:
            new_overflow = b.or_(new_overflow, b.zext(test, i8))
        following = b.add(index, i64(1))
        end = b.block
        index.add_incoming(following, end)
        divide.add_incoming(new_divide, end)
        overflow.add_incoming(new_overflow, end)
        for w in widths:
            kept[w].add_incoming(new_kept[w], end)
        back = b.cbranch(b.icmp_signed("<", following, n), body, done)
        if not contiguous:
            # The strided loop stays scalar: vectorised with gathers it costs more to
            # compile than it gains (the contiguous loop is the fast one).
            back.set_metadata("llvm.loop", module.add_metadata([ir.MetaDataString(module, _SCALAR_LOOP)]))
        b.position_at_end(done)
        flags_divide = b.phi(i8)
        flags_divide.add_incoming(i8(0), entry)
        flags_divide.add_incoming(new_divide, end)
        flags_overflow = b.phi(i8)
        flags_overflow.add_incoming(i8(0), entry)
        flags_overflow.add_incoming(new_overflow, end)
        all_kept = []
        for w in widths:
            if new_kept[w] is not kept[w]:
                all_kept.append(b.phi(ir.IntType(w)))
                all_kept[-1].add_incoming(ir.IntType(w)(0), entry)
                all_kept[-1].add_incoming(new_kept[w], end)
        for bits in all_kept:
            # the bits of every value kept, used where LLVM cannot see what for
            sink = ir.InlineAsm(ir.FunctionType(ir.VoidType(), [bits.type]), "", "r",
                                side_effect=True)
            b.call(sink, [bits])
        found = b.or_(b.select(b.icmp_unsigned("!=", flags_divide, i8(0)), i8(1), i8(0)),
                      b.select(b.icmp_unsigned("!=", flags_overflow, i8(0)), i8(2), i8(0)))
        b.ret(found)
        return fn

    fast = loop_function("contiguous", True)
    slow = loop_function("strided", False)

    kernel = ir.Function(module, ir.FunctionType(ir.VoidType(), [i64, ptr.as_pointer(), i64.as_pointer()]),
                         name="kernel")
    kernel.attributes.add("nounwind")
    n, ptrs, steps = kernel.args
    entry = kernel.append_basic_block("entry")
    b = ir.IRBuilder(entry)
    bases = [b.load(b.gep(ptrs, [ir.Constant(ir.IntType(32), reg)])) for reg in regs]
    strides = [b.load(b.gep(steps, [ir.Constant(ir.IntType(32), reg)])) for reg in regs]
    dense = ir.Constant(ir.IntType(1), 1)
    for reg, stride in zip(regs, strides):
        dense = b.and_(dense, b.icmp_signed("==", stride, i64(_ITEMSIZE[chars[reg]])))
    # The contiguous loop takes its pointers as not aliasing: the result must overlap no
    # input (a result that is an input runs the strided loop, element by element).
    out_start = b.ptrtoint(bases[0], i64)
    out_end = b.add(out_start, b.mul(n, i64(_ITEMSIZE[chars[0]])))
    for reg, base in zip(regs[1:], bases[1:]):
        start = b.ptrtoint(base, i64)
        end = b.add(start, b.mul(n, i64(_ITEMSIZE[chars[reg]])))
        apart = b.or_(b.icmp_unsigned("<=", out_end, start), b.icmp_unsigned("<=", end, out_start))
        dense = b.and_(dense, apart)
    zero_asm = ir.InlineAsm(ir.FunctionType(i64, []), "xor ${0:k}, ${0:k}", "=r")
    opaque_zero = b.call(zero_asm, [])
    fast_block, slow_block, raise_block, done_block = (kernel.append_basic_block(x) for x in
                                                       ("contiguous", "strided", "flags", "done"))
    b.cbranch(dense, fast_block, slow_block)
    b.position_at_end(fast_block)
    found_fast = b.call(fast, [n, opaque_zero] + bases)
    b.branch(raise_block)
    b.position_at_end(slow_block)
    found_slow = b.call(slow, [n, opaque_zero] + bases + strides)
    b.branch(raise_block)
    b.position_at_end(raise_block)
    found = b.phi(i8)
    found.add_incoming(found_fast, fast_block)
    found.add_incoming(found_slow, slow_block)
    flags_block = kernel.append_basic_block("raise")
    b.cbranch(b.icmp_unsigned("!=", found, i8(0)), flags_block, done_block)
    b.position_at_end(flags_block)
    # Integer division raises its flags as the interpreter does, in the MXCSR: divide
    # by zero (bit 2) and overflow (bit 3).
    i32 = ir.IntType(32)
    slot = b.alloca(i32)
    slot_i8 = b.bitcast(slot, ptr)
    stmxcsr = ir.Function(module, ir.FunctionType(ir.VoidType(), [ptr]), name="llvm.x86.sse.stmxcsr")
    ldmxcsr = ir.Function(module, ir.FunctionType(ir.VoidType(), [ptr]), name="llvm.x86.sse.ldmxcsr")
    b.call(stmxcsr, [slot_i8])
    wide = b.zext(found, i32)
    bits = b.or_(b.shl(b.and_(wide, i32(1)), i32(2)), b.shl(b.and_(wide, i32(2)), i32(2)))
    b.store(b.or_(b.load(slot), bits), slot)
    b.call(ldmxcsr, [slot_i8])
    b.branch(done_block)
    b.position_at_end(done_block)
    b.ret_void()
    return module


_SCALAR_LOOP = "tarquil.scalar.loop"


def loop_ids(text):
    """The text of a module with its marked loops given the self-referring (distinct)
    loop identifiers that LLVM's loop hints need, which llvmlite does not write."""
    marker = re.compile(r'^(!\d+) = !{ *!"' + re.escape(_SCALAR_LOOP) + r'" *}$', re.M)
    return marker.sub(lambda m: f'{m.group(1)} = distinct !{{{m.group(1)}, '
                      '!{!"llvm.loop.vectorize.enable", i1 false}}', text)
