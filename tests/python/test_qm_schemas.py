"""The fifteen JSON Schemas of the QM contract, checked with an independent validator: each is a
valid draft-07 schema in its printed shape, and the documents the tool produces validate against
their targets."""

import json

import pytest

from qmtool import minimal_request, qm, write_json

jsonschema = pytest.importorskip("jsonschema")

TARGETS = ["request", "result", "event", "job_manifest", "molecule", "charge_manifest", "polymer_charge_manifest",
           "vorn_build_charge_manifest", "esp_manifest", "cube_manifest", "engine_capabilities", "settings_orca",
           "settings_multiwfn", "settings_resp2_workflow", "charge_projection"]
ENGINES = ["psi4", "orca", "gaussian", "xtb", "multiwfn", "workflow"]
TASKS = ["single_point", "generic_run", "optimize", "frequency", "charges", "esp", "resp_fit", "resp_prepare",
         "resp_postprocess", "orca_molden_export", "population", "orbital_cube", "electron_density_cube", "elf_cube",
         "lol_cube", "laplacian_cube", "nmr_shielding", "binding_energy", "solvation_energy", "proton_affinity",
         "resp2_workflow"]


@pytest.fixture(scope="module")
def schemas():
    import os
    import subprocess
    import sys
    out = {}
    for target in TARGETS:
        # In a child interpreter so that the text is exactly what the command line prints.
        code = f"import quor_py; quor_py.qm_cli(['vorn-qm', 'schema', '--kind', {target!r}])"
        proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=os.environ)
        out[target] = proc.stdout
    return out


def sorted_everywhere(value):
    if isinstance(value, dict):
        return list(value) == sorted(value) and all(sorted_everywhere(v) for v in value.values())
    if isinstance(value, list):
        return all(sorted_everywhere(v) for v in value)
    return True


def test_every_target_is_a_valid_draft07_schema(capfd, schemas):
    for target, text in schemas.items():
        doc = json.loads(text)
        jsonschema.Draft7Validator.check_schema(doc)
        assert doc["$schema"] == "http://json-schema.org/draft-07/schema#"
        assert sorted_everywhere(doc), target
        assert "description" not in text and text.count('"title"') == 1
        assert qm(capfd, "schema", "--kind", target).out == text  # identical across calls


def test_printed_shapes(schemas):
    request = json.loads(schemas["request"])
    assert request["additionalProperties"] is False and request["required"] == ["engine", "molecule", "task"]
    assert request["properties"]["request_id"] == {"type": ["string", "null"], "default": None}
    assert request["properties"]["runtime"] == {
        "allOf": [{"$ref": "#/definitions/QmRuntimeSpec"}],
        "default": {"keep_raw": True, "memory_mb": None, "scratch_dir": None, "threads": None, "work_dir": "results/qm/work"}}
    assert sorted(request["definitions"]) == ["MoleculeSource", "QmConvergenceSpec", "QmEngineSpec", "QmMoleculeSpec",
                                              "QmOutputSpec", "QmRuntimeSpec", "QmTaskSpec", "QmValidationSpec"]
    assert request["properties"]["engine"] == {"$ref": "#/definitions/QmEngineSpec"}
    assert request["definitions"]["QmEngineSpec"]["properties"]["settings"] == {
        "type": "object", "additionalProperties": True, "default": {}}
    assert request["definitions"]["QmTaskSpec"]["properties"]["convergence"]["allOf"] == [
        {"$ref": "#/definitions/QmConvergenceSpec"}]
    assert request["definitions"]["MoleculeSource"]["properties"]["frames"] == {
        "type": "array", "items": {"type": "integer", "format": "uint", "minimum": 0.0}, "default": []}
    assert "required" not in request["definitions"]["MoleculeSource"]

    event = json.loads(schemas["event"])
    assert sorted(event) == ["$schema", "definitions", "oneOf", "title"] and event["title"] == "QmRunEvent"
    assert [v["properties"]["event"]["enum"] for v in event["oneOf"]] == [
        ["started"], ["engine_command"], ["heartbeat"], ["stdout"], ["stderr"], ["artifact"], ["warning"], ["completed"], ["failed"]]
    assert event["oneOf"][0]["required"] == ["event", "schema_version"]
    assert event["oneOf"][1]["required"] == ["command", "engine", "event", "schema_version"]
    assert event["oneOf"][2]["required"] == ["elapsed_ms", "engine", "event", "schema_version"]
    assert event["oneOf"][7]["properties"]["result"] == event["oneOf"][8]["properties"]["result"] == {
        "$ref": "#/definitions/QmResultEnvelope"}

    multiwfn = json.loads(schemas["settings_multiwfn"])
    assert multiwfn["properties"]["charge_projection"] == {
        "anyOf": [{"$ref": "#/definitions/ChargeProjectionSettings"}, {"type": "null"}], "default": None}
    assert sorted(multiwfn["definitions"]) == ["ChargeDeployableSetInput", "ChargeProjectionRuleInput", "ChargeProjectionSettings"]

    result = json.loads(schemas["result"])
    assert result["properties"]["elapsed_ms"] == {"type": "integer", "format": "uint128", "minimum": 0.0}
    assert result["properties"]["exit_code"] == {"type": "integer", "format": "int32"}
    assert "additionalProperties" not in result
    assert result["definitions"]["QmEngineSummary"]["properties"]["command"] == {
        "type": ["array", "null"], "items": {"type": "string"}}

    esp = json.loads(schemas["esp_manifest"])
    assert "definitions" not in esp and "additionalProperties" not in esp
    assert esp["properties"]["grid_path"] == {"type": ["string", "null"]}
    assert esp["required"] == ["coordinate_unit", "potential_unit", "provenance", "schema_version"]

    orca = json.loads(schemas["settings_orca"])
    assert "required" not in orca and "definitions" not in orca
    assert orca["properties"]["export_molden"]["default"] is False and orca["properties"]["keywords"]["default"] == []

    workflow = json.loads(schemas["settings_resp2_workflow"])
    assert workflow["properties"]["gas"] == workflow["properties"]["solution"] == {"$ref": "#/definitions/OrcaSettings"}
    assert workflow["properties"]["resp2"] == {"allOf": [{"$ref": "#/definitions/Resp2Settings"}], "default": {"delta": 0.5}}

    molecule = json.loads(schemas["molecule"])
    assert list(molecule["definitions"]) == ["MoleculeSource"]
    assert molecule["properties"]["multiplicity"] == {"type": "integer", "format": "uint32", "minimum": 0.0}

    capabilities = json.loads(schemas["engine_capabilities"])
    assert capabilities["properties"]["engines"] == {"type": "array", "items": {"$ref": "#/definitions/EngineProbe"}}

    charge = json.loads(schemas["charge_manifest"])
    assert charge["required"] == ["atom_charges_e", "charge_unit", "model", "provenance", "schema_version"]
    assert charge["properties"]["total_charge_e"] == {"type": ["number", "null"], "format": "double"}


def test_produced_documents_validate(capfd, tmp_path, schemas, monkeypatch):
    monkeypatch.setenv("PATH", "")
    request_schema = json.loads(schemas["request"])
    for engine in ENGINES:
        for task in TASKS:
            jsonschema.validate(qm(capfd, "example", "--engine", engine, "--task", task).json(), request_schema)
    valid = qm(capfd, "validate", write_json(tmp_path / "r.json", minimal_request())).json()
    jsonschema.validate(valid["normalized_request"], request_schema)
    result_schema, event_schema = json.loads(schemas["result"]), json.loads(schemas["event"])
    for text in ("not json", minimal_request(), minimal_request(engine={"name": "foo"})):
        path = write_json(tmp_path / "run.json", text)
        jsonschema.validate(qm(capfd, "run", path).json(), result_schema)
        for event in qm(capfd, "run", "--stream", path).lines():
            jsonschema.validate(event, event_schema)
    caps = qm(capfd, "capabilities").json()
    jsonschema.validate(caps, json.loads(schemas["engine_capabilities"]))
