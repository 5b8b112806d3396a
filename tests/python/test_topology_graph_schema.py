"""The topology graph document against its JSON Schema (jsonschema, draft 7): the schema is a valid
draft-07 schema, documents the reader accepts validate, and documents both refuse."""

import copy
import json

import pytest

from peptool import error, run
from structtool import mda_file

jsonschema = pytest.importorskip("jsonschema")


@pytest.fixture(scope="module")
def schema():
    return json.loads(run("graph-schema"))


@pytest.fixture(scope="module")
def graph(tmp_path_factory):
    """The graph of a real NMR peptide (written by MDAnalysis), with every optional record added."""
    mda = pytest.importorskip("MDAnalysis")
    tmp = tmp_path_factory.mktemp("graph")
    u = mda.Universe(str(mda_file("nmr_neopetrosiamide.pdb")))
    u.select_atoms("resname SME").residues.resnames = "MET"
    u.atoms.write(str(tmp / "neo.pdb"))
    run("graph-from-peptide", tmp / "neo.pdb", tmp / "graph.json")
    doc = json.loads((tmp / "graph.json").read_text())
    cap = {"token": "ME", "port": None, "junction": "head"}
    doc["motif_instances"] = [{"motif_instance_id": "motif::linear.2", "motif_token": "M", "request_node_id": "linear.2",
                               "expanded_node_ids": ["linear.2::a"], "expanded_resids": [2],
                               "exposed_ports": [{"port_name": "p", "node_id": "linear.2::a", "junction": "j"}]}]
    doc["cycle_basis"] = [{"cycle_id": "cycle.3", "node_ids": ["a", "b", "c"], "residue_ids": [1, 2, 3],
                           "edge_ids": ["e1", "e2", "e3"]}]
    doc["open_ports"] = [{"node_id": "n", "request_node_id": None, "resid": 1, "port_name": "p", "junction": "j",
                          "port_class": "acid"}]
    doc["port_policies"] = [{"node_id": "n", "request_node_id": "r", "resid": 1, "port_name": "p", "junction": "j",
                             "port_class": None, "default_cap": cap, "allowed_caps": [cap]}]
    doc["applied_caps"] = [{"node_id": "n", "request_node_id": None, "resid": 1, "port_name": "p", "junction": "j",
                            "cap": cap, "application_source": "request", "cap_node_id": "cap.1", "cap_resid": 29}]
    doc["conformer_edges"] = [{"edge_id": "e1", "layout_mode": "auto", "torsion_mode": "fixed_deg",
                               "torsion_deg": 60.5, "torsion_window_deg": [-60.0, 60.0], "ring_mode": "puckered"}]
    doc["alignment_paths"] = [{"kind": "terminal_path", "residue_ids": [1, 2], "node_ids": ["linear.1", "linear.2"]}]
    doc["relax_metadata"] = {"mode": "graph_spring", "steps_requested": 64, "steps_executed": 10,
                             "initial_max_clash": 1.5, "final_max_clash": 0.25, "initial_overlap_pairs": 3,
                             "final_overlap_pairs": 0, "overlap_metric": "vdw_overlap_pairs_excluding_1_2_and_1_3",
                             "rms_displacement": 0.125, "raw_coordinates": None}
    return doc


@pytest.fixture(scope="module")
def small(graph):
    """The same document with every list cut to a few entries (readers check no cross references),
    so that each variation validates quickly."""
    doc = copy.deepcopy(graph)
    for key, value in doc.items():
        if isinstance(value, list):
            doc[key] = value[:3]
    for key in ("atom_type_indices", "amber_atom_types", "lj_classes"):
        doc["nonbonded_typing"][key] = doc["nonbonded_typing"][key][:3]
    return doc


def reader_accepts(tmp_path, doc, name="doc.json"):
    path = tmp_path / name
    path.write_text(doc if isinstance(doc, str) else json.dumps(doc))
    proc_out = None
    try:
        proc_out = run("graph-read", path)
    except AssertionError:
        return None
    return proc_out


def test_schema_is_a_valid_draft7_schema(schema):
    assert schema["$schema"] == "http://json-schema.org/draft-07/schema#"
    jsonschema.Draft7Validator.check_schema(schema)
    assert jsonschema.validators.validator_for(schema) is jsonschema.Draft7Validator
    assert len(schema["definitions"]) == 42
    assert len(schema["required"]) == 18


def test_written_documents_round_trip_and_validate(tmp_path, schema, graph):
    text = json.dumps(graph, indent=2)
    rendered = reader_accepts(tmp_path, text)
    assert rendered is not None
    # Read and written back: the same document, rendered as the writer renders it.
    assert json.loads(rendered) == graph
    assert rendered == json.dumps(graph, indent=2, sort_keys=True) + "\n"
    assert reader_accepts(tmp_path, rendered, "again.json") == rendered
    jsonschema.validate(graph, schema)
    jsonschema.validate(json.loads(rendered), schema)


def _set(doc, path, value):
    target = doc
    for key in path[:-1]:
        target = target[key]
    if value is DELETE:
        del target[path[-1]]
    else:
        target[path[-1]] = value


DELETE = object()

ACCEPTED = [
    ("defaults left out", [(("schema_version",), DELETE), (("motif_instances",), DELETE), (("cycle_basis",), DELETE),
                           (("relax_metadata",), DELETE), (("metadata",), DELETE)]),
    ("second name of the version", [(("schema_version",), DELETE), (("version",), "vorn-build.topology-graph.v5")]),
    ("unknown keys", [(("extra",), {"a": [1, None]}), (("atoms", 0, "charge"), 1)]),
    ("other enumeration texts", [(("build_plan", "target_mode"), "star"), (("build_plan", "realization_mode"), ""),
                                 (("conformer_edges", 0, "torsion_mode"), "auto")]),
    ("null optional values", [(("relax_metadata",), None), (("conformer_edges", 0, "ring_mode"), None),
                              (("conformer_edges", 0, "torsion_window_deg"), None),
                              (("build_plan", "graph_has_cycle"), None), (("port_policies", 0, "default_cap"), None)]),
    ("sparse residue", [(("residues", 0), {"resid": 1, "resname": "PHE", "atom_indices": [1, 2]})]),
    ("relaxation defaults", [(("relax_metadata", "overlap_metric"), DELETE),
                             (("relax_metadata", "initial_overlap_pairs"), DELETE)]),
    ("integers for floats", [(("atoms", 0, "charge_e"), 0), (("atoms", 0, "position"), [1, 2, 3])]),
    ("branch point without optional keys", [(("branch_points", 0), {"atom_index": 7, "degree": 3})]),
    ("cap binding with its token only", [(("applied_caps", 0, "cap"), {"token": "ME"})]),
    ("negative residue number of an atom", [(("atoms", 0, "resid"), -4)]),
    ("any metadata", [(("metadata",), [1, "two", {"three": None}])]),
]

REFUSED = [
    ("missing request_id", [(("request_id",), DELETE)], "missing field `request_id`"),
    ("missing neighbors", [(("atoms", 0, "neighbors"), DELETE)], "missing field `neighbors`"),
    ("list as null", [(("bonds",), None)], "invalid type: null, expected a sequence"),
    ("negative index", [(("atoms", 0, "index"), -1)], "invalid value: integer `-1`, expected u64"),
    ("fractional index", [(("atoms", 0, "index"), 1.5)], "invalid type: floating point `1.5`, expected u64"),
    ("short position", [(("atoms", 0, "position"), [1, 2])], "invalid length 2, expected an array of length 3"),
    ("long torsion window", [(("conformer_edges", 0, "torsion_window_deg"), [1, 2, 3])], "trailing characters"),
    ("enumeration as a number", [(("build_plan", "realization_mode"), 5)],
     "data did not match any variant of untagged enum RealizationMode"),
    ("text as a number", [(("atoms", 0, "name"), 5)], "invalid type: integer `5`, expected a string"),
    ("null float", [(("atoms", 0, "mass"), None)], "invalid type: null, expected f32"),
    ("cap binding without token", [(("applied_caps", 0, "cap"), {"port": "p"})], "missing field `token`"),
    ("record as text", [(("build_plan",), "plan")], "invalid type: string \"plan\", expected struct BuildPlan"),
]


@pytest.mark.parametrize("name,edits", ACCEPTED, ids=[c[0] for c in ACCEPTED])
def test_schema_accepts_what_the_reader_accepts(tmp_path, schema, small, name, edits):
    doc = copy.deepcopy(small)
    for path, value in edits:
        _set(doc, path, value)
    assert reader_accepts(tmp_path, doc) is not None, name
    jsonschema.validate(doc, schema)


@pytest.mark.parametrize("name,edits,message", REFUSED, ids=[c[0] for c in REFUSED])
def test_broken_documents_refused_by_both(tmp_path, schema, small, name, edits, message):
    doc = copy.deepcopy(small)
    for path, value in edits:
        _set(doc, path, value)
    path = tmp_path / "doc.json"
    path.write_text(json.dumps(doc, indent=1))
    err = error("graph-read", path)
    assert err["message"] == message
    assert " at line " in err["error"]
    with pytest.raises(jsonschema.ValidationError):
        jsonschema.validate(doc, schema)
