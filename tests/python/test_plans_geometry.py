"""Geometry and transform plans against MDAnalysis and MDTraj on MDAnalysisTests trajectories.

The plans run through the test tool (plantool.py); the peers compute the same quantities from
the same files. Tolerances are those of single-precision coordinates.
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
    sys_ = system_of(u)
    args = {"sel_a": ids(core.indices), "sel_b": ids(lid.indices)}

    for mass_weighted in (True, False):
        centre = (lambda g: g.center_of_mass()) if mass_weighted else (lambda g: g.center_of_geometry())
        want = per_frame(u, lambda: np.linalg.norm(centre(lid) - centre(core)))
        got = run_plan("dcd", dcd, "distance", {**args, "mass_weighted": mass_weighted}, sys_, chunk=7)
        np.testing.assert_allclose(got, want, rtol=1e-5)

    vec = run_plan("dcd", dcd, "distance_vector", {**args, "mass_weighted": True}, sys_)
    np.testing.assert_allclose(vec, per_frame(u, lambda: lid.center_of_mass() - core.center_of_mass()), atol=1e-3)

    for plan, fn in (("center_of_mass", core.center_of_mass), ("center_of_geometry", core.center_of_geometry)):
        got = run_plan("dcd", dcd, plan, {"selection": ids(core.indices)}, sys_, chunk=10)
        np.testing.assert_allclose(got, per_frame(u, fn), atol=1e-3)


def test_pairwise_and_pair_list_distances_with_and_without_pbc(cobrotoxin):
    u, trr = cobrotoxin
    a = u.select_atoms("resid 1-3 and name CA")
    b = u.select_atoms("resname SOL and name OW")[:200]
    sys_ = system_of(u)
    for pbc in (False, True):
        got = run_plan("trr", trr, "pairwise_distance", {"sel_a": ids(a.indices), "sel_b": ids(b.indices), "pbc": pbc},
                       sys_)
        want = per_frame(u, lambda: mdadist.distance_array(a.positions, b.positions,
                                                           box=u.dimensions if pbc else None).ravel())
        np.testing.assert_allclose(got, want, atol=2e-3)

    md = pytest.importorskip("mdtraj")
    pairs = np.array([[a.indices[0], b.indices[k]] for k in range(0, 200, 7)])
    t = md.load(str(trr), top=str(mdanalysis_data("cobrotoxin.pdb")))
    got = run_plan("trr", trr, "pair_list_distance", {"pairs": pairs.tolist(), "pbc": True}, sys_)
    np.testing.assert_allclose(got, 10 * md.compute_distances(t, pairs, periodic=True), atol=2e-3)


def test_pbc_needs_a_box_in_every_frame(adk):
    u, path = adk
    with pytest.raises(ToolError, match="^mismatch: orthorhombic box required for PBC$"):
        run_plan("dcd", path, "distance", {"sel_a": [0], "sel_b": [1], "pbc": True}, system_of(u))


def test_pbc_takes_the_shortest_images_of_a_gromacs_dodecahedron_as_mdanalysis_does(dodecahedron):
    # Atom pairs across the solvated protein, periodic: MDAnalysis's distances and angles with the
    # cell's box, where the per-axis wrap of the cell's diagonal reads otherwise for some pairs.
    u, xtc = dodecahedron
    sys_ = system_of(u)
    rng = np.random.default_rng(2)
    pairs = rng.choice(len(u.atoms), (12, 3), replace=False)
    first = u.trajectory.ts
    cell = first.triclinic_dimensions.astype(np.float64)
    per_axis_differs = 0
    for a, b, c in pairs:
        got = run_plan("xtc", xtc, "distance", {"sel_a": [int(a)], "sel_b": [int(b)], "pbc": True}, sys_)
        want = per_frame(u, lambda: mdadist.calc_bonds(u.atoms[[a]].positions, u.atoms[[b]].positions,
                                                       box=u.dimensions))
        np.testing.assert_allclose(got, want.ravel(), atol=2e-3)
        angle = run_plan("xtc", xtc, "angle", {"sel_a": [int(a)], "sel_b": [int(b)], "sel_c": [int(c)], "pbc": True},
                         sys_)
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
    sys_ = system_of(u)
    ca = u.select_atoms("name CA").indices
    quads = [ca[i:i + 4] for i in (3, 50, 120, 200)]
    for quad in quads:
        angle = run_plan("dcd", dcd, "angle", {"sel_a": [int(quad[0])], "sel_b": [int(quad[1])],
                                               "sel_c": [int(quad[2])]}, sys_)
        np.testing.assert_allclose(angle, np.degrees(md.compute_angles(t, [quad[:3]])[:, 0]), atol=2e-3)
        rad = run_plan("dcd", dcd, "angle", {"sel_a": [int(quad[0])], "sel_b": [int(quad[1])],
                                             "sel_c": [int(quad[2])], "degrees": False}, sys_)
        np.testing.assert_allclose(rad, md.compute_angles(t, [quad[:3]])[:, 0], atol=5e-5)

        args = {f"sel_{k}": [int(i)] for k, i in zip("abcd", quad)}
        dih = run_plan("dcd", dcd, "dihedral", args, sys_)
        np.testing.assert_allclose(dih, np.degrees(md.compute_dihedrals(t, [quad])[:, 0]), atol=2e-3)
        want = per_frame(u, lambda: np.degrees(mdadist.calc_dihedrals(*(u.atoms[[i]].positions for i in quad))))
        np.testing.assert_allclose(dih, want.ravel(), atol=2e-3)
        dih360 = run_plan("dcd", dcd, "dihedral", {**args, "range360": True}, sys_)
        np.testing.assert_allclose(dih360, np.where(dih < 0, dih + 360, dih), atol=1e-4)

    # Dihedral of residue centres of mass (no peer computes it in one call).
    res = [u.select_atoms(f"resid {r}") for r in (10, 11, 12, 13)]
    dih = run_plan("dcd", dcd, "dihedral", {**{f"sel_{k}": ids(g.indices) for k, g in zip("abcd", res)},
                                            "mass_weighted": True}, sys_)
    want = per_frame(u, lambda: np.degrees(mdadist.calc_dihedrals(*(g.center_of_mass() for g in res))))
    np.testing.assert_allclose(dih, want, atol=5e-3)


def test_superposition_matches_mdanalysis_align_and_mdtraj_superpose(adk):
    from MDAnalysis.analysis import align

    md = pytest.importorskip("mdtraj")
    u, dcd = adk
    ca = u.select_atoms("name CA")
    u.trajectory[0]
    sys_ = system_of(u, reference=True)

    # Unweighted fit onto frame 0: MDTraj's superpose.
    t = md.load_dcd(str(dcd), top=md.load_psf(str(mdanalysis_data("adk.psf"))))
    t.superpose(t, 0, atom_indices=ca.indices)
    out = run_plan("dcd", dcd, "superpose_trajectory", {"selection": ids(ca.indices), "reference": "frame0"}, sys_,
                   chunk=16)
    assert out["n_frames"] == 98 and out["n_atoms"] == u.atoms.n_atoms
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
    out = run_plan("dcd", dcd, "superpose_trajectory", {"selection": ids(ca.indices), "mass": True}, sys_)
    np.testing.assert_allclose(out["coords"], want, atol=2e-3)

    # The transforms themselves: R p + t reproduces the moved coordinates.
    rec = run_plan("dcd", dcd, "align", {"selection": ids(ca.indices), "mass": True}, sys_)
    assert rec.shape == (98, 12)
    u.trajectory[40]
    moved = u.atoms.positions @ rec[40, :9].reshape(3, 3).T + rec[40, 9:]
    np.testing.assert_allclose(moved, want[40], atol=2e-3)


def test_superposition_over_frame_indices_takes_the_first_listed_frame_as_reference(adk):
    u, dcd = adk
    ca = u.select_atoms("name CA")
    rec = run_plan("dcd", dcd, "align", {"selection": ids(ca.indices), "reference": "frame0"}, system_of(u),
                   frames=[5, 2, 5])
    np.testing.assert_allclose(rec[0], [1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0], atol=1e-4)
    np.testing.assert_allclose(rec[2], rec[0], atol=1e-6)
    assert not np.allclose(rec[1, :9], rec[0, :9], atol=1e-4)


def test_imaging_matches_mdanalysis_wrap_and_round_trips_through_our_writer(dodecahedron, cobrotoxin, tmp_path):
    for (u, path, fmt, out_fmt) in ((*dodecahedron, "xtc", "xtc"), (*cobrotoxin, "trr", "xtc")):
        sel = u.atoms[::2]
        out_path = tmp_path / f"imaged.{out_fmt}"
        out = run_plan(fmt, path, "image_trajectory", {"selection": ids(sel.indices)}, system_of(u),
                       write={"format": out_path.suffix[1:], "path": out_path})
        want = []
        for ts in u.trajectory:
            pos = u.atoms.positions.copy()
            pos[sel.indices] = mdadist.apply_PBC(pos[sel.indices], ts.dimensions)
            want.append(pos)
        want = np.array(want)
        np.testing.assert_allclose(out["coords"], want, atol=2e-3)
        assert len(out["box"]) == len(u.trajectory)

        back = mda.Universe(u.filename, str(out_path))
        assert len(back.trajectory) == len(u.trajectory)
        tol = 6e-3  # XTC stores 0.001 nm
        for k, ts in enumerate(back.trajectory):
            np.testing.assert_allclose(ts.positions, out["coords"][k], atol=tol)
            np.testing.assert_allclose(ts.dimensions, u.trajectory[k].dimensions, atol=2e-3)


def test_imaging_needs_a_box(adk):
    u, dcd = adk
    with pytest.raises(ToolError, match="^mismatch: image requires box vectors$"):
        run_plan("dcd", dcd, "image_trajectory", {"selection": [0]}, system_of(u))


def test_principal_axes_match_mdanalysis(adk):
    u, dcd = adk
    ca = u.select_atoms("name CA")
    sys_ = system_of(u)
    rec = run_plan("dcd", dcd, "principal_axes", {"selection": ids(ca.indices)}, sys_, chunk=9)
    aligned = run_plan("dcd", dcd, "align_principal_axis", {"selection": ids(ca.indices), "mass": True}, sys_)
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
    sys_ = system_of(u)
    want = rms.RMSF(ca).run().results.rmsf
    for plan in ("rmsf", "atomic_fluct"):
        np.testing.assert_allclose(run_plan("dcd", dcd, plan, {"selection": ids(ca.indices)}, sys_, chunk=13), want,
                                   rtol=1e-4, atol=1e-4)
    b = run_plan("dcd", dcd, "bfactors", {"selection": ids(ca.indices)}, sys_)
    np.testing.assert_allclose(b, 8 * np.pi**2 / 3 * want**2, rtol=1e-3, atol=1e-3)

    xyz = np.array([ca.positions.astype(np.float64) for _ in u.trajectory])
    d = xyz - xyz.mean(axis=0)
    adp = run_plan("dcd", dcd, "atomic_adp", {"selection": ids(ca.indices)}, sys_)
    want_adp = np.stack([(d[..., i] * d[..., j]).mean(axis=0) for i, j in ((0, 0), (1, 1), (2, 2), (0, 1), (0, 2), (1, 2))],
                        axis=1)
    np.testing.assert_allclose(adp, want_adp, atol=2e-3)


def test_averaged_structures_match_mdanalysis_average_structure(adk):
    from MDAnalysis.analysis import align

    u, dcd = adk
    ca = u.select_atoms("name CA")
    sys_ = system_of(u)
    # MDAnalysis fits before averaging; a fit onto a frame that is itself averages to the same
    # structure only with no motion, so compare with the plain mean and the fitted-mean shape.
    mean = run_plan("dcd", dcd, "mean_structure", {"selection": ids(ca.indices)}, sys_, chunk=11)
    xyz = np.array([ca.positions.astype(np.float64) for _ in u.trajectory])
    np.testing.assert_allclose(mean.reshape(-1, 3), xyz.mean(axis=0), atol=1e-3)

    traj = run_plan("dcd", dcd, "running_average_trajectory", {"selection": ids(ca.indices), "window": 5}, sys_,
                    frames=[3, 1, 4, 1, 5, 9, 2, 6])
    seq = xyz[[3, 1, 4, 1, 5, 9, 2, 6]]
    want = np.array([seq[max(0, i - 4):i + 1].mean(axis=0) for i in range(len(seq))])
    np.testing.assert_allclose(traj["coords"], want, atol=1e-3)
    assert traj["n_atoms"] == ca.n_atoms and traj["box"] == [None] * 8

    avg = align.AverageStructure(u, u, select="name CA", ref_frame=0).run()
    fitted = run_plan("dcd", dcd, "superpose_trajectory", {"selection": ids(ca.indices), "reference": "frame0"}, sys_)
    np.testing.assert_allclose(fitted["coords"][:, ca.indices].mean(axis=0),
                               avg.results.universe.atoms.positions, atol=2e-3)


def test_centring_and_transforms_match_mdanalysis_transformations(cobrotoxin):
    from MDAnalysis import transformations as trans

    u, trr = cobrotoxin
    protein = u.select_atoms("protein")
    sys_ = system_of(u)
    out = run_plan("trr", trr, "center_trajectory_output", {"selection": ids(protein.indices), "mass_weighted": True},
                   sys_, frames=[2, 0])
    moved = mda.Universe(str(mdanalysis_data("cobrotoxin.pdb")), str(trr))
    moved.trajectory.add_transformations(trans.center_in_box(moved.select_atoms("protein"), center="mass"))
    for k, f in enumerate([2, 0]):
        moved.trajectory[f]
        np.testing.assert_allclose(out["coords"][k], moved.atoms.positions, atol=2e-3)
    np.testing.assert_allclose(out["time_ps"], [u.trajectory[2].time, u.trajectory[0].time])

    rot = np.array([[0.0, -1.0, 0.0], [1.0, 0.0, 0.0], [0.0, 0.0, 1.0]])
    out = run_plan("trr", trr, "transform_trajectory", {"rotation": rot.ravel().tolist(), "translation": [1, 2, 3]},
                   sys_)
    rotated = mda.Universe(str(mdanalysis_data("cobrotoxin.pdb")), str(trr))
    rotated.trajectory.add_transformations(trans.rotate.rotateby(90, [0, 0, 1], point=[0, 0, 0]),
                                           trans.translate([1, 2, 3]))
    for k, _ in enumerate(rotated.trajectory):
        np.testing.assert_allclose(out["coords"][k], rotated.atoms.positions, atol=2e-3)

    with pytest.raises(ToolError, match="^invalid: point required for mode=point$"):
        run_plan("trr", trr, "center_trajectory_output", {"selection": [0], "mode": "POINT"}, sys_)
    with pytest.raises(ToolError, match="^invalid: mode must be one of: 'box', 'origin', 'point'$"):
        run_plan("trr", trr, "center_trajectory_output", {"selection": [0], "mode": " box"}, sys_)


def test_backbone_dihedral_lists_match_mdtraj(adk):
    md = pytest.importorskip("mdtraj")
    u, dcd = adk
    t = md.load_dcd(str(dcd), top=md.load_psf(str(mdanalysis_data("adk.psf"))))
    phi_idx, phi = md.compute_phi(t)
    psi_idx, psi = md.compute_psi(t)
    quads = np.concatenate([phi_idx, psi_idx])
    sys_ = system_of(u)
    got = run_plan("dcd", dcd, "multi_dihedral", {"defs": [[[int(i)] for i in q] for q in quads]}, sys_, chunk=17)
    np.testing.assert_allclose(got, np.degrees(np.concatenate([phi, psi], axis=1)), atol=2e-3)

    angles = md.compute_angles(t, quads[:40, :3])
    got = run_plan("dcd", dcd, "multi_angle", {"defs": [[[int(i)] for i in q[:3]] for q in quads[:40]],
                                               "degrees": False}, sys_, frames=[4, 0, 9])
    np.testing.assert_allclose(got, angles[[4, 0, 9]], atol=5e-5)

    rms = run_plan("dcd", dcd, "dihedral_rms", {"defs": [[[int(i)] for i in q] for q in phi_idx],
                                                "reference": "frame0"}, sys_)
    diff = (np.degrees(phi - phi[0]) + 180.0) % 360.0 - 180.0
    np.testing.assert_allclose(rms, np.sqrt((diff**2).mean(axis=1)), atol=2e-2)


def test_per_atom_distances_to_a_point_and_to_the_reference(cobrotoxin):
    u, trr = cobrotoxin
    ow = u.select_atoms("name OW")[:300]
    u.trajectory[0]
    sys_ = system_of(u, reference=True)
    point = [1.0, 50.0, -3.0]
    got = run_plan("trr", trr, "distance_to_point", {"selection": ids(ow.indices), "point": point, "pbc": True}, sys_)
    want = per_frame(u, lambda: mdadist.distance_array(np.array([point], dtype=np.float32), ow.positions,
                                                       box=u.dimensions)[0])
    np.testing.assert_allclose(got, want, atol=2e-3)
    ref = u.trajectory[0].positions[ow.indices].copy()
    got = run_plan("trr", trr, "distance_to_reference", {"selection": ids(ow.indices)}, sys_)
    want = per_frame(u, lambda: np.linalg.norm(ow.positions - ref, axis=1))
    np.testing.assert_allclose(got, want, atol=2e-3)
    assert np.all(got[0] == 0)


def test_native_contacts_match_mdanalysis_radius_cut(adk):
    from MDAnalysis.analysis import contacts

    u, dcd = adk
    a = u.select_atoms("name CA and resid 1-60")
    b = u.select_atoms("name CA and resid 61-214")
    u.trajectory[0]
    sys_ = system_of(u, reference=True)
    want = contacts.Contacts(u, select=(a, b), refgroup=(a, b), method="radius_cut", radius=8.0).run()
    for reference in ("frame0", "topology"):
        got = run_plan("dcd", dcd, "native_contacts", {"sel_a": ids(a.indices), "sel_b": ids(b.indices),
                                                       "cutoff": 8.0, "reference": reference}, sys_, chunk=20)
        np.testing.assert_allclose(got, want.results.timeseries[:, 1], atol=1e-6)
    assert got[0] == 1.0


def test_neighbour_searches_match_mdanalysis(cobrotoxin, adk):
    from MDAnalysis.analysis import psa

    u, trr = cobrotoxin
    protein = u.select_atoms("protein and not name H*")
    water = u.select_atoms("name OW")
    sys_ = system_of(u)
    args = {"sel_a": ids(protein.indices), "sel_b": ids(water.indices), "pbc": True}
    got = run_plan("trr", trr, "mindist", args, sys_)
    want = per_frame(u, lambda: mdadist.distance_array(protein.positions, water.positions, box=u.dimensions).min())
    np.testing.assert_allclose(got, want, atol=2e-3)

    got = run_plan("trr", trr, "search_neighbors", {"target": ids(protein.indices), "probe": ids(water.indices),
                                                    "cutoff": 3.5, "pbc": True}, sys_)
    want = per_frame(u, lambda: u.select_atoms("name OW and around 3.5 (protein and not name H*)", periodic=True).n_atoms)
    np.testing.assert_array_equal(got, want)

    point = [10.0, 60.0, 20.0]
    got = run_plan("trr", trr, "closest_atom", {"selection": ids(water.indices), "point": point, "pbc": True}, sys_)
    want = per_frame(u, lambda: water.indices[np.argmin(mdadist.distance_array(np.array([point], np.float32),
                                                                               water.positions, box=u.dimensions))])
    np.testing.assert_array_equal(got, want)

    u2, dcd = adk
    a = u2.select_atoms("name CA and resid 1-100")
    b = u2.select_atoms("name CA and resid 101-214")
    got = run_plan("dcd", dcd, "hausdorff", {"sel_a": ids(a.indices), "sel_b": ids(b.indices)}, system_of(u2))
    want = per_frame(u2, lambda: psa.hausdorff(a.positions, b.positions))
    np.testing.assert_allclose(got, want, atol=2e-3)


def test_per_residue_rmsd_matches_mdanalysis_alignment(adk):
    from MDAnalysis.analysis import align

    u, dcd = adk
    bb = u.select_atoms("backbone and resid 1-40")
    u.trajectory[0]
    sys_ = {**system_of(u, reference=True), "resids": [int(r) for r in u.atoms.resids]}
    got = run_plan("dcd", dcd, "rmsd_per_res", {"selection": ids(bb.indices)}, sys_, chunk=30)
    assert got.shape == (98, 40)

    ref = bb.positions.copy()
    mobile = mda.Universe(str(mdanalysis_data("adk.psf")), str(dcd), in_memory=True)
    align.AlignTraj(mobile, u, select="backbone and resid 1-40", in_memory=True).run()
    xyz = mobile.trajectory.coordinate_array[:, bb.indices]
    sq = ((xyz - ref) ** 2).sum(axis=2)
    want = np.stack([np.sqrt(sq[:, bb.resids == r].mean(axis=1)) for r in range(1, 41)], axis=1)
    np.testing.assert_allclose(got, want, atol=2e-3)

    plain = run_plan("dcd", dcd, "rmsd_per_res", {"selection": ids(bb.indices), "align": False,
                                                  "reference": "frame0"}, sys_, frames=[7, 3])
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
    got = run_plan("dcd", dcd, "drid", {"selection": ids(ca.indices)}, system_of(u), chunk=25)
    np.testing.assert_allclose(got, md.compute_drid(t, atom_indices=ca.indices) / 10.0, rtol=1e-4, atol=1e-5)


def test_stripping_and_atom_mapping(cobrotoxin, tmp_path):
    u, trr = cobrotoxin
    protein = u.select_atoms("protein")
    sys_ = system_of(u)
    out_path = tmp_path / "protein.xtc"
    out = run_plan("trr", trr, "strip_trajectory", {"selection": ids(protein.indices)}, sys_, frames=[2, 1],
                   write={"format": "xtc", "path": out_path})
    assert out["n_atoms"] == protein.n_atoms and out["n_frames"] == 2
    back = mda.Universe(str(out_path))
    for k, f in enumerate([2, 1]):
        u.trajectory[f]
        np.testing.assert_allclose(out["coords"][k], protein.positions, atol=1e-5)
        back.trajectory[k]
        np.testing.assert_allclose(back.atoms.positions, protein.positions, atol=6e-3)
        np.testing.assert_allclose(back.trajectory.ts.time, u.trajectory.ts.time, atol=1e-3)

    ca = u.select_atoms("name CA")
    ow = u.select_atoms("name OW")[:500]
    got = run_plan("trr", trr, "atom_map", {"sel_a": ids(ca.indices), "sel_b": ids(ow.indices), "pbc": True}, sys_)
    want = per_frame(u, lambda: ow.indices[np.argmin(mdadist.distance_array(ca.positions, ow.positions,
                                                                            box=u.dimensions), axis=1)])
    np.testing.assert_array_equal(got, want)


def test_closest_solvent_matches_mdanalysis_distances(cobrotoxin):
    u, trr = cobrotoxin
    target = u.select_atoms("resid 10 and not name H*")
    ow = u.select_atoms("name OW")
    sys_ = system_of(u)
    args = {"target": ids(target.indices), "probe": ids(ow.indices), "n": 12, "pbc": True}
    got = run_plan("trr", trr, "closest", args, sys_)
    coords = run_plan("trr", trr, "closest_coords", args, sys_, frames=[1])
    for k, _ in enumerate(u.trajectory):
        score = mdadist.distance_array(target.positions, ow.positions, box=u.dimensions).min(axis=0)
        order = np.argsort(score, kind="stable")[:12]
        np.testing.assert_array_equal(got[k], ow.indices[order])
        if k == 1:
            np.testing.assert_allclose(coords["coords"][0], ow.positions[order], atol=1e-5)


def test_crystal_symmetry_matches_gemmi_and_cells_match_mdanalysis(cobrotoxin, dodecahedron):
    gemmi = pytest.importorskip("gemmi")
    u, trr = cobrotoxin
    motif = u.select_atoms("resid 5 and not name H*")
    sys_ = system_of(u)
    a = float(u.dimensions[0])
    cell = gemmi.UnitCell(a, a, a, 90, 90, 90)
    sg = gemmi.SpaceGroup("P 21 21 21")
    ops = []
    for op in sg.operations():
        rot = np.array(op.rot, dtype=float) / op.DEN
        tran = np.array(op.tran, dtype=float) / op.DEN * a  # cubic cell: Cartesian = fractional x a
        ops.append(np.hstack([rot, tran[:, None]]).ravel().tolist())
    got = run_plan("trr", trr, "xtal_symm", {"selection": ids(motif.indices), "symmetry_ops": ops}, sys_)
    got = got.reshape(len(u.trajectory), len(ops), motif.n_atoms, 3)
    for k, _ in enumerate(u.trajectory):
        for j, op in enumerate(sg.operations()):
            want = [cell.orthogonalize(gemmi.Fractional(*op.apply_to_xyz(cell.fractionalize(gemmi.Position(*p)).tolist())))
                    for p in motif.positions.astype(float)]
            np.testing.assert_allclose(got[k, j], [[w.x, w.y, w.z] for w in want], atol=2e-3)

    rep = run_plan("trr", trr, "xtal_symm", {"selection": ids(motif.indices), "repeats": [2, 1, 2]}, sys_)
    rep = rep.reshape(len(u.trajectory), 4, motif.n_atoms, 3)
    u.trajectory[0]
    for n, (i, kk) in enumerate([(0, 0), (0, 1), (1, 0), (1, 1)]):
        np.testing.assert_allclose(rep[0, n], motif.positions + np.array([i * a, 0, kk * a]), atol=1e-3)

    ud, xtc = dodecahedron
    vol = run_plan("xtc", xtc, "volume", {}, system_of(ud))
    np.testing.assert_allclose(vol, [ts.volume for ts in ud.trajectory], rtol=1e-5)
    with pytest.raises(ToolError, match="^invalid: 4x4 symmetry op must be affine with last row"):
        run_plan("trr", trr, "xtal_symm", {"selection": [0], "symmetry_ops": [[1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0,
                                                                             0, 0, 0, 1.01]]}, sys_)
