"""build_agent_run end to end: the example requests on the example bundle, and polyethylene chains
built from the RDKit trimer, whose AMBER files ParmEd and OpenMM read and OpenMM minimises."""

import copy
import hashlib
import os
import tempfile
import json
import math
import shutil
from pathlib import Path

import numpy as np
import pytest

import quor_py

DATA = Path(__file__).resolve().parents[2] / "components" / "vorn-build" / "tests" / "data"
EXAMPLE_MODES = ["extended", "random_walk", "aligned", "ensemble", "sequence", "block", "random", "star", "branched",
                 "graph"]
SUFFIX = {"build_manifest": ".build.json", "charge_manifest": ".charge.json", "coordinates": ".pdb",
          "inpcrd": ".inpcrd", "topology": ".prmtop", "topology_graph": ".topology.json"}


def outputs(name):
    return {key: f"out/{name}{suffix}" for key, suffix in SUFFIX.items()}


def sha256(path):
    return "sha256:" + hashlib.sha256(Path(path).read_bytes()).hexdigest()


def pe_bundle(directory):
    """A source bundle around the polyethylene trimer: head H (HEA), repeat A (REP), tail T (TAI),
    joined tail carbon C2 to head carbon C1."""
    shutil.copy(DATA / "polyethylene_trimer.pdb", directory / "pe3.pdb")
    junction = lambda atom: {"attach_atom": {"scope": "unit", "selector": f"name {atom}"}, "bond_order": 1,
                             "leaving_atoms": [], "anchor_atoms": []}
    bundle = quor_py.build_agent_example_bundle()
    bundle.update({
        "bundle_id": "pe_trimer",
        "artifacts": {"source_coordinates": "pe3.pdb"},
        "junction_library": {"head": junction("C1"), "tail": junction("C2")},
        "unit_library": {
            "H": {"junctions": {"tail": "tail"}, "template_resname": "HEA"},
            "A": {"junctions": {"head": "head", "tail": "tail"}, "template_resname": "REP"},
            "T": {"junctions": {"head": "head"}, "template_resname": "TAI"},
        },
        "motif_library": {},
    })
    bundle["capabilities"]["sequence_token_support"] = {
        "tokens": ["H", "A", "T"], "allowed_adjacencies": [["H", "A"], ["A", "A"], ["A", "T"]]}
    bundle["capabilities"]["charge_transfer_supported"] = False
    (directory / "pe.bundle.json").write_text(json.dumps(bundle))
    return "pe.bundle.json"


def pe_request(bundle_path, units, mode="extended", seed=7, name="pe"):
    request = quor_py.build_agent_example("sequence", bundle_path)
    request["target"] = {"mode": "linear_sequence_polymer", "sequence": ["H"] + ["A"] * (units - 2) + ["T"],
                         "repeat_count": 1, "termini": {"head": "default", "tail": "default"},
                         "stereochemistry": {"mode": "inherit"}}
    request["realization"] = {"conformation_mode": mode, "seed": seed, "qc_policy": "strict"}
    request["artifacts"] = outputs(name)
    request.pop("conformer_policy", None)
    return request


def assert_openmm_minimises(artifacts, bonds, lower=True):
    """OpenMM (CPU, no cutoff) reads the written prmtop and inpcrd, finds a finite energy, and its
    minimiser lowers it (or, with lower=False, does not raise it) without stretching a bond of
    `bonds` (ParmEd bonds) more than 0.25 Å beyond its equilibrium length in the prmtop (a C-Cl
    bond rests near 1.8 Å, a torn one lies 2 Å and more beyond)."""
    app = pytest.importorskip("openmm.app")
    mm = pytest.importorskip("openmm")
    from openmm import unit

    system = app.AmberPrmtopFile(artifacts["topology"]).createSystem(nonbondedMethod=app.NoCutoff, constraints=None)
    context = mm.Context(system, mm.VerletIntegrator(0.001), mm.Platform.getPlatformByName("CPU"))
    context.setPositions(app.AmberInpcrdFile(artifacts["inpcrd"]).positions)
    before = context.getState(getEnergy=True).getPotentialEnergy().value_in_unit(unit.kilojoule_per_mole)
    mm.LocalEnergyMinimizer.minimize(context, 10.0, 500)
    state = context.getState(getEnergy=True, getPositions=True)
    after = state.getPotentialEnergy().value_in_unit(unit.kilojoule_per_mole)
    assert math.isfinite(before) and math.isfinite(after)
    assert after < before if lower else after <= before
    xyz = state.getPositions(asNumpy=True).value_in_unit(unit.angstrom)
    (harmonic,) = [f for f in system.getForces() if isinstance(f, mm.HarmonicBondForce)]
    rest = {}
    for k in range(harmonic.getNumBonds()):
        i, j, r0, _ = harmonic.getBondParameters(k)
        rest[frozenset((i, j))] = r0.value_in_unit(unit.angstrom)
    stretch = max(np.linalg.norm(xyz[b.atom1.idx] - xyz[b.atom2.idx]) - rest[frozenset((b.atom1.idx, b.atom2.idx))]
                  for b in bonds)
    assert stretch < 0.25, stretch


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    quor_py.build_agent_write_example_bundle("source.bundle.json")
    return tmp_path


@pytest.mark.parametrize("mode", EXAMPLE_MODES)
def test_every_example_request_runs(workdir, mode):
    request = quor_py.build_agent_example(mode)
    request["artifacts"] = outputs(mode)
    code, result = quor_py.build_agent_run(json.dumps(request))
    assert code == 0, result
    assert result["status"] == "ok"
    manifest = json.loads(Path(result["artifacts"]["build_manifest"]).read_text())
    for key in ("coordinates", "charge_manifest", "inpcrd", "topology", "topology_graph"):
        assert manifest["artifact_digests"][key] == sha256(result["artifacts"][key]), key
    assert manifest["md_ready_handoff"]["handoff_level"] == result["summary"]["handoff_level"]
    graph = json.loads(Path(result["artifacts"]["topology_graph"]).read_text())
    assert graph["schema_version"] == "vorn-build.topology-graph.v5"
    assert len(graph["atoms"]) == result["summary"]["atom_count"]
    # The charge manifest describes the written prmtop: the example bundle's per-atom charges are
    # laid on every residue (0.5 e on the caps, 1.0 e on each repeat unit) and its net charge is
    # the prmtop's sum; and a structure handed off as minimisable minimises in OpenMM.
    parmed = pytest.importorskip("parmed")
    structure = parmed.load_file(result["artifacts"]["topology"])
    charges = [a.charge for a in structure.atoms]
    charge = json.loads(Path(result["artifacts"]["charge_manifest"]).read_text())
    by_name = {"C1": 0.5, "C2": 1.0, "C3": 0.5}
    written = json.loads(Path(result["artifacts"]["topology_graph"]).read_text())["atoms"]
    assert charges == pytest.approx([by_name[a["name"]] for a in written], abs=1e-4)
    assert charge["net_charge_e"] == pytest.approx(sum(charges), abs=1e-3)
    assert "charge_unavailable" not in result["summary"]["limitations"]
    assert result["summary"]["handoff_level"] == "minimizable_synthetic"
    assert_openmm_minimises(result["artifacts"], structure.bonds, lower=False)


# Graph nodes and motif nodes with and without an applied name, lower case and digits among them:
# (node token, node applied name, applied name of the motif's second node) -> names per residue in
# the prmtop and the manifest, and in the written coordinates (a residue without an applied name
# keeps its template's name there).
@pytest.mark.parametrize("nodes, motif_name, names, written", [
    ([("A", "abc"), ("M2", None), ("B", "z")], "q7", ["ABC", "A", "Q7", "Z"], ["ABC", "RPT", "Q7", "Z"]),
    ([("B", None), ("A", "a1B")], None, ["B", "A1B"], ["RPT", "A1B"]),
])
def test_every_written_file_names_a_residue_alike(workdir, nodes, motif_name, names, written):
    """A residue's applied name, upper-cased, is its name in the PDB (ParmEd and MDAnalysis), the
    prmtop (ParmEd), the topology graph's atoms and residues and the manifest's lists; a residue
    without one keeps its template's name in the PDB and the graph's atoms, and the manifest still
    lists the training template each residue was built from."""
    parmed = pytest.importorskip("parmed")
    mda = pytest.importorskip("MDAnalysis")
    bundle = json.loads(Path("source.bundle.json").read_text())
    if motif_name:
        bundle["motif_library"]["M2"]["nodes"][1]["applied_resname"] = motif_name
    Path("source.bundle.json").write_text(json.dumps(bundle))
    request = quor_py.build_agent_example("graph")
    request["target"]["graph_nodes"] = [dict(id=f"n{k}", token=token, **({"applied_resname": name} if name else {}))
                                        for k, (token, name) in enumerate(nodes)]
    request["target"]["graph_edges"] = [{"id": f"e{k}", "from": f"n{k - 1}", "to": f"n{k}", "from_junction": "tail",
                                         "to_junction": "head", "bond_order": 1} for k in range(1, len(nodes))]
    request["target"]["graph_root"] = "n0"
    request.pop("conformer_policy", None)
    request["artifacts"] = outputs("named")
    code, result = quor_py.build_agent_run(json.dumps(request))
    assert code == 0, result
    art = result["artifacts"]
    assert [r.name for r in parmed.load_file(art["topology"]).residues] == names
    assert [r.name for r in parmed.load_file(art["coordinates"]).residues] == written
    assert list(mda.Universe(art["coordinates"]).residues.resnames) == written
    graph = json.loads(Path(art["topology_graph"]).read_text())
    assert [r["resname"] for r in graph["residues"]] == names
    assert [a["resname"] for a in graph["atoms"]] == [written[a["resid"] - 1] for a in graph["atoms"]]
    manifest = json.loads(Path(art["build_manifest"]).read_text())
    assert manifest["summary"]["applied_residue_resnames"] == names
    assert manifest["md_ready_handoff"]["applied_residue_resnames"] == names
    assert manifest["summary"]["template_sequence_resnames"] == ["RPT"] * len(names)


@pytest.mark.parametrize("name, message", [
    ("ABCD", "target.graph_nodes[0].applied_resname is 4 bytes long, wider than the 3 columns the file gives it"),
    ("A-B", 'target.graph_nodes[0].applied_resname holds "-" ("A-B"); a residue name of the build holds letters and '
            "digits only"),
])
def test_an_applied_residue_name_the_build_cannot_keep_is_refused(workdir, name, message):
    """An applied name is a residue name of three letters or digits: a longer one, or one with a mark
    the PDB column would hold, is refused at its pointer before anything is built."""
    request = quor_py.build_agent_example("graph")
    request["target"]["graph_nodes"][0]["applied_resname"] = name
    code, report = quor_py.build_agent_validate(json.dumps(request))
    assert code == 2
    assert report["errors"][0]["path"] == "/target/graph_nodes/0/applied_resname"
    assert report["errors"][0]["message"].startswith(message), report["errors"]


def test_events_stream_only_when_asked(workdir, capfd):
    request = quor_py.build_agent_example("extended")
    request["artifacts"] = outputs("events")
    code, _ = quor_py.build_agent_run(json.dumps(request))
    assert code == 0 and capfd.readouterr().err == ""
    code, _ = quor_py.build_agent_run(json.dumps(request), stream_ndjson=True)
    lines = capfd.readouterr().err.splitlines()
    events = [json.loads(line) for line in lines]
    assert [e["event"] for e in events] == [
        "run_started", "source_loaded", "phase_started", "chain_growth_started", "chain_growth_progress",
        "chain_growth_completed", "manifest_written", "phase_completed", "run_completed"]
    assert lines[0] == json.dumps({"event": "run_started", "request_id": request["request_id"]}, separators=(",", ":"))
    assert all(list(e)[0:2] == ["event", "request_id"] for e in events)
    assert events[4]["progress_pct"] == 100.0


def test_exit_codes_of_refused_requests(workdir):
    code, result = quor_py.build_agent_run("{")
    assert code == 2 and result["request_id"] == "vorn-build"
    request = quor_py.build_agent_example("random_walk")
    del request["realization"]["seed"]
    code, result = quor_py.build_agent_run(json.dumps(request))
    assert code == 2 and result["errors"][0]["code"] == "E_MISSING_SEED"


def test_ensemble_members_use_spaced_seeds(workdir):
    request = quor_py.build_agent_example("ensemble")
    request["artifacts"] = outputs("ens")
    request["realization"]["ensemble_size"] = 4
    code, result = quor_py.build_agent_run(json.dumps(request))
    assert code == 0, result
    members = json.loads(Path("out/ens.ensemble.json").read_text())["member_paths"]
    assert members == [f"out/ens.member_{i:03d}.pdb" for i in range(1, 5)]
    # Each member is the single build of its own seed: seed, +7919, +15838, +23757.
    for i, path in enumerate(members):
        single = quor_py.build_agent_example("random_walk")
        single["realization"]["seed"] = request["realization"]["seed"] + 7919 * i
        single["realization"]["relax"] = request["realization"]["relax"]
        single["target"] = request["target"]
        single["artifacts"] = outputs(f"single{i}")
        code, _ = quor_py.build_agent_run(json.dumps(single))
        assert code == 0
        atoms = lambda p: [l[30:54] for l in Path(p).read_text().splitlines() if l.startswith(("ATOM", "HETATM"))]
        assert atoms(path) == atoms(f"out/single{i}.pdb"), i


def test_deep_validation_records_and_the_run_reuses(workdir):
    request = quor_py.build_agent_example("extended")
    request["artifacts"] = outputs("recorded")
    request["validation"] = {"depth": "deep", "cache_mode": "prefer", "cache_dir": "cache"}
    code, answer = quor_py.build_agent_validate(json.dumps(request))
    assert code == 0, answer
    assert answer["preflight"]["executed"] is True and answer["preflight_cache"]["state"] == "written"
    assert not list(Path(tempfile.gettempdir()).glob(f"vorn_build_preflight_*_{os.getpid()}_*"))
    request["artifacts"] = outputs("reused")
    code, result = quor_py.build_agent_run(json.dumps(request))
    assert code == 0 and result["warnings"][-1]["code"] == "W_PREFLIGHT_CACHE_HIT"
    assert result["artifacts"]["coordinates"] == "out/reused.pdb"
    manifest = json.loads(Path("out/reused.build.json").read_text())
    assert manifest["artifact_digests"]["coordinates"] == sha256("out/reused.pdb")
    # The copied manifest names the new files, and the source files, relative to its own folder.
    for key in ("coordinates", "charge_manifest", "inpcrd", "topology", "topology_graph"):
        assert manifest["artifacts"][key] == Path(result["artifacts"][key]).name, key
    assert manifest["md_ready_handoff"]["coordinates"]["path"] == "reused.pdb"
    assert manifest["resolved_inputs"]["resolved_artifacts"]["build_manifest"] == "reused.build.json"
    assert manifest["source_bundle"]["bundle_path"] == "../source.bundle.json"
    assert (Path("out") / manifest["md_ready_handoff"]["source_structure_path"]).is_file()


# ---- polyethylene from the RDKit trimer, read by ParmEd and OpenMM ----


def test_polyethylene_run_is_read_and_minimised_by_openmm(workdir):
    parmed = pytest.importorskip("parmed")
    app = pytest.importorskip("openmm.app")
    import openmm as mm
    from openmm import unit

    bundle = pe_bundle(workdir)
    for units, mode in ((13, "extended"), (50, "random_walk")):
        request = pe_request(bundle, units, mode, name=f"pe{units}")
        code, result = quor_py.build_agent_run(json.dumps(request))
        assert code == 0, result
        summary = result["summary"]
        assert summary["qc"]["severe_nonbonded_clash_count"] == 0
        assert summary["qc"]["min_nonbonded_distance_angstrom"] >= 1.2, units
        assert summary["handoff_level"] == "minimizable_synthetic", summary["limitations"]
        art = result["artifacts"]

        structure = parmed.load_file(art["topology"], xyz=art["inpcrd"])
        assert len(structure.atoms) == summary["atom_count"] == 6 * units + 2
        graph = json.loads(Path(art["topology_graph"]).read_text())
        assert len(structure.bonds) == len(graph["bonds"])

        assert_openmm_minimises(art, structure.bonds, lower=False)


def test_polyethylene_same_seed_same_files_and_aligned_axis(workdir):
    bundle = pe_bundle(workdir)
    first = quor_py.build_agent_run(json.dumps(pe_request(bundle, 20, "random_walk", seed=3, name="a")))[1]
    files = {k: Path(first["artifacts"][k]).read_bytes()
             for k in ("coordinates", "inpcrd", "topology", "topology_graph", "charge_manifest")}
    again = quor_py.build_agent_run(json.dumps(pe_request(bundle, 20, "random_walk", seed=3, name="a")))[1]
    for key, data in files.items():
        assert Path(again["artifacts"][key]).read_bytes() == data, key
    other = quor_py.build_agent_run(json.dumps(pe_request(bundle, 20, "random_walk", seed=4, name="b")))[1]
    assert Path(other["artifacts"]["coordinates"]).read_bytes() != files["coordinates"]

    request = pe_request(bundle, 20, "aligned", name="aligned")
    request["realization"]["alignment_axis"] = "y"
    code, result = quor_py.build_agent_run(json.dumps(request))
    assert code == 0, result
    xyz = np.array([[float(l[30:38]), float(l[38:46]), float(l[46:54])]
                    for l in Path(result["artifacts"]["coordinates"]).read_text().splitlines()
                    if l.startswith(("ATOM", "HETATM"))])
    end_to_end = xyz[-1] - xyz[0]
    assert abs(end_to_end[1]) / np.linalg.norm(end_to_end) > 0.999


def ring_request(bundle_path, nodes, policy):
    """A ring of repeat units in "extended" mode: on a long ring the closing bond spans the chain and stays long."""
    request = pe_request(bundle_path, 5, "extended", name=f"ring_{policy}")
    request["target"] = {
        "mode": "polymer_graph", "graph_root": "n1", "termini": {"head": "default", "tail": "default"},
        "stereochemistry": {"mode": "inherit"},
        "graph_nodes": [{"id": f"n{i}", "token": "A"} for i in range(1, nodes + 1)],
        "graph_edges": [{"bond_order": 1, "from": f"n{i}", "from_junction": "tail", "id": f"e{i}",
                         "to": f"n{i % nodes + 1}", "to_junction": "head"} for i in range(1, nodes + 1)]}
    request["realization"]["qc_policy"] = policy
    return request


def test_quality_failures_strict_salvage_and_build(workdir, capfd):
    bundle = pe_bundle(workdir)
    capfd.readouterr()
    code, result = quor_py.build_agent_run(json.dumps(ring_request(bundle, 40, "strict")), stream_ndjson=True)
    events = [json.loads(line) for line in capfd.readouterr().err.splitlines()]
    assert code == 4 and result["status"] == "error"
    assert result["errors"][0]["code"] == "E_RUNTIME_BUILD"
    assert "build QC failed" in result["errors"][0]["message"]
    assert [w["code"] for w in result["warnings"]] == ["W_DEBUG_ARTIFACT"]
    assert result["failure_diagnostics"]["phase"] == "synthetic_topology_cleanup"
    assert events[-1]["event"] == "run_failed"
    assert events[-1]["diagnostics"]["phase"] == "synthetic_topology_cleanup"
    assert events[-1]["error"] == result["errors"][0]

    code, result = quor_py.build_agent_run(json.dumps(ring_request(bundle, 40, "salvage")))
    assert code == 3 and result["status"] == "salvaged"
    assert result["warnings"][-1]["code"] == "W_SALVAGED_BUILD"
    assert result["summary"]["acceptance_state"] == "salvaged"
    assert result["summary"]["handoff_level"] == "graph_bonded_only"
    assert "salvaged_qc_failure" in result["summary"]["limitations"]

    # An attach atom the template lacks fails the chain build itself.
    broken = json.loads(Path(bundle).read_text())
    broken["junction_library"]["tail"]["attach_atom"]["selector"] = "name H5"
    Path("broken.bundle.json").write_text(json.dumps(broken))
    code, result = quor_py.build_agent_run(json.dumps(pe_request("broken.bundle.json", 6)), stream_ndjson=True)
    events = [json.loads(line) for line in capfd.readouterr().err.splitlines()]
    assert code == 4 and result["errors"][0]["code"] == "E_RUNTIME_BUILD"
    assert result["failure_diagnostics"]["phase"] == "build_graph" and result["failure_diagnostics"].get("qc") is None
    assert events[-1]["event"] == "run_failed" and "diagnostics" in events[-1]


def over_budget(mode, field, value):
    request = quor_py.build_agent_example(mode)
    target = request["target"]
    if field == "blocks":
        target["blocks"][0]["count"] = value
    elif field == "ensemble_size":
        request["realization"]["ensemble_size"] = value
    else:
        target[field] = value
    return request


@pytest.mark.parametrize("mode, field, value, pointer", [
    ("extended", "n_repeat", 10**8, "/target/n_repeat"),
    ("extended", "n_repeat", 10**12, "/target/n_repeat"),
    ("extended", "n_repeat", 2**64 - 1, "/target/n_repeat"),
    ("sequence", "repeat_count", 4294967295, "/target/repeat_count"),
    ("sequence", "sequence", ["A"] * 5001, "/target/sequence"),
    ("block", "blocks", 10**15, "/target/blocks/0/count"),
    ("star", "arm_repeat_count", 2**63, "/target/arm_repeat_count"),
    ("ensemble", "ensemble_size", 10**12, "/realization/ensemble_size"),
])
def test_counts_beyond_the_budget_are_refused_before_expansion(workdir, mode, field, value, pointer):
    """Under a 3 GiB address-space cap in a child interpreter, validation and the run refuse each
    count at its JSON pointer, one error each, without expanding the target."""
    import subprocess
    import sys
    script = f"""
import json, resource, sys
resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
import quor_py
request = json.loads(sys.stdin.read())
print(json.dumps([quor_py.build_agent_validate(json.dumps(request)), quor_py.build_agent_run(json.dumps(request))]))
"""
    proc = subprocess.run([sys.executable, "-c", script], input=json.dumps(over_budget(mode, field, value)),
                          capture_output=True, text=True, timeout=60, env=os.environ)
    assert proc.returncode == 0, proc.stderr
    for code, result in json.loads(proc.stdout):
        assert code == 2 and len(result["errors"]) == 1, result["errors"]
        error = result["errors"][0]
        assert (error["code"], error["path"]) == ("E_INVALID_TARGET", pointer), error


def test_each_token_counts_what_it_expands_to(workdir):
    """A plain chain of 4,999 residues validates with the example bundle and with a bundle holding
    an unused ten-node motif; the example's two-node motif M2 counts two residues a token."""
    bundle = json.loads(Path("source.bundle.json").read_text())
    big = copy.deepcopy(bundle["motif_library"]["M2"])
    big["nodes"] = [{"id": f"m{i}", "token": "A"} for i in range(1, 11)]
    big["edges"] = [{"from": f"m{i}", "to": f"m{i + 1}", "from_junction": "tail", "to_junction": "head", "bond_order": 1}
                    for i in range(1, 10)]
    big["exposed_ports"] = {"head": {**big["exposed_ports"]["head"], "node_id": "m1"},
                            "tail": {**big["exposed_ports"]["tail"], "node_id": "m10"}}
    big["root_node_id"] = "m1"
    bundle["motif_library"]["M10"] = big
    Path("big.bundle.json").write_text(json.dumps(bundle))

    def validate(bundle_path, sequence):
        request = quor_py.build_agent_example("sequence", bundle_path)
        request["target"]["sequence"] = sequence
        request["target"]["repeat_count"] = 1
        request["validation"] = {"depth": "shallow", "cache_mode": "off"}
        code, result = quor_py.build_agent_validate(json.dumps(request))
        return code, [(e["code"], e["path"]) for e in result.get("errors", [])]

    plain = ["H"] + ["A"] * 4997 + ["T"]
    assert validate("source.bundle.json", plain) == (0, [])
    assert validate("big.bundle.json", plain) == (0, [])
    assert validate("source.bundle.json", ["H"] + ["M2"] * 2498 + ["T"]) == (0, [])
    assert validate("source.bundle.json", ["H"] + ["M2"] * 2500 + ["T"]) == (2, [("E_INVALID_TARGET", "/target/sequence")])
    assert validate("big.bundle.json", ["H"] + ["M10"] * 500 + ["T"]) == (2, [("E_INVALID_TARGET", "/target/sequence")])


@pytest.mark.parametrize("mode, repeats, termini, pointer", [
    # One arm of A on the core's head: core + arm + a tail cap on the arm end and one on the core.
    ("star", 4996, "caps", None), ("star", 4997, "caps", None), ("star", 4998, "caps", "/target/termini"),
    ("star", 4999, "default", None), ("star", 5000, "default", "/target/arm_repeat_count"),
    # The root, a branch of A from its tail, a head cap on the root and a tail cap on the branch end.
    ("branched", 4997, "caps", None), ("branched", 4998, "caps", "/target/termini"),
    ("branched", 4999, "default", None), ("branched", 5000, "default", "/target/branch_tree/children/0/repeat_count"),
])
def test_star_and_branched_budgets_count_the_core_and_the_caps(workdir, mode, repeats, termini, pointer):
    request = quor_py.build_agent_example(mode)
    target = request["target"]
    if mode == "star":
        target.update(core_token="A", core_junctions=["head"], arm_sequence=["A"], arm_repeat_count=repeats)
    else:
        target["branch_tree"] = {"token": "A", "children": [
            {"sequence": ["A"], "repeat_count": repeats, "parent_junction": "tail", "child_junction": "head"}]}
    target["termini"] = {"head": "H", "tail": "T"} if termini == "caps" else {"head": "default", "tail": "default"}
    request["validation"] = {"depth": "shallow", "cache_mode": "off"}
    code, result = quor_py.build_agent_validate(json.dumps(request))
    errors = [(e["code"], e["path"]) for e in result.get("errors", [])]
    assert code == (0 if pointer is None else 2)
    if pointer is None:
        assert errors == [], errors
        return
    # Validation goes on to its later checks (an uncompiled star leaves no sequence to check), the
    # run's too; the first finding is the budget.
    assert errors[0] == ("E_INVALID_TARGET", pointer), errors
    assert "builds at most 5000 residues per structure" in result["errors"][0]["message"]
    code, result = quor_py.build_agent_run(json.dumps(request))
    assert code == 2 and (result["errors"][0]["code"], result["errors"][0]["path"]) == ("E_INVALID_TARGET", pointer)


def test_the_error_list_is_capped_with_a_count_of_the_rest(workdir):
    request = quor_py.build_agent_example("sequence")
    request["target"]["sequence"] = ["Z"] * 2000
    request["target"]["repeat_count"] = 1
    code, result = quor_py.build_agent_validate(json.dumps(request))
    errors = result["errors"]
    assert code == 2 and len(errors) == 101
    assert all(e["code"] == "E_UNKNOWN_TOKEN" for e in errors)
    left_out = int(errors[-1]["message"].split()[0])
    assert errors[-1]["message"] == f"{left_out} further problems were found and not listed" and left_out > 2000


@pytest.mark.parametrize("arms, length, pointers", [
    (None, None, []), ("same", "same", []),
    (5, "same", ["/target/arm_count"]), ("same", 1, ["/target/arm_length"]), (0, 10**9, ["/target/arm_count", "/target/arm_length"]),
])
def test_star_arm_count_and_length_describe_the_star_built(workdir, arms, length, pointers):
    request = quor_py.build_agent_example("star")
    target = request["target"]
    built_arms = len(target["core_junctions"])
    built_length = len(target["arm_sequence"]) * target["arm_repeat_count"]
    target["arm_count"] = built_arms if arms == "same" else arms
    target["arm_length"] = built_length if length == "same" else length
    code, result = quor_py.build_agent_validate(json.dumps(request))
    assert [e["path"] for e in result.get("errors", [])] == pointers, result
    assert code == (2 if pointers else 0)


def test_deep_validation_with_a_missing_or_unusable_temporary_directory(workdir, monkeypatch):
    """TMPDIR naming a missing directory: it is made and the preflight runs there, leaving nothing
    behind; naming a file: "E_OUTPUT_WRITE" with the operating system's text, and the resolved
    warnings are kept."""
    request = quor_py.build_agent_example("random_walk")
    request["target"]["termini"] = {"head": "default", "tail": "default"}
    code, reference = quor_py.build_agent_validate(json.dumps(request))
    assert code == 0 and reference["preflight"]["executed"] and reference["warnings"]

    monkeypatch.setenv("TMPDIR", str(workdir / "missing" / "tmp"))
    code, result = quor_py.build_agent_validate(json.dumps(request))
    assert code == 0 and result["preflight"]["executed"], result
    assert result["warnings"] == reference["warnings"]
    assert (workdir / "missing" / "tmp").is_dir() and not any((workdir / "missing" / "tmp").iterdir())

    (workdir / "plain_file").write_text("x")
    monkeypatch.setenv("TMPDIR", str(workdir / "plain_file"))
    code, result = quor_py.build_agent_validate(json.dumps(request))
    assert code == 2 and [e["code"] for e in result["errors"]] == ["E_OUTPUT_WRITE"], result
    assert result["errors"][0].get("path") is None and "filesystem error" not in result["errors"][0]["message"]
    assert result["warnings"] == reference["warnings"]


@pytest.mark.parametrize("pad", ["\u00a0", "\u2003", "\u3000 \t"])
def test_repeat_unit_padded_with_unicode_white_space(workdir, pad):
    request = quor_py.build_agent_example("extended")
    code, plain = quor_py.build_agent_validate(json.dumps(request))
    request["target"]["repeat_unit"] = pad + request["target"]["repeat_unit"] + pad
    code, padded = quor_py.build_agent_validate(json.dumps(request))
    assert code == 0, padded
    assert padded["normalized_request"]["target"]["sequence"] == plain["normalized_request"]["target"]["sequence"]


def test_an_oversized_request_document_is_refused_unparsed(workdir):
    request = quor_py.build_agent_example("sequence")
    text = json.dumps(request).replace('"sequence": [', '"sequence": [' + '"A", ' * (5 << 20), 1)
    for call in (quor_py.build_agent_validate, quor_py.build_agent_run):
        code, result = call(text)
        assert code == 2 and [e["code"] for e in result["errors"]] == ["E_CONFIG_VALIDATION"]
        assert result["errors"][0]["message"] == f"request document has {len(text)} bytes; at most 16777216 are read"


def test_per_atom_charges_reach_the_prmtop_and_the_manifest_states_their_sum(tmp_path, monkeypatch):
    parmed = pytest.importorskip("parmed")
    monkeypatch.chdir(tmp_path)
    bundle_path = pe_bundle(tmp_path)
    bundle = json.loads(Path(bundle_path).read_text())
    atoms = sum(1 for line in Path("pe3.pdb").read_text().splitlines() if line.startswith(("ATOM", "HETATM")))
    charges = [{"index": i + 1, "charge_e": 0.1 if i % 3 == 0 else -0.04} for i in range(atoms)]
    Path("pe3_charge.json").write_text(json.dumps({"version": "vorn-build.charge-manifest.v1", "atom_charges": charges}))
    bundle["artifacts"]["source_charge_manifest"] = "pe3_charge.json"
    Path(bundle_path).write_text(json.dumps(bundle))
    code, result = quor_py.build_agent_run(json.dumps(pe_request(bundle_path, 8)))
    assert code == 0, result
    manifest = json.loads(Path(result["artifacts"]["charge_manifest"]).read_text())
    written = sum(a.charge for a in parmed.load_file(result["artifacts"]["topology"]).atoms)
    assert any(a.charge for a in parmed.load_file(result["artifacts"]["topology"]).atoms)
    assert manifest["net_charge_e"] == pytest.approx(written, abs=1e-4)
    assert manifest["charge_derivation"] == "charge_manifest.atom_charges.sequence_template_map"
    assert "charge_unavailable" not in result["summary"]["limitations"]
