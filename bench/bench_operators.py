"""Single operators on one thread against NumPy's ufuncs, into an existing `out=`.

    python bench/bench_operators.py [--sizes 100000 1000000 10000000] [--rounds 15]
                                    [--dtypes float32 float64 int32 int64 bool] [--ops + > &]

Every case is one operation over contiguous operands of one dtype: the arithmetic
operators + - * / (not on bool), the six comparisons into a bool array, and & | ~
(integers and bool). Tarquil evaluates the compiled expression on one thread; NumPy
calls the ufunc with the same `out`. Both results are checked against each other
before timing. Times are medians of --rounds interleaved samples (bench/common.py),
and the table gives Tarquil's speed relative to NumPy's (above 1.0: faster).
"""

import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
import tarquil  # noqa: E402
from common import interleaved  # noqa: E402

ARITHMETIC = {"+": np.add, "-": np.subtract, "*": np.multiply, "/": np.true_divide}
COMPARISONS = {">": np.greater, ">=": np.greater_equal, "<": np.less, "<=": np.less_equal,
               "==": np.equal, "!=": np.not_equal}
LOGICAL = {"&": np.bitwise_and, "|": np.bitwise_or, "~": np.invert}
DTYPES = ["float32", "float64", "int32", "int64", "bool"]


def cases(dtypes, ops):
    """(label, expression, ufunc, dtype, result dtype, operand count) of every case."""
    for dt in dtypes:
        d = np.dtype(dt)
        for op, uf in {**ARITHMETIC, **COMPARISONS, **LOGICAL}.items():
            if ops and op not in ops:
                continue
            if op in ARITHMETIC and d.kind == "b":
                continue
            if op in LOGICAL and d.kind == "f":
                continue
            if op == "~":
                yield f"~x {dt}", "~x", uf, d, d, 1
                continue
            if op == "/":
                res = d if d.kind == "f" else np.dtype(np.float64)
            elif op in COMPARISONS:
                res = np.dtype(bool)
            else:
                res = d
            yield f"x {op} y {dt}", f"x {op} y", uf, d, res, 2


def operands(rng, d, size):
    if d.kind == "b":
        return [rng.random(size) < 0.5 for _ in range(2)]
    if d.kind == "i":
        # non-zero divisors, values that keep products in range
        x = rng.integers(-1000, 1000, size).astype(d)
        y = rng.integers(1, 1000, size).astype(d) * rng.choice(np.array([-1, 1], dtype=d), size)
        return [x, y]
    x = rng.standard_normal(size).astype(d)
    y = rng.standard_normal(size).astype(d)
    y[::7] = x[::7]  # some equal pairs for the equality comparisons
    return [x, y]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", type=float, nargs="+", default=[1e5, 1e6, 1e7])
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--dtypes", nargs="+", default=DTYPES, choices=DTYPES)
    ap.add_argument("--ops", nargs="+", default=None)
    args = ap.parse_args()
    rng = np.random.default_rng(0)
    tarquil.set_num_threads(1)
    sizes = [int(s) for s in args.sizes]

    print(f"1 thread, out=, medians of {args.rounds} interleaved samples; "
          f"tarquil/numpy speed (above 1.0: faster)")
    print(f"{'case':18s}" + "".join(f"{s:>12.0e}" for s in sizes))
    below = []
    for label, text, ufunc, d, res, nin in cases(args.dtypes, args.ops):
        e = tarquil.compile(text, {"x": d, "y": d} if nin == 2 else {"x": d})
        row = f"{label:18s}"
        for size in sizes:
            ins = operands(rng, d, size)[:nin]
            out_t = np.empty(size, res)
            out_n = np.empty(size, res)
            with np.errstate(all="ignore"):
                e(*ins, out=out_t)
                ufunc(*ins, out=out_n)
            assert np.array_equal(out_t, out_n, equal_nan=res.kind == "f"), label

            def run_t():
                with np.errstate(all="ignore"):
                    e(*ins, out=out_t)

            def run_n():
                with np.errstate(all="ignore"):
                    ufunc(*ins, out=out_n)

            t = interleaved({"t": run_t, "n": run_n}, args.rounds)
            speed = t["n"][0] / t["t"][0]
            if speed < 1.0:
                below.append((label, size, speed))
            row += f"{speed:11.2f}x"
        print(row, flush=True)
    print(f"\n{len(below)} cases below 1.0x" + ("".join(f"\n  {lab} at {s:.0e}: {v:.2f}x"
                                                    for lab, s, v in below)))


if __name__ == "__main__":
    main()
