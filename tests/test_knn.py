"""KnnImputerRS: options, the three distances and two weightings end to end,
the Gower ranges, the state bytes and the restored states it refuses."""

import copy
import math
import pickle
import struct
import warnings

import numpy as np
import pandas as pd
import pytest

from tesmo.tesmo import KnnImputerRS

from helpers import DataFrame, start_parked

NAN = np.nan
NOT_FITTED = "This imputer is not fitted. Call fit before transform."
LABEL_WARNING = ("Passed Label encoding but didn't select a metric that supports categoricals! "
                 "Please pass one of the metrics that support categoricals [gower]")
EPS = 2.220446049250313e-16


@pytest.fixture
def quiet():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        yield


# --- state bytes, built and read independently of the library ---------------------------------


def u64(v):
    return struct.pack("<Q", v)


def state(k=5, data=None, encoding=False, cat=None, num=None, fitted=False, metric=0,
          ranges=None, weights=0):
    """The pickled layout: k, data, string_encoding, cat_cols, num_cols,
    is_fitted, metric (Gower ranges behind index 2), weights."""
    out = u64(k)
    if data is None:
        out += b"\x00"
    else:
        data = np.asarray(data, dtype="<f8")
        out += b"\x01\x01" + u64(data.shape[0]) + u64(data.shape[1]) + u64(data.size)
        out += np.ascontiguousarray(data).tobytes()
    out += b"\x01\x00\x00\x00\x00" if encoding else b"\x00"
    for cols in (cat, num):
        out += b"\x00" if cols is None else b"\x01" + u64(len(cols)) + b"".join(map(u64, cols))
    out += b"\x01" if fitted else b"\x00"
    out += struct.pack("<I", metric)
    if metric == 2:
        out += b"\x00" if ranges is None else (
            b"\x01" + u64(len(ranges)) + np.asarray(ranges, dtype="<f8").tobytes())
    return out + struct.pack("<I", weights)


def ranges_and_lists(imp):
    """(ranges, cat_cols, num_cols) of a fitted Gower imputer, read from its state."""
    b = imp.__getstate__()
    pos = 9
    rows, cols = struct.unpack_from("<QQ", b, pos + 1)
    pos += 1 + 24 + 8 * rows * cols
    pos += 5 if b[pos] else 1

    def seq(pos, fmt):
        assert b[pos] == 1
        n = struct.unpack_from("<Q", b, pos + 1)[0]
        return list(struct.unpack_from(f"<{n}{fmt}", b, pos + 9)), pos + 9 + 8 * n

    cat, pos = seq(pos, "Q")
    num, pos = seq(pos, "Q")
    assert struct.unpack_from("<I", b, pos + 1)[0] == 2
    ranges, _ = seq(pos + 5, "d")
    return ranges, cat, num


# --- a plain reference: the distances, a full sort and the walk, in Python ----------------------


def order_key(d):
    """IEEE 754 total order: -NaN, -inf, ..., -0, +0, ..., +inf, +NaN."""
    b = struct.unpack("<q", struct.pack("<d", d))[0]
    return b ^ 0x7FFFFFFFFFFFFFFF if b < 0 else b


def nan_euclid(x, y):
    s, p = 0.0, 0
    for a, b in zip(x, y):
        if a == a and b == b:
            d = a - b
            s += d * d
            p += 1
    return math.inf if not x or p == 0 else s * (len(x) / p)


def expected_distance(x, y):
    if not x:
        return 0.0
    penalty, q = 0.0, 0.0
    for a, b in zip(x, y):
        if a != a and b != b:
            penalty += 0.333
        elif (a != a) != (b != b):
            v = b if a != a else a
            penalty += max(v, 1.0 - v)
        else:
            d = a - b
            q += d * d
    return penalty + math.sqrt(q)


def gower_with(ranges, cat, num):
    def gower(x, y):
        s, p = 0.0, 0
        for c in cat:
            if x[c] == x[c] and y[c] == y[c]:
                d = abs(x[c] - y[c])
                s += d if d < 1.0 else 1.0
                p += 1
        for c in num:
            a, b = x[c] / ranges[c], y[c] / ranges[c]
            if a == a and b == b:
                s += abs(a - b)
                p += 1
        return math.inf if p == 0 else s / p
    return gower


def reference_fill(train, query, k, distance, weights):
    train, out = train.tolist(), query.copy()
    for i, x in enumerate(query.tolist()):
        missing = [j for j, v in enumerate(x) if v != v]
        if not missing:
            continue
        d = [distance(x, t) for t in train]
        order = sorted(range(len(train)), key=lambda t: order_key(d[t]))
        for c in missing:
            total = wsum = 0.0
            count = 0
            near = False
            for t in order:
                v = train[t][c]
                if v != v:
                    continue
                w = 1.0 if weights == "uniform" else (1.0 / d[t] if d[t] > EPS else 1.0 / EPS)
                total += v * w
                wsum += w
                count += 1
                near = near or d[t] != math.inf
                if count >= k:
                    break
            if not count:
                out[i, c] = NAN
            elif near and wsum:
                out[i, c] = total / wsum
            else:  # every neighbour used is at +inf: the column's mean
                values = [t[c] for t in train if t[c] == t[c]]
                out[i, c] = sum(values) / len(values)
    return out


def random_table(rows, cols, gaps, seed):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(rows, cols)) * 3 + np.arange(cols)
    X[rng.random(X.shape) < gaps] = NAN
    return X


# --- construction ---------------------------------------------------------------------------------


def test_defaults_and_properties():
    imp = KnnImputerRS()
    assert (imp.k, imp.metric, imp.weights, imp.encoding) == (5, "nan_euclid", "uniform", None)
    imp = KnnImputerRS(0, "GOWER", "Distance", "label")
    assert (imp.k, imp.metric, imp.weights, imp.encoding) == (0, "gower", "distance", "label")
    assert KnnImputerRS(metric="Expected_Distance").metric == "expected_distance"
    for name in ("metric", "weights", "encoding"):
        with pytest.raises(AttributeError):
            setattr(imp, name, "gower")


@pytest.mark.parametrize("kwargs, message", [
    ({"metric": "manhattan", "weights": "Bad"},
     'Knn.Metric: [manhattan] is not supportedSupported values: '
     '["nan_euclid", "expected_distance", "gower"]'),
    ({"weights": "Bad", "encoding": "x"},
     'Knn.Weights: [bad] is not supportedSupported values: ["uniform", "distance"]'),
    ({"metric": "GOWER", "encoding": "Label"},
     'LabelEncoding: [Label] is not supportedSupported values: ["label", "None"]'),
    # Lowercased by the full Unicode mapping: the dotted capital I becomes two characters.
    ({"metric": "NAN_EUCL\u0130D"},
     'Knn.Metric: [nan_eucli\u0307d] is not supportedSupported values: '
     '["nan_euclid", "expected_distance", "gower"]'),
])
def test_refused_options_in_their_order(kwargs, message):
    with pytest.raises(ValueError) as info:
        KnnImputerRS(**kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("kwargs, exc, text, param", [
    ({"k": -1}, OverflowError, None, "k"),
    ({"k": 2**64}, OverflowError, None, "k"),
    ({"k": 1.5}, TypeError, None, "k"),
    ({"metric": None}, TypeError, "'None' is not an instance of 'str'", "metric"),
    ({"weights": 3}, TypeError, "'int' object is not an instance of 'str'", "weights"),
    # Every argument is converted before any is checked.
    ({"metric": "bad", "encoding": 5}, TypeError, "'int' object is not an instance of 'str'",
     "encoding"),
    ({"k": -1, "metric": "bad"}, OverflowError, None, "k"),
])
def test_arguments_that_do_not_convert(kwargs, exc, text, param):
    with pytest.raises(exc) as info:
        KnnImputerRS(**kwargs)
    assert type(info.value) is exc
    if text is not None:
        assert str(info.value) == text
    assert info.value.__notes__ == [f"while processing '{param}'"]


def test_k_property():
    X = np.array([[0.0, NAN], [1.0, 10.0], [2.0, 20.0], [3.0, 60.0]])
    imp = KnnImputerRS(k=1).fit(X)
    assert imp.transform(X)[0, 1] == 10.0
    imp.k = 3  # takes effect at the next transform, without a refit
    assert imp.k == 3 and imp.transform(X)[0, 1] == 30.0
    imp.k = 2**64 - 1
    assert imp.k == 2**64 - 1 and imp.transform(X)[0, 1] == 30.0
    for bad, exc in [(-1, OverflowError), (2**64, OverflowError), ("3", TypeError)]:
        with pytest.raises(exc) as info:
            imp.k = bad
        assert info.value.__notes__ == ["while processing 'k'"]
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        del imp.k
    assert imp.k == 2**64 - 1


# --- fit ------------------------------------------------------------------------------------------


def test_label_encoding_without_gower_warns_at_every_fit():
    X = np.array([[1.0, 2.0], [NAN, 3.0]])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        imp = KnnImputerRS(encoding="label")
        imp.fit(X)
        imp.fit(X)
        KnnImputerRS(encoding="label", metric="expected_distance").fit(X)
        assert [(w.category, str(w.message)) for w in caught] == [(UserWarning, LABEL_WARNING)] * 3
        assert caught[0].filename == __file__
        caught.clear()
        KnnImputerRS(encoding="label", metric="gower").fit(X)
        KnnImputerRS().fit(X)
        KnnImputerRS(metric="gower").fit(X)
        assert caught == []


def test_warning_raised_by_the_filter_fails_the_fit_first():
    imp = KnnImputerRS(encoding="label")
    before = imp.__getstate__()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="^Passed Label encoding"):
            imp.fit([[1.0]])  # not a table: the warning comes before the table is looked at
    assert imp.__getstate__() == before


def test_all_missing_column_fails_and_keeps_the_earlier_fit():
    imp = KnnImputerRS(metric="gower").fit(np.array([[1.0, 2.0], [3.0, NAN]]))
    before = imp.__getstate__()
    with pytest.raises(ValueError, match=r"^The following columns contain only NaNs can \[1\]$"):
        imp.fit(np.array([[1.0, NAN, 2.0], [3.0, NAN, 4.0]]))
    assert imp.__getstate__() == before


def test_gower_fit_learns_ranges_and_the_column_split():
    X = np.array([[3.0, 5.0, 1.0], [NAN, 5.0, 2.0], [-1.0, 5.0, NAN], [7.0, NAN, 4.0]])
    assert ranges_and_lists(KnnImputerRS(metric="gower").fit(X)) == ([8.0, 0.0, 3.0], [],
                                                                      [0, 1, 2])
    df = pd.DataFrame({"x": [1.0, 4.0, NAN], "s": ["b", "a", "nan"], "y": [2.0, 2.5, 3.0]})
    imp = KnnImputerRS(metric="gower", encoding="label").fit(df)
    assert ranges_and_lists(imp) == ([3.0, 1.0, 1.0], [1], [0, 2])
    # A refit replaces all three together.
    imp.fit(df[["y", "s"]])
    assert ranges_and_lists(imp) == ([1.0, 1.0], [1], [0])


def test_other_metrics_never_touch_the_lists():
    # A restored state's lists stay as they are through later fits.
    imp = KnnImputerRS()
    imp.__setstate__(state(cat=[9], num=[]))
    imp.fit(np.ones((2, 3)))
    assert imp.__getstate__() == state(data=np.ones((2, 3)), cat=[9], num=[], fitted=True)


# --- transform ----------------------------------------------------------------------------------


@pytest.mark.parametrize("data", [np.ones((2, 2)), 42, None])
def test_transform_before_fit_is_refused_before_the_table_is_read(data):
    with pytest.raises(RuntimeError, match=f"^{NOT_FITTED}$"):
        KnnImputerRS().transform(data)


def test_column_count_must_match_the_fit():
    imp = KnnImputerRS().fit(np.ones((2, 3)))
    with pytest.raises(ValueError, match="^The estimator was fitted on 3 features, but 4 were "
                                         "provided!$"):
        imp.transform(np.ones((2, 4)))


@pytest.mark.parametrize("metric", ["nan_euclid", "expected_distance", "gower"])
@pytest.mark.parametrize("weights", ["uniform", "distance"])
@pytest.mark.parametrize("k", [0, 3, 100])
def test_results_equal_the_plain_reference(metric, weights, k):
    # Column 0 is complete, so every pair of rows shares a column and no two
    # distances tie at +inf (whose order, and so the order of the sum over
    # them, is free).
    train = random_table(60, 4, 0.12, 1)
    query = random_table(25, 4, 0.25, 2)
    train[:, 0] = np.random.default_rng(8).uniform(-3, 3, 60)
    query[:, 0] = np.random.default_rng(9).uniform(-3, 3, 25)
    imp = KnnImputerRS(k=k, metric=metric, weights=weights).fit(train)
    if metric == "gower":
        distance = gower_with(*ranges_and_lists(imp))
    else:
        distance = {"nan_euclid": nan_euclid, "expected_distance": expected_distance}[metric]
    expected = reference_fill(train, query, k, distance, weights)
    np.testing.assert_array_equal(imp.transform(query), expected)
    np.testing.assert_array_equal(imp.transform(train),
                                  reference_fill(train, train, k, distance, weights))


def test_uniform_nan_euclid_agrees_with_scikit_learn():
    from sklearn.impute import KNNImputer

    X = random_table(300, 6, 0.15, 3)
    ours = KnnImputerRS(k=4).fit_transform(X)
    theirs = KNNImputer(n_neighbors=4).fit_transform(X)
    np.testing.assert_allclose(ours, theirs, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("weights, value", [("uniform", 15.0), ("distance", 13.333333333333334)])
def test_weighted_mean_of_the_two_nearest_rows_with_a_value(weights, value):
    # Under gower the distances from (0, NaN) are 1/4, 2/4, 4/4, 5/4; the
    # nearest row has no value, so the next two count.
    train = np.array([[1.0, NAN], [2.0, 10.0], [4.0, 20.0], [5.0, 40.0]])
    imp = KnnImputerRS(k=2, metric="gower", weights=weights).fit(train)
    assert imp.transform(np.array([[0.0, NAN]]))[0, 1] == value
    imp.k = 0  # one neighbour, the nearest with a value
    assert imp.transform(np.array([[0.0, NAN]]))[0, 1] == 10.0


@pytest.fixture
def donors_share_no_column():
    """Training rows 2-4, the only ones with column 1, share no column with
    the query row, so they are all at +inf; column 2 has a donor at a finite
    distance (row 0) and one at +inf (row 3)."""
    train = np.array([[1.0, NAN, 5.0], [2.0, NAN, NAN], [NAN, 10.0, NAN], [NAN, 30.0, 7.0],
                      [NAN, 50.0, NAN]])
    return train, np.array([[0.5, NAN, NAN]])


@pytest.mark.parametrize("metric", ["nan_euclid", "gower"])
@pytest.mark.parametrize("k", [1, 2, 5])
@pytest.mark.parametrize("weights", ["uniform", "distance"])
def test_every_donor_at_infinity_gives_the_column_mean(donors_share_no_column, weights, metric,
                                                       k):
    train, query = donors_share_no_column
    out = KnnImputerRS(k=k, metric=metric, weights=weights).fit(train).transform(query)
    # Column 1: all of its values, not only the k first in the tie. Column 2
    # has a finite donor, so its neighbours count as ever: under "distance"
    # that donor carries all the weight, under "uniform" the one at +inf
    # joins it once k reaches it.
    col2 = 5.0 if weights == "distance" or k == 1 else 6.0
    np.testing.assert_array_equal(out, [[0.5, 30.0, col2]])


@pytest.mark.parametrize("metric", ["nan_euclid", "gower"])
@pytest.mark.parametrize("weights", ["uniform", "distance"])
def test_one_column_table_fills_every_gap_with_the_column_mean(weights, metric):
    # No two rows share a present column, whatever the gap: a rising series
    # must not be filled with its first rows' level.
    X = np.array([[1.0], [NAN], [3.0], [NAN], [8.0], [20.0], [NAN]])
    imp = KnnImputerRS(k=2, metric=metric, weights=weights)
    np.testing.assert_array_equal(imp.fit_transform(X)[:, 0], [1, 8, 3, 8, 8, 20, 8])
    np.testing.assert_array_equal(imp.transform(np.array([[NAN], [5.0]])), [[8.0], [5.0]])


def test_uniform_weights_fill_what_scikit_learn_fills_without_shared_columns():
    from sklearn.impute import KNNImputer

    # Mostly empty rows: some cells have only donors at +inf. (Where fewer
    # than k donors are near, scikit-learn leaves out those at +inf and tesmo
    # counts them, so only the cells without a near donor are compared.)
    X = random_table(80, 6, 0.6, 7)
    ours = KnnImputerRS(k=3).fit_transform(X)
    theirs = KNNImputer(n_neighbors=3).fit_transform(X)
    present = ~np.isnan(X)
    shared = present.astype(int) @ present.T.astype(int) > 0
    no_near_donor = np.isnan(X) & ~(shared.astype(int) @ present.astype(int)).astype(bool)
    assert no_near_donor.sum() >= 5
    np.testing.assert_allclose(ours[no_near_donor], theirs[no_near_donor], rtol=1e-12, atol=1e-12)


def test_distance_weights_fill_what_scikit_learn_fills():
    from sklearn.impute import KNNImputer

    # Mostly empty rows: many query rows share no column with any donor of
    # some column. scikit-learn weighs by the root of the distance, so only
    # those cells (where it takes the column mean) are compared by value.
    X = random_table(80, 6, 0.6, 7)
    ours = KnnImputerRS(k=3, weights="distance").fit_transform(X)
    theirs = KNNImputer(n_neighbors=3, weights="distance").fit_transform(X)
    assert not np.isnan(ours).any() and not np.isnan(theirs).any()
    present = ~np.isnan(X)
    shared = present.astype(int) @ present.T.astype(int) > 0  # rows i, t share a column
    no_near_donor = np.isnan(X) & ~(shared.astype(int) @ present.astype(int)).astype(bool)
    assert no_near_donor.sum() >= 5
    np.testing.assert_allclose(ours[no_near_donor], theirs[no_near_donor], rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("layout", ["C", "F", "strided", "reversed"])
def test_any_memory_layout_gives_the_same_table(layout):
    base = random_table(500, 5, 0.2, 4)
    X = {"C": base, "F": np.asfortranarray(base), "strided": np.repeat(base, 2, axis=1)[:, ::2],
         "reversed": base[::-1, ::-1].copy()[::-1, ::-1]}[layout]
    expected = KnnImputerRS(k=3).fit_transform(base)
    out = KnnImputerRS(k=3).fit_transform(X)
    np.testing.assert_array_equal(out, expected)
    assert out.flags.f_contiguous == (layout == "F")
    assert not np.shares_memory(out, X)
    np.testing.assert_array_equal(np.isnan(X), np.isnan(base))  # the input is left alone


def test_rows_without_gaps_and_cells_nobody_can_fill():
    train = np.array([[1.0, NAN], [2.0, NAN], [3.0, NAN], [4.0, 8.0]])
    imp = KnnImputerRS(k=1).fit(train)
    imp.__setstate__(state(k=1, data=train[:3], fitted=True))  # column 1 has no value at all
    out = imp.transform(np.array([[1.5, NAN], [7.0, 9.0]]))
    assert np.isnan(out[0, 1])
    np.testing.assert_array_equal(out[1], [7.0, 9.0])


def test_dataframe_with_a_label_column_under_gower():
    df = pd.DataFrame({"x": [0.0, 0.1, 0.2, 5.0, 0.05],
                       "s": ["a", "b", "c", "a", "nan"]}, index=[7, 8, 9, 10, 11])
    imp = KnnImputerRS(k=2, metric="gower", encoding="label")
    out = imp.fit_transform(df)
    assert isinstance(out, pd.DataFrame) and list(out.index) == [0, 1, 2, 3, 4]
    # The two nearest rows hold "a" (0) and "b" (1): the mean code 0.5 decodes as "a".
    assert out["s"].tolist() == ["a", "b", "c", "a", "a"]
    imp.k = 3  # codes 0, 1, 2: mean 1, "b"
    assert imp.transform(df)["s"].tolist()[-1] == "b"


def test_object_array_with_label_encoding(quiet):
    X = np.array([["a", 1.0], ["b", NAN], ["b", 3.0]], dtype=object)
    out = KnnImputerRS(k=1, encoding="label").fit_transform(X)
    assert out.dtype == object and out.tolist() == [["a", 1.0], ["b", 3.0], ["b", 3.0]]


# --- state ---------------------------------------------------------------------------------------


def test_state_of_new_imputers():
    assert KnnImputerRS().__getstate__() == bytes.fromhex(
        "0500000000000000 00 00 00 00 00 00000000 00000000")
    assert KnnImputerRS(3, "gower", "distance", "label").__getstate__() == bytes.fromhex(
        "0300000000000000 00 0100000000 00 00 00 0200000000 01000000")


def test_state_of_fitted_imputers():
    X = np.asfortranarray([[1.0, NAN], [3.0, 4.0]])
    assert KnnImputerRS(k=2).fit(X).__getstate__() == state(k=2, data=X, fitted=True)
    s = KnnImputerRS(metric="gower", weights="distance").fit(X).__getstate__()
    assert s == state(data=X, cat=[], num=[0, 1], fitted=True, metric=2, ranges=[2.0, 0.0],
                      weights=1)
    # The data field takes 26 bytes and 8 per cell; the other seven fields 20 here.
    assert len(KnnImputerRS().fit(np.ones((3, 4))).__getstate__()) == 20 + 26 + 8 * 12


@pytest.mark.parametrize("kwargs", [
    {"encoding": "label"}, {"metric": "expected_distance", "weights": "distance", "encoding": "label"},
    {"metric": "gower", "encoding": "label", "k": 1},
])
def test_pickle_round_trip_gives_the_same_transform(kwargs):
    df = pd.DataFrame({"x": [1.0, NAN, 3.0, 4.0], "s": ["p", "q", "nan", "q"],
                       "y": [0.5, 0.25, NAN, 1.0]})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        imp = KnnImputerRS(**kwargs).fit(df)
    for clone in (pickle.loads(pickle.dumps(imp)), copy.deepcopy(imp)):
        assert clone.__getstate__() == imp.__getstate__()
        assert (clone.k, clone.metric, clone.weights, clone.encoding) == (
            imp.k, imp.metric, imp.weights, imp.encoding)
        pd.testing.assert_frame_equal(clone.transform(df), imp.transform(df))


@pytest.mark.parametrize("cut, text", [
    ({"metric": 3}, "invalid value: integer `3`, expected variant index 0 <= i < 3"),
    ({"weights": 2}, "invalid value: integer `2`, expected variant index 0 <= i < 2"),
])
def test_variant_indices_out_of_range(cut, text):
    imp = KnnImputerRS()
    with pytest.raises(ValueError) as info:
        imp.__setstate__(state(**cut))
    assert str(info.value) == f"failed to unpickle KnnImputerRS: {text}"


def test_fitted_state_without_a_training_table():
    imp = KnnImputerRS()
    imp.__setstate__(state(fitted=True))
    with pytest.raises(TypeError, match="^Unsupported type"):
        imp.transform([[1.0]])  # the table is converted first
    with pytest.raises(RuntimeError, match=f"^{NOT_FITTED}$"):
        imp.transform(np.ones((1, 2)))


def test_gower_state_without_ranges():
    imp = KnnImputerRS()
    imp.__setstate__(state(data=np.ones((2, 2)), fitted=True, metric=2))
    assert imp.metric == "gower"
    with pytest.raises(ValueError, match="fitted on 2 features, but 3 were provided"):
        imp.transform(np.ones((1, 3)))  # the column count is checked before the metric
    with pytest.raises(RuntimeError, match=f"^{NOT_FITTED}$"):
        imp.transform(np.ones((1, 2)))


GOWER = {"data": np.ones((2, 3)), "fitted": True, "metric": 2, "ranges": [1.0, 1.0, 1.0],
         "cat": [0], "num": [1, 2]}


@pytest.mark.parametrize("change, why", [
    ({"cat": [3]}, "cat_cols holds column 3, but the training table has 3 columns"),
    ({"num": [1, 2**64 - 1]},
     f"num_cols holds column {2**64 - 1}, but the training table has 3 columns"),
    ({"ranges": [1.0, 1.0]}, "2 Gower ranges for a training table of 3 columns"),
    ({"cat": None}, "Gower ranges without cat_cols"),
    ({"num": None}, "Gower ranges without num_cols"),
])
def test_inconsistent_gower_states_are_refused(change, why):
    imp = KnnImputerRS(k=2).fit(np.ones((2, 3)))
    before = imp.__getstate__()
    with pytest.raises(ValueError) as info:
        imp.__setstate__(state(**{**GOWER, **change}))
    assert str(info.value) == f"failed to unpickle KnnImputerRS: inconsistent state: {why}"
    assert imp.__getstate__() == before


@pytest.mark.parametrize("change", [
    {"metric": 0, "cat": [7], "num": None},   # lists that nan_euclid never reads
    {"data": None, "cat": None},              # no table: transform stops before the search
    {"ranges": [1.0, 1.0, 1.0, 1.0]},         # more ranges than columns
])
def test_states_the_search_can_run_on_or_never_reaches_are_kept(change):
    s = state(**{**GOWER, **change})
    imp = KnnImputerRS()
    imp.__setstate__(s)
    assert imp.__getstate__() == s
    if change.get("data", True) is not None:
        imp.transform(np.array([[NAN, 1.0, 1.0]]))


# --- the object guard ---------------------------------------------------------------------------


def test_properties_meeting_a_fit_in_progress():
    imp = KnnImputerRS(metric="gower", encoding="label")
    table = DataFrame(np.array([[1.0, 2.0], [NAN, 4.0]]))
    worker = start_parked(imp.fit, table)
    try:
        for read in (lambda: imp.k, lambda: imp.metric, lambda: imp.weights):
            with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
                read()
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            imp.k = 3
        with pytest.raises(OverflowError):  # the value is converted before the guard is met
            imp.k = -1
    finally:
        table.release.set()
        worker.join(20)
    assert worker.error is None and worker.result is imp
    assert imp.k == 5
