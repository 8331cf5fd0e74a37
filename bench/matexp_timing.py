"""What matexp costs on small structured input, where the structured route's fixed cost shows, and
on ordinary input, which takes the plain route, beside SciPy's expm.

Inputs: a 3×3 Gaussian matrix graded by 2^±200 (D·G·D⁻¹), a 6×6 block triangular matrix (dense
3×3 diagonal blocks, a coupling block of 1e10), [[-1, 1e300], [1e-300, -1]], Gaussian matrices of
orders 3, 10, 100 and 300 (entries of variance 1/n), and two larger structured ones: a Gaussian
matrix of order 200 graded over 2^±500, and an upper triangular one of order 100 with couplings of
1e6/n over a diagonal in [-1, 0].

Every library runs in a process of its own, pinned with taskset to one processor (--cpu), SciPy's
BLAS with one thread; a round starts one process per library, alternating, and each cell is the
median over the rounds of each process's median (common.median_seconds).

Run: .venv/bin/python bench/matexp_timing.py [--lib before=DIR --lib after=DIR] [--cpu 5] [--rounds 5]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import fmt_time, median_seconds  # noqa: E402

INPUTS = ["graded 2^200, n=3", "block triangular 6x6", "[[-1, 1e300], [1e-300, -1]]", "ordinary 3x3",
          "ordinary 10x10", "ordinary 100x100", "ordinary 300x300", "graded 2^500, n=200", "triangular, n=100"]


def input_of(np, name):
    rng = np.random.default_rng(48)  # the same inputs in every process
    if name == "graded 2^200, n=3":
        d = np.array([-200, 0, 200])
        return rng.standard_normal((3, 3)) * 2.0 ** (d[:, None] - d[None, :])
    if name == "block triangular 6x6":
        a = np.zeros((6, 6))
        a[:3, :3], a[3:, 3:], a[:3, 3:] = rng.standard_normal((3, 3)), rng.standard_normal((3, 3)), rng.standard_normal((3, 3)) * 1e10
        return a
    if name == "[[-1, 1e300], [1e-300, -1]]":
        return np.array([[-1.0, 1e300], [1e-300, -1.0]])
    if name.startswith("ordinary"):
        n = int(name.split()[1].split("x")[0])
        return rng.standard_normal((n, n)) / np.sqrt(n)
    if name == "graded 2^500, n=200":
        d = np.round(np.linspace(-500, 500, 200))
        return rng.standard_normal((200, 200)) / np.sqrt(200) * 2.0 ** (d[:, None] - d[None, :])
    n = 100
    return np.triu(rng.standard_normal((n, n)), 1) * (1e6 / n) - np.diag(rng.uniform(0.0, 1.0, n))


def child(lib, out):
    for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[var] = "1"
    import numpy as np
    if lib == "scipy":
        import scipy.linalg
        f = scipy.linalg.expm
    else:
        if lib:
            sys.path.insert(0, lib)
        import kavrel_python as kp
        print(f"  kavrel_python from {kp.__file__}", file=sys.stderr)
        f = kp.matexp
    results = {}
    with np.errstate(all="ignore"):
        for name in INPUTS:
            a = input_of(np, name)
            results[name] = median_seconds(lambda: f(a), min_repeats=5, min_total=0.3, settle=0.0)
    with open(out, "w") as fh:
        json.dump(results, fh)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lib", action="append", default=[], help="LABEL=DIR: a kavrel_python build")
    parser.add_argument("--cpu", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--child-out", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child is not None:
        child(args.child, args.child_out)
        return
    libs = {"scipy expm": "scipy"}
    for given in args.lib or ["kavrel="]:
        label, _, path = given.partition("=")
        libs[label] = os.path.abspath(path) if path else ""
    timings = {label: [] for label in libs}
    with tempfile.TemporaryDirectory() as tmp:
        for r in range(args.rounds):
            for label, lib in libs.items():
                out = os.path.join(tmp, f"{r}-{len(timings[label])}-{abs(hash(label))}.json")
                subprocess.run(["taskset", "-c", str(args.cpu), sys.executable, os.path.abspath(__file__),
                                "--child", lib, "--child-out", out], check=True)
                with open(out) as fh:
                    timings[label].append(json.load(fh))
    print(f"\nmatexp: median over {args.rounds} rounds, CPU {args.cpu}; /scipy = time / SciPy's")
    labels = list(libs)
    print(f"{'input':>30}" + "".join(f" {label:>11}" for label in labels) + f" {'/scipy':>7}")
    for name in INPUTS:
        cells = [statistics.median(t[name] for t in timings[label]) for label in labels]
        print(f"{name:>30}" + "".join(f" {fmt_time(c):>11}" for c in cells) + f" {cells[-1] / cells[0]:7.2f}")


if __name__ == "__main__":
    main()
