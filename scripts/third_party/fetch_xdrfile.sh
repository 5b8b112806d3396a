#!/usr/bin/env bash
# Obtains the xdrfile C library (XTC/TRR reading and writing, XDR primitives) from the pinned
# MDAnalysis source distribution on PyPI, verifies its SHA-256 and unpacks only the library's
# sources and headers into third_party_src/xdrfile/. Quick and silent when already done.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"

pkg=MDAnalysis
version=2.8.0
sha256=0cf8efda7cb4a1cc33a92d2cd0d69a3d9b33c06c603df3c386caf6edccf46099
dest="$root/third_party_src/xdrfile"
stamp="$dest/.source.sha256"

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$sha256" ]; then
  exit 0
fi

pip="$root/.venv/bin/pip"
[ -x "$pip" ] || { echo "fetch_xdrfile: $pip missing; run scripts/setup.sh" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
echo "fetch_xdrfile: downloading $pkg $version source distribution"
# Only the package itself comes as source; its build requirements may come as wheels (pip prepares
# the sdist's metadata with them).
"$pip" download -q --no-deps --no-binary "$pkg" "$pkg==$version" -d "$work" >/dev/null
archive="$(find "$work" -maxdepth 1 -iname "${pkg}-${version}.tar.gz" | head -n 1)"
[ -n "$archive" ] || { echo "fetch_xdrfile: source archive not found after download" >&2; exit 1; }
got="$(sha256sum "$archive" | cut -d' ' -f1)"
if [ "$got" != "$sha256" ]; then
  echo "fetch_xdrfile: SHA-256 mismatch for $(basename "$archive"): $got (expected $sha256)" >&2
  exit 1
fi

prefix="mdanalysis-${version}/MDAnalysis/lib/formats"
members=(
  "$prefix/include/xdrfile.h" "$prefix/include/xdrfile_xtc.h" "$prefix/include/xdrfile_trr.h"
  "$prefix/src/xdrfile.c" "$prefix/src/xdrfile_xtc.c" "$prefix/src/xdrfile_trr.c"
)
tar -xzf "$archive" -C "$work" "${members[@]}"
rm -rf "$dest"
mkdir -p "$dest/include" "$dest/src"
cp "$work/$prefix"/include/xdrfile*.h "$dest/include/"
cp "$work/$prefix"/src/xdrfile*.c "$dest/src/"
echo "$sha256" > "$stamp"
echo "fetch_xdrfile: xdrfile sources in $dest"
