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

    .venv/bin/python bench/dssp_memory_bench.py --build before=/path/to/python --build after=build/dev/python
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

warnings.filterwarnings("ignore")

WORKER = r"""
import sys, time, warnings
warnings.filterwarnings("ignore")
import numpy as np
kind, path, out = sys.argv[1:4]
t0 = time.perf_counter()
if kind == "mdtraj":
    import mdtraj as md
    codes = md.compute_dssp(md.load(path), simplified=False)
else:
    import quor_py
    s = quor_py.PySystem.from_file(path)
    t0 = time.perf_counter()
    res = quor_py.PyDsspPlan(s.select("all")).run(quor_py.open_trajectory_auto(path, s), s)
    codes = np.array(list(" EBGHITS"))[res[1]]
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


def job(kind: str, python_dir: str | None, path: Path, out: Path):
    env = dict(os.environ, OMP_NUM_THREADS="1")
    if python_dir:
        env["PYTHONPATH"] = python_dir
    done = subprocess.run([sys.executable, "-c", WORKER, kind, str(path), str(out)], env=env, check=True,
                          capture_output=True, text=True)
    seconds, peak = done.stdout.split()[-2:]
    return float(seconds), float(peak)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", action="append", default=[], help="label=directory holding quor_py (repeatable)")
    ap.add_argument("--copies", type=int, nargs="+", default=[10, 30, 100])
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--json")
    args = ap.parse_args()
    builds = dict(b.split("=", 1) for b in args.build) or {"ours": str(Path(__file__).parents[1] / "build/dev/python")}
    rows = {}
    with tempfile.TemporaryDirectory() as tmp_name:
        tmp = Path(tmp_name)
        for copies in args.copies:
            path = tmp / f"adk_x{copies}.gro"
            write_copies(copies, path)
            row = {"residues": 214 * copies}
            for _ in range(args.repeat):
                for label, directory in [*builds.items(), ("mdtraj", None)]:
                    seconds, peak = job("mdtraj" if directory is None else "ours", directory, path,
                                        tmp / f"{label}_{copies}.npy")
                    row[f"{label}_s"] = round(min(row.get(f"{label}_s", float("inf")), seconds), 4)
                    row[f"{label}_peak_mb"] = round(peak)
            first = np.load(tmp / f"{next(iter(builds))}_{copies}.npy")
            for label in builds:
                row[f"{label}_letters_equal_first"] = bool((np.load(tmp / f"{label}_{copies}.npy") == first).all())
                row[f"{label}_vs_mdtraj"] = round(row["mdtraj_s"] / row[f"{label}_s"], 2)
            rows[str(copies)] = row
    text = json.dumps(rows, indent=2)
    print(text)
    if args.json:
        Path(args.json).write_text(text + "\n")


if __name__ == "__main__":
    main()
