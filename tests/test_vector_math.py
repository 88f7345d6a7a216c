"""Vector math: the switch, the package's setting, and the kernels of every tier.

With the switch off every function is the C library's scalar function, bit for bit
(tests/test_functions.py). In the sleef and fast tiers, special values are checked
against the C library in double precision through ctypes (tests/libm.py; float results
against the double result rounded to float), bit for bit. The fast tier (libmvec) is
checked within 4 units in the last place of the C library over a wide spread of values;
the sleef tier and the default rule against mpmath on a small sample, within NumPy's
bounds (the large measurement is bench/vector_accuracy.py). The numpy tier
(tests/test_numpy_tier.py) is checked against NumPy's ufuncs bit for bit; elsewhere
NumPy's ufuncs are no reference.
"""

import math
import os
import re
import threading

import numpy as np
import pytest

import libm
import tarquil
from asm import make
from calls import FUNCCODES, INF, column, function, instruction, strided, table_of
from subproc import run_python
from tarquil import interpreter

nan = math.nan

VECTOR_UNARY = ["sin", "cos", "tan", "arcsin", "arccos", "arctan", "sinh", "cosh", "tanh",
                "arcsinh", "arccosh", "arctanh", "log", "log1p", "log10", "log2", "exp", "expm1",
                "cbrt", "exp2"]
VECTOR_BINARY = ["arctan2", "hypot"]
VECTOR_KEYS = ([f"{n}_{t}" for t in ("ff", "dd") for n in VECTOR_UNARY]
               + [f"{n}_{t}" for t in ("fff", "ddd") for n in VECTOR_BINARY]
               + ["pow_fff", "pow_ddd"])
C_NAMES = {"arcsin": "asin", "arccos": "acos", "arctan": "atan", "arcsinh": "asinh",
           "arccosh": "acosh", "arctanh": "atanh", "arctan2": "atan2"}

# The tiers of entry points of our own; the default rule (True) and the numpy tier run
# NumPy's loops too.
TIERS = ["sleef", "fast"]
ALL_TIERS = [True, "sleef", "fast", "numpy"]
FOUND = {tier: {k.decode(): v for k, v in interpreter._vector_math_functions(tier).items()}
         for tier in ALL_TIERS}
ANY_FOUND = any(FOUND.values())
needs_vector_math = pytest.mark.skipif(
    not ANY_FOUND, reason="vector math is not available here: no entry points were found "
                          "for this processor, or the portable build is in use")
needs_accurate = pytest.mark.skipif(
    not FOUND["sleef"], reason="the sleef tier is not available here (no SLEEF, or the "
                               "portable build)")

# NumPy's bounds, in ulp against the exact value: (float64, float32).
BOUNDS = {
    "sin": (1, 2), "cos": (1, 2), "tan": (1, 4), "arcsin": (1, 4), "arccos": (1, 3),
    "arctan": (1, 3), "sinh": (1, 2), "cosh": (1, 3), "tanh": (2, 2), "arcsinh": (1, 2),
    "arccosh": (1, 2), "arctanh": (1, 2), "log": (1, 4), "log1p": (1, 2), "log10": (1, 4),
    "log2": (1, 3), "exp": (1, 3), "expm1": (1, 3), "arctan2": (1, 1), "hypot": (1, 1),
    "pow": (1, 1), "cbrt": (2, 2), "exp2": (1, 1),
}


def bound(key):
    return BOUNDS[key.rsplit("_", 1)[0]][0 if dtype_of(key) == np.float64 else 1]


def tier_params(keys=None, tiers=TIERS):
    """(key, tier) cases of the tiers that found the key's entry point here, and skipped
    cases for the others."""
    cases = []
    for tier in tiers:
        for key in keys or VECTOR_KEYS:
            marks = [] if key in FOUND[tier] else [pytest.mark.skip(reason=f"{key} is not vectorised "
                                                                           f"in tier {tier!r} here")]
            cases.append(pytest.param(key, tier, marks=marks, id=f"{key}-{tier}"))
    return cases


@pytest.fixture
def vector_on():
    previous = interpreter._set_vector_math("fast" if not FOUND["sleef"] else "sleef")
    yield
    interpreter._set_vector_math(previous)


@pytest.fixture
def tier_on(request):
    """The interpreter's switch set to the case's tier for the test."""
    previous = interpreter._set_vector_math(request.node.callspec.params["tier"])
    yield
    interpreter._set_vector_math(previous)


@pytest.fixture(autouse=True)
def switch_restored():
    # Every test leaves the switch and the package's setting as it found them.
    before, package = interpreter._get_vector_math(), tarquil.get_vector_math()
    yield
    assert interpreter._get_vector_math() == before
    assert tarquil.get_vector_math() == package
    interpreter._set_vector_math(before)
    tarquil.set_vector_math(package)


def program(key, result=0, operands=(1, 2), tempsig="", prefix=(), suffix=()):
    """Expression object whose instructions are `prefix`, key(operands) into `result`,
    then `suffix`. The real powers are the opcodes pow_fff and pow_ddd."""
    if key.startswith("pow_"):
        step = (key, result, operands[0], operands[1])
    else:
        step = instruction(key, result, operands)
    return make(table_of(key)[1:], tempsig, [*prefix, step, *suffix])


def arity(key):
    return len(table_of(key)) - 1


def reference(key, operands):
    """The C library's double-precision results, rounded to the operands' type."""
    name = key.rsplit("_", 1)[0]
    f = libm.function(C_NAMES.get(name, name), np.float64, arity=arity(key))
    with np.errstate(over="ignore"):
        return f(*[a.astype(np.float64) for a in operands]).astype(operands[0].dtype)


def ordinal(x):
    """Each value's position in the ordered representable values (+0 and -0 both 0), as
    Python ints."""
    bits = x.view(np.int64 if x.dtype == np.float64 else np.int32).astype(np.int64)
    magnitude = bits & np.int64(0x7FFFFFFFFFFFFFFF if x.dtype == np.float64 else 0x7FFFFFFF)
    return [int(m) if b >= 0 else -int(m) for b, m in zip(bits, magnitude)]


def ulps(result, expected):
    """Distance in units in the last place; an infinity lies one unit beyond the largest
    finite value. NaN positions count 0."""
    both = ~(np.isnan(result) | np.isnan(expected))
    r, e = np.where(both, result, 0), np.where(both, expected, 0)
    return np.array([abs(a - b) for a, b in zip(ordinal(r), ordinal(e))], dtype=object)


def report(bad, operands, result, expected):
    idx = np.flatnonzero(bad)
    lines = [f"{len(idx)} of {bad.size} elements wrong"]
    for k in idx[:8]:
        ops = ", ".join(repr(a[k]) for a in operands)
        lines.append(f"  ({ops}) -> {result[k]!r}, expected {expected[k]!r}")
    pytest.fail("\n".join(lines))


def check_close(operands, result, expected, tolerance=4):
    """NaN exactly where the reference is NaN; elsewhere within `tolerance` units in the
    last place, and a zero reference met by a zero of its sign."""
    assert result.dtype == expected.dtype and result.shape == expected.shape
    bad = np.isnan(result) != np.isnan(expected)
    bad |= ulps(result, expected) > tolerance
    bad |= (expected == 0) & ((result != 0) | (np.signbit(result) != np.signbit(expected)))
    if bad.any():
        report(bad, operands, result, expected)


def check_exact(operands, result, expected):
    """Special values: NaN where the reference is NaN, the reference's bits where it is an
    infinity or a zero or where an operand is a NaN, an infinity or a zero."""
    special = ~np.isfinite(expected) | (expected == 0)
    for a in operands:
        special |= ~np.isfinite(a) | (a == 0)
    nans = np.isnan(expected)
    width = np.uint64 if expected.dtype == np.float64 else np.uint32
    bad = special & ~nans & (result.view(width) != expected.view(width))
    bad |= nans & ~np.isnan(result)
    check_close(operands, result, expected)
    if bad.any():
        report(bad, operands, result, expected)


MP = {"arcsin": "asin", "arccos": "acos", "arctan": "atan", "arcsinh": "asinh",
      "arccosh": "acosh", "arctanh": "atanh", "arctan2": "atan2", "pow": "power"}


def exact_errors(mpmath, key, operands, result):
    """Errors of `result` in units in the last place of the exact values (mpmath at 160
    bits); a wrong NaN or infinity counts as infinite."""
    name = key.rsplit("_", 1)[0]
    f = (lambda x: mpmath.log(x, 2)) if name == "log2" else \
        (lambda x: mpmath.sign(x) * mpmath.cbrt(abs(x))) if name == "cbrt" else \
        getattr(mpmath, MP.get(name, name))
    fi = np.finfo(result.dtype)
    err = np.zeros(result.size)
    with mpmath.workprec(160):
        for k in range(result.size):
            args = [float(o[k]) for o in operands]
            r = float(result[k])
            try:
                y = None if any(math.isnan(v) for v in args) else f(*map(mpmath.mpf, args))
            except (ValueError, ZeroDivisionError):
                y = None
            if isinstance(y, mpmath.mpc):
                y = y.real if y.imag == 0 else None
            if y is None or mpmath.isnan(y):
                err[k] = 0 if math.isnan(r) else math.inf
                continue
            with np.errstate(over="ignore"):
                rounded = float(np.array(float(y)).astype(result.dtype))
            if math.isinf(rounded) or math.isnan(r):
                err[k] = 0 if r == rounded else math.inf
                continue
            exponent = max(int(mpmath.floor(mpmath.log(abs(y), 2))) if y != 0 else fi.minexp,
                           fi.minexp)
            ulp = mpmath.ldexp(1, exponent - fi.nmant)
            value = (fi.max + float(ulp)) * math.copysign(1, r) if math.isinf(r) else r
            err[k] = float(abs(mpmath.mpf(value) - y) / ulp)
    return err


# ----------------------------------------------------------------------------
# operands

def _tiny(dtype):
    return np.finfo(dtype).smallest_subnormal


def special_values(dtype):
    big = 1e300 if dtype == np.float64 else 1e30
    edge = [710.0, -746.0, 1000.0, -1000.0] if dtype == np.float64 else [89.0, -104.0, 200.0, -200.0]
    values = [0.0, -0.0, INF, -INF, nan, -nan, 1.0, -1.0, 2.0, -2.0, 0.5, -0.5, 3.0, -3.0, 2.5,
              _tiny(dtype), -_tiny(dtype), np.finfo(dtype).tiny, np.finfo(dtype).max,
              -np.finfo(dtype).max, big, -big, 1 / big, *edge]
    return np.array(values, dtype=dtype)


def spread(dtype, rng, count=4000):
    """A wide spread: moderate values, tiny and subnormal ones, huge ones, values near
    multiples of pi and pi/2, and the regions where exp and pow overflow and underflow."""
    dtype = np.dtype(dtype)
    top = 307 if dtype == np.float64 else 37
    if dtype == np.float64:
        edges = [rng.uniform(705, 712, count // 8), rng.uniform(-750, -700, count // 8)]
    else:
        edges = [rng.uniform(85, 92, count // 8), rng.uniform(-106, -85, count // 8)]
    near_pi = (rng.integers(-10**6, 10**6, count // 4) * (math.pi / 2)).astype(dtype)
    # the representable neighbours of those multiples
    steps = rng.integers(-3, 4, near_pi.size)
    raw = near_pi.view(np.int64 if dtype == np.float64 else np.int32)
    near_pi = (raw + steps.astype(raw.dtype)).view(dtype)
    parts = [rng.uniform(-10, 10, count), rng.uniform(-1, 1, count // 4),
             rng.choice([-1, 1], count) * 10.0 ** rng.uniform(-top, top, count),
             rng.choice([-1, 1], count // 8) * rng.integers(1, 2**20, count // 8) * _tiny(dtype),
             *edges]
    return np.concatenate([p.astype(dtype) for p in parts] + [near_pi])


def power_spread(dtype, rng, count=4000):
    """Bases and exponents for pow: positive bases of every size with moderate
    exponents, bases near 1 with huge exponents, results near overflow and in the
    subnormal range, negative bases with integer and other exponents."""
    dtype = np.dtype(dtype)
    top = 1024 if dtype == np.float64 else 128
    low = 1074 if dtype == np.float64 else 149
    q = count // 8
    bases = [10.0 ** rng.uniform(-30, 30, 2 * q), rng.uniform(0, 10, 2 * q),
             1 + rng.uniform(-1e-6, 1e-6, q), np.full(q, 2.0), np.full(q, 2.0),
             -rng.uniform(0, 10, q)]
    exps = [rng.uniform(-10, 10, 2 * q), rng.uniform(-60, 60, 2 * q),
            rng.uniform(-1e7, 1e7, q), rng.uniform(top - 1, top + 1, q),
            rng.uniform(-low - 1, -low + 30, q),
            np.where(rng.random(q) < 0.5, rng.integers(-40, 40, q), rng.uniform(-40, 40, q))]
    return (np.concatenate(bases).astype(dtype), np.concatenate(exps).astype(dtype))


def dtype_of(key):
    return np.dtype(np.float32 if table_of(key)[0] == "f" else np.float64)


def operands_for(key, rng, count=4000):
    dtype = dtype_of(key)
    if key.startswith("pow_"):
        return list(power_spread(dtype, rng, count))
    if arity(key) == 1:
        return [spread(dtype, rng, count)]
    a = spread(dtype, rng, count)
    return [a, rng.permutation(spread(dtype, rng, count))[:a.size]]


def special_operands(key):
    s = special_values(dtype_of(key))
    if arity(key) == 1:
        return [s]
    return [np.repeat(s, s.size), np.tile(s, s.size)]


def call(key, operands):
    return program(key)(*operands)


# ----------------------------------------------------------------------------
# the switch


def in_effect(tier):
    # What a tier gives here: the C library's functions where it has no kernels (a build
    # without SLEEF, the portable build).
    return tier if tier is False or tarquil.vector_math_available(tier) else False


@pytest.mark.parametrize("env, switch, package", [
    (None, False, True), ("1", True, True), ("fast", "fast", "fast"), ("0", False, False),
    ("", False, True), ("off", False, False), ("false", False, False), ("False", False, False),
    ("no", False, False), ("on", True, True), ("TRUE", True, True), ("yes", True, True),
    ("FAST", "fast", "fast"), ("sleef", "sleef", "sleef"), ("NumPy", "numpy", "numpy"),
])
def test_settings_at_load_follow_TARQUIL_VECTOR_MATH(tmp_path, env, switch, package):
    # The interpreter's own switch is off unless asked for; the package's setting is the
    # accurate tier unless asked otherwise, and says which tier is in effect.
    code = ("import warnings\nwarnings.simplefilter('error')\n"
            "import tarquil\nfrom tarquil import interpreter as vm\n"
            "print(repr(vm._get_vector_math()), repr(tarquil.get_vector_math()), "
            "repr(vm._set_vector_math(False)), repr(vm._get_vector_math()))")
    out = run_python(code, tmp_path, TARQUIL_VECTOR_MATH=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == [repr(switch), repr(in_effect(package)), repr(switch), "False"]


@pytest.mark.parametrize("env", ["maybe", "2", "accurate tier"])
def test_an_unknown_TARQUIL_VECTOR_MATH_warns_and_keeps_the_default(tmp_path, env):
    code = ("import warnings\n"
            "with warnings.catch_warnings(record=True) as w:\n"
            "    warnings.simplefilter('always')\n"
            "    import tarquil\n"
            "print([str(x.message) for x in w if x.category is RuntimeWarning])\n"
            "print(repr(tarquil.config.vectormath.current()))")
    out = run_python(code, tmp_path, TARQUIL_VECTOR_MATH=env)
    assert out.returncode == 0, out.stderr
    warned, setting = out.stdout.splitlines()
    assert f"TARQUIL_VECTOR_MATH={env!r} ignored" in warned and "fast" in warned
    assert setting == "True"


def test_get_vector_math_gives_the_tier_in_effect():
    # A tier without kernels here runs the C library: get_vector_math says so, and
    # set_vector_math returns what get_vector_math gave.
    previous = tarquil.set_vector_math(True)
    try:
        for tier in (True, "fast", "sleef", "numpy", False):
            tarquil.set_vector_math(tier)
            assert tarquil.get_vector_math() == in_effect(tier)
            assert tarquil.set_vector_math(tier) == in_effect(tier)
    finally:
        tarquil.set_vector_math(previous)


def test_set_vector_math_returns_the_previous_setting():
    first = tarquil.set_vector_math(True)
    assert tarquil.set_vector_math("fast") is in_effect(True)
    assert tarquil.set_vector_math(0) == in_effect("fast")
    assert tarquil.set_vector_math(False) is False
    assert tarquil.get_vector_math() is False
    tarquil.set_vector_math(first)
    switch = interpreter._set_vector_math(1)
    assert interpreter._set_vector_math("fast") is True
    assert interpreter._get_vector_math() == "fast"
    assert interpreter._set_vector_math(None) == "fast"
    assert interpreter._get_vector_math() is False
    interpreter._set_vector_math(switch)


@pytest.mark.parametrize("bad", ["on", "Fast", "", "NumPy", "accurate", b"fast"])
def test_a_setting_that_is_no_tier_is_refused(bad):
    # Strings other than the tiers' names are errors, not truth values; other objects
    # count by their truth value, as before (bytes included).
    if isinstance(bad, bytes):
        assert interpreter._set_vector_math(bad) is False
        assert interpreter._set_vector_math(False) is True
        return
    message = "False, True, 'fast', 'sleef' or 'numpy'"
    for f in (tarquil.set_vector_math, interpreter._set_vector_math,
              interpreter._vector_math_functions, interpreter._vector_math_kernels,
              tarquil.vector_math_kernels):
        with pytest.raises(ValueError, match=message):
            f(bad)
    with pytest.raises(ValueError, match=message):
        function("sin_dd")(np.ones(3), ex_uses_vml=False, vector_math=bad)
    with pytest.raises(ValueError):
        with tarquil.vector_math(bad):
            pass
    assert interpreter._get_vector_math() is False


def test_module_switch_takes_one_argument():
    with pytest.raises(TypeError):
        interpreter._set_vector_math()
    with pytest.raises(TypeError):
        interpreter._set_vector_math(True, False)


@pytest.mark.parametrize("start", [False, True, "fast"])
def test_context_restores_the_previous_setting(start):
    tarquil.set_vector_math(start)
    with tarquil.vector_math():
        assert tarquil.get_vector_math() is in_effect(True)
        with tarquil.vector_math(False):
            assert tarquil.get_vector_math() is False
        with tarquil.vector_math("fast"):
            assert tarquil.get_vector_math() == in_effect("fast")
        assert tarquil.get_vector_math() is in_effect(True)
    assert tarquil.get_vector_math() == in_effect(start)
    with pytest.raises(ZeroDivisionError):
        with tarquil.vector_math():
            raise ZeroDivisionError
    assert tarquil.get_vector_math() == in_effect(start)
    # the package's setting is its own: the interpreter's switch stays off
    assert interpreter._get_vector_math() is False
    tarquil.set_vector_math(True)


def test_use_vml_keeps_its_value(vector_on):
    assert interpreter.use_vml is False


SYMBOL = {
    "sleef": re.compile(r"Sleef_(?P<c>\w+?)(?P<t>[df])(?P<lanes>\d+)_(?P<acc>u10|u05|u35)(?P<level>avx2|avx512f)"
                     r"|_ZGV(?P<mlevel>d)N(?P<mlanes>\d+)(?P<ops>v+)_(?P<mc>\w+)"),
    "fast": re.compile(r"_ZGV(?P<mlevel>[de])N(?P<mlanes>\d+)(?P<ops>v+)_(?P<mc>\w+)"),
}
SLEEF_ULP = {"u05": 0.5, "u10": 1.0, "u35": 3.5}


@pytest.mark.parametrize("tier", TIERS)
def test_availability_and_the_entry_points_found(tier):
    assert tarquil.vector_math_available(tier) is bool(FOUND[tier])
    assert tarquil.vector_math_available(False) is False
    assert set(FOUND[tier]) <= set(VECTOR_KEYS)
    levels = set()
    for key, symbol in FOUND[tier].items():
        m = SYMBOL[tier].fullmatch(symbol)
        assert m, symbol
        single = table_of(key)[0] == "f"
        name = key.rsplit("_", 1)[0]
        c_name = C_NAMES.get(name, name)
        if m["mlevel"]:
            level, bits = m["mlevel"], {"e": 512, "d": 256}[m["mlevel"]]
            assert int(m["mlanes"]) == bits // (32 if single else 64), symbol
            assert len(m["ops"]) == arity(key), symbol
            assert m["mc"] == c_name + ("f" if single else ""), symbol
            # the accurate tier takes libmvec only in float32, where it measured well
            # inside the bound
            assert tier == "fast" or (single and bound(key) >= 2), symbol
        else:
            bits = {"avx2": 256, "avx512f": 512}[m["level"]]
            # a float function may run on the double-precision kernel of its lanes
            # widened to double
            wide = single and m["t"] == "d"
            assert int(m["lanes"]) == bits // (32 if single and not wide else 64), symbol
            assert m["c"] == c_name and m["t"] in (("f", "d") if single else ("d",)), symbol
            assert not wide or m["acc"] == "u10", symbol
            # SLEEF's documented bound meets NumPy's
            assert SLEEF_ULP[m["acc"]] <= bound(key), symbol
        levels.add(bits)
    assert len(levels) <= 1
    if FOUND["sleef"] and FOUND["fast"]:
        # the sleef tier vectorises the functions of the fast one, but for those where
        # the C library is within the bound and faster than every vector kernel
        assert set(FOUND["sleef"]) <= set(FOUND["fast"])
        assert len(FOUND["sleef"]) >= len(FOUND["fast"]) - 4


def test_portable_build_has_no_vector_math_and_the_switch_changes_nothing(tmp_path):
    code = f"""
import numpy as np
import tarquil
from tarquil import interpreter as vm
ops = {{k.decode(): v for k, v in vm.opcodes.items()}}
codes = {{k.decode(): v for d in (vm.funccodes, vm.extra_funccodes) for k, v in d.items()}}
x = np.linspace(-3, 3, 1500)
ok = not tarquil.vector_math_available("sleef") and not tarquil.vector_math_available("fast")
ok = ok and vm._vector_math_functions("sleef") == {{}} and vm._vector_math_functions("fast") == {{}}
# NumPy's kernels are NumPy's: the default rule keeps them, and has no others
ok = ok and all(k in ("numpy", "libm") for k in tarquil.vector_math_kernels().values())
for key in {VECTOR_KEYS!r}:
    t = key.rsplit("_", 1)[1]
    a = x.astype(t[0])
    if key.startswith("pow_"):
        words, args = [ops[key], 0, 1, 2], (np.abs(a), a)
    elif len(t) == 2:
        words, args = [ops["func_" + t + "n"], 0, 1, codes[key]], (a,)
    else:
        words, args = [ops["func_" + t + "n"], 0, 1, 2, 0, codes[key], 0, 0], (a, a[::-1])
    f = vm.Tarquil(t[1:].encode(), b"", bytes(words))
    off = f(*args, ex_uses_vml=0, vector_math=False)
    for tier in ("sleef", "fast"):
        vm._set_vector_math(tier)
        ok = ok and f(*args).tobytes() == off.tobytes()
    vm._set_vector_math(True)
    if tarquil.vector_math_kernels()[key] == "libm":
        ok = ok and f(*args).tobytes() == off.tobytes()
print(ok)
"""
    out = run_python(code, tmp_path, TARQUIL_ISA="baseline", TARQUIL_VECTOR_MATH="1")
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["True"]


@needs_vector_math
def test_avx2_cap_selects_the_avx2_entry_points(tmp_path):
    # Where AVX-512 is in use, TARQUIL_ISA=avx2 falls back to the AVX2 entry points.
    code = ("from tarquil import interpreter as vm\n"
            "s = list(vm._vector_math_functions('sleef').values()) + list(vm._vector_math_functions('fast').values())\n"
            "print(all(x.startswith('_ZGVd') or x.endswith('avx2') for x in s), len(s) > 0)")
    out = run_python(code, tmp_path, TARQUIL_ISA="avx2")
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["True", "True"]


def _sin_program_text():
    return ("import numpy as np\nfrom tarquil import interpreter as vm\n"
            f"f = vm.Tarquil(b'd', b'', bytes([{interpreter.opcodes[b'func_ddn']}, 0, 1, "
            f"{FUNCCODES['sin_dd']}]))\n"
            "print(f(np.linspace(-20, 20, 5001)).tobytes().hex())")


@pytest.mark.parametrize("env, tier", [("1", True), ("fast", "fast"), ("sleef", "sleef")])
def test_switch_at_load_gives_the_vector_results(tmp_path, env, tier):
    if "sin_dd" not in FOUND[tier]:
        pytest.skip(f"sin_dd is not vectorised in tier {tier!r} here")
    out = run_python(_sin_program_text(), tmp_path, TARQUIL_VECTOR_MATH=env)
    assert out.returncode == 0, out.stderr
    x = np.linspace(-20, 20, 5001)
    off = function("sin_dd")(x)
    on = function("sin_dd")(x, ex_uses_vml=False, vector_math=tier)
    assert on.tobytes() != off.tobytes()  # the test can tell the two apart
    assert out.stdout.strip() == on.tobytes().hex()


@needs_vector_math
def test_a_call_that_names_its_tier_ignores_the_switch():
    x = np.linspace(-20, 20, 5001)
    f = function("sin_dd")
    results = {}
    for tier in [False, *[t for t in TIERS if FOUND[t]]]:
        results[tier] = f(x, ex_uses_vml=False, vector_math=tier)
        for switch in [False, *TIERS]:
            interpreter._set_vector_math(switch)
            assert f(x, ex_uses_vml=False, vector_math=tier).tobytes() == results[tier].tobytes()
            # None counts as absent: the switch decides
            expected = f(x, ex_uses_vml=False, vector_math=switch)
            assert f(x, ex_uses_vml=False, vector_math=None).tobytes() == expected.tobytes()
        interpreter._set_vector_math(False)
    assert f(x).tobytes() == results[False].tobytes()
    assert len({r.tobytes() for r in results.values()}) == len(results)


@needs_vector_math
@pytest.mark.parametrize("threads", [1, 4])
def test_a_call_reads_the_switch_once(threads):
    # While another thread flips the switch, every result is wholly the scalar one or
    # wholly a tier's: no call mixes kinds of kernels between blocks, nor between the
    # workers of a parallel evaluation.
    previous_threads = interpreter._set_num_threads(threads)
    try:
        for tier in [t for t in TIERS if FOUND[t]]:
            _results_while_flipping(tier)
    finally:
        interpreter._set_num_threads(previous_threads)


def _results_while_flipping(tier):
    x = np.random.default_rng(5).uniform(-100, 100, 2_000_000)
    f = function("sin_dd")
    off = f(x)
    on = f(x, ex_uses_vml=False, vector_math=tier)
    differ = off != on
    assert differ[:1024].any() and differ[-1024:].any()
    stop = threading.Event()

    def flip():
        while not stop.is_set():
            interpreter._set_vector_math(tier if not interpreter._get_vector_math() else False)

    before = interpreter._get_vector_math()
    flipper = threading.Thread(target=flip)
    flipper.start()
    try:
        results = [f(x) for _ in range(8)]
    finally:
        stop.set()
        flipper.join()
        interpreter._set_vector_math(before)
    for r in results:
        assert np.array_equal(r, off) or np.array_equal(r, on)


# ----------------------------------------------------------------------------
# the package's setting

PACKAGE_CASES = [("sin(a)", "sin_dd"), ("exp(a) * 2", "exp_dd"), ("tanh(f)", "tanh_ff"),
                 ("arctan2(a, b)", "arctan2_ddd"), ("a ** 1.7", "pow_ddd"), ("log(f) + 1", "log_ff")]


def _package_inputs():
    rng = np.random.default_rng(21)
    a = rng.uniform(0.01, 30, 3000)
    return {"a": a, "b": rng.uniform(-5, 5, 3000), "f": a.astype(np.float32)}


@pytest.mark.parametrize("setting", [True, "fast", "sleef", "numpy", False])
def test_the_package_evaluates_with_its_setting(setting):
    # Expressions take the package's setting (the accurate tier by default) on every
    # route: a new result, out=, a cached evaluate and a reduction; the interpreter's
    # switch stays off and direct calls keep the C library.
    with tarquil.vector_math(setting):
        _package_evaluations(setting)


def _package_evaluations(setting):
    env = _package_inputs()
    for text, key in PACKAGE_CASES:
        with tarquil.vector_math(False):
            scalar = tarquil.evaluate(text, local_dict=env)
        expected = {}
        for tier in (False, True, "fast", "sleef", "numpy"):
            with tarquil.vector_math(tier):
                expected[tier] = tarquil.evaluate(text, local_dict=env)
        got = tarquil.evaluate(text, local_dict=env)
        assert got.tobytes() == expected[setting].tobytes(), text
        out = np.empty_like(got)
        tarquil.evaluate(text, local_dict=env, out=out)
        assert out.tobytes() == got.tobytes(), text
        total = tarquil.evaluate(f"sum({text})", local_dict=env)
        with np.errstate(all="ignore"):
            assert total == pytest.approx(np.sum(got, dtype=got.dtype), rel=1e-5), text
        if setting == "numpy":
            pass  # NumPy's own kernel may be the C library's (tests/test_numpy_tier.py)
        elif key in FOUND.get(setting, {}):
            assert got.tobytes() != scalar.tobytes(), text  # the tier is in use
        else:
            assert got.tobytes() == scalar.tobytes(), text
    assert interpreter._get_vector_math() is False
    x = env["a"]
    assert function("sin_dd")(x).tobytes() == libm.function("sin")(x).tobytes()


def test_the_package_default_is_the_accurate_tier(tmp_path):
    code = ("import numpy as np, tarquil\n"
            "from tarquil import interpreter as vm\n"
            "x = np.linspace(0.5, 40, 4001)\n"
            "f = vm.Tarquil(b'd', b'', bytes([vm.opcodes[b'func_ddn'], 0, 1, vm.funccodes[b'sin_dd']]))\n"
            "print(tarquil.get_vector_math(), tarquil.evaluate('sin(x)').tobytes() == "
            "f(x, ex_uses_vml=0, vector_math=True).tobytes())")
    out = run_python(code, tmp_path, TARQUIL_VECTOR_MATH=None)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == [str(in_effect(True)), "True"]


@needs_accurate
def test_complex_abs_runs_through_the_vectorised_modulus():
    # abs(z) follows hypot's tier, through the interpreter's own vectorised modulus
    # (tests/test_complex.py), not the hypot kernel of the real parts
    rng = np.random.default_rng(4)
    z = rng.normal(size=5000) * 10.0 ** rng.uniform(-5, 5, 5000) + 1j * rng.normal(size=5000)
    z[:6] = [complex(math.inf, nan), complex(nan, -math.inf), complex(-0.0, 0.0), 3 + 4j, complex(nan, 1), 0j]
    got = tarquil.evaluate("abs(z)")
    parts = [np.ascontiguousarray(z.real), np.ascontiguousarray(z.imag)]
    assert got.tobytes() != function("hypot_ddd")(*parts, ex_uses_vml=False, vector_math=True).tobytes()
    with tarquil.vector_math(False):
        scalar = tarquil.evaluate("abs(z)")
    assert scalar.tobytes() == function("hypot_ddd")(*parts, ex_uses_vml=False, vector_math=False).tobytes()
    assert got[:6].tobytes() == scalar[:6].tobytes()


def test_without_the_accurate_tier_the_package_keeps_the_c_library():
    # A build without SLEEF (or the portable build): the default gives the C library's
    # bits, and libmvec stays available as the opt-in fast tier.
    if FOUND["sleef"] or any(k == "numpy" for k in tarquil.vector_math_kernels().values()):
        pytest.skip("the default rule has kernels here")
    x = _package_inputs()["a"]
    assert tarquil.evaluate("exp(-x) + sin(x)").tobytes() == \
        (libm.function("exp")(-x) + libm.function("sin")(x)).tobytes()
    with tarquil.vector_math("fast"):
        fast = tarquil.evaluate("sin(x)")
    assert (fast.tobytes() != libm.function("sin")(x).tobytes()) is bool(FOUND["fast"])


# ----------------------------------------------------------------------------
# what the switch leaves alone

def _samples(ch):
    values = {"f": [0.0, -0.0, 0.75, -2.5, 3.0, 2.5, 1e30, 1e-40, INF, -INF, nan],
              "d": [0.0, -0.0, 0.75, -2.5, 3.0, 2.5, 1e300, 5e-324, INF, -INF, nan],
              "c": [(0.5, -0.25), (-2.0, 0.0), (0.0, -0.0), (3.0, 4.0), (1.5, 30.0), (INF, nan),
                    (-1.0, 0.0), (1e300, 1e-300)],
              "i": [0, 7, -7, -2**31, 2**31 - 1],
              "l": [0, 7, -7, -2**63, 2**63 - 1, 2**53 + 1]}[ch]
    return column(ch, values * 200)


@pytest.mark.parametrize("key", [k for k in FUNCCODES if k not in VECTOR_KEYS])
def test_other_functions_are_unchanged_by_the_switch(key):
    # Our own kernels and the exact functions (sqrt, absolute, rounding, fmod,
    # nextafter, copysign, ...) give the same bits with the switch on.
    table = table_of(key)
    a = _samples(table[1])
    args = [a] if len(table) == 2 else [a, np.roll(a, 3)]
    f = function(key)
    off = f(*args)
    for tier in [True, *TIERS]:
        assert f(*args, ex_uses_vml=False, vector_math=tier).tobytes() == off.tobytes(), tier


@pytest.mark.parametrize("key", ["sin_dd", "exp_ff", "pow_ddd", "pow_fff", "arctan2_fff"])
@pytest.mark.filterwarnings("ignore:.*encountered in evaluate:RuntimeWarning")   # powers that overflow
def test_switching_off_gives_the_c_library_again(key):
    rng = np.random.default_rng(7)
    ops = [o[:600] for o in operands_for(key, rng)]
    name = key.rsplit("_", 1)[0]
    scalar = libm.function(C_NAMES.get(name, name), dtype_of(key), arity=arity(key))(*ops)
    for tier in [True, "numpy", *TIERS]:
        interpreter._set_vector_math(tier)
        call(key, ops)
        interpreter._set_vector_math(False)
        assert call(key, ops).tobytes() == scalar.tobytes()
    # and in the package
    text = {"pow": "a**b", "arctan2": "arctan2(a, b)"}.get(name, f"{name}(a)")
    with tarquil.vector_math(False):
        got = tarquil.evaluate(text, local_dict=dict(zip("ab", ops)))
    assert got.tobytes() == scalar.tobytes()


# ----------------------------------------------------------------------------
# the vector kernels, against the C library

@pytest.mark.parametrize("key, tier", [p for p in tier_params() if p.values[1] == "fast"])
def test_fast_tier_within_4_ulp_of_the_c_library(key, tier, tier_on):
    rng = np.random.default_rng(sum(map(ord, key)))
    ops = operands_for(key, rng)
    check_close(ops, call(key, ops), reference(key, ops))


@pytest.mark.parametrize("key, tier", tier_params(tiers=["sleef", True]))
def test_accurate_tier_within_the_bounds(key, tier, tier_on):
    # A small sample of the wide spread against mpmath: NumPy's bound of the function
    # and type holds (a small slack covers the double-double rounding of the exact
    # values, far below a unit).
    mpmath = pytest.importorskip("mpmath")
    rng = np.random.default_rng(11 + sum(map(ord, key)))
    ops = [o[:: max(1, o.size // 400)] for o in operands_for(key, rng)]
    name = key.rsplit("_", 1)[0]
    if name in ("exp", "expm1", "sinh", "cosh"):
        # the last binade before overflow, where kernels tend to overflow early
        edge = math.log(float(np.finfo(dtype_of(key)).max)) + (math.log(2) if name != "exp" and name != "expm1" else 0)
        near = np.linspace(edge - 0.8, edge + 0.05, 60)
        ops = [np.concatenate([ops[0], near, -near]).astype(dtype_of(key))]
    got = call(key, ops)
    err = exact_errors(mpmath, key, ops, got)
    worst = int(np.argmax(err))
    assert err[worst] <= bound(key) + 1e-6, (
        f"{err[worst]:.3f} ulp at {[o[worst] for o in ops]} -> {got[worst]!r}")


@pytest.mark.parametrize("key, tier", tier_params())
def test_special_values_are_exact(key, tier, tier_on):
    # NaN stays NaN, infinities, signed zeros, domain errors (NaN) and poles, overflow
    # to infinity and underflow to zero, as the C library gives them.
    ops = special_operands(key)
    check_exact(ops, call(key, ops), reference(key, ops))


@needs_vector_math
@pytest.mark.parametrize("key, operands, expected", [
    ("exp_dd", [1000.0], INF), ("exp_dd", [-1000.0], 0.0), ("exp_ff", [100.0], INF),
    ("sinh_dd", [-1000.0], -INF), ("cosh_ff", [-100.0], INF), ("expm1_dd", [-0.0], -0.0),
    ("log_dd", [0.0], -INF), ("log_ff", [-1.0], nan), ("log_dd", [1.0], 0.0),
    ("arcsin_dd", [2.0], nan), ("arccosh_ff", [0.5], nan), ("arctanh_dd", [-1.0], -INF),
    ("sin_dd", [-0.0], -0.0), ("tan_ff", [-0.0], -0.0), ("sin_dd", [INF], nan),
    ("arctan2_ddd", [-0.0, 1.0], -0.0), ("hypot_ddd", [nan, INF], INF),
    ("pow_ddd", [nan, 0.0], 1.0), ("pow_ddd", [1.0, nan], 1.0), ("pow_ddd", [-0.0, -3.0], -INF),
    ("pow_fff", [-8.0, 1 / 3], nan), ("pow_ddd", [10.0, 309.0], INF), ("pow_fff", [-2.0, 3.0], -8.0),
])
@pytest.mark.parametrize("tier", TIERS)
def test_named_special_cases(key, operands, expected, tier, tier_on):
    dtype = dtype_of(key)
    ops = [np.full(37, v, dtype=dtype) for v in operands]
    r = call(key, ops)
    exp = np.full(37, expected, dtype=dtype)
    assert r.view(f"u{dtype.itemsize}").tolist() == exp.view(f"u{dtype.itemsize}").tolist() or (
        math.isnan(expected) and np.isnan(r).all())


# ----------------------------------------------------------------------------
# the same results in every layout

def _unaligned(a):
    raw = np.empty(a.nbytes + 1, dtype=np.uint8)
    u = raw[1:].view(a.dtype)
    u[...] = a
    return u


def _in_blocks(f, ops, sizes=(1, 7, 1023, 15, 1025, 3, 17, 2049, 33)):
    parts, start, k = [], 0, 0
    while start < ops[0].size:
        n = sizes[k % len(sizes)]
        parts.append(f(*[np.ascontiguousarray(o[start:start + n]) for o in ops]))
        start, k = start + n, k + 1
    return np.concatenate(parts)


def layouts(key, ops):
    """Results of key over ops, whole and in other layouts: name -> result."""
    dtype = ops[0].dtype
    t = "f" if dtype == np.float32 else "d"
    f = program(key)
    out = {"whole": f(*ops), "blocks": _in_blocks(f, ops),
           "strided": f(*[strided(o) for o in ops]), "unaligned": f(*[_unaligned(o) for o in ops])}
    copy = f"copy_{t}{t}"
    if arity(key) == 1:
        # a temporary and register 0 as both operand and result
        out["in place"] = program(key, 2, (2, 0), t, prefix=[(copy, 2, 1)], suffix=[(copy, 0, 2)])(*ops)
        # f(f(a)) with the second call in place on register 0
        out["in place 0"] = program(key, suffix=[instruction(key, 0, (0, 0))])(*ops)
        out["in place 0 expected"] = f(out["whole"])
    else:
        first = program(key, 3, (3, 2), t, prefix=[(copy, 3, 1)], suffix=[(copy, 0, 3)])
        second = program(key, 3, (1, 3), t, prefix=[(copy, 3, 2)], suffix=[(copy, 0, 3)])
        out["in place 1"], out["in place 2"] = first(*ops), second(*ops)
        # a constant operand (a register of step 0), second and first
        step = (lambda r, x, y: (key, r, x, y)) if key.startswith("pow_") else \
            (lambda r, x, y: instruction(key, r, (x, y)))
        c = make(t, "", [step(0, 1, 2)], constants=(ops[1][5],))
        out["constant second"] = c(ops[0])
        out["constant second expected"] = f(ops[0], np.full_like(ops[1], ops[1][5]))
        c = make(t, "", [step(0, 2, 1)], constants=(ops[0][5],))
        out["constant first"] = c(ops[1])
        out["constant first expected"] = f(np.full_like(ops[0], ops[0][5]), ops[1])
    return out


def _same(a, b):
    return a.tobytes() == b.tobytes()


@pytest.mark.parametrize("key, tier", tier_params(tiers=ALL_TIERS))
def test_same_results_in_every_layout(key, tier, tier_on):
    rng = np.random.default_rng(3 + sum(map(ord, key)))
    ops = operands_for(key, rng, count=1000)
    out = layouts(key, ops)
    whole = out.pop("whole")
    for name in [n for n in out if n.endswith(" expected")]:
        expected = out.pop(name)
        assert _same(out.pop(name[:-len(" expected")]), expected), name
    for name, r in out.items():
        assert _same(r, whole), name


@pytest.mark.parametrize("key, tier", tier_params(tiers=ALL_TIERS))
def test_each_lane_is_computed_on_its_own(key, tier, tier_on):
    # An element's result does not depend on its neighbours in the vector (kernels
    # that take a slow path for a whole vector when one lane needs it must give the
    # other lanes the same results): each element alone equals it amid the others, so
    # results do not change with chunking or thread counts.
    rng = np.random.default_rng(17 + sum(map(ord, key)))
    ops = [o[::12] for o in operands_for(key, rng, count=800)]
    whole = call(key, ops)
    f = program(key)
    alone = np.concatenate([f(*[o[k:k + 1] for o in ops]) for k in range(ops[0].size)])
    assert _same(alone, whole)


# One odd lane among ordinary ones: large arguments (beyond each argument range of the
# trigonometric kernels: 15, 125, 1e14 and Payne and Hanek's reduction), values near a
# multiple of pi/2, NaN and infinities. The odd value takes one position of every group
# of 16 elements (a lane of every vector of 16, or of every other vector of 8 or 4):
# the first lane, lanes inside and at the end of vectors of each width; the short last
# vector has one too.
_HALF_PI_MULTIPLE = 2**20 * (math.pi / 2)
LANE_ODD = {
    np.dtype(np.float64): [1e15, -1e15, 1e300, 5.8e8, 582319712.8330464, 1e14, 20.0, -15.0,
                           _HALF_PI_MULTIPLE, np.nextafter(_HALF_PI_MULTIPLE, 0), INF, nan],
    np.dtype(np.float32): [1e15, 3e38, 5.8e8, 200.0, -125.0, 20.0, 39000.0,
                           float(np.float32(_HALF_PI_MULTIPLE)), INF, nan],
}
LANE_POSITIONS = [0, 1, 3, 7, 8, 15]
LANE_COUNT = 16 * 256 + 5


def lane_contexts(key):
    """The ordinary operands that the odd lanes go among: small values in the function's
    domain, tiny ones of either sign, and for sin, cos and tan also moderate ones (10 to
    1e9, the medium range)."""
    rng = np.random.default_rng(sum(map(ord, key)))
    dtype, name = dtype_of(key), key.rsplit("_", 1)[0]
    low = 1.1 if name == "arccosh" else 0.1

    def signed(exponents):
        return rng.choice([-1, 1], LANE_COUNT) * 10.0 ** exponents

    contexts = [[rng.uniform(low, low + 0.85, LANE_COUNT) for _ in range(arity(key))],
                [signed(rng.uniform(-6, -3, LANE_COUNT)) for _ in range(arity(key))]]
    if name in ("sin", "cos", "tan"):
        contexts.append([signed(rng.uniform(1, 9, LANE_COUNT))])
    return [[o.astype(dtype) for o in c] for c in contexts]


def lane_mismatches(key, position):
    """Where the odd lanes at `position` (of every 16) make a difference: their results
    against those of the odd lanes on their own (all of them together, and the first
    alone in an array of one element), and the others' results against the context
    without them. Runs in the current tier."""
    f = program(key)
    dtype = dtype_of(key)
    width = np.uint64 if dtype == np.float64 else np.uint32
    odd = np.zeros(LANE_COUNT, bool)
    odd[position::16] = True
    bad = []
    with np.errstate(all="ignore"):
        for context in lane_contexts(key):
            plain = f(*context).view(width)
            for value in LANE_ODD[dtype]:
                for side in range(arity(key)):
                    ops = [c.copy() for c in context]
                    ops[side][odd] = value
                    r = f(*ops).view(width)
                    together = f(*[o[odd] for o in ops]).view(width)
                    alone = f(*[o[position:position + 1] for o in ops]).view(width)
                    if not np.array_equal(r[odd], together) or r[position] != alone[0]:
                        bad.append(f"{value!r} (operand {side + 1}) differs from itself alone")
                    changed = np.flatnonzero(~odd & (r != plain))
                    if changed.size:
                        bad.append(f"{value!r} (operand {side + 1}) changes {changed.size} neighbours, "
                                   f"at {[tuple(float(o[k]) for o in ops) for k in changed[:3]]}")
    return bad


@pytest.mark.parametrize("position", LANE_POSITIONS)
@pytest.mark.parametrize("key, tier", tier_params(tiers=ALL_TIERS))
def test_an_odd_lane_changes_nothing_but_itself(key, tier, position, tier_on):
    # A large argument, a NaN or an infinity in one lane neither changes the results of
    # the other lanes of its vector (kernels that reduce the arguments of a whole vector
    # one way, chosen by its largest lane) nor gets a result other than it gets alone.
    assert lane_mismatches(key, position) == []


def level_in_use():
    """The instruction-set level whose entry points this process found: "avx512", "avx2"
    or "none"."""
    symbols = [s for tier in TIERS for s in FOUND[tier].values()]
    if any(s.startswith("_ZGVe") or s.endswith("avx512f") for s in symbols):
        return "avx512"
    if any(s.startswith("_ZGVd") or s.endswith("avx2") for s in symbols):
        return "avx2"
    return "none"


@pytest.mark.parametrize("level, isa", [("avx512", None), ("avx2", "avx2"), ("baseline", "baseline")])
def test_an_odd_lane_changes_nothing_but_itself_at_every_level(tmp_path, level, isa):
    # The same check in a process of each instruction-set level, every function, tier
    # and position (a level the processor or the build lacks is skipped).
    code = (f"import sys\nsys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})\n"
            "import test_vector_math as t\nfrom tarquil import interpreter as vm\n"
            "print('level', t.level_in_use())\n"
            "for tier in t.TIERS:\n"
            "    vm._set_vector_math(tier)\n"
            "    for key in [k for k in t.VECTOR_KEYS if k in t.FOUND[tier]]:\n"
            "        for p in t.LANE_POSITIONS:\n"
            "            for line in t.lane_mismatches(key, p):\n"
            "                print(tier, key, p, line)\n"
            "vm._set_vector_math(False)\n")
    out = run_python(code, tmp_path, TARQUIL_ISA=isa)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    found = lines[0].split()[1]
    if level != "baseline" and found != level:
        pytest.skip(f"no vector kernels of level {level} here (found: {found})")
    assert lines[1:] == []


@pytest.mark.parametrize("key, tier", tier_params([f"{n}_{t}" for t in ("dd", "ff") for n in ("sin", "cos", "tan")],
                                                 ALL_TIERS))
def test_thread_count_does_not_change_results(key, tier, tier_on):
    # A non-contiguous input with arguments of every size: 1 and 4 threads cut it into
    # vectors at other places, and give the same bits.
    rng = np.random.default_rng(9)
    top = 17 if dtype_of(key) == np.float64 else 30
    m = (rng.choice([-1, 1], (400, 4003)) * 10.0 ** rng.uniform(-2, top, (400, 4003))).astype(dtype_of(key))
    m = m[:, 1::2]
    f = program(key)
    previous = interpreter._set_num_threads(1)
    try:
        one = f(m)
        interpreter._set_num_threads(4)
        four = f(m)
    finally:
        interpreter._set_num_threads(previous)
    assert _same(one, four)


@needs_vector_math
@pytest.mark.parametrize("length", [1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 1023, 1024, 1025])
@pytest.mark.parametrize("tier", ALL_TIERS)
def test_blocks_of_any_length(length, tier, tier_on):
    # Short arrays (a tail of every vector width) and in a reduction: the sum of
    # the results in order, through the reduction route.
    rng = np.random.default_rng(length)
    for key in ["sin_dd", "exp_ff", "arctan2_ddd", "pow_fff"]:
        ops = [o[:length] for o in operands_for(key, rng, count=length + 8)]
        r = call(key, ops)
        whole = call(key, [np.concatenate([o, o]) for o in ops])[:length]
        assert _same(r, whole), key
    a = rng.uniform(-5, 5, length)
    total = make("d", "d", [("func_ddn", 2, 1, FUNCCODES["sin_dd"]), ("sum_ddn", 0, 2, 255)])
    values = function("sin_dd")(a)
    assert total(a)[()] == np.cumsum(values)[-1]


@needs_vector_math
@pytest.mark.parametrize("tier", TIERS)
def test_a_program_without_inputs_uses_the_vector_kernels(tier, tier_on):
    x = np.linspace(-20, 20, 41)
    expected = function("sin_dd")(x)
    for v, e in zip(x, expected):
        c = make("", "", [("func_ddn", 0, 1, FUNCCODES["sin_dd"])], constants=(float(v),))
        assert c()[()] == e
