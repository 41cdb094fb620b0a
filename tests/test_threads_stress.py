"""Eight Python threads share one imputer of every kind and call into them at
random. The only errors allowed are the object guard's and the not-fitted
error of a call made before any fit finished; afterwards every imputer still
works, and the deterministic ones give exactly what a fresh imputer gives."""

import random
import sys
import threading
import time

import numpy as np
import pandas as pd
import pytest

import tesmo
import zoo

SECONDS = 6
GUARD_MESSAGES = ("Already borrowed", "Already mutably borrowed")
NOT_FITTED = ("not fitted", "Call 'fit' before")


class Shared:
    def __init__(self, case):
        self.case = case
        self.imp = zoo.make(case)
        self.fitted = False  # set once a fit has returned
        self.states = []
        self.lock = threading.Lock()


def allowed(error, shared, fitted_before):
    text = str(error)
    if isinstance(error, RuntimeError) and text in GUARD_MESSAGES:
        return True
    if type(error).__name__ == "InternalFailure" and text.startswith("Already borrowed"):
        return True  # fit meeting another call
    return not fitted_before and any(m in text for m in NOT_FITTED)


def one_call(shared, rng):
    imp, kind = shared.imp, shared.case[3]
    table = zoo.table(kind, rows=10, seed=rng.randrange(3))
    op = rng.choice(["fit", "transform", "fit_transform", "encoding", "getstate", "setstate",
                     "property"])
    if op == "fit":
        imp.fit(table)
        shared.fitted = True
    elif op == "fit_transform":
        imp.fit_transform(table)
        shared.fitted = True
    elif op == "transform":
        imp.transform(table)
    elif op == "encoding" and hasattr(type(imp), "encoding"):
        imp.encoding
    elif op == "getstate" and shared.case[1] in zoo.PICKLABLE:
        started_fitted = shared.fitted
        state = imp.__getstate__()
        if started_fitted:  # only fitted states go back in, so a fit stays a fit
            with shared.lock:
                shared.states.append(state)
    elif op == "setstate" and shared.states:
        with shared.lock:
            state = rng.choice(shared.states)
        imp.__setstate__(state)
    elif op == "property":
        for name, value in (("k", None), ("_n_iter", None), ("is_fitted", None),
                            ("kernel", None), ("metric", None), ("weights", None)):
            if hasattr(type(imp), name):
                current = getattr(imp, name)
                if name == "k":
                    imp.k = current


@pytest.mark.filterwarnings("ignore::UserWarning")
def test_eight_threads_share_every_imputer():
    pool = [Shared(c) for c in zoo.available()]
    failures = []
    stop = time.monotonic() + SECONDS

    def run(seed):
        rng = random.Random(seed)
        while time.monotonic() < stop:
            shared = rng.choice(pool)
            fitted_before = shared.fitted
            try:
                one_call(shared, rng)
            except BaseException as e:  # noqa: BLE001 - judged below
                if not allowed(e, shared, fitted_before):
                    failures.append((shared.case[0], repr(e)))

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)  # hand the interpreter over as often as it can
    try:
        threads = [threading.Thread(target=run, args=(s,)) for s in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(old)
    assert not failures, failures[:10]

    for shared in pool:
        label, kind = shared.case[0], shared.case[3]
        reference = zoo.table(kind, rows=14, seed=7)
        out = shared.imp.fit(reference).transform(reference)
        if label in zoo.DETERMINISTIC:
            fresh = zoo.fitted(shared.case)
            fresh.fit(reference)
            expected = fresh.transform(reference)
            if isinstance(out, pd.DataFrame):
                pd.testing.assert_frame_equal(out, expected)
            else:
                np.testing.assert_array_equal(np.asarray(out, dtype=object),
                                              np.asarray(expected, dtype=object))
        else:
            assert np.asarray(out).shape == np.asarray(reference).shape


# --- the interpreter lock is released while an imputer computes ---------------------

def numbers(rows, cols, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, 1)) + 0.5 * rng.normal(size=(rows, cols))
    x[rng.random(x.shape) < 0.15] = np.nan
    x[0] = 1.0  # every column keeps a value
    return x


def texts(rows, seed, dtype=object):
    rng = np.random.default_rng(seed)
    words = np.array([f"w{i}" for i in range(40)] + ["nan"], dtype=object)
    x = numbers(rows, 2, seed)
    frame = pd.DataFrame({"a": x[:, 0], "kind": words[rng.integers(0, len(words), rows)],
                          "b": x[:, 1]})
    frame["kind"] = frame["kind"].astype(dtype)
    frame.loc[0, "kind"] = "w0"
    return frame


def same(got, want):
    if isinstance(want, pd.DataFrame):
        pd.testing.assert_frame_equal(got, want)
    else:
        np.testing.assert_array_equal(np.asarray(got, dtype=object),
                                      np.asarray(want, dtype=object))


@pytest.mark.filterwarnings("ignore::UserWarning")
def test_shared_transforms_beside_fits_and_a_changing_frame_give_single_thread_results():
    """Eight threads transform with the same two fitted imputers while three
    others fit imputers of their own and one more keeps replacing the texts
    of an unrelated frame (and collecting garbage): no call fails, since
    transforms only read, and every result is the one a lone thread gets."""
    shared = [tesmo.KnnImputerRS(k=3).fit(numbers(3000, 8, 0)),
              tesmo.SimpleImputerRS(encoding="label").fit(texts(4000, 1))]
    inputs = [(0, numbers(2000, 8, s)) for s in (2, 3)]
    inputs += [(1, texts(20000, s, dtype)) for s, dtype in ((4, object), (5, "str"))]
    transformed = [shared[i].transform(x) for i, x in inputs]
    own = [  # (make, table): each thread fits its own imputer from scratch
        (lambda: tesmo.MiceRS(max_iter=3), numbers(1500, 6, 6)),
        (lambda: tesmo.SVMImputerRS(kernel="rbf"), numbers(300, 5, 7)),
        (lambda: tesmo.KnnImputerRS(k=2, metric="gower", encoding="label"), texts(1500, 8)),
    ]
    fitted = [make().fit_transform(x) for make, x in own]

    failures = []
    stop = threading.Event()

    def transforms(seed):
        rng = random.Random(seed)
        for _ in range(25):
            k = rng.randrange(len(inputs))
            imp, x = shared[inputs[k][0]], inputs[k][1]
            try:
                same(imp.transform(x), transformed[k])
            except BaseException as e:  # noqa: BLE001 - every failure is reported
                failures.append(("transform", k, repr(e)))

    def fits(k):
        make, x = own[k]
        while not stop.is_set():
            try:
                same(make().fit_transform(x), fitted[k])
            except BaseException as e:  # noqa: BLE001
                failures.append(("fit_transform", k, repr(e)))

    def change_a_frame():
        import gc
        frame = texts(20000, 9)
        n = 0
        while not stop.is_set():
            n += 1
            frame["kind"] = np.array([f"t{n}-{i % 97}" for i in range(len(frame))], dtype=object)
            frame.loc[n % len(frame), "a"] = float(n)
            if n % 5 == 0:
                gc.collect()

    workers = [threading.Thread(target=transforms, args=(s,)) for s in range(8)]
    others = [threading.Thread(target=fits, args=(k,)) for k in range(len(own))]
    others.append(threading.Thread(target=change_a_frame))
    for t in workers + others:
        t.start()
    for t in workers:
        t.join()
    stop.set()
    for t in others:
        t.join()
    assert not failures, failures[:5]
    for (i, x), want in zip(inputs, transformed):
        same(shared[i].transform(x), want)


# Calls that compute for a good while on a small machine: (label, imputer, the
# method called, its table).
LONG_CALLS = [
    ("mice-fit", lambda: tesmo.MiceRS(max_iter=60), "fit", lambda: numbers(5000, 20, 1)),
    ("svm-fit", lambda: tesmo.SVMImputerRS(kernel="rbf"), "fit", lambda: numbers(700, 40, 2)),
    ("forest-fit", lambda: tesmo.MissForest(n_trees=60, seed=0), "fit",
     lambda: numbers(20000, 8, 3)),
    ("knn-transform", lambda: tesmo.KnnImputerRS().fit(numbers(8000, 8, 4)), "transform",
     lambda: numbers(80000, 8, 5)),
    ("knn-fit_transform", lambda: tesmo.KnnImputerRS(), "fit_transform",
     lambda: numbers(20000, 8, 6)),
]


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("label,make,method,data", LONG_CALLS, ids=[c[0] for c in LONG_CALLS])
def test_other_threads_run_while_a_call_computes_and_meet_the_guard(label, make, method, data):
    """While one thread's call computes, this one runs Python code (it could
    not if the call held the interpreter lock) and meets the object guard as
    specified: a fit's writer hold refuses readers and writers, a transform's
    reader hold shares with other readers and refuses writers; nobody waits."""
    imp, table = make(), data()
    small = numbers(30, table.shape[1], 9)
    writer = method != "transform"
    state = None if writer or label.startswith("forest") else imp.__getstate__()
    outcome = {}

    def call():
        calling.set()
        try:
            getattr(imp, method)(table)
            outcome["ok"] = True
        except BaseException as e:  # noqa: BLE001
            outcome["ok"] = repr(e)

    def probe():
        """True once the call holds the guard: a writer there refuses this
        thread's reader, a reader its writer."""
        try:
            if writer:
                imp.transform(small)
            else:
                imp.__setstate__(state)  # the same state: changes nothing
        except BaseException as e:  # noqa: BLE001 - before the fit: not fitted
            if str(e) in GUARD_MESSAGES:
                assert str(e) == ("Already mutably borrowed" if writer else "Already borrowed")
                return True
        return False

    def fit_refused():
        try:
            imp.fit(small)
        except BaseException as e:  # noqa: BLE001
            return type(e).__name__ == "InternalFailure" and "in use by another call" in str(e)
        return False

    # A probe that came before the call took its object would make the call
    # meet the guard: the probes start once the call is well under way.
    calling = threading.Event()
    t = threading.Thread(target=call)
    t.start()
    calling.wait()
    time.sleep(0.05)
    met = False
    while t.is_alive() and not met:
        met = probe()
    if met:
        refused = fit_refused()
        shared = writer or np.asarray(imp.transform(small)).shape == small.shape
        during = t.is_alive()
    t.join()
    assert outcome["ok"] is True, outcome
    assert met, f"{label}: no other thread ran while the call held its object"
    if during:  # the call was still on when both were tried
        assert refused and shared
    assert np.asarray(imp.transform(small)).shape == small.shape
