"""Result bits of the matrix products, compared between kavrel_python builds.

Each build runs in a process of its own and hashes the results of matmul (k = 1 to 4, fewer than 64
rows over packed and unpacked B, parallel sizes; uniform, normal, integer, tiny, huge and positive
entries, symmetric and positive-definite operands, zeros beside infinities, and NaN with payloads,
infinities, signed zeros and subnormals), batched_matmul (shared and own B, few and many items), and
the float64 functions that multiply through the same engine (matexp, det and solve of orders past
the LU's blocking). Each result is hashed twice: as it is, and with every NaN made one pattern,
since which operand's NaN payload survives a product is not fixed. The first build is the
reference; the script prints how many results differ from it, and how many beyond NaN payloads.

Run: .venv/bin/python bench/matmul_bits.py before=DIR after=DIR
"""
import hashlib
import json
import os
import subprocess
import sys
import tempfile

def inputs(np):
    """Ordinary entries of several kinds and scales, and entries drawn from special values."""
    def kinds(shape, seed):
        r = np.random.default_rng(seed)
        out = {
            "uniform": r.uniform(-1, 1, shape),
            "normal": r.standard_normal(shape),
            "int": r.integers(-3, 4, shape).astype(float),
            "tiny": r.uniform(-1, 1, shape) * 1e-30,
            "huge": r.uniform(-1, 1, shape) * 1e30,
            "pos": r.uniform(0, 1, shape),
        }
        return {k: v.astype(np.float32) for k, v in out.items()}
    def special(shape, seed):
        r = np.random.default_rng(seed)
        vals = np.array([0.0, -0.0, 1.0, -1.0, np.inf, -np.inf, np.nan, 2.5, -3.0, 1e-45, -1e-45, 3e38], np.float32)
        x = vals[r.integers(0, len(vals), shape)]
        # NaNs of either sign with payloads of their own
        bits = x.view(np.uint32)
        nan = np.isnan(x)
        bits[nan] = (0x7fc00000 | r.integers(1, 1 << 22, nan.sum())).astype(np.uint32) | (r.integers(0, 2, nan.sum()).astype(np.uint32) << 31)
        return bits.view(np.float32)
    return kinds, special

def child(out):
    import numpy as np
    import kavrel_python as kp
    kinds, special = inputs(np)
    res = {"__file__": kp.__file__}
    def h(x):
        x = np.ascontiguousarray(x)
        canon = x.copy()
        canon[np.isnan(canon)] = np.nan  # one NaN pattern: payloads are not fixed
        return [hashlib.sha1(x.tobytes()).hexdigest(), hashlib.sha1(canon.tobytes()).hexdigest()]
    shapes = []
    # k = 1 to 4 across m and n
    for m in (1, 2, 3, 7, 16, 63, 64, 65, 200, 2000):
        for n in (1, 2, 5, 17, 64, 100, 4096):
            for k in (1, 2, 4):
                if m * n * k <= 3_000_000:
                    shapes.append((m, k, n))
    # fewer than 64 rows
    for m in (2, 3, 5, 6, 8, 13, 16, 17, 31, 32, 33, 47, 48, 63):
        for k, n in ((256, 256), (512, 512), (1000, 700), (2048, 512), (300, 4100), (129, 2000), (64, 64), (40, 30)):
            shapes.append((m, k, n))
    # parallel products
    for m, k, n in ((64, 64, 64), (100, 257, 300), (256, 256, 256), (512, 512, 512), (700, 129, 1000), (1000, 1000, 1000)):
        shapes.append((m, k, n))
    seed = 0
    for (m, k, n) in shapes:
        seed += 1
        ka, kb = kinds((m, k), seed), kinds((k, n), seed + 10_000)
        for name in ka:
            res[f"mm {m}x{k}x{n} {name}"] = h(kp.matmul(ka[name], kb[name]))
        if k * n <= 600_000:
            res[f"mm {m}x{k}x{n} special"] = h(kp.matmul(special((m, k), seed), special((k, n), seed + 1)))
            # zeros of either sign in A before infinities in B
            a = kinds((m, k), seed)["int"]; b = kinds((k, n), seed + 1)["normal"]
            a[:, 0] = 0.0; a[::2, 0] = -0.0; b[0, ::3] = np.inf
            res[f"mm {m}x{k}x{n} zero-inf"] = h(kp.matmul(a, b))
    # symmetric and positive-definite operands
    for n in (8, 50, 128, 300):
        x = kinds((n, n), 7 + n)["normal"]
        s = (x + x.T); spd = x @ x.T + n * np.eye(n, dtype=np.float32)
        res[f"mm sym {n}"] = h(kp.matmul(s, s))
        res[f"mm spd {n}"] = h(kp.matmul(spd, x))
    # batched
    for (bA, bB, m, k, n) in ((2, 1, 32, 2048, 2048), (3, 3, 48, 1000, 700), (2, 1, 8, 4096, 300), (5, 1, 63, 512, 600),
                              (4, 4, 1, 1, 100), (3, 1, 60, 1, 500), (1500, 1, 16, 3, 16), (2, 2, 200, 300, 100),
                              (2000, 2000, 4, 4, 4), (8, 8, 17, 256, 256)):
        seed += 1
        a = kinds((bA, m, k), seed)["uniform"]; b = kinds((bB, k, n), seed + 1)["uniform"]
        res[f"bm {bA}x{bB} {m}x{k}x{n}"] = h(kp.batched_matmul(a, b))
        a = kinds((bA, m, k), seed)["int"]; b = kinds((bB, k, n), seed + 1)["huge"]
        res[f"bm int-huge {bA}x{bB} {m}x{k}x{n}"] = h(kp.batched_matmul(a, b))
    # float64 users of the product engine
    for n in (1, 2, 5, 20, 40, 63, 64, 100, 200):
        r = np.random.default_rng(n)
        x = r.standard_normal((n, n)) / np.sqrt(n)
        res[f"matexp {n}"] = h(kp.matexp(x))
        res[f"matexp big {n}"] = h(kp.matexp(4 * x))
    for n in (300, 1100, 1600):
        r = np.random.default_rng(n)
        x = r.standard_normal((n, n))
        res[f"det {n}"] = h(np.array(kp.det(x)))
        res[f"solve {n}"] = h(kp.solve(x, r.standard_normal(n)))
    with open(out, "w") as f:
        json.dump(res, f)

if __name__ == "__main__":
    if sys.argv[1] == "--child":
        child(sys.argv[2]); sys.exit()
    libs = dict(a.split("=", 1) for a in sys.argv[1:])
    results = {}
    with tempfile.TemporaryDirectory() as work:
        for label, path in libs.items():
            out = os.path.join(work, f"{label}.json")
            env = dict(os.environ, PYTHONPATH=os.path.abspath(path))
            subprocess.run([sys.executable, os.path.abspath(__file__), "--child", out], check=True, env=env, cwd=work)
            with open(out) as f:
                results[label] = json.load(f)
    labels = list(results)
    ref = results[labels[0]]
    for label in labels:
        print(label, results[label]["__file__"])
    keys = [k for k in ref if k != "__file__"]
    for label in labels[1:]:
        diff = [k for k in keys if results[label][k][0] != ref[k][0]]
        value_diff = [k for k in keys if results[label][k][1] != ref[k][1]]
        print(f"{label} vs {labels[0]}: {len(keys)} results compared, {len(diff)} differ in some bit, "
              f"{len(value_diff)} beyond NaN payloads")
        for k in diff[:50]:
            print("  differs:", k, "(NaN payloads only)" if k not in value_diff else "")
