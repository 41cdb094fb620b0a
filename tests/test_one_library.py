"""tesmo.tesmo and dravik are two module files over one shared library,
libtesmo-core.so in the package folder: a process that imports both maps its
code once and holds one copy of every static, and the buffers of large
results take the memory pages their size needs.

Each case runs in a fresh interpreter, whose memory maps and table memory
no earlier test has touched."""

import os

import pytest

from child import run_child

PLAIN_BUILD = pytest.mark.skipif(bool(os.environ.get("TESMO_SANITIZED")),
                                 reason="the sanitizer build takes every buffer from malloc")

IMPORTS = {
    "tesmo-first": "import tesmo.tesmo, dravik",
    "dravik-first": "import dravik, tesmo.tesmo",
}


@pytest.mark.parametrize("order", IMPORTS)
def test_both_modules_run_on_one_mapping_of_the_library(order):
    out = run_child(IMPORTS[order] + """
import ctypes, os
mapped = {line.split(maxsplit=5)[5].strip() for line in open("/proc/self/maps")
          if line.count(" ") >= 5 and "/" in line}
mapped = {os.path.realpath(p) for p in mapped}
cores = sorted(p for p in mapped if os.path.basename(p) == "libtesmo-core.so")
assert len(cores) == 1, cores
core = cores[0]
for module, own, other in [(tesmo.tesmo, "PyInit_tesmo", "PyInit_dravik"),
                           (dravik, "PyInit_dravik", "PyInit_tesmo")]:
    path = os.path.realpath(module.__file__)
    assert path in mapped, path
    # The module file holds its init function, not a copy of the code.
    assert os.path.getsize(path) * 20 < os.path.getsize(core), (path, core)
    # dlsym searches the module file and the library it links: each name
    # resolves to its own module's init function alone.
    lib = ctypes.CDLL(path)
    assert hasattr(lib, own) and not hasattr(lib, other), path
assert os.path.dirname(core) == os.path.dirname(os.path.realpath(tesmo.tesmo.__file__))
print(dravik.Encoder.__module__, tesmo.tesmo.SimpleImputerRS.__module__)
""")
    assert out.split() == ["dravik", "tesmo.tesmo"]


@PLAIN_BUILD
def test_the_kept_table_mappings_are_one_cache_for_both_modules():
    # A released result of 4 MiB keeps its mapping for the next buffer of
    # that size: whichever module releases it, whichever module asks next.
    out = run_child("""
import numpy as np, dravik, tesmo
X = np.random.default_rng(0).normal(size=(65536, 8))
X[::7, 3] = np.nan
def address(a):
    return a.__array_interface__["data"][0]
imp = tesmo.SimpleImputerRS().fit(X)
result = imp.transform(X)
first = address(result)
del result
encoded, cols = dravik.Encoder().encode(X)
assert cols is None
print(address(encoded) == first)
second = address(encoded)
del encoded
print(address(imp.transform(X)) == second)
""")
    assert out.split() == ["True", "True"]


@PLAIN_BUILD
@pytest.mark.parametrize("shape", [(65536, 8), (131072, 8)], ids=["4MiB", "8MiB"])
def test_results_of_whole_huge_pages_take_no_page_more_than_a_copy(shape):
    # A result of exactly 2 or 4 huge pages of cells is mapped in that many,
    # as NumPy's copy of the same table is: 40 of them held at once grow the
    # resident size as 40 copies do, and not by one more huge page each.
    out = run_child(f"""
import numpy as np, tesmo
def resident_kib():
    for line in open("/proc/self/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
X = np.random.default_rng(1).normal(size={shape!r})
X[::5, 2] = np.nan
imp = tesmo.SimpleImputerRS().fit(X)
held = [imp.transform(X) for _ in range(3)]  # the conversions' buffers settle
before = resident_kib()
held += [imp.transform(X) for _ in range(40)]
results = resident_kib() - before
before = resident_kib()
copies = [X.copy() for _ in range(40)]
print(results / 40 / 1024, (resident_kib() - before) / 40 / 1024)
""")
    per_result, per_copy = map(float, out.split())
    size_mib = shape[0] * shape[1] * 8 / 2**20
    assert per_copy == pytest.approx(size_mib, rel=0.1)  # the measure itself holds
    assert per_result <= per_copy + 0.05, (per_result, per_copy)
