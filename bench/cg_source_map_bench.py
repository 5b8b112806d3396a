#!/usr/bin/env python3
"""Source mapping of a 100,000-atom all-atom structure onto coarse-grained beads (automatic mode).

The adenylate kinase of the MDAnalysisTests data (3,341 atoms with hydrogens, 214 residues) is
copied --copies times on a grid 80 Å apart, each copy with its own residue numbers, and written
once into --scratch twice: as GRO without bonds (the mapping infers them from distances) and as
MOL2 with the bonds MDAnalysis guesses for one copy repeated in every copy (explicit bonds).
Each file is mapped in automatic mode with polymer roles by the test tool, best of --repeat,
the time measured inside the tool around the whole mapping (reading included).
Targets: under 2 s with bonds inferred; under 0.5 s with explicit bonds.

Run from the repository root after building with the C++ tests:

    .venv/bin/python bench/cg_source_map_bench.py [--copies N] [--repeat R]

The tool is found at $QUOR_BUILD_DIR/bin/vorn_cg_tool (default build/dev).
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]


def write_sources(scratch: Path, copies: int) -> tuple[Path, Path, int]:
    import MDAnalysis as mda
    from MDAnalysisTests.datafiles import PDB_small  # adk_open.pdb

    u = mda.Universe(PDB_small, to_guess=("types", "bonds"))
    bonds = u.bonds.indices
    names, resnames = u.atoms.names, u.atoms.resnames
    local_resid = u.atoms.resindices
    n, nres = len(u.atoms), len(u.residues)
    side = int(np.ceil(copies ** (1 / 3)))
    gro = scratch / f"adk_x{copies}.gro"
    mol2 = scratch / f"adk_x{copies}.mol2"
    if gro.exists() and mol2.exists():
        return gro, mol2, n * copies
    scratch.mkdir(parents=True, exist_ok=True)
    positions = []
    for c in range(copies):
        shift = 80.0 * np.array([c % side, c // side % side, c // (side * side)])
        positions.append(u.atoms.positions - u.atoms.positions.min(axis=0) + shift)
    with gro.open("w") as out:
        out.write("adenylate kinase copies\n%d\n" % (n * copies))
        for c, pos in enumerate(positions):
            for i in range(n):
                resid = (c * nres + local_resid[i] + 1) % 100000
                serial = (c * n + i + 1) % 100000
                x, y, z = pos[i] / 10.0
                out.write("%5d%-5s%5s%5d%8.3f%8.3f%8.3f\n" % (resid, resnames[i][:5], names[i][:5], serial, x, y, z))
        out.write("%10.5f%10.5f%10.5f\n" % (8.0 * side, 8.0 * side, 8.0 * side))
    with mol2.open("w") as out:
        out.write("@<TRIPOS>MOLECULE\nadk\n%d %d %d\nPROTEIN\nNO_CHARGES\n\n" % (n * copies, len(bonds) * copies, nres * copies))
        out.write("@<TRIPOS>ATOM\n")
        for c, pos in enumerate(positions):
            for i in range(n):
                element = names[i][0]
                out.write("%d %s %.3f %.3f %.3f %s %d %s 0.0\n" % (
                    c * n + i + 1, names[i], *pos[i], element, c * nres + local_resid[i] + 1, resnames[i]))
        out.write("@<TRIPOS>BOND\n")
        k = 0
        for c in range(copies):
            for a, b in bonds:
                k += 1
                out.write("%d %d %d 1\n" % (k, c * n + a + 1, c * n + b + 1))
    return gro, mol2, n * copies


def bench(tool: Path, scratch: Path, coordinates: Path, repeat: int) -> dict:
    request = {"handoff": {"coordinates": str(coordinates)}, "source": {"kind": "structure"}, "polymer": {"enabled": True}}
    path = scratch / (coordinates.stem + "_request.json")
    path.write_text(json.dumps(request))
    out = subprocess.run([str(tool), "bench-srcmap", str(path), str(repeat)], check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--copies", type=int, default=30)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--scratch", type=Path, default=Path("/tmp/quor_cg_source_map_bench"))
    args = parser.parse_args()
    build = Path(os.environ.get("QUOR_BUILD_DIR", "build/dev"))
    tool = (build if build.is_absolute() else ROOT / build) / "bin" / "vorn_cg_tool"
    gro, mol2, atoms = write_sources(args.scratch, args.copies)
    for label, path, target in (("bonds inferred (GRO)", gro, 2.0), ("explicit bonds (MOL2)", mol2, 0.5)):
        r = bench(tool, args.scratch, path, args.repeat)
        verdict = "meets" if r["seconds"] < target else "misses"
        print(f"{label}: {atoms} atoms -> {r['beads']} beads in {r['seconds']:.3f} s ({verdict} the {target} s target)")


if __name__ == "__main__":
    main()
