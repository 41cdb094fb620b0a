"""SVMImputerRS: per-column support vector machines, their models and the state."""

import os
import pickle
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest
from sklearn.exceptions import NotFittedError

from tesmo.tesmo import SVMImputerRS

from helpers import CATEGORIES_TAG, DataFrame, start_parked

NAN = np.nan
NOT_FITTED = "This estimator is not fitted yet. Call 'fit' before using this estimator."
SUPPORTED = 'Supported values: ["linear", "rbf", "sigmoid", "polynomial"]'

# Four columns, no zero and no missing cell.
DENSE = np.array([[1.0, 2.0, 3.0, 4.5],
                  [2.0, 1.5, 4.0, 5.0],
                  [3.0, 3.5, 2.5, 6.0],
                  [4.0, 4.0, 5.5, 7.5],
                  [5.0, 2.5, 6.0, 9.0]])


def with_gaps(table, *cells):
    out = table.copy()
    for r, c in cells:
        out[r, c] = NAN
    return out


# --- reading and writing states by hand ------------------------------------------------


class _Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, fmt):
        values = struct.unpack_from("<" + fmt, self.data, self.at)
        self.at += struct.calcsize("<" + fmt)
        return values if len(values) > 1 else values[0]

    def seq(self, fmt):
        return [self.take(fmt) for _ in range(self.take("Q"))]


def parse(state):
    """The fields of a state that the tests look at; each model with its offset."""
    r = _Reader(state)
    models = []
    for _ in range(r.take("Q")):
        at = r.at
        svm_type, kernel, _degree, gamma = r.take("IIid")
        r.take("4d")
        r.seq("id")
        r.take("2d??")
        nr_class = r.take("Q")
        sv = [r.seq("id") for _ in range(r.take("Q"))]
        sv_coef = [r.seq("d") for _ in range(r.take("Q"))]
        rho = r.seq("d")
        rest = [r.seq("d") for _ in range(3)] + [r.seq("Q")]
        models.append(dict(offset=at, svm_type=svm_type, kernel=kernel, gamma=gamma,
                           nr_class=nr_class, sv=len(sv), sv_coef=len(sv_coef), rho=len(rho),
                           probs=sum(map(len, rest[:3])), label=r.seq("i"), nsv=r.seq("Q")))
    if r.take("B"):
        r.take("I")
    cat, num = r.seq("Q"), r.seq("Q")
    means = r.seq("d") if r.take("B") else None
    if r.take("B"):
        r.take("I")
    filler_fitted, fitted, kernel = r.take("B"), r.take("B"), r.take("I")
    # Nothing follows but the categories of a fit on text columns.
    assert r.at == len(state) or state[r.at:].startswith(CATEGORIES_TAG)
    return dict(models=models, cat_cols=cat, num_cols=num, means=means,
                filler_fitted=filler_fitted, is_fitted=fitted, kernel=kernel)


def _seq(fmt, items):
    return struct.pack("<Q", len(items)) + b"".join(struct.pack("<" + fmt, *(
        item if isinstance(item, tuple) else (item,))) for item in items)


def model_bytes(svm_type=3, kernel=0, gamma=0.5, nr_class=2, sv=([(1, 1.0)],), sv_coef=([0.5],),
                rho=(0.1,), label=(), nsv=(), shrinking=1):
    """A model record; by default an epsilon-SVR with one support vector, 1:1.0."""
    out = struct.pack("<IIi5d", svm_type, kernel, 3, gamma, 0.0, 100.0, 0.001, 1.0)
    out += _seq("id", []) + struct.pack("<2dBB", 0.5, 0.1, shrinking, 0)
    out += struct.pack("<QQ", nr_class, len(sv)) + b"".join(_seq("id", row) for row in sv)
    out += struct.pack("<Q", len(sv_coef)) + b"".join(_seq("d", row) for row in sv_coef)
    out += _seq("d", rho) + _seq("d", []) * 3 + _seq("Q", [])
    return out + _seq("i", label) + _seq("Q", nsv)


def state_bytes(models, means, kernel=0, fitted=True):
    """An imputer state with no string encoding and every column numeric;
    `means` None leaves the filler without fill values."""
    out = struct.pack("<Q", len(models)) + b"".join(models) + b"\x00"
    out += _seq("Q", []) + _seq("Q", list(range(len(models))))
    out += b"\x00" if means is None else b"\x01" + _seq("d", list(means))
    return out + b"\x00\x00" + bytes([fitted]) + struct.pack("<I", kernel)


# --- construction ----------------------------------------------------------------------


@pytest.mark.parametrize("given, name", [(None, "linear"), ("RBF", "rbf"), ("Linear", "linear"),
                                         ("POLYNOMIAL", "polynomial"), ("sigmoid", "sigmoid")])
def test_kernel_names(given, name):
    imp = SVMImputerRS() if given is None else SVMImputerRS(given)
    assert imp.kernel == name
    assert imp.is_fitted is False and imp.encoding is None


@pytest.mark.parametrize("given, shown", [(" rbf", " rbf"), ("precomputed", "precomputed"),
                                          ("Poly", "poly"), ("RBF ", "rbf "), ("ÉTÉ", "été"),
                                          ("", "")])
def test_unsupported_kernels_show_the_lowercased_text(given, shown):
    with pytest.raises(ValueError) as info:
        SVMImputerRS(kernel=given)
    assert str(info.value) == f"SVM.Kernel: [{shown}] is not supported{SUPPORTED}"


def test_kernel_is_checked_before_the_encoding():
    with pytest.raises(ValueError, match=r"^SVM\.Kernel: \[poly\]"):
        SVMImputerRS("Poly", "LABEL")
    with pytest.raises(ValueError) as info:
        SVMImputerRS("rbf", "LABEL")
    assert str(info.value) == (
        'LabelEncoding: [LABEL] is not supportedSupported values: ["label", "None"]')
    assert SVMImputerRS("rbf", "label").encoding == "label"


@pytest.mark.parametrize("kwargs, text, name", [
    ({"kernel": None}, "'None' is not an instance of 'str'", "kernel"),
    ({"kernel": 2}, "'int' object is not an instance of 'str'", "kernel"),
    ({"kernel": 2, "encoding": 3}, "'int' object is not an instance of 'str'", "kernel"),
    ({"kernel": "Bad", "encoding": 3}, "'int' object is not an instance of 'str'", "encoding"),
])
def test_arguments_are_converted_before_any_check(kwargs, text, name):
    with pytest.raises(TypeError) as info:
        SVMImputerRS(**kwargs)
    assert str(info.value) == text
    assert info.value.__notes__ == [f"while processing '{name}'"]


def test_kernel_of_a_str_subclass_is_lowercased_as_a_str():
    class Shouty(str):
        def lower(self):
            return "linear"

    assert SVMImputerRS(Shouty("RBF")).kernel == "rbf"


def test_training_prints_nothing(capfd):
    # A single-class column makes LIBSVM warn; every training prints progress.
    df = pd.DataFrame({"s": ["a", "a", "nan", "a"], "x": [1.0, 2.0, 3.0, NAN]})
    SVMImputerRS(encoding="label").fit_transform(df)
    SVMImputerRS("rbf").fit_transform(with_gaps(DENSE, (0, 0)))
    assert capfd.readouterr() == ("", "")


# The same training as the imputer's first column model in the test below
# (epsilon-SVR, cubic polynomial kernel, gamma 1/1), made through tesmo's own
# LIBSVM copy by ctypes in a process where tesmo's redirection is not set up.
LIBSVM_ALONE = """
import ctypes, sys
lib = ctypes.CDLL(sys.argv[1])
class Node(ctypes.Structure):
    _fields_ = [("index", ctypes.c_int), ("value", ctypes.c_double)]
class Problem(ctypes.Structure):
    _fields_ = [("l", ctypes.c_int), ("y", ctypes.POINTER(ctypes.c_double)),
                ("x", ctypes.POINTER(ctypes.POINTER(Node)))]
d, i, p = ctypes.c_double, ctypes.c_int, ctypes.c_void_p
class Parameter(ctypes.Structure):
    _fields_ = [("svm_type", i), ("kernel_type", i), ("degree", i), ("gamma", d), ("coef0", d),
                ("cache_size", d), ("eps", d), ("C", d), ("nr_weight", i), ("weight_label", p),
                ("weight", p), ("nu", d), ("p", d), ("shrinking", i), ("probability", i)]
prefix = sys.argv[2]
quiet = ctypes.CFUNCTYPE(None, ctypes.c_char_p)(lambda text: None)
getattr(lib, prefix + "svm_set_print_string_function")(quiet)  # progress lines off
rows = [(Node * 2)(Node(1, v), Node(-1, 0.0)) for v in (86.0, 123.0, 102.0)]
x = (ctypes.POINTER(Node) * 3)(*[ctypes.cast(r, ctypes.POINTER(Node)) for r in rows])
problem = Problem(3, (d * 3)(88.0, 96.0, 95.0), x)
parameter = Parameter(3, 1, 3, 1.0, 0.0, 100.0, 0.001, 1.0, 0, None, None, 0.5, 0.1, 1, 0)
train = getattr(lib, prefix + "svm_train")
train.restype = p
train(ctypes.byref(problem), ctypes.byref(parameter))
"""


def private_libsvm():
    """tesmo's LIBSVM copy and the prefix of its renamed symbols."""
    import ctypes
    import glob
    import tesmo.tesmo

    here = os.path.dirname(tesmo.tesmo.__file__)
    for path in sorted(glob.glob(os.path.join(here, "libsvm*.so*"))):
        lib = ctypes.CDLL(path)
        for prefix in ("tesmo_", ""):
            if hasattr(lib, prefix + "svm_train"):
                return path, prefix
    pytest.fail(f"no LIBSVM copy beside {here}")


def test_training_at_the_solver_iteration_limit_writes_nothing_to_stderr():
    # On this small table with large values the polynomial solver stops at
    # its iteration limit (about two seconds), which LIBSVM reports with its
    # own write to stderr, not through its print hook. Fresh processes, so
    # that each training is the first.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    # Without tesmo's redirection the same library writes its warning to file
    # descriptor 2: the case below does take the path that prints.
    alone = subprocess.run([sys.executable, "-c", LIBSVM_ALONE, *private_libsvm()],
                           capture_output=True, text=True, timeout=120, env=env)
    assert alone.returncode == 0, alone.stderr
    assert "reaching max number of iterations" in alone.stderr
    code = textwrap.dedent("""
        import os, sys
        import numpy as np
        from tesmo.tesmo import SVMImputerRS
        X = np.array([[88.0, 86.0], [np.nan, 120.0], [96.0, 123.0], [95.0, 102.0]])
        out = SVMImputerRS("polynomial").fit_transform(X)
        print(float(out[1, 0]))
        os.write(2, b"the process's own stderr still works")
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120, env=env)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == "the process's own stderr still works"
    # What LIBSVM 3.24 fills here with its warning printed: silencing it
    # changes no result.
    assert float(proc.stdout) == pytest.approx(109.48777976605629, rel=1e-12)


def test_properties_are_readers_of_the_guard():
    imp = SVMImputerRS("rbf", encoding="label").fit(DENSE)
    table = DataFrame(with_gaps(DENSE, (0, 0)))
    worker = start_parked(imp.fit, table)
    try:
        for name in ("kernel", "is_fitted"):
            with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
                getattr(imp, name)
    finally:
        table.release.set()
        worker.join(20)
    assert worker.error is None and worker.result is imp
    assert (imp.kernel, imp.is_fitted) == ("rbf", True)
    with pytest.raises(AttributeError):
        imp.kernel = "linear"


# --- fit -------------------------------------------------------------------------------


@pytest.mark.parametrize("kernel", ["linear", "rbf", "polynomial", "sigmoid"])
def test_every_model_of_a_dense_four_column_fit_has_gamma_one_third(kernel):
    fields = parse(SVMImputerRS(kernel).fit(DENSE).__getstate__())
    assert len(fields["models"]) == 4
    for m in fields["models"]:
        assert m["gamma"] == 0.3333333333333333
        assert (m["svm_type"], m["nr_class"], m["sv_coef"], m["rho"]) == (3, 2, 1, 1)
        assert m["kernel"] == fields["kernel"]
        assert m["label"] == m["nsv"] == [] and m["probs"] == 0
    assert fields["cat_cols"] == [] and fields["num_cols"] == [0, 1, 2, 3]
    assert fields["is_fitted"] == 1 and fields["filler_fitted"] == 0


def test_float_array_is_regression_with_mean_filled_features():
    X = with_gaps(DENSE, (1, 0), (3, 2))
    imp = SVMImputerRS(encoding="label").fit(X)
    fields = parse(imp.__getstate__())
    assert [m["svm_type"] for m in fields["models"]] == [3, 3, 3, 3]
    np.testing.assert_array_equal(fields["means"], np.nanmean(X, axis=0))
    out = imp.transform(X)
    assert out.dtype == np.float64
    assert not np.isnan(out).any()
    np.testing.assert_array_equal(out[~np.isnan(X)], X[~np.isnan(X)])


def test_text_column_is_classification_and_comes_back_as_text():
    df = pd.DataFrame({
        "size": [1.0, 1.2, 5.0, 5.5, 0.9, 5.2, 5.1, 1.1],
        "kind": ["small", "small", "big", "big", "small", "nan", "big", "nan"],
        "count": [3.0, 4.0, 10.0, 12.0, 3.0, 11.0, NAN, 4.0],
    })
    imp = SVMImputerRS(encoding="label").fit(df)
    fields = parse(imp.__getstate__())
    assert fields["cat_cols"] == [1] and fields["num_cols"] == [0, 2]
    assert [m["svm_type"] for m in fields["models"]] == [3, 0, 3]
    assert fields["models"][1]["label"] == [1, 0]  # "small" (code 1) comes first
    out = imp.transform(df)
    assert list(out.columns) == ["size", "kind", "count"]
    assert list(out["kind"]) == ["small", "small", "big", "big", "small", "big", "big", "small"]
    # A column of whole numbers is still regression: its prediction is not rounded.
    assert out["count"][6] != round(out["count"][6])


def test_dataframe_without_text_columns_is_all_regression():
    df = pd.DataFrame(with_gaps(DENSE, (0, 1)), columns=list("abcd"))
    fields = parse(SVMImputerRS(encoding="label").fit(df).__getstate__())
    assert fields["cat_cols"] == [] and fields["num_cols"] == [0, 1, 2, 3]
    assert [m["svm_type"] for m in fields["models"]] == [3, 3, 3, 3]


def test_refit_on_a_float_array_makes_every_column_numeric_again():
    df = pd.DataFrame({"s": ["a", "b", "a", "b"], "x": [1.0, 2.0, 1.1, NAN]})
    imp = SVMImputerRS(encoding="label").fit(df)
    assert parse(imp.__getstate__())["cat_cols"] == [0]
    imp.fit(DENSE[:, :3])
    fields = parse(imp.__getstate__())
    assert fields["cat_cols"] == [] and fields["num_cols"] == [0, 1, 2]
    assert len(fields["models"]) == 3


def test_one_column_table_fills_with_the_models_constant():
    X = np.array([[1.0], [NAN], [3.0], [NAN], [8.0]])
    out = SVMImputerRS("rbf").fit_transform(X)
    assert out[1, 0] == out[3, 0]
    assert 1.0 <= out[1, 0] <= 8.0
    fields = parse(SVMImputerRS("rbf").fit(X).__getstate__())
    assert fields["models"][0]["gamma"] == 0.0  # no feature at all


def test_zero_features_give_no_node_and_keep_gamma_zero():
    X = np.array([[0.0, 1.0], [-0.0, 2.0], [0.0, NAN]])
    fields = parse(SVMImputerRS("rbf").fit(X).__getstate__())
    assert fields["models"][1]["gamma"] == 0.0
    assert fields["models"][0]["gamma"] == 1.0


@pytest.mark.parametrize("layout", [
    np.asfortranarray,
    lambda x: np.hstack([x, x])[:, : x.shape[1]],  # strided rows
    lambda x: np.ascontiguousarray(x[:, ::-1])[:, ::-1],  # negative column stride
], ids=["column-major", "strided", "reversed"])
def test_every_memory_layout_gives_the_row_major_result(layout):
    X = with_gaps(np.vstack([DENSE, DENSE[::-1] * 1.5]), (1, 0), (3, 2), (6, 3), (8, 0))
    expected = SVMImputerRS("rbf").fit_transform(X)
    given = layout(X)
    np.testing.assert_array_equal(given, X)
    imp = SVMImputerRS("rbf").fit(given)
    assert imp.__getstate__() == SVMImputerRS("rbf").fit(X).__getstate__()
    np.testing.assert_array_equal(imp.transform(given), expected)


def test_transform_without_missing_cells_returns_the_same_values():
    imp = SVMImputerRS("rbf").fit(with_gaps(DENSE, (2, 2)))
    np.testing.assert_array_equal(imp.transform(DENSE), DENSE)


def test_fit_returns_the_imputer_and_fit_transform_matches():
    X = with_gaps(DENSE, (0, 3), (4, 1))
    imp = SVMImputerRS("rbf")
    assert imp.fit(X) is imp and imp.is_fitted is True
    np.testing.assert_array_equal(SVMImputerRS("rbf").fit_transform(X), imp.transform(X))


@pytest.mark.parametrize("table, message", [
    (np.array([[1.0, NAN], [2.0, NAN]]), "The following columns contain only NaNs can [1]"),
    (np.empty((0, 3)), "The following columns contain only NaNs can [0, 1, 2]"),
])
def test_all_missing_column_fails_fit_and_keeps_the_earlier_fit(table, message):
    imp = SVMImputerRS().fit(DENSE[:, :2])
    state = imp.__getstate__()
    with pytest.raises(ValueError) as info:
        imp.fit(table)
    assert str(info.value) == message
    assert imp.__getstate__() == state
    assert not np.isnan(imp.transform(with_gaps(DENSE[:, :2], (0, 0)))).any()


def test_precomputed_kernel_from_a_state_cannot_fit_and_changes_nothing():
    source = SVMImputerRS().fit(DENSE)
    imp = SVMImputerRS()
    imp.__setstate__(source.__getstate__()[:-4] + struct.pack("<I", 4))
    assert imp.kernel == "precomputed"
    state = imp.__getstate__()
    with pytest.raises(ValueError, match="precomputed"):
        imp.fit(DENSE)
    with pytest.raises(ValueError, match="only NaNs"):  # the table checks come first
        imp.fit(np.array([[NAN, 1.0]]))
    assert imp.__getstate__() == state
    # The models were trained with the linear kernel, and they still transform.
    X = with_gaps(DENSE, (1, 1))
    np.testing.assert_array_equal(imp.transform(X), source.transform(X))


# --- transform -------------------------------------------------------------------------


@pytest.mark.parametrize("data", [np.ones((2, 2)), object(), None])
def test_transform_before_fit_is_sklearns_error_before_the_table_is_read(data):
    with pytest.raises(NotFittedError) as info:
        SVMImputerRS().transform(data)
    assert info.value.args == (NOT_FITTED,)


def test_transform_with_another_column_count():
    imp = SVMImputerRS().fit(DENSE)
    with pytest.raises(ValueError) as info:
        imp.transform(np.ones((2, 5)))
    assert str(info.value) == "The estimator was fitted on 4 features, but 5 were provided!"


def test_prediction_is_the_same_with_the_other_gap_given_its_mean():
    imp = SVMImputerRS("rbf").fit(DENSE)
    means = DENSE.mean(axis=0)
    both = imp.transform(with_gaps(DENSE, (1, 0), (1, 2)))
    for c, other in [(0, 2), (2, 0)]:
        alone = with_gaps(DENSE, (1, c))
        alone[1, other] = means[other]
        assert both[1, c] == imp.transform(alone)[1, c]


def test_single_value_text_column_pickles_and_fills_with_its_text():
    df = pd.DataFrame({"s": ["only", "only", "nan", "only"], "x": [1.0, 2.0, 3.0, 4.0]})
    imp = SVMImputerRS("rbf", encoding="label").fit(df)
    model = parse(imp.__getstate__())["models"][0]
    assert (model["svm_type"], model["nr_class"], model["sv"], model["sv_coef"],
            model["rho"], model["label"], model["nsv"]) == (0, 1, 0, 0, 0, [0], [0])
    clone = pickle.loads(pickle.dumps(imp))
    assert list(clone.transform(df)["s"]) == ["only"] * 4


# --- state -----------------------------------------------------------------------------


def test_fresh_states():
    assert SVMImputerRS().__getstate__() == bytes(33)
    label = SVMImputerRS(encoding="label").__getstate__()
    assert label == (bytes(8) + bytes.fromhex("01 00 00 00 00") + bytes(16)
                     + bytes.fromhex("00 01 00 00 00 00 00") + bytes(5))
    imp = SVMImputerRS("rbf").fit(DENSE)
    imp.__setstate__(label)
    assert (imp.encoding, imp.is_fitted, imp.kernel) == ("label", False, "linear")
    with pytest.raises(NotFittedError):
        imp.transform(DENSE)


@pytest.mark.parametrize("kernel", ["linear", "rbf", "polynomial", "sigmoid"])
def test_restored_imputer_transforms_identically(kernel):
    df = pd.DataFrame({
        "a": [1.0, 2.5, NAN, 4.0, 5.5, 6.0, 7.5],
        "s": ["x", "y", "x", "nan", "y", "x", "y"],
        "b": [0.5, NAN, 2.5, 3.5, NAN, 5.5, 6.0],
    })
    imp = SVMImputerRS(kernel, encoding="label").fit(df)
    clone = pickle.loads(pickle.dumps(imp))
    assert clone.__getstate__() == imp.__getstate__()
    assert (clone.kernel, clone.encoding, clone.is_fitted) == (kernel, "label", True)
    pd.testing.assert_frame_equal(clone.transform(df), imp.transform(df))


def _classifier(**changes):
    fields = dict(svm_type=0, nr_class=2, sv=[[(1, 1.0)], [(1, -1.0)]], sv_coef=[[1.0, -1.0]],
                  rho=(0.0,), label=(0, 1), nsv=(1, 1))
    fields.update(changes)
    return model_bytes(**fields)


GOOD = model_bytes()


@pytest.mark.parametrize("state, text", [
    (state_bytes([GOOD, _classifier(nr_class=1)], [0.0, 0.0]),
     "model format error: nr_class must be >= 2, got 1"),
    (state_bytes([b"\xff\xff\xff\xff" + GOOD[4:]], [0.0]), "unknown svm_type code: -1"),
    (state_bytes([GOOD[:4] + b"\x09\x00\x00\x00" + GOOD[8:]], [0.0]),
     "unknown kernel_type code: 9"),
    (state_bytes([GOOD], [0.0], kernel=7), "unknown kernel_type code: 7"),
    (state_bytes([model_bytes(sv=[[(3, 1.0), (2, 1.0)]])], [0.0]),
     "model format error: support vector 1 feature indices must be ascending: 2 follows 3"),
    (state_bytes([model_bytes(gamma=float("nan"))], [0.0]),
     "model format error: gamma must be finite, got NaN"),
    (state_bytes([_classifier(rho=(0.0, 1.0))], [0.0]),
     "model format error: rho has 2 entries, expected 1 for svm_type c_svc"),
    (state_bytes([model_bytes(shrinking=2)], [0.0]),
     "invalid u8 while decoding bool, expected 0 or 1, found 2"),
    (struct.pack("<Q", 10**9) + GOOD * 3, "io error: unexpected end of file"),
], ids=["second-model-one-class", "svm-type", "model-kernel", "imputer-kernel", "ascending",
        "gamma", "rho", "bool", "billion-models"])
def test_unreadable_states_change_nothing(state, text):
    imp = SVMImputerRS("rbf").fit(DENSE)
    before = imp.__getstate__()
    with pytest.raises(ValueError) as info:
        imp.__setstate__(state)
    assert str(info.value) == f"failed to unpickle SVMImputer: {text}"
    assert imp.__getstate__() == before


def test_hand_written_model_predicts_from_the_filled_features():
    # Linear kernel: prediction = 0.5 * (x . 1:1.0) - 0.1, x the other column.
    imp = SVMImputerRS()
    imp.__setstate__(state_bytes([GOOD, GOOD], [3.0, 4.0]) + b"trailing")
    assert imp.is_fitted and imp.kernel == "linear"
    out = imp.transform(np.array([[NAN, 1.0], [2.0, NAN], [NAN, NAN]]))
    np.testing.assert_allclose(out, [[0.4, 1.0], [2.0, 0.9], [1.9, 1.4]], rtol=0, atol=1e-15)


def test_precomputed_model_is_refused_before_predicting():
    precomputed = model_bytes(kernel=4, sv=[[(0, 1.0), (1, 2.0)]])
    imp = SVMImputerRS()
    imp.__setstate__(state_bytes([GOOD, precomputed], [1.0, 1.0]))
    with pytest.raises(ValueError, match="precomputed"):
        imp.transform(np.array([[NAN, NAN]]))
    # A column without a missing cell never uses its model.
    assert imp.transform(np.array([[NAN, 1.0]]))[0, 1] == 1.0


def test_restored_filler_with_too_few_statistics_is_refused():
    imp = SVMImputerRS()
    imp.__setstate__(state_bytes([GOOD, GOOD, GOOD], [1.0, 2.0]))
    with pytest.raises(ValueError, match="2 column statistics, but the table has 3 columns"):
        imp.transform(np.array([[1.0, 2.0, NAN]]))


def test_restored_state_without_fill_values():
    imp = SVMImputerRS()
    imp.__setstate__(state_bytes([GOOD], None))
    assert imp.transform(np.array([[1.0]])).tolist() == [[1.0]]
    with pytest.raises(RuntimeError, match="^This imputer is not fitted. Call fit before"):
        imp.transform(np.array([[NAN]]))
