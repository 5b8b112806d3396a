"""Structure and topology files as MDAnalysisTests's `topology/` test modules fix them.

Each row names the peer's test (module and class or function) it comes from, reads the file from
`MDAnalysisTests.datafiles` with this project's reader, takes the expected counts from the peer's
reference class at run time where it has one, and compares the atoms, residues, chains, charges,
masses and bonds with what MDAnalysis reads from the same file. Deliberate conventions are asserted
as such in the row (see `note`). A second table writes a structure with every writer and reads it
back in MDAnalysis (gemmi for mmCIF, GROMACS for GROMOS96) with nothing lost that the format holds.
"""

from __future__ import annotations

import bz2
import gzip
import importlib
import shutil
import subprocess
import warnings
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np
import pytest
import quor_py

import quor_py

from structtool import GMX, mda_data_dir, requires_tool, run, universe

mda = pytest.importorskip("MDAnalysis")
datafiles = pytest.importorskip("MDAnalysisTests.datafiles")

pytestmark = requires_tool


@dataclass
class Row:
    source: str            # the peer's test: module::class (reference values) or module::function
    datafile: str          # name in MDAnalysisTests.datafiles
    fmt: str               # our format name
    n_atoms: int | None = None  # fixed by a test function (classes give theirs at run time)
    n_residues: int | None = None
    n_bonds: int | None = None
    compare: tuple = ("names", "resnames", "resids")  # per-atom values compared with MDAnalysis
    resid_wrap: int | None = None  # the file's numbers wrap; MDAnalysis renumbers past the wrap
    note: str = ""
    extra: dict = field(default_factory=dict)


ROWS = [
    Row("test_pdb::TestPDBParser", "PDB", "pdb", compare=("names", "resnames", "resids", "chains"), resid_wrap=10000,
        note="residue numbers kept as written (wrapped by GROMACS past 9999); MDAnalysis continues them"),
    Row("test_pdb::TestPDBParserSegids", "PDB_small", "pdb", compare=("names", "resnames", "resids", "segids")),
    Row("test_pdb::test_conect2ter", "PDB_conect2TER", "pdb", n_bonds=4, compare=("names", "bonds"),
        note="the peer's 4 bonds include two to a TER serial it takes for atom 4; the file's atoms have 2",
        extra={"our_bonds": 2}),
    Row("test_pdb::test_single_conect", "PDB_singleconect", "pdb", n_bonds=2, compare=("names",),
        note="the peer counts one bond twice (both CONECT directions); one unique bond", extra={"our_bonds": 1}),
    Row("test_pdb::test_new_chainid_new_res", "PDB_chainidnewres", "pdb", n_residues=4,
        compare=("names", "resids", "chains")),
    Row("test_pdb::test_PDB_charges", "PDB_charges", "pdb", compare=("names", "formal_charges")),
    Row("test_pdb::test_PDB_elements", "PDB_elements", "pdb", compare=("names", "elements")),
    Row("test_pdb (xl_serial)", "PDB_xlserial", "pdb", n_atoms=4, compare=("names", "resids")),
    Row("test_pdb::test_PDB_hex (hybrid-36 serials)", "test_pdb.PDB_hex", "pdb", n_atoms=5, compare=("names", "resids")),
    Row("test_pdb::test_sameresid_diffresname", "PDB_sameresid_diffresname", "pdb", n_residues=2,
        compare=("names", "resnames", "resids")),
    Row("test_pdb::test_PDB_record_types", "PDB_HOLE", "pdb", compare=("names", "resnames", "record_types")),
    Row("test_pdb::TestPDBConect (CONECT columns)", "PDB_full", "pdb", compare=("names", "bonds"),
        note="first conformer of each atom (MDAnalysis reads every conformer)", extra={"first_conformer": True}),
    Row("test_pdbqt::TestPDBQT", "PDBQT_input", "pdbqt", compare=("names", "resnames", "resids", "chains", "charges")),
    Row("test_pdbqt (tyrosol, Open Babel)", "PDBQT_tyrosol", "pdbqt", compare=("names", "resnames", "charges")),
    Row("coordinates::test_pdb (test_topology.pdb, CRYST1 of 52 columns)", "COORDINATES_TOPOLOGY", "pdb",
        compare=("names", "resids", "box")),
    Row("test_atomselections (nucl_res.pdb, CRYST1 of 52 columns)", "NUCLsel", "pdb", compare=("names", "resids", "box")),
    Row("test_pqr::TestPQRParser", "PQR", "pqr", compare=("names", "resnames", "resids", "charges")),
    Row("test_pqr::TestPQRParser2", "PQR_icodes", "pqr", compare=("names", "resnames", "resids", "charges")),
    Row("test_gro::TestGROParser", "GRO", "gro", compare=("names", "resnames", "resids")),
    Row("test_gro::TestGroResidWrapping", "GRO_residwrap", "gro", n_atoms=126, n_residues=7,
        compare=("names", "resnames", "resids"), note="residue numbers past 99,999 numbered on, as MDAnalysis does"),
    Row("test_gro::TestGroResidWrapping (0-based)", "GRO_residwrap_0base", "gro", n_atoms=126, n_residues=7,
        compare=("names", "resnames", "resids")),
    Row("test_gro::test_sameresid_diffresname", "GRO_sameresid_diffresname", "gro", n_residues=2,
        compare=("names", "resnames", "resids")),
    Row("test_gro::TestGROWideBox", "two_water_gro_widebox", "gro", n_atoms=6, compare=("names", "resnames", "resids")),
    Row("test_mol2::TestMOL2Base", "mol2_molecule", "mol2", n_atoms=49, n_residues=1,
        compare=("names", "resnames", "resids", "charges", "bonds")),
    Row("test_mol2::TestMOL2Base (Molecules.mol2, 200 molecules)", "mol2_molecules", "mol2", n_atoms=49, n_residues=1,
        compare=("names", "resnames", "resids", "charges", "bonds"), note="the first molecule, MDAnalysis's topology"),
    Row("test_top::TestPRMParser", "PRM", "prmtop", compare=("names", "resnames", "resids", "masses", "bonds")),
    Row("test_top::TestPRMChainidParser", "PRM_chainid_bz2", "prmtop",
        compare=("names", "resnames", "resids", "masses", "chains", "bonds")),
    Row("test_top::TestPRM12Parser", "PRM12", "prmtop", compare=("names", "resnames", "masses", "bonds")),
    Row("test_top::TestParm7Parser", "PRM7", "prmtop", compare=("names", "resnames", "masses", "bonds")),
    Row("test_top::TestPRM2", "PRMpbc", "prmtop", compare=("names", "resnames", "masses", "bonds")),
    Row("test_top::TestPRMNCRST", "PRMNCRST", "prmtop", compare=("names", "resnames", "masses", "bonds")),
    Row("test_top::TestPRMEP", "PRM19SBOPC", "prmtop", compare=("names", "resnames", "masses", "bonds")),
    Row("test_xyz::TestXYZMini", "XYZ_mini", "xyz", compare=("names",)),
    Row("test_xyz::TestXYZParser", "XYZ", "xyz", compare=("names",), note="the first of 10 frames"),
    Row("test_txyz::TestTXYZParser (txyz)", "TXYZ", "txyz", n_atoms=9, n_bonds=8, compare=("names", "bonds")),
    Row("test_txyz::TestTXYZParser (arc)", "ARC", "tinker", n_atoms=9, n_bonds=8, compare=("names", "bonds")),
    Row("test_txyz::test_missing_elements_noattribute (ARC_PBC)", "ARC_PBC", "tinker", n_atoms=6, n_bonds=5,
        compare=("names", "bonds", "box")),
    Row("test_crd::TestCRDParser", "CRD", "crd", compare=("names", "resnames", "resids")),
    Row("test_lammpsdata::TestLammpsData", "LAMMPSdata", "lammps", compare=("charges", "bonds")),
    Row("test_lammpsdata::TestLAMMPSCNT", "LAMMPScnt", "lammps", compare=("bonds",)),
    Row("test_lammpsdata::TestLAMMPSHYD", "LAMMPShyd", "lammps", compare=("bonds",)),
    Row("test_lammpsdata::TestLAMMPSDeletedAtoms", "LAMMPSdata_deletedatoms", "lammps", compare=("bonds",)),
    Row("test_lammpsdata::TestLammpsDataPairIJ", "LAMMPSdata_PairIJ", "lammps", compare=("bonds",)),
]


def local_copy(tmp_path: Path, name: str) -> Path:
    """The file, decompressed when MDAnalysisTests ships it compressed (our readers take plain text);
    a name "module.TEXT" is a file text a topology test module holds."""
    module, _, text = name.partition(".")
    if text:
        out = tmp_path / f"{text}.pdb"
        out.write_text(getattr(importlib.import_module(f"MDAnalysisTests.topology.{module}"), text))
        return out
    p = Path(getattr(datafiles, name))
    for suffix, opener in ((".bz2", bz2.open), (".gz", gzip.open)):
        if p.suffix == suffix:
            out = tmp_path / p.name[: -len(suffix)]
            out.write_bytes(opener(p).read())
            return out
    return p


def reference(source: str):
    """The peer's reference class named by the row, imported from its test module, or None."""
    module, _, name = source.partition("::")
    name = name.split(" ")[0]
    if not name.startswith("Test"):
        return None
    try:
        return getattr(importlib.import_module(f"MDAnalysisTests.topology.{module}"), name)
    except (ImportError, AttributeError):
        return None


def ours_of(row: Row, path: Path) -> dict:
    """Per-atom columns of our reading: the structure reader's record, or the projected system for
    AMBER topologies (which the structure dispatch does not read)."""
    if row.fmt == "prmtop":
        s = run("system", path, "--format", "prmtop")
        return {"n": s["n_atoms"], "names": s["names"], "resnames": s["resnames"], "resids": s["resids"],
                "chains": s["chains"], "masses": s["masses"], "bonds": s["bonds"], "residues": len(set(s["resids"]))}
    m = run("read", path, "--format", row.fmt)
    atoms = m["atoms"]
    # PDBQT files hold partial charges where PDB files hold the segment.
    keys = [(a["resid"], a["resname"], a["chain"], "" if row.fmt == "pdbqt" else a["segid"],
             (a["details"] or {}).get("insertion_code")) for a in atoms]
    residues = sum(1 for k in range(len(keys)) if k == 0 or keys[k] != keys[k - 1])
    return {"n": len(atoms), "names": [a["name"] for a in atoms], "resnames": [a["resname"] for a in atoms],
            "resids": [a["resid"] for a in atoms], "chains": [a["chain"].strip() for a in atoms],
            "segids": [a["segid"] for a in atoms], "charges": [a["charge"] for a in atoms],
            "formal_charges": [(a["details"] or {}).get("formal_charge") or "" for a in atoms],
            "elements": [a["element"] for a in atoms], "record_types": [a["record_kind"] for a in atoms],
            "bonds": m["bonds"], "residues": residues, "box": m["box"],
            "positions": np.array([a["position"] for a in atoms])}


def peer_universe(row: Row, path: Path):
    kwargs = {}
    if row.fmt == "lammps":
        kwargs = {"format": "DATA"}
    elif row.fmt in ("txyz", "tinker"):
        kwargs = {"format": "TXYZ", "topology_format": "TXYZ"}
    elif row.fmt == "prmtop":
        kwargs = {"format": "PRMTOP"}
    return universe(path, **kwargs)


def bond_set(pairs):
    return sorted(tuple(sorted(map(int, b))) for b in pairs)


@pytest.mark.parametrize("row", ROWS, ids=[f"{r.datafile}:{r.source}" for r in ROWS])
def test_topology_conformance(tmp_path, row):
    path = local_copy(tmp_path, row.datafile)
    ours = ours_of(row, path)
    ref = reference(row.source)
    u = peer_universe(row, path)
    first_conformer = row.extra.get("first_conformer", False)
    if first_conformer:
        # Atoms of a conformer after the first (altLoc B, C, ...) of an atom already read are left out.
        keep = [i for i, a in enumerate(u.atoms) if a.altLoc in ("", "A") or
                not any(b.altLoc != a.altLoc and b.name == a.name for b in a.residue.atoms)]
        atoms = u.atoms[keep]
    else:
        atoms = u.atoms

    n_atoms = row.n_atoms or getattr(ref, "expected_n_atoms", None)
    if first_conformer:
        n_atoms = len(atoms)
    assert ours["n"] == (n_atoms if n_atoms is not None else len(u.atoms))
    n_residues = row.n_residues or (getattr(ref, "expected_n_residues", None) if ref is not None else None)
    if n_residues is not None and "resids" in row.compare:
        assert ours["residues"] == n_residues
    n_bonds = row.extra.get("our_bonds", row.n_bonds or (getattr(ref, "expected_n_bonds", None) if ref else None))
    if n_bonds is not None:
        assert len(ours["bonds"]) == n_bonds

    # MDAnalysis orders LAMMPS atoms by their ids; this reader keeps the file's order. Their atoms
    # are matched by position.
    if row.fmt == "lammps":
        slots = {}
        for k, p in enumerate(np.round(atoms.positions, 3).tolist()):
            slots.setdefault(tuple(p), []).append(k)
        order = [slots[tuple(p)].pop(0) for p in np.round(ours["positions"].astype(np.float32), 3).tolist()]
        atoms = atoms[order]
    for key in row.compare:
        if key == "names":
            if row.fmt == "prmtop":
                # A System interns names upper-cased (Na+ is NA+).
                assert ours["names"] == [n.upper() for n in atoms.names]
            else:
                assert ours["names"] == list(atoms.names)
        elif key == "resnames":
            upper = (lambda n: n.upper()) if row.fmt == "prmtop" else (lambda n: n)
            assert ours["resnames"] == [upper(n) for n in atoms.resnames]
        elif key == "resids":
            theirs = np.asarray(atoms.resids)
            if row.resid_wrap:
                theirs = theirs % row.resid_wrap
            assert ours["resids"] == theirs.tolist()
        elif key == "chains":
            assert ours["chains"] == [c.strip() for c in atoms.chainIDs]
        elif key == "segids":
            assert ours["segids"] == list(atoms.segids)
        elif key == "charges":
            np.testing.assert_allclose(ours["charges"], atoms.charges, atol=1e-4)
        elif key == "formal_charges":
            theirs = [("" if q == 0 else f"{abs(int(q))}{'+' if q > 0 else '-'}") for q in atoms.formalcharges]
            assert ours["formal_charges"] == theirs
        elif key == "elements":
            assert ours["elements"] == [e.capitalize() if len(e) == 2 else e for e in atoms.elements]
        elif key == "record_types":
            assert [k.upper() for k in ours["record_types"]] == list(atoms.record_types)
        elif key == "masses":
            np.testing.assert_allclose(ours["masses"], atoms.masses, atol=1e-3)
        elif key == "bonds":
            if first_conformer or row.fmt == "lammps":
                index = {a.ix: k for k, a in enumerate(atoms)}
                theirs = [(index[b[0].ix], index[b[1].ix]) for b in u.bonds if b[0].ix in index and b[1].ix in index]
            else:
                theirs = u.bonds.indices.tolist()
            assert bond_set(ours["bonds"]) == bond_set(theirs)
        elif key == "box":
            np.testing.assert_allclose(np.linalg.norm(ours["box"], axis=1), u.dimensions[:3], atol=1e-4)

    # Coordinates and the cell, to the peer's decimals, for every row (the LAMMPS atoms matched above).
    if row.fmt != "prmtop":
        np.testing.assert_allclose(ours["positions"], atoms.positions, atol=POSITION_DECIMALS)
        check_cell(ours["box"], u.dimensions)
    # The path users call: the system an analysis takes, for the formats it reads.
    if row.fmt in SYSTEM_FORMATS:
        check_user_system(path, row, ours, atoms)


# MDAnalysis's tests compare positions to three decimals (assert_almost_equal(..., decimal=3)).
POSITION_DECIMALS = 1.5e-3
# The formats `PySystem.from_file` reads.
SYSTEM_FORMATS = ("pdb", "pdbqt", "gro", "prmtop")


def cell_of(box) -> np.ndarray | None:
    """Edge lengths and angles (degrees) of a cell given by its three rows, or None for no cell."""
    if box is None:
        return None
    m = np.asarray(box, dtype=float)
    if m.size == 0 or not np.any(m):
        return None
    a, b, c = m
    angle = lambda x, y: np.degrees(np.arccos(np.dot(x, y) / (np.linalg.norm(x) * np.linalg.norm(y))))
    return np.array([*np.linalg.norm(m, axis=1), angle(b, c), angle(a, c), angle(a, b)])


def check_cell(box, dimensions):
    """Our cell equals the peer's, or both have none (MDAnalysis: None, or zero edges)."""
    ours = cell_of(box)
    theirs = None if dimensions is None or not np.any(np.asarray(dimensions)[:3]) else np.asarray(dimensions, float)
    if theirs is None:
        assert ours is None, ours
    else:
        assert ours is not None, theirs
        np.testing.assert_allclose(ours, theirs, atol=1e-3)


def check_user_system(path, row, ours, atoms):
    """`PySystem.from_file` gives the atoms the reader gives, and MDAnalysis's positions."""
    system = quor_py.PySystem.from_file(str(path), row.fmt)
    table = system.atom_table()
    assert system.n_atoms() == ours["n"]
    # A System interns names upper-cased, as the selection language matches them ("Mg" is MG).
    assert table["name"] == [n.upper() for n in ours["names"]]
    assert table["resname"] == [n.upper() for n in ours["resnames"]]
    assert table["resid"] == ours["resids"]
    if "masses" in row.compare:
        np.testing.assert_allclose(table["mass"], atoms.masses, atol=1e-3)
    if row.fmt != "prmtop":
        np.testing.assert_allclose(system.positions0(), atoms.positions, atol=POSITION_DECIMALS)


# ---- MDTraj's PDB files past the width of their number fields ----

MDTRAJ_DATA = Path(__file__).resolve().parents[1] / "data" / "mdtraj"


@dataclass
class MdtrajRow:
    source: str           # the test function of MDTraj's tests/test_pdb.py
    datafile: str         # under tests/data/mdtraj
    n_atoms: int
    n_residues: int
    resseq: dict          # atom index -> residue number, as the test fixes them
    conect_bonds: list    # the bonds of the file's CONECT records (MDTraj adds water templates)


MDTRAJ_ROWS = [
    MdtrajRow("test_chimera_indexing", "chimera_indexing.pdb", 9, 3, {3: 10000, 6: 10001}, [[3, 4], [3, 5]]),
    MdtrajRow("test_chimera_indexing_skip", "chimera_indexing_skip.pdb", 6, 2, {3: 10001}, [[3, 4], [3, 5]]),
    MdtrajRow("test_vmd_indexing", "vmd_indexing.pdb", 8, 6, {1: 2710, 3: 10000, 6: 10001, 7: 11000}, [[3, 4], [3, 5]]),
    MdtrajRow("test_overflow_indexing", "overflow_indexing.pdb", 9, 3, {3: 10000, 6: 10001}, [[3, 4], [3, 5]]),
    MdtrajRow("test_blank_indexing", "blank_indexing.pdb", 8, 6, {1: 2710, 3: 10000, 6: 10001, 7: 10002},
              [[3, 4], [3, 5]]),
]


@pytest.mark.parametrize("row", MDTRAJ_ROWS, ids=[r.datafile for r in MDTRAJ_ROWS])
def test_mdtraj_number_fields_conformance(row):
    # The counts and residue numbers MDTraj's test fixes, then MDTraj's own reading of every atom's
    # residue and of the cell.
    md = pytest.importorskip("mdtraj")
    path = MDTRAJ_DATA / row.datafile
    system = quor_py.PySystem.from_file(str(path))
    table = system.atom_table()
    resids = [int(r) for r in table["resid"]]
    assert system.n_atoms() == row.n_atoms
    assert sum(1 for k in range(len(resids)) if k == 0 or resids[k] != resids[k - 1]) == row.n_residues
    assert {k: resids[k] for k in row.resseq} == row.resseq
    assert sorted(list(map(int, b)) for b in table["bonds"]) == row.conect_bonds
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        traj = md.load_pdb(str(path))
    assert resids == [a.residue.resSeq for a in traj.topology.atoms]
    # The cell, read as a trajectory too.
    chunk = quor_py.open_trajectory_auto(str(path), system).read_chunk()
    np.testing.assert_allclose(chunk["box"][0], traj.unitcell_lengths[0] * 10, rtol=1e-5)


# ---- writers, read back by the peers ----

WRITERS = ["pdb", "pdb-strict", "gro", "pqr", "crd", "xyz", "mol2", "cif", "g96", "lmp", "rst7"]


@pytest.fixture(scope="module")
def source():
    """adk in its CRYST1 cell (MDAnalysisTests's adk_open.pdb), as we read it."""
    path = mda_data_dir() / "adk_open.pdb"
    return path, run("read", path)


@pytest.mark.parametrize("fmt", WRITERS)
def test_writer_output_read_back_by_peers(tmp_path, source, fmt):
    path, original = source
    ref = universe(path)
    # What the written file must hold is the template as the peer reads it.
    assert len(original["atoms"]) == len(ref.atoms)
    atoms = [{"name": a.name, "resname": a.resname, "resid": int(a.resid)} for a in ref.atoms]
    xyz = ref.atoms.positions.astype(float)
    ext = {"pdb-strict": "pdb", "lmp": "data"}.get(fmt, fmt)
    out = tmp_path / f"out.{ext}"
    assert run("write", path, out, "--format", fmt, "--add-box-sides")["path"] == str(out)
    if fmt == "cif":
        gemmi = pytest.importorskip("gemmi")
        st = gemmi.read_structure(str(out))
        got = [a for res in st[0].all() for a in [res]]
        assert len(got) == len(atoms)
        np.testing.assert_allclose([[p.atom.pos.x, p.atom.pos.y, p.atom.pos.z] for p in got], xyz, atol=1e-3)
        assert [p.atom.name for p in got] == [a["name"] for a in atoms]
        assert [p.residue.name for p in got] == [a["resname"] for a in atoms]
        np.testing.assert_allclose(st.cell.parameters, ref.dimensions, atol=1e-3)
        return
    if fmt == "g96":
        if GMX is None:
            pytest.skip("GROMACS (gmx) not installed")
        subprocess.run([GMX, "-quiet", "editconf", "-f", str(out), "-o", str(tmp_path / "g.gro")], check=True,
                       capture_output=True)
        u = universe(tmp_path / "g.gro")
        np.testing.assert_allclose(u.atoms.positions, xyz, atol=6e-3)
        np.testing.assert_allclose(u.dimensions, ref.dimensions, atol=1e-2)
        assert list(u.atoms.names) == [a["name"] for a in atoms]
        return
    if fmt == "rst7":
        u = universe(path, out, format="INPCRD")
    elif fmt == "lmp":
        u = universe(out, format="DATA", atom_style="id resid type charge x y z")
    else:
        u = universe(out)
    assert len(u.atoms) == len(atoms)
    atol = {"gro": 6e-3, "crd": 1e-5, "xyz": 1e-5, "mol2": 1e-4, "rst7": 1e-6, "lmp": 1e-5}.get(fmt, 1e-3)
    np.testing.assert_allclose(u.atoms.positions, xyz, atol=atol)
    if fmt in ("pdb", "pdb-strict", "gro", "pqr", "crd", "mol2"):
        assert list(u.atoms.names) == [a["name"] for a in atoms]
        assert list(u.atoms.resnames) == [a["resname"] for a in atoms]
        assert list(u.atoms.resids) == [a["resid"] for a in atoms]
    if fmt in ("pdb", "pdb-strict", "gro", "lmp"):
        np.testing.assert_allclose(u.dimensions, ref.dimensions, atol=1e-2)
    if fmt == "rst7":
        # The inpcrd writer writes coordinates only, no box line (a documented limit).
        assert u.dimensions is None


@pytest.mark.parametrize("fmt", ["pdb", "gro"])
def test_structure_writer_of_python_read_back_by_the_peer(tmp_path, source, fmt):
    """`PyStructureWriter`, the path users call, writes the peer's reading of the template (frame
    positions and cell as MDAnalysis gives them) so that MDAnalysis reads them back."""
    path, _ = source
    ref = universe(path)
    system = quor_py.PySystem.from_file(str(path))
    writer = quor_py.PyStructureWriter.open(str(path), system.n_atoms())
    out = tmp_path / f"out.{fmt}"
    xyz = ref.atoms.positions.astype(np.float32) + np.float32(0.25)  # a frame other than the template's
    writer.write_structure(str(out), xyz, box_lengths=ref.dimensions[:3].astype(np.float32))
    u = universe(out)
    np.testing.assert_allclose(u.atoms.positions, xyz, atol={"gro": 6e-3}.get(fmt, 1e-3))
    assert list(u.atoms.names) == list(ref.atoms.names)
    assert list(u.atoms.resnames) == list(ref.atoms.resnames)
    assert list(u.atoms.resids) == list(ref.atoms.resids)
    np.testing.assert_allclose(u.dimensions[:3], ref.dimensions[:3], atol=1e-2)
