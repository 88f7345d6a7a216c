"""Functions that the interpreter has no kernel for, composed from its operations in
the typed graph, with NumPy's types and, where NumPy computes with IEEE arithmetic
alone, NumPy's bits.

float16 values are computed in float32 (as NumPy's float16 loops compute), so the
constants of a formula take float32 for them and the result is rounded once at the end.
"""

import ast
import math
import operator

import numpy as np

from . import dtypes as T
from .dtypes import is_weak
from .graph import ExpressionError, Node, const

from .names import COMPOSED_BINARY as BINARY, COMPOSED_UNARY as UNARY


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
    if name == "square":
        return b.operation("multiply", (x, x), out)
    if name == "reciprocal":
        return reciprocal(b, x, out)
    w = _work(out)
    x = b.to(x, w)
    if name == "cbrt":
        r = cbrt(b, x, w)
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


def cbrt(b, x, w):
    """The real cube root: |x|**(1/3) by the C library's pow, then one Newton step
    y - (y - |x|/y**2)/3, which brings it within an ulp; zeros, infinities and NaN
    are their own cube roots, and the sign is x's. The step is computed from 1 in
    their place, so that it raises no floating-point error for them (0/0, inf/inf)."""
    ax = b.operation("absolute", (x,), w)
    finite = b.call("isfinite", (ax,))
    nonzero = b.operation("not_equal", (ax, _k(0, w)), T.BOOL)
    ok = b.operation("logical_and", (finite, nonzero), T.BOOL)
    s = b.operation("where", (ok, ax, _k(1, w)), w)
    y = b.operation("power", (s, _k(1.0 / 3.0, w)), w)
    yy = b.operation("multiply", (y, y), w)
    q = b.operation("true_divide", (s, yy), w)
    step = b.operation("true_divide", (b.operation("subtract", (y, q), w), _k(3, w)), w)
    y1 = b.operation("subtract", (y, step), w)
    r = b.operation("where", (ok, y1, ax), w)
    return b.operation("copysign", (r, x), w)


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
    if name == "heaviside":
        zero, one = _k(0, w), _k(1, w)
        neg = b.operation("greater", (zero, x), T.BOOL)
        r = b.operation("where", (neg, zero, one), w)
        r = b.operation("where", (b.operation("equal", (x, zero), T.BOOL), y, r), w)
        r = b.operation("where", (b.operation("not_equal", (x, x), T.BOOL), _k(np.nan, w), r), w)
        return b.to(r, out)
    # logaddexp and logaddexp2, in NumPy's order: equal operands first (x + log(2) or
    # x + 1, which also keeps equal infinities), then the larger plus the log of one
    # plus the exponential of minus the difference, and a NaN difference as it is.
    # Equal operands are subtracted as zeros, so that equal infinities raise no invalid
    # value (NumPy tests them before it subtracts).
    eq = b.operation("equal", (x, y), T.BOOL)
    d = b.operation("subtract", (b.operation("where", (eq, _k(0, w), x), w),
                                 b.operation("where", (eq, _k(0, w), y), w)), w)
    pos = b.operation("greater", (d, _k(0, w)), T.BOOL)
    t = b.operation("where", (pos, b.operation("negative", (d,), w), d), w)
    big = b.operation("where", (pos, x, y), w)
    if name == "logaddexp":
        tail = b.operation("log1p", (b.operation("exp", (t,), w),), w)
        same = b.operation("add", (x, _float_const(w, math.log(2), np.float32(math.log(2)))), w)
    else:
        e2 = b.operation("power", (_k(2, w), t), w)
        log2e = _float_const(w, 1.0 / math.log(2), np.float32(1.0 / math.log(2)))
        tail = b.operation("multiply", (log2e, b.operation("log1p", (e2,), w)), w)
        same = b.operation("add", (x, _k(1, w)), w)
    r = b.operation("add", (big, tail), w)
    r = b.operation("where", (b.operation("not_equal", (d, d), T.BOOL), d, r), w)
    r = b.operation("where", (eq, same, r), w)
    return b.to(r, out)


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
