#!/usr/bin/env python3
"""Write tests/data/cpptraj/test_names.txt: the list of cpptraj's regression tests (its test/Test_*
folders) at one commit, which the cpptraj conformance table closes over.

Usage: scripts/cpptraj_suite_files.py REPO [COMMIT]

REPO is a git folder of github.com/Amber-MD/cpptraj (a bare clone will do); COMMIT defaults to its HEAD.
The suite's files the table reads are carried as tests/data/cpptraj/FILES.txt lists them, written by
scripts/peer_test_files.py.
"""

from __future__ import annotations

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "tests", "data", "cpptraj")


def git(repo, *args) -> bytes:
    return subprocess.run(["git", "-C", repo, *args], check=True, capture_output=True).stdout


def main(argv) -> int:
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    repo = argv[1]
    commit = git(repo, "rev-parse", argv[2] if len(argv) > 2 else "HEAD").decode().strip()
    os.makedirs(OUT, exist_ok=True)
    folders = sorted(line.split("/", 1)[1] for line in git(repo, "ls-tree", "--name-only", commit, "test/")
                     .decode().splitlines() if line.startswith("test/Test_"))
    with open(os.path.join(OUT, "test_names.txt"), "w") as f:
        f.write(f"# test folders of cpptraj at commit {commit} (test/Test_*, each run by its RunTest.sh), "
                "one a line\n")
        f.writelines(name + "\n" for name in folders)
    print(f"{len(folders)} test folders at {commit}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
