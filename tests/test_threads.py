"""The worker pool: thread-count functions, parallel evaluation against serial
evaluation, failures inside workers, fork, and concurrent callers."""

import ctypes
import json
import os
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest

from asm import make
from subproc import run_python
from tarquil import interpreter

MAX = interpreter.MAX_THREADS
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
TESTS_PATH = os.pathsep.join([os.path.dirname(__file__), *sys.path])

needs_threads = pytest.mark.skipif(MAX < 4, reason="thread capacity below 4")


@pytest.fixture(autouse=True)
def one_thread():
    """Every test starts with one thread and leaves the count as it found it (the
    package sets it when it is imported)."""
    before = interpreter._get_num_threads()
    interpreter._set_num_threads(1)
    yield
    interpreter._set_num_threads(before)


def exact(msg):
    return "^" + re.escape(msg) + "$"


def workers(expected=None):
    """Worker threads of this process (they name themselves). With `expected`, waits a
    moment for the count to reach it: a joined thread may linger in the task list
    briefly."""
    import time
    deadline = time.monotonic() + 2.0
    while True:
        count = 0
        for task in os.listdir("/proc/self/task"):
            try:
                with open(f"/proc/self/task/{task}/comm") as f:
                    count += f.read().strip() == "tarquil-worker"
            except (FileNotFoundError, ProcessLookupError):  # ended meanwhile
                pass
        if expected is None or count == expected or time.monotonic() > deadline:
            return count
        time.sleep(0.01)


# Importing the package sets the thread count; scripts that start from one thread say so.
ONE_THREAD = {"TARQUIL_NUM_THREADS": "1"}


def run_script(code, tmp_path, timeout=120, **env):
    """Run code that imports the test helpers in a fresh interpreter that starts with one
    thread; returns stdout."""
    env = {**ONE_THREAD, **env}
    res = run_python(code, tmp_path, timeout=timeout, PYTHONPATH=TESTS_PATH, **env)
    assert res.returncode == 0, res.stdout + res.stderr
    return res.stdout


# ---------------------------------------------------------------------------
# Thread-count functions


def test_docstrings():
    assert (interpreter._set_num_threads.__doc__
            == "Suggests a maximum number of threads to be used in operations.")
    assert (interpreter._get_num_threads.__doc__
            == "Gets the maximum number of threads currently in use for operations.")


@needs_threads
def test_set_returns_previous_count_and_get_reads_it():
    assert interpreter._get_num_threads() == 1
    assert interpreter._get_num_threads(1, 2) == 1  # positional arguments are ignored
    assert interpreter._set_num_threads(4) == 1
    assert interpreter._get_num_threads() == 4
    assert interpreter._set_num_threads(4) == 4
    assert interpreter._set_num_threads(2) == 4
    assert interpreter._set_num_threads(1) == 2
    assert interpreter._get_num_threads() == 1


@needs_threads
def test_workers_are_created_restarted_and_stopped():
    # A count of n runs n - 1 workers: the caller takes part in its own jobs.
    assert workers(0) == 0
    interpreter._set_num_threads(4)
    assert workers(3) == 3
    interpreter._set_num_threads(4)  # the same count again: stopped and made anew
    assert workers(3) == 3
    interpreter._set_num_threads(2)
    assert workers(1) == 1
    interpreter._set_num_threads(1)
    assert workers(0) == 0


@pytest.mark.parametrize("count, message", [
    (0, "Error.  nthreads must be a positive integer"),
    (-5, "Error.  nthreads must be a positive integer"),
    (MAX + 1, f'Error.  nthreads cannot be larger than environment variable '
              f'"TARQUIL_MAX_THREADS" ({MAX})'),
])
def test_refused_counts_print_and_return_minus_one(capfd, count, message):
    if MAX >= 2:
        interpreter._set_num_threads(2)
    before = interpreter._get_num_threads()
    capfd.readouterr()
    assert interpreter._set_num_threads(count) == -1
    assert capfd.readouterr().err == message
    assert interpreter._get_num_threads() == before


@pytest.mark.parametrize("args, kwargs, exc", [
    ((), {}, TypeError),
    (("4",), {}, TypeError),
    ((4.0,), {}, TypeError),
    ((4, 5), {}, TypeError),
    ((), {"nthreads": 4}, TypeError),
    ((2**31,), {}, OverflowError),
])
def test_set_argument_errors(args, kwargs, exc):
    with pytest.raises(exc):
        interpreter._set_num_threads(*args, **kwargs)
    assert interpreter._get_num_threads() == 1


def test_get_takes_no_keywords():
    with pytest.raises(TypeError):
        interpreter._get_num_threads(n=1)


CAPACITY_EIGHT = """
from tarquil import interpreter as vm
print(vm._get_num_threads(), vm._set_num_threads(8), vm._set_num_threads(9), vm._get_num_threads())
"""


def test_capacity_from_environment(tmp_path):
    res = run_python(CAPACITY_EIGHT, tmp_path, TARQUIL_MAX_THREADS="8", **ONE_THREAD)
    assert res.returncode == 0, res.stderr
    assert res.stdout.split() == ["1", "1", "-1", "8"]
    assert res.stderr == ('Error.  nthreads cannot be larger than environment variable '
                          '"TARQUIL_MAX_THREADS" (8)')


NO_CAPACITY = """
import numpy as np
from asm import make
from tarquil import interpreter as vm
print(vm._set_num_threads(1), vm._set_num_threads(2), vm._get_num_threads())
f = make("dd", "", [("add_ddd", 0, 1, 2)])
a = np.arange(5000.0)
for _ in range(2):
    assert np.array_equal(f(a, a), a + a)
"""


@pytest.mark.parametrize("value, capacity", [("abc", 0), ("-3", -3)])
def test_capacity_below_one_refuses_every_count(tmp_path, value, capacity):
    # the package asks for no count when the capacity is below 1
    res = run_python(NO_CAPACITY, tmp_path, PYTHONPATH=TESTS_PATH, TARQUIL_MAX_THREADS=value,
                     TARQUIL_NUM_THREADS=None)
    assert res.returncode == 0, res.stderr
    assert res.stdout.split() == ["-1", "-1", "1"]
    # Evaluation stays serial; every call asks for its one thread and is refused.
    refusal = ('Error.  nthreads cannot be larger than environment variable '
               f'"TARQUIL_MAX_THREADS" ({capacity})')
    assert res.stderr == refusal * 4


# After a job the workers look for the next one for the spin time, then sleep. The spin
# time is TARQUIL_SPIN_US while every party of a job (the workers and the caller) has a
# processor of its own, and at most 50 microseconds otherwise. The child runs parallel
# calls, waits until every worker has ended a wait (or, with `until_asleep`, sleeps),
# and reports the warnings of the import and how the workers' waits ended
# (interpreter._worker_waits: the spin time, and for each worker the waits that ended
# while spinning, those that went to sleep and whether it sleeps now).
SPIN = """
import json, os, sys, time, warnings
cpus, threads, calls, until_asleep, *rest = json.loads(sys.argv[1])
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:cpus])
import numpy as np
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    from tarquil import interpreter as vm
from asm import make
vm._set_num_threads(threads)
f = make("dd", "", [("add_ddd", 0, 1, 2)])
a = np.arange(200000.0)
for _ in range(calls):
    assert np.array_equal(f(a, a), a + a)
if rest:
    # the workers' wait after the last job ends in sleep, then one more job wakes them
    vm._rest_workers()
    assert np.array_equal(f(a, a), a + a)

def settled(workers):
    return all(asleep if until_asleep else spun + slept > 0 for spun, slept, asleep in workers)

# A worker that never settles is a hang, which run_python's time limit ends.
while not settled(vm._worker_waits()[1]):
    time.sleep(0.001)
print(json.dumps([[str(w.message) for w in caught], vm._worker_waits()]))
"""


def spin(tmp_path, cpus, threads, value, calls=20, until_asleep=False, rest=False):
    """(warnings, spin time, [(spun, slept, asleep)] of every worker) of a child; with
    `rest`, the child sends the workers to sleep after its calls and calls once more."""
    if MAX < threads:
        pytest.skip("thread capacity")
    if len(os.sched_getaffinity(0)) < cpus:
        pytest.skip(f"needs {cpus} processors")
    code = "import sys; sys.argv[1:] = [%r]\n" % json.dumps([cpus, threads, calls, until_asleep] + [rest] * rest) + SPIN
    res = run_python(code, tmp_path, PYTHONPATH=TESTS_PATH, TARQUIL_SPIN_US=value)
    assert res.returncode == 0, res.stderr
    warned, (spin_us, waits) = json.loads(res.stdout)
    assert len(waits) == threads - 1
    return warned, spin_us, waits


def test_workers_spin_for_the_time_set_then_sleep(tmp_path):
    # a worker of its own processor with a spin of 10 s finds every job while it spins
    warned, spin_us, waits = spin(tmp_path, 2, 2, "10000000")
    assert warned == [] and spin_us == 10_000_000
    assert [(spun > 0, slept, asleep) for spun, slept, asleep in waits] == [(True, 0, False)]
    # a short spin, and a spin of nothing at all, end in sleep
    for value in ("300", "0"):
        warned, spin_us, waits = spin(tmp_path, 2, 2, value, calls=3, until_asleep=True)
        assert warned == [] and spin_us == int(value)
        assert [(slept > 0, asleep) for spun, slept, asleep in waits] == [(True, True)]


def test_workers_sent_to_rest_sleep_instead_of_spinning(tmp_path):
    # with a spin of 10 s every wait would find its job; the one after the rest sleeps
    warned, spin_us, waits = spin(tmp_path, 3, 3, "10000000", calls=5, rest=True)
    assert warned == [] and spin_us == 10_000_000
    assert [(spun > 0, slept) for spun, slept, asleep in waits] == [(True, 1), (True, 1)]


@pytest.mark.parametrize("cpus, threads", [(1, 2), (2, 3)])
def test_workers_without_a_processor_of_their_own_do_not_spin(tmp_path, cpus, threads):
    # more parties (the workers and the caller) than processors: the spin is cut short
    warned, spin_us, waits = spin(tmp_path, cpus, threads, "10000000", calls=3, until_asleep=True)
    assert warned == [] and spin_us == 50
    assert all(slept > 0 and asleep for spun, slept, asleep in waits)


@pytest.mark.parametrize("value", ["abc", "-1", "10000001", "1e3", ""])
def test_spin_settings_out_of_range_warn_and_keep_the_default(tmp_path, value):
    cpus = min(2, len(os.sched_getaffinity(0)))
    warned, spin_us, _ = spin(tmp_path, cpus, 2, value, calls=1)
    assert warned == ["TARQUIL_SPIN_US must be a whole number of microseconds from 0 to 10000000; "
                      "using 10000"]
    assert spin_us == (10_000 if cpus == 2 else 50)


def test_worker_waits_without_workers():
    # one thread: no workers, nothing to report
    assert interpreter._worker_waits()[1] == []
    with pytest.raises(TypeError):
        interpreter._worker_waits(1)


IMPORT_FAILS = """
try:
    import tarquil.interpreter
except MemoryError:
    print("MemoryError")
else:
    print("imported")
"""


@pytest.mark.parametrize("value", [str(2**62), str(2**45)])
def test_import_fails_when_the_thread_tables_cannot_be_allocated(tmp_path, value):
    asan = os.environ.get("ASAN_OPTIONS", "")
    res = run_python(IMPORT_FAILS, tmp_path, TARQUIL_MAX_THREADS=value,
                     ASAN_OPTIONS=f"{asan}:allocator_may_return_null=1".lstrip(":"))
    assert res.returncode == 0, res.stderr
    assert res.stdout.strip() == "MemoryError"


# ---------------------------------------------------------------------------
# Parallel results are the serial results, bit for bit


def fma_d():
    return make("ddd", "d", [("mul_ddd", 4, 1, 2), ("add_ddd", 0, 4, 3)]), "ddd"


def int_wrap():
    # a*b*c + 7 wrapping around, then floored division and remainder by b (zeros among them)
    return make("iii", "ii", [("mul_iii", 5, 1, 2), ("mul_iii", 5, 5, 3), ("add_iii", 5, 5, 4),
                              ("floordiv_iii", 6, 5, 2), ("mod_iii", 5, 5, 2),
                              ("add_iii", 0, 5, 6)], (np.int32(7),)), "iii"


def float_where():
    return make("ff", "b", [("gt_bff", 3, 1, 2), ("where_fbff", 0, 3, 1, 2)]), "ff"


def sqrt_chain():
    # sqrt(a / b) - b, where a > 0, else a: NaNs and infinities among the results
    return make("dd", "ddb", [("div_ddd", 3, 1, 2), ("sqrt_dd", 3, 3), ("sub_ddd", 4, 3, 2),
                              ("gt_bdd", 5, 1, 2), ("where_dbdd", 0, 5, 4, 1)]), "dd"


def long_shift_compare():
    return make("ll", "lb", [("lshift_lll", 3, 1, 2), ("sub_lll", 3, 3, 1),
                             ("gt_bll", 0, 3, 2)]), "ll"


def double_from_int():
    # int32 inputs for a double signature: the iterator casts them in its buffers
    return make("dd", "", [("div_ddd", 0, 1, 2)]), "ii"


def complex_mix():
    return make("cc", "c", [("mul_ccc", 3, 1, 2), ("add_ccc", 0, 3, 1)]), "cc"


def string_search():
    # equal, or the second string found in the first (inputs of two widths)
    return make("ss", "bb", [("eq_bss", 3, 1, 2), ("contains_bss", 4, 1, 2),
                             ("or_bbb", 0, 3, 4)]), "sS"


def string_copy():
    return make("s", "", [("copy_ss", 0, 1)]), "s"


def trig():
    codes = interpreter.funccodes
    return make("dd", "dd", [("func_ddn", 3, 1, codes[b"sin_dd"]),
                             ("func_ddn", 4, 2, codes[b"cos_dd"]), ("mul_ddd", 0, 3, 4)]), "dd"


PROGRAMS = [fma_d, int_wrap, float_where, sqrt_chain, long_shift_compare, double_from_int,
            complex_mix, string_search, string_copy, trig]
DTYPES = {"d": np.float64, "f": np.float32, "i": np.int32, "l": np.int64, "c": np.complex128}


def inputs_for(types, n, seed):
    """Inputs of the given types: `s` byte strings of width 6, `S` of width 2."""
    rng = np.random.default_rng(seed)
    out = []
    for t in types:
        if t in "sS":
            width = 6 if t == "s" else 2
            v = rng.integers(97, 100, (n, width), dtype=np.uint8).view(f"S{width}")[:, 0].copy()
        elif t == "c":
            v = rng.standard_normal(n) + 1j * rng.standard_normal(n)
        elif t in "il":
            v = rng.integers(-70000, 70000, n).astype(DTYPES[t])
            v[::97] = 0
            if t == "l":
                v[1::5] %= 70
        else:
            v = (rng.standard_normal(n) * 5).astype(DTYPES[t])
            v[::101] = 0
        out.append(v)
    return out


def strided(v):
    big = np.zeros(v.size * 3, dtype=v.dtype)
    big[::3] = v
    return big[::3]


def layout_args(layout, ins):
    """The inputs as the layout passes them, and an `out` (or None)."""
    if layout == "contiguous":
        return ins, None
    if layout == "strided":
        return [strided(v) for v in ins], None
    if layout == "reversed":
        return [v[::-1] for v in ins], None
    if layout == "byteswapped":
        return [v.astype(v.dtype.newbyteorder()) for v in ins], None
    if layout == "broadcast":  # the first input full, the others one element each
        return [ins[0]] + [v[3:4] for v in ins[1:]], None
    if layout == "fortran_2d":
        n = ins[0].size
        shape = (2, n // 2) if n % 2 == 0 else (1, n)
        return [np.asfortranarray(v.reshape(shape)) for v in ins], None
    if layout == "out_is_input":
        return ins, "first"
    raise AssertionError(layout)


LAYOUTS = ["contiguous", "strided", "reversed", "byteswapped", "broadcast", "fortran_2d",
           "out_is_input"]
SIZES = [2047, 2048, 65536, 65537, 1_000_000]


def evaluate(expr, args, out_mode):
    """Evaluates on copies of the inputs; with out_mode the output is the first input."""
    args = [a.copy() for a in args]
    if out_mode is None:
        return expr(*args)
    return expr(*args, out=args[0], ex_uses_vml=False)


def same_bits(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


def result_is_input_type(program):
    expr, types = program()
    return expr.fullsig[:1].decode() == types[0].lower()


# Every program in every layout at the sizes around the thresholds, the largest size in
# three layouts; the output is an input only where their types agree.
MATCH_CASES = [
    pytest.param(program, layout, n, id=f"{program.__name__}-{layout}-{n}")
    for program in PROGRAMS for layout in LAYOUTS for n in SIZES
    if (n < SIZES[-1] or layout in ("contiguous", "strided", "out_is_input"))
    and (layout != "out_is_input" or result_is_input_type(program))
]


@needs_threads
@pytest.mark.parametrize("program, layout, n", MATCH_CASES)
def test_parallel_matches_serial(program, layout, n):
    expr, types = program()
    ins = inputs_for(types, n, seed=n)
    args, out_mode = layout_args(layout, ins)
    interpreter._set_num_threads(1)
    serial = evaluate(expr, args, out_mode)
    for threads in sorted({2, 3, min(16, MAX)}):
        interpreter._set_num_threads(threads)
        parallel = evaluate(expr, args, out_mode)
        assert same_bits(parallel, serial), (threads, layout, n)


@needs_threads
@pytest.mark.parametrize("shift", [1, -1, 3000])
def test_out_partially_overlapping_an_input(shift):
    # NumPy works on a copy of the overlapping output and writes it back at the end
    f = make("dd", "d", [("mul_ddd", 3, 1, 2), ("add_ddd", 0, 3, 1)])
    n = 100_000
    a = np.arange(float(n)) * 0.5 - 7.0
    b = np.linspace(-3.0, 3.0, n - abs(shift))
    src, dst = (slice(0, n - shift), slice(shift, n)) if shift > 0 else \
        (slice(-shift, n), slice(0, n + shift))
    expected = a[src] * b + a[src]
    interpreter._set_num_threads(4)
    assert f(a[src], b, out=a[dst], ex_uses_vml=False) is not None
    assert np.array_equal(a[dst], expected)


@needs_threads
@pytest.mark.parametrize("shape, axis, numpy_axis", [
    ((1_000_000,), 255, None), ((1_000_000,), 0, 0),
    ((300, 700), 255, None), ((300, 700), 0, 0), ((300, 700), 1, 1),
])
def test_reductions_stay_serial_with_workers(shape, axis, numpy_axis):
    x = np.random.default_rng(5).integers(-1000, 1000, shape)
    interpreter._set_num_threads(4)
    for fam, ref in (("sum", np.sum), ("max", np.max)):
        f = make("l", "", [(f"{fam}_lln", 0, 1, axis)])
        assert np.array_equal(f(x), ref(x, axis=numpy_axis))


STRING_CASTS = """
import numpy as np
from asm import make
from tarquil import interpreter as vm

vm._set_num_threads(4)
n = 100_000
copy = make("d", "", [("copy_dd", 0, 1)])
text = (np.arange(n) / 4).astype("S8")
assert np.array_equal(copy(text, casting="unsafe", ex_uses_vml=False), np.arange(n) / 4)
out = np.zeros(n, dtype="S32")
assert copy(np.arange(n) / 4, out=out, casting="unsafe", ex_uses_vml=False) is out
assert np.array_equal(out.astype(float), np.arange(n) / 4)
bad = text.copy()
bad[70_000] = b"x"
try:
    copy(bad, casting="unsafe", ex_uses_vml=False)
except ValueError:
    print("raised")
"""


@needs_threads
def test_casts_that_need_the_interpreter_lock_stay_on_the_calling_thread(tmp_path):
    assert run_script(STRING_CASTS, tmp_path).split() == ["raised"]


# ---------------------------------------------------------------------------
# Failures inside the workers


def changed_after_validation(expr, offset, value):
    """Overwrites one byte of the program that `expr` holds (and runs) in place: the
    only way left to make a validated program fail inside the interpreter."""
    program = expr.program
    address = ctypes.cast(ctypes.c_char_p(program), ctypes.c_void_p).value
    ctypes.memmove(address + offset, bytes([value]), 1)
    assert program[offset] == value
    return expr


# The first word copies input 1 into the result, so every block that a worker starts is
# written before the second word stops it; the last word gives the result type.
FAILING = [
    pytest.param(0, 200, "bad opcode at pc=4", id="opcode"),
    pytest.param(3, 250, "bad argument at pc=4", id="register"),
]


@needs_threads
@pytest.mark.parametrize("offset, value, message", FAILING)
@pytest.mark.parametrize("threads", [2, 4])
def test_failing_chunks_give_the_serial_message_and_release_everything(threads, offset, value,
                                                                        message):
    expr = make("d", "", [("copy_dd", 0, 1), ("add_ddd", 0, 0, 1), ("add_ddd", 0, 0, 1)])
    changed_after_validation(expr, 4 + offset, value)
    n = 300_000
    a = np.ones(n)
    out = np.zeros(n)
    interpreter._set_num_threads(1)
    with pytest.raises(RuntimeError, match=exact(message)):
        expr(a)

    interpreter._set_num_threads(threads)
    before = [sys.getrefcount(x) for x in (a, out, expr)]
    for _ in range(50):
        with pytest.raises(RuntimeError, match=exact(message)):
            expr(a)
        out.fill(0)
        with pytest.raises(RuntimeError, match=exact(message)):
            expr(a, out=out, ex_uses_vml=False)
        # every worker stops at the first block of its first chunk
        assert 0 < np.count_nonzero(out) <= threads * 1024
    assert [sys.getrefcount(x) for x in (a, out, expr)] == before
    # the pool is ready for the next job
    good = make("d", "", [("copy_dd", 0, 1), ("add_ddd", 0, 0, 1)])
    assert np.array_equal(good(a), a + a)


FAILING_ALLOCATOR = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <sys/syscall.h>
#include <unistd.h>

/* Every thread but the main one fails to get aligned memory; the refusals are counted. */
long refused_aligned_blocks;

void *aligned_alloc(size_t alignment, size_t size) {
    static void *(*real)(size_t, size_t);
    if (!real) real = (void *(*)(size_t, size_t))dlsym(RTLD_NEXT, "aligned_alloc");
    if (syscall(SYS_gettid) != getpid()) {
        __atomic_add_fetch(&refused_aligned_blocks, 1, __ATOMIC_RELAXED);
        return NULL;
    }
    return real(alignment, size);
}
"""

# Which calls a worker takes part in depends on when it wakes: the caller starts at once
# and may do the whole job. A call fails exactly when a worker was refused memory (the
# preloaded allocator counts the refusals), and the calls go on until a few have.
WORKERS_WITHOUT_MEMORY = """
import ctypes
import numpy as np
from asm import make
from tarquil import interpreter as vm

refused = ctypes.c_long.in_dll(ctypes.CDLL(None), "refused_aligned_blocks")

n = 200_000
a, b, c = (np.random.default_rng(k).random(n) for k in range(3))
fma = make("ddd", "d", [("mul_ddd", 4, 1, 2), ("add_ddd", 0, 4, 3)])
reread = make("dd", "", [("add_ddd", 0, 1, 2), ("mul_ddd", 0, 0, 1)])
copy = make("d", "", [("copy_dd", 0, 1)])
vm._set_num_threads(4)
def staged():
    x = a.copy()
    return reread(x, b, out=x, ex_uses_vml=False)
for call in (lambda: fma(a, b, c), staged):  # temporaries; a staging buffer
    failed_calls = 0
    for _ in range(2000):
        before = refused.value
        try:
            call()
        except RuntimeError as exc:
            assert str(exc) == "an error occurred while running the program", exc
            failed = True
        else:
            failed = False
        if refused.value != before and not failed:
            raise AssertionError("a worker without memory was reported as success")
        assert failed == (refused.value != before), "a call failed though no worker was refused memory"
        failed_calls += failed
        if failed_calls == 5:
            break
    else:
        raise AssertionError(f"no worker took part in 2000 calls ({failed_calls} failed)")
# a program that needs no memory of its own still runs on the workers
assert np.array_equal(copy(a), a)
x = a.copy()
vm._set_num_threads(1)
assert np.array_equal(fma(a, b, c), a * b + c)
assert np.array_equal(reread(x, b, out=x, ex_uses_vml=False), (a + b) * a)
print("ok")
"""


@needs_threads
@pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime owns the allocator")
@pytest.mark.skipif(shutil.which("cc") is None, reason="needs a C compiler")
def test_workers_that_cannot_allocate_fail_the_call(tmp_path):
    src = tmp_path / "failing_alloc.c"
    lib = tmp_path / "failing_alloc.so"
    src.write_text(FAILING_ALLOCATOR)
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", str(src), "-o", str(lib), "-ldl"], check=True)
    preload = " ".join(filter(None, [str(lib), os.environ.get("LD_PRELOAD")]))
    assert run_script(WORKERS_WITHOUT_MEMORY, tmp_path, timeout=120,
                      LD_PRELOAD=preload).split() == ["ok"]


# ---------------------------------------------------------------------------
# Fork

FORK = """
import os, threading
import numpy as np
from asm import make
from tarquil import interpreter as vm

WORKERS_CODE

fma = make("ddd", "d", [("mul_ddd", 4, 1, 2), ("add_ddd", 0, 4, 3)])
a, b, c = (np.random.default_rng(k).random(300_000) for k in range(3))
expected = a * b + c
assert vm._set_num_threads(4) == 1
assert np.array_equal(fma(a, b, c), expected)
assert workers(3) == 3

def child():
    assert workers(0) == 0          # the parent's workers do not run here
    assert vm._get_num_threads() == 4
    assert np.array_equal(fma(a, b, c), expected)
    assert workers(3) == 3          # made anew by the first evaluation
    assert vm._set_num_threads(2) == 4
    assert workers(1) == 1
    assert np.array_equal(fma(a, b, c), expected)

def fork_and_check():
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            child()
            code = 0
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status

fork_and_check()
assert workers(3) == 3              # the parent keeps its workers
assert np.array_equal(fma(a, b, c), expected)

# Forks while another thread keeps the pool busy: the child must not inherit a job in
# progress (or its locks).
stop = threading.Event()
def busy():
    while not stop.is_set():
        assert np.array_equal(fma(a, b, c), expected)
t = threading.Thread(target=busy)
t.start()
try:
    for _ in range(10):
        fork_and_check()
finally:
    stop.set()
    t.join()
print("ok")
"""


@needs_threads
def test_fork(tmp_path):
    import inspect
    code = FORK.replace("WORKERS_CODE", inspect.getsource(workers))
    out = run_script(code, tmp_path, timeout=120, PYTHONWARNINGS="ignore::DeprecationWarning")
    assert out.split() == ["ok"]


# Forks made while this thread waits for a long parallel job: from another thread (the
# forking thread holds the interpreter lock, which the waiting caller takes back now and
# then to look for signals), through multiprocessing (whose pool forks replacement
# processes from a thread of its own), and from a signal handler run by the waiting
# caller itself. None may hang, and every child evaluates, serially and in parallel.
FORK_DURING_JOB_PRELUDE = """
import os, signal, sys, threading, time
import numpy as np
import tarquil

# some hundred milliseconds a job: long enough that the caller looks for signals
EXPR = "exp(cos(sin(" * 20 + "a" + ")))" * 20
tarquil.set_num_threads(8)
tarquil.set_vector_math(False)  # the C library's functions keep the jobs long
a = np.random.default_rng(1).random(4_000_000)
expected = tarquil.evaluate(EXPR)
small = a[:300_000]

def child_evaluates():
    # serially (fewer elements than one parallel job takes), then on new workers
    ok = np.array_equal(tarquil.evaluate(EXPR.replace("a", "b"), {"b": small[:1500]}),
                        expected[:1500])
    ok &= np.array_equal(tarquil.evaluate(EXPR, {"a": small}), expected[:300_000])
    tarquil.set_num_threads(2)
    ok &= np.array_equal(tarquil.evaluate(EXPR, {"a": small}), expected[:300_000])
    return bool(ok)

def reap(pid):
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
"""

FORK_DURING_JOB = {
    "thread": """
forks = []
def forker():
    for k in range(6):
        time.sleep(0.05 + 0.07 * k)
        pid = os.fork()
        if pid == 0:
            os._exit(0 if child_evaluates() else 1)
        reap(pid)
        forks.append(pid)
t = threading.Thread(target=forker)
t.start()
while t.is_alive() or not forks:
    assert np.array_equal(tarquil.evaluate(EXPR), expected)
t.join()
print(len(forks))
""",
    "multiprocessing": """
import multiprocessing as mp
def task(_):
    return child_evaluates()
with mp.get_context("fork").Pool(2, maxtasksperchild=1) as pool:
    pending = pool.map_async(task, range(6))
    while not pending.ready():
        assert np.array_equal(tarquil.evaluate(EXPR), expected)
    print(sum(pending.get(timeout=1)))
""",
    "signal handler": """
# The handler runs on this thread while it waits for its workers. The parent's call
# finishes normally; in the child the call it returns to cannot go on (the workers that
# ran it stay in the parent) and fails cleanly.
children, in_child = [], []
def handler(signum, frame):
    pid = os.fork()
    if pid == 0:  # still inside the call: this evaluation stays on this thread
        in_child.append(np.array_equal(tarquil.evaluate(EXPR, {"a": small}), expected[:300_000]))
    else:
        children.append(pid)
signal.signal(signal.SIGUSR1, handler)
for k in range(6):
    threading.Timer(0.05 + 0.03 * k, os.kill, (os.getpid(), signal.SIGUSR1)).start()
    try:
        result = tarquil.evaluate(EXPR)
    except RuntimeError as exc:
        if not in_child:
            raise
        ok = str(exc) == "the evaluation cannot go on in a process forked while it ran in parallel"
        os._exit(0 if ok and in_child[0] and child_evaluates() else 1)
    if in_child:  # the handler ran before or after the job: nothing was cut short
        ok = np.array_equal(result, expected)
        os._exit(0 if ok and in_child[0] and child_evaluates() else 1)
    assert np.array_equal(result, expected)
while len(children) < 6:
    if in_child:  # forked by a signal that came after the last job
        os._exit(0 if in_child[0] and child_evaluates() else 1)
    time.sleep(0.01)
for pid in children:
    reap(pid)
print(len(children))
""",
}


def test_child_forked_while_the_compile_cache_was_locked_compiles(tmp_path):
    # another thread of the parent was storing a compiled expression when it forked
    code = """
import os
import numpy as np
import tarquil
from tarquil.runtime import cache
cache._programs.lock.acquire()
pid = os.fork()
if pid == 0:
    ok = np.array_equal(tarquil.evaluate("a * 2 + 1", {"a": np.arange(5.0)}), np.arange(5.0) * 2 + 1)
    os._exit(0 if ok else 1)
_, status = os.waitpid(pid, 0)
print(os.WEXITSTATUS(status))
"""
    assert run_script(code, tmp_path, timeout=60).split() == ["0"]


@needs_threads
@pytest.mark.parametrize("how", list(FORK_DURING_JOB))
def test_fork_while_a_parallel_job_runs(tmp_path, how):
    out = run_script(FORK_DURING_JOB_PRELUDE + FORK_DURING_JOB[how], tmp_path, timeout=240,
                     PYTHONWARNINGS="ignore::DeprecationWarning")
    assert out.split() == ["6"]


# ---------------------------------------------------------------------------
# Concurrent callers

CONCURRENT = """
import threading, time
import numpy as np
from asm import make
from tarquil import interpreter as vm

fma = make("ddd", "d", [("mul_ddd", 4, 1, 2), ("add_ddd", 0, 4, 3)])
chain = make("dd", "dd", [("div_ddd", 3, 1, 2), ("sqrt_dd", 4, 3), ("add_ddd", 0, 4, 1)])
rng = np.random.default_rng(3)
big = [rng.random(400_000) + 0.5 for _ in range(3)]
small = [v[:1500].copy() for v in big]
fma_big, fma_small = big[0] * big[1] + big[2], small[0] * small[1] + small[2]
chain_big = np.sqrt(big[0] / big[1]) + big[0]
# Reductions over long integers are exact in any order; each must stay serial however
# many threads are set.
ints = rng.integers(-1000, 1000, (400, 1000))
sums = [(make("l", "", [("sum_lln", 0, 1, axis)]), ints.sum(axis=None if axis == 255 else axis))
        for axis in (255, 0, 1)]
flat_max = (make("l", "", [("max_lln", 0, 1, 255)]), ints.max())
flat = ints.ravel()
absolute = make("d", "", [("func_ddn", 0, 1, vm.funccodes[b"absolute_dd"])])

errors, done = [], [0]
deadline = time.monotonic() + DURATION

def evaluate(kind):
    try:
        while time.monotonic() < deadline:
            if kind == 0:
                ok = np.array_equal(fma(*big), fma_big)
            elif kind == 1:
                ok = np.array_equal(fma(*small), fma_small)
            elif kind == 2:
                out = np.empty_like(big[0])
                ok = chain(big[0], big[1], out=out, ex_uses_vml=False) is out and \\
                    np.array_equal(out, chain_big)
            elif kind == 3:
                x = big[0].copy()
                ok = np.array_equal(chain(x, big[1], out=x, ex_uses_vml=False), chain_big)
            elif kind == 4:
                ok = all(np.array_equal(f(ints), want) for f, want in sums)
                ok &= flat_max[0](flat) == flat_max[1]
            else:
                ok = np.array_equal(absolute(-big[1]), big[1])
            if not ok:
                errors.append(f"wrong result ({kind})")
            done[0] += 1
    except BaseException as exc:
        errors.append(repr(exc))

def change_counts():
    counts = [2, 4, 1, 3, MAX, 2, 1, 4]
    k = 0
    try:
        while time.monotonic() < deadline:
            if vm._set_num_threads(counts[k % len(counts)]) < 1:
                errors.append("refused")
            k += 1
            time.sleep(0.001)
    except BaseException as exc:
        errors.append(repr(exc))

vm._set_num_threads(4)
threads = [threading.Thread(target=evaluate, args=(k % 6,)) for k in range(9)]
threads.append(threading.Thread(target=change_counts))
for t in threads:
    t.start()
for t in threads:
    t.join()
assert not errors, errors[:5]
print("ok", done[0] > 0)
"""


@needs_threads
def test_concurrent_callers_while_the_count_changes(tmp_path):
    code = CONCURRENT.replace("DURATION", "1.5").replace("MAX", str(min(16, MAX)))
    assert run_script(code, tmp_path, timeout=90).split() == ["ok", "True"]
