"""The worker pool under address-space and thread limits: every call, the
first of a process and each later one, ends with a result or a MemoryError
that says how many of the pool's threads could not start; the process never
dies. Each case runs in a child process with the limit set before tesmo is
imported, as a batch scheduler sets it."""

import json
import os
import re
import subprocess
import sys
import textwrap

import pytest

WATCHDOG = 120  # seconds for a whole child; a hang fails the case

pytestmark = pytest.mark.skipif(
    bool(os.environ.get("TESMO_SANITIZED")),
    reason="the sanitizer's shadow memory does not fit under the limits")

POOL_ERROR = re.compile(r"could not start (\d+) of its (\d+) threads")

# Three calls of each imputer: the first starts the pool; the later ones must
# behave the same way after a failed start (which they retry).
CALLS = textwrap.dedent("""
    import json, pickle
    x = np.random.default_rng(0).normal(size=(5000, 4))
    x[::7, 1] = np.nan
    x[::5, 3] = np.nan
    expected = np.where(np.isnan(x), np.nanmean(x, axis=0), x)
    outcomes = []
    for name in ["SimpleImputerRS", "KnnImputerRS"] * 3:
        imp = getattr(tesmo, name)()
        before = pickle.dumps(imp)
        try:
            out = imp.fit_transform(x)
        except MemoryError as e:
            outcomes.append({"name": name, "error": str(e),
                             "unchanged": pickle.dumps(imp) == before})
            continue
        right = (not np.isnan(out).any() and np.array_equal(out[~np.isnan(x)], x[~np.isnan(x)])
                 and (name != "SimpleImputerRS" or np.allclose(out, expected)))
        outcomes.append({"name": name, "right": bool(right)})
    print(json.dumps(outcomes))
""")


def run(code, threads):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), TESMO_NUM_THREADS=str(threads))
    proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          timeout=WATCHDOG)
    assert proc.returncode == 0, f"child exited with {proc.returncode}\n{proc.stderr[-3000:]}"
    last = proc.stdout.splitlines()[-1]
    return None if last == "SKIP" else json.loads(last)


def check(outcomes, threads):
    """Every call gave a right result or the pool's MemoryError; returns how
    many gave the error."""
    failed = 0
    for o in outcomes:
        if "right" in o:
            assert o["right"], o
            continue
        failed += 1
        m = POOL_ERROR.search(o["error"])
        assert m and "TESMO_NUM_THREADS" in o["error"], o
        assert 0 < int(m[1]) <= threads and int(m[2]) == threads, o
        assert o["unchanged"], o
    return failed


@pytest.mark.parametrize("threads", [64, 200])
@pytest.mark.parametrize("gib", [None, 1.5, 2, 2.5, 3, 3.5, 4])
def test_pool_under_an_address_space_limit(threads, gib):
    limit = "" if gib is None else f"resource.setrlimit(resource.RLIMIT_AS, ({int(gib * 2**30)},) * 2)"
    imports = f"import resource\n{limit}\nimport numpy as np\nimport tesmo\n"
    if gib is not None:
        # The interpreter and the libraries' own start-up need room before the
        # pool is ever reached: OpenBLAS maps its buffers when it loads and
        # ends the process when it cannot (a free-threaded interpreter takes
        # more address space from the start).
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        probe = subprocess.run([sys.executable, "-c", imports], env=env, capture_output=True,
                               text=True, timeout=WATCHDOG)
        if probe.returncode != 0:
            pytest.skip(f"numpy and tesmo do not load under {gib} GiB here: "
                        f"{probe.stderr.strip()[-200:]}")
    outcomes = run(imports + CALLS, threads)
    failed = check(outcomes, threads)
    if gib is None:
        assert failed == 0, outcomes  # without a limit the pool must start
    else:
        # Once the pool started it stays; a failed start is tried again and,
        # under the same limit, fails again.
        assert failed in (0, len(outcomes)), outcomes


@pytest.mark.parametrize("threads, spare", [(64, -1), (64, 0), (4, 0)])
def test_pool_under_a_thread_count_limit(threads, spare):
    # RLIMIT_NPROC counts the threads of the real user and does not bind
    # root: the child drops to an unprivileged user once it has imported what
    # it needs (the interpreter's own files may be unreadable to that user),
    # then allows itself the threads it has, the pool's, and `spare` more.
    # With none to spare the pool must start: the threads of the start's
    # check must be gone before the workers start.
    code = textwrap.dedent(f"""
        import json, os, pickle, re, resource, sys, zlib
        import numpy as np
        import numpy.random
        import tesmo
        if os.getuid() == 0:
            try:
                os.setgid(65534)
                os.setuid(65534)
            except OSError:
                print("SKIP")
                sys.exit(0)
        have = int(open("/proc/self/status").read().split("Threads:")[1].split()[0])
        resource.setrlimit(resource.RLIMIT_NPROC, (have + {threads} + {spare},) * 2)
    """) + CALLS
    outcomes = run(code, threads)
    if outcomes is None:
        pytest.skip("cannot drop to an unprivileged user, and root is not bound by RLIMIT_NPROC")
    failed = check(outcomes, threads)
    if spare < 0:
        assert failed == len(outcomes), outcomes
        assert all(POOL_ERROR.search(o["error"])[1] == str(-spare) for o in outcomes), outcomes
    else:
        assert failed == 0, outcomes
