"""Vector math: the transcendental functions (sin, exp, arctan2, powers, ...) computed
several elements at a time by the C library's vector math library.

It is off by default, so that every result is the C library's scalar result bit for
bit. With it on, results are within a few units in the last place of those, and
special values (NaN, infinities, signed zeros, overflow) stay exact. The setting is
process-wide and read once at the start of every evaluation.
"""

from __future__ import annotations

from contextlib import contextmanager
from typing import Iterator

from . import interpreter as _vm


def set_vector_math(flag: bool) -> bool:
    """Turns vector math on (true) or off (false) for the evaluations that start from
    now on, and returns the previous setting. Where vector math is not available (see
    `vector_math_available`), the setting is kept but changes no result."""
    return _vm._set_vector_math(bool(flag))


def vector_math_available() -> bool:
    """Whether the vector math library's entry points were found for this processor,
    so that turning vector math on takes effect."""
    return bool(_vm._vector_math_functions())


@contextmanager
def vector_math(flag: bool = True) -> Iterator[None]:
    """A context in which vector math is on (or, with a false flag, off); the previous
    setting comes back when the context ends, also through an exception."""
    previous = set_vector_math(flag)
    try:
        yield
    finally:
        set_vector_math(previous)
