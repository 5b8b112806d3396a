"""The analysis contract's JSON Schemas checked with an independent validator (jsonschema): every
schema is a valid draft-07 schema, the documents the native readers accept validate against the
schema of their kind (before and after being written back), broken documents fail in the reader
with their path and message and, where a schema can tell, in the schema too, and every catalog
example is a valid analysis request for its entry."""

import json
import subprocess
from pathlib import Path

import pytest

from structtool import build_dir

jsonschema = pytest.importorskip("jsonschema")

ROOT = Path(__file__).resolve().parents[2]


TOOL = build_dir() / "bin" / "quor_contract_tool"


def tool(*args, stdin=None):
    if not TOOL.exists():
        pytest.skip(f"{TOOL} not built")
    proc = subprocess.run([str(TOOL), *args], input=stdin, capture_output=True, text=True)
    assert proc.returncode in (0, 1), proc.stderr
    return json.loads(proc.stdout)


SCHEMA_KINDS = ["request", "result", "event", "plot-manifest"]


@pytest.fixture(scope="module")
def schemas():
    return {kind: tool("schema", kind) for kind in SCHEMA_KINDS}


def validator(schema):
    return jsonschema.Draft7Validator(schema)


def definition(schemas, kind, name):
    """A schema that is one definition of a root document."""
    return {"$ref": f"#/definitions/{name}", "definitions": schemas[kind]["definitions"]}


def test_every_schema_is_a_valid_draft7_schema(schemas):
    titles = {"request": "RunRequest", "result": "RunEnvelope", "event": "RunEventSchema", "plot-manifest": "PlotManifest"}
    for kind, schema in schemas.items():
        jsonschema.Draft7Validator.check_schema(schema)
        assert jsonschema.validators.validator_for(schema) is jsonschema.Draft7Validator
        assert schema["title"] == titles[kind]
        assert "definitions" in schema
    assert len(schemas["result"]["definitions"]) == 12
    assert len(schemas["event"]["definitions"]) == 26


ENVELOPE = {
    "schema_version": "vorn-md.agent.v1",
    "status": "ok",
    "exit_code": 0,
    "analysis_count": 1,
    "started_at": "2026-01-01T00:00:00Z",
    "finished_at": "2026-01-01T00:00:01Z",
    "elapsed_ms": 1000,
}
ARTIFACT = {
    "path": "out/rg.npz",
    "format": "npz",
    "bytes": 18446744073709551615,
    "sha256": "ab" * 32,
    "kind": "timeseries",
    "fields": ["time_ps", "rg_nm"],
    "units": {"time_ps": "ps"},
    "preview_stats": {"mean": 1.5, "n": [1, 2]},
    "plot_recommendations": [
        {"plot_type": "line", "title": "Rg", "x": {"field": "time_ps", "units": "ps"}, "y": {"field": "rg_nm"},
         "z": None, "shape": [2, 3], "palette": "viridis"}
    ],
    "companions": [{"path": "out/rg.csv", "format": "csv", "role": "array_table", "columns": ["a"], "dropped": 1}],
    "producer": {"name": "x"},
}
ERROR = {"code": "E_RUNTIME_EXEC", "message": "boom", "context": {"frame": 3}, "details": [1], "traceback": None,
         "hint": {"retry": True}}
SUCCESS = {**ENVELOPE, "run_id": "r1", "system": {"atoms": 3}, "warnings": ["w"],
           "results": [{"analysis": "rg", "out": "out/rg.npz", "status": "ok", "artifact": ARTIFACT, "note": None},
                       {"analysis": "rmsd", "out": "o", "status": "dry_run", "artifact": None}], "extra_key": [1]}
FAILURE = {**ENVELOPE, "status": "error", "exit_code": 300, "error": ERROR}
COUNTERS = {"completed": 7, "total": 3, "progress_pct": 250}

# (reader kind, schema kind, document)
VALID = [
    ("request", "request", {"analyses": []}),
    ("request", "request", {
        "version": "vorn-md.agent.v1", "run_id": None, "system": "prot.pdb", "trajectory": {"path": "t.xtc", "stride": 2},
        "inputs": {"ref": "ref.pdb", "": {}}, "device": "cpu", "stream": "ndjson", "chunk_frames": 64,
        "output_dir": "out", "checkpoint": {"enabled": True, "interval_frames": 10}, "fail_fast": False,
        "analyses": [{"name": "rg", "selection": "protein", "out": "rg.npz", "device": None, "chunk_frames": None}]}),
    ("success-envelope", "result", ENVELOPE),
    ("success-envelope", "result", SUCCESS),
    ("error-envelope", "result", FAILURE),
    ("run-started", "event", {"event": "run_started", "config_path": "run.json", "dry_run": False,
                              "analysis_count": 2, **COUNTERS, "eta_ms": None, "elapsed_ms": 4}),
    ("run-completed", "event", {"event": "run_completed", "final_envelope": SUCCESS}),
    ("run-failed", "event", {"event": "run_failed", "final_envelope": FAILURE}),
    ("analysis-started", "event", {"event": "analysis_started", "index": 0, "analysis": "rg", "out": "o", **COUNTERS}),
    ("analysis-completed", "event", {"event": "analysis_completed", "index": 0, "analysis": "rg", "status": "dry_run",
                                     "out": "o", "timing_ms": 12, **COUNTERS, "schema_version": "x"}),
    ("analysis-failed", "event", {"event": "analysis_failed", "error": ERROR, "completed": 0, "total": 1,
                                  "progress_pct": -5}),
    ("checkpoint", "event", {"event": "checkpoint", "analysis_index": 0, "analysis_name": "rdf",
                             "frames_processed": 900, "frames_total": 500, "progress_pct": None}),
]


@pytest.mark.parametrize("kind, schema_kind, document", VALID, ids=[f"{v[0]}-{i}" for i, v in enumerate(VALID)])
def test_readable_documents_validate_before_and_after_writing_back(schemas, kind, schema_kind, document):
    validator(schemas[schema_kind]).validate(document)
    written = tool("read", kind, stdin=json.dumps(document))
    assert "ok" in written, written
    if kind == "request":
        return
    normalised = written["ok"]
    validator(schemas[schema_kind]).validate(normalised)
    # Written back once, a document is a fixed point.
    assert tool("read", kind, stdin=json.dumps(normalised))["ok"] == normalised
    assert list(normalised) == sorted(normalised)


# (reader kind, schema kind or None when no schema can tell, document, path, message start)
BROKEN = [
    ("request", "request", {}, ".", "missing field `analyses`"),
    ("request", "request", {"analyses": [], "threads": 4}, "threads", "unknown field `threads`, expected one of `version`"),
    ("request", "request", {"analyses": [], "system": 5}, "system", "data did not match any variant of untagged enum IoSpec"),
    ("request", "request", {"analyses": [], "inputs": {"a": None}}, "inputs.a",
     "data did not match any variant of untagged enum IoSpec"),
    ("request", "request", {"analyses": [], "stream": "NDJSON"}, "stream",
     "unknown variant `NDJSON`, expected `none` or `ndjson`"),
    ("request", "request", {"analyses": [], "chunk_frames": 0}, "chunk_frames",
     "invalid value: integer `0`, expected a nonzero u64"),
    ("request", "request", {"analyses": [], "checkpoint": {"interval": 1}}, "checkpoint.interval",
     "unknown field `interval`, expected `enabled` or `interval_frames`"),
    ("request", "request", {"analyses": [{"name": "rg"}, {"selection": "x"}]}, "analyses[1]", "missing field `name`"),
    ("request", "request", {"analyses": [{"name": "rg", "device": 3}]}, "analyses[0].device",
     "invalid type: integer `3`, expected a string"),
    ("success-envelope", "result", {**ENVELOPE, "status": "error"}, "status",
     "unknown variant `error`, expected `ok` or `dry_run`"),
    ("success-envelope", None, {**ENVELOPE, "exit_code": 256}, "exit_code", "invalid value: integer `256`, expected u8"),
    ("success-envelope", "result", {**ENVELOPE, "elapsed_ms": -1}, "elapsed_ms", "invalid value: integer `-1`, expected u64"),
    ("success-envelope", "result", {**ENVELOPE, "results": [{"analysis": "rg", "out": "o"}]}, "results[0]",
     "missing field `status`"),
    ("success-envelope", "result",
     {**ENVELOPE, "results": [{"analysis": "rg", "out": "o", "status": "ok", "artifact": {**ARTIFACT, "bytes": 1.5}}]},
     "results[0].artifact.bytes", "invalid type: floating point `1.5`, expected u64"),
    ("success-envelope", "result",
     {**ENVELOPE, "results": [{"analysis": "rg", "out": "o", "status": "ok",
                               "artifact": {**ARTIFACT, "plot_recommendations": [{"plot_type": "line", "title": "t",
                                                                                  "x": {"units": "nm"}}]}}]},
     "results[0].artifact.plot_recommendations[0].x", "missing field `field`"),
    ("error-envelope", "result", {**FAILURE, "error": {**ERROR, "code": "e_internal"}}, "error.code",
     "unknown variant `e_internal`, expected one of `E_CONFIG_LOAD`"),
    ("error-envelope", "result", {**FAILURE, "error": {**ERROR, "context": None}}, "error.context",
     "invalid type: null, expected a map"),
    ("error-envelope", "result", {key: value for key, value in FAILURE.items() if key != "error"}, ".",
     "missing field `error`"),
    ("run-started", "event", {"event": "run_started", "dry_run": False, "analysis_count": 1, **COUNTERS}, ".",
     "missing field `config_path`"),
    ("run-started", "event", {"event": "run_completed"}, "event", "unknown variant `run_completed`, expected `run_started`"),
    ("run-completed", "event", {"event": "run_completed", "final_envelope": {**ENVELOPE, "status": "error"}},
     "final_envelope.status", "unknown variant `error`, expected `ok` or `dry_run`"),
    ("analysis-started", "event", {"event": "analysis_started", "index": -1}, "index",
     "invalid value: integer `-1`, expected u64"),
    ("analysis-completed", "event",
     {"event": "analysis_completed", "index": 0, "analysis": "rg", "status": "failed", "out": "o", **COUNTERS},
     "status", "unknown variant `failed`, expected `ok` or `dry_run`"),
    ("analysis-failed", "event", {"event": "analysis_failed", "completed": 0, "total": 1, "progress_pct": 0}, ".",
     "missing field `error`"),
    ("checkpoint", "event", {"event": "checkpoint", "analysis_index": 0, "analysis_name": "rdf"}, ".",
     "missing field `frames_processed`"),
    ("checkpoint", "event", {"event": "checkpoint", "analysis_index": 0, "analysis_name": 5, "frames_processed": 1},
     "analysis_name", "invalid type: integer `5`, expected a string"),
]


@pytest.mark.parametrize("kind, schema_kind, document, path, message", BROKEN,
                         ids=[f"{b[0]}-{b[3]}-{i}" for i, b in enumerate(BROKEN)])
def test_broken_documents_fail_with_their_path_and_message(schemas, kind, schema_kind, document, path, message):
    # Written compactly with sorted keys, as the contract's validation hands documents over.
    text = json.dumps(document, sort_keys=True, separators=(",", ":"))
    error = tool("read", kind, stdin=text)["error"]
    assert error["path"] == path
    assert error["message"].startswith(message), error["message"]
    # The path is the error's own member; the text is the reader's message and the position.
    assert error["text"].startswith(error["message"] + " at line 1 column ")
    if schema_kind is not None:
        assert not validator(schemas[schema_kind]).is_valid(document)


def test_deeply_nested_documents_fail_cleanly():
    deep = "[" * 100000 + "]" * 100000
    error = tool("read", "request", stdin='{"analyses":[{"name":"x","k":' + deep + "}]}")["error"]
    assert error["message"] == "recursion limit exceeded"
    # Passed over (an undeclared key of an event), any depth is fine.
    event = '{"event":"checkpoint","analysis_index":0,"analysis_name":"a","frames_processed":1,"junk":' + deep + "}"
    assert tool("read", "checkpoint", stdin=event)["ok"]["frames_processed"] == 1


@pytest.fixture(scope="module")
def catalog():
    return tool("catalog")


def field_schema(spec):
    """The JSON Schema of one catalog field specification."""
    types = {"string": "string", "path": "string", "integer": "integer", "float": "number", "boolean": "boolean",
             "array": "array"}
    schema = {"type": types[spec["type"]]}
    if spec["minimum"] is not None:
        schema["minimum"] = spec["minimum"]
    if spec["maximum"] is not None:
        schema["maximum"] = spec["maximum"]
    if spec["choices"] is not None:
        schema["enum"] = spec["choices"]
    return schema


def test_catalog_examples_are_valid_requests_for_their_entries(schemas, catalog):
    request = validator(schemas["request"])
    assert len(catalog["analyses"]) == 58
    for entry in catalog["analyses"]:
        own = {
            "type": "object",
            "properties": {name: field_schema(spec) for name, spec in entry["fields"].items()},
            "required": entry["required_fields"],
        }
        listed = set(entry["required_fields"]) | set(entry["optional_fields"]) | {"name"}
        for example in entry["examples"]:
            request.validate({"analyses": [example]})
            validator(own).validate(example)
            assert set(example) <= listed, entry["name"]
        for name, spec in entry["fields"].items():
            if spec["default"] is not None:
                validator(field_schema(spec)).validate(spec["default"])
    assert tool("catalog-text") == catalog


def test_catalog_plot_recommendations_validate_against_the_result_schema(schemas, catalog):
    recommendation = validator(definition(schemas, "result", "PlotRecommendation"))
    count = 0
    for entry in catalog["analyses"]:
        for output in entry["outputs"]:
            for rec in output.get("plot_recommendations", []):
                recommendation.validate(rec)
                count += 1
    assert count > 50


def test_plot_manifest_schema_accepts_the_renderers_manifest(schemas):
    manifest = validator(schemas["plot-manifest"])
    manifest.validate({"plot_count": 0})
    manifest.validate({"status": "ok", "plot_count": 1,
                       "artifacts": [{"path": "p.svg", "format": "svg", "role": "plot", "plot_type": "line", "x": 1}],
                       "skipped": [{"reason": "plot series is empty", "analysis": "rg", "plot_type": "line"}],
                       "anything": {"else": []}})
    assert not manifest.is_valid({"plot_count": 0, "status": "failed"})
    assert not manifest.is_valid({"status": "ok"})
