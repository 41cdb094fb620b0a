"""Benchmarks of the conversion and of the mean/mode imputer."""

import numpy as np

from harness import benchmark, best_of, report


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


def string_frame(n, seed=0):
    """3 float64 columns with 5% NaN and 2 object columns of 1,000 distinct
    strings with 5% "nan"."""
    import pandas as pd

    rng = np.random.default_rng(seed)
    cats = np.array([f"category-{i:04d}" for i in range(1000)], dtype=object)
    cols = {}
    for k in range(3):
        f = rng.normal(size=n)
        f[rng.random(n) < 0.05] = np.nan
        cols[f"f{k}"] = f
    for k in range(2):
        s = cats[rng.integers(0, 1000, n)]
        s[rng.random(n) < 0.05] = "nan"
        cols[f"s{k}"] = pd.Series(s, dtype=object)
    return pd.DataFrame(cols)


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
        df = string_frame(n)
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
