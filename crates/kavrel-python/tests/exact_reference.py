"""e^A in decimal arithmetic, the reference of the matrix exponential's tests and of
bench/matexp_accuracy.py. It imports neither kavrel_python nor pytest."""
import decimal

import numpy as np


def exact_expm(a, digits=60, d=None):
    """e^A to about `digits` significant digits, rounded to float64 at the end: a Taylor series
    of X = A·2^-s with ‖X‖∞ ≤ 1e-3 in decimal arithmetic, squared s times. The squarings raise
    its rounding errors by about ‖A‖·1e3·10^-digits, far below float64 for these inputs. With
    exponents d, e^A = D·e^(D⁻¹·A·D)·D⁻¹ for D = diag(2^d), which takes A's norm down where the
    entries span the float64 range; decimal's range holds every value on the way."""
    with decimal.localcontext() as ctx:
        ctx.prec = digits
        n = len(a)
        d = [0] * n if d is None else d
        two = decimal.Decimal(2)
        x = [[decimal.Decimal(float(v)) * two ** (d[j] - d[i]) for j, v in enumerate(row)] for i, row in enumerate(a)]
        norm, s = max(sum(abs(v) for v in row) for row in x), 0
        while norm > decimal.Decimal("0.001"):
            norm, s = norm / 2, s + 1
        x = [[v / 2 ** s for v in row] for row in x]

        def product(p, q):
            return [[sum(p[i][k] * q[k][j] for k in range(n)) for j in range(n)] for i in range(n)]

        e = [[decimal.Decimal(int(i == j)) for j in range(n)] for i in range(n)]
        term = [row[:] for row in e]
        for k in range(1, 25):
            term = [[v / k for v in row] for row in product(term, x)]
            e = [[e[i][j] + term[i][j] for j in range(n)] for i in range(n)]
        for _ in range(s):
            e = product(e, e)
        return np.array([[float(v * two ** (d[i] - d[j])) for j, v in enumerate(row)] for i, row in enumerate(e)])
