"""Compilation of a text for input types into an `Expression`: parsing (with a cache of
parsed texts), folding constants in the interpreter, the typed graph, reductions
staged as steps of their own, and the program."""

import ast

import numpy as np

from ..compiler import codegen
from ..compiler import dtypes as T
from ..compiler.dtypes import is_weak
from ..compiler.builder import Builder
from ..compiler.graph import Node, const
from ..compiler.language import Parsed, _reduction_arguments, parse
from ..config import threads as _threads
from . import reductions
from .expression import Expression
from .convert import AxisError
from .graphs import _in_loop_type, _only_scalars, _used
from .lru import CACHE_SIZE, _LRU

_parsed = _LRU(4 * CACHE_SIZE)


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
        known = list(pairs) + [(name, e.result_type) for _, name, e in stages]
        # the outer program's shape is that of what it reads (an input used only inside
        # a reduction does not broadcast with the rest)
        outer = _from_graph(parsed, _used(x, known), builder, x)
        return reductions.Staged(parsed, pairs, stages, outer)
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


def _from_graph(parsed, pairs, builder, x, loop=None):
    """The Expression of the graph `x` (the body of `parsed`, built by `builder` for
    inputs `pairs`), with the outermost reduction of `parsed` if it has one; with
    `loop`, the reduction that folds in that dtype (None where _in_loop_type is)."""
    types = dict(pairs)
    names = [n for n, _ in pairs]
    reduction, axis = parsed.reduction, parsed.axis
    if reduction is not None and (reduction not in ("sum", "prod", "min", "max")
                                  or type(axis) is tuple or parsed.keepdims):
        # mean, std, var, any, all and the options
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
