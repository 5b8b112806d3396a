"""PyFrameEditor's copies keep the MD steps and times of their source, from files other programs
wrote (MDAnalysis's H5MD, GROMACS's GRO and XTC), read back by GROMACS and MDAnalysis."""

import shutil
import subprocess
import warnings

import numpy as np
import pytest

import quor_py
import trajtool as tt

mda = pytest.importorskip("MDAnalysis")


def gmx_steps(path):
    """(step, time in ps) of every frame as `gmx dump` prints them (TNG times are in seconds)."""
    gmx = shutil.which("gmx")
    if gmx is None:
        pytest.skip("GROMACS (gmx) not installed")
    out = subprocess.run([gmx, "-quiet", "dump", "-f", str(path)], capture_output=True, text=True,
                         errors="replace").stdout
    rows = []
    for line in out.splitlines():
        if "natoms=" in line and "step=" in line:
            fields = line.replace("=", " ").split()
            rows.append((int(fields[fields.index("step") + 1]), float(fields[fields.index("time") + 1])))
    return rows


def peer_steps(top, path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(top), str(path))
        return [(int(ts.data["step"]), ts.time) for ts in u.trajectory]


def a6pa6():
    """MDAnalysis's A6PA6 helix: the PDB and its positions as float32."""
    pdb = tt.mdanalysis_data("A6PA6_alpha.pdb")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return pdb, mda.Universe(str(pdb)).atoms.positions.astype(np.float32)


@pytest.mark.parametrize("ext", ["tng", "xtc", "trr"])
def test_h5md_from_mdanalysis_copied_with_its_steps(tmp_path, ext):
    """cobrotoxin.h5md (written by MDAnalysis): steps 0, 25000, 50000 at 0, 50, 100 ps."""
    if ext == "tng":
        pytest.importorskip("pytng")
    pytest.importorskip("h5py")
    top, src = tt.mdanalysis_data("cobrotoxin.pdb"), tt.mdanalysis_data("cobrotoxin.h5md")
    out = tmp_path / f"copy.{ext}"
    quor_py.PyFrameEditor.run(str(top), str(src), str(out))
    want = [(0, 0.0), (25000, 50.0), (50000, 100.0)]
    got = peer_steps(top, out)
    assert [s for s, _ in got] == [s for s, _ in want]
    np.testing.assert_allclose([t for _, t in got], [t for _, t in want], atol=1e-3)
    scale = 1e-12 if ext == "tng" else 1.0
    dumped = gmx_steps(out)
    assert [s for s, _ in dumped] == [s for s, _ in want]
    np.testing.assert_allclose([t / scale for _, t in dumped], [t for _, t in want], atol=1e-3)


def test_gro_trajectory_from_gromacs_copied_with_its_steps(tmp_path):
    """A GRO trajectory that `gmx trjconv` writes ("t= 50.00000 step= 25000" titles) copied to XTC
    and a strided copy to H5MD: the steps of the frames copied, not their positions."""
    pytest.importorskip("h5py")
    gmx = shutil.which("gmx")
    if gmx is None:
        pytest.skip("GROMACS (gmx) not installed")
    top, xtc = tt.mdanalysis_data("cobrotoxin.pdb"), tt.mdanalysis_data("cobrotoxin.xtc")
    gro = tmp_path / "traj.gro"
    proc = subprocess.run([gmx, "-quiet", "trjconv", "-f", str(xtc), "-s", str(top), "-o", str(gro)], input="0\n",
                          capture_output=True, text=True, errors="replace")
    assert proc.returncode == 0, proc.stderr
    assert "step= 25000" in gro.read_text()
    out = tmp_path / "copy.xtc"
    quor_py.PyFrameEditor.run(str(top), str(gro), str(out))
    assert [s for s, _ in gmx_steps(out)] == [0, 25000, 50000]
    strided = tmp_path / "strided.h5md"
    quor_py.PyFrameEditor.run(str(top), str(gro), str(strided), step=2)
    assert [s for s, _ in peer_steps(top, strided)] == [0, 50000]


def test_tng_copy_of_a_source_whose_steps_do_not_grow(tmp_path):
    """TNG numbers frames by step: an XTC that keeps every step at 0 is copied to TNG with its
    frames numbered by position (GROMACS reads steps 0, 1, 2 and the times), to XTC with its 0s."""
    pytest.importorskip("pytng")
    pdb, x = a6pa6()
    src = tmp_path / "zeros.xtc"
    w = quor_py.PyTrajectoryWriter.open(str(src), "xtc", len(x))
    for k in range(3):
        w.write_frame(x, step=0, time_ps=2.0 * k)
    w.flush()
    del w
    out = tmp_path / "copy.tng"
    assert quor_py.PyFrameEditor.run(str(pdb), str(src), str(out))["written_frames"] == 3
    dumped = gmx_steps(out)
    assert [s for s, _ in dumped] == [0, 1, 2]
    np.testing.assert_allclose([t * 1e12 for _, t in dumped], [0.0, 2.0, 4.0], atol=1e-4)
    again = tmp_path / "copy.xtc"
    quor_py.PyFrameEditor.run(str(pdb), str(src), str(again))
    assert [s for s, _ in gmx_steps(again)] == [0, 0, 0]


@pytest.mark.parametrize("begin, istart", [(0, 0), (1, 25000)])
def test_dcd_copy_records_evenly_spaced_steps_in_its_header(tmp_path, begin, istart):
    """cobrotoxin.trr (GROMACS: steps 0, 25000, 50000) to DCD: MDAnalysis reads the header's start
    step and interval (ISTART, NSAVC) as the source's."""
    top, src = tt.mdanalysis_data("cobrotoxin.pdb"), tt.mdanalysis_data("cobrotoxin.trr")
    out = tmp_path / "copy.dcd"
    quor_py.PyFrameEditor.run(str(top), str(src), str(out), begin=begin)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(top), str(out))
        header = u.trajectory._file.header
        assert len(u.trajectory) == 3 - begin
    assert (header["istart"], header["nsavc"]) == (istart, 25000)
    # The time of one step (DELTA) too: MDAnalysis gives the source's 0, 50, 100 ps.
    times = [ts.time for ts in u.trajectory]
    np.testing.assert_allclose(times, [0.0, 50.0, 100.0][begin:], rtol=1e-5)
    assert u.trajectory.dt == pytest.approx(50.0, rel=1e-5)


@pytest.mark.parametrize("steps, times, want_dt", [(None, [0.0, 2.0, 4.0], 2.0), ([10, 20, 30], [0.02, 0.04, 0.06], 0.02),
                                                   (None, [0.0, 1.0, 5.0], 0.0), (None, [0.0, 2.0, 2.0, 6.0], 0.0)])
def test_dcd_writer_keeps_evenly_spaced_times(tmp_path, steps, times, want_dt):
    """PyTrajectoryWriter to DCD: times that grow evenly (with the steps, or the frames) give the
    header's time step, which MDAnalysis reads; uneven ones leave it at 0."""
    pdb, x = a6pa6()
    out = tmp_path / "w.dcd"
    w = quor_py.PyTrajectoryWriter.open(str(out), "dcd", len(x))
    for k, t in enumerate(times):
        w.write_frame(x, step=None if steps is None else steps[k], time_ps=t)
    w.flush()
    del w
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(pdb), str(out))
        assert u.trajectory.dt == pytest.approx(want_dt, rel=1e-5, abs=1e-9)
        if want_dt:
            np.testing.assert_allclose([ts.time for ts in u.trajectory], times, rtol=1e-5)


def test_tng_copy_of_an_mdanalysis_xtc_reads_in_mdanalysis(tmp_path):
    """MDAnalysis writes cobrotoxin.trr to XTC with steps 0, 1, 2; the TNG copy keeps them and
    MDAnalysis reads its three frames at 0, 50, 100 ps, as it reads `gmx trjconv`'s TNG of it."""
    pytest.importorskip("pytng")
    top, trr = tt.mdanalysis_data("cobrotoxin.pdb"), tt.mdanalysis_data("cobrotoxin.trr")
    xtc = tmp_path / "mda.xtc"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(top), str(trr))
        with mda.Writer(str(xtc), u.atoms.n_atoms) as w:
            for _ in u.trajectory:
                w.write(u.atoms)
    assert [s for s, _ in peer_steps(top, xtc)] == [0, 1, 2]
    out = tmp_path / "copy.tng"
    quor_py.PyFrameEditor.run(str(top), str(xtc), str(out))
    got = peer_steps(top, out)
    assert [s for s, _ in got] == [0, 1, 2]
    np.testing.assert_allclose([t for _, t in got], [0.0, 50.0, 100.0], atol=1e-3)
    assert [s for s, _ in gmx_steps(out)] == [0, 1, 2]


def test_tng_written_without_steps_reads_every_frame_in_mdanalysis(tmp_path):
    """150 frames written without steps (numbered 0 to 149) read in MDAnalysis frame for frame,
    where a TNG that `gmx trjconv` writes from such frames does not open."""
    pytest.importorskip("pytng")
    pdb, x = a6pa6()
    out = tmp_path / "w.tng"
    w = quor_py.PyTrajectoryWriter.open(str(out), "tng", len(x))
    for k in range(150):
        w.write_frame(x + 0.1 * k, box_lengths=np.array([60.0, 60.0, 60.0], np.float32), time_ps=2.0 * k)
    w.flush()
    del w
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(pdb), str(out))
        assert u.trajectory.n_frames == 150
        np.testing.assert_allclose(u.trajectory[149].positions, x + 14.9, atol=0.01)
        assert u.trajectory[149].time == pytest.approx(298.0)
    assert len(gmx_steps(out)) == 150


def test_dcd_copy_of_a_run_whose_times_were_shifted_keeps_its_start_time(tmp_path):
    """`gmx trjconv -t0 5000` of MDAnalysisTests' XTC: steps 0, 50000, ... at 5000, 5100, ... ps. Its DCD
    copies (the whole run, a strided range, one frame) read in MDAnalysis at the source's times, as
    its XTC copy does, where the start step 0 read them from 0 ps. MDTraj gives every DCD's frames the
    times 0, 1, 2, ... (it reads no time from the header), the copy's too."""
    gmx = shutil.which("gmx")
    if gmx is None:
        pytest.skip("GROMACS (gmx) not installed")
    top, xtc = tt.mdanalysis_data("adk_oplsaa.gro"), tt.mdanalysis_data("adk_oplsaa.xtc")
    src = tmp_path / "t0.xtc"
    proc = subprocess.run([gmx, "-quiet", "trjconv", "-f", str(xtc), "-s", str(top), "-t0", "5000", "-o", str(src)],
                          input="0\n", capture_output=True, text=True, errors="replace")
    assert proc.returncode == 0, proc.stderr
    want = peer_steps(top, src)
    assert [s for s, _ in want] == list(range(0, 500000, 50000))
    np.testing.assert_allclose([t for _, t in want], np.arange(5000.0, 6000.0, 100.0), rtol=1e-6)
    for name, kw, frames in [("all.dcd", {}, range(10)), ("strided.dcd", {"begin": 2, "step": 3}, [2, 5, 8]),
                             ("one.dcd", {"index": 3}, [3]), ("all.xtc", {}, range(10))]:
        out = tmp_path / name
        quor_py.PyFrameEditor.run(str(top), str(src), str(out), **kw)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            times = [ts.time for ts in mda.Universe(str(top), str(out)).trajectory]
        np.testing.assert_allclose(times, [want[k][1] for k in frames], rtol=1e-6, err_msg=name)
    md = pytest.importorskip("mdtraj")
    np.testing.assert_array_equal(md.load(str(tmp_path / "all.dcd"), top=str(top)).time, np.arange(10))


def test_a_tng_copy_that_starts_past_frame_0_reads_here_and_in_gromacs_not_in_mdanalysis(tmp_path):
    """Frames 2-9 of MDAnalysisTests' XTC copied to TNG keep their steps (100000 ...): GROMACS and this
    module read them, MDAnalysis's TNG reader (pytng) fails on the file, as it fails on the TNG
    `gmx trjconv -b 200` writes of the same frames."""
    pytest.importorskip("pytng")
    gmx = shutil.which("gmx")
    if gmx is None:
        pytest.skip("GROMACS (gmx) not installed")
    top, xtc = tt.mdanalysis_data("adk_oplsaa.gro"), tt.mdanalysis_data("adk_oplsaa.xtc")
    ours, theirs = tmp_path / "late.tng", tmp_path / "gmx_late.tng"
    assert quor_py.PyFrameEditor.run(str(top), str(xtc), str(ours), begin=2)["written_frames"] == 8
    proc = subprocess.run([gmx, "-quiet", "trjconv", "-f", str(xtc), "-s", str(top), "-b", "200", "-o", str(theirs)],
                          input="0\n", capture_output=True, text=True, errors="replace")
    assert proc.returncode == 0, proc.stderr
    assert [s for s, _ in gmx_steps(ours)] == list(range(100000, 500000, 50000))
    system = quor_py.PySystem.from_file(str(top))
    copies = [quor_py.open_trajectory_auto(str(p), system).read_chunk(10)["coords"] for p in (ours, theirs)]
    assert copies[0].shape[0] == copies[1].shape[0] == 8
    np.testing.assert_allclose(copies[0], copies[1], atol=1e-2)
    for path in (ours, theirs):
        with warnings.catch_warnings(), pytest.raises(Exception):
            warnings.simplefilter("ignore")
            mda.Universe(str(top), str(path)).trajectory[0]
