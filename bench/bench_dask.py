"""tesmo on a Dask cluster: a fitted imputer shipped to the workers of a
distributed LocalCluster fills the partitions of a DataFrame, beside the
same run with scikit-learn's imputers. Besides throughput, it watches what a
call does to the workers: how long each worker's event loop went without
running (its heartbeats cannot go out meanwhile), the longest time the
scheduler went without hearing from a worker, and workers the scheduler lost."""

import asyncio
import time
import warnings

import numpy as np

from harness import benchmark, correlated_table

LAYOUTS = [(8, 1), (1, 8), (2, 4)]  # (worker processes, threads each)
# A partition's call lasts a few seconds on one thread: long enough to see a
# stalled worker against its 0.5 s heartbeats, short of distributed's timeouts.
ROWS, COLS, PARTITIONS = 320_000, 8, 8
TIMEOUT = 120.0  # past this a run counts as hung and its cluster is replaced


def _imputers():
    """(name, tesmo imputer, scikit-learn counterpart, fit sample rows)."""
    import tesmo
    from sklearn.experimental import enable_iterative_imputer  # noqa: F401
    from sklearn.impute import IterativeImputer, KNNImputer, SimpleImputer
    from sklearn.svm import SVR

    return [
        ("simple", tesmo.SimpleImputerRS(encoding="label"), SimpleImputer(), 4_000),
        ("knn", tesmo.KnnImputerRS(k=5, encoding="label"), KNNImputer(n_neighbors=5), 4_000),
        ("mice", tesmo.MiceRS(max_iter=10, encoding="label"),
         IterativeImputer(max_iter=10, tol=0.0), 4_000),
        # One SVR per column, trained on the others mean-filled: what SVMImputerRS fits.
        ("svm", tesmo.SVMImputerRS(kernel="rbf", encoding="label"),
         IterativeImputer(estimator=SVR(kernel="rbf"), max_iter=1), 1_500),
    ]


def _fill(part, imp):
    import pandas as pd

    out = imp.transform(part)
    if isinstance(out, np.ndarray):  # scikit-learn
        return pd.DataFrame(out, index=part.index, columns=part.columns)
    return out.set_axis(part.index)


def _plugins():
    from distributed import SchedulerPlugin, WorkerPlugin

    class LoopGap(WorkerPlugin):
        """Ticks on the worker's event loop; the longest time between two ticks."""

        name = "loop-gap"

        async def setup(self, worker):
            self.longest = 0.0
            self._task = asyncio.get_running_loop().create_task(self._tick())

        async def _tick(self):
            last = time.perf_counter()
            while True:
                await asyncio.sleep(0.02)
                now = time.perf_counter()
                self.longest = max(self.longest, now - last)
                last = now

        def teardown(self, worker):
            self._task.cancel()

    class HeartbeatGap(SchedulerPlugin):
        """Samples, on the scheduler, how long ago each worker was last heard
        from, and counts workers removed."""

        name = "heartbeat-gap"

        async def start(self, scheduler):
            self.scheduler = scheduler
            self.longest = 0.0
            self.lost = 0
            self._task = asyncio.get_running_loop().create_task(self._sample())

        async def _sample(self):
            from distributed.metrics import time as now

            while True:
                await asyncio.sleep(0.05)
                t = now()
                for ws in self.scheduler.workers.values():
                    self.longest = max(self.longest, t - ws.last_seen)

        def remove_worker(self, scheduler, worker, **kwargs):
            self.lost += 1

        async def close(self):
            self._task.cancel()

    return LoopGap, HeartbeatGap


def _take_loop_gap(dask_worker):
    plugin = dask_worker.plugins["loop-gap"]
    gap, plugin.longest = plugin.longest, 0.0
    return gap


def _take_heartbeat(dask_scheduler):
    plugin = dask_scheduler.plugins["heartbeat-gap"]
    out = (plugin.longest, plugin.lost, len(dask_scheduler.workers))
    plugin.longest, plugin.lost = 0.0, 0
    return out


class _Cluster:
    def __init__(self, workers, threads):
        from distributed import Client, LocalCluster

        self.workers, self.threads = workers, threads
        self.cluster = LocalCluster(n_workers=workers, threads_per_worker=threads,
                                    dashboard_address=None, env={"TESMO_NUM_THREADS": str(threads)})
        self.client = Client(self.cluster)
        loop_gap, heartbeat_gap = _plugins()
        self.client.register_plugin(heartbeat_gap())
        self.client.register_plugin(loop_gap())

    def close(self):
        try:
            self.client.close(timeout=10)
            self.cluster.close(timeout=10)
        except Exception as e:  # a hung worker may not shut down cleanly
            print(f"    (closing the cluster: {type(e).__name__}: {e})")


def _run(cluster, ddf, imp, meta):
    """Fills every partition with `imp` on the cluster; (seconds, result or
    why there is none, longest loop gap, longest heartbeat gap, workers lost)."""
    client = cluster.client
    shipped = client.scatter(imp, broadcast=True, hash=False)
    client.run(_take_loop_gap)
    client.run_on_scheduler(_take_heartbeat)
    t0 = time.perf_counter()
    future = client.compute(ddf.map_partitions(_fill, shipped, meta=meta))
    try:
        result = future.result(timeout=TIMEOUT)
    except TimeoutError:
        result = f"HUNG after {TIMEOUT:.0f} s"
    except Exception as e:  # a worker lost too often: KilledWorker, cancelled keys
        result = f"FAILED: {type(e).__name__}: {str(e)[:80]}"
    elapsed = time.perf_counter() - t0
    heartbeat, lost, alive = client.run_on_scheduler(_take_heartbeat)
    loop = max(client.run(_take_loop_gap).values(), default=float("nan"))
    del shipped
    return elapsed, result, loop, heartbeat, max(lost, cluster.workers - alive)


def _on_cluster(df):
    import dask.dataframe as dd

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # the table travels once: a "large graph"
        return dd.from_pandas(df, npartitions=PARTITIONS).persist()


def _difference(result, expected):
    if result.equals(expected):
        return "True"
    d = np.abs(result.to_numpy(dtype=float) - expected.to_numpy(dtype=float))
    return f"False: {int((d > 0).sum())} cells differ, by up to {d.max():.1e}"


@benchmark("dask")
def bench_dask(repeat):
    import pandas as pd

    _, X, _ = correlated_table(ROWS, COLS)
    df = pd.DataFrame(X, columns=[f"c{j}" for j in range(COLS)])
    fitted = []
    for name, ours, theirs, n in _imputers():
        sample = df.sample(n=n, random_state=0)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # IterativeImputer's early-stopping notice
            fitted.append((name, ours.fit(sample), theirs.fit(sample)))
    meta = df.iloc[:0]
    # One call on the whole table, in this process, is what every run must give.
    expected = {name: ours.transform(df).set_axis(df.index) for name, ours, _ in fitted}

    print(f"\ndask: map_partitions(imp.transform) over {ROWS:,} x {COLS} float64 (10% NaN) in "
          f"{PARTITIONS} partitions, imputers fitted on a sample in the client and scattered to "
          "the workers;\n  TESMO_NUM_THREADS = threads per worker; loop gap = longest stall of a "
          "worker's event loop, heartbeat = longest time the scheduler went without hearing from "
          "a worker (heartbeats every 1 s)")
    summary = []
    for workers, threads in LAYOUTS:
        print(f"\n  {workers} worker(s) x {threads} thread(s)")
        print(f"    {'imputer':<8} {'library':<8} {'time':>8} {'rows/s':>11} {'loop gap':>9} "
              f"{'heartbeat':>9} {'lost':>4}  equal to one call")
        cluster = _Cluster(workers, threads)
        ddf = _on_cluster(df)
        try:
            # Warm up: imports and the first scatter on every worker.
            _run(cluster, ddf, fitted[0][1], meta)
            for name, ours, theirs in fitted:
                rates = {}
                for library, imp in (("tesmo", ours), ("sklearn", theirs)):
                    elapsed, result, loop, heartbeat, lost = _run(cluster, ddf, imp, meta)
                    failed = isinstance(result, str)
                    if failed:
                        equal = result
                    elif library == "tesmo":
                        equal = _difference(result, expected[name])
                    else:
                        equal = "-"
                    rates[library] = float("nan") if failed else ROWS / elapsed
                    print(f"    {name:<8} {library:<8} {elapsed:7.2f}s {rates[library]:11,.0f} "
                          f"{loop:8.2f}s {heartbeat:8.2f}s {lost:4d}  {equal}")
                    if failed or lost:
                        cluster.close()
                        cluster = _Cluster(workers, threads)
                        ddf = _on_cluster(df)
                summary.append((f"{workers}x{threads}", name, rates))
        finally:
            cluster.close()
    print("\n  throughput, tesmo / sklearn:")
    for layout, name, rates in summary:
        print(f"    {layout:<5} {name:<8} {rates['tesmo'] / rates['sklearn']:8.2f}x")
    print("\n  fastest layout for tesmo:")
    for name in dict.fromkeys(name for _, name, _ in summary):
        layout, _, rates = max((s for s in summary if s[1] == name), key=lambda s: s[2]["tesmo"])
        print(f"    {name:<8} {layout} ({rates['tesmo']:,.0f} rows/s)")
