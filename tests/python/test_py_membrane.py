"""Lipid, voxel-grid, density, free-volume and hydrogen-bond plan classes from Python: option errors,
result dictionaries, and results against lipyphilic and MDAnalysis on MDAnalysisTests files (the
Martini DPPC/CHOL bilayer, the solvated system written by GROMACS), over whole runs and frame lists."""

from __future__ import annotations

import numpy as np
import pytest

quor_py = pytest.importorskip("quor_py")
mda = pytest.importorskip("MDAnalysis")
pytest.importorskip("MDAnalysisTests")
lipyphilic = pytest.importorskip("lipyphilic")

from MDAnalysisTests.datafiles import TPR_xvf, TRR_xvf, Martini_membrane_gro  # noqa: E402
from lipyphilic import analysis as lpa  # noqa: E402
from lipyphilic.leaflets.assign_leaflets import AssignLeaflets  # noqa: E402

pytestmark = pytest.mark.filterwarnings("ignore")

HEADS = "name GL1 GL2 ROH"
STEROL_MID = "resname CHOL and name ROH C1"
LIPID_KEYS = ["values", "residue_ids", "frames", "kind"]


@pytest.fixture(scope="module")
def bilayer():
    u = mda.Universe(Martini_membrane_gro)
    system = quor_py.PySystem.from_file(Martini_membrane_gro)
    return u, system


def sel(case, text):
    u, system = case
    return system.select_indices([int(i) for i in u.select_atoms(text).indices])


def gro(case):
    return quor_py.PyTrajectory.open_gro(Martini_membrane_gro, case[1])


def frames_of(case, n, step=0.0):
    """`n` copies of the bilayer frame, frame k shifted by k * step along x."""
    u, _ = case
    coords = np.repeat(u.atoms.positions[None].astype(np.float32), n, axis=0)
    coords[:, :, 0] += (np.arange(n, dtype=np.float32) * step)[:, None]
    return quor_py.PyTrajectory.from_numpy(coords, box=u.dimensions[:3].astype(np.float64))


def peer(cls, *args, **kwargs):
    obj = cls(*args, **kwargs)
    obj.run()
    return obj


def run(plan, case, traj=None, **kwargs):
    return plan.run(traj if traj is not None else gro(case), case[1], **kwargs)


# ---- lipid matrices against lipyphilic --------------------------------------------------------------------

def test_leaflets_and_positions_match_lipyphilic(bilayer):
    u, system = bilayer
    ref = peer(AssignLeaflets, u, HEADS, midplane_sel=STEROL_MID, midplane_cutoff=12.0, n_bins=4)
    out = run(quor_py.PyLipidLeafletPlan(sel(bilayer, HEADS), midplane_selection=sel(bilayer, STEROL_MID),
                                         midplane_cutoff=12.0, bins=4), bilayer)
    assert list(out) == LIPID_KEYS and out["kind"] == "leaflets"
    assert out["values"].dtype == np.float32 and out["values"].flags.c_contiguous
    assert out["residue_ids"] == [int(r) for r in u.select_atoms(HEADS).residues.resids]
    assert out["frames"] == [0]
    np.testing.assert_array_equal(out["values"], ref.leaflets)

    ref = peer(lpa.ZPositions, u, HEADS, "name PO4 ROH", n_bins=3)
    out = run(quor_py.PyLipidZPositionPlan(sel(bilayer, HEADS), sel(bilayer, "name PO4 ROH"), bins=3), bilayer)
    assert out["kind"] == "z_positions"
    np.testing.assert_allclose(out["values"], ref.z_positions, atol=2e-3)

    tails = "resname DPPC and name C4A C4B"
    ref = peer(lpa.ZThickness, u, tails)
    out = run(quor_py.PyLipidZThicknessPlan(sel(bilayer, tails), length_scale=0.1), bilayer)
    np.testing.assert_allclose(out["values"], ref.z_thickness / 10, atol=2e-4)

    a, b = "resname DPPC and name PO4", "resname DPPC and name C4A"
    ref = peer(lpa.ZAngles, u, a, b)
    out = run(quor_py.PyLipidZAnglePlan(sel(bilayer, a), sel(bilayer, b)), bilayer)
    np.testing.assert_allclose(out["values"], ref.z_angles, atol=1e-3)
    rad = run(quor_py.PyLipidZAnglePlan(sel(bilayer, a), sel(bilayer, b), degrees=False), bilayer)
    np.testing.assert_allclose(rad["values"], np.radians(ref.z_angles), atol=2e-5)


def test_lipids_whose_numbers_wrap_stay_apart(bilayer, tmp_path):
    # The bilayer numbered 1, 51, 101, ... up to 22,451, as a PDB file holds such numbers: MDAnalysis
    # writes their last four digits, so lipids 200 and 400 places apart share a number. Every lipid
    # is a row of its own, with lipyphilic's leaflets on the bilayer as read from its GRO.
    u, _ = bilayer
    ref = peer(AssignLeaflets, u, HEADS, midplane_sel=STEROL_MID, midplane_cutoff=12.0, n_bins=4)
    wrapped = u.copy()
    wrapped.residues.resids = 1 + 50 * np.arange(wrapped.residues.n_residues)
    pdb = tmp_path / "wrapped.pdb"
    wrapped.atoms.write(str(pdb))
    system = quor_py.PySystem.from_file(str(pdb))
    numbers = system.atom_table()["resid"]
    assert len(set(numbers)) == 200
    case = (u, system)
    traj = quor_py.PyTrajectory.from_numpy(u.atoms.positions[None].astype(np.float32),
                                           box=u.dimensions[:3].astype(np.float64))
    out = run(quor_py.PyLipidLeafletPlan(sel(case, HEADS), midplane_selection=sel(case, STEROL_MID),
                                         midplane_cutoff=12.0, bins=4), case, traj)
    assert out["values"].shape == ref.leaflets.shape == (450, 1)
    np.testing.assert_array_equal(out["values"], ref.leaflets)
    assert out["residue_ids"] == [int(r) % 10000 for r in wrapped.residues.resids]


def test_leaflet_matrices_feed_area_thickness_and_registration(bilayer):
    u, _ = bilayer
    sites = "name PO4 ROH"
    leaflets = peer(AssignLeaflets, u, sites, midplane_sel=STEROL_MID, midplane_cutoff=12.0).leaflets
    apl = peer(lpa.AreaPerLipid, u, sites, leaflets=leaflets)
    # The leaflet plan's own float32 values go in as they come (the documented chain); a transposed
    # copy read back in logical order is the same matrix.
    ours = run(quor_py.PyLipidLeafletPlan(sel(bilayer, sites), midplane_selection=sel(bilayer, STEROL_MID),
                                          midplane_cutoff=12.0), bilayer)["values"]
    assert ours.dtype == np.float32
    np.testing.assert_array_equal(ours, leaflets)
    for lf in (ours, leaflets.astype(np.int8), np.ascontiguousarray(leaflets.astype(np.int8).T).T):
        out = run(quor_py.PyLipidAreaPlan(sel(bilayer, sites), lf), bilayer)
        assert out["kind"] == "area_per_lipid"
        np.testing.assert_array_equal(np.isnan(out["values"]), np.isnan(apl.areas))
        np.testing.assert_allclose(out["values"], apl.areas, rtol=1e-4, atol=1e-3)

    plain = peer(AssignLeaflets, u, sites).leaflets.astype(np.int8)
    ref = peer(lpa.MembThickness, u, sites, leaflets=plain, n_bins=1)
    out = run(quor_py.PyLipidMembraneThicknessPlan(sel(bilayer, sites), plain, bins=0), bilayer)
    assert out["residue_ids"] == [0] and out["values"].shape == (1, 1)
    np.testing.assert_allclose(out["values"][0], ref.memb_thickness, atol=2e-3)

    # One cell has no correlation; a negative or NaN width is no smoothing.
    for sd in (0.0, -1.0, float("nan")):
        out = run(quor_py.PyLipidRegistrationPlan(sel(bilayer, sites), sel(bilayer, sites), plain, gaussian_sd=sd),
                  bilayer)
        assert out["kind"] == "registration" and np.isnan(out["values"]).all()

    # Frame lists: the single-column matrix applies to every processed frame, the columns are 0 .. n-1.
    traj = frames_of(bilayer, 6)
    out = run(quor_py.PyLipidAreaPlan(sel(bilayer, sites), leaflets.astype(np.int8)), bilayer, traj,
              frame_indices=[5, 2], device="cpu")
    assert out["frames"] == [0, 1]
    np.testing.assert_allclose(out["values"][:, 1], apl.areas[:, 0], rtol=1e-4, atol=1e-3)
    # A leaflet matrix of two columns does not cover a third processed frame.
    two = np.repeat(plain, 2, axis=1)
    plan = quor_py.PyLipidMembraneThicknessPlan(sel(bilayer, sites), two)
    with pytest.raises(RuntimeError, match="leaflet data does not cover requested frame/residue"):
        run(plan, bilayer, frames_of(bilayer, 3))
    assert run(plan, bilayer, frames_of(bilayer, 3), frame_indices=[0, -1])["frames"] == [0, 1]


def test_leaflets_of_another_selection_are_refused_with_both_counts_and_taken_by_residue_ids(bilayer):
    # Leaflets assigned on every lipid (phospholipid heads and sterols) given to plans over the
    # phospholipids alone: each refusal gives both counts and the way, and the rows taken by
    # "residue_ids" give lipyphilic's areas of the phospholipids with the same leaflets.
    u, system = bilayer
    every = run(quor_py.PyLipidLeafletPlan(sel(bilayer, "name PO4 ROH")), bilayer)
    heads = sel(bilayer, "name PO4")
    n_heads, n_all = len(u.select_atoms("name PO4").residues), len(every["residue_ids"])
    assert n_heads < n_all
    for plan in (lambda lf: quor_py.PyLipidAreaPlan(heads, lf), lambda lf: quor_py.PyLipidMembraneThicknessPlan(heads, lf),
                 lambda lf: quor_py.PyLipidRegistrationPlan(heads, heads, lf)):
        with pytest.raises(RuntimeError) as info:
            run(plan(every["values"]), bilayer)
        text = str(info.value)
        assert f"they have {n_all} rows and the selection holds {n_heads} lipids" in text, text
        assert 'taken by their "residue_ids"' in text
        # Leaflets of no frame, or of no lipid, are refused as well, with the shape alone.
        for empty in (np.zeros((n_heads, 0), np.int32), np.zeros((0, 1), np.int32)):
            with pytest.raises(RuntimeError, match=r"leaflets must (have shape \(n_residues, n_frames\) or "
                                                   r"\(n_residues, 1\)|cover the same residues)$"):
                run(plan(empty), bilayer)
    # Upper and lower selections of other sizes: the refusal says so, not the leaflets' counts.
    with pytest.raises(RuntimeError, match="^mismatch: lipid_registration selections and leaflets must cover the same "
                                           "residues$"):
        run(quor_py.PyLipidRegistrationPlan(heads, sel(bilayer, "name ROH"), every["values"]), bilayer)
    ids = u.select_atoms("name PO4").residues.resids
    rows = every["values"][np.isin(every["residue_ids"], ids)]
    out = run(quor_py.PyLipidAreaPlan(heads, rows), bilayer)
    full = peer(AssignLeaflets, u, "name PO4 ROH").leaflets
    subset = full[np.isin(u.select_atoms("name PO4 ROH").residues.resids, ids)]
    np.testing.assert_array_equal(rows, subset)
    apl = peer(lpa.AreaPerLipid, u, "name PO4", leaflets=subset)
    np.testing.assert_allclose(out["values"], apl.areas, rtol=1e-4, atol=1e-3)


def moved(case, shift):
    """The bilayer moved by `shift` and wrapped atom by atom into its box: moved so, the membrane
    straddles the z faces (its centre at z = 0) and lipids are split by the x and y edges."""
    u, _ = case
    box = u.dimensions[:3].astype(np.float64)
    x = u.atoms.positions.astype(np.float64) + shift
    x -= np.floor(x / box) * box
    return quor_py.PyTrajectory.from_numpy(x[None].astype(np.float32), box=box)


TAILS = "resname DPPC and name C4A C4B"
SPLIT_PLANS = {
    "leaflets": lambda c, lf: quor_py.PyLipidLeafletPlan(sel(c, HEADS), midplane_selection=sel(c, STEROL_MID),
                                                         midplane_cutoff=12.0, bins=2),
    "z_positions": lambda c, lf: quor_py.PyLipidZPositionPlan(sel(c, HEADS), sel(c, "name PO4 ROH"), bins=2),
    "z_thickness": lambda c, lf: quor_py.PyLipidZThicknessPlan(sel(c, TAILS)),
    "z_angles": lambda c, lf: quor_py.PyLipidZAnglePlan(sel(c, "resname DPPC and name PO4"),
                                                        sel(c, "resname DPPC and name C4A")),
    "membrane_thickness": lambda c, lf: quor_py.PyLipidMembraneThicknessPlan(sel(c, "name PO4 ROH"), lf, bins=2),
    "registration": lambda c, lf: quor_py.PyLipidRegistrationPlan(sel(c, "name PO4 ROH"), sel(c, "name PO4 ROH"),
                                                                  lf, bins=2),
    "curved_leaflets": lambda c, lf: quor_py.PyLipidCurvedLeafletPlan(sel(c, "name PO4 ROH")),
    "area": lambda c, lf: quor_py.PyLipidAreaPlan(sel(c, "name PO4 ROH"), lf),
    "neighbours": lambda c, lf: quor_py.PyLipidNeighbourPlan(sel(c, "name PO4 ROH"), cutoff=12.0),
    "neighbour_matrix": lambda c, lf: quor_py.PyLipidNeighbourMatrixPlan(sel(c, "name PO4 ROH"), cutoff=12.0),
    "largest_cluster": lambda c, lf: quor_py.PyLipidLargestClusterPlan(sel(c, "resname DPPC and name PO4"),
                                                                       cutoff=8.0),
    "scc": lambda c, lf: quor_py.PyLipidSccPlan(sel(c, "resname DPPC and name GL1 C1A C2A C3A C4A")),
}


@pytest.mark.parametrize("plan", list(SPLIT_PLANS))
def test_lipid_plans_read_a_bilayer_split_across_the_faces_as_whole(bilayer, plan):
    # The membrane centred at z = 0 and moved by half the box across x and y (a lattice of 2 x 2
    # cells maps onto itself): every lipid plan that uses heights or lipid centres gives what it
    # gives on the bilayer as written, lipyphilic's leaflets included.
    u, _ = bilayer
    leaflets = peer(AssignLeaflets, u, "name PO4 ROH").leaflets.astype(np.int8)
    box = u.dimensions[:3]
    shift = np.array([box[0] / 2, box[1] / 2, -u.atoms.positions[:, 2].mean()])
    whole = run(SPLIT_PLANS[plan](bilayer, leaflets), bilayer)["values"]
    split = run(SPLIT_PLANS[plan](bilayer, leaflets), bilayer, moved(bilayer, shift))["values"]
    np.testing.assert_allclose(split, whole, atol=2e-3)
    if plan == "leaflets":
        ref = peer(AssignLeaflets, u, HEADS, midplane_sel=STEROL_MID, midplane_cutoff=12.0, n_bins=2)
        np.testing.assert_array_equal(split, ref.leaflets)


@pytest.mark.parametrize("plan", ["leaflets", "curved_leaflets"])
def test_lipyphilic_hexagonal_bilayer_split_across_z(plan):
    # lipyphilic's own fixture: 100 lipids of two atoms on a hexagonal grid, the bilayer's centre on
    # the z face (the upper leaflet, atoms 0-99 as lipyphilic's tests fix it, at z = 4 Å, the lower
    # one at 96 Å of a 100 Å cell). lipyphilic reads it so after its center_membrane transformation.
    from lipyphilic._simple_systems.simple_systems import HEX_LAT_SPLIT_Z
    from lipyphilic.transformations import center_membrane

    u = mda.Universe(HEX_LAT_SPLIT_Z)
    case = (u, quor_py.PySystem.from_file(HEX_LAT_SPLIT_Z))
    traj = quor_py.PyTrajectory.from_numpy(u.atoms.positions[None].astype(np.float32),
                                           box=u.dimensions[:3].astype(np.float64))
    u.trajectory.add_transformations(center_membrane(u.select_atoms("name L C"), shift=5))
    ref = peer(AssignLeaflets, u, "name L C").leaflets
    np.testing.assert_array_equal(ref[:, 0], np.where(u.residues.resindices < 50, 1, -1))
    cls = quor_py.PyLipidLeafletPlan if plan == "leaflets" else quor_py.PyLipidCurvedLeafletPlan
    ours = run(cls(sel(case, "name L C")), case, traj)["values"]
    assert ref.shape == ours.shape == (100, 1) and set(np.unique(ref)) == {-1, 1}
    np.testing.assert_array_equal(ours, ref)


def test_defect_grid_reads_a_bilayer_split_across_z(bilayer):
    # The defect grid's z range given about the membrane's centre: the bilayer moved by a whole number
    # of voxels so that this centre sits on the z face finds the same defects as written.
    u, _ = bilayer
    zc = float(np.round(u.atoms.positions[:, 2].mean()))
    plan = lambda bounds: quor_py.PyHydrophobicDefectPlan(sel(bilayer, "name C1A C2A C3A C4A C1B C2B C3B C4B"),
                                                          sel(bilayer, "name PO4 ROH"), z_bounds=bounds)
    whole = run(plan((zc - 30.0, zc + 30.0)), bilayer)
    split = run(plan((-30.0, 30.0)), bilayer, moved(bilayer, np.array([0.0, 0.0, -zc])))
    assert whole["frame_counts"][0] > 0
    for key in ("frame_counts", "frame_cluster_count", "frame_largest_cluster", "mean"):
        np.testing.assert_array_equal(split[key], whole[key])


def test_lateral_msd_follows_lipids_across_the_faces(tmp_path):
    # YiiP in a POPE/POPG bilayer (hexagonal cell, lipids stored wrapped atom by atom): the lateral
    # MSD of each lipid's plain centre equals MDAnalysis's NoJump followed by the same centres.
    # (lipyphilic's MSD after NoJump takes centres of mass: 53.6 Å² at lag 1, against 54.9 here.)
    import gzip
    import shutil

    from MDAnalysis.transformations import NoJump
    from MDAnalysisTests.datafiles import GRO_MEMPROT, XTC_MEMPROT

    gro_file = tmp_path / "yiip.gro"
    with gzip.open(GRO_MEMPROT, "rb") as src, open(gro_file, "wb") as dst:
        shutil.copyfileobj(src, dst)
    system = quor_py.PySystem.from_file(str(gro_file))
    u = mda.Universe(GRO_MEMPROT, XTC_MEMPROT)
    lipids = u.select_atoms("resname POPE POPG")
    out = quor_py.PyLipidMsdPlan(system.select_indices(lipids.indices.tolist())).run(
        quor_py.open_trajectory_auto(str(XTC_MEMPROT), system), system)["values"]
    u.trajectory.add_transformations(NoJump())
    c = np.array([[r.atoms.positions.mean(axis=0)[:2] for r in lipids.residues] for _ in u.trajectory])
    want = [np.mean(((c[lag:] - c[:len(c) - lag]) ** 2).sum(axis=2), axis=0) for lag in range(1, len(c))]
    assert out.shape == (len(lipids.residues), len(c))
    np.testing.assert_allclose(out[:, 1:].mean(axis=0), np.mean(want, axis=1), rtol=1e-2)
    assert out[:, 1].mean() < 60.0  # positions as stored give 969


def test_catalog_says_which_lipid_analyses_need_a_box(bilayer):
    # Every lipid_* entry that marks requires_box refuses a frame without one; the others run.
    import json

    catalog = quor_py.vorn_md_agent_contract_catalog()
    catalog = json.loads(catalog) if isinstance(catalog, str) else catalog
    marks = {e["name"]: e["input_requirements"]["requires_box"] for e in catalog["analyses"]
             if e["name"].startswith("lipid_")}
    u, _ = bilayer
    lf = np.ones((len(u.select_atoms(HEADS).residues), 1), dtype=np.int8)
    plans = {
        "lipid_leaflets": lambda: quor_py.PyLipidLeafletPlan(sel(bilayer, HEADS)),
        "lipid_curved_leaflets": lambda: quor_py.PyLipidCurvedLeafletPlan(sel(bilayer, HEADS)),
        "lipid_z_positions": lambda: quor_py.PyLipidZPositionPlan(sel(bilayer, HEADS), sel(bilayer, HEADS)),
        "lipid_z_thickness": lambda: quor_py.PyLipidZThicknessPlan(sel(bilayer, HEADS)),
        "lipid_z_angles": lambda: quor_py.PyLipidZAnglePlan(sel(bilayer, "name PO4"), sel(bilayer, "name PO4")),
        "lipid_area": lambda: quor_py.PyLipidAreaPlan(sel(bilayer, HEADS), lf),
        "lipid_neighbours": lambda: quor_py.PyLipidNeighbourPlan(sel(bilayer, HEADS)),
        "lipid_neighbour_matrix": lambda: quor_py.PyLipidNeighbourMatrixPlan(sel(bilayer, HEADS)),
        "lipid_largest_cluster": lambda: quor_py.PyLipidLargestClusterPlan(sel(bilayer, HEADS)),
        "lipid_membrane_thickness": lambda: quor_py.PyLipidMembraneThicknessPlan(sel(bilayer, HEADS), lf),
        "lipid_registration": lambda: quor_py.PyLipidRegistrationPlan(sel(bilayer, HEADS), sel(bilayer, HEADS), lf),
        "lipid_msd": lambda: quor_py.PyLipidMsdPlan(sel(bilayer, HEADS)),
        "lipid_scc": lambda: quor_py.PyLipidSccPlan(sel(bilayer, "resname DPPC and name ??A")),
        "lipid_flip_flop": lambda: quor_py.PyLipidFlipFlopPlan(lf),
    }
    assert sorted(plans) == sorted(marks)
    boxless = lambda: quor_py.PyTrajectory.from_numpy(u.atoms.positions[None].astype(np.float32))  # noqa: E731
    for name, make in plans.items():
        if marks[name]:
            with pytest.raises(RuntimeError, match="requires orthorhombic box metadata"):
                run(make(), bilayer, boxless())
        else:
            run(make(), bilayer, boxless())


def test_registration_figure_of_its_page(bilayer):
    # The page's figure: DPPC PO4, 10 bins, a width of 2 of lipyphilic's cells (23 Å), on the box.
    u, _ = bilayer
    sites = "resname DPPC and name PO4"
    leaflets = peer(AssignLeaflets, u, HEADS, midplane_sel=STEROL_MID, midplane_cutoff=12.0).filter_leaflets(sites)
    ref = peer(lpa.Registration, u, sites, sites, leaflets, n_bins=10, gaussian_sd=2).registration
    width = 2 * np.ceil(u.dimensions[0]) / 10
    out = run(quor_py.PyLipidRegistrationPlan(sel(bilayer, sites), sel(bilayer, sites), leaflets.astype(np.int8),
                                              bins=10, gaussian_sd=width), bilayer)["values"][0]
    np.testing.assert_allclose([ref[0], out[0]], [0.258, -0.253], atol=1e-3)


@pytest.mark.parametrize("sites, n_bins, sd", [
    ("resname DPPC and name PO4", 10, 2.0),
    ("resname CHOL and name ROH", 23, 3.0),
    ("name PO4 ROH", None, 15.0),
])
def test_registration_reproduces_lipyphilic_on_its_grid(bilayer, sites, n_bins, sd):
    # lipyphilic grids [0, ceil(box x)) on both axes and counts its width in those cells. The plan
    # grids the box itself, so it reproduces lipyphilic on a square box of side ceil(box x) with the
    # width in Å; what remains is the kernel's reach (3 widths here, 4 there).
    u, _ = bilayer
    leaflets = peer(AssignLeaflets, u, HEADS, midplane_sel=STEROL_MID, midplane_cutoff=12.0).filter_leaflets(sites)
    ref = peer(lpa.Registration, u, sites, sites, leaflets, n_bins=n_bins, gaussian_sd=sd).registration
    side = float(np.ceil(u.dimensions[0]))
    bins = n_bins or int(side)
    traj = quor_py.PyTrajectory.from_numpy(u.atoms.positions[None].astype(np.float32),
                                           box=np.array([side, side, u.dimensions[2]]))
    plan = quor_py.PyLipidRegistrationPlan(sel(bilayer, sites), sel(bilayer, sites), leaflets.astype(np.int8),
                                           bins=bins, gaussian_sd=sd * side / bins)
    np.testing.assert_allclose(run(plan, bilayer, traj)["values"][0], ref, atol=3e-3)


def test_neighbours_clusters_order_and_msd_match_lipyphilic(bilayer):
    u, _ = bilayer
    ref = peer(lpa.Neighbours, u, HEADS, cutoff=12.0)
    counts = run(quor_py.PyLipidNeighbourPlan(sel(bilayer, HEADS), cutoff=12.0), bilayer)
    assert counts["kind"] == "neighbour_counts"
    np.testing.assert_array_equal(counts["values"][:, 0], np.asarray(ref.neighbours[0].sum(axis=1)).ravel())
    largest = run(quor_py.PyLipidLargestClusterPlan(sel(bilayer, HEADS), 12.0), bilayer)
    assert largest["residue_ids"] == [0]
    np.testing.assert_array_equal(largest["values"][0], ref.largest_cluster())

    small = "resname CHOL and name ROH"
    pairs = run(quor_py.PyLipidNeighbourMatrixPlan(sel(bilayer, small), cutoff=12.0), bilayer)
    n = len(pairs["residue_ids"])
    assert pairs["values"].shape == (n * n, 1)
    np.testing.assert_array_equal(pairs["values"][:, 0].reshape(n, n),
                                  peer(lpa.Neighbours, u, small, cutoff=12.0).neighbours[0].toarray())

    tails = "resname DPPC and name ??A"
    ref = peer(lpa.SCC, u, tails)
    out = run(quor_py.PyLipidSccPlan(sel(bilayer, tails)), bilayer)
    np.testing.assert_allclose(out["values"], ref.SCC, atol=1e-5)
    # Normals (0, 0, 1) given explicitly, one per residue for every frame, are the default.
    normals = np.zeros((len(out["residue_ids"]), 1, 3), dtype=np.float32)
    normals[:, :, 2] = 1.0
    np.testing.assert_array_equal(run(quor_py.PyLipidSccPlan(sel(bilayer, tails), normals), bilayer)["values"],
                                  out["values"])

    # Lateral MSD of a rigid drift of 1 Å per frame: lag^2, whatever frames are picked.
    msd = run(quor_py.PyLipidMsdPlan(sel(bilayer, "name PO4")), bilayer, frames_of(bilayer, 5, step=1.0),
              frame_indices=[0, 2, 4])
    assert msd["kind"] == "lateral_msd" and msd["frames"] == [0, 1, 2]
    np.testing.assert_allclose(msd["values"], np.tile([0.0, 4.0, 16.0], (msd["values"].shape[0], 1)), atol=1e-3)
    # Removing the drift of the whole membrane leaves nothing.
    still = run(quor_py.PyLipidMsdPlan(sel(bilayer, "name PO4"), com_removal_selection=sel(bilayer, "all")),
                bilayer, frames_of(bilayer, 3, step=1.0))
    np.testing.assert_allclose(still["values"], 0.0, atol=1e-3)


def test_curved_leaflets_split_the_flat_bilayer(bilayer):
    out = run(quor_py.PyLipidCurvedLeafletPlan(sel(bilayer, "name PO4")), bilayer)
    flat = run(quor_py.PyLipidLeafletPlan(sel(bilayer, "name PO4")), bilayer)
    assert out["kind"] == "curved_leaflets"
    np.testing.assert_array_equal(out["values"], flat["values"])


@pytest.mark.parametrize("row,cutoff,events,success", [
    ([1, -1, 1], 1, [[0, 0, 1, -1], [0, 1, 2, 1]], ["Success", "Success"]),
    ([1, 0, 1], 1, [[0, 0, 2, 1]], ["Fail"]),
    ([1, 0, 0], 1, [[0, 0, 2, 0]], ["Ongoing"]),
    ([1, -1, -1], 2, [[0, 0, 1, -1]], ["Success"]),
    ([1, -1], 2, [], []),
    ([1, -1, 1], 0, [[0, 0, 1, -1], [0, 1, 2, 1]], ["Success", "Success"]),
    ([1, 1, 1], 1, [], []),
])
def test_flip_flop_events(row, cutoff, events, success):
    system = quor_py.PySystem.from_arrays({"name": ["A"], "resid": [1]})
    traj = quor_py.PyTrajectory.from_numpy(np.zeros((2, 1, 3), dtype=np.float32))
    out = quor_py.PyLipidFlipFlopPlan(np.array([row], dtype=np.int8), frame_cutoff=cutoff).run(traj, system)
    assert list(out) == ["events", "success", "residue_ids"]
    assert out["events"].dtype == np.int32 and out["events"].shape == (len(events), 4)
    np.testing.assert_array_equal(out["events"], np.array(events, dtype=np.int32).reshape(-1, 4))
    assert out["success"] == success and out["residue_ids"] == [0]


def test_flip_flops_match_lipyphilic(bilayer):
    from MDAnalysis.coordinates.memory import MemoryReader

    u0, system = bilayer
    rng = np.random.default_rng(7)
    sterols = u0.select_atoms("resname CHOL and name ROH")
    n_frames = 30
    leaflets = np.empty((sterols.n_residues, n_frames), dtype=np.int8)
    for r in range(sterols.n_residues):
        state = rng.choice([-1, 1])
        for t in range(n_frames):
            if rng.random() < 0.2:
                state = rng.choice([-1, 0, 1])
            leaflets[r, t] = state
    u = mda.Universe(Martini_membrane_gro)
    u.load_new(np.repeat(u0.atoms.positions[None], n_frames, axis=0), format=MemoryReader, dimensions=u0.dimensions)
    resids = [int(r) for r in sterols.residues.resids]
    ref = peer(lpa.FlipFlop, u, "resname CHOL and name ROH", leaflets=leaflets, frame_cutoff=2)
    out = run(quor_py.PyLipidFlipFlopPlan(leaflets, residue_ids=resids, frame_cutoff=2), bilayer)
    expect = np.asarray(ref.flip_flops, dtype=np.int64).reshape(-1, 4).copy()
    expect[:, 0] = u.residues.resids[expect[:, 0]]
    assert len(expect) > 0
    np.testing.assert_array_equal(out["events"], expect)
    assert out["success"] == [str(s) for s in ref.flip_flop_success]
    assert out["residue_ids"] == resids


def test_lipid_argument_and_run_errors(bilayer):
    heads = sel(bilayer, HEADS)
    plain = np.ones((3, 1), dtype=np.int8)
    # Labels of any numeric type pass when they are whole numbers in the int8 range.
    for labels in (plain.astype(np.int16), plain.astype(np.float64)):
        quor_py.PyLipidAreaPlan(heads, labels)
    for bad, shown in ((np.full((3, 1), 0.5), "0.5"), (np.full((3, 1), np.nan), "nan"), (np.full((3, 1), 200), "200")):
        with pytest.raises(ValueError, match=rf"leaflets.*whole numbers.*\(0, 0\) is {shown}"):
            quor_py.PyLipidFlipFlopPlan(bad)
    with pytest.raises(TypeError, match="leaflets"):
        quor_py.PyLipidAreaPlan(heads, np.ones(3, dtype=np.int8))
    with pytest.raises(TypeError, match="normals"):
        quor_py.PyLipidSccPlan(heads, np.zeros((3, 1, 3)))
    with pytest.raises(ValueError, match=r"^normals must have shape \(n_residues, n_frames, 3\)$"):
        quor_py.PyLipidSccPlan(heads, np.zeros((3, 1, 2), dtype=np.float32))
    for kwargs in ({"bins": None}, {"midplane_cutoff": None}, {"bins": -1}):
        with pytest.raises((TypeError, OverflowError)):
            quor_py.PyLipidLeafletPlan(heads, **kwargs)
    with pytest.raises(TypeError, match="cutoff"):
        quor_py.PyLipidNeighbourPlan(heads, cutoff=None)
    with pytest.raises(ValueError, match="^residue_ids length must match leaflets rows$"):
        quor_py.PyLipidFlipFlopPlan(plain, residue_ids=[])
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        quor_py.PyLipidFlipFlopPlan(plain, residue_ids="abc")
    with pytest.raises(TypeError, match="residue_ids"):
        quor_py.PyLipidFlipFlopPlan(plain, residue_ids=[0, 1, 2 ** 31])
    with pytest.raises(TypeError):
        quor_py.PyLipidFlipFlopPlan(plain).run(gro(bilayer), bilayer[1], frame_indices=[0])

    # Checked when the run starts, and the object stays usable.
    plan = quor_py.PyLipidNeighbourPlan(heads, cutoff=0.0)
    for _ in range(2):
        with pytest.raises(RuntimeError, match="^parse error: lipid_neighbours cutoff must be > 0$"):
            run(plan, bilayer)
    with pytest.raises(RuntimeError, match="^parse error: lipid_leaflets length_scale must be > 0$"):
        run(quor_py.PyLipidLeafletPlan(heads, length_scale=0.0), bilayer)
    with pytest.raises(RuntimeError, match="^mismatch: empty selection: selection holds no atom index$"):
        run(quor_py.PyLipidZThicknessPlan(bilayer[1].select_indices([])), bilayer)
    with pytest.raises(RuntimeError, match="lipid_area leaflets must have shape"):
        run(quor_py.PyLipidAreaPlan(heads, plain), bilayer)
    with pytest.raises(RuntimeError, match="^mismatch: lipid analysis requires orthorhombic box metadata$"):
        coords = bilayer[0].atoms.positions[None].astype(np.float32)
        quor_py.PyLipidZThicknessPlan(heads).run(quor_py.PyTrajectory.from_numpy(coords), bilayer[1])


# ---- voxel grids, free volume ----------------------------------------------------------------------------

GRID_KEYS = ["dims", "mean", "std", "first", "last", "min", "max"]


def test_volmap_is_count_over_voxel_volume(bilayer):
    args = (sel(bilayer, "name PO4"), sel(bilayer, "all"), (8.0, 8.0, 5.0), (40.0, 40.0, 60.0))
    traj = lambda: frames_of(bilayer, 4, step=0.5)  # noqa: E731
    counts = quor_py.PyCountInVoxelPlan(*args, shift=(20.0, 20.0, 30.0)).run(traj(), bilayer[1], device="cpu")
    volmap = quor_py.PyVolmapPlan(*args, shift=(20.0, 20.0, 30.0)).run(traj(), bilayer[1])
    density = quor_py.PyDensityPlan(*args, shift=(20.0, 20.0, 30.0), length_scale=None).run(traj(), bilayer[1])
    assert list(counts) == GRID_KEYS and all(isinstance(d, int) for d in counts["dims"])
    assert counts["mean"].dtype == np.float32 and counts["first"].dtype == np.uint32
    assert counts["mean"].sum() > 0
    for key in ("dims", "first", "last", "min", "max"):
        np.testing.assert_array_equal(volmap[key], counts[key])
        np.testing.assert_array_equal(density[key], counts[key])
    scale = np.float32(1.0) / np.float32(8.0 * 8.0 * 5.0)
    np.testing.assert_allclose(volmap["mean"], counts["mean"] * scale, rtol=1e-6)
    np.testing.assert_array_equal(density["mean"], volmap["mean"])
    # shift=None is the plan's own (0, 0, 0); frame lists pick frames.
    a = quor_py.PyVolmapPlan(*args, shift=None).run(traj(), bilayer[1], frame_indices=[3, 0])
    b = quor_py.PyVolmapPlan(*args).run(traj(), bilayer[1], frame_indices=np.array([3, 0]))
    np.testing.assert_array_equal(a["mean"], b["mean"])
    with pytest.raises(TypeError, match="box_unit"):
        quor_py.PyVolmapPlan(args[0], args[1], [1.0, 1.0, 1.0], args[3])
    with pytest.raises(ValueError):
        quor_py.PyVolmapPlan(args[0], args[1], (1.0, 1.0), args[3])


def test_free_volume_and_bondi_settings():
    system = quor_py.PySystem.from_arrays({"name": ["C", "O"], "resid": [1, 1], "element": ["C", "O"],
                                           "mass": [12.011, 15.999]})
    coords = np.array([[[5.0, 5.0, 5.0], [6.2, 5.0, 5.0]]] * 2, dtype=np.float32)
    traj = lambda: quor_py.PyTrajectory.from_numpy(coords, box=np.full(3, 10.0))  # noqa: E731
    s = system.select("all")

    free = [quor_py.PyFreeVolumePlan(s, s, box_unit=(1.0, 1.0, 1.0), region_size=(6.0, 6.0, 6.0),
                                     probe_radius=p).run(traj(), system)
            for p in (-1.0, 0.0)]
    assert list(free[0]) == GRID_KEYS
    for key in GRID_KEYS:
        np.testing.assert_array_equal(free[0][key], free[1][key])

    out = quor_py.PyBondiFfvPlan(s, probe_radius=-2.0, ninsert_per_nm3=0, seed=-1).run(traj(), system)
    assert list(out)[:3] == ["time", "total_volume_a3", "total_volume_nm3"]
    assert (out["probe_radius"], out["ninsert_per_nm3"], out["seed"], out["bondi_scale"]) == (0.0, 1, 2 ** 64 - 1, 1.3)
    assert out["molar_mass_dalton"] == pytest.approx(28.01, abs=0.01)
    assert "Bondi 1964" in out["reference"] and len(out["reference"]) == 32
    np.testing.assert_allclose(out["total_volume_a3"], 1000.0, rtol=1e-5)
    default = quor_py.PyBondiFfvPlan(s).run(traj(), system)
    assert (default["seed"], default["ninsert_per_nm3"]) == (0, 1000)
    for cls in (quor_py.PyFreeVolumePlan, quor_py.PyBondiFfvPlan):
        plan = cls(s, s) if cls is quor_py.PyFreeVolumePlan else cls(s)
        with pytest.raises(TypeError):
            plan.run(traj(), system, frame_indices=[0])


# ---- density map, linear density, hydrogen bonds -----------------------------------------------------------

@pytest.fixture(scope="module")
def solvated(tmp_path_factory):
    src = mda.Universe(TPR_xvf, TRR_xvf)
    box = src.trajectory[0].dimensions.copy()
    path = tmp_path_factory.mktemp("density") / "wrapped.trr"
    with mda.Writer(str(path), src.atoms.n_atoms) as w:
        for ts in src.trajectory:
            ts.dimensions = box
            src.atoms.wrap(compound="atoms")
            w.write(src.atoms)
    u = mda.Universe(TPR_xvf, str(path))
    system = quor_py.PySystem.from_arrays({"name": [str(n) for n in u.atoms.names],
                                           "resid": [int(r) for r in u.atoms.resids],
                                           "mass": [float(m) for m in u.atoms.masses]})
    return u, system, str(path)


def test_linear_density_matches_mdanalysis(solvated):
    from MDAnalysis.analysis.lineardensity import LinearDensity

    u, system, path = solvated
    waters = u.select_atoms("resname SOL")
    s = system.select_indices([int(i) for i in waters.indices])
    box = u.trajectory[0].dimensions[:3]
    n = 25
    ref = LinearDensity(waters, grouping="atoms", binsize=float(box[2]) / n * (1 - 1e-6))
    ref.run()
    amu_per_A3_to_g_cm3 = 1.66053906660
    plan = quor_py.PyLinearDensityPlan(s, axis=" Z ", bin=float(box[2]) / n, weight=" MASS ", norm="VOLUME")
    out = plan.run(quor_py.PyTrajectory.open_trr(path, system), system)
    assert out.dtype == np.float32 and out.shape == (n, 3)
    np.testing.assert_allclose(out[:, 1] * amu_per_A3_to_g_cm3, ref.results.z.mass_density, rtol=1e-4, atol=1e-6)

    charges = [float(q) for q in u.atoms.charges]
    plan = quor_py.PyLinearDensityPlan(s, bin=float(box[2]) / n, weight="charge", norm="density", charges=charges)
    out = plan.run(quor_py.PyTrajectory.open_trr(path, system), system, device="cpu")
    np.testing.assert_allclose(out[:, 1] * amu_per_A3_to_g_cm3, ref.results.z.charge_density, rtol=1e-4, atol=1e-7)

    # A frame list of one frame and an empty one.
    one = quor_py.PyLinearDensityPlan(s, bin=2.0).run(quor_py.PyTrajectory.open_trr(path, system), system,
                                                      frame_indices=[-1])
    assert one.shape[1] == 3 and one[:, 2].sum() == pytest.approx(waters.n_atoms, rel=1e-6)


def test_density_map_matches_density_analysis(solvated):
    from MDAnalysis.analysis.density import DensityAnalysis

    u, system, path = solvated
    ow = u.select_atoms("name OW")
    box = u.trajectory[0].dimensions[:3]
    delta = float(box[0]) / 10
    ref = DensityAnalysis(ow, delta=delta, gridcenter=box / 2, xdim=box[0], ydim=box[1], zdim=box[2],
                          padding=0.0)
    ref.run()
    s = system.select_indices([int(i) for i in ow.indices])
    out = quor_py.PyDensityMapPlan(s, average="z", bin=delta, unit=" COUNT ").run(
        quor_py.PyTrajectory.open_trr(path, system), system)
    assert out["unit"] and out["n_frames"] == u.trajectory.n_frames
    assert list(out["plane_axes"]) == ["x", "y"]
    # Every oxygen is counted once per frame on the xy map.
    assert float(np.sum(out["matrix"])) == pytest.approx(ow.n_atoms, rel=1e-5)
    ref_counts = ref.results.density.grid.sum() * delta ** 3
    assert ref_counts == pytest.approx(ow.n_atoms, rel=1e-2)


@pytest.mark.parametrize("cell", ["dodecahedron", "octahedron"])
def test_density_map_of_a_triclinic_cell_counts_every_atom_in_its_brick(cell):
    # A GROMACS run in a rhombic dodecahedron and a truncated octahedron, wrapped atom by atom: the
    # map spans the brick a_x by b_y of the cell and every atom is put into it (moved by whole cell
    # vectors along c, then b, then a), so each frame counts every atom, as numpy's histogram of the
    # same brick positions does. Averaged along x, the cell has no such brick: refused with the way.
    from pathlib import Path
    from MDAnalysis.lib.mdamath import triclinic_vectors

    folder = Path(__file__).resolve().parent.parent / "data" / cell
    gro, xtc = str(folder / "peptide_water.gro"), str(folder / "peptide_water_atoms_wrapped.xtc")
    system = quor_py.PySystem.from_file(gro)
    u = mda.Universe(gro, xtc)
    water = u.select_atoms("name OW")
    sel = system.select_indices([int(i) for i in water.indices])
    out = quor_py.PyDensityMapPlan(sel, average="z", n1=8, n2=7, unit="count").run(quor_py.open_trajectory_auto(xtc, system), system)
    assert out["n_frames"] == u.trajectory.n_frames
    want = np.zeros((8, 7))
    for ts in u.trajectory:
        m = triclinic_vectors(ts.dimensions).astype(np.float64)
        assert np.count_nonzero(m - np.diag(np.diag(m))) > 0  # a triclinic cell
        p = water.positions.astype(np.float64)
        for v in (2, 1, 0):
            p -= np.floor(p[:, v] / m[v, v])[:, None] * m[v]
        h, _, _ = np.histogram2d(p[:, 0], p[:, 1], bins=[8, 7], range=[[0, m[0, 0]], [0, m[1, 1]]])
        want += h
    want /= u.trajectory.n_frames
    assert float(np.sum(out["matrix"])) == pytest.approx(water.n_atoms, rel=1e-6)
    np.testing.assert_allclose(out["matrix"], want, atol=1e-4)
    with pytest.raises(RuntimeError, match="gmx trjconv -ur rect"):
        quor_py.PyDensityMapPlan(sel, average="x").run(quor_py.open_trajectory_auto(xtc, system), system)


def test_density_map_defaults_are_per_cubic_nanometre_on_an_angstrom_grid(bilayer):
    # The PO4 beads of the Martini bilayer with every default: 2.5 Å cells over the box, values in
    # the unit the result names. MDAnalysis' DensityAnalysis (atoms per Å^3 per voxel) summed over z
    # on the same grid gives the reference column counts.
    from MDAnalysis.analysis.density import DensityAnalysis

    u, system = bilayer
    po4 = u.select_atoms("name PO4")
    lx, ly, lz = (float(v) for v in u.dimensions[:3])
    out = run(quor_py.PyDensityMapPlan(sel(bilayer, "name PO4")), bilayer)
    n1, n2 = int(round(lx / 2.5)), int(round(ly / 2.5))
    assert out["unit"] == "nm-3" and out["matrix"].shape == (n1, n2) and out["used_box"]
    np.testing.assert_allclose(out["bin_width"], [lx / n1, ly / n2], rtol=1e-6)
    dx, dy = lx / n1, ly / n2
    ref = DensityAnalysis(po4, delta=dx, gridcenter=[lx / 2, ly / 2, lz / 2], xdim=lx, ydim=ly, zdim=lz, padding=0.0)
    ref.run()
    edges = ref.results.density.edges
    assert len(edges[0]) == n1 + 1 and len(edges[1]) == n2 + 1  # the peer's grid is ours when dx == dy
    columns = ref.results.density.grid.sum(axis=2) * np.prod([e[1] - e[0] for e in edges])
    assert columns.sum() == pytest.approx(po4.n_atoms, abs=0.5)
    per_nm3 = columns / (dx * dy * lz / 1000.0)
    np.testing.assert_allclose(out["matrix"], per_nm3, rtol=1e-4, atol=1e-3)
    assert 0.05 < out["matrix"].max() < 50  # a membrane's head groups, per nm^3, not per Å^3
    # nm-2 is per nm^2 of the plane; the layout in nanometres keeps the same densities.
    area = run(quor_py.PyDensityMapPlan(sel(bilayer, "name PO4"), unit="nm-2"), bilayer)
    np.testing.assert_allclose(area["matrix"], columns / (dx * dy / 100.0), rtol=1e-4, atol=1e-3)
    nm = run(quor_py.PyDensityMapPlan(sel(bilayer, "name PO4"), bin=0.25, length_scale=0.1), bilayer)
    np.testing.assert_allclose(nm["matrix"], out["matrix"], rtol=1e-4, atol=1e-4)
    np.testing.assert_allclose(nm["axis1"], out["axis1"] / 10, rtol=1e-5)


def test_hbond_counts_and_density_option_errors(solvated):
    u, system, path = solvated
    o = system.select_indices([int(i) for i in u.select_atoms("name OW").indices])
    h = system.select_indices([int(i) for i in u.select_atoms("name HW1").indices])
    with pytest.raises(RuntimeError, match="^angle_cutoff required when hydrogens are provided$"):
        quor_py.PyHbondPlan(o, o, 3.0, hydrogens=h)
    time, counts = quor_py.PyHbondPlan(o, o, 3.0, angle_cutoff=30.0).run(
        quor_py.PyTrajectory.open_trr(path, system), system, frame_indices=[0, 1])
    assert counts.dtype == np.float32 and counts.shape == (2, 1) and time.shape == (2,)
    assert (counts > 0).all()
    _, angled = quor_py.PyHbondPlan(o, o, 3.0, hydrogens=o, angle_cutoff=180.0).run(
        quor_py.PyTrajectory.open_trr(path, system), system, frame_indices=[0, 1])
    assert angled.shape == (2, 1)

    cases = [
        ({"axis": "w"}, ValueError, "^axis must be one of x, y, or z$"),
        ({"axis": "w", "weight": "bad"}, ValueError, "^axis must be one of x, y, or z$"),
        ({"weight": "bad"}, ValueError, "^lineardensity weight must be one of number, mass, charge$"),
        ({"norm": "none"}, ValueError, "^lineardensity norm must be one of count, density$"),
        ({"charges": "abc"}, TypeError, "Can't extract `str` to `Vec`"),
        ({"axis": None}, TypeError, "axis"),
        ({"range": (1.0, 2.0, 3.0)}, ValueError, ""),
    ]
    for kwargs, exc, text in cases:
        with pytest.raises(exc, match=text):
            quor_py.PyLinearDensityPlan(o, **kwargs)
    quor_py.PyLinearDensityPlan(o, norm="raw", range=(0.0, 10.0), cross_section_area=None)
    with pytest.raises(ValueError, match="^densmap unit must be one of nm-3, nm-2, count$"):
        quor_py.PyDensityMapPlan(o, unit="nm-4")
    with pytest.raises(ValueError, match="^axis must be one of x, y, or z$"):
        quor_py.PyDensityMapPlan(o, average="q", unit="nm-4")
    with pytest.raises(RuntimeError, match="densmap"):
        quor_py.PyDensityMapPlan(o, bin=0.0).run(quor_py.PyTrajectory.open_trr(path, system), system)
