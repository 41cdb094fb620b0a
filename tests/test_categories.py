"""A fitted imputer keeps the categories of its fit: a transform reads its
strings in the fit's codes (unseen ones after them), its fills decode through
that map, and the state carries the categories after the record's fields."""

import json
import pickle
import warnings

import numpy as np
import pandas as pd
import pytest

import state_fixtures
from helpers import CATEGORIES_TAG, encoding_info_bytes, parse_imputer_state, split_categories
from tesmo import tesmo

NAN = np.nan


def quiet(fn, *args):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the encoding and experimental notices
        return fn(*args)


def fit(name, kwargs, table):
    return quiet(lambda: getattr(tesmo, name)(**kwargs).fit(table))


def transform(imp, table):
    return quiet(imp.transform, table)


# --- train/test splits ------------------------------------------------------------------


def zipf_cities(rng, n, k=300):
    p = 1.0 / np.arange(1, k + 1)
    # The frequent categories scattered in byte order: the mode is no
    # code 0 or 1, whichever strings a table holds.
    names = np.array([f"city{(i * 7919 + 500) % 1000:03d}" for i in range(k)], dtype=object)
    return names[rng.choice(k, size=n, p=p / p.sum())]


def split_table(rows=1200, fit_rows=1000, seed=0):
    """A float column tied to a 300-category column (Zipf-like: the fit rows
    lack some categories the others hold) and a second float column, with
    gaps; (fit rows, other rows)."""
    rng = np.random.default_rng(seed)
    city = zipf_cities(rng, rows)
    level = np.array([int(c[4:]) % 50 for c in city], dtype=float)
    x = level / 30.0 + rng.normal(scale=0.2, size=rows)
    y = rng.normal(size=rows)
    city_obj = city.copy()
    gaps = rng.random((rows, 3)) < 0.1
    x[gaps[:, 0]] = NAN
    city_obj[gaps[:, 1]] = NAN  # a gap under pandas 2 and 3 alike (None is a category in 2)
    y[gaps[:, 2]] = NAN
    df = pd.DataFrame({"x": x, "city": city_obj, "y": y})
    return df.iloc[:fit_rows].reset_index(drop=True), df.iloc[fit_rows:].reset_index(drop=True)


def category_split():
    """Columns of one CategoricalDtype in both tables; "z", the mode at fit, and
    "b" do not occur in the other rows."""
    kinds = pd.CategoricalDtype(["a", "b", "z"])
    fit_rows = pd.DataFrame({
        "k": pd.Series(["z", "z", "a", "b", "z", None, "a", "z", "b", "z"], dtype=kinds),
        "x": [1.0, 1.1, 3.0, 2.0, NAN, 0.9, 3.2, 1.0, 2.1, 1.2],
        "j": pd.Series(["b", "b", "a", "b", None, "a", "b", "b", "a", "b"], dtype=kinds),
    })
    other = pd.DataFrame({
        "k": pd.Series(["a", None, "a", None], dtype=kinds),
        "x": [3.1, 1.0, NAN, 3.0],
        "j": pd.Series([None, "a", "a", None], dtype=kinds),
    })
    return fit_rows, other


IMPUTERS = [
    ("SimpleImputerRS", {"encoding": "label"}),
    ("ConstantImputerRS", {"value": 1.0, "encoding": "label"}),  # a code of every column
    ("KnnImputerRS", {"k": 5, "metric": "gower", "encoding": "label"}),
    ("MiceRS", {"max_iter": 3, "backend": "ridge", "encoding": "label"}),
    ("SVMImputerRS", {"encoding": "label"}),
    ("MissForest", {"n_trees": 4, "max_depth": 5, "seed": 3, "encoding": "label"}),
]
IDS = [name for name, _ in IMPUTERS]


@pytest.mark.parametrize("split", [split_table, category_split], ids=["300 cities", "category"])
@pytest.mark.parametrize("name,kwargs", IMPUTERS, ids=IDS)
def test_new_rows_are_filled_as_together_with_the_fit_rows(name, kwargs, split):
    fit_rows, other = split()
    imp = fit(name, kwargs, fit_rows)
    alone = transform(imp, other)
    # The same fitted imputer on the fit rows and the new ones at once: the
    # column holds every fit string, so its codes are the fit's anyway.
    together = transform(imp, pd.concat([fit_rows, other], ignore_index=True))
    if name == "MissForest":
        # Its transform grows forests on the table it is given: the rows it
        # is given together change the fills, not the categories they name.
        known = set(fit_rows.stack().astype(str)) | set(other.stack().astype(str))
        for col in alone.columns[alone.dtypes == object]:
            assert set(alone[col]) <= known, col
    else:
        pd.testing.assert_frame_equal(alone, together.iloc[len(fit_rows):].reset_index(drop=True))
    # Every cell that had a gap was filled, none with None.
    assert not alone.isna().any().any()


def test_mode_of_the_fit_fills_the_new_rows():
    fit_rows, other = split_table()
    mode = fit_rows["city"].mode()[0]
    out = transform(fit("SimpleImputerRS", {"encoding": "label"}, fit_rows), other)
    gaps = other["city"].isna()
    assert gaps.sum() > 0 and (out["city"][gaps] == mode).all()
    # And the categories of a fixed CategoricalDtype: the fit's mode "z",
    # which the new rows lack.
    fit_rows, other = category_split()
    out = transform(fit("SimpleImputerRS", {"encoding": "label"}, fit_rows), other)
    assert out["k"].tolist() == ["a", "z", "a", "z"]
    assert out["j"].tolist() == ["b", "a", "a", "b"]


# --- which strings the new table holds -------------------------------------------------


def one_column(*cells):
    return pd.DataFrame({"s": pd.Series(cells, dtype=object)})


FIT = one_column("m", "k", "m", "nan", "q")  # k 0, m 1, q 2; the mode is m


@pytest.mark.parametrize("cells, value, want", [
    # Fewer strings: "q" alone is still code 2.
    (("q", "nan"), 2.0, ["q", "q"]),
    # More strings: unseen "a" and "zz" come after the fit's codes, "a" first.
    (("a", "nan", "zz", "k"), 3.0, ["a", "a", "zz", "k"]),
    (("a", "nan", "zz", "k"), 4.0, ["a", "zz", "zz", "k"]),
    # Other strings only; a code past every string has no text (None).
    (("x", "w", "nan"), 3.0, ["x", "w", "w"]),
    (("x", "w", "nan"), 9.0, ["x", "w", None]),
    # A fit code none of the new strings has.
    (("x", "nan"), 0.0, ["x", "k"]),
])
def test_codes_of_fewer_more_and_other_strings(cells, value, want):
    # The constant imputer writes its value as a code: the fill shows which
    # string each code stands for in this transform.
    imp = fit("ConstantImputerRS", {"value": value, "encoding": "label"}, FIT)
    assert transform(imp, one_column(*cells))["s"].tolist() == want


def test_unseen_strings_keep_their_text_and_missing_markers_stay_missing():
    imp = fit("SimpleImputerRS", {"encoding": "label"}, FIT)
    out = transform(imp, one_column("new", "<NA>", "k", "NaN", "ünï", "nan"))
    assert out["s"].tolist() == ["new", "m", "k", "m", "ünï", "m"]
    arr = transform(imp, np.array([["new"], ["nan"]], dtype=object))
    assert arr[:, 0].tolist() == ["new", "m"]


def test_a_column_text_at_only_one_call_keeps_its_own_codes():
    imp = fit("SimpleImputerRS", {"encoding": "label"},
              pd.DataFrame({"s": ["b", "b", "c"], "n": [1.0, NAN, 3.0]}))
    # Column s numeric now, column n text now: codes of this call alone.
    out = transform(imp, pd.DataFrame({"s": [5.0, NAN], "n": ["u", "nan"]}))
    assert out["s"].tolist() == [5.0, 0.0]  # the fit's code of "b", as a number
    assert out["n"].tolist() == ["u", None]  # code 2.0 truncated: no such code here


def test_an_empty_table_gives_the_fits_string_columns_as_object():
    fit_rows, other = split_table()
    for name, kwargs in IMPUTERS:
        imp = fit(name, kwargs, fit_rows)
        empty = transform(imp, other.iloc[:0])
        assert empty.shape == (0, 3), name
        assert empty.dtypes.tolist() == [np.float64, object, np.float64], name
        row = transform(imp, other.iloc[:1])
        assert empty.dtypes.tolist() == row.dtypes.tolist(), name
    imp = fit("SimpleImputerRS", {"encoding": "label"}, FIT)
    assert transform(imp, np.empty((0, 1), dtype=object)).dtype == object


# --- today's results where the strings are the fit's -----------------------------------


FIXTURES = json.loads(state_fixtures.PATH.read_text())
FIXTURE_IDS = [entry["label"] for entry in FIXTURES]
CLASSES = {label: (name, kwargs) for label, name, kwargs in state_fixtures.CASES}


def fixture_tables(entry):
    return state_fixtures.tables(entry["label"])


# MICE's ridge back end solves and predicts through BLAS and LAPACK, whose
# kernels round by the build and the CPU; the fixtures were recorded on another
# OpenBLAS build than the one linked now, so its floats agree to rounding.
BLAS_ROUNDED = {"mice-ridge"}


def assert_cells(actual, expected, label):
    if label not in BLAS_ROUNDED:
        assert actual == expected
        return
    assert (actual["columns"], actual["dtypes"]) == (expected["columns"], expected["dtypes"])
    assert len(actual["cells"]) == len(expected["cells"])
    for got, want in zip(actual["cells"], expected["cells"]):
        assert len(got) == len(want)
        for a, b in zip(got, want):
            if a == b:
                continue
            # A float's cell is its hex text; a text cell must be equal.
            assert a is not None and b is not None and "0x" in a and "0x" in b, (a, b)
            assert float.fromhex(a) == pytest.approx(float.fromhex(b), rel=1e-12, abs=1e-14)


@pytest.mark.parametrize("entry", FIXTURES, ids=FIXTURE_IDS)
def test_a_table_of_the_fits_strings_gives_todays_bytes(entry):
    name, kwargs = CLASSES[entry["label"]]
    fit_rows, _ = fixture_tables(entry)
    imp = fit(name, kwargs, fit_rows)
    record, _ = split_categories(imp.__getstate__())
    if entry["label"] in BLAS_ROUNDED:
        assert len(record) == len(bytes.fromhex(entry["state"]))
    else:
        assert record.hex() == entry["state"]  # the fields are as they were
    assert_cells(state_fixtures.cells(transform(imp, fit_rows)), entry["train_transform"],
                 entry["label"])


@pytest.mark.parametrize("entry", FIXTURES, ids=FIXTURE_IDS)
def test_a_state_of_before_loads_and_behaves_as_before(entry):
    name, _ = CLASSES[entry["label"]]
    fit_rows, other = fixture_tables(entry)
    state = bytes.fromhex(entry["state"])
    imp = getattr(tesmo, name)()
    imp.__setstate__(state)
    assert imp.__getstate__() == state  # no categories were made up
    label = entry["label"]
    assert_cells(state_fixtures.cells(transform(imp, other)), entry["transform"], label)
    assert_cells(state_fixtures.cells(transform(imp, fit_rows)), entry["train_transform"], label)
    # So does a new state read by a reader of the fields alone: the
    # categories are bytes after the record, which it ignores.
    new = fit(name, CLASSES[entry["label"]][1], fit_rows).__getstate__()
    fields_only = getattr(tesmo, name)()
    fields_only.__setstate__(split_categories(new)[0])
    assert_cells(state_fixtures.cells(transform(fields_only, other)), entry["transform"], label)


# --- states ---------------------------------------------------------------------------


PICKLED = [(name, kwargs) for name, kwargs in IMPUTERS if name != "MissForest"]


@pytest.mark.parametrize("name,kwargs", PICKLED, ids=[n for n, _ in PICKLED])
def test_new_states_round_trip_with_their_categories(name, kwargs):
    fit_rows, other = split_table()
    imp = fit(name, kwargs, fit_rows)
    state = imp.__getstate__()
    record, categories = split_categories(state)
    cols, to_code, to_text = categories
    assert cols == [1] and len(to_text[1]) == fit_rows["city"].nunique()
    assert to_code[1]["nan"] is None  # the gaps of the str column
    clone = pickle.loads(pickle.dumps(imp))
    assert clone.__getstate__() == state  # code order: the same bytes every time
    pd.testing.assert_frame_equal(transform(clone, other), transform(imp, other))


@pytest.mark.parametrize("name", ["SimpleImputerRS", "ConstantImputerRS"])
def test_a_reader_of_the_layout_alone_reads_the_fields_and_leaves_the_rest(name):
    kwargs = dict(PICKLED)[name]
    fit_rows, _ = split_table()
    state = fit(name, kwargs, fit_rows).__getstate__()
    fields, rest = parse_imputer_state(name, state)
    assert rest.startswith(CATEGORIES_TAG)
    assert fields[-1 if name == "SimpleImputerRS" else 2] is True  # fitted


def test_a_refit_and_a_failed_fit_replace_the_categories_as_the_record():
    imp = fit("SimpleImputerRS", {"encoding": "label"}, FIT)
    fitted = imp.__getstate__()
    with pytest.raises(ValueError):
        imp.fit(one_column("nan", "NaN"))  # all missing: refused
    assert imp.__getstate__() == fitted
    imp.fit(np.array([[1.0], [NAN]]))  # no text column: no categories
    assert split_categories(imp.__getstate__())[1] is None
    # The mean 1.0 read as a code of this call's own: "b".
    assert transform(imp, one_column("b", "a", "a", "nan"))["s"].tolist() == ["b", "a", "a", "b"]


def categories_bytes(cols, to_code, to_text):
    """The categories after a record: the tag, then the optional EncodingInfo."""
    return CATEGORIES_TAG + encoding_info_bytes(cols, to_text, to_code)


def damaged(state, how):
    record, (cols, to_code, to_text) = split_categories(state)
    if how == "cut":
        return state[:-3]
    if how == "tag byte":
        return record + CATEGORIES_TAG + b"\x02"
    if how == "codes":
        # One text's code moved past the others: no label encoding.
        text, code = next((t, c) for t, c in to_code[1].items() if c is not None)
        to_code[1][text] = 1000
        to_text[1][1000] = to_text[1].pop(code)
        return record + categories_bytes(cols, to_code, to_text)
    if how == "foreign columns":
        return record + categories_bytes([3], {3: to_code[1]}, {3: to_text[1]})
    raise AssertionError(how)


@pytest.mark.parametrize("how, text", [
    ("cut", "io error: "),
    ("tag byte", "tag for enum is not valid, found 2"),
    ("codes", "invalid fitted categories: column 1 is not a label encoding"),
    ("foreign columns", "invalid fitted categories: column 3 is not a column of the state"),
])
def test_damaged_categories_are_refused_and_change_nothing(how, text):
    fit_rows, _ = split_table()
    imp = fit("SimpleImputerRS", {"encoding": "label"}, fit_rows)
    before = imp.__getstate__()
    with pytest.raises(ValueError) as info:
        imp.__setstate__(damaged(before, how))
    assert str(info.value) == f"failed to unpickle SimpleImputer: {text}"
    assert imp.__getstate__() == before


def test_other_trailing_bytes_are_ignored_as_before():
    imp = fit("SimpleImputerRS", {"encoding": "label"}, FIT)
    record, _ = split_categories(imp.__getstate__())
    for tail in (b"\x00", CATEGORIES_TAG[:-1], b"x" * 40):
        other = tesmo.SimpleImputerRS()
        other.__setstate__(record + tail)
        assert other.__getstate__() == record
