"""What the conformance tables share: the register of their rows (the peer's test each names, its
kind and note) and of the faults their rows found (expected to fail, strictly, with the numbers in
the reason), the list of a suite's test names that every row and exclusion must be one of and
that they close over, and the suite's own repository for the files the tables do not carry."""

from __future__ import annotations

import gzip
import importlib.util
import os
import subprocess

import pytest

AGREE, CONVENTION = "agree", "convention"
# The reasons of the placeholder cases of a table without found faults or without exclusions.
NO_FAULT, NO_EXCLUSION = "no fault found", "the table excludes no test of the suite"


class Register:
    """A table's rows, as `pytest.param(check, kind, note, id=peer)`, and its found faults, as
    `pytest.param(check, id=peer)` marked to fail."""

    def __init__(self):
        self.rows: list = []
        self.faults: list = []

    def row(self, peer, kind=AGREE, note=""):
        def register(check):
            self.rows.append(pytest.param(check, kind, note, id=peer))
            return check
        return register

    def fault(self, peer, reason):
        def register(check):
            self.faults.append(pytest.param(check, id=peer, marks=pytest.mark.xfail(strict=True, reason=reason)))
            return check
        return register

    def fault_params(self):
        """The faults to parametrize a test with, or one skipped case where there are none."""
        return self.faults or [pytest.param(None, marks=pytest.mark.skip(NO_FAULT))]


def suite_test_names(path) -> set[str]:
    """The `module::test` names a suite's names file lists (lines starting "#" are its header)."""
    with open(path) as f:
        return {line.strip() for line in f if line.strip() and not line.startswith("#")}


WHOLE = "*"  # an exclusion of every test of a module


def base_name(peer_id: str) -> str:
    """`module::test` of a row id (its parameter or file in brackets or parentheses left off)."""
    return peer_id.split(" ")[0].split("[")[0]


def check_exclusion(module: str, tests, names: set[str]) -> None:
    """Every test an exclusion names is a test of the suite (`WHOLE`: the module has tests)."""
    for t in tests:
        if t == WHOLE:
            assert any(n.startswith(module + "::") for n in names), module
        else:
            assert f"{module}::{t}" in names, f"{module} has no test {t}"


def check_rows_named(register: Register, names: set[str]) -> None:
    """Every row and found fault names a test of the suite."""
    for p in register.rows + register.faults:
        assert base_name(p.id) in names, p.id


def uncovered(register: Register, excluded, names: set[str]) -> list[str]:
    """The suite's tests that are neither a row, a found fault nor an exclusion."""
    covered = {base_name(p.id) for p in register.rows + register.faults}
    for module, tests, _ in excluded:
        for t in tests:
            if t == WHOLE:
                covered |= {n for n in names if n.startswith(module + "::")}
            else:
                covered.add(f"{module}::{t}")
    return sorted(names - covered)


def check_closed(register: Register, excluded, names: set[str]) -> None:
    """Every test of the suite is a row, a found fault or an exclusion."""
    left = uncovered(register, excluded, names)
    assert not left, f"{len(left)} tests of the suite are neither a row nor an exclusion: {left}"


# The peers' test files the tables read are carried under tests/data/<folder>/, as that folder's
# FILES.txt lists them (scripts/peer_test_files.py writes both from the peer's repository): each
# file's git blob id, size and path under the peer's folder of test files, and how it is kept: as it
# is, gzip-compressed (path.gz), as the same bytes carried for another peer, or not carried, with the
# reason (a file too large to carry). QUOR_PEER_REPOS names a folder that holds the peers' own
# repositories as git folders, `owner+name/repo`, `owner+name` or `name`: where it holds a peer's, the
# rows read that peer's files from it, at the commit the list names (a newer checkout holds it too).
# A file neither place gives fails its row; a row on a file not carried skips, saying why.
PEER_REPOS = "QUOR_PEER_REPOS"
DATA = os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "data")
CARRIED = {"mdtraj/mdtraj": "mdtraj", "ParmEd/ParmEd": "parmed", "Amber-MD/cpptraj": "cpptraj"}
NOT_CARRIED = "is not carried here"  # the start of the reason a row on such a file skips with
_lists: dict = {}


def script(name: str):
    """The module of scripts/<name>.py."""
    path = os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "scripts", f"{name}.py")
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def carried_list(folder: str) -> tuple[dict, dict]:
    """The header (peer, repository, commit, folder) of tests/data/<folder>/FILES.txt and its entries,
    path -> (blob id, size, how kept)."""
    if folder not in _lists:
        head, entries = script("peer_test_files").read_list(folder)
        _lists[folder] = (head, {path: (blob, int(size), how) for blob, size, path, how in entries})
    return _lists[folder]


def carried_bytes(folder: str, path: str) -> bytes | None:
    """The bytes of `path` of the folder's list as carried, or None where the list does not carry it."""
    copy = kept_copy(folder, path)
    if copy is None or not os.path.isfile(copy[0]):
        return None
    with open(copy[0], "rb") as f:
        data = f.read()
    return gzip.decompress(data) if copy[1] else data


def kept_copy(folder: str, path: str) -> tuple[str, bool] | None:
    """The file under tests/data that holds `path` of the folder's list (maybe another peer's
    folder) and whether it is gzip-compressed, or None where the list does not carry it."""
    entry = carried_list(folder)[1].get(path)
    if entry is None or entry[2].startswith("not carried"):
        return None
    if entry[2].startswith("same "):
        other, other_path = entry[2][5:].split("/", 1)
        return kept_copy(other, other_path)
    gz = entry[2] == "gz"
    return os.path.join(DATA, folder, path + (".gz" if gz else "")), gz


def peer_repository(slug: str) -> str | None:
    """The git folder of the peer repository `owner/name` under $QUOR_PEER_REPOS, or None."""
    root = os.environ.get(PEER_REPOS)
    if root:
        flat = slug.replace("/", "+")
        for sub in (os.path.join(flat, "repo"), flat, slug.split("/")[-1]):
            folder = os.path.join(root, sub)
            if os.path.isdir(folder):
                return folder
    return None


def split_path(slug: str, path: str) -> tuple[str, str]:
    """The carried folder of the peer and `path` under the folder its list is of."""
    folder = CARRIED[slug]
    prefix = carried_list(folder)[0]["folder"]
    assert path.startswith(prefix), f"{path} is not under {slug}'s {prefix}"
    return folder, path[len(prefix):]


def carried_file(slug: str, path: str) -> tuple[str, bool] | None:
    """The carried copy of the peer's file `path` and whether it is gzip-compressed, or None."""
    return kept_copy(*split_path(slug, path))


def peer_bytes(slug: str, commit: str, path: str) -> bytes:
    """The content of the peer's file `path` at `commit`: from its repository at $QUOR_PEER_REPOS,
    else the carried copy; a skip where the list leaves the file out, saying why, and a failure
    where neither has it."""
    folder = peer_repository(slug)
    if folder is not None:
        got = subprocess.run(["git", "-C", folder, "show", f"{commit}:{path}"], capture_output=True)
        if got.returncode == 0:
            return got.stdout
    carried, rel = split_path(slug, path)
    entry = carried_list(carried)[1].get(rel)
    if entry is not None and entry[2].startswith("not carried"):
        pytest.skip(f"{path} of {slug} {NOT_CARRIED} ({entry[2][len('not carried: '):]}); "
                    f"${PEER_REPOS} gives it")
    data = carried_bytes(carried, rel) if carried_list(carried)[0]["commit"] == commit else None
    if data is None:
        pytest.fail(f"{path} of {slug} at {commit[:8]} is neither carried under tests/data/{carried}/ "
                    f"(FILES.txt) nor in a repository at ${PEER_REPOS}", pytrace=False)
    return data


def peer_file(slug: str, commit: str, path: str, into) -> str:
    """`path` of the peer repository at `commit` (see peer_bytes), written under the folder `into`
    by its own file name."""
    out = os.path.join(str(into), os.path.basename(path))
    if not os.path.exists(out):
        data = peer_bytes(slug, commit, path)
        with open(out + ".part", "wb") as f:
            f.write(data)
        os.replace(out + ".part", out)
    return out


def suite_table_tests(register: Register, excluded, names_path, takes_path: bool) -> dict:
    """The tests every table of another suite runs, for its module's namespace: each exclusion and
    each row names a test of the suite, every test of the suite is one of them, each row holds,
    each found fault still fails. A row's check takes pytest's `tmp_path` where `takes_path`."""
    excluded_params = [pytest.param(m, t, w, id=f"{m}::{t[0]}") for m, t, w in excluded] or [
        pytest.param(None, None, None, marks=pytest.mark.skip(NO_EXCLUSION))]

    @pytest.mark.parametrize("module,tests,why", excluded_params)
    def test_excluded_cases_name_suite_tests(module, tests, why):
        check_exclusion(module, tests, suite_test_names(names_path))

    def test_rows_name_suite_tests():
        check_rows_named(register, suite_test_names(names_path))

    def test_every_suite_test_is_a_row_or_an_exclusion():
        check_closed(register, excluded, suite_test_names(names_path))

    if takes_path:
        @pytest.mark.parametrize("check,kind,note", register.rows)
        def test_conformance(check, kind, note, tmp_path):
            check(tmp_path)

        @pytest.mark.parametrize("check", register.fault_params())
        def test_found_faults(check, tmp_path):
            check(tmp_path)
    else:
        @pytest.mark.parametrize("check,kind,note", register.rows)
        def test_conformance(check, kind, note):
            check()

        @pytest.mark.parametrize("check", register.fault_params())
        def test_found_faults(check):
            check()
    return {f.__name__: f for f in (test_excluded_cases_name_suite_tests, test_rows_name_suite_tests,
                                    test_every_suite_test_is_a_row_or_an_exclusion, test_conformance,
                                    test_found_faults)}
