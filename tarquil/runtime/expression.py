"""The `Expression` type: a compiled expression bound to its inputs and run.

A call binds the inputs (by position or name), converts them to the declared types,
computes the weak scalars and runs the program, by the short ways where they apply;
reductions are completed in `reducing`. Inputs of other kinds go to their adapter
(`kinds`). Compilation and the cache of compiled expressions are in `build` and
`cache`, which build on this module.
"""

from __future__ import annotations

from typing import Any

import numpy as np

from ..compiler import codegen
from ..compiler import dtypes as T
from ..compiler.dtypes import is_weak
from ..config import fperrors as _fperrors
from ..config import vectormath as _vmath
from ..config.native import interpreter as _vm
from . import folds
from . import kinds
from . import native as _native
from .convert import (_broadcast_shape, _check_casting, _checker, _convert_input, _layout,
                      _one_chunk, _one_shape, _plain_axis_inputs, _scalar, _with_dtype)
from .reducing import Reducing
from .scalars import _converter, _operand, _scalar_steps

_ndarray = np.ndarray
_MISSING = object()
_short_call = _vm._short_call


class Expression(Reducing):
    """A compiled expression. Call it with arrays (by position in `input_names` order,
    or by name) plus optional `out`, `order` and `casting`, as a NumPy ufunc; inputs of
    other dtypes than `input_types` are cast under `casting`.

    `input_names`, `input_types` and `result_type` describe it, `disassemble()` lists
    its program, and it pickles as its text and input types. With a Dask array among
    the inputs, a call returns a Dask array.

    Expressions are made by `compile` (and, behind the scenes, by `evaluate`), not
    directly.

    Attributes
    ----------
    text : str
        The expression's text.
    input_names : tuple of str
        The names of the inputs, in the order of positional arguments.
    input_types : tuple of dtype
        The dtype of each input.
    result_type : dtype
        The dtype of the result.

    See Also
    --------
    compile : Makes an `Expression`.

    Examples
    --------
    >>> import pickle
    >>> import numpy as np
    >>> import tarquil
    >>> e = tarquil.compile("x**2 + y", {"x": np.int32, "y": np.int32})
    >>> e
    <tarquil.Expression 'x**2 + y' (x: int32, y: int32) -> int32>
    >>> e(np.arange(4, dtype=np.int32), np.ones(4, dtype=np.int32))
    array([ 1,  2,  5, 10], dtype=int32)
    >>> pickle.loads(pickle.dumps(e)) is e
    True
    """

    __slots__ = ("text", "input_names", "input_types", "result_type", "_code", "_fn",
                 "_fast", "_result_char", "_reduction", "_axis", "_by_ndim", "_nan_root",
                 "_slot_source", "_steps", "_converters", "_constant",
                 "_scalars", "_nan_fns", "_check", "_chunk_fns", "_fast_axis", "_remake", "_loops",
                 "_short", "_short_out", "_plain",
                 "__weakref__")

    # Compiles (text, pairs) through the cache of compiled expressions: set by
    # `runtime.cache`, which builds on this module. Pickles name it.
    _compiled: Any = None

    def __init__(self, text, names, types, result_type, code, reduction, axis, nan_root):
        self.text = text
        self.input_names = tuple(names)
        self.input_types = tuple(types)
        self.result_type = result_type
        self._code = code
        self._result_char = code.result_char
        self._reduction = reduction
        self._axis = axis
        self._by_ndim = {}
        self._nan_root = nan_root
        self._nan_fns = {}
        self._chunk_fns = None
        self._remake = None     # (the reduction in another dtype, the dtype of its values)
        self._loops = {}
        self._constant = not code.slots
        self._fn = code.make() if axis is None or axis >= 0 else None
        if reduction is None and code.slots:
            _native.arm(self._fn)
        if nan_root is not None and self._fn is not None:
            # The NaN pass completes the result after the call: its errors wait for it.
            self._fn.fp_error_handler = _fperrors.defer
        position = {n: k for k, n in enumerate(self.input_names)}
        self._slot_source = [position[s.name] if s.source is None else None for s in code.slots]
        self._steps, places = _scalar_steps(code.slots, position)
        self._scalars = any(s.source is not None for s in code.slots)
        self._converters = [
            None if s.source is None else (places[k], _converter(s.dtype, s.mode))
            for k, s in enumerate(code.slots)]
        comp = T.DTYPE_OF_CHAR[code.result_char]
        direct_args = self._slot_source == list(range(len(self.input_names)))
        # The interpreter object alone gives the result: element-wise programs whose
        # result is computed in its own type, and reductions over every axis that need
        # no NaN pass (an empty input's result is then made by _empty).
        self._fast = (direct_args and not self._constant
                      and (result_type == comp or result_type.kind == "S")
                      and (reduction is None or (axis is None and nan_root is None)))
        # Reductions over one (non-negative) axis of inputs of one shape with two
        # dimensions or more: the interpreter object's result, with the NaN pass.
        self._fast_axis = (axis if direct_args and not self._constant and result_type == comp
                           and reduction is not None and axis is not None and axis >= 0 else None)
        if self.input_types and not any(map(is_weak, self.input_types)):
            self._check = _checker(self.input_types)
        else:
            self._fast = False
            self._fast_axis = None
        # The short way of a call in the extension (interpreter._short_call): the
        # interpreter object, the input types and the largest input size that it takes
        # as one call (a full reduction folds one chunk there); with out=, only an
        # element-wise result of a type other than bytes.
        self._short = ((self._fn, self.input_types, -1 if reduction is None else folds.CHUNK)
                       if self._fast else None)
        self._short_out = self._fast and reduction is None and result_type.kind != "S"
        # Reductions with options and expressions of several steps have a plain way for
        # arrays of the input types (theirs, in runtime.reductions).
        self._plain = False

    # -- description ------------------------------------------------------------------

    def __repr__(self):
        args = ", ".join(f"{n}: {T.describe(t)}" for n, t in zip(self.input_names, self.input_types))
        return f"<tarquil.Expression {self.text!r} ({args}) -> {self.result_type}>"

    def disassemble(self) -> str:
        """A listing of the program: registers (inputs, constants, temporaries) and
        instructions with opcode names and register numbers; for an element-wise
        program, whether it runs as native code or on the interpreter.

        Returns
        -------
        str
            The listing: a title line, one line per register (number, type character,
            role) and one per instruction (byte offset, opcode, registers). An
            expression with reductions inside lists the program of every step. An
            element-wise program's last line says how it runs: on native code, on the
            interpreter until it has evaluated enough elements, or on the interpreter
            and why.

        Examples
        --------
        >>> import tarquil
        >>> print(tarquil.compile("a*b + 1").disassemble())  # doctest: +ELLIPSIS
        expression 'a*b + 1' -> float64 (computed as 'd')
          r0    d  result
          r1    d  a
          r2    d  b
          r3    d  1.0
          r4    d  temporary
          0000  mul_ddd      r4, r1, r2
          0004  add_ddd      r0, r4, r3
          runs on the interpreter...
        """
        title = (f"expression {self.text!r} -> {self.result_type} "
                 f"(computed as '{self._result_char}')")
        listing = codegen.disassemble(self._code, title)
        if self._reduction is None and not self._constant:
            listing += f"\n  runs on {_native.status(self._fn)}"
        return listing

    def __reduce__(self):
        return (Expression._compiled, (self.text, tuple(zip(self.input_names, self.input_types))))

    # -- calling ----------------------------------------------------------------------

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        """Evaluates the expression: inputs by position (in `input_names` order) or by
        name, and the keywords `out`, `order`, `casting` and `dtype` as for a NumPy
        ufunc (`dtype` converts every input to that dtype, checked under `casting`). A
        result without dimensions is a NumPy scalar, unless it went to `out`.

        Parameters
        ----------
        *args : array_like
            The inputs by position, in `input_names` order.
        **kwargs
            The inputs by name, and the keywords `out` (an array to write the result
            into), `order` (the layout of a new result), `casting` (the casting
            allowed into `out` and of inputs of other dtypes than `input_types`;
            default 'safe') and `dtype` (the computation dtype).

        Returns
        -------
        ndarray or scalar
            The result, as for `evaluate`.

        Raises
        ------
        TypeError
            For missing, unexpected or repeated inputs, or an input that `casting`
            does not allow to convert.

        Examples
        --------
        >>> import numpy as np
        >>> import tarquil
        >>> e = tarquil.compile("a - b")
        >>> e(np.array([3.0, 4.0]), b=np.array([1.0, 1.0]))
        array([2., 3.])
        >>> e(np.int64([3, 4]), np.int64([1, 1]), casting="unsafe")
        array([2., 3.])
        """
        short = self._short
        if short is not None:
            if not kwargs:
                r = _short_call(short, args, None)
                if r is not None:
                    if type(r) is not tuple:
                        return r
                    r = r[0]
                    return _scalar(self._empty(args, r) if not r.size else r)
            elif self._short_out and len(kwargs) == 1:
                out = kwargs.get("out")
                rt = self.result_type
                if type(out) is _ndarray and (out.dtype is rt or out.dtype == rt):
                    r = _short_call(short, args, out)
                    if r is not None:
                        return r
        if len(kwargs) == 1 and self._fast and self._reduction is None and "out" in kwargs:
            # The short way into an out of the result's dtype, for inputs that the
            # interpreter object takes as they are: the call that the long way makes (a
            # read-only or misshapen out is refused there as it is here).
            out = kwargs["out"]
            rt = self.result_type
            if type(out) is _ndarray and (out.dtype is rt or out.dtype == rt) and rt.kind != "S":
                try:
                    ok = self._check(args)
                except ValueError:
                    ok = False
                if ok:
                    self._fn(*args, out=out, ex_uses_vml=False, vector_math=_vmath._setting)
                    return out
        elif len(kwargs) == 1 and self._fast_axis is not None and "out" in kwargs:
            try:
                ok = self._check(args)
            except ValueError:
                ok = False
            if ok:
                r = self._fast_axis_into(args, kwargs["out"])
                if r is not None:
                    return r
        elif not kwargs and (self._fast or self._fast_axis is not None):
            try:
                ok = self._check(args)
            except ValueError:
                ok = False
            if ok and self._fast_axis is not None:
                if _plain_axis_inputs(args, self._fast_axis):
                    try:
                        r = self._fn(*args, ex_uses_vml=False, vector_math=_vmath._setting)
                    except _fperrors.Deferred:
                        # errors to report: computed again the general way below, which
                        # reports them once the result is complete
                        pass
                    else:
                        if self._nan_root is not None:
                            self._fix_nan(r, args, self._fast_axis)
                        return r
            elif ok and (self._reduction is None or _one_chunk(args)):
                r = self._fn(*args, ex_uses_vml=False, vector_math=_vmath._setting)
                if r.ndim and r.size:
                    return r
                return _scalar(self._empty(args, r) if not r.size else r)
            elif ok and _one_shape(args):
                with _fperrors.collected():
                    r = self._reduce_in_chunks(args, args[0].shape, "K")
                if r is not None:
                    return _scalar(r)
        with _fperrors.collected():     # errors of several interpreter calls, once
            if kwargs.get("out") is not None:
                return self._call(args, kwargs)
            return _scalar(self._call(args, kwargs))

    def _fast_axis_into(self, args, out):
        """The short way of a reduction over one axis into `out`, of the result's type
        and shape, for inputs that the interpreter object takes as they are (checked
        already); None where it does not apply."""
        ax = self._fast_axis
        if type(out) is not _ndarray or out.dtype != self.result_type or not _plain_axis_inputs(args, ax):
            return None
        shape = args[0].shape
        if out.shape != shape[:ax] + shape[ax + 1:]:
            return None
        try:
            self._fn(*args, out=out, ex_uses_vml=False, vector_math=_vmath._setting)
        except _fperrors.Deferred as pending:
            # out holds the folds: complete it, then report (and maybe raise)
            if self._nan_root is not None:
                self._fix_nan(out, args, ax)
            _fperrors.report(pending.errors)
            return out
        if self._nan_root is not None:
            self._fix_nan(out, args, ax)
        return out

    def _call(self, args, kwargs):
        out = kwargs.pop("out", None)
        order = kwargs.pop("order", "K")
        casting = kwargs.pop("casting", "safe")
        _check_casting(casting)
        dtype = kwargs.pop("dtype", None)
        if dtype is not None:
            e = Expression._compiled(self.text, _with_dtype(tuple(zip(self.input_names, self.input_types)),
                                               dtype))
            kwargs.update(out=out, order=order, casting=casting)
            return e._call(args, kwargs)
        if kwargs or len(args) != len(self.input_names):
            args = self._bind(args, kwargs)
        if any(type(a) is not _ndarray and isinstance(a, _ndarray) for a in args):
            # masked arrays and other ndarray subclasses
            return kinds.adapter("masked").call(lambda a, o: self._call(a, {"out": o, "order": order,
                                                            "casting": casting}),
                                args, self.input_names, self._reduction, out)
        types = self.input_types
        for a, t in zip(args, types):
            if type(a) is not _ndarray or a.dtype != t:
                if kinds._any_dask(args):
                    return kinds.adapter("dask").call(self, args, out, order, casting)
                if kinds._any_pandas(args):
                    return kinds.adapter("pandas").call(self, args, out, order, casting)
                args = self._convert(args, casting)
                return self._run(args, out, order, casting, True)
        return self._run(args, out, order, casting, False)

    def _evaluate_lazy(self, args, out, order, casting):
        """evaluate() with a Dask array among the inputs."""
        return kinds.adapter("dask").evaluate(self, args, out, order, casting)

    def _bind(self, args, named):
        names = self.input_names
        if len(args) > len(names):
            raise TypeError(f"expression takes {len(names)} inputs, {len(args)} given")
        values = list(args) + [_MISSING] * (len(names) - len(args))
        for key, v in named.items():
            try:
                k = names.index(key)
            except ValueError:
                raise TypeError(f"unexpected input {key!r}; the inputs are {names}") from None
            if values[k] is not _MISSING:
                raise TypeError(f"input {key!r} given twice")
            values[k] = v
        missing = [n for n, v in zip(names, values) if v is _MISSING]
        if missing:
            raise TypeError(f"missing input{'s' * (len(missing) > 1)}: {', '.join(missing)}")
        return values

    def _convert(self, args, casting):
        """Inputs as values of the declared types, cast under `casting`."""
        return [_convert_input(a, t, name, casting)
                for a, t, name in zip(args, self.input_types, self.input_names)]

    def _slots(self, args):
        """The interpreter's inputs: named inputs and weak scalars computed from them."""
        if not self._scalars:
            return [args[p] for p in self._slot_source]
        vals = []
        for op, operands in self._steps:
            vals.append(op(*[_operand(k, p, args, vals) for k, p in operands]))
        result = []
        for src, conv in zip(self._slot_source, self._converters):
            if src is not None:
                result.append(args[src])
            else:
                (k, p), fn = conv
                v = _operand(k, p, args, vals)
                result.append(fn(v) if fn is not None else v)
        return result

    def _run(self, args, out, order, casting, checked):
        if (self._fast and out is None and order == "K" and (casting == "safe" or checked)
                and (self._reduction is None or _one_chunk(args))):
            r = self._fn(*args, ex_uses_vml=False, vector_math=_vmath._setting) if not checked else \
                self._fn(*args, casting="unsafe", ex_uses_vml=False, vector_math=_vmath._setting)
            if r.size == 0:
                return self._empty(args, r)
            return r
        return self._run_general(self._slots(args), args, out, order, casting)

    def _run_general(self, slots, args, out, order, casting):
        rt = self.result_type
        comp = T.DTYPE_OF_CHAR[self._result_char]
        e = self._checked_out(out, casting)
        if e is not None:
            return e._reduce(e._slots(args), args, out, order)
        if self._reduction is not None:
            return self._reduce(slots, args, out, order)
        if self._constant:
            r = self._fn(ex_uses_vml=False, vector_math=_vmath._setting)
            if rt != comp and rt.kind != "S":
                with np.errstate(all="ignore"):
                    r = r.astype(rt)
            if out is None:
                return r
            np.copyto(out, r, casting="unsafe")
            return out
        fn = self._fn
        if rt == comp or rt.kind == "S" or (out is not None and out.dtype == rt):
            r = fn(*slots, out=out, order=order, casting="unsafe", ex_uses_vml=False,
                   vector_math=_vmath._setting)
            if out is not None:
                return out
            if r.size == 0:
                return self._empty(args, r)
            return r
        # The result is computed in a wider type than its own: the output cast rounds or
        # wraps it into a result array of its type.
        shape = _broadcast_shape([np.shape(a) for a in slots])
        res = np.empty(shape, rt, order=_layout(order, slots))
        fn(*slots, out=res, order=order, casting="unsafe", ex_uses_vml=False, vector_math=_vmath._setting)
        if out is None:
            return res
        np.copyto(out, res, casting="unsafe")
        return out

    def _empty(self, args, r):
        if self._reduction is not None:
            return self._reduce(self._slots(args), args, None, "K")
        shape = _broadcast_shape([np.shape(a) for a in args])
        if r.shape == shape and r.dtype == self.result_type:
            return r
        return np.empty(shape, self.result_type)
