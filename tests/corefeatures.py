"""Skips for tests of compiler features whose interpreter parts are still to come.

    @needs_core("threads")     # the worker pool (_set_num_threads, _get_num_threads)

Each feature is probed by looking for what it adds to the interpreter; a missing piece
skips the test.
"""

import pytest

from tarquil import interpreter


def _threads():
    return hasattr(interpreter, "_set_num_threads") and hasattr(interpreter, "_get_num_threads")


_PROBES = {"threads": _threads}
_known = {}


def has_core(feature):
    if feature not in _known:
        _known[feature] = _PROBES[feature]()
    return _known[feature]


def needs_core(*features):
    missing = [f for f in features if not has_core(f)]
    return pytest.mark.skipif(bool(missing), reason=f"interpreter lacks {', '.join(missing)}")
