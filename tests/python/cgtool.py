"""Helpers for the coarse-grained foundation peer tests: runs the test-only command-line tool
`vorn_cg_tool` (built with the C++ tests)."""

import json
import subprocess

import pytest

from structtool import build_dir

TOOL = build_dir() / "bin" / "vorn_cg_tool"


def run_raw(*args) -> subprocess.CompletedProcess:
    if not TOOL.exists():
        pytest.skip(f"{TOOL} not built")
    return subprocess.run([str(TOOL), *map(str, args)], capture_output=True, text=True)


def run(*args):
    """Runs a command that must succeed; returns its JSON output."""
    proc = run_raw(*args)
    assert proc.returncode == 0, f"{args}: {proc.stdout}{proc.stderr}"
    return json.loads(proc.stdout)


def error(*args) -> str:
    """Runs a command that must fail; returns its error message."""
    proc = run_raw(*args)
    assert proc.returncode == 1, f"{args}: expected failure: {proc.stdout}{proc.stderr}"
    return json.loads(proc.stdout)["error"]
