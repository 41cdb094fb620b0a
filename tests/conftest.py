"""Shared helpers for the table conversion tests."""

import contextlib

import numpy as np
import pytest

import dravik


@pytest.fixture
def encoder():
    return dravik.Encoder()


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
