"""The polymer builder's discovery functions from Python, checked with jsonschema and networkx:
schemas of every kind are draft-07 documents that the example documents satisfy, the capabilities
document is fixed, and compiled plans agree with an independent graph library."""

import json

import jsonschema
import networkx
import pytest

import quor_py
from test_build_contract import run, run_raw

SCHEMA_KIND_ERROR = ("invalid config: schema target must be source_bundle, request, result, event, build_manifest, "
                     "charge_manifest, or topology_graph")
EXAMPLE_MODES = ["random_walk", "aligned", "extended", "ensemble", "sequence", "block", "random", "star", "branched",
                 "graph"]


def test_schema_kinds_and_the_kind_error():
    assert quor_py.build_agent_schema() == quor_py.build_agent_schema("request")
    assert quor_py.build_agent_schema("source") == quor_py.build_agent_schema("source_bundle")
    for kind in ("request", "source_bundle", "topology_graph", "result", "event", "build_manifest", "charge_manifest"):
        jsonschema.Draft7Validator.check_schema(quor_py.build_agent_schema(kind))
    for kind in ("Request", " request", "", "bundle"):
        with pytest.raises(RuntimeError) as err:
            quor_py.build_agent_schema(kind)
        assert str(err.value) == SCHEMA_KIND_ERROR


def test_capabilities_document():
    caps = quor_py.build_agent_capabilities()
    assert caps == quor_py.build_agent_capabilities()
    keys = list(caps)
    assert len(keys) == 30 and keys == sorted(keys)
    assert keys[0] == "agent_contract" and keys[-1] == "topology_outputs"
    assert keys.index("supported_validation_depths") < keys.index("supports_conformer_policy")
    assert caps["builder_version"] == "0.1.0"
    assert caps["supported_target_modes"] == caps["declared_target_modes"] == caps["executable_target_modes"]
    assert caps["supported_target_modes"][0] == "linear_homopolymer" and caps["supported_target_modes"][-1] == "polymer_graph"
    flags = [caps["agent_contract"][k] for k in ("deterministic_seeded_output", "machine_readable_errors",
                                                 "preflight_artifact_cache", "streaming_events")]
    flags += [caps[k] for k in ("supports_conformer_policy", "supports_motif_tokens", "supports_named_termini_tokens",
                                "supports_port_cap_overrides")]
    assert all(flag is True for flag in flags)
    assert set(caps["realization_mode_map"].values()) <= set(caps["base_conformation_modes"])
    assert "source" not in caps["schema_targets"]
    assert len(caps["topology_graph_features"]) == 19


def test_example_documents_satisfy_their_schemas(tmp_path, monkeypatch):
    bundle = quor_py.build_agent_example_bundle()
    jsonschema.validate(bundle, quor_py.build_agent_schema("source_bundle"))
    assert list(bundle) == sorted(bundle)
    assert bundle["capabilities"]["sequence_token_support"]["tokens"] == ["H", "A", "B", "T", "M2"]
    assert bundle["junction_library"]["example_head"]["bond_order"] == 1
    assert "applied_resname" not in bundle["motif_library"]["M2"]["nodes"][0]

    monkeypatch.chdir(tmp_path)
    request_schema = quor_py.build_agent_schema()
    default = quor_py.build_agent_example()
    assert default["request_id"] == "polymer-build-50mer-001"
    assert default["source_ref"] == {"bundle_id": "example_polymer_bundle_v1", "bundle_path": "source.bundle.json"}
    (tmp_path / "source.bundle.json").write_text(json.dumps(bundle, indent=2) + "\n")
    assert quor_py.build_agent_example() == default
    for mode in EXAMPLE_MODES + ["RANDOM_WALK"]:
        request = quor_py.build_agent_example(mode)
        jsonschema.validate(request, request_schema)
        path = tmp_path / f"{mode}.json"
        request["validation"]["depth"] = "shallow"
        path.write_text(json.dumps(request))
        assert json.loads(run("validate", path)) == [], mode


def plan_graph(plan):
    g = networkx.MultiGraph()
    g.add_nodes_from(range(len(plan["nodes"])))
    g.add_edges_from((parent, child) for parent, child, _, _ in plan["edges"])
    return g


@pytest.mark.parametrize("mode", EXAMPLE_MODES)
def test_compiled_plans_agree_with_networkx(tmp_path, monkeypatch, mode):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "source.bundle.json").write_text(json.dumps(quor_py.build_agent_example_bundle()))
    request = quor_py.build_agent_example(mode)
    (tmp_path / "request.json").write_text(json.dumps(request))
    plan = json.loads(run("plan", tmp_path / "request.json"))
    g = plan_graph(plan)
    assert networkx.is_connected(g)
    assert g.number_of_nodes() == len(plan["nodes"]) and g.number_of_edges() == len(plan["edges"])
    # Independent cycles: edges minus nodes plus one for a connected graph.
    assert plan["graph_has_cycle"] == (g.number_of_edges() - g.number_of_nodes() + 1 > 0)
    depths = networkx.single_source_shortest_path_length(g, 0)  # every example roots at its first node
    assert max(depths.values()) == plan["max_branch_depth"]
    assert [d for _, _, d in plan["nodes"]] == [depths[i] for i in range(len(plan["nodes"]))]
    assert g.degree(0) == plan["arm_count"]


def test_two_edge_cycle(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "source.bundle.json").write_text(json.dumps(quor_py.build_agent_example_bundle()))
    request = quor_py.build_agent_example("graph")
    request["conformer_policy"] = None
    request["target"]["graph_nodes"] = request["target"]["graph_nodes"][:2]
    request["target"]["graph_edges"] = [
        {"from": "n1", "to": "n2", "from_junction": "tail", "to_junction": "head"},
        {"from": "n2", "to": "n1", "from_junction": "tail", "to_junction": "head"}]
    (tmp_path / "request.json").write_text(json.dumps(request))
    plan = json.loads(run("plan", tmp_path / "request.json"))
    g = plan_graph(plan)
    assert [e[2] for e in plan["edges"]] == ["n1:tail->n2:head#1", "n2:tail->n1:head#2"]
    assert plan["graph_has_cycle"] and g.number_of_edges() - g.number_of_nodes() + 1 == 1
    assert len(networkx.cycle_basis(networkx.Graph(g))) == 0  # a multi-edge, not a ring of distinct nodes


def test_written_example_bundle_and_its_training_files(tmp_path):
    import parmed

    path = tmp_path / "deep" / "er" / "bundle.json"
    written = quor_py.build_agent_write_example_bundle(str(path))
    assert written == quor_py.build_agent_example_bundle()
    assert json.loads(path.read_text()) == written and path.read_text().endswith("}\n")
    folder = path.parent
    assert (folder / "training.pdb").stat().st_size == 241
    assert (folder / "training.ffxml").read_text() == "<ForceField/>\n"
    assert json.loads((folder / "training_charge.json").read_text()) == {
        "atom_charges": [{"charge_e": 0.5, "index": 1}, {"charge_e": 1.0, "index": 2}, {"charge_e": 0.5, "index": 3}],
        "head_charge_e": 0.5, "repeat_charge_e": 1.0, "tail_charge_e": 0.5, "version": "vorn-build.charge-manifest.v1"}
    top = parmed.load_file(str(folder / "training.prmtop"))
    assert [a.name for a in top.atoms] == ["C1", "C2", "C3"]
    assert [r.name for r in top.residues] == ["HDA", "RPT", "TLA"]
    assert [round(a.charge, 4) for a in top.atoms] == [0.5, 1.0, 0.5]
    assert [(b.atom1.idx, b.atom2.idx) for b in top.bonds] == [(0, 1), (1, 2)]
    assert top.bonds[0].type.k == pytest.approx(310.0) and top.bonds[0].type.req == pytest.approx(1.53)
    assert top.angles[0].type.k == pytest.approx(55.0) and top.angles[0].type.theteq == pytest.approx(109.5)
    # Written twice, the files are the same; a bad place gives the writer's error text.
    before = {p.name: p.read_bytes() for p in folder.iterdir()}
    quor_py.build_agent_write_example_bundle(str(path))
    assert {p.name: p.read_bytes() for p in folder.iterdir()} == before
    (tmp_path / "file").write_text("x")
    with pytest.raises(RuntimeError):
        quor_py.build_agent_write_example_bundle(str(tmp_path / "file" / "bundle.json"))


def test_inspecting_bundles(tmp_path):
    path = tmp_path / "bundle.json"
    quor_py.build_agent_write_example_bundle(str(path))
    code, report = quor_py.build_agent_inspect_source(str(path))
    assert code == 0 and report["status"] == "ok" and report["errors"] == []
    assert len(report) == 21 and list(report) == sorted(report)
    assert report["artifact_validation"]["valid"] is True
    assert report["warnings"] == [{
        "code": "W_PLACEHOLDER_FORCEFIELD", "path": "/artifacts/forcefield_ref", "severity": "warning",
        "message": "forcefield_ref is an empty <ForceField/> placeholder; it will not be copied as an MD-ready "
                   "force-field artifact"}]
    assert report["unit_tokens"] == ["A", "B", "H", "T"] and report["motif_tokens"] == ["M2"]
    assert report["topology_transfer_supported"] is True
    assert list(report["sequence_token_support"]) == ["allowed_adjacencies", "tokens"]

    # A missing coordinate file: exactly one coordinate error, no template or junction errors.
    (tmp_path / "training.pdb").unlink()
    bundle = json.loads(path.read_text())
    for unit in bundle["unit_library"].values():
        del unit["template_resname"]
    path.write_text(json.dumps(bundle))
    code, report = quor_py.build_agent_inspect_source(str(path))
    assert code == 2 and report["status"] == "error"
    assert [(e["code"], e["path"]) for e in report["errors"]] == [("E_SOURCE_ARTIFACT", "/artifacts/source_coordinates")]
    assert report["errors"][0]["message"].startswith("source coordinates could not be read: ")

    # Selector atoms checked in both indexes; a bundle that does not load gives the two-key report.
    quor_py.build_agent_write_example_bundle(str(path))
    bundle = json.loads(path.read_text())
    bundle["junction_library"]["example_tail"]["leaving_atoms"] = [{"scope": "unit", "selector": "NAME  C9"},
                                                                   {"scope": "Unit", "selector": "name C2"}]
    path.write_text(json.dumps(bundle))
    code, report = quor_py.build_agent_inspect_source(str(path))
    assert code == 2
    leaving = [(e["path"], e["message"]) for e in report["errors"] if "leaving" in e["path"]]
    assert leaving[:3] == [
        ("/junction_library/example_tail/leaving_atoms/0/selector",
         "leaving atom 'C9' missing from template 'RPT' in source coordinates"),
        ("/junction_library/example_tail/leaving_atoms/0/selector",
         "leaving atom 'C9' missing from template 'RPT' in source topology"),
        ("/junction_library/example_tail/leaving_atoms/1/selector",
         "invalid config: unsupported junction selector scope 'Unit'; only 'unit' is executable")]
    assert quor_py.build_agent_inspect_source(str(tmp_path / "none.json"))[1]["status"] == "error"
    assert list(quor_py.build_agent_inspect_source(str(tmp_path / "none.json"))[1]) == ["errors", "status"]


def definition(schema, name):
    """The named definition of a schema document as a schema of its own."""
    return {"$ref": f"#/definitions/{name}", "definitions": schema["definitions"]}


def test_result_event_manifest_and_charge_schemas():
    counts = {"result": 16, "event": 8, "build_manifest": 50, "charge_manifest": 1}
    for kind, count in counts.items():
        schema = quor_py.build_agent_schema(kind)
        assert len(schema["definitions"]) == count and schema["title"] not in schema["definitions"]
    result = quor_py.build_agent_schema("result")
    assert list(result) == ["$schema", "anyOf", "definitions", "title"]
    # Only the keys tell the envelopes apart; an error envelope's diagnostics may be null.
    error = {"schema_version": "vorn-build.agent.v1", "status": "error", "request_id": "r", "errors": [], "warnings": []}
    jsonschema.validate(error, result)
    jsonschema.validate(dict(error, failure_diagnostics=None), result)
    with pytest.raises(jsonschema.ValidationError):
        jsonschema.validate({k: v for k, v in error.items() if k != "errors"}, result)
    run_summary = result["definitions"]["RunSummary"]
    assert set(run_summary["properties"]) - set(run_summary["required"]) == {
        "n_repeat_requested", "solver", "solver_cleanup", "relax"}

    event = quor_py.build_agent_schema("event")
    assert [alt["properties"]["event"]["enum"][0] for alt in event["oneOf"]] == [
        "run_started", "source_loaded", "phase_started", "chain_growth_started", "chain_growth_progress",
        "chain_growth_completed", "manifest_written", "phase_completed", "run_completed", "run_failed"]
    assert event["oneOf"][0]["required"] == ["event", "request_id"]
    jsonschema.validate({"event": "run_started", "request_id": "r1", "extra": 1}, event)
    jsonschema.validate({"event": "run_failed", "request_id": "r1",
                         "error": {"code": "E", "message": "m", "severity": "error"}}, event)
    for bad in ({"event": "run_paused", "request_id": "r1"}, {"event": "phase_completed", "phase": "x"}):
        with pytest.raises(jsonschema.ValidationError):
            jsonschema.validate(bad, event)

    manifest = quor_py.build_agent_schema("build_manifest")
    assert len(manifest["required"]) == 13 and "version" not in manifest["required"]
    assert "required" not in manifest["definitions"]["BuildArtifactDigests"]
    assert manifest["definitions"]["BuildManifestArtifacts"]["required"] == [
        "charge_manifest", "coordinates", "inpcrd", "topology_graph"]
    assert manifest["definitions"]["BuildSolverReport"]["properties"]["hard_fail_reason"] == {
        "default": None, "type": ["string", "null"]}
    assert manifest["definitions"]["TrainingSourceAssessment"]["properties"]["reasons"]["default"] == []

    charge = quor_py.build_agent_schema("charge_manifest")
    assert "required" not in charge and charge["properties"]["partial_charges"] == {"default": None}
    assert charge["properties"]["schema_version"]["default"] == "vorn-build.charge-manifest.v1"
    jsonschema.validate({}, charge)
    jsonschema.validate({"atom_charges": [{"index": 0, "charge_e": 0.5}], "partial_charges": {"a": [1]}}, charge)
    with pytest.raises(jsonschema.ValidationError):
        jsonschema.validate({"atom_charges": [{"index": 0}]}, charge)


@pytest.mark.parametrize("mode", EXAMPLE_MODES)
def test_every_example_validates_against_the_written_bundle(tmp_path, monkeypatch, mode):
    monkeypatch.chdir(tmp_path)
    quor_py.build_agent_write_example_bundle("source.bundle.json")
    request = quor_py.build_agent_example(mode)
    code, answer = quor_py.build_agent_validate(json.dumps(request))
    assert code == 0, answer
    assert answer["valid"] is True and answer["preflight"]["executed"] is True
    assert answer["preflight_cache"]["state"] == "disabled"
    manifest = quor_py.build_agent_schema("build_manifest")
    jsonschema.validate(answer["normalized_request"], definition(manifest, "NormalizedBuildRequest"))
    jsonschema.validate(answer["resolved_inputs"], definition(manifest, "ResolvedInputsSummary"))
    assert answer["normalized_request"]["realization"]["seed"] == answer["resolved_inputs"]["resolved_seed"]
    assert "W_PLACEHOLDER_FORCEFIELD" in [w["code"] for w in answer["warnings"]]

    # Envelopes and a stored manifest filled from this request satisfy their schemas.
    (tmp_path / "request.json").write_text(json.dumps(request))
    samples = json.loads(run("samples", tmp_path / "request.json"))
    result = quor_py.build_agent_schema("result")
    jsonschema.validate(samples["success"], result)
    jsonschema.validate(samples["error"], result)
    stored = json.loads(samples["manifest"])
    jsonschema.validate(stored, manifest)
    assert samples["manifest"].endswith("}\n") and next(iter(stored)) == "schema_version"


def test_validate_answers_errors_all_at_once(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    quor_py.build_agent_write_example_bundle("source.bundle.json")
    assert quor_py.build_agent_validate("not json")[0] == 2
    request = quor_py.build_agent_example("random_walk")
    request["realization"].pop("seed")
    code, answer = quor_py.build_agent_validate(json.dumps(request))
    assert (code, answer["errors"][0]["code"], answer["warnings"]) == (2, "E_MISSING_SEED", [])
    request["realization"]["qc_policy"] = "Strict"
    request["validation"] = {"cache_mode": "record "}
    code, answer = quor_py.build_agent_validate(json.dumps(request))
    assert code == 2 and list(answer) == ["errors", "schema_version", "status", "valid", "warnings"]
    assert [(e["path"], e["message"]) for e in answer["errors"]] == [
        ("/validation/cache_mode", "unsupported validation cache_mode 'record '; expected 'off', 'record', 'prefer', or 'require'"),
        ("/validation/cache_dir", "validation.cache_dir is required when validation.cache_mode is not 'off'"),
        ("/realization/qc_policy", "unsupported qc_policy 'Strict'; expected 'strict' or 'salvage'"),
        ("/realization/seed", "random_walk realization requires explicit seed"),
    ]


def test_unknown_keys_are_ignored_with_a_warning_naming_the_nearest_known_key(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    quor_py.build_agent_write_example_bundle("source.bundle.json")
    request = quor_py.build_agent_example("random_walk")
    request["realization"]["sead"] = 7
    request["validation"] = {**request.get("validation", {}), "depth": "shallow", "dept": "deep"}
    code, answer = quor_py.build_agent_validate(json.dumps(request))
    assert code == 0, answer
    assert [(w["path"], w["message"]) for w in answer["warnings"] if w["code"] == "W_UNKNOWN_KEY"] == [
        ("/realization/sead", "unknown key `sead` is ignored (the nearest known key: `seed`)"),
        ("/validation/dept", "unknown key `dept` is ignored (the nearest known key: `depth`)")]
    assert answer["normalized_request"]["realization"]["seed"] == request["realization"]["seed"]  # sead changed nothing
    # The run names them as its validation does.
    code, result = quor_py.build_agent_run(json.dumps(request))
    assert code == 0, result
    assert [w["path"] for w in result["warnings"] if w["code"] == "W_UNKNOWN_KEY"] == ["/realization/sead", "/validation/dept"]
    plain = quor_py.build_agent_example("random_walk")
    code, answer = quor_py.build_agent_validate(json.dumps(plain))
    assert code == 0 and not [w for w in answer["warnings"] if w["code"] == "W_UNKNOWN_KEY"]
