#!/usr/bin/env python3
"""Carry the peers' test files that the conformance tables read, under tests/data/FOLDER/.

FOLDER/FILES.txt lists them: its header names the peer, its repository, the commit and the folder of
the repository the paths are under; each line gives a file's git blob id, its size in bytes, its path and
how it is kept here:

    carried          byte for byte, at its path
    gz               gzip-compressed, at its path + ".gz"
    same F/P         the same bytes are carried for another peer, as tests/data/F/P (or P.gz)
    not carried: W   left out, for the reason W (the rows on it read it from the peer's repository)

This script writes every file of the list from the peer's repository at the list's commit, and the
list again with each file's blob id and size. PATHs given are added to the list first, kept as the
rule below says; a path already listed keeps its way, but one not carried, which the rule decides again.

A file added is carried where it is at most LIMIT bytes (20 MB) gzip-compressed: as `gz` where it is
larger than GZ_FROM bytes and gzip makes it a tenth smaller or more, else as it is; larger files are not
carried (the rows on them read them from the peer's repository, or from a registry package that ships
them). A file whose bytes another folder's list carries is `same` that file.

Usage:
    scripts/peer_test_files.py [--gz] FOLDER GIT_FOLDER [PATH...]

    scripts/peer_test_files.py mdtraj /path/to/mdtraj.git 2EQQ.pdb dssp/2EQQ.pdb_0.dssp

GIT_FOLDER is a git folder of the peer's repository (a bare clone will do). With --gz every file added
is kept gzip-compressed (the suites' own test modules, under FOLDER/suite, which the check of the names
files reads).
"""

from __future__ import annotations

import gzip
import hashlib
import os
import subprocess
import sys

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data")
LIMIT = 20 * 1024 * 1024
GZ_FROM = 64 * 1024
HEADER = ("# peer: {peer}\n# repository: {repository}\n# commit: {commit}\n# folder: {folder}\n"
          "# One file a line: its git blob id, its size in bytes, its path under that folder and how it is\n"
          "# kept here (carried; gz: as path.gz; same FOLDER/PATH: carried for another peer; not carried: why).\n")


def blob_id(data: bytes) -> str:
    return hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()


def read_list(folder: str) -> tuple[dict, list[list[str]]]:
    """The header's fields (peer, repository, commit, folder) and the entries [blob, size, path, how]."""
    with open(os.path.join(DATA, folder, "FILES.txt")) as f:
        lines = f.read().splitlines()
    head = dict(line[2:].split(": ", 1) for line in lines[:4])
    entries = [line.split(" ", 3) for line in lines if line and not line.startswith("#")]
    return head, entries


def write_list(folder: str, head: dict, entries: list[list[str]]) -> None:
    with open(os.path.join(DATA, folder, "FILES.txt"), "w") as f:
        f.write(HEADER.format(**head))
        f.writelines(" ".join(e) + "\n" for e in sorted(entries, key=lambda e: e[2]))


def carried_elsewhere(folder: str) -> dict[str, str]:
    """Blob id -> FOLDER/PATH of the files the other folders' lists carry."""
    out = {}
    for other in sorted(os.listdir(DATA)):
        if other != folder and os.path.isfile(os.path.join(DATA, other, "FILES.txt")):
            for blob, _, path, how in read_list(other)[1]:
                if how in ("carried", "gz"):
                    out.setdefault(blob, f"{other}/{path}")
    return out


def kept(target: str, how: str) -> bytes | None:
    """The bytes the copy at `target` kept `how` holds, or None where there is none."""
    name = target + (".gz" if how == "gz" else "")
    if not os.path.isfile(name):
        return None
    with open(name, "rb") as f:
        data = f.read()
    return gzip.decompress(data) if how == "gz" else data


def way_to_keep(data: bytes, gz: bool) -> str:
    packed = len(gzip.compress(data, 9))
    if packed > LIMIT:
        return f"not carried: {packed / 1e6:.1f} MB compressed, too large to carry"
    return "gz" if gz or (len(data) > GZ_FROM and packed <= 0.9 * len(data)) else "carried"


def main(argv: list[str]) -> int:
    gz = "--gz" in argv
    argv = [a for a in argv if a != "--gz"]
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    folder, repo, added = argv[0], argv[1], argv[2:]
    head, entries = read_list(folder)
    ways = {e[2]: e[3] for e in entries}
    elsewhere = carried_elsewhere(folder)
    out = []
    for path in sorted(set(ways) | set(added)):
        data = subprocess.run(["git", "-C", repo, "show", f"{head['commit']}:{head['folder']}{path}"],
                              check=True, capture_output=True).stdout
        blob = blob_id(data)
        how = (ways.get(path) if not ways.get(path, "").startswith("not carried") else None) or (f"same {elsewhere[blob]}" if blob in elsewhere else way_to_keep(data, gz))
        target = os.path.join(DATA, folder, path)
        if how in ("carried", "gz") and kept(target, how) != data:  # a copy that holds the bytes stays
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target + (".gz" if how == "gz" else ""), "wb") as f:
                f.write(gzip.compress(data, 9, mtime=0) if how == "gz" else data)
        out.append([blob, str(len(data)), path, how])
    write_list(folder, head, out)
    print(f"{folder}: {len(out)} files at {head['commit']}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
