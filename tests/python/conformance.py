"""What the conformance tables share: the register of their rows (the peer's test each names, its
kind and note) and of the faults their rows found (expected to fail, strictly, with the numbers in
the reason), and the list of a suite's test names that every row and exclusion must be one of."""

from __future__ import annotations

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


def suite_table_tests(register: Register, excluded, names_path, takes_path: bool) -> dict:
    """The tests every table of another suite runs, for its module's namespace: each exclusion and
    each row names a test of the suite, each row holds, each found fault still fails. A row's
    check takes pytest's `tmp_path` where `takes_path`."""
    @pytest.mark.parametrize("module,tests,why", excluded, ids=[f"{m}::{t[0]}" for m, t, _ in excluded])
    def test_excluded_cases_name_suite_tests(module, tests, why):
        check_exclusion(module, tests, suite_test_names(names_path))

    def test_rows_name_suite_tests():
        check_rows_named(register, suite_test_names(names_path))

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
                                    test_conformance, test_found_faults)}
