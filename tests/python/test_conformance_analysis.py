"""MDAnalysis's own analysis tests as a conformance table.

Every row names the test of MDAnalysisTests (its analysis modules, lib/test_distances.py and the
centre, radius-of-gyration and principal-axes cases of core/test_atomgroup.py) whose quantity a
class here computes. Inputs come from MDAnalysisTests' data files, reference arrays (RamaArray,
rmsfArray, ...) are read from the package at run time, the expected number is restated, and the
result is computed with this module's class as its reference entry describes and compared at the
test's own tolerance.

Rows of kind CONVENTION are where this module keeps a stated convention that differs from the
peer's (population covariance, the log-linear persistence fit, principal axes as ascending
columns, ...): the row asserts that convention, recomputed in numpy from the peer's inputs, and,
where it can, the peer's number from it.

EXCLUDED, at the end, names the peer's tests whose quantity no class here computes (per-bond H-bond
records, soft and hard-cut contacts, screw angles, GNM, ...), each with its reason; a test checks that
every name there is a test of the installed MDAnalysisTests.
"""

from __future__ import annotations

import gzip
import math
import os
import tempfile

import numpy as np
import pytest
from conformance import AGREE, CONVENTION, Register

quor_py = pytest.importorskip("quor_py")
mda = pytest.importorskip("MDAnalysis")
datafiles = pytest.importorskip("MDAnalysisTests.datafiles")
pytestmark = pytest.mark.filterwarnings("ignore")



# ---- inputs -----------------------------------------------------------------------------------------

_cache: dict = {}


def cached(key, build):
    if key not in _cache:
        _cache[key] = build()
    return _cache[key]


def system_from_universe(u, masses=True):
    """A System holding the atoms as MDAnalysis reads the topology (the PSF's own masses)."""
    a = u.atoms
    table = {"name": list(a.names), "resname": list(a.resnames), "resid": [int(r) for r in a.resids],
             "chain": list(a.segids)}
    if masses:
        table["mass"] = [float(m) for m in a.masses]
    return quor_py.PySystem.from_arrays(table)


def adk_dcd():
    """PSF + DCD of adenylate kinase in vacuum (98 frames)."""
    def build():
        u = mda.Universe(datafiles.PSF, datafiles.DCD)
        return u, system_from_universe(u)
    u, system = cached("adk_dcd", build)
    return u, system, quor_py.open_trajectory_auto(datafiles.DCD, system)


def adk_gro():
    """GRO + XTC of solvated adenylate kinase (10 frames)."""
    system = cached("adk_gro", lambda: quor_py.PySystem.from_file(datafiles.GRO))
    return system, quor_py.open_trajectory_auto(datafiles.XTC, system)


def from_points(points, box=None):
    """One frame per entry of `points` (frames x atoms x 3) for a system of unnamed atoms."""
    points = np.asarray(points, dtype=np.float32)
    if points.ndim == 2:
        points = points[None]
    n = points.shape[1]
    system = quor_py.PySystem.from_arrays({"name": ["X"] * n, "resid": list(range(1, n + 1))})
    kw = {}
    if box is not None:
        box = np.asarray(box, dtype=np.float64)
        kw["box"] = np.repeat(box[None], len(points), axis=0)
    return system, quor_py.PyTrajectory.from_numpy(points, **kw)


def positions(u, sel, frames=None):
    ag = u.select_atoms(sel)
    return np.array([ag.positions.astype(np.float64) for _ in (u.trajectory if frames is None
                                                               else u.trajectory[frames])])


def kabsch_rmsd(a, b, w=None):
    w = np.ones(len(a)) if w is None else np.asarray(w, float)
    w = w / w.sum()
    a = a - (w[:, None] * a).sum(0)
    b = b - (w[:, None] * b).sum(0)
    h = (w[:, None] * a).T @ b
    u_, s, vt = np.linalg.svd(h)
    d = np.sign(np.linalg.det(u_ @ vt))
    r = u_ @ np.diag([1, 1, d]) @ vt
    return math.sqrt((w * ((a @ r - b) ** 2).sum(1)).sum())


def dihedral_np(p):
    b0, b1, b2 = p[..., 0, :] - p[..., 1, :], p[..., 2, :] - p[..., 1, :], p[..., 3, :] - p[..., 2, :]
    n = b1 / np.linalg.norm(b1, axis=-1)[..., None]
    v = b0 - (b0 * n).sum(-1)[..., None] * n
    w = b2 - (b2 * n).sum(-1)[..., None] * n
    return np.degrees(np.arctan2((np.cross(n, v) * w).sum(-1), (v * w).sum(-1)))


# ---- rows ------------------------------------------------------------------------------------------

TABLE = Register()
ROWS, row = TABLE.rows, TABLE.row


# analysis/test_rms.py

@row("analysis/test_rms.py::TestRMSD::test_rmsd")
def _():
    u, system, dcd = adk_dcd()
    got = quor_py.PyRmsdPlan(system.select("name CA"), reference="frame0").run(dcd, system, frame_indices=[0, 49])
    np.testing.assert_almost_equal(got, [0.0, 4.68953], 4)


@row("analysis/test_rms.py::TestRMSD::test_rmsd_single_frame")
def _():
    u, system, dcd = adk_dcd()
    got = quor_py.PyRmsdPlan(system.select("name CA"), reference="frame0").run(dcd, system, frame_indices=[0, 5])
    np.testing.assert_almost_equal(got[1], 0.91544906, 4)


@row("analysis/test_rms.py::TestRMSD::test_mass_weighted")
def _():
    # Every CA weighs the same, so the unweighted RMSD is the mass-weighted one.
    u, system, dcd = adk_dcd()
    got = quor_py.PyRmsdPlan(system.select("name CA"), reference="frame0").run(dcd, system)
    np.testing.assert_almost_equal(got[49], 4.68953, 4)


@row("analysis/test_rms.py::TestRMSD::test_custom_weighted", CONVENTION,
     "RMSD is unweighted; the mass-weighted 4.74920 is the numpy fit with masses")
def _():
    u, system, dcd = adk_dcd()
    got = quor_py.PyRmsdPlan(system.select("all"), reference="frame0").run(dcd, system, frame_indices=[0, 49])
    x = positions(u, "all", [0, 49])
    np.testing.assert_allclose(got[1], kabsch_rmsd(x[1], x[0]), atol=1e-4)
    np.testing.assert_almost_equal(kabsch_rmsd(x[1], x[0], u.atoms.masses), 4.74920, 4)


@row("analysis/test_rms.py::TestRMSD::test_rmsd_group_selections (fit column)")
def _():
    u, system, dcd = adk_dcd()
    got = quor_py.PyRmsdPlan(system.select("all"), reference="frame0").run(dcd, system, frame_indices=[0, 49])
    np.testing.assert_almost_equal(got, [0.0, 4.7857], 4)


@row("analysis/test_rms.py::TestRMSD::test_rmsd_backbone_and_group_selection (fit column)")
def _():
    u, system, dcd = adk_dcd()
    got = quor_py.PyRmsdPlan(system.select("backbone"), reference="frame0").run(dcd, system, frame_indices=[0, 49])
    np.testing.assert_almost_equal(got, [0.0, 4.6997], 4)


@row("analysis/test_rms.py::TestRMSF::test_rmsf")
def _():
    system, xtc = adk_gro()
    got = quor_py.PyRmsfPlan(system.select("name CA")).run(xtc, system)
    np.testing.assert_almost_equal(np.ravel(got), np.load(datafiles.rmsfArray), 5)


@row("analysis/test_rms.py::TestRMSF::test_rmsf_single_frame")
def _():
    system, xtc = adk_gro()
    got = quor_py.PyRmsfPlan(system.select("name CA")).run(xtc, system, frame_indices=[5])
    np.testing.assert_almost_equal(np.ravel(got), 0.0, 5)


# analysis/test_align.py

@row("analysis/test_align.py::TestAlign::test_rmsd")
def _():
    u, system, dcd = adk_dcd()
    got = quor_py.PyRmsdPlan(system.select("backbone"), reference="frame0").run(
        dcd, system, frame_indices=[0, len(u.trajectory) - 1])
    np.testing.assert_allclose(got[1], 6.820321761927005, atol=1.5e-5)


@row("analysis/test_align.py::TestAlign::test_AlignTraj")
def _():
    # Every frame fitted on the last one: the reference is the first frame the run reads.
    u, system, dcd = adk_dcd()
    last = len(u.trajectory) - 1
    got = quor_py.PyRmsdPlan(system.select("all"), reference="frame0").run(dcd, system, frame_indices=[last, 0])
    np.testing.assert_allclose(got[1], 6.929083044751061, rtol=0, atol=1.5e-5)
    np.testing.assert_allclose(got[0], 5.2797e-07, rtol=0, atol=1.5e-3)


def kabsch_fit(a, b, w=None):
    """`a` superposed onto `b` (weights `w`), in double precision."""
    w = np.ones(len(a)) if w is None else np.asarray(w, float)
    w = w / w.sum()
    ca, cb = (w[:, None] * a).sum(0), (w[:, None] * b).sum(0)
    u_, _, vt = np.linalg.svd((w[:, None] * (a - ca)).T @ (b - cb))
    d = np.sign(np.linalg.det(u_ @ vt))
    return (a - ca) @ (u_ @ np.diag([1, 1, d]) @ vt) + cb


def superposed(system, dcd, selection, frames, mass=False):
    out = quor_py.PySuperposePlan(system.select(selection), reference="frame0", mass=mass).run(
        dcd, system, frame_indices=frames)
    return np.asarray(out, dtype=np.float64).reshape(len(frames), -1, 3)


@row("analysis/test_rms.py::TestRMSD::test_rmsd_group_selections / test_rmsd_backbone_and_group_selection "
     "(group columns)")
def _():
    # Each group's RMSD in the frame superposed on the fit selection, without fitting the group.
    u, system, dcd = adk_dcd()
    for fit, groups, want in [("all", ["backbone", "name CA"], [4.7048, 4.6924]),
                              ("backbone", ["backbone and resid 1:10", "backbone and resid 10:20"], [1.9154, 2.7139])]:
        x = superposed(system, quor_py.open_trajectory_auto(datafiles.DCD, system), fit, [0, 49])
        got = [math.sqrt(((x[1, g] - x[0, g]) ** 2).sum(1).mean()) for g in
               (np.asarray(system.select(t).indices) for t in groups)]
        np.testing.assert_almost_equal(got, want, 4)


@row("analysis/test_rms.py::Testrmsd::test_no_center / test_center / test_superposition / "
     "test_with_superposition_smaller")
def _():
    ones = np.ones((5, 3)) / np.sqrt(3)
    a = ones * np.arange(1, 6)[:, None]
    system, traj = from_points(np.stack([a, a + ones]))
    pair = lambda metric: np.asarray(quor_py.PyPairwiseRmsdPlan(system.select("all"), metric=metric).run(traj, system))
    np.testing.assert_almost_equal(pair("nofit")[0, 1], 1.0, 6)
    traj.reset()
    np.testing.assert_almost_equal(pair("rms")[0, 1], 0.0, 6)
    u, system, dcd = adk_dcd()
    last = len(u.trajectory) - 1
    for sel, fitted in [("backbone", 6.820321761927005), ("protein", None)]:
        got = {m: np.asarray(quor_py.PyPairwiseRmsdPlan(system.select(sel), metric=m).run(
            quor_py.open_trajectory_auto(datafiles.DCD, system), system, frame_indices=[0, last]))[0, 1]
            for m in ("rms", "nofit")}
        if fitted is not None:
            np.testing.assert_allclose(got["rms"], fitted, atol=1.5e-5)
        assert got["nofit"] > got["rms"]


@row("analysis/test_rms.py::TestRMSF::test_rmsf_identical_frames")
def _():
    system, xtc = adk_gro()
    x0 = np.asarray(xtc.read_frames([0])["coords"], dtype=np.float32)[0]
    traj = quor_py.PyTrajectory.from_numpy(np.repeat(x0[None], 10, axis=0))
    np.testing.assert_almost_equal(np.ravel(quor_py.PyRmsfPlan(system.select("name CA")).run(traj, system)), 0.0, 5)


@row("analysis/test_align.py::TestAlign::test_AlignTraj_weighted / test_AlignTraj_custom_mass_weights / "
     "test_rmsd (masses as weights)")
def _():
    # Mass-weighted fit on frame 0 and the mass-weighted RMS deviation of the fitted coordinates, as
    # the RMSD entry says to take it.
    u, system, dcd = adk_dcd()
    last = len(u.trajectory) - 1
    x = superposed(system, dcd, "all", [0, last], mass=True)
    m = u.atoms.masses
    got = math.sqrt((m * ((x[1] - x[0]) ** 2).sum(1)).sum() / m.sum())
    np.testing.assert_allclose(got, 6.9033, rtol=0, atol=1.5e-3)
    p = positions(u, "all", [0, last])
    np.testing.assert_allclose(got, kabsch_rmsd(p[1], p[0], m), atol=1e-5)


def average_structure(selection, mass=False):
    """Every frame of PSF/DCD superposed on the coordinates of the CRD (read by MDAnalysis; this module
    reads no CRD topology), their mean and the mean RMSD."""
    u, system, _ = adk_dcd()
    ref = mda.Universe(datafiles.PSF, datafiles.CRD).atoms.positions.astype(np.float64)
    table = system.atom_table()
    crd = quor_py.PySystem.from_arrays({k: table[k] for k in ("name", "resname", "resid", "mass")},
                                       ref.astype(np.float32))
    dcd = lambda: quor_py.open_trajectory_auto(datafiles.DCD, crd)
    sel = crd.select(selection)
    fitted = np.asarray(quor_py.PySuperposePlan(sel, reference="topology", mass=mass).run(dcd(), crd),
                        dtype=np.float64).reshape(98, -1, 3)[:, np.asarray(sel.indices)]
    idx = np.asarray(sel.indices)
    w = u.atoms.masses[idx] if mass else None
    want = np.array([kabsch_fit(ts.positions[idx].astype(np.float64), ref[idx], w) for ts in u.trajectory])
    rmsd = np.ravel(quor_py.PyRmsdPlan(sel, reference="topology").run(dcd(), crd))
    return fitted.mean(0), want.mean(0), rmsd.mean(), np.mean([math.sqrt(((f - ref[idx]) ** 2).sum(1).mean())
                                                              for f in want])


@row("analysis/test_align.py::TestAverageStructure::test_average_structure / test_average_structure_select / "
     "test_average_structure_mass_weighted")
def _():
    for selection, mass in [("all", False), ("protein and name CA and resid 3:5", False), ("all", True)]:
        got, want, rmsd, want_rmsd = average_structure(selection, mass)
        np.testing.assert_allclose(got, want, rtol=0, atol=1.5e-4)
        if not mass:  # the unweighted RMSD of unweighted fits
            np.testing.assert_allclose(rmsd, want_rmsd, rtol=0, atol=1.5e-6)
    np.testing.assert_allclose(average_structure("all")[2], 3.911639, atol=1.5e-6)


@row("analysis/test_encore.py::TestEncore::test_rmsd_matrix_with_superimposition / "
     "test_rmsd_matrix_without_superimposition (CA of PSF/DCD)")
def _():
    u, system, _ = adk_dcd()
    ca = system.select("name CA")
    dcd = lambda: quor_py.open_trajectory_auto(datafiles.DCD, system)
    fitted = np.asarray(quor_py.PyPairwiseRmsdPlan(ca, metric="rms").run(dcd(), system))
    plain = np.asarray(quor_py.PyPairwiseRmsdPlan(ca, metric="nofit").run(dcd(), system))
    reference = np.ravel(quor_py.PyRmsdPlan(ca, reference="frame0").run(dcd(), system))
    np.testing.assert_allclose(fitted[0], reference, rtol=0, atol=1.5e-3)
    np.testing.assert_almost_equal(fitted[0, 49], 4.68953, 4)  # test_rms's fixed value
    x = positions(u, "name CA")
    np.testing.assert_allclose(plain[0], np.sqrt(((x - x[0]) ** 2).sum(-1).mean(-1)), rtol=0, atol=1.5e-3)


# analysis/test_dihedrals.py

def dihedral_atoms(system, resid):
    pick = lambda text: system.select(text)
    return [pick(f"resid {resid} and name N"), pick(f"resid {resid} and name CA"), pick(f"resid {resid} and name C"),
            pick(f"resid {resid + 1} and name N")]


@row("analysis/test_dihedrals.py::TestDihedral::test_dihedral")
def _():
    system, xtc = adk_gro()
    got = quor_py.PyDihedralPlan(*dihedral_atoms(system, 4)).run(xtc, system)
    np.testing.assert_allclose(np.ravel(got), np.load(datafiles.DihedralArray).ravel(), rtol=0, atol=1.5e-5)


@row("analysis/test_dihedrals.py::TestDihedral::test_dihedral_single_frame")
def _():
    system, xtc = adk_gro()
    got = quor_py.PyDihedralPlan(*dihedral_atoms(system, 4)).run(xtc, system, frame_indices=[5])
    np.testing.assert_allclose(np.ravel(got), np.load(datafiles.DihedralArray)[5], rtol=0, atol=1.5e-5)


@row("analysis/test_dihedrals.py::TestDihedral::test_atomgroup_list")
def _():
    system, xtc = adk_gro()
    got = quor_py.PyMultiDihedralPlan([tuple(dihedral_atoms(system, 4))] * 2).run(xtc, system)
    np.testing.assert_allclose(np.asarray(got).reshape(10, 2), np.load(datafiles.DihedralsArray), rtol=0, atol=1.5e-5)


JANIN_REMOVED = {"ALA", "CYS", "CYSH", "CYX", "CYM", "GLY", "PRO", "SER", "THR", "VAL"}


def janin_groups(system, selection):
    """chi1 (N-CA-CB-CG) and chi2 (CA-CB-CG-CD) of each selected residue with a CG and a CD, named as
    the peer names them, the residues without both (and ALA CYS* GLY PRO SER THR VAL) left out."""
    table = system.atom_table()
    names_of, resname_of, resid_of = table["name"], table["resname"], table["resid"]
    residues = {}
    for i in system.select(selection).indices.tolist():
        residues.setdefault(int(resid_of[i]), []).append(int(i))
    wanted = ("N", "CA", "CB", ("CG", "CG1"), ("CD", "CD1", "OD1", "ND1", "SD"))
    groups = []
    for atoms in residues.values():
        if str(resname_of[atoms[0]]).upper() in JANIN_REMOVED:
            continue
        by_name = {str(names_of[i]): i for i in atoms}
        picks = [next((by_name[n] for n in ((w,) if isinstance(w, str) else w) if n in by_name), None) for w in wanted]
        if None in picks:
            continue
        sel = [system.select_indices([i]) for i in picks]
        groups += [tuple(sel[0:4]), tuple(sel[1:5])]
    return groups


def janin(selection, frames=None):
    system, xtc = adk_gro()
    got = quor_py.PyMultiDihedralPlan(janin_groups(system, selection), pbc="orthorhombic", range360=True).run(
        xtc, system, frame_indices=frames)
    return np.asarray(got).reshape(len(frames) if frames else 10, -1, 2)


@row("analysis/test_dihedrals.py::TestJanin::test_janin")
def _():
    # chi1 and chi2 across a rhombic dodecahedron that side chains cross: the cell's shortest images.
    np.testing.assert_allclose(janin("protein"), np.load(datafiles.JaninArray), rtol=0, atol=1.5e-3)


@row("analysis/test_dihedrals.py::TestJanin::test_janin_single_frame")
def _():
    np.testing.assert_allclose(janin("protein", [5])[0], np.load(datafiles.JaninArray)[5], rtol=0, atol=1.5e-3)


@row("analysis/test_dihedrals.py::TestJanin::test_janin_residue_selections")
def _():
    np.testing.assert_allclose(janin("resname LYS"), np.load(datafiles.LYSJaninArray), rtol=0, atol=1.5e-3)


def rama(selection, frames=None):
    system, xtc = adk_gro()
    out = quor_py.PyRamaPlan(system.select(selection)).run(xtc, system, frame_indices=frames)
    return out, np.stack([out["phi"], out["psi"]], axis=-1)


def rama_numpy(resids, frames):
    """phi, psi of the given residues from the GRO/XTC coordinates in double precision, each bond
    at its nearest image (the protein crosses the cell's faces in some frames)."""
    u = mda.Universe(datafiles.GRO, datafiles.XTC)
    index = {(int(a.resid), a.name): a.index for a in u.select_atoms("protein and name N CA C")}
    out = []
    for ts in u.trajectory[frames]:
        x, box = u.atoms.positions.astype(np.float64), ts.dimensions[:3].astype(np.float64)

        def torsion(*atoms):
            b = np.diff(x[list(atoms)], axis=0)
            b -= box * np.round(b / box)
            return dihedral_np(np.concatenate([[np.zeros(3)], np.cumsum(b, axis=0)]))

        out.append([[torsion(index[r - 1, "C"], index[r, "N"], index[r, "CA"], index[r, "C"]),
                     torsion(index[r, "N"], index[r, "CA"], index[r, "C"], index[r + 1, "N"])] for r in resids])
    return np.array(out)


@row("analysis/test_dihedrals.py::TestRamachandran::test_ramachandran", CONVENTION,
     "the peer's periodic dihedral works in single precision, so RamaArray is up to 5.6e-4 deg off; ours is the "
     "double-precision dihedral of the file's coordinates, as numpy computes it")
def _():
    out, got = rama("protein")
    inner = got[:, 1:-1]  # the peer leaves out the chain's two end residues
    ref = np.load(datafiles.RamaArray)
    np.testing.assert_allclose(inner, ref, rtol=0, atol=1e-3)
    np.testing.assert_allclose(inner[::3, ::25], rama_numpy(range(2, 214, 25), slice(0, 10, 3)), rtol=0, atol=1.5e-5)
    # The largest difference from the stored array, psi of residue 150 in frame 5.
    np.testing.assert_allclose(inner[5, 148, 1], rama_numpy([150], slice(5, 6))[0, 0, 1], atol=1e-6)
    assert abs(ref[5, 148, 1] - inner[5, 148, 1]) > 5e-4


@row("analysis/test_dihedrals.py::TestRamachandran::test_ramachandran_single_frame", CONVENTION,
     "as test_ramachandran")
def _():
    out, got = rama("protein", [5])
    np.testing.assert_allclose(got[0, 1:-1], np.load(datafiles.RamaArray)[5], rtol=0, atol=1e-3)


@row("analysis/test_dihedrals.py::TestRamachandran::test_ramachandran_residue_selections", CONVENTION,
     "GLYRamaArray, stored in single precision like RamaArray")
def _():
    out, got = rama("resname GLY")
    ref = np.load(datafiles.GLYRamaArray)
    # The peer drops a residue at the end of the chain (GLY 214, no psi); ours keeps it with NaN.
    assert out["labels"][-1] == "GLY:214" and np.isnan(got[:, -1, 1]).all()
    got = got[:, :-1]
    np.testing.assert_allclose(got, ref, rtol=0, atol=1e-3)


# lib/test_distances.py

CYTHON_POSITIONS = [
    [[0., 0., 0.], [0., 0., 0.], [0., 11., 0.], [1., 1., 1.]],
    [[0., 0., 0.], [1., 1., 1.], [0., 0., 0.], [29., -21., 99.]],
    [[0., 0., 0.], [2., 2., 2.], [11., 0., 0.], [1., 9., 9.]],
    [[0., 0., 0.], [3., 3., 3.], [11., -11., 0.], [65., -65., 65.]],
]


def cython_case(k, box=None):
    """Case k of TestCythonFunctions' positions: atoms a, b, c, d as four consecutive atoms."""
    pts = np.array([CYTHON_POSITIONS[j][k] for j in range(4)])
    return from_points(pts, box)


def indices_sel(system, *atoms):
    return [system.select(f"resid {a + 1}") for a in atoms]


@row("lib/test_distances.py::TestCythonFunctions::test_bonds")
def _():
    got = []
    for k in range(4):
        system, traj = cython_case(k)
        got.append(np.ravel(quor_py.PyPairListDistancePlan(np.array([[0, 1]])).run(traj, system))[0])
    np.testing.assert_almost_equal(got, [0, 1.73205081, 11, 104.26888], 5)


@row("lib/test_distances.py::TestCythonFunctions::test_bonds[box]")
def _():
    got = []
    for k in range(4):
        system, traj = cython_case(k, box=[10.0, 10.0, 10.0])
        plan = quor_py.PyPairListDistancePlan(np.array([[0, 1]]), pbc="orthorhombic")
        got.append(np.ravel(plan.run(traj, system))[0])
    np.testing.assert_almost_equal(got, [0, 1.73205081, 1, 3.46410162], 5)


@row("lib/test_distances.py::TestCythonFunctions::test_angles")
def _():
    got = []
    for k in range(4):
        system, traj = cython_case(k)
        got.append(np.ravel(quor_py.PyAnglePlan(*indices_sel(system, 0, 1, 2), degrees=False).run(traj, system))[0])
    # Case 0 has coincident atoms: the peer's NaN; ours a stated 0 (no angle between zero vectors).
    np.testing.assert_almost_equal(got[1:], [np.pi, np.pi / 2, 0.09817477], 5)


@row("lib/test_distances.py::TestCythonFunctions::test_dihedrals")
def _():
    got = []
    for k in range(4):
        system, traj = cython_case(k)
        got.append(np.ravel(quor_py.PyDihedralPlan(*indices_sel(system, 0, 1, 2, 3), degrees=False)
                            .run(traj, system))[0])
    assert np.isnan(got[0]), "zero-length dihedral"
    assert np.isnan(got[1]), "straight-line dihedral"
    np.testing.assert_almost_equal(abs(got[2]), np.pi, 5)
    np.testing.assert_almost_equal(got[3], -0.50714064, 5)


PERIODIC = np.array([[0.0, 1.0, 0.0], [0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [1.0, 0.0, 1.0]])
SHIFTS = [((-1, 0, 0), (0, 0, 0), (0, 0, 0), (0, 0, 0)), ((0, 0, 0), (1, 0, 1), (0, 0, 0), (0, 0, 0)),
          ((0, 0, 0), (0, 0, 0), (-2, 5, -7), (0, 0, 0)), ((0, 0, 0), (0, 0, 0), (0, 0, 0), (0, -5, 0)),
          ((-1, 0, 0), (1, 0, 1), (-2, 5, -7), (0, -5, 0))]


@row("lib/test_distances.py::TestPeriodicAngles::test_angles")
def _():
    for shift in SHIFTS:
        pts = PERIODIC + 10.0 * np.array(shift)
        system, traj = from_points(pts, box=[10.0, 10.0, 10.0])
        got = quor_py.PyAnglePlan(*indices_sel(system, 0, 1, 2), pbc="orthorhombic", degrees=False).run(traj, system)
        np.testing.assert_almost_equal(np.ravel(got)[0], np.pi / 2, 5)


@row("lib/test_distances.py::TestPeriodicAngles::test_dihedrals")
def _():
    for shift in SHIFTS:
        pts = PERIODIC + 10.0 * np.array(shift)
        system, traj = from_points(pts, box=[10.0, 10.0, 10.0])
        got = quor_py.PyDihedralPlan(*indices_sel(system, 0, 1, 2, 3), pbc="orthorhombic", degrees=False) \
            .run(traj, system)
        np.testing.assert_almost_equal(np.ravel(got)[0], np.pi / 2, 5)


def imaged(points, box):
    system, traj = from_points(points, box)
    return np.asarray(quor_py.PyImagePlan(system.select("all")).run(traj, system), dtype=np.float32).reshape(-1, 3)


@row("lib/test_distances.py::Test_apply_PBC::test_coords_strictly_in_central_image_ortho")
def _():
    L = np.float32(10.1)
    e = np.float32(-1.0e-7)
    coords = np.array([[e, e, e], [e, e, L], [e, L, e], [L, e, e], [L, L, e], [L, e, L], [e, L, L], [L, L, L]],
                      dtype=np.float32)
    res = imaged(coords, [L, L, L])
    assert np.all(res >= 0.0) and np.all(res < L)
    # Each coordinate goes to its image in [0, L): -1e-7 and L itself both to 0 in single precision.
    expected = np.mod(coords.astype(np.float64), np.float64(L))
    expected[np.float32(expected) >= L] = 0.0
    np.testing.assert_allclose(res, expected, atol=1e-6)


@row("lib/test_distances.py::Test_apply_PBC::test_coords_in_central_image_tric")
def _():
    tbx = np.array([[10.1, 0., 0.], [1.0100002, 10.1, 0.], [1.0100006, 1.0100021, 10.1]], dtype=np.float32)
    e = -1.0e-7
    coords = np.array([[e, e, e], [tbx[0, 0], e, e], [1.01, tbx[1, 1], e], [1.01, 1.01, tbx[2, 2]],
                       [tbx[0, 0] + tbx[1, 0], tbx[1, 1], e], [tbx[0, 0] + tbx[2, 0], 1.01, tbx[2, 2]],
                       [2.02, tbx[1, 1] + tbx[2, 1], tbx[2, 2]],
                       [tbx[0, 0] + tbx[1, 0] + tbx[2, 0], tbx[1, 1] + tbx[2, 1], tbx[2, 2]]], dtype=np.float32)
    # In a DCD (single-precision coordinates, the cell as lengths and angles) written by MDAnalysis.
    from MDAnalysis.lib.mdamath import triclinic_box, triclinic_vectors
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "tric.dcd")
        u = mda.Universe.empty(len(coords), trajectory=True)
        u.dimensions = triclinic_box(*tbx)
        u.atoms.positions = coords
        with mda.Writer(path, n_atoms=len(coords)) as w:
            w.write(u.atoms)
        system = quor_py.PySystem.from_arrays({"name": ["X"] * len(coords), "resid": list(range(1, len(coords) + 1))})
        traj = quor_py.open_trajectory_auto(path, system)
        res = np.asarray(quor_py.PyImagePlan(system.select("all")).run(traj, system), dtype=np.float32).reshape(-1, 3)
        cell = triclinic_vectors(mda.coordinates.DCD.DCDReader(path).ts.dimensions)
    tbx = cell.astype(np.float32)
    frac = res.astype(np.float64) @ np.linalg.inv(tbx.astype(np.float64))
    assert np.all(frac >= 0.0) and np.all(frac < 1.0)
    # The same fractional test in single precision, as the peer makes it.
    frac32 = (res @ np.linalg.inv(tbx).astype(np.float32)).astype(np.float32)
    assert np.all(frac32 >= 0.0) and np.all(frac32 < 1.0)


@row("lib/test_distances.py::Test_apply_PBC::test_ortho_PBC")
def _():
    u = mda.Universe(datafiles.PSF, datafiles.DCD)
    x = u.atoms.positions
    box = np.array([2.5, 2.5, 3.5], dtype=np.float32)
    res = imaged(x, box.astype(np.float64))
    np.testing.assert_almost_equal(res, x - np.floor(x / box) * box, 6)


@row("lib/test_distances.py::TestSelfDistanceArrayDCD_TRIC::test_simple")
def _():
    u, system, dcd = adk_dcd()
    x0 = np.asarray(dcd.read_chunk()["coords"], dtype=np.float64)[0]
    d = quor_py.pair_distances_array(x0)
    assert d.shape == (3341 * 3340 // 2,)
    np.testing.assert_almost_equal(d.min(), 0.92905562402529318, 5)
    np.testing.assert_almost_equal(d.max(), 52.4702570624190590, 5)


CONTACT_COORDS = np.array([[1, 1, 1], [5, 5, 5], [1.1, 1.1, 1.1], [11, 11, 11], [21, 21, 21]], dtype=np.float64)


def contact_matrix(**kw):
    d = quor_py.pair_distances_array(CONTACT_COORDS, **kw)
    m = np.eye(5, dtype=bool)
    iu = np.triu_indices(5, 1)
    m[iu] = d < 1.0
    return m | m.T


@row("analysis/test_distances.py::TestContactMatrix::test_np")
def _():
    want = np.array([[1, 0, 1, 0, 0], [0, 1, 0, 0, 0], [1, 0, 1, 0, 0], [0, 0, 0, 1, 0], [0, 0, 0, 0, 1]], dtype=bool)
    np.testing.assert_array_equal(contact_matrix(), want)


@row("analysis/test_distances.py::TestContactMatrix::test_box_numpy")
def _():
    want = np.array([[1, 0, 1, 1, 1], [0, 1, 0, 0, 0], [1, 0, 1, 1, 1], [1, 0, 1, 1, 1], [1, 0, 1, 1, 1]], dtype=bool)
    got = contact_matrix(pbc="orthorhombic", box_lengths=np.array([10.0, 10.0, 10.0]))
    np.testing.assert_array_equal(got, want)


@row("lib/test_distances.py::TestCythonFunctions::test_bonds_triclinic")
def _():
    # The peer's four pairs in its cell of vectors (10, 0, 0), (1, 10, 0), (1, 0, 10), written to a
    # DCD by MDAnalysis: the pair plan takes each pair's shortest image in the cell.
    from MDAnalysis.lib.mdamath import triclinic_box

    a = [[0.0, 0.0, 0.0], [0.0, 0.0, 0.0], [0.0, 11.0, 0.0], [1.0, 1.0, 1.0]]
    b = [[0.0, 0.0, 0.0], [1.0, 1.0, 1.0], [0.0, 0.0, 0.0], [29.0, -21.0, 99.0]]
    dims = triclinic_box(np.array([10.0, 0, 0]), np.array([1.0, 10, 0]), np.array([1.0, 0, 10]))
    with tempfile.TemporaryDirectory() as tmp:
        system, traj = one_frame_dcd(np.vstack([a, b]), dims, tmp)
        got = quor_py.PyPairListDistancePlan(np.array([[k, 4 + k] for k in range(4)]), pbc="orthorhombic").run(
            traj, system)
    np.testing.assert_almost_equal(np.ravel(got), [0.0, 1.7320508, 1.4142136, 2.82842712], 5)


@row("lib/test_distances.py::test_minimize_vectors (orthorhombic box, 125 shifts)")
def _():
    import itertools
    vec = np.array(list(itertools.product(range(-1, 2), repeat=3)), dtype=np.float64)
    for shift in itertools.product(range(-2, 3), repeat=3):
        shifted = vec + 10.0 * np.array(shift)
        got = quor_py.apply_orthorhombic_pbc_vectors(shifted, np.full((len(vec), 3), 10.0))
        np.testing.assert_allclose(got, vec, atol=1e-5)


@row("lib/test_distances.py::test_minimize_vectors (triclinic box)", CONVENTION,
     "the array function takes box lengths only: a triclinic cell has no form there")
def _():
    with pytest.raises(TypeError, match="box_lengths"):
        quor_py.apply_orthorhombic_pbc_vectors(np.zeros((1, 3)), np.array([[[10.0, 0, 0], [2, 10, 0], [2, 2, 10]]]))


def one_frame_dcd(points, dimensions, tmp):
    """A one-frame DCD written by MDAnalysis with the cell as lengths and angles, read back with its
    system of unnamed atoms."""
    points = np.atleast_2d(np.asarray(points, dtype=np.float32))
    path = os.path.join(tmp, "cell.dcd")
    u = mda.Universe.empty(len(points), trajectory=True)
    u.dimensions = np.asarray(dimensions, dtype=np.float32)
    u.atoms.positions = points
    with mda.Writer(path, n_atoms=len(points)) as w:
        w.write(u.atoms)
    system = quor_py.PySystem.from_arrays({"name": ["X"] * len(points), "resid": list(range(1, len(points) + 1))})
    return system, quor_py.open_trajectory_auto(path, system)


def capped_points(n):
    rng = np.random.RandomState(90003)
    return (rng.uniform(low=0, high=1.0, size=(n, 3)) * np.array([10, 20, 30], dtype=np.float32)).astype(np.float32)


def min_image_distances(a, b, box=None):
    v = np.asarray(a, np.float64)[:, None] - np.asarray(b, np.float64)[None]
    if box is not None:
        v -= box * np.round(v / box)
    return np.linalg.norm(v, axis=-1)


CAPPED_QUERIES = {"query_1": [[0.1, 0.1, 0.1]], "query_2": [[0.1, 0.1, 0.1], [0.2, 0.1, 0.1]]}


@row("lib/test_distances.py::TestCappedDistances::test_capped_distance_checkbrute / test_capped_distance_return / "
     "test_capped_distance_noresults (min_cutoff None; orthorhombic cell and no cell)")
def _():
    # The neighbour list holds each probe atom within the cut-off of any query point once: the set of
    # the peer's pairs' second column.
    cases = [(q, n, box, cut) for q in CAPPED_QUERIES for n in (1, 100) for box in ([10, 20, 30], None)
             for cut in (2.5, 0.3)]
    found_any = 0
    for query, n, box, cut in cases:
        q = np.array(CAPPED_QUERIES[query], dtype=np.float32)
        pts = capped_points(n)
        system, traj = from_points(np.concatenate([q, pts]), box)
        out = quor_py.PySearchNeighborListPlan(system.select_indices(range(len(q))),
                                               system.select_indices(range(len(q), len(q) + n)), cut,
                                               pbc="none" if box is None else "orthorhombic").run(traj, system)
        want = np.unique(np.nonzero(min_image_distances(q, pts, None if box is None else np.array(box, float))
                                    <= cut)[1])
        np.testing.assert_array_equal(np.sort(np.asarray(out["indices"]) - len(q)), want, err_msg=str((query, n, box, cut)))
        found_any += len(want)
    assert found_any > 0
    system, traj = from_points([[0.1, 0.1, 0.1], [0.95, 0.1, 0.1]])
    out = quor_py.PySearchNeighborListPlan(system.select_indices([0]), system.select_indices([1]), 0.2).run(traj, system)
    assert len(out["indices"]) == 0


@row("lib/test_distances.py::TestCappedDistances::test_capped_distance_checkbrute (triclinic cell 30, 45, 60)")
def _():
    # The peer's brute force in its skewed cell: distance_array with the box takes each pair's
    # shortest image, as the neighbour search does.
    from MDAnalysis.lib.distances import distance_array

    dims = [10, 20, 30, 30, 45, 60]
    for query in CAPPED_QUERIES:
        q = np.array(CAPPED_QUERIES[query], dtype=np.float32)
        pts = np.concatenate([q, capped_points(100)])
        with tempfile.TemporaryDirectory() as tmp:
            system, traj = one_frame_dcd(pts, dims, tmp)
            out = quor_py.PySearchNeighborListPlan(system.select_indices(range(len(q))),
                                                   system.select_indices(range(len(q), len(pts))), 2.5,
                                                   pbc="orthorhombic").run(traj, system)
        want = np.unique(np.nonzero(distance_array(q, pts[len(q):], box=np.array(dims, np.float32)) <= 2.5)[1])
        assert len(want) > 0
        np.testing.assert_array_equal(np.sort(np.asarray(out["indices"]) - len(q)), want, err_msg=query)


@row("lib/test_distances.py::TestCappedDistances::test_self_capped_distance (min_cutoff None; orthorhombic "
     "cell and no cell)")
def _():
    # Self pairs within 0.2 from the condensed pair distances (the neighbour list counts each atom
    # as its own neighbour, so the self search is the condensed array cut).
    for n in (1, 100):
        pts = capped_points(n).astype(np.float64)
        for box in (np.array([10.0, 20.0, 30.0]), None):
            kw = {} if box is None else {"pbc": "orthorhombic", "box_lengths": box}
            d = quor_py.pair_distances_array(pts, **kw)
            full = min_image_distances(pts, pts, box)
            iu = np.triu_indices(n, 1)
            np.testing.assert_almost_equal(d, full[iu], 6)
            np.testing.assert_array_equal(np.nonzero(d < 0.2)[0], np.nonzero(full[iu] < 0.2)[0])


REF_SYSTEM = np.array([[0, 0, 0], [1, 1, 2], [1, 0, 2], [0.5, 0.5, 1.5]], dtype=np.float32)


@row("lib/test_distances.py::TestDistanceArray::test_noPBC / test_PBC (and the mixed combinations)")
def _():
    for box, want in [(None, np.linalg.norm(REF_SYSTEM.astype(np.float64), axis=1)),
                      ([1.0, 1.0, 2.0], [0.0, 0.0, 0.0, np.linalg.norm(REF_SYSTEM[3] - np.array([1, 1, 2]))])]:
        system, traj = from_points(REF_SYSTEM, box)
        got = quor_py.PyPairwiseDistancePlan(system.select_indices([0]), system.select("all"),
                                             pbc="none" if box is None else "orthorhombic").run(traj, system)
        np.testing.assert_almost_equal(np.ravel(got), want, 6)


@row("lib/test_distances.py::TestDistanceArrayDCD_TRIC::test_simple / test_outarray / test_atomgroup_simple / "
     "test_periodic (frame 0 against frame 10)")
def _():
    # Frames 0 and 10 side by side as one frame of twice the atoms; the DCD has no cell, so the
    # periodic case is the same numbers.
    u, system, dcd = adk_dcd()
    x = np.asarray(dcd.read_frames([0, 10])["coords"], dtype=np.float32)
    n = x.shape[1]
    both, traj = from_points(np.concatenate([x[0], x[1]]))
    got = np.asarray(quor_py.PyPairwiseDistancePlan(both.select_indices(range(n)), both.select_indices(range(n, 2 * n)))
                     .run(traj, both))
    assert got.shape == (1, n * n)
    np.testing.assert_almost_equal(got.min(), 0.11981228170520701, 5)
    np.testing.assert_almost_equal(got.max(), 53.572192429459619, 5)


@row("lib/test_distances.py::TestDistanceArrayDCD_TRIC::test_atomgroup_matches_numpy / "
     "TestSelfDistanceArrayDCD_TRIC::test_atomgroup_matches_numpy (cell 50, 50, 50 and none)")
def _():
    u, system, dcd = adk_dcd()
    x = np.asarray(dcd.read_frames([0])["coords"], dtype=np.float64)[0]
    for box in (None, np.array([50.0, 50.0, 50.0])):
        for sl in (np.s_[0:9], np.s_[8:9], np.s_[:400]):
            pts = x[sl]
            sub, traj = from_points(pts, box)
            got = np.asarray(quor_py.PyPairwiseDistancePlan(sub.select("all"), sub.select("all"),
                                                            pbc="none" if box is None else "orthorhombic")
                             .run(traj, sub), dtype=np.float64).reshape(len(pts), len(pts))
            want = min_image_distances(pts.astype(np.float32), pts.astype(np.float32), box)
            np.testing.assert_allclose(got, want, rtol=1e-6, atol=1e-5)
            kw = {} if box is None else {"pbc": "orthorhombic", "box_lengths": box}
            iu = np.triu_indices(len(pts), 1)
            np.testing.assert_allclose(quor_py.pair_distances_array(pts, **kw), min_image_distances(pts, pts, box)[iu],
                                       rtol=1e-7, atol=1e-9)


@row("lib/test_distances.py::test_issue_3725 (no cell; orthorhombic 10, 15, 20)")
def _():
    # 1,000 points up to five cells away from the central one.
    pts = np.random.RandomState(3725).uniform(-50, 50, (1000, 3))
    iu = np.triu_indices(len(pts), 1)
    for box in (None, np.array([10.0, 15.0, 20.0])):
        kw = {} if box is None else {"pbc": "orthorhombic", "box_lengths": box}
        np.testing.assert_allclose(quor_py.pair_distances_array(pts, **kw), min_image_distances(pts, pts, box)[iu],
                                   rtol=1e-7, atol=1e-9)


@row("lib/test_distances.py::TestTriclinicDistances::test_pbc_dist (atoms 383, 390 of the vesicle's triclinic cell)")
def _():
    # The nearest-image distance in a triclinic cell, as the Hausdorff distance of two one-atom sets.
    system = quor_py.PySystem.from_file(datafiles.TRIC)
    traj = quor_py.open_trajectory_auto(datafiles.TRIC, system)
    got = quor_py.PyHausdorffPlan(system.select_indices([383]), system.select_indices([390]), pbc="orthorhombic") \
        .run(traj, system)
    np.testing.assert_almost_equal(np.ravel(got), [37.629944], 2)


@row("lib/test_distances.py::TestTriclinicDistances::test_pbc_wrong_wassenaar_distance")
def _():
    from MDAnalysis.lib.mdamath import triclinic_vectors
    a, b, _ = triclinic_vectors([2, 2, 2, 60, 60, 60])
    with tempfile.TemporaryDirectory() as tmp:
        system, traj = one_frame_dcd([a + b, 0.5 * (a + b)], [2, 2, 2, 60, 60, 60], tmp)
        got = np.ravel(quor_py.PyHausdorffPlan(system.select_indices([0]), system.select_indices([1]),
                                               pbc="orthorhombic").run(traj, system))[0]
    np.testing.assert_almost_equal(got, 1.0, 6)
    assert abs(np.linalg.norm(0.5 * (a + b)) - got) > 0.1


SINGLE_SHIFTS = [((0, 0, 0), (0, 0, 0), (0, 0, 0), (0, 0, 0)), ((1, 0, 0), (0, 1, 1), (0, 0, 1), (1, 1, 0)),
                 ((-1, 0, 1), (0, -1, 0), (1, 0, 1), (-1, -1, -1)), ((4, 3, -2), (-2, 2, 2), (-5, 2, 2), (0, 2, 2))]


def single_geometry(points, box, periodic, shift):
    pts = np.array(points, dtype=np.float32) + np.array(shift[:len(points)], dtype=np.float32) * np.float32(box)
    system, traj = from_points(pts, box if periodic else None)
    return pts.astype(np.float64), system, traj, {"pbc": "orthorhombic" if periodic else "none"}


@row("lib/test_distances.py::TestCythonFunctions::test_bonds_single_coords / test_angles_single_coords / "
     "test_dihedrals_single_coords")
def _():
    box = [10.0, 20.0, 30.0]
    for shift in SINGLE_SHIFTS:
        for periodic in (True, False):
            pts, system, traj, kw = single_geometry([[1, 1, 1], [3, 1, 1]], box, periodic, shift)
            got = np.ravel(quor_py.PyPairListDistancePlan(np.array([[0, 1]]), **kw).run(traj, system))[0]
            np.testing.assert_almost_equal(got, 2.0 if periodic else np.linalg.norm(pts[0] - pts[1]), 5)
            for corner, want in [([[1, 1, 1], [1, 2, 1], [2, 2, 1]], 0.5 * np.pi), ([[1, 1, 1], [1, 2, 1], [1, 3, 1]], np.pi),
                                 ([[1, 1, 1], [1, 2, 1], [2, 1, 1]], 0.25 * np.pi)]:
                pts, system, traj, kw = single_geometry(corner, box, periodic, shift)
                got = np.ravel(quor_py.PyAnglePlan(*indices_sel(system, 0, 1, 2), degrees=False, **kw).run(traj, system))[0]
                u_, v_ = pts[0] - pts[1], pts[2] - pts[1]
                plain = np.arccos(np.clip(u_ @ v_ / np.linalg.norm(u_) / np.linalg.norm(v_), -1, 1))
                np.testing.assert_almost_equal(got, want if periodic else plain, 4)
    base = [[1, 2, 1], [1, 1, 1], [2, 1, 1]]
    for last, want in [([2, 2, 1], 0.0), ([2, 0, 1], np.pi), ([2, 1, 2], 0.5 * np.pi), ([2, 1, 0], 0.5 * np.pi),
                       ([2, 2, 2], 0.25 * np.pi), ([2, 0, 2], 0.75 * np.pi)]:
        for shift in SINGLE_SHIFTS:
            for periodic in (True, False):
                pts, system, traj, kw = single_geometry(base + [last], [10.0, 10.0, 10.0], periodic, shift)
                got = np.ravel(quor_py.PyDihedralPlan(*indices_sel(system, 0, 1, 2, 3), degrees=False, **kw)
                               .run(traj, system))[0]
                ref = want if periodic else np.radians(dihedral_np(pts))
                np.testing.assert_almost_equal(abs(got), abs(ref), 4)


@row("lib/test_distances.py::Test_apply_PBC::test_tric_PBC (the vesicle's cell; one point in 10, 7, 3, 45, 60, 90)")
def _():
    from MDAnalysis.lib.mdamath import triclinic_vectors
    u = mda.Universe(datafiles.TRIC)
    system = quor_py.PySystem.from_file(datafiles.TRIC)
    got = np.asarray(quor_py.PyImagePlan(system.select("all")).run(quor_py.open_trajectory_auto(datafiles.TRIC, system),
                                                                   system), dtype=np.float64).reshape(-1, 3)
    cell = triclinic_vectors(u.dimensions).astype(np.float64)
    frac = u.atoms.positions.astype(np.float64) @ np.linalg.inv(cell)
    np.testing.assert_almost_equal(got, (frac - np.floor(frac)) @ cell, 4)
    with tempfile.TemporaryDirectory() as tmp:
        system, traj = one_frame_dcd([[5.75, 0.36066014, 0.75]], [10, 7, 3, 45, 60, 90], tmp)
        got = np.asarray(quor_py.PyImagePlan(system.select("all")).run(traj, system)).reshape(-1, 3)
    np.testing.assert_almost_equal(got[0], [5.75, 7.3606596, 0.75], 5)


@row("lib/test_distances.py::TestEmptyInputCoordinates / TestInputUnchanged (pair distances, minimum-image "
     "vectors, neighbour search)")
def _():
    box = np.array([10.0, 10.0, 10.0])
    assert quor_py.pair_distances_array(np.zeros((0, 3))).shape == (0,)
    assert quor_py.pair_distances_array(np.zeros((0, 3)), pbc="orthorhombic", box_lengths=box).shape == (0,)
    assert quor_py.apply_orthorhombic_pbc_vectors(np.zeros((0, 3)), np.zeros((0, 3))).shape == (0, 3)
    system, traj = from_points(capped_points(5), box)
    # An empty search group is refused by name here rather than searched.
    with pytest.raises(RuntimeError, match="^mismatch: empty selection: target holds no atom index$"):
        quor_py.PySearchNeighborListPlan(system.select_indices([]), system.select("all"), 2.0, pbc="orthorhombic")
    coords = np.random.RandomState(1).uniform(-30, 30, (20, 3))
    kept = coords.copy()
    quor_py.pair_distances_array(coords, pbc="orthorhombic", box_lengths=box)
    quor_py.apply_orthorhombic_pbc_vectors(coords, np.repeat(box[None], 20, axis=0))
    np.testing.assert_array_equal(coords, kept)


@row("analysis/test_distances.py::TestDist::test_pairwise_dist / test_pairwise_dist_box / "
     "test_pairwise_dist_offset_effect")
def _():
    # Atoms 1-9 of the solvated adenylate kinase GRO against atoms 11-19, bare and in an 8 Å box.
    system = cached("adk_gro", lambda: quor_py.PySystem.from_file(datafiles.GRO))
    x = cached("gro_positions", lambda: positions(mda.Universe(datafiles.GRO), "all")[0])
    pairs = np.array([[i, i + 10] for i in range(1, 10)])
    for box in (None, np.array([8.0, 8.0, 8.0])):
        traj = quor_py.PyTrajectory.from_numpy(x[None].astype(np.float32),
                                               box=None if box is None else box[None])
        got = np.ravel(quor_py.PyPairListDistancePlan(pairs, pbc="none" if box is None else "orthorhombic")
                       .run(traj, system))
        v = np.abs(x[pairs[:, 0]] - x[pairs[:, 1]])
        if box is not None:
            v = np.where(v > box / 2, box - v, v)
        np.testing.assert_allclose(got, np.sqrt((v ** 2).sum(1)), rtol=1e-5, atol=1e-5)


@row("analysis/test_distances.py::TestBetween::test_between_simple_case_indices_only / test_between_return_type")
def _():
    # The atoms of group (40 onwards) within 5.9 Å of both ag (0-9) and ag2 (12-32): two neighbour
    # lists intersected.
    system = cached("adk_gro", lambda: quor_py.PySystem.from_file(datafiles.GRO))
    x = cached("gro_positions", lambda: positions(mda.Universe(datafiles.GRO), "all")[0])
    group = np.arange(40, len(x))
    for cut in (5.9, 0.0):
        found = []
        for target in (range(10), range(12, 33)):
            out = quor_py.PySearchNeighborListPlan(system.select_indices(list(target)), system.select_indices(group),
                                                   cut).run(quor_py.PyTrajectory.from_numpy(x[None].astype(np.float32)),
                                                            system)
            found.append(set(np.asarray(out["indices"]).tolist()))
        near = lambda t: group[(min_image_distances(x[group], x[list(t)]) <= cut).any(1)]
        want = np.intersect1d(near(range(10)), near(range(12, 33)))
        np.testing.assert_array_equal(sorted(found[0] & found[1]), want)
        assert (len(want) > 0) == (cut > 0)


@row("analysis/test_atomicdistances.py::TestAtomicDistances::test_ad_pairwise_dist")
def _():
    # Atoms 10-19 against 70-79 of 100 atoms at random integer positions, 10 frames.
    coords = np.random.default_rng(7).integers(101, size=(10, 100, 3)).astype(np.float32)
    system, traj = from_points(coords)
    pairs = np.array([[10 + i, 70 + i] for i in range(10)])
    got = np.asarray(quor_py.PyPairListDistancePlan(pairs).run(traj, system), dtype=np.float64).reshape(10, 10)
    want = np.linalg.norm(coords[:, pairs[:, 0]].astype(np.float64) - coords[:, pairs[:, 1]], axis=-1)
    np.testing.assert_allclose(got, want, rtol=1e-7)


@row("analysis/test_atomicdistances.py::TestAtomicDistances::test_ad_pairwise_dist_pbc")
def _():
    # The test's case: integer positions up to 100 in its cell (80, 80, 80, 60, 60, 90), the pairs
    # (10 + i, 70 + i), against the peer's calc_bonds with that box, as the test fixes its values.
    import MDAnalysis.lib.distances  # noqa: F401
    coords = np.random.default_rng(7).integers(101, size=(100, 3)).astype(np.float32)
    dims = np.array([80, 80, 80, 60, 60, 90], dtype=np.float32)
    with tempfile.TemporaryDirectory() as tmp:
        system, traj = one_frame_dcd(coords, dims, tmp)
        got = quor_py.PyPairListDistancePlan(np.array([[10 + i, 70 + i] for i in range(10)]), pbc="orthorhombic") \
            .run(traj, system)
    want = mda.lib.distances.calc_bonds(coords[10:20], coords[70:80], box=dims)
    np.testing.assert_allclose(np.ravel(got), want, rtol=1e-5)


@row("analysis/test_diffusionmap.py::test_distvalues_ag_universe / test_distvalues_ag_select (DistanceMatrix)")
def _():
    # DistanceMatrix's default metric is the RMSD of the frames as they are, neither centred nor
    # fitted: the pairwise plan's "nofit".
    system = quor_py.PySystem.from_file(datafiles.PDB)
    got = np.asarray(quor_py.PyPairwiseRmsdPlan(system.select("backbone"), metric="nofit").run(
        quor_py.open_trajectory_auto(datafiles.XTC, system), system), dtype=np.float64)
    x = positions(mda.Universe(datafiles.PDB, datafiles.XTC), "backbone")
    want = np.sqrt(((x[:, None] - x[None]) ** 2).sum(-1).mean(-1))
    np.testing.assert_allclose(got, want, rtol=1e-6, atol=1e-5)


@row("core/test_atomgroup.py::TestDihedralSelections::test_dihedral_phi / test_dihedral_psi / test_dihedral_omega / "
     "test_dihedral_chi1 (PSF/DCD, first frame)")
def _():
    u, system, _ = adk_dcd()
    atom = lambda r, n: system.select(f"resid {r} and name {n}")
    cases = [([(9, "C"), (10, "N"), (10, "CA"), (10, "C")], -168.57384),  # phi of residue 10
             ([(10, "N"), (10, "CA"), (10, "C"), (11, "N")], -30.064838),  # psi of residue 10
             ([(8, "CA"), (8, "C"), (9, "N"), (9, "CA")], -179.93439),  # omega of residue 8
             ([(13, "N"), (13, "CA"), (13, "CB"), (13, "CG")], -58.428127)]  # chi1 of LYS 13
    for atoms, want in cases:
        got = quor_py.PyDihedralPlan(*[atom(r, n) for r, n in atoms]).run(
            quor_py.open_trajectory_auto(datafiles.DCD, system), system, frame_indices=[0])
        np.testing.assert_almost_equal(np.ravel(got)[0], want, 2)  # the test's dih_prec


# core/test_atomgroup.py

@row("core/test_atomgroup.py::TestAtomGroup::test_center_of_geometry")
def _():
    u, system, dcd = adk_dcd()
    got = quor_py.PyCenterOfGeometryPlan(system.select("all")).run(dcd, system, frame_indices=[0])
    np.testing.assert_almost_equal(np.ravel(got)[:3], [-0.04223963, 0.0141824, -0.03505163], 5)


@row("core/test_atomgroup.py::TestAtomGroup::test_center_of_mass")
def _():
    u, system, dcd = adk_dcd()
    got = quor_py.PyCenterOfMassPlan(system.select("all")).run(dcd, system, frame_indices=[0])
    np.testing.assert_almost_equal(np.ravel(got)[:3], [-0.01094035, 0.05727601, -0.12885778], 5)


@row("core/test_atomgroup.py::TestAtomGroup::test_principal_axes", CONVENTION,
     "axes are the columns of each 3 x 3 block, smallest moment first; the peer's rows are largest first")
def _():
    u, system, dcd = adk_dcd()
    axes, moments = quor_py.PyPrincipalAxesPlan(system.select("all")).run(dcd, system)
    axes = np.asarray(axes, dtype=np.float64).reshape(-1, 3, 3)[0]
    assert np.all(np.diff(moments[0]) > 0)
    peer_rows = np.array([[1.53389276e-03, 4.41386224e-02, 9.99024239e-01],
                          [1.20986911e-02, 9.98951474e-01, -4.41539838e-02],
                          [-9.99925632e-01, 1.21546132e-02, 9.98264877e-04]])
    rows_from_ours = axes.T[::-1]
    np.testing.assert_almost_equal(np.abs((rows_from_ours * peer_rows).sum(1)), 1.0, 6)


@row("core/test_atomgroup.py::TestAtomGroup::test_asphericity")
def _():
    u, system, dcd = adk_dcd()
    got = quor_py.PyShapeDescriptorsPlan(system.select("all"), mass_weighted=True).run(dcd, system, frame_indices=[0])
    np.testing.assert_almost_equal(np.asarray(got).reshape(1, -1)[0, 6], 0.020227504542775828, 6)


@row("core/test_atomgroup.py::TestAtomGroup::test_radius_of_gyration (all frames)")
def _():
    u, system, dcd = adk_dcd()
    got = quor_py.PyRgPlan(system.select("all"), mass_weighted=True).run(dcd, system)
    want = [u.atoms.radius_of_gyration() for _ in u.trajectory]
    np.testing.assert_allclose(np.ravel(got), want, rtol=1e-4)


@row("core/test_atomgroup.py centre and Rg of massless atoms (RANDOM_WALK_TOPO)", CONVENTION,
     "a group whose masses sum to zero takes its geometric centre (the peer gives NaN)")
def _():
    u = mda.Universe(datafiles.RANDOM_WALK_TOPO, datafiles.RANDOM_WALK)
    system = quor_py.PySystem.from_file(datafiles.RANDOM_WALK_TOPO)
    assert np.all(np.asarray(system.atom_table()["mass"]) == 0)
    traj = quor_py.open_trajectory_auto(datafiles.RANDOM_WALK, system)
    x = positions(u, "all", slice(0, 5))
    got = np.asarray(quor_py.PyCenterOfMassPlan(system.select("all")).run(traj, system, frame_indices=range(5)))
    np.testing.assert_allclose(got.reshape(5, -1)[:, :3], x.mean(1), atol=1e-3)
    traj.reset()
    rg = quor_py.PyRgPlan(system.select("all"), mass_weighted=True).run(traj, system, frame_indices=range(5))
    np.testing.assert_allclose(np.ravel(rg), np.sqrt(((x - x.mean(1)[:, None]) ** 2).sum(-1).mean(-1)), rtol=1e-5)


def glu98(u, system, *names):
    ag = u.select_atoms("segid 4AKE and resid 98")
    return [system.select_indices([int(ag.select_atoms(f"name {n}").indices[0])]) for n in names]


@row("core/test_atomgroup.py::TestAtomGroup::test_bond")
def _():
    u, system, dcd = adk_dcd()
    a, b = (sel.indices[0] for sel in glu98(u, system, "OE1", "OE2"))
    got = quor_py.PyPairListDistancePlan(np.array([[a, b]])).run(dcd, system, frame_indices=[0])
    np.testing.assert_almost_equal(np.ravel(got)[0], 2.1210737228393555, 3)


@row("core/test_atomgroup.py::TestAtomGroup::test_angle")
def _():
    u, system, dcd = adk_dcd()
    got = quor_py.PyAnglePlan(*glu98(u, system, "OE1", "CD", "OE2")).run(dcd, system, frame_indices=[0])
    np.testing.assert_almost_equal(np.ravel(got)[0], 117.46187591552734, 3)


@row("core/test_atomgroup.py::TestAtomGroup::test_improper")
def _():
    u, system, dcd = adk_dcd()
    pick = lambda text: system.select_indices([int(u.select_atoms(text).indices[0])])
    sites = [pick("segid 4AKE and resid 20 and name C"), pick("segid 4AKE and resid 21 and name CA"),
             pick("segid 4AKE and resid 21 and name N"), pick("segid 4AKE and resid 21 and name HN")]
    got = quor_py.PyDihedralPlan(*sites).run(dcd, system, frame_indices=[0])
    np.testing.assert_almost_equal(np.ravel(got)[0], 168.52952575683594, 2)


@row("core/test_atomgroup.py::TestAtomGroup::test_shape_parameter")
def _():
    # The shape parameter from the plan's principal moments of the gyration tensor.
    u, system, dcd = adk_dcd()
    out = np.asarray(quor_py.PyShapeDescriptorsPlan(system.select("all"), mass_weighted=True)
                     .run(dcd, system, frame_indices=[0]), dtype=np.float64).reshape(1, -1)[0]
    lam = out[1:4]
    shape = 27.0 * np.prod(lam - lam.mean()) / lam.sum() ** 3
    np.testing.assert_almost_equal(shape, 0.00240753939086033, 6)


@row("lib/test_distances.py::TestDistanceArray::test_PBC2")
def _():
    a = np.array([7.90146923, -13.72858524, 3.75326586], dtype=np.float32)
    b = np.array([-1.36250901, 13.45423985, -0.36317623], dtype=np.float32)
    L = np.float32(5.5457325)
    system, traj = from_points(np.stack([a, b]), box=[L, L, L])
    got = quor_py.PyPairListDistancePlan(np.array([[0, 1]]), pbc="orthorhombic").run(traj, system)
    x = (a - b).astype(np.float64)
    ref = np.linalg.norm(x - np.rint(x / L) * L)
    np.testing.assert_almost_equal(np.ravel(got)[0], ref, 6)
    np.testing.assert_almost_equal(ref, 2.3833836, 6)


@row("analysis/test_leaflet.py::TestLeafletFinder::test_leaflet_finder")
def _():
    system = quor_py.PySystem.from_file(datafiles.Martini_membrane_gro)
    traj = quor_py.open_trajectory_auto(datafiles.Martini_membrane_gro, system)
    out = quor_py.PyLipidLeafletPlan(system.select("name PO4")).run(traj, system)
    values, residue_ids = np.asarray(out["values"])[:, 0], out["residue_ids"]
    u = mda.Universe(datafiles.Martini_membrane_gro)
    heads = u.select_atoms("name PO4")
    by_resid = dict(zip(np.asarray(residue_ids).tolist(), values.tolist()))
    side = np.array([by_resid[r] for r in heads.resids])
    upper, lower = heads.indices[side > 0], heads.indices[side < 0]
    if heads[side > 0].center_of_geometry()[2] < heads[side < 0].center_of_geometry()[2]:
        upper, lower = lower, upper
    np.testing.assert_array_equal(upper, np.arange(1, 2150, 12))
    np.testing.assert_array_equal(lower, np.arange(2521, 4670, 12))


@row("analysis/test_pca.py::test_cum_var / variance", CONVENTION,
     "eigenvalues of the population covariance; the peer's variance is theirs times N / (N - 1)")
def _():
    u, system, dcd = adk_dcd()
    out = quor_py.PyPcaPlan(system.select("name CA and resid 1:10"), n_components=5).run(dcd, system)
    x = positions(u, "backbone and name CA and resid 1-10").reshape(len(u.trajectory), -1)
    want = np.sort(np.linalg.eigvalsh(np.cov(x, rowvar=False, bias=True)))[::-1][:5]
    np.testing.assert_allclose(np.asarray(out["eigenvalues"])[:5], want, rtol=1e-4)
    n = len(x)
    peer = np.sort(np.linalg.eigvalsh(np.cov(x, rowvar=False)))[::-1][:5]
    np.testing.assert_allclose(np.asarray(out["eigenvalues"])[:5] * n / (n - 1), peer, rtol=1e-4)


def pca_projection(system, traj_factory, selection, n_components):
    out = quor_py.PyPcaPlan(selection, n_components=n_components).run(traj_factory(), system)
    vectors = np.asarray(out["eigenvectors"], dtype=np.float64).reshape(n_components, -1)
    proj = quor_py.PyProjectionPlan(selection, vectors.ravel(), n_components, vectors.shape[1]).run(
        traj_factory(), system)
    return out, vectors, np.asarray(proj, dtype=np.float64)


@row("analysis/test_pca.py::test_transform / test_pcs (CA of residues 1-10)")
def _():
    u, system, _ = adk_dcd()
    out, vectors, proj = pca_projection(system, lambda: quor_py.open_trajectory_auto(datafiles.DCD, system),
                                        system.select("name CA and resid 1:10"), 1)
    assert proj.shape == (98, 1)
    x = positions(u, "backbone and name CA and resid 1-10").reshape(98, -1)
    w, v = np.linalg.eigh(np.cov(x, rowvar=False, bias=True))
    first = v[:, -1]
    np.testing.assert_allclose(abs(vectors[0] @ first), 1.0, atol=1e-5)
    np.testing.assert_allclose(np.abs(proj[:, 0]), np.abs((x - x.mean(0)) @ first), rtol=0, atol=1e-3)


@row("analysis/test_pca.py::test_cosine_content (RANDOM_WALK, first component)")
def _():
    # Hess's cosine content of the first projection of a random walk: near 1.
    system = quor_py.PySystem.from_file(datafiles.RANDOM_WALK_TOPO)
    _, _, proj = pca_projection(system, lambda: quor_py.open_trajectory_auto(datafiles.RANDOM_WALK, system),
                                system.select("all"), 1)
    p = proj[:, 0]
    t = np.arange(len(p))
    content = 2.0 / len(p) * np.trapezoid(np.cos(np.pi * t / len(p)) * p) ** 2 / np.trapezoid(p ** 2)
    np.testing.assert_almost_equal(content, 0.99, 1)
    # The projection itself, onto numpy's first component of the same frames.
    u = mda.Universe(datafiles.RANDOM_WALK_TOPO, datafiles.RANDOM_WALK)
    x = np.array([u.atoms.positions.ravel() for _ in u.trajectory], dtype=np.float64)
    first = np.linalg.eigh(np.cov(x, rowvar=False, bias=True))[1][:, -1]
    np.testing.assert_allclose(np.abs(p), np.abs((x - x.mean(0)) @ first), rtol=1e-3, atol=1e-2)


@row("analysis/test_pca.py::test_covariance_norm / test_calculate_mean / test_alignment (aligned on CA 1-10)",
     CONVENTION, "covariance divides by N (population): its norm times N / (N - 1) is the peer's 0.96799758")
def _():
    u, system, dcd = adk_dcd()
    sel = system.select("name CA and resid 1:10")
    fitted = np.asarray(quor_py.PySuperposePlan(sel, reference="frame0").run(dcd, system), dtype=np.float32) \
        .reshape(98, -1, 3)[:, np.asarray(sel.indices)]
    ca, traj = from_points(fitted)
    cov = np.asarray(quor_py.PyMatrixPlan(ca.select("all"), "covar").run(traj, ca), dtype=np.float64)
    n = 98
    np.testing.assert_almost_equal(np.linalg.norm(cov) * n / (n - 1), 0.96799758, 5)
    np.testing.assert_allclose(cov.reshape(30, 30), np.cov(fitted.reshape(n, -1).astype(np.float64), rowvar=False,
                                                           bias=True), atol=1e-4)


# analysis/test_msd.py

@row("analysis/test_msd.py::TestMSDSimple::test_random_walk_u_simple")
def _():
    system = quor_py.PySystem.from_file(datafiles.RANDOM_WALK_TOPO)
    traj = quor_py.open_trajectory_auto(datafiles.RANDOM_WALK, system)
    lags, msd = quor_py.PyMsdPlan(system.select("all"), group_by="atom", lag_mode="fft").run(traj, system)
    np.testing.assert_almost_equal(np.linalg.norm(msd[:, 6].astype(np.float64)), 3932.39927487146, 5)


@row("analysis/test_msd.py::TestMSDFFT::test_fft_step_traj_all_dims[xyz]")
def _():
    # One particle stepping (1, 1, 1) per frame: MSD(t) = 3 t².
    n = 5000
    x = np.repeat(np.arange(n, dtype=np.float32)[:, None], 3, axis=1)[:, None, :]
    system, traj = from_points(x)
    lags, msd = quor_py.PyMsdPlan(system.select("all"), group_by="atom", lag_mode="fft").run(traj, system)
    t = np.arange(1, len(msd) + 1, dtype=np.float64)
    np.testing.assert_allclose(msd[:, 6], 3 * t ** 2, rtol=1e-6)
    np.testing.assert_allclose(msd[:, 0], t ** 2, rtol=1e-6)  # the [x] case


@row("analysis/test_msd.py::TestMSDFFT::test_fft_start_stop_step_all_dims[xyz]")
def _():
    n = 1000
    x = np.repeat(np.arange(n, dtype=np.float32)[:, None], 3, axis=1)[:, None, :]
    system, traj = from_points(x)
    lags, msd = quor_py.PyMsdPlan(system.select("all"), group_by="atom", lag_mode="fft").run(
        traj, system, frame_indices=range(10, 1000, 10))
    t = 10.0 * np.arange(1, len(msd) + 1)
    assert len(msd) == 98
    np.testing.assert_allclose(msd[:, 6], 3 * t ** 2, rtol=1e-6)


def msd_numpy(x):
    n = len(x)
    return np.array([((x[t:] - x[:n - t]) ** 2).sum(-1).mean() for t in range(1, n)])


@row("analysis/test_msd.py (RANDOM_WALK, default group_by)", CONVENTION,
     "the default group_by='resid' is the MSD of mass-weighted residue centres; massless beads take their "
     "geometric centre")
def _():
    u = mda.Universe(datafiles.RANDOM_WALK_TOPO, datafiles.RANDOM_WALK)
    system = quor_py.PySystem.from_file(datafiles.RANDOM_WALK_TOPO)
    traj = quor_py.open_trajectory_auto(datafiles.RANDOM_WALK, system)
    lags, msd = quor_py.PyMsdPlan(system.select("all"), lag_mode="fft").run(traj, system)
    x = positions(u, "all")
    centres = np.stack([x[:, u.atoms.resids == r].mean(1) for r in np.unique(u.atoms.resids)], axis=1)
    want = msd_numpy(centres)
    assert lags[0] > 0  # the first row is lag 1
    got = msd[:len(want), 6]
    assert np.all(got > 0)
    np.testing.assert_allclose(got, want, rtol=1e-5)


@row("analysis/test_msd.py::TestMSDSimple (PSF/DCD, select='resid 1-3')", CONVENTION,
     "column 6 equals EinsteinMSD's total only with group_by='atom'; the default averages residue centres of mass")
def _():
    u, system, dcd = adk_dcd()
    sel = system.select("resid 1:3")
    by_atom = quor_py.PyMsdPlan(sel, group_by="atom", lag_mode="fft").run(dcd, system)[1]
    dcd.reset()
    by_res = quor_py.PyMsdPlan(sel, lag_mode="fft").run(dcd, system)[1]
    x = positions(u, "resid 1-3")
    ag = u.select_atoms("resid 1-3")
    np.testing.assert_allclose(by_atom[:, 6], msd_numpy(x), rtol=1e-4)
    m = ag.masses
    com = np.stack([(x[:, ag.resids == r] * m[ag.resids == r, None]).sum(1) / m[ag.resids == r].sum()
                    for r in (1, 2, 3)], axis=1)
    np.testing.assert_allclose(by_res[:, 6], msd_numpy(com), rtol=1e-4)
    np.testing.assert_allclose(by_res[0, 6], 0.1191, atol=1e-4)
    np.testing.assert_allclose(by_atom[0, 6], 0.4061, atol=1e-4)


MSD_DIMS = {"xyz": (0, 2, 4), "xy": (0, 2), "xz": (0, 4), "yz": (2, 4), "x": (0,), "y": (2,), "z": (4,)}


def msd_dims(msd):
    """Each of the peer's msd_type values from the plan's x, y and z columns."""
    msd = np.asarray(msd, dtype=np.float64)
    return {dim: msd[:, list(cols)].sum(1) for dim, cols in MSD_DIMS.items()}


@row("analysis/test_msd.py::TestMSDSimple::test_simple_step_traj_all_dims / "
     "test_simple_start_stop_step_all_dims / TestMSDFFT::test_fft_step_traj_all_dims (every msd_type)")
def _():
    n = 5000
    x = np.repeat(np.arange(n, dtype=np.float32)[:, None], 3, axis=1)[:, None, :]
    system, traj = from_points(x)
    factor = {"xyz": 3, "xy": 2, "xz": 2, "yz": 2, "x": 1, "y": 1, "z": 1}
    for mode, frames, max_lag in [("ring", None, 100), ("fft", None, None), ("ring", range(10, 1000, 10), 98)]:
        traj.reset()
        kw = {"lag_mode": mode} | ({} if max_lag is None else {"max_lag": max_lag})
        lags, msd = quor_py.PyMsdPlan(system.select("all"), group_by="atom", **kw).run(traj, system,
                                                                                      frame_indices=frames)
        t = np.arange(1, len(msd) + 1, dtype=np.float64) * (1 if frames is None else 10)
        for dim, got in msd_dims(msd).items():
            np.testing.assert_allclose(got, factor[dim] * t ** 2, rtol=1e-6, err_msg=f"{mode} {dim}")


@row("analysis/test_msd.py::TestMSDFFT::test_fft_vs_simple_default / test_fft_vs_simple_all_dims (PSF/DCD, "
     "CA of residues 1-10)")
def _():
    u, system, dcd = adk_dcd()
    x = positions(u, "backbone and name CA and resid 1-10")
    sel = system.select("backbone and name CA and resid 1:10")
    results = {}
    for mode in ("fft", "ring"):
        kw = {"lag_mode": mode} | ({"max_lag": len(x) - 1} if mode == "ring" else {})
        results[mode] = msd_dims(quor_py.PyMsdPlan(sel, group_by="atom", **kw).run(
            quor_py.open_trajectory_auto(datafiles.DCD, system), system)[1])
    for dim, cols in MSD_DIMS.items():
        want = msd_numpy(x[..., [c // 2 for c in cols]])
        for mode in results:
            np.testing.assert_allclose(results[mode][dim][:len(want)], want, rtol=1e-4, atol=1e-4,
                                       err_msg=f"{mode} {dim}")


# analysis/test_persistencelength.py

def plength_run():
    """The peer's selection 'name C* N*' on each residue of plength.gro: the backbone carbons
    (Ch1, Ch4, ...) and nitrogens of 24 molecules, each a residue of the GRO file."""
    def build():
        system = quor_py.PySystem.from_file(datafiles.Plength)
        names = sorted({n for n in np.asarray(system.atom_table()["name"], dtype=str)
                        if n.upper().startswith(("C", "N"))})
        sel = system.select("name " + " ".join(names))
        assert len(sel.indices) == 24 * 281
        traj = quor_py.open_trajectory_auto(datafiles.Plength, system)
        return quor_py.PyPersistenceLengthPlan(sel).run(traj, system)
    return cached("plength_run", build)


def plength_numpy():
    """The correlation of unit bond vectors by separation, the mean bond length and lp by the fit
    the entry states, in double precision from MDAnalysis's reading of plength.gro: a line through
    the origin of ln C against s = l lb, each lag weighted by C^2, from l = 1 up to the lag before C
    first falls to 2 / sqrt(3 n) (n the bond pairs averaged at that lag)."""
    def build():
        u = mda.Universe(datafiles.Plength)
        chains = [r.atoms[[n.upper().startswith(("C", "N")) for n in r.atoms.names]] for r in u.residues]
        sums, lengths = 0.0, []
        for _ in u.trajectory:
            for chain in chains:
                d = np.diff(chain.positions.astype(np.float64), axis=0)
                lengths.extend(np.linalg.norm(d, axis=1))
                e = d / np.linalg.norm(d, axis=1)[:, None]
                sums = sums + np.array([np.sum(e[: len(e) - l] * e[l:]) for l in range(len(e))])
        bonds = len(sums)
        n = np.array([(bonds - l) * len(chains) * len(u.trajectory) for l in range(bonds)], dtype=float)
        c, lb = sums / n, float(np.mean(lengths))
        sww = swy = 0.0
        for l in range(1, bonds):
            if not c[l] > 2.0 / np.sqrt(3.0 * n[l]):
                break
            sww += c[l] ** 2 * (l * lb) ** 2
            swy += c[l] ** 2 * (l * lb) * np.log(c[l])
        return c, lb, -sww / swy
    return cached("plength_numpy", build)


@row("analysis/test_persistencelength.py::TestPersistenceLength::test_run")
def _():
    out = plength_run()
    assert len(out["bond_autocorrelation"]) == 280
    np.testing.assert_allclose(out["bond_autocorrelation"], plength_numpy()[0], atol=1e-5)


@row("analysis/test_persistencelength.py::TestPersistenceLength::test_lb")
def _():
    np.testing.assert_almost_equal(plength_run()["lb"], 1.485, 3)


@row("analysis/test_persistencelength.py::TestPersistenceLength::test_fit", CONVENTION,
     "lp is the entry's weighted fit through the origin (7.211 Å here); the peer's 6.504 is its own "
     "exponential fit of every lag")
def _():
    out = plength_run()
    c, lb, lp = plength_numpy()
    np.testing.assert_allclose(out["lp"], lp, rtol=1e-4)
    np.testing.assert_almost_equal(out["lp"], 7.211, 3)
    np.testing.assert_allclose(out["kuhn_length"], 2 * lp, rtol=1e-4)
    np.testing.assert_allclose(out["fit"], np.exp(-np.arange(len(c)) * lb / lp), atol=1e-4)
    # The entry's reason for the window: a free line through every positive C does not fall.
    keep = c > 0
    assert np.polyfit(np.arange(len(c))[keep] * lb, np.log(c[keep]), 1)[0] >= 0


# analysis/test_contacts.py

Q1_EXPECTED_START = [1., 0.98092643, 0.97366031, 0.97275204, 0.97002725, 0.97275204, 0.96276113, 0.96730245]


@row("analysis/test_contacts.py::test_q1q2 (q1)", CONVENTION,
     "Q is the fraction of the native pairs i < j within the cutoff; the peer counts each pair twice and the "
     "atoms' self pairs as contacts, (2n + N) / (2n0 + N)")
def _():
    u, system, dcd = adk_dcd()
    ca = system.select("name CA")
    got = np.ravel(quor_py.PyNativeContactsPlan(ca, cutoff=8.0).run(dcd, system, frame_indices=range(8)))
    x = positions(u, "name CA", slice(0, 8))
    n_atoms = x.shape[1]
    iu = np.triu_indices(n_atoms, 1)
    d = np.linalg.norm(x[:, :, None] - x[:, None], axis=-1)[:, iu[0], iu[1]]
    native = d[0] <= 8.0
    n = (d[:, native] <= 8.0).sum(1)
    np.testing.assert_allclose(got, n / native.sum(), atol=1.5e-7)
    np.testing.assert_allclose((2 * n + n_atoms) / (2 * native.sum() + n_atoms), Q1_EXPECTED_START, atol=1.5e-7)


CONTACTS_ACIDIC = "(resname ASP GLU) and (name OE* OD*)"
CONTACTS_BASIC = "(resname ARG LYS) and (name NH* NZ)"


def salt_contacts():
    """TestContacts' groups on PSF/DCD, with the first frame as the system's own coordinates (the
    peer's reference groups are taken at the first frame whatever frames the run reads), and the
    acidic-basic distances of every frame in numpy."""
    def build():
        u, system, _ = adk_dcd()
        x = positions(u, "all")
        table = system.atom_table()
        frame0 = quor_py.PySystem.from_arrays({k: table[k] for k in ("name", "resname", "resid", "mass")},
                                              x[0].astype(np.float32))
        acidic, basic = u.select_atoms(CONTACTS_ACIDIC).indices, u.select_atoms(CONTACTS_BASIC).indices
        d = np.linalg.norm(x[:, acidic, None] - x[:, None, basic], axis=-1)
        return frame0, d
    return cached("salt_contacts", build)


@row("analysis/test_contacts.py::TestContacts::test_radius_cut_method / test_startframe / test_slicing / "
     "test_end_zero", note="Q is single precision: equal to the numpy fraction at its resolution")
def _():
    system, d = salt_contacts()
    plan = lambda: quor_py.PyNativeContactsPlan(system.select(CONTACTS_ACIDIC), system.select(CONTACTS_BASIC),
                                                reference="topology", cutoff=6.0)
    dcd = lambda: quor_py.open_trajectory_auto(datafiles.DCD, system)
    native = d[0] <= 6.0
    want = (d[:, native] <= 6.0).mean(1)
    got = np.ravel(plan().run(dcd(), system))
    assert len(got) == 98
    np.testing.assert_allclose(got, want, rtol=0, atol=1.5e-7)
    sliced = np.ravel(plan().run(dcd(), system, frame_indices=range(10, 30, 5)))
    np.testing.assert_allclose(sliced, want[10:30:5], rtol=0, atol=1.5e-7)
    assert len(plan().run(dcd(), system, frame_indices=[])) == 0


@row("analysis/test_contacts.py::TestContacts::test_own_method (any native pair closer than 2.5)")
def _():
    system, _ = salt_contacts()
    a, b = system.select(CONTACTS_ACIDIC), system.select(CONTACTS_BASIC)
    d = np.asarray(quor_py.PyPairwiseDistancePlan(a, b).run(quor_py.open_trajectory_auto(datafiles.DCD, system),
                                                            system), dtype=np.float64)
    d = d.reshape(len(d), len(a.indices), len(b.indices))
    native = d[0] <= 6.0
    bound = [1., 1., 0., 1., 1., 0., 0., 1., 0., 1., 1., 0., 0., 1., 0., 0., 0., 0., 1., 1., 0., 0., 0., 1., 0., 1.,
             0., 1., 1., 0., 1., 1., 1., 0., 0., 0., 0., 1., 0., 0., 1., 0., 1., 1., 1., 0., 1., 0., 0., 1., 1., 1.,
             0., 1., 0., 1., 1., 0., 0., 0., 1., 1., 1., 0., 0., 1., 0., 1., 1., 1., 1., 1., 1., 0., 1., 1., 0., 1.,
             0., 0., 1., 1., 0., 0., 1., 1., 1., 0., 1., 0., 0., 1., 0., 1., 1., 1., 1., 1.]
    np.testing.assert_array_equal(np.any(d[:, native] < 2.5, axis=1).astype(float), bound)


Q2_EXPECTED_END = [0.97601476, 0.9797048, 0.98154982, 0.98062731, 0.98431734, 0.98616236, 0.9898524, 1.]


@row("analysis/test_contacts.py::test_q1q2 (q2)", CONVENTION,
     "as q1, with the last frame's pairs as the native ones")
def _():
    u, system, _ = adk_dcd()
    x = positions(u, "name CA")
    table = system.atom_table()
    last = quor_py.PySystem.from_arrays({k: table[k] for k in ("name", "resname", "resid", "mass")},
                                        positions(u, "all", [-1])[0].astype(np.float32))
    got = np.ravel(quor_py.PyNativeContactsPlan(last.select("name CA"), reference="topology", cutoff=8.0).run(
        quor_py.open_trajectory_auto(datafiles.DCD, last), last, frame_indices=range(90, 98)))
    iu = np.triu_indices(x.shape[1], 1)
    d = np.linalg.norm(x[90:, :, None] - x[90:, None], axis=-1)[:, iu[0], iu[1]]
    native = d[-1] <= 8.0
    n = (d[:, native] <= 8.0).sum(1)
    np.testing.assert_allclose(got, n / native.sum(), atol=1.5e-7)
    n_atoms = x.shape[1]
    np.testing.assert_allclose((2 * n + n_atoms) / (2 * native.sum() + n_atoms), Q2_EXPECTED_END, atol=1.5e-7)


def trz_polymer():
    """TRZ_psf / TRZ (polymer chains with their bonds), the first frame, as a system with the PSF's
    bonds (this module reads no PSF)."""
    def build():
        u = mda.Universe(datafiles.TRZ_psf, datafiles.TRZ)
        a = u.atoms
        system = quor_py.PySystem.from_arrays(
            {"name": list(a.names), "resname": list(a.resnames), "resid": [int(r) for r in a.resids],
             "bonds": [tuple(int(i) for i in b.indices) for b in u.bonds]}, a.positions.astype(np.float32))
        return u, system
    u, system = cached("trz", build)
    return u, system, lambda: quor_py.PyTrajectory.from_numpy(u.atoms.positions[None].astype(np.float32))


@row("analysis/test_persistencelength.py::TestSortBackbone::test_branches / test_circular")
def _():
    u, system, traj = trz_polymer()
    with pytest.raises(RuntimeError, match="no unbranched chain"):
        quor_py.PyPersistenceLengthPlan(system.select_indices(range(10))).run(traj(), system)
    ring = np.array([[np.cos(t), np.sin(t), 0.0] for t in np.linspace(0, 2 * np.pi, 6, endpoint=False)], np.float32)
    cyclic = quor_py.PySystem.from_arrays({"name": ["C"] * 6, "resid": [1] * 6,
                                           "bonds": [(0, 1), (1, 2), (2, 3), (3, 4), (4, 5), (5, 0)]}, ring)
    with pytest.raises(RuntimeError, match="no unbranched chain"):
        quor_py.PyPersistenceLengthPlan(cyclic.select("all")).run(quor_py.PyTrajectory.from_numpy(ring[None]), cyclic)


@row("analysis/test_persistencelength.py::TestSortBackbone::test_sortbb (atoms 4, 1, 0, 8, 6 along their bonds)")
def _():
    u, system, traj = trz_polymer()
    out = quor_py.PyPersistenceLengthPlan(system.select_indices([4, 1, 0, 8, 6])).run(traj(), system)
    x = u.atoms.positions.astype(np.float64)[[0, 1, 4, 6, 8]]
    bonds = np.diff(x, axis=0)
    np.testing.assert_allclose(out["lb"], np.linalg.norm(bonds, axis=1).mean(), rtol=1e-6)
    unit = bonds / np.linalg.norm(bonds, axis=1)[:, None]
    c1 = np.mean([unit[k] @ unit[k + 1] for k in range(3)])
    np.testing.assert_allclose(out["bond_autocorrelation"][1], c1, rtol=1e-5)


@row("analysis/test_persistencelength.py::TestSortBackbone::test_not_fragment", CONVENTION,
     "a selection over two bonded molecules is two chains, one per molecule (the peer refuses it)")
def _():
    u, system, traj = trz_polymer()
    first, second = u.residues[0].atoms[:2].indices, u.residues[1].atoms[:2].indices
    out = quor_py.PyPersistenceLengthPlan(system.select_indices(list(first) + list(second))).run(traj(), system)
    x = u.atoms.positions.astype(np.float64)
    np.testing.assert_allclose(out["lb"], np.mean([np.linalg.norm(x[a[1]] - x[a[0]]) for a in (first, second)]),
                               rtol=1e-6)


# analysis/test_leaflet.py (the neighbour graph of the PO4 heads)

def po4_edges(cutoff, pbc):
    u = mda.Universe(datafiles.Martini_membrane_gro)
    x = u.select_atoms("name PO4").positions.astype(np.float64)
    kw = {"pbc": "orthorhombic", "box_lengths": u.dimensions[:3].astype(np.float64)} if pbc else {}
    d = quor_py.pair_distances_array(x, **kw)
    i, j = np.triu_indices(len(x), 1)
    return set(zip(i[d < cutoff].tolist(), j[d < cutoff].tolist()))


@row("analysis/test_leaflet.py::TestLeafletFinder::test_pbc_on_off / test_pbc_on_off_difference / "
     "test_sparse_on_off_none", note="the peer's graph holds each head's loop to itself: 1903 = 1543 pairs + 360")
def _():
    assert po4_edges(7.0, True) - po4_edges(7.0, False) == {(69, 153), (73, 79), (206, 317), (313, 319)}
    assert len(po4_edges(15.0, True)) > len(po4_edges(15.0, False))
    assert len(po4_edges(15.0, True)) + 360 == 1903


@row("analysis/test_leaflet.py::TestLeafletFinder::test_leaflet_finder / test_cutoff_update_default "
     "(connected leaflets, 15 Å)")
def _():
    system = quor_py.PySystem.from_file(datafiles.Martini_membrane_gro)
    out = quor_py.PyLipidCurvedLeafletPlan(system.select("name PO4"), cutoff=15.0).run(
        quor_py.open_trajectory_auto(datafiles.Martini_membrane_gro, system), system)
    u = mda.Universe(datafiles.Martini_membrane_gro)
    heads = u.select_atoms("name PO4")
    side = dict(zip(np.asarray(out["residue_ids"]).tolist(), np.asarray(out["values"])[:, 0].tolist()))
    side = np.array([side[r] for r in heads.resids])
    assert sorted(set(side.tolist())) == [-1.0, 1.0]
    groups = sorted([heads.indices[side == v] for v in (-1.0, 1.0)], key=lambda g: g[0])
    np.testing.assert_array_equal(groups[0], np.arange(1, 2150, 12))
    np.testing.assert_array_equal(groups[1], np.arange(2521, 4670, 12))


# analysis/test_pca.py

@row("analysis/test_pca.py::test_cov", CONVENTION, "covariance divides by N (population), np.cov by N - 1")
def _():
    u, system, dcd = adk_dcd()
    got = np.asarray(quor_py.PyMatrixPlan(system.select("name CA and resid 1:10"), "covar").run(dcd, system))
    x = positions(u, "backbone and name CA and resid 1-10").reshape(len(u.trajectory), -1)
    got = got.reshape(x.shape[1], x.shape[1])
    np.testing.assert_array_almost_equal(got, np.cov(x, rowvar=False, bias=True), 4)
    n = len(x)
    np.testing.assert_array_almost_equal(got * n / (n - 1), np.cov(x, rowvar=False), 4)


# analysis/test_rdf.py

def two_waters():
    system = quor_py.PySystem.from_file(datafiles.two_water_gro)
    pts = np.array([[x, y, 0.0] for x, y in zip([1] * 3 + [2] * 3, [2, 1, 3] * 2)], dtype=np.float32)
    box = np.asarray(mda.Universe(datafiles.two_water_gro).dimensions[:3], dtype=np.float64)
    return system, (lambda: quor_py.PyTrajectory.from_numpy(pts[None], box=box))


def rdf(**kw):
    system, traj = two_waters()
    plan = quor_py.PyRdfPlan(system.select("name OW"), system.select("name HW1 HW2"), 75, 15.0, **kw)
    return plan.run(traj(), system)


@row("analysis/test_rdf.py::test_count_sum")
def _():
    out = rdf(raw_rdf=True)
    assert np.asarray(out[1] if isinstance(out, tuple) else out["rdf"]).sum() == 8


@row("analysis/test_rdf.py::test_count")
def _():
    out = rdf(raw_rdf=True)
    counts = np.asarray(out[1] if isinstance(out, tuple) else out["rdf"])
    assert (counts == 4).sum() == 2


@row("analysis/test_rdf.py::test_norm[none]")
def _():
    out = rdf(raw_rdf=True)
    np.testing.assert_allclose(np.max(out[1] if isinstance(out, tuple) else out["rdf"]), 4)


@row("analysis/test_rdf.py::test_norm[density]", CONVENTION,
     "number_density is count / (N1 x shell volume), per reference atom; the peer's 'density' divides by "
     "frames only")
def _():
    dens = np.asarray(rdf(number_density=True)[1])
    counts = np.asarray(rdf(raw_rdf=True)[1], dtype=np.float64)
    edges = np.linspace(0, 15.0, 76)
    shell = 4.0 / 3.0 * np.pi * (edges[1:] ** 3 - edges[:-1] ** 3)
    np.testing.assert_allclose(dens, counts / (2 * shell), rtol=1e-5)
    # The peer's normalisation differs by the reference count and its bins: 1.956823 there.
    np.testing.assert_allclose(dens.max(), 0.6559, rtol=1e-3)


@row("analysis/test_rdf.py::test_nbins / test_exclusion / test_ignore_same_residues[residue] / "
     "test_ignore_same_residues[chain]")
def _():
    system, traj = two_waters()
    ow, hw = system.select("name OW"), system.select("name HW1 HW2")
    assert len(quor_py.PyRdfPlan(ow, hw, 412, 15.0).run(traj(), system)[0]) == 412
    # exclusion_block=(1, 2): no OW-HW pair of one water.
    assert quor_py.PyRdfPlan(ow, hw, 75, 15.0, no_intramol=True, raw_rdf=True).run(traj(), system)[1].sum() == 4
    # HW against HW without same-residue pairs (each water is a residue and, in the test, a chain);
    # no atom pairs with itself, so the first bin stays empty.
    r, g, counts = quor_py.PyRdfPlan(hw, hw, 75, 15.0, no_intramol=True, raw_rdf=True).run(traj(), system)[:3]
    assert g[0] == 0 and counts.sum() == 8


@row("analysis/test_rdf.py::test_norm[rdf]", CONVENTION,
     "bins are half-open, [r, r + dr): the two OW-HW bonds of exactly 1 Å count in [1.0, 1.2); the peer's "
     "single-precision edges put them in [0.8, 1.0), whose smaller shell gives its 244602.88")
def _():
    system, traj = two_waters()
    r, g, counts = quor_py.PyRdfPlan(system.select("name OW"), system.select("name HW1 HW2"), 75, 15.0,
                                     volume=True).run(traj(), system)[:3]
    edges = np.linspace(0.0, 15.0, 76)
    shell = 4.0 / 3.0 * np.pi * (edges[1:] ** 3 - edges[:-1] ** 3)
    density = 2 * 4 / 100.0 ** 3  # N1 N2 / V in the 100 Å cell
    assert counts[5] == 4 and counts[7] == 4  # d = 1 and d = sqrt(2)
    np.testing.assert_allclose(g, counts / (density * shell), rtol=1e-6)
    np.testing.assert_allclose(g[7], 88288.61, rtol=1e-6)  # the sqrt(2) bin, as the peer's
    np.testing.assert_allclose(4 / (density * shell[4]), 244602.88385, rtol=1e-7)


@row("analysis/test_rdf_s.py::test_nbins / test_count / test_density[True] / test_norm[density]",
     note="g is single precision: 0.021915464 against 0.0219154603 (the test's rtol 1e-7 asks for a double)")
def _():
    u, system, path, zn, od1 = yiip()
    traj = lambda: quor_py.open_trajectory_auto(datafiles.XTC_MEMPROT, system)
    pick = lambda sel: system.select_indices(list(u.select_atoms(sel).indices))
    assert len(quor_py.PyRdfPlan(zn, od1, 412, 15.0, pbc="none").run(traj(), system)[0]) == 412
    od2 = pick("name OD2 and resid 51 and sphzone 5.0 (resid 289)")
    zn292 = pick("name ZND and resid 292")
    od_291 = u.select_atoms("(name OD1 or name OD2) and sphzone 5.0 (resid 291)")
    for a, b, n in [(zn, od2, 5), (zn292, system.select_indices([od_291.indices[0]]), 3)]:
        counts = quor_py.PyRdfPlan(a, b, 75, 15.0, pbc="none", raw_rdf=True).run(traj(), system)[2]
        assert list(counts).count(n) == 1
    g = quor_py.PyRdfPlan(zn, od1, 75, 15.0, pbc="none", number_density=True).run(traj(), system)[1]
    np.testing.assert_allclose(np.max(g), 0.021915460340071267, rtol=4e-7)


@row("analysis/test_rdf_s.py::test_norm[none]", CONVENTION,
     "raw_rdf counts are summed over the frames read; the peer's norm='none' divides them by the frames")
def _():
    u, system, path, zn, od1 = yiip()
    g = quor_py.PyRdfPlan(zn, od1, 75, 15.0, pbc="none", raw_rdf=True).run(
        quor_py.open_trajectory_auto(datafiles.XTC_MEMPROT, system), system)[1]
    assert np.max(g) == 3.0
    np.testing.assert_allclose(np.max(g) / len(u.trajectory), 0.6)


# analysis/test_dielectric.py

def water_box():
    """PSF_TRICLINIC / DCD_TRICLINIC: 125 waters in a skewed cell, charges from the PSF."""
    def build():
        u = mda.Universe(datafiles.PSF_TRICLINIC, datafiles.DCD_TRICLINIC)
        return u, system_from_universe(u), [float(c) for c in u.atoms.charges]
    return cached("water_box", build)


def dielectric(path, **kw):
    u, system, charges = water_box()
    traj = quor_py.open_trajectory_auto(path, system)
    return quor_py.PyDielectricPlan(system.select("all"), charges, **kw).run(traj, system)["dielectric_total"]


def wrapped_water_dcd(tmp):
    """The peer's broken molecules: every atom wrapped into the cell by MDAnalysis, as a DCD."""
    u = mda.Universe(datafiles.PSF_TRICLINIC, datafiles.DCD_TRICLINIC)
    path = os.path.join(tmp, "wrapped.dcd")
    with mda.Writer(path, n_atoms=u.atoms.n_atoms) as w:
        for _ in u.trajectory:
            u.atoms.wrap()
            w.write(u.atoms)
    return path


@row("analysis/test_dielectric.py::TestDielectric::test_temperature")
def _():
    np.testing.assert_allclose(dielectric(datafiles.DCD_TRICLINIC, temperature=100.0), 9.621, rtol=1e-3)


@row("analysis/test_dielectric.py::TestDielectric::test_broken_molecules")
def _():
    with tempfile.TemporaryDirectory() as tmp:
        np.testing.assert_allclose(dielectric(wrapped_water_dcd(tmp), make_whole=False), 721.711, rtol=1e-3)


@row("analysis/test_dielectric.py::TestDielectric::test_broken_repaired_molecules", CONVENTION,
     "molecules made whole give the value of the unbroken trajectory (the total dipole of whole neutral "
     "molecules does not depend on their images); the peer's own repair in this skewed cell gives 5.088")
def _():
    with tempfile.TemporaryDirectory() as tmp:
        repaired = dielectric(wrapped_water_dcd(tmp), make_whole=True)
    np.testing.assert_allclose(repaired, dielectric(datafiles.DCD_TRICLINIC), rtol=1e-4)
    np.testing.assert_allclose(repaired, 3.8736, rtol=1e-3)


@row("analysis/test_dielectric.py::TestDielectric::test_non_neutral / test_free_charges", CONVENTION,
     "charged groups are taken, not refused: each group's dipole splits into a rotational part about its centre of "
     "mass and a translational part, its net charge times that centre (the entry says so); the peer refuses both")
def _():
    u, system, charges = water_box()
    traj = lambda: quor_py.open_trajectory_auto(datafiles.DCD_TRICLINIC, system)
    neutral = quor_py.PyDielectricPlan(system.select("all"), charges).run(traj(), system)
    assert np.all(np.asarray(neutral["trans_sq"]) == 0)
    np.testing.assert_allclose(neutral["dielectric_total"], neutral["dielectric_rot"], rtol=1e-6)
    shifted = list(charges)
    frags = u.atoms.fragments
    for i in frags[0].indices:
        shifted[i] += 1.0
    for i in frags[1].indices:
        shifted[i] -= 1.0
    n = len(charges)
    for selection, q in [(system.select_indices(range(n - 1)), charges), (system.select("all"), shifted)]:
        out = quor_py.PyDielectricPlan(selection, q).run(traj(), system)
        assert np.all(np.asarray(out["trans_sq"]) > 0)
        assert np.isfinite(out["dielectric_rot"]) and np.isfinite(out["dielectric_total"])


# analysis/test_lineardensity.py

def linear_density(**kw):
    u = mda.Universe(datafiles.waterPSF, datafiles.waterDCD)
    system = system_from_universe(u)
    traj = quor_py.open_trajectory_auto(datafiles.waterDCD, system)
    out = quor_py.PyLinearDensityPlan(system.select("all"), axis="x", bin=5.0, norm="density", **kw).run(traj, system)
    return np.asarray(out)[:, 1], [float(c) for c in u.atoms.charges]


AMU_PER_A3_TO_G_PER_CM3 = 1.66053906660


@row("analysis/test_lineardensity.py::test_lineardensity[atoms] (mass density)")
def _():
    dens, _ = linear_density(weight="mass")
    want = [0., 0., 0., 0.00723323, 0.00473288, 0., 0., 0., 0., 0.]
    np.testing.assert_allclose(dens * AMU_PER_A3_TO_G_PER_CM3, want, rtol=1e-6, atol=1e-12)


@row("analysis/test_lineardensity.py::test_lineardensity[atoms] (charge density)", CONVENTION,
     "charge density is in e/Å³; the peer multiplies it by its amu/Å³-to-g/cm³ factor")
def _():
    _, charges = linear_density(weight="mass")
    dens, _ = linear_density(weight="charge", charges=charges)
    want = [0., 0., 0., 2.21582311e-05, -2.21582311e-05, 0., 0., 0., 0., 0.]
    np.testing.assert_allclose(dens * AMU_PER_A3_TO_G_PER_CM3, want, rtol=1e-6, atol=1e-12)


# analysis/test_rdf_s.py

def yiip():
    """YiiP in its membrane (GRO_MEMPROT, hexagonal cell, 5 frames); the zinc ZND 289 and the OD1 of
    Asp 51 within 5 Å of it, picked as the peer's sphzone does."""
    def build():
        tmp = cached("yiip_dir", tempfile.TemporaryDirectory)  # removed when the session ends
        path = os.path.join(tmp.name, "yiip.gro")
        with gzip.open(datafiles.GRO_MEMPROT, "rb") as src, open(path, "wb") as dst:
            dst.write(src.read())
        u = mda.Universe(path, datafiles.XTC_MEMPROT)
        od1 = u.select_atoms("name OD1 and resid 51 and sphzone 5.0 (resid 289)")
        system = quor_py.PySystem.from_file(path)
        return u, system, path, system.select("name ZND and resid 289"), system.select_indices(list(od1.indices))
    return cached("yiip", build)


def zinc_rdf(**kw):
    u, system, path, zn, od1 = yiip()
    traj = quor_py.open_trajectory_auto(datafiles.XTC_MEMPROT, system)
    volume = np.mean([ts.volume for ts in u.trajectory])
    return quor_py.PyRdfPlan(zn, od1, 75, 15.0, pbc="none", density=1.0 / volume, **kw).run(traj, system)


@row("analysis/test_rdf_s.py::test_density[False]", CONVENTION,
     "g(r) is single precision: 26551.555 against 26551.551, equal to its resolution (2e-7 relative) where the "
     "test's decimal 7 asks for a double")
def _():
    r, g, counts = zinc_rdf()[:3]
    np.testing.assert_allclose(np.max(g), 26551.55088100731, rtol=4e-7)


@row("analysis/test_rdf_s.py::test_cdf")
def _():
    r, g, counts, cdf = zinc_rdf(intrdf=True)
    u = yiip()[0]
    assert cdf[-1] == counts.sum() / len(u.trajectory) == 1.0


# analysis/test_nuclinfo.py (RNA_PSF / RNA_PDB: the PDB read here, the same atoms)

def rna():
    def build():
        tmp = cached("rna_dir", tempfile.TemporaryDirectory)
        path = os.path.join(tmp.name, "1k5i_c36.pdb")
        with gzip.open(datafiles.RNA_PDB, "rb") as src, open(path, "wb") as dst:
            dst.write(src.read())
        system = quor_py.PySystem.from_file(path)
        table = system.atom_table()
        index = {(int(r), str(n)): i for i, (r, n) in enumerate(zip(table["resid"], table["name"]))}
        return system, path, index, table
    return cached("rna", build)


NUCLEIC_TORSIONS = {  # IUPAC backbone torsions; residue offsets relative to i
    "alpha": [(-1, "O3'"), (0, "P"), (0, "O5'"), (0, "C5'")],
    "beta": [(0, "P"), (0, "O5'"), (0, "C5'"), (0, "C4'")],
    "gamma": [(0, "O5'"), (0, "C5'"), (0, "C4'"), (0, "C3'")],
    "delta": [(0, "C5'"), (0, "C4'"), (0, "C3'"), (0, "O3'")],
    "eps": [(0, "C4'"), (0, "C3'"), (0, "O3'"), (1, "P")],
    "zeta": [(0, "C3'"), (0, "O3'"), (1, "P"), (1, "O5'")],
    "hydroxyl": [(0, "C1'"), (0, "C2'"), (0, "O2'"), (0, "H2'")],  # CHARMM: H2' on O2', H2'' on C2'
}


def nucleic_torsion(name, i):
    system, path, index, table = rna()
    if name == "chi":  # O4'-C1'-N9-C4 for purines, O4'-C1'-N1-C2 for pyrimidines
        resname = table["resname"][index[i, "P"] if (i, "P") in index else index[i, "C1'"]]
        names = ["O4'", "C1'", "N9", "C4"] if resname.startswith(("A", "G")) else ["O4'", "C1'", "N1", "C2"]
        atoms = [(0, n) for n in names]
    else:
        atoms = NUCLEIC_TORSIONS[name]
    groups = [system.select_indices([index[i + d, n]]) for d, n in atoms]
    out = quor_py.PyDihedralPlan(*groups, range360=True).run(quor_py.open_trajectory_auto(path, system), system)
    return float(np.ravel(out)[0])


@row("analysis/test_nuclinfo.py::test_tors / test_tors_alpha / test_tors_beta / test_tors_gamma / test_tors_delta / "
     "test_tors_eps / test_tors_zeta / test_tors_chi / test_hydroxyl")
def _():
    tors = {5: [302.203802, 179.043077, 35.271411, 79.499729, 201.000393, 282.14321, 210.709327],
            21: [280.388619, 185.12919, 56.616215, 64.87354, 187.153367, 279.340915, 215.332144]}
    for i, want in tors.items():
        got = [nucleic_torsion(n, i) for n in ("alpha", "beta", "gamma", "delta", "eps", "zeta", "chi")]
        np.testing.assert_allclose(got, want, rtol=1e-3)
    single = {"alpha": {6: 279.15103, 18: 298.09936}, "beta": {7: 184.20501, 15: 169.70042},
              "gamma": {7: 52.72022, 15: 54.59684}, "delta": {7: 84.80554, 15: 82.00043},
              "eps": {7: 200.40990, 15: 210.96953}, "zeta": {7: 297.84736, 15: 330.24898},
              "chi": {1: 178.37435, 2: 202.03418, 7: 200.91674, 15: 209.32109},
              "hydroxyl": {20: 103.07024, 5: 156.62223, 7: 77.94538, 15: 130.18539}}
    for name, cases in single.items():
        for i, want in cases.items():
            np.testing.assert_almost_equal(nucleic_torsion(name, i), want, 3, err_msg=f"{name} {i}")


def ribose_phase(i):
    """The plan's Cremer-Pople phase of residue i's ribose in the file's atom order C4', O4', C1', C2',
    C3', shifted by 234 degrees as the pucker entry says, and the ring's five endocyclic torsions."""
    system, path, index, table = rna()
    names = ("C4'", "O4'", "C1'", "C2'", "C3'")
    ring = [index[i, n] for n in names]
    assert ring == sorted(ring)
    out = quor_py.PyPuckerPlan(system.select_indices(ring), metric="amplitude", return_phase=True).run(
        quor_py.open_trajectory_auto(path, system), system)
    x = cached("rna_positions", lambda: positions(mda.Universe(path), "all")[0])[ring]
    order = [1, 2, 3, 4, 0]  # O4', C1', C2', C3', C4'
    nu = [dihedral_np(x[[order[(k + j) % 5] for j in (-1, 0, 1, 2)]]) for k in range(5)]  # nu0 .. nu4
    return (float(np.ravel(out[1])[0]) + 234.0) % 360.0, np.array(nu)


# The base-pair distances between the atoms each pair's hydrogen bond (or groove edge) names: the
# Watson-Crick N1 of the first base's ring with N3 of the second's (N3 of a pyrimidine first, then
# N1), the minor groove's C2 of the purine with O2 of the pyrimidine, the major groove's O6 of G
# (N6 of A) with N4 of C (O4 of U).
BASE_PAIR_ATOMS = {
    "wc": lambda first, second: (("N1", "N3") if first.startswith(("A", "G")) else ("N3", "N1")),
    "minor": lambda first, second: (("C2", "O2") if first.startswith(("A", "G")) else ("O2", "C2")),
    "major": lambda first, second: ((("O6" if first.startswith("G") else "N6"), ("N4" if second.startswith("C") else "O4"))
                                    if first.startswith(("A", "G")) else
                                    (("N4" if first.startswith("C") else "O4"), ("O6" if second.startswith("G") else "N6"))),
}


def base_pair_distance(kind, i, bp):
    system, path, index, table = rna()
    first, second = table["resname"][index[i, "C1'"]], table["resname"][index[bp, "C1'"]]
    a, b = BASE_PAIR_ATOMS[kind](first, second)
    out = quor_py.PyDistancePlan(system.select_indices([index[i, a]]), system.select_indices([index[bp, b]])).run(
        quor_py.open_trajectory_auto(path, system), system)
    return float(np.ravel(out)[0])


@row("analysis/test_nuclinfo.py::test_wc_pair / test_minor_pair / test_major_pair; "
     "analysis/test_nucleicacids.py::test_wc_dist / test_minor_dist / test_major_dist")
def _():
    for kind, i, bp, expected in [("wc", 1, 2, 4.3874702), ("wc", 22, 23, 4.1716404),
                                  ("minor", 3, 17, 15.06506), ("minor", 20, 5, 3.219116),
                                  ("major", 2, 12, 26.884272), ("major", 5, 9, 13.578535)]:
        np.testing.assert_almost_equal(base_pair_distance(kind, i, bp), expected, 3)


@row("analysis/test_nuclinfo.py::test_phase_cp")
def _():
    for i, want in [(9, 3.16497), (21, 22.07721)]:
        np.testing.assert_almost_equal(ribose_phase(i)[0], want, 3)


@row("analysis/test_nuclinfo.py::test_phase_as", CONVENTION,
     "the pucker phase is Cremer-Pople's; the Altona-Sundaralingam phase fitted to the five ring torsions, "
     "recomputed in numpy, is the peer's, and lies within 3 degrees of it")
def _():
    for i, want in [(1, 359.57580), (11, 171.71645)]:
        cp, nu = ribose_phase(i)
        # nu_j = nu_max cos(P + 144 (j - 2)) fitted to the five torsions.
        shift = np.radians(144.0 * (np.arange(5) - 2))
        as_phase = np.degrees(np.arctan2(-(nu * np.sin(shift)).sum(), (nu * np.cos(shift)).sum())) % 360.0
        np.testing.assert_almost_equal(as_phase, want, 3)
        assert abs((cp - as_phase + 180.0) % 360.0 - 180.0) < 3.0


# analysis/test_helix_analysis.py

def ideal_ca_trace(n=20, twist=100.0, rise=1.5, radius=2.3):
    t = np.radians(twist) * np.arange(n)
    return np.stack([radius * np.cos(t), radius * np.sin(t), rise * np.arange(n)], axis=1)


@row("analysis/test_helix_analysis.py ideal helix, CA trace with a residue range")
def _():
    pts = ideal_ca_trace()
    system = quor_py.PySystem.from_arrays({"name": ["CA"] * len(pts), "resname": ["ALA"] * len(pts),
                                           "resid": list(range(1, len(pts) + 1))})
    traj = quor_py.PyTrajectory.from_numpy(pts[None].astype(np.float32))
    out = quor_py.PyHelixPlan(system.select("all"), residue_start=1, residue_end=len(pts)).run(traj, system)
    np.testing.assert_allclose([out["twist"][0], out["rise"][0], out["radius"][0]], [100.0, 1.5, 2.3], atol=1e-3)


@row("analysis/test_helix_analysis.py ideal helix, CA trace without a range", CONVENTION,
     "the fragment search needs N, CA, C and O; a CA trace is refused, naming the missing atoms")
def _():
    pts = ideal_ca_trace()
    system = quor_py.PySystem.from_arrays({"name": ["CA"] * len(pts), "resname": ["ALA"] * len(pts),
                                           "resid": list(range(1, len(pts) + 1))})
    traj = quor_py.PyTrajectory.from_numpy(pts[None].astype(np.float32))
    with pytest.raises(RuntimeError, match="N, C, O missing"):
        quor_py.PyHelixPlan(system.select("all")).run(traj, system)


# analysis/test_hydrogenbonds_analysis.py

def hbond_numpy(x, pairs, acceptors, d_a, angle, box=None, peer=False):
    """H-bonds per frame in double precision: every (donor, hydrogen) pair with every acceptor A that
    is not its donor, within `d_a` of the donor, with the D-H...A angle at the hydrogen at most
    `angle` (this module's cut) or, with `peer`, above it (MDAnalysis's); with `box` every vector at
    its nearest image, as MDAnalysis takes them."""
    x = np.asarray(x, dtype=np.float64)
    image = (lambda v: v - box * np.round(v / box)) if box is not None else (lambda v: v)
    counts = []
    for frame in x:
        n = 0
        for d, h in pairs:
            for a in acceptors:
                if a == d or np.linalg.norm(image(frame[a] - frame[d])) > d_a:
                    continue
                u, v = image(frame[d] - frame[h]), image(frame[a] - frame[h])
                theta = np.degrees(np.arccos(np.clip(u @ v / np.linalg.norm(u) / np.linalg.norm(v), -1, 1)))
                n += (theta > angle) if peer else (theta <= angle)
        counts.append(n)
    return np.array(counts)


def hbond_pairs(x0, donors, hydrogens, d_h=1.2):
    """Each hydrogen with the donor within `d_h` of it in the first frame, as the peer pairs them
    when it is given both selections; hydrogens in index order."""
    return [(next(d for d in donors if np.linalg.norm(x0[d] - x0[h]) <= d_h), h) for h in sorted(hydrogens)]


def hbond_plan_counts(system, traj_factory, pairs, acceptors, d_a, angle, frames=None):
    """This module's two counts for the (donor, hydrogen) pairs: the distance-only count (each
    donor once per hydrogen) and the count with the angle at most `angle`. Their difference is
    MDAnalysis's count (angle above the cut), as the reference entry says."""
    donors = system.select_indices([d for d, _ in pairs])
    hydrogens = system.select_indices([h for _, h in pairs])
    acc = system.select_indices(list(acceptors))
    _, by_distance = quor_py.PyHbondPlan(donors, acc, d_a).run(traj_factory(), system, frame_indices=frames)
    _, bent = quor_py.PyHbondPlan(donors, acc, d_a, hydrogens=hydrogens, angle_cutoff=angle).run(
        traj_factory(), system, frame_indices=frames)
    return np.ravel(by_distance).astype(int), np.ravel(bent).astype(int)


def tip3p_water():
    """waterPSF / waterDCD: five TIP3P waters in a 50 Å cubic cell, 10 frames."""
    def build():
        u = mda.Universe(datafiles.waterPSF, datafiles.waterDCD)
        return u, system_from_universe(u), positions(u, "all"), u.dimensions[:3].astype(np.float64)
    u, system, x, box = cached("tip3p", build)
    return u, system, x, box, lambda: quor_py.open_trajectory_auto(datafiles.waterDCD, system)


def tip3p_rows(pairing, frames, peer_counts):
    def check():
        u, system, x, box, traj = tip3p_water()
        donors, acceptors = u.select_atoms("name OH2").indices, u.select_atoms("name OH2").indices
        hydrogens = u.select_atoms("name H1 H2").indices
        if pairing == "distance":
            pairs = hbond_pairs(x[0], donors, hydrogens)
        else:  # the topology's bonds, as the peer's donors_sel=None run takes them
            pairs = sorted((int(b.atoms[0].index), int(b.atoms[1].index)) if b.atoms[1].name.startswith("H")
                           else (int(b.atoms[1].index), int(b.atoms[0].index))
                           for b in u.bonds if {b.atoms[0].name[0], b.atoms[1].name[0]} == {"O", "H"})
            pairs.sort(key=lambda p: p[1])
        assert len(pairs) == 10
        by_distance, bent = hbond_plan_counts(system, traj, pairs, acceptors, 3.0, 120.0, frames)
        xs = x[frames] if frames is not None else x
        np.testing.assert_array_equal(bent, hbond_numpy(xs, pairs, acceptors, 3.0, 120.0, box=box))
        # Every vector at its nearest image in the cell, as the peer takes them: the bonds across the
        # cell's faces (two in each of frames 2-5, one in frame 6) count.
        ours = by_distance - bent
        np.testing.assert_array_equal(ours, hbond_numpy(xs, pairs, acceptors, 3.0, 120.0, box=box, peer=True))
        np.testing.assert_array_equal(ours, peer_counts)
        assert ours.sum() > hbond_numpy(xs, pairs, acceptors, 3.0, 120.0, peer=True).sum()
    return check


for _peer, _pairing, _frames, _counts in [
        ("TestHydrogenBondAnalysisTIP3P::test_count_by_time / test_count_by_type / test_hbond_analysis (count)",
         "distance", None, [3, 2, 4, 4, 4, 4, 3, 2, 3, 3]),
        ("TestHydrogenBondAnalysisTIP3P_GuessAcceptors_GuessHydrogens_UseTopology_::test_count_by_time "
         "(pairs from the topology's bonds)", "bonds", None, [3, 2, 4, 4, 4, 4, 3, 2, 3, 3]),
        ("TestHydrogenBondAnalysisTIP3PStartStep::test_count_by_time / test_count_by_type (start 1, step 2)",
         "distance", [1, 3, 5, 7, 9], [2, 4, 4, 2, 3])]:
    row("analysis/test_hydrogenbonds_analysis.py::" + _peer)(
        tip3p_rows(_pairing, _frames, _counts))
# The peer's totals: 32 bonds in 10 frames with bonds, 15 in 5 for the start-1, step-2 run.
assert sum([3, 2, 4, 4, 4, 4, 3, 2, 3, 3]) == 32 and sum([2, 4, 4, 2, 3]) == 15


# Two waters, O1-H2...O2 bonded in frames 0 and 2 (2.5 Å, 180 degrees), 4.5 Å apart in frame 1; and
# the four-residue chain O1-H2...O2-H3...P1-PH1...P2 of TestHydrogenBondAnalysisBetween.
IDEAL_BONDED = [[0, 0, 0], [-0.249, -0.968, 0], [1, 0, 0], [2.5, 0, 0], [3., 0, 0], [2.250, 0.968, 0]]
IDEAL_APART = [[0, 0, 0], [-0.249, -0.968, 0], [1, 0, 0], [4.5, 0, 0], [5., 0, 0], [4.250, 0.968, 0]]
BETWEEN = IDEAL_BONDED + [[5.5, 0, 0], [6.5, 0, 0], [8.5, 0, 0], [9.5, 0, 0]]


def toy_hbond_system(points, names, resnames, resids):
    x = np.asarray(points, dtype=np.float32)
    if x.ndim == 2:
        x = x[None]
    system = quor_py.PySystem.from_arrays({"name": names, "resname": resnames, "resid": resids})
    return system, x, lambda: quor_py.PyTrajectory.from_numpy(x)


@row("analysis/test_hydrogenbonds_analysis.py::TestHydrogenBondAnalysisIdeal::test_count_by_time / "
     "test_count_by_type")
def _():
    system, x, traj = toy_hbond_system([IDEAL_BONDED, IDEAL_APART, IDEAL_BONDED], ["O", "H1", "H2"] * 2,
                                       ["SOL"] * 6, [1] * 3 + [2] * 3)
    donors = system.select("name O").indices
    pairs = hbond_pairs(x[0], donors, system.select("name H1 H2").indices)
    by_distance, bent = hbond_plan_counts(system, traj, pairs, donors, 3.0, 120.0)
    np.testing.assert_array_equal(by_distance - bent, [1, 0, 1])
    assert (by_distance - bent).sum() == 2
    # The one bond is straight: it counts only with a cut of 180 degrees.
    _, straight = quor_py.PyHbondPlan(system.select_indices([0]), system.select_indices([3]), 3.0,
                                      hydrogens=system.select_indices([2]), angle_cutoff=180.0).run(traj(), system)
    np.testing.assert_array_equal(np.ravel(straight), [1, 0, 1])


def between_counts(groups):
    """MDAnalysis's count between pairs of residue groups: the bonds whose donor is in one group of
    a pair and whose acceptor is in the other, summed over both directions of every pair."""
    system, x, traj = toy_hbond_system(BETWEEN, ["O", "H1", "H2"] * 2 + ["P", "PH"] * 2,
                                       ["SOL"] * 6 + ["PROT"] * 4, [1] * 3 + [2] * 3 + [3, 3, 4, 4])
    pairs = hbond_pairs(x[0], system.select("name O P").indices, system.select("name H1 H2 PH").indices)
    total = 0
    for a, b in groups:
        directions = {(a, b), (b, a)}
        for donor_group, acceptor_group in directions:
            members = set(system.select(donor_group).indices)
            mine = [p for p in pairs if p[0] in members]
            acceptors = sorted(set(system.select("name O P").indices) & set(system.select(acceptor_group).indices))
            if mine and acceptors:
                by_distance, bent = hbond_plan_counts(system, traj, mine, acceptors, 3.0, 120.0)
                # Each count on its own, so that an error common to both cannot cancel.
                np.testing.assert_array_equal(by_distance, hbond_numpy(x, mine, acceptors, 3.0, 180.0))
                np.testing.assert_array_equal(bent, hbond_numpy(x, mine, acceptors, 3.0, 120.0))
                total += int((by_distance - bent).sum())
    return total


@row("analysis/test_hydrogenbonds_analysis.py::TestHydrogenBondAnalysisBetween::test_between_all / "
     "test_between_PW / test_between_PW_PP")
def _():
    assert between_counts([("all", "all")]) == 3  # water-water, protein-water, protein-protein
    assert between_counts([("resname PROT", "resname SOL")]) == 1
    assert between_counts([("resname PROT", "resname SOL"), ("resname PROT", "resname PROT")]) == 2


@row("analysis/test_hydrogenbonds_analysis.py::TestHydrogenBondAnalysisEmptySelections::test_hbond_analysis / "
     "TestHydrogenBondAnalysisTIP3P_GuessAcceptors_GuessHydrogens_UseTopology_::test_no_hydrogens")
def _():
    u, system, x, box, traj = tip3p_water()
    # MDAnalysis warns and counts nothing; here each empty group is refused, naming it and its text.
    nothing, water = system.select("name NONE"), system.select("name OH2")
    for donors, acceptors, hydrogens, empty in [(nothing, nothing, None, "donors"), (nothing, water, None, "donors"),
                                                (water, nothing, None, "acceptors"),
                                                (water, water, system.select("name H"), "hydrogens")]:
        kw = {} if hydrogens is None else {"hydrogens": hydrogens, "angle_cutoff": 120.0}
        with pytest.raises(RuntimeError, match=rf"^mismatch: empty selection: {empty} 'name \w+' matches no atom$"):
            quor_py.PyHbondPlan(donors, acceptors, 3.0, **kw)


def helix_numpy(p, fit=True):
    """Radius, twist and rise of CA points as the reference entry states them: the points about one
    straight axis, either superposed onto the ideal alpha-helix (2.3 Å, 100 degrees and 1.5 Å per
    residue; its axis is z) or, without the fit, about the line from the first to the last point
    through their centroid. Twist is the mean turn between consecutive points about the axis, rise
    the mean advance along it."""
    p = np.asarray(p, dtype=np.float64)
    m = len(p)
    if fit:
        i = np.arange(m)
        q = np.stack([2.3 * np.cos(np.radians(100.0 * i)), 2.3 * np.sin(np.radians(100.0 * i)), 1.5 * i], axis=1)
        a, b = p - p.mean(0), q - q.mean(0)
        u_, _, vt = np.linalg.svd(a.T @ b)
        d = np.sign(np.linalg.det(u_ @ vt))
        g = a @ (u_ @ np.diag([1, 1, d]) @ vt) + q.mean(0)
    else:
        g = p - p.mean(0)
        axis = (g[-1] - g[0]) / np.linalg.norm(g[-1] - g[0])
        k = np.cross(axis, [0.0, 0.0, 1.0])
        s_, c_ = np.linalg.norm(k), axis[2]
        kx = np.array([[0, -k[2], k[1]], [k[2], 0, -k[0]], [-k[1], k[0], 0]]) / s_
        g = g @ (np.eye(3) + s_ * kx + (1 - c_) * kx @ kx).T
    turn = np.degrees(np.diff(np.arctan2(g[:, 1], g[:, 0])))
    turn = np.where(turn < -90, turn + 360, np.where(turn > 270, turn - 360, turn))
    return np.hypot(g[:, 0], g[:, 1]).mean(), turn.mean(), (g[-1, 2] - g[0, 2]) / (m - 1)


def helanal_local(p):
    """HELANAL's local twist and height of every four consecutive CAs (Bansal et al.): the angle
    between the bisectors at the two middle CAs, and the middle bond's projection on their normal."""
    v = np.diff(np.asarray(p, dtype=np.float64), axis=0)
    b = v[:-1] - v[1:]
    x, y = b[:-1], b[1:]
    twist = np.degrees(np.arccos(np.clip((x * y).sum(1) / np.linalg.norm(x, axis=1) / np.linalg.norm(y, axis=1),
                                         -1, 1)))
    normal = np.cross(x, y)
    with np.errstate(invalid="ignore", divide="ignore"):
        height = np.abs((v[1:-1] * normal).sum(1)) / np.linalg.norm(normal, axis=1)
    return twist, height


def helix_plan(points, fit):
    n = len(points)
    system = quor_py.PySystem.from_arrays({"name": ["CA"] * n, "resname": ["ALA"] * n, "resid": list(range(1, n + 1))})
    traj = quor_py.PyTrajectory.from_numpy(np.asarray(points, dtype=np.float32)[None])
    out = quor_py.PyHelixPlan(system.select("all"), fit=fit, residue_start=1, residue_end=n).run(traj, system)
    return [float(out[k][0]) for k in ("radius", "twist", "rise")]


HELANAL_TWISTS = [97.23709869, 99.09676361, 97.25350952, 101.76019287, 100.42689514, 97.08784485, 97.07430267,
                  98.33553314, 97.86578369, 95.45792389, 97.10089111, 95.26415253, 87.93136597, 108.38458252,
                  95.27167511, 104.01931763, 100.7199707, 101.48034668, 99.64170074, 94.78946686, 102.50147247,
                  97.25154877, 104.54204559, 101.42829895]


@row("analysis/test_helix_analysis.py::TestHELANAL::test_regression_values (local_twists, local_heights)",
     CONVENTION, "twist and rise are about one straight axis of the whole fragment (fitted to the ideal helix, or "
     "the end-to-end line); HELANAL's are local, per four CAs, and read higher on this bent helix")
def _():
    system = quor_py.PySystem.from_file(datafiles.PDB_small)
    p = positions(mda.Universe(datafiles.PDB_small), "name CA and resid 161-187")[0]
    for fit in (True, False):
        out = quor_py.PyHelixPlan(system.select("name CA and resid 161:187"), fit=fit, residue_start=161,
                                  residue_end=187).run(quor_py.open_trajectory_auto(datafiles.PDB_small, system), system)
        got = [float(out[k][0]) for k in ("radius", "twist", "rise")]
        np.testing.assert_allclose(got, helix_numpy(p, fit), rtol=0, atol=2e-3)
    twist, height = helanal_local(p)
    np.testing.assert_almost_equal(twist, HELANAL_TWISTS, 4)
    np.testing.assert_almost_equal([twist.mean(), twist.std(ddof=1), np.fabs(twist - twist.mean()).mean()],
                                   [98.83011627, 4.08171701, 3.07253003], 4)
    np.testing.assert_almost_equal([height.mean(), height.std(ddof=1), np.fabs(height - height.mean()).mean()],
                                   [1.5286051, 0.19648294, 0.11384312], 4)
    assert helix_numpy(p)[1] < twist.mean() - 1.0 and helix_numpy(p)[2] < height.mean() - 0.05


def square_oct(n_rep=10):
    sq2 = 0.5 ** 0.5
    shapes = ([(1, 0), (0, 1), (-1, 0), (0, -1)] + [(1, 0), (sq2, sq2), (0, 1), (-sq2, sq2), (-1, 0), (-sq2, -sq2),
                                                     (0, -1), (sq2, -sq2)]) * n_rep
    return np.array([(i, y, z) for i, (y, z) in enumerate(shapes)], dtype=np.float64)


@row("analysis/test_helix_analysis.py::test_helix_analysis_square_oct / test_helix_analysis_zigzag / "
     "TestHELANAL::test_helanal_zigzag (local_twists, local_heights)", CONVENTION,
     "as test_regression_values: one mean twist and rise about the end-to-end axis (fit=False) against "
     "HELANAL's per-window values")
def _():
    sq = square_oct()
    zigzag = np.array([(1 if i % 2 == 0 else -1, 0, i) for i in range(100)], dtype=np.float64)
    for points in (sq, zigzag):
        np.testing.assert_allclose(helix_plan(points, False), helix_numpy(points, False), rtol=0, atol=1e-3)
    twist, height = helanal_local(sq)
    trans = [102.76438, 32.235607]
    np.testing.assert_almost_equal(twist, (([90] * 2 + trans + [45] * 6 + trans[::-1]) * 10)[:len(sq) - 3], 4)
    np.testing.assert_almost_equal(height, 1.0, 4)
    # The local twists telescope to the mean turn, 60 degrees; about the end-to-end axis, tilted
    # by the shapes' ends, the turn reads 60.50, the advance 1.0000.
    np.testing.assert_allclose(helix_plan(sq, False)[1:], [60.504, 1.0000], atol=1e-3)
    np.testing.assert_almost_equal(helanal_local(zigzag)[0], 180.0, 4)
    np.testing.assert_allclose(helix_plan(zigzag, False)[1], 180.0, atol=1e-3)
    # On an ideal helix the two estimators agree (with the fit).
    ideal = ideal_ca_trace()
    np.testing.assert_allclose([a.mean() for a in helanal_local(ideal)], [100.0, 1.5], atol=1e-6)
    np.testing.assert_allclose(helix_plan(ideal, True)[1:], [100.0, 1.5], atol=1e-3)
    np.testing.assert_allclose(helix_plan(ideal, False)[1], 94.74, atol=1e-2)  # the end-to-end line is tilted


# ---- excluded cases -----------------------------------------------------------------------------------
# Tests of the peer whose quantity no class here computes, each with the reason. Tests of the peer's
# own API (argument types, deprecated attributes, warnings, backends, plotting) have no entry.

NO_RECORDS = "the plan returns the count per frame, not each bond's atoms, distance and angle"
NO_GUESSING = ("donors, hydrogens and acceptors are the selections given: nothing is guessed from charges, "
               "masses or bonds")
HARD_CUT = ("the peer's default hard_cut keeps a native pair while r <= its own reference distance r0; "
            "the native-contacts plan has one cutoff for the reference and the frame (its rows are radius_cut)")
NO_TRICLINIC = ("the peer's functions against each other (its AtomGroup and array arguments, its brute force): no "
                "number is fixed; the pair plans' distances in a triclinic cell are the test_bonds_triclinic row")
HELIX_LOCAL = ("the plan gives one radius, twist and rise per frame about one axis; it has no local axes, "
               "origins, screw angles, bend angles or bend matrices")

EXCLUDED = [
    ("analysis/test_hydrogenbonds_analysis.py",
     ["TestHydrogenBondAnalysisTIP3P::test_hbond_analysis", "TestHydrogenBondAnalysisTIP3P::test_count_by_ids",
      "TestHydrogenBondAnalysisTIP3PStartStep::test_hbond_analysis", "TestHydrogenBondAnalysisIdeal::test_first_hbond"],
     NO_RECORDS + " (the counts of these tests are rows)"),
    ("analysis/test_hydrogenbonds_analysis.py",
     ["TestHydrogenBondAnalysisIdeal::test_hydrogen_bond_lifetime",
      "TestHydrogenBondAnalysisIdeal::test_hydrogen_bond_lifetime_intermittency"],
     "no H-bond lifetime: the plan counts bonds per frame"),
    ("analysis/test_hydrogenbonds_analysis.py",
     ["TestHydrogenBondAnalysisTIP3P_GuessDonors_NoTopology::test_guess_donors",
      "TestHydrogenBondAnalysisTIP3P_GuessHydrogens_NoTopology::test_guess_hydrogens",
      "TestHydrogenBondAnalysisTIP3P_GuessHydrogens_NoTopology::test_guess_hydrogens_empty_selection",
      "TestHydrogenBondAnalysisIdeal::test_no_bond_info_exception", "TestHydrogenBondAnalysisIdeal::test_no_bond_donor_sel"],
     NO_GUESSING),
    ("analysis/test_hydrogenbonds_analysis.py",
     ["TestHydrogenBondAnalysisNoRes::test_count_by_time", "TestHydrogenBondAnalysisNoRes::test_count_by_type",
      "TestHydrogenBondAnalysisNoRes::test_no_hydrogen_bonds"],
     "atoms with types only: the language has no `type` keyword; picked by index they are the Ideal row's atoms"),
    ("analysis/test_contacts.py", ["TestContacts::test_hard_cut_method", "TestContacts::test_distance_box"], HARD_CUT),
    ("analysis/test_contacts.py",
     ["TestContacts::test_villin_folded", "TestContacts::test_villin_unfolded", "test_soft_cut_q",
      "test_soft_cut_q_folded", "test_soft_cut_q_unfolded"],
     "soft-cut Q (a logistic switch in r - 1.8 r0): the plan counts pairs within one cutoff"),
    ("analysis/test_contacts.py", ["test_hard_cut_q", "test_radius_cut_q", "test_contact_matrix"],
     "the peer's helper functions on distances it is given; the plan computes Q from coordinates (radius_cut rows)"),
    ("analysis/test_contacts.py", ["TestContacts::test_n_initial_contacts"],
     "the plan returns Q per frame, not the number of native pairs"),
    ("lib/test_distances.py",
     ["TestCappedDistances::test_capped_distance_checkbrute", "TestCappedDistances::test_capped_distance_return",
      "TestCappedDistances::test_self_capped_distance"],
     "the cases with min_cutoff 0.1: the neighbour plans have no lower cut (the min_cutoff None cases are rows)"),
    ("lib/test_distances.py",
     ["TestTriclinicDistances::test_selfdist", "TestTriclinicDistances::test_distarray",
      "TestDistanceArrayDCD_TRIC::test_atomgroup_matches_numpy_tric",
      "TestSelfDistanceArrayDCD_TRIC::test_atomgroup_matches_numpy_tric"], NO_TRICLINIC),
    ("lib/test_distances.py", ["TestTriclinicDistances::test_transforms", "test_transform_StoR_pass"],
     "no function converts between fractional and Cartesian coordinates"),
    ("analysis/test_helix_analysis.py",
     ["test_local_screw_angles_plane_circle", "test_local_screw_angles_ortho_circle",
      "test_local_screw_angles_around_circle", "test_local_screw_angles_around_circle_rising",
      "test_local_screw_angles_parallel_axes", "test_vector_of_best_fit", "TestHELANAL::test_regression_summary"],
     HELIX_LOCAL + " (twist and rise of these inputs are rows)"),
    ("analysis/test_rms.py",
     ["Testrmsd::test_weights", "Testrmsd::test_weights_and_superposition_1", "Testrmsd::test_weights_and_superposition_2",
      "TestRMSD::test_custom_weighted_list", "TestRMSD::test_custom_groupselection_weights_applied_1D_array",
      "TestRMSD::test_custom_groupselection_weights_applied_mass"],
     "RMSD takes no per-atom weights: it is unweighted, and mass-weighted through PySuperposePlan(mass=True) "
     "(the AlignTraj_weighted row)"),
    ("analysis/test_align.py", ["TestAlign::test_rmsd_custom_weights", "TestAlign::test_AlignTraj_custom_weights"],
     "no per-atom fit weights; a fit on a subset is a fit selection"),
    ("analysis/test_rdf.py", ["test_range", "test_ignore_same_residues"], "bins start at 0 (no lower bound of the "
     "range); no exclusion of pairs within one segment (the residue and chain cases are rows)"),
    ("analysis/test_rdf_s.py", ["test_range"], "bins start at 0: no lower bound of the range"),
    ("analysis/test_lineardensity.py", ["test_lineardensity", "test_updating_atomgroup"],
     "atoms are binned as they are: no grouping by residue, segment or fragment centre (the atoms case is a row), "
     "and selections do not update per frame"),
    ("analysis/test_leaflet.py", ["TestLeafletFinder::test_optimize_cutoff", "TestLeafletFinder::test_cutoff_update"],
     "no cutoff optimiser; the leaflet plan assigns every head to one of two leaflets, never to 360 components"),
    ("analysis/test_persistencelength.py", ["TestFitExponential::test_fit_simple", "TestFitExponential::test_fit_noisy"],
     "the fit works on the plan's own bond autocorrelation; no function fits a given curve"),
    ("analysis/test_persistencelength.py", ["TestSortBackbone::test_missing_bonds"],
     "without bonds each residue of plength.gro is a chain (the persistence-length rows), not an error"),
    ("analysis/test_msd.py", ["TestMSDFFT::test_fft_vs_simple_default_per_particle",
                              "TestMSDFFT::test_fft_vs_simple_all_dims_per_particle"],
     "the MSD is averaged over the particles: no per-particle series"),
    ("analysis/test_pca.py", ["test_pca_rmsip_self", "test_rmsip_ortho", "test_asymmetric_rmsip",
                              "test_pca_cumulative_overlap_self", "test_cumulative_overlap_ortho",
                              "test_project_extrapolate_translation", "test_project_reconstruct_whole"],
     "no subspace comparison (RMSIP, cumulative overlap) and no reconstruction from projections"),
    ("analysis/test_diffusionmap.py", ["test_eg", "test_dist_weights", "test_dist_weights_frames", "test_transform"],
     "no diffusion map: its distance matrix is the pairwise-RMSD row"),
    ("analysis/test_nuclinfo.py", ["test_pseudo_dihe_baseflip"],
     "the base-flip pseudo-dihedral is between centres of atom groups the peer picks itself; no class takes them"),
    ("analysis/test_encore.py", ["TestEncore::test_covariance_matrix", "TestEncore::test_covariance_matrix_with_reference"],
     "shrinkage covariance estimator: the matrix plan's covariance is the population one"),
    ("analysis/test_encore.py", ["TestEncore::test_hes", "TestEncore::test_ces", "TestEncore::test_dres"],
     "no ensemble similarity (HES, CES, DRES), clustering or dimension reduction"),
    ("analysis/test_align.py", ["TestAlign::test_alignto_partial_universe"], "`segid` is not in the selection language"),
    ("analysis/test_gnm.py", ["test_gnm", "test_gnm_run_step", "test_generate_kirchoff"], "no Gaussian network model"),
    ("analysis/test_bat.py", ["TestBAT::test_bat_root_selection", "TestBAT::test_bat_coordinates"],
     "no bond-angle-torsion coordinates"),
    ("analysis/test_density.py", ["TestDensityAnalysis::test_run", "TestDensityAnalysis::test_sliced",
                                   "TestDensityAnalysis::test_userdefn_eqbox", "TestDensityAnalysis::test_userdefn_boxshape"],
     "the density plans centre their grid on a selection and lay out floor(size / edge) + 1 voxels per axis: not "
     "the test's fixed grid"),
    ("analysis/test_hydrogenbondautocorrel.py", ["TestHydrogenBondAutocorrel::test_continuous",
                                                 "TestHydrogenBondAutocorrel::test_intermittent"],
     "no H-bond autocorrelation"),
    ("analysis/test_wbridge.py", ["TestWaterBridgeAnalysis::test_acceptor_water_donor"], "no water-bridge analysis"),
    ("analysis/test_helix_analysis.py",
     ["TestHELANAL::test_residue_gaps_split", "TestHELANAL::test_residue_gaps_no_split",
      "TestHELANAL::test_multiple_selections"],
     "one fragment per plan, a residue range or the longest helical run: a selection is not split into helices"),
]


def peer_test_names(module):
    """The test functions of one of the peer's test modules, as `test` and `Class::test`, with the
    tests a class inherits from the module's other classes."""
    import ast
    import MDAnalysisTests
    with open(os.path.join(os.path.dirname(MDAnalysisTests.__file__), module)) as f:
        tree = ast.parse(f.read())
    classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}

    def methods(cls):
        own = {item.name for item in cls.body if isinstance(item, ast.FunctionDef)}
        for base in cls.bases:
            if isinstance(base, ast.Name) and base.id in classes:
                own |= methods(classes[base.id])
        return own
    names = {node.name for node in tree.body if isinstance(node, ast.FunctionDef)}
    return names | {f"{c}::{m}" for c, cls in classes.items() for m in methods(cls)}


@pytest.mark.parametrize("module,tests,why", EXCLUDED, ids=[f"{m}::{t[0]}" for m, t, _ in EXCLUDED])
def test_excluded_cases_name_peer_tests(module, tests, why):
    missing = set(tests) - peer_test_names(module)
    assert not missing, f"{module} has no test {sorted(missing)}"


@pytest.mark.parametrize("check,kind,note", ROWS)
def test_conformance(check, kind, note):
    check()
