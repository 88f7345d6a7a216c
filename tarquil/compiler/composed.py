"""Functions that the interpreter has no kernel for, composed from its operations in
the typed graph, with NumPy's types and, where NumPy computes with IEEE arithmetic
alone, NumPy's bits.

float16 values are computed in float32 (as NumPy's float16 loops compute), so the
constants of a formula take float32 for them and the result is rounded once at the end.

Where the interpreter has a kernel for a function in float32 and float64 (cbrt, exp2,
square, reciprocal, fmax, fmin, logaddexp, logaddexp2, heaviside), those types take it
as one operation, and so does float16 where its formula computed in float32 (cbrt, exp2,
logaddexp, logaddexp2, heaviside); the formulas below remain for the other types
(integers, complex exp2, float16 square, reciprocal, fmax and fmin).
"""

import ast
import math
import operator

import numpy as np

from . import dtypes as T
from .dtypes import is_weak
from .graph import ExpressionError, Node, const

from .names import COMPOSED_BINARY as BINARY, COMPOSED_UNARY as UNARY


# The types whose functions above have kernels of their own (func_ffn, func_fffn, ...).
_KERNEL_TYPES = (T.FLOAT32, T.FLOAT64)


def _work(dt):
    """The dtype a float formula computes in: float32 for float16."""
    return T.FLOAT32 if dt == T.FLOAT16 else dt


def _k(value, dt):
    """A constant of dtype `dt` (float32 constants for float16 formulas)."""
    return const(np.asarray(value).astype(dt)[()], dt)


def _float_const(dt, value64, value32):
    return _k(value32 if dt == T.FLOAT32 else value64, dt)


def call(b, name, args):
    """The graph of `name(*args)` for the builder `b`."""
    if name in UNARY:
        return _unary(b, name, args[0])
    if name in BINARY:
        return _binary(b, name, *args)
    if name == "clip":
        return clip(b, *args)
    if name == "sinc":
        return sinc(b, args[0])
    raise AssertionError(name)


def _unary(b, name, x):
    if x.weak and x.is_const:
        x = b.to(x, T.dtype_of(x.type))
    (lx,), out = b.loop(UNARY[name], f"{name}()", x)
    x = b.to(x, lx)
    if name in ("square", "reciprocal") and out in _KERNEL_TYPES:
        return b.operation(name, (x,), out)
    if name == "square":
        return b.operation("multiply", (x, x), out)
    if name == "reciprocal":
        return reciprocal(b, x, out)
    w = _work(out)
    x = b.to(x, w)
    if name == "cbrt" or (name == "exp2" and w in _KERNEL_TYPES):
        r = b.operation(name, (x,), w)
    elif name == "exp2":
        r = b.operation("power", (_k(2, w), x), w)
    elif name in ("deg2rad", "radians"):
        # NumPy multiplies by pi/180 rounded in the computing type
        c = _float_const(w, math.pi / 180.0, np.float32(np.pi) / np.float32(180))
        r = b.operation("multiply", (x, c), w)
    else:
        c = _float_const(w, 180.0 / math.pi, np.float32(180) / np.float32(np.pi))
        r = b.operation("multiply", (x, c), w)
    return b.to(r, out)


def reciprocal(b, x, out):
    if out.kind in "iu":
        # 1/x in integers: 1 for 1, -1 for -1, else 0 (also for 0, where C's division
        # is undefined)
        r = b.where(b.compare(ast.Eq, x, _k(1, out)), _k(1, out), _k(0, out))
        if out.kind == "i":
            r = b.where(b.compare(ast.Eq, x, _k(-1, out)), _k(-1, out), r)
        return r
    return b.operation("true_divide", (_k(1, out), x), out)


def _binary(b, name, x, y):
    ufunc = BINARY[name]
    if name in ("fmax", "fmin"):
        for t in (x.type, y.type):
            if t is complex or (not is_weak(t) and t.kind == "c"):
                raise b.unsupported(f"{name}() (ordering of complex values)", x.type, y.type)
    if x.weak and y.weak:
        x = b.to(x, T.dtype_of(T.result_type(x.type, y.type)))
    (lx, ly), out = b.loop(ufunc, f"{name}()", x, y)
    x, y = b.to(x, lx), b.to(y, ly)
    if name in ("fmax", "fmin") and out in _KERNEL_TYPES:
        return b.operation(name, (x, y), out)
    if name in ("fmax", "fmin"):
        plain = "maximum" if name == "fmax" else "minimum"
        m = b.call(plain, (x, y))
        if out.kind not in "fc":
            return m
        # NaN only where both are NaN: the other operand where one is
        xnan = b.operation("not_equal", (x, x), T.BOOL)
        ynan = b.operation("not_equal", (y, y), T.BOOL)
        return b.operation("where", (xnan, y, b.operation("where", (ynan, x, m), out)), out)
    w = _work(out)
    x, y = b.to(x, w), b.to(y, w)
    # heaviside, logaddexp and logaddexp2: float16 computes in float32 and rounds once
    return b.to(b.operation(name, (x, y), w), out)


def clip(b, x, lo, hi):
    """minimum(maximum(x, lo), hi) in the type of the three, NaN propagating as
    NumPy's clip does. An integer bound beyond an integer type's range acts as the
    range's end."""
    types = (x.type, lo.type, hi.type)
    for t in types:
        if t is complex or (not is_weak(t) and t.kind in "cS"):
            raise b.unsupported("clip()", *types)
    out = T.dtype_of(T.result_type(*types))
    if out.kind in "iu":
        rng = T.int_range(out)
        lo, hi = (_clamped_bound(b, v, out, rng) for v in (lo, hi))
    return b.call("minimum", (b.call("maximum", (b.to(x, out), b.to(lo, out))), b.to(hi, out)))


def _clamped_bound(b, v, out, rng):
    if v.type is not int:
        return v
    lo, hi = rng
    if v.is_const:
        return const(min(max(v.value, lo), hi))
    return Node("scalar", (v,), out, ("clamp", lo, hi))


def sinc(b, x):
    """NumPy's sinc, step by step: y = pi * x, y where it is non-zero and else the
    type's machine epsilon (1e-20 for complex), sin(y) / y."""
    if not x.weak and x.type.kind == "S":
        raise b.unsupported("sinc()", x.type)
    if x.weak and x.is_const:
        x = b.to(x, T.dtype_of(x.type))
    y = b.binary("multiply", np.multiply, operator.mul, const(math.pi), x)
    if y.weak:
        y = b.to(y, T.dtype_of(y.type))
    t = y.type
    eps = np.finfo(t).eps if t.kind == "f" else 1e-20
    y = b.where(b.to_bool(y), y, _k(eps, t))
    return b.binary("true_divide", np.true_divide, operator.truediv, b.call("sin", (y,)), y)


def round_decimals(b, x, decimals):
    """NumPy's round(x, decimals): multiply by 10**decimals, round half to even, divide
    (or divide and multiply by 10**-decimals); integers keep their value for decimals
    >= 0 and round through float64 otherwise."""
    if not decimals.is_const or type(decimals.value) is not int:
        raise ExpressionError("the decimals of round() must be an integer constant")
    d = decimals.value
    if d == 0:
        return b.call("round", (x,))
    t = x.type
    if x.weak:
        if x.is_const:
            x = b.to(x, T.dtype_of(t))
            t = x.type
        elif t is int:
            x = b.to(x, T.INT64)
            t = T.INT64
        else:
            x = b.to(x, T.dtype_of(t))
            t = x.type
    if t.kind == "b" or t.kind in "cS":
        raise b.unsupported("round() with decimals", t)
    try:
        f = 10.0 ** abs(d)
    except OverflowError:
        f = math.inf
    if t.kind in "iu":
        if d > 0:
            return x
        # beyond 10**19 every integer type rounds to 0 (and 10**-d need not be computed)
        return _round_integers(b, x, t, 10 ** -d if -d < 20 else 10 ** 20)
    fk = _k(f, t)   # NumPy's factor is a Python float: it takes the array's type
    first, then = ("multiply", "true_divide") if d > 0 else ("true_divide", "multiply")
    y = b.operation(first, (x, fk), t)
    y = b.operation("round", (y,), t)
    return b.operation(then, (y, fk), t)


def _round_integers(b, x, t, f):
    """x rounded to a multiple of f, halves to the even multiple, in integer arithmetic:
    what NumPy's detour through float64 gives wherever float64 holds x exactly. The
    result wraps into the type as NumPy's cast back does."""
    lo, hi = T.int_range(t)
    if f > hi:
        # |x| < f/2 unless the type holds f: everything rounds to 0
        return b.operation("multiply", (x, _k(0, t)), t) if 2 * max(hi, -lo) < f else \
            _round_integers_wide(b, x, t, f)
    fk = _k(f, t)
    q = b.operation("floor_divide", (x, fk), t)
    r = b.operation("remainder", (x, fk), t)         # 0 <= r < f
    rest = b.operation("subtract", (fk, r), t)       # the distance to the next multiple
    above = b.operation("greater", (r, rest), T.BOOL)
    tie = b.operation("equal", (r, rest), T.BOOL)
    odd = b.operation("not_equal", (b.operation("bitwise_and", (q, _k(1, t)), t), _k(0, t)),
                      T.BOOL)
    up = b.operation("logical_or", (above, b.operation("logical_and", (tie, odd), T.BOOL)), T.BOOL)
    q = b.operation("where", (up, b.operation("add", (q, _k(1, t)), t), q), t)
    return b.operation("multiply", (q, fk), t)


def _round_integers_wide(b, x, t, f):
    # f beyond the type but below twice its range (int64 and 10**19): computed in
    # float64 as NumPy does, whose cast back of +-1e19 is out of range; refused.
    raise b.unsupported(f"round() to a multiple of {f}", t)
