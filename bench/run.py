"""Benchmarks: tesmo against its peers, side by side in one run.

    python bench/run.py            # every benchmark
    python bench/run.py encode     # one of them (see --list)

Absolute times on a shared machine mean little; each benchmark times tesmo
and its peers alternately on the same data and reports the ratios of their
best times.
"""

from __future__ import annotations

import argparse
import importlib
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from harness import ALIASES, BENCHMARKS  # noqa: E402

# Every bench_<topic>.py beside this file registers its benchmarks on import.
for path in sorted(pathlib.Path(__file__).resolve().parent.glob("bench_*.py")):
    importlib.import_module(path.stem)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("names", nargs="*", help="benchmarks to run (default: all)")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--list", action="store_true")
    args = parser.parse_args()
    if args.list:
        print("\n".join(BENCHMARKS))
        return
    for name in args.names or BENCHMARKS:
        name = ALIASES.get(name, name)
        if name not in BENCHMARKS:
            parser.error(f"unknown benchmark {name!r}; known: {', '.join(BENCHMARKS)}")
        BENCHMARKS[name](args.repeat)


if __name__ == "__main__":
    main()
