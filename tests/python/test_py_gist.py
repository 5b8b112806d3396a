"""Grid inhomogeneous solvation classes from Python: water counts, orientation histograms and direct
energies on the CHARMM TIP3P box of MDAnalysisTests, checked against bulk water density and a NumPy
pair sum, plus the grid layout, frame choice and argument errors on small in-memory frames."""

from __future__ import annotations

import itertools

import numpy as np
import pytest

from trajtool import mdanalysis_data

quor_py = pytest.importorskip("quor_py")
mda = pytest.importorskip("MDAnalysis")
pytestmark = pytest.mark.filterwarnings("ignore")

N_WATERS = 125
OXY = [3 * w for w in range(N_WATERS)]
H1 = [3 * w + 1 for w in range(N_WATERS)]
H2 = [3 * w + 2 for w in range(N_WATERS)]
# TIP3P (kJ/mol, nm, e).
Q, SIGMA, EPS = (-0.834, 0.417, 0.417), (0.315061, 0.0, 0.0), (0.636386, 0.0, 0.0)
COULOMB = 138.935456


@pytest.fixture(scope="module")
def water_box():
    """125 TIP3P waters (OH2, H1, H2) in a triclinic CHARMM cell, 10 frames, in ångström."""
    u = mda.Universe(str(mdanalysis_data("tip125_tric_C36.psf")), str(mdanalysis_data("tip125_tric_C36.dcd")))
    system = quor_py.PySystem.from_arrays({"name": list(u.atoms.names), "resid": [int(r) for r in u.atoms.resids]},
                                          u.atoms.positions.astype(np.float64))
    return u, system, str(mdanalysis_data("tip125_tric_C36.dcd"))


def open_box(case):
    return quor_py.open_trajectory_auto(case[2], case[1])


def small_case(positions, n_frames=1, step=0.0):
    """Atoms at fixed positions (one frame, or frames shifted along x by `step`), in a 100 Å box."""
    positions = np.asarray(positions, dtype=np.float32)
    n = len(positions)
    system = quor_py.PySystem.from_arrays({"name": ["X"] * n, "resid": list(range(1, n + 1))},
                                          positions.astype(np.float64))
    frames = np.stack([positions + np.float32(f * step) * np.array([1, 0, 0], np.float32) for f in range(n_frames)])
    return system, quor_py.PyTrajectory.from_numpy(frames, box=np.full(3, 100.0))


def direct_args(**over):
    """One solute water (the first) and the 124 others, TIP3P, 0.9 nm atom cut-off, in nm."""
    args = dict(oxygen_indices=OXY[1:], hydrogen1_indices=H1[1:], hydrogen2_indices=H2[1:],
                orientation_valid=[True] * (N_WATERS - 1), water_offsets=[3 * w for w in range(N_WATERS)],
                water_atoms=list(range(3, 3 * N_WATERS)), solute_indices=[0, 1, 2],
                charges=list(Q) * N_WATERS, sigmas=list(SIGMA) * N_WATERS, epsilons=list(EPS) * N_WATERS,
                exceptions=[], spacing=0.1, cutoff=0.9, periodic=False, padding=1.0, length_scale=0.1)
    args.update(over)
    return args


# ---- the water box ------------------------------------------------------------------------------------

@pytest.mark.parametrize("device", ["cpu", None])
def test_grid_counts_bulk_water_in_a_central_cube(water_box, device):
    _, system, _ = water_box
    # A 0.8 nm cube of 8 voxels per axis in the middle of the water, coordinates scaled to nm.
    plan = quor_py.PyGistGridPlan(OXY, H1, H2, [True] * N_WATERS, system.select_indices([]), 0.1,
                                  length_scale=0.1, origin=(-0.4, -0.4, -0.4), dims=(8, 8, 8))
    kw = {} if device is None else {"device": device}
    counts, orientation, origin, frames = plan.run(open_box(water_box), system, **kw)
    assert counts.dtype == np.float32 and counts.shape == (8, 8, 8)
    assert orientation.dtype == np.float32 and orientation.shape == (8, 8, 8, 12)
    assert origin == pytest.approx((-0.4, -0.4, -0.4)) and all(type(x) is float for x in origin)
    assert frames == 10 and type(frames) is int
    # Liquid water: 33.4 molecules per nm^3.
    assert counts.sum() / (10 * 0.512) / 33.37 == pytest.approx(1.0, abs=0.2)
    np.testing.assert_array_equal(orientation.sum(axis=3), counts)
    # A second run reports that run alone.
    again = plan.run(open_box(water_box), system, chunk_frames=3)
    np.testing.assert_array_equal(again[0], counts)


def numpy_counts(points, origin, spacing, dims):
    """Points binned by floor((x - origin) / spacing) into a (nx, ny, nz) grid, those outside dropped."""
    idx = np.floor((points - np.asarray(origin)) / spacing).astype(np.int64)
    inside = np.all((idx >= 0) & (idx < np.asarray(dims)), axis=1)
    grid = np.zeros(dims, np.float32)
    np.add.at(grid, tuple(idx[inside].T), 1)
    return grid


def test_grid_counts_equal_numpy_binning_voxel_by_voxel(water_box):
    u, system, _ = water_box
    # Unequal dimensions, so that a transposed axis shows.
    origin, dims = (-0.6, -0.5, -0.4), (12, 10, 8)
    counts, orientation, _, frames = quor_py.PyGistGridPlan(
        OXY, H1, H2, [True] * N_WATERS, system.select_indices([]), 0.1, length_scale=0.1, origin=origin,
        dims=dims).run(open_box(water_box), system)
    oxygens = np.concatenate([ts.positions[OXY].astype(np.float64) * 0.1 for ts in u.trajectory])
    want = numpy_counts(oxygens, origin, 0.1, dims)
    assert frames == 10 and want.sum() > 50
    np.testing.assert_array_equal(counts, want)
    np.testing.assert_array_equal(orientation.sum(axis=3), counts)
    # The direct plan places its own grid around the solute water: bin the other waters on it.
    direct = quor_py.PyGistDirectPlan(**direct_args(padding=0.3, max_frames=2)).run(open_box(water_box), system)
    d_counts, d_origin = direct[0], direct[4]
    waters = np.concatenate([ts.positions[OXY[1:]].astype(np.float64) * 0.1 for ts in u.trajectory[:2]])
    assert len(set(d_counts.shape)) > 1
    np.testing.assert_array_equal(d_counts, numpy_counts(waters, d_origin, 0.1, d_counts.shape))


def test_direct_energies_match_a_numpy_pair_sum(water_box):
    u, system, _ = water_box
    plan = quor_py.PyGistDirectPlan(**direct_args(max_frames=3, record_frame_energies=True,
                                                  record_pme_frame_totals=True))
    out = plan.run(open_box(water_box), system, device="cpu")
    assert len(out) == 16
    counts, orientation, sw, ww, origin, frames, sw_total, ww_total = out[:8]
    frame_sw, frame_ww, offsets, cells, cell_sw, cell_ww, all_sw, all_ww = out[8:]
    assert frames == 3
    assert sw.dtype == ww.dtype == np.float64 and sw.shape == ww.shape == counts.shape
    assert orientation.shape == (*counts.shape, 12)
    # Grid totals are the per-voxel sums, and the per-frame totals add up to them.
    assert sw_total == pytest.approx(sw.sum(), rel=1e-9) and ww_total == pytest.approx(ww.sum(), rel=1e-9)
    assert frame_sw.shape == frame_ww.shape == (3,) and frame_sw.sum() == pytest.approx(sw_total, rel=1e-9)
    assert frame_ww.sum() == pytest.approx(ww_total, rel=1e-9)
    # Sparse breakdown: offsets from 0, one per frame more, ending at the entry count.
    assert offsets.dtype == np.uint64 and cells.dtype == np.uint32
    assert offsets[0] == 0 and len(offsets) == frames + 1 and offsets[-1] == len(cells) == len(cell_sw)
    for k in range(frames):
        part = slice(int(offsets[k]), int(offsets[k + 1]))
        assert np.all(np.diff(cells[part].astype(np.int64)) > 0)
        assert cell_sw[part].sum() == pytest.approx(frame_sw[k], rel=1e-9)
        assert cell_ww[part].sum() == pytest.approx(frame_ww[k], rel=1e-9)
    flat_sw = np.zeros(sw.size)
    np.add.at(flat_sw, cells.astype(np.int64), cell_sw)
    # Sparse voxel numbers are ix + nx (iy + ny iz): x fastest, Fortran order over the grid's axes.
    np.testing.assert_allclose(flat_sw.reshape(sw.shape, order="F"), sw, rtol=1e-9, atol=1e-9)

    # The solute water against every other water, atom pairs within the cut-off, open boundaries.
    q = np.tile(Q, N_WATERS)
    want = []
    for ts in u.trajectory[:3]:
        x = ts.positions.astype(np.float64) * 0.1
        e = 0.0
        for i in range(3):
            r = np.linalg.norm(x[3:] - x[i], axis=1)
            near = r <= 0.9
            e += np.sum(COULOMB * q[i] * q[3:][near] / r[near])
            if i == 0:
                oxygen = near & (np.arange(3, 3 * N_WATERS) % 3 == 0)
                sr6 = (SIGMA[0] / r[oxygen]) ** 6
                e += np.sum(4 * EPS[0] * (sr6 * sr6 - sr6))
        want.append(e)
    np.testing.assert_allclose(all_sw, want, rtol=1e-6)
    # Half the pair energy per water in liquid TIP3P is about -40 kJ/mol.
    assert -55.0 < all_ww.sum() / (3 * (N_WATERS - 1)) < -30.0


def test_direct_without_recording_gives_empty_arrays_of_their_types(water_box):
    _, system, _ = water_box
    out = quor_py.PyGistDirectPlan(**direct_args(max_frames=2, record_pme_frame_totals=True)).run(
        open_box(water_box), system)
    dtypes = [np.float64, np.float64, np.uint64, np.uint32, np.float64, np.float64]
    for item, dtype in zip(out[8:14], dtypes):
        assert item.dtype == dtype and item.shape == (0,)
    assert out[14].shape == out[15].shape == (2,)
    none = quor_py.PyGistDirectPlan(**direct_args(max_frames=0)).run(open_box(water_box), system)
    assert none[0].shape == none[2].shape == (0, 0, 0) and none[1].shape == (0, 0, 0, 12)
    assert none[4] == (0.0, 0.0, 0.0) and none[5:8] == (0, 0.0, 0.0)


# ---- grid layout and frame choice ---------------------------------------------------------------------

def one_water(x, z):
    """A water whose oxygen sits at (x, 0.5, z) with its hydrogens beside it."""
    return [(x, 0.5, z), (x + 0.1, 0.6, z), (x - 0.1, 0.6, z)]


@pytest.mark.parametrize("dims,water,at", [
    ((2, 1, 1), (1.5, 0.5), (1, 0, 0)),
    ((1, 1, 2), (0.5, 1.5), (0, 0, 1)),
    ((2, 1, 2), (1.5, 0.5), (1, 0, 0)),
    ((2, 1, 2), (0.5, 1.5), (0, 0, 1)),
])
def test_voxel_arrays_are_indexed_by_voxel(dims, water, at):
    system, traj = small_case(one_water(*water))
    # 2**32 + 0 names atom 0 after narrowing; padding plays no part with an explicit grid.
    plan = quor_py.PyGistGridPlan([2**32], [1], [2], [True], system.select_indices([]), 1.0,
                                  padding=-5.0, origin=(0.0, 0.0, 0.0), dims=dims)
    counts, orientation, _, _ = plan.run(traj, system)
    want = np.zeros(dims, np.float32)
    want[at] = 1
    np.testing.assert_array_equal(counts, want)
    assert orientation[at].sum() == 1


def test_frames_chosen_at_construction():
    # One water moving along x by one voxel per frame through a row of 8 voxels.
    system, _ = small_case(one_water(0.5, 0.5))
    sel = system.select_indices([])

    def run(**kw):
        plan = quor_py.PyGistGridPlan([0], [1], [2], [True], sel, 1.0, **kw)
        return plan.run(small_case(one_water(0.5, 0.5), n_frames=8, step=1.0)[1], system, chunk_frames=3)

    explicit = {"origin": (0.0, 0.0, 0.0), "dims": (8, 1, 1)}
    counts, _, _, frames = run(frame_indices=[5, 2, 5], **explicit)
    assert frames == 2 and counts[:, 0, 0].tolist() == [0, 0, 1, 0, 0, 1, 0, 0]
    with pytest.raises(RuntimeError, match="^invalid: frame index 9 is out of range: the trajectory has 8 frames$"):
        run(frame_indices=[2, 9], **explicit)
    counts, _, _, frames = run(max_frames=3, **explicit)
    assert frames == 3 and counts[:, 0, 0].tolist() == [1, 1, 1, 0, 0, 0, 0, 0]
    counts, orientation, _, frames = run(max_frames=0, orientation_bins=0, **explicit)
    assert frames == 0 and counts.shape == (8, 1, 1) and not counts.any() and orientation.shape == (8, 1, 1, 1)
    # Automatic placement never happens without a processed frame.
    counts, orientation, origin, frames = run(max_frames=0, orientation_bins=4)
    assert counts.shape == (0, 0, 0) and orientation.shape == (0, 0, 0, 4) and origin == (0.0, 0.0, 0.0)


# ---- argument errors ----------------------------------------------------------------------------------

def grid_error(**over):
    system, _ = small_case(one_water(0.5, 0.5))
    args = dict(oxygen_indices=[0], hydrogen1_indices=[1], hydrogen2_indices=[2], orientation_valid=[True],
                solute_selection=system.select_indices([]), spacing=1.0)
    args.update(over)
    return quor_py.PyGistGridPlan(**args)


@pytest.mark.parametrize("over,error,text", [
    ({"origin": (0.0, 0.0, 0.0), "spacing": 0.0}, RuntimeError, "gist grid requires both origin+dims or neither"),
    ({"dims": (1, 1, 1)}, RuntimeError, "gist grid requires both origin+dims or neither"),
    ({"spacing": 0.0}, RuntimeError, "parse error: gist spacing must be > 0"),
    ({"origin": (0.0, 0.0, 0.0), "dims": (1, 0, 1)}, RuntimeError, "parse error: gist dims must be positive"),
    ({"padding": -0.1}, RuntimeError, "parse error: gist padding must be non-negative"),
    ({"orientation_valid": [True, False]}, RuntimeError,
     "mismatch: gist water index vectors must have identical length"),
    ({"frame_indices": [1, -1]}, RuntimeError, "gist frame_indices must be non-negative"),
    ({"oxygen_indices": "0"}, TypeError, "argument 'oxygen_indices': "),
    ({"oxygen_indices": [-1]}, OverflowError, None),
    ({"orientation_valid": [1]}, TypeError, "argument 'orientation_valid': "),
    ({"origin": [0.0, 0.0, 0.0], "dims": (1, 1, 1)}, TypeError, "argument 'origin': "),
    ({"dims": (1, 1), "origin": (0.0, 0.0, 0.0)}, ValueError, "expected tuple of length 3"),
    ({"padding": None}, TypeError, "argument 'padding': "),
])
def test_grid_errors(over, error, text):
    with pytest.raises(error) as info:
        grid_error(**over)
    if text is not None:
        assert str(info.value).startswith(text) and (error is not RuntimeError or str(info.value) == text)


def small_direct(**over):
    args = dict(oxygen_indices=[0], hydrogen1_indices=[1], hydrogen2_indices=[2], orientation_valid=[True],
                water_offsets=[0, 3], water_atoms=[0, 1, 2], solute_indices=[3], charges=[0.0] * 4,
                sigmas=[0.0] * 4, epsilons=[0.0] * 4, exceptions=[], spacing=1.0, cutoff=1.0, periodic=False)
    args.update(over)
    return quor_py.PyGistDirectPlan(**args)


@pytest.mark.parametrize("over,text", [
    ({"padding": -0.1, "cutoff": 0.0}, "parse error: gist padding must be non-negative"),
    ({"cutoff": 0.0}, "parse error: gist cutoff must be > 0"),
    ({"hydrogen2_indices": []}, "mismatch: gist water index vectors must have identical length"),
    ({"sigmas": [0.0]}, "mismatch: gist nonbonded vectors must be non-empty and match in length"),
    ({"water_offsets": [0]}, "mismatch: gist water_offsets must be n_waters + 1"),
    ({"water_offsets": [1, 3]}, "mismatch: gist water_offsets[0] must be 0"),
    ({"water_offsets": [0, 4]}, "mismatch: gist water_offsets must be non-decreasing within bounds"),
    ({"water_offsets": [0, 2]}, "mismatch: gist water_offsets end must equal water_atoms length"),
    ({"hydrogen1_indices": [4]}, "mismatch: gist hydrogen1 index exceeds nonbonded parameter length"),
    ({"solute_indices": [9]}, "mismatch: gist solute atom index exceeds nonbonded parameter length"),
    ({"exceptions": [(0, 7, 1.0, 0.0, 0.0)]}, "mismatch: gist exception index exceeds nonbonded parameter length"),
    ({"frame_indices": [-2]}, "gist frame_indices must be non-negative"),
])
def test_direct_errors(over, text):
    with pytest.raises(RuntimeError) as info:
        small_direct(**over)
    assert str(info.value) == text


def test_direct_conversions_and_pair_exceptions():
    with pytest.raises(ValueError, match="expected tuple of length 5"):
        small_direct(exceptions=[(0, 3, 1.0, 0.0)])
    with pytest.raises(TypeError, match="^argument 'exceptions': "):
        small_direct(exceptions=[[0, 3, 1.0, 0.0, 0.0]])
    with pytest.raises(TypeError, match="^argument 'periodic': "):
        small_direct(periodic=None)
    # No waters at all is a valid description.
    small_direct(oxygen_indices=[], hydrogen1_indices=[], hydrogen2_indices=[], orientation_valid=[],
                 water_offsets=[0], water_atoms=[])
    # A water with one charged atom 0.5 Å (0.05 nm) from a charged solute atom: the later of two
    # entries naming the pair, in either order, sets its charge product.
    system, traj = small_case([(0.5, 0.5, 0.5), (0.6, 0.6, 0.5), (0.4, 0.6, 0.5), (1.0, 0.5, 0.5)])
    exceptions = [(0, 3, 1.0, 0.0, 0.0), (3, 0, 2.0, 0.0, 0.0)]
    out = small_direct(exceptions=exceptions, padding=1.0).run(traj, system)
    assert out[6] == pytest.approx(COULOMB * 2.0 / 0.05)
    assert small_direct(padding=1.0).run(traj, system)[6] == 0.0


@pytest.mark.parametrize("periodic", [False, True])
def test_direct_solute_energies_of_a_large_solute_match_a_numpy_pair_sum(water_box, periodic):
    # Twenty solute waters against the other 105: enough pairs for the cell list, whose sums must be
    # the walk over every pair's (the shortest image of each atom pair in the triclinic cell), for
    # every water, those beyond the grid (0.1 nm about the solute) too.
    u, system, _ = water_box
    n_solute = 20
    args = direct_args(oxygen_indices=OXY[n_solute:], hydrogen1_indices=H1[n_solute:], hydrogen2_indices=H2[n_solute:],
                       orientation_valid=[True] * (N_WATERS - n_solute),
                       water_offsets=[3 * w for w in range(N_WATERS - n_solute + 1)],
                       water_atoms=list(range(3 * n_solute, 3 * N_WATERS)), solute_indices=list(range(3 * n_solute)),
                       periodic=periodic, cutoff=0.6, max_frames=2, record_pme_frame_totals=True, padding=0.1)
    out = quor_py.PyGistDirectPlan(**args).run(open_box(water_box), system, device="cpu")
    all_sw = out[14]
    assert out[0].sum() < 2 * (N_WATERS - n_solute)
    q, sigma, eps = np.tile(Q, N_WATERS), np.tile(SIGMA, N_WATERS), np.tile(EPS, N_WATERS)
    solute, water = np.arange(3 * n_solute), np.arange(3 * n_solute, 3 * N_WATERS)
    # The cell as this module reads it from the CHARMM DCD (its symmetric shape matrix), each pair
    # at the shortest of its images by a search over the neighbouring cells.
    cells = open_box(water_box).read_frames([0, 1])["box_matrix"].astype(np.float64) * 0.1
    shifts = np.array(list(itertools.product(range(-2, 3), repeat=3)), dtype=np.float64)
    want = []
    for f, ts in enumerate(u.trajectory[:2]):
        x = ts.positions.astype(np.float64) * 0.1
        d = x[water][:, None, :] - x[solute][None, :, :]
        r = np.linalg.norm(d, axis=2)
        if periodic:
            for lattice in shifts @ cells[f]:
                r = np.minimum(r, np.linalg.norm(d + lattice, axis=2))
        near = r <= 0.6
        s = 0.5 * (sigma[water][:, None] + sigma[solute][None, :])
        e = np.sqrt(eps[water][:, None] * eps[solute][None, :])
        sr6 = np.where(e > 0, (s / r) ** 6, 0.0)
        terms = COULOMB * q[water][:, None] * q[solute][None, :] / r + 4 * e * (sr6 * sr6 - sr6)
        want.append(float(np.sum(terms[near])))
    assert all(abs(w) > 10.0 for w in want)
    np.testing.assert_allclose(all_sw, want, rtol=1e-6)
