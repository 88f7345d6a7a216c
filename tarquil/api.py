"""The public entry points, `compile` and `evaluate`, with the adapters registered
with the runtime: Dask arrays, pandas objects and masked arrays among the inputs go
to their adapter, loaded when the first such input arrives (so that importing the
package imports neither Dask nor pandas).
"""

from .runtime import kinds as _kinds
from .runtime.cache import clear_cache
from .runtime.evaluate import compile, evaluate
from .runtime.expression import Expression

__all__ = ["compile", "evaluate", "clear_cache", "Expression"]


def _dask():
    from .adapters import dask
    return dask


def _pandas():
    from .adapters import frames
    return frames


def _masked():
    from .adapters import masked
    return masked


_kinds.register("dask", _dask)
_kinds.register("pandas", _pandas)
_kinds.register("masked", _masked)
