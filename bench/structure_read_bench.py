#!/usr/bin/env python3
"""Structure read throughput: our PDB and GRO readers against MDAnalysis on 1,000,000 atoms.

A water box of --atoms atoms is generated as a seed GRO file and written as PDB (hexadecimal
serials and residue numbers, the only PDB form that holds a million atoms) and as GRO by our
writers (vorn_structure_tool write). On the cached files it then times our readers
(vorn_structure_tool bench-read: read_molecule into the molecule record, best of --repeat, measured
inside the tool; the wall time of the whole tool process is reported beside it) and MDAnalysis
building a Universe from the same file (topology and coordinates). Run from the repository root:

    .venv/bin/python bench/structure_read_bench.py [--atoms N] [--repeat R] [--json out.json]

The tool is found at $QUOR_BUILD_DIR/bin/vorn_structure_tool (default build/dev).
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
import warnings
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def tool() -> Path:
    build = Path(os.environ.get("QUOR_BUILD_DIR", ROOT / "build" / "dev"))
    if not build.is_absolute():
        build = ROOT / build
    path = build / "bin" / "vorn_structure_tool"
    if not path.exists():
        sys.exit(f"{path} not found: build with -DQUOR_BUILD_TESTS=ON")
    return path


def run_tool(*args) -> dict:
    proc = subprocess.run([str(tool()), *map(str, args)], capture_output=True, text=True)
    if proc.returncode != 0:
        sys.exit(f"vorn_structure_tool {' '.join(map(str, args))} failed: {proc.stdout}{proc.stderr}")
    return json.loads(proc.stdout)


def write_seed_gro(path: Path, n_atoms: int) -> None:
    """Water molecules on a grid, in nanometres. Residue numbers wrap at 10000 so that they also
    fit the four PDB columns in hexadecimal (serials fit five hexadecimal columns up to 1,048,575)."""
    side = int(round((n_atoms / 3) ** (1 / 3))) + 1
    with path.open("w") as out:
        out.write("seed water box\n")
        out.write(f"{n_atoms:5d}\n")
        names = ("OW", "HW1", "HW2")
        offsets = ((0.0, 0.0, 0.0), (0.0957, 0.0, 0.0), (-0.024, 0.0927, 0.0))
        lines = []
        for i in range(n_atoms):
            mol, k = divmod(i, 3)
            gx, rest = divmod(mol, side * side)
            gy, gz = divmod(rest, side)
            x = 0.31 * gx + offsets[k][0]
            y = 0.31 * gy + offsets[k][1]
            z = 0.31 * gz + offsets[k][2]
            lines.append(f"{mol % 10000 + 1:5d}{'SOL':<5}{names[k]:>5}{(i + 1) % 100000:5d}"
                         f"{x:8.3f}{y:8.3f}{z:8.3f}\n")
            if len(lines) >= 100000:
                out.writelines(lines)
                lines.clear()
        out.writelines(lines)
        box = 0.31 * side
        out.write(f"{box:.5f} {box:.5f} {box:.5f}\n")


def time_ours(path: Path, fmt: str, repeat: int) -> tuple[float, float, int]:
    """Best in-tool read time, best wall time of the tool process, atoms read."""
    inner = float("inf")
    wall = float("inf")
    atoms = 0
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = run_tool("bench-read", path, "--format", fmt)
        wall = min(wall, time.perf_counter() - t0)
        inner = min(inner, result["seconds"])
        atoms = result["atoms"]
    return inner, wall, atoms


def time_mdanalysis(path: Path, repeat: int) -> tuple[float, int]:
    import MDAnalysis as mda

    best = float("inf")
    atoms = 0
    for _ in range(repeat):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            t0 = time.perf_counter()
            u = mda.Universe(str(path))
            _ = u.atoms.positions
            best = min(best, time.perf_counter() - t0)
        atoms = len(u.atoms)
        del u
    return best, atoms


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--atoms", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3, help="runs of our readers (best is kept)")
    parser.add_argument("--mda-repeat", type=int, default=1, help="runs of MDAnalysis (best is kept)")
    parser.add_argument("--json", type=Path, help="also write the figures to this file")
    args = parser.parse_args()

    rows = []
    with tempfile.TemporaryDirectory(prefix="structure_read_bench_") as tmp:
        tmp = Path(tmp)
        seed = tmp / "seed.gro"
        write_seed_gro(seed, args.atoms)
        files = {"pdb": tmp / "box.pdb", "gro": tmp / "box.gro"}
        run_tool("write", seed, files["pdb"], "--hex")
        run_tool("write", seed, files["gro"])
        for fmt, path in files.items():
            size_mb = path.stat().st_size / 1e6
            path.read_bytes()  # cache the file
            inner, wall, atoms = time_ours(path, fmt, args.repeat)
            theirs, their_atoms = time_mdanalysis(path, args.mda_repeat)
            if their_atoms != atoms:
                sys.exit(f"{fmt}: atom counts differ: ours {atoms}, MDAnalysis {their_atoms}")
            rows.append({
                "format": fmt, "atoms": atoms, "size_mb": round(size_mb, 1),
                "ours_s": inner, "ours_mb_s": size_mb / inner,
                "ours_process_s": wall,
                "mdanalysis_s": theirs, "mdanalysis_mb_s": size_mb / theirs,
                "speedup": theirs / inner, "speedup_process": theirs / wall,
            })

    print(f"{'format':<6} {'atoms':>9} {'MB':>7} {'ours s':>8} {'ours MB/s':>10} {'process s':>10} "
          f"{'MDA s':>8} {'MDA MB/s':>9} {'speed-up':>9} {'(process)':>10}")
    for r in rows:
        print(f"{r['format']:<6} {r['atoms']:>9} {r['size_mb']:>7.1f} {r['ours_s']:>8.3f} {r['ours_mb_s']:>10.1f} "
              f"{r['ours_process_s']:>10.3f} {r['mdanalysis_s']:>8.3f} {r['mdanalysis_mb_s']:>9.1f} "
              f"{r['speedup']:>8.1f}x {r['speedup_process']:>9.1f}x")
    if args.json:
        args.json.write_text(json.dumps(rows, indent=2) + "\n")


if __name__ == "__main__":
    main()
