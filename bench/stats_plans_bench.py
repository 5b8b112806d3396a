#!/usr/bin/env python3
"""RMSD against frame 0 with superposition, and the radius of gyration, from Python, reading
included, side by side with MDTraj's in-memory rmsd and compute_rg (which exclude its reading).

Writes a DCD of --atoms atoms and --frames frames with our trajectory writer (a random-walk chain,
so that frames differ), reads it once so the file is cached, then times on it:
  ours    PyRmsdPlan(all, "frame0").run and PyRgPlan(all).run, each opening and reading the file;
  MDTraj  md.load_dcd (reported apart), then md.rmsd(t, t, 0) and md.compute_rg(t) in memory.
Each figure is the best of --repeat runs. Ratio = MDTraj time / our time (above 1: ours is faster).
Run from the repository root:

    .venv/bin/python bench/stats_plans_bench.py [--atoms N] [--frames F] [--repeat R] [--json out.json]
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(Path(os.environ.get("QUOR_BUILD_DIR", ROOT / "build" / "dev")) / "python"))

import quor_py  # noqa: E402


def best_of(repeat: int, fn):
    best, out = float("inf"), None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def write_dcd(path: Path, n_atoms: int, n_frames: int) -> np.ndarray:
    rng = np.random.default_rng(1)
    base = np.cumsum(rng.normal(0.0, 1.0, (n_atoms, 3)), axis=0).astype(np.float32)
    writer = quor_py.PyTrajectoryWriter.open(str(path), "dcd", n_atoms, n_frames)
    for f in range(n_frames):
        a = 0.002 * f
        rot = np.array([[np.cos(a), -np.sin(a), 0], [np.sin(a), np.cos(a), 0], [0, 0, 1]], dtype=np.float32)
        coords = (base @ rot.T + rng.normal(0.0, 0.3, base.shape)).astype(np.float32)
        writer.write_frame(np.ascontiguousarray(coords))
    writer.flush()
    del writer
    return base


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--atoms", type=int, default=10_000)
    ap.add_argument("--frames", type=int, default=500)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--json")
    args = ap.parse_args()

    import mdtraj as md

    with tempfile.TemporaryDirectory() as tmp:
        dcd = Path(tmp) / "chain.dcd"
        write_dcd(dcd, args.atoms, args.frames)
        dcd.read_bytes()  # cached from here on
        system = quor_py.PySystem.from_arrays({"name": ["C"] * args.atoms, "mass": [12.011] * args.atoms})
        everything = system.select("all")

        def ours(plan):
            traj = quor_py.PyTrajectory.open_dcd(str(dcd), system)
            return plan.run(traj, system, device="cpu")

        t_rmsd, rmsd = best_of(args.repeat, lambda: ours(quor_py.PyRmsdPlan(everything, reference="frame0")))
        t_rg, rg = best_of(args.repeat, lambda: ours(quor_py.PyRgPlan(everything)))

        top = md.Topology()
        chain = top.add_chain()
        for i in range(args.atoms):
            if i % 10 == 0:
                res = top.add_residue("UNK", chain)
            top.add_atom("C", md.element.carbon, res)
        t_load, t = best_of(args.repeat, lambda: md.load_dcd(str(dcd), top=top))
        t_md_rmsd, md_rmsd = best_of(args.repeat, lambda: md.rmsd(t, t, 0))
        t_md_rg, md_rg = best_of(args.repeat, lambda: md.compute_rg(t))

    np.testing.assert_allclose(rmsd, 10.0 * md_rmsd, atol=2e-2)
    np.testing.assert_allclose(rg, 10.0 * md_rg, rtol=1e-4)
    result = {
        "atoms": args.atoms, "frames": args.frames,
        "ours_rmsd_with_read_s": t_rmsd, "ours_rg_with_read_s": t_rg,
        "mdtraj_load_s": t_load, "mdtraj_rmsd_in_memory_s": t_md_rmsd, "mdtraj_rg_in_memory_s": t_md_rg,
        "ratio_rmsd": t_md_rmsd / t_rmsd, "ratio_rg": t_md_rg / t_rg,
        "ratio_rmsd_mdtraj_with_load": (t_load + t_md_rmsd) / t_rmsd,
        "ratio_rg_mdtraj_with_load": (t_load + t_md_rg) / t_rg,
    }
    for k, v in result.items():
        print(f"{k:32s} {v:.4f}" if isinstance(v, float) else f"{k:32s} {v}")
    if args.json:
        Path(args.json).write_text(json.dumps(result, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
