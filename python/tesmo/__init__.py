"""tesmo: fast imputation of missing values in NumPy arrays and pandas DataFrames."""

from . import tesmo as _ext
from .tesmo import *  # noqa: F401,F403

__all__ = list(_ext.__all__)
