"""Running the functions of the function tables over arrays, for the function tests.

A function is named by its key in `funccodes` or `extra_funccodes` ("sin_dd", "pow_ccc"); `function(key)`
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
from values import NAN, Bits, column, strided, tiles  # noqa: F401 (column: for the tests)

# Every slot: funccodes and the slots added after its fixed set (extra_funccodes).
FUNCCODES = {key.decode(): code for key, code in interpreter.funccodes.items()}
FUNCCODES.update((key.decode(), code) for key, code in interpreter.extra_funccodes.items())
LENGTHS = [1, 1023, 1024, 2500]
INF, nan = math.inf, math.nan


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


@pytest.fixture(params=LENGTHS)
def length(request):
    return request.param


@pytest.fixture(params=list(LAYOUTS))
def layout(request):
    return LAYOUTS[request.param]
