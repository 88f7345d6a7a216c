"""Per-call costs of small evaluations against NumPy: `evaluate` with a dictionary and
with names from the caller's frame, a compiled `Expression`, the core `Tarquil` object
(with and without keywords), reductions and staged expressions, and the DataFrame
accessor, at 10, 1e3 and 1e4 elements.

    python bench/bench_calls.py [--repeats 5] [--calls 20000] [--sizes 10 1e3 1e4]

Everything runs on one thread and on cache hits (every call has been made once before
it is timed). A sample is a loop of --calls calls (fewer for the larger sizes, so that
one sample takes at most about 50 ms); each case is timed --repeats times, Tarquil and
NumPy interleaved in a new random order every round, and the best sample counts. The
ratio is Tarquil's time over NumPy's (below 1: Tarquil is faster).
"""

import argparse
import os
import random
import sys
from itertools import repeat
from time import perf_counter

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import tarquil  # noqa: E402

SIZES = (10, 1_000, 10_000)

# The targets of Tarquil's time over NumPy's, by (case, size).
TARGETS = {
    ("dict", 10): 1.2, ("dict", 1_000): 0.8, ("frame", 1_000): 0.9, ("out", 1_000): 0.8,
    ("compiled", 1_000): 0.7, ("where", 1_000): 0.8, ("sum", 10_000): 1.0,
    ("sum_axis0", 10_000): 1.0, ("centred", 10_000): 1.0, ("std", 10_000): 1.0,
    ("pandas", 1_000): 1.0,
}


def _inputs(n, seed=0):
    rng = np.random.default_rng(seed)
    return rng.random(n), rng.random(n), rng.random(n)


def cases(n):
    """(key, label, Tarquil's call, NumPy's call) for n elements."""
    a, b, c = _inputs(n)
    o = np.empty(n)
    d = {"a": a, "b": b, "c": c}
    ev = tarquil.evaluate
    e = tarquil.compile("a*b+c")
    core = e._fn

    def frame(a=a, b=b, c=c):
        return ev("a*b+c")

    found = [
        ("dict", 'evaluate("a*b+c", d)', lambda: ev("a*b+c", d), lambda: a * b + c),
        ("frame", 'evaluate("a*b+c")', frame, lambda: a * b + c),
        ("out", 'evaluate("a*b+c", d, out=o)', lambda: ev("a*b+c", d, out=o),
         lambda: np.add(np.multiply(a, b), c, out=o)),
        ("compiled", "e(a, b, c)", lambda: e(a, b, c), lambda: a * b + c),
        ("core", "core(a, b, c)", lambda: core(a, b, c), lambda: a * b + c),
        ("core_kw", "core(a, b, c, out=o, ex_uses_vml=False)",
         lambda: core(a, b, c, out=o, ex_uses_vml=False), lambda: np.add(np.multiply(a, b), c, out=o)),
        ("where", 'evaluate("where(a > b, a, b)", d)', lambda: ev("where(a > b, a, b)", d),
         lambda: np.where(a > b, a, b)),
        ("sum", 'evaluate("sum(a*b)", d)', lambda: ev("sum(a*b)", d), lambda: np.sum(a * b)),
        ("centred", 'evaluate("a - mean(a)", d)', lambda: ev("a - mean(a)", d), lambda: a - np.mean(a)),
        ("std", 'evaluate("std(a)", d)', lambda: ev("std(a)", d), lambda: np.std(a)),
    ]
    side = int(round(n ** 0.5))
    if side * side == n:
        m = {"m": np.random.default_rng(1).random((side, side))}
        mm = m["m"]
        found.append(("sum_axis0", f'evaluate("sum(m, axis=0)", d), {side} x {side}',
                      lambda: ev("sum(m, axis=0)", m), lambda: np.sum(mm, axis=0)))
    try:
        import pandas as pd
    except ImportError:
        pd = None
    if pd is not None:
        df = pd.DataFrame(d)
        found.append(("pandas", 'df.tarquil.eval("a*b + c")', lambda: df.tarquil.eval("a*b + c"),
                      lambda: df.a * df.b + df.c))
    return found


def best_of(fns, repeats, calls, seed=0):
    """Best seconds per call of each function: every function is called twice as a
    warm-up, then timed `repeats` times over loops of `calls` calls, interleaved in a
    new random order every round."""
    for fn in fns.values():
        fn()
        fn()
    best = {k: float("inf") for k in fns}
    order = random.Random(seed)
    labels = list(fns)
    for _ in range(repeats):
        for k in order.sample(labels, len(labels)):
            fn = fns[k]
            t0 = perf_counter()
            for _ in repeat(None, calls):
                fn()
            best[k] = min(best[k], (perf_counter() - t0) / calls)
    return best


def measure(sizes=SIZES, repeats=5, calls=20_000, progress=None):
    """One row per case and size: best seconds per call of Tarquil and NumPy."""
    previous = tarquil.get_num_threads()
    tarquil.set_num_threads(1)
    rows = []
    try:
        for n in sizes:
            n = int(n)
            for key, label, ours, theirs in cases(n):
                if progress:
                    progress(f"{label} at {n}")
                # about 50 ms at most per sample
                t0 = perf_counter()
                theirs()
                per = perf_counter() - t0
                k = max(200, min(calls, int(0.05 / max(per, 1e-7))))
                t = best_of({"tarquil": ours, "numpy": theirs}, repeats, k)
                rows.append({"case": key, "text": label, "size": n, "tarquil": t["tarquil"],
                             "numpy": t["numpy"], "calls": k, "target": TARGETS.get((key, n))})
    finally:
        tarquil.set_num_threads(previous)
    return {"repeats": repeats, "rows": rows}


def markdown(data):
    lines = [f"One thread, cache hits, best of {data['repeats']} samples of up to 20000 calls, "
             "NumPy interleaved. Ratio: Tarquil's time over NumPy's (below 1: Tarquil is faster).", "",
             "| call | n | Tarquil us | NumPy us | ratio | target |", "|---|---|---|---|---|---|"]
    for r in data["rows"]:
        ratio = r["tarquil"] / r["numpy"]
        target = r.get("target")
        mark = "" if target is None else f"{target:.1f} ({'met' if ratio <= target else '**missed**'})"
        lines.append(f"| `{r['text']}` | {r['size']:g} | {1e6 * r['tarquil']:.2f} | {1e6 * r['numpy']:.2f} "
                     f"| {ratio:.2f} | {mark} |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--calls", type=int, default=20_000)
    parser.add_argument("--sizes", type=float, nargs="+", default=list(SIZES))
    parser.add_argument("--json", help="also write the figures to this file")
    opts = parser.parse_args()
    data = measure([int(s) for s in opts.sizes], opts.repeats, opts.calls,
                   progress=lambda text: print(f"calls: {text}", file=sys.stderr, flush=True))
    if opts.json:
        import json
        with open(opts.json, "w") as f:
            json.dump(data, f, indent=1)
    print(markdown(data))


if __name__ == "__main__":
    main()
