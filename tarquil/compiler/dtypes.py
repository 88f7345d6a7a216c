"""Element types: NumPy dtypes, the interpreter's seven register types, and NumPy's
type rules for the operations of the expression language.

Every supported NumPy dtype is computed in one of the interpreter's register types:

    bool                                    -> 'b'
    int8, int16, uint8, uint16, int32       -> 'i'   (32-bit arithmetic)
    uint32, int64                           -> 'l'   (64-bit arithmetic)
    float16, float32                        -> 'f'
    float64                                 -> 'd'
    complex64, complex128                   -> 'c'
    bytes (S)                               -> 's'

Python scalars (int, float, complex) are "weak" as in NumPy 2: they take the type of
the array they meet. A weak value is represented by its Python type instead of a dtype.
Python bools are weak too: among Python scalars they compute as Python does
(True * 2 is 2), and they meet arrays as NumPy's bool.
"""

import numpy as np

BOOL = np.dtype(np.bool_)
INT8 = np.dtype(np.int8)
INT16 = np.dtype(np.int16)
INT32 = np.dtype(np.int32)
INT64 = np.dtype(np.int64)
UINT8 = np.dtype(np.uint8)
UINT16 = np.dtype(np.uint16)
UINT32 = np.dtype(np.uint32)
UINT64 = np.dtype(np.uint64)
FLOAT16 = np.dtype(np.float16)
FLOAT32 = np.dtype(np.float32)
FLOAT64 = np.dtype(np.float64)
COMPLEX64 = np.dtype(np.complex64)
COMPLEX128 = np.dtype(np.complex128)
BYTES = np.dtype("S")

WEAK_TYPES = (bool, int, float, complex)

# The NumPy dtype of each register type, and the default dtype of each weak kind.
DTYPE_OF_CHAR = {"b": BOOL, "i": INT32, "l": INT64, "f": FLOAT32, "d": FLOAT64,
                 "c": COMPLEX128, "s": BYTES}
DEFAULT_OF_WEAK = {bool: BOOL, int: INT64, float: FLOAT64, complex: COMPLEX128}

# (kind, itemsize) -> register type
_CHARS = {
    ("b", 1): "b",
    ("i", 1): "i", ("i", 2): "i", ("i", 4): "i", ("i", 8): "l",
    ("u", 1): "i", ("u", 2): "i", ("u", 4): "l",
    ("f", 2): "f", ("f", 4): "f", ("f", 8): "d",
    ("c", 8): "c", ("c", 16): "c",
}

# Integer dtypes narrower than their register type: the register holds a value that
# arithmetic may carry outside the dtype's range until it is wrapped back.
NARROW_INTS = frozenset([INT8, INT16, UINT8, UINT16, UINT32])


def is_weak(t):
    return t is int or t is float or t is complex or t is bool


SUPPORTED = ("bool, int8 to int64, uint8 to uint32, float16 to float64, complex64, "
             "complex128 and bytes (S)")

# A supported dtype that holds the values of an unsupported kind, for the message.
_CASTS = {"u": "np.int64", "f": "np.float64", "c": "np.complex128", "M": "np.int64",
          "m": "np.int64"}


def unsupported_dtype(dt, what, name=None, also=""):
    """The TypeError for an unsupported dtype `dt` of `what`: what is supported (and
    `also`) and, for an input `name`, a conversion to suggest."""
    shown = describe(dt) if isinstance(dt, np.dtype) else str(dt)
    message = f"unsupported dtype {shown} for {what}; Tarquil computes {SUPPORTED}{also}"
    kind = getattr(dt, "kind", None)
    x = name if name and name.isidentifier() else "x"
    if str(dt) in ("str", "string"):
        return TypeError(message)
    if kind == "U":
        return TypeError(f"{message}; convert text to bytes first, for example "
                         f"{x}.astype(np.bytes_) for ASCII text")
    cast = "np.float64" if kind == "O" else _CASTS.get(kind)
    if cast is not None and getattr(dt, "fields", None) is None:
        message += f"; convert it first, for example {x}.astype({cast})"
    return TypeError(message)


def char_of(dt):
    """The register type that computes dtype `dt`; TypeError for unsupported dtypes."""
    if dt.kind == "S":
        return "s"
    ch = _CHARS.get((dt.kind, dt.itemsize))
    if ch is None:
        raise unsupported_dtype(dt, "a value")
    return ch


def check_dtype(dt, what, name=None):
    """`dt` as a supported dtype (native byte order); TypeError naming `what` (and
    suggesting a conversion of the input `name`) otherwise."""
    try:
        dt = np.dtype(dt)
    except TypeError as e:
        raise TypeError(f"{what}: {e}") from None
    if dt.kind == "S":
        return dt
    if (dt.kind, dt.itemsize) not in _CHARS or dt.fields is not None or dt.subdtype is not None:
        raise unsupported_dtype(dt, what, name)
    return dt.newbyteorder("=") if not dt.isnative else dt


def describe(t):
    """A short name of a dtype or weak kind for messages."""
    if is_weak(t):
        return f"Python {t.__name__}"
    if isinstance(t, np.dtype):
        return str(t) if t.kind != "S" or t.itemsize else "bytes"
    return repr(t)


def dtype_of(t):
    """The dtype a value of type `t` takes on its own: weak kinds take their default."""
    return DEFAULT_OF_WEAK[t] if is_weak(t) else t


def int_range(dt):
    info = np.iinfo(dt)
    return int(info.min), int(info.max)


# NumPy's choice of inner loop for a ufunc and operand types, cached. The result is a
# tuple of the loop's input dtypes and its output dtype, or None when NumPy has no loop.
_loops = {}


def resolve(ufunc, types):
    # A Python bool meets arrays as NumPy's bool does.
    types = tuple(BOOL if t is bool else t for t in types)
    key = (ufunc, types)
    try:
        return _loops[key]
    except KeyError:
        pass
    try:
        found = ufunc.resolve_dtypes(types + (None,) * ufunc.nout)
        loop = (found[:ufunc.nin], found[ufunc.nin])
    except (TypeError, ValueError):  # no loop, or an impossible cast
        loop = None
    except AttributeError:  # NumPy before 1.24
        loop = _resolve_old(ufunc, types)
    _loops[key] = loop
    return loop


def _resolve_old(ufunc, types):
    ins = [np.zeros(1, dtype_of(t)) if not is_weak(t) else t(0) for t in types]
    try:
        out = ufunc(*ins).dtype
    except TypeError:
        return None
    common = np.result_type(*ins)
    return (tuple(common for _ in types), out)


def result_type(*types):
    """NumPy's promotion of operand types (weak kinds included), as np.result_type."""
    if all(t is bool for t in types):
        return bool
    if all(is_weak(t) for t in types):
        return type(sum(t(0) for t in types))  # Python's own promotion of its scalars
    return np.result_type(*[BOOL if t is bool else t(0) if is_weak(t) else t for t in types])
