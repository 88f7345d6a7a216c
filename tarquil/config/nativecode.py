"""Native code: element-wise programs compiled by LLVM (through llvmlite, the extra
`native`) into one loop of machine code, which the engine runs in place of the
interpreter on the same blocks and threads, with the same results and floating-point
flags.

The setting is process-wide and on by default where llvmlite is installed:
`set_native_code(False)` (or TARQUIL_NATIVE_CODE=0, off, false or no in the environment
at import) keeps every evaluation on the interpreter. Without llvmlite, or on a processor
LLVM cannot target, everything runs on the interpreter, with a warning only when native
code was asked for (`set_native_code(True)`, TARQUIL_NATIVE_CODE=1).
"""

from __future__ import annotations

import os
from contextlib import contextmanager
from typing import Callable, Iterator

from .environment import warn_setting
from .native import interpreter as _vm

_SPELLINGS = {"0": False, "off": False, "false": False, "no": False,
              "1": True, "on": True, "true": True, "yes": True}


def _from_environment(value):
    """(the setting, whether it was asked for) from TARQUIL_NATIVE_CODE; unset or empty
    gives the default (on), another value a warning and the default."""
    if not value:
        return True, False
    flag = _SPELLINGS.get(value.lower())
    if flag is None:
        warn_setting(f"TARQUIL_NATIVE_CODE={value!r} ignored: it must be 0, off or false "
                     f"(the interpreter only), or 1, on or true (native code, the default)")
        return True, False
    return flag, flag


_setting, _asked = _from_environment(os.environ.get("TARQUIL_NATIVE_CODE"))
_vm._set_native_code(_setting)

# Whether native code can be made here, and why not: set by the runtime, which makes it.
_probe: Callable[[], bool] | None = None
_reason: Callable[[], str | None] | None = None


def native_code_available() -> bool:
    """Whether native code can be made here: llvmlite loads and LLVM targets this
    processor. The first call loads llvmlite.

    Returns
    -------
    bool
        True where element-wise programs can be compiled into machine code.

    See Also
    --------
    set_native_code : Turns native code on or off.

    Examples
    --------
    >>> import tarquil
    >>> tarquil.native_code_available() in (True, False)
    True
    """
    return bool(_probe is not None and _probe())


def unavailable_reason() -> str | None:
    """Why native code cannot be made here, or None when it can."""
    if native_code_available():
        return None
    return _reason() if _reason is not None else "native code is not built into this package"


def get_native_code() -> bool:
    """Whether evaluations use native code where they can (the setting).

    Returns
    -------
    bool
        The setting: True (the default, unless TARQUIL_NATIVE_CODE turned it off) or
        False.

    See Also
    --------
    set_native_code : Changes it.
    native_code_available : Whether native code can be made here at all.

    Examples
    --------
    >>> import tarquil
    >>> with tarquil.native_code(False):
    ...     tarquil.get_native_code()
    False
    """
    return _setting


def asked() -> bool:
    """Whether native code was asked for explicitly (a warning is due if it is missing)."""
    return _asked


def set_native_code(flag: bool) -> bool:
    """Turns native code on (True) or off (False) for the evaluations that start from now
    on; returns the previous setting. Turned on where native code cannot be made (see
    `native_code_available`), it warns and evaluations stay on the interpreter.

    Native code gives the interpreter's results, bit for bit, and its floating-point
    errors: the setting changes speed only.

    Parameters
    ----------
    flag : bool
        True to run element-wise programs as machine code once they are worth it,
        False to keep every evaluation on the interpreter.

    Returns
    -------
    bool
        The previous setting.

    Warns
    -----
    RuntimeWarning
        When `flag` is true and native code cannot be made here.

    See Also
    --------
    native_code : The same for the body of a ``with`` block.

    Examples
    --------
    >>> import warnings
    >>> import numpy as np
    >>> import tarquil
    >>> a = np.linspace(-1.0, 1.0, 300_000)
    >>> previous = tarquil.set_native_code(False)
    >>> on_the_interpreter = tarquil.evaluate("where(a > 0, a*a, -a)")
    >>> with warnings.catch_warnings():
    ...     warnings.simplefilter("ignore")    # the warning where it cannot be made
    ...     tarquil.set_native_code(previous)
    False
    >>> bool((tarquil.evaluate("where(a > 0, a*a, -a)") == on_the_interpreter).all())
    True
    """
    global _setting, _asked
    flag = bool(flag)
    previous, _setting = _setting, flag
    _vm._set_native_code(flag)
    if flag and not previous:
        _asked = True
    if flag and not native_code_available():
        warn_setting(f"native code is not available: {unavailable_reason()}; "
                     f"expressions run on the interpreter")
    return previous


@contextmanager
def native_code(flag: bool = True) -> Iterator[None]:
    """A context in which native code is on or off (as `set_native_code` takes it); the
    previous setting comes back when the context ends, also through an exception.

    Parameters
    ----------
    flag : bool, optional
        The setting inside the block (default True).

    Yields
    ------
    None

    See Also
    --------
    set_native_code : The setting for the evaluations that follow.

    Examples
    --------
    >>> import numpy as np
    >>> import tarquil
    >>> a = np.arange(10.0)
    >>> with tarquil.native_code(False):
    ...     tarquil.evaluate("2*a + 1")[:3]
    array([1., 3., 5.])
    """
    previous = set_native_code(flag)
    try:
        yield
    finally:
        global _setting
        _setting = previous
        _vm._set_native_code(previous)
