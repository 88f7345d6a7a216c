"""Python scalars that are inputs of the program (variables, not literals) behave as
the same values written literally, and as NumPy treats them: integer powers wrap,
Python ints compare and serve as conditions, and an int beyond an array's dtype
compares exactly."""

import numpy as np
import pytest

import tarquil

INT_DTYPES = ["i1", "i2", "i4", "i8", "u1", "u2", "u4"]


def _ints(dt):
    info = np.iinfo(dt)
    vals = [3, 7, 2, 0, 1, 5, int(info.max), int(info.max) - 1]
    if info.min < 0:
        vals += [-1, -7, int(info.min), int(info.min) + 1]
    return np.array(vals, dt)


def _numpy(fn):
    try:
        return fn()
    except (ValueError, OverflowError) as e:
        return e


def _same(got, ref):
    if isinstance(ref, Exception):
        # NumPy words some of its overflow errors differently: their type is enough
        return type(got) is type(ref) and (isinstance(ref, OverflowError) or str(got) == str(ref))
    return not isinstance(got, Exception) and got.dtype == ref.dtype and np.array_equal(got, ref)


def _run(text, env):
    try:
        return tarquil.evaluate(text, env)
    except (ValueError, OverflowError) as e:
        return e


EXPONENTS = [0, 1, 2, 3, 7, 8, 15, 16, 31, 32, 40, 63, 64, 100, 127, 255, 1000,
             2**31 - 1, 2**40 + 1, 2**62 + 3, 2**63 - 1, 2**64, -1, -5, -2**63]


@pytest.mark.parametrize("dt", INT_DTYPES)
def test_integer_power_with_a_python_int_exponent_wraps_as_numpy(dt):
    a = _ints(dt)
    for n in EXPONENTS:
        ref = _numpy(lambda: a ** n)
        for text, env in (("a**n", {"a": a, "n": n}), ("pow(a, n)", {"a": a, "n": n}),
                          ("a**(n + z)", {"a": a, "n": n, "z": 0})):
            got = _run(text, env)
            assert _same(got, ref), (dt, text, n, got, ref)
        if not isinstance(ref, Exception):
            # the literal gives the same, whether multiplied out or not
            got = _run(f"a**({n})", {"a": a})
            assert _same(got, ref), (dt, n, got, ref)


def test_integer_power_reproducer():
    a = np.array([3], np.int32)
    r = tarquil.evaluate("a**n", {"a": a, "n": 40})
    assert r.dtype == np.int32 and r.tolist() == [689956897]
    with pytest.raises(ValueError, match="Integers to negative integer powers are not allowed."):
        tarquil.evaluate("a**n", {"a": a, "n": -1})


@pytest.mark.parametrize("dt", ["i4", "i8", "u1", "u4", "i2"])
def test_integer_power_with_an_array_exponent_wraps_as_numpy(dt):
    rng = np.random.default_rng(5)
    info = np.iinfo(dt)
    a = rng.integers(max(info.min, -50), min(info.max, 50), 3000).astype(dt)
    n = rng.integers(0, min(info.max, 200), 3000).astype(dt)
    r = tarquil.evaluate("a**n", {"a": a, "n": n})
    assert r.dtype == (a ** n).dtype and np.array_equal(r, a ** n)


PAIRS = [(1, 2, 3), (0, 0, 0), (3, 2, 1), (-1, 5, 5), (2**70, 2**70, -2**70), (True, 2, 1),
         (7, 7.0, 7), (2**53 + 1, 2.0**53, 0), (1.5, 1, 0)]
CONDITIONS = [
    ("where(s, a, 0.0)", lambda s, t, u, a: np.where(s, a, 0.0)),
    ("where(s > t, a, -a)", lambda s, t, u, a: np.where(s > t, a, -a)),
    ("(s > 0) & (a > 1)", lambda s, t, u, a: (s > 0) & (a > 1)),
    ("a if s else -a", lambda s, t, u, a: np.where(s, a, -a)),
    ("not s", lambda s, t, u, a: np.bool_(not s)),
    ("where(not t, a, 1.0)", lambda s, t, u, a: np.where(not t, a, 1.0)),
    ("s < t < u", lambda s, t, u, a: np.bool_(s < t < u)),
    ("s <= t >= u", lambda s, t, u, a: np.bool_(s <= t >= u)),
    ("s == t", lambda s, t, u, a: np.bool_(s == t)),
    ("s != t", lambda s, t, u, a: np.bool_(s != t)),
    ("(s >= t) | (a < u)", lambda s, t, u, a: (s >= t) | (a < u)),
    ("where(s and t, a, 2.0)", lambda s, t, u, a: np.where(bool(s) and bool(t), a, 2.0)),
    ("a * (s or u)", lambda s, t, u, a: a * np.bool_(bool(s) or bool(u))),
]


@pytest.mark.parametrize("text, ref", CONDITIONS, ids=[c[0] for c in CONDITIONS])
def test_python_scalars_as_comparisons_and_conditions(text, ref):
    a = np.array([0.5, 1.5, 3.0])
    for s, t, u in PAIRS:
        want = np.asarray(ref(s, t, u, a))
        got = tarquil.evaluate(text, {"a": a, "s": s, "t": t, "u": u})
        assert got.dtype == want.dtype and np.array_equal(got, want), (text, s, t, u, got)


def test_ordering_of_python_complex_scalars_is_refused():
    with pytest.raises(TypeError, match="ordering of complex values"):
        tarquil.evaluate("where(s > t, a, a)", {"a": np.ones(2), "s": 1j, "t": 2})
    r = tarquil.evaluate("where(s == t, a, -a)", {"a": np.ones(2), "s": 1j, "t": 1j})
    assert r.tolist() == [1.0, 1.0]


@pytest.mark.parametrize("dt", INT_DTYPES)
def test_python_int_variables_beyond_the_dtype_compare_exactly(dt):
    info = np.iinfo(dt)
    lo, hi = int(info.min), int(info.max)
    a = np.array([lo, lo + 1, 0, 1, hi - 1, hi], dt)
    values = [lo - 1, lo, lo + 1, 0, hi, hi + 1, 2**63 - 1, 2**63, -2**63, -2**63 - 1,
              2**70, -2**70]
    for n in values:
        for op in ("<", "<=", ">", ">=", "==", "!="):
            for text in (f"a {op} n", f"n {op} a"):
                want = eval(text, {"a": a, "n": n})
                got = tarquil.evaluate(text, {"a": a, "n": n})
                assert got.dtype == np.bool_ and np.array_equal(got, want), (dt, text, n)


def test_uint32_against_a_large_python_int_variable():
    a = np.array([0, 1, 2**32 - 1], np.uint32)
    assert not tarquil.evaluate("a > s", {"a": a, "s": 2**63}).any()
    assert tarquil.evaluate("a < s", {"a": a, "s": 2**63}).all()
    assert tarquil.evaluate("where(a > s, 1, 2)", {"a": a, "s": -2**64}).tolist() == [1, 1, 1]
