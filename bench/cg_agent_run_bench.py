"""Coarse-grained agent runs: a SMILES request without references or tuning, every artefact
written (mapping, backmap plan, CG PDB, .itp, parameter map, materialised force field, .top),
timed after a first call.

    PYTHONPATH=build/dev/python .venv/bin/python bench/cg_agent_run_bench.py [--repeat 20]
"""

import argparse
import json
import statistics
import tempfile
import time

import quor_py

MOLECULES = {"ethanol": "CCO", "caffeine": "Cn1cnc2c1c(=O)n(C)c(=O)n2C",
             "ibuprofen": "CC(C)Cc1ccc(cc1)C(C)C(=O)O"}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=20)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        for name, smiles in MOLECULES.items():
            request = json.dumps({"name": name, "smiles": smiles, "forcefield": {"overwrite": True},
                                  "output": {"out_dir": f"{tmp}/{name}", "write_topology_top": True}})
            code, doc = quor_py.cg_agent_run(request)  # first call
            assert code == 0, doc
            times = []
            for _ in range(args.repeat):
                t0 = time.perf_counter()
                code, doc = quor_py.cg_agent_run(request)
                times.append((time.perf_counter() - t0) * 1000)
                assert code == 0, doc
            print(f"{name:10s} beads={doc['bead_count']:2d} artefacts={len(doc['artifacts'])} "
                  f"median={statistics.median(times):6.1f} ms  min={min(times):6.1f} ms  (goal < 100 ms)")


if __name__ == "__main__":
    main()
