"""What the demo and the benchmark suite share: the machine's description, interleaved
timing with medians, peak memory of one evaluation in a fresh process, and the triad."""

import ctypes
import json
import os
import platform
import random
import resource
import statistics
import subprocess
import sys
from itertools import repeat
from time import perf_counter, sleep

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))


# ---------------------------------------------------------------------------------------
# The machine

def usable_cores():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def thread_counts(limit=None):
    """1, 2, 4, ... up to the usable cores, and the usable cores themselves."""
    top = usable_cores() if limit is None else limit
    counts = []
    n = 1
    while n < top:
        counts.append(n)
        n *= 2
    counts.append(top)
    return counts


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def _meminfo(key):
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def available_memory():
    return _meminfo("MemAvailable")


def _huge_pages():
    try:
        with open("/sys/kernel/mm/transparent_hugepage/enabled") as f:
            text = f.read()
        return text[text.index("[") + 1:text.index("]")]
    except (OSError, ValueError):
        return None


def _cache_sizes():
    sizes = {}
    base = "/sys/devices/system/cpu/cpu0/cache"
    try:
        for d in sorted(os.listdir(base)):
            if not d.startswith("index"):
                continue
            with open(os.path.join(base, d, "level")) as f:
                level = f.read().strip()
            with open(os.path.join(base, d, "type")) as f:
                kind = f.read().strip()
            with open(os.path.join(base, d, "size")) as f:
                size = f.read().strip()
            if kind != "Instruction":
                sizes[f"L{level}"] = size
    except OSError:
        pass
    return sizes


def machine():
    import tarquil
    info = {
        "cpu": cpu_model(),
        "logical_cpus": os.cpu_count(),
        "usable_cores": usable_cores(),
        "caches": _cache_sizes(),
        "memory_bytes": _meminfo("MemTotal"),
        "transparent_huge_pages": _huge_pages(),
        "system": f"{platform.system()} {platform.release()}",
        "python": platform.python_version(),
        "numpy": np.__version__,
        "tarquil_threads": tarquil.get_num_threads(),
        "tarquil_parallel": parallel_engine(),
        "tarquil_isa": os.environ.get("TARQUIL_ISA", "default"),
    }
    info["tarquil_vector_math"] = vector_math_tier()
    return info


def vector_math_tier():
    """The vector math of the package's evaluations in words: "default" (per function
    NumPy's own SIMD kernel or SLEEF's), "sleef", "numpy", "fast" (libmvec) or "off" (the
    C library); a tier that is asked for but has no kernels here says so, what computes
    the functions instead and how to get the tier."""
    import tarquil
    from tarquil.config import vectormath
    asked = vectormath.current()
    if asked is False:
        return "off (C-library functions)"
    name = "default" if asked is True else asked
    if tarquil.vector_math_available(asked):
        return name
    if os.environ.get("TARQUIL_ISA") == "baseline":
        why = "the portable build (TARQUIL_ISA=baseline) has no vector kernels"
    elif asked == "fast":
        why = "no libmvec entry points were found"
    else:
        why = ("this build has no SLEEF kernels: install libsleef-dev "
               "(apt-get install libsleef-dev, as root) and build again (make demo)")
    return f"{name} not available, C-library functions instead ({why})"


def parallel_engine():
    """Whether the interpreter evaluates in several threads (a worker pool)."""
    from tarquil import interpreter
    return hasattr(interpreter, "_set_num_threads")


def describe_machine(info):
    mem = info.get("memory_bytes")
    mem = f", {mem / 2**30:.0f} GiB" if mem else ""
    vector = info.get("tarquil_vector_math")
    vector = f"; vector math {vector}" if vector else ""
    return (f"{info['cpu']}, {info['usable_cores']} usable cores{mem}; Python "
            f"{info['python']}, NumPy {info['numpy']}{vector}")


# ---------------------------------------------------------------------------------------
# Timing

def calls_for(fn, target):
    """Calls per sample so that one sample takes about `target` seconds; fn has run once
    as a warm-up before."""
    t0 = perf_counter()
    fn()
    took = perf_counter() - t0
    return max(1, min(100_000, int(target / max(took, 1e-9))))


def _cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def quiesce(step=0.002, limit=0.2):
    """Waits until no thread of this process burns processor time (at most `limit`
    seconds). Thread pools that spin after a parallel loop (OpenMP's, as Numba uses,
    spins for some 10 to 30 ms on every core) would otherwise take the cores from the
    next evaluator timed."""
    waited = 0.0
    while waited < limit:
        c0 = _cpu_seconds()
        sleep(step)
        waited += step
        if _cpu_seconds() - c0 < step / 4:
            return waited
    return waited


def native_code_made():
    """Waits for the native code that Tarquil's evaluations asked for (made in the
    background), so that the samples time what every later call runs."""
    requests = sys.modules.get("tarquil.runtime.native")
    if requests is not None:
        requests.wait()


def interleaved(fns, rounds, target=0.005, seed=0):
    """Median seconds per call of each function over `rounds` interleaved samples.

    Every function is called once as a warm-up, then `rounds` times, in a new random
    order each round (so that no function always follows the same one); a sample is a
    loop of calls long enough to take about `target` seconds, and each sample starts
    in a quiet process (see quiesce). Returns {label: (median, samples, calls per
    sample)}."""
    labels = list(fns)
    calls = {}
    for k in labels:
        quiesce()
        t0 = perf_counter()
        fns[k]()
        took = perf_counter() - t0
        native_code_made()
        # A warm-up longer than a sample is one call per sample; otherwise time one more.
        calls[k] = 1 if took > 2 * target else calls_for(fns[k], target)
    samples = {k: [] for k in labels}
    order = random.Random(seed)
    for _ in range(rounds):
        for k in order.sample(labels, len(labels)):
            fn, n = fns[k], calls[k]
            quiesce()
            t0 = perf_counter()
            for _ in repeat(None, n):
                fn()
            samples[k].append((perf_counter() - t0) / n)
    return {k: (statistics.median(samples[k]), samples[k], calls[k]) for k in labels}


# ---------------------------------------------------------------------------------------
# Peak memory of one evaluation, in a fresh process

def _status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(key)


def reset_peak():
    """Sets the peak resident size (VmHWM) back to the current one; False where the
    system does not allow it."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def _release_free_heap():
    """Hands the allocator's free memory back to the system, so that what an
    evaluation allocates next shows in the resident size even where it reuses freed
    heap (glibc's malloc_trim; elsewhere nothing)."""
    try:
        ctypes.CDLL(None).malloc_trim(0)
    except (OSError, AttributeError):
        pass


def peak_of(fn):
    """(result, bytes by which the resident size rose at its peak while fn ran) or
    (result, None) where peaks cannot be reset."""
    import gc
    gc.collect()
    _release_free_heap()
    base = _status("VmRSS")
    if not reset_peak():
        return fn(), None
    r = fn()
    return r, max(0, _status("VmHWM") - base)


def probe_memory(case, engine, size, threads, extra_env=None, timeout=600):
    """Runs peak_memory.py in a fresh Python process and returns its report (a dict)."""
    env = dict(os.environ)
    env.update(extra_env or {})
    cmd = [sys.executable, os.path.join(HERE, "peak_memory.py"), case, engine, str(size),
           str(threads)]
    p = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=timeout)
    if p.returncode != 0:
        return {"error": (p.stderr.strip().splitlines() or ["exit %d" % p.returncode])[-1]}
    return json.loads(p.stdout.strip().splitlines()[-1])


# ---------------------------------------------------------------------------------------
# The bandwidth reference

class Triad:
    """STREAM's triad a = b + s*c in C++ over `threads` threads (bench/triad.cpp),
    compiled into `build_dir`."""

    FLAGS = ["-O3", "-march=native", "-ffp-contract=off", "-std=c++17", "-shared", "-fPIC",
             "-pthread"]

    def __init__(self, build_dir):
        cxx = os.environ.get("CXX", "g++")
        src = os.path.join(HERE, "triad.cpp")
        lib = os.path.join(build_dir, "libtriad.so")
        subprocess.run([cxx, *self.FLAGS, src, "-o", lib], check=True, capture_output=True,
                       text=True)
        self.command = " ".join([os.path.basename(cxx), *self.FLAGS])
        self._lib = ctypes.CDLL(lib)
        self._lib.triad.argtypes = [ctypes.c_void_p] * 3 + [ctypes.c_double, ctypes.c_size_t,
                                                            ctypes.c_int, ctypes.c_int]
        self._lib.triad.restype = ctypes.c_int
        self.streaming = bool(self._lib.triad_streaming_supported())

    BYTES_PER_ELEMENT = 24  # two arrays read, one written, as STREAM counts

    def __call__(self, a, b, c, s=3.0, threads=1, streaming=False):
        for v in (a, b, c):
            if v.dtype != np.float64 or not v.flags.c_contiguous or v.size != a.size:
                raise ValueError("the triad takes contiguous float64 arrays of one size")
        if self._lib.triad(a.ctypes.data, b.ctypes.data, c.ctypes.data, s, a.size, threads,
                           int(streaming)) != 0:
            raise RuntimeError("triad failed")
        return a

    def fresh(self, b, c, threads, streaming=False):
        """The triad into a new array, as an evaluation with a new result writes."""
        return self(np.empty_like(b), b, c, threads=threads, streaming=streaming)


# ---------------------------------------------------------------------------------------
# The one-thread reference: hand-fused C++ loops

class FusedLoop:
    """The cases' expressions as single C++ loops over every element (bench/fused.cpp),
    compiled into `build_dir`; one thread."""

    FLAGS = ["-O3", "-march=native", "-ffp-contract=off", "-std=c++17", "-shared", "-fPIC"]
    # case key -> (function, element type)
    KERNELS = {"abc": ("fused_abc", np.float64), "2a3b": ("fused_2a3b", np.float64),
               "abcde": ("fused_abcde", np.float64), "where": ("fused_where", np.float64),
               "float32": ("fused_abc_f", np.float32)}

    def __init__(self, build_dir):
        cxx = os.environ.get("CXX", "g++")
        src = os.path.join(HERE, "fused.cpp")
        lib = os.path.join(build_dir, "libfused.so")
        subprocess.run([cxx, *self.FLAGS, src, "-o", lib], check=True, capture_output=True,
                       text=True)
        self.command = " ".join([os.path.basename(cxx), *self.FLAGS])
        self._lib = ctypes.CDLL(lib)

    def covers(self, key):
        return key in self.KERNELS

    def kernel(self, key, ins):
        """A call fn(out) -> out that evaluates case `key` on the inputs (a dict in the
        case's order) into `out`."""
        name, dtype = self.KERNELS[key]
        arrays = list(ins.values())
        for v in arrays:
            if v.dtype != dtype or not v.flags.c_contiguous or v.shape != arrays[0].shape:
                raise ValueError(f"{name} takes contiguous {np.dtype(dtype).name} arrays of one shape")
        fn = getattr(self._lib, name)
        fn.restype = None
        fn.argtypes = [ctypes.c_void_p] * (len(arrays) + 1) + [ctypes.c_size_t]
        ptrs = [v.ctypes.data for v in arrays]
        size = arrays[0].size

        def run(out):
            if out.dtype != dtype or not out.flags.c_contiguous or out.size != size:
                raise ValueError(f"{name} writes a contiguous {np.dtype(dtype).name} array of the inputs' size")
            fn(out.ctypes.data, *ptrs, size)
            return out
        return run

