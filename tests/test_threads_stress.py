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
