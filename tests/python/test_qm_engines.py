"""Discovery and probing of the outside QM programs, the capabilities document and the environment
report, with stand-in programs on a controlled PATH and environment (and Debian's psi4 and xtb
where installed)."""

import os
import shutil
import stat

import pytest

from qmtool import qm

ENGINE_VARIABLES = ["ORCA_BINARY", "VORN_QM_ORCA", "VORN_QM_ORCA_2MKL", "VORN_QM_MULTIWFN", "MULTIWFN_PATH",
                    "VORN_QM_MULTIWFN_LIB_DIR", "LD_LIBRARY_PATH"]


@pytest.fixture
def clean_env(monkeypatch, tmp_path):
    for name in ENGINE_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("PATH", "")
    monkeypatch.chdir(tmp_path)
    return monkeypatch


def script(path, body, executable=True):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("#!/bin/sh\n" + body)
    if executable:
        path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return path


def probes(capfd):
    return {p["engine"]: p for p in qm(capfd, "capabilities").json()["engines"]}


def checks(report):
    return {c["name"]: c for c in report["checks"]}


def test_nothing_installed(capfd, clean_env):
    caps = qm(capfd, "capabilities").json()
    assert [p["engine"] for p in caps["engines"]] == ["psi4", "orca", "multiwfn", "xtb"]
    assert all(p["installed"] is False and p["executable_path"] is None and p["version"] is None for p in caps["engines"])
    assert len(caps["supported_tasks"]) == 21 and caps["supported_tasks"][-1] == "resp2_workflow"
    by_name = {p["engine"]: p for p in caps["engines"]}
    assert by_name["orca"]["license_status"] == "external_license_required_unchecked"
    assert by_name["xtb"]["supported_tasks"] == [] and by_name["xtb"]["warnings"] == ["xTB execution adapter is not implemented yet"]
    assert len(by_name["multiwfn"]["warnings"]) == 3
    assert len(by_name["orca"]["supported_tasks"]) == 13 and len(by_name["multiwfn"]["supported_tasks"]) == 11


def test_search_path_order_directories_and_permissions(capfd, clean_env, tmp_path):
    a, b = tmp_path / "a", tmp_path / "b"
    (a / "xtb").mkdir(parents=True)  # a directory of that name is passed over
    script(tmp_path / "xtb", "echo 'xtb version 1.0 (cwd)'\n")  # the empty entry: the working directory
    script(b / "xtb", "echo 'from b'\n")
    clean_env.setenv("PATH", f"{a}::{b}")
    assert probes(capfd)["xtb"]["executable_path"] == "xtb"
    (tmp_path / "xtb").unlink()
    xtb = probes(capfd)["xtb"]
    assert (xtb["executable_path"], xtb["installed"], xtb["version"]) == (str(b / "xtb"), True, "from b")
    # A regular file without execute permission is accepted; its version cannot be read.
    (b / "xtb").chmod(0o644)
    xtb = probes(capfd)["xtb"]
    assert xtb["installed"] is True and xtb["version"] is None


@pytest.mark.parametrize("body, version", [
    ("echo banner; echo '   Program Version 2.1   '; echo more\n", "Program Version 2.1"),
    ("echo 'Unit conversion table'; echo 'version 9'\n", "Unit conversion table"),
    ("echo ---; echo 1.9.1\n", "1.9.1"),
    ("echo '--- ...'; echo; echo '!!'\n", None),
    ("echo 'psi4 version 7' >&2\n", "psi4 version 7"),
    ("echo; echo 'version on stderr' >&2\n", None),
    ("echo 'tool version 3'; exit 3\n", "tool version 3"),
])
def test_version_line(capfd, clean_env, tmp_path, body, version):
    script(tmp_path / "bin" / "psi4", body)
    clean_env.setenv("PATH", str(tmp_path / "bin"))
    assert probes(capfd)["psi4"]["version"] == version


def test_probes_start_at_most_two_programs_and_leave_no_files(capfd, clean_env, tmp_path):
    log = tmp_path / "calls.log"
    for name in ("psi4", "xtb", "orca", "Multiwfn", "mpirun"):
        script(tmp_path / "bin" / name, f"echo {name} >> {log}; touch timer.dat; echo '{name} version 1'\n")
    clean_env.setenv("PATH", str(tmp_path / "bin"))
    caps = qm(capfd, "capabilities", "--threads", "4").json()
    assert sorted(log.read_text().split()) == ["psi4", "xtb"]
    assert not (tmp_path / "timer.dat").exists()
    assert caps["configured_readiness"]["checks"][4]["launcher"] == str(tmp_path / "bin" / "mpirun")


def test_orca_variables(capfd, clean_env, tmp_path):
    clean_env.setenv("ORCA_BINARY", "")
    orca = probes(capfd)["orca"]
    assert orca["executable_path"] == "" and orca["installed"] is True
    clean_env.setenv("ORCA_BINARY", "/opt/one/orca")
    clean_env.setenv("VORN_QM_ORCA", "/opt/two/orca")
    assert probes(capfd)["orca"]["executable_path"] == "/opt/one/orca"
    # The environment report reads VORN_QM_ORCA first, and looks for orca_2mkl beside it.
    report = checks(qm(capfd, "doctor").json())
    assert report["orca_executable"]["path"] == "/opt/two/orca" and report["orca_executable"]["ok"] is False
    assert report["orca_2mkl_executable"]["path"] == "/opt/two/orca_2mkl"
    clean_env.setenv("VORN_QM_ORCA", "orca")
    assert checks(qm(capfd, "doctor").json())["orca_2mkl_executable"]["path"] == "orca_2mkl"


def test_multiwfn_directory_and_library_warnings(capfd, clean_env, tmp_path):
    home = tmp_path / "mw"
    home.mkdir()
    clean_env.setenv("VORN_QM_MULTIWFN", str(home))
    mw = probes(capfd)["multiwfn"]
    assert mw["executable_path"] == str(home / "Multiwfn") and mw["installed"] is True
    assert len(mw["warnings"]) == 3
    clean_env.setenv("LD_LIBRARY_PATH", "")
    assert len(probes(capfd)["multiwfn"]["warnings"]) == 2


def test_doctor_ready_with_stand_ins(capfd, clean_env, tmp_path):
    orca_dir = tmp_path / "orca"
    for name in ("orca", "orca_2mkl"):
        script(orca_dir / name, "exit 0\n")
    mw_dir = tmp_path / "mw"
    script(mw_dir / "Multiwfn", "exit 0\n")
    lib = tmp_path / "lib.so"
    lib.write_text("")
    clean_env.setenv("VORN_QM_ORCA", "/elsewhere/orca")
    result = qm(capfd, "doctor", "--orca-directory", orca_dir, "--multiwfn-executable", mw_dir,
                "--multiwfn-lib-dir", lib, "--threads", "0")
    assert result.status == 0
    report = result.json()
    assert report["status"] == "ok" and report["ready"] == {"resp2_workflow": True}
    c = checks(report)
    assert c["orca_executable"]["path"] == str(orca_dir / "orca")
    assert c["orca_2mkl_executable"]["path"] == str(orca_dir / "orca_2mkl")
    assert c["multiwfn_executable"]["path"] == str(mw_dir / "Multiwfn") and c["multiwfn_executable"]["ok"]
    assert (c["multiwfn_lib_dir"]["ok"], c["multiwfn_lib_dir"]["severity"]) == (False, "warning")
    assert c["mpi_threads"] == {"name": "mpi_threads", "ok": True, "severity": "info", "threads": 1,
                                "message": "threads=1 uses single-process ORCA; no MPI preflight required"}
    # The variable beats the directory for orca_2mkl; more threads need a launcher.
    clean_env.setenv("VORN_QM_ORCA_2MKL", "/x/orca_2mkl")
    result = qm(capfd, "doctor", "--orca-directory", orca_dir, "--multiwfn-executable", mw_dir, "--threads", "4")
    c = checks(result.json())
    assert c["orca_2mkl_executable"]["path"] == "/x/orca_2mkl"
    assert (c["mpi_threads"]["ok"], c["mpi_threads"]["severity"], c["mpi_threads"]["launcher"]) == (False, "error", None)
    assert result.status == 4
    script(tmp_path / "mpi" / "mpiexec", "exit 0\n")
    clean_env.setenv("PATH", str(tmp_path / "mpi"))
    launcher = checks(qm(capfd, "doctor", "--threads", "2").json())["mpi_threads"]
    assert launcher["launcher"] == str(tmp_path / "mpi" / "mpiexec") and launcher["ok"] is True


def test_doctor_with_nothing(capfd, clean_env):
    result = qm(capfd, "doctor")
    assert result.status == 4
    report = result.json()
    assert report["schema_version"] == "vorn-qm.doctor.v1" and report["status"] == "error"
    c = checks(report)
    for name in ("orca_executable", "orca_2mkl_executable", "multiwfn_executable"):
        assert (c[name]["ok"], c[name]["severity"], c[name]["path"]) == (False, "error", None)
    assert (c["multiwfn_lib_dir"]["ok"], c["multiwfn_lib_dir"]["severity"]) == (True, "warning")
    assert len(report["recommendations"]) == 3


@pytest.mark.skipif(not (shutil.which("psi4") and shutil.which("xtb")), reason="Debian psi4 and xtb not installed")
def test_debian_psi4_and_xtb_are_reported(capfd, monkeypatch, tmp_path):
    monkeypatch.setenv("PATH", "/usr/bin:/bin")
    monkeypatch.chdir(tmp_path)
    found = probes(capfd)
    assert found["psi4"]["installed"] and found["psi4"]["version"] == "1.3.2"
    assert found["xtb"]["installed"] and found["xtb"]["version"].startswith("* xtb version 6.5.1")
    assert list(tmp_path.iterdir()) == []
