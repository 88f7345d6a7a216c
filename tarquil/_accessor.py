"""The `DataFrame.tarquil` accessor: `eval` and `query` in pandas' conventions.

Names are the frame's columns (and `index`, or the index's name, for its labels);
`@name` refers to a variable of the caller (or of `local_dict` and `global_dict`), and
backticks quote column names that are not identifiers (`` `my col` ``). Both are
replaced by identifiers before the text reaches the language, which parses it with
`ast` and never runs it; a replacement is no word of the text, so it stands for nothing
else.

`eval("d = a*b")` returns a copy of the frame with the column set; several lines, each
an assignment, set columns in turn, each line seeing the columns set before it. `query`
returns the rows where the expression holds, as `df.query` gives them; for frames of one
NumPy dtype the rows are gathered on Tarquil's threads (`_filter`).
"""

import ast
import os
import re
import sys
import threading
from concurrent.futures import ThreadPoolExecutor
from functools import lru_cache

import numpy as np
import pandas as pd

from . import _pandas
from . import expression as _expression
from . import threads as _threads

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
            return _filter(frame, mask.to_numpy())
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


# ---------------------------------------------------------------------------------------
# Selecting rows

# Rows are gathered on threads when the columns hold at least two of these: below that,
# the frame is mostly in cache, and pandas' own selection in one thread is as fast.
_BYTES_PER_THREAD = 16 << 20
# Gathering rows is bound by memory, and each step takes the GIL for a moment: beyond a
# few threads they queue for it and lose more than the extra bandwidth gains.
_MAX_THREADS = 8
_pool = None
_pool_size = 0
_pool_lock = threading.Lock()


def _executor(n):
    """A pool of at least `n` threads, made on first use."""
    global _pool, _pool_size
    with _pool_lock:
        if _pool is None or _pool_size < n:
            old = _pool
            _pool, _pool_size = ThreadPoolExecutor(n, thread_name_prefix="tarquil-rows"), n
            if old is not None:
                old.shutdown(wait=False)
        return _pool


def _forget_pool():
    # A child made by fork has none of the pool's threads: it makes a pool of its own.
    global _pool, _pool_size, _pool_lock
    _pool, _pool_size, _pool_lock = None, 0, threading.Lock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_pool)


def _filter(frame, mask):
    """`frame[mask]` for a bool array `mask`: for a frame whose columns share one NumPy
    dtype, with a numeric or plain index, the rows are found and gathered in chunks on
    several threads; any other frame is left to pandas."""
    n = len(mask)
    dtypes = set(frame.dtypes)
    if type(frame) is not pd.DataFrame or len(dtypes) != 1:
        return frame[mask]
    dt, = dtypes
    if not isinstance(dt, np.dtype) or dt.kind not in "biufc":
        return frame[mask]
    threads = min(_threads.get_num_threads(), _MAX_THREADS,
                  n * frame.shape[1] * dt.itemsize // _BYTES_PER_THREAD)
    if threads < 2:
        return frame[mask]
    index = frame.index
    if isinstance(index, pd.RangeIndex):
        labels = None
    elif type(index) is pd.Index and isinstance(index.dtype, np.dtype) \
            and index.dtype.kind in "iuf" and index.dtype.itemsize == 8:
        labels = index.to_numpy()
    else:
        return frame[mask]
    columns = [frame.iloc[:, j].to_numpy() for j in range(frame.shape[1])]
    pool = _executor(threads)
    # Two parts a thread: the rows of each part are counted, then found and gathered in
    # one task, while its row numbers are in cache. For a RangeIndex from 0 by 1 the
    # labels are the row numbers, written once and read by the gathers.
    parts = 2 * threads
    bounds = [n * k // parts for k in range(parts + 1)]
    counts = pool.map(lambda k: np.count_nonzero(mask[bounds[k]:bounds[k + 1]]), range(parts))
    starts = np.concatenate([[0], np.cumsum(list(counts))]).astype(np.intp)
    total = int(starts[-1])
    values = np.empty((total, len(columns)), dt, order="F")
    kept = np.empty(total, np.int64 if labels is None else labels.dtype)
    positions = labels is None and index.start == 0 and index.step == 1

    def gather(k):
        lo, first, last = bounds[k], starts[k], starts[k + 1]
        r = np.flatnonzero(mask[lo:bounds[k + 1]])
        if positions:
            r = np.add(r, lo, out=kept[first:last])
        else:
            r += lo
        for j, col in enumerate(columns):
            np.take(col, r, out=values[first:last, j])
        if labels is not None:
            np.take(labels, r, out=kept[first:last])
        elif not positions:
            np.multiply(r, index.step, out=kept[first:last])
            kept[first:last] += index.start

    list(pool.map(gather, range(parts)))
    result = pd.DataFrame(values, index=pd.Index(kept, name=index.name, copy=False),
                          columns=frame.columns, copy=False)
    return result.__finalize__(frame)
