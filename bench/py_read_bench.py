#!/usr/bin/env python3
"""Reading trajectories into NumPy from Python, and the module's import time.

Generates a 100,000-atom, 200-frame DCD and XTC (quor_traj_tool generate) and times on the cached
files, in one run: `cat file > /dev/null` and large buffered reads (the machine's cached-file
bandwidth), the C++ readers (quor_traj_tool bench: read_chunk into a frame builder, and the flat
x, y, z read), quor_py's PyTrajectory.read_chunk_into into one reused caller array and
PyTrajectory.read_chunk (a fresh frame dictionary per call), MDAnalysis and MDTraj. Each figure is
the best of --repeat runs. Then times `import quor_py` in fresh interpreters and checks that no
CUDA library is mapped by the import. Run from the repository root after a build:

    QUOR_BUILD_DIR=build/dev PYTHONPATH=build/dev/python .venv/bin/python bench/py_read_bench.py \\
        [--atoms N] [--frames F] [--chunk C] [--repeat R] [--json out.json]
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from traj_read_bench import best_of, mdanalysis, mdtraj, ours, read_bandwidth, tool  # noqa: E402

import quor_py  # noqa: E402


def cat_seconds(path: Path, repeat: int) -> float:
    return best_of(repeat, lambda: subprocess.run(["cat", str(path)], stdout=subprocess.DEVNULL, check=True))


_systems: dict[int, quor_py.PySystem] = {}


def open_traj(fmt: str, path: Path, atoms: int):
    # The system is built once, outside the timed reads (the C++ tool opens the file bare).
    system = _systems.setdefault(atoms, quor_py.PySystem.from_arrays({"name": ["X"] * atoms}))
    return quor_py.open_trajectory_auto(str(path), system, format=fmt)


def py_read_chunk_into(fmt: str, path: Path, atoms: int, chunk: int, repeat: int) -> float:
    buf = np.empty((chunk, atoms, 3), dtype=np.float32)
    open_traj(fmt, path, atoms)

    def run():
        traj = open_traj(fmt, path, atoms)
        while traj.read_chunk_into(buf) > 0:
            pass

    return best_of(repeat, run)


def py_read_chunk(fmt: str, path: Path, atoms: int, chunk: int, repeat: int) -> float:
    open_traj(fmt, path, atoms)

    def run():
        traj = open_traj(fmt, path, atoms)
        while traj.read_chunk(max_frames=chunk, include_box=False, include_box_matrix=False,
                              include_time=False) is not None:
            pass

    return best_of(repeat, run)


def import_seconds(repeat: int) -> tuple[float, bool]:
    code = ("import time, sys; t = time.perf_counter(); import quor_py; d = time.perf_counter() - t; "
            "maps = open('/proc/self/maps').read(); print(d, 'libcuda' in maps or 'libnvrtc' in maps)")
    best, cuda = float("inf"), False
    for _ in range(repeat):
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.split()
        best = min(best, float(out[0]))
        cuda = cuda or out[1] == "True"
    return best, cuda


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--atoms", type=int, default=100_000)
    ap.add_argument("--frames", type=int, default=200)
    ap.add_argument("--chunk", type=int, default=16)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--json", type=Path)
    args = ap.parse_args()

    results: dict = {}
    with tempfile.TemporaryDirectory(prefix="quor_py_bench_") as tmp:
        for fmt in ("dcd", "xtc"):
            path = Path(tmp) / f"bench.{fmt}"
            subprocess.run([str(tool()), "generate", fmt, str(path), str(args.atoms), str(args.frames)], check=True)
            if fmt == "dcd":  # MDAnalysis divides by the save interval, which the generator leaves at 0
                with open(path, "r+b") as f:
                    f.seek(4 + 12)
                    f.write((1).to_bytes(4, "little"))
            path.read_bytes()
            rows = {
                "cat > /dev/null": cat_seconds(path, args.repeat),
                "cached read": read_bandwidth(path, args.repeat),
                "C++ read_chunk": ours(fmt, path, args.repeat, args.chunk),
                "C++ coords3": ours(fmt, path, args.repeat, args.chunk, ["--coords3"]),
                "py read_chunk_into": py_read_chunk_into(fmt, path, args.atoms, args.chunk, args.repeat),
                "py read_chunk": py_read_chunk(fmt, path, args.atoms, args.chunk, args.repeat),
                "MDAnalysis": mdanalysis(fmt, path, args.repeat),
                "MDTraj": mdtraj(fmt, path, args.repeat),
            }
            results[fmt] = {"bytes": path.stat().st_size, "frames": args.frames, "atoms": args.atoms,
                            "seconds": rows}

    for fmt, r in results.items():
        size, frames, sec = r["bytes"], r["frames"], r["seconds"]
        print(f"\n{fmt.upper()}: {r['atoms']} atoms x {frames} frames, {size / 1e6:.1f} MB, chunks of {args.chunk}")
        print(f"  {'reader':<20}{'seconds':>10}{'frames/s':>12}{'MB/s':>10}")
        for name, s in sec.items():
            if s is None:
                print(f"  {name:<20}{'(not installed)':>32}")
            else:
                print(f"  {name:<20}{s:>10.4f}{frames / s:>12.1f}{size / 1e6 / s:>10.1f}")
        q = sec["py read_chunk_into"]
        ratios = {
            "read_chunk_into / C++ coords3 throughput": sec["C++ coords3"] / q,
            "read_chunk_into / C++ read_chunk throughput": sec["C++ read_chunk"] / q,
            "read_chunk_into share of cat bandwidth": sec["cat > /dev/null"] / q,
            "read_chunk_into share of cached-read bandwidth": sec["cached read"] / q,
            "read_chunk / read_chunk_into throughput": q / sec["py read_chunk"],
        }
        if sec["MDTraj"]:
            ratios["read_chunk_into x MDTraj"] = sec["MDTraj"] / q
        if sec["MDAnalysis"]:
            ratios["read_chunk_into x MDAnalysis"] = sec["MDAnalysis"] / q
        r["ratios"] = ratios
        for k, v in ratios.items():
            print(f"  {k:<48}{v:>8.2f}")

    seconds, cuda = import_seconds(args.repeat)
    results["import"] = {"seconds": seconds, "cuda_mapped": cuda}
    print(f"\nimport quor_py: {seconds * 1000:.1f} ms (best of {args.repeat}); CUDA library mapped: {cuda}")
    if args.json:
        args.json.write_text(json.dumps(results, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
