"""Time per element of function calls (func_ddn, func_dddn) against NumPy's ufuncs.

    python bench/bench_functions.py [--size 10000000] [--repeat 5]

Each program is one func_* instruction over float64 inputs. Results are checked on a
sample against the C library (through ctypes), which is what the function tables call;
NumPy's ufuncs may use SIMD kernels of their own and are only timed.
"""

import argparse
import os
import sys
import timeit

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
import libm  # noqa: E402
from asm import make  # noqa: E402
from tarquil import interpreter  # noqa: E402

CODES = {k.decode(): v for k, v in interpreter.funccodes.items()}

# name, funccodes key, C function, NumPy ufunc, number of inputs
CASES = [
    ("sin", "sin_dd", "sin", np.sin, 1),
    ("exp", "exp_dd", "exp", np.exp, 1),
    ("arctan2", "arctan2_ddd", "atan2", np.arctan2, 2),
]


def program(key, n_in):
    code = CODES[key]
    if n_in == 1:
        return make("d", "", [("func_ddn", 0, 1, code)])
    return make("dd", "", [("func_dddn", 0, 1, 2, code)])


def best(fn, repeat):
    timer = timeit.Timer(fn)
    number, _ = timer.autorange()
    return min(timer.repeat(repeat=repeat, number=max(1, number))) / max(1, number)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=int, default=10_000_000)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    rng = np.random.default_rng(0)
    inputs = [rng.uniform(-10, 10, args.size), rng.uniform(-10, 10, args.size)]

    print(f"{args.size} float64 elements, best of {args.repeat}")
    print(f"{'function':10s} {'tarquil':>14s} {'numpy':>14s} {'numpy/tarquil':>14s}")
    for name, key, cname, ufunc, n_in in CASES:
        expr = program(key, n_in)
        ins = inputs[:n_in]
        res = expr(*ins)
        sample = slice(0, None, max(1, args.size // 2000))
        ref = libm.function(cname, arity=n_in)(*(a[sample] for a in ins))
        assert np.array_equal(res[sample].view(np.uint64), ref.view(np.uint64)), name
        t = best(lambda: expr(*ins), args.repeat) / args.size
        tn = best(lambda: ufunc(*ins), args.repeat) / args.size
        print(f"{name:10s} {t * 1e9:11.2f} ns {tn * 1e9:11.2f} ns {tn / t:13.2f}x")


if __name__ == "__main__":
    main()
