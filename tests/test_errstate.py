"""Floating-point errors follow np.errstate: each kind of error in each mode, serially and
on the worker pool, once per call; and no error where NumPy raises none."""

import io
import warnings

import numpy as np
import pytest

import tarquil
from tarquil import interpreter

N_PARALLEL = 1 << 20    # large enough for the worker pool; the error sits at the end


@pytest.fixture(params=[1, 4], ids=["serial", "parallel"])
def threads(request):
    before = tarquil.set_num_threads(request.param)
    yield request.param
    tarquil.set_num_threads(before)


@pytest.fixture(params=[False, True], ids=["scalar-math", "vector-math"])
def vector_math(request):
    before = tarquil.set_vector_math(request.param)
    yield request.param
    tarquil.set_vector_math(before)


def _with_error_at_end(value, n, fill=1.0, dtype=np.float64):
    a = np.full(n, fill, dtype)
    a[-1] = value
    return a


# (kind, np.geterr() key, expression, inputs as (value at the end, fill, dtype))
ERRORS = [
    ("divide by zero", "divide", "a / b", dict(a=(1.0, 1.0, "f8"), b=(0.0, 2.0, "f8"))),
    ("divide by zero", "divide", "log(a)", dict(a=(0.0, 1.0, "f4"))),
    ("divide by zero", "divide", "a // b", dict(a=(7, 7, "i8"), b=(0, 2, "i8"))),
    ("divide by zero", "divide", "a % b", dict(a=(7, 7, "i4"), b=(0, 2, "i4"))),
    ("invalid value", "invalid", "sqrt(a)", dict(a=(-1.0, 4.0, "f8"))),
    ("invalid value", "invalid", "a * b", dict(a=(0.0, 1.0, "f8"), b=(np.inf, 1.0, "f8"))),
    ("overflow", "over", "exp(a)", dict(a=(1000.0, 1.0, "f8"))),
    ("overflow", "over", "a * a", dict(a=(1e30, 1.0, "f4"))),
    ("overflow", "over", "a // b", dict(a=(-2**63, 7, "i8"), b=(-1, 2, "i8"))),
    ("underflow", "under", "a * a", dict(a=(1e-200, 1.0, "f8"))),
]
BITS = {"divide by zero": 1, "overflow": 2, "underflow": 4, "invalid value": 8}


def _inputs(recipe, n):
    return {k: _with_error_at_end(v, n, fill, dt) for k, (v, fill, dt) in recipe.items()}


def _run(text, values, mode, key, capsys=None):
    """The outcome of evaluating under np.errstate(key=mode) with every other kind
    ignored: (warnings, callback calls, log lines, printed text, exception)."""
    calls, log = [], io.StringIO()
    raised = None
    old = np.geterrcall()
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            np.seterrcall(log if mode == "log" else (lambda t, f: calls.append((t, f))))
            with np.errstate(all="ignore", **{key: mode}):
                try:
                    tarquil.evaluate(text, values)
                except FloatingPointError as e:
                    raised = str(e)
    finally:
        np.seterrcall(old)
    printed = capsys.readouterr().err if capsys else ""
    return [str(w.message) for w in caught if w.category is RuntimeWarning], calls, \
        log.getvalue(), printed, raised


@pytest.mark.parametrize("kind,key,text,recipe", ERRORS, ids=[f"{e[2]}-{e[0]}" for e in ERRORS])
@pytest.mark.parametrize("mode", ["ignore", "warn", "raise", "call", "log", "print"])
def test_each_mode_for_each_kind_of_error(threads, kind, key, text, recipe, mode, capsys):
    n = N_PARALLEL if threads > 1 else 3000
    values = _inputs(recipe, n)
    message = f"{kind} encountered in evaluate"
    capsys.readouterr()
    warned, calls, logged, printed, raised = _run(text, values, mode, key, capsys)
    assert warned == ([message] if mode == "warn" else [])
    assert raised == (message if mode == "raise" else None)
    assert calls == ([(kind, BITS[kind])] if mode == "call" else [])
    assert logged == (f"Warning: {message}\n" if mode == "log" else "")
    assert printed == (f"Warning: {message}\n" if mode == "print" else "")


def test_numpy_defaults_warn_for_all_but_underflow():
    a = np.array([0.0, 1e-200, 2.0])
    with np.errstate(all="warn", under="ignore"), warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        tarquil.evaluate("a * a")             # underflow only
        r = tarquil.evaluate("1 / a")         # divide by zero
    assert [str(w.message) for w in caught] == ["divide by zero encountered in evaluate"]
    # the warning points at the caller's line, not into the package
    assert caught[0].filename == __file__
    assert r[0] == np.inf


def test_every_kind_once_per_call_even_over_several_programs():
    a = np.array([0.0, -1.0, 1000.0, 3.0] * 1000)
    calls = []
    old = np.seterrcall(lambda t, f: calls.append((t, f)))
    try:
        with np.errstate(all="call", under="ignore"):
            # the reductions are programs of their own; log(0) and log(-1) in each
            tarquil.evaluate("log(a) + sum(log(a)) + exp(a) + max(log(a), axis=0)")
    finally:
        np.seterrcall(old)
    assert calls == [("divide by zero", 11), ("overflow", 11), ("invalid value", 11)]


@pytest.mark.parametrize("call", ["evaluate", "compiled"])
def test_every_kind_once_per_call_over_the_chunks_of_a_full_reduction(call):
    # 4 chunks, each with a log(0) and a log(-1): one report of each kind
    a = np.array([0.0, -1.0, 2.0, 3.0] * 1000)
    e = tarquil.compile("sum(log(a))", {"a": "f8"})
    calls = []
    old = np.seterrcall(lambda t, f: calls.append(t))
    try:
        with np.errstate(all="call"):
            for _ in range(2):
                r = tarquil.evaluate("sum(log(a))") if call == "evaluate" else e(a)
    finally:
        np.seterrcall(old)
    assert calls == ["divide by zero", "invalid value"] * 2
    assert np.isnan(r)


@pytest.mark.parametrize("text,error", [
    ("sum(a * a)", "overflow"),
    ("prod(a, axis=0)", "overflow"),
    ("sum(log(m), axis=1)", "divide by zero"),
    ("max(sqrt(m - 2))", "invalid value"),
    ("mean(1 / m, axis=0)", "divide by zero"),
])
def test_reductions(text, error):
    a = np.full(5000, 1e200)
    m = np.arange(6000.0).reshape(3, 2000)
    with np.errstate(all="raise", under="ignore"), pytest.raises(FloatingPointError, match=error):
        tarquil.evaluate(text, {"a": a, "m": m})


def test_constant_expressions_report_too():
    with np.errstate(divide="raise"), pytest.raises(FloatingPointError, match="divide by zero"):
        tarquil.evaluate("log(0.0)")


# Expressions that raise no error in NumPy over these inputs: NaNs, infinities, zeros.
CLEAN = [
    "a < b", "a <= b", "a > 1", "a >= b", "a == b", "a != b", "(a < b) & (b < 2)",
    "where(a < b, a, b)", "where(a >= 0, a + 1, b * 2)", "maximum(a, b)", "minimum(a, b)",
    "fmax(a, b)", "fmin(a, b)", "clip(a, 0, 1)", "sign(a)", "max(a)", "min(a)",
    "max(m, axis=0)", "min(m, axis=1)", "isnan(a) | isinf(b) | isfinite(a)", "abs(a)",
    "heaviside(a, 0.5)", "cbrt(a)", "logaddexp(b, b)", "logaddexp2(b, b)", "sinc(c - c)",
    "round(c, 2)", "floor(a) - ceil(c)", "ceil(a) - trunc(c)", "trunc(b) - c", "copysign(a, b)", "-a",
    "a * 2 + c", "heaviside(a, b)", "fmax(a, 1.0) * fmin(b, 2.0)",
]
NAN_A = [np.nan, 1.0, -np.inf, 0.0, np.inf, -2.5, np.nan, 3.0]
NAN_B = [2.0, np.nan, np.inf, -0.0, -np.inf, np.nan, 0.0, 3.0]


@pytest.mark.parametrize("text", CLEAN)
@pytest.mark.parametrize("dt", ["f4", "f8"])
def test_no_error_where_numpy_raises_none(text, dt, vector_math, threads):
    n = N_PARALLEL if threads > 1 else 1
    a = np.tile(np.array(NAN_A, dt), n // 8 or 1)
    b = np.tile(np.array(NAN_B, dt), n // 8 or 1)
    values = {"a": a, "b": b, "c": np.full(a.shape, 1.25, dt), "m": a.reshape(2, -1)}
    with np.errstate(all="raise"):
        tarquil.evaluate(text, values)


@pytest.mark.parametrize("text", ["a // b", "a % b", "a << b", "a * b + 7", "a - b", "abs(a)",
                                  "where(a > b, a, b)", "sum(a * b)"])
def test_integers_without_zero_divisors_raise_nothing(text):
    a = np.array([2**31 - 1, -2**31, 5, -7, 0], np.int32)
    b = np.array([1, 3, -2, 4, 9], np.int32)
    with np.errstate(all="raise"):
        tarquil.evaluate(text)


@pytest.mark.parametrize("text,values,kinds", [
    # the vector loops drop the entry points' own flags and raise those of the values
    ("exp(a)", [np.nan, -np.inf, np.inf, 0.0, 1.0, -1.0], set()),
    ("exp(a)", [np.nan, 1000.0, 1.0], {"overflow"}),
    ("exp(a)", [-800.0, 1.0], {"underflow"}),
    ("log(a)", [np.nan, np.inf, 1.0, 0.0], {"divide by zero"}),
    ("log(a)", [np.nan, -1.0, 2.0], {"invalid value"}),
    ("arctanh(a)", [1.0, 0.5, np.nan], {"divide by zero"}),
    ("sin(a) + cos(a) + tanh(a)", [np.nan, np.inf, 1e300, 0.0], {"invalid value"}),
    ("sin(a) + arctan(a) + tanh(a)", [np.nan, -np.inf, 1e300, 0.0], {"invalid value"}),
    ("arctan(a) + tanh(a) + log1p(a)", [np.nan, 1e300, 0.0, 3.0], set()),
    ("a ** b", [0.0, 2.0, np.nan], {"divide by zero"}),
    ("hypot(a, b) + arctan2(a, b)", [np.nan, np.inf, 1.0, 0.0], set()),
    # results that overwrite their operand (a temporary computed in place)
    ("exp(a * 2) * 3", [np.nan, -np.inf, np.inf, 0.0, 1.0], set()),
    ("exp(a * 2) * 3", [np.nan, 1000.0, 1.0], {"overflow"}),
    ("log(a * 2) + 1", [np.nan, np.inf, 1.0, 0.0], {"divide by zero"}),
    ("log(a * 2) + 1", [np.nan, -1.0, 1.0], {"invalid value"}),
])
@pytest.mark.parametrize("dt", ["f4", "f8"])
def test_function_errors_with_either_kind_of_math(text, values, kinds, dt, vector_math):
    with np.errstate(over="ignore"):
        a = np.array(values * 100, dt)
    b = np.array([-1.0] * len(a), dt)
    got = set()
    old = np.seterrcall(lambda t, f: got.add(t))
    try:
        with np.errstate(all="call"):
            tarquil.evaluate(text)
    finally:
        np.seterrcall(old)
    assert got == kinds


def test_no_flags_left_over_from_an_earlier_call(threads):
    n = N_PARALLEL if threads > 1 else 3000
    z = _with_error_at_end(0.0, n)
    with np.errstate(all="ignore"):
        tarquil.evaluate("1 / z")
    with np.errstate(all="raise"):
        tarquil.evaluate("z + 1")


def test_out_is_written_before_the_error_is_raised():
    a = np.array([1.0, 0.0])
    out = np.zeros(2)
    with np.errstate(divide="raise"), pytest.raises(FloatingPointError):
        tarquil.evaluate("1 / a", out=out)
    assert out.tolist() == [1.0, np.inf]


def _axis_fold(path, text, x, out=None):
    """`text` over `x` on one of the ways a call can take: the first call of the text
    (nothing cached), a call of the cached text, or a compiled expression's call."""
    if path == "compiled":
        e = tarquil.compile(text, {"x": "f8"})
        return e(x) if out is None else e(x, out=out)
    tarquil.clear_cache()
    if path == "cached":
        with np.errstate(all="ignore"):
            tarquil.evaluate(text, {"x": x})
            tarquil.evaluate(text, {"x": x}, out=np.empty(x.shape[1]))
    return tarquil.evaluate(text, {"x": x}, out=out)


@pytest.mark.parametrize("text", ["max(1 / x, axis=0)", "min(-1 / x, axis=0)"])
@pytest.mark.parametrize("path", ["first", "cached", "compiled"])
def test_axis_min_and_max_are_complete_before_their_errors_are_reported(threads, path, text):
    # columns with a zero divisor and with a NaN, near the start and the end
    rows, cols = (1000, 1024) if threads > 1 else (100, 100)
    x = np.ones((rows, cols))
    x[3, 4] = x[-2, -3] = 0.0
    x[5, 7] = x[-1, -1] = np.nan
    with np.errstate(all="ignore"):
        expected = np.max(1 / x, axis=0) if text.startswith("max") else np.min(-1 / x, axis=0)
    assert np.isnan(expected[[7, -1]]).all() and np.isinf(expected[[4, -3]]).all()
    out = np.zeros(cols)
    with np.errstate(divide="raise"), pytest.raises(FloatingPointError, match="divide by zero"):
        _axis_fold(path, text, x, out)
    np.testing.assert_array_equal(out, expected)      # NaN where the column had a NaN
    calls = []
    old = np.seterrcall(lambda t, f: calls.append((t, f)))
    try:
        with np.errstate(divide="call"):
            r = _axis_fold(path, text, x)
            assert calls == [("divide by zero", 1)]
            out = np.zeros(cols)
            assert _axis_fold(path, text, x, out) is out
    finally:
        np.seterrcall(old)
    assert calls == [("divide by zero", 1)] * 2
    np.testing.assert_array_equal(r, expected)
    np.testing.assert_array_equal(out, expected)


def _fp_outcome(compute, mode):
    """(value, kinds of the floating-point warnings, kind of the FloatingPointError) of
    `compute()` under np.errstate(all=mode); each kind as NumPy's text names it."""
    with warnings.catch_warnings(record=True) as caught, np.errstate(all=mode):
        warnings.simplefilter("always")
        try:
            value, raised = compute(), None
        except FloatingPointError as e:
            value, raised = None, str(e)
    warned = [str(w.message) for w in caught
              if w.category is RuntimeWarning and " encountered in " in str(w.message)]
    return value, warned, raised


STATS = [   # expression, NumPy's function, input, options
    ("mean(v)", np.mean, np.array([]), {}),                              # 0/0
    ("mean(v)", np.mean, np.array([], np.float32), {}),
    ("mean(v)", np.mean, np.array([], np.int64), {}),
    ("mean(v)", np.mean, np.array([], np.complex128), {}),
    ("mean(v, axis=0)", np.mean, np.ones((0, 3)), {"axis": 0}),
    ("var(v)", np.var, np.array([]), {}),
    ("std(v)", np.std, np.array([]), {}),
    ("var(v, ddof=3)", np.var, np.ones(3), {"ddof": 3}),                 # 0/0
    ("var(v, ddof=3)", np.var, np.array([1.0, 2.0, 4.0]), {"ddof": 3}),  # x/0
    ("std(v, ddof=4)", np.std, np.array([1.0, 2.0, 4.0]), {"ddof": 4}),
    ("var(v, ddof=2)", np.var, np.array([1 + 1j, 2]), {"ddof": 2}),
    ("var(v, axis=1, ddof=5)", np.var, np.arange(10.0).reshape(2, 5), {"axis": 1, "ddof": 5}),
    ("mean(v)", np.mean, np.array(2.5), {}),                             # no error
]


@pytest.mark.parametrize("mode", ["raise", "warn", "ignore"])
@pytest.mark.parametrize("text,numpy_fn,v,options", STATS,
                         ids=[f"{s[0]}-{s[2].dtype}-{s[2].tolist()}" for s in STATS])
def test_the_divisions_of_mean_var_and_std_report_as_numpy_does(text, numpy_fn, v, options, mode):
    got, warned, raised = _fp_outcome(lambda: tarquil.evaluate(text, {"v": v}), mode)
    ref, ref_warned, ref_raised = _fp_outcome(lambda: numpy_fn(v, **options), mode)
    kinds = list(dict.fromkeys(m.split(" encountered in ")[0] for m in ref_warned))
    assert warned == [f"{k} encountered in evaluate" for k in kinds]   # each kind once
    if ref_raised is None:
        assert raised is None
        np.testing.assert_array_equal(got, ref)
        assert np.asarray(got).dtype == np.asarray(ref).dtype
    else:
        assert raised == ref_raised.split(" encountered in ")[0] + " encountered in evaluate"


def test_the_bare_interpreter_reports_only_to_a_handler():
    ex = interpreter.Tarquil(b"dd", b"", bytes([89, 0, 1, 2]))    # div_ddd r0, r1, r2
    assert ex.fp_error_handler is None
    a, b = np.array([1.0, 0.0, -1.0]), np.array([0.0, 0.0, 1.0])
    with np.errstate(all="raise"):
        assert ex(a, b)[0] == np.inf                              # no report, no warning
    seen = []
    ex.fp_error_handler = seen.append
    ex(a, b)
    assert seen == [1 | 8]
    ex(b + 1, b + 1)
    assert seen == [1 | 8]                                        # a clean call: not called
    ex.fp_error_handler = lambda bits: 1 / 0
    with pytest.raises(ZeroDivisionError):
        ex(a, b)


def test_compiled_expressions_and_dask_follow_errstate():
    e = tarquil.compile("x / y")
    x, y = np.ones(4), np.array([1.0, 2.0, 0.0, 4.0])
    with np.errstate(divide="raise"), pytest.raises(FloatingPointError):
        e(x, y)
    with np.errstate(divide="ignore"):
        assert e(x, y)[2] == np.inf
    da = pytest.importorskip("dask.array")
    r = tarquil.evaluate("x / y", {"x": da.from_array(x, chunks=2), "y": da.from_array(y, chunks=2)})
    with np.errstate(divide="raise"), pytest.raises(FloatingPointError):
        r.compute(scheduler="synchronous")


@pytest.mark.parametrize("text,kinds", [
    # the complex kernels raise what their values call for, not their formulas' flags
    ("sqrt(z) + arcsin(z) + tanh(z) + arcsinh(z) + exp(z)", set()),
    ("log(z)", {"divide by zero"}),
    ("log(w)", set()),
])
def test_complex_functions_over_nan_parts(text, kinds):
    z = np.array([np.nan + 1j, 1 + 2j, -3 + 0.5j, 0.5 - 0.25j, 2, 1j * np.nan, 0j])
    w = z[:-1]
    got = set()
    old = np.seterrcall(lambda t, f: got.add(t))
    try:
        with np.errstate(all="call"):
            tarquil.evaluate(text)
    finally:
        np.seterrcall(old)
    assert got == kinds


def _kinds(f):
    got = set()
    old = np.seterrcall(lambda t, flag: got.add(t))
    try:
        with np.errstate(all="call"):
            f()
    finally:
        np.seterrcall(old)
    return got


@pytest.mark.parametrize("a, b", [
    ((1 + 1j), 1e-170 + 1e-170j),       # |b|^2 would underflow: the quotient does not
    ((1 + 1j), complex(np.inf, 1.0)),
    ((2 - 3j), complex(-1e300, 1e300)),
    (1e300 + 1e300j, 1e-10 + 1e-10j),   # a quotient beyond the range overflows
    ((1 + 1j), 0j),
    ((1 + 0j), 0j),
    (complex(np.nan, 1), (1 + 1j)),
])
def test_complex_division_raises_numpys_errors(a, b):
    x, y = np.full(3000, a), np.full(3000, b)
    assert _kinds(lambda: tarquil.evaluate("x / y", {"x": x, "y": y})) == _kinds(lambda: np.divide(x, y))


def test_signal_handlers_leave_the_flags_of_the_evaluation_they_interrupt(threads):
    import signal
    a = np.linspace(0, 50, 10**7)       # log(0) at the start, then a long walk
    ran = []                            # for each run of the handler: during the evaluation?
    evaluating = [False]

    def handler(signum, frame):
        ran.append(evaluating[0])
        _ = 1e308 * 10.0                                 # Python's own arithmetic overflows
        tarquil.evaluate("b + 1", {"b": np.ones(10)})    # a clean evaluation clears its flags

    calls = []
    old_handler = signal.signal(signal.SIGALRM, handler)
    old_call = np.seterrcall(lambda t, f: calls.append(t))
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.01, 0.01)
        with np.errstate(all="call", under="ignore"):
            evaluating[0] = True
            tarquil.evaluate("log(a) + sin(a) + cos(a) + tanh(a)")
            evaluating[0] = False
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old_handler)
        np.seterrcall(old_call)
    if not any(ran):
        pytest.skip("no signal handler ran during the evaluation")
    assert calls == ["divide by zero"]
