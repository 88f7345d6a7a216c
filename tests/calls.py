"""Running the functions of the function tables over arrays, for the function tests.

A function is named by its key in `funccodes` ("sin_dd", "pow_ccc"); `function(key)`
is an expression object whose one instruction calls it on the inputs and writes
register 0. Values are written as Python numbers, as `Bits(pattern)` for a float or
double given by its representation, or as `NAN` where only NaN-ness is fixed; complex
values are (real, imaginary) pairs of these. Results are compared bit for bit.
"""

import functools
import math

import numpy as np
import pytest

from asm import make
from tarquil import interpreter

FUNCCODES = {key.decode(): code for key, code in interpreter.funccodes.items()}
LENGTHS = [1, 1023, 1024, 2500]
DTYPE = {"b": np.dtype(np.bool_), "i": np.dtype(np.int32), "l": np.dtype(np.int64),
         "f": np.dtype(np.float32), "d": np.dtype(np.float64), "c": np.dtype(np.complex128)}
RAW = {"b": np.uint8, "i": np.uint32, "l": np.uint64, "f": np.uint32, "d": np.uint64,
       "c": np.uint64}
INF, nan = math.inf, math.nan


class Bits(int):
    """A float or double given by its raw bit pattern."""

    def __repr__(self):
        return f"Bits({int(self):#x})"


class _AnyNaN:
    def __repr__(self):
        return "NAN"


NAN = _AnyNaN()
PNAN_F = Bits(0x7FC00000)            # the NaN that the kernels produce, float
PNAN_D = Bits(0x7FF8000000000000)    # ... and double


def table_of(key):
    """The table a key belongs to: "sin_dd" -> "dd"."""
    return key.rsplit("_", 1)[1]


def instruction(key, result=0, operands=(1, 2)):
    """The func_* instruction calling `key` from the operand registers into `result`."""
    table = table_of(key)
    op, code = f"func_{table}n", FUNCCODES[key]
    if len(table) == 2:
        return (op, result, operands[0], code)
    return (op, result, operands[0], operands[1], code)


@functools.cache
def function(key):
    """Expression object: register 0 = key(inputs)."""
    return make(table_of(key)[1:], "", [instruction(key)])


def _raw(ch, v):
    if isinstance(v, Bits):
        return int(v)
    if v is NAN:
        v = nan
    return int(np.array(v, dtype=DTYPE[ch]).view(RAW[ch]))


def column(ch, values):
    """An array of type `ch` holding `values` exactly."""
    if ch == "b":
        return np.array(values, dtype=np.uint8).view(np.bool_)
    if ch in "il":
        return np.array(values, dtype=DTYPE[ch])
    if ch == "c":
        raw = [_raw("d", part) for v in values for part in v]
        return np.array(raw, dtype=np.uint64).view(np.complex128)
    return np.array([_raw(ch, v) for v in values], dtype=RAW[ch]).view(DTYPE[ch])


def nan_mask(ch, values):
    """Positions (of the float view for complex) where any NaN is accepted."""
    if ch == "c":
        return np.array([part is NAN for v in values for part in v], dtype=bool)
    return np.array([v is NAN for v in values], dtype=bool)


def _views(a):
    """The raw bits of an array and its float values, one per float part (two per
    complex element); None for the values of bool and integer arrays."""
    flat = a.reshape(-1)
    if flat.dtype.kind == "c":
        flat = flat.view(np.float64)
    if flat.dtype.kind == "f":
        return flat.view(f"u{flat.itemsize}"), flat
    return flat.view(f"u{flat.itemsize}"), None


def check(res, exp, mask=None, args=()):
    """res equals exp bit for bit, except that at `mask` any NaN will do."""
    assert isinstance(res, np.ndarray) and res.dtype == exp.dtype and res.shape == exp.shape
    r, values = _views(res)
    e, _ = _views(exp)
    bad = r != e
    if mask is not None and values is not None:
        bad = np.where(mask, ~np.isnan(values), bad)
    if bad.any():
        per = 2 if exp.dtype.kind == "c" else 1
        wrong = np.unique(np.flatnonzero(bad) // per)
        lines = [f"{len(wrong)} of {exp.size} elements wrong"]
        for k in wrong[:6]:
            ops = ", ".join(repr(np.asarray(a).reshape(-1)[k]) for a in args)
            got = [hex(int(v)) for v in r[k * per:(k + 1) * per]]
            want = [hex(int(v)) for v in e[k * per:(k + 1) * per]]
            lines.append(f"  [{k}] ({ops}) -> {res.reshape(-1)[k]!r} {got}, "
                         f"expected {exp.reshape(-1)[k]!r} {want}")
        pytest.fail("\n".join(lines))


def tiles(arrays, length):
    """Tile parallel arrays of k elements to `length`; below k, several tilings, so
    that every element is evaluated at least once."""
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


LAYOUTS = {"contiguous": np.ascontiguousarray, "strided": strided}


def run_tiled(key, operands, exp, mask, length, layout):
    """Evaluate `key` over the operand arrays tiled to `length` and check each tile."""
    f = function(key)
    per = 2 if exp.dtype.kind == "c" else 1
    if mask is None:
        mask = np.zeros(exp.size * per, dtype=bool)
    mask2 = mask.reshape(len(exp), per)
    for *ops, e, m in tiles(list(operands) + [exp, mask2], length):
        args = [layout(a) for a in ops]
        check(f(*args), e, m.reshape(-1), args)
