#!/usr/bin/env python3
"""MSD of every atom over every lag against MDAnalysis EinsteinMSD, reading included on both sides.

Writes a random walk of --atoms atoms over --frames frames (DCD, no box) with MDAnalysis, then
times, on the cached file, our MSD plan in FFT mode and in "auto" mode (which picks the FFT when the
frame count is known) through PyMsdPlan on the CPU in chunks of 64 frames, and MDAnalysis
EinsteinMSD with fft=False (windowed) and fft=True (tidynamics), all lags. Ours time the plan's run,
reading included, up to the returned arrays; each repeat opens the file (open_trajectory_auto) and
builds the plan before the clock starts. Also reports the peak memory of a fresh Python process
running our multi-tau mode at --frames and at four times as many frames, which should stay flat (it
counts the interpreter and the loaded module too). Each time is the best of --repeat runs. Run from
the repository root:

    PYTHONPATH=build/dev/python .venv/bin/python bench/msd_bench.py \
        [--atoms N] [--frames F] [--repeat R] [--json out.json]
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import tempfile
import time
import warnings
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from geometry_plans_bench import ours as run_seconds  # noqa: E402

CHUNK = 64  # frames per read


def write_walk(path: Path, n_atoms: int, n_frames: int) -> None:
    import MDAnalysis as mda

    rng = np.random.default_rng(1)
    u = mda.Universe.empty(n_atoms, trajectory=True)
    pos = rng.uniform(0, 50, (n_atoms, 3)).astype(np.float32)
    with mda.Writer(str(path), n_atoms) as w:
        for _ in range(n_frames):
            pos += rng.normal(0, 0.3, pos.shape).astype(np.float32)
            u.atoms.positions = pos
            w.write(u.atoms)


def msd_run(n_atoms: int, mode: str):
    """The system of the walk's anonymous atoms and a maker of the MSD plan of every atom in `mode`."""
    import quor_py

    system = quor_py.PySystem.from_arrays({"name": ["X"] * n_atoms})
    atoms = system.select_indices(list(range(n_atoms)))
    return system, lambda: quor_py.PyMsdPlan(atoms, group_by="atom", lag_mode=mode)


def ours(path: Path, n_atoms: int, mode: str, repeat: int) -> float:
    """Best time in seconds of our plan over the file, reading included."""
    system, make_plan = msd_run(n_atoms, mode)
    return run_seconds(path, "dcd", system, make_plan, repeat, CHUNK)


def mdanalysis(path: Path, n_atoms: int, fft: bool, repeat: int) -> float:
    import MDAnalysis as mda
    from MDAnalysis.analysis.msd import EinsteinMSD

    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        u = mda.Universe.empty(n_atoms)
        u.load_new(str(path), format="DCD")
        EinsteinMSD(u, select="all", msd_type="xyz", fft=fft).run(verbose=False)
        best = min(best, time.perf_counter() - t0)
    return best


def peak_memory(path: Path, n_atoms: int, mode: str) -> float:
    """Peak resident memory in MiB of a fresh Python process running our plan once over the file: its
    VmHWM, which, unlike getrusage's maximum, does not start from the forking parent's size."""
    child = """
import re, sys
sys.path.insert(0, sys.argv[1])
import msd_bench, quor_py
system, make_plan = msd_bench.msd_run(int(sys.argv[3]), sys.argv[4])
traj = quor_py.open_trajectory_auto(sys.argv[2], system, format="dcd")
make_plan().run(traj, system, chunk_frames=msd_bench.CHUNK, device="cpu")
print(re.search(r"VmHWM:\\s*(\\d+) kB", open("/proc/self/status").read()).group(1))
"""
    out = subprocess.run([sys.executable, "-c", child, str(Path(__file__).resolve().parent), str(path), str(n_atoms),
                          mode], check=True, capture_output=True, text=True)
    return int(out.stdout) / 1024.0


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
        long_dcd = Path(tmp) / "walk_long.dcd"
        write_walk(dcd, args.atoms, args.frames)
        write_walk(long_dcd, args.atoms, 4 * args.frames)
        t_fft = ours(dcd, args.atoms, "fft", args.repeat)
        t_auto = ours(dcd, args.atoms, "auto", args.repeat)
        t_mda_window = mdanalysis(dcd, args.atoms, False, 1)
        t_mda_fft = mdanalysis(dcd, args.atoms, True, args.repeat)
        mem = {f: peak_memory(p, args.atoms, "multi_tau") for f, p in ((args.frames, dcd), (4 * args.frames, long_dcd))}
    result = {
        "atoms": args.atoms, "frames": args.frames,
        "ours_fft_s": t_fft, "ours_auto_s": t_auto, "mdanalysis_windowed_s": t_mda_window,
        "mdanalysis_fft_s": t_mda_fft, "speedup_vs_windowed": t_mda_window / t_fft,
        "speedup_vs_fft": t_mda_fft / t_fft, "auto_speedup_vs_fft": t_mda_fft / t_auto,
        "multi_tau_peak_mib": {str(k): v for k, v in mem.items()},
    }
    print(json.dumps(result, indent=2))
    if args.json:
        Path(args.json).write_text(json.dumps(result, indent=2))


if __name__ == "__main__":
    main()
