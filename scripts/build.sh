#!/usr/bin/env bash
# Configures and builds the libraries, the C++ tests and the Python module into build/dev.
# Extra arguments are passed to the CMake configure step (e.g. -DQUOR_BUILD_BENCH=ON).
# Every source compiles alone unless QUOR_UNITY=ON is set (merged units, as CI builds them; the
# build then checks the units' names).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build_dir="${QUOR_BUILD_DIR:-build/dev}"
cmake -S . -B "$build_dir" -G Ninja \
  -DCMAKE_BUILD_TYPE="${QUOR_BUILD_TYPE:-Release}" \
  -DQUOR_BUILD_TESTS=ON \
  -DQUOR_UNITY="${QUOR_UNITY:-OFF}" \
  -DPython_EXECUTABLE="$root/.venv/bin/python" \
  "$@"
cmake --build "$build_dir" -j "${QUOR_JOBS:-$(nproc)}"
