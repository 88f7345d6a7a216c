"""The plots of a benchmark run: speedup.png, threads.png and bandwidth.png beside
bench.json, from the same results as the tables of report.py.

One colour per peer in every plot (Tarquil, Numba, NumPy, the triad), and in the
speed-up plot one per configuration (Tarquil on one thread, Tarquil on all threads, Numba
on all threads), with NumPy's own speed (1.0x) marked and a headline; solid lines are
new results and dashed ones results into an existing array (out=). The bandwidth plot
draws the triad, the memory's bandwidth, only at sizes whose data lie beyond the caches.
"""

import os
from functools import partial

from report import BANDWIDTH_TARGET, Results, pct, size_label

# One colour per peer in every plot; the line style tells a new result (solid) from
# out= (dashed), and for Tarquil the marker tells one thread (squares) from all (dots).
COLOURS = {"tarquil": "C3", "numba": "C1", "numpy": "C2", "triad": "k"}
NAMES = {"tarquil": "Tarquil", "numba": "Numba", "numpy": "NumPy", "triad": "triad"}
STYLES = {"fresh": "-", "out": "--"}
# The speed-up plot tells the configurations apart by colour as well: (engine, one
# thread or all) -> colour, none of them another peer's.
CONFIG_COLOURS = {("tarquil", "one"): "C0", ("tarquil", "all"): "C3", ("numba", "all"): "C1"}


def _line(ax, pts, engine, mode, label, marker="o", colour=None):
    """Plots the points (x, y), skipping missing ones, with the peer's colour (or
    `colour`), markers and a line; returns whether anything was drawn."""
    pts = [(a, b) for a, b in pts if b is not None]
    if not pts:
        return False
    ax.plot(*zip(*pts), STYLES[mode], color=colour or COLOURS[engine], marker=marker, ms=4,
            lw=1.4, label=label)
    return True


def _minor_label(ax, v, _):
    """Labels 2, 3 and 5 times a power of ten on a log axis that spans less than about
    one and a half decades (wider ones show the powers of ten alone)."""
    lo, hi = ax.get_ylim()
    if lo <= 0 or hi / lo > 30:
        return ""
    return f"{v:g}x" if f"{v:.0e}"[0] in "235" else ""


def speedup_headline(R):
    """The speed-up plot's headline: how much faster than NumPy Tarquil is on all
    threads at the largest size of each case (new results), as a range and a median."""
    ratios = sorted(r for r in (R.ratio(case, R.sizes(case)[-1], R.all, "numpy", "fresh")
                                for case in R.order if R.sizes(case)) if r is not None)
    if not ratios:
        return "Tarquil against NumPy"
    mid = ratios[len(ratios) // 2] if len(ratios) % 2 else \
        (ratios[len(ratios) // 2 - 1] * ratios[len(ratios) // 2]) ** 0.5
    return (f"Tarquil on {R.all} thread{'s' * (R.all > 1)}: {mid:.3g}x NumPy's speed in the "
            f"median case at its largest size ({ratios[0]:.2g}x to {ratios[-1]:.3g}x over "
            f"{len(ratios)} cases)")


def figures(data):
    """The plots of a run as [(file name, matplotlib figure)]."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    R = Results(data)
    made = []
    title = f"{data['machine']['cpu']}, {data['machine']['usable_cores']} cores"

    def grid(n, cols=4):
        cols = max(1, min(cols, n))
        rows = (n + cols - 1) // cols
        fig, axes = plt.subplots(rows, cols, figsize=(4.2 * cols, 3.4 * rows), squeeze=False)
        for ax in axes.flat[n:]:
            ax.set_visible(False)
        return fig, list(axes.flat)

    def finish(fig, axes, name, suptitle):
        handles, labels = {}, []
        for ax in axes:
            for h, lab in zip(*ax.get_legend_handles_labels()):
                if lab not in handles:
                    handles[lab] = h
                    labels.append(lab)
        fig.suptitle(suptitle)
        fig.legend([handles[lab] for lab in labels], labels, loc="lower center",
                   ncol=min(4, len(labels)) or 1, fontsize=8, frameon=False)
        rows = max(1, round(fig.get_figheight() / 3.4))
        top = 0.95 - 0.03 / rows * suptitle.count("\n")
        fig.tight_layout(rect=(0, 0.06 + 0.04 / rows * (len(labels) > 4), 1, top))
        made.append((name, fig))

    # Speed-up over NumPy against size.
    keys = [k for k in R.order if R.sizes(k)]
    if keys:
        from matplotlib.ticker import FuncFormatter
        fig, axes = grid(len(keys))
        styles = [("tarquil", 1, "fresh", "s"), ("tarquil", 1, "out", "s"),
                  ("tarquil", R.all, "fresh", "o"), ("tarquil", R.all, "out", "o"),
                  ("numba", R.all, "fresh", "o"), ("numba", R.all, "out", "o")]
        for ax, case in zip(axes, keys):
            sizes = R.sizes(case)
            for engine, threads, mode, marker in styles:
                if engine == "tarquil" and threads == 1 and R.all == 1:
                    continue  # the same line as all threads
                colour = CONFIG_COLOURS[engine, "one" if threads == 1 else "all"]
                _line(ax, [(n, R.ratio(case, n, threads, "numpy", mode, engine)) for n in sizes],
                      engine, mode, f"{NAMES[engine]}, {threads} thread{'s' * (threads > 1)}, "
                      f"{'new result' if mode == 'fresh' else 'out='}", marker, colour)
            ax.axhline(1, color="k", lw=1.2, ls=":", label="NumPy's speed (1.0x)")
            ax.set_xscale("log")
            ax.set_yscale("log")
            ax.yaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}x"))
            ax.yaxis.set_minor_formatter(FuncFormatter(partial(_minor_label, ax)))
            ax.set_title(R.cases[case]["text"] + (f" ({R.cases[case]['notes']})"
                                                  if R.cases[case]["notes"] else ""), fontsize=9)
            ax.set_xlabel("elements")
            ax.set_ylabel("speed-up over NumPy")
            ax.grid(True, which="both", alpha=0.3)
        finish(fig, axes, "speedup.png",
               f"{speedup_headline(R)}\nSpeed-up over NumPy (NumPy time / time; above 1: "
               f"faster) by size. {title}")

    # Throughput against thread count.
    # The sweeps are the sizes measured at more than the two ends of the thread counts;
    # a run with only those two (a quick one) plots the cases marked for a sweep at the
    # sweep's size.
    sweeps = [(k, n) for k in R.order for n in R.sizes(k) if len(R.threads(k, n)) > 2]
    if not sweeps:
        ts = data["settings"].get("thread_size", 0)
        for k in R.order:
            if R.cases[k].get("sweep") and R.sizes(k):
                n = max([n for n in R.sizes(k) if n <= ts] or R.sizes(k)[:1])
                if len(R.threads(k, n)) >= 2:
                    sweeps.append((k, n))
    if sweeps:
        fig, axes = grid(len(sweeps))
        for ax, (case, n) in zip(axes, sweeps):
            counts = R.threads(case, n)
            for engine in ("tarquil", "numba", "numpy"):
                for mode in ("fresh", "out"):
                    pts = [(t, R.get(case, n, t, engine, mode)) for t in counts]
                    _line(ax, [(t, n / s / 1e9 if s else None) for t, s in pts], engine, mode,
                          f"{NAMES[engine]}, {'new result' if mode == 'fresh' else 'out='}")
            t1 = R.get(case, n, 1, "tarquil", "out") or R.get(case, n, 1, "tarquil", "fresh")
            if t1:
                ax.plot(counts, [n / t1 / 1e9 * t for t in counts], ":", color="grey",
                        label="Tarquil, linear from 1 thread")
            if R.cases[case]["bandwidth"]:
                per = R.bytes.get((case, n, 1, "tarquil", "out"), R.bytes.get(
                    (case, n, 1, "tarquil", "fresh"))) / n
                pts = [(t, R.triad(n, t, "out")) for t in counts]
                _line(ax, [(t, g / per if g else None) for t, g in pts], "triad", "out",
                      "triad bandwidth limit")
            ax.set_title(f"{R.cases[case]['text']} at {size_label(n)}", fontsize=9)
            ax.set_xticks(counts, [str(t) for t in counts], fontsize=8)
            ax.set_xlim(0, max(counts) + 1)
            ax.set_xlabel("threads")
            ax.set_ylabel("G elements/s")
            ax.grid(True, alpha=0.3)
            top = max([line.get_ydata().max() for line in ax.get_lines() if len(line.get_ydata())
                       and "linear" not in line.get_label()] + [0])
            ax.set_ylim(0, top * 1.25 if top else None)
        finish(fig, axes, "threads.png", f"Throughput by thread count. {title}")

    # Memory-bound cases: GB/s by size against the triad's, at one thread and at all.
    bw = [k for k in R.order if R.cases[k]["bandwidth"] and R.sizes(k)]
    if bw:
        counts = sorted({1, R.all})
        fig, axes = plt.subplots(len(bw), len(counts), figsize=(5.5 * len(counts), 3.4 * len(bw)),
                                 squeeze=False)
        edge = next((n for n in range(3, 10) if R.beyond_caches(10**n)), None)
        for row, case in enumerate(bw):
            sizes = R.sizes(case)
            for col, threads in enumerate(counts):
                ax = axes[row][col]
                for engine in ("tarquil", "numba", "numpy"):
                    for mode in ("fresh", "out"):
                        _line(ax, [(n, R.gbps(case, n, threads, engine, mode)) for n in sizes],
                              engine, mode,
                              f"{NAMES[engine]}, {'new result' if mode == 'fresh' else 'out='}")
                # The triad is the memory's bandwidth only where its data lie beyond the
                # caches: at smaller sizes it measures the caches, which Tarquil's blocks
                # do not stream through, so the line is drawn from that size on.
                triad = [(n, g) for n in R.sizes("abc") if R.beyond_caches(n)
                         for g in [R.triad(n, threads, "out")] if g is not None]
                label = "triad (out=): the memory-bandwidth limit, beyond the caches"
                if len(triad) == 1:     # one size beyond the caches (a quick run): a point
                    ax.scatter(*zip(*triad), color=COLOURS["triad"], marker="o", s=16, zorder=3,
                               label=label)
                if len(triad) == 1 or _line(ax, triad, "triad", "out", label):
                    target = [(n, g * BANDWIDTH_TARGET) for n, g in triad
                              if g is not None and R.beyond_caches(n)]
                    if target:
                        ax.plot(*zip(*target), ":", color="k", lw=1, marker="_", ms=14,
                                label=f"{pct(BANDWIDTH_TARGET)} of the triad (target, beyond "
                                "the caches)")
                if edge is not None:
                    ax.axvline(10**edge, color="grey", lw=0.8, ls="-.")
                ax.set_xscale("log")
                ax.set_title(f"{R.cases[case]['text']} {R.cases[case]['notes']}".strip()
                             + f", {threads} thread{'s' * (threads > 1)}", fontsize=9)
                ax.set_xlabel("elements" + (" (beyond the caches right of the dash-dot line)"
                                            if edge is not None else ""), fontsize=8)
                ax.set_ylabel("GB/s")
                ax.set_ylim(bottom=0)
                ax.grid(True, which="both", alpha=0.3)
        finish(fig, list(axes.flat), "bandwidth.png",
               f"Memory-bound cases: GB/s (every input and result element counted once). "
               f"{title}")
    return made


def make_plots(data, directory):
    import matplotlib.pyplot as plt

    written = []
    for name, fig in figures(data):
        path = os.path.join(directory, name)
        fig.savefig(path, dpi=90)
        plt.close(fig)
        written.append(path)
    return written
