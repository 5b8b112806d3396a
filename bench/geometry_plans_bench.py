#!/usr/bin/env python3
"""Geometry plans, reading included, against MDAnalysis and MDTraj doing the same work.

Generates a 100,000-atom, 100-frame DCD and XTC with our writers (quor_traj_tool generate), then
times on the cached files four workloads: 1,000 atom-pair distances per frame, 1,000 dihedrals per
frame, the centre of mass of 10,000 atoms, and imaging every atom into the box. Ours run through the
plan classes of quor_py on the CPU: each repeat opens the file (open_trajectory_auto) and builds the
plan untimed, then times the plan's run, reading included, up to the returned arrays; the plan's own
cost is that time minus the time our reader needs for the same frames (quor_traj_tool bench). MDAnalysis
iterates its trajectory and calls lib.distances / AtomGroup methods per frame; MDTraj loads the
trajectory and calls compute_distances, compute_dihedrals, compute_center_of_mass or wraps the
coordinates with numpy. Each figure is the best of --repeat runs. Run from the repository root:

    PYTHONPATH=build/dev/python .venv/bin/python bench/geometry_plans_bench.py \
        [--atoms N] [--frames F] [--repeat R] [--json out.json]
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


def tool(name: str) -> Path:
    build = Path(os.environ.get("QUOR_BUILD_DIR", ROOT / "build" / "dev"))
    if not build.is_absolute():
        build = ROOT / build
    path = build / "bin" / name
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


def ours(path: Path, fmt: str, system, make_plan, repeat: int, chunk: int | None) -> float:
    """Best time in seconds of the run of make_plan()'s plan over the file on the CPU, reading included.
    Each repeat opens the file and builds the plan before the clock starts. The repeats share this
    process, so from the second on the allocator hands out pages the first run's buffers touched
    (and FFTW has its plans): a first run in a fresh process pays those page faults as well."""
    import quor_py

    best = float("inf")
    for _ in range(repeat):
        traj = quor_py.open_trajectory_auto(str(path), system, format=fmt)
        plan = make_plan()
        t0 = time.perf_counter()
        out = plan.run(traj, system, chunk_frames=chunk, device="cpu")
        best = min(best, time.perf_counter() - t0)
        del out
    return best


def our_read(fmt: str, path: Path, repeat: int, chunk: int) -> float:
    best = float("inf")
    for _ in range(repeat):
        out = subprocess.run([str(tool("quor_traj_tool")), "bench", fmt, str(path), "--chunk", str(chunk)],
                             check=True, capture_output=True, text=True)
        best = min(best, json.loads(out.stdout)["seconds"])
    return best


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--atoms", type=int, default=100_000)
    ap.add_argument("--frames", type=int, default=100)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--chunk", type=int, default=16)
    ap.add_argument("--json")
    a = ap.parse_args()
    warnings.filterwarnings("ignore")
    import MDAnalysis as mda
    import mdtraj as md
    import quor_py
    from MDAnalysis.lib import distances as mdadist

    rng = np.random.default_rng(3)
    n = a.atoms
    pairs = rng.choice(n, size=(1000, 2), replace=True)
    quads = np.array([rng.choice(n, size=4, replace=False) for _ in range(1000)])
    com_atoms = np.arange(0, n, max(1, n // 10_000))[:10_000]
    masses = [float(m) for m in rng.uniform(1.0, 16.0, n).astype(np.float32)]
    system = quor_py.PySystem.from_arrays({"name": ["X"] * n, "mass": masses})
    atoms = system.select_indices

    top = md.Topology()
    residue = top.add_residue("RES", top.add_chain())
    for _ in range(n):
        top.add_atom("C", md.element.carbon, residue)

    results = {}
    with tempfile.TemporaryDirectory() as tmp:
        for fmt in ("dcd", "xtc"):
            path = Path(tmp) / f"bench.{fmt}"
            subprocess.run([str(tool("quor_traj_tool")), "generate", fmt, str(path), str(n), str(a.frames)], check=True)
            if fmt == "dcd":
                # MDAnalysis divides by the header's save interval, which our writer leaves at 0.
                with open(path, "r+b") as f:
                    f.seek(4 + 12)
                    f.write((1).to_bytes(4, "little"))
            path.read_bytes()  # into the page cache
            u = mda.Universe.empty(n, trajectory=True)
            u.add_TopologyAttr("masses", np.array(masses))
            u.load_new(str(path), format=fmt.upper())
            com_group = u.atoms[com_atoms]
            load = (lambda: md.load_dcd(str(path), top=top)) if fmt == "dcd" else (lambda: md.load_xtc(str(path), top=top))

            def mda_loop(fn):
                return lambda: [fn() for _ in u.trajectory]

            def md_wrap():
                t = load()
                lengths = t.unitcell_lengths[:, None, :]
                return t.xyz - np.floor(t.xyz / lengths) * lengths

            def md_com():
                t = load()
                sub = t.atom_slice(com_atoms)
                w = np.array(masses, dtype=np.float64)[com_atoms]
                return np.einsum("fai,a->fi", sub.xyz, w) / w.sum()

            work = {
                "distances_1000": (
                    lambda: quor_py.PyPairListDistancePlan(pairs.astype(np.int64)),
                    mda_loop(lambda: mdadist.calc_bonds(u.atoms.positions[pairs[:, 0]], u.atoms.positions[pairs[:, 1]])),
                    lambda: md.compute_distances(load(), pairs, periodic=False)),
                "dihedrals_1000": (
                    lambda: quor_py.PyMultiDihedralPlan([tuple(atoms([int(i)]) for i in q) for q in quads]),
                    mda_loop(lambda: mdadist.calc_dihedrals(*(u.atoms.positions[quads[:, k]] for k in range(4)))),
                    lambda: md.compute_dihedrals(load(), quads, periodic=False)),
                "com_10000": (
                    lambda: quor_py.PyCenterOfMassPlan(atoms([int(i) for i in com_atoms])),
                    mda_loop(com_group.center_of_mass), md_com),
                "image_all": (
                    lambda: quor_py.PyImageTrajectoryPlan(atoms(list(range(n)))),
                    mda_loop(lambda: u.atoms.wrap(compound="atoms", inplace=False)), md_wrap),
            }
            read = our_read(fmt, path, a.repeat, a.chunk)
            for name, (make_plan, mda_fn, md_fn) in work.items():
                t_ours = ours(path, fmt, system, make_plan, a.repeat, a.chunk)
                t_mda = best_of(a.repeat, mda_fn)
                t_md = best_of(a.repeat, md_fn)
                faster_peer = min(t_mda, t_md)
                results[f"{fmt}/{name}"] = {
                    "ours_s": t_ours, "our_read_s": read, "plan_only_s": max(t_ours - read, 0.0),
                    "mdanalysis_s": t_mda, "mdtraj_s": t_md, "speedup_vs_faster_peer": faster_peer / t_ours}
                r = results[f"{fmt}/{name}"]
                print(f"{fmt} {name:16s} ours {t_ours:7.3f}s (read {read:6.3f}s, plan ~{r['plan_only_s']:6.3f}s)  "
                      f"MDAnalysis {t_mda:7.3f}s  MDTraj {t_md:7.3f}s  x{r['speedup_vs_faster_peer']:.1f} vs faster peer",
                      flush=True)
    if a.json:
        Path(a.json).write_text(json.dumps(results, indent=2))


if __name__ == "__main__":
    main()
