"""The functions table: every function against NumPy's ufunc, per type and vector-math tier.

    python bench/bench_functions.py [--sizes 1e6 ...] [--rounds 7] [--threads N]
                                    [--functions NAME ...] [--types float32 ...]
                                    [--json FILE]

Each row is one function over inputs of one type (float32 or float64; complex128 for
the complex cases) in its domain (log of positives, arccosh from 1, arctanh inside
(-1, 1), ...), evaluated by a compiled Expression into an existing array (`out=`), and
by NumPy's ufunc into an existing array (NumPy's `sinc` is a Python function without
`out=` and returns a new array). The columns give NumPy's time, then for each
vector-math tier that this build and processor offer (False: the C library, True: the
default, and "sleef", "fast" and "numpy" where `tarquil.vector_math_available` accepts
them) Tarquil's speed relative to NumPy's on one thread and on all threads (NumPy
always runs on one): NumPy's time over Tarquil's, above 1 is faster. "default kernel"
names the kernel that the default picks (`tarquil.vector_math_kernels(True)`; "-" where
the package does not say), and "ulp from NumPy" the largest difference from NumPy's
result in units in the last place, per tier in the same order. Times are medians of
interleaved samples after a warm-up (bench/common.py).

`make bench` (bench/run.py) measures this table too and puts it into bench.md.
"""

import argparse
import json
import os
import sys
from dataclasses import dataclass
from typing import Callable, Optional, Tuple

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import common  # noqa: E402

SIZE = 10**6
SEED = 7
REAL_TYPES = ("float32", "float64")
SLOWEST = 8  # rows named in the line on the default's slower rows

# The vector-math settings in the order of the table, with the label of their columns.
TIERS = ((False, "C library"), (True, "default"), ("sleef", "sleef"), ("fast", "fast"),
         ("numpy", "numpy"))


@dataclass(frozen=True)
class Function:
    name: str                   # the row's name, for --functions
    text: str                   # the expression, over x (and y), or z and w
    numpy: Callable             # numpy(ins, out) -> the result (into out where it can)
    domain: Tuple = (-10.0, 10.0)           # x's range
    second: Optional[Tuple] = None          # y's range, for two inputs
    kernel: Optional[str] = None            # the name in the kernel keys, if not `name`
    complex: bool = False                   # over complex128 z and w
    note: str = ""

    @property
    def inputs(self):
        if self.complex:
            return ("z", "w") if "w" in self.text else ("z",)
        return ("x", "y") if self.second is not None else ("x",)

    def types(self):
        return ("complex128",) if self.complex else REAL_TYPES

    def kernel_key(self, dtype):
        """The key of `vector_math_kernels` for this function and type ("sin_dd",
        "arctan2_fff"), or None for the composed complex cases."""
        if self.complex:
            return None if self.kernel is None else self.kernel
        letter = "f" if dtype == "float32" else "d"
        return f"{self.kernel or self.name}_{letter * (len(self.inputs) + 1)}"


def _unary(ufunc, lo=-10.0, hi=10.0, **kw):
    return dict(numpy=lambda i, out: ufunc(i["x"], out=out), domain=(lo, hi), **kw)


def _binary(ufunc, x=(-10.0, 10.0), y=(-10.0, 10.0), **kw):
    return dict(numpy=lambda i, out: ufunc(i["x"], i["y"], out=out), domain=x, second=y, **kw)


FUNCTIONS = [
    Function("sqrt", "sqrt(x)", **_unary(np.sqrt, 0.0, 100.0)),
    Function("sin", "sin(x)", **_unary(np.sin)),
    Function("cos", "cos(x)", **_unary(np.cos)),
    Function("tan", "tan(x)", **_unary(np.tan)),
    Function("arcsin", "arcsin(x)", **_unary(np.arcsin, -1.0, 1.0)),
    Function("arccos", "arccos(x)", **_unary(np.arccos, -1.0, 1.0)),
    Function("arctan", "arctan(x)", **_unary(np.arctan)),
    Function("sinh", "sinh(x)", **_unary(np.sinh, -20.0, 20.0)),
    Function("cosh", "cosh(x)", **_unary(np.cosh, -20.0, 20.0)),
    Function("tanh", "tanh(x)", **_unary(np.tanh, -5.0, 5.0)),
    Function("arcsinh", "arcsinh(x)", **_unary(np.arcsinh, -100.0, 100.0)),
    Function("arccosh", "arccosh(x)", **_unary(np.arccosh, 1.0, 100.0)),
    Function("arctanh", "arctanh(x)", **_unary(np.arctanh, -0.999, 0.999)),
    Function("log", "log(x)", **_unary(np.log, 0.01, 100.0)),
    Function("log1p", "log1p(x)", **_unary(np.log1p, -0.9, 100.0)),
    Function("log10", "log10(x)", **_unary(np.log10, 0.01, 100.0)),
    Function("log2", "log2(x)", **_unary(np.log2, 0.01, 100.0)),
    Function("exp", "exp(x)", **_unary(np.exp, -20.0, 20.0)),
    Function("expm1", "expm1(x)", **_unary(np.expm1, -20.0, 20.0)),
    Function("exp2", "exp2(x)", **_unary(np.exp2, -30.0, 30.0)),
    Function("cbrt", "cbrt(x)", **_unary(np.cbrt, -100.0, 100.0)),
    Function("floor", "floor(x)", **_unary(np.floor)),
    Function("ceil", "ceil(x)", **_unary(np.ceil)),
    Function("trunc", "trunc(x)", **_unary(np.trunc)),
    Function("rint", "rint(x)", **_unary(np.rint)),
    Function("abs", "abs(x)", **_unary(np.abs, kernel="absolute")),
    Function("sign", "sign(x)", **_unary(np.sign)),
    Function("square", "square(x)", **_unary(np.square)),
    Function("reciprocal", "reciprocal(x)", **_unary(np.reciprocal)),
    Function("clip", "clip(x, -1.0, 1.0)",
             numpy=lambda i, out: np.clip(i["x"], -1.0, 1.0, out=out), domain=(-3.0, 3.0)),
    Function("maximum", "maximum(x, y)", **_binary(np.maximum)),
    Function("minimum", "minimum(x, y)", **_binary(np.minimum)),
    Function("fmax", "fmax(x, y)", **_binary(np.fmax)),
    Function("fmin", "fmin(x, y)", **_binary(np.fmin)),
    Function("copysign", "copysign(x, y)", **_binary(np.copysign)),
    Function("arctan2", "arctan2(x, y)", **_binary(np.arctan2)),
    Function("hypot", "hypot(x, y)", **_binary(np.hypot)),
    Function("power", "x**y", **_binary(np.power, (0.01, 10.0), (-5.0, 5.0), kernel="pow")),
    Function("power1.7", "x**1.7", numpy=lambda i, out: np.power(i["x"], 1.7, out=out),
             domain=(0.0, 10.0), kernel="pow"),
    Function("logaddexp", "logaddexp(x, y)", **_binary(np.logaddexp)),
    Function("heaviside", "heaviside(x, y)", **_binary(np.heaviside, (-2.0, 2.0), (0.0, 1.0)),
             note="x rounded to quarters: a sixteenth are zeros"),
    Function("sinc", "sinc(x)", numpy=lambda i, out: np.sinc(i["x"]),
             note="NumPy's sinc has no out="),
    Function("abs(z)", "abs(z)", numpy=lambda i, out: np.abs(i["z"], out=out), complex=True,
             kernel="hypot_ddd"),
    Function("z*w", "z*w", numpy=lambda i, out: np.multiply(i["z"], i["w"], out=out),
             complex=True),
    Function("z/w", "z/w", numpy=lambda i, out: np.divide(i["z"], i["w"], out=out),
             complex=True),
    Function("exp(z)", "exp(z)", numpy=lambda i, out: np.exp(i["z"], out=out), complex=True,
             kernel="exp_cc"),
    Function("log(z)", "log(z)", numpy=lambda i, out: np.log(i["z"], out=out), complex=True,
             kernel="log_cc"),
    Function("sqrt(z)", "sqrt(z)", numpy=lambda i, out: np.sqrt(i["z"], out=out), complex=True,
             kernel="sqrt_cc"),
    Function("abs(z)**2+real(z*w)", "abs(z)**2 + real(z*w)",
             numpy=lambda i, out: np.add(np.abs(i["z"]) ** 2, np.real(i["z"] * i["w"]), out=out),
             complex=True),
]

BY_NAME = {f.name: f for f in FUNCTIONS}


def inputs(fn, dtype, n, rng):
    """The inputs of one row: uniform in the function's domain, of the row's type."""
    if fn.complex:
        found = {}
        for k in fn.inputs:
            v = np.empty(n, np.complex128)
            v.real = rng.uniform(-1.0, 1.0, n)
            v.imag = rng.uniform(-1.0, 1.0, n)
            found[k] = v
        return found
    found = {"x": rng.uniform(*fn.domain, n)}
    if fn.name == "heaviside":
        found["x"] = np.round(found["x"] * 4) / 4
    if fn.second is not None:
        found["y"] = rng.uniform(*fn.second, n)
    return {k: v.astype(dtype) for k, v in found.items()}


# ---------------------------------------------------------------------------------------
# Tiers and kernels

def tiers():
    """[(flag, label)] of the tiers this build and processor offer: the C library
    always, every other tier where `vector_math_available` accepts it and says so and
    `set_vector_math` takes it."""
    import tarquil
    found = []
    for flag, label in TIERS:
        if flag is not False:
            try:
                if not tarquil.vector_math_available(flag):
                    continue
                with tarquil.vector_math(flag):
                    pass
            except (ValueError, TypeError):
                continue
        found.append((flag, label))
    return found


def default_kernels():
    """{kernel key: kernel name} of the default tier, or None where the package does
    not name its kernels."""
    import tarquil
    names = getattr(tarquil, "vector_math_kernels", None)
    if names is None:
        return None
    try:
        found = names(True)
    except (ValueError, TypeError):
        return None
    return {k.decode() if isinstance(k, bytes) else str(k): str(v) for k, v in found.items()}


def kernel_of(fn, dtype, kernels):
    key = fn.kernel_key(dtype)
    if kernels is None or key is None:
        return "-"
    return kernels.get(key, "-")


# ---------------------------------------------------------------------------------------
# Agreement

def ulps(ref, res):
    """The largest distance between two results in units in the last place (per part of
    complex values), NaN against NaN counting as equal; inf where one is NaN and the
    other not, or where the types differ."""
    ref, res = np.asarray(ref), np.asarray(res)
    if ref.dtype != res.dtype or ref.shape != res.shape:
        return float("inf")
    if ref.dtype.kind == "c":
        return max(ulps(ref.real.copy(), res.real.copy()), ulps(ref.imag.copy(), res.imag.copy()))
    if ref.dtype.kind != "f":
        return 0.0 if np.array_equal(ref, res) else float("inf")
    nan_a, nan_b = np.isnan(ref), np.isnan(res)
    if not np.array_equal(nan_a, nan_b):
        return float("inf")
    ints = np.dtype(f"i{ref.dtype.itemsize}")
    low = np.iinfo(ints).min

    def ordered(v):
        i = v.view(ints)
        # negative floats below the positive ones, -0.0 on 0.0
        return np.where(i < 0, low - i, i)
    a, b = ordered(ref), ordered(res)
    # exact in integers where the signs agree; across zero the sum of the two distances
    same = (a < 0) == (b < 0)
    d = np.where(same, np.abs(np.where(same, a - b, 0)).astype(np.float64),
                 np.abs(a.astype(np.float64)) + np.abs(b.astype(np.float64)))
    d[nan_a] = 0
    return float(d.max()) if d.size else 0.0


def ulp_label(u):
    if u is None:
        return "-"
    if u == float("inf"):
        return "NaN/type"
    return f"{u:.0f}" if u < 1e4 else f"{u:.1e}"


# ---------------------------------------------------------------------------------------
# Measuring

def _threads(n):
    import tarquil
    from tarquil import interpreter
    tarquil.set_num_threads(max(1, min(n, interpreter.MAX_THREADS)))


def measure(sizes=(SIZE,), rounds=7, threads=None, functions=None, types=None,
            progress=None):
    """The table's figures: {"sizes", "threads", "tiers", "rows"}, a row per function,
    type and size with NumPy's time and Tarquil's per tier at one thread and at all."""
    import tarquil
    from tarquil import interpreter
    top = min(threads or common.usable_cores(), interpreter.MAX_THREADS)
    pool = hasattr(interpreter, "_set_num_threads")
    counts = sorted({1, top}) if pool else [1]
    offered = tiers()
    kernels = default_kernels()
    chosen = [BY_NAME[n] for n in functions] if functions else FUNCTIONS
    saved = tarquil.get_num_threads()
    rows = []
    try:
        with tarquil.vector_math(tarquil.get_vector_math()):  # the setting comes back after
            for n in sizes:
                for fn in chosen:
                    for dtype in fn.types():
                        if types and not fn.complex and dtype not in types:
                            continue
                        if progress:
                            progress(f"{fn.name} {dtype} {n:.0e}")
                        rows.append(_row(fn, dtype, int(n), rounds, counts, offered, kernels))
    finally:
        tarquil.set_num_threads(saved)
    return {"sizes": [int(n) for n in sizes], "threads": counts,
            "tiers": [label for _, label in offered], "kernels_named": kernels is not None,
            "rounds": rounds, "rows": rows}


def _row(fn, dtype, n, rounds, counts, offered, kernels):
    import tarquil
    row = {"function": fn.name, "text": fn.text, "type": dtype, "size": n,
           "kernel": kernel_of(fn, dtype, kernels), "note": fn.note,
           "numpy": {}, "tarquil": {}, "ulps": {}}
    ins = inputs(fn, dtype, n, np.random.default_rng(SEED))
    with np.errstate(all="ignore"):
        ref = fn.numpy(ins, None)
    try:
        expr = tarquil.compile(fn.text, {k: v.dtype for k, v in ins.items()})
    except Exception as e:  # a function the compiler does not know
        row["error"] = f"{type(e).__name__}: {e}"
        return row
    args = [ins[k] for k in expr.input_names]
    out_np = np.empty_like(ref)
    out_t = np.empty(n, expr(*[a[:4] for a in args]).dtype)
    out_np.fill(0)
    out_t.fill(0)
    for t in counts:
        _threads(t)
        for flag, label in offered:
            tarquil.set_vector_math(flag)
            found = ulps(ref, expr(*args))
            row["ulps"][label] = max(found, row["ulps"].get(label, 0.0))
        # NumPy itself under a key that no tier's label takes (one tier is "numpy")
        fns = {"NumPy": lambda: fn.numpy(ins, out_np)}
        for flag, label in offered:
            fns[label] = _call(tarquil.set_vector_math, flag, expr, args, out_t)
        with np.errstate(all="ignore"):
            timed = common.interleaved(fns, rounds)
        row["numpy"][str(t)] = timed.pop("NumPy")[0]
        row["tarquil"][str(t)] = {label: v[0] for label, v in timed.items()}
    return row


def _call(set_tier, flag, expr, args, out):
    def run():
        set_tier(flag)
        expr(*args, out=out)
    return run


# ---------------------------------------------------------------------------------------
# The table

def _ms(t):
    if t is None:
        return "-"
    return f"{t * 1e3:.3g}"


def markdown(data):
    """The table in Markdown, with a line on the default tier against NumPy."""
    counts = data["threads"]
    labels = data["tiers"]
    head = ["function", "type", "n", "NumPy ms"]
    head += [f"{label} " + " / ".join(f"{t}t" for t in counts) for label in labels]
    head += ["default kernel", "ulp from NumPy (" + " / ".join(labels) + ")"]
    rows, slower, measured = [], [], 0
    for r in data["rows"]:
        cells = [f"`{r['text']}`", r["type"], _size(r["size"])]
        if "error" in r:
            rows.append(cells + ["-"] * (len(head) - 4) + [r["error"]])
            continue
        cells.append(_ms(r["numpy"].get("1")))
        for label in labels:
            parts = []
            for t in counts:
                tt = r["tarquil"].get(str(t), {}).get(label)
                tn = r["numpy"].get(str(t))
                parts.append("-" if tt is None or tn is None else f"{tn / tt:.2f}")
            cells.append(" / ".join(parts))
        cells.append(r["kernel"])
        cells.append(" / ".join(ulp_label(r["ulps"].get(label)) for label in labels))
        rows.append(cells)
        if "default" in labels and "1" in r["numpy"]:
            measured += 1
            s = r["numpy"]["1"] / r["tarquil"]["1"]["default"]
            if s < 1.0:
                slower.append((s, f"`{r['text']}` {r['type']} {_size(r['size'])} {s:.2f}"))
    intro = (f"One compiled Expression per row into an existing array (`out=`), NumPy's "
             f"ufunc likewise on one thread, median of {data['rounds']} interleaved samples. "
             "A tier's cell is NumPy's time over Tarquil's on "
             + " / ".join(f"{t} thread{'s' * (t > 1)}" for t in counts)
             + " (above 1: faster than NumPy); \"default kernel\" is what the default tier "
             "runs for the function and type (\"-\" where the package does not name it), "
             "\"ulp from NumPy\" the largest difference from NumPy's result per tier.")
    lines = [intro, "", "| " + " | ".join(head) + " |",
             "|" + "|".join("---" if k < 3 else "---:" for k in range(len(head))) + "|"]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    text = "\n".join(lines)
    if measured:
        slower.sort()
        if slower:
            text += (f"\n\nThe default on one thread is slower than NumPy in {len(slower)} of "
                     f"{measured} rows; the slowest: "
                     + "; ".join(t for _, t in slower[:SLOWEST]) + ".")
        else:
            text += f"\n\nThe default on one thread is at least NumPy's speed in all {measured} rows."
    missing = [label for _, label in TIERS if label not in labels]
    if missing:
        text += ("\n\nNot offered by this build or processor, so left out: "
                 + ", ".join(missing) + ".")
    notes = sorted({(r["text"], r["note"]) for r in data["rows"] if r.get("note")})
    if notes:
        text += "\n\n" + "; ".join(f"`{t}`: {n}" for t, n in notes) + "."
    return text


def _size(n):
    e = len(str(n)) - 1
    return f"1e{e}" if n == 10**e else str(n)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", type=float, nargs="+", default=[SIZE],
                    help="numbers of elements (default 1e6)")
    ap.add_argument("--rounds", type=int, default=7, help="samples per figure (default 7)")
    ap.add_argument("--threads", type=int, default=None,
                    help="the all-threads count (default the usable cores)")
    ap.add_argument("--functions", nargs="+", default=None, choices=list(BY_NAME),
                    metavar="NAME", help="the rows to measure: " + " ".join(BY_NAME))
    ap.add_argument("--types", nargs="+", default=None, choices=REAL_TYPES,
                    help="the real types (default both; the complex rows always run)")
    ap.add_argument("--json", default=None, help="also write the figures to this file")
    args = ap.parse_args(argv)
    info = common.machine()
    print(f"machine: {common.describe_machine(info)}")
    data = measure([int(n) for n in args.sizes], args.rounds, args.threads, args.functions,
                   args.types,
                   progress=lambda text: print(text, file=sys.stderr, flush=True))
    print()
    print(markdown(data))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"machine": info, **data}, f, indent=1)
    return data


if __name__ == "__main__":
    main()
