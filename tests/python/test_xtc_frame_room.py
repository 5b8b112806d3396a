"""Trajectory-sized results on an XTC whose first frame compresses worst: the room made for them
counts the frames exactly, and they equal those from a DCD copy of the same frames."""

import warnings

import numpy as np
import pytest

import quor_py

hooks = pytest.importorskip("quor_py_test_hooks")
mda = pytest.importorskip("MDAnalysis")
datafiles = pytest.importorskip("MDAnalysisTests.datafiles")

N_FRAMES = 13


@pytest.fixture(scope="module")
def loose_start(tmp_path_factory):
    """Cobrotoxin in water (MDAnalysisTests): a first frame of atoms spread at random over ten times
    its box, then the file's three frames over and over; written by MDAnalysis as XTC, and the XTC's
    frames as read back written again as DCD."""
    tmp = tmp_path_factory.mktemp("loose")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(datafiles.PDB_sub_sol, datafiles.XTC_sub_sol)
        frames = [ts.positions.copy() for ts in u.trajectory]
        box = np.array([52.763, 52.763, 52.763, 90.0, 90.0, 90.0], dtype=np.float32)
        rng = np.random.default_rng(5)
        xtc, dcd, pdb = tmp / "loose.xtc", tmp / "loose.dcd", tmp / "top.pdb"
        u.dimensions = box
        u.atoms.write(str(pdb))
        with mda.Writer(str(xtc), u.atoms.n_atoms) as w:
            for k in range(N_FRAMES):
                u.atoms.positions = rng.uniform(0, 527.0, (u.atoms.n_atoms, 3)) if k == 0 else frames[k % 3]
                u.dimensions = box
                w.write(u.atoms)
        back = mda.Universe(str(pdb), str(xtc))
        with mda.Writer(str(dcd), back.atoms.n_atoms) as w:
            for _ in back.trajectory:
                w.write(back.atoms)
    first = (tmp / "loose.xtc").stat().st_size
    return {"pdb": str(pdb), "xtc": str(xtc), "dcd": str(dcd), "size": first}


def test_room_counts_every_frame_left(loose_start):
    # The file's size over its first frame's falls well short of its frames.
    with open(loose_start["xtc"], "rb") as f:
        head = f.read(92)
    first = 92 + (int.from_bytes(head[88:92], "big") + 3) // 4 * 4
    assert loose_start["size"] // first < 0.6 * N_FRAMES
    for skip in (0, 5, N_FRAMES - 1):
        assert hooks.frames_room_given(loose_start["pdb"], loose_start["xtc"], skip) == N_FRAMES - skip


@pytest.mark.parametrize("make", [
    lambda s: quor_py.PyReplicateCellPlan(s.select("protein"), (1, 2, 2)),
    lambda s: quor_py.PyCenterTrajectoryPlan(s.select("protein")),
    lambda s: quor_py.PyImageTrajectoryPlan(s.select("all")),
    lambda s: quor_py.PyAutoImageTrajectoryPlan(s.select("all")),
    lambda s: quor_py.PyStripTrajectoryPlan(s.select("not resname SOL")),
], ids=["replicatecell", "center", "image", "autoimage", "strip"])
def test_results_equal_those_from_a_dcd_copy(loose_start, make):
    system = quor_py.PySystem.from_file(loose_start["pdb"])
    got = {}
    for kind in ("xtc", "dcd"):
        traj = quor_py.open_trajectory_auto(loose_start[kind], system)
        out = make(system).run(traj, system)
        got[kind] = out["coords"] if isinstance(out, dict) else out
    assert got["xtc"].shape == got["dcd"].shape
    np.testing.assert_allclose(got["xtc"], got["dcd"], atol=2e-3)
