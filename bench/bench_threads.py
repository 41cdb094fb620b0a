"""What a call does to the other threads of the process: how long a ticking
thread is held back, whether two threads' fits overlap, and the fixed costs
(import, a tiny fit) that any locking around a call adds to."""

import subprocess
import sys
import threading
import time

import numpy as np

from harness import benchmark, best_of, correlated_table, report


class Ticker:
    """A thread that wakes every `period` seconds and records the longest
    time between two of its wake-ups while the `with` block runs."""

    def __init__(self, period=0.005):
        self.period = period
        self.longest = 0.0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        last = time.perf_counter()
        while not self._stop.is_set():
            time.sleep(self.period)
            now = time.perf_counter()
            self.longest = max(self.longest, now - last)
            last = now

    def __enter__(self):
        self._thread.start()
        time.sleep(10 * self.period)  # ticking before the call starts
        self.longest = 0.0
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def _held_back(call):
    """(call's time, the ticker's longest gap during it)."""
    with Ticker() as ticker:
        t0 = time.perf_counter()
        call()
        elapsed = time.perf_counter() - t0
    return elapsed, ticker.longest


@benchmark("threads_gap", aliases=("threads-gap",))
def bench_threads_gap(repeat):
    import tesmo
    from sklearn.impute import KNNImputer

    # Each call sized to about 3 s on this 8-core machine.
    _, mice_X, _ = correlated_table(12_000, 40)
    _, svm_X, _ = correlated_table(2_000, 20)
    _, knn_X, _ = correlated_table(24_000, 16)
    knn = tesmo.KnnImputerRS(k=5).fit(knn_X)
    sk_knn = KNNImputer(n_neighbors=5).fit(knn_X[:4_000])
    sk_X = knn_X[:8_000]
    calls = {
        "tesmo MiceRS(max_iter=10).fit 12,000 x 40": lambda: tesmo.MiceRS(max_iter=10).fit(mice_X),
        "tesmo SVMImputerRS(rbf).fit 2,000 x 20": lambda: tesmo.SVMImputerRS(kernel="rbf").fit(svm_X),
        "tesmo KnnImputerRS.transform 24,000 x 16": lambda: knn.transform(knn_X),
        "sklearn KNNImputer.transform 8,000 x 16": lambda: sk_knn.transform(sk_X),
    }
    print("\nthreads_gap: a Python thread ticking every 5 ms, its longest gap during one call "
          f"(worst of {min(repeat, 3)} runs)")
    for label, call in calls.items():
        # The run with the longest gap, with that run's own time.
        elapsed, gap = max((_held_back(call) for _ in range(min(repeat, 3))), key=lambda r: r[1])
        print(f"  {label:<44} call {elapsed:6.2f} s   longest gap {gap * 1e3:8.1f} ms "
              f"({gap / elapsed:5.1%} of the call)")


@benchmark("threads_overlap", aliases=("threads-overlap",))
def bench_threads_overlap(repeat):
    import tesmo

    tables = [correlated_table(5_000, 40, seed=s)[1] for s in (1, 2)]

    def fit(X):
        tesmo.MiceRS(max_iter=10).fit(X)

    def one_after_the_other():
        for X in tables:
            fit(X)

    def side_by_side():
        threads = [threading.Thread(target=fit, args=(X,)) for X in tables]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    times = best_of({"two MiceRS fits, one after the other": one_after_the_other,
                     "two MiceRS fits, two threads": side_by_side}, repeat)
    report("threads_overlap: two MiceRS(max_iter=10).fit of 5,000 x 40, each on its own imputer",
           times, "two MiceRS fits, one after the other")


_IMPORT = """
import time, numpy
t0 = time.perf_counter()
import {module}
print(time.perf_counter() - t0)
"""


def _import_time(module, repeat):
    """Best time of `import module` in fresh interpreters, NumPy already loaded."""
    return min(float(subprocess.run([sys.executable, "-c", _IMPORT.format(module=module)],
                                    check=True, capture_output=True, text=True).stdout)
               for _ in range(repeat))


@benchmark("threads_fixed_cost", aliases=("threads-fixed-cost",))
def bench_threads_fixed_cost(repeat):
    import tesmo
    from sklearn.impute import SimpleImputer

    print("\nthreads_fixed_cost: import in a fresh interpreter (NumPy already imported), best of "
          f"{max(repeat, 5)}")
    for module in ("tesmo", "sklearn.impute"):
        print(f"  import {module:<28} {_import_time(module, max(repeat, 5)) * 1e3:8.1f} ms")

    X = np.array([[1.0, np.nan, 3.0], [4.0, 5.0, np.nan], [np.nan, 8.0, 9.0], [1.0, 2.0, 3.0]])
    loops = 2_000
    fits = {
        "tesmo SimpleImputerRS().fit": lambda: tesmo.SimpleImputerRS().fit(X),
        "tesmo KnnImputerRS().fit": lambda: tesmo.KnnImputerRS(k=2).fit(X),
        "tesmo MiceRS(max_iter=1).fit": lambda: tesmo.MiceRS(max_iter=1).fit(X),
        "sklearn SimpleImputer().fit": lambda: SimpleImputer().fit(X),
    }

    def looped(fn):
        return lambda: [fn() for _ in range(loops)]

    times = best_of({label: looped(fn) for label, fn in fits.items()}, repeat)
    print(f"\n  a tiny fit (4 x 3 float64, 3 gaps), per call, best of {repeat} x {loops:,}")
    base = times["tesmo SimpleImputerRS().fit"]
    for label, t in times.items():
        print(f"  {label:<34} {t / loops * 1e6:9.1f} us   {t / base:6.2f}x of tesmo SimpleImputerRS")
