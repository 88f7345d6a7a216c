"""Weak Python scalars at call time: the steps that compute them from the inputs, and
their conversion to the dtype of the register they go into."""

from ..compiler import dtypes as T
from ..compiler.pyops import bounded, int_out_of_bounds, wrapped_int


def _scalar_steps(slots, position):
    """A flat program that computes the weak scalars of the slots from the inputs.

    Operands are (0, input position), (1, constant) or (2, earlier step); returns the
    steps, each (Python operation, operands), and the operand that gives each slot's
    value (None for named inputs). The operations keep integers within the bound that
    folding constants keeps (pyops.python_op), so that no value of an input makes a
    call compute an integer of unbounded size."""
    steps = []
    where = {}
    result = []
    for s in slots:
        if s.source is None:
            result.append(None)
            continue
        stack = [(s.source, False)]
        while stack:
            n, done = stack.pop()
            if id(n) in where:
                continue
            if n.op == "input":
                where[id(n)] = (0, position[n.value])
            elif n.op == "const":
                where[id(n)] = (1, n.value)
            elif not done:
                stack.append((n, True))
                stack.extend((k, False) for k in n.args if id(k) not in where)
            else:
                steps.append((bounded(n.value), tuple(where[id(k)] for k in n.args)))
                where[id(n)] = (2, len(steps) - 1)
        result.append(where[id(s.source)])
    return steps, result


def _operand(kind, p, args, vals):
    return args[p] if kind == 0 else p if kind == 1 else vals[p]


def _converter(dt, mode):
    """The conversion of a weak Python scalar into an input of dtype `dt`, as NumPy
    converts a Python scalar that meets an array of that dtype. Modes: "strict" (out of
    range raises OverflowError), "wrap", "power" (strict, and a negative integer
    exponent raises NumPy's ValueError), and for comparisons ("clamp", lo, hi) and the
    tests of an int against the range [lo, hi] (("below", lo, hi), "inside", ...)."""
    if type(mode) is tuple:
        side, clo, chi = mode
        if side == "clamp":
            def clamp(v):
                return min(max(v, clo), chi) if isinstance(v, int) else v
            return clamp
        # where an int lies against the range [clo, chi]
        return {"below": lambda v: v < clo, "above": lambda v: v > chi,
                "not below": lambda v: v >= clo, "not above": lambda v: v <= chi,
                "inside": lambda v: clo <= v <= chi,
                "outside": lambda v: not clo <= v <= chi}[side]
    if dt.kind in "iu":
        lo, hi = T.int_range(dt)

        def convert(v):
            if type(v) is not int and not isinstance(v, int):
                return v
            if lo <= v <= hi:
                if mode == "power" and v < 0:
                    raise ValueError("Integers to negative integer powers are not allowed.")
                return v
            if mode == "wrap":
                return wrapped_int(v, dt)
            raise int_out_of_bounds(v, dt)
        return convert
    if dt == T.FLOAT16 or dt == T.COMPLEX64:
        return dt.type
    return None
