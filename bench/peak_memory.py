"""The extra memory of one evaluation, measured in this (fresh) process.

    python bench/peak_memory.py CASE ENGINE SIZE THREADS

ENGINE is numpy, tarquil or numba. The inputs are made first; the engine then runs
once on a small input of the same types (so that compiling, caches and imports are not
counted; Tarquil runs once on the inputs themselves and its native code, made in the
background, is waited for) and the peak resident size is reset; what the evaluation with a new result
adds to the resident size at its peak is the figure. Printed as one line of JSON:
inputs, result and peak in bytes, and `temporaries`, the peak less the result.
"""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# NumPy's OpenBLAS starts a worker per core that keeps spinning for a while; nothing
# here calls BLAS, so one thread keeps those workers from taking cores from the
# evaluators being timed.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import cases  # noqa: E402
import common  # noqa: E402


def evaluator(case, engine, ins, threads):
    if engine == "numpy":
        return lambda: case.numpy(ins)
    if engine == "tarquil":
        import tarquil
        tarquil.set_num_threads(threads)
        return lambda: tarquil.evaluate(case.text, ins)
    if engine == "numba":
        import numba_kernels as nk
        nk.set_num_threads(threads)
        kernel = getattr(nk, case.numba)
        args = list(ins.values())
        if case.numpy_out is None:
            return lambda: kernel(*args)
        run = nk.fresh(kernel, case.result_shape(ins), case.result_dtype())
        return lambda: run(*args)
    raise ValueError(f"unknown engine {engine!r}")


def main():
    key, engine, size, threads = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    case = cases.BY_KEY[key]
    rng = np.random.default_rng(1)
    small = case.inputs(1000, rng)
    ins = case.inputs(size, rng)
    evaluator(case, engine, small, threads)()
    fn = evaluator(case, engine, ins, threads)
    if engine == "tarquil":
        from tarquil.runtime import native
        fn()
        native.wait()
    result, peak = common.peak_of(fn)
    result_bytes = np.asarray(result).nbytes
    print(json.dumps({
        "case": key, "engine": engine, "size": size, "threads": threads,
        "inputs": cases.input_bytes(ins), "result": result_bytes, "peak": peak,
        "temporaries": None if peak is None else max(0, peak - result_bytes)}))


if __name__ == "__main__":
    main()
