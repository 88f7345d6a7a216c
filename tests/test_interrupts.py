"""Ctrl-C stops a long evaluation: the engines let Python run its signal handlers now
and then, and a handler that raises ends the call with its exception. Each case runs in
a fresh process that sends itself SIGINT once the evaluation has written its first
results into `out`, and then finds the rest of `out` unwritten."""

import pytest

from subproc import run_python

PRELUDE = """
import os, signal, sys, threading, time
import numpy as np
sys.path.insert(0, {tests!r})
from asm import make
from tarquil import interpreter as vm

SIN = vm.funccodes[b"sin_dd"]
# sixty sines of one input: seconds of work on a few million elements
steps = [("func_ddn", 2, 1, SIN)] + [("func_ddn", 2, 2, SIN)] * 58 + [("func_ddn", 0, 2, SIN)]
slow = make("d", "d", steps)
x = np.linspace(0.0, 1.0, 20_000_000)
# Ctrl-C raises KeyboardInterrupt here even where this process was started with SIGINT
# ignored (as a shell starts background commands), which Python would otherwise keep.
signal.signal(signal.SIGINT, signal.default_int_handler)

# Sends SIGINT from another thread once started() holds.
def interrupt_once(started):
    def watch():
        while not started():
            time.sleep(0.001)
        os.kill(os.getpid(), signal.SIGINT)
    threading.Thread(target=watch, daemon=True).start()

def ends(fn):
    try:
        fn()
    except KeyboardInterrupt:
        return "interrupted"
    return "finished"

# Whether the evaluation has begun to write out (filled with NaN before).
def written(out):
    return lambda: not np.isnan(out[::1024]).all()
"""


def run(body, tmp_path):
    code = PRELUDE.format(tests=str(__import__("os").path.dirname(__file__))) + body
    res = run_python(code, tmp_path, TARQUIL_NUM_THREADS="1")
    assert res.returncode == 0, res.stderr
    return res.stdout.split()


@pytest.mark.parametrize("threads", [1, 4])
def test_ctrl_c_stops_an_evaluation(tmp_path, threads):
    out = run(f"""
vm._set_num_threads({threads})
out = np.full_like(x, np.nan)
interrupt_once(written(out))
print(ends(lambda: slow(x, out=out, ex_uses_vml=False)), bool(np.isnan(out).any()))
# the object and the pool still work afterwards
assert np.allclose(slow(x[:10]), slow(x[:10]))
""", tmp_path)
    assert out == ["interrupted", "True"]


@pytest.mark.parametrize("threads", [1, 4])
def test_ctrl_c_stops_a_one_instruction_program(tmp_path, threads):
    # One instruction over inputs in memory runs in spans of many blocks, and still asks
    # between them. Integer powers with exponents near 2**62 take some hundred cycles an
    # element; a base of 3 to any power is odd, so a 0 in out is a position not written.
    out = run(f"""
vm._set_num_threads({threads})
power = make("l", "", [("pow_lll", 0, 2, 1)], (np.int64(3),))
n = 12_000_000
exponent = np.full(n, 2**62 - 1, np.int64)
out = np.zeros(n, np.int64)
interrupt_once(lambda: (out[::1024] != 0).any())
print(ends(lambda: power(exponent, out=out, ex_uses_vml=False)), bool((out == 0).any()))
assert (power(exponent[:10]) == power(exponent[:1])[0]).all()
""", tmp_path)
    assert out == ["interrupted", "True"]


def test_ctrl_c_stops_a_reduction(tmp_path):
    out = run("""
SUMSIN = make("d", "d", steps[:-1] + [("func_ddn", 2, 2, SIN), ("sum_ddn", 0, 2, 1)])
# the rows are summed in turn, into sums that start at 0; each full sum is above 0
out = np.full(100, np.nan)
interrupt_once(written(out))
print(ends(lambda: SUMSIN(x.reshape(100, -1), out=out, ex_uses_vml=False)), bool((out == 0).any()))
""", tmp_path)
    assert out == ["interrupted", "True"]


def test_handler_that_evaluates_during_a_parallel_evaluation(tmp_path):
    # A handler that evaluates (serially, on the waiting thread) or asks for another
    # thread count (refused) while this thread waits for its workers: no deadlock, and
    # the interrupted evaluation finishes normally when the handler does not raise.
    out = run("""
vm._set_num_threads(4)
seen = []
def handler(signum, frame):
    seen.append(float(slow(x[:2000])[0]))
    seen.append(vm._set_num_threads(2))
signal.signal(signal.SIGINT, handler)
short = x[:4_000_000]
out = np.full_like(short, np.nan)
interrupt_once(written(out))
how = ends(lambda: slow(short, out=out, ex_uses_vml=False))
print(how, len(seen), seen[1], vm._get_num_threads())
""", tmp_path)
    assert out == ["finished", "2", "-1", "4"]


@pytest.mark.parametrize("threads", [1, 4])
def test_ctrl_c_in_a_child_forked_by_another_thread(tmp_path, threads):
    # Python runs the child's signal handlers on the thread that forked it.
    out = run(f"""
import warnings
warnings.simplefilter("ignore", DeprecationWarning)
vm._set_num_threads({threads})
def forker():
    pid = os.fork()
    if pid == 0:
        out = np.full_like(x, np.nan)
        interrupt_once(written(out))
        print(ends(lambda: slow(x, out=out, ex_uses_vml=False)), bool(np.isnan(out).any()), flush=True)
        os._exit(0)
    os.waitpid(pid, 0)
t = threading.Thread(target=forker)
t.start()
t.join()
""", tmp_path)
    assert out == ["interrupted", "True"]
