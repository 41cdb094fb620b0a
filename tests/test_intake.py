"""Table intake: which tables are accepted, the float64 road, the object road
(numeric and text columns, label codes) and its failures.

Reached through Encoder.encode, which converts with label encoding and hands
the matrix back as float64 codes, and Encoder.decode, which shows the texts a
column was read as. Conversions without an encoding are reached through an
imputer built without one."""

import contextlib
import datetime
import decimal
import io
import json
import sys

import numpy as np
import pandas as pd
import pytest

import dravik
from child import run_child
from helpers import codes_of, column, parse_state, raises_internal
from tesmo import tesmo

NEED_ENCODING = "Provide a way to encode String!"


def assert_same_cells(got, expected):
    assert got.dtype == np.float64
    assert got.shape == expected.shape
    np.testing.assert_array_equal(got, expected)  # NaN == NaN here


def texts_of(encoder, obj, j=0):
    """The texts column j was read as: encode, then decode the codes."""
    table, cols = encoder.encode(obj)
    assert j in cols
    decoded = encoder.decode(table)
    return list(np.asarray(decoded, dtype=object)[:, j]), codes_of(table, j)


# --- kind of table ---------------------------------------------------------------------


class ndarray(np.ndarray):  # noqa: N801 - a subclass under NumPy's own class name
    pass


class Grid(np.ndarray):
    pass


def float_array_named_frame():
    """A two-dimensional float64 array whose class is named DataFrame."""

    class DataFrame(np.ndarray):
        columns = property(lambda self: [f"c{j}" for j in range(self.shape[1])])
        values = property(lambda self: self.view(np.ndarray))

    return np.array([[1.0, 2.0], [3.0, np.nan]]).view(DataFrame)


@pytest.mark.parametrize(
    "obj, name",
    [
        ([[1.0, 2.0]], "list"),
        (((1.0,),), "tuple"),
        (None, "NoneType"),
        (pd.Series([1.0, 2.0]), "Series"),
        (np.zeros((2, 2)).view(Grid), "Grid"),  # a NumPy subclass under another name
        (np.float64(1.0), "float64"),
    ],
)
def test_refusal_names_the_class_on_the_process_stdout(encoder, capfd, obj, name):
    capfd.readouterr()
    python_stdout = io.StringIO()
    with contextlib.redirect_stdout(python_stdout), pytest.raises(TypeError) as info:
        encoder.encode(obj)
    assert str(info.value) == (
        f"Unsupported type: '{name}'. Supported types are: numpy.ndarray, pandas.DataFrame"
    )
    # The line goes to file descriptor 1, under any redirection of sys.stdout.
    assert capfd.readouterr().out == name + "\n"
    assert python_stdout.getvalue() == ""


def test_class_name_alone_decides(encoder, capfd):
    # A subclass named like NumPy's array is taken; a non-array named
    # "DataFrame" is read through columns/shape/values.
    sub = np.arange(4.0).reshape(2, 2).view(ndarray)
    table, cols = encoder.encode(sub)
    assert cols is None and type(table) is np.ndarray

    class DataFrame:
        columns = ["a"]
        shape = (2, 1)
        values = np.array([["x"], ["y"]], dtype=object)

    table, cols = encoder.encode(DataFrame())
    assert isinstance(table, pd.DataFrame) and list(table.columns) == ["a"]
    assert cols == [0] and codes_of(table) == [0.0, 1.0]
    assert capfd.readouterr().out == ""

    # Read as a DataFrame even when it is a float64 array: the object road,
    # which always yields a record.
    table, cols = encoder.encode(float_array_named_frame())
    assert isinstance(table, pd.DataFrame) and list(table.columns) == ["c0", "c1"]
    assert cols == []
    assert_same_cells(table.to_numpy(), np.array([[1.0, 2.0], [3.0, np.nan]]))


# --- the float64 road ----------------------------------------------------------------


def _unaligned(values):
    raw = np.zeros(values.size * 8 + 1, dtype=np.uint8)
    arr = np.frombuffer(raw.data, dtype=np.float64, count=values.size, offset=1)
    arr = arr.reshape(values.shape)
    arr[...] = values
    assert not arr.flags.aligned
    return arr


def _memmap(tmp_path, values):
    mm = np.memmap(tmp_path / "cells.bin", dtype=np.float64, mode="w+", shape=values.shape)
    mm[...] = values
    return mm


BASE = np.array([[1.5, np.nan, -2.0], [0.0, 4.0, np.inf], [7.0, -0.0, 1e300]])


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda tmp: BASE.copy(), id="row-major"),
        pytest.param(lambda tmp: np.asfortranarray(BASE), id="column-major"),
        pytest.param(lambda tmp: BASE[::-1, ::-1], id="reversed"),
        pytest.param(lambda tmp: np.tile(BASE, (2, 2))[::2, ::2], id="strided"),
        pytest.param(lambda tmp: BASE[:, 1:2], id="one-column-slice"),
        pytest.param(lambda tmp: _unaligned(BASE), id="unaligned"),
        pytest.param(lambda tmp: _unaligned(np.asfortranarray(BASE).T).T, id="unaligned-F"),
        pytest.param(lambda tmp: _memmap(tmp, BASE), id="memmap"),
        pytest.param(lambda tmp: np.broadcast_to(BASE[1], (4, 3)), id="broadcast"),
        pytest.param(
            lambda tmp: np.lib.stride_tricks.as_strided(BASE.ravel(), (3, 3), (16, 8)),
            id="overlapping",
        ),
        pytest.param(lambda tmp: np.zeros((0, 3)), id="no-rows"),
        pytest.param(lambda tmp: np.zeros((4, 0)), id="no-columns"),
    ],
)
def test_float64_matrix_is_taken_unchanged(encoder, tmp_path, make):
    arr = make(tmp_path)
    expected = np.array(arr)
    table, cols = encoder.encode(arr)
    assert cols is None  # no EncodingInfo on this road
    assert type(table) is np.ndarray
    assert_same_cells(table, expected)
    assert not np.shares_memory(table, arr)
    np.testing.assert_array_equal(arr, expected)  # input untouched


def test_views_that_repeat_cells_are_copied_and_fail_at_once():
    # Far more virtual cells than memory: the copy cannot be made, and must be
    # refused at once rather than read in place cell by cell.
    out = run_child(
        """
        import json, time
        import numpy as np, dravik
        from numpy.lib.stride_tricks import as_strided
        from tesmo import tesmo
        views = {
            "broadcast": np.broadcast_to(np.float64(1.0), (2**20, 2**20)),
            "overlapping": as_strided(np.zeros(2**21), (2**20, 2**20), (8, 8)),
        }
        calls = {
            "fit": lambda x: tesmo.SimpleImputerRS().fit(x),
            "fit_transform": lambda x: tesmo.SimpleImputerRS().fit_transform(x),
            "constant": lambda x: tesmo.ConstantImputerRS().fit(x),
            "encode": lambda x: dravik.Encoder().encode(x),
            "raise_if_nan_col": tesmo.raise_if_nan_col,
        }
        got = {}
        for vname, view in views.items():
            for cname, call in calls.items():
                start = time.perf_counter()
                try:
                    call(view)
                    outcome = "returned"
                except BaseException as e:
                    outcome = type(e).__name__
                got[vname + " " + cname] = [outcome, time.perf_counter() - start < 5]
        print(json.dumps(got))
        """
    )
    for case, (outcome, quick) in json.loads(out).items():
        assert (outcome, quick) == ("MemoryError", True), case


def test_float64_matrix_needs_no_encoding():
    x = np.array([[1.0, np.nan], [3.0, 4.0]])
    out = tesmo.SimpleImputerRS().fit_transform(x)
    assert out.dtype == np.float64 and out[0, 1] == 4.0


def test_non_native_float64_takes_the_object_road(encoder):
    arr = np.array([[1.0, 2.5]], dtype=">f8")
    table, cols = encoder.encode(arr)
    assert cols == []
    assert_same_cells(table, np.array([[1.0, 2.5]]))


# --- an encoding is required ------------------------------------------------------------


@pytest.mark.parametrize(
    "obj",
    [
        np.array([[1, 2]]),
        np.array([[True]]),
        np.array([[1.0]], dtype=np.float32),
        np.array([["a"]], dtype=object),
        np.array([1.0, 2.0]),  # not two-dimensional
        np.zeros((1, 1, 1)),
        pd.DataFrame({"a": [1.0]}),  # a DataFrame never takes the float64 road
        float_array_named_frame(),  # nor does a float64 array under that name
    ],
    ids=["int64", "bool", "float32", "object", "1-d", "3-d", "frame", "array-named-frame"],
)
def test_object_road_without_encoding_is_refused(obj):
    with pytest.raises(Exception) as info:
        tesmo.SimpleImputerRS().fit(obj)
    assert type(info.value) is Exception
    assert str(info.value) == NEED_ENCODING


def test_label_error_comes_before_the_encoding_check():
    df = pd.DataFrame([[1.0, 2.0]], columns=["a", 1])
    with pytest.raises(TypeError, match="integer"):
        tesmo.SimpleImputerRS().fit(df)


@pytest.mark.parametrize("obj", [np.array([1.0, 2.0]), np.zeros((2, 2, 2)), np.array(1.0)])
def test_not_two_dimensional_with_encoding_is_internal(encoder, obj):
    with raises_internal("shape"):
        encoder.encode(obj)


# --- DataFrame labels -------------------------------------------------------------------


@pytest.mark.parametrize(
    "columns, labels",
    [
        (None, ["0", "1", "2"]),
        ([-1, 0, 9223372036854775807], ["-1", "0", "9223372036854775807"]),
        (["x", "y", "z"], ["x", "y", "z"]),
        (["é", "", "a b"], ["é", "", "a b"]),
    ],
)
def test_frame_labels(encoder, columns, labels):
    df = pd.DataFrame(np.ones((2, 3)), columns=columns, index=[10, 20])
    table, cols = encoder.encode(df)
    assert list(table.columns) == labels
    assert list(table.index) == [0, 1]
    assert cols == []


@pytest.mark.parametrize(
    "columns, error",
    [
        (["a", 1], TypeError),
        ([1.5, 2.5], TypeError),
        ([2**63, 1], OverflowError),
        ([-(2**63) - 1, 1], OverflowError),
    ],
)
def test_frame_labels_that_are_not_int64(encoder, columns, error):
    df = pd.DataFrame([[1.0, 2.0]], columns=columns)
    with pytest.raises(error):
        encoder.encode(df)


# The list that tolist() returns is changed by an item's own integer conversion.
# The labels are those of the list as returned, and the call then goes on to
# fail where it would for such a frame (no readable `values`, no encoding).
SHRINKING_LABELS = """
import json
import numpy as np, dravik
from tesmo import tesmo

class ClearsTheList:
    def __index__(self):
        labels.clear()
        return POSITION

def frame(values=None):
    global labels
    labels = [ClearsTheList() if k == POSITION else k for k in range(WIDTH)]

    class Cols:
        def tolist(self):
            return labels

    class DataFrame:
        columns = Cols()
        shape = (1, WIDTH)

    DataFrame.values = values
    return DataFrame()

def fitted(cls):
    return cls().fit(np.ones((1, WIDTH)))

calls = {
    "encode": lambda df: dravik.Encoder().encode(df),
    "raise_if_nan_col": tesmo.raise_if_nan_col,
    "simple fit": lambda df: tesmo.SimpleImputerRS().fit(df),
    "simple fit_transform": lambda df: tesmo.SimpleImputerRS().fit_transform(df),
    "simple transform": lambda df: fitted(tesmo.SimpleImputerRS).transform(df),
    "constant fit": lambda df: tesmo.ConstantImputerRS().fit(df),
    "constant fit_transform": lambda df: tesmo.ConstantImputerRS().fit_transform(df),
    "constant transform": lambda df: fitted(tesmo.ConstantImputerRS).transform(df),
}
got = {}
for name, call in calls.items():
    try:
        call(frame())
        got[name] = "returned"
    except BaseException as e:
        got[name] = [type(e).__name__, isinstance(e, Exception), str(e)]
table, _ = dravik.Encoder().encode(frame(np.arange(WIDTH, dtype=object).reshape(1, WIDTH)))
got["labels"] = list(table.columns)
print(json.dumps(got))
"""


@pytest.mark.parametrize("position, width", [(0, 3), (1, 4)])
def test_labels_survive_an_item_that_clears_the_list(position, width):
    out = run_child(f"POSITION = {position}\nWIDTH = {width}\n" + SHRINKING_LABELS)
    got = json.loads(out)
    assert got.pop("labels") == [str(k) for k in range(width)]
    unreadable = ["InternalFailure", False, "cant read cell (0, 0): TypeError: "
                  "'NoneType' object is not subscriptable"]
    need = ["Exception", True, NEED_ENCODING]
    assert got == {
        "encode": unreadable,
        "raise_if_nan_col": unreadable,
        "simple fit": need,
        "simple fit_transform": need,
        "simple transform": need,
        "constant fit": need,
        "constant fit_transform": need,
        "constant transform": need,
    }


def test_frame_attribute_errors_pass_unchanged(encoder):
    class DataFrame:
        @property
        def columns(self):
            raise KeyError("no columns here")

    with pytest.raises(KeyError, match="no columns here"):
        encoder.encode(DataFrame())


@pytest.mark.parametrize(
    "df, shape, labels",
    [
        (pd.DataFrame({"a": [], "b": []}), (0, 2), ["a", "b"]),
        (pd.DataFrame(index=range(3)), (3, 0), []),
    ],
    ids=["no-rows", "no-columns"],
)
def test_empty_frames(encoder, df, shape, labels):
    table, cols = encoder.encode(df)
    assert table.shape == shape
    assert list(table.columns) == labels
    assert cols == []


# --- the object road: numeric columns ----------------------------------------------------


@pytest.mark.parametrize(
    "arr, expected",
    [
        (np.array([[1, -2], [3, 4]], dtype=np.int8), [[1.0, -2.0], [3.0, 4.0]]),
        (np.array([[2**64 - 1]], dtype=np.uint64), [[float(2**64 - 1)]]),
        (np.array([[2**63 - 1]], dtype=np.int64), [[float(2**63 - 1)]]),
        (np.array([[True, False]]), [[1.0, 0.0]]),
        (np.array([[0.1, np.nan]], dtype=np.float32), [[float(np.float32(0.1)), np.nan]]),
        (np.array([[0.5]], dtype=np.float16), [[0.5]]),
        (np.array([[3]], dtype=">i4"), [[3.0]]),
        (np.arange(12).reshape(3, 4)[::2, 1::2], [[1.0, 3.0], [9.0, 11.0]]),
        (np.asfortranarray(np.arange(6).reshape(2, 3)), [[0.0, 1.0, 2.0], [3.0, 4.0, 5.0]]),
    ],
    ids=["int8", "uint64-max", "int64-max", "bool", "float32", "float16", "big-endian",
         "strided", "fortran"],
)
def test_numeric_arrays_become_floats(encoder, arr, expected):
    table, cols = encoder.encode(arr)
    assert cols == []
    assert_same_cells(table, np.array(expected))


def _distinct_values(dtype):
    """Cells that tell the element types apart: 255 is no boolean, -1 no
    unsigned value, and 64-bit integers above 2**53 must round as Python's
    float(int) does (ties to even)."""
    if dtype == np.bool_:
        return np.array([[2, 0, 1]], dtype=np.uint8).view(np.bool_)  # any nonzero byte is True
    if dtype.kind == "f":
        info = np.finfo(dtype)
        return np.array([[info.max, -info.tiny, 0.1]], dtype=dtype)
    info = np.iinfo(dtype)
    cells = [info.max, info.min, info.max // 3]
    if dtype.itemsize == 8:
        cells += [2**53 + 1, 2**53 + 3, info.max - 1024, info.max - 1023]
    return np.array([cells], dtype=dtype)


@pytest.mark.parametrize("char", list("?bBhHiIlLqQfd"))
def test_each_element_type_reads_as_python_float(char):
    dtype = np.dtype(char)
    arr = _distinct_values(dtype)
    expected = np.array([[float(v) for v in row] for row in arr.tolist()])

    class DataFrame:  # float64 too reaches the element-type switch this way
        columns = [f"c{j}" for j in range(arr.shape[1])]
        shape = arr.shape
        values = arr

    for obj in (arr, DataFrame()):
        table, cols = dravik.Encoder().encode(obj)
        assert cols == (None if obj is arr and char == "d" else [])
        assert_same_cells(np.asarray(table, dtype=np.float64), expected)


def test_uint8_through_an_imputer_keeps_its_values():
    out = tesmo.SimpleImputerRS(encoding="label").fit_transform(
        np.array([[255, 7], [128, 0]], dtype=np.uint8)
    )
    assert out.tolist() == [[255.0, 7.0], [128.0, 0.0]]


def test_numeric_object_cells_stay_numbers(encoder):
    arr = np.empty((6, 1), dtype=object)
    cells = [1.5, 2, True, np.int32(7), decimal.Decimal("2.25"), float("nan")]
    for i, c in enumerate(cells):
        arr[i, 0] = c
    table, cols = encoder.encode(arr)
    assert cols == []
    assert codes_of(table) == [1.5, 2.0, 1.0, 7.0, 2.25, None]


def test_memmap_of_ints(encoder, tmp_path):
    mm = np.memmap(tmp_path / "ints.bin", dtype=np.int32, mode="w+", shape=(2, 2))
    mm[...] = [[1, 2], [3, 4]]
    table, cols = encoder.encode(mm)
    assert cols == []
    assert_same_cells(table, np.array([[1.0, 2.0], [3.0, 4.0]]))


def test_item_access_of_a_subclass_is_honoured(encoder):
    class ndarray(np.ndarray):  # noqa: N801
        def __getitem__(self, key):
            value = super().__getitem__(key)
            return value * 10 if isinstance(key, tuple) else value

    arr = np.array([[1, 2], [3, 4]]).view(ndarray)
    table, _ = encoder.encode(arr)
    assert_same_cells(table, np.array([[10.0, 20.0], [30.0, 40.0]]))


def test_frame_values_are_the_cells(encoder):
    df = pd.DataFrame({"n": [1, 2, 3], "f": [0.5, np.nan, 2.0], "b": [True, False, True]})
    table, cols = encoder.encode(df)
    assert cols == []
    assert list(table.columns) == ["n", "f", "b"]
    assert_same_cells(table.to_numpy(), np.array([[1, 0.5, 1], [2, np.nan, 0], [3, 2.0, 1]]))


# --- the object road: text columns ------------------------------------------------------


@pytest.mark.parametrize(
    "cells, texts, codes",
    [
        # numbers before the switch carry the shortest display, later ones str()
        ([1.0, "a", 1.0], ["1", "a", "1.0"], [0.0, 2.0, 1.0]),
        (["a", 1.0], ["a", "1.0"], [1.0, 0.0]),
        ([float("nan"), "b", float("nan")], ["NaN", "b", "NaN"], [None, 0.0, None]),
        ([None, 1], ["None", "1"], [1.0, 0.0]),
        ([1e20, "x"], ["100000000000000000000", "x"], [0.0, 1.0]),
        (["x", 1e20], ["x", "1e+20"], [1.0, 0.0]),
        ([float("inf"), float("-inf"), "x"], ["inf", "-inf", "x"], [1.0, 0.0, 2.0]),
        (["x", float("inf"), float("-inf")], ["x", "inf", "-inf"], [2.0, 1.0, 0.0]),
        ([2.5, 1e-7, -0.0, "q"], ["2.5", "0.0000001", "-0", "q"], [2.0, 1.0, 0.0, 3.0]),
        (["1.5", 1.5], ["1.5", "1.5"], [0.0, 0.0]),
        ([2**1100, 1], [str(2**1100), "1"], [1.0, 0.0]),
        ([True, "t"], ["1", "t"], [0.0, 1.0]),
        (["t", True], ["t", "True"], [1.0, 0.0]),
        (["a", pd.NA, "nan", "<NA>"], ["a", "NaN", "NaN", "NaN"], [0.0, None, None, None]),
        ([datetime.date(2020, 1, 2), 3], ["2020-01-02", "3"], [0.0, 1.0]),
    ],
)
def test_text_columns(encoder, cells, texts, codes):
    got_texts, got_codes = texts_of(encoder, column(*cells))
    assert got_codes == codes
    assert got_texts == texts


def test_lone_surrogate_reads_as_three_replacement_characters(encoder):
    texts, codes = texts_of(encoder, column("\ud800", "a"))
    assert texts == ["\ufffd" * 3, "a"]
    assert codes == [1.0, 0.0]


def test_str_subclass_and_objects_with_str(encoder):
    class Tag(str):
        pass

    class Thing:
        def __str__(self):
            return "thing"

    texts, _ = texts_of(encoder, column(Tag("tag"), Thing()))
    assert texts == ["tag", "thing"]


def test_text_and_numeric_columns_side_by_side(encoder):
    arr = np.array([["b", 1, "z"], ["a", 2.5, "z"], ["b", np.nan, "nan"]], dtype=object)
    table, cols = encoder.encode(arr)
    assert cols == [0, 2]
    assert table.dtype == np.float64 and table.flags.c_contiguous
    assert codes_of(table, 0) == [1.0, 0.0, 1.0]
    assert codes_of(table, 1) == [1.0, 2.5, None]
    assert codes_of(table, 2) == [0.0, 0.0, None]


def test_string_frame(encoder):
    df = pd.DataFrame(
        {
            "s": pd.Series(["b", None, "a"], dtype=object),
            "n": [1.0, 2.0, 3.0],
            "k": pd.array(["x", "y", None], dtype="string"),  # missing as pd.NA
        }
    )
    table, cols = encoder.encode(df)
    assert cols == [0, 2]
    assert codes_of(table.to_numpy(), 0) == [2.0, 0.0, 1.0]  # None is the category "None"
    assert codes_of(table.to_numpy(), 2) == [0.0, 1.0, None]


def test_many_columns_and_rows(encoder):
    rng = np.random.default_rng(0)
    words = np.array([f"w{i:03d}" for i in range(50)], dtype=object)
    picks = rng.integers(0, 50, size=(2000, 7))
    arr = words[picks]
    table, cols = encoder.encode(arr)
    assert cols == list(range(7))
    # codes are the ranks of the distinct words present in each column
    for j in range(7):
        present = sorted(set(arr[:, j]))
        expected = [float(present.index(w)) for w in arr[:, j]]
        assert codes_of(table, j) == expected


# --- the object road: pandas' and NumPy's missing values -------------------------------

NAT64 = np.datetime64("NaT")
TD_NAT = np.timedelta64("NaT")


@pytest.mark.parametrize(
    "cells, numbers",
    [
        ([1.0, pd.NA, 3], [1.0, None, 3.0]),
        ([pd.NA, pd.NaT, 2.5], [None, None, 2.5]),
        ([True, pd.NA, False], [1.0, None, 0.0]),
        ([np.timedelta64(5, "ns"), TD_NAT, NAT64], [5.0, None, None]),
        ([pd.NA, pd.NA], [None, None]),
    ],
)
def test_missing_values_keep_a_column_numeric(encoder, cells, numbers):
    table, cols = encoder.encode(column(*cells))
    assert cols == []
    assert codes_of(table) == numbers


@pytest.mark.parametrize(
    "cells, texts, codes",
    [
        # before the switch a missing value is a NaN number, after it the marker
        ([pd.NaT, "b", pd.NaT, NAT64, TD_NAT, pd.NA], ["NaN", "b"] + ["NaN"] * 4,
         [None, 0.0, None, None, None, None]),
        ([datetime.datetime(2020, 1, 2), pd.NaT, pd.Timestamp("2021-03-04")],
         ["2020-01-02 00:00:00", "NaN", "2021-03-04 00:00:00"], [0.0, None, 1.0]),
        # None is no missing value, and texts that look like one are texts
        (["a", None, "NaT", pd.NA], ["a", "None", "NaT", "NaN"], [2.0, 1.0, 0.0, None]),
    ],
)
def test_missing_values_in_text_columns(encoder, cells, texts, codes):
    got_texts, got_codes = texts_of(encoder, column(*cells))
    assert got_codes == codes
    assert got_texts == texts


def test_missing_value_markers_in_the_record(encoder):
    # All of pandas' and NumPy's missing values stand for one marker, "<NA>",
    # which has no code, as before the switch NaN shows as "NaN".
    encoder.encode(column(pd.NA, "a", pd.NaT, NAT64, TD_NAT, float("nan")))
    ((_, to_code, _), _), _ = parse_state(encoder.__getstate__())
    assert to_code == {0: {"NaN": None, "a": 0, "<NA>": None, "nan": None}}


def test_datetime_array_with_nat(encoder):
    arr = np.array([["2020-01-01", "NaT"], ["NaT", "2020-01-02"]], dtype="datetime64[D]")
    table, cols = encoder.encode(arr)
    assert cols == [0, 1]
    assert codes_of(table, 0) == [0.0, None]
    assert codes_of(table, 1) == [None, 0.0]


@pytest.mark.parametrize(
    "make",
    [
        # one nullable column alone (pandas' `values` is float64) or beside text
        lambda: pd.DataFrame({"x": pd.array([1, None, 3], dtype="Int64")}),
        lambda: pd.DataFrame({"x": pd.array([1, None, 3], dtype="Int64"), "s": ["a", "b", "a"]}),
        lambda: pd.DataFrame({"x": pd.array([None, 1.0, 3.0], dtype="Float64"), "s": ["a"] * 3}),
        lambda: pd.DataFrame({"x": pd.array([True, None, False], dtype="boolean"), "s": ["a"] * 3}),
    ],
)
def test_nullable_columns_are_imputed_as_numbers(make):
    df = make()
    out = tesmo.SimpleImputerRS(encoding="label").fit_transform(df)
    assert out["x"].dtype == np.float64
    expected = df["x"].astype("Float64").fillna(df["x"].astype("Float64").mean()).to_numpy(float)
    np.testing.assert_array_equal(out["x"].to_numpy(), expected)


def test_datetime_gaps_are_filled_with_the_mode():
    dates = pd.to_datetime(["2020-01-01", None, "2020-01-01", "2020-01-02"])
    df = pd.DataFrame({"d": dates, "f": [1.0, 2.0, 3.0, 4.0]})
    out = tesmo.SimpleImputerRS(encoding="label").fit_transform(df)
    assert out["d"].tolist() == ["2020-01-01 00:00:00"] * 3 + ["2020-01-02 00:00:00"]


# --- the object road: failures -----------------------------------------------------------


class Unprintable:
    def __str__(self):
        raise RuntimeError("no text for you")


def test_str_failure_is_internal(encoder):
    with raises_internal("cant convert to str: ") as info:
        encoder.encode(column("a", Unprintable()))
    assert "no text for you" in str(info.value)


def make_fake(name, **attrs):
    return type(name, (), attrs)()


class ndarray_with_bad_cells:  # noqa: N801 - accepted under NumPy's class name
    shape = (2, 2)
    bad = {(0, 1), (1, 0)}

    def __getitem__(self, key):
        if key in self.bad:
            raise LookupError(f"bad cell {key}")
        assert type(key) is tuple and all(type(k) is int for k in key)
        return 1.0


ndarray_with_bad_cells.__name__ = "ndarray"


@pytest.mark.parametrize(
    "fake, match",
    [
        (make_fake("ndarray", shape=(2,)), "shape"),
        (make_fake("ndarray", shape=[2, 2]), "shape"),
        (make_fake("ndarray", shape=(2, -1)), "shape"),
        (make_fake("ndarray", shape=(2, 1.0)), "shape"),
        (make_fake("ndarray"), "shape"),
        (make_fake("DataFrame", columns=["a"], shape=(1, 1)), "values"),
        # column-major scan: of two failing cells, the lower column raises
        (ndarray_with_bad_cells(), "bad cell (1, 0)"),
    ],
    ids=["one-dim", "list-shape", "negative", "float-dim", "no-shape", "no-values", "cell"],
)
def test_unreadable_tables_are_internal(encoder, fake, match):
    with raises_internal(match):
        encoder.encode(fake)


def test_cells_lost_while_scanning_are_internal(encoder):
    # Python code run for one cell may shrink the array under the scan: the
    # cells it no longer has are unreadable, like any other.
    arr = np.empty((3, 1), dtype=object)

    class Shrinker:
        def __float__(self):
            arr.resize((1, 1), refcheck=False)
            return 1.0

    arr[:, 0] = [Shrinker(), "a", "b"]
    with raises_internal("(1, 0)"):
        encoder.encode(arr)


def test_class_changed_while_scanning_serves_the_later_cells(encoder):
    # A cell's conversion may give the array a class with an item access of
    # its own; the later cells are then read through it.
    class ndarray(np.ndarray):  # noqa: N801
        pass

    class Tens(np.ndarray):
        def __getitem__(self, key):
            value = super().__getitem__(key)
            return 10 * value if isinstance(key, tuple) else value

    class Switch:
        def __float__(self):
            arr.__class__ = Tens
            return 1.0

    arr = column(Switch(), 2.0, 3.0).view(ndarray)
    table, _ = encoder.encode(arr)
    assert codes_of(table) == [1.0, 20.0, 30.0]


def test_memmap_reshaped_by_an_import_hook_is_not_read_past_its_end():
    # Telling numpy.memmap apart imports numpy, which runs builtins.__import__:
    # the array's layout is looked at only after that.
    out = run_child(
        """
        import builtins, os, tempfile
        import numpy as np, dravik
        path = os.path.join(tempfile.mkdtemp(), "cells.bin")
        mm = np.memmap(path, dtype=np.int64, mode="w+", shape=(1 << 20, 1))
        mm[:] = 7

        class DataFrame:
            columns = ["a"]
            shape = (1 << 20, 1)
            values = mm

        real_import = builtins.__import__

        def hook(name, *args, **kwargs):
            if name == "numpy":
                builtins.__import__ = real_import
                mm.shape = (1 << 19, 2)
            return real_import(name, *args, **kwargs)

        builtins.__import__ = hook
        try:
            dravik.Encoder().encode(DataFrame())
        except BaseException as e:
            print(type(e).__name__, e)
        """
    )
    assert out.startswith("InternalFailure cant read cell (524288, 0): IndexError")


def test_failed_call_keeps_the_record_and_leaves_no_error(encoder):
    encoder.encode(column("a", "b"))
    with raises_internal():
        encoder.encode(column("a", Unprintable()))
    with pytest.raises(TypeError):
        encoder.encode([1])
    # the record of the first encode survives, and the interpreter is clean
    out = encoder.decode(np.array([[1.0], [0.0]]))
    assert list(out[:, 0]) == ["b", "a"]
    assert sys.exc_info() == (None, None, None)


def test_no_reference_leaks(encoder):
    words = [f"word-{i}" for i in range(4)]
    floats = [float(i) + 0.5 for i in range(4)]
    arr = np.empty((40, 3), dtype=object)
    for i in range(40):
        arr[i] = [words[i % 4], floats[i % 4], words[(i + 1) % 4] if i % 5 else floats[0]]
    df = pd.DataFrame(arr.copy(), columns=["a", "b", "c"])
    bad = column("x", Unprintable())
    watched = [arr, df, bad, *words, *floats]

    def run():
        for _ in range(50):
            table, _ = encoder.encode(arr)
            encoder.decode(table)
            encoder.encode(df)
            with raises_internal():
                encoder.encode(bad)

    run()  # warm caches
    before = [sys.getrefcount(o) for o in watched]
    run()
    assert [sys.getrefcount(o) for o in watched] == before
