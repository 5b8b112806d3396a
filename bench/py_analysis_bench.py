#!/usr/bin/env python3
"""The radial distribution function from Python, side by side with the same plan through the test
tool and with MDAnalysis InterRDF and MDTraj compute_rdf, in one run (MDTraj over chunks of
10 frames, whose distances fit in memory).

The workload of rdf_bench.py: a DCD of a water-like box (random oxygen positions at liquid-water
density, 30,000 atoms by default, cubic, periodic) written by MDAnalysis, and the RDF of two
disjoint 2,000-atom selections over 200 frames, r_max 15 Å, 150 bins, reading included. Ours:
PyRdfPlan(...).run on the CPU, and quor_stats_tool --time (the plan issue's figure); the Python
figure should stay within 10 % of the tool's. Each figure is the best of --repeat runs; the counts
are checked to agree with InterRDF's. Run from the repository root:

    PYTHONPATH=build/dev/python .venv/bin/python bench/py_analysis_bench.py [--atoms N] [--frames F]
        [--select K] [--repeat R] [--json out.json]
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import tempfile
import time
import warnings
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from rdf_bench import run_ours as run_tool  # noqa: E402
from rdf_bench import write_box  # noqa: E402


def best(fn, repeat: int):
    out, t_best = None, float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        t_best = min(t_best, time.perf_counter() - t0)
    return out, t_best


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--atoms", type=int, default=30000)
    ap.add_argument("--frames", type=int, default=200)
    ap.add_argument("--select", type=int, default=2000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--json")
    args = ap.parse_args()

    import MDAnalysis as mda
    import mdtraj as md
    from MDAnalysis.analysis.rdf import InterRDF

    import quor_py

    with tempfile.TemporaryDirectory() as tmpdir:
        tmp = Path(tmpdir)
        dcd = tmp / "box.dcd"
        write_box(dcd, args.atoms, args.frames)
        subprocess.run(["cat", str(dcd)], stdout=subprocess.DEVNULL, check=True)  # cached
        a = list(range(args.select))
        b = list(range(args.select, 2 * args.select))

        system = quor_py.PySystem.from_arrays({"name": ["OW"] * args.atoms})
        plan = quor_py.PyRdfPlan(system.select_indices(a), system.select_indices(b), 150, 15.0, volume=True)
        (_, _, counts), t_py = best(lambda: plan.run(quor_py.open_trajectory_auto(str(dcd), system), system,
                                                     device="cpu"), args.repeat)
        req = {"format": "dcd", "path": str(dcd), "n_atoms": args.atoms, "plan": "rdf",
               "args": {"sel_a": a, "sel_b": b, "bins": 150, "r_max": 15.0, "volume": True}}
        t_tool = min(run_tool(req, tmp) for _ in range(args.repeat))

        def mdanalysis():
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                u = mda.Universe.empty(args.atoms)
                u.load_new(str(dcd), format="DCD")
                return InterRDF(u.atoms[a], u.atoms[b], nbins=150, range=(0.0, 15.0)).run().results

        ref, t_mda = best(mdanalysis, args.repeat)
        assert int(counts.sum()) == int(ref.count.sum()), (counts.sum(), ref.count.sum())

        top = md.Topology()
        chain = top.add_chain()
        for _ in range(args.atoms):
            top.add_atom("OW", md.element.oxygen, top.add_residue("HOH", chain))
        pairs = np.array([[i, j] for i in a for j in b], dtype=np.int64)

        def mdtraj():
            # In chunks of frames: the distances of all pairs of a whole run do not fit in memory.
            g = np.zeros(150)
            for t in md.iterload(str(dcd), top=top, chunk=10):
                g += md.compute_rdf(t, pairs, r_range=(0.0, 1.5), n_bins=150)[1] * t.n_frames
            return g

        _, t_md = best(mdtraj, max(1, args.repeat // 3))

    result = {
        "atoms": args.atoms, "frames": args.frames, "select": args.select,
        "python_s": round(t_py, 4), "tool_s": round(t_tool, 4), "mdanalysis_s": round(t_mda, 4),
        "mdtraj_s": round(t_md, 4), "python_over_tool": round(t_py / t_tool, 3),
        "speedup_vs_mdanalysis": round(t_mda / t_py, 2), "speedup_vs_mdtraj": round(t_md / t_py, 2),
    }
    print(json.dumps(result, indent=2))
    if args.json:
        Path(args.json).write_text(json.dumps(result, indent=2))


if __name__ == "__main__":
    main()
