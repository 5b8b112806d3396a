"""Leaflet layout, solvent and neutralisation of the membrane builder measured by independent
tools: the test-only tool `vorn_membrane_layout_tool` builds lipids (and solvent and ions) into a GRO
file, and MDAnalysis (LeafletFinder, capped_distance) and lipyphilic (AssignLeaflets, AreaPerLipid,
MembThickness) measure what it wrote."""

import json
import subprocess

import numpy as np
import pytest

from structtool import build_dir

mda = pytest.importorskip("MDAnalysis")
lipyphilic = pytest.importorskip("lipyphilic")
from MDAnalysis.analysis.leaflet import LeafletFinder  # noqa: E402
from MDAnalysis.lib.distances import capped_distance  # noqa: E402
from lipyphilic import analysis as lpa  # noqa: E402
from lipyphilic.leaflets.assign_leaflets import AssignLeaflets  # noqa: E402

TOOL = build_dir() / "bin" / "vorn_membrane_layout_tool"
LIPID_CLASH = 2 * 2.64  # two lipid beads of exclusion scale 1


def leaflet(name, side, composition, apl=64.0, **extra):
    return {"name": name, "side": side, "apl_angstrom2": apl, "composition": composition, **extra}


def request(leaflets, box=(120.0, 120.0, 140.0), environment=None, placement=None):
    system = {"box_size_angstrom": list(box)}
    if placement:
        system["placement"] = placement
    req = {"schema_version": "vorn-cg.build.v1", "system": system,
           "membranes": [{"name": "bilayer", "leaflets": leaflets}]}
    if environment:
        req["environment"] = environment
    return req


def build(tmp_path, req, name="system.gro"):
    if not TOOL.exists():
        pytest.skip(f"{TOOL} not built")
    gro = tmp_path / name
    proc = subprocess.run([str(TOOL)], input=json.dumps({"op": "build", "request": req, "gro": str(gro)}),
                          capture_output=True, text=True)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    out = json.loads(proc.stdout)
    assert "error" not in out, out
    return out, mda.Universe(str(gro))


def peer(cls, *args, **kwargs):
    obj = cls(*args, **kwargs)
    obj.run()
    return obj


POPC = [{"lipid": "POPC"}]


@pytest.fixture(scope="module")
def example(tmp_path_factory):
    return build(tmp_path_factory.mktemp("example"),
                 request([leaflet("upper", "upper", POPC), leaflet("lower", "lower", POPC)],
                         environment={"solvent": {"enabled": True}, "ions": {"neutralize": True}}))


def test_example_bilayer_leaflets_area_thickness_and_clearance(example):
    out, u = example
    assert [lf["counts"] for lf in out["leaflets"]] == [{"POPC": 225}, {"POPC": 225}]
    heads = u.select_atoms("name PO4")
    assert len(heads) == 450

    # MDAnalysis: two leaflets, residues 1-225 above and 226-450 below.
    found = LeafletFinder(u, "name PO4", cutoff=15.0, pbc=True)
    groups = sorted((g.residues.resids for g in found.groups()), key=lambda r: r.min())
    assert [len(g) for g in groups] == [225, 225]
    np.testing.assert_array_equal(groups[0], np.arange(1, 226))
    np.testing.assert_array_equal(groups[1], np.arange(226, 451))

    # lipyphilic: leaflets, area per lipid (periodic Voronoi) and thickness from the phosphates.
    leaflets = peer(AssignLeaflets, u, "name PO4").leaflets
    np.testing.assert_array_equal(leaflets[:225, 0], 1)
    np.testing.assert_array_equal(leaflets[225:, 0], -1)
    areas = peer(lpa.AreaPerLipid, u, "name PO4", leaflets=leaflets).areas[:, 0]
    assert areas[:225].mean() == pytest.approx(64.0, rel=1e-4)
    assert areas[225:].mean() == pytest.approx(64.0, rel=1e-4)
    thickness = peer(lpa.MembThickness, u, "name PO4", leaflets=leaflets).memb_thickness
    assert thickness[0] == pytest.approx(34.0, abs=1e-3)
    centre = u.dimensions[2] / 2
    np.testing.assert_allclose(heads.positions[:225, 2] - centre, 17.0, atol=1e-3)
    np.testing.assert_allclose(heads.positions[225:, 2] - centre, -17.0, atol=1e-3)

    # No bead pair of different lipids within the clash distance, under the periodic box, as the
    # placement diagnostics say.
    lipids = u.select_atoms("resname POPC")
    pairs, _ = capped_distance(lipids.positions, lipids.positions, LIPID_CLASH, box=u.dimensions)
    different = lipids.resids[pairs[:, 0]] != lipids.resids[pairs[:, 1]]
    assert not different.any()
    assert out["violations"] == 0
    assert out["min_margin"] > 0


def test_example_water_ions_and_neutral_charge(example):
    out, u = example
    for name, count in out["solvent_counts"].items():
        assert len(u.select_atoms(f"resname {name}").residues) == count
    assert out["solvent_counts"]["NA"] == out["solvent_counts"]["CL"] > 0
    assert out["total_charge"] == pytest.approx(0.0, abs=1e-4)
    # Residues in emission order: lipids, then water, then the ions.
    names = [r.resname for r in u.residues]
    first_w, first_na = names.index("W"), names.index("NA")
    assert set(names[:first_w]) == {"POPC"} and set(names[first_w:first_na]) == {"W"}
    # Water clears the membrane beads by the clearance radius.
    lipids, water = u.select_atoms("resname POPC"), u.select_atoms("resname W")
    pairs, _ = capped_distance(water.positions, lipids.positions, 4.64 - 1e-3, box=u.dimensions)
    assert len(pairs) == 0


def test_asymmetric_fractions_and_neutralisation(tmp_path):
    upper = [{"lipid": "POPC", "fraction": 0.5}, {"lipid": "POPS", "fraction": 0.3}, {"lipid": "CHOL", "fraction": 0.2}]
    lower = [{"lipid": "POPC", "fraction": 0.8}, {"lipid": "CHOL", "fraction": 0.2}]
    env = {"solvent": {"enabled": True}, "ions": {"neutralize": True, "salt_molarity_mol_l": 0.15}}
    out, u = build(tmp_path, request([leaflet("upper", "upper", upper), leaflet("lower", "lower", lower)],
                                     environment=env))
    # 225 copies each; floors 112/67/45 then the largest key (POPS) takes the last one.
    assert out["leaflets"][0]["counts"] == {"POPC": 112, "POPS": 68, "CHOL": 45}
    assert out["leaflets"][1]["counts"] == {"POPC": 180, "CHOL": 45}
    assert out["net_charge_before"] == pytest.approx(-68.0)
    assert out["counterion_count"] > 0
    assert out["residual"] == pytest.approx(0.0, abs=1e-4)
    assert out["total_charge"] == pytest.approx(0.0, abs=1e-4)
    heads = u.select_atoms("name PO4 ROH")
    leaflets = peer(AssignLeaflets, u, "name PO4 ROH").leaflets[:, 0]
    upper_ids = heads.resids <= 225
    assert (leaflets[upper_ids] == 1).all() and (leaflets[~upper_ids] == -1).all()
    assert len(u.select_atoms("resname NA").residues) - len(u.select_atoms("resname CL").residues) == 68


@pytest.mark.parametrize("region, inside", [
    ({"role": "hole", "geometry": {"shape": "circle", "center_angstrom": [0, 0], "radius_angstrom": 25}}, False),
    ({"role": "hole", "geometry": {"shape": "ellipse", "center_angstrom": [10, -5], "radius_angstrom": [30, 15],
                                   "rotate_degrees": 30}}, False),
    ({"role": "patch", "geometry": {"shape": "rectangle", "center_angstrom": [-20, 10], "size_angstrom": [60, 70],
                                    "rotate_degrees": 0}}, True),
])
def test_regions_keep_lipids_out_of_holes_and_inside_patches(tmp_path, region, inside):
    seeded = {"mode": "seeded", "candidate_source": "random", "random_seed": 7}
    out, u = build(tmp_path, request([leaflet("upper", "upper", POPC, regions=[region])], placement=seeded))
    n = out["leaflets"][0]["counts"]["POPC"]
    assert n == int(np.floor(out["leaflets"][0]["available_area"] / 64.0 + 0.5))
    assert out["leaflets"][0]["geometry_violations"] == 0
    # The lipid's layout point is its NC3 bead (no lateral offset); frame centred on the box.
    xy = u.select_atoms("name NC3").positions[:, :2] - u.dimensions[:2] / 2
    g = region["geometry"]
    c = np.array(g["center_angstrom"], dtype=float)
    if g["shape"] == "circle":
        within = np.hypot(*(xy - c).T) <= g["radius_angstrom"]
    elif g["shape"] == "ellipse":
        t = np.radians(g["rotate_degrees"])
        d = xy - c
        u_, v_ = d[:, 0] * np.cos(t) + d[:, 1] * np.sin(t), -d[:, 0] * np.sin(t) + d[:, 1] * np.cos(t)
        rx, ry = g["radius_angstrom"]
        within = (u_ / rx) ** 2 + (v_ / ry) ** 2 <= 1.0
    else:
        half = np.array(g["size_angstrom"]) / 2
        within = (np.abs(xy - c) <= half + 1e-3).all(axis=1)
    assert within.all() if inside else not within.any()


def test_same_seed_same_file_other_seed_other_file(tmp_path):
    def run(seed, name):
        placement = {"mode": "seeded", "candidate_source": "random", "random_seed": seed}
        env = {"solvent": {"enabled": True}, "ions": {"neutralize": True}}
        build(tmp_path, request([leaflet("upper", "upper", POPC), leaflet("lower", "lower", POPC)], box=(80, 80, 100),
                                environment=env, placement=placement), name)
        return (tmp_path / name).read_bytes()

    first = run(3, "a.gro")
    assert run(3, "b.gro") == first
    assert run(4, "c.gro") != first


def test_empty_cube_water_count(tmp_path):
    out, u = build(tmp_path, {"schema_version": "vorn-cg.build.v1", "system": {"box_size_angstrom": [100, 100, 100]},
                              "membranes": [],
                              "environment": {"solvent": {"enabled": True}}})
    assert out["solvent_counts"]["W"] == 8365
    assert len(u.select_atoms("resname W")) == 8365
