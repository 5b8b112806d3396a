"""The peers' test files the conformance tables read are carried here, each the peer's own.

Every list of carried files (tests/data/<peer>/FILES.txt, and <peer>/suite/FILES.txt of a suite's own
test modules) names each copy by the git blob id of the peer's file at the list's commit: every copy
holds those bytes, every file of the folder is a copy the list names, a file left out says why, the
peer's licence is beside them, and where $QUOR_PEER_REPOS gives the peer's repository the list is the
repository's own. A row on a file that neither the list nor a repository gives fails, and so does a
conformance test that skips for a reason that does not hold on every machine.
"""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import pytest

import conformance
from conftest import row_skip_failure

OWN_FILES = {"README.md", "LICENSE", "FILES.txt", "test_names.txt"}
LISTS = sorted(os.path.relpath(root, conformance.DATA) for root, _, files in os.walk(conformance.DATA)
               if "FILES.txt" in files)
MDTRAJ, MDTRAJ_COMMIT = "mdtraj/mdtraj", conformance.carried_list("mdtraj")[0]["commit"]


def test_every_table_that_reads_peer_files_has_a_list():
    assert {"mdtraj", "parmed", "cpptraj", "mdtraj/suite", "parmed/suite", "lipyphilic/suite"} <= set(LISTS)
    assert set(conformance.CARRIED.values()) <= set(LISTS)


@pytest.mark.parametrize("folder", LISTS)
def test_every_carried_copy_is_the_peers_file_its_list_names(folder):
    head, entries = conformance.carried_list(folder)
    base = os.path.join(conformance.DATA, folder)
    kept = set()
    for path, (blob, size, how) in entries.items():
        if how.startswith("not carried: "):
            assert "too large to carry" in how, (path, how)
            continue
        data = conformance.carried_bytes(folder, path)
        assert data is not None, f"{folder}: {path} is not where the list says ({how})"
        assert (conformance.script("peer_test_files").blob_id(data), len(data)) == (blob, size), path
        copy = conformance.kept_copy(folder, path)[0]
        if os.path.dirname(os.path.abspath(copy)).startswith(os.path.abspath(base)):
            kept.add(os.path.relpath(copy, base))
    present = set()
    for root, dirs, files in os.walk(base):
        dirs[:] = [d for d in dirs if not os.path.isfile(os.path.join(root, d, "FILES.txt"))]
        present |= {os.path.relpath(os.path.join(root, f), base) for f in files}
    assert present - OWN_FILES == kept
    assert os.path.isfile(os.path.join(conformance.DATA, folder.split("/")[0], "LICENSE"))
    assert os.path.isfile(os.path.join(conformance.DATA, folder.split("/")[0], "README.md"))
    repo = conformance.peer_repository(head["repository"].removeprefix("github.com/"))
    if repo is not None:
        listed = subprocess.run(["git", "-C", repo, "ls-tree", "-r", "-l", head["commit"], "--",
                                 *(head["folder"] + p for p in entries)], capture_output=True, text=True, check=True)
        theirs = {line.split("\t")[1][len(head["folder"]):]: (line.split()[2], int(line.split()[3]))
                  for line in listed.stdout.splitlines()}
        assert theirs == {p: (blob, size) for p, (blob, size, _) in entries.items()}


LEFT_OUT = ("0" * 40, 31457280, "not carried: 30.0 MB compressed, too large to carry")


def leave_out(monkeypatch):
    """MDTraj's list as it would be with a file over the size limit, `huge.nc`, left out."""
    head, entries = conformance.carried_list("mdtraj")
    monkeypatch.setitem(conformance._lists, "mdtraj", (head, {**entries, "huge.nc": LEFT_OUT}))


def test_every_file_the_rows_read_is_carried():
    # Rows on a file left out would skip on a clean clone: no list leaves one out.
    for folder in LISTS:
        left = [p for p, (_, _, how) in conformance.carried_list(folder)[1].items() if how.startswith("not carried")]
        assert left == [], (folder, left)


def test_a_row_on_a_file_neither_carried_nor_in_a_repository_fails(tmp_path, monkeypatch):
    monkeypatch.delenv(conformance.PEER_REPOS, raising=False)
    # A carried file is written as the peer's bytes, a compressed copy decompressed.
    got = conformance.peer_file(MDTRAJ, MDTRAJ_COMMIT, "tests/data/2EQQ.pdb", tmp_path)
    assert open(got, "rb").read().startswith(b"HEADER") and got.endswith("2EQQ.pdb")
    with pytest.raises(pytest.fail.Exception, match="neither carried under tests/data/mdtraj/"):
        conformance.peer_file(MDTRAJ, MDTRAJ_COMMIT, "tests/data/no_such_file.pdb", tmp_path)
    # The copies are of the list's commit: no other commit's file is taken for them.
    with pytest.raises(pytest.fail.Exception, match="at 10d7b4f4 is neither carried"):
        conformance.peer_file(MDTRAJ, "10d7b4f4e9645b2cfef31461d7b22d4abd38f1bf", "tests/data/1vii.pdb", tmp_path)
    # A file the list leaves out (none is, but one over the size limit would be) skips, saying why.
    leave_out(monkeypatch)
    with pytest.raises(pytest.skip.Exception, match=r"huge.nc .* is not carried here \(30.0 MB compressed"):
        conformance.peer_file(MDTRAJ, MDTRAJ_COMMIT, "tests/data/huge.nc", tmp_path)
    # A folder $QUOR_PEER_REPOS names without the peer's repository gives nothing either.
    monkeypatch.setenv(conformance.PEER_REPOS, str(tmp_path))
    with pytest.raises(pytest.fail.Exception, match="nor in a repository at"):
        conformance.peer_file(MDTRAJ, MDTRAJ_COMMIT, "tests/data/no_such_file.pdb", tmp_path)


@pytest.mark.parametrize("path,reason,fails", [
    ("tests/python/test_conformance_mdtraj.py", "mdtraj/mdtraj's repository is not at $QUOR_PEER_REPOS", True),
    ("tests/python/test_conformance_cpptraj.py", "GROMACS (gmx) not installed", True),
    ("tests/python/test_conformance_coordinates.py", "TRZ not shipped", True),
    ("tests/python/test_conformance_parmed.py", conformance.NO_FAULT, False),
    ("tests/python/test_conformance_cpptraj.py", conformance.NO_EXCLUSION, False),
    ("tests/python/test_conformance_mdtraj.py",
     "tests/data/huge.nc of mdtraj/mdtraj is not carried here (30.0 MB compressed, too large to carry)", False),
    ("tests/python/test_conformance_psi4.py", "Psi4's tests/x/output.ref is not carried", True),
    ("tests/python/test_output_paths.py", "the output cannot be spelled so", False),
])
def test_which_skips_of_a_conformance_test_fail_it(path, reason, fails):
    assert (row_skip_failure(path, reason) is not None) == fails


def test_a_conformance_row_that_skips_for_a_missing_file_is_reported_failed(tmp_path):
    # A table of its own beside this suite's set-up: one row skips for a folder this machine lacks, one
    # for a file the list leaves out, one runs.
    here = os.path.dirname(os.path.abspath(__file__))
    for name in ("conftest.py", "conformance.py"):
        os.symlink(os.path.join(here, name), tmp_path / name)
    (tmp_path / "test_conformance_fake.py").write_text(textwrap.dedent(f"""
        import pytest
        import conformance

        head, entries = conformance.carried_list("mdtraj")
        entries["huge.nc"] = {LEFT_OUT!r}

        def test_on_a_missing_folder():
            pytest.skip("no clone of the peer at /nowhere")

        def test_on_a_file_left_out(tmp_path):
            conformance.peer_file("{MDTRAJ}", "{MDTRAJ_COMMIT}", "tests/data/huge.nc", tmp_path)

        def test_runs():
            pass
    """))
    env = {k: v for k, v in os.environ.items() if k != conformance.PEER_REPOS}
    got = subprocess.run([sys.executable, "-m", "pytest", "-q", "-rfs", "-p", "no:cacheprovider", "-p", "no:xdist",
                          str(tmp_path / "test_conformance_fake.py")], capture_output=True, text=True, env=env,
                         cwd=tmp_path)
    assert "1 failed, 1 passed, 1 skipped" in got.stdout, got.stdout
    assert "FAILED" in got.stdout and "test_on_a_missing_folder" in got.stdout.split("FAILED", 1)[1]
