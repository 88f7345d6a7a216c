"""Reductions on the worker pool: an axis reduction splits its output elements among
the workers, never the reduced axis, so every output element is folded over its values
in the serial order and the result has the same bits at every thread count. Full
reductions of the interpreter object stay one left-to-right fold.

References are the sequential folds of test_reductions.
"""

import os

import numpy as np
import pytest

from asm import make
import tarquil
from tarquil import interpreter
from tarquil.config import fperrors
from test_reductions import ALL, CASES, TYPES, same, sequential, values

MAX = interpreter.MAX_THREADS
THREADS = sorted({1, 2, 3, min(os.cpu_count() or 1, MAX)} & set(range(1, MAX + 1)))


@pytest.fixture(autouse=True)
def restore_threads():
    before = interpreter._get_num_threads()
    yield
    interpreter._set_num_threads(before)


def at_every_thread_count(call):
    """The results of `call()` at each thread count; all must be equal bit for bit."""
    results = []
    for n in THREADS:
        interpreter._set_num_threads(n)
        results.append(call())
    for n, r in zip(THREADS[1:], results[1:]):
        assert same(r, results[0]), n
    return results[0]


def layout(x, name):
    if name == "fortran":
        return np.asfortranarray(x)
    if name == "strided":
        big = np.zeros((x.shape[0] * 2, x.shape[1] * 3), dtype=x.dtype)
        big[::2, ::3] = x
        return big[::2, ::3]
    if name == "reversed":
        return x[::-1, ::-1].copy()[::-1, ::-1]
    if name in ("narrower", "narrower-fortran"):  # values that NumPy's buffers cast
        y = x.astype(NARROWER[x.dtype.char])
        return np.asfortranarray(y) if name == "narrower-fortran" else y
    return x


NARROWER = {"d": np.float32, "f": np.float16, "l": np.int32, "i": np.int16, "D": np.complex64}


# (3000, 63) axis 1 is outer mode, (3000, 64) axis 1 inner mode: either side of the switch.
SHAPES = [((3000, 63), 1), ((3000, 64), 1), ((64, 3000), 0), ((5, 20000), 0), ((200, 700), 1), ((1003, 130), 1)]


@pytest.mark.parametrize("fam, t", CASES)
@pytest.mark.parametrize("shape, axis", SHAPES)
@pytest.mark.parametrize("lay", ["plain", "fortran", "strided", "reversed", "narrower", "narrower-fortran"])
def test_axis_reduction_is_the_same_at_every_thread_count(fam, t, shape, axis, lay):
    x = layout(values(t, shape, seed=sum(shape)), lay)
    f = make(t, "", [(f"{fam}_{t}{t}n", 0, 1, axis)])
    r = at_every_thread_count(lambda: f(x))
    x = x.astype(TYPES[t])
    # A reversed axis is folded in memory order, as NumPy's iterator walks it.
    walked = np.flip(x, axis) if lay == "reversed" else x
    assert same(r, sequential(fam, np.ascontiguousarray(walked), axis))


@pytest.mark.parametrize("fam", ["sum", "prod", "min", "max"])
@pytest.mark.parametrize("shape, axis", [((3000, 70), 1), ((70, 3000), 0), ((40, 50, 60), 1)])
def test_computed_values_cast_and_broadcast_inputs(fam, shape, axis):
    # int16 values (cast by NumPy's buffers), a broadcast row and a program before the fold
    a = values("d", shape, seed=1)
    b = (values("l", shape[-1:], seed=2) % 7).astype(np.int16)
    f = make("dd", "d", [("mul_ddd", 3, 1, 2), ("add_ddd", 3, 3, 1), (f"{fam}_ddn", 0, 3, axis)])
    r = at_every_thread_count(lambda: f(a, b, ex_uses_vml=False))
    with np.errstate(all="ignore"):
        assert same(r, sequential(fam, a * b.astype(np.float64) + a, axis))


@pytest.mark.parametrize("fam, t", [("sum", "d"), ("prod", "f"), ("min", "d"), ("max", "f")])
@pytest.mark.parametrize("shape, axis", [((300, 1001), 1), ((1001, 300), 0), ((13, 2003), 0)])
@pytest.mark.parametrize("along", ["positions", "axis"])
def test_one_input_broadcast(fam, t, shape, axis, along):
    # The rows of a one-fold program are read where they lie, also when they are one row
    # (a step of 0 between positions) or one value repeated along the reduced axis.
    row_shape = list(shape)
    row_shape[axis if along == "axis" else 1 - axis] = 1
    x = np.broadcast_to(values(t, tuple(row_shape), seed=5), shape)
    f = make(t, "", [(f"{fam}_{t}{t}n", 0, 1, axis)])
    with np.errstate(all="ignore"):
        r = at_every_thread_count(lambda: f(x))
        assert same(r, sequential(fam, np.ascontiguousarray(x), axis))


ARITHMETIC = {"add": np.add, "sub": np.subtract, "mul": np.multiply, "div": np.divide}


def as_type(t, v):
    return np.float32(v) if t == "f" else float(v)


# (300, 1031) over axis 1 folds in lanes, 8 rows of 1031 values (with a short last span
# and four positions left over); (1031, 300) over axis 0 in the outer form, 8 rows a call
# (7 in the last) of 300 values.
@pytest.mark.parametrize("fam", ["sum", "prod", "min", "max"])
@pytest.mark.parametrize("t", ["d", "f"])
@pytest.mark.parametrize("op", list(ARITHMETIC))
@pytest.mark.parametrize("shape, axis", [((300, 1031), 1), ((1031, 300), 0)])
@pytest.mark.parametrize("operands", ["inputs", "row", "constant-first", "constant-second"])
def test_operation_of_two_leaves(fam, t, op, shape, axis, operands):
    # A program that folds one operation of two inputs or constants reads the rows of
    # both where they lie and folds the operation's values as the instructions would.
    x = values(t, shape, seed=7)
    if fam == "prod":
        x = (1 + x * as_type(t, 1e-3)).astype(x.dtype)
    k = as_type(t, 1.25)
    sig = t * 2 if operands in ("inputs", "row") else t
    consts = () if sig == t * 2 else (k,)
    temp = len(sig) + len(consts) + 1
    a, b = (2, 1) if operands == "constant-first" else (1, 2)
    f = make(sig, t, [(f"{op}_{t * 3}", temp, a, b), (f"{fam}_{t}{t}n", 0, temp, axis)], constants=consts)
    if operands == "inputs":
        y = values(t, shape, seed=8)
        args, left, right = (x, y), x, y
    elif operands == "row":
        y = values(t, shape, seed=8)[0] if axis == 1 else values(t, shape, seed=8)[:, :1]
        args, left, right = (x, y), x, np.broadcast_to(y, shape)
    else:
        args = (x,)
        left, right = (np.full(shape, k), x) if operands == "constant-first" else (x, np.full(shape, k))
    with np.errstate(all="ignore"):
        r = at_every_thread_count(lambda: f(*args, ex_uses_vml=False))
        assert same(r, sequential(fam, ARITHMETIC[op](left, right), axis))


@pytest.mark.parametrize("shape, axis, at", [((300, 1031), 1, (8, 500)), ((300, 1031), 1, (9, 1030)),
                                             ((1031, 300), 0, (500, 8)), ((1031, 300), 0, (1030, 299))])
@pytest.mark.parametrize("op, a, b, error", [("div", 1.0, 0.0, "divide by zero"), ("mul", 1e300, 1e300, "overflow")])
def test_operation_of_two_leaves_reports_its_errors(shape, axis, at, op, a, b, error):
    x, y = values("d", shape, seed=1), values("d", shape, seed=2)
    x[at], y[at] = a, b
    f = make("dd", "d", [(f"{op}_ddd", 3, 1, 2), ("sum_ddn", 0, 3, axis)])
    f.fp_error_handler = fperrors.handle
    for n in THREADS:
        interpreter._set_num_threads(n)
        with np.errstate(all="raise"), pytest.raises(FloatingPointError, match=error):
            f(x, y, ex_uses_vml=False)


def second_operand(kind, x, axis):
    """An exactly typed second input: of x's shape, broadcast along a dimension, or a
    view that steps over elements."""
    y = values(x.dtype.char, x.shape, seed=9)
    if kind == "row":
        return y[(0,) * (x.ndim - 1)]
    if kind == "column":
        return y[..., :1]
    if kind == "sliced":
        return np.repeat(y, 2, axis=-1)[..., ::2]
    return y


# Positions before and after the reduced axis that do not collapse to one dimension
# are walked in groups (in outer mode); the pool's chunks cut across the groups or hold
# whole ones. Groups of at most 512 positions whose rows follow each other fold several
# rows a block (the rows of the last block of a group may be fewer); a single such
# group (a narrow matrix over axis 0) runs on one thread while its work is small.
@pytest.mark.parametrize("fam, t", [("sum", "d"), ("max", "d"), ("prod", "l"), ("min", "f")])
@pytest.mark.parametrize("shape, axis", [((7, 30, 1500), 1), ((3, 4, 5, 600), 2), ((2, 9, 8, 3, 700), 1),
                                         ((1500, 20, 3), 1), ((40, 50, 60), 1), ((20, 100, 128), 1),
                                         ((5, 7, 512), 1), ((64, 33, 4, 32), 1), ((1000, 64), 0),
                                         ((5000, 100), 0)])
@pytest.mark.parametrize("second", ["same", "row", "column", "sliced"])
def test_positions_in_groups(fam, t, shape, axis, second):
    x = values(t, shape, seed=len(shape))
    y = second_operand(second, x, axis)
    f = make(t * 2, t, [(f"mul_{t}{t}{t}", 3, 1, 2), (f"{fam}_{t}{t}n", 0, 3, axis)])
    r = at_every_thread_count(lambda: f(x, y, ex_uses_vml=False))
    with np.errstate(all="ignore"):
        assert same(r, sequential(fam, x * y, axis))


@pytest.mark.parametrize("shape", [(20, 100, 128), (40, 50, 60), (7, 30, 1500)])
def test_nan_mapped_maximum_in_groups(shape):
    # The compiler's NaN mapping before the fold is a tree that folds as it goes, except
    # where groups fold several rows a block.
    x = values("d", shape, seed=5)
    x[x > 1.5] = np.nan
    r = at_every_thread_count(lambda: tarquil.evaluate("max(x, axis=1)", {"x": x}))
    assert same(r, np.max(x, axis=1))


@pytest.mark.parametrize("axis", [0, 1])
@pytest.mark.parametrize("out_kind", ["plain", "strided", "float32", "aliased"])
def test_into_out_of_any_layout(axis, out_kind):
    x = values("d", (400, 500), seed=3)
    n = x.shape[1 - axis]
    expected = sequential("sum", x, axis)

    def call():
        if out_kind == "aliased":
            y = x.copy()
            out = y[0] if axis == 0 else y[:, 0]
            return f(y, out=out, ex_uses_vml=False).copy()
        out = {"plain": lambda: np.empty(n), "strided": lambda: np.empty(2 * n)[::2],
               "float32": lambda: np.empty(n, np.float32)}[out_kind]()
        assert f(x, out=out, casting="same_kind", ex_uses_vml=False) is out
        return out.copy()

    f = make("d", "", [("sum_ddn", 0, 1, axis)])
    r = at_every_thread_count(call)
    assert same(r, expected.astype(r.dtype))


@pytest.mark.parametrize("fam", ["min", "max"])
@pytest.mark.parametrize("t", ["f", "d"])
@pytest.mark.parametrize("shape, axis", [((2000, 100), 1), ((100, 2000), 0), ((100, 2003), 0), ((7, 5), 0),
                                         ((2000, 30), 1)])
def test_nan_and_signed_zero_rules(fam, t, shape, axis):
    # NaN, +0.0, -0.0 and a few numbers: NaN counts as empty, of equal values (and of the
    # two zeros) the first stays, and all-NaN lines stay NaN.
    rng = np.random.default_rng(4)
    x = rng.choice(np.array([np.nan, 0.0, -0.0, 1.0, -1.0], dtype=TYPES[t]), shape, p=[0.4, 0.2, 0.2, 0.1, 0.1])
    line = [slice(None)] * 2
    line[1 - axis] = 0
    x[tuple(line)] = np.nan
    f = make(t, "", [(f"{fam}_{t}{t}n", 0, 1, axis)])
    # NaN values are passed over quietly: no invalid-operation error.
    f.fp_error_handler = fperrors.handle
    with np.errstate(all="raise"):
        r = at_every_thread_count(lambda: f(x))
    assert same(r, sequential(fam, x, axis))
    assert np.isnan(np.take(r, 0))


@pytest.mark.parametrize("fam, t", [("sum", "d"), ("sum", "f"), ("prod", "d"), ("max", "d"), ("sum", "l")])
def test_full_reduction_is_a_left_to_right_fold(fam, t):
    x = values(t, 300_000, seed=5)
    if fam == "prod":
        x = 1 + x * 1e-4
    f = make(t, "", [(f"{fam}_{t}{t}n", 0, 1, ALL)])
    r = at_every_thread_count(lambda: f(x))
    assert same(r, sequential(fam, x, None))


@pytest.mark.parametrize("order", ["C", "F", "A", "K"])
@pytest.mark.parametrize("fortran", [False, True])
def test_result_layout_does_not_depend_on_the_route(order, fortran):
    # Exactly typed inputs are walked by index, others through NumPy's iterators; the
    # result has the same values and the same memory order either way.
    x = values("d", (4, 70, 5), seed=6)
    x = np.asfortranarray(x) if fortran else x
    f = make("d", "", [("sum_ddn", 0, 1, 1)])
    direct = f(x, order=order, ex_uses_vml=False)
    narrow = x.astype(np.float32)
    iterated = f(narrow, order=order, casting="unsafe", ex_uses_vml=False)
    assert direct.flags.c_contiguous == iterated.flags.c_contiguous
    assert direct.flags.f_contiguous == iterated.flags.f_contiguous
    assert same(iterated, sequential("sum", narrow.astype(np.float64), 1))
    assert same(direct, sequential("sum", x, 1))
