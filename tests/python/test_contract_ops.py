"""The analysis contract functions (vorn_md_agent_...): their argument conversion, the catalog and
capabilities documents, templates and schemas (every returned document checked against its own
published schema with jsonschema), request validation and normalisation over the catalog's own
examples broken one field at a time, result and event validation, selection linting with the real
selection compiler on MDAnalysisTests structures, and goal-text suggestions."""

import copy
import decimal
import hashlib
import json
import math

import pytest

import quor_py as q

jsonschema = pytest.importorskip("jsonschema")

CATALOG = q.vorn_md_agent_contract_catalog()
ENTRIES = {entry["name"]: entry for entry in CATALOG["analyses"]}


def validator(kind):
    schema = q.vorn_md_agent_schema(kind)
    jsonschema.Draft7Validator.check_schema(schema)
    return jsonschema.Draft7Validator(schema)


def assert_sorted_keys(value):
    if isinstance(value, dict):
        assert list(value) == sorted(value, key=lambda k: k.encode())
        for item in value.values():
            assert_sorted_keys(item)
    elif isinstance(value, list):
        for item in value:
            assert_sorted_keys(item)


# ---- surface ----------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda: q.vorn_md_agent_capabilities(1), TypeError, None),
        (lambda: q.vorn_md_agent_contract_catalog(x=1), TypeError, None),
        (lambda: q.vorn_md_agent_plan_schema(None), TypeError, "argument 'name': "),
        (lambda: q.vorn_md_agent_generate_template("rdf", 1), TypeError, "argument 'fill_defaults': "),
        (lambda: q.vorn_md_agent_validate_request(b"{}"), TypeError, "argument 'json': "),
        (lambda: q.vorn_md_agent_lint_selection("all", None), TypeError, "argument 'field_type': "),
        (lambda: q.vorn_md_agent_suggest_analyses("rg", "selection"), TypeError,
         "argument 'provided_fields': Can't extract `str` to `Vec`"),
        (lambda: q.vorn_md_agent_suggest_analyses("rg", top_n=-1), OverflowError, None),
        (lambda: q.vorn_md_agent_suggest_analyses("rg", top_n=2**64), OverflowError, None),
        (lambda: q.vorn_md_agent_suggest_analyses("rg", top_n=1.5), TypeError, "argument 'top_n': "),
        (lambda: q.vorn_md_agent_validate_request("{} a"), RuntimeError, "trailing characters at line 1 column "),
        (lambda: q.vorn_md_agent_validate_request(""), RuntimeError, " at line 1 column 0"),
        (lambda: q.vorn_md_agent_validate_result("[" * 128 + "]" * 128), RuntimeError, " at line 1 column "),
        (lambda: q.vorn_md_agent_plan_schema(" nope "), RuntimeError, "unknown plan:  nope "),
        (lambda: q.vorn_md_agent_generate_template(" nope "), RuntimeError, "unknown analysis:  nope "),
    ],
)
def test_argument_and_operation_failures(call, error, text):
    with pytest.raises(error) as info:
        call()
    if text is not None:
        assert text in str(info.value)
    # Nothing is left behind: the next call works.
    assert q.vorn_md_agent_schema()["$schema"]


def test_arguments_by_keyword_and_accepted_value_kinds():
    np = pytest.importorskip("numpy")
    assert q.vorn_md_agent_generate_template(fill_defaults=np.bool_(True), analysis_name="rdf") == \
        q.vorn_md_agent_generate_template("rdf", True)
    assert q.vorn_md_agent_lint_selection("name CA", system_path=None)["field_type"] == "selection"
    assert q.vorn_md_agent_suggest_analyses("rg", ("selection",))["candidates"][0]["missing_fields"] == []
    assert q.vorn_md_agent_validate_request(" \n{}\t\r\n")["valid"] is False
    assert q.vorn_md_agent_validate_result("[" * 127 + "]" * 127)["errors"][0]["path"] == "root"


# ---- catalog, capabilities, entries, templates -------------------------------------------------


def test_catalog_and_capabilities_documents():
    caps = q.vorn_md_agent_capabilities()
    assert caps == q.vorn_md_agent_capabilities()
    assert_sorted_keys(caps)
    assert_sorted_keys(CATALOG)
    assert caps["available_plans"] == [entry["name"] for entry in CATALOG["analyses"]]
    assert len(caps["error_codes"]) == 25 and "E_ATLAS_FETCH" not in caps["error_codes"]
    assert caps["error_codes"][0] == "E_CONFIG_LOAD" and caps["error_codes"][-1] == "E_INTERNAL"
    assert [list(b) for b in caps["analysis_bundles"]][:2] == [
        ["analyses", "description", "external_tables", "name"], ["analyses", "description", "name"]]
    assert caps["supports_streaming"] is True and caps["supports_selection_linting"] is True
    assert caps["schema_version"] == "vorn-md.agent.v1"
    digest = caps["plan_catalog_hash"]
    assert len(digest) == 16 and set(digest) <= set("0123456789abcdef")
    # The hash is over the declared-order text of the catalog, which the test tool prints.
    from test_contract_schemas import TOOL  # noqa: E402  (the shared tool location)
    if TOOL.exists():
        import subprocess
        text = subprocess.run([str(TOOL), "catalog-text"], capture_output=True, check=True).stdout.rstrip(b"\n")
        assert hashlib.sha256(text).hexdigest()[:16] == digest
        assert json.loads(text) == CATALOG


@pytest.mark.parametrize("spelling, name", [
    ("rdf", "rdf"), (" \trdf\u3000", "rdf"), ("bond-angle-distribution", "bond_angle_distribution"),
    ("water-count", "water_count"), ("ffv", "bondi_ffv"), ("pair-distribution", "rdf"),
])
def test_plan_schema_resolves_every_spelling_to_the_catalog_entry(spelling, name):
    entry = q.vorn_md_agent_plan_schema(spelling)
    assert entry == ENTRIES[name]
    assert list(entry) == ["aliases", "description", "examples", "fields", "input_requirements", "name",
                           "optional_fields", "outputs", "required_fields", "tags"]


def test_templates_give_placeholders_and_defaults_and_validate_against_the_request_schema():
    request_schema = validator("request")
    for entry in CATALOG["analyses"]:
        for fill in (False, True):
            template = q.vorn_md_agent_generate_template(entry["name"], fill_defaults=fill)
            request_schema.validate(template)
            analysis = template["analyses"][0]
            assert template["system"] == {"path": "<topology-path>"}
            assert template["trajectory"] == {"path": "<trajectory-path>"}
            expected_keys = {"name"} | {f for f in entry["required_fields"] if f in entry["fields"]}
            if fill:
                expected_keys |= {f for f in entry["optional_fields"]
                                  if f in entry["fields"] and "default" in entry["fields"][f]
                                  and entry["fields"][f]["default"] is not None}
            assert expected_keys <= set(analysis)
            for field in entry["required_fields"]:
                spec = entry["fields"].get(field)
                if spec is None:
                    continue
                value = analysis[field]
                if spec["semantic_type"] in ("selection", "mask"):
                    assert value == f"<{field}_expression>"
                elif spec["semantic_type"] == "charges":
                    assert value == "by_resname"
                elif spec["type"] == "array":
                    assert value == []
                elif spec["type"] in ("float", "integer", "boolean"):
                    # Zero, or the nearest bound when zero lies outside the field's range.
                    zero = min(max(0.0, spec.get("minimum") if spec.get("minimum") is not None else 0.0),
                               spec.get("maximum") if spec.get("maximum") is not None else math.inf)
                    fallback = {"float": float(zero), "integer": math.ceil(zero), "boolean": False}[spec["type"]]
                    expected = spec["default"] if spec["default"] is not None else fallback
                    if spec["default"] is None and value is None:
                        expected = None  # a JSON null default is a present default
                    assert value == expected and type(value) is type(expected)
                else:
                    assert value == f"<{field}>"
            # As generated, the template passes validation; so does every example of the entry.
            report = q.vorn_md_agent_validate_request(json.dumps(template), strict=True)
            assert report["valid"], (entry["name"], report["errors"])
        for example in entry["examples"]:
            request = {"system": "s.pdb", "trajectory": "t.xtc", "analyses": [example]}
            report = q.vorn_md_agent_validate_request(json.dumps(request), strict=True)
            assert report["valid"], (entry["name"], report["errors"])


# ---- schemas -----------------------------------------------------------------------------------


@pytest.mark.parametrize("kind, root", [
    ("request", "RunRequest"), (" REQUEST\n", "RunRequest"), ("Request", "RunRequest"),
    ("result", None), ("event", None), ("plot_manifest", None), ("PLOT-MANIFEST", None),
])
def test_schemas_use_defs_layout(kind, root):
    schema = q.vorn_md_agent_schema(kind)
    assert schema == q.vorn_md_agent_schema(kind)
    jsonschema.Draft7Validator.check_schema(schema)
    text = json.dumps(schema)
    assert '"definitions"' not in text and "#/definitions/" not in text

    def refs(value):
        if isinstance(value, dict):
            for key, item in value.items():
                if key == "$ref":
                    yield item
                else:
                    yield from refs(item)
        elif isinstance(value, list):
            for item in value:
                yield from refs(item)

    for ref in refs(schema):
        assert ref.startswith("#/$defs/") and ref[len("#/$defs/"):] in schema["$defs"]
    names = schema["$defs"].get("AnalysisRequest", {}).get("properties", {}).get("name", {}).get("enum")
    if root == "RunRequest":
        assert names == [entry["name"] for entry in CATALOG["analyses"]]
        assert schema["properties"]["analyses"]["minItems"] == 1
    else:
        assert names is None and "enum" not in json.dumps(schema.get("properties", {}).get("analyses", {}))


@pytest.mark.parametrize("kind, shown", [("requests", "requests"), (" Results ", "results"), ("manifest", "manifest"), ("", "")])
def test_unknown_schema_kinds(kind, shown):
    with pytest.raises(RuntimeError, match="^schema target must be 'request', 'result', 'event', or 'plot-manifest', got '"
                                           + shown + "'$"):
        q.vorn_md_agent_schema(kind)


# ---- request validation and normalisation ------------------------------------------------------


def plain(number):
    """Shortest round-trip text of a double in plain notation, no fraction when integral."""
    text = format(decimal.Decimal(repr(float(number))).normalize(), "f")
    return text


def request_for(example):
    return {"system": "protein.pdb", "trajectory": "run.xtc", "analyses": [copy.deepcopy(example)]}


def examples():
    for entry in CATALOG["analyses"]:
        for k, example in enumerate(entry["examples"]):
            if example.get("name") in ENTRIES or example.get("name") in entry["aliases"]:
                yield pytest.param(entry, example, id=f"{entry['name']}-{k}")


def breakages(entry, example):
    """Each way to break one field of a valid example, with the code and message it must give."""
    name = entry["name"]
    for field in entry["required_fields"]:
        for value in (None, "", "  \t"):
            broken = dict(example)
            broken[field] = value
            yield broken, False, "E_REQUIRED_FIELD", field, f"{name} requires field '{field}'"
        broken = {k: v for k, v in example.items() if k != field}
        yield broken, False, "E_REQUIRED_FIELD", field, f"{name} requires field '{field}'"
    wrong = {"integer": [(2.5, "float"), (True, "bool"), ("3", "str")], "float": [("x", "str"), (None, "null")],
             "boolean": [(1, "int"), ("yes", "str")], "array": [({}, "object"), (3, "int")]}
    for field, spec in entry["fields"].items():
        for value, got in wrong.get(spec["type"], []):
            if value is None and field in entry["required_fields"]:
                continue  # a required null is a missing field first
            broken = dict(example, **{field: value})
            yield broken, False, "E_FIELD_TYPE", field, f"Expected {spec['type']}, got {got}"
        if spec.get("minimum") is not None and spec["type"] in ("integer", "float"):
            value = int(spec["minimum"]) - 1 if spec["type"] == "integer" else spec["minimum"] - 0.25
            yield dict(example, **{field: value}), False, "E_VALUE_RANGE", field, \
                f"Value {plain(value)} below minimum {plain(spec['minimum'])}"
        if spec.get("maximum") is not None:
            value = spec["maximum"] + 1
            yield dict(example, **{field: value}), False, "E_VALUE_RANGE", field, \
                f"Value {plain(value)} above maximum {plain(spec['maximum'])}"
        if spec.get("choices"):
            quoted = "[" + ", ".join(f'"{c}"' for c in spec["choices"]) + "]"
            for value, shown in (("Bogus", '"Bogus"'), (3, "3")):
                yield dict(example, **{field: value}), False, "E_INVALID_CHOICE", field, \
                    f"Invalid choice: {shown}. Must be one of {quoted}"
        if spec["semantic_type"] in ("selection", "mask") and isinstance(example.get(field), str):
            yield dict(example, **{field: "(name CA"}), "lint", "E_SELECTION_INVALID", field, \
                "Unbalanced parentheses in selection"
    yield dict(example, undeclared_knob=1), True, "E_UNKNOWN_FIELD", "undeclared_knob", \
        f"Unknown field for {name}: undeclared_knob"


@pytest.mark.parametrize("entry, example", list(examples()))
def test_each_catalog_example_validates_and_each_broken_field_is_reported(entry, example):
    request_schema = validator("request")
    report = q.vorn_md_agent_validate_request(json.dumps(request_for(example)))
    assert report["errors"] == [] and report["valid"] is True and report["status"] == "ok"
    normalized = report["normalized_request"]
    request_schema.validate(normalized)
    assert normalized["version"] == "vorn-md.agent.v1"
    assert normalized["system"] == {"path": "protein.pdb"}
    assert normalized["analyses"][0]["name"] == entry["name"]
    for field, spec in entry["fields"].items():
        if spec["default"] is not None and field not in example:
            assert normalized["analyses"][0][field] == spec["default"]

    for broken, mode, code, field, message in breakages(entry, example):
        flags = {"strict": mode is True, "check_selections": mode == "lint"}
        report = q.vorn_md_agent_validate_request(json.dumps(request_for(broken)), **flags)
        assert report["valid"] is False and report["status"] == "error" and report["normalized_request"] is None
        # Errors the example itself gives under these flags (an undeclared key in strict mode).
        baseline = q.vorn_md_agent_validate_request(json.dumps(request_for(example)), **flags)["errors"]
        new = [e for e in report["errors"] if e not in baseline]
        assert new[0] == {"code": code, "context": {}, "message": message, "path": f"analyses[0].{field}"}, \
            (broken, report["errors"])
        # A missing or blank required value may also fail the field's own type or choice check.
        assert all(e["path"] == f"analyses[0].{field}" for e in new)
        if code != "E_REQUIRED_FIELD":
            assert len(new) == 1
        assert list(report) == ["errors", "normalized_request", "schema_version", "status", "valid", "warnings"]


@pytest.mark.parametrize("payload, errors", [
    ([], [("root", "request payload must be an object")]),
    (3, [("root", "request payload must be an object")]),
    ({"analyses": [], "zzz": 1}, [(".", None)]),
    ({"analyses": []}, [("root", "one of `system` or `topology` is required"),
                        ("root", "one of `trajectory` or `traj` is required"),
                        ("analyses", "analyses must contain at least one item")]),
    ({"version": "vorn-md.agent.v0", "topology": "a.gro", "traj": "a.xtc", "analyses": [{"name": "rg", "selection": "all"}]},
     [("version", "unsupported run config version: vorn-md.agent.v0; expected vorn-md.agent.v1")]),
    ({"system": None, "trajectory": "a", "analyses": [{"name": "rg", "selection": "all"}]},
     [("system", "system must be a path string or object")]),
    ({"system": None, "topology": "a", "trajectory": "a", "analyses": [{"name": "rg", "selection": "all"}]},
     [("root", "specify only one of `system` or `topology`")]),
    ({"system": {}, "trajectory": "  ", "analyses": [{"name": "rg", "selection": "all"}]},
     [("system", "system spec cannot be empty"), ("trajectory", "trajectory path cannot be empty")]),
    ({"system": "a", "trajectory": "a", "traj": "b", "analyses": [{"name": " ", "selection": "all"}, {"name": " RG? "}]},
     [("root", "specify only one of `trajectory` or `traj`"), ("analyses[0].name", "analysis name cannot be empty"),
      ("analyses[1].name", "unknown analysis: RG?")]),
    ({"system": "a", "trajectory": "a", "analyses": [{"name": "rg", "selection": "all", "out": "", "device": "nowhere",
                                                      "chunk_frames": 1}]}, []),
    ({"system": "a", "trajectory": "a", "analyses": [{"name": "rg", "selection": 5}]},
     [("analyses[0].selection", "Expected string, got int")]),
])
def test_document_level_request_rules(payload, errors):
    report = q.vorn_md_agent_validate_request(json.dumps(payload))
    got = [(e["path"], e["message"]) for e in report["errors"]]
    if errors and errors[0][1] is None:
        assert len(got) == 1 and got[0][0] == "zzz" and " at line 1 column " in got[0][1]
        assert report["errors"][0]["message"].startswith("unknown field `zzz`")
    elif errors == [("analyses[0].selection", "Expected string, got int")]:
        assert got == []  # "string" parameters take any JSON value
    else:
        assert got == errors
    assert all(e["code"] == "E_SCHEMA_VALIDATION" for e in report["errors"])


def test_valid_request_normal_form():
    payload = {"traj": "  run.xtc  ", "topology": "top.pdb",
               "analyses": [{"name": " radial-distribution-function ", "sel_a": "name OW", "sel_b": "name OW",
                             "bins": 10, "r_max": 1}]}
    report = q.vorn_md_agent_validate_request(json.dumps(payload))
    assert report["valid"], report["errors"]
    assert report["normalized_request"] == {
        "analyses": [{"bins": 10, "name": "rdf", "pbc": True, "r_max": 1, "sel_a": "name OW", "sel_b": "name OW"}],
        "system": {"path": "top.pdb"}, "trajectory": {"path": "run.xtc"}, "version": "vorn-md.agent.v1"}


def test_normalisation_without_judging():
    for value in ([1], 3, "x", True, None):
        assert q.vorn_md_agent_normalize_request(json.dumps(value)) == value
    payload = {"topology": "t.pdb", "traj": "x.xtc", "extra": 1, "analyses": [
        {"name": " bond-angle-distribution", "junk": 1, "out": "o", "device": "cpu", "chunk_frames": 4, "bins": None},
        {"name": "nothing such ", "junk": 2}, 7]}
    kept = q.vorn_md_agent_normalize_request(json.dumps(payload))
    assert kept["system"] == "t.pdb" and kept["trajectory"] == "x.xtc" and "traj" not in kept and kept["extra"] == 1
    first = kept["analyses"][0]
    assert first["name"] == "bond_angle_distribution" and first["junk"] == 1 and first["bins"] is None
    assert first["degrees"] is True
    assert kept["analyses"][1:] == payload["analyses"][1:]
    stripped = q.vorn_md_agent_normalize_request(json.dumps(payload), strip_unknown=True)
    assert "extra" not in stripped and "junk" not in stripped["analyses"][0]
    assert {"out", "device", "chunk_frames"} <= set(stripped["analyses"][0])
    assert stripped["analyses"][1] == {"name": "nothing such ", "junk": 2}
    both = q.vorn_md_agent_normalize_request(json.dumps({"system": "s", "topology": "t", "analyses": []}))
    assert both == {"analyses": [], "system": "s"}


# ---- results and events ------------------------------------------------------------------------

SUCCESS = {
    "schema_version": "vorn-md.agent.v1", "status": "ok", "exit_code": 0, "analysis_count": 1,
    "started_at": "2026-01-01T00:00:00Z", "finished_at": "2026-01-01T00:00:01Z", "elapsed_ms": 1000,
    "warnings": [], "results": [{"analysis": "rdf", "out": "rdf.npz", "status": "ok", "artifact": {
        "path": "rdf.npz", "format": "npz", "bytes": 10, "sha256": "ab", "kind": "histogram",
        "fields": ["r_nm", "gr"]}}], "agent_note": {"kept": True}}
ERROR = dict(SUCCESS, status="error", exit_code=2,
             error={"code": "E_SELECTION_INVALID", "message": "bad", "context": {}})


@pytest.mark.parametrize("document, kind, valid, path, message", [
    (SUCCESS, "result", True, None, None),
    (dict(SUCCESS, status="dry_run"), "result", True, None, None),
    (ERROR, "result", True, None, None),
    ([], "result", False, "root", "run result payload must be an object"),
    ({}, "result", False, "status", "run result payload missing required `status` field"),
    ({"status": None}, "result", False, "status", "run result `status` must be a string"),
    ({"status": "OK"}, "result", False, "status", "unsupported run result status: OK; expected one of ok, dry_run, error"),
    (dict(SUCCESS, results=[{"analysis": "rdf", "out": "x", "status": 3}]), "result", False, "results[0].status", None),
    ({"event": "run_started", "config_path": "c.json", "dry_run": False, "analysis_count": 1, "completed": 0,
      "total": 1, "progress_pct": 0.0, "undeclared": 1}, "event", True, None, None),
    ({"event": "run_completed", "final_envelope": SUCCESS}, "event", True, None, None),
    ({"event": "run_failed", "final_envelope": ERROR}, "event", True, None, None),
    ({"event": "checkpoint", "analysis_index": 0, "analysis_name": "rdf", "frames_processed": 5}, "event", True, None, None),
    ({"event": "analysis_failed", "error": {"code": "E_INTERNAL", "message": "m", "context": {}}, "completed": 0,
      "total": 1, "progress_pct": 0.0}, "event", True, None, None),
    ({}, "event", False, "event", "run event payload missing required `event` field"),
    ({"event": 1}, "event", False, "event", "run event `event` must be a string"),
    ({"event": "progress"}, "event", False, "event", "unsupported run event: progress; expected one of run_started, "
     "analysis_started, checkpoint, analysis_completed, analysis_failed, run_completed, run_failed"),
    ({"event": "analysis_started", "index": 0}, "event", False, ".", None),
])
def test_result_and_event_validation(document, kind, valid, path, message):
    function = q.vorn_md_agent_validate_result if kind == "result" else q.vorn_md_agent_validate_event
    report = function(json.dumps(document))
    key = "normalized_result" if kind == "result" else "normalized_event"
    assert list(report) == ["errors", key, "schema_version", "status", "valid", "warnings"]
    assert report["valid"] is valid and report["warnings"] == []
    if valid:
        normalized = report[key]
        validator(kind).validate(normalized)
        assert_sorted_keys(normalized)
        if kind == "result":
            assert normalized["agent_note"] == {"kept": True}
        else:
            assert "undeclared" not in normalized
    else:
        assert report[key] is None and len(report["errors"]) == 1
        error = report["errors"][0]
        assert error["code"] == "E_SCHEMA_VALIDATION" and error["context"] == {} and error["path"] == path
        if message is not None:
            assert error["message"] == message
        else:
            assert " at line 1 column " in error["message"]


# ---- selection linting -------------------------------------------------------------------------


@pytest.fixture(scope="module")
def adk_pdb():
    datafiles = pytest.importorskip("MDAnalysisTests.datafiles")
    return datafiles.PDB_small  # adenylate kinase, 3341 atoms


@pytest.fixture(scope="module")
def adk_gro():
    datafiles = pytest.importorskip("MDAnalysisTests.datafiles")
    return datafiles.GRO  # adenylate kinase in water, written by GROMACS


@pytest.mark.parametrize("expr, error", [
    ("   ", "Selection expression cannot be empty"),
    ("name 'CA", "Unbalanced single quotes in selection"),
    ("name 'CA' and \"x", "Unbalanced double quotes in selection"),
    (")(", "Unbalanced parentheses at position 0"),
    (" a)", "Unbalanced parentheses at position 1"),
    ("(name CA", "Unbalanced parentheses in selection"),
    ("name '('", "Unbalanced parentheses in selection"),
    ("'(", "Unbalanced single quotes in selection"),
    ("\u00e9\u00e9)", "Unbalanced parentheses at position 2"),
])
def test_lint_text_checks(expr, error):
    doc = q.vorn_md_agent_lint_selection(expr)
    assert doc == {"error": error, "expression": expr, "field_type": "selection", "matched_atoms": None,
                   "total_atoms": None, "valid": False, "warnings": []}


def test_lint_against_real_structures(adk_pdb, adk_gro, tmp_path):
    mda = pytest.importorskip("MDAnalysis")
    for path in (adk_pdb, adk_gro):
        universe = mda.Universe(path)
        total = len(universe.atoms)
        doc = q.vorn_md_agent_lint_selection("name CA", "mask", path)
        assert doc == {"error": None, "expression": "name CA", "field_type": "mask",
                       "matched_atoms": len(universe.select_atoms("name CA")), "total_atoms": total,
                       "valid": True, "warnings": []}
        assert doc["matched_atoms"] == 214
        empty = q.vorn_md_agent_lint_selection(" resname NOPE ", system_path=path)
        assert empty["valid"] and empty["matched_atoms"] == 0 and empty["total_atoms"] == total
        assert empty["warnings"] == ["Selection matched zero atoms"] and empty["expression"] == " resname NOPE "
        bad = q.vorn_md_agent_lint_selection("name CA and frobnicate", system_path=path)
        assert bad["valid"] is False and bad["matched_atoms"] is None and bad["total_atoms"] == total
        assert bad["error"].startswith("Selection syntax error: invalid selection: ")
    unknown = tmp_path / "system.xyz"
    unknown.write_text("1\n\nC 0 0 0\n")
    doc = q.vorn_md_agent_lint_selection("all", system_path=str(unknown))
    assert doc["valid"] and doc["total_atoms"] is None and doc["warnings"] == [
        f"Could not load topology for atom count: RuntimeError: parse error: {unknown}: system.format must be pdb, pdbqt, "
        "gro, prmtop, top (.ent and .brk read as pdb, .parm7 as prmtop); got 'xyz'"]
    missing = q.vorn_md_agent_lint_selection("all", system_path=str(tmp_path / "absent.pdb"))
    assert missing["valid"] and missing["warnings"][0].startswith(
        "Could not load topology for atom count: RuntimeError: io error: ")


def test_request_validation_lints_selections_on_the_named_structure(adk_pdb):
    payload = {"system": {"path": adk_pdb}, "trajectory": "run.dcd", "analyses": [
        {"name": "rdf", "sel_a": "resname NOPE", "sel_b": "name CA", "bins": 10, "r_max": 1.0},
        {"name": "rg", "selection": "protein and bogus_word"}]}
    report = q.vorn_md_agent_validate_request(json.dumps(payload), check_selections=True)
    assert report["warnings"] == ["analyses[0].sel_a: Selection matched zero atoms"]
    assert [(e["code"], e["path"]) for e in report["errors"]] == [("E_SELECTION_INVALID", "analyses[1].selection")]
    assert report["errors"][0]["message"].startswith("Selection syntax error: ")
    payload["analyses"].pop()
    clean = q.vorn_md_agent_validate_request(json.dumps(payload), check_selections=True)
    assert clean["valid"] and clean["warnings"] and clean["normalized_request"]["analyses"][0]["pbc"] is True
    assert q.vorn_md_agent_validate_request(json.dumps(payload))["warnings"] == []


# ---- suggestions -------------------------------------------------------------------------------


def names(result):
    return [(c["name"], c["score"]) for c in result["candidates"]]


@pytest.mark.parametrize("goal, top_n, expected", [
    ("", 5, []),
    ("radius of gyration of my protein", 2, [("rg", 29.5), ("dssp", 6.5)]),
    ("energy", 3, [("rg", 10.0), ("equipartition", 5.5), ("gist", 4.0)]),
    ("hydrogen bonds", 1, [("hbond", 31.0)]),
    ("RDF", 1, [("rdf", 10.0)]),
    ("radius of gyration and hydrogen bonds", 0, []),
])
def test_suggestion_ranking(goal, top_n, expected):
    result = q.vorn_md_agent_suggest_analyses(goal, top_n=top_n)
    assert result["goal"] == goal and result["total_analyses"] == len(CATALOG["analyses"])
    assert names(result)[:len(expected)] == expected
    if top_n == 0 or not goal:
        assert result["candidates"] == []
    for candidate in result["candidates"]:
        keys = ["missing_fields", "name", "reason", "score"] + (["warning"] if candidate["name"] in NOT_RUNNABLE else [])
        assert list(candidate) == keys and isinstance(candidate["score"], float)


NOT_RUNNABLE = {"conductivity", "dielectric", "dipole_alignment", "ion_pair_correlation", "nmr", "gist", "volmap",
                "jcoupling"}


def test_analyses_a_request_cannot_run_are_marked_everywhere():
    marked = q.vorn_md_agent_capabilities()["not_runnable"]
    assert set(marked) == NOT_RUNNABLE and set(marked) <= set(q.vorn_md_agent_capabilities()["available_plans"])
    assert marked["jcoupling"] == "no plan computes it"
    (first,) = q.vorn_md_agent_suggest_analyses("J coupling constants", top_n=1)["candidates"]
    assert first["name"] == "jcoupling"
    assert first["warning"] == "jcoupling is not runnable from the request: no plan computes it"
    for name in sorted(NOT_RUNNABLE):
        template = q.vorn_md_agent_generate_template(name, True)
        report = q.vorn_md_agent_validate_request(json.dumps(template))
        assert report["valid"] and report["warnings"] == [
            f"analyses[0].name: {name} is not runnable from the request: {marked[name]}"]
    rg = q.vorn_md_agent_validate_request(json.dumps(q.vorn_md_agent_generate_template("rg")))
    assert rg["valid"] and rg["warnings"] == []
    assert "warning" not in q.vorn_md_agent_suggest_analyses("radius of gyration", top_n=1)["candidates"][0]


def test_suggestion_rules():
    hbond = q.vorn_md_agent_suggest_analyses("hydrogen bonds")["candidates"][0]
    assert hbond["reason"].startswith("phrase match: hydrogen bond, phrase match: hydrogen bonds")
    waters = {c["name"]: c for c in q.vorn_md_agent_suggest_analyses("waters", top_n=60)["candidates"]}
    for name in ("water_count", "watershell", "rdf"):
        assert "keyword match: water, " in waters[name]["reason"] + ", " and "keyword match: waters" in waters[name]["reason"]
    ffv = {c["name"]: c["score"] for c in q.vorn_md_agent_suggest_analyses("fractional free volume", top_n=60)["candidates"]}
    assert ffv["bondi_ffv"] >= 22.0 and ffv["free_volume"] >= 12.0
    # The docking analysis needs a docking word anywhere in the goal, also inside a longer word.
    def suggested(goal):
        return [c["name"] for c in q.vorn_md_agent_suggest_analyses(goal, top_n=60)["candidates"]]
    assert "docking" not in suggested("structural hydrophobic_cutoff")
    assert "docking" in suggested("structural hydrophobic_cutoff when docked")
    # Hyphenated text splits into words: keywords count, phrase rows do not.
    hyphen = q.vorn_md_agent_suggest_analyses("hydrogen-bond")["candidates"][0]
    assert hyphen["name"] == "hbond" and "phrase match" not in hyphen["reason"]
    # Provided fields leave missing_fields; None and [] agree; case counts.
    rdf_missing = ["sel_a", "sel_b", "bins", "r_max"]
    for provided, missing in ((None, rdf_missing), ([], rdf_missing), (["SEL_A", "bins"], ["sel_a", "sel_b", "r_max"])):
        rdf = q.vorn_md_agent_suggest_analyses("rdf", provided, 1)["candidates"][0]
        assert rdf["name"] == "rdf" and rdf["missing_fields"] == missing
    # Equal scores come in ascending name order.
    scored = q.vorn_md_agent_suggest_analyses("lipid", top_n=60)["candidates"]
    for a, b in zip(scored, scored[1:]):
        assert a["score"] > b["score"] or (a["score"] == b["score"] and a["name"] < b["name"])
