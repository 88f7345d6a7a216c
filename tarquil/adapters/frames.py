"""`DataFrame.eval` and `DataFrame.query` in pandas' own grammar, names and results.

An expression is read as pandas reads it. With `parser="pandas"` (the default) `&` and
`|` are `and` and `or`, so that they bind more loosely than comparisons (`a > 1 & b > 1`
is `(a > 1) & (b > 1)`), `and`, `or` and `not` are element-wise, chained comparisons are
joined with `&`, `in` and `not in` test membership (as `isin`), and `@name` and
backtick-quoted names (with a doubled backtick for a backtick) are names; with
`parser="python"` the operators have Python's precedence and `and`, `or`, `not`, `in`,
`@` and backticks are refused as pandas refuses them.

Names are those of pandas' `DataFrame.eval`: the `resolvers` given, then the columns,
then the index (`index`, the names of its levels, `ilevel_N` for an unnamed level) and
`columns`; `inf`, `Inf`, `True`, `False` and pandas' other default names; `@name` from
`local_dict`, `global_dict` or the caller's frame.

The syntax tree is then cut into steps. The largest parts whose operands are numeric or
bool columns, arrays and scalars, under arithmetic, comparison, logic and pandas' math
functions, are one program of the interpreter each. Every other part (`in`, strings,
dates and times, object and Arrow-backed columns, `.str` and other attributes and their
calls, subscripts, lists, whole DataFrames) is a step computed by pandas' own evaluator,
on its operands alone, with the results of the steps below it bound as values; a step's
result that is numeric becomes an input of the program around it. No text is ever run
by Python: pandas' evaluator walks its syntax tree, as the interpreter's compiler does.

This module is also the runtime's adapter for pandas objects (`evaluate`, `call`): Series
go to `pandas`, and DataFrames among the values of `tarquil.evaluate` take the road
above, in the language's own grammar (Python's precedence).
"""

import ast
import copy
import datetime
import io
import keyword
import re
import tokenize
from functools import lru_cache, reduce

import numpy as np
import pandas as pd

from . import pandas as _pandas
from ..compiler.names import FUNCTIONS, REDUCTIONS
from ..runtime import evaluate as _expression

UndefinedVariableError = pd.errors.UndefinedVariableError

PARSERS = ("pandas", "python")
# The language's own grammar, for `tarquil.evaluate` with frames among the operands:
# Python's precedence, with `and`, `or`, `not` and `in` taken as the pandas parser takes them.
OWN = "own"

# pandas' default names: looked up in the caller's scope before these values.
_DEFAULTS = {"Timestamp": pd.Timestamp, "datetime": datetime.datetime, "True": True,
             "False": False, "list": list, "tuple": tuple, "inf": np.inf, "Inf": np.inf}

# pandas' math functions (the interpreter's functions of these names).
_MATH = frozenset((
    "sin", "cos", "tan", "exp", "log", "expm1", "log1p", "sqrt", "sinh", "cosh", "tanh",
    "arcsin", "arccos", "arctan", "arccosh", "arcsinh", "arctanh", "abs", "log10", "floor",
    "ceil", "arctan2"))

# The interpreter's own functions and reductions are taken too, over numeric operands
# (pandas has no function of these names).
_CALLS = _MATH | FUNCTIONS | frozenset(REDUCTIONS)

_ARITHMETIC = (ast.Add, ast.Sub, ast.Mult, ast.Div, ast.FloorDiv, ast.Mod, ast.Pow)
_LOGICAL = (ast.BitAnd, ast.BitOr)
# The interpreter's operators that pandas does not have.
_OWN = (ast.BitXor, ast.LShift, ast.RShift)
_UNARY = (ast.UAdd, ast.USub, ast.Invert, ast.Not)
_INTEGRAL = (ast.Add, ast.Sub, ast.Mult, ast.FloorDiv, ast.Mod, ast.Pow, ast.BitAnd,
             ast.BitOr, ast.UAdd, ast.USub, ast.Invert) + _OWN
_ORDER = (ast.Lt, ast.LtE, ast.Gt, ast.GtE, ast.Eq, ast.NotEq)
# Syntax that a step keeps as it is written around the operands that it binds.
_STRUCTURE = (ast.Attribute, ast.Call, ast.Subscript, ast.Slice, ast.List, ast.Tuple,
              ast.keyword)

_WORD = re.compile(r"\w+")
_MISSING = _expression._MISSING


# ---------------------------------------------------------------------------------------
# Text

class Line:
    """One line of an expression: its target column (or None) and its value's syntax
    tree, with `refs` mapping the identifiers that stand for `@name` and backtick-quoted
    names to ("local", name) or ("column", label)."""

    __slots__ = ("target", "tree", "refs")

    def __init__(self, target, tree, refs):
        self.target, self.tree, self.refs = target, tree, refs


def lines(expr, parser):
    """The lines of `expr` as pandas splits them, each parsed."""
    if not isinstance(expr, str):
        raise ValueError(f"expr must be a string to be evaluated, {type(expr)} given")
    if parser not in PARSERS and parser != OWN:
        raise KeyError(f"Invalid parser '{parser}' passed, valid parsers are "
                       f"{list(PARSERS)}")
    return _lines(expr, parser)


@lru_cache(maxsize=256)
def _lines(expr, parser):
    parts = [e.strip() for e in expr.splitlines() if e.strip()]
    if not parts:
        raise ValueError("expr cannot be an empty string")
    return tuple(_line(part, parser) for part in parts)


class _Fresh:
    """Identifiers that are no word of a text, for the names it spells otherwise."""

    def __init__(self, text):
        self.taken = set(_WORD.findall(text))
        self.refs, self.made = {}, {}

    def __call__(self, kind, name):
        key = (kind, name)
        r = self.made.get(key)
        if r is None:
            k = len(self.made)
            while f"_tq_{kind}_{k}" in self.taken:
                k += 1
            r = f"_tq_{kind}_{k}"
            self.taken.add(r)
            self.made[key] = r
            self.refs[r] = key
        return r


def _line(text, parser):
    fresh = _Fresh(text)
    if parser == "pandas":
        source = _tokens(_backticks(text, fresh), fresh, text)
    else:
        if "@" in text and parser == "python":
            raise SyntaxError("The '@' prefix is only supported by the pandas parser")
        source = text
    try:
        module = ast.parse(source)
    except SyntaxError as exc:
        raise _restate(exc, _spelling(fresh.refs)) from None
    except (RecursionError, MemoryError):
        raise ValueError("the expression is nested too deeply") from None
    except ValueError as exc:
        raise SyntaxError(f"invalid expression: {exc}") from None
    if len(module.body) != 1:
        raise SyntaxError("only a single expression is allowed")
    stmt, = module.body
    if isinstance(stmt, ast.Expr):
        return Line(None, stmt.value, fresh.refs)
    if not isinstance(stmt, ast.Assign):
        raise NotImplementedError(f"'{type(stmt).__name__}' nodes are not implemented")
    if len(stmt.targets) != 1:
        raise SyntaxError("can only assign a single expression")
    if not isinstance(stmt.targets[0], ast.Name):
        raise SyntaxError("left hand side of an assignment must be a single name")
    kind, name = fresh.refs.get(stmt.targets[0].id, ("column", stmt.targets[0].id))
    if kind != "column":
        raise SyntaxError(f"left hand side of an assignment must be a column, not @{name}")
    return Line(name, stmt.value, fresh.refs)


def _backticks(text, fresh):
    """`text` with its backtick-quoted names replaced, quotes read as pandas reads them
    (a doubled backtick inside backticks is a backtick)."""
    out, i, n = [], 0, len(text)
    quote = None
    while i < n:
        ch = text[i]
        if quote is not None:
            if ch == quote and text[i - 1] != "\\":
                quote = None
            out.append(ch)
            i += 1
        elif ch in "'\"":
            quote = ch
            out.append(ch)
            i += 1
        elif ch == "`":
            j, label = i + 1, []
            while True:
                k = text.find("`", j)
                if k < 0:
                    raise SyntaxError(f"unterminated backtick-quoted name in {text!r}")
                label.append(text[j:k])
                if text.startswith("``", k):
                    label.append("`")
                    j = k + 2
                    continue
                break
            label = "".join(label)
            out.append(f" {fresh('column', label)} ")
            i = k + 1
        else:
            out.append(ch)
            i += 1
    return "".join(out)


def _tokens(text, fresh, written):
    """`text` with `@name` replaced and `&`, `|` read as `and`, `or` (`written` is the
    text as written, for messages)."""
    try:
        toks = [(t.type, t.string) for t in
                tokenize.generate_tokens(io.StringIO(text).readline)]
    except (tokenize.TokenError, SyntaxError) as exc:
        raise SyntaxError(f"invalid syntax: {exc}") from None
    out = []
    i = 0
    while i < len(toks):
        num, val = toks[i]
        if num == tokenize.OP and val == "@":
            if i + 1 < len(toks) and toks[i + 1][0] == tokenize.NAME \
                    and not keyword.iskeyword(toks[i + 1][1]):
                out.append((tokenize.NAME, fresh("local", toks[i + 1][1])))
                i += 2
                continue
            raise SyntaxError(f"'@' must be followed by the name of a variable in "
                              f"{written!r}")
        if num == tokenize.OP and val in ("&", "|"):
            out.append((tokenize.NAME, "and" if val == "&" else "or"))
        else:
            out.append((num, val))
        i += 1
    return tokenize.untokenize(out)


def _spelling(refs):
    return {r: (f"@{name}" if kind == "local" else
                (name if name.isidentifier() else f"`{name}`"))
            for r, (kind, name) in refs.items()}


def _restate(exc, spelling):
    """`exc` with the identifiers of `spelling` in its message spelt as the expression
    spells them."""
    if not spelling:
        return exc
    message = exc.msg if isinstance(exc, SyntaxError) else (
        exc.args[0] if exc.args and isinstance(exc.args[0], str) else None)
    if message is None or "_tq_" not in message:
        return exc
    for internal in sorted(spelling, key=len, reverse=True):
        message = message.replace(internal, spelling[internal])
    new = copy.copy(exc)
    if isinstance(exc, SyntaxError):
        new.msg = message
        new.text = None
        new.args = (message,)
    else:
        new.args = (message,) + exc.args[1:]
    new.__traceback__ = exc.__traceback__
    return new


# ---------------------------------------------------------------------------------------
# Names

class Scope:
    """Where `@name` and pandas' default names are looked up: `local_dict` (else the
    caller's locals), then `global_dict` (else the caller's globals), then pandas'
    defaults."""

    __slots__ = ("maps",)

    def __init__(self, local_dict, global_dict, frame):
        self.maps = (frame.f_locals if local_dict is None else local_dict,
                     frame.f_globals if global_dict is None else global_dict,
                     _DEFAULTS)

    def get(self, name, default=_MISSING):
        for m in self.maps:
            v = m.get(name, _MISSING)
            if v is not _MISSING:
                return v
        return default


class Names:
    """The names of one evaluation over `frame`: `resolvers` (mappings), the columns
    set by earlier lines (`assigned`), the frame's columns, its index, then `scope`."""

    __slots__ = ("frame", "resolvers", "assigned", "scope", "_index", "_labels")

    def __init__(self, frame, resolvers, scope):
        self.frame, self.resolvers, self.scope = frame, tuple(resolvers or ()), scope
        self.assigned = {}
        self._index = self._labels = None

    def resolve(self, name, local):
        if local:
            v = self.scope.get(name)
            if v is _MISSING:
                raise UndefinedVariableError(name, True)
            return v
        default = self.scope.get(name) if name in _DEFAULTS else _MISSING
        if default is not _MISSING and not isinstance(default, type):
            return default
        v = self.lookup(name)
        if v is _MISSING:
            raise UndefinedVariableError(name, False)
        return v

    def lookup(self, name):
        for m in self.resolvers:
            try:
                return m[name]
            except KeyError:
                pass
        if name in self.assigned:
            return self.assigned[name]
        frame = self.frame
        if frame is None:
            return _MISSING
        columns = frame.columns
        try:
            if name in columns:
                return frame[name]
        except TypeError:
            pass
        if self._labels is None:
            self._labels = {str(k): k for k in columns if not isinstance(k, str)}
        if name in self._labels:
            return frame[self._labels[name]]
        if self._index is None:
            self._index = _index_names(frame)
        return self._index.get(name, _MISSING)


def _index_names(frame):
    """pandas' names for the index and the columns of `frame`."""
    d = {}
    for axis in ("index", "columns"):
        labels = getattr(frame, axis)
        for i, name in enumerate(labels.names):
            key, level = (name, name) if name is not None else (f"{axis[0]}level_{i}", i)
            s = labels.get_level_values(level).to_series()
            s.index = labels
            d[key] = s
        d[axis] = labels if isinstance(labels, pd.MultiIndex) else labels.to_series()
    return {(k if isinstance(k, str) else str(k)): v for k, v in d.items()
            if not isinstance(k, int)}


# ---------------------------------------------------------------------------------------
# Evaluation

class _Value:
    """A value computed or looked up: `scalar` as pandas counts it, `boolean` when of
    bool type, `numeric` when the interpreter takes it as an input."""

    __slots__ = ("value", "scalar", "boolean", "numeric", "integer", "node")

    def __init__(self, value, node=None):
        self.value, self.node = value, node
        self.scalar = pd.api.types.is_scalar(value)
        dt = getattr(value, "dtype", None)
        times = isinstance(value, (datetime.datetime, datetime.timedelta, np.datetime64,
                                   np.timedelta64))   # np.timedelta64 is an np.integer
        self.integer = (isinstance(value, (int, np.integer)) and not times) or \
            getattr(dt, "kind", None) in ("i", "u", "b")
        if self.scalar:
            self.boolean = isinstance(value, (bool, np.bool_))
            self.numeric = isinstance(value, (bool, int, float, complex, np.bool_,
                                              np.integer, np.floating, np.complexfloating)) \
                and not isinstance(value, np.uint64) and not times
        else:
            self.boolean = dt is not None and getattr(dt, "kind", None) == "b"
            self.numeric = _numeric(value)


class _Program:
    """Part of the syntax tree to be run by the interpreter: `node` over inputs that
    name values of the evaluation."""

    __slots__ = ("node", "scalar", "boolean", "numeric", "integer", "own", "source")

    def __init__(self, node, scalar, boolean, integer, own, source):
        self.node, self.scalar, self.boolean, self.source = node, scalar, boolean, source
        self.integer, self.own = integer, own
        self.numeric = True


_NULLABLE = (pd.arrays.IntegerArray, pd.arrays.FloatingArray, pd.arrays.BooleanArray)


def _numeric(v):
    """Whether the Series or array `v` is an input that the interpreter computes on as
    pandas computes on it: NumPy's numeric and bool dtypes but uint64, and the nullable
    ones but UInt64."""
    if isinstance(v, pd.Series):
        dt = v.dtype
        if isinstance(dt, np.dtype):
            return dt.kind in "biufc" and dt != np.uint64
        return isinstance(v.array, _NULLABLE) and dt.numpy_dtype != np.uint64
    if isinstance(v, np.ndarray):
        return v.ndim == 1 and v.dtype.kind in "biufc" and v.dtype != np.uint64
    return False


class Evaluation:
    """One line of an expression evaluated over `names` with pandas' `parser`."""

    def __init__(self, line, names, parser):
        self.line, self.names, self.parser = line, names, parser
        self.inputs, self.nodes = {}, {}
        self.labels = _Labels(self)
        self.count = 0

    def run(self):
        try:
            return self.value(self.visit(self.line.tree))
        except RecursionError:
            raise ValueError("the expression is nested too deeply") from None
        except (SyntaxError, ValueError, TypeError, NameError, KeyError, AttributeError,
                NotImplementedError, OverflowError) as exc:
            raise _restate(exc, self.spelling()) from None

    # Names of values, for the programs and the steps; what the text calls them is
    # spelt out only for a message

    def _name(self, value, node):
        self.count += 1
        name = f"_tq_v{self.count}"
        self.inputs[name] = value
        self.nodes[name] = node
        return name

    def spelling(self):
        """The text's spelling of every identifier made for it."""
        spelt = _spelling(self.line.refs)
        for name, node in self.nodes.items():   # in order: a node names earlier ones
            spelt[name] = _spelt(node, spelt)
        return spelt

    # The walk

    def visit(self, node):
        t = type(node)
        if t is ast.Constant:
            return _Value(node.value, node)
        if t is ast.Name:
            kind, label = self.line.refs.get(node.id, ("column", node.id))
            return _Value(self.names.resolve(label, kind == "local"), node)
        if t is ast.BinOp and isinstance(node.op, _ARITHMETIC + _LOGICAL + _OWN):
            return self.binary(node.op, self.visit(node.left), self.visit(node.right), node)
        if t is ast.UnaryOp:
            if isinstance(node.op, ast.Not) and self.parser == "python":
                raise NotImplementedError("'Not' nodes are not implemented")
            operand = self.visit(node.operand)
            op = ast.Invert() if isinstance(node.op, ast.Not) else node.op
            return self.combine(ast.UnaryOp(op, None), [operand], node, operand.boolean
                                if isinstance(op, (ast.Invert, ast.UAdd)) else False)
        if t is ast.BoolOp:
            if self.parser == "python":
                raise NotImplementedError("'BoolOp' nodes are not implemented")
            op = ast.BitAnd() if isinstance(node.op, ast.And) else ast.BitOr()
            return reduce(lambda a, b: self.binary(op, a, b, node),
                          [self.visit(v) for v in node.values])
        if t is ast.Compare:
            return self.compare(node)
        if t is ast.Call and isinstance(node.func, ast.Name) and node.func.id in _CALLS \
                and all(isinstance(k.value, ast.Constant) for k in node.keywords) \
                and not (node.keywords and node.func.id in _MATH) \
                and not self._defined(node.func.id):
            args = [self.visit(a) for a in node.args]
            call = ast.Call(ast.Name(node.func.id, ast.Load()), [None] * len(args),
                            node.keywords)
            return self.combine(call, args, node, False)
        return self.step(node)

    def _defined(self, name):
        kind, label = self.line.refs.get(name, ("column", name))
        try:
            self.names.resolve(label, kind == "local")
        except UndefinedVariableError:
            return False
        return True

    def binary(self, op, left, right, node):
        if isinstance(op, _LOGICAL) and (left.scalar or right.scalar) \
                and not (left.boolean and right.boolean):
            raise NotImplementedError("cannot evaluate scalar only bool ops")
        boolean = isinstance(op, _LOGICAL) and left.boolean and right.boolean
        if isinstance(op, _LOGICAL) and not boolean and not (
                left.integer and right.integer and not left.boolean and not right.boolean):
            # pandas' logic of a bool and a number (or of floats) is a logic of bools,
            # not NumPy's bitwise operation
            return self._step(ast.BinOp(None, op, None), [left, right])
        return self.combine(ast.BinOp(None, op, None), [left, right], node, boolean)

    def compare(self, node):
        if len(node.ops) > 1:
            if self.parser == "python":
                raise NotImplementedError("'BoolOp' nodes are not implemented")
            operands = [self.visit(node.left)] + [self.visit(c) for c in node.comparators]
            parts = [self._compare(op, operands[k], operands[k + 1], node)
                     for k, op in enumerate(node.ops)]
            return reduce(lambda a, b: self.binary(ast.BitAnd(), a, b, node), parts)
        op = node.ops[0]
        if isinstance(op, (ast.In, ast.NotIn)):
            if self.parser == "python":
                raise NotImplementedError(f"'{type(op).__name__}' nodes are not implemented")
            right = node.comparators[0]
            if isinstance(right, (ast.List, ast.Tuple)) \
                    and any(isinstance(e, ast.Name) for e in right.elts):
                # names among the values: row by row, `==` joined by `or` (`!=` by
                # `and`), as pandas unrolls them
                eq = ast.Eq if isinstance(op, ast.In) else ast.NotEq
                join = ast.Or() if isinstance(op, ast.In) else ast.And()
                return self.visit(ast.BoolOp(join, [
                    ast.Compare(node.left, [eq()], [e]) for e in right.elts]))
        return self._compare(op, self.visit(node.left), self.visit(node.comparators[0]),
                             node)

    def _compare(self, op, left, right, node):
        if isinstance(op, _ORDER) and not _membership(op, left, right):
            return self.combine(ast.Compare(None, [op], [None]), [left, right], node, True)
        return self._step(ast.Compare(None, [op], [None]), [left, right])

    def combine(self, shell, operands, node, boolean):
        """The operation `shell` (a syntax node without operands) over `operands`: part
        of a program when they are all numeric, else a step of pandas."""
        op = getattr(shell, "op", None)
        integer = isinstance(op, _INTEGRAL) and all(o.integer for o in operands)
        # pandas' integer floor division and remainder give inf and NaN where a divisor
        # is 0 (a float result): pandas computes them.
        if all(o.numeric for o in operands) and not (
                integer and isinstance(op, (ast.FloorDiv, ast.Mod))):
            nodes = [self._program_node(o) for o in operands]
            _fill(shell, nodes)
            own = isinstance(op, _OWN) or (isinstance(shell, ast.Call) and (
                shell.func.id not in _MATH or shell.keywords)) \
                or any(isinstance(o, _Program) and o.own for o in operands)
            return _Program(shell, all(o.scalar for o in operands), boolean, integer, own,
                            node)
        return self._step(shell, operands)

    def _program_node(self, o):
        if isinstance(o, _Program):
            return o.node
        if isinstance(o.node, ast.Constant) and type(o.value) in (int, float, bool) \
                and np.isfinite(o.value):
            return ast.Constant(o.value)
        return ast.Name(self._name(o.value, o.node), ast.Load())

    # Values

    def value(self, item):
        """The value of `item`: a program is run by the interpreter, or, when it has no
        array among its inputs or the interpreter refuses it, by pandas."""
        if isinstance(item, _Value):
            return item.value
        text = _text(item.node)
        parsed = _expression._parse(text)
        values = {n: self.inputs[n] for n in parsed.names}
        if item.scalar and not item.own:
            # Scalars only: pandas' own result (a Python scalar), once the language has
            # checked that powers and shifts of Python ints stay within its bound.
            if any(isinstance(n, (ast.Pow, ast.LShift)) for n in ast.walk(item.node)):
                try:
                    _pandas.evaluate_values(parsed, values, self.labels)
                except TypeError:
                    pass    # a type of the language's refusal: pandas' answer below
            return self._pandas(item.node)
        if not item.own and not _aligned(values.values()):
            # Series on different labels: pandas aligns them in arithmetic and refuses
            # them in comparisons, operation by operation.
            return self._pandas(item.node)
        try:
            return _pandas.evaluate_values(parsed, values, self.labels)
        except TypeError:
            # A dtype that the interpreter takes, with values it does not compute as
            # pandas does (missing values that pandas' Kleene logic makes disappear,
            # say): pandas computes them, or refuses them as pandas does.
            if item.own:
                raise
            return self._pandas(item.node)

    # Steps of pandas

    def step(self, node):
        """`node` computed by pandas, with its operands computed first."""
        return _Value(self._pandas(self._bind_tree(node)), node)

    def _step(self, shell, operands):
        nodes = [self._bind(o) for o in operands]
        _fill(shell, nodes)
        return _Value(self._pandas(shell), shell)

    def _bind(self, o):
        """A syntax node for the operand `o` in the text of a step."""
        if isinstance(o, _Value) and isinstance(o.node, ast.Constant):
            return o.node
        if isinstance(o, _Value) and isinstance(o.node, (ast.List, ast.Tuple)) \
                and all(isinstance(e, ast.Constant) for e in o.node.elts):
            return o.node
        source = o.source if isinstance(o, _Program) else o.node
        return ast.Name(self._name(self.value(o), source), ast.Load())

    def _bind_tree(self, node):
        """`node` with its operands bound, keeping attributes, calls, subscripts and
        literals as written (pandas reads them)."""
        if isinstance(node, ast.Constant):
            return node
        if isinstance(node, ast.Call):
            func = node.func
            if isinstance(func, ast.Name) and not self._defined(func.id):
                bound_func = ast.Name(func.id, ast.Load())
            else:
                bound_func = self._bind_tree(func)
            return ast.Call(bound_func, [self._bind_tree(a) for a in node.args],
                            [ast.keyword(k.arg, self._bind_tree(k.value))
                             for k in node.keywords])
        if isinstance(node, ast.Attribute) and node.attr.startswith("_"):
            # pandas would follow them; they lead from a value to any object of the
            # process (a module, a function's globals), so they are refused
            raise ValueError(f"attribute '{node.attr}' is not allowed: attributes whose "
                             f"names begin with '_' are refused")
        if isinstance(node, _STRUCTURE):
            new = copy.copy(node)
            for field, value in ast.iter_fields(node):
                if isinstance(value, ast.expr):
                    setattr(new, field, self._bind_tree(value))
                elif isinstance(value, list):
                    setattr(new, field, [self._bind_tree(v) if isinstance(v, ast.AST)
                                         else v for v in value])
            return new
        if isinstance(node, (ast.Name, ast.BinOp, ast.UnaryOp, ast.BoolOp, ast.Compare)):
            return self._bind(self.visit(node))
        return node   # what pandas refuses, it refuses as written

    def _pandas(self, tree):
        parser = "python" if self.parser == "python" else "pandas"
        if parser == "pandas":
            # `&` and `|` (of `and`, `or`, or of the language's grammar) as the pandas
            # parser reads them, with the parentheses that keep the tree's structure
            tree = _BoolOps().visit(copy.deepcopy(tree))
        text = ast.unparse(ast.fix_missing_locations(tree))
        names = set(_WORD.findall(text))
        temps = {n: v for n, v in self.inputs.items() if n in names}
        return pd.eval(text, parser=parser, engine="python", local_dict=temps,
                       global_dict={}, resolvers=(), level=0)


_SYMBOLS = {ast.Add: "+", ast.Sub: "-", ast.Mult: "*", ast.Div: "/", ast.FloorDiv: "//",
            ast.Mod: "%", ast.Pow: "**", ast.BitAnd: "&", ast.BitOr: "|", ast.BitXor: "^",
            ast.LShift: "<<", ast.RShift: ">>", ast.UAdd: "+", ast.USub: "-",
            ast.Invert: "~", ast.Lt: "<", ast.LtE: "<=", ast.Gt: ">", ast.GtE: ">=",
            ast.Eq: "==", ast.NotEq: "!="}


def _text(node):
    """The text of a program's syntax tree, every operation in parentheses (quicker
    than `ast.unparse`, and the same tree again when parsed)."""
    t = type(node)
    if t is ast.Name:
        return node.id
    if t is ast.BinOp:
        return f"({_text(node.left)} {_SYMBOLS[type(node.op)]} {_text(node.right)})"
    if t is ast.Compare:
        return f"({_text(node.left)} {_SYMBOLS[type(node.ops[0])]} " \
               f"{_text(node.comparators[0])})"
    if t is ast.UnaryOp:
        return f"({_SYMBOLS[type(node.op)]}{_text(node.operand)})"
    if t is ast.Constant:
        return f"({node.value!r})"
    if t is ast.Call and not node.keywords:
        return f"{node.func.id}({', '.join(_text(a) for a in node.args)})"
    return f"({ast.unparse(node)})"


class _Labels:
    """What errors of the interpreter call its inputs: the text of their nodes."""

    __slots__ = ("evaluation",)

    def __init__(self, evaluation):
        self.evaluation = evaluation

    def get(self, name, default=None):
        if name not in self.evaluation.nodes:
            return default
        return self.evaluation.spelling()[name]

    def __getitem__(self, name):
        return self.get(name, name)


def _spelt(node, spelling):
    if node is None:
        return "value"
    text = ast.unparse(node)
    for internal in sorted(spelling, key=len, reverse=True):
        if internal in text:
            text = text.replace(internal, spelling[internal])
    return text


def _aligned(values):
    """Whether the Series among `values` all have one index."""
    first = None
    for v in values:
        if isinstance(v, pd.Series):
            if first is None:
                first = v.index
            elif v.index is not first and not v.index.equals(first):
                return False
    return True


class _BoolOps(ast.NodeTransformer):
    """`&` and `|` as `and` and `or`."""

    def visit_BinOp(self, node):
        self.generic_visit(node)
        if isinstance(node.op, _LOGICAL):
            op = ast.And() if isinstance(node.op, ast.BitAnd) else ast.Or()
            return ast.BoolOp(op, [node.left, node.right])
        return node


def _membership(op, left, right):
    """Whether pandas reads `==` or `!=` between these operands as `in` or `not in`."""
    if not isinstance(op, (ast.Eq, ast.NotEq)):
        return False
    return any(isinstance(o, _Value) and isinstance(o.value, (str, list, tuple))
               for o in (left, right))


def _fill(shell, nodes):
    """Puts the operand nodes into the syntax node `shell`."""
    if isinstance(shell, ast.BinOp):
        shell.left, shell.right = nodes
    elif isinstance(shell, ast.UnaryOp):
        shell.operand, = nodes
    elif isinstance(shell, ast.Compare):
        shell.left, shell.comparators = nodes[0], [nodes[1]]
    elif isinstance(shell, ast.Call):
        shell.args = list(nodes)


# ---------------------------------------------------------------------------------------
# Entry points

call = _pandas.call


def evaluate(expression, local_dict, global_dict, out, order, casting):
    """`tarquil.evaluate` with a pandas object among the values of the names: DataFrames
    among them are aligned on both axes and broadcast with Series as pandas does it."""
    parsed = _expression._parse(expression)
    values = _pandas.values_of(parsed, local_dict, global_dict)
    if not any(isinstance(v, pd.DataFrame) for v in values.values()):
        return _pandas.evaluate_values(parsed, values, out=out, order=order, casting=casting)
    if out is not None:
        raise ValueError("out= cannot be used with DataFrames among the operands: the "
                         "result is a DataFrame")
    return frame_eval(None, expression, parser=OWN, scope=Scope({}, {}, None),
                      resolvers=(local_dict or {}, global_dict or {}), target=None)


def frame_eval(frame, expr, *, parser="pandas", scope, resolvers=(), target=_MISSING,
               inplace=False):
    """pandas' `DataFrame.eval(expr)` (`frame.eval`; `pd.eval` when `frame` is None)."""
    parsed = lines(expr, parser)
    if target is _MISSING:
        target = frame
    if inplace not in (True, False):
        raise ValueError(f'For argument "inplace" expected type bool, received type '
                         f'{type(inplace).__name__}.')
    multi = len(parsed) > 1
    if multi and target is None:
        raise ValueError("multi-line expressions are only valid in the context of data, "
                         "use DataFrame.eval")
    names = Names(frame, resolvers, scope)
    result = None
    modified = False
    for line in parsed:
        if line.target is None:
            if multi:
                raise ValueError("Multi-line expressions are only valid if all expressions "
                                 "contain an assignment")
            if inplace:
                raise ValueError("Cannot operate inplace if there is no assignment")
        elif target is None:
            raise ValueError("cannot assign without a target object")
        r = Evaluation(line, names, parser).run()
        if line.target is None:
            result = r
            continue
        if not inplace and not modified:
            try:
                target = target.copy(deep=False) if isinstance(target, pd.core.generic.NDFrame) \
                    else target.copy()
            except AttributeError as err:
                raise ValueError("Cannot return a copy of the target") from err
        try:
            if inplace and isinstance(target, pd.DataFrame):
                target.loc[:, line.target] = r
            else:
                target[line.target] = r
        except (TypeError, IndexError) as err:
            raise ValueError("Cannot assign expression output to target") from err
        names.assigned[line.target] = r
        modified = True
    if inplace:
        return None
    return target if modified else result
