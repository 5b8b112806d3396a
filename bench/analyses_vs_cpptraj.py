#!/usr/bin/env python3
"""Every analysis this module and cpptraj both compute, against cpptraj and a Python peer, in one
interleaved run, one thread.

Inputs, written at start into a temporary folder:
- adk: MDAnalysisTests' adenylate kinase (adk.psf / adk_dims.dcd, 3,341 atoms), its 98 frames
  written ten times over (980 frames); ours reads a PDB carrying the PSF's bonds, cpptraj the PSF.
- solv: the solvated kinase (adk_oplsaa.gro / .xtc, 47,681 atoms, a triclinic cell), its 10 frames
  written ten times over (100 frames) as an XTC, the topology as a PDB.
- water: a box of 4,096 TIP3P-shaped waters (12,288 atoms, cubic, 49.7 Å) on a jittered lattice,
  200 frames, written as an XTC with a PDB topology.
- water_tric: the same frames with the same lattice written as a triclinic cell (second vector
  a + b): the box_* rows on it are the triclinic twins of the cubic box_* rows, the same atoms and
  images through the triclinic code paths (ours and cpptraj's). (cpptraj misreads the cell of a DCD that
  MDAnalysis writes, so the periodic inputs go as XTC.)

Every input is then dropped from the page cache and read back once, so that it sits there as a file
read from disk does. (A file just written sits in small pages, and every later read of it copies
page by page: on this machine a plain read of the 39 MB DCD took 4.9-6.6 ms so, and 1.4-3.4 ms as
a read from disk leaves it, for any reader.)

Jobs, each reading its trajectory from disk:
- ours: the plan's `run` on a trajectory opened from the file, in a worker process per build
  (``--build label=dir`` names one or more module directories, so that two builds run in the same
  interleaved rounds); the worker loads the topology and builds the plan before its clock starts.
- cpptraj: the whole process, less the same script reading one frame (its start-up, its parm read
  and its one-frame work drop out: the "net" time).
- ours net: ours less the same worker's run on a one-frame copy of the trajectory (the trajectory's
  opening, the plan's set-up and first-call costs and its one-frame work drop out, as they drop out
  of cpptraj's net); a row whose plan cannot run on one frame has no net figure.
- the Python peer (MDAnalysis or MDTraj, whichever computes it), reading included.

Every round runs every job once, in turn (interleaved, so that load on the machine hits all alike);
each figure is the best of --repeat rounds. OMP_NUM_THREADS=1 for everything; ``--pin CORE`` runs
every job under ``taskset -c CORE``. Before the table the outputs are compared: each row prints how
far ours is from cpptraj's (or the peer's) output, as the row's `agree` column.

    .venv/bin/python bench/analyses_vs_cpptraj.py --build before=/path/to/python \\
        --build after=build/dev/python [--repeat R] [--only rowA,rowB] [--pin CORE] [--json out]
"""

from __future__ import annotations

import os

os.environ["OMP_NUM_THREADS"] = "1"

import argparse  # noqa: E402
import json  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import warnings  # noqa: E402
from dataclasses import dataclass  # noqa: E402
from pathlib import Path  # noqa: E402
from typing import Callable  # noqa: E402

import numpy as np  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_workers import cpptraj_exe, named_builds, pinned, worker_seconds  # noqa: E402
from dssp_lcpo_peers_bench import timed  # noqa: E402

warnings.filterwarnings("ignore")

N_WATER_SIDE = 16  # 16^3 waters
WATER_SPACING = 3.104  # Å: liquid water's number density on a cubic lattice
WATER_FRAMES = 200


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


def as_read_from_disk(folder: Path) -> None:
    """Writes back and drops every file of `folder` from the page cache, then reads it once."""
    for path in sorted(folder.iterdir()):
        if not path.is_file():
            continue
        fd = os.open(path, os.O_RDONLY)
        try:
            os.fsync(fd)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            while os.read(fd, 1 << 20):
                pass
        finally:
            os.close(fd)


def write_inputs(tmp: Path, which: set[str]) -> dict:
    import MDAnalysis as mda
    from MDAnalysisTests.datafiles import DCD, GRO, PSF, XTC

    out: dict = {}
    if "adk" in which:
        u = mda.Universe(PSF, DCD)
        frames = [ts.positions.copy() for ts in u.trajectory]
        u.trajectory[0]
        pdb = tmp / "adk.pdb"
        with mda.Writer(str(pdb), bonds="all") as w:
            w.write(u.atoms)
        dcd = tmp / "adk.dcd"
        _write_traj(dcd, u.atoms, frames, reps=10)
        out["adk"] = {"pdb": str(pdb), "parm": PSF, "traj": str(dcd), "n_atoms": u.atoms.n_atoms}
        _write_traj(tmp / "adk_one.dcd", u.atoms, frames[:1])
        out["adk_one"] = dict(out["adk"], traj=str(tmp / "adk_one.dcd"))
    if "solv" in which:
        u = mda.Universe(GRO, XTC)
        frames, dims = [], []
        for ts in u.trajectory:
            frames.append(ts.positions.copy())
            dims.append(ts.dimensions.copy())
        u.trajectory[0]
        pdb = tmp / "solv.pdb"
        u.atoms.write(str(pdb))
        dcd = tmp / "solv.xtc"
        _write_traj(dcd, u.atoms, frames, dims, reps=10)
        out["solv"] = {"pdb": str(pdb), "parm": str(pdb), "traj": str(dcd), "n_atoms": u.atoms.n_atoms}
        _write_traj(tmp / "solv_one.xtc", u.atoms, frames[:1], dims[:1])
        out["solv_one"] = dict(out["solv"], traj=str(tmp / "solv_one.xtc"))
    if "water" in which:
        out["water"] = write_water_box(tmp)
        out["water_one"] = dict(out["water"], traj=str(tmp / "water_one.xtc"))
    if "water_tric" in which:
        out["water_tric"] = write_water_box(tmp, sheared=True)
        out["water_tric_one"] = dict(out["water_tric"], traj=str(tmp / "water_tric_one.xtc"))
    return out


def write_water_box(tmp: Path, sheared: bool = False) -> dict:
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
    u.dimensions = dims
    u.atoms.positions = frames[0]
    name = "water_tric" if sheared else "water"
    pdb = tmp / f"{name}.pdb"
    u.atoms.write(str(pdb))
    dcd = tmp / f"{name}.xtc"
    _write_traj(dcd, u.atoms, frames, [dims] * len(frames))
    _write_traj(tmp / f"{name}_one.xtc", u.atoms, frames[:1], [dims])
    return {"pdb": str(pdb), "parm": str(pdb), "traj": str(dcd), "n_atoms": 3 * n_mol}


# ---------------------------------------------------------------------------------------------
# Rows: what ours runs, what cpptraj runs, what the peer runs, and how the outputs compare


@dataclass
class Row:
    input: str
    ours: Callable  # (quor_py, system, files) -> run(traj) -> result, or (run, post): post(result) untimed
    cpptraj: str  # script lines after trajin; {out} names the output file, {tmp} the folder
    peer: tuple[str, Callable] | None = None  # (label, fn(files) -> result)
    agree: Callable | None = None  # (ours, cpptraj output path, peer result) -> str
    prepare: Callable | None = None  # (files, tmp) -> None, once before the rounds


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


SEL_A = "resid 1:10"
SEL_B = "resid 100:110"
SEL_C = "resid 150:160"
SEL_D = "resid 200:210"
CPP_A, CPP_B, CPP_C, CPP_D = ":1-10", ":100-110", ":150-160", ":200-210"


def _simple(plan_name, *args, **kw):
    """A plan built from selections (the string arguments) and further positional values."""
    def ours(qp, system, files):
        plan = getattr(qp, plan_name)(*[system.select(a) if isinstance(a, str) else a for a in args], **kw)
        return lambda traj: plan.run(traj, system)
    return ours


def ours_rmsd_rg(qp, system, files):
    sel = system.select("all")
    rmsd = qp.PyRmsdPlan(sel, reference="frame0")
    rg = qp.PyRgPlan(sel)
    dcd = files["traj"]

    def run(traj):
        a = rmsd.run(traj, system)
        b = rg.run(qp.open_trajectory_auto(dcd, system), system)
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
    script = tmp / "proj_modes.in"
    script.write_text(f"parm {files['parm']}\ntrajin {files['traj']}\nmatrix covar name cv @CA\n"
                      f"run\ndiagmatrix cv vecs 10 name ev out {tmp / 'modes.dat'}\nrun\nquit\n")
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
    plan = qp.PySuperposeTrajectoryPlan(system.select("all"), reference="frame0")
    return lambda traj: np.asarray(plan.run(traj, system)["coords"])[-1]


def ours_dssp(qp, system, files):
    plan = qp.PyDsspPlan(system.select("all"))

    def letters(value):
        return np.array(value[2]).reshape(value[3], value[4])
    return (lambda traj: plan.run(traj, system)), letters


def peer_dssp(files):
    import mdtraj as md
    return md.compute_dssp(_mdtraj(files), simplified=False)


def ours_rama(qp, system, files):
    plan = qp.PyRamaPlan(system.select("all"))

    def run(traj):
        d = plan.run(traj, system)
        return np.concatenate([d["phi"], d["psi"]], 1)
    return run


def peer_rama(files):
    import mdtraj as md
    t = _mdtraj(files)
    return np.concatenate([np.degrees(md.compute_phi(t)[1]), np.degrees(md.compute_psi(t)[1])], 1)


def ours_hbond(qp, system, files):
    plan = qp.PyHbondPlan(system.select("name N* O*"), system.select("name O*"), 3.0)
    return lambda traj: plan.run(traj, system)[1][:, 0]


def ours_closest(qp, system, files):
    plan = qp.PyClosestPlan(system.select("protein"), system.select("resname SOL and name OW"), 200)
    return lambda traj: plan.run(traj, system)


def ours_kmeans(qp, system, files):
    plan = qp.PyTrajectoryClusterPlan(system.select("name CA"), method="kmeans", n_clusters=8)
    return lambda traj: np.sort(np.asarray(plan.run(traj, system)["sizes"]))[::-1]


def ours_principal(qp, system, files):
    plan = qp.PyPrincipalAxesPlan(system.select("all"))
    return lambda traj: np.concatenate(plan.run(traj, system), 1)


def ours_average(qp, system, files):
    plan = qp.PyAverageFramePlan(system.select("all"))
    return lambda traj: plan.run(traj, system)


def ours_image(kind):
    def ours(qp, system, files):
        plan = getattr(qp, kind)(system.select("protein") if kind != "PyImagePlan" else system.select("all"))
        return lambda traj: np.asarray(plan.run(traj, system)).reshape(-1, files["n_atoms"], 3)[-1]
    return ours


def ours_center(qp, system, files):
    plan = qp.PyCenterTrajectoryPlan(system.select("protein"), mode="origin")
    return lambda traj: np.asarray(plan.run(traj, system)).reshape(-1, files["n_atoms"], 3)[-1]


def ours_center_in_place(qp, system, files):
    # The frames only, as cpptraj's action edits its own: the transform chain writes each chunk into
    # one array the caller keeps, in place of a result that holds every frame.
    n = files["n_atoms"]
    buf = np.empty((64, n, 3), dtype=np.float32)

    def run(traj):
        traj.add_transforms([qp.PyCenterTransform(system.select("protein"), mode="origin")], system)
        last = None
        while (k := traj.read_chunk_into(buf)):
            last = buf[k - 1]
        return last.copy()
    return run


def ours_replicate(qp, system, files):
    plan = qp.PyReplicateCellPlan(system.select("all"), (3, 3, 3))
    return lambda traj: np.asarray(plan.run(traj, system)).size


def ours_vacf(qp, system, files):
    plan = qp.PyVelocityAutoCorrPlan(system.select("name O"), max_lag=50, lag_mode="ring")
    return lambda traj: plan.run(traj, system)[1][:, 0]


def ours_rdf(qp, system, files):
    plan = qp.PyRdfPlan(system.select("resid 1:256 and name O"), system.select("name O"), 150, 15.0)
    return lambda traj: plan.run(traj, system)[1]


def ours_msd(qp, system, files):
    plan = qp.PyMsdPlan(system.select("name O"), group_by="atom")
    return lambda traj: plan.run(traj, system)[1][:, 6]


def peer_msd(files):
    from MDAnalysis.analysis.msd import EinsteinMSD
    return EinsteinMSD(_mda(files), select="name O", msd_type="xyz", fft=True).run().results.timeseries


def ours_rmsdperres(qp, system, files):
    plan = qp.PyRmsdPerResPlan(system.select("all"), reference="frame0")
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
    return _mda_series(files, ["all"], lambda g: g.principal_axes().ravel())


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
    return InterRDF(u.select_atoms("resid 1:256 and name O"), u.select_atoms("name O"), nbins=150, range=(0.0, 15.0), exclusion_block=(1, 1)).run().results.rdf


def peer_hbond(files):
    from MDAnalysis.lib.distances import capped_distance
    u = _mda(files)
    d, a = u.select_atoms("name N* O*"), u.select_atoms("name O*")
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
    p = u.select_atoms("protein")
    for ts in u.trajectory:
        x = u.atoms.positions - p.center_of_geometry()
    return x


def peer_watershell(files):
    from MDAnalysis.lib.distances import capped_distance
    u = _mda(files)
    p, w = u.select_atoms("protein"), u.select_atoms("resname SOL and name OW")
    out = []
    for _ in u.trajectory:
        pairs = capped_distance(p.positions, w.positions, 3.4, return_distances=False)
        out.append(len(np.unique(pairs[:, 1])))
    return np.array(out, dtype=float)


def peer_mindist(files):
    from MDAnalysis.lib.distances import distance_array
    return _mda_series(files, [SEL_A, SEL_B], lambda a, b: distance_array(a.positions, b.positions).min())


def peer_closest(files):
    from MDAnalysis.lib.distances import distance_array
    u = _mda(files)
    p, w = u.select_atoms("protein"), u.select_atoms("resname SOL and name OW")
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
    plan = qp.PyDihedralPlan(*[system.select(s) for s in (SEL_A, SEL_B, SEL_C, SEL_D)])
    return lambda traj: plan.run(traj, system)


def peer_dihedral(files):
    from MDAnalysis.lib.distances import calc_dihedrals
    u = _mda(files)
    g = [u.select_atoms(s) for s in (SEL_A, SEL_B, SEL_C, SEL_D)]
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
    plan = qp.PySurfPlan(system.select("all"))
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


ROWS: dict[str, Row] = {
    # --- the slower rows
    "autoimage": Row("solv", ours_image("PyAutoImagePlan"), "autoimage"),
    "center": Row("solv", ours_center, "center :1-214 origin", ("mdanalysis", peer_center), agree_last_frame),
    "center_in_place": Row("solv", ours_center_in_place, "center :1-214 origin", ("mdanalysis", peer_center),
                           agree_last_frame),
    "pucker": Row("adk", ours_pucker, "@PUCKER"),
    "pucker_phase": Row("adk", ours_pucker_phase, "@PUCKER_CREMER"),
    "runavg": Row("adk", ours_runavg, "runavg window 5"),
    "superpose": Row("adk", ours_superpose, "rms first @*"),
    "pairdist_solv": Row("solv", ours_pairdist, "pairdist mask @CA delta 0.5 maxdist 75.0 out {out}"),
    "runavg_solv": Row("solv", ours_runavg, "runavg window 5"),
    "vector_protein": Row("adk", _simple("PyVectorPlan", "resid 1:107", "resid 108:214"),
                          "vector v :1-107 :108-214 out {out}", None, vs_dat(cols=[0, 1, 2])),
    "closest": Row("solv", ours_closest, "closest 200 :1-214 noimage solventmask :SOL@OW",
                   ("mdanalysis", peer_closest), agree_closest),
    "pca": Row("adk", ours_pca, "matrix covar name cv @CA\nrun\ndiagmatrix cv vecs 10 name ev out {out}"),
    "replicatecell": Row("water", ours_replicate, "replicatecell name rc all *", None, agree_replicate),
    "mindist": Row("adk", _simple("PyMindistPlan", SEL_A, SEL_B),
                   f"nativecontacts {CPP_A} {CPP_B} mindist noimage out {{tmp}}/nc_junk.dat",
                   ("mdanalysis", peer_mindist), vs_peer()),
    "atomicfluct": Row("adk", _simple("PyAtomicFluctPlan", "all"), "atomicfluct out {out} @*",
                       ("mdanalysis", peer_rmsf), vs_dat(cols=[0])),
    "projection": Row("adk", ours_projection,
                      "readdata {tmp}/modes.dat name ev\nprojection pr modes ev beg 1 end 10 @CA out {out}",
                      ("numpy", peer_projection), agree_abs,
                      prepare_projection),
    "rms2d": Row("adk", _simple("PyPairwiseRmsdPlan", "name CA"), "rms2d @CA out {out}",
                 ("mdtraj", peer_rms2d), vs_peer()),
    "drmsd": Row("adk", _simple("PyDistanceRmsdPlan", "name CA", reference="frame0"),
                 "drmsd @CA first out {out}", None, vs_dat()),
    "vector": Row("adk", _simple("PyVectorPlan", SEL_A, SEL_B),
                  f"vector v {CPP_A} {CPP_B} out {{out}}", None, vs_dat(cols=[0, 1, 2])),
    "principal_axes": Row("adk", ours_principal, "principal * mass out {out} name pa",
                          ("mdanalysis", peer_principal)),
    "average": Row("adk", ours_average, "average crdset avg", ("mdanalysis", peer_average),
                   vs_peer()),
    "rmsd_perres": Row("adk", ours_rmsdperres, "rmsd first @* perres perresout {out}"),
    "hbond": Row("adk", ours_hbond, "hbond hb donormask @N*,O* acceptormask @O* dist 3.0 angle -1 out {out}",
                 ("mdanalysis", peer_hbond), vs_peer()),
    "rmsd_rg": Row("adk", ours_rmsd_rg, "rms first @* out {out}\nradgyr @* mass out {out}2",
                   ("mdtraj", peer_rmsd_rg)),
    "dssp": Row("adk", ours_dssp, "secstruct out {out}", ("mdtraj", peer_dssp), agree_dssp),
    "radgyr_tensor": Row("adk", _simple("PyRadgyrTensorPlan", "all"), "radgyr @* tensor out {out}",
                         ("mdtraj", peer_gyration)),
    # --- ahead already
    "distance": Row("adk", _simple("PyDistancePlan", SEL_A, SEL_B),
                    f"distance {CPP_A} {CPP_B} out {{out}}", None, vs_dat()),
    "angle": Row("adk", _simple("PyAnglePlan", SEL_A, SEL_B, SEL_C), f"angle {CPP_A} {CPP_B} {CPP_C} out {{out}}",
                 None, vs_dat()),
    "phipsi": Row("adk", ours_rama, "multidihedral phi psi out {out}", ("mdtraj", peer_rama), agree_rama),
    "native_contacts": Row("adk", _simple("PyNativeContactsPlan", "name CA", reference="frame0"),
                           "nativecontacts @CA distance 7.0 first out {out}", ("mdanalysis", peer_nc), vs_peer()),
    "pairdist": Row("adk", ours_pairdist,
                    "pairdist mask @CA delta 0.5 maxdist 75.0 out {out}", ("mdanalysis", peer_pairdist), agree_hist),
    "watershell": Row("solv", _simple("PyWatershellPlan", "protein", "resname SOL and name OW", 3.4),
                      "watershell :1-214 :SOL@OW lower 3.4 upper 3.5 noimage out {out}",
                      ("mdanalysis", peer_watershell), vs_peer()),
    "vacf": Row("water", ours_vacf, "velocityautocorr @O usecoords maxlag 50 out {out}"),
    "rdf": Row("water", ours_rdf, "radial out {out} 0.1 15.0 :1-256@O @O", ("mdanalysis", peer_rdf), agree_rdf),
    "image_byatom": Row("solv", ours_image("PyImagePlan"), "image byatom", ("mdanalysis", peer_image),
                        agree_last_frame),
    "kmeans": Row("adk", ours_kmeans, "cluster kmeans clusters 8 rms @CA nofit randompoint", None, agree_kmeans),
    "diffusion": Row("water", ours_msd, "diffusion @O out {out}", ("mdanalysis", peer_msd)),
    # --- further analyses both compute
    "dihedral": Row("adk", ours_dihedral, f"dihedral {CPP_A} {CPP_B} {CPP_C} {CPP_D} out {{out}}",
                    ("mdanalysis", peer_dihedral), vs_dat()),
    "bfactors": Row("adk", _simple("PyBfactorsPlan", "all"), "atomicfluct out {out} @* bfactor",
                    ("mdanalysis", peer_bfactors), vs_dat(cols=[0])),
    "matrix_dist": Row("adk", ours_matrix_dist, "matrix dist @CA out {out}", ("mdanalysis", peer_matrix_dist),
                       vs_peer()),
    "volume": Row("water", ours_volume, "volume out {out}", ("mdanalysis", peer_volume), vs_dat()),
    "surf": Row("adk", ours_surf, "surf @* out {out}", None, agree_relative),
    # --- with images in GROMACS's rhombic dodecahedron (the solvated kinase)
    "closest_image": Row("solv", _simple("PyClosestPlan", "protein", "resname SOL and name OW", 200, pbc="orthorhombic"),
                         "closest 200 :1-214 solventmask :SOL@OW"),
    "watershell_image": Row("solv", _simple("PyWatershellPlan", "protein", "resname SOL and name OW", 3.4,
                                            pbc="orthorhombic"),
                            "watershell :1-214 :SOL@OW lower 3.4 upper 3.5 out {out}"),
    "mindist_image": Row("solv", _simple("PyMindistPlan", "protein", "resname SOL and name OW", pbc="orthorhombic"),
                         "nativecontacts :1-214 :SOL@OW mindist out {tmp}/nc_junk.dat"),
    "rdf_image": Row("solv", _simple("PyRdfPlan", "resname SOL and name OW", "resname SOL and name OW", 100, 10.0),
                     "radial out {out} 0.1 10.0 :SOL@OW"),
}

# The cubic water box's rows with images, and their twins on the same frames in a triclinic cell.
for _box in ("water", "water_tric"):
    _tag = "" if _box == "water" else "_tric"
    ROWS.update({
        f"box_rdf_oo{_tag}": Row(_box, _simple("PyRdfPlan", "name O", "name O", 100, 10.0),
                                 "radial out {out} 0.1 10.0 @O"),
        f"box_watershell{_tag}": Row(_box, _simple("PyWatershellPlan", "resid 1:64", "name O", 3.4, pbc="orthorhombic"),
                                     "watershell :1-64 @O lower 3.4 upper 3.5 out {out}"),
        f"box_closest{_tag}": Row(_box, _simple("PyClosestPlan", "resid 1:64", "name O", 200, pbc="orthorhombic"),
                                  "closest 200 :1-64 solventmask @O"),
        f"box_mindist{_tag}": Row(_box, _simple("PyMindistPlan", "resid 1:64", "resid 65:4096", pbc="orthorhombic"),
                                  "nativecontacts :1-64 :65-4096 mindist out {tmp}/nc_junk.dat"),
    })


# ---------------------------------------------------------------------------------------------
# Jobs


def worker(row: str, files_json: str, out: str, frames: str = "all") -> None:
    import quor_py

    files = json.loads(Path(files_json).read_text())[ROWS[row].input + ("_one" if frames == "one" else "")]
    system = quor_py.PySystem.from_file(files["pdb"])
    run = ROWS[row].ours(quor_py, system, files)
    run, post = run if isinstance(run, tuple) else (run, np.asarray)
    seconds, value = timed(lambda: run(quor_py.open_trajectory_auto(files["traj"], system)))
    np.save(out, np.asarray(post(value)))
    print(seconds)


def ours_job(python_dir: str, row: str, files_json: Path, out: Path, pin, frames: str = "all"):
    def run():
        return worker_seconds(python_dir, __file__, [row, files_json, out, frames], pin), None
    return run


def cpptraj_job(tmp: Path, row: str, files: dict, pin):
    commands = ROWS[row].cpptraj
    if commands == "@PUCKER":
        commands = cpptraj_pucker(files)
    elif commands == "@PUCKER_CREMER":
        commands = cpptraj_pucker(files, "cremer")
    scripts, outputs = {}, {}
    for label, trajin in (("all", f"trajin {files['traj']}"), ("one", f"trajin {files['traj']} 1 1")):
        dat = tmp / f"{row}_{label}.dat"
        script = tmp / f"{row}_{label}.in"
        body = commands.format(out=dat, tmp=tmp)
        script.write_text(f"parm {files['parm']}\n{trajin}\n{body}\nrun\nquit\n")
        scripts[label], outputs[label] = script, dat

    def run(label):
        cmd = pinned([cpptraj_exe(), "-i", str(scripts[label])], pin)

        def go():
            done = subprocess.run(cmd, capture_output=True, text=True, env=dict(os.environ, OMP_NUM_THREADS="1"))
            if label == "all" and (done.returncode != 0 or "Error" in done.stderr):
                raise RuntimeError(f"{row}: cpptraj failed:\n{done.stdout[-1500:]}\n{done.stderr[-1500:]}")
        return timed(go)[0], None
    return run, outputs["all"]


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--json")
    ap.add_argument("--only", help="comma-separated rows: " + ",".join(ROWS))
    ap.add_argument("--pin", help="run every job under taskset -c PIN")
    ap.add_argument("--no-peer", action="store_true", help="leave the Python peers out")
    ap.add_argument("--build", action="append", default=[],
                    help="label=directory holding quor_py (repeatable); default ours=the quor_py on PYTHONPATH")
    ap.add_argument("--worker", nargs="+", metavar="ARG", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker(*args.worker)
        return
    rows = [r for r in (args.only.split(",") if args.only else ROWS)]
    unknown = [r for r in rows if r not in ROWS]
    if unknown:
        ap.error(f"unknown rows {unknown}; rows are {','.join(ROWS)}")
    builds = named_builds(args.build)
    load = os.getloadavg()
    results: dict = {"_machine": {"load_at_start": [round(v, 2) for v in load], "cpus": os.cpu_count(),
                                  "pin": args.pin, "repeat": args.repeat}}
    with tempfile.TemporaryDirectory() as tmp_name:
        tmp = Path(tmp_name)
        files = write_inputs(tmp, {ROWS[r].input for r in rows})
        for row in rows:
            if ROWS[row].prepare:
                ROWS[row].prepare(files[ROWS[row].input], tmp)
        as_read_from_disk(tmp)
        files_json = tmp / "files.json"
        files_json.write_text(json.dumps(files))
        jobs, dats = {}, {}
        for row in rows:
            spec, f = ROWS[row], files[ROWS[row].input]
            for label, path in builds.items():
                jobs[(row, label)] = ours_job(path, row, files_json, tmp / f"{row}_{label}.npy", args.pin)
                jobs[(row, label + "_one")] = ours_job(path, row, files_json, tmp / f"{row}_{label}_one.npy",
                                                       args.pin, "one")
            run, dats[row] = cpptraj_job(tmp, row, f, args.pin)
            jobs[(row, "cpptraj")] = lambda run=run: run("all")
            jobs[(row, "cpptraj_one")] = lambda run=run: run("one")
            if spec.peer and not args.no_peer:
                jobs[(row, "peer")] = lambda fn=spec.peer[1], f=f: timed(lambda: fn(f))
        best = {k: float("inf") for k in jobs}
        values, failed, no_net = {}, {}, set()
        for _ in range(args.repeat):
            for key, job in jobs.items():
                if key[0] in failed or key in no_net:
                    continue
                try:
                    seconds, value = job()
                except Exception as exc:  # the row is reported as failed, the others go on
                    if key[1].endswith("_one") and key[1][:-4] in builds:
                        no_net.add(key)  # a plan that cannot run on one frame: no net figure
                        continue
                    failed[key[0]] = f"{key[1]}: {exc}"
                    print(failed[key[0]], file=sys.stderr)
                    continue
                best[key] = min(best[key], seconds)
                if value is not None:
                    values[key] = value
        for row in rows:
            if row in failed:
                results[row] = {"input": ROWS[row].input, "failed": failed[row][-400:]}
                continue
            spec = ROWS[row]
            net = best[(row, "cpptraj")] - best[(row, "cpptraj_one")]
            out = {"input": spec.input, "cpptraj_net_s": round(net, 4),
                   "cpptraj_whole_s": round(best[(row, "cpptraj")], 4)}
            if (row, "peer") in best:
                out["peer"] = spec.peer[0]
                out["peer_s"] = round(best[(row, "peer")], 4)
            for label in builds:
                ours = best[(row, label)]
                out[f"{label}_s"] = round(ours, 4)
                out[f"{label}_vs_cpptraj"] = round(net / ours, 2)
                if (row, label + "_one") not in no_net:
                    ours_net = ours - best[(row, label + "_one")]
                    out[f"{label}_net_s"] = round(ours_net, 4)
                    out[f"{label}_net_vs_cpptraj"] = round(net / ours_net, 2) if ours_net > 0 else None
                if (row, "peer") in best:
                    out[f"{label}_vs_peer"] = round(best[(row, "peer")] / ours, 2)
                value = np.load(tmp / f"{row}_{label}.npy", allow_pickle=False)
                if spec.agree:
                    try:
                        out[f"{label}_agree"] = spec.agree(value, dats[row], values.get((row, "peer")))
                    except Exception as exc:  # a check that cannot run says why
                        out[f"{label}_agree"] = f"check failed: {exc}"[:120]
            labels = list(builds)
            if len(labels) > 1:
                first = np.load(tmp / f"{row}_{labels[0]}.npy")
                for other in labels[1:]:
                    second = np.load(tmp / f"{row}_{other}.npy")
                    out[f"{other}_same_as_{labels[0]}"] = bool(first.shape == second.shape and np.array_equal(
                        first, second, equal_nan=first.dtype.kind == "f"))
            results[row] = out
    results["_machine"]["load_at_end"] = [round(v, 2) for v in os.getloadavg()]
    print_table(results, list(builds))
    text = json.dumps(results, indent=2)
    if args.json:
        Path(args.json).write_text(text + "\n")


def print_table(results: dict, labels: list[str]) -> None:
    head = ["row", "input", "cpptraj net s"] + [f"{lb} s" for lb in labels] + [f"{lb}/cpptraj" for lb in labels]
    head += [f"{lb} net/cpptraj" for lb in labels]
    head += ["peer", f"{labels[-1]}/peer", "agree"]
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for row, r in results.items():
        if row.startswith("_"):
            continue
        if "failed" in r:
            print(f"| {row} | {r['input']} | failed: {r['failed'].splitlines()[0][:80]} |")
            continue
        cells = [row, r["input"], f"{r['cpptraj_net_s']:.3f}"] + [f"{r[f'{lb}_s']:.3f}" for lb in labels]
        cells += [f"{r[f'{lb}_vs_cpptraj']:.2f}" for lb in labels]
        cells += [f"{r[f'{lb}_net_vs_cpptraj']:.2f}" if r.get(f"{lb}_net_vs_cpptraj") else "-" for lb in labels]
        cells += [r.get("peer", "-"), f"{r[f'{labels[-1]}_vs_peer']:.2f}" if "peer" in r else "-",
                  r.get(f"{labels[-1]}_agree", "-")]
        print("| " + " | ".join(str(c) for c in cells) + " |")
    print(f"machine: {results['_machine']}")


if __name__ == "__main__":
    main()
