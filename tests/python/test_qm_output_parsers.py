"""Output inspection of real Psi4 and xTB runs (Debian's programs, run here on water) through
`vorn-qm inspect-output`, compared with cclib's reading of the same files and with the programs'
own termination lines."""

import json
import math
import shutil
import os
import subprocess
import time

import pytest

from qmtool import qm

cclib = pytest.importorskip("cclib")
from cclib.parser.utils import convertor  # noqa: E402

WATER_XYZ = """3
water
O 0.000000 0.000000 0.117300
H 0.000000 0.757200 -0.469200
H 0.000000 -0.757200 -0.469200
"""

OCTANE_XYZ = "26\noctane\n" + "".join(
    f"C {1.3 * i:.3f} {0.4 * (i % 2):.3f} 0.000\n" for i in range(8)) + "".join(
    f"H {1.3 * i:.3f} {0.4 * (i % 2) + (1.1 if i % 2 else -1.1):.3f} {dz:.3f}\n" for i in range(8) for dz in (0.6, -0.6)) + \
    "H -1.000 -0.500 0.000\nH 10.100 0.900 0.000\n"

PSI4_INPUT = """molecule {{
0 1
O 0.000000 0.000000 0.117300
H 0.000000 0.757200 -0.469200
H 0.000000 -0.757200 -0.469200
}}
set basis {basis}
energy('scf')
"""


def inspect(capfd, path, engine):
    out = qm(capfd, "inspect-output", path, "--engine", engine)
    document = json.loads(out.out)
    assert out.status == 0, out.out
    assert list(document) == sorted(document)
    return document


def cclib_read(path, tmp_path):
    # cclib cannot read the version of Debian's Psi4 build ("Git: Rev {} zzzzzzz"); it reads a
    # copy without that line.
    text = path.read_text()
    copy = tmp_path / ("cclib_" + path.name)
    copy.write_text("\n".join(line for line in text.splitlines() if not line.strip().startswith("Git: Rev")) + "\n")
    return cclib.io.ccread(str(copy))


@pytest.fixture(scope="module")
def xtb_runs(tmp_path_factory):
    if shutil.which("xtb") is None:
        pytest.skip("xtb is not installed")
    work = tmp_path_factory.mktemp("xtb")
    (work / "water.xyz").write_text(WATER_XYZ)
    (work / "bad.xyz").write_text("2\nunknown element\nXx 0 0 0\nH 0 0 0.7\n")
    runs = {}
    for name in ("water", "bad"):
        out = work / f"{name}.out"
        with out.open("w") as handle:
            status = subprocess.run(["xtb", f"{name}.xyz"], cwd=work, stdout=handle, stderr=subprocess.STDOUT).returncode
        runs[name] = (out, status)
    return runs


@pytest.fixture(scope="module")
def psi4_runs(tmp_path_factory):
    if shutil.which("psi4") is None:
        pytest.skip("psi4 is not installed")
    work = tmp_path_factory.mktemp("psi4")
    runs = {}
    for name, basis in (("water", "sto-3g"), ("bad", "no-such-basis")):
        (work / f"{name}.in").write_text(PSI4_INPUT.format(basis=basis))
        status = subprocess.run(["psi4", "-i", f"{name}.in", "-o", f"{name}.out", "-n", "1"], cwd=work,
                                capture_output=True).returncode
        runs[name] = (work / f"{name}.out", status)
    return runs


def test_xtb_outputs_agree_with_cclib_and_termination(capfd, tmp_path, xtb_runs):
    out, status = xtb_runs["water"]
    assert status == 0
    document = inspect(capfd, out, "xtb")
    peer = cclib.io.ccread(str(out))
    assert document["final_energy_hartree"] == pytest.approx(convertor(peer.scfenergies[-1], "eV", "hartree"), abs=1e-9)
    assert document["status"] == "ok" and peer.metadata["success"]
    assert document["convergence_status"] == "terminated_normally"
    assert "normal termination of xtb" in out.read_text()
    assert document["charge_analysis"] == [] and document["optimized_geometry"] is None

    out, status = xtb_runs["bad"]
    assert status != 0
    document = inspect(capfd, out, "xtb")
    assert not cclib.io.ccread(str(out)).metadata.get("success")
    assert document["status"] == "error"
    assert document["convergence_status"] is None
    assert "abnormal termination of xtb" in document["fatal_errors"]
    assert document["final_energy_hartree"] is None


def test_psi4_outputs_agree_with_cclib_and_termination(capfd, tmp_path, psi4_runs):
    out, status = psi4_runs["water"]
    assert status == 0
    document = inspect(capfd, out, "psi4")
    peer = cclib_read(out, tmp_path)
    assert peer.metadata["success"]
    assert document["final_energy_hartree"] == pytest.approx(convertor(peer.scfenergies[-1], "eV", "hartree"), abs=1e-9)
    assert math.isclose(document["final_energy_hartree"], -74.9631, abs_tol=1e-3)
    assert document["status"] == "ok" and document["fatal_errors"] == []
    assert "Psi4 exiting successfully" in out.read_text()
    assert document["convergence_status"] == "terminated_normally"

    out, status = psi4_runs["bad"]
    assert status != 0
    document = inspect(capfd, out, "psi4")
    assert not cclib_read(out, tmp_path).metadata.get("success")
    assert document["status"] == "error"
    assert "Traceback (most recent call last):" in document["fatal_errors"]
    assert document["final_energy_hartree"] is None


# Jobs whose output prints several total energies: the correlated methods print the SCF total
# first, finite differences print one energy per displaced geometry, several jobs in one input
# each print their own, double hybrids, spin-component-scaled methods, extrapolations and n-body
# jobs print the components of the energy they return. Each input writes the value Psi4's own
# driver returns beside its output.
FORMALDEHYDE = """C 0.0 0.0 -0.529
O 0.0 0.0 0.677
H 0.0 0.935 -1.117
H 0.0 -0.935 -1.117"""
HYDROGEN_FLUORIDE = """H 0.0 0.0 0.0
F 0.0 0.0 0.917"""
WATER = """O 0.000000 0.000000 0.117300
H 0.000000 0.757200 -0.469200
H 0.000000 -0.757200 -0.469200"""
WATER_DIMER = """O -1.551007 -0.114520 0.000000
H -1.934259 0.762503 0.000000
H -0.599677 0.040712 0.000000
--
0 1
O 1.350625 0.111469 0.000000
H 1.680398 -0.373741 -0.758561
H 1.680398 -0.373741 0.758561"""
PSI4_JOBS = {
    "ccsd": (FORMALDEHYDE, "", "energy('ccsd')"),
    "ccsd_t": (FORMALDEHYDE, "", "energy('ccsd(t)')"),
    "conv_mp2": (HYDROGEN_FLUORIDE, "set mp2_type conv", "energy('mp2')"),
    # Hessian by differences of energies: every displacement is an SCF of its own.
    "fd_frequency": (HYDROGEN_FLUORIDE, "", "frequency('scf', dertype='energy')"),
    # Hessian by differences of MP2 gradients: the reference MP2 comes before the displacements.
    "fd_mp2_frequency": (HYDROGEN_FLUORIDE, "set mp2_type conv", "frequency('mp2')"),
    # Several jobs in one input: the last one's energy, in the larger basis.
    "opt_freq_energy": (WATER, "optimize('scf')\nfrequency('scf', dertype=1)\nclean()\nset basis 6-31g", "energy('scf')"),
    "gradient_freq_then_ccsd": (WATER, "frequency('scf', dertype=1)", "energy('ccsd')"),
    "b2plyp": (WATER, "", "energy('b2plyp')"),
    "dsd_blyp": (WATER, "", "energy('dsd-blyp')"),
    "sos_omp2": (WATER, "", "energy('sos-omp2')"),
    "scs_omp2": (WATER, "", "energy('scs-omp2')"),
    "scs_omp3": (WATER, "", "energy('scs-omp3')"),
    "mp2_dt_extrapolated": (WATER, "", "energy('mp2/cc-pv[dt]z')"),
    "cp_total": (WATER_DIMER, "", "energy('scf', bsse_type='cp', return_total_data=True)"),
    # Comments are not calls.
    "commented_calls": (WATER, "# energy('mp2')", "energy('scf')  # was energy('ccsd')\n# value = energy('ccsd')"),
}
# Jobs that return an interaction energy: no total energy, and a warning that names it.
PSI4_INTERACTION_JOBS = {
    "cp": (WATER_DIMER, "", "energy('scf', bsse_type='cp')"),
    "nocp": (WATER_DIMER, "", "energy('scf', bsse_type=['nocp', 'cp'])"),
}


@pytest.fixture(scope="module")
def psi4_jobs(tmp_path_factory):
    if shutil.which("psi4") is None:
        pytest.skip("psi4 is not installed")
    work = tmp_path_factory.mktemp("psi4_jobs")
    running = {}
    for name, (geometry, options, call) in {**PSI4_JOBS, **PSI4_INTERACTION_JOBS}.items():
        (work / f"{name}.in").write_text(
            f"molecule {{\n0 1\n{geometry}\n}}\nset basis sto-3g\n{options}\nvalue = {call}\n"
            f"with open('{name}.returned', 'w') as handle:\n    handle.write(repr(float(value)))\n")
        running[name] = subprocess.Popen(["psi4", "-i", f"{name}.in", "-o", f"{name}.out", "-n", "1"], cwd=work,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    jobs = {}
    for name, process in running.items():
        assert process.wait() == 0, name
        jobs[name] = (work / f"{name}.out", float((work / f"{name}.returned").read_text()))
    return jobs


@pytest.mark.parametrize("name", sorted(PSI4_JOBS))
def test_psi4_energy_is_the_one_psi4_returns(capfd, psi4_jobs, name):
    out, returned = psi4_jobs[name]
    document = inspect(capfd, out, "psi4")
    assert document["status"] == "ok" and document["convergence_status"] == "terminated_normally"
    # The finite-difference reference energy is printed with ten decimals, the extrapolated total
    # with eight.
    assert document["final_energy_hartree"] == pytest.approx(returned, abs=1e-8)
    assert document["warnings"] == []
    text = out.read_text()
    # Every total energy printed, and the last one that no spin-component scaling names.
    totals, unscaled = [], None
    for line in map(str.strip, text.splitlines()):
        if ("=" in line and line.startswith(("Total Energy", "@Final double"))) or "Total Energy (a.u" in line:
            value = float(line.replace("[Eh]", "").replace("=", ":").split(":")[-1])
            totals.append(value)
            if not line.startswith(("SCS", "SOS", "@Final")):
                unscaled = value
    if name.startswith("ccsd"):
        # Neither the SCF energy nor, for (T), the CCSD energy printed before it.
        scf = float(text.split("@RHF Final Energy:")[1].split()[0])
        assert abs(returned - scf) > 0.1
    if name == "ccsd_t":
        ccsd = float(text.split("* CCSD total energy")[1].split("=")[1].split()[0])
        assert abs(returned - ccsd) > 1e-3
    if name.startswith("fd_"):
        # The displaced geometries' energies differ from the returned one.
        assert text.count("Loading displacement") >= 3
    if name in ("opt_freq_energy", "gradient_freq_then_ccsd"):
        # The finite-difference jobs before the last one returned other energies.
        assert text.count("Loading displacement") >= 3 and abs(totals[0] - returned) > 0.01
    if name in ("b2plyp", "dsd_blyp", "sos_omp2", "scs_omp2", "scs_omp3"):
        # The unscaled MP2 or OMP total printed last is another level.
        assert abs(unscaled - returned) > 1e-3
    if name == "mp2_dt_extrapolated":
        # Neither basis's own MP2 total.
        assert all(abs(value - returned) > 0.01 for value in totals)


@pytest.mark.parametrize("name", sorted(PSI4_INTERACTION_JOBS))
def test_psi4_interaction_energy_is_no_total_energy(capfd, psi4_jobs, name):
    out, returned = psi4_jobs[name]
    document = inspect(capfd, out, "psi4")
    assert document["status"] == "ok" and document["final_energy_hartree"] is None
    kind = "NOCP" if name == "nocp" else "CP"
    [warning] = document["warnings"]
    assert warning.startswith(f"Psi4 returns the {kind} interaction energy of this job, ")
    assert warning.endswith(" Eh, not a total energy; no energy reported")
    assert float(warning.split(", ")[1].split()[0]) == pytest.approx(returned, abs=1e-10)
    assert abs(returned) < 0.05


def test_psi4_output_that_does_not_say_its_final_energy(capfd, tmp_path, psi4_jobs):
    """A correlated job whose correlated energy the output does not hold (here cut away) has no
    final energy, and says so, rather than reporting the SCF energy as the job's."""
    out, _ = psi4_jobs["ccsd"]
    text = out.read_text()
    cut = tmp_path / "ccsd_cut.out"
    cut.write_text("\n".join(line for line in text.splitlines() if "total energy" not in line) + "\n")
    document = inspect(capfd, cut, "psi4")
    assert document["final_energy_hartree"] is None
    assert document["warnings"] == ["Psi4 output does not say which energy is final; no energy reported"]
    assert document["status"] == "ok"


def test_psi4_output_cut_before_the_end(capfd, tmp_path, psi4_jobs):
    """An output that stops early (the run killed, or the file cut) holds no job's energy: cut
    during (T), the CCSD energy before it is not the answer; cut inside the last number, the
    digits left are not either."""
    out, _ = psi4_jobs["ccsd_t"]
    text = out.read_text()
    ccsd = text.index("* CCSD total energy")
    triples = text.index("* CCSD(T) total energy")
    equals = text.index("=", triples) + 1
    number = equals + len(text[equals:]) - len(text[equals:].lstrip()) + 6
    for at in (text.index("\n", ccsd) + 1, number):
        cut = tmp_path / "cut.out"
        cut.write_text(text[:at])
        document = inspect(capfd, cut, "psi4")
        assert document["final_energy_hartree"] is None and document["status"] == "error"
        assert document["fatal_errors"] == ["Psi4 output ends before its jobs finished; no energy reported"]
        assert document["convergence_status"] != "terminated_normally"


# The same jobs written as psithon inputs and through Psi4's Python API (`psi4.set_output_file`,
# `psi4.energy`), whose outputs echo no input and have no closing line.
API_JOBS = {
    "sos_omp2": ("energy('sos-omp2')", "psi4.energy('sos-omp2')"),
    "scs_omp2": ("energy('scs-omp2')", "psi4.energy('scs-omp2')"),
    "ccsd_t": ("energy('ccsd(t)')", "psi4.energy('ccsd(t)')"),
    "scf": ("energy('scf')", "psi4.energy('scf')"),
    "cp_total": ("energy('scf',\n       bsse_type='cp',\n       return_total_data=True)",
                 "psi4.energy('scf',\n            bsse_type='cp',\n            return_total_data=True)"),
}


def psi4_api_environment():
    """The environment in which the system's Python imports Psi4, as `psi4 --psiapi-path` gives it."""
    lines = subprocess.run(["psi4", "--psiapi-path"], capture_output=True, text=True).stdout.splitlines()
    env = dict(os.environ)
    for line in lines:
        name, _, value = line.removeprefix("export ").partition("=")
        if name in ("PATH", "PYTHONPATH"):
            env[name] = value.replace(f"${name}", env.get(name, ""))
    return env


@pytest.fixture(scope="module")
def psi4_api_jobs(tmp_path_factory):
    if shutil.which("psi4") is None:
        pytest.skip("psi4 is not installed")
    work = tmp_path_factory.mktemp("psi4_api")
    env = psi4_api_environment()
    running = {}
    for name, (psithon, api) in API_JOBS.items():
        geometry = WATER_DIMER if name.startswith("cp") else WATER
        (work / f"{name}.in").write_text(
            f"molecule {{\n0 1\n{geometry}\n}}\nset basis sto-3g\nvalue = {psithon}\n"
            f"with open('{name}.in.returned', 'w') as handle:\n    handle.write(repr(float(value)))\n")
        (work / f"{name}.py").write_text(
            f"import psi4\npsi4.set_output_file('{name}.py.out', False)\npsi4.set_memory('500 MB')\n"
            f"psi4.geometry(\"\"\"\n0 1\n{geometry}\n\"\"\")\npsi4.set_options({{'basis': 'sto-3g'}})\nvalue = {api}\n"
            f"with open('{name}.py.returned', 'w') as handle:\n    handle.write(repr(float(value)))\n")
        running[(name, "in")] = subprocess.Popen(["psi4", "-i", f"{name}.in", "-o", f"{name}.in.out", "-n", "1"], cwd=work,
                                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        running[(name, "py")] = subprocess.Popen(["/usr/bin/python3", f"{name}.py"], cwd=work, env=env,
                                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    jobs = {}
    for (name, form), process in running.items():
        if process.wait() != 0 and form == "py":
            pytest.skip("Psi4's Python module does not import here")
        assert process.returncode == 0, (name, form)
        jobs[name, form] = (work / f"{name}.{form}.out", float((work / f"{name}.{form}.returned").read_text()))
    return jobs


@pytest.mark.parametrize("name", sorted(API_JOBS))
def test_psithon_and_python_api_outputs_give_psi4s_answer(capfd, tmp_path, psi4_api_jobs, name):
    """Both ways of running a job give the energy Psi4 returned; each output cut before its job
    ended (inside the job's last module, and just before its final total) gives none and is
    no success."""
    for form in ("in", "py"):
        out, returned = psi4_api_jobs[name, form]
        document = inspect(capfd, out, "psi4")
        untold = name == "cp_total" and form == "py"
        # Psi4 (1.3.2) prints the orbital-optimised module's options table in some runs and not in
        # others, run to run on one input: without it nothing says which scaled total was asked.
        untold = untold or (form == "py" and "omp" in name and "Module OCC Options" not in out.read_text())
        if untold:
            # The Python API's output does not say how the job asked for its result.
            assert document["final_energy_hartree"] is None, document
            assert document["warnings"] == ["Psi4 output does not say which energy is final; no energy reported"]
            continue
        assert document["status"] == "ok", (form, document)
        assert document["final_energy_hartree"] == pytest.approx(returned, abs=1e-8), form
        assert document["warnings"] == []
        text = out.read_text()
        lines = text.splitlines(keepends=True)
        last_total = max(i for i, line in enumerate(lines)
                         if "Total Energy" in line or "total energy" in line or line.strip().startswith("2 "))
        headers = [i for i, line in enumerate(lines) if "Wave function" in line or "(OO-" in line or "Iterations <==" in line]
        for at in {last_total, headers[-1] + 1}:
            cut = tmp_path / f"{name}.{form}.cut"
            cut.write_text("".join(lines[:at]))
            document = inspect(capfd, cut, "psi4")
            assert document["final_energy_hartree"] is None, (form, at)
            assert document["status"] == "error"
            assert document["fatal_errors"] == ["Psi4 output ends before its jobs finished; no energy reported"]


def test_psi4_call_whose_arguments_are_no_literals(capfd, tmp_path, psi4_api_jobs):
    """Which energy a counterpoise job returns is not told when `return_total_data` is a name: no
    energy and no statement about which kind it is."""
    out, _ = psi4_api_jobs["cp_total", "in"]
    text = out.read_text().replace("return_total_data=True)", "return_total_data=rtd)")
    (tmp_path / "rtd.out").write_text(text)
    document = inspect(capfd, tmp_path / "rtd.out", "psi4")
    assert document["final_energy_hartree"] is None
    assert document["warnings"] == ["Psi4 output does not say which energy is final; no energy reported"]


def test_xtb_optimisation_killed_mid_run_is_no_success(capfd, tmp_path):
    """An xTB optimisation killed before it ended has no energy and is no success."""
    if shutil.which("xtb") is None:
        pytest.skip("xtb is not installed")
    (tmp_path / "octane.xyz").write_text(OCTANE_XYZ)
    out = tmp_path / "opt.out"
    with out.open("w") as handle:
        process = subprocess.Popen(["xtb", "octane.xyz", "--opt", "vtight"], cwd=tmp_path, stdout=handle,
                                   stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while "CYCLE    2" not in out.read_text() and process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        process.kill()
        process.wait()
    assert "* finished run on" not in out.read_text()
    document = inspect(capfd, out, "xtb")
    assert document["status"] == "error" and document["final_energy_hartree"] is None
    assert document["fatal_errors"] == ["xTB output ends before the run finished; no energy reported"]


def test_xtb_optimisation_stopped_early_is_no_success(capfd, tmp_path):
    """xTB ends normally (exit 0) after an optimisation that ran out of cycles; the energy of
    the last step is not that of an optimised structure."""
    if shutil.which("xtb") is None:
        pytest.skip("xtb is not installed")
    (tmp_path / "ethanol.xyz").write_text(
        "9\nethanol, distorted\nC -0.748 -0.015 0.024\nC 0.558 0.420 -0.650\nO 0.800 1.800 -0.400\n"
        "H -1.400 0.850 0.100\nH -1.300 -0.800 -0.500\nH -0.550 -0.400 1.050\nH 0.500 0.300 -1.750\n"
        "H 1.400 -0.150 -0.250\nH 1.700 2.000 -0.700\n")
    out = tmp_path / "opt.out"
    with out.open("w") as handle:
        status = subprocess.run(["xtb", "ethanol.xyz", "--opt", "--cycles", "3"], cwd=tmp_path, stdout=handle,
                                stderr=subprocess.STDOUT).returncode
    assert status == 0
    document = inspect(capfd, out, "xtb")
    [failed] = document["fatal_errors"]
    assert "FAILED TO CONVERGE GEOMETRY OPTIMIZATION" in failed
    assert document["status"] == "error" and document["final_energy_hartree"] is None
    assert "TOTAL ENERGY" in out.read_text()



NO_JOB = "{} output holds no finished job; no energy reported"


def test_outputs_that_show_no_run_of_their_program_are_no_success(capfd, tmp_path, xtb_runs):
    """An empty file, a stray text, a closing line alone, or another program's output read as ORCA,
    xTB or Psi4 output is refused with the program's no-job line and no energy; the programs' own
    outputs are not."""
    import gzip
    with gzip.open(os.path.join(os.path.dirname(__file__), os.pardir, "data", "qm_outputs", "cclib",
                                "orca6.0_water_mp2.out.gz"), "rt") as handle:
        orca_text = handle.read()
    xtb_text = xtb_runs["water"][0].read_text()
    # ORCA's MP2 output holds the words of xTB's energy line ("MP2 TOTAL ENERGY").
    assert "TOTAL ENERGY" in orca_text
    # A program's closing line alone shows no job either, read as its own program's output or another's.
    refused = {"empty": "", "hello": "hello world\n", "blank lines": "\n  \n\t\n",
               "ORCA closing line": "                             ****ORCA TERMINATED NORMALLY****\n",
               "xTB closing line": "   normal termination of xtb\n",
               "Psi4 closing line": "*** Psi4 exiting successfully. Buy a developer a beer!\n"}
    program = {"orca": "ORCA", "xtb": "xTB", "psi4": "Psi4"}
    path = tmp_path / "job.out"
    for engine in program:
        for name, text in {**refused, "xtb output": xtb_text if engine != "xtb" else None,
                           "orca output": orca_text if engine != "orca" else None}.items():
            if text is None:
                continue
            path.write_text(text)
            document = inspect(capfd, path, engine)
            assert (document["status"], document["final_energy_hartree"]) == ("error", None), (engine, name)
            assert document["fatal_errors"] == [NO_JOB.format(program[engine])], (engine, name)
    for engine, text in (("orca", orca_text), ("xtb", xtb_text)):
        path.write_text(text)
        document = inspect(capfd, path, engine)
        assert (document["status"], document["fatal_errors"]) == ("ok", []), engine
        assert document["final_energy_hartree"] is not None and document["convergence_status"] == "terminated_normally"


def test_inspect_output_failures(capfd, tmp_path):
    path = tmp_path / "run.out"
    path.write_text("FINAL SINGLE POINT ENERGY   -1.5\n")
    out = qm(capfd, "inspect-output", path, "--engine", "ORCA")
    assert out.status == 2
    assert json.loads(out.out) == {
        "errors": [{"code": "E_INSPECT_OUTPUT", "message": "unsupported engine for inspect-output: ORCA"}],
        "schema_version": "vorn-qm.agent.v1",
        "status": "error",
        "valid": False,
        "warnings": [],
    }
    out = qm(capfd, "inspect-output", tmp_path / "missing.out", "--engine", "gaussian")
    assert json.loads(out.out)["errors"][0]["message"] == f"{tmp_path / 'missing.out'}: No such file or directory (os error 2)"

    # Non-finite numbers are written as null.
    path.write_text("FINAL SINGLE POINT ENERGY   nan\n")
    out = qm(capfd, "inspect-output", path, "--engine", "orca")
    assert '"final_energy_hartree": null' in out.out


# Outputs that Psi4 wrote through its Python API (kept under tests/data/psi4_api, with the energy
# Psi4 returned): one for each module that ends a job kind, and jobs of several modules and calls.
PSI4_API_DATA = os.path.join(os.path.dirname(__file__), os.pardir, "data", "psi4_api")
with open(os.path.join(PSI4_API_DATA, "returned.json")) as _handle:
    PSI4_API_OUTPUTS = json.load(_handle)
UNFINISHED = ["Psi4 output ends before its jobs finished; no energy reported"]


def psi4_api_text(name):
    with open(os.path.join(PSI4_API_DATA, f"{name}.out")) as handle:
        return handle.read().splitlines(keepends=True)


def module_spans(lines):
    """The line ranges of the modules an output runs, each from its "*** tstart()" line to the
    first "*** tstop()" after it."""
    spans, start = [], None
    for i, line in enumerate(lines):
        if line.startswith("*** tstart()"):
            start = i
        elif line.startswith("*** tstop()") and start is not None:
            spans.append((start, i))
            start = None
    return spans


def inspect_cut(capfd, tmp_path, lines, at):
    cut = tmp_path / "cut.out"
    cut.write_text("".join(lines[:at]))
    return inspect(capfd, cut, "psi4")


@pytest.mark.parametrize("name", sorted(PSI4_API_OUTPUTS))
def test_psi4_python_api_outputs_whole_and_cut_inside_each_module(capfd, tmp_path, name):
    """The whole output gives the energy Psi4 returned; cut inside any module it runs (just after
    the module starts, in its middle, just before it closes) it gives none and is no success."""
    lines = psi4_api_text(name)
    document = inspect_cut(capfd, tmp_path, lines, len(lines))
    assert document["status"] == "ok" and document["warnings"] == [], document
    assert document["final_energy_hartree"] == pytest.approx(PSI4_API_OUTPUTS[name]["returned"], abs=1e-11)
    spans = module_spans(lines)
    assert len(spans) >= 2
    for start, stop in spans:
        for at in sorted({start + 1, (start + stop) // 2, stop}):
            document = inspect_cut(capfd, tmp_path, lines, at)
            assert document["final_energy_hartree"] is None, (name, at, lines[at - 1])
            assert document["status"] == "error" and document["fatal_errors"] == UNFINISHED, (name, at)


# The cuts after a module closes (counted over the output's modules) that read as a finished job:
# the close of an SCF that a correlated module follows, which is the output of a finished SCF job;
# the end of an earlier call (the MP2 of `energy('mp2'); energy('scf')`), which is one; the close
# of the first gradient of an optimisation, before the optimiser prints its first step, which is
# the output of a finished gradient job. Every other cut between modules is no success.
FINISHED_BETWEEN = {
    "ccsd_t_cc": [0], "cisd": [0], "df_ccsd_t": [0], "df_mp2": [0], "df_mp2_gradient": [], "dfocc_ccsd_t": [0],
    "fno_ccsd_t": [0], "fnocc_ccsd_t": [0], "mp2_then_scf": [0, 1], "mp2p5": [0], "mp3": [0], "mp4": [0],
    "omp2": [0], "opt_scf": [1], "scf_gradient": [], "scf_mp4sdq_qcisdt": [0, 1, 4, 5],
}


@pytest.mark.parametrize("name", sorted(PSI4_API_OUTPUTS))
def test_psi4_python_api_outputs_cut_between_modules(capfd, tmp_path, name):
    """Cut after a module closed: no success where the job announced more (the (T) step the CCSD
    modules name, the gradient the driver names, the integral, frozen-natural-orbital and sort
    modules that only prepare a later one, the optimiser's steps before "Optimization is
    complete!"); a finished job only where the output up to the cut is one."""
    lines = psi4_api_text(name)
    spans = module_spans(lines)
    finished = []
    for k, ((_, stop), _next) in enumerate(zip(spans, spans[1:])):
        document = inspect_cut(capfd, tmp_path, lines, stop + 1)
        if document["status"] == "ok":
            finished.append(k)
            assert document["final_energy_hartree"] is not None and document["fatal_errors"] == []
        else:
            assert document["final_energy_hartree"] is None and document["fatal_errors"] == UNFINISHED, (name, k)
    assert finished == FINISHED_BETWEEN[name]
    if name == "df_mp2":
        # The SCF's close reads as the finished SCF job it cannot be told from.
        document = inspect_cut(capfd, tmp_path, lines, spans[0][1] + 1)
        assert document["final_energy_hartree"] == pytest.approx(-75.98395937851191, abs=1e-12)
    if name == "opt_scf":
        # Cut just after the optimiser's banner of each step, and just before its completion line.
        steps = [i for i, line in enumerate(lines) if "OPTKING 2.0" in line]
        complete = next(i for i, line in enumerate(lines) if "Optimization is complete!" in line)
        assert len(steps) == 3
        for at in [*(i + 1 for i in steps), complete]:
            document = inspect_cut(capfd, tmp_path, lines, at)
            assert document["status"] == "error" and document["final_energy_hartree"] is None, at


def test_psi4_run_of_a_dct_gradient_reports_the_dct_energy(capfd, tmp_path, monkeypatch):
    """`run` of a DCT analytic gradient through Psi4 here: the energy is the one Psi4 returns (its CURRENT
    ENERGY, which the input prints), the ODC-12 total that the module prints after its SCF's."""
    if shutil.which("psi4") is None:
        pytest.skip("psi4 is not installed")
    monkeypatch.chdir(tmp_path)
    (tmp_path / "water.xyz").write_text("3\nwater\nO 0 0 0.1173\nH 0 0.7572 -0.4692\nH 0 -0.7572 -0.4692\n")
    text = PSI4_INPUT.format(basis="6-31g").replace(
        "energy('scf')", "set reference uhf\ngradient('dcft')\nprint_out('RETURNED %.12f\\n' % variable('CURRENT ENERGY'))")
    request = {"request_id": "dct", "engine": {"name": "psi4", "settings": {"input_text": text}},
               "molecule": {"source": {"kind": "file", "path": "water.xyz", "format": "xyz"}, "charge": 0,
                            "multiplicity": 1},
               "task": {"kind": "generic_run", "method": "dct"}, "runtime": {"work_dir": "work"}}
    (tmp_path / "request.json").write_text(json.dumps(request))
    out = qm(capfd, "run", tmp_path / "request.json")
    result = out.json()
    assert out.status == 0 and result["status"] == "ok", result
    printed = [line for line in (tmp_path / "work/job.out").read_text().splitlines() if line.startswith("RETURNED ")]
    assert result["summary"]["energy_hartree"] == pytest.approx(float(printed[-1].split()[1]), abs=1e-9)
