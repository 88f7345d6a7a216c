"""The `DataFrame.tarquil` accessor: `eval` and `query` in pandas' conventions.

Names are the frame's columns (and `index`, or the index's name, for its labels);
`@name` refers to a variable of the caller (or of `local_dict` and `global_dict`), and
backticks quote column names that are not identifiers (`` `my col` ``). Both are
replaced by identifiers before the text reaches the language, which parses it with
`ast` and never runs it; a replacement is no word of the text, so it stands for nothing
else.

`eval("d = a*b")` returns a copy of the frame with the column set; several lines, each
an assignment, set columns in turn, each line seeing the columns set before it. `query`
returns the rows where the expression holds, as `df.query` gives them; large frames of
one NumPy dtype have their rows gathered on several threads (`rows`).
"""

import ast
import re
import sys
from functools import lru_cache

import numpy as np
import pandas as pd

from . import pandas as _pandas
from . import rows as _rows
from ..runtime import evaluate as _expression

_IDENTIFIER = re.compile(r"\s*([^\W\d]\w*)")
_WORD = re.compile(r"\w+")


def register():
    if "tarquil" not in getattr(pd.DataFrame, "_accessors", ()) \
            and not hasattr(pd.DataFrame, "tarquil"):
        pd.api.extensions.register_dataframe_accessor("tarquil")(TarquilAccessor)


class TarquilAccessor:
    """Tarquil's evaluation of expressions over the columns of a DataFrame:
    `df.tarquil.eval(text)` and `df.tarquil.query(text)`."""

    def __init__(self, frame):
        self._frame = frame

    def eval(self, expr, *, local_dict=None, global_dict=None):
        """Evaluates `expr` over the frame's columns, as `DataFrame.eval` does: a Series on
        the frame's index (a scalar for a reduction), or, when `expr` assigns columns
        (`"d = a*b"`, one assignment a line), a new frame with them set.

        `@name` takes `name` from `local_dict`, then `global_dict`, or, when neither is
        given, from the caller's locals and globals."""
        scope = _Scope(local_dict, global_dict, sys._getframe(1))
        lines = _statements(expr)
        if len(lines) == 1 and lines[0][0] is None:
            return _evaluate(self._frame, lines[0][1], scope)
        if any(target is None for target, _ in lines):
            raise ValueError("an expression of several lines must assign a column on every "
                             "line")
        frame = self._frame.copy()
        for target, text in lines:
            frame[target] = _evaluate(frame, text, scope)
        return frame

    def query(self, expr, *, local_dict=None, global_dict=None):
        """The rows of the frame where the boolean expression `expr` holds, as
        `DataFrame.query` gives them (missing values of a nullable result select no
        row). Names as for `eval`."""
        scope = _Scope(local_dict, global_dict, sys._getframe(1))
        lines = _statements(expr)
        if len(lines) != 1 or lines[0][0] is not None:
            raise ValueError("query takes one expression, without assignments")
        frame = self._frame
        mask = _evaluate(frame, lines[0][1], scope)
        if not isinstance(mask, pd.Series) or mask.dtype.kind != "b" \
                or not mask.index.equals(frame.index):
            what = getattr(mask, "dtype", type(mask).__name__)
            raise TypeError(f"query expression must give a bool for every row, not {what}")
        if isinstance(mask.dtype, np.dtype):
            return _rows.select(frame, mask.to_numpy())
        return frame.loc[mask]


# ---------------------------------------------------------------------------------------
# Text

class _Text:
    """An expression with `@name` and backtick-quoted names replaced by identifiers;
    `refs` maps each replacement to ("local", name) or ("column", name)."""

    __slots__ = ("text", "refs")

    def __init__(self, text, refs):
        self.text, self.refs = text, refs


def _rewrite(text):
    """`text` with `@name` and backtick-quoted names replaced by identifiers that are no
    word of the text (so that they can stand for no other name)."""
    taken = set(_WORD.findall(text))
    out, refs, made = [], {}, {}
    i, n = 0, len(text)

    def replacement(kind, name):
        key = (kind, name)
        r = made.get(key)
        if r is None:
            k = len(made)
            r = f"_tq_{kind}_{k}"
            while r in taken:
                k += 1
                r = f"_tq_{kind}_{k}"
            taken.add(r)
            made[key] = r
            refs[r] = key
        return r

    while i < n:
        ch = text[i]
        if ch in "'\"":
            quote = ch * 3 if text.startswith(ch * 3, i) else ch
            j = i + len(quote)
            while j < n and not text.startswith(quote, j):
                j += 2 if text[j] == "\\" else 1
            j = min(j + len(quote), n)
            out.append(text[i:j])
            i = j
        elif ch == "`":
            j = text.find("`", i + 1)
            if j < 0:
                raise SyntaxError(f"unterminated backtick-quoted name in {text!r}")
            out.append(replacement("column", text[i + 1:j]))
            i = j + 1
        elif ch == "@":
            m = _IDENTIFIER.match(text, i + 1)
            if m is None:
                raise SyntaxError(f"'@' must be followed by the name of a variable in {text!r}")
            out.append(replacement("local", m.group(1)))
            i = m.end()
        else:
            m = _WORD.match(text, i)
            j = m.end() if m else i + 1
            out.append(text[i:j])
            i = j
    return _Text("".join(out), refs)


def _statements(expr):
    """The lines of `expr` as (target column or None, expression with its references)."""
    if not isinstance(expr, str):
        raise TypeError(f"expression must be a str, not {type(expr).__name__}")
    lines = [line for line in expr.strip().splitlines() if line.strip()]
    if not lines:
        raise ValueError("expression is empty")
    return [_statement(line.strip()) for line in lines]


@lru_cache(maxsize=256)
def _statement(line):
    rewritten = _rewrite(line)
    target = None
    text = rewritten.text
    try:
        tree = ast.parse(text, mode="exec")
    except (SyntaxError, ValueError, RecursionError, MemoryError):
        tree = None   # the language reports it, for the expression as written
    if tree is not None and len(tree.body) == 1 and isinstance(tree.body[0], ast.Assign):
        assign = tree.body[0]
        if len(assign.targets) != 1 or not isinstance(assign.targets[0], ast.Name):
            raise ValueError(f"an assignment must set one column: {line!r}")
        target = assign.targets[0].id
        kind, name = rewritten.refs.get(target, ("column", target))
        if kind != "column":
            raise ValueError(f"an assignment must set a column, not @{name}")
        target = name
        text = ast.get_source_segment(text, assign.value)
    elif tree is not None and len(tree.body) == 1 and isinstance(tree.body[0], ast.AugAssign):
        raise ValueError(f"augmented assignment is not supported: {line!r}")
    return target, _Text(text, rewritten.refs)


# ---------------------------------------------------------------------------------------
# Names

class _Scope:
    """Where `@name` is looked up: `local_dict` and `global_dict`, or the caller's frame."""

    __slots__ = ("local_dict", "global_dict")

    def __init__(self, local_dict, global_dict, frame):
        if local_dict is None and global_dict is None:
            local_dict, global_dict = frame.f_locals, frame.f_globals
        self.local_dict = local_dict if local_dict is not None else {}
        self.global_dict = global_dict if global_dict is not None else {}

    def get(self, name):
        v = self.local_dict.get(name, _expression._MISSING)
        if v is _expression._MISSING:
            v = self.global_dict.get(name, _expression._MISSING)
            if v is _expression._MISSING:
                raise NameError(f"local variable '@{name}' is not defined")
        return v


def _evaluate(frame, text, scope):
    try:
        parsed = _expression._parse(text.text)
    except (SyntaxError, ValueError) as exc:
        raise _restate(exc, text) from None
    values = {}
    labels = {}
    for name in parsed.names:
        kind, label = text.refs.get(name, ("column", name))
        if kind == "local":
            values[name] = scope.get(label)
            labels[name] = "@" + label
        else:
            values[name] = _column(frame, label, name in text.refs)
            labels[name] = label
    try:
        return _pandas.evaluate_values(parsed, values, labels)
    except (SyntaxError, ValueError, TypeError, OverflowError) as exc:
        raise _restate(exc, text) from None


def _restate(exc, text):
    """`exc` with the replacements of `@name` and backticks in its message spelt as the
    expression spells them (the language's errors quote the text that it was given)."""
    message = str(exc)
    spelt = message
    for replacement, (kind, name) in text.refs.items():
        spelt = spelt.replace(replacement, f"@{name}" if kind == "local" else f"`{name}`")
    if spelt == message:
        return exc
    try:
        new = type(exc)(spelt)
    except Exception:
        return exc
    new.__traceback__ = exc.__traceback__
    return new


def _column(frame, label, quoted):
    columns = frame.columns
    if label in columns:
        v = frame[label]
        if isinstance(v, pd.DataFrame):
            raise ValueError(f"column {label!r} is not unique")
        return v
    index = frame.index
    if not quoted and label is not None:
        if label == "index" or (index.nlevels == 1 and label == index.name):
            return index.to_series(index=index)
        if index.nlevels > 1 and label in index.names:
            return index.get_level_values(label).to_series(index=index)
    hint = "" if quoted else "; prefix the names of variables with @"
    raise NameError(f"name '{label}' is not a column{hint}")
