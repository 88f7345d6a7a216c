"""Inputs and results as NumPy's ufuncs take and give them: casting rules, input
conversion to the declared types, broadcast shapes, memory layout, and the tests of
inputs that the short ways of a call rely on."""

import numpy as np

from ..compiler import dtypes as T
from ..compiler.dtypes import is_weak
from . import folds
from .kinds import _is_dask

try:
    from numpy.exceptions import AxisError
except ImportError:  # NumPy before 1.25
    AxisError = np.AxisError  # type: ignore[misc, attr-defined]

_ndarray = np.ndarray
_generic = np.generic
_CASTINGS = ("no", "equiv", "safe", "same_kind", "unsafe")


def _check_casting(casting):
    if casting not in _CASTINGS:
        raise ValueError("casting must be one of 'no', 'equiv', 'safe', 'same_kind', "
                         "or 'unsafe'")


def _scalar(r):
    """The result as a ufunc gives it: a zero-dimensional array becomes its NumPy
    scalar (used only where no `out` was given), of NumPy's own scalar type for its
    dtype (numpy.int64, not the equal numpy.longlong that the interpreter gives)."""
    if type(r) is not _ndarray or r.ndim:
        return r
    dt = r.dtype
    own = np.dtype(dt.str)
    if own.type is not dt.type:
        r = r.view(own)
    return r[()]


def _one_shape(args):
    """Whether these arrays (one or more) have one shape."""
    shape = args[0].shape
    for a in args[1:]:
        if a.shape != shape:
            return False
    return True


def _plain_axis_inputs(args, axis):
    """Whether a reduction over `axis` of these arrays goes to the interpreter object as
    it is: one shape of two dimensions or more that has the axis, and elements."""
    shape = args[0].shape
    return len(shape) >= 2 and axis < len(shape) and 0 not in shape and _one_shape(args)


def _one_chunk(args):
    """Whether a full reduction of these arrays (of the declared types) folds as one
    chunk: the interpreter object alone then gives the result."""
    limit = folds.CHUNK
    for a in args:
        if a.size > limit:
            return False
    return True


def _convert_input(a, t, name, casting):
    """Input `name` as a value of its declared type `t`, cast under `casting`. Arrays of
    a type that the interpreter computes in are passed on: the interpreter casts them.
    Anything with a `dtype` and `astype` (NumPy's or Dask's arrays) keeps its kind."""
    if is_weak(t):
        return a
    if type(a) in (bool, int, float, complex) and casting != "unsafe":
        if not _weak_can_cast(type(a), t):
            raise TypeError(f"cannot cast input {name!r} from Python {type(a).__name__} to "
                            f"{t} with casting rule {casting!r}")
    if isinstance(a, _generic):
        a = np.asarray(a)
    elif not isinstance(a, _ndarray) and not _is_dask(a):
        # Python scalars and sequences are converted to the declared type.
        return np.asarray(a, dtype=t)
    if a.dtype != t:
        if not np.can_cast(a.dtype, t, casting):
            raise TypeError(f"cannot cast input {name!r} from {a.dtype} to {t} "
                            f"with casting rule {casting!r}")
        if t.kind == "S":
            if t.itemsize and (a.dtype.kind != "S" or a.dtype.itemsize > t.itemsize or a.ndim == 0):
                # Numbers and longer strings become strings of the declared width as
                # NumPy casts them (cut to it); a single shorter string is padded to it.
                a = a.astype(t)
        elif t != T.DTYPE_OF_CHAR[T.char_of(t)]:
            # The declared type rounds or wraps the values before computing.
            a = a.astype(t)
    return a


def _weak_can_cast(kind, dt):
    """Whether a Python scalar of `kind` may become a value of `dt` (as a weak scalar
    meets an array: by kind, not by size)."""
    order = {bool: 0, int: 1, float: 2, complex: 3}
    rank = {"b": 0, "i": 1, "u": 1, "f": 2, "c": 3}.get(dt.kind, -1)
    return order[kind] <= rank


def _with_dtype(pairs, dtype):
    """Input types for a call with `dtype=`: as for a NumPy ufunc, every input, arrays
    and Python scalars alike, is converted to that dtype (under the call's casting)."""
    dt = T.check_dtype(dtype, "dtype")
    if dt.kind == "S":
        raise TypeError("dtype must be a numeric dtype, not bytes")
    return tuple((n, dt) for n, _ in pairs)


def _broadcast_shape(shapes):
    """The shape that `shapes` broadcast to, with NumPy's error for shapes that do not;
    as np.broadcast_shapes, but for any number of dimensions (it stops at 32, arrays
    have up to 64)."""
    shaped = [s for s in shapes if s]
    if not shaped:
        return ()
    first = shaped[0]
    if all(s == first for s in shaped):
        return tuple(first)
    if all(len(s) <= 32 for s in shapes):
        return np.broadcast_shapes(*shapes)
    ndim = max(len(s) for s in shapes)
    shape = [1] * ndim
    source = [0] * ndim
    for k, s in enumerate(shapes):
        for j, n in enumerate(s, ndim - len(s)):
            if n == 1 or n == shape[j]:
                continue
            if shape[j] != 1:
                a = source[j]
                raise ValueError("shape mismatch: objects cannot be broadcast to a single shape.  "
                                 f"Mismatch is between arg {a} with shape {shapes[a]} and "
                                 f"arg {k} with shape {s}.")
            shape[j], source[j] = n, k
    return tuple(shape)


def _layout(order, arrays):
    if order in ("C", "F"):
        return order
    arrays = [a for a in arrays if isinstance(a, _ndarray) and a.ndim > 1]
    if arrays and all(a.flags.f_contiguous and not a.flags.c_contiguous for a in arrays):
        return "F"
    return "C"


def _checker(kinds):
    """A test that a tuple of inputs are arrays of exactly the dtypes `kinds`; a tuple of
    another length raises ValueError."""
    nd = _ndarray
    if len(kinds) == 1:
        k0, = kinds
        def check(args):
            a0, = args
            return type(a0) is nd and a0.dtype is k0
        return check
    if len(kinds) == 2:
        k0, k1 = kinds

        def check(args):
            a0, a1 = args
            return type(a0) is nd and type(a1) is nd and a0.dtype is k0 and a1.dtype is k1
        return check
    if len(kinds) == 3:
        k0, k1, k2 = kinds

        def check(args):
            a0, a1, a2 = args
            return (type(a0) is nd and type(a1) is nd and type(a2) is nd
                    and a0.dtype is k0 and a1.dtype is k1 and a2.dtype is k2)
        return check

    n = len(kinds)

    def check(args):
        if len(args) != n:
            raise ValueError("wrong number of inputs")
        for a, k in zip(args, kinds):
            if type(a) is not nd or a.dtype is not k:
                return False
        return True
    return check
