#!/usr/bin/env python3
"""What the Ctrl-C polls cost: an all-pairs RDF and a packing, timed inside one process.

The module polls for pending signals between chunks, every few thousand pairs of the pair walks,
every objective evaluation of the packer, every step of the eigen-solve, every k-means pass over a
few million coordinates, every frame of the surface, GIST, DSSP, hydrogen-bond, membrane and MSD
loops, every group of the MSD transform and every read that collects chosen frames. Run this script
against two builds (for instance the module before and after a change to the polls) to see that
the figures stay within noise:

    PYTHONPATH=build/dev/python .venv/bin/python bench/interrupt_poll_bench.py [--repeat R] [--json out.json]

Workloads:
  rdf   4,000 atoms at random in a 40 A box, 12 frames held in memory, RDF of all atoms against all
        without periodic images (16 million pairs a frame), r_max 20 A, 200 bins, 4 frames a chunk.
  rdf_cells  21,000 atoms at random in a 86 A periodic box (water's number density), 10 frames in
        memory, RDF all against all with minimum images through the cell list, r_max 10 A, 100 bins.
  pack  1,500 waters (the three-site template the packer tests use) in a 30 A periodic box, fixed seed.
  pca   PCA of 400 atoms (1,200 coordinates) over 40 random frames: the eigen-solve of the 1,200 x 1,200
        covariance is nearly all of it.
  kmeans  k-means (8 clusters, 100 passes at most) of 2,000 frames of 300 atoms in one chunk.
  surf  Shrake-Rupley area of 2,000 atoms, 40 frames in one chunk.
  msd   MSD of 1,000 particles on a random walk of 4,000 frames held in memory (FFT over every lag).
  defects  hydrophobic packing defects of the Martini DPPC/cholesterol bilayer (MDAnalysisTests),
        40 jittered copies of its frame in memory, on a 1 A grid.
  trr, tng  radius of gyration over a 300-frame file of 20,000 atoms (written to a temporary folder),
        read in order: nearly all of it is the reader decoding frames.
  selected  RDF of 2,000 of 20,000 atoms over a 300-frame DCD written to a temporary folder, every
        frame in a shuffled order through frame_indices (the frames are collected before the run).
Each figure is the best of --repeat runs, in seconds.
"""

from __future__ import annotations

import argparse
import json
import tempfile
import time
from pathlib import Path

import numpy as np

import quor_py

ROOT = Path(__file__).resolve().parents[1]
WATER = ROOT / "tests" / "data" / "pack" / "water.pdb"


def best_of(repeat: int, fn) -> float:
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def rdf_run(n_atoms: int = 4000, n_frames: int = 12):
    rng = np.random.default_rng(3)
    coords = rng.uniform(0.0, 40.0, (n_frames, n_atoms, 3)).astype(np.float32)
    system = quor_py.PySystem.from_arrays({"name": ["OW"] * n_atoms})
    sel = system.select("all")

    def run():
        traj = quor_py.PyTrajectory.from_numpy(coords)
        quor_py.PyRdfPlan(sel, sel, 200, 20.0, pbc="none").run(traj, system, chunk_frames=4, device="cpu")

    return run


def rdf_cells_run(n_atoms: int = 21000, n_frames: int = 10, edge: float = 86.0):
    rng = np.random.default_rng(5)
    coords = rng.uniform(0.0, edge, (n_frames, n_atoms, 3)).astype(np.float32)
    system = quor_py.PySystem.from_arrays({"name": ["OW"] * n_atoms})
    sel = system.select("all")

    def run():
        traj = quor_py.PyTrajectory.from_numpy(coords, box=np.full(3, edge))
        quor_py.PyRdfPlan(sel, sel, 100, 10.0).run(traj, system, chunk_frames=8, device="cpu")

    return run


def pack_run(folder: Path, count: int = 1500, edge: float = 30.0):
    config = {"box": {"size": [edge] * 3}, "pbc": True, "seed": 11,
              "structures": [{"path": str(WATER), "count": count}],
              "output": {"path": str(folder / "water_box.pdb"), "format": "pdb"}}
    text = json.dumps(config)
    return lambda: quor_py.pack_from_json(text)


def pca_run(n_atoms: int = 400, n_frames: int = 40):
    rng = np.random.default_rng(7)
    coords = rng.normal(0.0, 3.0, (n_frames, n_atoms, 3)).astype(np.float32)
    system = quor_py.PySystem.from_arrays({"name": ["CA"] * n_atoms})
    sel = system.select("all")

    def run():
        traj = quor_py.PyTrajectory.from_numpy(coords)
        quor_py.PyPcaPlan(sel, 10).run(traj, system, chunk_frames=n_frames, device="cpu")

    return run


def kmeans_run(n_atoms: int = 300, n_frames: int = 2000):
    rng = np.random.default_rng(9)
    base = rng.uniform(0.0, 30.0, (n_atoms, 3))
    coords = (base[None] + rng.normal(0.0, 1.0, (n_frames, n_atoms, 3))).astype(np.float32)
    system = quor_py.PySystem.from_arrays({"name": ["CA"] * n_atoms})
    sel = system.select("all")

    def run():
        traj = quor_py.PyTrajectory.from_numpy(coords)
        quor_py.PyTrajectoryClusterPlan(sel, method="kmeans", n_clusters=8).run(traj, system, chunk_frames=n_frames,
                                                                                device="cpu")

    return run


def surf_run(n_atoms: int = 2000, n_frames: int = 40):
    rng = np.random.default_rng(11)
    coords = rng.uniform(0.0, 40.0, (n_frames, n_atoms, 3)).astype(np.float32)
    system = quor_py.PySystem.from_arrays({"name": ["C"] * n_atoms})
    sel = system.select("all")

    def run():
        traj = quor_py.PyTrajectory.from_numpy(coords)
        quor_py.PySurfPlan(sel, algorithm="sasa").run(traj, system, chunk_frames=n_frames, device="cpu")

    return run


def msd_run(n_atoms: int = 1000, n_frames: int = 4000):
    steps = np.float32(0.3) * np.random.default_rng(13).standard_normal((n_frames, n_atoms, 3), dtype=np.float32)
    coords = np.cumsum(steps, axis=0, out=steps)
    system = quor_py.PySystem.from_arrays({"name": ["NA"] * n_atoms, "resid": list(range(n_atoms))})
    sel = system.select("all")

    def run():
        traj = quor_py.PyTrajectory.from_numpy(coords, time_ps=np.arange(float(n_frames)))
        quor_py.PyMsdPlan(sel).run(traj, system, device="cpu")

    return run


def defects_run(n_frames: int = 40):
    from MDAnalysisTests.datafiles import Martini_membrane_gro

    system = quor_py.PySystem.from_file(Martini_membrane_gro)
    first = quor_py.open_trajectory_auto(Martini_membrane_gro, system).read_chunk(1)
    base, box = first["coords"][0], first["box"][0]
    coords = base[None] + np.random.default_rng(6).normal(0.0, 0.3, (n_frames, *base.shape)).astype(np.float32)
    lipids, heads = system.select("not name PO4 ROH"), system.select("name PO4 ROH")

    def run():
        traj = quor_py.PyTrajectory.from_numpy(coords, box=box)
        quor_py.PyHydrophobicDefectPlan(lipids, heads, voxel_size=1.0).run(traj, system, device="cpu")

    return run


def selected_run(folder: Path, n_atoms: int = 20000, n_frames: int = 300):
    base = np.random.default_rng(7).uniform(0.0, 60.0, (n_atoms, 3)).astype(np.float32)
    path = str(folder / "big.dcd")
    writer = quor_py.PyTrajectoryWriter.open(path, "dcd", n_atoms, n_frames=n_frames)
    for i in range(n_frames):
        writer.write_frame(base + np.float32(0.01 * i))
    del writer
    system = quor_py.PySystem.from_arrays({"name": ["C"] * n_atoms})
    some = system.select_indices(list(range(0, n_atoms, 10)))
    order = [int(i) for i in np.random.default_rng(8).permutation(n_frames)]

    def run():
        quor_py.PyRdfPlan(some, some, 100, 20.0, pbc="none").run(quor_py.open_trajectory_auto(path, system), system,
                                                                 device="cpu", frame_indices=order)

    return run


def read_run(folder: Path, fmt: str, n_atoms: int = 20000, n_frames: int = 300):
    base = np.random.default_rng(7).uniform(0.0, 60.0, (n_atoms, 3)).astype(np.float32)
    path = str(folder / f"big.{fmt}")
    writer = quor_py.PyTrajectoryWriter.open(path, fmt, n_atoms)
    for i in range(n_frames):
        writer.write_frame(base + np.float32(0.01 * i), box_lengths=np.full(3, 60.0, np.float32), step=i,
                           time_ps=float(i))
    del writer
    system = quor_py.PySystem.from_arrays({"name": ["C"] * n_atoms})
    sel = system.select("all")
    return lambda: quor_py.PyRgPlan(sel).run(quor_py.open_trajectory_auto(path, system), system, device="cpu")


WORKLOADS = ["rdf", "rdf_cells", "pack", "pca", "kmeans", "surf", "msd", "defects", "selected", "trr", "tng"]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--only", choices=WORKLOADS)
    parser.add_argument("--json", type=Path)
    args = parser.parse_args()
    figures = {}
    with tempfile.TemporaryDirectory() as tmp:
        if args.only in (None, "rdf"):
            figures["rdf_s"] = best_of(args.repeat, rdf_run())
        if args.only in (None, "rdf_cells"):
            figures["rdf_cells_s"] = best_of(args.repeat, rdf_cells_run())
        if args.only in (None, "pack"):
            figures["pack_s"] = best_of(args.repeat, pack_run(Path(tmp)))
        for name, make in (("pca", pca_run), ("kmeans", kmeans_run), ("surf", surf_run), ("msd", msd_run),
                           ("defects", defects_run), ("selected", lambda: selected_run(Path(tmp))),
                           ("trr", lambda: read_run(Path(tmp), "trr")), ("tng", lambda: read_run(Path(tmp), "tng"))):
            if args.only in (None, name):
                figures[f"{name}_s"] = best_of(args.repeat, make())
    for key, value in figures.items():
        print(f"{key:12s} {value:8.3f}")
    if args.json:
        args.json.write_text(json.dumps(figures, indent=2) + "\n")


if __name__ == "__main__":
    main()
