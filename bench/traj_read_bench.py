#!/usr/bin/env python3
"""Trajectory read throughput: our DCD and XTC readers against MDAnalysis and MDTraj.

Generates a 100,000-atom, 100-frame DCD and XTC with our writers (quor_traj_tool generate), then
times, on the cached files: the plain read bandwidth of the machine (large reads into one buffer),
our readers (quor_traj_tool bench: every frame through read_chunk into a frame builder, and the flat
bulk read), MDAnalysis (iterating its trajectory reader) and MDTraj (its format-level readers).
Each figure is the best of --repeat runs. Run from the repository root:

    .venv/bin/python bench/traj_read_bench.py [--atoms N] [--frames F] [--chunk C] [--repeat R]
                                              [--json out.json]

Our readers fill chunks of --chunk frames (default 10) into one reused frame builder, as a consumer
streaming a long trajectory would; the first chunk's buffers are fresh memory, so very large chunks
on a short file mostly measure page faults.

The tool is found at $QUOR_BUILD_DIR/bin/quor_traj_tool (default build/dev).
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

import numpy as np

ROOT = Path(__file__).resolve().parents[1]


def tool() -> Path:
    build = Path(os.environ.get("QUOR_BUILD_DIR", ROOT / "build" / "dev"))
    if not build.is_absolute():
        build = ROOT / build
    path = build / "bin" / "quor_traj_tool"
    if not path.exists():
        sys.exit(f"{path} not found: build with -DQUOR_BUILD_TESTS=ON")
    return path


def best_of(repeat: int, fn) -> float:
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def read_bandwidth(path: Path, repeat: int) -> float:
    """Seconds to read the cached file with 8 MiB reads into one reused buffer."""
    buf = bytearray(8 << 20)
    view = memoryview(buf)

    def run():
        with open(path, "rb", buffering=0) as f:
            while f.readinto(view):
                pass

    return best_of(repeat, run)


def ours(fmt: str, path: Path, repeat: int, chunk: int, extra=()) -> float:
    best = float("inf")
    for _ in range(repeat):
        out = subprocess.run([str(tool()), "bench", fmt, str(path), "--chunk", str(chunk), *extra], check=True,
                             capture_output=True,
                             text=True).stdout
        best = min(best, json.loads(out)["seconds"])
    return best


def mdanalysis(fmt: str, path: Path, repeat: int) -> float | None:
    try:
        import MDAnalysis as mda
    except ImportError:
        return None
    cls = {"dcd": mda.coordinates.DCD.DCDReader, "xtc": mda.coordinates.XTC.XTCReader}[fmt]

    def run():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            r = cls(str(path))
            for _ in r:
                pass
            r.close()

    run()  # XTC: builds and caches its frame offsets once
    return best_of(repeat, run)


def mdtraj(fmt: str, path: Path, repeat: int) -> float | None:
    try:
        import mdtraj.formats as mf
    except ImportError:
        return None
    cls = {"dcd": mf.DCDTrajectoryFile, "xtc": mf.XTCTrajectoryFile}[fmt]

    def run():
        with cls(str(path)) as f:
            f.read()

    return best_of(repeat, run)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--atoms", type=int, default=100_000)
    ap.add_argument("--frames", type=int, default=100)
    ap.add_argument("--chunk", type=int, default=10)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--json", type=Path)
    args = ap.parse_args()

    results = {}
    with tempfile.TemporaryDirectory(prefix="quor_traj_bench_") as tmp:
        for fmt in ("dcd", "xtc"):
            path = Path(tmp) / f"bench.{fmt}"
            subprocess.run([str(tool()), "generate", fmt, str(path), str(args.atoms), str(args.frames)], check=True)
            if fmt == "dcd":
                # MDAnalysis's reader divides by the header's save interval, which our writer leaves
                # at 0; give it 1 (the readers being timed ignore it).
                with open(path, "r+b") as f:
                    f.seek(4 + 12)
                    f.write((1).to_bytes(4, "little"))
            size = path.stat().st_size
            path.read_bytes()  # into the page cache
            rows = {
                "cached read": read_bandwidth(path, args.repeat),
                "quor read_chunk": ours(fmt, path, args.repeat, args.chunk),
                "quor coords3": ours(fmt, path, args.repeat, args.chunk, ["--coords3"]),
                "MDAnalysis": mdanalysis(fmt, path, args.repeat),
                "MDTraj": mdtraj(fmt, path, args.repeat),
            }
            results[fmt] = {"bytes": size, "frames": args.frames, "atoms": args.atoms, "seconds": rows}

    for fmt, r in results.items():
        size, frames = r["bytes"], r["frames"]
        print(f"\n{fmt.upper()}: {r['atoms']} atoms x {frames} frames, {size / 1e6:.1f} MB")
        print(f"  {'reader':<18}{'seconds':>10}{'frames/s':>12}{'MB/s':>10}")
        for name, s in r["seconds"].items():
            if s is None:
                print(f"  {name:<18}{'(not installed)':>32}")
                continue
            print(f"  {name:<18}{s:>10.4f}{frames / s:>12.1f}{size / 1e6 / s:>10.1f}")
        sec = r["seconds"]
        ratios = {}
        for ours_name in ("quor read_chunk", "quor coords3"):
            q = sec[ours_name]
            if sec["MDAnalysis"]:
                ratios[f"{ours_name}: x MDAnalysis"] = sec["MDAnalysis"] / q
            if sec["MDTraj"]:
                ratios[f"{ours_name}: x MDTraj"] = sec["MDTraj"] / q
            ratios[f"{ours_name}: share of read bw"] = sec["cached read"] / q
        r["ratios"] = ratios
        for k, v in ratios.items():
            print(f"  {k:<40}{v:>8.2f}")
    if args.json:
        args.json.write_text(json.dumps(results, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
