"""Reductions: sum, prod, min and max over all axes or one axis.

References are sequential folds computed here with NumPy's element-wise operations
(exact for + and *, and for comparisons): the interpreter folds the values along the
reduced axis in order, starting from the family's starting value.
"""

import re

import numpy as np
import pytest

from asm import make

ALL = 255
TYPES = {"i": np.int32, "l": np.int64, "f": np.float32, "d": np.float64, "c": np.complex128}
FAMILIES = {"sum": "ilfdc", "prod": "ilfdc", "min": "ilfd", "max": "ilfd"}
CASES = [(fam, t) for fam, types in FAMILIES.items() for t in types]


def exact(msg):
    return "^" + re.escape(msg) + "$"


def reduction(fam, t, axis, sig=None):
    """sum/prod/min/max of input 1 over `axis` (an axis byte)."""
    return make(sig or t, "", [(f"{fam}_{t}{t}n", 0, 1, axis)])


def start_value(fam, dtype):
    dtype = np.dtype(dtype)
    if fam == "sum":
        return dtype.type(0)
    if fam == "prod":
        return dtype.type(1)
    if dtype.kind == "f":
        return dtype.type(np.nan)
    info = np.iinfo(dtype)
    return dtype.type(info.max if fam == "min" else info.min)


def fold(fam, acc, v):
    with np.errstate(all="ignore"):
        if fam == "sum":
            return acc + v
        if fam == "prod":
            if acc.dtype.kind == "c":  # the textbook product, accumulator first
                out = np.empty(np.broadcast(acc, v).shape, dtype=acc.dtype)
                out.real = acc.real * v.real - acc.imag * v.imag
                out.imag = acc.real * v.imag + acc.imag * v.real
                return out
            return acc * v
        better = v < acc if fam == "min" else v > acc
        if acc.dtype.kind == "f":
            return np.where(np.isnan(acc), v, np.where(better, v, acc))
        return np.where(better, v, acc)


def sequential(fam, x, axis):
    """Fold x along `axis` (None: every element in C order), in order."""
    xs = np.ravel(x) if axis is None else np.moveaxis(x, axis, 0)
    acc = np.full(xs.shape[1:], start_value(fam, x.dtype), dtype=x.dtype)
    for k in range(xs.shape[0]):
        acc = fold(fam, acc, xs[k]).astype(x.dtype)
    return acc


def same(a, b):
    """Equal bit for bit (NaN matching NaN) and of one dtype and shape."""
    a, b = np.asarray(a), np.asarray(b)
    if a.dtype != b.dtype or a.shape != b.shape:
        return False
    if a.dtype.kind in "fc":
        fa, fb = a.reshape(-1).view(a.real.dtype), b.reshape(-1).view(b.real.dtype)
        same_bits = fa.view(f"u{fa.itemsize}") == fb.view(f"u{fb.itemsize}")
        return bool(np.all(np.where(np.isnan(fb), np.isnan(fa), same_bits)))
    return bool(np.array_equal(a, b))


def values(t, shape, seed=0):
    rng = np.random.default_rng(seed)
    dtype = np.dtype(TYPES[t])
    if dtype.kind in "iu":
        return rng.integers(-50, 50, shape).astype(dtype)
    x = rng.standard_normal(shape)
    if dtype.kind == "c":
        x = x + 1j * rng.standard_normal(shape)
    return (x * 0.9).astype(dtype)


# ---------------------------------------------------------------------------
# folds


@pytest.mark.parametrize("fam, t, data, expected", [
    ("sum", "d", [1e16, 1.0, -1e16], 0.0),                # sequential rounding
    ("min", "d", [np.nan, 3.0, np.nan, 1.0], 1.0),         # NaN values are passed over
    ("min", "d", [np.nan, np.nan], np.nan),
    ("max", "f", [np.nan, 2.0, np.nan], 2.0),
    ("min", "l", [2**53 + 1, 2**63 - 1], 2**53 + 1),
    ("max", "l", [2**63 - 1], 2**63 - 1),
    ("max", "l", [-2**63], -2**63),
    ("sum", "i", [2**31 - 1, 1], -2**31),                  # wraps
    ("prod", "l", [2**62, 4], 0),
    ("prod", "c", [1j, 1j], -1 + 0j),
    ("sum", "c", [1 + 2j, -3j, 0.5], 1.5 - 1j),
])
def test_fold_cases(fam, t, data, expected):
    x = np.array(data, dtype=TYPES[t])
    r = reduction(fam, t, ALL)(x)
    assert r.shape == () and r.dtype == TYPES[t]
    assert same(r, np.array(expected, dtype=TYPES[t]))


@pytest.mark.parametrize("fam, data, sign", [
    ("max", [-0.0, 0.0], True),    # of equal values the first stays
    ("max", [0.0, -0.0], False),
    ("min", [0.0, -0.0], False),
    ("min", [-0.0, 0.0], True),
])
def test_equal_values_keep_the_first(fam, data, sign):
    for t in "fd":
        r = reduction(fam, t, ALL)(np.array(data, dtype=TYPES[t]))
        assert r == 0 and bool(np.signbit(r)) is sign


@pytest.mark.parametrize("fam, t", CASES)
@pytest.mark.parametrize("n", [1, 1023, 1024, 2500])
def test_all_axes_is_a_sequential_fold(fam, t, n):
    x = values(t, n, seed=n)
    assert same(reduction(fam, t, ALL)(x), sequential(fam, x, None))


@pytest.mark.parametrize("fam, t", CASES)
@pytest.mark.parametrize("shape, axis", [
    ((5, 100), 0), ((5, 100), 1),      # outer mode (5 < 64), inner mode (100)
    ((63, 7), 0), ((64, 7), 0),        # either side of the mode switch
    ((3, 4, 70), 2), ((3, 70, 4), 1), ((70, 3, 4), 0), ((2, 3, 4), 1),
])
def test_axis_reduction_is_a_sequential_fold(fam, t, shape, axis):
    x = values(t, shape, seed=sum(shape) + axis)
    r = reduction(fam, t, axis)(x)
    assert same(r, sequential(fam, x, axis)), (r, sequential(fam, x, axis))


@pytest.mark.parametrize("axis", [0, 1, None])
def test_large_float64_reductions(axis):
    # Sequential sums and products are the last prefix of NumPy's accumulate; without
    # NaNs and ties, the minimum and maximum do not depend on the order.
    x = np.random.default_rng(9).standard_normal((1000, 1000))
    byte = ALL if axis is None else axis
    flat = x.reshape(-1) if axis is None else x
    ax = 0 if axis is None else axis
    for fam, numpy_fn, accumulate in (("sum", np.sum, np.add.accumulate), ("prod", np.prod, np.multiply.accumulate),
                                      ("min", np.min, None), ("max", np.max, None)):
        y = x if fam != "prod" else 1 + x * 1e-3
        r = reduction(fam, "d", byte)(y)
        if accumulate:
            yf = y.reshape(-1) if axis is None else y
            expected = np.take(accumulate(yf, axis=ax), -1, axis=ax)
        else:
            expected = numpy_fn(flat, axis=ax)
        assert same(r, expected), fam
        np.testing.assert_allclose(r, numpy_fn(y, axis=axis), rtol=1e-9)


def test_strided_and_transposed_inputs():
    x = values("d", (60, 80), seed=3)
    for view in (x.T, x[::2, ::3]):
        for axis in (0, 1):
            assert same(reduction("sum", "d", axis)(view), sequential("sum", view, axis))
    # A reversed axis is walked in memory order (the iterator keeps the layout).
    rev = reduction("sum", "d", 1)(x[:, ::-1])
    assert same(rev, sequential("sum", x, 1))
    xi = values("l", (60, 80), seed=4)
    assert reduction("sum", "l", ALL)(xi.T) == xi.sum()


def test_reduction_of_a_computed_value():
    # sum(a * b) over axis 0, b broadcast along the reduced axis (it lacks that axis).
    a = values("d", (3, 4), seed=1)
    b = values("d", (4,), seed=2)
    f = make("dd", "d", [("mul_ddd", 3, 1, 2), ("sum_ddn", 0, 3, 0)])
    r = f(a, b)
    assert r.shape == (4,)
    assert same(r, sequential("sum", a * b, 0))


def test_input_type_is_cast_for_the_accumulator():
    # int32 values summed as int64 (the compiler's way to avoid 32-bit wrapping)
    x = np.full(3000, 2**30, dtype=np.int32)
    f = make("l", "", [("sum_lln", 0, 1, ALL)])
    assert f(x) == 3000 * 2**30


# ---------------------------------------------------------------------------
# axes


@pytest.mark.parametrize("byte, axis", [(0, 0), (1, 1), (64, 0), (63, 63)])
def test_axis_byte_decoding(byte, axis):
    shape = [1] * (axis + 1)
    shape[axis] = 5
    shape[0] = max(shape[0], 2) if axis else 5
    x = values("d", tuple(shape), seed=byte)
    assert same(reduction("sum", "d", byte)(x), sequential("sum", x, axis))


@pytest.mark.parametrize("byte", [65, 128, 254, 2, 5])
def test_axis_out_of_bounds(byte):
    with pytest.raises(ValueError, match=exact("reduction axis is out of bounds")):
        reduction("sum", "d", byte)(np.ones((3, 4)))


@pytest.mark.parametrize("shape, byte", [((7,), 2), ((), 1), ((3, 4), 40)])
def test_axis_beyond_the_inputs_dimensions(shape, byte):
    # The axis is checked before any input's dimensions are looked up at it.
    with pytest.raises(ValueError, match=exact("reduction axis is out of bounds")):
        reduction("sum", "d", byte)(np.ones(shape))


def test_axis_reduction_without_inputs():
    f = make("", "", [("sum_ddn", 0, 1, 0)], (2.0,))
    with pytest.raises(ValueError, match=exact("reduction axis is out of bounds")):
        f()


def test_one_dimensional_axis_reduction_is_a_full_reduction():
    x = values("d", (300,))
    r = reduction("sum", "d", 0)(x)
    assert r.shape == () and same(r, sequential("sum", x, None))


# ---------------------------------------------------------------------------
# outputs


@pytest.mark.parametrize("shape", [(), (1,), (1, 1)])
def test_full_reduction_into_out_of_size_one(shape):
    x = values("d", (3, 4))
    out = np.full(shape, 123.0)
    r = reduction("sum", "d", ALL)(x, out=out, ex_uses_vml=False)
    assert r is out and same(out.reshape(()), sequential("sum", x, None))


@pytest.mark.parametrize("axis", [ALL, 0])
def test_full_reduction_out_must_have_size_one(axis):
    with pytest.raises(ValueError, match=exact("out argument must have size 1 for a full reduction")):
        reduction("sum", "d", axis)(np.ones(5), out=np.zeros(2), ex_uses_vml=False)


@pytest.mark.parametrize("axis", [0, 1])
@pytest.mark.parametrize("fam", ["sum", "min", "max", "prod"])
def test_out_with_old_values_starts_afresh(fam, axis):
    x = values("d", (70, 5) if axis == 0 else (5, 70))
    out = np.full(5, 1e300)
    r = reduction(fam, "d", axis)(x, out=out, ex_uses_vml=False)
    assert r is out and same(out, sequential(fam, x, axis))


def test_strided_out_in_outer_mode():
    x = values("d", (6, 500))
    big = np.full(1000, -1.0)
    out = big[::2]
    reduction("sum", "d", 0)(x, out=out, ex_uses_vml=False)
    assert same(out, sequential("sum", x, 0))
    assert (big[1::2] == -1.0).all()


@pytest.mark.parametrize("axis", [0, 1])
def test_out_of_wrong_shape_is_refused(axis):
    with pytest.raises(ValueError):
        reduction("sum", "d", axis)(np.ones((70, 80)), out=np.zeros(3), ex_uses_vml=False)


@pytest.mark.parametrize("shape, axis", [((5, 70), 1), ((70, 5), 0), ((300,), ALL), ((3, 4), ALL)])
def test_out_sharing_memory_with_the_input(shape, axis):
    # The starting value must not overwrite values before they are read, and a
    # one-element out must not receive a block of results.
    x = values("d", shape, seed=7)
    expected = sequential("sum", x, None if axis == ALL else axis)
    flat = x.reshape(-1)
    out = flat[:1] if axis == ALL else (x[:, 0] if axis == 1 else x[0])
    r = reduction("sum", "d", axis)(x, out=out, ex_uses_vml=False)
    assert r is out
    assert same(out.reshape(expected.shape), expected)


@pytest.mark.parametrize("fam, t, out_dtype, casting", [
    ("min", "i", np.float64, "safe"),
    ("max", "i", np.float64, "safe"),
    ("sum", "d", np.float32, "same_kind"),
    ("max", "d", np.float32, "same_kind"),
    ("min", "l", np.int32, "unsafe"),
])
@pytest.mark.parametrize("axis", [ALL, 0, 1])
def test_out_of_another_dtype(fam, t, out_dtype, casting, axis):
    # The accumulators have the result's type; the result is then cast into out.
    x = values(t, (6, 70), seed=5)
    ax = None if axis == ALL else axis
    shape = () if ax is None else np.delete(x.shape, ax)
    out = np.full(shape, 7, dtype=out_dtype)
    r = reduction(fam, t, axis)(x, out=out, casting=casting, ex_uses_vml=False)
    assert r is out
    assert (out == sequential(fam, x, ax).astype(out_dtype)).all()


def test_out_of_another_dtype_obeys_the_casting_rule():
    with pytest.raises(TypeError):
        reduction("sum", "d", 0)(np.ones((3, 70)), out=np.zeros(70, dtype=np.float32),
                                 ex_uses_vml=False)


def test_read_only_out_is_refused():
    out = np.zeros(4, dtype=np.float32)
    out.flags.writeable = False
    with pytest.raises(ValueError):
        reduction("sum", "d", 0)(np.ones((3, 4)), out=out, casting="unsafe", ex_uses_vml=False)


# ---------------------------------------------------------------------------
# programs without inputs, inputs without elements, validation


@pytest.mark.parametrize("fam, t, const", [
    ("sum", "d", 5.0), ("prod", "d", 5.0), ("min", "d", 5.0), ("max", "i", np.int32(-3)),
    ("sum", "c", 1 - 2j), ("min", "l", np.int64(2**40)),
])
def test_reduction_of_a_constant(fam, t, const):
    f = make("", "", [(f"{fam}_{t}{t}n", 0, 1, ALL)], (const,))
    r = f()
    assert r.shape == () and r.dtype == TYPES[t] and r == const
    out = np.full(1, 99, dtype=TYPES[t])
    assert f(out=out, ex_uses_vml=False) is out and out[0] == const


# An input without elements: every element of the result is the starting value (none
# has anything to fold); a minimum or maximum with elements to give has none and is
# refused, as NumPy refuses it.
EMPTY_CASES = [
    ((0,), ALL, ()), ((0,), 0, ()), ((0, 4), ALL, ()), ((0, 4), 0, (4,)), ((0, 4), 1, (0,)),
    ((4, 0), 0, (0,)), ((4, 0), 1, (4,)), ((70, 0), 0, (0,)), ((0, 70), 0, (70,)),
    ((3, 0, 70), 1, (3, 70)), ((3, 0, 70), 2, (3, 0)),
]


@pytest.mark.parametrize("fam, t", [("sum", "d"), ("prod", "l"), ("sum", "c"), ("min", "d"), ("max", "i")])
@pytest.mark.parametrize("shape, axis, result_shape", EMPTY_CASES, ids=str)
def test_input_without_elements(fam, t, shape, axis, result_shape):
    f = reduction(fam, t, axis)
    x = np.zeros(shape, TYPES[t])
    if fam in ("min", "max") and np.prod(result_shape) > 0:
        name = "minimum" if fam == "min" else "maximum"
        with pytest.raises(ValueError, match=exact(f"zero-size array to reduction operation {name} "
                                                   "which has no identity")):
            f(x)
        return
    start = start_value(fam, TYPES[t])
    r = f(x)
    assert type(r) is np.ndarray and r.shape == result_shape and r.dtype == TYPES[t]
    assert (r == start).all()
    out = np.full(result_shape or (1,), 9, TYPES[t])
    assert f(x, out=out, ex_uses_vml=False) is out
    assert (out == start).all()
    # into an out of another type, and one that is not contiguous
    out = np.full(result_shape or (1,), 9, np.complex128)
    assert f(x, out=out, ex_uses_vml=False) is out and (out == start).all()
    if result_shape:
        big = np.full((2,) + result_shape, 9, TYPES[t])
        view = big[1, ::-1]
        assert f(x, out=view, ex_uses_vml=False) is view
        assert (big[1] == start).all() and (big[0] == 9).all()


@pytest.mark.parametrize("shape, axis, out_shape", [
    ((0,), ALL, (2,)), ((0,), ALL, (0,)), ((0, 4), ALL, (4,)), ((0, 4), 0, (3,)),
    ((0, 4), 0, (1,)), ((0, 4), 1, (4,)), ((0, 4), 1, (0, 4)),
], ids=str)
def test_input_without_elements_checks_out(shape, axis, out_shape):
    out = np.full(out_shape, 9.0)
    with pytest.raises(ValueError):
        reduction("sum", "d", axis)(np.zeros(shape), out=out, ex_uses_vml=False)
    assert (out == 9.0).all()


@pytest.mark.parametrize("shapes, axis", [
    (((0,), (5,)), ALL), (((0, 4), (5, 4)), 0), (((0, 4), (5, 4)), 1), (((0, 4), (3,)), 1),
], ids=str)
def test_input_without_elements_broadcasts(shapes, axis):
    f = make("dd", "d", [("add_ddd", 3, 1, 2), ("sum_ddn", 0, 3, axis)])
    with pytest.raises(ValueError, match="could not be broadcast"):
        f(*[np.zeros(s) for s in shapes])


def test_input_without_elements_and_a_broadcast_one():
    f = make("dd", "d", [("add_ddd", 3, 1, 2), ("sum_ddn", 0, 3, 0)])
    r = f(np.zeros((0, 4)), np.ones((1, 4)))
    assert r.shape == (4,) and (r == 0).all()


def test_reduction_reading_its_own_result_is_refused():
    with pytest.raises(RuntimeError, match=exact("invalid program: reduction reads its own result at 4")):
        make("d", "d", [("copy_dd", 2, 1), ("sum_ddn", 0, 0, ALL)])


# ---------------------------------------------------------------------------
# zero-dimensional inputs that need a cast


ZERO_DIM_CASTS = {
    "d": ["?", "i1", "u1", "i2", "u2", "i4", "u4", "i8", "f2", "f4", ">f8"],
    "l": ["?", "i1", "u1", "i2", "u2", "i4", "u4", ">i8"],
}


@pytest.mark.parametrize("t, dtype", [(t, d) for t, ds in ZERO_DIM_CASTS.items() for d in ds])
@pytest.mark.parametrize("fam", ["sum", "max"])
@pytest.mark.parametrize("shape, axis", [
    ((70, 3), 0), ((5, 3), 0),     # outer mode
    ((3, 70), 1), ((4, 5, 70), 2),  # inner mode
])
def test_zero_dim_input_that_needs_a_cast(t, dtype, fam, shape, axis):
    # The scalar is cast once; every output element sees it at every position.
    m = values(t, shape, seed=11)
    x = np.array(3, dtype=dtype)
    f = make(t + t, t, [(f"add_{t}{t}{t}", 3, 1, 2), (f"{fam}_{t}{t}n", 0, 3, axis)])
    r = f(m, x, casting="unsafe", ex_uses_vml=False)
    assert same(r, sequential(fam, m + x.astype(TYPES[t]), axis))


@pytest.mark.parametrize("dtype", ["i2", "u1", "f2", "f4", "i4"])
@pytest.mark.parametrize("mdtype", ["f8", "i4", "f4"])
@pytest.mark.parametrize("axis", [0, 1])
def test_zero_dim_input_that_needs_a_cast_through_evaluate(dtype, mdtype, axis):
    import tarquil

    m = np.ones((70, 3) if axis == 0 else (3, 70), dtype=mdtype)
    x = np.array(3, dtype=dtype)
    r = tarquil.evaluate("sum(m + x, axis=%d)" % axis, {"m": m, "x": x})
    expected = np.sum(m + x, axis=axis)
    assert r.dtype == expected.dtype and np.array_equal(r, expected)


# A reduction into an out of another dtype folds in that dtype, as NumPy's does: the
# values are converted to it, then reduced (an int16 product into float64 does not
# wrap, nor an int64 sum; float32 values sum in float64). Over every axis, one axis and
# a tuple of axes, through evaluate and compiled expressions.
def _big_and_ones(shape):
    a = np.ones(shape)
    a[:, 0] = 1e8      # a float32 sum of a chunk loses the ones
    return a


OUT_DTYPE_CASES = [
    ("prod", lambda s: np.where(np.arange(s[1]) < 40, 100, 1) + np.zeros(s, int), "i2", "f8"),
    ("sum", lambda s: np.full(s, 2**62), "i8", "f8"),
    ("sum", _big_and_ones, "f4", "f8"),
    ("mean", _big_and_ones, "f4", "f8"),
    ("sum", lambda s: np.full(s, 120), "i1", "i4"),
    ("prod", lambda s: (np.arange(s[0] * s[1]).reshape(s) % 25 == 0) + 1, "i4", "c16"),
    ("min", lambda s: np.arange(s[0] * s[1]).reshape(s) - 2**53 - 1, "i8", "f8"),
    ("max", lambda s: np.arange(s[0] * s[1]).reshape(s) % 251 - 125, "i2", "i8"),
    ("max", _big_and_ones, "f4", "f8"),
    ("mean", _big_and_ones, "f4", "c16"),
]


@pytest.mark.parametrize("axis", [None, 1, (0, 1)])
@pytest.mark.parametrize("kind, fill, dtype, out_dtype", OUT_DTYPE_CASES)
def test_reductions_into_an_out_of_another_dtype_fold_in_its_dtype(kind, fill, dtype, out_dtype, axis):
    import tarquil

    a = fill((2, 3000)).astype(dtype)
    shape = (2,) if axis == 1 else ()
    want = getattr(np, kind)(a, axis=axis, out=np.empty(shape, out_dtype))
    tol = 1e-6 if out_dtype == "f4" else 1e-13
    text = f"{kind}(a, axis={axis})"
    for run in (lambda out: tarquil.evaluate(text, {"a": a}, out=out),
                lambda out: tarquil.compile(text, {"a": a.dtype})(a, out=out)):
        out = np.empty(shape, out_dtype)
        assert run(out) is out
        if out.dtype.kind in "iu":
            assert np.array_equal(out, want)
        else:
            np.testing.assert_allclose(out, want, rtol=tol, atol=0)


# The values are cast to the out's dtype under `casting` (NumPy's reductions take no
# casting rule and cast unsafely): where the rule refuses, TypeError; where it allows a
# narrowing or truncating cast, which the interpreter does not compute in, the result
# in the values' own dtype is cast into out, as NumPy does for floats into integers.
@pytest.mark.parametrize("kind, values, dtype, out_dtype, refused, allowed", [
    ("sum", [1.5, 1.5, 2.75], "f8", "i8", ["safe", "same_kind"], ["unsafe"]),
    ("sum", [1e8, 1.0, 1.0, 1.0], "f8", "f4", ["safe"], ["same_kind", "unsafe"]),
    ("sum", [1 + 2j, 3 - 1j], "c16", "f8", ["safe", "same_kind"], ["unsafe"]),
    ("max", [3, -7, 300], "i8", "i2", ["safe"], ["same_kind"]),
    ("min", [2.5, -1.25], "f4", "f8", ["no", "equiv"], ["safe"]),
    ("mean", [1.0, 2.0, 4.0], "f8", "f4", ["safe"], ["same_kind"]),
    ("mean", [1, 2, 6], "i2", "f4", ["safe"], ["same_kind"]),
])
@pytest.mark.parametrize("axis", [None, 0])
def test_reductions_into_an_out_of_another_dtype_obey_casting(kind, values, dtype, out_dtype, refused, allowed,
                                                             axis):
    import warnings

    import tarquil

    a = np.array(values, dtype)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", np.exceptions.ComplexWarning)
        want = getattr(np, kind)(a, axis=axis, out=np.empty((), out_dtype))
    for casting in refused:
        with pytest.raises(TypeError, match="cast"):
            tarquil.evaluate(f"{kind}(a, axis={axis})", out=np.empty((), out_dtype), casting=casting)
    for casting in allowed:
        out = np.empty((), out_dtype)
        assert tarquil.evaluate(f"{kind}(a, axis={axis})", out=out, casting=casting) is out
        assert out == want
