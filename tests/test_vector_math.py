"""Vector math: the switch, and the vector kernels it turns on.

With the switch off every function is the C library's scalar function, bit for bit
(tests/test_functions.py). With it on, the vectorised functions are checked against the
C library in double precision through ctypes (tests/libm.py; float results against the
double result rounded to float): within 4 units in the last place over a wide spread
of values, exactly on special values. NumPy's ufuncs are no reference: they have SIMD
kernels of their own.
"""

import math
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
                "arcsinh", "arccosh", "arctanh", "log", "log1p", "log10", "log2", "exp", "expm1"]
VECTOR_BINARY = ["arctan2", "hypot"]
VECTOR_KEYS = ([f"{n}_{t}" for t in ("ff", "dd") for n in VECTOR_UNARY]
               + [f"{n}_{t}" for t in ("fff", "ddd") for n in VECTOR_BINARY]
               + ["pow_fff", "pow_ddd"])
C_NAMES = {"arcsin": "asin", "arccos": "acos", "arctan": "atan", "arcsinh": "asinh",
           "arccosh": "acosh", "arctanh": "atanh", "arctan2": "atan2"}

FOUND = {k.decode(): v for k, v in interpreter._vector_math_functions().items()}
needs_vector_math = pytest.mark.skipif(
    not FOUND, reason="vector math is not available here: no libmvec entry points were found "
                      "for this processor, or the portable build is in use")


@pytest.fixture
def vector_on():
    with tarquil.vector_math():
        yield


@pytest.fixture(autouse=True)
def switch_restored():
    # Every test leaves the switch as it found it.
    before = interpreter._get_vector_math()
    yield
    assert interpreter._get_vector_math() == before
    interpreter._set_vector_math(before)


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


@pytest.mark.parametrize("env, expected", [(None, False), ("1", True), ("0", False), ("", False)])
def test_switch_at_load_is_off_unless_TARQUIL_VECTOR_MATH_is_1(tmp_path, env, expected):
    code = ("import tarquil\nfrom tarquil import interpreter as vm\n"
            "print(vm._get_vector_math(), tarquil.set_vector_math(False), vm._get_vector_math())")
    out = run_python(code, tmp_path, TARQUIL_VECTOR_MATH=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == [str(expected), str(expected), "False"]


def test_set_vector_math_returns_the_previous_setting():
    first = tarquil.set_vector_math(True)
    assert tarquil.set_vector_math(True) is True
    assert tarquil.set_vector_math(0) is True
    assert tarquil.set_vector_math(False) is False
    assert interpreter._set_vector_math(1) is False
    assert interpreter._get_vector_math() is True
    tarquil.set_vector_math(first)


def test_module_switch_takes_one_argument():
    with pytest.raises(TypeError):
        interpreter._set_vector_math()
    with pytest.raises(TypeError):
        interpreter._set_vector_math(True, False)


@pytest.mark.parametrize("start", [False, True])
def test_context_restores_the_previous_setting(start):
    tarquil.set_vector_math(start)
    with tarquil.vector_math():
        assert interpreter._get_vector_math() is True
        with tarquil.vector_math(False):
            assert interpreter._get_vector_math() is False
        assert interpreter._get_vector_math() is True
    assert interpreter._get_vector_math() is start
    with pytest.raises(ZeroDivisionError):
        with tarquil.vector_math():
            1 / 0
    assert interpreter._get_vector_math() is start
    tarquil.set_vector_math(False)


def test_use_vml_keeps_its_value(vector_on):
    assert interpreter.use_vml is False


def test_availability_and_the_entry_points_found():
    assert tarquil.vector_math_available() is bool(FOUND)
    assert set(FOUND) <= set(VECTOR_KEYS)
    levels = set()
    for key, symbol in FOUND.items():
        m = re.fullmatch(r"_ZGV([de])N(\d+)(v+)_(\w+)", symbol)
        assert m, symbol
        level, lanes, operands, c_name = m.groups()
        levels.add(level)
        single = table_of(key)[0] == "f"
        bits = {"e": 512, "d": 256}[level]
        assert int(lanes) == bits // (32 if single else 64), symbol
        assert len(operands) == arity(key), symbol
        name = key.rsplit("_", 1)[0]
        assert c_name == C_NAMES.get(name, name) + ("f" if single else ""), symbol
    assert len(levels) <= 1


def test_portable_build_has_no_vector_math_and_the_switch_changes_nothing(tmp_path):
    code = f"""
import numpy as np
import tarquil
from tarquil import interpreter as vm
ops = {{k.decode(): v for k, v in vm.opcodes.items()}}
codes = {{k.decode(): v for k, v in vm.funccodes.items()}}
x = np.linspace(-3, 3, 1500)
ok = not tarquil.vector_math_available() and vm._vector_math_functions() == {{}}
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
    off = f(*args)
    with tarquil.vector_math():
        on = f(*args)
    ok = ok and on.tobytes() == off.tobytes()
print(ok)
"""
    out = run_python(code, tmp_path, TARQUIL_ISA="baseline", TARQUIL_VECTOR_MATH="1")
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["True"]


@needs_vector_math
def test_avx2_cap_selects_the_avx2_entry_points(tmp_path):
    # Where AVX-512 is in use, TARQUIL_ISA=avx2 falls back to the AVX2 entry points.
    code = ("from tarquil import interpreter as vm\n"
            "print(sorted(set(s[:5] for s in vm._vector_math_functions().values())))")
    out = run_python(code, tmp_path, TARQUIL_ISA="avx2")
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "['_ZGVd']"


@needs_vector_math
def test_switch_at_load_gives_the_vector_results(tmp_path):
    code = ("import numpy as np\nfrom tarquil import interpreter as vm\n"
            f"f = vm.Tarquil(b'd', b'', bytes([{interpreter.opcodes[b'func_ddn']}, 0, 1, "
            f"{FUNCCODES['sin_dd']}]))\n"
            "print(f(np.linspace(-20, 20, 5001)).tobytes().hex())")
    out = run_python(code, tmp_path, TARQUIL_VECTOR_MATH="1")
    assert out.returncode == 0, out.stderr
    x = np.linspace(-20, 20, 5001)
    off = function("sin_dd")(x)
    with tarquil.vector_math():
        on = function("sin_dd")(x)
    assert on.tobytes() != off.tobytes()  # the test can tell the two apart
    assert out.stdout.strip() == on.tobytes().hex()


@needs_vector_math
@pytest.mark.parametrize("threads", [1, 4])
def test_a_call_reads_the_switch_once(threads):
    # While another thread flips the switch, every result is wholly the scalar one or
    # wholly the vector one: no call mixes the two kinds of kernels between blocks,
    # nor between the workers of a parallel evaluation.
    previous_threads = interpreter._set_num_threads(threads)
    try:
        _results_while_flipping()
    finally:
        interpreter._set_num_threads(previous_threads)


def _results_while_flipping():
    x = np.random.default_rng(5).uniform(-100, 100, 2_000_000)
    f = function("sin_dd")
    off = f(x)
    with tarquil.vector_math():
        on = f(x)
    differ = off != on
    assert differ[:1024].any() and differ[-1024:].any()
    stop = threading.Event()

    def flip():
        while not stop.is_set():
            interpreter._set_vector_math(not interpreter._get_vector_math())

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
    with tarquil.vector_math():
        on = f(*args)
    assert on.tobytes() == off.tobytes()


@pytest.mark.parametrize("key", ["sin_dd", "exp_ff", "pow_ddd", "pow_fff", "arctan2_fff"])
def test_switching_off_gives_the_c_library_again(key):
    rng = np.random.default_rng(7)
    ops = [o[:600] for o in operands_for(key, rng)]
    name = key.rsplit("_", 1)[0]
    scalar = libm.function(C_NAMES.get(name, name), dtype_of(key), arity=arity(key))(*ops)
    with tarquil.vector_math():
        call(key, ops)
    assert call(key, ops).tobytes() == scalar.tobytes()


# ----------------------------------------------------------------------------
# the vector kernels, against the C library

@needs_vector_math
@pytest.mark.parametrize("key", VECTOR_KEYS)
def test_accuracy_over_a_wide_spread(key, vector_on):
    rng = np.random.default_rng(sum(map(ord, key)))
    ops = operands_for(key, rng)
    check_close(ops, call(key, ops), reference(key, ops))


@needs_vector_math
@pytest.mark.parametrize("key", VECTOR_KEYS)
def test_special_values_are_exact(key, vector_on):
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
def test_named_special_cases(key, operands, expected, vector_on):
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
        if key.startswith("pow_"):
            c = make(t, "", [(key, 0, 1, 2)], constants=(ops[1][5],))
            out["constant exponent"] = c(ops[0])
            out["constant exponent expected"] = f(ops[0], np.full_like(ops[1], ops[1][5]))
    return out


def _same(a, b):
    return a.tobytes() == b.tobytes()


@needs_vector_math
@pytest.mark.parametrize("key", VECTOR_KEYS)
def test_same_results_in_every_layout(key, vector_on):
    rng = np.random.default_rng(3 + sum(map(ord, key)))
    ops = operands_for(key, rng, count=1000)
    out = layouts(key, ops)
    whole = out.pop("whole")
    for name in [n for n in out if n.endswith(" expected")]:
        expected = out.pop(name)
        assert _same(out.pop(name[:-len(" expected")]), expected), name
    for name, r in out.items():
        assert _same(r, whole), name


@needs_vector_math
@pytest.mark.parametrize("length", [1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 1023, 1024, 1025])
def test_blocks_of_any_length(length, vector_on):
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
def test_a_program_without_inputs_uses_the_vector_kernels(vector_on):
    x = np.linspace(-20, 20, 41)
    expected = function("sin_dd")(x)
    for v, e in zip(x, expected):
        c = make("", "", [("func_ddn", 0, 1, FUNCCODES["sin_dd"])], constants=(float(v),))
        assert c()[()] == e
