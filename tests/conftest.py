"""Suite-wide settings and fixtures. Helpers that tests import live in
helpers.py (tables, fakes, state parsing) and child.py (child interpreters)."""

import os

import pytest

import dravik

# With TESMO_STRICT_WARNINGS set (the oldest-versions leg of `make test`), every
# warning is an error but for the notices the imputers give on purpose, which
# their own tests assert, and pandas 2.2.0's notice at import about pyarrow.
STRICT_WARNINGS = [
    "error",
    'default:"?Encoding Parameter is passed, but categorical handling is incomplete:UserWarning',
    "default:Passed Label encoding but didn't select a metric that supports categoricals:UserWarning",
    "default:MissForest is currently experimental:UserWarning",
    "default:MiceRS filled column:UserWarning",
    r"ignore:\s*Pyarrow will become a required dependency of pandas:DeprecationWarning",
]


def pytest_configure(config):
    if os.environ.get("TESMO_STRICT_WARNINGS"):
        for line in STRICT_WARNINGS:
            config.addinivalue_line("filterwarnings", line)


@pytest.fixture
def encoder():
    return dravik.Encoder()
