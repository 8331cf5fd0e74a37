"""Calls at the edges of the process, each run in a fresh interpreter: threads with small stacks,
and an address space capped a few MiB above what the process holds when the thread pool is first
needed."""
import pathlib

from conftest import NAMES, run_python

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
