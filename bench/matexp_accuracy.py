"""matexp's accuracy beside SciPy's expm on structured and nearly structured input.

Each row is one input; each column the normwise relative error ‖X − e^A‖_F / ‖e^A‖_F of one
library against the test suite's decimal reference (tests/exact_reference.py: a Taylor series of
2^-s·D⁻¹·A·D, its norm at most 1e-3, squared s times, then scaled back by D = diag(2^d) where a
family supplies d), with 60 significant digits more than the squarings lose. The families: the
structured ones that the route gate sends past plain scaling and squaring, the nearly
structured inputs where it must not go
(chains closed by a tiny entry, near-triangular with subdiagonals from 1e-300 to 1e-3, near-Jordan,
near-block-triangular, graded by 2^5 to 2^80 a step), and chains whose intermediate exponentials
leave the float64 range.

--lib LABEL=DIR (repeatable) runs the kavrel_python found in DIR under LABEL, each in a process of
its own (for example the module before and after a change); by default the one on this
interpreter's path. "inf"/"nan" mark results with non-finite entries. --routes BIN adds the route
and halvings that bench_matexp_route (BIN, built with KAVREL_BUILD_BENCH=ON) reports for its build.

Run: .venv/bin/python bench/matexp_accuracy.py [--lib before=DIR --lib after=DIR] [--routes BIN] [--only WORD ...]
"""
import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np
import scipy.linalg

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "crates", "kavrel-python", "tests"))
from exact_reference import exact_expm  # noqa: E402


def reference(a, d=None):
    """The tests' decimal e^A with 60 significant digits more than its squarings lose (they raise
    the Taylor sum's rounding by about ‖D⁻¹·A·D‖·1e3)."""
    e = np.zeros(len(a)) if d is None else np.asarray(d, dtype=float)
    with np.errstate(over="ignore"):
        norm = np.abs(a * 2.0 ** (e[None, :] - e[:, None])).sum(axis=1).max()
    digits = 60 + (int(np.log10(norm)) if np.isfinite(norm) and norm > 1 else 0)
    return exact_expm(a, digits=digits, d=d)


def families():
    """name → (A, d or None)."""
    out = {}
    r = np.random.default_rng(35)
    upper = np.triu(r.standard_normal((6, 6)) * 1e10, 1) + np.diag(r.standard_normal(6))
    block = np.zeros((6, 6))
    block[:3, :3], block[3:, 3:] = r.standard_normal((3, 3)), r.standard_normal((3, 3))
    block[:3, 3:] = r.standard_normal((3, 3)) * 1e10
    shuffle = r.permutation(6)
    jordan = -1.5 * np.eye(5) + 1e10 * np.eye(5, k=1)
    dd = 10.0 ** np.linspace(-6, 6, 7)
    # Structured families the route gate takes past plain scaling and squaring.
    out["2x2, coupling 1e16"] = (np.array([[-1.0, 1e16], [0.0, -1.0]]), None)
    out["upper triangular 6x6, couplings 1e10"] = (upper, None)
    out["the same, transposed"] = (upper.T.copy(), None)
    out["the same, shuffled"] = (upper[np.ix_(shuffle, shuffle)], None)
    out["Jordan -1.5*I + 1e10*N (5)"] = (jordan, None)
    out["block triangular 6x6, coupling 1e10"] = (block, None)
    out["shuffled block triangular"] = (block[np.ix_(shuffle, shuffle)], None)
    out["graded D*G/D, D to 1e+-6 (7)"] = (r.standard_normal((7, 7)) * dd[:, None] / dd[None, :], None)
    out["Moler's badly scaled 3x3"] = (np.array([[0.0, 1e-8, 0.0], [-(2e10 + 4e8 / 6), -3.0, 2e10],
                                                 [200 / 3, 0.0, -200 / 3]]), None)
    # The nearly structured input of the issue.
    corner = 1e6 * np.eye(20, k=1)
    corner[19, 0] = 1e-200
    out["chain 1e6 closed by 1e-200 (20)"] = (corner, None)
    out["bidiagonal 1e3 beside 1e-20 (20)"] = (1e3 * np.eye(20, k=1) + 1e-20 * np.eye(20, k=-1), None)
    r0 = np.random.default_rng(0)
    tri = np.triu(r0.standard_normal((18, 18)), 1) * 1e3 + np.diag(r0.standard_normal(18))
    tri[np.arange(1, 18), np.arange(17)] = 1e-12
    out["triangular 1e3, subdiagonal 1e-12 (18)"] = (tri, None)
    i, j = np.indices((14, 14))
    out["tridiagonal 0.01 graded 2^20 a step (14)"] = (np.where(abs(i - j) == 1, 0.01, 0.0) * 2.0 ** (20 * (i - j)), None)
    # Neighbours: near-triangular, near-Jordan, near-block-triangular.
    for eps in (1e-300, 1e-200, 1e-100, 1e-50, 1e-20, 1e-16, 1e-14, 1e-12, 1e-10, 1e-8, 1e-6, 1e-5, 1e-4, 1e-3):
        a = upper.copy()
        a[np.arange(1, 6), np.arange(5)] = eps
        out[f"upper 6x6 with subdiagonal {eps:.0e}"] = (a, None)
    for eps in (1e-300, 1e-100, 1e-30, 1e-10):
        a = jordan.copy()
        a[4, 0] = eps
        out[f"Jordan (5) closed by {eps:.0e}"] = (a, None)
        a = jordan.copy()
        a[np.arange(1, 5), np.arange(4)] = eps
        out[f"Jordan (5) with subdiagonal {eps:.0e}"] = (a, None)
    for eps in (1e-300, 1e-100, 1e-20, 1e-8):
        a = block.copy()
        a[3:, :3] = eps * r.standard_normal((3, 3))
        out[f"block triangular with lower block {eps:.0e}"] = (a, None)
    # Graded D*G/D, 2^g a step, and tridiagonal graded the same way.
    g8 = r.standard_normal((8, 8))
    for g in (5, 10, 20, 30, 40, 80):
        d = [g * k for k in range(8)]
        out[f"graded 2^{g} a step (8)"] = (g8 * 2.0 ** (np.subtract.outer(d, d)), d)
    for g in (5, 10, 15, 25, 30, 35, 40):
        t = np.where(abs(i - j) == 1, 0.01, 0.0) * 2.0 ** (g * (i - j))
        out[f"tridiagonal graded 2^{g} a step (14)"] = (t, None)
    # Chains whose intermediate exponentials leave the range.
    for lam, c, n in ((-700.0, 1e160, 3), (-300.0, 1e158, 3), (-700.0, 1e81, 5)):
        out[f"chain {lam:g}*I + {c:.0e}*N ({n})"] = (lam * np.eye(n) + c * np.eye(n, k=1), None)
    return out


def child(lib, inputs, out):
    """matexp of every input with the kavrel_python of directory lib ("" for the default path)."""
    if lib:
        sys.path.insert(0, lib)
    import kavrel_python as kp
    data = np.load(inputs)
    with np.errstate(all="ignore"):
        results = {name: kp.matexp(np.ascontiguousarray(data[name])) for name in data.files}
    np.savez(out, __file__=np.array(kp.__file__), **results)


def error(got, want):
    """The normwise relative error, both taken to want's largest entry first (norms of entries
    near 1e300 overflow); "nan"/"inf" for a result with such entries."""
    if not np.all(np.isfinite(got)):
        return "nan" if np.any(np.isnan(got)) else "inf"
    scale = np.abs(want).max()
    return f"{np.linalg.norm(got / scale - want / scale) / np.linalg.norm(want / scale):.1e}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lib", action="append", default=[], help="LABEL=DIR: a kavrel_python build")
    parser.add_argument("--routes", help="bench_matexp_route of the build whose routes to print")
    parser.add_argument("--only", nargs="+", help="only the families whose name holds one of these words")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--child-in", help=argparse.SUPPRESS)
    parser.add_argument("--child-out", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child is not None:
        child(args.child, args.child_in, args.child_out)
        return
    libs = {}
    for given in args.lib or ["kavrel="]:
        label, _, path = given.partition("=")
        libs[label] = os.path.abspath(path) if path else ""
    cases = {name: v for name, v in families().items() if not args.only or any(w in name for w in args.only)}
    with tempfile.TemporaryDirectory() as tmp:
        inputs = os.path.join(tmp, "inputs.npz")
        np.savez(inputs, **{name: a for name, (a, _) in cases.items()})
        results = {}
        for label, path in libs.items():
            out = os.path.join(tmp, f"{label}.npz")
            subprocess.run([sys.executable, os.path.abspath(__file__), "--child", path, "--child-in", inputs,
                            "--child-out", out], check=True)
            results[label] = dict(np.load(out))
            print(f"{label}: {results[label].pop('__file__')}")
    routes = {}
    if args.routes:
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "matrices.bin")
            with open(path, "wb") as f:
                for a, _ in cases.values():
                    f.write(np.uint64(len(a)).tobytes() + np.ascontiguousarray(a, dtype=np.float64).tobytes())
            lines = subprocess.run([args.routes, "route:" + path], check=True, capture_output=True, text=True).stdout
            routes = dict(zip(cases, lines.splitlines()))
    head = f"{'input':>44} {'scipy expm':>10}" + "".join(f" {label:>10}" for label in libs)
    print(f"\nnormwise relative error (Frobenius) against the decimal reference\n{head}")
    for name, (a, d) in cases.items():
        want = reference(a, d)
        if not np.all(np.isfinite(want)):
            print(f"{name:>44} {'(e^A overflows)':>10}", flush=True)
            continue
        with np.errstate(all="ignore"):
            line = f"{name:>44} {error(scipy.linalg.expm(a), want):>10}"
        for label in libs:
            line += f" {error(results[label][name], want):>10}"
        print(line + (f"  {routes[name]}" if name in routes else ""), flush=True)


if __name__ == "__main__":
    main()
