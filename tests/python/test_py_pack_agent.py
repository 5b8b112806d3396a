"""The pack agent's contract documents from Python: schemas, examples, capabilities, the chemistry
resolver, and the shipped templates read by peer programs."""
import json
import math
import pathlib
import warnings

import jsonschema
import pytest

import quor_py
from structtool import build_dir

DATA = pathlib.Path(__file__).resolve().parents[2] / "python" / "vorn_md" / "pack" / "data"
MODES = ["solute_solvate", "polymer_build_handoff", "components_amorphous_bulk", "components_backbone_aligned_bulk"]


def test_schemas_are_valid_draft7_in_text_order_and_accept_the_examples():
    documents = {kind: quor_py.pack_agent_schema(kind) for kind in ("request", "result", "event")}
    assert quor_py.pack_agent_schema() == documents["request"]
    for document in documents.values():
        jsonschema.Draft7Validator.check_schema(document)
    assert list(documents["request"]) == ["$schema", "definitions", "properties", "required", "title", "type"]
    validator = jsonschema.Draft7Validator(documents["request"])
    for mode in MODES:
        validator.validate(quor_py.pack_agent_example(mode))
    with pytest.raises(jsonschema.ValidationError):
        validator.validate({"environment": {"box": {"mode": 3}}, "outputs": {}})


@pytest.mark.parametrize("call, message", [
    (lambda: quor_py.pack_agent_schema("Request"),
     "invalid config: schema target must be request, result, or event"),
    (lambda: quor_py.pack_agent_schema(kind=""),
     "invalid config: schema target must be request, result, or event"),
    (lambda: quor_py.pack_agent_example("Solute_solvate"),
     "invalid config: example mode must be solute_solvate, polymer_build_handoff, components_amorphous_bulk, "
     "or components_backbone_aligned_bulk"),
    (lambda: quor_py.pack_resolve_chemistry("{}"),
     "parse error: missing field `box_size_angstrom` at line 1 column 2"),
    (lambda: quor_py.pack_resolve_chemistry('{"box_size_angstrom": 10, "neutralize": true}'),
     "invalid config: solute_net_charge_e is required when neutralize=true"),
])
def test_runtime_errors_carry_the_exact_text(call, message):
    with pytest.raises(RuntimeError) as caught:
        call()
    assert str(caught.value) == message


def test_examples_and_capabilities():
    assert quor_py.pack_agent_example()["run_id"] == "solute-solvate-001"
    caps = quor_py.pack_agent_capabilities()
    assert len(caps) == 23 and caps["supported_box_modes"] == ["padding", "fixed_size"] and caps["supported_build_modes"] == MODES
    assert "Na+" in caps["supported_ion_species"] and "nacl" in caps["supported_salt_names"]


def test_chemistry_resolver_worked_numbers():
    small = quor_py.pack_resolve_chemistry(json.dumps({"box_size_angstrom": 10}))
    assert small["water_count"] == 27 and small["box_volume_angstrom3"] == 1000.0 and small["salt"] is None
    assert small["templates"]["solvent"].endswith("tip3p.pdb")
    big = quor_py.pack_resolve_chemistry(json.dumps({
        "box_size_angstrom": 100, "salt": {"name": "NaCl", "molar": 0.15}, "neutralize": True,
        "solute_net_charge_e": -3}))
    assert big["salt"]["formula_units"] == 90
    assert big["salt_ion_counts"] == {"Cl-": 90, "Na+": 90}
    assert big["ion_counts"] == {"Cl-": 90, "Na+": 93}
    assert math.isclose(big["salt"]["achieved_molar"], 90 / 6.02214076e23 / 1e-21)
    assert big["neutralization"]["counterion"] == "Na+" and big["neutralization"]["residual_charge_e"] == 0.0
    divalent = quor_py.pack_resolve_chemistry(json.dumps({
        "box_size_angstrom": [20, 20, 20], "neutralize": {"with": "Mg2+"}, "solute_net_charge_e": -3}))
    # Two Mg2+ overshoot -3 by one: a Cl- takes it back, and the system ends neutral.
    assert divalent["neutralization"]["counterion_count"] == 2
    assert (divalent["neutralization"]["coion"], divalent["neutralization"]["coion_count"]) == ("Cl-", 1)
    assert divalent["ion_counts"] == {"Cl-": 1, "Mg2+": 2}
    assert divalent["neutralization"]["residual_charge_e"] == 0.0 and divalent["warnings"] == []


WATER_GEOMETRY = {"tip3p": (0.9572, 104.52), "tip4pew": (0.9572, 104.52), "tip5p": (0.9572, 104.52), "spce": (1.0, 109.47)}


def test_every_shipped_template_reads_in_mdanalysis_and_gemmi():
    import gemmi
    import MDAnalysis as mda
    registry = json.loads((DATA / "ions.json").read_text())["ions"]
    templates = sorted(DATA.glob("*.pdb"))
    assert {p.name for p in templates} == {e["template"] for e in registry} | {m + ".pdb" for m in WATER_GEOMETRY}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for path in templates:
            universe = mda.Universe(str(path))
            structure = gemmi.read_structure(str(path))
            assert len(universe.atoms) == structure[0].count_atom_sites()
    for entry in registry:
        universe = mda.Universe(str(DATA / entry["template"]))
        assert len(universe.atoms) == entry["atom_count"] == 1
        element = gemmi.read_structure(str(DATA / entry["template"]))[0][0][0][0].element
        assert math.isclose(element.weight, entry["mass_amu"], rel_tol=1e-3)
    for model, (bond, angle) in WATER_GEOMETRY.items():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            u = mda.Universe(str(DATA / (model + ".pdb")))
        assert list(u.atoms.names[:3]) == ["O", "H1", "H2"] and set(u.atoms.resnames) == {"HOH"}
        o, h1, h2 = u.atoms.positions[:3]
        for h in (h1, h2):
            assert abs(math.dist(o, h) - bond) < 1e-3
        cos = sum((a - c) * (b - c) for a, b, c in zip(h1, h2, o)) / (math.dist(o, h1) * math.dist(o, h2))
        assert abs(math.degrees(math.acos(cos)) - angle) < 0.1


ROOT = pathlib.Path(__file__).resolve().parents[2]
TOOL = build_dir() / "bin" / "vorn_pack_tool"


def write_example_files(folder, graph=None):
    """The example requests as they stand, with the files they name in place: a build manifest in the
    documented shape and, where the hand-off example names it (relative to the manifest's folder, as
    every hand-off path is), a topology graph: a copy of `graph`, else an empty graph of the current
    version written by `vorn_pack_tool`."""
    import shutil
    import subprocess

    out = folder / "outputs"
    out.mkdir(parents=True)
    (out / "polymer_50mer.build.json").write_text(json.dumps({
        "schema_version": "vorn-build.manifest.v1",
        "artifacts": {"coordinates": "polymer_50mer.pdb", "topology": "polymer_50mer.prmtop"}}))
    target = out / "polymer_50mer.topology.json"
    if graph:
        shutil.copyfile(graph, target)
    else:
        subprocess.run([str(TOOL), "--empty-graph", str(target)], check=True)
    paths = []
    for mode in MODES:
        path = folder / (mode + ".json")
        path.write_text(json.dumps(quor_py.pack_agent_example(mode)))
        paths.append(path)
    return paths


@pytest.mark.skipif(not TOOL.exists(), reason="vorn_pack_tool not built")
def test_envelopes_events_and_loaded_examples_validate_against_their_schemas(tmp_path):
    import subprocess
    result = jsonschema.Draft7Validator(quor_py.pack_agent_schema("result"))
    event = jsonschema.Draft7Validator(quor_py.pack_agent_schema("event"))
    lines = subprocess.run([str(TOOL), "--agent-samples"], check=True, capture_output=True, text=True).stdout.splitlines()
    for line in lines[:2]:
        result.validate(json.loads(line))
    assert len(lines) == 9
    for line in lines[2:]:
        event.validate(json.loads(line))
    import peptool
    peptide = tmp_path / "gg.pdb"
    quor_py.pep_build(sequence="GG", output=str(peptide))
    peptool.run("graph-from-peptide", peptide, tmp_path / "gg.graph.json")
    for graph in (None, tmp_path / "gg.graph.json"):  # an empty graph, and a peptide's
        folder = tmp_path / ("peptide" if graph else "empty")
        folder.mkdir()
        paths = write_example_files(folder, graph)
        answers = subprocess.run([str(TOOL), "--agent-load", "1", *map(str, paths)], check=True, capture_output=True,
                                 text=True, cwd=folder).stdout.splitlines()
        assert [json.loads(a)["answer"] for a in answers] == ["ok"] * 4
    broken = tmp_path / "broken.json"
    broken.write_text(json.dumps({"polymer": None}))
    answer = json.loads(subprocess.run([str(TOOL), "--agent-load", "1", str(broken)], check=True, capture_output=True,
                                       text=True).stdout)["answer"]
    result.validate(answer)
    assert answer["error"]["path"] == "/polymer"


def test_capabilities_without_usable_data_are_empty_and_never_retried(tmp_path):
    import os
    import subprocess
    import sys
    script = (
        "import json, os, shutil, sys, quor_py\n"
        "first = quor_py.pack_agent_capabilities()\n"
        "shutil.copytree(sys.argv[1], os.environ['VORN_MD_PACK_DATA_DIR'])\n"
        "second = quor_py.pack_agent_capabilities()\n"
        "print(json.dumps([first, second]))\n")
    env = dict(os.environ, VORN_MD_PACK_DATA_DIR=str(tmp_path / "data"))
    out = subprocess.run([sys.executable, "-c", script, str(DATA)], check=True, capture_output=True, text=True, env=env)
    first, second = json.loads(out.stdout)
    for caps in (first, second):
        assert caps["supported_ion_species"] == [] and caps["supported_salt_names"] == []
        assert len(caps) == 23 and caps["supported_solvent_models"] == ["spce", "tip3p", "tip4pew", "tip5p"]


@pytest.mark.parametrize("mode", MODES[2:])
def test_component_examples_run_on_the_builders_example_and_a_dopant(tmp_path, monkeypatch, mode):
    """The two bulk examples as shipped: four copies of the builder's example chain (a random walk,
    +49 e each) and, in the amorphous one, eight dopants (the AMBER acetyl cap from the
    MDAnalysisTests data, its prmtop and a PDB that ParmEd writes from its first frame). Every copy
    is placed whole inside the box and the box is neutralised; the aligned copies lie along z."""
    import MDAnalysis as mda
    import numpy as np
    import parmed
    from trajtool import mdanalysis_data

    (tmp_path / "outputs").mkdir()
    monkeypatch.chdir(tmp_path / "outputs")
    quor_py.build_agent_write_example_bundle("source.bundle.json")
    assert quor_py.build_agent_run(json.dumps(quor_py.build_agent_example()))[0] == 0
    monkeypatch.chdir(tmp_path)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        top = mdanalysis_data("Amber/ace_mbondi3.parm7")
        dopant = parmed.load_file(str(top))
        dopant.coordinates = mda.Universe(str(top), str(mdanalysis_data("Amber/ace_mbondi3.nc"))).atoms.positions
        dopant.save("dopant.pdb")
        (tmp_path / "dopant.prmtop").write_bytes(top.read_bytes())

    example = quor_py.pack_agent_example(mode)
    code, envelope = quor_py.pack_agent_run(json.dumps(example))
    assert code == 0, envelope
    ions = envelope["summary"]["ion_counts"]
    assert ions == {"Cl-": 4 * 49, "Na+": 0}, ions
    size = example["environment"]["box"]["size_angstrom"]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        packed = mda.Universe(str(tmp_path / example["outputs"]["coordinates"]))
    positions = packed.atoms.positions
    assert (positions >= -1e-3).all() and (positions <= np.array(size) + 1e-3).all()
    chains = [packed.atoms[i * 50:(i + 1) * 50] for i in range(4)]
    assert all(set(c.resnames) <= {"HDA", "RPT", "TLA"} for c in chains)
    if mode == "components_amorphous_bulk":
        assert list(packed.residues.resnames).count("ACE") == 8
    else:
        # Each copy's end-to-end vector, the alignment path, lies along the box's z axis.
        for c in chains:
            v = c.positions[-1] - c.positions[0]
            assert abs(v[2]) / np.linalg.norm(v) > 0.99


def test_handoff_example_runs_on_the_builders_example(tmp_path, monkeypatch):
    """The builder's example, run in outputs/, writes the build manifest and the topology graph the
    hand-off example names; the hand-off example as shipped then finds both (every hand-off path is
    read from the manifest's folder), validates and runs: the chain's +49 e are neutralised on top
    of the salt."""
    (tmp_path / "outputs").mkdir()
    monkeypatch.chdir(tmp_path / "outputs")
    quor_py.build_agent_write_example_bundle("source.bundle.json")
    assert quor_py.build_agent_run(json.dumps(quor_py.build_agent_example()))[0] == 0
    monkeypatch.chdir(tmp_path)
    example = quor_py.pack_agent_example("polymer_build_handoff")
    code, report = quor_py.pack_agent_validate(json.dumps(example))
    assert code == 0, report
    code, envelope = quor_py.pack_agent_run(json.dumps(example))
    assert code == 0, envelope
    ions = envelope["summary"]["ion_counts"]
    assert ions["Cl-"] - ions["Na+"] == 49 and envelope["warnings"] == [], envelope
    assert (tmp_path / example["outputs"]["coordinates"]).is_file()
    manifest = json.loads((tmp_path / example["outputs"]["manifest"]).read_text())
    assert "polymer_50mer.topology.json" in json.dumps(manifest)
