"""The language at NumPy's level: the constants pi, e, inf and nan, the functions
composed from the core's operations, dtype= and the reductions with their options,
each against NumPy (exact where NumPy is exact)."""

import math

import numpy as np
import pytest

import tarquil

# ---------------------------------------------------------------------------------------
# Constants


@pytest.mark.parametrize("name, value", [("pi", math.pi), ("e", math.e), ("inf", math.inf),
                                         ("nan", math.nan)])
@pytest.mark.filterwarnings("ignore:.*encountered in evaluate:RuntimeWarning")   # inf * 0
def test_constants_are_weak_python_floats(name, value):
    a = np.arange(4, dtype=np.float32)
    r = tarquil.evaluate(f"a * {name} + 1", {"a": a})
    with np.errstate(all="ignore"):
        want = a * value + 1
    assert r.dtype == np.float32 and np.array_equal(r, want, equal_nan=True)
    r = tarquil.evaluate(name, {})
    assert r.dtype == np.float64 and np.array_equal(r, np.float64(value), equal_nan=True)


def test_a_variable_of_a_constants_name_wins():
    a = np.arange(3.0)
    assert np.array_equal(tarquil.evaluate("a * pi", {"a": a, "pi": 2}), a * 2)
    assert np.array_equal(tarquil.evaluate("a + e", {"a": a}, {"e": np.ones(3)}), a + 1)
    e = np.full(3, 5.0)
    assert np.array_equal(tarquil.evaluate("a + e"), a + 5)     # the caller's local
    del e
    for _ in range(2):          # the cached and the hot path see the name disappear
        assert np.array_equal(tarquil.evaluate("a + e"), a + math.e)
    assert tarquil.compile("a*pi + e").input_names == ("a",)
    assert tarquil.compile("a*pi + e", {"e": "f4"}).input_names == ("a", "e")
    assert tarquil.compile("a*pi", [("pi", "i4")]).input_names == ("pi", "a")


def test_constants_in_a_pickled_expression():
    import pickle
    f = pickle.loads(pickle.dumps(tarquil.compile("where(a > 0, a * pi, -inf)")))
    a = np.array([-1.0, 2.0])
    assert np.array_equal(f(a), np.where(a > 0, a * np.pi, -np.inf))


# ---------------------------------------------------------------------------------------
# Functions composed from the interpreter's operations

from libm import function as libm_function   # noqa: E402

FLOATS = ["f2", "f4", "f8"]
INTS = ["i1", "i2", "i4", "i8", "u1", "u2", "u4"]


def _sample(dt, n=40, seed=3):
    dt = np.dtype(dt)
    rng = np.random.default_rng(seed)
    if dt.kind == "b":
        return rng.integers(0, 2, n).astype(bool)
    if dt.kind in "iu":
        info = np.iinfo(dt)
        v = rng.integers(max(info.min, -300), min(info.max, 300), n)
        v[:6] = [0, 1, 5, 15, 25, min(int(info.max), 35)]
        return v.astype(dt)
    v = rng.standard_normal(n) * 10.0 ** rng.integers(-3, 4, n)
    v[:10] = [0.0, -0.0, 1.0, -1.0, 0.5, 2.5, np.inf, -np.inf, np.nan, 1.25]
    return v.astype(dt)


def _equal(got, want):
    want = np.asarray(want)
    return got.dtype == want.dtype and got.shape == want.shape and \
        np.array_equal(got, want, equal_nan=want.dtype.kind in "fc")


# Exact where NumPy computes with IEEE operations alone: NumPy itself is the reference.
EXACT = [
    ("square(x)", lambda x, y: np.square(x), ["?", *INTS, *FLOATS, "c16"]),
    ("reciprocal(x)", lambda x, y: np.reciprocal(x), FLOATS),
    ("deg2rad(x)", lambda x, y: np.deg2rad(x), ["?", "i1", "i4", "u2", *FLOATS]),
    ("radians(x)", lambda x, y: np.radians(x), ["i8", *FLOATS]),
    ("rad2deg(x)", lambda x, y: np.rad2deg(x), ["i2", "u1", *FLOATS]),
    ("degrees(x)", lambda x, y: np.degrees(x), ["i8", *FLOATS]),
    ("heaviside(x, y)", lambda x, y: np.heaviside(x, y), ["i1", "i4", *FLOATS]),
    ("heaviside(x, 0.5)", lambda x, y: np.heaviside(x, 0.5), ["i8", *FLOATS]),
    ("clip(x, 1, 20)", lambda x, y: np.clip(x, 1, 20), ["?", *INTS, *FLOATS]),
    ("clip(x, y, 20)", lambda x, y: np.clip(x, y, 20), [*INTS, *FLOATS]),
    ("clip(x, -1000, 1000)", lambda x, y: np.clip(x, -1000, 1000), [*INTS, *FLOATS]),
    ("clip(x, 0.5, y)", lambda x, y: np.clip(x, 0.5, y), ["i2", *FLOATS]),
    ("round(x, 1)", lambda x, y: np.round(x, 1), [*INTS, "f4", "f8"]),
    ("round(x, 2)", lambda x, y: np.round(x, 2), ["f4", "f8"]),
    ("round(x, decimals=3)", lambda x, y: np.round(x, 3), ["f8", "i4"]),
    ("round(x, -1)", lambda x, y: np.round(x, -1), [*INTS, "f4", "f8"]),
    ("round(x, -2)", lambda x, y: np.round(x, -2), [*INTS, "f8"]),
    ("round(x, -12)", lambda x, y: np.round(x, -12), ["i1", "i8", "f8"]),
    ("round(x, -1000000000)", lambda x, y: np.round(x, -30), ["i2", "i8"]),
    ("round(x, 0)", lambda x, y: np.round(x, 0), ["i4", "f8"]),
]


@pytest.mark.parametrize("text, ref, dtypes", EXACT, ids=[c[0] for c in EXACT])
@pytest.mark.filterwarnings("ignore:.*encountered in evaluate:RuntimeWarning")   # special values
def test_composed_functions_exact_as_numpy(text, ref, dtypes):
    for dt in dtypes:
        x = _sample(dt)
        y = _sample(dt, seed=4)
        with np.errstate(all="ignore"):
            want = ref(x, y)
        got = tarquil.evaluate(text, {"x": x, "y": y})
        assert _equal(got, want), (text, dt, x[got != want], got[got != want])


def test_fmax_fmin_skip_nan_as_numpy():
    x = np.array([1.0, np.nan, 3.0, np.nan, -np.inf, 2.0, 5.0])
    y = np.array([2.0, 1.0, np.nan, np.nan, 0.5, -1.0, np.inf])
    for name in ("fmax", "fmin"):
        for dt in ("f4", "f8"):
            a, b = x.astype(dt), y.astype(dt)
            got = tarquil.evaluate(f"{name}(a, b)", {"a": a, "b": b})
            assert _equal(got, getattr(np, name)(a, b)), (name, dt)
        a, b = _sample("i4"), _sample("i4", seed=9)
        assert _equal(tarquil.evaluate(f"{name}(a, b)", {"a": a, "b": b}), getattr(np, name)(a, b))


def _ulps(got, want):
    dt = np.asarray(got).dtype
    got, want = np.asarray(got, np.float64), np.asarray(want, np.float64)
    both = np.isnan(got) & np.isnan(want)
    same = (got == want) | both
    scale = np.spacing(np.abs(want.astype(dt))).astype(np.float64)
    with np.errstate(all="ignore"):
        return np.where(same, 0.0, np.abs(got - want) / scale)


def _numpy_logaddexp(x, y, base2):
    """NumPy's formula for logaddexp and logaddexp2 with the C library's functions."""
    dt = x.dtype
    exp = libm_function("exp2" if base2 else "exp", dt)
    log1p = libm_function("log1p", dt)
    out = np.empty_like(x)
    for k, (a, b) in enumerate(zip(x, y)):
        if a == b:
            out[k] = a + (1 if base2 else dt.type(np.log(2)))
            continue
        with np.errstate(all="ignore"):
            d = a - b
            if d > 0:
                out[k] = a + (dt.type(1 / np.log(2)) * log1p(exp(-d))[()] if base2 else log1p(exp(-d))[()])
            elif d <= 0:
                out[k] = b + (dt.type(1 / np.log(2)) * log1p(exp(d))[()] if base2 else log1p(exp(d))[()])
            else:
                out[k] = d
    return out


@pytest.mark.usefixtures("c_library")
@pytest.mark.parametrize("dt", ["f4", "f8"])
def test_logaddexp_as_numpy_computes_it(dt):
    x = np.concatenate([_sample(dt, 200), [np.inf, -np.inf, np.inf, 0.0]]).astype(dt)
    y = np.concatenate([_sample(dt, 200, seed=8), [np.inf, -np.inf, -np.inf, 1000.0]]).astype(dt)
    got = tarquil.evaluate("logaddexp(x, y)", {"x": x, "y": y})
    assert got.dtype == dt and _equal(got, _numpy_logaddexp(x, y, False))
    got = tarquil.evaluate("logaddexp2(x, y)", {"x": x, "y": y})
    # exp2 is C's pow(2, t): within an ulp of C's exp2
    assert got.dtype == dt and _ulps(got, _numpy_logaddexp(x, y, True)).max() <= 2
    i = _sample("i2")
    assert tarquil.evaluate("logaddexp(i, i)", {"i": i}).dtype == np.logaddexp(i, i).dtype


@pytest.mark.parametrize("dt", ["f4", "f8"])
def test_exp2_and_cbrt_within_an_ulp_of_the_c_library(dt):
    rng = np.random.default_rng(2)
    x = np.concatenate([rng.uniform(-120, 120, 500), [0.0, -0.0, 1.0, 10.0, -3.0, np.inf,
                                                       -np.inf, np.nan]]).astype(dt)
    got = tarquil.evaluate("exp2(x)", {"x": x})
    assert got.dtype == dt and _ulps(got, libm_function("exp2", dt)(x)).max() <= 1
    c = np.concatenate([rng.standard_normal(500) * np.exp(rng.uniform(-80, 80, 500)),
                        [0.0, -0.0, 27.0, -8.0, 1e-40, np.inf, -np.inf, np.nan]]).astype(dt)
    got = tarquil.evaluate("cbrt(c)", {"c": c})
    # within an ulp of the true root; the C library's own is within 3
    assert got.dtype == dt and _ulps(got, libm_function("cbrt", dt)(c)).max() <= 4
    assert np.array_equal(np.signbit(got), np.signbit(c))
    exact = np.array([0.0, 1.0, 8.0, -27.0, 64.0, 1e-300 ** 3 if dt == "f8" else 0.125], dt)
    assert _ulps(tarquil.evaluate("cbrt(c)", {"c": exact}), np.cbrt(exact)).max() <= 1


@pytest.mark.usefixtures("c_library")
@pytest.mark.parametrize("dt", ["f4", "f8", "i4", "?"])
@pytest.mark.filterwarnings("ignore:.*encountered in evaluate:RuntimeWarning")   # special values
def test_sinc_as_numpy_computes_it(dt):
    x = _sample(dt, 100)
    got = tarquil.evaluate("sinc(x)", {"x": x})
    with np.errstate(all="ignore"):
        want_dt = np.sinc(x).dtype
    # NumPy's steps: y = pi * x; where(y, y, eps); sin(y) / y, with the C library's sin
    y = (x * np.pi).astype(want_dt)
    eps = np.finfo(want_dt).eps
    y = np.where(y != 0, y, want_dt.type(eps))
    with np.errstate(all="ignore"):
        want = (libm_function("sin", want_dt)(y) / y).astype(want_dt)
    assert got.dtype == want_dt and _equal(got, want)


@pytest.mark.parametrize("text, exc, pattern", [
    ("clip(x)", ValueError, "takes 3 arguments"),
    ("round(x, d)", ValueError, "decimals of round"),
    ("round(x, 1.5)", ValueError, "decimals of round"),
    ("round(x, digits=2)", ValueError, "keyword 'digits'"),
    ("fmax(z, z)", TypeError, "ordering of complex"),
    ("clip(z, 0, 1)", TypeError, "clip"),
    ("logaddexp(z, z)", TypeError, "logaddexp"),
    ("round(b, 1)", TypeError, "round"),
    ("cbrt(s)", TypeError, "cbrt"),
])
def test_composed_function_errors(text, exc, pattern):
    env = {"x": np.ones(3), "d": 2, "z": np.ones(3, complex), "b": np.ones(3, bool),
           "s": np.array([b"a"])}
    with pytest.raises(exc, match=pattern):
        tarquil.evaluate(text, env)


# ---------------------------------------------------------------------------------------
# dtype=: the computation dtype, as for a NumPy ufunc


@pytest.mark.parametrize("text, ufunc_ref, casting", [
    ("a * b", lambda a, b, dt, c: np.multiply(a, b, dtype=dt, casting=c), "same_kind"),
    ("a / b", lambda a, b, dt, c: np.true_divide(a, b, dtype=dt, casting=c), "same_kind"),
    ("a + b", lambda a, b, dt, c: np.add(a, b, dtype=dt, casting=c), "unsafe"),
    ("a - 3", lambda a, b, dt, c: np.subtract(a, 3, dtype=dt, casting=c), "same_kind"),
    ("a // 2", lambda a, b, dt, c: np.floor_divide(a, 2, dtype=dt, casting=c), "safe"),
])
@pytest.mark.parametrize("dt", ["f4", "f8", "i2", "i8"])
def test_dtype_is_the_computation_dtype(text, ufunc_ref, casting, dt):
    a = np.array([1, 2, 3, 250, 7], np.int64)
    b = np.array([0.5, 2.0, 3.0, 1.5, -4.0])
    try:
        with np.errstate(all="ignore"):
            want = ufunc_ref(a, b, dt, casting)
    except TypeError:
        with pytest.raises(TypeError):
            tarquil.evaluate(text, {"a": a, "b": b}, dtype=dt, casting=casting)
        return
    env = {"a": a, "b": b}
    got = tarquil.evaluate(text, env, dtype=dt, casting=casting)
    assert _equal(got, want), (text, dt, got, want)
    names = tarquil.compile(text).input_names
    f = tarquil.compile(text, {"a": "i8", "b": "f8"})
    got = f(*[env[n] for n in names], dtype=dt, casting=casting)
    assert _equal(got, want)


def test_dtype_casting_is_checked():
    a, b = np.arange(3), np.arange(3.0)
    with pytest.raises(TypeError, match="cannot cast input 'b' from float64 to float32"):
        tarquil.evaluate("a * b", {"a": a.astype("i2"), "b": b}, dtype=np.float32)
    with pytest.raises(TypeError, match="Python float to int32"):
        tarquil.evaluate("a * x", {"a": a, "x": 1.5}, dtype=np.int32, casting="same_kind")
    with pytest.raises(TypeError, match="dtype"):
        tarquil.evaluate("a", {"a": a}, dtype="S3")
    # Python scalars take the dtype too, and the result of a comparison stays bool
    r = tarquil.evaluate("x * 2", {"x": 1.5}, dtype=np.float32)
    assert r.dtype == np.float32 and r == 3.0
    r = tarquil.evaluate("a > x", {"a": a, "x": 0.5}, dtype=np.float32, casting="same_kind")
    assert r.dtype == np.bool_ and r.tolist() == [False, True, True]
    r = tarquil.evaluate("sum(a)", {"a": a}, dtype=np.float32, casting="same_kind")
    assert r.dtype == np.float32 and r == 3.0
    out = np.empty(3, np.float64)
    assert tarquil.evaluate("a / 2", {"a": a}, dtype=np.float32, casting="same_kind",
                            out=out) is out
    assert out.tolist() == [0.0, 0.5, 1.0]


# ---------------------------------------------------------------------------------------
# Reductions: mean, std, var, any, all, axis tuples, keepdims, ddof

KINDS = ["sum", "prod", "min", "max", "mean", "std", "var", "any", "all"]
RED_DTYPES = ["?", "i1", "i4", "i8", "u1", "u4", "f2", "f4", "f8", "c8", "c16"]


def _array(dt, shape, seed=0):
    rng = np.random.default_rng(seed)
    if dt == "?":
        return rng.integers(0, 2, shape).astype(bool)
    if dt[0] in "iu":
        return rng.integers(0, 9, shape).astype(dt)
    v = rng.standard_normal(shape) + (1j * rng.standard_normal(shape) if dt[0] == "c" else 0)
    return v.astype(dt)


def _close(got, want, dt):
    want = np.asarray(want)
    if got.dtype != want.dtype or got.shape != want.shape:
        return False
    if want.dtype.kind not in "fc":
        return np.array_equal(got, want)        # integers, bools: exact
    tol = {"f2": 1e-2, "f4": 1e-4, "c8": 1e-4}.get(dt, 1e-11)
    return np.allclose(got, want, rtol=tol, atol=tol, equal_nan=True)


def _layouts(dt):
    base = _array(dt, (4, 3, 5))
    yield "C", base
    yield "F", np.asfortranarray(base)
    yield "transposed", _array(dt, (5, 3, 4), 1).transpose(2, 1, 0)
    yield "strided", _array(dt, (8, 3, 10), 2)[::2, :, ::2]


@pytest.mark.filterwarnings("ignore:Degrees of freedom")
@pytest.mark.parametrize("kind", KINDS)
def test_reductions_with_options_as_numpy(kind):
    axes = [None, 0, -1, 2, (0,), (0, 2), (-1, 0), (0, 1, 2), (1,), ()]
    extra = [{}, {"ddof": 1}, {"ddof": 5}] if kind in ("std", "var") else [{}]
    for dt in RED_DTYPES:
        if kind in ("min", "max") and dt[0] == "c":
            continue
        for layout, m in _layouts(dt):
            for axis in axes:
                for keepdims in (False, True):
                    for opts in extra:
                        args = "".join(f", {k}={v}" for k, v in opts.items())
                        text = f"{kind}(m, axis={axis}, keepdims={keepdims}{args})"
                        with np.errstate(all="ignore"):
                            want = getattr(np, kind)(m, axis=axis, keepdims=keepdims, **opts)
                            got = tarquil.evaluate(text, {"m": m})
                        assert _close(got, want, dt), (text, dt, layout, got, want)


@pytest.mark.parametrize("text, ref", [
    ("mean(a * b + s, axis=0)", lambda a, b, s: np.mean(a * b + s, axis=0)),
    ("var(a - b, axis=(0, 1), keepdims=True)", lambda a, b, s: np.var(a - b, axis=(0, 1), keepdims=True)),
    ("std(where(a > s, a, b))", lambda a, b, s: np.std(np.where(a > s, a, b))),
    ("any(a > b + s, axis=-1)", lambda a, b, s: np.any(a > b + s, axis=-1)),
    ("all(a >= 0, axis=(1,), keepdims=True)", lambda a, b, s: np.all(a >= 0, axis=(1,), keepdims=True)),
    ("sum(a * b, axis=(0, 2))", lambda a, b, s: np.sum(a * b, axis=(0, 2))),
    ("max(a + b, axis=(2, 0), keepdims=True)", lambda a, b, s: np.max(a + b, axis=(2, 0), keepdims=True)),
    ("mean(s)", lambda a, b, s: np.mean(s)),
    ("any(s > 1)", lambda a, b, s: np.any(s > 1)),
])
def test_reductions_over_expressions_with_broadcasting(text, ref):
    a = _array("f8", (3, 4, 5))
    b = _array("f4", (4, 1), 5)
    s = 0.25
    got = tarquil.evaluate(text, {"a": a, "b": b, "s": s})
    assert _close(got, ref(a, b, s), "f8"), (text, got)


def test_mean_of_integers_and_float16_accumulate_as_numpy():
    i = np.full(4, 2**62, np.int64)     # an int64 sum would wrap: float64 does not
    r = tarquil.evaluate("mean(i)", {"i": i})
    assert r.dtype == np.float64 and r == np.mean(i) == 2.0**62
    h = np.full(5000, 0.1, np.float16)
    r = tarquil.evaluate("mean(h)", {"h": h})
    assert r.dtype == np.float16 and r == np.mean(h)     # float32 accumulation
    v = np.array([1e8 + 1, 1e8 + 2, 1e8 + 3], np.float64)
    # two passes: no cancellation of the one-pass formula
    assert tarquil.evaluate("var(v)", {"v": v}) == pytest.approx(np.var(v), rel=1e-9)


def test_reduction_options_compile_pickle_and_out():
    import pickle
    m = _array("f8", (4, 6))
    e = tarquil.compile("std(m, axis=(0,), ddof=1, keepdims=True)")
    assert e.result_type == np.float64 and e.input_names == ("m",)
    f = pickle.loads(pickle.dumps(e))
    want = np.std(m, axis=(0,), ddof=1, keepdims=True)
    assert _close(e(m), want, "f8") and _close(f(m), want, "f8")
    out = np.empty((1, 6), np.float32)
    assert e(m, out=out, casting="same_kind") is out and np.allclose(out, want)
    with pytest.raises(TypeError, match="cannot cast the result"):
        e(m, out=out)
    assert tarquil.compile("any(m > 0, axis=1)").result_type == np.bool_
    assert tarquil.compile("mean(m)", {"m": "i2"}).result_type == np.float64
    assert tarquil.compile("var(m)", {"m": "c8"}).result_type == np.float32


@pytest.mark.parametrize("text, exc, pattern", [
    ("sum(m, ddof=1)", ValueError, "keyword 'ddof'"),
    ("mean(m, keepdims=k)", ValueError, "keepdims"),
    ("var(m, ddof=d)", ValueError, "ddof"),
    ("mean(m, axis=(0, k))", ValueError, "axis of mean"),
    ("mean(m, axis=(0, 0))", ValueError, "duplicate"),
    ("std(m, axis=2)", np.exceptions.AxisError, "axis 2"),
    ("all(m, axis=(0, -3))", np.exceptions.AxisError, "axis -3"),
    ("mean(s)", TypeError, "mean"),
    ("1 + sum(m, ddof=1)", ValueError, "keyword 'ddof'"),
    ("m - mean(m, axis=(0, k))", ValueError, "axis of mean"),
])
def test_reduction_option_errors(text, exc, pattern):
    env = {"m": np.ones((2, 3)), "k": True, "d": 1, "s": np.array([b"ab"])}
    with pytest.raises(exc, match=pattern):
        tarquil.evaluate(text, env)


def test_reductions_with_options_over_dask_arrays():
    da = pytest.importorskip("dask.array")
    m = _array("f8", (6, 4))
    x = da.from_array(m, chunks=(2, 3))
    for text, want in [("var(x * 2, axis=1)", np.var(m * 2, axis=1)),
                       ("any(x > 0.5, axis=(0, 1))", np.any(m > 0.5)),
                       ("mean(x, axis=(0, 1), keepdims=True)", np.mean(m, keepdims=True)),
                       ("std(x, ddof=1)", np.std(m, ddof=1)),
                       ("sum(x, axis=(1,))", np.sum(m, axis=(1,)))]:
        r = tarquil.evaluate(text, {"x": x})
        assert isinstance(r, da.Array) and _close(np.asarray(r.compute()), want, "f8"), text
    f = tarquil.compile("mean(x, axis=0)")
    assert _close(np.asarray(f(x).compute()), m.mean(axis=0), "f8")


# ---------------------------------------------------------------------------------------
# Masked arrays and other ndarray subclasses


@pytest.mark.parametrize("text, ref", [
    ("a * b + c", lambda a, b, c: a * b + c),
    ("where(a > 1.5, a, c)", lambda a, b, c: np.ma.where(a > 1.5, a, c)),
    ("sqrt(c) - b", lambda a, b, c: np.sqrt(c) - b),
    ("a > c", lambda a, b, c: a > c),
])
def test_masked_inputs_keep_their_masks(text, ref):
    a = np.ma.array([1.0, 2.0, 3.0, 4.0], mask=[0, 1, 0, 0])
    b = np.ma.array([[1.0], [2.0], [5.0]], mask=[[1], [0], [0]])
    c = np.arange(4.0)
    want = ref(a, b, c)
    for got in (tarquil.evaluate(text, {"a": a, "b": b, "c": c}),
                tarquil.compile(text)(**{n: {"a": a, "b": b, "c": c}[n]
                                         for n in tarquil.compile(text).input_names})):
        assert isinstance(got, np.ma.MaskedArray) and got.dtype == want.dtype
        assert np.array_equal(np.ma.getmaskarray(got), np.ma.getmaskarray(want))
        assert np.array_equal(got.filled(0), want.filled(0))


def test_masked_and_special_subclasses_refused_where_they_would_be_wrong():
    a = np.ma.array([1.0, 2.0], mask=[0, 1])
    with pytest.raises(TypeError, match=r"a\.filled"):
        tarquil.evaluate("sum(a * 2)", {"a": a})
    with pytest.raises(TypeError, match=r"a\.filled"):
        tarquil.evaluate("mean(a, axis=0)", {"a": a})
    with pytest.raises(TypeError, match="out is not supported"):
        tarquil.evaluate("a + 1", {"a": a}, out=np.empty(2))

    class Own(np.ndarray):
        def __array_ufunc__(self, ufunc, method, *args, **kwargs):
            return NotImplemented

    with pytest.raises(TypeError, match="np.asarray"):
        tarquil.evaluate("s + 1", {"s": np.arange(3.0).view(Own)})

    class Plain(np.ndarray):
        pass

    r = tarquil.evaluate("s + 1", {"s": np.arange(3.0).view(Plain)})
    assert type(r) is np.ndarray and r.tolist() == [1.0, 2.0, 3.0]


# ---------------------------------------------------------------------------------------
# Reductions anywhere in an expression

NESTED = [
    ("sum(a) + 1", lambda a, b, m, i: np.sum(a) + 1),
    ("sqrt(max(a))", lambda a, b, m, i: np.sqrt(np.max(a))),
    ("1 + sum(m)", lambda a, b, m, i: 1 + np.sum(m)),
    ("sum(a) / sum(b)", lambda a, b, m, i: np.sum(a) / np.sum(b)),
    ("m - mean(m, axis=0)", lambda a, b, m, i: m - np.mean(m, axis=0)),
    ("sum(a*b) / sqrt(sum(a*a) * sum(b*b))",
     lambda a, b, m, i: np.sum(a * b) / np.sqrt(np.sum(a * a) * np.sum(b * b))),
    ("m / sum(m, axis=1, keepdims=True)", lambda a, b, m, i: m / np.sum(m, axis=1, keepdims=True)),
    ("max(m, axis=1) - min(m, axis=1)", lambda a, b, m, i: np.max(m, axis=1) - np.min(m, axis=1)),
    ("(a - mean(a)) / std(a)", lambda a, b, m, i: (a - np.mean(a)) / np.std(a)),
    ("i - sum(i)", lambda a, b, m, i: i - np.sum(i)),
    ("sum(a > mean(a))", lambda a, b, m, i: np.sum(a > np.mean(a))),
    ("max(sum(m, axis=0) - mean(m))", lambda a, b, m, i: np.max(np.sum(m, axis=0) - np.mean(m))),
    ("where(any(i > 7, axis=1, keepdims=True), i, -i)",
     lambda a, b, m, i: np.where(np.any(i > 7, axis=1, keepdims=True), i, -i)),
    ("b + 0 * sum(m)", lambda a, b, m, i: b + 0 * np.sum(m)),
    ("sum(m, axis=-1) + sum(m, axis=-1)", lambda a, b, m, i: 2 * np.sum(m, axis=-1)),
]


@pytest.mark.parametrize("text, ref", NESTED, ids=[c[0] for c in NESTED])
def test_reductions_inside_expressions_as_numpy(text, ref):
    rng = np.random.default_rng(6)
    env = {"a": rng.random(3000), "b": rng.random(3000).astype(np.float32),
           "m": rng.random((30, 40)).astype(np.float32), "i": rng.integers(0, 10, (5, 6), np.int8)}
    want = np.asarray(ref(**env))
    got = tarquil.evaluate(text, env)
    assert got.dtype == want.dtype and got.shape == want.shape, (text, got.dtype, got.shape)
    assert np.allclose(got, want, rtol=1e-5, atol=1e-5), text
    e = tarquil.compile(text, {n: env[n].dtype for n in env})
    got = e(**{n: env[n] for n in e.input_names})
    assert got.dtype == want.dtype and np.allclose(got, want, rtol=1e-5, atol=1e-5)


def test_a_reduction_written_twice_is_computed_once():
    e = tarquil.compile("sum(a) / (1 + sum(a)) + sum(b)")
    assert e.disassemble().count("step ") == 2
    a, b = np.arange(5.0), np.ones(3)
    assert np.isclose(e(a, b), 10 / 11 + 3)


def test_reductions_inside_expressions_pickle_and_take_dask_inputs():
    import pickle
    a = np.random.default_rng(1).random((10, 100))
    e = pickle.loads(pickle.dumps(tarquil.compile("a - mean(a, axis=0)")))
    assert np.allclose(e(a), a - a.mean(axis=0))
    da = pytest.importorskip("dask.array")
    x = da.from_array(a, chunks=(5, 50))
    for text, want in [("x - mean(x)", a - a.mean()), ("sum(x) / sum(x*x)", a.sum() / (a * a).sum())]:
        r = tarquil.evaluate(text, {"x": x})
        assert isinstance(r, da.Array) and np.allclose(r.compute(), want), text
