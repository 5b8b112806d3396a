#!/usr/bin/env python3
"""MSD of every atom over every lag from Python, as a script calls it, against MDAnalysis.

The workload of bench/msd_bench.py (a random walk of --atoms atoms over --frames frames, DCD, no
box; every lag, reading included), timed two ways: PyMsdPlan in FFT mode as a script calls it,
the clock running from making the system and opening the file to the returned arrays, and
MDAnalysis EinsteinMSD with fft=True (tidynamics), loading included. bench/msd_bench.py times the
plan's run alone, after the file is open; the class gives no separate figure for the engine's part
of a run, so the cost of the binding is not shown apart. Each time is the best of --repeat runs.
Run from the repository root:

    PYTHONPATH=build/dev/python .venv/bin/python bench/py_msd_bench.py [--atoms N] [--frames F] [--json out]
"""

from __future__ import annotations

import argparse
import json
import sys
import tempfile
import time
import warnings
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from msd_bench import mdanalysis, write_walk  # noqa: E402


def python_class(path: Path, n_atoms: int, repeat: int) -> float:
    import quor_py

    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        system = quor_py.PySystem.from_arrays({"name": ["X"] * n_atoms})
        traj = quor_py.open_trajectory_auto(str(path), system, format="dcd")
        plan = quor_py.PyMsdPlan(system.select("all"), group_by="atom", lag_mode="fft")
        plan.run(traj, system, chunk_frames=64, device="cpu")
        best = min(best, time.perf_counter() - t0)
    return best


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--atoms", type=int, default=1000)
    ap.add_argument("--frames", type=int, default=1000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--json")
    args = ap.parse_args()
    warnings.filterwarnings("ignore")
    with tempfile.TemporaryDirectory() as tmp:
        dcd = Path(tmp) / "walk.dcd"
        write_walk(dcd, args.atoms, args.frames)
        t_py = python_class(dcd, args.atoms, args.repeat)
        t_mda = mdanalysis(dcd, args.atoms, True, args.repeat)
    result = {
        "atoms": args.atoms, "frames": args.frames,
        "python_class_s": t_py, "mdanalysis_fft_s": t_mda, "speedup_python_class": t_mda / t_py,
    }
    print(json.dumps(result, indent=2))
    if args.json:
        Path(args.json).write_text(json.dumps(result, indent=2))


if __name__ == "__main__":
    main()
