"""A fitted imputer on a real distributed engine: fit on a sample, fill the
partitions of a Dask DataFrame in worker processes, and get what one call on
the whole table gives. Also runs the Dask example script end to end."""

import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

pd = pytest.importorskip("pandas")
# dask.dataframe needs pyarrow, which does not load beside the oldest NumPy.
dd = pytest.importorskip("dask.dataframe", exc_type=ImportError)
distributed = pytest.importorskip("distributed")

import tesmo  # noqa: E402

# Under the sanitizer runtime every worker process spends most of a minute on
# its imports; the plain legs run these cases, and the sanitized leg covers
# pickling and transforms on their own.
pytestmark = pytest.mark.skipif(bool(os.environ.get("TESMO_SANITIZED")),
                                reason="plain build only: slow worker start-up under sanitizers")

EXAMPLE = pathlib.Path(__file__).resolve().parents[1] / "examples" / "dask_partitions.py"
PARTITIONS = 8


def table(rows, strings, seed=0):
    """Two correlated float columns and, with `strings`, two string columns of
    400 categories drawn Zipf-like, so that every partition lacks some of the
    categories of the whole table; the names are shuffled, so that the common
    ones do not sort first and their codes differ between partitions."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=rows)
    cols = {"x": x, "y": 2 * x + rng.normal(scale=0.5, size=rows)}
    if strings:
        weights = 1 / np.arange(1, 401)
        for name in ("city", "team"):
            cats = rng.permutation(np.array([f"{name}{i:03d}" for i in range(400)], dtype=object))
            cols[name] = cats[rng.choice(400, rows, p=weights / weights.sum())]
    df = pd.DataFrame(cols)
    for name in df:
        gaps = rng.random(rows) < 0.1
        df.loc[gaps, name] = np.nan if name in ("x", "y") else "nan"
    return df


@pytest.fixture(scope="module")
def client():
    # Two worker processes with one-thread pools, as the docs advise for a cluster.
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None, env={"TESMO_NUM_THREADS": "1"}) as cluster, \
            distributed.Client(cluster) as c:
        yield c


IMPUTERS = {
    "simple": lambda: tesmo.SimpleImputerRS(encoding="label"),
    "knn": lambda: tesmo.KnnImputerRS(k=5, metric="gower", encoding="label"),
    "mice": lambda: tesmo.MiceRS(max_iter=3, backend="ridge", encoding="label"),
    "svm": lambda: tesmo.SVMImputerRS(kernel="rbf", encoding="label"),
}


@pytest.mark.parametrize("strings", [False, True], ids=["numbers", "numbers-and-strings"])
@pytest.mark.parametrize("name", IMPUTERS)
def test_partitions_filled_on_workers_equal_one_call(client, name, strings):
    df = table(6_000, strings)
    ddf = dd.from_pandas(df, npartitions=PARTITIONS)
    sample = df.sample(n=1_000, random_state=1)
    if strings:
        # A string the fit did not see gets a code after the fit's that depends
        # on the other unseen strings of the same call; MICE and SVM read codes
        # as numbers, so such rows would differ between a partition and the whole
        # table. The sample therefore holds every category once at least.
        sample = pd.concat([sample, df.drop_duplicates("city"), df.drop_duplicates("team")])
    imp = IMPUTERS[name]().fit(sample)
    meta = imp.transform(ddf.head(1000)).iloc[:0]
    shipped = client.scatter(imp, broadcast=True)
    filled = ddf.map_partitions(lambda part, imp: imp.transform(part).set_axis(part.index),
                                shipped, meta=meta).compute()
    whole = imp.transform(df)
    assert filled.notna().all().all()
    assert list(filled.dtypes) == list(whole.dtypes)
    # MICE's transform computes the last few dozen rows of a table on another
    # summation path, so a row's fill can move by an ulp or two with its place
    # in the partition; every other imputer fills each row exactly as in one call.
    exact = name != "mice"
    pd.testing.assert_frame_equal(filled.reset_index(drop=True), whole, check_exact=exact,
                                  rtol=0 if exact else 1e-13, atol=0 if exact else 1e-14)
    # The partitions' own index came through, so the result lines up with the input.
    assert filled.index.equals(df.index)


@pytest.fixture(scope="module")
def example_run():
    env = dict(os.environ, PYTHONWARNINGS="ignore")
    return subprocess.run([sys.executable, str(EXAMPLE)], capture_output=True, text=True,
                          timeout=300, env=env)


def test_example_runs(example_run):
    assert example_run.returncode == 0, example_run.stderr[-3000:]
    assert "MissForest: gaps left 0" in example_run.stdout


def test_example_partitions_equal_one_call(example_run):
    assert example_run.returncode == 0, example_run.stderr[-3000:]
    assert "kNN: gaps left 0 | same as one call on the whole table: True" in example_run.stdout
