"""The compiler against NumPy: a differential table of expressions over every supported
dtype and broadcastable shapes, the type rules, reductions, and the functions of the C
library (checked against Python's math and cmath element by element)."""

import cmath
import itertools
import math
import warnings

import numpy as np
import pytest

import tarquil
import libm

# The tables run every operation over special values (zeros, infinities, NaN) and
# compare results with NumPy's: the floating-point warnings of evaluate are expected.
pytestmark = pytest.mark.filterwarnings("ignore:.*encountered in evaluate:RuntimeWarning")

DTYPES = ["?", "i1", "i2", "i4", "i8", "u1", "u2", "u4", "f2", "f4", "f8", "c8", "c16"]
NARROW_FLOATS = {"f2", "c8"}    # computed in a wider type than themselves
LAYOUTS = [((3, 4), (4,)), ((2, 1, 4), (3, 1)), ((5,), ())]

FLOAT_SPECIALS = [0.0, -0.0, 1.0, -1.0, 0.5, np.inf, -np.inf, np.nan, 3.0, -7.0]


def values(dt, shape, rng, specials=True):
    """Values of dtype `dt`: integers over their whole range, floats with zeros of both
    signs, infinities and NaNs (unless `specials` is false) among ordinary values."""
    dt = np.dtype(dt)
    n = int(np.prod(shape))
    if dt.kind == "b":
        v = rng.integers(0, 2, n).astype(bool)
    elif dt.kind in "iu":
        info = np.iinfo(dt)
        v = rng.integers(info.min, info.max, n, endpoint=True, dtype=dt)
        specials = np.array([0, 1, info.max, info.min, 2, 3], dtype=dt)
        v[:min(n, 6)] = specials[:min(n, 6)]
        if dt.kind == "i" and n > 6:
            v[6] = -1
    else:
        scale = 100.0
        v = rng.uniform(-scale, scale, n)
        k = rng.integers(0, n, max(1, n // 4))
        v[k] = rng.choice(FLOAT_SPECIALS if specials else [0.5, 1.0, -3.0], len(k))
        if dt.kind == "c":
            w = rng.uniform(-scale, scale, n)
            w[rng.integers(0, n, max(1, n // 6))] = 0.0
            v = v + 1j * w
        v = v.astype(dt)
    return v.reshape(shape)


NUMPY = {"where": np.where, "real": np.real, "imag": np.imag, "conj": np.conj, "abs": np.abs,
         "absolute": np.absolute, "maximum": np.maximum, "minimum": np.minimum,
         "fmod": np.fmod, "copysign": np.copysign, "nextafter": np.nextafter,
         "sqrt": np.sqrt, "sign": np.sign, "round": np.round, "ceil": np.ceil,
         "floor": np.floor, "trunc": np.trunc, "isnan": np.isnan, "isfinite": np.isfinite,
         "isinf": np.isinf, "signbit": np.signbit, "conjugate": np.conjugate, "np": np}

# (expression, NumPy reference or None for the same text, flags)
#   multi: more than one rounding operation (inexact for float16 and complex64)
#   cmul:  complex multiplication, division or power (the interpreter's own formulas)
#   order: an ordering of values (refused for complex)
#   value: compare values, not bits (the sign of a zero may differ)
#   pow:   a power by repeated multiplication (within a few ulp of C's pow for floats)
#   jump:  a discontinuous operation after a rounding one (not compared for float16 and
#          complex64, whose wider intermediates can land on the other side of a jump)
BINARY = [
    ("a + b", None, ""),
    ("a - b", None, ""),
    ("a * b", None, "cmul"),
    ("a / b", None, "cmul"),
    ("a // b", None, ""),
    ("a % b", None, ""),
    ("a & b", None, ""),
    ("a | b", None, ""),
    ("a ^ b", None, ""),
    ("a << b", None, ""),
    ("a >> b", None, ""),
    ("a < b", None, "order"),
    ("a <= b", None, "order"),
    ("a > b", None, "order"),
    ("a >= b", None, "order"),
    ("a == b", None, ""),
    ("a != b", None, ""),
    ("a < b < 3", "(a < b) & (b < 3)", "order"),
    ("(a < b) and (b != 0)", "np.logical_and(a < b, b != 0)", "order"),
    ("(a == b) or not b", "np.logical_or(a == b, np.logical_not(b))", ""),
    ("where(a > b, a, b)", None, "order"),
    ("a if b else a*2", "np.where(b, a, a*2)", "cmul"),
    ("(a + b) * (a - b)", None, "multi cmul"),
    ("a * b + a / 3", None, "multi cmul"),
    ("(a + b) // 3", None, "multi jump"),
    ("(a * b) % 7", None, "multi cmul jump"),
    ("-(a * b) > a", None, "multi cmul order"),
    ("(a - b) >> 2 << 1", None, "multi"),
    ("maximum(a, b)", None, "order value"),
    ("minimum(a, b)", None, "order value"),
    ("fmod(a, b)", None, ""),
    ("copysign(a, b)", None, ""),
    ("nextafter(a, b)", None, ""),
]

UNARY = [
    ("-a", None, ""),
    ("+a", None, ""),
    ("~a", None, ""),
    ("not a", "np.logical_not(a)", ""),
    ("abs(a)", None, "cmul"),
    ("a ** 2", None, "cmul"),
    ("a ** 0", None, ""),
    ("a ** 1", None, ""),
    ("a ** 0.5", None, "cmul"),
    ("a ** -1", None, "cmul"),
    ("a ** 3", None, "multi cmul pow"),
    ("a ** 7", None, "multi cmul pow"),
    ("real(a)", None, ""),
    ("imag(a)", None, ""),
    ("conj(a)", None, ""),
    ("a + 1", None, ""),
    ("a * 2.5", None, "cmul"),
    ("a - 3j", None, ""),
    ("a + True", None, ""),
    ("a > 100", None, "order"),
    ("a == -1", None, ""),
    ("a + 1000", None, ""),
    ("a // 2", None, ""),
    ("a % 3", None, ""),
    ("a * 2 + 1 > a", None, "multi cmul order"),
    ("sqrt(a)", None, "cmul"),
    ("where(a, 1, 2.5)", None, ""),
    ("a if a > 0 else -a", "np.where(a > 0, a, -a)", "order"),
    ("isnan(a)", None, ""),
    ("isfinite(a)", None, ""),
    ("isinf(a)", None, ""),
    ("signbit(a)", None, ""),
    ("sign(a)", None, "cmul"),
    ("round(a)", None, ""),
    ("ceil(a)", None, ""),
    ("floor(a)", None, ""),
    ("trunc(a)", None, ""),
]

TOLERANCE = {"e": 4e-3, "f": 1e-5, "d": 1e-12}


def same(got, ref, mode, rtol=None, atol=None, loose_specials=False):
    """None when `got` matches `ref` under `mode`, else a description of the mismatch.

    exact: the same bits (any NaN matches any NaN); value: equal values; close: within
    `rtol` (by default a few ulp of the result type) and `atol` (by default relative to
    the largest finite value of `ref`), real and imaginary parts apart. With
    `loose_specials`, a non-finite `ref` only asks for a non-finite result (complex
    division and powers of infinities and zeros follow the interpreter's formulas)."""
    if got.dtype != ref.dtype:
        return f"dtype {got.dtype} != {ref.dtype}"
    if got.shape != ref.shape:
        return f"shape {got.shape} != {ref.shape}"
    if got.dtype.kind in "fc":
        parts = [(got, ref)] if got.dtype.kind == "f" else \
            [(got.real, ref.real), (got.imag, ref.imag)]
        ok = np.ones(got.shape, bool)
        for g, r in parts:
            if mode == "close":
                tol = rtol if rtol is not None else TOLERANCE[g.dtype.char]
                finite = np.isfinite(ref)
                scale = np.max(np.abs(ref[finite])) if finite.any() else 1.0
                ok &= np.isclose(g, r, rtol=tol, atol=atol if atol is not None else tol * scale,
                                 equal_nan=True)
            elif mode == "value":
                ok &= (g == r) | (np.isnan(g) & np.isnan(r))
            else:
                raw = "u%d" % g.dtype.itemsize
                g, r = np.ascontiguousarray(g), np.ascontiguousarray(r)
                ok &= (g.view(raw) == r.view(raw)) | (np.isnan(g) & np.isnan(r))
        if loose_specials:
            ok |= ~np.isfinite(ref) & ~np.isfinite(got)
    else:
        ok = got == ref
    if np.all(ok):
        return None
    bad = np.argwhere(~np.asarray(ok))[:3]
    return "values differ at " + ", ".join(
        f"{tuple(int(j) for j in i)}: {got[tuple(i)]!r} != {ref[tuple(i)]!r}" for i in bad)


def reference(text, env):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with np.errstate(all="ignore"):
            return np.asarray(eval(text, {**NUMPY, **env}))


def check_case(text, ref_text, flags, env, dts):
    """Compares one case; returns a message for a mismatch, or None."""
    if "jump" in flags and any(d in NARROW_FLOATS for d in dts):
        return None
    complex_ = any(np.dtype(d).kind == "c" for d in dts) or \
        any(isinstance(v, complex) for v in env.values())
    try:
        ref = reference(ref_text or text, env)
    except (TypeError, ValueError, OverflowError, ZeroDivisionError) as e:
        ref = e
    if complex_ and "order" in flags:
        ref = TypeError("ordering of complex values")
    if text.startswith("nextafter") and not isinstance(ref, BaseException) and \
            ref.dtype == np.float16:
        ref = TypeError("nextafter of float16")
    try:
        got = tarquil.evaluate(text, env)
    except (TypeError, ValueError, OverflowError, ZeroDivisionError) as e:
        if isinstance(ref, BaseException):
            if isinstance(ref, TypeError) and not isinstance(e, TypeError):
                return f"raised {e!r}, NumPy raised {ref!r}"
            return None
        return f"raised {e!r}; NumPy gives {ref.dtype}"
    if isinstance(ref, BaseException):
        return f"gave {got.dtype}; NumPy raised {ref!r}"
    mode = "value" if "value" in flags else "exact"
    narrow = [d for d in dts if d in NARROW_FLOATS]
    rtol = None
    if got.dtype.kind in "fc" and (("multi" in flags and narrow) or "pow" in flags
                                   or ("cmul" in flags and complex_)):
        mode = "close"
        if narrow and "multi" in flags:
            rtol = TOLERANCE[np.dtype(narrow[0]).char.lower()]
    return same(got, ref, mode, rtol=rtol, loose_specials="cmul" in flags and complex_)


def run_table(text, ref_text, flags, pairs):
    rng = np.random.default_rng(abs(hash(text)) % 2**32)
    failures = []
    for k, dts in enumerate(pairs):
        shapes = LAYOUTS[k % len(LAYOUTS)]
        # Complex products and quotients of infinities depend on the formula: finite
        # operands there.
        specials = not ("cmul" in flags and any(np.dtype(d).kind == "c" for d in dts))
        env = {name: values(dt, shape, rng, specials) for name, dt, shape in zip("ab", dts, shapes)}
        msg = check_case(text, ref_text, flags, env, dts)
        if msg:
            failures.append(f"{'/'.join(dts)} {[env[n].shape for n in env]}: {msg}")
    assert not failures, f"{text}: {len(failures)} of {len(pairs)} cases\n" + "\n".join(failures[:12])


@pytest.mark.parametrize("text, ref_text, flags", BINARY, ids=[r[0] for r in BINARY])
def test_binary_table(text, ref_text, flags):
    run_table(text, ref_text, flags, list(itertools.product(DTYPES, DTYPES)))


@pytest.mark.parametrize("text, ref_text, flags", UNARY, ids=[r[0] for r in UNARY])
def test_unary_table(text, ref_text, flags):
    run_table(text, ref_text, flags, [(d,) for d in DTYPES] * 3)


@pytest.mark.filterwarnings("ignore:overflow encountered in cast")
def test_python_scalar_operands():
    """Names bound to Python scalars are weak and passed as inputs."""
    rng = np.random.default_rng(7)
    failures = []
    for dt in DTYPES:
        a = values(dt, (6,), rng)
        for x in (3, -2, 200, 2.5, True, 70000, 1e10, -1.5j):
            for text, flags in (("a + x", ""), ("a * x - 1", "multi cmul"), ("a > x", "order"),
                                ("where(a == x, x, a)", ""), ("a // x", "")):
                msg = check_case(text, None, flags, {"a": a, "x": x}, (dt,))
                if msg:
                    failures.append(f"{text} {dt} x={x!r}: {msg}")
    assert not failures, "\n".join(failures[:12])


def test_integer_power_of_arrays():
    rng = np.random.default_rng(8)
    for dt in ("i1", "i2", "i4", "i8", "u1", "u2", "u4"):
        a = rng.integers(-3 if dt[0] == "i" else 0, 4, 50).astype(dt)
        b = rng.integers(0, 5, 50).astype(dt)
        got = tarquil.evaluate("a ** b", {"a": a, "b": b})
        assert got.dtype == (a ** b).dtype and np.array_equal(got, a ** b), dt


@pytest.mark.usefixtures("c_library")
def test_float_power_of_arrays_is_the_c_library_pow():
    rng = np.random.default_rng(9)
    a = rng.uniform(0, 10, 200)
    b = rng.uniform(-5, 5, 200)
    got = tarquil.evaluate("a ** b", {"a": a, "b": b})
    assert np.array_equal(got, [math.pow(x, y) for x, y in zip(a, b)])
    got = tarquil.evaluate("a ** b", {"a": a.astype("f4"), "b": b.astype("f4")})
    ref = np.array([math.pow(x, y) for x, y in zip(a.astype("f4"), b.astype("f4"))]).astype("f4")
    assert got.dtype == np.float32
    assert np.max(np.abs(got.view("i4") - ref.view("i4"))) <= 2


# ---------------------------------------------------------------------------------------
# Type rules

TYPE_RULES = [
    ("a * 2.0", {"a": "f4"}, "f4"),
    ("a * 2", {"a": "f2"}, "f2"),
    ("a + 1", {"a": "i4"}, "i4"),
    ("a + 1", {"a": "u1"}, "u1"),
    ("a + 1", {"a": "?"}, "i8"),
    ("a + 1.5", {"a": "i4"}, "f8"),
    ("a * 1j", {"a": "f4"}, "c8"),
    ("a * 1j", {"a": "i2"}, "c16"),
    ("a + True", {"a": "i1"}, "i1"),
    ("a / b", {"a": "i4", "b": "i4"}, "f8"),
    ("a / b", {"a": "i1", "b": "i1"}, "f8"),
    ("a / 2", {"a": "f2"}, "f2"),
    ("a // b", {"a": "i4", "b": "i4"}, "i4"),
    ("a + b", {"a": "i1", "b": "u1"}, "i2"),
    ("a + b", {"a": "u4", "b": "i4"}, "i8"),
    ("a + b", {"a": "i8", "b": "u4"}, "i8"),
    ("a + b", {"a": "f2", "b": "i2"}, "f4"),
    ("a + b", {"a": "f4", "b": "i4"}, "f8"),
    ("a + b", {"a": "c8", "b": "f8"}, "c16"),
    ("a + b", {"a": "?", "b": "?"}, "?"),
    ("a * b", {"a": "?", "b": "?"}, "?"),
    ("a // b", {"a": "?", "b": "?"}, "i1"),
    ("a ** 2", {"a": "?"}, "i1"),
    ("a ** 3", {"a": "?"}, "i8"),
    ("a & b", {"a": "?", "b": "?"}, "?"),
    ("a > b", {"a": "f4", "b": "i8"}, "?"),
    ("where(c, a, b)", {"c": "?", "a": "f4", "b": "i1"}, "f4"),
    ("where(c, a, 1)", {"c": "?", "a": "i1"}, "i1"),
    ("where(c, a, 1.5)", {"c": "?", "a": "i1"}, "f8"),
    ("a if c else 2", {"c": "?", "a": "u2"}, "u2"),
    ("sqrt(a)", {"a": "i2"}, "f4"),
    ("sqrt(a)", {"a": "u1"}, "f2"),
    ("sqrt(a)", {"a": "i4"}, "f8"),
    ("real(a)", {"a": "c8"}, "f4"),
    ("imag(a)", {"a": "f4"}, "f4"),
    ("real(a) + b", {"a": "c8", "b": "f4"}, "f4"),
    ("abs(a)", {"a": "?"}, "?"),
    ("abs(a)", {"a": "u2"}, "u2"),
    ("conj(a)", {"a": "?"}, "i1"),
    ("complex(a, b)", {"a": "f8", "b": "f8"}, "c16"),
    ("complex(a, b)", {"a": "f4", "b": "f4"}, "c8"),
    ("complex(a, 1)", {"a": "i4"}, "c16"),
    ("contains(a, b)", {"a": "S4", "b": "S2"}, "?"),
    ("a < b", {"a": "S", "b": "S3"}, "?"),
    ("a", {"a": "S3"}, "S3"),
    ("sum(a)", {"a": "i1"}, "i8"),
    ("sum(a)", {"a": "?"}, "i8"),
    ("sum(a)", {"a": "u2"}, "u8"),
    ("sum(a)", {"a": "i4"}, "i8"),
    ("sum(a)", {"a": "f4"}, "f4"),
    ("sum(a)", {"a": "c8"}, "c8"),
    ("prod(a)", {"a": "u4"}, "u8"),
    ("prod(a, axis=0)", {"a": "i8"}, "i8"),
    ("max(a)", {"a": "?"}, "?"),
    ("max(a, 1)", {"a": "i1"}, "i1"),
    ("min(a)", {"a": "f2"}, "f2"),
    ("sum(2)", {}, "i8"),
    ("2 * 3.0", {}, "f8"),
    ("1 + 2j", {}, "c16"),
    # Errors
    ("a + 300", {"a": "i1"}, OverflowError),
    ("a - b", {"a": "?", "b": "?"}, TypeError),
    ("-a", {"a": "?"}, TypeError),
    ("~a", {"a": "f8"}, TypeError),
    ("a << 1", {"a": "f4"}, TypeError),
    ("a > b", {"a": "c16", "b": "c16"}, TypeError),
    ("a == b", {"a": "c16", "b": "f8"}, "?"),
    ("min(a)", {"a": "c16"}, TypeError),
    ("a ** -1", {"a": "i4"}, ValueError),
    ("a ** -1", {"a": "u1"}, OverflowError),
    ("a + b", {"a": "S2", "b": "S2"}, TypeError),
    ("where(c, a, b)", {"c": "?", "a": "S2", "b": "S2"}, TypeError),
    ("a + 1", {"a": "u8"}, TypeError),
    ("a + 1", {"a": "U3"}, TypeError),
    ("a + 1", {"a": "O"}, TypeError),
    ("a + 1", {"a": "m8[s]"}, TypeError),
    ("a + 1", {"a": np.longdouble}, TypeError),
]


@pytest.mark.parametrize("text, types, expected", TYPE_RULES,
                         ids=[f"{t} {types}" for t, types, _ in TYPE_RULES])
def test_type_rules(text, types, expected):
    if isinstance(expected, type):
        with pytest.raises(expected):
            tarquil.compile(text, types)
        return
    assert tarquil.compile(text, types).result_type == np.dtype(expected)


@pytest.mark.parametrize("text, types, expected", [
    ("sin(a)", {"a": "i4"}, "f8"),
    ("sin(a)", {"a": "i1"}, "f2"),
    ("sin(a)", {"a": "f4"}, "f4"),
    ("sin(a)", {"a": "c8"}, "c8"),
    ("exp(a)", {"a": "?"}, "f2"),
    ("arctan2(a, b)", {"a": "i4", "b": "f4"}, "f8"),
    ("maximum(a, b)", {"a": "i1", "b": "u1"}, "i2"),
    ("sign(a)", {"a": "u2"}, "u2"),
    ("round(a)", {"a": "i2"}, "i2"),
    ("round(a)", {"a": "f4"}, "f4"),
    ("isnan(a)", {"a": "c16"}, "?"),
    ("ceil(a)", {"a": "i4"}, "i4"),
    ("abs(a)", {"a": "c16"}, "f8"),
    ("abs(a)", {"a": "c8"}, "f4"),
    ("abs(a)", {"a": "i4"}, "i4"),
    ("nextafter(a, b)", {"a": "f4", "b": "f4"}, "f4"),
    ("nextafter(a, b)", {"a": "f2", "b": "f2"}, TypeError),
    ("nextafter(a, b)", {"a": "i1", "b": "i1"}, TypeError),
])
def test_function_type_rules(text, types, expected):
    if isinstance(expected, type):
        with pytest.raises(expected):
            tarquil.compile(text, types)
        return
    assert tarquil.compile(text, types).result_type == np.dtype(expected)


def test_type_rules_agree_with_evaluation():
    """The declared result type is the type evaluation gives."""
    rng = np.random.default_rng(10)
    for text, types, expected in TYPE_RULES:
        if isinstance(expected, type) or not types:
            continue
        env = {n: values(dt, (2, 4), rng) if np.dtype(dt).kind != "S" else
               np.array([b"ab", b"c", b"", b"abc"], dtype=dt) for n, dt in types.items()}
        assert tarquil.evaluate(text, env).dtype == np.dtype(expected), text


# ---------------------------------------------------------------------------------------
# Reductions

REDUCTIONS = ["sum", "prod", "min", "max"]
AXES = [None, 0, 1, -1, -2]


@pytest.mark.parametrize("kind", REDUCTIONS)
def test_reductions_against_numpy(kind):
    rng = np.random.default_rng(11)
    failures = []
    ref_fn = {"sum": np.sum, "prod": np.prod, "min": np.min, "max": np.max}[kind]
    for dt in DTYPES:
        if dt in ("c8", "c16") and kind in ("min", "max"):
            with pytest.raises(TypeError):
                tarquil.evaluate(f"{kind}(a)", {"a": values(dt, (3,), rng)})
            continue
        for axis, shape in itertools.product(AXES, [(3, 70), (70, 3), (4,)]):
            if axis is not None and not -len(shape) <= axis < len(shape):
                continue
            a = values(dt, shape, rng)
            with np.errstate(all="ignore"):
                if kind == "prod" and a.dtype.kind in "fc":
                    a = (a / 50).astype(dt)     # keep products finite and comparable
                a2 = a * 2
            for text, arg in ((f"{kind}(a, axis={axis})", a), (f"{kind}(a * 2, {axis})", a2)):
                if np.dtype(dt).kind == "b" and "*" in text:
                    continue
                with np.errstate(all="ignore"), warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    ref = np.asarray(ref_fn(arg, axis=axis))
                got = tarquil.evaluate(text, {"a": a})
                rtol = atol = None
                if got.dtype.kind in "fc" and kind in ("sum", "prod"):
                    # Sequential folds in the register type; NumPy sums pairwise in
                    # the array's type: both within n rounding errors.
                    mode = "close"
                    n = arg.size if axis is None else arg.shape[axis]
                    eps = np.finfo(got.dtype).eps
                    rtol = 4 * n * eps
                    if kind == "sum":
                        mag = np.abs(arg[np.isfinite(arg)]).sum() if np.isfinite(arg).any() else 0
                        atol = 4 * n * eps * float(np.abs(mag))
                elif got.dtype.kind in "fc":
                    mode = "value"
                else:
                    mode = "exact"
                msg = same(got, ref, mode, rtol, atol)
                if msg:
                    failures.append(f"{text} {dt} {shape}: {msg}")
    assert not failures, "\n".join(failures[:12])


@pytest.mark.parametrize("kind", ["min", "max"])
@pytest.mark.parametrize("dt", ["f2", "f4", "f8"])
def test_min_max_propagate_nan_as_numpy(kind, dt):
    a = np.array([[1.0, np.nan, 3.0], [np.inf, -np.inf, 2.0], [np.nan, np.nan, np.nan],
                  [-1.0, 5.0, -0.0]], dtype=dt)
    fn = getattr(np, kind)
    for axis in (None, 0, 1):
        got = tarquil.evaluate(f"{kind}(a, axis={axis})", {"a": a})
        ref = fn(a, axis=axis)
        assert same(got, np.asarray(ref), "value") is None, (axis, got, ref)


def test_reduction_of_broadcast_inputs():
    a = np.arange(12.0).reshape(3, 4)
    b = np.arange(4.0)
    for axis in (None, 0, 1, -1):
        got = tarquil.evaluate(f"sum(a * b + 1, axis={axis})", {"a": a, "b": b})
        assert np.allclose(got, np.sum(a * b + 1, axis=axis))


def test_reduction_into_out():
    a = np.arange(12, dtype="i1").reshape(3, 4)
    out = np.zeros(4, "i8")
    r = tarquil.evaluate("sum(a * 20, axis=0)", {"a": a}, out=out)
    assert r is out and np.array_equal(out, np.sum(a * np.int8(20), axis=0))
    out = np.zeros(3, "f8")
    tarquil.evaluate("max(a, axis=1)", {"a": a}, out=out)
    assert np.array_equal(out, [3, 7, 11])
    with pytest.raises(TypeError):
        tarquil.evaluate("sum(a * 1.5)", {"a": a}, out=np.zeros((), "i4"))


@pytest.mark.parametrize("ndim", [33, 40, 64])
def test_reductions_of_more_than_32_dimensions(ndim):
    rng = np.random.default_rng(ndim)
    shape = (1,) * (ndim - 3) + (2, 3, 70)
    a = rng.integers(-100, 100, shape).astype("i1")
    b = rng.integers(-100, 100, shape[-1]).astype("i1")  # broadcast along every other axis
    for axis in (0, ndim - 3, ndim - 2, ndim - 1, -1, -2, None):
        for kind in ("sum", "max"):
            ref = getattr(np, kind)(a * b, axis=axis)
            got = tarquil.evaluate(f"{kind}(a * b, axis={axis})", {"a": a, "b": b})
            assert got.shape == np.shape(ref) and got.dtype == ref.dtype
            assert np.array_equal(got, ref), (kind, axis)
            out = np.zeros(np.shape(ref), "f8")  # an out of another type
            assert tarquil.evaluate(f"{kind}(a * b, axis={axis})", {"a": a, "b": b}, out=out) is out
            assert np.array_equal(out, ref)
    # element-wise, computed in a wider type than the result's
    assert np.array_equal(tarquil.evaluate("a * b", {"a": a, "b": b}), a * b)
    with pytest.raises(ValueError, match="broadcast"):
        tarquil.evaluate("sum(a * c, axis=1)", {"a": a, "c": np.ones(4, "i1")})


def test_narrow_values_are_wrapped_before_folding():
    a = np.array([100, 100, -100], dtype="i1")
    # int8 (a + a) wraps before the sum, which accumulates in int64.
    assert tarquil.evaluate("sum(a + a)", {"a": a}) == np.sum(a + a)
    assert tarquil.evaluate("max(a + a)", {"a": a}) == np.max(a + a)
    u = np.array([0, 1, 2], dtype="u4")
    assert tarquil.evaluate("min(u - 1)", {"u": u}) == np.min(u - np.uint32(1))


# Narrow integers are computed in wider registers; each operation's result goes on to one
# that needs its exact value in the narrow type, so that a result left outside the type's
# range (abs or -x of the minimum, MIN // -1, ~ of an unsigned value, ...) shows.
NARROW_INTS = ["i1", "i2", "u1", "u2", "u4"]
NARROW_OPERATIONS = [
    "abs(x)", "-x", "abs(-x)", "abs(x - 1)", "abs(x) // 2", "sign(x)", "sign(x + 1)",
    "x ** 3", "x ** y", "square(x)", "reciprocal(x)", "x // -1", "x // y", "(x - 1) // y",
    "x % y", "(x + 1) % y", "x << 1", "x << y", "x >> y", "(x + 1) >> 1", "~x", "~(x + 1)",
    "x & y", "(x + 1) | y", "x ^ (y - 1)", "clip(x, 1, 100)", "clip(x - 1, 1, 100)",
    "round(x + 1)", "maximum(x, y)", "minimum(x + 1, y)", "fmax(x - 1, y)", "fmin(abs(x), y)",
    "where(y > 3, y, abs(x))", "where(x > y, x + 1, -y)", "heaviside(x, y)", "abs(x) * 1.0",
]
NARROW_USES = ["max({})", "({}) > 0", "({}) + 0.5", "sum({})"]
_NUMPY_NAMES = {name: getattr(np, ufunc) for name, ufunc in [
    ("abs", "absolute"), ("sign", "sign"), ("square", "square"), ("reciprocal", "reciprocal"),
    ("clip", "clip"), ("round", "round"), ("maximum", "maximum"), ("minimum", "minimum"),
    ("fmax", "fmax"), ("fmin", "fmin"), ("where", "where"), ("heaviside", "heaviside"),
    ("max", "max"), ("sum", "sum")]}


@pytest.mark.parametrize("dt", NARROW_INTS)
@pytest.mark.parametrize("text", NARROW_OPERATIONS)
def test_narrow_results_are_wrapped_where_they_leave_the_range(text, dt):
    info = np.iinfo(dt)
    x = np.array([info.min, info.max, info.min + 1, info.max - 1, 0, 1, 2, 5, 7]
                 + ([-1, -2, -7] if info.min else [info.max // 2 + 1, 3, 9]), dt)
    y = np.array([3, 1, 2, 7, 5, 1, 4, 2, 3, 6, 1, 9], dt)   # counts and divisors
    env = {"x": x, "y": y}
    for use in ["{}"] + NARROW_USES:
        expr = use.format(text)
        try:
            with np.errstate(all="ignore"):
                ref = np.asarray(eval(expr, dict(_NUMPY_NAMES), env))
        except OverflowError:   # -1 meeting an unsigned type
            with pytest.raises(OverflowError):
                tarquil.evaluate(expr, env)
            return
        got = tarquil.evaluate(expr, env)
        assert got.dtype == ref.dtype and np.array_equal(got, ref), (expr, got, ref)


@pytest.mark.parametrize("a, text, ref", [
    (np.array([-128, 5, -7], np.int8), "max(abs(a))", 7),
    (np.array([-128, 5, -7], np.int8), "sum(abs(a))", -116),
    (np.array([-128, 5, -7], np.int8), "abs(a) > 0", [False, True, True]),
    (np.array([-128, 5, -7], np.int8), "abs(a) + 0.5", [-127.5, 5.5, 7.5]),
    (np.array([-32768, 3, -2], np.int16), "max(abs(a))", 3),
])
def test_abs_of_the_narrow_minimum_wraps(a, text, ref):
    assert np.array_equal(tarquil.evaluate(text, {"a": a}), ref)


# ---------------------------------------------------------------------------------------
# Functions of the C library, against the C library itself (through ctypes: Python's math
# has no single-precision functions) and cmath

C_NAMES = {"arcsin": "asin", "arccos": "acos", "arctan": "atan", "arcsinh": "asinh",
           "arccosh": "acosh", "arctanh": "atanh", "arctan2": "atan2"}
REAL_FUNCS = ["sin", "cos", "tan", "arcsin", "arccos", "arctan", "sinh", "cosh", "tanh",
              "arcsinh", "arccosh", "arctanh", "log", "log1p", "log10", "log2", "exp", "expm1",
              "sqrt"]
REAL_FUNCS2 = ["arctan2", "hypot", "fmod", "copysign", "nextafter"]
DOMAIN = {"arcsin": (-1, 1), "arccos": (-1, 1), "arctanh": (-0.99, 0.99), "arccosh": (1, 50),
          "log": (0.01, 50), "log10": (0.01, 50), "log2": (0.01, 50), "log1p": (-0.9, 50),
          "sqrt": (0, 50), "exp": (-50, 50), "expm1": (-50, 50), "sinh": (-50, 50),
          "cosh": (-50, 50)}


def same_bits(got, ref):
    raw = "u%d" % got.dtype.itemsize
    return got.dtype == ref.dtype and np.array_equal(got.view(raw), ref.view(raw))


@pytest.mark.usefixtures("c_library")
@pytest.mark.parametrize("name", REAL_FUNCS)
def test_real_functions_against_the_c_library(name):
    lo, hi = DOMAIN.get(name, (-20, 20))
    x = np.concatenate([np.linspace(lo, hi, 201), [np.inf, -np.inf, np.nan, 0.0, -0.0]])
    for dt in ("f8", "f4"):
        xs = x.astype(dt)
        with np.errstate(all="ignore"):
            ref = libm.function(C_NAMES.get(name, name), dt)(xs)
        got = tarquil.evaluate(f"{name}(x)", {"x": xs})
        assert same_bits(got, ref), (name, dt)
    # Integers compute in double precision.
    xi = np.arange(int(lo), int(hi) + 1, dtype="i4")
    ref = libm.function(C_NAMES.get(name, name))(xi.astype("f8"))
    assert same_bits(tarquil.evaluate(f"{name}(x)", {"x": xi}), ref)


@pytest.mark.usefixtures("c_library")
@pytest.mark.parametrize("name", REAL_FUNCS2)
def test_binary_functions_against_the_c_library(name):
    rng = np.random.default_rng(12)
    a, b = rng.uniform(-10, 10, 300), rng.uniform(-10, 10, 300)
    a[:4], b[:4] = [np.inf, 0.0, -0.0, np.nan], [1.0, -0.0, 0.0, 2.0]
    for dt in ("f8", "f4"):
        x, y = a.astype(dt), b.astype(dt)
        with np.errstate(all="ignore"):
            ref = libm.function(C_NAMES.get(name, name), dt, arity=2)(x, y)
        assert same_bits(tarquil.evaluate(f"{name}(a, b)", {"a": x, "b": y}), ref), (name, dt)


def test_rounding_and_predicates():
    x = np.array([-2.5, -1.5, -0.5, -0.0, 0.0, 0.5, 1.5, 2.5, 1.7, -1.7, np.inf, -np.inf, np.nan])
    for dt in ("f8", "f4"):
        xs = x.astype(dt)
        # Rounding is exact: NumPy is a reference, signs of zeros included.
        for name in ("round", "ceil", "floor", "trunc"):
            got = tarquil.evaluate(f"{name}(x)", {"x": xs})
            assert same_bits(got, getattr(np, name)(xs)), (name, dt)
        for name, fn in (("isnan", math.isnan), ("isinf", math.isinf), ("isfinite", math.isfinite),
                         ("signbit", lambda v: math.copysign(1, v) < 0)):
            got = tarquil.evaluate(f"{name}(x)", {"x": xs})
            assert np.array_equal(got, [fn(float(v)) for v in xs]), (name, dt)


COMPLEX_FUNCS = {
    "sqrt": cmath.sqrt, "sin": cmath.sin, "cos": cmath.cos, "tan": cmath.tan,
    "arcsin": cmath.asin, "arccos": cmath.acos, "arctan": cmath.atan, "sinh": cmath.sinh,
    "cosh": cmath.cosh, "tanh": cmath.tanh, "arcsinh": cmath.asinh, "arccosh": cmath.acosh,
    "arctanh": cmath.atanh, "log": cmath.log, "log10": cmath.log10, "exp": cmath.exp,
}


@pytest.mark.parametrize("name", sorted(COMPLEX_FUNCS))
def test_complex_functions_against_cmath(name):
    rng = np.random.default_rng(13)
    # Away from branch cuts, where the formulas are well conditioned.
    z = rng.uniform(0.2, 2, 100) * np.exp(1j * rng.uniform(0.2, 1.3, 100))
    z = np.concatenate([z, -z.conj()])
    ref = np.array([COMPLEX_FUNCS[name](v) for v in z])
    got = tarquil.evaluate(f"{name}(z)", {"z": z})
    assert got.dtype == np.complex128
    assert np.allclose(got, ref, rtol=1e-12, atol=1e-14)


@pytest.mark.usefixtures("c_library")
def test_complex_power_and_abs():
    rng = np.random.default_rng(14)
    a = rng.uniform(-3, 3, 50) + 1j * rng.uniform(-3, 3, 50)
    b = rng.uniform(-2, 2, 50) + 1j * rng.uniform(-2, 2, 50)
    got = tarquil.evaluate("a ** b", {"a": a, "b": b})
    assert np.allclose(got, [x ** y for x, y in zip(a, b)], rtol=1e-12)
    got = tarquil.evaluate("abs(a)", {"a": a})
    assert got.dtype == np.float64 and np.array_equal(got, [abs(v) for v in a])


def test_sum_of_sin_squared_plus_cos_squared():
    a = np.arange(1e6)
    r = tarquil.evaluate("sum(sin(a)**2 + cos(a)**2)")
    assert abs(r - 1e6) < 1e-6 * 1e6


# ---------------------------------------------------------------------------------------
# Byte strings

def test_byte_strings_against_numpy():
    s = np.array([b"abc", b"abd", b"", b"hello", b"ab", b"zz"], dtype="S5")
    t = np.array([b"abc", b"abc", b"x", b"hell", b"abc", b""], dtype="S4")
    env = {"s": s, "t": t}
    for text in ("s == t", "s != t", "s < t", "s <= t", "s > t", "s >= t", "s == b'abc'",
                 "b'ab' < s", "(s > t) & (t != b'')"):
        got = tarquil.evaluate(text, env)
        assert got.dtype == np.bool_ and np.array_equal(got, eval(text, env)), text
    got = tarquil.evaluate("contains(s, t)", env)
    assert np.array_equal(got, [bytes(y) in bytes(x) for x, y in zip(s, t)])
    got = tarquil.evaluate("contains(s, b'l')", env)
    assert np.array_equal(got, [b"l" in bytes(x) for x in s])
    r = tarquil.evaluate("s", env)
    assert r.dtype == s.dtype and np.array_equal(r, s)
    e = tarquil.compile("s", [("x", "f8"), ("s", "S")])
    assert np.array_equal(e(np.ones(6), s), s)
