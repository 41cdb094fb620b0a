"""Fitted imputers of every kind, for the tests that treat all classes alike.

Each case builds a small fitted imputer on a table it suits; a class that this
build does not have is left out, so the suites grow as classes arrive."""

import warnings

import numpy as np

import dravik
import tesmo


def float_table(rows=12, cols=4, seed=0):
    rng = np.random.default_rng(seed)
    base = rng.normal(size=(rows, 1))
    X = base + 0.3 * rng.normal(size=(rows, cols))
    X[rng.random(X.shape) < 0.2] = np.nan
    X[0] = np.arange(cols, dtype=float)  # every column keeps a value
    return X


def frame_table(rows=12, seed=0):
    import pandas as pd

    rng = np.random.default_rng(seed)
    X = float_table(rows, 2, seed)
    cities = np.array(["Lyon", "Porto", "Oslo", "nan"], dtype=object)
    city = cities[rng.integers(0, 4, rows)]
    city[0] = "Lyon"
    return pd.DataFrame({"a": X[:, 0], "city": city, "b": X[:, 1]})


# (label, class name, constructor keywords, table kind)
CASES = [
    ("simple", "SimpleImputerRS", {}, "float"),
    ("simple-label", "SimpleImputerRS", {"encoding": "label"}, "frame"),
    ("constant", "ConstantImputerRS", {"value": 1.5}, "float"),
    ("constant-label", "ConstantImputerRS", {"encoding": "label"}, "frame"),
    ("knn", "KnnImputerRS", {"k": 3}, "float"),
    ("knn-gower", "KnnImputerRS", {"k": 2, "metric": "gower", "encoding": "label"}, "frame"),
    ("knn-expected", "KnnImputerRS",
     {"metric": "expected_distance", "weights": "distance"}, "float"),
    ("mice", "MiceRS", {"max_iter": 3}, "float"),
    ("mice-ridge", "MiceRS", {"max_iter": 2, "backend": "ridge", "encoding": "label"}, "frame"),
    ("mice-pmm", "MiceRS", {"max_iter": 2, "backend": "pmm"}, "float"),
    ("svm", "SVMImputerRS", {"kernel": "rbf"}, "float"),
    ("svm-label", "SVMImputerRS", {"encoding": "label"}, "frame"),
    ("forest", "MissForest", {"n_trees": 3, "max_depth": 4, "seed": 1}, "float"),
    ("forest-label", "MissForest",
     {"n_trees": 2, "max_depth": 3, "seed": 2, "encoding": "label"}, "frame"),
]

# Classes whose state reader can be fed bytes.
PICKLABLE = {"SimpleImputerRS", "ConstantImputerRS", "KnnImputerRS", "MiceRS", "SVMImputerRS"}
# Classes whose results do not depend on a generator that advances with use.
DETERMINISTIC = {"simple", "simple-label", "constant", "constant-label", "knn", "knn-gower",
                 "knn-expected", "mice", "mice-ridge", "svm", "svm-label"}


def available():
    return [c for c in CASES if hasattr(tesmo, c[1])]


def table(kind, rows=12, seed=0):
    return float_table(rows, seed=seed) if kind == "float" else frame_table(rows, seed)


def make(case):
    _, name, kwargs, _ = case
    return getattr(tesmo, name)(**kwargs)


def fitted(case):
    imp = make(case)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the encoding and experimental notices
        imp.fit(table(case[3]))
    return imp


# Further states for the state search only: nested back ends (PMM over
# ridge, PMM and logistic models side by side), SVM models of every kernel
# with many support vectors, and label-encoded tables of several text columns.
EXTRA_SEED_CASES = [
    ("mice-pmm-ridge", "MiceRS", {"max_iter": 1, "backend": "pmm", "pmm_backend": "ridge"},
     "float"),
    ("mice-pmm-label", "MiceRS", {"max_iter": 1, "backend": "pmm", "encoding": "label"}, "frame"),
    ("svm-poly", "SVMImputerRS", {"kernel": "polynomial"}, "float"),
    ("svm-sigmoid-label", "SVMImputerRS", {"kernel": "sigmoid", "encoding": "label"}, "frame"),
    ("knn-gower-distance", "KnnImputerRS",
     {"k": 4, "metric": "gower", "weights": "distance", "encoding": "label"}, "wide-frame"),
    ("simple-wide-label", "SimpleImputerRS", {"encoding": "label"}, "wide-frame"),
]


def wide_frame_table(rows=16, seed=1):
    """Two text columns around a float one, with every missing marker."""
    frame = frame_table(rows, seed)
    rng = np.random.default_rng(seed)
    kinds = np.array(["x", "y", "NaN", "<NA>", "zz"], dtype=object)
    frame["kind"] = kinds[rng.integers(0, len(kinds), rows)]
    frame.loc[0, "kind"] = "x"
    return frame


def seed_table(kind, rows=16):
    return wide_frame_table(rows) if kind == "wide-frame" else table(kind, rows, seed=1)


def nested_pmm_state(depth):
    """A fresh PMM chained-equations state whose back end is wrapped in
    `depth` more PMM records (no donor pool), as no fit makes them."""
    import struct

    state = tesmo.MiceRS(backend="pmm").__getstate__()
    wrapper = struct.pack("<IQ", 2, 5) + b"\x00"  # variant PMM, 5 neighbours, no pool
    return state[:16] + wrapper * depth + state[16:]  # after max_iter and n_iter


def seed_states():
    """(class name, state bytes) of fitted and fresh imputers and encoders."""
    states = []
    for case in available():
        if case[1] in PICKLABLE:
            states.append((case[1], fitted(case).__getstate__()))
            states.append((case[1], make(case).__getstate__()))
    for case in EXTRA_SEED_CASES:
        if hasattr(tesmo, case[1]):
            imp = make(case)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                imp.fit(seed_table(case[3]))
            states.append((case[1], imp.__getstate__()))
    if hasattr(tesmo, "MiceRS"):
        states += [("MiceRS", nested_pmm_state(d)) for d in (2, 63)]
    enc = dravik.Encoder()
    enc.encode(frame_table())
    states.append(("Encoder", enc.__getstate__()))
    enc = dravik.Encoder()
    enc.encode(wide_frame_table())
    states.append(("Encoder", enc.__getstate__()))
    states.append(("Encoder", dravik.Encoder().__getstate__()))
    return states
