"""The expression language: parsing and the typed expression graph.

The text is parsed with ``ast.parse(mode="eval")`` and every syntax node is accepted
only from a fixed list; nothing of the text is ever executed by Python. Accepted nodes
become typed graph nodes (`Node`) whose types follow NumPy 2's rules (NEP 50): array
operands promote as NumPy's ufuncs do, and Python scalars are weak.

All walks over syntax and over the graph are iterative, so that long expressions do
not hit Python's recursion limit.
"""

import ast
import difflib
import functools
import math
import operator

import numpy as np

from . import dtypes as T
from .dtypes import is_weak

MAX_SMALL_POWER_FLOAT = 16      # x**n by multiplication for |n| up to this
MAX_SMALL_POWER_INT = 1 << 16   # integer x**n by multiplication for n up to this
MAX_FOLD_BITS = 512             # Python ints folded from the text stay within this size

REDUCTIONS = ("sum", "prod", "min", "max", "mean", "std", "var", "any", "all")

# Names that stand for constants (Python floats, weak as NumPy's np.pi is) unless an
# input of the same name is given.
CONSTANTS = {"pi": math.pi, "e": math.e, "inf": math.inf, "nan": math.nan}

# Functions of one argument whose types and meaning are NumPy's ufunc of that name.
UNARY_UFUNCS = {
    name: getattr(np, name) for name in (
        "sqrt", "sin", "cos", "tan", "arcsin", "arccos", "arctan", "sinh", "cosh", "tanh",
        "arcsinh", "arccosh", "arctanh", "log", "log1p", "log10", "log2", "exp", "expm1",
        "absolute", "conjugate", "ceil", "floor", "trunc", "sign", "isnan", "isfinite",
        "isinf", "signbit")
}
UNARY_UFUNCS["abs"] = np.absolute
UNARY_UFUNCS["conj"] = np.conjugate
UNARY_UFUNCS["round"] = np.rint   # np.round: integers keep their value and type

BINARY_UFUNCS = {
    name: getattr(np, name) for name in (
        "fmod", "arctan2", "hypot", "nextafter", "copysign", "maximum", "minimum")
}
BINARY_UFUNCS["pow"] = np.power

OTHER_FUNCTIONS = {"where": 3, "real": 1, "imag": 1, "complex": 2, "contains": 2}

# Functions without a kernel of their own, composed from the interpreter's operations
# (tarquil/composed.py); types are those of NumPy's function of that name.
COMPOSED_UNARY = {"square": np.square, "reciprocal": np.reciprocal, "cbrt": np.cbrt,
                  "exp2": np.exp2, "deg2rad": np.deg2rad, "radians": np.deg2rad,
                  "rad2deg": np.rad2deg, "degrees": np.rad2deg}
COMPOSED_BINARY = {"logaddexp": np.logaddexp, "logaddexp2": np.logaddexp2, "fmax": np.fmax,
                   "fmin": np.fmin, "heaviside": np.heaviside}
COMPOSED_OTHER = {"clip": 3, "sinc": 1}
COMPOSED = frozenset(COMPOSED_UNARY) | frozenset(COMPOSED_BINARY) | frozenset(COMPOSED_OTHER)

FUNCTIONS = frozenset(UNARY_UFUNCS) | frozenset(BINARY_UFUNCS) | frozenset(OTHER_FUNCTIONS) \
    | COMPOSED

# Operators: syntax node -> (graph operation, NumPy ufunc, Python operator)
BINOPS = {
    ast.Add: ("add", np.add, operator.add),
    ast.Sub: ("subtract", np.subtract, operator.sub),
    ast.Mult: ("multiply", np.multiply, operator.mul),
    ast.Div: ("true_divide", np.true_divide, operator.truediv),
    ast.FloorDiv: ("floor_divide", np.floor_divide, operator.floordiv),
    ast.Mod: ("remainder", np.remainder, operator.mod),
    ast.Pow: ("power", np.power, operator.pow),
    ast.LShift: ("left_shift", np.left_shift, operator.lshift),
    ast.RShift: ("right_shift", np.right_shift, operator.rshift),
    ast.BitAnd: ("bitwise_and", np.bitwise_and, operator.and_),
    ast.BitOr: ("bitwise_or", np.bitwise_or, operator.or_),
    ast.BitXor: ("bitwise_xor", np.bitwise_xor, operator.xor),
}
UNARYOPS = {
    ast.USub: ("negative", np.negative, operator.neg),
    ast.UAdd: ("positive", np.positive, operator.pos),
    ast.Invert: ("invert", np.invert, operator.invert),
}
# Comparisons: less and less-or-equal become greater and greater-or-equal with their
# operands swapped (the interpreter has only gt, ge, eq, ne).
COMPARES = {
    ast.Gt: ("greater", False, operator.gt),
    ast.GtE: ("greater_equal", False, operator.ge),
    ast.Lt: ("greater", True, operator.lt),
    ast.LtE: ("greater_equal", True, operator.le),
    ast.Eq: ("equal", False, operator.eq),
    ast.NotEq: ("not_equal", False, operator.ne),
}
COMPARE_UFUNCS = {"greater": np.greater, "greater_equal": np.greater_equal,
                  "equal": np.equal, "not_equal": np.not_equal}

SYMBOLS = {"add": "+", "subtract": "-", "multiply": "*", "true_divide": "/",
           "floor_divide": "//", "remainder": "%", "power": "**", "left_shift": "<<",
           "right_shift": ">>", "bitwise_and": "&", "bitwise_or": "|", "bitwise_xor": "^",
           "negative": "unary -", "positive": "unary +", "invert": "~",
           "greater": ">", "greater_equal": ">=", "equal": "==", "not_equal": "!=",
           "logical_and": "and", "logical_or": "or", "logical_not": "not"}

# Names of syntax that the language refuses, for messages.
_CONSTRUCTS = {
    ast.Attribute: "attribute access", ast.Subscript: "subscripts", ast.Lambda: "lambdas",
    ast.ListComp: "comprehensions", ast.SetComp: "comprehensions",
    ast.DictComp: "comprehensions", ast.GeneratorExp: "comprehensions",
    ast.JoinedStr: "f-strings", ast.FormattedValue: "f-strings", ast.Starred: "starred arguments",
    ast.List: "lists", ast.Tuple: "tuples", ast.Dict: "dictionaries", ast.Set: "sets",
    ast.NamedExpr: "assignment expressions", ast.Await: "await", ast.Yield: "yield",
    ast.YieldFrom: "yield", ast.Slice: "slices", ast.MatMult: "the @ operator",
    ast.Is: "'is'", ast.IsNot: "'is not'", ast.In: "'in'", ast.NotIn: "'not in'",
}


class ExpressionError(ValueError):
    """An expression that the language does not accept."""


def _construct_name(node):
    name = _CONSTRUCTS.get(type(node))
    return name or type(node).__name__


def _segment(text, node):
    try:
        seg = ast.get_source_segment(text, node)
    except Exception:  # positions of odd nodes
        seg = None
    return f" {seg!r}" if seg else ""


class Parsed:
    """A parsed expression: its syntax tree, its names in order of first appearance, and
    the outermost reduction, if any, with its options (`axis` an int, a tuple of ints
    or None; `keepdims`; `ddof` for std and var)."""

    __slots__ = ("text", "body", "names", "reduction", "axis", "keepdims", "ddof")

    def __init__(self, text, body, names, reduction, axis, keepdims=False, ddof=0):
        self.text, self.body, self.names = text, body, names
        self.reduction, self.axis = reduction, axis
        self.keepdims, self.ddof = keepdims, ddof


# The names other libraries give some of the language's functions.
_ALIASES = {"asin": "arcsin", "acos": "arccos", "atan": "arctan", "atan2": "arctan2",
            "asinh": "arcsinh", "acosh": "arccosh", "atanh": "arctanh", "ln": "log",
            "fabs": "abs", "power": "pow", "conjg": "conj"}

# What a refused operation most likely meant.
_HINTS = {"the operator ^": " (^ is the bitwise exclusive or of integers and bools; a power "
                            "is written **)"}


def _did_you_mean(name):
    """"; did you mean 'x'?" for an unknown function name close to one of the language's."""
    guess = _ALIASES.get(name) or _ALIASES.get(name.lower())
    if guess is None:
        close = difflib.get_close_matches(name.lower(), sorted(FUNCTIONS | set(REDUCTIONS)), n=1)
        guess = close[0] if close else None
    return f"; did you mean '{guess}'?" if guess else ""


def parse(text):
    if not isinstance(text, str):
        raise TypeError(f"expression must be a str, not {type(text).__name__}")
    if not text.strip():
        raise SyntaxError("invalid expression: the expression is empty")
    try:
        tree = ast.parse(text.strip(), mode="eval")
    except SyntaxError as e:
        if "too many nested parentheses" in str(e.msg):
            raise ValueError(f"expression is nested too deeply to compile: {_short(text)}") from None
        err = SyntaxError(f"invalid expression {_short(text)}: {e.msg}")
        err.text, err.offset, err.lineno = text, e.offset, e.lineno
        raise err from None
    except (RecursionError, MemoryError):
        raise ValueError(f"expression is nested too deeply to compile: {_short(text)}") from None
    text = text.strip()
    body = tree.body
    reduction = axis = None
    options = {}
    if isinstance(body, ast.Call) and isinstance(body.func, ast.Name) and body.func.id in REDUCTIONS:
        reduction = body.func.id
        body, axis, options = _reduction_arguments(text, body)
    names = _names(text, body)
    return Parsed(text, body, names, reduction, axis, **options)


def _short(text, limit=200):
    return repr(text if len(text) <= limit else text[:limit] + "...")


def _reduction_arguments(text, call):
    """The expression reduced, the axis and the options of an outermost reduction:
    name(x, axis=None, keepdims=False), with ddof=0 for std and var; the axis may also
    come second by position."""
    name = call.func.id
    args = list(call.args)
    for a in args:
        if isinstance(a, ast.Starred):
            raise ExpressionError(f"starred arguments are not supported:{_segment(text, a)}")
    allowed = ("axis", "keepdims", "ddof") if name in ("std", "var") else ("axis", "keepdims")
    given = {}
    for kw in call.keywords:
        if kw.arg not in allowed:
            what = f"keyword '{kw.arg}'" if kw.arg else "'**' arguments"
            raise ExpressionError(f"{what} is not supported in {name}()")
        if kw.arg in given or (kw.arg == "axis" and len(args) > 1):
            raise ExpressionError(f"{name}() got the {kw.arg} twice")
        given[kw.arg] = kw.value
    if len(args) == 2 and "axis" not in given:
        given["axis"] = args.pop()
    if len(args) != 1:
        raise ExpressionError(f"{name}() takes an expression and an optional axis")
    axis = None
    if "axis" in given:
        axis = _literal_axis(given["axis"])
        if axis is False:
            raise ExpressionError(f"the axis of {name}() must be an integer literal, a tuple of "
                                  f"them or None, not{_segment(text, given['axis'])}")
    options = {}
    if "keepdims" in given:
        v = given["keepdims"]
        if not (isinstance(v, ast.Constant) and type(v.value) is bool):
            raise ExpressionError(f"keepdims of {name}() must be True or False")
        options["keepdims"] = v.value
    if "ddof" in given:
        ddof = _literal_axis(given["ddof"])
        if type(ddof) is not int:
            raise ExpressionError(f"ddof of {name}() must be an integer literal")
        options["ddof"] = ddof
    return args[0], axis, options


def _literal_axis(node):
    """An int or None literal (an int may be negative), or a tuple of int literals;
    False for anything else."""
    if isinstance(node, ast.Tuple):
        items = [_literal_axis(k) for k in node.elts]
        if any(type(k) is not int for k in items):
            return False
        return tuple(items)
    if isinstance(node, ast.Constant):
        v = node.value
        if v is None:
            return None
        if type(v) is int:
            return v
    if isinstance(node, ast.UnaryOp) and isinstance(node.op, ast.USub) \
            and isinstance(node.operand, ast.Constant) and type(node.operand.value) is int:
        return -node.operand.value
    return False


def _children(text, node):
    """The sub-expressions of an accepted syntax node, or an error for any other node."""
    t = type(node)
    if t is ast.Constant:
        v = node.value
        if type(v) not in (bool, int, float, complex, bytes):
            what = "string literals (use bytes, b'...')" if isinstance(v, str) else \
                f"the literal {v!r}"
            raise ExpressionError(f"{what} are not supported" if isinstance(v, str)
                                  else f"{what} is not supported")
        return ()
    if t is ast.Name:
        return ()
    if t is ast.BinOp:
        if type(node.op) not in BINOPS:
            raise ExpressionError(f"{_construct_name(node.op)} is not supported:{_segment(text, node)}")
        return (node.left, node.right)
    if t is ast.UnaryOp:
        if type(node.op) is not ast.Not and type(node.op) not in UNARYOPS:
            raise ExpressionError(f"{_construct_name(node.op)} is not supported")
        return (node.operand,)
    if t is ast.Compare:
        for op in node.ops:
            if type(op) not in COMPARES:
                raise ExpressionError(f"comparison with {_construct_name(op)} is not supported:"
                                      f"{_segment(text, node)}")
        return (node.left, *node.comparators)
    if t is ast.BoolOp:
        return tuple(node.values)
    if t is ast.IfExp:
        return (node.test, node.body, node.orelse)
    if t is ast.Call:
        if not isinstance(node.func, ast.Name):
            raise ExpressionError(f"only calls of the language's functions are supported, not "
                                  f"{_construct_name(node.func)}:{_segment(text, node)}")
        name = node.func.id
        if name in REDUCTIONS:
            # a reduction inside the expression: computed ahead, its result an input
            body, _, _ = _reduction_arguments(text, node)
            return (body,)
        if name not in FUNCTIONS:
            raise ExpressionError(f"unknown function '{name}'{_did_you_mean(name)}")
        for a in node.args:
            if isinstance(a, ast.Starred):
                raise ExpressionError(f"starred arguments are not supported:{_segment(text, a)}")
        args = list(node.args)
        for kw in node.keywords:
            if name == "round" and kw.arg == "decimals" and len(args) == 1:
                args.append(kw.value)
                continue
            what = f"keyword '{kw.arg}'" if kw.arg else "'**' arguments"
            raise ExpressionError(f"{what} is not supported in {name}()")
        if name == "round" and len(args) == 2:
            return tuple(args)      # round(x, decimals)
        want = 1 if name in UNARY_UFUNCS or name in COMPOSED_UNARY else \
            2 if name in BINARY_UFUNCS or name in COMPOSED_BINARY else \
            OTHER_FUNCTIONS.get(name) or COMPOSED_OTHER[name]
        if len(args) != want:
            raise ExpressionError(f"{name}() takes {want} argument{'s' * (want > 1)}, "
                                  f"{len(args)} given")
        return tuple(args)
    raise ExpressionError(f"{_construct_name(node)} {'are' if _CONSTRUCTS.get(t, 'x').endswith('s') else 'is'}"
                          f" not supported:{_segment(text, node)}")


def _names(text, body):
    """Validates every node and returns the names in order of first appearance."""
    seen = {}
    stack = [body]
    while stack:
        node = stack.pop()
        kids = _children(text, node)
        if type(node) is ast.Name:
            pos = (node.lineno, node.col_offset)
            if node.id not in seen or pos < seen[node.id]:
                seen[node.id] = pos
        stack.extend(kids)
    return tuple(sorted(seen, key=seen.get))


# ---------------------------------------------------------------------------------------
# The typed graph

class Node:
    """A typed value of the expression.

    op      "input", "const", "scalar" (a weak value turned into an input of one dtype),
            "cast", "fill", "reduce", or an operation name ("add", "sin", "where", ...)
    args    operand nodes; operands of array operations already have the loop's types
    type    a NumPy dtype, or int/float/complex for weak Python scalars
    value   the constant (Python scalar when weak, NumPy scalar otherwise), the input's
            position, or an operation's detail
    """

    __slots__ = ("op", "args", "type", "value")

    def __init__(self, op, args, type_, value=None):
        self.op, self.args, self.type, self.value = op, args, type_, value

    @property
    def is_const(self):
        return self.op == "const"

    @property
    def weak(self):
        return is_weak(self.type)

    def __repr__(self):
        return f"Node({self.op}, {T.describe(self.type)}, {self.value!r})"


def is_bool(t):
    """Whether `t` is NumPy's bool (a Python bool is weak: see to_bool)."""
    return not is_weak(t) and t == T.BOOL


def const(value, type_=None):
    if type_ is None:
        t = type(value)
        if t is bytes:
            return Node("const", (), np.dtype(f"S{len(value)}"), np.bytes_(value))
        return Node("const", (), t, value)
    return Node("const", (), type_, value)


class Builder:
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

    # -- operators --------------------------------------------------------------------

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
        for a, b, first in ((x, y, True), (y, x, False)):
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

    # -- selection and functions ------------------------------------------------------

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
            from . import composed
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
            return const(abs(x.value)) if x.is_const else Node("pyop", (x,), {complex: float, bool: int}.get(x.type, x.type), "abs")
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


# Python's own evaluation of operations on weak scalars (through python_op).
PYOPS = {
    "add": operator.add, "subtract": operator.sub, "multiply": operator.mul,
    "true_divide": operator.truediv, "floor_divide": operator.floordiv,
    "remainder": operator.mod, "power": operator.pow, "left_shift": operator.lshift,
    "right_shift": operator.rshift, "bitwise_and": operator.and_, "bitwise_or": operator.or_,
    "bitwise_xor": operator.xor, "negative": operator.neg, "positive": operator.pos,
    "invert": operator.invert, "abs": abs, "real": lambda z: z.real,
    "imag": lambda z: z.imag, "complex": complex, "greater": operator.gt,
    "greater_equal": operator.ge, "equal": operator.eq, "not_equal": operator.ne,
}


def python_op(op, pyop, *values):
    """`pyop` (the operation `op`) applied to Python scalars, as Python computes it, with
    integers kept within MAX_FOLD_BITS: an operand or a result beyond it, and a power or
    a shift whose result would be, is refused with an ExpressionError before anything is
    computed at length. Constants of the text are folded through it, and the operations
    on Python scalar inputs are computed through it when a call gives their values."""
    for v in values:
        if isinstance(v, int) and v.bit_length() > MAX_FOLD_BITS:
            raise _too_large(op)
    if len(values) == 2 and isinstance(values[0], int) and isinstance(values[1], int):
        x, n = values
        if op == "power" and n > 0 and abs(x) > 1 and (x.bit_length() - 1) * n >= MAX_FOLD_BITS:
            raise _too_large(op)    # |x|**n has more than (bits of x - 1) * n bits
        if op == "left_shift" and n > 0 and x and x.bit_length() + n > MAX_FOLD_BITS:
            raise _too_large(op)
    r = pyop(*values)
    if isinstance(r, int) and r.bit_length() > MAX_FOLD_BITS:
        raise _too_large(op)
    return r


def bounded(op):
    """The operation `op` on Python scalars, as python_op computes it."""
    return functools.partial(python_op, op, PYOPS[op])


def _too_large(op):
    return ExpressionError(f"an integer of the expression (an operand or the result of "
                           f"{SYMBOLS.get(op, op)}) exceeds {MAX_FOLD_BITS} bits; Python ints "
                           f"are computed only up to that size")


def describe_int(v):
    """A Python int for a message: its digits, or its size when it is long (the digits of
    a long int are of no use to read, and beyond 4300 of them Python refuses to write
    them)."""
    return str(v) if v.bit_length() <= 128 else f"of {v.bit_length()} bits"


def int_out_of_bounds(v, dt):
    """NumPy's OverflowError for a Python int `v` that does not fit the dtype `dt`."""
    return OverflowError(f"Python integer {describe_int(v)} out of bounds for {dt}")


_WRAPPED = (-(1 << 63), (1 << 64) - 1)


def wrapped_int(v, dt):
    """A Python int wrapped into the integer dtype `dt`, as NumPy's where() puts one into
    its result: a value that int64 or uint64 holds wraps, any other raises OverflowError."""
    lo, hi = T.int_range(dt)
    if lo <= v <= hi:
        return v
    if not _WRAPPED[0] <= v <= _WRAPPED[1]:
        raise int_out_of_bounds(v, dt)
    return (v - lo) % (hi - lo + 1) + lo
