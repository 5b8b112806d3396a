"""The matrix, PCA, mode-analysis and clustering plan classes: their Python surface, and their
results against MDAnalysis, NumPy and scikit-learn on MDAnalysisTests trajectories (a GROMACS
GRO/XTC pair and a NAMD DCD with a PDB topology)."""

from __future__ import annotations

import inspect
import warnings

import numpy as np
import pytest

import quor_py
from trajtool import mdanalysis_data

mda = pytest.importorskip("MDAnalysis")

CLASSES = ["PyTrajectoryClusterPlan", "PyMatrixPlan", "PyPcaPlan", "PyAnalyzeModesPlan"]


@pytest.fixture(scope="module", autouse=True)
def _single_threaded_blas():
    # The peers' dense eigen-solvers slow down by orders of magnitude when BLAS threads compete for
    # a busy machine; one thread each keeps them fast everywhere.
    threadpoolctl = pytest.importorskip("threadpoolctl")
    with threadpoolctl.threadpool_limits(1):
        yield


def _universe(top, traj):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return mda.Universe(str(top), str(traj))


@pytest.fixture(scope="module", params=["gro_xtc", "pdb_dcd"])
def case(request):
    top, traj = {
        "gro_xtc": ("adk_oplsaa.gro", "adk_oplsaa.xtc"),
        "pdb_dcd": ("adk_open.pdb", "adk_gbis_tmd-fast1_NAMD.dcd"),
    }[request.param]
    top, traj = mdanalysis_data(top), mdanalysis_data(traj)
    system = quor_py.PySystem.from_file(str(top))
    u = _universe(top, traj)
    coords = np.array([u.select_atoms("name CA").positions.copy() for _ in u.trajectory], dtype=np.float64)
    return system, str(traj), u, coords


def _open(case):
    system, traj, _, _ = case
    return quor_py.open_trajectory_auto(traj, system)


def test_classes_signatures_and_registration_order():
    names = [n for n in quor_py.__all__ if n in CLASSES]
    assert names == CLASSES
    assert str(inspect.signature(quor_py.PyMatrixPlan)) == "(selection, mode, pbc='none')"
    assert str(inspect.signature(quor_py.PyPcaPlan)) == "(selection, n_components, mass_weighted=False)"
    assert str(inspect.signature(quor_py.PyAnalyzeModesPlan)) == "(selection, n_components, mass_weighted=False)"
    assert str(inspect.signature(quor_py.PyTrajectoryClusterPlan)) == (
        "(selection, method='dbscan', eps=2.0, min_samples=5, n_clusters=8, max_iter=100, tol=0.0001, seed=0, "
        "memory_budget_bytes=None)")
    for name in ["PyMatrixPlan", "PyPcaPlan", "PyAnalyzeModesPlan"]:
        assert str(inspect.signature(getattr(quor_py, name).run)) == \
            "(self, /, traj, system, chunk_frames=None, device='auto', verbose=False)"
    assert str(inspect.signature(quor_py.PyTrajectoryClusterPlan.run)) == \
        "(self, /, traj, system, chunk_frames=None, device='auto', frame_indices=None, verbose=False)"
    for name in CLASSES:
        with pytest.raises(TypeError):
            type("Sub", (getattr(quor_py, name),), {})


def test_argument_conversion_comes_before_option_checks(case):
    sel = case[0].select("name CA")
    C, M, P = quor_py.PyTrajectoryClusterPlan, quor_py.PyMatrixPlan, quor_py.PyPcaPlan
    for make, error, text in [
        (lambda: M(sel), TypeError, None),
        (lambda: M("name CA", "covar"), TypeError, None),
        (lambda: M(sel, "covar", pbc="box"), RuntimeError, "pbc must be 'orthorhombic' or 'none'"),
        (lambda: M(sel, "Covar", pbc="box"), RuntimeError, "mode must be 'dist', 'covar', 'mwcovar', or 'correl'"),
        (lambda: M(sel, None), TypeError, None),
        (lambda: P(sel), TypeError, None),
        (lambda: P(sel, -1), OverflowError, None),
        (lambda: P(sel, 2.0), TypeError, None),
        (lambda: P(sel, 2, mass_weighted=1), TypeError, None),
        (lambda: P(sel, -1, mass_weighted=1), OverflowError, None),
        (lambda: quor_py.PyAnalyzeModesPlan(sel, 2, mass_weighted="yes"), TypeError, None),
        (lambda: C(sel, method="k-means"), RuntimeError, "method must be 'dbscan' or 'kmeans'"),
        (lambda: C(sel, method=None), TypeError, None),
        (lambda: C(sel, seed=-1), OverflowError, None),
        (lambda: C(sel, eps="2"), TypeError, None),
        (lambda: C(sel, min_samples=-1, method="nope"), OverflowError, None),
        (lambda: C(sel, memory_budget_bytes=1.5), TypeError, None),
    ]:
        with pytest.raises(error) as e:
            make()
        if text is not None:
            assert str(e.value) == text
    # Accepted: NumPy booleans and integers where reals and counts are asked, a trimmed method.
    P(sel, np.int64(0), mass_weighted=np.bool_(True))
    C(sel, method="  KMeans\t", eps=3, n_clusters=np.uint8(2), seed=2**64 - 1)


def test_run_arguments(case):
    system = case[0]
    pca = quor_py.PyPcaPlan(system.select("name CA"), 2)
    with pytest.raises(TypeError):
        pca.run(_open(case), system, frame_indices=[0])
    with pytest.raises(TypeError):
        pca.run(_open(case), system, device=None)
    with pytest.raises(OverflowError):
        pca.run(_open(case), system, chunk_frames=-1)
    with pytest.raises(RuntimeError, match="unknown device spec"):
        pca.run(_open(case), system, device="tpu")
    with pytest.raises(TypeError):
        pca.run(system, system)
    cluster = quor_py.PyTrajectoryClusterPlan(system.select("name CA"))
    for bad in ["0 1", {0, 1}, 3]:
        with pytest.raises(TypeError):
            cluster.run(_open(case), system, frame_indices=bad)


@pytest.mark.parametrize("device", ["cpu", "auto"])
def test_pca_and_modes_match_mdanalysis_and_scikit_learn(case, device):
    system, _, u, coords = case
    n = len(coords)
    out = quor_py.PyPcaPlan(system.select("name CA"), 8).run(_open(case), system, chunk_frames=3, device=device)
    assert out["eigenvalues"].dtype == np.float32 and out["eigenvectors"].shape == (8, coords.shape[1] * 3)
    modes = quor_py.PyAnalyzeModesPlan(system.select("name CA"), 8).run(_open(case), system, device=device)
    np.testing.assert_array_equal(modes["eigenvalues"], out["eigenvalues"])

    # Both peers divide by n - 1; the plan gives the population covariance.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        from MDAnalysis.analysis import pca as mda_pca
        peer = mda_pca.PCA(u, select="name CA", align=False).run()
    values = out["eigenvalues"].astype(np.float64)
    # Trailing modes of the 10-frame trajectory are at rounding level; compare the real ones.
    k = min(8, n - 1)
    np.testing.assert_allclose(values[:k], peer.results.variance[:k] * (n - 1) / n, rtol=1e-4)
    overlap = np.abs(np.sum(out["eigenvectors"][:k] * peer.results.p_components[:, :k].T, axis=1))
    np.testing.assert_allclose(overlap, 1.0, atol=1e-3)

    sklearn = pytest.importorskip("sklearn.decomposition")
    sk = sklearn.PCA(n_components=k).fit(coords.reshape(n, -1))
    np.testing.assert_allclose(values[:k], sk.explained_variance_ * (n - 1) / n, rtol=1e-4)
    overlap = np.abs(np.sum(out["eigenvectors"][:k] * sk.components_, axis=1))
    np.testing.assert_allclose(overlap, 1.0, atol=1e-3)


@pytest.mark.parametrize("frames, atoms, k, noise", [(40, 2000, 5, 0.3), (40, 20, 45, 0.3), (12, 30, 11, 0.3),
                                                     (100, 3000, 100, 0.3), (40, 2000, 10, 0.0)])
def test_pca_of_fewer_frames_than_coordinates_matches_scikit_learn(frames, atoms, k, noise):
    # 40 frames of 2,000 atoms: the components come from the frames (a 6,000 x 6,000 covariance
    # is never formed), and so do those asked for past the frames' rank (45 of at most 39, all 11
    # of 12 frames, 100 of 100 frames of 3,000 atoms, or 10 of frames spanning 6 modes exactly):
    # unit vectors orthogonal to the rest, of variance 0.
    sklearn = pytest.importorskip("sklearn.decomposition")
    rng = np.random.default_rng(frames + atoms)
    modes = rng.normal(0.0, 1.0, (6, 3 * atoms))
    coords = (rng.normal(0.0, 1.0, (frames, 6)) * [9, 7, 5, 3, 2, 1]) @ modes
    coords = coords + rng.normal(0.0, 1.0, (frames, 3 * atoms)) * noise
    coords = (coords + 40.0).reshape(frames, atoms, 3).astype(np.float32)
    system = quor_py.PySystem.from_arrays({"name": ["CA"] * atoms})
    out = quor_py.PyPcaPlan(system.select("all"), k).run(quor_py.PyTrajectory.from_numpy(coords), system, chunk_frames=7)
    x = coords.reshape(frames, -1).astype(np.float64)
    kept = min(k, frames - 1) if noise else 6
    sk = sklearn.PCA(n_components=kept, svd_solver="full").fit(x)
    np.testing.assert_allclose(out["eigenvalues"][:kept], sk.explained_variance_ * (frames - 1) / frames, rtol=1e-4)
    overlap = np.abs(np.sum(out["eigenvectors"][:kept] * sk.components_, axis=1))
    np.testing.assert_allclose(overlap, 1.0, atol=1e-4)
    np.testing.assert_allclose(np.linalg.norm(out["eigenvectors"], axis=1), 1.0, rtol=1e-5)
    if k > kept:
        # The components past the frames' span have no variance, and stay orthonormal.
        np.testing.assert_allclose(out["eigenvalues"][kept:], 0.0, atol=1e-3)
        gram = out["eigenvectors"].astype(np.float64) @ out["eigenvectors"].T.astype(np.float64)
        np.testing.assert_allclose(gram, np.eye(k), atol=1e-4)


def test_pca_result_layout_and_projections_through_the_projection_plan(case):
    # The dictionary holds the eigenvalues and the unit eigenvectors (components x 3 atoms) and
    # nothing else; the projections come from PyProjectionPlan over the same frames, centred on their
    # average, and agree with MDAnalysis' PCA transform up to each component's sign.
    system, _, u, coords = case
    ca = system.select("name CA")
    k = 3
    out = quor_py.PyPcaPlan(ca, k).run(_open(case), system)
    assert list(out) == ["eigenvalues", "eigenvectors"]
    assert out["eigenvalues"].shape == (k,) and out["eigenvectors"].shape == (k, 3 * coords.shape[1])
    np.testing.assert_allclose(np.linalg.norm(out["eigenvectors"], axis=1), 1.0, rtol=1e-5)
    proj = quor_py.PyProjectionPlan(ca, out["eigenvectors"].ravel().tolist(), k, 3 * coords.shape[1]).run(
        _open(case), system)
    assert proj.shape == (len(coords), k)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        from MDAnalysis.analysis import pca as mda_pca
        peer = mda_pca.PCA(u, select="name CA", align=False, n_components=k).run()
        want = peer.transform(u.select_atoms("name CA"), n_components=k)
    sign = np.sign(np.sum(out["eigenvectors"] * peer.results.p_components[:, :k].T, axis=1))
    scale = np.abs(want).max()
    np.testing.assert_allclose(proj * sign, want, atol=2e-3 * scale)
    # The projections' variances are the eigenvalues.
    np.testing.assert_allclose(proj.astype(np.float64).var(axis=0), out["eigenvalues"], rtol=2e-3)


def test_mass_weighted_pca_matches_weighted_numpy(case):
    system, _, u, coords = case
    w = np.sqrt(np.clip(u.select_atoms("name CA").masses, 0, None))
    x = (coords * w[None, :, None]).reshape(len(coords), -1)
    expect = np.sort(np.linalg.eigvalsh(np.cov(x.T, bias=True)))[::-1][:3]
    out = quor_py.PyPcaPlan(system.select("name CA"), 3, mass_weighted=True).run(_open(case), system)
    # Our masses come from our own topology reader; both readers take the standard element masses.
    np.testing.assert_allclose(out["eigenvalues"], expect, rtol=1e-3)


def test_matrices_match_numpy_and_mdanalysis(case):
    system, _, u, coords = case
    sel = system.select("name CA and resid 1-40")
    ca = u.select_atoms("name CA and resid 1-40")
    x = np.array([ca.positions.copy() for _ in u.trajectory], dtype=np.float64)
    n, atoms = len(x), x.shape[1]
    flat = x.reshape(n, -1)
    cov = np.cov(flat.T, bias=True)
    got = quor_py.PyMatrixPlan(sel, "covar").run(_open(case), system)
    assert got.shape == (3 * atoms, 3 * atoms) and got.dtype == np.float32
    np.testing.assert_allclose(got, cov, atol=2e-3 * np.abs(cov).max())

    from MDAnalysis.lib.distances import distance_array
    mean = np.mean([distance_array(f, f) for f in x.astype(np.float32)], axis=0)
    got = quor_py.PyMatrixPlan(sel, "dist").run(_open(case), system)
    np.testing.assert_allclose(got, mean, atol=1e-3)

    per_atom = cov.reshape(atoms, 3, atoms, 3)
    like = np.einsum("akbk->ab", per_atom)
    spread = np.diag(like)
    got = quor_py.PyMatrixPlan(sel, "correl").run(_open(case), system)
    np.testing.assert_allclose(got, like / np.sqrt(np.outer(spread, spread)), atol=1e-3)

    # A run over no frames (the reader left at its end) keeps the full square shape, every value NaN.
    plan, traj = quor_py.PyMatrixPlan(sel, "covar"), _open(case)
    plan.run(traj, system)
    empty = plan.run(traj, system)
    assert empty.shape == (3 * atoms, 3 * atoms) and np.isnan(empty).all()
    traj.reset()
    np.testing.assert_array_equal(plan.run(traj, system), quor_py.PyMatrixPlan(sel, "covar").run(_open(case), system))


# ---- clustering -----------------------------------------------------------------------------------

def _nearest_distances(x, cell, reach=3):
    """|d| of the shortest image d + n . cell (|n_k| <= reach) of every difference x[b] - x[a]."""
    f = (x[None, :, :] - x[:, None, :]).reshape(-1, 3) @ np.linalg.inv(cell)
    once = (f - np.round(f)) @ cell
    shifts = np.array(np.meshgrid(*[np.arange(-reach, reach + 1)] * 3, indexing="ij")).reshape(3, -1).T @ cell
    best = np.full(len(once), np.inf)
    for s in shifts:
        best = np.minimum(best, ((once + s) ** 2).sum(axis=1))
    return np.sqrt(best).reshape(len(x), len(x))


# A GROMACS TRR in a cube, a GROMACS XTC in a rhombic dodecahedron (against MDAnalysis), and 125
# waters in a CHARMM cell with angles 91°, 62° and 44°, where one rounding pass in fractional
# coordinates misses many nearest images (against a search of the images around that pass, in the
# cell the reader gives).
@pytest.mark.parametrize("top, traj, sel", [
    ("cobrotoxin.pdb", "cobrotoxin.trr", "name CA or (name OW and resid 63:300)"),
    ("adk_oplsaa.gro", "adk_oplsaa.xtc", "name CA or (name OW and resid 215:400)"),
    ("tip125_tric_C36.psf", "tip125_tric_C36.dcd", "name OH2"),
])
@pytest.mark.filterwarnings("ignore:PyMatrixPlan. the first frame read cuts a molecule")
def test_distance_matrix_takes_the_nearest_images_of_the_cell(top, traj, sel):
    top, traj = str(mdanalysis_data(top)), str(mdanalysis_data(traj))
    u = _universe(top, traj)
    atoms = u.select_atoms(sel)
    if top.endswith(".psf"):
        system = quor_py.PySystem.from_arrays({"name": list(u.atoms.names), "resid": [int(r) for r in u.atoms.resids]},
                                              u.atoms.positions.astype(np.float64))
        chunk = quor_py.open_trajectory_auto(traj, system).read_chunk(len(u.trajectory))
        coords = np.asarray(chunk["coords"], dtype=np.float32).reshape(len(u.trajectory), -1, 3)[:, atoms.indices]
        cells = np.asarray(chunk["box_matrix"], dtype=np.float64)
        want = np.mean([_nearest_distances(x.astype(np.float64), c) for x, c in zip(coords, cells)], axis=0)
    else:
        from MDAnalysis.lib.distances import distance_array
        system = quor_py.PySystem.from_file(top)
        want = np.mean([distance_array(atoms.positions, atoms.positions, box=ts.dimensions) for ts in u.trajectory],
                       axis=0)
    plain = quor_py.PyMatrixPlan(system.select(sel), "dist").run(quor_py.open_trajectory_auto(traj, system), system)
    got = quor_py.PyMatrixPlan(system.select(sel), "dist", pbc="orthorhombic").run(
        quor_py.open_trajectory_auto(traj, system), system)
    assert got.shape == (atoms.n_atoms, atoms.n_atoms)
    # The images matter for many pairs, and each pair takes its nearest one.
    assert (plain - want > 1.0).sum() > atoms.n_atoms
    np.testing.assert_allclose(got, want, atol=1e-3)
    np.testing.assert_array_equal(got, got.T)


def _kabsch_onto(mobile, target):
    a, b = mobile - mobile.mean(0), target - target.mean(0)
    u_, _, vt = np.linalg.svd(a.T @ b)
    d = np.sign(np.linalg.det(u_ @ vt))
    r = (u_ @ np.diag([1.0, 1.0, d]) @ vt).T
    return a @ r.T + target.mean(0)


def _pair_rmsd(x):
    from MDAnalysis.analysis import rms
    n = len(x)
    d = np.zeros((n, n))
    for i in range(n):
        for j in range(i + 1, n):
            d[i, j] = d[j, i] = rms.rmsd(x[i], x[j], center=True, superposition=True)
    return d


def _xorshift(state):
    mask = 2**64 - 1
    while True:
        if state == 0:
            state = 0x9E3779B97F4A7C15
        state ^= (state << 13) & mask
        state ^= state >> 7
        state ^= (state << 17) & mask
        yield state


@pytest.fixture(scope="module")
def tmd():
    top, traj = mdanalysis_data("adk_open.pdb"), mdanalysis_data("adk_gbis_tmd-fast1_NAMD.dcd")
    system = quor_py.PySystem.from_file(str(top))
    u = _universe(top, traj)
    x = np.array([u.select_atoms("name CA").positions.copy() for _ in u.trajectory], dtype=np.float64)
    return system, str(traj), x


# Stretches of the targeted-MD path with gaps between them: three groups, a lone frame, and a
# frame repeated and listed from the end.
FRAMES = [0, 1, 2, 3, 4, 30, 31, 32, 33, 60, 61, 62, 63, 80, 97, 98, 99, -1, 2]


@pytest.mark.parametrize("device", ["cpu", "auto"])
def test_dbscan_matches_scikit_learn_on_the_same_rmsd_matrix(tmd, device):
    cluster = pytest.importorskip("sklearn.cluster")
    system, traj, x = tmd
    frames = [f % 100 for f in FRAMES]
    d = _pair_rmsd(x[frames])
    for eps, min_samples in [(0.45, 3), (0.3, 2), (0.45, 6)]:
        expect = cluster.DBSCAN(eps=eps, min_samples=min_samples, metric="precomputed").fit(d).labels_
        got = quor_py.PyTrajectoryClusterPlan(system.select("name CA"), eps=eps, min_samples=min_samples).run(
            quor_py.open_trajectory_auto(traj, system), system, device=device, frame_indices=FRAMES)
        np.testing.assert_array_equal(got["labels"], expect)
        k = expect.max() + 1
        np.testing.assert_array_equal(got["sizes"], [np.sum(expect == c) for c in range(k)])
        for c, rep in enumerate(got["centroids"]):
            # The member nearest all others; frame 2 is listed twice, so ties are up to rounding.
            sums = d[np.ix_(expect == c, expect == c)].sum(1)
            assert expect[rep] == c and d[rep, expect == c].sum() == pytest.approx(sums.min(), rel=1e-5)
        assert got["method"] == "dbscan" and got["n_frames"] == len(FRAMES)
    assert len(set(expect) - {-1}) == 1  # the last case: only the densest stretch is a cluster
    # The distance matrix needs 4 bytes per frame pair.
    with pytest.raises(RuntimeError, match=r"^unsupported: trajectory_cluster distance matrix requires 19800 bytes "
                                           r"but memory_budget_bytes=1000$"):
        quor_py.PyTrajectoryClusterPlan(system.select("name CA"), memory_budget_bytes=1000).run(
            quor_py.open_trajectory_auto(traj, system), system)
    zero = quor_py.PyTrajectoryClusterPlan(system.select("name CA"), eps=0)
    with pytest.raises(RuntimeError, match="^parse error: trajectory_cluster DBSCAN eps must be > 0$"):
        zero.run(quor_py.open_trajectory_auto(traj, system), system)
    assert zero.run(quor_py.open_trajectory_auto(traj, system), system, frame_indices=[])["n_frames"] == 0


def test_kmeans_matches_scikit_learn_lloyd_from_the_same_start(tmd):
    cluster = pytest.importorskip("sklearn.cluster")
    system, traj, x = tmd
    frames = list(range(0, 100, 3))
    a = np.array([_kabsch_onto(f, x[frames[0]]).ravel() for f in x[frames]])
    for k, seed in [(3, 0), (4, 17), (6, 123456789)]:
        rng, order = _xorshift(seed), list(range(len(frames)))
        for i in range(len(frames) - 1, 0, -1):
            j = next(rng) % (i + 1)
            order[i], order[j] = order[j], order[i]
        peer = cluster.KMeans(n_clusters=k, init=a[order[:k]], n_init=1, algorithm="lloyd", tol=0, max_iter=500).fit(a)
        got = quor_py.PyTrajectoryClusterPlan(system.select("name CA"), method="kmeans", n_clusters=k, seed=seed,
                                              max_iter=500, tol=1e-6, eps=0).run(
            quor_py.open_trajectory_auto(traj, system), system, frame_indices=frames)
        np.testing.assert_array_equal(got["labels"], peer.labels_)
        for c, rep in enumerate(got["centroids"]):
            members = np.flatnonzero(peer.labels_ == c)
            assert rep == members[np.argmin(((a[members] - peer.cluster_centers_[c]) ** 2).sum(1))]
        assert got["method"] == "kmeans"


def test_kmeans_labels_are_the_direct_scans_through_many_iterations():
    # Overlapping clusters keep trading frames for tens of iterations, so most labels are carried
    # over from one iteration to the next rather than rescanned: each must still be the nearest
    # centroid by the exact distance, as a scan of every frame against every centroid finds.
    rng = np.random.default_rng(8)
    n, atoms = 2000, 4
    frames = (2.0 * rng.normal(size=(1, atoms, 3)) + rng.normal(size=(n, atoms, 3))).astype(np.float32)
    x = np.array([_kabsch_onto(f.astype(np.float64), frames[0].astype(np.float64)).ravel() for f in frames])
    system = quor_py.PySystem.from_arrays({"name": ["CA"] * atoms})
    for k, seed in [(8, 1), (15, 4)]:
        rng_, order = _xorshift(seed), list(range(n))
        for i in range(n - 1, 0, -1):
            j = next(rng_) % (i + 1)
            order[i], order[j] = order[j], order[i]
        centres, iterations = x[order[:k]], 0
        while True:
            labels = ((x[:, None, :] - centres[None]) ** 2).sum(2).argmin(1)
            moved = np.array([x[labels == c].mean(0) for c in range(k)])
            iterations += 1
            if np.array_equal(moved, centres):
                break
            centres = moved
        assert iterations > 30
        got = quor_py.PyTrajectoryClusterPlan(system.select("all"), method="kmeans", n_clusters=k, seed=seed,
                                              max_iter=1000, tol=0.0).run(quor_py.PyTrajectory.from_numpy(frames),
                                                                          system)
        np.testing.assert_array_equal(got["labels"], labels)


def test_selections_beyond_the_trajectory_are_refused_not_read(case):
    system = case[0]
    outside = system.select_indices([0, system.n_atoms() + 5])
    message = f"^mismatch: selection index {system.n_atoms() + 5} out of bounds for trajectory with {system.n_atoms()} atoms$"
    for plan in [quor_py.PyPcaPlan(outside, 2), quor_py.PyMatrixPlan(outside, "dist"),
                 quor_py.PyMatrixPlan(outside, "covar"), quor_py.PyAnalyzeModesPlan(outside, 1, mass_weighted=True)]:
        with pytest.raises(RuntimeError, match=message):
            plan.run(_open(case), system)
    with pytest.raises(RuntimeError, match=message):
        quor_py.PyTrajectoryClusterPlan(outside).run(_open(case), system)


def test_pca_past_the_rank_of_motion_in_coordinate_planes_stays_orthonormal():
    # Five frames of three atoms (fewer frames than coordinates: the components come from the
    # frames): one atom moves along a line of the xy plane, one stays, one along a line of its xz
    # plane. Past the two components, the coordinate axes fill the rest, and an axis that the
    # components and the axes before it already span (y of the first atom, z of the third) leaves
    # only rounding behind: it is passed over, not taken as a component.
    rng = np.random.default_rng(7)
    frames = 5
    coords = np.full((frames, 3, 3), 20.0)
    coords[:, 0, :2] += np.outer(rng.normal(0.0, 2.0, frames), [np.cos(0.3), np.sin(0.3)])
    coords[:, 2, [0, 2]] += np.outer(rng.normal(0.0, 1.0, frames), [np.cos(0.7), np.sin(0.7)])
    coords = coords.astype(np.float32)
    system = quor_py.PySystem.from_arrays({"name": ["CA"] * 3})
    out = quor_py.PyPcaPlan(system.select("all"), 9).run(quor_py.PyTrajectory.from_numpy(coords), system)
    vectors = out["eigenvectors"].astype(np.float64)
    np.testing.assert_allclose(vectors @ vectors.T, np.eye(9), atol=1e-5)
    x = coords.reshape(frames, -1).astype(np.float64)
    values, modes = np.linalg.eigh(np.cov(x.T, bias=True))
    np.testing.assert_allclose(out["eigenvalues"], values[::-1], rtol=1e-4, atol=1e-4)
    np.testing.assert_allclose(np.abs(np.sum(vectors[:2] * modes[:, ::-1][:, :2].T, axis=1)), 1.0, atol=1e-5)
