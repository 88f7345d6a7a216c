"""Python's own arithmetic on weak scalars, with integers kept within the bounds that
folding keeps, and NumPy's errors for integers out of a dtype's range."""

import functools
import operator

from . import dtypes as T
from .graph import ExpressionError
from .names import MAX_FOLD_BITS, SYMBOLS

# Python's own evaluation of operations on weak scalars (through python_op).
PYOPS = {
    "add": operator.add, "subtract": operator.sub, "multiply": operator.mul,
    "true_divide": operator.truediv, "floor_divide": operator.floordiv,
    "remainder": operator.mod, "power": operator.pow, "left_shift": operator.lshift,
    "right_shift": operator.rshift, "bitwise_and": operator.and_, "bitwise_or": operator.or_,
    "bitwise_xor": operator.xor, "negative": operator.neg, "positive": operator.pos,
    "invert": operator.invert, "abs": abs, "real": lambda z: z.real,
    "imag": lambda z: z.imag, "complex": complex, "greater": operator.gt,
    "greater_equal": operator.ge, "equal": operator.eq, "not_equal": operator.ne,
}

def python_op(op, pyop, *values):
    """`pyop` (the operation `op`) applied to Python scalars, as Python computes it, with
    integers kept within MAX_FOLD_BITS: an operand or a result beyond it, and a power or
    a shift whose result would be, is refused with an ExpressionError before anything is
    computed at length. Constants of the text are folded through it, and the operations
    on Python scalar inputs are computed through it when a call gives their values."""
    for v in values:
        if isinstance(v, int) and v.bit_length() > MAX_FOLD_BITS:
            raise _too_large(op)
    if len(values) == 2 and isinstance(values[0], int) and isinstance(values[1], int):
        x, n = values
        if op == "power" and n > 0 and abs(x) > 1 and (x.bit_length() - 1) * n >= MAX_FOLD_BITS:
            raise _too_large(op)    # |x|**n has more than (bits of x - 1) * n bits
        if op == "left_shift" and n > 0 and x and x.bit_length() + n > MAX_FOLD_BITS:
            raise _too_large(op)
    r = pyop(*values)
    if isinstance(r, int) and r.bit_length() > MAX_FOLD_BITS:
        raise _too_large(op)
    return r

def bounded(op):
    """The operation `op` on Python scalars, as python_op computes it."""
    return functools.partial(python_op, op, PYOPS[op])

def _too_large(op):
    return ExpressionError(f"an integer of the expression (an operand or the result of "
                           f"{SYMBOLS.get(op, op)}) exceeds {MAX_FOLD_BITS} bits; Python ints "
                           f"are computed only up to that size")

def describe_int(v):
    """A Python int for a message: its digits, or its size when it is long (the digits of
    a long int are of no use to read, and beyond 4300 of them Python refuses to write
    them)."""
    return str(v) if v.bit_length() <= 128 else f"of {v.bit_length()} bits"

def int_out_of_bounds(v, dt):
    """NumPy's OverflowError for a Python int `v` that does not fit the dtype `dt`."""
    return OverflowError(f"Python integer {describe_int(v)} out of bounds for {dt}")

_WRAPPED = (-(1 << 63), (1 << 64) - 1)

def wrapped_int(v, dt):
    """A Python int wrapped into the integer dtype `dt`, as NumPy's where() puts one into
    its result: a value that int64 or uint64 holds wraps, any other raises OverflowError."""
    lo, hi = T.int_range(dt)
    if lo <= v <= hi:
        return v
    if not _WRAPPED[0] <= v <= _WRAPPED[1]:
        raise int_out_of_bounds(v, dt)
    return (v - lo) % (hi - lo + 1) + lo
