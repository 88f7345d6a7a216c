"""Element-wise evaluation against NumPy, and the fixed cost of one call.

    python bench/bench_elementwise.py [--sizes 1000 1000000 10000000] [--repeat 7]

Each program is assembled by hand and checked against NumPy before it is timed. The
times are the best of --repeat runs of an inner loop sized to take about 0.2 s.
"""

import argparse
import os
import sys
import timeit

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
from asm import make  # noqa: E402


def programs():
    # a*b + c; register 4 is a temporary.
    yield ("a*b+c", make("ddd", "d", [("mul_ddd", 4, 1, 2), ("add_ddd", 0, 4, 3)]),
           3, lambda a, b, c: a * b + c)
    # 2*a + 3*b*c > d; registers 5, 6 are the constants 2.0 and 3.0, 7 and 8 temporaries.
    yield ("2*a+3*b*c>d",
           make("dddd", "dd", [("mul_ddd", 7, 5, 1), ("mul_ddd", 8, 6, 2), ("mul_ddd", 8, 8, 3),
                               ("add_ddd", 7, 7, 8), ("gt_bdd", 0, 7, 4)], (2.0, 3.0)),
           4, lambda a, b, c, d: 2 * a + 3 * b * c > d)
    # sqrt(a*a + b*b)
    yield ("sqrt(a*a+b*b)",
           make("dd", "dd", [("mul_ddd", 3, 1, 1), ("mul_ddd", 4, 2, 2), ("add_ddd", 3, 3, 4),
                             ("sqrt_dd", 0, 3)]),
           2, lambda a, b: np.sqrt(a * a + b * b))
    # where(a > b, a, b) on float32
    yield ("where(a>b,a,b) f4",
           make("ff", "b", [("gt_bff", 3, 1, 2), ("where_fbff", 0, 3, 1, 2)]),
           2, lambda a, b: np.where(a > b, a, b), np.float32)


def best(fn, repeat):
    timer = timeit.Timer(fn)
    number, _ = timer.autorange()
    number = max(1, number)
    return min(timer.repeat(repeat=repeat, number=number)) / number


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", type=int, nargs="+", default=[1000, 100_000, 1_000_000, 10_000_000])
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    rng = np.random.default_rng(0)

    print(f"{'program':20s} {'size':>10s} {'tarquil':>12s} {'numpy':>12s} {'speed-up':>9s}")
    for name, expr, nin, ref, *dtype in programs():
        dtype = dtype[0] if dtype else np.float64
        for size in args.sizes:
            ins = [rng.random(size).astype(dtype) for _ in range(nin)]
            assert np.array_equal(expr(*ins), ref(*ins)), name
            t = best(lambda: expr(*ins), args.repeat)
            tn = best(lambda: ref(*ins), args.repeat)
            print(f"{name:20s} {size:10d} {t * 1e6:10.1f}us {tn * 1e6:10.1f}us {tn / t:8.2f}x")

    # Fixed cost of one call: a one-element evaluation and a constant expression.
    one = make("d", "", [("copy_dd", 0, 1)])
    x = np.ones(1)
    const = make("", "", [("copy_dd", 0, 1)], (2.5,))
    print(f"\ncall overhead, one element:    {best(lambda: one(x), args.repeat) * 1e9:8.0f} ns")
    print(f"call overhead, constant:       {best(lambda: const(), args.repeat) * 1e9:8.0f} ns")
    print(f"numpy x + 0.0, one element:    {best(lambda: x + 0.0, args.repeat) * 1e9:8.0f} ns")


if __name__ == "__main__":
    main()
