"""One expression object called from many Python threads at once, serially and on the
workers, while another thread keeps changing the thread count and another keeps
re-initialising a second object: every result correct, no deadlock (the whole run is
bounded by a subprocess time limit)."""

import os

from subproc import run_python

SCRIPT = """
import sys, threading, time
import numpy as np
sys.path.insert(0, TESTS)
from asm import make
from tarquil import interpreter as vm

rng = np.random.default_rng(11)
sizes = [7, 1500, 2048, 70_000, 300_000]
doubles = {n: [rng.random(n) + 0.5 for _ in range(3)] for n in sizes}
ints = {n: rng.integers(-1000, 1000, (4, n // 4 + 1)) for n in sizes}
words = {n: np.array([b"abc%d" % (k % 97) for k in range(n)], dtype="S8") for n in sizes}

fma = make("ddd", "d", [("mul_ddd", 4, 1, 2), ("add_ddd", 0, 4, 3)])
row_sums = make("l", "", [("sum_lln", 0, 1, 1)])
total = make("l", "", [("sum_lln", 0, 1, 255)])
# the first input's width, its bytes replaced by the second's where the third holds
pick = make("ssb", "", [("copy_ss", 0, 2)])

cases = []
for n in sizes:
    a, b, c = doubles[n]
    cases.append((fma, (a, b, c), a * b + c))
    cases.append((row_sums, (ints[n],), ints[n].sum(axis=1)))
    cases.append((total, (ints[n],), ints[n].sum()))
    w = words[n]
    cases.append((pick, (w, w[::-1].copy(), np.ones(n, bool)), w[::-1].copy()))

errors = []
stop = time.monotonic() + DURATION

def caller(seed):
    r = np.random.default_rng(seed)
    try:
        while time.monotonic() < stop:
            f, args, want = cases[r.integers(len(cases))]
            got = f(*args)
            if got.dtype != want.dtype or not np.array_equal(got, want):
                errors.append((f.program, got[:3], want[:3]))
    except Exception as e:
        errors.append(repr(e))

def changer():
    k = 0
    while time.monotonic() < stop:
        vm._set_num_threads(1 + k % 4)
        k += 1
        time.sleep(0.002)

other = make("d", "", [("copy_dd", 0, 1)])
def reinitialiser():
    progs = [make("d", "", [("copy_dd", 0, 1)]).program, make("d", "d", [("add_ddd", 0, 1, 1)]).program]
    x = np.arange(5000.0)
    k = 0
    while time.monotonic() < stop:
        other.__init__(b"d", b"d", progs[k % 2])
        r = other(x)
        if not np.array_equal(r, x if k % 2 == 0 else 2 * x):
            errors.append("reinitialised object gave a wrong result")
        k += 1

threads = [threading.Thread(target=caller, args=(s,)) for s in range(8)]
threads += [threading.Thread(target=changer), threading.Thread(target=reinitialiser)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print("ok" if not errors else errors[:3])
"""


def test_one_object_from_many_threads(tmp_path):
    code = SCRIPT.replace("TESTS", repr(os.path.dirname(__file__))).replace("DURATION", "2.0")
    res = run_python(code, tmp_path, TARQUIL_NUM_THREADS="1", timeout=120)
    assert res.returncode == 0, res.stderr
    assert res.stdout.split() == ["ok"]
