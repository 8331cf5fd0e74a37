"""The calling thread's floating-point mode (the rounding mode, flush-to-zero and
denormals-are-zero bits of the SSE control register) governs every part of a call, the parts
that run on the thread pool included: a split product equals the one the calling thread computes
alone in that mode, a map equals NumPy's in that mode, and repeated calls agree. A small C helper,
built here, sets the register; the fixture puts it back after every test, also after a failure."""
import ctypes
import pathlib
import shutil
import subprocess
import textwrap

import numpy as np
import pytest

import kavrel_python as kp
from conftest import FUNCTIONS, F64_1, F64_2, TEXT, rng, run_python, run_pythons
from test_lu_cholesky import _overflowing_elimination

f32 = np.float32

CSR_HELPER = """
#include <xmmintrin.h>
unsigned csr_get(void) { return _mm_getcsr(); }
void csr_set(unsigned csr) { _mm_setcsr(csr); }
"""

ROUND_DOWN, ROUND_UP, ROUND_TOWARD_ZERO = 0x2000, 0x4000, 0x6000
FTZ, DAZ = 0x8000, 0x0040
CONTROL = ROUND_TOWARD_ZERO | FTZ | DAZ  # every bit a mode sets
INVALID_MASK = 0x0080  # set: an invalid operation gives NaN rather than a trap


@pytest.fixture(scope="module")
def csr_helper(tmp_path_factory):
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler for the control-register helper")
    folder = tmp_path_factory.mktemp("csr")
    (folder / "csr.c").write_text(CSR_HELPER)
    subprocess.run([cc, "-shared", "-fPIC", "-O1", "-o", str(folder / "csr.so"), str(folder / "csr.c")], check=True)
    return folder / "csr.so"


class Csr:
    def __init__(self, path):
        self.lib = ctypes.CDLL(str(path))
        self.lib.csr_get.restype = ctypes.c_uint
        self.lib.csr_set.argtypes = [ctypes.c_uint]

    def get(self):
        return self.lib.csr_get()

    def set(self, csr):
        self.lib.csr_set(csr)

    def set_mode(self, control):
        """This thread's register with `control` for its mode bits, the masks and flags kept."""
        self.set((self.get() & ~CONTROL) | control)


@pytest.fixture
def csr(csr_helper):
    register = Csr(csr_helper)
    saved = register.get()
    yield register
    register.set(saved)


def subnormal_rows(shape, seed):
    """Entries around 2^-130, below float32's normal range, but for every eighth row, which is
    normal: the result is not all zeros in any mode."""
    g = rng(seed)
    a = (g.uniform(-1.0, 1.0, shape) * 2.0 ** -130).astype(f32)
    a[::8] = g.uniform(-1.0, 1.0, a[::8].shape)
    return a


def uniform(shape, seed):
    return rng(seed).uniform(-1.0, 1.0, shape).astype(f32)


def serial_matmul(a, b):
    """The product a row at a time: a one-row product takes the outer-product kernel on the
    calling thread (a product of a few rows may be split over B's columns on the pool), with the
    bits of the full product's row."""
    return np.vstack([kp.matmul(a[i:i + 1], b) for i in range(a.shape[0])])


def same_bits(x, y):
    return x.shape == y.shape and np.array_equal(x.view(np.uint32), y.view(np.uint32))


PRODUCTS = [
    ("default, subnormal rows", 0, (512, 64), (64, 512), subnormal_rows),
    ("flush-to-zero and denormals-are-zero", FTZ | DAZ, (512, 64), (64, 512), subnormal_rows),
    ("flush-to-zero", FTZ, (512, 64), (64, 512), subnormal_rows),
    ("denormals-are-zero", DAZ, (512, 64), (64, 512), subnormal_rows),
    ("default", 0, (2000, 700), (700, 900), uniform),
    ("round up", ROUND_UP, (2000, 700), (700, 900), uniform),
    ("round toward zero", ROUND_TOWARD_ZERO, (2000, 700), (700, 900), uniform),
]


@pytest.mark.parametrize("control, a_shape, b_shape, make_a", [row[1:] for row in PRODUCTS],
                         ids=[row[0] for row in PRODUCTS])
def test_split_product_is_the_calling_threads_own_in_its_mode(csr, control, a_shape, b_shape, make_a):
    a, b = make_a(a_shape, 1), uniform(b_shape, 2)
    default = kp.matmul(a, b)
    csr.set_mode(control)
    serial = serial_matmul(a, b)
    products = [kp.matmul(a, b) for _ in range(6)]
    assert sum(same_bits(p, serial) for p in products) == 6
    if control != 0:
        assert not same_bits(serial, default)  # the mode changes these products


@pytest.mark.parametrize("control", [0, ROUND_UP, FTZ | DAZ], ids=["default", "round up", "ftz-daz"])
def test_split_batch_is_the_calling_threads_own_in_its_mode(csr, control):
    # Enough items to be shared over the pool; each item alone runs on the calling thread.
    a, b = subnormal_rows((2048, 8, 8), 3), uniform((2048, 8, 8), 4)
    csr.set_mode(control)
    serial = np.stack([kp.matmul(a[i], b[i]) for i in range(a.shape[0])])
    batches = [kp.batched_matmul(a, b) for _ in range(4)]
    assert sum(same_bits(p, serial) for p in batches) == 4


MAPS = [(kp.add, np.add), (kp.sub, np.subtract), (kp.mul, np.multiply), (kp.div, np.divide)]
MODES = [(FTZ | DAZ, "ftz-daz"), (FTZ, "ftz"), (ROUND_UP, "round up"), (ROUND_TOWARD_ZERO, "toward zero")]


def tiny_and_ordinary(shape, seed):
    """Magnitudes from 2^-149 to 2^4: sums, products and quotients below, around and above the
    normal range, most of them inexact."""
    g = rng(seed)
    return (g.standard_normal(shape) * np.exp2(g.integers(-140, 5, shape))).astype(f32)


@pytest.fixture(scope="module")
def map_operands():
    """a, and b for each shape; made once, since the maps only read them."""
    return tiny_and_ordinary((3000, 3000), 5), {shape: tiny_and_ordinary(shape, 6) for shape in [(3000, 3000), (1, 3000)]}


# NumPy computes on the calling thread, in its mode; the split map must give its bits.
@pytest.mark.parametrize("ours, theirs", MAPS, ids=["add", "sub", "mul", "div"])
@pytest.mark.parametrize("control", [m[0] for m in MODES], ids=[m[1] for m in MODES])
@pytest.mark.parametrize("b_shape", [(3000, 3000), (1, 3000)], ids=["equal shapes", "broadcast row"])
def test_split_map_is_numpys_in_the_callers_mode(csr, map_operands, ours, theirs, control, b_shape):
    a, b = map_operands[0], map_operands[1][b_shape]
    csr.set_mode(control)
    with np.errstate(all="ignore"):
        want = theirs(a, b)
    assert sum(same_bits(ours(a, b), want) for _ in range(3)) == 3


# The range fallback of solve shares the rows below each pivot over the pool.
@pytest.mark.parametrize("control", [ROUND_UP, ROUND_DOWN, ROUND_TOWARD_ZERO],
                         ids=["round up", "round down", "toward zero"])
def test_solve_through_the_range_fallback_repeats_in_a_directed_rounding_mode(csr, control):
    n = 300
    a = _overflowing_elimination(n, n)
    b = rng(7).uniform(-1.0, 1.0, n)
    csr.set_mode(control)
    solutions = {kp.solve(a, b).tobytes() for _ in range(6)}
    assert len(solutions) == 1


def run_with_register(csr_helper, body):
    """Runs `body` in a fresh interpreter, so that the pool is built there, after a preamble that
    gives it np, kp, `lib` (the register helper) and `default` (the register at start)."""
    preamble = f"""
        import ctypes
        import numpy as np
        import kavrel_python as kp
        lib = ctypes.CDLL({str(csr_helper)!r})
        lib.csr_get.restype = ctypes.c_uint
        lib.csr_set.argtypes = [ctypes.c_uint]
        default = lib.csr_get()
    """
    return run_python(textwrap.dedent(preamble) + textwrap.dedent(body))


# Workers start with the register of the thread that builds the pool: a pool first built under
# flush-to-zero must give later calls in the default mode the default mode's results.
def test_a_pool_built_under_flush_to_zero_gives_default_results_in_the_default_mode(csr_helper):
    out = run_with_register(csr_helper, f"""
        g = np.random.default_rng(8)
        a = (g.uniform(-1, 1, (512, 64)) * 2.0 ** -130).astype(np.float32)
        b = g.uniform(-1, 1, (64, 512)).astype(np.float32)
        x = (g.standard_normal((3000, 3000)) * 2.0 ** -130).astype(np.float32)
        y = (g.standard_normal((3000, 3000)) * 2.0 ** -130).astype(np.float32)
        lib.csr_set(default | {FTZ | DAZ})
        kp.matmul(a, b)
        kp.add(x, y)
        lib.csr_set(default)
        serial = np.vstack([kp.matmul(a[i:i + 1], b) for i in range(512)])
        sums = np.add(x, y).view(np.uint32)
        print(sum(np.array_equal(kp.matmul(a, b).view(np.uint32), serial.view(np.uint32)) for _ in range(6)),
              sum(np.array_equal(kp.add(x, y).view(np.uint32), sums) for _ in range(6)),
              int(np.count_nonzero(serial)), int(np.count_nonzero(sums)))
    """)
    products, maps, nonzero_products, nonzero_sums = map(int, out.split())
    assert (products, maps) == (6, 6)
    # Subnormal results are kept in the default mode.
    assert nonzero_products > 0.99 * 512 * 512 and nonzero_sums > 0.99 * 3000 * 3000


# Nor may a pool built while the caller had an exception unmasked keep that trap on its workers:
# later calls with every exception masked compute 0/0 on them and must get NaN, not SIGFPE.
def test_a_pool_built_with_an_exception_unmasked_masks_it_on_its_workers(csr_helper):
    out = run_with_register(csr_helper, f"""
        x = np.ones((3000, 3000), np.float32)
        zeros = np.zeros((3000, 3000), np.float32)
        lib.csr_set(default & ~{INVALID_MASK})
        kp.add(x, x)
        lib.csr_set(default)
        quotients = kp.div(zeros, zeros)
        print(int(np.count_nonzero(np.isnan(quotients))))
    """)
    assert int(out) == 3000 * 3000


ORTHOGONAL = ["qr", "col_piv_qr", "bidiagonalize", "svd", "singular_values", "hessenberg", "schur",
              "eigenvalues", "symmetric_eigen"]
FIRST_CALL_MODES = [(ROUND_DOWN, "round down"), (ROUND_UP, "round up"), (ROUND_TOWARD_ZERO, "toward zero"),
                    (FTZ | DAZ, "ftz-daz")]


def digest_preamble(csr_helper):
    """Code for a fresh interpreter: the register helper as `lib`, `default` the register at start,
    and digest(name), a hash of every bit of that function's result (or of its error's text) for a
    graded bidiagonal matrix
    (its symmetric part for symmetric_eigen) whose entries fall from 1 to about 2^-1060, where the
    thresholds built on the smallest normal value decide what is negligible."""
    return textwrap.dedent(f"""
        import ctypes, hashlib
        import numpy as np
        import kavrel_python as kp
        lib = ctypes.CDLL({str(csr_helper)!r})
        lib.csr_get.restype = ctypes.c_uint
        lib.csr_set.argtypes = [ctypes.c_uint]
        default = lib.csr_get()
        g = np.random.default_rng(9)
        steps = np.exp2(-18.0 * np.arange(60))
        x = np.diag(steps * g.uniform(1, 2, 60)) + np.diag(steps[:-1] * g.uniform(1, 2, 59) / 16, 1)

        def digest(name):
            try:
                out = getattr(kp, name)(x + x.T if name == "symmetric_eigen" else x)
            except ValueError as e:  # qr under denormals-are-zero: a column of subnormals is zero
                return hashlib.sha1(str(e).encode()).hexdigest()
            parts = out if isinstance(out, tuple) else (out,)
            return hashlib.sha1(b"".join(np.ascontiguousarray(p).tobytes() for p in parts)).hexdigest()
    """)


# The first orthogonal or eigen call of a process used to derive the range constants in its
# caller's mode and keep them: under directed rounding that never ended, and under flush-to-zero
# it kept a smallest normal value twice too large for every later call. Each first call in a mode
# must return, with the results of the same call made later in that mode, and must leave the later
# default-mode results as they are in a process that never left the default mode.
def test_a_first_orthogonal_call_in_any_mode_returns_and_changes_no_later_result(csr_helper):
    preamble = digest_preamble(csr_helper)
    reference = preamble + textwrap.dedent(f"""
        print(*[digest(name) for name in {ORTHOGONAL!r}])
        for mode in {[m for m, _ in FIRST_CALL_MODES]!r}:
            lib.csr_set(default | mode)
            row = [digest(name) for name in {ORTHOGONAL!r}]
            lib.csr_set(default)
            print(*row)
    """)
    cases = [(name, mode, label) for mode, label in FIRST_CALL_MODES for name in ORTHOGONAL]
    firsts = [preamble + textwrap.dedent(f"""
        lib.csr_set(default | {mode})
        first = digest({name!r})
        lib.csr_set(default)
        print(first, digest({name!r}))
    """) for name, mode, _ in cases]
    done = run_pythons([reference] + firsts, timeout=60)
    hung = [f"{name} ({label})" for (name, _, label), d in zip(cases, done[1:]) if d is None]
    assert not hung, "hang: a first call never returned: " + ", ".join(hung)
    for d in done:
        assert d is not None and d.returncode == 0, d and d.stderr
    rows = [line.split() for line in done[0].stdout.splitlines()]
    default_row, mode_rows = rows[0], dict(zip([m for m, _ in FIRST_CALL_MODES], rows[1:]))
    for (name, mode, label), d in zip(cases, done[1:]):
        first, later_default = d.stdout.split()
        k = ORTHOGONAL.index(name)
        assert first == mode_rows[mode][k], f"{name}, first call {label}"
        assert later_default == default_row[k], f"{name}, default mode after a first call {label}"
    assert len({tuple(row) for row in rows}) == len(rows)  # every mode changes some of these results


FLOAT64_FUNCTIONS = [name for name, _, kinds, _ in FUNCTIONS if set(kinds) <= {F64_1, F64_2, TEXT}]
FE_INVALID, FE_DIVBYZERO, FE_OVERFLOW, FE_INEXACT, FE_ALL_EXCEPT = 0x01, 0x04, 0x08, 0x20, 0x3D


# A caller may unmask exceptions (feenableexcept) to trap its own arithmetic. The float64 functions
# overflow and underflow on purpose inside (a reflector's scaling, the range checks and fallbacks),
# also for the identity; they must not trap there, as NumPy's do not, and must hand back the
# caller's traps and flags as they were. Each set of traps in a fresh interpreter, since a trap
# ends it.
@pytest.mark.parametrize("traps", [FE_OVERFLOW, FE_OVERFLOW | FE_INVALID | FE_DIVBYZERO],
                         ids=["overflow", "overflow, invalid, division by zero"])
def test_unmasked_exceptions_do_not_trap_in_the_float64_functions(traps):
    out = run_python(f"""
        import ctypes, sys
        import numpy as np
        import kavrel_python as kp
        sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
        from conftest import valid_args
        from test_lu_cholesky import _overflowing_elimination

        g = np.random.default_rng(10)
        huge = g.uniform(-1, 1, (40, 30)) * 1e300
        calls = [(name, valid_args(name)) for name in {FLOAT64_FUNCTIONS!r}]
        calls += [(name, [huge]) for name in ("qr", "col_piv_qr", "bidiagonalize", "svd", "singular_values")]
        calls += [(name, [huge[:30]]) for name in ("hessenberg", "schur", "eigenvalues")]
        calls += [("symmetric_eigen", [huge[:30] + huge[:30].T])]
        lu = _overflowing_elimination(60, 11)
        calls += [("det", [lu]), ("inv", [lu]), ("solve", [lu, np.ones(60)])]
        libm = ctypes.CDLL("libm.so.6")
        libm.feenableexcept({traps})
        kept = 0
        for name, args in calls:
            libm.feclearexcept({FE_ALL_EXCEPT})
            libm.feraiseexcept({FE_INEXACT})
            getattr(kp, name)(*args)
            kept += libm.fegetexcept() == {traps} and libm.fetestexcept({FE_ALL_EXCEPT}) == {FE_INEXACT}
        print(kept, len(calls))
    """)
    kept, calls = out.split()
    assert kept == calls
