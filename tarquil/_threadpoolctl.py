"""Tarquil's thread pool under threadpoolctl: `threadpool_info()` lists it (user_api
and internal_api "tarquil") and `threadpool_limits(n)` limits it, then restores it.

The controller is registered with threadpoolctl when threadpoolctl is imported, before
or after this package; the package itself never imports threadpoolctl.
"""

import sys

NAME = "threadpoolctl"


def _controller(threadpoolctl):
    from . import threads
    from . import interpreter as vm

    class TarquilController(threadpoolctl.LibController):
        """The thread count of Tarquil's pool, found as the loaded extension module."""

        user_api = "tarquil"
        internal_api = "tarquil"
        filename_prefixes = ("interpreter.",)
        # An exported function table of the extension, which tells it from other
        # modules named `interpreter`.
        check_symbols = ("functions_dd",)

        def get_num_threads(self):
            return threads.get_num_threads()

        def set_num_threads(self, num_threads):
            # A limit beyond the pool's capacity is the capacity.
            return threads.set_num_threads(max(1, min(int(num_threads), vm.MAX_THREADS)))

        def get_version(self):
            import tarquil
            return tarquil.__version__

    return TarquilController


def register(threadpoolctl):
    """Registers the controller with the threadpoolctl module given; versions before
    3.2, which take no custom controllers, are left alone."""
    if hasattr(threadpoolctl, "register") and hasattr(threadpoolctl, "LibController"):
        threadpoolctl.register(_controller(threadpoolctl))


class _Loader:
    """threadpoolctl's own loader, registering the controller once the module ran."""

    def __init__(self, loader):
        self._loader = loader

    def __getattr__(self, name):
        return getattr(self._loader, name)

    def create_module(self, spec):
        return self._loader.create_module(spec)

    def exec_module(self, module):
        self._loader.exec_module(module)
        try:
            register(module)
        except Exception as exc:  # never fail the user's import of threadpoolctl
            import warnings
            warnings.warn(f"Tarquil's thread pool could not be registered with "
                          f"threadpoolctl: {exc}", RuntimeWarning, stacklevel=2)


class _Finder:
    """A finder that only watches for threadpoolctl's import; the other finders find
    it, and its loader is wrapped."""

    def find_spec(self, name, path=None, target=None):
        if name != NAME:
            return None
        others = [f for f in sys.meta_path if f is not self]
        for finder in others:
            find = getattr(finder, "find_spec", None)
            spec = find(name, path, target) if find is not None else None
            if spec is not None:
                break
        else:
            return None
        if spec.loader is not None and hasattr(spec.loader, "exec_module"):
            spec.loader = _Loader(spec.loader)
        return spec


def install():
    """Registers the controller now if threadpoolctl is loaded, else when it will be."""
    module = sys.modules.get(NAME)
    if module is not None:
        register(module)
    elif not any(isinstance(f, _Finder) for f in sys.meta_path):
        sys.meta_path.insert(0, _Finder())
