"""Dask is optional: evaluating over NumPy arrays and scalars never imports it, and
everything works in a process where it cannot be imported."""

import pytest

from subproc import run_python

EAGER = """
import sys
import numpy as np
import tarquil
a = np.arange(6.0).reshape(2, 3)
assert tarquil.evaluate("a * 2 + 1")[1, 2] == 11
assert tarquil.evaluate("sum(a, axis=1)")[1] == 12
assert tarquil.evaluate("a + x", {"a": a, "x": [1, 2, 3]})[0, 2] == 5
e = tarquil.compile("a * k", {"k": "i2"})
assert e(a, 3)[0, 1] == 3 and e([1.0, 2.0], np.int8(2))[1] == 4
assert tarquil.dask_threads(2) is None and tarquil.dask_threads(None) == 2
loaded = sorted(m for m, v in sys.modules.items() if v is not None and (m.split(".")[0] in ("dask", "distributed")
                or m == "tarquil.adapters.dask"))
print("loaded:", loaded)
"""


@pytest.mark.parametrize("dask", ["importable", "missing"])
def test_eager_evaluation_never_imports_dask(tmp_path, dask):
    # A None entry in sys.modules makes every import of the name fail.
    code = EAGER if dask == "importable" else \
        "import sys\nsys.modules['dask'] = sys.modules['distributed'] = None\n" + EAGER
    res = run_python(code, tmp_path)
    assert res.returncode == 0, res.stderr
    assert res.stdout.split("loaded:")[-1].strip() == "[]"
