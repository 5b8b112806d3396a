#!/usr/bin/env bash
# Configures and builds the libraries, the C++ tests and the Python module into build/dev.
# Extra arguments are passed to the CMake configure step (e.g. -DQUOR_BUILD_BENCH=ON).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build_dir="${QUOR_BUILD_DIR:-build/dev}"
cmake -S . -B "$build_dir" -G Ninja \
  -DCMAKE_BUILD_TYPE="${QUOR_BUILD_TYPE:-Release}" \
  -DQUOR_BUILD_TESTS=ON \
  -DPython_EXECUTABLE="$root/.venv/bin/python" \
  "$@"
cmake --build "$build_dir" -j "${QUOR_JOBS:-$(nproc)}"
