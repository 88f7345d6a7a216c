"""The expression compiler: its API, language, errors, cache, registers and calls."""

import os
import pickle
import re

import numpy as np
import pytest

import tarquil
from tarquil.runtime import cache as X
from tarquil import interpreter

from subproc import run_python


@pytest.fixture
def builds(monkeypatch):
    """Counts compilations (cache misses)."""
    calls = []
    real = X._build

    def counting(text, pairs):
        calls.append((text, pairs))
        return real(text, pairs)
    monkeypatch.setattr(X, "_build", counting)
    X.clear_cache()
    return calls


A = np.linspace(-3, 3, 12).reshape(3, 4)
B = np.arange(4.0) - 1.5


# ---------------------------------------------------------------------------------------
# API

def test_evaluate_uses_the_callers_locals_then_globals():
    a = np.arange(5.0)

    def inner():
        b = np.full(5, 2.0)
        return tarquil.evaluate("a*b + G", {"a": a, "b": b, "G": 1.0}), tarquil.evaluate("b*G2")

    globals()["G2"] = 3.0
    try:
        r1, r2 = inner()
    finally:
        del globals()["G2"]
    assert np.array_equal(r1, a * 2 + 1)
    assert np.array_equal(r2, np.full(5, 6.0))


def test_local_dict_before_global_dict():
    r = tarquil.evaluate("a + b", {"a": np.ones(2)}, {"a": np.zeros(2), "b": np.full(2, 5.0)})
    assert np.array_equal(r, [6.0, 6.0])
    # Only the dictionaries given are searched.
    with pytest.raises(NameError, match="name 'A' is not defined"):
        tarquil.evaluate("A + 1", {})


def test_compile_types_and_input_order():
    e = tarquil.compile("b*a + c", {"a": "int32", "b": np.float32})
    assert e.input_names == ("b", "a", "c")
    assert e.input_types == (np.dtype("f4"), np.dtype("i4"), np.dtype("f8"))
    assert e.result_type == np.dtype("f8")
    e = tarquil.compile("b*a + c", [("c", "f4"), ("a", "f4")])
    assert e.input_names == ("c", "a", "b")
    assert e.result_type == np.dtype("f8")
    e = tarquil.compile("a + b", [("b", "f4"), ("a", "f4")])
    assert e.result_type == np.dtype("f4")
    a, b = np.arange(3, dtype="f4"), np.ones(3, "f4")
    assert np.array_equal(e(b, a), a + b)
    assert np.array_equal(e(a=a, b=b), a + b)
    assert np.array_equal(e(b, a=a), a + b)


def test_listed_inputs_that_the_text_does_not_use_are_inputs():
    e = tarquil.compile("2*a", [("a", "f8"), ("z", "f8")])
    assert e.input_names == ("a", "z")
    # The unused input still takes part in broadcasting.
    r = e(np.ones(3), np.ones((2, 1)))
    assert r.shape == (2, 3)


def test_call_errors():
    e = tarquil.compile("a + b")
    with pytest.raises(TypeError, match="missing input"):
        e(np.ones(2))
    with pytest.raises(TypeError, match="given twice"):
        e(np.ones(2), np.ones(2), a=np.ones(2))
    with pytest.raises(TypeError, match="unexpected input 'c'"):
        e(np.ones(2), c=np.ones(2))
    with pytest.raises(TypeError, match="takes 2 inputs"):
        e(np.ones(2), np.ones(2), np.ones(2))


def test_disassemble_lists_registers_constants_and_opcodes():
    e = tarquil.compile("where(a > 2.5, a*b, -b)")
    text = e.disassemble()
    for part in ("gt_bdd", "mul_ddd", "neg_dd", "where_dbdd", "2.5", "r0", "a", "b", "temporary"):
        assert part in text, text
    assert "result" in text.splitlines()[1]


def test_disassemble_names_functions():
    text = tarquil.compile("sin(a) + arctan2(a, b)").disassemble()
    assert "func_ddn" in text and "sin" in text and "arctan2" in text


def _opcodes(e):
    return [line.split()[1] for line in e.disassemble().splitlines() if line.startswith("  0")]


@pytest.mark.parametrize("text", ["cbrt(a)", "exp2(a)", "square(a)", "reciprocal(a)",
                                  "fmax(a, b)", "fmin(a, b)", "logaddexp(a, b)",
                                  "logaddexp2(a, b)", "heaviside(a, b)"])
@pytest.mark.parametrize("dt, ch", [("f4", "f"), ("f8", "d")])
def test_functions_with_kernels_are_one_instruction(text, dt, ch):
    e = tarquil.compile(text, {"a": dt, "b": dt})
    op = f"func_{ch}{ch}n" if "," not in text else f"func_{ch * 3}n"
    assert _opcodes(e) == [op] and text.split("(")[0] in e.disassemble()


def test_float16_and_integer_functions_keep_their_programs():
    # float16 computes the kernel in float32 and rounds once; integers and complex
    # values keep their own operations
    assert _opcodes(tarquil.compile("cbrt(a)", {"a": "f2"})) == ["func_ffn"]
    ints = _opcodes(tarquil.compile("fmax(a, b)", {"a": "i4", "b": "i4"}))
    assert not any(o.startswith("func") for o in ints)
    assert _opcodes(tarquil.compile("exp2(a)", {"a": "c16"})) == ["func_cccn"]   # 2 ** a
    assert _opcodes(tarquil.compile("clip(a, -1.0, 1.0)", {"a": "f4"})) == ["func_fffn", "func_fffn"]


def test_pickle_round_trip():
    e = tarquil.compile("where(a > b, a - b, b * 2) + c", [("c", "i2"), ("b", "f4"), ("a", "u1")])
    e2 = pickle.loads(pickle.dumps(e))
    assert (e2.input_names, e2.input_types, e2.result_type, e2.text) == \
        (e.input_names, e.input_types, e.result_type, e.text)
    c, b, a = np.arange(4, dtype="i2"), np.linspace(0, 9, 4).astype("f4"), np.arange(4, dtype="u1") * 3
    assert np.array_equal(e2(c, b, a), e(c, b, a))
    r = pickle.loads(pickle.dumps(tarquil.compile("sum(a * 2, axis=-1)")))
    assert np.array_equal(r(np.ones((2, 3))), [6.0, 6.0])


def test_pickle_rebuilds_from_text_and_types():
    e = tarquil.compile("a + 1")
    reduce = e.__reduce__()
    assert reduce[1] == ("a + 1", (("a", np.dtype("f8")),))


@pytest.mark.parametrize("text, types", [("a * 2 + b", {"b": "i4"}), ("where(a > 1, a, sum(b))", {})])
def test_pickles_that_name_the_earlier_path_of_the_rebuild_still_load(text, types):
    # Earlier versions pickled an Expression as a call of tarquil.expression._rebuild.
    e = tarquil.compile(text, types)
    here = f"c{e.__reduce__()[0].__module__}\n_rebuild\n".encode()
    blob = pickle.dumps(e, protocol=2)
    assert here in blob
    old = blob.replace(here, b"ctarquil.expression\n_rebuild\n")
    assert pickle.loads(old) is e


# ---------------------------------------------------------------------------------------
# The cache

def test_cached_evaluate_does_not_recompile(builds):
    a, b = np.arange(3.0), np.ones(3)
    for _ in range(3):
        tarquil.evaluate("a*b + 1", {"a": a, "b": b})
    assert len(builds) == 1
    # Other input dtypes compile once more; other values do not.
    tarquil.evaluate("a*b + 1", {"a": a.astype("f4"), "b": b})
    tarquil.evaluate("a*b + 1", {"a": a + 1, "b": b})
    assert len(builds) == 2


def test_scalars_are_inputs_not_constants(builds):
    a = np.arange(3.0)
    r = [tarquil.evaluate("a * x", {"a": a, "x": x}) for x in (2.0, 3.0, -1.5)]
    assert len(builds) == 1
    assert np.array_equal(r[2], a * -1.5)


def test_compile_shares_the_cache(builds):
    e1 = tarquil.compile("a - b", {"a": "f4"})
    e2 = tarquil.compile("a - b", {"a": np.float32})
    assert e1 is e2 and len(builds) == 1


def test_cache_is_bounded(builds, monkeypatch):
    monkeypatch.setattr(X._programs, "size", 4)
    for k in range(10):
        tarquil.compile(f"a + {k}")
    assert len(X._programs.data) == 4
    tarquil.compile("a + 9")
    assert len(builds) == 10
    tarquil.compile("a + 0")
    assert len(builds) == 11


def test_reduction_axis_from_the_end_compiles_once_per_rank(builds):
    e = tarquil.compile("sum(a, axis=-1)")
    assert np.array_equal(e(np.ones((2, 3))), [3.0, 3.0])
    assert np.array_equal(e(np.ones((2, 3, 4))), np.full((2, 3), 4.0))
    assert np.array_equal(e(np.ones(5)), 5.0)
    assert len(builds) == 1


# ---------------------------------------------------------------------------------------
# The short way of repeated calls (in the extension) against the Python way

from tarquil.runtime import evaluate as EV  # noqa: E402
from tarquil.runtime import expression as EX  # noqa: E402


def outcome(fn):
    """What a call gives, comparable: its exception, or its result's type, dtype, shape
    and values (and whether it is the `out` given)."""
    try:
        r = fn()
    except Exception as exc:    # noqa: BLE001 - the exception is the outcome
        return ("raises", type(exc), str(exc))
    return ("gives", type(r), getattr(r, "dtype", None), np.shape(r), np.asarray(r).tobytes())


@pytest.fixture
def short_way(monkeypatch):
    """Records whether each call offered to the extension's short way was taken there
    (a result or an exception, not None); off() makes every call take the Python way."""
    taken = []

    def spy(real):
        def call(*args):
            try:
                r = real(*args)
            except Exception:
                taken.append(True)
                raise
            taken.append(r is not None)
            return r
        return call
    monkeypatch.setattr(EV, "_short_evaluate", spy(EV._short_evaluate))
    monkeypatch.setattr(EX, "_short_call", spy(EX._short_call))

    def off():
        monkeypatch.setattr(EV, "_short_evaluate", lambda *args: None)
        monkeypatch.setattr(EX, "_short_call", lambda *args: None)
    yield taken, off
    X.clear_cache()


def _abc(n=6, dtype=np.float64):
    rng = np.random.default_rng(3)
    return {k: rng.random(n).astype(dtype) for k in "abc"}


_W = _abc()
_RO = np.zeros(6)
_RO.flags.writeable = False

# (text, the inputs of the warming calls, the inputs of the call compared, its keywords,
# whether the short way takes it)
SHORT_CASES = [
    ("a*b+c", _W, _abc(), {}, True),
    ("a*b+c", _W, {k: v.reshape(2, 3) for k, v in _abc().items()}, {}, True),
    ("a*b+c", _W, {k: v[::2] for k, v in _abc(12).items()}, {}, True),          # strided
    ("a*b+c", _W, {k: np.asarray(v[0]) for k, v in _abc().items()}, {}, True),  # 0-d: a scalar
    ("a*b+c", _W, _abc(0), {}, True),                                           # empty
    ("a*b+c", _W, {"a": _W["a"], "b": _W["b"]}, {}, False),                     # a name missing
    ("a*b+c", _W, _abc(dtype=np.float32), {}, False),
    ("a*b+c", _W, {**_W, "a": np.arange(6)}, {}, False),
    ("a*b+c", _W, {**_W, "c": 2.5}, {}, False),
    ("a*b+c", _W, {**_W, "c": 2}, {}, False),
    ("a*b+c", _W, {**_W, "c": 1j}, {}, False),
    ("a*b+c", _W, {**_W, "c": True}, {}, False),
    ("a*b+c", _W, {**_W, "c": np.float64(2.5)}, {}, False),
    ("a*b+c", _W, {**_W, "c": [1.0] * 6}, {}, False),
    ("a*b+c", _W, {**_W, "c": np.ma.masked_array(_W["c"], [0, 1] * 3)}, {}, False),
    ("a*b+c", _W, {**_W, "c": np.ones(4)}, {}, True),                           # shapes refused
    ("a*b+c", _W, _W, {"out": np.zeros(6)}, True),
    ("a*b+c", _W, _W, {"out": np.zeros(5)}, True),                              # misshapen out
    ("a*b+c", _W, _W, {"out": _RO}, True),                                      # read-only out
    ("a*b+c", _W, _W, {"out": np.zeros(6, np.float32)}, False),
    ("a*b+c", _W, _W, {"out": [0.0] * 6}, False),
    ("a*b+c", _W, _W, {"casting": "unsafe"}, False),
    ("a*b+c", _W, _W, {"order": "C"}, False),
    ("a*b+c", _W, _W, {"dtype": np.float32}, False),
    ("where(a > b, a, b)", _W, _abc(), {}, True),
    ("sum(a*b)", _W, _abc(), {}, True),                                         # a NumPy scalar
    ("sum(a*b)", _W, _abc(0), {}, True),
    ("sum(a*b)", _W, _abc(5000), {}, False),                                    # more than a chunk
    ("sum(a*b)", _W, _W, {"out": np.zeros(())}, True),
    ("a > b", {"a": np.arange(4), "b": np.ones(4, np.int64)}, {"a": np.arange(4), "b": np.int64(2)}, {},
     False),
]


@pytest.mark.parametrize("text, warm, env, kw, taken", SHORT_CASES,
                         ids=[f"{k}-{c[0]}" for k, c in enumerate(SHORT_CASES)])
def test_the_short_way_gives_what_the_python_way_gives(short_way, text, warm, env, kw, taken):
    record, off = short_way

    def calls():
        X.clear_cache()
        tarquil.evaluate(text, warm)
        tarquil.evaluate(text, warm)
        e = tarquil.compile(text, {k: v.dtype for k, v in warm.items()})
        names = e.input_names
        e(*[warm[n] for n in names])
        del record[:]
        found = [outcome(lambda: tarquil.evaluate(text, dict(env), **kw))]
        evaluated = list(record)
        args = [env.get(n, None) for n in names]
        found.append(outcome(lambda: e(*args, **kw)))
        return found, evaluated

    got, evaluated = calls()
    assert any(evaluated) == taken
    off()
    assert calls()[0] == got


def test_the_short_way_looks_names_up_in_the_frame_and_the_globals(short_way):
    record, _ = short_way
    a, b = np.arange(5.0), np.ones(5)
    glob = {"c": np.full(5, 2.0), "b": np.zeros(5)}
    for _ in range(3):
        assert np.array_equal(tarquil.evaluate("a*b+c"), a * b + C_GLOBAL)
        # the local b hides the global one
        assert np.array_equal(tarquil.evaluate("a*b+c", {"a": a, "b": b}, glob), a * b + 2.0)
    assert record[-2:] == [True, True]
    # a name that is nowhere is the long way's error
    with pytest.raises(NameError, match="name 'c' is not defined"):
        tarquil.evaluate("a*b+c", {"a": a, "b": b})
    assert record[-1] is False


C_GLOBAL = np.full(5, -1.0)
c = C_GLOBAL     # the global that the frame lookup finds


def test_the_short_way_keeps_reference_counts_flat():
    import sys
    d = _abc(10)
    out = np.empty(10)
    e = tarquil.compile("a*b+c")
    zero_d = {k: np.asarray(v[0]) for k, v in d.items()}
    objs = [d["a"], d["b"], d["c"], out, e, e._fn, zero_d["a"]]

    def run():
        for _ in range(500):
            tarquil.evaluate("a*b+c", d)
            tarquil.evaluate("a*b+c", d, out=out)
            tarquil.evaluate("a*b+c", zero_d)
            e(d["a"], d["b"], d["c"])
            e(d["a"], d["b"], d["c"], out=out)
            tarquil.evaluate("sum(a*b)", d)
            with pytest.raises(ValueError):
                tarquil.evaluate("a*b+c", d, out=out[:5])
    run()
    before = [sys.getrefcount(o) for o in objs]
    run()
    assert [sys.getrefcount(o) for o in objs] == before
    r = tarquil.evaluate("a*b+c", d)
    assert sys.getrefcount(r) == 2


def test_the_short_way_from_several_threads_with_the_cache_cleared_meanwhile():
    import threading
    errors = []
    stop = threading.Event()

    def caller(k):
        try:
            d = {n: np.full(50 + k, float(k + j)) for j, n in enumerate("abc")}
            want = d["a"] * d["b"] + d["c"]
            e = tarquil.compile("a*b+c")
            out = np.empty_like(want)
            for _ in range(2000):
                assert np.array_equal(tarquil.evaluate("a*b+c", d), want)
                assert tarquil.evaluate("a*b+c", d, out=out) is out and np.array_equal(out, want)
                assert np.array_equal(e(d["a"], d["b"], d["c"]), want)
        except Exception as exc:    # noqa: BLE001 - reported below
            errors.append(exc)

    def clearer():
        while not stop.is_set():
            tarquil.clear_cache()
            stop.wait(0.001)

    threads = [threading.Thread(target=caller, args=(k,)) for k in range(4)]
    sweeper = threading.Thread(target=clearer)
    sweeper.start()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    stop.set()
    sweeper.join()
    assert errors == []


def test_clear_cache_between_short_calls_compiles_again(builds, short_way):
    record, _ = short_way
    d = _abc()
    for _ in range(2):
        tarquil.evaluate("a*b+c", d)
        tarquil.evaluate("a*b+c", d)
        assert record[-1] is True
        tarquil.clear_cache()
        r = tarquil.evaluate("a*b+c", d)    # the long way again
        assert np.array_equal(r, d["a"] * d["b"] + d["c"])
    assert len(builds) == 3     # the first call, and the first after each clear_cache()


# ---------------------------------------------------------------------------------------
# Code generation

def registers(e):
    """The generated code of an Expression: its temporaries, constants, program."""
    return e._code


def test_common_subexpressions_are_computed_once():
    e = tarquil.compile("(a*b + c)**2 + (a*b + c)")
    ops = [line.split()[1] for line in e.disassemble().splitlines() if line.startswith("  0")]
    assert ops.count("mul_ddd") == 2      # a*b once, the square once
    assert ops.count("add_ddd") == 2


def test_sin_squared_plus_sin_computes_sin_once():
    ops = tarquil.compile("sin(a)**2 + sin(a)").disassemble()
    assert ops.count("func_ddn") == 1


def test_constants_are_folded():
    e = tarquil.compile("a * (2*3 + 1.5) - (1 << 4)")
    text = e.disassemble()
    assert "7.5" in text and "16" in text
    assert len(registers(e).constants) == 2


def test_typed_constants_fold_in_the_interpreter():
    # int8 arithmetic wraps: (100 + 100) is -56 in int8, as NumPy computes it.
    e = tarquil.compile("a + (b*0 + 100)", {"a": "i1", "b": "i1"})
    assert e.result_type == np.dtype("i1")
    r = tarquil.evaluate("a * 0 + x", {"a": np.zeros(2, "i1"), "x": np.int8(100) + np.int8(27)})
    assert r.dtype == np.int8 and list(r) == [127, 127]


@pytest.mark.parametrize("text, ops", [
    ("a**2", ["mul_ddd"]),
    ("a**0.5", ["sqrt_dd"]),
    ("a**3", ["mul_ddd", "mul_ddd"]),
    ("a**4", ["mul_ddd", "mul_ddd"]),
    ("a**-1", ["div_ddd"]),
    ("a**1", ["copy_dd"]),
    ("a**0", ["copy_dd"]),
    ("a**2.5", ["pow_ddd"]),
])
def test_power_strength_reduction(text, ops):
    e = tarquil.compile(text)
    got = [line.split()[1] for line in e.disassemble().splitlines() if line.startswith("  0")]
    assert got == ops


def test_integer_powers_by_multiplication_wrap_as_numpy():
    a = np.array([3, -7, 100, 2**20], dtype="i4")
    for n in (2, 3, 5, 13):
        r = tarquil.evaluate(f"a**{n}", {"a": a})
        assert r.dtype == np.int32 and np.array_equal(r, a**n), n


def test_less_than_is_a_swapped_greater_than():
    text = tarquil.compile("a < b").disassemble()
    assert "gt_bdd       r0, r2, r1" in text
    text = tarquil.compile("a <= 2").disassemble()
    assert "ge_bdd       r0, r2, r1" in text


def test_long_expression_needs_few_temporaries():
    # Horner's scheme, left-nested, 300 operations (the parser allows 200 parentheses).
    left = "a"
    for _ in range(150):
        left = f"({left})*b + c"
    # The same depth nested to the right.
    right = "a"
    for _ in range(150):
        right = f"c + b*({right})"
    for text in (left, right):
        e = tarquil.compile(text)
        assert len(registers(e).tempsig) <= 2, text[:40]
        a, b, c = np.full(3, 0.5), np.full(3, 0.5), np.full(3, 0.25)
        assert np.allclose(e(a=a, b=b, c=c), 0.5)


def test_wide_sum_reuses_dead_temporaries():
    text = " + ".join(f"a*c*{k}.25 - b" for k in range(120))
    e = tarquil.compile(text)
    assert len(registers(e).tempsig) <= 3
    env = {"a": np.ones(2), "b": np.ones(2), "c": np.ones(2)}
    assert np.allclose(tarquil.evaluate(text, env), sum(k + 0.25 - 1 for k in range(120)))


def test_too_many_registers_is_a_value_error():
    text = "a" + "".join(f" + {k}.5*b" for k in range(300))
    with pytest.raises(ValueError, match="registers"):
        tarquil.compile(text)


def test_too_many_inputs_is_a_value_error():
    text = " + ".join(f"x{k}" for k in range(70))
    with pytest.raises(ValueError, match="inputs"):
        tarquil.compile(text)


@pytest.mark.parametrize("text", [
    "(" * 300 + "a" + ")" * 300,
    "-" * 100_000 + "a",
    "a" + "+a" * 100_000,
    "sin(" * 300 + "a" + ")" * 300,
])
def test_deep_nesting_is_a_value_error(text):
    with pytest.raises(ValueError, match="nested too deeply"):
        tarquil.compile(text)


def test_deep_but_parseable_nesting_compiles():
    text = "-" * 900 + "a"
    assert np.array_equal(tarquil.evaluate(text, {"a": np.ones(2)}), np.ones(2))
    text = "a" + "+a" * 2000
    assert np.array_equal(tarquil.evaluate(text, {"a": np.ones(2)}), np.full(2, 2001.0))


# ---------------------------------------------------------------------------------------
# Refused constructs and errors

@pytest.mark.parametrize("text, pattern", [
    ("__import__('os').system('x')", "only calls of the language's functions"),
    ("a.__class__", "attribute access"),
    ("(lambda: 1)()", "lambda"),
    ("lambda: 1", "lambda"),
    ("a[0]", "subscript"),
    ("[x for x in a]", "comprehension"),
    ("(x for x in a)", "comprehension"),
    ("f'{a}'", "f-string"),
    ("sqrt(*a)", "starred"),
    ("sqrt(a, out=a)", "keyword 'out'"),
    ("sum(a, dtype=a)", "keyword 'dtype'"),
    ("sum(a, axis=b)", "axis of sum"),
    ("a @ a", "@"),
    ("a in a", "'in'"),
    ("a is a", "'is'"),
    ("'abc' == a", "string literals"),
    ("None", "None"),
    ("(a, a)", "tuple"),
    ("a if True else [1]", "list"),
    ("(y := a)", "assignment"),
    ("frobnicate(a)", "unknown function 'frobnicate'"),
    ("a(1)", "unknown function 'a'"),
    ("sqrt(a, a)", "takes 1 argument"),
    ("where(a, a)", "takes 3 arguments"),
])
def test_refused_constructs(text, pattern):
    with pytest.raises(ValueError, match=re.escape(pattern)):
        tarquil.compile(text)
    with pytest.raises(ValueError):
        tarquil.evaluate(text, {"a": np.ones(2), "b": np.ones(2)})


def test_refused_call_runs_nothing(monkeypatch):
    ran = []
    monkeypatch.setattr(os, "system", lambda cmd: ran.append(cmd))
    with pytest.raises(ValueError):
        tarquil.evaluate("__import__('os').system('echo hi')", {})
    assert ran == []


@pytest.mark.parametrize("text, env, exc, pattern", [
    ("a + zz", {"a": A}, NameError, "name 'zz' is not defined"),
    ("a +", {}, SyntaxError, "'a \\+'"),
    ("a = 1", {}, SyntaxError, "invalid expression"),
    ("a + b", {"a": A, "b": np.ones(4, np.uint64)}, TypeError, "uint64"),
    ("a + 1", {"a": np.ones(2, np.longdouble)}, TypeError, "float128|longdouble"),
    ("a", {"a": np.array(["x"])}, TypeError, "<U1"),
    ("a", {"a": np.array([object()])}, TypeError, "object"),
    ("a + 1", {"a": np.zeros(2, "M8[s]")}, TypeError, "datetime64"),
    ("a - b", {"a": A > 0, "b": A > 1}, TypeError, "-.*bool"),
    ("-a", {"a": A > 0}, TypeError, "unary -.*bool"),
    ("~a", {"a": A}, TypeError, "~.*float64"),
    ("a < b", {"a": A * 1j, "b": A}, TypeError, "complex"),
    ("maximum(a, b)", {"a": A * 1j, "b": A}, TypeError, "complex"),
    ("a + b", {"a": np.array([b"x"]), "b": np.array([b"y"])}, TypeError, "S1"),
    ("a < 1", {"a": np.array([b"x"])}, TypeError, "bytes|S1"),
    ("contains(a, b)", {"a": A, "b": A}, TypeError, "contains"),
    ("a // b", {"a": A * 1j, "b": A}, TypeError, "//"),
    ("a + 300", {"a": np.ones(2, "i1")}, OverflowError, "300 out of bounds for int8"),
    ("a + n", {"a": np.ones(2, "u1"), "n": -1}, OverflowError, "-1 out of bounds for uint8"),
    ("a ** -2", {"a": np.ones(2, "i4")}, ValueError, "negative integer powers"),
    ("sum(a, axis=2)", {"a": A}, ValueError, "out of bounds"),
    ("sum(a, axis=-3)", {"a": A}, ValueError, "out of bounds"),
    ("max(a, 70)", {"a": A}, ValueError, "out of range"),
    ("min(2.0, axis=0)", {}, ValueError, "out of bounds"),
    ("min(a)", {"a": np.zeros((0, 2))}, ValueError, "zero-size array"),
])
def test_errors(text, env, exc, pattern):
    with pytest.raises(exc, match=pattern):
        tarquil.evaluate(text, env)


@pytest.mark.parametrize("call, exc, pattern", [
    (lambda: tarquil.evaluate(np.ones(2)), TypeError, "expression must be a str, not ndarray"),
    (lambda: tarquil.compile([1]), TypeError, "expression must be a str, not list"),
    (lambda: tarquil.evaluate(""), SyntaxError, "the expression is empty"),
    (lambda: tarquil.evaluate("  "), SyntaxError, "the expression is empty"),
    (lambda: tarquil.compile("asin(a)"), ValueError, "unknown function 'asin'; did you mean 'arcsin'"),
    (lambda: tarquil.compile("acos(a)"), ValueError, "did you mean 'arccos'"),
    (lambda: tarquil.compile("atan2(a, b)"), ValueError, "did you mean 'arctan2'"),
    (lambda: tarquil.compile("sinus(a)"), ValueError, "did you mean 'sin'"),
    (lambda: tarquil.compile("frobnicate(a)"), ValueError, "unknown function 'frobnicate'$"),
    (lambda: tarquil.evaluate("a^2", {"a": A}), TypeError, r"\^ is not supported .*written \*\*"),
])
def test_mistakes_are_explained(call, exc, pattern):
    with pytest.raises(exc, match=pattern) as info:
        call()
    assert "line 0" not in str(info.value)


@pytest.mark.parametrize("dtype, cast", [
    (np.uint64, "np.int64"), (np.longdouble, "np.float64"), ("M8[s]", "np.int64"),
    ("m8[s]", "np.int64"), (object, "np.float64"), ("U3", "np.bytes_"),
])
def test_unsupported_dtypes_list_the_supported_ones_and_a_conversion(dtype, cast):
    u = np.zeros(2, dtype)
    for call in (lambda: tarquil.evaluate("u + 1", {"u": u}),
                 lambda: tarquil.compile("u + 1", {"u": u.dtype})):
        with pytest.raises(TypeError) as info:
            call()
        message = str(info.value)
        assert "for input 'u'" in message and "int8 to int64, uint8 to uint32" in message
        assert f"u.astype({cast})" in message


@pytest.mark.parametrize("text, shape", [
    ("a + 1", (6,)), ("sum(a)", ()), ("sum(m, axis=1)", (2,)), ("max(m, axis=0)", (3,)),
    ("mean(m, axis=1)", (2,)), ("a - mean(a)", (6,)), ("std(a)", ()),
])
def test_a_read_only_out_is_refused(text, shape):
    env = {"a": np.arange(6.0), "m": np.arange(6.0).reshape(2, 3)}
    out = np.zeros(shape)
    out.flags.writeable = False
    e = tarquil.compile(text)
    calls = [lambda: tarquil.evaluate(text, env, out=out)] * 2 + \
        [lambda: e(*[env[n] for n in e.input_names], out=out)]
    for call in calls:     # the first call, a cached one and a compiled one
        with pytest.raises(ValueError, match="^output array is read-only$"):
            call()
    assert not out.any()


def test_syntax_error_shows_the_expression():
    with pytest.raises(SyntaxError) as info:
        tarquil.evaluate("a * (b + ", {})
    assert "a * (b + " in str(info.value)


def test_expression_must_be_text():
    with pytest.raises(TypeError):
        tarquil.evaluate(b"a + 1", {})


def test_compile_refuses_bad_types():
    with pytest.raises(TypeError, match="uint64"):
        tarquil.compile("a", {"a": "u8"})
    with pytest.raises(TypeError, match="input 'a'"):
        tarquil.compile("a", {"a": "no such dtype"})
    with pytest.raises(TypeError, match="pairs"):
        tarquil.compile("a", [("a",)])
    with pytest.raises(ValueError, match="twice"):
        tarquil.compile("a", [("a", "f8"), ("a", "f4")])


# ---------------------------------------------------------------------------------------
# Calling: scalars, out, order, casting

def test_python_scalars_are_weak():
    a = np.arange(4, dtype="f4")
    r = tarquil.evaluate("a * x + y", {"a": a, "x": 0.1, "y": 2})
    assert r.dtype == np.float32
    assert np.array_equal(r, a * 0.1 + 2)
    # Python computes the scalar part in double precision before it meets float32.
    r = tarquil.evaluate("a + x*y", {"a": a, "x": 0.1, "y": 3.0})
    assert np.array_equal(r, a + 0.1 * 3.0)
    # NumPy scalars are not weak.
    r = tarquil.evaluate("a * x", {"a": a, "x": np.float64(0.1)})
    assert r.dtype == np.float64 and np.array_equal(r, a * np.float64(0.1))
    # A weak float meeting float16 is rounded to float16 first, as NumPy does.
    h = np.arange(4, dtype="f2")
    assert np.array_equal(tarquil.evaluate("h + 0.1", {"h": h}), h + 0.1)
    assert np.array_equal(tarquil.evaluate("h + x", {"h": h, "x": 0.1}), h + 0.1)
    c = np.ones(3, "c8")
    assert np.array_equal(tarquil.evaluate("c * x", {"c": c, "x": 0.1}), c * 0.1)


def test_python_ints_meet_small_arrays_as_numpy():
    a = np.array([-128, 0, 127], dtype="i1")
    r = tarquil.evaluate("a + n", {"a": a, "n": 100})
    assert r.dtype == np.int8 and np.array_equal(r, a + 100)
    for n in (1000, -1000, 2**40, 2**70, -(2**70)):
        for op in ("<", "<=", ">", ">=", "==", "!="):
            text = f"a {op} n"
            ref = eval(text, {"a": a, "n": n})
            for env in ({"a": a, "n": n}, {"a": a}):
                if "n" not in env and abs(n) < 2**63:
                    got = tarquil.evaluate(text.replace("n", str(n)), env)
                elif "n" not in env:
                    got = tarquil.evaluate(text.replace("n", f"({n})"), env)
                elif abs(n) >= 2**63:
                    continue
                else:
                    got = tarquil.evaluate(text, env)
                assert got.dtype == np.bool_ and np.array_equal(got, ref), (text, n)


def test_python_bools_compute_as_python_among_scalars():
    a = np.arange(3, dtype="i1")
    r = tarquil.evaluate("a + t*2", {"a": a, "t": True})
    assert r.dtype == np.int8 and np.array_equal(r, a + 2)
    r = tarquil.evaluate("a + True*2")
    assert r.dtype == np.int8


def test_only_scalars():
    assert tarquil.evaluate("2*3").dtype == np.int64
    r = tarquil.evaluate("x * 2", {"x": 1.5})
    assert r.shape == () and r.dtype == np.float64 and r == 3.0
    r = tarquil.evaluate("x > y", {"x": 1, "y": 2.5})
    assert r.dtype == np.bool_ and not r
    assert tarquil.evaluate("sum(x + 1)", {"x": 2}) == 3
    assert tarquil.evaluate("b'ab'") == b"ab"
    with pytest.raises(ZeroDivisionError):
        tarquil.evaluate("1 // 0")


def test_out_is_filled_and_returned():
    a = np.arange(6.0).reshape(2, 3)
    out = np.empty((2, 3))
    r = tarquil.evaluate("a * 2 + 1", {"a": a}, out=out)
    assert r is out and np.array_equal(out, a * 2 + 1)
    # out may be an input.
    tarquil.evaluate("a * a - 1", {"a": a}, out=a)
    assert np.array_equal(a, np.arange(6.0).reshape(2, 3) ** 2 - 1)


def test_out_casting():
    a = np.arange(5.0)
    out = np.empty(5, "f4")
    with pytest.raises(TypeError, match="float64 to float32"):
        tarquil.evaluate("a + 1", {"a": a}, out=out)
    tarquil.evaluate("a + 1", {"a": a}, out=out, casting="same_kind")
    assert np.array_equal(out, (a + 1).astype("f4"))
    out = np.empty(5, "i4")
    with pytest.raises(TypeError):
        tarquil.evaluate("a + 1", {"a": a}, out=out, casting="same_kind")
    tarquil.evaluate("a + 1.5", {"a": a}, out=out, casting="unsafe")
    assert np.array_equal(out, (a + 1.5).astype("i4"))


@pytest.mark.parametrize("dt", ["i1", "u1", "i2", "u2", "u4", "f2", "c8"])
def test_narrow_results_into_out(dt):
    """Types computed wider than themselves are rounded or wrapped as NumPy's are, also
    when the result goes into an `out` of another type."""
    a = (np.arange(-6, 6) * 37).astype(dt)
    # Floating intermediates keep their wider precision: one operation only there.
    text = "a*a + a" if a.dtype.kind in "iu" else "a*a"
    ref = eval(text, {"a": a})
    for out_dt in (dt, "f8", "c16"):
        if not np.can_cast(ref.dtype, out_dt):
            continue
        out = np.zeros(a.shape, out_dt)
        tarquil.evaluate(text, {"a": a}, out=out)
        assert np.array_equal(out, ref.astype(out_dt)), out_dt
    r = tarquil.evaluate(text, {"a": a})
    assert r.dtype == ref.dtype and np.array_equal(r, ref)


def test_order():
    a = np.ones((3, 4))
    assert tarquil.evaluate("a + 1", {"a": a}, order="F").flags.f_contiguous
    assert tarquil.evaluate("a + 1", {"a": np.asfortranarray(a)}).flags.f_contiguous
    b = np.asfortranarray(np.ones((3, 4), "i1"))
    assert tarquil.evaluate("b + b", {"b": b}).flags.f_contiguous


def test_expression_casts_inputs_under_casting():
    e = tarquil.compile("a * 2", {"a": "f4"})
    with pytest.raises(TypeError, match="float64 to float32"):
        e(np.ones(3))
    r = e(np.ones(3), casting="same_kind")
    assert r.dtype == np.float32
    # A safe cast is made without a copy of the whole array by the caller.
    e = tarquil.compile("a * 2")
    assert np.array_equal(e(np.arange(3, dtype="i2")), [0.0, 2.0, 4.0])
    # Narrow declared types wrap values that do not fit, as a cast to them does.
    e = tarquil.compile("a + 1", {"a": "i1"})
    assert np.array_equal(e(np.array([300, 5], "i2"), casting="unsafe"),
                          np.array([300, 5], "i2").astype("i1") + np.int8(1))
    # Lists and scalars are converted to the declared type.
    assert np.array_equal(e([1, 2]), np.array([2, 3], "i1"))


def test_empty_inputs_broadcast_as_numpy():
    r = tarquil.evaluate("a + b", {"a": np.ones((3, 1)), "b": np.ones(0)})
    assert r.shape == (3, 0) and r.dtype == np.float64
    r = tarquil.evaluate("sum(a, axis=1)", {"a": np.ones((2, 0))})
    assert np.array_equal(r, [0.0, 0.0])
    r = tarquil.evaluate("prod(a)", {"a": np.ones(0, "i1")})
    assert r.dtype == np.int64 and r == 1


# Inputs without elements take the shape and out rules of any other call.
@pytest.mark.parametrize("text, shapes, out", [
    ("a + b", ((0,), (5,)), None),
    ("a + b", ((2, 0), (3, 1)), None),
    ("a + 1", ((0,), ()), (3,)),
    ("a + 1", ((0,), ()), (0, 2)),
    ("sum(a * b)", ((0,), (5,)), None),
    ("sum(a * b, axis=0)", ((0, 4), (5, 4)), None),
    ("sum(a, axis=0)", ((0, 4), ()), (3,)),
    ("sum(a, axis=1)", ((0, 4), ()), (4,)),
    ("sum(a)", ((0, 4), ()), (2,)),
], ids=str)
def test_empty_inputs_refused_as_numpy(text, shapes, out):
    names = {"a": np.zeros(shapes[0]), "b": np.zeros(shapes[1])}
    kw = {} if out is None else {"out": np.zeros(out)}
    with pytest.raises(ValueError):
        tarquil.evaluate(text, names, **kw)
    e = tarquil.compile(text)
    with pytest.raises(ValueError):
        e(*[names[n] for n in e.input_names], **kw)


@pytest.mark.parametrize("text, dt, out_dt, casting", [
    ("a + 1", "f8", "f8", "safe"),
    ("a + 1", "f8", "f4", "same_kind"),
    ("a + a", "i1", "i1", "safe"),
    ("a * 2", "f2", "f2", "safe"),
    ("where(a > 0, a, 1)", "i4", "i8", "safe"),
])
@pytest.mark.parametrize("shape", [(0,), (3, 0)], ids=str)
def test_empty_inputs_into_out(text, dt, out_dt, casting, shape):
    a = np.zeros(shape, dt)
    for call in (lambda **kw: tarquil.evaluate(text, {"a": a}, **kw),
                 lambda **kw: tarquil.compile(text, {"a": dt})(a, **kw)):
        out = np.zeros(shape, out_dt)
        assert call(out=out, casting=casting) is out
        out = np.zeros((2,) + shape, out_dt)  # more dimensions: broadcast into, as NumPy does
        assert call(out=out, casting=casting) is out


@pytest.mark.parametrize("kind", ["sum", "prod", "min", "max"])
@pytest.mark.parametrize("dt", ["i1", "i4", "u4", "f4", "f8", "c16"])
@pytest.mark.parametrize("shape, axis", [((0,), None), ((0,), 0), ((0, 4), None), ((0, 4), 0),
                                         ((0, 4), 1), ((4, 0), 0), ((4, 0), -1), ((2, 0, 3), 1)],
                         ids=str)
def test_empty_reductions_as_numpy(kind, dt, shape, axis):
    if kind in ("min", "max") and dt == "c16":
        return
    a = np.zeros(shape, dt)
    text = f"{kind}(a)" if axis is None else f"{kind}(a, axis={axis})"
    try:
        expected = getattr(np, kind)(a, axis=axis)
    except ValueError as err:
        for call in (lambda: tarquil.evaluate(text, {"a": a}),
                     lambda: tarquil.compile(text, {"a": dt})(a)):
            with pytest.raises(ValueError, match="^" + re.escape(str(err)) + "$"):
                call()
        return
    for call in (lambda **kw: tarquil.evaluate(text, {"a": a}, **kw),
                 lambda **kw: tarquil.compile(text, {"a": dt})(a, **kw)):
        r = call()
        assert type(r) is type(expected) and r.shape == expected.shape and r.dtype == expected.dtype
        assert np.array_equal(r, expected)
        out = np.full(expected.shape, 9, expected.dtype)
        assert call(out=out) is out and np.array_equal(out, expected)


# A compiled reduction over one axis called with arrays of one shape, with or without an
# `out` of the result's type and shape, takes a shorter way to the interpreter: the same
# result as the general way (which another keyword such as `order` takes), NaNs
# propagated by min and max, and the general way's errors and results for the inputs it
# leaves to it (broadcast shapes, one dimension, an axis beyond the inputs, no elements,
# an `out` of another type or shape).
@pytest.mark.parametrize("kind", ["sum", "prod", "min", "max"])
@pytest.mark.parametrize("dt", ["i4", "f4", "f8"])
@pytest.mark.parametrize("shape, axis", [((7, 300), 0), ((300, 7), 1), ((4, 5, 6), 1), ((4, 5, 6), 2)],
                         ids=str)
def test_axis_reductions_of_one_shape(kind, dt, shape, axis):
    rng = np.random.default_rng(3)
    a = (rng.standard_normal(shape) * 3).astype(dt)
    b = (rng.standard_normal(shape) * 3).astype(dt)
    if dt != "i4":
        a.flat[::37] = np.nan
    text = f"{kind}(a + b, axis={axis})"
    e = tarquil.compile(text, {"a": dt, "b": dt})
    r = e(a, b)
    general = np.empty(r.shape, r.dtype)
    assert e(a, b, out=general, order="K") is general
    assert r.dtype == general.dtype and r.tobytes() == general.tobytes()
    out = np.empty(r.shape, r.dtype)
    assert e(a, b, out=out) is out and out.tobytes() == r.tobytes()
    for _ in range(2):  # the second call finds the expression known
        assert tarquil.evaluate(text, {"a": a, "b": b}).tobytes() == r.tobytes()
        out = np.empty(r.shape, r.dtype)
        assert tarquil.evaluate(text, {"a": a, "b": b}, out=out) is out and out.tobytes() == r.tobytes()
    if kind in ("min", "max"):
        with np.errstate(all="ignore"):
            assert np.array_equal(r, getattr(np, kind)(a + b, axis=axis), equal_nan=True)


def test_axis_reductions_left_to_the_general_way():
    e = tarquil.compile("max(a - b, axis=1)", {"a": "f8", "b": "f8"})
    a = np.arange(12.0).reshape(3, 4)
    assert np.array_equal(e(a, np.ones(4)), (a - 1).max(axis=1))        # broadcast
    with pytest.raises(ValueError, match="could not be broadcast|broadcast"):
        e(a, np.ones(3))
    with pytest.raises(np.exceptions.AxisError):
        e(np.ones(4), np.ones(4))                                        # one dimension
    with pytest.raises(ValueError, match="zero-size array"):
        e(np.ones((3, 0)), np.ones((3, 0)))
    assert e(np.ones((0, 2)), np.ones((0, 2))).shape == (0,)
    wide = np.ones(3, np.complex128)                                     # out of another type
    assert e(a, a, out=wide) is wide and np.array_equal(wide, np.zeros(3))
    with pytest.raises(ValueError):
        e(a, a, out=np.zeros(4))                                         # out of another shape
    s = tarquil.compile("sum(a, axis=0)", {"a": "f8"})
    v = np.random.default_rng(4).random(5000)
    assert s(v) == tarquil.evaluate("sum(v)")                            # chunked, as a full sum


def test_constant_expression_into_out():
    out = np.zeros((2, 2))
    tarquil.evaluate("1.5 * 2", out=out)
    assert np.array_equal(out, np.full((2, 2), 3.0))


# ---------------------------------------------------------------------------------------
# Threads

def test_thread_count_functions():
    before = tarquil.get_num_threads()
    try:
        assert tarquil.set_num_threads(2) == before
        assert tarquil.get_num_threads() == 2
        assert tarquil.set_num_threads(1) == 2
    finally:
        tarquil.set_num_threads(before)
    with pytest.raises(ValueError):
        tarquil.set_num_threads(0)
    with pytest.raises(ValueError):
        tarquil.set_num_threads(interpreter.MAX_THREADS + 1)
    with pytest.raises(TypeError):
        tarquil.set_num_threads(2.0)


def test_thread_count_reaches_the_interpreter():
    before = tarquil.get_num_threads()
    try:
        tarquil.set_num_threads(3)
        assert interpreter._get_num_threads() == 3
    finally:
        tarquil.set_num_threads(before)


def _import_threads(tmp_path, **env):
    res = run_python("import tarquil; print(tarquil.get_num_threads())", tmp_path, **env)
    assert res.returncode == 0, res.stderr
    return int(res.stdout.split()[-1]), res.stderr


def test_import_starts_no_threads(tmp_path):
    # The package's count reaches the interpreter when the package first compiles.
    code = ("import os, numpy as np, tarquil\n"
            "from tarquil import interpreter as vm\n"
            "def workers():\n"
            "    return sum(open(f'/proc/self/task/{t}/comm').read().startswith('tarquil')\n"
            "               for t in os.listdir('/proc/self/task'))\n"
            "print(vm._get_num_threads(), workers(), tarquil.get_num_threads())\n"
            "tarquil.evaluate('a + 1', {'a': np.ones(3)})\n"
            "print(vm._get_num_threads(), workers())\n")
    res = run_python(code, tmp_path, TARQUIL_NUM_THREADS="3")
    assert res.returncode == 0, res.stderr
    # Three threads evaluate: two workers and the caller.
    assert res.stdout.split() == ["1", "0", "3", "3", "2"]


def test_thread_count_after_import(tmp_path):
    try:
        cores = len(os.sched_getaffinity(0))
    except AttributeError:
        cores = os.cpu_count()
    n, _ = _import_threads(tmp_path, TARQUIL_NUM_THREADS=None)
    assert n == min(cores, interpreter.MAX_THREADS)
    n, _ = _import_threads(tmp_path, TARQUIL_NUM_THREADS="3")
    assert n == 3
    n, _ = _import_threads(tmp_path, TARQUIL_NUM_THREADS=None, TARQUIL_MAX_THREADS="2")
    assert n == min(cores, 2)
    n, err = _import_threads(tmp_path, TARQUIL_NUM_THREADS="many")
    assert n == min(cores, interpreter.MAX_THREADS) and "TARQUIL_NUM_THREADS" in err
