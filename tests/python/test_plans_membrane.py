"""Lipid membrane plans against lipyphilic and MDAnalysis's LeafletFinder on the Martini DPPC/CHOL
bilayer of MDAnalysisTests (coarse-grained, one frame, orthorhombic box), with the same selections
and cut-offs. The plans run as the module's plan classes (mdaplans.py)."""

from __future__ import annotations

import numpy as np
import pytest

import quor_py
from mdaplans import PlanRun

mda = pytest.importorskip("MDAnalysis")
pytest.importorskip("MDAnalysisTests")
lipyphilic = pytest.importorskip("lipyphilic")

from MDAnalysisTests.datafiles import GRO_MEMPROT, TRIC, XTC_MEMPROT, Martini_membrane_gro  # noqa: E402
from lipyphilic import analysis as lpa  # noqa: E402
from lipyphilic.leaflets.assign_leaflets import AssignCurvedLeaflets, AssignLeaflets  # noqa: E402

pytestmark = pytest.mark.filterwarnings("ignore")

HEADS = "name GL1 GL2 ROH"
STEROL_MID = "resname CHOL and name ROH C1"


@pytest.fixture(scope="module")
def bilayer():
    return mda.Universe(Martini_membrane_gro)


def lipids(u, path=Martini_membrane_gro, fmt="gro") -> PlanRun:
    """Runs over `path` with the atoms of `u`: their residue numbers and unit masses."""
    return PlanRun.of(u, path, fmt, masses=False, resids=True)


def leaflet_arg(matrix) -> np.ndarray:
    return np.asarray(matrix, dtype=np.int8)


def peer(cls, *args, **kwargs):
    obj = cls(*args, **kwargs)
    obj.run()
    return obj


@pytest.mark.parametrize("bins", [1, 4])
def test_leaflets_match_assign_leaflets_and_leaflet_finder(bilayer, bins):
    from MDAnalysis.analysis.leaflet import LeafletFinder

    ref = peer(AssignLeaflets, bilayer, HEADS, midplane_sel=STEROL_MID, midplane_cutoff=12.0, n_bins=bins)
    run = lipids(bilayer)
    ours = run(quor_py.PyLipidLeafletPlan(run.select(HEADS), bins=bins, midplane_selection=run.select(STEROL_MID),
                                          midplane_cutoff=12.0))
    assert ours["kind"] == "leaflets"
    assert ours["residue_ids"] == [int(r) for r in bilayer.select_atoms(HEADS).residues.resids]
    np.testing.assert_array_equal(ours["values"], ref.leaflets)
    assert (ours["values"] == 0).sum() > 0  # some sterols sit in the midplane

    # The phosphate graph of LeafletFinder splits the DPPC lipids the same way.
    finder = LeafletFinder(bilayer, "name PO4", cutoff=15.0)
    groups = [set(int(r) for r in finder.group(k).resids) for k in range(2)]
    rows = dict(zip(ours["residue_ids"], ours["values"][:, 0]))
    for group in groups:
        assert len({rows[r] for r in group}) == 1
    assert {rows[next(iter(g))] for g in groups} == {1.0, -1.0}


def test_curved_leaflets_match_leaflet_finder(bilayer):
    from MDAnalysis.analysis.leaflet import LeafletFinder

    finder = LeafletFinder(bilayer, "name PO4", cutoff=15.0)
    run = lipids(bilayer)
    ours = run(quor_py.PyLipidCurvedLeafletPlan(run.select("name PO4"), cutoff=15.0))
    rows = dict(zip(ours["residue_ids"], ours["values"][:, 0]))
    codes = [{rows[int(r)] for r in finder.group(k).resids} for k in range(2)]
    assert sorted(len(finder.group(k)) for k in range(2)) == sorted(
        int((ours["values"][:, 0] == v).sum()) for v in (1, -1))
    assert codes[0] != codes[1] and all(len(c) == 1 for c in codes)
    # The upper leaflet of the flat assignment is the one called upper here.
    flat = run(quor_py.PyLipidLeafletPlan(run.select("name PO4")))
    np.testing.assert_array_equal(ours["values"], flat["values"])
    # Sterols between the leaflets: 0 unless within the cut-off of exactly one leaflet.
    mixed = run(quor_py.PyLipidCurvedLeafletPlan(run.select("name PO4 ROH"), cutoff=15.0,
                                                 midplane_selection=run.select("resname CHOL and name ROH"),
                                                 midplane_cutoff=10.0))
    assert set(np.unique(mixed["values"])) <= {-1.0, 0.0, 1.0}


def test_curved_leaflets_stay_put_on_a_drifting_flat_bilayer(bilayer, tmp_path):
    # 30 frames of the bilayer with 0.5 A of jitter, drifting up to 2.5 A either side of the box
    # centre, so that now one leaflet and now the other is the farther from it (by a few percent).
    rng = np.random.default_rng(5)
    u = mda.Universe(Martini_membrane_gro)
    base = u.atoms.positions.copy()
    path = tmp_path / "drift.xtc"
    with mda.Writer(str(path), u.atoms.n_atoms) as w:
        for _ in range(30):
            u.atoms.positions = base + rng.normal(0, 0.5, base.shape) + [0, 0, rng.uniform(-2.5, 2.5)]
            w.write(u.atoms)
    run = lipids(u, path, "xtc")
    heads = run.select("name PO4")
    ours = run(quor_py.PyLipidCurvedLeafletPlan(heads, cutoff=15.0))
    flat = run(quor_py.PyLipidLeafletPlan(heads))
    np.testing.assert_array_equal(ours["values"], flat["values"])
    ref = peer(AssignCurvedLeaflets, mda.Universe(Martini_membrane_gro, str(path)), "name PO4", lf_cutoff=15)
    np.testing.assert_array_equal(ours["values"], ref.leaflets)
    flips = lipids(u)(quor_py.PyLipidFlipFlopPlan(leaflet_arg(ours["values"]), residue_ids=ours["residue_ids"],
                                                  frame_cutoff=1))
    assert len(flips["events"]) == 0 and flips["success"] == []


def test_curved_leaflets_put_the_outer_vesicle_leaflet_up(tmp_path):
    # The DPPC vesicle of MDAnalysisTests (head groups only), moved to the centre of a cubic box.
    v = mda.Universe(TRIC)
    v.atoms.positions = v.atoms.positions - v.atoms.positions.mean(axis=0) + 150.0
    v.dimensions = [300, 300, 300, 90, 90, 90]
    path = tmp_path / "vesicle.gro"
    v.atoms.write(str(path))
    run = lipids(v, path, "gro")
    ours = run(quor_py.PyLipidCurvedLeafletPlan(run.select("name PO4"), cutoff=15.0))
    ref = peer(AssignCurvedLeaflets, mda.Universe(str(path)), "name PO4", lf_cutoff=15)
    np.testing.assert_array_equal(ours["values"], ref.leaflets)
    radius = np.linalg.norm(v.atoms.positions - 150.0, axis=1)
    codes = ours["values"][:, 0]
    assert (codes == 1).sum() > (codes == -1).sum() > 200
    assert radius[codes == 1].min() > radius[codes == -1].max()


def test_heights_thickness_and_tilt_match_lipyphilic(bilayer):
    ref = peer(lpa.ZPositions, bilayer, HEADS, "name PO4 ROH", n_bins=3)
    run = lipids(bilayer)
    ours = run(quor_py.PyLipidZPositionPlan(run.select(HEADS), run.select("name PO4 ROH"), bins=3))
    np.testing.assert_allclose(ours["values"], ref.z_positions, atol=2e-3)

    tails = "resname DPPC and name C4A C4B"
    ref = peer(lpa.ZThickness, bilayer, tails)
    ours = run(quor_py.PyLipidZThicknessPlan(run.select(tails)))
    np.testing.assert_allclose(ours["values"], ref.z_thickness, atol=2e-3)
    # In nanometres.
    ours_nm = run(quor_py.PyLipidZThicknessPlan(run.select(tails), length_scale=0.1))
    np.testing.assert_allclose(ours_nm["values"], ref.z_thickness / 10, atol=2e-4)

    for a, b in [("resname CHOL and name R5", "resname CHOL and name ROH"),
                 ("resname DPPC and name PO4", "resname DPPC and name C4A")]:
        ref = peer(lpa.ZAngles, bilayer, a, b)
        ours = run(quor_py.PyLipidZAnglePlan(run.select(a), run.select(b)))
        np.testing.assert_allclose(ours["values"], ref.z_angles, atol=1e-3)


def test_chain_order_matches_lipyphilic_scc(bilayer):
    run = lipids(bilayer)
    for tails in ("resname DPPC and name ??A", "resname DPPC and name ??B"):
        ref = peer(lpa.SCC, bilayer, tails)
        ours = run(quor_py.PyLipidSccPlan(run.select(tails)))
        np.testing.assert_allclose(ours["values"], ref.SCC, atol=1e-5)


def test_lateral_msd_matches_lipyphilic(bilayer, tmp_path):
    from MDAnalysis.coordinates.memory import MemoryReader

    rng = np.random.default_rng(3)
    steps = rng.normal(0, 0.5, (12, bilayer.atoms.n_atoms, 3)).astype(np.float32)
    steps[:, :, 2] = 0
    u = mda.Universe(Martini_membrane_gro)
    u.load_new(bilayer.atoms.positions[None] + np.cumsum(steps, axis=0), format=MemoryReader,
               dimensions=bilayer.dimensions)
    path = tmp_path / "walk.xtc"
    with mda.Writer(str(path), u.atoms.n_atoms) as w:
        for _ in u.trajectory:
            w.write(u.atoms)
    # Both read the same file; the walk is unwrapped, as both need. lipyphilic reports nm^2.
    run = lipids(u, path, "xtc")
    ours = run(quor_py.PyLipidMsdPlan(run.select("name PO4 ROH")))
    ref = peer(lpa.MSD, mda.Universe(Martini_membrane_gro, str(path)), "name PO4 ROH", dt=1.0)
    assert ours["kind"] == "lateral_msd" and ours["values"].shape == (450, 12)
    np.testing.assert_allclose(ours["values"], ref.msd * 100, rtol=1e-4, atol=1e-4)


def test_membrane_thickness_matches_lipyphilic(bilayer):
    heads = "name PO4 ROH"
    leaflets = peer(AssignLeaflets, bilayer, heads).leaflets
    # One cell: both give the difference of the leaflets' mean heights. With a lateral grid
    # lipyphilic draws its cell boundaries a little differently (about 0.05 % apart here).
    for bins, tol in ((1, 2e-3), (5, 0.05)):
        ref = peer(lpa.MembThickness, bilayer, heads, leaflets=leaflets, n_bins=bins)
        run = lipids(bilayer)
        ours = run(quor_py.PyLipidMembraneThicknessPlan(run.select(heads), leaflet_arg(leaflets), bins=bins))
        assert ours["values"].shape[0] == 1
        np.testing.assert_allclose(ours["values"][0], ref.memb_thickness, atol=tol)


def test_neighbours_and_largest_cluster_match_lipyphilic(bilayer):
    ref = peer(lpa.Neighbours, bilayer, HEADS, cutoff=12.0)
    run = lipids(bilayer)
    counts = run(quor_py.PyLipidNeighbourPlan(run.select(HEADS), cutoff=12.0))
    ref_counts = np.asarray(ref.neighbours[0].sum(axis=1)).ravel()
    np.testing.assert_array_equal(counts["values"][:, 0], ref_counts)
    largest = run(quor_py.PyLipidLargestClusterPlan(run.select(HEADS), cutoff=12.0))
    np.testing.assert_array_equal(largest["values"][0], ref.largest_cluster())

    small = run.select("resname CHOL and name ROH")
    pairs = run(quor_py.PyLipidNeighbourMatrixPlan(small, cutoff=12.0))
    n = len(small.indices)
    assert pairs["values"].shape == (n * n, 1) and len(pairs["residue_ids"]) == n
    ref_small = peer(lpa.Neighbours, bilayer, "resname CHOL and name ROH", cutoff=12.0)
    np.testing.assert_array_equal(pairs["values"][:, 0].reshape(n, n), ref_small.neighbours[0].toarray())


def test_area_per_lipid_matches_lipyphilic(bilayer):
    # One site per lipid (phosphate or sterol hydroxyl) and several (glycerol beads), with sterols
    # in the midplane left out of both leaflets.
    for sites in ("name PO4 ROH", HEADS):
        leaflets = peer(AssignLeaflets, bilayer, sites, midplane_sel=STEROL_MID, midplane_cutoff=12.0).leaflets
        ref = peer(lpa.AreaPerLipid, bilayer, sites, leaflets=leaflets)
        run = lipids(bilayer)
        ours = run(quor_py.PyLipidAreaPlan(run.select(sites), leaflet_arg(leaflets)))
        assert ours["kind"] == "area_per_lipid"
        np.testing.assert_array_equal(np.isnan(ours["values"]), np.isnan(ref.areas))
        np.testing.assert_allclose(ours["values"], ref.areas, rtol=1e-4, atol=1e-3)
        box = bilayer.dimensions[0] * bilayer.dimensions[1]
        for code in (-1, 1):
            assert ours["values"][leaflets[:, 0] == code, 0].sum() == pytest.approx(box, rel=1e-5)


def test_area_per_lipid_shares_coincident_sites_like_lipyphilic():
    # lipyphilic's own hexagonal lattice whose first lipid has both atoms at one place.
    from lipyphilic._simple_systems.simple_systems import HEX_LAT_OVERLAP

    u = mda.Universe(HEX_LAT_OVERLAP)
    sites = "name L C"
    leaflets = peer(AssignLeaflets, u, sites).leaflets
    ref = peer(lpa.AreaPerLipid, u, sites, leaflets=leaflets)
    run = lipids(u, HEX_LAT_OVERLAP, "pdb")
    ours = run(quor_py.PyLipidAreaPlan(run.select(sites), leaflet_arg(leaflets)))
    np.testing.assert_allclose(ours["values"], ref.areas, rtol=1e-4, atol=1e-3)
    box = u.dimensions[0] * u.dimensions[1]
    for code in (-1, 1):
        assert ours["values"][leaflets[:, 0] == code, 0].sum() == pytest.approx(box, rel=1e-5)


def test_flip_flops_match_lipyphilic(bilayer):
    from MDAnalysis.coordinates.memory import MemoryReader

    rng = np.random.default_rng(7)
    n_frames = 40
    sterols = bilayer.select_atoms("resname CHOL and name ROH")
    # Random walks over the three codes: long stays, short excursions, some to the midplane only.
    leaflets = np.empty((sterols.n_residues, n_frames), dtype=np.int8)
    for r in range(sterols.n_residues):
        state = rng.choice([-1, 1])
        for t in range(n_frames):
            if rng.random() < 0.2:
                state = rng.choice([-1, 0, 1])
            leaflets[r, t] = state
    u = mda.Universe(Martini_membrane_gro)
    u.load_new(np.repeat(bilayer.atoms.positions[None], n_frames, axis=0), format=MemoryReader,
               dimensions=bilayer.dimensions)
    run = lipids(bilayer)
    for cutoff in (1, 2, 3):
        ref = peer(lpa.FlipFlop, u, "resname CHOL and name ROH", leaflets=leaflets, frame_cutoff=cutoff)
        resids = [int(r) for r in sterols.residues.resids]
        ours = run(quor_py.PyLipidFlipFlopPlan(leaflet_arg(leaflets), residue_ids=resids, frame_cutoff=cutoff))
        events = np.asarray(ours["events"], dtype=np.int64).reshape(-1, 4)
        # lipyphilic labels residues by their index in the universe, we by residue number.
        expect = np.asarray(ref.flip_flops, dtype=np.int64).reshape(-1, 4).copy()
        expect[:, 0] = u.residues.resids[expect[:, 0]]
        assert len(events) > 0
        np.testing.assert_array_equal(events, expect)
        assert ours["success"] == [str(s) for s in ref.flip_flop_success]


def test_membrane_protein_with_a_hexagonal_box_is_refused():
    u = mda.Universe(GRO_MEMPROT, XTC_MEMPROT)
    run = lipids(u, XTC_MEMPROT, "xtc")
    with pytest.raises(RuntimeError, match="lipid analysis currently requires orthorhombic boxes"):
        run(quor_py.PyLipidLeafletPlan(run.select("name P")))
    # The class refuses an empty selection before the plan sees it (the plan's own refusal, "lipid
    # analysis selection is empty", is the engine's test's).
    with pytest.raises(RuntimeError, match="empty selection: selection holds no atom index"):
        run(quor_py.PyLipidZThicknessPlan(run.sel([])))
