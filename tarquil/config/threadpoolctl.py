"""Tarquil's thread pool under threadpoolctl: `threadpool_info()` lists it (user_api
and internal_api "tarquil") and `threadpool_limits(n)` limits it, then restores it.

The controller is registered with threadpoolctl when threadpoolctl is imported, before
or after this package; the package itself never imports threadpoolctl.
"""

from . import import_hook as _import_hook

NAME = "threadpoolctl"


def _controller(threadpoolctl):
    from . import threads
    from .native import interpreter as vm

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
            from .environment import package_version
            return package_version()

    return TarquilController


def register(threadpoolctl):
    """Registers the controller with the threadpoolctl module given; versions before
    3.2, which take no custom controllers, are left alone."""
    if hasattr(threadpoolctl, "register") and hasattr(threadpoolctl, "LibController"):
        threadpoolctl.register(_controller(threadpoolctl))


def install():
    """Registers the controller now if threadpoolctl is loaded, else when it will be."""
    _import_hook.when_imported(NAME, register)
