"""Tarquil: compiled array expressions evaluated block by block over NumPy arrays.

`evaluate("2*a + 3*b > c")` compiles an expression over named arrays and scalars,
caches the program and evaluates it in blocks of 1024 elements on a pool of threads,
with NumPy's result types; `compile` returns the compiled `Expression` to call
repeatedly. `set_num_threads` and the `num_threads` context set the thread count,
`set_vector_math` and the `vector_math` context the vector-math kernels. The core
module is `tarquil.interpreter`; inputs that are Dask arrays give Dask arrays.
"""

# A source checkout on sys.path (say, Python started in the repository) holds the
# package without its compiled extension; extending the package path lets the
# extension of the installed copy serve it.
from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)

from . import interpreter  # noqa: E402
from .interpreter import Tarquil  # noqa: E402
from .compiler.graph import ExpressionError  # noqa: E402
from .api import Expression, clear_cache, evaluate  # noqa: E402
from .api import compile as compile  # noqa: E402  (public, but not in __all__)
from .config.threads import dask_threads, get_num_threads, num_threads, set_num_threads  # noqa: E402
from .config.vectormath import (get_vector_math, set_vector_math, vector_math,  # noqa: E402
                                vector_math_available, vector_math_kernels)
from .config.nativecode import (get_native_code, native_code, native_code_available,  # noqa: E402
                                set_native_code)
from .config import environment as _environment, threadpoolctl as _threadpoolctl  # noqa: E402
from .adapters import pandas_hook as _pandas_hook  # noqa: E402

# `compile` stays out of __all__: `from tarquil import *` must not shadow the builtin.
__all__ = ["Tarquil", "interpreter", "Expression", "ExpressionError", "evaluate",
           "clear_cache", "set_num_threads", "get_num_threads", "num_threads",
           "dask_threads", "get_vector_math", "set_vector_math", "vector_math", "vector_math_available",
           "vector_math_kernels", "get_native_code", "set_native_code", "native_code",
           "native_code_available"]

_environment.check_isa()
_threadpoolctl.install()
# The DataFrame.tarquil accessor: registered now if pandas is loaded, or else when it is.
_pandas_hook.install()


def __getattr__(name):
    # The version is read from the installed package's metadata on first use, so that
    # importing the package does not load importlib.metadata.
    if name == "__version__":
        value = _environment.package_version()
        globals()["__version__"] = value
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
