"""Geometry and transform plans against MDAnalysis and MDTraj on MDAnalysisTests trajectories.

The plans run as the module's plan classes (mdaplans.py); the peers compute the same quantities
from the same files. Tolerances are those of single-precision coordinates.
"""

from __future__ import annotations

import warnings

import numpy as np
import pytest

import quor_py
from mdaplans import PlanRun, write_trajectory
from trajtool import mdanalysis_data

mda = pytest.importorskip("MDAnalysis")
warnings.filterwarnings("ignore", category=DeprecationWarning)
warnings.filterwarnings("ignore", category=UserWarning)

from MDAnalysis.lib import distances as mdadist  # noqa: E402


@pytest.fixture(scope="module")
def adk():
    """Adenylate kinase in vacuum, CHARMM PSF and DCD (98 frames, no box)."""
    dcd = mdanalysis_data("adk_dims.dcd")
    return mda.Universe(str(mdanalysis_data("adk.psf")), str(dcd)), dcd


@pytest.fixture(scope="module")
def cobrotoxin():
    """Cobrotoxin in water, PDB and TRR from GROMACS (3 frames, cubic box)."""
    trr = mdanalysis_data("cobrotoxin.trr")
    return mda.Universe(str(mdanalysis_data("cobrotoxin.pdb")), str(trr)), trr


@pytest.fixture(scope="module")
def dodecahedron():
    """Adenylate kinase in water, GRO and XTC from GROMACS (10 frames, rhombic dodecahedron)."""
    xtc = mdanalysis_data("adk_oplsaa.xtc")
    return mda.Universe(str(mdanalysis_data("adk_oplsaa.gro")), str(xtc)), xtc


def per_frame(u, fn):
    return np.array([fn() for _ in u.trajectory])


def test_centre_distances_and_centres_match_mdanalysis(adk):
    u, dcd = adk
    core = u.select_atoms("resid 1-29")
    lid = u.select_atoms("resid 122-159")
    run = PlanRun.of(u, dcd, "dcd")
    a, b = run.sel(core.indices), run.sel(lid.indices)

    for mass_weighted in (True, False):
        centre = (lambda g: g.center_of_mass()) if mass_weighted else (lambda g: g.center_of_geometry())
        want = per_frame(u, lambda: np.linalg.norm(centre(lid) - centre(core)))
        got = run(quor_py.PyDistancePlan(a, b, mass_weighted=mass_weighted), chunk=7)
        np.testing.assert_allclose(got, want, rtol=1e-5)

    vec = run(quor_py.PyDistanceVectorPlan(a, b, mass_weighted=True))
    np.testing.assert_allclose(vec, per_frame(u, lambda: lid.center_of_mass() - core.center_of_mass()), atol=1e-3)

    for plan, fn in ((quor_py.PyCenterOfMassPlan, core.center_of_mass),
                     (quor_py.PyCenterOfGeometryPlan, core.center_of_geometry)):
        got = run(plan(run.sel(core.indices)), chunk=10)
        np.testing.assert_allclose(got, per_frame(u, fn), atol=1e-3)


def test_pairwise_and_pair_list_distances_with_and_without_pbc(cobrotoxin):
    u, trr = cobrotoxin
    a = u.select_atoms("resid 1-3 and name CA")
    b = u.select_atoms("resname SOL and name OW")[:200]
    run = PlanRun.of(u, trr, "trr")
    for pbc in (False, True):
        got = run(quor_py.PyPairwiseDistancePlan(run.sel(a.indices), run.sel(b.indices),
                                                 pbc="orthorhombic" if pbc else "none"))
        want = per_frame(u, lambda: mdadist.distance_array(a.positions, b.positions,
                                                           box=u.dimensions if pbc else None).ravel())
        np.testing.assert_allclose(got, want, atol=2e-3)

    md = pytest.importorskip("mdtraj")
    pairs = np.array([[a.indices[0], b.indices[k]] for k in range(0, 200, 7)])
    t = md.load(str(trr), top=str(mdanalysis_data("cobrotoxin.pdb")))
    got = run(quor_py.PyPairListDistancePlan(pairs.astype(np.int64), pbc="orthorhombic"))
    np.testing.assert_allclose(got, 10 * md.compute_distances(t, pairs, periodic=True), atol=2e-3)


def test_pbc_needs_a_box_in_every_frame(adk):
    u, path = adk
    run = PlanRun.of(u, path, "dcd")
    with pytest.raises(RuntimeError, match="^mismatch: orthorhombic box required for PBC$"):
        run(quor_py.PyDistancePlan(run.sel([0]), run.sel([1]), pbc="orthorhombic"))


def test_pbc_takes_the_shortest_images_of_a_gromacs_dodecahedron_as_mdanalysis_does(dodecahedron):
    # Atom pairs across the solvated protein, periodic: MDAnalysis's distances and angles with the
    # cell's box, where the per-axis wrap of the cell's diagonal reads otherwise for some pairs.
    u, xtc = dodecahedron
    run = PlanRun.of(u, xtc, "xtc")
    rng = np.random.default_rng(2)
    pairs = rng.choice(len(u.atoms), (12, 3), replace=False)
    first = u.trajectory.ts
    cell = first.triclinic_dimensions.astype(np.float64)
    per_axis_differs = 0
    for a, b, c in pairs:
        got = run(quor_py.PyDistancePlan(run.sel([a]), run.sel([b]), pbc="orthorhombic"))
        want = per_frame(u, lambda: mdadist.calc_bonds(u.atoms[[a]].positions, u.atoms[[b]].positions,
                                                       box=u.dimensions))
        np.testing.assert_allclose(got, want.ravel(), atol=2e-3)
        angle = run(quor_py.PyAnglePlan(run.sel([a]), run.sel([b]), run.sel([c]), pbc="orthorhombic"))
        want = per_frame(u, lambda: np.degrees(mdadist.calc_angles(u.atoms[[a]].positions, u.atoms[[b]].positions,
                                                                   u.atoms[[c]].positions, box=u.dimensions)))
        np.testing.assert_allclose(angle, want.ravel(), atol=2e-2)
        u.trajectory[0]
        d = (u.atoms[b].position - u.atoms[a].position).astype(np.float64)
        lengths = np.diag(cell)
        per_axis_differs += abs(np.linalg.norm(d - np.round(d / lengths) * lengths) - got[0]) > 0.1
    assert per_axis_differs > 0


def test_angles_and_dihedrals_match_mdtraj_and_mdanalysis(adk):
    md = pytest.importorskip("mdtraj")
    u, dcd = adk
    t = md.load_dcd(str(dcd), top=md.load_psf(str(mdanalysis_data("adk.psf"))))
    run = PlanRun.of(u, dcd, "dcd")
    ca = u.select_atoms("name CA").indices
    quads = [ca[i:i + 4] for i in (3, 50, 120, 200)]
    for quad in quads:
        sites = [run.sel([i]) for i in quad]
        angle = run(quor_py.PyAnglePlan(*sites[:3]))
        np.testing.assert_allclose(angle, np.degrees(md.compute_angles(t, [quad[:3]])[:, 0]), atol=2e-3)
        rad = run(quor_py.PyAnglePlan(*sites[:3], degrees=False))
        np.testing.assert_allclose(rad, md.compute_angles(t, [quad[:3]])[:, 0], atol=5e-5)

        dih = run(quor_py.PyDihedralPlan(*sites))
        np.testing.assert_allclose(dih, np.degrees(md.compute_dihedrals(t, [quad])[:, 0]), atol=2e-3)
        want = per_frame(u, lambda: np.degrees(mdadist.calc_dihedrals(*(u.atoms[[i]].positions for i in quad))))
        np.testing.assert_allclose(dih, want.ravel(), atol=2e-3)
        dih360 = run(quor_py.PyDihedralPlan(*sites, range360=True))
        np.testing.assert_allclose(dih360, np.where(dih < 0, dih + 360, dih), atol=1e-4)

    # Dihedral of residue centres of mass (no peer computes it in one call).
    res = [u.select_atoms(f"resid {r}") for r in (10, 11, 12, 13)]
    dih = run(quor_py.PyDihedralPlan(*(run.sel(g.indices) for g in res), mass_weighted=True))
    want = per_frame(u, lambda: np.degrees(mdadist.calc_dihedrals(*(g.center_of_mass() for g in res))))
    np.testing.assert_allclose(dih, want, atol=5e-3)


def test_superposition_matches_mdanalysis_align_and_mdtraj_superpose(adk):
    from MDAnalysis.analysis import align

    md = pytest.importorskip("mdtraj")
    u, dcd = adk
    ca = u.select_atoms("name CA")
    u.trajectory[0]
    run = PlanRun.of(u, dcd, "dcd", reference=True)
    fit = run.sel(ca.indices)

    # Unweighted fit onto frame 0: MDTraj's superpose.
    t = md.load_dcd(str(dcd), top=md.load_psf(str(mdanalysis_data("adk.psf"))))
    t.superpose(t, 0, atom_indices=ca.indices)
    out = run(quor_py.PySuperposeTrajectoryPlan(fit, reference="frame0"), chunk=16)
    assert out["coords"].shape[:2] == (98, u.atoms.n_atoms)
    # MDTraj moves the fit centroid to the origin; compare shapes after centring on it.
    mine = out["coords"] - out["coords"][:, ca.indices].mean(axis=1, keepdims=True)
    theirs = 10 * t.xyz - 10 * t.xyz[:, ca.indices].mean(axis=1, keepdims=True)
    np.testing.assert_allclose(mine, theirs, atol=2e-3)

    # Mass-weighted fit onto the topology reference: MDAnalysis's AlignTraj in memory.
    ref = mda.Universe(str(mdanalysis_data("adk.psf")), str(dcd))
    ref.trajectory[0]
    mobile = mda.Universe(str(mdanalysis_data("adk.psf")), str(dcd), in_memory=True)
    align.AlignTraj(mobile, ref, select="name CA", weights="mass", in_memory=True).run()
    want = mobile.trajectory.coordinate_array
    out = run(quor_py.PySuperposeTrajectoryPlan(fit, mass=True))
    np.testing.assert_allclose(out["coords"], want, atol=2e-3)

    # The transforms themselves: R p + t reproduces the moved coordinates.
    rec = run(quor_py.PyAlignPlan(fit, mass=True))
    assert rec.shape == (98, 12)
    u.trajectory[40]
    moved = u.atoms.positions @ rec[40, :9].reshape(3, 3).T + rec[40, 9:]
    np.testing.assert_allclose(moved, want[40], atol=2e-3)


def test_superposition_over_frame_indices_takes_the_first_listed_frame_as_reference(adk):
    u, dcd = adk
    ca = u.select_atoms("name CA")
    # The align class takes no frame indices: it runs over the listed frames read on their own.
    run = PlanRun.of(u, dcd, "dcd")
    rec = run(quor_py.PyAlignPlan(run.sel(ca.indices), reference="frame0"), traj=run.listed_frames([5, 2, 5]))
    np.testing.assert_allclose(rec[0], [1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0], atol=1e-4)
    np.testing.assert_allclose(rec[2], rec[0], atol=1e-6)
    assert not np.allclose(rec[1, :9], rec[0, :9], atol=1e-4)


def test_imaging_matches_mdanalysis_wrap_and_round_trips_through_our_writer(dodecahedron, cobrotoxin, tmp_path):
    for (u, path, fmt, out_fmt) in ((*dodecahedron, "xtc", "xtc"), (*cobrotoxin, "trr", "xtc")):
        sel = u.atoms[::2]
        out_path = tmp_path / f"imaged.{out_fmt}"
        run = PlanRun.of(u, path, fmt)
        out = run(quor_py.PyImageTrajectoryPlan(run.sel(sel.indices)))
        write_trajectory(out, out_fmt, out_path)
        want = []
        for ts in u.trajectory:
            pos = u.atoms.positions.copy()
            pos[sel.indices] = mdadist.apply_PBC(pos[sel.indices], ts.dimensions)
            want.append(pos)
        want = np.array(want)
        np.testing.assert_allclose(out["coords"], want, atol=2e-3)
        assert len(out["box_matrix"]) == len(u.trajectory)

        back = mda.Universe(u.filename, str(out_path))
        assert len(back.trajectory) == len(u.trajectory)
        tol = 6e-3  # XTC stores 0.001 nm
        for k, ts in enumerate(back.trajectory):
            np.testing.assert_allclose(ts.positions, out["coords"][k], atol=tol)
            np.testing.assert_allclose(ts.dimensions, u.trajectory[k].dimensions, atol=2e-3)


def test_imaging_needs_a_box(adk):
    u, dcd = adk
    run = PlanRun.of(u, dcd, "dcd")
    with pytest.raises(RuntimeError, match="^mismatch: image requires box vectors$"):
        run(quor_py.PyImageTrajectoryPlan(run.sel([0])))


def test_principal_axes_match_mdanalysis(adk):
    u, dcd = adk
    ca = u.select_atoms("name CA")
    run = PlanRun.of(u, dcd, "dcd")
    rec = np.hstack(run(quor_py.PyPrincipalAxesPlan(run.sel(ca.indices)), chunk=9))  # axes, then moments
    aligned = run(quor_py.PyAlignPrincipalAxisPlan(run.sel(ca.indices), mass=True))
    assert rec.shape == aligned.shape == (98, 12)
    for k, _ in enumerate(u.trajectory):
        moments, axes = np.linalg.eigh(ca.moment_of_inertia())
        np.testing.assert_allclose(rec[k, 9:], moments, rtol=1e-4)
        mine = rec[k, :9].reshape(3, 3).T  # rows: axes in ascending moment order
        np.testing.assert_allclose(np.abs(np.sum(mine * axes.T, axis=1)), 1.0, atol=1e-4)
        # MDAnalysis lists the axes from the largest moment down.
        np.testing.assert_allclose(np.abs(np.sum(mine[::-1] * ca.principal_axes(), axis=1)), 1.0, atol=1e-4)
        r, t = aligned[k, :9].reshape(3, 3), aligned[k, 9:]
        # The rotation: the two smaller axes as they are, the third their cross product (det R = +1),
        # which is the largest axis up to its sign.
        np.testing.assert_allclose(r[:2], mine[:2], atol=1e-6)
        np.testing.assert_allclose(r[2], np.cross(r[0], r[1]), atol=1e-5)
        np.testing.assert_allclose(np.abs(r[2] @ mine[2]), 1.0, atol=1e-5)
        np.testing.assert_allclose(r @ ca.center_of_mass() + t, 0.0, atol=2e-3)


def test_fluctuations_match_mdanalysis_rmsf(adk):
    from MDAnalysis.analysis import rms

    u, dcd = adk
    ca = u.select_atoms("name CA")
    run = PlanRun.of(u, dcd, "dcd")
    want = rms.RMSF(ca).run().results.rmsf
    for plan in (quor_py.PyRmsfPlan, quor_py.PyAtomicFluctPlan):
        np.testing.assert_allclose(run(plan(run.sel(ca.indices)), chunk=13), want, rtol=1e-4, atol=1e-4)
    b = run(quor_py.PyBfactorsPlan(run.sel(ca.indices)))
    np.testing.assert_allclose(b, 8 * np.pi**2 / 3 * want**2, rtol=1e-3, atol=1e-3)

    xyz = np.array([ca.positions.astype(np.float64) for _ in u.trajectory])
    d = xyz - xyz.mean(axis=0)
    adp = run(quor_py.PyAtomicAdpPlan(run.sel(ca.indices)))
    want_adp = np.stack([(d[..., i] * d[..., j]).mean(axis=0) for i, j in ((0, 0), (1, 1), (2, 2), (0, 1), (0, 2), (1, 2))],
                        axis=1)
    np.testing.assert_allclose(adp, want_adp, atol=2e-3)


def test_averaged_structures_match_mdanalysis_average_structure(adk):
    from MDAnalysis.analysis import align

    u, dcd = adk
    ca = u.select_atoms("name CA")
    run = PlanRun.of(u, dcd, "dcd")
    # MDAnalysis fits before averaging; a fit onto a frame that is itself averages to the same
    # structure only with no motion, so compare with the plain mean and the fitted-mean shape.
    mean = run(quor_py.PyMeanStructurePlan(run.sel(ca.indices)), chunk=11)
    xyz = np.array([ca.positions.astype(np.float64) for _ in u.trajectory])
    np.testing.assert_allclose(mean.reshape(-1, 3), xyz.mean(axis=0), atol=1e-3)

    traj = run(quor_py.PyRunningAverageTrajectoryPlan(run.sel(ca.indices), window=5), frames=[3, 1, 4, 1, 5, 9, 2, 6])
    seq = xyz[[3, 1, 4, 1, 5, 9, 2, 6]]
    want = np.array([seq[max(0, i - 4):i + 1].mean(axis=0) for i in range(len(seq))])
    np.testing.assert_allclose(traj["coords"], want, atol=1e-3)
    assert traj["coords"].shape[:2] == (8, ca.n_atoms) and traj["box"] is None and traj["box_matrix"] is None

    avg = align.AverageStructure(u, u, select="name CA", ref_frame=0).run()
    fitted = run(quor_py.PySuperposeTrajectoryPlan(run.sel(ca.indices), reference="frame0"))
    np.testing.assert_allclose(fitted["coords"][:, ca.indices].mean(axis=0),
                               avg.results.universe.atoms.positions, atol=2e-3)


def test_centring_and_transforms_match_mdanalysis_transformations(cobrotoxin):
    from MDAnalysis import transformations as trans

    u, trr = cobrotoxin
    protein = u.select_atoms("protein")
    run = PlanRun.of(u, trr, "trr")
    out = run(quor_py.PyCenterTrajectoryOutputPlan(run.sel(protein.indices), mass_weighted=True), frames=[2, 0])
    moved = mda.Universe(str(mdanalysis_data("cobrotoxin.pdb")), str(trr))
    moved.trajectory.add_transformations(trans.center_in_box(moved.select_atoms("protein"), center="mass"))
    for k, f in enumerate([2, 0]):
        moved.trajectory[f]
        np.testing.assert_allclose(out["coords"][k], moved.atoms.positions, atol=2e-3)
    np.testing.assert_allclose(out["time_ps"], [u.trajectory[2].time, u.trajectory[0].time])

    rot = np.array([[0.0, -1.0, 0.0], [1.0, 0.0, 0.0], [0.0, 0.0, 1.0]])
    out = run(quor_py.PyTransformTrajectoryPlan(tuple(rot.ravel()), (1, 2, 3)))
    rotated = mda.Universe(str(mdanalysis_data("cobrotoxin.pdb")), str(trr))
    rotated.trajectory.add_transformations(trans.rotate.rotateby(90, [0, 0, 1], point=[0, 0, 0]),
                                           trans.translate([1, 2, 3]))
    for k, _ in enumerate(rotated.trajectory):
        np.testing.assert_allclose(out["coords"][k], rotated.atoms.positions, atol=2e-3)

    with pytest.raises(RuntimeError, match="^point required for mode=point$"):
        quor_py.PyCenterTrajectoryOutputPlan(run.sel([0]), mode="POINT")
    with pytest.raises(RuntimeError, match="^mode must be one of: 'box', 'origin', 'point'$"):
        quor_py.PyCenterTrajectoryOutputPlan(run.sel([0]), mode=" box")


def test_backbone_dihedral_lists_match_mdtraj(adk):
    md = pytest.importorskip("mdtraj")
    u, dcd = adk
    t = md.load_dcd(str(dcd), top=md.load_psf(str(mdanalysis_data("adk.psf"))))
    phi_idx, phi = md.compute_phi(t)
    psi_idx, psi = md.compute_psi(t)
    quads = np.concatenate([phi_idx, psi_idx])
    run = PlanRun.of(u, dcd, "dcd")
    got = run(quor_py.PyMultiDihedralPlan([tuple(run.sel([i]) for i in q) for q in quads]), chunk=17)
    np.testing.assert_allclose(got, np.degrees(np.concatenate([phi, psi], axis=1)), atol=2e-3)

    angles = md.compute_angles(t, quads[:40, :3])
    got = run(quor_py.PyMultiAnglePlan(*([[int(q[k])] for q in quads[:40]] for k in range(3)), degrees=False),
              frames=[4, 0, 9])
    np.testing.assert_allclose(got, angles[[4, 0, 9]], atol=5e-5)

    rms = run(quor_py.PyDihedralRmsPlan([tuple(run.sel([i]) for i in q) for q in phi_idx], reference="frame0"))
    diff = (np.degrees(phi - phi[0]) + 180.0) % 360.0 - 180.0
    np.testing.assert_allclose(rms, np.sqrt((diff**2).mean(axis=1)), atol=2e-2)


def test_per_atom_distances_to_a_point_and_to_the_reference(cobrotoxin):
    u, trr = cobrotoxin
    ow = u.select_atoms("name OW")[:300]
    u.trajectory[0]
    run = PlanRun.of(u, trr, "trr", reference=True)
    point = [1.0, 50.0, -3.0]
    got = run(quor_py.PyDistanceToPointPlan(run.sel(ow.indices), tuple(point), pbc="orthorhombic"))
    want = per_frame(u, lambda: mdadist.distance_array(np.array([point], dtype=np.float32), ow.positions,
                                                       box=u.dimensions)[0])
    np.testing.assert_allclose(got, want, atol=2e-3)
    ref = u.trajectory[0].positions[ow.indices].copy()
    got = run(quor_py.PyDistanceToReferencePlan(run.sel(ow.indices)))
    want = per_frame(u, lambda: np.linalg.norm(ow.positions - ref, axis=1))
    np.testing.assert_allclose(got, want, atol=2e-3)
    assert np.all(got[0] == 0)


def test_native_contacts_match_mdanalysis_radius_cut(adk):
    from MDAnalysis.analysis import contacts

    u, dcd = adk
    a = u.select_atoms("name CA and resid 1-60")
    b = u.select_atoms("name CA and resid 61-214")
    u.trajectory[0]
    run = PlanRun.of(u, dcd, "dcd", reference=True)
    want = contacts.Contacts(u, select=(a, b), refgroup=(a, b), method="radius_cut", radius=8.0).run()
    for reference in ("frame0", "topology"):
        got = run(quor_py.PyNativeContactsPlan(run.sel(a.indices), run.sel(b.indices), reference=reference,
                                               cutoff=8.0), chunk=20)
        np.testing.assert_allclose(got, want.results.timeseries[:, 1], atol=1e-6)
    assert got[0] == 1.0


def test_neighbour_searches_match_mdanalysis(cobrotoxin, adk):
    from MDAnalysis.analysis import psa

    u, trr = cobrotoxin
    protein = u.select_atoms("protein and not name H*")
    water = u.select_atoms("name OW")
    run = PlanRun.of(u, trr, "trr")
    got = run(quor_py.PyMindistPlan(run.sel(protein.indices), run.sel(water.indices), pbc="orthorhombic"))
    want = per_frame(u, lambda: mdadist.distance_array(protein.positions, water.positions, box=u.dimensions).min())
    np.testing.assert_allclose(got, want, atol=2e-3)

    got = run(quor_py.PySearchNeighborsPlan(run.sel(protein.indices), run.sel(water.indices), 3.5, pbc="orthorhombic"))
    want = per_frame(u, lambda: u.select_atoms("name OW and around 3.5 (protein and not name H*)", periodic=True).n_atoms)
    np.testing.assert_array_equal(got, want)

    point = [10.0, 60.0, 20.0]
    got = run(quor_py.PyClosestAtomPlan(run.sel(water.indices), tuple(point), pbc="orthorhombic"))
    want = per_frame(u, lambda: water.indices[np.argmin(mdadist.distance_array(np.array([point], np.float32),
                                                                               water.positions, box=u.dimensions))])
    np.testing.assert_array_equal(got, want)

    u2, dcd = adk
    a = u2.select_atoms("name CA and resid 1-100")
    b = u2.select_atoms("name CA and resid 101-214")
    run2 = PlanRun.of(u2, dcd, "dcd")
    got = run2(quor_py.PyHausdorffPlan(run2.sel(a.indices), run2.sel(b.indices)))
    want = per_frame(u2, lambda: psa.hausdorff(a.positions, b.positions))
    np.testing.assert_allclose(got, want, atol=2e-3)


def test_per_residue_rmsd_matches_mdanalysis_alignment(adk):
    from MDAnalysis.analysis import align

    u, dcd = adk
    bb = u.select_atoms("backbone and resid 1-40")
    u.trajectory[0]
    run = PlanRun.of(u, dcd, "dcd", reference=True, resids=True)
    _, got = run(quor_py.PyRmsdPerResPlan(run.sel(bb.indices)), chunk=30)
    assert got.shape == (98, 40)

    ref = bb.positions.copy()
    mobile = mda.Universe(str(mdanalysis_data("adk.psf")), str(dcd), in_memory=True)
    align.AlignTraj(mobile, u, select="backbone and resid 1-40", in_memory=True).run()
    xyz = mobile.trajectory.coordinate_array[:, bb.indices]
    sq = ((xyz - ref) ** 2).sum(axis=2)
    want = np.stack([np.sqrt(sq[:, bb.resids == r].mean(axis=1)) for r in range(1, 41)], axis=1)
    np.testing.assert_allclose(got, want, atol=2e-3)

    # The per-residue class takes no frame indices: it runs over the listed frames read on their own.
    _, plain = run(quor_py.PyRmsdPerResPlan(run.sel(bb.indices), reference="frame0", align=False),
                   traj=run.listed_frames([7, 3]))
    xyz = np.array([u.trajectory[f].positions[bb.indices] for f in (7, 3)])
    sq = ((xyz - xyz[0]) ** 2).sum(axis=2)
    want = np.stack([np.sqrt(sq[:, bb.resids == r].mean(axis=1)) for r in range(1, 41)], axis=1)
    np.testing.assert_allclose(plain, want, atol=1e-3)


def test_drid_matches_mdtraj(adk):
    md = pytest.importorskip("mdtraj")
    u, dcd = adk
    t = md.load_dcd(str(dcd), top=md.load_psf(str(mdanalysis_data("adk.psf"))))
    ca = u.select_atoms("name CA")[:60]
    # The System carries no bonds here, and MDTraj leaves out only the centroid itself.
    run = PlanRun.of(u, dcd, "dcd")
    got = run(quor_py.PyDridPlan(run.sel(ca.indices)), chunk=25)
    np.testing.assert_allclose(got, md.compute_drid(t, atom_indices=ca.indices) / 10.0, rtol=1e-4, atol=1e-5)


def test_stripping_and_atom_mapping(cobrotoxin, tmp_path):
    u, trr = cobrotoxin
    protein = u.select_atoms("protein")
    run = PlanRun.of(u, trr, "trr")
    out_path = tmp_path / "protein.xtc"
    out = run(quor_py.PyStripTrajectoryPlan(run.sel(protein.indices)), frames=[2, 1])
    write_trajectory(out, "xtc", out_path)
    assert out["coords"].shape[:2] == (2, protein.n_atoms)
    back = mda.Universe(str(out_path))
    for k, f in enumerate([2, 1]):
        u.trajectory[f]
        np.testing.assert_allclose(out["coords"][k], protein.positions, atol=1e-5)
        back.trajectory[k]
        np.testing.assert_allclose(back.atoms.positions, protein.positions, atol=6e-3)
        np.testing.assert_allclose(back.trajectory.ts.time, u.trajectory.ts.time, atol=1e-3)

    ca = u.select_atoms("name CA")
    ow = u.select_atoms("name OW")[:500]
    got = run(quor_py.PyAtomMapPlan(run.sel(ca.indices), run.sel(ow.indices), pbc="orthorhombic"))
    want = per_frame(u, lambda: ow.indices[np.argmin(mdadist.distance_array(ca.positions, ow.positions,
                                                                            box=u.dimensions), axis=1)])
    np.testing.assert_array_equal(got, want)


def test_closest_solvent_matches_mdanalysis_distances(cobrotoxin):
    u, trr = cobrotoxin
    target = u.select_atoms("resid 10 and not name H*")
    ow = u.select_atoms("name OW")
    run = PlanRun.of(u, trr, "trr")
    args = (run.sel(target.indices), run.sel(ow.indices), 12)
    got = run(quor_py.PyClosestPlan(*args, pbc="orthorhombic"))
    coords = run(quor_py.PyClosestCoordsPlan(*args, pbc="orthorhombic"), frames=[1])
    for k, _ in enumerate(u.trajectory):
        score = mdadist.distance_array(target.positions, ow.positions, box=u.dimensions).min(axis=0)
        order = np.argsort(score, kind="stable")[:12]
        np.testing.assert_array_equal(got[k], ow.indices[order])
        if k == 1:
            np.testing.assert_allclose(coords["coords"][0].reshape(-1, 3), ow.positions[order], atol=1e-5)


def test_crystal_symmetry_matches_gemmi_and_cells_match_mdanalysis(cobrotoxin, dodecahedron):
    gemmi = pytest.importorskip("gemmi")
    u, trr = cobrotoxin
    motif = u.select_atoms("resid 5 and not name H*")
    run = PlanRun.of(u, trr, "trr")
    a = float(u.dimensions[0])
    cell = gemmi.UnitCell(a, a, a, 90, 90, 90)
    sg = gemmi.SpaceGroup("P 21 21 21")
    ops = []
    for op in sg.operations():
        rot = np.array(op.rot, dtype=float) / op.DEN
        tran = np.array(op.tran, dtype=float) / op.DEN * a  # cubic cell: Cartesian = fractional x a
        ops.append(np.hstack([rot, tran[:, None]]).ravel().tolist())
    got = run(quor_py.PyXtalSymmPlan(run.sel(motif.indices), (1, 1, 1), symmetry_ops=ops))
    got = got.reshape(len(u.trajectory), len(ops), motif.n_atoms, 3)
    for k, _ in enumerate(u.trajectory):
        for j, op in enumerate(sg.operations()):
            want = [cell.orthogonalize(gemmi.Fractional(*op.apply_to_xyz(cell.fractionalize(gemmi.Position(*p)).tolist())))
                    for p in motif.positions.astype(float)]
            np.testing.assert_allclose(got[k, j], [[w.x, w.y, w.z] for w in want], atol=2e-3)

    rep = run(quor_py.PyXtalSymmPlan(run.sel(motif.indices), (2, 1, 2)))
    rep = rep.reshape(len(u.trajectory), 4, motif.n_atoms, 3)
    u.trajectory[0]
    for n, (i, kk) in enumerate([(0, 0), (0, 1), (1, 0), (1, 1)]):
        np.testing.assert_allclose(rep[0, n], motif.positions + np.array([i * a, 0, kk * a]), atol=1e-3)

    ud, xtc = dodecahedron
    vol = PlanRun.of(ud, xtc, "xtc")(quor_py.PyVolumePlan())
    np.testing.assert_allclose(vol, [ts.volume for ts in ud.trajectory], rtol=1e-5)
    with pytest.raises(RuntimeError, match="^4x4 symmetry op must be affine with last row"):
        quor_py.PyXtalSymmPlan(run.sel([0]), (1, 1, 1), symmetry_ops=[[1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0,
                                                                       0, 0, 0, 1.01]])
