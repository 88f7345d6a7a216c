"""The compiler's costs: compiling an expression, and a cached evaluate against NumPy.

    python bench/bench_compiler.py [--repeat 7]

Compile time is measured with the cache cleared before every compile. The evaluate
variants and NumPy are timed in interleaved short batches, and each figure is the best
batch, so that a noisy machine affects every variant alike. "in a function" looks the
names up in a function's frame, "local_dict" passes the names in a dict.
"""

import argparse
import platform
import timeit

import numpy as np

import tarquil
from tarquil.runtime import cache as expression

# 20 operations: 12 binary operators, 3 comparisons, 2 logical ands, 1 where, 2 negations.
EXPR20 = "where((a*b + c*d - a/c > b*b) & (c - d < a*2.5) & (b + d >= 1.5), -(a*c + b), -d*c)"


def best(fn, repeat):
    timer = timeit.Timer(fn)
    number, _ = timer.autorange()
    return min(timer.repeat(repeat=repeat, number=max(1, number))) / max(1, number)


def interleaved(fns, batches, seconds=0.01):
    """The best per-call time of each function over interleaved batches."""
    timers = [timeit.Timer(fn) for fn in fns]
    numbers = []
    for t in timers:
        n, took = t.autorange()
        numbers.append(max(1, int(n * seconds / max(took, 1e-9))))
    bests = [float("inf")] * len(fns)
    for _ in range(batches):
        for k, (t, n) in enumerate(zip(timers, numbers)):
            bests[k] = min(bests[k], t.timeit(n) / n)
    return bests


def compile_time(text, repeat):
    def once():
        expression.clear_cache()
        tarquil.compile(text)
    return best(once, repeat)


def in_function(a, b, c):
    return tarquil.evaluate("a*b+c")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--batches", type=int, default=40)
    args = ap.parse_args()
    print(f"machine: {platform.machine()} {platform.processor() or ''}, Python "
          f"{platform.python_version()}, NumPy {np.__version__}, threads {tarquil.get_num_threads()}")

    e = tarquil.compile(EXPR20)
    ops = sum(1 for line in e.disassemble().splitlines() if line.startswith("  0"))
    t = compile_time(EXPR20, args.repeat)
    print(f"compile of a 20-operation expression ({ops} instructions): {t * 1e6:8.1f} us")
    t = compile_time("a*b+c", args.repeat)
    print(f"compile of a*b+c:                                   {t * 1e6:8.1f} us")

    rng = np.random.default_rng(0)
    head = 'cached evaluate("a*b+c")'
    print(f"\n{head:28s} {'size':>9s} {'tarquil':>10s} {'numpy':>10s} {'ratio':>7s}")
    for size in (1000, 1_000_000):
        a, b, c = (rng.random(size) for _ in range(3))
        env = {"a": a, "b": b, "c": c}
        assert np.array_equal(tarquil.evaluate("a*b+c", env), a * b + c)
        tn = best(lambda: a * b + c, args.repeat)
        e3 = tarquil.compile("a*b+c")
        program = e3._code.make()
        variants = (("interpreter object alone", lambda: program(a, b, c)),
                    ("local_dict", lambda: tarquil.evaluate("a*b+c", env)),
                    ("in a function", lambda: in_function(a, b, c)),
                    ("compiled Expression", lambda: e3(a, b, c)))
        batches = args.batches if size <= 10_000 else max(3, args.batches // 8)
        times = interleaved([lambda: a * b + c] + [fn for _, fn in variants], batches)
        tn = times[0]
        for (label, _), tt in zip(variants, times[1:]):
            print(f"  {label:26s} {size:9d} {tt * 1e6:8.2f}us {tn * 1e6:8.2f}us {tt / tn:7.2f}")

if __name__ == "__main__":
    main()
