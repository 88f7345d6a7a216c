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
