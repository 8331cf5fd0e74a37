"""Whether two builds of kavrel_python give the same result bits for the float64 factorisations
and solvers: det, solve, inv, cholesky, cholesky_solve, cholesky_inv, full_piv_lu, bunch_kaufman,
udu and matexp.

Each build runs in a process of its own and hashes every result (or the text of its error) on the
same inputs; the parent prints, per group of inputs, how many results were compared and which
differ. "ordinary" inputs are random, symmetric, SPD, integer, graded and Hilbert matrices of
orders 1 to 300 (and 1100, the blocked LU) at scales 1, 2^±40 and 10^±100; "tiny" inputs are
the families of bench/range_inputs.py (kernel matrices, Markov chains, a tridiagonal with 1e-170
beside the diagonal, a subnormal entry) at orders 10 to 200, whose path may change on purpose;
"matexp" inputs are Gaussian matrices of every order from 1 to 60 at norms from 0.05 to 500, and
symmetric, skew, integer and triangular ones, whose exponentials take the plain route.

Run: .venv/bin/python bench/linalg_bits.py --lib before=DIR --lib after=DIR [--only ordinary tiny matexp]
"""
import argparse
import hashlib
import json
import os
import subprocess
import sys
import tempfile

ORDERS = [1, 2, 3, 4, 5, 7, 8, 9, 16, 17, 31, 33, 64, 65, 100, 129, 200, 300]
SCALES = [1.0, 2.0 ** 40, 2.0 ** -40, 1e100, 1e-100]
TINY_ORDERS = [10, 30, 64, 100, 200]


def inputs(np, group):
    """(name, kind, matrix, rhs): kind "general", "symmetric" or "spd" picks the calls."""
    rng = np.random.default_rng(2024)
    if group == "ordinary":
        for n in ORDERS:
            b = rng.standard_normal(n)
            g = rng.standard_normal((n, n))
            u = rng.uniform(-1.0, 1.0, (n, n))
            s = u + u.T
            spd = u @ u.T + n * np.eye(n)
            ints = rng.integers(-9, 10, (n, n)).astype(float) + 20 * np.eye(n)
            graded = g * np.logspace(0, -8, n)[:, None]
            hilbert = 1.0 / (np.arange(n)[:, None] + np.arange(n)[None, :] + 1.0)
            dominant = s.copy()
            np.fill_diagonal(dominant, np.where(np.arange(n) % 2 == 0, n, -n))
            for scale in SCALES:
                yield f"normal n={n} s={scale:g}", "general", g * scale, b
                yield f"graded n={n} s={scale:g}", "general", graded * scale, b
                yield f"integer n={n} s={scale:g}", "general", ints * scale, b
                yield f"symmetric n={n} s={scale:g}", "symmetric", s * scale, b
                yield f"dominant n={n} s={scale:g}", "symmetric", dominant * scale, b
                yield f"spd n={n} s={scale:g}", "spd", spd * scale, b
                if n <= 12:
                    yield f"hilbert n={n} s={scale:g}", "spd", hilbert * scale, b
        n = 1100
        yield "normal n=1100 (blocked)", "blocked", rng.standard_normal((n, n)) + 4 * np.sqrt(n) * np.eye(n), rng.standard_normal(n)
    elif group == "matexp":
        for n in range(1, 61):
            g = rng.standard_normal((n, n))
            for norm in (0.05, 1.0, 8.0, 100.0, 500.0):
                yield f"gaussian n={n} norm~{norm:g}", "matexp", g * (norm / max(1.0, np.sqrt(n))), None
            if n % 7 == 1:
                yield f"symmetric n={n}", "matexp", g + g.T, None
                yield f"skew n={n}", "matexp", 30.0 * (g - g.T), None
                yield f"integer n={n}", "matexp", np.round(10.0 * g), None
                yield f"upper triangular n={n}", "matexp", np.triu(g), None
    else:
        for n in TINY_ORDERS:
            b = rng.standard_normal(n)
            x = np.linspace(0.0, 50.0, n)
            kernel = np.exp(-0.5 * (x[:, None] - x[None, :]) ** 2)
            p = rng.uniform(0.0, 60.0, (n, 2))
            plane = np.exp(-0.5 * ((p[:, None, :] - p[None, :, :]) ** 2).sum(axis=2))
            for nugget in (1e-6, 1e-10):
                yield f"kernel-line n={n} nugget={nugget:g}", "spd", kernel + nugget * np.eye(n), b
                yield f"kernel-plane n={n} nugget={nugget:g}", "spd", plane + nugget * np.eye(n), b
            yield f"markov n={n}", "general", np.eye(n) - 0.9 * kernel / kernel.sum(axis=1, keepdims=True), b
            tri = 2.0 * np.eye(n) + 1e-170 * (np.eye(n, k=1) + np.eye(n, k=-1))
            yield f"tridiagonal n={n}", "spd", tri, b
            sub = np.eye(n) + rng.uniform(-1.0, 1.0, (n, n)) / n
            sub[n - 1, 0] = 3e-310
            yield f"subnormal entry n={n}", "general", sub, b


def calls(kp, kind):
    general = {"det": lambda a, b: kp.det(a), "solve": kp.solve, "inv": lambda a, b: kp.inv(a),
               "full_piv_lu": lambda a, b: kp.full_piv_lu(a), "matexp": lambda a, b: kp.matexp(a / max(1.0, float(abs(a).max())))}
    symmetric = {"bunch_kaufman": lambda a, b: kp.bunch_kaufman(a), "udu": lambda a, b: kp.udu(a)}
    spd = {"cholesky": lambda a, b: kp.cholesky(a), "cholesky_solve": kp.cholesky_solve,
           "cholesky_inv": lambda a, b: kp.cholesky_inv(a)}
    if kind == "general":
        return general
    if kind == "symmetric":
        return {**general, **symmetric}
    if kind == "blocked":
        return {k: general[k] for k in ("det", "solve", "inv")}
    if kind == "matexp":
        return {"matexp": lambda a, b: kp.matexp(a)}
    return {**general, **symmetric, **spd}


def digest(np, value):
    h = hashlib.sha1()
    for part in value if isinstance(value, tuple) else (value,):
        h.update(np.ascontiguousarray(np.asarray(part)).tobytes())
    return h.hexdigest()


def child(lib, groups, out):
    import numpy as np
    sys.path.insert(0, lib)
    import kavrel_python as kp
    print(f"  kavrel_python from {kp.__file__}", file=sys.stderr)
    results = {}
    for group in groups:
        for name, kind, a, b in inputs(np, group):
            a = np.ascontiguousarray(a)
            for call, f in calls(kp, kind).items():
                try:
                    results[f"{group}|{name}|{call}"] = digest(np, f(a, b))
                except ValueError as e:
                    results[f"{group}|{name}|{call}"] = "error: " + str(e)
    with open(out, "w") as fh:
        json.dump(results, fh)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lib", action="append", default=[], help="LABEL=DIR: a kavrel_python build (two)")
    parser.add_argument("--only", nargs="+", choices=["ordinary", "tiny", "matexp"], default=["ordinary", "tiny", "matexp"])
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--child-groups", help=argparse.SUPPRESS)
    parser.add_argument("--child-out", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child, json.loads(args.child_groups), args.child_out)
        return
    libs = dict(given.partition("=")[::2] for given in args.lib)
    if len(libs) != 2:
        parser.error("two --lib LABEL=DIR")
    found = {}
    with tempfile.TemporaryDirectory() as tmp:
        for label, path in libs.items():
            out = os.path.join(tmp, label + ".json")
            subprocess.run([sys.executable, os.path.abspath(__file__), "--child", os.path.abspath(path),
                            "--child-groups", json.dumps(args.only), "--child-out", out], check=True)
            with open(out) as fh:
                found[label] = json.load(fh)
    first, second = libs
    for group in args.only:
        keys = [k for k in found[first] if k.startswith(group + "|")]
        differ = [k for k in keys if found[first][k] != found[second].get(k)]
        print(f"{group}: {len(keys)} results compared, {len(differ)} differ")
        by_call = {}
        for k in differ:
            by_call.setdefault(k.split("|")[2], []).append(k.split("|")[1])
        for call, names in sorted(by_call.items()):
            print(f"  {call}: {len(names)}: " + "; ".join(names))


if __name__ == "__main__":
    main()
