"""Native code against the interpreter and against Numba loops written by hand: 1e7
elements into `out=`, on one thread (Numba's @njit loop) and on all cores (its
`prange` loop), medians of interleaved runs; Tarquil's calls are ordinary calls of a
compiled expression, with native code on (once made) and off. Then calls of 1e3
elements (native code must not make them slower), the compile latency of every
kernel after LLVM is started (timed apart) and the memory of cached kernels.

    python bench/bench_native.py [--size 1e7] [--repeats 11] [--threads N] [--quick]
"""

import argparse
import os
import statistics
import sys
from time import perf_counter

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

# (text, input types, the loop body over element i, written as a Numba user would)
CASES = [
    ("((((3.1*x + 2.2)*x - 1.3)*x + 0.4)*x - 5.5)*x + 0.6", {"x": "f8"},
     "((((3.1 * x[i] + 2.2) * x[i] - 1.3) * x[i] + 0.4) * x[i] - 5.5) * x[i] + 0.6"),
    ("abs(x - y) / (abs(x) + abs(y) + 1e-9)", {"x": "f8", "y": "f8"},
     "abs(x[i] - y[i]) / (abs(x[i]) + abs(y[i]) + 1e-9)"),
    ("(x > 0) & (y < 0.5) | (x*y > 1)", {"x": "f8", "y": "f8"},
     "((x[i] > 0) & (y[i] < 0.5)) | (x[i] * y[i] > 1)"),
    ("where(x > y, x*x - y, where(z > 0, z*y, x + 1.5))", {"x": "f8", "y": "f8", "z": "f8"},
     "x[i] * x[i] - y[i] if x[i] > y[i] else (z[i] * y[i] if z[i] > 0 else x[i] + 1.5)"),
    ("i32*xf + 1.0", {"i32": "i4", "xf": "f4"},
     "np.float32(i32[i]) * xf[i] + np.float32(1.0)"),
    ("i64*3 + (i64 ^ 12345) - abs(i64)", {"i64": "i8"},
     "i64[i] * 3 + (i64[i] ^ 12345) - abs(i64[i])"),
    ("maximum(minimum(x*y, 1.0), -1.0) + z", {"x": "f8", "y": "f8", "z": "f8"},
     "max(min(x[i] * y[i], 1.0), -1.0) + z[i]"),
    ("sqrt(x*x + y*y + z*z)", {"x": "f8", "y": "f8", "z": "f8"},
     "np.sqrt(x[i] * x[i] + y[i] * y[i] + z[i] * z[i])"),
    ("where(a > b, a, 2*b)", {"a": "f8", "b": "f8"}, "a[i] if a[i] > b[i] else 2 * b[i]"),
    ("a*b + c", {"a": "f8", "b": "f8", "c": "f8"}, "a[i] * b[i] + c[i]"),
    # and more of our own: float32, integers, mixed types, deep where chains, chained
    # comparisons
    ("((2.5*x - 1.25)*x + 0.5)*x - 3.0", {"x": "f4"},
     "((np.float32(2.5) * x[i] - np.float32(1.25)) * x[i] + np.float32(0.5)) * x[i] - np.float32(3.0)"),
    ("sqrt(x*x + y*y)", {"x": "f4", "y": "f4"}, "np.sqrt(x[i] * x[i] + y[i] * y[i])"),
    ("maximum(abs(x), abs(y)) - minimum(x, y)", {"x": "f4", "y": "f4"},
     "max(abs(x[i]), abs(y[i])) - min(x[i], y[i])"),
    ("i32*7 + (i32 & 1023) - (i32 | 5)", {"i32": "i4"},
     "i32[i] * np.int32(7) + (i32[i] & np.int32(1023)) - (i32[i] | np.int32(5))"),
    ("(i64 & 255) | (j64 ^ 7)", {"i64": "i8", "j64": "i8"}, "(i64[i] & 255) | (j64[i] ^ 7)"),
    ("i64*0.5 + x", {"i64": "i8", "x": "f8"}, "np.float64(i64[i]) * 0.5 + x[i]"),
    ("(i32 > 10) | (i64 < -5)", {"i32": "i4", "i64": "i8"}, "(i32[i] > 10) | (i64[i] < -5)"),
    ("where(x > 0.5, 1.0, where(x > 0.0, 2.0, where(x > -0.5, 3.0, where(x > -1.0, 4.0, 5.0))))",
     {"x": "f8"},
     "1.0 if x[i] > 0.5 else (2.0 if x[i] > 0.0 else (3.0 if x[i] > -0.5 else "
     "(4.0 if x[i] > -1.0 else 5.0)))"),
    ("(x > y) & (y > z) | (x < -1) & ~(z > 2)", {"x": "f8", "y": "f8", "z": "f8"},
     "((x[i] > y[i]) & (y[i] > z[i])) | ((x[i] < -1) & ~(z[i] > 2))"),
    ("x*y + y*z + z*x - x*y*z", {"x": "f8", "y": "f8", "z": "f8"},
     "x[i] * y[i] + y[i] * z[i] + z[i] * x[i] - x[i] * y[i] * z[i]"),
    ("floor(x*4.0)/4.0 + ceil(y)", {"x": "f8", "y": "f8"},
     "np.floor(x[i] * 4.0) / 4.0 + np.ceil(y[i])"),
]

FUSED = {"where(a > b, a, 2*b)", "a*b + c"}


def numba_loops(types, body):
    """The case's loop as a Numba user writes it: @njit over range, and parallel=True
    over prange."""
    from numba import njit, prange   # noqa: F401  (named by the loops' source)
    args = ", ".join(types)
    source = (f"def serial({args}, out):\n    for i in range(out.shape[0]):\n        out[i] = {body}\n"
              f"def parallel({args}, out):\n    for i in prange(out.shape[0]):\n        out[i] = {body}\n")
    scope = {"np": np, "prange": prange}
    exec(compile(source, "<numba loops>", "exec"), scope)   # the bench's own constant text
    return njit(scope["serial"]), njit(parallel=True)(scope["parallel"])


def inputs(types, size, rng):
    out = {}
    for name, t in types.items():
        if t[0] == "i":
            out[name] = rng.integers(-1000, 1000, size).astype(t)
        else:
            out[name] = rng.standard_normal(size).astype(t)
    return out


def medians(runs, repeats):
    """Median seconds per call of each run, interleaved (common.interleaved: every
    sample a loop of calls of about 10 ms, started in a quiet process, so that neither
    the wake-up of sleeping workers nor a peer's threads still spinning after its last
    loop is what a sample times)."""
    import common
    found = common.interleaved(runs, repeats, target=0.01)
    return {k: v[0] for k, v in found.items()}


def measure(size=10_000_000, repeats=11, threads=None, quick=False, progress=None, cases=None):
    """The table's figures: {"size", "threads", "llvm_ms", "rows", "compile_ms",
    "compile_ops", "cache_kib"}, a row per case with the median seconds of native code,
    the interpreter and Numba on one thread and on `threads`, the compile latency, and
    the interpreter's time over native code's on calls of 1e3 elements."""
    import numba

    import common
    import tarquil
    from tarquil.compiler import native
    from tarquil.runtime import native as requests

    threads = threads or common.usable_cores()
    cases = cases or (CASES[:10] if quick else CASES)
    rng = np.random.default_rng(0)
    start = perf_counter()
    if not native.available():
        return {"unavailable": native.unavailable_reason()}
    data = {"size": size, "threads": threads, "repeats": repeats,
            "llvm_ms": 1e3 * (perf_counter() - start), "rows": []}
    # a 20-operation expression, for the compile latency target and the cache's memory
    text = " + ".join(f"x*{k}.5" for k in range(10))
    code = tarquil.compile(text, {"x": "f8"})._code
    # the memory of the cached code: what each of as many kernels as the cache holds
    # adds, one constant apart, after a few made before (LLVM's memory of its own) and
    # with none evicted (a freed kernel's memory would serve the next)
    native.clear_cache()
    bound = native.cache_info()[1]
    previous = native.set_cache_size(2 * bound)

    def kernel(k):
        native.compile_program(code.signature, code.tempsig, code.program, tuple(code.constants[:-1]) + (k + 0.25,))
    for k in range(4):
        kernel(-k - 1)
    before = resident()
    for k in range(bound):
        kernel(k)
    data["cache_kib"] = (resident() - before) / bound / 1024
    data["cache_bound"] = bound
    native.set_cache_size(previous)
    native.clear_cache()
    # the compile latency
    latencies = []
    for _ in range(5):
        native.clear_cache()
        t0 = perf_counter()
        native.compile_program(code.signature, code.tempsig, code.program, code.constants)
        latencies.append(perf_counter() - t0)
    data["compile_ms"] = 1e3 * statistics.median(latencies)
    data["compile_ops"] = len(code.program) // 4
    native.clear_cache()
    saved = tarquil.get_num_threads()
    try:
        for text, types, body in cases:
            if progress:
                progress(text)
            data["rows"].append(_case(text, types, body, size, repeats, threads, rng,
                                      numba, tarquil, native, requests))
    finally:
        tarquil.set_num_threads(saved)
    native.clear_cache()
    return data


def _case(text, types, body, size, repeats, threads, rng, numba, tarquil, native, requests):
    serial, parallel = numba_loops(types, body)
    expr = tarquil.compile(text, types)
    code = expr._code
    args = inputs(types, size, rng)
    ordered = [args[n] for n in expr.input_names]
    numba_args = [args[n] for n in types]
    native.clear_cache()
    t0 = perf_counter()
    kernel = native.compile_program(code.signature, code.tempsig, code.program, code.constants)
    row = {"text": text, "compile_ms": 1e3 * (perf_counter() - t0), "fused": text in FUSED}
    if kernel is None:
        return row
    outs = {k: np.empty(size, expr.result_type) for k in ("native", "interp", "numba", "prange")}
    tarquil.set_num_threads(1)
    expr(*ordered, out=outs["native"])
    requests.wait()

    def run_native():
        expr(*ordered, out=outs["native"])

    def run_interp():
        with tarquil.native_code(False):
            expr(*ordered, out=outs["interp"])

    for count, key, loop in ((1, "numba", serial), (threads, "prange", parallel)):
        tarquil.set_num_threads(count)
        numba.set_num_threads(count)
        out = outs[key]
        m = medians({"native": run_native, "interp": run_interp,
                     key: lambda: loop(*numba_args, out)}, repeats)
        row[str(count) if count == 1 else "all"] = m
    row["same_bits"] = bool(np.array_equal(outs["native"].view(np.uint8), outs["interp"].view(np.uint8)))
    # calls of 1e3 elements, one thread: native code against the interpreter
    tarquil.set_num_threads(1)
    few = [a[:1000] for a in ordered]
    out_few = np.empty(1000, expr.result_type)

    def few_native():
        for _ in range(200):
            expr(*few, out=out_few)

    def few_interp():
        with tarquil.native_code(False):
            for _ in range(200):
                expr(*few, out=out_few)
    m = medians({"native": few_native, "interp": few_interp}, repeats)
    row["small_ratio"] = m["interp"] / m["native"]
    return row


def markdown(data):
    if "unavailable" in data:
        return f"Native code was not measured: {data['unavailable']}."
    size, threads = data["size"], data["threads"]
    lines = [f"{size:.0e} elements into `out=`, medians of {data['repeats']} interleaved runs. "
             f"Ratios are the peer's time over native code's (above 1: native code is faster); "
             f"the interpreter's ratio is the same peer's time over the interpreter's.", "",
             "| expression | compile ms | 1 thread: native ms | Numba / native | Numba / interpreter "
             f"| {threads} threads: native ms | prange / native | prange / interpreter "
             "| 1e3 elements: interpreter / native |",
             "|---|---|---|---|---|---|---|---|---|"]
    for r in data["rows"]:
        if "1" not in r:
            lines.append(f"| `{r['text']}` | not compiled | | | | | | | |")
            continue
        one, many = r["1"], r["all"]
        flag = "" if r["same_bits"] else " (bits differ)"
        lines.append(
            f"| `{r['text']}`{flag} | {r['compile_ms']:.1f} | {1e3 * one['native']:.2f} | "
            f"{one['numba'] / one['native']:.2f} | {one['numba'] / one['interp']:.2f} | "
            f"{1e3 * many['native']:.2f} | {many['prange'] / many['native']:.2f} | "
            f"{many['prange'] / many['interp']:.2f} | {r['small_ratio']:.2f} |")
    rows = [r for r in data["rows"] if "1" in r]
    if rows:
        low1 = min(rows, key=lambda r: r["1"]["numba"] / r["1"]["native"])
        lowall = min(rows, key=lambda r: r["all"]["prange"] / r["all"]["native"])
        lines += ["", f"Lowest ratio on 1 thread: {low1['1']['numba'] / low1['1']['native']:.2f} "
                      f"(`{low1['text']}`); on {threads} threads: "
                      f"{lowall['all']['prange'] / lowall['all']['native']:.2f} (`{lowall['text']}`). "
                      f"Targets: at least 0.95 (1.0 for the fused shapes) on one thread and 0.95 on all cores."]
    lines += ["", f"LLVM started in {data['llvm_ms']:.0f} ms (once per process). Compile latency of a "
                  f"{data['compile_ops']}-instruction expression: {data['compile_ms']:.1f} ms (target: 20 ms). "
                  f"Cached kernels: {data['cache_kib']:.0f} KiB each, at most {data['cache_bound']}."]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=float, default=1e7)
    parser.add_argument("--repeats", type=int, default=11)
    parser.add_argument("--threads", type=int, default=None)
    parser.add_argument("--quick", action="store_true", help="the first ten cases, five repeats")
    opts = parser.parse_args()
    data = measure(int(opts.size), 5 if opts.quick else opts.repeats, opts.threads, opts.quick,
                   progress=lambda text: print(f"native: {text}", file=sys.stderr, flush=True))
    print(markdown(data))


def resident():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmRSS:"))


if __name__ == "__main__":
    main()
