"""States written before fitted imputers kept their categories, and what a
transform gave with them: tests/data/states_per_call_codes.json.

The file was written once, by running this module with the build that still
encoded every call's strings afresh (`python tests/state_fixtures.py`).
Running it again with a later build writes that build's states and results,
which is not what the file is for; `test_categories.py` reads it to check
that such a state still loads and behaves exactly as it did. The tables are
built here so that the recorder and the test use the very same ones."""

import json
import pathlib
import warnings

import numpy as np
import pandas as pd

PATH = pathlib.Path(__file__).parent / "data" / "states_per_call_codes.json"

# (label, class name, constructor keywords)
CASES = [
    ("simple", "SimpleImputerRS", {}),
    ("simple-label", "SimpleImputerRS", {"encoding": "label"}),
    ("constant-label", "ConstantImputerRS", {"value": 1.0, "encoding": "label"}),
    ("knn-gower", "KnnImputerRS", {"k": 3, "metric": "gower", "encoding": "label"}),
    ("mice-ridge", "MiceRS", {"max_iter": 2, "backend": "ridge", "encoding": "label"}),
    ("svm-label", "SVMImputerRS", {"encoding": "label"}),
]


def fit_rows():
    rng = np.random.default_rng(7)
    n = 40
    x = rng.normal(size=n)
    y = x + 0.1 * rng.normal(size=n)
    x[[3, 11, 20]] = np.nan
    city = np.array(["Lyon", "Oslo", "Porto", "Riga"], dtype=object)[rng.integers(0, 4, n)]
    city[[5, 17]] = np.nan  # a gap under pandas 2 and 3 alike (None is a category in 2)
    kind = pd.Categorical(np.array(["a", "b", "z"])[rng.integers(0, 3, n)],
                          categories=["a", "b", "z"])
    return pd.DataFrame({"x": x, "city": city, "y": y, "kind": kind})


def new_rows():
    """Fewer, other and more strings than at fit, and gaps in every column."""
    city = ["Oslo", np.nan, "Bergen", "Oslo", "Aalborg", np.nan, "Riga", "Porto"]
    kind = pd.Categorical(["z", None, "z", "b", None, "z", "z", "b"], categories=["a", "b", "z"])
    x = [0.5, np.nan, -1.0, 0.25, np.nan, 1.5, 0.0, np.nan]
    y = [np.nan, 0.3, -0.9, np.nan, 1.1, np.nan, 0.1, 0.7]
    return pd.DataFrame({"x": x, "city": np.array(city, dtype=object), "y": y, "kind": kind})


def float_fit_rows():
    t = fit_rows()
    return t[["x", "y"]].to_numpy()


def float_new_rows():
    return new_rows()[["x", "y"]].to_numpy()


def tables(label):
    if label == "simple":
        return float_fit_rows(), float_new_rows()
    return fit_rows(), new_rows()


def cells(result):
    """A transform's result as JSON values: floats as hex, texts, None."""
    frame = result if isinstance(result, pd.DataFrame) else pd.DataFrame(result)
    out = []
    for row in frame.itertuples(index=False):
        out.append([v if v is None or isinstance(v, str) else float(v).hex() for v in row])
    return {"columns": [str(c) for c in frame.columns],
            "dtypes": [str(d) for d in frame.dtypes], "cells": out}


def record():
    from tesmo import tesmo

    entries = []
    for label, name, kwargs in CASES:
        train, test = tables(label)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            imp = getattr(tesmo, name)(**kwargs).fit(train)
            state = imp.__getstate__()
            restored = getattr(tesmo, name)()
            restored.__setstate__(state)
            entries.append({"label": label, "class": name, "state": state.hex(),
                            "transform": cells(restored.transform(test)),
                            "train_transform": cells(restored.transform(train))})
    PATH.parent.mkdir(exist_ok=True)
    PATH.write_text("[\n" + ",\n".join(json.dumps(e) for e in entries) + "\n]\n")


if __name__ == "__main__":
    record()
