"""Helpers for the peptide builder and topology graph peer tests: runs the test-only command-line
tool `vorn_pep_tool` (built with the C++ tests)."""

import json
import subprocess

import pytest

from structtool import build_dir

TOOL = build_dir() / "bin" / "vorn_pep_tool"


def run_raw(*args) -> subprocess.CompletedProcess:
    if not TOOL.exists():
        pytest.skip(f"{TOOL} not built")
    return subprocess.run([str(TOOL), *map(str, args)], capture_output=True, text=True)


def run(*args) -> str:
    """Runs a command that must succeed; returns its standard output."""
    proc = run_raw(*args)
    assert proc.returncode == 0, f"{args}: {proc.stdout}{proc.stderr}"
    return proc.stdout


def error(*args) -> dict:
    """Runs a command that must fail; returns its error document."""
    proc = run_raw(*args)
    assert proc.returncode == 1, f"{args}: expected failure: {proc.stdout}{proc.stderr}"
    return json.loads(proc.stdout)


def build(path, *args) -> str:
    """Builds a peptide with the given builder arguments and writes it to `path`."""
    run("build", *args, "--output", path)
    return str(path)
