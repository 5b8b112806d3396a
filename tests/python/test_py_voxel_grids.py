"""The voxel-grid classes against numpy's histogramdd on the edges that cover their region: every
layer of the grid counts, the last one too, on a region that is a whole number of voxels and on one
that is not."""

import numpy as np
import pytest

import quor_py as q

mda = pytest.importorskip("MDAnalysis")
pytest.importorskip("MDAnalysisTests")
from MDAnalysisTests.datafiles import GRO, XTC  # noqa: E402

# Class, and whether it reports counts per Å³ rather than counts.
CLASSES = [("PyWaterCountPlan", False), ("PyCountInVoxelPlan", False), ("PyVolmapPlan", True), ("PyDensityPlan", True)]


@pytest.fixture(scope="module")
def adk():
    u = mda.Universe(GRO, XTC)
    frames = [ts.positions.astype(np.float64) for ts in u.trajectory]
    return q.PySystem.from_file(GRO), u, frames


@pytest.mark.parametrize("name, per_volume", CLASSES)
# The last region holds 76,230 voxels, more than one block of 65,536.
@pytest.mark.parametrize("unit, region", [((5.0, 5.0, 5.0), (25.0, 25.0, 25.0)), ((4.0, 5.0, 6.0), (22.0, 13.0, 30.0)),
                                          ((0.8, 0.8, 0.8), (56.0, 26.0, 26.0))])
def test_grid_is_histogramdd_of_the_region(adk, name, per_volume, unit, region):
    system, u, frames = adk
    water = u.select_atoms("resname SOL and name OW").indices
    centre = u.select_atoms("protein").indices
    grid = getattr(q, name)(system.select("resname SOL and name OW"), system.select("protein"), unit, region).run(
        q.open_trajectory_auto(XTC, system), system, device="cpu")
    n = [int(np.ceil(r / d)) for r, d in zip(region, unit)]
    assert grid["dims"] == n
    edges = [np.arange(k + 1) * d for k, d in zip(n, unit)]
    counts = [np.histogramdd(x[water] - x[centre].mean(axis=0), bins=edges)[0] for x in frames]
    want = np.mean(counts, axis=0).transpose(2, 1, 0).ravel()
    if per_volume:
        want = want / np.prod(unit)
    np.testing.assert_allclose(grid["mean"], want, rtol=1e-5, atol=1e-6)
    spread = np.std(counts, axis=0).transpose(2, 1, 0).ravel() / (np.prod(unit) if per_volume else 1.0)
    np.testing.assert_allclose(grid["std"], spread, rtol=1e-5, atol=1e-6)
    for key, want in [("max", np.max(counts, axis=0)), ("min", np.min(counts, axis=0)), ("first", counts[0]),
                      ("last", counts[-1])]:
        assert grid[key].tolist() == want.transpose(2, 1, 0).ravel().astype(int).tolist(), key
    # The far layer along each axis holds waters: no voxel row is empty by construction.
    layers = np.asarray(grid["mean"]).reshape(n[2], n[1], n[0])
    assert layers[:, :, -1].sum() > 0 and layers[:, -1, :].sum() > 0 and layers[-1, :, :].sum() > 0


@pytest.mark.parametrize("name, per_volume", CLASSES)
def test_counts_whose_squares_pass_a_float_s_exact_range(name, per_volume):
    # One voxel holds 4,000 or 4,001 atoms a frame, so that its sum of squared counts passes 2^24
    # in the second frame: its spread of 0.5 comes out only if the sums are kept exactly beyond
    # float's whole numbers. Another voxel loses its one atom in the fifth frame: its minimum is 0.
    n_frames, heavy = 10, 4001
    frames = np.full((n_frames, heavy + 52, 3), 2.5)
    for f in range(n_frames):
        frames[f, : heavy - 1 + f % 2] = 0.5
    frames[:, heavy:heavy + 50] += np.linspace(-0.4, 0.4, 50)[:, None]
    frames[:, heavy + 50] = 1.5
    frames[4, heavy + 50] = 2.5
    # The centre atom lies outside the region, which the shift puts at the origin.
    frames[:, -1] = -5.0
    system = q.PySystem.from_arrays({"name": ["OW"] * (heavy + 52)})
    grid = getattr(q, name)(system.select("all"), system.select_indices([heavy + 51]), (1.0, 1.0, 1.0),
                            (3.0, 3.0, 3.0), shift=(-5.0, -5.0, -5.0)).run(
        q.PyTrajectory.from_numpy(frames.astype(np.float32)), system, device="cpu")
    edges = [np.arange(4.0)] * 3
    counts = np.array([np.histogramdd(x, bins=edges)[0].transpose(2, 1, 0).ravel() for x in frames])
    np.testing.assert_allclose(grid["mean"], counts.mean(0), rtol=1e-7)
    np.testing.assert_allclose(grid["std"], counts.std(0), rtol=1e-7)
    assert grid["std"][0] == 0.5
    for key, want in [("min", counts.min(0)), ("max", counts.max(0)), ("first", counts[0]), ("last", counts[-1])]:
        assert grid[key].tolist() == want.astype(int).tolist(), key
    assert grid["min"][13] == 0 and grid["max"][13] == 1
