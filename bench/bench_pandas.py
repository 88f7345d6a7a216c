"""The DataFrame.tarquil accessor against pandas' own operations on a DataFrame of three
float64 columns a, b, c:

    df.tarquil.eval("a*b + c")   against  df.a*df.b + df.c
    df.tarquil.query("a > b")    against  df[df.a > df.b]

    python bench/bench_pandas.py [--size 10000000] [--rounds 7] [--threads 1 15]

Each figure is the median of --rounds interleaved runs after a warm-up (common.interleaved),
with Tarquil on each thread count of --threads (default: one, and every usable core);
pandas computes in one thread. Results are checked against pandas' (index, name and
dtype included) before anything is timed. The targets: on all cores, both at least 2x
pandas.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

import tarquil  # noqa: E402
import common  # noqa: E402

TARGET = 2.0


def frame(size, seed=0):
    rng = np.random.default_rng(seed)
    return pd.DataFrame({k: rng.random(size) for k in "abc"})


# (key, text, Tarquil's call, pandas' own form, target speed-up on all cores)
CASES = [
    ("eval", 'df.tarquil.eval("a*b + c")',
     lambda df: df.tarquil.eval("a*b + c"), lambda df: df.a * df.b + df.c, TARGET),
    ("query", 'df.tarquil.query("a > b")',
     lambda df: df.tarquil.query("a > b"), lambda df: df[df.a > df.b], TARGET),
]


def agree(ref, res):
    try:
        if isinstance(ref, pd.DataFrame):
            pd.testing.assert_frame_equal(res, ref)
        else:
            pd.testing.assert_series_equal(res, ref)
    except AssertionError:
        return False
    return True


def measure(size=10**7, rounds=7, thread_counts=None, cases=CASES, frame_of=None, same=agree):
    """One row per case and Tarquil thread count: median seconds of pandas and Tarquil,
    whether the results are pandas' own (`same(ref, res)`), and the case's target. The
    frame of a case is `frame_of(key)`, by default one frame of `size` rows for all."""
    if thread_counts is None:
        thread_counts = sorted({1, tarquil.get_num_threads()})
    if frame_of is None:
        df = frame(size)
        frame_of = lambda key: df  # noqa: E731
    rows = []
    previous = tarquil.get_num_threads()
    try:
        for key, text, ours, theirs, target in cases:
            df = frame_of(key)
            ok = same(theirs(df), ours(df))
            for threads in thread_counts:
                tarquil.set_num_threads(threads)
                times = common.interleaved({"pandas": lambda: theirs(df),  # noqa: B023
                                            "tarquil": lambda: ours(df)}, rounds)  # noqa: B023
                rows.append({"case": key, "text": text, "size": size, "threads": threads,
                             "pandas": times["pandas"][0], "tarquil": times["tarquil"][0],
                             "agree": ok, "target": target})
    finally:
        tarquil.set_num_threads(previous)
    return rows


def table(rows):
    width = max(28, *(len(r["text"]) for r in rows))
    lines = [f"{'expression':{width}} {'threads':>7} {'pandas':>10} {'Tarquil':>10} "
             f"{'speed-up':>8}  results"]
    for r in rows:
        lines.append(f"{r['text']:{width}} {r['threads']:>7} {r['pandas'] * 1e3:>7.1f} ms "
                     f"{r['tarquil'] * 1e3:>7.1f} ms {r['pandas'] / r['tarquil']:>7.2f}x  "
                     f"{'as pandas' if r['agree'] else 'DIFFERENT'}")
    return "\n".join(lines)


def report_targets(rows):
    """Prints, for the largest thread count, whether each case meets its target; exits
    with 1 where a result is not pandas'."""
    best = max(r["threads"] for r in rows)
    print()
    for r in rows:
        if r["threads"] == best:
            speed = r["pandas"] / r["tarquil"]
            print(f"target {r['case']}: at least {r['target']:g}x pandas on {best} threads: "
                  f"{speed:.2f}x, {'met' if speed >= r['target'] else 'NOT met'}")
    if not all(r["agree"] for r in rows):
        sys.exit(1)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size", type=float, default=1e7)
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--threads", type=int, nargs="*")
    args = ap.parse_args()
    info = common.machine()
    print(f"machine: {common.describe_machine(info)}; pandas {pd.__version__}")
    print(f"{int(args.size):,} rows, median of {args.rounds} interleaved runs; pandas in one "
          f"thread\n")
    rows = measure(int(args.size), args.rounds, args.threads)
    print(table(rows))
    report_targets(rows)


if __name__ == "__main__":
    main()
