"""QM requests "vorn-qm.agent.v1": reading faults with their paths, messages and positions, the
validation rules in their order, the normalized request, and the run dispatch's event sequences."""

import json
import re

import pytest

import quor_py_test_hooks as hooks
from qm_standins import ENGINE_VARIABLES, MULTIWFN, ORCA, ORCA_2MKL, install, read_log
from qmtool import minimal_request, qm, write_json

VERSION = "vorn-qm.agent.v1"
REQUEST_FIELDS = "`schema_version`, `request_id`, `engine`, `molecule`, `task`, `runtime`, `output`, `validation`"


def validate(capfd, tmp_path, request):
    path = write_json(tmp_path / "request.json", request)
    return qm(capfd, "validate", path)


def column_after(text, fragment):
    return text.index(fragment) + len(fragment)


ENGINE_TWICE = '{"engine": {"name": "a", "name": "b"}}'
TRAILING_COMMA = '{"engine": {"name": "a",}}'
TWICE_COLUMN = column_after(ENGINE_TWICE, '"name": "a", "name"')


@pytest.mark.parametrize(
    "text, path, message",
    [
        ("", ".", "EOF while parsing a value at line 1 column 0"),
        ("{}", ".", "missing field `engine` at line 1 column 2"),
        ('{"foo": 1}', "foo", f"foo: unknown field `foo`, expected one of {REQUEST_FIELDS} at line 1 column 6"),
        (ENGINE_TWICE, "engine",
         f"engine: duplicate field `name` at line 1 column {TWICE_COLUMN}"),
        (TRAILING_COMMA, "engine.?", "engine.?: trailing comma at line 1 column "),
        ('["vorn-qm.agent.v1", null]', ".", "invalid length 2, expected struct QmRequest with 8 elements at line 1 column "),
        ('{"engine": {"name": "x"}, "molecule": {"source": {}, "charge": 1.5, "multiplicity": 1}}', "molecule.charge",
         "molecule.charge: invalid type: floating point `1.5`, expected i32 at line 1 column "),
        ('{"engine": {"name": "x"}, "molecule": {"source": {}, "charge": 0, "multiplicity": -1}}', "molecule.multiplicity",
         "molecule.multiplicity: invalid value: integer `-1`, expected u32 at line 1 column "),
        ('{"engine": {"name": "x"}, "molecule": {"source": {}, "charge": 2147483648, "multiplicity": 1}}',
         "molecule.charge", "molecule.charge: invalid value: integer `2147483648`, expected i32"),
        ('{"runtime": null}', "runtime", "runtime: invalid type: null, expected struct QmRuntimeSpec"),
        ('{"engine": {"name": "x", "mode": null}}', "engine.mode", "engine.mode: invalid type: null, expected a string"),
        ('{"engine": {"name": "x", "settings": null}}', "engine.settings", "engine.settings: invalid type: null, expected a map"),
        ('{"task": {"kind": "k", "method": "m", "convergence": {"tol": 1}}}', "task.convergence.tol",
         "task.convergence.tol: unknown field `tol`, expected one of `energy_tol`, `gradient_tol`, `max_iterations`"),
        ('{"validation": {"level": 1}}', "validation.level", "validation.level: unknown field `level`, expected `depth`"),
        ('{"runtime": {"threads": 1, "threads": 2}}', "runtime", "runtime: duplicate field `threads`"),
        ('{"engine": {"name": "x", "settings": {"gas": {"basis": [1, }}}}', "engine.settings.gas.basis[1]",
         "engine.settings.gas.basis[1]: expected value"),
        ('{"task": {"kind": "k", "method": "m", "convergence": {"max_iterations": 4294967296}}}',
         "task.convergence.max_iterations", "task.convergence.max_iterations: invalid value: integer `4294967296`, expected u32"),
        ("{", "?", "EOF while parsing an object at line 1 column 1"),
    ],
)
def test_reading_faults(capfd, tmp_path, text, path, message):
    result = validate(capfd, tmp_path, text)
    assert result.status == 2
    report = result.json()
    assert report["valid"] is False and report["status"] == "error" and report["warnings"] == []
    [error] = report["errors"]
    assert error["code"] == "E_CONFIG_PARSE"
    assert error["path"] == path
    if re.search(r"column \d+$", message):
        assert error["message"] == message
    else:
        assert error["message"].startswith(message)


def test_nesting_limit_inside_settings(capfd, tmp_path):
    # The request object and engine and settings take three levels: 124 more reach 127.
    def request(depth):
        return '{"engine": {"name": "psi4", "settings": {"a": ' + "[" * depth + "]" * depth + "}}}"

    error = validate(capfd, tmp_path, request(125)).json()["errors"][0]
    assert error["path"].startswith("engine.settings.a[0]")
    assert "recursion limit exceeded at line 1 column" in error["message"]
    assert validate(capfd, tmp_path, request(124)).json()["errors"][0]["path"] != error["path"]


def test_array_forms_and_trailing_text(capfd, tmp_path):
    base = minimal_request()
    five = [VERSION, None, base["engine"], base["molecule"], base["task"]]
    report = validate(capfd, tmp_path, json.dumps(five)).json()
    assert report["valid"] is True and report["normalized_request"]["request_id"] is None
    nested = minimal_request(task=["single_point", "gfn2", None])
    assert validate(capfd, tmp_path, nested).json()["normalized_request"]["task"]["kind"] == "single_point"
    assert validate(capfd, tmp_path, json.dumps(base) + ' {"second": 1} words').status == 0
    ten = five + [None, None, None, None, None]
    [error] = validate(capfd, tmp_path, json.dumps(ten)).json()["errors"]
    assert error["message"].startswith("trailing characters") or "invalid type" in error["message"]


def test_smallest_request_comes_back_with_every_default(capfd, tmp_path):
    report = validate(capfd, tmp_path, minimal_request()).json()
    assert report["status"] == "ok" and report["valid"] is True and "errors" not in report
    assert report["normalized_request"] == {
        "schema_version": VERSION,
        "request_id": None,
        "engine": {"name": "xtb", "mode": "cli", "executable": None, "version_policy": "record", "settings": {}},
        "molecule": {
            "source": {"kind": "file", "path": "molecule.xyz", "format": None, "topology": None, "trajectory": None,
                       "selection": None, "environment_selection": None, "frames": []},
            "charge": 0, "multiplicity": 1, "units": "angstrom",
        },
        "task": {"kind": "single_point", "method": "gfn2", "basis": None, "charge_model": None, "properties": [],
                 "convergence": {"energy_tol": None, "gradient_tol": None, "max_iterations": None}},
        "runtime": {"work_dir": "results/qm/work", "threads": None, "memory_mb": None, "scratch_dir": None, "keep_raw": True},
        "output": {"out_dir": "results/qm", "write_json": True, "write_npz": False, "write_xyz": False},
        "validation": {"depth": "shallow"},
    }


def test_settings_keep_the_last_repeated_key_and_sort(capfd, tmp_path):
    text = json.dumps(minimal_request())[:-1]
    text = text.replace('"engine": {"name": "xtb"}',
                        '"engine": {"name": "xtb", "settings": {"solution": 1, "gas": {"b": 1, "a": 2, "b": 3}}}')
    out = validate(capfd, tmp_path, text + "}").out
    assert '"gas": {\n' in out and out.index('"gas"') < out.index('"solution"')
    assert json.loads(out)["normalized_request"]["engine"]["settings"]["gas"] == {"a": 2, "b": 3}


def codes(report):
    return [(e["code"], e["path"]) for e in report.get("errors", [])]


def test_validation_rules_in_order(capfd, tmp_path):
    request = minimal_request(schema_version="legacy")
    request["engine"]["name"] = "foo"
    request["molecule"]["multiplicity"] = 0
    report = validate(capfd, tmp_path, request).json()
    assert codes(report) == [("E_CONFIG_VERSION", "schema_version"), ("E_ENGINE_UNKNOWN", "engine.name"),
                             ("E_MOLECULE_MULTIPLICITY", "molecule.multiplicity")]
    assert report["errors"][0]["message"] == "unsupported schema 'legacy'; expected vorn-qm.agent.v1"
    assert report["errors"][1]["message"] == "engine must be psi4, orca, gaussian, xtb, multiwfn, or workflow"

    everything = minimal_request(validation={"depth": "DEEP"})
    everything["engine"] = {"name": "ORCA", "settings": {"charge_projection": []}}
    everything["task"]["kind"] = "Single_point"
    everything["molecule"]["source"] = {"kind": "trajectory_frames"}
    assert codes(validate(capfd, tmp_path, everything).json()) == [
        ("E_ENGINE_UNKNOWN", "engine.name"), ("E_TASK_UNKNOWN", "task.kind"),
        ("E_CHARGE_PROJECTION_INVALID", "engine.settings.charge_projection"),
        ("E_MOLECULE_FRAMES", "molecule.source.frames"), ("E_VALIDATION_DEPTH", "validation.depth")]


@pytest.mark.parametrize("depth, expected", [
    ("deep", ["E_MOLECULE_SOURCE", "E_MOLECULE_SOURCE_MISSING", "E_TASK_UNSUPPORTED"]),  # xtb runs nothing yet
    ("shallow", ["E_MOLECULE_SOURCE"]),
])
def test_blank_source_path_and_the_deep_rule(capfd, tmp_path, depth, expected):
    request = minimal_request(validation={"depth": depth})
    request["molecule"]["source"]["path"] = "   "
    assert [c for c, _ in codes(validate(capfd, tmp_path, request).json())] == expected


def test_deep_rule_queries_the_file_system(capfd, tmp_path):
    request = minimal_request(validation={"depth": "deep"}, engine={"name": "orca"})
    request["molecule"]["source"] = {"kind": "smiles", "path": str(tmp_path)}  # a directory passes
    assert validate(capfd, tmp_path, request).status == 0


TASK_KINDS = ["single_point", "generic_run", "optimize", "frequency", "charges", "esp", "resp_fit", "resp_prepare",
              "resp_postprocess", "orca_molden_export", "population", "orbital_cube", "electron_density_cube", "elf_cube",
              "lol_cube", "laplacian_cube", "nmr_shielding", "binding_energy", "solvation_energy", "proton_affinity",
              "resp2_workflow"]


def deep_request(tmp_path, engine, kind):
    (tmp_path / "molecule.xyz").write_text("1\n\nHe 0 0 0\n")
    request = minimal_request(validation={"depth": "deep"}, engine={"name": engine})
    request["molecule"]["source"]["path"] = str(tmp_path / "molecule.xyz")
    request["task"]["kind"] = kind
    if kind == "generic_run":  # the input a generic run takes from the agent
        request["engine"]["settings"] = {"menu_script": "0\nq\n"} if engine == "multiwfn" else {"input_text": "! HF\n"}
    return request


@pytest.mark.parametrize("engine, kind, runs", [
    ("psi4", "single_point", "its adapter runs generic_run"),  # the default `vorn-qm example`
    ("xtb", "optimize", "it has no execution adapter yet"),
    ("gaussian", "single_point", "it has no execution adapter yet"),
    ("workflow", "single_point", "its adapter runs resp2_workflow"),
])
def test_deep_validation_refuses_tasks_the_engine_adapter_cannot_run(capfd, tmp_path, engine, kind, runs):
    request = deep_request(tmp_path, engine, kind)
    report = validate(capfd, tmp_path, request).json()
    assert codes(report) == [("E_TASK_UNSUPPORTED", "task.kind")]
    assert report["errors"][0]["message"] == f"engine {engine} cannot run task.kind {kind}; {runs}"
    request["validation"]["depth"] = "shallow"  # shallow validation does not judge it
    assert validate(capfd, tmp_path, request).status == 0


def test_deep_validation_follows_the_capabilities_task_lists(capfd, tmp_path):
    engines = qm(capfd, "capabilities").json()["engines"]
    assert [p["engine"] for p in engines] == ["psi4", "orca", "multiwfn", "xtb"]
    for probe in engines:
        for kind in TASK_KINDS:
            report = validate(capfd, tmp_path, deep_request(tmp_path, probe["engine"], kind)).json()
            # A task the adapter runs may still lack the settings it needs (a binding energy's
            # fragments), which the run would refuse too.
            refused = ("E_TASK_UNSUPPORTED", "task.kind") in codes(report)
            assert refused is (kind not in probe["supported_tasks"]), (probe["engine"], kind, report)


def test_workflow_settings_rules(capfd, tmp_path):
    request = minimal_request(engine={"name": "workflow", "settings": {"gas": None}})
    request["task"]["kind"] = "resp2_workflow"
    report = validate(capfd, tmp_path, request).json()
    assert codes(report) == [("E_RESP2_WORKFLOW_SETTINGS", "engine.settings.solution")]
    assert report["errors"][0]["message"] == "resp2_workflow requires engine.settings.solution"
    request["engine"]["name"] = "orca"
    assert validate(capfd, tmp_path, request).status == 0


P = "engine.settings.charge_projection"


@pytest.mark.parametrize("projection, expected", [
    ([], [(P, "charge_projection must be an object")]),
    ({"retained_source_policy": "keep"}, [(P + ".retained_source_policy", "retained_source_policy must be preserve or error")]),
    ({"redistribution": [{"source_atom": 0, "target_atoms": [1, 2], "weights": [1.0]}]},
     [(P + ".redistribution[0].weights", "weights length must match target_atoms length")]),
    ({"redistribution": [{"source_atom": 0, "target_atoms": [1, 2], "weights": []}]}, []),
    ({"redistribution": [{"source_atom": 0, "target_atoms": [1, 2], "weights": [1, "x"]}]},
     [(P + ".redistribution[0].weights", "weights must be numeric")]),
    ({"redistribution": [{"source_atom": -1, "target_atoms": []}, {"target_atoms": [1]}]},
     [(P + ".redistribution[0]", "redistribution rules require source_atom and non-empty target_atoms"),
      (P + ".redistribution[1]", "redistribution rules require source_atom and non-empty target_atoms")]),
    ({"deployable_sets": [{"name": "", "atom_indices": [0]}, {"name": "mid", "atom_indices": [1.5]}, {"atom_indices": [1]}]},
     [(P + ".deployable_sets[1]", "deployable sets require name and non-empty zero-based atom_indices"),
      (P + ".deployable_sets[2]", "deployable sets require name and non-empty zero-based atom_indices")]),
    ({"retained_source_policy": "error", "redistribution": [{"source_atom": 4, "target_atoms": [3]}],
      "deployable_sets": [{"name": "mid", "atom_indices": [3, 4, 4]}]},
     [(P + ".deployable_sets[0].atom_indices",
       "redistribution source_atom 4 is retained in this deployable set; use retained_source_policy='preserve' or remove it from the set")] * 2),
    ({"retained_source_policy": "preserve", "redistribution": [{"source_atom": 4, "target_atoms": [3]}],
      "deployable_sets": [{"name": "mid", "atom_indices": [3, 4, 4]}]}, []),
])
def test_charge_projection_rules(capfd, tmp_path, projection, expected):
    request = minimal_request(engine={"name": "multiwfn", "settings": {"charge_projection": projection}})
    report = validate(capfd, tmp_path, request).json()
    assert [(e["path"], e["message"]) for e in report.get("errors", [])] == expected
    assert all(e["code"] == "E_CHARGE_PROJECTION_INVALID" for e in report.get("errors", []))


# ---- run dispatch -----------------------------------------------------------------------------

def run_stream(capfd, tmp_path, request):
    path = write_json(tmp_path / "run.json", request)
    result = qm(capfd, "run", "--stream", path)
    assert result.err == ""
    return result.status, result.out.splitlines()


def test_unreadable_request_streams_one_failed_event(capfd, tmp_path):
    status, lines = run_stream(capfd, tmp_path, "not json")
    assert status == 2 and len(lines) == 1
    event = json.loads(lines[0])
    assert list(event)[:3] == ["event", "schema_version", "request_id"]
    assert event["event"] == "failed" and event["request_id"] is None
    result = event["result"]
    assert list(result) == ["schema_version", "status", "exit_code", "request_id", "engine", "task", "summary",
                            "properties", "artifacts", "warnings", "elapsed_ms"]
    assert result["engine"] == {"name": "unknown", "version": None, "command": None}
    assert result["task"] == {"kind": "", "method": "", "basis": None}
    assert result["summary"]["wall_time_ms"] == result["elapsed_ms"]
    assert [e["code"] for e in result["properties"]["errors"]] == ["E_CONFIG_PARSE"]


def test_invalid_request_streams_started_then_failed(capfd, tmp_path):
    request = minimal_request(request_id="job-7")
    request["engine"]["name"] = "foo"
    status, lines = run_stream(capfd, tmp_path, request)
    assert status == 2
    assert lines[0] == '{"event":"started","schema_version":"vorn-qm.agent.v1","request_id":"job-7"}'
    failed = json.loads(lines[1])
    assert len(lines) == 2 and failed["event"] == "failed" and failed["request_id"] == "job-7"
    assert failed["result"]["engine"]["name"] == "foo" and failed["result"]["exit_code"] == 2


@pytest.mark.parametrize("engine, code, warning", [
    ("xtb", 4, "xTB execution adapter is not implemented yet"),
    ("gaussian", 4, "Gaussian execution adapter is not implemented yet"),
])
def test_engines_without_adapters(capfd, tmp_path, engine, code, warning):
    request = minimal_request()
    request["engine"]["name"] = engine
    status, lines = run_stream(capfd, tmp_path, request)
    assert status == code
    assert lines[0] == '{"event":"started","schema_version":"vorn-qm.agent.v1","request_id":null}'
    events = [json.loads(line) for line in lines]
    assert [e["event"] for e in events] == ["started", "warning", "failed"]
    assert events[1]["message"] == warning
    envelope = events[2]["result"]
    assert (envelope["status"], envelope["exit_code"], envelope["warnings"]) == ("error", code, [warning])
    assert envelope["properties"] == {} and envelope["artifacts"] == [] and envelope["engine"]["version"] is None
    # Without streaming: the same code and envelope apart from the times.
    quiet = qm(capfd, "run", tmp_path / "run.json")
    assert quiet.status == code
    printed = quiet.json()
    for doc in (printed, envelope):
        doc.pop("elapsed_ms"), doc["summary"].pop("wall_time_ms")
    assert printed == envelope


# ---- the legs of a solvation energy -------------------------------------------------------------

def standin_folder(tmp_path, monkeypatch):
    """tmp_path as the working folder of stand-in engines, which log their calls there, with a water
    molecule and no engine named by the environment."""
    for name in ENGINE_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("STANDIN_LOG", str(tmp_path / "calls.jsonl"))
    (tmp_path / "water.xyz").write_text("3\nwater\nO 0 0 0.117\nH 0 0.757 -0.467\nH 0 -0.757 -0.467\n")


@pytest.fixture
def orca_standin(tmp_path, monkeypatch):
    """A stand-in ORCA (gas leg -76.0 Eh, solution leg -76.01 Eh) beside a water molecule."""
    standin_folder(tmp_path, monkeypatch)
    monkeypatch.setenv("STANDIN_ENERGIES", json.dumps({"gas": -76.0, "solution": -76.01}))
    return install(tmp_path / "bin", "orca", ORCA)


def solvation_request(orca, settings):
    return {"engine": {"name": "orca", "executable": str(orca), "settings": settings},
            "molecule": {"source": {"kind": "file", "path": "water.xyz", "format": "xyz"}, "charge": 0, "multiplicity": 1},
            "task": {"kind": "solvation_energy", "method": "hf", "basis": "def2-SVP"},
            "runtime": {"work_dir": "work"}}


def leg(**extra):
    return {"path": "water.xyz", **extra}


@pytest.mark.parametrize("settings, gas_line, solution_line", [
    # The solvent in the solution leg's own keywords; the request's keywords in both legs.
    ({"keywords": ["TightSCF"], "gas": leg(keywords=["D3BJ"]), "solution": leg(keywords=["CPCM(Water)", "Grid5"])},
     "! hf def2-SVP TightSCF D3BJ", "! hf def2-SVP TightSCF CPCM(Water) Grid5"),
    # The solvent among the request's keywords, kept out of the gas leg, which adds its own.
    ({"keywords": ["CPCM(Water) TightSCF"], "gas": leg(keywords=["D3BJ"]), "solution": leg(keywords=[])},
     "! hf def2-SVP TightSCF D3BJ", "! hf def2-SVP CPCM(Water) TightSCF"),
])
def test_solvation_energy_legs_take_their_own_keywords(capfd, tmp_path, orca_standin, settings, gas_line, solution_line):
    request = solvation_request(orca_standin, settings)
    assert validate(capfd, tmp_path, request).status == 0
    out = qm(capfd, "run", write_json(tmp_path / "run.json", request))
    assert out.status == 0, out.out
    assert out.json()["properties"]["solvation_energy"]["delta_hartree"] == pytest.approx(-0.01, abs=1e-12)
    assert (tmp_path / "work/gas/gas.inp").read_text().splitlines()[0] == gas_line
    assert (tmp_path / "work/solution/solution.inp").read_text().splitlines()[0] == solution_line


@pytest.mark.parametrize("settings, message", [
    ({"gas": leg(keywords=["SMD(water)"]), "solution": leg(keywords=["CPCM"])},
     "engine.settings.gas.keywords asks for an implicit solvent; the gas leg of solvation_energy runs without one"),
    ({"solution": leg(keywords="CPCM")}, "engine.settings.solution.keywords must be an array of strings"),
    ({"solution": leg(keywords=["CPCM", 5])}, "engine.settings.solution.keywords must be an array of strings"),
    ({"keywords": ["CPCM"], "gas": leg(method="b3lyp"), "solution": leg()},
     "solvation_energy does not read engine.settings.gas.method: a leg takes path, format, units, charge, multiplicity "
     "and keywords, and runs the request's method, basis and other settings"),
    ({"solution": leg(blocks={"cpcm": {"epsilon": 80}})}, "solvation_energy does not read engine.settings.solution.blocks"),
    ({"solution": leg(keywords=["TightSCF"])}, "solvation_energy requires an implicit solvent for its solution leg"),
])
def test_solvation_energy_refuses_leg_settings_it_would_not_run(capfd, tmp_path, orca_standin, settings, message):
    out = qm(capfd, "run", write_json(tmp_path / "run.json", solvation_request(orca_standin, settings)))
    assert out.status == 2
    [warning] = out.json()["warnings"]
    assert warning.startswith(message), warning
    assert read_log(tmp_path / "calls.jsonl") == []


# ---- every object a task runs apart: legs, fragments, workflow stages -----------------------------
#
# The rows are the adapters' own list of the settings objects each task runs apart and the keys each
# takes. A key set in one either shows in the run of its own object (its input, its job manifest,
# the programs it ran) and in no other, or the request is refused naming the field before any engine
# runs; a key no object takes, or keywords that are no array of strings, is refused.

LEGS = json.loads(hooks.qm_settings_legs())
LEG_XYZ = "2\nleg\nNe 0 0 0\nAr 0 0 3.1\n"
LEG_PDB = "HETATM    1 KR    KR X   1       0.000   0.000   0.000  1.00  0.00          KR\nEND\n"
# What a task needs beside its objects to run at all: a solvation energy's solvent.
TASK_SETTINGS = {"solvation_energy": {"blocks": {"cpcm": {"epsilon": 80}}}}


def test_the_objects_belong_to_tasks_the_contract_lists(capfd):
    capabilities = qm(capfd, "capabilities").json()
    runs = {probe["engine"]: probe["supported_tasks"] for probe in capabilities["engines"]}
    runs["workflow"] = ["resp2_workflow"]
    assert LEGS and all(leg["task"] in capabilities["supported_tasks"] and leg["task"] in runs[leg["engine"]] for leg in LEGS)


@pytest.fixture
def leg_lab(tmp_path, monkeypatch):
    standin_folder(tmp_path, monkeypatch)
    (tmp_path / "leg.xyz").write_text(LEG_XYZ)
    (tmp_path / "leg.dat").write_text(LEG_PDB)
    for name, text in (("orca", ORCA), ("orca_2mkl", ORCA_2MKL), ("Multiwfn", MULTIWFN)):
        install(tmp_path / "bin", name, text)
    install(tmp_path / "other", "orca_2mkl", ORCA_2MKL)
    return tmp_path


def leg_input(folder):
    [path] = folder.glob("*.inp")
    return path.read_text()


def ran_orca_2mkl_from(lab, folder, directory):
    return any(c["program"] == "orca_2mkl" and c["argv"][0] == str(directory / "orca_2mkl") and c["cwd"] == str(folder)
               for c in read_log(lab / "calls.jsonl"))


def key_checks(lab):
    """By key: the value set, what the run of its own object shows of it, and whether the other
    objects' runs must not (the stage's base name and Molden export are the workflow's own)."""
    return {
        "path": ({"path": "leg.xyz"}, lambda d: "Ne 0.00000000 0.00000000 0.00000000" in leg_input(d), True),
        "format": ({"path": "leg.dat", "format": "pdb"}, lambda d: "kr 0.00000000" in leg_input(d).lower(), True),
        "units": ({"units": "bohr"}, lambda d: json.loads((d / "job_manifest.json").read_text())["molecule"]["units"] == "bohr", True),
        "charge": ({"charge": 1}, lambda d: "\n* xyz 1 1\n" in leg_input(d), True),
        "multiplicity": ({"multiplicity": 3}, lambda d: "\n* xyz 0 3\n" in leg_input(d), True),
        "keywords": ({"keywords": ["Grid5", "NoFrozenCore"]}, lambda d: leg_input(d).split("\n")[0].endswith(" Grid5 NoFrozenCore"), True),
        "label": ({"label": "dimer A"}, lambda d: d.name == "dimer A" and (d / "dimer_A.inp").exists(), True),
        "method": ({"method": "PBE0"}, lambda d: leg_input(d).startswith("! PBE0 def2-SVP"), True),
        "basis": ({"basis": "def2-TZVP"}, lambda d: leg_input(d).startswith("! hf def2-TZVP"), True),
        "blocks": ({"blocks": {"scf": {"MaxIter": 77}}}, lambda d: "\n%scf\nMaxIter 77\nend\n" in leg_input(d), True),
        "moinp": ({"moinp": "guess.gbw"}, lambda d: '\n%moinp "guess.gbw"\n' in leg_input(d), True),
        "orca_2mkl_executable": ({"orca_2mkl_executable": str(lab / "other/orca_2mkl")},
                                 lambda d: ran_orca_2mkl_from(lab, d, lab / "other"), True),
        "orca_directory": ({"orca_directory": str(lab / "other")}, lambda d: ran_orca_2mkl_from(lab, d, lab / "other"), True),
        "basename": ({"basename": "other"}, lambda d: (d / "job.inp").exists() and not (d / "other.inp").exists(), False),
        "export_molden": ({"export_molden": False}, lambda d: (d / "job.molden.input").exists(), False),
    }


def leg_request(lab, leg, patch):
    """A request of the leg's task with every object of the task in place (a molecule, a fragment
    labelled "probe", an empty stage), `patch` laid over the leg's own; and the folder each object
    runs in."""
    settings = json.loads(json.dumps(TASK_SETTINGS.get(leg["task"], {})))
    folders = {}
    for other in (o for o in LEGS if (o["engine"], o["task"]) == (leg["engine"], leg["task"])):
        value = {"path": "water.xyz"} if "path" in other["keys"] else {}
        if other["list"] and "label" in other["keys"]:
            value["label"] = "probe"
        if other is leg:
            value.update(patch)
        settings[other["member"]] = [value] if other["list"] else value
        folders[other["member"]] = lab / "work" / (value.get("label", f"{other['member'][:-1]}_1") if other["list"] else other["member"])
    engine = {"name": leg["engine"], "settings": settings}
    if leg["engine"] == "workflow":
        settings.update(orca_executable=str(lab / "bin/orca"), multiwfn_executable=str(lab / "bin/Multiwfn"))
    else:
        engine["executable"] = str(lab / "bin/orca")
    request = {"engine": engine,
               "molecule": {"source": {"kind": "file", "path": "water.xyz", "format": "xyz"}, "charge": 0, "multiplicity": 1},
               "task": {"kind": leg["task"], "method": "hf", "basis": "def2-SVP"}, "runtime": {"work_dir": "work"}}
    return request, folders


def leg_id(value):
    return f"{value['task']}.{value['member']}" if isinstance(value, dict) and "task" in value else json.dumps(value)


def leg_field(leg):
    return f"engine.settings.{leg['member']}" + ("[0]" if leg["list"] else "")


@pytest.mark.parametrize("leg, key", [(leg, key) for leg in LEGS for key in leg["keys"]],
                         ids=leg_id)
def test_each_key_of_an_object_a_task_runs_apart_reaches_its_own_run(capfd, leg_lab, leg, key):
    checks = key_checks(leg_lab)
    assert key in checks, f"no check for {leg_field(leg)}.{key}: say what its run shows of it"
    patch, shows, only_its_own = checks[key]
    request, folders = leg_request(leg_lab, leg, patch)
    out = qm(capfd, "run", write_json(leg_lab / "run.json", request))
    if out.status == 2:  # refused: by name, before any engine ran
        assert any(f"{leg_field(leg)}.{key}" in w for w in out.json()["warnings"]), out.json()["warnings"]
        assert read_log(leg_lab / "calls.jsonl") == []
        return
    assert out.status == 0, out.out
    own = folders.pop(leg["member"])
    assert shows(own), (key, leg_input(own))
    if only_its_own:
        assert not any(shows(folder) for folder in folders.values()), key


@pytest.mark.parametrize("leg, patch, named", [
    row for leg in LEGS for row in [(leg, {"unread_key": 1}, "unread_key")]
    + ([(leg, {"keywords": "Grid5"}, "keywords"), (leg, {"keywords": ["Grid5", 5]}, "keywords")] if "keywords" in leg["keys"] else [])
], ids=leg_id)
def test_a_key_no_object_takes_is_refused_by_name_before_any_engine_runs(capfd, leg_lab, leg, patch, named):
    request, _ = leg_request(leg_lab, leg, patch)
    out = qm(capfd, "run", write_json(leg_lab / "run.json", request))
    assert out.status == 2, out.out
    [warning] = out.json()["warnings"]
    assert f"{leg_field(leg)}.{named}" in warning, warning
    assert read_log(leg_lab / "calls.jsonl") == []
    assert not (leg_lab / "work").exists() or not list((leg_lab / "work").rglob("*.inp"))


# ---- ORCA block bodies, in every input a body is written into ----
#
# The input is read back as ORCA reads it: a "!" line is simple input, "%name" opens a block (but
# the one-line %maxcore and %moinp) that closes at the "end" matching it, a keyword alone on a
# line or a basis given by element ("NewGTO H") opening a block nested in it, "* xyz" begins a
# geometry that a "*" line ends, and "$new_job" begins another job.

ONE_LINE_BLOCKS = {"maxcore", "moinp"}


def orca_jobs(text):
    """The jobs of an ORCA input: for each, its simple-input lines, its blocks (name: body lines,
    the nested ends included) and its geometries; a line outside any of these is an error."""
    jobs = [{"simple": [], "blocks": [], "geometries": 0}]
    lines = iter(text.splitlines())
    for line in lines:
        words = line.split()
        if not words:
            continue
        job = jobs[-1]
        if words[0].lower() == "$new_job":
            jobs.append({"simple": [], "blocks": [], "geometries": 0})
        elif words[0].startswith("!"):
            job["simple"].append(line)
        elif words[0].startswith("*"):
            job["geometries"] += 1
            assert words[1:2] == ["xyz"], line
            for inner in lines:
                if inner.strip() == "*":
                    break
            else:
                raise AssertionError("a geometry without its closing *")
        elif words[0].startswith("%"):
            name = words[0][1:].lower()
            if name in ONE_LINE_BLOCKS:
                continue
            body, depth = [], 0
            for inner in lines:
                inner_words = inner.split()
                if inner_words and inner_words[0].lower() == "end":
                    if depth == 0:
                        break
                    depth -= 1
                elif len(inner_words) == 1 or (inner_words and re.fullmatch(r"(new|add)\w*(gto|ecp)", inner_words[0].lower())):
                    depth += 1
                body.append(inner)
            else:
                raise AssertionError(f"block %{name} without its end")
            job["blocks"].append((name, body))
        else:
            raise AssertionError(f"a line outside any block: {line!r}")
    return jobs


# Where a body is written: a single point's input, both legs of a solvation energy, and each
# stage of a RESP2 workflow (the field that holds the blocks, and the inputs they reach).
BODY_PLACES = [
    ("orca", "single_point", None),
    ("orca", "solvation_energy", None),
    ("workflow", "resp2_workflow", "gas"),
    ("workflow", "resp2_workflow", "solution"),
]


def body_request(lab, engine, task, stage, blocks):
    leg = next((row for row in LEGS if (row["engine"], row["task"]) == (engine, task)), None)
    if leg is None:
        request, _ = leg_request(lab, LEGS[0], {})
        request["engine"]["settings"] = {}
        request["task"]["kind"] = task
    else:
        request, _ = leg_request(lab, leg, {})
    settings = request["engine"]["settings"]
    holder = settings[stage] if stage else settings
    holder["blocks"] = {**holder.get("blocks", {}), **blocks}
    return request, "engine.settings." + (f"{stage}." if stage else "") + "blocks"


SOUND_BODIES = {
    "geom": "Constraints\n  {B 0 1 C}\n  END\nMaxIter 50\r\n",
    "basis": "NewGTO H\n S 1\n 1 1.0 1.0\nend",
}


@pytest.mark.parametrize("engine, task, stage", BODY_PLACES)
def test_a_body_closing_its_nested_blocks_is_read_by_orca_as_given(capfd, leg_lab, engine, task, stage):
    request, _ = body_request(leg_lab, engine, task, stage, SOUND_BODIES)
    assert validate(capfd, leg_lab, dict(request, validation={"depth": "deep"})).status == 0
    out = qm(capfd, "run", write_json(leg_lab / "run.json", request))
    assert out.status == 0, out.out
    inputs = sorted((leg_lab / "work").rglob("*.inp"))
    # A solvation energy writes one input a leg; a workflow stage writes its own.
    assert len(inputs) == (2 if task == "solvation_energy" else 1 if stage is None else 2), inputs
    read = 0
    for path in inputs:
        if stage and path.parent.name != stage:
            continue
        [job] = orca_jobs(path.read_text())
        assert job["geometries"] == 1 and all(line.startswith("!") for line in job["simple"])
        blocks = dict(job["blocks"])
        for name, body in SOUND_BODIES.items():
            assert blocks[name] == [line.rstrip("\r") for line in body.rstrip("\r\n").split("\n")], (path, blocks[name])
        read += 1
    assert read == (2 if task == "solvation_energy" else 1)


BAD_BODIES = {
    "own end": "maxiter 200\nend\n! Opt",
    "own END": "maxiter 200\nEND\n",
    "simple input": "maxiter 200\n! Opt",
    "second geometry": "maxiter 200\n* xyz 0 1\nH 0 0 0\n*",
    "new job": "maxiter 200\n$new_job\n! Opt",
    "end inside a line": "maxiter 200 end",
    "nested block left open": "Constraints\n{B 0 1 C}",
}


@pytest.mark.parametrize("engine, task, stage", BODY_PLACES)
def test_a_body_leaving_its_block_is_refused_by_deep_validation_and_the_run(capfd, leg_lab, engine, task, stage):
    for case, body in BAD_BODIES.items():
        request, field = body_request(leg_lab, engine, task, stage, {"scf": body})
        report = validate(capfd, leg_lab, dict(request, validation={"depth": "deep"})).json()
        assert (f"{field}.scf") in [e["path"] for e in report["errors"]], (case, report)
        out = qm(capfd, "run", write_json(leg_lab / "run.json", request))
        assert out.status == 2, (case, out.out)
        assert read_log(leg_lab / "calls.jsonl") == [] and not (leg_lab / "work").exists(), case


# ---- deep validation refuses what the run refuses, at the same field ----

@pytest.mark.parametrize("task, settings, field", [
    ("solvation_energy", {"blocks": {"cpcm": {"epsilon": 80}}, "gas": {"path": "water.xyz", "keyword": ["TightSCF"]},
                          "solution": {"path": "water.xyz"}}, "engine.settings.gas.keyword"),
    ("solvation_energy", {"solution": {"path": "water.xyz", "keywords": ["CPCM(Water)"]},
                          "gas": {"path": "water.xyz", "keywords": ["SMD(water)"]}}, "engine.settings.gas.keywords"),
    ("solvation_energy", {"solution": {"path": "water.xyz", "keywords": ["TightSCF"]}}, "engine.settings.solution.keywords"),
    ("solvation_energy", {"blocks": {"cpcm": {"epsilon": 80}}}, "engine.settings.solution"),
    ("solvation_energy", {"solution": {"keywords": ["CPCM"]}}, "engine.settings.solution.path"),
    ("binding_energy", {"fragments": [{"path": "water.xyz", "method": "HF"}]}, "engine.settings.fragments[0].method"),
    ("binding_energy", {"fragments": [{"path": "water.xyz", "keywords": "Grid5"}]}, "engine.settings.fragments[0].keywords"),
    ("binding_energy", {}, "engine.settings.fragments"),
    ("proton_affinity", {"deprotonated": {"path": "water.xyz"}}, "engine.settings.protonated"),
])
def test_deep_validation_refuses_the_settings_the_run_refuses_at_their_field(capfd, leg_lab, task, settings, field):
    request = {"engine": {"name": "orca", "executable": str(leg_lab / "bin/orca"), "settings": settings},
               "molecule": {"source": {"kind": "file", "path": "water.xyz", "format": "xyz"}, "charge": 0, "multiplicity": 1},
               "task": {"kind": task, "method": "hf", "basis": "def2-SVP"}, "runtime": {"work_dir": "work"}}
    report = validate(capfd, leg_lab, dict(request, validation={"depth": "deep"})).json()
    assert [e["path"] for e in report["errors"]] == [field], report
    out = qm(capfd, "run", write_json(leg_lab / "run.json", request))
    assert out.status == 2, out.out
    message = report["errors"][0]["message"]
    assert message in out.out or message in json.dumps(out.json()), (message, out.out)
    assert read_log(leg_lab / "calls.jsonl") == []


def test_deep_validation_refuses_a_key_a_resp2_stage_does_not_take(capfd, leg_lab):
    request, _ = leg_request(leg_lab, next(row for row in LEGS if row["task"] == "resp2_workflow"), {"keyword": ["x"]})
    report = validate(capfd, leg_lab, dict(request, validation={"depth": "deep"})).json()
    assert [(e["code"], e["path"]) for e in report["errors"]] == [("E_RESP2_WORKFLOW_SETTINGS", "engine.settings.gas.keyword")]
