"""Benchmarks of the conversion and of the mean/mode imputer."""

import numpy as np

from harness import benchmark, best_of, mixed_columns, report


@benchmark("encode")
def bench_encode(repeat):
    import pandas as pd

    import dravik

    rng = np.random.default_rng(0)
    n = 500_000
    cats_a = np.array([f"category-{i:04d}" for i in range(1000)], dtype=object)
    cats_b = np.array([f"city {i}" for i in range(50)], dtype=object)
    a = cats_a[rng.integers(0, 1000, n)]
    b = cats_b[rng.integers(0, 50, n)]
    a[rng.random(n) < 0.05] = None
    b[rng.random(n) < 0.05] = None
    df = pd.DataFrame(
        {
            "f0": rng.normal(size=n),
            "f1": rng.normal(size=n),
            "s0": a,
            "f2": rng.normal(size=n),
            "s1": b,
        }
    )

    def pandas_peer():
        pd.factorize(df["s0"], sort=True)
        pd.factorize(df["s1"], sort=True)
        df[["f0", "f1", "f2"]].to_numpy()

    enc = dravik.Encoder()
    times = best_of({"tesmo Encoder().encode(df)": lambda: enc.encode(df),
                     "pandas factorize + to_numpy": pandas_peer}, repeat)
    report(f"encode: DataFrame {n:,} rows, 3 float + 2 string columns (1,000 / 50 "
           "categories, 5% None)", times, "pandas factorize + to_numpy")


@benchmark("simple")
def bench_simple(repeat):
    from sklearn.impute import SimpleImputer

    import tesmo

    rng = np.random.default_rng(0)
    X = rng.normal(size=(1_000_000, 20))
    X[rng.random(X.shape) < 0.1] = np.nan

    times = best_of(
        {
            "tesmo SimpleImputerRS": lambda: tesmo.SimpleImputerRS().fit_transform(X),
            "sklearn SimpleImputer(mean)": lambda: SimpleImputer(strategy="mean").fit_transform(X),
            "numpy.copy(X)": lambda: np.copy(X),
        },
        repeat,
    )
    report("simple: fit_transform of a 1,000,000 x 20 float64 array, 10% NaN",
           times, "tesmo SimpleImputerRS")


def mixed_frame(n, seed=0):
    """3 float64 columns (5% NaN) and 2 object columns of strings (1,000
    distinct each, 5% "nan"), in the order f0 f1 s0 f2 s1."""
    import pandas as pd

    cols = mixed_columns(n, seed)
    for name in ("s0", "s1"):  # object, not pandas' own string dtype
        cols[name] = pd.Series(cols[name], dtype=object)
    return pd.DataFrame(cols)


@benchmark("encode_frame")
def bench_encode_frame(repeat):
    """Encoder().encode of a mixed DataFrame against pandas (and polars when
    installed) producing the same codes: sorted ranks of the distinct strings."""
    import pandas as pd

    import dravik

    try:
        import polars as pl
    except ImportError:
        pl = None
        print("encode_frame: polars not installed, no polars row")

    for n in (500_000, 2_000_000):
        df = mixed_frame(n)

        def pandas_peer():
            pd.factorize(df["s0"], sort=True)
            pd.factorize(df["s1"], sort=True)
            df[["f0", "f1", "f2"]].to_numpy()

        # A subclass named DataFrame is read through `values`, as every frame
        # was before the column road.
        by_values = type("DataFrame", (pd.DataFrame,), {})(df)
        fns = {
            "tesmo Encoder().encode(df)": lambda: dravik.Encoder().encode(df),
            "tesmo, frame read via values": lambda: dravik.Encoder().encode(by_values),
            "pandas factorize + to_numpy": pandas_peer,
        }
        if pl is not None:

            def polars_peer():
                codes = pl.from_pandas(df).with_columns(
                    [(pl.col(c).rank("dense") - 1) for c in ("s0", "s1")]
                )
                codes.to_numpy()

            fns["polars from_pandas + rank + to_numpy"] = polars_peer
        times = best_of(fns, repeat)
        report(
            f"encode_frame: DataFrame {n:,} rows, 3 float64 + 2 object string columns "
            "(1,000 distinct each, 5% NaN / 'nan')",
            times,
            "tesmo Encoder().encode(df)",
        )


@benchmark("fit_layout")
def bench_fit_layout(repeat):
    """SimpleImputerRS().fit on the same float64 table in C and in F order."""
    from sklearn.impute import SimpleImputer

    import tesmo

    rng = np.random.default_rng(0)
    x = rng.normal(size=(1_000_000, 20))
    x[rng.random(x.shape) < 0.1] = np.nan
    xf = np.asfortranarray(x)
    times = best_of(
        {
            "tesmo fit, F order": lambda: tesmo.SimpleImputerRS().fit(xf),
            "tesmo fit, C order": lambda: tesmo.SimpleImputerRS().fit(x),
            "sklearn SimpleImputer(mean).fit, C": lambda: SimpleImputer(strategy="mean").fit(x),
        },
        repeat,
    )
    report("fit_layout: SimpleImputerRS().fit of a 1,000,000 x 20 float64 array, 10% NaN",
           times, "tesmo fit, F order")


@benchmark("frame_simple")
def bench_frame_simple(repeat):
    import pandas as pd

    import tesmo

    try:
        import polars as pl
        import pyarrow  # noqa: F401 - polars' to_pandas needs it
    except ImportError:
        print("frame_simple: polars or pyarrow not installed, no polars row")
        pl = None

    for n in (500_000, 2_000_000):
        df = mixed_frame(n)
        floats = ["f0", "f1", "f2"]
        strings = ["s0", "s1"]

        def pandas_peer():
            out = {}
            for c in df.columns:
                if c in floats:
                    out[c] = df[c].fillna(df[c].mean())
                else:
                    s = df[c].mask(df[c] == "nan")
                    out[c] = s.fillna(s.value_counts().index[0])
            return pd.DataFrame(out)

        def polars_peer():
            p = pl.from_pandas(df)
            exprs = [pl.col(c).fill_null(pl.col(c).mean()) for c in floats]
            for c in strings:
                s = pl.when(pl.col(c) == "nan").then(None).otherwise(pl.col(c))
                exprs.append(s.fill_null(s.mode().first()).alias(c))
            return p.select(exprs).to_pandas()

        fns = {
            'tesmo SimpleImputerRS("label")': lambda: tesmo.SimpleImputerRS(
                encoding="label").fit_transform(df),
            "pandas fillna(mean) + value_counts": pandas_peer,
        }
        if pl is not None:
            fns["polars from_pandas+fill+to_pandas"] = polars_peer
        times = best_of(fns, repeat)
        report(f"frame_simple: fit_transform of a DataFrame, {n:,} rows, 3 float64 (5% NaN) + "
               '2 object columns (1,000 strings, 5% "nan")', times,
               'tesmo SimpleImputerRS("label")')


# Run in a fresh interpreter per measurement, so that memory freed by an
# earlier call and kept by the allocator cannot hide growth.
_MEMORY_CHILD = r"""
import gc, sys
import numpy as np
sys.path.insert(0, {bench_dir!r})
from bench_io import mixed_frame, memory_peers
from harness import memory_growth

df = mixed_frame({n})
fn = memory_peers(df)[{label!r}]
fn_small = memory_peers(mixed_frame(2000))[{label!r}]
fn_small()  # worker threads, imports and caches, outside the measurement
deep = int(df.memory_usage(deep=True).sum())
print(deep, memory_growth(fn)[0])
"""


def memory_peers(df):
    """The calls whose resident-memory growth frame_memory reports."""
    import pandas as pd

    import dravik
    import tesmo

    def pandas_fill():
        out = {}
        for c in df.columns:
            if df[c].dtype == object:
                s = df[c].mask(df[c] == "nan")
                out[c] = s.fillna(s.value_counts().index[0])
            else:
                out[c] = df[c].fillna(df[c].mean())
        return pd.DataFrame(out)

    return {
        'tesmo SimpleImputerRS("label")': lambda: tesmo.SimpleImputerRS(
            encoding="label").fit_transform(df),
        "tesmo Encoder().encode(df)": lambda: dravik.Encoder().encode(df),
        "pandas fillna(mean) + value_counts": pandas_fill,
    }


@benchmark("frame_memory")
def bench_frame_memory(repeat):
    """Resident-memory growth during a call on a mixed DataFrame, as a multiple
    of the frame's deep size (df.memory_usage(deep=True).sum())."""
    import pathlib
    import subprocess
    import sys

    bench_dir = str(pathlib.Path(__file__).resolve().parent)
    for n in (500_000, 2_000_000):
        print(f"\nframe_memory: peak resident growth during the call, DataFrame {n:,} rows, "
              "3 float64 + 2 object string columns; best and worst of "
              f"{repeat} fresh processes")
        for label in memory_peers(mixed_frame(10)):
            growths = []
            for _ in range(repeat):
                code = _MEMORY_CHILD.format(bench_dir=bench_dir, n=n, label=label)
                out = subprocess.run([sys.executable, "-c", code], check=True,
                                     capture_output=True, text=True).stdout.split()
                deep, growth = int(out[0]), int(out[1])
                growths.append(growth)
            print(f"  {label:<34} {min(growths) / 2**20:7.1f} - {max(growths) / 2**20:7.1f} MiB"
                  f"   {min(growths) / deep:5.2f} - {max(growths) / deep:5.2f}x of the frame's "
                  f"{deep / 2**20:.1f} MiB")
