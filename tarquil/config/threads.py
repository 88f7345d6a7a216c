"""The number of threads that evaluate large element-wise expressions."""

from __future__ import annotations

import os
from contextlib import contextmanager
from typing import Iterator, Optional

from .native import interpreter as _vm
from .environment import warn_setting

# The count the package chose at import, applied to the interpreter when the package
# first compiles an expression (or is told a count), so that importing starts no
# threads and the interpreter keeps its own default of 1 until then.
_pending = [None]


def _usable_cores():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def set_num_threads(n: int) -> int:
    """Sets the number of threads that evaluate large element-wise expressions (from 1
    to `tarquil.interpreter.MAX_THREADS`) and returns the previous number.

    Parameters
    ----------
    n : int
        The number of threads, the calling thread included.

    Returns
    -------
    int
        The previous number.

    Raises
    ------
    TypeError
        For `n` that is not an integer.
    ValueError
        For `n` below 1 or above `tarquil.interpreter.MAX_THREADS`.

    See Also
    --------
    num_threads : The same for the body of a ``with`` block.

    Examples
    --------
    >>> import tarquil
    >>> previous = tarquil.set_num_threads(2)
    >>> tarquil.get_num_threads()
    2
    >>> tarquil.set_num_threads(previous)
    2
    """
    if isinstance(n, bool) or not hasattr(n, "__index__"):
        raise TypeError(f"the number of threads must be an integer, not {type(n).__name__}")
    n = n.__index__()
    if not 1 <= n <= _vm.MAX_THREADS:
        raise ValueError(f"the number of threads must lie between 1 and {_vm.MAX_THREADS}, not {n}")
    pending, _pending[0] = _pending[0], None
    previous = _vm._set_num_threads(n)
    if previous < 0:
        _pending[0] = pending
        raise RuntimeError(f"the interpreter refused {n} threads")
    return previous if pending is None else pending


def get_num_threads() -> int:
    """The number of threads that evaluate large element-wise expressions.

    After import, the number of cores the process may run on (at most
    `tarquil.interpreter.MAX_THREADS`), or the value of `TARQUIL_NUM_THREADS`.

    Returns
    -------
    int
        The number of threads, the calling thread included.

    Examples
    --------
    >>> import tarquil
    >>> with tarquil.num_threads(3):
    ...     print(tarquil.get_num_threads())
    3
    """
    pending = _pending[0]
    return pending if pending is not None else _vm._get_num_threads()


@contextmanager
def num_threads(n: int) -> Iterator[None]:
    """A context in which `n` threads evaluate large element-wise expressions; the
    previous number comes back when the context ends, also through an exception.

    Parameters
    ----------
    n : int
        The number of threads inside the context, as `set_num_threads` takes it.

    Raises
    ------
    TypeError, ValueError
        As `set_num_threads`, when the context is entered.

    Examples
    --------
    >>> import numpy as np
    >>> import tarquil
    >>> a = np.ones(100_000)
    >>> before = tarquil.get_num_threads()
    >>> with tarquil.num_threads(1):
    ...     r = tarquil.evaluate("a + a")
    >>> tarquil.get_num_threads() == before
    True
    """
    previous = set_num_threads(n)
    try:
        yield
    finally:
        set_num_threads(previous)


def _apply_pending():
    """Gives the interpreter the count chosen at import, once."""
    pending = _pending[0]
    if pending is not None:
        set_num_threads(pending)


# The thread count fixed for tasks of Dask graphs (None: the rule in tarquil.adapters.dask).
_dask_setting: list[Optional[int]] = [None]


def dask_threads(n: Optional[int]) -> Optional[int]:
    """Fixes the number of Tarquil threads inside each task of the Dask graphs built
    from now on (an integer from 1 to `tarquil.interpreter.MAX_THREADS`), or with None
    leaves it to the rule: one thread per task where Dask runs several tasks at once
    (the threaded and the process schedulers, workers with several threads), the
    worker's cores on a worker with one thread. Returns the previous setting.

    The count travels with the graph, so it holds on the workers of a cluster too.

    Parameters
    ----------
    n : int or None
        The number of threads of each task, or None for the rule.

    Returns
    -------
    int or None
        The previous setting.

    Raises
    ------
    TypeError
        For `n` that is neither an integer nor None.
    ValueError
        For `n` below 1 or above `tarquil.interpreter.MAX_THREADS`.

    Examples
    --------
    >>> import tarquil
    >>> print(tarquil.dask_threads(2))
    None
    >>> tarquil.dask_threads(None)
    2
    """
    if n is not None:
        if isinstance(n, bool) or not hasattr(n, "__index__"):
            raise TypeError(f"the number of threads must be an integer or None, "
                            f"not {type(n).__name__}")
        n = n.__index__()
        if not 1 <= n <= _vm.MAX_THREADS:
            raise ValueError(f"the number of threads must lie between 1 and "
                             f"{_vm.MAX_THREADS}, not {n}")
    previous, _dask_setting[0] = _dask_setting[0], n
    return previous


def _initial():
    """The thread count after import: TARQUIL_NUM_THREADS when set, else the cores this
    process may run on, at most MAX_THREADS. A bad setting is reported as a warning, so
    that importing never fails because of it."""
    limit = _vm.MAX_THREADS
    env = os.environ.get("TARQUIL_NUM_THREADS")
    if env is not None and env.strip():
        try:
            n = int(env)
        except ValueError:
            n = None
        if n is not None and 1 <= n <= limit:
            return n
        warn_setting(f"TARQUIL_NUM_THREADS={env!r} ignored: it must be an integer from 1 "
                     f"to {limit} (or unset, for the cores this process may run on)")
    return min(_usable_cores(), limit)


_pending[0] = _initial()
