"""Benchmark of the SVM imputer against the same algorithm written with
scikit-learn: one SVR per column, trained on mean-filled features, one column
after another."""

import os

import numpy as np

from harness import benchmark, best_of, report, rmse


def _table(rows, cols, missing, seed=0):
    """Columns that share three hidden factors, so each is predictable from the others."""
    rng = np.random.default_rng(seed)
    factors = rng.normal(size=(rows, 3))
    truth = np.tanh(factors @ rng.normal(size=(3, cols))) + 0.1 * rng.normal(size=(rows, cols))
    X = truth.copy()
    X[rng.random(X.shape) < missing] = np.nan
    return truth, X


def sklearn_svr_loop(X, gamma):
    from sklearn.svm import SVR

    mask = np.isnan(X)
    means = np.nanmean(X, axis=0)
    filled = np.where(mask, means, X)
    out = X.copy()
    for c in range(X.shape[1]):
        rows = mask[:, c]
        if not rows.any():
            continue
        features = np.delete(filled, c, axis=1)
        model = SVR(kernel="rbf", gamma=gamma).fit(features[~rows], X[~rows, c])
        out[rows, c] = model.predict(features[rows])
    return out


@benchmark("svm")
def bench_svm(repeat):
    import tesmo

    rows, cols = 1_500, 8
    truth, X = _table(rows, cols, 0.10)
    mask = np.isnan(X)
    peer = "sklearn SVR per column"
    fns = {
        "tesmo SVMImputerRS(kernel='rbf')": lambda: tesmo.SVMImputerRS(kernel="rbf").fit_transform(X),
        peer: lambda: sklearn_svr_loop(X, 1.0 / (cols - 1)),
    }
    times = best_of(fns, repeat)
    report(f"svm: fit_transform of a {rows:,} x {cols} float64 array, 10% NaN", times, peer)

    ours = rmse(fns["tesmo SVMImputerRS(kernel='rbf')"](), truth, mask)
    theirs = rmse(fns[peer](), truth, mask)
    cores = os.cpu_count()
    speedup = times[peer] / times["tesmo SVMImputerRS(kernel='rbf')"]
    print(f"  speed-up {speedup:.2f}x on {cores} cores (target {0.7 * cores:.1f}x); "
          f"RMSE on the missing cells: tesmo {ours:.5f}, sklearn {theirs:.5f} "
          f"({(ours / theirs - 1) * 100:+.2f}%)")
