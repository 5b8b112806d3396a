"""Conformance table: the trajectory files of MDAnalysisTests as its coordinate tests fix them.

Each row names the peer's test or reference class it comes from. Reference classes are imported
from the installed MDAnalysisTests at run time for their values; where a test module fixes numbers
inline they are restated here. Conventions of this module that differ from the peer are asserted
as such: forces are kJ mol^-1 nm^-1 (ten times the peer's per-Å values), DCD frames carry no times,
XYZ files are structures, not trajectories. The writer rows write each trajectory format this
module writes and read the file back with MDAnalysis: nothing the format holds may be lost.
"""

from __future__ import annotations

import warnings

import numpy as np
import pytest

quor_py = pytest.importorskip("quor_py")
mda = pytest.importorskip("MDAnalysis")
datafiles = pytest.importorskip("MDAnalysisTests.datafiles")
from MDAnalysis.lib.mdamath import triclinic_box, triclinic_vectors  # noqa: E402

WANT = dict(include_time=True, include_velocities=True, include_forces=True)


def system_of(n_atoms):
    return quor_py.PySystem.from_arrays({"name": ["X"] * n_atoms})


def read_all(path, n_atoms, fmt=None):
    """Every frame of `path` as one frame dictionary."""
    traj = quor_py.open_trajectory_auto(str(path), system_of(n_atoms), fmt)
    blocks = []
    while (d := traj.read_chunk(max_frames=64, **WANT)) is not None:
        blocks.append(d)
    assert len(blocks) == 1, "test files fit one read"
    return blocks[0]


def dims(d, k):
    """Frame k's box as the peer's (a, b, c, alpha, beta, gamma)."""
    return triclinic_box(*d["box_matrix"][k])


def reference(module, name):
    mod = pytest.importorskip(f"MDAnalysisTests.coordinates.{module}")
    return getattr(mod, name)()


# ---- synthetic reference trajectories (coordinates/base.py BaseReference and its subclasses) ----
# Frame i holds 2**i * arange(15) as positions, time i ps; velocities positions / 10 and forces
# positions / 100 (per Å) where the class sets them; boxes of frames 0 and 1 where the class says
# that dimensions change.
SYNTHETIC = [
    # (peer test class, test module, reference class, extras the format holds)
    ("TestXTCReader_2", "test_xdr", "XTCReference", False),
    ("TestTRRReader_2", "test_xdr", "TRRReference", True),
    ("TestTNGReader", "test_tng", "TNGReference", True),
    ("TestH5MDReaderBaseAPI", "test_h5md", "H5MDReference", True),
    ("TestGROReader", "test_gro", "GROReference", "velocities"),
]


@pytest.mark.parametrize("test, module, cls, extras", SYNTHETIC, ids=[r[2] for r in SYNTHETIC])
def test_synthetic_reference(test, module, cls, extras):
    if module == "test_tng":
        pytest.importorskip("pytng")
    if module == "test_h5md":
        pytest.importorskip("h5py")
    ref = reference(module, cls)
    d = read_all(ref.trajectory, ref.n_atoms)
    assert d["frames"] == ref.n_frames
    for i in range(ref.n_frames):
        ts = ref.iter_ts(i)
        np.testing.assert_almost_equal(d["coords"][i], ts.positions, decimal=ref.prec)
        if extras in (True, "velocities"):
            vel = ts.positions / 10 if extras is True else ref.first_frame.velocities
            np.testing.assert_almost_equal(d["velocities"][i], vel, decimal=ref.prec)
        if extras is True:
            # Forces are kept per nm: ten times the peer's per-Å forces.
            np.testing.assert_almost_equal(d["forces"][i], 10 * ts.positions / 100, decimal=ref.prec)
    if ref.n_frames > 1:
        np.testing.assert_almost_equal(d["time_ps"], np.arange(ref.n_frames), decimal=ref.prec)
    else:
        assert d["time_ps"] is None  # the GRO title carries no time: none, where the peer says 0
    np.testing.assert_almost_equal(dims(d, 0), ref.dimensions, decimal=ref.prec)
    if ref.changing_dimensions:
        np.testing.assert_almost_equal(dims(d, 1), ref.dimensions_second_frame, decimal=ref.prec)


def test_synthetic_dcd_and_xyz_are_documented_limits():
    """DCDReference's test.dcd has a title record whose markers disagree with its length, refused as
    the DCD reader prescribes; XYZReference's test.xyz is a structure file here."""
    dcd = reference("test_dcd", "DCDReference")
    with pytest.raises(RuntimeError, match="record length mismatch"):
        read_all(dcd.trajectory, dcd.n_atoms)
    xyz = reference("test_xyz", "XYZReference")
    with pytest.raises(ValueError, match="unsupported trajectory format 'xyz'"):
        read_all(xyz.trajectory, xyz.n_atoms)


# ---- real files with numbers the test modules fix inline ----

def test_charmm_and_namd_triclinic_dcd_boxes():
    """test_dcd.test_read_unitcell_triclinic: RefCHARMMtriclinicDCD, RefNAMDtriclinicDCD boxes at
    decimal 4; the peer's times (1, 2, ... ps) are not in the file's frames: none here."""
    dcd = pytest.importorskip("MDAnalysisTests.coordinates.test_dcd")
    for ref in (dcd.RefCHARMMtriclinicDCD, dcd.RefNAMDtriclinicDCD):
        n_atoms = mda.coordinates.DCD.DCDReader(ref.trajectory).n_atoms
        d = read_all(ref.trajectory, n_atoms)
        assert d["frames"] == len(ref.ref_dimensions)
        for k, box in enumerate(ref.ref_dimensions[:, 1:]):
            np.testing.assert_almost_equal(dims(d, k), box, decimal=4)
        assert d["time_ps"] is None


def test_tng_traj_fixed_values():
    """test_tng.TestTNGTraj: argon_npt_compressed.tng, 1000 atoms, 101 frames, positions and boxes
    of frames 0 and 100 (rtol 1e-5), steps frame x 5000."""
    pytest.importorskip("pytng")
    t = pytest.importorskip("MDAnalysisTests.coordinates.test_tng").TestTNGTraj
    traj = quor_py.open_trajectory_auto(datafiles.TNG_traj, system_of(t._n_atoms))
    d = traj.read_chunk(max_frames=1000, include_time=True)
    assert d["frames"] == t._n_frames
    np.testing.assert_allclose(d["coords"][0, :3], t._pos_frame_0_first_3_atoms, rtol=10 ** -t.prec)
    np.testing.assert_allclose(d["coords"][100, :3], t._pos_frame_100_first_3_atoms, rtol=10 ** -t.prec)
    np.testing.assert_allclose(d["box_matrix"][0], t._box_frame_0, rtol=10 ** -t.prec)
    np.testing.assert_allclose(d["box_matrix"][100], t._box_frame_100, rtol=10 ** -t.prec)


# test_tng.TestTNGTraj and TestTNGTraj_vels_forces fix the frame count and the stride between frames
# in MD steps (step = frame x stride): a whole copy keeps both, read back by MDAnalysis.
TNG_STEP_ROWS = [("TestTNGTraj", "TNG_traj"), ("TestTNGTraj_vels_forces", "TNG_traj_vels_forces")]


@pytest.mark.parametrize("cls, data", TNG_STEP_ROWS, ids=[r[0] for r in TNG_STEP_ROWS])
@pytest.mark.parametrize("ext", ["tng", "xtc", "trr", "h5md"])
def test_tng_copies_keep_the_steps_the_peer_fixes(tmp_path, cls, data, ext):
    pytest.importorskip("pytng")
    if ext == "h5md":
        pytest.importorskip("h5py")
    t = getattr(pytest.importorskip("MDAnalysisTests.coordinates.test_tng"), cls)
    src = getattr(datafiles, data)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        gro = tmp_path / "top.gro"
        mda.Universe(datafiles.TNG_traj_gro, src).atoms.write(str(gro))
        out = tmp_path / f"copy.{ext}"
        quor_py.PyFrameEditor.run(str(gro), src, str(out))
        u = mda.Universe(str(gro), str(out))
        steps = [int(ts.data["step"]) for ts in u.trajectory]
        times = [ts.time for ts in u.trajectory]
        ref_times = [ts.time for ts in mda.Universe(datafiles.TNG_traj_gro, src).trajectory]
    assert len(steps) == t._n_frames
    assert steps == [k * t._stride for k in range(t._n_frames)]
    np.testing.assert_allclose(times, ref_times, atol=1e-4)
    if ext == "tng":
        assert u.trajectory._global_stride == t._stride


# ---- real files against the peer's own reading (counts, coordinates, times, boxes, extras) ----
REAL = [
    # (peer test or reference, file, format, decimal, extras the format holds)
    ("test_xdr.TestXTCReader", "adk_oplsaa.xtc", None, 3, ""),
    ("test_xdr.TestTRRReader", "adk_oplsaa.trr", None, 3, "v"),
    ("test_xdr TRR_xvf", "cobrotoxin.trr", None, 3, "vf"),
    ("test_xdr.TestTRRReader_10fr10at", "trr_test_only_10_frame_10_atoms.trr", None, 3, "vf"),
    ("test_xdr.TestXTCReader_10fr10at", "xtc_test_only_10_frame_10_atoms.xtc", None, 3, ""),
    ("test_tng.TestTNGTraj_vels_forces", "argon_npt_compressed_vels_forces.tng", None, 3, "vf"),
    ("test_h5md.TestH5MDReaderWithRealTrajectory", "cobrotoxin.h5md", None, 4, "vf"),
    ("test_h5md (cu)", "cu.h5md", None, 4, ""),
    ("test_gro.TestGROReaderVelocities", "sample_velocity_file.gro", None, 3, "v"),
    ("test_gro triclinic", "dppc_vesicle_hg.gro", None, 3, "v"),
    ("test_dcd.TestDCDReader (adk_dims)", "adk_dims.dcd", None, 4, ""),
    ("test_dcd NAMD gbis", "adk_gbis_tmd-fast1_NAMD.dcd", None, 4, ""),
    ("test_pdb.TestMultiPDBReader", "nmr_neopetrosiamide.pdb", None, 3, ""),
]


def mdanalysis_file(name):
    return str(datafiles._data_ref / name)


def peer_read(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        reader = mda.coordinates.core.reader(path)
        frames = []
        for ts in reader:
            if not ts.has_positions:
                continue
            frames.append(dict(pos=ts.positions.copy(), dims=None if ts.dimensions is None else ts.dimensions.copy(),
                               time=ts.time, step=ts.data.get("step"),
                               v=ts.velocities.copy() if ts.has_velocities else None,
                               f=ts.forces.copy() if ts.has_forces else None))
        n_atoms = reader.n_atoms
        reader.close()
    return frames, n_atoms


@pytest.mark.parametrize("test, name, fmt, decimal, extras", REAL, ids=[r[1] for r in REAL])
def test_real_file_reads_as_the_peer_reads_it(test, name, fmt, decimal, extras):
    path = mdanalysis_file(name)
    if not (datafiles._data_ref / name).exists():
        pytest.skip(f"{name} not shipped")
    if name.endswith(".tng"):
        pytest.importorskip("pytng")
    ref, n_atoms = peer_read(path)
    d = read_all(path, n_atoms, fmt) if len(ref) <= 64 else quor_py.open_trajectory_auto(
        path, system_of(n_atoms)).read_chunk(max_frames=len(ref), **WANT)
    assert d["frames"] == len(ref)
    dcd = name.endswith(".dcd")
    for k, r in enumerate(ref):
        np.testing.assert_almost_equal(d["coords"][k], r["pos"], decimal=decimal)
        if r["dims"] is None or not r["dims"][:3].any():
            assert d["box_matrix"] is None
        else:
            np.testing.assert_almost_equal(dims(d, k), r["dims"], decimal=decimal)
        if "v" in extras:
            np.testing.assert_almost_equal(d["velocities"][k], r["v"], decimal=decimal)
        if "f" in extras:
            np.testing.assert_allclose(d["forces"][k], 10 * r["f"], rtol=1e-5, atol=10 ** -decimal)
    if dcd:
        assert d["time_ps"] is None  # DCD frames carry no times
    elif name.endswith((".gro", ".pdb")) and d["time_ps"] is None:
        pass  # the file holds no times; the peer's are synthesised from its dt
    else:
        np.testing.assert_allclose(d["time_ps"], [r["time"] for r in ref], rtol=1e-5, atol=1e-4)
    for key, letter in (("velocities", "v"), ("forces", "f")):
        if letter not in extras:
            assert d[key] is None


# ---- writers: this module's output read back by MDAnalysis ----
WRITERS = ["xtc", "trr", "dcd", "h5md", "tng"]


@pytest.fixture(scope="module")
def source():
    """adk_oplsaa: 47,681 atoms, 10 frames with velocities, GROMACS's steps and times."""
    return mdanalysis_file("adk_oplsaa.gro"), mdanalysis_file("adk_oplsaa.trr")


@pytest.mark.parametrize("ext", WRITERS)
def test_writer_output_read_back_by_mdanalysis(source, tmp_path, ext):
    if ext == "tng":
        pytest.importorskip("pytng")
    if ext == "h5md":
        pytest.importorskip("h5py")
    gro, trr = source
    out = tmp_path / f"copy.{ext}"
    summary = quor_py.PyFrameEditor.run(gro, trr, str(out), step=3)
    assert summary["written_frames"] == 4
    ref, _ = peer_read(trr)
    picked = (0, 3, 6, 9)
    ref = [ref[i] for i in picked]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(gro, str(out))
        got = [(ts.positions.copy(), ts.dimensions.copy(), ts.time, ts.data.get("step"),
                ts.velocities.copy() if ts.has_velocities else None) for ts in u.trajectory]
    assert len(got) == 4
    precision = 2 if ext in ("xtc", "tng") else 3
    for (pos, box, time, step, vel), r, source_frame in zip(got, ref, picked):
        np.testing.assert_almost_equal(pos, r["pos"], decimal=precision)
        np.testing.assert_almost_equal(box, r["dims"], decimal=3)
        if ext != "dcd":  # DCD frames carry no times or steps
            assert time == pytest.approx(r["time"], abs=1e-4)
            assert step == r["step"] and step == 50000 * source_frame  # the source's MD steps
        if ext in ("trr", "h5md", "tng"):
            np.testing.assert_almost_equal(vel, r["v"], decimal=precision)
        else:
            assert vel is None


@pytest.mark.parametrize("fmt", ["gro", "g96"])
def test_text_writers_read_back_by_peers(source, tmp_path, fmt):
    """PyTrajectoryWriter's GRO (MDAnalysis reads its first frame: positions, velocities, box) and
    GROMOS96 output (MDAnalysis has no GROMOS96 reader: GROMACS counts and converts the frames)."""
    gro, trr = source
    ref, n_atoms = peer_read(trr)
    out = tmp_path / f"out.{fmt}"
    w = quor_py.PyTrajectoryWriter.open(str(out), fmt, n_atoms)
    for k in (0, 5):
        w.write_frame(np.ascontiguousarray(ref[k]["pos"]),
                      box_matrix=triclinic_vectors(ref[k]["dims"]).astype(np.float32), step=k,
                      time_ps=float(ref[k]["time"]),
                      velocities=np.ascontiguousarray(ref[k]["v"]))
    w.flush()
    del w
    if fmt == "gro":
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            u = mda.Universe(str(out))
        np.testing.assert_almost_equal(u.atoms.positions, ref[0]["pos"], decimal=2)  # 0.001 nm columns
        np.testing.assert_almost_equal(u.atoms.velocities, ref[0]["v"], decimal=3)  # 0.0001 nm/ps
        np.testing.assert_almost_equal(u.dimensions, ref[0]["dims"], decimal=3)
    else:
        from test_traj_xtc import gmx_check

        counts, text = gmx_check(out)
        assert counts["Coords"] == 2 and counts["Box"] == 2, text
    back = read_all(out, n_atoms)
    assert back["frames"] == 2
    np.testing.assert_allclose(back["time_ps"], [ref[0]["time"], ref[5]["time"]], rtol=1e-5)
    np.testing.assert_allclose(back["velocities"][1], ref[5]["v"], atol=1e-3)
