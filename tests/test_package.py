"""The package as its users meet it: results without dimensions, argument checks, the
public names, version, docstrings and type information, settings from the
environment, and the thread count under a context and under threadpoolctl."""

import ast
import builtins
import importlib
import importlib.metadata
import inspect
import os
import pkgutil
import re
import sys
import textwrap

import numpy as np
import pytest

import tarquil
from tarquil import interpreter
from subproc import run_python

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE_DIR = os.path.dirname(tarquil.__file__)


# ---------------------------------------------------------------------------------------
# Results without dimensions are NumPy scalars, as from a ufunc

M = np.arange(12.0).reshape(3, 4)
I32 = np.arange(5, dtype=np.int32)

SCALAR_CASES = [
    ("sum(m)", {"m": M}, np.sum(M)),
    ("max(i)", {"i": I32}, np.max(I32)),
    ("prod(i + 1)", {"i": I32}, np.prod(I32 + 1)),
    ("2 + 3", {}, np.add(2, 3)),
    ("x * 2.5", {"x": np.float32(2)}, np.float32(5)),   # NEP 50, with NumPy 1 too
    ("x < 1", {"x": np.array(0.5)}, np.less(np.array(0.5), 1)),
    ("sin(x)", {"x": np.array(1.0)}, np.sin(np.array(1.0))),
    ("sum(a)", {"a": np.zeros(0)}, np.sum(np.zeros(0))),
    ("b", {"b": np.array(b"ab")}, np.array(b"ab")[()]),
]


@pytest.mark.parametrize("text, names, expected", SCALAR_CASES,
                         ids=[c[0] for c in SCALAR_CASES])
def test_results_without_dimensions_are_numpy_scalars(text, names, expected):
    assert isinstance(expected, np.generic)
    got = tarquil.evaluate(text, names)
    again = tarquil.evaluate(text, names)          # the cached, direct path
    e = tarquil.compile(text, [(k, np.asarray(v).dtype) for k, v in names.items()])
    called = e(*names.values())
    for r in (got, again, called):
        assert type(r) is type(expected) and r == expected


def test_results_with_dimensions_stay_arrays():
    assert type(tarquil.evaluate("sum(m, axis=0)", {"m": M})) is np.ndarray
    assert type(tarquil.evaluate("i + 1", {"i": I32})) is np.ndarray
    r = tarquil.evaluate("x + 1", {"x": np.ones((1,))})
    assert type(r) is np.ndarray and r.shape == (1,)


@pytest.mark.parametrize("text", ["sum(m)", "x + 1", "2 + 3"])
def test_a_result_written_to_out_returns_out_itself(text):
    names = {"m": M, "x": np.array(1.0)}
    names = {k: v for k, v in names.items() if k in text}
    out = np.zeros((), np.float64)
    assert tarquil.evaluate(text, names, out=out) is out
    e = tarquil.compile(text, [(k, v.dtype) for k, v in names.items()])
    out2 = np.zeros((), np.float64)
    assert e(*names.values(), out=out2) is out2
    assert out == out2 and out == tarquil.evaluate(text, names)


# ---------------------------------------------------------------------------------------
# casting is checked on every call, also where no cast is needed

@pytest.mark.parametrize("casting", ["bogus", "", None, 1, ["safe"]])
def test_a_bad_casting_is_refused_on_every_path(casting):
    a = np.ones(4)
    with pytest.raises(ValueError, match="casting must be one of"):
        tarquil.evaluate("a + 1", {"a": a}, casting=casting)
    with pytest.raises(ValueError, match="casting must be one of"):
        tarquil.evaluate("sum(a)", {"a": a}, casting=casting, out=np.empty(()))
    e = tarquil.compile("a + 1")
    with pytest.raises(ValueError, match="casting must be one of"):
        e(a, casting=casting)


@pytest.mark.parametrize("casting", ["no", "equiv", "safe", "same_kind", "unsafe"])
def test_every_casting_rule_is_accepted(casting):
    a = np.arange(4.0)
    assert np.array_equal(tarquil.evaluate("a + 1", {"a": a}, casting=casting), a + 1)
    assert np.array_equal(tarquil.compile("a + 1")(a, casting=casting), a + 1)


# ---------------------------------------------------------------------------------------
# Names, version, docstrings, type information

def test_star_import_shadows_no_builtin_and_gives_every_listed_name():
    names = {}
    exec("from tarquil import *", names)
    names.pop("__builtins__")
    assert set(names) == set(tarquil.__all__)
    assert not set(names) & set(dir(builtins))
    assert tarquil.compile is tarquil.api.compile


@pytest.mark.parametrize("name, kind", [
    ("ExpressionError", type), ("clear_cache", None), ("num_threads", None),
    ("Expression", type), ("evaluate", None)])
def test_public_names(name, kind):
    obj = getattr(tarquil, name)
    assert name in tarquil.__all__
    assert kind is None or isinstance(obj, kind)


def test_expression_error_is_what_a_bad_expression_raises():
    assert issubclass(tarquil.ExpressionError, ValueError)
    with pytest.raises(tarquil.ExpressionError):
        tarquil.evaluate("[a]", {"a": 1.0})


def test_clear_cache_forgets_compiled_expressions():
    e = tarquil.compile("a * 7 - 1")
    assert tarquil.compile("a * 7 - 1") is e
    tarquil.clear_cache()
    assert tarquil.compile("a * 7 - 1") is not e


def test_version():
    version = tarquil.__version__
    assert isinstance(version, str) and version
    try:
        installed = importlib.metadata.version("tarquil")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("the package runs from a build tree without metadata")
    assert version == installed
    if sys.version_info >= (3, 11):
        import tomllib
        with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
            assert version == tomllib.load(f)["project"]["version"]


def _modules():
    names = ["tarquil", "tarquil.interpreter"]
    names += [m.name for m in pkgutil.walk_packages([PACKAGE_DIR], "tarquil.")
              if m.name != "tarquil.interpreter"]
    return sorted(set(names))


# The adapters import what they adapt to.
NEEDS = {"tarquil.adapters.dask": "dask.array", "tarquil.adapters.pandas": "pandas",
         "tarquil.adapters.accessor": "pandas", "tarquil.adapters.rows": "pandas",
         "tarquil.adapters.frames": "pandas"}


@pytest.mark.parametrize("name", _modules())
def test_every_module_has_a_docstring(name):
    if name in NEEDS:
        pytest.importorskip(NEEDS[name])
    doc = importlib.import_module(name).__doc__
    assert isinstance(doc, str) and len(doc.strip()) > 20


# Every public name has a docstring in numpydoc form (its parameters, what it returns,
# examples), and the examples run, so that the API reference cannot go stale. The core
# module and its type keep the docstrings of the module itself.
DOCUMENTED = sorted((set(tarquil.__all__) - {"Tarquil", "interpreter"}) | {"compile"})


def _sections(doc):
    """{section title: its text} of a numpydoc docstring."""
    parts = re.split(r"^([A-Z][A-Za-z ]+)\n-{3,}$", doc, flags=re.M)
    return {title: text for title, text in zip(parts[1::2], parts[2::2])}


@pytest.mark.parametrize("name", DOCUMENTED)
def test_public_names_have_numpydoc_docstrings(name):
    obj = getattr(tarquil, name)
    sections = _sections(inspect.getdoc(obj) or "")
    assert "Examples" in sections and ">>> " in sections["Examples"]
    if inspect.isclass(obj):
        return
    fn = inspect.unwrap(obj)
    sig = inspect.signature(fn)
    documented = set()
    for line in sections.get("Parameters", "").splitlines():
        if line and not line[0].isspace():
            documented.update(n.strip().lstrip("*") for n in line.split(" : ")[0].split(","))
    assert {p for p in sig.parameters} <= documented
    returns = str(sig.return_annotation)
    if returns not in ("None", "Iterator[None]"):
        assert "Returns" in sections


def test_the_examples_of_the_public_names_run():
    import doctest
    finder = doctest.DocTestFinder()
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    report = []
    threads, vmath = tarquil.get_num_threads(), tarquil.get_vector_math()
    try:
        for name in DOCUMENTED:
            for test in finder.find(getattr(tarquil, name), f"tarquil.{name}", globs={}):
                runner.run(test, out=report.append)
    finally:
        tarquil.set_num_threads(threads)
        tarquil.set_vector_math(vmath)
        tarquil.dask_threads(None)
    result = runner.summarize(verbose=False)
    assert result.failed == 0, "".join(report)


def _imports():
    """The package's modules, each with the package's modules that it imports, at
    module level or inside functions (an import of a name from a package counts as an
    import of the module of that name where there is one)."""
    files = {}
    for folder, _, names in os.walk(PACKAGE_DIR):
        for f in names:
            if f.endswith(".py"):
                path = os.path.join(folder, f)
                parts = ["tarquil"] + os.path.relpath(path, PACKAGE_DIR)[:-3].split(os.sep)
                files[".".join(parts[:-1] if parts[-1] == "__init__" else parts)] = path
    modules = set(files) | {"tarquil.interpreter"}
    graph = {}
    for name, path in files.items():
        package = name if path.endswith("__init__.py") else name.rpartition(".")[0]
        with open(path) as f:
            tree = ast.parse(f.read())
        found = set()
        for node in ast.walk(tree):
            if isinstance(node, ast.Import):
                found.update(a.name for a in node.names)
            elif isinstance(node, ast.ImportFrom):
                base = node.module or ""
                if node.level:
                    up = package.split(".")[:len(package.split(".")) - node.level + 1]
                    base = ".".join(up + ([base] if base else []))
                for a in node.names:
                    found.add(f"{base}.{a.name}" if f"{base}.{a.name}" in modules else base)
        graph[name] = {m for m in found if m in modules and m != name}
    return graph


def test_the_package_has_no_import_cycle():
    graph = _imports()
    assert "tarquil.runtime.expression" in graph and "tarquil.compiler.builder" in graph
    state = {}

    def visit(start):
        # iterative depth-first search; a module met again on the current path closes a cycle
        path, stack = [start], [iter(sorted(graph[start]))]
        state[start] = "open"
        while stack:
            nxt = next(stack[-1], None)
            if nxt is None:
                state[path.pop()] = "done"
                stack.pop()
            elif state.get(nxt) == "open":
                raise AssertionError("import cycle: " + " -> ".join(path[path.index(nxt):] + [nxt]))
            elif nxt not in state:
                state[nxt] = "open"
                path.append(nxt)
                stack.append(iter(sorted(graph.get(nxt, ()))))

    for m in sorted(graph):
        if m not in state:
            visit(m)


LAYERS = ["api", "adapters", "runtime", "compiler", "config"]


def test_every_layer_imports_only_the_layers_below_it():
    def layer(m):
        parts = m.split(".")
        return LAYERS.index(parts[1]) if len(parts) > 1 and parts[1] in LAYERS else None

    upward = []
    for m, deps in _imports().items():
        below = layer(m)
        if below is None:
            continue
        for d in sorted(deps):
            if d == "tarquil" or (layer(d) is not None and layer(d) < below):
                upward.append(f"{m} -> {d}")
    assert upward == []


def test_the_package_ships_its_type_information():
    assert os.path.isfile(os.path.join(PACKAGE_DIR, "py.typed"))
    assert os.path.isfile(os.path.join(PACKAGE_DIR, "interpreter.pyi"))


def test_the_stub_of_the_core_module_names_what_the_module_has():
    with open(os.path.join(PACKAGE_DIR, "interpreter.pyi")) as f:
        stub = ast.parse(f.read())
    declared = set()
    for node in stub.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            declared.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            declared.add(node.target.id)
    actual = {n for n in vars(interpreter)
              if n not in ("__doc__", "__file__", "__loader__", "__name__", "__package__",
                           "__spec__")}
    assert declared == actual
    members = {n.name for c in stub.body if isinstance(c, ast.ClassDef) and c.name == "Tarquil"
               for n in c.body if isinstance(n, ast.FunctionDef)}
    members |= {n.target.id for c in stub.body if isinstance(c, ast.ClassDef)
                for n in c.body if isinstance(n, ast.AnnAssign)}
    public = {n for n in dir(interpreter.Tarquil) if not n.startswith("_")}
    assert public <= members


@pytest.mark.parametrize("name", [n for n in tarquil.__all__
                                  if inspect.isfunction(getattr(tarquil, n))])
def test_public_functions_have_type_hints(name):
    fn = inspect.unwrap(getattr(tarquil, name))
    sig = inspect.signature(fn)
    assert sig.return_annotation is not inspect.Signature.empty
    for p in sig.parameters.values():
        assert p.annotation is not inspect.Parameter.empty, p.name


# ---------------------------------------------------------------------------------------
# Settings from the environment: a bad value warns once, at the user's import

def _import_as_user(tmp_path, **env):
    script = tmp_path / "user_code.py"
    script.write_text("import os\n"
                      "import sys\n"
                      "import tarquil\n"
                      "import tarquil\n"
                      "tarquil.evaluate('a + 1', {'a': 1.0})\n")
    code = f"import runpy; runpy.run_path({str(script)!r}, run_name='__main__')"
    res = run_python(code, tmp_path, **env)
    assert res.returncode == 0, res.stderr
    return res.stderr


@pytest.mark.parametrize("env, message", [
    ({"TARQUIL_ISA": "bogus"},
     "RuntimeWarning: TARQUIL_ISA='bogus' ignored: it must be 'baseline' or 'avx2'"),
    ({"TARQUIL_ISA": "AVX2"}, "TARQUIL_ISA='AVX2' ignored"),
    ({"TARQUIL_NUM_THREADS": "many"},
     "RuntimeWarning: TARQUIL_NUM_THREADS='many' ignored: it must be an integer from 1 to"),
    ({"TARQUIL_NUM_THREADS": "0"}, "TARQUIL_NUM_THREADS='0' ignored"),
    ({"TARQUIL_NUM_THREADS": "100000"}, "TARQUIL_NUM_THREADS='100000' ignored"),
])
def test_a_bad_setting_warns_once_at_the_users_import(tmp_path, env, message):
    err = _import_as_user(tmp_path, **env)
    assert err.count(message) == 1, err
    # attributed to the line of the user's code that imported the package
    line = next(ln for ln in err.splitlines() if message in ln)
    assert line.startswith(f"{tmp_path / 'user_code.py'}:3: "), err
    assert err.count("RuntimeWarning") == 1, err


@pytest.mark.parametrize("env", [
    {"TARQUIL_ISA": "baseline"}, {"TARQUIL_ISA": "avx2"}, {"TARQUIL_ISA": ""},
    {"TARQUIL_NUM_THREADS": "2"}, {"TARQUIL_NUM_THREADS": " 3 "}, {"TARQUIL_NUM_THREADS": ""},
])
def test_accepted_settings_do_not_warn(tmp_path, env):
    assert "RuntimeWarning" not in _import_as_user(tmp_path, **env)


# ---------------------------------------------------------------------------------------
# The thread count: a context, and threadpoolctl

def test_num_threads_context_sets_and_restores_the_count():
    before = tarquil.get_num_threads()
    with tarquil.num_threads(2):
        assert tarquil.get_num_threads() == 2
        with tarquil.num_threads(1):
            assert tarquil.get_num_threads() == 1
        assert tarquil.get_num_threads() == 2
    assert tarquil.get_num_threads() == before
    with pytest.raises(KeyError):
        with tarquil.num_threads(3):
            raise KeyError("inside")
    assert tarquil.get_num_threads() == before


@pytest.mark.parametrize("n, error", [(0, ValueError), (interpreter.MAX_THREADS + 1, ValueError),
                                      ("2", TypeError), (2.0, TypeError), (True, TypeError)])
def test_num_threads_context_refuses_bad_counts(n, error):
    before = tarquil.get_num_threads()
    with pytest.raises(error):
        with tarquil.num_threads(n):
            pass  # pragma: no cover
    assert tarquil.get_num_threads() == before


THREADPOOLCTL = """
import sys
{first}
{second}
assert tarquil.__name__ and threadpoolctl.__name__
info = [i for i in threadpoolctl.threadpool_info() if i["user_api"] == "tarquil"]
assert len(info) == 1, info
info, = info
assert info["internal_api"] == "tarquil" and info["version"] == tarquil.__version__
assert info["num_threads"] == tarquil.get_num_threads() == 3, info
assert info["filepath"] == __import__("os").path.realpath(tarquil.interpreter.__file__)
with threadpoolctl.threadpool_limits(1):
    assert tarquil.get_num_threads() == 1
    a = __import__("numpy").arange(100_000.0)
    assert (tarquil.evaluate("a + 1") == a + 1).all()
assert tarquil.get_num_threads() == 3
with threadpoolctl.threadpool_limits(limits=2, user_api="tarquil"):
    assert tarquil.get_num_threads() == 2
with threadpoolctl.threadpool_limits(limits=10**6):
    assert tarquil.get_num_threads() == tarquil.interpreter.MAX_THREADS
assert tarquil.get_num_threads() == 3
print("ok")
"""


@pytest.mark.parametrize("order", ["tarquil first", "threadpoolctl first"])
def test_threadpoolctl_lists_and_limits_the_pool(tmp_path, order):
    pytest.importorskip("threadpoolctl")
    imports = ["import tarquil", "import threadpoolctl"]
    if order != "tarquil first":
        imports.reverse()
    code = THREADPOOLCTL.format(first=imports[0], second=imports[1])
    res = run_python(code, tmp_path, TARQUIL_NUM_THREADS="3")
    assert res.returncode == 0 and res.stdout.strip() == "ok", res.stderr


def test_importing_the_package_does_not_import_threadpoolctl(tmp_path):
    code = textwrap.dedent("""
        import sys
        import tarquil
        tarquil.evaluate("a + 1", {"a": 1.0})
        print("threadpoolctl" in sys.modules)
    """)
    res = run_python(code, tmp_path)
    assert res.returncode == 0 and res.stdout.strip() == "False", res.stderr
