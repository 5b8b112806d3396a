#!/usr/bin/env python3
"""Pucker of ten rings, closest waters, smallest distance, pairwise RMSD and PCA against cpptraj,
one interleaved run, one thread.

Inputs (MDAnalysisTests): adenylate kinase (adk.psf / adk_dims.dcd, 3,341 atoms, 98 frames written
ten times over: 980 frames; our topology is a PDB carrying the PSF's bonds as CONECT records) and
the solvated kinase GROMACS wrote (adk_oplsaa.gro / .xtc, 47,681 atoms, 10 frames written ten
times over as a DCD: 100 frames; its cell is a dodecahedron, so both programs measure without
images).

Jobs:
- ours: one worker process per build (``--build label=dir``, repeatable, so that two builds run
  in the same rounds); the worker loads the topology and runs a plan over the first frame (the
  module's start: the device probe of a first run costs some 20 ms) before its clock starts, then
  times the plan's run on a trajectory opened from the file, on the default device.
  pucker: PyPuckerPlan over the ten proline rings, "amplitude": one plan given the list of rings
  where the build takes one, else one plan (one pass) per ring. closest: PyClosestPlan(protein,
  water oxygens, 200). mindist: PyMindistPlan(protein, water). rms2d: PyPairwiseRmsdPlan of CA
  (fit). pca: PyPcaPlan(CA, 10).
- cpptraj: the whole process less the same job reading one frame (its start and topology read
  drop out): `pucker ... amplitude` x 10, `closest 200 :1-214 noimage first`, `mindist noimage`,
  `rms2d @CA`, `matrix covar @CA` + `diagmatrix vecs 10`.

Each figure is the best of --repeat rounds; every round runs every job once in turn.
OMP_NUM_THREADS=1 for all. Each build's result is checked against the first build's (equal, or
the largest difference shown) and, where the two programs compute the same number, against
cpptraj's.

    .venv/bin/python bench/structure_plans_vs_cpptraj.py --build before=/path/to/before/python \\
        --build after=build/dev/python [--repeat R] [--only pucker,closest,...] [--json out]
"""

from __future__ import annotations

import os

os.environ["OMP_NUM_THREADS"] = "1"

import argparse  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
import warnings  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402

from bench_workers import cpptraj_exe, named_builds, report, worker_seconds  # noqa: E402

warnings.filterwarnings("ignore")

PROLINES = [9, 27, 87, 91, 112, 128, 139, 140, 177, 201]
JOBS = ["pucker", "closest", "mindist", "rms2d", "pca"]


def write_ten_passes(u, path: Path) -> None:
    """Writes the frames of `u`'s trajectory to the DCD `path` ten times over, in their order."""
    import MDAnalysis as mda

    frames = [ts.positions.copy() for ts in u.trajectory]
    with mda.Writer(str(path), u.atoms.n_atoms) as w:
        for _ in range(10):
            for x in frames:
                u.atoms.positions = x
                w.write(u.atoms)


def write_inputs(tmp: Path) -> dict:
    import MDAnalysis as mda
    from MDAnalysisTests.datafiles import DCD, GRO, PSF, XTC

    u = mda.Universe(PSF, DCD)
    pdb = tmp / "adk.pdb"
    with mda.Writer(str(pdb), bonds="all") as w:
        w.write(u.atoms)
    dcd = tmp / "adk10.dcd"
    write_ten_passes(u, dcd)
    s = mda.Universe(GRO, XTC)
    spdb = tmp / "solv.pdb"  # cpptraj reads no GRO topology
    s.atoms.write(str(spdb))
    sdcd = tmp / "solv10.dcd"
    write_ten_passes(s, sdcd)
    return {"adk": (str(pdb), str(dcd), PSF), "solv": (GRO, str(sdcd), str(spdb))}


def worker(kind: str, top: str, traj: str, out: str) -> None:
    import quor_py

    system = quor_py.PySystem.from_file(top)

    def trajectory():
        return quor_py.open_trajectory_auto(traj, system)

    # The module's own start (the device probe of the first run, first allocations) drops out as
    # cpptraj's does: a run over the first frame alone comes before the clock starts.
    quor_py.PyRmsfPlan(system.select("name CA")).run(trajectory(), system, frame_indices=[0])
    if kind == "pucker":
        rings = [system.select(f"resid {r} and name N CA CB CG CD") for r in PROLINES]
        try:
            plan = quor_py.PyPuckerPlan(rings, "amplitude")
            t0 = time.perf_counter()
            value = plan.run(trajectory(), system)
        except TypeError:  # a build that takes one ring a plan
            plans = [quor_py.PyPuckerPlan(r, "amplitude") for r in rings]
            t0 = time.perf_counter()
            value = np.stack([p.run(trajectory(), system) for p in plans], axis=1)
    else:
        if kind == "closest":
            plan = quor_py.PyClosestPlan(system.select("protein"), system.select("resname SOL and name OW"), 200)
        elif kind == "mindist":
            plan = quor_py.PyMindistPlan(system.select("protein"), system.select("resname SOL"))
        elif kind == "rms2d":
            plan = quor_py.PyPairwiseRmsdPlan(system.select("name CA"))
        else:
            plan = quor_py.PyPcaPlan(system.select("name CA"), 10)
        t0 = time.perf_counter()
        value = plan.run(trajectory(), system)
    seconds = time.perf_counter() - t0
    if kind == "pca":
        value = np.asarray(value["eigenvalues"] if isinstance(value, dict) else value[0])
    np.save(out, np.asarray(value))
    print(seconds)


def ours_job(python_dir: str, kind: str, top, traj, out: Path):
    def run():
        return worker_seconds(python_dir, __file__, [kind, top, traj, out])

    return run


def cpptraj_command(kind: str, out: Path) -> str:
    if kind == "pucker":
        return "\n".join(f"pucker p{r} :{r}@N :{r}@CA :{r}@CB :{r}@CG :{r}@CD amplitude out {out}"
                         for r in PROLINES)
    if kind == "closest":
        return f"solvent :SOL\nclosest 200 :1-214 noimage first closestout {out}"
    if kind == "mindist":
        return f"mindist mask1 :1-214 mask2 :SOL noimage out {out}"
    if kind == "rms2d":
        return f"rms2d @CA out {out}"
    return f"matrix covar @CA name cv\ndiagmatrix cv vecs 10 name ev out {out}"


def cpptraj_job(tmp: Path, kind: str, parm, traj):
    exe = cpptraj_exe()
    scripts, outs = {}, {}
    for label, trajin in (("all", f"trajin {traj}"), ("one", f"trajin {traj} 1 1")):
        out = tmp / f"cpptraj_{kind}_{label}.dat"
        script = tmp / f"cpptraj_{kind}_{label}.in"
        script.write_text(f"parm {parm}\n{trajin}\n{cpptraj_command(kind, out)}\nrun\nquit\n")
        scripts[label], outs[label] = script, out

    def run(label):
        t0 = time.perf_counter()
        subprocess.run([exe, "-i", str(scripts[label])], check=True, capture_output=True,
                       env=dict(os.environ, OMP_NUM_THREADS="1"))
        return time.perf_counter() - t0

    return run, outs["all"]


def read_table(path: Path, keep_first: bool = False) -> np.ndarray:
    rows = [line.split() for line in path.read_text().splitlines() if line.strip() and not line.startswith("#")]
    return np.array([[float(v) for v in (r if keep_first else r[1:])] for r in rows])


def peer_check(kind: str, ours: np.ndarray, path: Path):
    """Where both compute the same number: the largest difference from cpptraj's."""
    try:
        theirs = read_table(path, keep_first=kind == "closest")
    except (OSError, ValueError):
        return None
    if kind == "mindist" and theirs.shape[0] == ours.shape[0]:
        return round(float(np.max(np.abs(theirs[:, 0] - ours))), 4)
    if kind == "rms2d" and theirs.shape == ours.shape:
        return round(float(np.max(np.abs(theirs - ours))), 4)
    if kind == "closest":
        # cpptraj: frame, molecule, distance, first atom (1-based); the fraction of frames whose
        # 200 oxygens are the same set.
        frames = theirs[:, 0].astype(int) if theirs.ndim == 2 else []
        same = [set(theirs[frames == f + 1, 3].astype(int) - 1) == set(ours[f].astype(int))
                for f in range(ours.shape[0])]
        return round(float(np.mean(same)), 3)
    return None


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--json")
    ap.add_argument("--only", default=",".join(JOBS))
    ap.add_argument("--build", action="append", default=[])
    ap.add_argument("--worker", nargs=4, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker(*args.worker)
        return
    builds = named_builds(args.build)
    kinds = [k for k in args.only.split(",") if k]
    results = {"load": os.getloadavg()[0]}
    with tempfile.TemporaryDirectory() as tmp_name:
        tmp = Path(tmp_name)
        files = write_inputs(tmp)
        jobs, peers = {}, {}
        for kind in kinds:
            top, traj, parm = files["solv" if kind in ("closest", "mindist") else "adk"]
            for label, path in builds.items():
                jobs[(kind, label)] = ours_job(path, kind, top, traj, tmp / f"{kind}_{label}.npy")
            run, out = cpptraj_job(tmp, kind, parm, traj)
            jobs[(kind, "cpptraj")] = lambda run=run: run("all")
            jobs[(kind, "cpptraj_one")] = lambda run=run: run("one")
            peers[kind] = out
        best = {k: float("inf") for k in jobs}
        for _ in range(args.repeat):
            for key, job in jobs.items():
                best[key] = min(best[key], job())
        for kind in kinds:
            net = best[(kind, "cpptraj")] - best[(kind, "cpptraj_one")]
            row = {"cpptraj_net_s": round(net, 4), "cpptraj_whole_s": round(best[(kind, "cpptraj")], 4)}
            first = None
            for label in builds:
                ours = best[(kind, label)]
                value = np.load(tmp / f"{kind}_{label}.npy")
                row[f"{label}_s"] = round(ours, 4)
                row[f"{label}_vs_cpptraj"] = round(net / ours, 2)
                if first is None:
                    first = value
                else:
                    same = value.shape == first.shape
                    row[f"{label}_max_diff"] = float(np.max(np.abs(value - first))) if same and value.size else (
                        0.0 if same else "shape differs")
                row[f"{label}_vs_cpptraj_max_diff"] = peer_check(kind, value, peers[kind])
            results[kind] = row
    results["load_after"] = os.getloadavg()[0]
    report(results, args.json)


if __name__ == "__main__":
    main()
