"""Registration of the `DataFrame.tarquil` accessor, whichever of pandas and Tarquil is
imported first, without importing pandas.

When Tarquil is imported after pandas, the accessor is registered at once; otherwise
right after pandas has been imported (tarquil._import_hook).
"""

import threading
import warnings

from ..config import import_hook as _import_hook

_lock = threading.Lock()
_registered = False


def register():
    """Registers the accessor on `pandas.DataFrame` (once); pandas must be imported."""
    global _registered
    with _lock:
        if _registered:
            return
        _registered = True
    try:
        from . import accessor as _accessor
        _accessor.register()
    except Exception as exc:  # pandas must never fail to import because of Tarquil
        warnings.warn(f"the DataFrame.tarquil accessor could not be registered: {exc!r}",
                      RuntimeWarning, stacklevel=2)


def install():
    """Registers the accessor now if pandas is imported, or else when it is."""
    _import_hook.when_imported("pandas", lambda module: register())
