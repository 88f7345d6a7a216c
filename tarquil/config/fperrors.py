"""Floating-point errors of an evaluation, reported as `np.errstate` asks.

The interpreter calls `handle` with the exceptions that a call raised (divide by zero,
overflow, underflow, invalid value, as the bits 1, 2, 4 and 8 of NumPy's callbacks).
Each kind is then treated as np.geterr() says for it: ignored, warned about with a
RuntimeWarning, raised as FloatingPointError, passed to np.geterrcall()'s function or
written to its log, or printed. An evaluation of several interpreter calls (reductions
inside an expression, the passes of `std`, and NumPy's divisions of `mean`, `var` and
`std`) collects their errors and reports them once, at its end, when its result is
complete.
"""

import os
import sys
import threading
import warnings

import numpy as np

DIVIDE, OVERFLOW, UNDERFLOW, INVALID = 1, 2, 4, 8

# NumPy's order and wording: (bit, np.geterr() key, text).
_KINDS = ((DIVIDE, "divide", "divide by zero"), (OVERFLOW, "over", "overflow"),
          (UNDERFLOW, "under", "underflow"), (INVALID, "invalid", "invalid value"))

# The package's root folder (this module lies in its config/ folder).
_PACKAGE = os.path.dirname(os.path.dirname(os.path.abspath(__file__))) + os.sep
_local = threading.local()


def _caller_stacklevel():
    """The stack level of the first frame outside the package, for warnings.warn."""
    level = 1
    frame = sys._getframe(1)
    while frame is not None and frame.f_code.co_filename.startswith(_PACKAGE):
        frame = frame.f_back
        level += 1
    return level


def report(errors, where="evaluate"):
    """Treats the floating-point errors `errors` (bits) as np.geterr() says."""
    settings = np.geterr()
    for bit, key, text in _KINDS:
        if not errors & bit:
            continue
        mode = settings[key]
        if mode == "ignore":
            continue
        message = f"{text} encountered in {where}"
        if mode == "warn":
            warnings.warn(message, RuntimeWarning, stacklevel=_caller_stacklevel())
        elif mode == "raise":
            raise FloatingPointError(message)
        elif mode == "call":
            fn = np.geterrcall()
            if fn is None:
                raise NameError(f"python callback specified for {text} (in  {where}) "
                                "but no function found.")
            fn(text, errors)
        elif mode == "log":
            log = np.geterrcall()
            if log is None:
                raise NameError(f"log specified for {text} (in {where}) "
                                "but no object with write method found.")
            log.write(f"Warning: {message}\n")
        elif mode == "print":
            sys.stderr.write(f"Warning: {message}\n")
            sys.stderr.flush()


def handle(errors):
    """The interpreter's handler: reports at once, or collects inside `collected()`."""
    pending = getattr(_local, "pending", None)
    if pending is None:
        report(errors)
    else:
        _local.pending = pending | errors


class Deferred(Exception):
    """The errors of an interpreter call whose result is not complete yet (its `errors`
    bits), raised by `defer` for the caller to report once the result is complete."""

    def __init__(self, errors):
        super().__init__(errors)
        self.errors = errors


def defer(errors):
    """The handler of interpreter calls whose result Python completes afterwards (the
    NaN pass of a floating `min` or `max`): collects inside `collected()`; outside it,
    raises Deferred when np.geterr() reports any of `errors`, and the caller reports
    them after completing the result."""
    pending = getattr(_local, "pending", None)
    if pending is not None:
        _local.pending = pending | errors
        return
    settings = np.geterr()
    for bit, key, _ in _KINDS:
        if errors & bit and settings[key] != "ignore":
            raise Deferred(errors)


class recorded:
    """A context that records NumPy's own floating-point errors of the operations
    inside it (NumPy reports none of them) and hands them to `handle` at its end, so
    that they are reported with the evaluation's other errors, once."""

    __slots__ = ("errors", "state")

    def __init__(self):
        self.errors = 0
        self.state = np.errstate(all="call", call=self._note)

    def _note(self, text, errors):
        self.errors |= errors

    def __enter__(self):
        self.state.__enter__()
        return self

    def __exit__(self, kind, value, tb):
        self.state.__exit__(kind, value, tb)
        self.state = None
        if kind is None and self.errors:
            handle(self.errors)
        return False


class collected:
    """A context in which the interpreter's errors are gathered, to be reported once
    when the outermost such context ends without an exception."""

    __slots__ = ("outer",)

    def __enter__(self):
        self.outer = getattr(_local, "pending", None)
        if self.outer is None:
            _local.pending = 0
        return self

    def __exit__(self, kind, value, tb):
        if self.outer is not None:
            return False
        errors = _local.pending
        _local.pending = None
        if kind is None and errors:
            report(errors)
        return False
