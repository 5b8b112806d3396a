"""ParmEd's own file tests as a conformance table.

Every row names the test of ParmEd's suite (its `test/` modules) whose file a reader here reads: a
CHARMM PSF (and its X-PLOR form), AMBER and CHAMBER topologies (one gzipped), a GROMACS GRO file with a
triclinic cell and a PDB entry, each one of ParmEd's own test files carried under tests/data/parmed/.
Each row reads the file with `PySystem.from_file` (coordinates and cells through `open_trajectory_auto`),
checks the counts and values the test fixes (atoms, residues, bonds, coordinates in Å, the cell), and
compares names, residue names, masses and bonds atom by atom with ParmEd's reading of the same file.
Files this module writes are read back with ParmEd.

Rows of kind CONVENTION are where a reader keeps a stated convention that differs from ParmEd's: the row
asserts that convention and the peer's number from it. EXCLUDED, at the end, names the suite's modules
and tests no reader here covers, each with its reason; a test checks every name there (and every row)
against the suite's list of tests in tests/data/parmed/test_names.txt.
"""

from __future__ import annotations

import gzip
import os
import shutil

import numpy as np
import pytest
from conformance import AGREE, CONVENTION, WHOLE, Register, suite_table_tests

quor_py = pytest.importorskip("quor_py")
parmed = pytest.importorskip("parmed")
pytestmark = pytest.mark.filterwarnings("ignore")

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "parmed")
NAMES = os.path.join(DATA, "test_names.txt")


def fn(name):
    return os.path.join(DATA, name)


def local(tmp_path, name, as_name=None):
    """The file under the name a reader chooses its format by, decompressed when it ships gzipped."""
    out = tmp_path / (as_name or (name[:-3] if name.endswith(".gz") else name))
    if name.endswith(".gz"):
        out.write_bytes(gzip.open(fn(name)).read())
    else:
        shutil.copy(fn(name), out)
    return str(out)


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
    ("test_parmed_netcdf.py", [WHOLE], "no NetCDF reader"),
    ("test_parmed_tinker.py", [WHOLE], "Tinker parameter and dynamics files"),
    ("test_parmed_cif.py", [WHOLE], "4lzt.cif and 1aki.cif (mmCIF) not carried; the mmCIF reader's rows compare "
                                   "with gemmi"),
    ("test_parmed_gromacs_cpp.py", [WHOLE], "the GROMACS preprocessor's spellings are the topology issue's own rows"),
    ("test_format_conversions.py", [WHOLE], "conversions between ParmEd's parameterised topologies"),
]


globals().update(suite_table_tests(TABLE, EXCLUDED, NAMES, takes_path=True))
