"""What the workers' spin after a job costs and what it saves. After a parallel call the
workers look for the next job for TARQUIL_SPIN_US microseconds (at most 50 when the
parties of a job outnumber the processors), then sleep. For each setting this reports
the processor time that the process burns in two windows after a call (the first right
after it, the second after that), the time of a call that follows the previous one
after each pause (the workers found spinning, or woken from their sleep), and how the
workers' waits ended (interpreter._worker_waits).

    python bench/bench_spin.py [--settings 0 50 10000 200000] [--cpus 1 2] [--threads 2]
                               [--window 0.3] [--pauses 0 0.001 0.05] [--repeat 7]

Each setting runs in a fresh process (the setting is read when the module loads), pinned
to the first `cpus` processors, with NumPy's linear-algebra libraries on one thread (their
own threads spin too, and would be counted).
"""

import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

CHILD = """
import json, os, statistics, sys, time
cpus, threads, window, pauses, repeat, size = json.loads(sys.argv[1])
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:cpus])
sys.path.insert(0, os.path.join({here!r}, "..", "tests"))
import numpy as np
from asm import make
from tarquil import interpreter as vm

vm._set_num_threads(threads)
f = make("dd", "", [("add_ddd", 0, 1, 2)])
a = np.arange(float(size))
assert np.array_equal(f(a, a), a + a)
burnt = []
for _ in range(2):
    t0 = time.process_time()
    time.sleep(window)
    burnt.append(time.process_time() - t0)
calls = {{}}
for pause in pauses:
    times = []
    for _ in range(repeat):
        time.sleep(pause)
        t0 = time.perf_counter()
        f(a, a)
        times.append(time.perf_counter() - t0)
    calls[str(pause)] = statistics.median(times)
spin_us, waits = vm._worker_waits()
print(json.dumps({{"burnt": burnt, "calls": calls, "spin_us": spin_us, "waits": waits}}))
"""


def measure(setting, cpus, threads, window=0.3, pauses=(0.0, 0.05), repeat=7, size=200_000):
    """One setting in a fresh process: a dict of the burnt processor seconds of the two
    windows, the median call time after each pause, the spin time in effect and the
    workers' wait counts [(spun, slept, asleep)]."""
    # PYTHONSAFEPATH: the checkout's own tarquil/ must not shadow the installed package
    env = {**os.environ, "TARQUIL_SPIN_US": str(setting), "TARQUIL_NUM_THREADS": "1", "PYTHONSAFEPATH": "1"}
    env.update({name: "1" for name in ("OPENBLAS_NUM_THREADS", "GOTO_NUM_THREADS", "OMP_NUM_THREADS",
                                       "MKL_NUM_THREADS", "BLIS_NUM_THREADS", "VECLIB_MAXIMUM_THREADS")})
    arg = json.dumps([cpus, threads, window, list(pauses), repeat, size])
    res = subprocess.run([sys.executable, "-c", CHILD.format(here=HERE), arg], env=env,
                         capture_output=True, text=True, timeout=600)
    if res.returncode != 0:
        raise RuntimeError(res.stderr)
    return json.loads(res.stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--settings", type=int, nargs="+", default=[0, 50, 10_000, 200_000])
    ap.add_argument("--cpus", type=int, nargs="+", default=[1, 2])
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--window", type=float, default=0.3)
    ap.add_argument("--pauses", type=float, nargs="+", default=[0.0, 0.001, 0.05])
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--size", type=int, default=200_000)
    args = ap.parse_args()
    usable = len(os.sched_getaffinity(0))
    print(f"{args.threads} threads, windows of {args.window:g} s, calls of {args.size:,} elements "
          f"(median of {args.repeat}); {usable} usable processors")
    pause_heads = " ".join(f"{'ms@' + format(p, 'g') + 's':>9s}" for p in args.pauses)
    print(f"{'cpus':>4s} {'setting':>8s} {'spin us':>8s} | {'cpu s 1':>7s} {'cpu s 2':>7s} | "
          f"{pause_heads} | waits (spun, slept, asleep)")
    for cpus in args.cpus:
        if cpus > usable:
            print(f"{cpus:4d}: only {usable} processors usable; skipped")
            continue
        for setting in args.settings:
            r = measure(setting, cpus, args.threads, args.window, args.pauses, args.repeat, args.size)
            calls = " ".join(f"{r['calls'][str(p)] * 1e3:9.3f}" for p in args.pauses)
            print(f"{cpus:4d} {setting:8d} {r['spin_us']:8d} | {r['burnt'][0]:7.3f} {r['burnt'][1]:7.3f} | "
                  f"{calls} | {r['waits']}")


if __name__ == "__main__":
    main()
