#!/usr/bin/env python3
"""Polymer builder contract throughput.

1. Shallow validation, compilation included, against a bundle of 50 units and 10 motifs: a
   "linear_sequence_polymer" of --tokens tokens and a "polymer_graph" of --nodes nodes (goals: under
   20 ms and 50 ms).
2. Reading a source bundle of about --mb MB into its records, and storing a build manifest of about
   the same size (MB/s; goal at least 100 MB/s each); also writing a large request as pretty text.
3. The example requests of every mode: our reading and validation against the `jsonschema` package
   validating the same documents with our request schema (goal: at least 20x).

Run from the repository root after building with the C++ tests:

    PYTHONPATH=build/dev/python .venv/bin/python bench/build_contract_bench.py [--repeat R] [--json out.json]

The tool is found at $QUOR_BUILD_DIR/bin/vorn_build_tool (default build/dev).
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
MODES = ["random_walk", "aligned", "extended", "ensemble", "sequence", "block", "random", "star", "branched", "graph"]


def tool() -> Path:
    build = Path(os.environ.get("QUOR_BUILD_DIR", ROOT / "build" / "dev"))
    if not build.is_absolute():
        build = ROOT / build
    path = build / "bin" / "vorn_build_tool"
    if not path.exists():
        sys.exit(f"{path} not found: build with -DQUOR_BUILD_TESTS=ON")
    return path


def run(*args) -> dict:
    proc = subprocess.run([str(tool()), *map(str, args)], capture_output=True, text=True)
    if proc.returncode != 0:
        sys.exit(f"{args[0]} failed: {proc.stdout}{proc.stderr}")
    return json.loads(proc.stdout)


def selector(atom):
    return {"scope": "unit", "selector": f"name {atom}"}


def big_bundle(units: int, motifs: int) -> dict:
    """A bundle of `units` repeat units U0.. (head, tail) and `motifs` two-node motifs M0..; any
    unit may follow any other."""
    junctions = {"jh": {"attach_atom": selector("C1"), "leaving_atoms": [selector("H1")], "bond_order": 1},
                 "jt": {"attach_atom": selector("C2"), "leaving_atoms": [selector("H2")], "bond_order": 1}}
    unit_library = {f"U{i}": {"display_name": f"unit {i}", "junctions": {"head": "jh", "tail": "jt"},
                              "template_resname": "RPT"} for i in range(units)}
    motif_library = {f"M{i}": {"nodes": [{"id": "a", "token": "U0"}, {"id": "b", "token": f"U{i + 1}"}],
                               "edges": [{"from": "a", "to": "b", "from_junction": "tail", "to_junction": "head"}],
                               "exposed_ports": {"head": {"node_id": "a", "junction": "head"},
                                                 "tail": {"node_id": "b", "junction": "tail"}}}
                     for i in range(motifs)}
    return {"schema_version": "polymer-param-source.bundle.v1", "bundle_id": "bench",
            "training_context": {"mode": "oligomer_training", "training_oligomer_n": 3},
            "unit_library": unit_library, "motif_library": motif_library, "junction_library": junctions,
            "capabilities": {"supported_target_modes": ["linear_sequence_polymer", "polymer_graph"],
                             "supported_conformation_modes": ["extended", "random_walk"],
                             "supported_tacticity_modes": ["inherit"],
                             "supported_termini_policies": ["default"],
                             "sequence_token_support": {"tokens": [], "allowed_adjacencies": []}},
            "artifacts": {"source_coordinates": "training.pdb"}}


def request(bundle_path: str, target: dict) -> dict:
    return {"request_id": "bench", "source_ref": {"bundle_id": "bench", "bundle_path": bundle_path},
            "target": {**target, "termini": {"head": "default", "tail": "default"}, "stereochemistry": {"mode": "inherit"}},
            "realization": {"conformation_mode": "extended"},
            "validation": {"depth": "shallow"},
            "artifacts": {"coordinates": "c.pdb", "build_manifest": "m.json", "charge_manifest": "q.json"}}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tokens", type=int, default=10_000)
    parser.add_argument("--nodes", type=int, default=2_000)
    parser.add_argument("--mb", type=float, default=10.0)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--json", type=Path)
    args = parser.parse_args()
    out: dict = {}
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        bundle_path = tmp / "bundle.json"
        bundle_path.write_text(json.dumps(big_bundle(50, 10)))

        sequence = [f"U{i % 50}" if i % 7 else f"M{i % 10}" for i in range(args.tokens)]
        seq = tmp / "sequence.json"
        seq.write_text(json.dumps(request(str(bundle_path), {"mode": "linear_sequence_polymer", "sequence": sequence})))
        nodes = [{"id": f"n{i}", "token": f"U{i % 50}"} for i in range(args.nodes)]
        # A chain with a side branch every tenth node: each node's tail to the next head.
        edges = [{"from": f"n{i}", "to": f"n{i + 1}", "from_junction": "tail", "to_junction": "head"}
                 for i in range(args.nodes - 1)]
        graph = tmp / "graph.json"
        graph.write_text(json.dumps(request(str(bundle_path), {"mode": "polymer_graph", "graph_nodes": nodes,
                                                               "graph_edges": edges})))
        for name, path in (("sequence", seq), ("graph", graph)):
            r = run("bench-validate", args.repeat, path)
            assert r["findings"] == 0, r
            out[f"shallow_validate_{name}_ms"] = r["ms"]

        # About `mb` MB of bundle: many units with long display names.
        units = max(1, int(args.mb * 1e6 / 160))
        big = tmp / "big_bundle.json"
        big.write_text(json.dumps(big_bundle(units, 10), indent=2))
        r = run("bench-read-bundle", big, args.repeat)
        out["bundle_mb"] = r["bytes"] / 1e6
        out["bundle_read_mb_s"] = r["bytes"] / 1e6 / (r["ms"] / 1e3)
        wide = tmp / "wide.json"
        wide.write_text(json.dumps(request(str(bundle_path), {
            "mode": "polymer_graph",
            "graph_nodes": [{"id": f"node-{i}", "token": f"U{i % 50}", "applied_resname": "ABC"} for i in range(units)],
            "graph_edges": []})))
        r = run("bench-write", wide, args.repeat)
        out["request_write_mb"] = r["bytes"] / 1e6
        out["request_pretty_write_mb_s"] = r["bytes"] / 1e6 / (r["ms"] / 1e3)
        # A manifest of about `mb` MB: its target carries the graph nodes (about 110 bytes each).
        nodes = max(1, int(args.mb * 1e6 / 110))
        wide.write_text(json.dumps(request(str(bundle_path), {
            "mode": "polymer_graph",
            "graph_nodes": [{"id": f"node-{i}", "token": f"U{i % 50}", "applied_resname": "ABC"} for i in range(nodes)],
            "graph_edges": []})))
        r = run("bench-write-manifest", wide, tmp / "manifest.json", args.repeat)
        out["manifest_mb"] = r["bytes"] / 1e6
        out["manifest_store_mb_s"] = r["bytes"] / 1e6 / (r["ms"] / 1e3)

        # The example requests: ours against jsonschema with our request schema.
        try:
            import jsonschema
            import quor_py
        except ImportError as e:
            sys.exit(f"needs jsonschema and quor_py on PYTHONPATH: {e}")
        cwd = os.getcwd()
        os.chdir(tmp)
        try:
            (tmp / "source.bundle.json").write_text(json.dumps(quor_py.build_agent_example_bundle()))
            examples = []
            for mode in MODES:
                doc = quor_py.build_agent_example(mode)
                doc["validation"]["depth"] = "shallow"
                p = tmp / f"example_{mode}.json"
                p.write_text(json.dumps(doc))
                examples.append(p)
            rounds = 20
            ours = run("bench-validate", rounds, *examples)
            assert ours["findings"] == 0, ours
            validator = jsonschema.Draft7Validator(quor_py.build_agent_schema("request"))
            texts = [p.read_text() for p in examples]
            best = 1e300
            for _ in range(rounds):
                t0 = time.perf_counter()
                for text in texts:
                    validator.validate(json.loads(text))
                best = min(best, (time.perf_counter() - t0) * 1e3)
        finally:
            os.chdir(cwd)
        out["examples_ours_ms"] = ours["ms"]
        out["examples_jsonschema_ms"] = best
        out["examples_speedup"] = best / ours["ms"]
    for key, value in out.items():
        print(f"{key:32s} {value:12.3f}")
    if args.json:
        args.json.write_text(json.dumps(out, indent=2) + "\n")


if __name__ == "__main__":
    main()
