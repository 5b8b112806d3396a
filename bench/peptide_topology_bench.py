#!/usr/bin/env python3
"""Peptide building and topology graph JSON throughput.

1. Builds a --residues residue peptide (alpha-helix preset, all 20 residue types in turn) and
   writes it as PDB; the time of build plus write is measured inside the tool (best of --repeat).
2. Writes and reads back the topology graph of a peptide of about --atoms heavy atoms (bonds,
   angles, dihedrals, impropers, exclusions and typing derived from its bonds); reports the JSON
   size and the write and read rates in MB/s (best of --repeat).

Run from the repository root after building with the C++ tests:

    .venv/bin/python bench/peptide_topology_bench.py [--residues N] [--atoms N] [--repeat R] [--json out.json]

The tool is found at $QUOR_BUILD_DIR/bin/vorn_pep_tool (default build/dev).
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def tool() -> Path:
    build = Path(os.environ.get("QUOR_BUILD_DIR", ROOT / "build" / "dev"))
    if not build.is_absolute():
        build = ROOT / build
    path = build / "bin" / "vorn_pep_tool"
    if not path.exists():
        sys.exit(f"{path} not found: build with -DQUOR_BUILD_TESTS=ON")
    return path


def run(*args) -> dict:
    out = subprocess.run([str(tool()), *map(str, args)], check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--residues", type=int, default=1000)
    parser.add_argument("--atoms", type=int, default=100_000)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--json", type=Path)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        pep = run("bench-pep", args.residues, args.repeat, tmp)
        graph = run("bench-graph", args.atoms, args.repeat, tmp)
    print(f"peptide of {pep['residues']} residues: build {pep['build_s'] * 1e3:.2f} ms, "
          f"PDB write {pep['write_s'] * 1e3:.2f} ms, total {pep['total_s'] * 1e3:.2f} ms (goal < 50 ms)")
    print(f"topology graph of {graph['atoms']} atoms ({graph['bytes'] / 1e6:.1f} MB): "
          f"write {graph['write_mb_s']:.0f} MB/s, read {graph['read_mb_s']:.0f} MB/s (goal >= 100 MB/s)")
    if args.json:
        args.json.write_text(json.dumps({"peptide": pep, "topology_graph": graph}, indent=2))


if __name__ == "__main__":
    main()
