#!/usr/bin/python3
"""Draws the cost curves of docs/minidump.md from the benchmarks' output.

    scripts/bench-minidump.sh --curves > curves.csv
    scripts/bench-clients.sh > clients.txt
    /usr/bin/python3 bench/plot_figures.py curves.csv clients.txt docs/figures

The clients argument may name several runs to compare, as LABEL=PATH items
separated by commas (e.g. "thread per wait=old.txt,event loop=new.txt"); a
curves argument of "-" draws only the server figure.

Needs Debian's python3 with python3-matplotlib (apt-get install
python3-matplotlib); it installs nothing itself. Writes main-dump-threads.png, full-dump-time.png,
full-dump-disk.png and server-memory.png into the output folder.
"""
import sys
from collections import defaultdict
from pathlib import Path

try:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
except ImportError:
    sys.exit("plot_figures.py needs matplotlib: apt-get install python3-matplotlib, then run it with /usr/bin/python3")

METHODS = {"dump": "our full dump", "copy": "plain copy", "gcore": "gcore", "core": "kernel core"}
# Lines that lie on each other (the copy and gcore on disk, the dump and the
# kernel core) stay apart by their marker and dash.
STYLES = {"dump": ("o", "-"), "copy": ("s", "--"), "gcore": ("^", ":"), "core": ("x", "-.")}


def read_curves(path):
    main, full = [], defaultdict(list)
    for line in Path(path).read_text().splitlines():
        f = line.split(",")
        if f[0] == "main" and len(f) == 3:
            main.append((int(f[1]), float(f[2])))
        elif f[0] == "full" and len(f) == 5:
            full[f[2]].append((int(f[1]), float(f[3]), float(f[4])))
    return main, full


def read_clients(path):
    points = []
    for line in Path(path).read_text().splitlines():
        f = line.split(",")
        if f[0] == "clients" and len(f) == 12:
            fields = dict(zip(f[2::2], f[3::2]))
            points.append((int(f[1]), float(fields["rss_kib"]) / 1024, int(fields["threads"]), int(fields["fds"])))
    return points


def save(fig, out, name):
    fig.tight_layout()
    fig.savefig(out / name, dpi=100)
    plt.close(fig)


def main(argv):
    if len(argv) != 4:
        sys.exit(__doc__)
    out = Path(argv[3])
    out.mkdir(parents=True, exist_ok=True)
    if argv[1] != "-":
        draw_dump_figures(argv[1], out)
    draw_server_figure(argv[2], out)


def draw_dump_figures(path, out):
    main_points, full = read_curves(path)

    fig, ax = plt.subplots(figsize=(6, 4))
    ax.plot([p[0] for p in main_points], [p[1] for p in main_points], marker="o")
    ax.set(xscale="log", xlabel="threads", ylabel="main dump written (ms)", title="Main dump against threads")
    ax.grid(True, alpha=0.3)
    save(fig, out, "main-dump-threads.png")

    for column, label, name in ((1, "time (ms)", "full-dump-time.png"), (2, "disk use (MiB)", "full-dump-disk.png")):
        fig, ax = plt.subplots(figsize=(6, 4))
        for method, points in full.items():
            points.sort()
            marker, dash = STYLES.get(method, ("o", "-"))
            ax.plot([p[0] for p in points], [p[column] for p in points], marker=marker, linestyle=dash,
                    label=METHODS.get(method, method))
        ax.set(xscale="log", yscale="log", xlabel="touched memory (MiB)", ylabel=label,
               title="Full dump of 64 threads: " + label.split(" (")[0])
        ax.legend()
        ax.grid(True, alpha=0.3)
        save(fig, out, name)


def draw_server_figure(runs, out):
    fig, ax = plt.subplots(figsize=(6, 4))
    for index, run in enumerate(runs.split(",")):
        label, _, path = run.rpartition("=")
        clients = read_clients(path)
        ax.plot([p[0] for p in clients], [p[1] for p in clients], marker="o", label=label or "server")
        for n, rss, threads, fds in clients:
            ax.annotate(f"{threads} threads, {fds} fds", (n, rss), textcoords="offset points",
                        xytext=(4, 4 if index % 2 == 0 else -12), fontsize=8)
    # The goal: under 5 MiB idle plus under 20 KiB per registered client.
    counts = [1, 10, 100, 1000]
    ax.plot(counts, [5 + n * 20 / 1024 for n in counts], color="grey", linestyle=":", label="goal")
    ax.set(xscale="log", xlabel="registered clients", ylabel="server resident memory (MiB)",
           title="Server memory against clients")
    ax.legend()
    ax.grid(True, alpha=0.3)
    save(fig, out, "server-memory.png")


if __name__ == "__main__":
    main(sys.argv)
