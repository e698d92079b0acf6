#!/usr/bin/python3
"""threads.py: what -t 2 gains over -t 1, and how time and memory grow with
the image, for one and two threads. Run by bench/threads.sh, which builds the
programs and passes their directory.

  /usr/bin/python3 bench/threads.py BIN_DIR WORK_DIR PLOT.png [PAIRS]

Side by side: the same command with -t 1 and with -t 2, run one after the
other PAIRS times (default 11), the order swapped every pair; the figure is
the median of the pairs' wall time ratios (t2 / t1). A control first shows
what the machine gives two threads at the moment (two busy processes at
once against one). Each run's wall time is
the monotonic clock around fork and wait; its peak resident memory comes
from wait4. Output: a Markdown table on standard output and the plot (time
and peak memory against megapixels, one line per thread count).
"""
import os
import statistics
import subprocess
import sys
import time


def run(command):
    """Wall seconds and peak resident MB of one run; output discarded."""
    start = time.monotonic()
    with open(os.devnull, "wb") as null:
        child = subprocess.Popen(command, stdout=null, stderr=null)
        _, status, usage = os.wait4(child.pid, 0)
    wall = time.monotonic() - start
    if status != 0:
        sys.exit("failed (status %d): %s" % (status, " ".join(command)))
    return wall, usage.ru_maxrss / 1024.0


def pairs(command, count):
    """Median ratio t2/t1 and the median times and largest peaks of each."""
    ratios, times, peaks = [], {1: [], 2: []}, {1: [], 2: []}
    for k in range(count):
        order = (1, 2) if k % 2 == 0 else (2, 1)
        got = {}
        for t in order:
            got[t] = run(command + ["-t", str(t)])
            times[t].append(got[t][0])
            peaks[t].append(got[t][1])
        ratios.append(got[2][0] / got[1][0])
    return (statistics.median(ratios), {t: statistics.median(times[t]) for t in times},
            {t: max(peaks[t]) for t in peaks})


def main():
    bin_dir, work, plot = sys.argv[1:4]
    count = int(sys.argv[4]) if len(sys.argv) > 4 else 11
    kestrel = os.path.join(bin_dir, "kestrel")
    scene = os.path.join(bin_dir, "scene")
    mutual = os.path.join(bin_dir, "mutualsearch")
    os.makedirs(work, exist_ok=True)

    def image(name, width, height, seed, *more):
        path = os.path.join(work, name)
        if not os.path.exists(path):
            subprocess.run([scene, path, str(width), str(height), "--seed", str(seed)] + list(more), check=True)
        return path

    out = os.path.join(work, "out.kestrel")
    # Control: what the machine gives two threads at this moment. Two busy
    # processes at once against one alone (alternated, median of ratios):
    # about 1.0 when two processors are free, about 2.0 when the others'
    # work leaves the equivalent of one.
    busy = [sys.executable, "-c", "sum(range(20000000))"]
    control = []
    for k in range(count):
        alone, _ = run(busy)
        start = time.monotonic()
        pair = [subprocess.Popen(busy) for _ in range(2)]
        for child in pair:
            child.wait()
        control.append((time.monotonic() - start) / alone)
    print("control: two busy processes at once take %.2f times one alone (1.0: two free processors)"
          % statistics.median(control))
    print()
    print("| run | -t 1 wall s | -t 2 wall s | median ratio t2/t1 | peak MB -t 1 | peak MB -t 2 |")
    print("|---|---|---|---|---|---|")

    def row(name, command, n=count):
        ratio, times, peaks = pairs(command, n)
        print("| %s | %.3f | %.3f | %.3f | %.1f | %.1f |" % (name, times[1], times[2], ratio, peaks[1], peaks[2]))
        sys.stdout.flush()

    graf = "/work/shared/data/graf1.pgm"
    if os.path.exists(graf):
        row("kestrel graf1.pgm (800 x 640)", [kestrel, "-q", "-i", graf, "-o", out])
    four = image("scene-2400x1700-1.pgm", 2400, 1700, 1)
    row("kestrel scene 2400 x 1700", [kestrel, "-q", "-i", four, "-o", out])
    # Two views of one 4-megapixel scene, about 12,000 points each.
    points = []
    for seed, extra in ((1, []), (1, ["--angle", "10", "--scale", "1.1"])):
        source = image("scene-2400x1700-%d%s.pgm" % (seed, "-turned" if extra else ""), 2400, 1700, seed, *extra)
        target = source[:-4] + ".kestrel"
        if not os.path.exists(target):
            subprocess.run([kestrel, "-q", "-i", source, "-o", target], check=True)
        points.append(target)
    counts = [open(p).read().split("\n", 2)[1] for p in points]
    if os.path.exists(mutual):
        row("mutualsearch -s (%s and %s points)" % tuple(counts),
            [mutual, "-k1", points[0], "-k2", points[1], "-s"])

    # Growth: 1 to 16 megapixels.
    sizes = [(1200, 850), (1700, 1200), (2400, 1700), (3400, 2400), (4800, 3400)]
    growth = {1: [], 2: []}
    print()
    print("| megapixels | -t 1 wall s | -t 2 wall s | ratio | peak MB -t 1 | peak MB -t 2 | peak ratio |")
    print("|---|---|---|---|---|---|---|")
    for width, height in sizes:
        path = image("scene-%dx%d-1.pgm" % (width, height), width, height, 1)
        n = max(3, count // 2) if width * height > 6e6 else count
        ratio, times, peaks = pairs([kestrel, "-q", "-i", path, "-o", out], n)
        mp = width * height / 1e6
        for t in (1, 2):
            growth[t].append((mp, times[t], peaks[t]))
        print("| %.1f | %.3f | %.3f | %.3f | %.1f | %.1f | %.3f |" %
              (mp, times[1], times[2], ratio, peaks[1], peaks[2], peaks[2] / peaks[1]))
        sys.stdout.flush()

    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    figure, (left, right) = plt.subplots(1, 2, figsize=(10, 4))
    for t in (1, 2):
        mps = [g[0] for g in growth[t]]
        left.plot(mps, [g[1] for g in growth[t]], marker="o", label="-t %d" % t)
        right.plot(mps, [g[2] for g in growth[t]], marker="o", label="-t %d" % t)
    left.set_xlabel("megapixels")
    left.set_ylabel("wall time, s (median)")
    left.set_title("kestrel: time")
    right.set_xlabel("megapixels")
    right.set_ylabel("peak resident memory, MB")
    right.set_title("kestrel: peak memory")
    for axes in (left, right):
        axes.grid(True, alpha=0.3)
        axes.legend()
    figure.tight_layout()
    os.makedirs(os.path.dirname(os.path.abspath(plot)), exist_ok=True)
    figure.savefig(plot, dpi=100)


main()
