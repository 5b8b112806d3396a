"""PDB, GRO, PQR, CHARMM CRD, XYZ and Tinker XYZ files read by our readers agree with MDAnalysis
reading the same real files; files our writers produce are read back by our readers and by
MDAnalysis with the same content."""

import math
import re
import warnings

import numpy as np
import pytest

from structtool import mda_file, requires_tool, run, run_error

mda = pytest.importorskip("MDAnalysis")

pytestmark = requires_tool


def universe(path, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return mda.Universe(str(path), **kwargs)


def column(mol, key):
    return [a[key] for a in mol["atoms"]]


def positions(mol):
    return np.array(column(mol, "position"), dtype=np.float64)


def cell_of(rows):
    """Lengths and angles (degrees) of a cell given by its row vectors."""
    a, b, c = (np.array(r, dtype=np.float64) for r in rows)

    def angle(u, v):
        return math.degrees(math.acos(np.dot(u, v) / (np.linalg.norm(u) * np.linalg.norm(v))))

    return [np.linalg.norm(a), np.linalg.norm(b), np.linalg.norm(c), angle(b, c), angle(a, c), angle(a, b)]


def bond_set(pairs):
    return {tuple(sorted(p)) for p in pairs}


# ---- PDB ----

PDB_FILES = ["adk_open.pdb", "4E43.pdb", "1hvr.pdb", "conect_parsing.pdb", "elements.pdb", "charges.pdb",
             "5a7u.pdb", "CONECT2TER.pdb", "5digitResid.pdb"]


def formal_charge_value(text):
    if text is None:
        return 0
    sign = -1 if text.endswith("-") else 1
    digits = text.strip("+-")
    return sign * int(digits or 1)


@pytest.mark.parametrize("name", PDB_FILES)
def test_pdb_matches_mdanalysis(name):
    path = mda_file(name)
    # conect_parsing.pdb has CONECT serials of five digits without separating blanks.
    ours = run("read", path, *(["--non-standard-conect"] if name == "conect_parsing.pdb" else []))
    u = universe(path)
    atoms = u.atoms
    # Only the first alternate location of an atom is kept.
    if hasattr(atoms, "altLocs"):
        atoms = atoms[np.isin(atoms.altLocs, ["", "A"])]
    assert len(ours["atoms"]) == len(atoms)
    assert column(ours, "name") == list(atoms.names)
    # Residue names are columns 18-21, so CHARMM's TIP3 is read whole.
    assert column(ours, "resname") == [r if r else "MOL" for r in atoms.resnames]
    np.testing.assert_allclose(positions(ours), atoms.positions, atol=1e-3)
    if name != "5digitResid.pdb":  # residue numbers wider than the columns are read differently
        assert column(ours, "resid") == list(atoms.resids)
    assert column(ours, "chain") == [c if c.strip() else " " for c in atoms.chainIDs]  # blank stays blank
    # Without occupancy and temperature-factor columns the defaults differ (1.0 here, 0.0 there).
    lines = [l for l in path.read_text().splitlines() if l.startswith(("ATOM", "HETATM"))]
    if all(len(l) >= 66 for l in lines):
        assert [a["details"]["occupancy"] for a in ours["atoms"]] == pytest.approx(list(atoms.occupancies))
        assert [a["details"]["b_factor"] for a in ours["atoms"]] == pytest.approx(list(atoms.tempfactors))
    if hasattr(atoms, "elements"):
        for ours_el, theirs in zip(column(ours, "element"), atoms.elements):
            if theirs:
                assert ours_el.upper() == theirs.upper()
    if hasattr(atoms, "formalcharges"):
        assert [formal_charge_value(a["details"]["formal_charge"]) for a in ours["atoms"]] == list(
            atoms.formalcharges)
    if hasattr(u, "bonds") and len(u.bonds) and len(atoms) == len(u.atoms):
        assert bond_set(ours["bonds"]) == bond_set(u.bonds.indices.tolist())


def test_pdb_conect_switches():
    path = mda_file("4E43.pdb")
    assert run("read", path)["bonds"]
    assert run("read", path, "--ignore-conect")["bonds"] == []


def test_pdbqt_reads_first_model_without_bonds():
    path = mda_file("pdbqt_inputpdbqt.pdbqt")
    ours = run("read", path)
    u = universe(path)
    assert column(ours, "name") == list(u.atoms.names)
    np.testing.assert_allclose(positions(ours), u.atoms.positions, atol=1e-3)
    assert ours["bonds"] == [] and ours["ter_after"] == []


# ---- GRO ----

@pytest.mark.parametrize("name", ["adk_oplsaa.gro", "two_water_gro.gro", "two_water_gro_widebox.gro",
                                  "grovels.gro", "sameresid_diffresname.gro", "residwrap.gro",
                                  "dppc_vesicle_hg.gro", "make_whole.gro"])
def test_gro_matches_mdanalysis(name):
    path = mda_file(name)
    ours = run("read", path)
    u = universe(path)
    assert column(ours, "name") == list(u.atoms.names)
    assert column(ours, "resname") == list(u.atoms.resnames)
    if name != "residwrap.gro":  # MDAnalysis unwraps residue numbers past 99999
        assert column(ours, "resid") == list(u.atoms.resids)
    np.testing.assert_allclose(positions(ours), u.atoms.positions, atol=1e-3)
    if u.dimensions is not None:
        assert ours["box"] is not None
        np.testing.assert_allclose(cell_of(ours["box"]), u.dimensions, rtol=1e-5, atol=1e-3)


@pytest.mark.parametrize("ndec", [4, 5])
def test_gro_with_more_decimals_matches_mdanalysis(tmp_path, ndec):
    """ParmEd writes GRO files with 4 or 5 decimals (wider coordinate fields): read by their columns."""
    parmed = pytest.importorskip("parmed")
    out = tmp_path / f"vesicle{ndec}.gro"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        parmed.gromacs.GromacsGroFile.write(parmed.load_file(str(mda_file("dppc_vesicle_hg.gro"))), str(out),
                                            precision=ndec)
    line = out.read_text().splitlines()[2]  # positions and velocities, fields of ndec + 5 and ndec + 6
    first = line.index(".", 20)
    assert line.index(".", first + 1) - first == ndec + 5
    ours = run("read", out)
    u = universe(out)
    assert column(ours, "name") == list(u.atoms.names)
    np.testing.assert_allclose(positions(ours), u.atoms.positions, atol=10 ** -ndec * 10)
    np.testing.assert_allclose(cell_of(ours["box"]), u.dimensions, rtol=1e-5)


def test_gro_without_names_and_empty_atom_reads_or_fails_cleanly():
    ours = run("read", mda_file("two_water_gro_nonames.gro"))
    assert len(ours["atoms"]) == 6
    err = run_error("system", mda_file("missing_atomname.gro"))
    assert err["kind"] == "Parse"


# ---- PQR ----

def test_pqr_matches_mdanalysis():
    path = mda_file("adk_open.pqr")
    ours = run("read", path)
    u = universe(path)
    assert column(ours, "name") == list(u.atoms.names)
    assert column(ours, "resname") == list(u.atoms.resnames)
    assert column(ours, "resid") == list(u.atoms.resids)
    np.testing.assert_allclose(column(ours, "charge"), u.atoms.charges, atol=1e-6)
    np.testing.assert_allclose([a["details"]["radius"] for a in ours["atoms"]], u.atoms.radii, atol=1e-6)
    np.testing.assert_allclose(positions(ours), u.atoms.positions, atol=1e-3)


def test_pqr_with_insertion_codes_reads_and_writes_them(tmp_path):
    """PDB2PQR glues insertion codes to the residue number (1A2C: "SER    36A"): read as MDAnalysis
    reads them, and written back so that MDAnalysis finds the same residues."""
    path = mda_file("1A2C.pqr")
    ours = run("read", path)
    u = universe(path)
    assert column(ours, "resid") == list(u.atoms.resids)
    assert [(a["details"]["insertion_code"] or "").strip() for a in ours["atoms"]] == list(u.atoms.icodes)
    assert sum(bool(c) for c in u.atoms.icodes) > 100
    np.testing.assert_allclose(positions(ours), u.atoms.positions, atol=1e-3)
    out = tmp_path / "out.pqr"
    run("write", path, out)
    back = universe(out)
    assert list(back.atoms.resids) == list(u.atoms.resids) and list(back.atoms.icodes) == list(u.atoms.icodes)
    assert len(back.residues) == len(u.residues)


# ---- CRD ----

def test_crd_matches_mdanalysis():
    path = mda_file("adk_open.crd")
    ours = run("read", path)
    u = universe(path)
    assert column(ours, "name") == list(u.atoms.names)
    assert column(ours, "resname") == list(u.atoms.resnames)
    assert column(ours, "resid") == list(u.atoms.resids)
    assert column(ours, "segid") == list(u.atoms.segids)
    np.testing.assert_allclose(positions(ours), u.atoms.positions, atol=1e-4)


# ---- XYZ and Tinker XYZ ----

@pytest.mark.parametrize("name", ["mini.xyz", "2r9r-1b.xyz"])
def test_xyz_reads_the_first_frame(name):
    # A trajectory of several frames is read as its first frame, as MDAnalysis takes its topology.
    path = mda_file(name)
    ours = run("read", path)
    u = universe(path)
    assert len(ours["atoms"]) == len(u.atoms)
    assert column(ours, "name") == list(u.atoms.names)
    np.testing.assert_allclose(positions(ours), u.atoms.positions, atol=1e-4)


@pytest.mark.parametrize("name,fmt", [("coordinates/test.txyz", None), ("coordinates/test.arc", "tinker"),
                                      ("coordinates/test.arc", None), ("coordinates/new_hexane.arc", None)])
def test_tinker_xyz_matches_mdanalysis(name, fmt):
    # Names, coordinates and the bonds of the connectivity columns; the box line of an ARC file is
    # its cell, not an atom.
    path = mda_file(name)
    ours = run("read", path, *(["--format", fmt] if fmt else []))
    u = universe(path, format="TXYZ", topology_format="TXYZ")
    assert column(ours, "name") == list(u.atoms.names)
    np.testing.assert_allclose(positions(ours), u.atoms.positions, atol=1e-4)
    assert sorted(map(tuple, ours["bonds"])) == sorted(tuple(sorted(b)) for b in u.bonds.indices.tolist())
    assert len(ours["bonds"]) > 0
    if u.dimensions is None:
        assert ours["box"] is None
    else:
        np.testing.assert_allclose(np.diag(ours["box"]), u.dimensions[:3], atol=1e-4)


def test_tinker_arc_is_taken_by_name_and_a_line_that_is_not_utf8_is_named(tmp_path):
    # The structure template reads an ARC file by its extension, as MDAnalysis does; a Latin-1 byte
    # in an atom line is named with the file and the line, as one in the title is.
    import quor_py

    arc = mda_file("coordinates/new_hexane.arc")
    n = len(universe(arc, format="TXYZ", topology_format="TXYZ").atoms)
    quor_py.PyStructureWriter.open(str(arc), n)
    lines = open(arc, "rb").read().split(b"\n")
    lines[3] = lines[3].replace(b" CH2 ", b" CH\xe9 ", 1)
    assert b"\xe9" in lines[3]
    for fmt in ("arc", "txyz"):
        bad = tmp_path / f"latin.{fmt}"
        bad.write_bytes(b"\n".join(lines))
        with pytest.raises(RuntimeError, match=f"^io error: {re.escape(str(bad))} line 4: .*UTF-8"):
            quor_py.PyStructureWriter.open(str(bad), n)


# ---- writers, read back by us and by MDAnalysis ----

@pytest.mark.parametrize("fmt,ext", [("pdb", "pdb"), ("pdb-strict", "pdb"), ("gro", "gro"), ("pqr", "pqr"),
                                     ("crd", "crd"), ("xyz", "xyz")])
def test_writer_round_trip_through_mdanalysis(tmp_path, fmt, ext):
    source = mda_file("adk_open.pdb")
    original = run("read", source)
    out = tmp_path / f"out.{ext}"
    result = run("write", source, out, "--format", fmt, "--add-box-sides", "--box-lengths", "70 80 90")
    assert result == {"path": str(out), "format": fmt, "fallback_applied": False}

    ours = run("read", out)
    assert len(ours["atoms"]) == len(original["atoms"])
    decimals = {"gro": 2e-3 * 10, "pdb": 1e-3, "pdb-strict": 1e-3, "pqr": 1e-3, "crd": 1e-6, "xyz": 1e-5}[fmt]
    np.testing.assert_allclose(positions(ours), positions(original), atol=decimals)
    if fmt != "xyz":
        assert column(ours, "name") == column(original, "name")
        assert column(ours, "resname") == column(original, "resname")
        assert column(ours, "resid") == column(original, "resid")

    u = universe(out)
    assert len(u.atoms) == len(original["atoms"])
    np.testing.assert_allclose(u.atoms.positions, positions(original), atol=decimals)
    if fmt == "xyz":
        assert list(u.atoms.names) == column(original, "element")
    else:
        assert list(u.atoms.names) == column(original, "name")
        assert list(u.atoms.resnames) == column(original, "resname")
        assert list(u.atoms.resids) == column(original, "resid")
    if fmt in ("pdb", "pdb-strict", "gro"):
        # The source's CRYST1 cell goes with its atoms; box lengths are for records without one.
        np.testing.assert_allclose(u.dimensions, universe(source).dimensions, atol=2e-3)
    if fmt in ("pdb", "pdb-strict"):
        assert list(u.atoms.segids) == column(original, "segid")
        assert [c or " " for c in u.atoms.chainIDs] == column(original, "chain")


def test_pqr_writer_keeps_charges_radii_and_chains(tmp_path):
    source = mda_file("adk_open.pqr")
    original = run("read", source)
    out = tmp_path / "out.pqr"
    run("write", source, out)
    u = universe(out)
    np.testing.assert_allclose(u.atoms.charges, column(original, "charge"), atol=5e-3)
    np.testing.assert_allclose(u.atoms.radii, [a["details"]["radius"] for a in original["atoms"]], atol=5e-3)
    assert list(u.atoms.resnames) == column(original, "resname")
    assert list(u.atoms.segids) == column(original, "chain")  # MDAnalysis keeps PQR chains as segments


def test_pdb_writer_conect_and_ter_round_trip(tmp_path):
    source = mda_file("4E43.pdb")
    original = run("read", source)
    out = tmp_path / "out.pdb"
    run("write", source, out, "--conect")
    ours = run("read", out)
    assert bond_set(ours["bonds"]) == bond_set(original["bonds"])
    assert ours["ter_after"] == original["ter_after"]
    u = universe(out)
    assert bond_set(u.bonds.indices.tolist()) == bond_set(original["bonds"])


def test_gromos96_round_trip(tmp_path):
    source = mda_file("adk_oplsaa.gro")
    original = run("read", source)
    out = tmp_path / "out.g96"
    assert run("write", source, out)["format"] == "g96"
    ours = run("read", out)
    assert column(ours, "name") == column(original, "name")
    assert column(ours, "resid") == column(original, "resid")
    np.testing.assert_allclose(positions(ours), positions(original), atol=1e-5)
    np.testing.assert_allclose(ours["box"], original["box"], atol=1e-4)
    # A title in another encoding (gmx trjconv writes such titles) is free text, read past.
    text = out.read_bytes().split(b"\n")
    assert text[0] == b"TITLE"
    text[1] = b"prot\xe9ine \x0c\xc1\x04\x8d t=   0.00000"
    out.write_bytes(b"\n".join(text))
    np.testing.assert_allclose(positions(run("read", out)), positions(original), atol=1e-5)


def test_pdb_that_does_not_fit_falls_back_to_mmcif(tmp_path):
    # residwrap.gro carries residue numbers beyond the four PDB columns.
    source = mda_file("residwrap.gro")
    original = run("read", source)
    assert max(column(original, "resid")) > 9999
    out = tmp_path / "wide.pdb"
    result = run("write", source, out)
    assert result == {"path": str(tmp_path / "wide.cif"), "format": "mmcif", "fallback_applied": True}
    assert not out.exists()
    assert column(run("read", tmp_path / "wide.cif"), "resid") == column(original, "resid")
    # Read on past the wrap, its residues reach 100,000: five hexadecimal digits, one more than the
    # columns hold, so hexadecimal numbering falls back too.
    assert max(column(original, "resid")) > 0xFFFF
    hexed = run("write", source, out, "--hex")
    assert hexed["fallback_applied"] is True and not out.exists()


# ---- malformed input ----

@pytest.mark.parametrize("name,text,kind", [
    ("empty.pdb", b"", "Parse"),
    ("trunc.pdb", b"ATOM      1  N   ALA A   1      11.1", "Parse"),
    ("latin1.pdb", b"ATOM      1  N\xe9  ALA A   1       1.000   2.000   3.000\n", "Io"),
    ("empty.gro", b"", "Parse"),
    ("bad.gro", b"t\n1\n    1SOL     OW    1   0.1x6   1.000  -0.500\n1 1 1\n", "Parse"),
    ("binary.gro", b"t\n1\n    1SOL     O\xff    1   0.126   1.000  -0.500\n1 1 1\n", "Parse"),
    ("empty.pqr", b"", "Parse"),
    ("empty.crd", b"", "Parse"),
    ("empty.xyz", b"", "Parse"),
    ("empty.txyz", b"", "Parse"),
    ("empty.g96", b"", "Parse"),
    ("huge.txyz", b"99999999999999\n1 C 0 0 0\n", "Parse"),
])
def test_malformed_files_give_clear_errors(tmp_path, name, text, kind):
    path = tmp_path / name
    path.write_bytes(text)
    err = run_error("read", path)
    assert err["kind"] == kind
    assert err["message"]


def test_absurd_gro_atom_count_is_a_file_cut_short(tmp_path):
    path = tmp_path / "huge.gro"
    path.write_bytes(b"t\n99999999999999\n    1SOL     OW    1   0.126   1.000  -0.500\n")
    assert run_error("read", path)["text"] == f"parse error: {path}: GRO file ends after 1 of 99999999999999 atom lines"
    assert run_error("system", path)["text"] == f"parse error: {path}: GRO atom line too short"
