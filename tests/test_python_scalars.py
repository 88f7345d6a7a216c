"""Python scalars that are inputs of the program (variables, not literals) behave as
the same values written literally, and as NumPy treats them: integer powers wrap,
Python ints compare and serve as conditions, an int beyond an array's dtype compares
exactly, the integers computed from them keep the bound of folded constants, and an
int too large for an array's dtype raises OverflowError, however long it is."""

import numpy as np
import pytest

import tarquil
from tarquil.compiler.names import MAX_FOLD_BITS
from subproc import LIMIT_MEMORY, run_python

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


# Operations on Python int variables whose result (or operand) exceeds the bound, each
# with its variables: every one is refused with an ExpressionError before any of it is
# computed, on the first call and on the cached one.
BEYOND_THE_BOUND = [
    ("a * p ** p ** p", {"p": 10}),
    ("a + (p << q)", {"p": 10, "q": 2**40}),
    ("a + pow(p, q)", {"p": 3, "q": 10**9}),
    ("a < -p ** q", {"p": 7, "q": 10**8}),
    ("where(a > 0, p ** q, a)", {"p": 10, "q": 10**9}),
    ("sum(a * (p << q))", {"p": 1, "q": 10**12}),
    ("i + (p ** q >> q)", {"p": 2, "q": 10**10}),
    ("a + (~(p << q) > 0)", {"p": -1, "q": 10**15}),
    ("a + complex(p ** q, 1)", {"p": 5, "q": 10**9}),
    ("a + (p if p ** q else 1)", {"p": 2, "q": 10**12}),
    ("a + (p * p * p)", {"p": 2**200}),
    ("a + (p + 1)", {"p": 2**600}),
    ("a + p ** q", {"p": 2.5, "q": 10**200}),
    ("a + (-p) ** q", {"p": 2, "q": MAX_FOLD_BITS}),
    ("a + (p << q)", {"p": 3, "q": MAX_FOLD_BITS - 1}),
]

BOUND_CHILD = """
import numpy as np
import tarquil
from tarquil.compiler.graph import ExpressionError
""" + LIMIT_MEMORY + """
env = {"a": np.ones(3), "i": np.arange(3)}
for text, names in CASES:
    for call in (1, 2):
        try:
            tarquil.evaluate(text, dict(env, **names))
        except ExpressionError as e:
            ok = "exceeds" in str(e) and "bits" in str(e)
            print("refused" if ok else "wrong message: " + str(e))
        except BaseException as e:
            print(type(e).__name__)
        else:
            print("accepted")
"""


def test_integers_computed_from_python_int_variables_keep_the_bound(tmp_path):
    # In a child process with a time limit: computing one of these would not end.
    r = run_python(f"CASES = {BEYOND_THE_BOUND!r}\n" + BOUND_CHILD, tmp_path, timeout=60)
    assert r.returncode == 0, r.stderr[-3000:]
    got = r.stdout.split("\n")[:-1]
    want = [(text, "refused") for text, _ in BEYOND_THE_BOUND for _ in (1, 2)]
    assert list(zip([t for t, _ in want], got)) == want


@pytest.mark.parametrize("text, names", [
    ("a * p ** 3", {"p": 10}),
    ("a * p ** q", {"p": 10, "q": 3}),
    ("a + (p << q)", {"p": 1, "q": 500}),
    ("a + (p << q)", {"p": -3, "q": MAX_FOLD_BITS - 2}),
    ("a + (-p) ** q", {"p": 2, "q": MAX_FOLD_BITS - 1}),
    ("i + (p ** q >> r)", {"p": 2, "q": MAX_FOLD_BITS - 1, "r": MAX_FOLD_BITS - 3}),
    ("i + (p ** q - p ** q + 7)", {"p": 3, "q": 320}),
    ("(i < p ** q) & (a > 0)", {"p": 2, "q": MAX_FOLD_BITS - 1}),
    ("a + p ** -q", {"p": 10, "q": 10**100}),
    ("i + p ** q", {"p": -1, "q": 10**100 + 1}),
    ("i + (p << q)", {"p": 0, "q": 10**100}),
])
def test_integers_within_the_bound_compute_as_python(text, names):
    env = dict({"a": np.ones(3), "i": np.arange(3)}, **names)
    want = eval(text, {}, env)   # NumPy with the same Python ints
    for _ in range(2):   # compiled, then cached
        got = tarquil.evaluate(text, env)
        assert got.dtype == want.dtype and np.array_equal(got, want), (text, got)


LONG = 10**5000   # more digits than Python writes out by default


TOO_LARGE = [   # text, dtype of x, value of p, and the bits that the message names
    ("x + p", "i8", LONG, LONG.bit_length()),
    ("x * p", "i4", -LONG, LONG.bit_length()),
    ("x ** p", "u1", LONG, LONG.bit_length()),
    ("where(x > 0, p, x)", "i8", LONG, LONG.bit_length()),
    ("where(x > 0, x, p)", "i2", 2**200, 201),
    ("x - (p >> 100)", "i8", 2**400, 301),
    ("x + " + hex(LONG), "i8", 0, LONG.bit_length()),
]


@pytest.mark.parametrize("text, dt, p, bits", TOO_LARGE,
                         ids=[f"{t[:20]}-{d}" for t, d, _, _ in TOO_LARGE])
def test_python_ints_too_large_for_an_integer_array_raise_overflow_naming_their_size(
        text, dt, p, bits):
    x = np.arange(3, dtype=dt)
    message = f"^Python integer of {bits} bits out of bounds for {x.dtype}$"
    with pytest.raises(OverflowError, match=message):
        tarquil.evaluate(text, {"x": x, "p": p})


@pytest.mark.parametrize("text, dt, p", [
    ("x + p", "u1", 300), ("x - p", "u4", -1), ("x * p", "i1", -129), ("x ** p", "i2", 2**15)])
def test_short_python_ints_out_of_bounds_raise_numpy_s_overflow(text, dt, p):
    x = np.arange(1, 3, dtype=dt)
    with pytest.raises(OverflowError) as e:
        eval(text, {}, {"x": x, "p": p})
    with pytest.raises(OverflowError, match=f"^{e.value}$"):
        tarquil.evaluate(text, {"x": x, "p": p})
    # digits are written out up to ints of some length
    with pytest.raises(OverflowError, match=f"^Python integer {2**100} out of bounds"):
        tarquil.evaluate(text, {"x": x, "p": 2**100})


def test_where_wraps_python_ints_of_int64_or_uint64_as_numpy():
    for dt in ("i1", "u1", "i4", "u4", "i8"):
        x = np.arange(3, dtype=dt)
        for p in (300, -300, 2**63, 2**64 - 1, -2**63):
            want = np.where(x > 0, p, x)
            for text in ("where(x > 0, p, x)", f"where(x > 0, {p}, x)"):
                got = tarquil.evaluate(text, {"x": x, "p": p})
                assert got.dtype == want.dtype and np.array_equal(got, want), (dt, p, text)
