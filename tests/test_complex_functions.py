"""The complex functions: exact results where zeros, infinities and NaNs decide them,
the paths of the complex power, agreement with `cmath` on well-conditioned points, and
results in place.

Exact expected values follow from the kernels' formulas with the C library's real
functions (Python's `math` calls the same library); NumPy's complex ufuncs use other
algorithms and are no reference.
"""

import cmath
import math

import numpy as np
import pytest

from asm import make, word
from calls import layout, length  # noqa: F401 (fixtures)
from calls import (FUNCCODES, INF, NAN, PNAN_D, Bits, check, column,
                   function, instruction, nan_mask, run_tiled, table_of)

nan = math.nan
PI = math.pi
NEG_NAN = Bits(0xFFF8000000000000)
LOG10_E, LOG2_E = 0.4342944819032518, 1.4426950408889634


# key -> rows of (operands..., result); complex values are (real, imaginary) pairs.
ROWS = {
    "sqrt_cc": [((-0.0, 0.0), (-0.0, 0.0)), ((0.0, -0.0), (0.0, -0.0)),
                ((-0.0, -0.0), (-0.0, -0.0)), ((-4.0, 0.0), (0.0, 2.0)),
                ((-4.0, -0.0), (-0.0, 2.0)), ((4.0, 0.0), (2.0, 0.0)), ((4.0, -0.0), (2.0, -0.0)),
                ((0.0, 2.0), (1.0, 1.0)), ((0.0, -2.0), (1.0, -1.0)), ((-3.0, -4.0), (1.0, -2.0)),
                ((-INF, 1.0), (0.0, INF)), ((INF, nan), (INF, NAN)), ((nan, 1.0), (NAN, NAN))],
    "sin_cc": [((0.0, 0.0), (0.0, 0.0)), ((-0.0, 0.0), (-0.0, 0.0)), ((0.0, -0.0), (0.0, -0.0)),
               ((1.0, 2.0), (math.sin(1) * math.cosh(2), math.cos(1) * math.sinh(2)))],
    "cos_cc": [((0.0, 0.0), (1.0, -0.0)), ((0.0, -0.0), (1.0, 0.0)),
               ((1.0, 2.0), (math.cos(1) * math.cosh(2), -math.sin(1) * math.sinh(2)))],
    # beyond |y| = 20 the imaginary part avoids sinh(2y) / cosh(2y), which overflows
    "tan_cc": [((0.0, 30.0), (0.0, 1.0)), ((0.0, -30.0), (0.0, -1.0)), ((0.0, 0.0), (0.0, 0.0)),
               ((1.0, 400.0), (0.0, 1.0)), ((-1.0, 400.0), (-0.0, 1.0)),
               ((1.0, -400.0), (0.0, -1.0)), ((0.0, nan), (NAN, NAN)),
               ((0.5, 20.0), (math.sin(1.0) / (math.cosh(40.0) + math.cos(1.0)),
                              math.sinh(40.0) / (math.cosh(40.0) + math.cos(1.0))))],
    "tanh_cc": [((-25.0, 0.0), (-1.0, 0.0)), ((0.0, 0.0), (0.0, 0.0)), ((400.0, 1.0), (1.0, 0.0)),
                ((-400.0, -1.0), (-1.0, -0.0))],
    # (0, 0) gives -log(1) = -0.0 in the imaginary part
    "arcsin_cc": [((0.0, 0.0), (0.0, -0.0)), ((1.0, 0.0), (PI / 2, -0.0))],
    "arccos_cc": [((0.0, 0.0), (PI / 2, -0.0)), ((1.0, 0.0), (0.0, -0.0))],
    # the zero's sign is lost in 0 + x and 0 - x; (0, 1) divides by zero
    "arctan_cc": [((0.0, 0.0), (0.0, 0.0)), ((-0.0, 0.0), (0.0, 0.0)), ((0.0, 1.0), (NAN, NAN))],
    "sinh_cc": [((0.0, 0.0), (0.0, 0.0)),
                ((1.0, 2.0), (math.sinh(1) * math.cos(2), math.cosh(1) * math.sin(2)))],
    "cosh_cc": [((0.0, 0.0), (1.0, 0.0)),
                ((1.0, 2.0), (math.cosh(1) * math.cos(2), math.sinh(1) * math.sin(2)))],
    "arcsinh_cc": [((0.0, 0.0), (0.0, 0.0))],
    "arccosh_cc": [((1.0, 0.0), (0.0, 0.0)), ((-1.0, 0.0), (0.0, PI))],
    "arctanh_cc": [((-1.0, 0.0), (-INF, NAN)), ((0.0, 0.0), (0.0, 0.0)), ((1.0, 0.0), (NAN, NAN))],
    "log_cc": [((0.0, 0.0), (-INF, 0.0)), ((-0.0, 0.0), (-INF, PI)), ((-1.0, 0.0), (0.0, PI)),
               ((-1.0, -0.0), (0.0, -PI)), ((1.0, 0.0), (0.0, 0.0)), ((INF, nan), (INF, NAN)),
               ((3.0, 4.0), (math.log(5.0), math.atan2(4.0, 3.0)))],
    "log1p_cc": [((-1.0, 0.0), (-INF, 0.0)), ((0.0, 0.0), (0.0, 0.0)), ((-2.0, 0.0), (0.0, PI)),
                 ((1e-20, 0.0), (0.0, 0.0))],  # no special treatment of small z
    "log10_cc": [((0.0, 0.0), (-INF, 0.0)), ((10.0, 0.0), (math.log(10.0) * LOG10_E, 0.0)),
                 ((-1.0, 0.0), (0.0, PI * LOG10_E))],
    "log2_cc": [((0.0, 0.0), (-INF, 0.0)), ((8.0, 0.0), (math.log(8.0) * LOG2_E, 0.0)),
                ((-1.0, 0.0), (0.0, PI * LOG2_E))],
    "exp_cc": [((0.0, 0.0), (1.0, 0.0)), ((0.0, -0.0), (1.0, -0.0)), ((-INF, 0.0), (0.0, 0.0)),
               ((INF, 0.0), (INF, NAN)), ((1.0, PI), (math.cos(PI) * math.exp(1.0), math.sin(PI) * math.exp(1.0)))],
    "expm1_cc": [((0.0, 0.0), (0.0, 0.0)), ((-0.0, 0.0), (-0.0, 0.0)), ((0.0, -0.0), (0.0, -0.0)),
                 ((1.0, 2.0), (math.cos(2.0) * math.expm1(1.0) - 2 * math.sin(1.0) ** 2,
                               math.sin(2.0) * math.exp(1.0)))],
    # the sum of squares is formed directly: it overflows, and a NaN part makes it NaN
    "absolute_cc": [((3.0, 4.0), (5.0, 0.0)), ((-3.0, -4.0), (5.0, 0.0)),
                    ((1e200, 1e200), (INF, 0.0)), ((-0.0, -0.0), (0.0, 0.0)),
                    ((INF, nan), (NAN, 0.0))],
    "conjugate_cc": [((1.0, 0.0), (1.0, -0.0)), ((-0.0, -0.0), (-0.0, 0.0)), ((INF, -INF), (INF, INF)),
                     ((1.0, nan), (1.0, NEG_NAN)),
                     ((Bits(0x7FF8000000000123), Bits(0x7FF8000000000123)),
                      (Bits(0x7FF8000000000123), Bits(0xFFF8000000000123)))],
    "sign_cc": [((3.0, 4.0), (0.6, 0.8)), ((0.0, -0.0), (0.0, 0.0)), ((-0.0, -0.0), (0.0, 0.0)),
                ((nan, 1.0), (PNAN_D, PNAN_D)), ((1.0, NEG_NAN), (PNAN_D, PNAN_D)),
                ((INF, 0.0), (NAN, 0.0)), ((-5.0, 0.0), (-1.0, 0.0))],
    "round_cc": [((2.5, -3.5), (2.0, -4.0)), ((0.5, -0.5), (0.0, -0.0)), ((1.5, 1e300), (2.0, 1e300)),
                 ((-INF, 3.49), (-INF, 3.0))],
    "pow_ccc": [((nan, nan), (0.0, 0.0), (1.0, 0.0)), ((nan, 0.0), (-0.0, -0.0), (1.0, 0.0)),
                ((0.0, 0.0), (-1.0, 0.0), (0.0, 0.0)), ((0.0, 0.0), (0.0, 1.0), (0.0, 0.0)),
                ((-0.0, 0.0), (2.0, 0.0), (0.0, 0.0)), ((0.0, -0.0), (nan, 0.0), (0.0, 0.0)),
                ((2.0, 0.0), (3.0, 0.0), (8.0, 0.0)), ((2.0, 0.0), (-2.0, 0.0), (0.25, 0.0)),
                ((2.0, 0.0), (99.0, 0.0), (2.0 ** 99, 0.0)),
                ((2.0, 0.0), (100.0, 0.0), (math.exp(math.log(2.0) * 100), 0.0)),
                ((0.0, 1.0), (2.0, 0.0), (-1.0, 0.0)), ((0.0, 1.0), (4.0, 0.0), (1.0, 0.0)),
                ((1.0, 1.0), (-1.0, 0.0), (0.5, -0.5)), ((2.0, 0.0), (0.0, nan), (NAN, NAN))],
    #                 isnan, isfinite, isinf
    **{f"{name}_bc": [(z, r[k]) for z, *r in [
        ((0.0, 0.0), 0, 1, 0), ((-0.0, -0.0), 0, 1, 0), ((INF, 0.0), 0, 0, 1),
        ((0.0, -INF), 0, 0, 1), ((nan, 0.0), 1, 0, 0), ((INF, nan), 1, 0, 1),
        ((1.0, nan), 1, 0, 0), ((nan, -INF), 1, 0, 1), ((1e308, 5e-324), 0, 1, 0),
        ((-1.7976931348623157e308, 1.0), 0, 1, 0)]]
       for k, name in enumerate(["isnan", "isfinite", "isinf"])},
}


def test_every_complex_function_has_cases():
    complex_keys = {k for k in FUNCCODES if table_of(k) in ("cc", "ccc", "bc")}
    assert complex_keys == set(ROWS)


@pytest.mark.parametrize("key", list(ROWS))
def test_exact_results(key, length, layout):
    table = table_of(key)
    cols = list(zip(*ROWS[key]))
    operands = [column("c", c) for c in cols[:-1]]
    run_tiled(key, operands, column(table[0], cols[-1]), nan_mask(table[0], cols[-1]),
              length, layout)


# ----------------------------------------------------------------------------
# the paths of the complex power

def _mul(a, b):
    return (a[0] * b[0] - a[1] * b[1], a[0] * b[1] + a[1] * b[0])


def squaring(a, n):
    """a ** n for an integer n by repeated squaring, then the scaled reciprocal for n < 0."""
    r, m, bit = (1.0, 0.0), abs(n), 1
    while True:
        if m & bit:
            r = _mul(r, a)
        bit <<= 1
        if bit > m:
            break
        a = (a[0] * a[0] - a[1] * a[1], a[0] * a[1] + a[0] * a[1])
    if n < 0:
        r = _reciprocal(r)
    return r


def _reciprocal(b):
    """(1 + 0i) / b scaled by b's larger part, as NumPy divides (b is not zero here)."""
    br, bi = b
    if abs(br) >= abs(bi):
        rat = bi / br
        scl = 1.0 / (br + bi * rat)
        return ((1.0 + 0.0 * rat) * scl, (0.0 - 1.0 * rat) * scl)
    rat = br / bi
    scl = 1.0 / (bi + br * rat)
    return ((1.0 * rat + 0.0) * scl, (0.0 * rat - 1.0) * scl)


def general(a, b):
    """exp(b log a) with the C library's functions."""
    r, t = math.log(math.hypot(*a)), math.atan2(a[1], a[0])
    x, y = r * b[0] - t * b[1], r * b[1] + t * b[0]
    e = math.exp(x)
    return (e * math.cos(y), e * math.sin(y))


def test_pow_uses_repeated_squaring_for_integral_real_exponents_up_to_99():
    bases = [(1.01, 0.03), (-0.7, 0.2), (0.3, -1.1)]
    exponents = [(float(n), 0.0) for n in range(-99, 100) if n != 0]
    exponents += [(100.0, 0.0), (-100.0, 0.0), (99.5, 0.0), (-98.75, 0.0), (3.0, 1e-300),
                  (2.0, -0.5)]
    pairs = [(a, b) for a in bases for b in exponents]
    expected = [squaring(a, int(b[0])) if b[1] == 0 and abs(b[0]) < 100 and b[0] == int(b[0])
                else general(a, b) for a, b in pairs]
    a, b = zip(*pairs)
    check(function("pow_ccc")(column("c", a), column("c", b)), column("c", expected))


# ----------------------------------------------------------------------------
# agreement with cmath away from the branch cuts

REFERENCES = {
    "sqrt": cmath.sqrt, "sin": cmath.sin, "cos": cmath.cos, "tan": cmath.tan,
    "arcsin": cmath.asin, "arccos": cmath.acos, "arctan": cmath.atan, "sinh": cmath.sinh,
    "cosh": cmath.cosh, "tanh": cmath.tanh, "arcsinh": cmath.asinh, "arccosh": cmath.acosh,
    "arctanh": cmath.atanh, "log": cmath.log, "log1p": lambda z: cmath.log(1 + z),
    "log10": cmath.log10, "log2": lambda z: cmath.log(z, 2), "exp": cmath.exp,
    "expm1": lambda z: cmath.exp(z) - 1, "absolute": lambda z: complex(abs(z), 0.0),
    "conjugate": lambda z: z.conjugate(), "sign": lambda z: z / abs(z),
    "round": lambda z: complex(round(z.real), round(z.imag)),
}
TOLERANCE = 16 * 2.0 ** -52   # relative to the result's magnitude


def well_conditioned(rng, n):
    """Points with both parts of magnitude 0.2 to 1.5: away from every branch cut (the
    real axis beyond +-1 and below 1, the imaginary axis beyond +-i) and from zero."""
    parts = rng.uniform(0.2, 1.5, (2, n)) * rng.choice([-1.0, 1.0], (2, n))
    return parts[0] + 1j * parts[1]


def assert_close(res, ref):
    err = np.abs(res - ref)
    bad = err > TOLERANCE * np.abs(ref)
    if bad.any():
        j = np.flatnonzero(bad)[0]
        pytest.fail(f"{bad.sum()} results off, e.g. {res[j]!r} instead of {ref[j]!r}")


@pytest.mark.parametrize("name", list(REFERENCES))
def test_agrees_with_cmath(name, layout):
    z = well_conditioned(np.random.default_rng(sum(map(ord, name))), 2500)
    z[::10] *= 2.5  # a few larger ones
    ref = np.array([REFERENCES[name](v) for v in z])
    assert_close(function(f"{name}_cc")(layout(z)), ref)


def test_pow_agrees_with_cmath(layout):
    rng = np.random.default_rng(11)
    a = well_conditioned(rng, 2500)
    b = rng.uniform(-3, 3, 2500) + 1j * rng.uniform(-1, 1, 2500)
    b[::3] = rng.integers(-8, 9, len(b[::3]))     # integral: repeated squaring
    b[1::3] = rng.uniform(-3, 3, len(b[1::3]))    # real, not integral
    ref = np.array([u ** v if v != 0 else 1 + 0j for u, v in zip(a, b)])
    assert_close(function("pow_ccc")(layout(a), layout(b)), ref)


# ----------------------------------------------------------------------------
# in place, and the code operand of the power


def _mixed_points():
    rng = np.random.default_rng(5)
    special = [0.0, -0.0, 1.0, -1.0, 0.5, 2.0, INF, -INF, nan, 25.0, -30.0]
    pts = column("c", [(x, y) for x in special for y in special])
    return np.concatenate([pts, well_conditioned(rng, 300) * 3])


@pytest.mark.parametrize("key", [k for k in FUNCCODES if table_of(k) in ("cc", "ccc")])
def test_result_register_equal_to_an_operand(key):
    # The function of a temporary written into the same temporary (each operand of the
    # power in turn) gives the results of a separate result register, bit for bit.
    z = _mixed_points()
    operands = [z, z[::-1].copy()][:len(table_of(key)) - 1]
    expected = function(key)(*operands)
    n = len(operands)
    for k in range(n):
        regs = list(range(1, n + 1))
        regs[k] = n + 1
        program = [("copy_cc", n + 1, k + 1), instruction(key, n + 1, regs), ("copy_cc", 0, n + 1)]
        check(make("c" * n, "c", program)(*operands), expected)


def test_pow_reads_its_code_from_the_continuation_word():
    # Bytes 2 and 3 of the continuation word are not read, and it runs as a noop.
    program = (word("func_cccn", 3, 1, 2) + bytes([0, FUNCCODES["pow_ccc"], 0xAB, 0xCD])
               + word("add_ccc", 0, 3, 1))
    f = make("cc", "c", program)
    a = column("c", [(2.0, 0.0), (0.0, 1.0), (1.0, 1.0)])
    b = column("c", [(3.0, 0.0), (2.0, 0.0), (-1.0, 0.0)])
    check(f(a, b), column("c", [(10.0, 0.0), (-1.0, 1.0), (1.5, 0.5)]))
