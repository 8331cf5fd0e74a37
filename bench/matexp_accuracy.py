"""matexp's accuracy beside SciPy's expm on structured and nearly structured input.

Each error is the normwise relative error ‖X − e^A‖_F / ‖e^A‖_F against tests/exact_reference.py's
interval_expm: python-flint's interval exponential of the exactly converted input, balanced
exactly by powers of two (the exponents d a family supplies, or SciPy's balancing), to 64 bits of
e^A's largest entry.

The named table: the structured families the route takes past plain scaling and squaring, the
nearly structured inputs where it must not lose accuracy (chains closed by a tiny entry,
near-triangular with subdiagonals from 1e-300 to 1e-3, near-Jordan, near-block-triangular, graded
by 2^5 to 2^80 a step), chains whose intermediate exponentials leave the float64 range, and the
cases of issue 48 (gradings to 2^±500, chains of order 6 to 8 through the range, nearly
structured input once less accurate, couplings beyond 1023 halvings).

The generated families (--generated N, N inputs a family, 0 for none): nearly triangular,
Hessenberg, companion, chains closed by a tiny entry, gradings to 2^±500 under a permutation,
long chains, banded Toeplitz, orders 2 to 60, half of them transposed or permuted. Only inputs
whose e^A is finite count. Per family and in all, the counts:
  worse     more than 100 times the error of the --base build (errors below 2^-52 count as 2^-52)
  beyond    beyond 1e-11 where SciPy's error is below 1e-13
  lost      non-finite, or refused, where e^A is finite
and the largest and median error. --list prints the inputs that a count holds.

--lib LABEL=DIR (repeatable) runs the kavrel_python found in DIR under LABEL, each in a process of
its own (for example the module before and after a change); by default the one on this
interpreter's path. "inf"/"nan" mark results with non-finite entries, "error" a refusal. --routes
BIN adds the route and halvings that bench_matexp_route (BIN, built with KAVREL_BUILD_BENCH=ON)
reports for its build to the named table.

Run: .venv/bin/python bench/matexp_accuracy.py [--lib d85=DIR --lib before=DIR --lib after=DIR]
         [--base d85] [--generated 100] [--list] [--routes BIN] [--only WORD ...]
"""
import argparse
import math
import os
import subprocess
import sys
import tempfile

import numpy as np
import scipy.linalg

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "crates", "kavrel-python", "tests"))
from exact_reference import interval_expm  # noqa: E402

EPS = 2.0 ** -52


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
    # The nearly structured input of issue 42.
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
    out.update(issue_48())
    return out


def issue_48():
    """The inputs of issue 48, items 1, 2, 3 and 5."""
    out = {}
    d = [-480, 0, 480]
    out["graded by 2^+-480, [[-1, 1, 1], ...] (3)"] = (
        np.array([[-1.0, 1, 1], [1, -1, 1], [1, 1, -1]]) * 2.0 ** np.subtract.outer(d, d), d)
    r = np.random.default_rng(48)
    for n in (10, 20, 40):
        d = [int(v) for v in np.round(np.linspace(-500, 500, n))]
        out[f"Gaussian graded over 2^1000 ({n})"] = (r.standard_normal((n, n)) * 2.0 ** np.subtract.outer(d, d), d)
    a = -700.0 * np.eye(3) + 1e152 * np.eye(3, k=1)
    a[2, 0] = 1e-300
    out["-700*I + 1e152*N closed by 1e-300 (3)"] = (a, None)
    for c, n in ((1e101, 7), (1.648e121, 6), (1e85, 8)):
        out[f"chain -700*I + {c:.4g}*N ({n})"] = (-700.0 * np.eye(n) + c * np.eye(n, k=1), None)
    out["chain -500*I + 1e40*N (12)"] = (-500.0 * np.eye(12) + 1e40 * np.eye(12, k=1), None)
    for c, n in ((1e4, 4), (1e8, 24)):
        a = -30.0 * np.eye(n) + c * np.eye(n, k=1)
        a[n - 1, 0] = 1e-300
        out[f"-30*I + {c:.0e}*N closed by 1e-300 ({n})"] = (a, None)
    h = np.triu(r.standard_normal((30, 30)))
    h[np.arange(1, 30), np.arange(29)] = 1e-30
    out["Hessenberg 30, subdiagonal 1e-30"] = (h, None)
    u = np.triu(r.standard_normal((30, 30)), 1)
    u = u * (1e7 / np.abs(u).sum(axis=1).max()) + np.diag(r.standard_normal(30)) + np.tril(r.standard_normal((30, 30)), -1) * 1e-200
    out["triangular 30, |U| = 1e7, lower part 1e-200"] = (u, None)
    out["[[0, 1e308], [0, 0]]"] = (np.array([[0.0, 1e308], [0.0, 0.0]]), None)
    return out


ORDERS = [2, 3, 4, 5, 6, 8, 10, 12, 16, 20, 24, 30, 40, 50, 60]


def reach(n, digits):
    """log10 of the coupling c with c^(n-1)/(n-1)! = 10^digits."""
    return (digits + sum(np.log10(np.arange(1, n)))) / max(1, n - 1)


def generated(count):
    """(family, name, A, d): d the exponents that balance A for the reference, or None."""
    r = np.random.default_rng(48)
    out = []

    def order():
        return int(r.choice(ORDERS))

    def tiny():
        return float(10.0 ** -r.choice([300, 250, 200, 150, 100, 50, 30, 20, 16, 12, 8]))

    def shuffle(a):
        """A random permutation and transpose of A, each for half of the inputs."""
        if r.random() < 0.5:
            a = a.T.copy()
        if r.random() < 0.5:
            p = r.permutation(len(a))
            a = a[np.ix_(p, p)]
        return np.ascontiguousarray(a)

    for _ in range(count):
        # Nearly triangular: couplings up to c over a diagonal of scale l, a lower part of eps.
        n = order()
        l = float(r.choice([1.0, 1.0, 30.0, 100.0]))
        c = 10.0 ** r.uniform(2, max(2.5, min(10, reach(n, 250 - 3 * l / np.log(10)) + np.log10(max(1, n - 1)))))
        a = np.triu(r.standard_normal((n, n)), 1) * (c / max(1, n - 1)) + np.diag(l * r.standard_normal(n))
        eps = tiny()
        where = r.integers(3)
        if where == 0:
            a[np.arange(1, n), np.arange(n - 1)] = eps * r.standard_normal(n - 1)
        elif where == 1:
            a += np.tril(r.standard_normal((n, n)), -1) * eps
        else:
            a[n - 1, 0] = eps
        out.append(("nearly triangular", f"n={n} c={c:.0e} l={l:g} eps={eps:.0e} {('sub', 'lower', 'corner')[where]}", shuffle(a), None))
    for _ in range(count):
        # Hessenberg: an upper part of scale c over a subdiagonal of eps.
        n = order()
        l = float(r.choice([1.0, 30.0]))
        c = 10.0 ** r.uniform(0, max(0.5, min(8, reach(n, 250 - 3 * l / np.log(10)) + np.log10(n))))
        eps = tiny()
        a = np.triu(r.standard_normal((n, n)), 1) * (c / n) + np.diag(l * r.standard_normal(n))
        a[np.arange(1, n), np.arange(n - 1)] = eps * (1.0 + r.random(n - 1))
        out.append(("Hessenberg", f"n={n} c={c:.0e} eps={eps:.0e}", shuffle(a), None))
    for _ in range(count):
        # Companion matrices of polynomials with roots of scale rho (real, or complex pairs).
        n = order()
        rho = 10.0 ** r.uniform(-1, 1.3)
        roots = rho * (r.standard_normal(n) + (1j * r.standard_normal(n) if r.random() < 0.5 else 0))
        if np.iscomplexobj(roots):
            roots[1::2] = np.conj(roots[0::2])[: n // 2]
            if n % 2:
                roots[-1] = roots[-1].real
        a = np.zeros((n, n))
        a[0, :] = -np.real(np.poly(roots))[1:]
        a[np.arange(1, n), np.arange(n - 1)] = 1.0
        out.append(("companion", f"n={n} roots~{rho:.1e}", shuffle(a), None))
    for _ in range(count):
        # Chains lam*I + c*N closed by one tiny entry (the corner, or another below the diagonal),
        # the corner of e^A (e^lam*c^(n-1)/(n-1)!) within about 1e250 and the cycle it closes a
        # perturbation (c^(n-1)*eps at most 10^n).
        n = order()
        lam = float(r.choice([-700.0, -300.0, -30.0, -1.5, 0.0, 1.0]))
        eps = tiny()
        top = min(reach(n, 250 - lam / np.log(10)), (n - np.log10(eps)) / max(1, n - 1))
        c = 10.0 ** r.uniform(1, max(1.5, min(top, 160)))
        a = lam * np.eye(n) + c * np.eye(n, k=1)
        i = int(r.integers(1, n)) if r.random() < 0.3 else n - 1
        a[i, int(r.integers(0, i))] = eps
        out.append(("chain closed by a tiny entry", f"n={n} lam={lam:g} c={c:.1e} eps={eps:.0e}", shuffle(a), None))
    for _ in range(count):
        # Gradings P*D*G*D^-1*P^T with D = diag(2^d), d up to +-500.
        n = order()
        g = r.standard_normal((n, n)) / np.sqrt(n) * float(r.choice([1.0, 4.0, 30.0]))
        span = int(r.choice([20, 100, 300, 500]))
        d = [int(v) for v in (np.round(np.linspace(-span, span, n)) if r.random() < 0.5 else r.integers(-span, span + 1, n))]
        a = g * 2.0 ** (np.subtract.outer(d, d))
        p = r.permutation(n)
        out.append(("graded", f"n={n} span=2^{span}", np.ascontiguousarray(a[np.ix_(p, p)]), [d[q] for q in p]))
    for _ in range(count):
        # Long chains: lam*I + c*N, or random couplings on the superdiagonal, whose squarings pass
        # far beyond e^A's own range.
        n = int(r.choice([6, 8, 12, 20, 30, 40, 60]))
        lam = float(r.choice([-745.0, -700.0, -500.0, -300.0, -30.0, 0.0]))
        top = reach(n, 280 - lam / np.log(10))
        c = 10.0 ** r.uniform(max(0.5, top - 30), min(top, 300))
        if r.random() < 0.5:
            a = lam * np.eye(n) + c * np.eye(n, k=1)
            name = f"n={n} lam={lam:g} c={c:.2e}"
        else:
            a = np.diag(lam + r.standard_normal(n)) + np.diag(c * 2.0 ** r.uniform(-4, 4, n - 1), 1)
            name = f"n={n} lam~{lam:g} c~{c:.2e}"
        out.append(("long chain", name, shuffle(a), None))
    for _ in range(count // 2):
        # Banded Toeplitz: bands of scale c above the diagonal, eps below.
        n = order()
        w = int(r.integers(1, min(n, 4) + 1))
        l = float(r.choice([1.0, 30.0]))
        c = 10.0 ** r.uniform(1, max(1.5, min(8, reach(n, 150 - 3 * l / np.log(10)) - np.log10(w))))
        eps = tiny()
        a = l * r.standard_normal() * np.eye(n)
        for b in range(1, w + 1):
            a += c * r.standard_normal() * np.eye(n, k=b)
        a += eps * np.eye(n, k=-1)
        out.append(("Toeplitz", f"n={n} bands={w} c={c:.0e} eps={eps:.0e}", shuffle(a), None))
    return out


def child(lib, inputs, out):
    """matexp of every input with the kavrel_python of directory lib ("" for the default path); a
    refusal is saved as its message."""
    if lib:
        sys.path.insert(0, lib)
    import kavrel_python as kp
    data = np.load(inputs)
    results, refused = {}, {}
    with np.errstate(all="ignore"):
        for name in data.files:
            try:
                results[name] = kp.matexp(np.ascontiguousarray(data[name]))
            except ValueError as e:
                refused[name] = np.array(str(e))
    np.savez(out, __file__=np.array(kp.__file__), **results, **{"refused:" + k: v for k, v in refused.items()})


def error(got, want):
    """The normwise relative error, both taken to want's largest entry first (norms of entries
    near 1e300 overflow); inf for a result with non-finite entries, nan for a refusal."""
    if got is None:
        return math.nan
    if not np.all(np.isfinite(got)):
        return math.inf
    scale = np.abs(want).max()
    if scale == 0:
        return 0.0 if np.all(got == 0) else math.inf
    return float(np.linalg.norm(got / scale - want / scale) / np.linalg.norm(want / scale))


def shown(e):
    return "error" if math.isnan(e) else ("inf/nan" if math.isinf(e) else f"{e:.1e}")


def run_libs(libs, inputs):
    """{label: {name: X or None}} from one process per library."""
    results = {}
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "inputs.npz")
        np.savez(path, **inputs)
        for label, lib in libs.items():
            out = os.path.join(tmp, f"{label}.npz")
            subprocess.run([sys.executable, os.path.abspath(__file__), "--child", lib, "--child-in", path,
                            "--child-out", out], check=True)
            got = dict(np.load(out))
            print(f"{label}: {got.pop('__file__')}")
            results[label] = {name: got.get(name) for name in inputs}
    return results


def scipy_error(a, want):
    with np.errstate(all="ignore"):
        try:
            return error(scipy.linalg.expm(a), want)
        except (ValueError, np.linalg.LinAlgError):
            return math.nan


def named_table(cases, libs, results, routes):
    head = f"{'input':>46} {'scipy expm':>10}" + "".join(f" {label:>10}" for label in libs)
    print(f"\nnormwise relative error (Frobenius) against the interval reference\n{head}")
    for name, (a, d) in cases.items():
        want = interval_expm(a, d)
        if not np.all(np.isfinite(want)):
            print(f"{name:>46} {'(e^A overflows)':>10}", flush=True)
            continue
        line = f"{name:>46} {shown(scipy_error(a, want)):>10}"
        for label in libs:
            line += f" {shown(error(results[label]['named:' + name], want)):>10}"
        print(line + (f"  {routes[name]}" if name in routes else ""), flush=True)


def generated_counts(cases, libs, results, base, listing):
    rows = []
    for k, (fam, name, a, d) in enumerate(cases):
        want = interval_expm(a, d)
        if not np.all(np.isfinite(want)):
            continue
        rows.append((fam, name, scipy_error(a, want), {label: error(results[label][f"gen:{k}"], want) for label in libs}))
    families_seen = list(dict.fromkeys(fam for fam, *_ in rows))
    print(f"\ngenerated inputs with a finite e^A: worse = over 100 times {base}'s error, beyond = over 1e-11 "
          "where SciPy is below 1e-13, lost = non-finite or refused")
    print(f"{'family':>30} {'inputs':>6} {'build':>8} {'worse':>6} {'beyond':>6} {'lost':>5} {'largest':>9} {'median':>9}")
    flagged = []
    for fam in families_seen + ["all"]:
        sel = [row for row in rows if fam == "all" or row[0] == fam]
        for label in libs:
            errors = np.array([row[3][label] for row in sel])
            base_errors = np.maximum(np.array([row[3][base] for row in sel]), EPS)
            scipy_errors = np.array([row[2] for row in sel])
            finite = np.isfinite(errors)
            with np.errstate(invalid="ignore"):
                worse = ~(errors <= 100 * base_errors) if label != base else np.zeros(len(sel), bool)
                beyond = (errors > 1e-11) & (scipy_errors < 1e-13)
            lost = ~finite
            kept = errors[finite]
            print(f"{fam:>30} {len(sel):6d} {label:>8} {int(worse.sum()):6d} {int(beyond.sum()):6d} {int(lost.sum()):5d} "
                  f"{kept.max() if len(kept) else 0:9.1e} {np.median(kept) if len(kept) else 0:9.1e}")
            if fam == "all":
                flagged += [(label, row) for row, w, b, l in zip(sel, worse, beyond, lost) if w or b or l]
    if listing:
        for label, (fam, name, sp, errs) in flagged:
            print(f"  {label}: {fam}, {name}: scipy {shown(sp)}, " + ", ".join(f"{k} {shown(v)}" for k, v in errs.items()))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lib", action="append", default=[], help="LABEL=DIR: a kavrel_python build")
    parser.add_argument("--base", help="the build the 'worse' count compares with (default: the first)")
    parser.add_argument("--generated", type=int, default=100, help="generated inputs a family (0: none)")
    parser.add_argument("--list", action="store_true", help="list the generated inputs a count holds")
    parser.add_argument("--routes", help="bench_matexp_route of the build whose routes to print")
    parser.add_argument("--only", nargs="+", help="only the named families whose name holds one of these words")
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
    base = args.base or next(iter(libs))
    cases = {name: v for name, v in families().items() if not args.only or any(w in name for w in args.only)}
    gen = generated(args.generated) if args.generated else []
    inputs = {"named:" + name: a for name, (a, _) in cases.items()}
    inputs.update({f"gen:{k}": a for k, (_, _, a, _) in enumerate(gen)})
    results = run_libs(libs, inputs)
    routes = {}
    if args.routes:
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "matrices.bin")
            with open(path, "wb") as f:
                for a, _ in cases.values():
                    f.write(np.uint64(len(a)).tobytes() + np.ascontiguousarray(a, dtype=np.float64).tobytes())
            lines = subprocess.run([args.routes, "route:" + path], check=True, capture_output=True, text=True).stdout
            routes = dict(zip(cases, lines.splitlines()))
    named_table(cases, libs, results, routes)
    if gen:
        generated_counts(gen, libs, results, base, args.list)


if __name__ == "__main__":
    main()
