"""TNG reader and writer against MDAnalysis (through pytng) and GROMACS on real files.

Files written here are read back by MDAnalysis through pytng (which refuses block IDs it does not
know) and by GROMACS, which checks them and converts them to TRR.
"""

import shutil
import subprocess

import numpy as np
import pytest

import trajtool as tt
from test_traj_gro import trjconv
from test_traj_xtc import gmx_check

pytest.importorskip("pytng")

ALL = "box,time,vel,force"

REAL_FILES = [
    "argon_npt_compressed.tng",  # positions stored every 5000 steps, NPT boxes
    "argon_npt_compressed_vels_forces.tng",
    "coordinates/test.tng",  # triclinic, uncompressed, velocities and forces
]


@pytest.fixture(scope="module")
def reference():
    cache = {}

    def get(name):
        if name not in cache:
            cache[name] = tt.mdanalysis_frames(tt.mdanalysis_data(name), "tng", velocities=True, forces=True)
        return cache[name]

    return get


def check_against(got, ref, frames=slice(None), atoms=slice(None), pos_tol=0.0, vel_tol=1e-5):
    coords = ref["coords"][frames][:, atoms]
    assert got.n_frames == len(coords)
    np.testing.assert_allclose(got.coords, coords, rtol=1e-6, atol=pos_tol)
    np.testing.assert_allclose(got.dimensions(), ref["dimensions"][frames], rtol=1e-5, atol=1e-3)
    np.testing.assert_allclose(got.time, ref["time"][frames], rtol=1e-6, atol=1e-6)
    for k, frame in enumerate(range(len(ref["coords"]))[frames]):
        v, f = ref["velocities"][frame], ref["forces"][frame]
        if got.velocities is not None and v is not None:
            np.testing.assert_allclose(got.velocities[k], v[atoms], rtol=1e-5, atol=vel_tol)
        if got.forces is not None and f is not None:
            # MDAnalysis reports forces per Å; they are kept per nm here, as stored.
            np.testing.assert_allclose(got.forces[k], 10 * f[atoms], rtol=1e-5, atol=1e-4)


@pytest.mark.parametrize("name", REAL_FILES)
@pytest.mark.parametrize("chunk", [1, 7, 64])
def test_real_files_match_mdanalysis(tmp_path, reference, name, chunk):
    ref = reference(name)
    got = tt.dump("tng", tt.mdanalysis_data(name), tmp_path / "d.bin", chunk=chunk, want=ALL)
    check_against(got, ref)


def test_skip_and_selected_reads(tmp_path, reference):
    name = "argon_npt_compressed_vels_forces.tng"
    ref = reference(name)
    path = tt.mdanalysis_data(name)
    skipped = tt.dump("tng", path, tmp_path / "s.bin", skip=40, chunk=4, want=ALL)
    check_against(skipped, ref, frames=slice(40, None))
    picks = [999, 0, 500, 500]
    for chunk in (1, 16):
        sel = tt.dump("tng", path, tmp_path / "p.bin", select=picks, chunk=chunk, skip=3, want=ALL)
        check_against(sel, ref, frames=slice(3, None), atoms=picks)
    bare = tt.dump("tng", path, tmp_path / "n.bin", want="")
    assert bare.box is None and bare.time is None and bare.velocities is None
    assert tt.dump("tng", path, tmp_path / "e.bin", skip=1000).n_frames == 0


def test_uneven_strides_match_gromacs(tmp_path):
    """Velocities stored every other position frame. MDAnalysis refuses such a file; GROMACS converts it
    to TRR. Frames without stored velocities have none; the others, positions, boxes and times agree."""
    gmx = shutil.which("gmx")
    if gmx is None:
        pytest.skip("GROMACS (gmx) not installed")
    src = tt.mdanalysis_data("argon_npt_compressed_uneven.tng")
    out = tmp_path / "uneven.trr"
    # GROMACS hands on the last step's box, velocities and positions as frames of their own; the
    # 50 regular frames (up to 0.98 ps) are compared.
    proc = subprocess.run([gmx, "-quiet", "trjconv", "-f", str(src), "-o", str(out), "-e", "0.985"], input="0\n",
                          capture_output=True, text=True, errors="replace")
    assert proc.returncode == 0, proc.stderr
    ref = tt.mdanalysis_frames(out, "trr", velocities=True)
    got = tt.dump("tng", src, tmp_path / "d.bin", chunk=1, want="box,time,vel")
    assert got.n_frames == 51 and len(ref["coords"]) == 50
    np.testing.assert_allclose(got.coords[:50], ref["coords"], atol=1e-5)
    np.testing.assert_allclose(got.dimensions()[:50], ref["dimensions"], rtol=1e-6)
    np.testing.assert_allclose(got.time[:50], ref["time"], atol=1e-6)
    assert sum(v is not None for v in ref["velocities"]) == 25
    # The run's last positions, a frame after its last box, take that box as GROMACS does: gmx dump
    # prints a 3.6014 nm box for every frame.
    for chunk in (1, 7, 64):
        boxes = tt.dump("tng", src, tmp_path / "b.bin", chunk=chunk, want="box").dimensions()
        assert len(boxes) == 51
        np.testing.assert_allclose(boxes, np.tile([36.014, 36.014, 36.014, 90, 90, 90], (51, 1)), rtol=1e-6)
    for k, v in enumerate(ref["velocities"]):
        if v is None:
            assert np.isnan(got.velocities[k]).all(), k
        else:
            np.testing.assert_allclose(got.velocities[k], v, atol=1e-5)


def test_gromacs_continuation_run_matches_its_xtc(tmp_path):
    """A GROMACS run continued at step 2500 (tinit 5 ps), triclinic box under pressure coupling:
    GROMACS puts an empty frame set for frames 0 to 999 ahead of the run's 11 frames. The 11 frames
    come out, equal to MDAnalysis's reading of the XTC of the same run (precision 0.001 nm)."""
    ref = tt.mdanalysis_frames(tt.run_data("npt_continuation.xtc", tmp_path), "xtc")
    assert len(ref["coords"]) == 11
    for chunk in (1, 64):
        got = tt.dump("tng", tt.run_data("npt_continuation.tng"), tmp_path / "d.bin", chunk=chunk, want=ALL)
        assert got.n_frames == 11
        np.testing.assert_allclose(got.coords, ref["coords"], atol=0.0101)
        assert (got.box_kind == 2).all()
        np.testing.assert_allclose(got.dimensions(), ref["dimensions"], rtol=1e-5)
        np.testing.assert_allclose(got.time, ref["time"], atol=1e-4)
        assert np.isnan(got.velocities).all() and np.isnan(got.forces).all()


def test_gromacs_run_from_step_500_refuses_frames_lost_to_the_writer(tmp_path):
    """Started at step 500, the TNG library's writer keeps only the first of the positions stored in
    the first frame set: GROMACS reads zeros for frames 510 to 590; here they are refused."""
    path = tt.run_data("npt_step500.tng", tmp_path)
    counts, text = gmx_check(path)
    assert text.count("particles with all coordinates zero") == 9, text
    with pytest.raises(tt.ToolError, match="TNG position data of frame 510 cannot be told from unwritten data"):
        tt.dump("tng", path, tmp_path / "d.bin", chunk=1, want="box,time")


def test_writer_read_back_by_us_and_gromacs(tmp_path):
    src = tt.mdanalysis_data("adk_oplsaa.trr")
    ref = tt.mdanalysis_frames(src, "trr", velocities=True, forces=True)
    out = tmp_path / "ours.tng"
    tt.convert("trr", src, "tng", out, want=ALL)

    ours = tt.dump("tng", out, tmp_path / "d.bin", want=ALL)
    assert ours.n_frames == 10
    # The library stores positions and velocities compressed at a precision of 0.001 nm (nm/ps).
    check_against(ours, ref, pos_tol=0.005 + 1e-4, vel_tol=0.005 + 1e-4)
    np.testing.assert_array_equal(ours.time, ref["time"].astype(np.float32))
    # The file stores no forces: none are read, none written, none come back.
    assert np.isnan(ours.forces).all()

    counts, text = gmx_check(out)
    for item in ("Coords", "Velocities", "Box"):
        assert counts[item] == 10, text
    assert counts["Forces"] == 0, text
    back = trjconv(out, tmp_path / "back.trr")
    theirs = tt.mdanalysis_frames(back, "trr", velocities=True, forces=True)
    np.testing.assert_allclose(theirs["coords"], ref["coords"], atol=0.005 + 1e-4)
    np.testing.assert_allclose(theirs["dimensions"], ref["dimensions"], rtol=1e-5, atol=1e-3)
    np.testing.assert_allclose(theirs["time"], ref["time"], rtol=1e-6)
    np.testing.assert_allclose(np.array(theirs["velocities"]), np.array(ref["velocities"]), atol=0.005 + 1e-4)


def test_writer_output_of_generated_frames_passes_gmx_check(tmp_path):
    out = tmp_path / "gen.tng"
    tt.run("generate", "tng", out, 3000, 4)
    counts, text = gmx_check(out)
    assert counts["Coords"] == 4 and counts["Box"] == 4, text
    assert counts["Velocities"] == 0 and counts["Forces"] == 0, text
    got = tt.dump("tng", out, tmp_path / "d.bin", want=ALL)
    np.testing.assert_array_equal(got.time, [0.0, 2.0, 4.0, 6.0])
    assert np.isnan(got.velocities).all() and np.isnan(got.forces).all()


def test_damaged_files_report_errors(tmp_path):
    data = tt.mdanalysis_data("coordinates/test.tng").read_bytes()
    for size in (0, 100, 300, len(data) // 2):
        cut = tmp_path / "cut.tng"
        cut.write_bytes(data[:size])
        try:
            tt.dump("tng", cut, tmp_path / "d.bin")
        except tt.ToolError as e:
            # The last line is ours; the library prints its own diagnostics before it.
            assert e.returncode == 1 and e.message.splitlines()[-1].startswith("parse error: "), e.message
    flipped = bytearray(data)
    flipped[-1] ^= 0xFF
    cut.write_bytes(bytes(flipped))
    with pytest.raises(tt.ToolError, match="corrupt or truncated TNG block at byte"):
        tt.dump("tng", cut, tmp_path / "d.bin")


def test_writer_keeps_triclinic_boxes_velocities_and_forces(tmp_path, reference):
    name = "coordinates/test.tng"
    ref = reference(name)
    out = tmp_path / "ours.tng"
    tt.convert("tng", tt.mdanalysis_data(name), "tng", out, want=ALL)
    got = tt.dump("tng", out, tmp_path / "d.bin", want=ALL)
    check_against(got, ref, pos_tol=0.005 + 1e-4, vel_tol=0.005 + 1e-4)
    assert (got.box_kind == 2).all()
    assert not np.isnan(got.forces).any()
    counts, text = gmx_check(out)
    assert counts["Forces"] == 5 and counts["Velocities"] == 5, text


def mdanalysis_tng_frames(path, n_frames):
    """The first ``n_frames`` frames of a TNG file read by MDAnalysis (through pytng), by index.
    MDAnalysis 2.8 counts one frame more than a file holds whose frames are TNG frames 0, 1, 2, ...
    (a stride of 1), so the frames are asked for one by one."""
    mda = pytest.importorskip("MDAnalysis")
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        reader = mda.coordinates.TNG.TNGReader(str(path))
        assert reader.n_frames in (n_frames, n_frames + 1)
        out = {"coords": [], "dimensions": [], "time": [], "velocities": [], "forces": []}
        for k in range(n_frames):
            ts = reader[k]
            out["coords"].append(ts.positions.copy())
            out["dimensions"].append(np.zeros(6) if ts.dimensions is None else ts.dimensions.copy())
            out["time"].append(ts.time)
            out["velocities"].append(ts.velocities.copy() if ts.has_velocities else None)
            out["forces"].append(ts.forces.copy() if ts.has_forces else None)
        reader.close()
    for key in ("coords", "dimensions", "time"):
        out[key] = np.array(out[key])
    return out


@pytest.mark.parametrize("src,fmt", [("adk_oplsaa.trr", "trr"), ("coordinates/test.tng", "tng")])
def test_writer_output_read_by_mdanalysis_through_pytng(tmp_path, src, fmt):
    path = tt.mdanalysis_data(src)
    ref = tt.mdanalysis_frames(path, fmt, velocities=True, forces=True)
    out = tmp_path / "ours.tng"
    tt.convert(fmt, path, "tng", out, want=ALL)
    peer = mdanalysis_tng_frames(out, len(ref["coords"]))
    assert peer["coords"].shape == ref["coords"].shape
    # Positions and velocities are stored compressed at a precision of 0.001 nm (nm/ps).
    np.testing.assert_allclose(peer["coords"], ref["coords"], atol=0.005 + 1e-4)
    np.testing.assert_allclose(peer["dimensions"], ref["dimensions"], rtol=1e-5, atol=1e-3)
    np.testing.assert_allclose(peer["time"], ref["time"], rtol=1e-6, atol=1e-6)
    for theirs, want in zip(peer["velocities"], ref["velocities"]):
        assert (theirs is None) == (want is None)
        if want is not None:
            np.testing.assert_allclose(theirs, want, atol=0.005 + 1e-4)
    for theirs, want in zip(peer["forces"], ref["forces"]):
        assert (theirs is None) == (want is None)
        if want is not None:
            np.testing.assert_allclose(theirs, want, rtol=1e-5, atol=1e-4)


def test_writer_takes_frames_after_flush(tmp_path):
    quor_py = pytest.importorskip("quor_py")
    out = tmp_path / "flushed.tng"
    rng = np.random.default_rng(7)
    frames = rng.uniform(0, 30, size=(5, 4, 3)).astype(np.float32)
    w = quor_py.PyTrajectoryWriter.open(str(out), "tng", 4)
    for k in range(3):
        w.write_frame(frames[k], box_lengths=np.array([30, 31, 32], np.float32), step=k, time_ps=0.5 * k)
    w.flush()
    early = tt.dump("tng", out, tmp_path / "early.bin", want="box,time")
    assert early.n_frames == 3  # flushed frames are on disk while the writer is open
    for k in range(3, 5):
        w.write_frame(frames[k], box_lengths=np.array([30, 31, 32], np.float32), step=k, time_ps=0.5 * k)
        w.flush()
    del w
    got = tt.dump("tng", out, tmp_path / "d.bin", want="box,time")
    np.testing.assert_allclose(got.coords, frames, atol=0.005 + 1e-4)
    np.testing.assert_array_equal(got.time, np.float32(0.5) * np.arange(5, dtype=np.float32))
    peer = mdanalysis_tng_frames(out, 5)
    np.testing.assert_allclose(peer["coords"], frames, atol=0.005 + 1e-4)
    np.testing.assert_allclose(peer["time"], 0.5 * np.arange(5))
    np.testing.assert_allclose(peer["dimensions"][:, :3], [[30, 31, 32]] * 5, rtol=1e-6)


def test_writer_numbers_frames_by_their_steps(tmp_path):
    """Steps 0, 50000, 100000 (an MD run writing every 50000 steps) are the file's frame numbers,
    with that write interval, as GROMACS lays them out: MDAnalysis iterates the file and reports the
    steps; steps that do not grow by the interval are refused before anything is written."""
    quor_py = pytest.importorskip("quor_py")
    mda = pytest.importorskip("MDAnalysis")
    rng = np.random.default_rng(3)
    frames = rng.uniform(0, 30, size=(3, 5, 3)).astype(np.float32)
    out = tmp_path / "steps.tng"
    def write(refused=False):
        w = quor_py.PyTrajectoryWriter.open(str(out), "tng", 5)
        for k, step in enumerate((0, 50000, 100000)):
            w.write_frame(frames[k], box_lengths=np.array([30, 31, 32], np.float32), step=step, time_ps=0.002 * step)
        if refused:
            with pytest.raises(RuntimeError, match="TNG frame step 110000 does not follow step 100000 by the file's "
                                                   "step interval 50000"):
                w.write_frame(frames[0], step=110000)
        w.close()

    write()
    whole = out.read_bytes()
    write(refused=True)  # the writer that refused a frame leaves the earlier file as it was
    assert out.read_bytes() == whole
    got = tt.dump("tng", out, tmp_path / "d.bin", want="box,time")
    np.testing.assert_allclose(got.coords, frames, atol=0.005 + 1e-4)
    np.testing.assert_allclose(got.time, [0.0, 100.0, 200.0], rtol=1e-6)
    counts, text = gmx_check(out)
    assert counts["Coords"] == 3, text
    pytest.importorskip("pytng")
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        reader = mda.coordinates.TNG.TNGReader(str(out))
        seen = [(int(ts.data["step"]), ts.time, ts.positions.copy()) for ts in reader]
    assert [s[0] for s in seen] == [0, 50000, 100000]
    np.testing.assert_allclose([s[1] for s in seen], [0.0, 100.0, 200.0], rtol=1e-6)
    np.testing.assert_allclose([s[2] for s in seen], frames, atol=0.005 + 1e-4)

    # A larger gap opens a frame set at its step; a single frame is written when the writer goes.
    gap = tmp_path / "gap.tng"
    w = quor_py.PyTrajectoryWriter.open(str(gap), "tng", 5)
    for k, step in enumerate((0, 10, 30)):
        w.write_frame(frames[k], step=step)
    del w
    got = tt.dump("tng", gap, tmp_path / "g.bin", want="time")
    np.testing.assert_allclose(got.coords, frames, atol=0.005 + 1e-4)
    np.testing.assert_array_equal(got.time, [0.0, 10.0, 30.0])
    one = tmp_path / "one.tng"
    w = quor_py.PyTrajectoryWriter.open(str(one), "tng", 5)
    w.write_frame(frames[0], step=700)
    del w
    assert tt.dump("tng", one, tmp_path / "o.bin", want="time").n_frames == 1


def test_frames_without_a_box_are_written_with_a_zero_box(tmp_path):
    """A6PA6_alpha.pdb (no CRYST1) copied to TNG: every frame stores nine zeros as its box, which
    GROMACS prints, pytng lists and MDAnalysis (in the file's own units) reads as no box; read back
    here, the frames have none."""
    gmx = shutil.which("gmx")
    if gmx is None:
        pytest.skip("GROMACS (gmx) not installed")
    import warnings

    import MDAnalysis as mda
    import pytng
    import quor_py

    pdb = tt.mdanalysis_data("A6PA6_alpha.pdb")
    out = tmp_path / "nobox.tng"
    quor_py.PyFrameEditor.run(str(pdb), str(pdb), str(out))
    text = subprocess.run([gmx, "-quiet", "dump", "-f", str(out)], capture_output=True, text=True,
                          errors="replace").stdout
    assert "BOX SHAPE[    0]={ 0.00000e+00" in text
    with pytng.TNGFileIterator(str(out), "r") as it:
        assert "TNG_TRAJ_BOX_SHAPE" in it.block_ids
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(pdb), str(out), convert_units=False)
        ref = mda.Universe(str(pdb)).atoms.positions
        assert u.dimensions is None
        np.testing.assert_allclose(u.atoms.positions * 10, ref, atol=0.006)
    got = tt.dump("tng", out, tmp_path / "d.bin", want="box")
    assert got.n_frames == 1 and (got.box_kind == 0).all()
