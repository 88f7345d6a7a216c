"""Exact values for the opcode and function tables of the tests.

A value is written as a Python number, as `Bits(pattern)` for a float or double given
by its representation, or as `NAN` where only NaN-ness is fixed; complex values are
(real, imaginary) pairs of these. `column` turns such values into an array holding
them bit for bit; `tiles` and `strided` lay table rows out over blocks of any length.
"""

import math

import numpy as np

DTYPE = {"b": np.dtype(np.bool_), "i": np.dtype(np.int32), "l": np.dtype(np.int64),
         "f": np.dtype(np.float32), "d": np.dtype(np.float64), "c": np.dtype(np.complex128)}
RAW = {"b": np.uint8, "i": np.uint32, "l": np.uint64, "f": np.uint32, "d": np.uint64,
       "c": np.uint64}


class Bits(int):
    """A float or double given by its raw bit pattern."""

    def __repr__(self):
        return f"Bits({int(self):#x})"


class _AnyNaN:
    def __repr__(self):
        return "NAN"


NAN = _AnyNaN()  # expected: any NaN


def _raw(ch, v):
    if isinstance(v, Bits):
        return int(v)
    if v is NAN:
        v = math.nan
    return int(np.array(v, dtype=DTYPE[ch]).view(RAW[ch]))


def column(ch, values):
    """An array of type `ch` holding `values` exactly (raw bytes for bools)."""
    if ch == "b":
        return np.array(values, dtype=np.uint8).view(np.bool_)
    if ch in "il":
        return np.array(values, dtype=DTYPE[ch])
    if ch == "c":
        raw = [_raw("d", part) for v in values for part in v]
        return np.array(raw, dtype=np.uint64).view(np.complex128)
    return np.array([_raw(ch, v) for v in values], dtype=RAW[ch]).view(DTYPE[ch])


def tiles(arrays, length):
    """Tile parallel arrays of k elements to `length`; below k, several tilings, so
    that every row of the table is still evaluated at least once."""
    k = len(arrays[0])
    starts = range(0, k, length) if length < k else [0]
    for s in starts:
        idx = (s + np.arange(length)) % k
        yield [a[idx] for a in arrays]


def strided(a):
    """`a` as every third element of a larger array whose other elements hold other values."""
    raw = a.view(np.dtype(f"u{a.itemsize}")) if a.dtype != np.complex128 else a
    base = np.empty(3 * len(a), dtype=raw.dtype)
    base[0::3] = np.roll(raw, 1)
    base[1::3] = raw
    base[2::3] = np.roll(raw, -1)
    return base[1::3].view(a.dtype)
