"""The function tables: funccodes, the exported tables, the bounds on function codes,
and the real and integer functions evaluated through real programs.

Slots that hold a C-library function are checked against that same function called
through ctypes (tests/libm.py), bit for bit, NaNs included; the kernels of our own are
checked against tables of exact results. NumPy's ufuncs are no reference: on some
processors they use SIMD kernels of their own.
"""

import ctypes
import functools
import math

import numpy as np
import pytest

import libm
from asm import asm, make, word
from calls import layout, length  # noqa: F401 (fixtures)
from calls import (FUNCCODES, INF, NAN, PNAN_D, PNAN_F, Bits, check, column,
                   function, instruction, nan_mask, run_tiled, table_of)
from tarquil import interpreter

nan = math.nan
I32MIN, I32MAX = -2**31, 2**31 - 1
I64MIN, I64MAX = -2**63, 2**63 - 1

UNARY = ["sqrt", "sin", "cos", "tan", "arcsin", "arccos", "arctan", "sinh", "cosh", "tanh",
         "arcsinh", "arccosh", "arctanh", "log", "log1p", "log10", "log2", "exp", "expm1",
         "absolute", "conjugate", "ceil", "floor", "trunc", "sign", "round"]
BINARY = ["fmod", "arctan2", "hypot", "nextafter", "copysign", "maximum", "minimum"]
PREDICATES = ["isnan", "isfinite", "isinf", "signbit"]
COMPLEX = ["sqrt", "sin", "cos", "tan", "arcsin", "arccos", "arctan", "sinh", "cosh", "tanh",
           "arcsinh", "arccosh", "arctanh", "log", "log1p", "log10", "log2", "exp", "expm1",
           "absolute", "conjugate", "sign", "round"]
INTEGER = ["sign", "round", "absolute"]

# The slots after funccodes' fixed set, in extra_funccodes.
EXTRA_UNARY = ["cbrt", "exp2", "square", "reciprocal"]
EXTRA_BINARY = ["fmax", "fmin", "logaddexp", "logaddexp2", "heaviside"]

# The dictionary, in its order: (table, names in code order).
FUNCCODES_ORDER = [("ff", UNARY), ("fff", BINARY), ("dd", UNARY), ("bd", PREDICATES),
                   ("bf", PREDICATES), ("ddd", BINARY), ("cc", COMPLEX), ("ccc", ["pow"]),
                   ("bc", PREDICATES[:3]), ("ii", INTEGER), ("ll", INTEGER)]
EXTRA_ORDER = [("ff", EXTRA_UNARY), ("fff", EXTRA_BINARY), ("dd", EXTRA_UNARY),
               ("ddd", EXTRA_BINARY)]
TABLE_SIZES = {table: len(names) for table, names in FUNCCODES_ORDER}
for _table, _names in EXTRA_ORDER:
    TABLE_SIZES[_table] += len(_names)


# ----------------------------------------------------------------------------
# funccodes, the exported tables, the bounds


def test_funccodes_entries_and_order():
    expected = [(f"{name}_{table}".encode(), code)
                for table, names in FUNCCODES_ORDER for code, name in enumerate(names)]
    assert len(expected) == 107
    items = list(interpreter.funccodes.items())
    assert items == expected
    assert all(type(k) is bytes and type(v) is int for k, v in items)
    assert "sqrt_ff" not in interpreter.funccodes


def test_extra_funccodes_follow_the_fixed_codes_of_their_tables():
    base = {table: len(names) for table, names in FUNCCODES_ORDER}
    expected = [(f"{name}_{table}".encode(), base[table] + k)
                for table, names in EXTRA_ORDER for k, name in enumerate(names)]
    items = list(interpreter.extra_funccodes.items())
    assert items == expected
    assert all(type(k) is bytes and type(v) is int for k, v in items)
    assert not set(interpreter.extra_funccodes) & set(interpreter.funccodes)
    assert (interpreter.extra_funccodes[b"cbrt_dd"], interpreter.extra_funccodes[b"fmax_fff"]) == (26, 7)


def test_complex_codes_differ_from_real_codes_from_sign_on():
    fc = interpreter.funccodes
    assert (fc[b"round_cc"], fc[b"round_ff"], fc[b"sign_cc"], fc[b"sign_dd"]) == (22, 25, 21, 24)


class Complex(ctypes.Structure):
    _fields_ = [("re", ctypes.c_double), ("im", ctypes.c_double)]


_PC = ctypes.POINTER(Complex)
_F, _D, _B = ctypes.c_float, ctypes.c_double, ctypes.c_bool
KERNEL_TYPES = {
    "ff": ctypes.CFUNCTYPE(_F, _F), "fff": ctypes.CFUNCTYPE(_F, _F, _F),
    "dd": ctypes.CFUNCTYPE(_D, _D), "ddd": ctypes.CFUNCTYPE(_D, _D, _D),
    "bd": ctypes.CFUNCTYPE(_B, _D), "bf": ctypes.CFUNCTYPE(_B, _F), "bc": ctypes.CFUNCTYPE(_B, _PC),
    "cc": ctypes.CFUNCTYPE(None, _PC, _PC), "ccc": ctypes.CFUNCTYPE(None, _PC, _PC, _PC),
    "ii": ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_int32),
    "ll": ctypes.CFUNCTYPE(ctypes.c_int64, ctypes.c_int64),
}
SAMPLES = {
    "f": [0.0, -0.0, 0.75, -2.5, 3.0, 1e30, INF, -INF, nan],
    "d": [0.0, -0.0, 0.75, -2.5, 3.0, 1e300, INF, -INF, nan],
    "c": [(0.5, -0.25), (-2.0, 0.0), (-2.0, -0.0), (0.0, 0.0), (3.0, 4.0), (1.5, 30.0),
          (INF, nan), (-1.0, 0.0)],
    "i": [0, 7, -7, I32MIN, I32MAX],
    "l": [0, 7, -7, I64MIN, I64MAX, -(2**60 + 1)],
}


def exported_table(name):
    lib = ctypes.CDLL(interpreter.__file__)
    return (ctypes.c_void_p * (TABLE_SIZES[name] + 1)).in_dll(lib, f"functions_{name}")


@pytest.mark.parametrize("name", list(TABLE_SIZES))
def test_tables_are_exported_with_a_null_slot_after_the_live_ones(name):
    slots = list(exported_table(name))
    assert all(slots[:-1]) and slots[-1] is None


def _call_slot(kernel, name, args):
    if name[1] != "c":
        return kernel(*args)
    ins = [Complex(*a) for a in args]
    if name == "bc":
        return kernel(ctypes.byref(ins[0]))
    out = Complex()
    kernel(*[ctypes.byref(c) for c in ins], ctypes.byref(out))
    return (out.re, out.im)


@pytest.mark.parametrize("name", list(TABLE_SIZES))
def test_table_slots_hold_the_kernels_the_opcodes_run(name):
    # Every slot, called through the exported table (out of place, for the complex
    # kernels), gives what the func_* opcode gives for its code.
    slots = exported_table(name)
    values = SAMPLES[name[1]]
    columns = [values, values[::-1]][:len(name) - 1]
    arrays = [column(name[1], c) for c in columns]
    for key, code in FUNCCODES.items():
        if table_of(key) != name:
            continue
        kernel = KERNEL_TYPES[name](slots[code])
        expected = column(name[0], [_call_slot(kernel, name, args) for args in zip(*columns)])
        assert function(key)(*arrays).tobytes() == expected.tobytes(), key


@pytest.mark.parametrize("name", list(TABLE_SIZES))
def test_function_code_bounds_are_the_table_sizes(name):
    # The last code of each table is accepted, the next one refused.
    top = sum(table_of(k) == name for k in FUNCCODES) - 1
    assert top == TABLE_SIZES[name] - 1
    op = f"func_{name}n"
    where = 3 if len(name) == 2 else 5

    def program(code):
        return asm((op, 0, 1, code) if len(name) == 2 else (op, 0, 1, 2, code))

    make(name[1:], "", program(top))
    with pytest.raises(RuntimeError) as exc:
        make(name[1:], "", program(top + 1))
    assert str(exc.value) == f"invalid program: funccode out of range ({top + 1}) at {where}"


# ----------------------------------------------------------------------------
# slots of the C library, against the C library


def _spread(ch, rng):
    """Special values and a random spread over the range of floats or doubles."""
    if ch == "d":
        special = [0.0, -0.0, INF, -INF, nan, Bits(0xFFF8000000000000), Bits(0x7FF8000000000123),
                   1.0, -1.0, 0.5, -0.5, 1.5, 2.5, 3.5, -2.5, -3.5, 0.49999999999999994,
                   4503599627370497.0, 1e-310, -1e-310, 5e-324, 2.2250738585072014e-308,
                   1e308, -1e308, 1.7976931348623157e308, 709.78, 710.0, -745.2, -746.0, 20.0,
                   1e-8, -1e-8, 0.9999999999999999, 1.0000000000000002, math.pi, math.pi / 2,
                   1e22, 1e300, -0.75, 100.0, 1e-300, 2.0, 10.0, 0.1]
        top = 300
    else:
        special = [0.0, -0.0, INF, -INF, nan, Bits(0xFFC00000), Bits(0x7FC00123), 1.0, -1.0,
                   0.5, -0.5, 1.5, 2.5, 3.5, -2.5, -3.5, 0.49999997, 8388609.0, 1e-40, -1e-40,
                   1.4e-45, 1.1754944e-38, 3.4028235e38, -3.4028235e38, 88.7, 89.0, -103.9,
                   -104.0, 20.0, 1e-4, 0.99999994, 1.0000001, 3.1415927, 1.5707964, 1e10, 1e30,
                   -0.75, 100.0, 2.0, 10.0, 0.1]
        top = 37
    special = column(ch, special)
    rand = np.concatenate([rng.uniform(-10, 10, 150), rng.uniform(-1, 1, 50),
                           rng.choice([-1, 1], 100) * 10.0 ** rng.uniform(-top, top, 100)])
    return np.concatenate([special, rand.astype(special.dtype)])


LIBM_UNARY = {"sqrt": "sqrt", "sin": "sin", "cos": "cos", "tan": "tan", "arcsin": "asin",
              "arccos": "acos", "arctan": "atan", "sinh": "sinh", "cosh": "cosh", "tanh": "tanh",
              "arcsinh": "asinh", "arccosh": "acosh", "arctanh": "atanh", "log": "log",
              "log1p": "log1p", "log10": "log10", "log2": "log2", "exp": "exp",
              "expm1": "expm1", "absolute": "fabs", "ceil": "ceil", "floor": "floor",
              "trunc": "trunc", "round": "rint", "cbrt": "cbrt", "exp2": "exp2"}
LIBM_BINARY = {"fmod": "fmod", "arctan2": "atan2", "hypot": "hypot", "nextafter": "nextafter",
               "copysign": "copysign"}
LIBM_KEYS = ([f"{n}_{t}" for t in ("ff", "dd") for n in LIBM_UNARY]
             + [f"{n}_{t}" for t in ("fff", "ddd") for n in LIBM_BINARY])


@functools.cache
def libm_case(key):
    """Operands and the C library's results for a key."""
    name, table = key.rsplit("_", 1)
    ch = table[1]
    rng = np.random.default_rng(sum(map(ord, key)))
    if len(table) == 2:
        a = _spread(ch, rng)
        return [a], libm.function(LIBM_UNARY[name], a.dtype)(a)
    s = column(ch, [0.0, -0.0, INF, -INF, nan, Bits(0xFFF8000000000000 if ch == "d" else 0xFFC00000),
                    1.0, -1.0, 2.5, -3.5, 5e-324 if ch == "d" else 1.4e-45,
                    1e308 if ch == "d" else 3e38, 0.75])
    a = np.concatenate([np.repeat(s, len(s)), _spread(ch, rng)])
    b = np.concatenate([np.tile(s, len(s)), _spread(ch, rng)[::-1]])
    b[len(s) ** 2::5] = a[len(s) ** 2::5]  # equal operands
    return [a, b], libm.function(LIBM_BINARY[name], a.dtype, arity=2)(a, b)


@pytest.mark.parametrize("key", LIBM_KEYS)
def test_c_library_slots(key, length, layout):
    operands, expected = libm_case(key)
    run_tiled(key, operands, expected, None, length, layout)


def test_round_is_the_c_librarys_rint():
    res = function("round_dd")(np.array([2.5, 3.5, -2.5, 0.5, -0.5, 1.5]))
    check(res, column("d", [2.0, 4.0, -2.0, 0.0, -0.0, 2.0]))


# ----------------------------------------------------------------------------
# kernels of our own, against exact results: key -> rows of (operands..., result)

def _float_rows(ch):
    pnan = PNAN_D if ch == "d" else PNAN_F
    neg_nan = Bits(0xFFF8000000000000) if ch == "d" else Bits(0xFFC00000)
    payload = Bits(0x7FF8000000000123) if ch == "d" else Bits(0x7FC00123)
    neg_payload = Bits(0xFFF0000000000001) if ch == "d" else Bits(0xFF800001)  # signalling
    tiny = 5e-324 if ch == "d" else 1.4e-45
    big = 1.7976931348623157e308 if ch == "d" else 3.4028235e38
    sign = [(nan, pnan), (neg_nan, pnan), (payload, pnan), (INF, 1.0), (-INF, -1.0),
            (0.0, 0.0), (-0.0, 0.0), (tiny, 1.0), (-tiny, -1.0), (2.5, 1.0), (-big, -1.0)]
    conj = [(v, v) for v in [0.0, -0.0, 1.5, -2.5, INF, -INF, tiny, -big, neg_nan, payload,
                             neg_payload]]
    maximum = [(nan, 1.0, pnan), (1.0, nan, pnan), (neg_nan, neg_nan, pnan),
               (payload, -INF, pnan), (INF, nan, pnan), (-0.0, 0.0, -0.0), (0.0, -0.0, 0.0),
               (INF, -INF, INF), (-INF, 3.0, 3.0), (1.0, 2.0, 2.0), (2.0, 1.0, 2.0),
               (3.0, 3.0, 3.0), (-INF, -INF, -INF), (-tiny, tiny, tiny), (big, INF, INF)]
    minimum = [(nan, 1.0, pnan), (1.0, nan, pnan), (neg_nan, neg_nan, pnan),
               (payload, INF, pnan), (-INF, nan, pnan), (-0.0, 0.0, -0.0), (0.0, -0.0, 0.0),
               (INF, -INF, -INF), (-INF, 3.0, -INF), (1.0, 2.0, 1.0), (2.0, 1.0, 1.0),
               (3.0, 3.0, 3.0), (INF, INF, INF), (-tiny, tiny, -tiny), (-big, -INF, -INF)]
    #             value        isnan  isfinite isinf  signbit
    classes = [(0.0, 0, 1, 0, 0), (-0.0, 0, 1, 0, 1), (1.0, 0, 1, 0, 0), (-1.0, 0, 1, 0, 1),
               (tiny, 0, 1, 0, 0), (-tiny, 0, 1, 0, 1), (big, 0, 1, 0, 0), (-big, 0, 1, 0, 1),
               (INF, 0, 0, 1, 0), (-INF, 0, 0, 1, 1), (nan, 1, 0, 0, 0), (neg_nan, 1, 0, 0, 1),
               (payload, 1, 0, 0, 0), (neg_payload, 1, 0, 0, 1)]
    # C's fmax and fmin: the other operand where one is a NaN (the second where both
    # are), else the rule of maximum and minimum (the first operand on equality)
    fmax = [(nan, 1.0, 1.0), (1.0, nan, 1.0), (neg_nan, -INF, -INF), (INF, payload, INF),
            (neg_nan, payload, payload), (-0.0, 0.0, -0.0), (0.0, -0.0, 0.0), (INF, -INF, INF),
            (-INF, 3.0, 3.0), (1.0, 2.0, 2.0), (2.0, 1.0, 2.0), (-tiny, tiny, tiny),
            (big, INF, INF)]
    fmin = [(nan, 1.0, 1.0), (1.0, nan, 1.0), (neg_nan, INF, INF), (-INF, payload, -INF),
            (neg_nan, payload, payload), (-0.0, 0.0, -0.0), (0.0, -0.0, 0.0), (INF, -INF, -INF),
            (-INF, 3.0, -INF), (1.0, 2.0, 1.0), (2.0, 1.0, 1.0), (-tiny, tiny, -tiny),
            (-big, -INF, -INF)]
    # NumPy's heaviside: 0 below zero, the second operand at either zero, 1 above, NaN
    heaviside = [(-2.5, 0.5, 0.0), (-tiny, 0.5, 0.0), (-INF, 7.0, 0.0), (0.0, 0.5, 0.5),
                 (-0.0, -3.0, -3.0), (0.0, nan, pnan), (tiny, 0.5, 1.0), (INF, 0.5, 1.0),
                 (nan, 0.5, pnan), (neg_nan, 0.0, pnan), (payload, 1.0, pnan)]
    # exact in IEEE arithmetic: x*x and 1/x
    square = [(v, v * v if abs(v) < 1e150 else INF) for v in [0.0, -0.0, 1.5, -3.0, INF, -INF]]
    square += [(nan, NAN), (tiny, 0.0), (-big, INF)]
    reciprocal = [(0.0, INF), (-0.0, -INF), (2.0, 0.5), (-4.0, -0.25), (INF, 0.0),
                  (-INF, -0.0), (nan, NAN), (big, float(np.divide(1, np.array(big, ch))))]
    t1, t2 = ch * 2, ch * 3
    rows = {f"sign_{t1}": sign, f"conjugate_{t1}": conj,
            f"maximum_{t2}": maximum, f"minimum_{t2}": minimum, f"fmax_{t2}": fmax,
            f"fmin_{t2}": fmin, f"heaviside_{t2}": heaviside, f"square_{t1}": square,
            f"reciprocal_{t1}": reciprocal}
    for k, name in enumerate(PREDICATES):
        rows[f"{name}_b{ch}"] = [(row[0], row[1 + k]) for row in classes]
    return rows


def _int_rows(ch):
    lo, hi = (I32MIN, I32MAX) if ch == "i" else (I64MIN, I64MAX)
    values = [0, 1, -1, 7, -7, lo, lo + 1, hi, hi - 1]
    if ch == "l":
        # beyond 2^53, where a detour through double would round
        values += [2**53 + 1, -(2**53 + 1), 2**60 + 3, -(2**62 + 5), 2**63 - 3]
    t = ch * 2
    return {f"sign_{t}": [(v, (v > 0) - (v < 0)) for v in values],
            f"round_{t}": [(v, v) for v in values],
            f"absolute_{t}": [(v, lo if v == lo else abs(v)) for v in values]}


OWN_ROWS = {**_float_rows("f"), **_float_rows("d"), **_int_rows("i"), **_int_rows("l")}


LOGADDEXP_KEYS = [f"{n}_{t}" for n in ("logaddexp", "logaddexp2") for t in ("fff", "ddd")]


def test_every_real_and_integer_function_has_a_case():
    real = {k for k in FUNCCODES if table_of(k) not in ("cc", "ccc", "bc")}
    assert real - set(LIBM_KEYS) - set(OWN_ROWS) - set(LOGADDEXP_KEYS) == set()


def _logaddexp_reference(x, y, base2):
    """NumPy's formula for logaddexp and logaddexp2 over the C library's exp (or pow of
    2) and log1p, element by element in the operands' type."""
    dt = x.dtype
    power = libm.function("pow", dt, arity=2)
    exp = (lambda t: power(np.array(2, dt), t)) if base2 else libm.function("exp", dt)
    log1p = libm.function("log1p", dt)
    scale = dt.type(1 / math.log(2))
    out = np.empty_like(x)
    with np.errstate(all="ignore"):
        for k, (a, b) in enumerate(zip(x, y)):
            if a == b:
                out[k] = a + (dt.type(1) if base2 else dt.type(math.log(2)))
                continue
            d = a - b
            if d != d:
                out[k] = d
                continue
            big, t = (a, -d) if d > 0 else (b, d)
            tail = log1p(exp(np.array(t, dt)))[()]
            out[k] = big + (scale * tail if base2 else tail)
    return out


@pytest.mark.parametrize("key", LOGADDEXP_KEYS)
def test_logaddexp_slots_follow_numpys_formula(key, layout):
    ch = table_of(key)[1]
    rng = np.random.default_rng(5)
    s = column(ch, [0.0, -0.0, INF, -INF, nan, 1.0, -1.0, 30.0, -745.0, 1e-40, 700.0])
    a = np.concatenate([np.repeat(s, len(s)), _spread(ch, rng)])
    b = np.concatenate([np.tile(s, len(s)), _spread(ch, rng)[::-1]])
    expected = _logaddexp_reference(a, b, key.startswith("logaddexp2"))
    run_tiled(key, [a, b], expected, None, 1024, layout)


@pytest.mark.parametrize("key", list(OWN_ROWS))
def test_own_kernels(key, length, layout):
    table = table_of(key)
    cols = list(zip(*OWN_ROWS[key]))
    operands = [column(ch, c) for ch, c in zip(table[1:], cols)]
    run_tiled(key, operands, column(table[0], cols[-1]), nan_mask(table[0], cols[-1]),
              length, layout)


def test_sign_of_a_negative_nan_is_the_positive_produced_nan():
    res = function("sign_ff")(column("f", [Bits(0xFFC00000), Bits(0xFFFFFFFF)]))
    assert [hex(v) for v in res.view(np.uint32)] == ["0x7fc00000", "0x7fc00000"]


# ----------------------------------------------------------------------------
# instruction forms


@pytest.mark.parametrize("key", ["arctan2_ddd", "hypot_fff", "copysign_ddd"])
def test_two_operand_functions_read_their_code_from_the_continuation_word(key):
    # Byte 3 is the second operand; bytes 2 and 3 of the continuation word are not
    # read, and the word runs as a noop before the next instruction.
    table = table_of(key)
    ch = table[0]
    program = (word(f"func_{table}n", 3, 1, 2) + bytes([0, FUNCCODES[key], 0xAB, 0xCD])
               + word(f"add_{ch * 3}", 0, 3, 1))
    f = make(ch * 2, ch, program)
    (a, b), _ = libm_case(key)
    name = LIBM_BINARY[key.rsplit("_", 1)[0]]
    with np.errstate(all="ignore"):
        expected = libm.function(name, a.dtype, arity=2)(a, b) + a
    check(f(a, b), expected, np.isnan(expected))


@pytest.mark.parametrize("key", ["sin_ff", "exp_dd", "sign_dd", "maximum_ddd", "nextafter_fff",
                                 "absolute_ii", "absolute_ll"])
def test_result_register_equal_to_an_operand(key, length):
    # The function of a temporary written into the same temporary (each operand in
    # turn) gives the results of a separate result register.
    table = table_of(key)
    ins = table[1:]
    rng = np.random.default_rng(7)
    if table[1] in "il":
        operands = [rng.integers(-1000, 1000, length).astype(table[1]) for _ in ins]
    else:
        operands = [(rng.standard_normal(length) * 4).astype(table[1]) for _ in ins]
    expected = function(key)(*operands)
    temp = len(ins) + 1
    for k in range(len(ins)):
        regs = list(range(1, len(ins) + 1))
        regs[k] = temp
        program = [(f"copy_{table[1] * 2}", temp, k + 1), instruction(key, temp, regs),
                   (f"copy_{table[0] * 2}", 0, temp)]
        check(make(ins, table[0], program)(*operands), expected)
