#!/usr/bin/env python3
"""What a chunk costs each plan class: every exported plan class run with one frame a chunk against
64 frames a chunk, on the same frames.

A run on the CPU takes chunks of about a megabyte of rows, which is one frame a chunk for a system of
tens of thousands of atoms; so any work a plan repeats per chunk (a reference made ready again, an
output list moved to a new block of exactly the chunk's extra size, weights gathered again) is paid
per frame there. This script times every class the module exports (the property tests' set-up: the
Ctrl-C test's 600 atoms in a 26 Å box, 200 frames held in memory) both ways and lists them by the
ratio, the largest first. A ratio near 1 is a plan whose work per chunk is small against its frames'.

    PYTHONPATH=build/dev/python .venv/bin/python bench/chunk_overhead_bench.py [--repeat R] [--top N] [--json out]

Each figure is the best of --repeat runs, in milliseconds.
"""

from __future__ import annotations

import argparse
import json
import sys
import time
import warnings
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))

FRAMES = 200


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--top", type=int, default=30, help="rows printed (all go to --json)")
    ap.add_argument("--json")
    args = ap.parse_args()

    import quor_py
    from cpu_interrupt import workload
    from planclasses import plan_arguments, plan_classes, workload_arguments

    _, system, coords = workload()
    sel, box = system.select("all"), np.full(3, 26.0, np.float32)
    frames = min(FRAMES, len(coords))
    rows, failed = [], {}
    for name in plan_classes():
        kwargs = plan_arguments(name, sel, 3, system.n_atoms(), workload_arguments(name, system))
        best = {}
        try:
            for chunk in (1, 64):
                best[chunk] = float("inf")
                for _ in range(args.repeat):
                    traj = quor_py.PyTrajectory.from_numpy(coords[:frames], box=box,
                                                           time_ps=np.arange(frames, dtype=np.float32))
                    plan = getattr(quor_py, name)(**kwargs)
                    with warnings.catch_warnings():
                        warnings.simplefilter("ignore")
                        start = time.perf_counter()
                        plan.run(traj, system, chunk_frames=chunk)
                        best[chunk] = min(best[chunk], time.perf_counter() - start)
        except Exception as exc:  # a class that cannot run on this set-up says why
            failed[name] = str(exc)[:120]
            continue
        rows.append({"plan": name, "one_ms": round(best[1] * 1e3, 3), "sixty_four_ms": round(best[64] * 1e3, 3),
                     "ratio": round(best[1] / best[64], 2)})
    rows.sort(key=lambda r: -r["ratio"])
    print("| plan class | 1 frame a chunk, ms | 64 frames a chunk, ms | ratio |")
    print("|---|---|---|---|")
    for r in rows[:args.top]:
        print(f"| {r['plan']} | {r['one_ms']:.3f} | {r['sixty_four_ms']:.3f} | {r['ratio']:.2f} |")
    for name, why in failed.items():
        print(f"{name}: failed: {why}")
    if args.json:
        Path(args.json).write_text(json.dumps({"frames": frames, "rows": rows, "failed": failed}, indent=2) + "\n")


if __name__ == "__main__":
    main()
