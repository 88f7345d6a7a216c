"""Tarquil: compiled array expressions evaluated block by block over NumPy arrays."""

# A source checkout on sys.path (say, Python started in the repository) holds the
# package without its compiled extension; extending the package path lets the
# extension of the installed copy serve it.
from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)

from . import interpreter  # noqa: E402
from .interpreter import Tarquil  # noqa: E402
from .expression import Expression, compile, evaluate  # noqa: E402
from .threads import dask_threads, get_num_threads, set_num_threads  # noqa: E402
from .vectormath import get_vector_math, set_vector_math, vector_math, vector_math_available  # noqa: E402

__all__ = ["Tarquil", "interpreter", "Expression", "compile", "evaluate",
           "set_num_threads", "get_num_threads", "dask_threads",
           "get_vector_math", "set_vector_math", "vector_math", "vector_math_available"]
