#!/usr/bin/env python3
"""Output inspection of real Psi4 and xTB outputs against cclib reading the same files.

Debian's psi4 (water, HF/STO-3G) and xtb (water, GFN2) run once each; their outputs are repeated
until the file reaches the requested size (default 50 MB). Our parsers run through `vorn-qm
inspect-output` in process (standard output sent to /dev/null); cclib reads the same file with
`cclib.io.ccread`. Both read the whole file; the figure is MB/s and the ratio ours/cclib.

Run from the repository root after building:

    QUOR_BUILD_DIR=build/dev PYTHONPATH=build/dev/python .venv/bin/python bench/qm_output_parsers_vs_cclib.py [--mb 50]
"""

from __future__ import annotations

import argparse
import os
import subprocess
import tempfile
import time
from pathlib import Path

import cclib
import quor_py

WATER = [("O", 0.0, 0.0, 0.1173), ("H", 0.0, 0.7572, -0.4692), ("H", 0.0, -0.7572, -0.4692)]


def psi4_output(work: Path) -> str:
    atoms = "\n".join(f"{e} {x} {y} {z}" for e, x, y, z in WATER)
    (work / "water.in").write_text(f"molecule {{\n0 1\n{atoms}\n}}\nset basis sto-3g\nenergy('scf')\n")
    subprocess.run(["psi4", "-i", "water.in", "-o", "water.out", "-n", "1"], cwd=work, check=True, capture_output=True)
    # cclib cannot read the version of Debian's build from the "Git: Rev" line.
    return "".join(line for line in (work / "water.out").read_text().splitlines(True) if not line.strip().startswith("Git: Rev"))


def xtb_output(work: Path) -> str:
    atoms = "\n".join(f"{e} {x} {y} {z}" for e, x, y, z in WATER)
    (work / "water.xyz").write_text(f"3\nwater\n{atoms}\n")
    run = subprocess.run(["xtb", "water.xyz"], cwd=work, check=True, capture_output=True, text=True)
    return run.stdout + run.stderr


def repeated(text: str, size: int, path: Path) -> Path:
    copies = max(1, size // len(text.encode()))
    path.write_text(text * copies)
    return path


def ours(path: Path, engine: str) -> float:
    saved = os.dup(1)
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    try:
        start = time.perf_counter()
        status = quor_py.qm_cli(["vorn-qm", "inspect-output", str(path), "--engine", engine])
        elapsed = time.perf_counter() - start
    finally:
        os.dup2(saved, 1)
        os.close(saved)
        os.close(null)
    assert status == 0
    return elapsed


def peer(path: Path) -> float:
    start = time.perf_counter()
    data = cclib.io.ccread(str(path))
    elapsed = time.perf_counter() - start
    assert data is not None
    return elapsed


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--mb", type=float, default=50.0)
    args = parser.parse_args()
    size = int(args.mb * 1024 * 1024)
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        for engine, make in (("psi4", psi4_output), ("xtb", xtb_output)):
            path = repeated(make(work), size, work / f"{engine}_repeated.out")
            mb = path.stat().st_size / (1024 * 1024)
            t_ours = min(ours(path, engine) for _ in range(3))
            t_peer = peer(path)
            print(f"{engine}: {mb:.1f} MB  ours {mb / t_ours:8.1f} MB/s ({t_ours:.3f} s)  cclib {mb / t_peer:6.2f} MB/s "
                  f"({t_peer:.1f} s)  ratio {t_peer / t_ours:.0f}x")


if __name__ == "__main__":
    main()
