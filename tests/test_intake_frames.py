"""pandas DataFrames read column by column give exactly what reading their
`values` gives: the same labels, cells (to the bit), encoded columns and
encoding record, the same imputed tables, and the same errors.

The `values` road is reached through a subclass named DataFrame: only a frame
of pandas' own class is read column by column."""

import collections
import datetime as dt
import decimal
import gc
import io
import warnings

import numpy as np
import pandas as pd
import pytest

import dravik
from helpers import parse_state
from tesmo import tesmo

try:
    import pyarrow as pa
except ImportError:
    pa = None

N = 1500  # enough rows for the column road
FEW = 12  # below the row count at which the column road starts


class DataFrame(pd.DataFrame):
    """Read through `values`, like any frame that is not pandas' own class."""


def texts(*cells):
    """An object column of N cells repeating `cells`."""
    return pd.Series([cells[i % len(cells)] for i in range(N)], dtype=object)


def floats(dtype=np.float64, nan_every=7):
    x = np.linspace(-3.5, 1e6, N).astype(dtype)
    if nan_every:
        x[::nan_every] = np.nan
    return x


def half_numbers_then_text():
    cells = [float(i) + 0.5 for i in range(N // 2)] + [f"t{i % 13}" for i in range(N - N // 2)]
    cells[3] = 7  # an int before the switch shows as 7
    cells[N // 2 + 2] = 2.5  # a float after it shows as str() does
    return pd.Series(cells, dtype=object)


INT_CASES = {
    np.int8: [-1, 127, -128], np.uint8: [255, 0, 1], np.int16: [-1, 2**15 - 1],
    np.uint16: [2**16 - 1], np.int32: [-1, 2**31 - 1], np.uint32: [2**32 - 1],
    np.int64: [2**53 + 1, -(2**63), 2**63 - 1], np.uint64: [2**64 - 1, 2**53 + 3],
}


def ints(dtype):
    cells = INT_CASES[dtype]
    return np.array([cells[i % len(cells)] for i in range(N)], dtype=dtype)


CASES = {
    "float64 and strings": lambda: pd.DataFrame({"f": floats(), "s": texts("b", "a", "nan", "c")}),
    "float32": lambda: pd.DataFrame({"f": floats(np.float32), "s": texts("x", None)}),
    "every integer type": lambda: pd.DataFrame(
        {np.dtype(t).name: ints(t) for t in INT_CASES} | {"s": texts("q", "r")}
    ),
    "bool": lambda: pd.DataFrame({"b": np.arange(N) % 3 == 0, "s": texts("u", "<NA>")}),
    "numeric object cells": lambda: pd.DataFrame(
        {"o": texts(1.5, 2, True, float("nan"), 2**70), "f": floats()}
    ),
    "None and NaN in text": lambda: pd.DataFrame(
        {"s": texts("a", None, float("nan"), "NaN", "b"), "f": floats(nan_every=2)}
    ),
    "text half-way": lambda: pd.DataFrame({"h": half_numbers_then_text(), "f": floats()}),
    "int too large for a float": lambda: pd.DataFrame({"o": texts(1.0, 10**400), "f": floats()}),
    "infinities and signed zero": lambda: pd.DataFrame(
        {"o": texts(float("inf"), -0.0, 1e20, 1e-7, "z"), "f": floats()}
    ),
    "non-ASCII and surrogates": lambda: pd.DataFrame(
        {"s": texts("é", "ß", "\ud800", "日本", "a"), "f": floats()}
    ),
    "integer labels": lambda: pd.DataFrame(
        {5: floats(), -1: texts("k", "j"), 0: ints(np.int64)}
    ),
    "duplicate labels": lambda: pd.DataFrame(
        {"a": floats(), "b": texts("a", "b"), "c": ints(np.int64)}
    ).set_axis(["x", "x", "y"], axis=1),
    "only strings": lambda: pd.DataFrame({"s": texts("m", "n"), "t": texts("o", "nan")}),
    "only floats": lambda: pd.DataFrame({"f": floats(), "g": floats(nan_every=3)}),
    "numbers of several types": lambda: pd.DataFrame(
        {"f": floats(np.float32), "i": ints(np.int64), "u": ints(np.uint64),
         "b": np.arange(N) % 2 == 0}
    ),
    "a cell of another type": lambda: pd.DataFrame(
        {"s": texts("a", decimal.Decimal("1.5")), "f": floats()}
    ),
    "a str subclass": lambda: pd.DataFrame(
        {"s": texts("a", type("Tag", (str,), {})("tag")), "f": floats()}
    ),
    "strided columns": lambda: pd.DataFrame(
        np.arange(N * 4, dtype=np.float64).reshape(N, 4)
    ).assign(s=texts("a", "b")),
    "no rows": lambda: pd.DataFrame({"f": np.zeros(0), "s": pd.Series([], dtype=object)}),
    "no columns": lambda: pd.DataFrame(index=range(N)),
    "few rows": lambda: pd.DataFrame({"f": [1.0, np.nan], "s": pd.Series(["a", "b"], dtype=object)}),
    "extension and datetime columns": lambda: pd.DataFrame(
        {
            "i": pd.array(np.arange(N), dtype="Int64"),
            "d": pd.date_range("2020-01-01", periods=N),
            "c": pd.Categorical(texts("a", "b")),
            "s": texts("a", "b"),
        }
    ),
}


# --- pandas' own column types ------------------------------------------------------
#
# Each entry: how to build the column from a list of cells, a pattern of cells
# (repeated to the frame's length), and what the pattern reads as: numbers
# (NaN for a missing cell) for a numeric column, texts (None for a missing
# cell) for a text column. pandas' missing values are missing cells on both
# roads; None in an object column stays the category "None".


def cycle(cells, n):
    return [cells[i % len(cells)] for i in range(n)]


def string_dtype(storage, na_value=np.nan):
    """`str` (NaN for missing) or, with na_value=pd.NA, `string`."""
    if storage == "pyarrow" and pa is None:
        pytest.skip("pyarrow is not installed")
    if na_value is pd.NA:
        return pd.StringDtype(storage)
    try:
        return pd.StringDtype(storage, na_value=na_value)
    except TypeError:
        pytest.skip("this pandas has no `str` dtype")


def strings(storage, na_value=np.nan):
    return lambda cells: pd.array(cells, dtype=string_dtype(storage, na_value))


def arrow_strings(kind):
    def build(cells):
        if pa is None:
            pytest.skip("pyarrow is not installed")
        return pd.array(cells, dtype=pd.ArrowDtype(getattr(pa, kind)()))

    return build


arrow_typed = arrow_strings  # any Arrow type without parameters, by its pyarrow name


def nullable(dtype):
    return lambda cells: pd.array(cells, dtype=dtype)


def objects(cells):
    return pd.Series(cells, dtype=object)


NAN = float("nan")
TEXT_CELLS = ["b", None, "a", "nan", "<NA>", "b", "é", ""]
TEXT_READ = ["b", None, "a", None, None, "b", "é", ""]
NULLABLE_INTS = {
    "Int8": np.int8, "UInt8": np.uint8, "Int16": np.int16, "UInt16": np.uint16,
    "Int32": np.int32, "UInt32": np.uint32, "Int64": np.int64, "UInt64": np.uint64,
}

COLUMNS = {
    "str, python storage": (strings("python"), TEXT_CELLS, TEXT_READ),
    "string, python storage": (strings("python", pd.NA), TEXT_CELLS, TEXT_READ),
    "str, Arrow storage": (strings("pyarrow"), TEXT_CELLS, TEXT_READ),
    "string, Arrow storage": (strings("pyarrow", pd.NA), TEXT_CELLS, TEXT_READ),
    "Arrow string": (arrow_strings("string"), TEXT_CELLS, TEXT_READ),
    "Arrow large_string": (arrow_strings("large_string"), TEXT_CELLS, TEXT_READ),
    # Every null of an Arrow column is a missing cell, whatever its type.
    "Arrow int64": (arrow_typed("int64"), [3, None, -1, 2**53 + 1, 3],
                    [3.0, NAN, -1.0, float(2**53 + 1), 3.0]),
    "Arrow float64": (arrow_typed("float64"), [0.1, None, 1e300, -0.0], [0.1, NAN, 1e300, -0.0]),
    "Arrow bool": (arrow_typed("bool_"), [True, None, False, True], [1.0, NAN, 0.0, 1.0]),
    "Arrow date32": (
        arrow_typed("date32"), [dt.date(2020, 1, 2), None, dt.date(2020, 1, 1), dt.date(2020, 1, 2)],
        ["2020-01-02", None, "2020-01-01", "2020-01-02"],
    ),
    "Arrow dictionary of strings": (
        lambda cells: pd.array(cells, dtype=pd.ArrowDtype(pa.dictionary(pa.int32(), pa.string())))
        if pa is not None else pytest.skip("pyarrow is not installed"),
        ["b", None, "a", "b"], ["b", None, "a", "b"],
    ),
    # Unused categories get no code.
    "category of strings": (
        lambda cells: pd.Categorical(cells, categories=["zz", "nan", "b", "a", "é", "", "unused"]),
        ["b", None, "a", "nan", "b", "é", ""], ["b", None, "a", None, "b", "é", ""],
    ),
    "category of floats": (pd.Categorical, [1.5, None, 2.0, 10.0, 1.5], [1.5, NAN, 2.0, 10.0, 1.5]),
    "category of integers": (pd.Categorical, [3, None, 1, 3], [3.0, NAN, 1.0, 3.0]),
    **{
        # INT_CASES' extremes of each width, with a masked cell after the first.
        name: (nullable(name), cells[:1] + [None] + cells[1:],
               [float(cells[0]), NAN] + [float(c) for c in cells[1:]])
        for name, t in NULLABLE_INTS.items()
        for cells in [[int(c) for c in INT_CASES[t]]]
    },
    "Float32": (nullable("Float32"), [0.1, None, 1.5, -2.0],
                [float(np.float32(0.1)), NAN, 1.5, -2.0]),
    "Float64": (nullable("Float64"), [0.1, None, 1e300, NAN, -0.0], [0.1, NAN, 1e300, NAN, -0.0]),
    "boolean": (nullable("boolean"), [True, None, False, True], [1.0, NAN, 0.0, 1.0]),
    # Dates stay texts, and their NaT is a missing cell. Alone, `values` is a
    # NumPy datetime array whose cells show as NumPy shows them. (In
    # nanoseconds its cells convert to integers: see the both-roads case.)
    "datetime with NaT": (
        lambda cells: pd.to_datetime(cells).as_unit("us"),
        ["2020-01-02", None, "2020-01-01", "2020-01-02"],
        {"mixed": ["2020-01-02 00:00:00", None, "2020-01-01 00:00:00", "2020-01-02 00:00:00"],
         "alone": ["2020-01-02T00:00:00.000000", None, "2020-01-01T00:00:00.000000",
                   "2020-01-02T00:00:00.000000"]},
    ),
    "timedelta with NaT": (
        lambda cells: pd.to_timedelta(cells).as_unit("us"), ["1s", None, "2 days", "1s"],
        {"mixed": ["0 days 00:00:01", None, "2 days 00:00:00", "0 days 00:00:01"],
         "alone": ["1000000 microseconds", None, "172800000000 microseconds",
                   "1000000 microseconds"]},
    ),
    "object: pd.NA among numbers": (objects, [1.5, pd.NA, 2, 1.5], [1.5, NAN, 2.0, 1.5]),
    "object: pd.NA first, then numbers": (objects, [pd.NA, 3, True, 3], [NAN, 3.0, 1.0, 3.0]),
    "object: pd.NA and None among texts": (
        objects, ["a", pd.NA, None, "a", "b"], ["a", None, "None", "a", "b"],
    ),
    # The numbers before the first text show as numbers do; pd.NA there too is missing.
    "object: pd.NA before the first text": (
        objects, [pd.NA, 2.5, "a", "a"], [None, "2.5", "a", "a"],
    ),
    "object: NaT of pandas and NumPy among texts": (
        objects, ["a", pd.NaT, np.datetime64("NaT"), np.timedelta64("NaT"), "a", "b"],
        ["a", None, None, None, "a", "b"],
    ),
    "object: missing texts and NaN": (
        objects, ["x", NAN, "NaN", "nan", "<NA>", "x", "y"],
        ["x", None, None, None, None, "x", "y"],
    ),
}


def column_frame(name, rows, company):
    """A frame holding the column `name` of `rows` rows, alone or between a
    float64 and an object text column (which makes `values` an object array)."""
    build, cells, _ = COLUMNS[name]
    col = build(cycle(cells, rows))
    if company == "alone":
        return pd.DataFrame({"x": col})
    return pd.DataFrame({"f": np.linspace(-1.0, 1.0, rows), "x": col,
                         "s": objects(cycle(["p", "q", "p"], rows))})


# Kept on the `values` road: dates, and Arrow types of pandas' ArrowDtype.
VALUES_ROAD = {"datetime with NaT", "timedelta with NaT"} | {n for n in COLUMNS if n.startswith("Arrow ")}
COLUMN_ROAD = [name for name in COLUMNS if name not in VALUES_ROAD]


def mixed_dtypes_frame(rows, names=COLUMNS):
    """The column types `names` of COLUMNS that this pandas can build, side by side."""
    cols = {}
    for name in names:
        build, cells, _ = COLUMNS[name]
        try:
            cols[name] = build(cycle(cells, rows))
        except pytest.skip.Exception:
            continue
    return pd.DataFrame(cols)


def string_frame(rows, storage="pyarrow"):
    f = np.linspace(-1.0, 1.0, rows)
    f[::7] = np.nan
    return pd.DataFrame(
        {"s": strings(storage)(cycle(TEXT_CELLS, rows)),
         "t": strings(storage, pd.NA)(cycle(["日本", "x", None], rows)), "f": f}
    )


def chunked_arrow_frame():
    # Chunks of different lengths, one without any null, a slice starting
    # inside a byte of the validity bitmap.
    whole = string_frame(N)
    no_nulls = pd.DataFrame({"s": strings("pyarrow")(cycle(["k", "j"], 37)),
                             "t": strings("pyarrow", pd.NA)(cycle(["m"], 37)),
                             "f": np.ones(37)})
    return pd.concat([whole.iloc[3:700], no_nulls, whole.iloc[701:]], ignore_index=True)


def arrow_chunks_frame(arrow_dtypes=True):
    # Chunks built directly: sliced at an odd offset, empty, all null, without
    # a validity bitmap; texts with a NUL byte and empty texts.
    def chunks(kind):
        t = getattr(pa, kind)()
        base = pa.array(cycle(["x", None, "é", "a\x00b", "", "nan", "<NA>"], N), type=t)
        return pa.chunked_array([base.slice(3, 700), pa.array([], type=t),
                                 pa.array([None] * 50, type=t), pa.array(["k"] * 40, type=t),
                                 base.slice(5, N - 790)])

    if pa is None:
        pytest.skip("pyarrow is not installed")
    cols = {"s": pd.arrays.ArrowStringArray(chunks("large_string")), "f": floats()}
    if arrow_dtypes:
        cols |= {"a": pd.arrays.ArrowExtensionArray(chunks("string")),
                 "l": pd.arrays.ArrowExtensionArray(chunks("large_string"))}
    return pd.DataFrame(cols)


DTYPE_CASES = {
    **{name: (lambda name=name: column_frame(name, N, "mixed")) for name in COLUMNS},
    "every dtype at once": lambda: mixed_dtypes_frame(N),
    f"every dtype at once, {FEW} rows": lambda: mixed_dtypes_frame(FEW),
    "every column-road dtype at once": lambda: mixed_dtypes_frame(N, COLUMN_ROAD),
    "every column-road dtype, duplicate labels": lambda: (
        lambda df: df.set_axis(["x"] * (df.shape[1] - 1) + ["y"], axis=1)
    )(mixed_dtypes_frame(N, COLUMN_ROAD[::-1])),
    "columns with every cell missing": lambda: pd.DataFrame(
        {"s": strings("python")([None] * N), "a": strings("python", pd.NA)([None] * N),
         "i": nullable("Int64")([None] * N), "c": pd.Categorical([None] * N, categories=["a"])}
    ),
    # Arrow's null type, as read_csv gives a column that is empty in the file:
    # missing cells beside texts and numbers, and alone.
    "Arrow null columns": lambda: pd.DataFrame(
        {"n": arrow_typed("null")([None] * N), "s": texts("a", None), "f": floats(),
         "m": arrow_typed("null")([None] * N)}
    ),
    f"Arrow null column, {FEW} rows": lambda: pd.DataFrame(
        {"s": texts("a", "b")[:FEW], "n": arrow_typed("null")([None] * FEW)}
    ),
    "Arrow null column alone": lambda: pd.DataFrame({"n": arrow_typed("null")([None] * N)}),
    # A cell's text is its str(), also in a python-storage column, which keeps
    # subclasses of str as they are.
    "str column of str subclasses": lambda: pd.DataFrame(
        {"s": strings("python")(cycle(["a", type("Tag", (str,), {"__str__": lambda s: "tag"})("x"),
                                       type("Sub", (str,), {})("y"), "\ud800", None], N)),
         "f": floats()}
    ),
    # Categories of several types show as their cells do in `values`: a number
    # before the column's first text as a number, after it as str() does.
    "category of numbers and texts": lambda: pd.DataFrame(
        {"c": pd.Categorical(cycle([1.0, 2**60, "a", 1.0, None, True], N)), "f": floats()}
    ),
    "category of booleans": lambda: pd.DataFrame(
        {"c": pd.Categorical(cycle([True, False, None], N)), "s": texts("a", "b")}
    ),
    "Float64 with an unmasked NaN": lambda: pd.DataFrame(
        {"x": pd.arrays.FloatingArray(np.array(cycle([1.0, NAN, 2.5, 4.0], N)),
                                      np.array(cycle([False, False, True], N))),
         "s": texts("a", "b")}
    ),
    "nanosecond datetimes alone": lambda: pd.DataFrame(
        {"d": pd.to_datetime(cycle(["2020-01-02", None, "2020-01-01"], N)).as_unit("ns")}
    ),
    "Arrow columns sliced": lambda: string_frame(N + 20).iloc[5 : N + 11],
    "Arrow columns in chunks": chunked_arrow_frame,
    "Arrow chunks of every kind": arrow_chunks_frame,
    # Long enough for row blocks, each read in parts, whose bounds fall
    # inside chunks and across them.
    "long Arrow column in chunks": lambda: pd.concat(
        [string_frame(9001), string_frame(0), string_frame(20_000), string_frame(7_777)],
        ignore_index=True),
    "string column of Arrow chunks": lambda: arrow_chunks_frame(arrow_dtypes=False),
    "python-storage strings sliced with a step": lambda: string_frame(3 * N, "python").iloc[1::2],
    "extension columns sliced with a step": lambda: (
        mixed_dtypes_frame(3 * N, COLUMN_ROAD).iloc[::3]
    ),
    "a failing cell after extension columns": lambda: pd.DataFrame(
        {"c": pd.Categorical(texts("a", "b")), "i": nullable("Int64")(cycle([1, None], N)),
         "s": texts("x", 10**5000)}
    ),
}
CASES.update(DTYPE_CASES)


def encode_all(df):
    """Everything an encode shows: labels, cells as bits, encoded columns, the
    record; or the error's type and message."""
    enc = dravik.Encoder()
    try:
        table, cols = enc.encode(df)
    except BaseException as e:  # noqa: BLE001 - compared between the roads
        return ("error", type(e).__name__, str(e))
    cells = np.ascontiguousarray(table.to_numpy(dtype=np.float64))
    return (list(table.columns), cells.shape, cells.view(np.uint64).tolist(), cols,
            parse_state(enc.__getstate__()))


def imputed(df):
    try:
        return tesmo.SimpleImputerRS(encoding="label").fit_transform(df)
    except BaseException as e:  # noqa: BLE001
        return ("error", type(e).__name__, str(e))


def fitted_imputers(df):
    """Imputers fitted on a few rows of `df`, which lack strings the whole
    table holds (and on rows from its middle); those whose fit fails are left
    out."""
    imputers = []
    for rows in ([0, 1] * 6, [2, 1] * 6, range(len(df) // 2, len(df) // 2 + FEW)):
        part = df.iloc[[i for i in rows if i < len(df)]]
        for imp in (tesmo.SimpleImputerRS(encoding="label"),
                    # writes its value as a code: the fill shows the string
                    # code 1 stands for, a fit's string or an unseen one
                    tesmo.ConstantImputerRS(value=1.0, encoding="label")):
            try:
                imputers.append(imp.fit(part))
            except BaseException:  # noqa: BLE001, S112 - an all-missing column, say
                continue
    return imputers


def transformed(imputers, df):
    try:
        return [imp.transform(df) for imp in imputers]
    except BaseException as e:  # noqa: BLE001
        return ("error", type(e).__name__, str(e))


def assert_same_tables(ours, theirs):
    if isinstance(ours, tuple):
        assert ours == theirs
        return
    for a, b in zip(ours, theirs, strict=True):
        pd.testing.assert_frame_equal(a, b, check_exact=True)


@pytest.mark.parametrize("make", CASES.values(), ids=CASES.keys())
def test_both_roads_read_the_same(make):
    df = make()
    assert type(df) is pd.DataFrame
    by_values = DataFrame(df)
    assert encode_all(df) == encode_all(by_values)

    ours, theirs = imputed(df), imputed(by_values)
    if isinstance(ours, tuple):
        assert ours == theirs
    else:
        pd.testing.assert_frame_equal(ours, theirs, check_exact=True)

    # In the codes of a fit, too.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the constant imputer's encoding notice
        imputers = fitted_imputers(df)
        assert_same_tables(transformed(imputers, df), transformed(imputers, by_values))


def byte_order(texts):
    return sorted(set(texts), key=lambda t: t.encode("utf-8"))


@pytest.mark.parametrize("rows", [N, FEW])
@pytest.mark.parametrize("company", ["alone", "mixed"])
@pytest.mark.parametrize("name", COLUMNS)
def test_pandas_columns_read_as_expected(name, company, rows):
    # Exact values on both roads, so that a fault the roads share shows too.
    df = column_frame(name, rows, company)
    j = list(df.columns).index("x")
    read = COLUMNS[name][2]
    expected = cycle(read if isinstance(read, list) else read[company], rows)
    is_text = any(isinstance(c, str) for c in expected)
    if is_text:
        order = byte_order(c for c in expected if c is not None)
        codes = [NAN if c is None else float(order.index(c)) for c in expected]
        mode = collections.Counter(c for c in expected if c is not None).most_common(1)[0][0]
        filled = [mode if c is None else c for c in expected]
    else:
        mean = np.nanmean(expected)
        filled = [mean if np.isnan(c) else c for c in expected]

    for frame in (df, DataFrame(df)):
        enc = dravik.Encoder()
        table, encoded = enc.encode(frame)
        cells = table.to_numpy(dtype=np.float64)[:, j]
        (_, _, code_to_text), _ = parse_state(enc.__getstate__())[0]
        out = tesmo.SimpleImputerRS(encoding="label").fit_transform(frame).iloc[:, j]
        if is_text:
            assert j in encoded
            assert code_to_text[j] == dict(enumerate(order))  # unused categories get no code
            np.testing.assert_array_equal(cells, codes)
            assert out.dtype == object and out.tolist() == filled
        else:
            assert j not in encoded
            np.testing.assert_array_equal(cells, expected)
            assert out.dtype == np.float64
            np.testing.assert_allclose(out.to_numpy(), filled, rtol=1e-12)


@pytest.mark.parametrize(
    "name", ["float64 and strings", "every integer type", "text half-way", "duplicate labels",
             "str, python storage", "string, python storage", "str, Arrow storage",
             "string, Arrow storage", "category of strings", "category of floats",
             "Int8", "UInt64", "Float32", "boolean", "Arrow columns in chunks",
             "string column of Arrow chunks", "long Arrow column in chunks",
             "every column-road dtype, duplicate labels", "extension columns sliced with a step"]
)
def test_plain_frames_are_read_without_values(monkeypatch, name):
    df = CASES[name]()
    reads = []
    values = pd.DataFrame.values
    monkeypatch.setattr(pd.DataFrame, "values", property(lambda s: reads.append(1) or values.fget(s)))
    dravik.Encoder().encode(df)
    assert reads == []
    dravik.Encoder().encode(CASES["a cell of another type"]())
    assert reads == [1]  # that frame needs Python for a cell: `values` it is


@pytest.mark.parametrize("digits_cols", [(0,), (0, 2), (2,)])
def test_errors_come_from_the_same_cell(digits_cols):
    # str() of an int of 5000 digits raises, on both roads at the same cell.
    df = pd.DataFrame({"a": texts("x", 1), "b": floats(), "c": texts("y", 2)})
    for j in digits_cols:
        df.iloc[N - 1 - j, j] = 10**5000 + j
    ours, theirs = encode_all(df), encode_all(DataFrame(df))
    assert ours == theirs
    assert ours[:2] == ("error", "InternalFailure")
    assert ours[2].startswith("cant convert to str: ValueError")


@pytest.mark.parametrize("enabled", [True, False])
def test_garbage_collection_setting_is_kept(enabled):
    df = CASES["float64 and strings"]()
    bad = pd.DataFrame({"a": texts("x", 10**5000), "b": floats()})
    was = gc.isenabled()
    try:
        gc.enable() if enabled else gc.disable()
        dravik.Encoder().encode(df)
        assert gc.isenabled() is enabled
        with pytest.raises(BaseException):
            dravik.Encoder().encode(bad)
        assert gc.isenabled() is enabled
    finally:
        gc.enable() if was else gc.disable()


def test_interrupt_while_looking_at_columns_is_not_swallowed(monkeypatch):
    # An ordinary error there only means "read values"; an interrupt stops the call.
    df = CASES["float64 and strings"]()

    def broken(self, j):
        raise LookupError("no such column")

    monkeypatch.setattr(pd.DataFrame, "_get_column_array", broken, raising=False)
    assert encode_all(df) == encode_all(DataFrame(df))

    def interrupted(self, j):
        raise KeyboardInterrupt

    monkeypatch.setattr(pd.DataFrame, "_get_column_array", interrupted, raising=False)
    with pytest.raises(KeyboardInterrupt):
        dravik.Encoder().encode(df)


# --- a file read with Arrow dtypes reads as the same file read the default way -----------

CSV = "n,f,i,b,s,e\n" + "".join(
    f"{i},{'' if i % 5 == 1 else i / 4},{'' if i % 7 == 3 else i * 3},"
    f"{['true', 'false', ''][i % 3]},{['x', '', 'y', 'z'][i % 4]},\n"
    for i in range(40)
)


def read_csv_both_ways(rows, usecols=None):
    if pa is None:
        pytest.skip("pyarrow is not installed")
    text = "\n".join(CSV.splitlines()[: rows + 1]) + "\n"
    default = pd.read_csv(io.StringIO(text), usecols=usecols)
    arrow = pd.read_csv(io.StringIO(text), usecols=usecols, dtype_backend="pyarrow")
    assert all(isinstance(t, pd.ArrowDtype) for t in arrow.dtypes)
    return default, arrow


IMPUTERS = {
    "simple": lambda: tesmo.SimpleImputerRS(encoding="label"),
    "knn": lambda: tesmo.KnnImputerRS(metric="gower", encoding="label"),
    "mice": lambda: tesmo.MiceRS(max_iter=2, encoding="label"),
    "constant": lambda: tesmo.ConstantImputerRS(1.0, "label"),
}


constant_imputer_notice = pytest.mark.filterwarnings(
    "ignore:.*categorical handling is incomplete:UserWarning")


@constant_imputer_notice
@pytest.mark.parametrize("rows", [40, 3])
@pytest.mark.parametrize("make", IMPUTERS.values(), ids=IMPUTERS.keys())
def test_a_column_empty_in_the_file_is_refused_either_way(make, rows):
    default, arrow = read_csv_both_ways(rows)
    assert str(arrow.dtypes["e"]) == "null[pyarrow]"
    errors = []
    for df in (default, arrow, DataFrame(arrow)):
        with pytest.raises(ValueError) as info:
            make().fit_transform(df)
        errors.append(str(info.value))
    assert errors == ["The following columns contain only NaNs can [5]"] * 3
    with pytest.raises(ValueError, match=r"only NaNs can \[5\]$"):
        tesmo.raise_if_nan_col(arrow)


@constant_imputer_notice
@pytest.mark.parametrize("rows", [40, 3])
@pytest.mark.parametrize("make", IMPUTERS.values(), ids=IMPUTERS.keys())
def test_arrow_columns_fill_as_the_default_read_does(make, rows):
    default, arrow = read_csv_both_ways(rows, usecols=["n", "f", "i", "b", "s"])
    ours = make().fit_transform(arrow)
    pd.testing.assert_frame_equal(ours, make().fit_transform(default), check_exact=True)
    assert list(ours.dtypes) == [np.float64] * 4 + [object]  # numbers stay numbers
