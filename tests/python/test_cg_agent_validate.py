"""The coarse-grained agent's validate entry point: the first broken rule's message for invalid
values (in rule order), the exit codes and the documents, the preflight report on real files
(MDAnalysisTests data, files MDAnalysis writes, a build manifest written by the builder's writer and
a pack manifest written by a pack run)."""
import copy
import json
import pathlib
import shutil
import subprocess
import warnings

import pytest

import quor_py
from structtool import build_dir

from MDAnalysisTests.datafiles import GRO, PDB_small, PRM, TRJ

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCHEMA = "vorn-cg.agent.v1"


def merged(base, overlay):
    out = copy.deepcopy(base)
    for key, value in overlay.items():
        if isinstance(value, dict) and isinstance(out.get(key), dict):
            out[key] = merged(out[key], value)
        else:
            out[key] = value
    return out


def validate(request):
    text = request if isinstance(request, str) else json.dumps(request)
    return quor_py.cg_agent_validate(text)


def keys_sorted(value):
    if isinstance(value, dict):
        return list(value) == sorted(value) and all(keys_sorted(v) for v in value.values())
    if isinstance(value, list):
        return all(keys_sorted(v) for v in value)
    return True


SMILES = {"name": "ethanol", "smiles": "CCO"}
NDX = {"name": "ref", "trajectory_source": {"path": "t.xtc"}, "mapping": {"mode": "ndx", "ndx": "m.ndx"}}
SOURCE = {"name": "aa", "source": {"kind": "structure", "coordinates": "a.pdb"}}
TUNING = merged(SMILES, {"trajectory_source": {"path": "t.xtc"}})

# (request, message of the first broken rule). Requests with several faults report the earliest.
INVALID = [
    (merged(SMILES, {"schema_version": "vorn-cg.agent.v2"}), "schema_version must be vorn-cg.agent.v1, got vorn-cg.agent.v2"),
    (merged(SMILES, {"name": " \u3000", "mapping": {"mode": "bad"}}), "name is required"),
    # The name stems every artefact's file name: nothing that leaves output.out_dir.
    *[(merged(SMILES, {"name": bad}), f'name {why} ("{bad}"); it names a file inside the folder the tool writes in')
      for bad, why in (("../../x", 'holds a ".." component'), ("a/b", "holds a path separator"), ("..", 'holds a ".." component'),
                       (".", 'is "."'), ("a\\b", "holds a path separator"), ("/abs", "is an absolute path"),
                       ("-x", 'begins with "-", which a program takes for an option'))],
    (merged(SMILES, {"smiles": "  "}), "smiles must not be empty"),
    ({"name": "x", "repeat_smiles": ""}, "repeat_smiles must not be empty"),
    # A SMILES text is parsed here, the message naming its field.
    (merged(SMILES, {"smiles": "C1CC("}),
     "smiles: SMILES parse error: syntax error while parsing: C1CC(; Failed parsing SMILES 'C1CC(' for input: 'C1CC('"),
    ({"name": "x", "repeat_smiles": "C1CC"}, "repeat_smiles: SMILES parse error: unclosed ring for input: 'C1CC'"),
    ({"name": "x"}, "request requires one of smiles, repeat_smiles, source, or trajectory_source with mapping.mode=ndx"),
    (merged(NDX, {"mapping": {"mode": " ndx"}}),
     "request requires one of smiles, repeat_smiles, source, or trajectory_source with mapping.mode=ndx"),
    ({"name": "x", "source": {"kind": " "}}, "source.kind is required"),
    ({"name": "x", "source": {"kind": " structure"}},
     "source.kind must be structure, polymer_build_manifest, polymer_pack_manifest, coordinates_topology, "
     "coordinates_topology_charge_manifest, or source_manifest"),
    (merged(SOURCE, {"source": {"topology": "\t"}}), "source.topology must not be empty"),
    ({"name": "x", "source": {"kind": "source_manifest", "path": "  "}}, "source.path must not be empty"),
    (merged(SOURCE, {"source": {"selection": "all", "target_selection": "all"}}),
     "use either source.selection or source.target_selection, not both"),
    ({"name": "x", "source": {"kind": "structure"}}, "source.coordinates is required for structure"),
    ({"name": "x", "source": {"kind": "coordinates_topology", "coordinates": "a.gro"}},
     "source.coordinates and source.topology are required for coordinates_topology"),
    ({"name": "x", "source": {"kind": "coordinates_topology_charge_manifest", "coordinates": "a", "topology": "b"}},
     "source.coordinates, source.topology, and source.charge_manifest are required for coordinates_topology_charge_manifest"),
    ({"name": "x", "source": {"kind": "polymer_pack_manifest"}}, "source.path is required for polymer_pack_manifest"),
    (merged(SMILES, {"bonding": {"source": "Template"}}),
     "bonding.source must be explicit_topology, infer_from_coordinates, or template"),
    (merged(SMILES, {"chemistry_hints": [{"kind": "smiles", "scope": "molecule", "value": "C"},
                                         {"kind": "inline_graph", "scope": "molecule"}]}),
     "chemistry_hints[] with kind inline_graph requires value"),
    (merged(SMILES, {"chemistry_hints": [{"kind": "template", "scope": "residue", "value": "C"}]}),
     "chemistry_hints[] with kind template requires path"),
    (merged(SMILES, {"chemistry_policy": {"on_conflict": "ignore"}}), "chemistry_policy.on_conflict must be warn or error"),
    (merged(SMILES, {"polymer": {"end_group_policy": "drop"}}), "polymer.end_group_policy must be preserve or map_as_repeat"),
    (merged(SMILES, {"mapping": {"mode": ""}}), "mapping.mode must not be empty"),
    (merged(SOURCE, {"mapping": {"mode": "template"}}), "mapping.mode=template requires mapping.template"),
    (merged(SMILES, {"mapping": {"expected_beads_per_role": {"HEAD": 1}}}),
     "mapping.expected_beads_per_role keys must be head, middle, tail, or standalone"),
    (merged(SMILES, {"mapping": {"expected_beads_per_role": {"head": 0}}}),
     "mapping.expected_beads_per_role values must be greater than zero"),
    (merged(SOURCE, {"mapping": {"mode": "ndx"}}), "mapping.mode=ndx requires mapping.ndx"),
    (merged(SMILES, {"mapping": {"mode": "ndx", "ndx": "m.ndx"}}), "mapping.mode=ndx requires source or trajectory_source"),
    (merged(SMILES, {"mapping": {"target_bead_size": 0}}), "mapping.target_bead_size must be greater than zero"),
    (merged(SMILES, {"mapping": {"bonded_classing": {"split": [{"from": "b1", "into": []}]}}}),
     "mapping.bonded_classing.split[0].into must not be empty"),
    (merged(SMILES, {"mapping": {"bonded_classing": {"bonds": [{"label": "a", "members": [[0, 1]]}, {"label": " ", "members": []}]}}}),
     "mapping.bonded_classing.bonds[1].label must not be empty"),
    (merged(SMILES, {"topology": ""}), "topology must not be empty"),
    (merged(SMILES, {"output": {"out_dir": " "}}), "output.out_dir must not be empty"),
    (merged(SMILES, {"output": {"write_topology_top": True, "write_topology_itp": False}}),
     "output.write_topology_top requires output.write_topology_itp because the .top includes the generated .itp"),
    (merged(SMILES, {"output": {"exclusions": {"mode": "all"}}}),
     "output.exclusions.mode must be none, nrexcl, explicit_nhop, or explicit_all_intra"),
    (merged(SMILES, {"forcefield": {"kind": "martini2"}}), "forcefield.kind must be martini3"),
    (merged(SMILES, {"output": {"mapped_trajectory": "m.xtc"}}),
     "output.mapped_trajectory requires trajectory_source, source.trajectory, or reference_source.kind=xtb"),
    (merged(NDX, {"trajectory_source": {"path": " "}}), "trajectory_source.path is required"),
    (merged(NDX, {"trajectory_source": {"stride": 0}}), "trajectory_source.stride must be greater than zero"),
    (merged(NDX, {"trajectory_source": {"start": 10, "stop": 10}}), "trajectory_source.stop must be greater than start"),
    (merged(NDX, {"trajectory_source": {"atom_indices": [], "target_selection": "all"}}),
     "trajectory_source.atom_indices must not be empty"),
    (merged(NDX, {"trajectory_source": {"atom_indices": [0], "target_selection": "all"}}),
     "use either trajectory_source.target_selection or atom_indices, not both"),
    (merged(NDX, {"trajectory_source": {"mass_weighted": True}}),
     "trajectory_source.mass_weighted requires trajectory_source.topology or top-level topology"),
    (merged(NDX, {"trajectory_source": {"sasa": {"radii_nm": [0.2, 0.0]}}}),
     "trajectory_source.sasa.radii_nm[1] must be finite and greater than zero"),
    (merged(NDX, {"trajectory_source": {"sasa": {"n_sphere_points": 7}}}), "trajectory_source.sasa.n_sphere_points must be at least 8"),
    (merged(SMILES, {"reference_source": {"kind": "XTB"}}), "reference_source.kind must be external, xtb, or precomputed"),
    (merged(SMILES, {"reference_source": {"kind": "xtb", "xtb": {"temperature_k": 0.0}}}),
     "reference_source.xtb.temperature_k must be finite and greater than zero"),
    (merged(SMILES, {"reference_source": {"precomputed": {"target_set": ""}}}), "reference_source.precomputed.target_set is required"),
    (merged(SMILES, {"reference_source": {"bonded_terms": {"kind": "itp", "path": "a", "molecule_type": "M"}}}),
     "reference_source.bonded_terms.kind must be gromacs_topology or gromacs_itp"),
    (merged(SMILES, {"reference_source": {"metrics": [{"kind": "csv", "path": "m.csv"}]}}), "reference_source.metrics.kind must be json"),
    (merged(SMILES, {"reference_source": {"transform": {"specific_bond_lengths_nm": {" ": 0.3}}}}),
     "reference_source.transform.specific_bond_lengths_nm keys must not be empty"),
    (merged(SMILES, {"reference_source": {"transform": {"bond_scaling": 0.0}}}),
     "reference_source.transform.bond_scaling must be finite and greater than zero"),
    # Tuning section, in its own order.
    (merged(SMILES, {"optimization": {"method": "BO"}}), "optimization.method must be bayesian_optimization, bo, or pso"),
    (merged(SMILES, {"optimization": {"fitting_mode": ""}}),
     "optimization.fitting_mode must be auto, direct_statistics, distribution_fit, external_evaluator, or simulation_fit"),
    (merged(SMILES, {"optimization": {"swarm_size": 0}}), "optimization.swarm_size must be greater than zero"),
    (merged(SMILES, {"optimization": {"initial_parameters": {"b": 1.0, " ": 2.0}}}),
     "optimization.initial_parameters keys must not be empty"),
    (merged(SMILES, {"optimization": {"method": "bo", "pso": {}}}), "optimization.pso requires method pso"),
    (merged(SMILES, {"optimization": {"method": "pso", "pso": {}, "bo": {}}}),
     "optimization.bo requires method bayesian_optimization or bo"),
    (merged(SMILES, {"optimization": {"method": "pso", "pso": {"resume_from_checkpoint": True}}}),
     "optimization.pso.resume_from_checkpoint requires checkpoint_path"),
    (merged(SMILES, {"optimization": {"method": "pso", "pso": {"discrete_probability_dilation_alpha": 0.0}}}),
     "optimization.pso.discrete_probability_dilation_alpha must be finite and greater than zero"),
    (merged(SMILES, {"optimization": {"bo": {"training_set_policy": {"max_points": 0, "keep_best": 0, "keep_recent": 0, "keep_diverse": 0}}}}),
     "optimization.bo.training_set_policy.max_points must be greater than zero"),
    (merged(SMILES, {"optimization": {"bo": {"training_set_policy": {"max_points": 10, "keep_best": 0, "keep_recent": 0, "keep_diverse": 0}}}}),
     "optimization.bo.training_set_policy must retain at least one of keep_best, keep_recent, or keep_diverse"),
    (merged(SMILES, {"optimization": {"bo": {"failure_handling": "Penalize"}}}),
     "optimization.bo.failure_handling must be penalize, exclude_from_gp_but_keep_in_history, exclude, "
     "model_as_constraint_later, or constraint"),
    (merged(SMILES, {"optimization": {"target_terms": ["bonds", "BONDS"]}}),
     "optimization.target_terms entries must be constraints, bonds, angles, or dihedrals"),
    (merged(SMILES, {"optimization": {"metric_scoring": {"rg_weight": -1.0}}}),
     "optimization.metric_scoring.rg_weight must be finite and non-negative"),
    (merged(SMILES, {"optimization": {"evaluator": {"kind": "json_file"}}}), "optimization.evaluator.json_file is required"),
    (merged(SMILES, {"optimization": {"evaluator": {"json_file": {"work_dir": " "}}}}),
     "optimization.evaluator.json_file.work_dir is required"),
    (merged(SMILES, {"optimization": {"runner": {"gro": "a.gro", "top": "a.top",
                                                 "replacements": [{"path": "p", "parameter": "x"}, {"path": "p", "parameter": " "}]}}}),
     "optimization.runner.replacements[1].parameter is required"),
    (merged(SMILES, {"optimization": {"runner": {"gro": "a.gro", "top": "a.top", "protocol": {"friction": -0.1}}}}),
     "optimization.runner.protocol.friction must be non-negative"),
    (merged(SMILES, {"optimization": {"runner": {"gro": "a.gro", "top": "a.top", "protocol": {"cpu_threads": 0}}}}),
     "optimization.runner.protocol.cpu_threads must be greater than zero"),
    (merged(SMILES, {"optimization": {"runner": {"gro": "a.gro", "top": " "}, "evaluator": {"json_file": {"work_dir": "w"}}}}),
     "optimization.runner.top is required"),
    (merged(SMILES, {"optimization": {"runner": {"gro": "a.gro", "top": "a.top"}, "evaluator": {"json_file": {"work_dir": "w"}}}}),
     "optimization accepts either evaluator or runner, not both"),
    (merged(SMILES, {"optimization": {"runner": {"gro": "g", "top": "t", "candidate_extraction": {
        "mapping": {"bead_names": ["A"], "atom_indices": [[0]]}}}}}),
     "optimization.runner.candidate_extraction requires connections or bonded_terms for target extraction"),
    (merged(SMILES, {"optimization": {"fitting_mode": "simulation_fit", "evaluator": {"json_file": {"work_dir": "w"}}}}),
     "optimization.fitting_mode=simulation_fit requires evaluator.json_file.candidate_extraction or runner.candidate_extraction"),
    (merged(SMILES, {"optimization": {"fitting_mode": "simulation_fit", "runner": {
        "gro": "g", "top": "t", "protocol": {"trajectory_format": "none"},
        "candidate_extraction": {"mapping": {"bead_names": ["A", "B"], "atom_indices": [[0], [1]]}, "connections": [[0, 1]]}}}}),
     "optimization.fitting_mode=simulation_fit requires optimization.runner.protocol.trajectory_format to be xtc or dcd"),
    (merged(SMILES, {"optimization": {"enabled": True, "source": "xtb"}}),
     "optimization xtb parameter tuning requires reference_source.kind=xtb"),
    (merged(SMILES, {"optimization": {"enabled": True}}),
     "optimization trajectory tuning requires trajectory_source or source.trajectory"),
]

# Requests that pass validation although they sit next to a rule.
VALID = [
    merged(NDX, {}),
    merged(SMILES, {"schema_version": SCHEMA}),
    merged(SMILES, {"mapping": {"mode": "template"}}),  # template without template: fine without a source
    merged(NDX, {"trajectory_source": {"start": 10}}),
    merged(SMILES, {"output": {"write_topology_top": True}}),
    merged(SMILES, {"output": {}}),
    merged(SMILES, {"reference_source": {"kind": "xtb"}, "output": {"mapped_trajectory": "m.xtc"}}),
    merged(SMILES, {"reference_source": {"transform": {"rg_offset_nm": -0.5}}}),
    merged(SMILES, {"optimization": {"source": "xtb"}}),  # not enabled: the xtb rule does not apply
    merged(TUNING, {"optimization": {"enabled": True, "metric_scoring": {"rg_weight": 0.0}}}),
    merged(SMILES, {"optimization": {"enabled": True, "runner": {"gro": "g", "top": "t", "protocol": {"eq_ns": 0.0, "seed": 0}}}}),
    merged(SMILES, {"optimization": {"method": "pso", "pso": {"resume_from_checkpoint": False}, "target_terms": ["constraints"]}}),
    merged(SMILES, {"optimization": {"fitting_mode": "simulation_fit", "runner": {
        "gro": "g", "top": "t", "candidate_extraction": {
            "mapping": {"bead_names": ["A", "B"], "atom_indices": [[0], [1]]}, "connections": [[0, 1]],
            "sasa": {"probe_radius_nm": 0.0}}}}}),
]


@pytest.mark.parametrize("request_doc,message", INVALID, ids=[m[:60] for _, m in INVALID])
def test_first_broken_rule(request_doc, message):
    code, doc = validate(request_doc)
    assert (code, doc) == (2, {"error": {"code": "vorn_cg.invalid_request", "message": message},
                               "schema_version": SCHEMA, "status": "error", "valid": False})
    assert list(doc) == sorted(doc)


@pytest.mark.parametrize("request_doc", VALID)
def test_requests_beside_a_rule_pass(request_doc):
    code, doc = validate(request_doc)
    # Past validation: a preflight document (which may still list missing files), not a rejection.
    assert "error" not in doc and doc["name"] == request_doc["name"] and isinstance(doc["checks"], list), doc


def test_unreadable_text_is_an_invalid_request():
    code, doc = validate("x")
    assert code == 2 and doc["valid"] is False
    assert doc["error"]["message"] == "invalid JSON request: expected value at line 1 column 1"
    code, doc = validate('{"smiles": "CCO"}')
    assert code == 2 and "name" not in doc
    assert doc["error"]["message"] == "invalid JSON request: missing field `name` at line 1 column 17"


def test_smiles_only_preflight():
    code, doc = validate(SMILES)
    assert code == 0
    assert doc == {"schema_version": SCHEMA, "valid": True, "status": "ok", "name": "ethanol",
                   "summary": {"input_mode": "smiles", "mapping_mode": "small_molecule_auto", "aa_atom_count": None,
                               "optimization_source": None, "optimized_terms": ["bonds", "angles", "dihedrals"]},
                   "checks": [{"name": "bonded_stats_preconditions", "status": "not_available",
                               "message": "bonded stats require trajectory_source, source.trajectory, xTB reference "
                                          "trajectory, or precomputed reference targets"}],
                   "warnings": [], "errors": []}
    assert keys_sorted(doc) and list(doc) == sorted(doc)


def test_tuning_summary_and_estimate(tmp_path):
    request = merged(SMILES, {"reference_source": {"kind": "xtb"},
                              "optimization": {"enabled": True, "source": "xtb", "target_terms": ["bonds"]}})
    code, doc = validate(request)
    estimate = [c for c in doc["checks"] if c["name"] == "optimization_runtime_estimate"]
    assert estimate == [{"name": "optimization_runtime_estimate", "status": "estimated", "source": "xtb",
                         "method": "bayesian_optimization", "max_evaluations": 32, "cost_class": "high",
                         "message": "xTB optimization/MD plus parameter tuning can be minutes to hours depending on system size"}]
    assert doc["summary"]["optimization_source"] == "xtb" and doc["summary"]["optimized_terms"] == ["bonds"]
    # Disabled: no estimate, no source, but its terms.
    request["optimization"]["enabled"] = False
    code, doc = validate(request)
    assert not [c for c in doc["checks"] if c["name"] == "optimization_runtime_estimate"]
    assert doc["summary"]["optimization_source"] is None and doc["summary"]["optimized_terms"] == ["bonds"]


# --- preflight on real files -------------------------------------------------------------------

def write_atoms(path, sources, count=None):
    """The first `count` atoms (all by default) of real files, written by MDAnalysis."""
    import MDAnalysis as mda

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(*map(str, sources))
        u.atoms[:count].write(str(path))
    return str(path)


@pytest.fixture()
def no_xtb_path(tmp_path, monkeypatch):
    """A search path that holds an "xtb" only when asked: a script that leaves a mark if started."""
    folder = tmp_path / "bin"
    folder.mkdir()
    monkeypatch.setenv("PATH", str(folder))
    return folder


def listing(folder):
    return sorted(str(p.relative_to(folder)) for p in pathlib.Path(folder).rglob("*"))


def test_atom_count_mismatch_and_empty_selection(tmp_path):
    coordinates = write_atoms(tmp_path / "first100.gro", [GRO], 100)
    topology = write_atoms(tmp_path / "first99.pdb", [GRO], 99)
    request = {"name": "adk", "source": {"kind": "coordinates_topology", "coordinates": coordinates,
                                         "topology": topology, "target_selection": "resname ZZZ"}}
    before = listing(tmp_path)
    code, doc = validate(request)
    assert listing(tmp_path) == before
    assert code == 2 and doc["valid"] is False and doc["status"] == "error"
    checks = {c["name"]: c for c in doc["checks"]}
    assert checks["coordinate_atom_count"]["atom_count"] == 100
    assert checks["topology_atom_count"]["atom_count"] == 99
    assert checks["coordinate_topology_atom_count_match"] == {
        "name": "coordinate_topology_atom_count_match", "status": "error", "coordinate_atoms": 100, "topology_atoms": 99}
    assert checks["target_selection_selects_atoms"] == {
        "name": "target_selection_selects_atoms", "status": "error", "target_selection": "resname ZZZ", "selected_atoms": 0}
    assert checks["selection_topology_atom_count_context"]["status"] == "warning"
    assert [e["code"] for e in doc["errors"]] == ["vorn_cg.atom_count_mismatch", "vorn_cg.selection_empty"]
    assert doc["errors"][0]["message"] == "source coordinate and topology atom counts differ"
    assert doc["summary"]["aa_atom_count"] == 100 and doc["summary"]["input_mode"] == "coordinates_topology"
    assert [c["name"] for c in doc["checks"]] == [
        "file_exists", "file_exists", "coordinate_atom_count", "topology_atom_count",
        "coordinate_topology_atom_count_match", "target_selection_declared", "target_selection_selects_atoms",
        "selection_topology_atom_count_context", "template_match_preconditions", "bonded_stats_preconditions"]
    assert keys_sorted(doc)

    # The same files with a selection that matches and agreeing counts pass.
    request["source"].update(topology=write_atoms(tmp_path / "first100.pdb", [GRO], 100), target_selection="name CA")
    code, doc = validate(request)
    assert code == 0 and doc["errors"] == [], doc["errors"]
    checks = {c["name"]: c for c in doc["checks"]}
    assert checks["target_selection_selects_atoms"]["status"] == "ok" and checks["target_selection_selects_atoms"]["selected_atoms"] > 0

    # A selection that does not compile is an error of its own.
    request["source"]["target_selection"] = "resname and ("
    code, doc = validate(request)
    assert code == 2 and [e["code"] for e in doc["errors"]] == ["vorn_cg.selection_invalid"]


def test_missing_files_and_unreadable_manifest(tmp_path):
    missing = str(tmp_path / "absent.xtc")
    request = merged(NDX, {"trajectory_source": {"path": missing}, "mapping": {"ndx": str(tmp_path / "absent.ndx")}})
    code, doc = validate(request)
    assert code == 2
    assert [(c["field"], c["status"]) for c in doc["checks"] if c["name"] == "file_exists"] == [
        ("mapping.ndx", "error"), ("trajectory_source.path", "error")]
    assert doc["errors"][1] == {"code": "vorn_cg.source_missing", "field": "trajectory_source.path", "path": missing,
                                "message": "trajectory_source.path does not exist"}
    assert doc["checks"][-1]["status"] == "ok"  # bonded stats look only at the sections given
    assert doc["summary"]["input_mode"] == "trajectory_ndx_reference"

    # A manifest that does not exist: a missing file, no parse entry. One that holds no JSON: a parse error.
    request = {"name": "m", "source": {"kind": "source_manifest", "path": str(tmp_path / "none.json")}}
    code, doc = validate(request)
    assert [e["code"] for e in doc["errors"]] == ["vorn_cg.source_missing"]
    assert not [c for c in doc["checks"] if c["name"] == "source_manifest_parse"]
    broken = tmp_path / "broken.json"
    broken.write_text("{not json")
    request["source"]["path"] = str(broken)
    code, doc = validate(request)
    assert code == 2 and doc["errors"][0] == {"code": "vorn_cg.source_manifest_parse_failed", "path": str(broken),
                                              "message": "source.path exists but is not readable JSON"}


def test_unreadable_structures_are_warnings(tmp_path):
    # A coordinates file that is missing: an error for the file, a warning for its atom count.
    absent = str(tmp_path / "absent.pdb")
    code, doc = validate({"name": "s", "source": {"kind": "structure", "coordinates": absent, "selection": "all"}})
    assert code == 2 and [e["code"] for e in doc["errors"]] == ["vorn_cg.source_missing"]
    assert [w["code"] for w in doc["warnings"]] == ["vorn_cg.coordinate_atom_count_unavailable",
                                                    "vorn_cg.selection_validation_unavailable"]
    assert doc["warnings"][1]["message"].startswith("failed to read topology for source.target_selection: ")
    assert doc["summary"]["aa_atom_count"] is None
    # A manifest that names no files: refused as the run refuses it, and the declared selection
    # cannot be evaluated.
    manifest = tmp_path / "empty.json"
    manifest.write_text('{"artifacts": {"coordinates": 7}}')
    code, doc = validate({"name": "s", "source": {"kind": "source_manifest", "path": str(manifest), "target_selection": "all"}})
    assert code == 2 and [e["code"] for e in doc["errors"]] == ["vorn_cg.source_coordinates_missing"]
    assert doc["warnings"] == [{
        "code": "vorn_cg.selection_validation_unavailable",
        "message": "source.target_selection was declared but no readable topology path was available for selection evaluation"}]
    assert [c["status"] for c in doc["checks"] if c["name"].startswith("target_selection")] == ["declared", "not_available"]


def test_forcefield_directory(tmp_path):
    empty = tmp_path / "ff"
    empty.mkdir()
    request = merged(SMILES, {"forcefield": {"source": "path", "path": str(empty), "materialize": "none"}})
    code, doc = validate(request)
    assert code == 2
    check = next(c for c in doc["checks"] if c["name"] == "forcefield_available")
    assert check == {"name": "forcefield_available", "field": "forcefield", "kind": "martini3", "source": "path",
                     "path": str(empty), "status": "error"}
    assert doc["errors"] == [{"code": "vorn_cg.forcefield_missing", "field": "forcefield", "kind": "martini3",
                              "source": "path", "path": str(empty), "message": "forcefield files are not available"}]
    # The bundled force field is always available.
    code, doc = validate(merged(SMILES, {"forcefield": {}}))
    assert code == 0 and next(c for c in doc["checks"] if c["name"] == "forcefield_available")["path"] is None


def test_xtb_lookup_never_starts_it(tmp_path, no_xtb_path):
    request = merged(SMILES, {"reference_source": {"kind": "xtb"}})
    code, doc = validate(request)
    assert code == 0 and doc["valid"] is True
    assert [c for c in doc["checks"] if c["name"] == "xtb_executable"] == [
        {"name": "xtb_executable", "status": "missing", "path": None}]
    assert doc["warnings"] == [{"code": "vorn_cg.xtb_missing",
                                "message": "xTB was requested but no xtb executable was found on PATH"}]
    # An xtb on the path is found, and not run.
    mark = tmp_path / "started"
    xtb = no_xtb_path / "xtb"
    xtb.write_text(f"#!/bin/sh\ntouch {mark}\n")
    xtb.chmod(0o755)
    code, doc = validate(request)
    assert code == 0 and doc["warnings"] == []
    assert next(c for c in doc["checks"] if c["name"] == "xtb_executable") == {
        "name": "xtb_executable", "status": "ok", "path": str(xtb)}
    assert not mark.exists()


# --- source hand-offs -------------------------------------------------------------------------

def build_manifest(folder):
    """The manifest the polymer builder's writer produces for its example request."""
    tool = build_dir() / "bin" / "vorn_build_tool"
    if not tool.exists():
        pytest.skip(f"{tool} not built")
    quor_py.build_agent_write_example_bundle(str(folder / "source.bundle.json"))
    (folder / "req.json").write_text(json.dumps(quor_py.build_agent_example()))
    out = subprocess.run([str(tool), "samples", "req.json"], cwd=folder, check=True, capture_output=True, text=True)
    return json.loads(out.stdout)["manifest"]


def test_build_manifest_source(tmp_path, monkeypatch):
    """Coordinates and topology named by a build manifest, checked from the working directory."""
    manifest = tmp_path / "polymer_50mer.build.json"
    manifest.write_text(build_manifest(tmp_path))
    artifacts = json.loads(manifest.read_text())["artifacts"]
    write_atoms(tmp_path / artifacts["coordinates"], [PRM, TRJ])
    shutil.copy(PRM, tmp_path / artifacts["topology"])
    (tmp_path / artifacts["charge_manifest"]).write_text("{}")
    monkeypatch.chdir(tmp_path)
    request = {"name": "poly", "source": {"kind": "polymer_build_manifest", "path": manifest.name}}
    code, doc = validate(request)
    assert code == 0, doc["errors"]
    checks = doc["checks"]
    assert checks[0] == {"name": "source_manifest_parse", "status": "ok", "path": manifest.name}
    assert [(c["field"], c["path"]) for c in checks if c["name"] == "file_exists"] == [
        ("source.path", manifest.name), ("source.coordinates", artifacts["coordinates"]),
        ("source.topology", artifacts["topology"]), ("source.charge_manifest", artifacts["charge_manifest"])]
    counts = {c["name"]: c.get("atom_count") for c in checks}
    assert counts["coordinate_atom_count"] == counts["topology_atom_count"] == 252  # the AMBER topology's count
    assert doc["summary"]["aa_atom_count"] == 252 and doc["summary"]["input_mode"] == "polymer_build_manifest"

    # An upper-case PRMTOP extension is still an AMBER topology.
    shutil.copy(PRM, tmp_path / "ache.PRMTOP")
    request["source"]["topology"] = "ache.PRMTOP"
    code, doc = validate(request)
    assert next(c for c in doc["checks"] if c["name"] == "topology_atom_count")["atom_count"] == 252

    # Run from elsewhere, the manifest's relative paths are taken from its folder, as the run takes them.
    monkeypatch.chdir(tmp_path.parent)
    request = {"name": "poly", "source": {"kind": "polymer_build_manifest", "path": str(manifest)}}
    code, doc = validate(request)
    assert code == 0, doc["errors"]
    assert [c["path"] for c in doc["checks"] if c["name"] == "file_exists"] == [
        str(manifest), *(str(tmp_path / artifacts[k]) for k in ("coordinates", "topology", "charge_manifest"))]


def packed_into_a_folder(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    pack = {"schema_version": "vorn-pack.agent.v1", "solute": {"path": PDB_small},
            "environment": {"solvent": {"mode": "none"}, "morphology": {"mode": "single_chain_solution"},
                            "box": {"mode": "padding", "padding_angstrom": 5.0, "shape": "cubic"}},
            "outputs": {"coordinates": "out/system.pdb", "manifest": "out/manifest.json"}}
    code, envelope = quor_py.pack_agent_run(json.dumps(pack))
    assert code == 0, envelope
    return envelope


def test_pack_manifest_source(tmp_path, monkeypatch):
    """A pack run's manifest names its written coordinates under "outputs", relative to its own
    folder; the preflight reads them from there, as the run does."""
    envelope = packed_into_a_folder(tmp_path, monkeypatch)
    request = {"name": "packed", "source": {"kind": "polymer_pack_manifest", "path": envelope["manifest_path"]}}
    code, doc = validate(request)
    assert code == 0, doc["errors"]
    assert doc["summary"]["aa_atom_count"] == envelope["summary"]["total_atoms"]


def test_pack_answer_source(tmp_path, monkeypatch):
    """The pack run's answer, saved as a document, names the written coordinates under "artifacts"."""
    envelope = packed_into_a_folder(tmp_path, monkeypatch)
    pathlib.Path("pack_answer.json").write_text(json.dumps(envelope))
    request = {"name": "packed", "source": {"kind": "source_manifest", "path": "pack_answer.json"}}
    code, doc = validate(request)
    assert code == 0 and doc["summary"]["aa_atom_count"] == envelope["summary"]["total_atoms"]


def test_every_example_passes_validation():
    examples = quor_py.cg_agent_capabilities()["examples"]
    assert len(examples) == 14
    for name, request in {**examples, "example": quor_py.cg_agent_example()}.items():
        code, doc = validate(request)
        assert "error" not in doc and doc["name"] == request["name"], (name, doc)


def test_source_budget_counts_atoms(tmp_path):
    """The source budget counts atoms, whatever the format: AdK's CHARMM PSF repeated 45 times by
    ParmEd (150,345 atoms, about 47 MB, more than the byte budget that used to stand in for it) with
    its GRO coordinates validates; a GRO of 400,001 atoms written by MDAnalysis is refused by the
    preflight report and by the run, naming its count, before anything is written."""
    parmed = pytest.importorskip("parmed")
    import MDAnalysis as mda
    import numpy as np
    from MDAnalysisTests.datafiles import PSF, DCD

    psf = parmed.load_file(PSF)
    psf.coordinates = mda.Universe(PSF, DCD).atoms.positions
    big = psf * 45
    topology, coordinates = tmp_path / "big.psf", tmp_path / "big.gro"
    big.save(str(topology))
    big.save(str(coordinates))
    assert topology.stat().st_size > 32 << 20
    request = {"name": "big", "source": {"kind": "coordinates_topology", "coordinates": str(coordinates),
                                         "topology": str(topology)}}
    code, doc = validate(request)
    assert code == 0, doc["errors"]
    checks = {c["name"]: c for c in doc["checks"]}
    assert checks["coordinate_atom_count"]["atom_count"] == 150345
    assert [c["status"] for c in doc["checks"] if c["name"] == "file_exists"] == ["ok", "ok"]

    n = 400001
    universe = mda.Universe.empty(n, n_residues=n, atom_resindex=np.arange(n), trajectory=True)
    universe.add_TopologyAttr("names", ["C"] * n)
    universe.add_TopologyAttr("resnames", ["MOL"] * n)
    universe.add_TopologyAttr("resids", np.arange(1, n + 1))
    universe.atoms.positions = np.random.default_rng(1).uniform(0, 500, (n, 3))
    gro = tmp_path / "huge.gro"
    universe.atoms.write(str(gro))
    out = tmp_path / "out"
    request = {"name": "huge", "source": {"kind": "structure", "coordinates": str(gro)}, "output": {"out_dir": str(out)}}
    message = f"source.coordinates: {gro} holds 400001 atoms, more than the budget of 400000 atoms for a source structure"
    code, doc = validate(request)
    assert code == 2 and [e for e in doc["errors"] if e["code"] == "vorn_cg.source_atom_budget_exceeded"] == [
        {"code": "vorn_cg.source_atom_budget_exceeded", "field": "source.coordinates", "path": str(gro),
         "atom_count": n, "atom_budget": 400000, "message": message}]
    code, doc = quor_py.cg_agent_run(json.dumps(request))
    assert code == 1 and doc["error"]["message"] == message
    assert not out.exists()
