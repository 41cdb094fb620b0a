"""SimpleImputerRS: column means, modes of label-encoded columns, and its state."""

import functools
import operator

import numpy as np
import pandas as pd
import pytest

from helpers import split_categories
from tesmo.tesmo import SimpleImputerRS

NAN = np.nan
NOT_FITTED = "This imputer is not fitted. Call fit before transform."


def sequential_mean(column):
    """The mean with the present cells added one after another in row order
    (Python's sum() compensates, numpy sums pairwise: neither will do)."""
    present = [float(v) for v in column if not np.isnan(v)]
    return functools.reduce(operator.add, present, 0.0) / len(present)


def state_of(means=None, encoding=False, fitted=False):
    out = b""
    if means is None:
        out += b"\x00"
    else:
        out += b"\x01" + len(means).to_bytes(8, "little")
        out += np.asarray(means, dtype="<f8").tobytes()
    out += b"\x01\x00\x00\x00\x00" if encoding else b"\x00"
    return out + (b"\x01" if fitted else b"\x00")


# --- construction ------------------------------------------------------------------


@pytest.mark.parametrize("bad", ["Label", "", "label ", "LABEL", "none"])
def test_encoding_other_than_label_or_none_is_refused(bad):
    with pytest.raises(ValueError) as info:
        SimpleImputerRS(encoding=bad)
    assert str(info.value) == (
        f'LabelEncoding: [{bad}] is not supportedSupported values: ["label", "None"]')


def test_none_and_no_argument_build_the_same_imputer():
    assert SimpleImputerRS(None).__getstate__() == SimpleImputerRS().__getstate__() == b"\0\0\0"
    assert SimpleImputerRS("label").__getstate__() == bytes.fromhex("00 01 00 00 00 00 00")


# --- means ---------------------------------------------------------------------------


def test_mean_fill_and_columns_without_missing_cells():
    X = np.array([[1.0, 5.0], [NAN, 6.0], [3.0, 10.0]])
    imp = SimpleImputerRS().fit(X)
    out = imp.transform(X)
    assert out.dtype == np.float64
    np.testing.assert_array_equal(out, [[1.0, 5.0], [2.0, 6.0], [3.0, 10.0]])
    # The complete column's mean is still learnt and used for later tables.
    np.testing.assert_array_equal(imp.transform(np.array([[NAN, NAN]])), [[2.0, 7.0]])
    assert np.isnan(X[1, 0])  # the input is left alone


def test_means_add_in_row_order():
    # Row-order addition loses both 1.0s to rounding against 1e16 only for the
    # first one; any other order (pairwise, compensated) gives another mean.
    col = [1e16, 1.0, -1e16, 1.0, NAN]
    X = np.array([col, col[::-1]]).T.copy()
    out = SimpleImputerRS().fit_transform(X)
    assert out[4, 0] == sequential_mean(X[:, 0]) == 0.25
    assert out[0, 1] == sequential_mean(X[:, 1])


@pytest.mark.parametrize("layout", ["C", "F", "strided", "reversed"])
def test_large_table_means_are_exact_in_any_layout(layout):
    rng = np.random.default_rng(7)
    base = rng.standard_normal((20_001, 11)) * 10.0 ** rng.integers(-8, 12, size=(20_001, 11))
    base[rng.random(base.shape) < 0.2] = NAN
    base[:, 3] = NAN
    base[5, 3] = 42.0  # a column with a single present cell
    X = {"C": base, "F": np.asfortranarray(base), "strided": np.repeat(base, 2, axis=1)[:, ::2],
         "reversed": base[::-1, ::-1].copy()[::-1, ::-1]}[layout]
    out = SimpleImputerRS().fit_transform(X)
    means = np.array([sequential_mean(X[:, j]) for j in range(X.shape[1])])
    missing = np.isnan(X)
    np.testing.assert_array_equal(out[~missing], X[~missing])
    rows, cols = np.nonzero(missing)
    np.testing.assert_array_equal(out[rows, cols], means[cols])
    assert out[0, 3] == 42.0


def test_fit_on_a_float_array_with_encoding_computes_means_only():
    X = np.array([[0.0], [1.0], [1.0], [NAN]])
    imp = SimpleImputerRS(encoding="label").fit(X)
    assert imp.transform(X)[3, 0] == pytest.approx(2 / 3)
    assert imp.transform(X).dtype == np.float64


def test_refit_replaces_the_fill_values_and_the_width():
    imp = SimpleImputerRS().fit(np.array([[1.0, 2.0]]))
    imp.fit(np.array([[NAN, 4.0, 6.0], [2.0, NAN, 6.0]]))
    np.testing.assert_array_equal(imp.transform(np.full((1, 3), NAN)), [[2.0, 4.0, 6.0]])
    with pytest.raises(ValueError, match=r"^The estimator was fitted on 3 features, but 2 were "
                                         r"provided!$"):
        imp.transform(np.ones((1, 2)))


# --- modes -----------------------------------------------------------------------------


def test_mode_of_a_string_column_in_a_dataframe():
    df = pd.DataFrame({"s": ["rare", "often", NAN, "often"], "x": [1.0, NAN, 3.0, 5.0]},
                      index=[10, 11, 12, 13])
    out = SimpleImputerRS(encoding="label").fit_transform(df)
    assert isinstance(out, pd.DataFrame)
    assert list(out.columns) == ["s", "x"] and list(out.index) == [0, 1, 2, 3]
    assert out["s"].tolist() == ["rare", "often", "often", "often"]
    assert out["x"].tolist() == [1.0, 3.0, 3.0, 5.0]


def test_mode_of_an_object_array_and_its_state():
    # codes: a -> 0, b -> 1; column 0 holds 0, 1, 1 and one missing cell.
    X = np.array([["a", 1.0], ["b", 2.0], ["b", NAN], ["NaN", 4.0]], dtype=object)
    imp = SimpleImputerRS(encoding="label").fit(X)
    record, categories = split_categories(imp.__getstate__())
    assert record == state_of([1.0, 7 / 3], encoding=True, fitted=True)
    assert categories == ([0], {0: {"a": 0, "b": 1, "NaN": None}}, {0: {0: "a", 1: "b"}})
    out = imp.transform(X)
    assert out.dtype == object
    assert out[:, 0].tolist() == ["a", "b", "b", "b"]
    assert out[:, 1].tolist() == [1.0, 2.0, 7 / 3, 4.0]
    assert all(type(v) is float for v in out[:, 1])


def test_tied_modes_take_the_smallest_code():
    # "a" (code 0) and "b" (code 1) occur twice each: the rule is fixed, not
    # left to hash order, so every run and every row order gives "a".
    for rows in (["b", "a", "b", "a", NAN], ["a", "b", "a", "b", NAN]):
        df = pd.DataFrame({"s": pd.Series(rows, dtype=object)})
        for _ in range(5):
            assert SimpleImputerRS(encoding="label").fit_transform(df)["s"].tolist()[-1] == "a"


def test_a_filled_code_decodes_with_the_fits_codes():
    imp = SimpleImputerRS(encoding="label").fit(pd.DataFrame({"s": ["b", "b", "c"]}))
    # The mode is code 0, "b" at fit; "a" and "z", unseen, come after the
    # fit's codes and keep their text.
    out = imp.transform(pd.DataFrame({"s": ["a", "nan", "z"]}))
    assert out["s"].tolist() == ["a", "b", "z"]


def test_integer_array_with_encoding_comes_back_as_object_floats():
    X = np.array([[1, 2], [3, 4]], dtype=np.int64)
    out = SimpleImputerRS(encoding="label").fit_transform(X)
    assert out.dtype == object and out.tolist() == [[1.0, 2.0], [3.0, 4.0]]


# --- fit failures ------------------------------------------------------------------------


@pytest.mark.parametrize("table, message", [
    (np.array([[NAN, 1.0, NAN, 2.0], [NAN, NAN, NAN, 3.0]]),
     "The following columns contain only NaNs can [0, 2]"),
    (np.empty((0, 3)), "The following columns contain only NaNs can [0, 1, 2]"),
    (pd.DataFrame({"a": [1.0, 2.0], "s": ["nan", "<NA>"]}),
     "The following columns contain only NaNs can [1]"),
])
def test_all_missing_column_fails_fit_and_changes_nothing(table, message):
    imp = SimpleImputerRS(encoding="label").fit(np.array([[1.0, 2.0, 3.0, 4.0]]))
    before = imp.__getstate__()
    with pytest.raises(ValueError) as info:
        imp.fit(table)
    assert str(info.value) == message
    with pytest.raises(ValueError):
        imp.fit_transform(table)
    assert imp.__getstate__() == before


def test_columns_of_infinities_or_no_columns_fit():
    X = np.array([[np.inf, NAN], [NAN, -np.inf]])
    np.testing.assert_array_equal(SimpleImputerRS().fit_transform(X),
                                  [[np.inf, -np.inf], [np.inf, -np.inf]])
    assert SimpleImputerRS().fit_transform(np.empty((4, 0))).shape == (4, 0)


@pytest.mark.parametrize("table, exc, message", [
    ([[1.0]], TypeError, "Unsupported type: 'list'. Supported types are: "
                         "numpy.ndarray, pandas.DataFrame"),
    (np.array([[1, 2]]), Exception, "Provide a way to encode String!"),
    (pd.DataFrame({"a": [1.0]}), Exception, "Provide a way to encode String!"),
])
def test_conversion_errors_pass_unchanged(table, exc, message):
    imp = SimpleImputerRS()
    with pytest.raises(exc) as info:
        imp.fit(table)
    assert type(info.value) is exc and str(info.value) == message
    assert imp.__getstate__() == b"\0\0\0"


# --- transform failures ----------------------------------------------------------------


@pytest.mark.parametrize("data", [np.ones((1, 2)), 42, None])
def test_transform_before_fit_is_refused_before_data_is_read(data):
    with pytest.raises(RuntimeError, match=f"^{NOT_FITTED}$"):
        SimpleImputerRS().transform(data)


def test_restored_unfitted_state_unfits_the_imputer():
    imp = SimpleImputerRS().fit(np.ones((2, 2)))
    imp.__setstate__(b"\0\0\0")
    with pytest.raises(RuntimeError, match=f"^{NOT_FITTED}$"):
        imp.transform(np.ones((2, 2)))


def test_fitted_state_without_fill_values():
    imp = SimpleImputerRS()
    imp.__setstate__(state_of(None, fitted=True))
    # The table is converted first: a non-table gets the conversion error.
    with pytest.raises(TypeError, match="^Unsupported type"):
        imp.transform([1.0])
    with pytest.raises(RuntimeError, match=f"^{NOT_FITTED}$"):
        imp.transform(np.ones((2, 2)))


def test_state_with_too_few_fill_values_cannot_reach_a_missing_cell():
    imp = SimpleImputerRS()
    imp.__setstate__(state_of([1.0], fitted=True))
    with pytest.raises(ValueError, match="fitted on 1 features, but 2 were provided"):
        imp.transform(np.array([[1.0, NAN]]))


# --- state -----------------------------------------------------------------------------------


def test_state_bytes():
    imp = SimpleImputerRS().fit(np.array([[1.0, 2.0], [2.0, 2.0]]))
    expected = bytes.fromhex("01 0200000000000000 000000000000F83F 0000000000000040 00 01")
    assert imp.__getstate__() == expected == state_of([1.5, 2.0], fitted=True)
    assert len(expected) == 27
    restored = SimpleImputerRS("label")
    restored.__setstate__(expected)
    assert restored.encoding is None  # the state's encoding replaces the constructor's
    np.testing.assert_array_equal(restored.transform(np.array([[NAN, NAN]])), [[1.5, 2.0]])


def test_state_keeps_nan_and_signed_zero_bit_for_bit():
    means = np.array([NAN, -0.0, np.inf])
    imp = SimpleImputerRS()
    imp.__setstate__(state_of(means, fitted=True))
    assert imp.__getstate__() == state_of(means, fitted=True)
    out = imp.transform(np.full((1, 3), NAN))
    assert np.isnan(out[0, 0]) and np.signbit(out[0, 1]) and out[0, 2] == np.inf


@pytest.mark.parametrize("state, text", [
    (b"\x02\x00\x00", "tag for enum is not valid, found 2"),
    (b"\x00\x01\x01\x00\x00\x00\x00",
     "invalid value: integer `1`, expected variant index 0 <= i < 1"),
    (b"\x00\x00\x02", "invalid u8 while decoding bool, expected 0 or 1, found 2"),
    (b"\x01\x02" + b"\0" * 7 + b"\0" * 8, "io error: unexpected end of file"),
    (b"\x00\x01\x00\x00", "io error: unexpected end of file"),
])
def test_unreadable_states(state, text):
    imp = SimpleImputerRS().fit(np.ones((1, 2)))
    before = imp.__getstate__()
    with pytest.raises(ValueError) as info:
        imp.__setstate__(state)
    assert str(info.value) == f"failed to unpickle SimpleImputer: {text}"
    assert imp.__getstate__() == before
