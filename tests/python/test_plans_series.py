"""Vector, velocity, dipole and dielectric plans against MDAnalysis on MDAnalysisTests files.

The plans run as the module's plan classes (mdaplans.py); MDAnalysis computes the same quantities
from the same files. Tolerances are those of single-precision coordinates.
"""

from __future__ import annotations

import warnings

import numpy as np
import pytest

import quor_py
from mdaplans import PlanRun, ids
from trajtool import mdanalysis_data

mda = pytest.importorskip("MDAnalysis")
warnings.filterwarnings("ignore", category=DeprecationWarning)
warnings.filterwarnings("ignore", category=UserWarning)

from MDAnalysis.lib import distances as mdadist  # noqa: E402


def universe(top: str, traj: str):
    path = mdanalysis_data(traj)
    return mda.Universe(str(mdanalysis_data(top)), str(path)), path


def per_frame(u, fn):
    return np.array([fn() for _ in u.trajectory])


def test_vectors_and_centres_match_mdanalysis():
    u, dcd = universe("adk.psf", "adk_dims.dcd")
    core, lid = u.select_atoms("resid 1-29"), u.select_atoms("resid 122-159")
    run = PlanRun.of(u, dcd, "dcd")
    a, b = run.sel(core.indices), run.sel(lid.indices)
    got = run(quor_py.PyVectorPlan(a, b, mass_weighted=True), chunk=7)
    np.testing.assert_allclose(got, per_frame(u, lambda: lid.center_of_mass() - core.center_of_mass()), atol=1e-3)
    got = run(quor_py.PyVectorPlan(a, b, mass_weighted=False))
    np.testing.assert_allclose(got, per_frame(u, lambda: lid.center_of_geometry() - core.center_of_geometry()),
                               atol=1e-3)

    commands = [[ids(core.indices), [], True, "ignored", True],
                [ids(core.indices), ids(lid.indices), False, "none", False],
                [ids(lid.indices), [], False, "none", True]]
    got = run(quor_py.PyMultiVectorPlan([tuple(c) for c in commands]), chunk=10)
    want = per_frame(u, lambda: np.concatenate([core.center_of_mass(),
                                                lid.center_of_geometry() - core.center_of_geometry(),
                                                lid.center_of_geometry()]))
    np.testing.assert_allclose(got, want, atol=1e-3)
    # A frame subset measures the listed frames in order.
    got = run(quor_py.PyVectorPlan(a, b, mass_weighted=True), frames=[5, 2, 5])
    want = [(u.trajectory[f], lid.center_of_mass() - core.center_of_mass())[1] for f in (5, 2, 5)]
    np.testing.assert_allclose(got, want, atol=1e-3)


def test_vector_minimum_image_matches_mdanalysis():
    u, trr = universe("cobrotoxin.pdb", "cobrotoxin.trr")
    a, b = u.select_atoms("resid 1-5"), u.select_atoms("resname SOL and name OW")[-40:]
    run = PlanRun.of(u, trr, "trr")
    got = run(quor_py.PyVectorPlan(run.sel(a.indices), run.sel(b.indices), mass_weighted=False, pbc="orthorhombic"))
    want = per_frame(u, lambda: mdadist.minimize_vectors(
        (b.center_of_geometry() - a.center_of_geometry())[None, :].astype(np.float32), u.dimensions)[0])
    np.testing.assert_allclose(got, want, atol=2e-3)
    with pytest.raises(RuntimeError, match="pbc must be 'orthorhombic' or 'none'"):
        quor_py.PyVectorPlan(run.sel(a.indices), run.sel(b.indices), mass_weighted=False, pbc="Orthorhombic")


def test_velocities_are_finite_differences_of_mdanalysis_positions():
    u, xtc = universe("adk_oplsaa.gro", "adk_oplsaa.xtc")
    sel = u.select_atoms("name CA")[:50]
    run = PlanRun.of(u, xtc, "xtc")
    got = run(quor_py.PyGetVelocityPlan(run.sel(sel.indices)), chunk=3)
    pos = per_frame(u, lambda: sel.positions.copy()).astype(np.float64)
    times = per_frame(u, lambda: u.trajectory.time)
    want = np.zeros_like(pos)
    want[1:] = np.diff(pos, axis=0) / np.diff(times)[:, None, None]
    np.testing.assert_allclose(got.reshape(pos.shape), want, atol=2e-4)


def test_dipoles_match_mdanalysis_for_neutral_waters():
    u, dcd = universe("watdyn.psf", "watdyn.dcd")
    charges = [float(q) for q in u.atoms.charges]
    run = PlanRun.of(u, dcd, "dcd", resids=True)
    args = (run.sel(u.atoms.indices), charges)
    got = run(quor_py.PyDipoleMomentPlan(*args, group_by="resid"), chunk=4)
    want = per_frame(u, lambda: u.atoms.dipole_vector(compound="residues"))
    np.testing.assert_allclose(got[1], want.reshape(len(want), -1), atol=2e-4)
    # Unit directions: their squared components add up to one per group.
    _, align = run(quor_py.PyDipoleAlignmentPlan(*args, group_by="resid"))
    unit = want / np.linalg.norm(want, axis=2, keepdims=True)
    np.testing.assert_allclose(align[:, 0:3], unit.mean(axis=1), atol=1e-5)
    np.testing.assert_allclose(align[:, 6:9], (unit**2).mean(axis=1), atol=1e-5)


@pytest.mark.parametrize("top,traj", [("watdyn.psf", "watdyn.dcd"), ("tip125_tric_C36.psf", "tip125_tric_C36.dcd")])
def test_dielectric_matches_mdanalysis(top, traj):
    from MDAnalysis.analysis.dielectric import DielectricConstant

    u, dcd = universe(top, traj)
    charges = [float(q) for q in u.atoms.charges]
    want = DielectricConstant(u.atoms, temperature=300, make_whole=True).run()
    run = PlanRun.of(u, dcd, "dcd", resids=True)
    got = run(quor_py.PyDielectricPlan(run.sel(u.atoms.indices), charges, temperature=300.0))
    np.testing.assert_allclose(got["dielectric_total"], want.results.eps_mean, rtol=1e-5)
    # Mean molecular dipole in debye, from the MDAnalysis residue dipoles (made whole first).
    mu = per_frame(u, lambda: np.linalg.norm(u.atoms.dipole_vector(compound="residues", unwrap=True), axis=1))
    np.testing.assert_allclose(got["mu_avg"], mu.mean() * 4.803206083390294, rtol=1e-4)
    np.testing.assert_allclose(got["dielectric_rot"], got["dielectric_total"], rtol=1e-5)
    assert np.all(got["trans_sq"] < 1e-6)


def test_bond_vectors_torsion_states_and_wavelet_match_mdanalysis_geometry():
    u, dcd = universe("adk.psf", "adk_dims.dcd")
    run = PlanRun.of(u, dcd, "dcd")
    # N-H bond unit vectors, in nm (the unit vector does not depend on the scale).
    n_atoms = u.select_atoms("name N and not resname PRO")[1:40]
    pairs = [[int(n.index), int(n.residue.atoms.select_atoms("name HN")[0].index)] for n in n_atoms]
    got = run(quor_py.PyNmrIredPlan([tuple(p) for p in pairs], length_scale=0.1, return_corr=False), chunk=9)
    got = got.reshape(len(got), -1)  # frames x (pairs x 3)

    def unit_vectors():
        v = u.atoms.positions[[p[1] for p in pairs]] - u.atoms.positions[[p[0] for p in pairs]]
        return (v / np.linalg.norm(v, axis=1, keepdims=True)).ravel()

    np.testing.assert_allclose(got, per_frame(u, unit_vectors), atol=1e-5)

    # Backbone phi of every other residue (quadruples must not share atoms), classified by the
    # MDAnalysis dihedral angles.
    quads = [r.phi_selection().indices for r in u.residues[1:60:2]]
    flat = sorted(int(i) for q in quads for i in q)
    got = run(quor_py.PyTorsionDiffusionPlan(run.sel(flat)))

    def fractions():
        pos = u.atoms.positions
        phi = np.degrees(mdadist.calc_dihedrals(*(pos[[q[k] for q in quads]] for k in range(4))))
        states = np.where(np.abs(phi) > 150, 0, np.where(np.abs(phi) < 30, 1, np.where(phi > 0, 2, 3)))
        return np.bincount(states, minlength=4) / len(quads)

    np.testing.assert_allclose(got, per_frame(u, fractions), atol=1e-6)

    # Haar detail levels of the centre distance, against a direct decomposition in numpy.
    a, b = u.select_atoms("resid 1-29"), u.select_atoms("resid 122-159")
    got = run(quor_py.PyWaveletPlan(run.sel(a.indices), run.sel(b.indices)))
    x = per_frame(u, lambda: np.linalg.norm(b.center_of_geometry() - a.center_of_geometry()))
    rows = []
    while len(x) >= 2:
        pairs_ = x[: len(x) // 2 * 2].reshape(-1, 2)
        rows.append((pairs_[:, 0] - pairs_[:, 1]) / 2)
        x = pairs_.mean(axis=1)
    want = np.zeros((len(rows), len(rows[0])))
    for k, r in enumerate(rows):
        want[k, : len(r)] = r
    np.testing.assert_allclose(got, want, atol=2e-4)


def test_multipucker_histograms_of_proline_rings():
    u, dcd = universe("adk.psf", "adk_dims.dcd")
    ring = u.select_atoms("resname PRO and name N CA CB CG CD")[:5]
    run = PlanRun.of(u, dcd, "dcd")
    got = run(quor_py.PyMultiPuckerPlan(run.sel(ring.indices), bins=6, mode="histogram", range_max=2.0,
                                        normalize=False))

    def histogram():
        d = np.linalg.norm(ring.positions - ring.positions.mean(axis=0), axis=1)
        return np.bincount(np.minimum((d * 6 / 2.0).astype(int), 5)[d <= 2.0], minlength=6)

    np.testing.assert_array_equal(got, per_frame(u, histogram))
    legacy = run(quor_py.PyMultiPuckerPlan(run.sel(ring.indices), bins=6))
    np.testing.assert_array_equal(legacy, np.tile([0, 0, 0, 0, 0, 1], (len(u.trajectory), 1)))
