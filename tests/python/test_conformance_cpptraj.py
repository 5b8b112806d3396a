"""cpptraj's regression suite as a conformance table.

cpptraj's tests are the folders test/Test_*/ of its repository: each RunTest.sh runs cpptraj on the
suite's shared inputs (test/tz2.parm7 with tz2.nc, DPDP.parm7 with DPDP.nc, adh026.3.pdb, ...) and
compares what it writes with the `.save` files beside it. Every row here names such a folder and the
`.save` file it reads, runs the class this module computes the same quantity with on the same input
(`PySystem.from_file` on the topology, `open_trajectory_auto` on the trajectory: the AMBER NetCDF
trajectories are read by this module's own NetCDF reader, in the single precision they are stored in),
and compares with the numbers the `.save` file prints, to the last digit printed: half a unit of it, and
one part in 10^6 for the float32 the trajectories hold.

The inputs the rows read are carried under tests/data/cpptraj/ (the suite's own files, as its FILES.txt lists
them: byte for byte, or gzip-compressed; the solvated boxes' and 1rrb's topologies are read compressed, the
other compressed files decompressed first), as conformance.py reads the peers' carried files: from cpptraj's
repository instead where $QUOR_PEER_REPOS gives it; the suite's TNG run and systemVF trajectory too.
scripts/cpptraj_suite_files.py writes
test_names.txt, the list of the suite's test folders at the commit read.

Rows of kind CONVENTION are where a class keeps a convention its reference entry states and cpptraj does
not: the row asserts that convention and cpptraj's number from it. Rows in FOUND_FAULTS are cases where
the module's result is not the `.save` file's: expected to fail (strict), with the numbers in the reason.

EXCLUDED, at the end, names the suite's folders whose quantity no class here computes, each with its
reason. Every folder of test_names.txt is a row or an exclusion, and every row and exclusion names one.
"""

from __future__ import annotations

import os
import subprocess
import tempfile

import numpy as np
import pytest
from conformance import (AGREE, CONVENTION, Register, base_name, carried_file, peer_file, peer_repository,
                         suite_table_tests, suite_test_names)

quor_py = pytest.importorskip("quor_py")
pytestmark = pytest.mark.filterwarnings("ignore")

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "cpptraj")
NAMES = os.path.join(DATA, "test_names.txt")
SLUG = "Amber-MD/cpptraj"


def suite_commit() -> str:
    with open(NAMES) as f:
        return f.readline().split("commit ")[1].split()[0]


_cache: dict = {}
# The suite's files as they are, where the rows read them so: from the repository or decompressed.
FILES = tempfile.TemporaryDirectory(prefix="quor-cpptraj-")


def fn(path: str) -> str:
    """A file of cpptraj's test/ folder at the commit the names list was taken at: the carried copy
    (topologies carried compressed are read so), else the file as it is, from cpptraj's repository at
    $QUOR_PEER_REPOS where it is there or decompressed from its carried copy, in a folder of its own."""
    key = ("file", path)
    if key not in _cache:
        carried = carried_file(SLUG, f"test/{path}")
        if carried is not None and peer_repository(SLUG) is None and (
                not carried[1] or path.endswith((".parm7", ".prmtop"))):
            _cache[key] = carried[0]
        else:
            out = os.path.join(FILES.name, path)
            os.makedirs(os.path.dirname(out), exist_ok=True)
            peer_file(SLUG, suite_commit(), f"test/{path}", os.path.dirname(out))
            _cache[key] = out
    return _cache[key]


def system(top: str):
    key = ("system", top)
    if key not in _cache:
        _cache[key] = quor_py.PySystem.from_file(fn(top))
    return _cache[key]


def traj(name: str, sys):
    return quor_py.open_trajectory_auto(fn(name), sys)


def saved(path: str):
    """The columns a `.save` data file prints (its "#" header and xmgrace "@" lines left out), as floats,
    with the number of decimals each column prints."""
    rows = []
    with open(fn(path)) as f:
        for line in f:
            if line.strip() and not line.startswith(("#", "@")):
                rows.append(line.split())
    values = np.array(rows, dtype=float)
    decimals = [len(v.split(".")[1]) if "." in v else 0 for v in rows[0]]
    return values, decimals


def header(path: str) -> list[str]:
    with open(fn(path)) as f:
        return f.readline().split()


def assert_printed(ours, theirs, decimals, angle=False, rel=1e-6):
    """`ours` equals the printed `theirs` to its last digit (half a unit, and a thousandth of that for a value
    of ours in single precision that lies on the rounding edge, plus `rel` of it, 1e-6 for float32); angles
    compare around the circle."""
    ours, theirs = np.asarray(ours, dtype=float), np.asarray(theirs, dtype=float)
    assert ours.shape == theirs.shape, (ours.shape, theirs.shape)
    diff = ours - theirs
    if angle:
        diff = (diff + 180.0) % 360.0 - 180.0
    tol = 0.5005 * 10.0 ** -decimals + rel * np.abs(theirs)
    bad = np.abs(diff) > tol
    assert not bad.any(), f"{bad.sum()} of {bad.size} off, worst {np.abs(diff).max():.6g}: ours {ours[bad][:4]}, " \
                          f"cpptraj {theirs[bad][:4]}"


def atom(sys, resid: int, name: str) -> int:
    key = ("atom index", id(sys))
    if key not in _cache:
        table = sys.atom_table()
        _cache[key] = {(int(r), n): i for i, (r, n) in enumerate(zip(table["resid"], table["name"]))}
    return _cache[key][(resid, name)]


def one(sys, resid: int, name: str):
    return sys.select_indices([atom(sys, resid, name)])


def dihedrals(sys, quads):
    """The groups of `PyMultiDihedralPlan` for dihedrals given as four (resid, name) each."""
    return [tuple(one(sys, r, n) for r, n in quad) for quad in quads]


TABLE = Register()
ROWS, FOUND_FAULTS = TABLE.rows, TABLE.faults
row, fault = TABLE.row, TABLE.fault


# Test_Distance

@row("Test_Distance [dist.dat EndToEnd, Point]",
     note="distances between centres of mass (cpptraj's default, `mass_weighted=True`)")
def _():
    sys = system("tz2.parm7")
    ref, dec = saved("Test_Distance/dist.dat.save")
    end_to_end = quor_py.PyDistancePlan(sys.select("resid 1"), sys.select("resid 13")).run(traj("tz2.nc", sys), sys)
    assert_printed(np.ravel(end_to_end), ref[:, 1], dec[1])
    point = quor_py.PyDistanceCenterToPointPlan(sys.select("resid 1"), (0.0, 0.0, 0.0)).run(traj("tz2.nc", sys), sys)
    assert_printed(np.ravel(point), ref[:, 3], dec[3])


# Test_RMSD

@row("Test_RMSD [NoMod.dat]")
def _():
    # rms First_CA :2-12@CA nomod: fitted RMSD to the first frame.
    sys = system("tz2.parm7")
    ref, dec = saved("Test_RMSD/NoMod.dat.save")
    got = quor_py.PyRmsdPlan(sys.select("resid 2:12 and name CA"), reference="frame0").run(traj("tz2.nc", sys), sys)
    assert_printed(np.ravel(got), ref[:, 1], dec[1])


# Test_Multidihedral

def tz2_backbone_and_chi(resid, resname, last):
    """cpptraj's multidihedral columns of one tz2 residue, in its order: phi, psi, chip (its chi1),
    omega, then chi2 where the side chain has one."""
    prev, nxt = resid - 1, resid + 1
    gamma = {"SER": "OG", "THR": "OG1"}.get(resname, "CG")
    cols = []
    if resid > 1:
        cols.append(("phi", [(prev, "C"), (resid, "N"), (resid, "CA"), (resid, "C")]))
    if resid < last:
        cols.append(("psi", [(resid, "N"), (resid, "CA"), (resid, "C"), (nxt, "N")]))
    cols.append(("chip", [(resid, "N"), (resid, "CA"), (resid, "CB"), (resid, gamma)]))
    if resid > 1:
        cols.append(("omega", [(prev, "CA"), (prev, "C"), (resid, "N"), (resid, "CA")]))
    if resname == "TRP":
        cols.append(("chi2", [(resid, "CA"), (resid, "CB"), (resid, "CG"), (resid, "CD1")]))
    return cols


@row("Test_Multidihedral [all.dat]", note="every dihedral type of residues 1-3 of tz2, frames 1-10")
def _():
    sys = system("tz2.parm7")
    ref, dec = saved("Test_Multidihedral/all.dat.save")
    cols = [(r, kind, quad) for r, name in ((1, "SER"), (2, "TRP"), (3, "THR"))
            for kind, quad in tz2_backbone_and_chi(r, name, 13)]
    assert [f"{kind}:{resid}" for resid, kind, _ in cols] == header("Test_Multidihedral/all.dat.save")[1:]
    got = quor_py.PyMultiDihedralPlan(dihedrals(sys, [q for _, _, q in cols])).run(traj("tz2.nc", sys), sys,
                                                                               frame_indices=range(10))
    assert_printed(got, ref[:, 1:], dec[1], angle=True)


@row("Test_Multidihedral [chin.dat]", note="the nucleic chi of each residue of adh026.3.pdb: O4'-C1'-N9-C4 "
     "for purines, O4'-C1'-N1-C2 for pyrimidines")
def _():
    sys = system("adh026.3.pdb")
    ref, dec = saved("Test_Multidihedral/chin.dat.save")
    table = sys.atom_table()
    residues = sorted({(int(r), n) for r, n in zip(table["resid"], table["resname"])})
    quads = []
    for r, name in residues:
        purine = name.strip("35").startswith(("A", "G"))
        quads.append([(r, "O4'"), (r, "C1'"), (r, "N9" if purine else "N1"), (r, "C4" if purine else "C2")])
    assert len(quads) == ref.shape[1] - 1
    got = quor_py.PyMultiDihedralPlan(dihedrals(sys, quads)).run(traj("adh026.3.pdb", sys), sys)
    assert_printed(got, ref[:, 1:], dec[1], angle=True)


# Test_Pucker

def ribose_phases(order):
    sys = system("adh026.3.pdb")
    out = []
    for r in (1, 2, 3):
        ring = sys.select_indices([atom(sys, r, n) for n in order])
        _, phase = quor_py.PyPuckerPlan(ring, metric="amplitude", return_phase=True).run(traj("adh026.3.pdb", sys), sys)
        out.append(np.ravel(phase))
    return np.stack(out, axis=1)


@row("Test_Pucker [pucker.dat p1-cp p2-cp p3-cp]",
     note="cpptraj's `cremer` phase of the atoms C1' C2' C3' C4' O4' numbers the ring from its last atom: "
          "the phase here of O4' C1' C2' C3' C4' in that order")
def _():
    ref, dec = saved("Test_Pucker/pucker.dat.save")
    assert_printed(ribose_phases(["O4'", "C1'", "C2'", "C3'", "C4'"]), ref[:, 4:7], dec[4], angle=True)


@row("Test_Pucker [pucker.dat p1-as p2-as p3-as]", CONVENTION,
     note="the Altona-Sundaralingam pseudorotation phase is not computed here: it is the Cremer-Pople phase "
          "of O4' C1' C2' C3' C4' plus 90 degrees to within a few degrees (within 3.5 over these 9)")
def _():
    ref, _ = saved("Test_Pucker/pucker.dat.save")
    cp = ribose_phases(["O4'", "C1'", "C2'", "C3'", "C4'"])
    diff = (cp + 90.0 - ref[:, 1:4] + 180.0) % 360.0 - 180.0
    assert np.abs(diff).max() < 3.5, diff
    assert np.abs(diff).max() > 0.5  # not the same phase: the convention is stated, not met exactly


def mol2_ring(path, names):
    """A ring read from a Tripos MOL2 file of the suite (atom names and coordinates; this module reads no
    MOL2), as a system of those atoms in `names` order and a one-frame trajectory."""
    atoms, on = {}, False
    with open(fn(path)) as f:
        for line in f:
            if line.startswith("@<TRIPOS>"):
                on = line.strip() == "@<TRIPOS>ATOM"
                continue
            if on and line.strip():
                parts = line.split()
                atoms[parts[1]] = [float(x) for x in parts[2:5]]
    xyz = np.array([atoms[n] for n in names], dtype=np.float32)
    sys = quor_py.PySystem.from_arrays({"name": names, "resname": ["RNG"] * len(names), "resid": [1] * len(names),
                                        "element": [n[0] for n in names]}, positions0=xyz)
    return sys, quor_py.PyTrajectory.from_numpy(xyz[None])


@row("Test_Pucker [CremerF.dat Furanoid, CremerP.dat Pyranoid]", CONVENTION,
     note="phase as the Cremer-Pople phase here of the ring numbered from the last atom cpptraj is given, "
          "in [0, 360) (cpptraj's range360); amplitude: cpptraj prints q in degrees (q x 180/pi, q in Å), "
          "the plan's \"amplitude\" is the RMS height above the best-fit plane, q / sqrt(n) to within 5e-3 degrees "
          "(Cremer and Pople's mean plane, normal to R' x R'', is not quite the least-squares plane); the "
          "pyranoid's theta, the polar angle of (q2, q3), is not computed here")
def _():
    for path, save, names in (("Test_Pucker/Furanoid.mol2", "Test_Pucker/CremerF.dat.save", ["C2", "C3", "C4", "C5", "O2"]),
                              ("Test_Pucker/Pyranoid.mol2", "Test_Pucker/CremerP.dat.save",
                               ["C1", "C2", "C3", "C4", "C5", "O5"])):
        ref, dec = saved(save)
        order = names[-1:] + names[:-1]
        sys, tr = mol2_ring(path, order)
        rms, phase = quor_py.PyPuckerPlan(sys.select("all"), metric="amplitude", return_phase=True).run(tr, sys)
        assert_printed(np.ravel(phase), ref[:, 1], dec[1])
        q_degrees = np.ravel(rms) * np.sqrt(len(names)) * 180.0 / np.pi
        np.testing.assert_allclose(q_degrees, ref[:, 2], atol=5e-3)


# Test_AtomicFluct

@row("Test_AtomicFluct [fluct.2.dat]", note="atomicfluct :2-12 byatom: RMS fluctuation (Å) about the mean, "
     "no fit, over all 101 frames")
def _():
    sys = system("tz2.parm7")
    ref, dec = saved("Test_AtomicFluct/fluct.2.dat.save")
    sel = sys.select("resid 2:12")
    np.testing.assert_array_equal(np.asarray(sel.indices) + 1, ref[:, 0])
    got = quor_py.PyAtomicFluctPlan(sel).run(traj("tz2.nc", sys), sys)
    assert_printed(np.ravel(got), ref[:, 1], dec[1])


def mass_mean_by_residue(sys, sel, values):
    """cpptraj's `byres`: the mass-weighted mean of per-atom values over each residue's selected atoms."""
    table = sys.atom_table()
    idx = np.asarray(sel.indices)
    mass, resid = np.asarray(table["mass"], dtype=float)[idx], np.asarray(table["resid"])[idx]
    residues = sorted(set(resid.tolist()))
    return residues, np.array([(values[resid == r] * mass[resid == r]).sum() / mass[resid == r].sum() for r in residues])


@row("Test_AtomicFluct [fluct.1.dat, fluct.4.dat]",
     note="byres bfactor: B = 8 pi^2 / 3 x the squared fluctuation, averaged over each residue's atoms by mass "
          "(numpy, from the plan's per-atom fluctuations); fluct.4 over frames 10, 12, ..., 30")
def _():
    sys = system("tz2.parm7")
    for save, text, frames in (("Test_AtomicFluct/fluct.1.dat.save", "name C CA N", None),
                               ("Test_AtomicFluct/fluct.4.dat.save", "all", range(9, 30, 2))):
        ref, dec = saved(save)
        sel = sys.select(text)
        fluct = np.ravel(quor_py.PyAtomicFluctPlan(sel).run(traj("tz2.nc", sys), sys, frame_indices=frames))
        residues, b = mass_mean_by_residue(sys, sel, 8.0 * np.pi ** 2 / 3.0 * fluct.astype(float) ** 2)
        np.testing.assert_array_equal(residues, ref[:, 0])
        assert_printed(b, ref[:, 1], dec[1])


@row("Test_AtomicFluct [fluct.3.dat]", note="bymask :3,4,5: the fluctuations of the mask's atoms averaged by "
     "mass (numpy)")
def _():
    sys = system("tz2.parm7")
    ref, dec = saved("Test_AtomicFluct/fluct.3.dat.save")
    sel = sys.select("resid 3:5")
    fluct = np.ravel(quor_py.PyAtomicFluctPlan(sel).run(traj("tz2.nc", sys), sys)).astype(float)
    mass = np.asarray(sys.atom_table()["mass"], dtype=float)[np.asarray(sel.indices)]
    assert_printed([(fluct * mass).sum() / mass.sum()], ref[:, 1], dec[1])


# Test_DRMSD

@row("Test_DRMSD [drmsd.dat]", note="every atom against the first frame: distance RMSD (unchanged by the fit), "
     "RMSD without and with the fit")
def _():
    sys = system("tz2.parm7")
    ref, dec = saved("Test_DRMSD/drmsd.dat.save")
    every = sys.select("all")
    drms = np.ravel(quor_py.PyDistanceRmsdPlan(every, reference="frame0").run(traj("tz2.nc", sys), sys))
    nofit = quor_py.PyRmsdPlan(every, reference="frame0", align=False).run(traj("tz2.nc", sys), sys)
    fit = quor_py.PyRmsdPlan(every, reference="frame0").run(traj("tz2.nc", sys), sys)
    assert_printed(np.stack([drms, np.ravel(nofit), np.ravel(fit), drms], axis=1), ref[:, 1:], dec[1])


# Test_2DRMS

@row("Test_2DRMS [rmsd.dat, dme.dat]", note="2drms :3-7 over frames 1-10: the fitted RMSD and the "
     "distance-matrix error of every pair of frames")
def _():
    sys = system("tz2.parm7")
    for save, metric in (("Test_2DRMS/rmsd.dat.save", "rms"), ("Test_2DRMS/dme.dat.save", "dme")):
        ref, dec = saved(save)
        got = quor_py.PyPairwiseRmsdPlan(sys.select("resid 3:7"), metric=metric).run(traj("tz2.nc", sys), sys,
                                                                                    frame_indices=range(10))
        assert_printed(got, ref[:, 1:], dec[1])


# Test_DSSP

def cpptraj_assign_letters(path):
    """The secondary-structure letters of an `assignout` file: the second line, past its 9-column label,
    in blocks of ten residues."""
    with open(fn(path)) as f:
        body = f.read().splitlines()[1][9:]
    return "".join(body[i:i + 10] for i in range(0, len(body), 11))


@row("Test_DSSP [assign.4.dat]", CONVENTION,
     note="the letters are DSSP's rules as MDTraj's compute_dssp gives them; cpptraj's betadetail writes a "
          "strand B (antiparallel) where DSSP writes E, and on this file runs both ladders one residue further "
          "(residues 17 and 27, which DSSP leaves blank)")
def _():
    sys = system("Test_DSSP/test.4.pdb")
    _, codes, _, _, _, _ = quor_py.PyDsspPlan(sys.select("all")).run(traj("Test_DSSP/test.4.pdb", sys), sys)
    ours = "".join(" EBGHITS"[c] for c in codes[0])
    md = pytest.importorskip("mdtraj")
    theirs_md = "".join(md.compute_dssp(md.load(fn("Test_DSSP/test.4.pdb")), simplified=False)[0])[:len(ours)]
    assert ours == theirs_md
    cpptraj = cpptraj_assign_letters("Test_DSSP/assign.4.dat.save")
    assert len(cpptraj.rstrip()) <= len(ours) <= len(cpptraj)
    strand = {"E": "B"}
    differ = [i + 1 for i, (a, b) in enumerate(zip(ours, cpptraj)) if strand.get(a, a) != b]
    assert differ == [17, 27], differ


# Rows on the solvated boxes (read from a clone of cpptraj: tz2.truncoct.* and tz2.ortho.* are not carried)

@row("Test_Radgyr [radgyr.dat, radgyr.mass.dat]",
     note="radgyr :1-13 over frames 1-10 of the truncated octahedron, geometric and by mass, with the largest "
          "distance from the centre; the [Max] column of the mass-weighted run is not compared: this plan's is the "
          "largest distance from the centre of mass (11.23 Å in frame 1), cpptraj prints 10.59")
def _():
    sys = system("tz2.truncoct.parm7")
    for save, mass in (("Test_Radgyr/radgyr.dat.save", False), ("Test_Radgyr/radgyr.mass.dat.save", True)):
        ref, dec = saved(save)
        got = quor_py.PyRadgyrPlan(sys.select("resid 1:13"), mass_weighted=mass, include_max=True).run(
            traj("tz2.truncoct.nc", sys), sys, frame_indices=range(10))
        columns = 1 if mass else 2
        assert_printed(got[:, :columns], ref[:, 1:1 + columns], dec[1])


@row("Test_RMSD [rmsd.dat]", note="rms first :2-11 on the truncated octahedron: every atom of residues 2-11, "
     "fitted to the first frame")
def _():
    sys = system("tz2.truncoct.parm7")
    ref, dec = saved("Test_RMSD/rmsd.dat.save")
    got = quor_py.PyRmsdPlan(sys.select("resid 2:11"), reference="frame0").run(traj("tz2.truncoct.nc", sys), sys)
    assert_printed(np.ravel(got), ref[:, 1], dec[1])


@row("Test_Distance [ortho.dat, ortho.553.dat]",
     note="the ends of the peptide, and the peptide (^1) to water 553 with and without the minimum image, in the "
          "rectangular box")
def _():
    sys = system("tz2.ortho.parm7")
    ref, dec = saved("Test_Distance/ortho.dat.save")
    got = quor_py.PyDistancePlan(sys.select("resid 1"), sys.select("resid 13"), pbc="orthorhombic").run(
        traj("tz2.ortho.nc", sys), sys)
    assert_printed(np.ravel(got), ref[:, 1], dec[1])
    ref, dec = saved("Test_Distance/ortho.553.dat.save")
    assert np.abs(ref[:, 1] - ref[:, 2]).max() > 0.1  # the image matters in some frames
    for column, pbc in ((1, "orthorhombic"), (2, "none")):
        got = quor_py.PyDistancePlan(sys.select("resid 1:13"), sys.select("resid 553"), pbc=pbc).run(
            traj("tz2.ortho.nc", sys), sys)
        assert_printed(np.ravel(got), ref[:, column], dec[column])


@row("Test_Distance [truncoct.dat, truncoct.385.dat To385_NoImage]",
     note="in the truncated octahedron the distances without the image (the plan's minimum image is for "
          "rectangular boxes; the imaged To385 column is not compared)")
def _():
    sys = system("tz2.truncoct.parm7")
    ref, dec = saved("Test_Distance/truncoct.dat.save")
    got = quor_py.PyDistancePlan(sys.select("resid 1"), sys.select("resid 13")).run(traj("tz2.truncoct.nc", sys), sys)
    assert_printed(np.ravel(got), ref[:, 1], dec[1])
    ref, dec = saved("Test_Distance/truncoct.385.dat.save")
    got = quor_py.PyDistancePlan(sys.select("resid 1:13"), sys.select("resid 385")).run(traj("tz2.truncoct.nc", sys), sys)
    assert_printed(np.ravel(got), ref[:, 2], dec[2])


# Test_Vector

@row("Test_Vector [res5.out, avgcoord.out]", note="vector center :5 and center @1 with magnitude over frames "
     "1-10: the centre of mass (cpptraj's vector center weighs by mass) and its distance from the origin")
def _():
    sys = system("tz2.parm7")
    for save, sel in (("Test_Vector/res5.out.save", sys.select("resid 5")), ("Test_Vector/avgcoord.out.save",
                                                                            sys.select_indices([0]))):
        ref, dec = saved(save)
        centre = np.asarray(quor_py.PyCenterOfMassPlan(sel).run(traj("tz2.nc", sys), sys))[:10]
        assert_printed(centre, ref[:, 1:4], dec[1])
        assert_printed(np.linalg.norm(centre.astype(float), axis=1), ref[:, 7], dec[7])


# Test_NativeContacts

@row("Test_NativeContacts [nc.hp1.ca.dat NC1[native]]", CONVENTION,
     note="the plan gives the fraction of the reference's contacts (CA pairs of residues 1-12 within 7 Å in frame "
          "1) kept in each frame; cpptraj prints their number: the fraction x the 31 of frame 1. The nonnative, "
          "mindist and maxdist columns are not computed here")
def _():
    sys = system("DPDP.parm7")
    ref, _ = saved("Test_NativeContacts/nc.hp1.ca.dat.save")
    q = np.ravel(quor_py.PyNativeContactsPlan(sys.select("resid 1:12 and name CA"), reference="frame0",
                                              cutoff=7.0).run(traj("DPDP.nc", sys), sys))
    assert ref[0, 1] == 31 and q[0] == 1.0
    np.testing.assert_array_equal(np.rint(q * ref[0, 1]), ref[:, 1])


# Test_Watershell

def water_shells(sys, trajectory, cutoff, image):
    """Per frame, (water atoms, water molecules) with an atom within `cutoff` of a solute atom (numpy)."""
    table = sys.atom_table()
    resname, resid = np.asarray(table["resname"]), np.asarray(table["resid"])
    solute, water = np.where(resname != "WAT")[0], np.where(resname == "WAT")[0]
    chunk = trajectory.read_chunk()
    atoms, molecules = [], []
    coords = np.asarray(chunk["coords"], dtype=float)
    for f, x in enumerate(coords):
        d = x[water][:, None, :] - x[solute][None]
        if image:  # a rectangular box: its edge lengths
            edges = np.asarray(chunk["box"], dtype=float)[f][:3]
            d -= edges * np.round(d / edges)
        near = (np.einsum("ijk,ijk->ij", d, d) < cutoff * cutoff).any(axis=1)
        atoms.append(int(near.sum()))
        molecules.append(len(set(resid[water][near].tolist())))
    return np.array(atoms), np.array(molecules)


@row("Test_Watershell [ws.ortho.agr, ws.noimage.agr]", CONVENTION,
     note="the plan counts the water atoms within the shell (3.4 and 5.0 Å of the solute's atoms), cpptraj the "
          "water molecules with an atom there: numpy counts both from the frames, the atoms equal to the plan's, "
          "the molecules to cpptraj's (rectangular box with the minimum image; the truncated octahedron without)")
def _():
    for top, nc, save, pbc in (("tz2.ortho.parm7", "tz2.ortho.nc", "Test_Watershell/ws.ortho.agr.save", "orthorhombic"),
                               ("tz2.truncoct.parm7", "tz2.truncoct.nc", "Test_Watershell/ws.noimage.agr.save", "none")):
        sys = system(top)
        ref, _ = saved(save)
        lower, upper = np.split(ref[:, 1], 2)  # cpptraj's two sets: the first and second shell
        for cutoff, theirs in ((3.4, lower), (5.0, upper)):
            ours = np.ravel(quor_py.PyWatershellPlan(sys.select("not resname WAT"), sys.select("resname WAT"), cutoff,
                                                     pbc=pbc).run(traj(nc, sys), sys))
            atoms, molecules = water_shells(sys, traj(nc, sys), cutoff, pbc != "none")
            np.testing.assert_array_equal(ours, atoms)
            np.testing.assert_array_equal(molecules, theirs)


# Test_Volume

@row("Test_Volume [vol.dat]", note="the cell volume per frame of the truncated octahedron and the rectangular box")
def _():
    ref, dec = saved("Test_Volume/vol.dat.save")
    for column, (top, nc) in enumerate((("tz2.truncoct.parm7", "tz2.truncoct.nc"), ("tz2.ortho.parm7", "tz2.ortho.nc")), 1):
        sys = system(top)
        got = quor_py.PyVolumePlan().run(traj(nc, sys), sys)
        assert_printed(np.ravel(got), ref[:, column], dec[column])


# Test_Average

@row("Test_Average [test.pdb]", note="the mean structure of every atom over the 101 frames, without a fit, as the "
     "PDB cpptraj writes prints it (3 decimals)")
def _():
    sys = system("tz2.parm7")
    with open(fn("Test_Average/test.pdb.save")) as f:
        xyz = np.array([[float(line[30:38]), float(line[38:46]), float(line[46:54])]
                        for line in f if line.startswith("ATOM")])
    got = np.asarray(quor_py.PyMeanStructurePlan(sys.select("all")).run(traj("tz2.nc", sys), sys)).reshape(-1, 3)
    assert_printed(got, xyz, 3)


# Test_Hbond

@row("Test_Hbond [nhb.dat HB[UU]]", CONVENTION,
     note="cpptraj's solute hydrogen bonds (every N or O with a bonded H a donor, every N or O an acceptor, at most "
          "3.0 Å, D-H...A at least 135 degrees); the plan's angle cut keeps the angles at most the cut, so "
          "cpptraj's count is the distance-only count minus the count with angle_cutoff=135")
def _():
    sys = system("DPDP.parm7")
    ref, _ = saved("Test_Hbond/nhb.dat.save")
    table = sys.atom_table()
    element = list(table["element"])
    donors, hydrogens = [], []
    for a, b in table["bonds"]:
        for d, h in ((a, b), (b, a)):
            if element[d] in ("N", "O") and element[h] == "H":
                donors.append(d)
                hydrogens.append(h)
    acceptors = sys.select_indices([i for i, e in enumerate(element) if e in ("N", "O")])
    donor_sel = sys.select_indices(donors)
    _, by_distance = quor_py.PyHbondPlan(donor_sel, acceptors, 3.0).run(traj("DPDP.nc", sys), sys)
    _, bent = quor_py.PyHbondPlan(donor_sel, acceptors, 3.0, hydrogens=sys.select_indices(hydrogens),
                                  angle_cutoff=135.0).run(traj("DPDP.nc", sys), sys)
    np.testing.assert_array_equal(np.ravel(by_distance) - np.ravel(bent), ref[:, 1])


# Test_Radial

@row("Test_Radial [WatO-Glu5CD.agr, noimage.WatO-Glu5CD.agr, tz2ortho.WatO-Prot.agr, tz2noimage.WatO-Prot.agr]",
     CONVENTION, note="g(r) of the water oxygens about GLU 5's CD and about the peptide (^1) in the rectangular box, "
     "with and without the minimum image, normalised by the density 0.033456 per Å^3 (cpptraj's default and the "
     "plan's): cpptraj's `radial mask1 mask2` takes that density as mask1's, the plan as its second selection's, so "
     "the plan runs on cpptraj's masks swapped (the water second); g(r) to 5 parts in 10^5 (single precision)")
def _():
    sys = system("tz2.ortho.parm7")
    water_o = sys.select("resname WAT and name O")
    for save, other, spacing, r_max, pbc in (
            ("WatO-Glu5CD.agr", "resid 5 and name CD", 0.5, 20.0, "orthorhombic"),
            ("noimage.WatO-Glu5CD.agr", "resid 5 and name CD", 0.5, 20.0, "none"),
            ("tz2ortho.WatO-Prot.agr", "resid 1:13", 0.25, 15.0, "orthorhombic"),
            ("tz2noimage.WatO-Prot.agr", "resid 1:13", 0.25, 15.0, "none")):
        ref, dec = saved(f"Test_Radial/{save}.save")
        r, g, _ = quor_py.PyRdfPlan(sys.select(other), water_o, int(round(r_max / spacing)), r_max, pbc=pbc).run(
            traj("tz2.ortho.nc", sys), sys)[:3]
        assert_printed(r, ref[:, 0], dec[0])
        # Over the peptide's 223 atoms g(r) is some 4 parts in 10^5 off: a pair in a bin's 30,000 or so, at
        # distances taken in single precision here.
        assert_printed(g, ref[:, 1], dec[1], rel=5e-5)


# Test_MultiPucker

@row("Test_MultiPucker [nucleic.dat ADHcp]", note="multipucker resrange 1-3 cremer: each ribose's Cremer-Pople "
     "phase, as Test_Pucker's row reads it (PyPuckerPlan on each ring, O4' first; PyMultiPuckerPlan is a histogram "
     "of ring distances, not these phases)")
def _():
    ref, dec = saved("Test_MultiPucker/nucleic.dat.save")
    assert_printed(ribose_phases(["O4'", "C1'", "C2'", "C3'", "C4'"]), ref[:, 4:7], dec[4], angle=True)


# Test_Project

def cpptraj_modes(path):
    """The mean coordinates and the (eigenvalue, eigenvector) pairs of a cpptraj modes file."""
    with open(fn(path)) as f:
        head, *blocks = f.read().split("****")
    mean = np.array(" ".join(head.splitlines()[2:]).split(), dtype=float)
    modes = []
    for block in blocks:
        lines = block.strip().splitlines()
        if lines:
            modes.append((float(lines[0].split()[1]), np.array(" ".join(lines[1:]).split(), dtype=float)))
    return mean, modes


@row("Test_Project [project.dat]", note="the CA coordinates of every frame projected on the first mode of "
     "cpptraj's mass-weighted covariance file (its mean and eigenvector read from tz2.modes.mwcovar.dat), "
     "mass-weighted: sqrt(m) (x - mean) . v")
def _():
    sys = system("tz2.parm7")
    mean, modes = cpptraj_modes("Test_Project/tz2.modes.mwcovar.dat")
    ref, dec = saved("Test_Project/project.dat.save")
    ca = sys.select("name CA")
    got = quor_py.PyProjectionPlan(ca, modes[0][1].tolist(), 1, mean.size, mean=mean.tolist(),
                                   mass_weighted=True).run(traj("tz2.nc", sys), sys)
    assert_printed(np.ravel(got), ref[:, 1], dec[1])


# Test_Matrix

@row("Test_Matrix [mtest.dat.7, mtest.dat.9, mtest.dat.10, mtest.dat.11]",
     note="matrix dist, correl, covar and mwcovar of the CA atoms of 1rrb over its ASCII trajectory (read here); "
          "the topology is in AMBER's format before %FLAG sections, which this module does not read: ParmEd "
          "writes it anew first")
def _():
    parmed = pytest.importorskip("parmed")
    key = ("system", "1rrb")
    if key not in _cache:
        out = os.path.join(FILES.name, "1rrb_vac.flags.parm7")
        parmed.load_file(fn("Test_Matrix/1rrb_vac.prmtop")).save(out, format="amber")
        _cache[key] = quor_py.PySystem.from_file(out)
    sys = _cache[key]
    ca = sys.select("name CA")
    for mode, number in (("dist", 7), ("correl", 9), ("covar", 10), ("mwcovar", 11)):
        ref, dec = saved(f"Test_Matrix/mtest.dat.{number}.save")
        got = quor_py.PyMatrixPlan(ca, mode).run(traj("Test_Matrix/1rrb_vac.mdcrd", sys), sys)
        assert_printed(got, ref, dec[0])


# Test_DihedralRMS

@row("Test_DihedralRMS [dihrms.dat]", note="dihrms phi psi to the first frame over frames 1-10: the RMS of the "
     "wrapped differences of tz2's 23 backbone dihedrals (phi of residues 2-12, psi of 1-12)")
def _():
    sys = system("tz2.parm7")
    quads = []
    for r in range(1, 13):
        if r > 1:
            quads.append([(r - 1, "C"), (r, "N"), (r, "CA"), (r, "C")])
        quads.append([(r, "N"), (r, "CA"), (r, "C"), (r + 1, "N")])
    ref, dec = saved("Test_DihedralRMS/dihrms.dat.save")
    got = quor_py.PyDihedralRmsPlan(dihedrals(sys, quads), reference="frame0").run(traj("tz2.nc", sys), sys,
                                                                                    frame_indices=range(10))
    assert_printed(np.ravel(got), ref[:, 1], dec[1])


# Test_Diffusion

def unwrapped(sys, nc, selection):
    """The selected atoms' positions followed through the faces of a rectangular box (numpy)."""
    chunk = traj(nc, sys).read_chunk()
    idx = np.asarray(selection.indices)
    x, edges = np.asarray(chunk["coords"], dtype=float)[:, idx], np.asarray(chunk["box"], dtype=float)[:, :3]
    out = x.copy()
    for f in range(1, len(x)):
        step = x[f] - out[f - 1]
        out[f] = out[f - 1] + step - edges[f] * np.round(step / edges[f])
    return out


@row("Test_Diffusion [WAT_O.agr WAT_O[R]]", CONVENTION,
     note="cpptraj's diffusion is the mean-square displacement of the water oxygens from the first frame; the "
          "plan's is averaged over every time origin (the two agree at the longest lag, one origin): numpy gives "
          "both from the unwrapped positions, the first cpptraj's, the second the plan's")
def _():
    sys = system("tz2.ortho.parm7")
    water_o = sys.select("resname WAT and name O")
    ref, dec = saved("Test_Diffusion/WAT_O.agr.save")
    u = unwrapped(sys, "tz2.ortho.nc", water_o)
    n = len(u)
    from_first = ((u - u[0]) ** 2).sum(axis=-1).mean(axis=1)
    assert_printed(from_first, ref[:n, 1], dec[1])
    lags, data = quor_py.PyMsdPlan(water_o, group_by="atom").run(traj("tz2.ortho.nc", sys), sys)
    every_origin = [((u[lag:] - u[:-lag]) ** 2).sum(axis=-1).mean() for lag in range(1, n)]
    np.testing.assert_array_equal(np.ravel(lags), np.arange(1, n))
    np.testing.assert_allclose(np.asarray(data)[:, 6], every_origin, rtol=2e-5)
    assert_printed(np.asarray(data)[-1:, 6], ref[n - 1:n, 1], dec[1])


# Test_VelocityAutoCorr

@row("Test_VelocityAutoCorr [VAC.agr Crd]", CONVENTION,
     note="velocityautocorr norm :WAT@O usecoords: the normalised autocorrelation of velocities taken from "
          "consecutive positions, as the plan always takes them (the Vel set, from the velocities the file stores, is "
          "not compared: the plan does not read stored velocities); the plan's differences are taken in single "
          "precision, within 5e-5 of the double-precision values numpy and cpptraj give (2e-5 here)")
def _():
    sys = system("Test_systemVF/systemVF.parm7")
    ref, dec = saved("Test_VelocityAutoCorr/VAC.agr.save")
    crd = ref[5:]  # the second set, after the 5 lags of the Vel set
    np.testing.assert_array_equal(crd[:, 0], np.arange(len(crd)))
    lags, values = quor_py.PyVelocityAutoCorrPlan(sys.select("resname WAT and name O"), normalize=True,
                                                  include_zero=True).run(traj("Test_systemVF/systemVF.nc", sys), sys)
    np.testing.assert_array_equal(np.ravel(lags)[:len(crd)], crd[:, 0])
    # cpptraj's numbers are those of the stored positions differenced in double precision (numpy); the plan
    # differences them in single precision, which leaves its values some 2e-5 off those.
    chunk = traj("Test_systemVF/systemVF.nc", sys).read_chunk()
    v = np.diff(np.asarray(chunk["coords"], dtype=float)[:, np.asarray(sys.select("resname WAT and name O").indices)],
                axis=0)
    c = np.array([np.mean([(v[t] * v[t + lag]).sum(axis=-1).mean() for t in range(len(v) - lag)])
                  for lag in range(len(crd))])
    assert_printed(c / c[0], crd[:, 1], dec[1])
    np.testing.assert_allclose(np.ravel(values)[:len(crd)], c / c[0], atol=5e-5)


# Test_Center

def amber_crd(path, natoms, frames):
    """The frames of an AMBER ASCII trajectory (10 fields of 8 characters a line after the title; each frame
    may end with its box), the first `natoms` positions of each."""
    with open(fn(path)) as f:
        lines = f.read().splitlines()[1:]
    values = np.array([float(line[i:i + 8]) for line in lines for i in range(0, len(line.rstrip()), 8)])
    return values.reshape(frames, -1)[:, :natoms * 3].reshape(frames, natoms, 3)


@row("Test_Center [origin.centered.crd, origin.mass.centered.crd]",
     note="center :1-13 origin (geometric and by mass) on frames 1-2 of the truncated octahedron, the frames cut to "
          "residues 1-23 as the test strips them, at the 3 decimals of the ASCII trajectory; the test's first case, "
          "the box centre of the truncated octahedron, is not compared: the plan refuses a triclinic cell there")
def _():
    sys = system("tz2.truncoct.parm7")
    kept = np.asarray(sys.select("resid 1:23").indices)
    for save, mass in (("Test_Center/origin.centered.crd.save", False), ("Test_Center/origin.mass.centered.crd.save", True)):
        ref = amber_crd(save, len(kept), 2)
        got = np.asarray(quor_py.PyCenterTrajectoryPlan(sys.select("resid 1:13"), mode="origin", mass_weighted=mass).run(
            traj("tz2.truncoct.nc", sys), sys, frame_indices=[0, 1])).reshape(2, -1, 3)
        assert_printed(got[:, kept], ref, 3)


# Test_Image

@row("Test_Image [ortho.dat, nonortho.dat noimage]",
     note="the distance of two water oxygens with and without the minimum image in the rectangular box, and without "
          "it in the truncated octahedron (the plan's minimum image is for rectangular boxes); the imaged "
          "trajectories are not compared: PyImagePlan wraps atoms into the cell, where cpptraj's `image` moves "
          "whole molecules by their centres")
def _():
    for top, nc, save, pair, pbcs in (
            ("tz2.ortho.parm7", "tz2.ortho.nc", "Test_Image/ortho.dat.save", (507, 499), ((1, "orthorhombic"), (2, "none"))),
            ("tz2.truncoct.parm7", "tz2.truncoct.nc", "Test_Image/nonortho.dat.save", (1507, 1676), ((2, "none"),))):
        sys = system(top)
        ref, dec = saved(save)
        a, b = (sys.select(f"resid {r} and name O") for r in pair)
        for column, pbc in pbcs:
            got = quor_py.PyDistancePlan(a, b, pbc=pbc).run(traj(nc, sys), sys)
            assert_printed(np.ravel(got), ref[:, column], dec[column])


# Test_LowestCurve

@row("Test_LowestCurve [All.agr LC(MyData:2)]", note="lowestcurve points 10 step 0.2 of the suite's energy-vs-RMSD "
     "data (esurf_vs_rmsd.dat.txt): lowestcurve_array, each 0.2-wide bin's mean of its 10 lowest values")
def _():
    with open(fn("Test_LowestCurve/All.agr.save")) as f:
        lines = f.read().splitlines()
    start = next(i for i, line in enumerate(lines) if "LC(MyData" in line)
    rows = [line.split() for line in lines[start:] if line.strip() and not line.startswith(("@", "&"))]
    ref = np.array(rows, dtype=float)
    decimals = [len(v.split(".")[1]) for v in rows[0]]
    xy = np.loadtxt(fn("Test_LowestCurve/esurf_vs_rmsd.dat.txt"))
    got = quor_py.lowestcurve_array(xy, 10, 0.2)
    assert_printed(got[0], ref[:, 0], decimals[0])
    assert_printed(got[1], ref[:, 1], decimals[1])


# Test_Runavg

@row("Test_Runavg [R1.dat]", CONVENTION,
     note="runavg window 5, then the heavy atoms' fitted RMSD to the first averaged frame: cpptraj passes no frame "
          "until its window is full (R1 reads 0 for frames 1-4), the plan averages those over the frames so far; "
          "from frame 5 on the plan's frames are cpptraj's trailing means, and their RMSD its R1")
def _():
    sys = system("tz2.parm7")
    ref, dec = saved("Test_Runavg/R1.dat.save")
    averaged = np.asarray(quor_py.PyRunningAveragePlan(sys.select("all"), window=5).run(traj("tz2.nc", sys), sys))
    averaged = averaged.reshape(len(averaged), -1, 3)
    x = np.asarray(traj("tz2.nc", sys).read_chunk()["coords"], dtype=float)
    np.testing.assert_allclose(averaged[2], x[:3].mean(axis=0), atol=2e-5)  # the plan's first frames
    assert (ref[:4, 1] == 0).all()
    full = np.ascontiguousarray(averaged[4:], dtype=np.float32)
    got = quor_py.PyRmsdPlan(sys.select("not element H"), reference="frame0").run(
        quor_py.PyTrajectory.from_numpy(full), sys)
    assert_printed(np.ravel(got), ref[4:, 1], dec[1])


# Test_SymmRmsd

def amber_restart(path):
    """The positions of an AMBER ASCII restart (6 fields of 12 characters a line after the title and count;
    this module reads no restart files)."""
    with open(fn(path)) as f:
        lines = f.read().splitlines()
    n = int(lines[1].split()[0])
    values = [float(line[i:i + 12]) for line in lines[2:] for i in range(0, len(line.rstrip()), 12)]
    return np.array(values[:3 * n], dtype=np.float32).reshape(n, 3)


@row("Test_SymmRmsd [rmsd.dat]", note="rmsd and symmrmsd of AFV's heavy atoms against AFV.rst7, the frames with "
     "PHE 2's ring and VAL 3's side chain turned; the symmetric groups as cpptraj finds them: PHE's CD1/CD2 and "
     "CE1/CE2 and the C-terminal O/OXT (not valine's two methyls, whose swap would read 0.371 Å in frames 2 and 3)")
def _():
    sys = system("AFV.parm7")
    ref, dec = saved("Test_SymmRmsd/rmsd.dat.save")
    # The reference first, so that "frame0" is it.
    frames = np.stack([amber_restart(f"Test_SymmRmsd/{name}.rst7")
                       for name in ("AFV", "AFV.rotate2", "AFV.rotate3", "AFV.rotate23")])
    heavy = sys.select("not element H")
    position = {a: k for k, a in enumerate(np.asarray(heavy.indices).tolist())}
    groups = [[position[atom(sys, r, n)] for n in pair]
              for r, pair in ((2, ("CD1", "CD2")), (2, ("CE1", "CE2")), (3, ("O", "OXT")))]
    plain = quor_py.PyRmsdPlan(heavy, reference="frame0").run(quor_py.PyTrajectory.from_numpy(frames), sys)
    symm = quor_py.PySymmRmsdPlan(heavy, reference="frame0", symmetry_groups=groups).run(
        quor_py.PyTrajectory.from_numpy(frames), sys)
    assert_printed(np.ravel(plain)[1:], ref[:, 1], dec[1])
    assert_printed(np.ravel(symm)[1:], ref[:, 2], dec[2])


# Test_Rotdif

@row("Test_Rotdif [matrices.dat]", CONVENTION,
     note="the best-fit rotation of each frame's CA, C, N and O onto the test's avgstruct.pdb: cpptraj's rmout "
          "prints the transpose of the plan's matrix (its rows are the plan's columns), within 1e-6 of its 9 "
          "decimals (single precision); rvecs.dat and the diffusion tensor come from random vectors of cpptraj's own "
          "generator and a fit this module does not compute")
def _():
    sys = system("tz2.parm7")
    with open(fn("Test_Rotdif/avgstruct.pdb")) as f:
        xyz = np.array([[float(line[30:38]), float(line[38:46]), float(line[46:54])]
                        for line in f if line.startswith(("ATOM", "HETATM"))], dtype=np.float32)
    averaged = with_positions(sys, xyz)
    ref, _ = saved("Test_Rotdif/matrices.dat.save")
    got = np.asarray(quor_py.PyRotationMatrixPlan(averaged.select("name CA C N O"), reference="topology").run(
        traj("tz2.nc", averaged), averaged))
    theirs = ref[:, 1:].reshape(-1, 3, 3).transpose(0, 2, 1).reshape(-1, 9)
    np.testing.assert_allclose(got, theirs, atol=1e-6)


# Rows on tz2.crd, the suite's ASCII trajectory (read from a clone: not carried)

def tz2_crd(sys):
    return quor_py.open_trajectory_auto(fn("tz2.crd"), sys, format="mdcrd")


@row("Test_MinMaxDist [tz2.byatom.dat, tz2.byatom.1.dat]",
     note="mindist and maxdist byatom between residues 2 and 11, and within the peptide (^1, pairs of distinct "
          "atoms), per frame")
def _():
    sys = system("tz2.parm7")
    for save, a, b, unique in (("Test_MinMaxDist/tz2.byatom.dat.save", "resid 2", "resid 11", False),
                               ("Test_MinMaxDist/tz2.byatom.1.dat.save", "resid 1:13", "resid 1:13", True)):
        ref, dec = saved(save)
        for column, mode in ((1, "min"), (2, "max")):
            got = quor_py.PyPairDistanceExtremaPlan(sys.select(a), sys.select(b), mode=mode, unique_pairs=unique).run(
                tz2_crd(sys), sys)
            assert_printed(np.ravel(got), ref[:, column], dec[column])


@row("Test_PairDist [Pr.dat]", CONVENTION,
     note="pairdist of every atom pair, 0.1 Å bins to 36.25 Å, empty bins left out: the plan's per-bin mean is "
          "cpptraj's P(r) (pairs per frame per Å) and its deviation cpptraj's; the distances are taken in single "
          "precision here, so a pair or two of the 2.5 million at a bin edge falls in the next bin (each pair moves a "
          "mean by 1 / (101 frames x 0.1 Å) = 0.099): means within 2 such pairs, deviations within 0.05, and most "
          "bins to the printed digits")
def _():
    sys = system("tz2.parm7")
    ref, dec = saved("Test_PairDist/Pr.dat.save")
    every = sys.select("all")
    centres, mean, sd = quor_py.PyPairDistPlan(every, every, 363, 36.3, pbc="none", output_distribution=True,
                                               unique_pairs=True, compact_output=True).run(tz2_crd(sys), sys)[:3]
    assert_printed(centres, ref[:, 0], dec[0])
    np.testing.assert_allclose(mean, ref[:, 1], atol=2 / (101 * 0.1) + 1e-3)
    np.testing.assert_allclose(sd, ref[:, 2], atol=0.05)
    exact = np.abs(np.asarray(mean) - ref[:, 1]) <= 0.5005 * 10.0 ** -dec[1] + 1e-6 * np.abs(ref[:, 1])
    assert exact.mean() > 0.9, exact.mean()


# Test_AvgRef

def with_positions(sys, xyz):
    """The system's atoms with other reference coordinates."""
    table = sys.atom_table()
    return quor_py.PySystem.from_arrays({k: table[k] for k in ("name", "resname", "resid", "chain", "element", "mass",
                                                               "bonds")}, positions0=np.asarray(xyz, dtype=np.float32))


@row("Test_AvgRef [rmsavg.dat]", note="the fitted RMSD of residues 2-11 to the mean structure of the run (the mean "
     "from PyMeanStructurePlan, the reference the system's coordinates)")
def _():
    sys = system("tz2.parm7")
    mean = np.asarray(quor_py.PyMeanStructurePlan(sys.select("all")).run(traj("tz2.nc", sys), sys)).reshape(-1, 3)
    averaged = with_positions(sys, mean)
    ref, dec = saved("Test_AvgRef/rmsavg.dat.save")
    got = quor_py.PyRmsdPlan(averaged.select("resid 2:11"), reference="topology").run(traj("tz2.nc", averaged), averaged)
    assert_printed(np.ravel(got), ref[:, 1], dec[1])


# Test_Align

@row("Test_Align [../Test_RMSD/rmsd.dat, ../Test_RMSD/rmsd.mass.dat]",
     note="align :2-11 first (and mass), then the RMSD without a fit (numpy, by mass for the second) of the frames "
          "moved by the plan's transforms (R p + t): Test_RMSD's fitted numbers")
def _():
    sys = system("tz2.truncoct.parm7")
    sel = sys.select("resid 2:11")
    idx = np.asarray(sel.indices)
    x = np.asarray(traj("tz2.truncoct.nc", sys).read_chunk(atom_indices=idx)["coords"], dtype=float)
    for save, mass in (("Test_RMSD/rmsd.dat.save", False), ("Test_RMSD/rmsd.mass.dat.save", True)):
        ref, dec = saved(save)
        transform = np.asarray(quor_py.PyAlignPlan(sel, reference="frame0", mass=mass).run(traj("tz2.truncoct.nc", sys),
                                                                                         sys), dtype=float)
        rot, shift = transform[:, :9].reshape(-1, 3, 3), transform[:, 9:]
        fitted = np.einsum("fij,faj->fai", rot, x) + shift[:, None, :]
        weight = np.asarray(sys.atom_table()["mass"], dtype=float)[idx] if mass else np.ones(len(idx))
        d2 = ((fitted - fitted[0]) ** 2).sum(axis=-1)
        assert_printed(np.sqrt((d2 * weight).sum(axis=1) / weight.sum()), ref[:, 1], dec[1])


# Test_RotateDihedral

def mol2_positions(path):
    """The atom positions of a Tripos MOL2 file (this module reads no MOL2)."""
    with open(fn(path)) as f:
        block = f.read().split("@<TRIPOS>ATOM")[1].split("@<TRIPOS>")[0]
    return np.array([[float(v) for v in line.split()[2:5]] for line in block.strip().splitlines()])


@row("Test_RotateDihedral [tz2.rotate.1.mol2]",
     note="LYS 8's chi1 (N-CA-CB-CG) of frame 1 set to 35 degrees, and turned by -19.3431 degrees (the test's second "
          "case, which writes the same file): every atom beyond CA-CB moves, at the mol2's 4 decimals")
def _():
    sys = system("tz2.parm7")
    ref = mol2_positions("Test_RotateDihedral/tz2.rotate.1.mol2.save")
    table = sys.atom_table()
    moving = sys.select_indices([i for i, (r, n) in enumerate(zip(table["resid"], table["name"]))
                                 if r == 8 and n not in ("N", "H", "CA", "HA", "C", "O", "CB")])
    quad = [one(sys, 8, n) for n in ("N", "CA", "CB", "CG")]
    to_value = quor_py.PySetDihedralPlan(*quad, moving, 35.0).run(traj("tz2.nc", sys), sys, frame_indices=[0])
    by_step = quor_py.PyRotateDihedralPlan(*quad, moving, -19.3431).run(traj("tz2.nc", sys), sys, frame_indices=[0])
    for got in (to_value, by_step):
        assert_printed(np.asarray(got).reshape(-1, 3), ref, 4)


# Test_Translate

@row("Test_Translate [translate.2.11.mol2]",
     note="tz2.rst7 cut to TRP 2 and TRP 11, then TRP 11 moved by (1, 10, -0.5) and TRP 2 by (2, -10, -0.5): the plan "
          "translates the whole frame, so each residue is compared with the run by its own shift (the restart is read "
          "in numpy: this module reads no restart files)")
def _():
    sys = system("tz2.parm7")
    frame = amber_restart("tz2.rst7")
    ref = mol2_positions("Test_Translate/translate.2.11.mol2.save")
    trp2, trp11 = (np.asarray(sys.select(f"resid {r}").indices) for r in (2, 11))
    assert len(ref) == len(trp2) + len(trp11)
    for kept, theirs, delta in ((trp2, ref[:len(trp2)], (2.0, -10.0, -0.5)), (trp11, ref[len(trp2):], (1.0, 10.0, -0.5))):
        moved = np.asarray(quor_py.PyTranslatePlan(delta).run(quor_py.PyTrajectory.from_numpy(frame[None]), sys))
        assert_printed(moved.reshape(-1, 3)[kept], theirs, 4)


# Test_CheckChiral

@row("Test_CheckChiral [chiral.dat]", note="checkchirality of DPDP's residues with a CB: the plan's signed volume of "
     "(CA; N, C, CB) per frame, (N - CA) . ((C - CA) x (CB - CA)), is positive in each frame cpptraj counts L and "
     "negative in each it counts D "
     "(residues 7 and 15 are D)")
def _():
    sys = system("DPDP.parm7")
    ref, _ = saved("Test_CheckChiral/chiral.dat.save")
    table = sys.atom_table()
    with_cb = sorted({int(r) for r, n in zip(table["resid"], table["name"]) if n == "CB"})
    np.testing.assert_array_equal(ref[:, 0], with_cb)
    groups = [tuple(one(sys, r, n) for n in ("CA", "N", "C", "CB")) for r in with_cb]
    volume = np.asarray(quor_py.PyCheckChiralityPlan(groups).run(traj("DPDP.nc", sys), sys))
    x = np.asarray(traj("DPDP.nc", sys).read_chunk(1)["coords"], dtype=float)[0]
    ca, n, c, cb = (x[[atom(sys, r, name) for r in with_cb]] for name in ("CA", "N", "C", "CB"))
    np.testing.assert_allclose(volume[0], np.einsum("ij,ij->i", n - ca, np.cross(c - ca, cb - ca)), rtol=1e-4)
    np.testing.assert_array_equal((volume > 0).sum(axis=0), ref[:, 1])
    np.testing.assert_array_equal((volume < 0).sum(axis=0), ref[:, 2])


# Test_Contacts

@row("Test_Contacts [contacts.dat]", CONVENTION,
     note="contacts first :2-12@CA (7 Å): cpptraj counts each pair of atoms within 7 Å twice, once in each order "
          "(numpy counts the pairs from the frames), and its native column is the plan's fraction of the first "
          "frame's contacts times their number")
def _():
    sys = system("tz2.truncoct.parm7")
    with open(fn("Test_Contacts/contacts.dat.save")) as f:
        ref = np.array([line.split() for line in f.read().splitlines()[1:] if line.strip()], dtype=float)
    ca = sys.select("resid 2:12 and name CA")
    x = np.asarray(traj("tz2.truncoct.nc", sys).read_chunk(atom_indices=np.asarray(ca.indices))["coords"], dtype=float)
    d = np.linalg.norm(x[:, :, None] - x[:, None], axis=-1)
    upper = np.triu_indices(x.shape[1], 1)
    np.testing.assert_array_equal(2 * (d[:, upper[0], upper[1]] < 7.0).sum(axis=1), ref[:, 1])
    q = np.ravel(quor_py.PyNativeContactsPlan(ca, reference="frame0", cutoff=7.0).run(traj("tz2.truncoct.nc", sys), sys))
    np.testing.assert_array_equal(np.rint(q * ref[0, 2]), ref[:, 2])


# Test_Rotate

@row("Test_Rotate [fromMatrices.crd]", note="each frame of Test_RMSD's tz2.norotate.crd (the truncated octahedron's "
     "solute) rotated by its own matrix of Test_RMSD's rmatrices.dat, read row by row: PyRotatePlan frame by frame")
def _():
    sys = system("tz2.truncoct.parm7")
    solute = np.asarray(sys.select("not resname WAT").indices)
    frames = amber_crd("Test_RMSD/tz2.norotate.crd.save", len(solute), 10)
    ref = amber_crd("Test_Rotate/fromMatrices.crd.save", len(solute), 10)
    matrices, _ = saved("Test_RMSD/rmatrices.dat.save")
    for frame, matrix, theirs in zip(frames, matrices[:, 1:], ref):
        whole = np.zeros((1, sys.n_atoms(), 3), dtype=np.float32)
        whole[0, solute] = frame
        got = quor_py.PyRotatePlan(tuple(matrix)).run(quor_py.PyTrajectory.from_numpy(whole), sys)
        assert_printed(np.asarray(got).reshape(-1, 3)[solute], theirs, 3)


# Test_PerResRMSD

@row("Test_PerResRMSD [PerResRMSD.agr]",
     note="rmsd :2-11 perres against frame 1: each residue's RMSD without its own fit after the frames are fitted on "
          "residues 2-11 (PyAlignPlan's transforms, then PyRmsdPerResPlan with align=False on every residue)")
def _():
    sys = system("tz2.truncoct.parm7")
    ref, dec = saved("Test_PerResRMSD/PerResRMSD.agr.save")
    x = np.asarray(traj("tz2.truncoct.nc", sys).read_chunk()["coords"], dtype=float)
    transform = np.asarray(quor_py.PyAlignPlan(sys.select("resid 2:11"), reference="frame0").run(
        traj("tz2.truncoct.nc", sys), sys), dtype=float)
    fitted = np.einsum("fij,faj->fai", transform[:, :9].reshape(-1, 3, 3), x) + transform[:, None, 9:]
    residues, got = quor_py.PyRmsdPerResPlan(sys.select("resid 1:13"), reference="frame0", align=False).run(
        quor_py.PyTrajectory.from_numpy(fitted.astype(np.float32)), sys)
    np.testing.assert_array_equal(residues, np.arange(1, 14))
    assert_printed(got, ref[:, 1].reshape(13, -1).T, dec[1])  # one xmgrace set per residue


# Test_MultiVector

@row("Test_MultiVector [NH.dat]", note="multivector N-H of every residue with both atoms (2-13): per residue the "
     "vector from N to H and its origin, N (PyMultiVectorPlan, a vector command and a centre command each)")
def _():
    sys = system("tz2.parm7")
    ref, dec = saved("Test_MultiVector/NH.dat.save")
    table = sys.atom_table()
    names = {(int(r), n) for r, n in zip(table["resid"], table["name"])}
    residues = [r for r in range(1, 14) if (r, "N") in names and (r, "H") in names]
    assert [f"v:{r}@N->:{r}@H" for r in residues] == header("Test_MultiVector/NH.dat.save")[1:]
    commands = []
    for r in residues:
        n, h = atom(sys, r, "N"), atom(sys, r, "H")
        commands += [([n], [h], False, "none", False), ([n], [n], False, "none", True)]
    got = quor_py.PyMultiVectorPlan(commands).run(traj("tz2.nc", sys), sys)
    assert_printed(got, ref[:, 1:], dec[1])


# Test_AvgBox

@row("Test_AvgBox [box.ortho.dat, box.truncoct.dat]", note="the mean cell of each run as cpptraj prints it, the "
     "three cell vectors row by row: the mean of the cell matrices this module's NetCDF reader gives (single "
     "precision, to 1e-6 of each value)")
def _():
    for top, nc, save in (("tz2.ortho.parm7", "tz2.ortho.nc", "Test_AvgBox/box.ortho.dat.save"),
                          ("tz2.truncoct.parm7", "tz2.truncoct.nc", "Test_AvgBox/box.truncoct.dat.save")):
        sys = system(top)
        ref, dec = saved(save)
        cells = np.asarray(traj(nc, sys).read_chunk()["box_matrix"], dtype=float)
        assert_printed(cells.reshape(len(cells), 9).mean(axis=0), ref[0, 1:], dec[1])


# Test_Cluster_DBSCAN

@row("Test_Cluster_DBSCAN [info.dat]", CONVENTION,
     note="cluster @CA dbscan epsilon 1.7 minpoints 5 on tz2.crd: the same noise frames, the same three clusters and "
          "the same representative frames; the plan numbers the clusters in the order of their first core frame, "
          "cpptraj largest first")
def _():
    sys = system("tz2.parm7")
    with open(fn("Test_Cluster_DBSCAN/info.dat.save")) as f:
        lines = f.read().splitlines()
    noise = [int(v) - 1 for v in next(line for line in lines if line.startswith("#NOISE_FRAMES:")).split()[1:]]
    rows = [line for line in lines if line and line[0] in ".X"]
    theirs = [{i for i, c in enumerate(line) if c == "X"} for line in rows]
    representatives = [int(v) - 1 for v in next(line for line in lines if line.startswith("#Representative")).split()[2:]]
    out = quor_py.PyTrajectoryClusterPlan(sys.select("name CA"), method="dbscan", eps=1.7, min_samples=5).run(
        tz2_crd(sys), sys)
    labels = np.asarray(out["labels"])
    assert np.flatnonzero(labels < 0).tolist() == noise
    ours = [set(np.flatnonzero(labels == c).tolist()) for c in range(len(out["sizes"]))]
    by_size = sorted(range(len(ours)), key=lambda c: -len(ours[c]))
    assert [ours[c] for c in by_size] == theirs
    assert [int(out["centroids"][c]) for c in by_size] == representatives


# Test_Strip

@row("Test_Strip [dummy.pdb]", note="frame 1 of tz2.truncoct.crd with residues 14-16 and 18 on stripped (strip "
     ":14-16,18-99999): PyStripPlan keeping residues 1-13 and 17, at the PDB's 3 decimals")
def _():
    sys = system("tz2.truncoct.parm7")
    with open(fn("Test_Strip/dummy.pdb.save")) as f:
        xyz = np.array([[float(line[30:38]), float(line[38:46]), float(line[46:54])]
                        for line in f if line.startswith(("ATOM", "HETATM"))])
    ascii_traj = quor_py.open_trajectory_auto(fn("tz2.truncoct.crd"), sys, format="mdcrd")
    got = np.asarray(quor_py.PyStripPlan(sys.select("resid 1:13 17")).run(ascii_traj, sys)).reshape(-1, len(xyz), 3)
    assert_printed(got[0], xyz, 3)


# Test_GromacsTrr, Test_GromacsXtc

def mol2_atoms(path):
    """A system of a MOL2 file's atom names alone (this module reads no MOL2): enough for a reader's frames."""
    with open(fn(path)) as f:
        block = f.read().split("@<TRIPOS>ATOM")[1].split("@<TRIPOS>")[0]
    names = [line.split()[1] for line in block.strip().splitlines()]
    return quor_py.PySystem.from_arrays({"name": names, "resname": ["X"] * len(names), "resid": [1] * len(names)})


def gromacs_against_cpptraj_netcdf(source, converted, fields):
    sys = mol2_atoms("Test_GromacsTrr/nvt.protein.mol2")
    ours = quor_py.open_trajectory_auto(fn(source), sys).read_chunk(include_velocities=bool(fields),
                                                                    include_forces=bool(fields))
    theirs = quor_py.open_trajectory_auto(fn(converted), sys, format="netcdf").read_chunk(
        include_velocities=bool(fields), include_forces=bool(fields))
    assert np.asarray(ours["coords"]).shape == (2, sys.n_atoms(), 3)
    for key in ("coords", "box", "time_ps"):
        np.testing.assert_array_equal(ours[key], theirs[key])
    for key in fields:
        np.testing.assert_allclose(ours[key], theirs[key], rtol=1e-6, atol=1e-5)
    # The converted file as MDAnalysis reads it, apart from this module's readers.
    mda = pytest.importorskip("MDAnalysis")
    u = mda.Universe(fn("Test_GromacsTrr/nvt.protein.mol2"), fn(converted), format="NCDF")
    for f, ts in enumerate(u.trajectory):
        np.testing.assert_allclose(np.asarray(ours["coords"])[f], ts.positions, atol=1e-4)
        np.testing.assert_allclose(np.asarray(ours["box"])[f], ts.dimensions[:3], atol=1e-4)
        if "forces" in fields:
            np.testing.assert_allclose(np.asarray(ours["velocities"])[f], ts.velocities, rtol=1e-5, atol=1e-4)
            # Forces stay in kJ/mol/nm here; MDAnalysis gives kJ/mol/Å.
            np.testing.assert_allclose(np.asarray(ours["forces"])[f], 10.0 * ts.forces, rtol=1e-5, atol=1e-3)


@row("Test_GromacsTrr [cpptraj.nc.save]",
     note="GROMACS's two-frame TRR, read here, against the AMBER NetCDF cpptraj converted it to, read by this "
          "module's NetCDF reader and by MDAnalysis: positions, cells and times equal, velocities (Å/ps) and forces "
          "(kJ/mol/nm, as this module keeps them) to single precision")
def _():
    gromacs_against_cpptraj_netcdf("Test_GromacsTrr/nvt.2frame.trr", "Test_GromacsTrr/cpptraj.nc.save",
                                   ("velocities", "forces"))


@row("Test_GromacsXtc [cpptraj.nc.save]", note="GROMACS's two-frame XTC, read here, against the AMBER NetCDF cpptraj "
     "converted it to, read here and by MDAnalysis: positions, cells and times equal")
def _():
    gromacs_against_cpptraj_netcdf("Test_GromacsXtc/nvt.2frame.xtc", "Test_GromacsXtc/cpptraj.nc.save", ())

# Test_NetcdfTraj

@row("Test_NetcdfTraj [../tz2.truncoct.crd]",
     note="the suite's ASCII trajectory of the truncated octahedron and its NetCDF copy, both read here: the same "
          "positions to the ASCII file's 3 decimals and the same cells; the ASCII box line holds the edges alone, and "
          "the reader takes the angles from the topology's BOX_DIMENSIONS as cpptraj does, so the cell volumes are "
          "those cpptraj prints for the NetCDF copy (Test_Volume's vol.dat) to the edges' 3 decimals")
def _():
    sys = system("tz2.truncoct.parm7")
    ascii_frames = quor_py.open_trajectory_auto(fn("tz2.truncoct.crd"), sys, format="mdcrd").read_chunk()
    netcdf_frames = traj("tz2.truncoct.nc", sys).read_chunk()
    assert_printed(np.asarray(ascii_frames["coords"]), np.asarray(netcdf_frames["coords"], dtype=float), 3)
    ascii_cells = np.asarray(ascii_frames["box_matrix"], dtype=float)
    netcdf_cells = np.asarray(netcdf_frames["box_matrix"], dtype=float)
    assert np.count_nonzero(netcdf_cells * (1 - np.eye(3))) > 0  # the octahedron's own cell is not rectangular
    np.testing.assert_allclose(ascii_cells, netcdf_cells, atol=5e-4)
    ref, _ = saved("Test_Volume/vol.dat.save")
    volume = np.ravel(quor_py.PyVolumePlan().run(quor_py.open_trajectory_auto(fn("tz2.truncoct.crd"), sys,
                                                                              format="mdcrd"), sys))
    np.testing.assert_allclose(volume, ref[:, 1], rtol=3 * 5e-4 / 34.6)  # each edge to 5e-4 of some 35-42 Å


# Test_Closest

def extended(sys, frames, xyz, boxes):
    """The system with one atom more, "PT" at the end, and the frames with that atom at `xyz` (one point a
    frame), in boxes of the given edges."""
    table = sys.atom_table()
    cols = {k: list(table[k]) + [extra] for k, extra in (("name", "PT"), ("resname", "PT"),
                                                         ("resid", int(max(table["resid"])) + 1), ("element", "X"),
                                                         ("mass", 0.0))}
    frames = np.concatenate([np.asarray(frames, dtype=np.float32), np.asarray(xyz, dtype=np.float32)[:, None, :]], axis=1)
    out = quor_py.PySystem.from_arrays(cols, positions0=frames[0])
    return out, quor_py.PyTrajectory.from_numpy(np.ascontiguousarray(frames), box=np.asarray(boxes, dtype=np.float32))


@row("Test_Closest [closest10.mols.dat]", CONVENTION,
     note="closest 10 :2,4 center in the rectangular box (with and without solventmask :WAT, which write the same "
          "file): the waters nearest the geometric centre of residues 2 and 4, by their nearest atom, with the minimum "
          "image; the plan ranks atoms, not molecules, around a selection's atoms, so it runs on the frames with one "
          "atom added at that centre (numpy), and the first ten distinct waters of its ranking are cpptraj's, nearest "
          "first (cpptraj numbers molecules from 1, the peptide the first; FirstAtm is each water's first atom, from 1). "
          "The test's other cases image in the truncated octahedron, where the plan's minimum image is not taken")
def _():
    sys = system("tz2.ortho.parm7")
    with open(fn("Test_Closest/closest10.mols.dat.save")) as f:
        ref = np.array([line.split() for line in f if not line.startswith("#")], dtype=float)
    chunk = traj("tz2.ortho.nc", sys).read_chunk()
    x = np.asarray(chunk["coords"], dtype=float)
    centre = x[:, np.asarray(sys.select("resid 2 4").indices)].mean(axis=1)
    big, frames = extended(sys, chunk["coords"], centre, np.asarray(chunk["box"])[:, :3])
    water = big.select("resname WAT")
    ranked = np.asarray(quor_py.PyClosestPlan(big.select("resname PT"), water, 30, pbc="orthorhombic").run(frames, big))
    table = sys.atom_table()
    resid = np.asarray(table["resid"])
    first_atom = {int(r): int(np.flatnonzero(resid == r)[0]) for r in set(resid[np.asarray(water.indices)].tolist())}
    peptide_residues = int(resid[np.asarray(sys.select("not resname WAT").indices)].max())
    ours = []
    for f, atoms in enumerate(ranked.astype(int)):
        kept = list(dict.fromkeys(int(resid[a]) for a in atoms if a >= 0))[:10]
        ours += [(f + 1, r - peptide_residues + 1, first_atom[r] + 1) for r in kept]
    np.testing.assert_array_equal(np.array(ours), ref[:, [0, 1, 3]])


# Test_Density

@row("Test_Density [total.dat]", note="density with no mask, the whole system's density (g/cm^3) per frame in the "
     "truncated octahedron (D1) and the rectangular box (D2): PyLinearDensityPlan by mass along z with one slice the "
     "frame's own height, in amu/Å^3 (x 1.66054); the test's profiles of DOPC are not compared: its topology "
     "test/DOPC.parm7 is not stored in the clone read")
def _():
    ref, dec = saved("Test_Density/total.dat.save")
    for column, (top, nc) in enumerate((("tz2.truncoct.parm7", "tz2.truncoct.nc"), ("tz2.ortho.parm7", "tz2.ortho.nc")), 1):
        sys = system(top)
        cells = np.asarray(traj(nc, sys).read_chunk()["box_matrix"], dtype=float)
        got = []
        for f, cell in enumerate(cells):
            profile = np.asarray(quor_py.PyLinearDensityPlan(sys.select("all"), axis="z", bin=float(cell[2, 2]),
                                                             weight="mass", norm="density").run(traj(nc, sys), sys,
                                                                                              frame_indices=[f]))
            assert len(profile) == 1
            got.append(profile[0, 1] * 1.66053906660)
        assert_printed(got, ref[:, column], dec[column])


# Test_CalcDiffusion

@row("Test_CalcDiffusion [tz2.diff.dat]", CONVENTION,
     note="calcdiffusion :WAT@O over frames 1-10 of the rectangular box: cpptraj's lags run to half the frames, each "
          "averaged over the same first n - n/2 + 1 = 6 time origins, where the plan averages each lag over every origin "
          "(the two agree at cpptraj's longest lag, 4): numpy gives cpptraj's R, X, Y, Z and A (the mean distance "
          "moved) from the unwrapped positions, and the plan's total and x, y, z agree with numpy's every-origin means "
          "and with cpptraj's at lag 4")
def _():
    sys = system("tz2.ortho.parm7")
    water_o = sys.select("resname WAT and name O")
    ref, dec = saved("Test_CalcDiffusion/tz2.diff.dat.save")
    u = unwrapped(sys, "tz2.ortho.nc", water_o)[:10]
    n, longest = len(u), len(ref) - 1
    origins = n - longest - 1
    assert longest == n // 2 - 1 and origins == 5
    fixed = []
    for lag in range(len(ref)):
        d = u[lag:lag + origins + 1] - u[:origins + 1]
        fixed.append([(d ** 2).sum(axis=-1).mean(), *(d ** 2).mean(axis=(0, 1)), np.linalg.norm(d, axis=-1).mean()])
    assert_printed(np.array(fixed), ref[:, 1:], dec[1])
    lags, data = quor_py.PyMsdPlan(water_o, group_by="atom").run(traj("tz2.ortho.nc", sys), sys, frame_indices=range(n))
    data = np.asarray(data, dtype=float)
    every = np.array([[(d ** 2).sum(axis=-1).mean(), *(d ** 2).mean(axis=(0, 1))]
                      for d in (u[lag:] - u[:-lag] for lag in range(1, n))])
    np.testing.assert_allclose(data[:, [6, 0, 2, 4]], every, rtol=2e-5)
    assert_printed(data[longest - 1, [6, 0, 2, 4]], ref[longest, 1:5], dec[1])


# Test_FixImagedBonds

@row("Test_FixImagedBonds [unimage.crd]", note="image byatom, then fiximagedbonds :1-13 on the truncated octahedron, "
     "the water stripped: the peptide made whole, at the ASCII trajectory's 3 decimals (the frames as stored, "
     "without cpptraj's image byatom: the fix puts the peptide in the same place either way)")
def _():
    sys = system("tz2.truncoct.parm7")
    peptide = sys.select("resid 1:13")
    idx = np.asarray(peptide.indices)
    ref = amber_crd("Test_FixImagedBonds/unimage.crd.save", len(idx), 10)
    raw = np.asarray(traj("tz2.truncoct.nc", sys).read_chunk()["coords"], dtype=float)[:, idx]
    assert np.abs(raw - ref).max() > 10.0  # the stored frames cut the peptide
    got = np.asarray(quor_py.PyFixImageBondsPlan(peptide).run(traj("tz2.truncoct.nc", sys), sys)).reshape(10, -1, 3)
    assert_printed(got[:, idx], ref, 3)


@row("Test_FixImagedBonds [fixed.rst7]", CONVENTION,
     note="fiximagedbonds on the test's MET.pdb (one protein, bonds cut by the rectangular box): the protein made whole "
          "as cpptraj makes it, then moved by whole cell vectors, its centre of mass into the cell from the origin, "
          "where cpptraj leaves its first atom where it was: the plan's positions less cpptraj's are one lattice "
          "vector, (0, 1, -2) cells, for every atom (to 1e-3 Å, the restart's 7 decimals in single precision)")
def _():
    sys = system("Test_FixImagedBonds/MET.pdb")
    chunk = traj("Test_FixImagedBonds/MET.pdb", sys).read_chunk()
    edges = np.asarray(chunk["box"], dtype=float)[0, :3]
    ref = amber_restart("Test_FixImagedBonds/fixed.rst7.save").astype(float)
    raw = np.asarray(chunk["coords"], dtype=float)[0]
    assert np.abs(ref[0] - raw[0]).max() == 0.0 and np.abs(ref - raw).max() > edges.min()  # cut, and fixed from atom 1
    got = np.asarray(quor_py.PyFixImageBondsPlan(sys.select("all")).run(traj("Test_FixImagedBonds/MET.pdb", sys),
                                                                        sys), dtype=float).reshape(-1, 3)
    shift = (got - ref) / edges
    np.testing.assert_allclose(shift, np.broadcast_to([0.0, 1.0, -2.0], shift.shape), atol=1e-3 / edges.min())
    mass = np.asarray(sys.atom_table()["mass"], dtype=float)
    centre = (got * mass[:, None]).sum(axis=0) / mass.sum()
    assert ((centre >= 0) & (centre < edges)).all(), centre


# Test_Timecorr

def ptraj_correlation(path):
    """The (time, value) rows of a timecorr output in ptraj's format, past its title lines."""
    with open(fn(path)) as f:
        rows = [line.split() for line in f if line[:1] == " " and line.split()[0][0].isdigit()]
    return np.array(rows, dtype=float), len(rows[0][1].split(".")[1])


@row("Test_Timecorr [v1.o1.auto.dat, v1.auto.dat]",
     note="timecorr of vector v1 (centre of mass of residue 2 to that of residue 4, as cpptraj's vector of two masks "
          "takes it): its first- and second-order Legendre autocorrelation over every lag of the 101 frames, the plan "
          "run on a two-atom system at the two centres (PyCenterOfMassPlan); the cross-correlations of two vectors and "
          "the dipolar (r^-3) functions are not computed here, and order 0 is 1 at every lag")
def _():
    sys = system("tz2.parm7")
    ends = [np.asarray(quor_py.PyCenterOfMassPlan(sys.select(f"resid {r}")).run(traj("tz2.nc", sys), sys))
            for r in (2, 4)]
    xyz = np.ascontiguousarray(np.stack(ends, axis=1), dtype=np.float32)
    pair = quor_py.PySystem.from_arrays({"name": ["A", "B"], "resname": ["V", "V"], "resid": [1, 1]}, positions0=xyz[0])
    lags, values = quor_py.PyRotAcfPlan(pair.select("all"), orientation=[1, 2]).run(
        quor_py.PyTrajectory.from_numpy(xyz), pair)
    values = np.asarray(values)
    p1, dec1 = saved("Test_Timecorr/v1.o1.auto.dat.save")
    p2, dec2 = ptraj_correlation("Test_Timecorr/v1.auto.dat.save")
    np.testing.assert_array_equal(np.ravel(lags), p1[:, 0])
    assert_printed(values[:, 0], p1[:, 1], dec1[1])
    assert_printed(values[:, 2], p2[:, 1], dec2)


# Test_ReplicateCell

@row("Test_ReplicateCell [cell.mol2]", CONVENTION,
     note="replicatecell dir 100 dir 0-10 dir 001 of TYR's frame 1 in the 20 Å cube the test sets (box x 20 y 20 z 20): "
          "the plan's copies run over a grid from the cell itself, i a + j b + k c with 0 <= i < nx and so on, so it runs "
          "with repeats (2, 2, 2) on the frame moved by -b, whose copies (1, 1, 0), (0, 0, 0) and (0, 1, 1) are cpptraj's "
          "three, at the mol2's 4 decimals")
def _():
    sys = system("Test_SymmRmsd/TYR.parm7")
    frame = np.asarray(traj("Test_SymmRmsd/TYR.nc", sys).read_chunk(1)["coords"], dtype=np.float32)
    moved = np.ascontiguousarray(frame - np.array([0.0, 20.0, 0.0], dtype=np.float32))
    copies = np.asarray(quor_py.PyReplicateCellPlan(sys.select("all"), (2, 2, 2)).run(
        quor_py.PyTrajectory.from_numpy(moved, box=np.array([[20.0, 20.0, 20.0]], dtype=np.float32)), sys))
    copies = copies.reshape(2, 2, 2, sys.n_atoms(), 3)
    ref = mol2_positions("Test_ReplicateCell/cell.mol2.save")
    assert_printed(np.concatenate([copies[1, 1, 0], copies[0, 0, 0], copies[0, 1, 1]]), ref, 4)


# Test_Hbond_Matrix

def residue_hbond_counts(sys, mask_names):
    """Per (donor residue, acceptor residue) the hydrogen bonds of the run summed over its frames, as cpptraj's
    hbond counts them (Test_Hbond's row): donors are the N and O atoms (of `mask_names` when given) with their bonded
    hydrogens, whatever their names, acceptors the N and O atoms (of `mask_names`); PyHbondPlan on each pair."""
    table = sys.atom_table()
    element, names, resid = list(table["element"]), list(table["name"]), np.asarray(table["resid"])
    kept = (lambda i: names[i] in mask_names) if mask_names else (lambda i: True)
    donors, hydrogens = [], []
    for a, b in table["bonds"]:
        for d, h in ((a, b), (b, a)):
            if element[d] in ("N", "O") and element[h] == "H" and kept(d):
                donors.append(d)
                hydrogens.append(h)
    donors, hydrogens = np.array(donors), np.array(hydrogens)
    acceptors = np.array([i for i, e in enumerate(element) if e in ("N", "O") and kept(i)])
    n = int(resid.max())
    counts = np.zeros((n, n))
    for i in range(1, n + 1):
        mine = resid[donors] == i
        if not mine.any():
            continue
        d, h = sys.select_indices(donors[mine]), sys.select_indices(hydrogens[mine])
        for j in range(1, n + 1):
            theirs = acceptors[resid[acceptors] == j]
            if len(theirs):
                a = sys.select_indices(theirs)
                _, near = quor_py.PyHbondPlan(d, a, 3.0).run(traj("DPDP.nc", sys), sys)
                _, bent = quor_py.PyHbondPlan(d, a, 3.0, hydrogens=h, angle_cutoff=135.0).run(traj("DPDP.nc", sys), sys)
                counts[i - 1, j - 1] = (np.ravel(near) - np.ravel(bent)).sum()
    return counts


@row("Test_Hbond_Matrix [uumatrix.nonorm.dat, uumatrix.normframes.dat]", CONVENTION,
     note="uuresmatrix of DPDP: per pair of residues the hydrogen bonds between them in either direction, summed over "
          "the 100 frames, from PyHbondPlan's counts of each residue pair (cpptraj's cuts, 3.0 Å and at least 135 "
          "degrees, as Test_Hbond's row takes them); over the backbone (@N,H,C,O: the N and O atoms, each N with its "
          "hydrogens, NHE's HN1 and HN2 too) unnormalised, and over every atom with uuresmatrixnorm frames, which "
          "cpptraj prints as the count over the frames squared off the diagonal (0.0086 for 86 bonds) and over the "
          "frames on it (a residue's bonds with itself, counted once)")
def _():
    sys = system("DPDP.parm7")
    for save, names in (("Test_Hbond_Matrix/uumatrix.nonorm.dat.save", ("N", "H", "C", "O")),
                        ("Test_Hbond_Matrix/uumatrix.normframes.dat.save", None)):
        ref, dec = saved(save)
        counts = residue_hbond_counts(sys, names)
        both = counts + counts.T - np.diag(np.diag(counts))
        if names is None:
            frames = traj("DPDP.nc", sys).count_frames()
            both = np.where(np.eye(len(both), dtype=bool), both / frames, both / frames ** 2)
        got = [both[int(i) - 1, int(j) - 1] for i, j in ref[:, :2]]
        assert np.count_nonzero(ref[:, 2]) > 20
        assert_printed(got, ref[:, 2], dec[2])


# Test_Hbond_Split

@row("Test_Hbond_Split [avghb.dat]", CONVENTION,
     note="hbond splitframe 50 on DPDP: each hydrogen bond cpptraj lists, its frames over the run and over frames "
          "1-49 and 50-100 (splitframe 50 starts the second part at frame 50), from PyHbondPlan on that one donor, hydrogen and acceptor (cpptraj's cuts, as Test_Hbond's "
          "row takes them); cpptraj's fractions of each part are its frames over all 100, not over the part's own; the "
          "mean distances and angles are not computed here")
def _():
    sys = system("DPDP.parm7")
    with open(fn("Test_Hbond_Split/avghb.dat.save")) as f:
        rows = [line.split() for line in f if not line.startswith("#")]
    frames = traj("DPDP.nc", sys).count_frames()

    def site(label):
        residue, name = label.split("@")
        return one(sys, int(residue.rsplit("_", 1)[1]), name)

    for acceptor, hydrogen, donor, *numbers in rows:
        a, h, d = site(acceptor), site(hydrogen), site(donor)
        _, near = quor_py.PyHbondPlan(d, a, 3.0).run(traj("DPDP.nc", sys), sys)
        _, bent = quor_py.PyHbondPlan(d, a, 3.0, hydrogens=h, angle_cutoff=135.0).run(traj("DPDP.nc", sys), sys)
        series = np.ravel(near) - np.ravel(bent)
        counts = [series.sum(), series[:49].sum(), series[49:].sum()]
        theirs = np.array(numbers, dtype=float)
        np.testing.assert_array_equal(counts, theirs[[0, 4, 8]], err_msg=f"{acceptor} {hydrogen}")
        assert_printed(np.array(counts) / frames, theirs[[1, 5, 9]], 4)


# Test_AutoImage

@row("Test_AutoImage [image.G3_3A.rst7]", CONVENTION,
     note="autoimage anchor :96 origin on G3_3A (a protein and a second molecule, the one a cell vector b away from "
          "where cpptraj puts it, in a rectangular box): the same molecules moved by the same cell vectors, the frame "
          "placed otherwise, as PyAutoImagePlan's entry states: cpptraj puts the anchor's geometric centre at the "
          "origin, the plan its centre of mass at the cell's centre, so the plan's positions are cpptraj's moved by "
          "(a + b + c) / 2 plus the anchor's geometric centre less its centre of mass (to 1e-3 Å, the restart's 7 "
          "decimals in single precision). The test's other cases are not compared: the byvec and split-duplex cases "
          "read walp_2.strip.parm7, walp_2.strip.dcd and test/dna30.parm7, whose content the clone read does not "
          "store, and in the truncated octahedron of cpptraj.Fg238 the plan takes the shortest image where cpptraj "
          "keeps the parallelepiped of the cell")
def _():
    sys = system("Test_AutoImage/nowat.G3_3A.parm7")
    frame = amber_restart("Test_AutoImage/G3_3A.rst7")
    ref = amber_restart("Test_AutoImage/image.G3_3A.rst7.save").astype(float)
    edges = np.array([95.797, 59.41, 76.455])  # the restart's box line: a rectangular box
    molecule = np.asarray(sys.atom_table()["molecule_id"])
    moved = np.round((ref - frame)[molecule == 2][0] / edges) - np.round((ref - frame)[molecule == 1][0] / edges)
    assert np.abs(moved).sum() == 1  # the image matters: one molecule a cell vector from the other
    got = np.asarray(quor_py.PyAutoImagePlan(sys.select("resid 96")).run(
        quor_py.PyTrajectory.from_numpy(frame[None].copy(), box=edges[None].astype(np.float32)), sys), dtype=float)
    anchor = np.asarray(sys.select("resid 96").indices)
    mass = np.asarray(sys.atom_table()["mass"], dtype=float)[anchor]
    x = frame[anchor].astype(float)
    offset = edges / 2 + x.mean(axis=0) - (x * mass[:, None]).sum(axis=0) / mass.sum()
    np.testing.assert_allclose(got.reshape(-1, 3), ref + offset, atol=1e-3)


# Test_GromacsTNG

@row("Test_GromacsTNG [rmsd.dat, offset.rmsd.dat]",
     note="rms first on the backbone (C, CA, N) of the first molecule over GROMACS's TNG file, read here, in nm as "
          "the test prints it; and over frames 2, 4, 6 and 8 against frame 1 (trajin md_1_1.tng 2 8 2, reference "
          "md_1_1.tng 1). The temperature and kinetic energy from the file's velocities are not computed here")
def _():
    sys = system("Test_GromacsTNG/topol.parm7")
    table = sys.atom_table()
    molecule, names = np.asarray(table["molecule_id"]), np.asarray(table["name"])
    backbone = sys.select_indices(np.flatnonzero((molecule == molecule[0]) & np.isin(names, ["C", "CA", "N"])))
    for save, frames in (("Test_GromacsTNG/rmsd.dat.save", None), ("Test_GromacsTNG/offset.rmsd.dat.save", [0, 1, 3, 5, 7])):
        ref, dec = saved(save)
        got = np.ravel(quor_py.PyRmsdPlan(backbone, reference="frame0").run(traj("Test_GromacsTNG/md_1_1.tng", sys),
                                                                             sys, frame_indices=frames))
        assert_printed((got if frames is None else got[1:]) / 10.0, ref[:, 1], dec[1])


# Test_systemVF

@row("Test_systemVF [systemVF.nc]",
     note="cpptraj reads the NetCDF trajectory with velocities and forces and writes it anew, the copy equal to it: "
          "here its positions, cells, times, velocities (Å/ps) and forces (kJ/mol/nm, as this module keeps them) read "
          "as MDAnalysis reads them, and written by PyTrajectoryWriter and read back by MDAnalysis the same")
def _():
    mda = pytest.importorskip("MDAnalysis")
    sys = system("Test_systemVF/systemVF.parm7")
    ours = traj("Test_systemVF/systemVF.nc", sys).read_chunk(include_velocities=True, include_forces=True)
    folder = tempfile.TemporaryDirectory()
    out = os.path.join(folder.name, "copy.nc")
    writer = quor_py.PyTrajectoryWriter.open(out, "netcdf", sys.n_atoms())
    for f in range(len(ours["coords"])):
        writer.write_frame(np.ascontiguousarray(ours["coords"][f], dtype=np.float32),
                           box_lengths=np.ascontiguousarray(ours["box"][f], dtype=np.float32),
                           time_ps=float(ours["time_ps"][f]),
                           velocities=np.ascontiguousarray(ours["velocities"][f], dtype=np.float32),
                           forces=np.ascontiguousarray(ours["forces"][f], dtype=np.float32))
    writer.close()
    for path in (fn("Test_systemVF/systemVF.nc"), out):
        u = mda.Universe(fn("Test_systemVF/systemVF.parm7"), path, format="NCDF", topology_format="PRMTOP")
        assert len(u.trajectory) == len(ours["coords"]) == 10
        for f, ts in enumerate(u.trajectory):
            np.testing.assert_allclose(ours["coords"][f], ts.positions, atol=1e-4)
            np.testing.assert_allclose(ours["box"][f], ts.dimensions[:3], atol=1e-4)
            assert abs(ours["time_ps"][f] - ts.time) < 1e-3
            np.testing.assert_allclose(ours["velocities"][f], ts.velocities, rtol=1e-5, atol=1e-4)
            np.testing.assert_allclose(ours["forces"][f], 10.0 * ts.forces, rtol=1e-5, atol=1e-3)  # MDAnalysis: per Å
    folder.cleanup()


# Test_GIST

def dx_values(path, dims):
    """The values of an OpenDX grid file (x slowest, z fastest), shaped `dims`."""
    with open(fn(path)) as f:
        body = f.read().split("data follows")[1].split("attribute")[0].split("object")[0]
    return np.array(body.split(), dtype=float).reshape(dims)


@row("Test_GIST [Gist2-gO.dx]", note="gist on frames 1-10 of the rectangular box after autoimage origin: the water "
     "oxygens' density g_O per 0.5 Å voxel of the 34 x 44 x 36 grid from (-7, -10, -9), relative to the reference "
     "density 0.033422885325 per Å^3: PyGistGridPlan's counts over (frames x voxel volume x that density); the frames "
     "imaged by PyAutoImagePlan on the peptide and moved so that its geometric centre is at the origin, as cpptraj's "
     "autoimage origin puts it (within the grid the images are the same). GIST's energies, entropies, order and "
     "hydrogen densities are not compared")
def _():
    sys = system("tz2.ortho.parm7")
    peptide = sys.select("resid 1:13")
    chunk = traj("tz2.ortho.nc", sys).read_chunk(10)
    imaged = np.asarray(quor_py.PyAutoImagePlan(peptide).run(traj("tz2.ortho.nc", sys), sys), dtype=float)
    imaged = imaged.reshape(-1, sys.n_atoms(), 3)[:10]
    imaged -= imaged[:, np.asarray(peptide.indices)].mean(axis=1)[:, None, :]
    table = sys.atom_table()
    oxygens = np.flatnonzero((np.asarray(table["resname"]) == "WAT") & (np.asarray(table["name"]) == "O"))
    assert (np.asarray(table["name"])[oxygens + 1] == "H1").all() and (np.asarray(table["name"])[oxygens + 2] == "H2").all()
    dims, spacing, density = (34, 44, 36), 0.5, 0.033422885325
    counts = quor_py.PyGistGridPlan(oxygens.tolist(), (oxygens + 1).tolist(), (oxygens + 2).tolist(), [True] * len(oxygens),
                                    peptide, spacing, origin=(-7.0, -10.0, -9.0), dims=dims).run(
        quor_py.PyTrajectory.from_numpy(np.ascontiguousarray(imaged, dtype=np.float32),
                                        box=np.ascontiguousarray(np.asarray(chunk["box"])[:, :3], dtype=np.float32)), sys)[0]
    ref = dx_values("Test_GIST/Gist2-gO.dx.save", dims)
    assert np.count_nonzero(ref) > 1000
    assert_printed(np.asarray(counts, dtype=float) / (10 * spacing ** 3 * density), ref, 5)


# Test_Grid

@row("Test_Grid [out.dx]", note="grid 20 0.5 of :WAT@O on the truncated octahedron after autoimage origin and rms first "
     ":1-13: the water oxygens counted per 0.5 Å voxel of the 10 Å cube about the origin, summed over the 10 frames; the "
     "frames imaged by PyAutoImagePlan on the peptide, moved so that its geometric centre is at the origin (as "
     "cpptraj's autoimage origin puts it; within the grid the images are the same), fitted on the peptide to the first "
     "by PyAlignPlan's transforms, and counted by PyCountInVoxelPlan (its mean count x the frames). The test's other "
     "grids (dipoles, byres and bymol, boxes read from dx files) are not compared")
def _():
    sys = system("tz2.truncoct.parm7")
    peptide = sys.select("resid 1:13")
    idx = np.asarray(peptide.indices)
    imaged = np.asarray(quor_py.PyAutoImagePlan(peptide).run(traj("tz2.truncoct.nc", sys), sys), dtype=float)
    imaged = imaged.reshape(-1, sys.n_atoms(), 3)
    imaged -= imaged[:, idx].mean(axis=1)[:, None, :]
    frames = quor_py.PyTrajectory.from_numpy(np.ascontiguousarray(imaged, dtype=np.float32))
    transform = np.asarray(quor_py.PyAlignPlan(peptide, reference="frame0").run(frames, sys), dtype=float)
    fitted = np.einsum("fij,faj->fai", transform[:, :9].reshape(-1, 3, 3), imaged) + transform[:, None, 9:]
    counts = quor_py.PyCountInVoxelPlan(sys.select("resname WAT and name O"), peptide, (0.5, 0.5, 0.5), (10.0, 10.0, 10.0),
                                        shift=(5.0, 5.0, 5.0)).run(
        quor_py.PyTrajectory.from_numpy(np.ascontiguousarray(fitted, dtype=np.float32)), sys)
    assert list(counts["dims"]) == [20, 20, 20]
    # x fastest here, z fastest in the dx file
    ours = np.asarray(counts["mean"], dtype=float).reshape(20, 20, 20).transpose(2, 1, 0) * len(fitted)
    ref = dx_values("Test_Grid/out.dx.save", (20, 20, 20))
    assert ref.sum() > 20
    assert_printed(ours, ref, 0, rel=1e-5)


# Test_Watershell_Closest

@row("Test_Watershell_Closest [wsc.noimage.agr, wsc.noimage.avg.dat, wsc.closest.dat]", CONVENTION,
     note="autoimage, then watershell of the peptide without the image, then the 119 waters closest to it (the "
          "shell's mean count, 119.1, taken down): the frames imaged by PyAutoImagePlan on the peptide (near the "
          "peptide the images are cpptraj's); PyWatershellPlan counts the water atoms of each shell, numpy the "
          "molecules, cpptraj's (as Test_Watershell's row reads them), whose mean and deviation over the frames "
          "(numpy's std) are its avg; PyClosestPlan ranks atoms, and the first 119 distinct waters of its ranking are "
          "cpptraj's, nearest first (two that cpptraj prints at the same 2.0617 Å may come in either order)")
def _():
    sys = system("tz2.ortho.parm7")
    peptide, water = sys.select("resid 1:13"), sys.select("resname WAT")
    imaged = np.asarray(quor_py.PyAutoImagePlan(peptide).run(traj("tz2.ortho.nc", sys), sys), dtype=np.float32)
    imaged = np.ascontiguousarray(imaged.reshape(-1, sys.n_atoms(), 3))
    ref, _ = saved("Test_Watershell_Closest/wsc.noimage.agr.save")
    lower, upper = np.split(ref[:, 1], 2)
    for cutoff, theirs in ((3.4, lower), (5.0, upper)):
        frames = quor_py.PyTrajectory.from_numpy(imaged)
        ours = np.ravel(quor_py.PyWatershellPlan(peptide, water, cutoff).run(frames, sys))
        atoms, molecules = water_shells(sys, quor_py.PyTrajectory.from_numpy(imaged), cutoff, False)
        np.testing.assert_array_equal(ours, atoms)
        np.testing.assert_array_equal(molecules, theirs)
    with open(fn("Test_Watershell_Closest/wsc.noimage.avg.dat.save")) as f:
        mean, sd = f.read().splitlines()[1].split()[1:3]  # the set's mean and deviation, then its name
    assert_printed([lower.mean()], [float(mean)], len(mean.split(".")[1]))
    assert_printed([lower.std()], [float(sd)], len(sd.split(".")[1]))
    kept = int(float(mean))
    ranked = np.asarray(quor_py.PyClosestPlan(peptide, water, 4 * kept).run(quor_py.PyTrajectory.from_numpy(imaged), sys))
    resid = np.asarray(sys.atom_table()["resid"])
    with open(fn("Test_Watershell_Closest/wsc.closest.dat.save")) as f:
        closest = np.array([line.split() for line in f if not line.startswith("#")], dtype=float)
    for f, atoms in enumerate(ranked.astype(int)):
        ours = np.array(list(dict.fromkeys(int(resid[a]) - 12 for a in atoms if a >= 0))[:kept])
        theirs = closest[closest[:, 0] == f + 1]
        for distance in np.unique(theirs[:, 2]):  # waters at one printed distance, in either order
            at = theirs[:, 2] == distance
            assert set(ours[at]) == set(theirs[at, 1]), (f + 1, distance)


# Test_PDB

@row("Test_PDB [tz2.pqr.gb.pdb, tz2.pqr.parse.pdb, tz2.pqr.vdw.pdb]",
     note="the atom radii cpptraj writes in PQR files of tz2 (dumpq: the topology's GB radii; parse: PARSE radii by "
          "element; dumpr*: half the Lennard-Jones r_min of each atom's type), the gb_radius, parse_radius and "
          "vdw_radius columns of the system read from tz2.parm7, at the files' 4 decimals. The test's PDB reading and "
          "writing of 2b5t (chains, insertion codes, alternate locations, TER records) is not compared")
def _():
    table = system("tz2.parm7").atom_table()
    for save, key in (("gb", "gb_radius"), ("parse", "parse_radius"), ("vdw", "vdw_radius")):
        with open(fn(f"Test_PDB/tz2.pqr.{save}.pdb.save")) as f:
            radii = np.array([float(line[62:70]) for line in f if line.startswith(("ATOM", "HETATM"))])
        assert_printed(np.asarray(table[key], dtype=float), radii, 4)


# ---- excluded folders -----------------------------------------------------------------------------------
# The suite's folders that are not rows, each with the reason.

LANGUAGE = "cpptraj's own command language (its scripting, data sets, data files and command line), not an analysis"
ENERGY = "force-field energies (cpptraj's energy, sander, Ewald, PME and LJ terms), which this module does not compute"
DATA_SETS = ("an analysis of cpptraj's data sets (curves and series it reads or made), not of coordinates, which this "
             "module does not compute")
BUILD = "cpptraj's editing of topologies and building of structures, which this module does not do"
CLUSTER = ("cpptraj's clustering options (hierarchical, density peaks, sieving, pair-wise caches, cluster "
           "output files), which this module does not compute; its DBSCAN and k-means are Test_Cluster_DBSCAN and "
           "Test_Cluster_Kmeans")
FORMAT = "cpptraj's reader or writer of a file format this module does not read"
NO_DOPC = ("every case reads the topology test/DOPC.parm7, which is listed in the clone read but whose content is not "
           "stored there (its blob is missing)")
ENSEMBLE = "cpptraj's replica-exchange ensembles and trajectory sorting, which this module does not handle"

EXCLUDED = [
    ("Test_AddAtom", BUILD), ("Test_Build", BUILD), ("Test_Change", BUILD), ("Test_FixAtomOrder", BUILD),
    ("Test_Graft", BUILD), ("Test_HmassRepartition", BUILD), ("Test_LESsplit", BUILD), ("Test_ModXNA", BUILD),
    ("Test_Mutate", BUILD), ("Test_PrepareForLeap", BUILD), ("Test_ScaleDihedralK", BUILD),
    ("Test_Sequence", BUILD), ("Test_Zmatrix", BUILD), ("Test_CompareTop", BUILD), ("Test_TopInfo", BUILD),
    ("Test_Calc", LANGUAGE), ("Test_CmdLine", LANGUAGE), ("Test_Control", LANGUAGE), ("Test_DataSetCmd", LANGUAGE),
    ("Test_Datafile", LANGUAGE), ("Test_ReadData", LANGUAGE), ("Test_General", LANGUAGE), ("Test_Libcpptraj", LANGUAGE),
    ("Test_Parallel", LANGUAGE), ("Test_Parallel_Dataset", LANGUAGE), ("Test_ParseTiming", LANGUAGE),
    ("Test_Mask", LANGUAGE + ": Amber mask selections, a language this module does not parse"),
    ("Test_AtomTypeSelect", LANGUAGE + ": selection by force-field atom type, which the selection language here "
     "does not take"),
    ("Test_DistBasedMask", LANGUAGE + ": distance-based Amber masks (the selection language here has no "
     "distance selections)"),
    ("Test_CreateCrd", LANGUAGE), ("Test_CatCrd", LANGUAGE), ("Test_CombineCrd", LANGUAGE), ("Test_LoadCrd", LANGUAGE),
    ("Test_SplitCoords", LANGUAGE), ("Test_Time", LANGUAGE), ("Test_TrajinOffset", LANGUAGE),
    ("Test_trajout_framerange", LANGUAGE), ("Test_Outtraj", LANGUAGE), ("Test_Keep", LANGUAGE),
    ("Test_Solvent", LANGUAGE + ": marking molecules as solvent"), ("Test_Box", LANGUAGE + ": setting the box"),
    ("Test_ParmBox", LANGUAGE + ": setting the box"), ("Test_Random", LANGUAGE + ": cpptraj's random number generators"),
    ("Test_BrokenTraj", FORMAT), ("Test_CCP4", FORMAT), ("Test_CIF", FORMAT), ("Test_Charmm", FORMAT),
    ("Test_CharmmParams", FORMAT), ("Test_Mol2", FORMAT), ("Test_ReadAmberFF", FORMAT), ("Test_ReadOFF", FORMAT),
    ("Test_ReadPrep", FORMAT), ("Test_XYZformat", FORMAT),
    ("Test_NCrestart", FORMAT + ": AMBER restart files"), ("Test_Rst", FORMAT + ": AMBER restart files"),
    ("Test_NetcdfData", FORMAT + ": cpptraj's NetCDF data-set files"),
    ("Test_VelFrc", "cpptraj's reading of separate velocity and force trajectories (AMBER's mdvel and mdfrc NetCDF "
     "files, short.vel and short.frc, which hold velocities or forces and no coordinates): this module's NetCDF reader "
     "refuses a file without coordinates (\"no 'coordinates' variable\") and has no way to join such files to a "
     "trajectory of positions"),
    ("Test_Energy", ENERGY), ("Test_Esander", ENERGY), ("Test_Esander_Short", ENERGY), ("Test_Ewald", ENERGY),
    ("Test_LJ_PME", ENERGY), ("Test_LJC", ENERGY), ("Test_LibPME", ENERGY), ("Test_EneDecomp", ENERGY),
    ("Test_LIE", ENERGY), ("Test_Pairwise", ENERGY), ("Test_CompareEnergy", ENERGY), ("Test_Emin", ENERGY),
    ("Test_TI", ENERGY + " (thermodynamic integration of dV/dl series)"),
    ("Test_SPAM", ENERGY + " (SPAM solvent free energies)"),
    *[(folder, DATA_SETS) for folder in (
        "Test_AnalysisRunAvg", "Test_AutoCorr", "Test_Corr", "Test_CurveFit", "Test_DataSetAverage", "Test_EvalPlateau",
        "Test_FFT", "Test_Filter", "Test_Flatten", "Test_Hist", "Test_Integrate", "Test_KDE", "Test_Multicurve",
        "Test_NDiff", "Test_Regress", "Test_Slope", "Test_Spline", "Test_Crank_Stat")],
    ("Test_Remlog", DATA_SETS + " (replica-exchange logs)"), ("Test_Cphstats", DATA_SETS + " (constant-pH logs)"),
    ("Test_CalcState", DATA_SETS), ("Test_VectorMath", DATA_SETS + " (products of vector data sets)"),
    ("Test_Lifetime", DATA_SETS + " (lifetimes of a data set's events)"), ("Test_DihCovar", DATA_SETS),
    ("Test_PhiPsi", DATA_SETS + ": phipsi, the mean and spread of phi/psi data sets (the dihedrals are "
     "Test_Multidihedral's row)"),
    ("Test_InfraredSpec", DATA_SETS + " (an infrared spectrum from dipole or velocity series)"),
    ("Test_Temperature", DATA_SETS + " (temperatures of replica trajectories)"),
    ("Test_Ensemble_HREMD", ENSEMBLE), ("Test_Ensemble_MREMD", ENSEMBLE), ("Test_RemdTraj", ENSEMBLE),
    ("Test_CreateReservoir", ENSEMBLE + " (structure reservoirs for reservoir REMD)"),
    ("Test_Cluster", CLUSTER), ("Test_Cluster_AssignRefs", CLUSTER), ("Test_Cluster_Cache", CLUSTER),
    ("Test_Cluster_CoordsAndData", CLUSTER), ("Test_Cluster_DataSet", CLUSTER), ("Test_Cluster_Dpeaks", CLUSTER),
    ("Test_Cluster_Nreps", CLUSTER), ("Test_Cluster_QuatRMSD", CLUSTER), ("Test_Cluster_RandomSieve", CLUSTER),
    ("Test_Cluster_ReadInfo", CLUSTER), ("Test_Cluster_Sieve", CLUSTER), ("Test_Cluster_SymmRMSD", CLUSTER),
    ("Test_Cluster_TrajWrites", CLUSTER), ("Test_ClusterDihedral", CLUSTER + " (dihedral-bin clustering)"),
    ("Test_Molsurf", "cpptraj's molsurf, the Connolly molecular surface, which this module does not compute "
     "(PyMolSurfPlan is the solvent-accessible surface)"),
    ("Test_Jcoupling", "cpptraj's jcoupling (Karplus J-couplings), which this module does not compute"),
    ("Test_NAstruct", "cpptraj's nastruct (base-pair and step parameters), which this module does not compute"),
    ("Test_NAstruct_8OG", "cpptraj's nastruct (base-pair and step parameters), which this module does not compute"),
    ("Test_TICA", "cpptraj's tica (time-lagged independent components), which this module does not compute"),
    ("Test_RmsAvgCorr", "cpptraj's rmsavgcorr (RMSD of running-average structures against window size), which "
     "this module does not compute"),
    ("Test_RefineTrajectory", "cpptraj's iterative average-structure refinement of a trajectory, which this module "
     "does not do"),
    ("Test_Grid_Rotate_Simple", "cpptraj's rotation of a grid with a frame, which this module does not do"),
    ("Test_CrossCorr", DATA_SETS + ": crosscorr, the correlation coefficients of data sets (distance series here); "
     "PyCrossCorrelationPlan is the time cross-correlation of two selections' positions"),
    ("Test_Volmap", "cpptraj's volmap, each atom spread as a Gaussian of its scaled radius (VMD's density map), which "
     "this module does not compute (PyVolmapPlan counts atoms per voxel)"),
    ("Test_Diagmatrix", "cpptraj's diagmatrix thermo, the quasi-harmonic entropy, energy and heat capacity of the "
     "modes, which this module does not compute"),
    ("Test_Hausdorff", DATA_SETS + ": the Hausdorff distance of matrix data sets (2drms matrices of trajectory "
     "chunks); PyHausdorffPlan measures two selections within a frame"),
    ("Test_SetVelocity", "velocities drawn at random by cpptraj's own generator (marsaglia, seed 10): no draw of "
     "this module's can give its numbers"),
    ("Test_RandomizeIons", "ion positions drawn at random by cpptraj's own generator (marsaglia, seed 113698): no "
     "draw of this module's can give its numbers"),
    ("Test_CheckStructure", "cpptraj's check, close contacts and stretched bonds, which PyCheckStructurePlan does not "
     "look for (it counts non-finite coordinates)"),
    ("Test_Unwrap", "cpptraj's unwrap, a trajectory of atoms followed across the cell faces, which no class here "
     "writes (PyMsdPlan follows them within its run only)"),
    ("Test_Surf", "PySurfPlan computes LCPO areas with atoms typed by element, name and bonds, where cpptraj types "
     "them by AMBER atom type (the plan's entry states it and the difference): on DPDP the plan reads 1,902.4 Å² in "
     "frame 1 where cpptraj prints 1,643.8, so no row can hold cpptraj's numbers"),
    ("Test_TorDiff", "cpptraj's tordiff, the mean-square displacement with positions unwrapped on the torus of the "
     "cell, which this module does not compute (PyTorsionDiffusionPlan and PyToroidalDiffusionPlan give torsion-state "
     "fractions)"),
    ("Test_Wavelet", "cpptraj's wavelet, the Morlet and Paul transforms of the atoms' displacements, which this module "
     "does not compute (PyWaveletPlan is the Haar transform of a distance)"),
    ("Test_Remap", BUILD + " (reordering atoms by an atom map)"),
    ("Test_MinImage", "cpptraj's minimage, the shortest distance between a selection's atoms and the periodic images "
     "of another's (itself here) other than the atoms themselves, and each atom's distance to the nearest face of the "
     "cell, which no class here computes (PyMindistPlan measures two selections at the minimum image)"),
    ("Test_GIST_Order", "cpptraj's gist doorder, the tetrahedral order parameter of the waters in a voxel (of "
     "TIP3P, TIP4P-Ew and TIP5P clusters here), which no class here computes: PyGistGridPlan accumulates water counts "
     "and orientation histograms (its densities are Test_GIST's row)"),
    ("Test_Principal", "the test's only trajectory, test/Test_IRED/1IEE_A_test.mdcrd, is listed in the clone read "
     "but its content is not stored there (its blob is missing), so no row can read its frames (PyPrincipalAxesPlan "
     "computes principal axes)"),
    ("Test_AreaPerMol", NO_DOPC), ("Test_LipidOrder", NO_DOPC),
    ("Test_AtomicCorr", "cpptraj's atomiccorr, per atom pair the mean over frames of the cosine between the two atoms' "
     "frame-to-frame displacements (0.9447 for atoms 1 and 2 of tz2, as numpy gives it), which no class here computes: "
     "PyAtomicCorrelationPlan is a time correlation of displacements, PyMatrixPlan's correl the correlation of "
     "fluctuations about the mean (0.9842 for that pair)"),
    ("Test_Cluster_Kmeans", "cpptraj's k-means seeds with frames of its own choosing and moves one frame at a time, as "
     "PyTrajectoryClusterPlan's entry states, where the plan seeds by a seeded shuffle and moves every frame at once: "
     "on tz2.crd's CA cpptraj's five clusters hold 49, 24, 14, 8 and 6 frames, the plan's (seeds 0-3) 32/26/18/14/11, "
     "34/24/18/14/11, 49/20/14/11/7 and 31/25/19/14/12, so no row can hold cpptraj's clusters"),
]

EXCLUDED += [
    ("Test_AtomMap", "cpptraj's atommap, a ligand's atoms in one pose (xtallig.mol2) matched to another's "
     "(start.mol2) by their bonded neighbourhoods and chirality, which no class here computes: PyAtomMapPlan pairs "
     "each atom with the nearest atom of another selection in the same frame"),
    ("Test_IRED", "every case reads the trajectory test/Test_IRED/1IEE_A_test.mdcrd, which is listed in the clone read "
     "but whose content is not stored there (its blob is missing)"),
    ("Test_LipidSCD", "cpptraj's lipidscd, the order parameter -S_CD of each tail carbon from its C-H bonds, "
     "which no class here computes: PyLipidSccPlan is the order parameter S_CC of the C-C bonds, one value per lipid "
     "(the DOPC.parm7 cases also read a topology whose content the clone read does not store)"),
    ("Test_MakeStructure", "cpptraj's makestructure, backbone dihedrals set to the values of secondary-structure "
     "types (pp2, extended, typeI') or given ones over ranges of residues, which no class here does: "
     "PyMakeStructurePlan takes no dihedral types or values; one dihedral set to a value (its chi1 case) is "
     "PySetDihedralPlan's, Test_RotateDihedral's row"),
    ("Test_PermuteDihedrals", "cpptraj's permutedihedrals, the structures of every combination of phi and psi "
     "turned in steps of -120 degrees (or drawn by its own generator, marsaglia seed 1), which no class here writes: "
     "PyPermuteDihedralsPlan measures the dihedrals and writes no coordinates, as its entry states"),
    ("Test_XtalSymm", "cpptraj's xtalsymm, each copy of a crystal's asymmetric unit mapped back onto the reference's by "
     "the operations of its space group (P 2 2(1) 2(1)) and a fit, which no class here computes: PyXtalSymmPlan "
     "applies given operations and cell repeats to a selection"),
    ("Test_Analyze_Modes", "cpptraj's analyze modes, quantities derived from the modes (the RMS fluctuations along "
     "them, displacements, dipole correlations of N-H pairs, pseudo-trajectories along a mode), which no class here "
     "computes: PyAnalyzeModesPlan gives the eigenvalues and eigenvectors alone"),
]


def test_excluded_folders_are_suite_tests():
    names = suite_test_names(NAMES)
    folders = [f for f, _ in EXCLUDED]
    assert len(folders) == len(set(folders)), sorted({f for f in folders if folders.count(f) > 1})
    assert set(folders) <= names, sorted(set(folders) - names)
    assert not set(folders) & {base_name(p.id) for p in ROWS + FOUND_FAULTS}, "a folder is both a row and an exclusion"


def test_every_suite_folder_is_a_row_or_an_exclusion():
    assert unclosed(suite_test_names(NAMES)) == []


def unclosed(names) -> list[str]:
    """The suite's folders that are neither a row (or found fault) nor an exclusion."""
    covered = {f for f, _ in EXCLUDED} | {base_name(p.id) for p in ROWS + FOUND_FAULTS}
    return sorted(set(names) - covered)


def test_the_closing_check_names_a_folder_that_is_neither(tmp_path):
    # A folder added to the suite's list and left out of the table is found.
    listed = tmp_path / "names.txt"
    with open(NAMES) as f:
        listed.write_text(f.read() + "Test_NotInTheTable\n")
    assert unclosed(suite_test_names(listed)) == ["Test_NotInTheTable"]


# The shared tests of a suite's table; this suite's exclusions name whole folders, and the closing
# check above reads them.
_shared = suite_table_tests(TABLE, [], NAMES, takes_path=False)
del _shared["test_every_suite_test_is_a_row_or_an_exclusion"]
globals().update(_shared)
