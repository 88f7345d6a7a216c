"""Tables and plots of a benchmark run: bench.md, and the PNG files that plots.py
draws, beside bench.json.

    python bench/report.py [bench/results/bench.json]

Ratios are speed-ups: the peer's time over Tarquil's, so that above 1 means Tarquil is
faster. "fresh" evaluations return a new result array, "out" ones write into an
existing array (NumPy through `out=` on its last operation). GB/s count every input
and result element once, as STREAM counts; "of triad" divides that by the GB/s of the
triad into an existing array (STREAM's figure) at the same size and thread count, for
fresh results too, so that the cost of new memory shows; it is given for memory-bound
cases beyond the caches only. "of fused loop" is Tarquil's speed on one thread as a
fraction of the hand-fused C++ loop's (bench/fused.cpp) on the same expression.
"""

import json
import os
import sys
from collections import defaultdict

BANDWIDTH_TARGET = 0.85
SCALING_TARGET = 0.9
SMALL_CALL_TARGET = 1.5
SINGLE_THREAD_TARGET = 1.3
FUSED_TARGET = 0.95  # one thread, 1e7, of the hand-fused loop's speed
FUSED_CASES = ("abc", "2a3b", "abcde", "where", "float32")
BLOCK_MEMORY_LIMIT = 8 * 2**20  # what "blocks only" may cost, whatever the size
TARGET_CASES = ("abc", "2a3b", "abcde")
COMPUTE_CASES = ("sincos", "expsqrt", "arctan2")
# The tables that scripts of their own measure and run.py stores under bench.json's
# "tables": (key, module whose markdown(figures) renders it, section title). Another
# table is one more line here and its measurement in run.py's _tables.
TABLES = (
    ("functions", "bench_functions",
     "Functions against NumPy's ufuncs (speed-up over NumPy's one thread, out=)"),
    ("native", "bench_native", "Native code against Numba's loops"),
    ("calls", "bench_calls", "Per-call overheads of small calls against NumPy"),
)


class Results:
    def __init__(self, data):
        self.data = data
        self.t = {}
        self.bytes = {}
        for r in data["results"]:
            key = (r["case"], r["size"], r["threads"], r["engine"], r["mode"])
            self.t[key] = r["seconds"]
            self.bytes[key] = r["bytes"]
        self.cases = {c["key"]: c for c in data["cases"]}
        self.order = [c["key"] for c in data["cases"]]
        self.counts = data["settings"]["thread_counts"]
        self.all = max(self.counts)
        self.llc = _last_level_cache(data["machine"])

    def beyond_caches(self, n):
        """Whether a triad of n elements works on memory rather than on caches."""
        return 24 * n >= 4 * self.llc

    def sizes(self, case):
        return sorted({k[1] for k in self.t if k[0] == case})

    def threads(self, case, size):
        return sorted({k[2] for k in self.t if k[0] == case and k[1] == size})

    def get(self, case, size, threads, engine, mode):
        return self.t.get((case, size, threads, engine, mode))

    def ratio(self, case, size, threads, peer, mode, engine="tarquil"):
        a = self.get(case, size, threads, peer, mode)
        b = self.get(case, size, threads, engine, mode)
        return None if a is None or b is None else a / b

    def gbps(self, case, size, threads, engine, mode):
        t = self.get(case, size, threads, engine, mode)
        if t is None:
            return None
        return self.bytes[(case, size, threads, engine, mode)] / t / 1e9

    def triad(self, size, threads, mode, engine="triad"):
        return self.gbps("abc", size, threads, engine, mode)

    def of_triad(self, case, size, threads, engine, mode):
        if not self.cases[case]["bandwidth"] or not self.beyond_caches(size):
            return None
        g = self.gbps(case, size, threads, engine, mode)
        limit = self.triad(size, threads, "out")
        return None if g is None or not limit else g / limit

    def label(self, case):
        """The case's expression in backquotes, with its notes (dtypes, layout)."""
        c = self.cases[case]
        return f"`{c['text']}`" + (f" ({c['notes']})" if c["notes"] else "")

    def agreement(self, case, engine):
        found = [a for a in self.data["agreement"] if a["case"] == case and a["engine"] == engine]
        if not found:
            return "-"
        if not all(a["agree"] for a in found):
            worst = max((a["worst"] or 0) for a in found if not a["agree"])
            return f"DIFFERENT ({worst:.2g})"
        return "exact" if all(a["how"] == "exact" for a in found) else "close"


def _last_level_cache(machine):
    sizes = []
    for v in (machine.get("caches") or {}).values():
        try:
            unit = {"K": 2**10, "M": 2**20, "G": 2**30}.get(v[-1].upper(), 1)
            sizes.append(int(v.rstrip("KMGkmg")) * unit)
        except (ValueError, IndexError):
            pass
    return max(sizes) if sizes else 32 * 2**20


def ms(t):
    if t is None:
        return "-"
    if t >= 0.1:
        return f"{t * 1e3:.0f}"
    if t >= 0.01:
        return f"{t * 1e3:.1f}"
    return f"{t * 1e3:.3g}"


def us(t):
    return "-" if t is None else f"{t * 1e6:.2f}"


def x(r):
    return "-" if r is None else f"{r:.2f}"


def pct(r):
    return "-" if r is None else f"{r * 100:.0f}%"


def size_label(n):
    e = len(str(n)) - 1
    return f"1e{e}" if n == 10**e else f"{n:.1e}"


def md_table(head, rows):
    lines = ["| " + " | ".join(head) + " |",
             "|" + "|".join("---" if k == 0 else "---:" for k in range(len(head))) + "|"]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(lines)


def machine_section(R):
    m = R.data["machine"]
    s = R.data["settings"]
    mem = m.get("memory_bytes")
    lines = [
        f"- CPU: {m['cpu']}, {m['usable_cores']} usable cores ({m['logical_cpus']} logical), "
        f"caches {', '.join(f'{k} {v}' for k, v in m.get('caches', {}).items()) or '?'}, "
        f"memory {mem / 2**30:.0f} GiB" if mem else f"- CPU: {m['cpu']}",
        f"- {m['system']}, Python {m['python']}, NumPy {m['numpy']}, transparent huge pages: "
        f"{m.get('transparent_huge_pages')}",
        f"- Tarquil: parallel engine {'yes' if m['tarquil_parallel'] else 'no (one thread)'}"
        f", interpreter build {m['tarquil_isa']}"
        + (f", vector math {m['tarquil_vector_math']}"
           if m.get("tarquil_vector_math") not in (None, True, False)
           else f", vector math {'on' if m.get('tarquil_vector_math') else 'off'}"
           if "tarquil_vector_math" in m else ""),
    ]
    nb = m.get("numba")
    if nb:
        lines.append(f"- Numba {nb['version']}, threading layer {nb['threading_layer']}, "
                     "`njit(parallel=True)` loops")
    else:
        lines.append(f"- Numba: not measured ({R.data['peers'].get('numba_error') or 'off'})")
    if "triad_build" in m:
        lines.append(f"- triad: `{m['triad_build']}`, own thread pool")
    if "fused_build" in m:
        lines.append(f"- fused loop: `{m['fused_build']}`, one thread")
    lines.append(f"- {s['date']}: {s['rounds']} samples per figure (median) after a warm-up, "
                 f"thread counts {s['thread_counts']}, run took {s['seconds'] / 60:.1f} min"
                 + (" (quick)" if s["quick"] else "")
                 + (f", load average {s['load_average'][0]} before and {s['load_average'][1]} "
                    "after" if s.get("load_average") else ""))
    return "\n".join(lines)


def headline(R):
    rows = []
    for case in R.order:
        sizes = R.sizes(case)
        if not sizes:
            continue
        n = sizes[-1]
        for threads in sorted({1, R.all} & set(R.threads(case, n))):
            for mode in ("fresh", "out"):
                tt = R.get(case, n, threads, "tarquil", mode)
                if tt is None:
                    continue
                rows.append([
                    R.label(case),
                    size_label(n), threads, mode,
                    ms(R.get(case, n, threads, "numpy", mode)), ms(tt),
                    ms(R.get(case, n, threads, "numba", mode)),
                    x(R.ratio(case, n, threads, "numpy", mode)),
                    x(R.ratio(case, n, threads, "numba", mode)),
                    f"{R.gbps(case, n, threads, 'tarquil', mode):.1f}",
                    pct(R.of_triad(case, n, threads, "tarquil", mode)),
                    pct(R.of_triad(case, n, threads, "numba", mode)),
                    R.agreement(case, "tarquil")])
    head = ["case", "n", "threads", "result", "NumPy ms", "Tarquil ms", "Numba ms",
            "vs NumPy", "vs Numba", "Tarquil GB/s", "Tarquil of triad", "Numba of triad",
            "agree"]
    return md_table(head, rows)


def fused_table(R):
    """One thread against the hand-fused loop, from 1e5 elements (below, the ctypes
    call of the loop costs more than its work)."""
    rows = []
    for case in FUSED_CASES:
        for n in [n for n in R.sizes(case) if n >= 10**5]:
            for mode in ("out", "fresh"):
                f = R.get(case, n, 1, "fused", mode)
                t = R.get(case, n, 1, "tarquil", mode)
                if f is None or t is None:
                    continue
                rows.append([R.label(case), size_label(n), mode, ms(t), ms(f), f"{f / t:.2f}"])
    if not rows:
        return "The fused loop was not measured."
    return md_table(["case", "n", "result", "Tarquil ms", "fused loop ms", "of fused loop"], rows)


def triad_table(R):
    sizes = [n for n in R.sizes("abc") if R.beyond_caches(n)]
    rows = []
    for n in sizes:
        for threads in R.threads("abc", n):
            cells = [R.triad(n, threads, mode, engine)
                     for engine in ("triad", "triad-nt") for mode in ("out", "fresh")]
            if all(c is None for c in cells):
                continue
            rows.append([size_label(n), threads] + ["-" if c is None else f"{c:.1f}" for c in cells])
    return md_table(["n", "threads", "triad out", "triad fresh", "streaming out",
                     "streaming fresh"], rows)


def size_tables(R):
    parts = []
    for mode in ("fresh", "out"):
        sizes = sorted({k[1] for k in R.t})
        rows = []
        for case in R.order:
            cells = []
            for n in sizes:
                a = R.ratio(case, n, 1, "numpy", mode)
                b = R.ratio(case, n, R.all, "numpy", mode)
                cells.append("-" if a is None and b is None else f"{x(a)} / {x(b)}")
            rows.append([R.label(case)] + cells)
        parts.append(f"Result {mode} (1 thread / {R.all} threads):\n\n"
                     + md_table(["case"] + [size_label(n) for n in sizes], rows))
    return "\n\n".join(parts)


def sweep_table(R):
    rows = []
    for case in R.order:
        for n in R.sizes(case):
            counts = R.threads(case, n)
            if len(counts) <= 2 and len(R.counts) > 2:
                continue
            for engine in ("tarquil", "numba", "triad"):
                for mode in ("fresh", "out"):
                    ts = [R.get(case, n, t, engine, mode) for t in R.counts]
                    if ts[0] is None:
                        continue
                    cells = ["-" if t is None else f"{n / t / 1e9:.2f}" for t in ts]
                    scale = None if ts[-1] is None else ts[0] / ts[-1]
                    rows.append([R.label(case), size_label(n), engine, mode]
                                + cells + [x(scale)])
    head = ["case", "n", "engine", "result"] + [f"{t} thr" for t in R.counts] + [
        f"speed-up at {R.all}"]
    return md_table(head, rows)


def call_table(R):
    rows = []
    for case in R.order:
        for n in (10**3, 10**4):
            tn = R.get(case, n, 1, "numpy", "fresh")
            te = R.get(case, n, 1, "tarquil", "fresh")
            tc = R.get(case, n, 1, "tarquil.compile", "fresh")
            if tn is None or te is None:
                continue
            rows.append([R.label(case), size_label(n), us(tn), us(te), us(tc),
                         x(te / tn), x(tc / tn if tc else None)])
    return md_table(["case", "n", "NumPy us", "evaluate us", "Expression us",
                     "evaluate / NumPy", "Expression / NumPy"], rows)


def memory_table(R):
    by = defaultdict(dict)
    for m in R.data["memory"]:
        by[m["case"]][(m["engine"], m["size"])] = m
    rows = []
    for case in R.order:
        found = by.get(case)
        if not found:
            continue
        n = max(s for _, s in found)

        def cell(engine, size):
            m = found.get((engine, size))
            if m is None:
                return "-"
            if "error" in m:
                return "error"
            return mib(m.get("temporaries"))
        result = next((m.get("result") for m in found.values() if m.get("result") is not None), None)
        rows.append([R.label(case), size_label(n), mib(result),
                     cell("numpy", n), cell("tarquil", n), cell("numba", n),
                     cell("tarquil", n // 10)])
    return md_table(["case", "n", "result", "NumPy extra", "Tarquil extra", "Numba extra",
                     "Tarquil extra at n/10"], rows)


def mib(b):
    if b is None:
        return "-"
    if b >= 2**20:
        return f"{b / 2**20:.1f} MiB"
    return f"{b / 2**10:.0f} KiB"


def compile_table(R):
    ct = R.data.get("numba_compile_seconds") or {}
    if not ct:
        return "Numba was not measured."
    return md_table(["case", "Numba compile s"],
                    [[R.label(k), f"{v:.2f}"]
                     for k, v in ct.items()])


# ---------------------------------------------------------------------------------------
# Targets

def targets(R):
    """[(target, measured, met)] with met True, False or None (not measured)."""
    out = []
    # Memory-bound float64 at 1e7..1e8 with all cores: bandwidth and Numba.
    fr, nb = [], []
    for case in TARGET_CASES:
        for n in R.sizes(case):
            if not 10**7 <= n <= 10**8:
                continue
            for mode in ("fresh", "out"):
                f = R.of_triad(case, n, R.all, "tarquil", mode)
                if f is not None:
                    fr.append((f, R.label(case) + f" {size_label(n)} {mode} {pct(f)}"))
                r = R.ratio(case, n, R.all, "numba", mode)
                if r is not None:
                    nb.append((r, R.label(case) + f" {size_label(n)} {mode} {x(r)}x"))
    out.append((f"memory-bound float64, 1e7-1e8, {R.all} threads: at least "
                f"{pct(BANDWIDTH_TARGET)} of the triad's bandwidth",
                "; ".join(t for _, t in fr) or "not measured",
                None if not fr else all(f >= BANDWIDTH_TARGET for f, _ in fr)))
    out.append((f"memory-bound float64, 1e7-1e8, {R.all} threads: faster than Numba's "
                "parallel loop (Numba time / Tarquil time)",
                "; ".join(t for _, t in nb) or "not measured",
                None if not nb else all(r > 1 for r, _ in nb)))
    # One thread, a*b+c at 1e7 with a new result.
    r = R.ratio("abc", 10**7, 1, "numpy", "fresh")
    ro = R.ratio("abc", 10**7, 1, "numpy", "out")
    out.append((f"one thread: `a*b+c` at 1e7 at least {SINGLE_THREAD_TARGET}x NumPy, "
                "output allocation included",
                "not measured" if r is None else f"{x(r)}x fresh ({x(ro)}x with out=)",
                None if r is None else r >= SINGLE_THREAD_TARGET))
    # One thread against the hand-fused loop at 1e7: out= for every case, and a new
    # result for a*b+c (the loop writing into np.empty).
    fl = []
    for case in FUSED_CASES:
        for mode in ("out", "fresh") if case == "abc" else ("out",):
            f, t = R.get(case, 10**7, 1, "fused", mode), R.get(case, 10**7, 1, "tarquil", mode)
            if f and t:
                fl.append((f / t, R.label(case) + f" {mode} {f / t:.2f}"))
    out.append((f"one thread at 1e7: at least {FUSED_TARGET} of the hand-fused loop's speed",
                "; ".join(t for _, t in fl) or "not measured",
                None if not fl else all(r >= FUSED_TARGET for r, _ in fl)))
    # Compute-bound scaling, at the largest size measured at more than one thread count.
    sc = []
    for case in COMPUTE_CASES:
        sizes = [n for n in R.sizes(case) if len(R.threads(case, n)) >= 2]
        if not sizes:
            continue
        n = sizes[-1]
        for mode in ("fresh", "out"):
            t1 = R.get(case, n, 1, "tarquil", mode)
            tn = R.get(case, n, R.all, "tarquil", mode)
            if t1 and tn:
                s = t1 / tn
                sc.append((s / R.all, R.label(case) + f" {size_label(n)} {mode} "
                                      f"{s:.1f}x"))
    out.append((f"compute-bound: speed-up over one thread at least {SCALING_TARGET} x "
                f"{R.all} = {SCALING_TARGET * R.all:.1f}",
                "; ".join(t for _, t in sc) or "not measured",
                None if not sc else all(s >= SCALING_TARGET for s, _ in sc)))
    # Small arrays.
    small, larger = [], []
    for case in R.order:
        for threads in sorted({1, R.all}):
            for n in R.sizes(case):
                rr = R.ratio(case, n, threads, "numpy", "fresh")
                if rr is None:
                    continue
                if n == 10**3:
                    small.append((1 / rr, R.label(case) + f" x{threads} {1 / rr:.2f}"))
                elif n >= 10**4:
                    larger.append((rr, R.label(case) + f" {size_label(n)} x{threads} "
                                       f"{rr:.2f}x"))
    worst = sorted(small, reverse=True)[:4]
    out.append((f"1e3 elements through evaluate: at most {SMALL_CALL_TARGET}x NumPy's time",
                ("worst: " + "; ".join(t for _, t in worst)) if worst else "not measured",
                None if not small else all(s <= SMALL_CALL_TARGET for s, _ in small)))
    slower = sorted(r for r in larger if r[0] < 1)
    out.append(("1e4 elements and more: faster than NumPy (every case, size, thread count, "
                "new results)",
                (f"{len(slower)} of {len(larger)} slower; worst: "
                 + "; ".join(t for _, t in slower[:6])) if slower else
                (f"all {len(larger)} faster" if larger else "not measured"),
                None if not larger else not slower))
    # Memory.
    mem = [m for m in R.data["memory"] if m["engine"] == "tarquil" and m.get("temporaries") is not None]
    if mem:
        top = max(mem, key=lambda m: m["temporaries"])
        met = all(m["temporaries"] <= BLOCK_MEMORY_LIMIT for m in mem)
        out.append((f"extra memory: blocks only (at most {mib(BLOCK_MEMORY_LIMIT)} whatever the "
                    "size)", f"largest {mib(top['temporaries'])} ({R.label(top['case'])} "
                    f"at {size_label(top['size'])})", met))
    else:
        out.append(("extra memory: blocks only", "not measured", None))
    return out


def pandas_targets(R):
    """The DataFrame targets: eval and query at least 2x pandas on all cores."""
    rows = R.data.get("pandas") or []
    top = max((r["threads"] for r in rows), default=None)
    out = []
    for r in rows:
        if r["threads"] == top:
            speed = r["pandas"] / r["tarquil"]
            out.append((f"`{r['text']}`, {size_label(r['size'])} rows, {top} threads: at "
                        f"least 2x pandas", f"{x(speed)}x", speed >= 2))
    return out


def pandas_table(R):
    rows = R.data.get("pandas")
    if not rows:
        return "pandas was not measured."
    return md_table(["expression", "rows", "threads", "pandas", "Tarquil", "speed-up",
                     "results"],
                    [[f"`{r['text']}`", size_label(r["size"]), str(r["threads"]),
                      ms(r["pandas"]), ms(r["tarquil"]), f"{x(r['pandas'] / r['tarquil'])}x",
                      "as pandas" if r["agree"] else "**different**"] for r in rows])
# What each target of `targets` asks and why, one line each, in the same order.
TARGET_NOTES = (
    "bandwidth: memory-bound expressions with every core should stream memory nearly as "
    "fast as the triad, the machine's practical limit.",
    "Numba: on the same expressions, faster than Numba's compiled parallel loop, the "
    "closest peer.",
    "one thread: blocks keep temporaries in cache, so one thread beats NumPy's passes "
    "over full-size temporaries, the result's allocation included.",
    "hand-fused loop: on one thread, chains of operations run as one loop per block, as "
    "fast as a C++ loop that computes the whole expression per element.",
    "compute-bound scaling: functions such as sin and exp should speed up nearly linearly "
    "with the threads.",
    "1e3 elements: the cost of a call through evaluate on tiny arrays stays close to "
    "NumPy's.",
    "1e4 elements and more: faster than NumPy in every case, size and thread count.",
    "extra memory: an evaluation needs its 1024-element blocks only, never full-size "
    "temporaries.",
)


# The targets that a quick run is expected to miss, and why.
QUICK_MISSES = (
    "bandwidth: a quick run measures it at 1e7 elements only, where a call lasts one to "
    "three milliseconds on all cores, so that the start of a parallel call and, for a new "
    "result, the first touch of its pages (which the triad, writing into an existing "
    "array, never pays) weigh against the streaming, and the figures vary from run to "
    "run; a full run adds 1e8.",
    "compute-bound scaling: measured at 1e6 elements, each of the threads computes a "
    "fraction of a millisecond, so the fixed cost of a parallel call (handing out the "
    "chunks, waiting for the last thread) takes a visible share; a full run measures it at "
    "larger sizes too.",
)


def targets_explained(R):
    found = targets(R)
    lines = ["Each target is a goal that Tarquil is built to reach on an idle machine. "
             '"met": every figure measured for it reaches it; "**missed**": at least one '
             'does not; "-": this run measured none (a quick run or a small --max-size '
             "leaves some out).", ""]
    lines += [f"- {note}" for note in TARGET_NOTES[:len(found)]]
    if R.data["settings"].get("quick"):
        lines += ["", "This is a quick run (at most 1e6 elements, 1e7 for the memory-bound "
                  "float64 cases, fewer samples, one thread and all): it is expected to "
                  "miss these targets, which a full run (`make bench`) also measures at "
                  "larger sizes:", ""]
        lines += [f"- {note}" for note in QUICK_MISSES]
    return "\n".join(lines)


def targets_table(R):
    rows = [[t, m, {True: "met", False: "**missed**", None: "-"}[ok]]
            for t, m, ok in targets(R) + pandas_targets(R)]
    return md_table(["target", "measured", ""], rows)


def load_warning(R):
    """A warning when other work ran on the machine: a load average before the run of
    a quarter of the cores or more, or afterwards clearly above what the run's own
    threads add (at most one per usable core)."""
    load = R.data["settings"].get("load_average")
    if not load:
        return None
    cores = R.data["machine"]["usable_cores"]
    before, after = load
    if before < max(1.0, cores / 4) and after < cores + max(1.0, cores / 4):
        return None
    return (f"**Warning: the machine was loaded** (load average {before} before the run "
            f"and {after} after it, on {cores} usable cores). Other work competed for the "
            "cores, so figures with many threads, and the targets measured with them, are "
            "lower than on an idle machine: repeat the run on an idle machine before "
            "judging them.")


def disagreements(R):
    bad = [a for a in R.data["agreement"] if not a["agree"]]
    if not bad:
        kinds = defaultdict(set)
        for a in R.data["agreement"]:
            kinds[a["how"].split(" (")[0]].add(R.cases[a["case"]]["text"])
        return ("Every result agrees with NumPy's: "
                + "; ".join(f"{k} for {', '.join(f'`{t}`' for t in sorted(v))}"
                            for k, v in sorted(kinds.items())) + ".")
    return md_table(["case", "n", "engine", "result", "largest relative difference"],
                    [[a["case"], size_label(a["size"]), a["engine"], a["mode"],
                      f"{a['worst']:.3g}" if a["worst"] is not None else "-"] for a in bad])


def markdown(data):
    R = Results(data)
    sections = [
        "# Tarquil benchmarks",
        machine_section(R),
        __doc__.split("\n\n", 2)[2].strip(),
        "## Targets\n\n" + targets_explained(R) + "\n\n" + targets_table(R),
        "## At the largest size of each case\n\n" + headline(R),
        "## Bandwidth limit: the triad (GB/s)\n\n" + triad_table(R),
        "## One thread against the hand-fused loop\n\n" + fused_table(R),
        "## Speed-up over NumPy by size\n\n" + size_tables(R),
        "## Thread counts (G elements/s)\n\n" + sweep_table(R),
        "## Per-call cost (one thread, new result)\n\n" + call_table(R),
        "## Extra memory of one evaluation\n\nPeak resident memory above the inputs and "
        "the result, in a fresh process per case and evaluator, "
        f"{R.all} threads.\n\n" + memory_table(R),
        "## pandas DataFrames (median ms; pandas in one thread)\n\n" + pandas_table(R),
        "## Numba compile time\n\n" + compile_table(R),
        "## Agreement with NumPy\n\n" + disagreements(R),
    ]
    sections += extra_tables(data)
    warning = load_warning(R)
    if warning:
        sections.insert(1, warning)
    if data.get("skipped"):
        sections.append("## Skipped for lack of memory\n\n" + ", ".join(
            f"{s['case']} at {size_label(s['size'])}" for s in data["skipped"]))
    return "\n\n".join(sections) + "\n"


def extra_tables(data):
    """The sections of the tables in TABLES that the run measured."""
    import importlib
    here = os.path.dirname(os.path.abspath(__file__))
    if here not in sys.path:  # run as a script with -P
        sys.path.insert(0, here)
    found = data.get("tables") or {}
    return [f"## {title}\n\n" + importlib.import_module(module).markdown(found[key])
            for key, module, title in TABLES if found.get(key)]


def summary(data):
    R = Results(data)
    warning = load_warning(R)
    return ("\n" + machine_section(R) + "\n\n" + (warning + "\n\n" if warning else "")
            + targets_table(R) + "\n\n" + headline(R) + "\n")


def write(data, directory, plots=True):
    path = os.path.join(directory, "bench.md")
    with open(path, "w") as f:
        f.write(markdown(data))
    written = [path]
    if plots:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            print("matplotlib is not installed: no plots", file=sys.stderr)
        else:
            here = os.path.dirname(os.path.abspath(__file__))
            if here not in sys.path:  # run as a script with -P
                sys.path.insert(0, here)
            from plots import make_plots
            written += make_plots(data, directory)
    return written



def main():
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "results", "bench.json")
    with open(path) as f:
        data = json.load(f)
    written = write(data, os.path.dirname(path) or ".")
    print(summary(data))
    print("written: " + ", ".join(written))


if __name__ == "__main__":
    main()
