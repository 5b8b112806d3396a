"""What the conformance tables share: the register of their rows (the peer's test each names, its
kind and note) and of the faults their rows found (expected to fail, strictly, with the numbers in
the reason), the list of a suite's test names that every row and exclusion must be one of and
that they close over, and the suite's own repository for the files the tables do not carry."""

from __future__ import annotations

import os
import subprocess

import pytest

AGREE, CONVENTION = "agree", "convention"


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
        return self.faults or [pytest.param(None, marks=pytest.mark.skip("no fault found"))]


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


# The peers' own repositories, for test files a table does not carry: QUOR_PEER_REPOS names a folder
# that holds each as a git folder, `owner+name/repo`, `owner+name` or `name`. A row that needs one
# skips where it is absent.
PEER_REPOS = "QUOR_PEER_REPOS"


def peer_repository(slug: str) -> str:
    """The git folder of the peer repository `owner/name`, or a skip."""
    root = os.environ.get(PEER_REPOS)
    if root:
        flat = slug.replace("/", "+")
        for sub in (os.path.join(flat, "repo"), flat, slug.split("/")[-1]):
            folder = os.path.join(root, sub)
            if os.path.isdir(folder):
                return folder
    pytest.skip(f"{slug}'s repository is not at ${PEER_REPOS}")


def peer_file(slug: str, commit: str, path: str, into) -> str:
    """`path` of the peer repository at `commit`, written under the folder `into` by its own file
    name; a skip where the repository or the file's content is absent."""
    folder = peer_repository(slug)
    out = os.path.join(str(into), os.path.basename(path))
    if not os.path.exists(out):
        got = subprocess.run(["git", "-C", folder, "show", f"{commit}:{path}"], capture_output=True)
        if got.returncode != 0:
            pytest.skip(f"{path} of {slug} at {commit[:8]} is not in its repository here")
        with open(out, "wb") as f:
            f.write(got.stdout)
    return out


def suite_table_tests(register: Register, excluded, names_path, takes_path: bool) -> dict:
    """The tests every table of another suite runs, for its module's namespace: each exclusion and
    each row names a test of the suite, every test of the suite is one of them, each row holds,
    each found fault still fails. A row's check takes pytest's `tmp_path` where `takes_path`."""
    @pytest.mark.parametrize("module,tests,why", excluded, ids=[f"{m}::{t[0]}" for m, t, _ in excluded])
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
