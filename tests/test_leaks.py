"""Fit, transform and pickle cycles do not keep memory or references: the
process's resident size and the input tables' reference counts stay flat."""

import pickle
import gc
import os
import sys
import warnings

import pytest

import zoo

CYCLES = 2000


def resident_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def cycle(case, table):
    imp = zoo.make(case)
    imp.fit(table)
    imp.transform(table)
    imp.fit_transform(table)
    if case[1] in zoo.PICKLABLE:
        pickle.loads(pickle.dumps(imp)).transform(table)


# The plain build answers this; the sanitizer's build would take minutes for
# it and could only judge the Python blocks (its quarantine holds memory).
@pytest.mark.skipif(bool(os.environ.get("TESMO_SANITIZED")), reason="plain build only")
@pytest.mark.parametrize("case", zoo.available(), ids=[c[0] for c in zoo.available()])
def test_cycles_keep_no_memory(case):
    table = zoo.table(case[3], rows=30)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for _ in range(CYCLES // 10):  # warm up allocator pools and caches
            cycle(case, table)
        refs = sys.getrefcount(table)
        before = resident_kb()
        gc.collect()
        blocks = sys.getallocatedblocks()
        for _ in range(CYCLES):
            cycle(case, table)
        gc.collect()
        kept_blocks = sys.getallocatedblocks() - blocks
        grown = resident_kb() - before
    assert sys.getrefcount(table) == refs
    # One Python object kept per call would be thousands of blocks.
    assert kept_blocks < 500, f"{kept_blocks} Python memory blocks kept"
    # A kept matrix of this table, a kilobyte or more per call, would be 8 MB.
    assert grown < 4096, f"resident size grew by {grown} kB over {CYCLES} cycles"
