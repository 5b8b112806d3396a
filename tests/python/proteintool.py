"""Runs the test-only ``quor_protein_tool`` on one protein plan and loads its result with numpy.

The tool is found at ``$QUOR_BUILD_DIR/bin/quor_protein_tool`` (default ``build/dev``); tests that
need it are skipped when it is missing. See the tool's source
(components/quor-engine/tests/tools/protein_tool.cpp) for the request and output layout.
"""

from __future__ import annotations

import json
import subprocess
import tempfile
from pathlib import Path

import numpy as np
import pytest

from structtool import build_dir

ROOT = Path(__file__).resolve().parents[2]

# Engine class codes 0-7 as DSSP letters (" " for no class).
DSSP_LETTERS = np.array(list(" HBEGITS"))


def tool_path() -> Path:
    return build_dir() / "bin" / "quor_protein_tool"


def topology_of(atoms) -> dict:
    """Names, residue names, residue numbers and chains of an MDAnalysis AtomGroup."""
    chains = atoms.chainIDs if hasattr(atoms, "chainIDs") else atoms.segids
    return {
        "names": [str(x) for x in atoms.names],
        "resnames": [str(x) for x in atoms.resnames],
        "resids": [int(x) for x in atoms.resids],
        "chains": [str(x) for x in chains],
    }


def request(fmt: str, path, plan: str, args: dict, topology: dict, *, chunk: int | None = None,
            device: str | None = None) -> dict:
    req = {"format": fmt, "path": str(path), "plan": plan, "args": args, **topology}
    if chunk is not None:
        req["chunk"] = chunk
    if device is not None:
        req["device"] = device
    return req


def run_tool(req: dict, *extra: str):
    tool = tool_path()
    if not tool.exists():
        pytest.skip(f"quor_protein_tool not built ({tool})")
    with tempfile.TemporaryDirectory() as tmp:
        req_path = Path(tmp) / "req.json"
        req_path.write_text(json.dumps(req))
        out = Path(tmp) / "out"
        proc = subprocess.run([str(tool), str(req_path), *(extra or (str(out),))], capture_output=True, text=True)
        if proc.returncode != 0:
            raise RuntimeError(proc.stderr.strip())
        if extra:
            return json.loads(proc.stdout)
        meta = json.loads(out.with_suffix(".json").read_text())
        if "fields" in meta:
            fields = {k: np.array([np.nan if v is None else v for v in vs], dtype=float)
                      for k, vs in meta["fields"].items()}
            return meta, fields
        values = np.fromfile(out.with_suffix(".bin"), dtype="<f4").reshape(meta["rows"], meta["cols"])
    return meta, values


def run_plan(fmt: str, path, plan: str, args: dict, topology: dict, **kw):
    """(meta, values): meta holds "labels" and, for time series, "time"; values is rows x cols."""
    return run_tool(request(fmt, path, plan, args, topology, **kw))
