"""Native kernels (tarquil.compiler.native) against the interpreter and a Numba @njit
loop written by hand, one thread, 1e7 elements into `out=`, medians of interleaved runs;
and the compile latency of each kernel (after LLVM is started, which is timed apart).

    python bench/bench_native.py [--size 1e7] [--repeats 15]

The native kernel is called directly (through ctypes, on the whole arrays): the engine
does not call it yet.
"""

import argparse
import ctypes
import os
import statistics
import sys
from time import perf_counter

import numpy as np
from numba import njit

import tarquil
from tarquil.compiler import native

KERNEL = ctypes.CFUNCTYPE(None, ctypes.c_int64, ctypes.c_void_p, ctypes.c_void_p)


@njit(cache=False)
def _poly(x, out):
    for i in range(out.shape[0]):
        out[i] = ((((3.1 * x[i] + 2.2) * x[i] - 1.3) * x[i] + 0.4) * x[i] - 5.5) * x[i] + 0.6


@njit(cache=False)
def _relative(x, y, out):
    for i in range(out.shape[0]):
        out[i] = abs(x[i] - y[i]) / (abs(x[i]) + abs(y[i]) + 1e-9)


@njit(cache=False)
def _logic(x, y, out):
    for i in range(out.shape[0]):
        out[i] = ((x[i] > 0) & (y[i] < 0.5)) | (x[i] * y[i] > 1)


@njit(cache=False)
def _wheres(x, y, z, out):
    for i in range(out.shape[0]):
        out[i] = x[i] * x[i] - y[i] if x[i] > y[i] else (z[i] * y[i] if z[i] > 0 else x[i] + 1.5)


@njit(cache=False)
def _mixed(i32, xf, out):
    for i in range(out.shape[0]):
        out[i] = np.float32(i32[i]) * xf[i] + np.float32(1.0)


@njit(cache=False)
def _ints(i64, out):
    for i in range(out.shape[0]):
        out[i] = i64[i] * 3 + (i64[i] ^ 12345) - abs(i64[i])


@njit(cache=False)
def _clip(x, y, z, out):
    for i in range(out.shape[0]):
        out[i] = max(min(x[i] * y[i], 1.0), -1.0) + z[i]


@njit(cache=False)
def _norm(x, y, z, out):
    for i in range(out.shape[0]):
        out[i] = np.sqrt(x[i] * x[i] + y[i] * y[i] + z[i] * z[i])


@njit(cache=False)
def _select(a, b, out):
    for i in range(out.shape[0]):
        out[i] = a[i] if a[i] > b[i] else 2 * b[i]


@njit(cache=False)
def _abc(a, b, c, out):
    for i in range(out.shape[0]):
        out[i] = a[i] * b[i] + c[i]


CASES = [
    ("((((3.1*x + 2.2)*x - 1.3)*x + 0.4)*x - 5.5)*x + 0.6", {"x": "f8"}, _poly),
    ("abs(x - y) / (abs(x) + abs(y) + 1e-9)", {"x": "f8", "y": "f8"}, _relative),
    ("(x > 0) & (y < 0.5) | (x*y > 1)", {"x": "f8", "y": "f8"}, _logic),
    ("where(x > y, x*x - y, where(z > 0, z*y, x + 1.5))", {"x": "f8", "y": "f8", "z": "f8"}, _wheres),
    ("i32*xf + 1.0", {"i32": "i4", "xf": "f4"}, _mixed),
    ("i64*3 + (i64 ^ 12345) - abs(i64)", {"i64": "i8"}, _ints),
    ("maximum(minimum(x*y, 1.0), -1.0) + z", {"x": "f8", "y": "f8", "z": "f8"}, _clip),
    ("sqrt(x*x + y*y + z*z)", {"x": "f8", "y": "f8", "z": "f8"}, _norm),
    ("where(a > b, a, 2*b)", {"a": "f8", "b": "f8"}, _select),
    ("a*b + c", {"a": "f8", "b": "f8", "c": "f8"}, _abc),
]


def inputs(types, size, rng):
    out = {}
    for name, t in types.items():
        if t[0] == "i":
            out[name] = rng.integers(-1000, 1000, size).astype(t)
        else:
            out[name] = rng.standard_normal(size).astype(t)
    return out


def native_call(kernel, code, args, out):
    arrays = [out] + [args[slot.name] for slot in code.slots]
    ptrs = (ctypes.c_void_p * len(arrays))(*[a.ctypes.data for a in arrays])
    steps = (ctypes.c_int64 * len(arrays))(*[a.strides[0] for a in arrays])
    fn = KERNEL(kernel._address)
    return lambda: fn(out.shape[0], ptrs, steps)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=float, default=1e7)
    parser.add_argument("--repeats", type=int, default=15)
    opts = parser.parse_args()
    size = int(opts.size)
    rng = np.random.default_rng(0)
    tarquil.set_num_threads(1)
    start = perf_counter()
    if not native.available():
        sys.exit(f"no native code: {native.unavailable_reason()}")
    print(f"LLVM started in {1e3 * (perf_counter() - start):.1f} ms")
    print(f"{'expression':54} {'ops':>3} {'compile':>8} {'native':>8} {'interp':>8} {'numba':>8}"
          f" {'nat/nb':>7} {'int/nb':>7}")
    for text, types, loop in CASES:
        expr = tarquil.compile(text, types)
        code = expr._code
        args = inputs(types, size, rng)
        native.clear_cache()
        t0 = perf_counter()
        kernel = native.compile_program(code.signature, code.tempsig, code.program, code.constants)
        latency = perf_counter() - t0
        if kernel is None:
            print(f"{text:54} not compiled")
            continue
        out_native = np.empty(size, expr.result_type)
        out_interp = np.empty(size, expr.result_type)
        out_numba = np.empty(size, expr.result_type)
        run_native = native_call(kernel, code, args, out_native)
        ordered = [args[n] for n in expr.input_names]

        def run_interp():
            expr(*ordered, out=out_interp)

        def run_numba():
            loop(*[args[n] for n in types], out_numba)

        runs = {"native": run_native, "interp": run_interp, "numba": run_numba}
        for fn in runs.values():
            fn()
        times = {k: [] for k in runs}
        for _ in range(opts.repeats):
            for k, fn in runs.items():
                t = perf_counter()
                fn()
                times[k].append(perf_counter() - t)
        med = {k: statistics.median(v) for k, v in times.items()}
        same = np.array_equal(out_native.view(np.uint8), out_interp.view(np.uint8))
        ops = len(code.program) // 4
        print(f"{text:54} {ops:3d} {1e3 * latency:6.1f}ms {1e3 * med['native']:6.2f}ms "
              f"{1e3 * med['interp']:6.2f}ms {1e3 * med['numba']:6.2f}ms "
              f"{med['numba'] / med['native']:7.2f} {med['numba'] / med['interp']:7.2f}"
              f"{'' if same else '  (bits differ)'}")
    # a 20-operation expression, for the compile latency target
    text = " + ".join(f"x*{k}.5" for k in range(10))
    expr = tarquil.compile(text, {"x": "f8"})
    code = expr._code
    native.clear_cache()
    t0 = perf_counter()
    native.compile_program(code.signature, code.tempsig, code.program, code.constants)
    print(f"compile latency, {len(code.program) // 4} instructions: {1e3 * (perf_counter() - t0):.1f} ms")
    # the memory of the cached code: 100 kernels of that program, one constant apart
    native.clear_cache()
    before = resident()
    for k in range(100):
        native.compile_program(code.signature, code.tempsig, code.program, tuple(code.constants[:-1]) + (k + 0.25,))
    print(f"cache: {(resident() - before) / 100 / 1024:.0f} KiB per kernel of {len(code.program) // 4} "
          f"instructions (resident memory, 100 kernels)")


def resident():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmRSS:"))


if __name__ == "__main__":
    os.environ.setdefault("NUMBA_NUM_THREADS", "1")
    main()
