"""Compiled expressions: `compile`, `evaluate` and the `Expression` type.

Compilation parses the text (`language`), builds the typed graph for the input types,
generates a program (`codegen`) and wraps it in a `tarquil.Tarquil` object. Compiled
expressions are kept in an LRU cache keyed by the text, the input types and the
reduction axis, so that `evaluate` of an expression seen before costs a look-up.
"""

from __future__ import annotations

import ast
import os
import sys
import threading
from collections import OrderedDict
from operator import itemgetter
from typing import TYPE_CHECKING, Any, Iterable, Mapping

import numpy as np

from . import codegen
from . import folds
from . import fperrors as _fperrors
from . import threads as _threads
from . import vectormath as _vmath
from . import dtypes as T
from .dtypes import is_weak
from .language import (CONSTANTS, Builder, Node, Parsed, _reduction_arguments, bounded, const,
                       int_out_of_bounds, parse, wrapped_int)

if TYPE_CHECKING:
    from numpy.typing import DTypeLike

try:
    from numpy.exceptions import AxisError
except ImportError:  # NumPy before 1.25
    AxisError = np.AxisError  # type: ignore[misc, attr-defined]

CACHE_SIZE = 256
_ndarray = np.ndarray
# The far-side infinity of a minimum or maximum and the NaN-ignoring reduction that
# finds it in a result.
_FAR = {"max": (np.fmax.reduce, np.inf), "min": (np.fmin.reduce, -np.inf)}
_generic = np.generic
_MISSING = object()
_CASTINGS = ("no", "equiv", "safe", "same_kind", "unsafe")


def _check_casting(casting):
    if casting not in _CASTINGS:
        raise ValueError("casting must be one of 'no', 'equiv', 'safe', 'same_kind', "
                         "or 'unsafe'")


def _scalar(r):
    """The result as a ufunc gives it: a zero-dimensional array becomes its NumPy
    scalar (used only where no `out` was given), of NumPy's own scalar type for its
    dtype (numpy.int64, not the equal numpy.longlong that the interpreter gives)."""
    if type(r) is not _ndarray or r.ndim:
        return r
    dt = r.dtype
    own = np.dtype(dt.str)
    if own.type is not dt.type:
        r = r.view(own)
    return r[()]


# ---------------------------------------------------------------------------------------
# Caches

class _LRU:
    def __init__(self, size):
        self.size = size
        self.data = OrderedDict()
        self.lock = threading.Lock()
        # A child forked while another thread held the lock finds it free.
        os.register_at_fork(after_in_child=self._new_lock)

    def _new_lock(self):
        self.lock = threading.Lock()

    def get(self, key):
        data = self.data
        value = data.get(key)
        if value is not None:
            try:
                data.move_to_end(key)
            except KeyError:  # evicted meanwhile by another thread
                pass
        return value

    def put(self, key, value):
        with self.lock:
            self.data[key] = value
            self.data.move_to_end(key)
            while len(self.data) > self.size:
                self.data.popitem(last=False)

    def clear(self):
        with self.lock:
            self.data.clear()


_programs = _LRU(CACHE_SIZE)
_parsed = _LRU(4 * CACHE_SIZE)


def clear_cache() -> None:
    """Forgets every cached compiled expression."""
    _programs.clear()
    _parsed.clear()
    _hot.clear()


def _parse(text):
    try:
        p = _parsed.get(text)
    except TypeError:   # unhashable, so no expression text: the parser says what it takes
        p = None
    if p is None:
        p = parse(text)
        _parsed.put(text, p)
    return p


# ---------------------------------------------------------------------------------------
# Folding constants in the interpreter itself

def _fold(node):
    try:
        code = codegen.generate(node)
    except (TypeError, ValueError):
        return None
    if code.slots:
        return None
    try:
        value = code.make()()
    except RuntimeError:
        return None
    with np.errstate(all="ignore"):
        value = value.astype(node.type)[()]
    return const(value, node.type)


# ---------------------------------------------------------------------------------------
# Weak Python scalars at call time

def _scalar_steps(slots, position):
    """A flat program that computes the weak scalars of the slots from the inputs.

    Operands are (0, input position), (1, constant) or (2, earlier step); returns the
    steps, each (Python operation, operands), and the operand that gives each slot's
    value (None for named inputs). The operations keep integers within the bound that
    folding constants keeps (language.python_op), so that no value of an input makes a
    call compute an integer of unbounded size."""
    steps = []
    where = {}
    result = []
    for s in slots:
        if s.source is None:
            result.append(None)
            continue
        stack = [(s.source, False)]
        while stack:
            n, done = stack.pop()
            if id(n) in where:
                continue
            if n.op == "input":
                where[id(n)] = (0, position[n.value])
            elif n.op == "const":
                where[id(n)] = (1, n.value)
            elif not done:
                stack.append((n, True))
                stack.extend((k, False) for k in n.args if id(k) not in where)
            else:
                steps.append((bounded(n.value), tuple(where[id(k)] for k in n.args)))
                where[id(n)] = (2, len(steps) - 1)
        result.append(where[id(s.source)])
    return steps, result


def _operand(kind, p, args, vals):
    return args[p] if kind == 0 else p if kind == 1 else vals[p]


def _converter(dt, mode):
    """The conversion of a weak Python scalar into an input of dtype `dt`, as NumPy
    converts a Python scalar that meets an array of that dtype. Modes: "strict" (out of
    range raises OverflowError), "wrap", "power" (strict, and a negative integer
    exponent raises NumPy's ValueError), and for comparisons ("clamp", lo, hi) and the
    tests of an int against the range [lo, hi] (("below", lo, hi), "inside", ...)."""
    if type(mode) is tuple:
        side, clo, chi = mode
        if side == "clamp":
            def clamp(v):
                return min(max(v, clo), chi) if isinstance(v, int) else v
            return clamp
        # where an int lies against the range [clo, chi]
        return {"below": lambda v: v < clo, "above": lambda v: v > chi,
                "not below": lambda v: v >= clo, "not above": lambda v: v <= chi,
                "inside": lambda v: clo <= v <= chi,
                "outside": lambda v: not clo <= v <= chi}[side]
    if dt.kind in "iu":
        lo, hi = T.int_range(dt)

        def convert(v):
            if type(v) is not int and not isinstance(v, int):
                return v
            if lo <= v <= hi:
                if mode == "power" and v < 0:
                    raise ValueError("Integers to negative integer powers are not allowed.")
                return v
            if mode == "wrap":
                return wrapped_int(v, dt)
            raise int_out_of_bounds(v, dt)
        return convert
    if dt == T.FLOAT16 or dt == T.COMPLEX64:
        return dt.type
    return None


# ---------------------------------------------------------------------------------------
# Expressions

class Expression:
    """A compiled expression. Call it with arrays (by position in `input_names` order,
    or by name) plus optional `out`, `order` and `casting`, as a NumPy ufunc; inputs of
    other dtypes than `input_types` are cast under `casting`.

    `input_names`, `input_types` and `result_type` describe it, `disassemble()` lists
    its program, and it pickles as its text and input types. With a Dask array among
    the inputs, a call returns a Dask array."""

    __slots__ = ("text", "input_names", "input_types", "result_type", "_code", "_fn",
                 "_fast", "_result_char", "_reduction", "_axis", "_by_ndim", "_nan_root",
                 "_slot_source", "_steps", "_converters", "_constant",
                 "_scalars", "_nan_fns", "_check", "_chunk_fns", "_fast_axis", "_remake", "_loops",
                 "__weakref__")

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

    # -- description ------------------------------------------------------------------

    def __repr__(self):
        args = ", ".join(f"{n}: {T.describe(t)}" for n, t in zip(self.input_names, self.input_types))
        return f"<tarquil.Expression {self.text!r} ({args}) -> {self.result_type}>"

    def disassemble(self) -> str:
        """A listing of the program: registers (inputs, constants, temporaries) and
        instructions with opcode names and register numbers."""
        title = (f"expression {self.text!r} -> {self.result_type} "
                 f"(computed as '{self._result_char}')")
        return codegen.disassemble(self._code, title)

    def __reduce__(self):
        return (_rebuild, (self.text, tuple(zip(self.input_names, self.input_types))))

    # -- calling ----------------------------------------------------------------------

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        """Evaluates the expression: inputs by position (in `input_names` order) or by
        name, and the keywords `out`, `order`, `casting` and `dtype` as for a NumPy
        ufunc (`dtype` converts every input to that dtype, checked under `casting`). A
        result without dimensions is a NumPy scalar, unless it went to `out`."""
        if len(kwargs) == 1 and self._fast_axis is not None and "out" in kwargs:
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
            e = _cached(self.text, _with_dtype(tuple(zip(self.input_names, self.input_types)),
                                               dtype))
            kwargs.update(out=out, order=order, casting=casting)
            return e._call(args, kwargs)
        if kwargs or len(args) != len(self.input_names):
            args = self._bind(args, kwargs)
        if any(type(a) is not _ndarray and isinstance(a, _ndarray) for a in args):
            from . import _masked   # masked arrays and other ndarray subclasses
            return _masked.call(lambda a, o: self._call(a, {"out": o, "order": order,
                                                            "casting": casting}),
                                args, self.input_names, self._reduction, out)
        types = self.input_types
        for a, t in zip(args, types):
            if type(a) is not _ndarray or a.dtype != t:
                if _any_dask(args):
                    from . import _dask
                    return _dask.call(self, args, out, order, casting)
                if _any_pandas(args):
                    from . import _pandas
                    return _pandas.call(self, args, out, order, casting)
                args = self._convert(args, casting)
                return self._run(args, out, order, casting, True)
        return self._run(args, out, order, casting, False)

    def _evaluate_lazy(self, args, out, order, casting):
        """evaluate() with a Dask array among the inputs."""
        from . import _dask
        return _dask.evaluate(self, args, out, order, casting)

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

    # -- reductions -------------------------------------------------------------------

    def _checked_out(self, out, casting):
        """Refuses an `out` that cannot take the result under `casting`; gives the
        reduction that computes in its dtype (`_for_out`), or None."""
        if out is None:
            return None
        if not isinstance(out, _ndarray):
            raise TypeError(f"out must be a NumPy array, not {type(out).__name__}")
        if not out.flags.writeable:
            raise ValueError("output array is read-only")
        e = self._for_out(out, casting)
        if e is None and not np.can_cast(self.result_type, out.dtype, casting):
            raise TypeError(f"cannot cast the result from {self.result_type} to {out.dtype} "
                            f"with casting rule {casting!r}")
        return e

    def _for_out(self, out, casting):
        """The reduction that computes in the dtype of `out`, as NumPy's reductions into
        an out do: its values are converted to that dtype (checked under `casting`)
        and folded in it. None when this one computes the result as it stands (no
        reduction, an out of the result's dtype, or one whose dtype changes nothing
        or is not computed here: the result is then cast into it)."""
        if self._remake is None or out is None or out.dtype == self.result_type:
            return None
        remake, source = self._remake
        dt = out.dtype if out.dtype.isnative else out.dtype.newbyteorder("=")
        try:
            e = self._loops[dt]
        except KeyError:
            e = self._loops[dt] = remake(dt)
        if e is not None and not np.can_cast(source, dt, casting):
            raise TypeError(f"cannot cast the values of the reduction from {source} to {out.dtype} "
                            f"with casting rule {casting!r} (a reduction into out computes in "
                            f"the dtype of out)")
        return e

    def _reduction_fn(self, slots):
        axis = self._axis
        if axis is None or axis >= 0:
            return self._fn, (codegen.ALL_AXES if axis is None else axis)
        ndim = max([np.ndim(a) for a in slots] + [0])
        ax = axis + ndim
        if ax < 0:
            raise AxisError(axis, ndim)
        fn = self._by_ndim.get(ndim)
        if fn is None:
            fn = self._by_ndim[ndim] = self._code.with_axis(ax).make()
        return fn, ax

    def _reduce(self, slots, args, out, order):
        with _fperrors.collected():     # the folds and the NaN pass report once, at the end
            return self._reduce_collected(slots, args, out, order)

    def _reduce_collected(self, slots, args, out, order):
        fn, ax = self._reduction_fn(slots)
        rt = self.result_type
        comp = T.DTYPE_OF_CHAR[self._result_char]
        shape = _broadcast_shape([np.shape(a) for a in slots])
        if ax != codegen.ALL_AXES and ax >= len(shape):
            raise AxisError(ax, len(shape))
        # An out of the computation type takes the result directly; the interpreter
        # checks it, also for an input without elements.
        direct = out is not None and out.dtype == comp
        if 0 in shape and not direct:
            r = self._reduce_empty(shape, ax)
        else:
            if ax != codegen.ALL_AXES and len(shape) == 1:
                ax = codegen.ALL_AXES
            r = self._reduce_in_chunks(slots, shape, order) if ax == codegen.ALL_AXES else None
            direct = r is None and out is not None and out.dtype == comp
            if r is None:
                r = fn(*slots, out=out if direct else None, order=order, casting="unsafe",
                       ex_uses_vml=False, vector_math=_vmath._setting)
            if self._nan_root is not None:
                self._fix_nan(r, slots, ax)
            if rt != comp:
                with np.errstate(all="ignore"):
                    r = r.astype(rt)
            if direct:
                return out
        if out is None:
            return r
        np.copyto(out, r, casting="unsafe")
        return out

    def _reduce_in_chunks(self, slots, shape, order):
        """A full reduction of more than one chunk, folded in chunks (tarquil.folds), as
        a zero-dimensional array of the computation type; None for one chunk or less."""
        size = 1
        for n in shape:
            size *= n
        if size <= folds.CHUNK:
            return None
        if self._chunk_fns is None:
            self._chunk_fns = {1: self._code.with_axis(1).make(), 0: self._code.with_axis(0).make(),
                               None: self._code.with_axis(codegen.ALL_AXES).make()}
        partials = []
        for axis, views in folds.pieces(slots, shape, self._reduction):
            kw = {} if axis is None else {"order": order}
            r = self._chunk_fns[axis](*views, casting="unsafe", ex_uses_vml=False,
                                      vector_math=_vmath._setting, **kw)
            partials.append(r.reshape(-1))
        partials = np.concatenate(partials) if len(partials) > 1 else partials[0]
        return folds.combine(partials, self._reduction)

    def _reduce_block(self, args, axes, order="K"):
        """The reduction of one block of a larger array over `axes` (every axis, or one),
        as a partial result for a fold over many blocks: in the computation type, with
        the reduced axes kept at extent 1. A block empty along them gives the value
        that leaves the fold unchanged (for `min` and `max`, the far end of the type)."""
        with _fperrors.collected():     # the chunks and the NaN pass report once, at the end
            return self._reduce_block_collected(args, axes, order)

    def _reduce_block_collected(self, args, axes, order):
        slots = self._slots(args)
        shape = _broadcast_shape([np.shape(a) for a in slots])
        kept = tuple(1 if i in axes else n for i, n in enumerate(shape))
        comp = T.DTYPE_OF_CHAR[self._result_char]
        if 0 in shape:
            empty = any(shape[i] == 0 for i in axes)
            return np.full(kept, _fold_start(self._reduction, comp) if empty else 0, comp)
        fn, ax = self._reduction_fn(slots)
        if ax != codegen.ALL_AXES and len(shape) == 1:
            ax = codegen.ALL_AXES
        r = self._reduce_in_chunks(slots, shape, order) if ax == codegen.ALL_AXES else None
        if r is None:
            r = fn(*slots, order=order, casting="unsafe", ex_uses_vml=False,
                   vector_math=_vmath._setting)
        if self._nan_root is not None:
            self._fix_nan(r, slots, ax)
        return r.reshape(kept)

    def _reduce_empty(self, shape, ax):
        kind = self._reduction
        if ax == codegen.ALL_AXES:
            rshape, count = (), int(np.prod(shape))
        else:
            rshape, count = shape[:ax] + shape[ax + 1:], shape[ax]
        if count == 0 and kind in ("min", "max"):
            name = "minimum" if kind == "min" else "maximum"
            raise ValueError(f"zero-size array to reduction operation {name} which has no identity")
        fill = 1 if kind == "prod" else 0
        return np.full(rshape, fill, self.result_type)

    def _fix_nan(self, r, slots, ax):
        """Floating minimum and maximum fold NaN as an infinity on the far side; where
        that infinity came out, count the NaNs to tell a real infinity from a NaN."""
        far, inf = _FAR[self._reduction]
        if not r.size or far(r, axis=None) != inf:
            return
        hit = r == inf
        fns = self._nan_fns
        fn = fns.get(ax)
        if fn is None:
            check = Node("not_equal", (self._nan_root, self._nan_root), T.BOOL)
            arrays = [(n, t) for n, t in zip(self.input_names, self.input_types) if not is_weak(t)]
            fn = fns[ax] = codegen.generate(check, "sum", ax, arrays).make()
            # its errors are those of the reduction's own call (the same root, then a
            # comparison and a count, which raise nothing): reported with them
            fn.fp_error_handler = None
        count = fn(*slots, ex_uses_vml=False, vector_math=_vmath._setting)
        r[hit & (count > 0)] = np.nan


def _one_shape(args):
    """Whether these arrays (one or more) have one shape."""
    shape = args[0].shape
    for a in args[1:]:
        if a.shape != shape:
            return False
    return True


def _plain_axis_inputs(args, axis):
    """Whether a reduction over `axis` of these arrays goes to the interpreter object as
    it is: one shape of two dimensions or more that has the axis, and elements."""
    shape = args[0].shape
    return len(shape) >= 2 and axis < len(shape) and 0 not in shape and _one_shape(args)


def _one_chunk(args):
    """Whether a full reduction of these arrays (of the declared types) folds as one
    chunk: the interpreter object alone then gives the result."""
    limit = folds.CHUNK
    for a in args:
        if a.size > limit:
            return False
    return True


def _fold_start(kind, dt):
    """The value that a fold of `kind` over values of dtype `dt` starts from."""
    if kind == "sum":
        return 0
    if kind == "prod":
        return 1
    if dt.kind == "f":
        return -np.inf if kind == "max" else np.inf
    lo, hi = T.int_range(dt)
    return lo if kind == "max" else hi


def _convert_input(a, t, name, casting):
    """Input `name` as a value of its declared type `t`, cast under `casting`. Arrays of
    a type that the interpreter computes in are passed on: the interpreter casts them.
    Anything with a `dtype` and `astype` (NumPy's or Dask's arrays) keeps its kind."""
    if is_weak(t):
        return a
    if type(a) in (bool, int, float, complex) and casting != "unsafe":
        if not _weak_can_cast(type(a), t):
            raise TypeError(f"cannot cast input {name!r} from Python {type(a).__name__} to "
                            f"{t} with casting rule {casting!r}")
    if isinstance(a, _generic):
        a = np.asarray(a)
    elif not isinstance(a, _ndarray) and not _is_dask(a):
        # Python scalars and sequences are converted to the declared type.
        return np.asarray(a, dtype=t)
    if a.dtype != t:
        if not np.can_cast(a.dtype, t, casting):
            raise TypeError(f"cannot cast input {name!r} from {a.dtype} to {t} "
                            f"with casting rule {casting!r}")
        if t.kind == "S":
            if t.itemsize and (a.dtype.kind != "S" or a.dtype.itemsize > t.itemsize or a.ndim == 0):
                # Numbers and longer strings become strings of the declared width as
                # NumPy casts them (cut to it); a single shorter string is padded to it.
                a = a.astype(t)
        elif t != T.DTYPE_OF_CHAR[T.char_of(t)]:
            # The declared type rounds or wraps the values before computing.
            a = a.astype(t)
    return a


def _weak_can_cast(kind, dt):
    """Whether a Python scalar of `kind` may become a value of `dt` (as a weak scalar
    meets an array: by kind, not by size)."""
    order = {bool: 0, int: 1, float: 2, complex: 3}
    rank = {"b": 0, "i": 1, "u": 1, "f": 2, "c": 3}.get(dt.kind, -1)
    return order[kind] <= rank


def _with_dtype(pairs, dtype):
    """Input types for a call with `dtype=`: as for a NumPy ufunc, every input, arrays
    and Python scalars alike, is converted to that dtype (under the call's casting)."""
    dt = T.check_dtype(dtype, "dtype")
    if dt.kind == "S":
        raise TypeError("dtype must be a numeric dtype, not bytes")
    return tuple((n, dt) for n, _ in pairs)


def _is_dask(v):
    """Whether `v` is a Dask array. Dask is never imported here: without `dask.array`
    loaded, no value can be one of its arrays."""
    da = sys.modules.get("dask.array")
    return da is not None and isinstance(v, da.Array)


def _any_dask(values):
    da = sys.modules.get("dask.array")
    return da is not None and any(isinstance(v, da.Array) for v in values)


def _broadcast_shape(shapes):
    """The shape that `shapes` broadcast to, with NumPy's error for shapes that do not;
    as np.broadcast_shapes, but for any number of dimensions (it stops at 32, arrays
    have up to 64)."""
    shaped = [s for s in shapes if s]
    if not shaped:
        return ()
    first = shaped[0]
    if all(s == first for s in shaped):
        return tuple(first)
    if all(len(s) <= 32 for s in shapes):
        return np.broadcast_shapes(*shapes)
    ndim = max(len(s) for s in shapes)
    shape = [1] * ndim
    source = [0] * ndim
    for k, s in enumerate(shapes):
        for j, n in enumerate(s, ndim - len(s)):
            if n == 1 or n == shape[j]:
                continue
            if shape[j] != 1:
                a = source[j]
                raise ValueError("shape mismatch: objects cannot be broadcast to a single shape.  "
                                 f"Mismatch is between arg {a} with shape {shapes[a]} and "
                                 f"arg {k} with shape {s}.")
            shape[j], source[j] = n, k
    return tuple(shape)


def _is_pandas(v):
    """Whether `v` is a pandas Series, DataFrame or Index, without importing pandas."""
    pd = sys.modules.get("pandas")
    return pd is not None and isinstance(v, (pd.Series, pd.DataFrame, pd.Index))


def _any_pandas(values):
    return any(map(_is_pandas, values))


def _layout(order, arrays):
    if order in ("C", "F"):
        return order
    arrays = [a for a in arrays if isinstance(a, _ndarray) and a.ndim > 1]
    if arrays and all(a.flags.f_contiguous and not a.flags.c_contiguous for a in arrays):
        return "F"
    return "C"


# ---------------------------------------------------------------------------------------
# Building

def _build(text, pairs):
    """The Expression of `text` for inputs `pairs` ((name, type) in input order; types
    are dtypes, or int/float/complex for weak Python scalars)."""
    _threads._apply_pending()
    parsed = _parse(text)
    builder = Builder(parsed.text, dict(pairs), _fold)
    stages = []
    builder.sub_reduction = lambda call, x: _stage(builder, pairs, stages, call, x)
    x = builder.build(parsed.body)
    if stages:
        from . import reductions    # reductions inside the expression
        return reductions.Staged(parsed, pairs, stages, builder, x)
    return _from_graph(parsed, pairs, builder, x)


def _stage(builder, pairs, stages, call, x):
    """A reduction inside an expression as a step of its own: the Expression that
    computes it from the inputs its argument uses, and the input node of its result.
    The same reduction written twice is one step."""
    key = ast.dump(call)
    for k, name, e in stages:
        if k == key:
            return Node("input", (), e.result_type, name)
    kind = call.func.id
    _, axis, options = _reduction_arguments(builder.text, call)
    known = list(pairs) + [(name, e.result_type) for _, name, e in stages]
    sub = Parsed(ast.unparse(call), None, (), kind, axis, **options)
    e = _from_graph(sub, _used(x, known), builder, x)
    name = f"({kind} {len(stages)})"    # no name of the text looks like this
    stages.append((key, name, e))
    return Node("input", (), e.result_type, name)


def _used(x, pairs):
    """The inputs among `pairs` that the graph `x` reads: only they take part in its
    broadcast shape."""
    used = set()
    todo, seen = [x], set()
    while todo:
        n = todo.pop()
        if id(n) in seen:
            continue
        seen.add(id(n))
        if n.op == "input":
            used.add(n.value)
        todo.extend(n.args)
    return [(n, t) for n, t in pairs if n in used]


def _in_loop_type(builder, x, dt, kind):
    """The values `x` of a reduction of `kind` converted to `dt`, the dtype that a
    reduction into an out of that dtype folds in, as NumPy's reductions do: integers
    into a float or a wider integer out, float32 into float64, reals into complex.
    None where the result is instead cast into the out: where the conversion would
    narrow (float64 into float32, int64 into int32, uint8 into int8) or truncate
    floats into integers, into bool, from bytes, to a dtype not computed here, and for
    minima and maxima into complex (which keep the order of real values). Integer
    sums and products, which wrap, equal the narrow type's result then, and a float
    result is the more precise one."""
    t = T.dtype_of(x.type)
    if (dt.kind, dt.itemsize) not in T._CHARS or dt.kind == "b" or t.kind == "S":
        return None
    if kind in ("min", "max") and dt.kind == "c":
        return None
    source = T.FLOAT64 if t.kind == "c" and dt.kind != "c" else t
    cf, ct = T.char_of(source), T.char_of(dt)
    if cf == ct and dt in T.NARROW_INTS and not np.can_cast(source, dt, "safe"):
        return None
    if cf != ct and cf != "b" and f"cast_{ct}{cf}" not in codegen.OPCODES:
        return None
    if source is not t:
        x = builder.part("real", x)     # as NumPy's cast, the imaginary part dropped
    return builder.to(x, dt)


def _from_graph(parsed, pairs, builder, x, loop=None):
    """The Expression of the graph `x` (the body of `parsed`, built by `builder` for
    inputs `pairs`), with the outermost reduction of `parsed` if it has one; with
    `loop`, the reduction that folds in that dtype (None where _in_loop_type is)."""
    types = dict(pairs)
    names = [n for n, _ in pairs]
    reduction, axis = parsed.reduction, parsed.axis
    if reduction is not None and (reduction not in ("sum", "prod", "min", "max")
                                  or type(axis) is tuple or parsed.keepdims):
        from . import reductions    # mean, std, var, any, all and the options
        return reductions.build(parsed, pairs, builder, x, loop)
    body = x
    if loop is not None:
        x = _in_loop_type(builder, x, loop, reduction)
        if x is None:
            return None
    nan_root = None
    if reduction is not None:
        red = builder.reduce(reduction, axis, x)
        result_type = red.type
        x = red.args[0]
        if axis is not None and axis >= 64:
            raise ValueError(f"reduction axis {axis} is out of range: arrays have at most 64 axes")
        if _only_scalars(x):
            if axis is not None:
                raise AxisError(axis, 0)
            root = builder.to(x, result_type)
            reduction = None
        else:
            root = x
            if reduction in ("min", "max") and T.char_of(x.type) in "fd":
                nan_root = x
    else:
        if x.weak:
            x = builder.to(x, T.dtype_of(x.type))
        root = x
        result_type = x.type
    axis_byte = codegen.ALL_AXES if axis is None or axis < 0 else axis
    arrays = [(n, t) for n, t in pairs if not is_weak(t)]
    code = codegen.generate(root, reduction, axis_byte, arrays)
    e = Expression(parsed.text, names, [types[n] for n in names], result_type, code,
                   reduction, axis if reduction is not None else None, nan_root)
    if reduction is not None and loop is None:
        e._remake = (lambda dt: _from_graph(parsed, pairs, builder, body, dt), T.dtype_of(body.type))
    return e


def _only_scalars(x):
    """Whether `x` depends on no array input (constants and weak scalars only)."""
    stack = [x]
    seen = set()
    while stack:
        n = stack.pop()
        if id(n) in seen:
            continue
        seen.add(id(n))
        if n.op == "input" and not n.weak:
            return False
        if n.op != "scalar":
            stack.extend(n.args)
    return True


def _rebuild(text, pairs):
    return _cached(text, tuple(pairs))


def _cached(text, pairs):
    key = (text, pairs)
    e = _programs.get(key)
    if e is None:
        e = _build(text, pairs)
        _programs.put(key, e)
    return e


def compile(expression: str,
            types: Mapping[str, DTypeLike] | Iterable[tuple[str, DTypeLike]] | None = None,
            ) -> Expression:
    """Compiles `expression` into an `Expression`.

    `types` maps input names to anything `numpy.dtype` accepts, as a mapping or as a
    sequence of (name, dtype) pairs, which also fixes the order of the inputs. Names
    not listed are float64; inputs not ordered by `types` follow in order of first
    appearance in the text.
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
    return _cached(parsed.text, tuple(pairs))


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
# of their types by identity: a repeated evaluate calls the program directly.
_hot = {}
_HOT_SIZE = 4 * CACHE_SIZE
_getframe = sys._getframe


def _getter(names):
    if len(names) == 1:
        name, = names
        return lambda d: (d[name],)
    return itemgetter(*names)


def _checker(kinds):
    """A test that a tuple of inputs are arrays of exactly the dtypes `kinds`; a tuple of
    another length raises ValueError."""
    nd = _ndarray
    if len(kinds) == 1:
        k0, = kinds
        def check(args):
            a0, = args
            return type(a0) is nd and a0.dtype is k0
        return check
    if len(kinds) == 2:
        k0, k1 = kinds

        def check(args):
            a0, a1 = args
            return type(a0) is nd and type(a1) is nd and a0.dtype is k0 and a1.dtype is k1
        return check
    if len(kinds) == 3:
        k0, k1, k2 = kinds

        def check(args):
            a0, a1, a2 = args
            return (type(a0) is nd and type(a1) is nd and type(a2) is nd
                    and a0.dtype is k0 and a1.dtype is k1 and a2.dtype is k2)
        return check

    n = len(kinds)

    def check(args):
        if len(args) != n:
            raise ValueError("wrong number of inputs")
        for a, k in zip(args, kinds):
            if type(a) is not nd or a.dtype is not k:
                return False
        return True
    return check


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
    """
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
        getter, check, fn, e = hot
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
                    from . import _pandas
                    return _pandas.evaluate(expression, local_dict, global_dict, out, order,
                                            casting)
                k = v.dtype
                lazy = True
            key.append(k)
        args.append(v)
    if len(names) < len(parsed.names):
        key.append(tuple(names))
    if dtype is not None:
        return _cached(parsed.text, _with_dtype(tuple(zip(names, key[1:])), dtype)) \
            ._call(args, {"out": out, "order": order, "casting": casting})
    key = tuple(key)
    e = _programs.get(key)
    if e is None:
        pairs = []
        for name, k in zip(names, key[1:]):
            pairs.append((name, k if is_weak(k) else T.check_dtype(k, f"input {name!r}", name)))
        e = _build(parsed.text, tuple(pairs))
        _programs.put(key, e)
    if lazy:
        return e._evaluate_lazy(args, out, order, casting)
    if special:
        return e._call(args, {"out": out, "order": order, "casting": casting})
    if e._fast or e._fast_axis is not None:
        if len(_hot) >= _HOT_SIZE:
            _hot.clear()
        if len(names) == len(parsed.names):
            _hot[expression] = (_getter(parsed.names), _checker(key[1:]), e._fn, e)
        if (e._fast and out is None and order == "K" and casting == "safe"
                and (e._reduction is None or _one_chunk(args))):
            r = e._fn(*args, ex_uses_vml=False, vector_math=_vmath._setting)
            if r.size == 0:
                return e._empty(args, r)
            return r
    return e._run_general(e._slots(args), args, out, order, casting)
