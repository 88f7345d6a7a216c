"""Accuracy of the vector-math tiers against mpmath.

    python bench/vector_accuracy.py [--points 100000] [--tiers off,on,fast] [--jobs N]
                                    [--functions sin,exp,...] [--markdown]

For every vectorised function and for float32 and float64, `--points` operands spread
over the function's domain: uniform over the usual range, near the zeros and poles,
near multiples of pi/2 and at large arguments for the trigonometric functions,
subnormals, and the overflow and underflow edges of exp, pow and the hyperbolic
functions. Each tier (off: the C library; on: the default rule, the package's default;
sleef: SLEEF's kernels; numpy: NumPy's loops; fast: libmvec) evaluates them through
tarquil.evaluate; mpmath gives the exact
values at 160 bits, kept as the value rounded to double and the rest in units of the
double ulp (so that the rest survives in the subnormal range). The table gives the
largest error in units in the last place of the exact value, next to the bound the
accurate tier must meet. A result that should be NaN and is not, or the other way round,
or a wrong infinity, counts as an infinite error.
The mpmath work runs on `--jobs` processes (default: the usable cores).
"""

import argparse
import math
import os
import sys
from multiprocessing import Pool

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import cpu_model, usable_cores  # noqa: E402

import tarquil  # noqa: E402

# The bounds of the accurate tier in ulp: (float64, float32).
BOUNDS = {
    "sin": (1, 2), "cos": (1, 2), "tan": (1, 4), "arcsin": (1, 4), "arccos": (1, 3),
    "arctan": (1, 3), "sinh": (1, 2), "cosh": (1, 3), "tanh": (2, 2), "arcsinh": (1, 2),
    "arccosh": (1, 2), "arctanh": (1, 2), "log": (1, 4), "log1p": (1, 2), "log10": (1, 4),
    "log2": (1, 3), "exp": (1, 3), "expm1": (1, 3), "arctan2": (1, 1), "hypot": (1, 1),
    "power": (1, 1),
}
BINARY = {"arctan2", "hypot", "power"}
TEXT = {"arctan2": "arctan2(a, b)", "hypot": "hypot(a, b)", "power": "a**b"}
TIERS = {"off": False, "on": True, "fast": "fast", "sleef": "sleef", "numpy": "numpy"}


def _mp_function(name):
    import mpmath as mp
    return {
        "sin": mp.sin, "cos": mp.cos, "tan": mp.tan, "arcsin": mp.asin, "arccos": mp.acos,
        "arctan": mp.atan, "sinh": mp.sinh, "cosh": mp.cosh, "tanh": mp.tanh,
        "arcsinh": mp.asinh, "arccosh": mp.acosh, "arctanh": mp.atanh, "log": mp.log,
        "log1p": mp.log1p, "log10": mp.log10, "log2": lambda x: mp.log(x, 2), "exp": mp.exp,
        "expm1": mp.expm1, "arctan2": mp.atan2, "hypot": mp.hypot, "power": mp.power,
    }[name]


def _exact(task):
    """Exact values of `name` at the operand rows, as (hi, frac, e): hi the value rounded
    to double, e its binade (floor of log2 of its magnitude, at least -1022) and frac
    the rest, exact value - hi, in units of 2**(e - 52) (the double ulp there, so that
    the rest is kept in the subnormal range too). hi is NaN where the function is not
    real there and +-inf where it is infinite or overflows."""
    name, columns = task
    import mpmath as mp
    mp.mp.prec = 160
    f = _mp_function(name)
    n = len(columns[0])
    hi, frac, binade = np.empty(n), np.zeros(n), np.zeros(n)
    for k, args in enumerate(zip(*columns)):
        if any(math.isnan(v) for v in args):
            hi[k] = math.nan
            continue
        try:
            y = f(*(mp.mpf(v) for v in args))
        except (ValueError, ZeroDivisionError):
            hi[k] = math.nan
            continue
        if isinstance(y, mp.mpc):
            if y.imag != 0:
                hi[k] = math.nan
                continue
            y = y.real
        if mp.isinf(y) or mp.isnan(y):
            hi[k] = float(y)
            continue
        h = float(y)
        hi[k] = h
        if y != 0 and math.isfinite(h):
            e = max(int(mp.frexp(y)[1]) - 1, -1022)
            binade[k] = e
            frac[k] = float((y - mp.mpf(h)) / mp.ldexp(1, e - 52))
        else:
            binade[k] = -1022
    return hi, frac, binade


# ---------------------------------------------------------------------------------------
# operands

def _near(values, dtype, rng, spread=3):
    """Values and their representable neighbours up to `spread` steps away."""
    values = np.asarray(values, dtype=dtype)
    ints = values.view(np.int64 if dtype == np.float64 else np.int32)
    steps = rng.integers(-spread, spread + 1, values.size).astype(ints.dtype)
    return (ints + steps).view(dtype)


def _logspace(rng, lo, hi, n, signs=True):
    x = 10.0 ** rng.uniform(lo, hi, n)
    return x * rng.choice([-1.0, 1.0], n) if signs else x


def operands(name, dtype, n, rng):
    """`n` operand rows for `name` (a tuple of one or two arrays of `dtype`)."""
    f64 = dtype == np.float64
    fi = np.finfo(dtype)
    tiny = float(fi.smallest_subnormal)
    top = 307 if f64 else 37
    exp_top = 709.78 if f64 else 88.72
    exp_low = -745.1 if f64 else -103.97
    sub = rng.choice([-1, 1], n // 10) * rng.integers(1, 2**20, n // 10) * tiny
    wide = _logspace(rng, -top, top, n // 10)
    if name in ("sin", "cos", "tan"):
        parts = [rng.uniform(-10, 10, n // 2), wide, sub,
                 _near(rng.integers(-10**6, 10**6, n // 5) * (math.pi / 2), dtype, rng),
                 _near(rng.integers(-20, 20, n // 10) * (math.pi / 2), dtype, rng, 50)]
    elif name in ("arcsin", "arccos", "arctanh"):
        parts = [rng.uniform(-1, 1, n // 2), _near(rng.choice([-1.0, 1.0], n // 5), dtype, rng, 1000),
                 _near(np.zeros(n // 10), dtype, rng, 1000), sub, rng.uniform(-2, 2, n // 10)]
    elif name == "arccosh":
        parts = [rng.uniform(1, 10, n // 2), _near(np.ones(n // 5), dtype, rng, 1000),
                 _logspace(rng, 0, top, n // 5, False), rng.uniform(-1, 1, n // 10)]
    elif name in ("arctan", "arcsinh"):
        parts = [rng.uniform(-10, 10, n // 2), wide, sub, _near(np.zeros(n // 10), dtype, rng, 1000)]
    elif name in ("log", "log10", "log2"):
        parts = [rng.uniform(0, 10, n // 2), _logspace(rng, -top, top, n // 5, False),
                 _near(np.ones(n // 10), dtype, rng, 1000), np.abs(sub), rng.uniform(-1, 0, n // 10)]
    elif name == "log1p":
        parts = [rng.uniform(-1, 10, n // 2), _logspace(rng, -top, top, n // 5, False),
                 _near(-np.ones(n // 10), dtype, rng, 1000), sub, _near(np.zeros(n // 10), dtype, rng, 1000)]
    elif name in ("exp", "expm1"):
        parts = [rng.uniform(-10, 10, n // 2), rng.uniform(exp_top - 3, exp_top + 1, n // 10),
                 rng.uniform(exp_low - 1, exp_low + 40, n // 10), _logspace(rng, -top, 3, n // 5), sub]
    elif name in ("sinh", "cosh", "tanh"):
        edge = exp_top + math.log(2)
        parts = [rng.uniform(-10, 10, n // 2), rng.uniform(edge - 3, edge + 1, n // 10) * rng.choice([-1, 1], n // 10),
                 _logspace(rng, -top, 3, n // 5), sub, rng.uniform(-25, 25, n // 10)]
    elif name in ("arctan2", "hypot"):
        a = np.concatenate([rng.uniform(-10, 10, n // 2), wide, sub,
                            _logspace(rng, -top, top, n - n // 2 - 2 * (n // 10))])
        b = np.concatenate([rng.uniform(-10, 10, n // 2), _logspace(rng, -top, top, n // 10), wide,
                            _logspace(rng, -top, top, n - n // 2 - 2 * (n // 10))])
        a, b = a[:n], rng.permutation(b)[:n]
        return a.astype(dtype), b.astype(dtype)
    elif name == "power":
        q = n // 8
        big = 1024 if f64 else 128
        low = 1074 if f64 else 149
        bases = [_logspace(rng, -30, 30, 2 * q, False), rng.uniform(0, 10, 2 * q),
                 1 + rng.uniform(-1e-6, 1e-6, q), rng.uniform(1.5, 2.5, q), rng.uniform(1.5, 2.5, q),
                 -rng.uniform(0, 10, n - 7 * q)]
        exps = [rng.uniform(-10, 10, 2 * q), rng.uniform(-60, 60, 2 * q), rng.uniform(-1e6, 1e6, q),
                rng.uniform(big / 1.4 - 1, big / 1.3 + 1, q), -rng.uniform(low / 1.4, low / 1.3, q),
                np.where(rng.random(n - 7 * q) < 0.5, rng.integers(-40, 40, n - 7 * q),
                         rng.uniform(-40, 40, n - 7 * q))]
        return np.concatenate(bases).astype(dtype), np.concatenate(exps).astype(dtype)
    else:
        raise ValueError(name)
    x = np.concatenate([p.astype(dtype) for p in parts])
    if x.size < n:
        x = np.concatenate([x, rng.uniform(-1, 1, n - x.size).astype(dtype)])
    return (x[:n],)


# ---------------------------------------------------------------------------------------
# errors

def ulp_errors(result, hi, frac, binade, dtype):
    """Errors of `result` in ulp of the exact values (as _exact gives them), the ulp
    taken in the exact value's binade."""
    fi = np.finfo(dtype)
    r = result.astype(np.float64)
    with np.errstate(over="ignore"):
        rounded = hi.astype(dtype).astype(np.float64)  # the correctly rounded value (nearly)
    err = np.zeros(r.size)
    nan_r, nan_e = np.isnan(r), np.isnan(hi)
    err[nan_r != nan_e] = np.inf
    both = ~nan_r & ~nan_e
    inf_e = both & np.isinf(rounded)
    err[inf_e & (r != rounded)] = np.inf
    fin = both & ~np.isinf(rounded)
    e = np.maximum(binade, fi.minexp)
    ulp = np.ldexp(1.0, (e - fi.nmant).astype(int))
    ulp64 = np.ldexp(1.0, (binade - 52).astype(int))
    top = float(fi.max)
    with np.errstate(invalid="ignore", over="ignore"):
        inf_r = fin & np.isinf(r)
        over = (top - np.abs(hi) + ulp) / ulp
        # (r - hi) is exact where r is near hi; the rest is frac double ulps
        plain = np.abs((r - hi) / ulp - frac * (ulp64 / ulp))
    err[fin & ~inf_r] = plain[fin & ~inf_r]
    err[inf_r] = over[inf_r]
    return err


def evaluate(name, tier, columns):
    text = TEXT.get(name, f"{name}(a)")
    names = dict(zip("ab", columns))
    with tarquil.vector_math(TIERS[tier]), np.errstate(all="ignore"):
        return tarquil.evaluate(text, local_dict=names)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--points", type=int, default=100_000)
    ap.add_argument("--tiers", default="off,on,fast")
    ap.add_argument("--jobs", type=int, default=usable_cores())
    ap.add_argument("--functions", default=",".join(BOUNDS))
    ap.add_argument("--markdown", action="store_true", help="print the table as Markdown")
    args = ap.parse_args()
    tiers = args.tiers.split(",")
    names = args.functions.split(",")

    functions = tarquil.interpreter._vector_math_functions("sleef")
    sources = sorted({"libmvec " + s[:5] if s.startswith("_ZGV") else "SLEEF " + s.rsplit("_", 1)[-1]
                      for s in functions.values()})
    print(f"{cpu_model()}; {args.points} points per function and type; "
          f"sleef tier: {', '.join(sources)}",
          flush=True)
    rows = []
    with Pool(args.jobs) as pool:
        for name in names:
            for dtype in (np.float64, np.float32):
                rng = np.random.default_rng(sum(map(ord, name)) + dtype().itemsize)
                cols = operands(name, dtype, args.points, rng)
                chunks = np.array_split(np.arange(args.points), args.jobs * 4)
                parts = pool.map(_exact, [(name, [c[idx].astype(np.float64).tolist() for c in cols])
                                          for idx in chunks])
                hi, frac, binade = (np.concatenate([p[j] for p in parts]) for j in range(3))
                errs = {}
                for tier in tiers:
                    errs[tier] = float(np.max(ulp_errors(evaluate(name, tier, cols), hi, frac, binade, dtype)))
                bound = BOUNDS[name][0 if dtype == np.float64 else 1]
                rows.append((name, np.dtype(dtype).name, bound, errs))
                print(f"{name:8s} {np.dtype(dtype).name:8s} bound {bound}  "
                      + "  ".join(f"{t} {errs[t]:.4f}" for t in tiers), flush=True)
    if args.markdown:
        print()
        print("| function | type | bound | " + " | ".join(tiers) + " |")
        print("|---|---|---|" + "---|" * len(tiers))
        for name, dt, bound, errs in rows:
            print(f"| `{name}` | {dt} | {bound} | " + " | ".join(f"{errs[t]:.2f}" for t in tiers) + " |")


if __name__ == "__main__":
    main()
