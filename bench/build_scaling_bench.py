#!/usr/bin/env python3
"""How a polymer build run's time grows with the chain, through `build_agent_run`.

1. The example bundle's synthetic chain (one carbon per residue, the "sequence" example request in
   "random_walk", head H, repeat A, tail T) at --units residues (default 100, 500, 1000, 2000,
   4999). Goal: the 4,999-unit run about ten times the 500-unit one, or less.
2. Poly(alpha-methylstyrene) (19 atoms a repeat unit) from the builder's test trimer, extended, at
   --pams-units residues (default 100, 250, 500, 1000): each stage about linear in atoms.

Each row gives the best and median wall time of --repeat runs, the best processor time (steadier on
a shared machine), atoms, the time per atom and the phases of the best run. Run from the
repository root after building:

    PYTHONPATH=build/dev/python .venv/bin/python bench/build_scaling_bench.py [--repeat R] [--json out.json]
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

import quor_py

sys.path.insert(0, str(Path(__file__).resolve().parent))
from build_run_bench import TRIMER, request, write_bundle  # noqa: E402

PAMS = TRIMER.parent / "poly_alpha_methylstyrene_trimer.pdb"


def measure(name: str, bundle: str, units: int, mode: str, repeat: int, out: Path) -> dict:
    text = request(bundle, units, mode, out / f"{name}{units}")
    times, cpu, best = [], [], None
    for _ in range(repeat):
        t0, c0 = time.perf_counter(), time.process_time()
        code, result = quor_py.build_agent_run(text)
        times.append(time.perf_counter() - t0)
        cpu.append(time.process_time() - c0)
        assert code in (0, 3), result.get("errors")
        if best is None or times[-1] <= min(times):
            best = result
    atoms = best["summary"]["atom_count"]
    row = {"case": name, "units": units, "atoms": atoms, "best_s": min(times), "median_s": statistics.median(times),
           "cpu_s": min(cpu), "us_per_atom": 1e6 * min(times) / atoms, "phases_ms": best["summary"]["timings_ms"]}
    print(f"{name:>8} {units:>5} units {atoms:>6} atoms: best {row['best_s']:8.3f} s, median {row['median_s']:8.3f} s, "
          f"cpu {row['cpu_s']:8.3f} s, "
          f"{row['us_per_atom']:7.1f} us/atom; phases {row['phases_ms']}", flush=True)
    return row


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--units", type=int, nargs="*", default=[100, 500, 1000, 2000, 4999])
    parser.add_argument("--pams-units", type=int, nargs="*", default=[100, 250, 500, 1000])
    parser.add_argument("--json")
    args = parser.parse_args()
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        os.chdir(tmp)
        quor_py.build_agent_write_example_bundle("source.bundle.json")
        for units in args.units:
            rows.append(measure("example", "source.bundle.json", units, "random_walk", args.repeat, tmp / "out"))
        bundle = write_bundle(tmp, PAMS)
        for units in args.pams_units:
            rows.append(measure("pams", bundle, units, "extended", args.repeat, tmp / "out"))
    for key in ("best_s", "cpu_s"):
        by = {(r["case"], r["units"]): r[key] for r in rows}
        if ("example", 500) in by and ("example", 4999) in by:
            print(f"example chain 4999 / 500 units, {key}: {by[('example', 4999)] / by[('example', 500)]:.1f} "
                  "(goal: about 10 or less)")
    if args.json:
        Path(args.json).write_text(json.dumps(rows, indent=2))


if __name__ == "__main__":
    sys.exit(main())
