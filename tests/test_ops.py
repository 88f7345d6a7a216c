"""Element semantics of the bool, int, long, float and double opcodes.

Every opcode is run end to end: a one-instruction program writes register 0 from the
input registers, and the object is called with NumPy arrays.  Each table row is one
element (operands and expected result); the rows are tiled to the length under test
so that they land on every position of full and partial blocks, and the inputs are
passed both contiguous and strided.

Floating-point results are compared bit for bit (signed zeros, NaN sign and payload
where they are determined); ``NAN`` marks a result of which only NaN-ness is fixed.
"""

import math

import numpy as np
import pytest

import libm
from asm import OPS, make
from values import DTYPE, NAN, RAW, Bits, column, strided, tiles

I32MIN, I32MAX = -2**31, 2**31 - 1
I64MIN, I64MAX = -2**63, 2**63 - 1
INF = math.inf
nan = math.nan

LENGTHS = [1, 1023, 1024, 1025, 2500]


def wrap(v, width):
    v &= (1 << width) - 1
    return v - (1 << width) if v >> (width - 1) else v


# ----------------------------------------------------------------------------
# building operands and checking results

def expected_column(ch, values):
    """The expected results as an array of type `ch` and a mask of "any NaN" positions."""
    mask = np.array([v is NAN for v in values], dtype=bool)
    values = [0 if v is NAN else v for v in values]
    return column(ch, values), mask


def fmt(x):
    if isinstance(x, (np.floating, float)):
        bits = np.array(x).view(RAW["f" if np.array(x).dtype == np.float32 else "d"])
        return f"{float(x)!r}({int(bits):#x})"
    if isinstance(x, np.bool_):
        return repr(int(np.array(x).view(np.uint8)))
    return repr(int(x))


def check(res, rch, exp, nanmask, args=()):
    assert isinstance(res, np.ndarray)
    assert res.dtype == DTYPE[rch]
    assert res.shape == exp.shape
    if rch in "fd":
        raw = RAW[rch]
        bad = np.where(nanmask, ~np.isnan(res), res.view(raw) != exp.view(raw))
    else:
        bad = res.view(RAW[rch]) != exp.view(RAW[rch])
    if bad.any():
        idx = np.flatnonzero(bad)
        lines = [f"{len(idx)} of {len(res)} elements wrong"]
        for j in idx[:6]:
            ops = ", ".join(fmt(np.asarray(a)[j]) for a in args)
            want = "NaN" if nanmask[j] else fmt(exp[j])
            lines.append(f"  [{j}] ({ops}) -> {fmt(res[j])}, expected {want}")
        pytest.fail("\n".join(lines))


def _contiguous(a):
    return np.ascontiguousarray(a)


@pytest.fixture(params=["contiguous", "strided"])
def layout(request):
    return _contiguous if request.param == "contiguous" else strided


@pytest.fixture(params=LENGTHS)
def length(request):
    return request.param


def instruction(op, n_inputs):
    if op.startswith("ones_like_"):
        return (op, 0)
    return (op, 0, *range(1, n_inputs + 1))


def run_rows(op, insig, rows, length, layout):
    """Run one opcode over the table rows (operands..., expected) and check the results."""
    rch = op.split("_")[-1][0]
    cols = list(zip(*rows))
    assert len(cols) == len(insig) + 1, op
    operands = [column(ch, cols[k]) for k, ch in enumerate(insig)]
    exp, nanmask = expected_column(rch, cols[-1])
    obj = make(insig, "", [instruction(op, len(insig))])
    for *ops, e, m in tiles(operands + [exp, nanmask], length):
        args = [layout(a) for a in ops]
        check(obj(*args), rch, e, m, args)


# ----------------------------------------------------------------------------
# the table of cases: opcode -> rows of (operands..., expected)

BOOL_ROWS = {
    "copy_bb": [(0, 0), (1, 1), (2, 2), (255, 255)],
    "invert_bb": [(0, 1), (1, 0), (2, 0), (255, 0)],
    "and_bbb": [(0, 0, 0), (0, 1, 0), (1, 0, 0), (1, 1, 1), (2, 1, 1), (2, 4, 1),
                (255, 0, 0), (0, 128, 0)],
    "or_bbb": [(0, 0, 0), (0, 1, 1), (1, 0, 1), (1, 1, 1), (2, 0, 1), (0, 255, 1),
               (2, 4, 1)],
    "xor_bbb": [(0, 0, 0), (0, 1, 1), (1, 0, 1), (1, 1, 0), (2, 1, 0), (2, 4, 0),
                (2, 0, 1), (0, 255, 1)],
    "eq_bbb": [(0, 0, 1), (1, 1, 1), (0, 1, 0), (1, 0, 0), (2, 1, 0), (2, 2, 1),
               (255, 1, 0)],
    "ne_bbb": [(0, 0, 0), (1, 1, 0), (0, 1, 1), (1, 0, 1), (2, 1, 1), (2, 2, 0),
               (255, 1, 1)],
    "where_bbbb": [(1, 2, 3, 2), (0, 2, 3, 3), (2, 5, 7, 5), (255, 0, 9, 0),
                   (0, 255, 1, 1), (128, 1, 0, 1), (0, 1, 0, 0)],
}

INT_ROWS = {
    "gt_bii": [(1, 0, 1), (0, 1, 0), (5, 5, 0), (-1, 0, 0), (0, -1, 1),
               (I32MIN, I32MAX, 0), (I32MAX, I32MIN, 1), (-5, -6, 1)],
    "ge_bii": [(1, 0, 1), (0, 1, 0), (5, 5, 1), (-1, 0, 0), (0, -1, 1),
               (I32MIN, I32MAX, 0), (I32MAX, I32MIN, 1), (I32MIN, I32MIN, 1)],
    "eq_bii": [(5, 5, 1), (5, 6, 0), (-1, -1, 1), (I32MIN, I32MAX, 0), (0, 0, 1),
               (-1, I32MAX, 0), (I32MIN, I32MIN, 1)],
    "ne_bii": [(5, 5, 0), (5, 6, 1), (-1, -1, 0), (I32MIN, I32MAX, 1), (0, 0, 0),
               (-1, I32MAX, 1), (I32MIN, I32MIN, 0)],
    "cast_ib": [(0, 0), (1, 1), (2, 2), (127, 127), (128, -128), (255, -1)],
    "copy_ii": [(0, 0), (-1, -1), (I32MIN, I32MIN), (I32MAX, I32MAX), (12345, 12345)],
    "neg_ii": [(5, -5), (0, 0), (-7, 7), (I32MIN, I32MIN), (I32MAX, -I32MAX)],
    "add_iii": [(1, 2, 3), (I32MAX, 1, I32MIN), (I32MIN, -1, I32MAX), (-5, 3, -2),
                (I32MAX, I32MAX, -2), (I32MIN, I32MIN, 0)],
    "sub_iii": [(5, 3, 2), (3, 5, -2), (I32MIN, 1, I32MAX), (I32MAX, -1, I32MIN),
                (0, I32MIN, I32MIN), (-1, I32MAX, I32MIN)],
    "mul_iii": [(6, 7, 42), (-6, 7, -42), (65536, 65536, 0), (I32MIN, -1, I32MIN),
                (I32MAX, 2, -2), (0x12345678, 0x9abcdef, wrap(0x12345678 * 0x9abcdef, 32)),
                (46341, 46341, wrap(46341 * 46341, 32)), (-1, -1, 1)],
    "div_iii": [(7, 2, 3), (-7, 2, -3), (7, -2, -3), (-7, -2, 3), (5, 0, 0), (-5, 0, 0),
                (0, 0, 0), (I32MIN, 0, 0), (I32MAX, 0, 0), (I32MIN, -1, I32MIN),
                (I32MIN, 1, I32MIN), (I32MAX, -1, -I32MAX), (1, I32MAX, 0),
                (I32MIN, 2, -2**30), (-1, 2, 0)],
    "floordiv_iii": [(7, 2, 3), (-7, 2, -4), (7, -2, -4), (-7, -2, 3), (6, -3, -2),
                     (6, 3, 2), (5, 0, 0), (-5, 0, 0), (0, 0, 0), (I32MIN, 0, 0),
                     (I32MIN, -1, I32MIN), (-1, I32MAX, -1), (1, I32MIN, -1),
                     (I32MIN, I32MAX, -2), (0, -5, 0), (I32MAX, I32MIN, -1), (-1, 2, -1)],
    "mod_iii": [(7, 2, 1), (-7, 2, 1), (7, -2, -1), (-7, -2, -1), (6, -3, 0), (6, 3, 0),
                (5, 0, 0), (-5, 0, 0), (I32MIN, 0, 0), (0, 0, 0), (I32MIN, -1, 0),
                (2147483646, 2147483647, 2147483646), (-2147483646, 2147483647, 1),
                (I32MIN, I32MAX, 2147483646), (I32MAX, I32MIN, -1), (-1, I32MIN, -1),
                (1, I32MIN, -2147483647), (-1, I32MAX, 2147483646)],
    "pow_iii": [(2, 10, 1024), (0, 0, 1), (2, -1, 0), (-1, -2, -1), (-1, -3, -1),
                (1, -5, 1), (0, -1, 0), (3, -2, 0), (-2, -1, 0), (I32MIN, -1, 0),
                (I32MAX, I32MIN, 0), (7, 0, 1), (-7, 0, 1), (3, 19, 1162261467),
                (-3, 19, -1162261467), (2, 30, 2**30), (-2, 31, I32MIN),
                (I32MIN, 1, I32MIN), (I32MAX, 1, I32MAX), (46340, 2, 2147395600),
                (-1, I32MAX, -1), (-1, I32MAX - 1, 1), (1, I32MAX, 1), (0, I32MAX, 0),
                # results outside the range wrap, as NumPy's integer power does
                (2, 31, I32MIN), (-2, 33, 0), (-2, 32, 0), (I32MAX, 2, 1),
                (46341, 2, wrap(46341**2, 32)), (10, 400, 0), (-10, 401, 0),
                (3, 40, wrap(3**40, 32)), (-3, 41, wrap((-3)**41, 32)),
                (7, I32MAX, wrap(pow(7, I32MAX, 2**32), 32)),
                (I32MIN + 1, I32MAX, wrap(pow(I32MIN + 1, I32MAX, 2**32), 32))],
    "lshift_iii": [(1, 31, I32MIN), (1, 32, 0), (1, -1, 0), (3, 1, 6), (-1, 1, -2),
                   (0x40000000, 1, I32MIN), (0x7fffffff, 4, -16), (1, 0, 1),
                   (5, I32MIN, 0), (-8, 2, -32), (1, 33, 0), (7, 100, 0), (-1, 31, I32MIN)],
    "rshift_iii": [(-8, 1, -4), (-8, 40, -1), (8, 40, 0), (-8, -1, -1), (0x40000000, -1, 0),
                   (I32MIN, 31, -1), (I32MAX, 30, 1), (I32MAX, 31, 0), (1024, 3, 128),
                   (-1, 0, -1), (I32MIN, I32MIN, -1), (I32MIN, 1, -2**30), (7, 0, 7),
                   (I32MAX, 32, 0), (I32MIN, -1, -1)],
    "invert_ii": [(0, -1), (-1, 0), (5, -6), (I32MIN, I32MAX), (I32MAX, I32MIN)],
    "and_iii": [(0b1100, 0b1010, 0b1000), (-1, I32MIN, I32MIN),
                (0x0f0f0f0f, -1, 0x0f0f0f0f), (-8, 7, 0), (-1, -1, -1)],
    "or_iii": [(0b1100, 0b1010, 0b1110), (I32MIN, 1, I32MIN + 1), (0, 0, 0), (-8, 7, -1),
               (0x0f0f0f0f, wrap(0xf0f0f0f0, 32), -1)],
    "xor_iii": [(0b1100, 0b1010, 0b0110), (-1, I32MAX, I32MIN), (5, 5, 0), (-8, 7, -1),
                (-1, 0, -1)],
    "where_ibii": [(1, 10, 20, 10), (0, 10, 20, 20), (2, 10, 20, 10),
                   (255, I32MIN, 0, I32MIN), (0, 0, I32MAX, I32MAX), (128, -1, 7, -1)],
}

LONG_ROWS = {
    "gt_bll": [(2**32, 1, 1), (1, 2**32, 0), (-1, 0, 0), (0, -1, 1), (I64MIN, I64MAX, 0),
               (I64MAX, I64MIN, 1), (5, 5, 0), (2**32, 2**32 - 1, 1)],
    "ge_bll": [(2**32, 1, 1), (1, 2**32, 0), (-1, 0, 0), (5, 5, 1), (I64MIN, I64MAX, 0),
               (I64MAX, I64MIN, 1), (I64MIN, I64MIN, 1), (-2**40, 2**40, 0)],
    "eq_bll": [(2**32, 0, 0), (2**32 + 5, 5, 0), (I64MIN, I64MIN, 1), (7, 7, 1),
               (-1, 2**32 - 1, 0), (-1, -1, 1)],
    "ne_bll": [(2**32, 0, 1), (2**32 + 5, 5, 1), (I64MIN, I64MIN, 0), (7, 7, 0),
               (-1, 2**32 - 1, 1), (-1, -1, 0)],
    "cast_li": [(-1, -1), (I32MIN, I32MIN), (I32MAX, I32MAX), (0, 0), (5, 5)],
    "copy_ll": [(0, 0), (-1, -1), (I64MIN, I64MIN), (I64MAX, I64MAX), (2**40 + 7, 2**40 + 7)],
    "neg_ll": [(5, -5), (0, 0), (-2**40, 2**40), (I64MIN, I64MIN), (I64MAX, -I64MAX)],
    "add_lll": [(1, 2, 3), (I64MAX, 1, I64MIN), (I64MIN, -1, I64MAX), (I32MAX, 1, 2**31),
                (2**40, 2**40, 2**41), (I64MAX, I64MAX, -2)],
    "sub_lll": [(5, 3, 2), (3, 5, -2), (I64MIN, 1, I64MAX), (I64MAX, -1, I64MIN),
                (0, I64MIN, I64MIN), (I32MIN, 1, I32MIN - 1)],
    "mul_lll": [(6, 7, 42), (65536, 65536, 2**32), (2**32, 2**32, 0), (I64MIN, -1, I64MIN),
                (I64MAX, 2, -2), (0x123456789abcdef, 0xfedcba987,
                                  wrap(0x123456789abcdef * 0xfedcba987, 64)),
                (-3, 2**62, wrap(-3 * 2**62, 64))],
    "div_lll": [(7, 2, 3), (-7, 2, -3), (7, -2, -3), (-7, -2, 3), (5, 0, 0), (0, 0, 0),
                (I64MIN, 0, 0), (I64MIN, -1, I64MIN), (I64MIN, 1, I64MIN),
                (I64MAX, -1, -I64MAX), (2**40, 3, 2**40 // 3), (-(2**40), 3, -(2**40 // 3))],
    "floordiv_lll": [(7, 2, 3), (-7, 2, -4), (7, -2, -4), (-7, -2, 3), (6, -3, -2),
                     (5, 0, 0), (-5, 0, 0), (0, 0, 0), (I64MIN, -1, I64MIN),
                     (-1, I64MAX, -1), (1, I64MIN, -1), (I64MIN, I64MAX, -2),
                     (I64MAX, I64MIN, -1), (-(2**40), 3, -(2**40) // 3)],
    "mod_lll": [(7, 2, 1), (-7, 2, 1), (7, -2, -1), (-7, -2, -1), (6, -3, 0), (5, 0, 0),
                (I64MIN, 0, 0), (I64MIN, -1, 0), (I64MAX - 1, I64MAX, I64MAX - 1),
                (-(I64MAX - 1), I64MAX, 1), (I64MIN, I64MAX, I64MAX - 1),
                (I64MAX, I64MIN, -1), (1, I64MIN, -I64MAX), (-(2**40), 3, -(2**40) % 3)],
    "pow_lll": [(2, 10, 1024), (0, 0, 1), (2, -1, 0), (-1, -2, -1), (-1, -3, -1),
                (1, -5, 1), (0, -1, 0), (I64MIN, -1, 0), (5, I64MIN, 0),
                (3, 39, 4052555153018976267), (-3, 39, -4052555153018976267),
                (7, 22, 3909821048582988049), (10, 18, 10**18), (2, 62, 2**62),
                (-2, 63, I64MIN), (I64MAX, 1, I64MAX), (I64MIN, 1, I64MIN),
                (-1, I64MAX, -1), (-1, I64MAX - 1, 1), (7, 0, 1),
                # results outside the range wrap, as NumPy's integer power does
                (10, 30, wrap(10**30, 64)), (3, 40, wrap(3**40, 64)),
                (-3, 41, wrap((-3)**41, 64)), (2, 63, I64MIN), (-2, 64, 0), (-2, 65, 0),
                (10, 400, 0), (10, 5000, 0), (-10, 5001, 0),
                (3, I64MAX, wrap(pow(3, I64MAX, 2**64), 64)),
                (I64MAX, I64MAX, wrap(pow(I64MAX, I64MAX, 2**64), 64))],
    "lshift_lll": [(1, 63, I64MIN), (1, 64, 0), (1, -1, 0), (1, 32, 2**32),
                   (3, 62, -2**62), (1, 0, 1), (-1, 63, I64MIN), (5, 100, 0),
                   (5, I64MIN, 0), (I64MAX, 4, -16), (1, 2**32, 0), (1, 2**32 + 1, 0)],
    "rshift_lll": [(-8, 1, -4), (-8, 100, -1), (8, 64, 0), (2**40, 32, 256),
                   (I64MIN, 63, -1), (-8, -1, -1), (2**62, -1, 0), (I64MAX, 62, 1),
                   (I64MAX, 63, 0), (I64MIN, I64MIN, -1), (-1, 0, -1), (2**40, 40, 1),
                   (2**40, 2**32 + 1, 0)],
    "invert_ll": [(0, -1), (-1, 0), (2**40, -2**40 - 1), (I64MIN, I64MAX)],
    "and_lll": [(-1, 2**40 + 3, 2**40 + 3), (2**33 | 5, 2**33 | 6, 2**33 | 4),
                (I64MIN, -1, I64MIN), (2**32, 2**32 - 1, 0)],
    "or_lll": [(2**40, 1, 2**40 + 1), (I64MIN, I64MAX, -1), (0, 0, 0), (2**32, 2**33, 3 * 2**32)],
    "xor_lll": [(-1, I64MAX, I64MIN), (2**40 + 1, 1, 2**40), (5, 5, 0),
                (2**63 - 2**32, -1, 2**32 - 1 - 2**63)],
    "where_lbll": [(1, 2**40, -2**40, 2**40), (0, 2**40, -2**40, -2**40),
                   (2, I64MIN, 0, I64MIN), (255, 1, I64MAX, 1), (0, 0, I64MAX, I64MAX)],
}


def float_rows(ch):
    """Rows for the float (`ch` = "f") or double (`ch` = "d") opcodes."""
    T = np.float32 if ch == "f" else np.float64
    fi = np.finfo(T)
    MAX, TINY = float(fi.max), float(fi.smallest_subnormal)
    QNAN = Bits(0x7fc00001 if ch == "f" else 0x7ff8000000000001)
    NQNAN = Bits(0xffc00001 if ch == "f" else 0xfff8000000000001)
    SNAN = Bits(0x7fa00000 if ch == "f" else 0x7ff4000000000000)
    SIGN = 0x80000000 if ch == "f" else 0x8000000000000000
    s = ch * 3
    cmp = "b" + ch * 2
    rows = {
        f"copy_{ch}{ch}": [(1.5, 1.5), (-0.0, -0.0), (QNAN, QNAN), (NQNAN, NQNAN),
                           (SNAN, SNAN), (INF, INF), (Bits(1), Bits(1))],
        f"neg_{ch}{ch}": [(0.0, -0.0), (-0.0, 0.0), (1.5, -1.5), (INF, -INF), (-INF, INF),
                          (QNAN, NQNAN), (NQNAN, QNAN), (Bits(1), Bits(SIGN | 1)),
                          (MAX, -MAX)],
        f"add_{s}": [(1.0, 2.0, 3.0), (INF, -INF, NAN), (-0.0, -0.0, -0.0), (-0.0, 0.0, 0.0),
                     (0.0, -0.0, 0.0), (1.0, -1.0, 0.0), (MAX, MAX, INF), (-MAX, -MAX, -INF),
                     (nan, 1.0, NAN), (1.0, nan, NAN), (INF, 1.0, INF), (TINY, TINY, 2 * TINY),
                     (0.1, 0.2, T(0.1) + T(0.2)), (1.0, float(fi.eps) / 2, 1.0)],
        f"sub_{s}": [(5.0, 3.0, 2.0), (3.0, 5.0, -2.0), (INF, INF, NAN), (-0.0, 0.0, -0.0),
                     (0.0, 0.0, 0.0), (0.0, -0.0, 0.0), (-0.0, -0.0, 0.0), (1.0, 1.0, 0.0),
                     (-MAX, MAX, -INF), (nan, nan, NAN), (INF, -INF, INF),
                     (1.0, 0.1, T(1.0) - T(0.1))],
        f"mul_{s}": [(6.0, 7.0, 42.0), (0.0, INF, NAN), (-0.0, 5.0, -0.0), (0.0, -5.0, -0.0),
                     (-2.0, -3.0, 6.0), (MAX, 2.0, INF), (-MAX, 2.0, -INF), (TINY, TINY, 0.0),
                     (-TINY, TINY, -0.0), (INF, -1.0, -INF), (nan, 0.0, NAN),
                     (0.1, 3.0, T(0.1) * T(3.0))],
        f"div_{s}": [(1.0, 0.0, INF), (-1.0, 0.0, -INF), (1.0, -0.0, -INF), (0.0, 0.0, NAN),
                     (INF, INF, NAN), (6.0, 3.0, 2.0), (5.0, INF, 0.0), (-5.0, INF, -0.0),
                     (nan, 1.0, NAN), (-0.0, 5.0, -0.0), (INF, 0.0, INF),
                     (1.0, 3.0, T(1.0) / T(3.0)), (MAX, 0.5, INF)],
        f"pow_{s}": [(2.0, 10.0, 1024.0), (nan, 0.0, 1.0), (1.0, nan, 1.0), (0.0, 0.0, 1.0),
                     (INF, 0.0, 1.0), (-8.0, 1 / 3, NAN), (0.0, -1.0, INF), (-0.0, -1.0, -INF),
                     (-0.0, 3.0, -0.0), (-0.0, 2.0, 0.0), (0.0, 3.0, 0.0), (-INF, 3.0, -INF),
                     (-INF, 2.0, INF), (-INF, -3.0, -0.0), (INF, -1.0, 0.0), (-1.0, INF, 1.0),
                     (-1.0, -INF, 1.0), (0.5, INF, 0.0), (2.0, INF, INF), (2.0, -INF, 0.0),
                     (0.5, -INF, INF), (-2.0, 3.0, -8.0), (-2.0, -1.0, -0.5), (4.0, 0.5, 2.0),
                     (10.0, 400.0, INF), (10.0, -400.0, 0.0), (nan, 1.0, NAN)],
        f"floordiv_{s}": [(7.0, 2.0, 3.0), (-7.0, 2.0, -4.0), (7.0, -2.0, -4.0),
                          (-7.0, -2.0, 3.0), (1.0, 0.0, INF), (-1.0, 0.0, -INF),
                          (0.0, 0.0, NAN), (1.0, -0.0, -INF), (-0.0, 5.0, -0.0),
                          (0.0, -5.0, -0.0), (5.5, INF, 0.0), (-5.5, INF, -0.0),
                          (-5.5, 1e30, -1.0), (INF, 2.0, INF), (nan, 1.0, NAN), (6.0, 3.0, 2.0),
                          # the quotient is rounded to the precision before flooring
                          (1.0, 0.1, 10.0)],
        f"mod_{s}": [(7.0, 2.0, 1.0), (-7.0, 2.0, 1.0), (7.0, -2.0, -1.0), (-7.0, -2.0, -1.0),
                     (5.5, 0.0, NAN), (0.0, 0.0, NAN), (-1e-20, 1.0, 1.0), (6.0, 3.0, 0.0),
                     (-6.0, 3.0, 0.0), (6.0, -3.0, 0.0), (5.5, 2.5, 0.5), (-5.5, 2.0, 0.5),
                     (-0.0, 1.0, 0.0), (5.5, INF, NAN), (INF, 2.0, NAN), (nan, 1.0, NAN),
                     # 1 - 10 * 0.1 with the product rounded to 1.0 first (no fused
                     # multiply-add); fmod would give about 0.1
                     (1.0, 0.1, 0.0), (1.0, 3.0, 1.0)],
        f"sqrt_{ch}{ch}": [(4.0, 2.0), (2.0, np.sqrt(T(2.0))), (-1.0, NAN), (-0.0, -0.0),
                           (0.0, 0.0), (INF, INF), (-INF, NAN), (nan, NAN), (-TINY, NAN),
                           (2.0**-148 if ch == "f" else 2.0**-1074,
                            2.0**-74 if ch == "f" else 2.0**-537), (MAX, np.sqrt(T(MAX)))],
        f"where_{ch}b{ch}{ch}": [(1, 1.5, 2.5, 1.5), (0, 1.5, 2.5, 2.5), (2, QNAN, 0.0, QNAN),
                                 (255, -0.0, 1.0, -0.0), (0, 1.0, -0.0, -0.0),
                                 (0, 1.0, SNAN, SNAN), (128, INF, nan, INF),
                                 (0, 1.0, NQNAN, NQNAN)],
        f"gt_{cmp}": [(1.0, 0.0, 1), (0.0, 1.0, 0), (1.0, 1.0, 0), (nan, 1.0, 0), (1.0, nan, 0),
                      (nan, nan, 0), (INF, MAX, 1), (-INF, -INF, 0), (0.0, -0.0, 0),
                      (-1.0, -2.0, 1), (INF, nan, 0), (TINY, 0.0, 1), (-TINY, -0.0, 0)],
        f"ge_{cmp}": [(1.0, 0.0, 1), (0.0, 1.0, 0), (1.0, 1.0, 1), (nan, 1.0, 0), (1.0, nan, 0),
                      (nan, nan, 0), (-INF, -INF, 1), (0.0, -0.0, 1), (-0.0, 0.0, 1),
                      (-INF, MAX, 0)],
        f"eq_{cmp}": [(1.0, 1.0, 1), (1.0, 2.0, 0), (0.0, -0.0, 1), (nan, nan, 0), (nan, 1.0, 0),
                      (INF, INF, 1), (INF, -INF, 0), (QNAN, QNAN, 0), (TINY, 0.0, 0)],
        f"ne_{cmp}": [(1.0, 1.0, 0), (1.0, 2.0, 1), (0.0, -0.0, 0), (nan, nan, 1), (nan, 1.0, 1),
                      (1.0, nan, 1), (INF, -INF, 1), (QNAN, QNAN, 1), (TINY, 0.0, 1)],
    }
    if ch == "f":
        rows["cast_fi"] = [(0, 0.0), (1, 1.0), (-1, -1.0), (16777216, 16777216.0),
                           (16777217, 16777216.0), (16777218, 16777218.0),
                           (16777219, 16777220.0), (-16777217, -16777216.0),
                           (2147483583, 2147483520.0), (I32MAX, 2.0**31), (I32MIN, -2.0**31)]
        rows["cast_fl"] = [(2**53 + 1, 2.0**53), (0, 0.0), (-1, -1.0), (16777217, 16777216.0),
                           # rounded once, directly to float (not through a double)
                           (2**60 + 2**36 + 1, 2.0**60 + 2.0**37),
                           (-(2**60 + 2**36 + 1), -(2.0**60 + 2.0**37)),
                           (2**60 + 2**36, 2.0**60), (I64MAX, 2.0**63), (I64MIN, -2.0**63)]
    else:
        rows["cast_di"] = [(0, 0.0), (I32MAX, 2147483647.0), (I32MIN, -2147483648.0),
                           (-1, -1.0), (16777217, 16777217.0)]
        rows["cast_dl"] = [(2**53 + 1, 2.0**53), (2**53 + 3, 2.0**53 + 4), (2**53, 2.0**53),
                           (-(2**53 + 1), -2.0**53), (I64MAX, 2.0**63), (I64MIN, -2.0**63),
                           (-1, -1.0), (0, 0.0), (2**62 + 2**10 - 1, 2.0**62 + 2**10)]
        rows["cast_df"] = [(0.1, float(np.float32(0.1))), (-0.0, -0.0), (INF, INF),
                           (-INF, -INF), (nan, NAN), (1e-45, 2.0**-149),
                           (float(np.finfo(np.float32).max), float(np.finfo(np.float32).max))]
        rows["add_ddd"].append((1.0, 2.0**-52, 1.0 + 2.0**-52))   # not computed in float
        rows["gt_bdd"].append((1.0 + 2.0**-52, 1.0, 1))
        rows["eq_bdd"].append((1.0 + 2.0**-52, 1.0, 0))
        # float32(0.1) as a double: 1 / b stays below 10 in double precision, whereas
        # the float opcodes round it up to 10 (see the rows (1.0, 0.1, ...) above)
        b = float(np.float32(0.1))
        rows["floordiv_ddd"].append((1.0, b, 9.0))
        rows["mod_ddd"].append((1.0, b, 1.0 - 9.0 * b))
    return rows


ONES_LIKE = [
    # (opcode, input type, input values) -> every result is 1
    ("ones_like_ii", "d", [nan, 0.0, -5.0, INF]),
    ("ones_like_ll", "i", [0, I32MIN, 7]),
    ("ones_like_ff", "b", [0, 1, 2]),
    ("ones_like_dd", "l", [0, I64MIN, -1]),
]


def signature_of(op):
    return op.split("_")[-1]


def _table():
    cases = []
    for rows in (BOOL_ROWS, INT_ROWS, LONG_ROWS, float_rows("f"), float_rows("d")):
        for op, r in rows.items():
            cases.append(pytest.param(op, signature_of(op)[1:], r, id=op))
    for op, insig, values in ONES_LIKE:
        one = 1.0 if op[-1] in "fd" else 1
        cases.append(pytest.param(op, insig, [(v, one) for v in values], id=op))
    return cases


CASES = _table()


def test_table_covers_every_opcode():
    # complex and byte-string opcodes, function calls and reductions are tested elsewhere
    def in_scope(name):
        sig = signature_of(name)
        return (name != "noop" and "c" not in sig and "s" not in sig
                and not name.startswith(("func_", "sum_", "prod_", "min_", "max_")))
    covered = {c.values[0] for c in CASES}
    assert {name for name in OPS if in_scope(name)} - covered == set()


@pytest.mark.parametrize("op, insig, rows", CASES)
def test_opcode(op, insig, rows, length, layout):
    run_rows(op, insig, rows, length, layout)


# ----------------------------------------------------------------------------
# one operand repeating a single value

def _constant(ch, v):
    return {"b": bool, "i": np.int32, "l": np.int64, "f": np.float32, "d": float}[ch](v)


MULTI_OPERAND = [c for c in CASES if len(c.values[1]) >= 2 and set(c.values[1]) <= set("bilfd")]


@pytest.mark.parametrize("op, insig, rows", [c.values[:3] for c in MULTI_OPERAND],
                         ids=[c.id for c in MULTI_OPERAND])
@pytest.mark.parametrize("n", [1023, 1024, 2500])
def test_operand_given_as_a_constant_or_one_broadcast_element(op, insig, rows, n):
    # Each row once with operand k as a constant (read with a step of 0) and once as a
    # single broadcast element: the same results as with full arrays.
    for k in range(len(insig)):
        for row in rows[:4]:
            *values, _ = row
            if any(isinstance(v, Bits) or v is NAN for v in values):
                continue
            if insig[k] == "b" and values[k] not in (0, 1):
                continue  # a bool constant holds 0 or 1, not another byte
            full = [np.resize(column(ch, [v]), n) for ch, v in zip(insig, values)]
            expected = make(insig, "", [(op, 0, *range(1, len(insig) + 1))])(*full)
            others = [ch for j, ch in enumerate(insig) if j != k]
            regs = list(range(1, len(insig)))
            regs.insert(k, len(insig))  # the constant comes after the inputs
            with_const = make("".join(others), "", [(op, 0, *regs)], (_constant(insig[k], values[k]),))
            got = with_const(*[a for j, a in enumerate(full) if j != k])
            assert got.tobytes() == expected.tobytes(), (k, row)
            single = [a if j != k else a[:1] for j, a in enumerate(full)]
            got = make(insig, "", [(op, 0, *range(1, len(insig) + 1))])(*single)
            assert got.tobytes() == expected.tobytes(), (k, row)


# ----------------------------------------------------------------------------
# specific behaviours


@pytest.mark.parametrize("op", ["ones_like_ii", "ones_like_ll", "ones_like_ff", "ones_like_dd"])
def test_ones_like_reads_no_operand(op, length):
    # operand bytes 1 and 2 name registers that do not exist
    rch = op[-1]
    obj = make("d", "", [(op, 0, 200, 254)])
    res = obj(np.full(length, nan))
    check(res, rch, np.ones(length, dtype=DTYPE[rch]), np.zeros(length, bool))


def test_mod_and_floordiv_round_in_their_own_precision(layout):
    # 1 / float32(0.1) is 9.99999985... in double, but rounds to 10 in single precision
    b = np.float32(0.1)
    a32 = np.full(5, 1.0, dtype=np.float32)
    b32 = np.full(5, b, dtype=np.float32)
    a64, b64 = a32.astype(np.float64), b32.astype(np.float64)
    fdiv_f = make("ff", "", [("floordiv_fff", 0, 1, 2)])(layout(a32), layout(b32))
    fdiv_d = make("dd", "", [("floordiv_ddd", 0, 1, 2)])(layout(a64), layout(b64))
    mod_f = make("ff", "", [("mod_fff", 0, 1, 2)])(layout(a32), layout(b32))
    mod_d = make("dd", "", [("mod_ddd", 0, 1, 2)])(layout(a64), layout(b64))
    assert (fdiv_f == 10.0).all() and (fdiv_d == 9.0).all()
    # single precision: 1 - 10 * 0.1f, where 10 * 0.1f rounds to 1.0 (no fused multiply-add)
    assert (mod_f.view(np.uint32) == 0).all()
    assert (mod_d == 1.0 - 9.0 * float(b)).all()
    assert (mod_d == 0.09999998658895493).all()


# ----------------------------------------------------------------------------
# programs of several instructions

IN_PLACE = [
    # (signature, tempsig, program, reference)
    ("d", "d", [("copy_dd", 2, 1), ("add_ddd", 2, 2, 2), ("copy_dd", 0, 2)],
     lambda a: a + a),
    ("dd", "d", [("copy_dd", 3, 2), ("sub_ddd", 3, 1, 3), ("copy_dd", 0, 3)],
     lambda a, b: a - b),
    ("dd", "d", [("copy_dd", 3, 1), ("div_ddd", 3, 3, 2), ("copy_dd", 0, 3)],
     lambda a, b: a / b),
    ("ii", "i", [("copy_ii", 3, 1), ("mul_iii", 3, 3, 2), ("copy_ii", 0, 3)],
     lambda a, b: a * b),
    ("ll", "l", [("copy_ll", 3, 2), ("xor_lll", 3, 1, 3), ("neg_ll", 3, 3), ("copy_ll", 0, 3)],
     lambda a, b: -(a ^ b)),
    ("bff", "f", [("copy_ff", 4, 2), ("where_fbff", 4, 1, 4, 3), ("copy_ff", 0, 4)],
     lambda c, x, y: np.where(c, x, y)),
    ("ff", "f", [("copy_ff", 3, 1), ("sqrt_ff", 3, 3), ("mul_fff", 3, 3, 2), ("copy_ff", 0, 3)],
     lambda a, b: np.sqrt(a) * b),
    # register 0 read back in place
    ("dd", "", [("mul_ddd", 0, 1, 2), ("add_ddd", 0, 0, 1), ("mul_ddd", 0, 0, 0)],
     lambda a, b: (a * b + a) * (a * b + a)),
]


def random_operands(sig, n, rng):
    out = []
    for ch in sig:
        if ch == "b":
            out.append(rng.integers(0, 2, n).astype(np.bool_))
        elif ch in "il":
            info = np.iinfo(DTYPE[ch])
            out.append(rng.integers(info.min, info.max, n, dtype=DTYPE[ch], endpoint=True))
        else:
            out.append((rng.standard_normal(n) * 100).astype(DTYPE[ch]))
    return out


@pytest.mark.parametrize("sig, tempsig, program, ref", IN_PLACE,
                         ids=[" ".join(i[0] for i in p[2]) for p in IN_PLACE])
def test_in_place_instructions(sig, tempsig, program, ref, length, layout):
    rng = np.random.default_rng(7)
    args = random_operands(sig, length, rng)
    with np.errstate(all="ignore"):
        exp = np.asarray(ref(*args))
    res = make(sig, tempsig, program)(*[layout(a) for a in args])
    check(res, exp.dtype.char if exp.dtype != np.bool_ else "b",
          exp, np.isnan(exp) if exp.dtype.kind == "f" else np.zeros(length, bool), args)


def test_mixed_type_program_with_constant(length, layout):
    # r = where(n * a + 2 > b, n * a + 2, b)
    # registers: 0 result d; inputs 1 a:d, 2 n:i, 3 b:d; constant 4 = 2.0; temps 5 d, 6 b, 7 d
    program = [("cast_di", 5, 2), ("mul_ddd", 5, 5, 1), ("add_ddd", 7, 5, 4),
               ("gt_bdd", 6, 7, 3), ("where_dbdd", 0, 6, 7, 3)]
    obj = make("did", "dbd", program, (2.0,))
    rng = np.random.default_rng(11)
    a = rng.standard_normal(length)
    n = rng.integers(-50, 50, length, dtype=np.int32)
    b = rng.standard_normal(length) * 20
    t = n.astype(np.float64) * a + 2.0
    exp = np.where(t > b, t, b)
    check(obj(layout(a), layout(n), layout(b)), "d", exp, np.zeros(length, bool), (a, n, b))


def test_integer_chain_through_long_temporaries(length, layout):
    # (long(a) * long(b)) >> 3, then as double: the product does not wrap in 64 bits
    # registers: 0 result d; inputs 1, 2 i; constant 3 = 3; temps 4, 5 l
    program = [("cast_li", 4, 1), ("cast_li", 5, 2), ("mul_lll", 4, 4, 5),
               ("rshift_lll", 4, 4, 3), ("cast_dl", 0, 4)]
    obj = make("ii", "ll", program, (np.int64(3),))
    rng = np.random.default_rng(12)
    a, b = random_operands("ii", length, rng)
    exp = ((a.astype(np.int64) * b.astype(np.int64)) >> 3).astype(np.float64)
    check(obj(layout(a), layout(b)), "d", exp, np.zeros(length, bool), (a, b))


# ----------------------------------------------------------------------------
# random samples against independent references

N_RANDOM = 2500


def random_floats(ch, n, rng):
    """Values of many magnitudes, with zeros, infinities, NaNs and subnormals mixed in."""
    T = DTYPE[ch]
    fi = np.finfo(T)
    v = rng.standard_normal(n) * 10.0 ** rng.integers(-8, 9, n)
    specials = np.array([0.0, -0.0, np.inf, -np.inf, np.nan, 1.0, -1.0, fi.max, -fi.max,
                         fi.smallest_subnormal, -fi.smallest_subnormal, fi.tiny],
                        dtype=np.float64)
    pick = rng.random(n) < 0.1
    v[pick] = rng.choice(specials, pick.sum())
    return v.astype(T)


def random_ints(ch, n, rng):
    info = np.iinfo(DTYPE[ch])
    v = rng.integers(info.min, info.max, n, dtype=DTYPE[ch], endpoint=True)
    small = rng.random(n) < 0.4
    v[small] = rng.integers(-70, 70, small.sum())
    limits = rng.random(n) < 0.05
    v[limits] = rng.choice(np.array([info.min, info.max, 0, -1, 1], dtype=DTYPE[ch]),
                           limits.sum())
    return v


def check_against(op, insig, args, exp, layout):
    rch = signature_of(op)[0]
    obj = make(insig, "", [instruction(op, len(insig))])
    exp = np.asarray(exp)
    nanmask = np.isnan(exp) if rch in "fd" else np.zeros(exp.shape, bool)
    check(obj(*[layout(a) for a in args]), rch, exp.astype(DTYPE[rch]), nanmask, args)


FLOAT_NUMPY = {"add": np.add, "sub": np.subtract, "mul": np.multiply, "div": np.divide}
COMPARE_NUMPY = {"gt": np.greater, "ge": np.greater_equal, "eq": np.equal, "ne": np.not_equal}


@pytest.mark.parametrize("ch", ["f", "d"])
@pytest.mark.parametrize("name", list(FLOAT_NUMPY))
def test_random_float_arithmetic(name, ch, layout):
    rng = np.random.default_rng(100 + len(name) + ord(ch))
    a, b = random_floats(ch, N_RANDOM, rng), random_floats(ch, N_RANDOM, rng)
    with np.errstate(all="ignore"):
        exp = FLOAT_NUMPY[name](a, b)
    check_against(f"{name}_{ch * 3}", ch * 2, [a, b], exp, layout)


@pytest.mark.parametrize("ch", ["i", "l", "f", "d"])
@pytest.mark.parametrize("name", list(COMPARE_NUMPY))
def test_random_comparisons(name, ch, layout):
    rng = np.random.default_rng(200 + ord(name[0]) + ord(ch))
    gen = random_floats if ch in "fd" else random_ints
    a, b = gen(ch, N_RANDOM, rng), gen(ch, N_RANDOM, rng)
    b[::4] = a[::4]          # plenty of equal pairs
    with np.errstate(all="ignore"):
        exp = COMPARE_NUMPY[name](a, b)
    check_against(f"{name}_b{ch * 2}", ch * 2, [a, b], exp, layout)


@pytest.mark.parametrize("ch", ["f", "d"])
def test_random_sqrt(ch, layout):
    rng = np.random.default_rng(300 + ord(ch))
    a = np.abs(random_floats(ch, N_RANDOM, rng))
    a[::7] = -a[::7]
    with np.errstate(all="ignore"):
        exp = np.sqrt(a)
    check_against(f"sqrt_{ch}{ch}", ch, [a], exp, layout)


def test_random_pow_ddd(layout):
    rng = np.random.default_rng(400)
    a = np.concatenate([rng.uniform(0, 10, 2000), random_floats("d", 500, rng)])
    b = np.concatenate([rng.uniform(-40, 40, 2000), rng.integers(-5, 6, 500).astype(float)])
    check_against("pow_ddd", "dd", [a, b], libm.function("pow", arity=2)(a, b), layout)


@pytest.mark.parametrize("ch", ["f", "d"])
def test_random_floored_division(ch, layout):
    # a - floor(a / b) * b with every step rounded to the type, as NumPy scalars compute it
    rng = np.random.default_rng(500 + ord(ch))
    a, b = random_floats(ch, N_RANDOM, rng), random_floats(ch, N_RANDOM, rng)
    b[::3] = (rng.integers(1, 9, len(b[::3])) * rng.choice([-1, 1], len(b[::3]))).astype(b.dtype)
    with np.errstate(all="ignore"):
        q = np.floor(a / b)
        m = a - q * b
    check_against(f"floordiv_{ch * 3}", ch * 2, [a, b], q, layout)
    check_against(f"mod_{ch * 3}", ch * 2, [a, b], m, layout)


@pytest.mark.parametrize("ch", ["b", "i", "l", "f", "d"])
def test_random_where(ch, layout):
    rng = np.random.default_rng(600 + ord(ch))
    cond_bytes = rng.integers(0, 4, N_RANDOM).astype(np.uint8)
    cond_bytes[rng.random(N_RANDOM) < 0.1] = 255
    cond = cond_bytes.view(np.bool_)
    if ch == "b":
        x = rng.integers(0, 256, N_RANDOM).astype(np.uint8)
        y = rng.integers(0, 256, N_RANDOM).astype(np.uint8)
        exp = np.where(cond_bytes != 0, x, y).view(np.bool_)
        x, y = x.view(np.bool_), y.view(np.bool_)
    else:
        gen = random_floats if ch in "fd" else random_ints
        x, y = gen(ch, N_RANDOM, rng), gen(ch, N_RANDOM, rng)
        exp = np.where(cond_bytes != 0, x, y)
    rch = "b" if ch == "b" else ch
    obj = make("b" + ch * 2, "", [(f"where_{ch}b{ch}{ch}", 0, 1, 2, 3)])
    res = obj(layout(cond), layout(x), layout(y))
    # bit for bit, NaNs included
    check(res, rch, exp, np.zeros(N_RANDOM, bool), (cond, x, y))


INT_NUMPY = {"add": np.add, "sub": np.subtract, "mul": np.multiply,
             "and": np.bitwise_and, "or": np.bitwise_or, "xor": np.bitwise_xor}


@pytest.mark.parametrize("ch", ["i", "l"])
@pytest.mark.parametrize("name", list(INT_NUMPY) + ["neg", "invert"])
def test_random_integer_wrapping_and_bitwise(name, ch, layout):
    rng = np.random.default_rng(700 + ord(name[0]) + ord(ch))
    a, b = random_ints(ch, N_RANDOM, rng), random_ints(ch, N_RANDOM, rng)
    with np.errstate(all="ignore"):
        if name == "neg":
            check_against(f"neg_{ch * 2}", ch, [a], np.negative(a), layout)
        elif name == "invert":
            check_against(f"invert_{ch * 2}", ch, [a], np.invert(a), layout)
        else:
            check_against(f"{name}_{ch * 3}", ch * 2, [a, b], INT_NUMPY[name](a, b), layout)


def _ref_int(name, a, b, width):
    """Reference element results with Python integers."""
    if name in ("div", "floordiv", "mod") and b == 0:
        return 0
    if name == "div":
        q = abs(a) // abs(b)
        return wrap(q if (a < 0) == (b < 0) else -q, width)
    if name == "floordiv":
        return wrap(a // b, width)
    if name == "mod":
        return wrap(a % b, width)
    count = b & ((1 << width) - 1)          # the count as an unsigned number
    if name == "lshift":
        return 0 if count > width - 1 else wrap(a << count, width)
    if name == "rshift":
        return a >> min(count, width - 1)
    raise AssertionError(name)


@pytest.mark.parametrize("ch", ["i", "l"])
@pytest.mark.parametrize("name", ["div", "floordiv", "mod", "lshift", "rshift"])
def test_random_integer_division_and_shifts(name, ch, layout):
    width = 32 if ch == "i" else 64
    rng = np.random.default_rng(800 + len(name) + ord(ch))
    a, b = random_ints(ch, N_RANDOM, rng), random_ints(ch, N_RANDOM, rng)
    if name.endswith("shift"):
        b[: N_RANDOM // 2] = rng.integers(-3, width + 3, N_RANDOM // 2)
    else:
        b[::5] = 0
    exp = np.array([_ref_int(name, int(x), int(y), width) for x, y in zip(a, b)],
                   dtype=DTYPE[ch])
    check_against(f"{name}_{ch * 3}", ch * 2, [a, b], exp, layout)


@pytest.mark.parametrize("op, insig, outch", [
    ("cast_fi", "i", "f"), ("cast_fl", "l", "f"), ("cast_di", "i", "d"),
    ("cast_dl", "l", "d"), ("cast_df", "f", "d"), ("cast_li", "i", "l"),
])
def test_random_casts(op, insig, outch, layout):
    rng = np.random.default_rng(900 + ord(op[-1]) + ord(op[-2]))
    if insig == "f":
        a = random_floats("f", N_RANDOM, rng)
    else:
        a = random_ints(insig, N_RANDOM, rng)
    check_against(op, insig, [a], a.astype(DTYPE[outch]), layout)


# ----------------------------------------------------------------------------
# the vector loops of float comparisons and one-instruction programs over long spans

@pytest.fixture(params=[1, 4], ids=["serial", "parallel"])
def threads(request):
    from tarquil import interpreter
    before = interpreter._set_num_threads(request.param)
    yield request.param
    interpreter._set_num_threads(before)


def special_floats(ch):
    """NaNs of both signs, infinities, signed zeros, subnormals, huge values and plain
    numbers of the type `ch`."""
    t = np.dtype(DTYPE[ch]).type
    info = np.finfo(t)
    v = [nan, -nan, INF, -INF, 0.0, -0.0, 1.0, -1.0, 1.5, info.smallest_subnormal,
         -info.smallest_subnormal, info.tiny, info.max, -info.max]
    return np.array(v, dtype=t)


# Lengths around the 32 and 16 elements of one vector step, a block, and a span of
# several blocks (long enough for the worker pool).
SPAN_LENGTHS = [1, 15, 16, 17, 31, 32, 33, 1023, 1024, 1025, 5000, 100_003]
COMPARE_UFUNCS = {"gt": np.greater, "ge": np.greater_equal, "eq": np.equal, "ne": np.not_equal}


@pytest.mark.parametrize("ch", ["f", "d"])
@pytest.mark.parametrize("name", list(COMPARE_UFUNCS))
@pytest.mark.parametrize("n", SPAN_LENGTHS)
def test_float_comparisons_of_special_values_raise_no_flag(name, ch, n, threads):
    # Every pair of special values lands in every lane; each operand contiguous, one
    # value repeated (a constant or a broadcast element) on either side, and strided.
    rng = np.random.default_rng(n + 7 * len(name) + ord(ch))
    values = special_floats(ch)
    a, b = rng.choice(values, n), rng.choice(values, n)
    ufunc = COMPARE_UFUNCS[name]
    expr = make(ch * 2, "", [(f"{name}_b{ch * 2}", 0, 1, 2)])
    one = values[rng.integers(len(values))]
    cases = [(a, b), (a, np.full(1, one)), (np.full(1, one), b),
             (np.repeat(a, 2)[::2], np.repeat(b, 3)[::3])]
    for x, y in cases:
        with np.errstate(all="raise"):
            res = expr(x, y, ex_uses_vml=False)
        assert res.dtype == np.bool_
        np.testing.assert_array_equal(res, ufunc(x, y))
        assert set(np.unique(res.view(np.uint8))) <= {0, 1}


@pytest.mark.parametrize("dt", [np.float32, np.float64])
@pytest.mark.parametrize("text", ["a < b", "a <= b", "a > b", "a >= b", "a < 0.5", "1.5 <= a", "a == b",
                                  "a != -0.0"])
def test_compiled_float_comparisons_match_numpy_without_flags(text, dt, threads):
    rng = np.random.default_rng(len(text))
    values = special_floats("f" if dt == np.float32 else "d")
    a, b = rng.choice(values, 100_003), rng.choice(values, 100_003)
    import tarquil
    e = tarquil.compile(text, {"a": dt, "b": dt})
    out = np.empty(a.shape, bool)
    with np.errstate(all="raise"):
        e(*(a, b)[: len(e.input_names)], out=out)
        ref = eval(text, {"a": a, "b": b})
    np.testing.assert_array_equal(out, ref)


# One-instruction programs: arithmetic, comparisons, logic, bitwise, casts, selection.
SPAN_PROGRAMS = [
    ("add_fff", "ff", np.add), ("div_ddd", "dd", np.divide), ("mul_lll", "ll", np.multiply),
    ("sub_iii", "ii", np.subtract), ("gt_bii", "ii", np.greater), ("eq_bll", "ll", np.equal),
    ("ge_bdd", "dd", np.greater_equal), ("and_bbb", "bb", np.logical_and), ("or_bbb", "bb", np.logical_or),
    ("invert_bb", "b", np.logical_not), ("xor_lll", "ll", np.bitwise_xor), ("cast_df", "f", np.float64),
    ("where_dbdd", "bdd", np.where),
]


def span_operands(insig, n, rng):
    out = []
    for ch in insig:
        if ch == "b":
            out.append(rng.random(n) < 0.5)
        elif ch in "il":
            out.append(rng.integers(-1000, 1000, n).astype(DTYPE[ch]))
        else:
            out.append(rng.standard_normal(n).astype(DTYPE[ch]))
    return out


@pytest.mark.parametrize("op, insig, ref", SPAN_PROGRAMS, ids=[p[0] for p in SPAN_PROGRAMS])
@pytest.mark.parametrize("n", [1023, 1024, 1025, 5000, 16 * 1024 + 1, 100_003])
def test_one_instruction_programs_over_spans(op, insig, ref, n, threads):
    # The direct walk runs these over spans of many blocks; every layout that it does not
    # take (strided, broadcast, an output that is an input) goes block by block, with
    # the same results.
    rng = np.random.default_rng(n + len(op))
    args = span_operands(insig, n, rng)
    outch = op.rsplit("_", 1)[1][0]
    expr = make(insig, "", [(op, 0, *range(1, len(insig) + 1))])
    exp = ref(*args)
    np.testing.assert_array_equal(expr(*args, ex_uses_vml=False), exp)
    out = np.full(n, 7, DTYPE[outch])
    assert expr(*args, out=out, ex_uses_vml=False) is out
    np.testing.assert_array_equal(out, exp)
    # strided operands
    wide = [np.repeat(a, 2)[::2] for a in args]
    np.testing.assert_array_equal(expr(*wide, ex_uses_vml=False), exp)
    # one operand a single broadcast element
    first = [args[0][:1]] + args[1:]
    np.testing.assert_array_equal(expr(*first, ex_uses_vml=False), ref(*first))
    # the output is the last input (staged block by block)
    if insig[-1] == outch:
        alias = [a.copy() for a in args]
        expr(*alias, out=alias[-1], ex_uses_vml=False)
        np.testing.assert_array_equal(alias[-1], exp)


@pytest.mark.parametrize("text, dt", [
    ("x > y", bool), ("(x < y) | ~z", bool), ("(x >= y) & (z != x)", bool), ("x * y + z", np.int32),
    ("x + y > z", np.float32), ("where(x < y, x - z, y * 2)", np.int32),
])
@pytest.mark.parametrize("n", [1025, 5000, 16 * 1024 + 1, 100_003])
def test_programs_of_narrow_temporaries_over_spans(text, dt, n, threads):
    # Programs of plain instructions whose temporaries are narrow run over spans of
    # several blocks, the temporaries holding a span each.
    import tarquil
    rng = np.random.default_rng(n + len(text))
    values = {k: v for k, v in zip("xyz", span_operands("b" * 3 if dt is bool else "i" * 3, n, rng))}
    if dt is np.float32:
        values = {k: v.astype(dt) for k, v in values.items()}
    e = tarquil.compile(text, {k: dt for k in "xyz"})
    out = np.empty(n, e.result_type)
    e(*(values[k] for k in e.input_names), out=out)
    ref = eval(text.replace("where", "np.where"), {"np": np, **values})
    np.testing.assert_array_equal(out, ref)


def test_one_instruction_program_with_a_constant_over_spans(threads):
    # A constant's block holds 1024 copies; over a span it is read as one value.
    n = 100_003
    x = np.arange(n, dtype=np.float64)
    expr = make("d", "", [("sub_ddd", 0, 2, 1)], (2.5,))
    np.testing.assert_array_equal(expr(x, ex_uses_vml=False), 2.5 - x)
    expr = make("l", "", [("gt_bll", 0, 1, 2)], (np.int64(50_000),))
    np.testing.assert_array_equal(expr(x.astype(np.int64), ex_uses_vml=False), x > 50_000)


@pytest.mark.parametrize("text, dt", [("a // b", np.int32), ("a % b", np.int64), ("a // b", np.int64)])
def test_integer_division_by_zero_in_a_span_raises_its_flag(text, dt, threads):
    import tarquil
    n = 100_003
    a = np.full(n, 7, dt)
    b = np.full(n, 2, dt)
    b[-3] = 0
    e = tarquil.compile(text, {"a": dt, "b": dt})
    out = np.empty(n, dt)
    with np.errstate(divide="raise"), pytest.raises(FloatingPointError, match="divide by zero"):
        e(a, b, out=out)
    with np.errstate(divide="ignore"):
        e(a, b, out=out)
        np.testing.assert_array_equal(out, eval(text, {"a": a, "b": b}))


SPAN_TIERS = [False, True, "sleef", "fast", "numpy"]


@pytest.mark.parametrize("tier", SPAN_TIERS, ids=str)
@pytest.mark.parametrize("text, dt", [
    ("sin(x)", np.float64), ("tanh(x)", np.float32), ("arctan2(x, 0.75)", np.float64), ("x ** 1.7", np.float64),
    ("floor(x)", np.float32), ("cbrt(x)", np.float64), ("maximum(x, -0.5)", np.float32),
    ("exp(x) + log1p(abs(x))", np.float64),
])
@pytest.mark.parametrize("n", [1025, 16 * 1024 + 1, 100_003])
def test_function_programs_over_spans(tier, text, dt, n, threads):
    # Function calls and real powers run over spans of many blocks on contiguous
    # operands, a constant read as one value; the results are those of the same
    # program block by block (over a strided copy), in every vector-math tier.
    import tarquil
    if tier is not False and not tarquil.vector_math_available(tier):
        pytest.skip(f"vector math {tier!r} is not available here")
    x = np.random.default_rng(n).uniform(-3, 3, n).astype(dt)
    x[:6] = [np.nan, np.inf, -np.inf, 0.0, -0.0, 1e-40]
    e = tarquil.compile(text, {"x": dt})
    with tarquil.vector_math(tier), np.errstate(all="ignore"):
        out = np.empty(n, e.result_type)
        e(x, out=out)
        strided = e(np.repeat(x, 2)[::2])
    assert out.tobytes() == strided.tobytes()


def test_abs_of_complex_over_spans(threads):
    import tarquil
    n = 100_003
    rng = np.random.default_rng(5)
    z = rng.standard_normal(n) + 1j * rng.standard_normal(n)
    e = tarquil.compile("abs(z) * 2 + real(z)", {"z": z.dtype})
    out = np.empty(n)
    e(z, out=out)
    assert out.tobytes() == e(np.repeat(z, 2)[::2]).tobytes()


@pytest.mark.parametrize("dt", [np.int64, np.longlong], ids=["int64", "longlong"])
def test_int64_under_either_type_number_over_spans(dt, threads):
    # NumPy's int64 and its long long share a layout under two type numbers: both walk
    # without the iterator, also into an out that is an input.
    import tarquil
    n = 100_003
    x = np.arange(n, dtype=dt)
    y = (x * 7 - 5).astype(dt)
    e = tarquil.compile("x * 3 + y", {"x": np.int64, "y": np.int64})
    out = np.empty(n, dt)
    e(x, y, out=out)
    np.testing.assert_array_equal(out, x * 3 + y)
    ref = x * 3 + y
    e(x, y, out=y)
    np.testing.assert_array_equal(y, ref)
    assert (tarquil.evaluate("sum(x)", {"x": x}) == x.sum())
