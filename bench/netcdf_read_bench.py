#!/usr/bin/env python3
"""AMBER NetCDF read throughput: our reader against MDTraj's and MDAnalysis's, and `cat`.

Generates a NetCDF-3 (64-bit offset) single-precision trajectory of --atoms atoms and --frames frames
with an orthorhombic cell and times (written by quor_traj_tool, water-like triplets in a 10 nm box),
then times reading every frame's coordinates and cell:

- ours (C++): quor_traj_tool bench --coords3 (the flat coordinate read into a reused buffer, the
  file opened inside the timing);
- ours (Python): open_trajectory_auto, then read_chunk_into a reused NumPy array until the end
  (in a worker process per build, the array made before the timing),
  coordinates only (the straight read), and again with the cells (box_out: the frame-chunk path);
- MDTraj: NetCDFTrajectoryFile.read in chunks of the same size, with the conversion of its arrays
  (the file's big-endian floats, as the read hands them back) to native float32 that md.load does;
- MDAnalysis: NCDFReader, iterating every frame (positions and dimensions as each frame gives them);
- cat: `cat file > /dev/null`, the cost of the bytes alone (page cache warm after the first run).

Each figure is the best of --repeat rounds, every reader running once in each round (so that the
machine's load falls on all of them alike); the file is read once before the timings so that every
reader starts from the page cache. With --before DIR (the build folder of another checkout, for
instance main's), that build's readers run in the same rounds beside this one's: the module of each
build is loaded in a worker process of its own. Run from the repository root:

    .venv/bin/python bench/netcdf_read_bench.py [--atoms N] [--frames F] [--chunk C] [--repeat R]
        [--before DIR] [--json out.json]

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


def ours_cpp(exe: Path, path: Path, chunk: int) -> int:
    out = subprocess.run([str(exe), "bench", "netcdf", str(path), "--chunk", str(chunk), "--coords3"],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)["frames"]


def ours_py(path: Path, atoms: int, chunk: int, with_box: bool, coords=None, box=None) -> int:
    import quor_py  # the module of the build the process was started for

    system = quor_py.PySystem.from_arrays({"name": ["OW"] * atoms})
    traj = quor_py.open_trajectory_auto(str(path), system)
    coords = np.empty((chunk, atoms, 3), dtype=np.float32) if coords is None else coords
    box = np.empty((chunk, 3), dtype=np.float32) if box is None else box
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


def ours_worker(module_dir: Path, path: Path, atoms: int, chunk: int, with_box: bool) -> tuple[float, int]:
    """One read by the module in `module_dir`, timed inside a process of its own."""
    out = subprocess.run([sys.executable, __file__, "--worker", str(module_dir), str(path), str(atoms), str(chunk),
                          "1" if with_box else "0"], check=True, capture_output=True, text=True).stdout
    seconds, frames = out.split()
    return float(seconds), int(frames)


def worker(argv: list[str]) -> None:
    module_dir, path, atoms, chunk, with_box = argv
    sys.path.insert(0, module_dir)
    import quor_py  # noqa: F401  (loaded before the timing)

    # The arrays are reused from read to read in a program: made and touched before the timing.
    coords = np.zeros((int(chunk), int(atoms), 3), dtype=np.float32)
    box = np.zeros((int(chunk), 3), dtype=np.float32)
    t0 = time.perf_counter()
    frames = ours_py(Path(path), int(atoms), int(chunk), with_box == "1", coords, box)
    print(time.perf_counter() - t0, frames)


def cat(path: Path) -> int:
    subprocess.run(["cat", str(path)], stdout=subprocess.DEVNULL, check=True)
    return 0


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        worker(sys.argv[2:])
        return
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--atoms", type=int, default=30000)
    ap.add_argument("--frames", type=int, default=1000)
    ap.add_argument("--chunk", type=int, default=64)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--before", type=Path, help="the build folder of another checkout, timed in the same rounds")
    ap.add_argument("--json", type=Path)
    args = ap.parse_args()
    atoms = args.atoms - args.atoms % 3  # water triplets
    exe = BUILD / "bin" / "quor_traj_tool"
    if not exe.exists():
        sys.exit(f"{exe} not found: build with -DQUOR_BUILD_TESTS=ON")
    builds = [("", BUILD)] + ([(" before", args.before)] if args.before else [])
    with tempfile.TemporaryDirectory(prefix="netcdf_bench_") as tmp:
        path = Path(tmp) / "bench.nc"
        subprocess.run([str(exe), "generate", "netcdf", str(path), str(atoms), str(args.frames)], check=True)
        size = path.stat().st_size
        cat(path)

        def timed(fn):
            def run() -> tuple[float, int]:
                t0 = time.perf_counter()
                frames = fn()
                return time.perf_counter() - t0, frames
            return run

        runs = [("cat", timed(lambda: cat(path)))]
        for tag, build in builds:
            tool = build / "bin" / "quor_traj_tool"
            if tool.exists():
                runs.append((f"ours (C++){tag}", timed(lambda tool=tool: ours_cpp(tool, path, args.chunk))))
            for box in (False, True):
                name = f"ours (Py{', box' if box else ''}){tag}"
                runs.append((name, lambda build=build, box=box: ours_worker(build / "python", path, atoms, args.chunk, box)))
        try:
            import mdtraj  # noqa: F401

            runs.append(("MDTraj", timed(lambda: mdtraj_read(path, args.chunk))))
        except ImportError:
            print("MDTraj not installed: skipped")
        try:
            import MDAnalysis  # noqa: F401

            runs.append(("MDAnalysis", timed(lambda: mdanalysis_read(path, atoms))))
        except ImportError:
            print("MDAnalysis not installed: skipped")
        warnings.simplefilter("ignore")
        results = {name: float("inf") for name, _ in runs}
        for _ in range(args.repeat):
            for name, fn in runs:
                seconds, frames = fn()
                if name != "cat" and frames != args.frames:
                    sys.exit(f"{name} read {frames} frames of {args.frames}")
                results[name] = min(results[name], seconds)
        print(f"{atoms} atoms, {args.frames} frames, {size / 1e6:.1f} MB (NetCDF-3, 64-bit offset, float32), "
              f"chunks of {args.chunk}, best of {args.repeat} rounds; load {os.getloadavg()[0]:.2f}")
        for name, seconds in results.items():
            print(f"  {name:22s} {seconds:8.3f} s  {size / 1e6 / seconds:8.0f} MB/s")
        peers = [results[k] for k in ("MDTraj", "MDAnalysis") if k in results]
        for tag, _ in builds:
            ours = results[f"ours (Py){tag}"]
            line = f"  ours (Py){tag}: {ours / results['cat']:.2f}x cat's time"
            if peers:
                line += f"; the faster peer takes {min(peers) / ours:.2f}x its time"
            print(line)
        if args.json:
            args.json.write_text(json.dumps({"atoms": atoms, "frames": args.frames, "bytes": size,
                                             "seconds": results}, indent=2))


if __name__ == "__main__":
    main()
