"""Ctrl-C during a long call: the call raises KeyboardInterrupt soon after the
signal (or whatever a user's handler raises), and the imputer is left exactly
as it was, ready for the next call.

Each case runs in a child interpreter that builds a table, says it is ready
and starts the call; the parent sends the signal after a short delay and
measures, on the shared monotonic clock, how long the call took to end."""

import json
import os
import select
import signal
import subprocess
import sys
import textwrap
import time

import pytest

# Under the sanitizer build everything runs several times slower.
LIMIT = 2.0 if os.environ.get("TESMO_SANITIZED") else 1.0
WATCHDOG = 120  # seconds for a child to get ready, and again to answer

CHILD = textwrap.dedent("""
    import json, pickle, signal, sys, time, warnings
    import numpy as np
    import pandas as pd
    import dravik, tesmo
    warnings.simplefilter("ignore")

    case, sig = sys.argv[1], int(sys.argv[2])
    if sig == signal.SIGTERM:
        def stop(signum, frame):
            raise LookupError("stopped by the user's handler")
        signal.signal(signal.SIGTERM, stop)

    def table(rows, cols, seed=0):
        rng = np.random.default_rng(seed)
        x = rng.normal(size=(rows, cols))
        x[rng.random(x.shape) < 0.1] = np.nan
        return x

    small = table(60, 6, seed=1)
    def strings(dtype=None):  # two columns of two million texts, some 860,000 of them distinct
        s = np.array([f"v{i}" for i in np.random.default_rng(2).integers(0, 10**6, 2 * 10**6)],
                     dtype=object)
        return pd.DataFrame({"a": s, "b": s[::-1].copy()}, dtype=dtype)
    small_frame = pd.DataFrame({"a": ["x", "nan", "y", "x"] * 5, "b": np.arange(20.0)})
    # name: (make an imputer, the interrupted call, the table it reads, the
    # call that must then give what a fresh imputer gives). Each call takes
    # seconds on an idle machine, so that the signal always finds it running.
    cases = {
        "knn-transform": (lambda: tesmo.KnnImputerRS().fit(table(60000, 16)),
                          lambda o, t: o.transform(t), lambda: table(60000, 16),
                          lambda o: o.transform(table(60, 16, seed=1))),
        "knn-fit_transform": (lambda: tesmo.KnnImputerRS(encoding="label"), lambda o, t: o.fit_transform(t),
                              lambda: pd.DataFrame(table(60000, 16)),
                              lambda o: o.fit_transform(small)),
        "mice-fit": (lambda: tesmo.MiceRS(max_iter=30).fit(small), lambda o, t: o.fit(t),
                     lambda: table(15000, 40), lambda o: o.fit(small).transform(small)),
        "forest-fit": (lambda: tesmo.MissForest(n_trees=100, seed=3), lambda o, t: o.fit(t),
                       lambda: table(60000, 10), lambda o: o.fit(small).transform(small)),
        # Each column trains in well under a second; the running trainings
        # are waited for, no new one starts.
        "svm-fit": (lambda: tesmo.SVMImputerRS("rbf").fit(small), lambda o, t: o.fit(t),
                    lambda: table(1000, 120), lambda o: o.fit(small).transform(small)),
        "simple-label-fit": (lambda: tesmo.SimpleImputerRS(encoding="label"),
                             lambda o, t: o.fit(t),
                             strings,
                             lambda o: o.fit_transform(small_frame)),
        "constant-label-transform": (
            lambda: tesmo.ConstantImputerRS(value=2.5, encoding="label").fit(small_frame),
            lambda o, t: o.transform(t),
            strings,
            lambda o: o.transform(small_frame)),
        "encoder-encode": (dravik.Encoder, lambda o, t: o.encode(t),
                           strings,
                           lambda o: o.encode(small_frame)[0]),
        # Object columns, whose texts are read in place inside the strs
        # (pandas 3 with pyarrow stores the ones above in Arrow memory).
        "encoder-encode-object": (dravik.Encoder, lambda o, t: o.encode(t),
                                  lambda: strings(object),
                                  lambda o: o.encode(small_frame)[0]),
    }
    make, call, data, after = cases[case]
    obj, data = make(), data()
    def state(o):
        try:
            return pickle.dumps(o)
        except Exception:  # MissForest keeps no state
            return None
    before = state(obj)
    print("ready", flush=True)
    out = {"raised": None}
    try:
        call(obj, data)
    except BaseException as e:
        out = {"raised": type(e).__name__, "message": str(e)}
    out["at"] = time.monotonic()
    now = state(obj)
    out["state"] = ("unchanged" if now == before else
                    "fitted" if now == state(make().fit(data)) else "other")
    def equal(a, b):
        a, b = np.asarray(a, dtype=object), np.asarray(b, dtype=object)
        return a.shape == b.shape and all(x == y or (pd.isna(x) and pd.isna(y))
                                          for x, y in zip(a.ravel(), b.ravel()))
    out["next_call_as_fresh"] = equal(after(obj), after(make()))
    print(json.dumps(out), flush=True)
""")


def readline(proc, what):
    ready, _, _ = select.select([proc.stdout], [], [], WATCHDOG)
    if not ready:
        proc.kill()
        proc.wait()
        pytest.fail(f"the child hung {what}")
    line = proc.stdout.readline()
    if not line:
        proc.wait()
        pytest.fail(f"the child died {what} (exit {proc.returncode}): {proc.stderr.read()[-3000:]}")
    return line


def interrupted(case, sig=signal.SIGINT, delay=0.4, child=CHILD):
    """The child's report on `case` and the seconds from the signal to the
    end of the call."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    with subprocess.Popen([sys.executable, "-c", child, case, str(int(sig))], env=env,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True) as proc:
        try:
            assert readline(proc, "while building its table").strip() == "ready"
            time.sleep(delay)
            sent = time.monotonic()
            proc.send_signal(sig)
            report = json.loads(readline(proc, "after the signal"))
            proc.wait(WATCHDOG)
        finally:
            if proc.poll() is None:
                proc.kill()
    return report, report["at"] - sent


CASES = ["knn-transform", "knn-fit_transform", "mice-fit", "forest-fit", "svm-fit",
         "simple-label-fit", "constant-label-transform", "encoder-encode",
         "encoder-encode-object"]


@pytest.mark.parametrize("case", CASES)
def test_ctrl_c_ends_the_call_soon_and_changes_nothing(case):
    report, took = interrupted(case)
    assert report["raised"] == "KeyboardInterrupt", report
    assert took < LIMIT, f"{case}: {took:.2f} s from the signal to the exception"
    # fit_transform puts the earlier record back when its transform step fails.
    assert report["state"] == "unchanged", report
    assert report["next_call_as_fresh"], report


def test_an_exception_raised_by_a_signal_handler_ends_the_call():
    report, took = interrupted("knn-transform", sig=signal.SIGTERM)
    assert (report["raised"], report["message"]) == ("LookupError",
                                                     "stopped by the user's handler")
    assert took < LIMIT
    assert report["state"] == "unchanged" and report["next_call_as_fresh"], report


# A SIGINT handler of the user's own during the label encoding of a frame's
# string columns, which reads the texts in place: `note` returns and changes
# nothing, `change` replaces every text of the frame (the old strs freed, or
# the Arrow columns dropped) and returns. Either way the call ends normally,
# with the encoding of the frame as the handler left it.
HANDLER_CHILD = textwrap.dedent("""
    import json, signal, sys, time
    import numpy as np
    import pandas as pd
    import dravik

    storage, handler = sys.argv[1].split("-")
    n = 2 * 10**6

    def texts(prefix, seed):  # strs of their own, some 860,000 of them distinct
        rng = np.random.default_rng(seed)
        return np.array([f"{prefix}{i}" for i in rng.integers(0, 10**6, n)], dtype=object)

    def column(cells):
        return pd.Series(cells, dtype=object if storage == "object" else pd.StringDtype(storage))

    df = pd.DataFrame({"a": column(texts("v", 2)), "b": column(texts("w", 3))})
    fresh = np.array([f"x{i % 1000}" for i in range(n)], dtype=object)
    ran = []

    def note(signum, frame):
        ran.append(time.monotonic())

    def change(signum, frame):
        ran.append(time.monotonic())
        for j in range(df.shape[1]):
            if storage == "pyarrow":
                df.isetitem(j, column(fresh))
            else:
                stored = df._get_column_array(j)
                cells = stored if storage == "object" else stored._ndarray
                cells[:] = fresh

    def encoded():
        enc = dravik.Encoder()
        table, cols = enc.encode(df)
        return table.to_numpy(dtype=np.float64), cols, enc.__getstate__()

    signal.signal(signal.SIGINT, {"note": note, "change": change}[handler])
    print("ready", flush=True)
    out = {"raised": None}
    try:
        got = encoded()
    except BaseException as e:
        out = {"raised": type(e).__name__, "message": str(e)}
    out["at"] = time.monotonic()
    out["ran"] = ran
    if out["raised"] is None:
        want = encoded()
        out["as_the_frame_is"] = (np.array_equal(got[0], want[0]) and got[1] == want[1]
                                  and got[2] == want[2])
    print(json.dumps(out), flush=True)
""")

def arrow_imports():
    # Installed is not enough: a pyarrow built for NumPy 2 fails to import on NumPy 1.
    try:
        import pyarrow  # noqa: F401
    except ImportError:
        return False
    return True


STORAGES = ["object", "python", pytest.param("pyarrow", marks=pytest.mark.skipif(
    not arrow_imports(), reason="pyarrow is not installed or does not import"))]


@pytest.mark.parametrize("handler", ["note", "change"])
@pytest.mark.parametrize("storage", STORAGES)
def test_a_sigint_handler_that_returns_during_the_label_encoding(storage, handler):
    report, took = interrupted(f"{storage}-{handler}", child=HANDLER_CHILD)
    assert report["raised"] is None, report
    # The handler ran once, soon after the signal, not when the call ended.
    assert len(report["ran"]) == 1, report
    sent = report["at"] - took
    assert report["ran"][0] - sent < LIMIT, report
    assert report["as_the_frame_is"], report


@pytest.mark.skipif(bool(os.environ.get("TESMO_SANITIZED")),
                    reason="the sanitizer's shadow memory does not fit under the limit")
def test_a_pool_that_cannot_start_its_threads_raises_memory_error():
    # 1,000 threads do not fit in 3 GiB of address space: the first call that
    # needs the pool fails, and so does the next one, which tries again.
    code = textwrap.dedent("""
        import pickle, resource
        import numpy as np
        import tesmo
        resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
        x = np.random.default_rng(0).normal(size=(5000, 8))
        x[::7, 3] = np.nan
        imp = tesmo.KnnImputerRS()
        before = pickle.dumps(imp)
        for _ in range(2):
            try:
                imp.fit_transform(x)
                print("finished")
            except MemoryError:
                print("MemoryError")
        print(pickle.dumps(imp) == before)
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), TESMO_NUM_THREADS="1000")
    proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          timeout=WATCHDOG)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.split() == ["MemoryError", "MemoryError", "True"], proc.stdout
