"""Calls at the edges of the process, each run in a fresh interpreter: threads with small stacks,
and an address space capped a few MiB above what the process holds when the thread pool is first
needed."""
import os
import pathlib

from conftest import NAMES, run_python, run_pythons

TESTS = str(pathlib.Path(__file__).parent)


# A thread of 64 KiB of stack runs every function; the orthogonal factorisations also on inputs
# large enough for their blocked paths. Scratch buffers of the size of a panel belong on the heap:
# on the stack they made qr of a 6 × 4 matrix need 72 to 80 KiB.
def test_every_function_runs_on_a_thread_of_64_kib_of_stack():
    out = run_python(f"""
        import sys, threading
        import numpy as np
        import kavrel_python as kp
        sys.path.insert(0, {TESTS!r})
        from conftest import valid_args

        g = np.random.default_rng(1)
        tall, square = g.uniform(-1, 1, (300, 200)), g.uniform(-1, 1, (60, 60))
        f32 = g.uniform(-1, 1, (300, 300)).astype(np.float32)
        calls = [(name, valid_args(name)) for name in {NAMES!r}]
        calls += [("qr", [g.uniform(-1, 1, (6, 4))]), ("matmul", [f32, f32]), ("add", [f32, f32])]
        calls += [(name, [tall]) for name in ("qr", "col_piv_qr", "bidiagonalize", "svd", "singular_values")]
        calls += [(name, [square]) for name in ("hessenberg", "schur", "eigenvalues", "matexp", "inv")]
        calls += [("symmetric_eigen", [square + square.T])]
        done = []

        def run():
            for name, args in calls:
                getattr(kp, name)(*args)
                done.append(name)

        threading.stack_size(64 * 1024)
        worker = threading.Thread(target=run)
        worker.start()
        worker.join()
        print(len(done), len(calls))
    """)
    ran, planned = out.split()
    assert ran == planned


# First calls that need the thread pool: products of 64 rows and more, of fewer rows split over
# B's columns, batches, matexp's products and inv's range fallback. (A map needs it only beyond
# the level-3 cache, hundreds of MiB on some machines.)
POOL_CALLS = {
    "matmul": "g.uniform(-1, 1, (256, 256)).astype(np.float32), g.uniform(-1, 1, (256, 256)).astype(np.float32)",
    "matmul columns": "g.uniform(-1, 1, (40, 1024)).astype(np.float32), g.uniform(-1, 1, (1024, 1024)).astype(np.float32)",
    "batched_matmul": "g.uniform(-1, 1, (2048, 8, 8)).astype(np.float32), g.uniform(-1, 1, (2048, 8, 8)).astype(np.float32)",
    "matexp": "g.uniform(-1, 1, (300, 300)) * 8,",
    "inv": "_overflowing_elimination(300, 3),",
}


def limited_first_call(name, margin_bytes):
    """Code for a fresh interpreter: `name` of POOL_CALLS as its first call with the address space
    capped `margin_bytes` above what the process holds, then again with the cap lifted. Prints the
    first call's outcome (ok or MemoryError), whether its bits equal the later call's, and the
    pool's thread count after the first call and after the later one."""
    function = name.split()[0]
    return f"""
        import os, resource, sys
        import numpy as np
        import kavrel_python as kp
        sys.path.insert(0, {TESTS!r})
        from test_lu_cholesky import _overflowing_elimination

        def workers():
            names = [open(f'/proc/self/task/{{t}}/comm').read() for t in os.listdir('/proc/self/task')]
            return sum(n.startswith('dravik-worker') for n in names)

        g = np.random.default_rng(2)
        args = ({POOL_CALLS[name]})
        vm = [int(line.split()[1]) * 1024 for line in open('/proc/self/status') if line.startswith('VmSize')][0]
        resource.setrlimit(resource.RLIMIT_AS, (vm + {margin_bytes}, resource.RLIM_INFINITY))
        try:
            first, outcome = kp.{function}(*args), "ok"
        except MemoryError:
            first, outcome = None, "MemoryError"
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        limited_workers = workers()
        later = kp.{function}(*args)
        same = first is None or np.array_equal(first.view(np.uint8), later.view(np.uint8))
        print(outcome, same, limited_workers, workers())
    """


def run_limited(cases):
    """Runs limited_first_call for each (name, margin): for each, the first call's outcome and
    whether the pool stood after it. Fails on a hang, a process that did not end cleanly, a
    result whose bits the pool changes, or a later call that did not build the pool."""
    done = run_pythons([limited_first_call(name, margin) for name, margin in cases], timeout=120)
    outcomes = []
    for (name, margin), d in zip(cases, done):
        where = f"{name} at +{margin / 2**20:.4f} MiB"
        assert d is not None, "hang: " + where
        assert d.returncode == 0, where + ": " + d.stderr[-2000:]
        outcome, same, limited_workers, workers = d.stdout.split()
        assert outcome in ("ok", "MemoryError") and same == "True" and int(workers) >= 1, where
        outcomes.append((outcome, int(limited_workers) > 0))
    return outcomes


# The pool built under a cap on the address space: where it cannot be had (its threads' stacks
# or its queues do not fit) the call runs on the calling thread with the same bits, or raises
# MemoryError where even that cannot work; never an abort or an internal error. Once the cap is
# lifted, the next call builds the pool.
def test_a_first_call_under_an_address_space_cap_computes_or_raises_memory_error():
    cases = [(name, mib * 2**20) for mib in (2, 4, 8, 16, 64, 70) for name in POOL_CALLS]
    outcomes = run_limited(cases)
    assert ("ok", False) in outcomes  # some calls ran without a pool


# A new thread gets the module's thread-locals with its stack (glibc places them in its reserve
# for modules loaded later, which TLS descriptors let it use): the thread's creation can fail
# cleanly, where a failed allocation at its first access would end the process. dl_iterate_phdr,
# called from a fresh thread before it touches them, shows where they are: nowhere yet for
# thread-locals the thread would allocate late.
def test_a_new_thread_has_the_modules_thread_locals_from_its_start():
    out = run_python("""
        import ctypes, threading
        import numpy as np
        import scipy.linalg
        import kavrel_python as kp

        class Info(ctypes.Structure):
            _fields_ = [("addr", ctypes.c_void_p), ("name", ctypes.c_char_p), ("phdr", ctypes.c_void_p),
                        ("phnum", ctypes.c_uint16), ("adds", ctypes.c_ulonglong), ("subs", ctypes.c_ulonglong),
                        ("tls_modid", ctypes.c_size_t), ("tls_data", ctypes.c_void_p)]

        found = []

        @ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(Info), ctypes.c_size_t, ctypes.c_void_p)
        def visit(info, size, data):
            if info.contents.name and info.contents.name.endswith(kp.__file__.encode()):
                found.append((info.contents.tls_modid, info.contents.tls_data))
            return 0

        kp.matmul(np.ones((256, 256), np.float32), np.ones((256, 256), np.float32))  # the pool's threads
        thread = threading.Thread(target=lambda: ctypes.CDLL(None).dl_iterate_phdr(visit, None))
        thread.start()
        thread.join()
        [(modid, data)] = found
        print(modid > 0, data is not None)
    """)
    assert out.split() == ["True", "True"]
