#!/usr/bin/env python3
"""Costs that should grow with the work, at three sizes against the peer: time, growth exponent
and peak memory.

Workloads (each measured in a fresh child process per run, one thread, ours and the peer's runs
interleaved, best of --repeat; the peak is the child's high-water resident set, VmHWM, which unlike
ru_maxrss does not start from the parent's at the fork):

- neighbors: a random liquid (0.1 atoms per cubic Å) with a compact solute (the first 10 % of the
  atoms, packed in a central cube); every atom not in the solute within 3.5 Å of it, over 3
  frames, without images and with orthorhombic images. Ours: PySearchNeighborListPlan (probe = all
  atoms outside the solute), timed, then PySearchNeighborsPlan (the counts), timed apart; peer:
  MDAnalysis select_atoms("around 3.5 index 0:K-1"); the trajectories are built before the clock
  starts. The child checks that the counts agree with the lists, the parent that ours and the peer's
  atoms are the same in every frame.
- ions: 300 ions among a random liquid (0.1 atoms per cubic Å) in a cube and in a rhombic
  dodecahedron of the same volume (MDAnalysis's dimensions a, a, a, 60, 60, 90), ions and liquid
  spread over the whole cell; every other atom within 3, 5, 8 and 12 Å of an ion, with images, over
  3 frames. Ours: PySearchNeighborListPlan (probe = every atom but the ions) built and run, the
  whole call; peer: MDAnalysis select_atoms("around R index 0:299", periodic=True) on every frame.
  The parent checks ours against the earlier build (the same atoms) and against the peer; where the
  peer's grid search gives other atoms in the dodecahedron, each atom in one set only is measured
  at its shortest image (every image within two cell vectors) and the table says which set holds
  the atoms within the reach.
- gro: PySystem.from_file of a water-box GRO file against mda.Universe of the same file; the time
  and the peak of the child (the interpreter with the module imported, measured before loading, is
  reported as the base).
- pdb: the same as gro on the same water box written as PDB the way GROMACS writes large systems
  (serials modulo 100,000, residue numbers modulo 10,000, a CRYST1 record, no CONECT records).
- indices: the atom indices of a selection of half the atoms, read once whole (as an array) and
  then element by element 1,000 times (`sel.indices[k]`), the selection made beforehand; ours
  PySelection.indices, the peer MDAnalysis AtomGroup.indices of the same selection.
- msd: every-lag MSD of 1,000 atoms' random walks from an in-memory trajectory; ours PyMsdPlan in
  FFT mode by atom, the peer tidynamics.msd on each atom's series (what MDAnalysis's EinsteinMSD
  with fft=True calls).
- lcpo: the LCPO surface of every atom of a water-box GRO file (no bond records, so every bond for
  LCPO's typing comes from covalent distances), one frame; the peer MDTraj's shrake_rupley of the
  same atoms (its defaults: 960 points) on the same frame.
- contacts: native contacts of a random liquid at 4.5 Å with orthorhombic images, the reference
  pairs from the first of 3 frames; ours PyNativeContactsPlan, the peer MDAnalysis's
  contacts.Contacts (radius_cut, the first frame as reference group), which holds the full
  distance matrix.

- pairwise: the fitted RMSD of every pair of frames of a conformational ensemble (100 atoms; ten
  shapes, each frame one of them turned at random with 0.3 Å of noise); ours PyPairwiseRmsdPlan,
  the peer MDTraj's rmsd of every frame against all (precentred), the whole matrix.
- kmeans: k-means (10 clusters, to convergence) of the same kind of ensemble, its ten shapes
  variations of one (so that the superposition onto the first frame is clear and both sides
  cluster the same coordinates); ours
  PyTrajectoryClusterPlan(method="kmeans"), the peer MDTraj's superposition onto the first frame
  and scikit-learn's KMeans (Lloyd) from the same starting centroids; the labels are compared.
- dbscan: DBSCAN of the same kind of ensemble on the fitted RMSD (eps 1 Å, 5 neighbours); ours
  PyTrajectoryClusterPlan, the peer MDTraj's RMSD matrix and scikit-learn's DBSCAN on it
  (precomputed); the labels are compared.

- density: the 3-D number density of 2,000 atoms over 5 frames on a grid of n^3 1-Å voxels
  (n = 100, 160, 250); ours PyDensityPlan (mean, deviation, first, last, least and most count per
  voxel), the peer MDAnalysis's DensityAnalysis on the same grid (gridcenter, xdim, ydim, zdim);
  the peaks per voxel beside the output's bytes per voxel.

- gist: the water counts and orientation histograms (12 bins) of 3,000 random waters over 3 frames
  on a given grid of about n^3 1-Å voxels (n = 100, 160, 250; the axes n, n - 3, n + 5 so that no
  two are equal); ours PyGistGridPlan, the peer NumPy binning the same oxygens (np.add.at into a
  float32 grid and an orientation histogram computed the same way), whose arrays the child compares;
  the peaks per voxel beside the output's bytes per voxel.

With --before PATH the "ours" runs are repeated with PATH (the python folder of an earlier build)
first on the module search path, and the table gives those times and peaks beside the current
build's.

The growth exponent is the least-squares slope of log(time) against log(size) over the three
sizes. Run from the repository root:

    PYTHONPATH=build/dev/python .venv/bin/python bench/scaling_bench.py [neighbors|gro|...|kmeans|dbscan ...]
        [--repeat R] [--before OLD_BUILD/python] [--json out.json]
"""

from __future__ import annotations

import argparse
import hashlib
import json
import math
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

SIZES = {"gist": [100, 160, 250], "pdb": [100_000, 300_000, 1_000_000], "density": [100, 160, 250], "pairwise": [1_000, 2_000, 4_000], "kmeans": [5_000, 10_000, 20_000], "dbscan": [1_000, 2_000, 4_000],
         "neighbors": [10_000, 100_000, 1_000_000], "gro": [100_000, 300_000, 1_000_000],
         "indices": [100_000, 300_000, 1_000_000], "msd": [1_000, 3_000, 10_000],
         "lcpo": [12_000, 48_000, 192_000], "contacts": [3_000, 6_000, 12_000],
         "ions": [30_000, 100_000, 300_000]}
UNITS = {"gist": "voxels per axis", "pdb": "atoms", "density": "voxels per axis", "pairwise": "frames", "kmeans": "frames", "dbscan": "frames", "neighbors": "atoms", "gro": "atoms", "indices": "atoms", "msd": "frames", "lcpo": "atoms",
         "contacts": "atoms", "ions": "atoms"}
PEERS = {"gist": "NumPy binning", "pdb": "MDAnalysis Universe", "density": "MDAnalysis DensityAnalysis", "pairwise": "MDTraj rmsd", "kmeans": "scikit-learn KMeans", "dbscan": "MDTraj + scikit-learn DBSCAN",
         "neighbors": "MDAnalysis around", "gro": "MDAnalysis Universe", "indices": "MDAnalysis indices",
         "msd": "tidynamics", "lcpo": "MDTraj shrake_rupley", "contacts": "MDAnalysis Contacts",
         "ions": "MDAnalysis around"}
CONTACT_FRAMES = 3
ENSEMBLE_ATOMS = 100
ENSEMBLE_SHAPES = 10
CONTACT_CUTOFF = 4.5
INDEX_READS = 1_000
NEIGHBOR_FRAMES = 3
MSD_ATOMS = 1_000
CUTOFF = 3.5
N_IONS = 300
ION_REACHES = (3, 5, 8, 12)


def liquid(n_atoms: int, n_frames: int, seed: int = 7) -> tuple[np.ndarray, float, int]:
    """Frames of a random liquid with a compact solute (the first 10 % of the atoms)."""
    rng = np.random.default_rng(seed)
    side = (n_atoms / 0.1) ** (1.0 / 3.0)
    k = n_atoms // 10
    core = side * 0.1 ** (1.0 / 3.0)
    frames = np.empty((n_frames, n_atoms, 3), dtype=np.float32)
    for f in range(n_frames):
        frames[f, :k] = rng.uniform((side - core) / 2, (side + core) / 2, (k, 3))
        frames[f, k:] = rng.uniform(0.0, side, (n_atoms - k, 3))
    return frames, side, k


def child_neighbors(who: str, n_atoms: int, pbc: bool) -> dict:
    frames, side, k = liquid(n_atoms, NEIGHBOR_FRAMES)
    box = np.array([side, side, side], dtype=np.float32)
    if who == "ours":
        import quor_py

        system = quor_py.PySystem.from_arrays({"name": ["S"] * k + ["X"] * (n_atoms - k)})
        target = system.select("name S")
        probe = system.select("not name S")
        traj = quor_py.PyTrajectory.from_numpy(frames, np.tile(box, (NEIGHBOR_FRAMES, 1)))
        t0 = time.perf_counter()
        plan = quor_py.PySearchNeighborListPlan(target, probe, CUTOFF, "orthorhombic" if pbc else "none")
        out = plan.run(traj, system, device="cpu")
        seconds = time.perf_counter() - t0
        off = np.asarray(out["offsets"])
        ind = np.asarray(out["indices"])
        sets = [ind[off[f]:off[f + 1]].tolist() for f in range(NEIGHBOR_FRAMES)]
        traj = quor_py.PyTrajectory.from_numpy(frames, np.tile(box, (NEIGHBOR_FRAMES, 1)))  # a reader is read once
        t0 = time.perf_counter()
        counted = quor_py.PySearchNeighborsPlan(target, probe, CUTOFF, "orthorhombic" if pbc else "none").run(
            traj, system, device="cpu")
        count_seconds = time.perf_counter() - t0
        if [int(c) for c in np.asarray(counted)] != [len(x) for x in sets]:
            raise SystemExit("counts differ from the lists")
    else:
        import MDAnalysis as mda

        u = mda.Universe.empty(n_atoms, trajectory=True)
        from MDAnalysis.coordinates.memory import MemoryReader

        dims = np.tile(np.array([side, side, side, 90.0, 90.0, 90.0], dtype=np.float32), (NEIGHBOR_FRAMES, 1))
        u.trajectory = MemoryReader(frames, order="fac", dimensions=dims)
        t0 = time.perf_counter()
        sets = []
        for _ts in u.trajectory:
            sel = u.select_atoms(f"around {CUTOFF} index 0:{k - 1}", periodic=pbc)
            sets.append(sel.indices.tolist())
        seconds = time.perf_counter() - t0
        count_seconds = None
    digest = [len(s) for s in sets]
    return {"seconds": seconds, "count_seconds": count_seconds, "sets": sets if n_atoms <= 200_000 else None,
            "counts": digest}


def ion_frames(n_atoms: int, shape: str, seed: int = 11) -> tuple[np.ndarray, np.ndarray]:
    """Frames of a random liquid whose first N_IONS atoms are the ions, all spread over the cell,
    and the cell's dimensions (lengths and angles) per frame."""
    from MDAnalysis.lib.mdamath import triclinic_vectors

    side = (n_atoms / 0.1) ** (1.0 / 3.0)
    if shape == "cube":
        dims = np.array([side, side, side, 90.0, 90.0, 90.0])
    else:  # a rhombic dodecahedron (square in xy) of the cube's volume
        a = side / 0.5 ** (1.0 / 6.0)
        dims = np.array([a, a, a, 60.0, 60.0, 90.0])
    cell = triclinic_vectors(dims).astype(np.float64)
    rng = np.random.default_rng(seed)
    frames = (rng.uniform(0.0, 1.0, (NEIGHBOR_FRAMES, n_atoms, 3)) @ cell).astype(np.float32)
    return frames, np.tile(dims.astype(np.float32), (NEIGHBOR_FRAMES, 1))


def child_ions(who: str, n_atoms: int, shape: str, reach: int) -> dict:
    frames, dims = ion_frames(n_atoms, shape)
    if who == "ours":
        import quor_py

        system = quor_py.PySystem.from_arrays({"name": ["NA"] * N_IONS + ["X"] * (n_atoms - N_IONS)})
        ions = system.select("name NA")
        rest = system.select("not name NA")
        traj = quor_py.PyTrajectory.from_numpy(frames, dims)
        t0 = time.perf_counter()
        out = quor_py.PySearchNeighborListPlan(ions, rest, float(reach), "orthorhombic").run(traj, system, device="cpu")
        seconds = time.perf_counter() - t0
        off, ind = np.asarray(out["offsets"]), np.asarray(out["indices"])
        sets = [ind[off[f]:off[f + 1]].tolist() for f in range(NEIGHBOR_FRAMES)]
    else:
        import MDAnalysis as mda
        from MDAnalysis.coordinates.memory import MemoryReader

        u = mda.Universe.empty(n_atoms, trajectory=True)
        u.trajectory = MemoryReader(frames, order="fac", dimensions=dims)
        t0 = time.perf_counter()
        sets = []
        for _ts in u.trajectory:
            sets.append(u.select_atoms(f"around {reach} index 0:{N_IONS - 1}", periodic=True).indices.tolist())
        seconds = time.perf_counter() - t0
    return {"seconds": seconds, "count_seconds": None, "sets": sets, "counts": [len(s) for s in sets]}


def ions_within(n_atoms: int, shape: str, reach: int, frame: int, atoms: list[int]) -> list[bool]:
    """Whether each atom lies within the reach of an ion at its shortest image (every image within
    two cell vectors searched)."""
    import itertools

    from MDAnalysis.lib.mdamath import triclinic_vectors

    frames, dims = ion_frames(n_atoms, shape)
    x = frames[frame].astype(np.float64)
    cell = triclinic_vectors(dims[frame].astype(np.float64)).astype(np.float64)
    shifts = np.array(list(itertools.product(range(-2, 3), repeat=3)), np.float64) @ cell
    out = []
    for a in atoms:
        d = x[a] - x[:N_IONS]
        best = np.min(np.linalg.norm(d[:, None, :] + shifts[None, :, :], axis=2))
        out.append(bool(best <= reach))
    return out


def write_gro(path: Path, n_atoms: int) -> None:
    """A water box (OW, HW1, HW2) on a jittered lattice, box line included."""
    n_mol = n_atoms // 3
    side_n = math.ceil(n_mol ** (1.0 / 3.0))
    spacing = 0.31
    rng = np.random.default_rng(3)
    idx = np.arange(n_mol)
    centres = np.stack([idx % side_n, (idx // side_n) % side_n, idx // (side_n * side_n)], axis=1) * spacing
    centres = centres + rng.uniform(-0.02, 0.02, centres.shape)
    offs = np.array([[0.0, 0.0, 0.0], [0.0957, 0.0, 0.0], [-0.024, 0.0927, 0.0]])
    lines = [f"generated water\n{3 * n_mol}\n"]
    names = ("OW", "HW1", "HW2")
    for m in range(n_mol):
        res = (m + 1) % 100000
        for a in range(3):
            x, y, z = centres[m] + offs[a]
            lines.append(f"{res:5d}{'SOL':<5s}{names[a]:>5s}{(3 * m + a + 1) % 100000:5d}{x:8.3f}{y:8.3f}{z:8.3f}\n")
    lines.append(f"{side_n * spacing:10.5f}{side_n * spacing:10.5f}{side_n * spacing:10.5f}\n")
    path.write_text("".join(lines))


def write_pdb(path: Path, n_atoms: int) -> None:
    """The water box of write_gro as a PDB file, numbered as GROMACS numbers large systems."""
    gro = path.with_suffix(".gro")
    if not gro.exists():
        write_gro(gro, n_atoms)
    lines = gro.read_text().splitlines()
    n = int(lines[1])
    box = [10.0 * float(v) for v in lines[2 + n].split()[:3]]
    out = [f"CRYST1{box[0]:9.3f}{box[1]:9.3f}{box[2]:9.3f}  90.00  90.00  90.00 P 1           1\n"]
    for i, line in enumerate(lines[2:2 + n]):
        resid = int(line[0:5])
        name = line[10:15].strip()
        x, y, z = (10.0 * float(line[20 + 8 * k:28 + 8 * k]) for k in range(3))
        out.append(f"ATOM  {(i + 1) % 100000:5d} {name:<4s} SOL  {resid % 10000:4d}    {x:8.3f}{y:8.3f}{z:8.3f}"
                   f"  1.00  0.00            {name[0]:>2s}\n")
    out.append("END\n")
    path.write_text("".join(out))


def high_water_mib() -> float:
    """The process's peak resident set so far (VmHWM), in MiB."""
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024.0
    raise RuntimeError("no VmHWM in /proc/self/status")


def child_gro(who: str, path: str) -> dict:
    if who == "ours":
        import quor_py

        base = high_water_mib()
        t0 = time.perf_counter()
        system = quor_py.PySystem.from_file(path)
        seconds = time.perf_counter() - t0
        n = system.n_atoms()
    else:
        import MDAnalysis as mda

        base = high_water_mib()
        t0 = time.perf_counter()
        u = mda.Universe(path)
        seconds = time.perf_counter() - t0
        n = u.atoms.n_atoms
    return {"seconds": seconds, "base_mib": base, "atoms": n}


def child_indices(who: str, n_atoms: int) -> dict:
    names = ["A", "B"] * (n_atoms // 2)
    picks = np.random.default_rng(9).integers(0, n_atoms // 2, INDEX_READS).tolist()
    if who == "ours":
        import quor_py

        sel = quor_py.PySystem.from_arrays({"name": names}).select("name A")
    else:
        import MDAnalysis as mda

        u = mda.Universe.empty(n_atoms)
        u.add_TopologyAttr("names", names)
        sel = u.select_atoms("name A")
    # The whole index array once, then single entries read one at a time.
    t0 = time.perf_counter()
    whole = sel.indices
    total = int(whole[-1])
    for k in picks:
        total += int(sel.indices[k])
    seconds = time.perf_counter() - t0
    return {"seconds": seconds, "total": total}


def child_msd(who: str, n_frames: int) -> dict:
    rng = np.random.default_rng(5)
    walk = np.cumsum(rng.normal(0.0, 0.3, (n_frames, MSD_ATOMS, 3)), axis=0).astype(np.float32)
    if who == "ours":
        import quor_py

        system = quor_py.PySystem.from_arrays({"name": ["X"] * MSD_ATOMS})
        traj = quor_py.PyTrajectory.from_numpy(walk)
        t0 = time.perf_counter()
        plan = quor_py.PyMsdPlan(system.select("all"), group_by="atom", lag_mode="fft")
        _lags, values = plan.run(traj, system, device="cpu")
        seconds = time.perf_counter() - t0
        first = float(np.asarray(values).reshape(n_frames - 1, -1)[9, -1])
    else:
        import tidynamics

        t0 = time.perf_counter()
        wide = walk.astype(np.float64)
        total = np.zeros(n_frames)
        for a in range(MSD_ATOMS):
            total += tidynamics.msd(wide[:, a, :])
        seconds = time.perf_counter() - t0
        first = float(total[10] / MSD_ATOMS)
    return {"seconds": seconds, "msd_lag10": first}


def child_lcpo(who: str, path: str) -> dict:
    if who == "ours":
        import quor_py

        system = quor_py.PySystem.from_file(path)
        traj = quor_py.open_trajectory_auto(path, system)
        t0 = time.perf_counter()
        area = float(np.asarray(quor_py.PySurfPlan(system.select("all")).run(traj, system, device="cpu"))[0])
        seconds = time.perf_counter() - t0
    else:
        import mdtraj as md

        t = md.load(path)
        t0 = time.perf_counter()
        area = float(md.shrake_rupley(t).sum() * 100.0)
        seconds = time.perf_counter() - t0
    return {"seconds": seconds, "area": area}


def child_contacts(who: str, n_atoms: int) -> dict:
    frames, side, _ = liquid(n_atoms, CONTACT_FRAMES, seed=13)
    box = np.array([side, side, side], dtype=np.float32)
    if who == "ours":
        import quor_py

        system = quor_py.PySystem.from_arrays({"name": ["X"] * n_atoms})
        traj = quor_py.PyTrajectory.from_numpy(frames, np.tile(box, (CONTACT_FRAMES, 1)))
        t0 = time.perf_counter()
        q = quor_py.PyNativeContactsPlan(system.select("all"), cutoff=CONTACT_CUTOFF, pbc="orthorhombic").run(
            traj, system, device="cpu")
        seconds = time.perf_counter() - t0
        values = [float(v) for v in np.asarray(q)]
    else:
        import MDAnalysis as mda
        from MDAnalysis.analysis import contacts
        from MDAnalysis.coordinates.memory import MemoryReader

        u = mda.Universe.empty(n_atoms, trajectory=True)
        dims = np.tile(np.array([side, side, side, 90.0, 90.0, 90.0], dtype=np.float32), (CONTACT_FRAMES, 1))
        u.trajectory = MemoryReader(frames, order="fac", dimensions=dims)
        everything = u.atoms
        t0 = time.perf_counter()
        run = contacts.Contacts(u, select=(everything, everything), refgroup=(everything, everything),
                                method="radius_cut", radius=CONTACT_CUTOFF, pbc=True).run()
        seconds = time.perf_counter() - t0
        values = [float(v) for v in run.results.timeseries[:, 1]]
    return {"seconds": seconds, "values": values}


def ensemble(n_frames: int, seed: int = 21, related: bool = False) -> np.ndarray:
    """Frames of ENSEMBLE_SHAPES chain shapes, each frame one shape turned at random, moved and jittered.
    Related shapes are one chain bent ten ways by 1.5 Å at each atom, so that every frame has one
    clear superposition onto any other."""
    rng = np.random.default_rng(seed)
    if related:
        shapes = np.cumsum(rng.normal(0.0, 1.5, (1, ENSEMBLE_ATOMS, 3)), axis=1) + rng.normal(
            0.0, 1.5, (ENSEMBLE_SHAPES, ENSEMBLE_ATOMS, 3))
    else:
        shapes = np.cumsum(rng.normal(0.0, 1.5, (ENSEMBLE_SHAPES, ENSEMBLE_ATOMS, 3)), axis=1)
    pick = rng.integers(0, ENSEMBLE_SHAPES, n_frames)
    q = rng.normal(size=(n_frames, 4))
    q /= np.linalg.norm(q, axis=1, keepdims=True)
    w, x, y, z = q.T
    rot = np.stack([1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w),
                    2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w),
                    2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)], axis=1).reshape(-1, 3, 3)
    frames = np.einsum("fij,faj->fai", rot, shapes[pick]) + rng.normal(0.0, 5.0, (n_frames, 1, 3))
    return (frames + rng.normal(0.0, 0.3, frames.shape)).astype(np.float32)


def mdtraj_of(frames: np.ndarray):
    import mdtraj as md

    top = md.Topology()
    res = top.add_residue("GLY", top.add_chain())
    for _ in range(frames.shape[1]):
        top.add_atom("CA", md.element.carbon, res)
    return md.Trajectory(frames / 10.0, top)


def ours_ensemble(frames: np.ndarray):
    import quor_py

    system = quor_py.PySystem.from_arrays({"name": ["CA"] * frames.shape[1]})
    return quor_py, system, quor_py.PyTrajectory.from_numpy(frames)


def child_pairwise(who: str, n_frames: int) -> dict:
    frames = ensemble(n_frames)
    if who == "ours":
        quor_py, system, traj = ours_ensemble(frames)
        t0 = time.perf_counter()
        m = np.asarray(quor_py.PyPairwiseRmsdPlan(system.select("all")).run(traj, system, device="cpu"))
        seconds = time.perf_counter() - t0
    else:
        import mdtraj as md

        t = mdtraj_of(frames)
        t0 = time.perf_counter()
        t.center_coordinates()
        m = 10.0 * np.stack([md.rmsd(t, t, i, precentered=True) for i in range(n_frames)])
        seconds = time.perf_counter() - t0
        np.fill_diagonal(m, 0.0)
    return {"seconds": seconds, "sample": m[::97, ::89].astype(float).ravel().tolist()}


def xorshift_order(n: int, seed: int) -> list[int]:
    """The frame order of the k-means seeding: a Fisher-Yates shuffle driven by 64-bit xorshift."""
    mask, state, order = 2**64 - 1, seed, list(range(n))
    for i in range(n - 1, 0, -1):
        if state == 0:
            state = 0x9E3779B97F4A7C15
        state ^= (state << 13) & mask
        state ^= state >> 7
        state ^= (state << 17) & mask
        j = state % (i + 1)
        order[i], order[j] = order[j], order[i]
    return order


def child_kmeans(who: str, n_frames: int) -> dict:
    frames = ensemble(n_frames, related=True)
    if who == "ours":
        quor_py, system, traj = ours_ensemble(frames)
        t0 = time.perf_counter()
        out = quor_py.PyTrajectoryClusterPlan(system.select("all"), method="kmeans", n_clusters=ENSEMBLE_SHAPES,
                                              tol=0.0, max_iter=300, seed=5).run(traj, system, device="cpu")
        seconds = time.perf_counter() - t0
        labels = np.asarray(out["labels"])
    else:
        from sklearn.cluster import KMeans

        t = mdtraj_of(frames)
        start = xorshift_order(n_frames, 5)[:ENSEMBLE_SHAPES]
        t0 = time.perf_counter()
        t.superpose(t, 0)
        x = (10.0 * t.xyz).reshape(n_frames, -1).astype(np.float64)
        labels = KMeans(n_clusters=ENSEMBLE_SHAPES, init=x[start], n_init=1, algorithm="lloyd", tol=0.0,
                        max_iter=300).fit(x).labels_
        seconds = time.perf_counter() - t0
    return {"seconds": seconds, "labels": [int(v) for v in labels]}


def child_dbscan(who: str, n_frames: int) -> dict:
    frames = ensemble(n_frames)
    if who == "ours":
        quor_py, system, traj = ours_ensemble(frames)
        t0 = time.perf_counter()
        out = quor_py.PyTrajectoryClusterPlan(system.select("all"), eps=1.0, min_samples=5).run(traj, system,
                                                                                                device="cpu")
        seconds = time.perf_counter() - t0
        labels = np.asarray(out["labels"])
    else:
        import mdtraj as md
        from sklearn.cluster import DBSCAN

        t = mdtraj_of(frames)
        t0 = time.perf_counter()
        t.center_coordinates()
        d = 10.0 * np.stack([md.rmsd(t, t, i, precentered=True) for i in range(n_frames)])
        np.fill_diagonal(d, 0.0)
        labels = DBSCAN(eps=1.0, min_samples=5, metric="precomputed").fit(d).labels_
        seconds = time.perf_counter() - t0
    return {"seconds": seconds, "labels": [int(v) for v in labels]}


def child_density(who: str, n: int) -> dict:
    rng = np.random.default_rng(0)
    frames = rng.uniform(0.5, n - 0.5, (5, 2000, 3)).astype(np.float32)
    if who == "ours":
        import quor_py

        system = quor_py.PySystem.from_arrays({"name": ["OW"] * 2000})
        base = high_water_mib()
        t0 = time.perf_counter()
        plan = quor_py.PyDensityPlan(system.select("all"), system.select("all"), (1.0, 1.0, 1.0),
                                     (n - 1.0, n - 1.0, n - 1.0))
        out = plan.run(quor_py.PyTrajectory.from_numpy(frames), system, device="cpu")
        seconds = time.perf_counter() - t0
        voxels = int(np.prod(out["dims"]))
        output = sum(np.asarray(v).nbytes for k, v in out.items() if k != "dims")
    else:
        import MDAnalysis as mda
        from MDAnalysis.analysis.density import DensityAnalysis
        from MDAnalysis.coordinates.memory import MemoryReader

        u = mda.Universe.empty(2000, trajectory=True)
        u.trajectory = MemoryReader(frames, order="fac")
        base = high_water_mib()
        t0 = time.perf_counter()
        d = DensityAnalysis(u.atoms, delta=1.0, gridcenter=[n / 2.0] * 3, xdim=n, ydim=n, zdim=n).run()
        seconds = time.perf_counter() - t0
        voxels = int(d.results.density.grid.size)
        output = int(d.results.density.grid.nbytes)
    return {"seconds": seconds, "base_mib": base, "voxels": voxels, "output_bytes": output}


def gist_waters(n: int, seed: int = 0) -> tuple[np.ndarray, tuple[int, int, int]]:
    """3,000 waters at random in a grid of about n^3 1-Å voxels, 3 frames."""
    rng = np.random.default_rng(seed)
    dims = (n, n - 3, n + 5)
    frames = np.empty((3, 9000, 3), np.float32)
    frames[:, 0::3] = rng.uniform(0.5, np.asarray(dims) - 0.5, (3, 3000, 3))
    frames[:, 1::3] = frames[:, 0::3] + rng.normal(0.0, 0.6, (3, 3000, 3)).astype(np.float32)
    frames[:, 2::3] = frames[:, 0::3] + rng.normal(0.0, 0.6, (3, 3000, 3)).astype(np.float32)
    return frames, dims


def child_gist(who: str, n: int) -> dict:
    frames, dims = gist_waters(n)
    oxygen = list(range(0, 9000, 3))
    if who == "ours":
        import quor_py

        system = quor_py.PySystem.from_arrays({"name": ["OW", "HW1", "HW2"] * 3000})
        base = high_water_mib()
        t0 = time.perf_counter()
        plan = quor_py.PyGistGridPlan(oxygen, [o + 1 for o in oxygen], [o + 2 for o in oxygen], [True] * 3000,
                                      system.select_indices([]), 1.0, origin=(0.0, 0.0, 0.0), dims=dims)
        counts, orientation, _, _ = plan.run(quor_py.PyTrajectory.from_numpy(frames), system, device="cpu")
        seconds = time.perf_counter() - t0
    else:
        base = high_water_mib()
        t0 = time.perf_counter()
        counts = np.zeros(dims, np.float32)
        orientation = np.zeros(dims + (12,), np.float32)
        for f in frames.astype(np.float64):
            o = f[0::3]
            idx = np.floor(o).astype(np.int64)
            inside = np.all((idx >= 0) & (idx < np.asarray(dims)), axis=1)
            np.add.at(counts, tuple(idx[inside].T), 1)
            dipole = 0.5 * (f[1::3] + f[2::3]) - o
            radial = o - f.mean(axis=0)
            cos = np.clip(np.sum(dipole * radial, axis=1)
                          / (np.linalg.norm(dipole, axis=1) * np.linalg.norm(radial, axis=1)), -1.0, 1.0)
            b = np.minimum(np.floor(12 * (cos + 1.0) * 0.5).astype(np.int64), 11)
            np.add.at(orientation, tuple(idx[inside].T) + (b[inside],), 1)
        seconds = time.perf_counter() - t0
    voxels = int(np.prod(dims))
    # Hashed where they lie, so that the digest adds nothing to the peak.
    digest = [hashlib.sha256(np.ascontiguousarray(a)).hexdigest() for a in (counts, orientation)]
    return {"seconds": seconds, "base_mib": base, "voxels": voxels,
            "output_bytes": int(counts.nbytes + orientation.nbytes), "digest": digest}


def run_child(args: list[str], before: str | None = None) -> dict:
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")
    if before:
        env["PYTHONPATH"] = before + os.pathsep + env.get("PYTHONPATH", "")
    code = ("import json, sys; sys.path.insert(0, sys.argv[1]); import scaling_bench as b; "
            "r = b.CHILDREN[sys.argv[2]](*b.parse(sys.argv[3:])); "
            "r['peak_mib'] = b.high_water_mib(); print(json.dumps(r))")
    out = subprocess.run([sys.executable, "-c", code, str(Path(__file__).resolve().parent), *args],
                         check=True, capture_output=True, text=True, env=env)
    return json.loads(out.stdout.strip().splitlines()[-1])


def parse(args: list[str]) -> list:
    out = []
    for a in args:
        try:
            out.append(int(a))
        except ValueError:
            out.append(a == "pbc" if a in ("pbc", "nopbc") else a)
    return out


CHILDREN = {"ions": child_ions, "gist": child_gist, "pdb": child_gro, "density": child_density, "pairwise": child_pairwise, "kmeans": child_kmeans, "dbscan": child_dbscan,
            "neighbors": child_neighbors, "gro": child_gro, "indices": child_indices, "msd": child_msd,
            "lcpo": child_lcpo, "contacts": child_contacts}


def ion_check(size: int, variant: str, best: dict) -> dict:
    """Ours against the peer: the same atoms, or, atom by atom where they differ, which of the two
    holds exactly the atoms within the reach."""
    shape, reach = variant.split()
    only_ours = only_peer = 0
    ours_right = peer_right = True
    for f, (mine, theirs) in enumerate(zip(best["ours"]["sets"], best["peer"]["sets"])):
        a, b = set(mine), set(theirs)
        extra, missing = sorted(a - b), sorted(b - a)
        only_ours += len(extra)
        only_peer += len(missing)
        if extra or missing:
            inside = ions_within(size, shape, int(reach), f, extra + missing)
            ours_right = ours_right and all(inside[:len(extra)]) and not any(inside[len(extra):])
            peer_right = peer_right and not any(inside[:len(extra)]) and all(inside[len(extra):])
    if only_ours or only_peer:
        print(f"neighbour sets differ from the peer's at {size} atoms ({variant}): {only_ours} in ours only, "
              f"{only_peer} in the peer's only; exact: {'ours' if ours_right else 'peer' if peer_right else 'neither'}",
              file=sys.stderr)
    return {"same_sets": not (only_ours or only_peer), "only_ours": only_ours, "only_peer": only_peer,
            "exact": "both" if not (only_ours or only_peer) else "ours" if ours_right else "peer" if peer_right else "neither"}


def slope(sizes: list[int], times: list[float]) -> float:
    x = np.log(np.asarray(sizes, dtype=float))
    y = np.log(np.asarray(times, dtype=float))
    return float(np.polyfit(x, y, 1)[0])


def bench(kind: str, repeat: int, tmp: Path, before: str | None = None) -> list[dict]:
    variants = (["nopbc", "pbc"] if kind == "neighbors"
                else [f"{shape} {reach}" for shape in ("cube", "tric") for reach in ION_REACHES] if kind == "ions"
                else [""])
    rows = []
    whos = ("ours", "before", "peer") if before else ("ours", "peer")
    for variant in variants:
        per = {"ours": [], "peer": []}
        for size in SIZES[kind]:
            if kind in ("gro", "lcpo"):
                path = tmp / f"water_{size}.gro"
                if not path.exists():
                    write_gro(path, size)
                extra = [str(path)]
            elif kind == "pdb":
                path = tmp / f"water_{size}.pdb"
                if not path.exists():
                    write_pdb(path, size)
                extra = [str(path)]
            elif kind == "neighbors":
                extra = [str(size), variant]
            elif kind == "ions":
                extra = [str(size), *variant.split()]
            else:
                extra = [str(size)]
            best = {"ours": None, "before": None, "peer": None}
            runs = []
            for _ in range(repeat):
                for who in whos:
                    r = run_child([kind, "ours" if who == "before" else who, *extra], before if who == "before" else None)
                    if who == "ours":
                        runs.append(r)
                    if best[who] is None or r["seconds"] < best[who]["seconds"]:
                        peak = min(r["peak_mib"], best[who]["peak_mib"]) if best[who] else r["peak_mib"]
                        best[who] = r
                        best[who]["peak_mib"] = peak
            if kind == "neighbors":
                same = best["ours"]["counts"] == best["peer"]["counts"]
                if best["ours"]["sets"] is not None:
                    same = same and best["ours"]["sets"] == best["peer"]["sets"]
                if not same:
                    print(f"neighbour sets differ at {size} atoms ({variant})", file=sys.stderr)
            if kind == "ions":
                row_check = ion_check(size, variant, best)
            for who in ("ours", "peer"):
                per[who].append(best[who])
            row = {"kind": kind, "variant": variant, "size": size, "ours_s": best["ours"]["seconds"],
                   "peer_s": best["peer"]["seconds"], "ours_peak_mib": best["ours"]["peak_mib"],
                   "peer_peak_mib": best["peer"]["peak_mib"]}
            if kind == "neighbors":
                row["same_sets"] = same
                row["found"] = sum(best["ours"]["counts"])
                row["ours_count_s"] = min(r["count_seconds"] for r in runs)
            if kind == "ions":
                row.update(row_check)
                row["found"] = sum(best["ours"]["counts"])
            if kind == "gist":
                if best["ours"]["digest"] != best["peer"]["digest"]:
                    print(f"gist grids differ from NumPy's at {size} voxels per axis", file=sys.stderr)
                if before and best["ours"]["digest"] != best["before"]["digest"]:
                    print(f"gist grids differ from the earlier build at {size} voxels per axis", file=sys.stderr)
            if kind in ("density", "gist"):
                for who in ("ours", "peer") + (("before",) if before else ()):
                    r = best[who]
                    row[f"{who}_bytes_per_voxel"] = (r["peak_mib"] - r["base_mib"]) * 2**20 / r["voxels"]
                    row[f"{who}_output_per_voxel"] = r["output_bytes"] / r["voxels"]
            if kind in ("gro", "pdb"):
                for who in ("ours", "peer") + (("before",) if before else ()):
                    r = best[who]
                    row[f"{who}_bytes_per_atom"] = (r["peak_mib"] - r["base_mib"]) * 2**20 / r["atoms"]
                row["ours_base_mib"] = best["ours"]["base_mib"]
                row["peer_base_mib"] = best["peer"]["base_mib"]
            if kind == "indices" and best["ours"]["total"] != best["peer"]["total"]:
                print(f"indices differ at {size} atoms", file=sys.stderr)
            if kind == "msd":
                row["ours_lag10"] = best["ours"]["msd_lag10"]
                row["peer_lag10"] = best["peer"]["msd_lag10"]
            if kind == "lcpo":
                row["ours_area"] = best["ours"]["area"]
                row["peer_area"] = best["peer"]["area"]
            if kind == "contacts" and not np.allclose(best["ours"]["values"], best["peer"]["values"], rtol=1e-5):
                print(f"contact fractions differ at {size} atoms", file=sys.stderr)
            if kind == "pairwise":
                row["max_diff_peer"] = float(np.max(np.abs(np.subtract(best["ours"]["sample"], best["peer"]["sample"]))))
            if kind in ("kmeans", "dbscan"):
                row["labels_agree"] = float(np.mean(np.equal(best["ours"]["labels"], best["peer"]["labels"])))
                if row["labels_agree"] != 1.0:
                    print(f"{kind} labels differ from the peer's at {size} frames", file=sys.stderr)
            if before:
                row["before_s"] = best["before"]["seconds"]
                if kind in ("neighbors", "ions") and best["before"]["counts"] != best["ours"]["counts"] or (
                        kind == "ions" and best["before"]["sets"] != best["ours"]["sets"]):
                    print(f"neighbour sets differ from the earlier build at {size} atoms ({variant})", file=sys.stderr)
                if kind == "ions":
                    row["same_as_before"] = best["before"]["sets"] == best["ours"]["sets"]
                if kind == "pairwise":
                    row["max_diff_before"] = float(np.max(np.abs(np.subtract(best["ours"]["sample"],
                                                                             best["before"]["sample"]))))
                if kind in ("kmeans", "dbscan") and best["before"]["labels"] != best["ours"]["labels"]:
                    print(f"{kind} labels differ from the earlier build at {size} frames", file=sys.stderr)
                row["before_peak_mib"] = best["before"]["peak_mib"]
                if kind == "lcpo" and best["before"]["area"] != best["ours"]["area"]:
                    print(f"areas differ from the earlier build at {size} atoms", file=sys.stderr)
                if kind == "contacts" and best["before"]["values"] != best["ours"]["values"]:
                    print(f"contact fractions differ from the earlier build at {size} atoms", file=sys.stderr)
            rows.append(row)
            print(json.dumps(row), file=sys.stderr, flush=True)
        for who in ("ours", "peer"):
            exp = slope(SIZES[kind], [r["seconds"] for r in per[who]])
            for r in rows[-len(SIZES[kind]):]:
                r[f"{who}_growth"] = exp
        if before:
            exp = slope(SIZES[kind], [r["before_s"] for r in rows[-len(SIZES[kind]):]])
            for r in rows[-len(SIZES[kind]):]:
                r["before_growth"] = exp
    return rows


def table(rows: list[dict]) -> str:
    kind = rows[0]["kind"]
    counts = kind == "neighbors"
    head = (f"| {kind} {rows[0]['variant']} | {UNITS[kind]} | ours s |" + (" counts plan s |" if counts else "")
            + f" {PEERS[kind]} s | peer / ours | ours MiB | peer MiB | growth ours / peer |")
    before = "before_s" in rows[0]
    if before:
        head += " before s | before MiB | before growth |"
    ions = kind == "ions"
    if ions:
        head += " peer's atoms | atoms within the reach |" + (" before's atoms |" if before else "")
    lines = [head, "|" + "---|" * ((9 if counts else 8) + (3 if before else 0) + (2 + before if ions else 0))]
    for r in rows:
        extra = f" {r['ours_count_s']:.4g} |" if counts else ""
        line = (f"| | {r['size']:,} | {r['ours_s']:.4g} |{extra} {r['peer_s']:.4g} | {r['peer_s'] / r['ours_s']:.3g}x "
                f"| {r['ours_peak_mib']:.0f} | {r['peer_peak_mib']:.0f} | {r['ours_growth']:.2f} / {r['peer_growth']:.2f} |")
        if before:
            line += f" {r['before_s']:.4g} | {r['before_peak_mib']:.0f} | {r['before_growth']:.2f} |"
        if ions:
            peer = "the same" if r["same_sets"] else f"{r['only_ours']} fewer, {r['only_peer']} more"
            line += f" {peer} | {'both' if r['same_sets'] else r['exact']} |"
            if before:
                line += f" {'the same' if r['same_as_before'] else 'differ'} |"
        lines.append(line)
    return "\n".join(lines)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("kinds", nargs="*", default=["neighbors", "gro", "indices", "msd"],
                    help=", ".join(SIZES))
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--before", help="the python folder of an earlier build, timed beside this one")
    ap.add_argument("--json")
    args = ap.parse_args()
    results = {}
    with tempfile.TemporaryDirectory() as tmp:
        for kind in args.kinds:
            rows = bench(kind, args.repeat, Path(tmp), args.before)
            results[kind] = rows
            for variant in dict.fromkeys(r["variant"] for r in rows):
                print(table([r for r in rows if r["variant"] == variant]))
                print()
    if args.json:
        Path(args.json).write_text(json.dumps(results, indent=2))


if __name__ == "__main__":
    main()
