"""The expression language: parsing a text into its syntax tree, checked.

The text is parsed with ``ast.parse(mode="eval")`` and every syntax node is accepted
only from a fixed list; nothing of the text is ever executed by Python. The graph
builder (`builder`) turns the accepted syntax into typed graph nodes (`Node`) whose
types follow NumPy 2's rules (NEP 50): array operands promote as NumPy's ufuncs do,
and Python scalars are weak.

All walks over syntax and over the graph are iterative, so that long expressions do
not hit Python's recursion limit.
"""

import ast
import difflib
from .graph import ExpressionError
from .names import (BINARY_UFUNCS, BINOPS, COMPARES, COMPOSED_BINARY, COMPOSED_OTHER,
                    COMPOSED_UNARY, FUNCTIONS, OTHER_FUNCTIONS, REDUCTIONS, UNARYOPS,
                    UNARY_UFUNCS, _CONSTRUCTS)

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
