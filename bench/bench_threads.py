"""Multi-threaded evaluation against one thread, NumPy and a plain multi-threaded C++
loop over the same arrays.

    python bench/bench_threads.py [--sizes 10000000 50000000] [--threads 1 2 4 8 16]
                                  [--repeat 7] [--no-cxx]

Programs (float64, assembled by hand and checked before they are timed):

- a*b+c, memory-bound: four streams, 32 bytes per element. Timed into a fresh output
  (as a plain call makes it: the first touch of its pages is part of the cost) and
  into a preallocated `out`. GB/s counts the bytes the program must move.
- a compute-bound chain of square roots, divisions and a `where`.
- sin(a)*cos(b), when the interpreter has its function tables.

The C++ loops are compiled on the fly into a temporary directory (g++ -O3
-march=native -ffp-contract=off -fopenmp), called through ctypes, and split the range
statically over the threads. They compute exactly what the programs compute, so the
results are checked bit for bit. "C++" columns give the loop's figure at the same thread
count, "ratio" tarquil's speed over the loop's.
"""

import argparse
import ctypes
import os
import subprocess
import sys
import tempfile
import timeit

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
from asm import OPS, make  # noqa: E402

from tarquil import interpreter  # noqa: E402

ROUNDS = 6  # of the compute-bound chain

CXX_LOOPS = r"""
#include <cmath>
#include <cstdint>
extern "C" void fma_loop(const double* a, const double* b, const double* c, double* out,
                         std::int64_t n, int threads) {
#pragma omp parallel for schedule(static) num_threads(threads)
    for (std::int64_t i = 0; i < n; ++i) out[i] = a[i] * b[i] + c[i];
}
extern "C" void chain_loop(const double* a, const double* b, double* out, std::int64_t n,
                           int threads) {
#pragma omp parallel for schedule(static) num_threads(threads)
    for (std::int64_t i = 0; i < n; ++i) {
        double y = std::sqrt(a[i]);
        for (int k = 0; k < ROUNDS; ++k) y = std::sqrt(y + b[i]) / (y + 1.0);
        out[i] = a[i] > b[i] ? y : -y;
    }
}
"""


def build_cxx_loops(workdir):
    src = os.path.join(workdir, "loops.cpp")
    lib = os.path.join(workdir, "libloops.so")
    with open(src, "w") as f:
        f.write(CXX_LOOPS.replace("ROUNDS", str(ROUNDS)))
    subprocess.run(["g++", "-O3", "-march=native", "-ffp-contract=off", "-fno-math-errno",
                    "-fopenmp", "-shared", "-fPIC", src, "-o", lib], check=True)
    dll = ctypes.CDLL(lib)
    dll.fma_loop.argtypes = [ctypes.c_void_p] * 4 + [ctypes.c_int64, ctypes.c_int]
    dll.chain_loop.argtypes = [ctypes.c_void_p] * 3 + [ctypes.c_int64, ctypes.c_int]

    def fma(a, b, c, out, threads):
        out = np.empty_like(a) if out is None else out
        dll.fma_loop(a.ctypes.data, b.ctypes.data, c.ctypes.data, out.ctypes.data, a.size, threads)
        return out

    def chain(a, b, out, threads):
        out = np.empty_like(a) if out is None else out
        dll.chain_loop(a.ctypes.data, b.ctypes.data, out.ctypes.data, a.size, threads)
        return out

    return fma, chain


def fma_program():
    return make("ddd", "d", [("mul_ddd", 4, 1, 2), ("add_ddd", 0, 4, 3)])


def chain_program():
    """y = sqrt(a); ROUNDS x: y = sqrt(y + b) / (y + 1); where(a > b, y, -y).

    Registers: 1 a, 2 b, 3 the constant 1.0, 4 and 5 temporaries, 6 the condition.
    """
    prog = [("sqrt_dd", 4, 1)]
    for _ in range(ROUNDS):
        prog += [("add_ddd", 5, 4, 2), ("sqrt_dd", 5, 5), ("add_ddd", 4, 4, 3),
                 ("div_ddd", 4, 5, 4)]
    prog += [("gt_bdd", 6, 1, 2), ("neg_dd", 5, 4), ("where_dbdd", 0, 6, 4, 5)]
    expr = make("dd", "ddb", prog, (1.0,))

    def ref(a, b):
        y = np.sqrt(a)
        for _ in range(ROUNDS):
            y = np.sqrt(y + b) / (y + 1.0)
        return np.where(a > b, y, -y)

    return expr, ref


def trig_program():
    """sin(a) * cos(b) through the function tables, or None without them."""
    funccodes = getattr(interpreter, "funccodes", {})
    sin, cos = funccodes.get(b"sin_dd"), funccodes.get(b"cos_dd")
    if sin is None or cos is None or "func_ddn" not in OPS:
        return None
    expr = make("dd", "dd", [("func_ddn", 3, 1, sin), ("func_ddn", 4, 2, cos),
                             ("mul_ddd", 0, 3, 4)])
    try:
        expr(np.ones(4), np.ones(4))
    except RuntimeError:  # the tables are not built in yet
        return None
    return expr, lambda a, b: np.sin(a) * np.cos(b)


def best(fn, repeat):
    timer = timeit.Timer(fn)
    number = max(1, timer.autorange()[0] // 2)
    return min(timer.repeat(repeat=repeat, number=number)) / number


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", type=int, nargs="+", default=[10_000_000, 50_000_000])
    ap.add_argument("--threads", type=int, nargs="+", default=[1, 2, 4, 8, 16])
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--no-cxx", action="store_true", help="skip the C++ loops")
    args = ap.parse_args()
    rng = np.random.default_rng(0)
    print(f"{os.cpu_count()} processors; NumPy {np.__version__}; times are the best of "
          f"{args.repeat}")

    with tempfile.TemporaryDirectory() as workdir:
        cxx_fma, cxx_chain = (None, None) if args.no_cxx else build_cxx_loops(workdir)
        fma = fma_program()
        chain, chain_ref = chain_program()
        trig = trig_program()

        for n in args.sizes:
            a, b, c = (rng.random(n) + 0.5 for _ in range(3))
            out = np.zeros(n)
            nbytes = 4 * 8 * n
            fma_expected = a * b + c
            chain_expected = chain_ref(a, b)
            t_np = {
                "fresh": best(lambda: a * b + c, args.repeat),
                "out": best(lambda: np.add(np.multiply(a, b, out=out), c, out=out), args.repeat),
                "chain": best(lambda: chain_ref(a, b), args.repeat),
            }
            if trig:
                trig_expected = trig[1](a, b)
                t_np["trig"] = best(lambda: trig[1](a, b), args.repeat)
            print(f"\nn = {n:,}; NumPy: a*b+c {t_np['fresh'] * 1e3:.2f} ms fresh, "
                  f"{t_np['out'] * 1e3:.2f} ms into out; chain {t_np['chain'] * 1e3:.1f} ms")

            print("\na*b+c (memory-bound)")
            print(f"{'threads':>7s} | {'fresh ms':>8s} {'GB/s':>6s} {'x1thr':>6s} {'xNumPy':>6s} "
                  f"{'C++GB/s':>7s} {'ratio':>5s} | {'out= ms':>8s} {'GB/s':>6s} {'x1thr':>6s} "
                  f"{'xNumPy':>6s} {'C++GB/s':>7s} {'ratio':>5s}")
            base = {}
            for threads in args.threads:
                interpreter._set_num_threads(threads)
                row = f"{threads:7d} |"
                for mode, target in (("fresh", None), ("out", out)):
                    kw = {} if target is None else {"out": target, "ex_uses_vml": False}
                    assert np.array_equal(fma(a, b, c, **kw), fma_expected)
                    t = best(lambda: fma(a, b, c, **kw), args.repeat)
                    base.setdefault(mode, t)
                    row += (f" {t * 1e3:8.2f} {nbytes / t / 1e9:6.1f} {base[mode] / t:6.2f} "
                            f"{t_np[mode] / t:6.2f}")
                    if cxx_fma:
                        assert np.array_equal(cxx_fma(a, b, c, target, threads), fma_expected)
                        tc = best(lambda: cxx_fma(a, b, c, target, threads), args.repeat)
                        row += f" {nbytes / tc / 1e9:7.1f} {tc / t:5.2f}"
                    row += " |"
                print(row.rstrip(" |"))

            print(f"\nsqrt/div/where chain (compute-bound){'; sin*cos' if trig else ''}")
            head = f"{'threads':>7s} | {'ms':>8s} {'x1thr':>6s} {'xNumPy':>6s} {'C++ms':>7s} " \
                   f"{'C++x1':>6s} {'ratio':>5s}"
            print(head + (f" | {'ms':>8s} {'x1thr':>6s} {'xNumPy':>6s}" if trig else ""))
            base = {}
            for threads in args.threads:
                interpreter._set_num_threads(threads)
                assert np.array_equal(chain(a, b), chain_expected)
                t = best(lambda: chain(a, b), args.repeat)
                base.setdefault("chain", t)
                row = f"{threads:7d} | {t * 1e3:8.2f} {base['chain'] / t:6.2f} {t_np['chain'] / t:6.2f}"
                if cxx_chain:
                    assert np.array_equal(cxx_chain(a, b, None, threads), chain_expected)
                    tc = best(lambda: cxx_chain(a, b, None, threads), args.repeat)
                    base.setdefault("cxx", tc)
                    row += f" {tc * 1e3:7.2f} {base['cxx'] / tc:6.2f} {tc / t:5.2f}"
                if trig:
                    assert np.allclose(trig[0](a, b), trig_expected, rtol=1e-14, atol=1e-15)
                    tt = best(lambda: trig[0](a, b), args.repeat)
                    base.setdefault("trig", tt)
                    row += f" | {tt * 1e3:8.2f} {base['trig'] / tt:6.2f} {t_np['trig'] / tt:6.2f}"
                print(row)
            interpreter._set_num_threads(1)
            a = b = c = out = None  # free the inputs before the next size


if __name__ == "__main__":
    main()
