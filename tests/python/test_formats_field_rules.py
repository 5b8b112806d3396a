"""One rule per field on every route that reads it: `PySystem.from_file` and
`open_trajectory_auto` take the same files the same way. A CRYST1 whose gamma spans no volume is
no cell (MDAnalysis's cell vectors are zero for it); the wwPDB's .ent and the older .brk are PDB
files; a GRO file whose title line is empty or blank (as ParmEd's 01.1water/conf.gro) reads as
gmx, MDAnalysis, MDTraj and ParmEd read it."""
import numpy as np
import pytest

import quor_py

ATOM = "ATOM      1  N   ALA A   1      11.104   6.134  -6.504  1.00  0.00           N\n"
WATER = ("    1SOL     OW    1   0.807   0.604   0.015\n"
         "    1SOL    HW1    2   0.791   0.507   0.009\n"
         "    1SOL    HW2    3   0.845   0.628  -0.069\n"
         "   1.86400   1.86400   1.86400\n")


def both_routes(path):
    """What each route reads: positions and the cell (None for no cell)."""
    system = quor_py.PySystem.from_file(str(path))
    chunk = quor_py.open_trajectory_auto(str(path), system).read_chunk(1)
    return system.positions0(), chunk


@pytest.mark.parametrize("gamma", ["0.00", "180.00"])
def test_a_cryst1_spanning_no_volume_is_no_cell_on_every_route(tmp_path, gamma):
    path = tmp_path / "flat.pdb"
    path.write_text(f"CRYST1   30.000   30.000   30.000  90.00  90.00{gamma:>7} P 1           1\n" + ATOM + "END\n")
    positions, chunk = both_routes(path)
    assert chunk["box"] is None or np.isnan(chunk["box"]).all()
    np.testing.assert_array_equal(chunk["coords"][0], positions)
    # The structure template route (the writers' topology) takes no cell from it either: its frames
    # written without a cell say so.
    out = tmp_path / "out.pdb"
    quor_py.PyStructureWriter.open(str(path), 1).write_structure(str(out), positions.astype(np.float32))
    assert "Unit cell missing" in out.read_text()
    mda = pytest.importorskip("MDAnalysis")
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(path))
    assert not np.any(u.trajectory.ts.triclinic_dimensions)


@pytest.mark.parametrize("extension", ["ent", "brk"])
def test_pdb_under_the_wwpdb_extensions_reads_on_every_route(tmp_path, extension):
    path = tmp_path / f"entry.{extension}"
    path.write_text("CRYST1   30.000   31.000   32.000  90.00  90.00  90.00 P 1           1\n" + ATOM + "END\n")
    positions, chunk = both_routes(path)
    np.testing.assert_array_equal(chunk["coords"][0], positions)
    np.testing.assert_allclose(chunk["box"][0], [30, 31, 32])
    assert quor_py.resolve_trajectory_format(str(path)) == "pdb"


@pytest.mark.parametrize("title", ["", "   ", "\t"])
def test_a_gro_title_line_that_is_empty_or_blank_reads_on_every_route(tmp_path, title):
    path = tmp_path / "conf.gro"
    path.write_text(f"{title}\n    3\n" + WATER)
    positions, chunk = both_routes(path)
    assert chunk["frames"] == 1
    np.testing.assert_array_equal(chunk["coords"][0], positions)
    np.testing.assert_allclose(positions[0], [8.07, 6.04, 0.15], atol=1e-5)
    np.testing.assert_allclose(chunk["box"][0], [18.64] * 3, rtol=1e-6)
    # Two frames, the second with a blank title too.
    path.write_text(f"{title}\n    3\n" + WATER + f"{title}\n    3\n" + WATER)
    assert quor_py.open_trajectory_auto(str(path), quor_py.PySystem.from_file(str(path))).read_chunk(5)["frames"] == 2
    mda = pytest.importorskip("MDAnalysis")
    np.testing.assert_allclose(mda.Universe(str(path)).atoms.positions, positions, atol=1e-5)


CIF = """data_test
#
loop_
_atom_site.group_PDB
_atom_site.id
_atom_site.type_symbol
_atom_site.label_atom_id
_atom_site.label_comp_id
_atom_site.label_asym_id
_atom_site.label_seq_id
_atom_site.Cartn_x
_atom_site.Cartn_y
_atom_site.Cartn_z
_atom_site.auth_seq_id
_atom_site.auth_asym_id
_atom_site.pdbx_PDB_model_num
ATOM 1 S SG CYS A 1 1.000 2.000 3.000 1 A 1{comment}
ATOM 2 S SG CYS A 2 2.000 2.000 3.000 2 A 1
ATOM 3 C CA CYS A 2 3.000 2.500 3.000 2 A 1
#
loop_
_struct_conn.id
_struct_conn.conn_type_id
_struct_conn.ptnr1_label_asym_id
_struct_conn.ptnr1_label_comp_id
_struct_conn.ptnr1_label_seq_id
_struct_conn.ptnr1_label_atom_id
_struct_conn.ptnr2_label_asym_id
_struct_conn.ptnr2_label_comp_id
_struct_conn.ptnr2_label_seq_id
_struct_conn.ptnr2_label_atom_id
disulf1 disulf A CYS 1 SG A CYS 2 {last}
#
"""


def template_copy(path, tmp_path):
    """The atoms and bonds the structure template reader takes from `path`, as a PDB copy."""
    out = tmp_path / "copy.pdb"
    quor_py.PyStructureWriter.open(str(path), 3).write_structure(str(out), np.zeros((3, 3), np.float32))
    return [line for line in out.read_text().splitlines() if line.startswith(("ATOM", "CONECT"))]


def test_an_mmcif_row_with_a_trailing_comment_reads_as_gemmi_reads_it(tmp_path):
    plain, commented = tmp_path / "plain.cif", tmp_path / "commented.cif"
    plain.write_text(CIF.format(comment="", last="SG"))
    commented.write_text(CIF.format(comment="  # the first cysteine", last="SG"))
    assert template_copy(commented, tmp_path) == template_copy(plain, tmp_path)
    assert sum(line.startswith("CONECT") for line in template_copy(plain, tmp_path)) == 2  # the disulfide
    gemmi = pytest.importorskip("gemmi")
    rows = gemmi.cif.read(str(commented)).sole_block().find("_atom_site.", ["Cartn_x", "Cartn_z"])
    assert [list(r) for r in rows] == [["1.000", "3.000"], ["2.000", "3.000"], ["3.000", "3.000"]]


def test_an_mmcif_struct_conn_row_missing_a_value_is_refused_as_gemmi_refuses_it(tmp_path):
    bad = tmp_path / "bad.cif"
    bad.write_text(CIF.format(comment="", last=""))
    with pytest.raises(RuntimeError, match=f"{bad}: pdbx _struct_conn loop ends inside a row \\(9 of 10 values\\)"):
        quor_py.PyStructureWriter.open(str(bad), 3)
    gemmi = pytest.importorskip("gemmi")
    with pytest.raises(Exception, match="Wrong number of values"):
        gemmi.cif.read(str(bad))
