"""Coarse-grained agent runs on the largest SMILES validation accepts (500 characters), on one core.

Each request maps the SMILES and writes every artefact of a plain run (mapping, backmap plan with
its 3-D conformer, CG PDB, .itp), once per shape, in a fresh process pinned to one CPU:

- "C" * 500: a chain of 500 carbons (1,502 atoms with hydrogens);
- a branched chain (isobutyl units) and an ester chain, each padded to 500 characters;
- a chain of phenylene rings joined by ethylene (rings, aromatic bonds).

It prints the wall and processor time of each run and whether the backmap plan was written
(goal: every run under 60 s).

    PYTHONPATH=build/dev/python .venv/bin/python bench/cg_smiles_budget_bench.py [--cpu 0] [--only NAME]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

LIMIT = 500


def padded(unit: str, head: str = "") -> str:
    text = head
    while len(text) + len(unit) <= LIMIT:
        text += unit
    return text + "C" * (LIMIT - len(text))


SHAPES = {
    "linear": "C" * LIMIT,
    "branched": padded("CC(C)C"),
    "ester": padded("CCOC(=O)"),
    "phenylene": padded("c1ccc(cc1)CC"),
}

CHILD = """
import json, os, sys, time
import quor_py
os.sched_setaffinity(0, {int(sys.argv[3])})
request = json.dumps({"name": "big", "smiles": sys.argv[1], "output": {"out_dir": sys.argv[2]}})
t0, c0 = time.perf_counter(), time.process_time()
code, doc = quor_py.cg_agent_run(request)
wall, cpu = time.perf_counter() - t0, time.process_time() - c0
kinds = [a["kind"] for a in doc.get("artifacts", [])]
print(json.dumps({"code": code, "wall": wall, "cpu": cpu, "beads": doc.get("bead_count"),
                  "plan": "backmap_plan_json" in kinds, "warnings": [w.get("code") for w in doc.get("warnings", [])],
                  "error": doc.get("error")}))
"""


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--cpu", type=int, default=0)
    parser.add_argument("--only", choices=sorted(SHAPES))
    args = parser.parse_args()
    for name, smiles in SHAPES.items():
        if args.only and name != args.only:
            continue
        assert len(smiles) == LIMIT, (name, len(smiles))
        with tempfile.TemporaryDirectory() as tmp:
            proc = subprocess.run([sys.executable, "-c", CHILD, smiles, tmp, str(args.cpu)], capture_output=True, text=True,
                                  env=os.environ)
        if proc.returncode != 0:
            print(f"{name:10s} failed: {proc.stderr.strip()[-400:]}")
            continue
        r = json.loads(proc.stdout.strip().splitlines()[-1])
        status = "ok" if r["code"] == 0 else f"exit {r['code']}: {r['error']}"
        print(f"{name:10s} {status}  beads={r['beads']}  plan={'yes' if r['plan'] else 'no'}  "
              f"wall={r['wall']:6.1f} s  cpu={r['cpu']:6.1f} s  (goal < 60 s){'  ' + str(r['warnings']) if r['warnings'] else ''}",
              flush=True)


if __name__ == "__main__":
    main()
