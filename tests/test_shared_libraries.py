"""tesmo shares a process with libraries that bring their own copies of the
libraries it uses: a newer oneTBB (the package index's `tbb` wheel, as
scikit-learn-intelex has), LIBSVM (compiled into scikit-learn). Both load and
work in either import order, also when one of them is loaded into the global
symbol scope, and tesmo computes the same results as alone.

Each order runs in a fresh interpreter, since the first library loaded is the
point of the test."""

import contextlib
import importlib.metadata
import importlib.util
import io
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

ORDERS = ["tesmo-first", "other-first"]


def global_import(module):
    """Code that imports `module` into the global symbol scope, as programs
    that embed Python or set RTLD_GLOBAL do: libraries loaded later look there
    first for the symbols they need."""
    return textwrap.dedent(f"""
        import os, sys
        flags = sys.getdlopenflags()
        sys.setdlopenflags(flags | os.RTLD_GLOBAL)
        import {module}
        sys.setdlopenflags(flags)
    """)


LOAD_TESMO = {
    "tesmo-first": "import tesmo.tesmo",
    "other-first": "import tesmo.tesmo",
    "tesmo-global-first": global_import("tesmo.tesmo"),
    "other-global-first": "import tesmo.tesmo",
}

# The tesmo work done in the child and, for reference, here: imputers that run
# on the worker pool (sorting, parallel loops, BLAS inside pool tasks, LIBSVM).
TESMO_WORK = """
def tesmo_digest():
    import hashlib, warnings
    import numpy as np
    import tesmo
    rng = np.random.default_rng(7)
    X = rng.normal(size=(1500, 6))
    X[:, 1] += X[:, 0]
    X[rng.random(X.shape) < 0.15] = np.nan
    digest = hashlib.sha256()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for imp in (tesmo.KnnImputerRS(k=4), tesmo.MiceRS(max_iter=3),
                    tesmo.SimpleImputerRS(), tesmo.MissForest(n_trees=3, seed=1),
                    tesmo.SVMImputerRS(kernel="rbf")):
            out = imp.fit(X).transform(X)
            assert not np.isnan(out).any()
            digest.update(out.tobytes())
    return digest.hexdigest()
"""


def tesmo_digest():
    scope = {}
    exec(TESMO_WORK, scope)
    return scope["tesmo_digest"]()


def run_child(order, load_other, other_work):
    """Runs a child that loads tesmo and the other library in `order`, then
    does tesmo's work and the other library's; returns its output lines."""
    first, second = LOAD_TESMO[order], load_other
    if order.startswith("other"):
        first, second = second, first
    code = "\n".join([TESMO_WORK, first, second, "print(tesmo_digest())", other_work])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=300, env=env)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return proc.stdout.split()


@pytest.fixture(scope="module")
def reference_digest():
    return tesmo_digest()


# --- scikit-learn-intelex: oneDAL needs the tbb wheel's newer symbols ---------

@pytest.mark.skipif(importlib.util.find_spec("sklearnex") is None,
                    reason="scikit-learn-intelex is not installed (x86-64 only)")
@pytest.mark.parametrize("order", ORDERS)
def test_sklearnex_and_tesmo_in_either_order(order, reference_digest):
    work = textwrap.dedent("""
        import numpy as np
        from sklearnex.linear_model import LinearRegression
        rng = np.random.default_rng(3)
        A = rng.normal(size=(2000, 5))
        y = A @ np.arange(1.0, 6.0) + 0.5 + rng.normal(scale=0.01, size=2000)
        model = LinearRegression().fit(A, y)
        X1 = np.column_stack([A, np.ones(len(A))])
        expected = np.linalg.lstsq(X1, y, rcond=None)[0]
        assert np.allclose(model.coef_, expected[:5], atol=1e-8), (model.coef_, expected)
        assert np.isclose(model.intercept_, expected[5], atol=1e-8)
        print("sklearnex-ok")
    """)
    out = run_child(order, "import sklearnex", work)
    assert out == [reference_digest, "sklearnex-ok"]


# --- the smallest library that shows the fault --------------------------------
# A shared library linked to the environment's libtbb.so.12 that binds, at load
# time, a symbol oneTBB only has from 2022 on, and runs a parallel sum on that
# runtime. Loaded with RTLD_GLOBAL, its oneTBB is also in the process's global
# symbol scope, where a library loaded afterwards looks first.

PROBE_SOURCE = r"""
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_reduce.h>
#include <oneapi/tbb/version.h>

// tbb::detail::r1::get_thread_reference_vertex(wait_tree_vertex_interface*), oneTBB 2022.0.
extern "C" void* newer_tbb_entry(void*)
    __asm__("_ZN3tbb6detail2r127get_thread_reference_vertexEPNS0_2d126wait_tree_vertex_interfaceE");

extern "C" {
void* probe_newer_entry() { return reinterpret_cast<void*>(&newer_tbb_entry); }
int probe_header_interface() { return TBB_INTERFACE_VERSION; }
int probe_runtime_interface() { return TBB_runtime_interface_version(); }
double probe_sum(long n) {
  return tbb::parallel_reduce(
      tbb::blocked_range<long>(0, n), 0.0,
      [](const tbb::blocked_range<long>& r, double s) {
        for (long i = r.begin(); i != r.end(); ++i) s += static_cast<double>(i);
        return s;
      },
      [](double a, double b) { return a + b; });
}
}
"""


def environment_libtbb():
    """The directory of the tbb wheel's libtbb.so.12 when the wheel is 2022 or
    later, else None."""
    try:
        version = importlib.metadata.version("tbb")
        files = importlib.metadata.files("tbb") or []
    except importlib.metadata.PackageNotFoundError:
        return None
    if int(version.split(".")[0]) < 2022:
        return None
    for f in files:
        if f.name == "libtbb.so.12":
            return pathlib.Path(f.locate()).resolve().parent
    return None


@pytest.fixture(scope="module")
def newer_tbb_probe(tmp_path_factory):
    lib_dir = environment_libtbb()
    if lib_dir is None:
        pytest.skip("no tbb wheel of 2022 or later is installed")
    compiler = shutil.which(os.environ.get("CXX", "g++"))
    if compiler is None or not pathlib.Path("/usr/include/oneapi/tbb/version.h").exists():
        pytest.skip("no C++ compiler or oneTBB headers to build the probe with")
    folder = tmp_path_factory.mktemp("probe")
    (folder / "probe.cpp").write_text(PROBE_SOURCE)
    probe = folder / "probe.so"
    build = subprocess.run(
        [compiler, "-std=c++17", "-O1", "-shared", "-fPIC", str(folder / "probe.cpp"),
         "-o", str(probe), f"-L{lib_dir}", "-l:libtbb.so.12", f"-Wl,-rpath,{lib_dir}",
         "-Wl,-z,now"],
        capture_output=True, text=True, timeout=120)
    assert build.returncode == 0, build.stderr[-3000:]
    return probe


@pytest.mark.parametrize("order", ORDERS + ["tesmo-global-first"])
def test_newer_tbb_library_and_tesmo_in_either_order(order, newer_tbb_probe, reference_digest):
    load = f"import ctypes; probe = ctypes.CDLL({str(newer_tbb_probe)!r}, mode=ctypes.RTLD_GLOBAL)"
    work = textwrap.dedent("""
        probe.probe_sum.restype = ctypes.c_double
        n = 1 << 22
        assert probe.probe_sum(ctypes.c_long(n)) == n * (n - 1) / 2
        print(probe.probe_runtime_interface() > probe.probe_header_interface())
    """)
    out = run_child(order, load, work)
    # The probe ran on the wheel's runtime, newer than the headers it was
    # built with (and than the system's oneTBB, which tesmo's copy comes from),
    # and not on tesmo's copy.
    assert out == [reference_digest, "True"]


# --- LIBSVM: scikit-learn's own copy exports the same C names -----------------

SVR_WORK = """
import hashlib
import numpy as np
from sklearn.svm import SVR
rng = np.random.default_rng(11)
A = rng.normal(size=(300, 4))
print(hashlib.sha256(SVR().fit(A[:, 1:], A[:, 0]).predict(A[:, 1:]).tobytes()).hexdigest())
"""


@pytest.mark.parametrize("order", ["tesmo-global-first", "other-global-first"])
def test_scikit_learn_svm_and_tesmo_share_the_global_scope(order, reference_digest):
    scope = {}
    with contextlib.redirect_stdout(io.StringIO()) as svr_reference:
        exec(SVR_WORK, scope)
    # Only scikit-learn's LIBSVM extension goes into the global scope (loading
    # it again with RTLD_GLOBAL promotes it), not NumPy and SciPy with it.
    load = "import sklearn.svm._libsvm"
    if order == "other-global-first":
        load += textwrap.dedent("""
            import ctypes
            ctypes.CDLL(sklearn.svm._libsvm.__file__, mode=ctypes.RTLD_GLOBAL)
        """)
    out = run_child(order, load, SVR_WORK)
    assert out == [reference_digest, svr_reference.getvalue().strip()]
