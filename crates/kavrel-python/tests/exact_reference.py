"""e^A in decimal arithmetic and from an interval exponential, the references of the matrix
exponential's tests and of bench/matexp_accuracy.py. It imports neither kavrel_python nor pytest."""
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


def interval_expm(a, d=None, bits=64):
    """e^A from python-flint's interval exponential, each entry rounded once to float64: the input
    converted exactly, balanced exactly by D = diag(2^d) (d given, else from
    scipy.linalg.matrix_balance, which only saves working precision), and the precision doubled
    until every entry's radius is below 2^-bits of e^A's largest entry. Entries beyond the range
    come back as ±inf."""
    import flint
    from fractions import Fraction

    import scipy.linalg

    a = np.asarray(a, dtype=np.float64)
    n = len(a)
    if d is None:
        with np.errstate(all="ignore"):
            scale = scipy.linalg.matrix_balance(a, permute=False, separate=True)[1][0]
        d = [int(np.log2(v)) for v in scale]
    d = [int(v) for v in d]
    precision = 128
    while True:
        saved = flint.ctx.prec
        flint.ctx.prec = precision
        try:
            two = flint.arb(2)
            b = flint.arb_mat(n, n, [flint.arb(float(a[i, j])) * two ** (d[j] - d[i]) for i in range(n) for j in range(n)])
            e = b.exp()
            x = [[e[i, j] * two ** (d[i] - d[j]) for j in range(n)] for i in range(n)]
            largest = max(abs(v.mid()) for row in x for v in row)
            widest = max(v.rad() for row in x for v in row)
            if largest == 0 or (widest.is_finite() and widest <= largest * two ** -bits):
                return np.array([[_nearest(v.mid(), Fraction) for v in row] for row in x])
        finally:
            flint.ctx.prec = saved
        precision *= 2
        if precision > 1 << 16:
            raise ArithmeticError("interval exponential did not converge")


def _nearest(x, fraction):
    """The float64 nearest the arf x (±inf beyond the range)."""
    man, exp = x.man_exp()
    man, exp = int(man), int(exp)
    if man == 0:
        return 0.0
    if exp + man.bit_length() > 1025:
        return float("inf") if man > 0 else float("-inf")
    try:
        return float(fraction(man) * fraction(2) ** exp)
    except OverflowError:
        return float("inf") if man > 0 else float("-inf")
