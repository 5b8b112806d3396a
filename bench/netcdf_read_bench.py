#!/usr/bin/env python3
"""AMBER NetCDF read throughput: our reader against MDTraj's and MDAnalysis's, and `cat`.

Generates a NetCDF-3 (64-bit offset) single-precision trajectory of --atoms atoms and --frames frames
with an orthorhombic cell and times (written by quor_traj_tool, water-like triplets in a 10 nm box),
then times reading every frame's coordinates and cell:

- ours (C++): quor_traj_tool bench --coords3 (the flat coordinate read into a reused buffer, the
  file opened inside the timing);
- ours (Python): open_trajectory_auto, then read_chunk_into a reused NumPy array until the end,
  coordinates only (the straight read), and again with the cells (box_out: the frame-chunk path);
- MDTraj: NetCDFTrajectoryFile.read in chunks of the same size, with the conversion of its arrays
  (the file's big-endian floats, as the read hands them back) to native float32 that md.load does;
- MDAnalysis: NCDFReader, iterating every frame (positions and dimensions as each frame gives them);
- cat: `cat file > /dev/null`, the cost of the bytes alone (page cache warm after the first run).

Each figure is the best of --repeat runs; the file is read once before the timings so that every
reader starts from the page cache. Run from the repository root:

    .venv/bin/python bench/netcdf_read_bench.py [--atoms N] [--frames F] [--chunk C] [--repeat R] [--json out.json]

The tool is found at $QUOR_BUILD_DIR/bin/quor_traj_tool and the module at $QUOR_BUILD_DIR/python
(default build/dev).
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
BUILD = Path(os.environ.get("QUOR_BUILD_DIR", ROOT / "build" / "dev"))
sys.path.insert(0, str(BUILD / "python"))


def best_of(repeat: int, fn) -> tuple[float, int]:
    best, frames = float("inf"), 0
    for _ in range(repeat):
        t0 = time.perf_counter()
        frames = fn()
        best = min(best, time.perf_counter() - t0)
    return best, frames


def ours_cpp(exe: Path, path: Path, chunk: int) -> int:
    out = subprocess.run([str(exe), "bench", "netcdf", str(path), "--chunk", str(chunk), "--coords3"],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)["frames"]


def ours_py(path: Path, atoms: int, chunk: int, with_box: bool) -> int:
    import quor_py

    system = quor_py.PySystem.from_arrays({"name": ["OW"] * atoms})
    traj = quor_py.open_trajectory_auto(str(path), system)
    coords = np.empty((chunk, atoms, 3), dtype=np.float32)
    box = np.empty((chunk, 3), dtype=np.float32)
    frames = 0
    while got := traj.read_chunk_into(coords, box_out=box if with_box else None, max_frames=chunk):
        frames += got
    return frames


def mdtraj_read(path: Path, chunk: int) -> int:
    from mdtraj.formats import NetCDFTrajectoryFile

    frames = 0
    with NetCDFTrajectoryFile(str(path)) as f:
        while True:
            xyz, t, lengths, angles = f.read(n_frames=chunk)
            if len(xyz) == 0:
                break
            xyz = np.asarray(xyz, dtype=np.float32)  # the file's big-endian values, as md.load converts them
            frames += len(xyz)
    return frames


def mdanalysis_read(path: Path, atoms: int) -> int:
    from MDAnalysis.coordinates.TRJ import NCDFReader

    frames = 0
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        r = NCDFReader(str(path), n_atoms=atoms)
        for ts in r:
            _ = ts.positions, ts.dimensions
            frames += 1
        r.close()
    return frames


def cat(path: Path) -> int:
    subprocess.run(["cat", str(path)], stdout=subprocess.DEVNULL, check=True)
    return 0


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--atoms", type=int, default=30000)
    ap.add_argument("--frames", type=int, default=1000)
    ap.add_argument("--chunk", type=int, default=64)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--json", type=Path)
    args = ap.parse_args()
    atoms = args.atoms - args.atoms % 3  # water triplets
    exe = BUILD / "bin" / "quor_traj_tool"
    if not exe.exists():
        sys.exit(f"{exe} not found: build with -DQUOR_BUILD_TESTS=ON")
    with tempfile.TemporaryDirectory(prefix="netcdf_bench_") as tmp:
        path = Path(tmp) / "bench.nc"
        subprocess.run([str(exe), "generate", "netcdf", str(path), str(atoms), str(args.frames)], check=True)
        size = path.stat().st_size
        cat(path)
        results = {}
        runs = [("cat", lambda: cat(path)),
                ("ours (C++)", lambda: ours_cpp(exe, path, args.chunk)),
                ("ours (Python)", lambda: ours_py(path, atoms, args.chunk, False)),
                ("ours (Py, box)", lambda: ours_py(path, atoms, args.chunk, True))]
        try:
            import mdtraj  # noqa: F401

            runs.append(("MDTraj", lambda: mdtraj_read(path, args.chunk)))
        except ImportError:
            print("MDTraj not installed: skipped")
        try:
            import MDAnalysis  # noqa: F401

            runs.append(("MDAnalysis", lambda: mdanalysis_read(path, atoms)))
        except ImportError:
            print("MDAnalysis not installed: skipped")
        warnings.simplefilter("ignore")
        print(f"{atoms} atoms, {args.frames} frames, {size / 1e6:.1f} MB (NetCDF-3, 64-bit offset, float32)")
        for name, fn in runs:
            seconds, frames = best_of(args.repeat, fn)
            if name != "cat" and frames != args.frames:
                sys.exit(f"{name} read {frames} frames of {args.frames}")
            results[name] = seconds
            print(f"  {name:14s} {seconds:8.3f} s  {size / 1e6 / seconds:8.0f} MB/s")
        peers = [results[k] for k in ("MDTraj", "MDAnalysis") if k in results]
        if peers:
            print(f"  faster peer / ours (Python): {min(peers) / results['ours (Python)']:.2f}x; "
                  f"ours (Python) / cat: {results['ours (Python)'] / results['cat']:.2f}")
        if args.json:
            args.json.write_text(json.dumps({"atoms": atoms, "frames": args.frames, "bytes": size,
                                             "seconds": results}, indent=2))


if __name__ == "__main__":
    main()
