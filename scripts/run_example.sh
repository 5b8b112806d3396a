#!/usr/bin/env bash
# Sets everything up, builds, and runs the quick-start example on the bundled structure:
# atom selections and a minimum-image distance. Pass another PDB file to use your own.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
build_dir="${QUOR_BUILD_DIR:-build/dev}"
mkdir -p "$build_dir"
bash scripts/build.sh > "$build_dir/example-build.log" 2>&1 || { tail -50 "$build_dir/example-build.log"; exit 1; }
"$build_dir/bin/quor_quickstart" "$@"
