"""Expressions over Dask arrays.

`evaluate` and `Expression` calls come here when an input is a Dask array (this module
is imported only then). The inputs are broadcast and their chunks unified by one
`dask.array.blockwise` layer whose tasks run the compiled expression on NumPy blocks,
so that the result's shape and dtype are known before anything is computed. A
reduction becomes `dask.array.reduction`: each task reduces its block with the
expression's own program, keeping the reduced axes, and Tarquil's reduction of the
partial results folds them in the computation type (int64 for sums of bools and small
integers, float32 for float16, complex128 for complex64), cast to the result type at
the end.

Tasks hold the compiled `Expression`, which pickles as its text and input types and is
compiled again, once per process, where the task runs.

Threads: Tarquil's thread count belongs to the process, so a task sets it before it
evaluates (see `_enter`):

- a `dask.distributed` worker with several threads, the threaded scheduler and the
  process scheduler (a pool of processes, one per core by default) run one Tarquil
  thread per task;
- a worker with one thread runs as many as the cores its process may use;
- the synchronous scheduler leaves the count as it is;
- `tarquil.dask_threads(n)` fixes the count for the tasks of graphs built afterwards.

In a process that only runs Dask's tasks (a worker process, a process of the pool) the
count stays set. In the caller's own process (the threaded scheduler, a cluster of
threads) it is set while Tarquil tasks run there and set back once none does.
"""

import math
import multiprocessing
import sys
import threading

import dask.array as da
import numpy as np

from ..compiler import dtypes as T
from ..config.native import interpreter as _vm
from ..config import threads as _threads
from ..runtime.convert import _broadcast_shape

try:
    from numpy.exceptions import AxisError
except ImportError:  # NumPy before 1.25
    AxisError = np.AxisError  # type: ignore[misc, attr-defined]


# ---------------------------------------------------------------------------------------
# Entry points

def evaluate(e, args, out, order, casting):
    """`tarquil.evaluate` of the compiled `e` over `args`, some of them Dask arrays."""
    _no_out(out)
    return _graph(e, list(args), order)


def call(e, args, out, order, casting):
    """A call of the `Expression` `e` with bound `args`, some of them Dask arrays;
    inputs of other dtypes than declared are cast under `casting`, lazily for Dask's."""
    _no_out(out)
    from ..runtime.convert import _convert_input
    args = [_convert_input(a, t, name, casting)
            for a, t, name in zip(args, e.input_types, e.input_names)]
    return _graph(e, args, order)


def _no_out(out):
    if out is not None:
        raise ValueError("out= cannot be used with Dask array inputs: the result is a Dask "
                         "array; write it with dask.array.store or compute it")


# ---------------------------------------------------------------------------------------
# Graphs

def _graph(e, args, order):
    shapes = []
    for a, name in zip(args, e.input_names):
        if isinstance(a, da.Array):
            meta = getattr(a, "_meta", None)
            if meta is not None and not isinstance(meta, np.ndarray):
                raise TypeError(f"input {name!r} is a Dask array of {type(meta).__name__} "
                                f"chunks; Tarquil evaluates NumPy chunks")
            if any(math.isnan(n) for n in a.shape):
                raise ValueError(f"input {name!r} is a Dask array of unknown chunk sizes; "
                                 f"call its compute_chunk_sizes() first")
            shapes.append(a.shape)
        elif isinstance(a, np.ndarray):
            shapes.append(a.shape)
    shape = _broadcast_shape(shapes)
    ndim = len(shape)
    # Weak scalars convert at every call; converting them now reports what cannot be
    # converted (an int out of bounds) here rather than in a task.
    e._slots(args)
    pairs = []
    for a in args:
        if isinstance(a, da.Array) or (isinstance(a, np.ndarray) and a.ndim):
            pairs += [a, tuple(range(ndim - a.ndim, ndim))]
        else:
            pairs += [a, None]
    fixed = _threads._dask_setting[0]
    if e._reduction is None:
        rt = e.result_type
        return da.blockwise(_Evaluate(e, order, fixed), tuple(range(ndim)), *pairs,
                            dtype=rt, meta=np.empty((0,) * ndim, rt), token="tarquil")
    return _reduction(e, pairs, shape, order, fixed)


def _reduction(e, pairs, shape, order, fixed):
    kind, axis, rt = e._reduction, e._axis, e.result_type
    ndim = len(shape)
    if axis is None:
        axes = tuple(range(ndim))
    else:
        ax = axis + ndim if axis < 0 else axis
        if not 0 <= ax < ndim:
            raise AxisError(axis, ndim)
        axes = (ax,)
    if kind in ("min", "max") and math.prod(shape[i] for i in axes) == 0:
        name = "minimum" if kind == "min" else "maximum"
        raise ValueError(f"zero-size array to reduction operation {name} which has no identity")
    if ndim == 0:
        return da.blockwise(_Evaluate(e, order, fixed), (), *pairs, dtype=rt,
                            meta=np.empty((), rt), token=f"tarquil-{kind}")
    comp = T.DTYPE_OF_CHAR[e._result_char]
    partial = da.blockwise(_Partial(e, axes, order, fixed), tuple(range(ndim)), *pairs,
                           dtype=comp, meta=np.empty((0,) * ndim, comp),
                           adjust_chunks={i: 1 for i in axes}, token=f"tarquil-{kind}")
    fold = _Fold(kind, comp, rt, fixed)
    return da.reduction(partial, _keep, fold.aggregate, combine=fold.combine, axis=axes,
                        keepdims=False, dtype=rt, concatenate=True,
                        meta=np.empty((0,) * (ndim - len(axes)), rt),
                        name=f"tarquil-{kind}")


def _keep(x, axis=None, keepdims=True):
    """The chunk step of the tree reduction: the blocks are partial results already."""
    return x


# ---------------------------------------------------------------------------------------
# Tasks

class _Evaluate:
    """A task: the expression (and a reduction over every axis of a 0-d block) evaluated
    on NumPy blocks as `Expression` calls evaluate it."""

    __slots__ = ("expr", "order", "threads")

    def __init__(self, expr, order, threads):
        self.expr, self.order, self.threads = expr, order, threads

    def __reduce__(self):
        return (type(self), (self.expr, self.order, self.threads))

    def __dask_tokenize__(self):
        return (type(self).__name__, _identity(self.expr), self.order, self.threads)

    def __call__(self, *blocks):
        shared = _enter(self.threads)
        try:
            e = self.expr
            return e._run_general(e._slots(blocks), blocks, None, self.order, "unsafe")
        finally:
            if shared:
                _leave()


class _Partial(_Evaluate):
    """A task: the reduction of one block, kept as a partial result."""

    __slots__ = ("axes",)

    def __init__(self, expr, axes, order, threads):
        super().__init__(expr, order, threads)
        self.axes = axes

    def __reduce__(self):
        return (type(self), (self.expr, self.axes, self.order, self.threads))

    def __dask_tokenize__(self):
        return super().__dask_tokenize__() + (self.axes,)

    def __call__(self, *blocks):
        shared = _enter(self.threads)
        try:
            return self.expr._reduce_block(blocks, self.axes, self.order)
        finally:
            if shared:
                _leave()


class _Fold:
    """The combine and aggregate steps: Tarquil's reduction over the partial results,
    one axis or all of them, in the computation type; the aggregate casts to the result
    type."""

    __slots__ = ("kind", "comp", "rt", "threads")

    def __init__(self, kind, comp, rt, threads):
        self.kind, self.comp, self.rt, self.threads = kind, comp, rt, threads

    def __reduce__(self):
        return (type(self), (self.kind, self.comp, self.rt, self.threads))

    def __dask_tokenize__(self):
        return ("tarquil-fold", self.kind, str(self.comp), str(self.rt), self.threads)

    def _fold(self, x, axis):
        from ..runtime.evaluate import compile
        if len(axis) == x.ndim:
            text, shape = f"{self.kind}(x)", (1,) * x.ndim
        else:
            ax, = axis
            text, shape = f"{self.kind}(x, axis={ax})", x.shape[:ax] + (1,) + x.shape[ax + 1:]
        e = compile(text, {"x": self.comp})
        shared = _enter(self.threads)
        try:
            return e(x), shape
        finally:
            if shared:
                _leave()

    def combine(self, x, axis, keepdims=True):
        r, shape = self._fold(x, axis)
        return r.reshape(shape)

    def aggregate(self, x, axis, keepdims=False):
        r, shape = self._fold(x, axis)
        if keepdims:
            r = r.reshape(shape)
        if r.dtype != self.rt:
            with np.errstate(all="ignore"):
                r = r.astype(self.rt)
        return np.asarray(r)


def _identity(e):
    return (e.text, tuple((n, t if T.is_weak(t) else str(t))
                          for n, t in zip(e.input_names, e.input_types)))


# ---------------------------------------------------------------------------------------
# Threads inside tasks

_lock = threading.Lock()
_shared = {"tasks": 0, "restore": None}


def _task_threads(fixed):
    """The thread count for a task starting in this thread (None: leave it), and whether
    this process only runs Dask's tasks."""
    dedicated = multiprocessing.parent_process() is not None
    workers = sys.modules.get("distributed.worker")
    worker = None
    if workers is not None:
        try:
            worker = workers.get_worker()
        except ValueError:
            pass
    if worker is not None:
        if fixed is not None:
            return fixed, dedicated
        nthreads = getattr(worker, "nthreads", None) or worker.state.nthreads
        return (1 if nthreads > 1 else min(_threads._usable_cores(), _vm.MAX_THREADS)), dedicated
    if threading.current_thread() is threading.main_thread():
        if dedicated:
            return (fixed or 1), True   # a process of the process scheduler's pool
        return fixed, False             # the synchronous scheduler, in the caller's thread
    return (fixed or 1), False          # the threaded scheduler


def _enter(fixed):
    """Sets the thread count for a task; True when it must be set back by `_leave`."""
    n, dedicated = _task_threads(fixed)
    if n is None:
        return False
    if dedicated:
        if _threads.get_num_threads() != n:
            with _lock:
                _threads.set_num_threads(n)
        return False
    with _lock:
        if _shared["tasks"] == 0:
            previous = _threads.get_num_threads()
            _shared["restore"] = _threads.set_num_threads(n) if previous != n else None
        _shared["tasks"] += 1
    return True


def _leave():
    with _lock:
        _shared["tasks"] -= 1
        if _shared["tasks"] == 0 and _shared["restore"] is not None:
            _threads.set_num_threads(_shared["restore"])
            _shared["restore"] = None
