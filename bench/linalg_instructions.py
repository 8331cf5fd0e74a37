"""Instructions per call that the kavrel_python module executes in the float64 factorisations and
solvers, for two builds side by side: a measure of the plain path's cost that, unlike a time,
does not move with the machine's load (the builds' own code only; the SIMD kernels run their
AVX2+FMA variants under valgrind, which has no AVX-512).

Each (build, call, order) runs under valgrind's callgrind twice, with --calls and 3·--calls calls;
the difference of the module's instruction counts divided by 2·--calls is the count per call.

Run: .venv/bin/python bench/linalg_instructions.py --lib before=DIR --lib after=DIR
         [--only det solve] [--sizes 4 16 100] [--calls 300]
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

CALLS = ["det", "solve", "inv", "cholesky", "cholesky_solve", "cholesky_inv", "full_piv_lu", "bunch_kaufman", "udu"]

CHILD = """
import sys, numpy as np
sys.path.insert(0, sys.argv[1])
import kavrel_python as kp
call, n, count = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
rng = np.random.default_rng(n)
a = np.eye(n) + rng.uniform(-1.0, 1.0, (n, n)) / n
b = rng.uniform(-1.0, 1.0, n)
m = rng.uniform(-1.0, 1.0, (n, n))
s = m @ m.T + n * np.eye(n)
f = {"det": lambda: kp.det(a), "solve": lambda: kp.solve(a, b), "inv": lambda: kp.inv(a),
     "cholesky": lambda: kp.cholesky(s), "cholesky_solve": lambda: kp.cholesky_solve(s, b),
     "cholesky_inv": lambda: kp.cholesky_inv(s), "full_piv_lu": lambda: kp.full_piv_lu(a),
     "bunch_kaufman": lambda: kp.bunch_kaufman(s), "udu": lambda: kp.udu(s)}[call]
for _ in range(count):
    f()
"""


def module_instructions(lib, call, n, count, tmp):
    out = os.path.join(tmp, "callgrind.out")
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", sys.executable, "-c", CHILD,
                    os.path.abspath(lib), call, str(n), str(count)], check=True, env=env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    report = subprocess.run(["callgrind_annotate", "--threshold=100", out], check=True, capture_output=True,
                            text=True).stdout
    total = 0
    for line in report.splitlines():
        if "kavrel_python.cpython" in line:
            m = re.match(r"\s*([\d,]+)", line)
            if m:
                total += int(m.group(1).replace(",", ""))
    return total


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lib", action="append", default=[], help="LABEL=DIR: a kavrel_python build")
    parser.add_argument("--only", nargs="+", choices=CALLS, default=CALLS)
    parser.add_argument("--sizes", type=int, nargs="+", default=[4, 16, 100])
    parser.add_argument("--calls", type=int, default=300)
    args = parser.parse_args()
    libs = dict(given.partition("=")[::2] for given in args.lib)
    labels = list(libs)
    print("module instructions per call (callgrind)" +
          (f"; change = {labels[-1]} / {labels[0]} − 1" if len(labels) > 1 else ""))
    print(f"{'call':>15} {'n':>4}" + "".join(f" {label:>12}" for label in labels) + (" change" if len(labels) > 1 else ""))
    with tempfile.TemporaryDirectory() as tmp:
        for call in args.only:
            for n in args.sizes:
                counts = []
                for label in labels:
                    low = module_instructions(libs[label], call, n, args.calls, tmp)
                    high = module_instructions(libs[label], call, n, 3 * args.calls, tmp)
                    counts.append((high - low) / (2 * args.calls))
                line = f"{call:>15} {n:>4}" + "".join(f" {c:12.0f}" for c in counts)
                if len(counts) > 1:
                    line += f" {counts[-1] / counts[0] - 1:+6.2%}"
                print(line, flush=True)


if __name__ == "__main__":
    main()
