"""Argument parsing: the exact TypeError texts and the order of the checks, seen
through the Encoder's constructor and methods."""

import numpy as np
import pytest

from child import run_child
from dravik import Encoder

X = np.zeros((1, 1))
STATE = b"\x00" * 5


def new(*args, **kwargs):
    return Encoder(*args, **kwargs)


def method(name):
    return lambda *args, **kwargs: getattr(Encoder(), name)(*args, **kwargs)


encode, decode, setstate = method("encode"), method("decode"), method("__setstate__")


@pytest.mark.parametrize(
    "call, args, kwargs, message",
    [
        # Too many positional arguments; "from .. to" when some have defaults.
        (
            new,
            ("label", None),
            {},
            "Encoder.__new__() takes from 0 to 1 positional arguments but 2 were given",
        ),
        (encode, (X, X), {}, "Encoder.encode() takes 1 positional arguments but 2 were given"),
        (decode, (X, X, X), {}, "Encoder.decode() takes 1 positional arguments but 3 were given"),
        (
            setstate,
            (STATE, STATE),
            {},
            "Encoder.__setstate__() takes 1 positional arguments but 2 were given",
        ),
        # ... is checked before the keywords.
        (
            encode,
            (X, X),
            {"nope": 1},
            "Encoder.encode() takes 1 positional arguments but 2 were given",
        ),
        # Keywords, in the order given.
        (
            new,
            (),
            {"encodings": "label"},
            "Encoder.__new__() got an unexpected keyword argument 'encodings'",
        ),
        (
            new,
            (),
            {"Encoding": "label"},
            "Encoder.__new__() got an unexpected keyword argument 'Encoding'",
        ),
        (
            new,
            ("label",),
            {"encoding": "label"},
            "Encoder.__new__() got multiple values for argument 'encoding'",
        ),
        (encode, (X,), {"obj": X}, "Encoder.encode() got multiple values for argument 'obj'"),
        (
            encode,
            (X,),
            {"obj": X, "data": X},
            "Encoder.encode() got multiple values for argument 'obj'",
        ),
        (
            encode,
            (X,),
            {"data": X, "obj": X},
            "Encoder.encode() got an unexpected keyword argument 'data'",
        ),
        (decode, (), {"ob": X}, "Encoder.decode() got an unexpected keyword argument 'ob'"),
        (decode, (), {"éobj": X}, "Encoder.decode() got an unexpected keyword argument 'éobj'"),
        # ... are checked before the missing ones.
        (
            setstate,
            (),
            {"data": STATE},
            "Encoder.__setstate__() got an unexpected keyword argument 'data'",
        ),
        # Missing required arguments.
        (encode, (), {}, "Encoder.encode() missing 1 required positional argument: 'obj'"),
        (decode, (), {}, "Encoder.decode() missing 1 required positional argument: 'obj'"),
        (
            setstate,
            (),
            {},
            "Encoder.__setstate__() missing 1 required positional argument: 'state'",
        ),
    ],
)
def test_signature_errors(call, args, kwargs, message):
    with pytest.raises(TypeError) as e:
        call(*args, **kwargs)
    assert str(e.value) == message
    # Signature errors are not conversion errors: they carry no note.
    assert not getattr(e.value, "__notes__", None)


def test_keyword_names_are_compared_by_value():
    # A keyword name built at run time is another str object than the
    # parameter's; only its text counts.
    name = "".join(["enc", "oding"])
    assert Encoder(**{name: "label"}).__getstate__() == STATE
    enc = Encoder()
    table, cols = enc.encode(**{"".join(["o", "bj"]): X})
    assert cols is None
    enc.__setstate__(state=STATE)
    assert enc.decode(obj=X).shape == (1, 1)


def test_positional_and_keyword_forms_agree():
    x = np.array([["b"], ["a"]], dtype=object)
    by_position, by_keyword = Encoder("label"), Encoder(encoding="label")
    assert by_position.encode(x)[1] == by_keyword.encode(obj=x)[1] == [0]
    assert by_position.__getstate__() == by_keyword.__getstate__()


def test_conversion_note_names_the_parameter():
    with pytest.raises(TypeError) as e:
        Encoder(encoding=3.5)
    assert str(e.value) == "'float' object is not an instance of 'str'"
    assert e.value.__notes__ == ["while processing 'encoding'"]


def test_lone_surrogate_text_keeps_its_error_with_the_note():
    with pytest.raises(UnicodeEncodeError) as e:
        Encoder("\ud800")
    assert e.value.__notes__ == ["while processing 'encoding'"]


def test_keyword_values_outlive_a_conversion_that_clears_their_dict():
    # A C caller may hand the constructor a dictionary that Python code can
    # reach (PyObject_Call with the caller's own dict); converting `value`
    # clears it, which must not free `encoding` before it is read.
    out = run_child(
        """
        import ctypes
        from tesmo import tesmo
        log = []

        class Text(str):
            def __del__(self):
                log.append("encoding released")

        class Value:
            def __float__(self):
                kwargs.clear()
                log.append("dict cleared")
                return 2.0

        kwargs = {"value": Value(), "encoding": Text("label")}
        call = ctypes.pythonapi.PyObject_Call
        call.restype = ctypes.py_object
        call.argtypes = [ctypes.py_object] * 3
        imputer = call(tesmo.ConstantImputerRS, (), kwargs)
        log.append(imputer.encoding)
        print(log)
        """
    )
    assert out.strip() == "['dict cleared', 'encoding released', 'label']"
