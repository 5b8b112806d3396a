#!/usr/bin/env bash
# Installs everything the build, the tests and the example need, on a Debian 12 machine.
# Idempotent: packages already present are not fetched again, the virtual environment is reused.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

apt_packages=(
  build-essential cmake ninja-build ccache pkg-config git
  python3 python3-dev python3-venv
  libhdf5-dev libnetcdf-dev zlib1g-dev libbz2-dev libeigen3-dev libfftw3-dev nlohmann-json3-dev
  libyaml-cpp-dev libpugixml-dev libcli11-dev libssl-dev libboost-dev libboost-graph-dev libpolyclipping-dev
  librdkit-dev libgtest-dev libgmock-dev libbenchmark-dev
  gromacs packmol psi4 xtb openbabel
  chromium
)

missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  echo "setup: installing Debian packages: ${missing[*]}"
  # Another package manager at work (an unattended upgrade, a second set-up) holds apt's locks for
  # a while: wait for them rather than fail. apt-get waits for the dpkg lock itself; for the
  # package lists' lock, which it does not wait for, `update` is retried here.
  lock_timeout=900
  apt_opts=(-o "DPkg::Lock::Timeout=$lock_timeout")
  waited=0
  until out="$($sudo_cmd apt-get "${apt_opts[@]}" update -qq 2>&1)"; do
    if [ "$waited" -lt "$lock_timeout" ] && grep -q "Could not get lock" <<<"$out"; then
      [ "$waited" -eq 0 ] && echo "setup: waiting for another package manager to release apt's lock"
      sleep 5
      waited=$((waited + 5))
    else
      printf '%s\n' "$out" >&2
      exit 1
    fi
  done
  [ -z "$out" ] || printf '%s\n' "$out"
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get "${apt_opts[@]}" install -y -qq --no-install-recommends "${missing[@]}"
fi

# Project-local virtual environment with the Python build and test dependencies.
py="${PYTHON:-python3}"
if [ ! -x .venv/bin/python ]; then
  "$py" -m venv .venv
fi
req_stamp=.venv/.requirements.sha256
want=$(sha256sum requirements-dev.txt | cut -d' ' -f1)
if [ ! -f "$req_stamp" ] || [ "$(cat "$req_stamp")" != "$want" ]; then
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q -r requirements-dev.txt
  echo "$want" > "$req_stamp"
fi

# Third-party C sources that no registry packages as a library: pinned, checksum-verified source
# distributions from PyPI, unpacked into third_party_src/ (never committed). The build fetches
# them too when they are absent; cmake/QuorThirdParty.cmake holds the pins.
cmake -P cmake/QuorThirdParty.cmake
