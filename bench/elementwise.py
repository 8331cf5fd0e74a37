"""kavrel_python.add/sub/mul/div against NumPy on float32 matrices of 10^3 to 10^8 elements,
each library timed alone in a process of its own.

Three shapes of b for an (m, n) a: the same shape, a row (1, n) and a column (m, 1), b made
C-contiguous as the functions require. A round starts, for each size, one process for NumPy and
one per kavrel build, one after the other, each pinned with `taskset` to the first --cpus
processors of this process's affinity, so that slow moments of a shared machine fall on every
library alike; a process times the cases of one size (the median of repeats after a warm-up, see
common.py). The table shows, per case, the median over the rounds and the ratio NumPy time /
kavrel time: above 1, kavrel is faster. Every process also hashes its results: a case whose kavrel
result differs from NumPy's in any bit is marked "bits differ" (the maps promise NumPy's bits; the
inputs hold no NaN).

--lib LABEL=DIR (repeatable) times the kavrel_python found in DIR under LABEL, for example the
module before and after a change side by side; by default the one on this interpreter's path.

Run: .venv/bin/python bench/elementwise.py [--min-exp 3] [--max-exp 8] [--elements N ...]
         [--ops add,sub,mul,div] [--b same,row,column] [--rounds 5] [--cpus N]
         [--lib before=DIR --lib after=DIR]
"""
import argparse
import hashlib
import json
import os
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import add_size_args, fmt_time, matrix_shapes, median_seconds, run_in_child  # noqa: E402

B_SHAPES = ["same", "row", "column"]


def cases(args):
    """(label, op, a shape, b shape) of every case, in a form a child process rebuilds."""
    found = []
    for n, (rows, cols) in matrix_shapes(args):
        shapes = {"same": (rows, cols), "row": (1, cols), "column": (rows, 1)}
        # A row or column b of a's own shape is the first case again.
        kinds = [k for k in args.b.split(",") if k == "same" or shapes[k] != (rows, cols)]
        for kind in kinds:
            for op in args.ops.split(","):
                found.append((f"{op} {n} {(rows, cols)} {shapes[kind]}", op, [rows, cols], list(shapes[kind])))
    return found


def child(lib, case_list, out):
    """Times every case with NumPy (lib "numpy") or with the kavrel_python of directory lib[7:]
    (lib "kavrel:DIR", DIR empty for the default path) and writes {label: [seconds, digest]}."""
    import numpy as np

    if lib == "numpy":
        funcs = {"add": np.add, "sub": np.subtract, "mul": np.multiply, "div": np.divide}
    else:
        if lib[len("kavrel:"):]:
            sys.path.insert(0, lib[len("kavrel:"):])
        import kavrel_python as kp
        funcs = {"add": kp.add, "sub": kp.sub, "mul": kp.mul, "div": kp.div}
    results = {}
    inputs = {}
    for label, op, a_shape, b_shape in case_list:
        key = (tuple(a_shape), tuple(b_shape))
        if key not in inputs:
            inputs.clear()  # one size at a time: the largest take gigabytes
            rng = np.random.default_rng(1)
            a = rng.standard_normal(a_shape, dtype=np.float32)
            # Divisors away from zero so that no path meets special values.
            full = rng.uniform(0.5, 2.0, a_shape).astype(np.float32)
            inputs[key] = (a, np.ascontiguousarray(full[:b_shape[0], :b_shape[1]]))
        a, b = inputs[key]
        fn = funcs[op]
        seconds = median_seconds(lambda: fn(a, b), settle=0.0)
        digest = hashlib.sha1(np.ascontiguousarray(fn(a, b), dtype=np.float32).tobytes()).hexdigest()
        results[label] = [seconds, digest]
    with open(out, "w") as f:
        json.dump(results, f)


def report(case_list, libs, timings):
    rounds = len(timings["numpy"])
    print(f"median over {rounds} rounds; ratio = NumPy time / kavrel time")
    head = f"{'op':>4} {'elements':>10} {'a':>14} {'b':>12} {'numpy':>11}"
    for label in libs:
        head += f" {label:>11} {'ratio':>6}"
    print(head)
    for label, op, a_shape, b_shape in case_list:
        t_ref = statistics.median(r[label][0] for r in timings["numpy"])
        reference = {r[label][1] for r in timings["numpy"]}
        line = (f"{op:>4} {a_shape[0] * a_shape[1]:>10} {str(tuple(a_shape)):>14} {str(tuple(b_shape)):>12} "
                f"{fmt_time(t_ref):>11}")
        differ = []
        for lib in libs:
            t = statistics.median(r[label][0] for r in timings[lib])
            line += f" {fmt_time(t):>11} {t_ref / t:6.2f}"
            if {r[label][1] for r in timings[lib]} != reference:
                differ.append(lib)
        if differ:
            line += "  bits differ: " + ", ".join(differ)
        print(line, flush=True)


def main():
    parser = argparse.ArgumentParser()
    add_size_args(parser)
    parser.add_argument("--ops", default="add,sub,mul,div")
    parser.add_argument("--b", default=",".join(B_SHAPES), help="shapes of b: same, row, column")
    parser.add_argument("--rounds", type=int, default=5, help="processes per library")
    parser.add_argument("--cpus", type=int, help="processors per process (default: all of this process's)")
    parser.add_argument("--lib", action="append", default=[], help="LABEL=DIR: a kavrel_python build to time")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--child-cases", help=argparse.SUPPRESS)
    parser.add_argument("--child-out", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child, json.loads(args.child_cases), args.child_out)
        return

    affinity = sorted(os.sched_getaffinity(0))
    cpus = affinity[:args.cpus or len(affinity)]
    libs = {}
    for given in args.lib or ["kavrel="]:
        label, _, path = given.partition("=")
        libs[label] = os.path.abspath(path) if path else ""
    case_list = cases(args)
    print(f"processors {','.join(map(str, cpus))} per process; kavrel: " +
          ", ".join(f"{label} from {path or 'the default path'}" for label, path in libs.items()))
    # One size per process: the processes that time one case run right after one another.
    sizes = {}
    for case in case_list:
        sizes.setdefault(case[2][0] * case[2][1], []).append(case)
    timings = {label: [{} for _ in range(args.rounds)] for label in ["numpy", *libs]}
    with tempfile.TemporaryDirectory() as rounds_dir:
        for r in range(args.rounds):
            for n, group in sizes.items():
                timings["numpy"][r].update(run_in_child(__file__, "numpy", cpus, group, rounds_dir, f"numpy-{r}-{n}"))
                for label, path in libs.items():
                    timings[label][r].update(run_in_child(__file__, "kavrel:" + path, cpus, group, rounds_dir,
                                                          f"{label}-{r}-{n}"))
    report(case_list, libs, timings)


if __name__ == "__main__":
    main()
