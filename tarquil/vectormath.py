"""Vector math: the transcendental functions (sin, exp, arctan2, powers, ...) computed
several elements at a time by SIMD kernels.

The package's evaluations use one of three settings:

- True (the default): the accurate tier, within NumPy's published error bounds (1 ulp
  for most float64 functions), with special values (NaN, infinities, signed zeros,
  overflow and underflow, domain errors) exactly as the C library gives them;
- "fast": the C library's vector math library (libmvec), faster and within 4 ulp;
- False: the C library's scalar functions, the same bits on every machine.

TARQUIL_VECTOR_MATH=0 (or "fast") in the environment picks the setting at import. The
setting is process-wide and read once at the start of every evaluation, so that one
evaluation never mixes kinds of kernels. It is the package's own: the interpreter's
expression objects called directly keep the interpreter's switch
(`interpreter._set_vector_math`, off unless TARQUIL_VECTOR_MATH=1 or "fast").
"""

from __future__ import annotations

import os
from contextlib import contextmanager
from typing import Iterator

from . import interpreter as _vm


def _normalise(flag):
    if isinstance(flag, str):
        if flag != "fast":
            raise ValueError("vector math must be False, True or 'fast'")
        return flag
    return bool(flag)


def _from_environment(value):
    if value == "0":
        return False
    if value == "fast":
        return "fast"
    return True


_setting = _from_environment(os.environ.get("TARQUIL_VECTOR_MATH"))


def current():
    """The setting in effect (False, True or "fast"); the package passes it to every
    evaluation."""
    return _setting


def set_vector_math(flag: bool | str) -> bool | str:
    """Sets vector math for the evaluations that start from now on: True the accurate
    tier, "fast" the fast one (libmvec), False the C library's scalar functions. Returns
    the previous setting. Where a tier is not available (see `vector_math_available`),
    the setting is kept and its functions run on the C library."""
    global _setting
    flag = _normalise(flag)
    previous, _setting = _setting, flag
    return previous


def get_vector_math() -> bool | str:
    """The vector-math setting: False, True or "fast"."""
    return _setting


def vector_math_available(flag: bool | str = True) -> bool:
    """Whether the tier (True: the accurate one, "fast": libmvec) found its entry points
    for this processor, so that choosing it takes effect."""
    flag = _normalise(flag)
    return bool(flag) and bool(_vm._vector_math_functions(flag))


@contextmanager
def vector_math(flag: bool | str = True) -> Iterator[None]:
    """A context in which vector math is `flag` (True, "fast" or False); the previous
    setting comes back when the context ends, also through an exception."""
    previous = set_vector_math(flag)
    try:
        yield
    finally:
        set_vector_math(previous)
