"""Expressions over Dask arrays: results against the eager path on NumPy arrays, bit for
bit, on the threaded and the process schedulers and on a local cluster; reductions;
errors; the thread count inside tasks; tasks that pickle small."""

import pickle

import numpy as np
import pytest

da = pytest.importorskip("dask.array", reason="Dask is not installed "
                         "(pip install 'tarquil[dask]' brings it)")
import tarquil  # noqa: E402
from tarquil.adapters import dask as _dask  # noqa: E402
from tarquil.runtime import cache as X  # noqa: E402
from tarquil.runtime.expression import Expression  # noqa: E402

SHAPE = (13, 17)
# Chunkings of SHAPE: uneven, one chunk, many small ones.
CHUNKINGS = {
    "uneven": ((5, 1, 7), (4, 9, 3, 1)),
    "one-chunk": -1,
    "small": (2, 3),
}


def data(dtype, shape=SHAPE, seed=0, specials=False):
    """Values of `dtype`; with `specials`, floats include NaN, infinities and zeros."""
    rng = np.random.default_rng(seed)
    dt = np.dtype(dtype)
    n = int(np.prod(shape))
    if dt.kind == "b":
        v = rng.random(n) < 0.5
    elif dt.kind in "iu":
        info = np.iinfo(dt)
        v = rng.integers(max(info.min, -1000), min(info.max, 1000), n, endpoint=True)
    elif dt.kind == "f":
        v = rng.random(n) * 4 - 1
        if specials and n >= 6:
            v[rng.choice(n, 6, replace=False)] = [np.nan, np.inf, -np.inf, 0.0, -0.0, np.nan]
    elif dt.kind == "c":
        v = rng.random(n) + 1j * rng.random(n)
    elif dt.kind == "S":
        alphabet = np.frombuffer(b"abcx", "S1")
        v = np.array([b"".join(rng.choice(alphabet, rng.integers(0, 6))) for _ in range(n)])
    return v.astype(dt).reshape(shape)


def same(r, x):
    """The computed result `r` equals the eager `x` bit for bit."""
    r = np.asarray(r)
    assert r.dtype == x.dtype and r.shape == x.shape
    assert np.ascontiguousarray(r).tobytes() == np.ascontiguousarray(x).tobytes(), (r, x)


def lazy(arrays, chunks):
    return {k: da.from_array(v, chunks=chunks) for k, v in arrays.items()}


# ---------------------------------------------------------------------------------------
# Element-wise expressions

# (expression, input dtypes); every input has the shape SHAPE.
EXPRESSIONS = [
    ("a*b + c", dict(a="f8", b="f8", c="f8")),
    ("(a - b) / (c + 1.5) ** 2 - a // b", dict(a="f8", b="f8", c="f8")),
    ("where(a > b, a - b, c) + (a <= c)", dict(a="f8", b="f8", c="f8")),
    ("(a < 0.5) & (b >= c) | ~(a == b)", dict(a="f4", b="f4", c="f4")),
    ("sin(a) + exp(b) * arctan2(a, c) - sqrt(absolute(a)) * log1p(b)", dict(a="f8", b="f8", c="f8")),
    ("tanh(f) * cos(f) + hypot(f, 2)", dict(f="f4")),
    ("i * f + u", dict(i="i2", f="f4", u="u1")),
    ("i // 7 + i % 5 - (u << 2) + l", dict(i="i4", u="u1", l="i8")),
    ("f ** 2 + 3", dict(f="f4")),
    ("h * 2 + 1", dict(h="f2")),
    ("z * conj(z) + 1j - exp(z)", dict(z="c16")),
    ("p and not q", dict(p="?", q="?")),
    ("round(a * 10) / 10 + sign(a)", dict(a="f8")),
    ("contains(s, b'ab')", dict(s="S5")),
    ("(s == t) | contains(t, s)", dict(s="S3", t="S4")),
]


@pytest.mark.parametrize("chunking", CHUNKINGS)
@pytest.mark.parametrize("text,types", EXPRESSIONS, ids=[t for t, _ in EXPRESSIONS])
@pytest.mark.filterwarnings("ignore:.*encountered in evaluate:RuntimeWarning")   # special values
def test_expressions_as_eager(text, types, chunking):
    arrays = {k: data(t, seed=n, specials=True) for n, (k, t) in enumerate(types.items())}
    expected = tarquil.evaluate(text, arrays)
    r = tarquil.evaluate(text, lazy(arrays, CHUNKINGS[chunking]))
    assert isinstance(r, da.Array)
    # Shape and dtype are known before anything is computed.
    assert r.dtype == expected.dtype and r.shape == expected.shape
    same(r.compute(scheduler="threads"), expected)


def test_compiled_expressions_take_dask_arrays():
    e = tarquil.compile("a*x + y", [("a", "f4"), ("x", "f8"), ("y", "i2")])
    a, x, y = data("f4"), data("f8", seed=1), data("i2", seed=2)
    expected = e(a, x, y)
    chunks = CHUNKINGS["uneven"]
    lx = da.from_array(x, chunks=chunks)
    same(e(a, lx, y).compute(), expected)
    same(e(y=da.from_array(y, chunks=chunks), x=lx, a=a).compute(), expected)
    # Inputs of other dtypes are cast as for NumPy inputs: int8 into the declared int16.
    y8 = data("i1", seed=3)
    same(e(a, lx, da.from_array(y8, chunks=chunks)).compute(), e(a, x, y8))
    with pytest.raises(TypeError, match="cannot cast input 'y' from float64 to int16"):
        e(a, lx, lx)


def test_shape_and_dtype_come_without_computing():
    def boom(block):
        raise AssertionError("an input was computed")

    a = da.zeros(SHAPE, chunks=5).map_blocks(boom, dtype=np.float32)
    r = tarquil.evaluate("a * 2 + (a > 1)")
    assert r.shape == SHAPE and r.dtype == np.float32
    s = tarquil.evaluate("sum(a > 1, axis=0)")
    assert s.shape == (SHAPE[1],) and s.dtype == np.int64
    with pytest.raises(AssertionError, match="an input was computed"):
        r.compute(scheduler="sync")


# ---------------------------------------------------------------------------------------
# Broadcasting and mixed inputs

def test_broadcast_1d_against_2d():
    a, b = data("f8"), data("f4", (SHAPE[1],), seed=1)
    la = da.from_array(a, chunks=(4, 6))
    lb = da.from_array(b, chunks=5)   # chunks unlike a's along the shared axis
    for text in ("a * b - b", "sum(a * b > 0.5, axis=0)", "min(a * b, axis=0)", "max(b - a, axis=1)"):
        same(tarquil.evaluate(text, {"a": la, "b": lb}).compute(),
             tarquil.evaluate(text, {"a": a, "b": b}))


def test_columns_against_rows():
    c, r = data("f8", (SHAPE[0], 1)), data("i4", (1, SHAPE[1]), seed=1)
    lc, lr = da.from_array(c, chunks=(4, 1)), da.from_array(r, chunks=(1, 5))
    out = tarquil.evaluate("c * r + 1", {"c": lc, "r": lr})
    assert out.shape == SHAPE and out.numblocks == (4, 4)
    same(out.compute(), tarquil.evaluate("c * r + 1", {"c": c, "r": r}))


def test_dask_with_numpy_arrays_and_python_scalars():
    a, n, col, k = data("f4"), data("f4", (SHAPE[1],), seed=1), data("f2", (SHAPE[0], 1), seed=2), 2.5
    env = {"a": a, "n": n, "col": col, "k": k, "m": 3}
    expected = tarquil.evaluate("a * n + col * k - m", env)
    assert expected.dtype == np.float32     # the Python scalars are weak
    env["a"] = da.from_array(a, chunks=(5, 4))
    r = tarquil.evaluate("a * n + col * k - m", env)
    same(r.compute(), expected)
    # A NumPy scalar and a 0-d array are inputs like the others.
    env.update(k=np.float64(2.5), m=np.array(3, np.int8))
    same(tarquil.evaluate("a * n + col * k - m", env).compute(),
         tarquil.evaluate("a * n + col * k - m", dict(env, a=a)))


def test_zero_dimensional_dask_arrays():
    z = np.array(1.25)
    lz = da.from_array(z)
    for text in ("z * 2 - 1", "sum(z * 2)", "max(z)"):
        same(tarquil.evaluate(text, {"z": lz}).compute(), tarquil.evaluate(text, {"z": z}))


# ---------------------------------------------------------------------------------------
# Reductions

REDUCED = {   # dtype -> inner expression of a and b
    "f8": "a * b + 0.25",
    "f4": "a * b + 0.25",
    "f2": "a + b",
    "i2": "a * b - 3",
    "i8": "a * b",
    "u4": "a + b",
    "?": "a ^ b",
    "c16": "a * b",
}
AXES = [None, 0, 1, -1]


def reduction_inputs(dtype, kind):
    a, b = data(dtype, seed=1, specials=True), data(dtype, seed=2)
    if np.dtype(dtype).kind in "fc":
        if kind in ("sum", "prod"):
            # Positive terms near 1: rounding bounds hold and products stay finite.
            a, b = (0.75 + np.abs(np.nan_to_num(x, posinf=0, neginf=0)) / 8 for x in (a, b))
            a, b = a.astype(dtype), b.astype(dtype)
    return a, b


def tolerance(dtype, n):
    """Of float sums and products over n terms folded in another order: n roundings
    in the computation type (float32 for float16), one more in the result type."""
    dt = np.dtype(dtype)
    comp = np.float32 if dt == np.float16 else dt
    return 4 * n * np.finfo(comp).eps + 2 * np.finfo(dt).eps


@pytest.mark.parametrize("chunking", CHUNKINGS)
@pytest.mark.parametrize("axis", AXES, ids=lambda a: f"axis={a}")
@pytest.mark.parametrize("dtype,kind", [(d, k) for d in REDUCED for k in ("sum", "prod", "min", "max")
                                        if not (d == "c16" and k in ("min", "max"))])
@pytest.mark.filterwarnings("ignore:.*encountered in evaluate:RuntimeWarning")   # products that overflow
def test_reductions_as_eager(dtype, kind, axis, chunking):
    text = f"{kind}({REDUCED[dtype]})" if axis is None else f"{kind}({REDUCED[dtype]}, axis={axis})"
    a, b = reduction_inputs(dtype, kind)
    expected = tarquil.evaluate(text, {"a": a, "b": b})
    la = da.from_array(a, chunks=CHUNKINGS[chunking])
    r = tarquil.evaluate(text, {"a": la, "b": b})
    assert r.dtype == expected.dtype and r.shape == expected.shape
    got = r.compute(scheduler="threads")
    axes = range(2) if axis is None else [axis]
    in_one_chunk = all(la.numblocks[ax] == 1 for ax in axes)
    if np.dtype(dtype).kind in "fc" and kind in ("sum", "prod") and not in_one_chunk:
        # Partial results of the chunks fold in another order than one sequential
        # fold over the whole axis: equal up to rounding.
        n = a.size if axis is None else a.shape[axis]
        assert got.dtype == expected.dtype and got.shape == expected.shape
        np.testing.assert_allclose(got, expected, rtol=tolerance(dtype, n), atol=0)
    else:
        # Integers and bools (wrapping sums and products in int64), min and max (NaN
        # included), and any reduction whose axes lie in one chunk: bit for bit.
        same(got, expected)


@pytest.mark.parametrize("kind", ["min", "max"])
def test_nan_in_one_chunk_wins_min_and_max(kind):
    a = np.arange(40.0).reshape(4, 10)
    a[2, 7] = np.nan
    a[0, 1] = -np.inf if kind == "min" else np.inf
    la = da.from_array(a, chunks=(2, 3))
    for axis in ("", ", axis=0", ", axis=1"):
        text = f"{kind}(a{axis})"
        same(tarquil.evaluate(text, {"a": la}).compute(), tarquil.evaluate(text, {"a": a}))


@pytest.mark.parametrize("kind", ["sum", "prod", "min", "max"])
def test_empty_chunks(kind):
    a = data("i4", (9, 6), seed=4)
    la = da.from_array(a, chunks=((0, 4, 0, 5, 0), (3, 0, 3)))
    for axis in ("", ", axis=0", ", axis=1"):
        text = f"{kind}(a * 3{axis})"
        same(tarquil.evaluate(text, {"a": la}).compute(), tarquil.evaluate(text, {"a": a}))
    same(tarquil.evaluate("a * 3", {"a": la}).compute(), a * 3)


@pytest.mark.parametrize("kind", ["sum", "prod", "min", "max"])
@pytest.mark.parametrize("axis", AXES, ids=lambda a: f"axis={a}")
def test_empty_arrays(kind, axis):
    a = np.zeros((0, 5))
    la = da.from_array(a, chunks=(1, 2))
    text = f"{kind}(a)" if axis is None else f"{kind}(a, axis={axis})"
    try:
        expected = tarquil.evaluate(text, {"a": a})
    except ValueError as err:
        with pytest.raises(ValueError, match=str(err)):
            tarquil.evaluate(text, {"a": la})
        return
    same(tarquil.evaluate(text, {"a": la}).compute(), expected)


@pytest.mark.parametrize("kind", ["sum", "max"])
def test_more_than_32_dimensions(kind):
    a = data("i4", (1,) * 31 + (2, 3, 10), seed=6)  # integers: folds in any order agree
    la = da.from_array(a, chunks=(1,) * 31 + (1, 2, 4))
    for axis in (None, 0, 32, -1):
        text = f"{kind}(a * 2)" if axis is None else f"{kind}(a * 2, axis={axis})"
        same(tarquil.evaluate(text, {"a": la}).compute(), tarquil.evaluate(text, {"a": a}))
    same(tarquil.evaluate("a * 2", {"a": la}).compute(), a * 2)


# ---------------------------------------------------------------------------------------
# Errors, at once and not in a task

def test_out_is_refused():
    a = da.ones(5, chunks=2)
    with pytest.raises(ValueError, match="out= cannot be used with Dask array inputs"):
        tarquil.evaluate("a + 1", out=np.empty(5))
    with pytest.raises(ValueError, match="out= cannot be used with Dask array inputs"):
        tarquil.compile("a + 1")(a, out=np.empty(5))


class OtherChunks:
    """The description of chunks of another array library than NumPy."""
    dtype, ndim, shape, size = np.dtype(float), 2, (0, 0), 0

    def __getitem__(self, key):
        return self

    def astype(self, dtype, **kwargs):
        return self


def test_errors_at_graph_construction():
    a = da.ones((4, 6), chunks=2)
    with pytest.raises(ValueError, match="broadcast"):
        tarquil.evaluate("a + b", {"a": a, "b": da.ones(5)})
    with pytest.raises(np.exceptions.AxisError if hasattr(np, "exceptions") else np.AxisError):
        tarquil.evaluate("sum(a, axis=2)", {"a": a})
    with pytest.raises(np.exceptions.AxisError if hasattr(np, "exceptions") else np.AxisError):
        tarquil.evaluate("sum(a, axis=-3)", {"a": a})
    with pytest.raises(OverflowError, match="300"):
        tarquil.evaluate("i + 300", {"i": da.ones(4, dtype=np.int8)})
    with pytest.raises(TypeError, match="unsupported dtype"):
        tarquil.evaluate("a + 1", {"a": da.ones(4, dtype=np.uint64)})
    with pytest.raises(TypeError, match="Dask array of OtherChunks chunks"):
        tarquil.evaluate("a + 1", {"a": a.map_blocks(lambda x: x, meta=OtherChunks())})
    unknown = a[a > 0]
    with pytest.raises(ValueError, match="unknown chunk sizes"):
        tarquil.evaluate("u + 1", {"u": unknown})


# ---------------------------------------------------------------------------------------
# Tasks: pickling and compilation where they run

def test_tasks_pickle_as_text_and_types(monkeypatch):
    e = tarquil.compile("where(a > b, sin(a) * 3.5, b - 1) + c", {"a": "f4"})
    task = _dask._Evaluate(e, "K", None)
    blob = pickle.dumps(task)
    assert len(blob) < 600 and e._code.program not in blob
    builds = []
    real = X._build
    monkeypatch.setattr(X, "_build", lambda text, pairs: builds.append(text) or real(text, pairs))
    X.clear_cache()
    first, second = pickle.loads(blob), pickle.loads(blob)
    assert builds == [e.text]    # compiled once in this process
    args = (data("f4"), data("f8", seed=1), data("f8", seed=2))
    same(first(*args), e(*args))
    assert second.expr is first.expr


# ---------------------------------------------------------------------------------------
# Thread count inside tasks

@pytest.fixture
def threads_seen(monkeypatch):
    """The thread count at each evaluation in a task; the count is 3 to begin with and
    the Dask setting the rule."""
    seen = []
    run, block = Expression._run_general, Expression._reduce_block

    def run_general(self, *args):
        seen.append(tarquil.get_num_threads())
        return run(self, *args)

    def reduce_block(self, *args):
        seen.append(tarquil.get_num_threads())
        return block(self, *args)

    monkeypatch.setattr(Expression, "_run_general", run_general)
    monkeypatch.setattr(Expression, "_reduce_block", reduce_block)
    previous = tarquil.set_num_threads(3)
    fixed = tarquil.dask_threads(None)
    yield seen
    tarquil.set_num_threads(previous)
    tarquil.dask_threads(fixed)


def test_one_thread_per_task_under_the_threaded_scheduler(threads_seen):
    a = da.from_array(data("f8"), chunks=3)
    tarquil.evaluate("a * 2", {"a": a}).compute(scheduler="threads")
    tarquil.evaluate("sum(a * 2, axis=1)", {"a": a}).compute(scheduler="threads")
    assert threads_seen and set(threads_seen) == {1}
    assert tarquil.get_num_threads() == 3    # set back once no task runs
    del threads_seen[:]
    tarquil.dask_threads(2)
    tarquil.evaluate("a * 2", {"a": a}).compute(scheduler="threads")
    assert threads_seen and set(threads_seen) == {2}
    assert tarquil.get_num_threads() == 3


def test_the_synchronous_scheduler_keeps_the_count(threads_seen):
    a = da.from_array(data("f8"), chunks=3)
    tarquil.evaluate("a * 2", {"a": a}).compute(scheduler="sync")
    assert threads_seen and set(threads_seen) == {3}


def test_dask_threads_checks_its_argument():
    with pytest.raises(TypeError):
        tarquil.dask_threads(2.0)
    with pytest.raises(ValueError):
        tarquil.dask_threads(0)
    with pytest.raises(ValueError):
        tarquil.dask_threads(tarquil.interpreter.MAX_THREADS + 1)
    previous = tarquil.dask_threads(2)
    assert tarquil.dask_threads(previous) == 2


# ---------------------------------------------------------------------------------------
# The process scheduler and a local cluster

def _threads_in_task(block):
    return np.full(block.shape, tarquil.get_num_threads(), np.int64)


CASES = [("a * b + sin(c)", None), ("sum(a * b)", "sum"), ("max(where(a > b, a, c), axis=0)", None),
         ("sum(a > b, axis=1)", None)]


def case_inputs():
    arrays = {k: data("f8", (40, 30), seed=n) for n, k in enumerate("abc")}
    return arrays, lazy(arrays, (7, 11))


def check_cases(compute):
    arrays, lazies = case_inputs()
    for text, approximate in CASES:
        expected = tarquil.evaluate(text, arrays)
        got = compute(tarquil.evaluate(text, lazies))
        if approximate:
            np.testing.assert_allclose(got, expected, rtol=tolerance("f8", 1200), atol=0)
        else:
            same(got, expected)


@pytest.fixture(scope="module")
def process_pool():
    """Two processes for the process scheduler, started once for the module."""
    import concurrent.futures
    import multiprocessing
    with concurrent.futures.ProcessPoolExecutor(
            2, mp_context=multiprocessing.get_context("spawn")) as pool:
        yield pool


def test_process_scheduler(process_pool):
    def compute(x):
        return x.compute(scheduler="processes", pool=process_pool)
    check_cases(compute)
    _, lazies = case_inputs()
    # A task that runs after a Tarquil task in the same process sees one thread.
    probe = tarquil.evaluate("a * 2", lazies).map_blocks(_threads_in_task, dtype=np.int64)
    assert set(np.unique(compute(probe))) == {1}


def local_cluster(threads_per_worker, n_workers):
    """A cluster of worker processes listening on the loopback interface only, with no
    dashboard (the scheduler's HTTP routes on a free port)."""
    distributed = pytest.importorskip("distributed", reason="dask.distributed is not installed")
    return distributed.LocalCluster(
        n_workers=n_workers, threads_per_worker=threads_per_worker, processes=True,
        host="127.0.0.1", dashboard_address=None, worker_dashboard_address=None,
        scheduler_kwargs={"dashboard": False, "dashboard_address": "127.0.0.1:0"})


@pytest.fixture(scope="module")
def cluster():
    with local_cluster(2, 2) as cl, cl.get_client() as client:
        yield client


def test_local_cluster(cluster):
    client = cluster
    assert all(addr.startswith("tcp://127.0.0.1:") for addr in client.scheduler_info()["workers"])
    check_cases(lambda x: client.compute(x).result(timeout=60))
    # Workers with two threads run one Tarquil thread per task.
    assert set(client.run(tarquil.get_num_threads).values()) == {1}
    previous = tarquil.dask_threads(3)
    try:
        _, lazies = case_inputs()
        client.compute(tarquil.evaluate("a * b", lazies)).result(timeout=60)
    finally:
        tarquil.dask_threads(previous)
    assert set(client.run(tarquil.get_num_threads).values()) == {3}


def test_single_threaded_worker_runs_the_cores():
    from tarquil.config.threads import _usable_cores
    with local_cluster(1, 1) as cl, cl.get_client() as client:
        _, lazies = case_inputs()
        client.compute(tarquil.evaluate("a * b", lazies)).result(timeout=60)
        cores = client.run(_usable_cores)
        counts = client.run(tarquil.get_num_threads)
    expected = {k: min(n, tarquil.interpreter.MAX_THREADS) for k, n in cores.items()}
    assert counts == expected
