"""Expressions over pandas Series and DataFrames.

`evaluate` comes here when a name refers to a pandas object (a DataFrame given as
`local_dict` supplies its columns), and `Expression` calls when an input is a Series;
this module is imported only then, or by the `DataFrame.tarquil` accessor.

Series are aligned as pandas aligns them in arithmetic: when their indexes differ, every
input is reindexed on the union of the indexes, with missing values where an input has
no label (NaN for float and integer Series, as pandas gives them; a Series that cannot
hold NaN is refused). Indexes with repeated labels cannot be aligned and are refused
unless they are all equal. The result is a Series on that index, named as pandas names
the result of an operation (the inputs' name when they all share it), or, for a
reduction, a scalar.

Columns of NumPy's numeric and bool dtypes are evaluated as they are. The nullable
dtypes (`Int8` to `UInt64`, `Float32`, `Float64`, `boolean`) are evaluated on their
values, and the result is missing wherever an input is missing, in the nullable dtype of
the result's NumPy dtype, as pandas' arithmetic gives it (with NaN results missing too
where pandas makes them so). Where pandas makes a missing
value disappear (Kleene logic in `&`, `|`, `and`, `or`; `1 ** NA` and `NA ** 0`),
inputs with missing values are refused, as they are in reductions. Other dtypes (object,
strings, categoricals, dates and times, Arrow-backed columns) raise TypeError naming the
input.
"""

import ast
from functools import reduce

import numpy as np
import pandas as pd

from ..compiler import dtypes as T
from ..runtime import evaluate as _expression
from ..compiler.language import parse

_SERIES = pd.Series
_MASKED = (pd.arrays.IntegerArray, pd.arrays.FloatingArray, pd.arrays.BooleanArray)
_NO_NAME = object()
_MISSING = _expression._MISSING


# ---------------------------------------------------------------------------------------
# Entry points

def evaluate(expression, local_dict, global_dict, out, order, casting):
    """`tarquil.evaluate` with Series among the values of the names."""
    parsed = _expression._parse(expression)
    values = values_of(parsed, local_dict, global_dict)
    return evaluate_values(parsed, values, out=out, order=order, casting=casting)


def values_of(parsed, local_dict, global_dict):
    """The values of the names of `parsed`, from `local_dict`, then `global_dict`."""
    if global_dict is None:
        global_dict = {}
    values = {}
    for name in parsed.names:
        v = local_dict.get(name, _MISSING) if local_dict is not None else _MISSING
        if v is _MISSING:
            v = global_dict.get(name, _MISSING)
            if v is _MISSING:
                raise NameError(f"name '{name}' is not defined")
        values[name] = v
    return values


def call(e, args, out, order, casting):
    """A call of the `Expression` `e` with bound `args`, some of them Series."""
    prepared = _Inputs(parse(e.text), dict(zip(e.input_names, args)))
    prepared.check_out(out)
    r = e(*[prepared.values[n] for n in e.input_names], out=out, order=order,
          casting=casting)
    return prepared.wrap(r, out)


def evaluate_values(parsed, values, labels=None, out=None, order="K", casting="safe"):
    """The expression `parsed` (a parsed text) over `values`, a dict of its names to
    Series, arrays and scalars; a Series, a scalar for a reduction, or an array when no
    Series result can be made. `labels` maps names to what errors call them."""
    prepared = _Inputs(parsed, values, labels)
    prepared.check_out(out)
    r = _expression.evaluate(parsed.text, prepared.values, {}, out=out, order=order,
                             casting=casting)
    return prepared.wrap(r, out)


# ---------------------------------------------------------------------------------------
# Inputs

class _Inputs:
    """The inputs of one evaluation as NumPy arrays, with the index, name and missing
    values that the result takes from them."""

    __slots__ = ("parsed", "values", "index", "name", "mask", "reduction")

    def __init__(self, parsed, values, labels=None):
        """`labels` maps input names to the names that errors call them by."""
        self.parsed = parsed
        labels = labels or {}
        self.reduction = parsed.reduction
        series = {}
        plain = {}
        for name, v in values.items():
            if isinstance(v, pd.DataFrame):
                raise TypeError(f"input {labels.get(name, name)!r} is a DataFrame, which the "
                                f"interpreter does not take; pandas computes with it")
            if isinstance(v, pd.Index):
                v = v.to_series(index=v)
            if isinstance(v, _SERIES):
                series[name] = v
            else:
                if _expression._is_dask(v):
                    raise TypeError(f"input {labels.get(name, name)!r} is a Dask array; Dask "
                                    f"arrays and pandas objects cannot be mixed")
                plain[name] = v
        self.index = _aligned(series, labels) if series else None
        self.name = _result_name(series.values())
        masks = []
        arrays = {}
        for name, s in series.items():
            dt = s.dtype
            same = s.index is self.index or s.index.equals(self.index)
            if same and isinstance(dt, np.dtype) and dt.kind in "biufc":
                arrays[name] = s.to_numpy()     # the common case, without its label
                continue
            label = labels.get(name, name)
            if not same:
                aligned = s.reindex(self.index)
                if aligned.dtype == object and s.dtype != object:
                    raise TypeError(f"input {label!r} of dtype {s.dtype} lacks labels of the "
                                    f"other inputs and cannot hold the missing values that "
                                    f"aligning it would give; align the inputs first")
                s = aligned
            data, mask = _column(label, s)
            arrays[name] = data
            if mask is not None:
                masks.append((label, mask))
        self.mask = self._missing(masks)
        self.values = {n: arrays[n] if n in arrays else plain[n] for n in values}

    def _missing(self, masks):
        """The missing values of the result (None without nullable inputs); inputs with
        missing values are refused where pandas would not propagate them."""
        if not masks:
            return None
        missing = [name for name, m in masks if m.any()]
        if missing:
            names = ", ".join(repr(n) for n in missing)
            if self.reduction is not None:
                raise TypeError(f"{self.reduction}() over missing values (in {names}) is not "
                                f"supported; fill them (fillna) or drop them first")
            op = _unpropagated(self.parsed.body)
            if op is not None:
                raise TypeError(f"{op} over missing values (in {names}) is not supported: "
                                f"pandas does not propagate missing values there; fill them "
                                f"(fillna) first")
        mask = masks[0][1]
        for _, m in masks[1:]:
            mask = mask | m
        return mask

    def check_out(self, out):
        if out is not None and self.mask is not None:
            raise ValueError("out= cannot be used with nullable inputs: the result is a "
                             "nullable Series")

    def wrap(self, r, out):
        """The result `r` of the evaluation as a Series on the inputs' index."""
        index = self.index
        if index is None:
            return r
        if self.reduction is not None or np.ndim(r) == 0:
            if isinstance(r, np.ndarray):
                r = r[()]
            return r
        if not isinstance(r, np.ndarray) or r.shape != (len(index),):
            return r
        name = None if self.name is _NO_NAME else self.name
        if self.mask is None:
            return _SERIES(r, index=index, name=name, copy=False)
        return _SERIES(_nullable(r, self.mask), index=index, name=name, copy=False)


def _aligned(series, labels):
    """The index that the Series are aligned on: theirs when they are all equal, or else
    the union of them, as pandas' arithmetic aligns them."""
    indexes = [s.index for s in series.values()]
    first = indexes[0]
    if all(ix is first or ix.equals(first) for ix in indexes[1:]):
        return first
    repeated = [labels.get(n, n) for n, s in series.items() if not s.index.is_unique]
    if repeated:
        names = ", ".join(repr(n) for n in repeated)
        raise ValueError(f"cannot align Series whose indexes differ when an index has repeated "
                         f"labels (in {names}); reindex them first")
    return reduce(lambda a, b: a.union(b), indexes)


def _result_name(series):
    """pandas' name of the result: the name that every Series input has, else None."""
    name = _NO_NAME
    for s in series:
        if name is _NO_NAME:
            name = s.name
        elif not (s.name is name or s.name == name):
            return None
    return name


_NULLABLE = ", and the nullable Int8 to Int64, UInt8 to UInt32, Float32, Float64 and boolean columns"


def _column(name, s):
    """The values of the Series `s` as a NumPy array, and its missing values (None for a
    NumPy dtype)."""
    dt = s.dtype
    if isinstance(dt, np.dtype):
        if dt.kind not in "biufc":
            raise T.unsupported_dtype(dt, f"input {name!r}", name)
        return s.to_numpy(), None
    arr = s.array
    if isinstance(arr, _MASKED):
        npdt = dt.numpy_dtype
        return arr.to_numpy(dtype=npdt, na_value=npdt.type(npdt.kind != "b")), \
            np.asarray(arr.isna())
    raise T.unsupported_dtype(dt, f"input {name!r}", name, _NULLABLE)


def _nullable(r, mask):
    """The NumPy result `r` with missing values where `mask` holds, in the nullable dtype
    that pandas gives for values of `r`'s dtype."""
    k = r.dtype.kind
    if k == "b":
        return pd.arrays.BooleanArray(r, mask)
    if k in "iu":
        return pd.arrays.IntegerArray(r, mask)
    if k == "f" and r.dtype.itemsize >= 4:
        if _nan_is_missing():
            mask = mask | np.isnan(r)
        return pd.arrays.FloatingArray(r, mask)
    raise TypeError(f"a result of dtype {r.dtype} has no nullable pandas dtype; convert the "
                    f"nullable inputs (astype) first")


_PROBE = np.zeros(1)


def _nan_is_missing():
    """Whether pandas' arithmetic on nullable floats turns NaN into a missing value (as
    pandas 3 does unless `future.distinguish_nan_and_na` is set) or keeps it."""
    with np.errstate(all="ignore"):
        return bool(pd.isna((pd.arrays.FloatingArray(_PROBE, _PROBE != 0) / 0)[0]))


_LOGICAL = {ast.BitAnd: "'&'", ast.BitOr: "'|'", ast.Pow: "'**'"}


def _unpropagated(body):
    """The first operation in the syntax tree `body` for which pandas does not always give
    a missing result from a missing input, or None."""
    for node in ast.walk(body):
        if isinstance(node, ast.BoolOp):
            return "'and'" if isinstance(node.op, ast.And) else "'or'"
        if isinstance(node, ast.BinOp) and type(node.op) in _LOGICAL:
            return _LOGICAL[type(node.op)]
        if isinstance(node, ast.Call) and isinstance(node.func, ast.Name) \
                and node.func.id == "pow":
            return "pow()"
    return None
