"""The expressions that the demo and the benchmark suite evaluate.

Each case gives its Tarquil text, the inputs for a size, what a NumPy user writes for it
(with a new result, and with `out=` on the last operation), the Numba kernel of the
same loop, and how its results are compared with NumPy's: bit for bit where IEEE 754
fixes every bit (+ - * /, sqrt, comparisons, casts), within a relative tolerance where
C-library functions or a different summation order are involved.
"""

from dataclasses import dataclass, field
from typing import Callable, Optional

import numpy as np


@dataclass
class Case:
    key: str                      # a short name for the command line and the plots
    text: str                     # the expression as Tarquil evaluates it
    group: str                    # memory, compute, mixed, select, complex, strings, ...
    inputs: Callable              # inputs(n, rng) -> {name: array}
    numpy: Callable               # numpy(ins) -> a new result
    numpy_out: Optional[Callable]  # numpy_out(ins, out) -> out, or None without an out form
    numba: Optional[str]          # kernel name in numba_kernels, or None
    rtol: Optional[float] = None  # None: results must be identical; else the tolerance
    why: str = ""                 # what makes results differ within the tolerance
    functions: tuple = ()         # float64 functions whose kernels make results differ
    bandwidth: bool = False       # memory-bound: reported as a fraction of the triad
    max_size: int = 10**7         # the largest size measured by default
    sweep: bool = False           # measured at every thread count
    demo: bool = False            # part of the demo's tour
    notes: str = field(default="")
    shape: Optional[Callable] = None  # shape(ins) -> the result's shape, if not the inputs'

    @property
    def reason(self):
        """Why results may differ from NumPy's: `why`, or the kernels that computed the
        case's functions in the package's evaluations."""
        return function_kernels(self.functions) if self.functions else self.why

    @property
    def agreement(self):
        return "exact" if self.rtol is None else f"close ({self.reason})"

    def result_shape(self, ins):
        if self.shape is not None:
            return self.shape(ins)
        return np.broadcast_shapes(*[v.shape for v in ins.values() if isinstance(v, np.ndarray)])

    def result_dtype(self):
        """The result's dtype, as NumPy gives it (it does not depend on the size)."""
        tiny = self.inputs(4, np.random.default_rng(0))
        return np.asarray(self.numpy(tiny)).dtype


def _uniform(names, lo=0.0, hi=1.0, dtype=np.float64):
    def make(n, rng):
        if dtype == np.float64 and (lo, hi) == (0.0, 1.0):
            return {k: rng.random(n) for k in names}
        if dtype == np.float32 and (lo, hi) == (0.0, 1.0):
            return {k: rng.random(n, dtype=np.float32) for k in names}
        return {k: rng.uniform(lo, hi, n).astype(dtype, copy=False) for k in names}
    return make


def _mixed(n, rng):
    return {"a": rng.integers(-1000, 1000, n, dtype=np.int32), "b": rng.random(n),
            "c": rng.random(n)}


def _complex(n, rng):
    ins = {}
    for k in "zw":
        v = np.empty(n, np.complex128)
        v.real = rng.uniform(-1, 1, n)
        v.imag = rng.uniform(-1, 1, n)
        ins[k] = v
    return ins


def _ipow(n, rng):
    return {"a": rng.integers(-9, 10, n, dtype=np.int64), "n": 13}


def _strings(n, rng):
    # 16 letters from 'a' to 'h': about a fifth of the strings hold b"ab".
    codes = rng.integers(ord("a"), ord("i"), (n, 16), dtype=np.uint8)
    return {"s": codes.view("S16").reshape(n), "needle": np.bytes_(b"ab")}


def shape_2d(n):
    """Rows and columns of a 2-D input of about n elements, as square as powers of ten allow."""
    e = max(0, round(np.log10(n)))
    rows = 10 ** (e // 2)
    return rows, max(1, n // rows)


def _matrix(n, rng):
    return {"a": rng.random(shape_2d(n))}


def _strided(n, rng):
    return {k: rng.random(2 * n)[::2] for k in "abc"}


def _find(s, needle):
    find = getattr(getattr(np, "strings", None), "find", None) or np.char.find
    return find(s, needle)


CASES = [
    Case("abc", "a*b+c", "memory", _uniform("abc"),
         lambda i: i["a"] * i["b"] + i["c"],
         lambda i, out: np.add(i["a"] * i["b"], i["c"], out=out),
         "abc", bandwidth=True, sweep=True, demo=True, max_size=10**8),
    Case("2a3b", "2*a+3*b", "memory", _uniform("ab"),
         lambda i: 2 * i["a"] + 3 * i["b"],
         lambda i, out: np.add(2 * i["a"], 3 * i["b"], out=out),
         "two_a_three_b", bandwidth=True, max_size=10**8),
    Case("abcde", "a*b+c*d-e", "memory", _uniform("abcde"),
         lambda i: i["a"] * i["b"] + i["c"] * i["d"] - i["e"],
         lambda i, out: np.subtract(i["a"] * i["b"] + i["c"] * i["d"], i["e"], out=out),
         "abcde", bandwidth=True, sweep=True, max_size=10**8),
    Case("sincos", "sin(a)**2+cos(b)**2", "compute", _uniform("ab", -10.0, 10.0),
         lambda i: np.sin(i["a"]) ** 2 + np.cos(i["b"]) ** 2,
         lambda i, out: np.add(np.sin(i["a"]) ** 2, np.cos(i["b"]) ** 2, out=out),
         "sincos", rtol=1e-12, functions=("sin", "cos"), sweep=True,
         demo=True),
    Case("expsqrt", "exp(-a*a)/sqrt(1+a)", "compute", _uniform("a", 0.0, 4.0),
         lambda i: np.exp(-i["a"] * i["a"]) / np.sqrt(1 + i["a"]),
         lambda i, out: np.divide(np.exp(-i["a"] * i["a"]), np.sqrt(1 + i["a"]), out=out),
         "expsqrt", rtol=1e-12, functions=("exp",), sweep=True,
         demo=True),
    Case("arctan2", "arctan2(a,b)", "compute", _uniform("ab", -1.0, 1.0),
         lambda i: np.arctan2(i["a"], i["b"]),
         lambda i, out: np.arctan2(i["a"], i["b"], out=out),
         "arctan2", rtol=1e-12, functions=("arctan2",), sweep=True),
    Case("mixed", "a*b+c", "mixed", _mixed,
         lambda i: i["a"] * i["b"] + i["c"],
         lambda i, out: np.add(i["a"] * i["b"], i["c"], out=out),
         "abc", bandwidth=True, notes="a int32, b and c float64"),
    Case("where", "where(a>b, a, 2*b)", "select", _uniform("ab"),
         lambda i: np.where(i["a"] > i["b"], i["a"], 2 * i["b"]),
         lambda i, out: _where_out(i, out),
         "where", bandwidth=True, sweep=True, demo=True),
    Case("complex", "abs(z)**2+real(z*w)", "complex", _complex,
         lambda i: np.abs(i["z"]) ** 2 + np.real(i["z"] * i["w"]),
         lambda i, out: np.add(np.abs(i["z"]) ** 2, np.real(i["z"] * i["w"]), out=out),
         "complex_abs", rtol=1e-12, why="hypot against the interpreter's own formula",
         sweep=True),
    Case("contains", "contains(s, needle)", "strings", _strings,
         lambda i: _find(i["s"], i["needle"]) >= 0,
         lambda i, out: np.greater_equal(_find(i["s"], i["needle"]), 0, out=out),
         None, max_size=10**6, notes="S16, needle b'ab'"),
    Case("sum", "sum(a*b)", "reduction", _uniform("ab"),
         lambda i: np.sum(i["a"] * i["b"]),
         None,
         "sum_ab", rtol=1e-9, why="summation order", bandwidth=True, sweep=True, demo=True,
         shape=lambda i: ()),
    Case("sum0", "sum(a, axis=0)", "reduction", _matrix,
         lambda i: np.sum(i["a"], axis=0),
         lambda i, out: np.sum(i["a"], axis=0, out=out),
         "sum_axis0", rtol=1e-9, why="summation order", bandwidth=True,
         notes="2-D, about square", shape=lambda i: i["a"].shape[1:]),
    Case("sum1", "sum(a, axis=1)", "reduction", _matrix,
         lambda i: np.sum(i["a"], axis=1),
         lambda i, out: np.sum(i["a"], axis=1, out=out),
         "sum_axis1", rtol=1e-9, why="summation order", bandwidth=True,
         notes="2-D, about square", shape=lambda i: i["a"].shape[:1]),
    Case("ipow", "a**n", "integer", _ipow,
         lambda i: i["a"] ** i["n"],
         lambda i, out: np.power(i["a"], i["n"], out=out),
         None, notes="int64, a Python int exponent (13): wrapping repeated squaring"),
    Case("std", "std(a)", "reduction", _uniform("a"),
         lambda i: np.std(i["a"]),
         None,
         None, rtol=1e-9, why="summation order", notes="two passes", shape=lambda i: ()),
    Case("center", "a - mean(a)", "reduction", _uniform("a"),
         lambda i: i["a"] - np.mean(i["a"]),
         lambda i, out: np.subtract(i["a"], np.mean(i["a"]), out=out),
         None, rtol=1e-9, why="summation order", notes="a reduction inside an expression"),
    Case("max0", "max(a, axis=0)", "reduction", _matrix,
         lambda i: np.max(i["a"], axis=0),
         lambda i, out: np.max(i["a"], axis=0, out=out),
         "max_axis0", bandwidth=True,
         notes="2-D, about square", shape=lambda i: i["a"].shape[1:]),
    Case("float32", "a*b+c", "float32", _uniform("abc", dtype=np.float32),
         lambda i: i["a"] * i["b"] + i["c"],
         lambda i, out: np.add(i["a"] * i["b"], i["c"], out=out),
         "abc", bandwidth=True, notes="float32"),
    Case("strided", "a*b+c", "strided", _strided,
         lambda i: i["a"] * i["b"] + i["c"],
         lambda i, out: np.add(i["a"] * i["b"], i["c"], out=out),
         "abc", notes="inputs a[::2] of twice the size"),
]

BY_KEY = {c.key: c for c in CASES}


def _where_out(i, out):
    np.multiply(i["b"], 2, out=out)
    np.copyto(out, i["a"], where=i["a"] > i["b"])
    return out


def input_bytes(ins):
    """The bytes the inputs occupy in memory (twice the logical size for a[::2])."""
    total = 0
    for v in ins.values():
        if isinstance(v, np.ndarray):
            base = v if v.base is None else v.base
            total += base.nbytes
    return total


def logical_bytes(ins, result):
    """The bytes an evaluation reads and writes, counted as a STREAM kernel counts them:
    every input element once and every result element once."""
    total = sum(v.nbytes for v in ins.values() if isinstance(v, np.ndarray))
    return total + np.asarray(result).nbytes


def kernel_names(functions):
    """{function: the kernel that computes its float64 form in the package's evaluations}:
    a vector kernel's entry point (SLEEF's Sleef_..., libmvec's _ZGV..., NumPy's loop
    numpy.<ufunc>) or "C library"."""
    import tarquil
    tier = tarquil.get_vector_math()
    found = tarquil.interpreter._vector_math_functions(tier) if tier is not False else {}
    return {f: found.get(f"{f}_{'ddd' if f == 'arctan2' else 'dd'}".encode(), "C library")
            for f in functions}


def _library(kernel):
    if kernel.startswith("Sleef_"):
        return "SLEEF's vector kernels"
    if kernel.startswith("_ZGV"):
        return "libmvec's vector kernels"
    if kernel.startswith("numpy."):
        return "NumPy's own kernels"
    return "C-library functions"


def function_kernels(functions):
    """Who computed the functions, in words: "SLEEF's vector kernels", "NumPy's own
    kernels", "C-library functions", or several of them."""
    libraries = dict.fromkeys(_library(k) for k in kernel_names(functions).values())
    return " and ".join(libraries)


def compare(case, ref, res):
    """(agree, how, largest difference) of a result against NumPy's.

    Without a tolerance the results must be equal bit for bit (NaNs in the same
    places): "exact". With one ("close", even where the bits happen to agree), every
    element must lie within rtol of NumPy's, relative to the
    larger of its own magnitude and the result's largest magnitude divided by 1e3 (so
    that a sum that cancels to near zero is judged against the size of its terms); the
    largest difference is reported relative to the same scale."""
    ref = np.asarray(ref)
    res = np.asarray(res)
    if ref.shape != res.shape or ref.dtype != res.dtype:
        return False, f"shape/dtype {res.shape} {res.dtype} against {ref.shape} {ref.dtype}", None
    floating = ref.dtype.kind in "fc"
    if case.rtol is None or not floating:
        if np.array_equal(ref, res, equal_nan=floating):
            return True, "exact", 0.0
        return False, "different", None
    with np.errstate(all="ignore"):
        mag = np.abs(ref)
        top = float(np.nanmax(mag)) if mag.size else 0.0
        scale = np.maximum(mag, max(top * 1e-3, float(np.finfo(ref.dtype).tiny)))
        diff = np.abs(res - ref) / scale
        same_nan = np.array_equal(np.isnan(ref), np.isnan(res))
    worst = float(np.nanmax(diff)) if diff.size else 0.0
    if case.rtol is not None and same_nan and worst <= case.rtol:
        return True, f"close (rtol {case.rtol:g}, {case.reason})", worst
    return False, "different", worst
