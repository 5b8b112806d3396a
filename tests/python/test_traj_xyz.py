"""Multi-frame XYZ trajectory reader against MDAnalysis on real files and on a file MDAnalysis wrote."""

import numpy as np
import pytest

import trajtool as tt

REAL_FILES = ["coordinates/test.xyz", "2r9r-1b.xyz", "mini.xyz", "five.xyz"]


@pytest.mark.parametrize("name", REAL_FILES)
@pytest.mark.parametrize("chunk", [1, 4, 64])
def test_real_files_match_mdanalysis(tmp_path, name, chunk):
    path = tt.mdanalysis_data(name)
    ref = tt.mdanalysis_frames(path, "xyz")
    got = tt.dump("xyz", path, tmp_path / "d.bin", chunk=chunk)
    assert got.n_frames == len(ref["coords"])
    np.testing.assert_array_equal(got.coords, ref["coords"])
    assert (got.box_kind == 0).all() and np.isnan(got.time).all()


def test_skip_and_selected_reads(tmp_path):
    path = tt.mdanalysis_data("2r9r-1b.xyz")
    ref = tt.mdanalysis_frames(path, "xyz")
    skipped = tt.dump("xyz", path, tmp_path / "s.bin", skip=6, chunk=3)
    np.testing.assert_array_equal(skipped.coords, ref["coords"][6:])
    picks = [1283, 0, 640, 640]
    for chunk in (1, 3):
        sel = tt.dump("xyz", path, tmp_path / "p.bin", select=picks, chunk=chunk, skip=1)
        np.testing.assert_array_equal(sel.coords, ref["coords"][1:, picks])
    assert tt.dump("xyz", path, tmp_path / "e.bin", skip=100).n_frames == 0


@pytest.mark.filterwarnings("ignore::UserWarning")
def test_mdanalysis_written_file(tmp_path):
    mda = pytest.importorskip("MDAnalysis")
    u = mda.Universe(str(tt.mdanalysis_data("cobrotoxin.pdb")), str(tt.mdanalysis_data("cobrotoxin.xtc")))
    out = tmp_path / "cobro.xyz"
    with mda.Writer(str(out)) as w:
        for _ in u.trajectory:
            w.write(u.atoms)
    got = tt.dump("xyz", out, tmp_path / "d.bin", chunk=2)
    assert got.n_frames == 3 and got.n_atoms == u.atoms.n_atoms
    np.testing.assert_array_equal(got.coords, tt.mdanalysis_frames(out, "xyz")["coords"])
    np.testing.assert_allclose(got.coords, tt.mdanalysis_frames(tt.mdanalysis_data("cobrotoxin.xtc"), "xtc")["coords"],
                               atol=1e-4)


def test_truncated_file_names_the_missing_line(tmp_path):
    lines = tt.mdanalysis_data("coordinates/test.xyz").read_text().rstrip("\n").splitlines(keepends=True)
    cut = tmp_path / "cut.xyz"
    cut.write_text("".join(lines[:-2]))  # the last frame loses its last two atom lines
    with pytest.raises(tt.ToolError, match=r"unexpected EOF reading atom coordinate line 4/5"):
        tt.dump("xyz", cut, tmp_path / "d.bin")
