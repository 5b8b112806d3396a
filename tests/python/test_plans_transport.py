"""Transport plans against MDAnalysis EinsteinMSD (FFT and windowed) and tidynamics on
MDAnalysisTests trajectories, and against direct all-origins sums.

The plans run as the module's plan classes (mdaplans.py). Trajectories are unwrapped (a random walk
without box, adenylate kinase in vacuum), as EinsteinMSD requires.
"""

from __future__ import annotations

import warnings

import numpy as np
import pytest

import quor_py
from mdaplans import PlanRun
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
    run = PlanRun.of(u, path, fmt)
    return run(quor_py.PyMsdPlan(run.sel(atoms.indices), group_by="atom", lag_mode=mode, **extra), chunk=7)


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
    # Each residue's group is its N and CA atoms, N first: the vector runs from the group's first
    # atom to its second.
    ends = np.sort(np.concatenate([n_atoms.indices, ca.indices]))
    assert np.all(np.isin(ends[0::2], n_atoms.indices)) and np.all(u.atoms[ends[0::2]].resids == ca.resids)
    run = PlanRun.of(u, path, "dcd", resids=True)
    for mode in ("fft", "ring", "multi_tau"):
        time, data = run(quor_py.PyRotAcfPlan(run.sel(ends), group_by="resid", orientation=[1, 2], lag_mode=mode,
                                              max_lag=frames - 1), chunk=9)
        lags = np.rint(time / dt).astype(int)
        keep = (lags < frames) & (lags < 16) if mode == "multi_tau" else lags < frames
        assert data.shape[1] == 4
        np.testing.assert_allclose(data[keep, 1], c1[lags[keep]], atol=2e-5, err_msg=mode)
        np.testing.assert_allclose(data[keep, 3], p2[lags[keep]], atol=2e-5, err_msg=mode)


def test_velocity_autocorrelation_matches_tidynamics_acf(adk):
    # Finite-difference velocities of the CA atoms (the DCD carries times, so per ps).
    u, path = adk
    ca = u.select_atoms("name CA")
    x = positions(u, ca).astype(np.float32)
    times = np.array([ts.time for ts in u.trajectory], dtype=np.float32)
    v = ((x[1:] - x[:-1]) / np.diff(times).astype(np.float32)[:, None, None]).astype(np.float64)
    n = len(v)
    acf = np.mean([tidynamics.acf(v[:, i]) for i in range(v.shape[1])], axis=0)
    direct = np.array([np.mean(np.sum(v[k:] * v[: n - k], axis=-1)) for k in range(n)])
    np.testing.assert_allclose(acf, direct, rtol=1e-9, atol=1e-12)
    run = PlanRun.of(u, path, "dcd")
    for mode in ("ring", "multi_tau"):
        plan = quor_py.PyVelocityAutoCorrPlan(run.sel(ca.indices), normalize=True, include_zero=True, lag_mode=mode,
                                              max_lag=n - 1)
        time, data = run(plan, chunk=11)
        lags = np.rint(time).astype(int)
        keep = (lags < n) & (lags < 16) if mode == "multi_tau" else lags < n
        np.testing.assert_allclose(data[keep, 0], acf[lags[keep]] / acf[0], atol=2e-5, err_msg=mode)


def nojump_positions(raw, boxes):
    """Positions (frames x atoms x 3) of an orthorhombic run followed through the faces by NoJump's
    rule, in double precision: in each frame's own box, moved by whole box lengths to within half a
    box of the last unwrapped position."""
    out = [raw[0].astype(np.float64)]
    last = raw[0] / boxes[0]
    for t in range(1, len(raw)):
        f = raw[t] / boxes[t]
        last = f - np.round(f - last)
        out.append(last * boxes[t])
    return np.array(out)


def test_msd_unwraps_across_a_fluctuating_cubic_box():
    # Cobrotoxin in water from GROMACS (PDB and TRR, NPT: the cubic box changes every frame). The
    # plan follows the positions as MDAnalysis's NoJump does: in each frame's own box, by whole box
    # lengths, to within half a box of the last unwrapped position.
    from MDAnalysis.transformations.nojump import NoJump

    trr = mdanalysis_data("cobrotoxin.trr")
    pdb = str(mdanalysis_data("cobrotoxin.pdb"))
    u = mda.Universe(pdb, str(trr))
    select = "resname SOL and name OW"
    water = u.select_atoms(select)
    raw = positions(u, water)
    boxes = np.array([ts.dimensions[:3].copy() for ts in u.trajectory], dtype=np.float64)
    assert np.ptp(boxes) > 0.05
    want = direct_msd(nojump_positions(raw, boxes))
    nojump = mda.Universe(pdb, str(trr), transformations=[NoJump()])
    peer = EinsteinMSD(nojump, select=select, msd_type="xyz", fft=False).run().results.timeseries[1:]
    for mode in ("ring", "fft"):
        time, data = msd_run("trr", trr, u, water, mode, max_lag=len(u.trajectory) - 1)
        np.testing.assert_allclose(data[:, 7], want, rtol=2e-5, err_msg=mode)
        np.testing.assert_allclose(data[:, 7], peer, rtol=2e-5, err_msg=mode)
    np.testing.assert_allclose(time, [50.0, 100.0])


def test_conductivity_of_the_salt_in_a_real_box_matches_a_direct_computation():
    # The Na+ and Cl- ions of the cobrotoxin box (GROMACS TRR, NPT): the Einstein-Helfand sum of the
    # charge-weighted ion displacements, followed through the faces as NoJump follows them, times
    # e^2 / (6 kB T <V> 1e-27), lengths as read.
    trr = mdanalysis_data("cobrotoxin.trr")
    u = mda.Universe(str(mdanalysis_data("cobrotoxin.pdb")), str(trr))
    ions = u.select_atoms("resname NA CL")
    q = np.where(ions.resnames == "NA", 1.0, -1.0)
    raw = positions(u, ions)
    boxes = np.array([ts.dimensions[:3].copy() for ts in u.trajectory], dtype=np.float64)
    r = nojump_positions(raw, boxes)
    m = np.einsum("i,tik->tk", q, r)
    n = len(m)
    msd = np.array([np.mean(np.sum((m[k:] - m[: n - k]) ** 2, axis=-1)) for k in range(1, n)])
    volume = np.mean(np.prod(boxes.astype(np.float32).astype(np.float64), axis=1))
    e, kb, temperature = 1.60217656535e-19, 1.380648813e-23, 300.0
    want = msd * e**2 / (6 * kb * temperature * volume * 1e-27)
    charges = np.zeros(u.atoms.n_atoms)
    charges[ions.indices] = q
    run = PlanRun.of(u, trr, "trr", resids=True)
    for mode, group_by in (("fft", "atom"), ("ring", "resid"), ("multi_tau", "atom")):
        plan = quor_py.PyConductivityPlan(run.sel(ions.indices), charges.tolist(), temperature, group_by=group_by,
                                          lag_mode=mode, max_lag=n - 1)
        time, data = run(plan)
        np.testing.assert_allclose(time[: n - 1], [50.0, 100.0][: n - 1], err_msg=mode)
        np.testing.assert_allclose(data[: n - 1, 0], want, rtol=2e-4, err_msg=mode)
