"""One thread against the hand-fused C++ loop (bench/fused.cpp): the cases a*b+c,
2*a+3*b, a*b+c*d-e, where(a>b, a, 2*b) and a*b+c in float32, evaluated by Tarquil with
out= into an existing array, and a*b+c also with a new result against the fused loop
writing into np.empty. Prints the median time of each and Tarquil's speed as a fraction
of the loop's (above 1: faster than the loop), also with the fused kernels switched off
(every program instruction by instruction), for a before-and-after in one process.

    PYTHONPATH=build/dev/site python3 -P bench/bench_fused.py [--size N] [--rounds R]
"""

import argparse
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import numpy as np  # noqa: E402

import tarquil  # noqa: E402
import cases as casebook  # noqa: E402
import common  # noqa: E402

KEYS = ("abc", "2a3b", "abcde", "where", "float32")


def unfused(fn):
    """fn() with the fused kernels switched off."""
    previous = tarquil.interpreter._set_fusion(False)
    try:
        return fn()
    finally:
        tarquil.interpreter._set_fusion(previous)


def measure(size, rounds, keys=KEYS):
    build = tempfile.mkdtemp(prefix="tarquil-fused-")
    try:
        loop = common.FusedLoop(build)
        previous = tarquil.set_num_threads(1)
        rows = []
        for key in keys:
            case = casebook.BY_KEY[key]
            ins = case.inputs(size, np.random.default_rng(3))
            ref = case.numpy(ins)
            out = np.zeros_like(ref)
            run = loop.kernel(key, ins)
            fns = {("tarquil", "out"): lambda: tarquil.evaluate(case.text, ins, out=out),
                   ("unfused", "out"): lambda: unfused(lambda: tarquil.evaluate(case.text, ins, out=out)),
                   ("fused", "out"): lambda: run(out)}
            if key == "abc":
                fns[("tarquil", "fresh")] = lambda: tarquil.evaluate(case.text, ins)
                fns[("unfused", "fresh")] = lambda: unfused(lambda: tarquil.evaluate(case.text, ins))
                fns[("fused", "fresh")] = lambda: run(np.empty_like(ref))
            for (engine, mode), fn in fns.items():
                got = fn()
                if not np.array_equal(out if mode == "out" else got, ref):
                    raise AssertionError(f"{key}: {engine} differs from NumPy")
            timed = common.interleaved(fns, rounds)
            for mode in ("out", "fresh"):
                if ("tarquil", mode) in timed:
                    t, u, f = (timed[(e, mode)][0] for e in ("tarquil", "unfused", "fused"))
                    rows.append((case.text + (" float32" if key == "float32" else ""), mode, t, u, f))
        tarquil.set_num_threads(previous)
        return rows
    finally:
        shutil.rmtree(build, ignore_errors=True)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size", type=float, default=1e7)
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--cases", nargs="+", default=list(KEYS), choices=KEYS)
    args = ap.parse_args(argv)
    rows = measure(int(args.size), args.rounds, args.cases)
    print(f"{int(args.size):.0e} elements, 1 thread, medians of {args.rounds} interleaved samples")
    print(f"{'expression':28} {'mode':6} {'Tarquil ms':>11} {'unfused ms':>11} {'loop ms':>9} "
          f"{'of loop':>8} {'unfused of loop':>16}")
    for text, mode, t, u, f in rows:
        print(f"{text:28} {mode:6} {t * 1e3:11.3f} {u * 1e3:11.3f} {f * 1e3:9.3f} {f / t:8.2f} {f / u:16.2f}")
    return rows


if __name__ == "__main__":
    main()
