"""Vector math against the C library's scalar functions and NumPy, side by side.

    python bench/bench_vector_math.py [--size 10000000] [--repeat 5] [--threads N] [--out]

Each expression runs over float64 inputs with vector math off and on, on one thread
and on all cores (`--threads`, default the cores this process may use; only where the
interpreter has its worker pool), next to the same expression written with NumPy. With `--out` the expressions write into
an output array made beforehand (NumPy's last operation too), so that the time of
faulting in a fresh result array is left out.
Times are the best of `--repeat` runs, taken in interleaved rounds so that a noisy
machine affects every variant alike. Before timing, a sample of every result is
checked: with vector math off against the C library itself (through ctypes), with it
on within a few units in the last place of that.
"""

import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import libm  # noqa: E402
from common import cpu_model, usable_cores  # noqa: E402
import tarquil  # noqa: E402
from tarquil import interpreter  # noqa: E402

# expression, NumPy version (its last operation into `out`, None for a new array), the
# same per element through the C library
CASES = [
    ("sin(a)**2 + cos(a)**2", lambda a, b, out: np.add(np.sin(a) ** 2, np.cos(a) ** 2, out=out),
     lambda a, b: libm.function("sin")(a) ** 2 + libm.function("cos")(a) ** 2),
    ("exp(-a*a)/sqrt(1+a)", lambda a, b, out: np.divide(np.exp(-a * a), np.sqrt(1 + a), out=out),
     lambda a, b: libm.function("exp")(-a * a) / np.sqrt(1 + a)),
    ("arctan2(a, b)", lambda a, b, out: np.arctan2(a, b, out=out),
     lambda a, b: libm.function("atan2", arity=2)(a, b)),
    ("a**1.7", lambda a, b, out: np.power(a, 1.7, out=out),
     lambda a, b: libm.function("pow", arity=2)(a, 1.7)),
    # single functions, to tell the function's own gain from the rest of an expression
    ("sin(a)", lambda a, b, out: np.sin(a, out=out), lambda a, b: libm.function("sin")(a)),
    ("exp(a)", lambda a, b, out: np.exp(a, out=out), lambda a, b: libm.function("exp")(a)),
]


def best_times(fns, repeat):
    """The best time of each function over `repeat` interleaved rounds."""
    best = [float("inf")] * len(fns)
    for fn in fns:  # warm up: caches, page faults of the first output
        fn()
    for _ in range(repeat):
        for k, fn in enumerate(fns):
            t = time.perf_counter()
            fn()
            best[k] = min(best[k], time.perf_counter() - t)
    return best


def check(text, a, b, scalar_ref):
    sample = slice(0, None, max(1, a.size // 2000))
    x, y = a[sample], b[sample]
    ref = scalar_ref(x, y)
    with tarquil.vector_math(False):
        off = tarquil.evaluate(text, local_dict={"a": x, "b": y})
    with tarquil.vector_math(True):
        on = tarquil.evaluate(text, local_dict={"a": x, "b": y})
    assert np.array_equal(off.view(np.uint64), ref.view(np.uint64)), text
    assert np.allclose(on, ref, rtol=4e-15, atol=0), text


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=int, default=10_000_000)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--threads", type=int, default=min(usable_cores(), interpreter.MAX_THREADS))
    ap.add_argument("--out", action="store_true", help="write into an output made beforehand")
    args = ap.parse_args()

    rng = np.random.default_rng(0)
    a = rng.uniform(0.01, 10, args.size)
    b = rng.uniform(-10, 10, args.size)
    env = {"a": a, "b": b}
    pool = hasattr(interpreter, "_set_num_threads")
    thread_counts = [1] + ([args.threads] if pool and args.threads > 1 else [])

    functions = interpreter._vector_math_functions()
    level = sorted({s[:5] for s in functions.values()})
    print(f"{cpu_model()}, {usable_cores()} cores; vector math: "
          f"{'libmvec ' + ', '.join(level) if functions else 'not available'}")
    print(f"{args.size} float64 elements, best of {args.repeat}, times in ms"
          f"{', into an output made beforehand' if args.out else ''}")
    if not pool:
        print("(no worker pool in this interpreter: one thread only)")

    header = f"{'expression':24s} {'threads':>7s} {'numpy':>9s} {'off':>9s} {'on':>9s} " \
             f"{'off/on':>8s} {'numpy/on':>9s}"
    print(header)
    saved_threads = tarquil.get_num_threads()
    try:
        for text, numpy_fn, scalar_ref in CASES:
            check(text, a, b, scalar_ref)
            expr = tarquil.compile(text)
            inputs = [env[n] for n in expr.input_names]
            out = np.empty_like(a) if args.out else None

            def run(on):
                def go():
                    with tarquil.vector_math(on):
                        expr(*inputs, out=out)
                return go

            for n in thread_counts:
                tarquil.set_num_threads(n)
                t_np, t_off, t_on = best_times([lambda: numpy_fn(a, b, out), run(False), run(True)],
                                               args.repeat)
                print(f"{text:24s} {n:7d} {t_np * 1e3:9.1f} {t_off * 1e3:9.1f} {t_on * 1e3:9.1f} "
                      f"{t_off / t_on:7.1f}x {t_np / t_on:8.1f}x")
    finally:
        tarquil.set_num_threads(saved_threads)


if __name__ == "__main__":
    main()
