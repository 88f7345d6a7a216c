import os
import sys

sys.path.insert(0, os.path.dirname(__file__))

import pytest  # noqa: E402


@pytest.fixture
def c_library():
    """The C library's scalar functions instead of the package's vector math, for tests
    whose references are the C library's own results, bit for bit."""
    import tarquil
    with tarquil.vector_math(False):
        yield
