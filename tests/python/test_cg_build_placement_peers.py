"""Where a membrane build puts its water and its lipids, read back from the written GRO with
MDAnalysis: no water between the head-group planes away from holes in any placement mode, wet
pores, mixed lipid species in every part of a leaflet, and seeded random leaflets as even and as
free of clashes as the grid path."""

import json

import numpy as np
import pytest

import quor_py

mda = pytest.importorskip("MDAnalysis")
from MDAnalysis.lib.distances import capped_distance  # noqa: E402

pytestmark = pytest.mark.filterwarnings("ignore")

MODES = {
    "deterministic": {},
    "seeded-grid": {"mode": "seeded", "random_seed": 5},
    "seeded-random": {"mode": "seeded", "random_seed": 5, "candidate_source": "random"},
}
HOLE = {"role": "hole", "geometry": {"shape": "circle", "center_angstrom": [0.0, 0.0], "radius_angstrom": 20.0}}


def leaflet(side, composition=None, **extra):
    return {"name": side, "side": side, "apl_angstrom2": 64.0,
            "composition": composition or [{"lipid": "POPC"}], **extra}


def bilayer(upper, lower, box=(100.0, 100.0, 100.0), placement=None, solvent=True):
    req = {"system": {"box_size_angstrom": list(box), "placement": dict(placement or {})},
           "membranes": [{"name": "bilayer", "leaflets": [upper, lower]}],
           "outputs": {"coordinates": "s.gro", "manifest": "s.json"}}
    if solvent:
        req["environment"] = {"solvent": {"enabled": True}, "ions": {"neutralize": True}}
    return req


def worked_example(placement=None):
    """The guide's worked example: DOPC/CHOL 7:3 with a 20 Å hole over POPE/POPS 4:1."""
    return bilayer(leaflet("upper", [{"lipid": "DOPC", "fraction": 0.7}, {"lipid": "CHOL", "fraction": 0.3}],
                           regions=[HOLE]),
                   leaflet("lower", [{"lipid": "POPE", "fraction": 0.8}, {"lipid": "POPS", "fraction": 0.2}]),
                   placement=placement)


def build(req, folder):
    with pytest.MonkeyPatch.context() as mp:
        mp.chdir(folder)
        code, result = quor_py.cg_build_run(json.dumps(req))
    assert code == 0, result
    return result, mda.Universe(str(folder / req["outputs"]["coordinates"]))


def head_planes(u, n_upper):
    """Mean heights of the upper and lower leaflets' head beads (PO4, ROH for sterols)."""
    heads = u.select_atoms("name PO4 ROH")
    z = heads.positions[:, 2]
    upper = heads.resids <= n_upper
    return z[~upper].mean(), z[upper].mean()


def water_between_planes(u, n_upper, hole=None):
    low, high = head_planes(u, n_upper)
    w = u.select_atoms("resname W").positions
    between = (w[:, 2] > low) & (w[:, 2] < high)
    in_hole = np.zeros(len(w), dtype=bool)
    if hole is not None:
        centre, radius = hole
        in_hole = np.hypot(w[:, 0] - centre[0], w[:, 1] - centre[1]) < radius
    return (between & ~in_hole).sum(), (between & in_hole).sum(), len(w)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("case", ["plain", "worked-example"])
def test_no_water_between_the_head_group_planes_away_from_holes(tmp_path, mode, case):
    """At most 0.5 % of the W beads lie between the head-group planes away from the hole, in every
    placement mode; the hole's pore holds water across the upper leaflet."""
    if case == "plain":
        req, hole = bilayer(leaflet("upper"), leaflet("lower"), placement=MODES[mode]), None
    else:
        req, hole = worked_example(MODES[mode]), ((0.0, 0.0), 20.0)
    result, u = build(req, tmp_path)
    n_upper = result["placement"]["leaflet_metrics"][0]["lipid_count"]
    away, pore, total = water_between_planes(u, n_upper, hole)
    assert total == result["summary"]["solvent_counts"]["W"] > 4000
    assert away <= 0.005 * total, (away, total)
    if hole is not None:
        # Water fills the pore down to the mid-plane, where the intact lower leaflet begins.
        w = u.select_atoms("resname W").positions
        pore_z = w[np.hypot(w[:, 0], w[:, 1]) < 15.0][:, 2]
        assert ((pore_z > 0.0) & (pore_z < 15.0)).sum() > 50
    assert result["placement"]["diagnostics"]["exclusion_violation_count"] == 0


def test_module_example_keeps_its_water_out_of_the_bilayer(tmp_path):
    """The capabilities' example: water between the head-group planes only in the hole's pore."""
    example = quor_py.cg_build_example()
    example["outputs"] = {"coordinates": "s.gro", "manifest": "s.json"}
    hole = example["membranes"][0]["leaflets"][0]["regions"][0]["geometry"]
    result, u = build(example, tmp_path)
    n_upper = result["placement"]["leaflet_metrics"][0]["lipid_count"]
    away, pore, total = water_between_planes(u, n_upper, (hole["center_angstrom"], hole["radius_angstrom"]))
    assert away <= 0.005 * total, (away, total)
    assert pore > 5


@pytest.mark.parametrize("mode", ["deterministic", "seeded-grid"])
def test_species_are_mixed_in_every_quarter_of_each_leaflet(tmp_path, mode):
    """CHOL in the upper and POPS in the lower leaflet of the worked example: each quarter (strips
    along x and along y) holds the requested share within three standard deviations of counting."""
    result, u = build(worked_example(MODES[mode]) | {"environment": {}}, tmp_path)
    counts = result["placement"]["leaflet_metrics"]
    n_upper = counts[0]["lipid_count"]
    residues = u.residues
    centres = np.array([r.atoms.positions.mean(axis=0) for r in residues])
    upper = residues.resids <= n_upper
    for side, name, share in ((upper, "CHOL", 0.3), (~upper, "POPS", 0.2)):
        xy, names = centres[side][:, :2], residues.resnames[side]
        for axis in (0, 1):
            edges = np.linspace(-50.0, 50.0, 5)
            for lo, hi in zip(edges[:-1], edges[1:]):
                part = (xy[:, axis] >= lo) & (xy[:, axis] < hi)
                n = part.sum()
                assert n > 20
                got = (names[part] == name).mean()
                assert abs(got - share) <= 3.0 * np.sqrt(share * (1 - share) / n), (name, axis, lo, got, n)


RANDOM_CASES = {
    "plain": {},
    "hole-at-the-cell-edge": {"regions": [{"role": "hole", "geometry": {"shape": "circle", "center_angstrom": [50, 0],
                                                                         "radius_angstrom": 15}}]},
    "disc": {"exclusions": [{"center_angstrom": [0, 0], "radius_angstrom": 20}]},
}


@pytest.mark.parametrize("case", RANDOM_CASES)
def test_seeded_random_leaflets_are_as_even_and_clash_free_as_the_grid(tmp_path, case):
    """`candidate_source` "random" over several seeds: no bead pair clashes, no lipid in the hole
    or the disc, the ring around the disc no denser than the leaflet, and as many neighbours near
    the centre of the cell as near its edges."""
    extra = RANDOM_CASES[case]
    starts = set()
    for seed in range(1, 7):
        placement = {"mode": "seeded", "random_seed": seed, "candidate_source": "random"}
        req = bilayer(leaflet("upper", **extra), leaflet("lower"), box=(100.0, 100.0, 60.0), placement=placement,
                      solvent=False)
        result, u = build(req, tmp_path)
        assert result["placement"]["algorithm"] == "seeded_random_leaflet_candidates_pair_edge_exclusion_relaxation"
        assert result["placement"]["diagnostics"]["exclusion_violation_count"] == 0, seed
        metrics = result["placement"]["leaflet_metrics"][0]
        assert metrics["geometry"]["violation_count"] == 0
        n = metrics["lipid_count"]
        xy = u.select_atoms("name NC3").positions[:n, :2]  # a POPC's layout point is its NC3 bead
        starts.add(tuple(np.round(xy[0], 2)))
        if case == "disc":
            r = np.hypot(*xy.T)
            assert r.min() >= 20.0 - 1e-3
            ring = ((r >= 20.0) & (r < 30.0)).sum()
            assert ring <= 1.3 * np.pi * (30.0 ** 2 - 20.0 ** 2) / 64.0, (seed, ring)
        if case == "hole-at-the-cell-edge":
            dx = (xy[:, 0] - 50.0 + 50.0) % 100.0 - 50.0  # across the periodic edge
            assert np.hypot(dx, xy[:, 1]).min() >= 15.0 - 1e-3
        if case == "plain":
            # Neighbours within 14 Å (periodic): as many near the centre as near the edges.
            box = np.array([100.0, 100.0, 100.0, 90.0, 90.0, 90.0], dtype=np.float32)
            pos = np.c_[xy, np.zeros(n)].astype(np.float32)
            pairs = capped_distance(pos, pos, 14.0, box=box, return_distances=False)
            neighbours = np.bincount(pairs[:, 0], minlength=n) - 1
            centre = (np.abs(xy) < 25.0).all(axis=1)
            ratio = neighbours[centre].mean() / neighbours[~centre].mean()
            assert abs(ratio - 1.0) < 0.08, (seed, ratio)
    assert len(starts) > 1  # the seed matters


BULK_W_PER_NM3 = 55.56 * 0.602214076 / 4  # 55.56 M of water, four molecules to a W bead
SLAB_MARGIN = 2.64  # the solvent's excluded bead radius past the outermost lipid bead


def water_outside_the_slab(u, hole=None):
    """W beads outside the membrane's slab (the lipids' height range widened by the bead radius)
    and away from a hole's column, with the volume they fill, in nm³."""
    return water_beyond_the_head_groups(u, hole, beyond=SLAB_MARGIN)


def off_axis(positions, centre, box):
    """Distance in the plane from the vertical line through `centre`, minimum image in x and y."""
    d = [(positions[:, k] - centre[k] + box[k] / 2) % box[k] - box[k] / 2 for k in (0, 1)]
    return np.hypot(*d)


def water_in_the_pore(u, hole, sides):
    """W beads in a hole's cylinder between the heights of the leaflets it opens (the slab's
    half on that side of the mid-plane at 0, or all of it), with the cylinder's volume in nm³."""
    lipids = u.select_atoms("not resname W NA CL").positions[:, 2]
    low, high = lipids.min() - SLAB_MARGIN, lipids.max() + SLAB_MARGIN
    if sides == "upper":
        low = 0.0
    centre, radius = hole
    w = u.select_atoms("resname W").positions
    keep = (w[:, 2] > low) & (w[:, 2] < high) & (off_axis(w, centre, u.dimensions) < radius)
    return keep.sum(), np.pi * radius ** 2 * (high - low) * 1e-3


# Off-centre holes: a 30 Å pore through both leaflets, a 40 Å hole in the upper one that crosses
# the periodic edge at x = 50 Å.
PORES = {"no-hole": None, "pore": ("both", 30.0), "upper-hole": ("upper", 40.0)}


def water_beyond_the_head_groups(u, hole=None, beyond=5.0):
    """W beads more than `beyond` Å past the outermost lipid bead on either side of the membrane
    and away from a hole's column, with the volume they fill, in nm³."""
    lipids = u.select_atoms("not resname W NA CL").positions[:, 2]
    low, high = lipids.min() - beyond, lipids.max() + beyond
    lx, ly, lz = u.dimensions[:3]
    w = u.select_atoms("resname W").positions
    keep = (w[:, 2] < low) | (w[:, 2] > high)
    area = lx * ly
    if hole is not None:
        keep &= off_axis(w, hole[0], u.dimensions) >= hole[1]
        area -= np.pi * hole[1] ** 2
    return keep.sum(), area * (lz - (high - low)) * 1e-3


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("height", [60.0, 70.0, 100.0])
@pytest.mark.parametrize("pore", PORES)
def test_water_beyond_the_head_groups_is_at_bulk_density(tmp_path, mode, height, pore):
    """The water more than 5 Å beyond the outermost lipid bead is at the density of 55.56 M water
    within 8 %, in a thin water layer as in a tall one and in every placement mode: the count
    leaves out the room next to the head groups that the clearance from their beads keeps empty,
    and each water is placed evenly in the room its lattice point stands for. The water a hole's
    pore is given back holds it at that density within 10 %."""
    hole = None
    if PORES[pore] is None:
        req = bilayer(leaflet("upper"), leaflet("lower"), box=(100.0, 100.0, height), placement=MODES[mode])
    else:
        sides, radius = PORES[pore]
        hole = ((20.0, -10.0), radius)
        region = {"role": "hole", "geometry": {"shape": "circle", "center_angstrom": [20.0, -10.0],
                                               "radius_angstrom": radius}}
        req = bilayer(leaflet("upper", regions=[region]),
                      leaflet("lower", regions=[region] if sides == "both" else []),
                      box=(100.0, 100.0, height), placement=MODES[mode])
    result, u = build(req, tmp_path)
    count, volume = water_beyond_the_head_groups(u, hole)
    assert count / volume == pytest.approx(BULK_W_PER_NM3, rel=0.08), (count, volume)
    solvent = result["placement"]["solvent"]
    assert solvent["box_volume_nm3"] == pytest.approx(100 * 100 * height * 1e-3)
    # The water is counted from the free volume, which leaves out the slab and the clearance.
    water = result["summary"]["solvent_counts"]["W"]
    assert abs(water - solvent["free_volume_nm3"] * BULK_W_PER_NM3) <= 1.0
    if hole is None:
        _, slab_outside = water_outside_the_slab(u)
        assert solvent["free_volume_nm3"] < slab_outside
    else:
        inside, room = water_in_the_pore(u, hole, PORES[pore][0])
        assert inside / room == pytest.approx(BULK_W_PER_NM3, rel=0.10), (inside, room)


def test_a_hole_gives_its_pore_back_to_the_water(tmp_path):
    """The worked example's 20 Å hole holds water down to the mid-plane; away from it the water
    beyond the head groups stays at bulk density, so the pore's water is counted on top."""
    result, u = build(worked_example(), tmp_path)
    count, volume = water_beyond_the_head_groups(u, hole=((0.0, 0.0), 20.0))
    assert count / volume == pytest.approx(BULK_W_PER_NM3, rel=0.05), (count, volume)
    pore = result["summary"]["solvent_counts"]["W"] - count
    assert pore > 0.5 * np.pi * 15.0 ** 2 * 18.0 * 1e-3 * BULK_W_PER_NM3


def test_solvent_grid_at_the_contact_distance_fits_outside_the_membrane(tmp_path):
    """A 4.7 Å solvent lattice holds the water of the box outside the slab on its first pass:
    validation and the build both pass, and no squeeze pass is needed."""
    req = bilayer(leaflet("upper"), leaflet("lower"))
    req["environment"]["solvent"]["grid_spacing_angstrom"] = 4.7
    assert quor_py.cg_build_validate(json.dumps(req))[0] == 0
    result, u = build(req, tmp_path)
    assert result["placement"]["solvent"]["grid_squeeze_pass_count"] == 0
    count, volume = water_outside_the_slab(u)
    assert count / volume == pytest.approx(BULK_W_PER_NM3, rel=0.05)


def helix_pdb(path, centre, length=40.0, radius=2.3):
    """A coarse helix of BB beads along z about `centre` (x, y), one residue per bead."""
    lines = []
    for i, z in enumerate(np.arange(-length / 2, length / 2, 1.5)):
        t = i * 100.0 * np.pi / 180.0
        x, y = centre[0] + radius * np.cos(t), centre[1] + radius * np.sin(t)
        lines.append(f"ATOM  {i + 1:5d}  BB  ALA A{i + 1:4d}    {x:8.3f}{y:8.3f}{z:8.3f}  1.00  0.00           C")
    path.write_text("\n".join(lines) + "\nEND\n")
    return str(path)


@pytest.mark.parametrize("mode", MODES)
def test_footprint_follows_its_protein_to_where_it_is_placed(tmp_path, mode):
    """A helix stored at (21.8, 7.4) and placed at the origin by its centre of geometry, with a
    footprint that gives no centre: no lipid bead comes within 4 Å of the helix."""
    pdb = helix_pdb(tmp_path / "helix.pdb", (21.8, 7.4))
    req = bilayer(leaflet("upper"), leaflet("lower"), box=(100.0, 100.0, 80.0), placement=MODES[mode], solvent=False)
    req["proteins"] = [{"name": "helix", "coordinates": pdb, "placement": {"center_angstrom": [0, 0, 0]},
                        "footprint": {}}]
    result, u = build(req, tmp_path)
    helix = u.select_atoms("resname ALA").positions
    assert np.hypot(*helix[:, :2].mean(axis=0)) < 0.5
    lipids = u.select_atoms("resname POPC").positions
    box = np.array([100.0, 100.0, 80.0, 90.0, 90.0, 90.0], dtype=np.float32)
    assert len(capped_distance(helix, lipids, 4.0, box=box, return_distances=False)) == 0
    # The disc is the helix's radius plus the 5 Å buffer, where the helix stands.
    nc3 = u.select_atoms("name NC3").positions[:, :2]
    assert np.hypot(*nc3.T).min() >= 2.3 + 5.0 - 0.05


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("centre_z", [0.0, 40.0])
def test_a_dry_hole_across_a_periodic_face_takes_no_water(tmp_path, mode, centre_z):
    """A 15 Å hole through both leaflets at x = 45 Å, kept dry, crosses the periodic face at 50 Å:
    no W bead lies between the head-group planes over the hole on either side of the face. With
    the membrane at z = 40 Å the dry column also wraps across the z face."""
    region = {"role": "hole", "geometry": {"shape": "circle", "center_angstrom": [45.0, 0.0], "radius_angstrom": 15.0}}
    req = bilayer(leaflet("upper", regions=[region]), leaflet("lower", regions=[region]), placement=MODES[mode])
    req["membranes"][0].update(solvate_voids=False, center_z_angstrom=centre_z)
    result, u = build(req, tmp_path)
    w = u.select_atoms("resname W").positions
    lz = u.dimensions[2]
    dz = (w[:, 2] - centre_z + lz / 2) % lz - lz / 2
    over = off_axis(w, (45.0, 0.0), u.dimensions) < 15.0
    between = np.abs(dz) < 18.0  # the POPC head-group planes
    sides = w[over & between][:, 0]
    assert len(sides) == 0, (len(sides), sorted(set(np.sign(sides))))
    # The water keeps out of the hole only there: beyond the dry half thickness it is open.
    assert (over & (np.abs(dz) > 25.0)).sum() > 50
