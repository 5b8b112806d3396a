"""Vector, velocity and projection plan classes from Python, against MDAnalysis on MDAnalysisTests
files: centre vectors and centres, finite-difference velocities, drawn velocities and projections
onto principal components; their argument errors and frame lists."""

from __future__ import annotations

import inspect
import warnings

import numpy as np
import pytest

from test_py_geometry import adk, cobrotoxin, system_from_universe  # noqa: F401  (fixtures)
from trajtool import mdanalysis_data

quor_py = pytest.importorskip("quor_py")
mda = pytest.importorskip("MDAnalysis")
warnings.filterwarnings("ignore", category=DeprecationWarning)
warnings.filterwarnings("ignore", category=UserWarning)


def per_frame(u, fn, frames=None):
    return np.array([fn() for _ in (u.trajectory if frames is None else u.trajectory[frames])])


def open_dcd(adk):
    u, system, dcd = adk
    return quor_py.open_trajectory_auto(dcd, system)


def test_signatures():
    want = {
        "PyProjectionPlan": "(selection, eigenvectors, n_components, n_features, mean=None, mass_weighted=False)",
        "PyVectorPlan": "(sel_a, sel_b, mass_weighted=True, pbc='none')",
        "PyMultiVectorPlan": "(commands)",
        "PyGetVelocityPlan": "(selection)",
        "PySetVelocityPlan": "(selection, temperature=298.0, seed=10)",
    }
    for name, text in want.items():
        cls = getattr(quor_py, name)
        assert str(inspect.signature(cls)) == text
        assert cls.run.__text_signature__ == '($self, traj, system, chunk_frames=None, device="auto", frame_indices=None, verbose=False)'


def test_vectors_and_centres_match_mdanalysis(adk):
    u, system, _ = adk
    core, lid = u.select_atoms("resid 1-29"), u.select_atoms("resid 122-159")
    a, b = system.select_indices(core.indices.tolist()), system.select_indices(lid.indices.tolist())
    com = per_frame(u, lambda: lid.center_of_mass() - core.center_of_mass())
    # Mass-weighted unless told otherwise.
    np.testing.assert_allclose(quor_py.PyVectorPlan(a, b).run(open_dcd(adk), system, device="cpu"), com, atol=1e-3)
    cog = quor_py.PyVectorPlan(a, b, mass_weighted=False).run(open_dcd(adk), system, chunk_frames=7)
    assert cog.dtype == np.float32 and cog.shape == (len(u.trajectory), 3)
    np.testing.assert_allclose(cog, per_frame(u, lambda: lid.center_of_geometry() - core.center_of_geometry()),
                               atol=1e-3)

    commands = [(core.indices.tolist(), [], True, "ignored", True),
                (core.indices.tolist(), lid.indices.tolist(), False, "none", False),
                (lid.indices.tolist(), [5, 10 ** 6], False, "not a pbc text", True)]
    plan = quor_py.PyMultiVectorPlan(commands)
    want = per_frame(u, lambda: np.concatenate([core.center_of_mass(),
                                                lid.center_of_geometry() - core.center_of_geometry(),
                                                lid.center_of_geometry()]))
    np.testing.assert_allclose(plan.run(open_dcd(adk), system), want, atol=1e-3)
    # Frame lists: negative, repeated, unordered.
    n = len(u.trajectory)
    got = plan.run(open_dcd(adk), system, frame_indices=[5, -n + 2, 5])
    np.testing.assert_allclose(got, want[[5, 2, 5]], atol=1e-3)
    got = quor_py.PyVectorPlan(a, b).run(open_dcd(adk), system, frame_indices=np.array([7, 1]))
    np.testing.assert_allclose(got, com[[7, 1]], atol=1e-3)
    with pytest.raises(RuntimeError, match="^mismatch: empty selection: commands holds no atom index$"):
        quor_py.PyMultiVectorPlan([])


def test_vector_minimum_image_matches_mdanalysis(cobrotoxin):
    from MDAnalysis.lib import distances as mdadist

    u, system, trr = cobrotoxin
    a, b = u.select_atoms("resid 1-5"), u.select_atoms("resname SOL and name OW")[-40:]
    sa, sb = system.select_indices(a.indices.tolist()), system.select_indices(b.indices.tolist())
    want = per_frame(u, lambda: mdadist.minimize_vectors(
        (b.center_of_geometry() - a.center_of_geometry())[None, :].astype(np.float32), u.dimensions)[0])
    got = quor_py.PyVectorPlan(sa, sb, False, "orthorhombic").run(quor_py.open_trajectory_auto(trr, system), system)
    np.testing.assert_allclose(got, want, atol=2e-3)
    got = quor_py.PyMultiVectorPlan([(a.indices.tolist(), b.indices.tolist(), False, "orthorhombic", False)]).run(
        quor_py.open_trajectory_auto(trr, system), system)
    np.testing.assert_allclose(got, want, atol=2e-3)


def test_vector_arguments_and_run_errors(adk):
    u, system, _ = adk
    a = system.select("resid 1")
    for bad in ("Orthorhombic", " none", "periodic"):
        with pytest.raises(RuntimeError, match=r"^pbc must be 'orthorhombic' or 'none'$"):
            quor_py.PyVectorPlan(a, a, pbc=bad)
        with pytest.raises(RuntimeError, match=r"^pbc must be 'orthorhombic' or 'none'$"):
            quor_py.PyMultiVectorPlan([([0], [1], True, bad, False)])
    with pytest.raises(TypeError, match="argument 'commands'"):
        quor_py.PyMultiVectorPlan([[[0], [1], True, "none", False]])
    with pytest.raises(ValueError, match=r"^expected tuple of length 5, but got tuple of length 4$"):
        quor_py.PyMultiVectorPlan([([0], [1], True, "none")])
    with pytest.raises(TypeError, match="argument 'commands'"):
        quor_py.PyMultiVectorPlan("abc")
    with pytest.raises(OverflowError):
        quor_py.PyMultiVectorPlan([([-1], [], True, "", True)])
    with pytest.raises(TypeError, match="argument 'sel_b'"):
        quor_py.PyVectorPlan(a, [1, 2])
    with pytest.raises(TypeError, match="argument 'mass_weighted'"):
        quor_py.PyVectorPlan(a, a, 1)
    n = u.atoms.n_atoms
    with pytest.raises(RuntimeError, match=rf"^mismatch: selection index {n} out of bounds for trajectory with {n} "):
        quor_py.PyMultiVectorPlan([([n], [], True, "", True)]).run(open_dcd(adk), system)
    # A trajectory without boxes and pbc asked for: the constructor succeeds, the run fails.
    with pytest.raises(RuntimeError, match="orthorhombic box required for PBC"):
        quor_py.PyVectorPlan(a, a, pbc="orthorhombic").run(open_dcd(adk), system)
    with pytest.raises(RuntimeError, match="unknown device spec 'gpu0x'"):
        quor_py.PyVectorPlan(a, a).run(open_dcd(adk), system, device="gpu0x")


def test_velocities_are_finite_differences_of_mdanalysis_positions():
    u = mda.Universe(str(mdanalysis_data("adk_oplsaa.gro")), str(mdanalysis_data("adk_oplsaa.xtc")))
    system = system_from_universe(u)
    sel = u.select_atoms("name CA")[:50]
    plan = quor_py.PyGetVelocityPlan(system.select_indices(sel.indices.tolist()))
    xtc = str(mdanalysis_data("adk_oplsaa.xtc"))
    got = plan.run(quor_py.open_trajectory_auto(xtc, system), system, chunk_frames=3)
    pos = per_frame(u, lambda: sel.positions.copy()).astype(np.float64)
    times = per_frame(u, lambda: u.trajectory.time)
    want = np.zeros_like(pos)
    want[1:] = np.diff(pos, axis=0) / np.diff(times)[:, None, None]
    assert got.dtype == np.float32 and got.shape == (len(pos), 3 * sel.n_atoms)
    np.testing.assert_allclose(got.reshape(pos.shape), want, atol=2e-4)
    # Over a frame list the differences are between the frames as delivered; a time that goes
    # backwards gives a step of 1.
    got = plan.run(quor_py.open_trajectory_auto(xtc, system), system, frame_indices=[1, 4, 2])
    np.testing.assert_allclose(got[0], 0.0)
    np.testing.assert_allclose(got[1].reshape(-1, 3), (pos[4] - pos[1]) / (times[4] - times[1]), atol=2e-4)
    np.testing.assert_allclose(got[2].reshape(-1, 3), pos[2] - pos[4], atol=2e-4)


def test_velocities_without_times_are_displacements():
    system = quor_py.PySystem.from_arrays({"name": ["C", "O"], "mass": [12.0, 16.0]})
    coords = np.cumsum(np.ones((4, 2, 3), dtype=np.float32), axis=0)
    got = quor_py.PyGetVelocityPlan(system.select("all")).run(quor_py.PyTrajectory.from_numpy(coords), system)
    np.testing.assert_allclose(got, [[0.0] * 6] + [[1.0] * 6] * 3)


def test_drawn_velocities_follow_the_seed(adk):
    u, system, _ = adk
    ca = system.select("name CA")
    plan = quor_py.PySetVelocityPlan(ca, temperature=300.0, seed=3)
    first = plan.run(open_dcd(adk), system, frame_indices=[0, 1, 2, 3])
    assert first.dtype == np.float32 and first.shape == (4, 3 * len(ca.indices))
    np.testing.assert_array_equal(plan.run(open_dcd(adk), system, device="cpu", frame_indices=[0, 1, 2, 3]), first)
    other = quor_py.PySetVelocityPlan(ca, 300.0, 4).run(open_dcd(adk), system, frame_indices=[0, 1, 2, 3])
    assert not np.array_equal(first, other)
    # The spread follows sqrt(T / m): compare the per-atom spread with the masses over all frames.
    whole = plan.run(open_dcd(adk), system).reshape(len(u.trajectory), -1, 3)
    masses = u.select_atoms("name CA").masses
    ratio = whole.std(axis=(0, 2)) * np.sqrt(masses / 300.0)
    assert 0.8 < ratio.mean() < 1.2 and np.std(ratio) < 0.2 * ratio.mean()
    with pytest.raises(OverflowError):
        quor_py.PySetVelocityPlan(ca, seed=-1)
    with pytest.raises(TypeError, match="argument 'temperature'"):
        quor_py.PySetVelocityPlan(ca, temperature="hot")


def test_projection_matches_mdanalysis_pca(adk):
    from MDAnalysis.analysis.pca import PCA

    u, system, _ = adk
    sel = u.select_atoms("name CA")
    pca = PCA(u, select="name CA", align=False).run()
    k = 3
    vecs = pca.results.p_components[:, :k]  # (features, components)
    want = pca.transform(sel, n_components=k)
    plan_sel = system.select_indices(sel.indices.tolist())
    eig = vecs.T.ravel().tolist()
    got = quor_py.PyProjectionPlan(plan_sel, eig, k, 3 * sel.n_atoms).run(open_dcd(adk), system, device="cpu")
    assert got.dtype == np.float32 and got.shape == (len(u.trajectory), k)
    np.testing.assert_allclose(got, want, atol=2e-2, rtol=1e-4)
    # The frames' own mean given explicitly gives the same projections; with it a frame list picks rows.
    mean = pca.mean.ravel().tolist()
    plan = quor_py.PyProjectionPlan(plan_sel, eig, k, 3 * sel.n_atoms, mean=mean)
    np.testing.assert_allclose(plan.run(open_dcd(adk), system), want, atol=2e-2, rtol=1e-4)
    np.testing.assert_allclose(plan.run(open_dcd(adk), system, frame_indices=[-1, 3, 3]), want[[-1, 3, 3]],
                               atol=2e-2, rtol=1e-4)
    assert quor_py.PyProjectionPlan(plan_sel, [], 0, 3 * sel.n_atoms).run(open_dcd(adk), system).shape == (
        len(u.trajectory), 0)


def test_projection_errors(adk):
    u, system, _ = adk
    ca = system.select("name CA")
    with pytest.raises(RuntimeError, match="^mismatch: eigenvector length mismatch$"):
        quor_py.PyProjectionPlan(ca, [1.0, 2.0], 1, 3, mean=[1.0])  # checked before the mean
    with pytest.raises(RuntimeError, match="^mismatch: mean length mismatch$"):
        quor_py.PyProjectionPlan(ca, [1.0, 2.0, 3.0], 1, 3, mean=[1.0])
    with pytest.raises(TypeError, match="argument 'eigenvectors'"):
        quor_py.PyProjectionPlan(ca, "123", 1, 3)
    with pytest.raises(TypeError, match="argument 'eigenvectors'"):
        quor_py.PyProjectionPlan(ca, np.zeros((1, 3)), 1, 3)
    with pytest.raises(OverflowError):
        quor_py.PyProjectionPlan(ca, [], 0, -3)
    plan = quor_py.PyProjectionPlan(ca, [1.0, 0.0, 0.0], 1, 3)  # n_features checked when frames arrive
    with pytest.raises(RuntimeError, match="^mismatch: selection size mismatch$"):
        plan.run(open_dcd(adk), system)
    assert plan.run(open_dcd(adk), system, frame_indices=[]).shape == (0, 1)
