"""Every Python block of README.md and of the documentation's pages (docs/) runs as a
script, so that neither can rot.

A block that starts with an import is a script of its own; a block that does not
continues the script before it on the same page (a page builds some examples on the
one above)."""

import os
import re

import pytest

from subproc import run_python

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
README = os.path.join(ROOT, "README.md")
DOCS = os.path.join(ROOT, "docs")
BLOCK = re.compile(r"^```python\n(.*?)^```$", re.S | re.M)


def _pages():
    """The documentation's Markdown pages, relative to docs/ (the benchmark tables
    excluded: they are a run's output)."""
    pages = []
    for folder, subfolders, names in os.walk(DOCS):
        subfolders[:] = sorted(d for d in subfolders if not d.startswith("_") and d != "bench-results")
        pages += [os.path.relpath(os.path.join(folder, n), DOCS) for n in sorted(names)
                  if n.endswith(".md") and n != "README.md"]
    return pages


def _scripts(path=README):
    with open(path) as f:
        text = f.read()
    scripts = []
    for m in BLOCK.finditer(text):
        code = m.group(1)
        line = text.count("\n", 0, m.start()) + 2
        if re.match(r"(import|from)\s", code) or not scripts:
            scripts.append((line, code))
        else:
            first, before = scripts[-1]
            scripts[-1] = (first, before + "\n" + code)
    return scripts


SCRIPTS = _scripts()
DOC_SCRIPTS = [(page, line, code) for page in _pages()
               for line, code in _scripts(os.path.join(DOCS, page))]


def test_the_readme_has_python_blocks():
    assert len(SCRIPTS) >= 3


def _run_script(tmp_path, where, line, code):
    if "dask" in code:
        pytest.importorskip("dask.array")
        pytest.importorskip("distributed")
    if "pandas" in code:
        pytest.importorskip("pandas")
    script = tmp_path / f"readme_line_{line}.py"
    script.write_text(code)
    # Run as `python script.py` runs it: as __main__, with the script's folder first on
    # the path (worker processes that Dask starts import it again under another name).
    runner = (f"import runpy, sys; sys.argv = [{str(script)!r}]; "
              f"sys.path.insert(0, {str(tmp_path)!r}); "
              f"runpy.run_path({str(script)!r}, run_name='__main__')")
    res = run_python(runner, tmp_path, timeout=300)
    assert res.returncode == 0, f"{where} block at line {line} failed:\n{res.stderr}"


@pytest.mark.parametrize("line, code", SCRIPTS, ids=[f"line {n}" for n, _ in SCRIPTS])
def test_readme_block_runs_as_a_script(tmp_path, line, code):
    _run_script(tmp_path, "README", line, code)


@pytest.mark.parametrize("page, line, code", DOC_SCRIPTS,
                         ids=[f"{page} line {n}" for page, n, _ in DOC_SCRIPTS])
def test_docs_block_runs_as_a_script(tmp_path, page, line, code):
    _run_script(tmp_path, f"docs/{page}", line, code)
