"""The benchmark suite: Tarquil against NumPy, Numba and the machine's memory bandwidth.

    python bench/run.py [--quick] [--max-size N] [--cases KEY ...] [--threads N ...]
                        [--rounds R] [--no-numba] [--no-memory] [--no-plots]
                        [--no-functions] [--functions NAME ...] [--results DIR]

Every case (bench/cases.py) is measured at sizes from 1e3 elements up to its largest
size (1e8 for the memory-bound float64 cases, 1e7 for the others, 1e6 for strings; at
most --max-size, and --uncapped takes every case to --max-size), with one thread and
with all usable cores, and the cases marked for it at every thread count 1, 2, 4, ... at
--thread-size. In each group of one
case, size and thread count the peers run interleaved in the same process: NumPy
(always one thread), Tarquil through `tarquil.evaluate` (and a compiled `Expression`
for small sizes), Numba's parallel loop when Numba is installed, and for a*b+c the C++
triad of bench/triad.cpp with the same thread count, and with one thread the hand-fused
C++ loop of bench/fused.cpp for the cases it covers. Each runs with a new result
("fresh") and with `out=` into an existing array ("out"). Figures are medians of
--rounds samples after a warm-up. With pandas installed, the DataFrame accessor's eval
and query are timed against pandas at 1e7 rows (bench/bench_pandas.py). The extra
memory of one evaluation is then measured in a fresh process per case and evaluator
(bench/peak_memory.py). Last, the functions table of bench/bench_functions.py: every
function per type and vector-math tier against NumPy's ufunc at 1e6 elements into `out=`
(--functions-size; --functions picks rows, --no-functions leaves it out), and the native
code table of bench/bench_native.py: expressions at 1e7 elements against Numba's loops
on one thread and on all cores, compile latency and the cache's memory (--no-native),
and the per-call overheads of small calls against NumPy at 10 to 1e4 elements
(bench/bench_calls.py, --no-calls).

Results go to --results (bench/results): bench.json, bench.md and PNG plots, made by
bench/report.py (which can also be run again on a saved bench.json).
"""

import argparse
import gc
import json
import os
import shutil
import sys
import tempfile
import time
from time import perf_counter

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# NumPy's OpenBLAS starts a worker per core that keeps spinning for a while; nothing
# here calls BLAS, so one thread keeps those workers from taking cores from the
# evaluators being timed.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import tarquil  # noqa: E402
import cases as casebook  # noqa: E402
import common  # noqa: E402

SMALL = 10**5      # sizes up to this one also time a compiled Expression
SEED = 12
QUICK_LARGE = ("abc", "2a3b", "abcde")  # measured beyond the caches even with --quick


def progress(total, enabled=True):
    try:
        from tqdm import tqdm
    except ImportError:
        tqdm = None
    if tqdm is not None and enabled:
        return tqdm(total=total, unit="group", dynamic_ncols=True)

    class Plain:
        def __init__(self):
            self.done = 0

        def set_description(self, text):
            self.text = text

        def update(self, n=1):
            self.done += n
            if enabled:
                print(f"[{self.done}/{total}] {self.text}", file=sys.stderr, flush=True)

        def close(self):
            pass
    return Plain()


def parse(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true",
                    help="sizes up to 1e6 (1e7 for the memory-bound float64 cases), one "
                    "thread and all cores, 5 rounds")
    ap.add_argument("--max-size", type=float, default=None,
                    help="largest number of elements (default 1e8, 1e7 with --quick)")
    ap.add_argument("--uncapped", action="store_true",
                    help="every case up to --max-size (by default only the memory-bound "
                    "float64 cases go beyond 1e7, and strings beyond 1e6)")
    ap.add_argument("--sizes", type=float, nargs="+", default=None,
                    help="the sizes to measure (default powers of ten from 1e3)")
    ap.add_argument("--thread-size", type=float, default=None,
                    help="size of the thread-count sweep (default 1e7, 1e6 with --quick)")
    ap.add_argument("--memory-size", type=float, default=1e7,
                    help="size at which extra memory is measured (default 1e7)")
    ap.add_argument("--threads", type=int, nargs="+", default=None,
                    help="thread counts of the sweep (default 1, 2, 4, ... up to the cores)")
    ap.add_argument("--rounds", type=int, default=None,
                    help="samples per figure (default 7, 5 with --quick)")
    ap.add_argument("--cases", nargs="+", default=None,
                    help="case keys: " + " ".join(casebook.BY_KEY))
    ap.add_argument("--no-numba", action="store_true")
    ap.add_argument("--no-memory", action="store_true")
    ap.add_argument("--no-pandas", action="store_true",
                    help="leave out the DataFrame cases (bench_pandas.py)")
    ap.add_argument("--no-functions", action="store_true",
                    help="leave out the functions table (bench_functions.py)")
    ap.add_argument("--functions", nargs="+", default=None, metavar="NAME",
                    help="the functions table's rows (default all of bench_functions.py)")
    ap.add_argument("--functions-size", type=float, default=1e6,
                    help="size of the functions table (default 1e6; at most --max-size "
                    "and the largest of --sizes)")
    ap.add_argument("--no-calls", action="store_true",
                    help="leave out the per-call overheads of small calls (bench_calls.py)")
    ap.add_argument("--no-native", action="store_true",
                    help="leave out the native-code table (bench_native.py)")
    ap.add_argument("--no-plots", action="store_true")
    ap.add_argument("--no-progress", action="store_true")
    ap.add_argument("--results", default=os.path.join(common.HERE, "results"))
    args = ap.parse_args(argv)
    if args.max_size is None:
        args.max_size = 1e7 if args.quick else 1e8
    if args.thread_size is None:
        args.thread_size = 1e6 if args.quick else 1e7
    if args.rounds is None:
        args.rounds = 5 if args.quick else 7
    if args.cases:
        unknown = [k for k in args.cases if k not in casebook.BY_KEY]
        if unknown:
            ap.error(f"unknown cases {unknown}; the cases are {list(casebook.BY_KEY)}")
    if args.functions:
        import bench_functions
        unknown = [k for k in args.functions if k not in bench_functions.BY_NAME]
        if unknown:
            ap.error(f"unknown functions {unknown}; the functions are "
                     f"{list(bench_functions.BY_NAME)}")
    return args


def plan(args, selected):
    """The groups (case, size, threads) to measure, in the order they run."""
    cores = common.usable_cores()
    sweep_counts = args.threads or (
        [1, cores] if args.quick else common.thread_counts(cores))
    ends = sorted({1, max(sweep_counts)})
    sizes = [int(s) for s in args.sizes] if args.sizes else [10**e for e in range(3, 9)]
    groups = []
    for case in selected:
        top = min(int(args.max_size), max(sizes))
        if not args.uncapped:
            top = min(top, case.max_size)
        if args.quick and case.key not in QUICK_LARGE:
            top = min(top, 10**6)
        mine = [s for s in sizes if s <= top]
        todo = {(s, t) for s in mine for t in ends}
        ts = min(int(args.thread_size), top)
        if case.sweep:
            todo |= {(ts, t) for t in sweep_counts}
        groups += [(case, s, t) for s, t in sorted(todo)]
    return groups, sweep_counts


class Peers:
    """The evaluators other than NumPy and Tarquil: Numba, the triad and the fused loop."""

    def __init__(self, build_dir, use_numba):
        self.numba = None
        self.numba_error = None
        if use_numba:
            os.environ["NUMBA_CACHE_DIR"] = os.path.join(build_dir, "numba")
            try:
                import numba_kernels
                self.numba = numba_kernels
            except ImportError as e:
                self.numba_error = str(e)
        try:
            self.triad = common.Triad(build_dir)
            self.triad_error = None
        except (OSError, FileNotFoundError, RuntimeError) as e:
            self.triad = None
            self.triad_error = str(e)
        except Exception as e:  # a failed compile (CalledProcessError)
            self.triad = None
            self.triad_error = getattr(e, "stderr", None) or str(e)
        try:
            self.fused = common.FusedLoop(build_dir)
            self.fused_error = None
        except Exception as e:  # no compiler, or a failed compile
            self.fused = None
            self.fused_error = getattr(e, "stderr", None) or str(e)

    def set_threads(self, n):
        tarquil.set_num_threads(min(n, tarquil.interpreter.MAX_THREADS))
        if self.numba is not None:
            self.numba.set_num_threads(n)


def evaluators(case, ins, size, threads, peers, out):
    """{(engine, mode): callable} for one group."""
    text = case.text
    fns = {("numpy", "fresh"): lambda: case.numpy(ins)}
    if out is not None:
        fns[("numpy", "out")] = lambda: case.numpy_out(ins, out)
    fns[("tarquil", "fresh")] = lambda: tarquil.evaluate(text, ins)
    if out is not None:
        fns[("tarquil", "out")] = lambda: tarquil.evaluate(text, ins, out=out)
    if size <= SMALL:
        e = tarquil.compile(text, {k: (v.dtype if isinstance(v, np.ndarray) else type(v))
                                   for k, v in ins.items()})
        args = [ins[k] for k in e.input_names]
        fns[("tarquil.compile", "fresh")] = lambda: e(*args)
        if out is not None:
            fns[("tarquil.compile", "out")] = lambda: e(*args, out=out)
    nk = peers.numba
    if nk is not None and case.numba is not None:
        kernel = getattr(nk, case.numba)
        nargs = list(ins.values())
        if out is None:
            fns[("numba", "fresh")] = lambda: kernel(*nargs)
        else:
            fresh = nk.fresh(kernel, out.shape, out.dtype)
            fns[("numba", "fresh")] = lambda: fresh(*nargs)
            fns[("numba", "out")] = lambda: kernel(*nargs, out)
    if threads == 1 and out is not None and peers.fused is not None and peers.fused.covers(case.key):
        fused = peers.fused.kernel(case.key, ins)
        fns[("fused", "fresh")] = lambda: fused(np.empty(out.shape, out.dtype))
        fns[("fused", "out")] = lambda: fused(out)
    if case.key == "abc" and peers.triad is not None:
        tr, b, c = peers.triad, ins["b"], ins["c"]
        fns[("triad", "fresh")] = lambda: tr.fresh(b, c, threads)
        fns[("triad", "out")] = lambda: tr(out, b, c, threads=threads)
        if tr.streaming:
            fns[("triad-nt", "fresh")] = lambda: tr.fresh(b, c, threads, streaming=True)
            fns[("triad-nt", "out")] = lambda: tr(out, b, c, threads=threads, streaming=True)
    return fns


def check(case, ins, ref, fns, out):
    """Agreement of every evaluator's result with NumPy's."""
    found = []
    for (engine, mode), fn in fns.items():
        if engine in ("numpy", "triad", "triad-nt"):
            continue
        r = fn()
        if mode == "out":
            r = out.copy() if out is not None else r
        agree, how, worst = casebook.compare(case, ref, r)
        found.append({"engine": engine, "mode": mode, "agree": agree, "how": how,
                      "worst": worst})
    if ("triad", "out") in fns:
        fns[("triad", "out")]()
        agree = bool(np.array_equal(out, ins["b"] + 3.0 * ins["c"]))
        found.append({"engine": "triad", "mode": "out", "agree": agree,
                      "how": "exact" if agree else "different", "worst": None})
    return found


def compile_time(case, ins, peers):
    """Seconds of Numba's first call on these types (compiling it), less a later call."""
    nk = peers.numba
    kernel = getattr(nk, case.numba)
    args = list(ins.values())
    shape, dtype = case.result_shape(ins), case.result_dtype()
    call = (lambda: kernel(*args)) if case.numpy_out is None else \
        (lambda: kernel(*args, np.empty(shape, dtype)))
    t0 = perf_counter()
    call()
    first = perf_counter() - t0
    t0 = perf_counter()
    call()
    return max(0.0, first - (perf_counter() - t0))


def enough_memory(case, size):
    """Whether this case fits at this size: its inputs, the out array and a few results."""
    small = case.inputs(1000, np.random.default_rng(0))
    per = casebook.input_bytes(small) / 1000
    result = case.result_dtype().itemsize
    need = size * (per + 6 * result)
    avail = common.available_memory()
    return avail is None or need < 0.7 * avail, need


def measure(args):
    selected = [casebook.BY_KEY[k] for k in args.cases] if args.cases else casebook.CASES
    groups, sweep_counts = plan(args, selected)
    build = tempfile.mkdtemp(prefix="tarquil-bench-")
    try:
        peers = Peers(build, not args.no_numba)
        return _measure(args, selected, groups, sweep_counts, peers, build)
    finally:
        shutil.rmtree(build, ignore_errors=True)


def _measure(args, selected, groups, sweep_counts, peers, build):
    mem_jobs = []
    if not args.no_memory:
        for case in selected:
            size = int(min(args.memory_size, case.max_size, args.max_size))
            engines = ["numpy", "tarquil"]
            if peers.numba is not None and case.numba is not None:
                engines.append("numba")
            mem_jobs += [(case, e, size) for e in engines]
            if size >= 10**6:
                mem_jobs.append((case, "tarquil", size // 10))
    bar = progress(len(groups) + len(mem_jobs), not args.no_progress)
    started = time.time()
    load_before = _load()
    records, agreement, compile_times, skipped = [], [], {}, []
    current = (None, None)
    ins = ref = None
    for case, size, threads in groups:
        bar.set_description(f"{case.key} {size:.0e} x{threads}")
        if current != (case.key, size):
            ins = ref = None
            gc.collect()
            ok, need = enough_memory(case, size)
            if not ok:
                skipped.append({"case": case.key, "size": size, "needed_bytes": need})
                current = (case.key, size)
                bar.update()
                continue
            ins = case.inputs(size, np.random.default_rng(SEED))
            ref = case.numpy(ins)
            current = (case.key, size)
            fresh_check = True
        elif ins is None:
            bar.update()
            continue
        else:
            fresh_check = False
        peers.set_threads(threads)
        shape = case.result_shape(ins)
        out = np.empty(shape, case.result_dtype()) if case.numpy_out is not None else None
        if out is not None:
            out.fill(0)  # touched once, as an existing array is
        if peers.numba is not None and case.numba is not None and case.key not in compile_times:
            compile_times[case.key] = compile_time(case, ins, peers)
        fns = evaluators(case, ins, size, threads, peers, out)
        if fresh_check:
            for a in check(case, ins, ref, fns, out):
                agreement.append({"case": case.key, "size": size, "threads": threads, **a})
        timed = common.interleaved(fns, args.rounds)
        nbytes = casebook.logical_bytes(ins, ref)
        for (engine, mode), (median, samples, calls) in timed.items():
            moved = (common.Triad.BYTES_PER_ELEMENT * size if engine.startswith("triad")
                     else nbytes)
            records.append({"case": case.key, "size": size, "threads": threads,
                            "engine": engine, "mode": mode, "seconds": median,
                            "samples": samples, "calls": calls, "bytes": moved})
        del fns, out
        bar.update()
    ins = ref = None
    gc.collect()
    memory = []
    for case, engine, size in mem_jobs:
        bar.set_description(f"memory {case.key} {engine} {size:.0e}")
        threads = max(sweep_counts)
        probe = common.probe_memory(case.key, engine, size, threads)
        memory.append({"case": case.key, "engine": engine, "size": size, "threads": threads,
                       **probe})
        bar.update()
    bar.close()
    info = common.machine()
    if peers.numba is not None:
        info["numba"] = peers.numba.describe()
    if peers.triad is not None:
        info["triad_build"] = peers.triad.command
    if peers.fused is not None:
        info["fused_build"] = peers.fused.command
    return {
        "machine": info,
        "settings": {"quick": args.quick, "max_size": int(args.max_size),
                     "thread_size": int(args.thread_size), "memory_size": int(args.memory_size),
                     "rounds": args.rounds, "thread_counts": sweep_counts,
                     "seconds": round(time.time() - started, 1),
                     "load_average": [load_before, _load()],
                     "date": time.strftime("%Y-%m-%d %H:%M")},
        "peers": {"numba": peers.numba is not None, "numba_error": peers.numba_error,
                  "triad": peers.triad is not None, "triad_error": peers.triad_error,
                  "fused": peers.fused is not None, "fused_error": peers.fused_error},
        "cases": [{"key": c.key, "text": c.text, "group": c.group, "bandwidth": c.bandwidth,
                   "agreement": c.agreement, "notes": c.notes, "sweep": c.sweep}
                  for c in selected],
        "results": records,
        "agreement": agreement,
        "numba_compile_seconds": compile_times,
        "memory": memory,
        "skipped": skipped,
        "pandas": None if args.no_pandas else _pandas(args),
        "tables": _tables(args, max(sweep_counts)),
    }


def _tables(args, threads):
    """The tables that scripts of their own measure, by key (report.TABLES renders
    them): the functions table of bench_functions.py at --functions-size (at most
    --max-size and the largest of --sizes), on one thread and on `threads`."""
    found = {}
    if not args.no_functions:
        import bench_functions
        size = int(min([args.functions_size, args.max_size]
                       + ([max(args.sizes)] if args.sizes else [])))
        found["functions"] = bench_functions.measure(
            [size], args.rounds, threads, args.functions,
            progress=None if args.no_progress else
            lambda text: print(f"functions: {text}", file=sys.stderr, flush=True))
    if not args.no_native and not args.no_numba:
        import bench_native
        found["native"] = bench_native.measure(
            int(min(1e7, args.max_size)), args.rounds, threads, args.quick,
            progress=None if args.no_progress else
            lambda text: print(f"native: {text}", file=sys.stderr, flush=True))
    if not args.no_calls:
        import bench_calls
        found["calls"] = bench_calls.measure(
            repeats=max(5, args.rounds), calls=2_000 if args.quick else 20_000,
            progress=None if args.no_progress else
            lambda text: print(f"calls: {text}", file=sys.stderr, flush=True))
    return found


def _pandas(args):
    """The DataFrame cases of bench_pandas.py at 1e7 rows (at most --max-size and the
    largest of --sizes), with one thread and all cores; None without pandas."""
    try:
        import pandas  # noqa: F401
    except ImportError:
        return None
    import bench_pandas
    size = min([1e7, args.max_size] + list(args.sizes or []))
    return bench_pandas.measure(int(size), args.rounds)


def _load():
    """The system's one-minute load average: other work on a shared machine slows
    every figure with many threads."""
    try:
        return round(os.getloadavg()[0], 2)
    except OSError:
        return None


def main(argv=None):
    args = parse(argv)
    data = measure(args)
    os.makedirs(args.results, exist_ok=True)
    path = os.path.join(args.results, "bench.json")
    with open(path, "w") as f:
        json.dump(data, f, indent=1)
    import report
    written = report.write(data, args.results, plots=not args.no_plots)
    print(report.summary(data))
    print("written: " + ", ".join(os.path.relpath(p) for p in [path] + written))
    return data


if __name__ == "__main__":
    main()
