"""Table output: the kind of table handed back, decoding of codes to strings,
and the failures for records that do not fit the table.

Reached through Encoder.encode (no record: numbers only) and Encoder.decode
(the record of the last encode, or one restored from crafted state bytes)."""

import gc
import sys
import warnings

import numpy as np
import pandas as pd
import pytest

import dravik
import tesmo
from helpers import encoding_info_bytes, raises_internal

NAN = float("nan")
U64_MAX = 2**64 - 1


def state_of(encoded_cols, code_to_string, string_to_code=None):
    """Encoder state bytes for a record taken as it stands (nothing checks
    that the maps agree with the listed columns)."""
    info = encoding_info_bytes(encoded_cols, code_to_string, string_to_code)
    return info + b"\x00\x00\x00\x00"


def restored(encoded_cols, code_to_string):
    enc = dravik.Encoder()
    enc.__setstate__(state_of(encoded_cols, code_to_string))
    return enc


def cells(table):
    return np.asarray(table, dtype=object).tolist()


# --- kinds of result -----------------------------------------------------------------


def test_float64_comes_back_as_float64_in_its_memory_order(encoder):
    c = np.array([[1.0, NAN], [-0.0, np.inf]])
    out, _ = encoder.encode(c)
    assert out.dtype == np.float64 and out.flags.c_contiguous
    np.testing.assert_array_equal(out, c)

    f = np.asfortranarray(c)
    out, _ = encoder.encode(f)
    assert out.flags.f_contiguous and not out.flags.c_contiguous
    np.testing.assert_array_equal(out, c)

    strided = np.arange(24.0).reshape(4, 6)[::2, ::3]
    out, _ = encoder.encode(strided)
    assert out.flags.c_contiguous
    np.testing.assert_array_equal(out, strided)


def test_decode_with_an_empty_record_gives_python_floats(encoder):
    ints = np.array([[1, 2], [3, 4]])
    _, cols = encoder.encode(ints)
    assert cols == []
    out = encoder.decode(ints)
    assert out.dtype == object and out.shape == (2, 2)
    assert cells(out) == [[1.0, 2.0], [3.0, 4.0]]
    assert all(type(v) is float for row in cells(out) for v in row)


def test_decode_without_a_record_gives_float64(encoder):
    out = encoder.decode(np.array([[1, 2]]))
    assert out.dtype == np.float64
    encoder.encode(np.zeros((1, 2)))  # a float64 encode leaves no record either
    out = encoder.decode(np.array([[1, 2]]))
    assert out.dtype == np.float64


def test_numpy_decode_keeps_other_columns_as_floats(encoder):
    arr = np.array([[1.0, "a"], [2.0, "b"], [NAN, "NaN"]], dtype=object)
    table, cols = encoder.encode(arr)
    assert cols == [1]
    out = encoder.decode(table)
    got = cells(out)
    assert [row[1] for row in got] == ["a", "b", "NaN"]
    assert [type(row[0]) for row in got] == [float] * 3
    assert got[0][0] == 1.0 and np.isnan(got[2][0])


# --- codes of cells ----------------------------------------------------------------------

ABC = {0: "a", 1: "b", 2: "c"}
VALUES = [1.7, -0.4, -3.0, 99.0, NAN, 2.0, 0.999, np.inf, -np.inf, 1e30]
AS_NUMPY = ["b", "a", "a", "NaN", "NaN", "c", "a", "NaN", "a", "NaN"]


def test_numpy_decoding_of_codes():
    enc = restored([0], {0: ABC})
    out = enc.decode(np.array(VALUES).reshape(-1, 1))
    assert [row[0] for row in cells(out)] == AS_NUMPY


@pytest.mark.parametrize(
    "layout",
    [np.ascontiguousarray, np.asfortranarray, lambda a: np.repeat(a, 2, axis=1)[:, ::2]],
    ids=["row-major", "column-major", "strided"],
)
def test_numpy_decoding_in_every_memory_order(layout):
    enc = restored([1], {1: ABC})
    table = layout(np.array([[5.0, 2.0, 7.0], [6.0, NAN, 8.0], [9.0, 0.0, 1.0]]))
    out = enc.decode(table)
    assert cells(out) == [[5.0, "c", 7.0], [6.0, "NaN", 8.0], [9.0, "a", 1.0]]
    assert all(type(row[j]) is float for row in cells(out) for j in (0, 2))


def test_frame_decoding_of_codes():
    enc = restored([0], {0: ABC})
    df = pd.DataFrame({"s": VALUES, "n": VALUES})
    out = enc.decode(df)
    assert list(out["s"]) == [None if v == "NaN" else v for v in AS_NUMPY]
    assert out["n"].dtype == np.float64
    np.testing.assert_array_equal(out["n"].to_numpy(), np.array(VALUES))


def test_codes_saturate_at_the_top_of_the_unsigned_range():
    enc = restored([0], {0: {0: "zero", U64_MAX: "top", 2**63: "half"}})
    values = [np.inf, 1e30, 2.0**64, 2.0**63, -1.0, 5.0]
    out = enc.decode(np.array(values).reshape(-1, 1))
    assert [row[0] for row in cells(out)] == ["top", "top", "top", "half", "zero", "NaN"]


def test_encode_then_decode_round_trip(encoder):
    arr = np.array([["x", 1], ["y", 2], ["nan", 3], ["x", 4]], dtype=object)
    table, cols = encoder.encode(arr)
    assert cols == [0]
    assert cells(encoder.decode(table)) == [["x", 1.0], ["y", 2.0], ["NaN", 3.0], ["x", 4.0]]


# --- DataFrame results -------------------------------------------------------------------


def test_frame_result_has_string_labels_new_index_and_object_only_where_encoded(encoder):
    df = pd.DataFrame(
        {0: [1.0, 2.0, 3.0], 1: pd.Series(["u", None, "v"], dtype=object), 2: [7, 8, 9]}
    ).set_axis([30, 10, 20])
    table, cols = encoder.encode(df)
    assert cols == [1]
    assert list(table.columns) == ["0", "1", "2"]
    assert list(table.index) == [0, 1, 2]
    assert list(table.dtypes) == [np.float64] * 3

    out = encoder.decode(table)
    assert list(out.columns) == ["0", "1", "2"]
    assert list(out.index) == [0, 1, 2]
    assert [str(t) for t in out.dtypes] == ["float64", "object", "float64"]
    assert list(out["1"]) == ["u", "None", "v"]  # None became the category "None"
    assert list(out["2"]) == [7.0, 8.0, 9.0]


def test_frame_missing_codes_decode_to_none(encoder):
    df = pd.DataFrame({"s": pd.Series(["a", "NaN", "<NA>", "b"], dtype=object)})
    table, _ = encoder.encode(df)
    out = encoder.decode(table)
    assert list(out["s"]) == ["a", None, None, "b"]


def frame(columns, labels=None):
    """A frame of float64 and object columns, as every DataFrame result is built."""
    out = pd.DataFrame(
        {j: pd.Series(v, dtype=float if all(isinstance(c, float) for c in v) else object)
         for j, v in enumerate(columns)}
    )
    out.columns = list(labels)
    return out


@pytest.mark.parametrize(
    "codes, code_to_string, labels, expected",
    [
        (
            {"n": [1.5, NAN, -2.0, 0.0], "s": [2.0, NAN, 0.7, 99.0], "t": [0.0, 1.0, 0.0, 1.0]},
            {1: ABC, 2: {0: "x", 1: "y"}},
            ["n", "s", "t"],
            [[1.5, NAN, -2.0, 0.0], ["c", None, "a", None], ["x", "y", "x", "y"]],
        ),
        (  # every column encoded, the labels non-ASCII
            {"é": [0.0, 1.0], "日本": [1.0, NAN]},
            {0: {0: "", 1: "b"}, 1: ABC},
            ["é", "日本"],
            [["", "b"], ["b", None]],
        ),
        (  # a repeated label keeps each column its own
            {"a": [1.0, 2.0], "b": [0.0, 1.0]},
            {1: ABC},
            ["a", "a"],
            [[1.0, 2.0], ["a", "b"]],
        ),
        (  # integer labels come back as text
            {0: [0.0, 2.0], 1: [3.0, 4.0]},
            {0: ABC},
            ["0", "1"],
            [["a", "c"], [3.0, 4.0]],
        ),
    ],
    ids=["mixed", "all-encoded", "repeated-label", "integer-labels"],
)
def test_frame_result_column_by_column(codes, code_to_string, labels, expected):
    enc = restored(sorted(code_to_string), code_to_string)
    table = pd.DataFrame({k: pd.Series(v, dtype=float) for k, v in codes.items()})
    if labels == ["a", "a"]:
        table.columns = labels
    table.index = range(10, 10 + len(table))
    out = enc.decode(table)
    pd.testing.assert_frame_equal(out, frame(expected, labels), check_index_type=True,
                                  check_column_type=True, check_exact=True)
    assert out.columns.tolist() == labels


def test_frame_cells_of_one_code_share_one_string():
    enc = restored([0], {0: ABC})
    out = enc.decode(pd.DataFrame({"s": [1.0, 2.0, 1.0, 1.2]}))
    s = out["s"].tolist()
    assert s == ["b", "c", "b", "b"] and s[0] is s[2] is s[3]


# Few strings beside the rows (references counted per string) and nearly one
# string per row (references taken per cell).
@pytest.mark.parametrize("distinct", [100, 30_000])
def test_long_frame_decodes_every_row_block_and_holds_one_reference_per_cell(distinct):
    # Enough rows for the columns to be written in several blocks; codes
    # 0..distinct-1 plus missing cells and codes without a string, spread over
    # every block.
    rows = 50_000
    codes = np.arange(rows, dtype=np.float64) % (distinct + 3)
    codes[codes == distinct + 1] = NAN
    texts = {k: f"t{k:03d}" for k in range(distinct)}
    enc = restored([1], {1: texts})
    numbers = np.linspace(-1.0, 1.0, rows)
    out = enc.decode(pd.DataFrame({"x": numbers, "s": codes, "y": -numbers}))
    expected = [None if np.isnan(c) else texts.get(int(c)) for c in codes]
    assert out["s"].tolist() == expected
    np.testing.assert_array_equal(out["x"].to_numpy(), numbers)
    np.testing.assert_array_equal(out["y"].to_numpy(), -numbers)
    first = out["s"].iloc[0]  # "t000"
    held = sys.getrefcount(first)
    assert expected.count("t000") <= held <= expected.count("t000") + 8
    del out
    gc.collect()
    assert sys.getrefcount(first) <= 3


@pytest.mark.parametrize("kind", [np.zeros, lambda shape: pd.DataFrame(np.zeros(shape))],
                         ids=["numpy", "frame"])
def test_decoded_strings_are_released_with_the_result(kind):
    enc = restored([0], {0: {0: "a longer category"}})
    out = enc.decode(kind((1000, 1)))
    text = np.asarray(out, dtype=object)[0, 0]
    assert text == "a longer category"
    del out
    gc.collect()
    assert sys.getrefcount(text) == 2  # `text` and the call's argument


# pandas 2.x guesses chained assignment from reference counts, which a frame
# that only C code holds can fool; each mode of copy-on-write guesses apart.
COW_MODES = [False, True, "warn"] if pd.__version__.startswith("2.") else [None]


@pytest.mark.parametrize("cow", COW_MODES, ids=str)
def test_frame_results_raise_no_warning(cow):
    df = pd.DataFrame({"x": [1.0, None, 3.0], "city": ["Lyon", "nan", "Lyon"], "n": [1, 2, 3]})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        # the constant imputer's own notice about encodings is not the point here
        warnings.filterwarnings("ignore", '"Encoding Parameter', UserWarning)
        if cow is not None:
            pd.set_option("mode.copy_on_write", cow)
        try:
            imputed = tesmo.SimpleImputerRS(encoding="label").fit_transform(df)
            again = tesmo.SimpleImputerRS(encoding="label").fit(df).transform(df)
            constant = tesmo.ConstantImputerRS(value=0.0, encoding="label").fit_transform(df)
            enc = dravik.Encoder()
            codes, _ = enc.encode(df)
            decoded = enc.decode(codes)
        finally:
            if cow is not None:
                pd.reset_option("mode.copy_on_write")
    filled = frame([[1.0, 2.0, 3.0], ["Lyon", "Lyon", "Lyon"], [1.0, 2.0, 3.0]], df.columns)
    pd.testing.assert_frame_equal(imputed, filled, check_index_type=True)
    pd.testing.assert_frame_equal(again, filled, check_index_type=True)
    pd.testing.assert_frame_equal(
        constant, frame([[1.0, 0.0, 3.0], ["Lyon", "Lyon", "Lyon"], [1.0, 2.0, 3.0]], df.columns))
    pd.testing.assert_frame_equal(
        decoded, frame([[1.0, NAN, 3.0], ["Lyon", None, "Lyon"], [1.0, 2.0, 3.0]], df.columns))


# --- zero rows ---------------------------------------------------------------------------


def test_zero_rows(encoder):
    encoder.encode(np.array([[1.0, "a"]], dtype=object))
    out = encoder.decode(np.zeros((0, 2)))
    assert out.dtype == object and out.shape == (0, 2)

    encoder.encode(pd.DataFrame({"p": [1.0], "q": pd.Series(["a"], dtype=object)}))
    out = encoder.decode(pd.DataFrame({"p": [], "q": []}))
    assert isinstance(out, pd.DataFrame)
    assert out.shape == (0, 2) and list(out.columns) == ["p", "q"]
    assert [str(t) for t in out.dtypes] == ["float64", "object"]
    assert isinstance(out.index, pd.RangeIndex) and len(out.index) == 0


# --- records that do not fit the table ------------------------------------------------


@pytest.mark.parametrize(
    "table",
    [
        np.zeros((2, 1)),
        np.zeros((0, 1)),  # looked up even without rows
        pd.DataFrame({"a": [1.0, 2.0]}),
        pd.DataFrame({"a": []}),
    ],
    ids=["numpy", "numpy-no-rows", "frame", "frame-no-rows"],
)
def test_listed_column_without_a_map(table):
    enc = dravik.Encoder()
    enc.__setstate__(state_of([0], {}, {}))
    with raises_internal("no entry found for key"):
        enc.decode(table)


@pytest.mark.parametrize(
    "table",
    [np.zeros((2, 1)), pd.DataFrame({"a": [1.0, 2.0]}), pd.DataFrame({"a": []})],
    ids=["numpy", "frame", "frame-no-rows"],
)
def test_narrower_table_than_encoded(encoder, table):
    encoder.encode(np.array([[1.0, "a"], [2.0, "b"]], dtype=object))
    with raises_internal():
        encoder.decode(table)


def test_narrower_numpy_table_without_rows_passes(encoder):
    encoder.encode(np.array([[1.0, "a"]], dtype=object))
    out = encoder.decode(np.zeros((0, 1)))
    assert out.dtype == object and out.shape == (0, 1)


def test_decoded_strings_beyond_ascii():
    enc = restored([1], {1: {0: "é", 1: "日本", 2: ""}})
    out = enc.decode(np.array([[5.0, 0.0], [6.0, 1.0], [7.0, 2.0]]))
    assert cells(out) == [[5.0, "é"], [6.0, "日本"], [7.0, ""]]



def test_results_of_megabytes_resize_and_release_like_any_array():
    # A result this large keeps its cells in a mapping of its own: NumPy must
    # still be able to shrink it (into the small-block kind too) and free it.
    rows = 400_000
    x = np.arange(2 * rows, dtype=np.float32).reshape(rows, 2)
    x[::7, 0] = np.nan
    out = tesmo.SimpleImputerRS(encoding="label").fit_transform(x)
    assert out.dtype == object and out.nbytes >= 4 << 20
    expected = x.astype(np.float64)
    expected[::7, 0] = np.nanmean(expected[:, 0])
    for shape in [(rows // 2, 2), (10, 2)]:
        out.resize(shape, refcheck=False)
        np.testing.assert_array_equal(out.astype(np.float64), expected[: shape[0]])
    frame = tesmo.SimpleImputerRS(encoding="label").fit_transform(pd.DataFrame(x))
    column = frame["0"].to_numpy()
    np.testing.assert_array_equal(column, expected[:, 0])
    del out, frame
    gc.collect()
    np.testing.assert_array_equal(column, expected[:, 0])  # the view keeps its cells


@pytest.mark.parametrize("rows", [1_000, 600_000], ids=["small", "megabytes"])
def test_decoded_columns_are_writable_object_arrays_that_outlive_their_frame(rows):
    # A decoded column holds its cells in memory of its own (a kept mapping,
    # once one of its size has been released): item assignment, copies,
    # pickles and views must all see an ordinary object array.
    import pickle

    enc = restored([0], {0: {0: "alpha", 1: "beta"}})
    codes = pd.DataFrame({"s": np.arange(rows, dtype=np.float64) % 2})
    for _ in range(2):  # the second result may reuse the first one's memory
        out = enc.decode(codes)
        column = out["s"].to_numpy()  # read-only under copy-on-write: a view of the cells
        column.flags.writeable = True  # refused if the cells themselves were not writable
        assert column.dtype == object
        assert column[:4].tolist() == ["alpha", "beta", "alpha", "beta"]
    beta = column[1]
    held = sys.getrefcount(beta)
    new = "gamma" * 3
    column[1] = new
    assert sys.getrefcount(beta) == held - 1 and column[1] is new
    copied = pickle.loads(pickle.dumps(out))
    assert copied["s"].tolist() == column.tolist()
    view = column[::2]
    del out, column, copied
    gc.collect()
    assert view[:2].tolist() == ["alpha", "alpha"] and len(view) == (rows + 1) // 2
    del view
    gc.collect()
    assert sys.getrefcount(beta) <= held - rows // 2
