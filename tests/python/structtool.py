"""Helpers for the structure peer-comparison tests: runs the test-only command-line tool
`vorn_structure_tool` (built with the C++ tests) and locates the MDAnalysisTests data files."""

import json
import os
import shutil
import subprocess
import warnings
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def build_dir() -> Path:
    """The build the tests run against (conftest.py settles it)."""
    return Path(os.environ["QUOR_BUILD_DIR"])


TOOL = build_dir() / "bin" / "vorn_structure_tool"

requires_tool = pytest.mark.skipif(not TOOL.exists(), reason=f"{TOOL} not built")


def run_raw(*args, check_exit=None) -> subprocess.CompletedProcess:
    """Runs the tool with the given arguments (converted to text)."""
    if not TOOL.exists():
        pytest.skip(f"{TOOL} not built")
    proc = subprocess.run([str(TOOL), *map(str, args)], capture_output=True, text=True)
    if check_exit is not None:
        assert proc.returncode == check_exit, proc.stdout + proc.stderr
    return proc


def run(*args):
    """Runs a subcommand that must succeed and returns its JSON output."""
    proc = run_raw(*args)
    assert proc.returncode == 0, f"{args}: {proc.stdout}{proc.stderr}"
    return json.loads(proc.stdout)


def run_error(*args) -> dict:
    """Runs a subcommand that must fail with a structure error; returns {kind, message, text}."""
    proc = run_raw(*args)
    assert proc.returncode == 1, f"{args}: expected failure, got {proc.returncode}: {proc.stdout}{proc.stderr}"
    return json.loads(proc.stdout)["error"]


def mda_data_dir() -> Path:
    try:
        import MDAnalysisTests.datafiles  # noqa: F401
    except ImportError:
        pytest.skip("MDAnalysisTests not installed")
    import MDAnalysisTests

    return Path(MDAnalysisTests.__file__).parent / "data"


def mda_file(name: str) -> Path:
    path = mda_data_dir() / name
    if not path.exists():
        pytest.skip(f"MDAnalysisTests file {name} missing")
    return path


GMX = shutil.which("gmx")


def gmx(cwd, *args, stdin=None):
    """Runs one GROMACS tool quietly in `cwd`; the test fails with its output when it fails."""
    proc = subprocess.run([GMX, "-quiet", *map(str, args)], cwd=cwd, input=stdin, capture_output=True, text=True)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def universe(*paths, **kwargs):
    """An MDAnalysis universe, read without its warnings about guessed attributes."""
    import MDAnalysis as mda

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return mda.Universe(*map(str, paths), **kwargs)
