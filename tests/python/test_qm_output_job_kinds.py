"""Every job kind of the ORCA and Psi4 outputs under tests/data/qm_outputs, whole and cut: a whole
output gives the program's energy (with cclib as the referee where it reads the file), an output
cut inside any of its modules is no success and gives no energy."""

import gzip
import json
import logging
import math
import os
import re
import shutil
import subprocess
import sys

import pytest

from qmtool import qm

DATA = os.path.join(os.path.dirname(__file__), os.pardir, "data", "qm_outputs")
ORCA_CUT = ["ORCA output ends before the run finished; no energy reported"]
PSI4_CUT = ["Psi4 output ends before its jobs finished; no energy reported"]
PSI4_NO_JOB = "Psi4 output holds no finished job; no energy reported"
PSI4_NO_FINAL = ["Psi4 output does not say which energy is final; no energy reported"]
with open(os.path.join(DATA, "psi4_1.3.2", "returned.json")) as _handle:
    MADE = json.load(_handle)
CCLIB_FILES = sorted(name[:-3] for name in os.listdir(os.path.join(DATA, "cclib")))


def read(folder, name):
    with gzip.open(os.path.join(DATA, folder, name + ".gz"), "rt") as handle:
        return handle.read()


def inspect(capfd, tmp_path, text, engine):
    path = tmp_path / "job.out"
    path.write_text(text)
    out = qm(capfd, "inspect-output", path, "--engine", engine)
    assert out.status == 0, out.out
    return json.loads(out.out)


def last_float(text, marker):
    lines = [line for line in text.splitlines() if marker in line]
    return float(lines[-1].split(marker)[1].split()[0]) if lines else None


def cclib_energy(text, tmp_path):
    """cclib's highest-level energy of the output, in hartree; None where cclib cannot read it
    (cclib 1.8 reads no ORCA 6 output) or reads no energy."""
    cclib = pytest.importorskip("cclib")
    from cclib.parser.utils import convertor
    copy = tmp_path / "cclib.out"
    # cclib cannot read the version of a Debian Psi4 build ("Git: Rev {} zzzzzzz").
    copy.write_text("\n".join(line for line in text.splitlines() if not line.strip().startswith("Git: Rev")) + "\n")
    try:
        data = cclib.io.ccread(str(copy), loglevel=logging.CRITICAL)
    except Exception:
        return None
    for attribute in ("ccenergies", "mpenergies", "scfenergies"):
        if hasattr(data, attribute):
            value = getattr(data, attribute)[-1]
            return float(convertor(value[-1] if hasattr(value, "__len__") else value, "eV", "hartree"))
    return None


# The energy each cclib output gives, where it is not the last "FINAL SINGLE POINT ENERGY" (ORCA)
# or cclib's reading (Psi4): Psi4 1.7 prints no displacement numbers, and its finite differences
# compute the reference geometry first (its "Total Energy" is the one Psi4 returns).
CCLIB_EXPECTED = {"psi4_1.7_dvb_ir_rhf.out": -379.7701115201620041}
# Outputs whose last energy is not the one cclib calls the highest level: ORCA's TD-DFT prints the
# excited state it follows as the final single point energy, cclib the ground state.
CCLIB_NOT_REFEREE = {"orca5.0_dvb_td.out"}


@pytest.mark.parametrize("name", CCLIB_FILES)
def test_cclib_outputs_whole_and_cut(capfd, tmp_path, name):
    text = read("cclib", name)
    orca = name.startswith("orca")
    engine = "orca" if orca else "psi4"
    document = inspect(capfd, tmp_path, text, engine)
    assert document["status"] == "ok" and document["fatal_errors"] == [], document["fatal_errors"]
    expected = CCLIB_EXPECTED.get(name) or (last_float(text, "FINAL SINGLE POINT ENERGY") if orca else None)
    if name not in CCLIB_NOT_REFEREE:
        referee = cclib_energy(text, tmp_path)
        if referee is not None:
            expected = expected if expected is not None else referee
            assert document["final_energy_hartree"] == pytest.approx(referee, abs=2e-7)
    assert expected is not None
    assert document["final_energy_hartree"] == pytest.approx(expected, abs=1e-9)

    # Cut at eight points before the program's closing line, and just before and after the last
    # energy line: no success, no energy.
    lines = text.splitlines(keepends=True)
    closing = next(i for i, line in enumerate(lines)
                   if ("ORCA TERMINATED NORMALLY" if orca else "Psi4 exiting successfully") in line)
    marker = "FINAL SINGLE POINT ENERGY" if orca else "Total Energy ="
    last_energy = max(i for i, line in enumerate(lines[:closing]) if marker in line or "Final energy is" in line)
    for at in sorted({closing * k // 8 for k in range(1, 8)} | {last_energy, last_energy + 1}):
        document = inspect(capfd, tmp_path, "".join(lines[:at]), engine)
        assert document["status"] == "error" and document["final_energy_hartree"] is None, (name, at)
        # A Psi4 output cut before its echo of the input is one of no job at all.
        assert document["fatal_errors"] in ([ORCA_CUT] if orca else [PSI4_CUT, [PSI4_NO_JOB]]), (name, at)


def test_orca_finished_td_dft_and_open_shell_charges(capfd, tmp_path):
    """TD-DFT's closing line is no error; open-shell outputs title their population tables "...
    AND SPIN POPULATIONS", whose second column (the spin) and spin sum are no charges."""
    for name in ("orca5.0_dvb_td.out", "orca6.0_dvb_td.out"):
        text = read("cclib", name)
        assert "*** ORCA-CIS/TD-DFT FINISHED WITHOUT ERROR ***" in text
        assert inspect(capfd, tmp_path, text, "orca")["status"] == "ok"
    cclib = pytest.importorskip("cclib")
    for name, charge in (("orca5.0_dvb_sp_un.out", 1.0), ("orca6.0_dvb_sp_un_hf.out", 1.0)):
        text = read("cclib", name)
        document = inspect(capfd, tmp_path, text, "orca")
        models = {c["model"]: c for c in document["charge_analysis"]}
        assert sorted(models) == ["hirshfeld", "loewdin", "mulliken"]
        for model in models.values():
            assert len(model["atom_charges_e"]) == 20
            # Hirshfeld charges are integrated on a grid.
            assert sum(model["atom_charges_e"]) == pytest.approx(charge, abs=1e-3 if model["model"] == "hirshfeld" else 1e-5)
        assert models["mulliken"]["total_charge_e"] == 1.0
        (tmp_path / "cclib.out").write_text(text)
        try:
            peer = cclib.io.ccread(str(tmp_path / "cclib.out"), loglevel=logging.CRITICAL)
        except Exception:
            continue
        for ours, theirs in (("mulliken", "mulliken"), ("loewdin", "lowdin"), ("hirshfeld", "hirshfeld")):
            assert models[ours]["atom_charges_e"] == pytest.approx(list(peer.atomcharges[theirs]), abs=1e-6), ours


def made_text(name):
    return read("psi4_1.3.2", name + ".out")


def module_starts(lines):
    """The lines where the output's modules start: Psi4's "*** tstart()" and the banners of the
    modules that print none (the coupled-cluster codes' boxed names, the CI code's title)."""
    starts = []
    for i, line in enumerate(lines):
        t = line.strip()
        if t.startswith("*** tstart()") or "(a 'D E T C I' module)" in t:
            starts.append((i, "tstart" if t.startswith("***") else "DETCI"))
        elif re.fullmatch(r"\*\s+(CC[A-Z]+)(:.*)?\s+\*", t):
            starts.append((i, t.strip("* ").split(":")[0].split()[0]))
    return starts


def result_line(lines, entry):
    """The line that prints the energy Psi4 returned (its first seven decimals; SAPT totals in mEh),
    or, for a job Psi4 refused or stopped, the line that says so."""
    if "returned" not in entry:
        return next(i for i, line in enumerate(lines) if line.startswith(("Error:", "PsiException:"))) if any(
            line.startswith(("Error:", "PsiException:")) for line in lines) else len(lines)
    value = entry["returned"] * (1000 if abs(entry["returned"]) < 0.1 else 1)
    text = repr(value)
    prefix = text[:text.index(".") + 7]
    return max(i for i, line in enumerate(lines) if prefix in line)


# The cuts inside a module, before the job printed its result, that still read as a finished job:
# (module, where: "start", "middle" or "end" of the module's lines before the next module).
# - The end of the coupled-cluster energy module, before CCHBAR, of `properties()` and of EOM jobs:
#   nothing in the output before it announces the properties or the excited states, so it is the
#   output of a finished CCSD (CC2) energy job.
# - The end of the CI module and of an optimisation's last CCDENSITY: the job's total is printed
#   (DETCI's "Total CI energy", before its root summary; "Optimization is complete!", before the
#   "Final energy is" line that repeats the last step's energy).
# - G2's component jobs (the SCF gradient and SCF of the optimised geometry, its MP2, QCISD(T) and
#   MP4 steps): a G2 job says what it is only in its closing tables, so each step's end is the
#   output of that finished job.
FINISHED_LOOKING = {
    "cc2_properties": [("CCENERGY", "end")], "ccsd_properties": [("CCENERGY", "end")],
    "eom_cc2": [("CCENERGY", "end")], "eom_ccsd": [("CCENERGY", "end")],
    "fci": [("DETCI", "end")], "casscf": [("DETCI", "end")], "opt_ccsd": [("CCDENSITY", "end")],
    "g2": [("tstart", "end")] * 6,
}


@pytest.mark.parametrize("name", sorted(MADE))
def test_psi4_made_outputs_whole_and_cut_inside_each_module(capfd, tmp_path, name):
    entry = MADE[name]
    text = made_text(name)
    document = inspect(capfd, tmp_path, text, "psi4")
    if "error" in entry:
        # Psi4 refused the job or stopped it: no success, and Psi4's own reason where it printed one.
        assert document["status"] == "error" and document["final_energy_hartree"] is None
        reason = {"opt_out_of_steps": "Could not converge geometry optimization in 2 iterations",
                  "irc_stopped": "Could not converge geometry optimization in 0 iterations",
                  "refused_option": "NO_SUCH_OPTION_HERE is not contained", "refused_tddft": PSI4_NO_JOB}[name]
        assert any(reason in line for line in document["fatal_errors"]), document["fatal_errors"]
    elif name.startswith("eom"):
        # An excited state's energy, which no line of the output marks as the returned one.
        assert document["status"] == "ok" and document["final_energy_hartree"] is None
        assert document["warnings"] == PSI4_NO_FINAL
    elif name.startswith("sapt"):
        assert document["status"] == "ok" and document["final_energy_hartree"] is None
        [warning] = document["warnings"]
        label = "SAPT0" if name == "sapt0" else "SAPT2+3"
        assert warning.startswith(f"Psi4 returns the {label} interaction energy of this job, ")
        assert float(warning.split(", ")[1].split()[0]) == pytest.approx(entry["returned"], abs=1e-11)
    else:
        assert document["status"] == "ok" and document["warnings"] == [], document
        # Extrapolated totals are printed with eight decimals.
        assert document["final_energy_hartree"] == pytest.approx(entry["returned"], abs=1e-8 if "cbs" in name else 1e-11)

    lines = text.splitlines(keepends=True)
    end = result_line(lines, entry)
    starts = [(i, label) for i, label in module_starts(lines) if i < end]
    finished = []
    for k, (start, label) in enumerate(starts):
        stop = starts[k + 1][0] if k + 1 < len(starts) else end
        for where, at in (("start", start + 1), ("middle", (start + stop) // 2), ("end", stop - 1)):
            if at >= end or at <= start:
                continue
            document = inspect(capfd, tmp_path, "".join(lines[:at]), "psi4")
            assert document["final_energy_hartree"] is None or document["status"] == "ok", (name, at)
            if document["status"] == "ok":
                finished.append((label, where))
            else:
                assert document["fatal_errors"] in (PSI4_CUT, [PSI4_NO_JOB]), (name, at, document["fatal_errors"])
    assert finished == FINISHED_LOOKING.get(name, []), (name, finished)
    # Empty, or cut before the first module: nothing ran.
    for at in (0, starts[0][0] if starts else 0):
        document = inspect(capfd, tmp_path, "".join(lines[:at]), "psi4")
        assert document["status"] == "error" and document["final_energy_hartree"] is None, (name, at)


def replaying_orca(tmp_path, text):
    """An "orca" that prints a stored ORCA output and exits 0, as ORCA does also when it was
    killed by nothing but its output was cut."""
    (tmp_path / "replayed.out").write_text(text)
    program = tmp_path / "orca"
    program.write_text(f"#!{sys.executable}\nimport sys\nsys.stdout.write(open({str(tmp_path / 'replayed.out')!r}).read())\n")
    program.chmod(0o755)
    return program


@pytest.mark.parametrize("cut", [False, True])
def test_orca_run_of_a_finished_and_a_cut_td_dft_output(capfd, tmp_path, cut):
    """A finished TD-DFT job is a converged run with ORCA's energy; the same output cut inside its
    TD-DFT module (ORCA exiting 0 all the same) is not converged and reports no energy."""
    text = read("cclib", "orca5.0_dvb_td.out")
    if cut:
        text = text[:text.index("*** ORCA-CIS/TD-DFT FINISHED WITHOUT ERROR ***")]
    request = {"engine": {"name": "orca", "executable": str(replaying_orca(tmp_path, text)),
                          "settings": {"input_text": "! B3LYP STO-3G\n%tddft nroots 5 end\n"}},
               "molecule": {"source": {"kind": "file", "path": "unused.xyz"}, "charge": 0, "multiplicity": 1},
               "task": {"kind": "generic_run", "method": "b3lyp"}, "runtime": {"work_dir": str(tmp_path / "work")}}
    (tmp_path / "request.json").write_text(json.dumps(request))
    out = qm(capfd, "run", tmp_path / "request.json")
    result = json.loads(out.out)
    if cut:
        assert (out.status, result["status"], result["summary"]["converged"]) == (4, "error", False)
        assert [e["code"] for e in result["properties"]["errors"]] == ["E_ORCA_NONCONVERGENCE"]
        assert result["summary"]["energy_hartree"] is None
        assert result["properties"]["inspection"]["fatal_errors"] == ORCA_CUT
    else:
        assert (out.status, result["status"], result["summary"]["converged"]) == (0, "ok", True)
        assert result["summary"]["energy_hartree"] == -381.858426608871


def test_psithon_eom_job_through_the_run_command(capfd, tmp_path):
    """`m = 'eom-ccsd'; energy(m)` run by Psi4 through `qm_cli run`: the method is no literal, the
    output's EOM module says the job is of excited states, whose energy no line marks: null and
    the warning, not the ground state's CCSD energy."""
    if shutil.which("psi4") is None:
        pytest.skip("psi4 is not installed")
    entry = MADE["eom_psithon"]
    request = {"engine": {"name": "psi4", "settings": {"input_text": entry["input"]}},
               "molecule": {"source": {"kind": "file", "path": "unused.xyz"}, "charge": 0, "multiplicity": 1},
               "task": {"kind": "generic_run", "method": "eom-ccsd"}, "runtime": {"work_dir": str(tmp_path / "work")}}
    (tmp_path / "request.json").write_text(json.dumps(request))
    out = qm(capfd, "run", tmp_path / "request.json")
    result = json.loads(out.out)
    returned = float((tmp_path / "work" / "eom_psithon.returned").read_text())
    assert returned == pytest.approx(entry["returned"], abs=1e-8)
    text = (tmp_path / "work" / "job.out").read_text()
    ccsd = float(text.split("* CCSD total energy")[1].split("=")[1].split()[0])
    assert abs(ccsd - returned) > 0.5
    assert (out.status, result["status"], result["summary"]["energy_hartree"]) == (0, "ok", None)
    assert result["properties"]["inspection"]["warnings"] == PSI4_NO_FINAL
