"""`compile` and `evaluate`: the names of a text looked up, the cache consulted, and
the inputs run, or handed by their kind to the adapter registered for it (Dask
arrays, pandas objects, masked arrays).
"""

from __future__ import annotations

import sys
from operator import itemgetter
from typing import TYPE_CHECKING, Any, Iterable, Mapping

import numpy as np

from ..compiler import dtypes as T
from ..compiler.dtypes import is_weak
from ..compiler.names import CONSTANTS
from ..config import fperrors as _fperrors
from ..config import vectormath as _vmath
from ..config.native import interpreter as _vm
from . import cache as _cache
from . import kinds as _kinds
from .build import _parse
from .cache import _HOT_SIZE, _hot, _programs
from .convert import _check_casting, _checker, _one_chunk, _scalar, _with_dtype
from .expression import Expression
from .kinds import _is_dask, _is_pandas

if TYPE_CHECKING:
    from numpy.typing import DTypeLike

_ndarray = np.ndarray
_generic = np.generic
_MISSING = object()
_getframe = sys._getframe
_short_evaluate = _vm._short_evaluate


def compile(expression: str,
            types: Mapping[str, DTypeLike] | Iterable[tuple[str, DTypeLike]] | None = None,
            ) -> Expression:
    """Compiles `expression` into an `Expression`.

    Parameters
    ----------
    expression : str
        The expression, in Python syntax (see the expression language in the user
        guide).
    types : mapping or iterable of (str, dtype) pairs, optional
        The dtype of each input, as anything `numpy.dtype` accepts, as a mapping or
        as a sequence of (name, dtype) pairs, which also fixes the order of the
        inputs. Names not listed are float64; inputs not ordered by `types` follow in
        order of first appearance in the text.

    Returns
    -------
    Expression
        The compiled expression, to call with arrays. Compiling the same text with
        the same types again returns it from the cache.

    Raises
    ------
    ExpressionError
        For an expression that the language does not accept (a `ValueError`).
    SyntaxError
        For a text that is not a Python expression.
    TypeError
        For `types` that are not a mapping or (name, dtype) pairs, a dtype that the
        interpreter does not support, or operands of types that an operation does
        not take.
    ValueError
        For an input listed twice in `types`.

    See Also
    --------
    evaluate : Compiles and evaluates in one call, with names from the caller.

    Examples
    --------
    >>> import numpy as np
    >>> import tarquil
    >>> e = tarquil.compile("a*x + y", {"a": np.float32})
    >>> e.input_names
    ('a', 'x', 'y')
    >>> e.result_type
    dtype('float64')
    >>> e(np.float32([1, 2]), np.array([3.0, 4.0]), np.array([0.5, 0.5]))
    array([3.5, 8.5])

    A sequence of pairs fixes the order of the inputs:

    >>> tarquil.compile("a - b", [("b", "int32"), ("a", "int32")]).input_names
    ('b', 'a')
    """
    parsed = _parse(expression)
    pairs = []
    listed = {}
    if types is not None:
        items = types.items() if hasattr(types, "items") else types
        for item in items:
            try:
                name, dt = item
            except (TypeError, ValueError):
                raise TypeError("types must be a mapping or a sequence of (name, dtype) pairs") from None
            if not isinstance(name, str):
                raise TypeError(f"input names must be str, not {type(name).__name__}")
            if name in listed:
                raise ValueError(f"input {name!r} is listed twice")
            listed[name] = T.check_dtype(dt, f"input {name!r}", name)
        if hasattr(types, "items"):
            order = [n for n in parsed.names]
        else:
            order = list(listed) + [n for n in parsed.names if n not in listed]
    else:
        order = list(parsed.names)
    # pi, e, inf and nan are constants unless they are listed as inputs
    order = [n for n in order if n in listed or n not in CONSTANTS]
    for n in order:
        pairs.append((n, listed.get(n, T.FLOAT64)))
    return _cache._cached(parsed.text, tuple(pairs))


# ---------------------------------------------------------------------------------------
# evaluate

def _kind(v):
    """The type of a value as the cache knows it, and the value to pass on; None for a
    Dask array or a pandas object, which stays as it is."""
    t = type(v)
    if t is float or t is int or t is complex or t is bool:
        return t, v
    if isinstance(v, (_ndarray, _generic)):
        return v.dtype, v
    for w in (bool, int, float, complex):
        if isinstance(v, w) and not isinstance(v, bool):
            return w, w(v)
    if _is_dask(v) or _is_pandas(v):
        return None, v
    a = np.asarray(v)
    return a.dtype, a


# The expression last evaluated for each text, with a getter of its inputs and a check


def _getter(names):
    if len(names) == 1:
        name, = names
        return lambda d: (d[name],)
    return itemgetter(*names)


def _lookup(names, local_dict, global_dict):
    """The values of `names`, from `local_dict` or else `global_dict` (KeyError when a
    name is in neither)."""
    values = []
    for n in names:
        v = local_dict.get(n, _MISSING)
        values.append(global_dict[n] if v is _MISSING else v)
    return tuple(values)


def evaluate(expression: str, local_dict: Mapping[str, Any] | None = None,
             global_dict: Mapping[str, Any] | None = None, *, out: np.ndarray | None = None,
             order: str = "K", casting: str = "safe", dtype: DTypeLike | None = None) -> Any:
    """Evaluates `expression` over the arrays and scalars that its names refer to, and
    returns a NumPy array, as NumPy would for the same expression.

    Names are looked up in `local_dict`, then `global_dict`; when neither is given, in
    the caller's frame (its locals, then its globals). `out`, `order` and `casting` act
    as for a NumPy ufunc; `casting` applies to the output. `dtype` is the computation
    dtype: every input is converted to it, checked under `casting`.

    Result types are NumPy's. int8, int16, uint8 and uint16 compute in 32-bit
    registers, uint32 in 64-bit ones, float16 in float32 and complex64 in complex128;
    integer results wrap as in their own type, while floating intermediates of a longer
    expression keep the wider precision. `min` and `max` propagate NaN as NumPy's do;
    a reduction over every element folds chunks of 1024 elements in order and combines
    their results pairwise (the same bits at any thread count), a reduction over one
    axis folds sequentially along it.

    A result without dimensions (a reduction over every axis, an expression of
    scalars) is a NumPy scalar, as a ufunc gives it; with `out`, `out` is returned.
    With a Dask array among the inputs the result is a Dask array, evaluated chunk by
    chunk when Dask computes it; `out` is then refused. With pandas Series among the
    inputs (or a DataFrame as `local_dict`, for its columns) the result is a Series.

    Parameters
    ----------
    expression : str
        The expression, in Python syntax (see the expression language in the user
        guide).
    local_dict, global_dict : mapping, optional
        Where the names of the expression are looked up, `local_dict` first. When
        neither is given, the caller's locals and globals.
    out : ndarray, optional
        The array to write the result into, keyword-only; it is returned.
    order : {'K', 'C', 'F', 'A'}, optional
        The memory layout of a new result, as for a NumPy ufunc.
    casting : {'safe', 'no', 'equiv', 'same_kind', 'unsafe'}, optional
        The casting allowed into `out` (and, with `dtype`, of the inputs).
    dtype : dtype, optional
        The computation dtype: every input is converted to it, checked under
        `casting`.

    Returns
    -------
    ndarray or scalar
        The result: an array, a NumPy scalar for a result without dimensions, `out`
        when it is given, a Dask array for Dask inputs, a pandas Series for Series.

    Raises
    ------
    ExpressionError
        For an expression that the language does not accept (a `ValueError`).
    SyntaxError
        For a text that is not a Python expression.
    NameError
        For a name found neither in the dictionaries nor among the constants.
    TypeError
        For an input of a dtype that the interpreter does not support, operands of
        types that an operation does not take, or a cast that `casting` does not
        allow.
    FloatingPointError
        For a floating-point error that `numpy.errstate` asks to raise.

    See Also
    --------
    compile : The compiled expression, to call repeatedly.

    Examples
    --------
    >>> import numpy as np
    >>> import tarquil
    >>> a = np.arange(5.0)
    >>> b = np.full(5, 2.0)
    >>> tarquil.evaluate("2*a + b")
    array([ 2.,  4.,  6.,  8., 10.])
    >>> tarquil.evaluate("where(a > b, a - b, 0.0)", {"a": a, "b": b})
    array([0., 0., 0., 1., 2.])

    Reductions may stand anywhere in an expression:

    >>> print(tarquil.evaluate("sum(a*b) / sum(b)"))
    2.0
    >>> tarquil.evaluate("mean(m, axis=0)", {"m": np.arange(6.0).reshape(2, 3)})
    array([1.5, 2.5, 3.5])

    Into an existing array:

    >>> out = np.empty(5)
    >>> r = tarquil.evaluate("a*a", out=out)
    >>> r is out, out
    (True, array([ 0.,  1.,  4.,  9., 16.]))
    """
    if order == "K" and casting == "safe" and dtype is None:
        # The short way in the extension: a cached expression over arrays of the cached
        # types, its names looked up there (in the caller's frame when no dict is given).
        r = _short_evaluate(expression, local_dict, global_dict, out,
                            _getframe(1) if local_dict is None and global_dict is None else None)
        if r is not None:
            if type(r) is not tuple:
                return r
            r, args = r
            if r.size:
                return _scalar(r)
            hot = _hot.get(expression)
            if hot is not None:
                return _scalar(hot[3]._empty(args, r))
    if local_dict is None and global_dict is None:
        frame = _getframe(1)
        local_dict = frame.f_locals
        global_dict = frame.f_globals
    try:
        hot = _hot.get(expression)
    except TypeError:   # unhashable, so no expression text: the parser refuses it below
        hot = None
    if dtype is not None:
        hot = None
    if hot is not None and order == "K" and casting == "safe":
        getter, check, fn, e, _ = hot
        # An out of exactly the result's type takes the result directly.
        if out is None or (type(out) is _ndarray and out.dtype == e.result_type):
            try:
                try:
                    args = getter(local_dict)
                except KeyError:
                    args = _lookup(e.input_names, local_dict, global_dict)
                ok = check(args)
            except (KeyError, TypeError, ValueError):
                ok = False
            if ok and not (e._fast and (e._reduction is None or _one_chunk(args))):
                if out is None:
                    return e(*args)     # the expression's own short ways, then the general one
                if e._fast_axis is not None:
                    r = e._fast_axis_into(args, out)
                    if r is not None:
                        return r
                ok = False
            if ok:
                if out is None:
                    r = fn(*args, ex_uses_vml=False, vector_math=_vmath._setting)
                    if r.ndim and r.size:
                        return r
                    return _scalar(e._empty(args, r) if not r.size else r)
                fn(*args, out=out, ex_uses_vml=False, vector_math=_vmath._setting)
                return out
    with _fperrors.collected():     # errors of several interpreter calls, once
        if out is not None:
            return _evaluate(expression, local_dict, global_dict, out, order, casting, dtype)
        return _scalar(_evaluate(expression, local_dict, global_dict, out, order, casting, dtype))


def _evaluate(expression, local_dict, global_dict, out, order, casting, dtype=None):
    _check_casting(casting)
    parsed = _parse(expression)
    if local_dict is None:
        local_dict = {}
    if global_dict is None:
        global_dict = {}
    key = [expression]
    args = []
    names = []
    lazy = special = False
    for name in parsed.names:
        v = local_dict.get(name, _MISSING)
        if v is _MISSING:
            v = global_dict.get(name, _MISSING)
            if v is _MISSING:
                if name in CONSTANTS:
                    continue    # the constant of that name
                raise NameError(f"name '{name}' is not defined")
        names.append(name)
        if type(v) is _ndarray:
            key.append(v.dtype)
        else:
            if isinstance(v, _ndarray):
                special = True      # a masked array or another subclass
            k, v = _kind(v)
            if k is None:
                if _is_pandas(v):
                    return _kinds.adapter("pandas").evaluate(expression, local_dict, global_dict, out, order,
                                            casting)
                k = v.dtype
                lazy = True
            key.append(k)
        args.append(v)
    if len(names) < len(parsed.names):
        key.append(tuple(names))
    if dtype is not None:
        return _cache._cached(parsed.text, _with_dtype(tuple(zip(names, key[1:])), dtype)) \
            ._call(args, {"out": out, "order": order, "casting": casting})
    key = tuple(key)
    e = _programs.get(key)
    if e is None:
        pairs = []
        for name, k in zip(names, key[1:]):
            pairs.append((name, k if is_weak(k) else T.check_dtype(k, f"input {name!r}", name)))
        e = _cache._build(parsed.text, tuple(pairs))
        _programs.put(key, e)
    if lazy:
        return e._evaluate_lazy(args, out, order, casting)
    if special:
        return e._call(args, {"out": out, "order": order, "casting": casting})
    if e._fast or e._fast_axis is not None or e._plain:
        if len(_hot) >= _HOT_SIZE:
            _hot.clear()
        if len(names) == len(parsed.names):
            short = e._short
            if short is not None:
                short = (short[0], tuple(key[1:]), short[2], tuple(parsed.names), e.result_type)
            _hot[expression] = (_getter(parsed.names), _checker(key[1:]), getattr(e, "_fn", None), e, short)
        if (e._fast and out is None and order == "K" and casting == "safe"
                and (e._reduction is None or _one_chunk(args))):
            r = e._fn(*args, ex_uses_vml=False, vector_math=_vmath._setting)
            if r.size == 0:
                return e._empty(args, r)
            return r
    return e._run_general(e._slots(args), args, out, order, casting)
