"""tesmo's BLAS, the package index's scipy-openblas32, beside the other BLAS
copies of a process: NumPy's and SciPy's bundled ones, a system OpenBLAS,
any of them in the global symbol scope. tesmo computes the same there, never
changes their settings, does not multiply its pool with BLAS threads, and
fails an address-space limit with a MemoryError.

Each case runs in a fresh interpreter: what was loaded first, the variables
read when a library loads and the limits set are the point of each test."""

import glob
import os
import pathlib
import resource
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import tesmo

SANITIZED = bool(os.environ.get("TESMO_SANITIZED"))
BLAS_VARIABLES = ("OPENBLAS_NUM_THREADS", "GOTO_NUM_THREADS", "OMP_NUM_THREADS")


def run(code, timeout=120, **env):
    """Runs `code` in a child interpreter with tesmo importable and the BLAS
    thread variables of this process removed, `env` added."""
    base = {k: v for k, v in os.environ.items() if k not in BLAS_VARIABLES}
    base["PYTHONPATH"] = os.pathsep.join(sys.path)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env={**base, **env},
                          capture_output=True, text=True, timeout=timeout)


def numpy_blas():
    found = glob.glob(os.path.join(os.path.dirname(np.__file__), os.pardir, "numpy.libs",
                                   "libscipy_openblas*.so"))
    return found[0] if found else None


def system_blas():
    return next((p for p in glob.glob("/usr/lib/*/libopenblas.so.0") + glob.glob(
        "/usr/lib/*/openblas-pthread/libopenblas.so.0")), None)


# --- another BLAS in the global symbol scope -------------------------------------

TABLE = """
import numpy as np
rng = np.random.default_rng(0)
X = rng.normal(size=(2000, 6))
X[:, 1] += X[:, 0]
X[:, 4] -= 0.5 * X[:, 2]
X[rng.random(X.shape) < 0.1] = np.nan
"""
BACKENDS = ["linear", "ridge", "pmm"]
FILL = TABLE + """
import tesmo
out = np.stack([tesmo.MiceRS(max_iter=3, backend=b).fit_transform(X) for b in BACKENDS])
"""


def global_scope(what):
    """Code that puts `what` into the global symbol scope before tesmo loads."""
    if what == "numpy":
        return "import os, sys\nsys.setdlopenflags(os.RTLD_GLOBAL | os.RTLD_NOW)\nimport numpy\n"
    if what == "scipy.linalg":
        return ("import os, sys\nsys.setdlopenflags(os.RTLD_GLOBAL | os.RTLD_NOW)\n"
                "import scipy.linalg\n")
    # a library loaded by file with ctypes
    return f"import ctypes, os\nctypes.CDLL({what!r}, mode=os.RTLD_GLOBAL)\n"


def scope_cases():
    cases = [pytest.param("numpy", id="numpy"), pytest.param("scipy.linalg", id="scipy")]
    for name, path in (("numpy-blas-by-ctypes", numpy_blas()), ("system-openblas", system_blas())):
        cases.append(pytest.param(path, id=name, marks=pytest.mark.skipif(
            path is None, reason=f"no {name} here")))
    return cases


@pytest.fixture(scope="module")
def reference_fill():
    scope = {"BACKENDS": BACKENDS}
    exec(FILL, scope)
    return scope["out"]


@pytest.mark.parametrize("what", scope_cases())
def test_mice_computes_the_same_with_another_blas_in_the_global_scope(what, reference_fill,
                                                                      tmp_path):
    if what == "scipy.linalg":
        pytest.importorskip("scipy.linalg")
    dest = tmp_path / "out.npy"
    code = global_scope(what) + f"BACKENDS = {BACKENDS!r}\n" + FILL + f"np.save({str(dest)!r}, out)\n"
    done = run(code)
    assert done.returncode == 0, done.stderr[-3000:]
    # The same to rounding: SciPy's copy, of the same packaging, may serve
    # the calls of this one from the global scope, with its own kernels.
    np.testing.assert_allclose(np.load(dest), reference_fill, rtol=1e-10, atol=1e-12)


# --- nothing set at import, nothing changed in another BLAS ---------------------------

THREAD_COUNTS = """
import ctypes, glob, os, sys
def counts():
    found = {{}}
    for name, path, fn in LIBRARIES:
        lib = ctypes.CDLL(path)
        found[name] = getattr(lib, fn)()
    return found
LIBRARIES = []
import numpy
numpy_blas = {numpy_blas!r}
if numpy_blas:
    LIBRARIES.append(("numpy", numpy_blas, "scipy_openblas_get_num_threads64_"))
system_blas = {system_blas!r}
if system_blas:
    LIBRARIES.append(("system", system_blas, "openblas_get_num_threads"))
try:
    import scipy.linalg, scipy
    scipy_blas = glob.glob(os.path.join(os.path.dirname(scipy.__file__), os.pardir,
                                        "scipy.libs", "libscipy_openblas*.so"))
    if scipy_blas:
        LIBRARIES.append(("scipy", scipy_blas[0], "scipy_openblas_get_num_threads"))
except ImportError:
    pass
import scipy_openblas32
own = os.path.join(scipy_openblas32.get_lib_dir(), scipy_openblas32.get_library(True))
LIBRARIES.append(("own", own, "scipy_openblas_get_num_threads"))
before = counts()
import tesmo
imported = counts()
{table}
tesmo.MiceRS(max_iter=2, backend="ridge").fit_transform(X)
fitted = counts()
print(before, imported, fitted, sep="\\n")
"""


@pytest.mark.parametrize("scope", ["plain", "scipy-global"])
def test_importing_and_fitting_leave_every_other_blas_as_it_was(scope):
    if scope == "scipy-global":
        pytest.importorskip("scipy.linalg")
    prefix = global_scope("scipy.linalg") if scope == "scipy-global" else ""
    code = prefix + THREAD_COUNTS.format(numpy_blas=numpy_blas(), system_blas=system_blas(),
                                         table=TABLE)
    done = run(code, OPENBLAS_NUM_THREADS="3")
    assert done.returncode == 0, done.stderr[-3000:]
    before, imported, fitted = (eval(line) for line in done.stdout.split("\n")[:3])
    if before["own"] != 3:
        pytest.skip("OpenBLAS is not its threaded build here")
    assert imported == before  # importing sets nothing, tesmo's own copy included
    others = {k: v for k, v in before.items() if k != "own"}
    assert {k: v for k, v in fitted.items() if k != "own"} == others


# --- the user's BLAS thread setting and the pool -------------------------------------

CPU_OF_A_FIT = """
import resource
import numpy as np
import tesmo
rng = np.random.default_rng(0)
factors = rng.normal(size=(20000, 4))
X = factors @ rng.normal(size=(4, 20)) + 0.3 * rng.normal(size=(20000, 20))
X[rng.random(X.shape) < 0.15] = np.nan
tesmo.MiceRS(max_iter=1, backend="ridge").fit_transform(X[:2000])
def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime
t0 = cpu()
tesmo.MiceRS(max_iter=5, backend="ridge").fit_transform(X)
print(cpu() - t0)
"""


@pytest.mark.skipif((os.cpu_count() or 1) < 4, reason="needs a machine with four cores")
@pytest.mark.parametrize("variable", ["OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS"])
@pytest.mark.parametrize("pool", ["1", "2"])
def test_blas_threads_asked_for_do_not_multiply_with_the_pool(variable, pool):
    # BLAS threads inside the pool's tasks spin beside its workers: with eight
    # of them asked for, the fit took about five times the CPU.
    def cpu_seconds(**env):
        done = run(CPU_OF_A_FIT, TESMO_NUM_THREADS=pool, **env)
        assert done.returncode == 0, done.stderr[-3000:]
        return float(done.stdout)

    single = min(cpu_seconds(OPENBLAS_NUM_THREADS="1") for _ in range(2))
    asked = min(cpu_seconds(**{variable: "8"}) for _ in range(2))
    assert asked < 2 * single, (asked, single)


# --- address-space limits -----------------------------------------------------------

UNDER_A_LIMIT = """
import resource
import numpy as np
from tesmo.tesmo import MiceRS, SimpleImputerRS

def address_space():
    return int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()

rng = np.random.default_rng(0)
X = rng.normal(size=(1000, 10))
X[rng.random(X.shape) < 0.1] = np.nan
SimpleImputerRS().fit(X)  # the worker threads exist from here on; no BLAS call yet
imp = MiceRS(max_iter=2)
before = imp.__getstate__()
resource.setrlimit(resource.RLIMIT_AS, (address_space() + ({room} << 20), resource.RLIM_INFINITY))
try:
    imp.fit(X)
    print("fitted", not np.isnan(imp.transform(X)).any())
except MemoryError:
    print("MemoryError", imp.__getstate__() == before)
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
print("then", not np.isnan(imp.fit(X).transform(X)).any())
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's shadow memory leaves no room to limit")
@pytest.mark.parametrize("room", [0, 40, 100, 125, 130, 135, 140, 150, 170, 200, 400])
def test_first_fit_under_an_address_space_limit_fits_or_raises_memory_error(room):
    # A work buffer OpenBLAS cannot map ends the process (0.3.34 crashes
    # after ten tries; 0.3.21 tried forever): from no room up to room for all
    # four workers' buffers (32 MiB each), a fit ends with a result or a
    # MemoryError and changes nothing, and its transform follows it.
    done = run(UNDER_A_LIMIT.format(room=room), timeout=60, TESMO_NUM_THREADS="4")
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.split()[1:] == ["True", "then", "True"], done.stdout
    assert "OpenBLAS" not in done.stderr


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's shadow memory leaves no room to limit")
def test_import_and_first_fit_under_a_tight_address_space_limit():
    # ulimit -v 1000000: importing once spun in OpenBLAS's retry loop forever.
    code = "import numpy, tesmo\n" + TABLE + """
try:
    print(np.isnan(tesmo.MiceRS(max_iter=2).fit_transform(X)).any())
except MemoryError:
    print("MemoryError")
"""
    limit = 1_000_000 * 1024

    def limited():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    base = {k: v for k, v in os.environ.items() if k not in BLAS_VARIABLES}
    base["PYTHONPATH"] = os.pathsep.join(sys.path)
    done = subprocess.run([sys.executable, "-c", code], env=base, capture_output=True, text=True,
                          timeout=60, preexec_fn=limited)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.split() in (["False"], ["MemoryError"])


@pytest.mark.skipif(shutil.which("readelf") is None, reason="needs readelf")
def test_the_extension_links_the_package_index_openblas_alone():
    # The system's OpenBLAS or LAPACKE, or any library of theirs, must not be
    # what the extension needs: it binds by unprefixed names. The code of both
    # modules is the library beside tesmo's module file.
    core = pathlib.Path(tesmo.tesmo.__file__).with_name("libtesmo-core.so")
    needed = subprocess.run(["readelf", "-d", str(core)], capture_output=True, text=True,
                            check=True).stdout
    libraries = [line.split("[")[1].rstrip("]") for line in needed.splitlines()
                 if "(NEEDED)" in line]
    assert "libscipy_openblas.so" in libraries
    assert not [lib for lib in libraries if "lapack" in lib or lib.startswith("libopenblas")
                or "blas.so" in lib and lib != "libscipy_openblas.so"]
