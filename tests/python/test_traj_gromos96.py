"""GROMOS96 trajectory reader and writer against GROMACS and MDAnalysis.

MDAnalysis has no GROMOS96 (.g96) reader: GROMACS converts a real trajectory to .g96 for the
reader, and converts what our writer wrote back to TRR for MDAnalysis. The GROMOS11 .trc files of
MDAnalysisTests carry "#" comment lines inside their blocks, which this format's reader treats as
data; with those lines removed, their frames are compared with MDAnalysis's TRC reader.
"""

import gzip

import numpy as np
import pytest

import trajtool as tt
from test_traj_gro import trjconv
from test_traj_xtc import gmx_check

POS_TOL = 1e-5 * 10 + 1e-4  # 9 decimals in nm, then single-precision rounding of values up to ~100 Å


@pytest.fixture(scope="module")
def adk_trr():
    return tt.mdanalysis_frames(tt.mdanalysis_data("adk_oplsaa.trr"), "trr", velocities=True)


@pytest.fixture(scope="module")
def adk_g96(tmp_path_factory):
    """adk_oplsaa.trr written as a 10-frame GROMOS96 trajectory (with velocities) by GROMACS."""
    out = tmp_path_factory.mktemp("g96") / "adk.g96"
    return trjconv(tt.mdanalysis_data("adk_oplsaa.trr"), out, tt.mdanalysis_data("adk_oplsaa.gro"))


def check_frames(got, ref, frames=slice(None), atoms=slice(None)):
    np.testing.assert_allclose(got.coords, ref["coords"][frames][:, atoms], atol=POS_TOL)
    np.testing.assert_allclose(got.dimensions(), ref["dimensions"][frames], rtol=1e-5, atol=1e-3)
    np.testing.assert_array_equal(got.time, ref["time"][frames].astype(np.float32))
    if got.velocities is not None:
        np.testing.assert_allclose(got.velocities, np.array(ref["velocities"])[frames][:, atoms], atol=1e-4)


@pytest.mark.parametrize("chunk", [1, 3, 64])
def test_gromacs_written_trajectory_matches_source(tmp_path, adk_g96, adk_trr, chunk):
    got = tt.dump("gromos96", adk_g96, tmp_path / "d.bin", chunk=chunk, want="box,time,vel")
    assert got.n_frames == 10 and got.n_atoms == 47681
    assert (got.box_kind == 2).all()  # the truncated-octahedron-like cell keeps its nine values
    check_frames(got, adk_trr)


def test_skip_selected_reads_and_want_flags(tmp_path, adk_g96, adk_trr):
    skipped = tt.dump("gromos96", adk_g96, tmp_path / "s.bin", skip=8, chunk=5, want="box,time,vel")
    check_frames(skipped, adk_trr, frames=slice(8, None))
    picks = [5, 47680, 5]
    sel = tt.dump("gromos96", adk_g96, tmp_path / "p.bin", select=picks, chunk=3, want="box,time,vel")
    check_frames(sel, adk_trr, atoms=picks)
    bare = tt.dump("gromos96", adk_g96, tmp_path / "n.bin", want="")
    assert bare.box is None and bare.time is None and bare.velocities is None


@pytest.mark.parametrize("name", ["gromos11_traj_vac_1.trc.gz", "gromos11_traj_solv.trc.gz"])
def test_gromos11_frames_without_comment_lines_match_mdanalysis(tmp_path, name):
    src = tt.mdanalysis_data(f"gromos11/{name}")
    text = gzip.decompress(src.read_bytes()).decode()
    plain = tmp_path / "plain.trc"
    plain.write_text("".join(line for line in text.splitlines(keepends=True) if not line.startswith("#")))
    ref = tt.mdanalysis_frames(src, "trc")
    got = tt.dump("gromos96", plain, tmp_path / "d.bin", chunk=2)
    assert got.n_frames == len(ref["coords"])
    np.testing.assert_allclose(got.coords, ref["coords"], atol=POS_TOL)
    np.testing.assert_array_equal(got.time, ref["time"].astype(np.float32))
    assert (got.box_kind == 0).all()  # GENBOX blocks are not read

    # With its comment lines the file is rejected, naming the line.
    raw = tmp_path / "raw.trc"
    raw.write_text(text)
    with pytest.raises(tt.ToolError, match=r"invalid Gromos96 (time|POSITIONRED line)"):
        tt.dump("gromos96", raw, tmp_path / "d.bin")


def test_writer_read_back_by_us_and_gromacs(tmp_path, adk_trr):
    out = tmp_path / "ours.g96"
    tt.convert("trr", tt.mdanalysis_data("adk_oplsaa.trr"), "gromos96", out, want="box,time,vel")
    ours = tt.dump("gromos96", out, tmp_path / "d.bin", want="box,time,vel")
    assert ours.n_frames == 10
    check_frames(ours, adk_trr)

    counts, text = gmx_check(out)
    assert counts["Coords"] == 10 and counts["Velocities"] == 10 and counts["Box"] == 10, text
    back = trjconv(out, tmp_path / "back.trr", tt.mdanalysis_data("adk_oplsaa.gro"))
    theirs = tt.mdanalysis_frames(back, "trr", velocities=True)
    check_frames(tt.dump("trr", back, tmp_path / "b.bin", want="box,time,vel"), adk_trr)
    np.testing.assert_allclose(theirs["coords"], adk_trr["coords"], atol=POS_TOL)
    np.testing.assert_allclose(theirs["time"], adk_trr["time"])


def test_orthorhombic_boxes_and_frames_without_time(tmp_path):
    # DCD frames carry no time: the writer stamps each with its step.
    src = tt.mdanalysis_data("SiN_tric_namd.dcd")
    ref = tt.mdanalysis_frames(src, "dcd")
    out = tmp_path / "sin.g96"
    tt.convert("dcd", src, "gromos96", out, want="box")
    got = tt.dump("gromos96", out, tmp_path / "d.bin")
    np.testing.assert_allclose(got.coords, ref["coords"], atol=POS_TOL)
    np.testing.assert_allclose(got.dimensions(), ref["dimensions"], rtol=1e-5, atol=1e-3)
    np.testing.assert_array_equal(got.time, np.arange(got.n_frames, dtype=np.float32))


def test_title_in_another_encoding_is_read_and_refusals_name_file_and_line(tmp_path):
    """`gmx trjconv` writes a TITLE of bytes that are no UTF-8 (here, 2022: what its title buffer
    held, ahead of " t= ..."); a title is free text, read as it is. A refusal names the file and
    the line."""
    src = tt.mdanalysis_data("two_water_gro.gro")
    lines = src.read_bytes().split(b"\n")
    latin = tmp_path / "latin.gro"
    latin.write_bytes(b"\n".join([b"eau \xe0 300 K, \xe9quilibr\xe9e t= 2.5"] + lines[1:]))
    g96 = trjconv(latin, tmp_path / "latin.g96")
    text = g96.read_bytes().split(b"\n")
    assert text[0] == b"TITLE"
    text[1] = b"\x0c\xc1\x04\x8d\xfc\x7f t=   2.50000"  # as one trjconv run wrote it
    g96.write_bytes(b"\n".join(text))
    got = tt.dump("gromos96", g96, tmp_path / "d.bin", want="box,time")
    np.testing.assert_allclose(got.time, [2.5])
    ref = tt.mdanalysis_frames(src, "gro")
    np.testing.assert_allclose(got.coords, ref["coords"], atol=POS_TOL)
    np.testing.assert_allclose(got.dimensions(), ref["dimensions"], rtol=1e-5, atol=1e-3)

    text = g96.read_bytes().split(b"\n")
    at = next(i for i, line in enumerate(text) if line.strip() in (b"POSITION", b"POSITIONRED")) + 2
    text[at] = text[at].replace(b".", b"x", 1)
    bad = tmp_path / "bad.g96"
    bad.write_bytes(b"\n".join(text))
    with pytest.raises(tt.ToolError, match=rf"invalid Gromos96 .* \(.*bad\.g96, line {at + 1}\)"):
        tt.dump("gromos96", bad, tmp_path / "e.bin")
    text[at] = b"\xff" + text[at]
    bad.write_bytes(b"\n".join(text))
    with pytest.raises(tt.ToolError, match=rf"Gromos96 line is not valid UTF-8 \(.*bad\.g96, line {at + 1}\)"):
        tt.dump("gromos96", bad, tmp_path / "e.bin")


def test_a_time_as_wide_as_the_timestep_line_allows_reads_back_and_a_wider_one_is_refused(tmp_path):
    # The TIMESTEP line holds the step and the time in fields of 15 columns, read by white space: a
    # time of 1,234,567 ps (14 characters with its six decimals) keeps a blank before it; 12,345,678
    # ps would run into the step.
    quor_py = pytest.importorskip("quor_py")
    system = quor_py.PySystem.from_arrays({"name": ["C"] * 3})
    path = tmp_path / "wide.g96"
    w = quor_py.PyTrajectoryWriter.open(str(path), "g96", 3)
    w.write_frame(np.zeros((3, 3), np.float32), time_ps=1234567.0, step=1)
    w.close()
    got = quor_py.open_trajectory_auto(str(path), system).read_frames([0], include_time=True)
    assert got["time_ps"][0] == pytest.approx(1234567.0)
    w = quor_py.PyTrajectoryWriter.open(str(tmp_path / "wider.g96"), "g96", 3)
    with pytest.raises(RuntimeError, match=r"^invalid: Gromos96 time '12345678\.000000' exceeds fixed-column width"):
        w.write_frame(np.zeros((3, 3), np.float32), time_ps=12345678.0, step=1)
