"""What everyday matrices with tiny entries cost det, solve, inv, cholesky_solve and cholesky_inv,
against the same call on a random matrix of the same order, with NumPy/SciPy's time beside.

Kernel matrices of Gaussian processes, Markov chains and discretised operators hold entries far
below 1, down through the subnormal range; the factorisations and substitutions round some of
their products below the normal range. Each row of the "range" table times one call on one such
input and prints, per library, its time and the ratio (time on a random matrix of the same order)
/ (time on this input): 1.0 means no penalty for the tiny entries. The random matrices are those of
bench/linalg.py: eye + uniform/n for det, solve and inv, B·Bᵀ + n·I for the Cholesky calls.

Families (--families):
  kernel-line    exp(−d²/2) at n points evenly spread on [0, 50], + 1e-6·I
  kernel-plane   exp(−|p − q|²/2) at n uniform points of the square [0, 60]², + 1e-6·I
  subnormal      eye + uniform/n with A[n−1, 0] = 3e-310 (det, solve and inv only)
  markov         I − 0.9·P, P's rows exp(−d²/2) on [0, 50] normalised (det, solve and inv only)
  tridiagonal    2 on the diagonal, 1e-170 beside it
  tiny-spd       B·Bᵀ + n·I times 2^-1000 (the slower path still runs here: its entries are far below
                 what the plain path keeps)
The "matexp" table times matexp of an order-300 matrix with all entries near 1e-160 against
scipy.linalg.expm. The "ordinary" table times the plain path on the random matrices at n = 4,
16, 100 and 400 for the nine factorisation entries, to compare builds.

The cholesky rows show the factor alone, whose arithmetic on such input is plain float64 before
and after the change: on some processors its values below the normal range cost microcode assists
in the vector units, which no choice of path removes.

Every library runs in a process of its own, pinned with taskset to one processor (--cpu), NumPy's
BLAS with one thread; a round starts one process per library, alternating, and each cell is the
median over the rounds of each process's median (see common.py). Within a process each input is
timed in three turns with its random reference, so that both meet the machine alike.

Run: .venv/bin/python bench/range_inputs.py [--lib before=DIR --lib after=DIR] [--cpu 2]
         [--rounds 3] [--sizes 100 500] [--only range matexp ordinary] [--families kernel-line ...]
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

FAMILIES = ["kernel-line", "kernel-plane", "subnormal", "markov", "tridiagonal", "tiny-spd"]
SYMMETRIC = {"kernel-line", "kernel-plane", "tridiagonal", "tiny-spd"}
GENERAL_CALLS = ["det", "solve", "inv"]
SPD_CALLS = ["cholesky", "cholesky_solve", "cholesky_inv"]
ORDINARY_CALLS = ["det", "solve", "inv", "cholesky", "cholesky_solve", "cholesky_inv", "full_piv_lu",
                  "bunch_kaufman", "udu"]
ORDINARY_SIZES = [4, 16, 100, 400]
TABLES = ["range", "matexp", "ordinary"]


# --- inputs ------------------------------------------------------------------------------

def general(np, n, rng):
    return np.eye(n) + rng.uniform(-1.0, 1.0, (n, n)) / n


def spd(np, n, rng):
    b = rng.uniform(-1.0, 1.0, (n, n))
    return b @ b.T + n * np.eye(n)


def symmetric(np, n, rng):
    b = rng.uniform(-1.0, 1.0, (n, n))
    a = b + b.T
    np.fill_diagonal(a, np.where(np.arange(n) % 2 == 0, n, -n))  # every pivot of udu stays large
    return a


def family(np, name, n, rng):
    if name == "kernel-line":
        x = np.linspace(0.0, 50.0, n)
        return np.exp(-0.5 * (x[:, None] - x[None, :]) ** 2) + 1e-6 * np.eye(n)
    if name == "kernel-plane":
        p = rng.uniform(0.0, 60.0, (n, 2))
        d2 = ((p[:, None, :] - p[None, :, :]) ** 2).sum(axis=2)
        return np.exp(-0.5 * d2) + 1e-6 * np.eye(n)
    if name == "subnormal":
        a = general(np, n, rng)
        a[n - 1, 0] = 3e-310
        return a
    if name == "markov":
        x = np.linspace(0.0, 50.0, n)
        w = np.exp(-0.5 * (x[:, None] - x[None, :]) ** 2)
        return np.eye(n) - 0.9 * w / w.sum(axis=1, keepdims=True)
    if name == "tridiagonal":
        return 2.0 * np.eye(n) + 1e-170 * (np.eye(n, k=1) + np.eye(n, k=-1))
    if name == "tiny-spd":
        return np.ldexp(spd(np, n, rng), -1000)
    raise ValueError(name)


def calls_of(name):
    return GENERAL_CALLS + (SPD_CALLS if name in SYMMETRIC else [])


def reference_of(np, call, n, rng):
    return spd(np, n, rng) if call.startswith("cholesky") else general(np, n, rng)


# --- one library in one process ------------------------------------------------------------

def functions(lib):
    """name -> f(a, b) for NumPy/SciPy (lib "numpy") or for the kavrel_python of directory lib[7:]."""
    import numpy as np
    import scipy.linalg
    if lib == "numpy":
        def cho(a):
            return scipy.linalg.cho_factor(a, lower=True)
        return {
            "det": lambda a, b: np.linalg.det(a),
            "solve": lambda a, b: np.linalg.solve(a, b),
            "inv": lambda a, b: np.linalg.inv(a),
            "cholesky": lambda a, b: np.linalg.cholesky(a),
            "cholesky_solve": lambda a, b: scipy.linalg.cho_solve(cho(a), b),
            "cholesky_inv": lambda a, b: scipy.linalg.cho_solve(cho(a), np.eye(len(a))),
            "full_piv_lu": lambda a, b: scipy.linalg.lapack.dgetc2(a),
            "bunch_kaufman": lambda a, b: scipy.linalg.ldl(a),
            "udu": lambda a, b: scipy.linalg.ldl(a, lower=False),
            "matexp": lambda a, b: scipy.linalg.expm(a),
        }
    if lib[len("kavrel:"):]:
        sys.path.insert(0, lib[len("kavrel:"):])
    import kavrel_python as kp
    print(f"  kavrel_python from {kp.__file__}", file=sys.stderr)
    return {
        "det": lambda a, b: kp.det(a),
        "solve": kp.solve,
        "inv": lambda a, b: kp.inv(a),
        "cholesky": lambda a, b: kp.cholesky(a),
        "cholesky_solve": kp.cholesky_solve,
        "cholesky_inv": lambda a, b: kp.cholesky_inv(a),
        "full_piv_lu": lambda a, b: kp.full_piv_lu(a),
        "bunch_kaufman": lambda a, b: kp.bunch_kaufman(a),
        "udu": lambda a, b: kp.udu(a),
        "matexp": lambda a, b: kp.matexp(a),
    }


def input_of(np, table, fam, call, n):
    rng = np.random.default_rng(n)  # the same inputs in every process
    if table == "ordinary":
        a = symmetric(np, n, rng) if call in ("bunch_kaufman", "udu") else reference_of(np, call, n, rng)
    elif table == "matexp":
        a = rng.uniform(0.5, 1.5, (n, n)) * 1e-160 if fam == "tiny" else general(np, n, rng)
    elif fam == "random":
        a = reference_of(np, call, n, rng)
    else:
        a = family(np, fam, n, rng)
    return a, rng.uniform(-1.0, 1.0, n)


def child(lib, plan, out):
    """Times every case of plan ([key, table, family, call, n]) and writes {key: seconds}. A range
    input is timed in turns with its random reference (key + "/reference"), so that both see the
    machine alike."""
    for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[var] = "1"
    import numpy as np
    f = functions(lib)
    results = {}
    for key, table, fam, call, n in plan:
        fn = f[call]
        a, b = input_of(np, table, fam, call, n)
        if table != "range":
            results[key] = median_seconds(lambda: fn(a, b), min_repeats=5, min_total=0.2, settle=0.0)
            continue
        ra, rb = input_of(np, table, "random", call, n)
        turns = {key: [], key + "/reference": []}
        for _ in range(3):
            turns[key + "/reference"].append(median_seconds(lambda: fn(ra, rb), min_repeats=3, min_total=0.05, settle=0.0))
            turns[key].append(median_seconds(lambda: fn(a, b), min_repeats=3, min_total=0.05, settle=0.0))
        results.update({k: statistics.median(v) for k, v in turns.items()})
    with open(out, "w") as fh:
        json.dump(results, fh)


# --- the parent ----------------------------------------------------------------------------

def make_plan(args):
    plan = []
    if "range" in args.only:
        for n in args.sizes:
            for fam in args.families:
                for call in calls_of(fam):
                    plan.append([f"range/{fam}/{call}/{n}", "range", fam, call, n])
    if "matexp" in args.only:
        for fam in ("random", "tiny"):
            plan.append([f"matexp/{fam}/matexp/300", "matexp", fam, "matexp", 300])
    if "ordinary" in args.only:
        for call in ORDINARY_CALLS:
            for n in ORDINARY_SIZES:
                plan.append([f"ordinary/random/{call}/{n}", "ordinary", "random", call, n])
    return plan


def run_child(lib, cpu, plan, tmp, tag):
    out = os.path.join(tmp, f"{tag}.json")
    cmd = ["taskset", "-c", str(cpu), sys.executable, os.path.abspath(__file__),
           "--child", lib, "--child-plan", json.dumps(plan), "--child-out", out]
    subprocess.run(cmd, check=True)
    with open(out) as fh:
        return json.load(fh)


def median_of(timings, lib, key):
    return statistics.median(r[key] for r in timings[lib])


def report(args, plan, libs, timings):
    labels = list(libs)
    rounds = len(timings["numpy"])
    if "range" in args.only:
        print(f"\nrange inputs: median over {rounds} rounds; ratio = time on a random matrix of the same order "
              "/ time on this input (1.0 = no penalty)")
        head = f"{'input':>13} {'n':>4} {'call':>15} {'numpy':>11} {'ratio':>6}"
        for label in labels:
            head += f" {label:>11} {'ratio':>6} {'/numpy':>7}"
        print(head)
        for key, _table, fam, call, n in plan:
            if not key.startswith("range/"):
                continue
            ref = key + "/reference"
            t_np = median_of(timings, "numpy", key)
            line = f"{fam:>13} {n:>4} {call:>15} {fmt_time(t_np):>11} {median_of(timings, 'numpy', ref) / t_np:6.2f}"
            for label in labels:
                t = median_of(timings, label, key)
                line += f" {fmt_time(t):>11} {median_of(timings, label, ref) / t:6.2f} {t / t_np:7.1f}"
            print(line)
        print("(/numpy: kavrel time / NumPy time on the same input)")
    if "matexp" in args.only:
        print(f"\nmatexp of order 300: median over {rounds} rounds")
        head = f"{'input':>26} {'scipy expm':>11}" + "".join(f" {label:>11}" for label in labels)
        print(head)
        for fam, name in (("random", "eye + uniform/n"), ("tiny", "entries near 1e-160")):
            key = f"matexp/{fam}/matexp/300"
            print(f"{name:>26} {fmt_time(median_of(timings, 'numpy', key)):>11}" +
                  "".join(f" {fmt_time(median_of(timings, label, key)):>11}" for label in labels))
    if "ordinary" in args.only:
        print(f"\nordinary input: median over {rounds} rounds" +
              (f"; ratio = {labels[-1]} / {labels[0]}" if len(labels) > 1 else ""))
        head = f"{'call':>15} {'n':>4} {'numpy':>11}" + "".join(f" {label:>11}" for label in labels)
        if len(labels) > 1:
            head += f" {'ratio':>6}"
        print(head)
        for key, _table, _fam, call, n in plan:
            if not key.startswith("ordinary/"):
                continue
            line = f"{call:>15} {n:>4} {fmt_time(median_of(timings, 'numpy', key)):>11}"
            line += "".join(f" {fmt_time(median_of(timings, label, key)):>11}" for label in labels)
            if len(labels) > 1:
                line += f" {median_of(timings, labels[-1], key) / median_of(timings, labels[0], key):6.2f}"
            print(line)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lib", action="append", default=[], help="LABEL=DIR: a kavrel_python build to time")
    parser.add_argument("--cpu", type=int, help="the processor to pin every process to (default: the first)")
    parser.add_argument("--rounds", type=int, default=3, help="processes per library")
    parser.add_argument("--sizes", type=int, nargs="+", default=[100, 500], help="orders of the range table")
    parser.add_argument("--only", nargs="+", choices=TABLES, default=TABLES)
    parser.add_argument("--families", nargs="+", choices=FAMILIES, default=FAMILIES)
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--child-plan", help=argparse.SUPPRESS)
    parser.add_argument("--child-out", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child, json.loads(args.child_plan), args.child_out)
        return
    cpu = args.cpu if args.cpu is not None else sorted(os.sched_getaffinity(0))[0]
    libs = {}
    for given in args.lib or ["kavrel="]:
        label, _, path = given.partition("=")
        libs[label] = os.path.abspath(path) if path else ""
    print(f"pinned to processor {cpu} (one core, NumPy's BLAS one thread); kavrel: " +
          ", ".join(f"{label} from {path or 'the default path'}" for label, path in libs.items()))
    plan = make_plan(args)
    timings = {"numpy": [], **{label: [] for label in libs}}
    with tempfile.TemporaryDirectory() as tmp:
        for r in range(args.rounds):
            timings["numpy"].append(run_child("numpy", cpu, plan, tmp, f"numpy-{r}"))
            for label, path in libs.items():
                timings[label].append(run_child("kavrel:" + path, cpu, plan, tmp, f"{label}-{r}"))
    report(args, plan, libs, timings)


if __name__ == "__main__":
    main()
