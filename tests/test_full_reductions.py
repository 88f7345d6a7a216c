"""Reductions over every element in the package: the elements (C order of the broadcast
shape) are folded in chunks of 1024, each in order from the start value, and the
partial results are combined pairwise, neighbours first, an odd last one carried up.
A chunk is a run of consecutive elements, or, for sums and products of 2**20 elements
or more, every c-th element (c the number of whole chunks), with what is left over as
the last chunk either way. The result is the same at every thread count and far more
accurate than one sequential fold; integer sums and min/max equal the sequential result.
The rule holds for inputs of every layout (taken in C order, or in their memory order
where they all lie contiguous in one other order of their axes) and for complex products.

The reference below rebuilds the rule from sequential folds (np.add.accumulate along a
row is one, exactly).
"""

import math
import os

import numpy as np
import pytest

import tarquil
from tarquil import interpreter

CHUNK = 1024
INTERLEAVE_FROM = 2**20
GROUP = 128
THREADS = sorted({1, 2, 3, min(os.cpu_count() or 1, interpreter.MAX_THREADS)})


@pytest.fixture(autouse=True)
def restore_threads():
    before = tarquil.get_num_threads()
    yield
    tarquil.set_num_threads(before)


def bits(x):
    x = np.asarray(x)
    return x.tobytes(), x.dtype


def chunked_rule(values, op):
    """The package's rule with sequential folds of NumPy's accumulate."""
    x = np.ravel(values)
    rows = x.size // CHUNK
    parts = []
    if op in (np.add, np.multiply) and x.size >= INTERLEAVE_FROM:
        # groups of GROUP chunks side by side, each chunk a column of its group
        at = x.size // (GROUP * CHUNK) * GROUP * CHUNK
        for group in x[:at].reshape(-1, CHUNK, GROUP):
            parts += list(op.accumulate(group, axis=0)[-1])
        left = (x.size - at) // CHUNK
        if left:
            parts += list(op.accumulate(x[at:at + left * CHUNK].reshape(CHUNK, left), axis=0)[-1])
    else:
        parts = list(op.accumulate(x[:rows * CHUNK].reshape(rows, CHUNK), axis=1)[:, -1])
    if x.size % CHUNK:
        parts.append(op.accumulate(x[rows * CHUNK:])[-1])
    parts = np.array(parts, dtype=x.dtype)
    while len(parts) > 1:
        even = len(parts) // 2 * 2
        joined = op(parts[0:even:2], parts[1:even:2])
        parts = np.concatenate((joined, parts[even:]))
    return parts[0]


def at_every_thread_count(fn):
    results = [None] * len(THREADS)
    for k, n in enumerate(THREADS):
        tarquil.set_num_threads(n)
        results[k] = fn()
    for n, r in zip(THREADS, results):
        assert bits(r) == bits(results[0]), n
    return results[0]


@pytest.mark.parametrize("n", [1024, 1025, 2048, 5000, 37 * 1024, 1_000_003, 2**20 - 1, 2**20, 2**20 + 1023,
                               3_000_017])
@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.complex128])
def test_float_sums_follow_the_chunk_rule(n, dtype):
    rng = np.random.default_rng(n)
    a = rng.random(n).astype(dtype)
    if dtype == np.complex128:
        a = a + 1j * rng.random(n)
    r = at_every_thread_count(lambda: tarquil.evaluate("sum(a)", {"a": a}))
    assert bits(r) == bits(np.asarray(chunked_rule(a, np.add), dtype=a.dtype))


@pytest.mark.parametrize("n", [300_001, 1_500_007])
def test_sum_of_a_product_follows_the_chunk_rule_at_every_thread_count(n):
    rng = np.random.default_rng(1)
    a, b = rng.standard_normal(n), rng.standard_normal(n)
    r = at_every_thread_count(lambda: tarquil.evaluate("sum(a * b)", {"a": a, "b": b}))
    assert bits(r) == bits(chunked_rule(a * b, np.add))
    e = tarquil.compile("sum(a * b)")
    assert bits(e(a, b)) == bits(r) and bits(e(a, b, out=np.empty(()))) == bits(r)


def test_accuracy_against_fsum():
    a = np.random.default_rng(2).random(10_000_000)
    r = at_every_thread_count(lambda: tarquil.evaluate("sum(a)", {"a": a}))
    exact = math.fsum(a)
    assert abs(float(r) - exact) <= 1e-14 * exact


def test_products_and_multi_dimensional_inputs():
    rng = np.random.default_rng(3)
    m = 1 + rng.standard_normal((300, 70)) * 1e-3
    r = at_every_thread_count(lambda: tarquil.evaluate("prod(m)", {"m": m}))
    assert bits(r) == bits(chunked_rule(m, np.multiply))
    # A scalar takes part as every element would.
    r = at_every_thread_count(lambda: tarquil.evaluate("sum(m * 2.5 - 1)", {"m": m}))
    assert bits(r) == bits(chunked_rule(m * 2.5 - 1, np.add))


@pytest.mark.parametrize("dtype", [np.int64, np.int32, np.int16, np.uint8, np.bool_])
def test_integer_sums_are_exact(dtype):
    rng = np.random.default_rng(4)
    if dtype == np.int64:
        a = rng.integers(-2**62, 2**62, 100_000, dtype=np.int64)  # the sum wraps
    else:
        a = rng.integers(0, 2, 100_000).astype(dtype) if dtype == np.bool_ else \
            rng.integers(-100, 100, 100_000).astype(dtype)
    r = at_every_thread_count(lambda: tarquil.evaluate("sum(a)", {"a": a}))
    expected = np.sum(a)
    assert r.dtype == expected.dtype and r == expected


@pytest.mark.parametrize("fam", ["min", "max"])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("n", [50_000, 2**20 + 10])
def test_min_max_keep_the_first_of_equals_and_propagate_nan(fam, dtype, n):
    rng = np.random.default_rng(5)
    # Zeros of both signs and larger (smaller) values: the first zero's sign stays.
    a = np.where(rng.random(n) < 0.5, 0.0, 1.0 if fam == "min" else -1.0).astype(dtype)
    a[a == 0] *= np.where(rng.random(int((a == 0).sum())) < 0.5, -1, 1).astype(dtype)
    first_zero = a[np.argmax(a == 0)]
    r = at_every_thread_count(lambda: tarquil.evaluate(f"{fam}(a)", {"a": a}))
    assert r == 0 and np.signbit(r) == np.signbit(first_zero)
    a[40_000] = np.nan
    r = at_every_thread_count(lambda: tarquil.evaluate(f"{fam}(a)", {"a": a}))
    assert np.isnan(r)


@pytest.mark.parametrize("fam", ["min", "max"])
def test_integer_min_max(fam):
    a = np.random.default_rng(6).integers(-2**63, 2**63 - 1, 200_000, dtype=np.int64)
    r = at_every_thread_count(lambda: tarquil.evaluate(f"{fam}(a)", {"a": a}))
    assert r == getattr(np, fam)(a)


LAYOUTS = ["C", "transposed", "fortran", "strided", "negative", "broadcast"]
LAYOUT_THREADS = (1, 2, 4)


def laid_out(lay, shape, fill, dtype):
    """An array of `shape` in layout `lay`, its values made by fill(shape) (in C order)."""
    n0, n1 = shape
    if lay == "C":
        return fill(shape).astype(dtype)
    if lay == "transposed":
        return fill((n1, n0)).astype(dtype).T
    if lay == "fortran":
        return np.asfortranarray(fill(shape).astype(dtype))
    if lay == "strided":
        return fill((n0, n1 + 3)).astype(dtype)[:, 1:-2]
    if lay == "negative":
        return fill(shape).astype(dtype)[::-1, ::-1]
    return np.broadcast_to(fill((1, n1)).astype(dtype), shape)


def at_thread_counts(fn):
    results = []
    for n in LAYOUT_THREADS:
        tarquil.set_num_threads(n)
        results.append(fn())
    for n, r in zip(LAYOUT_THREADS, results):
        assert bits(r) == bits(results[0]), n
    return results[0]


# Every layout takes the chunk rule: 2**25 float32 ones sum
# to 2**25 (a sequential float32 fold stops at 2**24), at every thread count.
@pytest.mark.parametrize("lay", LAYOUTS)
def test_float32_ones_sum_exactly_in_every_layout(lay):
    a = laid_out(lay, (2**13, 2**12), np.ones, np.float32)
    assert a.size == 2**25 and (lay == "C") == a.flags.c_contiguous
    assert at_thread_counts(lambda: tarquil.evaluate("sum(a)", {"a": a})) == 2**25
    assert at_thread_counts(lambda: tarquil.evaluate("mean(a)", {"a": a})) == 1.0
    e = tarquil.compile("sum(a)", {"a": a.dtype})
    assert e(a) == 2**25 and e(a, out=np.empty((), np.float32)) == 2**25


def test_float32_ones_of_a_strided_vector_sum_exactly():
    a = np.ones(2**26, np.float32)[::2]
    assert tarquil.evaluate("mean(a)") == 1.0 and tarquil.evaluate("sum(a + 0)") == 2**25


def in_memory_order(a):
    """The C-ordered copy whose C order is the order the chunk rule takes the elements
    of `a` in, alone: its memory order where it lies contiguous in another order of its
    axes (Fortran order, a transpose), else its C order."""
    return np.ascontiguousarray(a.T if a.T.flags.c_contiguous and not a.flags.c_contiguous else a)


# Random values in every layout: the result has the bits of the rule over a C-ordered
# copy (and of tarquil's own result for that copy), at every thread count; a sum is
# then as accurate as for C-ordered inputs. An input that lies contiguous in another
# order of its axes is taken in that order, in place: its copy is then that of its
# transpose. 1500 x 1700 elements take interleaved chunks over several runs of copies,
# 1500 x 170 runs of chunks.
@pytest.mark.parametrize("lay", LAYOUTS)
@pytest.mark.parametrize("dtype, tol", [(np.float32, 1e-5), (np.float64, 1e-13)])
@pytest.mark.parametrize("shape", [(1500, 1700), (1500, 170)])
def test_sums_in_every_layout_have_the_bits_of_a_c_ordered_copy(lay, dtype, tol, shape):
    rng = np.random.default_rng(11)
    a = laid_out(lay, shape, rng.random, dtype)
    c = np.ascontiguousarray(a)
    k = in_memory_order(a)
    assert (k.shape != c.shape) == (lay in ("transposed", "fortran"))
    r = at_thread_counts(lambda: tarquil.evaluate("sum(a)", {"a": a}))
    assert bits(r) == bits(tarquil.evaluate("sum(k)")) == bits(np.asarray(chunked_rule(k, np.add), dtype))
    exact = math.fsum(c.astype(np.float64).ravel())
    assert abs(float(r) - exact) <= tol * exact
    m = at_thread_counts(lambda: tarquil.evaluate("mean(a)", {"a": a}))
    assert bits(m) == bits(tarquil.evaluate("mean(k)"))
    for expr in ("prod(a * 0.25 + 0.875)", "min(a)", "max(a)"):
        r = at_thread_counts(lambda: tarquil.evaluate(expr, {"a": a}))
        assert bits(r) == bits(tarquil.evaluate(expr, {"a": k})), expr
    # With another layout beside it, or a row broadcast along axis 0, the inputs are
    # taken in C order.
    b, row = c[::-1], c[0]
    for expr in ("sum(a * b)", "sum(a + row)"):
        r = at_thread_counts(lambda: tarquil.evaluate(expr, {"a": a, "b": b, "row": row}))
        copies = {"a": c, "b": np.ascontiguousarray(b), "row": np.broadcast_to(row, c.shape).copy()}
        want = tarquil.evaluate(expr, copies)
        assert bits(r) == bits(want), expr


# One chunk or less folds in C order too.
@pytest.mark.parametrize("lay", LAYOUTS)
def test_small_reductions_fold_in_c_order(lay):
    a = laid_out(lay, (24, 40), np.random.default_rng(12).standard_normal, np.float64)
    c = np.ascontiguousarray(a)
    assert bits(tarquil.evaluate("sum(a)")) == bits(np.add.accumulate(c.ravel())[-1])
    e = tarquil.compile("sum(a)", {"a": a.dtype})
    assert bits(e(a)) == bits(e(c)) and bits(e(a, order="F")) == bits(e(c))


# Complex products take the chunk rule as well, the partial products combined by the
# interpreter's own formula: unit values, whose exact product is exp(i * sum of angles).
@pytest.mark.parametrize("lay", LAYOUTS)
def test_complex_products_in_every_layout(lay):
    rng = np.random.default_rng(13)
    a = laid_out(lay, (700, 1600), lambda s: rng.uniform(-1e-3, 1e-3, s), np.float64)
    z = np.exp(1j * a)
    k = in_memory_order(z)
    r = at_thread_counts(lambda: tarquil.evaluate("prod(z)", {"z": z}))
    assert bits(r) == bits(tarquil.evaluate("prod(k)"))
    exact = complex(np.exp(1j * math.fsum(np.ascontiguousarray(a).ravel())))
    assert abs(complex(r) - exact) <= 1e-10


@pytest.mark.parametrize("chunks", [-1, 300_000])
def test_dask_blocks_fold_in_chunks(chunks):
    da = pytest.importorskip("dask.array")
    a = np.random.default_rng(9).random(1_000_003)
    r = tarquil.evaluate("sum(a)", {"a": da.from_array(a, chunks=chunks)}).compute(scheduler="sync")
    if chunks == -1:  # one block: its chunked fold, then 0 + that
        assert bits(r) == bits(chunked_rule(a, np.add))
    else:  # every block folded by the rule, the block results combined
        blocks = [chunked_rule(a[k:k + chunks], np.add) for k in range(0, a.size, chunks)]
        assert float(r) == float(np.add.accumulate(np.array(blocks))[-1])


def pairwise(parts, op):
    """Neighbours combined level after level, an odd last one carried up, with NumPy."""
    parts = np.array(parts)
    with np.errstate(all="ignore"):
        while len(parts) > 1:
            even = len(parts) // 2 * 2
            joined = op(parts[0:even:2], parts[1:even:2])
            parts = np.concatenate((joined, parts[even:]))
    return parts[0]


def same_bits_but_nan_payloads(r, ref):
    """Equal bits, part by part, except that any NaN equals any NaN."""
    r, ref = np.asarray(r), np.asarray(ref)
    if r.dtype.kind == "c":
        return all(same_bits_but_nan_payloads(f(r), f(ref)) for f in (np.real, np.imag))
    if np.isnan(ref) if ref.dtype.kind == "f" else False:
        return bool(np.isnan(r))
    return bits(r) == bits(ref)


def keep_first_min(a, b):
    return np.where(b < a, b, a)


def keep_first_max(a, b):
    return np.where(b > a, b, a)


def complex_product(a, b):
    """The interpreter's complex product, every operation rounded on its own."""
    r = np.empty(np.broadcast(a, b).shape, np.complex128)
    r.real = a.real * b.real - a.imag * b.imag
    r.imag = a.real * b.imag + a.imag * b.real
    return r


COMBINATIONS = {"sum": np.add, "prod": np.multiply, "min": keep_first_min, "max": keep_first_max}


# The partial results' combination in the interpreter module: the same pairs in the same
# order as the rule, bit for bit, for every count up to a few levels and a long one;
# values that overflow, wrap, tie, or are NaN and signed zeros.
@pytest.mark.parametrize("n", [1, 2, 3, 4, 5, 7, 8, 9, 1000, 9_766])
@pytest.mark.parametrize("dtype, kind", [(t, k) for t in (np.float64, np.float32, np.int64, np.int32)
                                         for k in COMBINATIONS]
                         + [(np.complex128, "sum"), (np.complex128, "prod")])
def test_partials_combine_pairwise(dtype, kind, n):
    rng = np.random.default_rng(n)
    if np.dtype(dtype).kind == "i":
        info = np.iinfo(dtype)
        pool = np.array([info.min, info.max, -1, 0, 1, 3, info.max // 3], dtype)
        parts = np.where(rng.random(n) < 0.5, rng.choice(pool, n), rng.integers(-99, 99, n)).astype(dtype)
    else:
        info = np.finfo(dtype if dtype != np.complex128 else np.float64)
        pool = np.array([np.nan, -0.0, 0.0, np.inf, -np.inf, info.max, 1.5, -1.5], info.dtype)
        parts = np.where(rng.random(n) < 0.5, rng.choice(pool, n), rng.standard_normal(n)).astype(info.dtype)
        if dtype == np.complex128:
            parts = parts + 1j * rng.standard_normal(n)
    r = interpreter._combine(parts, kind)
    assert r.shape == () and r.dtype == np.dtype(dtype)
    op = complex_product if dtype == np.complex128 and kind == "prod" else COMBINATIONS[kind]
    assert same_bits_but_nan_payloads(r, pairwise(parts, op))


@pytest.mark.parametrize("kind, values, expected", [
    ("min", [0.0, -0.0], "0.0"), ("min", [-0.0, 0.0], "-0.0"), ("max", [-0.0, 0.0], "-0.0"),
    ("max", [1.0, np.nan], "1.0"), ("max", [np.nan, 1.0], "nan"), ("min", [2.0, 1.0, 1.0], "1.0"),
])
def test_partials_combine_keep_the_earlier_of_ties_and_unordered(kind, values, expected):
    assert repr(float(interpreter._combine(np.array(values), kind))) == expected


@pytest.mark.parametrize("args, exc", [
    ((np.ones(3), "mean"), ValueError),
    ((np.ones(3), b"sum"), TypeError),
    (([1.0, 2.0], "sum"), TypeError),
    ((np.ones((2, 2)), "sum"), ValueError),
    ((np.ones(0), "sum"), ValueError),
    ((np.ones(6)[::2], "sum"), ValueError),
    ((np.ones(3, ">f8"), "sum"), ValueError),
    ((np.ones(3, np.int16), "sum"), TypeError),
    ((np.ones(3, np.complex128), "max"), TypeError),
    ((np.ones(3, np.complex64), "sum"), TypeError),
    ((np.ones(3),), TypeError),
])
def test_partials_combine_refuses_what_it_cannot_take(args, exc):
    with pytest.raises(exc):
        interpreter._combine(*args)


# ---------------------------------------------------------------------------------------
# The plain way of means, variances and expressions of several steps: arrays of the
# input types take it; it gives what the general way gives, errors included.

def _plain_outcome(fn):
    try:
        with np.errstate(all="raise"):
            r = fn()
    except Exception as exc:    # noqa: BLE001 - the exception is the outcome
        return ("raises", type(exc), str(exc))
    return ("gives", type(r), np.asarray(r).dtype, np.shape(r), np.asarray(r).tobytes())


_R = np.random.default_rng(11)
PLAIN_CASES = [
    ("mean(a)", {"a": _R.standard_normal(1000)}),
    ("mean(a)", {"a": _R.standard_normal(5000)}),            # several chunks
    ("mean(a)", {"a": _R.standard_normal((30, 70))}),
    ("mean(a)", {"a": np.array([5e-324, 5e-324, 0.0])}),     # the quotient underflows
    ("mean(a)", {"a": np.array([1.0, np.inf])}),
    ("mean(a)", {"a": np.array([np.nan, 1.0])}),
    ("mean(a)", {"a": np.zeros(0)}),                        # empty: the general way
    ("mean(a)", {"a": np.arange(7)}),
    ("mean(a)", {"a": _R.random(3000).astype(np.float32)}),
    ("mean(a*b)", {"a": _R.random(2000), "b": _R.random(2000)}),
    ("mean(a*b)", {"a": _R.random(2000), "b": _R.random(1000)}),   # shapes refused
    ("mean(a*b)", {"a": _R.random((4, 500)), "b": _R.random(500)}),  # broadcast: the general way
    ("std(a)", {"a": _R.standard_normal(1000)}),
    ("std(a)", {"a": _R.standard_normal(10000)}),
    ("std(a)", {"a": np.array([2.0])}),
    ("var(a)", {"a": _R.standard_normal(2500)}),
    ("var(a, ddof=1)", {"a": _R.standard_normal(2500)}),
    ("var(a, ddof=1)", {"a": np.array([3.0])}),             # 0 / 0
    ("std(a)", {"a": np.array([1e300, -1e300])}),           # the squares overflow
    ("std(a)", {"a": np.arange(10, dtype=np.int32)}),
    ("a - mean(a)", {"a": _R.standard_normal(1000)}),
    ("a - mean(a)", {"a": _R.standard_normal(10000)}),
    ("(a - mean(a)) / std(a)", {"a": _R.standard_normal(3000)}),
    ("a - mean(a) + sum(b)", {"a": _R.standard_normal(1500), "b": _R.random(1500)}),
    ("a - mean(a, axis=0)", {"a": _R.standard_normal((40, 30))}),
    ("b - mean(a)", {"a": _R.standard_normal(100), "b": _R.random(7)}),
]


@pytest.mark.parametrize("text, env", PLAIN_CASES, ids=[f"{k}-{c[0]}" for k, c in enumerate(PLAIN_CASES)])
def test_the_plain_way_gives_what_the_general_way_gives(text, env):
    tarquil.clear_cache()
    e = tarquil.compile(text, {k: v.dtype for k, v in env.items()})
    args = [env[n] for n in e.input_names]
    from tarquil.runtime.convert import _scalar

    general = _plain_outcome(lambda: _scalar(e._call(list(args), {})))
    assert _plain_outcome(lambda: e(*args)) == general
    for _ in range(2):     # the first evaluation, then the cached one
        assert _plain_outcome(lambda: tarquil.evaluate(text, dict(env))) == general
