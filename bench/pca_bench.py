#!/usr/bin/env python3
"""Principal component analysis, reading included, against MDAnalysis doing the same work.

Writes a PDB and a DCD of --atoms atoms over --frames frames (atoms jittering about a fixed shape
with a few collective motions, so that the covariance has structure and full rank), then times in
one run, on the same cached files: our PyPcaPlan (open, read every frame, accumulate the 3N x 3N
covariance, decompose it) and MDAnalysis pca.PCA(align=False) over the same atoms. Each figure is
the best of --repeat runs. Run from the repository root after a build:

    PYTHONPATH=build/dev/python .venv/bin/python bench/pca_bench.py [--atoms N] [--frames F] [--repeat R]
"""

from __future__ import annotations

import argparse
import json
import sys
import tempfile
import time
import warnings
from pathlib import Path

import numpy as np


def best_of(repeat: int, fn):
    best, result = float("inf"), None
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t0)
    return best, result


def write_files(folder: Path, atoms: int, frames: int) -> tuple[Path, Path]:
    import MDAnalysis as mda

    rng = np.random.default_rng(1)
    base = rng.uniform(0.0, 60.0, size=(atoms, 3)).astype(np.float32)
    motions = rng.normal(size=(4, atoms, 3)).astype(np.float32)
    residues = (atoms + 9) // 10
    u = mda.Universe.empty(atoms, n_residues=residues, trajectory=True, atom_resindex=np.arange(atoms) // 10,
                           residue_segindex=np.zeros(residues, dtype=int))
    u.add_TopologyAttr("name", ["CA"] * atoms)
    u.add_TopologyAttr("resname", ["ALA"] * residues)
    u.add_TopologyAttr("resid", np.arange(1, residues + 1))
    u.dimensions = [80.0, 80.0, 80.0, 90.0, 90.0, 90.0]
    pdb, dcd = folder / "pca.pdb", folder / "pca.dcd"
    u.atoms.positions = base
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u.atoms.write(str(pdb))
    with mda.Writer(str(dcd), atoms) as w:
        for f in range(frames):
            amp = np.array([3.0, 2.0, 1.0, 0.5]) * np.sin(0.01 * f * np.array([1.0, 2.3, 3.7, 5.1]))
            u.atoms.positions = base + np.tensordot(amp, motions, 1) + rng.normal(0, 0.3, size=(atoms, 3))
            w.write(u.atoms)
    return pdb, dcd


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--atoms", type=int, default=1000)
    ap.add_argument("--frames", type=int, default=1000)
    ap.add_argument("--components", type=int, default=10)
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--json", type=Path)
    args = ap.parse_args()

    import quor_py
    import MDAnalysis as mda
    from MDAnalysis.analysis import pca as mda_pca

    with tempfile.TemporaryDirectory() as tmp:
        pdb, dcd = write_files(Path(tmp), args.atoms, args.frames)
        Path(dcd).read_bytes()  # cached for both

        system = quor_py.PySystem.from_file(str(pdb))

        def ours():
            traj = quor_py.open_trajectory_auto(str(dcd), system)
            return quor_py.PyPcaPlan(system.select("all"), args.components).run(traj, system, device="cpu")

        def peer():
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                u = mda.Universe(str(pdb), str(dcd))
                return mda_pca.PCA(u, select="all", align=False, n_components=args.components).run()

        t_ours, out = best_of(args.repeat, ours)
        t_peer, res = best_of(args.repeat, peer)

    n = args.frames
    agree = np.allclose(out["eigenvalues"], res.results.variance[: args.components] * (n - 1) / n, rtol=1e-3)
    figures = {
        "atoms": args.atoms,
        "frames": args.frames,
        "quor_py_s": round(t_ours, 3),
        "mdanalysis_s": round(t_peer, 3),
        "speedup": round(t_peer / t_ours, 2),
        "eigenvalues_agree": bool(agree),
    }
    print(f"PCA of {args.atoms} atoms over {args.frames} frames, reading included (best of {args.repeat})")
    print(f"  quor_py PyPcaPlan      {t_ours:8.3f} s")
    print(f"  MDAnalysis pca.PCA     {t_peer:8.3f} s")
    print(f"  ratio (MDAnalysis / ours) {t_peer / t_ours:.2f}x; eigenvalues agree: {agree}")
    if args.json:
        args.json.write_text(json.dumps(figures, indent=2))
    if not agree:
        sys.exit("eigenvalues differ from MDAnalysis")


if __name__ == "__main__":
    main()
