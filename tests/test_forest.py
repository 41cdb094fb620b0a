"""MissForest: per-column random forests, its warnings, its seeds and its
departures from the other imputer classes."""

import copy
import inspect
import os
import pickle
import subprocess
import sys
import warnings

import numpy as np
import pandas as pd
import pytest

import tesmo
from tesmo.tesmo import MissForest

from helpers import DataFrame, raises_internal, start_parked

NAN = np.nan
EXPERIMENTAL = "MissForest is currently experimental and may produce unexpected results."
PARTIAL = "Encoding Parameter is passed, but categorical handling is incomplete"
NOT_FITTED = "Imputer not fitted, please call fit first"
SIGNATURE = "(n_trees=15, max_depth=15, min_samples_leaf=5, seed=None, encoding=None)"


@pytest.fixture(autouse=True)
def _quiet_warnings():
    # Both warnings have their own tests below.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        yield


def nonlinear_table(n=600, nan_share=0.15, seed=0):
    """Five columns tied by nonlinear relations; returns (complete, with gaps, gap mask)."""
    rng = np.random.default_rng(seed)
    a, b = rng.uniform(-3, 3, n), rng.uniform(-3, 3, n)
    full = np.column_stack([a, b, np.sin(a) * b, a * a, np.tanh(a + b)])
    mask = rng.random(full.shape) < nan_share
    gaps = full.copy()
    gaps[mask] = NAN
    return full, gaps, mask


@pytest.fixture(scope="module")
def table():
    return nonlinear_table()


# --- the class -----------------------------------------------------------------------


def test_class_object_and_its_departures():
    assert MissForest.__module__ == "builtins"
    assert MissForest.__name__ == MissForest.__qualname__ == "MissForest"
    assert MissForest.__text_signature__ == SIGNATURE
    assert str(inspect.signature(MissForest)) == SIGNATURE
    for name in ("fit", "transform", "fit_transform"):
        assert str(inspect.signature(getattr(MissForest, name))) == "(self, /, data)"
    # No properties and no state methods of its own.
    own = {k for k in vars(MissForest) if not k.startswith("__") or k in
           ("__getstate__", "__setstate__")}
    assert own == {"fit", "transform", "fit_transform"}
    assert not hasattr(MissForest(), "encoding")
    assert tesmo.MissForest is MissForest and tesmo.tesmo.__all__[-1] == "MissForest"
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (MissForest,), {})
    with pytest.raises(AttributeError):
        MissForest().n_trees = 3


@pytest.mark.parametrize("fitted", [False, True])
@pytest.mark.parametrize("clone", [pickle.dumps, copy.copy, copy.deepcopy])
def test_pickling_and_copying_are_refused(fitted, clone, table):
    imp = MissForest(n_trees=2, seed=0)
    if fitted:
        imp.fit(table[1])
    with pytest.raises(TypeError, match="cannot pickle"):
        clone(imp)


# --- construction ----------------------------------------------------------------------


@pytest.mark.parametrize("kwargs, exc, message, note", [
    ({"seed": -1}, OverflowError, None, "seed"),
    ({"n_trees": 2**64}, OverflowError, None, "n_trees"),
    ({"max_depth": -1}, OverflowError, None, "max_depth"),
    ({"min_samples_leaf": 2.0}, TypeError, None, "min_samples_leaf"),
    ({"n_trees": None}, TypeError, None, "n_trees"),
    ({"seed": "1"}, TypeError, None, "seed"),
    ({"encoding": 1}, TypeError, "'int' object is not an instance of 'str'", "encoding"),
    # Arguments are converted in order, before the encoding is checked.
    ({"max_depth": -1, "seed": -1}, OverflowError, None, "max_depth"),
    ({"seed": -1, "encoding": "Label"}, OverflowError, None, "seed"),
    ({"encoding": "Label"}, ValueError,
     'LabelEncoding: [Label] is not supportedSupported values: ["label", "None"]', None),
])
def test_constructor_errors(kwargs, exc, message, note):
    with pytest.raises(exc) as info:
        MissForest(**kwargs)
    if message is not None:
        assert str(info.value) == message
    assert getattr(info.value, "__notes__", None) == (
        [f"while processing '{note}'"] if note else None)


def test_arguments_by_position_and_limits(table):
    # The largest values are accepted; positions follow the signature.
    MissForest(2**64 - 1, 2**64 - 1, 2**64 - 1, 2**64 - 1, None)
    a = MissForest(3, 4, 2, 7, None).fit_transform(table[1])
    b = MissForest(n_trees=3, max_depth=4, min_samples_leaf=2, seed=7).fit_transform(table[1])
    np.testing.assert_array_equal(a, b)
    with pytest.raises(TypeError) as info:
        MissForest(1, 2, 3, 4, None, 6)
    assert str(info.value) == ("MissForest.__new__() takes from 0 to 5 positional arguments "
                               "but 6 were given")


def test_defaults_are_the_documented_settings(table):
    _, gaps, _ = table
    np.testing.assert_array_equal(
        MissForest(seed=3).fit_transform(gaps),
        MissForest(15, 15, 5, 3, None).fit_transform(gaps))


# --- warnings ----------------------------------------------------------------------------


@pytest.mark.parametrize("encoding, expected", [
    (None, [EXPERIMENTAL]),
    ("label", [EXPERIMENTAL, PARTIAL]),
])
@pytest.mark.parametrize("method", ["fit", "fit_transform"])
def test_every_fit_warns_in_order(encoding, expected, method, table):
    imp = MissForest(n_trees=1, seed=0, encoding=encoding)
    for _ in range(2):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            getattr(imp, method)(table[1])
        assert [(w.category, str(w.message)) for w in caught] == [
            (UserWarning, text) for text in expected]
        assert all(w.filename == __file__ for w in caught)  # stack level 1


@pytest.mark.parametrize("encoding, raised", [(None, EXPERIMENTAL), ("label", PARTIAL)])
def test_a_warning_turned_into_an_error_changes_nothing(encoding, raised, table):
    full, gaps, _ = table
    imp = MissForest(n_trees=2, seed=5, encoding=encoding)
    with warnings.catch_warnings():
        warnings.filterwarnings("error", raised, UserWarning)
        with pytest.raises(UserWarning, match=f"^{raised}$"):
            imp.fit(gaps)
    with pytest.raises(TypeError, match=f"^{NOT_FITTED}$"):
        imp.transform(gaps)

    imp.fit(gaps)
    before = imp.transform(gaps)
    with warnings.catch_warnings():
        warnings.filterwarnings("error", raised, UserWarning)
        with pytest.raises(UserWarning):
            imp.fit(full[:, :2])
        with pytest.raises(UserWarning):
            imp.fit_transform(full[:, :2])
    # The failed fits drew no seeds and kept the forests.
    np.testing.assert_array_equal(imp.transform(gaps), before)
    twin = MissForest(n_trees=2, seed=5, encoding=encoding).fit(gaps).fit(gaps)
    np.testing.assert_array_equal(imp.fit(gaps).transform(gaps), twin.transform(gaps))


# --- fit and transform ----------------------------------------------------------------


def test_fills_only_the_gaps_and_predicts_them_well(table):
    full, gaps, mask = table
    imp = MissForest(seed=1)
    assert imp.fit(gaps) is imp
    out = imp.transform(gaps)
    assert out.dtype == np.float64 and out.shape == gaps.shape
    np.testing.assert_array_equal(out[~mask], full[~mask])
    assert not np.isnan(out).any()
    means = np.nanmean(gaps, axis=0)
    for j in (2, 3, 4):  # the columns that other columns determine
        miss = mask[:, j]
        forest = np.sqrt(np.mean((out[miss, j] - full[miss, j]) ** 2))
        mean = np.sqrt(np.mean((means[j] - full[miss, j]) ** 2))
        assert forest < 0.7 * mean, (j, forest, mean)
    assert np.isnan(gaps).sum() == mask.sum()  # the input is left alone


@pytest.mark.parametrize("cols", [3, 4, 5])
def test_narrow_tables_find_the_one_column_a_column_follows(cols):
    # Column 0 steps with the last column; the others are noise. Stumps split
    # on the feature their root searched best: when every root searches every
    # feature, every stump splits on the last column and the gaps of column 0
    # get their step's value.
    rng = np.random.default_rng(cols)
    X = rng.uniform(0, 1, size=(400, cols))
    full = X.copy()
    full[:, 0] = np.where(X[:, -1] < 0.5, 0.0, 10.0)
    gaps = full.copy()
    gaps[::5, 0] = NAN
    out = MissForest(n_trees=20, max_depth=1, min_samples_leaf=1, seed=0).fit_transform(gaps)
    away = np.abs(full[::5, -1] - 0.5) > 0.02  # clear of the thresholds
    np.testing.assert_array_equal(out[::5, 0][away], full[::5, 0][away])


def test_predictions_read_the_mean_filled_table_only():
    # Column 1 equals column 0. Row 0 misses both: each is predicted from the
    # other's mean, never from the other's prediction.
    x = np.arange(40.0)
    X = np.column_stack([x, x])
    X[0] = NAN
    out = MissForest(n_trees=5, min_samples_leaf=1, seed=0).fit_transform(X)
    mean = np.nanmean(X[:, 0])
    ref = MissForest(n_trees=5, min_samples_leaf=1, seed=0).fit(X)
    row = np.array([[NAN, mean], [mean, NAN]])
    np.testing.assert_array_equal(out[0], [ref.transform(row)[0, 0], ref.transform(row)[1, 1]])


def test_table_without_gaps_comes_back_unchanged():
    X = np.random.default_rng(3).normal(size=(50, 4)) * 1e10
    out = MissForest(n_trees=3, seed=0).fit_transform(X)
    np.testing.assert_array_equal(out, X)


def test_no_trees_leave_the_gaps_missing(table):
    _, gaps, mask = table
    out = MissForest(n_trees=0, seed=0).fit_transform(gaps)
    assert np.isnan(out[mask]).all()
    np.testing.assert_array_equal(out[~mask], gaps[~mask])


def test_a_column_missing_in_every_row_is_accepted(table):
    full, gaps, mask = table
    X = gaps.copy()
    X[:, 1] = NAN
    out = MissForest(n_trees=5, seed=2).fit_transform(X)
    assert np.isnan(out[:, 1]).all()
    assert not np.isnan(np.delete(out, 1, axis=1)).any()
    np.testing.assert_array_equal(out[~mask[:, 0], 0], full[~mask[:, 0], 0])


@pytest.mark.parametrize("shape", [(0, 3), (5, 0), (1, 1), (4, 1)])
def test_degenerate_tables(shape):
    X = np.full(shape, NAN)
    if shape == (4, 1):
        X[:2, 0] = [1.0, 3.0]
    out = MissForest(n_trees=2, seed=0).fit_transform(X)
    assert out.shape == shape
    if shape == (4, 1):  # no features: each tree predicts its bootstrap mean
        assert out[0, 0] == 1.0 and 1.0 <= out[2, 0] <= 3.0 and out[2, 0] == out[3, 0]


def test_transform_of_another_table_uses_the_fitted_means_and_forests(table):
    full, gaps, _ = table
    imp = MissForest(seed=4).fit(gaps)
    other = full[:10].copy()
    other[:, 3] = NAN  # a*a, learnt from a
    out = imp.transform(other)
    np.testing.assert_array_equal(np.delete(out, 3, axis=1), np.delete(other, 3, axis=1))
    assert np.abs(out[:, 3] - full[:10, 3]).max() < 1.5


@pytest.mark.parametrize("n_trees", [2**64 - 1, 2**62])
def test_forests_too_large_for_memory_raise_memory_error(n_trees, table):
    imp = MissForest(n_trees=n_trees, seed=0)
    with pytest.raises(MemoryError):
        imp.fit(table[1])
    with pytest.raises(TypeError, match=f"^{NOT_FITTED}$"):
        imp.transform(table[1])


@pytest.mark.parametrize("data", [None, "junk", np.ones((2, 2))])
def test_transform_before_fit_raises_before_looking_at_the_data(data):
    with pytest.raises(TypeError, match=f"^{NOT_FITTED}$"):
        MissForest().transform(data)


@pytest.mark.parametrize("width", [4, 6])
def test_transform_of_another_width_is_refused(width, table):
    imp = MissForest(n_trees=2, seed=0).fit(table[1])
    with pytest.raises(ValueError) as info:
        imp.transform(np.ones((3, width)))
    assert str(info.value) == f"The estimator was fitted on 5 features, but {width} were provided!"


def test_conversion_errors_leave_the_imputer_as_it_was(table):
    _, gaps, _ = table
    imp = MissForest(n_trees=2, seed=0).fit(gaps)
    before = imp.transform(gaps)
    with pytest.raises(TypeError, match="^Unsupported type: 'list'"):
        imp.fit([[1.0]])
    with pytest.raises(Exception, match="^Provide a way to encode String!$"):
        imp.fit(pd.DataFrame(gaps))
    np.testing.assert_array_equal(imp.transform(gaps), before)


# --- encoded tables ------------------------------------------------------------------


def test_label_encoded_columns_are_regressed_on_their_codes():
    rng = np.random.default_rng(5)
    n = 300
    x = rng.uniform(0, 3, n)
    city = np.where(x < 1, "Lyon", np.where(x < 2, "Porto", "Riga")).astype(object)
    df = pd.DataFrame({"x": x, "city": city})
    df.loc[::7, "city"] = "nan"
    df.loc[3::11, "x"] = NAN
    out = MissForest(n_trees=10, seed=0, encoding="label").fit_transform(df)
    assert isinstance(out, pd.DataFrame) and list(out.columns) == ["x", "city"]
    assert out["city"].dtype == object and out["x"].dtype == np.float64
    gaps = (df["city"] == "nan").to_numpy() & ~np.isnan(df["x"].to_numpy())
    # A fractional code decodes by truncation, so a cell near a boundary may
    # take the lower category; far from boundaries the forest is right.
    clear = gaps & (np.abs(x - np.round(x)) > 0.2)
    expected = np.where(x < 1, "Lyon", np.where(x < 2, "Porto", "Riga"))
    assert (out["city"].to_numpy()[clear] == expected[clear]).mean() > 0.9
    assert set(out["city"]) <= {"Lyon", "Porto", "Riga"}

    ints = MissForest(n_trees=2, seed=0, encoding="label").fit_transform(
        np.array([[1, 2], [3, 4]], dtype=np.int64))
    assert ints.dtype == object and ints.tolist() == [[1.0, 2.0], [3.0, 4.0]]


# --- seeds ----------------------------------------------------------------------------


def test_same_seed_same_result_and_refits_draw_on(table):
    _, gaps, _ = table
    a, b = MissForest(n_trees=4, seed=11), MissForest(n_trees=4, seed=11)
    first = a.fit_transform(gaps)
    np.testing.assert_array_equal(first, b.fit_transform(gaps))
    second = a.fit_transform(gaps)  # the generator goes on: new forests
    assert not np.array_equal(first, second)
    np.testing.assert_array_equal(second, b.fit_transform(gaps))
    assert not np.array_equal(first, MissForest(n_trees=4, seed=12).fit_transform(gaps))


def test_unseeded_imputers_differ(table):
    _, gaps, _ = table
    assert not np.array_equal(MissForest(n_trees=4).fit_transform(gaps),
                              MissForest(n_trees=4).fit_transform(gaps))


def test_result_does_not_depend_on_the_number_of_threads():
    script = (
        "import hashlib, warnings, numpy as np\n"
        "warnings.simplefilter('ignore')\n"
        "from tesmo.tesmo import MissForest\n"
        "rng = np.random.default_rng(0)\n"
        "X = rng.normal(size=(3000, 6)); X[:, 2] += np.sin(X[:, 0])\n"
        "X[rng.random(X.shape) < 0.2] = np.nan\n"
        "out = MissForest(n_trees=6, seed=9).fit_transform(X)\n"
        "print(hashlib.sha256(out.tobytes()).hexdigest())\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    digests = set()
    for threads in ("1", "3", "8"):
        env["TESMO_NUM_THREADS"] = threads
        run = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True,
                             text=True, timeout=120, check=True)
        digests.add(run.stdout.strip())
    assert len(digests) == 1


# --- the object guard ----------------------------------------------------------------


def test_calls_meeting_a_fit_in_progress():
    X = np.array([[1.0, 2.0], [NAN, 4.0], [5.0, 6.0]])
    imp = MissForest(n_trees=2, seed=0, encoding="label").fit(X)
    table = DataFrame(X.copy())
    worker = start_parked(imp.fit, table)
    try:
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            imp.transform(X)
        with raises_internal("Already borrowed"):
            imp.fit(X)
        # The experimental warning comes before the guard is taken.
        with warnings.catch_warnings():
            warnings.filterwarnings("error", EXPERIMENTAL, UserWarning)
            with pytest.raises(UserWarning, match=f"^{EXPERIMENTAL}$"):
                imp.fit_transform(X)
    finally:
        table.release.set()
        worker.join(20)
    assert worker.error is None and worker.result is imp
    twin = MissForest(n_trees=2, seed=0, encoding="label").fit(X).fit(X)
    np.testing.assert_array_equal(imp.transform(X), twin.transform(X))
