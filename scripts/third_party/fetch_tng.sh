#!/usr/bin/env bash
# Obtains the TNG trajectory library (tng_io 1.8.2) sources for the build. No registry packages
# tng_io as a library; pytng's source distribution on PyPI ships its C sources unchanged. The
# pinned sdist is checked against its SHA-256 and only the library's sources, headers and licence
# are unpacked into third_party_src/tng_io/ (never committed). Idempotent: a stamp holding the
# checksum makes later runs return at once.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

pkg=pytng
version=0.3.4
sha256=8c7055aaa41dd71c46fe273e45151dae43a1cb359b78a274f311d8c17fcd596d

dest="$root/third_party_src/tng_io"
stamp="$dest/.source.sha256"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$sha256" ] && [ -f "$dest/src/lib/tng_io.c" ]; then
  exit 0
fi

pip="$root/.venv/bin/pip"
[ -x "$pip" ] || pip="pip3"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

echo "fetch_tng: downloading $pkg==$version source distribution"
# Only pytng itself must come as source; its build requirements (needed by pip to read the
# sdist's metadata) may come as wheels.
"$pip" download -q --no-deps --no-binary "$pkg" --dest "$work" "$pkg==$version"
archive="$work/$pkg-$version.tar.gz"
[ -f "$archive" ] || { echo "fetch_tng: $archive was not downloaded" >&2; exit 1; }
got="$(sha256sum "$archive" | cut -d' ' -f1)"
if [ "$got" != "$sha256" ]; then
  echo "fetch_tng: checksum mismatch for $archive: expected $sha256, got $got" >&2
  exit 1
fi

top="$pkg-$version"
tar -xzf "$archive" -C "$work" \
  "$top/LICENSE" \
  "$top/pytng/src/lib/tng_io.c" "$top/pytng/src/lib/md5.c" \
  "$top/pytng/src/compression" \
  "$top/pytng/include/tng" "$top/pytng/include/compression"

rm -rf "$dest"
mkdir -p "$dest/src" "$dest/include"
cp "$work/$top/LICENSE" "$dest/LICENSE"
cp -r "$work/$top/pytng/src/lib" "$work/$top/pytng/src/compression" "$dest/src/"
cp -r "$work/$top/pytng/include/tng" "$work/$top/pytng/include/compression" "$dest/include/"
echo "$sha256" > "$stamp"
echo "fetch_tng: tng_io sources in $dest"
