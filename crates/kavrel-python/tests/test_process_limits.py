"""Calls at the edges of the process, each run in a fresh interpreter: threads with small stacks,
and an address space capped a few MiB above what the process holds when the thread pool is first
needed."""
import os
import pathlib
import shutil
import subprocess

import pytest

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
    capped `margin_bytes` above what the process holds, then again with the cap lifted, until the
    pool stands (a failed build is tried again only after a pause, of at most a second). Prints the
    first call's outcome (ok or MemoryError), whether its bits equal the later calls', and the
    pool's thread count after the first call and after the later ones."""
    function = name.split()[0]
    return f"""
        import os, resource, sys, time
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
        same, deadline = True, time.monotonic() + 30
        while True:
            later = kp.{function}(*args)
            same = same and (first is None or np.array_equal(first.view(np.uint8), later.view(np.uint8)))
            if workers() > 0 or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        print(outcome, same, limited_workers, workers())
    """


def run_limited(cases):
    """Runs limited_first_call for each (name, margin): for each, the first call's outcome and
    whether the pool stood after it. Fails on a hang, a process that did not end cleanly, a
    result whose bits the pool changes, or later calls that did not build the pool."""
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
# lifted, a call after the pause that follows a failed build builds the pool.
def test_a_first_call_under_an_address_space_cap_computes_or_raises_memory_error():
    cases = [(name, mib * 2**20) for mib in (2, 4, 8, 16, 64, 70) for name in POOL_CALLS]
    outcomes = run_limited(cases)
    assert ("ok", False) in outcomes  # some calls ran without a pool


# A new thread gets the module's thread-locals with its stack (glibc places them in its reserve
# for modules loaded later, which TLS descriptors let it use), and so the C++ runtime's too, linked
# into the module: the thread's creation can fail cleanly, where a failed allocation at a first
# access would end the process. libstdc++.so.6, which NumPy loads first and which uses no TLS
# descriptors, had its exception state allocated at a thread's first exception. dl_iterate_phdr,
# called from a fresh thread before it touches any, shows where the blocks are: nowhere yet for
# those a thread would allocate late. The libraries checked are those the module names as needed.
def test_a_new_thread_has_the_thread_locals_of_the_module_and_its_libraries_from_its_start():
    out = run_python("""
        import ctypes, os, threading
        import numpy as np
        import scipy.linalg
        import kavrel_python as kp

        class Info(ctypes.Structure):
            _fields_ = [("addr", ctypes.c_void_p), ("name", ctypes.c_char_p), ("phdr", ctypes.c_void_p),
                        ("phnum", ctypes.c_uint16), ("adds", ctypes.c_ulonglong), ("subs", ctypes.c_ulonglong),
                        ("tls_modid", ctypes.c_size_t), ("tls_data", ctypes.c_void_p)]

        PT_DYNAMIC, DT_NEEDED, DT_STRTAB, PHDR_BYTES = 2, 1, 5, 56
        blocks, needed = {}, []

        def needed_of(info):
            for i in range(info.phnum):
                phdr = info.phdr + i * PHDR_BYTES
                if ctypes.c_uint32.from_address(phdr).value == PT_DYNAMIC:
                    dynamic = info.addr + ctypes.c_uint64.from_address(phdr + 16).value
            entries, strtab = [], 0
            while (tag := ctypes.c_int64.from_address(dynamic).value) != 0:
                value = ctypes.c_uint64.from_address(dynamic + 8).value
                if tag == DT_NEEDED: entries.append(value)
                if tag == DT_STRTAB: strtab = value if value >= info.addr else info.addr + value
                dynamic += 16
            return [ctypes.string_at(strtab + offset).decode() for offset in entries]

        @ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(Info), ctypes.c_size_t, ctypes.c_void_p)
        def visit(info, size, data):
            name = os.path.basename((info.contents.name or b"").decode())
            blocks[name] = (info.contents.tls_modid, info.contents.tls_data)
            if name == os.path.basename(kp.__file__):
                needed.extend(needed_of(info.contents))
            return 0

        kp.matmul(np.ones((256, 256), np.float32), np.ones((256, 256), np.float32))  # the pool's threads
        thread = threading.Thread(target=lambda: ctypes.CDLL(None).dl_iterate_phdr(visit, None))
        thread.start()
        thread.join()
        for name in [os.path.basename(kp.__file__)] + needed:
            modid, data = blocks[name]
            print(name, modid > 0, modid == 0 or data is not None)
    """)
    rows = [line.split() for line in out.splitlines()]
    assert rows[0][1:] == ["True", "True"], "the module's own block"
    assert len(rows) > 1, "the module's libraries"
    for name, _, present in rows[1:]:
        assert present == "True", name


REFUSE_MEMORY = r"""
#define _GNU_SOURCE
#include <errno.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
/* Every allocation of the thread whose id this holds fails. */
int refused_tid = 0;
extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);
static int refused(void) {
    int tid = __atomic_load_n(&refused_tid, __ATOMIC_RELAXED);
    return tid != 0 && tid == (int)syscall(SYS_gettid);
}
void* malloc(size_t n) { return refused() ? NULL : __libc_malloc(n); }
void* calloc(size_t n, size_t size) { return refused() ? NULL : __libc_calloc(n, size); }
void* realloc(void* p, size_t n) { return refused() ? NULL : __libc_realloc(p, n); }
void* aligned_alloc(size_t align, size_t n) { return refused() ? NULL : __libc_memalign(align, n); }
int posix_memalign(void** p, size_t align, size_t n) {
    void* q = refused() ? NULL : __libc_memalign(align, n);
    if (q == NULL) return ENOMEM;
    *p = q;
    return 0;
}
void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    if (refused()) { errno = ENOMEM; return MAP_FAILED; }
    return (void*)syscall(SYS_mmap, addr, length, prot, flags, fd, offset);
}
"""


# A thread whose every allocation fails calls functions that throw std::bad_alloc inside the module:
# a fresh thread (its first C++ exception) and the importing thread. The exception's thread-local
# state is the module's own, in place from the thread's start; in libstdc++.so.6 glibc allocated it
# at that first exception, and ended the process ("cannot allocate memory for thread-local data").
def test_a_thread_out_of_memory_gets_memory_error_at_its_first_exception(tmp_path):
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler for the allocation refuser")
    (tmp_path / "refuse.c").write_text(REFUSE_MEMORY)
    refuser = tmp_path / "refuse.so"
    subprocess.run([cc, "-shared", "-fPIC", "-O1", "-o", str(refuser), str(tmp_path / "refuse.c")], check=True)
    # After any library already preloaded (a sanitizer runtime must stay first).
    env = dict(os.environ, LD_PRELOAD=" ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(refuser)])))
    code = """
        import ctypes, threading
        import numpy as np
        import kavrel_python as kp

        refused = ctypes.c_int.in_dll(ctypes.CDLL(None), "refused_tid")
        g = np.random.default_rng(3)
        args = {{"inv": g.uniform(-1, 1, (200, 200)), "qr": g.uniform(-1, 1, (200, 100))}}
        kp.add(np.ones((2, 2), np.float32), np.ones((2, 2), np.float32))  # NumPy's table loaded
        outcome = []

        def call():
            refused.value = threading.get_native_id()
            try:
                getattr(kp, {name!r})(args[{name!r}])
                outcome.append("ok")
            except MemoryError:
                outcome.append("MemoryError")
            refused.value = 0

        if {fresh}:
            thread = threading.Thread(target=call)
            thread.start()
            thread.join()
        else:
            call()
        print(*outcome)
    """
    cases = [(name, fresh) for name in ("inv", "qr") for fresh in (True, False)]
    done = run_pythons([code.format(name=name, fresh=fresh) for name, fresh in cases], env=env)
    for (name, fresh), d in zip(cases, done):
        where = f"{name} on {'a fresh' if fresh else 'the importing'} thread"
        assert d is not None, "hang: " + where
        assert d.returncode == 0, where + ": " + d.stderr[-2000:]
        assert d.stdout.split() == ["MemoryError"], where
