#!/usr/bin/env python3
"""What the Ctrl-C polls cost: an all-pairs RDF and a packing, timed inside one process.

The module polls for pending signals between chunks, every few thousand pairs of the pair walks,
every objective evaluation of the packer, every step of the eigen-solve, every k-means pass over a
few million coordinates and every frame of the surface, GIST, DSSP and hydrogen-bond loops. Run this script against two builds (for instance the
module before and after a change to the polls) to see that the figures stay within noise:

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


WORKLOADS = ["rdf", "rdf_cells", "pack", "pca", "kmeans", "surf"]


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
        for name, make in (("pca", pca_run), ("kmeans", kmeans_run), ("surf", surf_run)):
            if args.only in (None, name):
                figures[f"{name}_s"] = best_of(args.repeat, make())
    for key, value in figures.items():
        print(f"{key:12s} {value:8.3f}")
    if args.json:
        args.json.write_text(json.dumps(figures, indent=2) + "\n")


if __name__ == "__main__":
    main()
