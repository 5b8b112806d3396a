"""The vorn-qm command line driven through qm_cli: parser reports, help and version, exit statuses,
rendering and output files, asserted on the process's own standard output and error."""

import json
import os
import stat

import pytest
import yaml

import quor_py
from qmtool import minimal_request, qm, write_json

MORE = "For more information, try '--help'.\n"


@pytest.mark.parametrize(
    "args, status, out, err",
    [
        # (argument list after the program name or None for an empty list, status, stdout check, stderr check)
        (None, 2, "", "Native vorn-qm agent contract CLI\n\nUsage: vorn-qm <COMMAND>"),
        ([], 2, "", "Native vorn-qm agent contract CLI\n\nUsage: vorn-qm <COMMAND>"),
        (["--help"], 0, "Native vorn-qm agent contract CLI\n\nUsage: vorn-qm <COMMAND>", ""),
        (["-V"], 0, "=vorn-qm 0.1.0\n", ""),
        (["--version"], 0, "=vorn-qm 0.1.0\n", ""),
        (["projection"], 2, "", "Usage: vorn-qm projection <COMMAND>"),
        (["help", "validate"], 0, "Usage: vorn-qm validate [OPTIONS] <REQUEST>", ""),
        (["schema", "--format", "xml"], 2, "",
         "=error: invalid value 'xml' for '--format <FORMAT>'\n  [possible values: json, yaml]\n\n" + MORE),
        (["example", "--format", "jsn"], 2, "", "tip: a similar value exists: 'json'"),
        (["example", "--format", "JSON"], 2, "", "error: invalid value 'JSON' for '--format <FORMAT>'"),
        (["example", "--format", "Json"], 2, "", "error: invalid value 'Json'"),
        (["capabilities", "--threads", "4294967296"], 2, "", "error: invalid value '4294967296' for '--threads <THREADS>': "),
        (["schema", "--format", "json", "--format", "yaml"], 2, "",
         "error: the argument '--format <FORMAT>' cannot be used multiple times"),
        (["schema", "--json", "--json"], 2, "", "error: the argument '--json' cannot be used multiple times"),
        (["convert-manifest", "m.json", "--json"], 2, "", "error: unexpected argument '--json' found"),
        (["convert-manifest", "m.json", "--format", "json"], 2, "", "error: unexpected argument '--format' found"),
        (["convert-manifest", "m.json", "-n", "3"], 2, "", "error: unexpected argument '-n' found"),
        (["project-charges", "m.json"], 2, "",
         "error: the following required arguments were not provided:\n  --repeat-count <REPEAT_COUNT>\n"),
        (["inspect-output", "out.log"], 2, "", "not provided:\n  --engine <ENGINE>\n"),
        (["inspect-output", "--engine", "orca"], 2, "", "not provided:\n  <OUTPUT>\n"),
        (["projection", "infer", "--training-mol2", "a.mol2"], 2, "", "not provided:\n  --middle-mol2 <MIDDLE_MOL2>\n"),
        (["shema"], 2, "", "error: unrecognized subcommand 'shema'\n\n  tip: a similar subcommand exists: 'schema'"),
        (["schema", "--formt", "json"], 2, "", "tip: a similar argument exists: '--format'"),
        (["validate"], 2, "", "not provided:\n  <REQUEST>\n"),
        (["example", "--format", "yaml", "--json"], 0, "{\n  \"engine\": {", ""),
    ],
)
def test_parser_reports_help_and_version(capfd, args, status, out, err):
    result = qm(capfd, *(args or []), program=None if args is None else "vorn-qm")
    assert result.status == status
    for got, want in ((result.out, out), (result.err, err)):
        if want.startswith("="):
            assert got == want[1:]
        elif want == "":
            assert got == ""
        else:
            assert want in got


def test_program_name_is_the_first_element(capfd):
    # A list that starts with a subcommand takes it as the program name.
    result = qm(capfd, "doctor", program=None)
    assert result.status == 2 and result.out == ""
    assert "Usage: doctor <COMMAND>" in result.err
    assert qm(capfd, "-V", program="/usr/local/bin/vorn-qm").out == "vorn-qm 0.1.0\n"


def test_every_error_report_ends_with_the_help_hint(capfd):
    for args in (["shema"], ["schema", "--format", "xml"], ["project-charges", "m"], ["run"]):
        result = qm(capfd, *args)
        assert result.err.startswith("error: ") and result.err.endswith("\n\n" + MORE)


def test_subcommand_help_shows_defaults_and_possible_values(capfd):
    page = qm(capfd, "project-charges", "--help").out
    assert "-n, --repeat-count <REPEAT_COUNT>" in page
    assert "[default: mid]" in page
    assert "[default: vorn-qm] [possible values: vorn-qm, vorn-build-charge]" in page
    assert "--json\n" in page  # flags show no annotation
    assert qm(capfd, "project-charges", "-h").out == page


def test_rendering_json_and_yaml_with_sorted_keys(capfd):
    as_json = qm(capfd, "example")
    assert as_json.status == 0 and as_json.out.endswith("}\n")
    doc = as_json.json()
    assert list(doc) == sorted(doc)
    as_yaml = qm(capfd, "example", "--format", "yaml")
    assert yaml.safe_load(as_yaml.out) == doc
    assert qm(capfd, "example", "--format", "yaml", "--json").json() == doc
    # Texts that a YAML reader would take for other values stay texts.
    for engine in ("yes", "Off", "null", "1.5", "-x", "a: b", "#c", "~"):
        assert yaml.safe_load(qm(capfd, "example", "--engine", engine, "--format", "yaml").out)["engine"]["name"] == engine


def test_schema_kind_hyphens_and_unknown_kinds(capfd):
    assert qm(capfd, "schema", "--kind", "job-manifest").json()["title"] == "JobManifest"
    assert qm(capfd, "schema", "--kind", "charge-manifest").json()["title"] == "ChargeManifest"
    assert qm(capfd, "schema").json()["title"] == "QmRequest"
    for kind in ("Request", "request ", ""):
        capfd.readouterr()
        with pytest.raises(RuntimeError) as info:
            quor_py.qm_cli(["vorn-qm", "schema", "--kind", kind])
        assert str(info.value).startswith("schema target must be request, result, event, job_manifest,")
        assert str(info.value).endswith("settings_resp2_workflow, or charge_projection")
        assert capfd.readouterr() == ("", "")


def test_out_writes_the_document_and_prints_the_path(capfd, tmp_path):
    target = tmp_path / "schema.json"
    result = qm(capfd, "schema", "--kind", "molecule", "--out", target)
    assert result.status == 0 and result.out == f"{target}\n"
    assert target.read_text().endswith("}\n")
    assert json.loads(target.read_text())["title"] == "QmMoleculeSpec"
    missing_dir = tmp_path / "absent" / "schema.json"
    with pytest.raises(RuntimeError, match=r"No such file or directory \(os error 2\)"):
        quor_py.qm_cli(["vorn-qm", "schema", "--out", str(missing_dir)])
    assert capfd.readouterr() == ("", "")
    # A target that cannot be replaced leaves no partial file beside it.
    blocked = tmp_path / "blocked"
    blocked.mkdir()
    with pytest.raises(RuntimeError, match=r"\(os error \d+\)"):
        quor_py.qm_cli(["vorn-qm", "schema", "--out", str(blocked)])
    assert sorted(p.name for p in tmp_path.iterdir()) == ["blocked", "schema.json"]
    # A device is written in place, not replaced by a regular file.
    assert qm(capfd, "schema", "--out", os.devnull).out == f"{os.devnull}\n"
    # The longest name a folder holds: the scratch file beside it stays within that limit.
    longest = tmp_path / ("s" * 250 + ".json")
    assert qm(capfd, "schema", "--kind", "molecule", "--out", longest).status == 0
    assert json.loads(longest.read_text())["title"] == "QmMoleculeSpec"
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["blocked", longest.name, "schema.json"])
    assert stat.S_ISCHR(os.stat(os.devnull).st_mode)


def test_unreadable_requests_raise_without_output(capfd, tmp_path):
    missing = tmp_path / "missing.json"
    with pytest.raises(RuntimeError) as err:
        quor_py.qm_cli(["vorn-qm", "run", str(missing)])
    assert str(err.value) == f"cannot read request '{missing}': No such file or directory (os error 2)"
    assert capfd.readouterr() == ("", "")
    bad = tmp_path / "latin1.json"
    bad.write_bytes(b'{"request_id": "caf\xe9"}')
    with pytest.raises(RuntimeError, match=r"^cannot read request '.*latin1.json': stream did not contain valid UTF-8$"):
        quor_py.qm_cli(["vorn-qm", "validate", str(bad)])
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize(
    "text, message",
    [
        ("[]", "request must decode to a JSON object"),
        ('{"validation": 5}', "request.validation must decode to a JSON object"),
        ('{"validation": null}', "request.validation must decode to a JSON object"),
        ("{", "EOF while parsing an object at line 1 column 1"),
    ],
)
def test_depth_override_failures(capfd, tmp_path, text, message):
    path = write_json(tmp_path / "r.json", text)
    with pytest.raises(RuntimeError) as info:
        quor_py.qm_cli(["vorn-qm", "validate", "--deep", str(path)])
    assert str(info.value) == message
    assert capfd.readouterr() == ("", "")
    # Without a depth flag the same text is answered with a report.
    assert qm(capfd, "validate", path).status == 2


def test_depth_flags_rewrite_the_request(capfd, tmp_path):
    request = minimal_request(validation={"depth": "shallow"}, engine={"name": "orca"})
    request["molecule"]["source"]["path"] = str(tmp_path / "absent.xyz")
    path = write_json(tmp_path / "r.json", request)
    assert qm(capfd, "validate", path).status == 0
    deep = qm(capfd, "validate", "--deep", "--shallow", path)  # deep wins
    assert deep.status == 2
    assert [e["code"] for e in deep.json()["errors"]] == ["E_MOLECULE_SOURCE_MISSING"]
    assert qm(capfd, "validate", "--shallow", path).json()["normalized_request"]["validation"] == {"depth": "shallow"}


def test_run_prints_the_envelope_and_two_notes(capfd, tmp_path):
    path = write_json(tmp_path / "r.json", minimal_request(request_id="job-1"))
    result = qm(capfd, "run", path)
    assert result.status == 4
    assert result.err == (
        "vorn-qm: run started; use --stream for structured NDJSON progress\n" "vorn-qm: run finished exit_code=4\n"
    )
    envelope = result.json()  # standard output holds the envelope alone
    assert list(envelope) == sorted(envelope)
    assert envelope["warnings"] == ["xTB execution adapter is not implemented yet"]
    assert envelope["elapsed_ms"] >= envelope["summary"]["wall_time_ms"]
    streamed = qm(capfd, "run", "--stream", path)
    assert streamed.status == 4 and streamed.err == ""
    assert [e["event"] for e in streamed.lines()] == ["started", "warning", "failed"]


def test_inspect_output_failures_are_documents(capfd, tmp_path):
    missing = qm(capfd, "inspect-output", tmp_path / "none.out", "--engine", "orca")
    assert missing.status == 2
    assert missing.json() == {
        "errors": [{"code": "E_INSPECT_OUTPUT", "message": f"{tmp_path / 'none.out'}: No such file or directory (os error 2)"}],
        "schema_version": "vorn-qm.agent.v1",
        "status": "error",
        "valid": False,
        "warnings": [],
    }
    # A folder and a binary file are named too.
    binary = tmp_path / "job.bin"
    binary.write_bytes(b"\x00\xff\xfe" * 50)
    for path, reason in ((tmp_path, "Is a directory"), (binary, "stream did not contain valid UTF-8")):
        refused = qm(capfd, "inspect-output", path, "--engine", "psi4")
        assert refused.status == 2
        assert refused.json()["errors"][0]["message"].startswith(f"{path}: "), refused.json()
        assert reason in refused.json()["errors"][0]["message"]
    log = tmp_path / "job.log"
    log.write_text("done\n")
    unsupported = qm(capfd, "inspect-output", log, "--engine", "gaussian")
    assert unsupported.status == 2
    assert unsupported.json()["errors"][0]["message"] == "unsupported engine for inspect-output: gaussian"


def test_capabilities_with_threads_alone_is_configured(capfd, monkeypatch):
    monkeypatch.setenv("PATH", "")
    plain = qm(capfd, "capabilities").json()
    assert "configured_readiness" not in plain
    configured = qm(capfd, "capabilities", "--threads", "1").json()
    checks = {c["name"]: c for c in configured["configured_readiness"]["checks"]}
    assert checks["mpi_threads"]["threads"] == 1
    assert qm(capfd, "capabilities", "--threads", "0").status == 0
    assert qm(capfd, "doctor").status == 4


@pytest.mark.parametrize(
    "args, status, err",
    [
        # The first fault in argument order wins, whichever kind it is.
        (["schema", "--formt", "--format", "xml"], 2, "error: unexpected argument '--formt' found"),
        (["schema", "--out", "a", "--format", "xml", "--out", "b"], 2, "error: invalid value 'xml' for '--format <FORMAT>'"),
        (["shema", "--help"], 2, "error: unrecognized subcommand 'shema'"),
        (["schema", "--json=x", "--json"], 2, "error: unexpected value 'x' for '--json' found; no more were expected"),
        (["validate", "--deep=true", "r.json"], 2, "error: unexpected value 'true' for '--deep' found; no more were expected"),
        # A subcommand name after the chosen subcommand is a surplus argument of that subcommand.
        (["run", "r.json", "validate"], 2, "error: unexpected argument 'validate' found\n\nUsage: vorn-qm run"),
        (["schema", "--format"], 2, "error: a value is required for '--format <FORMAT>' but none was supplied\n  [possible values: json, yaml]"),
        (["help", "projection", "infer"], 0, ""),
        (["projection", "help", "infer"], 0, ""),
        (["help", "projection", "nope"], 2, "error: unrecognized subcommand 'nope'\n\nUsage: vorn-qm projection <COMMAND>"),
    ],
)
def test_fault_order_and_help_paths(capfd, args, status, err):
    result = qm(capfd, *args)
    assert result.status == status
    if status == 0:
        assert result.out.startswith("Usage: vorn-qm projection infer [OPTIONS] --training-mol2 <TRAINING_MOL2>")
    else:
        assert result.err.startswith(err) and result.out == ""


def test_short_option_value_forms(capfd, tmp_path):
    # "-n0", "-n=0", "-n 0" and "--repeat-count=0" all give the count 0, refused before the file is read.
    missing = str(tmp_path / "none.json")
    for form in (["-n0"], ["-n=0"], ["-n", "0"], ["--repeat-count=0"]):
        assert qm(capfd, "project-charges", missing, *form).json()["errors"][0]["code"] == "E_REPEAT_COUNT"
    assert qm(capfd, "project-charges", missing, "-n=3").json()["errors"][0]["code"] == "E_CHARGE_MANIFEST_READ"
