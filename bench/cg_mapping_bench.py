#!/usr/bin/env python3
"""Automatic Martini 3 bead mapping throughput: parses --count generated SMILES (alkanes, alcohols,
esters and aromatics of growing size) with RDKit and maps each onto beads; the time of parsing plus
mapping is measured inside the tool (best of --repeat). Target: 10,000 SMILES under 1 s.

Run from the repository root after building with the C++ tests:

    .venv/bin/python bench/cg_mapping_bench.py [--count N] [--repeat R]

The tool is found at $QUOR_BUILD_DIR/bin/vorn_cg_tool (default build/dev).
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=10_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    build = Path(os.environ.get("QUOR_BUILD_DIR", "build/dev"))
    tool = (build if build.is_absolute() else ROOT / build) / "bin" / "vorn_cg_tool"
    best = None
    for _ in range(args.repeat):
        out = json.loads(subprocess.run([str(tool), "bench-map", str(args.count)], check=True,
                                        capture_output=True, text=True).stdout)
        best = out if best is None or out["seconds"] < best["seconds"] else best
    print(f"mapped {best['molecules']} SMILES into {best['beads']} beads in {best['seconds']:.3f} s "
          f"({best['molecules'] / best['seconds']:.0f} molecules/s)")


if __name__ == "__main__":
    main()
