"""Membrane build records against jsonschema: the result and event schemas are valid draft-07
documents that accept the sample result and the event lines; the environment and output schemas
accept what their readers produce and describe their defaults."""

import json

import pytest

from cggeomtool import run

jsonschema = pytest.importorskip("jsonschema")


@pytest.fixture(scope="module")
def records():
    return run({"op": "records"})


def test_schemas_are_draft07_documents(records):
    for key in ("result_schema", "event_schema", "environment_schema", "outputs_schema"):
        doc = records[key]
        assert doc["$schema"] == "http://json-schema.org/draft-07/schema#"
        jsonschema.Draft7Validator.check_schema(doc)
    assert len(records["result_schema"]["definitions"]) == 20
    assert set(records["event_schema"]) == {"$schema", "oneOf", "title"}


def test_result_value_and_manifest_validate(records):
    validator = jsonschema.Draft7Validator(records["result_schema"])
    validator.validate(records["value"])
    # The manifest text parses to the same document, keys in declared order.
    manifest = json.loads(records["manifest_text"])
    validator.validate(manifest)
    assert list(manifest)[:4] == ["schema_version", "status", "run_id", "mode"]
    assert manifest["run_id"] is None and "run_id" in records["value"]
    bad = dict(records["value"], elapsed_ms="soon")
    assert not validator.is_valid(bad)


def test_event_lines_validate(records):
    validator = jsonschema.Draft7Validator(records["event_schema"])
    names = []
    for line in records["events"]:
        assert "\n" not in line and " " not in line
        event = json.loads(line)
        validator.validate(event)
        assert next(iter(event)) == "event"
        names.append(event["event"])
    assert names == ["BuildStarted", "ChargeResolved", "BuildComplete"]
    assert not validator.is_valid({"event": "BuildComplete", "schema_version": "vorn-cg.build.v1"})


@pytest.mark.parametrize("text", [
    "{}",
    "[]",
    '{"ions": {"neutralize": true, "cations": [["NA", 2]]}}',
    '{"solvent": {"enabled": true, "zones": [{"name": "top", "molarity_mol_l": 40}], "box_size_angstrom": [1, 2, 3]}}',
])
def test_environment_values_validate_against_their_schema(records, text):
    value = run({"op": "read_environment", "text": text})["value"]
    jsonschema.Draft7Validator(records["environment_schema"]).validate(value)


def test_environment_defaults_in_schema_match_the_reader(records):
    schema = records["environment_schema"]
    default = run({"op": "read_environment", "text": "{}"})["value"]
    assert schema["properties"]["ions"]["default"] == default["ions"]
    assert schema["properties"]["solvent"]["default"] == default["solvent"]
    assert not jsonschema.Draft7Validator(schema).is_valid({"ions": {"Neutralize": True}})


def test_outputs_read_and_schema(records):
    got = run({"op": "read_outputs", "text": '{"manifest": "m.json"}'})["value"]
    jsonschema.Draft7Validator(records["outputs_schema"]).validate(got)
    assert got["coordinates"] is None and got["overwrite"] is True
    err = run({"op": "read_outputs", "text": '{"coordinates": "c.gro"}'})["read_error"]
    assert err.startswith("missing field `manifest`")
