"""Documents and schemas of the JSON contracts, byte for byte against stored copies: topology graphs
of peptides read by several writers (and one holding every optional record) and every contract's
JSON Schema (packing configurations are compared by the packer's C++ tests). The stored copies
under tests/data/record_documents were written by the readers and writers that these must match;
set QUOR_WRITE_RECORD_DOCUMENTS=1 to write them anew."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

import peptool
from structtool import build_dir, mda_file

STORE = Path(__file__).resolve().parents[1] / "data" / "record_documents"
WRITE = os.environ.get("QUOR_WRITE_RECORD_DOCUMENTS") == "1"


def check(name: str, text: str) -> None:
    path = STORE / name
    if WRITE:
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(text.encode("utf-8", "surrogateescape"))
        return
    assert path.exists(), f"{path} missing"
    assert text.encode("utf-8", "surrogateescape") == path.read_bytes(), name


# ----- topology graphs -----

PEPTIDES = {
    # (MDAnalysisTests file, residue renames): files written by MDAnalysis, NMR and PDB depositions.
    "neopetrosiamide": ("nmr_neopetrosiamide.pdb", {"SME": "MET"}),
    "a6pa6": ("A6PA6_alpha.pdb", {}),
}


@pytest.fixture(scope="module")
def peptide_graphs(tmp_path_factory):
    mda = pytest.importorskip("MDAnalysis")
    tmp = tmp_path_factory.mktemp("graphs")
    out = {}
    for key, (name, renames) in PEPTIDES.items():
        u = mda.Universe(str(mda_file(name)))
        for old, new in renames.items():
            u.select_atoms(f"resname {old}").residues.resnames = new
        protein = u.select_atoms("protein")
        protein.write(str(tmp / f"{key}.pdb"))
        peptool.run("graph-from-peptide", tmp / f"{key}.pdb", tmp / f"{key}.json")
        out[key] = (tmp / f"{key}.json").read_bytes().decode()
    built = peptool.build(tmp / "built.pdb", "--sequence", "ACDEFGHIKLMNPQRSTVWY", "--preset", "beta")
    peptool.run("graph-from-peptide", built, tmp / "built.json")
    out["built"] = (tmp / "built.json").read_bytes().decode()
    return out


@pytest.mark.parametrize("key", [*PEPTIDES, "built"])
def test_topology_graphs_written_and_read_back_unchanged(peptide_graphs, tmp_path, key):
    text = peptide_graphs[key]
    check(f"topology_graph_{key}.json", text)
    (tmp_path / "g.json").write_text(text)
    assert peptool.run("graph-read", tmp_path / "g.json") == text


def test_topology_graph_with_every_optional_record(peptide_graphs, tmp_path):
    doc = json.loads(peptide_graphs["a6pa6"])
    cap = {"token": "ME", "port": None, "junction": "head"}
    doc["motif_instances"] = [{"motif_instance_id": "motif::linear.2", "motif_token": "M", "request_node_id": "linear.2",
                               "expanded_node_ids": ["linear.2::a"], "expanded_resids": [2],
                               "exposed_ports": [{"port_name": "p", "node_id": "linear.2::a", "junction": "j"}]}]
    doc["cycle_basis"] = [{"cycle_id": "cycle.3", "node_ids": ["a", "b", "c"], "residue_ids": [1, 2, 3],
                           "edge_ids": ["e1", "e2", "e3"]}]
    doc["open_ports"] = [{"node_id": "n", "request_node_id": None, "resid": 1, "port_name": "p", "junction": "j",
                          "port_class": "acid"}]
    doc["port_policies"] = [{"node_id": "n", "request_node_id": "r", "resid": 1, "port_name": "p", "junction": "j",
                             "port_class": None, "default_cap": cap, "allowed_caps": [cap, ["ACE", "x"]]}]
    doc["applied_caps"] = [{"node_id": "n", "request_node_id": None, "resid": 1, "port_name": "p", "junction": "j",
                            "cap": cap, "application_source": "request", "cap_node_id": "cap.1", "cap_resid": 29}]
    doc["conformer_edges"] = [{"edge_id": "e1", "layout_mode": "auto", "torsion_mode": "fixed_deg",
                               "torsion_deg": 60.5, "torsion_window_deg": [-60.0, 1e-7], "ring_mode": "puckered"},
                              ["e2", {"mixed": None}, "gauche_minus"]]
    doc["alignment_paths"] = [{"kind": "terminal_path", "residue_ids": [1, 2], "node_ids": ["linear.1", "linear.2"]}]
    doc["relax_metadata"] = {"mode": "graph_spring", "steps_requested": 64, "steps_executed": 10,
                             "initial_max_clash": 1.5, "final_max_clash": 0.1, "initial_overlap_pairs": 3,
                             "final_overlap_pairs": 0, "overlap_metric": "vdw_overlap_pairs_excluding_1_2_and_1_3",
                             "rms_displacement": 3.4e38, "raw_coordinates": None}
    doc["metadata"] = {"z": [1, 2.5, 1e300, -0.0, "é\u0001"], "a": {"nested": True, "n": None}}
    doc["unknown"] = {"skipped": [1, {"x": 2}]}
    (tmp_path / "g.json").write_text(json.dumps(doc))
    check("topology_graph_every_record.json", peptool.run("graph-read", tmp_path / "g.json"))


def test_topology_graph_schema():
    check("topology_graph_schema.json", peptool.run("graph-schema"))


# ----- contract schemas -----

CONTRACT_KINDS = ["request", "result", "event", "plot-manifest"]
QM_TARGETS = ["request", "result", "event", "job_manifest", "molecule", "charge_manifest", "polymer_charge_manifest",
              "vorn_build_charge_manifest", "esp_manifest", "cube_manifest", "engine_capabilities", "settings_orca",
              "settings_multiwfn", "settings_resp2_workflow", "charge_projection"]


@pytest.mark.parametrize("kind", CONTRACT_KINDS)
def test_analysis_contract_schemas(kind):
    tool = build_dir() / "bin" / "quor_contract_tool"
    if not tool.exists():
        pytest.skip(f"{tool} not built")
    proc = subprocess.run([str(tool), "schema", kind], capture_output=True, text=True, check=True)
    check(f"analysis_schema_{kind}.json", proc.stdout)


@pytest.mark.parametrize("target", QM_TARGETS)
def test_qm_contract_schemas(target):
    code = f"import quor_py; quor_py.qm_cli(['vorn-qm', 'schema', '--kind', {target!r}])"
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=os.environ, check=True)
    check(f"qm_schema_{target}.json", proc.stdout)
