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
