"""Skips for tests of compiler features whose interpreter kernels are still to come.

    @needs_core("funcs")       # the function tables (func_* opcodes and funccodes)
    @needs_core("threads")     # the worker pool (_set_num_threads, _get_num_threads)

Each feature is probed by running a tiny program (or looking for the module function);
a "bad opcode" or a missing attribute skips the test.
"""

import numpy as np
import pytest

from tarquil import interpreter
from asm import make


def _funcs():
    codes = getattr(interpreter, "funccodes", None)
    if not codes or b"sqrt_dd" not in codes:
        return False
    prog = make("d", "", [("func_ddn", 0, 1, codes[b"sqrt_dd"])])
    try:
        return float(prog(np.array([4.0]))[0]) == 2.0
    except RuntimeError:
        return False


def _threads():
    return hasattr(interpreter, "_set_num_threads") and hasattr(interpreter, "_get_num_threads")


_PROBES = {"funcs": _funcs, "threads": _threads}
_known = {}


def has_core(feature):
    if feature not in _known:
        _known[feature] = _PROBES[feature]()
    return _known[feature]


def needs_core(*features):
    missing = [f for f in features if not has_core(f)]
    return pytest.mark.skipif(bool(missing), reason=f"interpreter lacks {', '.join(missing)}")
