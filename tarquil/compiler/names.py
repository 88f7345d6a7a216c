"""The names of the language: its functions (with the NumPy ufuncs whose types and
meaning they take), reductions, constants, operators and comparisons, the syntax it
refuses, and the bounds of folding."""

import ast
import math
import operator

import numpy as np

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
# (compiler/composed.py); types are those of NumPy's function of that name.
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
