"""matexp, norm, kron and trace against SciPy and their NumPy expressions: the exponential's
scaling and squaring steps, every order text of norm (its "2" is the Frobenius norm and "inf" the
largest magnitude, both entrywise), NaN in maxima, the Kronecker product's zero blocks and extent
overflows, the trace's summation order, and the error texts."""
import decimal
import math

import numpy as np
import pytest
import scipy.linalg

import kavrel_python as kp
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from conftest import EPS, INF, NAN, random_matrix, rng
from exact_reference import exact_expm, interval_expm


# --- norm ----------------------------------------------------------------------------------

FROBENIUS = lambda a: np.sqrt(np.sum(a * a))  # noqa: E731
SUM_ABS = lambda a: np.sum(np.abs(a))  # noqa: E731
MAX_ABS = lambda a: np.max(np.abs(a), initial=0.0)  # noqa: E731
ORDERS = {None: FROBENIUS, "fro": FROBENIUS, "2": FROBENIUS, "l2": FROBENIUS, "1": SUM_ABS, "l1": SUM_ABS,
          "max": MAX_ABS, "inf": MAX_ABS}


@pytest.mark.parametrize("ord", ORDERS)
@pytest.mark.parametrize("shape", [(1, 1), (1, 7), (5, 3), (16, 16), (100, 37)])
def test_norm_matches_numpy(ord, shape):
    a = random_matrix(shape, shape[0] * 100 + shape[1])
    got = kp.norm(a) if ord is None else kp.norm(a, ord=ord)
    assert type(got) is float
    assert got == pytest.approx(ORDERS[ord](a), rel=a.size * EPS, abs=0.0)
    if ORDERS[ord] is MAX_ABS:
        assert got == MAX_ABS(a)


@pytest.mark.parametrize("shape", [(0, 0), (0, 4), (4, 0)])
def test_norm_of_an_empty_array_is_zero(shape):
    for ord in ORDERS:
        assert kp.norm(np.zeros(shape), ord) == 0.0


@pytest.mark.parametrize("a,fro,l1,mx", [
    ([[3.0, 4.0]], 5.0, 7.0, 4.0),
    ([[1e155]], INF, 1e155, 1e155),  # the squares are not scaled
    ([[1.0, -INF, 2.0]], INF, INF, INF),
])
def test_norm_exact_values(a, fro, l1, mx):
    a = np.array(a)
    assert kp.norm(a) == fro and kp.norm(a, "l1") == l1 and kp.norm(a, "inf") == mx


@pytest.mark.parametrize("ord", ["max", "inf"])
@pytest.mark.parametrize("size", [1, 5, 8, 13, 64, 131])
def test_norm_maximum_of_any_nan_is_nan(ord, size):
    base = random_matrix((1, size), size)
    for at in range(size):
        for neighbour in (2.0, INF):
            a = base.copy()
            a[0, at] = NAN
            a[0, (at + 1) % size] = neighbour if size > 1 else NAN
            assert np.isnan(kp.norm(a, ord)), (at, neighbour)
            assert np.isnan(kp.norm(a.reshape(size, 1), ord))


@pytest.mark.parametrize("ord", ["FRO", "Inf", "L1", "", "nuc", "-1", " fro"])
def test_norm_unsupported_orders(ord):
    with pytest.raises(ValueError) as e:
        kp.norm(np.eye(2), ord)
    assert str(e.value) == "Unsupported norm order: " + ord


def test_norm_order_must_be_a_str():
    with pytest.raises(TypeError, match="^argument 'ord': "):
        kp.norm(np.eye(2), 2)


# --- kron ----------------------------------------------------------------------------------

@pytest.mark.parametrize("sa,sb", [((1, 1), (1, 1)), ((2, 3), (4, 1)), ((3, 2), (2, 5)), ((7, 6), (5, 8))])
def test_kron_equals_numpy(sa, sb):
    a, b = random_matrix(sa, 1), random_matrix(sb, 2)
    got = kp.kron(a, b)
    assert got.dtype == np.float64 and got.flags.c_contiguous
    np.testing.assert_array_equal(got, np.kron(a, b))


@pytest.mark.parametrize("a,b", [
    ([[0.0, 1.0]], [[INF]]),
    ([[-0.0, 0.0, 2.0]], [[-1.0, NAN]]),
    ([[0.0, -3.0], [1.0, -0.0]], [[1.0, -INF], [NAN, 2.0]]),
])
def test_kron_of_zero_entries_beside_infinities_and_nan_is_numpys(a, b):
    a, b = np.array(a), np.array(b)
    got = kp.kron(a, b)
    with np.errstate(invalid="ignore"):
        want = np.kron(a, b)
    np.testing.assert_array_equal(got, want)  # 0·inf and 0·NaN are NaN
    np.testing.assert_array_equal(np.signbit(got), np.signbit(want))


def test_kron_leaves_the_blocks_of_zero_entries_positive_zero_beside_a_finite_b():
    # NumPy multiplies: 0·(−1) gives −0.0; here the blocks stay +0.0.
    a, b = np.array([[-0.0, 0.0, 2.0]]), np.array([[-1.0, 3.0]])
    got = kp.kron(a, b)
    assert not np.any(np.signbit(got[0, :4])) and np.all(got[0, :4] == 0.0)
    assert got[0, 4] == -2.0 and got[0, 5] == 6.0
    assert np.signbit(np.kron(a, b)[0, 1])  # −0.0·3.0


@pytest.mark.parametrize("sa,sb,shape", [((0, 3), (2, 2), (0, 6)), ((2, 2), (3, 0), (6, 0)), ((0, 0), (0, 0), (0, 0))])
def test_kron_of_empty_arrays(sa, sb, shape):
    assert kp.kron(np.zeros(sa), np.zeros(sb)).shape == shape


@pytest.mark.parametrize("sa,sb,reason", [
    ((2**33, 0), (2**33, 0), "kronecker output row count"),
    ((0, 2**33), (0, 2**33), "kronecker output column count"),
    ((2**32, 0), (2**31 + 1, 0), "C-contiguous dimension conversion"),
], ids=["rows", "columns", "empty but too many rows for a layout"])
def test_kron_extent_overflows(sa, sb, reason):
    with pytest.raises(ValueError) as e:
        kp.kron(np.empty(sa), np.empty(sb))
    assert str(e.value) == "Arithmetic overflow in layout calculations: " + reason


def test_kron_contiguity_in_argument_order():
    f = np.asfortranarray(np.ones((2, 3)))
    with pytest.raises(ValueError, match="^a must be C-contiguous$"):
        kp.kron(f, f)
    with pytest.raises(ValueError, match="^b must be C-contiguous$"):
        kp.kron(np.ones((2, 3)), f)


# --- trace ---------------------------------------------------------------------------------

@pytest.mark.parametrize("n", [1, 2, 9, 100])
def test_trace_sums_the_diagonal_in_order(n):
    a = random_matrix((n, n), n)
    s = 0.0
    for i in range(n):
        s = s + a[i, i]
    got = kp.trace(a)
    assert type(got) is float and got == s
    assert got == pytest.approx(np.trace(a), rel=n * EPS)


def test_trace_special_cases():
    assert kp.trace(np.zeros((0, 0))) == 0.0
    assert np.isnan(kp.trace(np.array([[1.0, 0.0], [0.0, NAN]])))
    assert kp.trace(np.array([[1.0, NAN], [INF, 2.0]])) == 3.0  # only the diagonal is read
    with pytest.raises(ValueError) as e:
        kp.trace(np.zeros((2, 3)))
    assert str(e.value) == "Shape mismatch: lhs [2, 3], rhs [2, 2]"


# --- matexp --------------------------------------------------------------------------------

def pade_1x1(x):
    """e^[[x]] with the module's own steps and roundings: every matrix a scalar, each product one
    rounding (one fused multiply-add onto zero), the LU inverse of [q] is 1/q."""
    s, t = 0, abs(x)
    while t > 0.5:
        t, s = t * 0.5, s + 1
    c = [1.0]
    for k in range(1, 7):
        c.append((c[k - 1] * ((6.0 - k) + 1.0)) / (k * ((12.0 - k) + 1.0)))
    a = x * 2.0 ** -s
    a2 = a * a
    a4 = a2 * a2
    a6 = a2 * a4
    v = ((c[0] * 1.0 + c[2] * a2) + c[4] * a4) + c[6] * a6
    u = a * ((c[1] * 1.0 + c[3] * a2) + c[5] * a4)
    e = (1.0 / (v - u)) * (v + u)
    for _ in range(s):
        e = e * e
    return e, s


@pytest.mark.parametrize("x,halvings", [(0.0, 0), (0.5, 0), (0.6, 1), (1.0, 1), (-1.0, 1), (-3.7, 3), (20.0, 6)])
def test_matexp_of_one_element_follows_the_scaling_and_squaring_steps(x, halvings):
    e, s = pade_1x1(x)
    assert s == halvings
    got = kp.matexp(np.array([[x]]))
    assert got.shape == (1, 1) and got[0, 0] == e
    assert got[0, 0] == pytest.approx(np.exp(x), rel=64 * EPS * max(1.0, abs(x)))


@pytest.mark.parametrize("n", [1, 3, 16])
def test_matexp_of_zeros_is_exactly_the_identity(n):
    np.testing.assert_array_equal(kp.matexp(np.zeros((n, n))), np.eye(n))


def test_matexp_of_an_empty_matrix():
    assert kp.matexp(np.zeros((0, 0))).shape == (0, 0)


def matexp_error(a):
    ref = scipy.linalg.expm(a)
    return np.linalg.norm(kp.matexp(a) - ref) / np.linalg.norm(ref)


@pytest.mark.parametrize("scale", [0.01, 0.5, 1.0, 4.0, 30.0])
@pytest.mark.parametrize("n", [2, 5, 16, 64, 130])
def test_matexp_matches_scipy(n, scale):
    a = random_matrix((n, n), n) * (scale / np.sqrt(n))
    # Both are accurate to about ‖A‖·n·eps relative to the result.
    assert matexp_error(a) <= 16 * n * EPS * max(1.0, np.abs(a).sum(axis=1).max())


@pytest.mark.parametrize("kind", ["symmetric", "nilpotent", "rotation"])
def test_matexp_structured_matrices(kind):
    if kind == "symmetric":
        a = random_matrix((20, 20), 1)
        a = a + a.T
        w, v = np.linalg.eigh(a)
        expected = (v * np.exp(w)) @ v.T
    elif kind == "nilpotent":
        a = np.diag(np.ones(5), 1)  # e^A is the finite series: 1/k! on the k-th superdiagonal
        expected = sum(np.linalg.matrix_power(a, k) / math.factorial(k) for k in range(6))
    else:
        t = 2.5
        a = np.array([[0.0, -t], [t, 0.0]])
        expected = np.array([[np.cos(t), -np.sin(t)], [np.sin(t), np.cos(t)]])
    got = kp.matexp(a)
    assert np.linalg.norm(got - expected) <= 256 * len(a) * EPS * np.linalg.norm(expected)


@pytest.mark.parametrize("norm,halvings", [(0.5, 0), (1.0, 1)])
def test_matexp_scaling_exponent_at_exact_norms(norm, halvings):
    # Row sums exactly 0.5 or 1.0 in a 2×2 matrix: the same halvings as the 1×1 [[norm]].
    a = np.array([[norm / 2, norm / 2], [0.0, 0.0]])
    assert pade_1x1(norm)[1] == halvings
    got = kp.matexp(a)
    assert np.linalg.norm(got - scipy.linalg.expm(a)) <= 64 * EPS


def test_matexp_scaling_exponent_limits():
    # 2^1022 needs exactly 1023 halvings and is accepted (the squarings overflow, no error).
    with np.errstate(all="ignore"):
        got = kp.matexp(np.array([[2.0 ** 1022]]))
    assert got.shape == (1, 1)
    for a in ([[2.0 ** 1023]], [[1e308, 1e308], [0.0, 0.0]]):
        with pytest.raises(ValueError) as e:
            kp.matexp(np.array(a))
        assert str(e.value) == "Storage error: matrix exponential scaling exponent overflow"


@pytest.mark.parametrize("a,message", [
    (np.zeros((2, 3)), "Shape mismatch: lhs [2, 3], rhs [2, 2]"),
    ([[1.0, NAN], [0.0, 1.0]], "Storage error: matrix exponential requires finite entries"),
    ([[1e308, 1e308], [0.0, INF]], "Storage error: matrix exponential requires finite entries"),
], ids=["2x3", "NaN", "infinity before the norm"])
def test_matexp_errors(a, message):
    with pytest.raises(ValueError) as e:
        kp.matexp(np.array(a, dtype=np.float64))
    assert str(e.value) == message


# --- matexp of structured input ------------------------------------------------------------
# A large coupling or grading sets the norm far above the spectrum's scale; plain scaling and
# squaring is off by 1e-8 to 100 % on every family below.

def normwise_error(got, want):
    # Both taken to want's largest entry first: the norms of entries near 1e300 overflow.
    largest = np.abs(want).max()
    return np.linalg.norm((got - want) / largest) / np.linalg.norm(want / largest)


def _structured_families():
    r = rng(35)
    upper = np.triu(r.standard_normal((6, 6)) * 1e10, 1) + np.diag(r.standard_normal(6))
    quasi = np.triu(r.standard_normal((7, 7)) * 1e10, 1)
    for k, (a, w1, w2) in zip((0, 3), ((0.4, 1.3, 0.7), (-0.9, 0.6, 2.0))):  # complex pairs a ± i·√(w1·w2)
        quasi[k:k + 2, k:k + 2] = [[a, w1], [-w2, a]]
    quasi[2, 2] = -0.3
    quasi[5:7, 5:7] = [[1.1, 0.5], [0.8, 0.2]]  # a real pair
    block = np.zeros((6, 6))
    block[:3, :3], block[3:, 3:] = r.standard_normal((3, 3)), r.standard_normal((3, 3))
    block[:3, 3:] = r.standard_normal((3, 3)) * 1e10
    shuffle = r.permutation(6)
    d = 10.0 ** np.linspace(-6, 6, 7)
    return {
        "2x2, coupling 1e16": np.array([[-1.0, 1e16], [0.0, -1.0]]),
        "2x2, coupling 1e14": np.array([[-1.1, 1e14], [0.0, -1.3]]),
        "upper triangular": upper,
        "lower triangular": upper.T.copy(),
        "shuffled upper triangular": upper[np.ix_(shuffle, shuffle)],
        "Jordan block -1.5·I + 1e10·N": -1.5 * np.eye(5) + 1e10 * np.eye(5, k=1),
        "Jordan block 0.7·I + 1e8·N": 0.7 * np.eye(6) + 1e8 * np.eye(6, k=1),
        "quasi-triangular": quasi,
        "block triangular": block,
        "shuffled block triangular": block[np.ix_(shuffle, shuffle)],
        "graded 1e±6": r.standard_normal((7, 7)) * d[:, None] / d[None, :],
    }


STRUCTURED = _structured_families()


@pytest.mark.parametrize("name", STRUCTURED)
def test_matexp_of_structured_input_is_accurate_to_rounding(name):
    a = np.ascontiguousarray(STRUCTURED[name])
    a0 = a.copy()
    want = exact_expm(a)
    got = kp.matexp(a)
    np.testing.assert_array_equal(a, a0)
    # Relative changes of these entries move e^A by at most a few times as much.
    assert normwise_error(got, want) <= 32 * EPS
    assert np.all(got[want == 0.0] == 0.0)  # the structure's zeros stay exact


def test_matexp_of_the_triangular_examples():
    e = kp.matexp(np.array([[-1.0, 1e16], [0.0, -1.0]]))
    np.testing.assert_allclose(e, np.exp(-1.0) * np.array([[1.0, 1e16], [0.0, 1.0]]), rtol=2 * EPS, atol=0)
    d = kp.matexp(np.array([[-1.1, 1e14], [0.0, -1.3]])).diagonal()
    np.testing.assert_allclose(d, np.exp([-1.1, -1.3]), rtol=2 * EPS)
    lt = np.array([[-1.12867982029050462, 9.61418377142025565e4, -4.52485573953179264e9, 2.92496941103871812e14],
                   [0, -1.20101052953082288, 9.63469687211303099e4, -4.68104828911105442e9],
                   [0, 0, -1.13289322264498393, 9.53249183094775653e4],
                   [0, 0, 0, -1.17947533272554850]])
    got, want = kp.matexp(lt), exact_expm(lt, digits=80)
    np.testing.assert_allclose(got.diagonal(), np.exp(lt.diagonal()), rtol=4 * EPS)
    # Its entries cancel from 1e14 down to 3e4: relative changes of the input move e^A about 1e9
    # times as much, so u·1e9 = 1.1e-7 is what float64 allows; the triangular route's own order of
    # roundings lands anywhere from 1e-8 to 5e-7 (measured with 1 to 50 halvings). SciPy: 4e-6.
    assert normwise_error(got, want) <= 1e-6


def test_matexp_of_a_badly_scaled_3x3():
    a = np.array([[0.0, 1e-8, 0.0], [-(2e10 + 4e8 / 6), -3.0, 2e10], [200 / 3, 0.0, -200 / 3]])
    # Relative changes of the entries move e^A by up to a few hundred times as much.
    assert normwise_error(kp.matexp(a), exact_expm(a)) <= 1e-12


def _isolated_pair(coupling, perm=None):
    """Eigenvalues -1 and 2 isolated by a permutation (an empty column, an empty row), coupled by
    `coupling` across a dense 3×3 block that keeps the spectrum near 1."""
    a = np.zeros((5, 5))
    a[1:4, 1:4] = [[0.5, -1.0, 0.25], [1.0, -0.5, 0.75], [-0.25, 0.5, 0.125]]
    a[0, 0], a[4, 4], a[0, 4] = -1.0, 2.0, coupling
    return a if perm is None else a[np.ix_(perm, perm)]


@pytest.mark.parametrize("coupling", [1e6, 1e10, 1e16])
@pytest.mark.parametrize("perm", [None, [3, 0, 4, 1, 2]], ids=["in order", "shuffled"])
def test_matexp_of_isolated_eigenvalues_with_a_large_coupling(coupling, perm):
    a = _isolated_pair(coupling, perm)
    assert normwise_error(kp.matexp(a), exact_expm(a)) <= 32 * EPS


# Factors e^λ beyond the float64 range meet couplings at the other end of it, or the balancing
# scale D brings an entry of e^B back up from below it; the entries themselves are normal. The
# exponents balance A for the reference.
BEYOND_THE_RANGE = {
    "e^-745 and e^-743, coupling 1e300": (np.array([[-745.0, 1e300], [0.0, -743.0]]), [0, -996]),
    "e^-720 and e^-718, coupling 1e300": (np.array([[-720.0, 1e300], [0.0, -718.0]]), [0, -996]),
    "rotation at e^-740": (np.array([[-740.0, 1e300], [-1e-300, -740.0]]), [0, -997]),
    "real pair at e^-740": (np.array([[-740.0, 1e300], [4e-300, -740.0]]), [0, -997]),
    "balanced block beside e^-1": (np.array([[-740.0, 2.0 ** 600, 0.0], [-(2.0 ** -600), -740.0, 0.0], [0.0, 0.0, -1.0]]),
                                   [0, -600, 0]),
    "Jordan block at e^-729": (np.array([[-728.9211149059136, -794939.1087695347], [0.0, -728.9211149059136]]), [0, -20]),
    # Balancing once carried B(0, 3) to 2^1023, where e^B overflows.
    "entries from 1e-288 to 1e202": (np.array([[2.1, 3.8e-239, 0.0, -3.9e202], [1.5e51, -0.73, 3.7e47, 1.6e-288],
                                               [0.0, 0.0, -1.4, 0.0], [0.0, 0.0, 0.0, -0.07]]), [0, 170, 12, -673]),
}


@pytest.mark.parametrize("name", BEYOND_THE_RANGE)
def test_matexp_keeps_entries_whose_factors_leave_the_range(name):
    a, d = BEYOND_THE_RANGE[name]
    got, want = kp.matexp(a), exact_expm(a, d=d)
    assert np.all(np.isfinite(got))
    normal = np.abs(want) >= np.finfo(np.float64).tiny
    np.testing.assert_allclose(got[normal], want[normal], rtol=32 * EPS, atol=0)
    # Below the normal range, to the last place there.
    assert np.all(np.abs(got[~normal] - want[~normal]) <= 2.0 ** -1074)


@pytest.mark.parametrize("a", [np.array([[0.5, 1e5], [0.0, -700.0]]), np.array([[-700.0, 0.0], [1e4, 0.5]]),
                               np.array([[0.5, 50.0], [0.0, -700.0]])], ids=["upper", "lower", "norm of -700"])
def test_matexp_of_a_stiff_triangle(a):
    # e^-700 is negligible beside e^0.5 and restored in closed form: the halvings of -700 or of the
    # coupling cost e^0.5 no accuracy (plain scaling and squaring: up to 4e4·u).
    got, want = kp.matexp(a), exact_expm(a)
    np.testing.assert_allclose(got[want != 0.0], want[want != 0.0], rtol=4 * EPS, atol=0)


def test_matexp_of_huge_couplings():
    # Couplings to the top of the range are formed to rounding, also where A's norm takes more
    # than 1023 halvings: the triangular route needs only the diagonal's. A diagonal beyond them
    # is refused.
    for c in (2.0 ** 1021, 2.0 ** 1023, 1.7e308):
        got = kp.matexp(np.array([[-1.0, c], [0.0, -1.0]]))
        np.testing.assert_allclose(got, np.exp(-1.0) * np.array([[1.0, c], [0.0, 1.0]]), rtol=2 * EPS, atol=0)
    np.testing.assert_array_equal(kp.matexp(np.array([[0.0, 1e308], [0.0, 0.0]])), [[1.0, 1e308], [0.0, 1.0]])
    with pytest.raises(ValueError) as e:
        kp.matexp(np.array([[1e308, 1.0], [0.0, -1.0]]))
    assert str(e.value) == "Storage error: matrix exponential scaling exponent overflow"


def test_matexp_of_a_block_whose_discriminant_leaves_the_range():
    # δ² + b·c beyond the float64 range: the eigenvalues are at least 2^511 in magnitude.
    inf = np.inf
    for a, want in [(np.array([[0.0, 1e300], [1e10, 0.0]]), [[inf, inf], [inf, inf]]),
                    (np.array([[1e300, 1e300], [1e300, -1e300]]), [[inf, inf], [inf, inf]]),
                    (np.array([[-1e300, 1e300], [1e10, -1e300]]), [[0.0, 0.0], [0.0, 0.0]])]:
        np.testing.assert_array_equal(kp.matexp(a), want)
    # A rotation by about 1e155 radians: its angle is only known to rounding, but the result is
    # a rotation all the same, of determinant e^trace = 1.
    got = kp.matexp(np.array([[0.0, 1e300], [-1e10, 0.0]]))
    assert np.isfinite(got).all() and got[0, 0] == got[1, 1] and abs(got[0, 0]) <= 1
    assert abs(got[0, 1]) <= 1e145 and abs(got[1, 0]) <= 1e-145
    assert abs(got[0, 0] ** 2 - got[0, 1] * got[1, 0] - 1) < 8 * EPS


def _nearly_structured():
    """Input only nearly triangular or graded: balancing scales far entries of e^B up by as much as
    2^2000, where the approximant's terms of x^13 and above are not those of e^x, or where they lie
    below the range."""
    corner = 1e6 * np.eye(20, k=1)
    corner[19, 0] = 1e-200
    n = 18
    r = rng(0)
    upper = np.triu(r.standard_normal((n, n)), 1) * 1e3 + np.diag(r.standard_normal(n))
    upper[np.arange(1, n), np.arange(n - 1)] = 1e-12
    i, j = np.indices((14, 14))
    graded = np.where(abs(i - j) == 1, 0.01, 0.0) * 2.0 ** (20 * (i - j))
    jordan = -1.5 * np.eye(5) + 1e10 * np.eye(5, k=1) + 1e-300 * np.eye(5, k=-1)
    return {
        "chain 1e6 closed by 1e-200": corner,
        "bidiagonal 1e3 beside 1e-20": 1e3 * np.eye(20, k=1) + 1e-20 * np.eye(20, k=-1),
        "triangular 1e3 above a subdiagonal of 1e-12": upper,
        "tridiagonal graded by 2^20 a step": graded,
        # Balanced to 1e-145 on both sides, its far entries fell below the range of e^B.
        "Jordan block 1e10 above a subdiagonal of 1e-300": jordan,
    }


NEARLY_STRUCTURED = _nearly_structured()


@pytest.mark.parametrize("name", NEARLY_STRUCTURED)
def test_matexp_of_nearly_structured_input(name):
    # The plain route errs by 3e-12 at most on these; a structured route may take them only where it
    # does as well (it had lost them by factors up to 50).
    a = NEARLY_STRUCTURED[name]
    want = exact_expm(a)
    p = rng(42).permutation(len(a))
    for variant, x, w in [("as given", a, want), ("transposed", a.T, want.T), ("permuted", a[np.ix_(p, p)], want[np.ix_(p, p)]),
                          ("transposed and permuted", a.T[np.ix_(p, p)], want.T[np.ix_(p, p)])]:
        assert normwise_error(kp.matexp(np.ascontiguousarray(x)), w) <= 1e-11, variant


@pytest.mark.parametrize("lam,coupling,n", [(-700.0, 1e160, 3), (-300.0, 1e158, 3), (-700.0, 1e101, 7),
                                            (-700.0, 1.648e121, 6), (-700.0, 1e85, 8), (-500.0, 1e40, 12)])
def test_matexp_of_chains_whose_squares_leave_the_range(lam, coupling, n):
    # e^A = e^λ·Σ c^k·N^k/k! is finite, but e^(t·A) is not near t = 2/|λ|: c²·t²/2·e^(λ·t) passes
    # 1e308 there, and the squarings have to pass through it. From order 6 on e^A itself spans
    # more than one power of two holds (order 7: e^-700 = 1e-304 to 1.37e299), where the squares
    # once lost the diagonal's products: X[0, 6] came out 7.0e287 and X[0, 2] 0 (exact 4.93e-103).
    a = lam * np.eye(n) + coupling * np.eye(n, k=1)
    with decimal.localcontext() as ctx:
        ctx.prec = 40
        e, c = decimal.Decimal(lam).exp(), decimal.Decimal(coupling)
        want = np.array([[float(e * c ** (j - i) / math.factorial(j - i)) if j >= i else 0.0 for j in range(n)]
                         for i in range(n)])
    p = np.roll(np.arange(n), 1)
    for variant, x, w in [("upper", a, want), ("lower", a.T, want.T), ("permuted", a[np.ix_(p, p)], want[np.ix_(p, p)])]:
        got = kp.matexp(np.ascontiguousarray(x))
        np.testing.assert_allclose(got[w != 0], w[w != 0], rtol=16 * EPS, atol=0, err_msg=variant)
        assert np.all(got[w == 0] == 0.0), variant


def _issue_48_cases():
    """The nearly structured inputs of issue 48 (name → A and the bound of the normwise error),
    100 to 10^6 times less accurate than before, or O(1) wrong where a chain is closed by 1e-300."""
    r = rng(48)
    a = -700.0 * np.eye(3) + 1e152 * np.eye(3, k=1)
    a[2, 0] = 1e-300
    # Its eigenvalues are -700 + 21.5·ω: a relative change of u in the diagonal moves e^A by 1e-13.
    cases = {"-700·I + 1e152·N closed by 1e-300": (a, 1e-12)}
    for c, n in ((1e4, 4), (1e8, 24)):
        a = -30.0 * np.eye(n) + c * np.eye(n, k=1)
        a[n - 1, 0] = 1e-300
        cases[f"-30·I + {c:.0e}·N closed by 1e-300, order {n}"] = (a, 64 * EPS)
    h = np.triu(r.standard_normal((30, 30)), 1) * 1e3 + np.diag(r.standard_normal(30))
    h[np.arange(1, 30), np.arange(29)] = 1e-30
    cases["Hessenberg of order 30 above a subdiagonal of 1e-30"] = (h, 64 * EPS)
    u = np.triu(r.standard_normal((30, 30)), 1)
    u = u * (1e7 / np.abs(u).sum(axis=1).max()) + np.diag(r.standard_normal(30)) + np.tril(r.standard_normal((30, 30)), -1) * 1e-200
    cases["triangular of order 30, ‖U‖ = 1e7, lower part 1e-200"] = (u, 64 * EPS)
    return cases


ISSUE_48 = _issue_48_cases()


@pytest.mark.parametrize("name", ISSUE_48)
def test_matexp_of_nearly_structured_input_from_issue_48(name):
    a, bound = ISSUE_48[name]
    for variant, x in [("as given", a), ("transposed", a.T)]:
        want = interval_expm(x)
        assert normwise_error(kp.matexp(np.ascontiguousarray(x)), want) <= bound, variant


@pytest.mark.parametrize("g,d", [
    (np.array([[-1.0, 1, 1], [1, -1, 1], [1, 1, -1]]), [-480, 0, 480]),
    *[(rng(n).standard_normal((n, n)), [int(v) for v in np.round(np.linspace(-500, 500, n))]) for n in (10, 20, 40)],
], ids=["[[-1, 1, 1], ...] graded by 2^±480", "Gaussian graded over 2^1000, order 10", "order 20", "order 40"])
def test_matexp_of_wide_gradings_costs_no_accuracy(g, d):
    # D·G·D⁻¹ with D to 2^±500 (once: every entry of the first e times too large, the others off
    # by 0.2 to 0.8): as accurate as matexp of G itself, within a factor 4 (or n·u).
    n = len(g)
    scale = 2.0 ** np.subtract.outer(d, d)
    want = interval_expm(g) * scale
    own = normwise_error(kp.matexp(g) * scale, want)
    assert normwise_error(kp.matexp(g * scale), want) <= 4 * max(own, n * EPS)


# e^(P·D·G·D⁻¹·Pᵀ) = P·D·e^G·D⁻¹·Pᵀ exactly for D a diagonal of powers of two and P a permutation:
# the reference needs only e^G, of small norm (to the accuracy D·e^G·D⁻¹ asks of its entries). A similarity whose halvings save fewer than
# required_saving (8) takes the plain route, up to 2^8 times less accurate than a structured one;
# relative changes of G's entries move e^G by up to ‖G‖ times as much.
@settings(max_examples=200)
@given(data=st.data(), n=st.integers(2, 8), transpose=st.booleans())
def test_matexp_of_a_graded_and_permuted_matrix_is_that_of_the_matrix_graded(data, n, transpose):
    g = data.draw(hnp.arrays(np.float64, (n, n), elements=st.floats(-3.0, 3.0, allow_subnormal=False)), label="G")
    d = np.array(data.draw(st.lists(st.integers(-500, 500), min_size=n, max_size=n), label="d"))
    p = np.array(data.draw(st.permutations(range(n)), label="P"))
    # e^G's reference, converged to 64 bits of D·e^G·D⁻¹'s largest entry.
    graded = g * 2.0 ** np.subtract.outer(d, d)
    a, want = graded[np.ix_(p, p)], interval_expm(graded, d)[np.ix_(p, p)]
    if transpose:
        a, want = a.T, want.T
    got = kp.matexp(np.ascontiguousarray(a))
    assert np.all(np.isfinite(got))
    assert normwise_error(got, want) <= 2.0 ** 8 * n * EPS * max(1.0, np.abs(g).sum(axis=1).max())
    # The structure's zeros stay exact: no path of non-zero entries of A leads from i to j.
    reach = np.eye(n, dtype=bool) | (a != 0.0)
    for _ in range(n):
        reach = reach | ((reach.astype(int) @ reach.astype(int)) > 0)
    assert np.all(got[~reach] == 0.0)


# --- Shared argument checks ----------------------------------------------------------------

CALLS = {"matexp": kp.matexp, "norm": lambda a: kp.norm(a, "l1"), "kron": lambda a: kp.kron(a, a),
         "trace": kp.trace}


@pytest.mark.parametrize("name", CALLS)
def test_contiguity_inputs_and_borrows(name, hooks):
    with pytest.raises(ValueError, match="^a must be C-contiguous$"):
        CALLS[name](np.asfortranarray(np.ones((3, 3))))
    a = random_matrix((4, 4), 3)
    a0 = a.copy()
    CALLS[name](a)
    np.testing.assert_array_equal(a, a0)
    assert hooks.borrow_count() == 0
    with pytest.raises(ValueError):
        kp.norm(a, "nope")
    assert hooks.borrow_count() == 0
