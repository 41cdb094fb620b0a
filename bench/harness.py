"""The shared timing helpers of the benchmarks: a registry, interleaved
best-of timing and a ratio report."""

from __future__ import annotations

import gc
import time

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
