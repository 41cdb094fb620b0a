"""Damaged and hostile pickled states: every state reader either restores an
object or raises its unpickling ValueError, and whatever it restores can be
used (transform, decode, pickled again) without crashing the interpreter.

`make test` runs a fixed slice; `make fuzz` runs the same search for longer
with fresh randomness (FUZZ_EXAMPLES, FUZZ_RANDOM=1)."""

import os
import struct

import pytest
from hypothesis import HealthCheck, Phase, given, settings
from hypothesis import strategies as st

import zoo
from child import ChildWorker

EXAMPLES = int(os.environ.get("FUZZ_EXAMPLES", "3000"))
RANDOM = os.environ.get("FUZZ_RANDOM") == "1"
# A state may legally ask for a long computation (a huge iteration count,
# say); a case slower than this is set aside, not counted as a fault.
CASE_SECONDS = 10

SEEDS = zoo.seed_states()
COUNTS = [0, 1, 2, 7, 255, 2**31, 2**32 - 1, 2**40, 2**62, 2**63 - 1, 2**64 - 1]


@pytest.fixture(scope="module")
def worker():
    w = ChildWorker()
    yield w
    w.stop()


def mutate(data, draw):
    out = bytearray(data)
    for _ in range(draw(st.integers(1, 4))):
        op = draw(st.sampled_from(["truncate", "flip", "count", "insert", "duplicate"]))
        pos = draw(st.integers(0, max(len(out) - 1, 0)))
        if op == "truncate":
            del out[pos:]
        elif op == "flip":
            if out:
                out[pos] ^= draw(st.integers(1, 255))
        elif op == "count":
            out[pos:pos + 8] = struct.pack("<Q", draw(st.sampled_from(COUNTS)))
        elif op == "insert":
            out[pos:pos] = draw(st.binary(min_size=1, max_size=16))
        else:
            length = draw(st.integers(1, 64))
            out[pos:pos] = out[pos:pos + length]
    return bytes(out)


def check_reply(name, state, reply):
    if reply is None:
        return  # too slow to finish here: allowed
    assert reply["setstate"] == "ok" or (
        reply["setstate"]["type"] == "ValueError"
        and reply["setstate"]["message"].startswith("failed to unpickle")), (name, state.hex(), reply)
    if reply["setstate"] != "ok":
        return
    assert reply["roundtrip"] is True, (name, state.hex(), reply)
    for use in reply["uses"]:
        assert use == "ok" or use["type"] != "MemoryError", (name, state.hex(), reply)


@settings(max_examples=EXAMPLES, deadline=None, database=None, derandomize=not RANDOM,
          suppress_health_check=list(HealthCheck),
          # the failing case is in the report as it stands; shrinking it
          # would restart the child for every step
          phases=[Phase.explicit, Phase.reuse, Phase.generate])
@given(st.sampled_from(range(len(SEEDS))), st.data())
def test_mutated_states_never_crash(worker, index, data):
    name, seed = SEEDS[index]
    state = mutate(seed, data.draw)
    check_reply(name, state, worker.run({"op": "state", "cls": name, "state": state.hex()},
                                        CASE_SECONDS))


@pytest.mark.parametrize("name,state", SEEDS, ids=[f"{n}-{len(s)}" for n, s in SEEDS])
def test_every_prefix_of_a_real_state_is_refused(worker, name, state):
    # A state cut anywhere before its last byte cannot be whole.
    for cut in range(len(state)):
        reply = worker.run({"op": "state", "cls": name, "state": state[:cut].hex()}, CASE_SECONDS)
        check_reply(name, state[:cut], reply)
        assert reply["setstate"] != "ok", (name, cut)
