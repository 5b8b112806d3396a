#!/usr/bin/env python3
"""Many distinct selections made from Python, held in a list against dropped at once.

The loop of a per-residue analysis: one `select("resid i")` for each of the first N residues of a
system of one-atom residues, as many as the largest N asked for (so that compiling one text costs
the same at every N). "held" keeps every selection in a list until the loop ends (the bounded cache then has more
texts alive than it keeps); "dropped" lets each go before the next. The two should cost about the
same per selection, and the cost per selection should not grow with N. Each figure is the best of
--repeat runs, in seconds. Run from the repository root:

    PYTHONPATH=build/dev/python .venv/bin/python bench/selection_cache_bench.py [--counts 20000 60000] [--json out]
"""

from __future__ import annotations

import argparse
import json
import time

import quor_py


def run(system, n: int, held: bool) -> float:
    start = time.perf_counter()
    keep = []
    for i in range(n):
        sel = system.select(f"resid {i}")
        if held:
            keep.append(sel)
    elapsed = time.perf_counter() - start
    del keep
    return elapsed


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--counts", type=int, nargs="+", default=[20000, 60000])
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--json", help="write the figures to this file")
    args = parser.parse_args()
    size = max(args.counts)
    rows = []
    for n in args.counts:
        # A fresh system for each figure: no run starts with a cache the one before filled.
        fresh = lambda: quor_py.PySystem.from_arrays({"name": ["C"] * size, "resid": list(range(size))})
        held = min(run(fresh(), n, True) for _ in range(args.repeat))
        dropped = min(run(fresh(), n, False) for _ in range(args.repeat))
        rows.append({"selections": n, "held_s": held, "dropped_s": dropped,
                     "held_us_per_selection": 1e6 * held / n, "dropped_us_per_selection": 1e6 * dropped / n})
        print(f"{n:>7} selections  held {held:8.3f} s ({1e6 * held / n:7.1f} us each)  "
              f"dropped {dropped:8.3f} s ({1e6 * dropped / n:7.1f} us each)", flush=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(rows, f, indent=2)


if __name__ == "__main__":
    main()
