#!/usr/bin/env bash
# Sets everything up, builds, and runs every test: the C++ units through CTest and the Python
# surface through pytest.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
# With merged units, as CI builds (QUOR_UNITY=OFF reuses a developer's build of single units); the
# build itself checks that no two sources of one unit, nor two test files of one executable,
# define the same file-scope name.
QUOR_UNITY="${QUOR_UNITY:-ON}" bash scripts/build.sh
build_dir="${QUOR_BUILD_DIR:-build/dev}"
ctest --test-dir "$build_dir" --output-on-failure -j "${QUOR_JOBS:-$(nproc)}"
export QUOR_BUILD_DIR="$root/$build_dir"
# Test files run in parallel, one file per worker (module fixtures stay shared within a file).
PYTHONPATH="$root/$build_dir/python" .venv/bin/python -m pytest -q -n "${QUOR_JOBS:-auto}" --dist loadfile tests/python
# The module as `pip install .` builds it, installed into an empty virtual environment.
bash scripts/check_install.sh
