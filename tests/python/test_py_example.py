"""The quick-start analysis of the README runs on the MDAnalysisTests adenylate kinase files."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest

from conftest import module_env

ROOT = Path(__file__).resolve().parents[2]


def test_quick_start_analysis_runs():
    pytest.importorskip("MDAnalysisTests")
    proc = subprocess.run([sys.executable, str(ROOT / "examples" / "analysis.py")], capture_output=True, text=True,
                          env=module_env(), timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert "adk_gbis_tmd-fast1_NAMD.dcd (dcd): 100 frames" in proc.stdout
    assert "214 C-alpha atoms" in proc.stdout
    rows = [line.split() for line in proc.stdout.splitlines() if line.strip().split(" ")[0].isdigit()]
    assert len(rows) == 100 and all(len(r) == 4 for r in rows)
    # Frame, time (DCD frames carry none), C-alpha RMSD from frame 0 and protein radius of gyration,
    # in ångström: the structure moves away from the first frame steadily.
    assert rows[0][1] == "-" and rows[0][2] == "0.000"
    rmsd = [float(r[2]) for r in rows]
    assert all(b > a for a, b in zip(rmsd, rmsd[1:])) and 5.0 < rmsd[-1] < 10.0
    assert all(15.0 < float(r[3]) < 25.0 for r in rows)
    # The variance along the first three principal components, largest first.
    pca = next(line for line in proc.stdout.splitlines() if line.startswith("first principal components"))
    variance = [float(v) for v in pca.split(":")[1].split()]
    assert len(variance) == 3 and variance[0] >= variance[1] >= variance[2] > 0
