"""The coarse-grained agent's published documents: the three JSON Schemas, the capabilities
document and the example requests, checked with the `jsonschema` package and by their fixed facts."""

import json
import os
import subprocess
import sys
from pathlib import Path

import jsonschema
import pytest

import quor_py

DRAFT7 = "http://json-schema.org/draft-07/schema#"


@pytest.fixture(scope="module")
def request_schema():
    return quor_py.cg_agent_schema()


@pytest.mark.parametrize("kind, definitions", [("request", 40), ("result", 10), ("event", 0)])
def test_schemas_are_draft07_with_their_definitions(kind, definitions):
    schema = quor_py.cg_agent_schema(kind)
    jsonschema.Draft7Validator.check_schema(schema)
    assert schema["$schema"] == DRAFT7
    assert list(schema)[0] == "$schema"
    root = {"request": "CgRequest", "result": "CgResult", "event": "CgEvent"}[kind]
    assert schema["title"] == root
    assert len(schema.get("definitions", {})) == definitions
    assert root not in schema.get("definitions", {})
    assert ("definitions" in schema) == (definitions > 0)
    assert ("additionalProperties" in schema) == (kind == "request")
    assert schema == quor_py.cg_agent_schema(kind)


@pytest.mark.parametrize("kind", ["Request", "REQUEST", " request", "request ", "", "results"])
def test_unknown_schema_kind(kind):
    with pytest.raises(RuntimeError) as err:
        quor_py.cg_agent_schema(kind)
    assert str(err.value) == f"unknown vorn-cg schema kind: {kind}"


def test_request_schema_forms(request_schema):
    props, defs = request_schema["properties"], request_schema["definitions"]
    assert request_schema["required"] == ["name"]
    assert props["schema_version"] == {"default": "vorn-cg.agent.v1", "type": "string"}
    assert props["chemistry_hints"]["default"] == []
    # The output section: a reference with a default, moved into allOf; the default is the
    # section a request without `output` holds, so the .top is written.
    output = props["output"]
    assert output["allOf"] == [{"$ref": "#/definitions/CgOutputRequest"}]
    assert list(output["default"]) == sorted(output["default"]) and len(output["default"]) == 11
    assert output["default"]["write_topology_top"] is True
    assert all(output["default"][k] is None for k in ("cg_pdb", "coordinates", "dihedrals", "exclusions", "mapped_trajectory"))
    assert defs["CgOutputRequest"]["properties"]["write_topology_top"] == {"default": False, "type": "boolean"}
    # Optional records are anyOf with null; optional scalars widen their type.
    assert props["source"] == {"anyOf": [{"$ref": "#/definitions/CgSource"}, {"type": "null"}], "default": None}
    assert props["smiles"] == {"default": None, "type": ["string", "null"]}
    assert defs["TrajectorySource"]["required"] == ["path"]
    assert defs["TrajectorySource"]["properties"]["stride"] == {
        "default": None, "format": "uint", "minimum": 0.0, "type": ["integer", "null"]}
    assert defs["TrajectorySource"]["properties"]["length_scale"]["format"] == "float"
    assert defs["CgSource"]["required"] == ["kind"] and "default" not in defs["CgSource"]["properties"]["kind"]
    assert "required" not in defs["ReferenceSource"]
    assert defs["ForcefieldRequest"]["properties"]["include_files"] == {"default": [], "items": {"type": "string"}, "type": "array"}
    assert defs["XtbRequest"]["properties"]["seed"] == {
        "default": None, "format": "uint64", "minimum": 0.0, "type": ["integer", "null"]}
    # Every request record refuses other keys; no description beyond the trajectory path.
    assert all(d["additionalProperties"] is False for d in defs.values())
    text = json.dumps(request_schema)
    assert text.count('"description"') == 1
    assert '"enum"' not in text
    # Records used twice are defined once and referenced.
    assert text.count('"#/definitions/XtbRequest"') == 2
    assert text.count('"#/definitions/CandidateTrajectoryExtractionRequest"') == 2


def test_tuning_definitions(request_schema):
    defs = request_schema["definitions"]
    tuning = defs["ParameterTuningRequest"]
    assert len(tuning["properties"]) == 19 and "required" not in tuning
    p = tuning["properties"]
    assert (p["enabled"]["default"], p["source"]["default"], p["method"]["default"], p["objective"]["default"]) == (
        False, "external_trajectory", "bayesian_optimization", "bonded_parameter_parity")
    assert p["initial_parameters"] == {"additionalProperties": {"format": "double", "type": "number"}, "default": {}, "type": "object"}
    assert p["fitting_mode"] == {"default": None, "type": ["string", "null"]}
    assert all(p[k]["default"] is None for k in ("pso", "bo", "xtb", "metric_scoring", "evaluator", "runner"))
    assert request_schema["properties"]["optimization"] == {
        "anyOf": [{"$ref": "#/definitions/ParameterTuningRequest"}, {"type": "null"}], "default": None}
    policy = defs["BoTrainingSetPolicyRequest"]
    assert policy["required"] == ["keep_best", "keep_diverse", "keep_recent", "max_points"]
    assert not any("default" in v for v in policy["properties"].values())
    assert defs["MartiniOpenMmProtocolRequest"]["properties"]["seed"] == {
        "default": None, "format": "int64", "type": ["integer", "null"]}
    assert defs["SimulationRunnerRequest"]["properties"]["replacements"] == {
        "default": [], "items": {"$ref": "#/definitions/RunnerTemplateReplacementRequest"}, "type": "array"}
    assert defs["SimulationRunnerRequest"]["required"] == ["gro", "top"]
    extraction = defs["CandidateTrajectoryExtractionRequest"]
    assert extraction["required"] == ["mapping"]
    assert extraction["properties"]["connections"]["default"] == []
    assert extraction["properties"]["connections"]["items"]["minItems"] == 2


def test_result_schema_left_out_members():
    schema = quor_py.cg_agent_schema("result")
    props, defs = schema["properties"], schema["definitions"]
    assert set(schema["required"]) == {"schema_version", "status", "exit_code", "name", "summary", "bead_count", "beads",
                                       "connections", "artifacts", "artifact_paths", "elapsed_ms"}
    assert props["warnings"] == {"items": True, "type": "array"}
    assert props["optimization"] == {"anyOf": [{"$ref": "#/definitions/ParameterTuningResult"}, {"type": "null"}]}
    assert props["elapsed_ms"]["format"] == "uint128"
    assert props["exit_code"] == {"format": "int32", "type": "integer"}
    tuning = defs["ParameterTuningResult"]
    assert tuning["required"] == ["message", "method", "objective", "source", "status"]
    assert "additionalProperties" not in tuning and "default" not in tuning["properties"]["report"]
    assert "oneOf" in defs["EvaluationStatus"]


def test_examples_validate_against_the_request_schema(request_schema):
    validator = jsonschema.Draft7Validator(request_schema)
    examples = quor_py.cg_agent_capabilities()["examples"]
    assert list(examples) == [
        "aa_trajectory_tuning", "coordinates_topology_charge_manifest_to_cg", "coordinates_topology_to_cg",
        "grouped_bonded_reference_only", "paa_repeat_model", "pes_repeat_model", "polymer_build_manifest_to_cg",
        "polymer_pack_manifest_to_cg", "smiles_small_molecule", "source_manifest_to_cg",
        "source_with_gromacs_ndx_mapping", "structure_to_cg", "template_assignment_only_to_cg", "xtb_tuning"]
    for name, example in [*examples.items(), ("example", quor_py.cg_agent_example())]:
        assert not list(validator.iter_errors(example)), name
        assert "null" not in json.dumps(example), name
        assert example["schema_version"] == "vorn-cg.agent.v1"
    assert examples["smiles_small_molecule"] == quor_py.cg_agent_example()
    assert list(examples["paa_repeat_model"]) == ["mapping", "name", "output", "repeat_smiles", "schema_version"]
    # Broken copies fail the schema: a key a record does not have, a missing required key.
    broken = json.loads(json.dumps(examples["structure_to_cg"]))
    broken["source"]["paths"] = "x"
    assert list(validator.iter_errors(broken))
    del examples["xtb_tuning"]["name"]
    assert list(validator.iter_errors(examples["xtb_tuning"]))


def test_single_example_text():
    text = json.dumps(quor_py.cg_agent_example())
    assert text.startswith('{"name": "benzene"') and text.endswith('"smiles": "c1ccccc1"}')
    output = quor_py.cg_agent_example()["output"]
    assert list(output)[0] == "coordinates" and list(output)[-1] == "write_topology_top"
    tuned = json.dumps(quor_py.cg_agent_capabilities()["examples"]["aa_trajectory_tuning"])
    assert '"bond_0_1_force": 1250.0, "bond_0_1_length_nm": 0.25' in tuned
    assert '"max_evaluations": 64,' in tuned
    assert '"target_terms": ["constraints", "bonds", "angles", "dihedrals"]' in tuned


def test_capabilities_fixed_facts():
    caps = quor_py.cg_agent_capabilities()
    assert list(caps) == ["backmapping", "contracts", "examples", "force_field", "inputs", "optimization", "outputs",
                          "polymer_mapping", "schema_version", "tool", "validation_checks"]
    assert caps["contracts"] == {"event": "vorn-cg.agent.v1", "request": "vorn-cg.agent.v1", "result": "vorn-cg.agent.v1"}
    assert caps["backmapping"] == quor_py.cg_backmap_capabilities()
    inputs = caps["inputs"]
    assert list(inputs["identity_fields"]) == ["mapping.ndx", "mapping.template", "repeat_smiles", "requires_one_of", "smiles", "source"]
    assert list(inputs["accepted_source_kinds"]) == [
        "coordinates_topology", "coordinates_topology_charge_manifest", "polymer_build_manifest",
        "polymer_pack_manifest", "source_manifest", "structure"]
    assert inputs["accepted_source_kinds"]["structure"]["example"] == "examples().structure_to_cg"
    assert isinstance(inputs["topology"], str)
    assert inputs["reference_metrics"]["json_shape"]["metrics"] == {"metric_name": "number"}
    opt = caps["optimization"]
    assert list(opt) == ["bo", "defaults", "empty_stats_behavior", "fitting_modes", "initial_parameters", "managed_runner",
                         "method_aliases", "methods", "metric_scoring", "objective", "pso", "runner_contract",
                         "sample_policy", "sources", "status", "terms", "unit_policy"]
    assert opt["defaults"] == {"max_evaluations": 32, "method": "bayesian_optimization", "seed": 42}
    assert type(opt["defaults"]["seed"]) is int
    assert opt["method_aliases"]["bo"] == opt["methods"][0] == opt["defaults"]["method"]
    assert "{{bond.group_1_length_nm}}" in opt["managed_runner"]["template_replacements"]
    readiness = caps["polymer_mapping"]["simulation_readiness"]
    assert readiness["dihedrals_default_enabled"] is False and readiness["coordinate_unwrap_default"] is True
    assert caps["polymer_mapping"]["multi_residue_templates"] is True
    assert len(caps["outputs"]) == 14 and len(caps["validation_checks"]) == 9

    # Every example pointer names a member of the example set that ships with the capabilities.
    def pointers(value):
        if isinstance(value, dict):
            for key, item in value.items():
                if key == "example":
                    yield item
                else:
                    yield from pointers(item)
        elif isinstance(value, list):
            for item in value:
                yield from pointers(item)

    found = list(pointers({k: v for k, v in caps.items() if k != "examples"}))
    assert len(found) == 9
    for pointer in found:
        assert pointer.startswith("examples().") and pointer[len("examples()."):] in caps["examples"], pointer


def test_capabilities_do_not_depend_on_the_environment(tmp_path):
    script = "import json, quor_py; print(json.dumps(quor_py.cg_agent_capabilities()))"
    module_dir = str(Path(quor_py.__file__).resolve().parent)
    env = dict(os.environ, PATH=str(tmp_path), PYTHONPATH=module_dir)  # nothing on the search path: no xtb, no gmx
    here = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True,
                          env=dict(os.environ, PYTHONPATH=module_dir)).stdout
    elsewhere = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True,
                               cwd=tmp_path, env=env).stdout
    assert here == elsewhere == json.dumps(quor_py.cg_agent_capabilities()) + "\n"
