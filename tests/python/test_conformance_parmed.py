"""ParmEd's own file tests as a conformance table.

Every row names the test of ParmEd's suite (its `test/` modules) whose file a reader here reads: AMBER and
CHAMBER topologies (one gzipped), a GROMACS GRO file with a triclinic cell and a PDB entry (gzipped), each
one of ParmEd's own test files carried under tests/data/parmed/, as its FILES.txt lists them (AMBER mdcrd,
NetCDF trajectories and restarts, the bzipped PDB among them, read through conformance.py, from ParmEd's
repository instead where $QUOR_PEER_REPOS gives it). Each row reads
the file with `PySystem.from_file` (coordinates and cells through `open_trajectory_auto`), checks the
counts and values the test fixes (atoms, residues, bonds, coordinates in Å, the cell), and compares names,
residue names, masses and bonds atom by atom with ParmEd's reading of the same file. Files this module
writes are read back with ParmEd.

Rows of kind CONVENTION are where a reader keeps a stated convention that differs from ParmEd's: the row
asserts that convention and the peer's number from it. EXCLUDED, at the end, names the suite's modules
and tests no reader here covers, each with its reason; the tests check every name there (and every row)
against the suite's list of tests in tests/data/parmed/test_names.txt, and that every test of that list
is a row or an exclusion.
"""

from __future__ import annotations

import os
import shutil

import numpy as np
import pytest
from conformance import AGREE, CONVENTION, WHOLE, Register, peer_file, suite_table_tests

quor_py = pytest.importorskip("quor_py")
parmed = pytest.importorskip("parmed")
pytestmark = pytest.mark.filterwarnings("ignore")

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "parmed")
NAMES = os.path.join(DATA, "test_names.txt")
# ParmEd's repository and the commit of its test files the names file lists (conformance.peer_file).
REPO, COMMIT = "ParmEd/ParmEd", "f1b07c972c3dce36d7c8ea1f6e86332eb5c2f4bc"


def repo_file(tmp_path, name):
    return peer_file(REPO, COMMIT, f"test/files/{name}", tmp_path)


def fn(name):
    return os.path.join(DATA, name)


def compare_with_parmed(system, struct, upper=False, masses=True, bonds=True):
    """Per-atom names, residue names, residue numbers, masses and the bond set against ParmEd."""
    table = system.atom_table()
    case = (lambda s: s.upper()) if upper else (lambda s: s)
    assert table["name"] == [case(a.name) for a in struct.atoms]
    assert table["resname"] == [case(a.residue.name) for a in struct.atoms]
    if masses:
        np.testing.assert_allclose(table["mass"], [a.mass for a in struct.atoms], atol=1e-3)
    if bonds:
        ours = sorted(tuple(sorted(b)) for b in table["bonds"])
        theirs = sorted(tuple(sorted((b.atom1.idx, b.atom2.idx))) for b in struct.bonds)
        assert ours == theirs
    return table


def residue_count(table):
    keys = list(zip(table["resid"], table["resname"], table["chain"]))
    return sum(1 for k in range(len(keys)) if k == 0 or keys[k] != keys[k - 1])


TABLE = Register()
ROWS, FOUND_FAULTS = TABLE.rows, TABLE.faults
row, fault = TABLE.row, TABLE.fault


# test_parmed_amber.py and the format loader

AMBER_UPPER = "a System interns names upper-cased"


@row("test_parmed_amber.py::TestReadParm::test_gzipped_parm")
def _(tmp_path):
    # The gzipped file itself, as the test reads it: its format is that of the name under the ".gz".
    path = fn("small.parm7.gz")
    system = quor_py.PySystem.from_file(path)
    assert system.n_atoms() == 864
    compare_with_parmed(system, parmed.load_file(path), upper=True)


@row("test_parmed_amber.py::TestReadParm::test_atomic_number_setting")
def _(tmp_path):
    # ash.parm7's elements, as ParmEd takes them from ATOMIC_NUMBER (and, without it, from the masses).
    system = quor_py.PySystem.from_file(fn("ash.parm7"), "prmtop")
    struct = parmed.load_file(fn("ash.parm7"))
    table = compare_with_parmed(system, struct, upper=True)
    assert [e.capitalize() for e in table["element"]] == [a.element_name.capitalize() for a in struct.atoms]


@row("test_parmed_formats.py::TestFileLoader::test_load_chamber_prmtop")
def _(tmp_path):
    struct = parmed.load_file(fn("ala_ala_ala.parm7"))
    assert isinstance(struct, parmed.amber.ChamberParm)
    system = quor_py.PySystem.from_file(fn("ala_ala_ala.parm7"), "prmtop")
    assert system.n_atoms() == 33
    compare_with_parmed(system, struct, upper=True)


# test_parmed_gromacs.py

GRO_BOX = [74.1008, 74.10080712, 74.10074585, 70.52882666, 109.47126278, 70.52875398]


def cell_parameters(m):
    a, b, c = (np.asarray(v, dtype=np.float64) for v in m)
    la, lb, lc = np.linalg.norm(a), np.linalg.norm(b), np.linalg.norm(c)
    angle = lambda u, v: np.degrees(np.arccos(u @ v / np.linalg.norm(u) / np.linalg.norm(v)))  # noqa: E731
    return [la, lb, lc, angle(b, c), angle(a, c), angle(a, b)]


def gro_checks(path):
    system = quor_py.PySystem.from_file(path)
    table = system.atom_table()
    assert system.n_atoms() == 1960
    assert residue_count(table) == 129
    frame = quor_py.open_trajectory_auto(path, system).read_frames([0])
    xyz = frame["coords"][0, :, :3]
    np.testing.assert_almost_equal(xyz[0], [44.6, 49.86, 18.10], 4)  # float32 Å of the file's nm
    np.testing.assert_almost_equal(xyz[1959], [50.97, 39.80, 38.64], 4)
    # assertAlmostEqual's 7 places on the cell, as far as the file's float32 vectors carry them.
    np.testing.assert_allclose(cell_parameters(frame["box_matrix"][0]), GRO_BOX, rtol=2e-7, atol=2e-5)
    return system, table


@row("test_parmed_gromacs.py::TestGromacsGro::test_read_gro_file")
def _(tmp_path):
    system, table = gro_checks(fn("1aki.ff99sbildn.gro"))
    compare_with_parmed(system, parmed.load_file(fn("1aki.ff99sbildn.gro")), masses=False, bonds=False)
    assert table["element"][0] == "N"
    assert table["mass"][0] == pytest.approx(14.0067, abs=1e-3)


@row("test_parmed_gromacs.py::TestGromacsGro::test_write_gro_file")
def _(tmp_path):
    # The GRO file written by this module's writer, read by ParmEd and by this module.
    src = fn("1aki.ff99sbildn.gro")
    system = quor_py.PySystem.from_file(src)
    frame = quor_py.open_trajectory_auto(src, system).read_frames([0])
    out = str(tmp_path / "w.gro")
    w = quor_py.PyStructureWriter.open(src, system.n_atoms())
    w.write_structure(out, frame["coords"][0, :, :3], box_matrix=frame["box_matrix"][0])
    gro = parmed.load_file(out)
    assert len(gro.atoms) == 1960 and len(gro.residues) == 129
    np.testing.assert_almost_equal([gro.atoms[0].xx, gro.atoms[0].xy, gro.atoms[0].xz], [44.6, 49.86, 18.10], 4)
    np.testing.assert_almost_equal([gro.atoms[1959].xx, gro.atoms[1959].xy, gro.atoms[1959].xz],
                                   [50.97, 39.80, 38.64], 4)
    np.testing.assert_allclose(gro.box, GRO_BOX, rtol=1e-6, atol=1e-4)
    gro_checks(out)


@row("test_parmed_gromacs.py::TestGromacsTop::test_read_amber99SBILDN", CONVENTION,
     "a virtual site is bonded to nothing: ParmEd adds a bond from each TIP4P water's OW to its MW, 3192 bonds "
     "where the topology's own bonds and settles give 2150")
def _(tmp_path):
    # amber99sb-ildn.ff and its water come from the GROMACS installation, as grompp finds them.
    if shutil.which("gmx") is None:
        pytest.skip("GROMACS (gmx) not installed")
    path = fn("ildn.solv.top")
    system = quor_py.PySystem.from_file(path)
    struct = parmed.load_file(path)
    table = compare_with_parmed(system, struct, bonds=False)
    assert system.n_atoms() == 4235 and residue_count(table) == 1046
    ours = sorted(tuple(sorted(b)) for b in table["bonds"])
    theirs = {tuple(sorted((b.atom1.idx, b.atom2.idx))) for b in struct.bonds}
    site_bonds = {tuple(sorted((b.atom1.idx, b.atom2.idx))) for b in struct.bonds
                  if isinstance(b.atom1, parmed.topologyobjects.ExtraPoint)
                  or isinstance(b.atom2, parmed.topologyobjects.ExtraPoint)}
    assert len(theirs) == 3192 and len(site_bonds) == 1042
    assert ours == sorted(theirs - site_bonds)
    assert len(ours) == 2150


# test_parmed_formats.py

@row("test_parmed_formats.py::TestFileLoader::test_load_pdb")
def _(tmp_path):
    # The gzipped entry itself, as the test reads it. 19 atoms have alternate locations: both readers
    # keep each atom once, at its first conformer.
    path = fn("4lzt.pdb.gz")
    system = quor_py.PySystem.from_file(path)
    struct = parmed.load_file(path)
    assert len(struct.atoms) == 1164
    assert system.n_atoms() == 1164
    table = system.atom_table()
    assert table["name"] == [a.name for a in struct.atoms]
    assert [r for r in table["resid"]] == [a.residue.number for a in struct.atoms]
    np.testing.assert_allclose(system.positions0()[:, :3], struct.coordinates, atol=1e-3)
    frame = quor_py.open_trajectory_auto(path, system).read_frames([0])
    np.testing.assert_allclose(frame["coords"][0, :, :3], struct.coordinates, atol=1e-3)


@row("test_parmed_formats.py::TestPDBStructure::test_pdb_write_simple")
def _(tmp_path):
    # ala_ala_ala.pdb read here (33 atoms, 3 residues), written by this module's PDB writer, read by ParmEd.
    src = fn("ala_ala_ala.pdb")
    system = quor_py.PySystem.from_file(src)
    table = system.atom_table()
    assert system.n_atoms() == 33 and residue_count(table) == 3
    out = str(tmp_path / "w.pdb")
    w = quor_py.PyStructureWriter.open(src, system.n_atoms())
    w.write_structure(out, system.positions0()[:, :3])
    ref, back = parmed.load_file(src), parmed.load_file(out)
    assert len(back.atoms) == 33 and len(back.residues) == 3
    assert [a.name for a in back.atoms] == [a.name for a in ref.atoms]
    assert [(r.name, r.number) for r in back.residues] == [(r.name, r.number) for r in ref.residues]
    np.testing.assert_allclose(back.coordinates, ref.coordinates, atol=1e-3)


# test_parmed_formats.py::TestPDBStructure on 4lzt, gzipped and bzipped

def cell_of(m):
    return cell_parameters(np.asarray(m, dtype=np.float64))


@row("test_parmed_formats.py::TestPDBStructure::test_gzip")
def _(tmp_path):
    # _check4lzt: one model, the triclinic cell, 1164 atoms (the first conformer of the 19 that have
    # two), 9 in the first residue, 274 residues.
    path = fn("4lzt.pdb.gz")
    system = quor_py.PySystem.from_file(path)
    table = system.atom_table()
    traj = quor_py.open_trajectory_auto(path, system)
    assert traj.count_frames() == 1
    frame = traj.read_frames([0])
    np.testing.assert_allclose(cell_of(frame["box_matrix"][0]), [27.24, 31.87, 34.23, 88.52, 108.53, 111.89],
                               atol=1e-4)
    assert system.n_atoms() == 1164 and residue_count(table) == 274
    assert table["resid"].count(table["resid"][0]) == 9


@row("test_parmed_formats.py::TestPDBStructure::test_bzip")
def _(tmp_path):
    path = repo_file(tmp_path, "4lzt.pdb.bz2")
    struct = parmed.load_file(path)
    assert len(struct.atoms) == 1164
    system = quor_py.PySystem.from_file(path)
    assert system.atom_table()["name"] == [a.name for a in struct.atoms]
    np.testing.assert_allclose(system.positions0(), struct.coordinates, atol=1e-3)


@row("test_parmed_formats.py::TestFileLoader::test_load_gro")
def _(tmp_path):
    system = quor_py.PySystem.from_file(fn("1aki.ff99sbildn.gro"))
    struct = parmed.load_file(fn("1aki.ff99sbildn.gro"))
    assert system.n_atoms() == len(struct.atoms) == 1960
    compare_with_parmed(system, struct, masses=False, bonds=False)
    assert system.atom_table()["resid"] == [a.residue.number for a in struct.atoms]
    np.testing.assert_allclose(system.positions0()[:, :3], struct.coordinates, atol=1e-3)


# test_parmed_amber.py: AMBER coordinate files of ParmEd's repository

@row("test_parmed_amber.py::TestCoordinateFiles::test_mdcrd")
def _(tmp_path):
    # tz2.truncoct.crd: 10 frames of 5827 atoms with a box line; the coordinates sum to 7049.817.
    path = repo_file(tmp_path, "tz2.truncoct.crd")
    system = quor_py.PySystem.from_arrays({"name": ["X"] * 5827, "resid": [1] * 5827})
    traj = quor_py.open_trajectory_auto(path, system, format="mdcrd")
    assert traj.count_frames() == 10
    frames = traj.read_frames(list(range(10)))
    assert round(float(frames["coords"][..., :3].astype(np.float64).sum()), 3) == pytest.approx(7049.817, abs=1e-3)
    assert frames["box"] is not None


@row("test_parmed_amber.py::TestCoordinateFiles::test_parsing_netcdf_file_without_unitcells")
def _(tmp_path):
    top, nc = repo_file(tmp_path, "tz2.parm7"), repo_file(tmp_path, "tz2.nc")
    system = quor_py.PySystem.from_file(top)
    traj = quor_py.open_trajectory_auto(nc, system)
    frames = traj.read_frames(list(range(traj.count_frames())))
    assert frames["coords"][..., :3].shape == (101, 223, 3)
    assert frames["box"] is None
    np.testing.assert_allclose(frames["coords"][..., :3], parmed.load_file(top, nc).get_coordinates(), atol=1e-5)


@row("test_parmed_amber.py::TestRst7Class::test_netcdf")
def _(tmp_path):
    # A NetCDF restart under an .rst7 name: read with the format given.
    path = repo_file(tmp_path, "ncinpcrd.rst7")
    want = parmed.load_file(path).coordinates[0]
    system = quor_py.PySystem.from_arrays({"name": ["X"] * len(want), "resid": [1] * len(want)})
    got = quor_py.open_trajectory_auto(path, system, format="netcdf").read_frames([0])["coords"][0, :, :3]
    np.testing.assert_allclose(got, want, atol=1e-5)


# test_parmed_formats.py::TestPDBStructure on PDB files of ParmEd's repository and written fixtures

@row("test_parmed_formats.py::TestPDBStructure::test_ascii")
def _(tmp_path):
    # 4lzt.pdb as the gzipped row reads it, and 2koc's 20 models.
    path = repo_file(tmp_path, "4lzt.pdb")
    system = quor_py.PySystem.from_file(path)
    assert system.n_atoms() == 1164 and residue_count(system.atom_table()) == 274
    np.testing.assert_allclose(system.positions0()[:, :3], parmed.load_file(path).coordinates, atol=1e-3)
    models = repo_file(tmp_path, "2koc.pdb")
    system = quor_py.PySystem.from_file(models)
    traj = quor_py.open_trajectory_auto(models, system)
    assert traj.count_frames() == 20
    frames = traj.read_frames([0, 19])["coords"][..., :3]
    np.testing.assert_allclose(frames[0, 0], [-8.886, -5.163, 9.647], atol=1e-4)
    np.testing.assert_allclose(frames[1, -1], [-12.051, 5.205, -2.146], atol=1e-4)


@row("test_parmed_formats.py::TestPDBStructure::test_pdb_multimodel_parsing_bug_820")
def _(tmp_path):
    path = repo_file(tmp_path, "1aaf.pdb")
    system = quor_py.PySystem.from_file(path)
    assert system.n_atoms() == len(parmed.load_file(path).atoms) == 893
    np.testing.assert_allclose(system.positions0()[:, :3], parmed.load_file(path).coordinates, atol=1e-3)


@row("test_parmed_formats.py::TestPDBStructure::test_pdb_big_coordinates")
def _(tmp_path):
    # Coordinates of -100 Å that fill their 8 columns.
    path = repo_file(tmp_path, "bigz.pdb")
    np.testing.assert_allclose(quor_py.PySystem.from_file(path).positions0()[0, :3], [-100.024, -100.103, -100.101],
                               atol=1e-4)


PARMED_ATOMLINE = "ATOM  %5s %4s%1s%3s %1s%4s%-2s  %8s%8s%8s%6s%6s          %-2s%2s\n"


def overflow_fixture(tmp_path, serials, residues, cryst1=False):
    """The test's seven CA atoms of residues RE1-RE7 with the serials and residue numbers given."""
    path = tmp_path / "overflow.pdb"
    text = "CRYST1%9.3f%9.3f%9.3f\n" % (10, 10, 10) if cryst1 else ""
    for k, (serial, resid) in enumerate(zip(serials, residues)):
        text += PARMED_ATOMLINE % (serial, "CA", " ", f"RE{k + 1}", "A", resid, "", 1, 1, 1, 1, 1, "", "")
    path.write_text(text)
    return str(path)


@row("test_parmed_formats.py::TestPDBStructure::test_atom_number_overflow")
def _(tmp_path):
    # Serials past 99,999 in hexadecimal, then "fffff" and "*****": seven atoms in seven residues.
    path = overflow_fixture(tmp_path, [99999] + [hex(100000 + i)[2:] for i in range(4)] + ["fffff", "*****"],
                            range(1, 8))
    system = quor_py.PySystem.from_file(path)
    table = system.atom_table()
    assert system.n_atoms() == 7 and residue_count(table) == 7
    assert table["resid"] == list(range(1, 8))
    np.testing.assert_allclose(system.positions0()[:, :3], np.ones((7, 3)))


@row("test_parmed_formats.py::TestPDBStructure::test_residue_overflow", CONVENTION,
     "a CRYST1 line that gives lengths without angles is no cell, where ParmEd takes the angles as 90°")
def _(tmp_path):
    # Residue numbers past 9,999 in hexadecimal (VMD's), then "ffff" and "****", under the test's CRYST1
    # of three lengths alone.
    path = overflow_fixture(tmp_path, range(1, 8), [9999] + [hex(10000 + i)[2:] for i in range(4)] + ["ffff", "****"],
                            cryst1=True)
    system = quor_py.PySystem.from_file(path)
    table = system.atom_table()
    assert residue_count(table) == 7
    assert table["resid"][:3] == [9999, 10000, 10001]
    np.testing.assert_allclose(system.positions0()[:, :3], np.ones((7, 3)))
    assert quor_py.open_trajectory_auto(path, system).read_frames([0])["box"] is None
    np.testing.assert_allclose(parmed.load_file(path).box, [10, 10, 10, 90, 90, 90])


def models_fixture(tmp_path, models, endmdl=True):
    """MODEL records of the test's CA-CB-CC-CD atoms, ENDMDL after each (or after the last only)."""
    text = ""
    for k, atoms in enumerate(models):
        text += "MODEL        %d\n" % (k + 1)
        text += "".join(PARMED_ATOMLINE % (serial, name, " ", res, "A", resid, "", 1, 1, 1, 1, 1, "", "")
                        for serial, name, res, resid in atoms)
        if endmdl or k == len(models) - 1:
            text += "ENDMDL\n"
    path = tmp_path / "models.pdb"
    path.write_text(text)
    return str(path)


SEVEN = [(1, "CA", "RE1", 1), (2, "CB", "RE1", 1), (3, "CC", "RE1", 1), (4, "CD", "RE1", 1),
         (5, "CA", "RE2", 2), (6, "CB", "RE2", 2), (7, "CC", "RE2", 2)]
EIGHT = SEVEN + [(8, "CD", "RE2", 2)]


@row("test_parmed_formats.py::TestPDBStructure::test_pdb_with_models", CONVENTION,
     "models after the first are read by position: a model whose atom names differ (XX for CC) is a frame "
     "like the others, where ParmEd refuses it; a model of another atom count is refused by both")
def _(tmp_path):
    for endmdl in (True, False):
        path = models_fixture(tmp_path, [SEVEN, SEVEN], endmdl)
        system = quor_py.PySystem.from_file(path)
        traj = quor_py.open_trajectory_auto(path, system)
        assert (system.n_atoms(), traj.count_frames()) == (7, 2)
        np.testing.assert_allclose(traj.read_frames([1])["coords"][0, :, :3], np.ones((7, 3)))
        for models in ([SEVEN, EIGHT], [EIGHT, SEVEN]):
            path = models_fixture(tmp_path, models, endmdl)
            with pytest.raises(RuntimeError, match="frame 1 atom count mismatch"):
                system = quor_py.PySystem.from_file(path)
                traj = quor_py.open_trajectory_auto(path, system)
                traj.read_frames(list(range(traj.count_frames())))
    path = models_fixture(tmp_path, [SEVEN, SEVEN[:-1] + [(7, "XX", "RE2", 2)]])
    system = quor_py.PySystem.from_file(path)
    assert quor_py.open_trajectory_auto(path, system).count_frames() == 2
    with pytest.raises(Exception):
        parmed.formats.PDBFile.parse(path)


# test_parmed_gromacs.py: a topology whose molecules are not contiguous

@row("test_parmed_gromacs.py::TestGromacsTop::test_molecule_ordering")
def _(tmp_path):
    # 12.DPPC/topol3.top (its molecule types in two files, the molecules interleaved), read here as ParmEd
    # reads it, and the topology ParmEd writes from it read here the same.
    folder = tmp_path / "12.DPPC"
    folder.mkdir()
    for name in ("topol3.top", "DPPC_1.itp", "DPPC_2.itp"):
        peer_file(REPO, COMMIT, f"test/files/12.DPPC/{name}", folder)
    path = str(folder / "topol3.top")
    struct = parmed.load_file(path)
    system = quor_py.PySystem.from_file(path)
    assert system.n_atoms() == len(struct.atoms) == 1132
    table = compare_with_parmed(system, struct, bonds=False)
    assert residue_count(table) == len(struct.residues)
    written = str(tmp_path / "written.top")
    struct.write(written)
    again = quor_py.PySystem.from_file(written)
    assert again.atom_table()["name"] == table["name"] and again.atom_table()["resname"] == table["resname"]
    np.testing.assert_allclose(again.atom_table()["mass"], table["mass"], atol=1e-4)


# ---- excluded cases -----------------------------------------------------------------------------------
# Modules and tests of the suite whose files no reader here reads or whose quantity no class computes.

EXCLUDED = [
    ("test_parmed_charmm.py", ["TestCharmmPsf::test_charmm_psf", "TestCharmmPsf::test_xplor_psf"],
     "no PSF reader: PySystem.from_file reads PDB, PDBQT, GRO, AMBER and GROMACS topologies (a PSF's atoms "
     "enter through PySystem.from_arrays, as the MDAnalysisTests table builds them)"),
    ("test_parmed_formats.py", ["TestFileLoader::test_load_charmm_psf", "TestFileLoader::test_load_charmm_crd"],
     "no PSF or CHARMM coordinate reader"),
    ("test_parmed_charmm.py", [WHOLE], "CHARMM coordinates, restarts, parameter and stream files: no reader"),
    ("test_parmed_amber.py", ["TestReadParm::test_amber_gas_parm", "TestReadParm::test_load_parm"],
     "trx.prmtop (630 KB) not carried; the AMBER reader rows are small.parm7, ash.parm7 and the CHAMBER file"),
    ("test_parmed_gromacs.py", ["TestGromacsTop::test_charmm27_top"],
     "1aki.charmm27.top (565 KB) includes GROMACS's charmm27.ff: not carried"),
    ("test_parmed_gromacs.py", ["TestGromacsGro::test_read_write_high_precision_gro_file",
                                "TestGromacsGro::test_gro_velocities"],
     "ParmEd's own writer options (precision) and velocities of its random structures"),
    ("test_parmed_formats.py", ["TestFileLoader::test_load_amber_prmtop", "TestFileLoader::test_load_gromacs_topology"],
     "files over 200 KB (trx.prmtop, 1aki.charmm27.top) not carried"),
    ("test_parmed_parameterset.py", [WHOLE], "force-field parameter sets"),
    ("test_parmed_structure.py", [WHOLE], "ParmEd's Structure object"),
    ("test_parmed_structure_slicing.py", [WHOLE], "ParmEd's Structure object"),
    ("test_parmed_topologyobjects.py", [WHOLE], "ParmEd's topology objects"),
    ("test_parmed_residue.py", [WHOLE], "ParmEd's residue templates"),
    ("test_parmed_modeller.py", [WHOLE], "ParmEd's residue-template library and modeller"),
    ("test_parmed_geometry.py", [WHOLE], "ParmEd's own geometry helpers on its own objects"),
    ("test_parmed_unit.py", [WHOLE], "ParmEd's unit system"),
    ("test_vec3.py", [WHOLE], "ParmEd's vector class"),
    ("test_parmed_misc.py", [WHOLE], "ParmEd's utilities"),
    ("test_parmed_genopen.py", [WHOLE], "ParmEd's file opener (compressed and remote files)"),
    ("test_parmed_serialization.py", [WHOLE], "pickling of ParmEd objects"),
    ("test_parmed_pandas.py", [WHOLE], "pandas tables of ParmEd objects"),
    ("test_parmedtools_actions.py", [WHOLE], "ParmEd's editing actions (parmed command)"),
    ("test_parmedtools_parmlist.py", [WHOLE], "ParmEd's editing actions (parmed command)"),
    ("test_openmm_amber.py", [WHOLE], "OpenMM systems and energies"),
    ("test_openmm_amber_forces.py", [WHOLE], "OpenMM forces"),
    ("test_openmm_charmm.py", [WHOLE], "OpenMM systems and energies"),
    ("test_openmm_gromacs.py", [WHOLE], "OpenMM systems and energies"),
    ("test_openmm_reporters.py", [WHOLE], "OpenMM reporters"),
    ("test_parmed_openmm.py", [WHOLE], "OpenMM topologies"),
    ("test_parmed_rdkit.py", [WHOLE], "RDKit molecules"),
    ("test_parmed_rosetta.py", [WHOLE], "Rosetta poses"),
    ("test_parmed_dlpoly.py", [WHOLE], "no DL_POLY reader"),
    ("test_parmed_entos.py", [WHOLE], "no Entos reader"),
    ("test_parmed_namd.py", [WHOLE], "NAMD binary coordinates: no reader"),
    ("test_parmed_netcdf.py", [WHOLE], "ParmEd's NetCDF file objects written and read back (REMD dimensions, "
                                     "velocities, forces): no NetCDF writer here; reading ParmEd's NetCDF files is "
                                     "the TestCoordinateFiles and TestRst7Class rows"),
    ("test_parmed_tinker.py", [WHOLE], "Tinker parameter and dynamics files"),
    ("test_parmed_cif.py", [WHOLE], "4lzt.cif and 1aki.cif (mmCIF) not carried; the mmCIF reader's rows compare "
                                   "with gemmi"),
    ("test_parmed_gromacs_cpp.py", [WHOLE], "the GROMACS preprocessor's spellings are the topology issue's own rows"),
    ("test_format_conversions.py", [WHOLE], "conversions between ParmEd's parameterised topologies"),
    # test_parmed_amber.py
    ("test_parmed_amber.py", ["TestAmberMask::test_compound_mask", "TestAmberMask::test_distance_based_mask",
                              "TestAmberMask::test_distance_based_mask_pdb", "TestAmberMask::test_illegal_masks",
                              "TestAmberMask::test_mask", "TestAmberMask::test_mask_underscore"],
     "Amber's mask syntax: the selection language here is its own (its rows are the selections table)"),
    ("test_parmed_amber.py", ["TestAmberMdin::test_mdin_API", "TestReadParm::test_amber_mdin"],
     "ParmEd's writer of sander input files"),
    ("test_parmed_amber.py", ["TestAmberParmSlice::test_add", "TestAmberParmSlice::test_mult",
                              "TestAmberParmSlice::test_simple_slice", "TestAmberParmSlice::test_split",
                              "TestAmberParmSlice::test_split_2", "TestObjectAPIs::test_tracked_list"],
     "slicing, adding and splitting ParmEd's topology objects"),
    ("test_parmed_amber.py", ["TestAmberTitratableResidues::test_cein_creation",
                              "TestAmberTitratableResidues::test_cpein_creation",
                              "TestAmberTitratableResidues::test_cpin_creation",
                              "TestAmberTitratableResidues::test_line_buffer",
                              "TestAmberTitratableResidues::test_old_cpin_creation",
                              "TestAmberTitratableResidues::test_titratable_residue"],
     "constant-pH and redox input files (cpin, cein): no such writer"),
    ("test_parmed_amber.py", ["TestParameterFiles::" + t for t in (
        "test_file_detection_frcmod", "test_file_detection_parm", "test_find_amber_files", "test_frcmod_parsing",
        "test_frcmod_with_tabstops", "test_glycam_parsing", "test_lib_with_box", "test_lib_without_residueconnect",
        "test_load_leaprc", "test_load_leaprc_filenames_with_spaces", "test_load_leaprc_with_mol2", "test_load_lib",
        "test_load_lib_with_blank_lines", "test_nonconsecutive_torsions", "test_parm_dat_bad_equivalencing",
        "test_parm_parsing", "test_parm_parsing_ljedit", "test_parm_set_parsing", "test_private_functions")],
     "AMBER force-field files (parm.dat, frcmod, OFF libraries, leaprc): no reader"),
    ("test_parmed_amber.py", ["TestReadParm::test_amoeba_big", "TestReadParm::test_amoeba_small",
                              "TestReadParm::test_amber_cmap", "TestReadParm::test_chamber_eliminate_cmap",
                              "TestReadParm::test_detect_nbfix", "TestReadParm::test_detect_nbfix_after_pickling",
                              "TestReadParm::test_nbfix_from_structure", "TestReadParm::test_recalculate_lj",
                              "TestReadParm::test_recalculate_lj_after_pickling", "TestReadParm::test_getitem_nbtables",
                              "TestReadParm::test_dihedral_reorder", "TestReadParm::test_1012",
                              "TestReadParm::test_fortran_format", "TestReadParm::test_optimized_reader",
                              "TestReadParm::test_old_parm_format", "TestReadParm::test_amber_format",
                              "TestReadParm::test_change_detection", "TestReadParm::test_remake_parm",
                              "TestReadParm::test_remake_chamber_parm", "TestReadParm::test_amber_parm_from_structure",
                              "TestReadParm::test_amber_parm_box_xyz_args", "TestReadParm::test_bad_arguments",
                              "TestReadParm::test_molecule_error_detection", "TestReadParm::test_corrupt_parms",
                              "TestReadParm::test_beeman_restart", "TestReadParm::test_amber_solv_parm",
                              "TestReadParm::test_chamber_gas_parm", "TestReadParm::test_chamber_solv_parm"],
     "a prmtop's parameter tables (bonded terms, CMAP, NBFIX, AMOEBA), ParmEd's rebuilding of them and its own "
     "format objects and errors: a System keeps the atoms, residues, masses, charges and bonds, which the "
     "AMBER rows here check"),
    ("test_parmed_amber.py", ["TestReadParm::test_bzipped_parm"],
     "a bzip2-compressed prmtop's parameter tables, ParmEd's own objects; the test_bzip row reads a bzip2 file"),
    ("test_parmed_amber.py", ["TestCoordinateFiles::test_auto_detection", "TestCoordinateFiles::test_error_handling",
                              "TestCoordinateFiles::test_restart_error_handling", "TestRst7Class::test_ascii",
                              "TestCoordinateFiles::test_restart", "TestCoordinateFiles::test_write_restart",
                              "TestCoordinateFiles::test_save_amberparm_with_cmaps",
                              "TestNetCDFTrajectorywithBox::test_netcdf_long_trajectory"],
     "ASCII restarts (rst7, inpcrd) are no trajectory format here, and ParmEd's own file objects, their "
     "errors, writers and boxes given by the caller"),
    ("test_parmed_amber.py", ["TestWriteFiles::test_amber_mdcrd", "TestWriteFiles::test_amber_mdcrd_numpy",
                              "TestWriteFiles::test_amber_restart", "TestWriteFiles::test_amber_restart_numpy",
                              "TestWriteFiles::test_bad_file_usage", "TestWriteFiles::test_save_amber_parm",
                              "TestWriteFiles::test_write_amber_parm", "TestWriteFiles::test_write_chamber_parm",
                              "TestWriteFiles::test_write_pdb_with_LES_parm"],
     "ParmEd's writers of AMBER files: no mdcrd, restart or prmtop writer here"),
    # test_parmed_formats.py
    ("test_parmed_formats.py", ["TestFileDownloader::" + t for t in (
        "test_download_amber_prmtop", "test_download_amber_restart_ascii", "test_download_amber_traj_ascii",
        "test_download_amoeba_prmtop", "test_download_chamber_prmtop", "test_download_charmm_crd",
        "test_download_charmm_psf", "test_download_charmm_restart", "test_download_cif", "test_download_gromacs_gro",
        "test_download_gromacs_topology", "test_download_mol2", "test_download_netcdf", "test_download_off",
        "test_download_pdb", "test_download_raw_amber_format")]
     + ["TestPDBStructure::test_download", "TestPDBStructure::test_download_save", "TestCIFStructure::test_download"],
     "downloads (no internet in CI)"),
    ("test_parmed_formats.py", ["TestMol2File::" + t for t in (
        "test_mol2_atomic_number_assignment", "test_mol2_bond_order", "test_mol2_box", "test_mol2_duplicate_atoms",
        "test_mol2_file_with_blank_lines", "test_mol2_file_with_no_type_names", "test_mol2_multi_write",
        "test_mol2_multi_write_from_structure", "test_mol2_single_write", "test_mol2_single_write_struct",
        "test_mol3_disulfide", "test_mol3_file", "test_mol3_file2", "test_mol3_multi_write",
        "test_mol3_multi_write_from_structure", "test_mol3_single_write", "test_mol3_single_write_struct",
        "test_mol3_structure", "test_multi_mol2", "test_multi_mol2_structure", "test_multiple_mol2_entries")]
     + ["TestFileLoader::test_load_mol2", "TestFileLoader::test_load_off", "TestFileLoader::test_load_sdf"],
     "MOL2, OFF and SDF residue templates: PySystem.from_file reads PDB, PDBQT, GRO, AMBER and GROMACS "
     "topologies"),
    ("test_parmed_formats.py", ["TestCIFStructure::" + t for t in (
        "test_4lzt", "test_cif_altloc_writing", "test_cif_detection", "test_cif_models", "test_cif_multiple_molecules",
        "test_cif_space_group_written_from_structure", "test_cif_symmetry", "test_cif_write_standard_names",
        "test_no_bond_across_gaps", "test_parse_cif_element_determination", "test_write_cif")]
     + ["TestFileLoader::test_load_cif", "test_4z10_advanced_ccd_bonding"],
     "mmCIF: no System reader (the mmCIF rows compare the structure tools with gemmi)"),
    ("test_parmed_formats.py", ["TestParmedPQRStructure::" + t for t in (
        "test_pqr_format_detection", "test_pqr_parsing", "test_pqr_parsing_with_models", "test_pqr_standard_resnames",
        "test_pqr_with_cryst1", "test_pqr_with_element", "test_pqr_writer")]
     + ["TestFileLoader::test_load_pqr", "TestFileLoader::test_misdetect_pqr"],
     "PQR: no System reader (the MDAnalysisTests topology table reads adk_open.pqr, the file these tests read)"),
    ("test_parmed_formats.py", ["TestPDBStructure::" + t for t in (
        "test_anisou_error_handling", "test_anisou_read", "test_anisou_write", "test_pdb_anisou_inscode",
        "test_link", "test_segid_handling", "test_private_functions", "test_positions", "test_pdb_format_detection")],
     "ANISOU, LINK and segment ids are not in a System's atom table; ParmEd's format detection, private "
     "functions and unit-carrying positions are its own API"),
    ("test_parmed_formats.py", ["TestPDBStructure::test_regular_overflow", "TestPDBStructure::test_vmd_overflow"],
     "large files (110,000 atoms and more) that ParmEd's own suite skips unless asked for its large tests"),
    ("test_parmed_formats.py", ["TestPDBStructure::test_no_bond_across_gaps"],
     "the bonds ParmEd's residue templates add (none across 1az5's chain gaps): a System's bonds are the "
     "file's CONECT records"),
    ("test_parmed_formats.py", ["TestPDBStructure::test_ter_cards", "TestPDBStructure::test_ter_copy",
                                "TestPDBStructure::test_ter_not_increase_tercount"],
     "TER records ParmEd's writer adds to its replicated and copied Structure objects"),
    ("test_parmed_formats.py", ["TestPDBStructure::" + t for t in (
        "test_pdb_write_altloc_options", "test_pdb_write_format", "test_pdb_write_hetatoms", "test_pdb_write_models",
        "test_pdb_write_standard_names", "test_pdb_write_standard_names_water", "test_pdb_write_symmetry_data",
        "test_pdb_write_xtal", "test_write_long_names")],
     "options of ParmEd's PDB writer (alternate locations, standard names, symmetry records) on its own "
     "Structure objects; this module's PDB writer is the test_pdb_write_simple row"),
    ("test_parmed_formats.py", ["TestFileLoader::" + t for t in (
        "test_bad_loads", "test_dbref_keyword", "test_load_blank_file", "test_natom_hasbox_keywords",
        "test_structure_keyword", "test_load_raw_amber_format", "test_load_charmm_rst", "test_load_amoeba_prmtop",
        "test_load_reduced_pdb", "test_load_pdb_with_negative_resnum", "test_negative_residue_number",
        "test_load_amber_restart_ascii", "test_load_amber_restart_ascii_as_structure",
        "test_load_amber_restart_netcdf", "test_load_amber_traj_ascii", "test_load_traj_netcdf")]
     + ["TestRegistry::test_file_format_type", "TestRegistry::test_load_file_errors", "test_formal_charge_preservation"],
     "the type of object ParmEd's load_file returns for each format and its keywords and errors; the AMBER "
     "coordinate files it loads are the TestCoordinateFiles rows"),
    # test_parmed_gromacs.py
    ("test_parmed_gromacs.py", ["TestGromacsGro::test_gro_detection", "TestGromacsGro::test_gro_elements_bonds",
                                "TestGromacsGro::test_write_gro_file_nobox", "TestGromacsGro::test_write_gro_matching_topology"],
     "ParmEd's format detection, its bonds guessed from residue templates and its writer's options"),
    ("test_parmed_gromacs.py", ["TestGromacsTopHelperFunctions::" + t for t in (
        "test_parse_angles", "test_parse_angletypes", "test_parse_atomtypes", "test_parse_bondtypes", "test_parse_cmaps",
        "test_parse_cmaptypes", "test_parse_dihedrals", "test_parse_dihedraltypes", "test_parse_pairs",
        "test_parse_settles", "test_parse_vsite3")]
     + ["TestGromacsMissingParameters::" + t for t in (
        "test_missing_angletypes", "test_missing_bondtypes", "test_missing_cmaps", "test_missing_dihedraltypes",
        "test_missing_impropers", "test_missing_impropertypes", "test_missing_pairtypes", "test_missing_ureybradleys",
        "test_missing_wildcard_dihedraltypes", "test_extra_pairs", "test_wildcard_rbtorsions")]
     + ["TestGromacsTop::" + t for t in (
        "test_OPLS", "test_copying_defaults", "test_getitem_defaults", "test_nonbond_params", "test_private_functions",
        "test_top_parsing_missing_types", "test_without_parametrize", "test_gromacs_file")],
     "a GROMACS topology's parameters ([ defaults ], types, pairs, CMAP, virtual-site terms) and ParmEd's "
     "parsing helpers: a System keeps the atoms, residues, masses, charges and bonds"),
    ("test_parmed_gromacs.py", ["TestGromacsTop::" + t for t in (
        "test_gromacs_itp_write", "test_gromacs_top_from_structure", "test_gromacs_top_write", "test_write_amber99SBILDN",
        "test_write_charmm27_top", "test_write_extra_points", "test_write_settles", "test_write_with_unicode_escape",
        "test_molecule_combine", "test_gromacs_top_detection", "test_bad_top_loads")],
     "ParmEd's GROMACS topology writer, its merging of molecule types and its format detection and errors"),
    ("test_parmed_gromacs.py", ["TestGromacsTop::test_duplicate_system_names"],
     "the molecule-type names ParmEd's writer gives replicated and combined structures"),
    ("test_parmed_gromacs.py", ["TestGromacsTop::test_moleculetype_distinction"],
     "the charges of the molecule types ParmEd's writer tells apart: a System's atom table holds no charges"),
]


globals().update(suite_table_tests(TABLE, EXCLUDED, NAMES, takes_path=True))
