"""Membrane build variants driven through `cg_build_run` and measured as a user would: the
project's own lipid analyses, lipyphilic and MDAnalysis read the written files back (leaflets,
area per lipid, regions, protein boundary, solvent zones, skewed cells), every result is checked
against the result schema, and the GROMACS topology is read by grompp."""

import json
import shutil
import subprocess
import warnings

import numpy as np
import pytest

import quor_py

jsonschema = pytest.importorskip("jsonschema")
mda = pytest.importorskip("MDAnalysis")
lipyphilic = pytest.importorskip("lipyphilic")
from MDAnalysis.analysis.leaflet import LeafletFinder  # noqa: E402
from MDAnalysis.lib.distances import capped_distance  # noqa: E402
from cellsearch import pair_distances  # noqa: E402
from scipy.sparse import coo_matrix  # noqa: E402
from scipy.sparse.csgraph import connected_components  # noqa: E402
from lipyphilic import analysis as lpa  # noqa: E402
from lipyphilic.leaflets.assign_leaflets import AssignLeaflets  # noqa: E402

pytestmark = pytest.mark.filterwarnings("ignore")

RESULT = jsonschema.Draft7Validator(quor_py.cg_build_schema("result"))
HEADS = "name PO4 ROH"


def leaflet(side, composition=None, apl=64.0, **extra):
    return {"name": side, "side": side, "apl_angstrom2": apl,
            "composition": composition or [{"lipid": "POPC"}], **extra}


def request(upper=None, lower=None, box=(100.0, 100.0, 100.0), outputs=None, **extra):
    req = {"system": {"box_size_angstrom": list(box), "placement": {"mode": "seeded", "random_seed": 11}},
           "membranes": [{"name": "bilayer", "leaflets": [upper or leaflet("upper"), lower or leaflet("lower")]}],
           "outputs": outputs or {"coordinates": "s.gro", "manifest": "s.json"}}
    req.update(extra)
    return req


def build(req, folder):
    """Runs the request inside `folder`; checks the result against its schema and returns it with
    the written coordinates (the build frame, centred on the origin)."""
    with pytest.MonkeyPatch.context() as mp:
        mp.chdir(folder)
        code, result = quor_py.cg_build_run(json.dumps(req))
    assert code == 0, result
    RESULT.validate(result)
    return result, mda.Universe(str(folder / req["outputs"]["coordinates"]))


def plan(cls, u, text, *args, **kwargs):
    """Runs one of the project's lipid plans on the universe's single frame."""
    system = quor_py.PySystem.from_arrays(
        {"name": list(u.atoms.names), "resname": list(u.atoms.resnames), "resid": [int(r) for r in u.atoms.resids]},
        u.atoms.positions.astype(np.float32))
    sel = system.select_indices([int(i) for i in u.select_atoms(text).indices])
    traj = quor_py.PyTrajectory.from_numpy(u.atoms.positions[None].astype(np.float32),
                                           box=u.dimensions[:3].astype(np.float64))
    return cls(sel, *args, **kwargs).run(traj, system)


def peer(cls, *args, **kwargs):
    obj = cls(*args, **kwargs)
    obj.run()
    return obj


def test_example_request_builds(tmp_path):
    """The capabilities' example request builds as written: its counts, its exclusion disc and
    hole stay free of lipids, and neutralisation leaves no net charge."""
    example = quor_py.cg_build_example()
    result, u = build(example, tmp_path)
    assert [m["lipid_count"] for m in result["placement"]["leaflet_metrics"]] == [80, 80]
    assert result["summary"]["lipid_counts"] == {"POPC": 144, "POPG": 16}
    upper = u.select_atoms("resid 1-80 and name PO4").positions[:, :2]
    assert np.hypot(*upper.T).min() >= 10.0 - 1e-3
    assert np.hypot(*(upper - [24.0, 0.0]).T).min() >= 8.0 - 1e-3
    assert result["charge"]["net_charge_before_neutralization_e"] == -16.0
    assert result["charge"]["neutralization"]["residual_charge_e"] == pytest.approx(0.0, abs=1e-4)


@pytest.mark.parametrize("placement", [{}, {"mode": "seeded", "random_seed": 5}])
@pytest.mark.parametrize("center_z", [0.0, -25.0])
def test_example_solvent_fills_every_part_of_the_box(tmp_path, placement, center_z):
    """The example's water in both placement modes: each side of the bilayer holds its share of
    the water by volume, the hole's pore is wet, and the water is spread evenly along z."""
    example = quor_py.cg_build_example()
    example["system"]["placement"].update(placement)
    example["membranes"][0]["center_z_angstrom"] = center_z
    result, u = build(example, tmp_path)
    water = u.select_atoms("resname W").positions
    lipids = u.select_atoms("resname POPC POPG").positions
    assert len(water) == result["summary"]["solvent_counts"]["W"] > 11000
    # Sides by the lipid slab and the box faces (the box runs from -70 to 70 Å in z).
    low, high = lipids[:, 2].min(), lipids[:, 2].max()
    below, above = (water[:, 2] < low).sum(), (water[:, 2] > high).sum()
    share = (low + 70.0) / ((low + 70.0) + (70.0 - high))
    assert below / (below + above) == pytest.approx(share, rel=0.1)
    pore = (np.hypot(water[:, 0] - 24.0, water[:, 1]) < 8.0) & (np.abs(water[:, 2] - center_z) < 10.0)
    assert pore.sum() > 5
    # 10 Å slices clear of the membrane (lipids and the 4.64 Å clearance) hold like counts; the
    # lattice planes (2.64 Å apart) fall three or four to a slice, which the bound allows.
    edges = np.arange(-70.0, 70.1, 10.0)
    counts, _ = np.histogram(water[:, 2], bins=edges)
    clear = [c for c, a, b in zip(counts, edges[:-1], edges[1:]) if b < low - 5.0 or a > high + 5.0]
    assert len(clear) >= 5
    assert max(abs(c - np.mean(clear)) for c in clear) < 0.3 * np.mean(clear)


def test_asymmetric_fractions_measured_by_own_analyses_and_lipyphilic(tmp_path):
    """POPC/POPS/CHOL by fractions in the upper leaflet, POPC/CHOL below: counts by the rounding and
    remainder rules, every lipid in its leaflet and 64 Å² per lipid by both the project's plans
    and lipyphilic."""
    upper = [{"lipid": "POPC", "fraction": 0.5}, {"lipid": "POPS", "fraction": 0.3}, {"lipid": "CHOL", "fraction": 0.2}]
    lower = [{"lipid": "POPC", "fraction": 0.8}, {"lipid": "CHOL", "fraction": 0.2}]
    req = request(leaflet("upper", upper), leaflet("lower", lower), box=(120.0, 120.0, 140.0),
                  environment={"solvent": {"enabled": True}, "ions": {"neutralize": True}})
    result, u = build(req, tmp_path)
    # The file keeps the build frame, centred on the origin; a user moves it into the unit cell.
    u.atoms.translate(u.dimensions[:3] / 2)
    u.atoms.wrap(compound="residues")
    # 225 copies per leaflet; floors 112/67/45 leave one, which goes to the largest key (POPS).
    assert result["summary"]["lipid_counts"] == {"CHOL": 90, "POPC": 292, "POPS": 68}
    assert result["charge"]["net_charge_before_neutralization_e"] == -68.0
    expected = np.repeat([1, -1], 225)  # residues 1..225 are the upper leaflet
    ours = plan(quor_py.PyLipidLeafletPlan, u, HEADS)
    np.testing.assert_array_equal(ours["values"][:, 0], expected)
    theirs = peer(AssignLeaflets, u, HEADS).leaflets
    np.testing.assert_array_equal(theirs[:, 0], expected)
    ours_apl = plan(quor_py.PyLipidAreaPlan, u, HEADS, theirs.astype(np.int8))["values"][:, 0]
    theirs_apl = peer(lpa.AreaPerLipid, u, HEADS, leaflets=theirs).areas[:, 0]
    for areas in (ours_apl, theirs_apl):
        assert areas[:225].mean() == pytest.approx(64.0, rel=1e-3)
        assert areas[225:].mean() == pytest.approx(64.0, rel=1e-3)
    # Phosphate planes 34 Å apart (CHOL has none).
    po4 = theirs[u.select_atoms(HEADS).resnames != "CHOL"].astype(np.int8)
    thickness = plan(quor_py.PyLipidMembraneThicknessPlan, u, "name PO4", po4, bins=0)["values"][0, 0]
    assert thickness == pytest.approx(34.0, abs=1e-3)
    found = LeafletFinder(u, HEADS, cutoff=15.0, pbc=True)
    assert sorted(len(g) for g in found.groups()) == [225, 225]
    na, cl = (len(u.select_atoms(f"resname {n}").residues) for n in ("NA", "CL"))
    assert na - cl == 68


def inside(geometry, xy):
    c = np.array(geometry["center_angstrom"], dtype=float)
    d = xy - c
    if geometry["shape"] == "circle":
        return np.hypot(*d.T) <= geometry["radius_angstrom"]
    t = np.radians(geometry.get("rotate_degrees", 0.0))
    u_, v_ = d[:, 0] * np.cos(t) + d[:, 1] * np.sin(t), -d[:, 0] * np.sin(t) + d[:, 1] * np.cos(t)
    if geometry["shape"] == "ellipse":
        rx, ry = geometry["radius_angstrom"]
        return (u_ / rx) ** 2 + (v_ / ry) ** 2 <= 1.0
    half = np.array(geometry["size_angstrom"]) / 2 + 1e-3
    return (np.abs(u_) <= half[0]) & (np.abs(v_) <= half[1])


POLYGON_64 = 32 * np.sin(2 * np.pi / 64) / np.pi  # a round hole is measured as its 64-segment polygon


@pytest.mark.parametrize("regions, area", [
    ([{"role": "hole", "geometry": {"shape": "circle", "center_angstrom": [10, 0], "radius_angstrom": 20}}],
     10000 - np.pi * 400 * POLYGON_64),
    ([{"role": "hole", "geometry": {"shape": "ellipse", "center_angstrom": [0, 0], "radius_angstrom": [30, 15],
                                    "rotate_degrees": 30}}], 10000 - np.pi * 450 * POLYGON_64),
    ([{"role": "patch", "geometry": {"shape": "rectangle", "center_angstrom": [-20, 10], "size_angstrom": [50, 40]}},
      {"role": "patch", "geometry": {"shape": "rectangle", "center_angstrom": [25, -25], "size_angstrom": [30, 30],
                                     "rotate_degrees": 45}}], 2000 + 900),
])
def test_holes_and_patches_through_the_run(tmp_path, regions, area):
    """Holes stay empty, lipids stay inside patches (both leaflets carry the regions), and the
    counts follow the region area."""
    req = request(leaflet("upper", regions=regions), leaflet("lower", regions=regions))
    result, u = build(req, tmp_path)
    for metrics in result["placement"]["leaflet_metrics"]:
        assert metrics["area"]["available_area_angstrom2"] == pytest.approx(area, rel=1e-4)
        assert metrics["lipid_count"] == int(np.floor(area / 64.0 + 0.5))
        assert metrics["geometry"]["violation_count"] == 0
    # The layout point of a POPC is its NC3 bead.
    xy = u.select_atoms("name NC3").positions[:, :2]
    within = np.zeros(len(xy), dtype=bool)
    for r in regions:
        within |= inside(r["geometry"], xy)
    patch = regions[0]["role"] == "patch"
    assert within.all() if patch else not within.any()


@pytest.mark.parametrize("placement", [{}, {"mode": "seeded", "random_seed": 11}])
@pytest.mark.parametrize("region, edges", [
    ({"role": "hole", "geometry": {"shape": "circle", "center_angstrom": [0, 0], "radius_angstrom": 15}}, (0, 1)),
    ({"role": "patch", "geometry": {"shape": "rectangle", "center_angstrom": [0, 0], "size_angstrom": [100, 60]}},
     (0,)),
])
def test_periodic_leaflet_with_a_hole_fills_the_cell_without_clashes(tmp_path, placement, region, edges):
    """One round hole, or a patch as wide as the cell, in a periodic leaflet: the lipids keep
    their neighbours across the cell edges as the leaflet without regions does, so no bead pair
    clashes and no strip along a periodic edge is left empty."""
    req = request(leaflet("upper", regions=[region]), leaflet("lower"))
    req["system"]["placement"] = placement
    result, u = build(req, tmp_path)
    assert result["placement"]["diagnostics"]["exclusion_violation_count"] == 0
    upper = result["placement"]["leaflet_metrics"][0]
    assert upper["geometry"]["violation_count"] == 0
    xy = u.select_atoms("name NC3 and prop z > 0").positions[:, :2]
    assert len(xy) == upper["lipid_count"]
    # Across each periodic edge the gap between the outermost lipids is one lattice spacing, as
    # inside the leaflet, not a spacing plus an empty strip.
    spacing = np.sqrt(upper["area"]["available_area_angstrom2"] / len(xy))
    for axis in edges:
        gap = xy[:, axis].min() + 100.0 - xy[:, axis].max()
        assert gap < 1.25 * spacing, (axis, gap, spacing)


@pytest.fixture(scope="module")
def ring_pdb(tmp_path_factory):
    """A ring of 40 backbone beads of radius 30 Å, written by MDAnalysis."""
    n = 40
    ring = mda.Universe.empty(n, n_residues=n, atom_resindex=np.arange(n), trajectory=True)
    ring.add_TopologyAttr("names", ["BB"] * n)
    ring.add_TopologyAttr("resnames", ["ALA"] * n)
    ring.add_TopologyAttr("resids", np.arange(1, n + 1))
    t = np.linspace(0, 2 * np.pi, n, endpoint=False)
    ring.atoms.positions = np.c_[30 * np.cos(t), 30 * np.sin(t), np.zeros(n)] + 50.0
    path = tmp_path_factory.mktemp("ring") / "ring.pdb"
    ring.atoms.write(str(path))
    return str(path)


def test_ring_protein_boundary_keeps_every_lipid_inside(tmp_path, ring_pdb):
    req = request(box=(100.0, 100.0, 90.0),
                  proteins=[{"name": "ring", "coordinates": ring_pdb, "placement": {"center_angstrom": [0, 0, 0]}}])
    req["membranes"][0]["protein_boundary"] = {"protein": "ring", "buffer_angstrom": 2.0}
    result, u = build(req, tmp_path)
    disc = np.pi * 28.0 ** 2  # outer radius 30 less the buffer
    for metrics in result["placement"]["leaflet_metrics"]:
        assert metrics["area"]["method"] == "protein_boundary_area"
        assert metrics["area"]["available_area_angstrom2"] == pytest.approx(disc, rel=1e-4)
        assert metrics["lipid_count"] == int(np.floor(disc / 64.0 + 0.5))
        assert metrics["geometry"]["violation_count"] == 0
    centre = u.select_atoms("resname ALA").positions[:, :2].mean(axis=0)
    lipids = u.select_atoms("resname POPC")
    assert np.hypot(*(lipids.positions[:, :2] - centre).T).max() < 28.0
    assert len(lipids.residues) == 2 * int(np.floor(disc / 64.0 + 0.5))


def test_solvent_zones_with_salt_and_neutralisation(tmp_path):
    """Water and 0.15 M NaCl in two zones above and below a charged bilayer: the solvent stays in
    its zones, the zone counts follow the molarity rules, and the topology's charges sum to zero."""
    zones = [{"name": "top", "center_angstrom": [0, 0, 40], "box_size_angstrom": [80, 80, 40],
              "salt_molarity_mol_l": 0.15},
             {"name": "bottom", "center_angstrom": [0, 0, -40], "box_size_angstrom": [80, 80, 40],
              "salt_molarity_mol_l": 0.15}]
    req = request(leaflet("upper", [{"lipid": "POPS", "fraction": 0.25}, {"lipid": "POPC", "fraction": 0.75}]),
                  box=(80.0, 80.0, 120.0),
                  environment={"solvent": {"enabled": True, "zones": zones}, "ions": {"neutralize": True}},
                  outputs={"coordinates": "s.gro", "topology": "t.top", "manifest": "s.json"})
    result, u = build(req, tmp_path)
    assert result["summary"]["lipid_counts"] == {"POPC": 175, "POPS": 25}
    counts = result["summary"]["solvent_counts"]
    # Each zone box is 80 × 80 × 40 Å from 20 Å out; the membrane's slab reaches 2.64 Å past the
    # outermost lipid bead (18 Å), so 80 × 80 × 39.36 Å = 251.9 nm³ of it is outside the slab, less
    # the room next to the head groups that the clash distance keeps clear: fewer than 2107 W per
    # zone, at the molarity of the free volume the summary reports.
    head = u.select_atoms("resname POPC POPS").positions[:, 2].max()
    assert head == pytest.approx(18.0, abs=0.01)
    outside_slab = int(np.floor(80 * 80 * (60.0 - (18.0 + 2.64)) * 1e-3 * 55.56 * 0.602214076 / 4 + 0.5))
    free = result["placement"]["solvent"]["free_volume_nm3"]
    assert abs(counts["W"] - free * 55.56 * 0.602214076 / 4) <= 2
    assert 0.9 * 2 * outside_slab < counts["W"] < 2 * outside_slab == 2 * 2107
    # 0.15 M of each ion in the volume of the real water the beads stand for; the 25 counter-ions
    # of the POPS are added in the first zone.
    water_nm3 = counts["W"] * 4 * 18.01528e-3 / (996.69 * 6.02214076e23) * 1e27
    salt = water_nm3 * 0.15 * 0.602214076
    assert abs(counts["CL"] - salt) <= 1 and counts["NA"] == counts["CL"] + 25
    z = u.select_atoms("resname W NA CL").positions[:, 2]
    assert (np.abs(z) >= 20.0 - 1e-3).all() and (np.abs(z) <= 60.0 + 1e-3).all()
    top = mda.Universe(str(tmp_path / "t.top"), str(tmp_path / "s.gro"), topology_format="ITP")
    assert abs(float(top.atoms.charges.sum())) < 1e-4


def test_skewed_cell_layout(tmp_path):
    """A triclinic cell with a 60° in-plane angle: the lipids fill the cell's parallelogram at the
    requested area per lipid, each leaflet is found by LeafletFinder under the skewed box, and no
    bead pair of different lipids clashes under minimum image."""
    a, b = [80.0, 0.0, 0.0], [40.0, 69.282032, 0.0]
    req = request(box=(120.0, 69.282032, 100.0))
    req["system"].update(box_type="triclinic", box_vectors_angstrom=[a, b, [0.0, 0.0, 100.0]])
    result, u = build(req, tmp_path)
    cell_area = a[0] * b[1]
    for metrics in result["placement"]["leaflet_metrics"]:
        assert metrics["area"]["available_area_angstrom2"] == pytest.approx(cell_area, rel=1e-5)
        assert metrics["lipid_count"] == int(np.floor(cell_area / 64.0 + 0.5))
    n = int(np.floor(cell_area / 64.0 + 0.5))
    np.testing.assert_allclose(u.dimensions, [80, 80, 100, 90, 90, 60], atol=1e-3)
    # The head beads joined within 15 Å at their shortest images, every image searched, fall into two
    # leaflets of n; LeafletFinder's grid search, which may miss pairs in a skewed cell, finds them too.
    heads = u.select_atoms("name PO4")
    pairs, _ = pair_distances(heads.positions, heads.positions, 15.0, u.dimensions)
    graph = coo_matrix((np.ones(len(pairs)), (pairs[:, 0], pairs[:, 1])), shape=(len(heads), len(heads)))
    assert sorted(np.bincount(connected_components(graph, directed=False)[1])) == [n, n]
    groups = sorted(len(g) for g in LeafletFinder(u, "name PO4", cutoff=15.0, pbc=True).groups())
    assert groups == [n, n]
    lipids = u.select_atoms("resname POPC")
    # Every image searched (MDAnalysis's grid search misses pairs in skewed cells; it finds none here either).
    pairs, _ = pair_distances(lipids.positions, lipids.positions, 2 * 2.64, u.dimensions)
    assert not (lipids.resids[pairs[:, 0]] != lipids.resids[pairs[:, 1]]).any()
    assert len(pairs) > len(lipids)  # the beads of each lipid find each other
    diag = result["placement"]["diagnostics"]
    assert diag["exclusion_violation_count"] == 0 and diag["uses_minimum_image"] is True


def test_stacked_membranes_in_a_hexagonal_cell(tmp_path):
    """Two stacked POPC bilayers in a 60° cell: the stack's solvent zones take the system box's
    100 x 86.6 Å in the plane, which covers the cell once. Each leaflet holds the cell's area at
    64 Å² per lipid, and under minimum image in the skewed cell no solvent bead comes closer than
    the 4.64 Å clearance to a lipid bead, no two solvent beads closer than the 2.64 Å lattice
    spacing, and no beads of two lipids closer than two bead radii."""
    height = 132.0  # the stack's height: two bilayers with 30 Å of water between their surfaces
    layer = lambda name: {"membrane": {"name": name, "leaflets": [leaflet("upper"), leaflet("lower")]}, "solvent": {}}
    req = request(box=(100.0, 86.6025, height), environment={"ions": {"neutralize": True}},
                  stacked_membranes=[{"distance_angstrom": [30.0], "layers": [layer("m0"), layer("m1")]}])
    req["membranes"] = []
    req["system"].update(box_type="triclinic",
                         box_vectors_angstrom=[[100.0, 0.0, 0.0], [50.0, 86.6025, 0.0], [0.0, 0.0, height]])
    result, u = build(req, tmp_path)
    np.testing.assert_allclose(u.dimensions, [100, 100, height, 90, 90, 60], atol=1e-3)
    metrics = result["placement"]["leaflet_metrics"]
    assert [m["lipid_count"] for m in metrics] == [int(np.floor(100 * 86.6025 / 64.0 + 0.5))] * 4
    solvent, lipids = u.select_atoms("resname W NA CL"), u.select_atoms("resname POPC")
    assert result["summary"]["solvent_counts"]["W"] > 3000
    # The GRO keeps 0.01 Å, so distances read back may be short by up to 0.02 Å. Every image is
    # searched (MDAnalysis's grid search misses pairs in skewed cells; it finds none of these either).
    assert len(pair_distances(solvent.positions, lipids.positions, 4.64 - 0.02, u.dimensions)[0]) == 0
    pairs = pair_distances(solvent.positions, solvent.positions, 2.64 - 0.02, u.dimensions)[0]
    assert (pairs[:, 0] == pairs[:, 1]).all()
    pairs = pair_distances(lipids.positions, lipids.positions, 2 * 2.64, u.dimensions)[0]
    assert (lipids.resids[pairs[:, 0]] == lipids.resids[pairs[:, 1]]).all()
    # No water within 15 Å of either bilayer's mid-plane (its heads lie 18 Å out), anywhere in the
    # cell: the zones' corners past the parallelogram stay out of the membranes too.
    w = u.select_atoms("resname W").positions[:, 2]
    half = 2 * metrics[0]["lipid_count"]
    for first in (True, False):
        z = lipids.positions[(lipids.resids <= half) == first][:, 2]
        angle = np.angle(np.exp(2j * np.pi * z / height).mean())  # the mid-plane across the z face
        dz = (w - angle * height / (2 * np.pi) + height / 2) % height - height / 2
        assert (np.abs(dz) < 15.0).sum() == 0


@pytest.mark.parametrize("cell_height", [100.0, 180.0])
def test_stack_and_the_cell_given_as_vectors_are_one_period(tmp_path, cell_height):
    """Two POPC bilayers 30 Å apart in an 80 x 80 Å cell given as vectors. A c vector shorter than
    the stack is lengthened to it, so no beads of two lipids meet across the c face; a taller one
    keeps its height and the closing slab takes the difference, filled with water at the bulk
    density (8.365 beads per nm³) rather than left as a vacuum."""
    layer = lambda name: {"membrane": {"name": name, "leaflets": [leaflet("upper"), leaflet("lower")]}, "solvent": {}}
    req = request(box=(80.0, 80.0, cell_height), stacked_membranes=[{"distance_angstrom": [30.0], "layers": [layer("m0"), layer("m1")]}])
    req["membranes"] = []
    req["system"].update(box_type="triclinic", box_vectors_angstrom=[[80.0, 0, 0], [0, 80.0, 0], [0, 0, cell_height]])
    result, u = build(req, tmp_path)
    lipids = u.select_atoms("resname POPC")
    height = u.dimensions[2]
    assert height >= cell_height - 0.01
    assert result["box_meta"]["box_vectors_angstrom"][2][2] == pytest.approx(height, abs=0.01)
    pairs = capped_distance(lipids.positions, lipids.positions, 2.0, box=u.dimensions)[0]
    assert (lipids.resids[pairs[:, 0]] == lipids.resids[pairs[:, 1]]).all()
    # Both water slabs (between the bilayers, and the closing one through the periodic boundary)
    # hold water at the bulk density 6 Å beyond the head-group planes.
    planes = np.sort(u.select_atoms("name PO4").positions[:, 2]).reshape(4, -1).mean(axis=1)
    water = u.select_atoms("resname W").positions[:, 2]
    for lo, hi in ((planes[1] + 6.0, planes[2] - 6.0), (planes[3] + 6.0, planes[0] + height - 6.0)):
        inside = ((water - lo) % height) < (hi - lo)
        density = inside.sum() / (80.0 * 80.0 * (hi - lo) / 1000.0)
        assert density == pytest.approx(8.365, rel=0.06), (lo, hi, density)


def test_cif_read_by_gemmi_matches_the_gro(tmp_path):
    gemmi = pytest.importorskip("gemmi")
    req = request(leaflet("upper", [{"lipid": "POPC", "count": 30}]), leaflet("lower", [{"lipid": "CHOL", "count": 30}]),
                  box=(60.0, 60.0, 80.0), outputs={"coordinates": "s.gro", "cif": "s.cif", "manifest": "s.json"})
    result, gro = build(req, tmp_path)
    # The installed MDAnalysis has no PDBx reader: gemmi reads the file, MDAnalysis the GRO.
    cif = gemmi.read_structure(str(tmp_path / "s.cif"))
    residues = list(cif[0][0])
    assert [r.name for r in residues] == ["POPC"] * 30 + ["CHOL"] * 30
    assert [r.seqid.num for r in residues] == list(range(1, 61)) == list(gro.residues.resids)
    atoms = [a for r in residues for a in r]
    assert len(atoms) == len(gro.atoms) == result["summary"]["bead_count"]
    assert [a.name for a in atoms] == list(gro.atoms.names)
    xyz = np.array([a.pos.tolist() for a in atoms])
    np.testing.assert_allclose(xyz, gro.atoms.positions, atol=0.06)  # GRO keeps 0.01 nm
    assert (cif.cell.a, cif.cell.b, cif.cell.c) == pytest.approx((60, 60, 80))


@pytest.mark.skipif(shutil.which("gmx") is None, reason="GROMACS not installed")
def test_grompp_reports_the_residual_charge(tmp_path):
    """Without neutralisation the system keeps the lipids' charge, and grompp, given the topology
    with a header made here, reports that same net charge."""
    req = request(leaflet("upper", [{"lipid": "POPS", "count": 12}]), leaflet("lower", [{"lipid": "POPC", "count": 12}]),
                  box=(50.0, 50.0, 70.0), environment={"solvent": {"enabled": True}, "ions": {"salt_molarity_mol_l": 0}},
                  outputs={"coordinates": "s.gro", "topology": "t.top", "manifest": "s.json"})
    result, _ = build(req, tmp_path)
    text = (tmp_path / "t.top").read_text()
    types = sorted({line.split()[1] for block in text.split("[ atoms ]")[1:]
                    for line in block.split("[")[0].splitlines()
                    if line.strip() and not line.lstrip().startswith(";")})
    header = "[ defaults ]\n1 1\n\n[ atomtypes ]\n" + "".join(f"{t} 72.0 0.000 A 0.0 0.0\n" for t in types) + "\n"
    (tmp_path / "full.top").write_text(header + text)
    (tmp_path / "em.mdp").write_text("integrator = steep\nnsteps = 0\ncutoff-scheme = Verlet\n")
    proc = subprocess.run(["gmx", "grompp", "-f", "em.mdp", "-c", "s.gro", "-p", "full.top", "-o", "em.tpr",
                           "-maxwarn", "10"], cwd=tmp_path, capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert "System has non-zero total charge: -12.000000" in proc.stderr
    assert result["charge"]["net_charge_before_neutralization_e"] == -12.0


def test_topology_read_back_by_the_projects_reader(tmp_path):
    """The written topology feeds a second build as the charge topology of probe components, so
    the project's own GROMACS topology reader reads every molecule type: counts times charges sum
    to the neutralised zero and counts times sizes to the coordinates' atoms."""
    req = request(leaflet("upper", [{"lipid": "POPS", "count": 10}]), leaflet("lower", [{"lipid": "POPC", "count": 10}]),
                  box=(50.0, 50.0, 70.0), environment={"solvent": {"enabled": True}, "ions": {"neutralize": True}},
                  outputs={"coordinates": "a.gro", "topology": "a.top", "manifest": "a.json"})
    _, gro = build(req, tmp_path)
    text = (tmp_path / "a.top").read_text()
    molecules = [line.split() for line in text[text.index("[ molecules ]"):].splitlines()[1:]
                 if line.strip() and not line.startswith(";")]
    counts = {name: int(n) for name, n in molecules}
    assert set(counts) == {"POPS", "POPC", "W", "NA", "CL"} and counts["POPS"] == counts["POPC"] == 10
    probes = request(box=(100.0, 100.0, 100.0), outputs={"coordinates": "b.gro", "manifest": "b.json"},
                     solutes=[{"name": f"probe_{t}", "beads": [{"name": "X"}], "count": 1,
                               "charge_topology": "a.top", "charge_molecule_type": t} for t in counts])
    probes["membranes"] = []
    result, _ = build(probes, tmp_path)
    charges = {c["name"][6:]: c["per_instance_net_charge_e"] for c in result["charge"]["component_charges"]}
    assert all(c["source"] == f"gromacs_topology:a.top:{c['name'][6:]}" for c in result["charge"]["component_charges"])
    assert charges["POPS"] == -1.0 and charges["NA"] == 1.0
    assert sum(counts[t] * charges[t] for t in counts) == pytest.approx(0.0, abs=1e-4)
    sizes = {r.resname: len(r.atoms) for r in gro.residues}
    assert sum(counts[t] * sizes[t] for t in counts) == len(gro.atoms)
