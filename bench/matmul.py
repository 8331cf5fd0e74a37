"""kavrel_python's float32 matrix products and dot product against NumPy, each library timed alone.

Every library runs in a process of its own, pinned with `taskset` to the first N processors of
this process's affinity: two thread pools in one process distort each other (NumPy's OpenBLAS
can stall for milliseconds right after one of our calls, and ours after one of NumPy's). A
round starts one process per library, one after the other, so that slow moments of the machine
fall on every library alike; each process times every case of its group (the median of repeats
after a warm-up, see common.py) and the table shows, per case, the median over the rounds and
the ratio NumPy time / kavrel time: above 1, kavrel is faster.

Groups (--only): square matmul from 256 to 4096 (the scaling table), small square matmul of 8 to
128, tall-skinny, one-row and fewer-than-64-row matmul (the one-row products run on the calling
thread), products of k = 1 to 4 (outer), products of fewer than 64 rows with a large k·n (short)
and with B just past the packing threshold (crossover, where the split over B's panels starts),
batched_matmul (10^4 items of 4x4, 16x16 and 64x64, 8 items of 512x512, 4 items of 1024x1024
sharing B), dot of 10^3 to 10^7 elements; --sizes keeps only the square cases of those n.

Processors (--cpus): each count runs the chosen groups on the first that many processors; the
default is every processor, 4 and 2 for the square group and 1 (the one-core speed). NumPy's BLAS
gets one thread per processor of its process (OPENBLAS_NUM_THREADS, OMP_NUM_THREADS and
MKL_NUM_THREADS, set before NumPy is imported); kavrel's executor takes one worker per processor
of the affinity mask, the calling thread taking part.

--lib LABEL=DIR (repeatable) times the kavrel_python found in DIR under LABEL, for example the
module before and after a change side by side; by default the one on this interpreter's path.
The kavrel processes also hash every result, and a case whose hash differs between two modules
is marked "bits differ" (the products promise the same bits however they are split).

--peak-gflops takes the single-core float32 fused multiply-add peak that bench/tiled_gemm.cpp
prints; with it the square rows also show the fraction of the N processors' peak they reach.

Run: .venv/bin/python bench/matmul.py [--cpus 8 4 2 1] [--only square small shapes outer short crossover batched dot]
         [--sizes 256 512] [--rounds 5] [--lib before=DIR --lib after=DIR] [--peak-gflops X]
"""
import argparse
import hashlib
import json
import os
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import fmt_time, median_seconds, run_in_child  # noqa: E402

SQUARE = [256, 512, 1024, 2048, 4096]
SMALL = [8, 16, 32, 64, 128]
TALL_SKINNY = [(16384, 64, 64), (65536, 16, 16), (4096, 256, 32), (100000, 8, 8)]
ONE_ROW = [(1, 256, 256), (1, 1024, 1024), (1, 4096, 4096), (1, 16384, 64)]
FEW_ROWS = [(48, 512, 512), (48, 2048, 2048), (63, 4096, 1024)]
# Products whose shared dimension is 1 to 4: each entry one multiplication for k = 1.
OUTER = [(63, 1, 4096), (2000, 1, 3000), (1, 1, 100000), (8, 1, 4096), (63, 1, 256), (63, 1, 8192),
         (2000, 1, 256), (2000, 1, 8192), (63, 2, 4096), (63, 4, 4096), (2000, 2, 3000), (2000, 3, 3000),
         (2000, 4, 3000)]
# Fewer than 64 rows with B just past the packing threshold (512 KiB): where splitting over B's
# column panels starts to pay (compare a build that never splits with one that always does).
CROSSOVER = [(m, k, n) for m in (2, 4, 8, 16, 32, 63) for k, n in ((256, 512), (512, 512), (512, 1024))]
# Fewer than 64 rows with a large k·n: split over B's column panels.
SHORT = [(48, 2048, 2048), (63, 4096, 1024), (32, 4096, 4096), (8, 2048, 2048), (16, 2048, 2048),
         (32, 2048, 2048), (32, 2048, 256), (32, 2048, 8192), (16, 256, 4096), (48, 512, 512), (8, 4096, 4096)]
# (items of A, items of B, m = k = n): B shared by every item when it has one item.
BATCHES = [(10_000, 10_000, 4), (10_000, 10_000, 16), (10_000, 10_000, 64), (8, 8, 512), (4, 1, 1024)]
DOT_SIZES = [10**3, 10**4, 10**5, 10**6, 10**7]
GROUPS = ["square", "small", "shapes", "outer", "short", "crossover", "batched", "dot"]


def cases(group):
    """(label, flops, kind, shapes) of every case of a group, in a form a child process rebuilds."""
    if group == "square":
        return [(f"matmul {n}x{n}", 2.0 * n**3, "matmul", [[n, n], [n, n]]) for n in SQUARE]
    if group == "small":
        return [(f"matmul {n}x{n}", 2.0 * n**3, "matmul", [[n, n], [n, n]]) for n in SMALL]
    if group == "shapes":
        return [(f"matmul {m}x{k} @ {k}x{n}", 2.0 * m * k * n, "matmul", [[m, k], [k, n]])
                for m, k, n in TALL_SKINNY + ONE_ROW + FEW_ROWS]
    if group in ("outer", "short", "crossover"):
        shapes = {"outer": OUTER, "short": SHORT, "crossover": CROSSOVER}[group]
        return [(f"matmul {m}x{k} @ {k}x{n}", 2.0 * m * k * n, "matmul", [[m, k], [k, n]]) for m, k, n in shapes]
    if group == "batched":
        return [(f"batched {ca}{'' if cb == ca else ' (one B)'} x {n}x{n}", 2.0 * ca * n**3, "batched",
                 [[ca, n, n], [cb, n, n]]) for ca, cb, n in BATCHES]
    if group == "dot":
        return [(f"dot {n}", 2.0 * n, "dot", [[n], [n]]) for n in DOT_SIZES]
    raise ValueError(group)


# --- the child: one library, one processor set ---------------------------------------------

def child(lib, case_list, out):
    """Times every case with NumPy (lib "numpy") or with the kavrel_python of directory lib[7:]
    (lib "kavrel:DIR", DIR empty for the default path) and writes {label: [seconds, digest]}."""
    threads = str(len(os.sched_getaffinity(0)))
    # NumPy's BLAS gets every processor of the process; in a kavrel process it runs no product,
    # so one thread keeps its pool from starting.
    for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[var] = threads if lib == "numpy" else "1"
    import numpy as np

    if lib == "numpy":
        funcs = {"matmul": np.matmul, "batched": np.matmul, "dot": np.dot}
    else:
        if lib[len("kavrel:"):]:
            sys.path.insert(0, lib[len("kavrel:"):])
        import kavrel_python as kp
        funcs = {"matmul": kp.matmul, "batched": kp.batched_matmul, "dot": kp.dot}
    rng = np.random.default_rng(1)
    results = {}
    for label, _flops, kind, shapes in case_list:
        a, b = (rng.uniform(-1.0, 1.0, s).astype(np.float32) for s in shapes)
        fn = funcs[kind]
        seconds = median_seconds(lambda: fn(a, b), min_repeats=3, settle=0.0)
        digest = None
        if lib != "numpy":
            digest = hashlib.sha1(np.ascontiguousarray(np.asarray(fn(a, b), dtype=np.float32)).tobytes()).hexdigest()
        results[label] = [seconds, digest]
    with open(out, "w") as f:
        json.dump(results, f)


# --- the parent: rounds of child processes -------------------------------------------------

def report(cpu_count, case_list, libs, timings, peak):
    labels = list(libs)
    head = f"{'call':>30} {'numpy':>11}"
    for label in labels:
        head += f" {label:>11} {'ratio':>6} {'GFLOP/s':>8}"
        if peak:
            head += f" {'of peak':>7}"
    print(f"\n{cpu_count} processor(s): median over {len(timings['numpy'])} rounds; ratio = NumPy time / kavrel time")
    print(head)
    for label, flops, _kind, _shapes in case_list:
        t_ref = statistics.median(r[label][0] for r in timings["numpy"])
        line = f"{label:>30} {fmt_time(t_ref):>11}"
        digests = set()
        for lib in labels:
            t = statistics.median(r[label][0] for r in timings[lib])
            digests.update(r[label][1] for r in timings[lib])
            gflops = flops / t / 1e9
            line += f" {fmt_time(t):>11} {t_ref / t:6.2f} {gflops:8.1f}"
            if peak:
                line += f" {gflops / (peak * cpu_count):7.2f}"
        if len(digests) > 1:
            line += "  bits differ"
        print(line, flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cpus", type=int, nargs="+", help="processor counts (default: all, 4 and 2 for square, 1)")
    parser.add_argument("--only", nargs="+", choices=GROUPS, help="groups to run (default: all)")
    parser.add_argument("--rounds", type=int, default=5, help="processes per library and processor count")
    parser.add_argument("--sizes", type=int, nargs="+", help="only these n of the square groups")
    parser.add_argument("--lib", action="append", default=[], help="LABEL=DIR: a kavrel_python build to time")
    parser.add_argument("--peak-gflops", type=float, help="single-core float32 FMA peak from bench_tiled_gemm")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--child-cases", help=argparse.SUPPRESS)
    parser.add_argument("--child-out", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child, json.loads(args.child_cases), args.child_out)
        return

    affinity = sorted(os.sched_getaffinity(0))
    libs = {}
    for given in args.lib or ["kavrel="]:
        label, _, path = given.partition("=")
        libs[label] = os.path.abspath(path) if path else ""
    groups = args.only or GROUPS
    if args.cpus:
        plan = [(c, groups) for c in args.cpus]
    else:
        plan = [(len(affinity), groups)]
        plan += [(c, [g for g in groups if g == "square"]) for c in (4, 2, 1) if c < len(affinity)]
    print(f"{len(affinity)} processors in this process's affinity; kavrel: " +
          ", ".join(f"{label} from {path or 'the default path'}" for label, path in libs.items()))
    with tempfile.TemporaryDirectory() as rounds_dir:
        for cpu_count, plan_groups in plan:
            if not plan_groups or cpu_count > len(affinity):
                continue
            cpus = affinity[:cpu_count]
            case_list = [c for g in plan_groups for c in cases(g)
                         if not args.sizes or g not in ("square", "small") or c[3][0][0] in args.sizes]
            timings = {"numpy": [], **{label: [] for label in libs}}
            for r in range(args.rounds):
                timings["numpy"].append(run_in_child(__file__, "numpy", cpus, case_list, rounds_dir, f"numpy-{r}"))
                for label, path in libs.items():
                    timings[label].append(run_in_child(__file__, "kavrel:" + path, cpus, case_list, rounds_dir,
                                                       f"{label}-{r}"))
            report(cpu_count, case_list, libs, timings, args.peak_gflops)


if __name__ == "__main__":
    main()
