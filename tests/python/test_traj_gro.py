"""GRO trajectory reader and writer against MDAnalysis and GROMACS.

MDAnalysis reads only the first frame of a GRO file, so multi-frame files are compared frame by
frame with MDAnalysis reading the trajectory GROMACS converted them from, to the precision of the
GRO columns (0.001 nm for positions, 0.0001 nm/ps for velocities, 0.00001 nm for boxes).
"""

import shutil
import subprocess

import numpy as np
import pytest

import trajtool as tt

POS_TOL = 0.005 + 1e-4  # half a unit of the third decimal of a nanometre, in Å, plus rounding
VEL_TOL = 0.0005 + 1e-5


def trjconv(src, out, structure=None, *extra):
    """Converts a trajectory with GROMACS (all atoms, further options `extra`); skips when gmx is
    missing."""
    gmx = shutil.which("gmx")
    if gmx is None:
        pytest.skip("GROMACS (gmx) not installed")
    args = [gmx, "-quiet", "trjconv", "-f", str(src), "-o", str(out)]
    if structure is not None:
        args += ["-s", str(structure)]
    args += list(extra)
    proc = subprocess.run(args, input="0\n", capture_output=True, text=True, errors="replace")
    assert proc.returncode == 0, proc.stderr
    return out


@pytest.fixture(scope="module")
def adk_trr():
    return tt.mdanalysis_frames(tt.mdanalysis_data("adk_oplsaa.trr"), "trr", velocities=True)


@pytest.fixture(scope="module")
def adk_gro(tmp_path_factory):
    """adk_oplsaa.trr written as a 10-frame GRO trajectory with velocities by GROMACS."""
    out = tmp_path_factory.mktemp("gro") / "adk.gro"
    return trjconv(tt.mdanalysis_data("adk_oplsaa.trr"), out, tt.mdanalysis_data("adk_oplsaa.gro"))


def check_frames(got, ref, frames=slice(None), atoms=slice(None)):
    np.testing.assert_allclose(got.coords, ref["coords"][frames][:, atoms], atol=POS_TOL)
    np.testing.assert_allclose(got.dimensions(), ref["dimensions"][frames], atol=1e-3)
    np.testing.assert_array_equal(got.time, ref["time"][frames].astype(np.float32))
    if got.velocities is not None:
        np.testing.assert_allclose(got.velocities, np.array(ref["velocities"])[frames][:, atoms], atol=VEL_TOL)


@pytest.mark.parametrize("chunk", [1, 3, 64])
def test_gromacs_written_trajectory_matches_source(tmp_path, adk_gro, adk_trr, chunk):
    got = tt.dump("gro", adk_gro, tmp_path / "d.bin", chunk=chunk, want="box,time,vel")
    assert got.n_frames == 10 and got.n_atoms == 47681
    check_frames(got, adk_trr)


def test_skip_selected_reads_and_want_flags(tmp_path, adk_gro, adk_trr):
    skipped = tt.dump("gro", adk_gro, tmp_path / "s.bin", skip=7, chunk=2, want="box,time,vel")
    check_frames(skipped, adk_trr, frames=slice(7, None))
    picks = [47680, 0, 12, 12]
    for chunk in (1, 4):
        sel = tt.dump("gro", adk_gro, tmp_path / "p.bin", select=picks, chunk=chunk, skip=1, want="box,time,vel")
        check_frames(sel, adk_trr, frames=slice(1, None), atoms=picks)
    bare = tt.dump("gro", adk_gro, tmp_path / "n.bin", want="")
    assert bare.box is None and bare.time is None and bare.velocities is None


@pytest.mark.parametrize(
    "name",
    ["two_water_gro_multiframe.gro", "grovels.gro", "adk_oplsaa.gro", "two_water_gro_widebox.gro",
     "coordinates/test_incomplete_vel.gro", "sample_velocity_file.gro"],
)
def test_real_files_first_frame_matches_mdanalysis(tmp_path, name):
    path = tt.mdanalysis_data(name)
    ref = tt.mdanalysis_frames(path, "gro", velocities=True)
    got = tt.dump("gro", path, tmp_path / "d.bin", want="box,vel")
    np.testing.assert_allclose(got.coords[0], ref["coords"][0], atol=1e-4)
    np.testing.assert_allclose(got.dimensions()[0], ref["dimensions"][0], rtol=1e-6, atol=1e-4)
    v = ref["velocities"][0]
    if v is None:
        assert np.isnan(got.velocities[0]).all()  # the frame carries none
    else:
        np.testing.assert_allclose(got.velocities[0], v, atol=1e-5)


def test_two_frame_file_reads_both_frames(tmp_path):
    path = tt.mdanalysis_data("two_water_gro_multiframe.gro")
    got = tt.dump("gro", path, tmp_path / "d.bin")
    assert got.n_frames == 2
    # The second frame on its own, read by MDAnalysis.
    second = tmp_path / "second.gro"
    second.write_text("".join(path.read_text().splitlines(keepends=True)[9:]))
    ref = tt.mdanalysis_frames(second, "gro")
    np.testing.assert_allclose(got.coords[1], ref["coords"][0], atol=1e-4)
    np.testing.assert_allclose(got.dimensions()[1], ref["dimensions"][0], atol=1e-4)


def test_gromacs_fields_that_touch_read_like_mdanalysis(tmp_path):
    # Shifted by -150 nm and -100 nm, every x and many y fill their 8 columns and touch the field
    # before them, as do velocities of -10 nm/ps and less (sample_velocity_file.gro above).
    src = tt.mdanalysis_data("adk_oplsaa.trr")
    far = trjconv(src, tmp_path / "far.gro", tt.mdanalysis_data("adk_oplsaa.gro"),
                  "-trans", "-150", "-100", "0", "-dump", "0")
    assert "-144.798 -95.644" in far.read_text().splitlines()[2]
    ref = tt.mdanalysis_frames(far, "gro", velocities=True)
    got = tt.dump("gro", far, tmp_path / "d.bin", want="box,vel")
    np.testing.assert_allclose(got.coords[0], ref["coords"][0], atol=1e-3)
    np.testing.assert_allclose(got.velocities[0], ref["velocities"][0], atol=1e-4)
    np.testing.assert_allclose(got.dimensions()[0], ref["dimensions"][0], atol=1e-3)


def test_writer_read_back_by_us_mdanalysis_and_gromacs(tmp_path, adk_trr):
    out = tmp_path / "ours.gro"
    tt.convert("trr", tt.mdanalysis_data("adk_oplsaa.trr"), "gro", out, want="box,time,vel")
    ours = tt.dump("gro", out, tmp_path / "d.bin", want="box,time,vel")
    assert ours.n_frames == 10
    check_frames(ours, adk_trr)
    first = tt.mdanalysis_frames(out, "gro", velocities=True)
    np.testing.assert_allclose(first["coords"][0], ours.coords[0], atol=1e-4)
    np.testing.assert_allclose(first["velocities"][0], ours.velocities[0], atol=1e-5)
    np.testing.assert_allclose(first["dimensions"][0], adk_trr["dimensions"][0], atol=1e-3)

    # GROMACS reads every frame back, velocities and boxes included.
    back = trjconv(out, tmp_path / "back.trr")
    theirs = tt.mdanalysis_frames(back, "trr", velocities=True)
    check_frames(tt.dump("trr", back, tmp_path / "b.bin", want="box,time,vel"), adk_trr)
    np.testing.assert_allclose(theirs["time"], adk_trr["time"])


def test_later_frame_with_other_atom_count_is_reported(tmp_path):
    src = tmp_path / "m.gro"
    src.write_text("a\n1\n1 2 3\n1 1 1\nb\n2\n1 2 3\n4 5 6\n1 1 1\n")
    with pytest.raises(tt.ToolError, match="GRO frame atom count 2 does not match first frame 1"):
        tt.convert("gro", src, "gro", tmp_path / "o.gro")
