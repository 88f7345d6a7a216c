"""Rows of a DataFrame selected by a bool mask, as `frame[mask]` gives them, gathered on
several threads for large frames whose columns share one NumPy dtype.

The mask is cut into parts, two a thread; the rows of each part are counted, and then,
in one task a part, found (`numpy.flatnonzero`) and gathered (`numpy.take`) into their
place in the result, column by column, with the labels of the index. NumPy releases the
GIL in both. Other frames, and frames small enough to sit in cache, go through pandas.
"""

import os
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pandas as pd

from ..config import threads as _threads
from ..config.native import interpreter as _vm


# Rows are gathered on threads when the columns hold at least two of these: below that,
# the frame is mostly in cache, and pandas' own selection in one thread is as fast.
_BYTES_PER_THREAD = 16 << 20
# Gathering rows is bound by memory, and each step takes the GIL for a moment: beyond a
# few threads they queue for it and lose more than the extra bandwidth gains.
_MAX_THREADS = 8
_PARTS_PER_THREAD = 2
_pool = None
_pool_size = 0
_pool_lock = threading.Lock()


def _executor(n):
    """A pool of at least `n` threads, made on first use."""
    global _pool, _pool_size
    with _pool_lock:
        if _pool is None or _pool_size < n:
            old = _pool
            _pool, _pool_size = ThreadPoolExecutor(n, thread_name_prefix="tarquil-rows"), n
            if old is not None:
                old.shutdown(wait=False)
        return _pool


def _forget_pool():
    # A child made by fork has none of the pool's threads: it makes a pool of its own.
    global _pool, _pool_size, _pool_lock
    _pool, _pool_size, _pool_lock = None, 0, threading.Lock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_pool)


def select(frame, mask):
    """`frame[mask]` for a bool array `mask`: for a frame whose columns share one NumPy
    dtype, with a numeric or plain index, the rows are found and gathered in chunks on
    several threads; any other frame is left to pandas."""
    n = len(mask)
    dtypes = set(frame.dtypes)
    if type(frame) is not pd.DataFrame or len(dtypes) != 1:
        return frame[mask]
    dt, = dtypes
    if not isinstance(dt, np.dtype) or dt.kind not in "biufc":
        return frame[mask]
    threads = min(_threads.get_num_threads(), _MAX_THREADS,
                  n * frame.shape[1] * dt.itemsize // _BYTES_PER_THREAD)
    if threads < 2:
        return frame[mask]
    # The evaluation's workers would spin for a while after computing the mask, on the
    # processors these threads need.
    _vm._rest_workers()
    index = frame.index
    if isinstance(index, pd.RangeIndex):
        labels = None
    elif type(index) is pd.Index and isinstance(index.dtype, np.dtype) \
            and index.dtype.kind in "iuf" and index.dtype.itemsize == 8:
        labels = index.to_numpy()
    else:
        return frame[mask]
    columns = [frame.iloc[:, j].to_numpy() for j in range(frame.shape[1])]
    pool = _executor(threads)
    # Two parts a thread: the rows of each part are counted, then found and gathered in
    # one task, while its row numbers are in cache. For a RangeIndex from 0 by 1 the
    # labels are the row numbers, written once and read by the gathers.
    parts = _PARTS_PER_THREAD * threads
    bounds = [n * k // parts for k in range(parts + 1)]
    counts = pool.map(lambda k: np.count_nonzero(mask[bounds[k]:bounds[k + 1]]), range(parts))
    starts = np.concatenate([[0], np.cumsum(list(counts))]).astype(np.intp)
    total = int(starts[-1])
    values = np.empty((total, len(columns)), dt, order="F")
    kept = np.empty(total, np.int64 if labels is None else labels.dtype)
    positions = labels is None and index.start == 0 and index.step == 1

    def gather(k):
        lo, first, last = bounds[k], starts[k], starts[k + 1]
        r = np.flatnonzero(mask[lo:bounds[k + 1]])
        if positions:
            r = np.add(r, lo, out=kept[first:last])
        else:
            r += lo
        for j, col in enumerate(columns):
            np.take(col, r, out=values[first:last, j])
        if labels is not None:
            np.take(labels, r, out=kept[first:last])
        elif not positions:
            np.multiply(r, index.step, out=kept[first:last])
            kept[first:last] += index.start

    list(pool.map(gather, range(parts)))
    result = pd.DataFrame(values, index=pd.Index(kept, name=index.name, copy=False),
                          columns=frame.columns, copy=False)
    return result.__finalize__(frame)
