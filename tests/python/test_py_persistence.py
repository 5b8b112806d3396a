"""PyPersistenceLengthPlan: its surface, its run, and MDAnalysis's PersistenceLength as a peer.

Conventions where the two differ: the mean bond length here averages every bond of every frame,
MDAnalysis takes it from the first frame; the persistence length here is -1 / slope of a straight
line through the origin fitted to ln C(s) where C stands above its noise, each lag weighted by
C^2, MDAnalysis fits exp(-s / lp) by non-linear least squares. The bond autocorrelations agree
frame for frame.
"""

from __future__ import annotations

import inspect
import warnings

import numpy as np
import pytest

import quor_py

mda = pytest.importorskip("MDAnalysis")
datafiles = pytest.importorskip("MDAnalysisTests.datafiles")
polymer = pytest.importorskip("MDAnalysis.analysis.polymer")


@pytest.fixture(scope="module")
def chains():
    """The 24 polyamide chains of the MDAnalysisTests TRZ file, one per residue, as backbone C and
    N atoms; a System whose chain ids and residue numbers lay the same chains out."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        u = mda.Universe(datafiles.TRZ_psf, datafiles.TRZ)
        coords = np.array([ts.positions.copy() for ts in u.trajectory], dtype=np.float32)
    groups = [r.atoms.select_atoms("name C or name N") for r in u.residues]
    chain = np.zeros(u.atoms.n_atoms, dtype=int)
    resid = np.zeros(u.atoms.n_atoms, dtype=int)
    for k, ag in enumerate(groups):
        chain[ag.indices] = k
        resid[ag.indices] = np.arange(ag.n_atoms)
    system = quor_py.PySystem.from_arrays({"name": list(u.atoms.names), "chain_id": chain.tolist(),
                                           "resid": resid.tolist()})
    return u, groups, system, coords


def fit_lp(corr: np.ndarray, lb: float, samples_per_bond: int) -> float:
    """ln C(s) = -s / lp through the origin, each lag weighted by C^2, over the lags before the
    first one whose C falls to twice the standard error of its mean, 1 / sqrt(3 n) for n products."""
    bonds = len(corr)
    s = np.arange(bonds) * lb
    sww = swy = 0.0
    for lag in range(1, bonds):
        if not corr[lag] > 2.0 / np.sqrt(3.0 * (bonds - lag) * samples_per_bond):
            break
        w = corr[lag] ** 2
        sww += w * s[lag] ** 2
        swy += w * s[lag] * np.log(corr[lag])
    return -sww / swy if swy < 0 else 0.0


def run_ours(system, groups, coords, **kw):
    sel = system.select_indices(np.sort(np.concatenate([ag.indices for ag in groups])).tolist())
    return quor_py.PyPersistenceLengthPlan(sel).run(quor_py.PyTrajectory.from_numpy(coords), system, **kw)


def peer(u, groups, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return polymer.PersistenceLength(groups).run(**kw).results


def test_against_mdanalysis(chains):
    u, groups, system, coords = chains
    ours = run_ours(system, groups, coords, device="cpu")
    assert list(ours) == ["bond_autocorrelation", "lb", "lp", "fit", "kuhn_length"]
    ref = peer(u, groups)
    np.testing.assert_allclose(ours["bond_autocorrelation"], ref.bond_autocorrelation, rtol=1e-5, atol=1e-6)
    bonds = [np.linalg.norm(np.diff(coords[f][ag.indices], axis=0), axis=1) for f in range(len(coords))
             for ag in groups]
    assert ours["lb"] == pytest.approx(np.mean(np.concatenate(bonds)), rel=1e-6)
    # The fit follows the decay, not the noise of the tail: the peer's exponential fit.
    assert ours["lp"] == pytest.approx(ref.lp, rel=0.2)

    # Short chains (eight backbone atoms) on the first frame: one lb, a decay with a clear fit.
    short = [ag[:8] for ag in groups]
    first = run_ours(system, short, coords[:1], chunk_frames=0)
    ref1 = peer(u, short, stop=1)
    assert first["lb"] == pytest.approx(ref1.lb, rel=1e-6)
    np.testing.assert_allclose(first["bond_autocorrelation"], ref1.bond_autocorrelation, rtol=1e-5, atol=1e-6)
    lp = fit_lp(np.asarray(ref1.bond_autocorrelation), ref1.lb, len(short))
    assert lp > 0 and first["lp"] == pytest.approx(lp, rel=1e-4)
    assert first["kuhn_length"] == pytest.approx(2 * first["lp"])
    s = np.arange(7) * first["lb"]
    np.testing.assert_allclose(first["fit"], np.exp(-s / first["lp"]), rtol=1e-5)
    # The peer's exponential fit lands near the weighted log-linear one.
    assert first["lp"] == pytest.approx(ref1.lp, rel=0.2)


def test_surface_and_errors(chains):
    u, groups, system, coords = chains
    cls = quor_py.PyPersistenceLengthPlan
    assert str(inspect.signature(cls)) == "(selection)"
    with pytest.raises(TypeError):
        cls(selection=[1, 2])
    sel = system.select_indices(np.sort(np.concatenate([ag.indices for ag in groups[:2]])).tolist())
    plan = cls(selection=sel)
    traj = quor_py.PyTrajectory.from_numpy(coords)
    assert plan.run(traj, system)["lb"] > 0
    # Without a reset the second run sees no frames.
    again = plan.run(traj, system)
    assert again["lb"] == 0 and not again["bond_autocorrelation"].any()
    traj.reset()
    with pytest.raises(RuntimeError, match=r"^unsupported: unknown device spec 'gpu'; accepted: 'auto', 'cpu', 'cuda' or 'cuda:N'$"):
        plan.run(traj, system, device="gpu")
    with pytest.raises(OverflowError):
        plan.run(traj, system, chunk_frames=-1)
    with pytest.raises(RuntimeError, match=r"^mismatch: trajectory atom count does not match system \(trajectory 10 atoms, system \d+ atoms\)$"):
        plan.run(quor_py.PyTrajectory.from_numpy(coords[:, :10]), system)
    one = quor_py.PySystem.from_arrays({"name": ["C", "C", "C"], "chain_id": [0, 0, 1], "resid": [1, 2, 1]})
    with pytest.raises(RuntimeError, match="^mismatch: polymer chain must have at least 2 atoms$"):
        cls(one.select_indices([0, 1, 2])).run(quor_py.PyTrajectory.from_numpy(np.zeros((1, 3, 3), "f4")), one)
    with pytest.raises(RuntimeError, match="^mismatch: empty selection: selection holds no atom index$"):
        cls(one.select_indices([]))
