"""Folding constants of the text: Python ints are folded only up to a bounded size, so
that no expression makes the compiler compute at length or take much memory. The
refusals run in a child process under a time limit and an address-space limit."""

import sys

import numpy as np
import pytest

import tarquil
from tarquil.compiler.graph import ExpressionError
from tarquil.compiler.names import MAX_FOLD_BITS
from subproc import LIMIT_MEMORY, run_python

HUGE = [
    "9**9**9 + a",
    "a < 10**10**7",
    "(1 << 10**10) > a",
    "-9**9**9 < a",
    "a + -(7**10**8)",
    "a + 2**500 * 2**500",
    "a + 3**400 * 3**400 * 3**400",
    "a * pow(10, 10**9)",
    "a + (2**2**2**2**2)",
    "a < 2**2**2**2**2 < 3",
    "where(a > 0, 10**10**9, a)",
    "a + (2**1000 >> 990)",
    "a > ~(1 << 10**6)",
    "(4**4**4**4 == 5) | (a > 1)",
]

CHILD = """
import numpy as np
import tarquil
from tarquil.compiler.graph import ExpressionError
""" + LIMIT_MEMORY + """
a = np.arange(5.0)
# Without the bound, the largest of these would run for hours or exhaust the limit;
# the run's own time limit catches the first, a MemoryError the second.
for text in TEXTS:
    try:
        tarquil.evaluate(text, {"a": a})
    except ExpressionError as e:
        assert "exceeds" in str(e) and "bits" in str(e), (text, e)
    else:
        raise AssertionError("accepted: " + text)
print("ok", len(TEXTS))
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc for the limit")
def test_huge_integer_constants_are_refused_at_once_in_little_memory(tmp_path):
    code = f"TEXTS = {HUGE!r}\n" + CHILD
    r = run_python(code, tmp_path, timeout=30)
    assert r.returncode == 0, r.stderr[-3000:]
    assert r.stdout.split() == ["ok", str(len(HUGE))]


@pytest.mark.parametrize("text, want", [
    (f"a + 2**{MAX_FOLD_BITS - 1}", float(2 ** (MAX_FOLD_BITS - 1))),
    ("a + (2**400 * 2**100 >> 499)", 2.0),
    ("a + 1**(10**100) + (-1)**(10**100 + 1)", 0.0),
    ("a + 0**(10**100)", 0.0),
    ("a + (0 << 10**100)", 0.0),
    ("a + 2**-10**100", 0.0),
    (f"a + ((1 << {MAX_FOLD_BITS - 1}) - 1 == 2**{MAX_FOLD_BITS - 1} - 1)", 1.0),
])
def test_constants_within_the_bound_fold_as_python(text, want):
    a = np.zeros(3)
    r = tarquil.evaluate(text, {"a": a})
    assert r.dtype == np.float64 and np.array_equal(r, np.full(3, want))


@pytest.mark.parametrize("text", [
    f"a + 2**{MAX_FOLD_BITS}", f"a + (1 << {MAX_FOLD_BITS})", f"a + -2**{MAX_FOLD_BITS}",
    f"a + (2**{MAX_FOLD_BITS} - 1) * 2"])
def test_the_bound_is_on_the_folded_value(text):
    with pytest.raises(ExpressionError, match="exceeds"):
        tarquil.evaluate(text, {"a": np.zeros(2)})


def test_floats_fold_as_python():
    # Python's own float arithmetic: errors are Python's, and they come at once.
    with pytest.raises(OverflowError):
        tarquil.evaluate("a + 10.0**400", {"a": np.zeros(2)})
    r = tarquil.evaluate("a + 1.5**-10**100", {"a": np.zeros(2)})
    assert np.array_equal(r, np.zeros(2))
