"""Native code in the engine: expression objects given the machine code of their
program run it on the walks the interpreter runs (spans, iterator blocks, the pool's
chunks, staged outputs, single values read with a step of 0), with the interpreter's
results bit for bit and its floating-point flags; the package's setting, its requests
and background compiles, its fallbacks and its safety checks."""

import sys
import threading
import warnings

import numpy as np
import pytest

import tarquil
from asm import asm
from native_programs import random_program, values
from subproc import run_python
from tarquil import interpreter
from tarquil.compiler import native
from tarquil.runtime import native as requests

needs_native = pytest.mark.skipif(not native.available(),
                                  reason=f"no native code here: {native.unavailable_reason()}")


@pytest.fixture
def eager(monkeypatch):
    """Expressions made from now on get their native code before their first call."""
    monkeypatch.setattr(requests, "REQUEST_ELEMENTS", 0)
    monkeypatch.setattr(requests, "AT_ONCE_ELEMENTS", 0)
    tarquil.clear_cache()
    yield
    tarquil.clear_cache()


def with_flags(fn, *args, **kwargs):
    seen = []
    fn.fp_error_handler = seen.append
    try:
        result = fn(*args, **kwargs)
    finally:
        fn.fp_error_handler = None
    return result, (seen[0] if seen else 0)


def same_bits(got, ref, loose_nans=True):
    """The same bits; with `loose_nans`, a NaN where the other has a NaN of another sign
    or payload (which of two NaN operands an operation passes on is the code's choice)."""
    got, ref = np.asarray(got), np.asarray(ref)
    assert got.dtype == ref.dtype and got.shape == ref.shape
    if loose_nans and ref.dtype.kind in "fc":
        loose = np.isnan(got) & np.isnan(ref)
        got, ref = np.where(loose, 0, got), np.where(loose, 0, ref)
    np.testing.assert_array_equal(np.frombuffer(got.tobytes(), np.uint8), np.frombuffer(ref.tobytes(), np.uint8))


def pair(signature, tempsig, program, constants):
    """An interpreter object and one with the program's native code."""
    plain = interpreter.Tarquil(signature, tempsig, program, tuple(constants))
    fast = interpreter.Tarquil(signature, tempsig, program, tuple(constants))
    kernel = native.compile_program(signature, tempsig, program, constants)
    assert kernel is not None
    interpreter._attach_native(fast, kernel)
    assert interpreter._native_of(fast) is kernel
    return plain, fast


def operands(signature, n, rng, layout):
    """Inputs of each type of the signature in one of the walks' layouts."""
    out = []
    for k, ch in enumerate(signature.decode()):
        a = values(ch, n * 2, rng)
        if layout == "strided":
            a = a[::2]
        elif layout == "broadcast" and k % 2 == 0:
            a = a[:1].reshape(())                 # a single value, read with a step of 0
        elif layout == "2d":
            a = a[:n].reshape(-1, 1) if k % 2 == 0 else a[:n]   # a column against a row
        else:
            a = a[:n]
        out.append(np.ascontiguousarray(a) if layout != "strided" else a)
    return out


# ---------------------------------------------------------------------------------------
# the engine runs the code in place of the interpreter


@needs_native
@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("layout, n", [
    ("contiguous", 1), ("contiguous", 1023), ("contiguous", 1025), ("contiguous", 16385),
    ("contiguous", 70_001), ("strided", 3001), ("broadcast", 20_003), ("2d", 150),
])
def test_random_programs_run_as_the_interpreter_runs_them(layout, n, threads):
    rng = np.random.default_rng(n + threads)
    previous = interpreter._set_num_threads(threads)
    try:
        for _ in range(8):
            program = random_program(rng, n_inputs=int(rng.integers(0, 3)), depth=int(rng.integers(2, 6)))
            plain, fast = pair(*program)
            args = operands(program[0], n, rng, layout)
            ref, ref_flags = with_flags(plain, *args)
            got, got_flags = with_flags(fast, *args)
            same_bits(got, ref)
            assert got_flags == ref_flags, program[2].hex()
    finally:
        interpreter._set_num_threads(previous)


@needs_native
@pytest.mark.parametrize("n", [5, 1025, 40_000])
def test_an_out_that_is_an_input_is_staged_as_in_the_interpreter(n):
    # out= the input: every element of a block is read before any is written
    program = asm(("mul_ddd", 2, 1, 1), ("add_ddd", 0, 2, 1))
    plain, fast = pair(b"d", b"d", program, ())
    x = np.arange(n, dtype="f8") - 7.5
    ref = plain(x)
    y = x.copy()
    fast(y, out=y, ex_uses_vml=False)
    same_bits(y, ref, loose_nans=False)


@needs_native
def test_the_switch_keeps_the_code_but_runs_the_interpreter():
    program = asm(("div_lll", 0, 1, 2))
    plain, fast = pair(b"ll", b"", program, ())
    a = np.array([-(2**63), 7, 0, 5] * 300, "i8")
    b = np.array([-1, 0, 3, -2] * 300, "i8")
    ref, ref_flags = with_flags(plain, a, b)
    previous = interpreter._set_native_code(False)
    try:
        got, flags = with_flags(fast, a, b)
    finally:
        interpreter._set_native_code(previous)
    same_bits(got, ref, loose_nans=False)
    assert flags == ref_flags == 3          # divide by zero and overflow
    got, flags = with_flags(fast, a, b)
    same_bits(got, ref, loose_nans=False)
    assert flags == ref_flags


# ---------------------------------------------------------------------------------------
# the private entry points take only the package's kernels, for their own program


@needs_native
def test_the_entry_points_refuse_what_is_not_the_programs_code():
    add = asm(("add_ddd", 0, 1, 2))
    mul = asm(("mul_ddd", 0, 1, 2))
    fn = interpreter.Tarquil(b"dd", b"", add)
    other = native.compile_program(b"dd", b"", mul)
    with pytest.raises(ValueError, match="another program"):
        interpreter._attach_native(fn, other)

    class Fake:
        program, fullsig = fn.program, fn.fullsig
        code = 12345            # a raw address is not a kernel
    with pytest.raises(TypeError, match="not machine code made by the package"):
        interpreter._attach_native(fn, Fake())
    with pytest.raises(AttributeError):
        interpreter._attach_native(fn, object())
    with pytest.raises(TypeError, match="Tarquil object"):
        interpreter._attach_native(object(), None)
    total = interpreter.Tarquil(b"d", b"", asm(("sum_ddn", 0, 1, 255)))
    with pytest.raises(ValueError, match="element-wise"):
        interpreter._attach_native(total, Fake())
    assert interpreter._native_of(fn) is None


@needs_native
def test_a_call_holds_the_code_it_runs():
    program = asm(("mul_ddd", 0, 1, 2))
    plain, fast = pair(b"dd", b"", program, ())
    kernel = interpreter._native_of(fast)
    x = np.random.default_rng(1).random(3_000_000)
    before = sys.getrefcount(kernel)
    for _ in range(20):
        fast(x, x)
    assert sys.getrefcount(kernel) == before
    # taken away while other threads call it: each call keeps what it started with
    done = []

    def calls():
        for _ in range(5):
            done.append(np.array_equal(fast(x, x), x * x))
    workers = [threading.Thread(target=calls) for _ in range(3)]
    for w in workers:
        w.start()
    interpreter._attach_native(fast, None)
    del kernel
    for w in workers:
        w.join()
    assert done == [True] * 15


# ---------------------------------------------------------------------------------------
# the package


EXPRESSIONS = [
    ("((((3.1*x + 2.2)*x - 1.3)*x + 0.4)*x - 5.5)*x + 0.6", "f"),
    ("abs(x - y) / (abs(x) + abs(y) + 1e-9)", "dd"),
    ("(x > 0) & (y < 0.5) | (x*y > 1)", "dd"),
    ("where(x > y, x*x - y, where(z > 0, z*y, x + 1.5))", "ddd"),
    ("i*x + 1.0", "if"),
    ("j*3 + (j ^ 12345) - abs(j)", "l"),
    ("maximum(minimum(x*y, 1.0), -1.0) + z", "ddd"),
    ("sqrt(x*x + y*y + z*z)", "fff"),
    ("j // k + j % k", "ll"),
    ("x / y", "dd"),
]
NAMES = {"f": "xyz", "d": "xyz", "i": "i", "l": "jk"}


def inputs_for(text, types, n, rng):
    out, used = {}, {}
    for ch in types:
        name = NAMES[ch][used.get(ch, 0)]
        used[ch] = used.get(ch, 0) + 1
        out[name] = values(ch, n, rng)
    return out


def outcome(text, d, mode):
    """What an evaluation gives under np.errstate(all=mode): its result, the warnings
    and the error callbacks; or the FloatingPointError it raises."""
    calls = []
    with np.errstate(all=mode, call=lambda *a: calls.append(a)), warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        try:
            r = tarquil.evaluate(text, d)
        except FloatingPointError as exc:
            return "raised", str(exc)
    return "ok", r, sorted(str(w.message) for w in warned), calls


@needs_native
@pytest.mark.parametrize("text, types", EXPRESSIONS)
def test_expressions_give_the_interpreters_bits_and_errors(eager, text, types):
    rng = np.random.default_rng(len(text))
    d = inputs_for(text, types, 5000, rng)
    e = tarquil.compile(text, {k: v.dtype for k, v in d.items()})
    assert "runs on the interpreter" in e.disassemble()
    with np.errstate(all="ignore"):
        e(**d)
    assert "runs on native code" in e.disassemble()
    for mode in ("ignore", "warn", "raise", "call"):
        with tarquil.native_code(False):
            ref = outcome(text, d, mode)
        got = outcome(text, d, mode)
        assert got[0] == ref[0], (mode, got, ref)
        if ref[0] == "ok":
            same_bits(got[1], ref[1])
            assert got[2:] == ref[2:], mode
        else:
            assert got == ref


@needs_native
def test_small_calls_stay_on_the_interpreter_and_large_ones_get_code_in_the_background():
    tarquil.clear_cache()
    native.clear_cache()
    e = tarquil.compile("a*b - 0.25*a", {"a": np.float64, "b": np.float64})
    small = np.random.default_rng(2).random(1000)
    for _ in range(3):
        e(small, small)
    requests.wait()
    assert interpreter._native_of(e._fn) is None
    large = np.random.default_rng(3).random(requests.REQUEST_ELEMENTS)
    ref = e(large, large)                      # asks, and runs on the interpreter
    requests.wait()
    kernel = interpreter._native_of(e._fn)
    assert kernel is not None
    same_bits(e(large, large), ref, loose_nans=False)
    # another expression of the same program gets the same code from the cache at once
    tarquil.clear_cache()
    again = tarquil.compile("a*b - 0.25*a", {"a": np.float64, "b": np.float64})
    assert again._fn is not e._fn
    again(large, large)
    assert interpreter._native_of(again._fn) is kernel


@needs_native
def test_programs_native_code_does_not_cover_stay_on_the_interpreter(eager):
    d = {"x": np.linspace(0.0, 3.0, 5000)}
    e = tarquil.compile("sin(x) + 1", {"x": np.float64})
    np.testing.assert_allclose(e(**d), np.sin(d["x"]) + 1, rtol=1e-15)
    assert interpreter._native_of(e._fn) is None
    assert "does not cover" in e.disassemble()


@needs_native
def test_a_failed_compile_warns_once_and_keeps_the_interpreter(eager, monkeypatch):
    def fail(*args, **kwargs):
        if kwargs.get("cached_only"):
            return native.NOT_CACHED
        raise RuntimeError("no code today")
    monkeypatch.setattr(native, "compile_program", fail)
    requests._warned.clear()
    x = np.arange(3000.0)
    with pytest.warns(RuntimeWarning, match="native code could not be made.*no code today"):
        r = tarquil.evaluate("x*x + 2", {"x": x})
    np.testing.assert_array_equal(r, x * x + 2)
    tarquil.clear_cache()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        np.testing.assert_array_equal(tarquil.evaluate("x*x + 2", {"x": x}), x * x + 2)


def test_the_setting_and_its_context():
    assert tarquil.get_native_code() is True
    assert tarquil.set_native_code(False) is True
    try:
        assert tarquil.get_native_code() is False
        with warnings.catch_warnings():
            warnings.simplefilter("error")     # no warning where native code can be made
            with tarquil.native_code(native.available()):
                assert tarquil.get_native_code() is native.available()
                raise_inside = pytest.raises(KeyError)
                with raise_inside:
                    with tarquil.native_code(False):
                        raise KeyError
                assert tarquil.get_native_code() is native.available()
        assert tarquil.get_native_code() is False
    finally:
        tarquil.set_native_code(True)
    assert tarquil.native_code_available() is native.available()


@needs_native
def test_dask_and_pandas_reach_native_code(eager, monkeypatch):
    da = pytest.importorskip("dask.array")
    pd = pytest.importorskip("pandas")
    given = []
    give = requests._give
    monkeypatch.setattr(requests, "_give", lambda fn, kernel: (given.append(kernel), give(fn, kernel)))
    x = np.random.default_rng(4).random(20_000)
    lazy = da.from_array(x, chunks=5000)
    got = tarquil.evaluate("2*x*x - x", {"x": lazy}).compute(scheduler="synchronous")
    np.testing.assert_array_equal(got, 2 * x * x - x)
    assert given and given[0] is not None
    given.clear()
    df = pd.DataFrame({"a": x, "b": x[::-1]})
    got = df.tarquil.eval("a*b + 1.5*a")
    np.testing.assert_array_equal(got.to_numpy(), x * x[::-1] + 1.5 * x)
    assert given and given[0] is not None


LONG_NATIVE = """
import os, signal, sys, threading, time
import numpy as np
import tarquil
from tarquil import interpreter
from tarquil.runtime import native as requests
requests.REQUEST_ELEMENTS = requests.AT_ONCE_ELEMENTS = 0
signal.signal(signal.SIGINT, signal.default_int_handler)
x = np.linspace(0.0, 1.0, 40_000_000)
e = tarquil.compile("((((x*1.5 + 2.0)*x - 1.0)*x + 0.5)*x - 2.0)*x + 0.25", {"x": np.float64})
e(x[:10])
assert interpreter._native_of(e._fn) is not None
"""


@needs_native
@pytest.mark.parametrize("threads", [1, 4])
def test_ctrl_c_stops_a_long_native_call(tmp_path, threads):
    # twenty square roots and divisions on each of forty million elements: a call of a
    # second or so; interrupted once it has written its first results, it leaves the
    # rest unwritten
    res = run_python(LONG_NATIVE + f"""
tarquil.set_num_threads({threads})
slow = tarquil.compile("+".join([f"sqrt(x*1.{{k}} + 0.5)/(x + {{k}}.5)" for k in range(20)]),
                       {{"x": np.float64}})
slow(x[:10])
assert interpreter._native_of(slow._fn) is not None
out = np.full_like(x, np.nan)
def watch():
    while np.isnan(out[::4096]).all():
        time.sleep(0.0005)
    os.kill(os.getpid(), signal.SIGINT)
threading.Thread(target=watch, daemon=True).start()
try:
    slow(x, out=out)
    print("finished", bool(np.isnan(out).any()))
except KeyboardInterrupt:
    print("interrupted", bool(np.isnan(out).any()))
""", tmp_path)
    assert res.returncode == 0, res.stderr
    assert res.stdout.split() == ["interrupted", "True"]


@needs_native
def test_fork_while_native_code_runs_and_while_a_kernel_is_made(tmp_path):
    res = run_python(LONG_NATIVE + """
tarquil.set_num_threads(4)
busy = threading.Thread(target=lambda: [e(x) for _ in range(3)])
busy.start()
requests.REQUEST_ELEMENTS = requests.AT_ONCE_ELEMENTS = 1 << 40   # the next ones in the background
def fresh(k):
    f = tarquil.compile(f"x*{k}.5 - x*x", {"x": np.float64})
    interpreter._request_native(f._fn, requests._on_request, 0)
    f(x[:1000])        # asks: made in the background
    return f
others = [fresh(k) for k in range(4)]
pid = os.fork()
if pid == 0:
    y = x[:100_000]
    ok = np.array_equal(e(y), ((((y*1.5 + 2.0)*y - 1.0)*y + 0.5)*y - 2.0)*y + 0.25)
    g = fresh(9)
    requests.wait()
    ok = ok and interpreter._native_of(g._fn) is not None
    ok = ok and np.array_equal(g(y), y*9.5 - y*y)
    os._exit(0 if ok else 3)
_, status = os.waitpid(pid, 0)
busy.join()
requests.wait()
print(os.waitstatus_to_exitcode(status), all(interpreter._native_of(f._fn) is not None for f in others))
""", tmp_path, timeout=300)
    assert res.returncode == 0, res.stderr
    assert res.stdout.split() == ["0", "True"]


FALLBACK = """
import sys, warnings
sys.modules["llvmlite"] = None          # as if llvmlite were not installed
import numpy as np
import tarquil
from tarquil import interpreter
from tarquil.runtime import native as requests
x = np.arange(300_000, dtype="f8")
with warnings.catch_warnings():
    warnings.simplefilter("error")
    e = tarquil.compile("x*x + 1", {"x": np.float64})
    for _ in range(3):
        assert np.array_equal(e(x), x*x + 1)
    requests.wait()
    assert interpreter._native_of(e._fn) is None
    assert not tarquil.native_code_available()
    assert "llvmlite is not installed" in e.disassemble()
with warnings.catch_warnings(record=True) as w:
    warnings.simplefilter("always")
    tarquil.set_native_code(True)
    assert len(w) == 1 and "native code is not available" in str(w[0].message), w
print("ok")
"""


def test_without_llvmlite_everything_runs_on_the_interpreter_without_a_warning(tmp_path):
    res = run_python(FALLBACK, tmp_path)
    assert res.returncode == 0, res.stderr
    assert res.stdout.strip() == "ok" and res.stderr == ""


@pytest.mark.parametrize("value, on, warns", [("0", False, False), ("off", False, False),
                                              ("1", True, False), ("maybe", True, True)])
def test_the_environment_sets_the_switch_at_import(tmp_path, value, on, warns):
    res = run_python("""
import numpy as np
import tarquil
from tarquil import interpreter
from tarquil.runtime import native as requests
x = np.arange(300_000, dtype="f8")
e = tarquil.compile("x*x + 1", {"x": np.float64})
e(x)
requests.wait()
print(tarquil.get_native_code(), interpreter._native_of(e._fn) is not None)
""", tmp_path, TARQUIL_NATIVE_CODE=value)
    assert res.returncode == 0, res.stderr
    has_code = on and native.available()
    assert res.stdout.split() == [str(on), str(has_code)]
    assert ("TARQUIL_NATIVE_CODE='maybe' ignored" in res.stderr) is warns


def fuzz_outcome(fn, case, call):
    import fuzz
    try:
        args = [fuzz.make_argument(s) for s in call["inputs"]]
        kwargs = dict(call["kwargs"])
        if "out" in kwargs:
            kwargs["out"] = fuzz.make_out(kwargs["out"], args)
    except Exception as exc:    # arguments NumPy cannot make
        return "no arguments", type(exc).__name__
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            r = fn(*args, **kwargs)
        except Exception as exc:
            return "raised", type(exc).__name__, str(exc)
    return "result", np.array(r, copy=True)


@needs_native
def test_the_fuzzers_programs_and_calls_give_the_interpreters_outcomes():
    import fuzz
    rng = np.random.default_rng(11)
    compared = 0
    for _ in range(20_000):
        case = fuzz.make_case(rng)
        sig, tsig, program = case["signature"].encode(), case["tempsig"].encode(), bytes.fromhex(case["program"])
        try:
            constants = tuple(fuzz.constant_value(c) for c in case["constants"])
            plain = interpreter.Tarquil(sig, tsig, program, constants)
            kernel = native.compile_program(sig, tsig, program, constants)
        except Exception:
            continue
        if kernel is None:
            continue
        fast = interpreter.Tarquil(sig, tsig, program, constants)
        interpreter._attach_native(fast, kernel)
        for call in case["calls"]:
            ref, got = fuzz_outcome(plain, case, call), fuzz_outcome(fast, case, call)
            assert got[0] == ref[0], (case, call, got, ref)
            if ref[0] == "result":
                same_bits(got[1], ref[1])
            else:
                assert got == ref, (case, call)
        compared += 1
        if compared == 40:
            break
    assert compared == 40


@needs_native
def test_an_object_made_again_forgets_the_code_of_its_former_program():
    add = asm(("add_ddd", 0, 1, 2))
    plain, fast = pair(b"dd", b"", add, ())
    fast.__init__(b"dd", b"", asm(("sub_ddd", 0, 1, 2)))
    assert interpreter._native_of(fast) is None
    x = np.arange(5000.0)
    np.testing.assert_array_equal(fast(x, x), np.zeros_like(x))
