"""The shared helpers of the benchmarks: a registry, interleaved best-of
timing, a ratio report, and the correlated test tables with their error."""

from __future__ import annotations

import gc
import time

import numpy as np

BENCHMARKS = {}
# Names benchmarks were once registered under, for scripts that still use them.
ALIASES = {}


def benchmark(name, aliases=()):
    """Registers a benchmark under `name` (words joined by "_"), and under
    each of `aliases` for run.py."""

    def register(fn):
        BENCHMARKS[name] = fn
        for alias in aliases:
            ALIASES[alias] = name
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


def correlated_table(rows, cols, seed=0, gaps=0.1):
    """Columns driven by a few shared factors plus noise, with `gaps` of the
    cells missing at random. Returns (complete table, table with gaps, mask)."""
    rng = np.random.default_rng(seed)
    factors = rng.normal(size=(rows, 4))
    full = factors @ rng.normal(size=(4, cols)) + 0.3 * rng.normal(size=(rows, cols))
    mask = rng.random(full.shape) < gaps
    X = full.copy()
    X[mask] = np.nan
    return full, X, mask


def rmse(filled, full, mask):
    return float(np.sqrt(np.mean((np.asarray(filled, dtype=float)[mask] - full[mask]) ** 2)))


def mixed_columns(n, seed=0):
    """The columns of the mixed frame benchmarks, in the order f0 f1 s0 f2 s1:
    three float64 columns (5% NaN) and two object arrays of strings (1,000
    distinct each, 5% "nan")."""
    rng = np.random.default_rng(seed)

    def floats():
        x = rng.normal(size=n)
        x[rng.random(n) < 0.05] = np.nan
        return x

    def strings(prefix):
        cats = np.array([f"{prefix}-{i:04d}" for i in range(1000)], dtype=object)
        s = cats[rng.integers(0, 1000, n)]
        s[rng.random(n) < 0.05] = "nan"
        return s

    return {"f0": floats(), "f1": floats(), "s0": strings("a"), "f2": floats(), "s1": strings("b")}


def _status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024


def memory_growth(call):
    """(peak, held): how far this process's resident size rose above its
    level before call() at its highest, and while call()'s result is still
    held. Meant for a fresh interpreter per measurement, so that memory freed
    by earlier calls and kept by the allocator cannot hide growth."""
    gc.collect()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets the peak resident size
    before = _status("VmRSS")
    result = call()  # noqa: F841 - held while the sizes are read
    return _status("VmHWM") - before, _status("VmRSS") - before
