#!/usr/bin/env python3
"""Whole membrane builds through `cg_build_run`, every output written (GRO, PDB, mmCIF, topology,
log, snapshot, manifest):
  * a 30 x 30 nm POPC bilayer (64 Å² per lipid, about 2,800 lipids) in a 300 x 300 x 140 Å box with
    water and 0.15 M NaCl (about 120,000 beads);
  * the same with ten inserted solutes by name and a 3-copy inline-bead component, to show the
    share of the inserted-copy placement.
Each build runs in a fresh child process (so its peak resident memory is its own); the figure is
the best wall time of --repeat runs and the largest peak memory. Run from the repository root:

    PYTHONPATH=build/dev/python .venv/bin/python bench/cg_membrane_build_bench.py [--repeat R] [--json out.json]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile

CHILD = r"""
import json, resource, sys, time
import quor_py
req = json.loads(sys.argv[1])
t = time.perf_counter()
code, doc = quor_py.cg_build_run(json.dumps(req))
elapsed = time.perf_counter() - t
assert code == 0, doc
print(json.dumps({"seconds": elapsed, "beads": doc["summary"]["bead_count"],
                  "lipids": sum(doc["summary"]["lipid_counts"].values()),
                  "peak_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0}))
"""


def bilayer_request(solutes):
    leaflet = lambda side: {"name": side, "side": side, "apl_angstrom2": 64.0,
                            "composition": [{"lipid": "POPC", "fraction": 1.0}]}
    req = {"system": {"box_size_angstrom": [300.0, 300.0, 140.0]},
           "membranes": [{"name": "bilayer", "leaflets": [leaflet("upper"), leaflet("lower")]}],
           "environment": {"solvent": {"enabled": True}, "ions": {"neutralize": True, "salt_molarity_mol_l": 0.15}},
           "outputs": {"coordinates": "out/system.gro", "pdb": "out/system.pdb", "cif": "out/system.cif",
                       "topology": "out/topol.top", "log": "out/build.log", "snapshot": "out/snapshot.json",
                       "manifest": "out/manifest.json"}}
    if solutes:
        req["solutes"] = [{"name": "BENZ", "count": 10},
                          {"name": "pair", "count": 3, "beads": [{"name": "A", "offset_angstrom": [-2, 0, 0]},
                                                                 {"name": "B", "offset_angstrom": [2, 0, 0]}]}]
    return req


def measure(req, repeat):
    best, peak, info = None, 0.0, None
    for _ in range(repeat):
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env.get("PYTHONPATH", "").split(os.pathsep) if p)
        with tempfile.TemporaryDirectory() as tmp:
            out = subprocess.run([sys.executable, "-c", CHILD, json.dumps(req)], cwd=tmp, capture_output=True,
                                 text=True, env=env)
        if out.returncode != 0:
            sys.exit(out.stderr)
        info = json.loads(out.stdout.splitlines()[-1])
        best = info["seconds"] if best is None else min(best, info["seconds"])
        peak = max(peak, info["peak_mb"])
    return {"seconds": best, "peak_mb": peak, "beads": info["beads"], "lipids": info["lipids"]}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--json")
    args = parser.parse_args()
    rows = {"popc_30nm_water_nacl": measure(bilayer_request(False), args.repeat),
            "popc_30nm_water_nacl_solutes": measure(bilayer_request(True), args.repeat)}
    for name, r in rows.items():
        print(f"{name:32s} {r['seconds']:8.2f} s  {r['peak_mb']:8.1f} MB  {r['lipids']} lipids  {r['beads']} beads")
    if args.json:
        with open(args.json, "w") as fh:
            json.dump(rows, fh, indent=2)


if __name__ == "__main__":
    main()
