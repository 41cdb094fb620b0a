"""Benchmarks of the nearest-neighbour imputer against scikit-learn's KNNImputer."""

import subprocess
import sys
import time

import numpy as np

from harness import benchmark, best_of, correlated_table, report, rmse


def _run(which, X):
    if which == "tesmo":
        import tesmo

        return tesmo.KnnImputerRS(k=5).fit_transform(X)
    from sklearn.impute import KNNImputer

    return KNNImputer(n_neighbors=5).fit_transform(X)


def _peak_in_fresh_process(which, rows, cols):
    """Peak resident memory the call adds, measured in a process of its own
    (so that neither library's imports or caches count against the other)."""
    out = subprocess.run([sys.executable, __file__, "peak", which, str(rows), str(cols)],
                         check=True, capture_output=True, text=True)
    return int(out.stdout.split()[-1])


def _peak_here(which, rows, cols):
    _, X, _ = correlated_table(rows, cols)
    # Import and warm up first: only the call's own memory is measured.
    _run(which, X[:50])

    def status(field):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field):
                    return int(line.split()[1]) * 1024
        raise RuntimeError(field)

    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets the peak (VmHWM) to the current resident size
    before = status("VmRSS:")
    _run(which, X)
    print(status("VmHWM:") - before)


@benchmark("knn")
def bench_knn(repeat):
    rows, cols = 4_000, 16
    full, X, mask = correlated_table(rows, cols)
    ours = _run("tesmo", X)
    theirs = _run("sklearn", X)
    times = best_of({"tesmo KnnImputerRS(k=5)": lambda: _run("tesmo", X),
                     "sklearn KNNImputer(n_neighbors=5)": lambda: _run("sklearn", X)}, repeat)
    report(f"knn: fit_transform of a {rows:,} x {cols} float64 array, 10% NaN, correlated columns",
           times, "tesmo KnnImputerRS(k=5)")
    r_ours, r_theirs = rmse(ours, full, mask), rmse(theirs, full, mask)
    print(f"  RMSE on the masked cells: tesmo {r_ours:.6f}, sklearn {r_theirs:.6f} "
          f"(tesmo / sklearn = {r_ours / r_theirs:.4f}); largest cell difference "
          f"{np.nanmax(np.abs(ours - theirs)):.3g}")
    p_ours = _peak_in_fresh_process("tesmo", rows, cols)
    p_theirs = _peak_in_fresh_process("sklearn", rows, cols)
    print(f"  peak memory added by the call: tesmo {p_ours / 2**20:.1f} MiB, "
          f"sklearn {p_theirs / 2**20:.1f} MiB (the table itself: {X.nbytes / 2**20:.1f} MiB)")


@benchmark("knn_growth", aliases=("knn-growth",))
def bench_knn_growth(repeat):
    print("\nknn_growth: tesmo KnnImputerRS(k=5).fit_transform, 16 columns, 10% NaN")
    first = None
    for rows in (2_000, 4_000, 8_000, 16_000):
        _, X, _ = correlated_table(rows, 16)
        t = best_of({"tesmo": lambda: _run("tesmo", X)}, repeat)["tesmo"]
        first = first or t
        print(f"  {rows:>6,} rows  {t * 1e3:9.1f} ms   {t / first:6.2f}x of 2,000 rows "
              f"(rows squared: {(rows / 2_000) ** 2:.0f}x)")


@benchmark("knn_housing", aliases=("knn-housing",))
def bench_knn_housing(repeat):
    # The shape of the California housing table, with synthetic values.
    rows, cols = 20_640, 8
    full, X, mask = correlated_table(rows, cols, seed=1)
    t0 = time.perf_counter()
    theirs = _run("sklearn", X)
    t_theirs = time.perf_counter() - t0
    t_ours = best_of({"tesmo": lambda: _run("tesmo", X)}, max(1, repeat))["tesmo"]
    ours = _run("tesmo", X)
    report(f"knn_housing: fit_transform of a {rows:,} x {cols} float64 array, 10% NaN "
           "(sklearn timed once)",
           {"tesmo KnnImputerRS(k=5)": t_ours, "sklearn KNNImputer(n_neighbors=5)": t_theirs},
           "tesmo KnnImputerRS(k=5)")
    print(f"  RMSE on the masked cells: tesmo {rmse(ours, full, mask):.6f}, "
          f"sklearn {rmse(theirs, full, mask):.6f}")


if __name__ == "__main__" and sys.argv[1:2] == ["peak"]:
    _peak_here(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
