#!/usr/bin/env python3
"""Geometry plan classes from Python: per-call overhead, and the distance, dihedral and imaging
workloads against MDAnalysis and MDTraj.

Overhead: run() of a centre-of-geometry plan on a 1-frame, 10-atom in-memory trajectory, rewound
before each call; the figure is the mean time per call minus the mean time of the rewind alone.

Workloads: the files and the work of bench/geometry_plans_bench.py (1,000 atom-pair distances and
1,000 dihedrals per frame, imaging every atom), but ours through the Python classes
(PyPairListDistancePlan, PyMultiDihedralPlan, PyImageTrajectoryPlan) opening the file and running
the plan. Each figure is the best of --repeat runs. Run from the repository root:

    PYTHONPATH=build/dev/python .venv/bin/python bench/py_geometry_bench.py [--atoms N] [--frames F] [--json out]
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
from geometry_plans_bench import best_of, tool  # noqa: E402


def call_overhead(quor_py, calls: int = 20000) -> dict:
    system = quor_py.PySystem.from_arrays({"name": ["C"] * 10})
    traj = quor_py.PyTrajectory.from_numpy(np.random.default_rng(1).random((1, 10, 3), dtype=np.float32))
    plan = quor_py.PyCenterOfGeometryPlan(system.select("all"))

    def per_call(fn) -> float:
        best = float("inf")
        for _ in range(3):
            t0 = time.perf_counter()
            for _ in range(calls):
                fn()
            best = min(best, (time.perf_counter() - t0) / calls)
        return best

    def whole():
        traj.reset()
        plan.run(traj, system, 1, "cpu")

    def frames():
        traj.reset()
        plan.run(traj, system, 1, "cpu", [0])

    reset = per_call(traj.reset)
    return {"run_us": (per_call(whole) - reset) * 1e6, "run_frame_list_us": (per_call(frames) - reset) * 1e6,
            "reset_us": reset * 1e6}


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--atoms", type=int, default=100_000)
    ap.add_argument("--frames", type=int, default=100)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--json")
    a = ap.parse_args()
    warnings.filterwarnings("ignore")
    import MDAnalysis as mda
    import mdtraj as md
    from MDAnalysis.lib import distances as mdadist

    import quor_py

    results = {"overhead": call_overhead(quor_py)}
    o = results["overhead"]
    print(f"run() overhead {o['run_us']:.1f} us, with a frame list {o['run_frame_list_us']:.1f} us "
          f"(rewind {o['reset_us']:.1f} us)", flush=True)

    rng = np.random.default_rng(3)
    n = a.atoms
    pairs = rng.choice(n, size=(1000, 2), replace=True)
    quads = np.array([rng.choice(n, size=4, replace=False) for _ in range(1000)])
    top = md.Topology()
    residue = top.add_residue("RES", top.add_chain())
    for _ in range(n):
        top.add_atom("C", md.element.carbon, residue)
    system = quor_py.PySystem.from_arrays({"name": ["C"] * n})
    singles = [system.select_indices([int(i)]) for i in range(n)]
    work = {
        "distances_1000": lambda: quor_py.PyPairListDistancePlan(pairs.astype(np.int64)),
        "dihedrals_1000": lambda: quor_py.PyMultiDihedralPlan([tuple(singles[int(i)] for i in q) for q in quads]),
        "image_all": lambda: quor_py.PyImageTrajectoryPlan(system.select("all")),
    }
    with tempfile.TemporaryDirectory() as tmp:
        for fmt in ("dcd", "xtc"):
            path = Path(tmp) / f"bench.{fmt}"
            subprocess.run([str(tool("quor_traj_tool")), "generate", fmt, str(path), str(n), str(a.frames)], check=True)
            if fmt == "dcd":
                with open(path, "r+b") as f:  # MDAnalysis divides by the header's save interval
                    f.seek(4 + 12)
                    f.write((1).to_bytes(4, "little"))
            path.read_bytes()
            u = mda.Universe.empty(n, trajectory=True)
            u.load_new(str(path), format=fmt.upper())
            load = (lambda: md.load_dcd(str(path), top=top)) if fmt == "dcd" else (lambda: md.load_xtc(str(path), top=top))

            def md_wrap():
                t = load()
                lengths = t.unitcell_lengths[:, None, :]
                return t.xyz - np.floor(t.xyz / lengths) * lengths

            peers = {
                "distances_1000": (
                    lambda: [mdadist.calc_bonds(u.atoms.positions[pairs[:, 0]], u.atoms.positions[pairs[:, 1]])
                             for _ in u.trajectory],
                    lambda: md.compute_distances(load(), pairs, periodic=False)),
                "dihedrals_1000": (
                    lambda: [mdadist.calc_dihedrals(*(u.atoms.positions[quads[:, k]] for k in range(4)))
                             for _ in u.trajectory],
                    lambda: md.compute_dihedrals(load(), quads, periodic=False)),
                "image_all": (lambda: [u.atoms.wrap(compound="atoms", inplace=False) for _ in u.trajectory], md_wrap),
            }
            for name, make in work.items():
                plan = make()
                t_ours = best_of(a.repeat, lambda: plan.run(quor_py.open_trajectory_auto(str(path), system), system))
                t_mda = best_of(a.repeat, peers[name][0])
                t_md = best_of(a.repeat, peers[name][1])
                ratio = min(t_mda, t_md) / t_ours
                results[f"{fmt}/{name}"] = {"ours_s": t_ours, "mdanalysis_s": t_mda, "mdtraj_s": t_md,
                                            "speedup_vs_faster_peer": ratio}
                print(f"{fmt} {name:16s} ours {t_ours:7.3f}s  MDAnalysis {t_mda:7.3f}s  MDTraj {t_md:7.3f}s  "
                      f"x{ratio:.1f} vs faster peer", flush=True)
    if a.json:
        Path(a.json).write_text(json.dumps(results, indent=2))


if __name__ == "__main__":
    main()
