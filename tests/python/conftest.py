"""Set-up every Python test shares: where the build is, the fixtures several files use, and which
skips a conformance table may make.

The build the tests run against is $QUOR_BUILD_DIR, or build/dev under the source tree (a
relative path counts from the source tree). It is written back into the environment as an
absolute path, so that the helpers (structtool.build_dir) and the processes the tests start see
the same folder, and its python/ folder (the module and the test-only hooks) goes first on the
import path, so that the tests import the built module with or without PYTHONPATH; the Python
processes the tests start take it from module_env().
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

_build = Path(os.environ.get("QUOR_BUILD_DIR", "build/dev"))
_build = _build if _build.is_absolute() else ROOT / _build
os.environ["QUOR_BUILD_DIR"] = str(_build)
MODULE_DIR = _build / "python"
if str(MODULE_DIR) not in sys.path:
    sys.path.insert(0, str(MODULE_DIR))


def module_env(**extra: str) -> dict[str, str]:
    """This process's environment, with `extra` set, for a Python process a test starts (an
    interpreter, mypy) that imports the built module: PYTHONPATH starts with the build's python/
    folder, as this process's import path does."""
    env = dict(os.environ, **extra)
    env["PYTHONPATH"] = os.pathsep.join([str(MODULE_DIR)] + [p for p in [env.get("PYTHONPATH")] if p])
    return env


def shim_source() -> Path | None:
    """The source of a preload library that makes GROMACS's mdrun run on these machines' CPUs (its
    rdtscp calls): $QUOR_GMX_SHIM (a relative path counts from the source tree), else
    tools/gmx-mdrun/rdtscp_shim.cpp in the folder `shared` beside the source tree or beside a
    folder around it (../shared for a checkout that sits beside it, ../../shared for one a folder
    further down). The tests that run mdrun skip without it."""
    named = os.environ.get("QUOR_GMX_SHIM")
    if named:
        path = Path(named)
        return path if path.is_absolute() else ROOT / path
    for folder in ROOT.parents:
        path = folder / "shared" / "tools" / "gmx-mdrun" / "rdtscp_shim.cpp"
        if path.is_file():
            return path
    return None


SHIM_SOURCE = shim_source()


@pytest.fixture(scope="session")
def shim(tmp_path_factory):
    """The rdtscp shim, compiled once per test worker; LD_PRELOAD it into mdrun."""
    if shutil.which("gmx") is None or SHIM_SOURCE is None or not SHIM_SOURCE.exists() or shutil.which("g++") is None:
        pytest.skip("GROMACS, g++ or the rdtscp shim's source (QUOR_GMX_SHIM names it) not available")
    path = tmp_path_factory.mktemp("shim") / "rdtscp_shim.so"
    subprocess.run(["g++", "-O2", "-shared", "-fPIC", "-o", str(path), str(SHIM_SOURCE), "-ldl"], check=True)
    return path


# A conformance test holds on every machine the suite runs on: in the tables of the peers' suites
# (test_conformance_*.py) a skip fails the test unless its reason holds everywhere, as a placeholder of
# a table without found faults or exclusions does, and a row on a peer's file that the table's list of
# carried files leaves out, saying why (conformance.py). A row that skips for a file or a folder this
# machine lacks fails, so that no row quietly depends on one.


def row_skip_failure(path: str, reason: str) -> str | None:
    """Why a skip, for `reason`, of a test of the file `path` fails it, or None where the skip stands."""
    name = os.path.basename(path)
    if not name.startswith("test_conformance_"):
        return None
    import conformance
    if reason in (conformance.NO_FAULT, conformance.NO_EXCLUSION) or conformance.NOT_CARRIED in reason:
        return None
    return f"a conformance test skipped for a reason that does not hold on every machine: {reason}"


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    report = (yield).get_result()
    if report.skipped and not hasattr(report, "wasxfail") and isinstance(report.longrepr, tuple):
        why = row_skip_failure(str(item.path), report.longrepr[2].removeprefix("Skipped: "))
        if why:
            report.outcome = "failed"
            report.longrepr = why
