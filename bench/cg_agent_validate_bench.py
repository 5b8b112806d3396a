#!/usr/bin/env python3
"""Coarse-grained agent validation speed: cg_agent_validate (reading, every value rule and the
preflight report) on the largest example request of the capabilities document, and on a request
that fills every section of the contract (goal: under 2 ms per call).

    PYTHONPATH=build/dev/python .venv/bin/python bench/cg_agent_validate_bench.py [--repeats 2000] [--json out.json]
"""

import argparse
import json
import statistics
import time

import quor_py

EXTRACTION = {"mapping": {"bead_names": [f"B{i}" for i in range(24)], "atom_indices": [[3 * i, 3 * i + 1, 3 * i + 2] for i in range(24)]},
              "connections": [[i, i + 1] for i in range(23)], "format": "xtc", "stride": 2, "start": 0, "stop": 100,
              "sasa": {"probe_radius_nm": 0.14, "n_sphere_points": 96, "radii_nm": [0.26] * 24}}

FULL = {
    "schema_version": "vorn-cg.agent.v1", "name": "full",
    "source": {"kind": "coordinates_topology", "coordinates": "aa.gro", "topology": "aa.pdb", "trajectory": "aa.xtc",
               "target_selection": "resname PEG"},
    "bonding": {"source": "explicit_topology", "infer_bonds": False, "on_ambiguous": "warn"},
    "chemistry_hints": [{"kind": "smiles", "scope": "repeat_unit", "value": "CCO"}] * 8,
    "chemistry_policy": {"hint_mode": "validate", "on_conflict": "warn"},
    "polymer": {"enabled": True, "role_mode": "infer", "terminal_aware": True, "end_group_policy": "preserve"},
    "mapping": {"mode": "auto", "strategy": "polymer_residue_graph", "target_bead_size": 4,
                "expected_beads_per_role": {"head": 2, "middle": 3, "tail": 2},
                "bonded_classing": {"mode": "patch", "bonds": [{"label": f"b{i}", "members": [[i, i + 1]]} for i in range(16)],
                                    "rename": [{"from": "b0", "to": "first"}]}},
    "trajectory_source": {"path": "aa.xtc", "topology": "aa.pdb", "stride": 5, "start": 0, "stop": 1000,
                          "sasa": {"probe_radius_nm": 0.14, "n_sphere_points": 96}},
    "reference_source": {"kind": "external", "bonded_terms": {"kind": "gromacs_itp", "path": "aa.itp", "molecule_type": "PEG"},
                         "metrics": [{"path": "m.json"}], "transform": {"bond_scaling": 1.0, "specific_bond_lengths_nm": {"b1": 0.3}}},
    "forcefield": {"kind": "martini3", "source": "bundled", "materialize": "copy"},
    "optimization": {"enabled": True, "source": "external_trajectory", "method": "bo", "fitting_mode": "simulation_fit",
                     "max_evaluations": 64, "initial_parameters": {f"bond.group_{i}_length_nm": 0.3 for i in range(16)},
                     "bo": {"n_startup_trials": 8, "training_set_policy": {"max_points": 64, "keep_best": 16, "keep_recent": 16, "keep_diverse": 16}},
                     "metric_scoring": {"rg_weight": 1.0, "sasa_weight": 0.5},
                     "runner": {"gro": "cg.gro", "top": "cg.top", "protocol": {"temperature": 300.0, "trajectory_format": "xtc",
                                                                                "defines": ["FLEXIBLE"]},
                                "replacements": [{"path": "cg.itp", "parameter": f"bond.group_{i}_length_nm"} for i in range(16)],
                                "candidate_extraction": EXTRACTION}},
    "output": {"out_dir": "out", "write_topology_top": True, "exclusions": {"mode": "explicit_nhop", "n_hops": 2}},
}


def largest_example():
    """The longest request text among the capabilities document's named examples."""
    examples = quor_py.cg_agent_capabilities()["examples"]
    name = max(examples, key=lambda n: len(json.dumps(examples[n])))
    return name, examples[name]


def timed(text, repeats):
    code, doc = quor_py.cg_agent_validate(text)
    assert "error" not in doc, doc  # past validation: the preflight ran
    samples = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        quor_py.cg_agent_validate(text)
        samples.append((time.perf_counter() - t0) * 1e3)
    return {"bytes": len(text), "exit_code": code, "best_ms": min(samples), "median_ms": statistics.median(samples)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=2000)
    parser.add_argument("--json")
    args = parser.parse_args()
    results = {}
    name, example = largest_example()
    results["largest_example"] = {"example": name, **timed(json.dumps(example), args.repeats)}
    results["every_section"] = timed(json.dumps(FULL), args.repeats)
    for name, r in results.items():
        print(f"{name:16s} {r.get('example', ''):32s} {r['bytes']:6d} bytes  best {r['best_ms']:.3f} ms  median {r['median_ms']:.3f} ms  (goal < 2 ms)")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=2)


if __name__ == "__main__":
    main()
