"""A child made by fork, after the worker pool and BLAS have run in the
parent, can still fit and transform (the pools' threads are not copied)."""

import multiprocessing
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import zoo

pytestmark = pytest.mark.filterwarnings("ignore::UserWarning")


def busy_parent():
    # Start every pool in the parent: ours, and BLAS through the imputers
    # that use it and through NumPy's own.
    for case in zoo.available():
        zoo.fitted(case).transform(zoo.table(case[3], rows=40))
    a = np.random.default_rng(0).normal(size=(400, 400))
    a @ a


def fit_everything(_=None):
    results = []
    for case in zoo.available():
        out = zoo.fitted(case).transform(zoo.table(case[3], rows=40))
        results.append(np.asarray(out).shape)
    return results


def test_fork_child_fits_and_transforms():
    busy_parent()
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: report through the exit status only
        try:
            os.close(read)
            fit_everything()
            os.write(write, b"ok")
            code = 0
        except BaseException:  # noqa: BLE001
            code = 1
        os._exit(code)
    os.close(write)
    import select
    ready, _, _ = select.select([read], [], [], 120)
    if not ready:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        pytest.fail("the forked child hung")
    assert os.read(read, 2) == b"ok"
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0


def test_fork_pool_runs_imputers():
    busy_parent()
    ctx = multiprocessing.get_context("fork")
    with ctx.Pool(3) as pool:
        shapes = pool.map_async(fit_everything, range(3)).get(timeout=120)
    assert shapes[0] == shapes[1] == shapes[2] == fit_everything()


@pytest.mark.parametrize("blas_threads", ["4", None], ids=["blas-threaded", "blas-default"])
def test_fork_after_threaded_blas_and_default_pool(blas_threads):
    # A fresh interpreter: the pool sized by the machine (no TESMO_NUM_THREADS)
    # and, in one case, the user's OpenBLAS thread count left as it is, so
    # that OpenBLAS's own threads are running when the fork comes.
    env = {k: v for k, v in os.environ.items()
           if k not in ("TESMO_NUM_THREADS", "OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS",
                        "GOTO_NUM_THREADS")}
    if blas_threads:
        env["OPENBLAS_NUM_THREADS"] = blas_threads
    code = """
        import os, select, sys, warnings
        import numpy as np
        import tesmo
        warnings.simplefilter("ignore")
        rng = np.random.default_rng(0)
        big = rng.normal(size=(3000, 40))
        big[rng.random(big.shape) < 0.1] = np.nan
        def mice():
            return tesmo.MiceRS(max_iter=2).fit_transform(big)
        mice()
        mice()
        small = big[:200, :6].copy()
        tesmo.MiceRS(max_iter=2, backend="pmm").fit_transform(small)
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read)
            try:
                out = mice()
                tesmo.MiceRS(max_iter=2, backend="ridge").fit_transform(small)
                tesmo.KnnImputerRS(k=3).fit_transform(small)
                ok = not np.isnan(out).any()
                os.write(write, b"ok" if ok else b"nan")
            finally:
                os._exit(0)
        os.close(write)
        ready, _, _ = select.select([read], [], [], 100)
        if not ready:
            os.kill(pid, 9)
            print("hung")
        else:
            print(os.read(read, 3).decode())
        os.waitpid(pid, 0)
        mice()  # and the parent goes on
    """
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=150,
                          env=dict(env, PYTHONPATH=os.pathsep.join(sys.path)))
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.split() == ["ok"], proc.stdout + proc.stderr[-3000:]
