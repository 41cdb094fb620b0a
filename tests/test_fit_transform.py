"""fit_transform(t) gives exactly what fit(t).transform(t) gives, for every
imputer and every kind of table: also where the table is read only once, and
where a cell or a hook answers differently the second time it is asked."""

import warnings

import numpy as np
import pandas as pd
import pytest

from tesmo.tesmo import (
    ConstantImputerRS,
    KnnImputerRS,
    MiceRS,
    MissForest,
    SimpleImputerRS,
    SVMImputerRS,
)

N = 1500  # enough rows for a frame to be read column by column

IMPUTERS = {
    "knn": lambda: KnnImputerRS(k=3, metric="gower", encoding="label"),
    "svm": lambda: SVMImputerRS(encoding="label"),
    "mice": lambda: MiceRS(max_iter=2, encoding="label"),
    "simple": lambda: SimpleImputerRS(encoding="label"),
    "constant": lambda: ConstantImputerRS(-1.0, encoding="label"),
    "forest": lambda: MissForest(n_trees=2, max_depth=4, seed=5, encoding="label"),
}


@pytest.fixture(autouse=True)
def _quiet_notices():
    # The notices some imputers give on every fit have tests of their own.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        yield


class Flip:
    """A cell whose text changes every time it is asked for it."""

    def __init__(self):
        self.calls = 0

    def __str__(self):
        self.calls += 1
        return f"flip{self.calls}"


def floats(rows, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, 3)) * 10
    x[rng.random(x.shape) < 0.15] = np.nan
    x[0, :] = np.nan
    x[1, :] = 1.0  # no column is missing in every row
    return x


def strings(rows, names=("b", "a", "nan", "c", "a")):
    return np.array([names[i % len(names)] for i in range(rows)], dtype=object)


def objects(rows, flip=False):
    x = floats(rows).astype(object)
    x[:, 1] = strings(rows)
    x[2::7, 2] = None  # None turns the column into text
    if flip:
        x[4, 1] = Flip()
    return x


def frame(rows, flip=False, labels=("f0", "s", "f1")):
    x = floats(rows)
    s = strings(rows)
    if flip:
        s[4] = Flip()
    return pd.DataFrame({labels[0]: x[:, 0], labels[1]: s, labels[2]: x[:, 2]})


def extension_frame(rows):
    """pandas' own column types: str, categorical, nullable integers."""
    x = floats(rows)
    return pd.DataFrame({
        "f0": x[:, 0],
        "s": pd.array(strings(rows), dtype="string"),
        "c": pd.Categorical(strings(rows, ("u", "v", None))),
        "i": pd.array([None if i % 5 == 0 else i % 7 for i in range(rows)], dtype="Int64"),
    })


TABLES = {
    "float64": lambda: floats(40),
    "float64, column-major": lambda: np.asfortranarray(floats(40)),
    "float64, strided view": lambda: floats(80)[::2, ::-1],
    "int64": lambda: np.arange(120, dtype=np.int64).reshape(40, 3) % 7,
    "object cells": lambda: objects(40),
    "frame with strings": lambda: frame(N),
    "frame with integer labels": lambda: frame(N, labels=(3, -1, 0)),
    "small frame with strings": lambda: frame(30),
    "object cell whose text changes": lambda: objects(40, flip=True),
    "frame cell whose text changes": lambda: frame(N, flip=True),
    "frame of pandas' column types": lambda: extension_frame(N),
}


def shown(table):
    """Everything a result shows: its kind, dtypes, labels and every cell
    (as repr, so NaN, -0.0 and the type of each object cell count)."""
    if isinstance(table, pd.DataFrame):
        return ("frame", list(table.columns), [str(t) for t in table.dtypes], list(table.index),
                [[repr(v) for v in row] for row in table.itertuples(index=False)])
    return ("array", table.dtype.str, table.shape, table.flags.f_contiguous,
            [[repr(v) for v in row] for row in table.tolist()])


@pytest.mark.parametrize("table", TABLES.values(), ids=TABLES.keys())
@pytest.mark.parametrize("make", IMPUTERS.values(), ids=IMPUTERS.keys())
def test_fit_transform_is_fit_then_transform(make, table):
    once = make()
    got = once.fit_transform(table())
    apart = make()
    t = table()
    expected = apart.fit(t).transform(t)
    assert shown(got) == shown(expected)
    if hasattr(once, "__getstate__"):
        assert once.__getstate__() == apart.__getstate__()


def test_a_changing_cell_is_read_again_for_the_transform():
    t = objects(40, flip=True)
    out = SimpleImputerRS(encoding="label").fit_transform(t)
    assert t[4, 1].calls == 2
    assert out[4, 1] == "flip2"


@pytest.mark.parametrize("make, fit_sees_change", [
    (IMPUTERS["constant"], False),  # warns once the table is read
    (IMPUTERS["forest"], True),  # warns before
], ids=["constant", "forest"])
def test_a_table_changed_by_a_warning_hook_is_read_again(make, fit_sees_change, monkeypatch):
    """A warning shown during fit runs Python code, which may change the
    table, here shrink it and free the cells the fit read; the transform step
    reads it as it is by then."""
    x = floats(40)
    before = x.copy()
    after = x[:20].copy()

    def shrink(*args, **kwargs):
        x.resize((20, 3), refcheck=False)

    with warnings.catch_warnings():
        warnings.simplefilter("always", UserWarning)
        monkeypatch.setattr(warnings, "showwarning", shrink)
        got = make().fit_transform(x)
    expected = make().fit(after if fit_sees_change else before).transform(after)
    assert shown(got) == shown(expected)
