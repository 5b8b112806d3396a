"""Pack requests run end to end through pack_agent_run and checked through pack_agent_validate: the
written coordinates measured with MDAnalysis (counts, net charge, distances under the periodic box),
the manifest digests against sha256sum, the event stream, and the failures."""
import contextlib
import hashlib
import json
import os
import shutil
import pathlib
import subprocess
import sys
import warnings

import numpy as np
import pytest

import quor_py

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from packcheck import min_intermolecular_distance  # noqa: E402

from MDAnalysisTests.datafiles import PDB_small, PRM  # noqa: E402

CHARGES = {"NA": 1, "CL": -1}


def universe(path):
    import MDAnalysis as mda

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return mda.Universe(str(path))


def sha256sum(path):
    out = subprocess.run(["sha256sum", str(path)], check=True, capture_output=True, text=True).stdout
    return "sha256:" + out.split()[0]


def charge_manifest(path, net):
    path.write_text(json.dumps({"schema_version": "vorn-build.charge-manifest.v1", "net_charge_e": net}))
    return str(path)


def run(request, stream=False, capfd=None):
    code, envelope = quor_py.pack_agent_run(json.dumps(request), stream)
    return code, envelope


def request_for(tmp, source, environment, **outputs):
    out = {"coordinates": str(tmp / "out" / "system.pdb"), "manifest": str(tmp / "out" / "manifest.json")}
    out.update(outputs)
    environment = {"solvent": {"mode": "none"}, "morphology": {"mode": "single_chain_solution"}, **environment}
    return {"schema_version": "vorn-pack.agent.v1", **source, "environment": environment, "outputs": out}


def write_argon_lattice(path, n, per_row, edge_nm):
    """A GRO of `n` argon atoms on a 4 A lattice of `per_row` atoms a row, one residue each (atom
    and residue numbers wrap at the columns' 100,000), in a cube of `edge_nm`."""
    lines = ["argon lattice", str(n)]
    for i in range(n):
        x, y, z = i % per_row, (i // per_row) % per_row, i // (per_row * per_row)
        lines.append(f"{(i + 1) % 100000:5d}AR      AR{(i + 1) % 100000:5d}{0.4 * x:8.3f}{0.4 * y:8.3f}{0.4 * z:8.3f}")
    lines.append(f"   {edge_nm:.5f}   {edge_nm:.5f}   {edge_nm:.5f}")
    path.write_text("\n".join(lines) + "\n")


def check_written_system(envelope, tolerance=2.0, precision=0.01):
    """The checks every successful run must pass; returns the manifest and the universe."""
    coords = pathlib.Path(envelope["artifacts"]["coordinates"])
    manifest_path = pathlib.Path(envelope["manifest_path"])
    package_path = pathlib.Path(envelope["artifacts"]["md_package"])
    for path in (coords, manifest_path, package_path):
        text = path.read_bytes()
        assert text.endswith(b"\n") and not text.endswith(b"\n\n"), path
    # Written in the order coordinates, package, manifest.
    assert coords.stat().st_mtime_ns <= package_path.stat().st_mtime_ns <= manifest_path.stat().st_mtime_ns
    manifest = json.loads(manifest_path.read_text())
    package = json.loads(package_path.read_text())
    assert manifest["artifact_digests"]["coordinates"] == sha256sum(coords)
    assert manifest["artifact_digests"]["md_package"] == sha256sum(package_path)
    for entry, digests in zip(manifest["component_inventory"], manifest["artifact_digests"]["component_inputs"]):
        assert digests["coordinates"] == sha256sum(entry["path"])
    assert package["schema_version"] == "vorn-md.md-ready-package.v1"
    assert package["coordinates"]["path"] == str(coords) and package["pack_manifest"]["path"] == str(manifest_path)
    assert manifest["summary"] == envelope["summary"]

    u = universe(coords)
    assert len(u.atoms) == envelope["summary"]["total_atoms"]
    waters = u.select_atoms("resname HOH")
    assert len(waters.residues) == manifest["water_count"]
    for species, count in manifest["ion_counts"].items():
        resname = {"Na+": "NA", "Cl-": "CL"}[species]
        assert len(u.select_atoms(f"resname {resname}").residues) == count
    # Molecules: the packer numbers them; atoms of one template copy share a segment of the file.
    box = manifest["final_box_size_angstrom"]
    mol = molecule_ids(u, manifest)
    d = min_intermolecular_distance(u.atoms.positions.astype(np.float64), mol, box=([0.0, 0.0, 0.0], box), cutoff=tolerance + 1)
    assert d >= tolerance - precision, d
    return manifest, package, u


def molecule_ids(u, manifest):
    """One id per atom from the inventory, in the packer's output order: a fixed solute first, then
    the free molecules by decreasing template radius (water before single-atom ions), ties in
    inventory order."""
    fixed = manifest["morphology_mode"] == "single_chain_solution"
    blocks = []
    for i, entry in enumerate(manifest["component_inventory"]):
        if "source_kind" in entry:
            pos = universe(entry["path"]).atoms.positions.astype(np.float64)
            radius = np.linalg.norm(pos - pos.mean(axis=0), axis=1).max()
            blocks.append((not fixed, -radius, i, pos.shape[0], entry["count"]))
        elif entry["kind"] == "water":
            blocks.append((True, -1.0, i, 3, entry["molecule_count"]))
        else:
            blocks.append((True, 0.0, i, 1, entry["molecule_count"]))
    sizes = [atoms for *_, atoms, count in sorted(blocks) for _ in range(count)]
    assert sum(sizes) == len(u.atoms)
    # The manifest names that order: one run per inventory entry, as the file holds them.
    inventory = manifest["component_inventory"]
    assert [(r["name"], r["molecule_count"]) for r in manifest["molecule_order"]] == [
        (inventory[i]["name"], count) for *_, i, _, count in sorted(blocks) if count]
    return np.repeat(np.arange(len(sizes)), sizes)


@pytest.fixture(scope="module")
def peptide(tmp_path_factory):
    """A Gly-Lys-Gly peptide from the peptide builder with hydrogens added by OpenMM (net charge +1)."""
    openmm_app = pytest.importorskip("openmm.app")
    folder = tmp_path_factory.mktemp("peptide")
    heavy = folder / "gkg_heavy.pdb"
    quor_py.pep_build(sequence="GKG", output=str(heavy), oxt=True)
    pdb = openmm_app.PDBFile(str(heavy))
    ff = openmm_app.ForceField("amber14-all.xml", "amber14/tip3p.xml")
    modeller = openmm_app.Modeller(pdb.topology, pdb.positions)
    modeller.addHydrogens(ff)
    path = folder / "gkg.pdb"
    with open(path, "w") as f:
        openmm_app.PDBFile.writeFile(modeller.topology, modeller.positions, f)
    return path, charge_manifest(folder / "gkg.charges.json", 1.0)


def test_peptide_in_tip3p_with_salt_and_neutralisation(tmp_path, peptide, capfd):
    path, charges = peptide
    request = request_for(tmp_path, {"solute": {"path": str(path), "charge_manifest": charges}}, {
        "box": {"mode": "padding", "padding_angstrom": 8.0, "shape": "cubic"},
        "solvent": {"mode": "explicit", "model": "tip3p"},
        "ions": {"neutralize": True, "salt": {"name": "nacl", "molar": 0.15}},
        "morphology": {"mode": "single_chain_solution"}})
    code, envelope = run(request, stream=True)
    events = [json.loads(line) for line in capfd.readouterr().err.splitlines()]
    assert code == 0, envelope
    manifest, package, u = check_written_system(envelope)
    # Neutral: the peptide's +1 and every ion's registry charge.
    net = 1.0 + sum(CHARGES[{"Na+": "NA", "Cl-": "CL"}[s]] * n for s, n in manifest["ion_counts"].items())
    assert net == 0
    assert manifest["net_charge_before_neutralization"] == 1.0
    assert manifest["neutralization_policy_applied"] == "charge_manifest.net_charge_e"
    assert manifest["achieved_salt_count"] > 0 and manifest["ion_counts"]["Cl-"] == manifest["achieved_salt_count"] + 1
    assert manifest["run_id"] is None and package["run_id"] is None
    assert [e["name"] for e in manifest["component_inventory"]] == ["solute", "solvent", "Cl-", "Na+"]
    assert manifest["provenance"]["engine_config_hash"] == manifest["engine_decisions"]["normalized_pack_config_hash"]
    assert manifest["provenance"]["build_metadata"] == {"git_commit": None, "build_timestamp": None, "target_triple": None}

    # Events: the phases in order, "run_started" at 0, the final envelope equal to the answer.
    kinds = [(e["event"], e.get("phase")) for e in events]
    assert kinds[0] == ("run_started", None) and events[0]["elapsed_ms"] == 0
    phases = [p for k, p in kinds if k == "phase_started"]
    assert phases == ["world_build", "solvation", "ionization", "packing", "manifest"]
    assert kinds[-1] == ("run_completed", None) and events[-1]["final_envelope"] == envelope
    assert all(e["run_id"] == envelope["run_id"] == manifest["provenance"]["request_hash"][:12] for e in events)

    # The same request without streaming: nothing on standard error, the same files and answer.
    coords = pathlib.Path(envelope["artifacts"]["coordinates"]).read_bytes()
    manifest_text = pathlib.Path(envelope["manifest_path"]).read_bytes()
    capfd.readouterr()
    again_code, again = run(request)
    assert capfd.readouterr().err == ""
    assert (again_code, again) == (code, envelope)
    assert pathlib.Path(envelope["artifacts"]["coordinates"]).read_bytes() == coords
    assert pathlib.Path(envelope["manifest_path"]).read_bytes() == manifest_text

    # ParmEd reads the same residues.
    parmed = pytest.importorskip("parmed")
    structure = parmed.load_file(envelope["artifacts"]["coordinates"])
    assert len(structure.atoms) == len(u.atoms)
    assert sum(r.name == "HOH" for r in structure.residues) == manifest["water_count"]

    # OpenMM builds a System from the written PDB with its stock files, and a short minimisation
    # stays finite.
    openmm = pytest.importorskip("openmm")
    from openmm import app, unit
    pdb = app.PDBFile(envelope["artifacts"]["coordinates"])
    ff = app.ForceField("amber14-all.xml", "amber14/tip3p.xml")
    system = ff.createSystem(pdb.topology, nonbondedMethod=app.PME, nonbondedCutoff=0.8 * unit.nanometer,
                             constraints=app.HBonds)
    sim = app.Simulation(pdb.topology, system, openmm.VerletIntegrator(0.001),
                         openmm.Platform.getPlatformByName("Reference"))
    sim.context.setPositions(pdb.positions)
    sim.minimizeEnergy(maxIterations=50)
    energy = sim.context.getState(getEnergy=True).getPotentialEnergy().value_in_unit(unit.kilojoule_per_mole)
    assert np.isfinite(energy)


@pytest.mark.parametrize("net, ions, residual", [
    (1.00001, {"Cl-": 1}, None),     # a sum of QM charges: the whole charge it rounds to
    (4.00004, {"Cl-": 4}, None),
    (1e-8, {}, None),
    (-0.006, {}, "-0.006"),          # no whole ion balances it: left, and said
    (0.994, {"Cl-": 1}, "-0.006"),
])
def test_neutralisation_counts_whole_charges_and_warns_a_residual(tmp_path, peptide, net, ions, residual):
    path, _ = peptide
    charges = charge_manifest(tmp_path / "charges.json", net)
    request = request_for(tmp_path, {"solute": {"path": str(path), "charge_manifest": charges}},
                          {"box": {"mode": "padding", "padding_angstrom": 6.0, "shape": "cubic"},
                           "ions": {"neutralize": True}})
    code, envelope = run(request)
    assert code == 0, envelope
    manifest = json.loads(pathlib.Path(envelope["manifest_path"]).read_text())
    assert {k: v for k, v in manifest["ion_counts"].items() if v} == ions
    policy = manifest["engine_decisions"]["details"]["ion_policy"]
    assert policy["net_charge_tolerance_e"] == 0.001
    assert policy["neutralized_charge_e"] == round(net)
    warned = [w for w in envelope["warnings"] if w["code"] == "W_NEUTRALIZATION_RESIDUAL_CHARGE"]
    if residual is None:
        assert warned == [] and abs(policy["residual_charge_e"]) < 0.001
    else:
        [warning] = warned
        assert warning["message"].endswith(f"leaves residual charge {residual} e")
        assert warning["path"] == "/environment/ions/neutralize"
        assert warning in manifest["warnings"]
        assert policy["residual_charge_e"] == pytest.approx(float(residual), abs=1e-6)


def test_divalent_counter_ions_leave_the_packed_peptide_neutral_for_grompp(tmp_path, monkeypatch):
    """Asp3-Gly2 (-3 e by pdb2gmx) in CaCl2 and in MgCl2: two divalent counter-ions overshoot by
    one, one more Cl- takes it back, and grompp finds no net charge."""
    import re
    import shutil

    if shutil.which("gmx") is None:
        pytest.skip("GROMACS is not installed")
    monkeypatch.chdir(tmp_path)

    def gmx(*args):
        done = subprocess.run(["gmx", *args], capture_output=True, text=True)
        assert done.returncode == 0, done.stderr[-2000:]
        return done.stdout + done.stderr

    quor_py.pep_build(sequence="DDDGG", output="peptide.pdb", oxt=True)
    gmx("pdb2gmx", "-f", "peptide.pdb", "-o", "peptide.gro", "-p", "peptide.top", "-ff", "amber99sb-ildn",
        "-water", "tip3p", "-ignh")
    net = float(re.findall(r"qtot\s+(-?[\d.]+)", pathlib.Path("peptide.top").read_text())[-1])
    assert net == -3.0
    pathlib.Path("em.mdp").write_text("integrator = steep\nnsteps = 0\ncutoff-scheme = Verlet\ncoulombtype = PME\n"
                                      "rcoulomb = 1.0\nrvdw = 1.0\npbc = xyz\n")
    for salt, cation in (("cacl2", "Ca2+"), ("mgcl2", "Mg2+")):
        out = pathlib.Path(salt)
        request = request_for(out, {"solute": {"path": "peptide.pdb", "kind": "protein",
                                               "charge_manifest": charge_manifest(pathlib.Path(f"{salt}.json"), net)}},
                              {"box": {"mode": "padding", "padding_angstrom": 10.0, "shape": "cubic"},
                               "solvent": {"mode": "explicit", "model": "tip3p"},
                               "ions": {"salt": {"name": salt, "molar": 0.1}, "neutralize": True}})
        code, envelope = run(request)
        assert code == 0, envelope
        counts = envelope["summary"]["ion_counts"]
        salt_units = json.loads(pathlib.Path(envelope["manifest_path"]).read_text())["achieved_salt_count"]
        assert counts == {cation: salt_units + 2, "Cl-": 2 * salt_units + 1}
        assert not [w for w in envelope["warnings"] if w["code"] == "W_NEUTRALIZATION_RESIDUAL_CHARGE"]
        gmx("pdb2gmx", "-f", str(out / "out" / "system.pdb"), "-o", f"{salt}.gro", "-p", f"{salt}.top",
            "-ff", "amber99sb-ildn", "-water", "tip3p", "-ignh")
        log = gmx("grompp", "-f", "em.mdp", "-c", f"{salt}.gro", "-p", f"{salt}.top", "-o", f"{salt}.tpr", "-maxwarn", "0")
        assert "non-zero total charge" not in log


def write_build_handoff(folder, coords, charges=None, graph=None):
    """A build manifest in the documented shape, its paths relative to the manifest."""
    folder.mkdir(exist_ok=True)
    artifacts = {"coordinates": os.path.relpath(coords, folder)}
    if charges:
        artifacts["charge_manifest"] = os.path.relpath(charges, folder)
    manifest = {"schema_version": "vorn-build.manifest.v1", "artifacts": artifacts,
                "summary": {"build_mode": "linear_homopolymer", "total_repeat_units": 3,
                            "resolved_sequence": ["G", "K", "G"]},
                "realization": {"conformation_mode": "extended", "seed": 7},
                "normalized_request": {"target": {"n_repeat": 3}, "source_ref": {"bundle": "b.json"}}}
    if graph:
        artifacts["topology_graph"] = os.path.relpath(graph, folder)
        written = json.loads(pathlib.Path(graph).read_text())
        manifest["request_id"] = written["request_id"]
        manifest["source_bundle"] = {"bundle_id": written["bundle_id"]}
    path = folder / "build.manifest.json"
    path.write_text(json.dumps(manifest))
    return path


def builder_charges(folder, coords, net):
    """Per-atom charges of the structure from OpenMM's amber14, handed over as a raw QM charge
    manifest and converted to the builder's form by `qm_cli convert-manifest`. Charges are rounded to
    multiples of 1/1024 and the last one takes up the remainder, so they sum to `net` exactly."""
    from openmm import NonbondedForce, app, unit

    pdb = app.PDBFile(str(coords))
    system = app.ForceField("amber14-all.xml").createSystem(pdb.topology)
    force = next(f for f in system.getForces() if isinstance(f, NonbondedForce))
    charges = [round(force.getParticleParameters(i)[0].value_in_unit(unit.elementary_charge) * 1024) / 1024
               for i in range(force.getNumParticles())]
    charges[-1] += net - sum(charges)
    raw = folder / "qm.charges.json"
    raw.write_text(json.dumps({"schema_version": "vorn-qm.charge-manifest.v1", "model": "resp",
                               "charge_unit": "elementary_charge", "total_charge_e": net, "atom_charges_e": charges,
                               "provenance": {}}))
    converted = folder / "build.charges.json"
    assert quor_py.qm_cli(["vorn-qm", "convert-manifest", str(raw), "--out", str(converted)]) == 0
    return raw, converted


def test_polymer_build_handoff_in_water(tmp_path, peptide, capfd):
    import peptool

    coords, _ = peptide
    folder = tmp_path / "build"
    folder.mkdir()
    graph = folder / "gkg.graph.json"
    peptool.run("graph-from-peptide", coords, graph)
    raw, charges = builder_charges(folder, coords, 1.0)
    capfd.readouterr()
    manifest_path = write_build_handoff(folder, coords, charges, graph)
    request = request_for(tmp_path, {"polymer_build": {"build_manifest": str(manifest_path)}}, {
        "box": {"mode": "padding", "padding_angstrom": 6.0, "shape": "cubic"},
        "solvent": {"mode": "explicit", "model": "tip3p"}, "ions": {"neutralize": True},
        "morphology": {"mode": "single_chain_solution"}})
    code, validation = quor_py.pack_agent_validate(json.dumps(request))
    assert code == 0 and validation["valid"] and validation["warnings"] == []
    inputs = validation["resolved_inputs"]
    assert inputs["polymer_build_handoff_present"] and inputs["polymer_build_manifest_version"] == "vorn-build.manifest.v1"
    assert inputs["topology_graph_present"] and inputs["topology_graph_version"] == "vorn-build.topology-graph.v5"
    assert inputs["neutralization_preconditions"]["satisfied"]
    assert not (tmp_path / "out").exists()

    code, envelope = run(request)
    assert code == 0, envelope
    manifest, package, u = check_written_system(envelope)
    assert manifest["ion_counts"] == {"Cl-": 1} and manifest["net_charge_before_neutralization"] == 1.0
    handoff = manifest["polymer_build_handoff"]
    assert handoff == manifest["md_ready_polymer_handoff"] == package["polymer_build_handoff"]
    assert handoff["chain_instance_mapping"] == [{"copy_index": 1, "source_chain_indices": [1], "packed_chain_indices": [1]}]
    assert handoff["charge_manifest"] == str(charges) and handoff["topology_graph"] == str(graph)
    assert manifest["built_solute_artifact"]["target_n_repeat"] == 3 and manifest["built_solute_artifact"]["seed"] == 7
    digests = manifest["artifact_digests"]["component_inputs"][0]
    assert digests["build_manifest"] == sha256sum(manifest_path) and digests["charge_manifest"] == sha256sum(charges)
    assert envelope["warnings"] == []

    # Without the graph the hand-off still validates, with the warning at its pointer.
    bare = write_build_handoff(tmp_path / "bare", coords, charges)
    code, validation = quor_py.pack_agent_validate(json.dumps({**request, "polymer_build": {"build_manifest": str(bare)}}))
    assert code == 0 and validation["valid"]
    assert [(w["code"], w["path"]) for w in validation["warnings"]] == [("W_TOPOLOGY_GRAPH_MISSING", "/polymer_build/topology_graph")]

    # The QM tools' own charge manifest is not the builder's: refused before anything is written.
    out = tmp_path / "raw_out"
    raw_request = request_for(out, {"polymer_build": {"build_manifest": str(manifest_path), "charge_manifest": str(raw)}},
                              request["environment"])
    code, envelope = run(raw_request)
    assert (code, envelope["error"]["code"]) == (2, "E_CONFIG_VALIDATION")
    assert envelope["error"]["message"] == (
        f"invalid config: charge manifest '{raw}': unsupported charge manifest version 'vorn-qm.charge-manifest.v1'")
    assert envelope["error"]["path"] == "/polymer_build/charge_manifest"
    assert not out.exists()


@pytest.mark.parametrize("morphology", [
    {"mode": "amorphous_bulk"},
    {"mode": "backbone_aligned_bulk", "alignment_axis": "z"},
])
def test_bulk_of_components(tmp_path, morphology):
    small = tmp_path / "gg.pdb"
    quor_py.pep_build(sequence="GG", output=str(small))
    request = request_for(tmp_path, {"components": [
        {"name": "gg", "count": 4, "source": {"kind": "artifact", "artifact": {"path": str(small), "kind": "polymer_chain"}}},
        {"name": "adk", "count": 1, "source": {"kind": "artifact", "artifact": {"path": PDB_small, "kind": "polymer_chain"}}}]},
        {"box": {"mode": "fixed_size", "size_angstrom": 80.0, "shape": "cubic"}, "morphology": morphology})
    code, envelope = run(request)
    assert code == 0, envelope
    manifest, package, u = check_written_system(envelope)
    assert manifest["water_count"] == 0 and manifest["ion_counts"] == {}
    assert [e["count"] for e in manifest["component_inventory"]] == [4, 1] and envelope["summary"]["component_count"] == 2
    details = manifest["engine_decisions"]["details"]
    aligned = [e["aligned_euler"] for e in manifest["component_inventory"]]
    if morphology["mode"] == "amorphous_bulk":
        assert aligned == [None, None]
        assert details["morphology_policy"]["orientation_policy"] == "random_orientation"
    else:
        assert all(len(a) == 3 for a in aligned)
        assert details["morphology_policy"]["alignment_axis"] == [0.0, 0.0, 1.0]


def test_validation_summary_and_warnings(tmp_path):
    charges = charge_manifest(tmp_path / "c.json", -1.0)
    per_atom = tmp_path / "atoms.json"  # per-atom charges only: no net charge for neutralisation
    per_atom.write_text(json.dumps({"schema_version": "vorn-build.charge-manifest.v1", "atom_charges": [[0, 0.5], [1, -0.5]]}))
    request = request_for(tmp_path, {"components": [
        {"name": "a", "count": 2, "source": {"kind": "artifact", "artifact": {"path": PDB_small, "topology": PRM}}},
        {"name": "b", "count": 1, "source": {"kind": "artifact", "artifact": {"path": PDB_small, "charge_manifest": charges}}},
        {"name": "c", "count": 1, "source": {"kind": "artifact", "artifact": {"path": PDB_small, "charge_manifest": str(per_atom)}}}]},
        {"box": {"mode": "fixed_size", "size_angstrom": 100.0}, "morphology": {"mode": "amorphous_bulk"},
         "ions": {"neutralize": {"enabled": True}}})
    code, doc = quor_py.pack_agent_validate(json.dumps(request))
    assert code == 0, doc
    assert list(doc) == ["normalized_request", "resolved_inputs", "schema_version", "status", "valid", "warnings"]
    assert doc["normalized_request"]["outputs"]["write_conect"] is True
    inputs = doc["resolved_inputs"]
    assert inputs["charge_source_kind"] == "mixed" and inputs["charge_source_kinds"] == ["atom_charges", "net_charge_e", "prmtop.total_charge"]
    assert inputs["neutralization_preconditions"] == {"requested": True, "satisfied": False, "missing_charge_components": ["c"]}
    assert (inputs["component_inventory_count"], inputs["component_instance_count"]) == (3, 4)
    assert inputs["salt"] is None and inputs["topology_graph_version"] is None and not inputs["topology_graph_present"]
    assert [(w["code"], w["path"], w["severity"]) for w in doc["warnings"]] == [
        ("W_CHARGE_SOURCE_PRMTOP_FALLBACK", "/components/0/source", "warning")]
    assert not (tmp_path / "out").exists()
    # The run meets what validation foresaw: neutralisation without c's charge.
    code, envelope = run(request)
    assert (code, envelope["error"]["code"]) == (2, "E_CONFIG_VALIDATION")
    assert envelope["error"]["message"] == (
        f"invalid config: neutralize requires charge data for component 'c': its charge manifest {per_atom} gives no "
        "net_charge_e; give the component real charges (a charge manifest with net_charge_e) or turn neutralisation off "
        "(environment.ions.neutralize false)")
    assert not (tmp_path / "out").exists()


def test_validation_entry_edge_cases(tmp_path):
    def component(path):
        return {"components": [{"name": "a", "count": 1, "source": {"kind": "artifact", "artifact": {"path": str(path)}}}]}

    bulk = {"box": {"mode": "fixed_size", "size_angstrom": 100.0}, "morphology": {"mode": "amorphous_bulk"}}
    garbage = tmp_path / "garbage.pdb"
    garbage.write_text("garbage\n")
    polymer = "inline polymer build was removed from vorn-pack; build polymers with vorn-build and pass polymer_build or components"
    cases = [
        ("{x", 2, "E_CONFIG_VALIDATION", None, "key must be a string at line 1 column 2"),
        (json.dumps({"polymer": {}, "outputs": 3}), 2, "E_UNSUPPORTED_FEATURE", "/polymer", polymer),
        # A missing input is refused under its field; a file that is no structure at resolution.
        (json.dumps(request_for(tmp_path, component(tmp_path / "none.pdb"), bulk)), 2, "E_CONFIG_VALIDATION",
         "/components/0/source/artifact/path", f"{tmp_path / 'none.pdb'}: No such file or directory"),
        (json.dumps(request_for(tmp_path, component(garbage), bulk)), 2, "E_CONFIG_VALIDATION",
         "/components/0/source/artifact/path", f"parse error: structure file '{garbage}': no atoms found in PDB"),
    ]
    for text, code, error, path, message in cases:
        got, doc = quor_py.pack_agent_validate(text)
        assert (got, doc["valid"], doc["status"], doc["warnings"]) == (code, False, "error", []), text
        assert not {"error", "exit_code", "run_id"} & set(doc), text
        assert [{k: e.get(k) for k in ("code", "path", "message")} for e in doc["errors"]] == [
            {"code": error, "path": path, "message": message}], text

    # No charge data anywhere and no neutralisation: no kind, and the preconditions hold all the same.
    code, doc = quor_py.pack_agent_validate(json.dumps(request_for(tmp_path, component(PDB_small), bulk)))
    inputs = doc["resolved_inputs"]
    assert code == 0 and (inputs["charge_source_kind"], inputs["charge_source_kinds"]) == (None, [])
    assert inputs["neutralization_preconditions"] == {"requested": False, "satisfied": True, "missing_charge_components": ["a"]}
    assert not (tmp_path / "out").exists()


def test_failures(tmp_path, capfd):
    small = tmp_path / "gg.pdb"
    quor_py.pep_build(sequence="GG", output=str(small))
    component = {"components": [{"name": "gg", "count": 1, "source": {"kind": "artifact", "artifact": {"path": str(small)}}}]}

    # Not JSON: one "run_failed" event with the fixed run id.
    code, envelope = quor_py.pack_agent_run("{not json", True)
    events = [json.loads(line) for line in capfd.readouterr().err.splitlines()]
    assert code == 2 and [(e["event"], e["run_id"]) for e in events] == [("run_failed", "vorn-pack-run")]
    assert events[0]["final_envelope"] == envelope
    code, doc = quor_py.pack_agent_validate("{not json")
    assert code == 2 and doc["valid"] is False and "error" not in doc and len(doc["errors"]) == 1

    # A rejected request writes nothing.
    bad = request_for(tmp_path, component, {"box": {"mode": "fixed_size", "size_angstrom": 20.0, "shape": "round"}})
    assert run(bad)[0] == 2 and not (tmp_path / "out").exists()

    # An unplaceable system: placement failed, its best state written as the coordinates and
    # nothing else; with more copies than the box has room for, refused before anything is placed.
    def crowded(count):
        return request_for(tmp_path, {"components": [{"name": "gg", "count": count, "source": {"kind": "artifact",
                                      "artifact": {"path": str(small)}}}]},
                           {"box": {"mode": "fixed_size", "size_angstrom": 8.0}, "morphology": {"mode": "amorphous_bulk"}})
    code, envelope = run(crowded(10))
    assert (code, envelope["error"]["code"]) == (4, "E_RUNTIME_EXEC")
    assert envelope["error"]["message"].startswith("placement failed: packing not solved")
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["system.pdb"]
    shutil.rmtree(tmp_path / "out")
    code, envelope = run(crowded(40))
    assert (code, envelope["error"]["code"], envelope["error"]["path"]) == (2, "E_CONFIG_VALIDATION", "/components/0/count")
    assert envelope["error"]["message"].startswith("invalid config: 40 molecules need at least 1725 A^3 (40 copies of "
                                                   "component 'gg' at 43.14 A^3 each), more than the periodic box of 8 x 8 x 8 A holds (512 A^3)")
    assert not (tmp_path / "out").exists()

    # An unreadable water template.
    data = tmp_path / "data"
    data.mkdir()
    source = pathlib.Path(quor_py.__file__).resolve()
    shipped = [p for p in (source.parent / "vorn_md" / "pack" / "data",
                           pathlib.Path(__file__).resolve().parents[2] / "python" / "vorn_md" / "pack" / "data") if p.exists()][0]
    for name in ("ions.json", "salts.json", "na.pdb", "cl.pdb"):
        (data / name).write_bytes((shipped / name).read_bytes())
    solvated = request_for(tmp_path, component, {"box": {"mode": "padding", "padding_angstrom": 5.0},
                                                 "solvent": {"mode": "explicit", "model": "tip3p"},
                                                 "morphology": {"mode": "single_chain_solution"}})
    os.environ["VORN_MD_PACK_DATA_DIR"] = str(data)
    try:
        code, envelope = run(solvated)
    finally:
        del os.environ["VORN_MD_PACK_DATA_DIR"]
    assert (code, envelope["error"]["code"]) == (4, "E_OUTPUT_WRITE")

    # A manifest directory that cannot be created: refused before anything is packed or written.
    blocker = tmp_path / "blocker"
    blocker.write_text("")
    unwritable = request_for(tmp_path, component, {"box": {"mode": "fixed_size", "size_angstrom": 20.0},
                                                   "morphology": {"mode": "amorphous_bulk"}},
                             manifest=str(blocker / "m.json"), md_package=str(tmp_path / "out" / "pkg.json"))
    code, envelope = quor_py.pack_agent_run(json.dumps(unwritable), True)
    events = [json.loads(line) for line in capfd.readouterr().err.splitlines()]
    assert (code, envelope["error"]["code"], envelope["error"]["path"]) == (4, "E_OUTPUT_WRITE", "/outputs/manifest")
    assert envelope["error"]["message"] == f"{blocker / 'm.json'}: {blocker} is not a directory"
    assert not [e for e in events if e["event"] == "phase_started"]
    assert not (tmp_path / "out" / "system.pdb").exists() and not (tmp_path / "out" / "pkg.json").exists()
    # Refused once the request was read: the run has started, under the run id of the request.
    run_id = envelope["run_id"]
    assert len(run_id) == 12 and [(e["event"], e["run_id"]) for e in events] == [("run_started", run_id), ("run_failed", run_id)]
    assert events[-1]["final_envelope"] == envelope
    # A missing input, with the request's own run id.
    missing = request_for(tmp_path, {"solute": {"path": str(tmp_path / "nowhere.pdb")}}, {"box": {"mode": "padding", "padding_angstrom": 5.0}})
    missing["run_id"] = "mine"
    code, envelope = quor_py.pack_agent_run(json.dumps(missing), True)
    events = [json.loads(line) for line in capfd.readouterr().err.splitlines()]
    assert code == 2 and envelope["run_id"] == "mine" and "nowhere.pdb: No such file" in envelope["error"]["message"]
    assert [(e["event"], e["run_id"]) for e in events] == [("run_started", "mine"), ("run_failed", "mine")]


def small_request(tmp_path, count=2, box=None, density=None, padding=None, **environment):
    """Copies of a two-residue peptide in a bulk box (or one copy in a padded box), with the
    environment members given."""
    small = tmp_path / "gg.pdb"
    if not small.exists():
        quor_py.pep_build(sequence="GG", output=str(small))
    bulk = {"box": {"mode": "fixed_size", **({"size_angstrom": box} if box is not None else {})},
            "morphology": {"mode": "amorphous_bulk", **({"target_density_g_cm3": density} if density else {})},
            **environment}
    if padding is not None:
        bulk["box"] = {"mode": "padding", "padding_angstrom": padding}
        bulk["morphology"] = {"mode": "single_chain_solution"}
        count = 1
    return request_for(tmp_path, {"components": [
        {"name": "gg", "count": count, "source": {"kind": "artifact", "artifact": {"path": str(small)}}}]}, bulk)


def with_second_component(request, first, second):
    component = request["components"][0]
    request["components"] = [{**component, "count": first}, {**component, "name": "gg2", "count": second}]
    return request


LIMIT_CASES = [
    # (what, request changes, pointer, start of the message)
    ("negative box edge", dict(box=-10.0), "/environment/box/size_angstrom", "box edge -10 A must be above 0"),
    ("zero box edge", dict(box=[20.0, 0.0, 20.0]), "/environment/box/size_angstrom/1", "box edge 0 A must be above 0"),
    ("box of 1e30 A", dict(box=1e30), "/environment/box/size_angstrom", "box edge 1e+30 A lies beyond 10000 A from the origin"),
    ("box of 5e6 A", dict(box=5e6), "/environment/box/size_angstrom", "box edge 5e+06 A"),
    ("box of 10001 A", dict(box=10001.0), "/environment/box/size_angstrom", "box edge 10001 A lies beyond 10000 A from the origin, "
     "where single-precision coordinates are spaced more than the 0.001 A the output files write"),
    ("padding of 2e4 A", dict(box=None, padding=2e4), "/environment/box/padding_angstrom", "padding 20000 A lies beyond 10000 A"),
    ("padding making a box beyond 1e4 A", dict(box=None, padding=4999.0), "/environment/box/padding_angstrom",
     "invalid config: resolved box edge 100"),
    ("density of 1e30", dict(density=1e30), "/environment/morphology/target_density_g_cm3",
     "target_density_g_cm3 1e+30 exceeds the limit of 30 g/cm3"),
    ("density of 1e-30", dict(density=1e-30), "/environment/morphology/target_density_g_cm3",
     "invalid config: resolved box edge"),
    ("salt of 1e30 M", dict(box=50.0, ions={"salt": {"name": "nacl", "molar": 1e30}}), "/environment/ions/salt/molar",
     "salt.molar 1e+30 M exceeds the limit of 20 M"),
    ("salt of 1e6 M", dict(box=50.0, ions={"salt": {"name": "nacl", "molar": 1e6}}), "/environment/ions/salt/molar",
     "salt.molar 1e+06 M"),
    ("count of 1e12", dict(box=50.0, count=10**12), "/components/0/count",
     "component count 1000000000000 exceeds the limit of 20000000"),
    ("count of 2^64-1", dict(box=50.0, count=2**64 - 1), "/components/0/count", "component count 18446744073709551615"),
    ("water filling a 5e3 A box", dict(box=5e3, solvent={"mode": "explicit", "model": "tip3p"}),
     "/environment/box/size_angstrom", "invalid config: the packed system would hold 1.003e+10 atoms"),
    ("1e6 copies in a 45 A box", dict(box=45.0, count=10**6), "/components/0/count",
     "invalid config: 1000000 molecules need at least"),
]


@pytest.mark.parametrize("what, changes, pointer, message", LIMIT_CASES, ids=[c[0] for c in LIMIT_CASES])
def test_limits_are_refused_alike_by_validation_and_run(tmp_path, capfd, what, changes, pointer, message):
    request = small_request(tmp_path, **changes)
    code, doc = quor_py.pack_agent_validate(json.dumps(request))
    assert code == 2 and doc["valid"] is False, doc
    assert doc["errors"][0]["path"] == pointer and doc["errors"][0]["message"].startswith(message), doc
    capfd.readouterr()
    code, envelope = quor_py.pack_agent_run(json.dumps(request), True)
    events = [json.loads(line) for line in capfd.readouterr().err.splitlines()]
    assert (code, envelope["error"]["code"], envelope["error"]["path"]) == (2, "E_CONFIG_VALIDATION", pointer), envelope
    assert envelope["error"]["message"].startswith(message)
    assert events[-1]["event"] == "run_failed" and events[-1]["final_envelope"] == envelope
    assert not (tmp_path / "out").exists()


def test_counts_whose_sum_passes_the_limit_are_refused(tmp_path):
    # Each count near 2^63: their 64-bit sum would wrap to a small number.
    request = with_second_component(small_request(tmp_path, box=50.0), 2**63 - 1, 2**63 + 3)
    code, doc = quor_py.pack_agent_validate(json.dumps(request))
    assert code == 2
    assert [e["path"] for e in doc["errors"]] == ["/components/0/count", "/components/1/count", "/components"]
    assert doc["errors"][2]["message"].startswith("component counts add up to 18446744073709551618, more than")
    # Two counts each within the limit whose sum is not.
    request = with_second_component(small_request(tmp_path, box=50.0), 15_000_000, 15_000_000)
    code, doc = quor_py.pack_agent_validate(json.dumps(request))
    assert code == 2 and [e["path"] for e in doc["errors"]] == ["/components"]
    assert quor_py.pack_agent_run(json.dumps(request))[0] == 2 and not (tmp_path / "out").exists()


def test_a_real_system_stays_within_the_limits(tmp_path):
    # A 200 A box of explicit water (about 214,000 waters) with 0.15 M salt is accepted.
    request = small_request(tmp_path, count=1, box=200.0, solvent={"mode": "explicit", "model": "tip3p"},
                            ions={"salt": {"name": "nacl", "molar": 0.15}})
    code, doc = quor_py.pack_agent_validate(json.dumps(request))
    assert code == 0, doc


def test_polymer_build_component_with_a_huge_count_is_refused_before_it_is_resolved(tmp_path, peptide):
    coords, _ = peptide
    manifest_path = write_build_handoff(tmp_path / "build", coords)
    request = request_for(tmp_path, {"components": [{"name": "chain", "count": 2**63 - 7, "source": {
        "kind": "polymer_build", "polymer_build": {"build_manifest": str(manifest_path)}}}]},
        {"box": {"mode": "fixed_size", "size_angstrom": 60.0}, "morphology": {"mode": "amorphous_bulk"}})
    for call in (quor_py.pack_agent_validate, lambda text: quor_py.pack_agent_run(text, False)):
        code, doc = call(json.dumps(request))
        errors = doc["errors"]
        assert code == 2 and [e["path"] for e in errors] == ["/components/0/count"], doc


def test_unreadable_inputs_name_the_file_and_the_member(tmp_path):
    missing = tmp_path / "polymer_50mer.charge.json"
    not_utf8 = tmp_path / "latin1.json"
    not_utf8.write_bytes(b'{"schema_version": "vorn-build.charge-manifest.v1", "net_charge_e": 0, "model": "caf\xe9"}')
    cases = [
        (missing, "{}: No such file or directory"),
        (not_utf8, "parse error: charge manifest '{}': syntax error while parsing value - invalid string: ill-formed UTF-8 byte"),
    ]
    for path, message in cases:
        request = small_request(tmp_path, box=40.0)
        request["components"][0]["source"]["artifact"]["charge_manifest"] = str(path)
        for call in (quor_py.pack_agent_validate, lambda text: quor_py.pack_agent_run(text, False)):
            code, doc = call(json.dumps(request))
            error = doc["errors"][0]
            assert (code, error["code"], error["path"]) == (2, "E_CONFIG_VALIDATION", "/components/0/source/artifact/charge_manifest")
            assert error["message"].startswith(message.format(path)), error
            json.dumps(doc, ensure_ascii=False).encode("utf-8")
    assert not (tmp_path / "out").exists()


def test_an_mmcif_fallback_failing_part_way_leaves_no_scratch_file(tmp_path):
    """A system past the PDB atom numbers is written as mmCIF beside its target; when that write
    meets the file-size limit part-way, the run names the file and leaves nothing in the folder."""
    script = tmp_path / "run.py"
    script.write_text(
        "import json, resource, signal, sys\n"
        "import quor_py\n"
        "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
        "resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))\n"
        "print(json.dumps(quor_py.pack_agent_run(sys.argv[1])))\n")
    # 100,002 atoms in one solute: argon atoms on a 4 A lattice, one residue each.
    write_argon_lattice(tmp_path / "argon.gro", 100_002, 47, 20.0)
    request = request_for(tmp_path, {"solute": {"path": str(tmp_path / "argon.gro")}},
                          {"box": {"mode": "padding", "padding_angstrom": 2.0}})
    done = subprocess.run([sys.executable, str(script), json.dumps(request)], capture_output=True, text=True,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}, timeout=600)
    code, envelope = json.loads(done.stdout.splitlines()[-1])
    assert (code, envelope["error"]["code"]) == (4, "E_OUTPUT_WRITE"), envelope
    assert envelope["error"]["message"] == f"io error: {tmp_path / 'out' / 'system.cif'}: File too large"
    out = tmp_path / "out"
    assert not out.exists() or list(out.iterdir()) == []


def test_an_rst7_output_holds_no_box_line_and_the_manifest_holds_the_box(tmp_path):
    """The guide's word on restart outputs: the packed periodic box is not in the rst7 (its last
    line is coordinates, as ParmEd reads them), the manifest gives it."""
    import parmed

    pep = tmp_path / "pep.pdb"
    quor_py.pep_build(sequence="GKGAG", output=str(pep), oxt=True)
    request = request_for(tmp_path, {"solute": {"path": str(pep)}},
                          {"box": {"mode": "padding", "padding_angstrom": 8.0, "shape": "cubic"},
                           "solvent": {"mode": "explicit", "model": "tip3p"}},
                          coordinates=str(tmp_path / "out" / "system.rst7"))
    code, envelope = run(request)
    assert code == 0, envelope
    manifest = json.loads(pathlib.Path(envelope["manifest_path"]).read_text())
    edge = manifest["final_box_size_angstrom"]
    assert len(edge) == 3 and min(edge) > 20.0
    rst = parmed.amber.Rst7.open(str(tmp_path / "out" / "system.rst7"))
    assert rst.box is None and rst.coordinates.shape[1] == rst.natom


def test_a_system_past_pdb_residue_numbers_is_written_as_mmcif_and_says_so(tmp_path):
    """10,001 residues do not fit PDB's residue column: the coordinates go to system.cif beside the
    PDB asked for, the envelope names that file, and its warnings say why and where; gemmi reads
    every atom of it."""
    import gemmi

    n = 10_001
    write_argon_lattice(tmp_path / "argon.gro", n, 22, 10.0)
    request = request_for(tmp_path, {"solute": {"path": str(tmp_path / "argon.gro")}},
                          {"box": {"mode": "padding", "padding_angstrom": 2.0}})
    code, envelope = run(request)
    assert code == 0, envelope
    cif = tmp_path / "out" / "system.cif"
    assert envelope["artifacts"]["coordinates"] == str(cif) and not (tmp_path / "out" / "system.pdb").exists()
    warned = [w for w in envelope["warnings"] if w["code"] == "W_COORDINATES_WRITTEN_AS_MMCIF"]
    assert len(warned) == 1 and warned[0]["path"] == "/outputs/coordinates", envelope["warnings"]
    assert str(cif) in warned[0]["message"] and str(tmp_path / "out" / "system.pdb") in warned[0]["message"]
    assert "9,999" in warned[0]["message"]
    assert gemmi.read_structure(str(cif))[0].count_atom_sites() == n


def test_packed_chain_copies_are_separate_molecules_for_peers(tmp_path):
    """Four copies of a five-residue peptide: each its own chain, residue numbers continuing through
    the file and a TER record after each, as MDAnalysis, gemmi and GROMACS read them."""
    import gemmi
    import shutil

    pep = tmp_path / "gkgag.pdb"
    quor_py.pep_build(sequence="GKGAG", output=str(pep), oxt=True)
    request = request_for(tmp_path, {"components": [{"name": "pep", "count": 4, "source": {
        "kind": "artifact", "artifact": {"path": str(pep), "kind": "polymer_chain"}}}]},
        {"box": {"mode": "fixed_size", "size_angstrom": 40.0}, "morphology": {"mode": "amorphous_bulk"}})
    code, envelope = run(request)
    assert code == 0, envelope
    coords = pathlib.Path(envelope["artifacts"]["coordinates"])
    lines = coords.read_text().splitlines()
    assert [line[21] for line in lines if line.startswith("TER")] == ["A", "B", "C", "D"]

    import MDAnalysis as mda
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(coords), guess_bonds=True)
    assert len(u.atoms.fragments) == 4 and len(u.residues) == 20
    assert list(u.residues.resids) == list(range(1, 21))
    assert [f.residues.resids.tolist() for f in u.atoms.fragments] == [list(range(5 * k + 1, 5 * k + 6)) for k in range(4)]
    assert sorted(set(u.atoms.chainIDs)) == ["A", "B", "C", "D"]

    structure = gemmi.read_structure(str(coords))
    structure.setup_entities()
    assert [(ch.name, len(ch)) for ch in structure[0]] == [("A", 5), ("B", 5), ("C", 5), ("D", 5)]

    if shutil.which("gmx") is None:
        pytest.skip("GROMACS is not installed")
    work = tmp_path / "gmx"
    work.mkdir()
    done = subprocess.run(["gmx", "pdb2gmx", "-f", str(coords), "-o", "conf.gro", "-p", "topol.top",
                           "-ff", "amber99sb-ildn", "-water", "none", "-ignh"], cwd=work, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr[-2000:]
    molecules = (work / "topol.top").read_text().split("[ molecules ]")[1].split("\n")
    entries = [line.split() for line in molecules if line.strip() and not line.startswith(";")]
    assert entries == [[f"Protein_chain_{c}", "1"] for c in "ABCD"]


def test_four_letter_residue_names_are_written_as_the_pdb_asked_for(tmp_path):
    """CHARMM's four-letter names (POPC, from MDAnalysisTests' PDB) fill columns 18-21: the strict
    PDB format of the example requests writes the PDB asked for, not an mmCIF beside it, and
    MDAnalysis reads the names whole."""
    from MDAnalysisTests.datafiles import PDB_sameresid_diffresname

    request = request_for(tmp_path, {"components": [{"name": "pair", "count": 3, "source": {
        "kind": "artifact", "artifact": {"path": PDB_sameresid_diffresname, "kind": "polymer_chain"}}}]},
        {"box": {"mode": "fixed_size", "size_angstrom": 150.0}, "morphology": {"mode": "amorphous_bulk"}},
        format="pdb-strict")
    code, envelope = run(request)
    assert code == 0, envelope
    coords = pathlib.Path(envelope["artifacts"]["coordinates"])
    assert coords == tmp_path / "out" / "system.pdb" and coords.exists()
    assert not (tmp_path / "out" / "system.cif").exists() and not envelope.get("warnings")
    atoms = [line for line in coords.read_text().splitlines() if line.startswith("ATOM")]
    assert [line[17:21] for line in atoms] == ["GLN ", "POPC"] * 3
    u = universe(coords)
    assert list(u.residues.resnames) == ["GLN", "POPC"] * 3


@pytest.mark.parametrize("copies", [1, 2])
def test_solvent_and_ions_have_chains_of_their_own(tmp_path, copies):
    """Waters and ions packed around one solvated chain (which keeps its identifier) or two copies
    (renamed A and B): gemmi reads the solvent and the ions as chains of their own, never merged
    into a solute chain."""
    import gemmi

    pep = tmp_path / "gkgag.pdb"
    quor_py.pep_build(sequence="GKGAG", output=str(pep), oxt=True)
    text = pep.read_text()
    (tmp_path / "chain_a.pdb").write_text("".join(line[:21] + "A" + line[22:] if line.startswith(("ATOM", "HETATM")) else line
                                                  for line in text.splitlines(keepends=True)))
    source = {"components": [{"name": "pep", "count": copies, "source": {"kind": "artifact", "artifact": {
        "path": str(tmp_path / "chain_a.pdb"), "kind": "polymer_chain"}}}]}
    environment = {"solvent": {"mode": "explicit", "model": "tip3p"}, "ions": {"salt": {"name": "nacl", "molar": 0.5}}}
    if copies == 1:
        environment.update(box={"mode": "padding", "padding_angstrom": 8.0})
    else:
        environment.update(box={"mode": "fixed_size", "size_angstrom": 32.0}, morphology={"mode": "amorphous_bulk"})
    code, envelope = run(request_for(tmp_path, source, environment))
    assert code == 0, envelope
    structure = gemmi.read_structure(envelope["artifacts"]["coordinates"])
    chains = {}
    for chain in structure[0]:
        chains.setdefault(chain.name, set()).update(r.name for r in chain)
    solute = sorted(name for name, names in chains.items() if names & {"GLY", "LYS", "ALA"})
    assert solute == (["A"] if copies == 1 else ["A", "B"])
    water = [name for name, names in chains.items() if "HOH" in names]
    ions = [name for name, names in chains.items() if names & {"NA", "CL"}]
    assert len(water) == 1 and len(ions) == 1 and water != ions, chains
    assert chains[water[0]] == {"HOH"} and chains[ions[0]] <= {"NA", "CL"}
    assert water[0] not in solute and ions[0] not in solute
    assert envelope["summary"]["water_count"] > 0 and sum(envelope["summary"]["ion_counts"].values()) > 0


def test_components_keep_chains_of_their_own_past_the_identifiers(tmp_path):
    """64 copies of a dipeptide, ten glycines as a co-solute, water and ions: more chains than the
    62 identifiers. The co-solute, the water and the ions each keep an identifier no peptide uses,
    so gemmi reads them as molecules of their own; the peptides take the other identifiers in turn,
    and those that share one are kept apart by residue numbers that never repeat and a TER record
    each (gemmi, keeping chain parts apart, reads 64 peptides)."""
    import gemmi

    pep, gly = tmp_path / "gg.pdb", tmp_path / "gly.pdb"
    quor_py.pep_build(sequence="GG", output=str(pep), oxt=True)
    quor_py.pep_build(sequence="G", output=str(gly), oxt=True)
    source = {"components": [
        {"name": "pep", "count": 64, "source": {"kind": "artifact", "artifact": {"path": str(pep), "kind": "polymer_chain"}}},
        {"name": "gly", "count": 10, "source": {"kind": "artifact", "artifact": {"path": str(gly)}}}]}
    environment = {"box": {"mode": "fixed_size", "size_angstrom": 40.0}, "morphology": {"mode": "amorphous_bulk"},
                   "solvent": {"mode": "explicit", "model": "tip3p"}, "ions": {"salt": {"name": "nacl", "molar": 0.3}}}
    code, envelope = run(request_for(tmp_path, source, environment))
    assert code == 0, envelope
    coords = envelope["artifacts"]["coordinates"]

    chains = {ch.name: list(ch) for ch in gemmi.read_structure(coords)[0]}
    assert len(chains) == 62
    parts = [(ch.name, [r.name for r in ch]) for ch in gemmi.read_structure(coords, merge_chain_parts=False)[0]]
    water = [name for name, residues in parts if "HOH" in residues]
    ions = [name for name, residues in parts if {"NA", "CL"} & set(residues)]
    cosolute = [name for name, residues in parts if residues == ["GLY"] * 10]
    peptides = [(name, residues) for name, residues in parts if residues == ["GLY"] * 2]
    assert len(cosolute) == len(water) == len(ions) == 1 and len(peptides) == 64, parts
    assert len(parts) == 64 + 3
    # The components' identifiers are theirs alone; within any identifier no residue number repeats.
    assert len({*cosolute, *water, *ions} | {name for name, _ in peptides}) == 62
    assert {*cosolute, *water, *ions}.isdisjoint(name for name, _ in peptides)
    assert {r.name for r in chains[water[0]]} == {"HOH"} and {r.name for r in chains[ions[0]]} <= {"NA", "CL"}
    for residues in chains.values():
        numbers = [r.seqid.num for r in residues]
        assert len(numbers) == len(set(numbers))


def test_document_paths_follow_one_rule(tmp_path, monkeypatch):
    """Relative inputs: the manifest and the MD-ready package both record paths relative to their own
    folder; a component named like a file keeps its name everywhere."""
    monkeypatch.chdir(tmp_path)
    quor_py.pep_build(sequence="GG", output="urea.pdb")
    request = {"schema_version": "vorn-pack.agent.v1",
               "components": [{"name": "urea.pdb", "count": 2, "source": {"kind": "artifact", "artifact": {"path": "urea.pdb"}}}],
               "environment": {"box": {"mode": "fixed_size", "size_angstrom": 30.0}, "solvent": {"mode": "none"},
                               "morphology": {"mode": "amorphous_bulk"}},
               "outputs": {"coordinates": "out/system.pdb", "manifest": "out/manifest.json", "md_package": "pkg/system.md-ready.json"}}
    code, envelope = run(request)
    assert code == 0, envelope
    manifest = json.loads((tmp_path / "out" / "manifest.json").read_text())
    package = json.loads((tmp_path / "pkg" / "system.md-ready.json").read_text())
    details = manifest["engine_decisions"]["details"]
    assert details["components"][0]["name"] == manifest["component_inventory"][0]["name"] == "urea.pdb"
    assert details["components"][0]["path"] == manifest["component_inventory"][0]["path"] == "../urea.pdb"
    assert details["md_package"] == manifest["outputs"]["md_package"] == "../pkg/system.md-ready.json"
    assert package["component_inventory"][0]["name"] == "urea.pdb"
    assert package["component_inventory"][0]["path"] == "../urea.pdb"
    assert package["coordinates"]["path"] == "../out/system.pdb" and package["pack_manifest"]["path"] == "../out/manifest.json"
    assert package["md_engine_helpers"]["openmm"]["coordinates"] == "../out/system.pdb"
    # Resolved against their own folders, both documents name the same files.
    for document, folder in ((manifest["component_inventory"][0]["path"], "out"), (package["component_inventory"][0]["path"], "pkg")):
        assert (tmp_path / folder / document).resolve() == (tmp_path / "urea.pdb").resolve()


@pytest.fixture(scope="module")
def extended_chain(tmp_path_factory):
    """A 9-residue extended poly-alanine (about 33 A long) handed over as a polymer build with its
    topology graph: a linear chain whose atoms include branch points (each alpha carbon)."""
    import peptool

    folder = tmp_path_factory.mktemp("chain")
    coords = folder / "ala9.pdb"
    quor_py.pep_build(sequence="A" * 9, output=str(coords), oxt=True, phi=[-180.0] * 8, psi=[180.0] * 8)
    graph = folder / "ala9.graph.json"
    peptool.run("graph-from-peptide", coords, graph)
    return write_build_handoff(folder / "build", coords, graph=graph)


def test_extended_chains_fit_boxes_their_hints_once_refused(tmp_path, extended_chain):
    def request(edge, copies=4):
        return request_for(tmp_path, {"components": [{"name": "ala9", "count": copies, "source": {
            "kind": "polymer_build", "polymer_build": {"build_manifest": str(extended_chain)}}}]},
            {"box": {"mode": "fixed_size", "size_angstrom": edge}, "morphology": {"mode": "amorphous_bulk"}})

    code, envelope = run(request(45.0))
    assert code == 0, envelope
    assert [(w["code"], w["path"]) for w in envelope["warnings"]] == [("W_PACKING_HINT_RELAXED", "/components/0")]
    manifest, _, u = check_written_system(envelope)
    inventory = manifest["component_inventory"][0]["topology_graph_summary"]
    assert inventory["architecture"] == "linear" and inventory["branch_point_count"] > 0
    hints = manifest["engine_decisions"]["details"]["morphology_policy"]["component_packing_hints"]
    assert len(hints) == 4 and all(h["architecture"] == "linear" for h in hints)
    for hint in hints:
        assert hint["region_relaxed"] == "widened to hold the molecule"
        lo, hi = np.array(hint["region_box_angstrom"]["min"]), np.array(hint["region_box_angstrom"]["max"])
        assert ((hi - lo) >= 33.0).all() and (lo >= 0).all() and (hi <= 45.0).all()

    # The box is periodic: chains longer than its edge cross its faces and pack, their images
    # kept apart from the other chains.
    code, envelope = run(request(30.0))
    assert code == 0, envelope
    _, _, u = check_written_system(envelope)
    assert u.dimensions[0] == pytest.approx(30.0)
    assert ((u.atoms.positions < 0.0) | (u.atoms.positions > 30.0)).any()  # some chain reaches across a face
    # One shorter than the chain in every direction (its diagonal) is refused alike by validation
    # and run, at the box's pointer.
    narrow = request(18.0)
    code, doc = quor_py.pack_agent_validate(json.dumps(narrow))
    assert code == 2 and doc["errors"][0]["path"] == "/environment/box/size_angstrom"
    assert doc["errors"][0]["message"].startswith("invalid config: component 'ala9' is 32.8 A across (twice its largest "
                                                  "distance from its centroid), not less than the box diagonal 31.2 A")
    code, envelope = run(narrow)
    assert (code, envelope["error"]["path"]) == (2, "/environment/box/size_angstrom")


def test_chains_at_a_target_density_fill_the_periodic_box(tmp_path, extended_chain):
    # Sized by the density, the box is shorter than the chains: they are packed as one structure
    # across its faces, the graph's regions recorded as dropped.
    request = request_for(tmp_path, {"components": [{"name": "ala9", "count": 6, "source": {
        "kind": "polymer_build", "polymer_build": {"build_manifest": str(extended_chain)}}}]},
        {"box": {"mode": "fixed_size"}, "morphology": {"mode": "amorphous_bulk", "target_density_g_cm3": 0.5}})
    code, envelope = run(request)
    assert code == 0, envelope
    manifest, _, u = check_written_system(envelope)
    assert manifest["final_box_size_angstrom"][0] < 32.8
    assert manifest["molecule_order"] == [{"name": "ala9", "kind": "component", "molecule_count": 6}]
    hints = manifest["engine_decisions"]["details"]["morphology_policy"]["component_packing_hints"]
    assert len(hints) == 6 and all(h["constraint_shape"] == "none" and h["region_relaxed"].startswith("dropped: ")
                                   for h in hints)
    mass = u.atoms.masses.sum() / 0.602214076 / np.prod(manifest["final_box_size_angstrom"])
    assert mass == pytest.approx(0.5, rel=0.02)


def test_guide_worked_example(tmp_path, monkeypatch):
    """The guide's worked example: the builder's example chained into the pack agent's, then a
    protein from the MDAnalysisTests data neutralised, salted and solvated, read by pdb2gmx and
    accepted by grompp without warnings."""
    import re
    import shutil

    import MDAnalysisTests

    monkeypatch.chdir(tmp_path)
    # The builder's example writes polymer_50mer.pdb, .prmtop and .charge.json here; the pack
    # agent's "solute_solvate" example reads exactly those.
    quor_py.build_agent_write_example_bundle("source.bundle.json")
    assert quor_py.build_agent_run(json.dumps(quor_py.build_agent_example()))[0] == 0
    example = quor_py.pack_agent_example("solute_solvate")
    assert quor_py.pack_agent_validate(json.dumps(example))[0] == 0
    # The example chain carries the training trimer's charges (+49 e over the 50-mer): the example
    # as shipped neutralises it on top of its salt, and the box it writes is neutral.
    code, envelope = quor_py.pack_agent_run(json.dumps(example))
    assert code == 0, envelope
    ions = envelope["summary"]["ion_counts"]
    assert ions["Cl-"] - ions["Na+"] == 49 and ions["Na+"] > 0, ions
    manifest = json.loads(pathlib.Path(example["outputs"]["manifest"]).read_text())
    assert manifest["net_charge_before_neutralization"] == pytest.approx(49.0) and manifest["warnings"] == []

    # A bundle whose charge manifest gives only residue charges (head 0.5, repeat 1, tail 0.5 e)
    # builds a chain that carries their net charge, spread over each residue's atoms: the same
    # +49 e, neutralised the same way.
    os.makedirs("residue_only")
    monkeypatch.chdir(tmp_path / "residue_only")
    quor_py.build_agent_write_example_bundle("source.bundle.json")
    charges = json.loads(pathlib.Path("training_charge.json").read_text())
    del charges["atom_charges"]
    pathlib.Path("training_charge.json").write_text(json.dumps(charges))
    assert quor_py.build_agent_run(json.dumps(quor_py.build_agent_example()))[0] == 0
    code, envelope = quor_py.pack_agent_run(json.dumps(example))
    assert code == 0, envelope
    ions = envelope["summary"]["ion_counts"]
    assert ions["Cl-"] - ions["Na+"] == 49, ions
    example["environment"]["ions"]["neutralize"]["enabled"] = False
    code, envelope = quor_py.pack_agent_run(json.dumps(example))
    assert code == 0, envelope
    monkeypatch.chdir(tmp_path)

    if shutil.which("gmx") is None:
        pytest.skip("GROMACS is not installed")
    import MDAnalysis as mda
    source = pathlib.Path(MDAnalysisTests.__file__).parent / "data" / "cobrotoxin.pdb"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        mda.Universe(str(source)).select_atoms("protein").write("protein.pdb")

    def gmx(*args):
        done = subprocess.run(["gmx", *args], capture_output=True, text=True)
        assert done.returncode == 0, done.stderr[-2000:]

    # The protein's net charge from its own topology, handed over as a charge manifest.
    gmx("pdb2gmx", "-f", "protein.pdb", "-o", "protein.gro", "-p", "protein.top", "-ff", "amber99sb-ildn",
        "-water", "tip3p", "-ignh")
    net = float(re.findall(r"qtot\s+(-?[\d.]+)", pathlib.Path("protein.top").read_text())[-1])
    pathlib.Path("protein.charge.json").write_text(json.dumps(
        {"schema_version": "vorn-build.charge-manifest.v1", "net_charge_e": net}))
    request = {"schema_version": "vorn-pack.agent.v1",
               "solute": {"path": "protein.pdb", "kind": "protein", "charge_manifest": "protein.charge.json"},
               "environment": {"box": {"mode": "padding", "padding_angstrom": 10.0, "shape": "cubic"},
                               "solvent": {"mode": "explicit", "model": "tip3p"},
                               "ions": {"salt": {"name": "nacl", "molar": 0.15}, "neutralize": True},
                               "morphology": {"mode": "single_chain_solution"}},
               "outputs": {"coordinates": "solvated/system.pdb", "manifest": "solvated/manifest.json"}}
    code, envelope = quor_py.pack_agent_run(json.dumps(request))
    assert code == 0, envelope
    summary = envelope["summary"]
    assert summary["ion_counts"]["Cl-"] - summary["ion_counts"]["Na+"] == net
    gmx("pdb2gmx", "-f", "solvated/system.pdb", "-o", "conf.gro", "-p", "topol.top", "-ff", "amber99sb-ildn",
        "-water", "tip3p", "-ignh")
    pathlib.Path("em.mdp").write_text("integrator = steep\nnsteps = 0\ncutoff-scheme = Verlet\ncoulombtype = PME\n"
                                      "rcoulomb = 1.0\nrvdw = 1.0\npbc = xyz\n")
    gmx("grompp", "-f", "em.mdp", "-c", "conf.gro", "-p", "topol.top", "-o", "em.tpr", "-maxwarn", "0")
    molecules = pathlib.Path("topol.top").read_text().split("[ molecules ]")[1]
    assert re.search(rf"SOL\s+{summary['water_count']}\b", molecules)


def test_a_write_failing_part_way_leaves_no_output(tmp_path):
    """The manifest, written last, meets the file-size limit (as a full disk would stop it): the run
    fails with "E_OUTPUT_WRITE" and neither its coordinates nor its package are left, while the
    files of an earlier run stay as they were and no scratch file remains."""
    script = tmp_path / "run.py"
    script.write_text(
        "import json, resource, signal, sys\n"
        "import quor_py\n"
        "request = json.loads(sys.argv[1])\n"
        "if len(sys.argv) > 2:\n"
        "    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
        "    resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[2]), int(sys.argv[2])))\n"
        "code, envelope = quor_py.pack_agent_run(json.dumps(request))\n"
        "print(json.dumps([code, envelope]))\n")
    small = tmp_path / "gg.pdb"
    quor_py.pep_build(sequence="GG", output=str(small))
    request = request_for(tmp_path, {"solute": {"path": str(small)}}, {"box": {"mode": "padding", "padding_angstrom": 5.0}})

    def run_limited(req, *limit):
        done = subprocess.run([sys.executable, str(script), json.dumps(req), *map(str, limit)], capture_output=True, text=True,
                              env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}, timeout=300)
        return json.loads(done.stdout.splitlines()[-1])

    code, envelope = run_limited(request)
    assert code == 0, envelope
    out = tmp_path / "out"
    earlier = {p.name: p.read_bytes() for p in out.iterdir()}
    assert sorted(earlier) == ["manifest.json", "manifest.md-ready.json", "system.pdb"]
    assert len(earlier["manifest.json"]) > 3000 > max(len(earlier["system.pdb"]), len(earlier["manifest.md-ready.json"]))
    request["environment"]["box"]["padding_angstrom"] = 6.0
    code, envelope = run_limited(request, 3000)
    assert (code, envelope["error"]["code"]) == (4, "E_OUTPUT_WRITE"), envelope
    assert envelope["error"]["message"] == f"io error: {out / 'manifest.json'}: File too large"
    assert {p.name: p.read_bytes() for p in out.iterdir()} == earlier


def test_a_graph_of_other_atoms_beside_the_manifest_is_named(tmp_path, peptide):
    """A topology graph whose atoms are not the coordinates' (the heavy-atom peptide's graph beside
    the protonated coordinates) stops the run with a message naming the graph's file and both counts."""
    import peptool

    coords, _ = peptide
    folder = tmp_path / "build"
    folder.mkdir()
    graph = folder / "heavy.graph.json"
    peptool.run("graph-from-peptide", pathlib.Path(coords).parent / "gkg_heavy.pdb", graph)
    manifest_path = write_build_handoff(folder, coords, graph=graph)
    request = request_for(tmp_path, {"polymer_build": {"build_manifest": str(manifest_path)}},
                          {"box": {"mode": "padding", "padding_angstrom": 6.0, "shape": "cubic", "padding_nm": 0.6}})
    code, envelope = run(request)
    assert code != 0
    message = json.dumps(envelope)
    assert f"topology_graph {graph}: " in message and "atoms do not match the" in message, message
    # A failed run still names the keys it ignored.
    assert [w["path"] for w in envelope["warnings"] if w["code"] == "W_UNKNOWN_KEY"] == ["/environment/box/padding_nm"]


@pytest.mark.parametrize("size", [[60.0, 60.0], [60.0, 60.0, 60.0, 60.0], "60"], ids=["two edges", "four edges", "text"])
def test_a_box_size_the_run_cannot_read_is_refused_by_validation_at_its_pointer_as_by_the_run(tmp_path, size):
    component = {"components": [{"name": "a", "count": 1, "source": {"kind": "artifact", "artifact": {"path": PDB_small}}}]}
    request = json.dumps(request_for(tmp_path, component, {"box": {"mode": "fixed_size", "size_angstrom": size}}))
    code, validation = quor_py.pack_agent_validate(request)
    code_run, envelope = quor_py.pack_agent_run(request, False)
    assert code == code_run == 2
    assert [(e["path"], e["message"].split(" (")[0]) for e in validation["errors"]] == [
        ("/environment/box/size_angstrom", "environment.box.size_angstrom must be a number or 3-vector")]
    assert (envelope["error"]["path"], envelope["error"]["message"]) == (validation["errors"][0]["path"],
                                                                       validation["errors"][0]["message"])
    assert not (tmp_path / "out").exists()


def test_a_box_edge_that_is_no_number_is_refused_by_validation_at_its_own_pointer(tmp_path):
    component = {"components": [{"name": "a", "count": 1, "source": {"kind": "artifact", "artifact": {"path": PDB_small}}}]}
    request = json.dumps(request_for(tmp_path, component, {"box": {"mode": "fixed_size", "size_angstrom": [60.0, "60", 60.0]}}))
    code, validation = quor_py.pack_agent_validate(request)
    assert code == 2
    assert [(e["path"], e["message"]) for e in validation["errors"]] == [
        ("/environment/box/size_angstrom/1", "size_angstrom[1] must be numeric")]
    # A list of another length is told by how many edges it holds.
    request = json.dumps(request_for(tmp_path, component, {"box": {"mode": "fixed_size", "size_angstrom": [60.0, 60.0]}}))
    assert [e["message"] for e in quor_py.pack_agent_validate(request)[1]["errors"]] == [
        "environment.box.size_angstrom must be a number or 3-vector (it holds 2 edges)"]


def test_unknown_keys_are_ignored_with_a_warning_naming_the_nearest_known_key(tmp_path):
    component = {"components": [{"name": "a", "count": 1, "colour": "red",
                                 "source": {"kind": "artifact", "artifact": {"path": PDB_small, "topolgy": PRM}}}]}
    request = request_for(tmp_path, component, {"box": {"mode": "padding", "padding_nm": 2.0, "padding_angstrom": 8.0}})
    request["outputs"]["formt"] = "gro"
    want = [("/components/0/colour", "unknown key `colour` is ignored (the nearest known key: `count`)"),
            ("/components/0/source/artifact/topolgy", "unknown key `topolgy` is ignored (the nearest known key: `topology`)"),
            ("/environment/box/padding_nm", "unknown key `padding_nm` is ignored (the nearest known key: `padding_angstrom`)"),
            ("/outputs/formt", "unknown key `formt` is ignored (the nearest known key: `format`)")]
    code, validation = quor_py.pack_agent_validate(json.dumps(request))
    assert code == 0, validation
    unknown = [(w["path"], w["message"]) for w in validation["warnings"] if w["code"] == "W_UNKNOWN_KEY"]
    assert sorted(unknown) == want
    code, envelope = run(request)
    assert code == 0, envelope
    assert sorted((w["path"], w["message"]) for w in envelope["warnings"] if w["code"] == "W_UNKNOWN_KEY") == want
    # Still ignored: the output is the PDB its name asks for.
    assert envelope["artifacts"]["coordinates"].endswith(".pdb")
    # A request whose every key is known has no such warning.
    code, validation = quor_py.pack_agent_validate(json.dumps(request_for(tmp_path, {"components": [
        {"name": "a", "count": 1, "source": {"kind": "artifact", "artifact": {"path": PDB_small}}}]},
        {"box": {"mode": "padding", "padding_angstrom": 8.0}})))
    assert code == 0 and not [w for w in validation["warnings"] if w["code"] == "W_UNKNOWN_KEY"]
