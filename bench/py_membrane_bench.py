#!/usr/bin/env python3
"""Area per lipid and the density map from Python, as a script calls them, against the peers.

The workloads of membrane_plans_bench.py: area per lipid on the Martini bilayer tiled 3 x 3 (4,050
lipids, 100 jittered frames) against lipyphilic AreaPerLipid, and the density map of 10,000 water
oxygens over 500 frames on a 1 Å grid against MDAnalysis DensityAnalysis. Ours: PyLipidAreaPlan and
PyDensityMapPlan on the CPU with the run's own chunk size, the clock running from opening the file
to the returned result (reading included), with the system read from the bilayer's GRO.
membrane_plans_bench.py times the same classes' runs alone, after the file is open, in chunks of 128
frames; the class gives no separate figure for the engine's part of a run, so the cost of the
binding is not shown apart. Each figure is the best of --repeat runs. Run from the repository root:

    PYTHONPATH=build/dev/python .venv/bin/python bench/py_membrane_bench.py [--repeat R] [--json out.json]
"""

from __future__ import annotations

import argparse
import json
import sys
import tempfile
import warnings
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from geometry_plans_bench import best_of  # noqa: E402
from membrane_plans_bench import bilayer, waters  # noqa: E402

warnings.filterwarnings("ignore")


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--json")
    args = ap.parse_args()
    import MDAnalysis as mda
    import quor_py
    from lipyphilic.analysis import AreaPerLipid
    from lipyphilic.leaflets.assign_leaflets import AssignLeaflets
    from MDAnalysis.analysis.density import DensityAnalysis

    results = {}
    with tempfile.TemporaryDirectory() as tmpdir:
        tmp = Path(tmpdir)
        u, xtc = bilayer(tmp)
        sites = "name PO4 ROH"
        idx = u.select_atoms(sites).indices
        assign = AssignLeaflets(u, sites)
        assign.run()
        lf = assign.leaflets
        system = quor_py.PySystem.from_file(str(Path(tmpdir) / "bilayer.gro"))
        plan = quor_py.PyLipidAreaPlan(system.select_indices([int(i) for i in idx]), lf.astype(np.int8))
        t_py = best_of(args.repeat, lambda: plan.run(quor_py.PyTrajectory.open_xtc(str(xtc), system), system,
                                                     device="cpu"))
        t_peer = best_of(args.repeat, lambda: AreaPerLipid(u, sites, leaflets=lf).run())
        results["area_per_lipid"] = (t_py, t_peer)

        path, n, frames, box = waters(tmp)
        w = mda.Universe.empty(n, trajectory=False)
        w.load_new(str(path))
        wsys = quor_py.PySystem.from_arrays({"name": ["OW"] * n, "resid": list(range(1, n + 1))})
        dmap = quor_py.PyDensityMapPlan(wsys.select("all"), bin=1.0, unit="count")
        t_py = best_of(args.repeat, lambda: dmap.run(quor_py.PyTrajectory.open_xtc(str(path), wsys), wsys,
                                                     device="cpu"))
        t_peer = best_of(args.repeat, lambda: DensityAnalysis(w.atoms, delta=1.0, gridcenter=[box / 2] * 3,
                                                              xdim=box, ydim=box, zdim=box).run())
        results["density_map"] = (t_py, t_peer)

    print(f"{'workload':<16}{'python s':>10}{'peer s':>10}{'peer/py':>9}")
    for k, (p, q) in results.items():
        print(f"{k:<16}{p:>10.3f}{q:>10.3f}{q / p:>8.1f}x")
    if args.json:
        Path(args.json).write_text(json.dumps(
            {k: {"python": p, "peer": q, "peer_over_python": q / p} for k, (p, q) in results.items()}))


if __name__ == "__main__":
    main()
