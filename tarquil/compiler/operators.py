"""The graph builder's operators: arithmetic with NumPy's types and weak Python
scalars, logical operations, comparisons (exact between any integer types) and
powers."""

import ast
import operator
import numpy as np

from . import dtypes as T
from .dtypes import is_weak
from .graph import Node, const, is_bool
from .names import (COMPARES, COMPARE_UFUNCS, MAX_SMALL_POWER_FLOAT, MAX_SMALL_POWER_INT,
                    SYMBOLS)
from .pyops import python_op


class Operators:
    """The operators of `Builder` (a base of it, with its attributes and conversions)."""

    def binary(self, op, ufunc, pyop, x, y):
        if x.weak and y.weak:
            return self.weak_binary(op, pyop, x, y)
        if op == "power":
            return self.power(x, y)
        (lx, ly), out = self.loop(ufunc, f"the operator {SYMBOLS[op]}", x, y)
        return self.operation(op, (self.to(x, lx), self.to(y, ly)), out)

    def weak_binary(self, op, pyop, x, y):
        if x.is_const and y.is_const:
            return const(python_op(op, pyop, x.value, y.value))
        # Python computes this at call time; its kind follows Python's rules.
        kind = T.result_type(x.type, y.type)
        if kind is bool and op not in ("bitwise_and", "bitwise_or", "bitwise_xor"):
            kind = int
        if op == "true_divide" and kind is int:
            kind = float
        if op in ("left_shift", "right_shift", "bitwise_and", "bitwise_or", "bitwise_xor") \
                and kind is not int and kind is not bool:
            raise self.unsupported(f"the operator {SYMBOLS[op]}", x.type, y.type)
        if op in ("floor_divide", "remainder") and kind is complex:
            raise self.unsupported(f"the operator {SYMBOLS[op]}", x.type, y.type)
        return Node("pyop", (x, y), kind, op)

    def unary(self, op, ufunc, pyop, x):
        if x.weak:
            if x.is_const:
                return const(python_op(op, pyop, x.value))
            if op == "invert" and x.type is not int and x.type is not bool:
                raise self.unsupported("the operator ~", x.type)
            return Node("pyop", (x,), int if x.type is bool else x.type, op)
        (lx,), out = self.loop(ufunc, f"the operator {SYMBOLS[op]}", x)
        x = self.to(x, lx)
        if op == "positive":
            return self.to(x, out)
        return self.operation(op, (x,), out)

    def logical_not(self, x):
        if x.weak and x.is_const:
            return const(not x.value)
        if x.type is bool:
            x = self.to(x, T.BOOL)
        if is_bool(x.type):
            return self.operation("logical_not", (x,), T.BOOL)
        if not x.weak and x.type.kind == "S":
            raise self.unsupported("the operator not", x.type)
        zero = const(0) if x.weak else const(np.zeros((), x.type)[()], x.type)
        return self.compare(ast.Eq, x, zero)

    def logical(self, op, x, y):
        x, y = self.to_bool(x), self.to_bool(y)
        return self.operation(op, (x, y), T.BOOL)

    def compare(self, cmp, x, y):
        op, swap, pyop = COMPARES[cmp]
        if swap:
            x, y = y, x
            pyop = {operator.lt: operator.gt, operator.le: operator.ge}[pyop]
        if x.weak and y.weak and x.is_const and y.is_const:
            return const(bool(python_op(op, pyop, x.value, y.value)))
        what = f"the comparison {SYMBOLS[op]}" if not swap else \
            f"the comparison {'<' if op == 'greater' else '<='}"
        tx, ty = x.type, y.type
        sx = not is_weak(tx) and tx.kind == "S"
        sy = not is_weak(ty) and ty.kind == "S"
        if sx or sy:
            if not (sx and sy):
                raise self.unsupported(what, tx, ty)
            return self.operation(op, (x, y), T.BOOL)
        complex_ = any((t is complex) or (not is_weak(t) and t.kind == "c") for t in (tx, ty))
        if complex_ and op in ("greater", "greater_equal"):
            raise self.unsupported(f"{what} (ordering of complex values)", tx, ty)
        if x.weak and y.weak:
            # Python compares its scalars when the call gives their values.
            return Node("pyop", (x, y), bool, op)
        special = self.compare_weak_int(op, x, y)
        if special is not None:
            return special
        (lx, ly), _ = self.loop(COMPARE_UFUNCS[op], what, x, y)
        return self.operation(op, (self.to(x, lx), self.to(y, ly)), T.BOOL)

    def compare_weak_int(self, op, x, y):
        """An integer array compared with a Python int is compared exactly, as NumPy 2
        does, even when the int lies outside the array's dtype."""
        for a, b, first in ((x, y, True), (y, x, False)):  # noqa: B007 (used after the break)
            if b.type is int and not a.weak and a.type.kind in "iu":
                break
        else:
            return None
        if b.is_const:
            lo, hi = T.int_range(a.type)
            if lo <= b.value <= hi:
                return None
            lo64, hi64 = T.int_range(T.INT64)
            if not lo64 <= b.value <= hi64:
                # Every element lies on one side of the value.
                above = b.value > 0   # the constant is above every element
                if op == "equal":
                    res = False
                elif op == "not_equal":
                    res = True
                else:  # greater or greater_equal, with `first` telling the side of a
                    res = (not above) if first else above
                return Node("fill", (a,), T.BOOL, np.bool_(res))
        elif a.type == T.INT64:
            return self.compare_int64_variable(op, a, b, first)
        else:
            # A value beyond the dtype's range compares as the nearest value just outside
            # it, which int64 holds for every narrower integer dtype.
            lo, hi = T.int_range(a.type)
            b = Node("scalar", (b,), T.INT64, ("clamp", lo - 1, hi + 1))
        a = self.to(a, T.INT64)
        b = self.to(b, T.INT64)
        args = (a, b) if first else (b, a)
        return self.operation(op, args, T.BOOL)

    def compare_int64_variable(self, op, a, b, first):
        """An int64 array compared with a Python int variable: the value is clamped into
        int64's range when the call gives it, and a flag computed from the value mends
        the one case where the clamped value decides otherwise than the value itself."""
        lo, hi = T.int_range(T.INT64)
        clamped = Node("scalar", (b,), T.INT64, ("clamp", lo, hi))
        cmp = self.operation(op, (a, clamped) if first else (clamped, a), T.BOOL)

        def test(side):     # a bool computed from b when the call gives its value
            return Node("scalar", (b,), T.BOOL, (side, lo, hi))

        if op == "equal":
            fix, flag = "logical_and", test("inside")
        elif op == "not_equal":
            fix, flag = "logical_or", test("outside")
        elif op == "greater":
            fix, flag = "logical_or", test("below" if first else "above")
        else:  # greater_equal: a >= b is false above the range, b >= a below it
            fix, flag = "logical_and", test("not above" if first else "not below")
        return self.logical(fix, cmp, flag)

    def power(self, x, y):
        (lx, ly), out = self.loop(np.power, "the operator **", x, y)
        if is_bool(x.type) and y.type is int and y.is_const and y.value == 2:
            lx = out = T.INT8    # NumPy squares a bool array into int8
        if y.type is int and not y.is_const and ly.kind in "iu":
            # Checked when the call gives its value: NumPy refuses negative exponents.
            y = Node("scalar", (y,), ly, "power")
        else:
            y = self.to(y, ly)
        if y.is_const and not isinstance(y.value, (bytes, np.bytes_)):
            reduced = self.small_power(x, y.value, lx, out)
            if reduced is not None:
                return reduced
        return self.operation("power", (self.to(x, lx), y), out)

    def small_power(self, x, e, lx, out):
        """x**e for a constant exponent: NumPy's special exponents (0, 1, 2, 0.5, -1) and
        small integer exponents by multiplication."""
        if isinstance(e, (complex, np.complexfloating)):
            if e.imag != 0:
                return None
            e = e.real
        try:
            ef = float(e)
        except (TypeError, OverflowError):
            return None
        if lx.kind in "biu":
            if not float(ef).is_integer():
                return None
            n = int(e)
            if n < 0:
                raise ValueError("Integers to negative integer powers are not allowed.")
            if n > MAX_SMALL_POWER_INT:
                return None
        else:
            if ef == 0.5:
                return self.operation("sqrt", (self.to(x, lx),), out)
            if not ef.is_integer() or abs(ef) > MAX_SMALL_POWER_FLOAT:
                return None
            n = int(ef)
        x = self.to(x, lx)
        if n == 0:
            if x.is_const:
                return const(np.ones((), out)[()], out)
            return Node("fill", (x,), out, np.ones((), out)[()])
        if n == 1 or n == -1:
            r = x
        else:
            r = None
            sq = x
            m = abs(n)
            while True:
                if m & 1:
                    r = sq if r is None else self.operation("multiply", (r, sq), out)
                m >>= 1
                if not m:
                    break
                sq = self.operation("multiply", (sq, sq), out)
        if n < 0:
            one = const(np.ones((), out)[()], out)
            r = self.operation("true_divide", (one, r), out)
        return self.to(r, out)
