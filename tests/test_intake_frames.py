"""pandas DataFrames read column by column give exactly what reading their
`values` gives: the same labels, cells (to the bit), encoded columns and
encoding record, the same imputed tables, and the same errors.

The `values` road is reached through a subclass named DataFrame: only a frame
of pandas' own class is read column by column."""

import decimal
import gc

import numpy as np
import pandas as pd
import pytest

import dravik
from helpers import parse_state
from tesmo import tesmo

N = 1500  # enough rows for the column road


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


@pytest.mark.parametrize(
    "name", ["float64 and strings", "every integer type", "text half-way", "duplicate labels"]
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
