#!/usr/bin/env python3
"""Polymer build run throughput, through `build_agent_run` on the polyethylene trimer of the
builder's test data (head HEA, repeat REP, tail TAI).

1. A full run of a --units-mer (default 200) with every artefact: coordinates, topology graph,
   inpcrd, synthetic prmtop, charge and build manifests (goal: under 2 s).
2. The same request answered from the preflight cache after a deep validation recorded it, with
   other output paths (goal: under 100 ms).
3. A --walk-units-mer (default 1000) in "random_walk": the whole run and its chain-growth phase
   (`build_graph`: layout, placement, solver and quality check; goal under 0.5 s), with the other
   phase timings the run reports.

Best of --repeat rounds. Run from the repository root after building:

    PYTHONPATH=build/dev/python .venv/bin/python bench/build_run_bench.py [--repeat R] [--json out.json]
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

import quor_py

ROOT = Path(__file__).resolve().parents[1]
TRIMER = ROOT / "components" / "vorn-build" / "tests" / "data" / "polyethylene_trimer.pdb"
SUFFIX = {"build_manifest": ".build.json", "charge_manifest": ".charge.json", "coordinates": ".pdb",
          "inpcrd": ".inpcrd", "topology": ".prmtop", "topology_graph": ".topology.json"}


def write_bundle(directory: Path, training: Path = TRIMER) -> str:
    """Head, repeat and tail units H, A, T over the training trimer's residues HEA, REP, TAI,
    joined C2 to C1."""
    shutil.copy(training, directory / training.name)
    junction = lambda atom: {"attach_atom": {"scope": "unit", "selector": f"name {atom}"}, "bond_order": 1,
                             "leaving_atoms": [], "anchor_atoms": []}
    bundle = quor_py.build_agent_example_bundle()
    bundle.update({
        "bundle_id": training.stem, "artifacts": {"source_coordinates": training.name}, "motif_library": {},
        "junction_library": {"head": junction("C1"), "tail": junction("C2")},
        "unit_library": {"H": {"junctions": {"tail": "tail"}, "template_resname": "HEA"},
                         "A": {"junctions": {"head": "head", "tail": "tail"}, "template_resname": "REP"},
                         "T": {"junctions": {"head": "head"}, "template_resname": "TAI"}}})
    bundle["capabilities"]["sequence_token_support"] = {
        "tokens": ["H", "A", "T"], "allowed_adjacencies": [["H", "A"], ["A", "A"], ["A", "T"]]}
    bundle["capabilities"]["charge_transfer_supported"] = False
    path = directory / f"{training.stem}.bundle.json"
    path.write_text(json.dumps(bundle))
    return str(path)


def request(bundle: str, units: int, mode: str, out: Path, validation=None) -> str:
    r = quor_py.build_agent_example("sequence", bundle)
    r["target"] = {"mode": "linear_sequence_polymer", "sequence": ["H"] + ["A"] * (units - 2) + ["T"],
                   "repeat_count": 1, "termini": {"head": "default", "tail": "default"},
                   "stereochemistry": {"mode": "inherit"}}
    r["realization"] = {"conformation_mode": mode, "seed": 11, "qc_policy": "salvage"}
    r["artifacts"] = {k: str(out) + s for k, s in SUFFIX.items()}
    r.pop("conformer_policy", None)
    if validation:
        r["validation"] = validation
    return json.dumps(r)


def best(repeat: int, fn):
    times, last = [], None
    for _ in range(repeat):
        t0 = time.perf_counter()
        last = fn()
        times.append((time.perf_counter() - t0) * 1e3)
    return min(times), last


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--units", type=int, default=200)
    parser.add_argument("--walk-units", type=int, default=1000)
    parser.add_argument("--json")
    args = parser.parse_args()
    report = {}
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        os.chdir(tmp)
        bundle = write_bundle(tmp)

        text = request(bundle, args.units, "extended", tmp / "out" / "full")
        ms, (code, result) = best(args.repeat, lambda: quor_py.build_agent_run(text))
        report["full_run_ms"] = ms
        report["full_run_atoms"] = result["summary"]["atom_count"]
        report["full_run_timings_ms"] = result["summary"]["timings_ms"]
        print(f"full run, {args.units}-mer ({result['summary']['atom_count']} atoms, exit {code}): {ms:.1f} ms "
              f"(goal < 2000); phases {result['summary']['timings_ms']}")

        validation = {"depth": "deep", "cache_mode": "prefer", "cache_dir": str(tmp / "cache")}
        code, answer = quor_py.build_agent_validate(request(bundle, args.units, "extended", tmp / "rec", validation))
        assert code == 0, answer
        hit = request(bundle, args.units, "extended", tmp / "out" / "hit", validation)
        ms, (code, result) = best(args.repeat, lambda: quor_py.build_agent_run(hit))
        assert result["warnings"][-1]["code"] == "W_PREFLIGHT_CACHE_HIT"
        report["cache_hit_ms"] = ms
        print(f"same run from the preflight cache: {ms:.1f} ms (goal < 100)")

        walk = request(bundle, args.walk_units, "random_walk", tmp / "out" / "walk")
        growth = []
        def walk_run():
            answer = quor_py.build_agent_run(walk)
            growth.append(answer[1]["summary"]["timings_ms"]["build_graph"])
            return answer
        ms, (code, result) = best(args.repeat, walk_run)
        phases = result["summary"]["timings_ms"]
        report["walk_run_ms"] = ms
        report["walk_growth_ms"] = min(growth)
        report["walk_timings_ms"] = phases
        print(f"random walk, {args.walk_units}-mer ({result['summary']['atom_count']} atoms, exit {code}): "
              f"run {ms:.1f} ms; chain growth best {min(growth)} ms of {growth} (goal < 500); "
              f"phases of the last run {phases}")
    if args.json:
        Path(args.json).write_text(json.dumps(report, indent=2))


if __name__ == "__main__":
    sys.exit(main())
