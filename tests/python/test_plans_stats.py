"""RMSD, gyration and shape plan classes against MDAnalysis and MDTraj on MDAnalysisTests files,
and the plan-class pattern (argument conversion, option checks, frame subsets, reruns)."""

from __future__ import annotations

import warnings

import numpy as np
import pytest

import quor_py
from trajtool import mdanalysis_data

mda = pytest.importorskip("MDAnalysis")
warnings.filterwarnings("ignore", category=DeprecationWarning)
warnings.filterwarnings("ignore", category=UserWarning)

from MDAnalysis.analysis import rms  # noqa: E402

DEVICES = ["cpu", "auto"]  # "auto" falls back to the CPU on machines without a CUDA driver


@pytest.fixture(scope="module")
def adk():
    """Adenylate kinase in vacuum: CHARMM PSF and DCD (98 frames), as MDAnalysis and quor_py read it."""
    psf, dcd = str(mdanalysis_data("adk.psf")), str(mdanalysis_data("adk_dims.dcd"))
    u = mda.Universe(psf, dcd)
    # The PSF's atoms as MDAnalysis reads them; the system carries no reference coordinates.
    a = u.atoms
    system = quor_py.PySystem.from_arrays({"name": list(a.names), "resname": list(a.resnames),
                                           "resid": [int(r) for r in a.resids], "mass": [float(m) for m in a.masses],
                                           "chain": list(a.segids)})
    return u, system, dcd


@pytest.fixture(scope="module")
def adk_water():
    """Adenylate kinase in water: GRO and XTC written by GROMACS (10 frames)."""
    gro, xtc = str(mdanalysis_data("adk_oplsaa.gro")), str(mdanalysis_data("adk_oplsaa.xtc"))
    return gro, xtc, quor_py.PySystem.from_file(gro)


def run(plan, system, path, **kw):
    traj = quor_py.open_trajectory_auto(path, system)
    return plan.run(traj, system, **kw)


# ---- Peers -----------------------------------------------------------------------------------------

@pytest.mark.parametrize("device", DEVICES)
def test_rmsd_matches_mdanalysis(adk, device):
    u, system, dcd = adk
    ca = system.select("name CA")
    want = rms.RMSD(u, select="name CA", ref_frame=0).run().results.rmsd[:, 2]
    got = run(quor_py.PyRmsdPlan(ca, reference="frame0"), system, dcd, device=device)
    assert got.dtype == np.float32 and got.shape == want.shape
    np.testing.assert_allclose(got, want, atol=2e-4, rtol=1e-4)
    # Without superposition: MDAnalysis's rmsd function on the raw positions.
    group = u.select_atoms("name CA")
    u.trajectory[0]
    ref = group.positions.copy()
    plain = [rms.rmsd(group.positions, ref, center=False, superposition=False) for _ in u.trajectory]
    got = run(quor_py.PyRmsdPlan(ca, reference="frame0", align=False), system, dcd, device=device)
    np.testing.assert_allclose(got, plain, atol=2e-4, rtol=1e-4)


def test_rmsd_and_pairwise_match_mdtraj(adk_water):
    md = pytest.importorskip("mdtraj")
    gro, xtc, system = adk_water
    t = md.load(xtc, top=gro)
    ca_md = t.topology.select("name CA")
    ca = system.select("name CA")
    want = 10.0 * md.rmsd(t, t, 0, atom_indices=ca_md)
    np.testing.assert_allclose(run(quor_py.PyRmsdPlan(ca, reference="frame0"), system, xtc), want, atol=2e-4)
    # Against the topology's coordinates (the GRO file, MDTraj's reference structure).
    ref = md.load(gro)
    want_topo = 10.0 * md.rmsd(t, ref, 0, atom_indices=ca_md)
    # Frame 0 lies within the files' rounding of the reference; MDTraj's single-precision centring
    # leaves about 0.01 Å there, so that frame is compared more loosely.
    got_topo = run(quor_py.PyRmsdPlan(ca), system, xtc)
    np.testing.assert_allclose(got_topo[1:], want_topo[1:], atol=2e-4)
    assert abs(got_topo[0] - want_topo[0]) < 1e-2
    # Without superposition: the plain RMSD of the raw coordinates.
    xyz = 10.0 * t.xyz[:, ca_md]
    plain = np.sqrt(((xyz - xyz[0]) ** 2).sum(axis=2).mean(axis=1))
    np.testing.assert_allclose(run(quor_py.PyRmsdPlan(ca, reference="frame0", align=False), system, xtc), plain,
                               atol=2e-4)

    pairwise = run(quor_py.PyPairwiseRmsdPlan(ca), system, xtc)
    want_pairs = np.stack([10.0 * md.rmsd(t, t, i, atom_indices=ca_md) for i in range(t.n_frames)])
    np.fill_diagonal(want_pairs, 0.0)  # MDTraj's single-precision self-RMSD is about 0.01 Å, not 0
    assert pairwise.shape == (10, 10)
    np.testing.assert_allclose(pairwise, want_pairs, atol=3e-4)
    np.testing.assert_array_equal(pairwise, pairwise.T)
    assert not np.diag(pairwise).any()
    nofit = run(quor_py.PyPairwiseRmsdPlan(ca, metric="nofit"), system, xtc)
    np.testing.assert_allclose(nofit[0], plain, atol=2e-4)


def test_pairwise_rmsd_of_every_frame_pair_matches_mdanalysis_in_double_precision(adk):
    # Every pair of the 98 DCD frames, for the 214 CA atoms (not a multiple of four) and for the
    # 3,341 atoms of the protein (several cache tiles of frames), against MDAnalysis's
    # double-precision fit of each pair.
    u, system, dcd = adk
    for text in ("name CA", "all"):
        group = u.select_atoms(text)
        x = np.array([group.positions.astype(np.float64) for _ in u.trajectory])
        got = run(quor_py.PyPairwiseRmsdPlan(system.select(text)), system, dcd)
        rows = range(len(x)) if text == "name CA" else [0, 31, 97]
        for i in rows:
            want = [0.0 if i == j else rms.rmsd(x[i], x[j], center=True, superposition=True) for j in range(len(x))]
            np.testing.assert_allclose(got[i], want, rtol=2e-6, atol=2e-6)
        np.testing.assert_array_equal(got, got.T)


def test_distance_rmsd_of_pair_distances(adk_water):
    gro, xtc, system = adk_water
    ca = system.select("name CA")
    u = mda.Universe(gro, xtc)
    sel = u.select_atoms("name CA")
    iu = np.triu_indices(len(sel), 1)
    d0 = None
    want = []
    for _ in u.trajectory:
        p = sel.positions.astype(np.float64)
        d = np.linalg.norm(p[:, None] - p[None, :], axis=2)[iu]
        d0 = d if d0 is None else d0
        want.append(np.sqrt(((d - d0) ** 2).mean()))
    got = run(quor_py.PyDistanceRmsdPlan(ca, reference="frame0"), system, xtc)
    np.testing.assert_allclose(got, want, atol=2e-4)
    dme = run(quor_py.PyPairwiseRmsdPlan(ca, metric="dme"), system, xtc)
    np.testing.assert_allclose(dme[0], want, atol=2e-4)


@pytest.mark.parametrize("device", DEVICES)
def test_gyration_and_shape_match_mdanalysis(adk, device):
    u, system, dcd = adk
    protein = system.select("protein")
    group = u.select_atoms("protein")
    rg_w, asph, shape = [], [], []
    for _ in u.trajectory:
        rg_w.append(group.radius_of_gyration())
        asph.append(group.asphericity())
        shape.append(group.shape_parameter())
    got_rg = run(quor_py.PyRgPlan(protein, mass_weighted=True), system, dcd, device=device)
    np.testing.assert_allclose(got_rg, rg_w, rtol=1e-4)
    unweighted = [run(quor_py.PyRgPlan(protein, **kw), system, dcd, device=device)
                  for kw in ({}, {"mass_weighted": None}, {"mass_weighted": False})]
    np.testing.assert_array_equal(unweighted[0], unweighted[1])
    np.testing.assert_array_equal(unweighted[0], unweighted[2])
    assert np.abs(unweighted[0] - got_rg).max() > 1e-3
    radgyr = run(quor_py.PyRadgyrPlan(protein), system, dcd, device=device)  # mass-weighted by default
    assert radgyr.shape == (98, 1)
    np.testing.assert_allclose(radgyr[:, 0], rg_w, rtol=1e-5)

    d = run(quor_py.PyShapeDescriptorsPlan(protein, mass_weighted=True), system, dcd, device=device)
    assert d.shape == (98, 7)
    np.testing.assert_allclose(d[:, 0], rg_w, rtol=1e-5)
    lam = d[:, 1:4].astype(np.float64)
    assert (np.diff(lam, axis=1) >= 0).all()
    np.testing.assert_allclose(lam.sum(axis=1), d[:, 0].astype(np.float64) ** 2, rtol=1e-5)
    # MDAnalysis's asphericity is the relative shape anisotropy; its shape parameter comes from
    # the same principal moments.
    np.testing.assert_allclose(d[:, 6], asph, rtol=1e-4, atol=1e-6)
    dev = lam - lam.mean(axis=1, keepdims=True)
    np.testing.assert_allclose(27.0 * dev.prod(axis=1) / lam.sum(axis=1) ** 3, shape, rtol=1e-3, atol=1e-6)
    np.testing.assert_allclose(d[:, 4], lam[:, 2] - 0.5 * (lam[:, 0] + lam[:, 1]), rtol=1e-5)


def test_gyration_matches_mdtraj(adk_water):
    md = pytest.importorskip("mdtraj")
    gro, xtc, system = adk_water
    t = md.load(xtc, top=gro)
    idx = t.topology.select("protein")
    sub = t.atom_slice(idx)
    protein = system.select("protein")
    np.testing.assert_allclose(run(quor_py.PyRgPlan(protein), system, xtc), 10.0 * md.compute_rg(sub), rtol=1e-5)
    tensor = run(quor_py.PyRadgyrTensorPlan(protein), system, xtc)
    want = 100.0 * md.compute_gyration_tensor(sub)
    assert tensor.shape == (10, 7)
    comps = [(0, 0), (1, 1), (2, 2), (0, 1), (0, 2), (1, 2)]
    for col, (a, b) in enumerate(comps, start=1):
        np.testing.assert_allclose(tensor[:, col], want[:, a, b], rtol=1e-4, atol=1e-3)
    full = run(quor_py.PyRadgyrPlan(protein, mass_weighted=False, include_max=True, include_axes=True,
                                    include_tensor=True), system, xtc)
    assert full.shape == (10, 11)
    np.testing.assert_allclose(full[:, 5:], tensor[:, 1:], rtol=1e-6)
    xyz = 10.0 * sub.xyz.astype(np.float64)
    dist = np.linalg.norm(xyz - xyz.mean(axis=1, keepdims=True), axis=2)
    np.testing.assert_allclose(full[:, 1], dist.max(axis=1), rtol=1e-5)


# ---- Plan-class behaviour ---------------------------------------------------------------------------

def test_symmetry_groups_through_python(adk):
    _, system, dcd = adk
    ca = system.select("name CA")
    plain = run(quor_py.PyRmsdPlan(ca, reference="frame0"), system, dcd)
    same = run(quor_py.PySymmRmsdPlan(ca, reference="frame0", max_permutations=0), system, dcd)
    np.testing.assert_array_equal(plain, same)
    symm = run(quor_py.PySymmRmsdPlan(ca, reference="frame0", symmetry_groups=[[0, 1], (5, 4, 6)]), system, dcd,
               frame_indices=range(5))
    assert symm.shape == (5,) and (symm <= plain[:5] + 1e-6).all()

    for groups, limit, message in [([[0, 1], [1, 2]], 4096, "position 1 appears in more than one group"),
                                   ([[0, 1, 2, 3]], 6, "requires 24 permutations, exceeds max_permutations=6"),
                                   ([[0, 1]], 0, "max_permutations must be positive"),
                                   ([[0, 100000]], 4096, "position 100000 out of selection range")]:
        with pytest.raises(RuntimeError, match=message):
            quor_py.PySymmRmsdPlan(ca, symmetry_groups=groups, max_permutations=limit)
    with pytest.raises(TypeError):
        quor_py.PySymmRmsdPlan(ca, symmetry_groups="01")
    with pytest.raises(TypeError):
        quor_py.PySymmRmsdPlan(ca, symmetry_groups=["01"])


def test_constructor_conversion_and_option_checks(adk):
    _, system, _ = adk
    ca = system.select("name CA")
    for bad in ("Frame0", " topology", "first"):
        with pytest.raises(RuntimeError, match="^reference must be 'topology' or 'frame0'$"):
            quor_py.PyRmsdPlan(ca, reference=bad)
    with pytest.raises(TypeError):  # conversion comes before the option check
        quor_py.PyRmsdPlan(ca, reference="first", align=1)
    with pytest.raises(TypeError):
        quor_py.PyRmsdPlan(ca, reference=None)
    with pytest.raises(TypeError):
        quor_py.PyRmsdPlan("name CA")
    with pytest.raises(RuntimeError, match="^metric must be 'rms', 'nofit', or 'dme'$"):
        quor_py.PyPairwiseRmsdPlan(ca, metric="RMS")
    with pytest.raises(RuntimeError, match="^pbc must be 'orthorhombic' or 'none'$"):
        quor_py.PyDistanceRmsdPlan(ca, pbc="triclinic")
    with pytest.raises(RuntimeError, match="^reference must be"):  # the reference is checked first
        quor_py.PyDistanceRmsdPlan(ca, reference="x", pbc="triclinic")
    with pytest.raises(TypeError):
        quor_py.PyRadgyrPlan(ca, include_max=0)
    with pytest.raises(OverflowError):
        quor_py.PySymmRmsdPlan(ca, max_permutations=-1)
    assert quor_py.PyRadgyrPlan(ca, mass_weighted=np.bool_(False)) is not None
    with pytest.raises(TypeError):
        class Derived(quor_py.PyRmsdPlan):  # final types
            pass
    assert not hasattr(quor_py.PyRgPlan(ca), "__dict__")


def test_run_arguments_frame_subsets_and_reruns(adk_water):
    gro, xtc, system = adk_water
    ca = system.select("name CA")
    plan = quor_py.PyRmsdPlan(ca)
    traj = quor_py.open_trajectory_auto(xtc, system)
    full = plan.run(traj, system, chunk_frames=64)
    assert full.shape == (10,)
    assert plan.run(traj, system, chunk_frames=64).shape == (0,)  # the trajectory was read to its end
    traj.reset()
    np.testing.assert_array_equal(plan.run(traj, system, chunk_frames=0), full)

    for frames, want in [([-1], full[[9]]), ([3, 1, 3], full[[3, 1, 3]]), ((0, 1), full[:2]),
                         (np.array([2, 5], dtype=np.int64), full[[2, 5]]), ([], full[:0]), (range(0, 10, 4), full[::4])]:
        traj = quor_py.open_trajectory_auto(xtc, system)
        np.testing.assert_array_equal(plan.run(traj, system, frame_indices=frames), want)

    for frames, text in [([3, 42], "frame index 42 is out of range: the trajectory has 10 frames"),
                         ([-11], "frame index -11 is out of range: the trajectory has 10 frames")]:
        with pytest.raises(RuntimeError, match=text):
            plan.run(quor_py.open_trajectory_auto(xtc, system), system, frame_indices=frames)

    traj = quor_py.open_trajectory_auto(xtc, system)
    with pytest.raises(TypeError):
        plan.run(traj, system, frame_indices="0")
    with pytest.raises(TypeError):
        plan.run(traj, system, frame_indices={1, 2})
    with pytest.raises(OverflowError):
        plan.run(traj, system, chunk_frames=-1)
    with pytest.raises(TypeError):
        plan.run(traj, system, device=None)
    with pytest.raises(RuntimeError, match="unknown device spec"):
        plan.run(traj, system, device="tpu")
    with pytest.raises(TypeError):
        quor_py.PyDistanceRmsdPlan(ca, reference="frame0").run(traj, system, frame_indices=[0])

    pairs = quor_py.PyPairwiseRmsdPlan(ca)
    assert pairs.run(quor_py.open_trajectory_auto(xtc, system), system, frame_indices=[]).shape == (0, 0)


def test_engine_errors_reach_python(adk, adk_water):
    _, psf_system, dcd = adk
    gro, xtc, system = adk_water
    ca = system.select("name CA")
    pbc_topo = quor_py.PyDistanceRmsdPlan(ca, pbc="orthorhombic")
    with pytest.raises(RuntimeError, match="^mismatch: distance_rmsd with topology reference does not support PBC$"):
        run(pbc_topo, system, xtc)
    with pytest.raises(RuntimeError, match="^mismatch: no topology reference coords: the system holds no coordinates"):
        run(quor_py.PyRmsdPlan(psf_system.select("name CA")), psf_system, dcd)
    with pytest.raises(RuntimeError, match=r"trajectory atom count does not match system \(trajectory \d+ atoms, system \d+ atoms\)$"):
        run(quor_py.PyRmsdPlan(ca, reference="frame0"), system, dcd)
