"""The graph builder: the accepted syntax of one expression turned into its typed graph
for given input types. The operations come in families: operators, comparisons and
powers (`operators`), selection, functions and reductions (`functions`); this module
holds the walk over the syntax and the conversions between types."""

import ast

import numpy as np

from . import dtypes as T
from .dtypes import is_weak
from .functions import Functions
from .operators import Operators
from .graph import ExpressionError, Node, const, is_bool
from .language import _HINTS, _children
from .names import BINOPS, CONSTANTS, REDUCTIONS, UNARYOPS
from .pyops import int_out_of_bounds, wrapped_int


class Builder(Operators, Functions):
    """Builds the typed graph of one expression for given input types.

    `fold` evaluates an operation over constants (in the interpreter itself, so that a
    folded value is bit for bit what evaluation would compute); it returns a constant
    node, or None when the operation cannot be evaluated ahead.
    """

    def __init__(self, text, input_types, fold):
        self.text = text
        self.input_types = input_types      # name -> dtype or weak type
        self.inputs = {}                    # name -> input node
        self.fold = fold
        self.sub_reduction = None

    # -- syntax to graph --------------------------------------------------------------

    def build(self, body):
        results = []
        stack = [(body, False)]
        while stack:
            node, done = stack.pop()
            if not done:
                kids = _children(self.text, node)
                stack.append((node, True))
                stack.extend((k, False) for k in reversed(kids))
                continue
            n = _arity(node)
            args = results[len(results) - n:] if n else []
            if n:
                del results[len(results) - n:]
            results.append(self.combine(node, args))
        return results[0]

    def combine(self, node, args):
        t = type(node)
        if t is ast.Constant:
            return const(node.value)
        if t is ast.Name:
            return self.name(node.id)
        if t is ast.BinOp:
            op, ufunc, pyop = BINOPS[type(node.op)]
            return self.binary(op, ufunc, pyop, *args)
        if t is ast.UnaryOp:
            if type(node.op) is ast.Not:
                return self.logical_not(args[0])
            op, ufunc, pyop = UNARYOPS[type(node.op)]
            return self.unary(op, ufunc, pyop, args[0])
        if t is ast.Compare:
            terms = []
            for k, cmp in enumerate(node.ops):
                terms.append(self.compare(type(cmp), args[k], args[k + 1]))
            out = terms[0]
            for term in terms[1:]:
                out = self.logical("logical_and", out, term)
            return out
        if t is ast.BoolOp:
            op = "logical_and" if isinstance(node.op, ast.And) else "logical_or"
            out = args[0]
            for a in args[1:]:
                out = self.logical(op, out, a)
            return out if len(args) > 1 else self.to_bool(out)
        if t is ast.IfExp:
            return self.where(*args)
        if t is ast.Call:
            if node.func.id in REDUCTIONS:
                return self.reduction_input(node, args[0])
            return self.call(node.func.id, args)
        raise AssertionError(t)

    def reduction_input(self, call, x):
        """A reduction inside the expression: `sub_reduction(call, x)`, when given, makes
        it a step computed ahead and returns the input node that receives its result."""
        if self.sub_reduction is None:
            raise ExpressionError(f"the reduction {call.func.id}() must be the outermost call "
                                  f"of the expression")
        return self.sub_reduction(call, x)

    def name(self, name):
        node = self.inputs.get(name)
        if node is None:
            t = self.input_types.get(name)
            if t is None:
                if name in CONSTANTS:
                    return const(CONSTANTS[name])
                raise KeyError(name)
            node = self.inputs[name] = Node("input", (), t, name)
        return node

    # -- errors -----------------------------------------------------------------------

    def unsupported(self, what, *types):
        names = " and ".join(T.describe(t) for t in types)
        return TypeError(f"{what} is not supported for {names}{_HINTS.get(what, '')}")

    # -- conversions ------------------------------------------------------------------

    def to(self, node, dt, wrap=False):
        """`node` as a value of dtype `dt`: a cast, a typed constant, or a weak value
        turned into an input of that dtype."""
        t = node.type
        if is_weak(t):
            if node.is_const:
                return const(self.weak_value(node.value, dt, wrap), dt)
            return Node("scalar", (node,), dt, "wrap" if wrap else "strict")
        if t == dt or (t.kind == "S" and dt.kind == "S"):
            return node
        if dt.kind == "S" or t.kind == "S":
            raise self.unsupported("conversion between bytes and numbers", t, dt)
        if node.is_const:
            with np.errstate(all="ignore"):
                return const(np.asarray(node.value).astype(dt)[()], dt)
        return Node("cast", (node,), dt)

    @staticmethod
    def weak_value(v, dt, wrap=False):
        """A Python scalar as a NumPy scalar of `dt`, as NumPy converts it."""
        if dt.kind in "iu" and type(v) is int:
            lo, hi = T.int_range(dt)
            if not lo <= v <= hi:
                if not wrap:
                    raise int_out_of_bounds(v, dt)
                v = wrapped_int(v, dt)
        if dt.kind == "b":
            return np.bool_(v)
        with np.errstate(all="ignore"):
            return dt.type(v)

    def to_bool(self, node):
        if is_bool(node.type):
            return node
        if node.weak and node.is_const:
            return const(np.bool_(node.value), T.BOOL)
        if node.type is bool:
            return self.to(node, T.BOOL)
        if not node.weak and node.type.kind == "S":
            raise self.unsupported("truth value", node.type)
        if node.weak:
            return self.to(self.compare(ast.NotEq, node, const(0)), T.BOOL)
        return self.compare(ast.NotEq, node, const(np.zeros((), node.type)[()], node.type))

    def operation(self, op, args, out, value=None):
        node = Node(op, tuple(args), out, value)
        if all(a.is_const for a in args) and args:
            folded = self.fold(node)
            if folded is not None:
                return folded
        return node

    def loop(self, ufunc, what, *args):
        types = tuple(a.type for a in args)
        loop = T.resolve(ufunc, types)
        if loop is None or any(not is_weak(t) and t.kind == "S" for t in types):
            raise self.unsupported(what, *types)
        ins, out = loop
        for dt in ins + (out,):
            if dt.kind not in "biufcS" or (dt.kind, dt.itemsize) not in T._CHARS:
                raise self.unsupported(what, *types)
        return ins, out


def _arity(node):
    t = type(node)
    if t is ast.Constant or t is ast.Name:
        return 0
    if t is ast.BinOp:
        return 2
    if t is ast.UnaryOp:
        return 1
    if t is ast.Compare:
        return 1 + len(node.comparators)
    if t is ast.BoolOp:
        return len(node.values)
    if t is ast.IfExp:
        return 3
    if t is ast.Call:
        if node.func.id in REDUCTIONS:
            return 1
        return len(node.args) + len(node.keywords)
    raise AssertionError(t)
