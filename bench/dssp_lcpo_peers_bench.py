#!/usr/bin/env python3
"""DSSP and LCPO surface areas against MDTraj and cpptraj, one interleaved run, one thread.

Inputs (MDAnalysisTests): adenylate kinase with hydrogens (adk.psf / adk_dims.dcd, 3,341 atoms,
214 residues, 98 frames), and a protein twice its size built from it: two copies side by side as
chains A and B (6,682 atoms, 428 residues), 40 Å apart. The DSSP jobs read the 98 frames written
ten times over (980 frames); the LCPO jobs read the 98 frames once.

Jobs, each reading the DCD from disk:
- ours: PyDsspPlan / PySurfPlan (default algorithm, every atom) on a trajectory opened from the
  file, in a worker process per build (``--build`` names one or more module directories, so that
  two builds run in the same interleaved rounds); the worker loads the topology (a PDB with the
  PSF's bonds as CONECT records) before its clock starts.
- MDTraj: md.load of the DCD on a topology loaded once, then compute_dssp(simplified=False).
- cpptraj: the whole process (`secstruct` / `surf`), less the same job reading one frame, so that
  its start-up and topology read drop out. cpptraj reads the PSF for adk, the PDB for the pair.

Every round runs every job once, in turn (interleaved, so that load on the machine hits all of
them alike); each figure is the best of --repeat rounds. OMP_NUM_THREADS=1 for everything. The
results are compared as the run goes: DSSP letters against MDTraj's (fraction equal), mean LCPO
totals against cpptraj's.

    .venv/bin/python bench/dssp_lcpo_peers_bench.py --build before=/path/to/python \\
        --build after=build/dev/python [--repeat R] [--only dssp|lcpo] [--json out]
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


def write_dcds(tmp: Path, name: str, atoms, frames, into: dict) -> None:
    """`name`_dcd1.dcd (the frames once) and `name`_dcd10.dcd (ten times over), noted in `into`."""
    import MDAnalysis as mda

    for tag, reps in (("dcd1", 1), ("dcd10", 10)):
        path = tmp / f"{name}_{tag}.dcd"
        with mda.Writer(str(path), atoms.n_atoms) as w:
            for _ in range(reps):
                for x in frames:
                    atoms.positions = x
                    w.write(atoms)
        into[tag] = path


def write_inputs(tmp: Path) -> dict:
    import MDAnalysis as mda
    from MDAnalysisTests.datafiles import DCD, PSF

    u = mda.Universe(PSF, DCD)
    frames = [ts.positions.copy() for ts in u.trajectory]
    out = {"adk": {"psf": PSF}, "pair": {}}
    # adk: a PDB topology carrying the PSF's bonds, and the DCDs.
    pdb = tmp / "adk.pdb"
    u.trajectory[0]
    with mda.Writer(str(pdb), bonds="all") as w:
        w.write(u.atoms)
    out["adk"]["pdb"] = pdb
    write_dcds(tmp, "adk", u.atoms, frames, out["adk"])
    # The pair: two copies, the second shifted along x by the protein's extent plus 40 Å.
    shift = float(np.ptp(frames[0][:, 0])) + 40.0
    pair = mda.Merge(u.atoms, u.atoms)
    n = u.atoms.n_atoms
    pair.add_TopologyAttr("chainIDs", ["A"] * n + ["B"] * n)
    for seg, name in zip(pair.segments, "AB"):
        seg.segid = name
    both = [np.vstack([x, x + np.array([shift, 0.0, 0.0], dtype=np.float32)]) for x in frames]
    pair.atoms.positions = both[0]
    ppdb = tmp / "pair.pdb"
    with mda.Writer(str(ppdb), bonds="all") as w:
        w.write(pair.atoms)
    out["pair"]["pdb"] = ppdb
    out["pair"]["psf"] = ppdb
    write_dcds(tmp, "pair", pair.atoms, both, out["pair"])
    return out


def timed(fn):
    t0 = time.perf_counter()
    value = fn()
    return time.perf_counter() - t0, value


def worker(kind: str, pdb: str, dcd: str, out: str, repeat: int) -> None:
    """One build's job, timed here: prints the best of `repeat` runs, saves the last result."""
    import quor_py

    system = quor_py.PySystem.from_file(pdb)
    sel = system.select("all")
    best = float("inf")
    for _ in range(repeat):
        if kind == "dssp":
            plan = quor_py.PyDsspPlan(sel)
            seconds, value = timed(lambda: plan.run(quor_py.open_trajectory_auto(dcd, system), system))
            result = np.array(value[2]).reshape(value[3], value[4])
        else:
            plan = quor_py.PySurfPlan(sel)
            seconds, value = timed(lambda: plan.run(quor_py.open_trajectory_auto(dcd, system), system))
            result = np.asarray(value, dtype=np.float64)
        best = min(best, seconds)
    np.save(out, result)
    print(best)


def ours_job(python_dir: str, kind: str, pdb, dcd, out: Path):
    def run():
        return worker_seconds(python_dir, __file__, [kind, pdb, dcd, out]), None

    return run


def cpptraj_job(tmp: Path, name: str, parm, traj, command: str):
    """A callable timing the whole job or the job on frame 1 alone, and the full job's output."""
    exe = cpptraj_exe()
    outputs = {}
    scripts = {}
    for label, trajin in (("all", f"trajin {traj}"), ("one", f"trajin {traj} 1 1")):
        dat = tmp / f"{name}_{label}.dat"
        script = tmp / f"{name}_{label}.in"
        script.write_text(f"parm {parm}\n{trajin}\n{command.format(out=dat)}\nrun\nquit\n")
        scripts[label] = script
        outputs[label] = dat

    def run(label):
        env = dict(os.environ, OMP_NUM_THREADS="1")
        return timed(lambda: subprocess.run([exe, "-i", str(scripts[label])], check=True, capture_output=True,
                                            env=env))[0]

    return run, outputs["all"]


def read_cpptraj_series(path: Path) -> np.ndarray:
    rows = [line.split() for line in path.read_text().splitlines() if line.strip() and not line.startswith("#")]
    return np.array([float(r[1]) for r in rows])


def main() -> None:
    import mdtraj as md

    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--json")
    ap.add_argument("--only", choices=["dssp", "lcpo"], default=None)
    ap.add_argument("--build", action="append", default=[],
                    help="label=directory holding quor_py (repeatable); default ours=the quor_py on PYTHONPATH")
    ap.add_argument("--worker", nargs=4, metavar=("KIND", "PDB", "DCD", "OUT"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker(*args.worker, repeat=1)
        return
    builds = named_builds(args.build)
    results = {}
    with tempfile.TemporaryDirectory() as tmp_name:
        tmp = Path(tmp_name)
        files = write_inputs(tmp)
        jobs = {}  # key -> callable returning (seconds, value or None)
        checks = {}
        for prot in ("adk", "pair"):
            f = files[prot]
            top = md.load_topology(str(f["psf"]))
            if args.only in (None, "dssp"):
                for label, path in builds.items():
                    jobs[(prot, "dssp", label)] = ours_job(path, "dssp", f["pdb"], f["dcd10"],
                                                           tmp / f"{prot}_dssp_{label}.npy")

                def mdtraj_dssp(dcd=f["dcd10"], top=top):
                    return timed(lambda: md.compute_dssp(md.load(str(dcd), top=top), simplified=False))

                run, _ = cpptraj_job(tmp, f"{prot}_ss", f["psf"], f["dcd10"], "secstruct out {out}")
                jobs[(prot, "dssp", "mdtraj")] = mdtraj_dssp
                jobs[(prot, "dssp", "cpptraj")] = lambda run=run: (run("all"), None)
                jobs[(prot, "dssp", "cpptraj_one")] = lambda run=run: (run("one"), None)
            if args.only in (None, "lcpo"):
                for label, path in builds.items():
                    jobs[(prot, "lcpo", label)] = ours_job(path, "lcpo", f["pdb"], f["dcd1"],
                                                           tmp / f"{prot}_lcpo_{label}.npy")
                run, out = cpptraj_job(tmp, f"{prot}_surf", f["psf"], f["dcd1"], "surf out {out}")
                jobs[(prot, "lcpo", "cpptraj")] = lambda run=run: (run("all"), None)
                jobs[(prot, "lcpo", "cpptraj_one")] = lambda run=run: (run("one"), None)
                checks[(prot, "lcpo")] = out
        best = {k: float("inf") for k in jobs}
        values = {}
        for _ in range(args.repeat):
            for key, job in jobs.items():
                seconds, value = job()
                best[key] = min(best[key], seconds)
                if value is not None:
                    values[key] = value
        for prot in ("adk", "pair"):
            for kind in ("dssp", "lcpo"):
                if (prot, kind, "cpptraj") not in best:
                    continue
                net = best[(prot, kind, "cpptraj")] - best[(prot, kind, "cpptraj_one")]
                row = {"cpptraj_net_s": round(net, 4), "cpptraj_whole_s": round(best[(prot, kind, "cpptraj")], 4),
                       "cpptraj_one_frame_s": round(best[(prot, kind, "cpptraj_one")], 4)}
                if kind == "dssp":
                    row["mdtraj_s"] = round(best[(prot, kind, "mdtraj")], 4)
                else:
                    row["mean_area_cpptraj"] = round(float(read_cpptraj_series(checks[(prot, kind)]).mean()), 1)
                for label in builds:
                    ours = best[(prot, kind, label)]
                    row[f"{label}_s"] = round(ours, 4)
                    row[f"{label}_vs_cpptraj"] = round(net / ours, 2)
                    value = np.load(tmp / f"{prot}_{kind}_{label}.npy")
                    if kind == "dssp":
                        row[f"{label}_vs_mdtraj"] = round(best[(prot, kind, "mdtraj")] / ours, 2)
                        to_mdtraj = {"0": " ", "b": "E"}
                        letters = np.vectorize(lambda c: to_mdtraj.get(c, c))(value)
                        theirs = np.asarray(values[(prot, kind, "mdtraj")])
                        row[f"{label}_letters_equal_mdtraj"] = (
                            float(np.mean(letters == theirs)) if theirs.shape == letters.shape else None)
                    else:
                        row[f"{label}_mean_area"] = round(float(value.mean()), 1)
                results[f"{kind}_{prot}"] = row
    report(results, args.json)


if __name__ == "__main__":
    main()
