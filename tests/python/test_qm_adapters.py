"""The engine adapters behind `qm_cli run`: ORCA, orca_2mkl and Multiwfn through stand-in
executables reached by engine.executable, the environment variables and a controlled PATH; Psi4
for real (Debian's psi4) and through a stand-in."""

import json
import os
import shutil

import pytest

from qm_standins import ENGINE_VARIABLES, MULTIWFN, ORCA, ORCA_2MKL, PSI4, install, read_log
from qmtool import qm

WATER_XYZ = "3\nwater\nO 0.000 0.000 0.117\nH 0.000 0.757 -0.467\nH 0.000 -0.757 -0.467\n"
REAL_PSI4 = shutil.which("psi4")
PSI4_INPUT = "molecule {{\n0 1\nO 0 0 0.117\nH 0 0.757 -0.467\nH 0 -0.757 -0.467\n}}\nset basis {basis}\nenergy('scf')\n"


@pytest.fixture
def lab(tmp_path, monkeypatch):
    """A working directory with a water molecule, stand-ins in bin/ (not on PATH unless asked) and an
    environment without any engine variable."""
    for name in ENGINE_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.chdir(tmp_path)
    (tmp_path / "water.xyz").write_text(WATER_XYZ)
    bin_dir = tmp_path / "bin"
    install(bin_dir, "orca", ORCA)
    install(bin_dir, "orca_2mkl", ORCA_2MKL)
    install(bin_dir, "Multiwfn", MULTIWFN)
    install(bin_dir, "psi4", PSI4)
    empty = tmp_path / "empty_path"
    empty.mkdir()
    monkeypatch.setenv("PATH", str(empty))
    monkeypatch.setenv("STANDIN_LOG", str(tmp_path / "calls.jsonl"))

    class Lab:
        root, bin = tmp_path, bin_dir

        def calls(self):
            return read_log(tmp_path / "calls.jsonl")

        def use_path(self):
            monkeypatch.setenv("PATH", f"{bin_dir}:/usr/bin:/bin")

    return Lab()


def request(engine, kind, settings=None, executable=None, work_dir="work", **task):
    doc = {
        "request_id": "r1",
        "engine": {"name": engine, "settings": settings or {}},
        "molecule": {"source": {"kind": "file", "path": "water.xyz", "format": "xyz"}, "charge": 0, "multiplicity": 1},
        "task": {"kind": kind, "method": task.pop("method", "hf"), **task},
        "runtime": {"work_dir": work_dir},
    }
    if executable is not None:
        doc["engine"]["executable"] = str(executable)
    return doc


def run(capfd, tmp_path, doc, stream=False):
    path = tmp_path / "request.json"
    path.write_text(json.dumps(doc))
    out = qm(capfd, "run", "--stream", path) if stream else qm(capfd, "run", path)
    if stream:
        events = out.lines()
        return out.status, events[-1]["result"], events
    return out.status, out.json(), None


def kinds(result):
    return [(os.path.basename(a["path"]), a["format"], a["kind"]) for a in result["artifacts"]]


def codes(result):
    return [e["code"] for e in result["properties"].get("errors", [])]


# ---- Psi4 ---------------------------------------------------------------------------------------


@pytest.mark.skipif(REAL_PSI4 is None, reason="psi4 is not installed")
def test_psi4_runs_for_real_and_streams_its_events(capfd, lab, monkeypatch):
    cclib = pytest.importorskip("cclib")
    monkeypatch.setenv("PATH", os.path.dirname(REAL_PSI4) + ":/bin")
    doc = request("psi4", "generic_run", {"input_text": PSI4_INPUT.format(basis="sto-3g")})
    status, result, events = run(capfd, lab.root, doc, stream=True)
    assert status == 0 and result["status"] == "ok", result
    # Heartbeats come while the engine runs (every 5 s: none on a quiet machine), before its command
    # is told.
    names = [e["event"] for e in events]
    beats = names.count("heartbeat")
    assert names[1:1 + beats] == ["heartbeat"] * beats
    events = [e for e in events if e["event"] != "heartbeat"]
    names = [e["event"] for e in events]
    assert names == ["started", "engine_command"] + ["artifact"] * len(result["artifacts"]) + ["completed"]
    assert events[1]["command"] == [REAL_PSI4, "job.dat", "job.out"]
    order = [k for _, _, k in kinds(result)]
    assert order[:2] == ["engine_input", "job_manifest"] and order[-1] == "engine_output"
    assert set(order) <= {"engine_input", "job_manifest", "engine_stdout", "engine_stderr", "engine_output"}
    manifest = json.loads((lab.root / "work/job_manifest.json").read_text())
    assert manifest["provenance"] == {"input_mode": "generic_engine_input", "psi4_executable": REAL_PSI4,
                                      "schema_version": "vorn-qm.agent.v1", "tool": "vorn-qm"}
    assert manifest["engine"]["settings"]["input_text"] == doc["engine"]["settings"]["input_text"]
    # cclib stumbles over the version line of Debian's build; it reads a copy without it.
    text = (lab.root / "work/job.out").read_text()
    copy = lab.root / "copy.out"
    copy.write_text("\n".join(l for l in text.splitlines() if not l.strip().startswith("Git: Rev")) + "\n")
    peer = cclib.io.ccread(str(copy))
    assert result["summary"]["energy_hartree"] == pytest.approx(cclib.parser.utils.convertor(peer.scfenergies[-1], "eV", "hartree"), abs=1e-6)
    assert result["summary"]["converged"] is True

    failing = request("psi4", "generic_run", {"input_text": PSI4_INPUT.format(basis="no-such-basis"),
                                              "expected_outputs": ["grid.cube"]}, work_dir="bad")
    status, result, _ = run(capfd, lab.root, failing)
    assert (status, result["status"], result["exit_code"]) == (4, "error", 4)
    missing, reason = result["warnings"]
    assert missing == "Psi4 completed but expected output artifacts are missing: grid.cube"
    assert reason.startswith("Psi4 failed: ") and "BasisSetNotFound" in reason, reason
    assert result["summary"]["converged"] is False
    assert any("Traceback" in line or "Fatal Error" in line
               for line in result["properties"]["inspection"]["fatal_errors"])
    assert (lab.root / "bad/job.dat").exists() and (lab.root / "bad/job.out").exists()


PSI4_CHARGES = ("molecule {\n0 1\nO 0 0 0.117\nH 0 0.757 -0.467\nH 0 -0.757 -0.467\n}\nset basis sto-3g\n"
                "e, wfn = energy('scf', return_wfn=True)\n")


@pytest.mark.skipif(REAL_PSI4 is None, reason="psi4 is not installed")
def test_psi4_charges_are_read_and_a_model_it_will_not_give_is_refused(capfd, lab, monkeypatch):
    """Psi4's Mulliken and Loewdin tables land in the inspection's charge analysis (equal to
    cclib's reading of the same output) with the banner's version; a charge model that Psi4 does
    not give, or that the input does not ask for, is refused by the deep validation, and a run that
    asks for it all the same fails with the reason instead of returning no charges."""
    cclib = pytest.importorskip("cclib")
    monkeypatch.setenv("PATH", os.path.dirname(REAL_PSI4) + ":/bin")
    asking = PSI4_CHARGES + "oeprop(wfn, 'MULLIKEN_CHARGES', 'LOWDIN_CHARGES')\n"
    doc = request("psi4", "generic_run", {"input_text": asking}, charge_model="lowdin")
    (lab.root / "asking.json").write_text(json.dumps(doc))
    assert qm(capfd, "validate", "--deep", lab.root / "asking.json").status == 0
    status, result, _ = run(capfd, lab.root, doc)
    assert status == 0 and result["status"] == "ok", result
    version = qm(capfd, "capabilities").json()["engines"][0]
    assert version["engine"] == "psi4" and result["engine"]["version"] == version["version"] == "1.3.2"
    analysis = {c["model"]: c for c in result["properties"]["inspection"]["charge_analysis"]}
    assert sorted(analysis) == ["loewdin", "mulliken"]
    text = (lab.root / "work/job.out").read_text()
    copy = lab.root / "copy.out"
    copy.write_text("\n".join(l for l in text.splitlines() if not l.strip().startswith("Git: Rev")) + "\n")
    peer = cclib.io.ccread(str(copy)).atomcharges
    for model, theirs in (("mulliken", "mulliken"), ("loewdin", "lowdin")):
        assert analysis[model]["atom_charges_e"] == pytest.approx(list(peer[theirs]), abs=1e-5)
        assert analysis[model]["total_charge_e"] == pytest.approx(0.0, abs=1e-4)

    for settings, model, words in (({"input_text": PSI4_CHARGES}, "mulliken", "oeprop(wfn, 'MULLIKEN_CHARGES')"),
                                   ({"input_text": asking}, "hirshfeld", "mulliken and loewdin")):
        doc = request("psi4", "generic_run", settings, work_dir="silent", charge_model=model)
        (lab.root / "silent.json").write_text(json.dumps(doc))
        refused = qm(capfd, "validate", "--deep", lab.root / "silent.json")
        assert refused.status == 2
        (error,) = refused.json()["errors"]
        assert error["code"] == "E_TASK_UNSUPPORTED" and words in error["message"], error
    doc = request("psi4", "generic_run", {"input_text": PSI4_CHARGES}, work_dir="silent", charge_model="mulliken")
    status, result, _ = run(capfd, lab.root, doc)
    assert (status, result["status"]) == (4, "error")
    assert result["warnings"] == ["Psi4 output holds no mulliken charges; the input must ask for them, as "
                                  "oeprop(wfn, 'MULLIKEN_CHARGES') does"]


AMMONIA = "molecule {{\n0 {mult}\nN 0 0 0.1\nH 0 0.94 -0.25\nH 0.81 -0.47 -0.25\nH -0.81 -0.47 -0.25\n}}\nset basis sto-3g\n"


@pytest.mark.skipif(REAL_PSI4 is None, reason="psi4 is not installed")
def test_psi4_optimisation_reports_its_final_energy_and_a_failure_its_reason(capfd, lab, monkeypatch):
    monkeypatch.setenv("PATH", os.path.dirname(REAL_PSI4) + ":/bin")
    # Psi4's own return value of the optimisation, written by the input itself.
    text = AMMONIA.format(mult=1) + "e = optimize('scf')\nopen('final.txt', 'w').write(repr(e))\n"
    doc = request("psi4", "generic_run", {"input_text": text, "expected_outputs": ["final.txt"]})
    status, result, _ = run(capfd, lab.root, doc)
    assert status == 0 and result["summary"]["converged"] is True, result
    final = float((lab.root / "work/final.txt").read_text())
    first = next(float(l.split("=")[1]) for l in (lab.root / "work/job.out").read_text().splitlines()
                 if l.strip().startswith("Total Energy ="))
    assert abs(final - first) > 1e-5  # the geometry moved: the first energy is not the answer
    assert result["summary"]["energy_hartree"] == pytest.approx(final, abs=1e-9)

    # A doublet of ammonia: Psi4 refuses the charge and multiplicity, and the run says so.
    doc = request("psi4", "generic_run", {"input_text": AMMONIA.format(mult=2) + "energy('scf')\n"}, work_dir="doublet")
    status, result, _ = run(capfd, lab.root, doc)
    assert (status, result["status"]) == (4, "error")
    assert len(result["warnings"]) == 1 and result["warnings"][0].startswith("Psi4 failed: ")
    assert "Inconsistent or unspecified chg/mult" in result["warnings"][0]


@pytest.mark.skipif(REAL_PSI4 is None, reason="psi4 is not installed")
def test_psi4_run_reports_the_returned_energy_and_none_for_a_failure(capfd, lab, monkeypatch):
    monkeypatch.setenv("PATH", os.path.dirname(REAL_PSI4) + ":/bin")
    # A double hybrid: its final total, not the unscaled MP2 total printed before it.
    text = AMMONIA.format(mult=1) + "e = energy('b2plyp')\nopen('final.txt', 'w').write(repr(e))\n"
    status, result, _ = run(capfd, lab.root, request("psi4", "generic_run", {"input_text": text}))
    assert status == 0 and result["status"] == "ok", result
    assert result["summary"]["energy_hartree"] == pytest.approx(float((lab.root / "work/final.txt").read_text()), abs=1e-10)

    # A second job that fails after the first printed its energy: no energy for the run.
    text = AMMONIA.format(mult=1) + "energy('scf')\nenergy('no-such-method')\n"
    status, result, _ = run(capfd, lab.root, request("psi4", "generic_run", {"input_text": text}, work_dir="failed"))
    assert (status, result["status"]) == (4, "error")
    assert "Total Energy =" in (lab.root / "failed/job.out").read_text()
    assert result["summary"]["energy_hartree"] is None
    assert result["properties"]["inspection"]["final_energy_hartree"] is None


def test_psi4_stand_in_file_names_stdout_fallback_and_expected_outputs(capfd, lab, monkeypatch):
    monkeypatch.setenv("VORN_QM_PSI4", str(lab.bin / "psi4"))
    monkeypatch.setenv("STANDIN_PSI4_WRITE", "grid.cube,v.npy")
    settings = {"input_text": "energy('scf')\n", "input_name": "calc/deep/run.in",
                "expected_outputs": ["grid.cube", "v.npy", "notes", 5]}
    status, result, _ = run(capfd, lab.root, request("psi4", "generic_run", settings))
    assert lab.calls()[0]["argv"][1:] == ["run.in", "run.out"]
    assert lab.calls()[0]["cwd"] == str(lab.root / "work")
    assert kinds(result) == [("run.in", "text", "engine_input"), ("job_manifest.json", "json", "job_manifest"),
                             ("psi4.stdout", "text", "engine_stdout"), ("run.out", "text", "engine_output"),
                             ("grid.cube", "cube", "engine_artifact"), ("v.npy", "numpy", "engine_artifact")]
    assert (lab.root / "work/run.out").read_text() == (lab.root / "work/psi4.stdout").read_text()
    assert (lab.root / "work/psi4.err").read_text() == ""
    assert result["warnings"] == ["Psi4 completed but expected output artifacts are missing: notes"]
    # The run failed (an output is missing): the energy Psi4 printed is no result of it.
    assert (status, result["status"], result["summary"]["energy_hartree"]) == (4, "error", None)
    assert result["properties"]["inspection"]["final_energy_hartree"] == -74.9629282361


@pytest.mark.parametrize("kind, settings, use_path, message, code", [
    ("generic_run", {"basename": "b"}, True, "generic_run requires engine.settings.input_file or engine.settings.input_text", 2),
    ("generic_run", {"input_file": "missing.dat"}, True, "generic Psi4 input file not found: missing.dat", 2),
    ("generic_run", {"input_text": "x"}, False,
     "Psi4 executable not found; set engine.executable, VORN_QM_PSI4, PSI4_BINARY, or PATH", 4),
])
def test_psi4_failures(capfd, lab, kind, settings, use_path, message, code):
    if use_path:
        lab.use_path()
    status, result, _ = run(capfd, lab.root, request("psi4", kind, settings))
    assert (status, result["status"], result["warnings"]) == (code, "error", [message])
    assert "errors" not in result["properties"]
    if not use_path:
        assert [k for _, _, k in kinds(result)] == ["engine_input", "job_manifest"]
        manifest = json.loads((lab.root / "work/job_manifest.json").read_text())
        assert manifest["provenance"]["psi4_executable"] is None
    assert lab.calls() == []


# ---- ORCA standard run ----------------------------------------------------------------------------


def test_orca_standard_run_files_artifacts_and_manifest(capfd, lab):
    lab.use_path()
    doc = request("orca", "charges", {"export_molden": True, "basename": 7}, charge_model="Mulliken")
    status, result, events = run(capfd, lab.root, doc, stream=True)
    assert (status, result["status"], result["summary"]["n_atoms"], result["summary"]["converged"]) == (0, "ok", 3, True)
    assert result["engine"]["command"] == [str(lab.bin / "orca"), "job.inp"]
    assert kinds(result) == [
        ("job.inp", "text", "engine_input"), ("job_manifest.json", "json", "job_manifest"),
        ("job.out", "text", "engine_output"), ("job.property.json", "json", "orca_property_json"),
        ("job.gbw", "binary", "orca_gbw"), ("job.xyz", "xyz", "optimized_structure"),
        ("job.molden.input", "molden", "molden_input"), ("charge_manifest.json", "json", "charge_manifest")]
    assert (lab.root / "work/job.err").read_text() == ""
    manifest = json.loads((lab.root / "work/job_manifest.json").read_text())
    assert list(manifest) == ["schema_version", "request_id", "engine", "task", "molecule", "artifacts", "provenance"]
    assert list(manifest["provenance"]) == ["molecule", "orca_executable", "schema_version", "tool"]
    assert manifest["provenance"]["orca_executable"] == str(lab.bin / "orca")
    assert manifest["artifacts"] == [{"path": "work/job.inp", "format": "text", "kind": "engine_input"}]
    charges = json.loads((lab.root / "work/charge_manifest.json").read_text())
    assert (charges["model"], charges["atom_charges_e"], charges["total_charge_e"]) == ("mulliken", [-0.8, 0.4, 0.4], 0.0)
    assert charges["provenance"] == {"source": "work/job.out", "tool": "ORCA"}
    assert [c["program"] for c in lab.calls()] == ["orca", "orca_2mkl"]
    assert lab.calls()[1]["argv"][1:] == ["job", "-molden"]


@pytest.mark.parametrize("where", ["executable", "orca_directory", "VORN_QM_ORCA", "ORCA_BINARY", "PATH"])
def test_orca_executable_resolution_chain(capfd, lab, monkeypatch, where):
    # Every earlier link is left broken or absent, so only the one under test can start ORCA.
    other = lab.root / "other"
    install(other, "orca", ORCA)
    settings, executable = {}, None
    if where == "executable":
        executable = other / "orca"
        monkeypatch.setenv("VORN_QM_ORCA", "/no/such/orca")
    elif where == "orca_directory":
        settings["orca_directory"] = str(other)
        monkeypatch.setenv("VORN_QM_ORCA", "/no/such/orca")
    elif where in ("VORN_QM_ORCA", "ORCA_BINARY"):
        monkeypatch.setenv(where, str(other / "orca"))
        monkeypatch.setenv("PATH", str(lab.bin))
    else:
        monkeypatch.setenv("PATH", f"{lab.root / 'empty_path'}:{other}")
    status, result, _ = run(capfd, lab.root, request("orca", "single_point", settings, executable=executable))
    assert status == 0, result
    assert result["engine"]["command"][0] == str(other / "orca")


def orca_case(capfd, lab, monkeypatch, env=(), settings=None, executable=None, kind="single_point", work_dir="work"):
    for name, value in env:
        monkeypatch.setenv(name, value)
    return run(capfd, lab.root, request("orca", kind, settings, executable=executable, work_dir=work_dir))


def test_orca_failure_table(capfd, lab, monkeypatch):
    # No executable anywhere: the manifest is still written, with a null executable.
    status, result, _ = orca_case(capfd, lab, monkeypatch)
    assert (status, codes(result)) == (4, ["E_ORCA_EXECUTABLE_MISSING"])
    assert result["engine"]["command"] is None
    assert json.loads((lab.root / "work/job_manifest.json").read_text())["provenance"]["orca_executable"] is None
    assert [k for _, _, k in kinds(result)] == ["engine_input", "job_manifest"]

    # A named executable that does not exist is recorded, then fails to start.
    status, result, _ = orca_case(capfd, lab, monkeypatch, executable=lab.root / "nothing/orca")
    assert (status, codes(result)) == (4, ["E_ORCA_PROCESS"])
    assert result["warnings"][0].startswith("failed to execute ORCA: No such file or directory")
    assert json.loads((lab.root / "work/job_manifest.json").read_text())["provenance"]["orca_executable"].endswith("nothing/orca")

    lab.use_path()
    # A non-zero exit reports only the process failure, although convergence is missing too.
    status, result, _ = orca_case(capfd, lab, monkeypatch, env=[("STANDIN_ORCA_EXIT", "3"), ("STANDIN_ORCA_NOCONV", "1")])
    assert (status, codes(result), result["warnings"]) == (4, ["E_ORCA_PROCESS"], [])
    assert "inspection" in result["properties"]
    monkeypatch.delenv("STANDIN_ORCA_EXIT")

    # Exit 0 without convergence.
    status, result, _ = orca_case(capfd, lab, monkeypatch)
    assert (status, codes(result)) == (4, ["E_ORCA_NONCONVERGENCE"])
    assert result["properties"]["inspection"]["convergence_status"] is None
    monkeypatch.delenv("STANDIN_ORCA_NOCONV")

    # Death by a signal is a failed process; stderr is kept as an artifact when not empty.
    status, result, _ = orca_case(capfd, lab, monkeypatch, env=[("STANDIN_ORCA_SIGNAL", "1"), ("STANDIN_ORCA_STDERR", "boom")])
    assert (status, codes(result)) == (4, ["E_ORCA_PROCESS"])
    assert ("job.err", "text", "engine_stderr") in kinds(result)
    monkeypatch.delenv("STANDIN_ORCA_SIGNAL")
    assert all((lab.root / "work" / n).exists() for n in ("job.inp", "job.out", "job.err", "job_manifest.json"))


def test_orca_molden_export_rows(capfd, lab, monkeypatch):
    lone = lab.root / "lone"
    install(lone, "orca", ORCA)
    # No converter beside ORCA and none configured: the path tried is named.
    status, result, _ = orca_case(capfd, lab, monkeypatch, executable=lone / "orca", kind="orca_molden_export")
    assert (status, codes(result)) == (4, ["E_ORCA_2MKL_MISSING"])
    assert result["warnings"] == [
        "orca_2mkl not found; set engine.settings.orca_2mkl_executable, VORN_QM_ORCA_2MKL, engine.settings.orca_directory, "
        f"or install it beside ORCA: {lone / 'orca_2mkl'}"]
    assert result["properties"]["errors"][0]["message"] == "orca_2mkl failed or was not found"
    # The environment variable finds it; without a .gbw nothing is exported and nothing fails.
    monkeypatch.setenv("VORN_QM_ORCA_2MKL", str(lab.bin / "orca_2mkl"))
    status, result, _ = orca_case(capfd, lab, monkeypatch, env=[("STANDIN_NO_GBW", "1")], executable=lone / "orca",
                                  settings={"export_molden": True}, work_dir="no_gbw")
    assert status == 0 and "molden_input" not in [k for _, _, k in kinds(result)]
    assert [c["program"] for c in lab.calls()][-1] == "orca"
    # The text "true" is not the JSON value true.
    monkeypatch.delenv("STANDIN_NO_GBW")
    status, result, _ = orca_case(capfd, lab, monkeypatch, executable=lone / "orca", settings={"export_molden": "true"})
    assert status == 0 and [c["program"] for c in lab.calls()][-1] == "orca"


# ---- ORCA generic input ---------------------------------------------------------------------------


def test_orca_generic_input_placement(capfd, lab, monkeypatch):
    lab.use_path()
    (lab.root / "given.inp").write_text("! HF\n")
    settings = {"input_text": "! B3LYP\n", "input_file": "given.inp", "input_name": "inputs/water.inp"}
    status, result, _ = run(capfd, lab.root, request("orca", "generic_run", settings))
    assert status == 0 and result["summary"]["n_atoms"] is None
    assert (lab.root / "work/water.inp").read_text() == "! B3LYP\n"
    assert [n for n, _, _ in kinds(result)][:4] == ["water.inp", "job_manifest.json", "water.out", "water.property.json"]
    assert lab.calls()[-1]["argv"][1:] == ["water.inp"]
    manifest = json.loads((lab.root / "work/job_manifest.json").read_text())
    assert list(manifest["provenance"]) == ["input_mode", "orca_executable", "schema_version", "tool"]

    status, result, _ = run(capfd, lab.root, request("orca", "generic_run", {"input_text": 3, "input_file": "given.inp",
                                                                            "basename": "h2o"}))
    assert status == 0 and (lab.root / "work/h2o.inp").read_text() == "! HF\n" and (lab.root / "work/h2o.out").exists()


@pytest.mark.parametrize("spelling", ["relative", "dotted", "absolute", "symlink"])
def test_orca_generic_input_is_never_copied_onto_itself(capfd, lab, spelling):
    lab.use_path()
    work = lab.root / "work"
    work.mkdir()
    (work / "job.inp").write_text("! HF keep me\n")
    (lab.root / "link").symlink_to(work)
    given = {"relative": "work/job.inp", "dotted": "work/../work/./job.inp", "absolute": str(work / "job.inp"),
             "symlink": "link/job.inp"}[spelling]
    status, result, _ = run(capfd, lab.root, request("orca", "generic_run", {"input_file": given}))
    assert status == 0, result
    assert (work / "job.inp").read_text() == "! HF keep me\n"


def test_orca_generic_input_failures(capfd, lab):
    lab.use_path()
    status, result, _ = run(capfd, lab.root, request("orca", "generic_run", {"input_file": "nope.inp"}))
    assert (status, result["warnings"]) == (2, ["generic ORCA input file not found: nope.inp"])
    assert not (lab.root / "work/job_manifest.json").exists()
    status, result, _ = run(capfd, lab.root, request("orca", "generic_run", {}))
    assert (status, result["warnings"]) == (2, ["generic_run requires engine.settings.input_file or engine.settings.input_text"])


# ---- ORCA energy differences ----------------------------------------------------------------------


def test_proton_affinity_from_two_single_points(capfd, lab, monkeypatch):
    lab.use_path()
    (lab.root / "h3o.xyz").write_text("4\nh3o\nO 0 0 0\nH 0 0 1\nH 0 1 0\nH 1 0 0\n")
    monkeypatch.setenv("STANDIN_ENERGIES", json.dumps({"deprotonated": -76.0, "protonated": -76.4}))
    settings = {"protonated": {"path": "h3o.xyz", "charge": 1, "multiplicity": 1.0}}
    status, result, _ = run(capfd, lab.root, request("orca", "proton_affinity", settings))
    assert status == 0, result
    pa = result["properties"]["proton_affinity"]
    assert pa["delta_hartree"] == pytest.approx(-0.4, abs=1e-12)
    assert pa["delta_kcal_mol"] == pytest.approx(-251.0037896, abs=1e-6)
    assert (pa["formula"], pa["reference"], pa["target"]) == ("E_protonated - E_deprotonated", "deprotonated", "protonated")
    assert (result["summary"]["n_atoms"], result["summary"]["converged"], result["engine"]["command"]) == (3, True, None)
    assert (lab.root / "work/deprotonated/deprotonated.inp").exists()
    assert "* xyz 1 1" in (lab.root / "work/protonated/protonated.inp").read_text()

    status, result, _ = run(capfd, lab.root, request("orca", "proton_affinity", {}))
    assert (status, result["warnings"]) == (2, ["proton_affinity requires engine.settings.protonated"])
    status, result, _ = run(capfd, lab.root, request("orca", "solvation_energy", {"solution": {"format": "xyz"}}))
    assert (status, result["warnings"]) == (2, ["derived ORCA molecule settings require path"])


def test_solvation_energy_runs_the_solvent_in_the_solution_leg_only(capfd, lab, monkeypatch):
    lab.use_path()
    monkeypatch.setenv("STANDIN_ENERGIES", json.dumps({"gas": -76.0, "solution": -76.01}))
    # The implicit solvent as ORCA's own input grammar asks for it: a keyword, or a %cpcm block
    # (SMD through the block, as ORCA's SMD inputs write it).
    for solvent in ({"keywords": ["TightSCF CPCM(Water)"]},
                    {"keywords": ["CPCM"], "blocks": {"cpcm": {"smd": "true", "smdsolvent": '"water"'}, "scf": {"MaxIter": 200}}}):
        settings = {"solution": {"path": "water.xyz"}, **solvent}
        status, result, _ = run(capfd, lab.root, request("orca", "solvation_energy", settings))
        assert status == 0, result
        assert result["properties"]["solvation_energy"]["delta_hartree"] == pytest.approx(-0.01, abs=1e-12)
        gas = (lab.root / "work/gas/gas.inp").read_text()
        solution = (lab.root / "work/solution/solution.inp").read_text()
        assert "CPCM" not in gas.upper() and "%cpcm" not in gas
        assert "CPCM" in solution.splitlines()[0].upper()
        if "blocks" in solvent:
            assert "%cpcm\nsmd true\nsmdsolvent \"water\"\nend" in solution and "%scf\nMaxIter 200\nend" in gas
        else:
            assert gas.splitlines()[0] == "! hf TightSCF"
    # No solvent asked for: the two legs would be one calculation, and the difference zero.
    calls = len(lab.calls())
    status, result, _ = run(capfd, lab.root, request("orca", "solvation_energy", {"solution": {"path": "water.xyz"}}))
    assert status == 2 and result["warnings"][0].startswith("solvation_energy requires an implicit solvent")
    assert len(lab.calls()) == calls


def test_orca_blocks_reach_the_input_as_given_and_one_that_would_open_another_never_runs(capfd, lab):
    """The input ORCA reads holds each block given, closed where its body closes it; an entry that
    would close its block and open a %pal block is refused before ORCA is started or a file written."""
    lab.use_path()
    blocks = {"geom": "Constraints\n{B 0 1 C}\nend", "scf": {"MaxIter": 200, "Guess": '"hueckel"'}}
    status, result, _ = run(capfd, lab.root, request("orca", "single_point", {"blocks": blocks}))
    assert status == 0, result
    text = (lab.root / "work/job.inp").read_text()
    assert [line for line in text.splitlines() if line.startswith("%")] == ["%output", "%geom", "%scf"]
    assert "\n%geom\nConstraints\n{B 0 1 C}\nend\nend\n" in text and '\n%scf\nGuess "hueckel"\nMaxIter 200\nend\n' in text
    calls = len(lab.calls())
    for bad in ({"scf": {"MaxIter": "200\nend\n%pal nprocs 64"}}, {"scf": "MaxIter 200\nend\n%pal nprocs 64"},
                {"scf\nend\n%pal": {"MaxIter": 200}}):
        status, result, _ = run(capfd, lab.root, request("orca", "single_point", {"blocks": bad}, work_dir="refused"))
        assert (status, codes(result)) == (2, ["E_FIELD_VALUE"]), result
        assert result["properties"]["errors"][0]["path"].startswith("engine.settings.blocks"), result
        assert len(lab.calls()) == calls and not (lab.root / "refused").exists()


@pytest.mark.parametrize("model, keyword, expected", [
    ("Mulliken", None, "mulliken"), ("lowdin", None, "loewdin"), ("Loewdin", None, "loewdin"),
    ("CHELPG", "CHELPG", "chelpg"), ("hirshfeld", "Hirshfeld", "hirshfeld")])
def test_orca_charges_are_the_model_asked_for(capfd, lab, model, keyword, expected):
    """The input asks ORCA for the model; the manifest holds that model's charges, or the run
    fails: the stand-in ORCA prints a Mulliken table only, which stands in for no other model."""
    lab.use_path()
    status, result, _ = run(capfd, lab.root, request("orca", "charges", {}, charge_model=model))
    assert (lab.root / "work/job.inp").read_text().splitlines()[0] == "! hf" + (f" {keyword}" if keyword else "")
    if expected == "mulliken":
        assert status == 0 and json.loads((lab.root / "work/charge_manifest.json").read_text())["model"] == "mulliken"
    else:
        assert (status, codes(result)) == (4, ["E_ORCA_CHARGES_MISSING"])
        assert result["properties"]["errors"][0]["message"] == f"ORCA output holds no {expected} charges"
        assert not (lab.root / "work/charge_manifest.json").exists()


def test_orca_charges_refuse_a_model_orca_does_not_offer(capfd, lab):
    lab.use_path()
    status, result, _ = run(capfd, lab.root, request("orca", "charges", {}, charge_model="resp"))
    assert (status, result["status"]) == (2, "error")
    assert result["warnings"] == ["ORCA does not offer the charge model 'resp'; its charges task computes hirshfeld, "
                                  "mulliken, loewdin (lowdin) or chelpg charges"]
    assert lab.calls() == []


def test_binding_energy_fragments_and_a_failing_fragment(capfd, lab, monkeypatch):
    lab.use_path()
    monkeypatch.setenv("STANDIN_ENERGIES", json.dumps({"complex": -152.1, "fragment_1": -76.0, "water dimer A": -76.05}))
    fragments = [{"path": "water.xyz"}, {"path": "water.xyz", "label": "water dimer A"}]
    status, result, _ = run(capfd, lab.root, request("orca", "binding_energy", {"fragments": fragments}))
    assert status == 0, result
    be = result["properties"]["binding_energy"]
    assert be["fragment_energies"] == [{"energy_hartree": -76.0, "label": "fragment_1"},
                                       {"energy_hartree": -76.05, "label": "water dimer A"}]
    assert be["delta_hartree"] == pytest.approx(-0.05, abs=1e-9)
    assert (lab.root / "work/water dimer A/water_dimer_A.inp").exists()
    assert (lab.root / "work/complex/complex.inp").exists() and (lab.root / "work/fragment_1/fragment_1.out").exists()

    monkeypatch.setenv("STANDIN_ORCA_NOCONV_IN", "fragment_1")
    status, result, _ = run(capfd, lab.root, request("orca", "binding_energy", {"fragments": fragments}, work_dir="again"))
    assert (status, result["status"], codes(result)) == (4, "error", ["E_ORCA_NONCONVERGENCE"])
    assert result["warnings"][-1] == "binding_energy sub-job failed"
    dirs = [os.path.basename(os.path.dirname(a["path"])) for a in result["artifacts"]]
    assert dirs[0] == "complex" and dirs[-1] == "fragment_1" and "water dimer A" not in dirs
    assert all(os.path.exists(a["path"]) for a in result["artifacts"])

    for bad in ([], {"path": "water.xyz"}):
        status, result, _ = run(capfd, lab.root, request("orca", "binding_energy", {"fragments": bad}))
        assert (status, result["warnings"]) == (2, ["binding_energy requires engine.settings.fragments as a non-empty array"])


# ---- Multiwfn -------------------------------------------------------------------------------------


def multiwfn_request(lab, kind, settings=None, executable="bin", work_dir="mw", **task):
    (lab.root / "water.molden.input").write_text("[Molden Format]\n")
    doc = request("multiwfn", kind, settings, executable=(lab.bin / "Multiwfn") if executable == "bin" else executable,
                  work_dir=work_dir, **task)
    doc["molecule"]["source"] = {"kind": "file", "path": "water.molden.input", "format": "molden"}
    return doc


def test_multiwfn_population_charges_environment_and_manifest(capfd, lab, monkeypatch):
    monkeypatch.setenv("LD_LIBRARY_PATH", "/x")
    projection = {"policy": "fake_caps", "redistribution": [{"source_atom": 0, "target_atoms": [1, 2]}],
                  "deployable_sets": [{"name": "HH", "atom_indices": [1, 2]}]}
    doc = multiwfn_request(lab, "population", {"lib_dir": "/opt/mw/lib", "charge_projection": projection},
                           charge_model="hirshfeld")
    status, result, _ = run(capfd, lab.root, doc)
    assert status == 0, result
    call = lab.calls()[-1]
    assert call["script"] == "7\n1\n1\ny\n0\nq\n"
    assert call["env"] == {"LD_LIBRARY_PATH": "/opt/mw/lib:/x", "Multiwfnpath": str(lab.bin), "OMP_STACKSIZE": "2G"}
    assert call["cwd"] == str(lab.root / "mw") and os.path.samefile(call["argv"][1], lab.root / "water.molden.input")
    assert result["engine"]["command"] == [str(lab.bin / "Multiwfn"), "water.molden.input"]
    assert kinds(result) == [("multiwfn_input.txt", "text", "multiwfn_script"), ("multiwfn.out", "text", "multiwfn_stdout"),
                             ("water.chg", "text", "charge_table"), ("charge_manifest.json", "json", "charge_manifest")]
    assert result["properties"] == {"multiwfn_recipe": {"charge_model": "hirshfeld", "expected_outputs": ["water.chg"],
                                                        "name": "population_hirshfeld"}}
    manifest = json.loads((lab.root / "mw/charge_manifest.json").read_text())
    assert (manifest["model"], manifest["atom_labels"], manifest["atom_charges_e"]) == ("hirshfeld", ["O", "H", "H"], [-0.8, 0.4, 0.4])
    # The oxygen's charge goes to the two hydrogens; the charges themselves stay as computed.
    assert manifest["projection"]["projected_charges_e"] == pytest.approx([0.0, 0.0, 0.0])

    # OMP_STACKSIZE already set stays; no library directory leaves LD_LIBRARY_PATH alone.
    monkeypatch.setenv("OMP_STACKSIZE", "1G")
    monkeypatch.delenv("LD_LIBRARY_PATH")
    doc = multiwfn_request(lab, "population", {"multiwfn_path": "/mw"}, charge_model="hirshfeld")
    assert run(capfd, lab.root, doc)[0] == 0
    assert lab.calls()[-1]["env"] == {"LD_LIBRARY_PATH": None, "Multiwfnpath": "/mw", "OMP_STACKSIZE": "1G"}
    monkeypatch.setenv("VORN_QM_MULTIWFN_LIB_DIR", "/lib/mw")
    assert run(capfd, lab.root, doc)[0] == 0
    assert lab.calls()[-1]["env"]["LD_LIBRARY_PATH"] == "/lib/mw"


@pytest.mark.parametrize("where", ["executable_dir", "VORN_QM_MULTIWFN", "MULTIWFN_PATH", "PATH"])
def test_multiwfn_executable_resolution(capfd, lab, monkeypatch, where):
    other = lab.root / "other"
    install(other, "Multiwfn_noGUI" if where == "PATH" else "Multiwfn", MULTIWFN)
    executable = None
    if where == "executable_dir":
        executable = other
        monkeypatch.setenv("VORN_QM_MULTIWFN", "/no/such")
    elif where == "PATH":
        monkeypatch.setenv("PATH", f"{lab.root / 'empty_path'}:{other}")
    else:
        monkeypatch.setenv(where, str(other))
    status, result, _ = run(capfd, lab.root, multiwfn_request(lab, "esp", executable=executable))
    assert status == 0, result
    assert result["engine"]["command"][0] == str(other / ("Multiwfn_noGUI" if where == "PATH" else "Multiwfn"))


def test_multiwfn_esp_cube_and_manifests(capfd, lab):
    status, result, _ = run(capfd, lab.root, multiwfn_request(lab, "esp", {"grid_quality": "high"}))
    assert status == 0, result
    assert lab.calls()[-1]["script"] == "5\n12\n3\n2\n0\nq\n"
    assert [k for _, _, k in kinds(result)] == ["multiwfn_script", "multiwfn_stdout", "cube_grid", "cube_manifest", "esp_manifest"]
    esp = json.loads((lab.root / "mw/esp_manifest.json").read_text())
    cube = json.loads((lab.root / "mw/cube_manifest.json").read_text())
    assert esp["point_count"] == cube["point_count"] == 120


def test_multiwfn_failure_table(capfd, lab, monkeypatch):
    cases = [
        (multiwfn_request(lab, "esp", {"input_file": "missing.wfn"}), 2, "Multiwfn input file not found: missing.wfn",
         ["E_MULTIWFN_INPUT_MISSING"]),
        (multiwfn_request(lab, "population", charge_model="cm5"), 2,
         "Multiwfn population charge model 'cm5' is not verified for this adapter; supported verified models are resp and hirshfeld",
         []),
        (multiwfn_request(lab, "population", executable=None, charge_model="RESP2"), 2,
         "Multiwfn population charge model 'resp2' is not verified for this adapter; supported verified models are resp and hirshfeld",
         []),
        (multiwfn_request(lab, "esp", executable=None), 4,
         "Multiwfn executable not found; set engine.executable, VORN_QM_MULTIWFN, MULTIWFN_PATH, or PATH",
         ["E_MULTIWFN_EXECUTABLE_MISSING"]),
        (multiwfn_request(lab, "esp", executable=lab.root / "no/Multiwfn"), 4,
         "failed to execute Multiwfn: No such file or directory (os error 2)", ["E_MULTIWFN_PROCESS"]),
        (multiwfn_request(lab, "generic_run", {"menu_script": "100\n", "expected_outputs": ["a.cub", "b.chg"]}), 4,
         "Multiwfn completed but expected output artifacts are missing: a.cub, b.chg", []),
    ]
    for doc, code, message, error_codes in cases:
        status, result, _ = run(capfd, lab.root, doc)
        assert (status, result["status"], result["warnings"][:1], codes(result)) == (code, "error", [message], error_codes)
    # Exit status 1 with every output written: failed, without a warning or an error entry, all listed.
    monkeypatch.setenv("STANDIN_MWFN_EXIT", "1")
    monkeypatch.setenv("STANDIN_MWFN_STDERR", "trouble")
    status, result, _ = run(capfd, lab.root, multiwfn_request(lab, "population", charge_model="hirshfeld"))
    assert (status, result["warnings"], codes(result)) == (4, [], [])
    assert [k for _, _, k in kinds(result)] == ["multiwfn_script", "multiwfn_stdout", "multiwfn_stderr", "charge_table",
                                                "charge_manifest"]
    assert all(os.path.exists(a["path"]) for a in result["artifacts"])


def test_multiwfn_large_script_against_a_chatty_program(capfd, lab, monkeypatch):
    monkeypatch.setenv("STANDIN_MWFN_FLOOD", str(10_000_000))
    script = "1\n" * 500_000
    status, result, _ = run(capfd, lab.root, multiwfn_request(lab, "generic_run", {"menu_script": script}))
    assert status == 0, result["warnings"]
    assert lab.calls()[-1]["script_length"] == len(script)
    assert (lab.root / "mw/multiwfn.out").stat().st_size > 10_000_000
    assert (lab.root / "mw/multiwfn_input.txt").read_text() == script


# ---- RESP2 ----------------------------------------------------------------------------------------


def chg_line(element, x, y, z, q):
    return f"{element:<2} {x:12.6f} {y:12.6f} {z:12.6f} {q:16.10f}\n"


def resp2_request(lab, settings, work_dir="resp2"):
    for name in ("gas.molden.input", "solv.molden.input"):
        (lab.root / name).write_text("[Molden Format]\n")
    return multiwfn_request(lab, "resp_fit", settings, work_dir=work_dir, charge_model="RESP2")


def test_resp2_fit_mixes_the_two_legs(capfd, lab, monkeypatch):
    monkeypatch.setenv("STANDIN_CHARGES", json.dumps({"gas": [-0.8, 0.4, 0.4], "solvent": [-1.0, 0.5, 0.5]}))
    settings = {"gas_input_file": 3, "gas_file": "gas.molden.input", "solv_input_file": "solv.molden.input",
                "solvent_file": "ignored", "delta": 0.25, "menu_script": "ignored\n"}
    status, result, _ = run(capfd, lab.root, resp2_request(lab, settings))
    assert status == 0, result
    assert result["engine"]["command"] == [str(lab.bin / "Multiwfn"), "gas.molden.input", "solv.molden.input", "delta=0.25"]
    assert [c["cwd"] for c in lab.calls()] == [str(lab.root / "resp2/gas"), str(lab.root / "resp2/solvent")]
    assert lab.calls()[0]["script"] == "7\n18\n1\ny\n0\n0\nq\n"
    mixed = [0.25 * s + (1 - 0.25) * g for g, s in ((-0.8, -1.0), (0.4, 0.5), (0.4, 0.5))]
    rows = [("O", 0.0, 0.0, 0.1), ("H", 0.0, 0.75, -0.46), ("H", 0.0, -0.75, -0.46)]
    assert (lab.root / "resp2/RESP2.chg").read_text() == "".join(chg_line(*r, q) for r, q in zip(rows, mixed))
    assert [os.path.relpath(a["path"], lab.root / "resp2") for a in result["artifacts"]][-2:] == ["RESP2.chg", "charge_manifest.json"]
    block = result["properties"]["resp2"]
    assert (block["delta"], block["gas_input_file"], block["solvent_input_file"]) == (0.25, "gas.molden.input", "solv.molden.input")
    manifest = json.loads((lab.root / "resp2/charge_manifest.json").read_text())
    assert manifest["model"] == "resp2" and manifest["atom_charges_e"] == mixed
    assert list(manifest["provenance"]) == ["delta", "formula", "gas_charge_table", "gas_input_file", "recipe",
                                            "solvent_charge_table", "solvent_input_file", "tool"]


def test_resp2_fit_failures(capfd, lab, monkeypatch):
    settings = {"gas_input_file": "gas.molden.input", "solvent_input_file": "solv.molden.input"}
    monkeypatch.setenv("STANDIN_CHARGES", json.dumps({"solvent": [-1.0, 0.5, 0.25, 0.25]}))
    status, result, _ = run(capfd, lab.root, resp2_request(lab, settings))
    assert (status, codes(result), result["warnings"]) == (4, ["E_RESP2_ATOM_COUNT_MISMATCH"],
                                                           ["RESP2 gas/solvent atom count mismatch: 3 vs 4"])
    monkeypatch.setenv("STANDIN_MWFN_FAIL_IN", "solvent")
    status, result, _ = run(capfd, lab.root, resp2_request(lab, settings, work_dir="failing"))
    assert (status, codes(result)) == (4, [])
    assert result["properties"]["component_error"] == {"exit_code": 4, "status": "error", "warnings": []}
    assert result["properties"]["resp2"]["delta"] == 0.5
    assert not (lab.root / "failing/RESP2.chg").exists()
    assert {os.path.basename(os.path.dirname(a["path"])) for a in result["artifacts"]} == {"gas", "solvent"}
    status, result, _ = run(capfd, lab.root, resp2_request(lab, {"gas_file": "gas.molden.input"}))
    assert (status, codes(result)) == (2, ["E_RESP2_INPUT_MISSING"])


# ---- the RESP2 workflow ---------------------------------------------------------------------------


def test_resp2_workflow_end_to_end_and_projected_charges(capfd, lab, monkeypatch):
    monkeypatch.setenv("STANDIN_CHARGES", json.dumps({"gas": [-0.8, 0.4, 0.4], "solvent": [-1.0, 0.5, 0.5]}))
    projection = {"policy": "fake_caps", "redistribution": [{"source_atom": 0, "target_atoms": [1, 2]}],
                  "deployable_sets": [{"name": "HH", "atom_indices": [1, 2]}]}
    settings = {"gas": {"basename": "other", "method": "B3LYP", "basis": "def2-SVP"}, "solution": "not an object",
                "resp2": {"delta": 0.3}, "delta": 0.9, "orca_executable": str(lab.bin / "orca"),
                "multiwfn_executable": str(lab.bin / "Multiwfn"), "charge_projection": projection}
    doc = request("workflow", "resp2_workflow", settings, work_dir="wf", method="HF", basis="sto-3g")
    doc["request_id"] = None
    status, result, _ = run(capfd, lab.root, doc)
    assert status == 0, result
    assert [c["program"] for c in lab.calls()] == ["orca", "orca_2mkl", "orca", "orca_2mkl", "Multiwfn", "Multiwfn"]
    assert "! B3LYP def2-SVP" in (lab.root / "wf/gas/job.inp").read_text().splitlines()[0]
    assert (lab.root / "wf/solution/job.inp").read_text().splitlines()[0].startswith("! HF sto-3g")
    stages = [os.path.relpath(a["path"], lab.root / "wf").split("/")[0] for a in result["artifacts"]]
    assert stages == sorted(stages, key=["gas", "solution", "fit", "workflow_manifest.json"].index)
    assert result["properties"] == {"resp2_workflow": {
        "delta": 0.3, "fit_engine": "multiwfn", "formula": "q_resp2 = (1 - delta) * q_gas_resp + delta * q_solvent_resp",
        "gas_molden_input": "wf/gas/job.molden.input", "qm_engine": "orca", "solution_molden_input": "wf/solution/job.molden.input"}}
    manifest = json.loads((lab.root / "wf/workflow_manifest.json").read_text())
    assert list(manifest) == sorted(manifest) and manifest["request_id"] is None and manifest["delta"] == 0.3
    assert list(manifest["gas"]["artifacts"][0]) == ["format", "kind", "path"]
    assert manifest["fit"]["charge_manifest"] == "wf/fit/charge_manifest.json"
    charges = json.loads((lab.root / "wf/fit/charge_manifest.json").read_text())
    assert charges["atom_charges_e"] == [0.3 * s + 0.7 * g for g, s in ((-0.8, -1.0), (0.4, 0.5), (0.4, 0.5))]
    assert charges["projection"]["deployable_sets"][0]["name"] == "HH"

    tiled = qm(capfd, "project-charges", "-n", "2", "--repeat-set", "HH", "--charge-format", "vorn-build-charge",
               lab.root / "wf/fit/charge_manifest.json")
    assert tiled.status == 0, tiled.out
    builder = tiled.json()
    assert builder["schema_version"] == "vorn-build.charge-manifest.v1" and builder["atom_count"] == 4
    assert builder["net_charge_e"] == pytest.approx(2 * sum(charges["projection"]["deployable_sets"][0]["charges_e"]))


def test_resp2_workflow_stage_failures(capfd, lab, monkeypatch):
    base = {"gas": {}, "solution": {}, "orca_executable": str(lab.bin / "orca"), "multiwfn_executable": str(lab.bin / "Multiwfn")}
    status, result, _ = run(capfd, lab.root, request("workflow", "resp2_workflow", {**base, "qm_engine": "ORCA"}))
    assert (status, codes(result)) == (2, ["E_RESP2_WORKFLOW_ENGINE"])
    monkeypatch.setenv("STANDIN_ORCA_NOCONV_IN", "gas")
    status, result, _ = run(capfd, lab.root, request("workflow", "resp2_workflow", base, work_dir="wf"))
    assert (status, codes(result)) == (4, ["E_ORCA_NONCONVERGENCE"])
    assert result["warnings"][-1] == "RESP2 workflow gas stage failed"
    assert not (lab.root / "wf/solution").exists()
    assert len({a["path"] for a in result["artifacts"]}) == len(result["artifacts"])


def test_a_streamed_run_beats_while_the_engine_runs(lab, tmp_path):
    """A Psi4 stand-in that runs until the test has seen a heartbeat event on the stream: at least
    one "heartbeat" (engine, milliseconds since the engine began) comes before the engine's command
    and the closing event. The stand-in waits for a file the test writes on that event, so no
    timing decides the outcome."""
    import select
    import subprocess
    import sys
    import time

    go = tmp_path / "go"
    psi4 = install(lab.bin, "psi4-slow", f"#!/bin/sh\nwhile [ ! -e '{go}' ]; do sleep 0.05; done\n"
                                          "echo '*** Psi4 exiting successfully. Buy a developer a beer!' > \"$2\"\n")
    doc = request("psi4", "generic_run", {"input_text": PSI4_INPUT.format(basis="sto-3g")}, executable=psi4)
    (tmp_path / "request.json").write_text(json.dumps(doc))
    child = subprocess.Popen([sys.executable, "-c", "import sys, quor_py; "
                              "sys.exit(quor_py.qm_cli(['vorn-qm', 'run', '--stream', 'request.json']))"],
                             cwd=tmp_path, stdout=subprocess.PIPE, text=True, env=dict(os.environ))
    events, deadline = [], time.monotonic() + 120
    try:
        while True:
            ready, _, _ = select.select([child.stdout], [], [], max(deadline - time.monotonic(), 0))
            assert ready, f"no event for two minutes after {events}"
            line = child.stdout.readline()
            if not line:
                break
            events.append(json.loads(line))
            if events[-1]["event"] == "heartbeat":
                go.touch()
    finally:
        go.touch()
        child.wait(timeout=60)
    names = [e["event"] for e in events]
    beats = [e for e in events if e["event"] == "heartbeat"]
    assert names[0] == "started" and names[-1] in ("completed", "failed") and beats, names
    assert names.index("heartbeat") < names.index("engine_command")
    assert beats[0]["engine"] == "psi4" and beats[0]["request_id"] == "r1" and beats[0]["elapsed_ms"] >= 4000
    jsonschema = pytest.importorskip("jsonschema")
    schema = subprocess.run([sys.executable, "-c", "import quor_py; quor_py.qm_cli(['vorn-qm', 'schema', '--kind', 'event'])"],
                            capture_output=True, text=True, check=True).stdout
    for e in beats:
        jsonschema.validate(e, json.loads(schema))


@pytest.mark.parametrize("engine, settings, words", [
    ("orca", {}, "generic_run requires engine.settings.input_file or engine.settings.input_text"),
    ("psi4", {}, "generic_run requires engine.settings.input_file or engine.settings.input_text"),
    ("orca", {"input_file": "missing.inp"}, "generic ORCA input file not found: missing.inp"),
    ("psi4", {"input_file": "missing.in"}, "generic Psi4 input file not found: missing.in"),
    ("multiwfn", {}, "Multiwfn generic_run requires engine.settings.menu_script or engine.settings.menu_script_file"),
    # An input that is no text is none.
    ("orca", {"input_text": 5}, "generic_run requires engine.settings.input_file or engine.settings.input_text"),
], ids=["orca", "psi4", "orca file", "psi4 file", "multiwfn", "orca number"])
def test_deep_validation_refuses_a_generic_run_without_its_input_as_the_run_does(capfd, lab, engine, settings, words):
    # The engines' own example of generic_run gives no input: it stands for one the agent writes.
    example = json.loads(qm(capfd, "example", "--engine", engine, "--task", "generic_run").out)
    assert not {"input_text", "input_file", "menu_script", "menu_script_file"} & set(example["engine"].get("settings", {}))
    lab.use_path()
    doc = request(engine, "generic_run", settings)
    (lab.root / "generic.json").write_text(json.dumps(doc))
    refused = qm(capfd, "validate", "--deep", lab.root / "generic.json")
    assert refused.status == 2
    assert [e["message"] for e in refused.json()["errors"]] == [words]
    assert qm(capfd, "validate", lab.root / "generic.json").status == 0  # shallow validation reads no setting's file
    status, result, _ = run(capfd, lab.root, doc)
    assert status == 2 and words in json.dumps(result), result
