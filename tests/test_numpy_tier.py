"""The numpy vector-math tier and the default rule.

The numpy tier runs NumPy's own ufunc loops on our blocks: every function NumPy has
gives np.<ufunc>'s bits on a contiguous array of the same values, in any layout, block
length and thread count, and the floating-point errors NumPy reports for it. The
default rule (True) takes NumPy's kernel where NumPy runs a SIMD kernel on this
processor, which the tests see through `vector_math_kernels`; a function without
NumPy's loop falls back to the default's kernel.
"""

import math

import numpy as np
import pytest

import tarquil
from asm import make
from calls import function, table_of
from subproc import run_python
from tarquil import interpreter

# Every function slot: those of funccodes and the further ones of extra_funccodes.
CODES = {**interpreter.funccodes, **interpreter.extra_funccodes}

NUMPY_KEYS = sorted(k for k, v in tarquil.vector_math_kernels("numpy").items() if v == "numpy")
KERNELS = {"numpy", "sleef-u10", "sleef-u05", "sleef-u35", "sleef-wide", "libmvec", "libm"}
UFUNC = {"round": "rint", "pow": "power"}

pytestmark = pytest.mark.skipif(not NUMPY_KEYS, reason="NumPy's ufunc loops were not found")


def ufunc_of(key):
    name = key.rsplit("_", 1)[0]
    return getattr(np, UFUNC.get(name, name))


def dtype_of(key):
    return np.dtype({"f": np.float32, "d": np.float64, "c": np.complex128}[table_of(key)[0]])


def arity(key):
    return len(table_of(key)) - 1


def program(key):
    t = table_of(key)
    if key in ("pow_fff", "pow_ddd"):  # the real powers are opcodes of their own
        return make(t[1:], "", [(key, 0, 1, 2)])
    return function(key)


def special_values(dtype):
    fi = np.finfo(dtype)
    big = 1e300 if dtype == np.float64 else 1e30
    edge = [709.7, 710.0, -745.0, -746.0] if dtype == np.float64 else [88.7, 89.0, -103.0, -104.0]
    return np.array([0.0, -0.0, math.inf, -math.inf, math.nan, -math.nan, 1.0, -1.0, 0.5, -0.5, 2.0,
                     -2.5, 3.0, fi.max, -fi.max, fi.tiny, -fi.tiny, fi.smallest_subnormal,
                     -fi.smallest_subnormal, big, -big, 1 / big, math.pi / 2, 1e6 * math.pi, *edge],
                    dtype=dtype)


def wide_values(dtype, rng, count=6000):
    """Moderate, tiny and huge values of both signs, subnormals, and values near
    overflow, with the special values at both ends (sizes not a multiple of a block)."""
    top = 307 if dtype == np.float64 else 37
    tiny = np.finfo(dtype).smallest_subnormal
    parts = [rng.uniform(-10, 10, count), rng.uniform(-1, 1, count // 4),
             rng.choice([-1, 1], count) * 10.0 ** rng.uniform(-top, top, count),
             rng.choice([-1, 1], count // 8) * rng.integers(1, 2**20, count // 8) * tiny,
             rng.uniform(-top * 2.4, top * 2.4, count // 4)]
    s = special_values(dtype)
    return np.concatenate([s] + [p.astype(dtype) for p in parts] + [s[::-1]])


def complex_values(rng):
    """Parts from the wide spread, and every pair of special parts."""
    re, im = wide_values(np.float64, rng, 3000), rng.permutation(wide_values(np.float64, rng, 3000))
    s = special_values(np.float64)
    z = np.empty(s.size * s.size + re.size, np.complex128)
    z.real = np.concatenate([np.repeat(s, s.size), re])
    z.imag = np.concatenate([np.tile(s, s.size), im])
    return z


def operands(key, rng):
    dtype = dtype_of(key)
    if dtype == np.complex128:
        a = complex_values(rng)
        return [a] if arity(key) == 1 else [a, rng.permutation(a)]
    a = wide_values(dtype, rng)
    if arity(key) == 1:
        return [a]
    s = special_values(dtype)
    b = rng.permutation(wide_values(dtype, rng))
    # every pair of special values, then the wide spread against a permutation of itself
    return [np.concatenate([np.repeat(s, s.size), a]), np.concatenate([np.tile(s, s.size), b])]


def numpy_result(key, ops):
    with np.errstate(all="ignore"):
        r = ufunc_of(key)(*[np.ascontiguousarray(o) for o in ops])
    # a complex function's result register is complex: abs(z) with a zero imaginary part
    return r.astype(np.complex128) if ops[0].dtype == np.complex128 else r


def bits(a):
    return a.view(np.uint32 if a.dtype == np.float32 else np.uint64)


def assert_same(got, expected, ops):
    assert got.dtype == expected.dtype
    bad = np.flatnonzero(bits(got) != bits(expected))
    if bad.size:
        k = bad[0]
        pytest.fail(f"{bad.size} of {got.size} differ, first at {[o[k] for o in ops]}: "
                    f"{got[k]!r}, NumPy {expected[k]!r}")


@pytest.fixture(params=[1, 4], ids=["1 thread", "4 threads"])
def threads(request):
    previous = interpreter._set_num_threads(request.param)
    yield request.param
    interpreter._set_num_threads(previous)


@pytest.mark.parametrize("key", NUMPY_KEYS)
def test_bit_identical_to_numpy(key, threads):
    # Whole, strided (every third element: the loop sees a gathered copy), and in a
    # length that leaves a short last block, at one and four threads.
    rng = np.random.default_rng(sum(map(ord, key)))
    ops = operands(key, rng)
    f = program(key)
    with np.errstate(all="ignore"):
        for view in (slice(None), slice(None, None, 3), slice(5, -7)):
            part = [o[view] for o in ops]
            assert_same(f(*part, ex_uses_vml=0, vector_math="numpy"), numpy_result(key, part), part)


@pytest.mark.parametrize("key", [k for k in NUMPY_KEYS if k.endswith(("_ff", "_dd"))])
def test_in_place_temporaries_and_large_parallel_inputs(key, threads):
    # f(f(a)): the second call runs in place on the result register; a large 2-D input
    # with a non-contiguous inner axis goes through the iterator's buffers and, at four
    # threads, the workers.
    rng = np.random.default_rng(7 + sum(map(ord, key)))
    t = table_of(key)
    a = wide_values(dtype_of(key), rng, 1500)
    twice = make(t[1:], "", [("func_" + t + "n", 0, 1, CODES[key.encode()]),
                             ("func_" + t + "n", 0, 0, CODES[key.encode()])])
    with np.errstate(all="ignore"):
        expected = numpy_result(key, [numpy_result(key, [a])])
        assert_same(twice(a, ex_uses_vml=0, vector_math="numpy"), expected, [a])
        m = np.resize(a, (300, 2 * 1031))[:, ::2]
        got = program(key)(m, ex_uses_vml=0, vector_math="numpy")
        assert_same(got.ravel(), numpy_result(key, [m]).ravel(), [m.ravel()])


def test_the_package_gives_numpys_results():
    rng = np.random.default_rng(2)
    env = {"a": rng.uniform(-3, 30, 5001), "b": rng.uniform(-4, 4, 5001)}
    env["f"] = env["a"].astype(np.float32)
    cases = [("sin(a)", np.sin(env["a"])), ("tanh(f)", np.tanh(env["f"])),
             ("exp(a) * 2", np.exp(env["a"]) * 2), ("arctan2(a, b)", np.arctan2(env["a"], env["b"])),
             ("abs(a) ** b", np.power(np.abs(env["a"]), env["b"])), ("floor(f)", np.floor(env["f"])),
             ("maximum(a, b)", np.maximum(env["a"], env["b"])), ("round(a)", np.rint(env["a"]))]
    # abs(z): NumPy's complex absolute value, not np.hypot of the parts, alone, inside a
    # longer program and over a strided z
    z = env["a"] * np.exp(1j * env["b"])
    z[:8] = [complex(math.inf, math.nan), complex(math.nan, 1), 0j, complex(-0.0, -0.0),
             complex(1e300, 1e300), complex(5e-324, 5e-324), complex(3, 4), complex(1e-300, 1e-310)]
    env["z"], env["zs"], env["w"] = z, z[::2], z[::-1].copy()
    with np.errstate(all="ignore"):  # the huge parts overflow, as they do in NumPy
        cases += [("abs(z)", np.abs(z)), ("abs(zs)", np.abs(z[::2])),
                  ("abs(z)**2 + real(w)", np.abs(z) ** 2 + env["w"].real)]
    with tarquil.vector_math("numpy"), np.errstate(all="ignore"):
        assert tarquil.get_vector_math() == "numpy"
        for text, expected in cases:
            got = tarquil.evaluate(text, local_dict=env)
            assert got.tobytes() == expected.tobytes(), text


# (expression, input, NumPy's call): each raises what NumPy's ufunc raises
ERROR_CASES = [
    ("log(a)", 0.0, lambda a: np.log(a)), ("log(a)", -1.0, lambda a: np.log(a)),
    ("exp(a)", 1000.0, lambda a: np.exp(a)), ("exp(a)", -1000.0, lambda a: np.exp(a)),
    ("arcsin(a)", 2.0, lambda a: np.arcsin(a)), ("arccosh(a)", 0.5, lambda a: np.arccosh(a)),
    ("sqrt(a)", -1.0, lambda a: np.sqrt(a)), ("arctanh(a)", 1.0, lambda a: np.arctanh(a)),
    ("a ** -1.5", 0.0, lambda a: np.power(a, a.dtype.type(-1.5))),
    ("cosh(a)", 1e5, lambda a: np.cosh(a)),
    # NumPy's tanh clears the flags that came before it: sin's stay
    ("sin(a) + tanh(a)", math.inf, lambda a: np.sin(a) + np.tanh(a)),
]


def _errors(call):
    """The kinds of floating-point error that `call` reports, each kind raising."""
    found = set()
    for kind in ("divide", "over", "under", "invalid"):
        with np.errstate(all="ignore", **{kind: "raise"}):
            try:
                call()
            except FloatingPointError:
                found.add(kind)
    return found


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("text, value, reference", ERROR_CASES)
def test_floating_point_errors_are_numpys(text, value, reference, dtype, threads):
    a = np.full(5000, 0.75, dtype)
    a[-3] = value
    expected = _errors(lambda: reference(a))
    assert expected  # the case raises something in NumPy
    with tarquil.vector_math("numpy"):
        assert _errors(lambda: tarquil.evaluate(text, local_dict={"a": a})) == expected
    # and nothing where NumPy raises nothing
    clean = np.full(5000, 0.75, dtype)
    with tarquil.vector_math("numpy"):
        assert _errors(lambda: tarquil.evaluate(text, local_dict={"a": clean})) == _errors(lambda: reference(clean))


def test_vector_math_kernels_names_a_kernel_for_every_function():
    tables = {"ff", "dd", "fff", "ddd", "cc", "ccc"}
    for flag in (True, False, "fast", "sleef", "numpy"):
        kernels = tarquil.vector_math_kernels(flag)
        assert all(isinstance(k, str) for k in kernels)
        assert set(kernels.values()) <= KERNELS
        assert {k for k in kernels if k not in ("pow_fff", "pow_ddd")} == \
            {k.decode() for k in CODES if table_of(k.decode()) in tables}
        assert kernels["pow_fff"] and kernels["pow_ddd"]
        # the complex functions are our own but in the numpy tier
        assert {kernels[k] for k in kernels if k.endswith(("_cc", "_ccc"))} == \
            ({"numpy"} if flag == "numpy" else {"libm"})
    assert set(tarquil.vector_math_kernels(False).values()) == {"libm"}
    default, numpy_tier = tarquil.vector_math_kernels(), tarquil.vector_math_kernels("numpy")
    sleef = tarquil.vector_math_kernels("sleef")
    for key, kernel in default.items():
        # the default takes NumPy's kernel or the sleef tier's; the numpy tier NumPy's
        # wherever NumPy has one, else the default's
        assert kernel in ("numpy", sleef[key]), key
        assert numpy_tier[key] in ("numpy", kernel), key
    # the exact functions keep their own kernels in the default
    assert default["floor_dd"] == default["sqrt_ff"] == default["maximum_ddd"] == "libm"
    assert interpreter._vector_math_functions("numpy")[b"round_dd"] == "numpy.rint"
    assert interpreter._vector_math_functions("numpy")[b"pow_ccc"] == "numpy.power"
    assert b"sin_cc" not in interpreter._vector_math_functions(True)


@pytest.mark.parametrize("key", [k for k, v in tarquil.vector_math_kernels().items() if v == "numpy"])
def test_the_default_is_numpys_kernel_where_it_takes_it(key):
    rng = np.random.default_rng(3)
    ops = operands(key, rng)
    with np.errstate(all="ignore"):
        assert_same(program(key)(*ops, ex_uses_vml=0, vector_math=True), numpy_result(key, ops), ops)


def _kernels_under(tmp_path, disabled):
    code = ("import tarquil\n"
            "print(sorted(k for k, v in tarquil.vector_math_kernels().items() if v == 'numpy'))\n"
            "print(sorted(k for k, v in tarquil.vector_math_kernels('numpy').items() if v == 'numpy'))\n")
    out = run_python(code, tmp_path, NPY_DISABLE_CPU_FEATURES=disabled)
    assert out.returncode == 0, out.stderr
    return [eval(line) for line in out.stdout.splitlines()]


def test_the_default_rule_follows_numpys_cpu_features(tmp_path):
    # Without X86_V4 NumPy runs its AVX-512 kernels no more, and the default rule leaves
    # them; without X86_V3 too, NumPy has no SIMD kernel of a transcendental function
    # left, and the default none of NumPy's. The numpy tier keeps NumPy's loops.
    default = {k for k, v in tarquil.vector_math_kernels().items() if v == "numpy"}
    without_v4, numpy_v4 = _kernels_under(tmp_path, "X86_V4 AVX512_ICL AVX512_SPR")
    assert set(without_v4) <= default
    assert "tan_dd" not in without_v4 and "arcsin_ff" not in without_v4
    assert numpy_v4 == NUMPY_KEYS
    without_v3, numpy_v3 = _kernels_under(tmp_path, "X86_V3 X86_V4 AVX512_ICL AVX512_SPR")
    assert without_v3 == [] and numpy_v3 == NUMPY_KEYS


def test_a_function_without_numpys_loop_falls_back(tmp_path):
    code = ("import numpy as np, tarquil\nfrom tarquil import interpreter as vm\n"
            "x = np.linspace(-1.5, 1.5, 3001)\n"
            "f = vm.Tarquil(b'd', b'', bytes([vm.opcodes[b'func_ddn'], 0, 1, vm.funccodes[b'tan_dd']]))\n"
            "before = f(x, ex_uses_vml=0, vector_math='numpy').tobytes() == np.tan(x).tobytes()\n"
            "print(before, vm._forget_numpy_kernel('tan_dd'), vm._forget_numpy_kernel('tan_dd'),"
            " vm._forget_numpy_kernel('no_such_dd'))\n"
            "print(tarquil.vector_math_kernels('numpy')['tan_dd'], tarquil.vector_math_kernels()['tan_dd'],"
            " tarquil.vector_math_kernels('sleef')['tan_dd'])\n"
            "print(f(x, ex_uses_vml=0, vector_math='numpy').tobytes() == "
            "f(x, ex_uses_vml=0, vector_math='sleef').tobytes(), "
            "f(x, ex_uses_vml=0, vector_math=True).tobytes() == f(x, ex_uses_vml=0, vector_math='sleef').tobytes())\n"
            "print(b'tan_dd' in vm._vector_math_functions('numpy'), vm._vector_math_functions('numpy')[b'sin_dd'])\n")
    out = run_python(code, tmp_path)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0].split() == ["True", "True", "False", "False"]
    kernels = lines[1].split()
    assert kernels[0] == kernels[1] == kernels[2] != "numpy"
    assert lines[2].split() == ["True", "True"]
    assert lines[3].split()[1] == "numpy.sin"
    assert lines[3].split()[0] == str(kernels[2] != "libm")
