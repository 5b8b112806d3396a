"""Helpers for the bonded-parameter fitting peer tests: runs the test-only tool `vorn_cg_fit_tool`
(built with the C++ tests), which reads one JSON request on standard input."""

import json
import subprocess

import pytest

from structtool import build_dir

TOOL = build_dir() / "bin" / "vorn_cg_fit_tool"


def call(command: str, **fields):
    if not TOOL.exists():
        pytest.skip(f"{TOOL} not built")
    proc = subprocess.run([str(TOOL)], input=json.dumps({"command": command, **fields}), capture_output=True, text=True)
    assert proc.returncode == 0, f"{command}: {proc.stdout}{proc.stderr}"
    return json.loads(proc.stdout)
