"""Fit an imputer on a sample, then fill every partition of a Dask DataFrame on a cluster.

    python examples/dask_partitions.py

Every tesmo call spreads over all the threads of its pool, so the cluster
runs worker processes of one thread each, and each worker's pool gets one
thread too: TESMO_NUM_THREADS is in the worker's environment before its
first call (the pool reads it once, when it starts).
"""

import warnings

import numpy as np
import pandas as pd
import dask.dataframe as dd
from distributed import Client, LocalCluster, WorkerPlugin, get_worker

import tesmo


def fill(part, imp):
    # tesmo returns a fresh 0..n-1 index; the partition's own index keeps rows
    # aligned when the result is joined or assigned back to the input.
    return imp.transform(part).set_axis(part.index)


class FitOnEveryWorker(WorkerPlugin):
    """Fits an imputer that cannot be pickled (MissForest) once in each worker."""

    name = "missforest"

    def __init__(self, sample):
        self.sample = sample

    def setup(self, worker):
        # Same seed, same sample: every worker grows the same forests.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)  # "experimental", on every fit
            self.imputer = tesmo.MissForest(n_trees=10, seed=0, encoding="label").fit(self.sample)


def fill_with_worker_forest(part):
    return fill(part, get_worker().plugins[FitOnEveryWorker.name].imputer)


def table(rows, seed=0):
    rng = np.random.default_rng(seed)
    df = pd.DataFrame({
        "height": rng.normal(170, 10, rows),
        "weight": rng.normal(70, 12, rows),
        # A few common cities and many rare ones: most partitions lack some.
        "city": pd.Series(rng.zipf(1.5, rows) % 500).map("city{:03d}".format).astype(object),
    })
    for col in df:
        gaps = rng.random(rows) < 0.1
        df.loc[gaps, col] = np.nan if df[col].dtype.kind == "f" else "nan"  # "nan" marks a gap
    return df


def main():
    env = {"TESMO_NUM_THREADS": "1"}  # one thread per worker process, as its pool's size
    with LocalCluster(n_workers=2, threads_per_worker=1, env=env, dashboard_address=None) as cluster, \
            Client(cluster) as client:
        df = table(40_000)
        ddf = dd.from_pandas(df, npartitions=8)

        # Fit on a sample small enough for one machine.
        imp = tesmo.KnnImputerRS(k=5, metric="gower", encoding="label").fit(
            ddf.sample(frac=0.25, random_state=0).compute())

        # The output's dtypes differ from the input's (numbers as float64,
        # strings as object), so build meta from a real transform.
        meta = imp.transform(ddf.head(1000)).iloc[:0]

        # Ship the fitted state to every worker once; embedded in the graph,
        # a large state would travel (and be held) with every task.
        imp_on_workers = client.scatter(imp, broadcast=True)
        filled = ddf.map_partitions(fill, imp_on_workers, meta=meta).compute()
        print("kNN: gaps left", int(filled.isna().sum().sum()),
              "| same as one call on the whole table:", filled.equals(fill(df, imp)))

        # MissForest does not pickle: a plugin fits it on every worker from the
        # sample (and on any worker that joins later).
        sample = ddf.head(5_000)
        client.register_plugin(FitOnEveryWorker(sample))
        meta = client.submit(fill_with_worker_forest, ddf.head(1000)).result().iloc[:0]
        forest_filled = ddf.map_partitions(fill_with_worker_forest, meta=meta).compute()
        print("MissForest: gaps left", int(forest_filled.isna().sum().sum()))


if __name__ == "__main__":
    main()
