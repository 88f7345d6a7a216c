"""Registration of the `DataFrame.tarquil` accessor, whichever of pandas and Tarquil is
imported first, without importing pandas.

When Tarquil is imported after pandas, the accessor is registered at once. Otherwise a
finder at the front of `sys.meta_path` waits for the import of `pandas`: it lets the
other finders locate the package, wraps the loader that they return, and registers the
accessor as soon as the package has been executed. The finder then removes itself.
A failed import of pandas leaves it in place for the next attempt.
"""

import sys
import threading
import warnings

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
        from . import _accessor
        _accessor.register()
    except Exception as exc:  # pandas must never fail to import because of Tarquil
        warnings.warn(f"the DataFrame.tarquil accessor could not be registered: {exc!r}",
                      RuntimeWarning, stacklevel=2)


class _Loader:
    """A loader that runs the loader found for pandas, then registers the accessor."""

    def __init__(self, loader):
        self._loader = loader

    def __getattr__(self, name):
        return getattr(self._loader, name)

    def create_module(self, spec):
        return self._loader.create_module(spec)

    def exec_module(self, module):
        self._loader.exec_module(module)
        _remove_finder()
        register()


class _Finder:
    """A `sys.meta_path` finder that only acts on the import of `pandas`."""

    def find_spec(self, name, path=None, target=None):
        if name != "pandas" or _registered:
            return None
        for finder in list(sys.meta_path):
            if isinstance(finder, _Finder):
                continue
            find = getattr(finder, "find_spec", None)
            if find is None:
                continue
            spec = find(name, path, target)
            if spec is not None:
                break
        else:
            return None
        loader = spec.loader
        if loader is not None and hasattr(loader, "exec_module"):
            spec.loader = _Loader(loader)
        return spec

    def invalidate_caches(self):
        pass


def _remove_finder():
    with _lock:
        sys.meta_path[:] = [f for f in sys.meta_path if not isinstance(f, _Finder)]


def install():
    """Registers the accessor now if pandas is imported, or else when it is."""
    pandas = sys.modules.get("pandas")
    if pandas is not None:
        spec = getattr(pandas, "__spec__", None)
        if not getattr(spec, "_initializing", False):
            register()
            return
    with _lock:
        if not any(isinstance(f, _Finder) for f in sys.meta_path):
            sys.meta_path.insert(0, _Finder())
