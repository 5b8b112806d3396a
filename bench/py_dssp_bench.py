#!/usr/bin/env python3
"""DSSP from Python, side by side with the plan tool and MDTraj.

The DSSP workload of bench/protein_plans_bench.py (the 214 heavy-atom residues of adenylate kinase
with seeded 0.3 A noise, --frames frames of DCD, reading included), timed in one run three ways:
PyDsspPlan opening the file and running the plan, the same plan through quor_protein_tool --time,
and MDTraj loading the DCD and calling compute_dssp. The ratios to MDTraj of the Python class and of
the tool should agree within 10 %. Each time is the best of --repeat runs. Run from the repository
root:

    PYTHONPATH=build/dev/python .venv/bin/python bench/py_dssp_bench.py [--frames F] [--repeat R] [--json out]
"""

from __future__ import annotations

import argparse
import json
import sys
import tempfile
import warnings
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
from protein_plans_bench import DATA, best, best_reported, noisy_dcd  # noqa: E402
from proteintool import request, topology_of  # noqa: E402

warnings.filterwarnings("ignore")


def main() -> None:
    import MDAnalysis as mda
    import mdtraj as md
    import quor_py

    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=1000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--json")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        u = mda.Universe(str(DATA / "adk_open.pdb"))
        pdb = tmp / "adk.pdb"
        u.select_atoms("protein and not name H*").write(str(pdb))
        hu = mda.Universe(str(pdb))
        dcd = tmp / "adk.dcd"
        noisy_dcd(hu.atoms, args.frames, dcd)

        system = quor_py.PySystem.from_file(str(pdb))
        plan = quor_py.PyDsspPlan(system.select("all"))

        def python_class():
            plan.run(quor_py.open_trajectory_auto(str(dcd), system), system, chunk_frames=256)

        py = best(python_class, args.repeat)
        tool = best_reported(request("dcd", dcd, "dssp", {"selection": []}, topology_of(hu.atoms), chunk=256),
                             args.repeat)
        peer = best(lambda: md.compute_dssp(md.load(str(dcd), top=str(pdb)), simplified=False), args.repeat)
    out = {f"dssp_214_residues_{args.frames}_frames": {
        "python_s": py, "tool_s": tool, "mdtraj_s": peer, "python_ratio": peer / py, "tool_ratio": peer / tool,
        "ratio_agreement": (peer / py) / (peer / tool)}}
    text = json.dumps(out, indent=2)
    print(text)
    if args.json:
        Path(args.json).write_text(text)


if __name__ == "__main__":
    main()
