"""Number fields past their width, fields left blank, and damaged frames, as other programs write
them: residue numbers in hybrid-36 (gemmi), CRYST1 records cut short, frames of one chunk with and
without a cell, PDBQT charges, PQR past 9,999 residues, multi-frame XYZ and Tinker files short of an
atom line, and the errors that name the file, the line and the field."""

from __future__ import annotations

import bz2
import gzip
import shutil
import warnings

import numpy as np
import pytest
import quor_py

from structtool import mda_data_dir, requires_tool, run, run_error, universe

pytestmark = requires_tool

ATOM = "ATOM      1  CA  ALA A   1       1.000   2.000   3.000  1.00  0.00           C\n"


def waters_pdb_by_gemmi(path, n):
    """n waters written by gemmi, which spells residue numbers past 9,999 in hybrid-36."""
    gemmi = pytest.importorskip("gemmi")
    st = gemmi.Structure()
    st.cell = gemmi.UnitCell(70, 70, 70, 90, 90, 90)
    model, chain = gemmi.Model("1"), gemmi.Chain("W")
    for i in range(n):
        r = gemmi.Residue()
        r.name, r.seqid = "HOH", gemmi.SeqId(i + 1, " ")
        for k, (name, element) in enumerate([("O", "O"), ("H1", "H"), ("H2", "H")]):
            a = gemmi.Atom()
            a.name, a.element = name, gemmi.Element(element)
            a.pos = gemmi.Position((i % 30) * 2.0 + k * 0.5, (i // 30 % 30) * 2.0, (i // 900) * 2.0)
            r.add_atom(a)
        chain.add_residue(r)
    model.add_chain(chain)
    st.add_model(model)
    st.setup_entities()
    st.write_pdb(str(path))
    return gemmi.read_structure(str(path))


def test_hybrid36_residue_numbers_written_by_gemmi(tmp_path):
    # 12,000 waters: 9999 is followed by A000, A001, ... Each keeps its residue, as gemmi and MDTraj
    # read them back (a fused residue would take every atom from A000 on).
    md = pytest.importorskip("mdtraj")
    path = tmp_path / "w.pdb"
    st = waters_pdb_by_gemmi(path, 12000)
    table = quor_py.PySystem.from_file(str(path)).atom_table()
    resids = [int(r) for r in table["resid"]]
    assert resids == [r.seqid.num for r in st[0]["W"] for _ in r]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert resids == [a.residue.resSeq for a in md.load_pdb(str(path)).topology.atoms]
    assert len(set(resids)) == 12000


CUT_CRYST1 = [
    "CRYST1\n",
    "CRYST1" + " " * 60 + "\n",
    "CRYST1   70.000   70.000   70.000\n",
    "CRYST1   70.000   70.000   70.000  90.00  90.00\n",
    "CRYST1   70.000" + " " * 18 + "  90.00  90.00  90.00 P 1           1\n",
]


@pytest.mark.parametrize("record", CUT_CRYST1, ids=range(len(CUT_CRYST1)))
def test_cut_cryst1_is_no_cell_in_every_route(tmp_path, record):
    # MDAnalysis reads no cell from a record with a field blank or missing; so does every reader here.
    path = tmp_path / "c.pdb"
    path.write_text(record + ATOM + "END\n")
    assert universe(path).dimensions is None
    assert run("read", path)["box"] is None
    system = quor_py.PySystem.from_file(str(path))
    assert quor_py.open_trajectory_auto(str(path), system).read_chunk()["box"] is None


def test_cryst1_shorter_than_its_columns_reads_as_mdanalysis_reads_it():
    # MDAnalysisTests's test_topology.pdb: a CRYST1 of 52 columns, every field there.
    path = mda_data_dir() / "coordinates" / "test_topology.pdb"
    ref = universe(path).dimensions
    system = quor_py.PySystem.from_file(str(path))
    chunk = quor_py.open_trajectory_auto(str(path), system).read_chunk()
    m = chunk["box_matrix"][0]
    lengths = np.linalg.norm(m, axis=1)
    angles = [np.degrees(np.arccos(np.dot(m[j], m[k]) / (lengths[j] * lengths[k]))) for j, k in ((1, 2), (0, 2), (0, 1))]
    np.testing.assert_allclose(np.concatenate([lengths, angles]), ref, atol=1e-3)


BOXES = [[30, 30, 30], None, [31, 32, 33]]


def frames_with_and_without_box(tmp_path, fmt):
    """Three frames of three atoms, the second without a cell: written by MDAnalysis (xtc, trr,
    dcd; a zero cell there), or as GROMACS writes GRO frames (a zero box line) and PDB models (each
    its own CRYST1 record, the model without a cell first)."""
    path = tmp_path / f"t.{fmt}"
    xyz = [np.arange(9, dtype=np.float32).reshape(3, 3) + k for k in range(3)]
    if fmt == "gro":
        text = ""
        for k, box in enumerate(BOXES):
            text += "t\n    3\n" + "".join(f"    1SOL{n:>7}{i + 1:5d}" + "".join(f"{v / 10:8.3f}" for v in xyz[k][i]) + "\n"
                                        for i, n in enumerate(["O", "H1", "H2"]))
            text += "".join(f"{(v if box else 0) / 10:10.5f}" for v in (box or [0, 0, 0])) + "\n"
        path.write_text(text)
        return path, BOXES
    if fmt == "pdb":
        order = [BOXES[1], BOXES[0], BOXES[2]]
        text = ""
        for k, box in enumerate(order):
            text += f"MODEL     {k + 1:4d}\n"
            if box:
                text += "CRYST1" + "".join(f"{v:9.3f}" for v in box) + "  90.00  90.00  90.00 P 1           1\n"
            text += "".join(f"ATOM  {i + 1:5d}  {n:<3} SOL A   1    " + "".join(f"{v:8.3f}" for v in xyz[k][i]) + "\n"
                            for i, n in enumerate(["O", "H1", "H2"]))
            text += "ENDMDL\n"
        path.write_text(text)
        return path, order
    mda = pytest.importorskip("MDAnalysis")
    u = mda.Universe.empty(3, trajectory=True)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with mda.Writer(str(path), n_atoms=3) as w:
            for k, box in enumerate(BOXES):
                u.atoms.positions = xyz[k]
                u.dimensions = box + [90, 90, 90] if box else None
                w.write(u.atoms)
    if fmt == "dcd":
        ref = [ts.dimensions[:3] if ts.dimensions is not None else None for ts in universe(path).trajectory]
    else:
        # MDTraj reads the boxes back (MDAnalysis's XTC reader repeats the first after a zero one).
        md = pytest.importorskip("mdtraj")
        opener = md.formats.XTCTrajectoryFile if fmt == "xtc" else md.formats.TRRTrajectoryFile
        with opener(str(path)) as f:
            ref = [np.diag(m) * 10 for m in f.read()[3]]
    return path, [list(d) if d is not None and np.any(d) else None for d in ref]


@pytest.mark.parametrize("fmt", ["pdb", "xtc", "trr", "dcd", "gro"])
def test_each_frame_of_a_chunk_keeps_its_box(tmp_path, fmt):
    # Read in one chunk, the frames with a cell keep it and the one without reads NaN; frame by
    # frame the same boxes come (for xtc, trr and dcd as MDTraj and MDAnalysis read them back).
    path, boxes = frames_with_and_without_box(tmp_path, fmt)
    gro = tmp_path / "s.gro"
    gro.write_text("s\n    3\n    1SOL      O    1   0.000   0.100   0.200\n"
                   "    1SOL     H1    2   0.300   0.400   0.500\n    1SOL     H2    3   0.600   0.700   0.800\n"
                   "   1.0   1.0   1.0\n")
    system = quor_py.PySystem.from_file(str(gro))
    chunk = quor_py.open_trajectory_auto(str(path), system).read_chunk(max_frames=10)
    single = quor_py.open_trajectory_auto(str(path), system)
    assert chunk["coords"].shape[0] == 3
    for k, box in enumerate(boxes):
        one = single.read_chunk(max_frames=1)["box"]
        if box is None:
            assert np.isnan(chunk["box"][k]).all() and one is None
        else:
            np.testing.assert_allclose(chunk["box"][k], box, atol=1e-3)
            np.testing.assert_allclose(one[0], box, atol=1e-3)


def test_pdbqt_charges_of_another_writer(tmp_path):
    # MDAnalysisTests's tyrosol.pdbqt (Open Babel's layout): the charges, as MDAnalysis reads
    # them, and no segments made of their digits.
    path = tmp_path / "tyrosol.pdbqt"
    path.write_bytes(bz2.open(mda_data_dir() / "tyrosol.pdbqt.bz2").read())
    u = universe(path)
    atoms = run("read", path, "--format", "pdbqt")["atoms"]
    np.testing.assert_allclose([a["charge"] for a in atoms], u.atoms.charges, atol=1e-4)
    assert {a["segid"] for a in atoms} == {""}
    # The system carries them too.
    table = quor_py.PySystem.from_file(str(path)).atom_table()
    assert len(table["name"]) == len(u.atoms)


def test_pqr_past_9999_residues_read_back_by_mdanalysis(tmp_path):
    # 12,000 waters written as PQR: every residue keeps its number, as MDAnalysis reads PQR by
    # white space.
    lines = ["w", f"{36000:5d}"]
    for i in range(36000):
        r = i // 3 + 1
        lines.append(f"{r % 100000:5d}{'SOL':<5}{['OW', 'HW1', 'HW2'][i % 3]:>5}{(i + 1) % 100000:5d}"
                     f"{(i % 90) * 0.1:8.3f}{(i // 90 % 90) * 0.1:8.3f}{(i // 8100) * 0.1:8.3f}")
    lines.append("   9.00000   9.00000   9.00000")
    gro = tmp_path / "w.gro"
    gro.write_text("\n".join(lines) + "\n")
    out = tmp_path / "w.pqr"
    run("write", gro, out)
    u = universe(out)
    assert len(u.residues) == 12000
    assert u.atoms.resids[-1] == 12000


def damaged_xyz(tmp_path):
    """Two frames of three atoms; the first lacks its last atom line."""
    path = tmp_path / "d.xyz"
    path.write_text("3\nframe 1\nO 0 0 0\nH 0 0 1\n3\nframe 2\nO 0 0 0\nH 0 0 1\nH 0 1 0\n")
    return path


def damaged_arc(tmp_path):
    """A Tinker archive without bond columns, its first frame short of an atom line."""
    path = tmp_path / "d.arc"
    path.write_text("3 water\n 39.8 39.8 39.8 90.0 90.0 90.0\n1 O 0.0 0.0 0.1 1\n2 H 0.0 0.7 -0.4 2\n"
                    "3 water\n 39.8 39.8 39.8 90.0 90.0 90.0\n1 O 0.0 0.0 0.1 1\n2 H 0.0 0.7 -0.4 2\n"
                    "3 H 0.0 -0.7 -0.4 2\n")
    return path


@pytest.mark.parametrize("make, fmt, peer_format, line, found", [
    (damaged_xyz, "xyz", "XYZ", 5, "count line '3' after 2 of the 3 atoms"),
    (damaged_arc, "tinker", "TXYZ", 5, "line '3 water' after 2 of the 3 atoms"),
])
def test_damaged_multi_frame_files_are_refused_naming_the_line(tmp_path, make, fmt, peer_format, line, found):
    # MDAnalysis refuses both; here the message names the file, the line and what it found there.
    path = make(tmp_path)
    with pytest.raises(Exception):
        u = universe(path, format=peer_format, topology_format=peer_format)
        for _ in u.trajectory:
            pass
    err = run_error("read", path, "--format", fmt)
    assert err["kind"] == "Parse" and err["message"].startswith(f"{path} line {line}: {found}"), err


def test_reader_errors_name_the_file_line_and_field(tmp_path):
    # A PDB coordinate, a CRYST1 field, a PQR charge, a Tinker coordinate: file, line, field, text.
    pdb = tmp_path / "x.pdb"
    pdb.write_text(ATOM + ATOM.replace("   2.000", "   2.0x0"))
    cryst = tmp_path / "c.pdb"
    cryst.write_text("CRYST1   70.000   7x.000   70.000  90.00  90.00  90.00 P 1           1\n" + ATOM)
    pqr = tmp_path / "q.pqr"
    pqr.write_text("ATOM 1 N ALA 1 0 0 0 0.5 1.5\nATOM 2 N ALA 1 0 0 0 q 1.5\n")
    txyz = tmp_path / "t.txyz"
    txyz.write_text("2\n1 C 0 0 0 1\n2 C 0 z 0 1\n")
    for path, fmt, message in [(pdb, "pdb", "line 2: invalid y '2.0x0'"),
                               (cryst, "pdb", "line 1: invalid CRYST1 b field '7x.000'"),
                               (pqr, "pqr", "line 2: invalid pqr charge 'q'"),
                               (txyz, "tinker", "line 3: invalid tinker y 'z'")]:
        assert run_error("read", path, "--format", fmt)["message"] == f"{path} {message}"
    with pytest.raises(RuntimeError, match=f"^parse error: {cryst} line 1: invalid CRYST1 b field '7x.000'$"):
        quor_py.PySystem.from_file(str(cryst))
    one = tmp_path / "one.pdb"
    one.write_text(ATOM)
    with pytest.raises(RuntimeError, match=f"{cryst} line 1: invalid CRYST1 b field '7x.000'$"):
        quor_py.open_trajectory_auto(str(cryst), quor_py.PySystem.from_file(str(one)))


def test_stripped_prmtop_and_amber_extensions(tmp_path):
    # ParmEd's strip(":WAT") of MDAnalysisTests's solvated PRM7 keeps 14 Lennard-Jones types for
    # the 12 its 220 atoms use: read whole, with each atom's radius as ParmEd gives it, under
    # AMBER's own .parm7 extension; gzip-compressed it reads the same, as ParmEd reads it.
    parmed = pytest.importorskip("parmed")
    from MDAnalysisTests.datafiles import PRM7

    p = parmed.load_file(PRM7)
    p.strip(":WAT")
    path = tmp_path / "dry.parm7"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        p.save(str(path), format="amber")
    q = parmed.load_file(str(path))
    assert q.ptr("ntypes") == 14 and len({a.nb_idx for a in q.atoms}) == 12
    table = quor_py.PySystem.from_file(str(path)).atom_table()
    assert len(table["name"]) == 220 == len(q.atoms)
    np.testing.assert_allclose(table["vdw_radius"], [a.rmin for a in q.atoms], atol=1e-5)
    packed = tmp_path / "dry.prmtop"
    with open(path, "rb") as src, gzip.open(packed, "wb") as dst:
        shutil.copyfileobj(src, dst)
    np.testing.assert_array_equal(quor_py.PySystem.from_file(str(packed)).atom_table()["vdw_radius"],
                                  table["vdw_radius"])
    # A PDB entry under the wwPDB's .ent extension.
    ent = tmp_path / "x.ent"
    ent.write_text(ATOM)
    assert quor_py.PySystem.from_file(str(ent)).n_atoms() == 1
