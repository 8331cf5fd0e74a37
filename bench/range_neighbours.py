"""Accuracy and time of solve, inv, det, cholesky_solve and cholesky_inv on the neighbours of the
inputs that the range fallback leaves on the plain path: rows just above and below the bound of the
LU factors, right-hand sides above and below the floor of the substitutions, graded rows, columns
scaled to the bottom of the range, Markov chains, Gaussian kernels with a nugget of 1e-10,
tridiagonal matrices with tiny off-diagonals.

The reference is exact where it can be: a solution is refined from float64 with residuals
b − A·x formed exactly in rational arithmetic until the correction is below 2^-80 of the solution,
and a determinant is the exact rational one. Errors are printed in units of eps = 2^-52: for a
solution ‖x − x*‖∞/‖x*‖∞, for an inverse the largest such error over its columns, for a
determinant |d − d*|/|d*| with d* the exact one rounded to float64. Each build runs in a process of its own, pinned to one processor
(--cpu); times are the median of 5 calls after a warm-up.

Run: .venv/bin/python bench/range_neighbours.py --lib before=DIR --lib after=DIR [--cpu 2]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from fractions import Fraction

EPS = 2.0 ** -52


def cases(np):
    """(name, kind, a, b): kind "general", "spd" or "solve" (solve alone)."""
    g = np.random.default_rng(77)
    out = []
    for n in (40, 120):
        m = g.standard_normal((n, n)) + 2 * np.sqrt(n) * np.eye(n)
        b = g.standard_normal(n)
        # One row near the bound 2^-966·max(1, largest pivot) of the LU factors, with entries near
        # 2^-1030 in it so that its updates round below the normal range.
        pivot = np.max(np.abs(np.diag(np.linalg.qr(m)[1])))
        for label, top in (("row at the bound", 2.0 ** -966 * 2 * pivot), ("row below the bound", 2.0 ** -966 * pivot / 4)):
            a = m.copy()
            a[-1] = g.uniform(-1.0, 1.0, n) * top
            a[-1, -1] = top
            a[-1, : n // 2] = g.uniform(1.0, 2.0, n // 2) * 2.0 ** -1030
            out.append((f"{label} n={n}", "general", a, a @ np.ones(n)))
        x = np.linspace(0.0, 50.0, n)
        kernel = np.exp(-0.5 * (x[:, None] - x[None, :]) ** 2)
        out.append((f"kernel nugget 1e-10 n={n}", "spd", kernel + 1e-10 * np.eye(n), b))
        out.append((f"kernel nugget 1e-6, b ~ 2^-950 n={n}", "spd", kernel + 1e-6 * np.eye(n), np.ldexp(b, -950)))
        out.append((f"kernel nugget 1e-6, b ~ 2^-990 n={n}", "spd", kernel + 1e-6 * np.eye(n), np.ldexp(b, -990)))
        out.append((f"markov n={n}", "general", np.eye(n) - 0.9 * kernel / kernel.sum(axis=1, keepdims=True), b))
        for depth in (900, 1000):
            d = np.ldexp(1.0, -np.round(np.linspace(0, depth, n)).astype(int))
            out.append((f"graded rows to 2^-{depth} n={n}", "general", m * d[:, None], (m @ b) * d))
        # Half the columns scaled to 2^-1000..2^-1060: every row stays far above its bound, the
        # pivots of those columns fall below 2^-966.
        s = np.where(np.arange(n) % 2 == 1, -np.round(np.linspace(1000, 1060, n)).astype(int), 0)
        # Solve only: the inverse and the determinant lie beyond and below the range.
        out.append((f"columns scaled to 2^-1060 n={n}", "solve", m * np.ldexp(1.0, s)[None, :], np.ldexp(b, -60)))
        for off in (1e-170, 1e-300):
            tri = 2.0 * np.eye(n) + off * (np.eye(n, k=1) + np.eye(n, k=-1))
            out.append((f"tridiagonal {off:g} n={n}", "spd", tri, b))
    return out


# --- the exact reference ---------------------------------------------------------------------

def fractions_of(a):
    return [[Fraction(v) for v in row] for row in a.tolist()]


def refined(np, a, fa, b):
    """The solution of a·x = b refined with exact residuals until the correction is below 2^-80
    of x, from NumPy's solves of a with its columns scaled by powers of two to largest magnitudes
    near 1 (exact, and far from the ends of the range)."""
    e = np.frexp(np.max(np.abs(a), axis=0))[1]
    scaled = np.ldexp(a, -e[None, :])
    xs = [Fraction(v) / Fraction(2) ** int(ej) for v, ej in zip(np.linalg.solve(scaled, b).tolist(), e)]
    fb = [Fraction(v) for v in b.tolist()]
    for _ in range(8):
        r = [bi - sum(aij * xj for aij, xj in zip(row, xs)) for row, bi in zip(fa, fb)]
        top = max(abs(v) for v in r)
        if top == 0:
            break
        shift = -top.numerator.bit_length() + top.denominator.bit_length()  # r·2^shift near 1
        d = np.linalg.solve(scaled, np.array([float(v * Fraction(2) ** shift) for v in r]))
        step = [Fraction(di) / Fraction(2) ** (shift + int(ej)) for di, ej in zip(d.tolist(), e)]
        xs = [xi + si for xi, si in zip(xs, step)]
        if max(abs(v) for v in step) <= Fraction(2) ** -80 * max(abs(v) for v in xs):
            break
    return xs


def exact_det(fa):
    m = [row[:] for row in fa]
    n = len(m)
    det = Fraction(1)
    for k in range(n):
        p = max(range(k, n), key=lambda i: abs(m[i][k]))
        if m[p][k] == 0:
            return Fraction(0)
        if p != k:
            m[k], m[p] = m[p], m[k]
            det = -det
        det *= m[k][k]
        for i in range(k + 1, n):
            f = m[i][k] / m[k][k]
            if f:
                m[i] = [u - f * v for u, v in zip(m[i], m[k])]
    return det


def solution_error(xs, x):
    top = max(abs(v) for v in xs)
    if top == 0:
        return 0.0
    return float(max(abs(Fraction(v) - w) for v, w in zip(x.tolist(), xs)) / top) / EPS


# --- one build in one process ----------------------------------------------------------------

def child(lib, out):
    os.environ["OPENBLAS_NUM_THREADS"] = "1"
    import numpy as np
    sys.path.insert(0, lib)
    import kavrel_python as kp
    print(f"  kavrel_python from {kp.__file__}", file=sys.stderr)
    results = {}
    for name, kind, a, b in cases(np):
        calls = {"solve": lambda: kp.solve(a, b)}
        if kind != "solve":
            calls.update({"inv": lambda: kp.inv(a), "det": lambda: kp.det(a)})
        if kind == "spd":
            calls.update({"cholesky_solve": lambda: kp.cholesky_solve(a, b), "cholesky_inv": lambda: kp.cholesky_inv(a)})
        for call, f in calls.items():
            f()
            times = []
            for _ in range(5):
                t0 = time.perf_counter()
                value = f()
                times.append(time.perf_counter() - t0)
            results[f"{name}|{call}"] = [statistics.median(times), np.asarray(value).tolist()]
    with open(out, "w") as fh:
        json.dump(results, fh)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lib", action="append", default=[], help="LABEL=DIR: a kavrel_python build")
    parser.add_argument("--cpu", type=int, default=None, help="the processor to pin each build's process to")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--child-out", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child, args.child_out)
        return
    import numpy as np
    libs = dict(given.partition("=")[::2] for given in args.lib)
    cpu = args.cpu if args.cpu is not None else sorted(os.sched_getaffinity(0))[0]
    found = {}
    with tempfile.TemporaryDirectory() as tmp:
        for label, path in libs.items():
            out = os.path.join(tmp, label + ".json")
            subprocess.run(["taskset", "-c", str(cpu), sys.executable, os.path.abspath(__file__), "--child",
                            os.path.abspath(path), "--child-out", out], check=True)
            with open(out) as fh:
                found[label] = json.load(fh)
    labels = list(libs)
    print(f"errors in units of eps against the exact reference; times pinned to processor {cpu}")
    print(f"{'input':>40} {'call':>15}" + "".join(f" {lab + ' err':>12} {lab + ' time':>12}" for lab in labels))
    for name, kind, a, b in cases(np):
        fa = fractions_of(a)
        xs = refined(np, a, fa, b)
        det = exact_det(fa) if a.shape[0] <= 40 else None
        columns = None
        for call in ("solve", "inv", "det", "cholesky_solve", "cholesky_inv"):
            key = f"{name}|{call}"
            if key not in found[labels[0]]:
                continue
            if call in ("inv", "cholesky_inv") and columns is None:
                if a.shape[0] > 40:
                    continue
                e = np.eye(a.shape[0])
                columns = [refined(np, a, fa, e[:, j]) for j in range(a.shape[0])]
            if call == "det" and det is None:
                continue
            line = f"{name:>40} {call:>15}"
            for lab in labels:
                seconds, value = found[lab][key]
                value = np.array(value)
                if call in ("solve", "cholesky_solve"):
                    err = solution_error(xs, value)
                elif call == "det":
                    # Against the exact determinant rounded to float64 (0 below the subnormal range).
                    rounded = float(det)
                    err = abs(float(value) - rounded) / (abs(rounded) * EPS) if rounded else float(value != 0) / EPS
                else:
                    err = max(solution_error(col, value[:, j]) for j, col in enumerate(columns))
                line += f" {err:12.3g} {seconds * 1e6:10.1f}us"
            print(line, flush=True)


if __name__ == "__main__":
    main()
