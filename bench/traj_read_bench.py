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

Then, through Python, on a DCD of --py-atoms atoms x --py-frames frames written by MDAnalysis's DCD
writer: `cat file > /dev/null`, PyTrajectory.read_chunk_into into one reused --py-chunk-frame array
(a second pass over the file, the array's pages already in place), the same into one fresh array of
all frames (allocated in the timed part, as a caller reading a file whole would), MDTraj's
DCDTrajectoryFile.read(), and the cost of the fresh array alone: allocated and one value stored per
4 KiB page, the page faults and the kernel's zeroing that every read into fresh memory pays. Our figures come from child interpreters, one per build directory given
with --py-builds (default: $QUOR_BUILD_DIR), so that a build before a change and one after can be
timed in the same run; the rounds are interleaved and each figure is the best of --repeat rounds.
--skip-tool leaves out the first part.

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


PY_WORKER = """
import sys, time
import numpy as np
import quor_py
mode, path, atoms, frames, chunk = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
system = quor_py.PySystem.from_arrays({"name": ["X"] * atoms})
def open_traj():
    return quor_py.open_trajectory_auto(path, system, format="dcd")
if mode == "reused":
    buf = np.empty((chunk, atoms, 3), dtype=np.float32)
    traj = open_traj()
    while traj.read_chunk_into(buf) > 0:
        pass
    traj = open_traj()
    t0 = time.perf_counter()
    total = 0
    while (k := traj.read_chunk_into(buf)) > 0:
        total += k
    seconds = time.perf_counter() - t0
elif mode == "touch":
    t0 = time.perf_counter()
    out = np.empty((frames, atoms, 3), dtype=np.float32)
    out.reshape(-1)[::1024] = 0.0  # one store per 4 KiB page
    seconds = time.perf_counter() - t0
    total = frames
else:
    open_traj()
    t0 = time.perf_counter()
    traj = open_traj()
    out = np.empty((frames, atoms, 3), dtype=np.float32)
    total = traj.read_chunk_into(out)
    seconds = time.perf_counter() - t0
assert total == frames, (total, frames)
print(seconds)
"""


def py_build_env(build: Path) -> dict:
    env = dict(os.environ)
    env["QUOR_BUILD_DIR"] = str(build)
    env["PYTHONPATH"] = str(build / "python")
    # Single-threaded: no BLAS worker threads spinning beside the read.
    env.setdefault("OPENBLAS_NUM_THREADS", "1")
    return env


def py_ours(build: Path, mode: str, path: Path, atoms: int, frames: int, chunk: int) -> float:
    out = subprocess.run([sys.executable, "-c", PY_WORKER, mode, str(path), str(atoms), str(frames), str(chunk)],
                         env=py_build_env(build), check=True, capture_output=True, text=True).stdout
    return float(out.strip())


def write_mdanalysis_dcd(path: Path, atoms: int, frames: int) -> None:
    import MDAnalysis as mda

    rng = np.random.default_rng(7)
    u = mda.Universe.empty(atoms, trajectory=True)
    base = rng.uniform(0.0, 100.0, (atoms, 3)).astype(np.float32)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with mda.Writer(str(path), n_atoms=atoms) as w:
            for f in range(frames):
                u.atoms.positions = base + np.float32(0.01 * f)
                u.dimensions = [100.0, 100.0, 100.0, 90.0, 90.0, 90.0]
                w.write(u.atoms)


def python_section(args, tmp: Path) -> dict:
    path = tmp / "mda.dcd"
    write_mdanalysis_dcd(path, args.py_atoms, args.py_frames)
    size = path.stat().st_size
    path.read_bytes()  # into the page cache
    builds = [Path(b) if Path(b).is_absolute() else ROOT / b for b in args.py_builds]
    rows: dict[str, float | None] = {}

    def keep(name: str, seconds: float | None) -> None:
        if seconds is not None:
            rows[name] = min(rows.get(name) or float("inf"), seconds)
        else:
            rows.setdefault(name, None)

    for _ in range(args.repeat):
        keep("cat > /dev/null", best_of(1, lambda: subprocess.run(["cat", str(path)], stdout=subprocess.DEVNULL,
                                                                   check=True)))
        for build in builds:
            tag = build.name
            keep(f"{tag}: reused {args.py_chunk}-frame array",
                 py_ours(build, "reused", path, args.py_atoms, args.py_frames, args.py_chunk))
            keep(f"{tag}: fresh {args.py_frames}-frame array",
                 py_ours(build, "fresh", path, args.py_atoms, args.py_frames, args.py_chunk))
        keep("MDTraj read()", mdtraj("dcd", path, 1))
        keep(f"fresh {args.py_frames}-frame array, faulted in", py_ours(builds[0], "touch", path, args.py_atoms,
                                                                     args.py_frames, args.py_chunk))
    cat = rows["cat > /dev/null"]
    ratios = {}
    for build in builds:
        tag = build.name
        ratios[f"{tag}: reused, share of cat's rate"] = cat / rows[f"{tag}: reused {args.py_chunk}-frame array"]
        if rows["MDTraj read()"]:
            ratios[f"{tag}: fresh, x MDTraj"] = rows["MDTraj read()"] / rows[f"{tag}: fresh {args.py_frames}-frame array"]
    print(f"\nDCD through Python (MDAnalysis's writer): {args.py_atoms} atoms x {args.py_frames} frames, "
          f"{size / 1e6:.1f} MB")
    print(f"  {'reader':<40}{'seconds':>10}{'MB/s':>10}")
    for name, sec in rows.items():
        if sec is None:
            print(f"  {name:<40}{'(not installed)':>20}")
            continue
        print(f"  {name:<40}{sec:>10.4f}{size / 1e6 / sec:>10.1f}")
    for k, v in ratios.items():
        print(f"  {k:<40}{v:>10.2f}")
    return {"bytes": size, "frames": args.py_frames, "atoms": args.py_atoms, "seconds": rows, "ratios": ratios}


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--atoms", type=int, default=100_000)
    ap.add_argument("--frames", type=int, default=100)
    ap.add_argument("--chunk", type=int, default=10)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--json", type=Path)
    ap.add_argument("--py-atoms", type=int, default=100_000)
    ap.add_argument("--py-frames", type=int, default=200)
    ap.add_argument("--py-chunk", type=int, default=16)
    ap.add_argument("--py-builds", nargs="*", default=[os.environ.get("QUOR_BUILD_DIR", str(ROOT / "build" / "dev"))])
    ap.add_argument("--skip-tool", action="store_true")
    args = ap.parse_args()

    results = {}
    with tempfile.TemporaryDirectory(prefix="quor_traj_bench_") as tmp:
        for fmt in () if args.skip_tool else ("dcd", "xtc"):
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

        python = python_section(args, Path(tmp)) if args.py_builds else None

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
    if python is not None:
        results["python dcd"] = python
    if args.json:
        args.json.write_text(json.dumps(results, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
