"""Set-up every Python test shares: where the build is, and the fixtures several files use.

The build the tests run against is $QUOR_BUILD_DIR, or build/dev under the source tree (a
relative path counts from the source tree). It is written back into the environment as an
absolute path, so that the helpers (structtool.build_dir) and the processes the tests start see
the same folder, and its python/ folder (the module and the test-only hooks) goes first on the
import path, so that the tests import the built module with or without PYTHONPATH.
"""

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
if str(_build / "python") not in sys.path:
    sys.path.insert(0, str(_build / "python"))

# A preload library that makes GROMACS's mdrun run on this machine's CPUs (its rdtscp calls); the
# tests that run mdrun skip without it.
SHIM_SOURCE = Path("/work/shared/tools/gmx-mdrun/rdtscp_shim.cpp")


@pytest.fixture(scope="session")
def shim(tmp_path_factory):
    """The rdtscp shim, compiled once per test worker; LD_PRELOAD it into mdrun."""
    if shutil.which("gmx") is None or not SHIM_SOURCE.exists() or shutil.which("g++") is None:
        pytest.skip("GROMACS, the rdtscp shim source or g++ not available")
    path = tmp_path_factory.mktemp("shim") / "rdtscp_shim.so"
    subprocess.run(["g++", "-O2", "-shared", "-fPIC", "-o", str(path), str(SHIM_SOURCE), "-ldl"], check=True)
    return path
