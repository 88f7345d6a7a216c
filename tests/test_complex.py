"""Complex opcodes: casts into complex, arithmetic, equality, selection and parts.

Expected values follow the formulas evaluated in double precision, step by step in the
same order as the interpreter (no fused multiply-add): the textbook ones, and for
division the scaled quotient of NumPy's complex division. They are computed here with
NumPy's element-wise + - * / on the parts, which IEEE 754 fixes bit for bit; for
division NumPy's own complex ufunc, which evaluates the same steps, is a reference too.
"""

import math

import numpy as np
import pytest

import tarquil

import libm
from asm import make

INF, NAN = math.inf, math.nan
LENGTHS = [1, 1023, 1024, 2500]


def assert_same(res, exp):
    """Equal bit for bit, except that only NaN-ness is compared where a NaN is expected."""
    res, exp = np.asarray(res), np.asarray(exp)
    assert res.dtype == exp.dtype and res.shape == exp.shape
    r, e = res.reshape(-1), exp.reshape(-1)
    if exp.dtype.kind in "cf":
        r, e = r.view(np.float64), e.view(np.float64)
        ok = np.where(np.isnan(e), np.isnan(r), r.view(np.uint64) == e.view(np.uint64))
    else:
        ok = r == e
    if not ok.all():
        bad = np.flatnonzero(~ok)[:5]
        pytest.fail(f"{(~ok).sum()} values wrong, e.g. at {bad}: {r[bad]} instead of {e[bad]}")


def strided(a):
    big = np.zeros(3 * len(a), dtype=a.dtype)
    big[1::3] = a
    return big[1::3]


def run(op, sig, *columns, length=None, layout=lambda a: a):
    """Evaluate the one-instruction program `op` over the given input columns."""
    n_in = len(sig)
    f = make(sig, "", [(op, 0, *range(1, n_in + 1))] if not op.startswith("ones_like")
             else [(op, 0)])
    if length is not None:
        idx = np.arange(length) % len(columns[0])
        columns = [c[idx] for c in columns]
    return f(*[layout(c) for c in columns])


@pytest.fixture(params=["contiguous", "strided"])
def layout(request):
    return (lambda a: a) if request.param == "contiguous" else strided


# ---------------------------------------------------------------------------
# references: the formulas as written

def make_c(re, im):
    out = np.empty(np.broadcast(re, im).shape, dtype=np.complex128)
    out.real, out.imag = re, im
    return out


def ref(op, a, b=None):
    with np.errstate(all="ignore"):
        if op == "add":
            return make_c(a.real + b.real, a.imag + b.imag)
        if op == "sub":
            return make_c(a.real - b.real, a.imag - b.imag)
        if op == "mul":
            return make_c(a.real * b.real - a.imag * b.imag, a.real * b.imag + a.imag * b.real)
        if op == "div":
            return quotient(a, b)
        if op == "neg":
            return make_c(-a.real, -a.imag)
    raise ValueError(op)


def quotient(a, b):
    """a / b scaled by the larger part of b (Smith's method, as NumPy's division): a zero
    b divides both parts by +0, a NaN part of b takes the second form."""
    ar, ai, br, bi = a.real, a.imag, b.real, b.imag
    by_re = np.abs(br) >= np.abs(bi)
    zero = (br == 0) & (bi == 0)
    rat = np.where(by_re, bi / br, br / bi)
    scl = 1.0 / np.where(by_re, br + bi * rat, bi + br * rat)
    re = np.where(by_re, (ar + ai * rat) * scl, (ar * rat + ai) * scl)
    im = np.where(by_re, (ai - ar * rat) * scl, (ai * rat - ar) * scl)
    return make_c(np.where(zero, ar / np.abs(br), re), np.where(zero, ai / np.abs(br), im))


C = np.complex128

# (opcode, operands, expected), the operands and results as Python complex values.
ARITHMETIC_CASES = {
    "mul_ccc": [((1 + 2j), (3 + 4j), -5 + 10j), (complex(INF, 0), complex(0, 1), complex(NAN, INF)),
                (complex(0.0, -0.0), complex(-0.0, 0.0), complex(0.0, 0.0)),
                (complex(1e200, 1e200), complex(1e200, -1e200), complex(INF, NAN))],
    "div_ccc": [((-5 + 10j), (3 + 4j), 1 + 2j),
                ((1 + 1j), complex(0, 0), complex(INF, INF)),
                ((1 + 1j), complex(1e200, 1e200), complex(1e-200, 0.0)),
                (complex(0, 0), complex(0, 0), complex(NAN, NAN)),
                ((2 + 0j), complex(1e-200, 0), complex(2e200, 0.0)),
                ((1 + 2j), complex(INF, 0), complex(0.0, 0.0))],
    "add_ccc": [(complex(-0.0, -0.0), complex(-0.0, 0.0), complex(-0.0, 0.0)),
                (complex(INF, 1), complex(-INF, 1), complex(NAN, 2))],
    "sub_ccc": [(complex(0.0, 0.0), complex(0.0, 0.0), complex(0.0, 0.0)),
                (complex(-0.0, 1), complex(0.0, 1), complex(-0.0, 0.0))],
}


@pytest.mark.parametrize("op", sorted(ARITHMETIC_CASES))
def test_arithmetic_edge_cases(op, layout):
    a, b, e = (np.array(col, dtype=C) for col in zip(*ARITHMETIC_CASES[op]))
    assert_same(run(op, "cc", a, b, layout=layout), e)


@pytest.mark.parametrize("length", LENGTHS)
@pytest.mark.parametrize("op", ["add", "sub", "mul", "div"])
def test_arithmetic_matches_formulas(op, length, layout):
    rng = np.random.default_rng(len(op) * 1000 + length)
    specials = np.array([0.0, -0.0, 1.0, -1.0, INF, -INF, NAN, 1e300, 1e-300, 5e-324])
    parts = [np.where(rng.random(length) < 0.2, rng.choice(specials, length),
                      rng.standard_normal(length) * 10.0 ** rng.integers(-5, 6, length))
             for _ in range(4)]
    a, b = make_c(parts[0], parts[1]), make_c(parts[2], parts[3])
    assert_same(run(f"{op}_ccc", "cc", a, b, layout=layout), ref(op, a, b))


def assert_within_ulps(res, exp, ulps=2):
    """Each part within `ulps` units in the last place of the expected part; zeros,
    infinities (with their signs) and NaN-ness exactly."""
    r = np.asarray(res).reshape(-1).view(np.float64)
    e = np.asarray(exp).reshape(-1).view(np.float64)
    exact = ~np.isfinite(e) | (e == 0)
    with np.errstate(invalid="ignore"):
        close = np.abs(r - e) <= ulps * np.spacing(np.abs(e))
    ok = np.where(np.isnan(e), np.isnan(r),
                  np.where(exact, r.view(np.uint64) == e.view(np.uint64), close))
    if not ok.all():
        bad = np.flatnonzero(~ok)[:5]
        pytest.fail(f"{(~ok).sum()} parts wrong, e.g. at {bad}: {r[bad]} instead of {e[bad]}")


TINY = 2.6293208856788483e-05   # its 35th power squared is subnormal
# (dividend, divisor) pairs whose quotients NumPy's division gives
DIVISIONS = [
    (-7.34 + 0j, complex(-INF, -1.11)),
    (1 + 0j, complex(0.0, TINY ** 35)),
    (1 + 0j, complex(1e-160, 1e-160)),
    (complex(3e-170, -2e-170), complex(1e-170, 4e-170)),
    (complex(1e300, 1e300), complex(1e300, -1e300)),
    (complex(1e300, -2.0), complex(3e300, 1e300)),
    (complex(2.0, 1e-300), complex(-1e300, 1e300)),
    (complex(1e300, 1e300), complex(1e-10, 1e-10)),
    (complex(0.0, -0.0), complex(-1e300, 1e-300)),
    *[((1.5 - 2.5j), complex(sr * INF, si * f)) for sr in (1, -1) for si in (1, -1) for f in (1.11, 0.0)],
    *[((1.5 - 2.5j), complex(sr * f, si * INF)) for sr in (1, -1) for si in (1, -1) for f in (1.11, 0.0)],
    *[(a, complex(sr * 0.0, si * 0.0)) for sr in (1, -1) for si in (1, -1)
      for a in ((1 + 1j), complex(-2, 0), complex(0, -0.0), complex(INF, 3), complex(NAN, 1))],
    ((1 + 1j), complex(INF, INF)), ((1 + 1j), complex(-INF, NAN)), (complex(INF, 1), (2 + 1j)),
    ((1 + 1j), complex(NAN, 0)), ((1 + 1j), complex(0, NAN)), ((1 + 1j), complex(NAN, 2)),
    (complex(NAN, 1), (2 + 1j)), (complex(1, NAN), (1 + 3j)),
]


def test_division_gives_numpys_quotients(layout):
    a, b = (np.array(col, dtype=C) for col in zip(*DIVISIONS))
    with np.errstate(all="ignore"):
        expected = np.divide(a, b)
        assert_same(quotient(a, b), expected)
        assert_same(run("div_ccc", "cc", a, b, layout=layout), expected)
        assert_same(tarquil.evaluate("a / b"), expected)
        # a real dividend is complex with a zero imaginary part
        assert_same(tarquil.evaluate("(-7.34) / (-inf - 1.11j)"), np.complex128(complex(0.0, -0.0)))
        x = a.real
        assert_same(tarquil.evaluate("x / b"), np.divide(x, b))


@pytest.mark.parametrize("length", [5, 2500])
def test_well_conditioned_quotients_within_two_ulps(length):
    rng = np.random.default_rng(length)
    parts = rng.standard_normal((4, length)) * 10.0 ** rng.integers(-150, 150, (4, length))
    a, b = make_c(parts[0], parts[1]), make_c(parts[2], parts[3])
    assert_within_ulps(tarquil.evaluate("a / b"), np.divide(a, b))
    # an independent check of the scaling: the true quotient, correctly rounded
    qa, qb = a[:5], b[:5]
    exact = [complex(x) / complex(y) for x, y in zip(qa, qb)]   # CPython scales too
    assert_within_ulps(tarquil.evaluate("qa / qb"), np.array(exact), ulps=4)


def test_negative_integer_powers_divide_without_losing_precision():
    x = np.array([TINY * 1j])
    exact = 2.0205718964003480165e160j    # (TINY i) ** -35
    for text in ("x ** n", "x ** -35"):
        r = tarquil.evaluate(text, local_dict={"x": x, "n": np.array([-35])})
        assert abs(r[0] - exact) <= 1e-15 * abs(exact), text


@pytest.mark.parametrize("n", [-1, -2, -3, -7, -35, -99])
def test_negative_integer_powers_match_numpy(n):
    z = np.array([TINY * 1j, complex(1e-5, 3e-6), complex(-0.5, 2.0), complex(3.0, -1e-3),
                  complex(1e8, 1e7), complex(0.999, -0.01)])
    with np.errstate(all="ignore"):
        expected = z ** n
        assert_within_ulps(tarquil.evaluate("z ** m", local_dict={"z": z, "m": np.full(len(z), n)}),
                           expected)
        assert_within_ulps(tarquil.evaluate(f"z ** ({n})"), expected, ulps=4)


def test_complex_reciprocal_scales():
    z = np.array([complex(0.0, TINY ** 35), complex(1e-170, 1e-170), complex(1e300, -1e300),
                  complex(3, 4), complex(-1e-200, 5.0), complex(2.5, -1e-300)])
    assert_within_ulps(tarquil.evaluate("reciprocal(z)"), np.reciprocal(z))
    # 1 / w, which differs from NumPy's reciprocal in the sign of a zero part
    w = np.array([complex(INF, 1), complex(-1, -INF), complex(0, 0), complex(NAN, 1), complex(2.5, 0)])
    with np.errstate(all="ignore"):
        assert_same(tarquil.evaluate("reciprocal(w)"), np.divide(1, w))


def test_negation_flips_every_sign_bit():
    a = np.array([complex(0.0, 0.0), complex(-0.0, 1.5), complex(NAN, -INF)])
    r = run("neg_cc", "c", a)
    assert_same(r, make_c(-a.real, -a.imag))
    assert np.signbit(r.real[0]) and np.signbit(r.imag[0])


@pytest.mark.parametrize("a, b, eq", [
    (complex(NAN, 0), complex(NAN, 0), False),
    (complex(0.0, -0.0), complex(-0.0, 0.0), True),
    (complex(1, 2), complex(1, 2), True),
    (complex(1, 2), complex(1, 3), False),
    (complex(1, NAN), complex(1, NAN), False),
    (complex(INF, -INF), complex(INF, -INF), True),
])
def test_equality(a, b, eq):
    a, b = np.array([a] * 3), np.array([b] * 3)
    assert (run("eq_bcc", "cc", a, b) == eq).all()
    assert (run("ne_bcc", "cc", a, b) == (not eq)).all()


@pytest.mark.parametrize("op, sig, column, expected", [
    ("cast_ci", "i", np.array([-7, 0, 2**31 - 1], dtype=np.int32), [-7, 0, 2**31 - 1]),
    ("cast_cl", "l", np.array([2**53 + 1, -(2**63), 3], dtype=np.int64),
     [float(2**53), -(2.0**63), 3.0]),
    ("cast_cf", "f", np.array([0.1, -0.0, INF], dtype=np.float32),
     [float(np.float32(0.1)), -0.0, INF]),
    ("cast_cd", "d", np.array([0.1, -0.0, NAN]), [0.1, -0.0, NAN]),
])
def test_casts_into_complex_have_zero_imaginary_part(op, sig, column, expected):
    r = run(op, sig, column, length=2500)
    assert_same(r, make_c(np.resize(np.array(expected), 2500), np.zeros(2500)))


def test_parts_and_construction(layout):
    z = np.array([complex(1.5, -2.5), complex(-0.0, NAN), complex(INF, 0.0)])
    assert_same(run("real_dc", "c", z, length=1500, layout=layout), np.resize(z.real, 1500))
    assert_same(run("imag_dc", "c", z, length=1500, layout=layout), np.resize(z.imag, 1500))
    re, im = np.array([1.5, -0.0, NAN]), np.array([-2.5, 0.0, -INF])
    assert_same(run("complex_cdd", "dd", re, im, length=1500, layout=layout),
                np.resize(make_c(re, im), 1500))


def test_copy_ones_like_and_where(layout):
    z = np.array([complex(NAN, -0.0), complex(1, 2), complex(-INF, 3)])
    assert_same(run("copy_cc", "c", z, length=1100, layout=layout), np.resize(z, 1100))
    assert_same(make("c", "", [("ones_like_cc", 0)])(np.zeros(1030, dtype=C)),
                np.full(1030, 1 + 0j))
    cond = np.array([1, 0, 7], dtype=np.uint8).view(np.bool_)
    x, y = z, z[::-1].copy()
    f = make("bcc", "", [("where_cbcc", 0, 1, 2, 3)])
    assert_same(f(layout(np.resize(cond, 1100)), layout(np.resize(x, 1100)), layout(np.resize(y, 1100))),
                np.resize(np.where([True, False, True], x, y), 1100))


def test_complex_constants_and_temporaries():
    # z * (2 - 1j) + z through a temporary
    f = make("c", "c", [("mul_ccc", 3, 1, 2), ("add_ccc", 0, 3, 1)], (2 - 1j,))
    z = np.arange(3000) * (0.5 + 0.25j)
    c = np.full(3000, 2 - 1j)
    assert_same(f(z), ref("add", ref("mul", z, c), z))


def test_in_place_result_register():
    # the result register is also an operand: element j is read before it is written
    f = make("cc", "c", [("mul_ccc", 3, 1, 2), ("mul_ccc", 3, 3, 3), ("copy_cc", 0, 3)])
    a = np.arange(2100) * (1 - 0.5j)
    b = np.full(2100, 0.5 + 2j)
    p = ref("mul", a, b)
    assert_same(f(a, b), ref("mul", p, p))


def test_complex64_and_real_inputs_are_cast_by_the_iterator():
    f = make("cc", "", [("add_ccc", 0, 1, 2)])
    a = np.array([1 + 2j, 3 - 4j], dtype=np.complex64)
    r = f(a, np.array([0.5, -1.5]))
    assert r.dtype == C and list(r) == [1.5 + 2j, 1.5 - 4j]


@pytest.mark.parametrize("op", ["add", "sub", "mul"])
@pytest.mark.parametrize("repeated", [0, 1])
def test_arithmetic_with_a_repeated_operand(op, repeated):
    # one operand a constant (a step of 0), the other mixing special and normal lanes,
    # over a length that no vector width divides
    specials = np.array([0.0, -0.0, INF, -INF, NAN, 1e300, 5e-324])
    rng = np.random.default_rng(7 + repeated)
    parts = [np.where(rng.random(1027) < 0.3, rng.choice(specials, 1027), rng.standard_normal(1027))
             for _ in range(2)]
    z = make_c(*parts)
    for c in (complex(1.5, -2.0), complex(-0.0, INF), complex(NAN, 0.0)):
        cols = [z, np.full(len(z), c)] if repeated == 1 else [np.full(len(z), c), z]
        program = [(f"{op}_ccc", 0, 1, 2) if repeated == 1 else (f"{op}_ccc", 0, 2, 1)]
        assert_same(make("c", "c", program, (c,))(z), ref(op, *cols))


# ---------------------------------------------------------------------------
# abs(z): the C library's hypot of the parts with vector math off; where the call's
# hypot is vectorised, the vectorised modulus, within one ulp, with the C library's
# hypot for every element whose parts are not both in [2^-250, 2^250] in magnitude.

LOW, HIGH = 2.0 ** -250, 2.0 ** 250
MODULUS_SPECIALS = np.array([0.0, -0.0, INF, -INF, NAN, -NAN, 5e-324, 2.2e-308, 1e-300, 1e-200, LOW, LOW / 2,
                             HIGH, np.nextafter(HIGH, INF), 1e200, 1e300, 1.7e308, 1.0, -3.0])


def modulus_values(n, seed):
    rng = np.random.default_rng(seed)
    sign = rng.choice([-1.0, 1.0], (2, n))
    wide = sign * 10.0 ** rng.uniform(-320, 308, (2, n))
    normal = sign * rng.standard_normal((2, n)) * 10.0 ** rng.integers(-20, 21, n)
    close = normal.copy()
    close[1] = close[0] * (1 + rng.uniform(-1e-3, 1e-3, n))  # parts of one size
    kind = rng.integers(0, 4, n)
    parts = np.where(kind == 0, wide, np.where(kind == 1, close, normal))
    special = rng.random((2, n)) < 0.1
    parts = np.where(special, rng.choice(MODULUS_SPECIALS, (2, n)), parts)
    return make_c(parts[0], parts[1])


def in_vector_range(z):
    x, y = np.abs(z.real), np.abs(z.imag)
    return (x >= LOW) & (x <= HIGH) & (y >= LOW) & (y <= HIGH)


def hypot_of_parts(z):
    # the C library's hypot itself (Python's math.hypot has an algorithm of its own)
    return libm.function("hypot", arity=2)(z.real, z.imag)


def ulps_from_exact(res, z):
    import mpmath
    with mpmath.workprec(200):
        out = []
        for r, v in zip(res, z):
            exact = mpmath.sqrt(mpmath.mpf(v.real) ** 2 + mpmath.mpf(v.imag) ** 2)
            out.append(float(abs(mpmath.mpf(r) - exact) / mpmath.mpf(np.spacing(float(exact)))))
    return np.array(out)


@pytest.mark.parametrize("length", [1, 3, 7, 1023, 2500])
def test_abs_without_vector_math_is_the_c_librarys_hypot(length, layout):
    z = modulus_values(length, length)
    with tarquil.vector_math(False):
        res = tarquil.evaluate("abs(z)", local_dict={"z": layout(z)})
    assert res.tobytes() == hypot_of_parts(z).tobytes()


@pytest.mark.parametrize("tier", [False, True, "fast"])
def test_abs_within_an_ulp_and_special_values_the_c_librarys(tier):
    z = modulus_values(3001, 11)
    with tarquil.vector_math(tier):
        res = tarquil.evaluate("abs(z)")
        # each element's result depends on its value only: not on its neighbours (the
        # values shuffled), its layout, or where a vector starts
        perm = np.random.default_rng(3).permutation(len(z))
        assert tarquil.evaluate("abs(z)", local_dict={"z": z[perm]}).tobytes() == res[perm].tobytes()
        assert tarquil.evaluate("abs(z)", local_dict={"z": strided(z)}).tobytes() == res.tobytes()
        assert tarquil.evaluate("abs(z)", local_dict={"z": z[1:]}).tobytes() == res[1:].tobytes()
    inside = in_vector_range(z)
    assert inside.sum() > 1000 and (~inside).sum() > 500
    assert res[~inside].tobytes() == hypot_of_parts(z[~inside]).tobytes()
    assert ulps_from_exact(res[inside], z[inside]).max() <= 1.0


@pytest.mark.parametrize("tier", [False, True])
def test_abs_raises_the_flags_of_the_c_librarys_hypot(tier):
    quiet = make_c(np.array([NAN, INF, 0.0, -0.0, 1.0, NAN, 3.0] * 200),
                   np.array([1.0, NAN, 0.0, 5e-324, NAN, -INF, 4.0] * 200))
    with tarquil.vector_math(tier), np.errstate(all="raise"):
        res = tarquil.evaluate("abs(z)", local_dict={"z": quiet})
        assert res.tobytes() == hypot_of_parts(quiet).tobytes()
        with pytest.raises(FloatingPointError, match="overflow"):
            tarquil.evaluate("abs(z)", local_dict={"z": np.full(9, complex(1.5e308, 1.5e308))})


def test_abs_gives_the_same_bits_at_every_vector_width(tmp_path):
    # AVX2 vectors, and AVX-512 ones where the processor has them
    from subproc import run_python
    code = ("import hashlib, numpy as np, tarquil\n"
            "from test_complex import modulus_values\n"
            "z = modulus_values(5000, 5)\n"
            "with tarquil.vector_math(True):\n"
            "    print(hashlib.sha1(tarquil.evaluate('abs(z)').tobytes()).hexdigest())\n")
    import os
    here = os.path.dirname(os.path.abspath(__file__))
    digests = set()
    for isa in ("avx2", None):
        out = run_python(code, tmp_path, TARQUIL_ISA=isa,
                         PYTHONPATH=os.pathsep.join(filter(None, [here, os.environ.get("PYTHONPATH")])))
        assert out.returncode == 0, out.stderr
        digests.add(out.stdout.strip())
    assert len(digests) == 1


def test_abs_is_planned_as_one_modulus_kernel():
    from tarquil import interpreter
    hypot = interpreter.funccodes[b"hypot_ddd"]
    z = modulus_values(2100, 9)
    # the compiler's form, with the parts in either order
    for first, second in (("real_dc", "imag_dc"), ("imag_dc", "real_dc")):
        regs = (2, 3) if first == "real_dc" else (3, 2)
        f = make("c", "dd", [(first, regs[0], 1), (second, regs[1], 1), ("func_dddn", 0, 2, 3, hypot)])
        assert interpreter._fused_shape(f) == "modulus"
        for tier in (False, True):
            with tarquil.vector_math(tier):
                expected = tarquil.evaluate("abs(z)")
                assert f(z, ex_uses_vml=False, vector_math=tier).tobytes() == expected.tobytes()
                # the fusion switch leaves the results as they are
                before = interpreter._set_fusion(False)
                try:
                    assert tarquil.evaluate("abs(z)").tobytes() == expected.tobytes()
                finally:
                    interpreter._set_fusion(before)
    # hypot of other registers, or of the parts of two inputs, is no modulus
    g = make("cc", "dd", [("real_dc", 3, 1), ("imag_dc", 4, 2), ("func_dddn", 0, 3, 4, hypot)])
    assert interpreter._fused_shape(g) is None


@pytest.mark.parametrize("tier", [False, True])
def test_abs_inside_longer_programs(tier, layout):
    rng = np.random.default_rng(21)
    z, w = modulus_values(2500, 22), make_c(*rng.standard_normal((2, 2500)))
    with tarquil.vector_math(tier), np.errstate(all="ignore"):
        m = tarquil.evaluate("abs(z)")
        got = tarquil.evaluate("abs(z)**2 + real(z*w)", local_dict={"z": layout(z), "w": layout(w)})
        assert got.tobytes() == (m * m + ref("mul", z, w).real).tobytes()
        finite = np.isfinite(m) & (m < 1e300)
        total = tarquil.evaluate("sum(abs(z))", local_dict={"z": layout(z[finite])})
    assert total == pytest.approx(math.fsum(m[finite]), rel=1e-12)


def test_abs_whose_parts_are_read_later_runs_as_written():
    # the parts stay in their temporaries: r0 = hypot(re, im) + re * im
    hypot = tarquil.interpreter.funccodes[b"hypot_ddd"]
    f = make("c", "dddd", [("real_dc", 2, 1), ("imag_dc", 3, 1), ("func_dddn", 4, 2, 3, hypot),
                           ("mul_ddd", 5, 2, 3), ("add_ddd", 0, 4, 5)])
    z = modulus_values(1500, 23)
    with np.errstate(all="ignore"):
        expected = hypot_of_parts(z) + z.real * z.imag
    assert f(z, ex_uses_vml=False, vector_math=False).tobytes() == expected.tobytes()


@pytest.mark.parametrize("expression", ["abs(z)", "abs(z)**2 + real(z*w)", "z*w - w"])
def test_complex_kernels_give_the_same_bits_on_several_threads(expression):
    z = modulus_values(60000, 31)
    w = z[::-1].copy()
    before = tarquil.get_num_threads()
    try:
        with np.errstate(all="ignore"):
            tarquil.set_num_threads(1)
            one = tarquil.evaluate(expression)
            tarquil.set_num_threads(4)
            four = tarquil.evaluate(expression)
    finally:
        tarquil.set_num_threads(before)
    assert one.tobytes() == four.tobytes()
