"""Vector, velocity, dipole and dielectric plans against MDAnalysis on MDAnalysisTests files.

The plans run through the test tool (plantool.py); MDAnalysis computes the same quantities from the
same files. Tolerances are those of single-precision coordinates.
"""

from __future__ import annotations

import warnings

import numpy as np
import pytest

from plantool import ids, run_plan, system_of
from trajtool import ToolError, mdanalysis_data

mda = pytest.importorskip("MDAnalysis")
warnings.filterwarnings("ignore", category=DeprecationWarning)
warnings.filterwarnings("ignore", category=UserWarning)

from MDAnalysis.lib import distances as mdadist  # noqa: E402


def universe(top: str, traj: str):
    path = mdanalysis_data(traj)
    return mda.Universe(str(mdanalysis_data(top)), str(path)), path


def grouped_system(u) -> dict:
    return {**system_of(u), "resids": [int(r) for r in u.atoms.resids]}


def per_frame(u, fn):
    return np.array([fn() for _ in u.trajectory])


def test_vectors_and_centres_match_mdanalysis():
    u, dcd = universe("adk.psf", "adk_dims.dcd")
    core, lid = u.select_atoms("resid 1-29"), u.select_atoms("resid 122-159")
    sys_ = system_of(u)
    args = {"sel_a": ids(core.indices), "sel_b": ids(lid.indices)}
    got = run_plan("dcd", dcd, "vector", {**args, "mass_weighted": True}, sys_, chunk=7)
    np.testing.assert_allclose(got, per_frame(u, lambda: lid.center_of_mass() - core.center_of_mass()), atol=1e-3)
    got = run_plan("dcd", dcd, "vector", {**args, "mass_weighted": False}, sys_)
    np.testing.assert_allclose(got, per_frame(u, lambda: lid.center_of_geometry() - core.center_of_geometry()),
                               atol=1e-3)

    commands = [[ids(core.indices), [], True, "ignored", True],
                [ids(core.indices), ids(lid.indices), False, "none", False],
                [ids(lid.indices), [], False, "none", True]]
    got = run_plan("dcd", dcd, "multi_vector", {"commands": commands}, sys_, chunk=10)
    want = per_frame(u, lambda: np.concatenate([core.center_of_mass(),
                                                lid.center_of_geometry() - core.center_of_geometry(),
                                                lid.center_of_geometry()]))
    np.testing.assert_allclose(got, want, atol=1e-3)
    # A frame subset measures the listed frames in order.
    got = run_plan("dcd", dcd, "vector", {**args, "mass_weighted": True}, sys_, frames=[5, 2, 5])
    want = [(u.trajectory[f], lid.center_of_mass() - core.center_of_mass())[1] for f in (5, 2, 5)]
    np.testing.assert_allclose(got, want, atol=1e-3)


def test_vector_minimum_image_matches_mdanalysis():
    u, trr = universe("cobrotoxin.pdb", "cobrotoxin.trr")
    a, b = u.select_atoms("resid 1-5"), u.select_atoms("resname SOL and name OW")[-40:]
    args = {"sel_a": ids(a.indices), "sel_b": ids(b.indices), "mass_weighted": False, "pbc_text": "orthorhombic"}
    got = run_plan("trr", trr, "vector", args, system_of(u))
    want = per_frame(u, lambda: mdadist.minimize_vectors(
        (b.center_of_geometry() - a.center_of_geometry())[None, :].astype(np.float32), u.dimensions)[0])
    np.testing.assert_allclose(got, want, atol=2e-3)
    with pytest.raises(ToolError, match="pbc must be 'orthorhombic' or 'none'"):
        run_plan("trr", trr, "vector", {**args, "pbc_text": "Orthorhombic"}, system_of(u))


def test_velocities_are_finite_differences_of_mdanalysis_positions():
    u, xtc = universe("adk_oplsaa.gro", "adk_oplsaa.xtc")
    sel = u.select_atoms("name CA")[:50]
    got = run_plan("xtc", xtc, "get_velocity", {"selection": ids(sel.indices)}, system_of(u), chunk=3)
    pos = per_frame(u, lambda: sel.positions.copy()).astype(np.float64)
    times = per_frame(u, lambda: u.trajectory.time)
    want = np.zeros_like(pos)
    want[1:] = np.diff(pos, axis=0) / np.diff(times)[:, None, None]
    np.testing.assert_allclose(got.reshape(pos.shape), want, atol=2e-4)


def test_dipoles_match_mdanalysis_for_neutral_waters():
    u, dcd = universe("watdyn.psf", "watdyn.dcd")
    charges = [float(q) for q in u.atoms.charges]
    args = {"selection": ids(u.atoms.indices), "charges": charges, "group_by": "resid"}
    got = run_plan("dcd", dcd, "dipole_moment", args, grouped_system(u), chunk=4)
    want = per_frame(u, lambda: u.atoms.dipole_vector(compound="residues"))
    np.testing.assert_allclose(got["data"], want.reshape(len(want), -1), atol=2e-4)
    # Unit directions: their squared components add up to one per group.
    align = run_plan("dcd", dcd, "dipole_alignment", args, grouped_system(u))
    unit = want / np.linalg.norm(want, axis=2, keepdims=True)
    np.testing.assert_allclose(align["data"][:, 0:3], unit.mean(axis=1), atol=1e-5)
    np.testing.assert_allclose(align["data"][:, 6:9], (unit**2).mean(axis=1), atol=1e-5)


@pytest.mark.parametrize("top,traj", [("watdyn.psf", "watdyn.dcd"), ("tip125_tric_C36.psf", "tip125_tric_C36.dcd")])
def test_dielectric_matches_mdanalysis(top, traj):
    from MDAnalysis.analysis.dielectric import DielectricConstant

    u, dcd = universe(top, traj)
    charges = [float(q) for q in u.atoms.charges]
    want = DielectricConstant(u.atoms, temperature=300, make_whole=True).run()
    got = run_plan("dcd", dcd, "dielectric",
                   {"selection": ids(u.atoms.indices), "charges": charges, "temperature": 300.0}, grouped_system(u))
    np.testing.assert_allclose(got["dielectric_total"], want.results.eps_mean, rtol=2e-3)
    np.testing.assert_allclose(got["dielectric_rot"], got["dielectric_total"], rtol=1e-5)
    assert np.all(got["trans_sq"] < 1e-6)
