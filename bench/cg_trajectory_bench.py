#!/usr/bin/env python3
"""Trajectory mapping throughput against MDAnalysis, and the manifest of the carried force field.

A synthetic XTC of --atoms atoms and --frames frames (written once by MDAnalysis into --scratch)
is mapped onto --beads beads of consecutive atoms, in chains of 50 beads with every bond, angle
and dihedral of each chain; Rg is collected, the surface is off. MDAnalysis computes the same bead
centres (`center_of_geometry` per bead, vectorised by compound) and bonded values (`calc_bonds`,
`calc_angles`, `calc_dihedrals`) frame by frame in the same run; both times include reading.
Targets: at least 5x MDAnalysis; peak memory flat in the number of frames (apart from the
sampled values themselves, 8 bytes each); the manifest of the carried set (16 MB hashed) under 50 ms.

Run from the repository root after building with the C++ tests:

    .venv/bin/python bench/cg_trajectory_bench.py [--atoms N] [--frames F] [--beads B]

The tool is found at $QUOR_BUILD_DIR/bin/vorn_cg_tool (default build/dev).
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
CHAIN = 50


def tool_path() -> Path:
    build = Path(os.environ.get("QUOR_BUILD_DIR", "build/dev"))
    return (build if build.is_absolute() else ROOT / build) / "bin" / "vorn_cg_tool"


def run_tool(*args):
    """Runs the tool; returns its JSON output and its peak resident memory in MiB."""
    proc = subprocess.Popen([str(tool_path()), *map(str, args)], stdout=subprocess.PIPE, text=True)
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    assert status == 0, out
    return json.loads(out), usage.ru_maxrss / 1024.0


def write_trajectory(path: Path, atoms: int, frames: int) -> None:
    import MDAnalysis as mda

    rng = np.random.default_rng(7)
    u = mda.Universe.empty(atoms, trajectory=True)
    base = rng.uniform(0, 150, size=(atoms, 3)).astype(np.float32)
    with mda.Writer(str(path), atoms) as w:
        for f in range(frames):
            u.atoms.positions = base + rng.normal(0, 0.5, size=base.shape).astype(np.float32)
            u.dimensions = [150, 150, 150, 90, 90, 90]
            w.write(u.atoms)


def terms(beads: int):
    bonds, angles, dihedrals = [], [], []
    for start in range(0, beads, CHAIN):
        ids = list(range(start, min(start + CHAIN, beads)))
        bonds += [[a, b] for a, b in zip(ids, ids[1:])]
        angles += [[a, b, c] for a, b, c in zip(ids, ids[1:], ids[2:])]
        dihedrals += [[a, b, c, d] for a, b, c, d in zip(ids, ids[1:], ids[2:], ids[3:])]
    return bonds, angles, dihedrals


def ours(xtc: Path, atoms: int, beads: int, stop: int, scratch: Path):
    per = atoms // beads
    bonds, angles, dihedrals = terms(beads)
    req = {"path": str(xtc), "bead_names": ["B"] * beads,
           "atom_indices": [list(range(b * per, (b + 1) * per)) for b in range(beads)],
           "bonds": bonds, "angles": angles, "dihedrals": dihedrals,
           "options": {"stop": stop, "n_sphere_points": 0}}
    path = scratch / f"bench_req_{stop}.json"
    path.write_text(json.dumps(req))
    return run_tool("bench-maptraj", path)


def mdanalysis(xtc: Path, atoms: int, beads: int) -> float:
    import MDAnalysis as mda
    from MDAnalysis.lib.distances import calc_angles, calc_bonds, calc_dihedrals

    per = atoms // beads
    bonds, angles, dihedrals = (np.array(t) for t in terms(beads))
    t0 = time.perf_counter()
    u = mda.Universe.empty(atoms, n_residues=beads, atom_resindex=np.repeat(np.arange(beads), per), trajectory=False)
    u.load_new(str(xtc))
    ag = u.atoms[: beads * per]
    values = []
    for _ in u.trajectory:
        c = ag.center(None, compound="residues")
        values.append(calc_bonds(c[bonds[:, 0]], c[bonds[:, 1]]))
        values.append(calc_angles(c[angles[:, 0]], c[angles[:, 1]], c[angles[:, 2]]))
        values.append(calc_dihedrals(c[dihedrals[:, 0]], c[dihedrals[:, 1]], c[dihedrals[:, 2]], c[dihedrals[:, 3]]))
    return time.perf_counter() - t0


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--atoms", type=int, default=50_000)
    parser.add_argument("--frames", type=int, default=1_000)
    parser.add_argument("--beads", type=int, default=5_000)
    parser.add_argument("--scratch", type=Path, default=Path("/tmp/quor_cg_bench"))
    args = parser.parse_args()
    args.scratch.mkdir(parents=True, exist_ok=True)
    xtc = args.scratch / f"traj_{args.atoms}_{args.frames}.xtc"
    if not xtc.exists():
        print(f"writing {xtc} ...")
        write_trajectory(xtc, args.atoms, args.frames)

    quarter, rss_quarter = ours(xtc, args.atoms, args.beads, args.frames // 4, args.scratch)
    full, rss_full = ours(xtc, args.atoms, args.beads, args.frames, args.scratch)
    reference = mdanalysis(xtc, args.atoms, args.beads)
    values_mib = 8 * (full["values"] - quarter["values"]) / 2**20
    print(f"mapping {args.atoms} atoms x {full['frames']} frames onto {args.beads} beads: "
          f"{full['seconds']:.2f} s; MDAnalysis {reference:.2f} s; ratio {reference / full['seconds']:.1f}x")
    print(f"peak memory: {rss_quarter:.0f} MiB at {args.frames // 4} frames, {rss_full:.0f} MiB at {args.frames} frames "
          f"(of which {values_mib:.0f} MiB more sampled values)")
    manifest, _ = run_tool("bench-manifest", 10)
    print(f"manifest of the carried force-field set: {manifest['seconds'] * 1000:.1f} ms")


if __name__ == "__main__":
    main()
