#!/usr/bin/env python3
"""Membrane builds with many polygon holes against the plain bilayer, through `cg_build_validate`
and `cg_build_run`:
  * a 200 x 200 Å POPC bilayer (64 Å² per lipid) in a 200 x 200 x 100 Å box with water and 0.15 M
    NaCl, without holes: validation and build;
  * the same with 50 hexagonal holes of 6 Å per leaflet, spread over the leaflet (some across the
    periodic faces): validation and build;
  * 200 such holes per leaflet in a 400 x 400 Å bilayer: validation;
  * larger holes, twelve-sided of 9 Å: 50 per leaflet in the 200 Å bilayer, and 200 per leaflet in a
    400 Å one against its plain build (validation and build each).
Each figure is the best wall time of --repeat calls in one child process; the holes should cost
about what their area costs, a small multiple of the plain build at most. Run from the repository
root:

    PYTHONPATH=build/dev/python .venv/bin/python bench/cg_membrane_holes_bench.py [--repeat R] [--json out.json]
"""

from __future__ import annotations

import argparse
import json
import math
import os
import random
import subprocess
import sys

CHILD = r"""
import json, os, sys, tempfile, time
import quor_py
req, repeat, run = json.loads(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "run"
home = os.getcwd()
best_validate, best_run = None, None
for _ in range(repeat):
    t = time.perf_counter()
    code, doc = quor_py.cg_build_validate(json.dumps(req))
    elapsed = time.perf_counter() - t
    assert code == 0, doc
    best_validate = elapsed if best_validate is None else min(best_validate, elapsed)
    if run:
        with tempfile.TemporaryDirectory() as tmp:
            os.chdir(tmp)
            t = time.perf_counter()
            code, doc = quor_py.cg_build_run(json.dumps(req))
            elapsed = time.perf_counter() - t
            assert code == 0, doc
            best_run = elapsed if best_run is None else min(best_run, elapsed)
            os.chdir(home)
print(json.dumps({"validate_seconds": best_validate, "run_seconds": best_run}))
"""


def polygon(x, y, r, sides=6):
    return [[x + r * math.cos(2 * k * math.pi / sides), y + r * math.sin(2 * k * math.pi / sides)] for k in range(sides)]


def bilayer_request(edge, holes, seed=11, radius=6.0, sides=6):
    rng = random.Random(seed)

    def leaflet(side):
        regions = [{"role": "hole", "geometry": {"shape": "polygon", "points_angstrom":
                                                 polygon(rng.uniform(-edge / 2, edge / 2), rng.uniform(-edge / 2, edge / 2), radius, sides)}}
                   for _ in range(holes)]
        return {"name": side, "side": side, "apl_angstrom2": 64.0, "regions": regions,
                "composition": [{"lipid": "POPC", "fraction": 1.0}]}

    return {"system": {"box_size_angstrom": [edge, edge, 100.0]},
            "membranes": [{"name": "bilayer", "leaflets": [leaflet("upper"), leaflet("lower")]}],
            "environment": {"solvent": {"enabled": True}, "ions": {"neutralize": True, "salt_molarity_mol_l": 0.15}},
            "outputs": {"coordinates": "out/system.gro", "manifest": "out/manifest.json"}}


def measure(req, repeat, run):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env.get("PYTHONPATH", "").split(os.pathsep) if p)
    out = subprocess.run([sys.executable, "-c", CHILD, json.dumps(req), str(repeat), "run" if run else "validate"],
                         capture_output=True, text=True, env=env)
    if out.returncode != 0:
        sys.exit(out.stderr)
    return json.loads(out.stdout.splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--json")
    args = parser.parse_args()
    rows = {"popc_200A_plain": measure(bilayer_request(200.0, 0), args.repeat, True),
            "popc_200A_50_holes": measure(bilayer_request(200.0, 50), args.repeat, True),
            "popc_400A_200_holes": measure(bilayer_request(400.0, 200), args.repeat, False),
            "popc_200A_50_holes_12gon_9A": measure(bilayer_request(200.0, 50, radius=9.0, sides=12), args.repeat, True),
            "popc_400A_plain": measure(bilayer_request(400.0, 0), args.repeat, True),
            "popc_400A_200_holes_12gon_9A": measure(bilayer_request(400.0, 200, radius=9.0, sides=12), args.repeat, True)}
    for name, r in rows.items():
        run = f"{r['run_seconds']:8.2f} s build" if r["run_seconds"] is not None else ""
        print(f"{name:30s} {r['validate_seconds']:8.2f} s validation {run}")
    for holes, plain in (("popc_200A_50_holes", "popc_200A_plain"), ("popc_200A_50_holes_12gon_9A", "popc_200A_plain"),
                         ("popc_400A_200_holes_12gon_9A", "popc_400A_plain")):
        print(f"{holes} / plain build: {rows[holes]['run_seconds'] / rows[plain]['run_seconds']:.1f}x")
    if args.json:
        with open(args.json, "w") as fh:
            json.dump(rows, fh, indent=2)


if __name__ == "__main__":
    main()
