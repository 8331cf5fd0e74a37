"""Ordinary small calls of two or more builds, each build in processes of its own run alternately
under the same CPU set: det and solve of order 4, matmul of 64 × 64 (split over the thread pool),
add of 64 × 64. Each process times every call (the median of repeats after a warm-up); the parent
prints, per call and build, the median over the processes and the median over the rounds of the
ratio to the first build's process of the same round (which cancels slow drifts of the load of a
shared machine).

    python bench/small_calls.py --lib before=/work/before/build/dev/crates/kavrel-python \\
        --lib after=build/dev/crates/kavrel-python --cpus 4 --runs 11
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import fmt_time, median_seconds  # noqa: E402

CALLS = ["det 4x4", "solve 4x4", "matmul 64x64", "add 64x64"]


def child():
    import numpy as np
    import kavrel_python as kp
    g = np.random.default_rng(1)
    a4, b4 = g.uniform(-1, 1, (4, 4)) + 4 * np.eye(4), g.uniform(-1, 1, 4)
    x, y = g.uniform(-1, 1, (64, 64)).astype(np.float32), g.uniform(-1, 1, (64, 64)).astype(np.float32)
    calls = {"det 4x4": lambda: kp.det(a4), "solve 4x4": lambda: kp.solve(a4, b4),
             "matmul 64x64": lambda: kp.matmul(x, y), "add 64x64": lambda: kp.add(x, y)}

    def batch(f):  # 100 calls per timing: far above the clock's resolution
        def run():
            for _ in range(100):
                f()
        return run

    print(json.dumps({name: median_seconds(batch(calls[name]), settle=0, min_total=0.3) / 100 for name in CALLS}))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--lib", action="append", required=True, help="name=directory holding a kavrel_python build")
    parser.add_argument("--cpus", default=None, help="taskset CPU list for every process, e.g. 4")
    parser.add_argument("--runs", type=int, default=11, help="processes of each build, alternating")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child()
        return
    builds = [tuple(entry.split("=", 1)) for entry in args.lib]
    samples = {name: {call: [] for call in CALLS} for name, _ in builds}
    for _ in range(args.runs):
        for name, path in builds:
            command = (["taskset", "-c", args.cpus] if args.cpus else []) + [sys.executable, os.path.abspath(__file__),
                                                                              "--child", "--lib", "unused"]
            env = dict(os.environ, PYTHONPATH=os.path.abspath(path))
            out = subprocess.run(command, capture_output=True, text=True, check=True, env=env, cwd="/tmp").stdout
            for call, seconds in json.loads(out).items():
                samples[name][call].append(seconds)
    first = builds[0][0]
    print(f"median over {args.runs} processes per build" + (f", taskset -c {args.cpus}" if args.cpus else ""))
    print(f"{'':14}" + "".join(f"{name:>14}" for name, _ in builds) + "".join(f"{name + '/' + first:>16}"
                                                                              for name, _ in builds[1:]))
    for call in CALLS:
        medians = [statistics.median(samples[name][call]) for name, _ in builds]
        ratios = [statistics.median(x / y for x, y in zip(samples[name][call], samples[first][call]))
                  for name, _ in builds[1:]]
        print(f"{call:14}" + "".join(f"{fmt_time(m):>14}" for m in medians) + "".join(f"{r:>16.3f}" for r in ratios))


if __name__ == "__main__":
    main()
