"""Benchmarks of the forest imputer against a per-column loop of scikit-learn's
RandomForestRegressor doing the same one-pass scheme: every gap first gets its
column mean, then each column's forest, fitted on the rows where that column is
present, predicts its gaps from the mean-filled other columns."""

import math
import time
import warnings

import numpy as np

from harness import benchmark, best_of, report, rmse

N_TREES, MAX_DEPTH, MIN_SAMPLES_LEAF = 15, 15, 5


def nonlinear_table(n, seed=0, nan_share=0.15):
    """Ten columns driven by three hidden variables through nonlinear maps,
    with a little noise; returns (complete table, table with gaps, gap mask)."""
    rng = np.random.default_rng(seed)
    a, b, c = (rng.uniform(-2, 2, n) for _ in range(3))

    def noise():
        return 0.1 * rng.standard_normal(n)

    full = np.column_stack([
        a, b, c,
        np.sin(2 * a) + noise(),
        a * b + noise(),
        np.exp(c / 2) + noise(),
        np.abs(a - b) + noise(),
        np.cos(b) * c + noise(),
        np.tanh(a + c) + noise(),
        a * a - b + noise(),
    ])
    mask = rng.random(full.shape) < nan_share
    gaps = full.copy()
    gaps[mask] = np.nan
    return full, gaps, mask


def tesmo_forest(X, seed=0):
    from tesmo import MissForest

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # the experimental notice
        return MissForest(n_trees=N_TREES, max_depth=MAX_DEPTH,
                          min_samples_leaf=MIN_SAMPLES_LEAF, seed=seed).fit_transform(X)


def features_per_node(features):
    """The number of features a MissForest node searches, as in the C++ rule."""
    return min(features, max(4, math.ceil(features / 3)))


def sklearn_forest(X, max_features=1.0, seed=0):
    from sklearn.ensemble import RandomForestRegressor

    filled = np.where(np.isnan(X), np.nanmean(X, axis=0), X)
    out = filled.copy()
    for j in range(X.shape[1]):
        present = ~np.isnan(X[:, j])
        features = np.delete(filled, j, axis=1)
        rf = RandomForestRegressor(n_estimators=N_TREES, max_depth=MAX_DEPTH,
                                   min_samples_leaf=MIN_SAMPLES_LEAF, max_features=max_features,
                                   n_jobs=-1, random_state=seed)
        rf.fit(features[present], X[present, j])
        if not present.all():
            out[~present, j] = rf.predict(features[~present])
    return out


@benchmark("forest")
def bench_forest(repeat):
    full, gaps, mask = nonlinear_table(3_000)
    tesmo_forest(gaps)  # the worker pool starts on first use
    times = best_of({"tesmo MissForest": lambda: tesmo_forest(gaps),
                     "sklearn RandomForestRegressor loop": lambda: sklearn_forest(gaps)}, repeat)
    report(f"forest: fit_transform of a 3,000 x 10 nonlinear table, 15% NaN "
           f"(n_trees={N_TREES}, max_depth={MAX_DEPTH}, min_samples_leaf={MIN_SAMPLES_LEAF})",
           times, "tesmo MissForest")
    ours, theirs = rmse(tesmo_forest(gaps), full, mask), rmse(sklearn_forest(gaps), full, mask)
    # scikit-learn's regressor searches every feature at each node by default;
    # with MissForest's count (4 of the 9 here) it does the same search.
    searched = features_per_node(gaps.shape[1] - 1)
    same = rmse(sklearn_forest(gaps, max_features=searched), full, mask)
    mean = rmse(np.where(mask, np.nanmean(gaps, axis=0), gaps), full, mask)
    print(f"  RMSE on the gaps: tesmo {ours:.4f}, sklearn {theirs:.4f} "
          f"(ratio {ours / theirs:.3f}); sklearn max_features={searched} {same:.4f} "
          f"(ratio {ours / same:.3f}); column means {mean:.4f}")


@benchmark("forest_scaling", aliases=("forest-scaling",))
def bench_forest_scaling(repeat):
    print("\nforest_scaling: fit_transform time as the table grows (10 columns, 15% NaN); "
          "scikit-learn timed once per size")
    tesmo_forest(nonlinear_table(100)[1])
    base = None
    for n in (3_000, 6_000, 12_000, 24_000, 48_000):
        full, gaps, mask = nonlinear_table(n)
        ours = best_of({"tesmo": lambda: tesmo_forest(gaps)}, repeat)["tesmo"]
        t0 = time.perf_counter()
        theirs_out = sklearn_forest(gaps)
        theirs = time.perf_counter() - t0
        base = base or ours
        ratio = rmse(tesmo_forest(gaps), full, mask) / rmse(theirs_out, full, mask)
        print(f"  {n:>6,} rows: tesmo {ours * 1e3:8.1f} ms ({ours / base:5.1f}x of 3,000 rows), "
              f"sklearn {theirs * 1e3:9.1f} ms, sklearn/tesmo {theirs / ours:5.1f}, "
              f"RMSE tesmo/sklearn {ratio:.3f}")


QUALITY_SETS = ("iris", "wine", "diabetes", "breast_cancer")
QUALITY_SEEDS = range(5)


@benchmark("forest_quality", aliases=("forest-quality",))
def bench_forest_quality(repeat):
    """Fill error on scikit-learn's bundled data sets against the per-column
    scikit-learn loop with its default of every feature at every node: each
    column scaled to [0, 1], 20% of the cells hidden completely at random,
    the same seed for the gaps, MissForest and scikit-learn."""
    from sklearn import datasets

    print("\nforest_quality: RMSE on hidden cells (20% MCAR, columns scaled to [0, 1], "
          f"seeds {QUALITY_SEEDS.start}-{QUALITY_SEEDS.stop - 1}), "
          "tesmo MissForest / sklearn RandomForestRegressor loop (max_features=1.0)")
    worst = 0.0
    for name in QUALITY_SETS:
        data = getattr(datasets, f"load_{name}")().data.astype(float)
        lo, hi = data.min(axis=0), data.max(axis=0)
        full = (data - lo) / np.where(hi > lo, hi - lo, 1.0)
        ours, theirs = [], []
        for seed in QUALITY_SEEDS:
            mask = np.random.default_rng(seed).random(full.shape) < 0.2
            gaps = np.where(mask, np.nan, full)
            ours.append(rmse(tesmo_forest(gaps, seed), full, mask))
            theirs.append(rmse(sklearn_forest(gaps, seed=seed), full, mask))
        ratio = np.mean(ours) / np.mean(theirs)
        per_seed = np.array(ours) / np.array(theirs)
        worst = max(worst, ratio)
        cols = full.shape[1]
        print(f"  {name:<14} {full.shape[0]:>4} x {cols:<2} ({features_per_node(cols - 1):>2} of "
              f"{cols - 1:>2} features per node): tesmo {np.mean(ours):.4f}, "
              f"sklearn {np.mean(theirs):.4f}, ratio {ratio:.3f} "
              f"(per seed {per_seed.min():.3f}-{per_seed.max():.3f})")
    print(f"  worst ratio of mean RMSE: {worst:.3f}")
