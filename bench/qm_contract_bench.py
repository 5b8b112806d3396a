#!/usr/bin/env python3
"""Throughput of the vorn-qm contract tools against Python peers.

1. `validate` of the example request through qm_cli, against jsonschema validating the same
   document with the printed request schema (per call, interpreter start-up excluded).
2. `projection infer` on a methyl-capped 20-mer of 4-tert-butylstyrene (about 580 atoms, made with
   RDKit and written by Open Babel) with start and end fragments, against networkx enumerating the
   same induced-subgraph matches of both fragments.
3. Tiling 100,000 repeats of a 30-atom deployable set and converting it to the builder charge
   manifest (project-charges --charge-format vorn-build-charge), written to /dev/null.

Run from the repository root after building:

    QUOR_BUILD_DIR=build/dev PYTHONPATH=build/dev/python .venv/bin/python bench/qm_contract_bench.py [--repeat R]
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import tempfile
import time
from pathlib import Path

import quor_py

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))


def quiet(args):
    """Runs qm_cli with standard output and error sent to /dev/null at the descriptor level."""
    saved = os.dup(1), os.dup(2)
    null = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(null, 1), os.dup2(null, 2)
        return quor_py.qm_cli(["vorn-qm", *map(str, args)])
    finally:
        os.dup2(saved[0], 1), os.dup2(saved[1], 2)
        os.close(null), os.close(saved[0]), os.close(saved[1])


def captured(args):
    with tempfile.TemporaryFile() as out:
        saved = os.dup(1)
        try:
            os.dup2(out.fileno(), 1)
            quor_py.qm_cli(["vorn-qm", *map(str, args)])
        finally:
            os.dup2(saved, 1)
            os.close(saved)
        out.seek(0)
        return out.read().decode()


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def bench_validate(work, repeat):
    import jsonschema

    example = json.loads(captured(["example"]))
    path = work / "example.json"
    path.write_text(json.dumps(example))
    schema = json.loads(captured(["schema"]))
    calls = 200
    ours = best(lambda: [quiet(["validate", path]) for _ in range(calls)], repeat) / calls
    peer = best(lambda: [jsonschema.validate(json.loads(path.read_text()), schema) for _ in range(calls)], repeat) / calls
    return {"validate_us": ours * 1e6, "jsonschema_us": peer * 1e6, "ratio": peer / ours}


def bench_infer(work, repeat):
    import networkx as nx
    from networkx.algorithms import isomorphism
    from test_qm_charges import open_babel_mol2, parse_mol2, write_mol2

    smiles = "C" + "CC(c1ccc(C(C)(C)C)cc1)" * 20 + "C"
    text = open_babel_mol2(smiles)
    training = work / "training.mol2"
    training.write_text(text)
    atoms, bonds = parse_mol2(text)
    n = len(atoms)
    neighbours = {i: set() for i in range(n)}
    for a, b in bonds:
        neighbours[a].add(b), neighbours[b].add(a)
    carbons = [i for i, a in enumerate(atoms) if a["name"].startswith("C") and not a["name"].startswith("CL")]
    head_c, tail_c = carbons[0], carbons[-1]
    caps = {head_c, tail_c} | {j for c in (head_c, tail_c) for j in neighbours[c] if atoms[j]["element"] == "H"}
    mid = [i for i in range(n) if i not in caps]
    middle = write_mol2(work / "middle.mol2", atoms, bonds, mid)
    # The first and last repeats: the atoms nearest the caps along the backbone, by breadth-first layers.
    def region(cap):
        seen, frontier = set(cap), list(cap)
        while len(seen) < len(cap) + 28:
            frontier = [j for i in frontier for j in sorted(neighbours[i]) if j not in seen]
            seen |= set(frontier)
        return sorted(seen)
    head = region([i for i in caps if i == head_c or head_c in neighbours[i]])
    tail = region([i for i in caps if i == tail_c or tail_c in neighbours[i]])
    start = write_mol2(work / "start.mol2", atoms, bonds, head)
    end = write_mol2(work / "end.mol2", atoms, bonds, tail)
    args = ["projection", "infer", "--training-mol2", training, "--middle-mol2", middle, "--start-mol2", start, "--end-mol2", end]
    status = quiet(args)
    ours = best(lambda: quiet(args), repeat)

    def peer():
        big = nx.Graph()
        big.add_nodes_from((i, {"e": a["element"]}) for i, a in enumerate(atoms))
        big.add_edges_from(bonds)
        total = 0
        for indices in (head, tail):
            small = big.subgraph(indices)
            matcher = isomorphism.GraphMatcher(big, small, node_match=lambda x, y: x["e"] == y["e"])
            total += sum(1 for _ in matcher.subgraph_isomorphisms_iter())
        return total

    start_time = time.perf_counter()
    matches = peer()
    peer_time = time.perf_counter() - start_time
    return {"atoms": n, "status": status, "infer_s": ours, "networkx_s": peer_time, "networkx_matches": matches,
            "ratio": peer_time / ours}


def bench_tiling(work, repeat):
    charges = [round(0.01 * (i - 15), 4) for i in range(30)]
    manifest = {"schema_version": "vorn-qm.charge-manifest.v1", "model": "resp", "charge_unit": "elementary_charge",
                "atom_charges_e": charges, "provenance": {},
                "projection": {"policy": "explicit", "provenance": {},
                               "deployable_sets": [{"name": "mid", "atom_indices": list(range(30)), "charges_e": charges}]}}
    path = work / "charges.json"
    path.write_text(json.dumps(manifest))
    args = ["project-charges", path, "-n", "100000", "--charge-format", "vorn-build-charge", "--out", os.devnull]
    return {"tile_and_convert_s": best(lambda: quiet(args), repeat), "atoms": 3_000_000}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--json", type=Path)
    opts = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        results = {"validate": bench_validate(work, opts.repeat), "infer": bench_infer(work, opts.repeat),
                   "tiling": bench_tiling(work, opts.repeat)}
    print(json.dumps(results, indent=2))
    if opts.json:
        opts.json.write_text(json.dumps(results, indent=2))


if __name__ == "__main__":
    main()
