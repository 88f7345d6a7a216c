import os
import sys

sys.path.insert(0, os.path.dirname(__file__))

# One thread for NumPy's linear-algebra libraries for the whole run, set before NumPy is
# first imported, so that no test finds them in a state that other tests (or the
# benchmarks' modules, which set the same) left behind.
from subproc import ONE_LIBRARY_THREAD  # noqa: E402

os.environ.update(ONE_LIBRARY_THREAD)

import pytest  # noqa: E402


@pytest.fixture
def c_library():
    """The C library's scalar functions instead of the package's vector math, for tests
    whose references are the C library's own results, bit for bit."""
    import tarquil
    with tarquil.vector_math(False):
        yield
