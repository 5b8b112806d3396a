"""MDTraj's own tests as a conformance table.

Every row names the test of MDTraj's suite (its `tests/` modules) whose quantity a class here computes or
whose file a reader here reads. Inputs are MDTraj's own test data files, carried under tests/data/mdtraj/
as its FILES.txt lists them (alanine dipeptide's native.pdb, traj.h5, frame0.{xtc,dcd,h5,pdb.gz}, 1bpi, 1vii
and 1am7 with their mkdssp outputs, the small PDB and GRO cases, read in place; 2EQQ, 4ZUO, 4OH9, 1am7's XTC
pair, the alkane monolayer, frame0.trr, gmx_sasa.dat, AMBER prmtops, NetCDF and mdcrd files, the NetCDF
pair test_good.nc/test_bad.nc, the TIP3P box's XTC and water_hex.pdb.gz, read through conformance.py, from
MDTraj's repository instead where $QUOR_PEER_REPOS gives it), or are generated in the row as the test
generates them. The HDF5 files
are read with h5py (their `coordinates` arrays, nm); where a trajectory is needed MDTraj's own DCD
writer writes it and `open_trajectory_auto` reads it. Every result comes from the
user's path (`PySystem.from_file`, `open_trajectory_auto`, a plan's `run`) and is compared with the
number the test fixes at the test's own tolerance, nanometres against Å (x 10). Files this module writes
are read back with MDTraj.

Rows of kind CONVENTION are where a class keeps a stated convention that differs from MDTraj's: the row
asserts that convention, recomputed in numpy from the test's inputs, and the peer's number from it.
Rows in FOUND_FAULTS are cases where the module's result is not the test's: they are expected to fail
(strict), with the numbers in the reason.

EXCLUDED, at the end, names the suite's tests that are no row, each with its reason; the tests check
every name there (and every row) against the suite's list of tests in tests/data/mdtraj/test_names.txt,
and that every test of that list is a row or an exclusion.
"""

from __future__ import annotations

import itertools
import math
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest
from conformance import AGREE, CONVENTION, WHOLE, Register, peer_file, suite_table_tests

quor_py = pytest.importorskip("quor_py")
md = pytest.importorskip("mdtraj")
h5py = pytest.importorskip("h5py")
pytestmark = pytest.mark.filterwarnings("ignore")

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "mdtraj")
NAMES = os.path.join(DATA, "test_names.txt")

# MDTraj's Shrake-Rupley radii (nm), by element, as its sasa module fixes them.
MDTRAJ_RADII_NM = {"H": 0.12, "C": 0.17, "N": 0.155, "O": 0.152, "S": 0.18}


def fn(name):
    return os.path.join(DATA, name)


_cache: dict = {}


def cached(key, build):
    if key not in _cache:
        _cache[key] = build()
    return _cache[key]


def system_of(name):
    return cached(("system", name), lambda: quor_py.PySystem.from_file(fn(name)))


def h5_coordinates(name):
    """The `coordinates` array (frames x atoms x 3, nm) of one of MDTraj's HDF5 files."""
    return cached(("h5", name), lambda: np.asarray(h5py.File(fn(name), "r")["coordinates"], dtype=np.float32))


def dcd_of(tmp_path, name, nm):
    """`nm` written by MDTraj's DCD writer (Å), to be read by this module's reader."""
    path = str(tmp_path / (name + ".dcd"))
    with md.formats.DCDTrajectoryFile(path, "w") as f:
        f.write(nm * 10.0)
    return path


def traj_h5(tmp_path):
    """MDTraj's traj.h5 (100 frames of alanine dipeptide) as native.pdb's system and a trajectory."""
    system = system_of("native.pdb")
    return system, quor_py.open_trajectory_auto(dcd_of(tmp_path, "traj", h5_coordinates("traj.h5")), system)


def from_points(points, names=None):
    points = np.asarray(points, dtype=np.float32)
    if points.ndim == 2:
        points = points[None]
    n = points.shape[1]
    names = names or ["X"] * n
    system = quor_py.PySystem.from_arrays({"name": names, "resid": list(range(1, n + 1))})
    return system, quor_py.PyTrajectory.from_numpy(points)


def dssp_letters(name):
    """The secondary-structure column of a mkdssp v2.2.1 output, chain breaks ("!") left out."""
    with open(fn(os.path.join("dssp", name))) as f:
        lines = list(itertools.dropwhile(lambda line: not line.startswith("  #  RESIDUE"), f))[1:]
    return "".join(line[16] for line in lines if line[13] != "!")


TABLE = Register()
ROWS, FOUND_FAULTS = TABLE.rows, TABLE.faults
row, fault = TABLE.row, TABLE.fault


# test_geometry.py

@row("test_geometry.py::test_rg")
def _(tmp_path):
    # compute_rg without masses: every atom weighs alike.
    system, traj = traj_h5(tmp_path)
    got = quor_py.PyRgPlan(system.select("all")).run(traj, system)
    np.testing.assert_almost_equal(got / 10.0, np.loadtxt(fn("Rg_traj_ref.dat")), 6)


@row("test_geometry.py::test_distances")
def _(tmp_path):
    system, traj = traj_h5(tmp_path)
    pairs = np.loadtxt(fn("atom_pairs.dat"), dtype=np.int64)
    got = quor_py.PyPairListDistancePlan(pairs).run(traj, system)
    np.testing.assert_almost_equal(got / 10.0, np.loadtxt(fn("atom_distances_traj_ref.dat")), 6)


def bpi():
    system = system_of("1bpi.pdb")
    return system, quor_py.open_trajectory_auto(fn("1bpi.pdb"), system)


@row("test_geometry.py::test_dihedral_0")
def _(tmp_path):
    # PyMOL's phi of residues 2 and 3, psi of residues 1 and 2, chi1 of residues 1 and 2 (degrees); the
    # test's atom indices are those the selections give.
    system, traj = bpi()
    rama = quor_py.PyRamaPlan(system.select("protein")).run(traj, system)
    np.testing.assert_almost_equal(np.radians(rama["phi"][0, 1:3]), np.radians([-34.50956, -50.869690]), 4)
    np.testing.assert_almost_equal(np.radians(rama["psi"][0, 0:2]), np.radians([134.52554, 144.880173]), 4)
    assert math.isnan(rama["phi"][0, 0])
    atoms = [system.select(f"resid 1 and name {n}").indices for n in ("N", "CA", "CB", "CG")]
    assert [a[0] for a in atoms] == [0, 1, 4, 5]
    assert [system.select(f"resid {r} and name {n}").indices[0]
            for r, n in ((1, "C"), (2, "N"), (2, "CA"), (2, "C"))] == [2, 11, 12, 13]
    groups = [tuple(system.select(f"resid {r} and name {n}") for n in ("N", "CA", "CB", "CG")) for r in (1, 2)]
    traj.reset()
    chi = quor_py.PyMultiDihedralPlan(groups).run(traj, system)
    np.testing.assert_almost_equal(np.radians(chi[0]), np.radians([-43.37841, -18.14592]), 4)


def mdtraj_triangle():
    """MDTraj's two frames of H1, H2, O (nm): a right triangle, then O moved to its hypotenuse."""
    xyz = np.array([[[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 0.0]],
                    [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.5, 0.5, 0.0]]]) * 10.0
    system = quor_py.PySystem.from_arrays({"name": ["H1", "H2", "O"], "resname": ["NA"] * 3, "resid": [1, 1, 1],
                                           "mass": [1.007947, 1.007947, 15.99943]})
    return system, quor_py.PyTrajectory.from_numpy(xyz.astype(np.float32))


@row("test_geometry.py::test_center_of_mass")
def _(tmp_path):
    system, traj = mdtraj_triangle()
    got = quor_py.PyCenterOfMassPlan(system.select("all")).run(traj, system)
    want = (1 / 18.015324) * np.array([[1.007947, 1.007947, 0.0],
                                        [1.007947 + 0.5 * 15.99943, 1.007947 + 0.5 * 15.99943, 0.0]])
    np.testing.assert_almost_equal(got / 10.0, want, 4)
    traj = mdtraj_triangle()[1]
    one = quor_py.PyCenterOfMassPlan(system.select_indices([0])).run(traj, system)
    np.testing.assert_almost_equal(one / 10.0, [[1.0, 0.0, 0.0], [1.0, 0.0, 0.0]], 4)


@row("test_geometry.py::test_center_of_geometry")
def _(tmp_path):
    system, traj = mdtraj_triangle()
    got = quor_py.PyCenterOfGeometryPlan(system.select("all")).run(traj, system)
    np.testing.assert_almost_equal(got / 10.0, [[1.0 / 3, 1.0 / 3, 0.0], [1.5 / 3, 1.5 / 3, 0.0]], 4)


@row("test_geometry.py::test_angle_nan")
def _(tmp_path):
    # Three points on a line, both ends on one side of the vertex: 0, not NaN.
    system, traj = from_points(np.array([[0, 0, 0.2], [0, 0, 0.3], [0, 0, 0.0]]) * 10.0)
    got = quor_py.PyAnglePlan(*[system.select_indices([i]) for i in range(3)], degrees=False).run(traj, system)
    np.testing.assert_array_almost_equal(got, [0.0])


# test_distance.py

@row("test_distance.py::Test_Distance::test_5")
def _(tmp_path):
    # A wrap along z in a 1 nm cube: the minimum image of (0, 0, 2.2) from the origin is (0, 0, 0.2).
    points = np.array([[[0.0, 0.0, 0.0], [0.0, 0.0, 22.0]]], dtype=np.float32)
    system = quor_py.PySystem.from_arrays({"name": ["A", "B"], "resid": [1, 2]})
    traj = quor_py.PyTrajectory.from_numpy(points, box=np.array([[10.0, 10.0, 10.0]]))
    got = quor_py.PyDistanceVectorPlan(system.select_indices([0]), system.select_indices([1]),
                                       mass_weighted=False, pbc="orthorhombic").run(traj, system)
    np.testing.assert_array_almost_equal(got / 10.0, [[0.0, 0.0, 0.2]])


# The suite's fixed minimum-image distances of atoms 0 and 9999 in a truncated octahedron (Å).
AMBER_T_DISTANCES = {
    "test_good.nc": [17.4835, 22.2418, 24.2910, 22.5505, 12.8686, 22.1090, 7.4472, 22.4253, 19.8283, 20.6935],
    "test_bad.nc": [30.9184, 23.9040, 25.3869, 28.0060, 25.9704, 24.6836, 23.0508, 27.1983, 24.4954, 26.7448],
}


def amber_t_pair(tmp_path, name):
    """The distance and the displacement of atoms 0 and 9999 per frame, through the cell's minimum image."""
    top, nc = repo_file(tmp_path, "test.parm7"), repo_file(tmp_path, name)
    system = quor_py.PySystem.from_file(top)
    a, b = system.select_indices([0]), system.select_indices([9999])
    dist = quor_py.PyDistancePlan(a, b, mass_weighted=False, pbc="orthorhombic").run(
        quor_py.open_trajectory_auto(nc, system), system)
    disp = quor_py.PyDistanceVectorPlan(a, b, mass_weighted=False, pbc="orthorhombic").run(
        quor_py.open_trajectory_auto(nc, system), system)
    return np.asarray(dist), np.asarray(disp)


@row("test_distance.py::Test_Distance::test_6")
@row("test_distance.py::Test_Distance::test_7")
@row("test_distance.py::Test_Distance::test_amber_t")
def _(tmp_path):
    # The shortest image in a truncated octahedron, where stepping axis by axis does not always find it:
    # the suite's fixed values to its 2e-5 nm, and the displacement's length is the distance.
    for name, want in AMBER_T_DISTANCES.items():
        dist, disp = amber_t_pair(tmp_path, name)
        np.testing.assert_allclose(dist.ravel() / 10.0, np.array(want) / 10.0, atol=2e-5, err_msg=name)
        np.testing.assert_allclose(np.sqrt((disp.reshape(-1, 3) ** 2).sum(axis=1)), dist.ravel(), rtol=1e-6)


# test_order.py and test_shape.py on MDTraj's 1line, 2lines and 3lines.pdb

def lines(name):
    system = system_of(name)
    traj = quor_py.open_trajectory_auto(fn(name), system)
    return system, traj


@row("test_order.py::test_nematic_order")
def _(tmp_path):
    # Each residue is one rod, its first atom to its second.
    for name, want in (("2lines.pdb", [1.0, 1.0, 1.0, 0.25, 0.25]), ("3lines.pdb", [1.0, 1.0, 1.0, 0.0])):
        system, traj = lines(name)
        n = system.n_atoms()
        _, got = quor_py.PyNematicOrderPlan(list(range(0, n, 2)), list(range(1, n, 2))).run(traj, system)
        np.testing.assert_array_almost_equal(got[:, 0], want)


@row("test_order.py::test_director")
def _(tmp_path):
    # The director of each line alone (its sign is free).
    system, traj = lines("2lines.pdb")
    for atoms, want in (((0, 1), [[1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 0, 0], [1, 0, 0]]),
                        ((2, 3), [[1, 0, 0], [0, 1, 0], [0, 0, 1], [0, 1, 0], [0, 0, 1]])):
        traj.reset()
        _, got = quor_py.PyNematicOrderPlan([atoms[0]], [atoms[1]]).run(traj, system)
        np.testing.assert_array_almost_equal(np.abs(got[:, 1:4]), want)


def gyration_tensor_np(x):
    d = x - x.mean(axis=1, keepdims=True)
    return np.einsum("fai,faj->fij", d, d) / x.shape[1]


@row("test_shape.py::test_gyration")
def _(tmp_path):
    for name in ("1line.pdb", "2lines.pdb", "3lines.pdb"):
        system, traj = lines(name)
        n = traj.count_frames()
        traj.reset()
        x = traj.read_frames(list(range(n)))["coords"][..., :3].astype(np.float64)
        traj.reset()
        got = quor_py.PyRadgyrTensorPlan(system.select("all")).run(traj, system)
        g = gyration_tensor_np(x)
        np.testing.assert_almost_equal(got[:, 1:], g[:, [0, 1, 2, 0, 0, 1], [0, 1, 2, 1, 2, 2]], 6)


def shape_of_traj_h5(tmp_path):
    system, traj = traj_h5(tmp_path)
    return quor_py.PyShapeDescriptorsPlan(system.select("all")).run(traj, system).astype(np.float64)


@row("test_shape.py::test_principal_moments (traj.h5 for 2koc.pdb)")
def _(tmp_path):
    got = shape_of_traj_h5(tmp_path)
    np.testing.assert_almost_equal(got[:, 0] / 10.0, np.loadtxt(fn("Rg_traj_ref.dat")), 6)
    np.testing.assert_allclose(np.sqrt(got[:, 1:4].sum(axis=1)), got[:, 0], rtol=1e-5)


@row("test_shape.py::test_asphericity (traj.h5 for 2koc.pdb)")
def _(tmp_path):
    got = shape_of_traj_h5(tmp_path)
    np.testing.assert_allclose(got[:, 4], 1.5 * got[:, 3] - got[:, 0] ** 2 / 2.0, rtol=1e-4)


@row("test_shape.py::test_shape_metrics (traj.h5 for 2koc.pdb)")
def _(tmp_path):
    got = shape_of_traj_h5(tmp_path)
    b, c, rg = got[:, 4], got[:, 5], got[:, 0]
    np.testing.assert_allclose(got[:, 6], (b ** 2 + 0.75 * c ** 2) / rg ** 4, rtol=1e-4)


# test_rmsd.py on traj.h5

def kabsch_fit(mobile, target):
    """`mobile` (atoms x 3) superposed on `target` by the least-squares rotation about the centroids."""
    a, b = mobile - mobile.mean(0), target - target.mean(0)
    u, _, vt = np.linalg.svd(a.T @ b)
    d = np.sign(np.linalg.det(u @ vt))
    return a @ (u @ np.diag([1.0, 1.0, d]) @ vt) + target.mean(0)


def rmsf_np(x):
    avg = x.mean(axis=0)
    return np.sqrt(3 * np.mean((x - avg) ** 2, axis=(0, 2)))


@row("test_rmsd.py::test_trajectory_rmsd")
def _(tmp_path):
    system, traj = traj_h5(tmp_path)
    x = h5_coordinates("traj.h5").astype(np.float64)
    got = quor_py.PyRmsdPlan(system.select("all"), reference="frame0").run(traj, system)
    want = [np.sqrt(((kabsch_fit(f, x[0]) - x[0]) ** 2).sum(1).mean()) for f in x]
    np.testing.assert_almost_equal(got / 10.0, want, 3)
    assert np.abs(got / 10.0 - want).max() < 1e-5


@row("test_rmsd.py::test_trajectory_rmsf")
def _(tmp_path):
    # Every frame superposed on frame 0, then the fluctuation about the average.
    system, traj = traj_h5(tmp_path)
    x = h5_coordinates("traj.h5").astype(np.float64)
    fitted = quor_py.PySuperposeTrajectoryPlan(system.select("all"), reference="frame0").run(traj, system)
    got = quor_py.PyRmsfPlan(system.select("all")).run(quor_py.PyTrajectory.from_numpy(fitted["coords"]), system)
    want = rmsf_np(np.array([kabsch_fit(f, x[0]) for f in x]))
    np.testing.assert_almost_equal(np.ravel(got) / 10.0, want, 3)
    assert np.sum(np.abs(got)) > 0


@row("test_rmsd.py::test_trajectory_rmsf_aligned")
def _(tmp_path):
    # Fitted on the first 11 atoms to frame 99 (the first frame the run reads), the RMSF of the other 11.
    system, traj = traj_h5(tmp_path)
    x = h5_coordinates("traj.h5").astype(np.float64)
    n = x.shape[1] // 2
    order = [99] + list(range(99))
    fitted = quor_py.PySuperposeTrajectoryPlan(system.select_indices(list(range(n))), reference="frame0").run(
        traj, system, frame_indices=order)
    got = quor_py.PyRmsfPlan(system.select_indices(list(range(n, x.shape[1])))).run(
        quor_py.PyTrajectory.from_numpy(fitted["coords"]), system)
    fit = []
    for f in x:
        a, b = f[:n] - f[:n].mean(0), x[99, :n] - x[99, :n].mean(0)
        u, _, vt = np.linalg.svd(a.T @ b)
        r = u @ np.diag([1.0, 1.0, np.sign(np.linalg.det(u @ vt))]) @ vt
        fit.append((f - f[:n].mean(0)) @ r + x[99, :n].mean(0))
    want = rmsf_np(np.array(fit))[n:]
    np.testing.assert_almost_equal(np.ravel(got) / 10.0, want, 3)


# test_drid.py

def drid_np(x, bonds=()):
    """Mean, second and third moment roots of each atom's reciprocal distances to the others (the
    bonded ones left out), frames x atoms x 3."""
    out = []
    for f in x:
        with np.errstate(divide="ignore"):
            recip = 1.0 / np.linalg.norm(f[:, None] - f[None], axis=2)
        recip[np.diag_indices(len(f))] = np.nan
        for a, b in bonds:
            recip[a, b] = recip[b, a] = np.nan
        mean = np.nanmean(recip, axis=0)
        second = np.nanmean((recip - mean) ** 2, axis=0) ** 0.5
        third = np.cbrt(np.nanmean((recip - mean) ** 3, axis=0))
        out.append(np.stack([mean, second, third], axis=1))
    return np.array(out)


def drid_case(n_frames, n_atoms, n_bonds):
    """The test's points (nm) and bonds, drawn as it draws them."""
    random = np.random.RandomState(0)
    bonds = random.randint(n_atoms, size=(n_bonds, 2)) if n_bonds else np.zeros((0, 2), dtype=int)
    xyz = random.randn(n_frames, n_atoms, 3)
    return xyz, bonds


def drid_run(xyz, bonds):
    n = xyz.shape[1]
    table = {"name": ["X"] * n, "resname": ["X"] * n, "resid": [1] * n}
    if len(bonds):
        table["bonds"] = [(int(a), int(b)) for a, b in bonds if a != b]
    system = quor_py.PySystem.from_arrays(table)
    traj = quor_py.PyTrajectory.from_numpy((xyz * 10.0).astype(np.float32))
    got = quor_py.PyDridPlan(system.select("all")).run(traj, system)
    return got.reshape(len(xyz), n, 3) * 10.0  # 1/nm


@row("test_drid.py::test_drid_1")
def _(tmp_path):
    xyz, _ = drid_case(1, 20, 0)
    np.testing.assert_array_almost_equal(drid_run(xyz, ()), drid_np(xyz), 5)


@row("test_drid.py::test_drid_2")
def _(tmp_path):
    xyz, bonds = drid_case(3, 11, 5)
    np.testing.assert_array_almost_equal(drid_run(xyz, bonds), drid_np(xyz, bonds), 5)


# test_contact.py

# MDTraj's backbone atoms (and their hydrogens); its side chain is the rest of the residue.
BACKBONE = "N CA C O OXT H H1 H2 H3 HA HA2 HA3"
CONTACT_SCHEMES = {
    "ca": "name CA",
    "closest": "all",
    "closest-heavy": "not element H",
    "sidechain": f"not name {BACKBONE}",
    "sidechain-heavy": f"not name {BACKBONE} and not element H",
}


@row("test_contact.py::test_contact_0")
def _(tmp_path):
    # The residue pairs of contacts.dat (0-based: residues 1 and 11, 6 and 26 of bpti.pdb) by each scheme,
    # against the cc_<scheme>.dat distances (nm) the test fixes.
    system = system_of("bpti.pdb")
    refs = {"ca": [2.245157003402709961, 0.8359207510948181152],
            "closest": [1.879278182983398438, 0.4993303120136260986],
            "closest-heavy": [1.938822150230407715, 0.6297750473022460938],
            "sidechain": [1.9952704, 0.6655348], "sidechain-heavy": [2.0671356, 0.8063156]}
    for scheme, atoms in CONTACT_SCHEMES.items():
        got = []
        for r0, r1 in ((1, 11), (6, 26)):
            a, b = system.select(f"resid {r0} and ({atoms})"), system.select(f"resid {r1} and ({atoms})")
            traj = quor_py.open_trajectory_auto(fn("bpti.pdb"), system)
            got.append(float(quor_py.PyMindistPlan(a, b).run(traj, system)[0]) / 10.0)
        np.testing.assert_almost_equal(got, refs[scheme], 6, err_msg=scheme)


# test_angles.py

@row("test_angles.py::test_angle_180")
def _(tmp_path):
    system = system_of("mol.gro")
    traj = quor_py.open_trajectory_auto(fn("mol.gro"), system)
    got = quor_py.PyAnglePlan(*[system.select_indices([i]) for i in range(3)], degrees=False).run(traj, system)
    assert not np.isnan(got[0])
    assert got[0] == pytest.approx(np.pi, rel=np.pi * 1e-4)


# test_sasa.py

def sasa(points, radii_nm, probe_nm=0.14, **kw):
    system, traj = from_points(np.asarray(points) * 10.0)
    plan = quor_py.PySurfPlan(system.select("all"), algorithm="sasa", probe_radius=probe_nm * 10.0,
                              n_sphere_points=960, radii=[r * 10.0 for r in radii_nm], **kw)
    return plan.run(traj, system) / 100.0  # nm²


@row("test_sasa.py::test_sasa_0")
def _(tmp_path):
    got = sasa([[0.0, 0.0, 0.0]], [MDTRAJ_RADII_NM["H"]])
    np.testing.assert_approx_equal(got[0], 4 * np.pi * (MDTRAJ_RADII_NM["H"] + 0.14) ** 2, significant=6)


@row("test_sasa.py::test_sasa_1")
def _(tmp_path):
    r = MDTRAJ_RADII_NM["H"]
    true = 4 * np.pi * (r + 0.14) ** 2
    separations = np.linspace(2.0e-5, 0.14 * 2 + r * 2, 10)
    areas = np.array([sasa([[0, 0, 0], [0, 0, s]], [r, r])[0] for s in separations])
    np.testing.assert_approx_equal(areas[0], true, significant=3)
    np.testing.assert_approx_equal(areas[-1], 2 * true, significant=6)
    np.testing.assert_array_less(areas[0:8], areas[1:9])


@row("test_sasa.py::test_sasa_5")
def _(tmp_path):
    # Chlorine given 0.175 nm, sulfur its table radius: the radii are the caller's.
    np.testing.assert_approx_equal(sasa([[0, 0, 0]], [0.175])[0], 4 * np.pi * (0.175 + 0.14) ** 2, significant=6)
    np.testing.assert_approx_equal(sasa([[0, 0, 0]], [MDTRAJ_RADII_NM["S"]])[0],
                                   4 * np.pi * (MDTRAJ_RADII_NM["S"] + 0.14) ** 2, significant=6)


@row("test_sasa.py::test_sasa_2", CONVENTION,
     "Shrake-Rupley on this module's own 960 sphere points: 3.54826 nm², 0.21 % below MDTraj's 3.55565")
def _(tmp_path):
    system = system_of("native.pdb")
    xyz = h5_coordinates("frame0.h5")[:1]
    traj = quor_py.open_trajectory_auto(dcd_of(tmp_path, "frame0", xyz), system)
    radii = [MDTRAJ_RADII_NM[e] * 10.0 for e in system.atom_table()["element"]]
    got = quor_py.PySurfPlan(system.select("all"), algorithm="sasa", probe_radius=1.4, n_sphere_points=960,
                             radii=radii).run(traj, system)
    np.testing.assert_allclose(got[0] / 100.0, 3.5482628, rtol=1e-5)
    np.testing.assert_allclose(got[0] / 100.0, 3.5556480884552, rtol=2.5e-3)


# test_dssp.py

def dssp(name):
    system = system_of(name)
    traj = quor_py.open_trajectory_auto(fn(name), system)
    return quor_py.PyDsspPlan(system.select("all")).run(traj, system, frame_indices=[0])


def dssp_row(name):
    @row(f"test_dssp.py::test_1[{name}]")
    def _(tmp_path):
        _, codes, *_ = dssp(name)
        got = "".join(" EBGHITS"[c] for c in codes[0])
        want = dssp_letters(f"{name}_0.dssp").replace("P", " ")  # mkdssp's PPII is no DSSP class
        assert got == want


for _name in ["1bpi.pdb", "1vii.pdb", "1am7_protein.pdb"]:
    dssp_row(_name)


@row("test_dssp.py::test_4")
def _(tmp_path):
    system = system_of("1am7_protein.pdb")
    traj = quor_py.open_trajectory_auto(fn("1am7_protein.pdb"), system)
    plan = quor_py.PyDsspPlan(system.select("all"))
    _, _, simple, *_ = plan.run(traj, system, frame_indices=[0], simplified=True)
    traj.reset()
    _, codes, *_ = plan.run(traj, system, frame_indices=[0])
    assert len(simple) == codes.shape[1]
    assert sorted(set(simple)) == ["C", "E", "H"]
    # MDTraj's three states of the eight classes: H for G, H and I, E for E and B, C for the rest.
    assert "".join(simple) == "".join("CEEHHHCC"[c] for c in codes[0])


@row("test_dssp.py::test_5", CONVENTION,
     "a selection without an amino acid is refused, naming it (MDTraj gives each water 'NA')")
def _(tmp_path):
    system = system_of("4waters.pdb")
    assert len({r for r in system.atom_table()["resid"]}) == 4  # the four waters MDTraj marks 'NA'
    traj = quor_py.open_trajectory_auto(fn("4waters.pdb"), system)
    with pytest.raises(RuntimeError, match=r"^mismatch: dssp selection 'all' holds no amino acid "):
        quor_py.PyDsspPlan(system.select("all")).run(traj, system)


# test_hbonds.py

def two_waters():
    system = system_of("2waters_baker_hubbard.pdb")
    return system, quor_py.open_trajectory_auto(fn("2waters_baker_hubbard.pdb"), system)


@row("test_hbonds.py::test_baker_hubbard_3", CONVENTION,
     "the plan cuts on the donor-acceptor distance and counts D-H···A angles at most `angle_cutoff`; "
     "Baker-Hubbard's count (H···A at most 0.25 nm, angle above 120°) is the distance-only count less the "
     "count at 120°, with the donor-acceptor cut at the D···A distance the H···A cut admits")
def _(tmp_path):
    system, traj = two_waters()
    x = system.positions0()[:, :3].astype(np.float64) / 10.0  # nm
    # The peer's criterion in numpy, on every donor O, its H and the other water's O.
    found = []
    for d, hs, a in ((0, (1, 2), 3), (3, (4, 5), 0)):
        for h in hs:
            u, v = x[d] - x[h], x[a] - x[h]
            angle = math.degrees(math.acos(u @ v / np.linalg.norm(u) / np.linalg.norm(v)))
            if np.linalg.norm(v) <= 0.25 and angle > 120.0:
                found.append((d, h, a))
    assert found == [(0, 1, 3)]
    # The plan on the same pair: O 0 with its two hydrogens, O 3 the acceptor.
    da = float(np.linalg.norm(x[0] - x[3])) * 10.0
    donors, hydrogens = system.select_indices([0, 0]), system.select_indices([1, 2])
    acceptor = system.select_indices([3])
    _, all_pairs = quor_py.PyHbondPlan(donors, acceptor, da + 0.01).run(traj, system)
    traj.reset()
    _, bent = quor_py.PyHbondPlan(donors, acceptor, da + 0.01, hydrogens=hydrogens, angle_cutoff=120.0).run(
        traj, system)
    # Both rows of the donor are within the cut; one of its hydrogens points at the acceptor.
    assert (int(all_pairs[0, 0]), int(bent[0, 0])) == (2, 1)
    # angle_cutoff=180 of the test (no angle is above 180°): nothing is left once every angle is counted.
    traj.reset()
    _, upto180 = quor_py.PyHbondPlan(donors, acceptor, da + 0.01, hydrogens=hydrogens, angle_cutoff=180.0).run(
        traj, system)
    assert int(upto180[0, 0]) == 2


# Readers: test_xtc.py, test_dcd.py, test_pdb.py, test_gro.py

def xtc_reference():
    return cached("xtc_ref", lambda: {k: np.asarray(v) for k, v in h5py.File(fn("frame0.xtc.h5"), "r").items()})


@row("test_xtc.py::test_read_chunk1")
def _(tmp_path):
    system = system_of("native.pdb")
    ref = xtc_reference()
    traj = quor_py.open_trajectory_auto(fn("frame0.xtc"), system)
    assert traj.count_frames() == len(ref["xyz"])
    got = traj.read_frames(list(range(len(ref["xyz"]))))
    np.testing.assert_allclose(got["coords"][..., :3] / 10.0, ref["xyz"], atol=1e-6)
    np.testing.assert_allclose(got["box_matrix"] / 10.0, ref["box"], atol=1e-6)


@row("test_xtc.py::test_read_stride")
def _(tmp_path):
    system = system_of("native.pdb")
    ref = xtc_reference()
    for stride in (1, 2, 3, 4, 5, 7, 10, 11):
        traj = quor_py.open_trajectory_auto(fn("frame0.xtc"), system)
        picks = list(range(0, len(ref["xyz"]), stride))
        got = traj.read_frames(picks)
        np.testing.assert_allclose(got["coords"][..., :3] / 10.0, ref["xyz"][::stride], atol=1e-6)


@row("test_xtc.py::test_read_atomindices_1")
def _(tmp_path):
    # The test's atom indices [0, 1, 2, 3]: the distances of a selection run on them.
    system = system_of("native.pdb")
    ref = xtc_reference()
    traj = quor_py.open_trajectory_auto(fn("frame0.xtc"), system)
    got = quor_py.PyPairListDistancePlan(np.array([[0, 1], [0, 2], [0, 3]], dtype=np.int64)).run(traj, system)
    want = np.linalg.norm(ref["xyz"][:, [1, 2, 3]] - ref["xyz"][:, [0]], axis=2)
    np.testing.assert_allclose(got / 10.0, want, atol=2e-6)


@row("test_xtc.py::test_write_0")
def _(tmp_path):
    # This module's XTC writer, read back by MDTraj's reader.
    ref = xtc_reference()
    out = str(tmp_path / "w.xtc")
    w = quor_py.PyTrajectoryWriter.open(out, "xtc", ref["xyz"].shape[1])
    for xyz in ref["xyz"][:20]:
        w.write_frame(np.ascontiguousarray(xyz * 10.0, dtype=np.float32))
    w.flush()
    del w
    with md.formats.XTCTrajectoryFile(out) as f:
        xyz2 = f.read()[0]
    np.testing.assert_allclose(xyz2, ref["xyz"][:20], atol=1.01e-3)


@row("test_dcd.py::test_read")
def _(tmp_path):
    system = system_of("native.pdb")
    f = h5py.File(fn("frame0.dcd.h5"), "r")
    traj = quor_py.open_trajectory_auto(fn("frame0.dcd"), system)
    n = traj.count_frames()
    assert n == len(f["xyz"])
    got = traj.read_frames(list(range(n)))
    # MDTraj's DCD reader gives Å.
    np.testing.assert_array_equal(got["coords"][..., :3], np.asarray(f["xyz"]))
    lengths = np.linalg.norm(got["box_matrix"], axis=2)
    np.testing.assert_allclose(lengths, np.asarray(f["cell_lengths"]), rtol=1e-5)


@row("test_dcd.py::test_write_0")
def _(tmp_path):
    xyz = np.asarray(h5py.File(fn("frame0.dcd.h5"), "r")["xyz"])[:50]
    out = str(tmp_path / "w.dcd")
    w = quor_py.PyTrajectoryWriter.open(out, "dcd", xyz.shape[1])
    for frame in xyz:
        w.write_frame(np.ascontiguousarray(frame, dtype=np.float32))
    w.flush()
    del w
    with md.formats.DCDTrajectoryFile(out) as f:
        xyz2 = f.read()[0]
    np.testing.assert_array_equal(xyz2, xyz)


@row("test_pdb.py::test_pdbwrite")
def _(tmp_path):
    # native.pdb as this module reads it, written by its PDB writer, read back by MDTraj.
    system = system_of("native.pdb")
    ref = md.load(fn("native.pdb"))
    out = str(tmp_path / "w.pdb")
    w = quor_py.PyStructureWriter.open(fn("native.pdb"), system.n_atoms())
    w.write_structure(out, system.positions0()[:, :3])
    r = md.load(out)
    np.testing.assert_almost_equal(r.xyz, ref.xyz, 6)
    assert [a.name for a in r.top.atoms] == [a.name for a in ref.top.atoms]
    assert [a.residue.resSeq for a in r.top.atoms] == [a.residue.resSeq for a in ref.top.atoms]


@row("test_pdb.py::test_load_multiframe")
def _(tmp_path):
    system = system_of("multiframe.pdb")
    assert system.n_atoms() == 22
    assert len(set(system.atom_table()["resid"])) == 3
    traj = quor_py.open_trajectory_auto(fn("multiframe.pdb"), system)
    assert traj.count_frames() == 2
    got = traj.read_frames([0, 1])["coords"][..., :3]
    np.testing.assert_array_equal(got[0], got[1])
    np.testing.assert_allclose(got, md.load(fn("multiframe.pdb")).xyz * 10.0, atol=1e-3)


INDEXING_POSITIONS = {
    "chimera_indexing.pdb": [[10.613, 0.225, 12.764], [10.629, 0.313, 12.729], [10.596, 0.172, 12.686]] * 3,
    "chimera_indexing_skip.pdb": [[10.613, 0.225, 12.764], [10.629, 0.313, 12.729], [10.596, 0.172, 12.686]] * 2,
    "overflow_indexing.pdb": [[10.613, 0.225, 12.764], [10.629, 0.313, 12.729], [10.596, 0.172, 12.686]] * 3,
    "vmd_indexing.pdb": [[10.613, 0.225, 12.764]] * 4 + [[10.629, 0.313, 12.729], [10.596, 0.172, 12.686],
                                                       [10.613, 0.225, 12.764], [10.629, 0.313, 12.729]],
    "blank_indexing.pdb": [[10.613, 0.225, 12.764]] * 4 + [[10.629, 0.313, 12.729], [10.596, 0.172, 12.686],
                                                         [10.613, 0.225, 12.764], [10.629, 0.313, 12.729]],
}
# (atoms, residues, {atom: resSeq}) as each test fixes them.
INDEXING = {
    "chimera_indexing.pdb": (9, 3, {3: 10000, 6: 10001}),
    "chimera_indexing_skip.pdb": (6, 2, {3: 10001}),
    "overflow_indexing.pdb": (9, 3, {3: 10000, 6: 10001}),
    "vmd_indexing.pdb": (8, 6, {1: 2710, 3: 10000, 6: 10001, 7: 11000}),
    "blank_indexing.pdb": (8, 6, {1: 2710, 3: 10000, 6: 10001, 7: 10002}),
}


def residue_count(table):
    keys = list(zip(table["resid"], table["resname"], table["chain"]))
    return sum(1 for k in range(len(keys)) if k == 0 or keys[k] != keys[k - 1])


def indexing_check(name):
    n_atoms, n_residues, resseq = INDEXING[name]
    system = quor_py.PySystem.from_file(fn(name))
    table = system.atom_table()
    assert system.n_atoms() == n_atoms
    np.testing.assert_allclose(system.positions0()[:, :3] / 10.0, INDEXING_POSITIONS[name], atol=1e-6)
    assert residue_count(table) == n_residues
    assert {i: table["resid"][i] for i in resseq} == resseq
    # Bonds are the file's two CONECT records; MDTraj's counts add its water template's bonds.
    assert len(table["bonds"]) == 2


# Residue numbers past 9999 as Chimera (hybrid-36), VMD (hexadecimal), starred and blank fields write
# them, read as MDTraj reads them, with the CONECT records' serials in the same bases.
INDEXING_TESTS = [("chimera_indexing.pdb", "test_chimera_indexing"),
                  ("chimera_indexing_skip.pdb", "test_chimera_indexing_skip"),
                  ("vmd_indexing.pdb", "test_vmd_indexing"),
                  ("overflow_indexing.pdb", "test_overflow_indexing"),
                  ("blank_indexing.pdb", "test_blank_indexing")]


def indexing_row(name, peer_test):
    @row(f"test_pdb.py::{peer_test}")
    def _(tmp_path):
        indexing_check(name)


for _case in INDEXING_TESTS:
    indexing_row(*_case)


@row("test_gro.py::test_no_whitespace_gro")
def _(tmp_path):
    system = system_of("v_error.gro")
    assert system.n_atoms() == 1
    traj = quor_py.open_trajectory_auto(fn("v_error.gro"), system)
    got = traj.read_frames([0])["coords"]
    assert got.shape[:2] == (1, 1)
    np.testing.assert_allclose(got[0, 0, :3] / 10.0, [3.064, 2.394, 6.775], atol=1e-6)


@row("test_gro.py::test_load (two_residues_same_resnum.gro)")
def _(tmp_path):
    table = system_of("two_residues_same_resnum.gro").atom_table()
    assert residue_count(table) == 2
    ref = md.load(fn("two_residues_same_resnum.gro"))
    assert table["resname"] == [a.residue.name for a in ref.top.atoms]
    assert table["resid"] == [a.residue.resSeq for a in ref.top.atoms]
    assert table["name"] == [a.name for a in ref.top.atoms]


@row("test_gro.py::test_read_write")
def _(tmp_path):
    # 4waters.pdb (no cell) and native2.pdb (a cell) written as GRO by this module, read back by MDTraj.
    for name in ("4waters.pdb", "native2.pdb"):
        ref = md.load(fn(name))
        system = quor_py.PySystem.from_file(fn(name))
        out = str(tmp_path / (name + ".gro"))
        w = quor_py.PyStructureWriter.open(fn(name), system.n_atoms())
        kw = {}
        if ref.unitcell_vectors is not None:
            kw["box_matrix"] = np.ascontiguousarray(ref.unitcell_vectors[0] * 10.0, dtype=np.float64)
        w.write_structure(out, system.positions0()[:, :3], **kw)
        t = md.load(out)
        np.testing.assert_almost_equal(t.xyz, ref.xyz, 3)
        assert [(a.name, a.residue.name) for a in t.top.atoms] == [(a.name, a.residue.name) for a in ref.top.atoms]
        if ref.unitcell_vectors is not None:
            np.testing.assert_almost_equal(t.unitcell_vectors, ref.unitcell_vectors, 5)


# ---- files of MDTraj's repository --------------------------------------------------------------------
# Test files of MDTraj's tests/data at the last commit that holds it as a folder (later commits pack it
# into a tarball), carried or from the repository (conformance.peer_file).

REPO, DATA_COMMIT = "mdtraj/mdtraj", "1aac36b401eab59f25f9d9d0ec48a8dbbd6d30ac"


def repo_file(tmp_path, name):
    return peer_file(REPO, DATA_COMMIT, f"tests/data/{name}", tmp_path)


def eqq(tmp_path):
    """2EQQ.pdb (an NMR entry, 20 models) as a system and a trajectory, and as MDTraj reads it."""
    path = repo_file(tmp_path, "2EQQ.pdb")
    system = quor_py.PySystem.from_file(path)
    return system, quor_py.open_trajectory_auto(path, system), md.load(path)


def angle_between_residue_sets(a, b):
    """The largest difference of two angle arrays (degrees), taken on the circle."""
    return float(np.nanmax(np.abs((np.asarray(a) - np.asarray(b) + 180.0) % 360.0 - 180.0)))


# test_geometry.py: a right angle, with and without a cell

RIGHT_ANGLE = np.array([[0.0, 0.0, 0.0], [0.0, 1.0, 0.0], [1.0, 1.0, 0.0]]) * 10.0


@row("test_geometry.py::test_angle_0")
def _(tmp_path):
    system, traj = from_points(RIGHT_ANGLE)
    got = quor_py.PyAnglePlan(*[system.select_indices([i]) for i in range(3)], degrees=False).run(traj, system)
    np.testing.assert_array_almost_equal(got, [np.pi / 2])


@row("test_geometry.py::test_angle_periodic_0")
def _(tmp_path):
    # The same points in a 10 nm cube, the angle at the nearest images.
    system = quor_py.PySystem.from_arrays({"name": ["X"] * 3, "resid": [1, 2, 3]})
    traj = quor_py.PyTrajectory.from_numpy(RIGHT_ANGLE[None].astype(np.float32), box=np.array([[100.0, 100.0, 100.0]]))
    got = quor_py.PyAnglePlan(*[system.select_indices([i]) for i in range(3)], pbc="orthorhombic",
                              degrees=False).run(traj, system)
    np.testing.assert_array_almost_equal(got, [np.pi / 2])


# test_geometry.py on 1am7: a trajectory with and without its molecules made whole

def am7(tmp_path, name):
    system = system_of("1am7_protein.pdb")
    return system, quor_py.open_trajectory_auto(repo_file(tmp_path, name), system)


AM7 = ("1am7_uncorrected.xtc", "1am7_corrected.xtc")


def am7_residue_angles(tmp_path, pbc):
    """The angle of each residue's first three atoms in both trajectories (radians), as the test picks them."""
    table = system_of("1am7_protein.pdb").atom_table()
    starts = [i for i in range(len(table["resid"])) if i == 0 or table["resid"][i] != table["resid"][i - 1]]
    out = []
    for name in AM7:
        system, traj = am7(tmp_path, name)
        out.append(quor_py.PyMultiAnglePlan([[i] for i in starts], [[i + 1] for i in starts], [[i + 2] for i in starts],
                                            pbc=pbc, degrees=False).run(traj, system))
    return out


def am7_phi_quartets():
    ref = cached("am7_top", lambda: md.load(fn("1am7_protein.pdb")))
    return md.compute_phi(ref)[0]


@row("test_geometry.py::test_dihedral_pbc")
def _(tmp_path):
    # phi takes each bond at its nearest image: the broken and the whole trajectory agree within the
    # test's 6e-3 rad.
    phi = []
    for name in AM7:
        system, traj = am7(tmp_path, name)
        phi.append(quor_py.PyRamaPlan(system.select("protein")).run(traj, system)["phi"])
    assert phi[0].shape == (51, 158)
    assert math.radians(angle_between_residue_sets(phi[0], phi[1])) < 6e-3
    ref = md.load(repo_file(tmp_path, AM7[0]), top=fn("1am7_protein.pdb"))
    quartets, want = md.compute_phi(ref, periodic=True)
    residues = [ref.top.atom(int(q[1])).residue.index for q in quartets]
    assert angle_between_residue_sets(phi[0][:, residues], np.degrees(want)) < 1e-2


def am7_plain_phi(tmp_path):
    out = []
    for name in AM7:
        system, traj = am7(tmp_path, name)
        groups = [tuple(system.select_indices([int(a)]) for a in q) for q in am7_phi_quartets()]
        out.append(quor_py.PyMultiDihedralPlan(groups).run(traj, system))
    return out


@row("test_geometry.py::test_dihedral_pbc_fails1")
def _(tmp_path):
    # Without the cell the broken trajectory's phi are off by more than the test's 1e-2 rad.
    a, b = am7_plain_phi(tmp_path)
    assert math.radians(angle_between_residue_sets(a, b)) > 1e-2
    # and the whole trajectory's are MDTraj's
    ref = md.load(repo_file(tmp_path, AM7[1]), top=fn("1am7_protein.pdb"))
    assert angle_between_residue_sets(b, np.degrees(md.compute_phi(ref, periodic=False)[1])) < 1e-2


@row("test_geometry.py::test_dihedral_pbc_fails2")
def _(tmp_path):
    # MDTraj's optimised path: the broken trajectory's phi without the cell are MDTraj's there.
    a, b = am7_plain_phi(tmp_path)
    assert math.radians(angle_between_residue_sets(a, b)) > 1e-2
    ref = md.load(repo_file(tmp_path, AM7[0]), top=fn("1am7_protein.pdb"))
    assert angle_between_residue_sets(a, np.degrees(md.compute_phi(ref, periodic=False, opt=True)[1])) < 1e-2


@row("test_geometry.py::test_angle_pbc_fails1")
def _(tmp_path):
    plain = am7_residue_angles(tmp_path, "none")
    assert np.abs(plain[0] - plain[1]).max() > 1e-2
    # with the cell the two agree, as MDTraj's periodic angles do
    periodic = am7_residue_angles(tmp_path, "orthorhombic")
    assert np.abs(periodic[0] - periodic[1]).max() < 1e-2
    ref = md.load(repo_file(tmp_path, AM7[0]), top=fn("1am7_protein.pdb"))
    table = system_of("1am7_protein.pdb").atom_table()
    starts = [i for i in range(len(table["resid"])) if i == 0 or table["resid"][i] != table["resid"][i - 1]]
    want = md.compute_angles(ref, [(i, i + 1, i + 2) for i in starts], periodic=True)
    np.testing.assert_allclose(periodic[0], want, atol=1e-4)


# test_dihedral.py on 2EQQ's 20 models, against MDTraj's own angles

def mdtraj_angles_by_residue(ref, compute):
    """The residue of each of MDTraj's quartets (that of its second atom) and its angles in degrees."""
    quartets, want = compute(ref)
    return [ref.top.atom(int(q[1])).residue.index for q in quartets], np.degrees(want)


@row("test_dihedral.py::test_compute_phi")
def _(tmp_path):
    system, traj, ref = eqq(tmp_path)
    got = quor_py.PyRamaPlan(system.select("protein")).run(traj, system)["phi"]
    residues, want = mdtraj_angles_by_residue(ref, md.compute_phi)
    assert got.shape == (20, 28)
    assert angle_between_residue_sets(got[:, residues], want) < 1e-3


@row("test_dihedral.py::test_compute_psi")
def _(tmp_path):
    system, traj, ref = eqq(tmp_path)
    got = quor_py.PyRamaPlan(system.select("protein")).run(traj, system)["psi"]
    residues, want = mdtraj_angles_by_residue(ref, md.compute_psi)
    assert angle_between_residue_sets(got[:, residues], want) < 1e-3
    assert np.isnan(got[:, -1]).all()


@row("test_dihedral.py::test_compute_omega")
def _(tmp_path):
    # CA-C-N-CA of MDTraj's quartets.
    system, traj, ref = eqq(tmp_path)
    quartets, want = md.compute_omega(ref)
    groups = [tuple(system.select_indices([int(a)]) for a in q) for q in quartets]
    got = quor_py.PyMultiDihedralPlan(groups).run(traj, system)
    assert got.shape == want.shape == (20, 27)
    assert angle_between_residue_sets(got, np.degrees(want)) < 1e-3


@row("test_dihedral.py::test_dihedral_1")
def _(tmp_path):
    # The test's four points (its PyMOL reference is MDTraj's own value there).
    points = np.array([[4.3, 13.1, 8.6], [5.2, 13.6, 8.8], [4.9, 14.3, 9.6], [5.6, 14.2, 7.9]])
    system, traj = from_points(points)
    got = quor_py.PyDihedralPlan(*[system.select_indices([i]) for i in range(4)], degrees=False).run(traj, system)
    want = md.compute_dihedrals(md.Trajectory(xyz=points[None] / 10.0, topology=None), [[0, 1, 2, 3]])[0, 0]
    np.testing.assert_array_almost_equal(got, [want])


@row("test_dihedral.py::test_dihedral_2chains")
def _(tmp_path):
    # 4OH9's two protein chains (water left out) both have phi angles.
    path = repo_file(tmp_path, "4OH9.pdb")
    system = quor_py.PySystem.from_file(path)
    protein = system.select("not resname HOH")
    rama = quor_py.PyRamaPlan(protein).run(quor_py.open_trajectory_auto(path, system), system)
    table = system.atom_table()
    chains = []
    for i in protein.indices:
        if not chains or chains[-1][0] != (table["chain"][i], table["resid"][i]):
            chains.append(((table["chain"][i], table["resid"][i]), table["chain"][i]))
    per_residue = np.array([c for _, c in chains])
    assert len(set(per_residue)) == 2 and len(per_residue) == rama["phi"].shape[1]
    for chain in set(per_residue):
        assert np.isfinite(rama["phi"][0, per_residue == chain]).any(), chain
    # and the angles are MDTraj's, residue by residue
    ref = md.load_pdb(path)
    ref.restrict_atoms([a.index for a in ref.top.atoms if a.residue.name != "HOH"])
    residues, want = mdtraj_angles_by_residue(ref, md.compute_phi)
    assert angle_between_residue_sets(rama["phi"][:, residues], want) < 1e-3


# test_dssp.py and test_hbonds.py on 2EQQ

@row("test_dssp.py::test_2")
def _(tmp_path):
    # Each of the 20 models against mkdssp's output for it.
    system, traj, _ = eqq(tmp_path)
    _, codes, *_ = quor_py.PyDsspPlan(system.select("all")).run(traj, system)
    assert codes.shape[0] == 20
    for i in range(20):
        with open(repo_file(tmp_path, f"dssp/2EQQ.pdb_{i}.dssp")) as f:
            lines = list(itertools.dropwhile(lambda line: not line.startswith("  #  RESIDUE"), f))[1:]
        want = "".join(line[16] for line in lines if line[13] != "!").replace("P", " ")
        assert "".join(" EBGHITS"[c] for c in codes[i]) == want, i


@row("test_dssp.py::test_7")
def _(tmp_path):
    # The simplified classes over every model.
    system, traj, ref = eqq(tmp_path)
    _, codes, simple, *_ = quor_py.PyDsspPlan(system.select("all")).run(traj, system, simplified=True)
    assert codes.shape == (20, 28)
    simple = np.asarray(simple).reshape(20, 28)
    assert (simple == md.compute_dssp(ref, simplified=True)).all()
    # MDTraj's three states of the eight classes, as in the test_4 row
    assert (simple == np.array([["CEEHHHCC"[c] for c in frame] for frame in codes])).all()


def eqq_heavy(tmp_path, first_model_only=False):
    """2EQQ.pdb without its hydrogens (DSSP and MDTraj place their own amide hydrogens)."""
    path = repo_file(tmp_path, "2EQQ.pdb")
    heavy = str(tmp_path / ("2EQQ_heavy0.pdb" if first_model_only else "2EQQ_heavy.pdb"))
    with open(path) as f, open(heavy, "w") as out:
        for line in f:
            if line.startswith(("ATOM", "HETATM")) and line[76:78].strip() == "H":
                continue
            out.write(line)
            if first_model_only and line.startswith("ENDMDL"):
                break
    return path, heavy


@row("test_hbonds.py::test_hbonds")
def _(tmp_path):
    # Over the 20 models, against MDTraj's kabsch_sander where both score a pair (its floor of -9.9 and
    # this matrix's NaN beside the diagonal aside).
    _, heavy = eqq_heavy(tmp_path)
    system = quor_py.PySystem.from_file(heavy)
    got = quor_py.PyKabschSanderPlan(system.select("protein")).run(
        quor_py.open_trajectory_auto(heavy, system), system, dense=True)["energies"]
    assert got.shape == (20, 28 * 28)
    for i, matrix in enumerate(md.geometry.hbond.kabsch_sander(md.load(heavy))):
        want = np.asarray(matrix.todense())
        ours = got[i].reshape(28, 28)
        both = (want < 0) & (want > -9.9) & np.isfinite(ours)
        assert both.sum() > 5, i
        np.testing.assert_allclose(ours[both], want[both], atol=1e-3, err_msg=str(i))


def dssp_hbond_energies(path, n):
    """mkdssp's N-H-->O energies (kcal/mol) at most -0.5, acceptor row and donor column, as the test reads them."""
    energy = np.zeros((n, n))
    with open(path) as f:
        while not f.readline().startswith("  #  RESIDUE AA STRUCTURE"):
            continue
        for i, line in enumerate(f):
            line = line.rstrip()
            for start, end in ((39, 50), (61, 72)):
                offset, e = map(float, line[start:end].split(","))
                if e <= -0.5:
                    energy[int(i + offset), i] = e
    return energy


@row("test_hbonds.py::test_hbonds_against_dssp", CONVENTION,
     "the amide hydrogens are the topology's where it has them (2EQQ is an NMR entry): 0.33 kcal/mol off "
     "mkdssp's, which places its own; with the file's hydrogens left out the energies are mkdssp's")
def _(tmp_path):
    path, heavy = eqq_heavy(tmp_path, first_model_only=True)
    want = dssp_hbond_energies(repo_file(tmp_path, "dssp/2EQQ.pdb_0.dssp"), 28)

    def energies(p):
        system = quor_py.PySystem.from_file(p)
        got = quor_py.PyKabschSanderPlan(system.select("protein")).run(
            quor_py.open_trajectory_auto(p, system), system, frame_indices=[0], dense=True)["energies"][0]
        return np.nan_to_num(got.reshape(28, 28).astype(np.float64))

    # The test compares at -0.6 or less; mkdssp prints one decimal, so its -0.6 at (16, 18) is this
    # plan's -0.62, and the comparison leaves that pair out.
    ours = energies(heavy)
    both = (want < -0.6) & (ours < -0.6)
    assert ((want < -0.6) == (ours < -0.6)).all()
    np.testing.assert_array_almost_equal(want[both], ours[both], 1)
    with_h = energies(path)
    assert np.abs(with_h[both] - want[both]).max() == pytest.approx(0.3345, abs=2e-3)


# test_sasa.py: per-atom areas over frame0's 501 frames, residue areas, selections within the molecule

def frame0_sasa(system, selection, **kw):
    """Shrake-Rupley with MDTraj's radii and 960 points on frame0.h5's 501 frames."""
    table = system.atom_table()
    atoms = (kw.get("solute_selection") or selection).indices
    radii = [MDTRAJ_RADII_NM[table["element"][i]] * 10.0 for i in atoms]
    traj = quor_py.PyTrajectory.from_numpy(h5_coordinates("frame0.h5") * 10.0)
    return quor_py.PySurfPlan(selection, algorithm="sasa", probe_radius=1.4, n_sphere_points=960, radii=radii,
                              atom_area=True, residue_area=True, **kw).run(traj, system)


@row("test_sasa.py::test_sasa_3")
def _(tmp_path):
    # Every atom's area in every frame against `gmx sasa` at the test's one decimal (nm²).
    system = system_of("native.pdb")
    want = np.loadtxt(repo_file(tmp_path, "gmx_sasa.dat"))
    _, atoms, *_ = frame0_sasa(system, system.select("all"))
    assert atoms.shape == want.shape == (501, 22)
    assert atoms[0].sum() / 100.0 == pytest.approx(3.5482628, rel=1e-5)  # the test_sasa_2 row's frame 0
    np.testing.assert_array_almost_equal(atoms / 100.0, want, decimal=1)


@row("test_sasa.py::test_sasa_4")
def _(tmp_path):
    # Residue areas are the sums of their atoms' areas, also with each atom's residue drawn at random
    # (a residue is a run of atoms of one residue number, as MDTraj's from_dataframe makes them).
    system = system_of("native.pdb")
    _, atoms, _, residues, ids, *_ = frame0_sasa(system, system.select("all"))
    resid = np.array(system.atom_table()["resid"])
    assert residues.shape == (501, 3)
    np.testing.assert_allclose(residues, np.stack([atoms[:, resid == r].sum(axis=1) for r in ids], axis=1), rtol=1e-5)
    table = system.atom_table()
    shuffled = np.random.RandomState(0).permutation(resid)
    scrambled = quor_py.PySystem.from_arrays({"name": table["name"], "resname": [str(r) for r in shuffled],
                                              "resid": [int(r) for r in shuffled], "element": table["element"]})
    _, atoms2, _, residues2, _, *_ = frame0_sasa(scrambled, scrambled.select("all"))
    runs = np.cumsum(np.r_[0, shuffled[1:] != shuffled[:-1]])
    assert residues2.shape[1] == runs[-1] + 1
    np.testing.assert_allclose(residues2, np.stack([atoms2[:, runs == k].sum(axis=1) for k in range(runs[-1] + 1)],
                                                   axis=1), rtol=1e-5)


SELECTION_WITHIN = ("the plan returns the selection's atoms and residues only, where MDTraj returns every "
                    "atom and marks the ones left out -1; the molecule occludes through `solute_selection`")


@row("test_sasa.py::test_sasa_6", CONVENTION, SELECTION_WITHIN)
def _(tmp_path):
    # MDTraj's residues 1 and 0 2 (0-based) are residue numbers 2 and 1 3 here.
    system = system_of("native.pdb")
    everything = system.select("all")
    _, atoms, _, residues, _, *_ = frame0_sasa(system, everything)
    for text, columns in (("resid 2", [1]), ("resid 1 3", [0, 2])):
        sel = system.select(text)
        _, got_atoms, _, got_residues, ids, *_ = frame0_sasa(system, sel, solute_selection=everything)
        assert got_atoms.shape == (501, len(sel.indices))
        np.testing.assert_array_almost_equal(got_atoms, atoms[:, sel.indices])
        np.testing.assert_array_almost_equal(got_residues, residues[:, columns])
        assert [int(i) for i in ids] == [c + 1 for c in columns]


@row("test_sasa.py::test_sasa_7", CONVENTION, SELECTION_WITHIN)
def _(tmp_path):
    # One atom (HB3 of residue 2) within the molecule: its area is the whole run's, and its residue's.
    system = system_of("native.pdb")
    everything = system.select("all")
    _, atoms, *_ = frame0_sasa(system, everything)
    sel = system.select("resid 2 and name HB3")
    assert len(sel.indices) == 1
    _, got_atoms, _, got_residues, *_ = frame0_sasa(system, sel, solute_selection=everything)
    assert atoms[0].sum() / 100.0 == pytest.approx(3.5482628, rel=1e-5)  # the test_sasa_2 row's frame 0
    np.testing.assert_array_equal(got_atoms[:, 0], atoms[:, sel.indices[0]])
    assert (got_atoms > 0).all()
    np.testing.assert_array_equal(got_residues[:, 0], got_atoms[:, 0])


# test_neighbors.py: the atoms within a cutoff of a query set, counted

def neighbour_counts(system, traj_of, query, cutoff, pbc="none"):
    """How many atoms lie within `cutoff` of any query atom, the query atoms themselves counted only
    when within `cutoff` of another query atom (as the test's reference counts them)."""
    n = system.n_atoms()
    others = [i for i in range(n) if i not in set(query)]
    total = quor_py.PySearchNeighborsPlan(system.select_indices(query), system.select_indices(others), cutoff,
                                          pbc=pbc).run(traj_of(), system)
    for q in query:
        rest = [p for p in query if p != q]
        if rest:
            total = total + quor_py.PySearchNeighborsPlan(system.select_indices(rest), system.select_indices([q]),
                                                          cutoff, pbc=pbc).run(traj_of(), system)
    return total


def neighbour_reference(xyz, cutoff, query):
    out = []
    for frame in xyz:
        d = np.linalg.norm(frame[:, None, :] - frame[None, query, :], axis=2)
        found = {i for i in range(len(frame)) for k, q in enumerate(query) if i != q and d[i, k] < cutoff}
        out.append(len(found))
    return out


@row("test_neighbors.py::test_compute_neighbors_1")
def _(tmp_path):
    # The test's points: the first draw of RandomState(0), 2 frames of 20, a cutoff of 2 nm.
    xyz = np.random.RandomState(0).randn(2, 20, 3)
    system, traj = from_points(xyz * 10.0)
    frames = xyz.astype(np.float32) * 10.0
    got = neighbour_counts(system, lambda: quor_py.PyTrajectory.from_numpy(frames), [0, 1], 20.0)
    want = [len(v) for v in md.compute_neighbors(md.Trajectory(xyz=xyz, topology=None), 2.0, [0, 1])]
    assert list(got) == want == neighbour_reference(xyz, 2.0, [0, 1])


def neighbours_in_file(tmp_path, path, top, n_frames=None):
    system = quor_py.PySystem.from_file(top)
    ref = md.load(path, top=top) if path != top else md.load(path)
    if n_frames:
        ref = ref[:n_frames]
    query = [int(i) for i in ref.top.select("residue 1")]
    frames = list(range(ref.n_frames))
    got = neighbour_counts(system, lambda: _frames_of(path, system, frames), query, 10.0)
    want = [len(v) for v in md.compute_neighbors(ref, 1.0, query)]
    return list(got), want


def _frames_of(path, system, frames):
    traj = quor_py.open_trajectory_auto(path, system)
    return quor_py.PyTrajectory.from_numpy(traj.read_frames(frames)["coords"][..., :3].copy())


@row("test_neighbors.py::test_compute_neighbors_2")
def _(tmp_path):
    # 4ZUO, residue number 1 (MDTraj's "residue 1"), 1 nm.
    path = repo_file(tmp_path, "4ZUO.pdb")
    got, want = neighbours_in_file(tmp_path, path, path)
    assert got == want and want[0] > 0


@row("test_neighbors.py::test_compute_neighbors_3")
def _(tmp_path):
    # An AMBER NetCDF trajectory with its prmtop, in a truncated octahedron: the periodic counts are
    # MDTraj's (1364 in frame 0), and without the cell its counts without it (256).
    top, nc = repo_file(tmp_path, "test.parm7"), repo_file(tmp_path, "test_good.nc")
    system = quor_py.PySystem.from_file(top)
    ref = md.load(nc, top=top)
    query = [int(i) for i in ref.top.select("residue 1")]
    traj_of = lambda: quor_py.open_trajectory_auto(nc, system)  # noqa: E731
    got = neighbour_counts(system, traj_of, query, 10.0)
    assert list(got) == [len(v) for v in md.compute_neighbors(ref, 1.0, query, periodic=False)]
    assert got[0] == 256
    got = neighbour_counts(system, traj_of, query, 10.0, pbc="orthorhombic")
    assert list(got) == [len(v) for v in md.compute_neighbors(ref, 1.0, query)]
    assert got[0] == 1364


# test_rdf.py on the TIP3P box

@row("test_rdf.py::test_rdf_norm")
def _(tmp_path):
    # MDTraj's defaults: 0-1 nm in 0.005 nm bins; the last 20 bins are 1 at one decimal.
    top, xtc = repo_file(tmp_path, "tip3p_300K_1ATM.pdb"), repo_file(tmp_path, "tip3p_300K_1ATM.xtc")
    system = quor_py.PySystem.from_file(top)
    for a, b in (("all", "all"), ("name O", "name O"), ("name O", "name H1 H2")):
        r, g, _ = quor_py.PyRdfPlan(system.select(a), system.select(b), 200, 10.0, volume=True,
                                    mass_weighted=False).run(quor_py.open_trajectory_auto(xtc, system), system)
        np.testing.assert_array_almost_equal(r[:2], [0.025, 0.075])
        np.testing.assert_array_almost_equal(g[-20:], np.ones(20), decimal=1, err_msg=f"{a} / {b}")


# test_order.py on the alkane monolayer

def monolayer(tmp_path):
    path = repo_file(tmp_path, "alkane-monolayer.pdb")
    system = quor_py.PySystem.from_file(path)
    return system, quor_py.open_trajectory_auto(path, system)


CHAINS = range(1900, 1900 + 64 * 36, 36)  # the test's 64 chains of 36 atoms


@row("test_order.py::test_order_from_traj")
def _(tmp_path):
    # Each chain is a rod from its first carbon to its last (atoms 0 and 27 of the 36).
    system, traj = monolayer(tmp_path)
    _, got = quor_py.PyNematicOrderPlan(list(CHAINS), [c + 27 for c in CHAINS]).run(traj, system)
    np.testing.assert_allclose(got[:, 0], 1.0, rtol=1e-6)
    assert int(got[0, 11]) == 64


@row("test_order.py::test_directors_angle_from_traj")
def _(tmp_path):
    # Every chain along z: the director is 90° from x and y and 0° from z.
    system, traj = monolayer(tmp_path)
    _, got = quor_py.PyNematicOrderPlan(list(CHAINS), [c + 27 for c in CHAINS]).run(traj, system)
    angles = np.degrees(np.arccos(np.clip(got[0, 1:4], -1.0, 1.0)))
    np.testing.assert_allclose(np.minimum(angles, 180.0 - angles), [90.0, 90.0, 0.0], atol=1e-3)


# test_trr.py: files MDTraj's TRR writer writes, and frame0.trr, read by this module's reader

def trr_written(tmp_path, **parts):
    path = str(tmp_path / "w.trr")
    with md.formats.TRRTrajectoryFile(path, "w", force_overwrite=True) as f:
        if any(k in parts for k in ("vel", "forces")):
            f._write(**parts)
        else:
            f.write(**parts)
    n = parts["xyz"].shape[-2]
    system = quor_py.PySystem.from_arrays({"name": ["X"] * n, "resid": [1] * n})
    traj = quor_py.open_trajectory_auto(path, system)
    return traj.read_frames(list(range(traj.count_frames())), include_time=True, include_velocities=True,
                            include_forces=True, include_lambda=True)


def trr_parts(with_box=False, vel=False, forces=False):
    random = np.random.RandomState(0)
    parts = {"xyz": random.randn(500, 50, 3).astype(np.float32), "time": random.randn(500).astype(np.float32),
             "step": np.arange(500, dtype=np.int32), "lambd": random.randn(500).astype(np.float32)}
    if with_box:
        parts["box"] = random.randn(500, 3, 3).astype(np.float32)
    if vel:
        parts["vel"] = random.randn(500, 50, 3).astype(np.float32)
    if forces:
        parts["forces"] = random.randn(500, 50, 3).astype(np.float32)
    return parts


def trr_check(got, parts):
    # nm and nm/ps read as Å and Å/ps; forces stay in kJ/mol/nm as GROMACS stores them.
    np.testing.assert_array_almost_equal(got["coords"][..., :3] / 10.0, parts["xyz"])
    np.testing.assert_array_equal(got["time_ps"], parts["time"])
    np.testing.assert_array_equal(got["lambda_value"], parts["lambd"])
    for key, ours, scale in (("vel", "velocities", 10.0), ("forces", "forces", 1.0)):
        if key in parts:
            np.testing.assert_array_almost_equal(got[ours] / scale, parts[key])
        else:
            assert got[ours] is None, ours
    if "box" in parts:
        np.testing.assert_array_almost_equal(got["box_matrix"] / 10.0, parts["box"])


TRR_CASES = [("test_1", {}), ("test_write_read", {}),
             ("test_get_velocities", {"with_box": True, "vel": True}),
             ("test_get_forces", {"with_box": True, "forces": True}),
             ("test_get_velocities_and_forces", {"with_box": True, "vel": True, "forces": True}),
             ("test_read_velocities_do_not_exist", {"with_box": True, "forces": True}),
             ("test_read_forces_do_not_exist", {"with_box": True, "vel": True})]


def trr_row(test, kw):
    @row(f"test_trr.py::{test}")
    def _(tmp_path):
        parts = trr_parts(**kw)
        trr_check(trr_written(tmp_path, **parts), parts)


for _case in TRR_CASES:
    trr_row(*_case)


@row("test_trr.py::test_deficient_shape")
def _(tmp_path):
    # Written one frame at a time.
    parts = trr_parts()
    path = str(tmp_path / "w.trr")
    with md.formats.TRRTrajectoryFile(path, "w") as f:
        for i in range(500):
            f.write(xyz=parts["xyz"][i], time=parts["time"][i], step=parts["step"][i], lambd=parts["lambd"][i])
    system = quor_py.PySystem.from_arrays({"name": ["X"] * 50, "resid": [1] * 50})
    traj = quor_py.open_trajectory_auto(path, system)
    trr_check(traj.read_frames(list(range(traj.count_frames())), include_time=True, include_lambda=True,
                               include_velocities=True, include_forces=True), parts)


def frame0_trr(tmp_path):
    path = repo_file(tmp_path, "frame0.trr")
    with md.formats.TRRTrajectoryFile(path) as f:
        xyz, time, step, box, _ = f.read()
    system = system_of("native.pdb")
    return path, system, xyz, time, box


def trr_stride_row(test):
    # The suite's strided read paths (with and without a frame count or precomputed offsets): one read here.
    @row(f"test_trr.py::{test}")
    def _(tmp_path):
        path, system, xyz, time, box = frame0_trr(tmp_path)
        for stride in (1, 2, 3, 4, 5):
            traj = quor_py.open_trajectory_auto(path, system)
            got = traj.read_frame_range(0, traj.count_frames(), stride, include_time=True)
            np.testing.assert_array_almost_equal(got["coords"][..., :3] / 10.0, xyz[::stride])
            np.testing.assert_array_almost_equal(got["box_matrix"] / 10.0, box[::stride])
            np.testing.assert_array_almost_equal(got["time_ps"], time[::stride], 4)


for _test in ("test_read_stride", "test_read_stride_n_frames", "test_read_stride_offsets",
              "test_read_stride_n_frames_offsets"):
    trr_stride_row(_test)


@row("test_trr.py::test_read_stride_switching")
def _(tmp_path):
    # Ten frames at stride 2, then the rest at stride 3: a read goes on where the last one stopped
    # (frame 20, where MDTraj's tell() is), and its range counts from there.
    path, system, xyz, _, _ = frame0_trr(tmp_path)
    traj = quor_py.open_trajectory_auto(path, system)
    first = traj.read_frame_range(0, 20, 2)["coords"][..., :3]
    rest = traj.read_frame_range(0, len(xyz) - 20, 3)["coords"][..., :3]
    np.testing.assert_array_almost_equal(first / 10.0, xyz[:20:2])
    np.testing.assert_array_almost_equal(rest / 10.0, xyz[20::3])


# test_xtc.py and test_dcd.py: more ways to read frame0, and files MDTraj's writers write

def read_in_chunks(traj, size):
    parts = []
    while (chunk := traj.read_chunk(size)) is not None:
        parts.append(chunk)
    return {k: np.concatenate([p[k] for p in parts]) for k in ("coords", "box_matrix")}


@row("test_xtc.py::test_read_chunk2")
def _(tmp_path):
    # One frame at a time, then two at a time, to the end.
    ref = xtc_reference()
    for size in (1, 2):
        got = read_in_chunks(quor_py.open_trajectory_auto(fn("frame0.xtc"), system_of("native.pdb")), size)
        np.testing.assert_allclose(got["coords"][..., :3] / 10.0, ref["xyz"], atol=1e-6)
        np.testing.assert_allclose(got["box_matrix"] / 10.0, ref["box"], atol=1e-6)


@row("test_xtc.py::test_read_chunk3")
def _(tmp_path):
    ref = xtc_reference()
    got = quor_py.open_trajectory_auto(fn("frame0.xtc"), system_of("native.pdb")).read_chunk(100, include_time=True)
    np.testing.assert_allclose(got["coords"][..., :3] / 10.0, ref["xyz"][:100], atol=1e-6)
    np.testing.assert_allclose(got["time_ps"], ref["time"][:100], atol=1e-3)


def xtc_strided(stride):
    traj = quor_py.open_trajectory_auto(fn("frame0.xtc"), system_of("native.pdb"))
    return traj.read_frame_range(0, traj.count_frames(), stride, include_time=True)


def xtc_stride_row(test):
    @row(f"test_xtc.py::{test}")
    def _(tmp_path):
        ref = xtc_reference()
        for stride in (1, 2, 3, 4, 5, 7, 10, 11):
            got = xtc_strided(stride)
            np.testing.assert_allclose(got["coords"][..., :3] / 10.0, ref["xyz"][::stride], atol=1e-6)
            np.testing.assert_allclose(got["box_matrix"] / 10.0, ref["box"][::stride], atol=1e-6)
            np.testing.assert_allclose(got["time_ps"], ref["time"][::stride], atol=1e-3)


for _test in ("test_read_stride_offsets", "test_read_stride_n_frames", "test_read_stride_n_frames_offsets"):
    xtc_stride_row(_test)


@row("test_xtc.py::test_read_stride_switching_offsets")
def _(tmp_path):
    # As the TRR row: the second read goes on from frame 20.
    ref = xtc_reference()
    traj = quor_py.open_trajectory_auto(fn("frame0.xtc"), system_of("native.pdb"))
    first = traj.read_frame_range(0, 20, 2)["coords"][..., :3]
    rest = traj.read_frame_range(0, len(ref["xyz"]) - 20, 3)["coords"][..., :3]
    np.testing.assert_allclose(first / 10.0, ref["xyz"][:20:2], atol=1e-6)
    np.testing.assert_allclose(rest / 10.0, ref["xyz"][20::3], atol=1e-6)


@row("test_xtc.py::test_short_traj")
def _(tmp_path):
    # Five frames of 100,000 atoms written by MDTraj.
    path = str(tmp_path / "short.xtc")
    xyz = np.random.RandomState(0).uniform(size=(5, 100000, 3))
    with md.formats.XTCTrajectoryFile(path, "w") as f:
        f.write(xyz)
    system = quor_py.PySystem.from_arrays({"name": ["X"] * 100000, "resid": [1] * 100000})
    traj = quor_py.open_trajectory_auto(path, system)
    assert traj.count_frames() == 5
    np.testing.assert_allclose(traj.read_frames([4])["coords"][0, :, :3] / 10.0, xyz[4], atol=1e-3)


def xtc_by_mdtraj(tmp_path, one_at_a_time):
    random = np.random.RandomState(0)
    xyz = np.asarray(np.around(random.randn(100, 10, 3), 3), dtype=np.float32)
    time = np.asarray(random.randn(100), dtype=np.float32)
    box = np.asarray(random.randn(100, 3, 3), dtype=np.float32)
    path = str(tmp_path / "w.xtc")
    with md.formats.XTCTrajectoryFile(path, "w") as f:
        if one_at_a_time:
            for i in range(100):
                f.write(xyz[i], time=time[i], step=i, box=box[i])
        else:
            f.write(xyz, time=time, step=np.arange(100), box=box)
    system = quor_py.PySystem.from_arrays({"name": ["X"] * 10, "resid": [1] * 10})
    got = quor_py.open_trajectory_auto(path, system).read_frames(list(range(100)), include_time=True)
    np.testing.assert_allclose(got["coords"][..., :3] / 10.0, xyz, atol=1e-6)
    np.testing.assert_array_equal(got["time_ps"], time)
    np.testing.assert_allclose(got["box_matrix"] / 10.0, box, atol=1e-6)


@row("test_xtc.py::test_write_1")
def _(tmp_path):
    xtc_by_mdtraj(tmp_path, one_at_a_time=False)


@row("test_xtc.py::test_write_2")
def _(tmp_path):
    xtc_by_mdtraj(tmp_path, one_at_a_time=True)


def dcd_reference():
    f = h5py.File(fn("frame0.dcd.h5"), "r")
    return np.asarray(f["xyz"]), np.asarray(f["cell_lengths"])


@row("test_dcd.py::test_read_2")
def _(tmp_path):
    xyz, _ = dcd_reference()
    got = quor_py.open_trajectory_auto(fn("frame0.dcd"), system_of("native.pdb")).read_chunk(10000)
    np.testing.assert_array_equal(got["coords"][..., :3], xyz)


@row("test_dcd.py::test_read_3")
def _(tmp_path):
    xyz, lengths = dcd_reference()
    got = read_in_chunks(quor_py.open_trajectory_auto(fn("frame0.dcd"), system_of("native.pdb")), 1)
    np.testing.assert_array_equal(got["coords"][..., :3], xyz)
    np.testing.assert_allclose(np.linalg.norm(got["box_matrix"], axis=2), lengths, rtol=1e-5)


@row("test_dcd.py::test_read_4")
def _(tmp_path):
    # Half the frames one at a time, then the rest in one read.
    xyz, _ = dcd_reference()
    traj = quor_py.open_trajectory_auto(fn("frame0.dcd"), system_of("native.pdb"))
    half = len(xyz) // 2
    for i in range(half):
        np.testing.assert_array_equal(traj.read_chunk(1)["coords"][0, :, :3], xyz[i])
    rest = traj.read_chunk(len(xyz))["coords"][..., :3]
    np.testing.assert_array_equal(rest, xyz[half:])
    assert traj.read_chunk(1) is None


def dcd_stride_row(test):
    @row(f"test_dcd.py::{test}")
    def _(tmp_path):
        xyz, lengths = dcd_reference()
        traj = quor_py.open_trajectory_auto(fn("frame0.dcd"), system_of("native.pdb"))
        got = traj.read_frame_range(0, traj.count_frames(), 2)
        np.testing.assert_array_equal(got["coords"][..., :3], xyz[::2])
        np.testing.assert_allclose(np.linalg.norm(got["box_matrix"], axis=2), lengths[::2], rtol=1e-5)


for _test in ("test_read_stride", "test_read_stride_2"):
    dcd_stride_row(_test)


def dcd_by_mdtraj(tmp_path, boxes, one_at_a_time):
    xyz = np.array(np.random.RandomState(0).randn(500, 10, 3), dtype=np.float32)
    lengths = 25 * np.ones((500, 3), dtype=np.float32)
    lengths[0, 0] = 10.0
    angles = 90 * np.ones((500, 3), dtype=np.float32)
    path = str(tmp_path / "w.dcd")
    with md.formats.DCDTrajectoryFile(path, "w") as f:
        if one_at_a_time:
            for i in range(500):
                f.write(xyz[i], lengths[i], angles[i])
        elif boxes:
            f.write(xyz, lengths, angles)
        else:
            f.write(xyz)
    system = quor_py.PySystem.from_arrays({"name": ["X"] * 10, "resid": [1] * 10})
    got = quor_py.open_trajectory_auto(path, system).read_frames(list(range(500)))
    np.testing.assert_array_equal(got["coords"][..., :3], xyz)
    if boxes:
        np.testing.assert_allclose(got["box"][:, :3], lengths, rtol=1e-6)


@row("test_dcd.py::test_write_1")
def _(tmp_path):
    dcd_by_mdtraj(tmp_path, boxes=False, one_at_a_time=False)


@row("test_dcd.py::test_write_2")
def _(tmp_path):
    dcd_by_mdtraj(tmp_path, boxes=True, one_at_a_time=False)


@row("test_dcd.py::test_write_4")
def _(tmp_path):
    dcd_by_mdtraj(tmp_path, boxes=True, one_at_a_time=True)


# test_prmtop.py and test_crd.py: AMBER topologies and an mdcrd whose numbers fill their columns

@row("test_prmtop.py::test_load_prmtop", CONVENTION,
     "atom names are read as each file writes them (the prmtop's HH31, native.pdb's 1HH3); MDTraj gives both "
     "its standard names (H1), so its two topologies agree name by name")
def _(tmp_path):
    # Alanine dipeptide's prmtop is native.pdb's topology: residues and elements atom by atom, and the
    # names as ParmEd reads the prmtop.
    parmed = pytest.importorskip("parmed")
    path = repo_file(tmp_path, "alanine-dipeptide-implicit.prmtop")
    top = quor_py.PySystem.from_file(path).atom_table()
    pdb = system_of("native.pdb").atom_table()
    for key in ("resname", "resid", "element"):
        assert [str(v).upper() for v in top[key]] == [str(v).upper() for v in pdb[key]], key
    assert top["name"] == [a.name for a in parmed.load_file(path).atoms]
    assert top["resid"] == [a.residue.resSeq for a in md.load(fn("native.pdb")).top.atoms]
    assert (top["name"][0], pdb["name"][0]) == ("HH31", "1HH3")
    assert [a.name for a in md.load_prmtop(path).atoms] == [a.name for a in md.load(fn("native.pdb")).top.atoms]


@row("test_prmtop.py::test_load_chamber_prmtop")
def _(tmp_path):
    path = repo_file(tmp_path, "ala3_chamber.parm7")
    table = quor_py.PySystem.from_file(path).atom_table()
    ref = md.load_prmtop(path)
    assert len(table["name"]) == 33
    assert sorted(set(table["resid"])) == [1, 2, 3]
    assert len(table["bonds"]) == 32
    assert sorted(tuple(sorted(b)) for b in table["bonds"]) == sorted(
        tuple(sorted((a.index, b.index))) for a, b in ref.bonds)
    assert len(set(table["chain"])) == 1


@row("test_crd.py::test_prmtop_with_overflow_mdcrd")
def _(tmp_path):
    # The seventh atom from the end of the last frame: -221.878 fills its 8-character column.
    system = quor_py.PySystem.from_file(repo_file(tmp_path, "tz2.truncoct.parm7"))
    traj = quor_py.open_trajectory_auto(repo_file(tmp_path, "overflow.crd"), system, format="mdcrd")
    n = traj.count_frames()
    got = traj.read_frames([n - 1])["coords"][0, -7, :3]
    np.testing.assert_array_almost_equal(got / 10.0, np.array([-0.131, -221.878, 2.631]) / 10.0)


# test_trajectory.py: PDB files read whole

@row("test_trajectory.py::test_load_pdb_gz")
def _(tmp_path):
    path = repo_file(tmp_path, "1ncw.pdb.gz")
    system = quor_py.PySystem.from_file(path)
    assert system.n_atoms() == 3990
    np.testing.assert_allclose(system.positions0()[:, :3] / 10.0, md.load(path).xyz[0], atol=1e-6)


@row("test_trajectory.py::test_load_pdb_box")
def _(tmp_path):
    # native2.pdb's CRYST1 of 1, 2 and 3 Å, right angles.
    system = system_of("native2.pdb")
    frame = quor_py.open_trajectory_auto(fn("native2.pdb"), system).read_frames([0])
    np.testing.assert_allclose(frame["box_matrix"][0], np.diag([1.0, 2.0, 3.0]), atol=1e-6)


@row("test_trajectory.py::test_load_frame_2eqq")
def _(tmp_path):
    # Each model read alone is the model of the whole read.
    system, traj, ref = eqq(tmp_path)
    whole = traj.read_frames(list(range(20)))["coords"][..., :3]
    for r in (0, 7, 19):
        traj = quor_py.open_trajectory_auto(repo_file(tmp_path, "2EQQ.pdb"), system)
        np.testing.assert_array_equal(traj.read_frames([r])["coords"][0, :, :3], whole[r])
        np.testing.assert_allclose(whole[r] / 10.0, ref.xyz[r], atol=1e-6)


# test_mdcrd.py and test_netcdf.py: AMBER files of MDTraj's repository and of MDTraj's writers

def native_sized(n):
    return quor_py.PySystem.from_arrays({"name": ["X"] * n, "resid": [1] * n})


def mdcrd_frames(path, n_atoms=22, **kw):
    traj = quor_py.open_trajectory_auto(path, native_sized(n_atoms), format="mdcrd")
    return traj, traj.read_frame_range(0, traj.count_frames(), kw.get("stride", 1))


@row("test_mdcrd.py::test_read_0")
def _(tmp_path):
    # frame0.mdcrd without box lines and frame0.mdcrdbox with them: the same 1002 frames.
    _, plain = mdcrd_frames(repo_file(tmp_path, "frame0.mdcrd"))
    _, boxed = mdcrd_frames(repo_file(tmp_path, "frame0.mdcrdbox"))
    assert plain["box"] is None
    assert boxed["box"].shape[0] == 1002
    np.testing.assert_array_equal(plain["coords"], boxed["coords"])
    ref = md.load(repo_file(tmp_path, "frame0.mdcrd"), top=fn("native.pdb"))
    np.testing.assert_allclose(plain["coords"][..., :3] / 10.0, ref.xyz, atol=1e-6)


@row("test_mdcrd.py::test_read_1")
def _(tmp_path):
    _, whole = mdcrd_frames(repo_file(tmp_path, "frame0.mdcrd"))
    _, strided = mdcrd_frames(repo_file(tmp_path, "frame0.mdcrd"), stride=3)
    np.testing.assert_array_equal(strided["coords"], whole["coords"][::3])
    assert len(strided["coords"]) == 334
    ref = md.load(repo_file(tmp_path, "frame0.mdcrd"), top=fn("native.pdb"))
    np.testing.assert_allclose(strided["coords"][..., :3] / 10.0, ref.xyz[::3], atol=1e-6)


@row("test_mdcrd.py::test_multiread")
def _(tmp_path):
    # One frame, then the next.
    path = repo_file(tmp_path, "frame0.mdcrd")
    ref = md.load(path, top=fn("native.pdb"))
    traj = quor_py.open_trajectory_auto(path, native_sized(22), format="mdcrd")
    for i in range(2):
        np.testing.assert_allclose(traj.read_chunk(1)["coords"][0, :, :3] / 10.0, ref.xyz[i], atol=1e-6)


def mdcrd_by_mdtraj(tmp_path, xyz, box=None):
    path = str(tmp_path / "w.mdcrd")
    with md.formats.MDCRDTrajectoryFile(path, mode="w") as f:
        f.write(xyz, box) if box is not None else f.write(xyz)
    return mdcrd_frames(path, n_atoms=xyz.shape[1])[1]


@row("test_mdcrd.py::test_read_write_0")
def _(tmp_path):
    xyz = 10 * np.random.RandomState(0).randn(100, 11, 3)
    got = mdcrd_by_mdtraj(tmp_path, xyz)
    assert got["box"] is None
    np.testing.assert_array_almost_equal(got["coords"][..., :3], xyz, decimal=3)


@fault("test_mdcrd.py::test_read_write_1",
       "MDTraj writes an mdcrd box line as '%8.3f ' fields, 9 characters wide ('  21.852   20.713   21.762'); "
       "the mdcrd reader takes AMBER's 3F8.3 columns and refuses the file ('line 6: expected 10 fields of 8 "
       "characters'), where MDTraj reads its box back")
def _(tmp_path):
    random = np.random.RandomState(0)
    xyz = 10 * random.randn(100, 11, 3)
    box = 20.0 + np.abs(random.randn(100, 3))
    got = mdcrd_by_mdtraj(tmp_path, xyz, box)
    np.testing.assert_array_almost_equal(got["coords"][..., :3], xyz, decimal=3)
    np.testing.assert_array_almost_equal(got["box"][:, :3], box, decimal=3)


@row("test_mdcrd.py::test_read_write_2")
def _(tmp_path):
    # 1bpi written by MDTraj's mdcrd writer.
    pdb = md.load(fn("1bpi.pdb"))
    path = str(tmp_path / "1bpi.mdcrd")
    pdb.save(path)
    _, got = mdcrd_frames(path, n_atoms=pdb.n_atoms)
    np.testing.assert_allclose(got["coords"][..., :3] / 10.0, pdb.xyz, atol=1e-4)


def netcdf_row(test):
    for cls in ("TestNetCDFNetCDF4", "TestNetCDFScipy"):
        # The suite runs each test with netCDF4 and with scipy's writer; MDTraj writes with the one
        # installed here.
        row(f"test_netcdf.py::{cls}::{test.__name__}")(test)


def mdcrd_nc(tmp_path):
    """mdcrd.nc (101 frames of 223 atoms) and its coordinates as MDTraj reads them (Å)."""
    path = repo_file(tmp_path, "mdcrd.nc")
    with md.formats.NetCDFTrajectoryFile(path) as f:
        xyz = f.read()[0]
    return path, xyz


def test_read_chunk_1(tmp_path):
    # Ten frames, then the rest.
    path, xyz = mdcrd_nc(tmp_path)
    traj = quor_py.open_trajectory_auto(path, native_sized(223))
    first, rest = traj.read_chunk(10)["coords"], traj.read_chunk(1000)["coords"]
    assert (len(first), len(rest)) == (10, 101 - 10)
    np.testing.assert_allclose(np.concatenate([first, rest])[..., :3], xyz, atol=1e-5)


def test_read_chunk_2(tmp_path):
    path, xyz = mdcrd_nc(tmp_path)
    traj = quor_py.open_trajectory_auto(path, native_sized(223))
    first, rest = traj.read_chunk(10)["coords"], traj.read_chunk(10 ** 9)["coords"]
    assert (len(first), len(rest)) == (10, 91)
    np.testing.assert_allclose(rest[..., :3], xyz[10:], atol=1e-5)


def test_read_chunk_3(tmp_path):
    path, xyz = mdcrd_nc(tmp_path)
    got = quor_py.open_trajectory_auto(path, native_sized(223)).read_chunk(10 ** 9)["coords"]
    np.testing.assert_allclose(got[..., :3], xyz, atol=1e-5)


def netcdf_by_mdtraj(tmp_path, *parts):
    path = str(tmp_path / "w.nc")
    with md.formats.NetCDFTrajectoryFile(path, "w", force_overwrite=True) as f:
        f.write(*parts)
    n = parts[0].shape[-2]
    traj = quor_py.open_trajectory_auto(path, native_sized(n))
    return traj.read_frames(list(range(traj.count_frames())), include_time=True)


def test_read_write_1(tmp_path):
    # The test's random cell lengths and angles (some negative) make no cell in most frames: those
    # read as rows of NaN; the few that do make a (triclinic) cell give its edges and angles.
    random = np.random.RandomState(0)
    xyz, time = random.randn(100, 3, 3), random.randn(100)
    got = netcdf_by_mdtraj(tmp_path, xyz, time, random.randn(100, 3), random.randn(100, 3))
    np.testing.assert_allclose(got["coords"][..., :3], xyz, atol=1e-6)
    np.testing.assert_allclose(got["time_ps"], time, atol=1e-6)
    cells = ~np.isnan(got["box_matrix"]).all(axis=(1, 2))
    assert 0 < cells.sum() < 20 and got["box"].shape == (100, 6)
    assert np.isnan(got["box"][~cells]).all()
    np.testing.assert_allclose(got["box"][cells, :3], np.linalg.norm(got["box_matrix"][cells], axis=2), rtol=1e-5)


def test_read_write_2(tmp_path):
    random = np.random.RandomState(0)
    xyz, time = random.randn(5, 22, 3), random.randn(5)
    got = netcdf_by_mdtraj(tmp_path, xyz, time)
    np.testing.assert_allclose(got["coords"][..., :3], xyz, atol=1e-6)
    np.testing.assert_allclose(got["time_ps"], time, atol=1e-6)
    assert got["box"] is None


def test_read_write_25(tmp_path):
    # Written twice: 200 frames, no box.
    random = np.random.RandomState(0)
    xyz, time = random.randn(100, 3, 3), random.randn(100)
    path = str(tmp_path / "w.nc")
    with md.formats.NetCDFTrajectoryFile(path, "w", force_overwrite=True) as f:
        f.write(xyz, time)
        f.write(xyz, time)
    got = quor_py.open_trajectory_auto(path, native_sized(3)).read_frames(list(range(200)), include_time=True)
    np.testing.assert_allclose(got["coords"][..., :3], np.concatenate([xyz, xyz]), atol=1e-6)
    np.testing.assert_allclose(got["time_ps"], np.concatenate([time, time]), atol=1e-6)
    assert got["box"] is None


def test_n_atoms(tmp_path):
    path = str(tmp_path / "w.nc")
    xyz = np.random.RandomState(0).randn(1, 11, 3)
    with md.formats.NetCDFTrajectoryFile(path, "w", force_overwrite=True) as f:
        f.write(xyz)
    traj = quor_py.open_trajectory_auto(path, native_sized(11))
    assert traj.n_atoms() == 11
    np.testing.assert_allclose(traj.read_frames([0])["coords"][..., :3], xyz, atol=1e-6)
    with pytest.raises(RuntimeError, match="trajectory 11 atoms, system 12 atoms"):
        quor_py.open_trajectory_auto(path, native_sized(12)).read_frames([0])


def test_trajectory_save_load(tmp_path):
    # native.pdb saved by MDTraj as NetCDF with a 1 nm cube.
    t = md.load(fn("native.pdb"))
    t.unitcell_lengths = np.ones((1, 3))
    t.unitcell_angles = 90 * np.ones((1, 3))
    path = str(tmp_path / "native.nc")
    t.save(path)
    got = quor_py.open_trajectory_auto(path, system_of("native.pdb")).read_frames([0])
    np.testing.assert_allclose(got["coords"][0, :, :3] / 10.0, t.xyz[0], atol=1e-6)
    np.testing.assert_allclose(got["box"][0, :3], [10.0, 10.0, 10.0], rtol=1e-6)


for _test in (test_read_chunk_1, test_read_chunk_2, test_read_chunk_3, test_read_write_1, test_read_write_2,
              test_read_write_25, test_n_atoms, test_trajectory_save_load):
    netcdf_row(_test)
del test_read_chunk_1, test_read_chunk_2, test_read_chunk_3, test_read_write_1, test_read_write_2
del test_read_write_25, test_n_atoms, test_trajectory_save_load


# test_pdb.py and test_gro.py on files of MDTraj's repository

def repo_system(tmp_path, name):
    path = repo_file(tmp_path, name)
    return path, quor_py.PySystem.from_file(path)


@row("test_pdb.py::test_4ZUO")
def _(tmp_path):
    # Atom 1525 (serial 1609) and atom 1493's CONECT bond to the potassium 5129; MDTraj adds the residue
    # template's bond (1492, 1493), which a System does not (its bonds are the file's CONECT records).
    path, system = repo_system(tmp_path, "4ZUO.pdb")
    table = system.atom_table()
    assert system.n_atoms() == 6200
    assert quor_py.open_trajectory_auto(path, system).count_frames() == 1
    assert (table["element"][1525], table["resname"][1525], table["chain"][1525]) == ("O", "GLY", "A")
    np.testing.assert_allclose(system.positions0()[1525, :3] / 10.0, np.array([-25.423, 13.774, -25.234]) / 10,
                               atol=1e-6)
    assert (table["name"][1493], table["resname"][1493]) == ("O", "HIS")
    assert [tuple(sorted(b)) for b in table["bonds"] if 1493 in b] == [(1493, 5129)]


@row("test_pdb.py::test_2EQQ_0")
def _(tmp_path):
    system, traj, ref = eqq(tmp_path)
    assert (traj.count_frames(), system.n_atoms()) == (20, 423)
    assert residue_count(system.atom_table()) == 28
    np.testing.assert_allclose(system.positions0()[:, :3] / 10.0, ref.xyz[0], atol=1e-6)


@row("test_pdb.py::test_hex")
def _(tmp_path):
    # A gzipped water box whose serials and residue numbers overflow their columns.
    path, system = repo_system(tmp_path, "water_hex.pdb.gz")
    assert system.n_atoms() == 100569
    assert residue_count(system.atom_table()) == 33523
    np.testing.assert_allclose(system.positions0()[-1, :3] / 10.0, md.load_pdb(path).xyz[0, -1], atol=1e-6)


@row("test_pdb.py::test_3nch_conect")
def _(tmp_path):
    # CONECT records that use every column of their serials: the last SO4's four S-O bonds.
    _, system = repo_system(tmp_path, "3nch.pdb.gz")
    bonds = sorted(tuple(sorted(b)) for b in system.atom_table()["bonds"] if 19782 in b)
    assert bonds == [(19782, 19783), (19782, 19784), (19782, 19785), (19782, 19786)]


@row("test_pdb.py::test_3nch_serial_resSeq")
def _(tmp_path):
    # The last five atoms (serials 19787-19791): S and O1-O4 of SO4 804 of chain D.
    _, system = repo_system(tmp_path, "3nch.pdb.gz")
    table = system.atom_table()
    assert table["name"][-5:] == ["S", "O1", "O2", "O3", "O4"]
    assert (table["resname"][-5], table["resid"][-5], table["chain"][-5]) == ("SO4", 804, "D")
    np.testing.assert_allclose(system.positions0()[-5, :3], [-4.788, -9.395, 22.515], atol=1e-4)


@row("test_pdb.py::test_1ncw")
def _(tmp_path):
    path, system = repo_system(tmp_path, "1ncw.pdb.gz")
    np.testing.assert_allclose(system.positions0()[:, :3] / 10.0, md.load_pdb(path).xyz[0], atol=1e-6)


@row("test_pdb.py::test_dummy_pdb_box_detection")
def _(tmp_path):
    # 2koc's CRYST1 of a 1 Å cube (an NMR entry's placeholder) is no cell, as MDTraj drops it.
    path, system = repo_system(tmp_path, "2koc.pdb")
    frame = quor_py.open_trajectory_auto(path, system).read_frames([0])
    assert frame["box"] is None
    np.testing.assert_allclose(frame["coords"][0, :, :3] / 10.0, md.load(path).xyz[0], atol=1e-6)


@row("test_pdb.py::test_ala3_CRYST1_read")
def _(tmp_path):
    # A CRYST1 line with no lengths or angles is no cell; the coordinates are the file's.
    patched = tmp_path / "ala3_patched.pdb"
    with open(fn("ala_ala_ala.pdb")) as src:
        lines = src.readlines()[2:]
    patched.write_text("CRYST1" + " " * 63 + "1          \n" + "".join(lines))
    system = quor_py.PySystem.from_file(str(patched))
    frame = quor_py.open_trajectory_auto(str(patched), system).read_frames([0])
    assert frame["box"] is None
    np.testing.assert_allclose(frame["coords"][0, :, :3] / 10.0, md.load(fn("ala_ala_ala.pdb")).xyz[0], atol=1e-6)


@row("test_pdb.py::test_pdbread")
def _(tmp_path):
    np.testing.assert_allclose(system_of("native.pdb").positions0()[:, :3] / 10.0, md.load(fn("native.pdb")).xyz[0],
                               atol=1e-6)


def write_large(tmp_path, value):
    system = system_of("native.pdb")
    w = quor_py.PyStructureWriter.open(fn("native.pdb"), system.n_atoms())
    with pytest.raises(RuntimeError, match="PDB files require coordinates between -999.999 and 9999.999"):
        w.write_structure(str(tmp_path / "large.pdb"), np.full((system.n_atoms(), 3), value, dtype=np.float32))


@row("test_pdb.py::test_write_large")
def _(tmp_path):
    # Coordinates the PDB columns cannot hold are refused, as MDTraj refuses them.
    write_large(tmp_path, 123456789.0 * 10.0)


@row("test_pdb.py::test_write_large_2")
def _(tmp_path):
    write_large(tmp_path, -123456789.0 * 10.0)


@row("test_pdb.py::test_multichain_load_cycle")
def _(tmp_path):
    # Two chains written by this module's PDB writer and read back: the bonds (the file's CONECT
    # records) are kept.
    path, system = repo_system(tmp_path, "issue_1611.pdb")
    out = str(tmp_path / "cycle.pdb")
    w = quor_py.PyStructureWriter.open(path, system.n_atoms())
    w.write_structure(out, system.positions0()[:, :3])
    back = quor_py.PySystem.from_file(out)
    assert sorted(map(tuple, back.atom_table()["bonds"])) == sorted(map(tuple, system.atom_table()["bonds"]))
    assert len(set(back.atom_table()["chain"])) == 2
    np.testing.assert_allclose(back.positions0()[:, :3] / 10.0, md.load(path).xyz[0], atol=1e-6)


@row("test_gro.py::test_against_gmx")
def _(tmp_path):
    # frame0.pdb's 501 models and the GRO file trjconv made of it read alike, frames and cells; the PDB's
    # first model written as GRO by this module reads back the same.
    pdb, gro = repo_file(tmp_path, "frame0.pdb"), repo_file(tmp_path, "frame0.gro")
    system = system_of("native.pdb")
    a = quor_py.open_trajectory_auto(pdb, system).read_frames(list(range(501)))
    b = quor_py.open_trajectory_auto(gro, system).read_frames(list(range(501)))
    np.testing.assert_allclose(a["coords"][..., :3], b["coords"][..., :3], atol=1e-4)
    np.testing.assert_allclose(a["box_matrix"], b["box_matrix"], atol=1e-4)
    np.testing.assert_allclose(a["coords"][0, :, :3] / 10.0, md.load(gro).xyz[0], atol=1e-6)
    out = str(tmp_path / "w.gro")
    w = quor_py.PyStructureWriter.open(gro, system.n_atoms())
    w.write_structure(out, a["coords"][0, :, :3], box_matrix=np.ascontiguousarray(a["box_matrix"][0], dtype=np.float32))
    c = quor_py.open_trajectory_auto(out, system).read_frames([0])
    np.testing.assert_allclose(c["coords"][0, :, :3], a["coords"][0, :, :3], atol=1e-4)


@row("test_gro.py::test_load_with_given_top")
def _(tmp_path):
    # The GRO file as its own topology: names, residues and the first frame as MDTraj reads them.
    path, system = repo_system(tmp_path, "frame0.gro")
    ref = cached("frame0.gro", lambda: md.load(path))[0]
    table = system.atom_table()
    assert table["name"] == [a.name for a in ref.top.atoms]
    assert table["resname"] == [a.residue.name for a in ref.top.atoms]
    frame = quor_py.open_trajectory_auto(path, system).read_frames([0])
    np.testing.assert_allclose(frame["coords"][0, :, :3] / 10.0, ref.xyz[0], atol=1e-6)
    np.testing.assert_allclose(frame["box_matrix"][0] / 10.0, ref.unitcell_vectors[0], atol=1e-6)


# test_trajectory.py: centring, making molecules whole and imaging

def centred(selection_of):
    system = system_of("native.pdb")
    x = h5_coordinates("traj.h5") * 10.0
    sel = selection_of(system)
    got = quor_py.PyCenterTrajectoryPlan(sel, mode="origin").run(quor_py.PyTrajectory.from_numpy(x), system)
    return x, sel, got.reshape(len(x), -1, 3)


@row("test_trajectory.py::test_center")
def _(tmp_path):
    # traj.h5 centred on the origin (the plain mean; MDTraj's mass-weighted case gives every atom one mass).
    x, _, got = centred(lambda s: s.select("all"))
    np.testing.assert_allclose(got.mean(axis=1) / 10.0, 0.0, atol=1e-6)
    np.testing.assert_allclose(got, x - x.mean(axis=1, keepdims=True), atol=1e-5)


@row("test_trajectory.py::test_center_aind")
def _(tmp_path):
    # Every other atom: the selection's centre goes to the origin.
    x, sel, got = centred(lambda s: s.select_indices(list(range(0, s.n_atoms(), 2))))
    np.testing.assert_allclose(got[:, sel.indices].mean(axis=1) / 10.0, 0.0, atol=1e-6)
    np.testing.assert_allclose(got, x - x[:, sel.indices].mean(axis=1, keepdims=True), atol=1e-5)


@row("test_trajectory.py::test_make_whole")
def _(tmp_path):
    # One water split across a 2 x 5 x 2 Å cell, its atoms in two orders: made whole, the O-H bonds are
    # the same lengths in both, and MDTraj's.
    lengths = []
    for name in ("water1_pbc.pdb", "water2_pbc.pdb"):
        path, system = repo_system(tmp_path, name)
        got = quor_py.PyFixImageBondsTrajectoryPlan(system.select("all")).run(
            quor_py.open_trajectory_auto(path, system), system)["coords"][0, :, :3]
        bonds = sorted(tuple(sorted(b)) for b in system.atom_table()["bonds"])
        ours = sorted(float(np.linalg.norm(got[a] - got[b])) for a, b in bonds)
        ref = md.load(path)
        ref.make_molecules_whole(inplace=True)
        theirs = sorted(float(np.linalg.norm(ref.xyz[0, a.index] - ref.xyz[0, b.index])) * 10.0
                        for a, b in ref.topology.bonds)
        np.testing.assert_allclose(ours, theirs, atol=1e-4)
        lengths.append(ours)
    np.testing.assert_allclose(lengths[0], lengths[1], atol=1e-5)


@row("test_trajectory.py::test_image_molecules")
def _(tmp_path):
    # The explicit-water alanine dipeptide imaged about the peptide: no NaN, every water whole, and each
    # molecule's shape MDTraj's imaging gives (the two place the molecules in different cells).
    pdb = repo_file(tmp_path, "alanine-dipeptide-explicit.pdb")
    dcd = repo_file(tmp_path, "alanine-dipeptide-explicit.dcd")
    system = quor_py.PySystem.from_file(pdb)
    got = quor_py.PyAutoImageTrajectoryPlan(system.select("protein")).run(
        quor_py.open_trajectory_auto(dcd, system), system)["coords"][..., :3]
    assert got.shape == (20, 2269, 3) and not np.isnan(got).any()
    ref = md.load(dcd, top=pdb)
    ref.image_molecules(inplace=True)
    want = ref.xyz * 10.0
    table = system.atom_table()
    waters = [i for i, (n, r) in enumerate(zip(table["name"], table["resname"])) if r == "HOH" and n == "O"]
    for o in waters:
        for h in (o + 1, o + 2):
            np.testing.assert_allclose(np.linalg.norm(got[:, o] - got[:, h], axis=1),
                                       np.linalg.norm(want[:, o] - want[:, h], axis=1), atol=1e-3)
    peptide = np.linalg.norm(got[:, :22, None] - got[:, None, :22], axis=3)
    np.testing.assert_allclose(peptide, np.linalg.norm(want[:, :22, None] - want[:, None, :22], axis=3), atol=1e-3)


@row("test_netcdf.py::test_cpptraj")
def _(tmp_path):
    # frame0 saved as NetCDF by MDTraj and converted by cpptraj: both read as frame0.dcd, cells and times.
    exe = shutil.which("cpptraj") or os.path.join(os.path.dirname(sys.executable), "cpptraj")
    if not os.path.exists(exe):
        pytest.skip("cpptraj not installed")
    top = repo_file(tmp_path, "frame0.pdb")
    ref = md.load(fn("frame0.dcd"), top=top)
    ours, theirs = str(tmp_path / "mdtraj.nc"), str(tmp_path / "cpptraj.nc")
    ref.save(ours)
    subprocess.run([exe, "-p", top, "-y", ours, "-x", theirs], capture_output=True, check=True)
    system = system_of("native.pdb")
    for path in (ours, theirs):
        traj = quor_py.open_trajectory_auto(path, system)
        got = traj.read_frames(list(range(traj.count_frames())), include_time=True)
        np.testing.assert_allclose(got["coords"][..., :3] / 10.0, ref.xyz, atol=1e-6)
        np.testing.assert_allclose(got["box_matrix"] / 10.0, ref.unitcell_vectors, atol=1e-5)
        np.testing.assert_allclose(got["time_ps"], ref.time, atol=1e-4)


# ---- excluded cases -----------------------------------------------------------------------------------
# Tests of the suite whose quantity no class here computes, each with the reason. Modules of formats no
# reader here reads (HDF5, LH5, NetCDF, GSD, HOOMD XML, DTR, Tinker ARC, mdcrd, binpos, LAMMPS dump, XML) and of
# MDTraj's own API (topology objects, selections, reporters, docstrings, the C API) are listed whole.

FILE_OBJECT = ("MDTraj's file-object API (tell, seek, atom_indices on read, its writers' shape errors, closed files): "
               "the readers here read whole frames of every atom, from where the last read stopped")

EXCLUDED = [
    ("test_dssp.py", ["test_3"], "PDB entries the suite fetches from the RCSB, replayed in CI from its recorded "
                                 "HTTP cassettes (tests/cassettes.tar.gz), which this table does not read"),
    ("test_hbonds.py", ["test_baker_hubbard_0", "test_baker_hubbard_2"],
     "the triplets of each bond MDTraj's baker_hubbard lists (2EQQ, a solvated villin): the plan counts bonds "
     "per frame"),
    ("test_hbonds.py", ["test_baker_hubbard_1", "test_wernet_nilsson_0"],
     "a file without hydrogens: the plan takes the hydrogens it is given, it finds none by itself"),
    ("test_hbonds.py", ["test_wernet_nilsson_1"],
     "Wernet-Nilsson's angle-dependent distance cut: the plan has one distance cut"),
    ("test_geometry.py", ["test_dihedral_indices", "test_dihedral_index_offset_generation",
                          "test_dihedral_1", "test_dihedral_triclinic", "test_angle_triclinic_0", "test_angle_1",
                          "test_angle_pbc", "test_dihedral_performance", "test_angle_performance"],
     "MDTraj's optimised path against its own slow path on random points, its index generators and timings"),
    ("test_geometry.py", ["test_no_indices"], "MDTraj's empty index arrays: a plan takes at least one group"),
    ("test_angles.py", ["test_angle_pbc_0", "test_generator"], "MDTraj's own paths compared with each other"),
    ("test_dihedral.py", ["test_compute_chi"],
     "chi1-chi5 against PyMOL, which the suite needs installed (it skips without it); the torsion plans take "
     "explicit atom quartets, and 2EQQ's phi, psi and omega are rows"),
    ("test_dihedral.py", ["test_generator", "test_shape_when_none"],
     "MDTraj's generator arguments and the shapes of its empty results"),
    ("test_distance.py", ["Test_Distance::test_0", "Test_Distance::test_0p", "Test_Distance::test_1",
                          "Test_Distance::test_1p", "Test_Distance::test_2", "Test_Distance::test_2p",
                          "Test_Distance::test_3", "Test_Distance::test_3p", "Test_Distance::test_4",
                          "Test_Distance::test_generator", "Test_Distance::test_compute_distances_core_nonperiodic",
                          "Test_Distance::test_compute_distances_core_periodic", "Test_Distance::test_closest_contact",
                          "Test_Distance::test_closest_contact_nan_pos", "Test_Distance::test_distance_nan",
                          "Test_Distance::test_distance_t_inputs", "Test_Distance::test_distances_t",
                          "Test_Distance::test_distances_t_at_0"],
     "MDTraj's optimised kernels against its own numpy path on random points, and its time-lagged API"),
    ("test_rmsd.py", ["test_precentered_1", "test_precentered_2", "test_superpose_0", "test_superpose_1",
                      "test_superpose_2", "test_superpose_refinds", "test_rmsd_atom_indices",
                      "test_rmsd_ref_ainds_superpose", "test_average_structure", "test_rmsd_atom_indices_vs_ref_indices",
                      "test_superpose_with_empty_atom_raises_exception"],
     "MDTraj's precentred kernel, its in-place superpose and index arguments against each other"),
    ("test_rmsd.py", ["test_trajectory_rmsf_by_residue"],
     "mass-weighted RMSF per residue: the plan gives the RMSF per atom"),
    ("test_rmsd_memmap.py", [WHOLE], "MDTraj's RMSD on memory-mapped arrays against its own in-memory result"),
    ("test_contact.py", ["test_contact_1", "test_contact_2", "test_contact_3", "test_contact_4"],
     "MDTraj's pair enumeration, contact maps (squareform) and soft-min distances, its glycine warning, and "
     "1vii_sustiva_water.pdb (1.8 MB): the schemes' distances are the test_contact_0 row"),
    ("test_rdf.py", ["test_compare_rdf_to_gromacs"],
     "skipped by the suite itself (MDTraj's binning does not match GROMACS's); the normalisation is the "
     "test_rdf_norm row"),
    ("test_rdf.py", ["test_rdf_t", "test_rdf_t_norm", "test_compare_rdf_t_at_0", "test_amber_rdf_t",
                     "test_compare_gromacs_rdf_t", "test_compare_rdf_t_master", "test_compare_n_concurrent_pairs"],
     "the time-lagged RDF g(r, t): no class computes it"),
    ("test_nmr.py", [WHOLE], "chemical-shift predictors and J-couplings"),
    ("test_order.py", ["test_inertia", "test_nematic_order_args"], "MDTraj's own paths and argument errors"),
    ("test_neighborlist.py", [WHOLE], "MDTraj's neighbour-list API against its own brute force"),
    ("test_pi_stacking.py", [WHOLE], "no pi-stacking analysis"),
    ("test_thermodynamic_properties.py", [WHOLE], "no thermodynamic properties"),
    ("test_lprmsd.py", [WHOLE], "no linear-programming RMSD"),
    ("test_alignment.py", [WHOLE], "random points against MDTraj's own superposition"),
    ("test_unitcell.py", [WHOLE], "cell conversions of MDTraj's API"),
    ("test_quaternion.py", [WHOLE], "no quaternions"),
    ("test_pdb.py", ["test_1vii_solvated_with_ligand"],
     "the bonds MDTraj's residue templates add to a solvated villin (5156): a System's bonds are the file's "
     "CONECT records"),
    ("test_pdb.py", ["test_multichain_load_cycle_noter"], "MDTraj's PDB writer's option to leave out TER records"),
    ("test_pdb.py", ["test_load_pdb_from_url", "test_load_from_url", "test_1vii_url_and_gz",
                     "test_1vii_load_from_mixture"], "downloads (no internet in CI)"),
    ("test_pdb.py", ["test_pdbstructure_0", "test_pdbstructure_1", "test_pdbstructure_2", "test_pdbstructure_3",
                     "test_load_pdb_input_top", "test_pdbread_with_input_top"],
     "MDTraj's PdbStructure object on text lines and its loading with a given topology object"),
    ("test_pdb.py", ["test_segment_id", "test_bfactors", "test_pdb_charge_read", "test_pdb_charge_write",
                     "test_ala3_bond_order_read", "test_bnz_bond_order_conect_write",
                     "test_bond_order_conect_priority"],
     "segment ids, B-factors, formal charges and bond orders are not in a System's atom table"),
    ("test_gro.py", ["test_read_write_precision"], "MDTraj's GRO writer's precision option"),
    ("test_xtc.py", ["test_read_error_0", "test_write_error_0", "test_read_error_1", "test_read_error_2",
                     "test_tell", "test_seek", "test_seek_natoms9", "test_seek_out_of_bounds", "test_flush",
                     "test_ragged_1", "test_ragged_2", "test_read_atomindices_2", "test_read_atomindices_w_stride",
                     "test_xtc_write_wierd_0"], FILE_OBJECT),
    ("test_dcd.py", ["test_tell", "test_seek", "test_read_closed", "test_write_closed", "test_do_overwrite",
                     "test_dont_overwrite", "test_ragged_1", "test_ragged_2", "test_read_5", "test_read_6",
                     "test_write_3"], FILE_OBJECT),
    ("test_trr.py", ["test_tell", "test_seek", "test_malformed", "test_ragged_1", "test_ragged_2",
                     "test_read_atomindices_1", "test_read_atomindices_2", "test_get_velocities_forces_atom_indices_1",
                     "test_get_velocities_forces_atom_indices_2"], FILE_OBJECT),
    ("test_hdf5.py", [WHOLE], "MDTraj's HDF5 format: no reader here"),
    ("test_lh5.py", [WHOLE], "no LH5 reader"),
    ("test_netcdf.py", [f"{cls}::{t}" for cls in ("TestNetCDFNetCDF4", "TestNetCDFScipy")
                        for t in ("test_read_after_close", "test_shape", "test_ragged_1", "test_ragged_2",
                                  "test_write_3", "test_do_overwrite", "test_do_not_overwrite")], FILE_OBJECT),
    ("test_mdcrd.py", ["test_seek", "test_atom_indices_0", "test_atom_indices_1"], FILE_OBJECT),
    ("test_gsd.py", [WHOLE], "no GSD reader"),
    ("test_hoomdxml.py", [WHOLE], "no HOOMD XML reader"),
    ("test_dtr.py", [WHOLE], "no DESMOND DTR reader"),
    ("test_arc.py", [WHOLE], "no Tinker ARC reader"),
    ("test_lammpstrj.py", [WHOLE], "no LAMMPS dump reader"),
    ("test_xml.py", [WHOLE], "no OpenMM XML reader"),
    ("test_xyz.py", [WHOLE], "no XYZ trajectory reader (XYZ is read as a structure only)"),
    ("test_restart.py", [WHOLE], "AMBER ASCII restarts (rst7) are no trajectory format here, and MDTraj's "
                                 "restart writer"),
    ("test_psf.py", [WHOLE], "no PSF reader: PySystem.from_file reads PDB, PDBQT, GRO, AMBER and GROMACS "
                             "topologies"),
    ("test_mol2.py", [WHOLE], "no MOL2 reader for a System (MOL2 is read by the structure tools only)"),
    ("test_pdbx.py", [WHOLE], "no PDBx/mmCIF reader for a System (the mmCIF rows compare the structure tools "
                              "with gemmi)"),
    ("test_zipped.py", [WHOLE], "MDTraj's open_maybe_zipped on text files (the compressed PDB rows read gzipped "
                                "files here)"),
    ("test_element.py", [WHOLE], "MDTraj's Element objects"),
    ("test_utils.py", [WHOLE], "MDTraj's utilities (type checks, unit conversion, delayed imports)"),
    ("test_io.py", [WHOLE], "MDTraj's own HDF5 dictionary files"),
    ("test_load.py", [WHOLE], "MDTraj's load() over lists of files and its keywords"),
    ("test_mdconvert.py", [WHOLE], "MDTraj's mdconvert command"),
    ("test_trajectory.py", ["test_add_remove_atoms", "test_array_vs_matrix", "test_atom_slicing", "test_box",
                            "test_chunk0_iterload", "test_float_atom_indices_exception", "test_force_noverwrite",
                            "test_force_overwrite", "test_hashing", "test_hdf5", "test_iterload",
                            "test_iterload_chunk_dcd", "test_iterload_skip", "test_join", "test_length", "test_load",
                            "test_load_combination", "test_load_frame", "test_load_with_atom_indices",
                            "test_load_with_frame", "test_md_join", "test_mismatch", "test_no_topology",
                            "test_open_and_load", "test_read_path", "test_read_write", "test_restrict_atoms",
                            "test_restrict_atoms_not_inplace", "test_save_load", "test_seek_read_mode", "test_slice",
                            "test_slice2", "test_stack_1", "test_stack_2", "test_unitcell", "test_write_path",
                            "test_box_load_save", "test_pdb_unitcell_loadsave", "test_load_pdb_no_standard_names"],
     "MDTraj's Trajectory object: slicing, joining, stacking, loading and saving it in each of its formats"),
    ("test_trajectory.py", ["test_smooth"], "a Butterworth filter of MDTraj's against scipy: no smoothing here"),
    ("test_reporter.py", [WHOLE], "OpenMM reporters"),
    ("test_topology.py", [WHOLE], "MDTraj's Topology object"),
    ("test_selection.py", [WHOLE], "MDTraj's selection language; the selection rows are in their own table"),
    ("test_docstrings.py", [WHOLE], "MDTraj's docstrings"),
    ("test_capi.py", [WHOLE], "MDTraj's C API"),
]


globals().update(suite_table_tests(TABLE, EXCLUDED, NAMES, takes_path=True))
