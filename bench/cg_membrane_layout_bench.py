#!/usr/bin/env python3
"""Membrane builder layout and fill: speed and memory.

1. A 30 x 30 nm POPC bilayer (box 300 x 300 x 140 Å, 64 Å² per lipid, about 2,800 lipids) with
   water, 0.15 M NaCl and neutralisation, written as GRO: the milliseconds of the leaflet layout,
   the solvent and ions, the placement diagnostics and the write, and the peak resident memory
   of the process.
2. One relaxation step of a 10,000-lipid periodic leaflet (start grid, spacing sqrt(64)).
3. The solvent candidate queue for 100,000 molecules in an empty periodic cube.

Run from the repository root after building with the C++ tests:

    .venv/bin/python bench/cg_membrane_layout_bench.py [--repeat R] [--json out.json]

The tool is found at $QUOR_BUILD_DIR/bin/vorn_membrane_layout_tool (default build/dev).
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def tool() -> Path:
    build = Path(os.environ.get("QUOR_BUILD_DIR", ROOT / "build" / "dev"))
    if not build.is_absolute():
        build = ROOT / build
    path = build / "bin" / "vorn_membrane_layout_tool"
    if not path.exists():
        sys.exit(f"{path} not built (build with the C++ tests)")
    return path


def run(request: dict) -> tuple[dict, float, float]:
    """The tool's answer, its wall time in ms and its peak resident memory in MB."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    start = time.perf_counter()
    proc = subprocess.run([str(tool())], input=json.dumps(request), capture_output=True, text=True, check=True)
    wall = (time.perf_counter() - start) * 1e3
    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    out = json.loads(proc.stdout)
    if "error" in out:
        sys.exit(out["error"])
    return out, wall, max(peak, before) / 1024.0


def bilayer_request(gro: str) -> dict:
    popc = [{"lipid": "POPC"}]
    return {"op": "build", "gro": gro, "request": {
        "schema_version": "vorn-cg.build.v1",
        "system": {"box_size_angstrom": [300.0, 300.0, 140.0]},
        "membranes": [{"name": "bilayer", "leaflets": [
            {"name": "upper", "side": "upper", "apl_angstrom2": 64.0, "composition": popc},
            {"name": "lower", "side": "lower", "apl_angstrom2": 64.0, "composition": popc}]}],
        "environment": {"solvent": {"enabled": True},
                        "ions": {"neutralize": True, "salt_molarity_mol_l": 0.15}}}}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--json")
    args = parser.parse_args()
    results = {}
    with tempfile.TemporaryDirectory() as tmp:
        runs = [run(bilayer_request(str(Path(tmp) / "bilayer.gro"))) for _ in range(args.repeat)]
    out = runs[0][0]
    results["bilayer"] = {
        "lipids": sum(sum(lf["counts"].values()) for lf in out["leaflets"]),
        "beads": out["bead_count"],
        "wall_ms": statistics.median(r[1] for r in runs),
        "peak_mb": max(r[2] for r in runs),
        **{k: statistics.median(r[0][k] for r in runs) for k in ("ms_leaflets", "ms_solvent", "ms_diagnostics",
                                                                 "ms_write")},
    }
    relax = [run({"op": "bench_relax", "n": 10000, "apl": 64.0, "steps": 1})[0]["ms"] for _ in range(args.repeat)]
    results["relax_step_10000_ms"] = statistics.median(relax)
    solvent = [run({"op": "bench_solvent", "edge": 145.0, "target": 100000})[0] for _ in range(args.repeat)]
    results["solvent_queue_100000"] = {"ms": statistics.median(s["ms"] for s in solvent),
                                       "positions": solvent[0]["positions"]}
    print(json.dumps(results, indent=2))
    if args.json:
        Path(args.json).write_text(json.dumps(results, indent=2))


if __name__ == "__main__":
    main()
