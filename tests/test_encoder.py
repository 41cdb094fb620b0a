"""The dravik module and its Encoder: encode/decode, the record it keeps, pickling."""

import copy
import importlib
import importlib.util
import inspect
import math
import pickle
import struct
import weakref

import numpy as np
import pandas as pd
import pytest

import dravik
from dravik import Encoder

from child import run_child
from helpers import DataFrame, parse_state, start_parked

NEW_STATE = b"\x00" * 5


# --- state bytes -------------------------------------------------------------------


# Column 1 holds the texts a and b and the missing marker "NaN".
AB_INFO = ([1], {1: {"NaN": None, "a": 0, "b": 1}}, {1: {0: "a", 1: "b"}})


@pytest.fixture
def ab_table():
    return np.array([[1.5, "a"], [2.0, "b"], [np.nan, "NaN"]], dtype=object)


@pytest.fixture
def ab_encoder(ab_table):
    enc = Encoder()
    enc.encode(ab_table)
    return enc


def assert_same_floats(a, b):
    np.testing.assert_array_equal(np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64))


# --- the module --------------------------------------------------------------------


def test_module_offers_only_encoder():
    assert dravik.__all__ == ["Encoder"]
    assert Encoder.__module__ == "dravik"
    assert Encoder.__name__ == "Encoder"
    assert dravik.__doc__


def test_second_load_of_the_library_reuses_the_class():
    # Executing the module again (here: loading the same file as a new module
    # object) must hand out the same class, so that objects made earlier stay
    # instances of dravik.Encoder.
    spec = importlib.util.spec_from_file_location("dravik", dravik.__file__)
    again = importlib.util.module_from_spec(spec)
    assert again is not dravik
    spec.loader.exec_module(again)
    assert again.Encoder is Encoder
    assert again.__all__ == ["Encoder"]


def test_tesmo_module_has_no_encoder():
    tesmo_ext = importlib.import_module("tesmo.tesmo")
    assert not hasattr(tesmo_ext, "Encoder")
    assert "Encoder" not in tesmo_ext.__all__


@pytest.mark.parametrize(
    "obj, signature",
    [
        (Encoder, "(encoding=None)"),
        # "$self" in a text signature marks self positional-only.
        (Encoder.encode, "(self, /, obj)"),
        (Encoder.decode, "(self, /, obj)"),
        (Encoder.__getstate__, "(self, /)"),
        (Encoder.__setstate__, "(self, /, state)"),
        (Encoder().encode, "(obj)"),
    ],
)
def test_text_signatures(obj, signature):
    assert str(inspect.signature(obj)) == signature


def test_class_cannot_be_subclassed():
    with pytest.raises(TypeError):

        class Sub(Encoder):  # noqa: F841
            pass


def test_instances_take_no_new_attributes_nor_weak_references():
    enc = Encoder()
    with pytest.raises(AttributeError):
        enc.anything = 1
    assert not hasattr(enc, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(enc)


# --- constructor -------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {}),
        ((None,), {}),
        (("label",), {}),
        ((), {"encoding": None}),
        ((), {"encoding": "label"}),
    ],
)
def test_constructor_forms_build_the_same_encoder(args, kwargs, ab_table):
    enc = Encoder(*args, **kwargs)
    assert type(enc) is Encoder
    assert enc.__getstate__() == NEW_STATE
    table, cols = enc.encode(ab_table)
    assert cols == [1]
    assert parse_state(enc.__getstate__())[0] == (AB_INFO, 0)


@pytest.mark.parametrize("value", ["Label", "", "label ", "LABEL", "ordinal"])
def test_constructor_refuses_other_strategies(value):
    with pytest.raises(ValueError) as e:
        Encoder(value)
    assert str(e.value) == f"{value} is not a supported encoding strategy for strings!"


@pytest.mark.parametrize(
    "value, message",
    [
        (5, "'int' object is not an instance of 'str'"),
        (b"label", "'bytes' object is not an instance of 'str'"),
        (["label"], "'list' object is not an instance of 'str'"),
    ],
)
def test_constructor_refuses_non_text(value, message):
    with pytest.raises(TypeError) as e:
        Encoder(encoding=value)
    assert str(e.value) == message
    assert e.value.__notes__ == ["while processing 'encoding'"]


def test_constructor_accepts_str_subclass():
    class Text(str):
        pass

    assert Encoder(Text("label")).__getstate__() == NEW_STATE


# --- encode and decode -------------------------------------------------------------


@pytest.mark.parametrize("order", ["C", "F"])
def test_float64_array_round_trip(order):
    x = np.asarray([[1.0, np.nan, 3.0], [4.0, 5.0, -0.0]], order=order)
    enc = Encoder()
    table, cols = enc.encode(x)
    assert cols is None
    assert table.dtype == np.float64 and table is not x
    assert_same_floats(table, x)
    assert enc.__getstate__() == NEW_STATE

    decoded = enc.decode(table)
    assert decoded.dtype == np.float64 and decoded is not table
    assert_same_floats(decoded, x)


def test_object_array_with_strings(ab_table):
    enc = Encoder()
    table, cols = enc.encode(ab_table)
    assert cols == [1]
    assert table.dtype == np.float64
    assert_same_floats(table, [[1.5, 0.0], [2.0, 1.0], [np.nan, np.nan]])

    decoded = enc.decode(table)
    assert decoded.dtype == object
    assert list(decoded[:, 1]) == ["a", "b", "NaN"]
    assert [type(v) for v in decoded[:, 0]] == [float, float, float]
    assert decoded[0, 0] == 1.5 and math.isnan(decoded[2, 0])


def test_decode_uses_codes_not_texts_of_its_input(ab_encoder):
    # A table of other strings is encoded afresh and its codes are decoded with
    # the stored record: "y" < "z" gives 0 and 1, read back as a and b.
    other = np.array([[0.0, "z"], [0.0, "y"]], dtype=object)
    decoded = ab_encoder.decode(other)
    assert list(decoded[:, 1]) == ["b", "a"]


def test_decode_reads_codes_before_running_python_code():
    # Building the decoded table calls numpy.array; here that resizes the
    # caller's array of codes and frees its cells. The codes are those of the
    # call, read before.
    out = run_child(
        """
        import numpy as np, dravik
        enc = dravik.Encoder()
        enc.encode(np.array([["a"], ["b"]], dtype=object))
        codes = np.zeros((1 << 20, 1))
        codes[1::2] = 1.0
        real_array = np.array

        def array(*args, **kwargs):
            np.array = real_array
            codes.resize((1, 1), refcheck=False)
            return real_array(*args, **kwargs)

        np.array = array
        out = enc.decode(codes)
        print(out.shape, out[:3, 0].tolist(), out[-1, 0])
        """
    )
    assert out.split() == ["(1048576,", "1)", "['a',", "'b',", "'a']", "b"]


def test_codes_out_of_range_decode_to_missing(ab_encoder):
    codes = np.array([[0.0, 1.7], [0.0, -3.0], [0.0, 99.0]])
    assert list(ab_encoder.decode(codes)[:, 1]) == ["b", "a", "NaN"]


@pytest.mark.parametrize(
    "x",
    [np.array([[1, 2], [3, 4]], dtype=np.int64), np.array([[1.0, 2.0]], dtype=object)],
    ids=["int64", "object-numbers"],
)
def test_table_without_strings_gives_empty_list(x):
    enc = Encoder()
    table, cols = enc.encode(x)
    assert cols == []
    assert table.dtype == np.float64
    assert_same_floats(table, x)
    assert parse_state(enc.__getstate__())[0] == (([], {}, {}), 0)
    # A present record, even an empty one, gives an object array on decode.
    decoded = enc.decode(table)
    assert decoded.dtype == object
    assert [type(v) for v in decoded.ravel()] == [float] * x.size


def test_encode_of_float64_array_drops_the_record(ab_encoder):
    ab_encoder.encode(np.zeros((2, 2)))
    assert ab_encoder.__getstate__() == NEW_STATE


def test_dataframe_round_trip():
    df = pd.DataFrame(
        {"x": [1.0, np.nan, 3.0], "y": ["b", np.nan, "a"], "z": [1, 2, 3]}, index=[10, 20, 30]
    )
    enc = Encoder()
    table, cols = enc.encode(df)
    assert cols == [1]
    assert isinstance(table, pd.DataFrame)
    assert list(table.columns) == ["x", "y", "z"]
    assert list(table.index) == [0, 1, 2]
    assert (table.dtypes == np.float64).all()
    assert_same_floats(table.values, [[1.0, 1.0, 1.0], [np.nan, np.nan, 2.0], [3.0, 0.0, 3.0]])

    decoded = enc.decode(table)
    assert isinstance(decoded, pd.DataFrame)
    assert list(decoded.columns) == ["x", "y", "z"]
    assert list(decoded["y"]) == ["b", None, "a"]
    assert decoded["y"].dtype == object
    assert decoded["x"].dtype == np.float64 and decoded["z"].dtype == np.float64


def test_dataframe_integer_labels_become_texts():
    enc = Encoder()
    table, cols = enc.encode(pd.DataFrame([[1.0, "a"], [2.0, "b"]]))
    assert cols == [1]
    assert list(table.columns) == ["0", "1"]


@pytest.mark.parametrize(
    "x, kind",
    [
        (np.array([[1.0, 2.0], [np.nan, 4.0]]), np.ndarray),
        (pd.DataFrame({"a": [1.0, np.nan], "b": [3.0, 4.0]}), pd.DataFrame),
    ],
    ids=["array", "dataframe"],
)
def test_decode_before_encode_gives_numbers(x, kind):
    decoded = Encoder().decode(x)
    assert isinstance(decoded, kind)
    if kind is pd.DataFrame:
        assert (decoded.dtypes == np.float64).all()
        assert list(decoded.columns) == ["a", "b"]
    else:
        assert decoded.dtype == np.float64
    assert_same_floats(np.asarray(decoded), np.asarray(x))


def test_conversion_error_passes_unchanged_and_keeps_record(ab_encoder, capfd):
    before = ab_encoder.__getstate__()
    with pytest.raises(TypeError) as e:
        ab_encoder.encode([[1.0, 2.0]])
    assert str(e.value) == (
        "Unsupported type: 'list'. Supported types are: numpy.ndarray, pandas.DataFrame"
    )
    assert ab_encoder.__getstate__() == before
    with pytest.raises(TypeError):
        ab_encoder.decode(pd.Series([1.0]))
    assert capfd.readouterr().out == "list\nSeries\n"


def test_decode_of_narrower_table_is_an_internal_failure(ab_encoder):
    with pytest.raises(BaseException) as e:
        ab_encoder.decode(np.zeros((2, 1)))
    assert type(e.value).__name__ == "InternalFailure"
    assert not isinstance(e.value, Exception)


# --- pickled state -----------------------------------------------------------------


def test_state_of_string_column_is_147_bytes_then_strategy(ab_encoder):
    state = ab_encoder.__getstate__()
    assert type(state) is bytes
    assert len(state) == 147 + 4
    assert state[:1] == b"\x01" and state[-4:] == b"\x00\x00\x00\x00"
    assert parse_state(state) == ((AB_INFO, 0), b"")


def test_restoring_new_state_drops_the_record(ab_encoder):
    assert ab_encoder.__setstate__(NEW_STATE) is None
    assert ab_encoder.__getstate__() == NEW_STATE
    assert ab_encoder.decode(np.zeros((1, 2))).dtype == np.float64


def test_state_restores_into_another_encoder(ab_encoder):
    other = Encoder()
    other.__setstate__(ab_encoder.__getstate__() + b"extra bytes are ignored")
    assert parse_state(other.__getstate__()) == ((AB_INFO, 0), b"")
    assert list(other.decode(np.array([[0.0, 1.0]]))[0]) == [0.0, "b"]


def test_bytes_subclass_is_accepted(ab_encoder):
    class Blob(bytes):
        pass

    ab_encoder.__setstate__(Blob(NEW_STATE))
    assert ab_encoder.__getstate__() == NEW_STATE


def test_every_truncation_fails_and_keeps_the_record(ab_encoder):
    state = ab_encoder.__getstate__()
    target = Encoder()
    target.__setstate__(state)
    kept = parse_state(target.__getstate__())
    for cut in range(len(state)):
        with pytest.raises(ValueError) as e:
            target.__setstate__(state[:cut])
        assert str(e.value).startswith("failed to unpickle Encoder: io error: ")
        assert parse_state(target.__getstate__()) == kept


@pytest.mark.parametrize(
    "state, reason",
    [
        (b"", "io error: unexpected end of file"),
        (b"\x00\x00\x00", "io error: unexpected end of file"),
        (b"\x02\x00\x00\x00\x00", "tag for enum is not valid, found 2"),
        (
            b"\x00\x01\x00\x00\x00",
            "invalid value: integer `1`, expected variant index 0 <= i < 1",
        ),
        # One encoded column, then a text map whose only text is the byte FF.
        (
            b"\x01"
            + struct.pack("<QQ", 1, 0)
            + struct.pack("<QQQ", 1, 0, 1)
            + struct.pack("<Q", 1)
            + b"\xff",
            "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0",
        ),
    ],
)
def test_damaged_state_is_refused(ab_encoder, state, reason):
    before = ab_encoder.__getstate__()
    with pytest.raises(ValueError) as e:
        ab_encoder.__setstate__(state)
    assert str(e.value) == f"failed to unpickle Encoder: {reason}"
    assert ab_encoder.__getstate__() == before


@pytest.mark.parametrize(
    "clone",
    [
        pytest.param(lambda e, p=p: pickle.loads(pickle.dumps(e, protocol=p)), id=f"pickle{p}")
        for p in range(2, pickle.HIGHEST_PROTOCOL + 1)
    ]
    + [pytest.param(copy.deepcopy, id="deepcopy"), pytest.param(copy.copy, id="copy")],
)
def test_pickle_and_copy_round_trip(ab_encoder, clone):
    twin = clone(ab_encoder)
    assert type(twin) is Encoder and twin is not ab_encoder
    assert parse_state(twin.__getstate__()) == ((AB_INFO, 0), b"")
    codes = np.array([[1.0, 1.0], [2.0, np.nan]])
    np.testing.assert_array_equal(twin.decode(codes), ab_encoder.decode(codes))


def test_pickle_of_new_encoder():
    assert pickle.loads(pickle.dumps(Encoder())).__getstate__() == NEW_STATE


# --- object guard ------------------------------------------------------------------


@pytest.fixture
def blocker():
    frame = pd.DataFrame({"n": [1.0, 2.0], "s": ["q", "p"]})
    b = DataFrame(frame.values, list(frame.columns))
    yield b
    b.release.set()


def test_writer_excludes_everyone(ab_encoder, blocker):
    state = ab_encoder.__getstate__()
    worker = start_parked(ab_encoder.encode, blocker)
    x = np.zeros((1, 2))
    for call, message in [
        (lambda: ab_encoder.decode(x), "Already mutably borrowed"),
        (lambda: ab_encoder.__getstate__(), "Already mutably borrowed"),
        (lambda: ab_encoder.encode(x), "Already borrowed"),
        (lambda: ab_encoder.__setstate__(state), "Already borrowed"),
        # The guard is taken before the type of the state is checked.
        (lambda: ab_encoder.__setstate__("not bytes"), "Already borrowed"),
    ]:
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == message
    blocker.release.set()
    worker.join(20)

    assert worker.error is None
    table, cols = worker.result
    assert cols == [1]
    assert list(table["s"]) == [1.0, 0.0]
    # The guard is free again and the record is the blocked call's.
    assert parse_state(ab_encoder.__getstate__())[0] == (
        ([1], {1: {"p": 0, "q": 1}}, {1: {0: "p", 1: "q"}}),
        0,
    )


def test_readers_share_but_exclude_writers(ab_encoder, blocker):
    state = ab_encoder.__getstate__()
    worker = start_parked(ab_encoder.decode, blocker)
    assert ab_encoder.__getstate__() == state
    assert list(ab_encoder.decode(np.array([[0.0, 0.0]]))[0]) == [0.0, "a"]
    writers = [lambda: ab_encoder.encode(np.zeros((1, 1))), lambda: ab_encoder.__setstate__(state)]
    for call in writers:
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == "Already borrowed"
    blocker.release.set()
    worker.join(20)
    assert worker.error is None
    # Its fresh codes (p 0, q 1) were read with the stored record (a 0, b 1).
    assert list(worker.result["s"]) == ["b", "a"]
    ab_encoder.__setstate__(NEW_STATE)
    assert ab_encoder.__getstate__() == NEW_STATE
