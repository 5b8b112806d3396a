"""The polymer builder's contract schemas against the jsonschema package: each is a valid draft-07
document, identical across calls, and the documents the builder reads and writes validate
against it. Runs the test-only command-line tool `vorn_build_tool` (built with the C++ tests)."""

import json
import subprocess

import jsonschema
import pytest

from structtool import build_dir

TOOL = build_dir() / "bin" / "vorn_build_tool"


def run_raw(*args) -> subprocess.CompletedProcess:
    if not TOOL.exists():
        pytest.skip(f"{TOOL} not built")
    return subprocess.run([str(TOOL), *map(str, args)], capture_output=True, text=True)


def run(*args) -> str:
    proc = run_raw(*args)
    assert proc.returncode == 0, f"{args}: {proc.stdout}{proc.stderr}"
    return proc.stdout


REQUEST = {
    "request_id": "r1",
    "source_ref": {"bundle_id": "b", "bundle_path": "bundle.json"},
    "target": {
        "mode": "branched_polymer",
        "branch_tree": {
            "token": "A",
            "children": [
                {"parent_junction": "tail", "child_junction": "head", "sequence": ["A", "B"], "repeat_count": 2,
                 "child": {"token": "B"}}
            ],
        },
        "termini": {"head": "default", "tail": "H"},
        "stereochemistry": {"mode": "atactic"},
    },
    "realization": {"conformation_mode": "random_walk", "seed": 7, "relax": {"mode": "targeted_steric", "step_scale": 0.1}},
    "conformer_policy": {"default_torsion": "sample_window", "torsion_window_deg": [-60, 60]},
    "port_cap_overrides": [{"node_id": "n1", "port": "head", "cap": {"token": "H", "junction": "head"}}],
    "artifacts": {"coordinates": "out/chain.pdb", "build_manifest": "out/m.json", "charge_manifest": "out/c.json"},
}


@pytest.mark.parametrize("kind", ["request", "source_bundle", "source", "result", "event", "build_manifest", "charge_manifest",
                                  "topology_graph"])
def test_schema_is_a_stable_draft07_document(kind):
    text = run("schema", kind)
    assert text == run("schema", kind)
    schema = json.loads(text)
    jsonschema.Draft7Validator.check_schema(schema)
    assert schema["$schema"] == "http://json-schema.org/draft-07/schema#"
    # No placeholder schema is left and no object lists an empty "required".
    def walk(node):
        if isinstance(node, dict):
            assert node.get("required", ["x"]) != []
            for key in ("definitions", "properties"):
                assert False not in node.get(key, {}).values()
            for value in node.values():
                walk(value)
        elif isinstance(node, list):
            for value in node:
                walk(value)
    walk(schema)


def test_source_alias_and_unknown_kinds():
    assert run("schema", "source") == run("schema", "source_bundle")
    for kind in ["Request", " request", "", "sources"]:
        proc = run_raw("schema", kind)
        assert proc.returncode == 1
        assert json.loads(proc.stdout)["error"] == (
            "invalid config: schema target must be source_bundle, request, result, event, build_manifest, "
            "charge_manifest, or topology_graph")


def test_request_schema_forms():
    schema = json.loads(run("schema", "request"))
    assert schema["title"] == "BuildRequest"
    assert "BuildRequest" not in schema["definitions"]
    assert schema["required"] == ["artifacts", "realization", "request_id", "source_ref", "target"]
    props = schema["properties"]
    assert props["validation"] == {"allOf": [{"$ref": "#/definitions/ValidationSpec"}],
                                   "default": {"cache_dir": None, "cache_mode": "off", "depth": "deep"}}
    assert props["conformer_policy"] == {"anyOf": [{"$ref": "#/definitions/ConformerPolicy"}, {"type": "null"}], "default": None}
    target = schema["definitions"]["BuildTarget"]
    assert target["required"] == ["mode"]
    assert target["properties"]["termini"]["default"] == {"head": "", "tail": ""}
    assert target["properties"]["stereochemistry"]["default"] == {"mode": ""}
    assert target["properties"]["composition"] == {
        "additionalProperties": {"format": "uint", "minimum": 0.0, "type": "integer"}, "default": None,
        "type": ["object", "null"]}
    assert "required" not in schema["definitions"]["ConformerPolicy"]
    assert '"minimum": 0.0' in run("schema", "request")
    bundle = json.loads(run("schema", "source"))
    assert bundle["properties"]["provenance"] == {"default": None}
    assert bundle["properties"]["unit_library"]["default"] == {}


def test_documents_validate_against_their_schemas(tmp_path):
    schema = json.loads(run("schema", "request"))
    path = tmp_path / "request.json"
    path.write_text(json.dumps(REQUEST))
    forms = json.loads(run("request", path))
    jsonschema.validate(REQUEST, schema)
    for form in ("compact", "pretty", "tree"):
        written = json.loads(forms[form])
        jsonschema.validate(written, schema)
        # Written back and read again, the document is the same.
        again = tmp_path / f"{form}.json"
        again.write_text(forms[form])
        assert json.loads(run("request", again))["compact"] == forms["compact"]
    assert json.loads(forms["pretty"])["conformer_policy"]["torsion_window_deg"] == [-60.0, 60.0]
    broken = dict(REQUEST, port_cap_overrides=None)
    with pytest.raises(jsonschema.ValidationError):
        jsonschema.validate(broken, schema)
