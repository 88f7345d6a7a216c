"""Tarquil over Dask arrays on a LocalCluster of this machine, next to Dask's own NumPy
chunk functions on the same cluster and the same arrays.

    python bench/bench_dask.py [--gb 2] [--workers 4] [--threads 4] [--chunk-mb 64]

Three float64 arrays a, b, c of --gb GB each are made chunk by chunk on the workers
(dask.array.random) and kept in the workers' memory; then

    a*b+c       tarquil.evaluate("a*b+c")    against  a*b + c        (result kept in memory)
    sum(a*b)    tarquil.evaluate("sum(a*b)") against  (a*b).sum()    (a scalar)

are timed, best of --repeat runs. Throughput is the bytes of the inputs read per second.
The cluster listens on the loopback interface only. Each worker's memory limit is its
share of the machine's memory; the arrays and one result take 4 * --gb GB in all.
"""

import argparse
import platform
import time

import numpy as np

import dask
import dask.array as da
import distributed

import tarquil


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--gb", type=float, default=2.0, help="size of each of a, b, c in GB")
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--threads", type=int, default=4, help="threads per worker")
    ap.add_argument("--chunk-mb", type=float, default=64.0)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()

    n = int(args.gb * 1e9 / 8)
    cols = 16384
    rows = n // cols
    chunk_rows = max(1, int(args.chunk_mb * 1e6 / 8 / cols))
    shape, chunks = (rows, cols), (chunk_rows, cols)
    nbytes = rows * cols * 8

    with distributed.LocalCluster(
            n_workers=args.workers, threads_per_worker=args.threads, processes=True,
            host="127.0.0.1", dashboard_address=None, worker_dashboard_address=None,
            scheduler_kwargs={"dashboard": False, "dashboard_address": "127.0.0.1:0"}) as cluster, \
            cluster.get_client() as client:
        info = client.run(lambda: (tarquil.get_num_threads(), tarquil.interpreter.MAX_THREADS))
        print(f"machine: {platform.machine()}, Python {platform.python_version()}, NumPy "
              f"{np.__version__}, Dask {dask.__version__}")
        print(f"cluster: {args.workers} worker processes x {args.threads} threads; arrays "
              f"{shape} float64, {nbytes / 1e9:.2f} GB each, chunks {chunks} "
              f"({chunk_rows * cols * 8 / 1e6:.0f} MB, {-(-rows // chunk_rows)} per array)")

        rng = [da.random.default_rng(seed) for seed in (1, 2, 3)]
        a, b, c = (g.random(shape, chunks=chunks) for g in rng)
        a, b, c = client.persist([a, b, c])
        distributed.wait([a, b, c])
        env = {"a": a, "b": b, "c": c}

        def tasks_on_scheduler():
            return client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks))

        held = tasks_on_scheduler()

        def kept(make):
            def run():
                r = client.persist(make())
                distributed.wait(r)
                del r
                # A result still held would make the next persist of the same keys free.
                while tasks_on_scheduler() > held:
                    time.sleep(0.01)
            return run

        def scalar(make):
            return lambda: client.compute(make()).result()

        cases = [
            ("a*b+c", 3, kept(lambda: tarquil.evaluate("a*b+c", env)), kept(lambda: a * b + c)),
            ("sum(a*b)", 2, scalar(lambda: tarquil.evaluate("sum(a*b)", env)),
             scalar(lambda: (a * b).sum())),
        ]
        # The results agree: a*b+c bit for bit, the sums up to rounding.
        same = (tarquil.evaluate("a*b+c", env) == a * b + c).all()
        s_t, s_n = client.compute([tarquil.evaluate("sum(a*b)", env), (a * b).sum()], sync=True)
        print(f"a*b+c equal bit for bit: {bool(same.compute())}; sum(a*b): {float(s_t):.17g} "
              f"against {float(s_n):.17g} (relative {abs(s_t - s_n) / abs(s_n):.1e})")
        threads_in_tasks = set(client.run(tarquil.get_num_threads).values())
        print(f"Tarquil threads per task on the workers: {sorted(threads_in_tasks)} "
              f"(after import: {sorted(set(t for t, _ in info.values()))})")

        print(f"\n{'case':10s} {'inputs':>8s} {'tarquil':>10s} {'GB/s':>7s} {'numpy':>10s} "
              f"{'GB/s':>7s} {'speed-up':>9s}")
        for label, inputs, tq, nf in cases:
            gb = inputs * nbytes / 1e9
            tt = best(tq, args.repeat)
            tn = best(nf, args.repeat)
            print(f"{label:10s} {gb:6.2f}GB {tt:9.3f}s {gb / tt:7.2f} {tn:9.3f}s "
                  f"{gb / tn:7.2f} {tn / tt:8.2f}x")


if __name__ == "__main__":
    main()
