#!/usr/bin/env bash
# Sets everything up, builds, and runs every test: the C++ units through CTest and the Python
# surface through pytest.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
# With merged units, as CI builds, in build/unity (QUOR_UNITY=OFF tests a developer's build of
# single units, build/dev); the build itself checks that no two sources of one unit, nor two test
# files of one executable, define the same file-scope name, and the README's include rule.
export QUOR_UNITY="${QUOR_UNITY:-ON}"
source scripts/build_dir.sh
bash scripts/build.sh
ctest --test-dir "$build_dir" --output-on-failure -j "${QUOR_JOBS:-$(nproc)}"
case "$build_dir" in
  /*) export QUOR_BUILD_DIR="$build_dir" ;;
  *) export QUOR_BUILD_DIR="$root/$build_dir" ;;
esac
# Test files run in parallel, one file per worker (module fixtures stay shared within a file).
PYTHONPATH="$QUOR_BUILD_DIR/python" .venv/bin/python -m pytest -q -n "${QUOR_JOBS:-auto}" --dist loadfile tests/python
# The module as `pip install .` builds it, installed into an empty virtual environment.
bash scripts/check_install.sh
