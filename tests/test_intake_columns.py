"""The column road of pandas DataFrames beyond the cells: fit_transform reads
a frame of pandas' own column types once, Arrow buffers that are not sound
UTF-8 strings are left to `values`, and a pending signal ends a long cell
scan with its handler's exception, the object unchanged."""

import signal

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

needs_arrow = pytest.mark.skipif(pa is None, reason="pyarrow is not installed")


class DataFrame(pd.DataFrame):
    """Read through `values`, like any frame that is not pandas' own class."""


def cycle(cells, n=N):
    return [cells[i % len(cells)] for i in range(n)]


def extension_frame(storage):
    return pd.DataFrame(
        {
            "s": pd.array(cycle(["b", None, "a", "é"]), dtype=pd.StringDtype(storage)),
            "c": pd.Categorical(cycle(["x", "y", None]), categories=["y", "x", "unused"]),
            "i": pd.array(cycle([1, None, 5]), dtype="Int64"),
            "b": pd.array(cycle([True, False, None]), dtype="boolean"),
            "f": np.linspace(0.0, 1.0, N),
        }
    )


STORAGES = ["python", pytest.param("pyarrow", marks=needs_arrow)]


@pytest.mark.parametrize("storage", STORAGES)
def test_fit_transform_reads_the_frame_once(storage, monkeypatch):
    df = extension_frame(storage)
    expected = tesmo.SimpleImputerRS(encoding="label").fit(df).transform(df)
    calls = []
    get = pd.DataFrame._get_column_array

    def counted(self, j):
        calls.append(j)
        return get(self, j)

    monkeypatch.setattr(pd.DataFrame, "_get_column_array", counted)
    got = tesmo.SimpleImputerRS(encoding="label").fit_transform(df)
    assert calls == list(range(df.shape[1]))
    pd.testing.assert_frame_equal(got, expected, check_exact=True)


def encoded(df):
    enc = dravik.Encoder()
    try:
        table, cols = enc.encode(df)
    except BaseException as e:  # noqa: BLE001 - compared between the roads
        return ("error", type(e).__name__)
    cells = np.ascontiguousarray(table.to_numpy(dtype=np.float64))
    return cells.view(np.uint64).tolist(), cols, parse_state(enc.__getstate__())


@needs_arrow
@pytest.mark.parametrize(
    "raw",
    [
        b"\xff",  # no UTF-8 at all
        b"\xed\xa0\x80",  # a surrogate
        b"\xc0\xaf",  # an overlong form
        b"\xc3",  # cut inside a character
    ],
)
def test_arrow_bytes_that_are_not_utf8_are_left_to_values(raw):
    cells = pa.array(cycle([b"ok", raw, None]), pa.binary()).view(pa.string())
    df = pd.DataFrame({"s": pd.arrays.ArrowStringArray(pa.chunked_array([cells])),
                       "f": np.ones(N)})
    assert encoded(df) == encoded(DataFrame(df))


@needs_arrow
def test_arrow_strings_split_inside_a_character_are_left_to_values():
    # "é" is two bytes; offsets that cut it give two strings of one byte each.
    data = pa.py_buffer("é".encode() * N)
    offsets = pa.py_buffer(np.arange(2 * N + 1, dtype=np.int32)[: N + 1].tobytes())
    cells = pa.Array.from_buffers(pa.string(), N, [None, offsets, data])
    df = pd.DataFrame({"s": pd.arrays.ArrowStringArray(pa.chunked_array([cells])),
                       "f": np.ones(N)})
    assert encoded(df) == encoded(DataFrame(df))


# --- signals during the cell scan -------------------------------------------------------

ROWS = 400_000


def long_frames():
    # Object cells of built-in types only: read column by column, and a
    # subclass, read through `values`, cell by cell.
    rng = np.random.default_rng(0)
    words = np.array([f"w{i}" for i in range(100)], dtype=object)
    cols = {f"s{j}": pd.Series(words[rng.integers(0, 100, ROWS)], dtype=object) for j in range(4)}
    df = pd.DataFrame(cols | {"f": rng.normal(size=ROWS)})
    return {"column road": df, "values road": DataFrame(df)}


@pytest.fixture(scope="module")
def frames():
    return long_frames()


@pytest.fixture
def handler():
    """Installs a SIGALRM handler for one test; fire(h) sends the signal soon."""
    old = signal.getsignal(signal.SIGALRM)

    def fire(h, after=0.002):
        signal.signal(signal.SIGALRM, h)
        signal.setitimer(signal.ITIMER_REAL, after)

    yield fire
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, old)


@pytest.mark.parametrize("road", ["column road", "values road"])
def test_ctrl_c_ends_the_conversion(frames, handler, road):
    df = frames[road]
    imp = tesmo.SimpleImputerRS(encoding="label")
    small = pd.DataFrame({"f": [1.0, np.nan, 3.0]})
    imp.fit(small)
    before = imp.__getstate__()

    handler(signal.default_int_handler)
    with pytest.raises(KeyboardInterrupt):
        imp.fit(df)
    assert imp.__getstate__() == before
    handler(signal.SIG_IGN)  # nothing pending any more
    assert imp.fit(small).__getstate__() == before


def test_a_handler_that_changes_the_frame_during_the_scan(frames, handler):
    # The handler returns normally after replacing cells of the column being
    # checked, the texts it held freed: the result is that of the changed frame.
    df = frames["column road"].copy()
    column = df._get_column_array(0)
    fresh = np.array([f"v{i % 7}" for i in range(ROWS)], dtype=object)
    ran = []

    def change(signum, frame):
        column[:] = fresh
        column[-1] = 1.5  # still a built-in cell
        ran.append(1)

    handler(change, after=0.0005)
    got = encoded(df)
    if not ran:
        pytest.skip("the conversion ended before the signal came")
    assert got == encoded(df)
