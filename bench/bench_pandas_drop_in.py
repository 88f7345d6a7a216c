"""`df.tarquil.eval` and `df.tarquil.query` as drop-ins for `df.eval` and `df.query`:
the share of the table of cases (pandas_cases) answered as pandas' python engine answers
them, and the speed against pandas on a frame of --size rows:

    df.tarquil.query("a > b & c < 0.5")   against  df[(df.a > df.b) & (df.c < 0.5)]
    df.tarquil.eval("a*b + c")            against  df.a*df.b + df.c
    df.tarquil.query("name == 'Bob'")     against  df.query("name == 'Bob'", engine="python")

    python bench/bench_pandas_drop_in.py [--size 10000000] [--rounds 7] [--threads 1 15]

Each figure is the median of --rounds interleaved runs after a warm-up (common.interleaved),
with Tarquil on each thread count of --threads (default: one, and every usable core);
pandas computes in one thread. Results are checked against pandas' first. The string case
has a column of str `name` besides a, b, c. The targets: at least 85% of the table as
pandas answers it and all of its numeric cases; on all cores, the first two at least 2x
pandas; the string equality no slower than pandas' python engine.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

import bench_pandas  # noqa: E402
import common  # noqa: E402
import pandas_cases  # noqa: E402

SHARE_TARGET = 0.85
NAMES = np.array(["Al", "Bob", "Cy", "Di", "Ed", "Flo", "Gus", "Hal"], dtype=object)


def frame(size, seed=0, names=False):
    """Float64 columns a, b, c, and with `names` a column of str `name` too."""
    rng = np.random.default_rng(seed)
    df = pd.DataFrame({k: rng.random(size) for k in "abc"})
    if names:
        df["name"] = pd.array(NAMES[rng.integers(0, len(NAMES), size)], dtype="str")
    return df


# (key, text, Tarquil's call, pandas' own form, target speed-up on all cores); the
# string case on the frame with the names
CASES = [
    ("query", 'df.tarquil.query("a > b & c < 0.5")',
     lambda df: df.tarquil.query("a > b & c < 0.5"),
     lambda df: df[(df.a > df.b) & (df.c < 0.5)], 2.0),
    ("eval", 'df.tarquil.eval("a*b + c")',
     lambda df: df.tarquil.eval("a*b + c"), lambda df: df.a * df.b + df.c, 2.0),
    ("string", "df.tarquil.query(\"name == 'Bob'\")",
     lambda df: df.tarquil.query("name == 'Bob'"),
     lambda df: df.query("name == 'Bob'", engine="python"), 1.0),
]


def agree(ref, res):
    return pandas_cases.same(("value", res), ("value", ref))


def measure(size=10**7, rounds=7, thread_counts=None):
    frames = {False: frame(size), True: frame(size, names=True)}
    return bench_pandas.measure(size, rounds, thread_counts, CASES,
                                lambda key: frames[key == "string"], agree)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size", type=float, default=1e7)
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--threads", type=int, nargs="*")
    args = ap.parse_args()
    print(f"machine: {common.describe_machine(common.machine())}; pandas {pd.__version__}")

    counts, differ = pandas_cases.share()
    good, total = counts["all"]
    ngood, ntotal = counts["numeric"]
    print(f"\ntable: {good} of {total} cases as pandas answers them ({good / total:.1%}); "
          f"numeric and bool: {ngood} of {ntotal} ({ngood / ntotal:.1%})")
    for text in sorted({d[4] for d in differ}):
        print(f"  differs: {text!r}")
    met = good / total >= SHARE_TARGET and ngood == ntotal
    print(f"target: at least {SHARE_TARGET:.0%} and all numeric cases: "
          f"{'met' if met else 'NOT met'}")

    print(f"\n{int(args.size):,} rows, median of {args.rounds} interleaved runs; pandas in "
          f"one thread\n")
    rows = measure(int(args.size), args.rounds, args.threads)
    print(bench_pandas.table(rows))
    bench_pandas.report_targets(rows)


if __name__ == "__main__":
    main()
