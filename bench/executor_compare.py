"""Runs builds of bench/executor.cpp alternately, each in its own process under the same CPU set,
and prints the median of every per-call and per-chunk figure for each build side by side.

    python bench/executor_compare.py --exe before=/path/bench_executor --exe after=build/bench/bench/bench_executor \\
        --cpus 4-7 --runs 5

Build the same bench/executor.cpp in each tree (-DKAVREL_BUILD_BENCH=ON) so that the rows match."""
import argparse
import re
import statistics
import subprocess

REGION = re.compile(r"^\s*(\d+)\s+([\d.]+) us\s+([\d.]+) us\s+([\d.]+) us$")
ENTRY = re.compile(r"^\s*(.+?)\s+([\d.]+) ns per chunk$")
EMPTY = re.compile(r"^empty parallel region over (\d+) participants:\s+([\d.]+) us per call$")


def figures(output):
    """{row name: value} of one run: microseconds for the regions, nanoseconds for the entries."""
    found = {}
    for line in output.splitlines():
        if m := EMPTY.match(line):
            found[f"empty region, {m[1]} participants (us per call)"] = float(m[2])
        elif m := REGION.match(line):
            found[f"{m[1]} tiny chunks (us per chunk)"] = float(m[3])
            found[f"{m[1]} tiny chunks, caller in another mode (us per chunk)"] = float(m[4])
        elif m := ENTRY.match(line):
            found[f"execute entry: {m[1]} (ns)"] = float(m[2])
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--exe", action="append", required=True, help="name=path of a bench_executor build")
    parser.add_argument("--cpus", default=None, help="taskset CPU list for every run, e.g. 4-7")
    parser.add_argument("--runs", type=int, default=5, help="runs of each build, alternating")
    args = parser.parse_args()
    builds = [tuple(e.split("=", 1)) for e in args.exe]
    samples = {name: {} for name, _ in builds}
    for _ in range(args.runs):
        for name, path in builds:
            command = ([ "taskset", "-c", args.cpus] if args.cpus else []) + [path]
            out = subprocess.run(command, capture_output=True, text=True, check=False).stdout
            for row, value in figures(out).items():
                samples[name].setdefault(row, []).append(value)
    rows = list(samples[builds[0][0]])
    width = max(len(r) for r in rows)
    print(f"medians of {args.runs} runs each" + (f", taskset -c {args.cpus}" if args.cpus else ""))
    print(f"{'':{width}}" + "".join(f"{name:>12}" for name, _ in builds))
    for row in rows:
        cells = [statistics.median(samples[name].get(row, [float("nan")])) for name, _ in builds]
        print(f"{row:{width}}" + "".join(f"{c:12.3f}" for c in cells))


if __name__ == "__main__":
    main()
