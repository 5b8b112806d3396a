"""Psi4's own test suite as a conformance table of the Psi4 output reader (`inspect-output --engine psi4`).

Psi4's tests are the folders tests/<name>/ of its repository, each with the input the suite runs and the
output a run of it wrote (output.ref); the input checks its results with `compare_values`. Every output.ref
of the suite at the commit of tests/data/psi4_suite/test_names.txt is one entry here. A row reads the output
and holds the reader's final energy, with status "ok", to the value the input's compare fixes for the energy
of its last job (CURRENT ENERGY, the value the last driver call returned, or the called method's total),
within that compare's tolerance. scripts/psi4_suite_table.py writes the expected values into
tests/data/psi4_suite/expected.json, each with the input line it comes from: the input the output echoes
where it echoes one (the test's input.dat may have changed since the output was written), else input.dat.
For the DCT gradient tests, whose inputs check the gradient alone, it is the DCT module's own result line.

LIMITS are outputs whose energy the reader, by its documented rules, does not report as a total: interaction
energies (the warning names the value, which the row holds to the input's), jobs whose output does not say
which energy is final, and outputs of runs that failed or stopped. Every other output is excluded with the
reason the script gives (its input fixes no energy of its last job, has no input.dat, ...); of those, an output
that ends with Psi4's closing line is still held to status "ok". Over every output of the suite, a record
without an energy says why: a fatal error, or a warning that ends "no energy reported".

Every output of the suite is carried xz-compressed under tests/data/psi4_suite/ (its README gives Psi4's
licence), but one whose content the copy of Psi4 they were taken from lacks (a Python test's data file),
which is named in the list and read by no row. Where $QUOR_PEER_REPOS holds Psi4's repository (see
conformance.py), the names file is also checked to be the suite's own list at its commit.
"""

from __future__ import annotations

import json
import lzma
import os
import subprocess
import tempfile

import pytest
from conformance import peer_repository, script

quor_py = pytest.importorskip("quor_py")

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "psi4_suite")
NAMES = os.path.join(DATA, "test_names.txt")
with open(os.path.join(DATA, "expected.json")) as _f:
    EXPECTED = json.load(_f)
COMMIT = EXPECTED["commit"]
TESTS = EXPECTED["tests"]

NO_FINAL = "Psi4 output does not say which energy is final; no energy reported"


def suite_names() -> list[str]:
    with open(NAMES) as f:
        return [line.strip() for line in f if line.strip() and not line.startswith("#")]


def repo_path(name: str) -> str:
    return f"tests/{name}" if name.endswith("output.ref") else f"tests/{name}/output.ref"


def carried(name: str) -> str:
    return os.path.join(DATA, name.replace("/", "+") + ".out.xz")


_cache: dict = {}


def output_file(name: str) -> str:
    """The output.ref of test `name`, as a plain file, from its carried copy."""
    if name in _cache:
        return _cache[name]
    out = os.path.join(tempfile.gettempdir(), f"quor-psi4-{os.getuid()}", COMMIT[:12], name.replace("/", "+"))
    if not os.path.exists(out):
        with lzma.open(carried(name), "rb") as f:
            blob = f.read()
        os.makedirs(os.path.dirname(out), exist_ok=True)
        with open(out + ".part", "wb") as f:
            f.write(blob)
        os.replace(out + ".part", out)
    _cache[name] = out
    return out


def inspect(path: str) -> dict:
    """The record `vorn-qm inspect-output PATH --engine psi4` writes."""
    with tempfile.TemporaryFile() as sink:
        saved = os.dup(1)
        os.dup2(sink.fileno(), 1)
        try:
            status = quor_py.qm_cli(["vorn-qm", "inspect-output", path, "--engine", "psi4"])
        finally:
            os.dup2(saved, 1)
            os.close(saved)
        sink.seek(0)
        text = sink.read().decode()
    assert status == 0, text
    return json.loads(text)


def read(name: str) -> dict:
    return inspect(output_file(name))


def tolerance(entry: dict) -> float:
    # The compare's own tolerance; an output prints its totals to 1e-10 or finer, some to 1e-8.
    return max(entry["tolerance"], 1e-8)


def where(entry: dict) -> str:
    if "input_line" in entry:
        run = " (as a run of the input gives it)" if entry.get("run") else ""
        return f"{entry['source']} line {entry['input_line']}{run}: {entry['compare']}"
    return f"output.ref line {entry['output_line']}: {entry['computed']}"


def check_row(name: str) -> None:
    entry = TESTS[name]
    record = read(name)
    assert record["status"] == "ok", (record["fatal_errors"], where(entry))
    got = record["final_energy_hartree"]
    assert got is not None, (record["warnings"], where(entry))
    assert abs(got - entry["energy"]) <= tolerance(entry), f"read {got!r}, {where(entry)}"


# Kinds of limit.
INTERACTION = "interaction energy"  # no total energy; the warning names the interaction energy the job returns
UNSAID = "final energy not said"     # no energy, with the reader's reason
FAILED = "failed run"                # the output is of a run that failed: status "error", no energy

LIMITS = {
    "sapt9": (INTERACTION, "energy('sapt0'): Psi4 returns the SAPT0 interaction energy"),
    "sapt10": (INTERACTION, "energy('sapt0'): Psi4 returns the SAPT0 interaction energy"),
    "sapt-ecp": (INTERACTION, "energy('sapt0/lanl2dz'): Psi4 returns the SAPT0 interaction energy"),
    "snsmp2/cc-cc": (INTERACTION, "energy('sns-mp2'): the plugin returns its SNS-MP2 interaction energy"),
    "snsmp2/cf-o": (INTERACTION, "energy('sns-mp2'): the plugin returns its SNS-MP2 interaction energy"),
    "dfmp2-1": (INTERACTION, "energy('mp2', bsse_type='cp'): Psi4 returns the counterpoise-corrected interaction "
                "energy"),
    "cfour/dfmp2-1": (INTERACTION, "cp('c4-mp2'), Psi4 4.0's counterpoise wrapper over CFOUR: it returns the "
                      "counterpoise-corrected interaction energy"),
    "dfmp2-fc": (INTERACTION, "an n-body job without return_total_data: Psi4 returns the NOCP interaction energy"),
    "cbs-xtpl-nbody": (INTERACTION, "an n-body job of extrapolated energies: Psi4 returns the NOCP interaction "
                       "energy"),
    "sapt1": (INTERACTION, "energy('sapt0'): Psi4 returns the SAPT0 interaction energy"),
    "sapt2": (INTERACTION, "energy('sapt0'): Psi4 returns the SAPT0 interaction energy"),
    "sapt3": (INTERACTION, "energy('sapt2+3(ccd)'): Psi4 returns the SAPT2+3(CCD) interaction energy"),
    "sapt4": (INTERACTION, "energy('sapt2+(3)'): Psi4 returns the SAPT2+(3) interaction energy"),
    "tu5-sapt": (INTERACTION, "energy('sapt0'): Psi4 returns the SAPT0 interaction energy"),
    "sapt-dft1": (INTERACTION, "energy('sapt(dft)'): Psi4 returns the SAPT(DFT) interaction energy"),
    "sapt-dft2": (INTERACTION, "energy('sapt(dft)'): Psi4 returns the SAPT(DFT) interaction energy"),
    "nbody-he-4b": (INTERACTION, "a VMFC n-body job through 3 bodies without return_total_data: Psi4 returns the "
                    "VMFC interaction energy"),
    "nbody-cp-gradient": (INTERACTION, "an n-body gradient with return_total_data=False: Psi4 returns the CP "
                          "interaction energy"),
    "dftd3/nbody-cp-gradient": (INTERACTION, "an n-body gradient with return_total_data=False: Psi4 returns the CP "
                                "interaction energy"),
    "pcmsolver/ghost": (INTERACTION, "an n-body job without return_total_data: Psi4 returns the NOCP interaction "
                        "energy"),
    "dlpnomp2-1": (UNSAID, "DLPNO-MP2 in a version that prints the method's correlation energy and no total of its "
                   "own, so the SCF total printed before it is not taken for the method's"),
    "dlpnomp2-3": (FAILED, "the output.ref kept is of a run that stopped in a traceback"),
    "snsmp2/he-he": (FAILED, "the output.ref kept is of a run that stopped in a traceback inside the plugin"),
    "opt15": (FAILED, "the optimisation stops at its step limit (PsiException: Could not converge geometry "
              "optimization in 4 iterations); the input takes the last step's energy from the exception"),
    "opt-irc-3": (FAILED, "the IRC stops at its step limit (PsiException: Could not converge geometry optimization "
                  "in 10 iterations); the input takes the energy from the exception"),
}


def check_limit(name: str) -> None:
    kind, _ = LIMITS[name]
    entry = TESTS[name]
    record = read(name)
    assert record["final_energy_hartree"] is None, record["final_energy_hartree"]
    if kind == FAILED:
        assert record["status"] == "error" and record["fatal_errors"], record["fatal_errors"]
        return
    assert record["status"] == "ok", record["fatal_errors"]
    if kind == UNSAID:
        assert record["warnings"][-1:] == [NO_FINAL], record["warnings"]
        return
    [said] = [w for w in record["warnings"] if w.startswith("Psi4 returns the ")]
    value = float(said.split(" Eh, not a total energy")[0].rsplit(", ", 1)[1])
    assert abs(value - entry["energy"]) <= tolerance(entry), f"warning {said!r}, {where(entry)}"


# Exclusions beyond the reasons the script gives (rows of it that hold a value no output here can give).
EXCLUDED_BY_HAND = {
    "dft-custom-gga": "the output.ref kept (which echoes no input) was not written by the input.dat of this commit: "
                      "its last job ends on -75.29768 Eh, the total of another molecule than the input's last "
                      "(neon with FT97, -128.85006)",
}

ROWS = sorted(n for n, e in TESTS.items() if "energy" in e and n not in LIMITS and n not in EXCLUDED_BY_HAND)
EXCLUDED = {n: EXPECTED["reasons"][e["reason"]] for n, e in TESTS.items() if "reason" in e}
EXCLUDED.update(EXCLUDED_BY_HAND)


def finished(name: str) -> bool:
    """The output ends with Psi4's closing line (spelled "PSI4" by 1.0 and before)."""
    with open(output_file(name), "rb") as f:
        f.seek(0, 2)
        f.seek(max(0, f.tell() - 400))
        return b"exiting successfully" in f.read()


# The excluded outputs small enough to carry or read quickly are still held to their status.
STATUS_ONLY = sorted(n for n, e in TESTS.items() if e.get("reason") in ("no energy fixed", "not evaluated",
                                                                         "no driver call"))


@pytest.mark.parametrize("name", ROWS)
def test_row(name):
    check_row(name)


@pytest.mark.parametrize("name", sorted(LIMITS), ids=[f"{n} ({LIMITS[n][0]})" for n in sorted(LIMITS)])
def test_limit(name):
    check_limit(name)


# Excluded outputs whose job failed and whose input caught the exception and went on to the closing line:
# the reader reports the failure.
CAUGHT = {
    "opt1": "optimize('scf') with geom_maxiter 2 raises OptimizationConvergenceError, which the input catches",
    "opt-lindep-change": "optimize('b3lyp') with geom_maxiter 3 raises ConvergenceError, which the input catches",
    "dft-pruning": "each SCF, limited to one iteration, raises a convergence error, which the input catches",
}


@pytest.mark.parametrize("name", STATUS_ONLY)
def test_finished_output_of_an_excluded_test_is_ok(name):
    record = read(name)
    if not finished(name):
        # A run that stopped before Psi4's closing line is no success (cc47's output ends in a traceback).
        assert record["status"] != "ok"
    elif name in CAUGHT:
        assert record["status"] == "error" and record["fatal_errors"][0].startswith("PsiException: Could not converge")
    else:
        assert record["status"] == "ok", record["fatal_errors"]


def check_reason(record: dict) -> None:
    """A record without an energy says why: a fatal error, or a warning ending "no energy reported"."""
    if record["final_energy_hartree"] is None:
        assert record["fatal_errors"] or any(w.endswith("; no energy reported") for w in record["warnings"]), record


@pytest.mark.parametrize("name", [n for n in suite_names() if TESTS[n].get("reason") != "no content"])
def test_an_output_without_energy_says_why(name):
    check_reason(read(name))


def uncovered(names) -> list[str]:
    covered = set(ROWS) | set(LIMITS) | set(EXCLUDED)
    return sorted(set(names) - covered)


def test_every_output_of_the_suite_is_a_row_a_limit_or_an_exclusion():
    names = suite_names()
    assert len(names) == len(set(names))
    assert uncovered(names) == []
    named = set(ROWS) | set(LIMITS) | set(EXCLUDED)
    assert named <= set(names), sorted(named - set(names))
    assert set(TESTS) == set(names)
    # Nothing is both a row or limit and an exclusion.
    assert not set(LIMITS) & set(EXCLUDED)
    assert all("energy" in TESTS[n] for n in LIMITS)


def test_the_closing_check_names_an_output_that_is_none_of_them():
    assert uncovered(suite_names() + ["not-in-the-table"]) == ["not-in-the-table"]


def test_names_file_is_the_suites_own_list_at_its_commit():
    with open(NAMES) as f:
        assert COMMIT in f.readline()
    held = sorted(f.removesuffix(".out.xz") for f in os.listdir(DATA) if f.endswith(".out.xz"))
    assert held == sorted(n.replace("/", "+") for n in suite_names() if TESTS[n].get("reason") != "no content")
    repo = peer_repository("psi4/psi4")
    if repo is None:
        return
    listed = subprocess.run(["git", "-C", repo, "ls-tree", "-r", "--name-only", COMMIT, "--", "tests"],
                            check=True, capture_output=True, text=True).stdout.split()
    expected = [p[len("tests/"):].removesuffix("/output.ref") for p in sorted(listed) if p.endswith("output.ref")]
    assert suite_names() == expected


def test_every_row_fails_when_the_readers_energy_is_off(monkeypatch):
    # The energy the reader gives, perturbed as the other tables perturb results (x 1.05 + 1.3), or
    # off by twice a row's tolerance: each row fails.
    real = inspect

    for off in (lambda e, tol: e * 1.05 + 1.3, lambda e, tol: e + 2 * tol):
        for name in ROWS:
            tol = tolerance(TESTS[name])

            def shifted(path, tol=tol, off=off):
                record = real(path)
                if record["final_energy_hartree"] is not None:
                    record["final_energy_hartree"] = off(record["final_energy_hartree"], tol)
                return record

            monkeypatch.setitem(globals(), "inspect", shifted)
            with pytest.raises(AssertionError):
                check_row(name)
            monkeypatch.setitem(globals(), "inspect", real)


def test_interaction_limits_fail_when_the_named_value_is_off(monkeypatch):
    real = inspect

    def shifted(path):
        record = real(path)
        record["warnings"] = [w.replace(", -0.", ", -1.").replace(", 0.", ", 1.") for w in record["warnings"]]
        return record

    monkeypatch.setitem(globals(), "inspect", shifted)
    for name, (kind, _) in LIMITS.items():
        if kind == INTERACTION:
            with pytest.raises(AssertionError):
                check_limit(name)


# Inputs as Psi4's suite writes them, and the compare a run of each gives for its last job (energy,
# tolerance, line), or None where no run gives one.
RUN_CASES = [
    ("a table looked up in a loop, the last pass's",
     "ref = {'a': -1.5, 'b': -2.5}\nmolecule m {\nHe\n}\nfor k in ['a', 'b']:\n    set basis $k\n"
     "    e = energy('scf')\n    compare_values(ref[k], e, 6, k)\n", (-2.5, 1e-6, 8)),
    ("a function of the input that runs the job, called with the names set before it",
     "def go(name):\n    e = energy(name)\n    compare_values(tot, variable('CURRENT ENERGY'), 7, name)\n"
     "tot = -3.0\ngo('mp2')\ntot = -4.0\ngo('ccsd')\n", (-4.0, 1e-7, 3)),
    ("a list indexed by a counter, and a label for the tolerance (Psi4's 1e-6)",
     "refs = [-1.0, -2.0, -3.0]\ncount = 0\nfor r in range(3):\n    e = energy('scf')\n"
     "    compare_values(refs[count], e, 'energy %d' % count)\n    count = count + 1\n", (-3.0, 1e-6, 5)),
    ("properties() returns the job's energy",
     "E = prop('fci', properties=['DIPOLE'])\ncompare_values(-76.12, E, 7, 'CI energy')\n", (-76.12, 1e-7, 2)),
    ("a condition the script cannot know that changes the value", "import os\nif os.environ.get('X'):\n"
     "    ref = -1.0\nelse:\n    ref = -2.0\ne = energy('scf')\ncompare_values(ref, e, 6, 'e')\n", None),
    ("a condition the script cannot know that leaves it alone", "import os\nref = -2.0\nif os.environ.get('X'):\n"
     "    print('x')\ne = energy('scf')\ncompare_values(ref, e, 6, 'e')\n", (-2.0, 1e-6, 6)),
    ("a value Psi4 computes", "e = energy('scf')\ncompare_values(psi4.variable('X'), e, 6, 'e')\n", None),
    ("a job run by another call after the last driver's", "e = energy('pbe0')\nsapt_dft(w, a, b)\n"
     "compare_values(-1.0, variable('CURRENT ENERGY'), 6, 'e')\n", None),
]


@pytest.mark.parametrize("source,want", [pytest.param(s, w, id=i) for i, s, w in RUN_CASES])
def test_a_run_of_an_input_gives_the_compare_of_its_last_job(source, want):
    got = script("psi4_suite_table").run_input(source.encode())
    assert (None if got is None else (got["energy"], got["tolerance"], got["input_line"])) == want
