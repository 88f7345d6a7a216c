"""Vector math: the transcendental functions (sin, exp, arctan2, powers, ...) computed
several elements at a time by SIMD kernels.

The package's evaluations use one of five settings:

- True (the default): per function and type the fastest kernel within NumPy's
  published error bounds, by a fixed rule: NumPy's own kernel where NumPy runs a SIMD
  kernel for that function and type on this processor (as NumPy's CPU features say, so
  NPY_DISABLE_CPU_FEATURES counts), else SLEEF's (the "sleef" tier), else the C
  library's; `vector_math_kernels()` lists the choice;
- "numpy": NumPy's own ufunc loops for every function NumPy has, NumPy's results bit
  for bit on this machine, with NumPy's floating-point flags;
- "sleef": SLEEF's kernels throughout, within NumPy's bounds, with special values
  (NaN, infinities, signed zeros, overflow and underflow, domain errors) exactly as the
  C library gives them;
- "fast": the C library's vector math library (libmvec), faster and within 4 ulp;
- False: the C library's scalar functions, the same bits on every machine.

TARQUIL_VECTOR_MATH=0 (also off, false, no), 1 (on, true, yes), fast, sleef or numpy in
the environment picks the setting at import; another value is ignored with a warning.
The setting is process-wide and read once at the start of every evaluation, so that one
evaluation never mixes kinds of kernels. It is the package's own: the interpreter's
expression objects called directly keep the interpreter's switch
(`interpreter._set_vector_math`, off unless TARQUIL_VECTOR_MATH asks for a tier).
"""

from __future__ import annotations

import os
from contextlib import contextmanager
from typing import Iterator

from .native import interpreter as _vm
from .environment import warn_setting


_TIERS = ("fast", "sleef", "numpy")


def _normalise(flag):
    if isinstance(flag, str):
        if flag not in _TIERS:
            raise ValueError("vector math must be False, True, 'fast', 'sleef' or 'numpy'")
        return flag
    return bool(flag)


_SPELLINGS = {"0": False, "off": False, "false": False, "no": False,
              "1": True, "on": True, "true": True, "yes": True, "accurate": True,
              "fast": "fast", "sleef": "sleef", "numpy": "numpy"}


def _from_environment(value):
    """The setting TARQUIL_VECTOR_MATH asks for; unset or empty gives the default (the
    accurate tier), another value a warning and the default."""
    if not value:
        return True
    flag = _SPELLINGS.get(value.lower())
    if flag is None:
        warn_setting(f"TARQUIL_VECTOR_MATH={value!r} ignored: it must be 0, off or false "
                     f"(the C library), 1, on or true (the default rule, the default), "
                     f"fast, sleef or numpy")
        return True
    return flag


_setting = _from_environment(os.environ.get("TARQUIL_VECTOR_MATH"))


def current():
    """The setting in effect (False, True, "fast", "sleef" or "numpy"); the package passes
    it to every evaluation."""
    return _setting


def _in_effect(flag):
    # A tier without kernels here (a build without SLEEF, or a processor without the
    # instructions) runs the C library's functions: that is the tier in effect.
    return flag if flag is False or vector_math_available(flag) else False


def set_vector_math(flag: bool | str) -> bool | str:
    """Sets vector math for the evaluations that start from now on: True the default rule
    (NumPy's SIMD kernels, else SLEEF's), "numpy" NumPy's own loops, "sleef" SLEEF's
    kernels, "fast" libmvec, False the C library's scalar functions. Returns the previous
    tier in effect, as `get_vector_math` gives it. Where a tier is not available (see
    `vector_math_available`), its functions run on the C library.

    Parameters
    ----------
    flag : bool or str
        The tier: True, False, "numpy", "sleef" or "fast".

    Returns
    -------
    bool or str
        The previous tier in effect.

    Raises
    ------
    ValueError
        For a string that names no tier (any other value counts as a bool).

    See Also
    --------
    vector_math : The same for the body of a ``with`` block.

    Examples
    --------
    The C library's functions give the bits of Python's `math` module:

    >>> import math
    >>> import numpy as np
    >>> import tarquil
    >>> previous = tarquil.set_vector_math(False)
    >>> tarquil.get_vector_math()
    False
    >>> a = np.linspace(0, 1, 5)
    >>> tarquil.evaluate("exp(a)").tolist() == [math.exp(x) for x in a]
    True
    >>> tarquil.set_vector_math(previous)
    False
    """
    global _setting
    flag = _normalise(flag)
    previous, _setting = _setting, flag
    return _in_effect(previous)


def get_vector_math() -> bool | str:
    """The vector-math tier in effect: True, "numpy", "sleef", "fast" or False (the C
    library's functions), which is also what a tier not available here
    (`vector_math_available`) gives.

    Returns
    -------
    bool or str
        The tier in effect.

    Examples
    --------
    >>> import tarquil
    >>> with tarquil.vector_math(False):
    ...     print(tarquil.get_vector_math())
    False
    """
    return _in_effect(_setting)


_available: dict = {}


def vector_math_available(flag: bool | str = True) -> bool:
    """Whether the tier (True: the default rule, "numpy", "sleef", "fast": libmvec) found
    its kernels for this processor, so that choosing it takes effect.

    Parameters
    ----------
    flag : bool or str, optional
        The tier, as `set_vector_math` takes it (default True).

    Returns
    -------
    bool
        Whether choosing the tier takes effect here; always False for False.

    Examples
    --------
    >>> import tarquil
    >>> tarquil.vector_math_available(False)
    False
    >>> isinstance(tarquil.vector_math_available("sleef"), bool)
    True
    """
    flag = _normalise(flag)
    if flag not in _available:
        # The build and the processor fix the answer: ask the interpreter once.
        _available[flag] = bool(flag) and bool(_vm._vector_math_functions(flag))
    return _available[flag]


def vector_math_kernels(flag: bool | str = True) -> dict[str, str]:
    """For a tier (as `set_vector_math` takes it), the kernel that runs each function it
    covers on this machine: the function's key as in the interpreter's funccodes
    ("sin_dd", "arctan2_fff", "pow_ddd" for float64 powers) to "numpy", "sleef-u10",
    "sleef-u05", "sleef-u35", "sleef-wide" (float32 through the float64 kernel),
    "libmvec" or "libm" (the C library's function, or the system's own exact kernel).

    Parameters
    ----------
    flag : bool or str, optional
        The tier, as `set_vector_math` takes it (default True).

    Returns
    -------
    dict of str to str
        The kernel of each function key.

    Examples
    --------
    >>> import tarquil
    >>> kernels = tarquil.vector_math_kernels(False)
    >>> kernels["sin_dd"], kernels["exp_ff"]
    ('libm', 'libm')
    >>> tarquil.vector_math_kernels()["sin_dd"] in {"numpy", "sleef-u10", "libmvec", "libm"}
    True
    """
    return _vm._vector_math_kernels(_normalise(flag))


@contextmanager
def vector_math(flag: bool | str = True) -> Iterator[None]:
    """A context in which vector math is `flag` (as `set_vector_math` takes it); the previous
    setting comes back when the context ends, also through an exception.

    Parameters
    ----------
    flag : bool or str, optional
        The tier inside the context (default True).

    Examples
    --------
    >>> import numpy as np
    >>> import tarquil
    >>> a = np.linspace(0, 1, 5)
    >>> with tarquil.vector_math("numpy"):
    ...     r = tarquil.evaluate("sin(a)")
    >>> bool(np.all(r == np.sin(a)))
    True
    """
    previous = set_vector_math(flag)
    try:
        yield
    finally:
        set_vector_math(previous)
