"""Helpers shared by the test modules: the internal-failure check, small
tables, a fake DataFrame that parks its reader, and readers of the state
layouts (the Encoder's, two imputers', the categories after a record)."""

import contextlib
import struct
import threading

import numpy as np
import pytest


@contextlib.contextmanager
def raises_internal(match=None):
    """The internal-failure exception derives from BaseException only, so an
    `except Exception` must not catch it."""
    with pytest.raises(BaseException) as info:
        yield info
    assert type(info.value).__name__ == "InternalFailure"
    assert not isinstance(info.value, Exception)
    if match is not None:
        assert match in str(info.value), str(info.value)


def column(*cells):
    """A one-column object array holding `cells`."""
    arr = np.empty((len(cells), 1), dtype=object)
    for i, cell in enumerate(cells):
        arr[i, 0] = cell
    return arr


def codes_of(table, j=0):
    """Column j of a float table as a list, NaN as None (so == compares it)."""
    values = np.asarray(table, dtype=float)[:, j]
    return [None if np.isnan(v) else v for v in values]


class DataFrame:
    """Passes for a pandas DataFrame (tables are known by class name alone);
    reading `columns` parks the reading thread until `release` is set, which
    lets other threads call into an object that is in the middle of a call."""

    def __init__(self, values, labels=None):
        self.values = values
        self.shape = values.shape
        self.labels = labels if labels is not None else [f"c{j}" for j in range(values.shape[1])]
        self.entered = threading.Event()
        self.release = threading.Event()

    @property
    def columns(self):
        self.entered.set()
        assert self.release.wait(20)
        return self.labels


class Worker(threading.Thread):
    def __init__(self, fn):
        super().__init__(daemon=True)
        self.fn, self.result, self.error = fn, None, None

    def run(self):
        try:
            self.result = self.fn()
        except BaseException as e:  # noqa: BLE001 - handed to the test thread
            self.error = e


def start_parked(call, table):
    """Runs `call(table)` on a thread and returns once it is parked inside
    the conversion of `table`."""
    worker = Worker(lambda: call(table))
    worker.start()
    assert table.entered.wait(20)
    return worker


# What a fitted imputer's state holds after its record's fields: this tag, then
# the categories of its fit as an optional EncodingInfo.
CATEGORIES_TAG = b"TSMOCATS"


def encoding_info_bytes(encoded_cols, code_to_string, string_to_code=None):
    """The bytes of a present EncodingInfo, as an Encoder's state and the
    categories after an imputer's record hold it, for a record taken as it
    stands (nothing checks that the maps agree with the listed columns); the
    text-to-code maps default to the inverse of the code-to-text ones."""
    def u64(v):
        return struct.pack("<Q", v)

    def text(t):
        raw = t.encode()
        return u64(len(raw)) + raw

    if string_to_code is None:
        string_to_code = {
            j: {s: c for c, s in codes.items()} for j, codes in code_to_string.items()
        }
    out = b"\x01" + u64(len(encoded_cols)) + b"".join(u64(j) for j in encoded_cols)
    out += u64(len(string_to_code))
    for j, m in string_to_code.items():
        out += u64(j) + u64(len(m))
        for s, c in m.items():
            out += text(s) + (b"\x00" if c is None else b"\x01" + u64(c))
    out += u64(len(code_to_string))
    for j, m in code_to_string.items():
        out += u64(j) + u64(len(m))
        for c, s in m.items():
            out += u64(c) + text(s)
    return out


def parse_state(state):
    """Reads an Encoder state into plain Python values (maps as dicts, so that
    their order in the bytes does not matter). Returns (record, trailing bytes)."""
    return _parse(state, "encoder")


def parse_imputer_state(name, state):
    """Reads the fields of a SimpleImputerRS or ConstantImputerRS state as a
    reader that knows only their layout does. Returns (fields, trailing bytes)."""
    return _parse(state, name)


def split_categories(state):
    """(the record's bytes, the categories after them as parse_state gives an
    EncodingInfo, or None when the state has none). Finds the tag by search:
    for states whose fields cannot hold it."""
    at = state.find(CATEGORIES_TAG)
    if at < 0:
        return state, None
    (info, _), rest = parse_state(state[at + len(CATEGORIES_TAG):] + bytes(4))
    assert rest == b""
    return state[:at], info


def _parse(state, layout):
    pos = 0

    def take(n):
        nonlocal pos
        assert pos + n <= len(state), "state ends early"
        chunk = state[pos : pos + n]
        pos += n
        return chunk

    def u8():
        return take(1)[0]

    def u32():
        return struct.unpack("<I", take(4))[0]

    def u64():
        return struct.unpack("<Q", take(8))[0]

    def text():
        return take(u64()).decode("utf-8")

    def optional(read):
        tag = u8()
        assert tag in (0, 1)
        return read() if tag else None

    def encoding_info():
        cols = [u64() for _ in range(u64())]
        to_code = {}
        for _ in range(u64()):
            col = u64()
            to_code[col] = {}
            for _ in range(u64()):
                t = text()
                to_code[col][t] = optional(u64)
        to_text = {}
        for _ in range(u64()):
            col = u64()
            to_text[col] = {}
            for _ in range(u64()):
                c = u64()
                to_text[col][c] = text()
        return cols, to_code, to_text

    def f64():
        return struct.unpack("<d", take(8))[0]

    def string_encoding():
        return optional(u32)

    if layout == "SimpleImputerRS":
        means = optional(lambda: [f64() for _ in range(u64())])
        return (means, string_encoding(), bool(u8())), state[pos:]
    if layout == "ConstantImputerRS":
        fields = (f64(), u64(), bool(u8()), string_encoding())
        return fields, state[pos:]
    info = optional(encoding_info)
    strat = u32()
    return (info, strat), state[pos:]
