"""ConstantImputerRS: the fixed fill value, its own encoding rules, warning,
not-fitted error and state."""

import warnings

import numpy as np
import pandas as pd
import pytest

from tesmo.tesmo import ConstantImputerRS

NAN = np.nan
NOT_FITTED = "Imputer not fitted, please call fit first"
WARNING = '"Encoding Parameter is passed, but categorical handling is incomplete" [ConstantImputer]'
X3 = np.array([[1.0, NAN, 3.0], [NAN, 5.0, 6.0]])


def state_of(value, ncols, fitted, encoding=False):
    out = np.float64(value).astype("<f8").tobytes() + ncols.to_bytes(8, "little")
    out += b"\x01" if fitted else b"\x00"
    return out + (b"\x01\x00\x00\x00\x00" if encoding else b"\x00")


@pytest.fixture
def no_warnings():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        yield


# --- construction -------------------------------------------------------------------


@pytest.mark.parametrize("enc, shown", [
    (None, None), ("label", "label"), ("Label", "label"), ("", "label"), ("anything", "label"),
])
def test_any_text_selects_label_encoding(enc, shown):
    imp = ConstantImputerRS(encoding=enc)
    assert imp.encoding == shown
    assert imp._rgs__() == (shown,)
    assert ConstantImputerRS()._rgs__() == (None,)


@pytest.mark.parametrize("value, fill", [(3, 3.0), (True, 1.0), (np.float32(0.5), 0.5),
                                         (-2.25, -2.25), (np.inf, np.inf)])
def test_value_converts_like_float(value, fill):
    out = ConstantImputerRS(value).fit_transform(X3)
    assert out[0, 1] == fill and out[1, 0] == fill and type(out[0, 1]) is np.float64
    assert ConstantImputerRS(value=value).__getstate__() == state_of(fill, 0, False)


def test_value_is_converted_before_encoding():
    with pytest.raises(TypeError) as info:
        ConstantImputerRS("x", 5)
    assert info.value.__notes__ == ["while processing 'value'"]
    with pytest.raises(TypeError) as info:
        ConstantImputerRS(1.0, 5)
    assert info.value.__notes__ == ["while processing 'encoding'"]


def test_zero_is_a_new_default_imputer():
    for zero in (ConstantImputerRS.zero(), ConstantImputerRS().zero()):
        assert type(zero) is ConstantImputerRS
        assert zero.__getstate__() == ConstantImputerRS().__getstate__() == state_of(0.0, 0, False)
    assert ConstantImputerRS.zero() is not ConstantImputerRS.zero()
    assert ConstantImputerRS.zero.__text_signature__ == "()"
    assert ConstantImputerRS._rgs__.__text_signature__ == "($self)"
    with pytest.raises(TypeError):
        ConstantImputerRS.zero(1)


def test_fit_parameter_is_named_data_with_an_underscore():
    ConstantImputerRS().fit(_data=X3)
    with pytest.raises(TypeError, match=r"^ConstantImputerRS\.fit\(\) got an unexpected keyword "
                                        r"argument 'data'$"):
        ConstantImputerRS().fit(data=X3)
    # fit_transform keeps the frame's parameter name.
    ConstantImputerRS().fit_transform(data=X3)


# --- filling --------------------------------------------------------------------------------


def test_nan_value_leaves_cells_unchanged_and_complete_tables_come_back_equal():
    out = ConstantImputerRS(NAN).fit_transform(X3)
    np.testing.assert_array_equal(out, X3)
    complete = np.arange(6.0).reshape(2, 3)
    out = ConstantImputerRS(9.0).fit_transform(complete)
    assert out is not complete and out.dtype == np.float64
    np.testing.assert_array_equal(out, complete)


@pytest.mark.parametrize("layout", ["C", "F", "strided", "reversed"])
def test_large_fill_keeps_memory_order(layout):
    rng = np.random.default_rng(3)
    base = rng.standard_normal((3001, 37))
    base[rng.random(base.shape) < 0.3] = NAN
    X = {"C": base, "F": np.asfortranarray(base), "strided": np.repeat(base, 3, axis=0)[::3],
         "reversed": base[::-1, ::-1]}[layout]
    out = ConstantImputerRS(-7.5).fit_transform(X)
    np.testing.assert_array_equal(out, np.where(np.isnan(X), -7.5, X))
    assert out.flags.c_contiguous == (layout != "F")
    assert out.flags.f_contiguous == (layout == "F")
    assert not np.shares_memory(out, X)


def test_dataframe_with_string_column(no_warnings):
    df = pd.DataFrame({0: ["b", "a", NAN, "c"], 7: [1.0, NAN, 3.0, 4.0]}, index=[5, 6, 7, 8])
    # The value is written as a code like any other number: 1 is "b" here,
    # and a code that no string holds decodes to None.
    out = ConstantImputerRS(1.0, "label").fit_transform(df)
    assert list(out.columns) == ["0", "7"] and list(out.index) == [0, 1, 2, 3]
    assert out["0"].tolist() == ["b", "a", "b", "c"]
    assert out["7"].tolist() == [1.0, 1.0, 3.0, 4.0]
    assert ConstantImputerRS(9.0, "label").fit_transform(df)["0"].tolist() == ["b", "a", None, "c"]


def test_integer_array_with_encoding_comes_back_as_object_floats(no_warnings):
    out = ConstantImputerRS(encoding="label").fit_transform(np.array([[1, 2]], dtype=np.int32))
    assert out.dtype == object and out.tolist() == [[1.0, 2.0]]


# --- fit and transform failures -----------------------------------------------------


@pytest.mark.parametrize("data", [X3, 42, None])
def test_transform_before_fit_is_refused_before_data_is_read(data):
    with pytest.raises(TypeError, match=f"^{NOT_FITTED}$"):
        ConstantImputerRS().transform(data)


def test_feature_count_mismatch():
    imp = ConstantImputerRS().fit(X3)
    with pytest.raises(ValueError, match=r"^The estimator was fitted on 3 features, but 4 were "
                                         r"provided!$"):
        imp.transform(np.ones((2, 4)))


def test_all_missing_column_is_refused():
    with pytest.raises(ValueError, match=r"^The following columns contain only NaNs can \[1\]$"):
        ConstantImputerRS().fit(np.array([[1.0, NAN]]))
    with pytest.raises(Exception, match="^Provide a way to encode String!$"):
        ConstantImputerRS().fit(pd.DataFrame({"a": [1.0]}))


def test_a_failed_refit_keeps_the_last_good_fit():
    imp = ConstantImputerRS(2.0).fit(X3)
    fitted = imp.__getstate__()
    with pytest.raises(ValueError):
        imp.fit(np.array([[1.0, 2.0, 3.0, NAN]]))
    with pytest.raises(TypeError):
        imp.fit([[1.0] * 4])
    assert imp.__getstate__() == fitted == state_of(2.0, 3, True)
    np.testing.assert_array_equal(imp.transform(X3)[1], [2.0, 5.0, 6.0])

    # The same after a first fit that failed: still unfitted, still 0 columns.
    fresh = ConstantImputerRS()
    with pytest.raises(ValueError):
        fresh.fit(np.full((2, 2), NAN))
    assert fresh.__getstate__() == state_of(0.0, 0, False)
    with pytest.raises(TypeError, match=f"^{NOT_FITTED}$"):
        fresh.transform(X3)


# --- the encoding warning ---------------------------------------------------------------


def test_fit_with_encoding_warns_once():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        ConstantImputerRS(encoding="label").fit(X3)
        assert [(w.category, str(w.message)) for w in caught] == [(UserWarning, WARNING)]
        assert caught[0].filename == __file__  # stack level 1: the caller's line
        caught.clear()
        ConstantImputerRS().fit(X3)
        assert caught == []


def test_warning_turned_into_an_error_fails_the_fit():
    imp = ConstantImputerRS(encoding="label")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning) as info:
            imp.fit(X3)
    assert str(info.value) == WARNING
    with pytest.raises(TypeError, match=f"^{NOT_FITTED}$"):
        imp.transform(X3)

    # A refit stopped by the filter keeps the earlier column count.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        imp.fit(X3)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            imp.fit(np.ones((1, 5)))
    assert imp.__getstate__() == state_of(0.0, 3, True, encoding=True)


# --- state --------------------------------------------------------------------------------


def test_state_bytes():
    imp = ConstantImputerRS(5.0).fit(np.ones((4, 3)))
    expected = bytes.fromhex("00 00 00 00 00 00 14 40 03 00 00 00 00 00 00 00 01 00")
    assert imp.__getstate__() == expected
    restored = ConstantImputerRS()
    restored.__setstate__(expected + b"\x01\x02")
    assert restored.__getstate__() == expected
    np.testing.assert_array_equal(restored.transform(X3)[0], [1.0, 5.0, 3.0])
    labelled = ConstantImputerRS(encoding="x")
    assert labelled.__getstate__() == state_of(0.0, 0, False, encoding=True)
    assert len(labelled.__getstate__()) == 22


def test_state_restores_a_nan_value():
    imp = ConstantImputerRS()
    imp.__setstate__(state_of(NAN, 3, True))
    assert imp.__getstate__() == state_of(NAN, 3, True)
    np.testing.assert_array_equal(imp.transform(X3), X3)


@pytest.mark.parametrize("state, text", [
    (state_of(1.0, 3, True)[:16] + b"\x02\x00", "invalid u8 while decoding bool, expected 0 or 1, "
                                                 "found 2"),
    (state_of(1.0, 3, True)[:17] + b"\x03", "tag for enum is not valid, found 3"),
    (state_of(1.0, 3, True)[:17] + b"\x01\x02\x00\x00\x00",
     "invalid value: integer `2`, expected variant index 0 <= i < 1"),
    (state_of(1.0, 3, True)[:17], "io error: unexpected end of file"),
])
def test_unreadable_states(state, text):
    imp = ConstantImputerRS(4.0).fit(X3)
    before = imp.__getstate__()
    with pytest.raises(ValueError) as info:
        imp.__setstate__(state)
    assert str(info.value) == f"failed to unpickle ConstantImputer: {text}"
    assert imp.__getstate__() == before
