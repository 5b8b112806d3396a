"""All-atom to beads and back, each step by the project's own road: the source is mapped
automatically (bonds from the file's CONECT records or inferred), the bead trajectory is made from
the same all-atom trajectory by the coarse-grained trajectory mapping, and the source mapping's own
backmap plan rebuilds the atoms from those beads. Sources: the MDAnalysisTests adenylate kinase (PSF
and DCD) and the YiiP membrane protein with its lipids (GRO and XTC), both written out by MDAnalysis as
PDB (one model for the source, every frame for the trajectory, so frame 0 is the source to the
file's rounding), and a polyethylene chain built by the polymer builder, moved rigidly and jiggled
for later frames."""

import json
import subprocess

import numpy as np
import pytest

import cgtool
import quor_py
from structtool import build_dir

mda = pytest.importorskip("MDAnalysis")
datafiles = pytest.importorskip("MDAnalysisTests.datafiles")

BUILD_TOOL = build_dir() / "bin" / "vorn_build_tool"
TRAINING = build_dir().parents[1] / "components" / "vorn-build" / "tests" / "data" / "polyethylene_trimer.pdb"

# The default quality gates of a backmap request.
GATES = {"max_bead_error": 0.01, "max_link_bond_error": 0.25, "max_internal_bond_error": 1e-6}


def breaks_gates(d):
    return (d["mapped_bead_max_error"] > GATES["max_bead_error"] or d["link_bond_max_error"] > GATES["max_link_bond_error"]
            or d["internal_bond_max_error"] > GATES["max_internal_bond_error"] or d["chirality_inversion_count"] > 0
            or d["steric_clash_count"] > 0 or not d["finite"])


def rmsd(a, b):
    return float(np.sqrt(((np.asarray(a, float) - np.asarray(b, float)) ** 2).sum(axis=1).mean()))


def write_source_and_trajectory(universe, d, frames, boxes=None):
    """Frame 0 as a one-model PDB and `frames` (positions, with `boxes` when given) as a multi-model
    PDB, by MDAnalysis."""
    boxes = boxes or [universe.dimensions] * len(frames)
    universe.atoms.positions = frames[0]
    universe.dimensions = boxes[0]
    universe.atoms.write(str(d / "source.pdb"))
    with mda.Writer(str(d / "trajectory.pdb"), universe.atoms.n_atoms, multiframe=True) as w:
        for positions, box in zip(frames, boxes):
            universe.atoms.positions = positions
            universe.dimensions = box
            w.write(universe.atoms)
    return d / "source.pdb", d / "trajectory.pdb"


def round_trip(d, source, trajectory):
    """Source mapping, trajectory mapping and backmap; returns (mapping, plan, backmap result)."""
    request = d / "srcmap.json"
    request.write_text(json.dumps({"handoff": {"coordinates": str(source)}, "source": {"kind": "structure"},
                                   "polymer": {"enabled": True}}))
    plan_path = d / "plan.json"
    mapping = cgtool.run("srcmap", request, plan_path)
    beads = mapping["beads"]
    maptraj = d / "maptraj.json"
    maptraj.write_text(json.dumps({"path": str(trajectory), "output": str(d / "beads.dcd"),
                                   "bead_names": [b["name"] for b in beads],
                                   "atom_indices": [b["atom_indices"] for b in beads],
                                   "options": {"topology": str(source)}}))
    cgtool.run("maptraj", maptraj)
    # The beads of frame 0 from the trajectory mapping are the source mapping's own beads.
    first = mda.Universe(str(d / "beads.dcd")).trajectory[0].positions
    assert np.abs(first - np.array([b["center"] for b in beads])).max() < 1e-4
    r = {"schema_version": "vorn-cg.backmap.v1", "plan_path": str(plan_path), "trajectory_path": str(d / "beads.dcd"),
         "output": {"out_dir": str(d / "out"), "formats": ["pdb", "xtc"]}, "quality": {"on_violation": "warn"},
         "include_coordinates": True}
    code, result = quor_py.cg_backmap_run(json.dumps(r))
    assert code == 0, result
    return mapping, json.loads(plan_path.read_text()), result


def check_round_trip(mapping, plan, result, frames):
    templates = plan["plan"]["templates"]
    assert result["frame_count"] == len(frames) == len(result["diagnostics"])
    assert result["atom_count"] == sum(len(t["source_atom_indices"]) for t in templates) == len(frames[0])
    errors = [rmsd(result["coordinates"][f], frames[f]) for f in range(len(frames))]
    print("backmap RMSD per frame (A):", ["%.4f" % e for e in errors])
    assert errors[0] < 1e-3
    d0 = result["diagnostics"][0]
    # Bead positions pass through single precision (about 1e-5 Å at 100 Å from the origin), so the
    # bead gate of 1e-5 Å may report frame 0 of a large system; bonds and links come back exactly.
    assert d0["mapped_bead_max_error"] < 1e-4 and d0["steric_clash_count"] == 0, d0
    assert d0["link_bond_max_error"] < 1e-4 and d0["internal_bond_max_error"] < GATES["max_internal_bond_error"]
    assert d0["link_count"] == len(plan["plan"]["links"])
    # Every frame that breaks a default gate is reported, and no other; handedness is never lost.
    broken = [f for f, d in enumerate(result["diagnostics"]) if breaks_gates(d)]
    assert [int(w.split()[1]) for w in result["warnings"]] == broken
    assert all(d["chirality_inversion_count"] == 0 and d["finite"] for d in result["diagnostics"])
    return errors


@pytest.fixture(scope="module")
def adk(tmp_path_factory):
    d = tmp_path_factory.mktemp("rt_adk")
    u = mda.Universe(datafiles.PSF, datafiles.DCD)
    frames = [ts.positions.copy() for ts in u.trajectory[:12]]
    source, trajectory = write_source_and_trajectory(u, d, frames)
    reference = mda.Universe(str(trajectory))
    frames = [ts.positions.astype(np.float64) for ts in reference.trajectory]
    return d, source, trajectory, frames


def test_adenylate_kinase_comes_back_from_its_own_mapping(adk):
    d, source, trajectory, frames = adk
    mapping, plan, result = round_trip(d, source, trajectory)
    assert mapping["summary"]["bond_source"] == "coordinates_connectivity"
    assert mapping["summary"]["residue_count"] == 214
    assert sum(len(t["chirality"]) for t in plan["plan"]["templates"]) > 300
    errors = check_round_trip(mapping, plan, result, frames)
    assert max(errors[1:]) < 1.5
    # A mirrored bead frame still gives proper rotations: no centre changes hands.
    mirrored = [[-x, y, z] for x, y, z in (b["center"] for b in mapping["beads"])]
    r = {"schema_version": "vorn-cg.backmap.v1", "plan_path": str(d / "plan.json"), "frames": [mirrored],
         "output": {"out_dir": str(d / "mirror"), "formats": ["json"]}, "quality": {"on_violation": "warn"}}
    code, result = quor_py.cg_backmap_run(json.dumps(r))
    assert code == 0, result
    assert result["diagnostics"][0]["chirality_inversion_count"] == 0


def test_membrane_protein_system_with_inferred_bonds(tmp_path):
    # The protein and its lipids; the zinc sites are six-dummy constructs without elements, which
    # the molecule mapper turns into no bead (and a residue without beads has no backmap template).
    whole = mda.Universe(datafiles.GRO_MEMPROT, datafiles.XTC_MEMPROT)
    kept = whole.select_atoms("not resname ZNM")
    frames = [kept.positions.copy() for _ in whole.trajectory]
    boxes = [ts.dimensions.copy() for ts in whole.trajectory]
    u = mda.Merge(kept)
    # The GRO file has no chains: a new chain wherever residue numbers start again (two protomers).
    chain, previous, chains = 0, None, []
    for residue in u.residues:
        chain += previous is not None and residue.resid <= previous
        previous = residue.resid
        chains += ["ABCD"[chain]] * residue.atoms.n_atoms
    u.add_TopologyAttr("chainIDs", chains)
    source, trajectory = write_source_and_trajectory(u, tmp_path, frames, boxes)
    frames = [ts.positions.astype(np.float64) for ts in mda.Universe(str(trajectory)).trajectory]
    mapping, plan, result = round_trip(tmp_path, source, trajectory)
    assert mapping["summary"]["bond_source"] == "inferred_distance"
    assert mapping["summary"]["residue_count"] == u.residues.n_residues
    check_round_trip(mapping, plan, result, frames)
    # Rigid residue templates follow a protein's residues closely; a lipid, one residue of some
    # fifty heavy atoms, keeps its frame-0 shape and reports the difference.
    protein = u.select_atoms("protein").indices
    per_frame = [rmsd(np.asarray(result["coordinates"][f])[protein], frames[f][protein]) for f in range(len(frames))]
    print("protein backmap RMSD per frame (A):", ["%.3f" % e for e in per_frame])
    assert max(per_frame) < 2.0


def test_polymer_from_the_builder(tmp_path):
    if not BUILD_TOOL.exists():
        pytest.skip(f"{BUILD_TOOL} not built")
    proc = subprocess.run([str(BUILD_TOOL), "polymer-topology", "synthetic", str(TRAINING), "12", str(tmp_path / "pe")],
                          capture_output=True, text=True)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    built = mda.Universe(str(tmp_path / "pe.pdb"))
    assert [r.resname for r in built.residues] == ["HEA"] + ["REP"] * 10 + ["TAI"]
    rng = np.random.default_rng(7)
    x0 = built.atoms.positions.astype(np.float64)
    frames = [x0]
    for k in range(1, 6):
        angle = 0.3 * k
        turn = np.array([[np.cos(angle), -np.sin(angle), 0.0], [np.sin(angle), np.cos(angle), 0.0], [0.0, 0.0, 1.0]])
        frames.append((x0 - x0.mean(0)) @ turn.T + x0.mean(0) + [2.0 * k, 0.0, 0.0] + rng.normal(0, 0.05 * k, x0.shape))
    d = tmp_path / "rt"
    d.mkdir()
    source, trajectory = write_source_and_trajectory(built, d, frames)
    frames = [ts.positions.astype(np.float64) for ts in mda.Universe(str(trajectory)).trajectory]
    mapping, plan, result = round_trip(d, source, trajectory)
    roles = [r["role"] for r in mapping["summary"]["residue_bead_counts"]]
    assert roles == ["head"] + ["middle"] * 10 + ["tail"]
    assert len(plan["plan"]["links"]) == 11
    errors = check_round_trip(mapping, plan, result, frames)
    # One bead per residue and one link each side: the turn about that axis is free, so the
    # hydrogens of a jiggled frame swing; later frames report it.
    assert max(errors[1:]) < 2.0
