#!/usr/bin/env bash
# Sets everything up, builds and installs the Python module into .venv, and runs the quick-start
# analysis (examples/analysis.py) on the adenylate kinase files of the MDAnalysisTests data set.
# Pass a topology and a trajectory file to analyse your own.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# Files given on the command line are taken relative to where the script was called from.
args=()
for file in "$@"; do args+=("$(realpath -m -- "$file")"); done
cd "$root"
bash scripts/setup.sh
mkdir -p build
# The install reuses its build directory, so an unchanged tree installs in seconds.
export CMAKE_BUILD_PARALLEL_LEVEL="${QUOR_JOBS:-$(nproc)}"
.venv/bin/python -m pip install -q --no-build-isolation . > build/example-install.log 2>&1 \
  || { tail -50 build/example-install.log; exit 1; }
cd examples
../.venv/bin/python analysis.py "${args[@]}"
