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
mkdir -p build
step() { echo "run_example: $*"; }
# Runs a quiet step with its output in a log, shown only when the step fails.
logged() {
  local log="$1"; shift
  "$@" > "$log" 2>&1 || { tail -50 "$log"; echo "run_example: failed; the whole output is in $log" >&2; exit 1; }
}

step "setup: Debian packages, .venv and third-party sources (log: build/example-setup.log)"
logged build/example-setup.log bash scripts/setup.sh

# Installing the module into .venv reuses its build directory, so an unchanged tree installs in
# seconds. The output goes to the log; the configure and build steps are announced as they begin.
install_log=build/example-install.log
export CMAKE_BUILD_PARALLEL_LEVEL="${QUOR_JOBS:-$(nproc)}"
announce() {
  local line
  while IFS= read -r line; do
    printf '%s\n' "$line" >> "$install_log"
    case "$line" in
      *"*** Configuring CMake"*) step "configure: CMake (log: $install_log)" ;;
      *"*** Building project"*)
        step "build: the quor_py module, several minutes the first time (log: $install_log)" ;;
    esac
  done
}
: > "$install_log"
.venv/bin/python -m pip install -v --no-build-isolation . 2>&1 | announce \
  || { tail -50 "$install_log"; echo "run_example: failed; the whole output is in $install_log" >&2; exit 1; }

step "run: examples/analysis.py"
cd examples
../.venv/bin/python analysis.py "${args[@]}"
