"""Benchmarks: tesmo against its peers, side by side in one run.

    python bench/run.py            # every benchmark
    python bench/run.py encode     # one of them (see --list)

Absolute times on a shared machine mean little; each benchmark times tesmo
and its peers alternately on the same data and reports the ratios of their
best times.
"""

from __future__ import annotations

import argparse
import gc
import time

import numpy as np

BENCHMARKS = {}


def benchmark(name):
    def register(fn):
        BENCHMARKS[name] = fn
        return fn

    return register


def best_of(fns, repeat):
    """Times every function of `fns` `repeat` times, interleaved; best time each."""
    best = {label: float("inf") for label in fns}
    for _ in range(repeat):
        for label, fn in fns.items():
            gc.collect()
            t0 = time.perf_counter()
            fn()
            best[label] = min(best[label], time.perf_counter() - t0)
    return best


def report(title, times, baseline):
    print(f"\n{title}")
    for label, t in times.items():
        ratio = t / times[baseline]
        print(f"  {label:<34} {t * 1e3:9.1f} ms   {ratio:6.2f}x of {baseline}")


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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("names", nargs="*", help="benchmarks to run (default: all)")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--list", action="store_true")
    args = parser.parse_args()
    if args.list:
        print("\n".join(BENCHMARKS))
        return
    for name in args.names or BENCHMARKS:
        if name not in BENCHMARKS:
            parser.error(f"unknown benchmark {name!r}; known: {', '.join(BENCHMARKS)}")
        BENCHMARKS[name](args.repeat)


if __name__ == "__main__":
    main()
