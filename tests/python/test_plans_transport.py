"""Transport plans against MDAnalysis EinsteinMSD (FFT and windowed) and tidynamics on
MDAnalysisTests trajectories, and against direct all-origins sums.

The plans run through the test tool (plantool.py). Trajectories are unwrapped (a random walk
without box, adenylate kinase in vacuum), as EinsteinMSD requires.
"""

from __future__ import annotations

import warnings

import numpy as np
import pytest

from plantool import ids, run_plan, system_of
from trajtool import mdanalysis_data

mda = pytest.importorskip("MDAnalysis")
tidynamics = pytest.importorskip("tidynamics")
warnings.filterwarnings("ignore", category=DeprecationWarning)
warnings.filterwarnings("ignore", category=UserWarning)

from MDAnalysis.analysis.msd import EinsteinMSD  # noqa: E402


@pytest.fixture(scope="module")
def walk():
    """A random walk of 100 particles over 100 frames (XTC, no box), MDAnalysis' own MSD data."""
    xtc = mdanalysis_data("xyz_random_walk.xtc")
    return mda.Universe(str(mdanalysis_data("RANDOM_WALK_TOPO.pdb")), str(xtc)), xtc


@pytest.fixture(scope="module")
def adk():
    """Adenylate kinase in vacuum, CHARMM PSF and DCD (98 frames, no box)."""
    dcd = mdanalysis_data("adk_dims.dcd")
    return mda.Universe(str(mdanalysis_data("adk.psf")), str(dcd)), dcd


def positions(u, atoms):
    return np.array([atoms.positions.astype(np.float64) for _ in u.trajectory])


def direct_msd(x):
    """Mean over origins and particles of the squared displacement, lags 1 .. n - 1."""
    n = len(x)
    return np.array([np.mean(np.sum((x[k:] - x[:-k]) ** 2, axis=-1)) for k in range(1, n)])


def msd_run(fmt, path, u, atoms, mode, **extra):
    args = {"selection": ids(atoms.indices), "group_by": "atom", "lag_mode": mode, **extra}
    return run_plan(fmt, path, "msd", args, system_of(u), chunk=7)


@pytest.mark.parametrize("data, fmt, select", [("walk", "xtc", "all"), ("adk", "dcd", "name CA")])
def test_msd_matches_einstein_msd_tidynamics_and_the_direct_sum(request, data, fmt, select):
    u, path = request.getfixturevalue(data)
    atoms = u.select_atoms(select)
    x = positions(u, atoms)
    n = len(x)
    want = direct_msd(x)
    windowed = EinsteinMSD(u, select=select, msd_type="xyz", fft=False).run().results.timeseries[1:]
    fft = EinsteinMSD(u, select=select, msd_type="xyz", fft=True).run().results.timeseries[1:]
    tidy = np.mean([tidynamics.msd(x[:, i]) for i in range(x.shape[1])], axis=0)[1:]
    np.testing.assert_allclose(windowed, want, rtol=1e-9)
    np.testing.assert_allclose(fft, want, rtol=1e-6)
    np.testing.assert_allclose(tidy, want, rtol=1e-6)
    dt = u.trajectory.dt
    scale = want.max()
    for mode in ("fft", "ring", "multi_tau"):
        time, data_ = msd_run(fmt, path, u, atoms, mode, max_lag=n - 1)
        lags = np.rint(time / dt).astype(int)
        r2 = data_[:, 7]  # r^2 block, all-groups column
        keep = (lags < n) & (lags < 16) if mode == "multi_tau" else lags < n
        np.testing.assert_allclose(r2[keep], want[lags[keep] - 1], rtol=2e-4, atol=2e-5 * scale, err_msg=mode)
        # The axis blocks add up to r^2.
        np.testing.assert_allclose(data_[:, 1] + data_[:, 3] + data_[:, 5], r2, rtol=1e-5, atol=1e-6 * scale)
        if mode != "multi_tau":
            assert keep.sum() == n - 1


def test_multi_tau_coarse_lags_follow_block_averaged_positions(walk):
    # Above level 0 the engine correlates means of 2^L consecutive frames; its values match the
    # displacements of those block means, computed here from the same positions.
    u, path = walk
    atoms = u.atoms
    x = positions(u, atoms).astype(np.float32).astype(np.float64)
    time, data = msd_run("xtc", path, u, atoms, "multi_tau", multi_tau_m=8)
    lags = np.rint(time / u.trajectory.dt).astype(int)
    row = {lag: data[i, 7] for i, lag in enumerate(lags) if data[i, 7] != 0.0}
    # Level 1 (m = 8): means of frames (0, 1), (2, 3), ...; lag 8 pairs means four apart.
    means = x[: len(x) // 2 * 2].reshape(-1, 2, *x.shape[1:]).mean(axis=1)
    want = np.mean(np.sum((means[4:] - means[:-4]) ** 2, axis=-1))
    level1 = [i for i, lag in enumerate(lags) if lag == 8]
    assert len(level1) == 1
    np.testing.assert_allclose(data[level1[0], 7], want, rtol=1e-4)
    assert set(row) >= set(range(1, 8))


def test_rotational_autocorrelation_matches_tidynamics_acf(adk):
    # The N -> CA direction of every residue of adenylate kinase: first order against
    # tidynamics.acf of the unit vectors, second order against a direct sum of P2.
    u, path = adk
    protein = u.select_atoms("protein")
    n_atoms, ca = u.select_atoms("name N"), u.select_atoms("name CA")
    assert len(n_atoms) == len(ca)
    v = positions(u, ca) - positions(u, n_atoms)
    v /= np.linalg.norm(v, axis=-1, keepdims=True)
    frames = len(v)
    c1 = np.mean([tidynamics.acf(v[:, r]) for r in range(v.shape[1])], axis=0)
    x = np.array([np.sum(v[k:] * v[: frames - k], axis=-1).mean() if k else 1.0 for k in range(frames)])
    p2 = np.array([np.mean(1.5 * np.sum(v[k:] * v[: frames - k], axis=-1) ** 2 - 0.5) for k in range(frames)])
    np.testing.assert_allclose(c1, x, atol=1e-9)
    dt = u.trajectory.dt
    for mode in ("fft", "ring", "multi_tau"):
        args = {"selection": ids(protein.indices), "group_by": "resid", "lag_mode": mode, "max_lag": frames - 1,
                "vector_selections": [ids(n_atoms.indices), ids(ca.indices)]}
        system = {**system_of(u), "resids": [int(r) for r in u.atoms.resids]}
        time, data = run_plan("dcd", path, "rotacf", args, system, chunk=9)
        lags = np.rint(time / dt).astype(int)
        keep = (lags < frames) & (lags < 16) if mode == "multi_tau" else lags < frames
        assert data.shape[1] == 4
        np.testing.assert_allclose(data[keep, 1], c1[lags[keep]], atol=2e-5, err_msg=mode)
        np.testing.assert_allclose(data[keep, 3], p2[lags[keep]], atol=2e-5, err_msg=mode)
