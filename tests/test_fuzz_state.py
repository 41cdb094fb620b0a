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
from helpers import CATEGORIES_TAG

EXAMPLES = int(os.environ.get("FUZZ_EXAMPLES", "3000"))
RANDOM = os.environ.get("FUZZ_RANDOM") == "1"
# A state may legally ask for a long computation (a huge iteration count,
# say); a case slower than this is set aside, not counted as a fault.
CASE_SECONDS = 10

SEEDS = zoo.seed_states()
# The states of each record, for splicing pieces of one into another.
DONORS = {name: [s for n, s in SEEDS if n == name] for name, _ in SEEDS}
# The categories after the records of the seed states that have them.
TRAILERS = [s[s.index(CATEGORIES_TAG):] for n, s in SEEDS if n != "Encoder" and CATEGORIES_TAG in s]
COUNTS = [0, 1, 2, 7, 255, 2**31, 2**32 - 1, 2**40, 2**62, 2**63 - 1, 2**64 - 1]


@pytest.fixture(scope="module")
def worker():
    w = ChildWorker()
    yield w
    w.stop()


def count_fields(data):
    """Offsets of the 8-byte words that read as small numbers: in these
    states, nearly always a count, a length, a dimension or an index."""
    return [p for p in range(len(data) - 7)
            if struct.unpack_from("<Q", data, p)[0] < 1 << 16]


def recount(value, draw):
    """A count or dimension off by a little, by a lot, or past every limit."""
    return draw(st.sampled_from([
        value + 1, max(value - 1, 0), 0, 1, 2 * value + 1, value + 2**32, value * 2**32,
        2**31, 2**63 - 1, 2**64 - 1, draw(st.integers(0, 64))])) % 2**64


def mutate(data, draw, donors=()):
    out = bytearray(data)
    for _ in range(draw(st.integers(1, 4))):
        op = draw(st.sampled_from(["truncate", "flip", "count", "insert", "duplicate", "recount",
                                   "recount", "swap", "splice", "categories"]))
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
        elif op == "duplicate":
            length = draw(st.integers(1, 64))
            out[pos:pos] = out[pos:pos + length]
        elif op in ("recount", "swap"):
            fields = count_fields(out)
            if not fields:
                continue
            a = draw(st.sampled_from(fields))
            va = struct.unpack_from("<Q", out, a)[0]
            if op == "recount":
                struct.pack_into("<Q", out, a, recount(va, draw))
            else:
                # Exchanging two fields keeps products such as rows x cols
                # (an array's element count) while the shape changes.
                b = draw(st.sampled_from(fields))
                vb = struct.unpack_from("<Q", out, b)[0]
                struct.pack_into("<Q", out, a, vb)
                struct.pack_into("<Q", out, b, va)
        elif op == "categories":
            # The categories of another state, of any record, after this
            # record (or after a record that had none): other columns, other
            # counts of them.
            trailer = draw(st.sampled_from(TRAILERS))
            at = out.find(CATEGORIES_TAG)
            out = out[:at] + trailer if at >= 0 else out + trailer
        elif donors:
            # A piece of another state of the same record put in: whole
            # nested records (models, arrays, maps) where they do not belong.
            donor = draw(st.sampled_from(donors))
            start = draw(st.integers(0, max(len(donor) - 1, 0)))
            piece = donor[start:start + draw(st.integers(1, 256))]
            end = pos + draw(st.integers(0, 64))
            out[pos:end] = piece
    return bytes(out)


def check_reply(name, state, reply):
    if reply is None:
        return  # too slow to finish here: allowed
    assert reply["setstate"] == "ok" or (
        reply["setstate"]["type"] == "ValueError"
        and reply["setstate"]["message"].startswith("failed to unpickle")), (name, state.hex(), reply)
    if reply["setstate"] != "ok":
        assert reply["unchanged"], (name, state.hex(), reply)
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
    state = mutate(seed, data.draw, DONORS[name])
    check_reply(name, state, worker.run({"op": "state", "cls": name, "state": state.hex()},
                                        CASE_SECONDS))


def whole_record_cuts(name, state):
    """The cuts of `state` that leave its whole record and part of the tag of
    the categories after it: other trailing bytes, read as no categories."""
    if name == "Encoder" or CATEGORIES_TAG not in state:
        return range(0)
    at = state.index(CATEGORIES_TAG)
    return range(at, at + len(CATEGORIES_TAG))


@pytest.mark.parametrize("name,state", SEEDS, ids=[f"{n}-{len(s)}" for n, s in SEEDS])
def test_every_prefix_of_a_real_state_is_refused(worker, name, state):
    # A state cut anywhere before its last byte cannot be whole, but for a
    # cut that leaves the record whole and the categories without their tag.
    whole = whole_record_cuts(name, state)
    for cut in range(len(state)):
        reply = worker.run({"op": "state", "cls": name, "state": state[:cut].hex()}, CASE_SECONDS)
        check_reply(name, state[:cut], reply)
        assert (reply["setstate"] == "ok") == (cut in whole), (name, cut)


READERS = sorted({name for name, _ in SEEDS})


@pytest.mark.parametrize("reader", READERS)
def test_states_of_other_records_are_read_by_the_readers_rules(worker, reader):
    # Nothing in a state names its record: another record's bytes go through
    # this reader's checks like any others.
    for name, state in SEEDS:
        if name != reader:
            check_reply(reader, state, worker.run(
                {"op": "state", "cls": reader, "state": state.hex()}, CASE_SECONDS))
