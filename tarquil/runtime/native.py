"""When the package's expression objects get native code, and how.

Every element-wise interpreter object that the package makes asks the core module to be
told once it has evaluated `REQUEST_ELEMENTS` elements, in one call or in several: small
calls never pay for a compile. Then the kernel of its program comes from the cache of
kernels (shared by every object with the same program, constants and processor) and is
given to the object at once; or, when it was never made, it is made in the background,
on a thread of its own, while that call and the next ones run on the interpreter, and
given to the object when it is ready. A single call of `AT_ONCE_ELEMENTS` elements or
more, long enough to repay the compile, waits for its kernel instead.

A program the compiler does not cover keeps the interpreter, and so does every program
where native code cannot be made; a compile that fails warns once and keeps it too.
"""

from __future__ import annotations

import atexit
import os
import queue
import threading
import warnings

from ..config import nativecode as _setting
from ..config.native import interpreter as _vm

REQUEST_ELEMENTS = 1 << 17
AT_ONCE_ELEMENTS = 1 << 24


def _compiler():
    from ..compiler import native   # loaded when the first object asks
    return native


def _available():
    return _compiler().available()


def _reason():
    return _compiler().unavailable_reason()


_setting._probe = _available
_setting._reason = _reason


def arm(fn):
    """Makes the interpreter object `fn` (an element-wise program) ask for native code
    once it is worth it."""
    _vm._request_native(fn, _on_request, REQUEST_ELEMENTS)


# ---------------------------------------------------------------------------------------

_warned = set()
_unavailable_warned = False


def _warn_failure(fn, exc):
    key = (bytes(fn.program), bytes(fn.fullsig))
    if key in _warned:
        return
    _warned.add(key)
    warnings.warn(f"native code could not be made for a program ({type(exc).__name__}: {exc}); "
                  f"it runs on the interpreter", RuntimeWarning, stacklevel=3)


def _kernel(fn, cached_only):
    native = _compiler()
    return native.compile_program(fn.signature, fn.tempsig, fn.program, fn.constants,
                                  cached_only=cached_only)


def _give(fn, kernel):
    if kernel is not None:
        _vm._attach_native(fn, kernel)


_ready = False   # LLVM is started: a request can look in the cache at once


def _on_request(fn, size):
    """The core's request: `fn` has evaluated enough elements. Only a call long enough
    to repay a compile waits for one; starting LLVM, the first time, is left to the
    background too."""
    if size >= AT_ONCE_ELEMENTS:
        _serve(fn, True)
    elif _ready:
        _serve(fn, False)
    else:
        _background.submit(fn)


def _serve(fn, make):
    """Gives `fn` its kernel from the cache; when the kernel was never made, makes it
    here (`make`) or in the background."""
    global _ready, _unavailable_warned
    native = _compiler()
    if not native.available():
        if _setting.asked() and not _unavailable_warned:
            _unavailable_warned = True
            warnings.warn(f"native code is not available: {native.unavailable_reason()}; "
                          f"expressions run on the interpreter", RuntimeWarning, stacklevel=3)
        return
    _ready = True
    try:
        kernel = _kernel(fn, cached_only=True)
        if kernel is native.NOT_CACHED:
            if not make:
                _background.submit(fn)
                return
            kernel = _kernel(fn, cached_only=False)
    except Exception as exc:   # noqa: BLE001  (any failure of LLVM keeps the interpreter)
        _warn_failure(fn, exc)
        return
    _give(fn, kernel)


class _Background:
    """One thread that makes kernels, one after another, started with the first."""

    def __init__(self):
        self._lock = threading.Lock()
        self._reset()

    def _reset(self):
        self._queue = queue.Queue()
        self._thread = None
        self._stopping = False

    def submit(self, fn):
        with self._lock:
            if self._stopping:
                return
            if self._thread is None:
                self._thread = threading.Thread(target=self._run, name="tarquil-native", daemon=True)
                self._thread.start()
            self._queue.put(fn)

    def _run(self):
        q = self._queue
        while True:
            fn = q.get()
            try:
                if fn is None:
                    return
                if not self._stopping:
                    _serve(fn, True)
            finally:
                q.task_done()

    def wait(self):
        """Returns once every kernel asked for so far is made and given."""
        self._queue.join()

    def stop(self):
        """Ends the thread after the kernel it is making (at exit: no compile is cut off
        while the interpreter shuts down)."""
        with self._lock:
            self._stopping = True
            thread = self._thread
        if thread is not None:
            self._queue.put(None)
            thread.join()

    def after_fork(self):
        # The thread does not exist in a child process; the lock may have been held.
        self._lock = threading.Lock()
        self._reset()


_background = _Background()
atexit.register(_background.stop)
if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_background.after_fork)


def wait():
    """Returns once the kernels asked for so far are made and given to their objects."""
    _background.wait()


def status(fn):
    """How the interpreter object `fn` runs, in words, for listings."""
    if _vm._native_of(fn) is not None:
        return "native code (machine code made for this processor)" + (
            "" if _setting.get_native_code() else ", switched off")
    if not _setting.get_native_code():
        return "the interpreter (native code is switched off)"
    native = _compiler()
    if not native.available():
        return f"the interpreter (native code is not available: {native.unavailable_reason()})"
    if not native.covers(fn.signature, fn.tempsig, fn.program, fn.constants):
        return "the interpreter (the program has instructions that native code does not cover)"
    return (f"the interpreter until it has evaluated {REQUEST_ELEMENTS} elements, "
            f"then native code")
