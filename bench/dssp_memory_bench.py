#!/usr/bin/env python3
"""DSSP time and peak memory as the residues grow, against MDTraj, one frame, one thread.

Input: the backbone (N, CA, C, O) of MDAnalysisTests' adenylate kinase (adk.psf / adk_dims.dcd,
frame 1, 214 residues) copied 10, 30 and 100 times on a cubic grid 60 Å apart (2,140, 6,420 and
21,400 residues), as GRO files whose residue numbers jump between copies, so that each copy is a
chain of its own. Each job runs in a process of its own (`--build` names one or more module
directories, so that two builds run side by side): load the file, run PyDsspPlan on every atom;
the figures are the wall time of the run and the process's peak resident memory (VmHWM, with the
interpreter, the module and the system), and MDTraj's load plus compute_dssp(simplified=False). The letters of every build are checked equal to the
first build's.

With `--plan kabsch_sander` (or `both`) the same jobs run PyKabschSanderPlan on every atom, with
MDTraj's load plus kabsch_sander beside them, on the copies and on two more inputs: the solvated
adenylate kinase (MDAnalysisTests' adk_oplsaa.gro, one frame, 214 protein residues among 11,302)
and a large protein (6msm.pdb.bz2, 1,181 residues, one frame). A build whose result holds the
dense "energies" matrix is read as its entries below -0.5 kcal/mol; the bonds of every build
(frame, acceptor label, donor label, energy) are checked equal to the first build's. `--skip-above
LABEL=RESIDUES` leaves out jobs of that build on inputs with more residues (a dense matrix of
21,400 residues needs 6 GB per frame).

    .venv/bin/python bench/dssp_memory_bench.py --build before=/path/to/python --build after=build/dev/python
    .venv/bin/python bench/dssp_memory_bench.py --plan kabsch_sander --copies 10 30 \
        --build before=/path/to/before/python --build after=build/dev/python --skip-above before=12000
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import warnings
from pathlib import Path

import numpy as np

from bench_workers import named_builds

warnings.filterwarnings("ignore")

WORKER = r"""
import sys, time, warnings
warnings.filterwarnings("ignore")
import numpy as np
kind, plan, path, out = sys.argv[1:5]
t0 = time.perf_counter()
seconds = None  # the Kabsch-Sander jobs stop the clock before their bonds are listed for the check
if kind == "mdtraj" and plan == "dssp":
    import mdtraj as md
    codes = md.compute_dssp(md.load(path), simplified=False)
elif kind == "mdtraj":
    import mdtraj as md
    t = md.load(path)
    matrices = md.geometry.hbond.kabsch_sander(t)
    seconds = time.perf_counter() - t0
    labels = [f"{r.name}:{r.resSeq}" for r in t.topology.residues]
    codes = []
    for f, m in enumerate(matrices):
        m = m.tocoo()
        codes += [f"{f} {labels[a]} {labels[d]} {e:.5f}" for a, d, e in zip(m.row, m.col, m.data)]
    codes = np.array(sorted(codes))
elif plan == "dssp":
    import quor_py
    s = quor_py.PySystem.from_file(path)
    t0 = time.perf_counter()
    res = quor_py.PyDsspPlan(s.select("all")).run(quor_py.open_trajectory_auto(path, s), s)
    codes = np.array(list(" EBGHITS"))[res[1]]
else:
    import quor_py
    s = quor_py.PySystem.from_file(path)
    t0 = time.perf_counter()
    res = quor_py.PyKabschSanderPlan(s.select("all")).run(quor_py.open_trajectory_auto(path, s), s)
    seconds = time.perf_counter() - t0
    labels = [x.upper() for x in res["labels"]]
    bonds = []
    if "offsets" in res:
        off = res["offsets"]
        for f in range(res["rows"]):
            for k in range(off[f], off[f + 1]):
                bonds.append((f, res["acceptor"][k], res["donor"][k], res["energy"][k]))
    else:  # the dense matrix of earlier builds
        n = len(labels)
        for f, row in enumerate(res["energies"]):
            for k in np.flatnonzero(row < -0.5):
                bonds.append((f, k // n, k % n, row[k]))
        del res
    codes = np.array(sorted(f"{f} {labels[a]} {labels[d]} {e:.5f}" for f, a, d, e in bonds))
if seconds is None:
    seconds = time.perf_counter() - t0
np.save(out, codes)
# The high-water mark of this process's own memory (ru_maxrss would also hold the parent's
# resident size at the fork).
peak = next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmHWM:")) / 1024
print(seconds, peak)
"""


def write_copies(copies: int, path: Path) -> None:
    import MDAnalysis as mda
    from MDAnalysisTests.datafiles import DCD, PSF

    bb = mda.Universe(PSF, DCD).select_atoms("name N CA C O")
    side = int(np.ceil(copies ** (1 / 3) - 1e-9))
    lines = ["dssp scaling", str(bb.n_atoms * copies)]
    serial = 1
    for c in range(copies):
        shift = np.array([c % side, (c // side) % side, c // side // side]) * 6.0  # nm
        for atom, p in zip(bb, bb.positions / 10 + shift):
            lines.append("%5d%-5s%5s%5d%8.3f%8.3f%8.3f" % ((c * 250 + atom.resid) % 100000, atom.resname, atom.name,
                                                         serial % 100000, *p))
            serial += 1
    lines.append("%10.5f%10.5f%10.5f" % ((side * 6.0,) * 3))
    path.write_text("\n".join(lines) + "\n")


def write_extra(name: str, path: Path) -> int:
    """The solvated adenylate kinase or the large protein as a file of its own; its residues."""
    import bz2

    import MDAnalysis as mda
    from MDAnalysisTests import datafiles

    if name == "adk_solvated":
        path.write_bytes(Path(datafiles.GRO).read_bytes())
    else:
        path.write_bytes(bz2.decompress(Path(datafiles.PDB_CHECK_RIGHTHAND_PA).read_bytes()))
    return mda.Universe(str(path)).atoms.n_residues


def job(kind: str, plan: str, python_dir: str | None, path: Path, out: Path):
    env = dict(os.environ, OMP_NUM_THREADS="1")
    if python_dir:
        env["PYTHONPATH"] = python_dir
    done = subprocess.run([sys.executable, "-c", WORKER, kind, plan, str(path), str(out)], env=env, check=True,
                          capture_output=True, text=True)
    seconds, peak = done.stdout.split()[-2:]
    return float(seconds), float(peak)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", action="append", default=[], help="label=directory holding quor_py (repeatable)")
    ap.add_argument("--plan", choices=["dssp", "kabsch_sander", "both"], default="dssp")
    ap.add_argument("--copies", type=int, nargs="+", default=[10, 30, 100])
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--skip-above", action="append", default=[], help="label=residues (repeatable)")
    ap.add_argument("--json")
    args = ap.parse_args()
    builds = named_builds(args.build)
    limits = {k: int(v) for k, v in (b.split("=", 1) for b in args.skip_above)}
    plans = ["dssp", "kabsch_sander"] if args.plan == "both" else [args.plan]
    rows = {}
    with tempfile.TemporaryDirectory() as tmp_name:
        tmp = Path(tmp_name)
        inputs = []
        for copies in args.copies:
            path = tmp / f"adk_x{copies}.gro"
            write_copies(copies, path)
            inputs.append((f"x{copies}", path, 214 * copies))
        if "kabsch_sander" in plans:
            for name, suffix in (("adk_solvated", "gro"), ("6msm", "pdb")):
                path = tmp / f"{name}.{suffix}"
                inputs.append((name, path, write_extra(name, path)))
        for plan in plans:
            for name, path, residues in inputs:
                if plan == "dssp" and not name.startswith("x"):
                    continue
                row = {"residues": residues}
                run = {label: d for label, d in builds.items() if residues <= limits.get(label, residues)}
                for _ in range(args.repeat):
                    for label, directory in [*run.items(), ("mdtraj", None)]:
                        seconds, peak = job("mdtraj" if directory is None else "ours", plan, directory, path,
                                            tmp / f"{label}_{name}.npy")
                        row[f"{label}_s"] = round(min(row.get(f"{label}_s", float("inf")), seconds), 4)
                        row[f"{label}_peak_mb"] = round(peak)
                first = np.load(tmp / f"{next(iter(run))}_{name}.npy") if run else None
                for label in run:
                    key = "letters" if plan == "dssp" else "bonds"
                    got = np.load(tmp / f"{label}_{name}.npy")
                    row[f"{label}_{key}_equal_first"] = bool(got.shape == first.shape and (got == first).all())
                    row[f"{label}_vs_mdtraj"] = round(row["mdtraj_s"] / row[f"{label}_s"], 2)
                if plan == "kabsch_sander":
                    row["mdtraj_bonds"] = int(np.load(tmp / f"mdtraj_{name}.npy").size)
                    for label in run:
                        row[f"{label}_bonds"] = int(np.load(tmp / f"{label}_{name}.npy").size)
                rows[f"{plan} {name}"] = row
    text = json.dumps(rows, indent=2)
    print(text)
    if args.json:
        Path(args.json).write_text(text + "\n")


if __name__ == "__main__":
    main()
