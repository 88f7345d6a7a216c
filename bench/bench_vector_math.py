"""Vector math against the C library's scalar functions and NumPy, side by side.

    python bench/bench_vector_math.py [--size 10000000] [--repeat 7] [--threads N] [--out]

Each expression runs over float64 inputs with vector math off (the C library), in the
accurate tier (the package's default) and in the fast tier (libmvec), on one thread
and on all cores (`--threads`, default the cores this process may use; only where the
interpreter has its worker pool), next to the same expression written with NumPy. With
`--out` the expressions write into an output array made beforehand (NumPy's last
operation too), so that the time of faulting in a fresh result array is left out.
Times are the medians of `--repeat` runs, taken in interleaved rounds so that a noisy
machine affects every variant alike. Before timing, a sample of every result is
checked: with vector math off against the C library itself (through ctypes), in the
vector tiers within a few units in the last place of that.

The targets: with the default settings on one thread, sin, exp, log, tanh, arctan2 and
a**1.7 at least 2x faster than with the C library; on all cores each at least 4x
NumPy. The last lines say which targets the run met.
"""

import argparse
import os
import statistics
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
    ("log(a)", lambda a, b, out: np.log(a, out=out), lambda a, b: libm.function("log")(a)),
    ("tanh(b)", lambda a, b, out: np.tanh(b, out=out), lambda a, b: libm.function("tanh")(b)),
    ("abs(z)", lambda a, b, out: np.abs(a + 1j * b, out=out),
     lambda a, b: libm.function("hypot", arity=2)(a, b)),
]
# the expressions of the targets, by the function they time
TARGETS = {"sin(a)": "sin", "exp(a)": "exp", "log(a)": "log", "tanh(b)": "tanh",
           "arctan2(a, b)": "arctan2", "a**1.7": "a**1.7"}


def median_times(fns, repeat):
    """The median time of each function over `repeat` interleaved rounds."""
    times = [[] for _ in fns]
    for fn in fns:  # warm up: caches, page faults of the first output
        fn()
    for _ in range(repeat):
        for k, fn in enumerate(fns):
            t = time.perf_counter()
            fn()
            times[k].append(time.perf_counter() - t)
    return [statistics.median(t) for t in times]


def check(text, env, scalar_ref):
    sample = slice(0, None, max(1, env["a"].size // 2000))
    local = {k: v[sample] for k, v in env.items()}
    ref = scalar_ref(local["a"], local["b"])
    with tarquil.vector_math(False):
        off = tarquil.evaluate(text, local_dict=local)
    assert np.array_equal(off.view(np.uint64), ref.view(np.uint64)), text
    for tier in (True, "fast"):
        with tarquil.vector_math(tier):
            on = tarquil.evaluate(text, local_dict=local)
        assert np.allclose(on, ref, rtol=4e-15, atol=0), (text, tier)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=int, default=10_000_000)
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--threads", type=int, default=min(usable_cores(), interpreter.MAX_THREADS))
    ap.add_argument("--out", action="store_true", help="write into an output made beforehand")
    args = ap.parse_args()

    rng = np.random.default_rng(0)
    a = rng.uniform(0.01, 10, args.size)
    b = rng.uniform(-10, 10, args.size)
    env = {"a": a, "b": b, "z": a + 1j * b}
    pool = hasattr(interpreter, "_set_num_threads")
    thread_counts = [1] + ([args.threads] if pool and args.threads > 1 else [])

    def kernels(tier):
        found = interpreter._vector_math_functions(tier)
        if not found:
            return "not available"
        names = sorted({"libmvec " + s[:5] if s.startswith("_ZGV") else "SLEEF " + s.rsplit("_", 1)[1][3:]
                        for s in found.values()})
        return ", ".join(names)

    print(f"{cpu_model()}, {usable_cores()} cores; default vector math: "
          f"{tarquil.get_vector_math()!r}; accurate tier: {kernels(True)}; fast tier: {kernels('fast')}")
    print(f"{args.size} float64 elements, median of {args.repeat} interleaved runs, times in ms"
          f"{', into an output made beforehand' if args.out else ''}")
    if not pool:
        print("(no worker pool in this interpreter: one thread only)")

    header = (f"{'expression':24s} {'threads':>7s} {'numpy':>9s} {'off':>9s} {'accurate':>9s} "
              f"{'fast':>9s} {'off/acc':>8s} {'np/acc':>8s} {'np/fast':>8s}")
    print(header)
    saved_threads = tarquil.get_num_threads()
    results = {}
    try:
        for text, numpy_fn, scalar_ref in CASES:
            check(text, env, scalar_ref)
            expr = tarquil.compile(text, {"z": env["z"].dtype} if "z" in text else None)
            inputs = [env[n] for n in expr.input_names]
            out = np.empty_like(a) if args.out else None

            def run(tier):
                def go():
                    with tarquil.vector_math(tier):
                        expr(*inputs, out=out)
                return go

            for n in thread_counts:
                tarquil.set_num_threads(n)
                t_np, t_off, t_acc, t_fast = median_times(
                    [lambda: numpy_fn(a, b, out), run(False), run(True), run("fast")], args.repeat)
                results[text, n] = (t_np, t_off, t_acc, t_fast)
                print(f"{text:24s} {n:7d} {t_np * 1e3:9.1f} {t_off * 1e3:9.1f} {t_acc * 1e3:9.1f} "
                      f"{t_fast * 1e3:9.1f} {t_off / t_acc:7.1f}x {t_np / t_acc:7.1f}x {t_np / t_fast:7.1f}x")
    finally:
        tarquil.set_num_threads(saved_threads)

    print("\ntargets (default settings, the accurate tier):")
    for text, name in TARGETS.items():
        t_np, t_off, t_acc, _ = results[text, 1]
        line = f"  {name:8s} 1 thread: {t_off / t_acc:4.1f}x the C library (target 2x) " \
               f"{'met' if t_off / t_acc >= 2 else 'NOT met'}"
        if len(thread_counts) > 1:
            t_np, _, t_acc, _ = results[text, thread_counts[-1]]
            line += (f"; {thread_counts[-1]} threads: {t_np / t_acc:4.1f}x NumPy (target 4x) "
                     f"{'met' if t_np / t_acc >= 4 else 'NOT met'}")
        print(line)


if __name__ == "__main__":
    main()
