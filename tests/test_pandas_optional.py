"""pandas is optional: evaluating over NumPy arrays never imports it, everything works
where it cannot be imported, and the DataFrame.tarquil accessor exists whichever of
pandas and tarquil is imported first."""

import pytest

from subproc import run_python

EAGER = """
import sys
import numpy as np
import tarquil
a = np.arange(6.0)
assert tarquil.evaluate("a * 2 + 1")[5] == 11
assert tarquil.evaluate("a + x", {"a": a, "x": [1, 2, 3, 4, 5, 6]})[0] == 1
assert tarquil.compile("a * k", {"k": "i2"})(a, 3)[1] == 3
ours = ("tarquil.adapters.pandas", "tarquil.adapters.accessor", "tarquil.adapters.rows")
loaded = sorted(m for m, v in sys.modules.items()
                if v is not None and (m.split(".")[0] == "pandas" or m in ours))
print("loaded:", loaded)
"""


@pytest.mark.parametrize("pandas", ["importable", "missing"])
def test_eager_evaluation_never_imports_pandas(tmp_path, pandas):
    # A None entry in sys.modules makes every import of the name fail.
    code = EAGER if pandas == "importable" else \
        "import sys\nsys.modules['pandas'] = None\n" + EAGER + """
try:
    import pandas
except ImportError:
    print("pandas refused")
"""
    res = run_python(code, tmp_path)
    assert res.returncode == 0, res.stderr
    assert res.stdout.split("loaded:")[-1].split("\n")[0].strip() == "[]"
    if pandas == "missing":
        assert "pandas refused" in res.stdout


ACCESSOR = """
import warnings
warnings.simplefilter("error")
{imports}
df = pandas.DataFrame({{"a": [1.0, 2.0, 3.0], "b": [3.0, 2.0, 1.0]}}, index=[4, 5, 6])
assert list(df.tarquil.eval("a * b")) == [3.0, 4.0, 3.0]
assert list(df.tarquil.query("a > b").index) == [6]
import importlib, tarquil
importlib.reload(tarquil)       # registering again is harmless
assert list(df.tarquil.eval("a + b").index) == [4, 5, 6]
print("ok")
"""


@pytest.mark.parametrize("imports", [
    "import pandas\nimport tarquil",
    "import tarquil\nimport pandas",
    "import tarquil\nimport pandas.core.frame\nimport pandas",
    "import tarquil\nfrom pandas import DataFrame\nimport pandas",
], ids=["pandas first", "tarquil first", "submodule first", "from import"])
def test_accessor_in_either_import_order(tmp_path, imports):
    pytest.importorskip("pandas")
    res = run_python(ACCESSOR.format(imports=imports), tmp_path)
    assert res.returncode == 0, res.stderr
    assert res.stdout.strip() == "ok"


def test_failed_pandas_import_is_retried(tmp_path):
    pytest.importorskip("pandas")
    code = """
import sys
import tarquil
sys.modules["dateutil"] = None    # pandas cannot import without it
try:
    import pandas
except ImportError:
    pass
else:
    raise SystemExit("pandas imported")
for m in [m for m in sys.modules if m.split(".")[0] == "pandas"]:
    del sys.modules[m]
del sys.modules["dateutil"]
import pandas
print(pandas.DataFrame({"a": [2.0]}).tarquil.eval("a * a").iloc[0])
"""
    res = run_python(code, tmp_path)
    assert res.returncode == 0, res.stderr
    assert res.stdout.strip() == "4.0"


def test_pandas_extra_is_declared():
    # `pip install "tarquil[pandas]"` installs pandas
    import os
    tomllib = pytest.importorskip("tomllib")
    path = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                        "pyproject.toml")
    if not os.path.exists(path):
        pytest.skip("not run from a source checkout")
    with open(path, "rb") as f:
        extras = tomllib.load(f)["project"]["optional-dependencies"]
    assert [r.split(">")[0].split("=")[0].strip() for r in extras["pandas"]] == ["pandas"]


def test_demo_leaves_out_pandas_rows_without_pandas(tmp_path):
    import os
    bench = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench")
    code = f"""
import sys
sys.modules['pandas'] = None
sys.path.insert(0, {bench!r})
import demo
print(demo.pandas_tour(size=1000, rounds=1))
"""
    res = run_python(code, tmp_path)
    assert res.returncode == 0, res.stderr
    assert res.stdout.strip() == "None"
