"""The input checks shared by the imputers: all-missing columns, column-count
mismatch, and scikit-learn's not-fitted error."""

import sys
import types

import numpy as np
import pandas as pd
import pytest

from helpers import raises_internal
from tesmo import tesmo

NAN = np.nan
INF = np.inf


# --- all-missing columns ---------------------------------------------------------------


@pytest.mark.parametrize(
    "data, columns",
    [
        (np.zeros((0, 3)), [0, 1, 2]),  # every column of an empty table is all-empty
        (np.array([[NAN, 1.0, 2.0, NAN], [NAN, 3.0, 4.0, NAN]]), [0, 3]),
        (np.array([[1.0, 2.0, 3.0, NAN], [NAN, 2.0, 3.0, NAN]]), [3]),
        (np.full((5, 2), NAN), [0, 1]),
        (np.array([["a", "nan"], ["b", "<NA>"]], dtype=object), [1]),  # markers only
        (pd.DataFrame({"x": [NAN, NAN], "y": [1.0, 2.0]}), [0]),
    ],
)
def test_all_missing_columns_are_listed(data, columns):
    with pytest.raises(ValueError) as info:
        tesmo.raise_if_nan_col(data)
    listed = ", ".join(map(str, columns))
    assert str(info.value) == f"The following columns contain only NaNs can [{listed}]"


@pytest.mark.parametrize(
    "data",
    [
        np.zeros((3, 0)),
        np.array([[NAN, NAN], [NAN, 1.0], [5.0, NAN]]),
        np.array([[INF, -INF], [NAN, NAN]]),  # infinities are values
        np.array([[1, 2], [3, 4]]),
        np.array([["a"], [NAN]], dtype=object),
        pd.DataFrame({"s": pd.Series(["u", None], dtype=object)}),  # None is a category
    ],
    ids=["no-columns", "one-value-each", "infinities", "ints", "text", "none-text"],
)
def test_tables_with_a_value_in_every_column_pass(data):
    assert tesmo.raise_if_nan_col(data) is None


def test_conversion_errors_come_first(capfd):
    with pytest.raises(TypeError, match="Unsupported type: 'list'"):
        tesmo.raise_if_nan_col([[NAN]])
    assert capfd.readouterr().out == "list\n"


# --- column-count mismatch ---------------------------------------------------------------


@pytest.mark.parametrize("fitted, provided", [(4, 5), (5, 4), (1, 0)])
def test_feature_mismatch(fitted, provided):
    imputer = tesmo.SimpleImputerRS().fit(np.ones((3, fitted)))
    with pytest.raises(ValueError) as info:
        imputer.transform(np.ones((2, provided)))
    assert str(info.value) == (
        f"The estimator was fitted on {fitted} features, but {provided} were provided!"
    )


@pytest.mark.parametrize("columns", [0, 3])
def test_equal_counts_pass(columns):
    imputer = tesmo.SimpleImputerRS().fit(np.ones((3, columns)))
    assert imputer.transform(np.ones((2, columns))).shape == (2, columns)


# --- not fitted --------------------------------------------------------------------------

SVM = tesmo.SVMImputerRS
NOT_FITTED = "This estimator is not fitted yet. Call 'fit' before using this estimator."


def test_not_fitted_is_sklearns_error():
    from sklearn.exceptions import NotFittedError

    with pytest.raises(NotFittedError) as info:
        SVM().transform(np.ones((2, 2)))
    assert info.value.args == (NOT_FITTED,)
    assert len(NOT_FITTED) == 73


def _fake_exceptions(**attrs):
    module = types.ModuleType("sklearn.exceptions")
    module.__dict__.update(attrs)
    return module


@pytest.mark.parametrize(
    "module, match",
    [
        (None, "sklearn.exceptions"),  # None in sys.modules: the import fails
        (_fake_exceptions(), "NotFittedError"),
        (_fake_exceptions(NotFittedError=5), "not a class"),
    ],
    ids=["not-installed", "no-attribute", "not-a-class"],
)
def test_not_fitted_without_sklearn_is_internal(monkeypatch, module, match):
    import sklearn  # noqa: F401 - the package itself is loaded; only its module is faked

    monkeypatch.setitem(sys.modules, "sklearn.exceptions", module)
    with raises_internal(match):  # and so not caught by `except Exception`
        SVM().transform(np.ones((2, 2)))


def test_not_fitted_imports_at_every_call(monkeypatch):
    import sklearn  # noqa: F401

    class Replacement(Exception):
        pass

    fake = _fake_exceptions(NotFittedError=Replacement)
    monkeypatch.setitem(sys.modules, "sklearn.exceptions", fake)
    with pytest.raises(Replacement, match="not fitted yet"):
        SVM().transform(np.ones((2, 2)))


def test_one_internal_failure_class_for_both_modules(capfd):
    """tesmo.tesmo and dravik are one library loaded under two names; both
    raise the same internal-failure class, so one except clause covers both."""
    import dravik

    from tesmo.tesmo import raise_if_nan_col

    caught = []
    for call in (lambda: raise_if_nan_col(np.zeros(3)), lambda: dravik.Encoder().encode(np.zeros(3))):
        with pytest.raises(BaseException) as info:
            call()
        caught.append(type(info.value))
    assert caught[0] is caught[1]
    assert caught[0].__name__ == "InternalFailure" and caught[0].__module__ == "tesmo"
    assert "internal failure" in capfd.readouterr().err
