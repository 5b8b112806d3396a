"""The membrane and mode array functions (their order and signatures are checked in
test_py_analysis.py): exact results on small hand-worked cases, SciPy's
binned_statistic_2d as a peer, and the shape and option errors."""

from __future__ import annotations

import numpy as np
import pytest

quor_py = pytest.importorskip("quor_py")

@pytest.mark.parametrize("statistic", ["mean", "std", "median", "count", "sum", "min", "max"])
def test_binned_statistic_matches_scipy(statistic):
    scipy_stats = pytest.importorskip("scipy.stats")
    rng = np.random.default_rng(3)
    x, y = rng.uniform(-0.2, 4.2, 300), rng.uniform(-0.2, 3.2, 300)
    x[:3], y[:3] = 4.0, 3.0  # on the last edges: the last bin
    x[3], y[3] = 1.0, 1.0  # on interior edges: the bin to the right
    values = rng.normal(size=300)
    values[5] = np.nan
    xe, ye = np.arange(5.0), np.arange(4.0)
    stat, counts = quor_py.binned_statistic_2d_array(x, y, values, xe, ye, statistic)
    keep = np.isfinite(values)
    ref = scipy_stats.binned_statistic_2d(x[keep], y[keep], values[keep], statistic, bins=[xe, ye])
    ref_counts = scipy_stats.binned_statistic_2d(x[keep], y[keep], values[keep], "count", bins=[xe, ye]).statistic
    assert stat.dtype == np.float32 and counts.dtype == np.int64 and stat.shape == (4, 3)
    np.testing.assert_array_equal(counts, ref_counts)
    expect = ref.statistic
    if statistic in ("count", "sum"):
        expect = np.nan_to_num(expect)
    np.testing.assert_allclose(stat, expect, rtol=1e-5, atol=1e-6)


def test_binned_statistic_edges_and_errors():
    e = np.array([0.0, 1.0, 2.0])
    stat, counts = quor_py.binned_statistic_2d_array(np.array([0.5, 0.5, 0.5, 0.5]), np.array([0.5] * 4),
                                                     np.array([4.0, 1.0, 2.0, 3.0]), e, e, "median")
    assert stat[0, 0] == 2.5 and np.isnan(stat[1, 1]) and counts[0, 0] == 4
    stat, _ = quor_py.binned_statistic_2d_array(np.array([0.5, 0.5]), np.array([0.5, 0.5]), np.array([0.0, -0.0]),
                                                e, e, "min")
    assert np.signbit(stat[0, 0])
    one = np.array([0.5])
    cases = [((one, np.array([0.5, 1.0]), one, e, e, "mean"), "x, y, and values must have the same shape"),
             ((one, one, one, np.array([0.0]), e, "mean"), "bins must define at least one bin per dimension"),
             ((one, one, one, np.arange(6.0)[::2], e, "mean"), "x_edges must be contiguous"),
             ((one, one, one, e, np.arange(6.0)[::2], "mean"), "y_edges must be contiguous"),
             ((one, one, one, e, e, "mode"), "statistic must be mean, std, median, count, sum, min, or max")]
    for args, message in cases:
        with pytest.raises(ValueError, match=f"^{message}$"):
            quor_py.binned_statistic_2d_array(*args)
    with pytest.raises(TypeError, match="x"):
        quor_py.binned_statistic_2d_array([0.5], one, one, e, e, "mean")


def test_nearest_fill():
    nan = np.nan
    row = np.array([[1.0, nan, nan, nan, 5.0]], dtype=np.float32)
    np.testing.assert_array_equal(quor_py.nearest_fill_grid_array(row, False), [[1, 1, 1, 5, 5]])
    six = np.array([[nan, nan, 2.0, nan, nan, 5.0]], dtype=np.float32)
    assert quor_py.nearest_fill_grid_array(six, False)[0, 0] == 2.0
    assert quor_py.nearest_fill_grid_array(six, True)[0, 0] == 5.0
    inf = np.array([[np.inf, 3.0]], dtype=np.float32)
    np.testing.assert_array_equal(quor_py.nearest_fill_grid_array(inf, False), [[3.0, 3.0]])
    holes = np.full((2, 2), nan, dtype=np.float32)
    out = quor_py.nearest_fill_grid_array(holes, True)
    assert np.isnan(out).all() and out is not holes
    with pytest.raises(TypeError, match="grid"):
        quor_py.nearest_fill_grid_array(holes.astype(np.float64), False)


def test_neighbour_composition():
    matrix = np.array([[[1, 1, 0], [1, 0, 3], [0, 1, 0]]], dtype=np.int64)
    labels = np.array([[7], [8], [7]], dtype=np.int64)
    out = quor_py.lipid_neighbour_composition_array(matrix, labels, np.array([7, 8, 7], dtype=np.int64))
    assert out.dtype == np.int32
    np.testing.assert_array_equal(out[0], [[1, 1, 0], [4, 0, 0], [0, 1, 0]])
    with pytest.raises(ValueError, match=r"^neighbour_matrix must have shape \(n_frames, n_residues, n_residues\)$"):
        quor_py.lipid_neighbour_composition_array(matrix[:, :, :2], labels, np.array([7], dtype=np.int64))
    with pytest.raises(ValueError, match=r"^labels must have shape \(n_residues, n_frames\)$"):
        quor_py.lipid_neighbour_composition_array(matrix, labels.T.copy(), np.array([7], dtype=np.int64))


def test_scd_chunk():
    coords = np.array([[[0, 0, 0], [0, 0, 1], [1, 0, 0], [0, 0, 0], [0, 0, 9]]], dtype=np.float64)
    a, b = np.array([0, 0, 0, 0], dtype=np.int64), np.array([1, 2, 3, 4], dtype=np.int64)
    axis = np.array([0.0, 0.0, 1.0])
    values, valid = quor_py.lipid_scd_chunk_array(coords, a, b, axis, box_lengths=np.zeros((7, 7)))
    np.testing.assert_allclose(values[0], [1.0, -0.5, 0.0, 1.0])
    np.testing.assert_array_equal(valid[0], [1, 1, 0, 1])
    # Nine along x in a box of 10 wraps to minus one: the bond (-1, 0, 1) sits at 45 degrees.
    coords[0, 4] = [9, 0, 1]
    values, _ = quor_py.lipid_scd_chunk_array(coords, a, b, axis, pbc="orthorhombic",
                                              box_lengths=np.full((1, 3), 10.0))
    np.testing.assert_allclose(values[0], [1.0, -0.5, 0.0, 0.25], atol=1e-6)
    cases = [((coords[:, :, :2], a, b, axis), {}, r"coords must have shape \(n_frames, n_atoms, 3\)"),
             ((coords, a, b[:2], axis), {}, "idx_a and idx_b must have the same length"),
             ((coords, a, b, axis[:2]), {}, "axis must have length 3"),
             ((coords, a, b, axis), {"pbc": "xy"}, "pbc must be 'none' or 'orthorhombic'"),
             ((coords, a, b, axis), {"pbc": "orthorhombic"}, "pbc='orthorhombic' requires box"),
             ((coords, a, b, axis), {"pbc": "orthorhombic", "box_lengths": np.ones((2, 3))},
              r"box must have shape \(n_frames, 3\)"),
             ((coords, a, b + 10, axis), {}, "bond index contains out-of-range atom index"),
             ((coords, a, b, axis), {"pbc": "orthorhombic", "box_lengths": np.zeros((1, 3))},
              "box lengths must be non-zero for pbc")]
    for args, kwargs, message in cases:
        with pytest.raises(ValueError, match=f"^{message}$"):
            quor_py.lipid_scd_chunk_array(*args, **kwargs)
    # No bonds: nothing is examined.
    empty = np.zeros(0, dtype=np.int64)
    values, _ = quor_py.lipid_scd_chunk_array(coords, empty, empty, axis, pbc="orthorhombic",
                                              box_lengths=np.zeros((1, 3)))
    assert values.shape == (1, 0)


def test_mode_functions():
    avg = np.array([[0.0, 0.0, 0.0], [3.0, 4.0, 0.0], [3.0, 4.0, 0.0]])
    vecs = np.zeros((2, 9))
    vecs[0, 3:6] = [3.0, 4.0, 0.0]
    vecs[1, 0:3] = [0.0, 0.0, 1.0]
    pairs = np.array([[0, 1], [1, 2], [1, 1], [-1, 0]], dtype=np.int64)
    out = quor_py.mode_corr_array(vecs, avg, pairs)
    assert out.dtype == np.float32 and out.shape == (4, 2)
    np.testing.assert_allclose(out, [[5.0, 0.0], [0.0, 0.0], [0.0, 0.0], [0.0, 0.0]])
    assert quor_py.mode_corr_array(vecs, avg, np.zeros((0, 2), dtype=np.int64)).shape == (0, 2)
    for args, message in [((vecs, avg[:, :2], pairs), r"average_coords must be \(n_atoms, 3\)"),
                          ((vecs, avg, pairs[:, :1].copy()), r"pairs must have shape \(n_pairs, 2\)"),
                          ((vecs[:, :6], avg, pairs), "eigenvector feature size must match average_coords")]:
        with pytest.raises(ValueError, match=f"^{message}$"):
            quor_py.mode_corr_array(*args)

    mode = np.arange(9.0)
    for nframes in (0, 1):
        traj = quor_py.mode_trajout_array(avg, mode, -1.0, 1.0, nframes, 2.0)
        assert traj.shape == (2, 3, 3)
        np.testing.assert_allclose(traj[0], avg - 2.0 * mode.reshape(3, 3))
        np.testing.assert_allclose(traj[1], avg + 2.0 * mode.reshape(3, 3))
    np.testing.assert_allclose(quor_py.mode_trajout_array(avg, mode, -1.0, 1.0, 3, 2.0)[1], avg)
    with pytest.raises(ValueError, match="^mode vector length must match average_coords$"):
        quor_py.mode_trajout_array(avg, mode[:3], 0.0, 1.0, 2, 1.0)
    with pytest.raises(OverflowError):
        quor_py.mode_trajout_array(avg, mode, 0.0, 1.0, -1, 1.0)
