#!/usr/bin/env python3
"""Radial distribution function, reading included, against MDAnalysis InterRDF and MDTraj compute_rdf.

Writes a DCD of a water-like box (random oxygen positions at liquid-water density, 30,000 atoms by
default, cubic box, periodic) with MDAnalysis's writer, then on the cached file times the RDF of
two disjoint 2,000-atom selections over 200 frames, r_max 15 Å, 150 bins: ours through
quor_stats_tool --time (the executor reading the file and running RdfPlan on the CPU), MDAnalysis
as InterRDF(A, B).run() on the same file, MDTraj as md.load_dcd and compute_rdf over the A x B pairs
(--no-mdtraj leaves it out). The rounds are interleaved (ours, then each peer) and each figure is the
best of --repeat rounds; the counts are checked to agree with MDAnalysis's. With --builds, the tool of
each build directory given is timed in the same rounds (a build before a change against one after)
and their histograms are checked to be identical. Memory: the tool's peak resident size over the full run and over a quarter of
the frames, both read in 32-frame chunks (flat when the plan keeps nothing per frame). Run from the repository root:

    .venv/bin/python bench/rdf_bench.py [--atoms N] [--frames F] [--select K] [--repeat R] [--json out.json]
                                        [--builds DIR ...] [--no-mdtraj]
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


def tool(build: Path | None = None) -> Path:
    build = build or Path(os.environ.get("QUOR_BUILD_DIR", ROOT / "build" / "dev"))
    path = (build if build.is_absolute() else ROOT / build) / "bin" / "quor_stats_tool"
    if not path.exists():
        sys.exit(f"{path} not found: build with -DQUOR_BUILD_TESTS=ON")
    return path


def write_box(path: Path, n_atoms: int, n_frames: int) -> float:
    import MDAnalysis as mda

    edge = (n_atoms / 0.0334) ** (1.0 / 3.0)
    rng = np.random.default_rng(1)
    u = mda.Universe.empty(n_atoms, trajectory=True)
    with mda.Writer(str(path), n_atoms=n_atoms) as w:
        for _ in range(n_frames):
            u.atoms.positions = rng.uniform(0.0, edge, (n_atoms, 3)).astype(np.float32)
            u.dimensions = [edge, edge, edge, 90.0, 90.0, 90.0]
            w.write(u.atoms)
    return edge


def run_ours(req: dict, tmp: Path, build: Path | None = None) -> float:
    path = tmp / "req.json"
    path.write_text(json.dumps(req))
    proc = subprocess.run([str(tool(build)), str(path), "--time"], capture_output=True, text=True, check=True)
    return json.loads(proc.stdout)["seconds"]


def counts_of(req: dict, tmp: Path, build: Path | None = None) -> np.ndarray:
    (tmp / "req.json").write_text(json.dumps(req))
    out = subprocess.run([str(tool(build)), str(tmp / "req.json")], capture_output=True, text=True, check=True).stdout
    return np.asarray(json.loads(out)["counts"])


def run_mdtraj(dcd: Path, n_atoms: int, a: list, b: list) -> float | None:
    try:
        import mdtraj as md
    except ImportError:
        return None
    top = md.Topology()
    chain = top.add_chain()
    for _ in range(n_atoms):
        top.add_atom("O", md.element.oxygen, top.add_residue("HOH", chain))
    pairs = np.array(np.meshgrid(np.asarray(a), np.asarray(b), indexing="ij")).reshape(2, -1).T
    t0 = time.perf_counter()
    traj = md.load_dcd(str(dcd), top=top)
    md.compute_rdf(traj, pairs, r_range=(0.0, 1.5), n_bins=150, periodic=True)
    return time.perf_counter() - t0


def peak_rss_kib(req: dict, tmp: Path, build: Path | None = None) -> int:
    path = tmp / "req_mem.json"
    path.write_text(json.dumps(req))
    code = ("import resource, subprocess, sys; subprocess.run(sys.argv[1:], check=True, capture_output=True); "
            "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
    out = subprocess.run([sys.executable, "-c", code, str(tool(build)), str(path), "--time"], capture_output=True,
                         text=True, check=True)
    return int(out.stdout.strip())


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--atoms", type=int, default=30000)
    ap.add_argument("--frames", type=int, default=200)
    ap.add_argument("--select", type=int, default=2000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--json")
    ap.add_argument("--builds", nargs="*")
    ap.add_argument("--no-mdtraj", action="store_true")
    args = ap.parse_args()
    builds = [Path(d) if Path(d).is_absolute() else ROOT / d for d in args.builds] if args.builds else [None]

    import MDAnalysis as mda
    from MDAnalysis.analysis.rdf import InterRDF

    with tempfile.TemporaryDirectory() as tmpdir:
        tmp = Path(tmpdir)
        dcd = tmp / "box.dcd"
        edge = write_box(dcd, args.atoms, args.frames)
        subprocess.run(["cat", str(dcd)], stdout=subprocess.DEVNULL, check=True)  # cached
        a = list(range(args.select))
        b = list(range(args.select, 2 * args.select))
        req = {"format": "dcd", "path": str(dcd), "n_atoms": args.atoms, "plan": "rdf",
               "args": {"sel_a": a, "sel_b": b, "bins": 150, "r_max": 15.0, "volume": True}}

        counts = counts_of(req, tmp, builds[0])
        for build in builds[1:]:
            assert np.array_equal(counts_of(req, tmp, build), counts), f"{build}: counts differ"

        ours_by_build = [float("inf")] * len(builds)
        theirs = float("inf")
        mdtraj_s = None
        ref = None
        for _ in range(args.repeat):
            for k, build in enumerate(builds):
                ours_by_build[k] = min(ours_by_build[k], run_ours(req, tmp, build))
            if not args.no_mdtraj:
                t = run_mdtraj(dcd, args.atoms, a, b)
                if t is not None:
                    mdtraj_s = t if mdtraj_s is None else min(mdtraj_s, t)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                u = mda.Universe.empty(args.atoms)
                t0 = time.perf_counter()
                u.load_new(str(dcd), format="DCD")
                ref = InterRDF(u.atoms[a], u.atoms[b], nbins=150, range=(0.0, 15.0)).run().results
                theirs = min(theirs, time.perf_counter() - t0)
        assert ref is not None and counts.sum() == int(ref.count.sum()), (counts.sum(), ref.count.sum())

        # Memory over a quarter of the frames and over all of them, from a DCD cut to length.
        quarter = tmp / "quarter.dcd"
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            u = mda.Universe.empty(args.atoms)
            u.load_new(str(dcd), format="DCD")
            with mda.Writer(str(quarter), n_atoms=args.atoms) as w:
                for ts in u.trajectory[: max(1, args.frames // 4)]:
                    w.write(u.atoms)
        # Both with 32-frame chunks, so that only the frame count differs.
        ours = ours_by_build[-1]
        rss_full = peak_rss_kib({**req, "chunk": 32}, tmp, builds[-1])
        rss_quarter = peak_rss_kib({**req, "path": str(quarter), "chunk": 32}, tmp, builds[-1])

    result = {
        "atoms": args.atoms, "frames": args.frames, "box_edge": round(edge, 2), "select": args.select,
        "ours_s": round(ours, 4), "mdanalysis_s": round(theirs, 4), "speedup": round(theirs / ours, 2),
        "mdtraj_s": None if mdtraj_s is None else round(mdtraj_s, 4),
        "speedup_best_peer": round(min(theirs, mdtraj_s or float("inf")) / ours, 2),
        "peak_rss_kib_full": rss_full, "peak_rss_kib_quarter": rss_quarter,
    }
    if len(builds) > 1:
        result["builds"] = {str(b): round(t, 4) for b, t in zip(builds, ours_by_build)}
    print(json.dumps(result, indent=2))
    if args.json:
        Path(args.json).write_text(json.dumps(result, indent=2))


if __name__ == "__main__":
    main()
