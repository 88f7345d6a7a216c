"""The typed graph of an expression (`Node`, `const`) and the error of an expression
that the language does not accept, shared by the parser, the graph builder, the
composed functions and code generation."""

import numpy as np

from . import dtypes as T
from .dtypes import is_weak


class ExpressionError(ValueError):
    """An expression that the language does not accept.

    A `ValueError`, raised by `compile` and `evaluate` for names that are not
    functions of the language, what the language lacks (attributes, subscripts, calls
    of methods), calls with a wrong number of arguments, and integer constants too
    large to fold. Operands of types that an operation does not take raise
    `TypeError` instead.

    Examples
    --------
    >>> import tarquil
    >>> try:
    ...     tarquil.evaluate("foo(a)", {"a": 1.0})
    ... except tarquil.ExpressionError as e:
    ...     print(e)
    unknown function 'foo'; did you mean 'floor'?
    """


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
