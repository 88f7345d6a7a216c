"""Calling compiled expressions: inputs, keywords, outputs, layouts and engine errors."""

import os
import re
import sys
import threading

import numpy as np
import pytest

from asm import make
from tarquil import interpreter
from subproc import run_python

NUMPY2 = int(np.__version__.split(".")[0]) >= 2


def exact(msg):
    """A pattern for pytest.raises that matches the whole message and nothing else."""
    return "^" + re.escape(msg) + "$"


def fma_program(t="d"):
    """a*b + c for the type character t; register 4 is the temporary."""
    sig = t * 3
    return make(sig, t, [(f"mul_{sig}", 4, 1, 2), (f"add_{sig}", 0, 4, 3)])


@pytest.fixture(scope="module")
def fma():
    return fma_program("d")


@pytest.fixture(scope="module")
def fma_i():
    return fma_program("i")


@pytest.fixture(params=["call", "run", "slot"])
def call(request):
    """Every entry point: the call (vectorcall, keywords by name), the run method and
    the call slot (a tuple and a dictionary of keywords)."""
    if request.param == "call":
        return lambda f, *args, **kw: f(*args, **kw)
    if request.param == "slot":
        return lambda f, *args, **kw: type(f).__call__(f, *args, **kw)
    return lambda f, *args, **kw: f.run(*args, **kw)


def operands(n, seed=0, shape=None):
    rng = np.random.default_rng(seed)
    shape = (n,) if shape is None else shape
    return [rng.standard_normal(shape) for _ in range(3)]


# ---------------------------------------------------------------------------
# Calling and keywords


def test_call_slot_and_run_without_keywords(fma, call):
    a, b, c = operands(3000)
    r = call(fma, a, b, c)
    assert type(r) is np.ndarray
    assert r.dtype == np.float64 and r.shape == a.shape
    assert np.array_equal(r, a * b + c)


def test_empty_keyword_dict_needs_no_ex_uses_vml(fma, call):
    a, b, c = operands(10)
    assert np.array_equal(call(fma, a, b, c, **{}), a * b + c)


def test_out_none_is_same_as_absent(fma, call):
    a, b, c = operands(1500)
    r = call(fma, a, b, c, out=None, ex_uses_vml=False)
    assert r is not a and r is not b and r is not c
    assert np.array_equal(r, a * b + c)


def test_unknown_keywords_are_ignored(fma, call):
    a, b, c = operands(10)
    r = call(fma, a, b, c, ex_uses_vml=True, something_else=[1, 2], another=None)
    assert np.array_equal(r, a * b + c)


class Name(str):
    pass


@pytest.mark.parametrize("spell", [
    lambda k: "".join(list(k)),     # equal, but not the interned string
    Name,                           # a subclass of str
], ids=["built", "subclass"])
def test_keyword_names_match_by_value(fma, call, spell):
    a, b, c = operands(10)
    o = np.full(10, 7.0)
    kw = {spell("out"): o, spell("ex_uses_vml"): False, spell("casting"): "unsafe", spell("order"): "C"}
    assert call(fma, a, b, c, **kw) is o
    assert np.array_equal(o, a * b + c)
    with pytest.raises(ValueError, match=exact(NEED_VML)):
        call(fma, a, b, c, **{spell("out"): o})
    with pytest.raises(ValueError, match="casting must be one of"):
        call(fma, a, b, c, **{spell("casting"): "bogus"})


def test_keywords_hold_no_references(fma, call):
    # keyword values are borrowed for the call: their counts come back flat
    a, b, c = operands(10)
    o = np.empty(10)
    flag = object()
    before = sys.getrefcount(o), sys.getrefcount(flag), sys.getrefcount(a)
    for _ in range(200):
        call(fma, a, b, c, out=o, ex_uses_vml=flag, other=flag)
    with pytest.raises(ValueError):
        call(fma, a, b, c, out=[1.0], ex_uses_vml=flag)
    assert (sys.getrefcount(o), sys.getrefcount(flag), sys.getrefcount(a)) == before


def test_ex_uses_vml_value_is_not_read(fma):
    a, b, c = operands(10)

    class Opaque:
        def __bool__(self):
            raise AssertionError("ex_uses_vml must not be read")

    assert np.array_equal(fma(a, b, c, ex_uses_vml=Opaque()), a * b + c)


N_ARGS = "number of inputs doesn't match program"
NEED_VML = "ex_uses_vml parameter is required"
NOT_ARRAY = "out keyword parameter is not an array"


@pytest.mark.parametrize(
    "nargs, kwargs, pattern",
    [
        (0, {}, exact(N_ARGS)),
        (2, {}, exact(N_ARGS)),
        (4, {}, exact(N_ARGS)),
        # the input count is checked before any keyword
        (2, {"casting": "bogus"}, exact(N_ARGS)),
        (4, {"out": [1.0]}, exact(N_ARGS)),
        # keywords in order: casting, order, ex_uses_vml, out
        (3, {"casting": "bogus"}, "casting must be one of"),
        (3, {"casting": "bogus", "ex_uses_vml": 1}, "casting must be one of"),
        (3, {"casting": "bogus", "order": "Z"}, "casting must be one of"),
        (3, {"order": "Z"}, "order must be one of"),
        (3, {"order": "Z", "out": "not an array"}, "order must be one of"),
        (3, {"out": np.zeros(5)}, exact(NEED_VML)),
        (3, {"out": None}, exact(NEED_VML)),
        (3, {"casting": "unsafe", "order": "C"}, exact(NEED_VML)),
        (3, {"something_else": 1}, exact(NEED_VML)),
        (3, {"out": [0.0] * 5}, exact(NEED_VML)),
        (3, {"out": [0.0] * 5, "ex_uses_vml": False}, exact(NOT_ARRAY)),
        (3, {"out": 3.0, "ex_uses_vml": False}, exact(NOT_ARRAY)),
        (3, {"out": memoryview(bytearray(40)), "ex_uses_vml": False}, exact(NOT_ARRAY)),
    ],
)
def test_argument_errors(fma, call, nargs, kwargs, pattern):
    args = operands(5)
    args = (args + args)[:nargs]
    with pytest.raises(ValueError, match=pattern):
        call(fma, *args, **kwargs)


@pytest.mark.skipif(not NUMPY2, reason="operand limit of NumPy 2")
def test_input_count_limit(call):
    f63 = make("d" * 63, "", [("copy_dd", 0, 1)])
    first = np.arange(3000.0)
    rest = [np.full(3000, float(k)) for k in range(62)]
    assert np.array_equal(call(f63, first, *rest), first)

    f64 = make("d" * 64, "", [("copy_dd", 0, 1)])
    with pytest.raises(ValueError, match=exact("too many inputs")):
        call(f64, first, *rest, first)
    # also when keywords are present: the limit comes first
    with pytest.raises(ValueError, match=exact("too many inputs")):
        call(f64, first, *rest, first, casting="bogus")


@pytest.mark.parametrize(
    "casting, accepted",
    [("no", False), ("equiv", False), ("safe", True), ("same_kind", True), ("unsafe", True)],
)
def test_casting_rule_applies_to_inputs(fma, casting, accepted):
    a = np.arange(-1000, 1500, dtype=np.int32)
    b, c = operands(a.size)[:2]
    if accepted:
        r = fma(a, b, c, casting=casting, ex_uses_vml=False)
        assert np.array_equal(r, a.astype(np.float64) * b + c)
    else:
        with pytest.raises(TypeError):
            fma(a, b, c, casting=casting, ex_uses_vml=False)


# ---------------------------------------------------------------------------
# Input conversion and broadcasting


def test_python_lists_and_scalars_are_converted(fma, fma_i):
    r = fma([1, 2, 3], [0.5, 0.25, 2.0], 1)
    assert r.dtype == np.float64
    assert np.array_equal(r, np.array([1.5, 1.5, 7.0]))

    r = fma_i([1, 2, 3], 4, [10, -20, 30])
    assert r.dtype == np.int32
    assert np.array_equal(r, np.array([14, -12, 42], dtype=np.int32))

    # NumPy scalars are not arrays either: converted as well
    r = fma(np.float64(2.0), [1.0, 2.0], np.int64(1))
    assert np.array_equal(r, [3.0, 5.0])


def test_all_scalar_inputs_give_zero_dimensional_array(fma):
    r = fma(2.0, 3.0, 1.0)
    assert type(r) is np.ndarray and r.ndim == 0 and r.dtype == np.float64
    assert r[()] == 7.0
    r = fma(np.array(2.0), np.array(3.0), np.array(1.5))
    assert type(r) is np.ndarray and r.ndim == 0 and r[()] == 7.5


def test_int32_array_cast_for_double_signature(fma):
    a = np.arange(-2000, 2500, dtype=np.int32)
    b = np.arange(a.size, dtype=np.int32)[::-1].copy()
    c = np.linspace(-1, 1, a.size)
    r = fma(a, b, c)
    assert r.dtype == np.float64
    assert np.array_equal(r, a.astype(np.float64) * b.astype(np.float64) + c)


def test_double_array_for_int_signature_needs_unsafe_casting(fma_i):
    a = np.arange(2500, dtype=np.float64) + 0.75
    b = np.full(2500, 3, dtype=np.int32)
    c = np.arange(2500, dtype=np.int32)
    with pytest.raises(TypeError):
        fma_i(a, b, c)
    with pytest.raises(TypeError):
        fma_i(a, b, c, casting="same_kind", ex_uses_vml=False)
    r = fma_i(a, b, c, casting="unsafe", ex_uses_vml=False)
    assert r.dtype == np.int32
    assert np.array_equal(r, a.astype(np.int32) * b + c)


def test_broadcast_scalar_row_and_column(fma):
    rng = np.random.default_rng(1)
    A = rng.standard_normal((50, 300))
    row = rng.standard_normal(300)
    col = rng.standard_normal((50, 1))

    assert np.array_equal(fma(A, row, 2.0), A * row + 2.0)
    assert np.array_equal(fma(2.5, A, row), 2.5 * A + row)
    r = fma(col, row, 0.5)
    assert r.shape == (50, 300)
    assert np.array_equal(r, col * row + 0.5)


def test_incompatible_shapes_are_refused(fma):
    with pytest.raises(ValueError):
        fma(np.ones(5), np.ones(4), 1.0)


def test_bad_input_type_character():
    # the validator ignores input 1, which the program never reads
    f = make("xd", "", [("copy_dd", 0, 2)])
    with pytest.raises(TypeError, match=exact("signature value not in 'bilfdcs'")):
        f([1.0, 2.0], np.ones(2))
    # an array is not converted by the entry; the call still fails, at once
    with pytest.raises(TypeError, match=exact("signature value not in 'bilfdcs'")):
        f(np.ones(2), np.ones(2))


# ---------------------------------------------------------------------------
# Layouts of inputs and output


def byteswapped(v):
    return v.astype(v.dtype.newbyteorder())


def misaligned(v):
    buf = np.zeros(v.nbytes + 1, np.uint8)
    arr = np.ndarray(v.shape, v.dtype, buffer=buf, offset=1)
    arr[...] = v
    assert not arr.flags.aligned
    return arr


def strided(v):
    big = np.full(v.size * 3, np.nan, dtype=v.dtype)
    big[::3] = v
    return big[::3]


def reversed_view(v):
    return v[::-1].copy()[::-1]


def fortran(v):
    return np.asfortranarray(v)


def transposed(v):
    return np.ascontiguousarray(v.T).T


def sliced_2d(v):
    big = np.full((v.shape[0] * 2, v.shape[1] + 7), np.nan)
    big[::2, 3:3 + v.shape[1]] = v
    return big[::2, 3:3 + v.shape[1]]


LAYOUTS_1D = [byteswapped, misaligned, strided, reversed_view]
LAYOUTS_2D = [byteswapped, misaligned, fortran, transposed, sliced_2d]


@pytest.mark.parametrize("which", ["first", "all"])
@pytest.mark.parametrize("layout", LAYOUTS_1D, ids=lambda f: f.__name__)
def test_input_layouts_1d(fma, layout, which):
    a, b, c = operands(2500, seed=3)
    ins = [layout(a), b, c] if which == "first" else [layout(x) for x in (a, b, c)]
    for x, ref in zip(ins, (a, b, c)):
        assert np.array_equal(x, ref)
    assert np.array_equal(fma(*ins), a * b + c)


@pytest.mark.parametrize("shape", [(37, 91), (4, 1500), (3, 1024)])
@pytest.mark.parametrize("layout", LAYOUTS_2D, ids=lambda f: f.__name__)
def test_input_layouts_2d(fma, layout, shape):
    a, b, c = operands(None, seed=4, shape=shape)
    ins = [layout(a), b, layout(c)]
    r = fma(*ins)
    assert r.shape == shape
    assert np.array_equal(r, a * b + c)


@pytest.mark.parametrize(
    "order, make_input, check",
    [
        ("C", np.ascontiguousarray, lambda r: r.flags.c_contiguous),
        ("F", np.ascontiguousarray, lambda r: r.flags.f_contiguous),
        ("C", np.asfortranarray, lambda r: r.flags.c_contiguous),
        ("F", np.asfortranarray, lambda r: r.flags.f_contiguous),
        ("K", np.asfortranarray, lambda r: r.flags.f_contiguous),
        ("K", np.ascontiguousarray, lambda r: r.flags.c_contiguous),
        (None, np.asfortranarray, lambda r: r.flags.f_contiguous),
    ],
)
def test_order_keyword_sets_output_layout(fma, order, make_input, check):
    a, b, c = (make_input(x) for x in operands(None, seed=5, shape=(20, 130)))
    kw = {} if order is None else {"order": order, "ex_uses_vml": False}
    r = fma(a, b, c, **kw)
    assert check(r)
    assert np.array_equal(r, a * b + c)


# ---------------------------------------------------------------------------
# The out keyword


def test_out_is_filled_and_returned(fma, call):
    a, b, c = operands(3000)
    out = np.full(3000, np.nan)
    r = call(fma, a, b, c, out=out, ex_uses_vml=False)
    assert r is out
    assert np.array_equal(out, a * b + c)


def test_out_subclass_is_accepted(fma):
    class Sub(np.ndarray):
        pass

    a, b, c = operands(100)
    out = np.zeros(100).view(Sub)
    r = fma(a, b, c, out=out, ex_uses_vml=False)
    assert r is out
    assert np.array_equal(np.asarray(out), a * b + c)


@pytest.mark.parametrize(
    "make_out",
    [
        lambda n: np.full(n, -1.0, dtype=">f8"),
        lambda n: misaligned(np.full(n, -1.0)),
        lambda n: np.full(n, -1.0)[::-1],
    ],
    ids=["byteswapped", "misaligned", "reversed"],
)
def test_out_layouts(fma, make_out):
    n = 2500
    a, b, c = operands(n, seed=6)
    out = make_out(n)
    assert fma(a, b, c, out=out, ex_uses_vml=False) is out
    assert np.array_equal(out, a * b + c)


def test_strided_out_writes_only_its_elements(fma):
    n = 2500
    a, b, c = operands(n, seed=6)
    big = np.full(2 * n, -1.0)
    out = big[::2]
    assert fma(a, b, c, out=out, ex_uses_vml=False) is out
    assert np.array_equal(out, a * b + c)
    assert np.all(big[1::2] == -1.0)


def test_out_fortran_2d(fma):
    a, b, c = operands(None, seed=7, shape=(30, 70))
    out = np.zeros((30, 70), order="F")
    assert fma(a, b, c, out=out, ex_uses_vml=False) is out
    assert np.array_equal(out, a * b + c)


def test_out_with_more_dimensions_receives_broadcast_result(fma):
    a, b, c = operands(50)
    out = np.zeros((3, 50))
    assert fma(a, b, c, out=out, ex_uses_vml=False) is out
    assert np.array_equal(out, np.broadcast_to(a * b + c, (3, 50)))


@pytest.mark.parametrize(
    "out_dtype, casting",
    [(np.float32, "same_kind"), (np.float32, "unsafe"), (np.int32, "unsafe"), (np.int64, "unsafe")],
)
def test_out_of_other_dtype_is_cast_when_allowed(fma, out_dtype, casting):
    a, b, c = (x * 100 for x in operands(2500, seed=8))
    out = np.zeros(2500, dtype=out_dtype)
    r = fma(a, b, c, out=out, casting=casting, ex_uses_vml=False)
    assert r is out
    assert np.array_equal(out, (a * b + c).astype(out_dtype))


@pytest.mark.parametrize("out_dtype", [np.float32, np.int32, np.int64, np.bool_])
def test_out_of_narrower_dtype_refused_under_safe_casting(fma, out_dtype):
    a, b, c = operands(100)
    out = np.zeros(100, dtype=out_dtype)
    with pytest.raises(TypeError):
        fma(a, b, c, out=out, ex_uses_vml=False)
    assert not out.any()


def test_out_of_wider_dtype_accepted_under_safe_casting(fma_i):
    a = np.arange(2500, dtype=np.int32)
    out = np.zeros(2500, dtype=np.float64)
    assert fma_i(a, a, a, out=out, ex_uses_vml=False) is out
    assert np.array_equal(out, (a * a + a).astype(np.float64))


@pytest.mark.parametrize("out_shape", [(99,), (101,), (1,), (100, 1), (2, 99)])
def test_out_of_wrong_shape_is_refused(fma, out_shape):
    a, b, c = operands(100)
    out = np.zeros(out_shape)
    with pytest.raises(ValueError):
        fma(a, b, c, out=out, ex_uses_vml=False)


def test_read_only_out_is_refused(fma):
    a, b, c = operands(100)
    out = np.zeros(100)
    out.flags.writeable = False
    with pytest.raises(ValueError):
        fma(a, b, c, out=out, ex_uses_vml=False)
    assert not out.any()


# (a + b) * a * b: register 0 is written first and the inputs are read again after it.
ALIAS_PROGRAM = [("add_ddd", 0, 1, 2), ("mul_ddd", 0, 0, 1), ("mul_ddd", 0, 0, 2)]


@pytest.fixture(scope="module")
def reread():
    return make("dd", "", ALIAS_PROGRAM)


@pytest.mark.parametrize("n", [1, 1023, 1024, 1025, 2500, 5000])
@pytest.mark.parametrize("target", [0, 1])
def test_out_that_is_an_input(reread, n, target):
    a, b = operands(n, seed=9)[:2]
    expected = (a + b) * a * b
    assert np.array_equal(reread(a, b), expected)

    ins = [a.copy(), b.copy()]
    r = reread(*ins, out=ins[target], ex_uses_vml=False)
    assert r is ins[target]
    assert np.array_equal(r, expected)


def test_out_that_is_a_view_of_an_input(reread):
    a, b = operands(3000, seed=10)[:2]
    expected = (a + b) * a * b
    out = a[:]
    assert out is not a
    assert np.array_equal(reread(a, b, out=out, ex_uses_vml=False), expected)
    assert np.array_equal(a, expected)


@pytest.mark.parametrize(
    "program, formula",
    [
        (ALIAS_PROGRAM, lambda x, y: (x + y) * x * y),
        ([("mul_ddd", 3, 1, 2), ("add_ddd", 0, 3, 1)], lambda x, y: x * y + x),
    ],
    ids=["reread", "temporary"],
)
@pytest.mark.parametrize("shift", [1, -1, 1000, -1500])
def test_out_partially_overlapping_an_input(program, formula, shift):
    f = make("dd", "d", program)
    n = 5000
    a = np.arange(float(n)) * 0.5 - 7.0
    b = np.linspace(-3.0, 3.0, n - abs(shift))
    if shift > 0:
        src, dst = slice(0, n - shift), slice(shift, n)
    else:
        src, dst = slice(-shift, n), slice(0, n + shift)
    expected = formula(a[src].copy(), b)
    r = f(a[src], b, out=a[dst], ex_uses_vml=False)
    assert np.array_equal(r, expected)
    assert np.array_equal(a[dst], expected)


# ---------------------------------------------------------------------------
# Constant expressions


@pytest.mark.parametrize(
    "sig, tempsig, program, constants, dtype, value",
    [
        ("", "", [("copy_dd", 0, 1)], (2.5,), np.float64, 2.5),
        ("", "", [("copy_ii", 0, 1)], (np.int32(-7),), np.int32, -7),
        ("", "", [("copy_ll", 0, 1)], (np.int64(2**40 + 3),), np.int64, 2**40 + 3),
        ("", "", [("copy_ff", 0, 1)], (np.float32(1.5),), np.float32, 1.5),
        ("", "", [("copy_bb", 0, 1)], (True,), np.bool_, True),
        ("", "d", [("mul_ddd", 3, 1, 2), ("add_ddd", 0, 3, 1)], (2.0, 3.0), np.float64, 8.0),
        ("", "b", [("gt_bdd", 3, 1, 2), ("where_dbdd", 0, 3, 1, 2)], (2.0, 3.0), np.float64, 3.0),
    ],
)
def test_constant_expression(call, sig, tempsig, program, constants, dtype, value):
    f = make(sig, tempsig, program, constants)
    r = call(f)
    assert type(r) is np.ndarray
    assert r.ndim == 0 and r.dtype == dtype
    assert r[()] == value

    out = np.zeros((1,), dtype=dtype)
    assert call(f, out=out, ex_uses_vml=False) is out
    assert out[0] == value


@pytest.mark.parametrize("shape", [(), (1,), (1, 1, 1)])
def test_constant_expression_into_out_of_size_one(shape):
    f = make("", "", [("copy_dd", 0, 1)], (2.5,))
    out = np.zeros(shape)
    assert f(out=out, ex_uses_vml=False) is out
    assert out.reshape(-1)[0] == 2.5


def test_constant_expression_into_out_of_other_dtype():
    f = make("", "", [("copy_dd", 0, 1)], (2.5,))
    out = np.zeros(1, dtype=np.float32)
    f(out=out, ex_uses_vml=False)
    assert out[0] == np.float32(2.5)


@pytest.mark.parametrize(
    "out, writeable, msg",
    [
        (np.zeros(2), True, "output for a constant expression must have size 1"),
        (np.zeros(0), True, "output for a constant expression must have size 1"),
        (np.zeros((2, 1)), True, "output for a constant expression must have size 1"),
        (np.zeros(2), False, "output for a constant expression must have size 1"),
        (np.zeros(1), False, "output is not writeable"),
        (np.zeros(()), False, "output is not writeable"),
    ],
)
def test_constant_expression_out_errors(out, writeable, msg):
    f = make("", "", [("copy_dd", 0, 1)], (2.5,))
    out.flags.writeable = writeable
    with pytest.raises(ValueError, match=exact(msg)):
        f(out=out, ex_uses_vml=False)
    assert not out.any()


def test_constant_expression_keywords():
    f = make("", "", [("copy_dd", 0, 1)], (2.5,))
    with pytest.raises(ValueError, match=exact(NEED_VML)):
        f(out=np.zeros(1))
    with pytest.raises(ValueError, match=exact(NOT_ARRAY)):
        f(out=[0.0], ex_uses_vml=False)
    with pytest.raises(ValueError, match=exact(N_ARGS)):
        f(1.0)


def test_complex_constant_program():
    # Once returned the uninitialised result of a refused opcode as success.
    f = make("", "", [("add_ccc", 0, 1, 2)], (1j, 2j))
    assert f()[()] == 3j
    out = np.full(1, 7.0 + 0j)
    assert f(out=out, ex_uses_vml=False) is out and out[0] == 3j


# Valid programs that never write register 0: they only compute temporaries.
@pytest.mark.parametrize(
    "sig, tempsig, program, constants, inputs, dtype",
    [
        ("", "d", [("add_ddd", 2, 1, 1)], (2.0,), (), np.float64),
        ("", "dd", [("add_ddd", 2, 1, 1), ("mul_ddd", 3, 2, 2)], (2.0,), (), np.float64),
        ("d", "d", [("add_ddd", 2, 1, 1)], (), (np.arange(3000.0),), np.float64),
        ("ii", "i", [("mul_iii", 3, 1, 2)], (), (np.arange(10, dtype=np.int32), 3), np.int32),
        ("d", "b", [("gt_bdd", 2, 1, 1)], (), (np.ones((4, 5)),), np.bool_),
    ],
)
def test_program_that_never_writes_its_result(sig, tempsig, program, constants, inputs, dtype):
    f = make(sig, tempsig, program, constants)
    shape = np.broadcast_shapes(*(np.shape(a) for a in inputs)) if inputs else ()
    for _ in range(3):  # fresh allocations would hold garbage sooner or later
        r = f(*inputs)
        assert r.dtype == dtype and r.shape == shape
        assert not r.any()
    out = np.ones(shape if shape else (1,), dtype=dtype)
    assert f(*inputs, out=out, ex_uses_vml=False) is out
    assert out.all()


# Programs that read register 0 before writing it: a new result starts as zero, a
# caller's out is read as it stands. The reference is the element-by-element evaluation.
ACCUMULATE = [("add_ddd", 0, 0, 1)]  # r0 = r0 + a
# r0 = where(a > 0, a, r0): register 0 is the fourth operand, in the continuation word.
KEEP_UNLESS_POSITIVE = [("gt_bdd", 3, 1, 2), ("where_dbdd", 0, 3, 1, 0)]


def _keep_unless_positive(old, a):
    return np.where(a > 0, a, old)


@pytest.mark.parametrize("program, tempsig, consts, formula", [
    (ACCUMULATE, "", (), lambda old, a: old + a),
    (KEEP_UNLESS_POSITIVE, "b", (0.0,), _keep_unless_positive),
], ids=["accumulate", "where"])
@pytest.mark.parametrize("n, threads", [(10, 1), (1024, 1), (2500, 1), (200_000, 1), (200_000, 4)])
def test_program_reading_its_result_first(program, tempsig, consts, formula, n, threads):
    f = make("d", tempsig, program, consts)
    a = np.random.default_rng(n).standard_normal(n)
    before = interpreter._set_num_threads(threads)
    try:
        for _ in range(3):  # fresh allocations would hold garbage sooner or later
            # contiguous (walked by index), strided and cast (NumPy's iterator)
            for x in (a, np.repeat(a, 2)[::2], a.astype(np.float32)):
                r = f(x, casting="same_kind", ex_uses_vml=False)
                assert np.array_equal(r, formula(np.zeros(n), x.astype(np.float64)))
        old = np.random.default_rng(n + 1).standard_normal(n)
        outs = {
            "contiguous": old.copy(),
            "reversed": old[::-1].copy()[::-1],
            "every second": np.repeat(old, 2)[::2],
            "float32": old.astype(np.float32),
        }
        for name, out in outs.items():
            start = out.astype(np.float64)
            r = f(a, out=out, casting="same_kind", ex_uses_vml=False)
            assert r is out
            expected = formula(start, a).astype(out.dtype)
            assert np.array_equal(out, expected), name
        # out is the input itself: staged block by block, still reading out's values
        for x in (a.copy(), np.repeat(a, 2)[::2], a.astype(np.float32)):
            start = x.astype(np.float64)
            assert f(x, out=x, casting="same_kind", ex_uses_vml=False) is x
            assert np.array_equal(x, formula(start, start).astype(x.dtype))
    finally:
        interpreter._set_num_threads(before)


def test_constant_program_reading_its_result_first():
    f = make("", "", ACCUMULATE, (2.5,))
    for _ in range(3):
        assert f()[()] == 2.5
    out = np.full(1, 1.0)
    assert f(out=out, ex_uses_vml=False) is out and out[0] == 3.5


def test_reading_the_result_after_writing_it_does_not_read_out(reread):
    # (a + b) * a * b writes register 0 before reading it: out's values play no part.
    a, b = operands(3000, seed=4)[:2]
    out = np.full(3000, np.nan)
    reread(a, b, out=out, ex_uses_vml=False)
    assert np.array_equal(out, (a + b) * a * b)


# ---------------------------------------------------------------------------
# Inputs without elements


@pytest.mark.parametrize("shape", [(0,), (3, 0), (0, 4, 2)])
def test_zero_size_input_gives_fresh_empty_array(fma, fma_i, shape):
    r = fma(np.empty(shape), 1.0, 2.0)
    assert type(r) is np.ndarray and r.shape == shape and r.dtype == np.float64

    r = fma_i(3, np.empty(shape, dtype=np.int32), 4)
    assert r.shape == shape and r.dtype == np.int32


@pytest.mark.parametrize("shapes, expected", [
    (((0,), (1,), ()), (0,)),
    (((3, 0), (3, 1), (0,)), (3, 0)),
    (((0, 4), (4,), (1, 4)), (0, 4)),
    (((5,), (0,), ()), None),
    (((0,), (5,), (0,)), None),
    (((2, 0), (3, 1), ()), None),
], ids=str)
def test_zero_size_input_broadcasts_like_any_other(fma, shapes, expected):
    args = [np.zeros(s) for s in shapes]
    if expected is None:
        with pytest.raises(ValueError, match="could not be broadcast"):
            fma(*args)
        with pytest.raises(ValueError, match="could not be broadcast"):
            fma(*args, out=np.zeros(0), ex_uses_vml=False)
        return
    assert fma(*args).shape == expected


@pytest.mark.parametrize("out_shape, out_dtype, casting, error", [
    ((0,), np.float64, "safe", None),
    ((2, 0), np.float64, "safe", None),  # out may have more dimensions, as for any input
    ((0,), np.float32, "same_kind", None),
    ((3,), np.float64, "safe", ValueError),
    ((0, 2), np.float64, "safe", ValueError),
    ((0,), np.float32, "safe", TypeError),
], ids=str)
def test_zero_size_input_with_out(fma, out_shape, out_dtype, casting, error):
    empty = np.empty(0)
    out = np.full(out_shape, 9.0, out_dtype)
    if error is None:
        assert fma(empty, empty, 1.0, out=out, casting=casting, ex_uses_vml=False) is out
    else:
        with pytest.raises(error):
            fma(empty, empty, 1.0, out=out, casting=casting, ex_uses_vml=False)
        assert (out == 9.0).all()


def test_zero_size_input_with_read_only_out(fma):
    out = np.empty(0)
    out.flags.writeable = False
    with pytest.raises(ValueError):
        fma(np.empty(0), 1.0, 2.0, out=out, ex_uses_vml=False)


# ---------------------------------------------------------------------------
# Result types


@pytest.mark.parametrize(
    "sig, tempsig, program, inputs, dtype, expected",
    [
        ("dd", "", [("gt_bdd", 0, 1, 2)], ([1.0, 5.0, 2.0], [2.0, 1.0, 2.0]), np.bool_,
         [False, True, False]),
        ("ii", "", [("add_iii", 0, 1, 2)], ([1, 2, 3], [10, 20, 30]), np.int32, [11, 22, 33]),
        ("ll", "", [("add_lll", 0, 1, 2)], ([2**40, 2, 3], [1, -2, 3]), np.int64,
         [2**40 + 1, 0, 6]),
        ("ff", "", [("add_fff", 0, 1, 2)], ([0.5, 1.5, 2.5], [1.0, 1.0, 1.0]), np.float32,
         [1.5, 2.5, 3.5]),
        ("dd", "", [("add_ddd", 0, 1, 2)], ([0.5, 1.5, 2.5], [1.0, 1.0, 1.0]), np.float64,
         [1.5, 2.5, 3.5]),
        # earlier instructions of other types do not decide
        ("ii", "d", [("cast_di", 3, 1), ("cast_di", 0, 2)], ([1, 2, 3], [4, 5, 6]), np.float64,
         [4.0, 5.0, 6.0]),
        ("dd", "b", [("gt_bdd", 3, 1, 2), ("where_dbdd", 0, 3, 1, 2)],
         ([1.0, 5.0, 2.0], [2.0, 1.0, 3.0]), np.float64, [2.0, 5.0, 3.0]),
        # trailing no-ops are skipped
        ("ii", "", [("add_iii", 0, 1, 2), ("noop",), ("noop",)], ([1, 2, 3], [1, 1, 1]), np.int32,
         [2, 3, 4]),
    ],
)
def test_result_type_follows_last_instruction(sig, tempsig, program, inputs, dtype, expected):
    f = make(sig, tempsig, program)
    r = f(*inputs)
    assert r.dtype == dtype
    assert np.array_equal(r, np.array(expected, dtype=dtype))


# ---------------------------------------------------------------------------
# Programs the engine cannot run


@pytest.mark.parametrize("marker", [124, 130, 136, 141, 146])
@pytest.mark.parametrize("prefix", [[], [("add_ddd", 2, 1, 1)]], ids=["alone", "after_add"])
def test_program_ending_in_marker_has_no_result_type(marker, prefix):
    f = make("d", "d", prefix + [(marker,)])
    assert f.fullsig[:1] == b"X"
    with pytest.raises(TypeError, match=exact("signature value not in 'bilfdcs'")):
        f(np.ones(3))
    with pytest.raises(TypeError, match=exact("signature value not in 'bilfdcs'")):
        f(np.ones(3000), out=np.zeros(3000), ex_uses_vml=False)


@pytest.mark.parametrize("marker", [124, 146])
def test_constant_program_ending_in_marker_has_no_result_type(marker):
    f = make("", "", [(marker,)])
    with pytest.raises(TypeError, match=exact("signature value not in 'bilfdcs'")):
        f()


@pytest.mark.parametrize("sig", ["d", ""])
@pytest.mark.parametrize("program", [b"", [("noop",)], [("noop",), ("noop",)]],
                         ids=["empty", "noop", "noops"])
def test_program_without_instructions_has_no_result_type(sig, program):
    f = make(sig, "", program)
    args = [np.ones(3)] if sig else []
    with pytest.raises(TypeError, match=exact("signature value not in 'bilfdcs'")):
        f(*args)


# ---------------------------------------------------------------------------
# Block boundaries and size


@pytest.mark.parametrize("n", [1, 1023, 1024, 1025, 2047, 2048, 2500])
def test_sizes_around_block_boundaries(fma, fma_i, n):
    a, b, c = operands(n, seed=n)
    assert np.array_equal(fma(a, b, c), a * b + c)
    # strided and cast inputs make the iterator deliver blocks of its own
    assert np.array_equal(fma(strided(a), b, c.astype(np.float32)),
                          a * b + c.astype(np.float32).astype(np.float64))
    ia = np.arange(n, dtype=np.int32) - 700
    ib = (np.arange(n, dtype=np.int32) * 7) % 13
    ic = np.arange(n, dtype=np.int32)[::-1].copy()
    assert np.array_equal(fma_i(ia, ib, ic), ia * ib + ic)


def test_ten_million_elements_bit_identical(fma):
    n = 10_000_000
    rng = np.random.default_rng(12345)
    a = rng.standard_normal(n)
    b = rng.standard_normal(n)
    c = rng.standard_normal(n)
    expected = a * b
    expected += c
    r = fma(a, b, c)
    assert r.shape == (n,) and r.dtype == np.float64
    assert np.array_equal(r, expected)
    del r
    out = np.empty(n)
    assert fma(a, b, c, out=out, ex_uses_vml=False) is out
    assert np.array_equal(out, expected)


# ---------------------------------------------------------------------------
# References


def _refcounts(objs):
    return [sys.getrefcount(o) for o in objs]


def test_no_reference_leaks_on_success(fma, reread):
    a, b, c = operands(2500)
    out = np.zeros(2500)
    lst = [1.0, 2.0, 3.0]
    const = make("", "", [("copy_dd", 0, 1)], (2.5,))
    cout = np.zeros(1)
    empty = np.empty((0, 3))
    eout = np.empty((0, 3))
    z = np.zeros(2500)  # stays zero when the result is written over it
    objs = [fma, reread, const, a, b, c, out, cout, empty, eout, lst, z]
    before = _refcounts(objs)
    for _ in range(1000):
        fma(a, b, c)
        fma(a, b, c, out=out, ex_uses_vml=False)
        fma(lst, b[:3], 1.0)
        reread(z, b, out=z, ex_uses_vml=False)
        const()
        const(out=cout, ex_uses_vml=False)
        fma(empty, 1.0, 2.0)
        fma(empty, 1.0, 2.0, out=eout, ex_uses_vml=False)
    assert _refcounts(objs) == before

    r = fma(a, b, c)
    assert sys.getrefcount(r) == 2
    r = const()
    assert sys.getrefcount(r) == 2


def test_no_reference_leaks_on_errors(fma, fma_i):
    a, b, c = operands(2500)
    out = np.zeros(2500)
    bad_shape = np.zeros(7)
    narrow = np.zeros(2500, dtype=np.float32)
    lst = [0.0] * 2500
    const = make("", "", [("copy_dd", 0, 1)], (2.5,))
    big = np.zeros(2)
    cases = [
        (ValueError, lambda: fma(a, b)),
        (ValueError, lambda: fma(a, b, c, a)),
        (ValueError, lambda: fma(a, b, c, out=out)),
        (ValueError, lambda: fma(a, b, c, out=lst, ex_uses_vml=False)),
        (ValueError, lambda: fma(a, b, c, casting="bogus", out=out)),
        (ValueError, lambda: fma(a, b, c, order="Z", out=out, ex_uses_vml=False)),
        (TypeError, lambda: fma_i(a, b, c)),
        (TypeError, lambda: fma(a, b, c, out=narrow, ex_uses_vml=False)),
        (ValueError, lambda: fma(a, b, c, out=bad_shape, ex_uses_vml=False)),
        (ValueError, lambda: fma(a, b[:7], c)),
        (ValueError, lambda: const(out=big, ex_uses_vml=False)),
        (ValueError, lambda: fma(a[:0], b, c)),
        (ValueError, lambda: fma(a[:0], 1.0, 2.0, out=bad_shape, ex_uses_vml=False)),
    ]
    objs = [fma, fma_i, const, a, b, c, out, bad_shape, narrow, lst, big]
    before = _refcounts(objs)
    for exc, fn in cases:
        for _ in range(1000):
            try:
                fn()
            except exc:
                pass
            else:
                raise AssertionError("call did not fail")
    assert _refcounts(objs) == before


# ---------------------------------------------------------------------------
# Operands walked by index and operands walked by NumPy's iterator

SCALAR_SHAPES = [(), (1,), (1, 1)]


@pytest.mark.parametrize("n", [1, 1023, 1024, 2047, 2048, 5000])
@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("scalar_shape", SCALAR_SHAPES, ids=str)
def test_contiguous_operands_and_single_elements(fma, n, threads, scalar_shape):
    # Inputs of exactly the registers' types, contiguous or a single element, are
    # walked without NumPy's iterator; the results must not tell the two walks apart.
    a, b, _ = operands(n, seed=n)
    c = np.full(scalar_shape, 0.25)
    expected = a * b + c
    before = interpreter._set_num_threads(threads)
    try:
        r = fma(a, b, c)
        assert r.shape == expected.shape and np.array_equal(r, expected)
        out = np.empty(expected.shape)
        assert fma(a, b, c, out=out, ex_uses_vml=False) is out and np.array_equal(out, expected)
        # the output is one of the inputs: staged
        a2 = a.copy()
        assert fma(a2, b, a2, out=a2, ex_uses_vml=False) is a2
        assert np.array_equal(a2, a * b + a)
        # two-dimensional, and broadcast rows that need the iterator
        m = np.arange(3.0 * n).reshape(3, n)
        assert np.array_equal(fma(m, m, c), m * m + c)
        assert np.array_equal(fma(m, a, b), m * a + b)
    finally:
        interpreter._set_num_threads(before)


@pytest.mark.parametrize("make_out", [
    lambda big: big[1:],                  # partial overlap with an input
    lambda big: np.empty(3000, np.float32),
    lambda big: np.empty(3000)[::-1],
], ids=["overlap", "float32", "reversed"])
def test_outputs_the_direct_walk_leaves_to_the_iterator(fma, make_out):
    # The iterator resolves these with copies or casts; the caller's out is returned.
    big = np.arange(3001.0)
    a = big[:3000]
    expected = a * a + 1.0
    out = make_out(big)
    r = fma(a, a, 1.0, out=out, casting="same_kind", ex_uses_vml=False)
    assert r is out
    np.testing.assert_array_equal(out, expected.astype(out.dtype))


# ---------------------------------------------------------------------------
# Casts that need the interpreter lock

STRING_CASTS = """
import numpy as np
from asm import make
from tarquil import interpreter

n = 5000  # several buffers: all but the first are filled while the walk goes on
copy_second = make("sd", "", [("copy_dd", 0, 2)])
assert (copy_second(np.arange(n, dtype=np.int32), np.ones(n)) == 1).all()

copy = make("d", "", [("copy_dd", 0, 1)])
text = (np.arange(n) / 4).astype("S8")
for strings in (text, text.astype("U8")):
    r = copy(strings, casting="unsafe", ex_uses_vml=False)
    assert np.array_equal(r, np.arange(n) / 4), r

out = np.zeros(n, dtype="S32")
assert copy(np.arange(n) / 4, out=out, casting="unsafe", ex_uses_vml=False) is out
assert np.array_equal(out.astype(float), np.arange(n) / 4)

# A cast that fails in a later buffer is a failure with NumPy's exception.
bad = text.copy()
bad[3000] = b"x"
try:
    copy(bad, casting="unsafe", ex_uses_vml=False)
except ValueError as e:
    print("raised", e)
else:
    raise AssertionError("a failed cast was reported as success")
"""


def test_casts_from_and_to_strings_keep_the_lock(tmp_path):
    res = run_python(STRING_CASTS, tmp_path,
                     PYTHONPATH=os.pathsep.join([os.path.dirname(__file__), *sys.path]))
    assert res.returncode == 0, res.stderr
    assert res.stdout.startswith("raised ")


# ---------------------------------------------------------------------------
# Threads


def test_one_object_called_from_several_threads(fma):
    n = 100_000
    layouts = [lambda v: v, strided, reversed_view, byteswapped]
    jobs = []
    for k, layout in enumerate(layouts):
        a, b, c = operands(n, seed=100 + k)
        jobs.append(([layout(a), b, layout(c)], a * b + c, k % 2 == 1))

    barrier = threading.Barrier(len(jobs))
    failures = []

    def worker(inputs, expected, with_out):
        try:
            barrier.wait()
            for _ in range(50):
                if with_out:
                    out = np.empty(n)
                    r = fma(*inputs, out=out, ex_uses_vml=False)
                    if r is not out:
                        failures.append("out not returned")
                else:
                    r = fma(*inputs)
                if not np.array_equal(r, expected):
                    failures.append("wrong result")
        except Exception as e:  # reported below
            failures.append(repr(e))

    threads = [threading.Thread(target=worker, args=job) for job in jobs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


def test_reinitialising_while_a_call_starts_during_init_is_refused():
    # Init runs Python code (here the constants' __getitem__) before it swaps the new
    # state in; a call that starts meanwhile must keep the old state alive, so the swap
    # is refused.
    old = make("d", "", [("mul_ddd", 0, 1, 2)], (2.0,))
    call_started, release_call = threading.Event(), threading.Event()
    results = []

    class SlowInput:
        def __array__(self, dtype=None, copy=None):
            call_started.set()
            release_call.wait(10)
            return np.arange(4.0)

    class SlowConstants:
        def __len__(self):
            return 1

        def __getitem__(self, j):
            if j:
                raise IndexError
            assert call_started.wait(10)
            return 3.0

    t = threading.Thread(target=lambda: results.append(old(SlowInput())))
    t.start()
    try:
        with pytest.raises(RuntimeError, match=exact(
                "cannot re-initialise a Tarquil object while it is being evaluated")):
            old.__init__(b"d", b"", old.program, SlowConstants())
    finally:
        release_call.set()
        t.join(10)
    np.testing.assert_array_equal(results[0], 2.0 * np.arange(4.0))
    assert old.constants == (2.0,)


def test_reinitialising_during_a_call_is_refused():
    # An input converted by the call runs Python code while the object is being
    # evaluated; re-initialising the object from there would pull its program and
    # constants away from under the call.
    expr = make("dd", "", [("add_ddd", 0, 1, 2)])
    seen = []

    class Sneaky:
        def __array__(self, dtype=None, copy=None):
            try:
                expr.__init__(b"d", b"", bytes([0, 0, 0, 0]))
            except RuntimeError as exc:
                seen.append(str(exc))
            return np.arange(4.0)

    result = expr(np.ones(4), Sneaky())
    assert seen == ["cannot re-initialise a Tarquil object while it is being evaluated"]
    np.testing.assert_array_equal(result, np.arange(4.0) + 1)
    assert expr.signature == b"dd"
    # Once the call is over the object can be re-initialised again.
    expr.__init__(b"d", b"", make("d", "", [("copy_dd", 0, 1)]).program)
    assert expr.signature == b"d"
