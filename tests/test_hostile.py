"""Tables whose cells, labels and attributes are hostile Python objects: every
call either returns or raises; none may crash the interpreter or hang. Each
case runs in a child process (child.py) so that a crash fails the case."""

import os

import pytest
from hypothesis import HealthCheck, Phase, given, settings
from hypothesis import strategies as st

import zoo
from child import ChildWorker

EXAMPLES = int(os.environ.get("HOSTILE_EXAMPLES", "1200"))
RANDOM = os.environ.get("FUZZ_RANDOM") == "1"

MODES = ["raise", "wrong", "resize", "wipe", "clear", "swap"]
CELLS = ["f", "nan", "s", "nan_s", "i", "none", "big"] + [
    f"{w}:{m}" for w in ("hf", "hs", "hi") for m in MODES] + ["hi:huge"]
LABELS = ["s", "i", "hstr"] + [f"hi:{m}" for m in MODES + ["huge"]]
TARGETS = (["encode", "decode", "raise_if_nan_col"]
           + [f"{m}:{c[0]}" for c in zoo.available()
              for m in ("fit", "transform", "fit_transform")])

specs = st.fixed_dictionaries({
    "container": st.sampled_from(["array", "frame"]),
    "rows": st.integers(0, 4),
    "cols": st.integers(0, 3),
    "cells": st.lists(st.sampled_from(CELLS), min_size=1, max_size=6),
    "labels": st.lists(st.sampled_from(LABELS), min_size=1, max_size=3),
    "columns": st.sampled_from(["list", "tuple", "none", "raise", "clear", "wipe"]),
    "shape": st.sampled_from(["ok", "ok", "raise", "list", "neg", "three", "big", "index"]),
    "values": st.sampled_from(["ok", "ok", "raise", "list", "none"]),
    "target": st.sampled_from(TARGETS),
})


@pytest.fixture(scope="module")
def worker():
    w = ChildWorker()
    yield w
    w.stop()


@settings(max_examples=EXAMPLES, deadline=None, database=None, derandomize=not RANDOM,
          suppress_health_check=list(HealthCheck),
          # the failing case is in the report as it stands; shrinking it
          # would restart the child for every step
          phases=[Phase.explicit, Phase.reuse, Phase.generate])
@given(specs)
def test_hostile_tables_raise_or_return(worker, spec):
    reply = worker.run({"op": "hostile", "spec": spec}, timeout=30)
    assert reply is not None, f"hung on {spec!r}"


# Shapes that reached faults by hand: a cell that resizes or wipes the array
# it is read from, labels whose conversion clears their list.
@pytest.mark.parametrize("spec", [
    {"container": "array", "rows": 3, "cols": 2, "cells": ["hs:resize", "s"], "labels": ["s"],
     "columns": "list", "shape": "ok", "values": "ok", "target": "encode"},
    {"container": "array", "rows": 3, "cols": 2, "cells": ["f", "hf:wipe", "hs:wipe"],
     "labels": ["s"], "columns": "list", "shape": "ok", "values": "ok", "target": "encode"},
    {"container": "frame", "rows": 1, "cols": 3, "cells": ["f"], "labels": ["hi:clear", "i"],
     "columns": "list", "shape": "ok", "values": "none", "target": "encode"},
    {"container": "frame", "rows": 2, "cols": 3, "cells": ["f"], "labels": ["i", "hi:clear"],
     "columns": "list", "shape": "ok", "values": "ok", "target": "fit:simple-label"},
    {"container": "frame", "rows": 2, "cols": 2, "cells": ["hs:swap", "s"], "labels": ["hstr"],
     "columns": "list", "shape": "index", "values": "ok", "target": "raise_if_nan_col"},
], ids=["resize-in-str", "wipe-in-float", "labels-cleared", "labels-cleared-in-fit",
        "swap-attributes"])
def test_known_hostile_shapes(worker, spec):
    assert worker.run({"op": "hostile", "spec": spec}, timeout=30) is not None


def test_a_child_that_reports_many_internal_failures_goes_on(worker):
    # Every internal failure writes its report to standard error: a thousand
    # of them are more than a pipe holds, and must not block the child.
    spec = {"container": "array", "rows": 3, "cols": 2, "cells": ["hf:raise", "f"],
            "labels": ["s"], "columns": "list", "shape": "ok", "values": "ok",
            "target": "transform:simple-label"}
    for _ in range(1000):
        assert worker.run({"op": "hostile", "spec": spec}, timeout=30) == {
            "outcome": "InternalFailure"}
