"""A short tour of Tarquil: a few expressions on 10 million elements, each evaluated by
NumPy and by `tarquil.evaluate` on one thread and on all of Tarquil's threads, in one
table.

    python bench/demo.py [--size 10000000] [--rounds 5] [--no-memory]

With pandas installed, a second table times the DataFrame accessor's eval and query
against pandas' own operations (bench_pandas.py).

Times are medians of --rounds interleaved runs after a warm-up, each with a new result
array, as the expression is usually written; NumPy always runs on one thread, and the
speed-ups are its time over Tarquil's, on one thread and on all threads. Extra memory is what one evaluation adds
to the process's resident size at its peak, beyond the inputs and the result, measured
in a fresh process for each expression and evaluator: NumPy's full-size temporaries
against Tarquil's blocks. "exact" means bit for bit equal to NumPy's result (IEEE 754
fixes every bit of + - * / and comparisons); "close" means within a relative tolerance,
for C-library functions (NumPy's own SIMD kernels round differently) and sums (NumPy
adds pairwise, Tarquil in chunks of 1024 whose sums it then adds pairwise).
"""

import argparse
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# NumPy's OpenBLAS starts a worker per core that keeps spinning for a while; nothing
# here calls BLAS, so one thread keeps those workers from taking cores from the
# evaluators being timed.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import tarquil  # noqa: E402
import cases  # noqa: E402
import common  # noqa: E402

DEMO = [c for c in cases.CASES if c.demo]


def mib(n):
    if n is None:
        return "-"
    return f"{n / 2**20:.1f} MiB" if n >= 2**20 else f"{n / 2**10:.0f} KiB"


def tour(size=10**7, rounds=5, memory=True, selection=DEMO):
    """One row per expression: times (Tarquil on one thread and on all of its threads),
    speed-ups, extra memory and agreement (on one thread and on all)."""
    rng = np.random.default_rng(0)
    threads = tarquil.get_num_threads()
    counts = sorted({1, threads})
    rows = []
    try:
        for case in selection:
            ins = case.inputs(size, rng)
            row = {"case": case.key, "text": case.text, "size": size, "threads": threads}
            ref = case.numpy(ins)
            numpy_samples = []
            for n in counts:
                tarquil.set_num_threads(n)
                res = tarquil.evaluate(case.text, ins)
                agree, how, worst = cases.compare(case, ref, res)
                if "agree" not in row or not agree:
                    row.update(agree=agree, how=how, worst=worst)
                del res
                times = common.interleaved(
                    {"numpy": lambda: case.numpy(ins),
                     "tarquil": lambda: tarquil.evaluate(case.text, ins)}, rounds)
                numpy_samples += times["numpy"][1]
                row["tarquil_1" if n == 1 else "tarquil"] = times["tarquil"][0]
            row.setdefault("tarquil", row["tarquil_1"])  # one thread is all there is
            # NumPy runs on one thread either way: the median of all its samples
            row["numpy"] = statistics.median(numpy_samples)
            del ref
            ins = None  # free the inputs before the memory probes
            if memory:
                for engine in ("numpy", "tarquil"):
                    probe = common.probe_memory(case.key, engine, size, threads)
                    row[f"{engine}_memory"] = probe.get("temporaries")
            rows.append(row)
    finally:
        tarquil.set_num_threads(threads)
    return rows


def pandas_tour(size=10**7, rounds=5):
    """The pandas rows (bench_pandas: the DataFrame accessor's eval and query against
    pandas' own operations, on all of Tarquil's threads), or None without pandas."""
    try:
        import pandas  # noqa: F401
    except ImportError:
        return None
    import bench_pandas
    return bench_pandas.measure(size, rounds, [tarquil.get_num_threads()])


def table(rows):
    threads = max([r["threads"] for r in rows] + [1])
    many = f"{threads} thread{'s' * (threads > 1)}"
    head = ["expression", "NumPy", "Tarquil 1 thread", f"Tarquil {many}", "speed-up 1 thread",
            f"speed-up {many}", "NumPy extra", "Tarquil extra", "results"]
    body = []
    for r in rows:
        agree = r["how"] if r["agree"] else f"DIFFERENT (largest relative difference {r['worst']:.2g})"
        body.append([r["text"], f"{r['numpy'] * 1e3:.1f} ms", f"{r['tarquil_1'] * 1e3:.1f} ms",
                     f"{r['tarquil'] * 1e3:.1f} ms", f"{r['numpy'] / r['tarquil_1']:.2f}x",
                     f"{r['numpy'] / r['tarquil']:.2f}x", mib(r.get("numpy_memory")),
                     mib(r.get("tarquil_memory")), agree])
    widths = [max(len(x[k]) for x in [head] + body) for k in range(len(head))]
    right = set(range(1, len(head) - 1))

    def line(cells):
        return "  ".join(c.rjust(w) if k in right else c.ljust(w)
                         for k, (c, w) in enumerate(zip(cells, widths))).rstrip()
    return "\n".join([line(head), line(["-" * w for w in widths])] + [line(b) for b in body])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size", type=int, default=10**7)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--no-memory", action="store_true")
    args = ap.parse_args()
    info = common.machine()
    threads = tarquil.get_num_threads()
    if not info["tarquil_parallel"]:
        threads_note = "1 (this build of the interpreter evaluates in one thread)"
    else:
        threads_note = (f"1 and {threads} (tarquil.set_num_threads; NumPy uses one)"
                        if threads > 1 else "1 (tarquil.set_num_threads; NumPy uses one)")
    print(f"Tarquil demo: {args.size:,} float64 elements per input, median of "
          f"{args.rounds} runs, new result arrays")
    print(f"machine: {common.describe_machine(info)}")
    print(f"Tarquil threads: {threads_note}")
    functions = [f for c in DEMO for f in c.functions]
    kernels = ", ".join(f"{f} {k}" for f, k in cases.kernel_names(functions).items())
    print(f"functions (float64): {kernels}\n")
    rows = tour(args.size, args.rounds, not args.no_memory)
    print(table(rows))
    print("\nextra: peak resident memory of one evaluation above its inputs and result, "
          "in a fresh process")
    print("results: exact = bit for bit NumPy's; close = within the stated relative "
          "tolerance")
    frames = pandas_tour(args.size, args.rounds)
    if frames is None:
        print("\npandas: not installed (pip install 'tarquil[pandas]'), its rows are left out")
    else:
        import bench_pandas
        print(f"\npandas: a DataFrame of {args.size:,} rows of float64 columns a, b, c\n")
        print(bench_pandas.table(frames))
    if not all(r["agree"] for r in rows + (frames or [])):
        sys.exit(1)


if __name__ == "__main__":
    main()
