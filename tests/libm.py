"""The C library's math functions, called element by element, as references.

Python's `math` module calls the same C library, but it has no single-precision
functions and raises instead of returning infinities and NaNs; calling the library
itself gives exactly the results that the interpreter's kernels must reproduce.
NumPy's ufuncs are no reference here: they pick their own SIMD kernels on some
processors.
"""

import ctypes
import ctypes.util

import numpy as np

_libm = ctypes.CDLL(ctypes.util.find_library("m") or "libm.so.6")

_CTYPE = {np.dtype(np.float64): ctypes.c_double, np.dtype(np.float32): ctypes.c_float}


def function(name, dtype=np.float64, arity=1):
    """The C function `name` for `dtype` (float64 or float32; float32 takes the name's
    `f` variant), vectorised over NumPy arrays of that dtype."""
    dtype = np.dtype(dtype)
    ct = _CTYPE[dtype]
    f = getattr(_libm, name + ("f" if dtype == np.float32 else ""))
    f.restype = ct
    f.argtypes = [ct] * arity

    def apply(*arrays):
        arrays = np.broadcast_arrays(*(np.asarray(a, dtype=dtype) for a in arrays))
        out = np.empty(arrays[0].shape, dtype=dtype)
        flat = [a.ravel() for a in arrays]
        res = out.reshape(-1)
        for j in range(res.size):
            res[j] = f(*(float(a[j]) for a in flat))
        return out

    apply.__name__ = name
    return apply
