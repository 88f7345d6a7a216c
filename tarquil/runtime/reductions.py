"""Outermost reductions with NumPy's options: mean, std, var, any and all, an axis
tuple, keepdims and ddof.

Each is computed from the interpreter's own reductions (sum, prod, min, max over one
axis or over all): the programs reduce the input expression over the reduced axis with
the most elements (or over all of them), and the partial results, already smaller by
that axis, are folded over the other reduced axes with NumPy's reduction of the same
kind. `mean` sums in NumPy's accumulation type and divides by the count as NumPy's
mean does; `var` and `std` take two passes (the mean, then the sum of squared
deviations from it, a second program with the mean as an input); `any` and `all`
count the true (or false) values.
"""

import operator

import numpy as np

from ..compiler import codegen
from ..config import fperrors as _fperrors
from ..compiler import dtypes as T
from ..compiler.dtypes import is_weak
from . import kinds
from .convert import AxisError, _checker, _scalar
from .expression import Expression
from .graphs import _in_loop_type, _only_scalars
from .kinds import _any_dask
from ..compiler.graph import Node

_MEAN = "(mean)"       # the name of the second pass's input; no name of the text
_NUMPY_FOLD = {"sum": np.add, "prod": np.multiply, "min": np.minimum, "max": np.maximum}


def build(parsed, pairs, builder, x, loop=None):
    """The Expression of an outermost reduction that the interpreter's reductions do
    not give directly; with `loop`, the one that folds in that dtype, as NumPy's
    reduction into an out of that dtype does (None where it is no other: std, var,
    any and all, a mean of integers, whose sum NumPy takes in float64, and where
    _in_loop_type gives None)."""
    kind = parsed.reduction
    names = [n for n, _ in pairs]
    types = [t for _, t in pairs]
    if not _only_scalars(x) and not x.weak and x.type.kind == "S":
        raise builder.unsupported(f"{kind}()", x.type)
    x = builder.to(x, T.dtype_of(x.type)) if x.weak else x
    body = x
    if loop is not None:
        if kind not in ("sum", "prod", "min", "max", "mean") or _only_scalars(x) or \
                (kind == "mean" and (x.type.kind in "biu" or x.type == T.FLOAT16)):
            return None
        x = _in_loop_type(builder, x, loop, "sum" if kind == "mean" else kind)
        if x is None:
            return None
    r = Reduction(parsed, names, types, builder, x)
    if loop is None:
        r._remake = (lambda dt: build(parsed, pairs, builder, body, dt), T.dtype_of(body.type))
    return r


def _mean_type(t):
    """NumPy's accumulation type of mean (and of var's first pass)."""
    if t.kind in "biu":
        return T.FLOAT64
    return T.FLOAT32 if t == T.FLOAT16 else t


def _result_type(kind, t, builder, x):
    if kind in ("sum", "prod", "min", "max"):
        return builder.reduce(kind, None, x).type
    if kind in ("any", "all"):
        return T.BOOL
    if t.kind in "biu":
        return T.FLOAT64
    if kind == "mean":
        return t
    return {T.COMPLEX64: T.FLOAT32, T.COMPLEX128: T.FLOAT64}.get(t, t)


def _axes(axis, ndim):
    """The reduced axes as a sorted tuple of non-negative ints, checked as NumPy does."""
    if axis is None:
        return tuple(range(ndim))
    items = axis if type(axis) is tuple else (axis,)
    out = []
    for a in items:
        if not -ndim <= a < ndim:
            raise AxisError(a, ndim)
        out.append(a % ndim if ndim else a)
    if len(set(out)) != len(out):
        raise ValueError("duplicate value in 'axis'")
    return tuple(sorted(out))


_TINY = float(np.finfo(np.float64).tiny)


def _plain_divide(s, n, rt):
    """_divide for the plain way: a float64 quotient of a float64 by a count above zero
    that is normal (or zero from zero, or not finite) raises nothing, so Python's
    float division gives its bits at once; anything else goes to _divide."""
    if n > 0 and rt is T.FLOAT64 and s.dtype is T.FLOAT64:
        v = float(s)
        q = v / n
        if abs(q) >= _TINY or v == 0.0 or q != q or q in (_INF, -_INF):
            return np.array(q)
    return _divide(s, n, rt)


_INF = float("inf")


def _divide(s, n, rt):
    """s / n as NumPy's mean and var divide: by an intp count, then in the result type.
    Its errors (0/0 invalid, x/0 divide by zero) are the evaluation's, reported with
    the others."""
    with _fperrors.recorded():
        return np.asarray(np.true_divide(s, np.intp(n))).astype(rt)


def _plain_first(e, *args, **kwargs):
    """The call of a Reduction or a Staged expression: by its plain way for positional
    inputs of its declared types (their errors reported once), where that applies, else
    as any Expression is called."""
    if not kwargs and e._plain:
        try:
            ok = e._check(args)
        except ValueError:
            ok = False
        if ok:
            with _fperrors.collected():
                r = e._run_plain(args)
            if r is not None:
                return _scalar(r)
    return Expression.__call__(e, *args, **kwargs)


class Reduction(Expression):
    """A compiled reduction with NumPy's options (see the module's description)."""

    __slots__ = ("_kind", "_axes_given", "_keepdims", "_ddof", "_pairs", "_roots",
                 "_inners", "_body", "_scalar_body", "_acc")

    def __init__(self, parsed, names, types, builder, x):
        kind = parsed.reduction
        self.text = parsed.text
        self._kind = kind
        self._axes_given = parsed.axis
        self._keepdims = parsed.keepdims
        self._ddof = parsed.ddof
        self._pairs = list(zip(names, types))
        self._inners = {}
        self._scalar_body = _only_scalars(x)
        t = x.type
        rt = _result_type(kind, t, builder, x)
        arrays = [(n, ty) for n, ty in self._pairs if not is_weak(ty)]
        # the expression itself, element by element (Dask inputs and scalar bodies)
        self._body = Expression(parsed.text, names, types, t,
                                codegen.generate(x, None, codegen.ALL_AXES, arrays),
                                None, None, None)
        roots = {}
        if kind in ("sum", "prod", "min", "max"):
            base, roots["fold"] = kind, x
        elif kind == "any":
            base, roots["fold"] = "sum", builder.to_bool(x)
        elif kind == "all":
            base, roots["fold"] = "sum", builder.logical_not(builder.to_bool(x))
        else:
            base = "sum"
            acc = _mean_type(t) if kind == "mean" else \
                (T.FLOAT64 if t.kind in "biu" else T.FLOAT32 if t == T.FLOAT16 else t)
            self._acc = acc
            roots["fold"] = builder.to(x, acc)
            if kind in ("var", "std"):
                m = Node("input", (), acc, _MEAN)
                d = builder.binary("subtract", np.subtract, operator.sub, x, m)
                if d.type.kind == "c":
                    re, im = builder.part("real", d), builder.part("imag", d)
                    sq = builder.binary("add", np.add, operator.add,
                                        builder.binary("multiply", np.multiply, operator.mul, re, re),
                                        builder.binary("multiply", np.multiply, operator.mul, im, im))
                else:
                    sq = builder.binary("multiply", np.multiply, operator.mul, d, d)
                roots["dev"] = sq
        self._roots = roots
        first = self._inner("fold", None) if not self._scalar_body else self._body
        Expression.__init__(self, parsed.text, names, types, rt, first._code,
                            base if not self._scalar_body else None, None, None)
        self._reduction = kind
        self._fast = False
        self._short = None
        self._short_out = False
        # A mean, var or std over every element of arrays of the input types, of one
        # shape, takes the plain way (_run_plain).
        self._plain = (kind in ("mean", "var", "std") and parsed.axis is None and not parsed.keepdims
                       and not self._scalar_body and bool(types) and not any(map(is_weak, types)))

    def _inner(self, root, axis):
        """The interpreter's reduction of `root` over `axis` (None: every axis)."""
        key = (root, axis)
        e = self._inners.get(key)
        if e is not None:
            return e
        kind = "sum" if self._kind not in ("prod", "min", "max") else self._kind
        x = self._roots[root]
        pairs = self._pairs + ([(_MEAN, self._acc)] if root == "dev" else [])
        arrays = [(n, t) for n, t in pairs if not is_weak(t)]
        t = T.dtype_of(x.type)
        if kind in ("sum", "prod"):
            rt = T.INT64 if t.kind in "bi" and t.itemsize < 8 else T.UINT64 if t.kind == "u" else t
        else:
            rt = t
        nan_root = x if kind in ("min", "max") and T.char_of(t) in "fd" else None
        code = codegen.generate(x, kind, codegen.ALL_AXES if axis is None else axis, arrays)
        e = Expression(self.text, [n for n, _ in pairs], [t for _, t in pairs], rt, code,
                       kind, axis, nan_root)
        self._inners[key] = e
        return e

    def __repr__(self):
        return Expression.__repr__(self)

    # -- calling ----------------------------------------------------------------------

    __call__ = _plain_first

    def _run_plain(self, args):
        """The result of a mean, var or std over every element of arrays of the input
        types (checked already), as _call gives it: the folds through their own short
        ways; None (before anything runs) unless the arrays have one shape and
        elements."""
        shape = args[0].shape
        for a in args:
            if a.shape != shape:
                return None
        n = args[0].size
        if n == 0:
            return None
        kind, rt = self._kind, self.result_type
        s = np.asarray(self._inner("fold", None)(*args))
        if kind == "mean":
            return _plain_divide(s, n, rt)
        mean = _plain_divide(s, n, self._acc).reshape((1,) * len(shape))
        dev = np.asarray(self._inner("dev", None)(*args, mean))
        v = _plain_divide(dev, max(n - self._ddof, 0), rt)
        if kind == "std":
            v = np.sqrt(v)
        return v

    def _call(self, args, kwargs):
        if _any_dask(list(args) + list(kwargs.values())):
            return self._dask(args, kwargs)
        return Expression._call(self, args, kwargs)

    def _evaluate_lazy(self, args, out, order, casting):
        return self._dask(list(args), {"out": out, "order": order, "casting": casting})

    def _numpy_options(self, axis):
        opts = {"axis": axis, "keepdims": self._keepdims}
        if self._kind in ("std", "var"):
            opts["ddof"] = self._ddof
        return opts

    def _dask(self, args, kwargs):
        out = kwargs.pop("out", None)
        if out is not None:
            raise TypeError("out is not supported with Dask arrays")
        values = self._body._call(list(args), kwargs)
        return getattr(values, self._kind)(**self._numpy_options(self._axes_given))

    def _run_general(self, slots, args, out, order, casting):
        e = self._checked_out(out, casting)
        if e is not None:
            return e._run_into(e._slots(args), args, out, order)
        return self._run_into(slots, args, out, order)

    def _run_into(self, slots, args, out, order):
        if self._scalar_body:
            v = self._body._call(list(args), {})
            with _fperrors.recorded():      # NumPy's errors of mean, var, std: ours
                r = np.asarray(getattr(np, self._kind)(v, **self._numpy_options(self._axes_given)))
        else:
            shape = np.broadcast_shapes(*[np.shape(a) for a in slots])
            axes = _axes(self._axes_given, len(shape))
            r = self._compute(list(args), shape, axes, order)
            if self._keepdims:
                r = r.reshape(tuple(1 if k in axes else n for k, n in enumerate(shape)))
        if out is None:
            return r
        np.copyto(out, r, casting="unsafe")
        return out

    def _fold(self, root, args, shape, axes, order):
        """The reduction of `root` over `axes`: the interpreter over the axis with the most
        elements (or over every axis), NumPy over the partial results for the rest."""
        if not axes and shape:
            r = self._inner(root, None)    # nothing reduced: each element on its own
            vals = self._body_of(root)._call(args, {"order": order})
            return np.asarray(vals).astype(r.result_type)
        if len(axes) == len(shape):
            return np.asarray(self._inner(root, None)._call(args, {"order": order}))
        p = max(axes, key=lambda k: shape[k])
        r = np.asarray(self._inner(root, p)._call(args, {"order": order}))
        rest = tuple(k if k < p else k - 1 for k in axes if k != p)
        if rest:
            kind = "sum" if self._kind not in ("prod", "min", "max") else self._kind
            r = np.asarray(_NUMPY_FOLD[kind].reduce(r, axis=rest, dtype=r.dtype))
        return r

    def _body_of(self, root):
        key = ("body", root)
        e = self._inners.get(key)
        if e is None:
            x = self._roots[root]
            pairs = self._pairs + ([(_MEAN, self._acc)] if root == "dev" else [])
            arrays = [(n, t) for n, t in pairs if not is_weak(t)]
            e = Expression(self.text, [n for n, _ in pairs], [t for _, t in pairs], x.type,
                           codegen.generate(x, None, codegen.ALL_AXES, arrays), None, None, None)
            self._inners[key] = e
        return e

    def _compute(self, args, shape, axes, order):
        kind, rt = self._kind, self.result_type
        if kind in ("sum", "prod", "min", "max"):
            return self._fold("fold", args, shape, axes, order).astype(rt, copy=False)
        if kind in ("any", "all"):
            counts = self._fold("fold", args, shape, axes, order)
            return np.asarray(counts == 0 if kind == "all" else counts != 0)
        n = 1
        for k in axes:
            n *= shape[k]
        s = self._fold("fold", args, shape, axes, order)
        if kind == "mean":
            return _divide(s, n, rt)
        kept = tuple(1 if k in axes else m for k, m in enumerate(shape))
        mean = _divide(s, n, self._acc).reshape(kept)
        dev = self._fold("dev", args + [mean], shape, axes, order)
        v = _divide(dev, max(n - self._ddof, 0), rt)
        if kind == "std":
            v = np.sqrt(v)
        return v


class Staged(Expression):
    """An expression with reductions inside it: each reduction is a step computed ahead
    (in order, so a reduction may use an earlier one), and its result is an input of the
    later steps and of the outer program, broadcast as NumPy broadcasts a reduction's
    result (a scalar, or the shape it keeps)."""

    __slots__ = ("_stages", "_outer")

    def __init__(self, parsed, pairs, stages, outer):
        self._stages = [(name, e) for _, name, e in stages]
        self._outer = outer
        self.text = parsed.text
        self.input_names = tuple(n for n, _ in pairs)
        self.input_types = tuple(t for _, t in pairs)
        self.result_type = outer.result_type
        self._code = outer._code
        self._result_char = outer._result_char
        self._reduction = stages[0][2]._reduction or "reduction"
        self._fast = False
        self._fast_axis = None
        self._short = None
        self._short_out = False
        # Arrays of the input types take the plain way (_run_plain).
        self._plain = bool(self.input_types) and not any(map(is_weak, self.input_types))
        if self._plain:
            self._check = _checker(self.input_types)

    def disassemble(self):
        """The listings of the steps, in the order they run, then the outer program's."""
        parts = [f"step {name}: {e.disassemble()}" for name, e in self._stages]
        return "\n".join(parts + [self._outer.disassemble()])

    def _slots(self, args):
        return list(args)

    def _call(self, args, kwargs):
        out = kwargs.pop("out", None)
        order = kwargs.pop("order", "K")
        casting = kwargs.pop("casting", "safe")
        dtype = kwargs.pop("dtype", None)
        if dtype is not None:
            kwargs.update(out=out, order=order, casting=casting, dtype=dtype)
            return Expression._call(self, args, kwargs)
        if kwargs or len(args) != len(self.input_names):
            args = self._bind(args, kwargs)
        if any(type(a) is not np.ndarray and isinstance(a, np.ndarray) for a in args):
            return kinds.adapter("masked").call(lambda a, o: self._call(a, {"out": o, "order": order,
                                                            "casting": casting}),
                                args, self.input_names, self._reduction, out)
        return self._run_stages(self._convert(args, casting), out, order, casting)

    def _run_general(self, slots, args, out, order, casting):
        return self._run_stages(args, out, order, casting)

    def _evaluate_lazy(self, args, out, order, casting):
        return self._run_stages(args, out, order, casting)

    __call__ = _plain_first

    def _run_plain(self, args):
        """The result for arrays of the input types (checked already), as _call gives
        it: the steps that take the plain way take it."""
        env = dict(zip(self.input_names, args))
        for name, e in self._stages:
            vals = [env[n] for n in e.input_names]
            r = None
            if getattr(e, "_plain", False) and e._check(vals):
                r = e._run_plain(vals)
            env[name] = r if r is not None else e._call(vals, {"order": "K"})
        return self._outer._call([env[n] for n in self._outer.input_names],
                                 {"out": None, "order": "K", "casting": "safe"})

    def _run_stages(self, args, out, order, casting):
        env = dict(zip(self.input_names, args))
        for name, e in self._stages:
            env[name] = e._call([env[n] for n in e.input_names], {"order": order})
        return self._outer._call([env[n] for n in self._outer.input_names],
                                 {"out": out, "order": order, "casting": casting})
