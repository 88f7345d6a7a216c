"""The benchmark cases as Numba parallel loops, written as a Numba user would write them.

Each kernel takes the inputs in the case's order and the output array (the reductions
over all elements return their value). `fresh(kernel)` wraps a kernel so that it
allocates a new result, as NumPy's allocator gives it, before the loop writes it.
Compiled code is cached in NUMBA_CACHE_DIR, which the benchmark runner points at its
temporary build directory, so that a fresh process for the memory figures does not
compile again.
"""

import math

import numpy as np
from numba import njit, prange

_jit = njit(parallel=True, cache=True)


@_jit
def abc(a, b, c, out):
    for i in prange(out.shape[0]):
        out[i] = a[i] * b[i] + c[i]


@_jit
def two_a_three_b(a, b, out):
    for i in prange(out.shape[0]):
        out[i] = 2.0 * a[i] + 3.0 * b[i]


@_jit
def abcde(a, b, c, d, e, out):
    for i in prange(out.shape[0]):
        out[i] = a[i] * b[i] + c[i] * d[i] - e[i]


@_jit
def sincos(a, b, out):
    for i in prange(out.shape[0]):
        out[i] = math.sin(a[i]) ** 2 + math.cos(b[i]) ** 2


@_jit
def expsqrt(a, out):
    for i in prange(out.shape[0]):
        out[i] = math.exp(-a[i] * a[i]) / math.sqrt(1.0 + a[i])


@_jit
def arctan2(a, b, out):
    for i in prange(out.shape[0]):
        out[i] = math.atan2(a[i], b[i])


@_jit
def where(a, b, out):
    for i in prange(out.shape[0]):
        out[i] = a[i] if a[i] > b[i] else 2.0 * b[i]


@_jit
def complex_abs(z, w, out):
    for i in prange(out.shape[0]):
        out[i] = abs(z[i]) ** 2 + (z[i] * w[i]).real


@_jit
def sum_ab(a, b):
    s = 0.0
    for i in prange(a.shape[0]):
        s += a[i] * b[i]
    return s


@_jit
def sum_axis0(a, out):
    # Column bands, one per task, each summed row by row along contiguous memory.
    rows, cols = a.shape
    band = 256
    for k in prange((cols + band - 1) // band):
        lo = k * band
        hi = min(cols, lo + band)
        for j in range(lo, hi):
            out[j] = 0.0
        for i in range(rows):
            for j in range(lo, hi):
                out[j] += a[i, j]


@_jit
def max_axis0(a, out):
    # Column bands as for sum_axis0; NaN propagates as in NumPy's maximum.
    rows, cols = a.shape
    band = 256
    for k in prange((cols + band - 1) // band):
        lo = k * band
        hi = min(cols, lo + band)
        for j in range(lo, hi):
            out[j] = a[0, j]
        for i in range(1, rows):
            for j in range(lo, hi):
                v = a[i, j]
                if v > out[j] or v != v:
                    out[j] = v


@_jit
def sum_axis1(a, out):
    rows, cols = a.shape
    for i in prange(rows):
        s = 0.0
        for j in range(cols):
            s += a[i, j]
        out[i] = s


def fresh(kernel, shape, dtype):
    """The kernel with a new result array for every call."""
    def run(*args):
        out = np.empty(shape, dtype)
        kernel(*args, out)
        return out
    return run


def set_num_threads(n):
    import numba
    numba.set_num_threads(min(n, numba.config.NUMBA_NUM_THREADS))


def describe():
    import numba
    try:
        layer = numba.threading_layer()
    except ValueError:  # no parallel kernel has run yet
        layer = None
    return {"version": numba.__version__, "threading_layer": layer,
            "max_threads": numba.config.NUMBA_NUM_THREADS}
