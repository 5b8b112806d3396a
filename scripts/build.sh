#!/usr/bin/env bash
# Configures and builds the libraries, the C++ tests and the Python module.
# Extra arguments are passed to the CMake configure step (e.g. -DQUOR_BUILD_BENCH=ON).
# Every source compiles alone, into build/dev, unless QUOR_UNITY=ON is set: merged units, as CI
# builds them, into build/unity. QUOR_BUILD_DIR names another folder (scripts/build_dir.sh).
# Either way the build checks its units' names (as they are merged, or would be) and the README's
# include rule.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
source scripts/build_dir.sh
for arg in "$@"; do
  case "$arg" in
    -DQUOR_UNITY=* | -DQUOR_UNITY:*)
      echo "build.sh: set QUOR_UNITY in the environment rather than $arg: it also picks the build folder" >&2
      exit 2 ;;
  esac
done
cmake -S . -B "$build_dir" -G Ninja \
  -DCMAKE_BUILD_TYPE="${QUOR_BUILD_TYPE:-Release}" \
  -DQUOR_BUILD_TESTS=ON \
  -DQUOR_UNITY="${QUOR_UNITY:-OFF}" \
  -DPython_EXECUTABLE="$root/.venv/bin/python" \
  "$@"
cmake --build "$build_dir" -j "${QUOR_JOBS:-$(nproc)}"
