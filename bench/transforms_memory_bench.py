#!/usr/bin/env python3
"""Peak memory of transforms applied as frames are read, against the trajectory-plan route.

Input: MDAnalysisTests' solvated adenylate kinase (adk_oplsaa.gro, 47,681 atoms, in a rhombic
dodecahedron that cuts molecules), its ten XTC frames written over and over to trajectories of
2x, 8x and 32x the run's chunk (the module's chunk budget: 16 frames of 47,681 atoms here, 16 bytes
an atom, 12.2 MB).

Each case runs in a fresh process: the system is loaded and the trajectory opened, the peak RSS
(VmHWM) set back to the RSS of that moment (/proc/self/clear_refs), then the radius of gyration of
the protein computed with its molecules whole:
- chain: `add_transforms([PyFixImageBondsTransform(all)])` and PyRgPlan over the trajectory;
- plan: PyFixImageBondsTrajectoryPlan, its frames wrapped by PyTrajectory.from_numpy, PyRgPlan.
It prints the run's peak RSS and its growth over the RSS before the run; the two routes' radii
are checked to be equal.

    PYTHONPATH=build/dev/python .venv/bin/python bench/transforms_memory_bench.py
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
import warnings
from pathlib import Path

warnings.filterwarnings("ignore")


def status_mb(field: str) -> float:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1]) / 1024.0
    raise RuntimeError(f"no {field} in /proc/self/status")


def reset_peak() -> bool:
    """Sets the peak RSS (VmHWM) back to the current RSS; False where the kernel does not allow it."""
    try:
        Path("/proc/self/clear_refs").write_text("5")
        return True
    except OSError:
        return False


def peak_mb() -> float:
    return status_mb("VmHWM")


def worker(route: str, gro: str, xtc: str) -> None:
    import numpy as np

    import quor_py

    system = quor_py.PySystem.from_file(gro)
    traj = quor_py.open_trajectory_auto(xtc, system)
    protein = system.select("protein")
    every = system.select("all")
    # The system's loading peaks higher than a chunk: the run's own peak is measured from here.
    if not reset_peak():
        print(json.dumps({"error": "cannot reset VmHWM"}))
        return
    before = status_mb("VmRSS")
    if route == "chain":
        traj.add_transforms([quor_py.PyFixImageBondsTransform(every)], system)
        rg = quor_py.PyRgPlan(protein, mass_weighted=True).run(traj, system)
    else:
        fixed = quor_py.PyFixImageBondsTrajectoryPlan(every).run(traj, system)
        whole = quor_py.PyTrajectory.from_numpy(fixed["coords"], time_ps=fixed["time_ps"])
        del fixed
        rg = quor_py.PyRgPlan(protein, mass_weighted=True).run(whole, system)
    after = peak_mb()
    print(json.dumps({"before": before, "after": after, "rg": np.asarray(rg, dtype=float).tolist()}))


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        worker(*sys.argv[2:5])
        return
    import MDAnalysis as mda
    from MDAnalysisTests.datafiles import GRO, XTC

    import quor_py  # noqa: F401

    atoms = mda.Universe(GRO).atoms.n_atoms
    chunk_frames = 16  # the module's chunk for this atom count: 8 MiB of 16-byte rows, at least 16 frames
    chunk_mb = chunk_frames * atoms * 16 / 1e6
    print(f"load: {os.getloadavg()}; {atoms} atoms, chunk {chunk_frames} frames = {chunk_mb:.1f} MB of rows")
    print(f"{'frames':>6s} {'x chunk':>7s} {'traj MB':>8s} {'route':6s} {'peak MB':>8s} {'growth MB':>9s}")
    with tempfile.TemporaryDirectory() as tmp:
        u = mda.Universe(GRO, XTC)
        frames = [ts.positions.copy() for ts in u.trajectory]
        dims = u.trajectory[0].dimensions
        for times in (2, 8, 32):
            n = chunk_frames * times
            path = Path(tmp) / f"run{times}.xtc"
            with mda.Writer(str(path), atoms) as w:
                for k in range(n):
                    u.atoms.positions = frames[k % len(frames)]
                    u.dimensions = dims
                    w.write(u.atoms)
            rgs = {}
            for route in ("chain", "plan"):
                done = subprocess.run([sys.executable, __file__, "--worker", route, GRO, str(path)],
                                      capture_output=True, text=True, check=True)
                r = json.loads(done.stdout.splitlines()[-1])
                rgs[route] = r["rg"]
                print(f"{n:6d} {times:7d} {n * atoms * 12 / 1e6:8.1f} {route:6s} {r['after']:8.1f}"
                      f" {r['after'] - r['before']:9.1f}")
            assert rgs["chain"] == rgs["plan"], "the two routes differ"
    print(f"load: {os.getloadavg()}")


if __name__ == "__main__":
    main()
