"""Backmapping a coarse-grained trajectory mapped from a real all-atom one (the MDAnalysisTests
adenylate kinase, PSF and DCD; the YiiP membrane protein with its lipids, GRO and XTC, bonds guessed
by MDAnalysis): the source frame comes back where its beads came from, chirality is
kept, later frames report their diagnostics, and the written GRO, PDB, XTC and DCD files are read by
MDAnalysis, gemmi and ParmEd. The backmapped heavy atoms, hydrogens added by PDBFixer, are
minimised by OpenMM (amber14) and go through `gmx pdb2gmx`, `gmx grompp` and `gmx mdrun`.

The plan is built here from the source the way a source mapping builds one: one template per
residue, beads of consecutive atoms, intra-residue bonds as constraints, inter-residue bonds as
links, chirality from the first three bonded neighbours."""

import json
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest

import quor_py

mda = pytest.importorskip("MDAnalysis")
datafiles = pytest.importorskip("MDAnalysisTests.datafiles")

GMX = shutil.which("gmx")

# CHARMM names of the PSF that amber14 and pdb2gmx spell differently.
AMBER_NAMES = {("ILE", "CD"): "CD1", (None, "OT1"): "O", (None, "OT2"): "OXT"}
AMBER_RESIDUES = {"HSD": "HID", "HSE": "HIE", "HSP": "HIP"}


def build_plan(atoms, bead_size=4, amber_names=False):
    """A backmap plan for `atoms` (an AtomGroup) at its current frame, and the bead atom lists."""
    local = {a.index: k for k, a in enumerate(atoms)}
    templates, beads, where = [], [], {}
    for residue in atoms.residues:
        members = [a for a in residue.atoms if a.index in local]
        resname = residue.resname
        if amber_names:
            resname = AMBER_RESIDUES.get(resname, resname)
        names = []
        for a in members:
            name = a.name
            if amber_names:
                name = AMBER_NAMES.get((resname, name), AMBER_NAMES.get((None, name), name))
            names.append(name)
        sites = []
        for start in range(0, len(members), bead_size):
            chunk = list(range(start, min(start + bead_size, len(members))))
            sites.append({"target_bead_index": len(beads), "atom_indices": chunk})
            beads.append([local[members[i].index] for i in chunk])
        t = len(templates)
        for i, a in enumerate(members):
            where[a.index] = (t, i)
        templates.append({
            "name": f"A:{residue.resid}:{resname}", "atom_names": names,
            "elements": [n[0] for n in names], "residue_names": [resname] * len(members),
            "residue_ids": [int(residue.resid)] * len(members), "chains": ["A"] * len(members),
            "source_atom_indices": [local[a.index] for a in members],
            "reference_coords": [[float(v) for v in a.position] for a in members],
            "bead_sites": sites, "bonds": [], "chirality": []})
    links, neighbours = [], {}
    for bond in atoms.universe.bonds:
        i, j = bond.atoms.indices
        if i not in where or j not in where:
            continue
        (ti, ai), (tj, aj) = where[i], where[j]
        d = float(np.linalg.norm(atoms.universe.atoms[i].position.astype(float) - atoms.universe.atoms[j].position))
        if ti == tj:
            templates[ti]["bonds"].append({"atom_i": ai, "atom_j": aj, "target_distance": d})
            neighbours.setdefault((ti, ai), []).append(aj)
            neighbours.setdefault((ti, aj), []).append(ai)
        else:
            links.append({"from_template": ti, "from_atom": ai, "to_template": tj, "to_atom": aj, "target_distance": d})
    for (t, m), n in neighbours.items():
        if len(n) < 3:
            continue
        p = np.array(templates[t]["reference_coords"])
        v = np.dot(np.cross(p[n[0]] - p[m], p[n[1]] - p[m]), p[n[2]] - p[m])
        if abs(v) > 1e-12:
            templates[t]["chirality"].append({"center": m, "neighbor_a": n[0], "neighbor_b": n[1], "neighbor_c": n[2],
                                              "reference_sign": 1 if v > 0 else -1})
    plan = {"schema_version": "vorn-cg.backmap-plan.v1",
            "plan": {"templates": templates, "links": links, "fudge_factor": 1.0}}
    return plan, beads


def bead_frame(positions, beads):
    return [positions[b].astype(np.float64).mean(axis=0).tolist() for b in beads]


def rmsd(a, b):
    return float(np.sqrt(((np.asarray(a, float) - np.asarray(b, float)) ** 2).sum(axis=1).mean()))


def request(plan, out_dir, **extra):
    r = {"schema_version": "vorn-cg.backmap.v1", "plan": plan, "output": {"out_dir": str(out_dir)}}
    r.update(extra)
    return r


def run(r):
    code, result = quor_py.cg_backmap_run(json.dumps(r))
    return code, result


@pytest.fixture(scope="module")
def adk():
    u = mda.Universe(datafiles.PSF, datafiles.DCD)
    u.trajectory[0]
    plan, beads = build_plan(u.atoms)
    return u, plan, beads


@pytest.fixture(scope="module")
def cg_dcd(adk, tmp_path_factory):
    """The bead trajectory of every AdK frame, written by MDAnalysis."""
    u, _, beads = adk
    path = tmp_path_factory.mktemp("cg") / "adk_cg.dcd"
    cg = mda.Universe.empty(len(beads), trajectory=True)
    with mda.Writer(str(path), len(beads)) as w:
        for ts in u.trajectory:
            cg.atoms.positions = np.array(bead_frame(u.atoms.positions, beads), dtype=np.float32)
            cg.dimensions = ts.dimensions
            w.write(cg.atoms)
    u.trajectory[0]
    return path


def test_source_frame_comes_back_with_chirality_kept(adk, tmp_path):
    u, plan, beads = adk
    source = u.atoms.positions.astype(np.float64)
    code, result = run(request(plan, tmp_path, frames=[bead_frame(source, beads)], include_coordinates=True))
    assert code == 0, result
    assert result["status"] == "completed"  # default gates, "error" policy
    assert result["atom_count"] == u.atoms.n_atoms
    assert rmsd(result["coordinates"][0], source) < 1e-3
    d = result["diagnostics"][0]
    n_chiral = sum(len(t["chirality"]) for t in plan["plan"]["templates"])
    assert n_chiral > 300
    assert d["chirality_inversion_count"] == 0 and d["steric_clash_count"] == 0
    assert d["link_bond_max_error"] < 1e-3 and d["link_count"] == len(plan["plan"]["links"]) > 200
    assert [m["name"] for m in result["atom_metadata"]] == list(u.atoms.names)
    assert [m["residue_id"] for m in result["atom_metadata"]] == list(u.atoms.resids)


def test_mirrored_beads_keep_every_handedness(adk, tmp_path):
    u, plan, beads = adk
    mirrored = [[-x, y, z] for x, y, z in bead_frame(u.atoms.positions, beads)]
    code, result = run(request(plan, tmp_path, frames=[mirrored], quality={"on_violation": "warn"}))
    assert code == 0, result
    assert result["diagnostics"][0]["chirality_inversion_count"] == 0


def test_trajectory_backmap_and_the_written_files(adk, cg_dcd, tmp_path):
    u, plan, beads = adk
    out = tmp_path / "out"
    r = request(plan, out, trajectory_path=str(cg_dcd), chunk_frames=16, quality={"on_violation": "warn"})
    r["output"].update(formats=["pdb", "gro", "xtc", "dcd", "json"], minimization_handoff=True)
    code, result = run(r)
    assert code == 0, result
    # Both schemas are draft-07 documents that accept what the run read and returned.
    jsonschema = pytest.importorskip("jsonschema")
    for kind, document in (("request", r), ("result", result)):
        schema = quor_py.cg_backmap_schema(kind)
        jsonschema.Draft7Validator.check_schema(schema)
        jsonschema.validate(document, schema)
    n = u.trajectory.n_frames
    assert result["frame_count"] == n == len(result["diagnostics"])
    assert [a["kind"] for a in result["artifacts"]] == [
        "backmapped_pdb", "backmapped_gro", "backmapped_xtc", "backmapped_dcd", "backmapped_json",
        "minimization_handoff_json"]

    # Every frame that broke a default gate is reported, and no other.
    q = {"max_bead_error": 0.01, "max_link_bond_error": 0.25, "max_internal_bond_error": 1e-6}
    broken = [g for g, d in enumerate(result["diagnostics"])
              if d["mapped_bead_max_error"] > q["max_bead_error"] or d["link_bond_max_error"] > q["max_link_bond_error"]
              or d["internal_bond_max_error"] > q["max_internal_bond_error"] or d["chirality_inversion_count"] > 0
              or d["steric_clash_count"] > 0]
    assert [int(w.split()[1]) for w in result["warnings"]] == broken
    assert result["status"] == ("completed_with_warnings" if broken else "completed")

    # The rebuilt trajectory against the all-atom one: the first frame to single precision, the
    # later ones as close as rigid residues on their beads allow.
    back = mda.Universe(str(out / "backmapped.pdb"), str(out / "backmapped.dcd"))
    assert back.trajectory.n_frames == n and back.atoms.n_atoms == u.atoms.n_atoms
    errors = []
    for ts_back, ts in zip(back.trajectory, u.trajectory):
        errors.append(rmsd(back.atoms.positions, u.atoms.positions))
    assert errors[0] < 1e-3
    assert max(errors) < 1.5, errors
    # Rigid residues keep their bonds and handedness in every frame; bead errors (the residues
    # deform) and link errors are what later frames report.
    for d in result["diagnostics"]:
        assert d["finite"] and d["chirality_inversion_count"] == 0 and d["internal_bond_max_error"] < 1e-6
    assert result["diagnostics"][0]["mapped_bead_max_error"] < 1e-4
    print("backmap RMSD per frame (A):", ["%.3f" % e for e in errors])
    print("bead max / link max / clashes:", [("%.2f" % d["mapped_bead_max_error"], "%.2f" % d["link_bond_max_error"],
                                              d["steric_clash_count"]) for d in result["diagnostics"][::10]])
    xtc = mda.Universe(str(out / "backmapped.pdb"), str(out / "backmapped.xtc"))
    assert xtc.trajectory.n_frames == n
    u.trajectory[0]
    assert np.abs(xtc.trajectory[0].positions - u.atoms.positions).max() < 0.011  # XTC keeps 0.01 Å

    # GRO and PDB: same atoms and residues as the source, coordinates to their columns.
    for name, tolerance in (("backmapped.gro", 0.0051), ("backmapped.pdb", 0.00051)):
        s = mda.Universe(str(out / name))
        assert list(s.atoms.names) == list(u.atoms.names)
        assert list(s.atoms.resnames) == list(u.atoms.resnames)
        assert list(s.atoms.resids) == list(u.atoms.resids)
        assert np.abs(s.atoms.positions - u.atoms.positions).max() < tolerance
    gemmi = pytest.importorskip("gemmi")
    st = gemmi.read_structure(str(out / "backmapped.pdb"))
    model = st[0]
    assert model.count_atom_sites() == u.atoms.n_atoms
    assert [r.name for r in model["A"]] == list(u.residues.resnames[:len(model["A"])])
    first = model["A"][0][0]
    assert np.allclose([first.pos.x, first.pos.y, first.pos.z], u.atoms.positions[0], atol=5e-4)
    parmed = pytest.importorskip("parmed")
    for name, tolerance in (("backmapped.gro", 0.0051), ("backmapped.pdb", 0.00051)):
        s = parmed.load_file(str(out / name))
        assert len(s.atoms) == u.atoms.n_atoms and len(s.residues) == u.residues.n_residues
        assert np.abs(s.coordinates - u.atoms.positions).max() < tolerance

    stored = json.loads((out / "backmapped.json").read_text())
    assert stored["frame_count"] == n and stored["atom_count"] == u.atoms.n_atoms
    handoff = json.loads((out / "backmapped_minimization_handoff.json").read_text())
    assert handoff["recommended_inputs"]["coordinates"] == str(out / "backmapped.pdb")
    assert len(handoff["quality"]) == n

    # Bonds off their source length by more than 0.1 Å, measured by MDAnalysis on the written
    # DCD, are the ones the diagnostics count and the hand-off names, frame by frame.
    assert handoff["stretched_bond_bound_angstrom"] == 0.1
    u.trajectory[0]
    pairs = u.bonds.indices
    reference = np.linalg.norm(u.atoms.positions[pairs[:, 0]] - u.atoms.positions[pairs[:, 1]], axis=1)
    named = {}
    for b in handoff["stretched_bonds"]:
        named.setdefault(b["frame"], set()).add(tuple(sorted((b["source_atom_i"], b["source_atom_j"]))))
    for f, ts in enumerate(back.trajectory):
        lengths = np.linalg.norm(ts.positions[pairs[:, 0]] - ts.positions[pairs[:, 1]], axis=1)
        off = np.abs(lengths - reference)
        clear = {tuple(sorted(p)) for p, e in zip(pairs.tolist(), off) if e > 0.1 + 1e-3}
        assert clear <= named.get(f, set()), f
        assert named.get(f, set()) <= {tuple(sorted(p)) for p, e in zip(pairs.tolist(), off) if e > 0.1 - 1e-3}, f
        assert result["diagnostics"][f]["stretched_bond_count"] == len(named.get(f, set()))
    assert sum(d["stretched_bond_count"] for d in result["diagnostics"]) > 0


def test_membrane_protein_system(tmp_path):
    u = mda.Universe(datafiles.GRO_MEMPROT, datafiles.XTC_MEMPROT)
    u.guess_TopologyAttrs(to_guess=["bonds"], vdwradii={"D": 1.0})  # DM1..DM6 dummy atoms
    u.trajectory[0]
    plan, beads = build_plan(u.atoms)
    source = u.atoms.positions.astype(np.float64)
    code, result = run(request(plan, tmp_path, frames=[bead_frame(source, beads)], include_coordinates=True))
    assert code == 0, result
    assert rmsd(result["coordinates"][0], source) < 1e-3
    assert result["diagnostics"][0]["chirality_inversion_count"] == 0
    assert result["diagnostics"][0]["link_bond_max_error"] < 1e-3

    cg = mda.Universe.empty(len(beads), trajectory=True)
    path = tmp_path / "yiip_cg.xtc"
    with mda.Writer(str(path), len(beads)) as w:
        for ts in u.trajectory:
            cg.atoms.positions = np.array(bead_frame(u.atoms.positions, beads), dtype=np.float32)
            cg.dimensions = ts.dimensions
            cg.trajectory.ts.time = ts.time
            w.write(cg.atoms)
    r = request(plan, tmp_path / "out", trajectory_path=str(path), quality={"on_violation": "warn"})
    r["output"]["formats"] = ["gro", "xtc"]
    code, result = run(r)
    assert code == 0, result
    assert result["frame_count"] == u.trajectory.n_frames
    assert all(d["finite"] and d["chirality_inversion_count"] == 0 for d in result["diagnostics"])
    back = mda.Universe(str(tmp_path / "out" / "backmapped.gro"), str(tmp_path / "out" / "backmapped.xtc"))
    assert back.trajectory.n_frames == u.trajectory.n_frames
    assert list(back.residues.resnames) == list(u.residues.resnames)
    # Each backmapped frame keeps the time of the frame it was rebuilt from.
    times = [ts.time for ts in u.trajectory]
    assert times[1] > 0.0
    assert [ts.time for ts in back.trajectory] == pytest.approx(times, abs=1e-3)
    u.trajectory[0]
    assert np.abs(back.trajectory[0].positions - u.atoms.positions).max() < 0.011


def test_solvated_system_past_9999_residues_reads_in_every_peer(tmp_path):
    """AdK in water from MDAnalysisTests (TPR and XTC, 11,302 residues, GROMACS's four-letter
    CYSH, HISB, LYSH, a dodecahedral box) backmapped from its bead trajectory: the PDB keeps every
    field in its columns (residue numbers past 9,999 wrap as GROMACS writes them, four-letter
    names fill columns 18-21), so gemmi, MDAnalysis and `gmx editconf` read its coordinates, and
    the GRO and PDB written from the trajectory carry the first frame's box."""
    u = mda.Universe(datafiles.TPR, datafiles.XTC)
    u.trajectory[0]
    plan, beads = build_plan(u.atoms)
    cg = mda.Universe.empty(len(beads), trajectory=True)
    path = tmp_path / "adk_water_cg.trr"  # full precision, with the box
    with mda.Writer(str(path), len(beads)) as w:
        for ts in u.trajectory[:2]:
            cg.atoms.positions = np.array(bead_frame(u.atoms.positions, beads), dtype=np.float32)
            cg.dimensions = ts.dimensions
            w.write(cg.atoms)
    u.trajectory[0]
    out = tmp_path / "out"
    r = request(plan, out, trajectory_path=str(path), quality={"on_violation": "warn"})
    r["output"]["formats"] = ["pdb", "gro"]
    code, result = run(r)
    assert code == 0, result
    source = u.atoms.positions.astype(np.float64)
    assert u.residues.resids.max() > 9999 and {"CYSH", "HISB", "LYSH"} <= set(u.residues.resnames)

    pdb = out / "backmapped.pdb"
    lines = [line for line in pdb.read_text().splitlines() if line.startswith("ATOM")]
    assert {len(line) for line in lines} == {78}
    s = mda.Universe(str(pdb))
    assert list(s.atoms.names) == list(u.atoms.names)
    assert list(s.atoms.resnames) == list(u.atoms.resnames)
    # MDAnalysis takes the wrapped numbers back to the full ones.
    assert list(s.atoms.resids) == list(u.atoms.resids)
    assert lines[-1][22:26] == f"{u.atoms.resids[-1] % 10000:4d}"
    assert np.abs(s.atoms.positions - source).max() < 6e-4
    np.testing.assert_allclose(s.dimensions, u.dimensions, atol=2e-3)
    gemmi = pytest.importorskip("gemmi")
    st = gemmi.read_structure(str(pdb))
    assert st[0].count_atom_sites() == u.atoms.n_atoms
    # gemmi groups residues by its own rules: the same coordinates, in its order.
    positions = np.array([[a.pos.x, a.pos.y, a.pos.z] for ch in st[0] for r in ch for a in r])
    order = lambda p: p[np.lexsort(np.round(p, 2).T[::-1])]  # noqa: E731
    assert np.abs(order(positions) - order(source)).max() < 6e-4

    gro = mda.Universe(str(out / "backmapped.gro"))
    np.testing.assert_allclose(gro.dimensions, u.dimensions, atol=2e-3)
    if GMX is None:
        pytest.skip("GROMACS (gmx) not installed")
    done = subprocess.run([GMX, "-quiet", "editconf", "-f", str(pdb), "-o", str(tmp_path / "editconf.gro")],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    back = mda.Universe(str(tmp_path / "editconf.gro"))
    assert np.abs(back.atoms.positions - source).max() < 0.0051
    np.testing.assert_allclose(back.dimensions, u.dimensions, atol=0.02)


def test_make_whole_walks_every_residue_along_its_bonds(tmp_path):
    """Cobrotoxin's beads wrapped into a 40 Å box (residues cut by its faces) come back whole: every
    bead where its rebuilt atoms put it, and the protein as it was, moved by one lattice vector."""
    import MDAnalysisTests

    data = Path(MDAnalysisTests.__file__).parent / "data"
    u = mda.Universe(str(data / "cobrotoxin.tpr"), str(data / "cobrotoxin.pdb"))  # GROMACS's bonds
    protein = u.select_atoms("protein")
    plan, beads = build_plan(protein)
    source = protein.positions.astype(np.float64)
    beads_xyz = np.array(bead_frame(source, beads))
    box = 40.0
    wrapped = beads_xyz - np.floor(beads_xyz / box) * box
    assert (np.abs(wrapped - beads_xyz) > 1.0).any(axis=1).sum() > 10  # the frame is cut
    vectors = [[box, 0, 0], [0, box, 0], [0, 0, box]]
    for whole in (False, True):
        code, result = run(request(plan, tmp_path, frames=[wrapped.tolist()], box_vectors=vectors, make_whole=whole,
                                   include_coordinates=True, quality={"on_violation": "warn"}))
        assert code == 0, result
        error = result["diagnostics"][0]["mapped_bead_max_error"]
        print("make_whole", whole, "bead max error %.3f A" % error)
        if not whole:
            assert error > 5.0
            continue
        assert error < 0.01
        rebuilt = np.array(result["coordinates"][0])
        shift = rebuilt[0] - source[0]
        assert np.allclose(shift / box, np.round(shift / box), atol=1e-4)
        assert rmsd(rebuilt - shift, source) < 1e-3


def test_gates_fail_plainly(adk, tmp_path):
    u, plan, beads = adk
    frame = bead_frame(u.atoms.positions, beads)
    frame[10] = [c + 6.0 for c in frame[10]]  # one bead torn away from its residue
    r = request(plan, tmp_path / "g", frames=[frame])
    r["output"]["formats"] = ["pdb"]
    code, result = run(r)
    assert code == 1
    assert result["error"]["code"] == "vorn_cg.backmap_failed"
    assert result["error"]["message"].startswith("frame 0 quality gate failed: bead_max=")
    assert not (tmp_path / "g" / "backmapped.pdb").exists()
    r["quality"] = {"on_violation": "warn"}
    code, result = run(r)
    assert code == 0 and result["status"] == "completed_with_warnings" and len(result["warnings"]) == 1
    assert (tmp_path / "g" / "backmapped.pdb").exists()
    code, report = quor_py.cg_backmap_validate(json.dumps({"schema_version": "vorn-cg.backmap.v1", "plan_path": "p"}))
    assert code == 2 and report["error"]["message"] == "provide exactly one of non-empty frames or trajectory_path"


def test_tip4p_virtual_sites_are_not_clashes(tmp_path):
    """AdK in TIP4P water (MDAnalysisTests's adk_oplsaa.gro, ions left out), mapped by the agent
    and rebuilt from the agent's own CG PDB with the default gates: each water's massless MW site,
    0.15 Å from its oxygen, is no clash, and MDAnalysis reads the atoms back where GROMACS wrote
    them (up to a box vector). A site that does meet another molecule's atom still counts."""
    gro = Path(datafiles.GRO).parent / "adk_oplsaa.gro"
    if not gro.exists():
        pytest.skip("adk_oplsaa.gro not in MDAnalysisTests data")
    out = tmp_path / "cg"
    code, doc = quor_py.cg_agent_run(json.dumps({
        "name": "adkw", "source": {"kind": "structure", "coordinates": str(gro), "selection": "not resname NA+"},
        "output": {"out_dir": str(out)}}))
    assert code == 0, doc
    plan_path = out / "adkw_backmap_plan.json"
    r = {"schema_version": "vorn-cg.backmap.v1", "plan_path": str(plan_path), "trajectory_path": str(out / "adkw_cg.pdb"),
         "output": {"out_dir": str(tmp_path / "bm"), "formats": ["pdb"]}}
    code, result = run(r)
    assert code == 0 and result["status"] == "completed", result
    [d] = result["diagnostics"]
    assert d["steric_clash_count"] == 0 and d["minimum_nonbonded_distance"] > 1.0
    source = mda.Universe(str(gro)).select_atoms("not resname NA+")
    back = mda.Universe(str(tmp_path / "bm" / "backmapped.pdb"))
    assert list(back.atoms.names) == list(source.atoms.names)
    from MDAnalysis.lib.distances import minimize_vectors  # waters cut by the box come back whole
    shift = minimize_vectors(back.atoms.positions - source.atoms.positions, source.dimensions)
    assert np.abs(shift).max() < 0.01
    mw = back.select_atoms("name MW")
    assert len(mw) == 11084

    # Two waters of the plan, the second moved so that its oxygen sits 0.3 Å from the first's MW.
    plan = json.loads(plan_path.read_text())
    waters = [t for t in plan["plan"]["templates"] if t["atom_names"] == ["OW", "HW1", "HW2", "MW"]][:2]
    first, second = (np.array(t["reference_coords"]) for t in waters)
    second = second - second[0] + first[3] + [0.3, 0.0, 0.0]
    waters[1]["reference_coords"] = second.tolist()
    frame = []
    for t in waters:
        p = np.array(t["reference_coords"])
        for site in t["bead_sites"]:
            site["target_bead_index"] = len(frame)
            frame.append(p[site["atom_indices"]].mean(axis=0).tolist())
    two = {"schema_version": plan["schema_version"], "plan": {"templates": waters, "links": [], "fudge_factor": 1.0}}
    code, result = run(request(two, tmp_path / "two", frames=[frame], quality={"on_violation": "warn"}))
    assert code == 0, result
    assert result["diagnostics"][0]["steric_clash_count"] >= 1


@pytest.fixture(scope="module")
def heavy_pdb(adk, tmp_path_factory):
    """The protein's heavy atoms backmapped from their beads, with amber residue and atom names."""
    u, _, _ = adk
    heavy = u.select_atoms("not name H*")
    plan, beads = build_plan(heavy, amber_names=True)
    out = tmp_path_factory.mktemp("heavy")
    r = request(plan, out, frames=[bead_frame(heavy.positions, beads)])
    r["output"].update(formats=["pdb"], minimization_handoff=True)
    code, result = run(r)
    assert code == 0, result
    return out / "backmapped.pdb"


def test_openmm_minimises_the_backmapped_protein(heavy_pdb):
    app = pytest.importorskip("openmm.app")
    openmm = pytest.importorskip("openmm")
    unit = pytest.importorskip("openmm.unit")
    pdbfixer = pytest.importorskip("pdbfixer")
    fixer = pdbfixer.PDBFixer(filename=str(heavy_pdb))
    fixer.findMissingResidues()
    fixer.findMissingAtoms()
    assert not fixer.missingResidues and not fixer.missingAtoms  # every heavy atom came back
    fixer.addMissingHydrogens(7.0)
    forcefield = app.ForceField("amber14-all.xml")
    system = forcefield.createSystem(fixer.topology, nonbondedMethod=app.NoCutoff, constraints=None)
    context = openmm.Context(system, openmm.VerletIntegrator(0.001), openmm.Platform.getPlatformByName("Reference"))
    context.setPositions(fixer.positions)
    before = context.getState(getEnergy=True).getPotentialEnergy().value_in_unit(unit.kilojoule_per_mole)
    openmm.LocalEnergyMinimizer.minimize(context, 10.0, 200)
    after = context.getState(getEnergy=True).getPotentialEnergy().value_in_unit(unit.kilojoule_per_mole)
    assert np.isfinite(after) and after < before


def test_gromacs_prepares_and_minimises_the_backmapped_protein(heavy_pdb, shim, tmp_path):
    gmx = lambda *a, **kw: subprocess.run([GMX, "-quiet", *a], cwd=tmp_path, capture_output=True, text=True, **kw)
    proc = gmx("pdb2gmx", "-f", str(heavy_pdb), "-o", "conf.gro", "-p", "topol.top", "-ff", "amber99sb-ildn",
               "-water", "none", "-ignh")
    assert proc.returncode == 0, proc.stderr
    gmx("editconf", "-f", "conf.gro", "-o", "box.gro", "-d", "1.0", "-bt", "cubic")
    (tmp_path / "em.mdp").write_text("integrator = steep\nnsteps = 100\ncutoff-scheme = Verlet\npbc = xyz\n"
                                     "coulombtype = cut-off\nrcoulomb = 1.0\nrvdw = 1.0\n")
    proc = gmx("grompp", "-f", "em.mdp", "-c", "box.gro", "-p", "topol.top", "-o", "em.tpr", "-maxwarn", "2")
    assert proc.returncode == 0, proc.stderr
    env = {"LD_PRELOAD": str(shim), "PATH": "/usr/bin:/bin", "OMP_NUM_THREADS": "1"}
    proc = gmx("mdrun", "-nt", "1", "-pin", "off", "-deffnm", "em", env=env)
    assert proc.returncode == 0, proc.stderr
    log = (tmp_path / "em.log").read_text()
    assert "Steepest Descents" in log
    energies = [float(line.split()[-1]) for line in log.splitlines() if line.startswith("Potential Energy")]
    assert energies and np.isfinite(energies[-1]) and energies[-1] < 0


def gromacs_frames(folder, shim, top, cg_pdb, box, mdp, seed=5):
    """A short stochastic-dynamics run of the agent's own topology (`gmx mdrun` through the rdtscp
    shim), its velocities and noise from `seed`; returns the path of its compressed trajectory."""
    gmx = lambda *a, **kw: subprocess.run([GMX, "-quiet", *map(str, a)], cwd=folder, capture_output=True, text=True, **kw)
    done = gmx("editconf", "-f", cg_pdb, "-o", "box.gro", "-box", box, box, box, "-c")
    assert done.returncode == 0, done.stderr[-2000:]
    (folder / "md.mdp").write_text(
        "integrator = sd\nnsteps = 200\nref-t = 300\ntc-grps = System\ntau-t = 1.0\ncutoff-scheme = Verlet\n"
        "rvdw = 1.1\nrcoulomb = 1.1\nnstxout-compressed = 50\ngen-vel = yes\ngen-temp = 300\n"
        f"gen-seed = {seed}\nld-seed = {seed}\n" + mdp)
    done = gmx("grompp", "-f", "md.mdp", "-c", "box.gro", "-p", top, "-o", "md.tpr", "-maxwarn", "2")
    assert done.returncode == 0, done.stderr[-2000:]
    done = gmx("mdrun", "-nt", "1", "-pin", "off", "-deffnm", "md",
               env={"LD_PRELOAD": str(shim), "PATH": "/usr/bin:/bin", "OMP_NUM_THREADS": "1"})
    assert done.returncode == 0, done.stderr[-2000:]
    return folder / "md.xtc"


@pytest.mark.parametrize("system", ["hexanol", "peptide"])
def test_map_simulate_backmap_pipeline(tmp_path, shim, system):
    """The tools' own pipeline end to end: the agent maps a molecule (hexanol from its SMILES, a
    pdb2gmx peptide from its structure and topology) and writes its Martini topology, GROMACS runs
    it for 200 steps, and the backmap rebuilds every frame. The default gates refuse the MD frames
    (rigid templates cannot follow moved beads), naming the first; with `on_violation` "warn", as
    the guide says for simulation frames, every frame is rebuilt, those breaking a gate are named
    one by one, and MDAnalysis reads every frame with each residue whole."""
    out, box, mdp = mapped_molecule(tmp_path, system)
    xtc = gromacs_frames(out, shim, "mol_martini.top", "mol_cg.pdb", box, mdp)
    frames = len(mda.Universe(str(out / "md.tpr"), str(xtc)).trajectory)
    assert frames == 5
    r = {"schema_version": "vorn-cg.backmap.v1", "plan_path": str(out / "mol_backmap_plan.json"),
         "trajectory_path": str(xtc), "output": {"out_dir": str(tmp_path / "strict"), "formats": ["pdb"]}}
    code, result = run(r)
    assert code == 1 and "quality gate failed" in result["error"]["message"], result
    r["output"].update(out_dir=str(tmp_path / "bm"), formats=["pdb", "xtc"])
    r["quality"] = {"on_violation": "warn"}
    code, result = run(r)
    assert code == 0 and result["status"] == "completed_with_warnings", result
    assert result["frame_count"] == frames
    broken = [f for f, d in enumerate(result["diagnostics"]) if d["mapped_bead_max_error"] > 0.01 or
              d["link_bond_max_error"] > 0.25 or d["steric_clash_count"] > 0]
    assert broken and [int(w.split()[1]) for w in result["warnings"]] == broken
    assert all(d["finite"] and d["chirality_inversion_count"] == 0 for d in result["diagnostics"])
    # The guide's figures for such frames (every frame after the first, the source conformation).
    assert_guide_ranges(system, result["diagnostics"][1:])
    plan = json.loads((out / "mol_backmap_plan.json").read_text())
    atoms = sum(len(t["atom_names"]) for t in plan["plan"]["templates"])
    back = mda.Universe(str(tmp_path / "bm" / "backmapped.pdb"), str(tmp_path / "bm" / "backmapped.xtc"))
    assert len(back.atoms) == atoms and len(back.trajectory) == frames
    # Each residue comes back whole in every frame: its bonds as the plan measured them.
    pairs, first = [], 0
    for t in plan["plan"]["templates"]:
        pairs += [(first + b["atom_i"], first + b["atom_j"], b["target_distance"]) for b in t["bonds"]]
        first += len(t["atom_names"])
    i, j, target = (np.array(c) for c in zip(*pairs))
    for ts in back.trajectory:
        lengths = np.linalg.norm(ts.positions[i] - ts.positions[j], axis=1)
        assert np.abs(lengths - target).max() < 0.02  # XTC keeps 0.01 Å


# The guide's ranges for frames of 200 steps of the agent's own topology, over the seeds of
# GUIDE_SEEDS (every frame after the first): the largest mapped-bead error of a frame (Å), and for
# the peptide its largest link error (Å) and its clash count.
GUIDE_SEEDS = (5, 11, 23, 37, 41)
GUIDE_RANGES = {"hexanol": {"bead": (0.1, 1.1)}, "dodecanol": {"bead": (0.9, 3.4)},
                "ethyl_benzoate": {"bead": (2.8, 4.7)},
                "peptide": {"bead": (2.8, 5.8), "link": (1.7, 5.3), "clashes": (0, 4)}}
GUIDE_SMILES = {"hexanol": "CCCCCCO", "dodecanol": "CCCCCCCCCCCCO", "ethyl_benzoate": "CCOC(=O)c1ccccc1"}
DIAGNOSTIC = {"bead": "mapped_bead_max_error", "link": "link_bond_max_error", "clashes": "steric_clash_count"}


def assert_guide_ranges(system, diagnostics):
    for key, (low, high) in GUIDE_RANGES[system].items():
        values = [d[DIAGNOSTIC[key]] for d in diagnostics]
        assert low <= min(values) and max(values) <= high, (system, key, values)


def mapped_molecule(tmp_path, system):
    """The agent's run on the molecule: hexanol, dodecanol or ethyl benzoate from its SMILES, the
    nine-residue peptide from pdb2gmx's structure and topology; with the box edge (nm) and the mdp
    lines of its dynamics."""
    out = tmp_path / "cg"
    if system in GUIDE_SMILES:
        request = {"name": "mol", "smiles": GUIDE_SMILES[system]}
        box, mdp = 4, "dt = 0.01\n"
    else:
        quor_py.pep_build(sequence="AKAEAWGKA", output=str(tmp_path / "built.pdb"), oxt=True)
        done = subprocess.run([GMX, "-quiet", "pdb2gmx", "-f", "built.pdb", "-o", "peptide.pdb", "-p", "topol.top",
                               "-ff", "amber99sb-ildn", "-water", "none", "-ignh"], cwd=tmp_path, capture_output=True, text=True)
        assert done.returncode == 0, done.stderr[-2000:]
        request = {"name": "mol", "source": {"kind": "structure", "coordinates": str(tmp_path / "peptide.pdb"),
                                             "topology": str(tmp_path / "topol.top")}}
        box, mdp = 6, "dt = 0.02\ncoulombtype = reaction-field\nepsilon_r = 15\n"
    request.update(forcefield={}, output={"out_dir": str(out), "write_topology_top": True})
    code, doc = quor_py.cg_agent_run(json.dumps(request))
    assert code == 0, doc
    return out, box, mdp


@pytest.mark.parametrize("system", sorted(GUIDE_RANGES))
def test_md_frames_over_seeds_give_the_guides_ranges(tmp_path, shim, system):
    """The guide's figures for frames of a short GROMACS run of the agent's own topology (200 steps
    of stochastic dynamics, five seeds of velocities and noise): each seed's frames after the first
    lie in the ranges the guide gives for the molecule. Without reference data the agent's bonds
    are its default 0.47 nm: beads mapped closer are pulled apart, and the rigid templates cannot
    follow them. The CG PDB the dynamics start from is the plan's own conformation: its first frame
    rebuilds within the default gate."""
    out, box, mdp = mapped_molecule(tmp_path, system)
    if system in GUIDE_SMILES:
        bonds = (out / "mol_martini.itp").read_text().split("[ bonds ]")[1].split("[")[0].splitlines()
        assert {float(line.split()[3]) for line in bonds if line.strip() and not line.startswith(";")} == {0.47}
    for seed in GUIDE_SEEDS:
        folder = tmp_path / f"seed{seed}"
        shutil.copytree(out, folder)
        xtc = gromacs_frames(folder, shim, "mol_martini.top", "mol_cg.pdb", box, mdp, seed=seed)
        r = {"schema_version": "vorn-cg.backmap.v1", "plan_path": str(folder / "mol_backmap_plan.json"),
             "trajectory_path": str(xtc), "output": {"out_dir": str(folder / "bm"), "formats": ["pdb"]},
             "quality": {"on_violation": "warn"}}
        code, result = run(r)
        assert code == 0, result
        assert result["diagnostics"][0]["mapped_bead_max_error"] <= 0.01
        assert_guide_ranges(system, result["diagnostics"][1:])
