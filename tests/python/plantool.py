"""Runs the test-only ``quor_plan_tool`` on one plan and loads its result with numpy.

The tool is found at ``$QUOR_BUILD_DIR/bin/quor_plan_tool`` (conftest.py settles the folder:
``build/dev`` unless ``QUOR_BUILD_DIR`` names another, as scripts/test.sh does); tests that
need it are skipped when it is missing. See the tool's source
(components/quor-engine/tests/tools/plan_tool.cpp) for the request and output layout.
"""

from __future__ import annotations

import json
import subprocess
import tempfile
from pathlib import Path

import numpy as np
import pytest

from trajtool import ToolError
from structtool import build_dir


def tool_path() -> Path:
    return build_dir() / "bin" / "quor_plan_tool"


def ids(indices) -> list[int]:
    return [int(i) for i in np.asarray(indices).ravel()]


def system_of(universe, reference: bool = False) -> dict:
    """The System fields of an MDAnalysis universe: atom count, masses and, when asked, the
    current frame's positions as reference coordinates."""
    out = {"n_atoms": int(universe.atoms.n_atoms), "masses": [float(m) for m in universe.atoms.masses]}
    if reference:
        out["reference"] = universe.atoms.positions.astype(float).tolist()
    return out


def run_plan(fmt: str, path, plan: str, args: dict, system: dict, *, chunk: int | None = None,
             frames=None, write: dict | None = None):
    """Runs `plan` and returns a float32 array: (n,) for a Series, (rows, cols) for a Matrix, the pair
    (time, data (rows, cols)) for a TimeSeries, a dict of the series and constants for a Dielectric
    result, or a dict with coords (frames, atoms, 3), box and time_ps for a Trajectory."""
    tool = tool_path()
    if not tool.exists():
        pytest.skip(f"quor_plan_tool not built ({tool})")
    req = {"format": fmt, "path": str(path), "plan": plan, "args": args, **system}
    if chunk is not None:
        req["chunk"] = chunk
    if frames is not None:
        req["frames"] = [int(f) for f in frames]
    if write is not None:
        req["write"] = {k: str(v) for k, v in write.items()}
    with tempfile.TemporaryDirectory() as tmp:
        req_path = Path(tmp) / "req.json"
        req_path.write_text(json.dumps(req))
        out = Path(tmp) / "out"
        proc = subprocess.run([str(tool), str(req_path), str(out)], capture_output=True, text=True)
        if proc.returncode != 0:
            raise ToolError(proc.returncode, proc.stderr.strip())
        meta = json.loads(out.with_suffix(".json").read_text())
        values = np.fromfile(out.with_suffix(".bin"), dtype="<f4")
    if meta["kind"] == "Series":
        return values
    if meta["kind"] == "Matrix":
        return values.reshape(meta["rows"], meta["cols"])
    if meta["kind"] == "TimeSeries":
        return np.asarray(meta["time"], dtype=np.float32), values.reshape(meta["rows"], meta["cols"])
    if meta["kind"] == "Dielectric":
        return {k: (np.asarray(v, dtype=np.float32) if isinstance(v, list) else v)
                for k, v in meta.items() if k != "kind"}
    if meta["kind"] in ("LipidMatrix", "DensityMap", "Surface"):
        meta["values"] = values.reshape(meta["rows"], meta["cols"])
        return meta
    if meta["kind"] in ("LipidFlipFlop", "Potential"):
        return meta
    meta["coords"] = values.reshape(meta["n_frames"], meta["n_atoms"], 3)
    return meta
