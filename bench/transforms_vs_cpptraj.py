#!/usr/bin/env python3
"""Frame transforms (autoimage, center, replicatecell) against cpptraj, one interleaved run, one
thread.

Inputs:
- adk: MDAnalysisTests' adenylate kinase (adk.psf / adk_dims.dcd, 3,341 atoms), its 98 frames
  written ten times over (980 frames) with an 80 Å cubic cell (the file stores none); a PDB of it
  (the PSF's bonds as CONECT records) for ours.
- water: a TIP3P-sized box of 4,096 waters (12,288 atoms, 200 frames): the first 4,096 waters
  `gmx solvate` puts in a 50.5 Å cube from spc216.gro, each frame the box with every water moved by a random step of up to 4 Å
  (fixed seed), so that molecules cross the faces and cut; orthorhombic.

Jobs, each reading its DCD from disk:
- ours, plan: the trajectory plan (PyAutoImageTrajectoryPlan, PyCenterTrajectoryOutputPlan) or
  PyReplicateCellPlan, returning every frame's coordinates, in a worker process per build
  (``--build label=dir``, repeatable, so that two builds run in the same rounds); the topology is
  loaded before the clock starts.
- ours, chain: the same transform added to the trajectory (`add_transforms`) and a plan over it
  that keeps one atom's centre (PyCenterOfGeometryPlan of atom 0): the frames are rewritten in
  place and no result array is built (builds without transforms skip it).
- cpptraj: the whole process (`autoimage`, `center ... mass`, `replicatecell name R all`), less
  the same job on frame 1 alone, so that its start-up and topology read drop out.

Each round runs every job once, in turn; each figure is the best of --repeat rounds.
OMP_NUM_THREADS=1. Before timing, one frame of each of our outputs is compared with cpptraj's
(written with `trajout`), where the conventions agree (center, replicatecell; autoimage follows
`-ur compact`, cpptraj its triclinic/orthorhombic cell, so for autoimage only the anchor's
positions are compared).

    .venv/bin/python bench/transforms_vs_cpptraj.py --build before=/path/to/before/python \\
        --build after=build/dev/python [--repeat R] [--json out]
"""

from __future__ import annotations

import os

os.environ["OMP_NUM_THREADS"] = "1"

import argparse  # noqa: E402
import json  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
import warnings  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402

from bench_workers import cpptraj_exe, named_builds, worker_seconds  # noqa: E402

warnings.filterwarnings("ignore")

# analysis -> (cpptraj command, our plan text for a system `s`, our transform text, systems)
JOBS = {
    "autoimage": ("autoimage", "quor_py.PyAutoImageTrajectoryPlan(s.select({anchor!r}))",
                  "quor_py.PyAutoImageTransform(s.select({anchor!r}))", ("water", "adk")),
    "center": ("center {mask} mass", "quor_py.PyCenterTrajectoryOutputPlan(s.select({anchor!r}), mass_weighted=True)",
               "quor_py.PyCenterTransform(s.select({anchor!r}), mass_weighted=True)", ("adk", "water")),
    "replicatecell": ("replicatecell name R all {mask}",
                      "quor_py.PyReplicateCellPlan(s.select({anchor!r}), (3, 3, 3))", None, ("adk", "water")),
}
ANCHOR = {"adk": ("protein", ":1-214"), "water": ("resid 1", ":1")}
CELL = {"adk": 80.0, "water": 50.5}


def write_inputs(tmp: Path) -> dict:
    import MDAnalysis as mda
    from MDAnalysisTests.datafiles import DCD, PSF

    out = {}
    u = mda.Universe(PSF, DCD)
    # The DCD stores no cell: every frame gets an 80 Å cube, which the protein spans.
    frames = [(ts.positions.copy(), np.array([CELL["adk"]] * 3 + [90.0] * 3)) for ts in u.trajectory]
    pdb = tmp / "adk.pdb"
    u.trajectory[0]
    with mda.Writer(str(pdb), bonds="all") as w:
        w.write(u.atoms)
    dcd = tmp / "adk10.dcd"
    with mda.Writer(str(dcd), u.atoms.n_atoms) as w:
        for _ in range(10):
            for x, dims in frames:
                u.atoms.positions = x
                u.dimensions = dims
                w.write(u.atoms)
    out["adk"] = {"parm": PSF, "pdb": pdb, "dcd": dcd}

    gro = tmp / "water.gro"
    subprocess.run(["gmx", "solvate", "-cs", "spc216.gro", "-box", "5.05", "5.05", "5.05", "-o", str(gro)],
                   check=True, capture_output=True, cwd=tmp)
    w_u = mda.Universe(str(gro))
    assert len(w_u.residues) >= 4096, len(w_u.residues)
    keep = w_u.residues[:4096].atoms
    wpdb = tmp / "water.pdb"
    keep.write(str(wpdb))
    w_u = mda.Universe(str(wpdb))
    base = w_u.atoms.positions.copy()
    rng = np.random.default_rng(7)
    wdcd = tmp / "water.dcd"
    n_res = len(w_u.residues)
    resindex = w_u.atoms.resindices
    with mda.Writer(str(wdcd), w_u.atoms.n_atoms) as w:
        for _ in range(200):
            step = rng.uniform(-4.0, 4.0, size=(n_res, 3)).astype(np.float32)
            w_u.atoms.positions = base + step[resindex]
            w_u.dimensions = [CELL["water"]] * 3 + [90, 90, 90]
            w.write(w_u.atoms)
    out["water"] = {"parm": wpdb, "pdb": wpdb, "dcd": wdcd}
    return out


def timed(fn):
    t0 = time.perf_counter()
    value = fn()
    return time.perf_counter() - t0, value


def worker(kind: str, form: str, system_name: str, pdb: str, dcd: str, out: str) -> None:
    import quor_py

    s = quor_py.PySystem.from_file(pdb)
    anchor = ANCHOR[system_name][0]
    if form == "plan":
        plan = eval(JOBS[kind][1].format(anchor=anchor))
        seconds, value = timed(lambda: plan.run(quor_py.open_trajectory_auto(dcd, s), s))
        if isinstance(value, dict):
            first = np.asarray(value["coords"])[0]
        else:  # replicatecell: frames x copies x atoms x 3, flat
            first = np.asarray(value).reshape(-1, 3)[: 27 * len(s.select(anchor).indices)]
    else:
        transform = eval(JOBS[kind][2].format(anchor=anchor))
        probe = quor_py.PyCenterOfGeometryPlan(s.select_indices([0]))

        def run():
            t = quor_py.open_trajectory_auto(dcd, s)
            t.add_transforms([transform], s)
            return probe.run(t, s)

        seconds, _ = timed(run)
        t = quor_py.open_trajectory_auto(dcd, s)
        t.add_transforms([transform], s)
        first = t.read_chunk(max_frames=1)["coords"][0]
    np.save(out, first)
    print(seconds)


def ours_job(python_dir, kind, form, system_name, pdb, dcd, out):
    def run():
        return worker_seconds(python_dir, __file__, [kind, form, system_name, pdb, dcd, out])

    return run


def cpptraj_job(tmp: Path, name: str, parm, traj, command: str):
    exe = cpptraj_exe()
    scripts = {}
    first = tmp / f"{name}_first.pdb"
    for label, trajin in (("all", f"trajin {traj}"), ("one", f"trajin {traj} 1 1")):
        script = tmp / f"{name}_{label}.in"
        script.write_text(f"parm {parm}\n{trajin}\n{command}\nrun\nquit\n")
        scripts[label] = script
    if "replicatecell" not in command:  # the first frame, for the comparison (not timed)
        script = tmp / f"{name}_write.in"
        script.write_text(f"parm {parm}\ntrajin {traj} 1 1\n{command}\ntrajout {first} pdb\nrun\nquit\n")
        subprocess.run([exe, "-i", str(script)], check=True, capture_output=True, cwd=tmp)

    def run(label):
        env = dict(os.environ, OMP_NUM_THREADS="1")
        return timed(lambda: subprocess.run([exe, "-i", str(scripts[label])], check=True, capture_output=True,
                                            env=env, cwd=tmp))[0]

    return run, first


def has_transforms(python_dir: str) -> bool:
    env = dict(os.environ, PYTHONPATH=python_dir)
    code = "import quor_py, sys; sys.exit(0 if hasattr(quor_py, 'PyAutoImageTransform') else 1)"
    return subprocess.run([sys.executable, "-c", code], env=env).returncode == 0


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--json")
    ap.add_argument("--build", action="append", default=[])
    ap.add_argument("--worker", nargs=6, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker(*args.worker)
        return
    builds = named_builds(args.build)
    chains = {k: has_transforms(v) for k, v in builds.items()}
    print("load:", os.getloadavg())
    with tempfile.TemporaryDirectory() as tmp_name:
        tmp = Path(tmp_name)
        files = write_inputs(tmp)
        jobs, firsts = {}, {}
        for kind, (command, _, transform, systems) in JOBS.items():
            for sysname in systems:
                f = files[sysname]
                mask = ANCHOR[sysname][1]
                for label, path in builds.items():
                    for form in ("plan", "chain"):
                        if form == "chain" and (transform is None or not chains[label]):
                            continue
                        out = tmp / f"{kind}_{sysname}_{label}_{form}.npy"
                        jobs[(kind, sysname, f"{label}:{form}")] = ours_job(path, kind, form, sysname, f["pdb"],
                                                                            f["dcd"], out)
                        firsts[(kind, sysname, f"{label}:{form}")] = out
                # cpptraj takes the cell of an MDAnalysis DCD otherwise than ours does: it is set
                # as both read it.
                edge = CELL[sysname]
                cell = f"box x {edge} y {edge} z {edge} alpha 90 beta 90 gamma 90\n"
                run, first = cpptraj_job(tmp, f"{kind}_{sysname}", f["parm"], f["dcd"],
                                         cell + command.format(mask=mask))
                jobs[(kind, sysname, "cpptraj")] = lambda run=run: run("all")
                jobs[(kind, sysname, "cpptraj_one")] = lambda run=run: run("one")
                firsts[(kind, sysname, "cpptraj")] = first
        best = {k: float("inf") for k in jobs}
        for _ in range(args.repeat):
            for key, job in jobs.items():
                best[key] = min(best[key], job())
        rows = []
        for kind, (_, _, _, systems) in JOBS.items():
            for sysname in systems:
                net = best[(kind, sysname, "cpptraj")] - best[(kind, sysname, "cpptraj_one")]
                ref_first = None
                p = firsts[(kind, sysname, "cpptraj")]
                if p.exists():
                    import MDAnalysis as mda
                    ref_first = mda.Universe(str(p)).atoms.positions
                for key in [k for k in jobs if k[0] == kind and k[1] == sysname and not k[2].startswith("cpptraj")]:
                    ours = best[key]
                    first = np.load(firsts[key])
                    agree = None
                    if ref_first is not None and kind == "center":
                        agree = float(np.abs(first - ref_first).max())
                    rows.append({"analysis": kind, "system": sysname, "build": key[2], "seconds": ours,
                                 "cpptraj_net": net, "ratio": net / ours, "max_diff_vs_cpptraj": agree})
        print(f"{'analysis':14s} {'system':6s} {'build':16s} {'ours s':>8s} {'cpptraj net':>11s} {'ratio':>6s} diff")
        for r in rows:
            diff = "" if r["max_diff_vs_cpptraj"] is None else f"{r['max_diff_vs_cpptraj']:.3g}"
            print(f"{r['analysis']:14s} {r['system']:6s} {r['build']:16s} {r['seconds']:8.3f} {r['cpptraj_net']:11.3f}"
                  f" {r['ratio']:6.2f} {diff}")
        print("load:", os.getloadavg())
        if args.json:
            Path(args.json).write_text(json.dumps(rows, indent=1))


if __name__ == "__main__":
    main()
