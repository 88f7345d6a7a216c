"""The demo's and the benchmark suite's machinery on tiny sizes: every evaluator gives
NumPy's result, the memory probe and the triad work, and a run writes its files.
Speed is not checked here; it is what the benchmarks measure."""

import copy
import json
import os
import shutil
import sys

import numpy as np
import pytest

BENCH = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench")
sys.path.insert(0, BENCH)

import cases  # noqa: E402
import common  # noqa: E402


def test_demo_tour_agrees():
    import demo
    import tarquil
    threads = tarquil.get_num_threads()
    rows = demo.tour(size=3000, rounds=5, memory=False)
    assert tarquil.get_num_threads() == threads
    assert [r["text"] for r in rows] == [c.text for c in demo.DEMO]
    assert all(r["agree"] for r in rows), rows
    # Tarquil on one thread beside all of its threads, both against NumPy's one
    assert all(r["tarquil_1"] > 0 and r["tarquil"] > 0 and r["numpy"] > 0 for r in rows)
    text = demo.table(rows)
    assert "speed-up 1 thread" in text.splitlines()[0]
    for c in demo.DEMO:
        assert c.text in text


def test_demo_pandas_rows_agree():
    pytest.importorskip("pandas")
    import bench_pandas
    import demo
    rows = demo.pandas_tour(size=3000, rounds=3)
    assert [r["case"] for r in rows] == [c[0] for c in bench_pandas.CASES]
    assert all(r["agree"] for r in rows), rows
    assert "df.tarquil.query" in bench_pandas.table(rows)


@pytest.mark.parametrize("case", cases.CASES, ids=lambda c: c.key)
def test_numpy_forms_agree(case):
    # The out= form that the suite times for NumPy computes the same as the plain one.
    ins = case.inputs(1000, np.random.default_rng(5))
    ref = case.numpy(ins)
    assert np.shape(ref) == case.result_shape(ins)
    assert np.asarray(ref).dtype == case.result_dtype()
    if case.numpy_out is not None:
        out = np.full(case.result_shape(ins), 7, case.result_dtype())
        assert case.numpy_out(ins, out) is out
        assert np.array_equal(out, ref)


def test_compare():
    c = cases.BY_KEY["sincos"]
    exact = cases.BY_KEY["abc"]
    ref = np.array([1.0, 2.0, np.nan])
    assert cases.compare(exact, ref, ref.copy())[:2] == (True, "exact")
    near = ref.copy()
    near[1] = np.nextafter(2.0, 3.0)
    assert not cases.compare(exact, ref, near)[0]
    assert cases.compare(c, ref, near)[0]
    moved = ref.copy()
    moved[2] = 0.0
    assert not cases.compare(c, ref, moved)[0]
    assert not cases.compare(c, ref, ref.astype(np.float32))[0]
    assert not cases.compare(c, ref, ref * (1 + 1e-9))[0]
    # a tolerance case says so even where the bits agree
    assert cases.compare(c, ref, ref.copy())[:2] == (True, f"close (rtol 1e-12, {c.reason})")


@pytest.mark.parametrize("engine", ["numpy", "tarquil"])
def test_memory_probe(engine):
    n = 2_000_000  # large enough that the kernel's batched resident-size counts do not matter
    found = common.probe_memory("where", engine, n, 1)
    assert "error" not in found, found
    assert found["result"] == n * 8
    assert found["inputs"] == 2 * n * 8
    if found["peak"] is not None:
        assert found["temporaries"] >= 0
        if engine == "numpy":
            # np.where(a > b, a, 2*b) holds 2*b, a full-size float64 temporary
            assert found["temporaries"] >= n * 8 * 0.9
        else:
            assert found["temporaries"] < n * 8 * 0.5


@pytest.mark.skipif(shutil.which(os.environ.get("CXX", "g++")) is None, reason="no C++ compiler")
def test_triad(tmp_path):
    tr = common.Triad(str(tmp_path))
    rng = np.random.default_rng(2)
    b, c = rng.random(100_003), rng.random(100_003)
    for threads in (1, 3):
        for streaming in (False, True):
            a = np.zeros_like(b)
            tr(a, b, c, 3.0, threads=threads, streaming=streaming)
            assert np.array_equal(a, b + 3.0 * c)
    assert np.array_equal(tr.fresh(b[:5], c[:5], 2), b[:5] + 3.0 * c[:5])
    with pytest.raises(ValueError):
        tr(a, b[::2], c[::2])


@pytest.mark.skipif(shutil.which(os.environ.get("CXX", "g++")) is None, reason="no C++ compiler")
def test_fused_loop(tmp_path):
    loop = common.FusedLoop(str(tmp_path))
    for key in common.FusedLoop.KERNELS:
        case = cases.BY_KEY[key]
        ins = case.inputs(2003, np.random.default_rng(4))
        out = np.zeros(case.result_shape(ins), case.result_dtype())
        assert loop.kernel(key, ins)(out) is out
        assert cases.compare(case, case.numpy(ins), out)[:2] == (True, "exact"), key
    ins = cases.BY_KEY["abc"].inputs(10, np.random.default_rng(4))
    with pytest.raises(ValueError):
        loop.kernel("abc", {k: v[::2] for k, v in ins.items()})
    with pytest.raises(ValueError):
        loop.kernel("abc", ins)(np.zeros(10, np.float32))


@pytest.fixture(scope="module")
def peers(tmp_path_factory):
    pytest.importorskip("numba")
    import run
    with pytest.MonkeyPatch.context() as mp:
        # The peers point NUMBA_CACHE_DIR at their build folder; it comes back after.
        mp.setenv("NUMBA_CACHE_DIR", "")
        found = run.Peers(str(tmp_path_factory.mktemp("peers")), True)
        assert found.numba is not None, found.numba_error
        yield found


@pytest.mark.parametrize("case", cases.CASES, ids=lambda c: c.key)
def test_every_evaluator_runs_and_agrees(case, peers):
    # One pass of every evaluator the suite times, Numba's and the fused loop's included,
    # on one thread (where the fused loop runs) with an out array where NumPy has one.
    import run
    ins = case.inputs(2003, np.random.default_rng(6))
    ref = case.numpy(ins)
    out = np.zeros(case.result_shape(ins), case.result_dtype()) if case.numpy_out is not None else None
    fns = run.evaluators(case, ins, 2003, 1, peers, out)
    for fn in fns.values():
        fn()
    found = run.check(case, ins, ref, fns, out)
    assert all(f["agree"] for f in found), [f for f in found if not f["agree"]]
    engines = {f["engine"] for f in found}
    if case.numba is not None:
        assert "numba" in engines
    if out is not None and peers.fused is not None and peers.fused.covers(case.key):
        assert "fused" in engines


@pytest.fixture(scope="module")
def functions_table():
    # Exact operations (NumPy's bits in every tier) and a transcendental function, in
    # both real types, and a complex case, on one thread and on two.
    import bench_functions
    return bench_functions.measure([3000], rounds=3, threads=2,
                                   functions=["sqrt", "floor", "maximum", "clip", "sin", "abs(z)"])


def test_functions_table(functions_table):
    import bench_functions
    data = functions_table
    assert data["tiers"][0] == "C library"
    assert [(r["function"], r["type"]) for r in data["rows"]] == [
        (f, t) for f in ("sqrt", "floor", "maximum", "clip", "sin") for t in ("float32", "float64")
    ] + [("abs(z)", "complex128")]
    for r in data["rows"]:
        assert "error" not in r, r
        assert set(r["numpy"]) == {str(t) for t in data["threads"]}
        assert all(set(r["tarquil"][t]) == set(data["tiers"]) for t in r["numpy"])
        assert all(v > 0 for t in r["numpy"] for v in [r["numpy"][t], *r["tarquil"][t].values()])
        if r["function"] != "sin" and r["function"] != "abs(z)":
            assert set(r["ulps"].values()) == {0.0}, r
        if "numpy" in r["ulps"]:
            assert r["ulps"]["numpy"] == 0.0, r
    text = bench_functions.markdown(data)
    assert "| `clip(x, -1.0, 1.0)` | float32 | 3000 |" in text
    assert text.count("\n| `") == len(data["rows"])


def test_functions_table_leaves_out_what_the_package_does_not_offer(monkeypatch):
    import bench_functions
    import tarquil
    real = tarquil.vector_math_available

    def available(flag=True):
        if flag == "sleef":
            raise ValueError("vector math must be False, True or 'fast'")
        return False if flag == "numpy" else real(flag)
    monkeypatch.setattr(tarquil, "vector_math_available", available)
    labels = [label for _, label in bench_functions.tiers()]
    assert labels[0] == "C library" and "sleef" not in labels and "numpy" not in labels
    # the kernel column: "-" without vector_math_kernels, else the default's kernel
    monkeypatch.delattr(tarquil, "vector_math_kernels", raising=False)
    assert bench_functions.default_kernels() is None
    sin, power = bench_functions.BY_NAME["sin"], bench_functions.BY_NAME["power"]
    assert bench_functions.kernel_of(sin, "float64", None) == "-"
    monkeypatch.setattr(tarquil, "vector_math_kernels",
                        lambda flag: {"sin_dd": "sleef_u10", "pow_fff": "numpy"}, raising=False)
    kernels = bench_functions.default_kernels()
    assert bench_functions.kernel_of(sin, "float64", kernels) == "sleef_u10"
    assert bench_functions.kernel_of(sin, "float32", kernels) == "-"
    assert bench_functions.kernel_of(power, "float32", kernels) == "numpy"


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_ulps(dtype):
    from bench_functions import ulps
    a = np.array([1.0, -0.0, np.nan, 1e30], dtype)
    b = a.copy()
    b[0] = np.nextafter(a[0], dtype(2))
    b[1] = 0.0                                         # -0.0 against 0.0 counts as equal
    assert ulps(a, b) == 1.0
    tiny = np.finfo(dtype).smallest_subnormal
    assert ulps(np.array([tiny]), np.array([-tiny])) == 2.0  # across zero
    assert ulps(a, np.nan_to_num(a)) == float("inf")   # a NaN against a number
    other = np.float32 if dtype == np.float64 else np.float64
    assert ulps(a, a.astype(other)) == float("inf")
    z = a.astype(np.complex64 if dtype == np.float32 else np.complex128)
    w = z.copy()
    w.imag[3] = np.nextafter(w.imag[3], dtype(1))
    assert ulps(z, w) == 1.0


def test_thread_counts():
    assert common.thread_counts(1) == [1]
    assert common.thread_counts(6) == [1, 2, 4, 6]
    assert common.thread_counts(16) == [1, 2, 4, 8, 16]


def test_native_table():
    pytest.importorskip("numba")
    import bench_native
    from tarquil.compiler import native
    chosen = [c for c in bench_native.CASES if c[0] in ("where(a > b, a, 2*b)", "i64*0.5 + x")]
    data = bench_native.measure(size=5000, repeats=1, threads=2, cases=chosen)
    text = bench_native.markdown(data)
    if not native.available():
        assert text.startswith("Native code was not measured")
        return
    assert [r["text"] for r in data["rows"]] == [c[0] for c in chosen]
    assert all(r["same_bits"] and r["1"]["native"] > 0 and r["all"]["prange"] > 0 for r in data["rows"])
    assert "`where(a > b, a, 2*b)`" in text and "Compile latency" in text and data["cache_kib"] > 0


def test_call_costs_agree_and_render():
    # Every small call that bench_calls.py times computes NumPy's result.
    import bench_calls
    for n in (10, 100):
        for key, _label, ours, theirs in bench_calls.cases(n):
            got, ref = ours(), theirs()
            if hasattr(ref, "to_numpy"):
                got, ref = got.to_numpy(), ref.to_numpy()
            assert np.allclose(got, ref, rtol=1e-12, atol=0), (key, n)
    data = bench_calls.measure([100], repeats=1, calls=2)
    assert {r["case"] for r in data["rows"]} >= {"dict", "frame", "compiled", "core", "sum_axis0"}
    text = bench_calls.markdown(data)
    assert "| `evaluate(\"a*b+c\", d)` | 100 |" in text


@pytest.fixture(scope="module")
def smoke_run(tmp_path_factory):
    import run
    results = tmp_path_factory.mktemp("results")
    run.main(["--sizes", "1000", "--threads", "1", "2", "--rounds", "5", "--no-numba",
              "--no-memory", "--no-plots", "--no-progress", "--functions", "sin", "abs(z)",
              "--results", str(results)])
    with open(results / "bench.json") as f:
        return results, json.load(f)


def test_suite_run(smoke_run):
    results, data = smoke_run
    assert (results / "bench.md").exists()
    assert data["agreement"] and all(a["agree"] for a in data["agreement"]), \
        [a for a in data["agreement"] if not a["agree"]]
    seen = {(r["case"], r["engine"], r["mode"]) for r in data["results"]}
    for c in cases.CASES:
        assert (c.key, "numpy", "fresh") in seen and (c.key, "tarquil", "fresh") in seen
        if c.numpy_out is not None:
            assert (c.key, "tarquil", "out") in seen
    assert all(len(r["samples"]) == 5 and r["seconds"] > 0 for r in data["results"])
    if data["peers"]["triad"]:
        assert ("abc", "triad", "out") in seen
    try:
        import pandas  # noqa: F401
    except ImportError:
        assert data["pandas"] is None
    else:
        assert {(r["case"], r["size"]) for r in data["pandas"]} == {("eval", 1000), ("query", 1000)}
        assert all(r["agree"] for r in data["pandas"])
        assert "df.tarquil.query" in (results / "bench.md").read_text()
    if data["peers"]["fused"]:
        assert {r["threads"] for r in data["results"] if r["engine"] == "fused"} == {1}
        for key in common.FusedLoop.KERNELS:
            assert (key, "fused", "out") in seen and (key, "fused", "fresh") in seen
    # the functions table at the run's size, in bench.md
    table = data["tables"]["functions"]
    assert [(r["function"], r["type"], r["size"]) for r in table["rows"]] == [
        ("sin", "float32", 1000), ("sin", "float64", 1000), ("abs(z)", "complex128", 1000)]
    assert table["threads"] == [1, 2]
    text = (results / "bench.md").read_text()
    assert "## Functions against NumPy" in text and "| `abs(z)` | complex128 | 1e3 |" in text
    assert "## Per-call overheads of small calls" in text and "| `e(a, b, c)` | 1000 |" in text


def test_plots(smoke_run, tmp_path):
    pytest.importorskip("matplotlib")
    import plots
    _, data = smoke_run
    written = plots.make_plots(data, str(tmp_path))
    assert written and all(os.path.getsize(p) > 1000 for p in written)


def _quick_shaped(data):
    """The smoke run's figures spread over the sizes of a quick run (1e3 to 1e6, 1e7 for
    the memory-bound cases measured beyond the caches, whose last-level cache is made
    small enough), with Numba's beside Tarquil's, as a quick run's plots see them."""
    import run
    data = copy.deepcopy(data)
    data["machine"]["caches"] = {"L3": "8M"}
    results = []
    for r in data["results"]:
        for n in (10**3, 10**4, 10**5, 10**6, 10**7):
            if n == 10**7 and r["case"] not in run.QUICK_LARGE:
                continue
            grown = dict(r, size=n, seconds=r["seconds"] * n / r["size"],
                         bytes=r["bytes"] * n // r["size"])
            results.append(grown)
            if r["engine"] == "tarquil":
                results.append(dict(grown, engine="numba", seconds=grown["seconds"] * 1.1))
    data["results"] = results
    data["settings"].update(thread_counts=[1, 2], thread_size=10**6, quick=True)
    return data


def test_quick_plots_are_readable(smoke_run):
    # Every measured line has markers and at least two points joined by a line, each
    # peer keeps one colour across the plots, and every figure has a legend.
    pytest.importorskip("matplotlib")
    import matplotlib.pyplot as plt
    import plots
    _, data = smoke_run
    made = plots.figures(_quick_shaped(data))
    assert {name for name, _ in made} == {"speedup.png", "threads.png", "bandwidth.png"}
    colours = {}
    for name, fig in made:
        assert fig.legends and fig.legends[0].get_texts(), name
        for ax in fig.axes:
            for line in ax.get_lines():
                label = line.get_label()
                if label.startswith("_") or line.get_linestyle() == ":":
                    continue  # reference lines
                assert len(line.get_xdata()) >= 2, (name, ax.get_title(), label)
                assert line.get_marker() not in (None, "None", ""), (name, label)
                assert line.get_linestyle() not in ("None", ""), (name, label)
                peer = label.split(",")[0].split()[0]
                colours.setdefault(line.get_color(), set()).add(peer)
        plt.close(fig)
    assert len(colours) >= 3 and all(len(p) == 1 for p in colours.values()), colours


def test_speedup_plot_colours_each_configuration(smoke_run):
    # Tarquil on one thread, on all threads and Numba each in a colour of their own in
    # every panel, out= in the colour of its configuration, and NumPy's speed marked.
    pytest.importorskip("matplotlib")
    import matplotlib.pyplot as plt
    import plots
    _, data = smoke_run
    made = dict(plots.figures(_quick_shaped(data)))
    fig = made["speedup.png"]
    for ax in fig.axes:
        if not ax.get_visible():
            continue
        by_config = {}
        for line in ax.get_lines():
            label = line.get_label()
            if label.startswith(("Tarquil", "Numba")):
                config = label.rsplit(",", 1)[0]
                by_config.setdefault(config, set()).add(line.get_color())
        assert set(by_config) == {"Tarquil, 1 thread", "Tarquil, 2 threads", "Numba, 2 threads"}
        assert all(len(c) == 1 for c in by_config.values()), by_config
        assert len(set.union(*by_config.values())) == 3, by_config
        ones = [line for line in ax.get_lines() if "1.0x" in line.get_label()]
        assert len(ones) == 1 and set(ones[0].get_ydata()) == {1}
    assert any("1.0x" in t.get_text() for t in fig.legends[0].get_texts())
    for f in made.values():
        plt.close(f)


@pytest.mark.parametrize("llc, beyond", [("8M", [10**7]), ("64K", [10**5, 10**6, 10**7])])
def test_bandwidth_plot_draws_the_triad_only_beyond_the_caches(smoke_run, llc, beyond):
    # Within the caches the triad is no bandwidth limit: its line (or, for a single
    # size beyond the caches, its point) starts where the data leave them.
    pytest.importorskip("matplotlib")
    import matplotlib.pyplot as plt
    import plots
    _, data = smoke_run
    data = _quick_shaped(data)
    if not any(r["engine"] == "triad" for r in data["results"]):
        pytest.skip("the triad did not build here")
    data["machine"]["caches"] = {"L3": llc}
    made = dict(plots.figures(data))
    drawn = []
    for ax in made["bandwidth.png"].axes:
        for line in ax.get_lines():
            if line.get_label().startswith("triad"):
                drawn.append(sorted(line.get_xdata()))
        for points in ax.collections:
            if points.get_label().startswith("triad"):
                drawn.append(sorted(x for x, _ in points.get_offsets()))
    assert drawn and all(xs == beyond for xs in drawn), drawn
    for f in made.values():
        plt.close(f)


def test_speedup_plot_has_a_headline(smoke_run):
    pytest.importorskip("matplotlib")
    import matplotlib.pyplot as plt
    import plots
    _, data = smoke_run
    made = dict(plots.figures(_quick_shaped(data)))
    headline = made["speedup.png"]._suptitle.get_text().split("\n")[0]
    assert headline.startswith("Tarquil on 2 threads: ") and "x NumPy's speed" in headline
    for f in made.values():
        plt.close(f)


def test_a_quick_report_says_which_targets_it_is_expected_to_miss(smoke_run):
    import report
    _, data = smoke_run
    quick = report.markdown(_quick_shaped(data))
    full = copy.deepcopy(_quick_shaped(data))
    full["settings"]["quick"] = False
    full = report.markdown(full)
    for note in report.QUICK_MISSES:
        assert f"- {note}\n" in quick and note not in full


@pytest.mark.parametrize("load, cores, warned", [
    ([0.3, 2.1], 16, False), ([6.0, 9.0], 16, True), ([0.5, 30.0], 16, True),
    ([1.2, 2.0], 2, True), ([0.4, 2.5], 2, False)])
def test_report_warns_when_the_machine_was_loaded(smoke_run, load, cores, warned):
    import report
    _, data = smoke_run
    data = copy.deepcopy(data)
    data["settings"]["load_average"] = load
    data["machine"]["usable_cores"] = cores
    text = report.markdown(data)
    assert ("the machine was loaded" in text) == warned
    # every target is explained in a line of its own
    for note in report.TARGET_NOTES:
        assert f"- {note}\n" in text
    assert len(report.TARGET_NOTES) == len(report.targets(report.Results(data)))


def test_numba_kernels(tmp_path, monkeypatch):
    pytest.importorskip("numba")
    monkeypatch.setenv("NUMBA_CACHE_DIR", str(tmp_path))
    import numba_kernels as nk
    for case in cases.CASES:
        if case.numba is None:
            continue
        ins = case.inputs(2000, np.random.default_rng(3))
        kernel = getattr(nk, case.numba)
        if case.numpy_out is None:
            res = kernel(*ins.values())
        else:
            res = nk.fresh(kernel, case.result_shape(ins), case.result_dtype())(*ins.values())
        ok, how, worst = cases.compare(case, case.numpy(ins), res)
        assert ok, (case.key, how, worst)


def test_spin_bench():
    from tarquil import interpreter
    if interpreter.MAX_THREADS < 2:
        pytest.skip("thread capacity below 2")
    import bench_spin
    r = bench_spin.measure(0, 1, 2, window=0.001, pauses=(0.0, 0.001), repeat=2, size=5000)
    assert r["spin_us"] == 0 and len(r["burnt"]) == 2 and list(r["calls"]) == ["0.0", "0.001"]
    assert [len(w) for w in r["waits"]] == [3]
