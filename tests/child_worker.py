"""The child side of child.py: reads one JSON case per line, runs it, answers
with one JSON line naming the outcome. Cases:

  {"op": "state", "cls": name, "state": hex}  restore a state, then use it
  {"op": "hostile", "spec": {...}}             build a hostile table, call into it
"""

import json
import os
import resource
import struct
import sys
import warnings

import numpy as np

import dravik
import tesmo
import zoo

warnings.simplefilter("ignore")


def outcome(e):
    return {"type": type(e).__name__, "message": str(e)[:300]}


def class_named(name):
    return dravik.Encoder if name == "Encoder" else getattr(tesmo, name)


FLOAT_TABLES = [zoo.float_table(6, 4, seed=3), zoo.float_table(5, 2, seed=4),
                zoo.float_table(4, 3, seed=5), zoo.float_table(3, 1, seed=6)]
# Codes as a decode meets them: known ones, unknown ones, negative, huge and
# missing ones, in as many columns as the tables above.
CODES = np.array([[0.0, 1.0, 2.0, 3.0], [5.0, np.nan, -1.0, 1e300], [2.0**63, 0.5, 1.0, 0.0]])


# More rounds than a use of a chained-equations state may take here.
MAX_ITERATIONS = 100


def iterations(state):
    """The iteration count a chained-equations state asks for (its first field)."""
    return struct.unpack_from("<Q", state)[0]


def run_state(case):
    obj = class_named(case["cls"])()
    before = obj.__getstate__()
    reply = {}
    try:
        obj.__setstate__(bytes.fromhex(case["state"]))
    except BaseException as e:  # noqa: BLE001 - reported to the parent
        reply["setstate"] = outcome(e)
        # A refused state leaves the object as it was.
        reply["unchanged"] = obj.__getstate__() == before
        return reply
    reply["setstate"] = "ok"
    state = obj.__getstate__()
    # What an object writes must read back (map entries may come out in
    # another order, so the bytes themselves need not repeat).
    try:
        class_named(case["cls"])().__setstate__(state)
        reply["roundtrip"] = True
    except BaseException as e:  # noqa: BLE001
        reply["roundtrip"] = outcome(e)
    uses = []
    reply["uses"] = uses
    if case["cls"] == "MiceRS" and iterations(state) > MAX_ITERATIONS:
        # Legal, but every use would run that many rounds: set aside, as the
        # parent's time limit would, without waiting for it.
        reply["set_aside"] = True
        return reply
    tables = FLOAT_TABLES + [zoo.frame_table(6, seed=5), CODES, CODES[:, :3]]
    for table in tables:
        try:
            if case["cls"] == "Encoder":
                obj.decode(table)
            else:
                obj.transform(table)
            uses.append("ok")
        except BaseException as e:  # noqa: BLE001
            uses.append(outcome(e))
    if case["cls"] != "Encoder":
        # A fit after a restore runs on the restored settings (iteration
        # counts, kernels, neighbour counts as the state gave them).
        try:
            obj.fit(FLOAT_TABLES[1])
            obj.transform(FLOAT_TABLES[1])
            uses.append("ok")
        except BaseException as e:  # noqa: BLE001
            uses.append(outcome(e))
    return reply


def main():
    # Room for the interpreter, the pools and the small tables; a reader that
    # reserves gigabytes on a hostile count runs out of address space here.
    # AddressSanitizer maps terabytes of shadow memory; under it, a huge
    # request fails by the sanitizer's own allocator limit instead.
    if not os.environ.get("TESMO_SANITIZED"):
        limit_mb = int(sys.argv[1])
        for case in zoo.available():  # start the pools before measuring
            try:
                zoo.fitted(case).transform(zoo.table(case[3]))
            except Exception:  # noqa: BLE001
                pass
        with open("/proc/self/statm") as f:
            vm_pages = int(f.read().split()[0])
        limit = vm_pages * resource.getpagesize() + limit_mb * 2**20
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    import hostile  # noqa: F401 - after the limit, it builds nothing big

    for line in sys.stdin:
        case = json.loads(line)
        if case["op"] == "state":
            reply = run_state(case)
        else:
            reply = hostile.run(case["spec"])
        sys.stdout.write(json.dumps(reply) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
