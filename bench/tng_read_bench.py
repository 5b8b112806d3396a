#!/usr/bin/env python3
"""TNG read throughput: our reader against MDAnalysis (which reads TNG through pytng).

Times, on MDAnalysisTests' GROMACS-written TNG files (compressed positions, NPT boxes; one of them
with velocities and forces): our reader (quor_traj_tool bench: every frame through read_chunk into a
reused frame builder, the file opened inside the timing) and MDAnalysis's TNG reader (opening the
file and iterating every frame). Each figure is the best of --repeat runs. Run from the repository
root:

    .venv/bin/python bench/tng_read_bench.py [--chunk C] [--repeat R] [--compare-build DIR] [--json out.json]

--compare-build times a second build of the tool as well (for example one of an earlier commit), so
that a change can be measured against what it replaces in one run.

The tool is found at $QUOR_BUILD_DIR/bin/quor_traj_tool (default build/dev).
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
import warnings
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

FILES = [
    ("argon_npt_compressed.tng", "box,time"),  # 1000 atoms, 101 frames of 500,001, two frame sets
    ("argon_npt_compressed_vels_forces.tng", "box,time,vel,force"),  # 1000 atoms, 51 frames
]


def tool(build: Path) -> Path:
    if not build.is_absolute():
        build = ROOT / build
    path = build / "bin" / "quor_traj_tool"
    if not path.exists():
        sys.exit(f"{path} not found: build with -DQUOR_BUILD_TESTS=ON")
    return path


def data_dir() -> Path:
    try:
        import MDAnalysisTests
    except ImportError:
        sys.exit("MDAnalysisTests is not installed")
    return Path(MDAnalysisTests.__file__).parent / "data"


def ours(exe: Path, path: Path, want: str, chunk: int, repeat: int) -> tuple[float, int]:
    best, frames = float("inf"), 0
    for _ in range(repeat):
        out = subprocess.run([str(exe), "bench", "tng", str(path), "--chunk", str(chunk), "--want", want],
                             check=True, capture_output=True, text=True).stdout
        r = json.loads(out)
        best, frames = min(best, r["seconds"]), r["frames"]
    return best, frames


def mdanalysis(path: Path, repeat: int) -> tuple[float, int] | None:
    try:
        from MDAnalysis.coordinates.TNG import TNGReader
    except ImportError:
        return None
    best, frames = float("inf"), 0
    for _ in range(repeat):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            t0 = time.perf_counter()
            reader = TNGReader(str(path))
            frames = sum(1 for _ in reader)
            reader.close()
            best = min(best, time.perf_counter() - t0)
    return best, frames


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--chunk", type=int, default=10)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--compare-build", type=Path, help="a second build directory whose tool is timed too")
    ap.add_argument("--json", type=Path)
    args = ap.parse_args()

    builds = {"quor": tool(Path(os.environ.get("QUOR_BUILD_DIR", ROOT / "build" / "dev")))}
    if args.compare_build:
        builds[f"quor ({args.compare_build})"] = tool(args.compare_build)
    results = {}
    for name, want in FILES:
        path = data_dir() / name
        path.read_bytes()  # into the page cache
        rows = {label: ours(exe, path, want, args.chunk, args.repeat) for label, exe in builds.items()}
        rows["MDAnalysis"] = mdanalysis(path, args.repeat)
        results[name] = {"want": want, "bytes": path.stat().st_size, "seconds": rows}

    for name, r in results.items():
        print(f"\n{name} ({r['bytes'] / 1e6:.2f} MB; ours with want {r['want']})")
        print(f"  {'reader':<40}{'frames':>8}{'seconds':>10}{'frames/s':>12}")
        for label, row in r["seconds"].items():
            if row is None:
                print(f"  {label:<40}{'(not installed)':>30}")
                continue
            s, frames = row
            print(f"  {label:<40}{frames:>8}{s:>10.4f}{frames / s:>12.1f}")
        mda = r["seconds"]["MDAnalysis"]
        if mda:
            for label in builds:
                print(f"  {label + ': x MDAnalysis':<58}{mda[0] / r['seconds'][label][0]:>12.2f}")
    if args.json:
        args.json.write_text(json.dumps(results, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
