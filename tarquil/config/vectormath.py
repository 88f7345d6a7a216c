"""Vector math: the transcendental functions (sin, exp, arctan2, powers, ...) computed
several elements at a time by SIMD kernels.

The package's evaluations use one of three settings:

- True (the default): the accurate tier, within NumPy's published error bounds (1 ulp
  for most float64 functions), with special values (NaN, infinities, signed zeros,
  overflow and underflow, domain errors) exactly as the C library gives them;
- "fast": the C library's vector math library (libmvec), faster and within 4 ulp;
- False: the C library's scalar functions, the same bits on every machine.

TARQUIL_VECTOR_MATH=0 (also off, false, no), 1 (on, true, yes) or fast in the
environment picks the setting at import; another value is ignored with a warning. The
setting is process-wide and read once at the start of every evaluation, so that one
evaluation never mixes kinds of kernels. It is the package's own: the interpreter's
expression objects called directly keep the interpreter's switch
(`interpreter._set_vector_math`, off unless TARQUIL_VECTOR_MATH=1 or "fast").
"""

from __future__ import annotations

import os
from contextlib import contextmanager
from typing import Iterator

from .native import interpreter as _vm
from .environment import warn_setting


def _normalise(flag):
    if isinstance(flag, str):
        if flag != "fast":
            raise ValueError("vector math must be False, True or 'fast'")
        return flag
    return bool(flag)


_SPELLINGS = {"0": False, "off": False, "false": False, "no": False,
              "1": True, "on": True, "true": True, "yes": True, "accurate": True,
              "fast": "fast"}


def _from_environment(value):
    """The setting TARQUIL_VECTOR_MATH asks for; unset or empty gives the default (the
    accurate tier), another value a warning and the default."""
    if not value:
        return True
    flag = _SPELLINGS.get(value.lower())
    if flag is None:
        warn_setting(f"TARQUIL_VECTOR_MATH={value!r} ignored: it must be 0, off or false "
                     f"(the C library), 1, on or true (the accurate tier, the default) "
                     f"or fast")
        return True
    return flag


_setting = _from_environment(os.environ.get("TARQUIL_VECTOR_MATH"))


def current():
    """The setting in effect (False, True or "fast"); the package passes it to every
    evaluation."""
    return _setting


def _in_effect(flag):
    # A tier without kernels here (a build without SLEEF, or a processor without the
    # instructions) runs the C library's functions: that is the tier in effect.
    return flag if flag is False or vector_math_available(flag) else False


def set_vector_math(flag: bool | str) -> bool | str:
    """Sets vector math for the evaluations that start from now on: True the accurate
    tier, "fast" the fast one (libmvec), False the C library's scalar functions. Returns
    the previous tier in effect, as `get_vector_math` gives it. Where a tier is not
    available (see `vector_math_available`), its functions run on the C library."""
    global _setting
    flag = _normalise(flag)
    previous, _setting = _setting, flag
    return _in_effect(previous)


def get_vector_math() -> bool | str:
    """The vector-math tier in effect: True, "fast" or False (the C library's functions),
    which is also what a tier not available here (`vector_math_available`) gives."""
    return _in_effect(_setting)


_available: dict = {}


def vector_math_available(flag: bool | str = True) -> bool:
    """Whether the tier (True: the accurate one, "fast": libmvec) found its entry points
    for this processor, so that choosing it takes effect."""
    flag = _normalise(flag)
    if flag not in _available:
        # The build and the processor fix the answer: ask the interpreter once.
        _available[flag] = bool(flag) and bool(_vm._vector_math_functions(flag))
    return _available[flag]


@contextmanager
def vector_math(flag: bool | str = True) -> Iterator[None]:
    """A context in which vector math is `flag` (True, "fast" or False); the previous
    setting comes back when the context ends, also through an exception."""
    previous = set_vector_math(flag)
    try:
        yield
    finally:
        set_vector_math(previous)
