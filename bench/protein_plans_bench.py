#!/usr/bin/env python3
"""Protein structure plans, reading included, against MDTraj and MDAnalysis doing the same work.

Two workloads on trajectories generated from MDAnalysisTests structures (seeded thermal noise of
0.3 A on every coordinate, written as DCD by MDAnalysis):

- DSSP over the 214 residues of adenylate kinase (heavy atoms, 4AKE), 1,000 frames: ours through
  quor_protein_tool --time (the executor reading the DCD and running the plan) against MDTraj
  loading the DCD and calling compute_dssp.
- Hydrogen-bond counts in solvated adenylate kinase (adk_oplsaa.gro, 47,681 atoms), 100 frames:
  backbone amide N-H donors with their hydrogens, backbone O acceptors, 3.0 A and 150 degrees;
  ours against MDAnalysis HydrogenBondAnalysis iterating the DCD.
- Hydrogen-bond counts over the whole solvated system, 10 frames: every water O-H and every polar
  protein N-H / O-H as donor-hydrogen pairs (22,371), water and protein oxygens as acceptors, 3.0 A
  and 150 degrees. MDAnalysis counts angles of at least 150 degrees at the hydrogen, ours counts
  angles of at most the cut-off, so its bonds are ours at 180 minus ours at 150; both count without
  periodic images (the peer's frames carry no box), and the counts are checked equal frame by frame.

Each figure is the best of --repeat runs. Run from the repository root:

    .venv/bin/python bench/protein_plans_bench.py [--repeat R] [--json out.json]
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

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
warnings.filterwarnings("ignore")

import MDAnalysis as mda  # noqa: E402
import MDAnalysisTests  # noqa: E402
import mdtraj as md  # noqa: E402

from proteintool import request, run_tool, topology_of  # noqa: E402

DATA = Path(MDAnalysisTests.__file__).parent / "data"


def noisy_dcd(atoms, frames: int, path: Path, sigma: float = 0.3) -> None:
    rng = np.random.default_rng(11)
    base = atoms.positions.copy()
    with mda.Writer(str(path), atoms.n_atoms) as w:
        for _ in range(frames):
            atoms.positions = base + rng.normal(0.0, sigma, base.shape).astype(np.float32)
            w.write(atoms)
    atoms.positions = base


def polar_pairs(u):
    """(donor, hydrogen) index pairs: each hydrogen with the nitrogen or oxygen within 1.2 A of it."""
    from MDAnalysis.lib.distances import capped_distance

    hyd = u.select_atoms("name HW1 HW2 or (protein and name H*)")
    heavy = u.select_atoms("name OW or (protein and (name N* or name O*))")
    pairs, _ = capped_distance(hyd.positions, heavy.positions, 1.2)
    donor_of = {int(hyd.indices[h]): int(heavy.indices[d]) for h, d in pairs}
    return [(donor_of[h], h) for h in sorted(donor_of)]


def best_reported(req: dict, repeat: int) -> float:
    """The tool's own figure: reading the trajectory and running the plan, best of `repeat`."""
    return min(run_tool(req, "--time")["seconds"] for _ in range(repeat))


def best(fn, repeat: int) -> float:
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--json")
    args = ap.parse_args()
    out = {}
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        # DSSP
        u = mda.Universe(str(DATA / "adk_open.pdb"))
        heavy = u.select_atoms("protein and not name H*")
        pdb = tmp / "adk.pdb"
        heavy.write(str(pdb))
        hu = mda.Universe(str(pdb))
        dcd = tmp / "adk.dcd"
        noisy_dcd(hu.atoms, 1000, dcd)
        req = request("dcd", dcd, "dssp", {"selection": []}, topology_of(hu.atoms), chunk=256)
        ours = best_reported(req, args.repeat)
        peer = best(lambda: md.compute_dssp(md.load(str(dcd), top=str(pdb)), simplified=False), args.repeat)
        out["dssp_214_residues_1000_frames"] = {"ours_s": ours, "mdtraj_s": peer, "ratio": peer / ours}

        # Hydrogen bonds
        s = mda.Universe(str(DATA / "adk_oplsaa.gro"))
        sdcd = tmp / "solvated.dcd"
        noisy_dcd(s.atoms, 100, sdcd)
        su = mda.Universe(str(DATA / "adk_oplsaa.gro"), str(sdcd))
        hyd = su.select_atoms("protein and name H")
        donors = [int(h.residue.atoms.select_atoms("name N")[0].index) for h in hyd]
        acceptors = [int(i) for i in su.select_atoms("protein and name O").indices]
        hreq = request("dcd", sdcd, "hbond", {"donors": donors, "acceptors": acceptors, "dist_cutoff": 3.0,
                                              "hydrogens": [int(i) for i in hyd.indices], "angle_cutoff": 150.0},
                       topology_of(su.atoms), chunk=20)
        ours = best_reported(hreq, args.repeat)

        from MDAnalysis.analysis.hydrogenbonds import HydrogenBondAnalysis

        def peer_hba():
            HydrogenBondAnalysis(su, donors_sel="protein and name N", hydrogens_sel="protein and name H",
                                 acceptors_sel="protein and name O", d_a_cutoff=3.0,
                                 d_h_a_angle_cutoff=150.0).run()

        peer = best(peer_hba, args.repeat)
        out["hbond_47681_atoms_100_frames"] = {"ours_s": ours, "mdanalysis_s": peer, "ratio": peer / ours,
                                               "donors": len(donors), "acceptors": len(acceptors)}
        # Hydrogen bonds of the whole solvated system. Pairs come from the structure; the small
        # noise keeps every O-H and N-H within the 1.2 A the peer pairs hydrogens with.
        wdcd = tmp / "solvated10.dcd"
        noisy_dcd(s.atoms, 10, wdcd, sigma=0.02)
        wu = mda.Universe(str(DATA / "adk_oplsaa.gro"), str(wdcd))
        pairs = polar_pairs(s)
        acceptors = [int(i) for i in wu.select_atoms("name OW or (protein and name O*)").indices]

        def hbond_request(angle):
            return request("dcd", wdcd, "hbond", {"donors": [d for d, _ in pairs], "acceptors": acceptors,
                                                  "dist_cutoff": 3.0, "hydrogens": [h for _, h in pairs],
                                                  "angle_cutoff": angle}, topology_of(wu.atoms), chunk=10)

        ours = best_reported(hbond_request(150.0), args.repeat)
        counts = {a: run_tool(hbond_request(a))[1][:, 0] for a in (150.0, 180.0)}

        def no_box(ts):
            ts.dimensions = None
            return ts

        def peer_water():
            pu = mda.Universe(str(DATA / "adk_oplsaa.gro"), str(wdcd))
            pu.trajectory.add_transformations(no_box)
            hba = HydrogenBondAnalysis(pu, donors_sel="name OW or (protein and (name N* or name O*))",
                                       hydrogens_sel="name HW1 HW2 or (protein and name H*)",
                                       acceptors_sel="name OW or (protein and name O*)", d_a_cutoff=3.0,
                                       d_h_a_angle_cutoff=150.0)
            hba.run()
            return hba

        peer = best(peer_water, args.repeat)
        ref = np.bincount(peer_water().results.hbonds[:, 0].astype(int), minlength=10)
        same = bool(np.array_equal(counts[180.0] - counts[150.0], ref))
        out["hbond_solvated_47681_atoms_10_frames"] = {
            "ours_s": ours, "mdanalysis_s": peer, "ratio": peer / ours, "donor_hydrogen_pairs": len(pairs),
            "acceptors": len(acceptors), "bonds_per_frame": float(ref.mean()), "same_bonds_counted": same}
    text = json.dumps(out, indent=2)
    print(text)
    if args.json:
        Path(args.json).write_text(text)


if __name__ == "__main__":
    main()
