"""Output inspection of real Psi4 and xTB runs (Debian's programs, run here on water) through
`vorn-qm inspect-output`, compared with cclib's reading of the same files and with the programs'
own termination lines."""

import json
import math
import shutil
import subprocess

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
    assert json.loads(out.out)["errors"][0]["message"] == "No such file or directory (os error 2)"

    # Non-finite numbers are written as null.
    path.write_text("FINAL SINGLE POINT ENERGY   nan\n")
    out = qm(capfd, "inspect-output", path, "--engine", "orca")
    assert '"final_energy_hartree": null' in out.out
