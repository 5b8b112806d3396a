#!/usr/bin/env python3
"""Overhead of the vorn-qm engine adapters around stand-in engines that exit at once.

1. ORCA standard run, Multiwfn recipe and a three-fragment binding energy through `qm_cli run`,
   each against bare starts of the same stand-in (as many as the adapter makes) from Python's
   subprocess; the difference per run is the adapter's overhead.
2. Capture of a stand-in's standard output (default 500 MB) by the Multiwfn adapter, stored as
   multiwfn.out, in MB/s (best of three runs).

Run from the repository root after building:

    QUOR_BUILD_DIR=build/dev PYTHONPATH=build/dev/python .venv/bin/python bench/qm_adapter_bench.py [--repeat R] [--mb M]
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import stat
import subprocess
import tempfile
import time
from pathlib import Path

import quor_py

ORCA_OUTPUT = "SCF CONVERGED\nFINAL SINGLE POINT ENERGY -76.0\n****ORCA TERMINATED NORMALLY****\n"


def script(path: Path, text: str) -> Path:
    path.write_text(text)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return path


@contextlib.contextmanager
def quiet_stdout():
    saved = [os.dup(1), os.dup(2)]
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    os.dup2(null, 2)
    try:
        yield
    finally:
        os.dup2(saved[0], 1)
        os.dup2(saved[1], 2)
        os.close(saved[0])
        os.close(saved[1])
        os.close(null)


def run_request(work: Path, doc: dict) -> int:
    path = work / "request.json"
    path.write_text(json.dumps(doc))
    with quiet_stdout():
        return quor_py.qm_cli(["vorn-qm", "run", str(path)])


def per_call(fn, repeat: int) -> float:
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        for _ in range(repeat):
            fn()
        best = min(best, (time.perf_counter() - start) / repeat)
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=30)
    parser.add_argument("--mb", type=int, default=500)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="qm_adapter_bench_") as tmp:
        work = Path(tmp)
        os.chdir(work)
        (work / "water.xyz").write_text("3\nwater\nO 0 0 0.117\nH 0 0.757 -0.467\nH 0 -0.757 -0.467\n")
        (work / "orca.txt").write_text(ORCA_OUTPUT)
        (work / "water.molden.input").write_text("[Molden Format]\n")
        orca = script(work / "orca", f"#!/bin/sh\nexec cat {work / 'orca.txt'}\n")
        multiwfn = script(work / "Multiwfn", "#!/bin/sh\nexec cat >/dev/null\n")
        flood = script(work / "flood", f"#!/bin/sh\ncat >/dev/null\nexec head -c {args.mb * 1000 * 1000} /dev/zero\n")
        molecule = {"source": {"kind": "file", "path": "water.xyz", "format": "xyz"}, "charge": 0, "multiplicity": 1}

        def request(engine, kind, executable, settings=None, **task):
            return {"engine": {"name": engine, "executable": str(executable), "settings": settings or {}},
                    "molecule": molecule, "task": {"kind": kind, "method": "hf", **task}, "runtime": {"work_dir": "w"}}

        def bare(program, count=1, stdin=None):
            for _ in range(count):
                subprocess.run([str(program), "job.inp"], input=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        orca_doc = request("orca", "single_point", orca)
        assert run_request(work, orca_doc) == 0
        mwfn_doc = request("multiwfn", "population", multiwfn, charge_model="hirshfeld")
        mwfn_doc["molecule"] = {**molecule, "source": {"kind": "file", "path": "water.molden.input", "format": "molden"}}
        binding_doc = request("orca", "binding_energy", orca, {"fragments": [{"path": "water.xyz"}] * 3})
        assert run_request(work, binding_doc) == 0

        rows = [
            ("ORCA standard run", lambda: run_request(work, orca_doc), lambda: bare(orca), 5.0),
            ("Multiwfn recipe", lambda: run_request(work, mwfn_doc), lambda: bare(multiwfn, stdin=b"7\n1\n1\ny\n0\nq\n"), 5.0),
            ("binding energy, 3 fragments", lambda: run_request(work, binding_doc), lambda: bare(orca, 4), 20.0),
        ]
        for name, adapter, baseline, goal in rows:
            ours, base = per_call(adapter, args.repeat), per_call(baseline, args.repeat)
            overhead = (ours - base) * 1e3
            print(f"{name:30s} adapter {ours * 1e3:7.2f} ms  bare start {base * 1e3:7.2f} ms  "
                  f"overhead {overhead:6.2f} ms (goal < {goal} ms)")

        flood_doc = request("multiwfn", "generic_run", flood, {"menu_script": "q\n"})
        flood_doc["molecule"] = mwfn_doc["molecule"]
        # Best of three, as for the rows above: one run of this size is at the mercy of the page
        # cache's writeback.
        seconds = float("inf")
        for _ in range(3):
            start = time.perf_counter()
            run_request(work, flood_doc)
            seconds = min(seconds, time.perf_counter() - start)
        size = (work / "w" / "multiwfn.out").stat().st_size
        print(f"standard output capture: {size / 1e6:.0f} MB in {seconds:.2f} s = {size / 1e6 / seconds:.0f} MB/s "
              "(stored as multiwfn.out; goal >= 1000 MB/s)")


if __name__ == "__main__":
    main()
