"""MiceRS: chained equations over regression back ends and predictive mean
matching, its options, its state bytes and what a failed call leaves."""

import pickle
import warnings

import numpy as np
import pandas as pd
import pytest

from tesmo.tesmo import MiceRS

from helpers import raises_internal, split_categories

NAN = np.nan
NOT_FITTED = "This imputer is not fitted. Call fit before transform."
EMPTY_ARGMAX = "Not a valid operation: computing argmax on empty array!"

# Solver records.
LINEAR = bytes.fromhex("00000000 00 01")
LOGISTIC = bytes.fromhex("01000000 00 0000000000000000 01")


def u64(n):
    return n.to_bytes(8, "little")


def pmm_record(n_neighbors, inner=LINEAR):
    return b"\x02\0\0\0" + u64(n_neighbors) + b"\x00" + inner


def nested_pmm(depth):
    """`depth` PMM records, each the inner model of the one before."""
    return (b"\x02\0\0\0" + u64(1) + b"\x00") * depth + LINEAR


def linear_record(coefficients):
    n = len(coefficients)
    return (b"\0\0\0\0\x01\x01" + u64(n) + u64(n) +
            np.asarray(coefficients, dtype="<f8").tobytes() + b"\x01")


def mice_state(models, means, max_iter=1):
    """A fitted imputer's state without encoding, built from its parts."""
    return (u64(max_iter) + u64(max_iter) + LINEAR + LOGISTIC + u64(len(models)) +
            b"".join(models) + b"\x01" +
            b"\x01" + u64(len(means)) + np.asarray(means, dtype="<f8").tobytes() + b"\x00\x00" +
            b"\x00" + b"\x00")


def with_backend(state, record):
    """`state` (of an imputer built with the linear back end) with another
    `backend` record in its place."""
    return state[:16] + record + state[16 + len(LINEAR):]


@pytest.fixture
def table():
    """Four correlated columns, a sixth of their cells missing."""
    rng = np.random.default_rng(5)
    base = rng.normal(size=(400, 2))
    full = np.column_stack([base[:, 0], base[:, 1], base[:, 0] - base[:, 1],
                            0.5 * base[:, 0] + rng.normal(scale=0.1, size=400)])
    X = full.copy()
    X[rng.random(X.shape) < 1 / 6] = NAN
    return X


# --- construction ------------------------------------------------------------------


def test_fresh_state_bytes():
    assert MiceRS().__getstate__() == bytes.fromhex(
        "0a00000000000000 0000000000000000" + LINEAR.hex() + LOGISTIC.hex() +
        "0000000000000000 00 000000 00 00")
    label = MiceRS(encoding="label").__getstate__()
    assert len(label) == 58
    assert label.endswith(bytes.fromhex("00 00 0100000000 00 0100000000 00"))
    pmm = MiceRS(backend="pmm").__getstate__()
    assert len(pmm) == 63 and pmm[16:35] == pmm_record(5)
    ridge = MiceRS(backend="ridge", alpha=0.5).__getstate__()
    assert len(ridge) == 58 and ridge[16:30] == bytes.fromhex("03000000 000000000000E03F 00 01")
    assert MiceRS(max_iter=3).__getstate__()[:8] == (3).to_bytes(8, "little")


@pytest.mark.parametrize("backend, variant", [("RIDGE", 3), ("Pmm", 2), ("Linear", 0)])
def test_backend_names_are_lowercased(backend, variant):
    state = MiceRS(backend=backend).__getstate__()
    assert state[16:20] == variant.to_bytes(4, "little")


@pytest.mark.parametrize("kwargs, message", [
    ({"backend": "Lasso"}, "Solver lasso not supported!"),
    # Python's own lowercase mapping, which turns İ into i and a combining dot.
    ({"backend": "L\u0130NEAR"}, "Solver li\u0307near not supported!"),
    ({"backend": "pmm", "pmm_backend": "Lasso"},
     'PMM.Backend: [lasso] is not supportedSupported values: ["linear", "ridge"]'),
    ({"encoding": "Label"},
     'LabelEncoding: [Label] is not supportedSupported values: ["label", "None"]'),
    ({"backend": "lasso", "encoding": "Label"}, "Solver lasso not supported!"),
])
def test_option_errors(kwargs, message):
    with pytest.raises(ValueError) as info:
        MiceRS(**kwargs)
    assert str(info.value) == message


def test_inner_backend_only_matters_for_pmm():
    MiceRS(pmm_backend="lasso")
    MiceRS(backend="ridge", pmm_backend="anything")
    state = MiceRS(backend="pmm", pmm_backend="RIDGE", alpha=2.0).__getstate__()
    assert state[16:43] == pmm_record(5, bytes.fromhex("03000000 0000000000000040 00 01"))


@pytest.mark.parametrize("kwargs, kind, text, name", [
    ({"max_iter": -1}, OverflowError, None, "max_iter"),
    ({"max_iter": 2 ** 64}, OverflowError, None, "max_iter"),
    ({"max_iter": 1.5}, TypeError, None, "max_iter"),
    ({"backend": None}, TypeError, "'None' is not an instance of 'str'", "backend"),
    ({"alpha": "x"}, TypeError, None, "alpha"),
    ({"pmm_backend": 3}, TypeError, "'int' object is not an instance of 'str'", "pmm_backend"),
    # The first failing argument in parameter order is the one reported, and
    # conversions come before any value check.
    ({"max_iter": -1, "backend": None}, OverflowError, None, "max_iter"),
    ({"backend": "lasso", "pmm_backend": 3}, TypeError, None, "pmm_backend"),
])
def test_argument_conversion_errors(kwargs, kind, text, name):
    with pytest.raises(kind) as info:
        MiceRS(**kwargs)
    if text is not None:
        assert str(info.value) == text
    assert info.value.__notes__ == [f"while processing '{name}'"]


def test_arguments_by_position():
    by_position = MiceRS(4, "ridge", 0.25, "linear", "label").__getstate__()
    assert by_position == MiceRS(max_iter=4, backend="ridge", alpha=0.25,
                                 encoding="label").__getstate__()


def test_n_iter_property(table):
    imp = MiceRS(max_iter=3)
    assert imp._n_iter == 0
    imp.fit(table)
    assert imp._n_iter == 3
    with pytest.raises(AttributeError):
        imp._n_iter = 1


# --- fitting and filling -----------------------------------------------------------


@pytest.mark.parametrize("backend", ["linear", "ridge", "pmm"])
def test_observed_cells_never_change(table, backend):
    out = MiceRS(backend=backend).fit_transform(table)
    mask = np.isnan(table)
    assert out.dtype == np.float64 and not np.isnan(out).any()
    np.testing.assert_array_equal(out[~mask], table[~mask])


def test_exactly_linear_data_is_recovered():
    rng = np.random.default_rng(1)
    full = rng.normal(size=(300, 4))
    full[:, 3] = 1.0 + 2.0 * full[:, 0] - 3.0 * full[:, 1] + 0.5 * full[:, 2]
    X = full.copy()
    X[rng.random(300) < 0.3, 3] = NAN  # the other columns complete
    Y = full.copy()
    rows = rng.permutation(300)[:90]
    Y[rows, rows % 4] = NAN  # at most one gap per row, in every column
    np.testing.assert_allclose(MiceRS(max_iter=1).fit_transform(X), full, rtol=0, atol=1e-8)
    np.testing.assert_allclose(MiceRS(max_iter=60).fit_transform(Y), full, rtol=0, atol=1e-8)


def test_ridge_shrinks_towards_the_mean():
    rng = np.random.default_rng(2)
    x = rng.normal(size=200)
    X = np.column_stack([x, 3 * x + 1])
    X[:20, 1] = NAN
    linear = MiceRS(max_iter=1).fit_transform(X)[:20, 1]
    heavy = MiceRS(max_iter=1, backend="ridge", alpha=1e6).fit_transform(X)[:20, 1]
    np.testing.assert_allclose(linear, 3 * x[:20] + 1, atol=1e-9)
    np.testing.assert_allclose(heavy, np.full(20, np.mean(X[20:, 1])), atol=0.05)


def test_pmm_fills_observed_values_and_its_draws_move_on(table):
    imp = MiceRS(backend="pmm").fit(table)
    first, second = imp.transform(table), imp.transform(table)
    for j in range(table.shape[1]):
        observed = set(table[~np.isnan(table[:, j]), j])
        assert set(first[np.isnan(table[:, j]), j]) <= observed
    assert not np.array_equal(first, second)
    # A restored imputer starts its generators again: two copies agree.
    a, b = pickle.loads(pickle.dumps(imp)), pickle.loads(pickle.dumps(imp))
    np.testing.assert_array_equal(a.transform(table), b.transform(table))


def test_max_iter_zero_is_the_mean_fill():
    df = pd.DataFrame({"x": [1.0, NAN, 4.0, 5.0, 0.0], "s": ["a", "b", "c", "d", "nan"]})
    imp = MiceRS(max_iter=0, encoding="label").fit(df)
    assert imp._n_iter == 0
    out = imp.transform(df)
    assert out["x"][1] == pytest.approx(2.5)
    assert out["s"][4] == "b"  # the mean of the codes 0 to 3 is 1.5, truncated to code 1
    # The models are unfitted copies of the templates.
    assert imp.__getstate__()[36:44] == (2).to_bytes(8, "little")


def test_single_column_is_filled_with_its_mean():
    X = np.array([[1.0], [NAN], [2.0], [6.0]])
    assert MiceRS().fit_transform(X)[1, 0] == pytest.approx(3.0)


def test_string_columns_use_the_classifier():
    rng = np.random.default_rng(3)
    n = 300
    g = rng.integers(0, 3, n)
    g = g % 2
    df = pd.DataFrame({"v": g * 10.0 + rng.normal(scale=0.5, size=n),
                       "w": rng.normal(size=n),
                       "s": np.array(["lo", "hi"], dtype=object)[g]})
    df.loc[:29, "s"] = "nan"
    df.loc[40:49, "v"] = NAN
    imp = MiceRS(encoding="label").fit(df)
    state, _ = split_categories(imp.__getstate__())
    assert state.endswith(b"\x01" + (1).to_bytes(8, "little") + (2).to_bytes(8, "little"))
    out = imp.transform(df)
    truth = np.array(["lo", "hi"], dtype=object)[g]
    assert list(out["s"][:30]) == list(truth[:30])
    assert list(out["s"][30:]) == list(df["s"][30:])
    assert isinstance(out["v"][45], float)


def test_float_array_with_label_encoding_has_no_categorical_columns(table):
    state = MiceRS(encoding="label").fit(table).__getstate__()
    assert state.endswith(b"\x01" + bytes(8))


# With column 2 missing, the exact relation of the fixture drives the fills of
# columns 0 and 1 far out, and MiceRS says so.
@pytest.mark.filterwarnings("ignore:MiceRS filled column")
def test_transform_checks(table):
    with pytest.raises(RuntimeError, match=f"^{NOT_FITTED}$"):
        MiceRS().transform("not a table")
    imp = MiceRS().fit(table)
    with pytest.raises(ValueError,
                       match="^The estimator was fitted on 4 features, but 3 were provided!$"):
        imp.transform(table[:, :3])
    # Only fit refuses a column without any value.
    gaps = table.copy()
    gaps[:, 2] = NAN
    assert not np.isnan(imp.transform(gaps)).any()


def test_all_missing_column_at_fit_changes_nothing(table):
    imp = MiceRS().fit(table)
    before = imp.__getstate__()
    bad = table.copy()
    bad[:, 1] = NAN
    with pytest.raises(ValueError, match="contain only NaNs"):
        imp.fit(bad)
    assert imp.__getstate__() == before


# --- pickling ----------------------------------------------------------------------


@pytest.mark.parametrize("backend", ["linear", "ridge"])
@pytest.mark.parametrize("encoding", [None, "label"])
def test_restored_copy_transforms_identically(table, backend, encoding):
    imp = MiceRS(backend=backend, encoding=encoding).fit(table)
    clone = MiceRS()
    clone.__setstate__(imp.__getstate__())
    assert clone.__getstate__() == imp.__getstate__()
    other = table[::-1].copy()
    np.testing.assert_array_equal(clone.transform(other), imp.transform(other))


def test_refit_replaces_models_means_and_width(table):
    imp = MiceRS(max_iter=2).fit(table)
    imp.fit(table[:, :2])
    fresh = MiceRS(max_iter=2).fit(table[:, :2])
    assert imp.__getstate__() == fresh.__getstate__()


@pytest.mark.parametrize("bad, text", [
    (lambda s: s[:16] + b"\x04\0\0\0" + s[20:],
     "invalid value: integer `4`, expected variant index 0 <= i < 4"),
    (lambda s: with_backend(s, LINEAR[:-1] + b"\x02"),
     "invalid u8 while decoding bool, expected 0 or 1, found 2"),
    (lambda s: with_backend(s, nested_pmm(65)), "PMM models nested deeper than 64"),
    (lambda s: with_backend(s, nested_pmm(100_000)), "PMM models nested deeper than 64"),
])
def test_unreadable_states(table, bad, text):
    imp = MiceRS().fit(table)
    before = imp.__getstate__()
    with pytest.raises(ValueError) as info:
        imp.__setstate__(bad(before))
    assert str(info.value) == f"failed to unpickle Mice: {text}"
    assert imp.__getstate__() == before


def test_pmm_nested_within_the_limit_is_used(table):
    imp = MiceRS()
    imp.__setstate__(with_backend(MiceRS().__getstate__(), nested_pmm(64)))
    out = imp.fit_transform(table)
    for j in range(table.shape[1]):
        assert set(out[np.isnan(table[:, j]), j]) <= set(table[~np.isnan(table[:, j]), j])


def test_iterations_write_back_together():
    # x0 = 1 + 2·x1 and x1 = 0.5·x0; the second row misses both. Iteration 1
    # reads the means (10, 20): 41 and 5; iteration 2 reads those: 11 and 20.5.
    imp = MiceRS()
    imp.__setstate__(mice_state([linear_record([1.0, 2.0]), linear_record([0.0, 0.5])],
                                [10.0, 20.0], max_iter=2))
    out = imp.transform(np.array([[NAN, 3.0], [NAN, NAN], [4.0, NAN]]))
    np.testing.assert_array_equal(out, [[7.0, 3.0], [11.0, 20.5], [4.0, 2.0]])


def test_restored_models_without_coefficients_are_not_fitted(table):
    imp = MiceRS()
    imp.__setstate__(mice_state([LINEAR] * 4, [0.0] * 4))
    with pytest.raises(RuntimeError, match=f"^{NOT_FITTED}$"):
        imp.transform(table)


@pytest.mark.parametrize("models, means, text", [
    ([linear_record([1.0, 2.0, 3.0]), linear_record([0.0, 1.0])], [0.0, 0.0], "not compatible"),
    ([linear_record([1.0, 2.0]), linear_record([0.0, 1.0])], [0.0], "index out of bounds"),
])
def test_hostile_models_and_means_are_internal_failures(models, means, text):
    imp = MiceRS()
    imp.__setstate__(mice_state(models, means))
    with raises_internal(text):
        imp.transform(np.array([[1.0, NAN], [NAN, 2.0]]))


# --- a failed fit leaves the imputer as it was -------------------------------------


def test_failed_fit_during_iterations_changes_nothing(table):
    imp = MiceRS(max_iter=2).fit(table)
    expected = imp.transform(table)
    broken = with_backend(imp.__getstate__(), pmm_record(0))
    imp.__setstate__(broken)
    narrower = table[:, :3]
    for call in (imp.fit, imp.fit_transform):
        with pytest.raises(RuntimeError, match=f"^{EMPTY_ARGMAX}$"):
            call(narrower)
        assert imp.__getstate__() == broken
        assert imp._n_iter == 2
    # Still the earlier models and means: the wider table is filled as before.
    np.testing.assert_array_equal(imp.transform(table), expected)
    # A table without gaps never asks the donors, so that fit succeeds.
    complete = np.nan_to_num(narrower)
    imp.fit(complete)
    assert imp._n_iter == 2 and imp.__getstate__() != broken


# --- the advice when fills leave the data -----------------------------------------

FILLS_OUTSIDE = "MiceRS filled column"


@pytest.fixture
def diverging():
    """c is a + b up to +-0.01, so each column is predicted almost exactly
    from the two others; in the last row, where all three are missing, the
    iterations double its distance from the exact relation at every step
    (the map has eigenvalue -2). d is observed everywhere."""
    a = np.arange(12.0)
    b = (a * 7) % 5
    c = a + b + np.where(a % 2, 0.01, -0.01)
    X = np.vstack([np.column_stack([a, b, c, np.cos(a)]), [NAN, NAN, NAN, 0.5]])
    return pd.DataFrame(X, columns=["a", "b", "c", "d"])


def fills_outside_warnings(call, *args):
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        result = call(*args)
    return [str(w.message) for w in seen if str(w.message).startswith(FILLS_OUTSIDE)], result


@pytest.mark.parametrize("method", ["fit", "transform", "fit_transform"])
def test_fills_far_outside_the_data_are_reported_by_column(diverging, method):
    imp = MiceRS(max_iter=30, encoding="label")
    if method == "transform":
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            imp.fit(diverging)
    texts, result = fills_outside_warnings(getattr(imp, method), diverging)
    assert len(texts) == 1, texts
    assert "columns 'a', 'b', 'c' with values more than one observed range outside" in texts[0]
    assert "'d'" not in texts[0] and "smaller max_iter" in texts[0]
    if method != "fit":
        assert abs(result["a"].iloc[-1]) > 1e4  # the warning speaks of a real divergence
    # With few iterations the same table is filled near its data, silently.
    quiet = MiceRS(max_iter=5, encoding="label")
    assert fills_outside_warnings(quiet.fit_transform, diverging)[0] == []


def test_a_column_with_one_observed_value_gives_no_range_to_measure_by():
    # Column 0 of the fit and transform tables holds a single value.
    imp = MiceRS(max_iter=30).fit(np.array([[1.0, 2.0], [NAN, 4.0], [1.0, 6.0]]))
    texts, out = fills_outside_warnings(imp.transform, np.array([[NAN, 300.0], [5.0, 1.0]]))
    assert texts == [] and out[0, 0] == pytest.approx(1.0)


def test_fills_outside_name_positions_in_an_array(diverging):
    imp = MiceRS(max_iter=30)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        imp.fit(diverging.to_numpy())
    texts, _ = fills_outside_warnings(imp.transform, diverging.to_numpy())
    assert len(texts) == 1 and "columns 0, 1, 2 with" in texts[0], texts


@pytest.fixture
def ordinary():
    """Columns driven by two shared factors plus noise, a tenth of them
    missing (the `table` fixture holds an exact relation between columns:
    its fills start to drift at ten iterations)."""
    rng = np.random.default_rng(1)
    X = rng.normal(size=(300, 2)) @ rng.normal(size=(2, 5)) + 0.3 * rng.normal(size=(300, 5))
    X[rng.random(X.shape) < 0.1] = NAN
    return X


@pytest.mark.parametrize("backend", ["linear", "ridge", "pmm"])
def test_ordinary_tables_give_no_advice(ordinary, backend):
    table = ordinary
    rng = np.random.default_rng(1)
    frame = pd.DataFrame(table, columns=list("vwxyz"))
    frame["s"] = np.where(rng.random(len(frame)) < 0.5, "p", "q")
    frame.loc[rng.random(len(frame)) < 0.1, "s"] = "nan"
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for data, encoding in ((table, None), (frame, "label")):
            imp = MiceRS(max_iter=10, backend=backend, encoding=encoding)
            imp.fit(data)
            imp.transform(data)
            imp.fit_transform(data)


def test_advice_turned_into_an_error_changes_nothing(ordinary, diverging):
    table, div = ordinary[:, :4], diverging.to_numpy()
    imp = MiceRS(max_iter=30).fit(table)
    fitted = imp.__getstate__()
    expected = imp.transform(table)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        diverged = MiceRS(max_iter=30).fit(div).__getstate__()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for call in (imp.fit, imp.fit_transform):
            with pytest.raises(UserWarning, match=f"^{FILLS_OUTSIDE}s 0, 1, 2 "):
                call(div)
            assert imp.__getstate__() == fitted
        fresh = MiceRS(max_iter=30)
        with pytest.raises(UserWarning, match=f"^{FILLS_OUTSIDE}"):
            fresh.fit(div)
        assert fresh.__getstate__() == MiceRS(max_iter=30).__getstate__()
        # A transform that fails so keeps its models (and hands back nothing).
        fresh.__setstate__(diverged)
        with pytest.raises(UserWarning, match=f"^{FILLS_OUTSIDE}"):
            fresh.transform(div)
        assert fresh.__getstate__() == diverged
    np.testing.assert_array_equal(imp.transform(table), expected)
