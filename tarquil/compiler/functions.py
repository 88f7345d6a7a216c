"""The graph builder's functions: `where`, the functions of the language (kernels of
the interpreter, or composed from its operations), real and imaginary parts,
complex numbers, and reductions."""

import operator
import numpy as np

from . import composed
from . import dtypes as T
from .dtypes import is_weak
from .graph import Node, const
from .names import BINARY_UFUNCS, COMPOSED, UNARY_UFUNCS


class Functions:
    """The functions of `Builder` (a base of it, with its attributes and conversions)."""

    def where(self, c, x, y):
        c = self.to_bool(c)
        tx, ty = x.type, y.type
        for t in (tx, ty):
            if not is_weak(t) and t.kind == "S":
                raise self.unsupported("where() of bytes", tx, ty)
        out = T.dtype_of(T.result_type(tx, ty))
        return self.operation("where", (c, self.to(x, out, wrap=True), self.to(y, out, wrap=True)), out)

    def call(self, name, args):
        if name in COMPOSED or (name == "round" and len(args) == 2):
            if name == "round":
                return composed.round_decimals(self, *args)
            return composed.call(self, name, args)
        if name in UNARY_UFUNCS:
            return self.unary_function(name, args[0])
        if name in BINARY_UFUNCS:
            x, y = args
            if name == "pow":
                return self.binary("power", np.power, operator.pow, x, y)
            ufunc = BINARY_UFUNCS[name]
            if name in ("maximum", "minimum"):
                for t in (x.type, y.type):
                    if t is complex or (not is_weak(t) and t.kind == "c"):
                        raise self.unsupported(f"{name}() (ordering of complex values)", x.type, y.type)
            (lx, ly), out = self.loop(ufunc, f"{name}()", x, y)
            if name == "nextafter" and lx == T.FLOAT16:
                # float16 computes in float32, whose neighbours are not float16's.
                raise self.unsupported("nextafter()", x.type, y.type)
            return self.operation(name, (self.to(x, lx), self.to(y, ly)), out)
        if name == "where":
            return self.where(*args)
        if name in ("real", "imag"):
            return self.part(name, args[0])
        if name == "complex":
            return self.complex_(*args)
        if name == "contains":
            h, n = args
            for t in (h.type, n.type):
                if is_weak(t) or t.kind != "S":
                    raise self.unsupported("contains()", h.type, n.type)
            return self.operation("contains", (h, n), T.BOOL)
        raise AssertionError(name)

    def unary_function(self, name, x):
        if name == "abs" and x.weak:
            if x.is_const:
                return const(abs(x.value))
            return Node("pyop", (x,), {complex: float, bool: int}.get(x.type, x.type), "abs")
        ufunc = UNARY_UFUNCS[name]
        op = {"abs": "absolute", "conj": "conjugate"}.get(name, name)
        if op == "round" and not x.weak and x.type.kind in "iu":
            return x    # integers keep their value and their type
        if op == "round" and x.type is int:
            return self.to(x, T.INT64)
        (lx,), out = self.loop(ufunc, f"{name}()", x)
        x = self.to(x, lx)
        if lx.kind in "biu" and out.kind in "biu":
            if op in ("isnan", "isinf"):
                return self.fill_like(x, np.bool_(False))
            if op == "isfinite":
                return self.fill_like(x, np.bool_(True))
            if op in ("ceil", "floor", "trunc", "conjugate") or \
                    (op == "absolute" and lx.kind in "bu"):
                return self.to(x, out)
        if op == "conjugate" and lx.kind == "f":
            return self.to(x, out)
        return self.operation(op, (x,), out)

    def fill_like(self, x, value):
        if x.is_const:
            return const(value, T.BOOL)
        return Node("fill", (x,), T.BOOL, value)

    def part(self, name, x):
        if x.weak:
            if x.is_const:
                return const(getattr(x.value, name))
            return Node("pyop", (x,), float if x.type is complex else x.type, name)
        t = x.type
        if t.kind == "S":
            raise self.unsupported(f"{name}()", t)
        if t.kind != "c":
            if name == "real":
                return x
            zero = np.zeros((), t)[()]
            return const(zero, t) if x.is_const else Node("fill", (x,), t, zero)
        out = T.FLOAT32 if t == T.COMPLEX64 else T.FLOAT64
        return self.operation(name, (self.to(x, T.COMPLEX128),), out)

    def complex_(self, re, im):
        for t in (re.type, im.type):
            if t is complex or (not is_weak(t) and t.kind in "cS"):
                raise self.unsupported("complex()", re.type, im.type)
        if re.weak and im.weak:
            if re.is_const and im.is_const:
                return const(complex(re.value, im.value))
            return Node("pyop", (re, im), complex, "complex")
        out = np.result_type(T.dtype_of(T.result_type(re.type, im.type)), T.COMPLEX64)
        return self.operation("complex", (self.to(re, T.FLOAT64), self.to(im, T.FLOAT64)), out)

    # -- reductions -------------------------------------------------------------------

    def reduce(self, kind, axis, x):
        t = T.dtype_of(x.type)
        if t.kind == "S" or (t.kind == "c" and kind in ("min", "max")):
            raise self.unsupported(f"{kind}()", t)
        x = self.to(x, t)
        if kind in ("sum", "prod"):
            if t.kind in "bi" and t.itemsize < 8:
                out = T.INT64
            elif t.kind == "u":
                out = T.UINT64
            else:
                out = t
        else:
            out = t
        return Node("reduce", (x,), out, (kind, axis))
