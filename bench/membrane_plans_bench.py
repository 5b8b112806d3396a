#!/usr/bin/env python3
"""Membrane, surface and density plans, reading included, against the peers doing the same work.

Workloads (each on a file generated once into a temporary directory with MDAnalysis's writers):
  * leaflet assignment and area per lipid on a Martini DPPC/cholesterol bilayer tiled 3 x 3 from
    MDAnalysisTests (4,050 lipids, 45,360 beads), 100 jittered frames, against lipyphilic
    AssignLeaflets and AreaPerLipid with the same selections;
  * the accessible surface (Shrake-Rupley, 960 points, probe 1.4 Å) of two copies of adenylate
    kinase (6,682 atoms) over 98 frames, against MDTraj shrake_rupley with the same radii;
  * the density map of 10,000 water oxygens over 500 frames of a 70 Å box on a 1 Å grid, against
    MDAnalysis DensityAnalysis on the same grid.
Ours run through the plan classes of quor_py on the CPU in chunks of 128 frames: each repeat opens the
file (open_trajectory_auto) and builds the plan untimed, then times the plan's run, reading
included, up to the returned arrays. Each figure is the best of --repeat runs. Run from the
repository root:

    PYTHONPATH=build/dev/python .venv/bin/python bench/membrane_plans_bench.py [--repeat R] [--json out.json]
"""

from __future__ import annotations

import argparse
import json
import sys
import tempfile
import warnings
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from geometry_plans_bench import best_of, ours  # noqa: E402

warnings.filterwarnings("ignore")


CHUNK = 128  # frames per read


def bilayer(tmp: Path):
    import MDAnalysis as mda
    from MDAnalysis.coordinates.memory import MemoryReader
    from MDAnalysisTests.datafiles import Martini_membrane_gro

    base = mda.Universe(Martini_membrane_gro)
    box = base.dimensions[:3]
    tiles = []
    for i in range(3):
        for j in range(3):
            tiles.append(base.atoms.positions + np.array([i * box[0], j * box[1], 0], dtype=np.float32))
    u = mda.Merge(*([base.atoms] * 9))
    u.residues.resids = np.arange(1, u.residues.n_residues + 1)
    pos = np.concatenate(tiles)
    dims = np.array([3 * box[0], 3 * box[1], box[2], 90, 90, 90], dtype=np.float32)
    rng = np.random.default_rng(1)
    frames = np.stack([pos + rng.normal(0, 0.3, pos.shape).astype(np.float32) for _ in range(100)])
    u.load_new(frames, format=MemoryReader, dimensions=dims)
    gro, xtc = tmp / "bilayer.gro", tmp / "bilayer.xtc"
    u.atoms.write(str(gro))
    with mda.Writer(str(xtc), u.atoms.n_atoms) as w:
        for _ in u.trajectory:
            w.write(u.atoms)
    return mda.Universe(str(gro), str(xtc)), xtc


def proteins(tmp: Path):
    import MDAnalysis as mda
    from MDAnalysis.coordinates.memory import MemoryReader
    from MDAnalysisTests.datafiles import DCD, PSF, PDB_small

    adk = mda.Universe(PSF, DCD)
    coords = adk.trajectory.timeseries(order="fac")
    two = np.concatenate([coords, coords + np.array([80.0, 0, 0], dtype=np.float32)], axis=1)
    pdb = mda.Universe(PDB_small)
    u = mda.Merge(pdb.atoms, pdb.atoms)
    u.load_new(two, format=MemoryReader)
    path_pdb, path_dcd = tmp / "two_adk.pdb", tmp / "two_adk.dcd"
    u.atoms.write(str(path_pdb))
    with mda.Writer(str(path_dcd), u.atoms.n_atoms) as w:
        for _ in u.trajectory:
            w.write(u.atoms)
    return path_pdb, path_dcd, u.atoms.n_atoms, len(u.trajectory)


def waters(tmp: Path):
    import MDAnalysis as mda
    from MDAnalysis.coordinates.memory import MemoryReader

    n, frames, box = 10_000, 500, 70.0
    u = mda.Universe.empty(n, n_residues=n, atom_resindex=np.arange(n), trajectory=True)
    u.add_TopologyAttr("name", ["OW"] * n)
    rng = np.random.default_rng(2)
    pos = rng.uniform(0, box, (frames, n, 3)).astype(np.float32)
    u.load_new(pos, format=MemoryReader, dimensions=[box, box, box, 90, 90, 90])
    path = tmp / "waters.xtc"
    with mda.Writer(str(path), n) as w:
        for _ in u.trajectory:
            w.write(u.atoms)
    return path, n, frames, box


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--json")
    args = ap.parse_args()
    import MDAnalysis as mda
    import mdtraj as md
    import quor_py
    from lipyphilic.analysis import AreaPerLipid
    from lipyphilic.leaflets.assign_leaflets import AssignLeaflets
    from MDAnalysis.analysis.density import DensityAnalysis

    results = {}
    with tempfile.TemporaryDirectory() as tmpdir:
        tmp = Path(tmpdir)
        u, xtc = bilayer(tmp)
        heads = "name GL1 GL2 ROH"
        sites = "name PO4 ROH"
        system = quor_py.PySystem.from_arrays({"name": ["X"] * u.atoms.n_atoms,
                                               "resid": [int(r) for r in u.atoms.resids]})
        n_lipids = u.residues.n_residues

        def their_leaflets():
            a = AssignLeaflets(u, heads)
            a.run()
            return a.leaflets

        t_peer = best_of(args.repeat, their_leaflets)
        head_atoms = system.select_indices(u.select_atoms(heads).indices.tolist())
        t_ours = ours(xtc, "xtc", system, lambda: quor_py.PyLipidLeafletPlan(head_atoms), args.repeat, CHUNK)
        results["leaflets"] = (t_ours, t_peer)

        leaflets = AssignLeaflets(u, sites)
        leaflets.run()
        lf = leaflets.leaflets
        t_peer = best_of(args.repeat, lambda: AreaPerLipid(u, sites, leaflets=lf).run())
        site_atoms = system.select_indices(u.select_atoms(sites).indices.tolist())
        t_ours = ours(xtc, "xtc", system, lambda: quor_py.PyLipidAreaPlan(site_atoms, lf.astype(np.int8)),
                      args.repeat, CHUNK)
        results["area_per_lipid"] = (t_ours, t_peer)

        pdb, dcd, n_atoms, n_frames = proteins(tmp)
        traj = md.load(str(dcd), top=str(pdb))
        table = {"H": 0.12, "C": 0.17, "N": 0.155, "O": 0.152, "S": 0.18}
        radii = [table[a.name.strip()[0]] for a in traj.topology.atoms]
        change = {a.element.symbol: table[a.name.strip()[0]] for a in traj.topology.atoms}
        t_peer = best_of(args.repeat, lambda: md.shrake_rupley(traj, probe_radius=0.14, n_sphere_points=960,
                                                                change_radii=change))
        t_peer += best_of(1, lambda: md.load(str(dcd), top=str(pdb)))  # reading, as ours includes it
        psys = quor_py.PySystem.from_arrays({"name": ["X"] * n_atoms})
        t_ours = ours(dcd, "dcd", psys,
                      lambda: quor_py.PySurfPlan(psys.select_indices(list(range(n_atoms))), algorithm="sasa",
                                                 n_sphere_points=960, probe_radius=1.4, radii=[r * 10 for r in radii]),
                      args.repeat, CHUNK)
        results["sasa"] = (t_ours, t_peer)

        path, n, frames, box = waters(tmp)
        w = mda.Universe.empty(n, trajectory=False)
        w.load_new(str(path))
        t_peer = best_of(args.repeat, lambda: DensityAnalysis(w.atoms, delta=1.0, gridcenter=[box / 2] * 3,
                                                              xdim=box, ydim=box, zdim=box).run())
        wsys = quor_py.PySystem.from_arrays({"name": ["X"] * n})
        t_ours = ours(path, "xtc", wsys,
                      lambda: quor_py.PyDensityMapPlan(wsys.select_indices(list(range(n))), bin=1.0, unit="count"),
                      args.repeat, CHUNK)
        results["density_map"] = (t_ours, t_peer)

    print(f"{'workload':<16}{'ours s':>10}{'peer s':>10}{'ratio':>8}")
    for k, (a, b) in results.items():
        print(f"{k:<16}{a:>10.3f}{b:>10.3f}{b / a:>8.1f}x")
    print(f"({n_lipids} lipids x 100 frames; {n_atoms} atoms x {n_frames} frames; {n} waters x {frames} frames)")
    if args.json:
        Path(args.json).write_text(json.dumps({k: {"ours": a, "peer": b, "ratio": b / a} for k, (a, b) in results.items()}))


if __name__ == "__main__":
    main()
