"""Multi-model PDB/PDBQT trajectory reader against MDAnalysis on real files.

MDAnalysis applies one CRYST1 record to the whole file and ignores the 1 Å placeholder cell of
NMR entries; this reader gives each model its own CRYST1 record (before or after it) or the one in force. Boxes
are therefore compared with MDAnalysis only where the file has one real cell.
"""

import numpy as np
import pytest

import trajtool as tt

ALL_ATOMS_FILES = [
    ("nmr_neopetrosiamide.pdb", "pdb"),  # 24 NMR models
    ("cryst_then_model.pdb", "pdb"),
    ("model_then_cryst.pdb", "pdb"),
    ("RANDOM_WALK_TOPO.pdb", "pdb"),  # MDAnalysis' CRYST1 of zeros for no box
    ("pdbqt_inputpdbqt.pdbqt", "pdbqt"),  # charge and type columns after the coordinates
]


@pytest.mark.parametrize("name,fmt", ALL_ATOMS_FILES)
@pytest.mark.parametrize("chunk", [1, 5, 64])
def test_real_files_match_mdanalysis(tmp_path, name, fmt, chunk):
    path = tt.mdanalysis_data(name)
    ref = tt.mdanalysis_frames(path, fmt)
    got = tt.dump(fmt, path, tmp_path / "d.bin", chunk=chunk)
    assert got.n_frames == len(ref["coords"])
    np.testing.assert_array_equal(got.coords, ref["coords"])
    assert np.isnan(got.time).all()


def test_boxes_follow_the_cryst1_record_in_force(tmp_path):
    # Three models with CRYST1 records before MODEL 1, 2 and 3 (80, 70, 60 Å), and the same with
    # the records after each ENDMDL, where each record is the model's before it (MDAnalysis's
    # TestCrystModelOrder fixes 80, 70, 60 for both), in chunks of every size.
    for name in ("cryst_then_model.pdb", "model_then_cryst.pdb"):
        for chunk in (1, 3):
            got = tt.dump("pdb", tt.mdanalysis_data(name), tmp_path / "d.bin", chunk=chunk)
            assert list(got.box_kind) == [1, 1, 1], name
            np.testing.assert_allclose(got.dimensions()[:, 0], [80.0, 70.0, 60.0], atol=1e-4)
    # An NMR entry's CRYST1 1 1 1 90 90 90 is the format's placeholder for no unit cell, as
    # MDAnalysis reads it too.
    nmr = tt.dump("pdb", tt.mdanalysis_data("nmr_neopetrosiamide.pdb"), tmp_path / "d.bin")
    assert (nmr.box_kind == 0).all()
    import MDAnalysis as mda

    assert mda.Universe(str(tt.mdanalysis_data("nmr_neopetrosiamide.pdb"))).dimensions is None
    # So is the CRYST1 record of zero edges and angles that MDAnalysis writes without a box.
    walk = tt.dump("pdb", tt.mdanalysis_data("RANDOM_WALK_TOPO.pdb"), tmp_path / "d.bin")
    assert (walk.box_kind == 0).all()
    assert mda.Universe(str(tt.mdanalysis_data("RANDOM_WALK_TOPO.pdb"))).dimensions is None


@pytest.mark.filterwarnings("ignore::UserWarning")
def test_mdanalysis_written_multimodel_file(tmp_path):
    mda = pytest.importorskip("MDAnalysis")
    u = mda.Universe(str(tt.mdanalysis_data("cobrotoxin.pdb")), str(tt.mdanalysis_data("cobrotoxin.xtc")))
    out = tmp_path / "multi.pdb"
    with mda.Writer(str(out), multiframe=True) as w:
        for _ in u.trajectory:
            w.write(u.atoms)
    source = tt.mdanalysis_frames(tt.mdanalysis_data("cobrotoxin.xtc"), "xtc")
    for chunk in (1, 2, 64):
        got = tt.dump("pdb", out, tmp_path / "d.bin", chunk=chunk)
        assert got.n_frames == 3 and got.n_atoms == u.atoms.n_atoms
        np.testing.assert_allclose(got.coords, source["coords"], atol=0.0005 + 1e-5)
        # MDAnalysis writes one CRYST1 record, before the first model: it holds for every model.
        np.testing.assert_allclose(got.dimensions(), source["dimensions"][[0, 0, 0]], atol=1e-3)
    np.testing.assert_array_equal(got.coords, tt.mdanalysis_frames(out, "pdb")["coords"])


def test_skip_and_selected_reads(tmp_path):
    path = tt.mdanalysis_data("nmr_neopetrosiamide.pdb")
    ref = tt.mdanalysis_frames(path, "pdb")
    skipped = tt.dump("pdb", path, tmp_path / "s.bin", skip=20, chunk=3)
    np.testing.assert_array_equal(skipped.coords, ref["coords"][20:])
    picks = [391, 0, 17, 17]
    for chunk in (1, 7):
        sel = tt.dump("pdb", path, tmp_path / "p.bin", select=picks, chunk=chunk, skip=2)
        np.testing.assert_array_equal(sel.coords, ref["coords"][2:, picks])
    with pytest.raises(tt.ToolError, match="selection index 392 out of bounds for trajectory with 392 atoms"):
        tt.dump("pdb", path, tmp_path / "p.bin", select=[392])
    # Velocities wanted from a format that has none: the chunks simply carry none.
    plain = tt.dump("pdb", path, tmp_path / "v.bin", want="vel,force")
    assert np.isnan(plain.velocities).all() and np.isnan(plain.forces).all()


def test_models_with_different_atom_counts_are_rejected(tmp_path):
    text = tt.mdanalysis_data("nmr_neopetrosiamide.pdb").read_text().splitlines(keepends=True)
    # Drop the last atom record of the second model.
    starts = [i for i, line in enumerate(text) if line.startswith("MODEL")]
    second_end = max(i for i in range(starts[1], starts[2]) if text[i].startswith("ATOM"))
    bad = tmp_path / "bad.pdb"
    bad.write_text("".join(text[:second_end] + text[second_end + 1:]))
    with pytest.raises(tt.ToolError, match="frame 1 atom count mismatch in PDB/PDBQT"):
        tt.dump("pdb", bad, tmp_path / "d.bin")
