"""Runs an action once a module has been imported, whichever of it and Tarquil is
imported first, without importing that module.

`when_imported(name, action)` calls `action(module)` at once when the module is loaded.
Otherwise a finder at the front of `sys.meta_path` waits for its import: it lets the
other finders locate the module, wraps the loader that they return, and runs the action
as soon as the module has been executed; the finder then removes itself. A failed
import leaves it in place for the next attempt. A failing action only warns, so that
the user's import never fails because of Tarquil.
"""

import sys
import threading
import warnings

_lock = threading.Lock()


def _run(action, module):
    try:
        action(module)
    except Exception as exc:
        warnings.warn(f"Tarquil could not hook into {module.__name__}: {exc!r}",
                      RuntimeWarning, stacklevel=3)


class _Loader:
    """The loader that the other finders gave, running the action after the module."""

    def __init__(self, loader, finder):
        self._loader = loader
        self._finder = finder

    def __getattr__(self, name):
        return getattr(self._loader, name)

    def create_module(self, module_spec):
        return self._loader.create_module(module_spec)

    def exec_module(self, module):
        self._loader.exec_module(module)
        self._finder.remove()
        _run(self._finder.action, module)


class _Finder:
    """A `sys.meta_path` finder that acts only on the import of one module."""

    def __init__(self, name, action):
        self.name = name
        self.action = action

    def find_spec(self, name, path=None, target=None):
        if name != self.name:
            return None
        for finder in list(sys.meta_path):
            if isinstance(finder, _Finder):
                continue
            find = getattr(finder, "find_spec", None)
            module_spec = find(name, path, target) if find is not None else None
            if module_spec is not None:
                break
        else:
            return None
        if module_spec.loader is not None and hasattr(module_spec.loader, "exec_module"):
            module_spec.loader = _Loader(module_spec.loader, self)
        return module_spec

    def invalidate_caches(self):
        pass

    def remove(self):
        with _lock:
            sys.meta_path[:] = [f for f in sys.meta_path if f is not self]


def when_imported(name, action):
    """Calls `action(module)` now if the module `name` is loaded, or else right after
    it has been imported."""
    module = sys.modules.get(name)
    if module is not None and not getattr(getattr(module, "__spec__", None), "_initializing",
                                          False):
        _run(action, module)
        return
    with _lock:
        if not any(isinstance(f, _Finder) and f.name == name for f in sys.meta_path):
            sys.meta_path.insert(0, _Finder(name, action))
