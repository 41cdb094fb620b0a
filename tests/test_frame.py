"""Behaviour every imputer class shares: the module listing, class objects,
argument errors, the object guard and the pickling pattern."""

import copy
import importlib
import inspect
import pickle
import sys
import warnings

import numpy as np
import pytest

import dravik
import tesmo.tesmo as tt
from tesmo.tesmo import ConstantImputerRS, KnnImputerRS, MiceRS, SimpleImputerRS, SVMImputerRS

from helpers import DataFrame, raises_internal, start_parked

CLASSES = [KnnImputerRS, SVMImputerRS, MiceRS, SimpleImputerRS, ConstantImputerRS]
# Class -> (constructor signature, name of fit's parameter, record named in unpickling errors)
INFO = {
    KnnImputerRS: ('(k=5, metric="nan_euclid", weights="uniform", encoding=None)', "data",
                   "KnnImputerRS"),
    SVMImputerRS: ('(kernel="linear", encoding=None)', "data", "SVMImputer"),
    MiceRS: ('(max_iter=10, backend="linear", alpha=1.0, pmm_backend="linear", encoding=None)',
             "data", "Mice"),
    SimpleImputerRS: ("(encoding=None)", "data", "SimpleImputer"),
    ConstantImputerRS: ("(value=0.0, encoding=None)", "_data", "ConstantImputer"),
}

X = np.array([[1.0, np.nan], [3.0, 4.0], [np.nan, 8.0]])


@pytest.fixture(autouse=True)
def _quiet_encoding_warning():
    # The constant imputer warns on every fit with an encoding; that warning
    # has its own tests.
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", "\"Encoding Parameter", UserWarning)
        warnings.filterwarnings("ignore", "Passed Label encoding", UserWarning)
        yield


# --- module and class objects ---------------------------------------------------


def test_module_lists_its_names_in_order():
    names = list(tt.__all__)
    assert names[0] == "raise_if_nan_col"
    assert len(names) == len(set(names))
    order = ["KnnImputerRS", "SVMImputerRS", "MiceRS", "SimpleImputerRS", "ConstantImputerRS",
             "MissForest"]
    present = [n for n in names[1:] if n in order]
    assert present == [n for n in order if n in present]
    assert {"SVMImputerRS", "SimpleImputerRS", "ConstantImputerRS"} <= set(present)
    for name in names:
        assert getattr(tt, name) is not None
    fn = tt.raise_if_nan_col
    assert fn.__module__ == "tesmo.tesmo" and fn.__doc__ is None
    assert str(inspect.signature(fn)) == "(data)"


def test_importing_the_module_again_reuses_the_classes(monkeypatch):
    # Both are put back at teardown, so later tests see the first module.
    monkeypatch.delitem(sys.modules, "tesmo.tesmo")
    monkeypatch.setattr(sys.modules["tesmo"], "tesmo", tt)
    again = importlib.import_module("tesmo.tesmo")
    assert again is not tt and again.__all__ == tt.__all__
    for name in tt.__all__[1:]:
        assert getattr(again, name) is getattr(tt, name)
    # The function is made anew for every module object.
    assert again.raise_if_nan_col is not tt.raise_if_nan_col
    assert again.raise_if_nan_col.__module__ == "tesmo.tesmo"
    assert again.raise_if_nan_col(np.ones((1, 1))) is None


@pytest.mark.parametrize("cls", CLASSES)
def test_class_object(cls):
    assert cls.__module__ == "tesmo.tesmo"
    assert cls.__qualname__ == cls.__name__
    # The docstring is the text signature and nothing more.
    assert cls.__text_signature__ == INFO[cls][0]
    assert cls.__doc__ == ""
    # inspect shows text defaults in single quotes.
    assert str(inspect.signature(cls)) == INFO[cls][0].replace('"', "'")
    assert str(inspect.signature(cls.fit)) == f"(self, /, {INFO[cls][1]})"
    for name, params in [("fit", INFO[cls][1]), ("transform", "data"), ("fit_transform", "data"),
                         ("__getstate__", ""), ("__setstate__", "state")]:
        method = getattr(cls, name)
        assert method.__text_signature__ == f"($self{', ' if params else ''}{params})"
        assert method.__doc__ is None
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("cls", CLASSES)
def test_instances_take_no_new_attributes(cls):
    imp = cls()
    with pytest.raises(AttributeError):
        imp.extra = 1
    with pytest.raises(AttributeError):
        imp.encoding = "label"
    assert not hasattr(imp, "__dict__")
    with pytest.raises(TypeError):
        __import__("weakref").ref(imp)


@pytest.mark.parametrize("cls", CLASSES)
def test_fit_returns_the_object_itself(cls):
    imp = cls()
    assert imp.fit(X) is imp
    kw = {INFO[cls][1]: X}
    assert imp.fit(**kw) is imp


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("enc", [None, "label"])
def test_encoding_property(cls, enc):
    assert cls(encoding=enc).encoding == enc
    assert cls().encoding is None


# --- argument errors -------------------------------------------------------------


def _arg_cases(cls):
    n, p = cls.__name__, INFO[cls][1]
    nparams = len(inspect.signature(cls).parameters)
    too_many = (None,) * (nparams + 1)
    return [
        (lambda: cls(*too_many),
         f"{n}.__new__() takes from 0 to {nparams} positional arguments but {nparams + 1} "
         "were given"),
        (lambda: cls(colour=1), f"{n}.__new__() got an unexpected keyword argument 'colour'"),
        (lambda: cls(*(None,) * nparams, encoding=None),
         f"{n}.__new__() got multiple values for argument 'encoding'"),
        (lambda: cls().fit(), f"{n}.fit() missing 1 required positional argument: '{p}'"),
        (lambda: cls().fit(X, X), f"{n}.fit() takes 1 positional arguments but 2 were given"),
        (lambda: cls().fit(X, **{p: X}), f"{n}.fit() got multiple values for argument '{p}'"),
        (lambda: cls().transform(), f"{n}.transform() missing 1 required positional argument: "
         "'data'"),
        (lambda: cls().transform(table=X),
         f"{n}.transform() got an unexpected keyword argument 'table'"),
        (lambda: cls().fit_transform(X, X),
         f"{n}.fit_transform() takes 1 positional arguments but 2 were given"),
        (lambda: cls().__setstate__(),
         f"{n}.__setstate__() missing 1 required positional argument: 'state'"),
        (lambda: cls().__getstate__(1), None),  # METH_NOARGS: CPython's own message
    ]


@pytest.mark.parametrize("cls", CLASSES)
def test_signature_errors(cls):
    for call, message in _arg_cases(cls):
        with pytest.raises(TypeError) as info:
            call()
        if message is not None:
            assert str(info.value) == message
        assert not getattr(info.value, "__notes__", None)


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("bad, text", [(5, "'int' object is not an instance of 'str'"),
                                       (b"label", "'bytes' object is not an instance of 'str'")])
def test_encoding_of_the_wrong_type(cls, bad, text):
    with pytest.raises(TypeError) as info:
        cls(encoding=bad)
    assert str(info.value) == text
    assert info.value.__notes__ == ["while processing 'encoding'"]


class LyingText(str):
    """A str whose own lower() lies: option values are lowercased as a str is."""

    def lower(self):
        return "nan_euclid"


@pytest.mark.parametrize("read, shown", [
    pytest.param(lambda: KnnImputerRS(metric=LyingText("GOWER")).metric, "gower", id="kNN metric"),
    pytest.param(lambda: KnnImputerRS(weights=LyingText("Distance")).weights, "distance",
                 id="kNN weights"),
    pytest.param(lambda: SVMImputerRS(kernel=LyingText("RBF")).kernel, "rbf", id="SVM kernel"),
])
def test_option_values_are_lowercased_as_a_str(read, shown):
    assert read() == shown


@pytest.mark.parametrize("kwargs, message", [
    ({"backend": LyingText("LASSO")}, "Solver lasso not supported!"),
    ({"backend": "pmm", "pmm_backend": LyingText("LASSO")}, "PMM.Backend: [lasso] is not"),
])
def test_mice_backends_are_lowercased_as_a_str(kwargs, message):
    with pytest.raises(ValueError) as info:
        MiceRS(**kwargs)
    assert str(info.value).startswith(message)


@pytest.mark.parametrize("make", [
    pytest.param(lambda: SVMImputerRS().fit(X), id="SVMImputerRS"),
    pytest.param(lambda: SimpleImputerRS().fit(X), id="SimpleImputerRS"),
    pytest.param(lambda: ConstantImputerRS().fit(X), id="ConstantImputerRS"),
    pytest.param(lambda: _encoder_with_record(), id="Encoder"),
])
@pytest.mark.parametrize("bad, text", [
    (bytearray(b"\0\0\0"), "'bytearray' object is not an instance of 'bytes'"),
    (memoryview(b"\0\0\0"), "'memoryview' object is not an instance of 'bytes'"),
    (None, "'None' is not an instance of 'bytes'"),
    ("000", "'str' object is not an instance of 'bytes'"),
])
def test_state_of_the_wrong_type(make, bad, text):
    obj = make()
    before = obj.__getstate__()
    with pytest.raises(TypeError) as info:
        obj.__setstate__(bad)
    assert str(info.value) == text
    assert info.value.__notes__ == ["while processing 'state'"]
    assert obj.__getstate__() == before


def _encoder_with_record():
    enc = dravik.Encoder()
    enc.encode(np.array([["a"], ["b"]], dtype=object))
    return enc


# --- pickling ---------------------------------------------------------------------


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("enc", [None, "label"])
@pytest.mark.parametrize("fitted", [False, True])
def test_pickle_and_copy_round_trip(cls, enc, fitted):
    imp = cls(encoding=enc)
    if fitted:
        imp.fit(X)
    for clone in (pickle.loads(pickle.dumps(imp)), copy.deepcopy(imp), copy.copy(imp)):
        assert type(clone) is cls and clone is not imp
        assert clone.__getstate__() == imp.__getstate__()
        assert clone.encoding == enc
        if fitted:
            np.testing.assert_array_equal(clone.transform(X), imp.transform(X))


@pytest.mark.parametrize("cls", CLASSES)
def test_setstate_returns_none_and_ignores_trailing_bytes(cls):
    source = cls(encoding="label").fit(X)
    state = source.__getstate__()
    imp = cls()
    assert imp.__setstate__(state + b"\xff\x07") is None
    assert imp.__getstate__() == state

    class Bytes(bytes):
        pass

    other = cls()
    other.__setstate__(Bytes(state))
    assert other.__getstate__() == state


@pytest.mark.parametrize("cls", CLASSES)
def test_unreadable_state_changes_nothing(cls):
    imp = cls(encoding="label").fit(X)
    before = imp.__getstate__()
    record = INFO[cls][2]
    for cut in range(len(before)):
        with pytest.raises(ValueError) as info:
            imp.__setstate__(before[:cut])
        assert str(info.value) == f"failed to unpickle {record}: io error: unexpected end of file"
    assert imp.__getstate__() == before
    np.testing.assert_array_equal(imp.transform(X), cls(encoding="label").fit(X).transform(X))


# --- the object guard -------------------------------------------------------------


def _assert_internal_borrow_failure(call):
    with raises_internal() as info:
        call()
    assert str(info.value).startswith("Already borrowed")


class ParkedOnSecondRead(DataFrame):
    """Parks only on its second `columns` read: inside fit_transform that is
    the transform step, after the fit step has read the table once."""

    def __init__(self, values):
        super().__init__(values)
        self.reads = 0

    @property
    def columns(self):
        self.reads += 1
        return self.labels if self.reads == 1 else DataFrame.columns.fget(self)


ParkedOnSecondRead.__name__ = "DataFrame"  # tables are known by class name alone


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("method, table_kind", [
    ("fit", DataFrame), ("fit_transform", DataFrame), ("fit_transform", ParkedOnSecondRead),
], ids=["fit", "fit_transform-fitting", "fit_transform-transforming"])
def test_calls_meeting_a_fit_in_progress(cls, method, table_kind):
    imp = cls(encoding="label").fit(X)
    state = imp.__getstate__()
    table = table_kind(np.array([[1.0, 2.0], [np.nan, 4.0]]))
    expected = cls(encoding="label").fit(table.values).transform(X)
    worker = start_parked(getattr(imp, method), table)
    try:
        for reader in (lambda: imp.transform(X), imp.__getstate__, lambda: imp.encoding):
            with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
                reader()
        if cls is ConstantImputerRS:
            with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
                imp._rgs__()
        # __setstate__ takes the guard before it looks at the type of its
        # argument; signature errors come before the guard everywhere.
        for given in (state, None):
            with pytest.raises(RuntimeError, match="^Already borrowed$"):
                imp.__setstate__(given)
        with pytest.raises(TypeError, match="missing 1 required positional argument: 'data'$"):
            imp.transform()
        with pytest.raises(TypeError, match="takes 1 positional arguments but 2 were given$"):
            imp.fit(X, X)
        _assert_internal_borrow_failure(lambda: imp.fit(X))
        _assert_internal_borrow_failure(lambda: imp.fit_transform(X))
    finally:
        table.release.set()
        worker.join(20)
    assert worker.error is None
    if method == "fit":
        assert worker.result is imp
    else:
        assert list(worker.result.columns) == ["c0", "c1"]
    np.testing.assert_array_equal(imp.transform(X), expected)


@pytest.mark.parametrize("cls", CLASSES)
def test_calls_meeting_a_transform_in_progress(cls):
    imp = cls(encoding="label").fit(X)
    state = imp.__getstate__()
    expected = imp.transform(X)
    table = DataFrame(X.copy())
    worker = start_parked(imp.transform, table)
    try:
        # Readers share the object.
        np.testing.assert_array_equal(imp.transform(X), expected)
        assert imp.__getstate__() == state
        assert imp.encoding == "label"
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            imp.__setstate__(state)
        _assert_internal_borrow_failure(lambda: imp.fit(X))
    finally:
        table.release.set()
        worker.join(20)
    assert worker.error is None
    assert list(worker.result.columns) == ["c0", "c1"]
    assert imp.__getstate__() == state
    imp.fit(X)
    np.testing.assert_array_equal(imp.transform(X), expected)
