"""NumPy's kernels: where NumPy runs a SIMD kernel, and the numpy tier and the default
rule against NumPy.

    python bench/numpy_kernels.py levels [--size 1000000]
    python bench/numpy_kernels.py tiers [--size 1000000] [--repeat 15]

`levels` times NumPy's ufunc of every function and type per element into an existing
output, with every dispatch target, with X86_V4 switched off and with X86_V3 switched
off too (NPY_DISABLE_CPU_FEATURES, in a process each), next to the C library's
function through the interpreter: a level at which NumPy is several times faster than
the C library is one where it dispatches a SIMD kernel. This is how the levels of
src/kernels/numpy_simd.def were found.

`tiers` times, on one thread into an existing output, every function with NumPy, with
the numpy tier and with the default rule, and prints each tier's speed as a multiple of
NumPy's (above 1: faster) with the kernel that the default takes.
"""

import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

UNARY = ["sin", "cos", "tan", "arcsin", "arccos", "arctan", "sinh", "cosh", "tanh", "arcsinh",
         "arccosh", "arctanh", "log", "log1p", "log10", "log2", "exp", "expm1", "sqrt", "absolute",
         "ceil", "floor", "trunc", "rint", "sign", "conjugate", "cbrt", "exp2", "square", "reciprocal"]
BINARY = ["arctan2", "hypot", "power", "fmod", "copysign", "nextafter", "maximum", "minimum",
          "fmax", "fmin", "logaddexp", "logaddexp2"]
RANGES = {"arcsin": (-1, 1), "arccos": (-1, 1), "arctanh": (-0.99, 0.99), "arccosh": (1, 100),
          "log": (0.01, 100), "log1p": (0, 100), "log10": (0.01, 100), "log2": (0.01, 100),
          "exp": (-80, 80), "expm1": (-80, 80), "exp2": (-100, 100), "sinh": (-80, 80),
          "cosh": (-80, 80), "power": (0.1, 10), "sqrt": (0, 100)}
LEVELS = {"all targets": "", "without X86_V4": "X86_V4 AVX512_ICL AVX512_SPR",
          "without X86_V3": "X86_V3 X86_V4 AVX512_ICL AVX512_SPR"}
# the interpreter's name of a NumPy function, and its funccodes key's letter per type
OURS = {"rint": "round", "power": "pow"}


def operand(name, dtype, rng, n):
    lo, hi = RANGES.get(name, (-10, 10))
    return rng.uniform(lo, hi, n).astype(dtype)


def best(f, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        f()
        times.append(time.perf_counter() - start)
    return min(times)


def numpy_times(size, repeat):
    """ns per element of NumPy's ufunc of every function and type present."""
    rng = np.random.default_rng(1)
    result = {}
    for dtype, t in ((np.float32, "f"), (np.float64, "d")):
        for name in UNARY + BINARY:
            f = getattr(np, name, None)
            if f is None:
                continue
            args = [operand(name, dtype, rng, size) for _ in range(1 if name in UNARY else 2)]
            out = np.empty(size, dtype)
            with np.errstate(all="ignore"):
                result[f"{name}_{t}"] = best(lambda: f(*args, out=out), repeat) / size * 1e9
    return result


def program_text(name):
    ours = OURS.get(name, name)
    if ours == "pow":
        return "a ** b"
    return f"{ours}(a, b)" if name in BINARY else f"{ours}(a)"


def tier_times(size, repeat, tiers):
    """ns per element of every function through the interpreter in each tier, one
    thread; missing where the package has no such function."""
    import tarquil
    tarquil.set_num_threads(1)
    rng = np.random.default_rng(1)
    result = {tier: {} for tier in tiers}
    for dtype, t in ((np.float32, "f"), (np.float64, "d")):
        for name in UNARY + BINARY:
            env = {"a": operand(name, dtype, rng, size), "b": operand(name, dtype, rng, size)}
            out = np.empty(size, dtype)
            text = program_text(name)
            with np.errstate(all="ignore"):
                try:
                    tarquil.evaluate(text, local_dict=env, out=out)
                except Exception:
                    continue
                for tier in tiers:
                    with tarquil.vector_math(tier):
                        result[tier][f"{name}_{t}"] = best(
                            lambda: tarquil.evaluate(text, local_dict=env, out=out), repeat) / size * 1e9
    return result


def levels(args):
    here = os.path.abspath(__file__)
    table = {}
    for label, disabled in LEVELS.items():
        env = dict(os.environ, NPY_DISABLE_CPU_FEATURES=disabled)
        out = subprocess.run([sys.executable, here, "_numpy", "--size", str(args.size), "--repeat",
                              str(args.repeat)], env=env, capture_output=True, text=True, check=True)
        table[label] = json.loads(out.stdout)
    libm = tier_times(args.size, args.repeat, [False])[False]
    print(f"{'function':14s}" + "".join(f"{k:>16s}" for k in LEVELS) + f"{'C library':>12s}   (ns per element)")
    for key in table["all targets"]:
        row = "".join(f"{table[k][key]:16.2f}" for k in LEVELS)
        print(f"{key:14s}{row}{libm.get(key, float('nan')):12.2f}")


def tiers(args):
    import tarquil
    base = numpy_times(args.size, args.repeat)
    ours = tier_times(args.size, args.repeat, [True, "numpy"])
    kernels = tarquil.vector_math_kernels()
    print(f"{'function':14s}{'NumPy ns':>10s}{'numpy tier':>12s}{'default':>10s}  default kernel"
          "   (speed as a multiple of NumPy's)")
    for key, ns in base.items():
        name, t = key.rsplit("_", 1)
        ours_key = f"{OURS.get(name, name)}_{t * (2 if name in UNARY else 3)}"
        a, b = ours["numpy"].get(key), ours[True].get(key)
        if a is None:
            continue
        print(f"{key:14s}{ns:10.2f}{ns / a:12.2f}{ns / b:10.2f}  {kernels.get(ours_key, 'composed')}")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("what", choices=["levels", "tiers", "_numpy"])
    p.add_argument("--size", type=int, default=10**6)
    p.add_argument("--repeat", type=int, default=15)
    args = p.parse_args()
    if args.what == "_numpy":
        print(json.dumps(numpy_times(args.size, args.repeat)))
    elif args.what == "levels":
        levels(args)
    else:
        tiers(args)


if __name__ == "__main__":
    main()
