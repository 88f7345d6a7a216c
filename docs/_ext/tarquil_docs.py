"""Sphinx helpers of Tarquil's documentation.

- `write_inventories`: the intersphinx inventories of NumPy, pandas, Dask and Python,
  written from the short text lists of docs/_inventories (the objects our pages name),
  so that the build needs no network.
- `write_api_page`: the API reference page, listing the package's public names
  (`tarquil.__all__` and `compile`) for autosummary, so that a new name appears there
  as soon as the package exports it.
- The directives `tarquil-opcodes` and `tarquil-funccodes`: the core module's opcode and
  function-code tables, read from `tarquil.interpreter` at build time, so that the
  pages cannot drift from the lists the module is built from.
"""

from __future__ import annotations

import os
import zlib

from docutils import nodes
from docutils.parsers.rst import Directive, directives
from docutils.statemachine import StringList

# ---------------------------------------------------------------------------------------
# Inventories

def _inventory_lists(src):
    for name in sorted(os.listdir(src)):
        if name.endswith(".txt"):
            yield name[:-4], os.path.join(src, name)


def _read_list(path):
    """(base URL, [(name, role, uri, title)]) of one list: a line `url: BASE`, then one
    object a line as `NAME ROLE URI [TITLE]` (`$` in URI stands for NAME; a label needs
    its TITLE); # starts a comment."""
    url, entries = None, []
    with open(path) as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            if line.startswith("url:"):
                url = line[4:].strip()
                continue
            name, role, uri, *title = line.split()
            entries.append((name, role, uri, " ".join(title) or "-"))
    if url is None:
        raise ValueError(f"{path}: no 'url:' line")
    return url, entries


def inventory_urls(src):
    """{project: base URL} of the lists in `src`."""
    return {name: _read_list(path)[0] for name, path in _inventory_lists(src)}


def write_inventories(src, out):
    """Writes OUT/NAME.inv (Sphinx inventory version 2) for every SRC/NAME.txt."""
    os.makedirs(out, exist_ok=True)
    for name, path in _inventory_lists(src):
        _, entries = _read_list(path)
        body = "".join(f"{n} {role} {-1 if role == 'std:label' else 1} {uri} {title}\n"
                       for n, role, uri, title in entries)
        data = ("# Sphinx inventory version 2\n"
                f"# Project: {name}\n"
                "# Version: stable\n"
                "# The remainder of this file is compressed using zlib.\n").encode() \
            + zlib.compress(body.encode(), 9)
        target = os.path.join(out, f"{name}.inv")
        if not os.path.exists(target) or open(target, "rb").read() != data:
            with open(target, "wb") as f:
                f.write(data)


# ---------------------------------------------------------------------------------------
# The API reference page

# Sections of the reference, each taking the public names that its test accepts, in
# order; a name that none takes goes to the last one. The core module and its type have
# their own page.
CORE_NAMES = {"Tarquil", "interpreter"}
SECTIONS = [
    ("Evaluating expressions",
     "Compile an expression, evaluate it, and manage the cache of compiled expressions.",
     lambda n: n in {"evaluate", "compile", "Expression", "ExpressionError", "clear_cache"}),
    ("Threads", "The thread count of evaluations, and of the tasks of Dask graphs.",
     lambda n: "thread" in n),
    ("Vector math", "The kernels of the transcendental functions: see :doc:`guide/vector-math`.",
     lambda n: "vector_math" in n),
    ("Native code", "Compiling programs into machine code: see :doc:`guide/native-code`.",
     lambda n: "native" in n),
    ("Other names", "", lambda n: True),
]
ORDER = ["evaluate", "compile", "Expression", "ExpressionError", "clear_cache"]


def public_names(package):
    names = [n for n in package.__all__ if n not in CORE_NAMES]
    if "compile" not in names:
        names.append("compile")   # public, but kept out of __all__ (the builtin)
    return sorted(names, key=lambda n: (ORDER.index(n) if n in ORDER else len(ORDER), n))


def api_page(package):
    lines = [
        ".. This page is written by docs/_ext/tarquil_docs.py from tarquil.__all__: edit",
        "   that file, not this one.",
        "",
        "API reference",
        "=============",
        "",
        ".. currentmodule:: tarquil",
        "",
        "Every name below is an attribute of the package: ``import tarquil``, then",
        "``tarquil.evaluate(...)``. The core module :mod:`tarquil.interpreter` and its type",
        ":class:`tarquil.Tarquil`, for programs written by hand, are described in",
        ":doc:`core`.",
        "",
    ]
    left = public_names(package)
    for title, text, accepts in SECTIONS:
        taken = [n for n in left if accepts(n)]
        left = [n for n in left if n not in taken]
        if not taken:
            continue
        lines += [title, "-" * len(title), ""]
        if text:
            lines += [text, ""]
        lines += [".. autosummary::", "   :toctree: generated", ""]
        lines += [f"   {n}" for n in taken]
        lines.append("")
    return "\n".join(lines)


def write_api_page(package, path):
    text = api_page(package)
    if not os.path.exists(path) or open(path).read() != text:
        with open(path, "w") as f:
            f.write(text)


# ---------------------------------------------------------------------------------------
# The core module's tables

TYPE_NAMES = {"b": "bool", "i": "int32", "l": "int64", "f": "float32", "d": "float64",
              "c": "complex128", "s": "bytes", "n": "code", "X": "none"}


def _split(key):
    """(name, signature) of an opcode or function key such as b"add_ddd"."""
    text = key.decode()
    name, _, sig = text.rpartition("_")
    if not name or not all(ch in TYPE_NAMES for ch in sig):
        return text, ""
    return name, sig


def _types(sig):
    return ", ".join(TYPE_NAMES[ch] for ch in sig) or "-"


def _list_table(head, rows, widths=None):
    lines = [".. list-table::", "   :header-rows: 1", "   :class: tarquil-table", ""]
    for row in [head] + rows:
        lines.append(f"   * - {row[0]}")
        lines += [f"     - {cell}" for cell in row[1:]]
    return lines


def _parse(directive, lines):
    node = nodes.container()
    directive.state.nested_parse(StringList(lines, source="tarquil_docs"), 0, node)
    return node.children


class OpcodeTable(Directive):
    """The opcodes of `tarquil.interpreter.opcodes`: number, name, result and operands."""

    has_content = False

    def run(self):
        from tarquil import interpreter
        rows = []
        for key, number in sorted(interpreter.opcodes.items(), key=lambda kv: kv[1]):
            name, sig = _split(key)
            rows.append([str(number), f"``{key.decode()}``", name,
                         TYPE_NAMES[sig[0]] if sig else "-", _types(sig[1:])])
        lines = [f"{len(rows)} opcodes, read from ``tarquil.interpreter.opcodes`` when this "
                 "page was built.", ""]
        return _parse(self, lines + _list_table(
            ["number", "opcode", "operation", "result", "operands"], rows))


class FunctionCodeTable(Directive):
    """The function codes of `funccodes` (or, with :extra:, `extra_funccodes`), grouped by
    the table (signature) that holds them."""

    has_content = False
    option_spec = {"extra": directives.flag}

    def run(self):
        from tarquil import interpreter
        extra = "extra" in self.options
        codes = interpreter.extra_funccodes if extra else interpreter.funccodes
        tables = {}
        for key, code in codes.items():
            name, sig = _split(key)
            tables.setdefault(sig, []).append((code, name, key.decode()))
        rows = []
        for sig in sorted(tables, key=lambda s: (len(s), s)):
            for code, name, key in sorted(tables[sig]):
                rows.append([f"``{key}``", str(code), name, TYPE_NAMES[sig[0]], _types(sig[1:])])
        source = "extra_funccodes" if extra else "funccodes"
        lines = [f"{len(rows)} function codes in {len(tables)} tables, read from "
                 f"``tarquil.interpreter.{source}`` when this page was built.", ""]
        return _parse(self, lines + _list_table(
            ["key", "code", "function", "result", "operands"], rows))


def setup(app):
    app.add_directive("tarquil-opcodes", OpcodeTable)
    app.add_directive("tarquil-funccodes", FunctionCodeTable)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
