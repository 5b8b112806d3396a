"""Frames that carry coordinates but not every extra: an mdrun TRR with coordinates, velocities and
forces at three different intervals, read, analysed and copied; and the extras of every format that
stores them, through every read and every copy."""

import warnings

import numpy as np
import pytest

from test_traj_trr import argon_run
from test_traj_xtc import gmx_check

quor_py = pytest.importorskip("quor_py")
mda = pytest.importorskip("MDAnalysis")

NSTXOUT, NSTVOUT, NSTFOUT = 10, 20, 30


@pytest.fixture(scope="module")
def mixed_run(tmp_path_factory):
    """100 steps of 27 argon atoms by ``gmx mdrun``: coordinates every 10 steps, velocities every 20,
    forces every 30 (11, 6 and 4 frames)."""
    return argon_run(tmp_path_factory.mktemp("mixed"), NSTXOUT, NSTVOUT, NSTFOUT)


def peer_frames(path, fmt=None):
    """Per frame: time, and velocities and forces or None, as MDAnalysis reads them."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        reader = mda.coordinates.core.reader(str(path), format=fmt)
        out = []
        for ts in reader:
            if not ts.has_positions:
                continue
            out.append((ts.time, ts.velocities.copy() if ts.has_velocities else None,
                        ts.forces.copy() if ts.has_forces else None))
        reader.close()
    return out


def check_extras(d, ref, force_scale=10.0, atol=1e-5):
    """A frame dictionary's velocities and forces against the peer's frames: NaN rows exactly where
    the peer has none. The peer's forces are per Å, these per nm."""
    assert d["frames"] == len(ref)
    for key, pos in (("velocities", 1), ("forces", 2)):
        if all(r[pos] is None for r in ref):  # none of the frames carries them: None, as in a chunk
            assert d[key] is None
            d = dict(d, **{key: np.full((len(ref), 1, 3), np.nan, np.float32)})
    for k, (_, v, f) in enumerate(ref):
        if v is None:
            assert np.isnan(d["velocities"][k]).all()
        else:
            np.testing.assert_allclose(d["velocities"][k], v, rtol=1e-5, atol=atol)
        if f is None:
            assert np.isnan(d["forces"][k]).all()
        else:
            np.testing.assert_allclose(d["forces"][k], force_scale * f, rtol=1e-4, atol=1e-3)


def test_reads_mark_frames_without_velocities_or_forces(mixed_run):
    trr, gro = mixed_run
    ref = peer_frames(trr)
    assert [v is not None for _, v, _ in ref] == [i % 2 == 0 for i in range(11)]
    assert [f is not None for _, _, f in ref] == [i % 3 == 0 for i in range(11)]
    system = quor_py.PySystem.from_file(str(gro))
    wants = dict(include_velocities=True, include_forces=True, include_time=True)
    for chunk in (1, 4, 64):
        traj = quor_py.open_trajectory_auto(str(trr), system)
        blocks = []
        while (d := traj.read_chunk(max_frames=chunk, **wants)) is not None:
            blocks.append(d)
        k = 0
        for b in blocks:
            check_extras(b, ref[k:k + b["frames"]])
            k += b["frames"]
        assert k == 11
    traj = quor_py.open_trajectory_auto(str(trr), system)
    check_extras(traj.read_frames(list(range(11)), **wants), ref)
    traj.reset()
    picked = traj.read_frames([3, 0, 6, 6], chunk_frames=2, **wants)
    check_extras(picked, [ref[i] for i in (3, 0, 6, 6)])
    assert picked["source_indices"] == [3, 0, 6, 6]
    traj.reset()
    check_extras(traj.read_frame_range(1, 11, 3, **wants), [ref[i] for i in (1, 4, 7, 10)])
    traj.reset()
    # No frame of the list carries forces: none, as in a chunk.
    only = traj.read_frames([1, 5], **wants)
    assert only["forces"] is None and only["velocities"] is None


def test_equipartition_leaves_out_frames_without_velocities(mixed_run):
    trr, gro = mixed_run
    ref = [r for r in peer_frames(trr) if r[1] is not None]
    system = quor_py.PySystem.from_file(str(gro))
    plan = quor_py.PyEquipartitionPlan(system.select("all"))
    for chunk in (1, 3, 64):
        traj = quor_py.open_trajectory_auto(str(trr), system)
        with pytest.warns(RuntimeWarning, match="left out 5 of 11 frames that carry no velocities"):
            times, temps = plan.run(traj, system, chunk_frames=chunk)
        np.testing.assert_allclose(times, [t for t, _, _ in ref], rtol=1e-6)
        # One argon atom per residue: each group's temperature is m v^2 / (3 kB).
        mass = 39.948 * 1.6605390666e-27
        want = [np.mean(mass * ((v * 100.0) ** 2).sum(axis=1) / (3 * 1.380648813e-23)) for _, v, _ in ref]
        np.testing.assert_allclose(temps[:, -1], want, rtol=1e-4)
    # A trajectory none of whose frames carries velocities is still refused.
    xtc = trr.with_name("pos.xtc")
    quor_py.PyFrameEditor.run(str(gro), str(trr), str(xtc))
    with pytest.raises(Exception, match="equipartition needs velocities"):
        plan.run(quor_py.open_trajectory_auto(str(trr.with_name("pos.xtc")), system), system)


def test_copies_write_only_what_each_frame_has(mixed_run, tmp_path):
    trr, gro = mixed_run
    ref = peer_frames(trr)
    out = tmp_path / "copy.trr"
    for chunk in (1, 4, None):
        summary = quor_py.PyFrameEditor.run(str(gro), str(trr), str(out), chunk_frames=chunk)
        assert summary["written_frames"] == 11
        counts, text = gmx_check(out)
        assert (counts["Coords"], counts["Velocities"], counts["Forces"]) == (11, 6, 4), text
    check_extras_peer(peer_frames(out), ref)
    # Every other frame: the velocity frames, forces on 0 and 6 only.
    summary = quor_py.PyFrameEditor.run(str(gro), str(trr), str(out), step=2)
    counts, text = gmx_check(out)
    assert (counts["Coords"], counts["Velocities"], counts["Forces"]) == (6, 6, 2), text
    # The formats that hold velocities and forces keep them, each frame with what it has. TNG
    # stores positions and velocities at 0.001 nm (nm/ps).
    system = quor_py.PySystem.from_file(str(gro))
    for ext, atol in (("h5md", 1e-5), ("tng", 0.005 + 1e-4)):
        copy = tmp_path / f"copy.{ext}"
        quor_py.PyFrameEditor.run(str(gro), str(trr), str(copy))
        back = quor_py.open_trajectory_auto(str(copy), system).read_frame_range(
            0, 11, 1, include_velocities=True, include_forces=True)
        check_extras(back, ref, atol=atol)
    # H5MD keeps one row per frame, NaN where a frame has none; MDAnalysis reads the values.
    theirs = peer_frames(tmp_path / "copy.h5md", "H5MD")
    assert len(theirs) == 11
    for (_, v, f), (_, rv, rf) in zip(theirs, ref):
        if rv is None:
            assert np.isnan(v).all()
        else:
            np.testing.assert_allclose(v, rv, rtol=1e-5, atol=1e-5)
        if rf is not None:
            np.testing.assert_allclose(f, rf, rtol=1e-5, atol=1e-5)


def check_extras_peer(got, ref):
    assert len(got) == len(ref)
    for (t, v, f), (rt, rv, rf) in zip(got, ref):
        assert t == pytest.approx(rt)
        assert (v is None) == (rv is None) and (f is None) == (rf is None)
        if rv is not None:
            np.testing.assert_allclose(v, rv, rtol=1e-6, atol=1e-6)
        if rf is not None:
            np.testing.assert_allclose(f, rf, rtol=1e-6, atol=1e-6)


def mdanalysis_file(name):
    from MDAnalysisTests import datafiles

    return str(datafiles._data_ref / name) if hasattr(datafiles, "_data_ref") else None


@pytest.mark.parametrize("name", ["cobrotoxin.trr", "cobrotoxin.h5md", "argon_npt_compressed_vels_forces.tng",
                                  "sample_velocity_file.gro", "coordinates/test.gro"])
def test_frame_lists_carry_what_the_format_holds(name):
    """read_frames and read_frame_range give the velocities and forces that read_chunk gives."""
    path = mdanalysis_file(name)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(path) if name.endswith(".gro") else None
    n_atoms = u.atoms.n_atoms if u is not None else mda.coordinates.core.reader(path).n_atoms
    system = quor_py.PySystem.from_arrays({"name": ["X"] * n_atoms})
    wants = dict(include_velocities=True, include_forces=True, include_time=True)
    whole = quor_py.open_trajectory_auto(path, system).read_chunk(max_frames=1000, **wants)
    n = whole["frames"]
    assert whole["velocities"] is not None
    ref = peer_frames(path)
    assert len(ref) == n
    for k, (t, v, f) in enumerate(ref):
        np.testing.assert_allclose(whole["velocities"][k], v, rtol=1e-5, atol=1e-4)
        if f is None:
            assert whole["forces"] is None or np.isnan(whole["forces"][k]).all()
        else:
            np.testing.assert_allclose(whole["forces"][k], 10 * f, rtol=1e-4, atol=1e-3)
    picks = sorted({0, n // 2, n - 1})
    for d, frames in ((quor_py.open_trajectory_auto(path, system).read_frames(picks[::-1], **wants), picks[::-1]),
                      (quor_py.open_trajectory_auto(path, system).read_frame_range(0, n, 2, **wants),
                       list(range(0, n, 2)))):
        assert d["source_indices"] == frames
        for key in ("velocities", "forces"):
            if whole[key] is None:
                assert d[key] is None
            else:
                np.testing.assert_array_equal(d[key], whole[key][frames])
        # A frame without a time: read_chunk has none, the frame lists 0.0 for it.
        times = np.zeros(n, np.float32) if whole["time_ps"] is None else whole["time_ps"]
        np.testing.assert_array_equal(d["time_ps"], times[frames])


def test_frame_lists_past_the_end_are_refused():
    path = mdanalysis_file("adk_oplsaa.trr")
    system = quor_py.PySystem.from_arrays({"name": ["X"] * 47681})
    for fmt_path, count in ((path, 10), (mdanalysis_file("adk_oplsaa.xtc"), 10)):
        for request, bad in (([5, 600], 600), ([10000000], 10000000), ([3, -11], -11), ([12, -1], 12)):
            traj = quor_py.open_trajectory_auto(fmt_path, system)
            with pytest.raises(RuntimeError, match=rf"frame index {bad} is out of range: the trajectory has {count} frames"):
                traj.read_frames(request)
        traj = quor_py.open_trajectory_auto(fmt_path, system)
        assert traj.read_frames([9, -10])["source_indices"] == [9, 0]
