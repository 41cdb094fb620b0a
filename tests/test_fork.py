"""A child made by fork, after the worker pool and BLAS have run in the
parent, can still fit and transform (the pools' threads are not copied)."""

import multiprocessing
import os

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
