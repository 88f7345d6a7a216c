"""Questions about a typed graph that compilation asks (which inputs it reads, whether
it reads any array) and the conversion of a reduction's values to the dtype it
folds in."""

import numpy as np

from ..compiler import codegen
from ..compiler import dtypes as T


def _used(x, pairs):
    """The inputs among `pairs` that the graph `x` reads: only they take part in its
    broadcast shape."""
    used = set()
    todo, seen = [x], set()
    while todo:
        n = todo.pop()
        if id(n) in seen:
            continue
        seen.add(id(n))
        if n.op == "input":
            used.add(n.value)
        todo.extend(n.args)
    return [(n, t) for n, t in pairs if n in used]


def _in_loop_type(builder, x, dt, kind):
    """The values `x` of a reduction of `kind` converted to `dt`, the dtype that a
    reduction into an out of that dtype folds in, as NumPy's reductions do: integers
    into a float or a wider integer out, float32 into float64, reals into complex.
    None where the result is instead cast into the out: where the conversion would
    narrow (float64 into float32, int64 into int32, uint8 into int8) or truncate
    floats into integers, into bool, from bytes, to a dtype not computed here, and for
    minima and maxima into complex (which keep the order of real values). Integer
    sums and products, which wrap, equal the narrow type's result then, and a float
    result is the more precise one."""
    t = T.dtype_of(x.type)
    if (dt.kind, dt.itemsize) not in T._CHARS or dt.kind == "b" or t.kind == "S":
        return None
    if kind in ("min", "max") and dt.kind == "c":
        return None
    source = T.FLOAT64 if t.kind == "c" and dt.kind != "c" else t
    cf, ct = T.char_of(source), T.char_of(dt)
    if cf == ct and dt in T.NARROW_INTS and not np.can_cast(source, dt, "safe"):
        return None
    if cf != ct and cf != "b" and f"cast_{ct}{cf}" not in codegen.OPCODES:
        return None
    if source is not t:
        x = builder.part("real", x)     # as NumPy's cast, the imaginary part dropped
    return builder.to(x, dt)


def _only_scalars(x):
    """Whether `x` depends on no array input (constants and weak scalars only)."""
    stack = [x]
    seen = set()
    while stack:
        n = stack.pop()
        if id(n) in seen:
            continue
        seen.add(id(n))
        if n.op == "input" and not n.weak:
            return False
        if n.op != "scalar":
            stack.extend(n.args)
    return True
