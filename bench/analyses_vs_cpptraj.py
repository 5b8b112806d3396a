#!/usr/bin/env python3
"""Every analysis this module and cpptraj both compute, against cpptraj (and, with --peer, a Python
peer), in one interleaved run, one thread, on inputs of three sizes, as XTC and as DCD, in two
page-cache states.

Inputs, written at start into a temporary folder (atoms x frames; a row marked `short` reads the
input's short trajectory, a fifth to a tenth of its frames, so that cpptraj's side of it stays
within seconds):
- cobro: MDAnalysisTests' cobrotoxin (cobrotoxin.pdb / .xtc), its protein only (918 atoms), its 3
  frames written 600 times over (1,800 frames; short 60).
- adk: MDAnalysisTests' adenylate kinase (adk.psf / adk_dims.dcd, 3,341 atoms), its 98 frames written
  ten times over (980; short 98); ours reads a PDB carrying the PSF's bonds, cpptraj the PSF.
- solv: the solvated kinase (adk_oplsaa.gro / .xtc, 47,681 atoms in GROMACS's rhombic dodecahedron),
  its 10 frames written ten times over (100; short 5); the protein rows take its protein, and its
  PDB carries the protein's bonds as MDAnalysis guesses them (so do cobrotoxin's).
- cobro_solv: the solvated cobrotoxin whole (19,385 atoms, a cubic cell), its 3 frames written 20
  times over (60; short 6).
- water: a box of 4,096 TIP3P-shaped waters (12,288 atoms, cubic, 49.7 Å) on a jittered lattice (200
  frames; short 20); its first 64 waters stand for the solute of the solvent rows.
- big: MDAnalysisTests' adenylate kinase solvated by `gmx solvate` in a rhombic dodecahedron 10.8 nm
  across (87,845 atoms; bench/gmx_boxes.py builds it once into its cache folder), its structure
  jittered anew (0.2 Å) for each of 30 frames (short 3); its rows take the protein and its water as
  solv's do.
- water_tric: the same frames with the same lattice written as a triclinic cell (second vector
  a + b): its rows are the triclinic twins of the water rows, the same atoms and images through the
  triclinic code paths (ours and cpptraj's).
Protein rows run on cobro, adk and solv; solvent rows (a solute and its water) on water, cobro_solv
and solv, the rows with images on water_tric as well; water rows (RDF, diffusion, cell volume, ...)
on water, cobro_solv and solv.

Every trajectory is written as an XTC (by MDAnalysis) and as a DCD of the XTC's frames, twice:
MDAnalysis writes the one ours reads, cpptraj the one cpptraj reads (this cpptraj writes and reads a
DCD's cell as a, b, c, alpha, beta, gamma, where CHARMM's order, which MDAnalysis and this module
take, is a, gamma, b, beta, alpha, c: each misreads the other's periodic cell). Each file comes in
two page-cache states:
- disk: written back, dropped from the page cache and read once, so that it sits there as a file
  read from disk does;
- warm: a copy freshly written (a file just written sits in small pages, and every later read of it
  copies page by page: a plain read of a 39 MB DCD took 4.9-6.6 ms so, and 1.4-3.4 ms as a read from
  disk leaves it, for any reader).

Jobs:
- ours: one worker process per build, row and input (``--build label=dir`` names one or more module
  directories, so that two builds run in the same interleaved rounds). The worker loads the
  topology, builds the plan and runs it once on the one-frame XTC (the first call's own costs: the
  `first call +s` figure); then it times `run` on a trajectory opened from each of the four files
  (XTC and DCD, disk and warm), then on the one-frame XTC and DCD. Ours net is a file's run less the
  one-frame run of its format (the opening, per-call costs and one-frame work drop out); ours whole
  is the file's run itself, the call as a user makes it (opening and per-call costs in). The four
  files come in a turned order each round (round r starts at the r-th), so that with three rounds or
  more each file's best is a run that follows another in the same process: memory the process has
  used before, not fresh pages (the first run's own costs are the `first call +s` column, on one
  frame). Ours gives the same values on the four files where MDAnalysis's decoding of the XTC and
  its DCD cell agree with ours to the last bit (the `same on 4 files` column).
- cpptraj: the whole process, less the same script reading one frame of the same format (start-up,
  parm read and one-frame work drop out: the "net" time), and the whole process less its own start
  (a script reading the topology alone: the "whole" time, against ours whole), one process per file. Where ours returns
  every frame (centring, imaging, superposition, the running average), cpptraj's action is followed by
  `createcrd`, which keeps its frames in memory as that result does; `center_in_place` keeps a chunk
  at a time and stands against cpptraj's plain action, which keeps its one frame.
- the Python peer (MDAnalysis or MDTraj, whichever computes it), with --peer, on the XTC from disk,
  reading included.

Every round runs every job once, in turn (interleaved, so that load on the machine hits all alike);
each figure is the best of --repeat rounds. OMP_NUM_THREADS=1 for everything; ``--pin CORE`` runs
every job under ``taskset -c CORE``. Each row and input prints how far ours is from cpptraj's (or the
peer's) output on the XTC, as its `agree` column, and whether ours gave the same on all four files.

    .venv/bin/python bench/analyses_vs_cpptraj.py --build before=/path/to/python \\
        --build after=build/dev/python [--repeat R] [--only rowA,rowB] [--inputs adk,solv] \\
        [--quick] [--pin CORE] [--peer] [--json out]
    .venv/bin/python bench/analyses_vs_cpptraj.py --table out.json [--write-guide docs/guide.md]
"""

from __future__ import annotations

import os

os.environ["OMP_NUM_THREADS"] = "1"

import argparse  # noqa: E402
import json  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
import warnings  # noqa: E402
from dataclasses import dataclass  # noqa: E402
from pathlib import Path  # noqa: E402
from typing import Callable  # noqa: E402

import numpy as np  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_workers import cpptraj_exe, named_builds, pinned  # noqa: E402
from dssp_lcpo_peers_bench import timed  # noqa: E402

warnings.filterwarnings("ignore")

N_WATER_SIDE = 16  # 16^3 waters
WATER_SPACING = 3.104  # Å: liquid water's number density on a cubic lattice
WATER_FRAMES = 200

# input -> (times its source frames are written over, the short trajectory's share of them)
REPEATS = {"cobro": (600, 30), "adk": (10, 10), "solv": (10, 20), "cobro_solv": (20, 10), "water": (1, 10),
           "water_tric": (1, 10), "big": (1, 10)}
BIG_FRAMES = 30
VARIANTS = ("xtc_disk", "xtc_warm", "dcd_disk", "dcd_warm")


# ---------------------------------------------------------------------------------------------
# Inputs


def _write_traj(path: Path, atoms, frames, dims=None, reps: int = 1) -> None:
    import MDAnalysis as mda

    with mda.Writer(str(path), atoms.n_atoms) as w:
        for _ in range(reps):
            for i, x in enumerate(frames):
                atoms.positions = x
                if dims is not None:
                    atoms.universe.dimensions = dims[i]
                w.write(atoms)


def as_read_from_disk(paths) -> None:
    """Writes back and drops every file of `paths` from the page cache, then reads it once."""
    for path in paths:
        fd = os.open(path, os.O_RDONLY)
        try:
            os.fsync(fd)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            while os.read(fd, 1 << 20):
                pass
        finally:
            os.close(fd)


def _to_dcds(xtc: Path, pdb: str) -> tuple[Path, Path]:
    """The XTC's frames and cells as two DCDs: one MDAnalysis writes (for ours) and one cpptraj
    writes (for cpptraj). Their cells differ in order: this cpptraj writes a, b, c, alpha, beta,
    gamma where CHARMM's order (which MDAnalysis writes and reads, and so does this module) is a,
    gamma, b, beta, alpha, c, so that each program misreads the other's periodic cell."""
    import MDAnalysis as mda

    ours, theirs = xtc.with_suffix(".dcd"), xtc.with_name(xtc.stem + "_cpptraj.dcd")
    u = mda.Universe(pdb, str(xtc))
    with mda.Writer(str(ours), u.atoms.n_atoms) as w:
        for _ in u.trajectory:
            w.write(u.atoms)
    script = xtc.with_suffix(".todcd.in")
    script.write_text(f"parm {pdb}\ntrajin {xtc}\ntrajout {theirs}\nrun\nquit\n")
    subprocess.run([cpptraj_exe(), "-i", str(script)], check=True, capture_output=True)
    return ours, theirs


def _sol_masks(u, solute: str, c_solute: str) -> dict:
    """The solvent rows' selections for a solvated system (SOL / OW waters)."""
    sol = u.select_atoms("resname SOL").residues
    first, last = sol[0], sol[255]
    o1, o2 = first.ix + 1, last.ix + 1  # cpptraj's residue numbers count residues in order
    return {"solute": solute, "c_solute": c_solute,
            "water": "resname SOL and name OW", "c_water": ":SOL@OW",
            "water256": f"resname SOL and name OW and resid {first.resid}:{last.resid}",
            "c_water256": f":{o1}-{o2}@OW",
            "rest": "resname SOL and name OW", "c_rest": ":SOL@OW"}


def _protein_masks(n_res: int, scope: str, c_scope: str) -> dict:
    """The protein rows' selections: four stretches of residues, the two halves, donors and
    acceptors, all within the protein (`scope`; `c_scope` as cpptraj's mask)."""
    if n_res >= 214:
        spans = [(1, 10), (100, 110), (150, 160), (200, 210)]
    else:
        spans = [(1, 5), (20, 25), (35, 40), (50, 55)]
    half = n_res // 2
    out = {"all": scope, "c_all": c_scope}
    pre = "" if scope == "all" else "protein and "
    for key, (a, b) in zip("ABCD", spans):
        out[key], out["c_" + key] = f"{pre}resid {a}:{b}", f":{a}-{b}"
    out.update({"H1": f"{pre}resid 1:{half}", "c_H1": f":1-{half}",
                "H2": f"{pre}resid {half + 1}:{n_res}", "c_H2": f":{half + 1}-{n_res}",
                "donors": f"{pre}name N* O*", "c_donors": f"({c_scope})&(@N*,O*)",
                "acceptors": f"{pre}name O*", "c_acceptors": f"({c_scope})&(@O*)"})
    return out


def write_inputs(tmp: Path, which: set[str]) -> dict:
    """Every input of `which`: its topology, its trajectories (long and short, XTC and DCD, disk
    and warm), its one-frame XTC and DCD, and the selections its rows take."""
    import MDAnalysis as mda
    from MDAnalysisTests.datafiles import DCD, GRO, PSF, XTC, PDB_sub_sol, XTC_sub_sol

    out: dict = {}
    for name in sorted(which):
        parm = None
        if name in ("water", "water_tric"):
            u, frames, dims = water_box(name == "water_tric")
            sel = {"all": "all", "c_all": "@*", "solute": "resid 1:64", "c_solute": ":1-64",
                   "water": "name O", "c_water": "@O", "water256": "resid 1:256 and name O",
                   "c_water256": ":1-256@O", "rest": "resid 65:4096 and name O", "c_rest": ":65-4096@O"}
        else:
            if name == "big":
                import gmx_boxes

                u = mda.Universe(str(gmx_boxes.solvated_protein()))
            else:
                src = {"cobro": (PDB_sub_sol, XTC_sub_sol), "cobro_solv": (PDB_sub_sol, XTC_sub_sol),
                       "adk": (PSF, DCD), "solv": (GRO, XTC)}[name]
                u = mda.Universe(*src)
            if name == "adk":
                parm = PSF
            atoms = u.select_atoms("protein") if name == "cobro" else u.atoms
            frames, dims = [], []
            for ts in u.trajectory:
                frames.append(atoms.positions.copy())
                dims.append(None if ts.dimensions is None else ts.dimensions.copy())
            if name == "big":
                rng = np.random.default_rng(3)
                frames = [frames[0] + rng.normal(scale=0.2, size=frames[0].shape).astype(np.float32) * (f > 0)
                          for f in range(BIG_FRAMES)]
                dims = dims * BIG_FRAMES
            u.trajectory[0]
            if name == "cobro":
                u = mda.Merge(atoms)
            protein = u.select_atoms("protein")
            n_res = protein.n_residues
            if name != "adk":
                protein.guess_bonds()  # the PDB carries the protein's bonds (a GRO has none)
            if name in ("cobro", "adk"):
                sel = _protein_masks(n_res, "all", "@*")
            else:
                sel = _protein_masks(n_res, "protein", f":1-{n_res}")
                sel.update(_sol_masks(u, "protein", f":1-{n_res}"))
            if dims[0] is None:
                dims = None
        pdb = tmp / f"{name}.pdb"
        with mda.Writer(str(pdb), bonds="all") as w:
            u.atoms.positions = frames[0]
            if dims is not None:
                u.dimensions = dims[0]
            w.write(u.atoms)
        reps, share = REPEATS[name]
        n_long = len(frames) * reps
        n_short = max(1, n_long // share)
        info = {"pdb": str(pdb), "parm": parm or str(pdb), "n_atoms": u.atoms.n_atoms, "sel": sel,
                "frames": {"long": n_long, "short": n_short}, "traj": {}, "one": {}, "cpptraj_traj": {},
                "cpptraj_one": {}}
        seq = [frames[i % len(frames)] for i in range(n_long)]
        cells = None if dims is None else [dims[i % len(dims)] for i in range(n_long)]
        fresh = []
        for length, n in (("long", n_long), ("short", n_short), ("one", 1)):
            xtc = tmp / f"{name}_{length}.xtc"
            _write_traj(xtc, u.atoms, seq[:n], None if cells is None else cells[:n])
            dcd, cpptraj_dcd = _to_dcds(xtc, str(pdb))
            fresh += [xtc, dcd, cpptraj_dcd]
            if length == "one":
                info["one"] = {"xtc": str(xtc), "dcd": str(dcd)}
                info["cpptraj_one"] = {"xtc": str(xtc), "dcd": str(cpptraj_dcd)}
            else:
                info["traj"][length] = {"xtc_disk": str(xtc), "dcd_disk": str(dcd)}
                info["cpptraj_traj"][length] = {"xtc_disk": str(xtc), "dcd_disk": str(cpptraj_dcd)}
        as_read_from_disk(fresh)
        for length in ("long", "short"):
            for kind in ("traj", "cpptraj_traj"):
                for fmt in ("xtc", "dcd"):
                    src_path = Path(info[kind][length][f"{fmt}_disk"])
                    warm = src_path.with_name(f"{src_path.stem}_{kind}_warm.{fmt}")
                    warm.write_bytes(src_path.read_bytes())  # written anew: small pages, not written back
                    info[kind][length][f"{fmt}_warm"] = str(warm)
        out[name] = info
    return out


def water_box(sheared: bool = False):
    """4,096 rigid TIP3P-shaped waters on a cubic lattice, each frame the lattice jittered anew. With
    `sheared` the same frames carry the same lattice as a triclinic cell, its second vector a + b
    (the cubic rows' triclinic twins: the same atoms and images, through the triclinic code)."""
    import MDAnalysis as mda

    rng = np.random.default_rng(7)
    n_side = N_WATER_SIDE
    n_mol = n_side**3
    length = n_side * WATER_SPACING
    r_oh, theta = 0.9572, np.deg2rad(104.52)
    local = np.array([[0.0, 0.0, 0.0],
                      [r_oh * np.sin(theta / 2), r_oh * np.cos(theta / 2), 0.0],
                      [-r_oh * np.sin(theta / 2), r_oh * np.cos(theta / 2), 0.0]])
    grid = (np.stack(np.meshgrid(*[np.arange(n_side)] * 3, indexing="ij"), -1).reshape(-1, 3) + 0.5) * WATER_SPACING

    def rotations(n):
        q = rng.normal(size=(n, 4))
        q /= np.linalg.norm(q, axis=1, keepdims=True)
        w, x, y, z = q.T
        return np.stack([1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w),
                         2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w),
                         2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)], 1).reshape(n, 3, 3)

    rot = rotations(n_mol)
    frames = []
    for _ in range(WATER_FRAMES):
        centres = grid + rng.normal(scale=0.25, size=grid.shape)
        turn = rot @ rotations(n_mol) if len(frames) % 20 == 0 else rot
        rot = turn
        x = centres[:, None, :] + np.einsum("mij,aj->mai", rot, local)
        frames.append(x.reshape(-1, 3).astype(np.float32))
    u = mda.Universe.empty(3 * n_mol, n_residues=n_mol, atom_resindex=np.repeat(np.arange(n_mol), 3),
                           trajectory=True)
    u.add_TopologyAttr("names", ["O", "H1", "H2"] * n_mol)
    u.add_TopologyAttr("types", ["O", "H", "H"] * n_mol)
    u.add_TopologyAttr("elements", ["O", "H", "H"] * n_mol)
    u.add_TopologyAttr("resnames", ["WAT"] * n_mol)
    u.add_TopologyAttr("resids", np.arange(1, n_mol + 1))
    u.add_TopologyAttr("masses", [15.999, 1.008, 1.008] * n_mol)
    dims = np.array([length, length, length, 90.0, 90.0, 90.0], dtype=np.float32)
    if sheared:
        dims = np.array([length, length * np.sqrt(2.0), length, 90.0, 90.0, 45.0], dtype=np.float32)
    return u, frames, [dims] * len(frames)


# ---------------------------------------------------------------------------------------------
# Rows: what ours runs, what cpptraj runs, what the peer runs, and how the outputs compare


@dataclass
class Row:
    inputs: str  # PROTEIN, SOLVENT, IMAGES or WATER: the inputs it runs on
    ours: Callable  # (quor_py, system, files) -> run(traj) -> result, or (run, post): post(result) untimed
    cpptraj: str  # script lines after trajin; {out} names the output file, {tmp} the folder
    peer: tuple[str, Callable] | None = None  # (label, fn(files) -> result)
    agree: Callable | None = None  # (ours, cpptraj output path, peer result) -> str
    prepare: Callable | None = None  # (files, tmp) -> None, once before the rounds
    short: bool = False  # reads the input's short trajectory


def _arr(x) -> np.ndarray:
    return np.asarray(x, dtype=np.float64)


def read_dat(path) -> np.ndarray:
    """A cpptraj data file's numbers, the first (frame) column dropped."""
    rows = [line.split() for line in Path(path).read_text().splitlines()
            if line.strip() and not line.lstrip().startswith("#")]
    return np.array([[float(v) for v in r[1:]] for r in rows])


def maxdiff(a, b) -> str:
    a, b = _arr(a), _arr(b)
    if a.shape != b.shape:
        try:
            a = a.reshape(b.shape)
        except ValueError:
            return f"shape {a.shape} vs {b.shape}"
    good = np.isfinite(a) & np.isfinite(b)
    return f"max|d| {float(np.max(np.abs(a[good] - b[good]))) if good.any() else float('nan'):.3g}"


def vs_dat(cols=None, scale=1.0, transform=None):
    def check(ours, dat, peer):
        ref = read_dat(dat)
        if cols is not None:
            ref = ref[:, cols]
        mine = _arr(ours) if transform is None else transform(ours)
        return maxdiff(mine.reshape(ref.shape) if mine.size == ref.size else mine, ref * scale)
    return check


def vs_peer(transform=None):
    def check(ours, dat, peer):
        mine = _arr(ours) if transform is None else transform(ours)
        return "peer " + maxdiff(mine, peer)
    return check


def _mda(files):
    import MDAnalysis as mda
    return mda.Universe(files["pdb"], files["traj"])


def _mdtraj(files):
    import mdtraj as md
    return md.load(files["traj"], top=files["pdb"])


def _mda_series(files, select, fn):
    u = _mda(files)
    groups = [u.select_atoms(s) for s in select]
    return np.array([fn(*groups) for _ in u.trajectory])


def _sel(files, key: str) -> str:
    """The input's selection `key` ("@A" or "A": see _protein_masks and _sol_masks)."""
    return files["sel"][key.lstrip("@")]


def _simple(plan_name, *args, **kw):
    """A plan built from selections (string arguments: "@key" names the input's selection, any other
    string is a selection itself) and further positional values."""
    def ours(qp, system, files):
        plan = getattr(qp, plan_name)(*[system.select(_sel(files, a) if a.startswith("@") else a)
                                        if isinstance(a, str) else a for a in args], **kw)
        return lambda traj: plan.run(traj, system)
    return ours


def ours_rmsd_rg(qp, system, files):
    sel = system.select(_sel(files, "all"))
    rmsd = qp.PyRmsdPlan(sel, reference="frame0")
    rg = qp.PyRgPlan(sel)

    def run(traj):
        a = rmsd.run(traj, system)
        b = rg.run(qp.open_trajectory_auto(files["traj"], system), system)
        return np.stack([a, b], 1)
    return run


def ours_pca(qp, system, files):
    plan = qp.PyPcaPlan(system.select("name CA"), 10)
    return lambda traj: plan.run(traj, system)["eigenvalues"]


def _pca_modes(files):
    """Eigenvectors and mean of the CA covariance (numpy, over the frames MDAnalysis reads)."""
    u = _mda(files)
    ca = u.select_atoms("name CA")
    x = np.array([ca.positions.ravel() for _ in u.trajectory], dtype=np.float64)
    mean = x.mean(0)
    w, v = np.linalg.eigh(np.cov(x - mean, rowvar=False, bias=True))
    return v[:, ::-1][:, :10].T.copy(), mean, x


def ours_projection(qp, system, files):
    vecs, mean, _ = _pca_modes(files)
    plan = qp.PyProjectionPlan(system.select("name CA"), vecs.ravel().tolist(), 10, vecs.shape[1],
                               mean=mean.tolist())
    return lambda traj: plan.run(traj, system)


def peer_projection(files):
    vecs, mean, x = _pca_modes(files)
    return (x - mean) @ vecs.T


def prepare_projection(files, tmp: Path):
    """cpptraj's modes for its projection job: covariance and diagonalisation in a run of their own."""
    script = tmp / f"proj_modes_{files['name']}.in"
    script.write_text(f"parm {files['parm']}\ntrajin {files['traj']}\nmatrix covar name cv @CA\n"
                      f"run\ndiagmatrix cv vecs 10 name ev out {tmp / ('modes_' + files['name'] + '.dat')}\nrun\nquit\n")
    subprocess.run([cpptraj_exe(), "-i", str(script)], check=True, capture_output=True)


def ours_pucker(qp, system, files):
    import MDAnalysis as mda

    selections = [system.select(f"resid {res} and name N CA CB CG CD")
                  for res in mda.Universe(files["pdb"]).select_atoms("resname PRO").residues.resids]
    try:
        # A build whose plan takes a list of rings measures them all in one pass.
        every = qp.PyPuckerPlan(selections, metric="amplitude")
    except TypeError:
        rings = [qp.PyPuckerPlan(s, metric="amplitude") for s in selections]
        return lambda traj: np.stack([p.run(qp.open_trajectory_auto(files["traj"], system), system)
                                      for p in rings], 1)
    return lambda traj: every.run(traj, system)


def ours_pucker_phase(qp, system, files):
    import MDAnalysis as mda

    selections = [system.select(f"resid {res} and name N CA CB CG CD")
                  for res in mda.Universe(files["pdb"]).select_atoms("resname PRO").residues.resids]
    every = qp.PyPuckerPlan(selections, metric="amplitude", return_phase=True)
    return lambda traj: np.asarray(every.run(traj, system))


def cpptraj_pucker(files, what: str = "amplitude") -> str:
    import MDAnalysis as mda
    u = mda.Universe(files["parm"])
    lines = []
    for res in u.select_atoms("resname PRO").residues.resids:
        lines.append(f"pucker p{res} :{res}@N :{res}@CA :{res}@CB :{res}@CG :{res}@CD {what} out {{out}}")
    return "\n".join(lines)


def ours_runavg(qp, system, files):
    plan = qp.PyRunningAveragePlan(system.select("all"), 5)
    return lambda traj: np.asarray(plan.run(traj, system))[-1]


def ours_superpose(qp, system, files):
    plan = qp.PySuperposeTrajectoryPlan(system.select(_sel(files, "all")), reference="frame0")
    return lambda traj: np.asarray(plan.run(traj, system)["coords"])[-1]


def ours_dssp(qp, system, files):
    plan = qp.PyDsspPlan(system.select(_sel(files, "all")))

    def letters(value):
        return np.array(value[2]).reshape(value[3], value[4])
    return (lambda traj: plan.run(traj, system)), letters


def peer_dssp(files):
    import mdtraj as md
    return md.compute_dssp(_mdtraj(files), simplified=False)


def ours_rama(qp, system, files):
    plan = qp.PyRamaPlan(system.select(_sel(files, "all")))

    def run(traj):
        d = plan.run(traj, system)
        return np.concatenate([d["phi"], d["psi"]], 1)
    return run


def peer_rama(files):
    import mdtraj as md
    t = _mdtraj(files)
    return np.concatenate([np.degrees(md.compute_phi(t)[1]), np.degrees(md.compute_psi(t)[1])], 1)


def ours_hbond(qp, system, files):
    plan = qp.PyHbondPlan(system.select(_sel(files, "donors")), system.select(_sel(files, "acceptors")), 3.0)
    return lambda traj: plan.run(traj, system)[1][:, 0]


def ours_closest(qp, system, files):
    plan = qp.PyClosestPlan(system.select(_sel(files, "solute")), system.select(_sel(files, "water")), 200)
    return lambda traj: plan.run(traj, system)


def ours_kmeans(qp, system, files):
    plan = qp.PyTrajectoryClusterPlan(system.select("name CA"), method="kmeans", n_clusters=8)
    return lambda traj: np.sort(np.asarray(plan.run(traj, system)["sizes"]))[::-1]


def ours_principal(qp, system, files):
    plan = qp.PyPrincipalAxesPlan(system.select(_sel(files, "all")))
    return lambda traj: np.concatenate(plan.run(traj, system), 1)


def ours_average(qp, system, files):
    plan = qp.PyAverageFramePlan(system.select(_sel(files, "all")))
    return lambda traj: plan.run(traj, system)


def ours_image(kind):
    def ours(qp, system, files):
        plan = getattr(qp, kind)(system.select(_sel(files, "solute")) if kind != "PyImagePlan" else system.select("all"))
        return lambda traj: np.asarray(plan.run(traj, system)).reshape(-1, files["n_atoms"], 3)[-1]
    return ours


def ours_center(qp, system, files):
    plan = qp.PyCenterTrajectoryPlan(system.select(_sel(files, "solute")), mode="origin")
    return lambda traj: np.asarray(plan.run(traj, system)).reshape(-1, files["n_atoms"], 3)[-1]


def ours_center_in_place(qp, system, files):
    # The frames only, as cpptraj's action edits its own: the transform chain writes each chunk into
    # one array the caller keeps, in place of a result that holds every frame.
    n = files["n_atoms"]
    buf = np.empty((64, n, 3), dtype=np.float32)

    def run(traj):
        traj.add_transforms([qp.PyCenterTransform(system.select(_sel(files, "solute")), mode="origin")], system)
        last = None
        while (k := traj.read_chunk_into(buf)):
            last = buf[k - 1]
        return last.copy()
    return run


def ours_replicate(qp, system, files):
    plan = qp.PyReplicateCellPlan(system.select("all"), (3, 3, 3))
    return lambda traj: np.asarray(plan.run(traj, system)).size


def ours_vacf(qp, system, files):
    plan = qp.PyVelocityAutoCorrPlan(system.select(_sel(files, "water")), max_lag=50, lag_mode="ring")
    return lambda traj: plan.run(traj, system)[1][:, 0]


def ours_rdf(qp, system, files):
    plan = qp.PyRdfPlan(system.select(_sel(files, "water256")), system.select(_sel(files, "water")), 150, 15.0)
    return lambda traj: plan.run(traj, system)[1]


def ours_msd(qp, system, files):
    # Every lag over every origin on each of the four files ("auto" takes multiple-tau rows on an XTC)
    plan = qp.PyMsdPlan(system.select(_sel(files, "water")), group_by="atom", lag_mode="fft")
    return lambda traj: plan.run(traj, system)[1][:, 6]


def agree_msd(ours, dat, peer):
    """Both from lag 0 (cpptraj's total is its column R); cpptraj averages lag 1 over its first half's
    origins, ours over every origin. cpptraj takes positions as read, ours follows them across the cell's
    faces (`unwrap="auto"`), so the two part where waters cross it (cobro_solv, solv)."""
    ref = read_dat(dat)[:, 0]
    text = f"lag 1 {float(_arr(ours)[1]):.4f} vs cpptraj {ref[1]:.4f}"
    return text if peer is None else text + "; peer " + maxdiff(ours, peer)


def peer_msd(files):
    from MDAnalysis.analysis.msd import EinsteinMSD
    return EinsteinMSD(_mda(files), select=_sel(files, "water"), msd_type="xyz", fft=True).run().results.timeseries


def ours_rmsdperres(qp, system, files):
    plan = qp.PyRmsdPerResPlan(system.select(_sel(files, "all")), reference="frame0")
    return lambda traj: plan.run(traj, system)[1]


def peer_rms2d(files):
    import mdtraj as md
    t = _mdtraj(files).atom_slice(_mdtraj_ca(files))
    return np.array([md.rmsd(t, t, i) for i in range(t.n_frames)]) * 10.0


def _mdtraj_ca(files):
    import mdtraj as md
    return md.load_topology(files["pdb"]).select("name CA")


def peer_rmsd_rg(files):
    import mdtraj as md
    t = _mdtraj(files)
    return np.stack([md.rmsd(t, t, 0) * 10.0, md.compute_rg(t) * 10.0], 1)


def peer_rmsf(files):
    from MDAnalysis.analysis.rms import RMSF
    return RMSF(_mda(files).atoms).run().results.rmsf


def peer_average(files):
    u = _mda(files)
    acc = np.zeros((u.atoms.n_atoms, 3))
    for _ in u.trajectory:
        acc += u.atoms.positions
    return (acc / len(u.trajectory)).ravel()


def peer_principal(files):
    return _mda_series(files, [_sel(files, "all")], lambda g: g.principal_axes().ravel())


def peer_gyration(files):
    import mdtraj as md
    return md.compute_gyration_tensor(_mdtraj(files)) * 100.0


def peer_nc(files):
    from MDAnalysis.analysis import contacts
    u = _mda(files)
    ca = u.select_atoms("name CA")
    r0 = contacts.distance_array(ca.positions, ca.positions)
    out = []
    for _ in u.trajectory:
        r = contacts.distance_array(ca.positions, ca.positions)
        native = np.triu(r0 < 7.0, 1)
        out.append(np.sum(native & (r < 7.0)) / np.sum(native))
    return np.array(out)


def ours_pairdist(qp, system, files):
    ca = system.select("name CA")
    plan = qp.PyPairDistPlan(ca, ca, 150, 75.0, pbc="none", unique_pairs=True)
    return lambda traj: plan.run(traj, system)[1]


def peer_pairdist(files):
    from MDAnalysis.lib.distances import self_distance_array
    u = _mda(files)
    ca = u.select_atoms("name CA")
    h = np.zeros(150)
    for _ in u.trajectory:
        h += np.histogram(self_distance_array(ca.positions), bins=150, range=(0, 75.0))[0]
    return h


def peer_rdf(files):
    from MDAnalysis.analysis.rdf import InterRDF
    u = _mda(files)
    return InterRDF(u.select_atoms(_sel(files, "water256")), u.select_atoms(_sel(files, "water")), nbins=150, range=(0.0, 15.0), exclusion_block=(1, 1)).run().results.rdf


def peer_hbond(files):
    from MDAnalysis.lib.distances import capped_distance
    u = _mda(files)
    d, a = u.select_atoms(_sel(files, "donors")), u.select_atoms(_sel(files, "acceptors"))
    out = []
    for _ in u.trajectory:
        pairs = capped_distance(d.positions, a.positions, 3.0, return_distances=False)
        out.append(np.sum(d.indices[pairs[:, 0]] != a.indices[pairs[:, 1]]))
    return np.array(out, dtype=float)


def peer_image(files):
    import MDAnalysis as mda
    u = _mda(files)
    for _ in u.trajectory:
        x = u.atoms.wrap(compound="atoms", inplace=False)
    return x


def peer_center(files):
    u = _mda(files)
    p = u.select_atoms(_sel(files, "solute"))
    for ts in u.trajectory:
        x = u.atoms.positions - p.center_of_geometry()
    return x


def peer_watershell(files):
    from MDAnalysis.lib.distances import capped_distance
    u = _mda(files)
    p, w = u.select_atoms(_sel(files, "solute")), u.select_atoms(_sel(files, "water"))
    out = []
    for _ in u.trajectory:
        pairs = capped_distance(p.positions, w.positions, 3.4, return_distances=False)
        out.append(len(np.unique(pairs[:, 1])))
    return np.array(out, dtype=float)


def peer_mindist(files):
    from MDAnalysis.lib.distances import distance_array
    return _mda_series(files, [_sel(files, "A"), _sel(files, "B")], lambda a, b: distance_array(a.positions, b.positions).min())


def peer_closest(files):
    from MDAnalysis.lib.distances import distance_array
    u = _mda(files)
    p, w = u.select_atoms(_sel(files, "solute")), u.select_atoms(_sel(files, "water"))
    for _ in u.trajectory:
        near = np.argsort(distance_array(p.positions, w.positions).min(0))[:200]
    return np.sort(w.indices[near])


def agree_last_frame(ours, dat, peer):
    return "peer " + maxdiff(np.asarray(ours).reshape(-1, 3), np.asarray(peer).reshape(-1, 3))


def agree_abs(ours, dat, peer):
    """Eigenvector signs are arbitrary: the projections agree up to the sign of each component."""
    return "peer " + maxdiff(np.abs(_arr(ours)), np.abs(_arr(peer)))


def agree_rama(ours, dat, peer):
    n = ours.shape[1] // 2
    mine = np.concatenate([ours[:, 1:n], ours[:, n:-1]], 1)
    if mine.shape != peer.shape:
        return f"shape {mine.shape} vs {peer.shape}"
    d = (mine - peer + 180.0) % 360.0 - 180.0
    return f"peer max|d| {float(np.nanmax(np.abs(d))):.3g}"


def agree_hist(ours, dat, peer):
    return f"peer pairs {int(np.sum(ours))} vs {int(np.sum(peer))}"


def ours_volume(qp, system, files):
    plan = qp.PyVolumePlan()
    return lambda traj: plan.run(traj, system)


def peer_volume(files):
    u = _mda(files)
    return np.array([ts.volume for ts in u.trajectory])


def ours_dihedral(qp, system, files):
    plan = qp.PyDihedralPlan(*[system.select(s) for s in [_sel(files, k) for k in "ABCD"]])
    return lambda traj: plan.run(traj, system)


def peer_dihedral(files):
    from MDAnalysis.lib.distances import calc_dihedrals
    u = _mda(files)
    g = [u.select_atoms(s) for s in [_sel(files, k) for k in "ABCD"]]
    return np.degrees([calc_dihedrals(*[x.center_of_geometry() for x in g]) for _ in u.trajectory])


def peer_bfactors(files):
    return 8.0 * np.pi**2 / 3.0 * peer_rmsf(files) ** 2


def ours_matrix_dist(qp, system, files):
    plan = qp.PyMatrixPlan(system.select("name CA"), "dist")
    return lambda traj: plan.run(traj, system)


def peer_matrix_dist(files):
    from MDAnalysis.lib.distances import distance_array
    u = _mda(files)
    ca = u.select_atoms("name CA")
    acc = np.zeros((ca.n_atoms, ca.n_atoms))
    for _ in u.trajectory:
        acc += distance_array(ca.positions, ca.positions)
    return acc / len(u.trajectory)


def ours_surf(qp, system, files):
    plan = qp.PySurfPlan(system.select(_sel(files, "all")))
    return lambda traj: plan.run(traj, system)


def agree_relative(ours, dat, peer):
    ref = read_dat(dat)[:, 0]
    return f"max rel d {float(np.max(np.abs(_arr(ours).ravel() - ref) / np.abs(ref))):.2g}"


def agree_closest(ours, dat, peer):
    mine = np.sort(np.asarray(ours)[-1].astype(int))
    return f"peer same set {bool(np.array_equal(mine, peer))}"


def agree_dssp(ours, dat, peer):
    to_mdtraj = {"0": " ", "b": "E"}
    letters = np.vectorize(lambda c: to_mdtraj.get(c, c))(ours)
    return f"peer letters equal {float(np.mean(letters == peer)) if letters.shape == peer.shape else 'shape'}"


def agree_kmeans(ours, dat, peer):
    return f"sizes {list(map(int, ours))}"


def agree_replicate(ours, dat, peer):
    return f"{int(ours)} values"


def agree_rdf(ours, dat, peer):
    return "peer " + maxdiff(ours[20:], peer[20:])


PROTEIN = ("cobro", "adk", "solv", "big")
SOLVENT = ("water", "cobro_solv", "solv", "big")
IMAGES = ("water", "water_tric", "cobro_solv", "solv", "big")
WATER = ("water", "cobro_solv", "solv", "big")

# cpptraj's frames kept in memory, as the result of a plan that returns every frame holds them
KEEP_FRAMES = "\ncreatecrd kept"

ROWS: dict[str, Row] = {
    # --- the slower rows
    # A row whose result holds every frame keeps cpptraj's frames too (`createcrd`, frames in memory);
    # center_in_place keeps a chunk at a time, as cpptraj's plain action keeps its one frame.
    "autoimage": Row(IMAGES, ours_image("PyAutoImagePlan"), "autoimage" + KEEP_FRAMES),
    "center": Row(SOLVENT, ours_center, "center {c_solute} origin" + KEEP_FRAMES, ("mdanalysis", peer_center),
                  agree_last_frame),
    "center_in_place": Row(SOLVENT, ours_center_in_place, "center {c_solute} origin", ("mdanalysis", peer_center),
                           agree_last_frame),
    "pucker": Row(PROTEIN, ours_pucker, "@PUCKER"),
    "pucker_phase": Row(PROTEIN, ours_pucker_phase, "@PUCKER_CREMER"),
    "runavg": Row(PROTEIN, ours_runavg, "runavg window 5" + KEEP_FRAMES),
    "superpose": Row(PROTEIN, ours_superpose, "rms first {c_all}" + KEEP_FRAMES),
    "vector_protein": Row(PROTEIN, _simple("PyVectorPlan", "@H1", "@H2"), "vector v {c_H1} {c_H2} out {out}", None,
                          vs_dat(cols=[0, 1, 2])),
    "closest": Row(SOLVENT, ours_closest, "closest 200 {c_solute} noimage solventmask {c_rest}",
                   ("mdanalysis", peer_closest), agree_closest, short=True),
    "pca": Row(PROTEIN, ours_pca, "matrix covar name cv @CA\nrun\ndiagmatrix cv vecs 10 name ev out {out}"),
    "replicatecell": Row(WATER, ours_replicate, "replicatecell name rc all *", None, agree_replicate, short=True),
    "mindist": Row(PROTEIN, _simple("PyMindistPlan", "@A", "@B"),
                   "nativecontacts {c_A} {c_B} mindist noimage out {tmp}/nc_junk.dat",
                   ("mdanalysis", peer_mindist), vs_peer()),
    "atomicfluct": Row(PROTEIN, _simple("PyAtomicFluctPlan", "@all"), "atomicfluct out {out} {c_all}",
                       ("mdanalysis", peer_rmsf), vs_dat(cols=[0])),
    "projection": Row(PROTEIN, ours_projection,
                      "readdata {tmp}/modes_{name}.dat name ev\nprojection pr modes ev beg 1 end 10 @CA out {out}",
                      ("numpy", peer_projection), agree_abs, prepare_projection),
    "rms2d": Row(PROTEIN, _simple("PyPairwiseRmsdPlan", "name CA"), "rms2d @CA out {out}",
                 ("mdtraj", peer_rms2d), vs_peer(), short=True),
    "drmsd": Row(PROTEIN, _simple("PyDistanceRmsdPlan", "name CA", reference="frame0"),
                 "drmsd @CA first out {out}", None, vs_dat()),
    "vector": Row(PROTEIN, _simple("PyVectorPlan", "@A", "@B"), "vector v {c_A} {c_B} out {out}", None,
                  vs_dat(cols=[0, 1, 2])),
    "principal_axes": Row(PROTEIN, ours_principal, "principal {c_all} mass out {out} name pa",
                          ("mdanalysis", peer_principal)),
    "average": Row(PROTEIN, ours_average, "average crdset avg {c_all}", ("mdanalysis", peer_average), vs_peer()),
    "rmsd_perres": Row(PROTEIN, ours_rmsdperres, "rmsd first {c_all} perres perresout {out}"),
    "hbond": Row(PROTEIN, ours_hbond,
                 "hbond hb donormask {c_donors} acceptormask {c_acceptors} dist 3.0 angle -1 out {out}",
                 ("mdanalysis", peer_hbond), vs_peer()),
    "rmsd_rg": Row(PROTEIN, ours_rmsd_rg, "rms first {c_all} out {out}\nradgyr {c_all} mass out {out}2",
                   ("mdtraj", peer_rmsd_rg)),
    "dssp": Row(PROTEIN, ours_dssp, "secstruct out {out}", ("mdtraj", peer_dssp), agree_dssp),
    "radgyr_tensor": Row(PROTEIN, _simple("PyRadgyrTensorPlan", "@all"), "radgyr {c_all} tensor out {out}",
                         ("mdtraj", peer_gyration)),
    "distance": Row(PROTEIN, _simple("PyDistancePlan", "@A", "@B"), "distance {c_A} {c_B} out {out}", None, vs_dat()),
    "angle": Row(PROTEIN, _simple("PyAnglePlan", "@A", "@B", "@C"), "angle {c_A} {c_B} {c_C} out {out}", None,
                 vs_dat()),
    "phipsi": Row(PROTEIN, ours_rama, "multidihedral phi psi out {out}", ("mdtraj", peer_rama), agree_rama),
    "native_contacts": Row(PROTEIN, _simple("PyNativeContactsPlan", "name CA", reference="frame0"),
                           "nativecontacts @CA distance 7.0 first out {out}", ("mdanalysis", peer_nc), vs_peer()),
    "pairdist": Row(PROTEIN, ours_pairdist, "pairdist mask @CA delta 0.5 maxdist 75.0 out {out}",
                    ("mdanalysis", peer_pairdist), agree_hist),
    "watershell": Row(SOLVENT, _simple("PyWatershellPlan", "@solute", "@rest", 3.4),
                      "watershell {c_solute} {c_rest} lower 3.4 upper 3.5 noimage out {out}",
                      ("mdanalysis", peer_watershell), vs_peer(), short=True),
    "vacf": Row(WATER, ours_vacf, "velocityautocorr {c_water} usecoords maxlag 50 out {out}"),
    "rdf": Row(WATER, ours_rdf, "radial out {out} 0.1 15.0 {c_water256} {c_water}", ("mdanalysis", peer_rdf),
               agree_rdf, short=True),
    "image_byatom": Row(IMAGES, ours_image("PyImagePlan"), "image byatom" + KEEP_FRAMES,
                        ("mdanalysis", peer_image), agree_last_frame),
    "kmeans": Row(PROTEIN, ours_kmeans, "cluster kmeans clusters 8 rms @CA nofit randompoint", None, agree_kmeans),
    # Every lag averaged over time origins, as ours: cpptraj's `calcdiffusion` over the frames it keeps
    # (its `diffusion` measures each lag from the first frame alone).
    "diffusion": Row(WATER, ours_msd, "createcrd crd\ncalcdiffusion crdset crd mask {c_water} out {out}",
                     ("mdanalysis", peer_msd), agree_msd),
    "dihedral": Row(PROTEIN, ours_dihedral, "dihedral {c_A} {c_B} {c_C} {c_D} out {out}",
                    ("mdanalysis", peer_dihedral), vs_dat()),
    "bfactors": Row(PROTEIN, _simple("PyBfactorsPlan", "@all"), "atomicfluct out {out} {c_all} bfactor",
                    ("mdanalysis", peer_bfactors), vs_dat(cols=[0])),
    "matrix_dist": Row(PROTEIN, ours_matrix_dist, "matrix dist @CA out {out}", ("mdanalysis", peer_matrix_dist),
                       vs_peer()),
    "volume": Row(WATER, ours_volume, "volume out {out}", ("mdanalysis", peer_volume), vs_dat()),
    "surf": Row(PROTEIN, ours_surf, "surf {c_all} out {out}", None, agree_relative, short=True),
    # --- with images: GROMACS's rhombic dodecahedron (solv), cubic cells (water, cobro_solv), and the
    # cubic water box's triclinic twin (water_tric)
    "closest_image": Row(IMAGES, _simple("PyClosestPlan", "@solute", "@rest", 200, pbc="orthorhombic"),
                         "closest 200 {c_solute} solventmask {c_rest}", short=True),
    "watershell_image": Row(IMAGES, _simple("PyWatershellPlan", "@solute", "@rest", 3.4, pbc="orthorhombic"),
                            "watershell {c_solute} {c_rest} lower 3.4 upper 3.5 out {out}", short=True),
    # cpptraj's contacts leave solvent out of their masks unless told `includesolvent` (without it the
    # water mask has no atoms and the minimum is over no pair); with it every pair is measured.
    "mindist_image": Row(IMAGES, _simple("PyMindistPlan", "@solute", "@rest", pbc="orthorhombic"),
                         "nativecontacts {c_solute} {c_rest} mindist includesolvent out {out}", None,
                         vs_dat(cols=[2]), short=True),
    "rdf_oo": Row(IMAGES, _simple("PyRdfPlan", "@water256", "@water", 100, 10.0),
                  "radial out {out} 0.1 10.0 {c_water256} {c_water}", short=True),
}


# ---------------------------------------------------------------------------------------------
# Jobs


def worker(row: str, files_json: str, out_prefix: str, inputs: str, length: str, first: str) -> None:
    """Times `row` on each input of `inputs`: the plan built and run once on the one-frame XTC, then
    timed on the four files (XTC and DCD, disk and warm, starting at the `first`-th), then on the
    one-frame XTC and DCD. Prints a JSON object: input -> figure -> seconds."""
    import quor_py

    every = json.loads(Path(files_json).read_text())
    report = {}
    for name in inputs.split(","):
        files = dict(every[name], name=name)
        system = quor_py.PySystem.from_file(files["pdb"])
        files["traj"] = files["one"]["xtc"]
        run = ROWS[row].ours(quor_py, system, files)
        run, post = run if isinstance(run, tuple) else (run, np.asarray)

        def once(path):
            files["traj"] = path
            return timed(lambda: run(quor_py.open_trajectory_auto(path, system)))

        got = {"warmup": once(files["one"]["xtc"])[0]}
        k = int(first) % len(VARIANTS)
        values = {}
        for variant in VARIANTS[k:] + VARIANTS[:k]:
            got[variant], value = once(every[name]["traj"][length][variant])
            # A copy of what is compared, and the result let go before the next run: a result kept
            # alive (or a view that keeps it) would make the next run's room fresh memory.
            values[variant] = np.array(post(value), copy=True)
            del value
        for fmt in ("xtc", "dcd"):
            got[f"one_{fmt}"] = once(files["one"][fmt])[0]
        ref = values["xtc_disk"]
        np.save(f"{out_prefix}_{name}.npy", ref)
        got["same"] = all(v.shape == ref.shape and np.array_equal(v, ref, equal_nan=ref.dtype.kind == "f")
                          for v in values.values())
        report[name] = got
    print(json.dumps(report))


def ours_job(python_dir: str, row: str, files_json: Path, out_prefix: Path, inputs: list[str], length: str, pin):
    def run(round_no):
        env = dict(os.environ, PYTHONPATH=python_dir, OMP_NUM_THREADS="1")
        cmd = pinned([sys.executable, __file__, "--worker", row, str(files_json), str(out_prefix),
                      ",".join(inputs), length, str(round_no)], pin)
        done = subprocess.run(cmd, env=env, capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError(f"{row}: worker failed:\n{done.stderr[-2000:]}")
        return json.loads(done.stdout.strip().splitlines()[-1])
    return run


def cpptraj_script(tmp: Path, row: str, name: str, files: dict, trajin: str, tag: str) -> tuple[Path, Path]:
    commands = ROWS[row].cpptraj
    if commands == "@PUCKER":
        commands = cpptraj_pucker(files)
    elif commands == "@PUCKER_CREMER":
        commands = cpptraj_pucker(files, "cremer")
    dat = tmp / f"{row}_{name}_{tag}.dat"
    masks = {k: v for k, v in files["sel"].items() if k.startswith("c_")}
    body = commands.format(out=dat, tmp=tmp, name=name, **masks).replace("nc_junk", f"nc_junk_{row}_{name}")
    script = tmp / f"{row}_{name}_{tag}.in"
    script.write_text(f"parm {files['parm']}\ntrajin {trajin}\n{body}\nrun\nquit\n")
    return script, dat


def cpptraj_job(script: Path, row: str, pin, check: bool = True):
    """cpptraj running `script`; with `check`, a run that reports an error fails the row (a one-frame
    run may: a regression over one frame, say)."""
    cmd = pinned([cpptraj_exe(), "-i", str(script)], pin)

    def run(round_no):
        def go():
            done = subprocess.run(cmd, capture_output=True, text=True, env=dict(os.environ, OMP_NUM_THREADS="1"))
            if check and (done.returncode != 0 or "Error" in done.stderr):
                raise RuntimeError(f"{row}: cpptraj failed:\n{done.stdout[-1500:]}\n{done.stderr[-1500:]}")
        return timed(go)[0]
    return run


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--json")
    ap.add_argument("--only", help="comma-separated rows: " + ",".join(ROWS))
    ap.add_argument("--inputs", help="comma-separated inputs: " + ",".join(REPEATS))
    ap.add_argument("--quick", action="store_true", help="every row on its inputs' short trajectories, one round")
    ap.add_argument("--pin", help="run every job under taskset -c PIN")
    ap.add_argument("--peer", action="store_true", help="time the Python peers too (on the XTC from disk)")
    ap.add_argument("--build", action="append", default=[],
                    help="label=directory holding quor_py (repeatable); default ours=the quor_py on PYTHONPATH")
    ap.add_argument("--table", metavar="JSON", help="print the guide's table from a run's --json and stop")
    ap.add_argument("--label", help="with --table: the build whose figures it gives (default the last)")
    ap.add_argument("--write-guide", metavar="MD", help="with --table: put the table into this guide")
    ap.add_argument("--worker", nargs="+", metavar="ARG", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker(*args.worker)
        return
    if args.table:
        table = guide_table(json.loads(Path(args.table).read_text()), args.label)
        if args.write_guide:
            write_guide(Path(args.write_guide), table)
        print(table)
        return
    rows = args.only.split(",") if args.only else list(ROWS)
    unknown = [r for r in rows if r not in ROWS]
    if unknown:
        ap.error(f"unknown rows {unknown}; rows are {','.join(ROWS)}")
    wanted = set(args.inputs.split(",")) if args.inputs else set(REPEATS)
    if wanted - set(REPEATS):
        ap.error(f"unknown inputs {sorted(wanted - set(REPEATS))}; inputs are {','.join(REPEATS)}")
    row_inputs = {r: [n for n in ROWS[r].inputs if n in wanted] for r in rows}
    rows = [r for r in rows if row_inputs[r]]
    repeat = 1 if args.quick else args.repeat
    builds = named_builds(args.build)
    results: dict = {"_machine": {"load_at_start": [round(v, 2) for v in os.getloadavg()], "cpus": os.cpu_count(),
                                  "pin": args.pin, "repeat": repeat, "quick": args.quick, "builds": list(builds)},
                     "rows": {}}
    with tempfile.TemporaryDirectory() as tmp_name:
        tmp = Path(tmp_name)
        files = write_inputs(tmp, {n for r in rows for n in row_inputs[r]})
        lengths = {r: "short" if (ROWS[r].short or args.quick) else "long" for r in rows}
        for row in rows:
            if ROWS[row].prepare:
                for name in row_inputs[row]:
                    ROWS[row].prepare(dict(files[name], name=name, traj=files[name]["traj"]["long"]["xtc_disk"]), tmp)
        files_json = tmp / "files.json"
        files_json.write_text(json.dumps(files))
        jobs, dats = {}, {}
        for row in rows:
            for label, path in builds.items():
                jobs[(row, label)] = ours_job(path, row, files_json, tmp / f"{row}_{label}", row_inputs[row],
                                              lengths[row], args.pin)
            for name in row_inputs[row]:
                f = files[name]
                for variant in VARIANTS:
                    script, dat = cpptraj_script(tmp, row, name, f, f["cpptraj_traj"][lengths[row]][variant],
                                                 variant)
                    jobs[(row, "cpptraj", name, variant)] = cpptraj_job(script, row, args.pin)
                    dats[(row, name, variant)] = dat
                for fmt in ("xtc", "dcd"):
                    script, _ = cpptraj_script(tmp, row, name, f, f["cpptraj_one"][fmt], f"one_{fmt}")
                    jobs[(row, "cpptraj", name, f"one_{fmt}")] = cpptraj_job(script, row, args.pin, check=False)
        # cpptraj's own start on each input: the process reading the topology alone.
        for name in sorted({n for r in rows for n in row_inputs[r]}):
            script = tmp / f"start_{name}.in"
            script.write_text(f"parm {files[name]['parm']}\nquit\n")
            jobs[("_start", "cpptraj", name, "start")] = cpptraj_job(script, "_start", args.pin)
        best: dict = {}
        failed: dict = {}
        wall: dict = {}  # seconds each row's jobs took, over all rounds
        for round_no in range(repeat):
            for key, job in jobs.items():
                if key[0] in failed:
                    continue
                began = time.perf_counter()
                try:
                    got = job(round_no)
                except Exception as exc:  # the row is reported as failed, the others go on
                    failed[key[0]] = f"{key[1]}: {exc}"
                    print(failed[key[0]], file=sys.stderr)
                    continue
                finally:
                    wall[key[0]] = wall.get(key[0], 0.0) + time.perf_counter() - began
                figures = {(key[0], key[1], n, v): s for n, fig in got.items() for v, s in fig.items()} \
                    if isinstance(got, dict) else {key: got}
                for k, s in figures.items():
                    if isinstance(s, bool):
                        best[k] = best.get(k, True) and s
                    else:
                        best[k] = min(best.get(k, float("inf")), s)
            print(f"round {round_no + 1} of {repeat} done", file=sys.stderr)
        peers = {}
        if args.peer:
            for row in rows:
                if ROWS[row].peer and row not in failed:
                    for name in row_inputs[row]:
                        f = dict(files[name], name=name, traj=files[name]["traj"][lengths[row]]["xtc_disk"])
                        try:
                            peers[(row, name)] = timed(lambda: ROWS[row].peer[1](f))
                        except Exception as exc:  # a peer that cannot run leaves its column empty
                            print(f"{row} {name}: peer failed: {exc}", file=sys.stderr)
        for row in rows:
            for name in row_inputs[row]:
                results["rows"][f"{row}|{name}"] = summarise(row, name, files[name], lengths[row], builds, best,
                                                             failed, peers, dats, tmp)
        results["_machine"]["row_wall_s"] = {r: round(w, 1) for r, w in sorted(wall.items(), key=lambda x: -x[1])}
    results["_machine"]["load_at_end"] = [round(v, 2) for v in os.getloadavg()]
    print_table(results)
    if args.json:
        Path(args.json).write_text(json.dumps(results, indent=2) + "\n")


def summarise(row, name, files, length, builds, best, failed, peers, dats, tmp) -> dict:
    spec = ROWS[row]
    out = {"row": row, "input": name, "atoms": files["n_atoms"], "frames": files["frames"][length]}
    if row in failed:
        out["failed"] = failed[row][-400:]
        return out
    start = best[("_start", "cpptraj", name, "start")]
    for variant in VARIANTS:
        one = f"one_{variant[:3]}"
        cpp = best[(row, "cpptraj", name, variant)] - best[(row, "cpptraj", name, one)]
        # Its start: the topology read alone, or the one-frame run where that comes out shorter (a
        # script that reads no frame took as long as one that reads one, 0.1-0.35 s on 87,845 atoms).
        cpp_whole = best[(row, "cpptraj", name, variant)] - min(start, best[(row, "cpptraj", name, one)])
        out[f"cpptraj_net_s_{variant}"] = round(cpp, 4)
        out[f"cpptraj_whole_s_{variant}"] = round(cpp_whole, 4)
        for label in builds:
            ours = best[(row, label, name, variant)] - best[(row, label, name, one)]
            whole = best[(row, label, name, variant)]
            out[f"{label}_net_s_{variant}"] = round(ours, 4)
            out[f"{label}_net_vs_cpptraj_{variant}"] = round(cpp / ours, 2) if ours > 0 else None
            out[f"{label}_whole_s_{variant}"] = round(whole, 4)
            out[f"{label}_whole_vs_cpptraj_{variant}"] = round(cpp_whole / whole, 2) if whole > 0 else None
    for label in builds:
        out[f"{label}_first_call_extra_s"] = round(best[(row, label, name, "warmup")]
                                                   - best[(row, label, name, "one_xtc")], 4)
        out[f"{label}_same_on_all_files"] = best[(row, label, name, "same")]
    value = np.load(tmp / f"{row}_{list(builds)[-1]}_{name}.npy", allow_pickle=False)
    if (row, name) in peers:
        seconds, peer_value = peers[(row, name)]
        out["peer"] = spec.peer[0]
        out["peer_s"] = round(seconds, 4)
        for label in builds:
            out[f"{label}_vs_peer"] = round(seconds / best[(row, label, name, "xtc_disk")], 2)
    else:
        peer_value = None
    if spec.agree:
        try:
            out["agree"] = spec.agree(value, dats[(row, name, "xtc_disk")], peer_value)
        except Exception as exc:  # a check that cannot run says why (most want the peer's values)
            out["agree"] = "- (with --peer)" if spec.peer and peer_value is None else f"check failed: {exc}"[:120]
    labels = list(builds)
    if len(labels) > 1:
        first = np.load(tmp / f"{row}_{labels[0]}_{name}.npy")
        for other in labels[1:]:
            second = np.load(tmp / f"{row}_{other}_{name}.npy")
            out[f"{other}_same_as_{labels[0]}"] = bool(first.shape == second.shape and np.array_equal(
                first, second, equal_nan=first.dtype.kind == "f"))
    return out


def _fmt(v, digits=2) -> str:
    return "-" if v is None else f"{v:.{digits}f}"


def print_table(results: dict) -> None:
    labels = results["_machine"]["builds"]
    head = ["row", "input", "atoms x frames", "cpptraj net s"] + [f"{lb} net s" for lb in labels]
    head += [f"{lb} net/cpptraj {v}" for lb in labels for v in VARIANTS]
    head += ["cpptraj whole s"] + [f"{lb} whole s" for lb in labels]
    head += [f"{lb} whole/cpptraj {v}" for lb in labels for v in VARIANTS]
    head += [f"{lb} first call +s" for lb in labels] + ["same on 4 files", "peer", f"{labels[-1]}/peer", "agree"]
    if len(labels) > 1:
        head.append("same as " + labels[0])
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for r in results["rows"].values():
        if "failed" in r:
            print(f"| {r['row']} | {r['input']} | failed: {r['failed'].splitlines()[0][:100]} |")
            continue
        cells = [r["row"], r["input"], f"{r['atoms']} x {r['frames']}", _fmt(r["cpptraj_net_s_xtc_disk"], 4)]
        cells += [_fmt(r[f"{lb}_net_s_xtc_disk"], 4) for lb in labels]
        cells += [_fmt(r[f"{lb}_net_vs_cpptraj_{v}"]) for lb in labels for v in VARIANTS]
        cells += [_fmt(r["cpptraj_whole_s_xtc_disk"], 4)] + [_fmt(r[f"{lb}_whole_s_xtc_disk"], 4) for lb in labels]
        cells += [_fmt(r[f"{lb}_whole_vs_cpptraj_{v}"]) for lb in labels for v in VARIANTS]
        cells += [_fmt(r[f"{lb}_first_call_extra_s"], 4) for lb in labels]
        cells += [str(all(r[f"{lb}_same_on_all_files"] for lb in labels)), r.get("peer", "-"),
                  _fmt(r.get(f"{labels[-1]}_vs_peer")), r.get("agree", "-")]
        if len(labels) > 1:
            cells.append(str(all(r.get(f"{o}_same_as_{labels[0]}", True) for o in labels[1:])))
        print("| " + " | ".join(str(c) for c in cells) + " |")
    under = [(r["row"], r["input"], v) for r in results["rows"].values() if "failed" not in r for v in VARIANTS
             if (r.get(f"{labels[-1]}_net_vs_cpptraj_{v}") or 0) < 2.0]
    print(f"{labels[-1]}: {len(under)} of {4 * len(results['rows'])} row x input x file under 2x cpptraj net")
    for lb in labels:
        whole = [r for r in results["rows"].values() if "failed" not in r for v in VARIANTS
                 if (r.get(f"{lb}_whole_vs_cpptraj_{v}") or 0) < 2.0]
        print(f"{lb}: {len(whole)} of {4 * len(results['rows'])} row x input x file under 2x cpptraj by the whole call")
    print(f"machine: {results['_machine']}")


GUIDE_HEAD = ("| analysis | input (atoms x frames) | cpptraj net (s) | ours net (s) | ours net vs cpptraj: XTC, "
              "from disk | XTC, fresh | DCD, from disk | DCD, fresh | ours whole call vs cpptraj less its start: XTC, "
              "from disk | XTC, fresh | DCD, from disk | DCD, fresh | peer | ours vs peer |")


def guide_table(results: dict, label: str | None = None) -> str:
    """The guide's performance table from a run's --json: one line per row and input, the net
    seconds of the XTC read from disk, the net ratio on each of the four files."""
    label = label or results["_machine"]["builds"][-1]
    # With two builds in the run, the first one's whole-call ratios on the files from disk too.
    earlier = [b for b in results["_machine"]["builds"] if b != label][:1]
    head = GUIDE_HEAD + "".join(f" {b} whole call: XTC, from disk | DCD, from disk |" for b in earlier)
    lines = [head, "|" + "---|" * (14 + 2 * len(earlier))]
    for r in results["rows"].values():
        if "failed" in r:
            lines.append(f"| {r['row']} | {r['input']} | failed | | | | | | | | | | | |")
            continue
        cells = [r["row"].replace("_", " "), f"{r['input']} ({r['atoms']:,} x {r['frames']})",
                 _fmt(r["cpptraj_net_s_xtc_disk"], 3), _fmt(r[f"{label}_net_s_xtc_disk"], 3)]
        cells += [_fmt(r[f"{label}_net_vs_cpptraj_{v}"]) for v in VARIANTS]
        cells += [_fmt(r.get(f"{label}_whole_vs_cpptraj_{v}")) for v in VARIANTS]
        cells += [r.get("peer", "-"), _fmt(r.get(f"{label}_vs_peer"))]
        cells += [_fmt(r.get(f"{b}_whole_vs_cpptraj_{v}")) for b in earlier for v in ("xtc_disk", "dcd_disk")]
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def write_guide(path: Path, table: str) -> None:
    """Replaces the guide's performance table (the lines from its head to the first line that is not
    a table line) with `table`."""
    text = path.read_text().splitlines()
    start = next(i for i, line in enumerate(text) if line.startswith("| analysis | input"))
    end = start
    while end < len(text) and text[end].startswith("|"):
        end += 1
    path.write_text("\n".join(text[:start] + table.splitlines() + text[end:]) + "\n")


if __name__ == "__main__":
    main()
