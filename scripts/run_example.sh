#!/usr/bin/env bash
# Sets everything up, builds the module and runs the quick-start analysis on bundled data.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
bash scripts/build.sh > build-example.log 2>&1 || { tail -50 build-example.log; exit 1; }
build_dir="${QUOR_BUILD_DIR:-build/dev}"
PYTHONPATH="$root/$build_dir/python" .venv/bin/python examples/quickstart.py "$@"
