"""Coarse-grained agent runs through `cg_agent_run`: small molecules with their Martini topologies
checked by GROMACS (100 copies and Martini water placed by `gmx insert-molecules`, `gmx grompp`,
`gmx mdrun` minimisation through the rdtscp shim), an all-atom peptide source with a `gmx pdb2gmx`
topology, a reference-only run on an MDAnalysisTests trajectory with a `gmx make_ndx` index file,
tuning in-process and through an outside OpenMM evaluator, the managed runner's specification with
a stand-in module, and the event lines. Every successful result is checked against the result schema."""

import contextlib
import json
import math
import re
import shutil
import subprocess
import sys
import textwrap
import warnings
from pathlib import Path

import numpy as np
import pytest

import fittool
import quor_py
from structtool import ROOT

GMX = shutil.which("gmx")
FETCHED = ROOT / "third_party_src/martini3"
SOLVENTS = FETCHED / "test-only/martini_v3.0.0_solvents_v1.itp"

MOLECULES = {
    "ethanol": "CCO",
    "benzene": "c1ccccc1",
    "toluene": "Cc1ccccc1",
    "acetic_acid": "CC(=O)O",
    "hexane": "CCCCCC",
    "caffeine": "Cn1cnc2c1c(=O)n(C)c(=O)n2C",
    "ibuprofen": "CC(C)Cc1ccc(cc1)C(C)C(=O)O",
}


def run(request, stream=False):
    code, doc = quor_py.cg_agent_run(json.dumps(request), stream)
    return code, doc


def result_validator():
    jsonschema = pytest.importorskip("jsonschema")
    return jsonschema.Draft7Validator(quor_py.cg_agent_schema("result"))


def ok(request):
    """Runs a request that must succeed; its result must satisfy the result schema."""
    code, doc = run(request)
    assert code == 0, doc
    result_validator().validate(doc)
    return doc


def section_rows(text, section):
    current = None
    for line in text.splitlines():
        data = line.split(";")[0].strip()
        if data.startswith("["):
            current = data.strip("[] ")
        elif data and not data.startswith("#") and current == section:
            yield data.split()


def core_atom_types():
    return {row[0] for row in section_rows((FETCHED / "martini_v3.0.0.itp").read_text(), "atomtypes")}


def gmx(cwd, *args, stdin=None, env=None):
    return subprocess.run([GMX, "-quiet", *map(str, args)], cwd=cwd, input=stdin, capture_output=True, text=True,
                          env=env)


def system_rows(out, name, section, columns=2):
    """The rows of one section over the whole system, bead numbers counted from the system's
    first bead: each molecule type's rows repeated as often as the .top's [ molecules ] asks (one
    molecule when there is no .top)."""
    text = (out / f"{name}_martini.itp").read_text()
    types, current = {}, None
    for block in text.split("[ moleculetype ]")[1:]:
        current = next(section_rows("[ moleculetype ]" + block, "moleculetype"))[0]
        types[current] = ("[ moleculetype ]" + block)
    top = out / f"{name}_martini.top"
    counts = [(t, int(c)) for t, c in section_rows(top.read_text(), "molecules")] if top.exists() else [(current, 1)]
    rows, offset = [], 0
    for molecule, count in counts:
        block = types[molecule]
        size = len(list(section_rows(block, "atoms")))
        for _ in range(count):
            for r in section_rows(block, section):
                k = len(r) if section == "exclusions" else columns
                rows.append([str(int(x) + offset) for x in r[:k]] + r[k:])
            offset += size
    return rows


def type_blocks(out, name):
    """Each molecule type of the .itp with its text."""
    text = (out / f"{name}_martini.itp").read_text()
    blocks = {}
    for block in text.split("[ moleculetype ]")[1:]:
        block = "[ moleculetype ]" + block
        blocks[next(section_rows(block, "moleculetype"))[0]] = block
    return blocks


def check_map_agrees_with_itp(out, name):
    """Every bond of the parameter map names a row of the .itp: within the molecule type it names,
    at the atom numbers it gives, with its length and force; and the same row stands at the
    system's bead numbers."""
    bonded_map = json.loads((out / f"{name}_bonded_parameter_map.json").read_text())
    by_type = {t: {(int(r[0]), int(r[1])): (float(r[3]), float(r[4])) for r in section_rows(block, "bonds")}
               for t, block in type_blocks(out, name).items()}
    system = {(int(r[0]), int(r[1])): (float(r[3]), float(r[4])) for r in system_rows(out, name, "bonds")}
    for entry in bonded_map["bonds"]:
        members = entry.get("members_zero_based") or [entry["beads_zero_based"]]
        places = entry.get("itp_members") or [entry]
        assert len(places) == len(members)
        for (a, b), place in zip(members, places):
            length, force = by_type[place["molecule_type"]][tuple(place["itp_atoms_one_based"])]
            assert system[(a + 1, b + 1)] == (length, force)
            assert length == pytest.approx(entry["itp_values"]["length_nm"], abs=5e-6)
            assert force == pytest.approx(entry["itp_values"]["force"], abs=5e-4)
    return bonded_map


@pytest.mark.parametrize("name", MOLECULES)
def test_small_molecule_artefacts(tmp_path, name):
    doc = ok({"name": name, "smiles": MOLECULES[name], "forcefield": {},
              "output": {"out_dir": str(tmp_path), "write_topology_top": True}})
    assert doc["status"] == "ok" and doc["exit_code"] == 0
    assert list(doc["artifact_paths"]) == sorted(
        ["martini_mapping_json", "backmap_plan_json", "coarse_grained_pdb", "martini_topology_itp",
         "bonded_parameter_map_json", "forcefield_manifest_json", "forcefield_directory", "martini_topology_top"])
    itp = (tmp_path / f"{name}_martini.itp").read_text()
    types = [row[1] for row in section_rows(itp, "atoms")]
    assert len(types) == doc["bead_count"] == len(doc["beads"])
    assert set(types) <= core_atom_types()
    assert list(section_rows(itp, "moleculetype")) == [[name.upper().replace("-", "_")[:12], "1"]]
    top = (tmp_path / f"{name}_martini.top").read_text()
    assert '#include "forcefields/martini3/martini_v3.0.0.itp"\n' in top
    assert (tmp_path / "forcefields/martini3/martini_v3.0.0.itp").exists()
    check_map_agrees_with_itp(tmp_path, name)
    # The backmap plan rebuilds the embedded conformer (hydrogens included) from its bead centres.
    plan = json.loads((tmp_path / f"{name}_backmap_plan.json").read_text())
    conformer = {}
    for t in plan["plan"]["templates"]:
        conformer.update(zip(t["source_atom_indices"], t["reference_coords"]))
    assert sorted(conformer) == list(range(doc["summary"]["aa_atom_count"]))
    atoms = np.array([conformer[i] for i in range(len(conformer))])
    frame = [atoms[b["atom_indices"]].mean(axis=0).tolist() for b in doc["beads"]]
    code, rebuilt = quor_py.cg_backmap_run(json.dumps({"schema_version": "vorn-cg.backmap.v1", "plan": plan,
                                                       "output": {"out_dir": str(tmp_path / "bm")},
                                                       "frames": [frame], "include_coordinates": True}))
    assert code == 0, rebuilt
    assert rebuilt["atom_count"] == len(conformer)
    assert np.sqrt(((np.array(rebuilt["coordinates"][0]) - atoms) ** 2).sum(axis=1).mean()) < 1e-3
    pdb = (tmp_path / f"{name}_cg.pdb").read_text().splitlines()
    assert pdb[0] == "REMARK Generated by vorn-cg" and pdb[-1] == "END"
    assert sum(line.startswith("ATOM  ") for line in pdb) == doc["bead_count"]
    # The beads stand at the centres of their atoms in that conformer, not on a line: a ring's
    # beads keep the triangle its topology makes.
    beads = np.array([[float(l[c:c + 8]) for c in (30, 38, 46)] for l in pdb if l.startswith("ATOM  ")])
    assert beads == pytest.approx(np.array(frame), abs=1.5e-3)
    assert not any("scaffold" in line for line in pdb)


@pytest.mark.parametrize("name", ["ethanol", "toluene", "ibuprofen"])
def test_gromacs_accepts_and_minimises_a_box_of_the_molecule(tmp_path, shim, name):
    if not SOLVENTS.exists():
        pytest.skip("the Martini solvents file (W beads) is not carried: only the core itp is")
    doc = ok({"name": name, "smiles": MOLECULES[name], "forcefield": {},
              "output": {"out_dir": str(tmp_path), "write_topology_top": True}})
    assert doc["bead_count"] >= 1
    (tmp_path / "w.gro").write_text("W\n1\n    1W        W    1   0.000   0.000   0.000\n   1.0   1.0   1.0\n")
    proc = gmx(tmp_path, "insert-molecules", "-ci", f"{name}_cg.pdb", "-nmol", "100", "-box", "6", "6", "6",
               "-o", "solute.gro", "-seed", "7")
    assert proc.returncode == 0, proc.stderr
    proc = gmx(tmp_path, "insert-molecules", "-f", "solute.gro", "-ci", "w.gro", "-nmol", "1200", "-o", "system.gro",
               "-seed", "7")
    assert proc.returncode == 0, proc.stderr
    lines = (tmp_path / "system.gro").read_text().splitlines()
    waters = sum(1 for line in lines[2:-1] if line[5:10].strip() == "W")
    solute_beads = int(lines[1]) - waters
    assert solute_beads == 100 * doc["bead_count"]
    molecule = next(section_rows((tmp_path / f"{name}_martini.itp").read_text(), "moleculetype"))[0]
    top = (tmp_path / f"{name}_martini.top").read_text()
    top = top.replace(f'#include "{name}_martini.itp"',
                      f'#include "{SOLVENTS}"\n#include "{name}_martini.itp"')
    top = top.replace(f"{molecule:<16} 1\n", f"{molecule:<16} 100\nW {waters}\n")
    (tmp_path / "system.top").write_text(top)
    (tmp_path / "em.mdp").write_text(
        "integrator = steep\nnsteps = 200\ncutoff-scheme = Verlet\nrcoulomb = 1.1\nrvdw = 1.1\n"
        "coulombtype = reaction-field\nepsilon_r = 15\nvdw_modifier = Potential-shift-verlet\n")
    proc = gmx(tmp_path, "grompp", "-f", "em.mdp", "-c", "system.gro", "-p", "system.top", "-o", "em.tpr",
               "-maxwarn", "2")
    assert proc.returncode == 0, proc.stderr
    env = {"LD_PRELOAD": str(shim), "PATH": "/usr/bin:/bin", "OMP_NUM_THREADS": "1"}
    proc = gmx(tmp_path, "mdrun", "-nt", "1", "-pin", "off", "-deffnm", "em", env=env)
    assert proc.returncode == 0, proc.stderr
    log = (tmp_path / "em.log").read_text()
    energy = re.search(r"Potential Energy\s*=\s*(\S+)", log)
    assert energy and math.isfinite(float(energy.group(1)))


@pytest.fixture(scope="module")
def peptide(tmp_path_factory):
    if GMX is None:
        pytest.skip("GROMACS (gmx) not installed")
    d = tmp_path_factory.mktemp("cg_agent_peptide")
    quor_py.pep_build(sequence="AKAEA", output=str(d / "built.pdb"), oxt=True)
    proc = gmx(d, "pdb2gmx", "-f", "built.pdb", "-o", "peptide.pdb", "-p", "topol.top", "-ff", "amber99sb-ildn",
               "-water", "none", "-ignh")
    assert proc.returncode == 0, proc.stderr
    return d


def test_peptide_source_with_pdb2gmx_topology(tmp_path, peptide, shim):
    doc = ok({"name": "pep", "source": {"kind": "structure", "coordinates": str(peptide / "peptide.pdb"),
                                       "topology": str(peptide / "topol.top")},
              "forcefield": {}, "output": {"out_dir": str(tmp_path), "write_topology_top": True}})
    kinds = [a["kind"] for a in doc["artifacts"]]
    assert kinds[:3] == ["martini_mapping_json", "aa_to_cg_mapping_provenance", "mapping_template_json"]
    assert {"coarse_grained_pdb", "simulation_readiness_json", "martini_topology_itp", "bonded_parameter_map_json",
            "martini_topology_top"} <= set(kinds)
    summary = doc["summary"]
    assert summary["input_mode"] == "structure" and summary["mapped_residue_count"] == 5
    mapping = json.loads((tmp_path / "pep_martini_mapping.json").read_text())
    assert mapping["kind"] == "martini_source_residue_mapping" and mapping["bead_count"] == doc["bead_count"]
    readiness = json.loads((tmp_path / "pep_simulation_readiness.json").read_text())
    assert readiness["topology_output"]["dihedrals"] == {"default": "disabled_for_generated_topology_stability",
                                                         "enabled": False}
    check_map_agrees_with_itp(tmp_path, "pep")
    # GROMACS accepts the written topology with the written coordinates.
    (tmp_path / "em.mdp").write_text("integrator = steep\nnsteps = 50\ncutoff-scheme = Verlet\nrvdw = 1.1\n"
                                     "rcoulomb = 1.1\ncoulombtype = reaction-field\nepsilon_r = 15\n")
    proc = gmx(tmp_path, "editconf", "-f", "pep_cg.pdb", "-o", "box.gro", "-box", "6", "6", "6")
    assert proc.returncode == 0, proc.stderr
    proc = gmx(tmp_path, "grompp", "-f", "em.mdp", "-c", "box.gro", "-p", "pep_martini.top", "-o", "em.tpr",
               "-maxwarn", "2")
    assert proc.returncode == 0, proc.stderr


# --- sources named through manifests: builder -> (packer ->) coarse-grained agent ---


def jittered_trajectory(coordinates, path, frames=6):
    """A short DCD of the coordinates with seeded random displacements, written by MDAnalysis."""
    mda = pytest.importorskip("MDAnalysis")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(coordinates))
        base = u.atoms.positions.copy()
        rng = np.random.default_rng(5)
        with mda.Writer(str(path), n_atoms=len(u.atoms)) as writer:
            for _ in range(frames):
                u.atoms.positions = base + rng.normal(0.0, 0.08, base.shape)
                writer.write(u.atoms)
    return path


@pytest.fixture(scope="module")
def built_chain(tmp_path_factory):
    """A ten-unit polyethylene chain from the builder (artefacts at absolute paths), then the same
    chain packed through its build manifest into a box without solvent."""
    from test_build_run import pe_bundle, pe_request

    d = tmp_path_factory.mktemp("cg_agent_manifests")
    with contextlib.chdir(d):
        request = pe_request(pe_bundle(d), 10, name="pe")
        request["artifacts"] = {key: str(d / path) for key, path in request["artifacts"].items()}
        code, built = quor_py.build_agent_run(json.dumps(request))
    assert code == 0, built
    pack = {"schema_version": "vorn-pack.agent.v1",
            "polymer_build": {"build_manifest": built["artifacts"]["build_manifest"]},
            "environment": {"solvent": {"mode": "none"}, "morphology": {"mode": "single_chain_solution"},
                            "box": {"mode": "padding", "padding_angstrom": 10.0, "shape": "cubic"}},
            "outputs": {"coordinates": str(d / "packed" / "system.pdb"), "manifest": str(d / "packed" / "pack.json")}}
    code, packed = quor_py.pack_agent_run(json.dumps(pack))
    assert code == 0, packed
    return d, built, packed


def bead_distances(trajectory, coordinates, bead_atoms, pairs):
    """Per bead pair, the distances (Å) between bead centres (atoms of one bead have equal masses
    here: the mapping keeps carbons) over the frames, measured with MDAnalysis."""
    import MDAnalysis as mda

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(coordinates), str(trajectory))
        out = {pair: [] for pair in pairs}
        for _ in u.trajectory:
            centres = [u.atoms[atoms].positions.mean(axis=0) for atoms in bead_atoms]
            for i, j in pairs:
                out[(i, j)].append(float(np.linalg.norm(centres[i] - centres[j])))
    return out


def check_manifest_source_run(out, name, doc, kind, coordinates, trajectory):
    """What a run from a manifest-named source writes: mapping documents, provenance naming the
    resolved files, template, backmap plan covering every atom, bonded statistics from the given
    trajectory, and a map that agrees with the .itp."""
    kinds = [a["kind"] for a in doc["artifacts"]]
    assert kinds[:4] == ["martini_mapping_json", "aa_to_cg_mapping_provenance", "mapping_template_json",
                         "backmap_plan_json"]
    assert {"bond_stats_json", "bonded_stats_json", "reference_targets_json", "martini_topology_itp",
            "bonded_parameter_map_json", "martini_topology_top"} <= set(kinds)
    assert doc["summary"]["input_mode"] == kind and doc["summary"]["cg_bead_count"] == 10
    provenance = json.loads((out / f"{name}_aa_to_cg_provenance.json").read_text())
    assert provenance["source_coordinates"] == str(coordinates)
    assert provenance["source_trajectory"] == str(trajectory)
    assert doc["reference"]["source_kind"] == "source_trajectory"
    assert doc["reference"]["metadata"]["frames_read"] == 6
    template = json.loads((out / f"{name}_mapping_template.json").read_text())
    assert template["schema_version"] == "vorn-cg.mapping_template.v1"

    mapping = json.loads((out / f"{name}_martini_mapping.json").read_text())
    assert mapping["bead_count"] == 10 and mapping["aa_atom_count"] == 62
    bead_atoms = [b["atom_indices"] for b in mapping["beads"]]
    plan = json.loads((out / f"{name}_backmap_plan.json").read_text())["plan"]
    assert sorted(i for t in plan["templates"] for i in t["source_atom_indices"]) == list(range(62))
    # A linear chain: beads joined in order, and each bond's statistics are those MDAnalysis
    # measures between the bead centres of the trajectory.
    assert [tuple(c) for c in doc["connections"]] == [(i, i + 1) for i in range(9)]
    stats = json.loads((out / f"{name}_bond_stats.json").read_text())
    measured = bead_distances(trajectory, coordinates, bead_atoms, [(s["bead_i"], s["bead_j"]) for s in stats])
    assert len(stats) == 9
    for s in stats:
        d = measured[(s["bead_i"], s["bead_j"])]
        assert s["samples"] == len(d) == 6
        assert s["mean"] == pytest.approx(np.mean(d), abs=1e-3) and s["std"] == pytest.approx(np.std(d), abs=1e-3)
    check_map_agrees_with_itp(out, name)


def grompp_accepts(out, name, box="6", maxwarn="2"):
    """GROMACS puts the written coordinates in a cubic box of `box` nm and accepts them with the
    written topology, with at most `maxwarn` warnings."""
    if GMX is None:
        pytest.skip("GROMACS (gmx) not installed")
    if not (FETCHED / "martini_v3.0.0.itp").exists():
        pytest.skip("the Martini force-field files are not carried")
    (out / "em.mdp").write_text("integrator = steep\nnsteps = 50\ncutoff-scheme = Verlet\nrvdw = 1.1\n"
                                "rcoulomb = 1.1\ncoulombtype = reaction-field\nepsilon_r = 15\n")
    proc = gmx(out, "editconf", "-f", f"{name}_cg.pdb", "-o", "box.gro", "-box", box, box, box)
    assert proc.returncode == 0, proc.stderr
    proc = gmx(out, "grompp", "-f", "em.mdp", "-c", "box.gro", "-p", f"{name}_martini.top", "-o", "em.tpr",
               "-maxwarn", maxwarn)
    assert proc.returncode == 0, proc.stderr


def test_polymer_named_through_its_build_manifest(tmp_path, built_chain):
    d, built, _ = built_chain
    art = built["artifacts"]
    trajectory = jittered_trajectory(art["coordinates"], tmp_path / "pe.dcd")
    doc = ok({"name": "pe", "source": {"kind": "source_manifest", "path": art["build_manifest"],
                                      "trajectory": str(trajectory)},
              "forcefield": {}, "output": {"out_dir": str(tmp_path), "write_topology_top": True}})
    check_manifest_source_run(tmp_path, "pe", doc, "source_manifest", art["coordinates"], trajectory)
    provenance = json.loads((tmp_path / "pe_aa_to_cg_provenance.json").read_text())
    assert provenance["source_topology"] == art["topology"]  # the manifest's AMBER topology
    grompp_accepts(tmp_path, "pe")


def test_packed_system_named_through_the_pack_manifest(tmp_path, built_chain):
    """The pack manifest names its written coordinates under "outputs": the source needs only the
    manifest's path (the packed PDB carries the bonds as CONECT records)."""
    _, _, packed = built_chain
    coordinates = packed["artifacts"]["coordinates"]
    trajectory = jittered_trajectory(coordinates, tmp_path / "packed.dcd")
    request = {"name": "packed", "source": {"kind": "polymer_pack_manifest", "path": packed["manifest_path"],
                                            "trajectory": str(trajectory)},
               "forcefield": {}, "output": {"out_dir": str(tmp_path), "write_topology_top": True}}
    code, report = quor_py.cg_agent_validate(json.dumps(request))
    assert code == 0, report
    assert [(c["field"], c["path"]) for c in report["checks"] if c["name"] == "file_exists"] == [
        ("source.path", packed["manifest_path"]), ("source.coordinates", coordinates),
        ("source.trajectory", str(trajectory))]
    assert report["summary"]["aa_atom_count"] == packed["summary"]["total_atoms"] == 62
    doc = ok(request)
    check_manifest_source_run(tmp_path, "packed", doc, "polymer_pack_manifest", coordinates, trajectory)
    grompp_accepts(tmp_path, "packed")


@pytest.fixture(scope="module")
def packed_chains(built_chain):
    """Three copies of the built chain packed without solvent. Every copy keeps the chain letter A
    and residue numbers 1 to 10, so the copies share their residue keys."""
    d, built, _ = built_chain
    pack = {"schema_version": "vorn-pack.agent.v1",
            "components": [{"name": "pe", "count": 3, "source": {
                "kind": "polymer_build", "polymer_build": {"build_manifest": built["artifacts"]["build_manifest"]}}}],
            "environment": {"solvent": {"mode": "none"}, "morphology": {"mode": "amorphous_bulk"},
                            "box": {"mode": "fixed_size", "shape": "cubic", "size_angstrom": [100.0, 100.0, 100.0]}},
            "outputs": {"coordinates": str(d / "three" / "system.pdb"), "manifest": str(d / "three" / "pack.json")}}
    code, packed = quor_py.pack_agent_run(json.dumps(pack))
    assert code == 0, packed
    return packed


def test_packed_chains_stay_separate_molecules(tmp_path, packed_chains):
    """No bead of one molecule is bonded to a bead of another: the connections are exactly the
    linear bead chain of each molecule that MDAnalysis finds from the packed PDB's CONECT records."""
    mda = pytest.importorskip("MDAnalysis")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(packed_chains["artifacts"]["coordinates"])
    assert list(u.residues.resids) == list(range(1, 31)) and set(u.atoms.chainIDs) == {"A", "B", "C"}
    fragment = {a.index: k for k, f in enumerate(u.atoms.fragments) for a in f}
    assert len(u.atoms.fragments) == 3

    doc = ok({"name": "three", "source": {"kind": "polymer_pack_manifest", "path": packed_chains["manifest_path"]},
              "forcefield": {}, "output": {"out_dir": str(tmp_path), "write_topology_top": True}})
    mapping = json.loads((tmp_path / "three_martini_mapping.json").read_text())
    assert doc["summary"]["cg_bead_count"] == len(mapping["beads"]) == 30
    molecule = []
    for bead in mapping["beads"]:
        (m,) = {fragment[i] for i in bead["atom_indices"]}
        molecule.append(m)
    chains = [[b for b, m in enumerate(molecule) if m == k] for k in range(3)]
    assert [len(c) for c in chains] == [10, 10, 10]
    expected = sorted((c[i], c[i + 1]) for c in chains for i in range(9))
    assert [tuple(c) for c in doc["connections"]] == expected
    # One molecule type for the three identical chains, three molecules; no exclusion between chains.
    top = (tmp_path / "three_martini.top").read_text()
    assert list(section_rows(top, "molecules")) == [["THREE", "3"]]
    assert len(list(section_rows((tmp_path / "three_martini.itp").read_text(), "bonds"))) == 9
    assert len(system_rows(tmp_path, "three", "bonds")) == 27
    exclusions = system_rows(tmp_path, "three", "exclusions")
    assert len(exclusions) == 3 * 45
    assert all(molecule[int(i) - 1] == molecule[int(j) - 1] for i, j in exclusions)
    provenance = json.loads((tmp_path / "three_aa_to_cg_provenance.json").read_text())
    assert provenance["residue_interpretation"]["residue_count"] == len(provenance["residue_to_bead_map"]) == 30
    check_map_agrees_with_itp(tmp_path, "three")
    grompp_accepts(tmp_path, "three")


def test_reference_bond_between_packed_chains_joins_their_molecule_type(tmp_path, packed_chains):
    """A reference .itp that bonds chain 1 to chain 2 (besides each chain's own bonds), measured on
    a trajectory: chains 1 and 2 become one molecule type, chain 3 another, every row fits its
    type, the map names each row within its type, and grompp accepts the system without warnings."""
    if GMX is None:
        pytest.skip("GROMACS (gmx) not installed")
    coordinates = packed_chains["artifacts"]["coordinates"]
    trajectory = jittered_trajectory(coordinates, tmp_path / "three.dcd")
    atoms = "".join(f"{i} C1 1 PE B{i} {i} 0\n" for i in range(1, 31))
    chain = "".join(f"{c * 10 + k} {c * 10 + k + 1} 1 0.47 1250\n" for c in range(3) for k in range(1, 10))
    (tmp_path / "ref.itp").write_text(f"[ moleculetype ]\nREF 1\n\n[ atoms ]\n{atoms}\n[ bonds ]\n; chain\n{chain}"
                                      f"\n; link\n10 11 1 0.47 1250\n")
    doc = ok({"name": "linked", "source": {"kind": "polymer_pack_manifest", "path": packed_chains["manifest_path"],
                                           "trajectory": str(trajectory)},
              "reference_source": {"bonded_terms": {"path": str(tmp_path / "ref.itp"), "molecule_type": "REF"}},
              "forcefield": {}, "output": {"out_dir": str(tmp_path), "write_topology_top": True}})
    assert doc["summary"]["cg_bead_count"] == 30
    top = (tmp_path / "linked_martini.top").read_text()
    assert list(section_rows(top, "molecules")) == [["LINKED_1", "1"], ["LINKED_2", "1"]]
    blocks = type_blocks(tmp_path, "linked")
    assert [len(list(section_rows(b, "atoms"))) for b in blocks.values()] == [20, 10]
    for block in blocks.values():
        size = len(list(section_rows(block, "atoms")))
        for section, width in (("bonds", 2), ("exclusions", 2)):
            assert all(1 <= int(x) <= size for r in section_rows(block, section) for x in r[:width])
    bonded_map = check_map_agrees_with_itp(tmp_path, "linked")
    link = next(e for e in bonded_map["bonds"] if e["class_label"] == "link")
    assert link["itp_members"] == [{"molecule": 1, "molecule_type": "LINKED_1", "itp_atoms_one_based": [10, 11]}]
    third = next(e for e in bonded_map["bonds"] if e["class_label"] == "chain")["itp_members"][-1]
    assert third == {"molecule": 2, "molecule_type": "LINKED_2", "itp_atoms_one_based": [9, 10]}
    grompp_accepts(tmp_path, "linked", box="10", maxwarn="0")


def test_copies_of_one_polymer_share_one_type_and_naming(tmp_path, built_chain):
    """Four copies of one built chain, terminal-aware naming: every copy's first bead is a head
    and its last a tail, so the four are one molecule type."""
    d, built, _ = built_chain
    pack = {"schema_version": "vorn-pack.agent.v1",
            "components": [{"name": "pe", "count": 4, "source": {
                "kind": "polymer_build", "polymer_build": {"build_manifest": built["artifacts"]["build_manifest"]}}}],
            "environment": {"solvent": {"mode": "none"}, "morphology": {"mode": "amorphous_bulk"},
                            "box": {"mode": "fixed_size", "shape": "cubic", "size_angstrom": [100.0, 100.0, 100.0]}},
            "outputs": {"coordinates": str(tmp_path / "four" / "system.pdb"),
                        "manifest": str(tmp_path / "four" / "pack.json")}}
    code, packed = quor_py.pack_agent_run(json.dumps(pack))
    assert code == 0, packed
    doc = ok({"name": "pma_box", "source": {"kind": "polymer_pack_manifest", "path": packed["manifest_path"]},
              "mapping": {"mode": "auto", "strategy": "polymer_residue_graph", "terminal_aware": True},
              "forcefield": {}, "output": {"out_dir": str(tmp_path), "write_topology_top": True}})
    names = [b["name"] for b in doc["beads"]]
    assert len(names) == 40
    assert all(names[k * 10:(k + 1) * 10] == names[:10] for k in range(4)), names
    assert names[0].startswith("H") and names[9].startswith("T") and names[1].startswith("M")
    top = (tmp_path / "pma_box_martini.top").read_text()
    assert list(section_rows(top, "molecules")) == [["PMA_BOX", "4"]]
    check_map_agrees_with_itp(tmp_path, "pma_box")


@pytest.fixture(scope="module")
def relative_chain(tmp_path_factory):
    """The same chain built and packed with relative paths, each run writing into a folder of its
    own below the working directory (out/ and packed/)."""
    from test_build_run import pe_bundle, pe_request

    d = tmp_path_factory.mktemp("cg_agent_relative")
    with contextlib.chdir(d):
        code, built = quor_py.build_agent_run(json.dumps(pe_request(pe_bundle(d), 10, name="pe")))
        assert code == 0, built
        pack = {"schema_version": "vorn-pack.agent.v1",
                "polymer_build": {"build_manifest": built["artifacts"]["build_manifest"]},
                "environment": {"solvent": {"mode": "none"}, "morphology": {"mode": "single_chain_solution"},
                                "box": {"mode": "padding", "padding_angstrom": 10.0, "shape": "cubic"}},
                "outputs": {"coordinates": "packed/system.pdb", "manifest": "packed/pack.json"}}
        code, packed = quor_py.pack_agent_run(json.dumps(pack))
    assert code == 0, packed
    assert built["artifacts"]["build_manifest"] == "out/pe.build.json" and packed["manifest_path"] == "packed/pack.json"
    return d, {"source_manifest": (built["artifacts"]["build_manifest"], built["artifacts"]["coordinates"]),
               "polymer_pack_manifest": (packed["manifest_path"], packed["artifacts"]["coordinates"])}


def manifest_paths(doc, key=None):
    """Every text under a key naming a file in a manifest document (digests, the builder's
    topology-transfer notes and the warnings' JSON pointers left out)."""
    if isinstance(doc, dict):
        for k, v in doc.items():
            if k not in ("artifact_digests", "topology_transfer", "warnings"):
                yield from manifest_paths(v, k)
    elif isinstance(doc, list):
        for v in doc:
            yield from manifest_paths(v, key)
    elif isinstance(doc, str) and key in {
            "path", "coordinates", "topology", "topology_graph", "charge_manifest", "build_manifest", "inpcrd",
            "manifest", "md_package", "bundle_path", "source_bundle_path", "source_structure_path",
            "source_topology_path", "source_charge_manifest_path", "charge_manifest_path"}:
        yield doc


@pytest.mark.parametrize("kind", ["source_manifest", "polymer_pack_manifest"])
def test_relative_manifest_in_a_folder(tmp_path, relative_chain, monkeypatch, kind):
    """Build and pack manifests written into folders name their files relative to those folders:
    each resolves from there, and the CG run reads the chain through them."""
    d, sources = relative_chain
    manifest, coordinates = sources[kind]
    monkeypatch.chdir(d)
    folder = Path(manifest).parent
    paths = list(manifest_paths(json.loads(Path(manifest).read_text())))
    assert len(paths) > 10
    for path in paths:
        assert not Path(path).is_absolute() and (folder / path).exists(), path
    doc = ok({"name": "pe", "source": {"kind": kind, "path": manifest}, "forcefield": {},
              "output": {"out_dir": str(tmp_path), "write_topology_top": True}})
    provenance = json.loads((tmp_path / "pe_aa_to_cg_provenance.json").read_text())
    assert Path(provenance["source_coordinates"]).resolve() == (d / coordinates).resolve()
    assert doc["summary"]["input_mode"] == kind and doc["summary"]["cg_bead_count"] == 10
    mapping = json.loads((tmp_path / "pe_martini_mapping.json").read_text())
    assert mapping["aa_atom_count"] == 62


@pytest.mark.parametrize("kind", ["source_manifest", "polymer_pack_manifest"])
def test_relative_manifest_in_a_folder_preflight(relative_chain, monkeypatch, kind):
    d, sources = relative_chain
    manifest, coordinates = sources[kind]
    monkeypatch.chdir(d)
    code, report = quor_py.cg_agent_validate(json.dumps({"name": "pe", "source": {"kind": kind, "path": manifest}}))
    assert code == 0, report
    checked = [c["path"] for c in report["checks"] if c["name"] == "file_exists" and c["field"] == "source.coordinates"]
    assert [Path(p).resolve() for p in checked] == [(d / coordinates).resolve()]
    assert report["summary"]["aa_atom_count"] == 62


ADK_BONDS = """[ moleculetype ]
; name nrexcl
CGADK 1

[ atoms ]
1 B1 1 CG B1 1 0
2 B2 1 CG B2 2 0
3 B3 1 CG B3 3 0
4 B4 1 CG B4 4 0

[ bonds ]
; b1
1 2 1 0.38 1250
; b2
2 3 1 0.38 1250
; b3
3 4 1 0.38 1250
"""


@pytest.fixture(scope="module")
def adk_ndx(tmp_path_factory):
    if GMX is None:
        pytest.skip("GROMACS (gmx) not installed")
    datafiles = pytest.importorskip("MDAnalysisTests.datafiles")
    d = tmp_path_factory.mktemp("cg_agent_ndx")
    proc = gmx(d, "make_ndx", "-f", datafiles.GRO, "-o", "beads.ndx",
               stdin="keep 0\nr 1\nr 2\nr 3\nr 4\ndel 0\nq\n")
    assert proc.returncode == 0, proc.stderr
    (d / "cg.itp").write_text(ADK_BONDS)
    return d, datafiles


def test_reference_only_run_matches_the_trajectory_extraction(tmp_path, adk_ndx):
    d, datafiles = adk_ndx
    doc = ok({"name": "adk", "trajectory_source": {"path": datafiles.XTC, "topology": datafiles.GRO},
              "mapping": {"mode": "ndx", "ndx": str(d / "beads.ndx")},
              "reference_source": {"bonded_terms": {"path": str(d / "cg.itp"), "molecule_type": "CGADK"}},
              "output": {"out_dir": str(tmp_path)}})
    assert doc["summary"]["input_mode"] == "trajectory_ndx_reference" and doc["summary"]["mapping_mode"] == "ndx"
    assert [b["name"] for b in doc["beads"]] == ["r_1", "r_2", "r_3", "r_4"]
    assert doc["connections"] == [[0, 1], [1, 2], [2, 3]]
    assert doc["reference"]["source_kind"] == "aa_trajectory_ndx"
    kinds = {a["kind"] for a in doc["artifacts"]}
    assert "martini_topology_itp" not in kinds and "coarse_grained_pdb" not in kinds
    assert "bond_stats_json" in kinds
    stats = json.loads((tmp_path / "adk_bond_stats.json").read_text())
    assert [(s["bead_i"], s["bead_j"], s["samples"]) for s in stats] == [(0, 1, 10), (1, 2, 10), (2, 3, 10)]
    targets = json.loads((tmp_path / "adk_reference_targets.json").read_text())
    assert [g["label"] for g in targets["bonds"]] == ["b1", "b2", "b3"]
    (tmp_path / "peer").mkdir()
    ndx = (d / "beads.ndx").read_text().split("[")[1:]
    beads = [[int(x) - 1 for x in block.split("]", 1)[1].split()] for block in ndx]
    expected = fittool.call("extract", trajectory=datafiles.XTC, topology=datafiles.GRO, beads=beads,
                            bonds=[{"label": g["label"], "members": g["members"]} for g in targets["bonds"]],
                            out_dir=str(tmp_path / "peer"), name="peer")
    assert targets["bonds"] == expected["target_set"]["bonds"]


@pytest.mark.parametrize("method", ["bo", "pso"])
def test_tuning_in_process_reaches_map_and_report(tmp_path, adk_ndx, method):
    d, datafiles = adk_ndx
    doc = ok({"name": "adk", "trajectory_source": {"path": datafiles.XTC, "topology": datafiles.GRO},
              "mapping": {"mode": "ndx", "ndx": str(d / "beads.ndx")},
              "reference_source": {"bonded_terms": {"path": str(d / "cg.itp"), "molecule_type": "CGADK"}},
              "optimization": {"enabled": True, "method": method, "max_evaluations": 8, "seed": 3,
                               "swarm_size": 4},
              "output": {"out_dir": str(tmp_path)}})
    opt = doc["optimization"]
    assert opt["method"] == ("bayesian_optimization" if method == "bo" else "pso")
    assert opt["status"] == opt["report"]["status"]
    assert len(opt["report"]["evaluations"]) == 8
    report = json.loads((tmp_path / "adk_tuning_report.json").read_text())
    assert report == opt["report"]
    assert doc["summary"]["optimized_terms"] == ["bonds", "angles", "dihedrals"]
    assert doc["artifact_paths"]["bonded_optimization_report"] == str(tmp_path / "adk_tuning_report.json")


def test_tuned_values_reach_the_itp_and_map_under_the_same_names(tmp_path, peptide):
    """A peptide source with its own single-frame trajectory: direct statistics assign values that
    the map and the .itp both show under the report's names."""
    doc = ok({"name": "pep", "source": {"kind": "structure", "coordinates": str(peptide / "peptide.pdb"),
                                       "topology": str(peptide / "topol.top"),
                                       "trajectory": str(peptide / "peptide.pdb")},
              "optimization": {"enabled": True, "fitting_mode": "direct_statistics", "allow_single_frame": True},
              "output": {"out_dir": str(tmp_path)}})
    best = dict(doc["optimization"]["report"]["best_parameters"])
    assert best
    bonded_map = check_map_agrees_with_itp(tmp_path, "pep")
    named = {}
    for entry in bonded_map["bonds"]:
        names = entry["parameter_names"]
        value_key = next(k for k in names if k.startswith("length"))
        named[names[value_key]] = entry["itp_values"]["length_nm"] * (1 if value_key == "length_nm" else 10)
        named[names["force"]] = entry["itp_values"]["force"]
    shared = set(named) & set(best)
    assert shared
    for key in shared:
        assert named[key] == pytest.approx(best[key], rel=1e-9)


EVALUATOR = textwrap.dedent("""
    import json, os
    import openmm
    from openmm import unit
    request = json.load(open(os.environ["VORN_CG_CANDIDATE_JSON"]))
    named = {p["name"]: p["value"] for p in request["candidate"]["named_parameters"]}
    length = next(v for k, v in named.items() if "length" in k)
    force = next(v for k, v in named.items() if k.endswith("_force"))
    system = openmm.System()
    for _ in range(2):
        system.addParticle(72.0)
    bond = openmm.HarmonicBondForce()
    bond.addBond(0, 1, length, force)
    system.addForce(bond)
    context = openmm.Context(system, openmm.VerletIntegrator(0.01), openmm.Platform.getPlatformByName("Reference"))
    context.setPositions([openmm.Vec3(0, 0, 0), openmm.Vec3(0.47, 0, 0)])
    energy = context.getState(getEnergy=True).getPotentialEnergy().value_in_unit(unit.kilojoule_per_mole)
    json.dump({"schema_version": "vorn-cg.objective-result.v1", "status": "completed", "objective": energy},
              open(os.environ["VORN_CG_RESULT_JSON"], "w"))
""")


def test_json_file_evaluator_runs_openmm_eight_times(tmp_path, adk_ndx):
    pytest.importorskip("openmm")
    d, datafiles = adk_ndx
    script = tmp_path / "evaluator.py"
    script.write_text(EVALUATOR)
    doc = ok({"name": "adk", "trajectory_source": {"path": datafiles.XTC, "topology": datafiles.GRO},
              "mapping": {"mode": "ndx", "ndx": str(d / "beads.ndx")},
              "reference_source": {"bonded_terms": {"path": str(d / "cg.itp"), "molecule_type": "CGADK"}},
              "optimization": {"enabled": True, "method": "bo", "max_evaluations": 8, "seed": 5,
                               "evaluator": {"kind": "json_file", "json_file": {
                                   "work_dir": "evals", "command": {"program": sys.executable,
                                                                    "args": [str(script)]}}}},
              "output": {"out_dir": str(tmp_path / "out")}})
    evals = sorted(p.name for p in (tmp_path / "out" / "evals").iterdir())
    assert evals == [f"evaluation_{k:06d}" for k in range(8)]
    statuses = [r["status"]["status"] for r in doc["optimization"]["report"]["evaluations"]]
    assert statuses == ["completed"] * 8


STAND_IN = textwrap.dedent("""
    import json, os, sys
    spec = json.load(open(sys.argv[sys.argv.index("--spec") + 1]))
    with open(os.path.join(spec["out_dir"], "stand_in_calls.txt"), "a") as log:
        log.write(os.getcwd() + "\\n")
    json.dump({"schema_version": "vorn-cg.objective-result.v1", "status": "completed", "objective": 1.0},
              open(os.environ["VORN_CG_RESULT_JSON"], "w"))
""")


def test_managed_runner_spec_and_command_with_a_stand_in_module(tmp_path, adk_ndx, monkeypatch):
    d, datafiles = adk_ndx
    package = tmp_path / "stand_in" / "vorn_md"
    package.mkdir(parents=True)
    (package / "__init__.py").write_text("")
    (package / "cg_martini_openmm_evaluator.py").write_text(STAND_IN)
    monkeypatch.setenv("PYTHONPATH", str(tmp_path / "stand_in"))
    out = tmp_path / "out"
    doc = ok({"name": "adk", "trajectory_source": {"path": datafiles.XTC, "topology": datafiles.GRO},
              "mapping": {"mode": "ndx", "ndx": str(d / "beads.ndx")},
              "reference_source": {"bonded_terms": {"path": str(d / "cg.itp"), "molecule_type": "CGADK"}},
              "optimization": {"enabled": True, "method": "bo", "max_evaluations": 2,
                               "runner": {"python": sys.executable, "gro": "cg.gro", "top": "cg.top"}},
              "output": {"out_dir": str(out)}})
    assert doc["optimization"]["status"] != "error"
    spec = json.loads((out / "martini_openmm_evaluations" / "martini_openmm_runner_spec.json").read_text())
    assert spec["schema_version"] == "vorn-cg.martini-openmm-runner.v1"
    assert spec["work_dir"] is None and spec["python"] == sys.executable
    assert spec["simulation_fit"] is spec["require_candidate_trajectory"] is spec["require_parameter_replacements"]
    assert "forcefield_directory" not in spec and spec["out_dir"] == str(out)
    assert list(spec) == sorted(spec)
    calls = (out / "stand_in_calls.txt").read_text().split()
    assert [Path(c).name for c in calls] == ["evaluation_000000", "evaluation_000001"]


def test_events_on_standard_error(tmp_path, capfd):
    request = {"name": "ethanol", "smiles": "CCO", "output": {"out_dir": str(tmp_path)}}
    assert run(request, stream=False)[0] == 0
    assert capfd.readouterr().err == ""
    assert run(request, stream=True)[0] == 0
    events = [json.loads(line)["event"] for line in capfd.readouterr().err.splitlines()]
    assert events == ["operation_started", "operation_complete"]
    # A molecule without heavy atoms is a valid request whose mapping gives no bead: the run fails.
    code, doc = run({"name": "bad", "smiles": "[H][H]", "output": {"out_dir": str(tmp_path / "out")}}, stream=True)
    assert code == 1
    lines = capfd.readouterr().err.splitlines()
    assert [json.loads(line)["event"] for line in lines] == ["operation_started", "error"]
    assert json.loads(lines[1])["message"] == doc["error"]["message"]


CONSTANT_EVALUATOR = textwrap.dedent("""
    import json, os
    candidate = json.load(open(os.environ["VORN_CG_CANDIDATE_JSON"]))
    json.dump({"schema_version": "vorn-cg.objective-result.v1", "status": "completed",
               "objective": float(candidate["id"])}, open(os.environ["VORN_CG_RESULT_JSON"], "w"))
""")


def adk_tuning(d, datafiles, evaluator):
    return {"name": "adk", "trajectory_source": {"path": datafiles.XTC, "topology": datafiles.GRO},
            "mapping": {"mode": "ndx", "ndx": str(d / "beads.ndx")},
            "reference_source": {"bonded_terms": {"path": str(d / "cg.itp"), "molecule_type": "CGADK"}},
            "optimization": {"enabled": True, "method": "bo", "max_evaluations": 3, "seed": 5,
                             "evaluator": {"kind": "json_file", "json_file": {
                                 "work_dir": "evals", "command": {"program": sys.executable,
                                                                  "args": [str(evaluator)]}}}}}


@pytest.mark.parametrize("out_dir", ["out", "./nested/out", None])
def test_json_file_evaluator_with_a_relative_or_default_out_dir(tmp_path, adk_ndx, monkeypatch, out_dir):
    d, datafiles = adk_ndx
    script = tmp_path / "evaluator.py"
    script.write_text(CONSTANT_EVALUATOR)
    monkeypatch.chdir(tmp_path)
    request = adk_tuning(d, datafiles, script)
    if out_dir is not None:
        request["output"] = {"out_dir": out_dir}
    doc = ok(request)
    report = doc["optimization"]["report"]
    assert [r["status"]["status"] for r in report["evaluations"]] == ["completed"] * 3
    assert report["objective_value"] == 0.0
    assert (tmp_path / (out_dir or ".") / "evals" / "evaluation_000002" / "result.json").is_file()


def test_tuning_without_a_completed_evaluation_fails(tmp_path, adk_ndx):
    d, datafiles = adk_ndx
    script = tmp_path / "evaluator.py"
    script.write_text("pass\n")  # leaves no result
    request = adk_tuning(d, datafiles, script)
    request["output"] = {"out_dir": str(tmp_path / "out")}
    code, doc = run(request)
    assert code == 1
    assert "no evaluation completed" in doc["error"]["message"]
    assert "failed to read objective result" in doc["error"]["message"]
    report = json.loads((tmp_path / "out" / "adk_tuning_report.json").read_text())
    assert report["status"] == "error" and report["best_parameters"] == []
    assert not list((tmp_path / "out").glob("*bonded_parameter_map*"))


RUNNABLE_EXAMPLES = ["smiles_small_molecule", "paa_repeat_model", "pes_repeat_model", "xtb_tuning"]


@pytest.mark.parametrize("member", RUNNABLE_EXAMPLES)
def test_shipped_examples_that_need_no_input_files_run(tmp_path, monkeypatch, member):
    """The members whose inputs are all in the request itself run as shipped (xtb_tuning with the
    Debian xTB: GFN2, 10 ps)."""
    request = quor_py.cg_agent_capabilities()["examples"][member]
    if request.get("reference_source", {}).get("kind") == "xtb" and shutil.which("xtb") is None:
        pytest.skip("xtb not installed")
    monkeypatch.chdir(tmp_path)
    doc = ok(request)
    out = tmp_path / request["output"]["out_dir"]
    for artifact in doc["artifacts"]:
        assert (tmp_path / artifact["path"]).is_file(), artifact
    if member == "xtb_tuning":
        assert doc["reference"]["source_kind"] == "xtb"
        assert doc["reference"]["metadata"]["frames_read"] == 100
        assert (out / "toluene_xtb_xtb_work" / "xtb.trj").is_file()
        # The molecule has bonded terms, so the tuning runs rather than being skipped.
        assert doc["optimization"]["status"] == "ok", doc["optimization"]
        assert doc["optimization"]["report"]["evaluations"], doc["optimization"]


def write_molecule_files(folder, stem, molecule, frames, resname):
    """`{stem}.pdb` (one residue `resname`, chain A, names element + number, the first frame) and
    `{stem}.xtc` (every frame, times 0, 2, 4 ... ps), both written by MDAnalysis, of an RDKit
    molecule with its hydrogens; `frames` are arrays of positions in Å."""
    mda = pytest.importorskip("MDAnalysis")
    n = molecule.GetNumAtoms()
    symbols = [a.GetSymbol() for a in molecule.GetAtoms()]
    u = mda.Universe.empty(n, n_residues=1, atom_resindex=[0] * n, trajectory=True)
    u.add_TopologyAttr("name", [f"{e}{i + 1}" for i, e in enumerate(symbols)])
    u.add_TopologyAttr("element", symbols)
    u.add_TopologyAttr("resname", [resname])
    u.add_TopologyAttr("resid", [1])
    u.add_TopologyAttr("chainID", ["A"] * n)
    u.dimensions = [30, 30, 30, 90, 90, 90]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u.atoms.positions = frames[0]
        u.atoms.write(str(folder / f"{stem}.pdb"))
        with mda.Writer(str(folder / f"{stem}.xtc"), n) as writer:
            for k, xyz in enumerate(frames):
                u.atoms.positions = xyz
                u.trajectory.ts.time = 2.0 * k
                writer.write(u.atoms)


def write_benzene_files(folder):
    """benzene.pdb (residue BENZ, chain A, an RDKit conformer with its hydrogens) and a 20-frame
    benzene.xtc around it: the files the benzene examples name."""
    Chem = pytest.importorskip("rdkit.Chem")
    from rdkit.Chem import AllChem

    molecule = Chem.AddHs(Chem.MolFromSmiles("c1ccccc1"))
    AllChem.EmbedMolecule(molecule, randomSeed=7)
    xyz = molecule.GetConformer().GetPositions()
    rng = np.random.default_rng(3)
    frames = [xyz] + [xyz + rng.normal(0.0, 0.05, xyz.shape) for _ in range(19)]
    write_molecule_files(folder, "benzene", molecule, frames, "BENZ")


@pytest.mark.parametrize("member", ["aa_trajectory_tuning", "structure_to_cg"])
def test_shipped_examples_run_with_the_files_they_name(tmp_path, monkeypatch, member):
    """With the files it names in place, a shipped example validates clean and runs as shipped; the
    tuning example's starting values name parameters the run tunes."""
    write_benzene_files(tmp_path)
    monkeypatch.chdir(tmp_path)
    request = quor_py.cg_agent_capabilities()["examples"][member]
    code, report = quor_py.cg_agent_validate(json.dumps(request))
    assert code == 0 and report["errors"] == [], report["errors"]
    doc = ok(request)
    if member == "aa_trajectory_tuning":
        report = doc["optimization"]["report"]
        assert report["status"] == "ok" and report["evaluations"][0]["phase"] == "initial_guess"
        # The first point scored is the user's (each value clamped into its box), the second the
        # statistics' own; the best is no worse than either.
        box = {b["name"]: (b["min"], b["max"]) for b in report["bounds"]}
        first = dict(zip(box, report["evaluations"][0]["parameters"]))
        for name, value in request["optimization"]["initial_parameters"].items():
            assert first[name] == pytest.approx(min(max(value, box[name][0]), box[name][1]))
        assert report["objective_value"] <= min(e["objective"] for e in report["evaluations"][:2])


@pytest.fixture(scope="module")
def example_inputs(tmp_path_factory):
    """The files the source examples name, made by the tools that make them: the builder's example
    chain (its PDB, build manifest and charge manifest under the examples' names, the manifest
    again as a source manifest), that chain packed without solvent by the pack agent's hand-off
    example (its manifest as the pack manifest), and G1_DATA from cobrotoxin (GROMACS's run input,
    trajectory and structure from MDAnalysisTests, a `gmx make_ndx` index of four residues and a
    four-bead molecule type)."""
    if GMX is None:
        pytest.skip("GROMACS (gmx) not installed")
    import MDAnalysisTests

    d = tmp_path_factory.mktemp("cg_examples")
    with contextlib.chdir(d):
        quor_py.build_agent_write_example_bundle("source.bundle.json")
        assert quor_py.build_agent_run(json.dumps(quor_py.build_agent_example()))[0] == 0
        for built, named in (("polymer_50mer.pdb", "paa_50mer.pdb"), ("polymer_50mer.build.json", "paa_50mer.build.json"),
                             ("polymer_50mer.charge.json", "paa_50mer_charge_manifest.json"),
                             ("polymer_50mer.build.json", "source_manifest.json")):
            shutil.copyfile(built, named)
        Path("outputs").mkdir()
        for name in ("polymer_50mer.build.json", "polymer_50mer.topology.json", "polymer_50mer.pdb",
                     "polymer_50mer.prmtop", "polymer_50mer.charge.json"):
            shutil.copyfile(name, Path("outputs") / name)
        pack = quor_py.pack_agent_example("polymer_build_handoff")
        pack["environment"].update(solvent={"mode": "none"}, ions={"neutralize": {"enabled": False}})
        pack["outputs"] = {"coordinates": "polymer_pack.pdb", "manifest": "polymer_pack_manifest.json"}
        code, envelope = quor_py.pack_agent_run(json.dumps(pack))
        assert code == 0, envelope
    data = Path(MDAnalysisTests.__file__).parent / "data"
    g1 = d / "G1_DATA"
    g1.mkdir()
    for source, target in (("cobrotoxin.tpr", "aa_topol.tpr"), ("cobrotoxin.xtc", "aa_traj.xtc"),
                           ("cobrotoxin.pdb", "aa_start.pdb")):
        shutil.copyfile(data / source, g1 / target)
    proc = gmx(g1, "make_ndx", "-f", "aa_start.pdb", "-o", "cg_map.ndx", stdin="keep 0\nr 1\nr 2\nr 3\nr 4\ndel 0\nq\n")
    assert proc.returncode == 0, proc.stderr
    (g1 / "cg_model.itp").write_text(
        "[ moleculetype ]\nMOL 1\n[ atoms ]\n" + "".join(f"{k} C1 1 MOL B{k} {k} 0\n" for k in range(1, 5))
        + "[ bonds ]\n; b1\n1 2 1 0.4 1000\n; b2\n2 3 1 0.4 1000\n; b3\n3 4 1 0.4 1000\n")
    return d


@pytest.mark.parametrize("member", ["coordinates_topology_to_cg", "coordinates_topology_charge_manifest_to_cg",
                                    "polymer_build_manifest_to_cg", "polymer_pack_manifest_to_cg",
                                    "source_manifest_to_cg", "grouped_bonded_reference_only",
                                    "source_with_gromacs_ndx_mapping"])
def test_shipped_source_examples_run_on_the_files_tools_make(example_inputs, monkeypatch, member):
    monkeypatch.chdir(example_inputs)
    request = quor_py.cg_agent_capabilities()["examples"][member]
    code, report = quor_py.cg_agent_validate(json.dumps(request))
    assert code == 0 and report["errors"] == [], report["errors"]
    doc = ok(request)
    assert doc["bead_count"] == (4 if "G1_DATA" in json.dumps(request) else 50)


PES_TRIMER_SMILES = "Oc1ccc(S(=O)(=O)c2ccc(Oc3ccc(S(=O)(=O)c4ccc(Oc5ccc(S(=O)(=O)c6ccccc6)cc5)cc4)cc3)cc2)cc1"


def write_pes_trimer(path):
    """A poly(ether sulfone) trimer written by RDKit (an MMFF-relaxed conformer with hydrogens):
    residues HEA (HO-Ph-SO2-Ph-), REP (-O-Ph-SO2-Ph-) and TAI (-O-Ph-SO2-Ph), each beginning at its
    oxygen O1, the next unit bonded to its ring carbon C8; atoms named element + count."""
    Chem = pytest.importorskip("rdkit.Chem")
    from rdkit.Chem import AllChem

    mol = Chem.AddHs(Chem.MolFromSmiles(PES_TRIMER_SMILES))
    AllChem.EmbedMolecule(mol, randomSeed=11)
    AllChem.MMFFOptimizeMolecule(mol)
    # Each ether oxygen starts a unit: cut it from the ring carbon of the unit before (the earlier
    # atom of the SMILES).
    ethers = [match[1] for match in mol.GetSubstructMatches(Chem.MolFromSmarts("c-[OX2]-c"))]
    before = [min(n.GetIdx() for n in mol.GetAtomWithIdx(oxygen).GetNeighbors()) for oxygen in ethers]
    cut = [mol.GetBondBetweenAtoms(ring, oxygen).GetIdx() for ring, oxygen in zip(before, ethers)]
    units = sorted(Chem.GetMolFrags(Chem.FragmentOnBonds(mol, cut, addDummies=False)), key=min)
    order = [i for unit in units for i in sorted(unit, key=lambda i: (mol.GetAtomWithIdx(i).GetAtomicNum() == 1, i))]
    mol = Chem.RenumberAtoms(mol, order)
    first = 0
    for k, (unit, resname) in enumerate(zip(units, ["HEA", "REP", "TAI"])):
        counts = {}
        for i in range(first, first + len(unit)):
            atom = mol.GetAtomWithIdx(i)
            counts[atom.GetSymbol()] = counts.get(atom.GetSymbol(), 0) + 1
            name = f"{atom.GetSymbol()}{counts[atom.GetSymbol()]}"
            atom.SetMonomerInfo(Chem.AtomPDBResidueInfo(f" {name:<3}", residueName=resname, residueNumber=k + 1, chainId="A"))
        first += len(unit)
    Chem.MolToPDBFile(mol, str(path))


def pes_chain(folder, units, name, mode="extended", seed=7):
    """A PES chain of `units` units built by the polymer builder from the trimer `pes3.pdb` in
    `folder` (head HEA, repeats REP, tail TAI, joined C8, the ring carbon the trimer bonds to the
    next unit, to O1); returns its PDB path."""
    from test_build_run import pe_request

    junction = lambda atom: {"attach_atom": {"scope": "unit", "selector": f"name {atom}"}, "bond_order": 1,
                             "leaving_atoms": [], "anchor_atoms": []}
    bundle = quor_py.build_agent_example_bundle()
    bundle.update({
        "bundle_id": "pes_trimer", "artifacts": {"source_coordinates": "pes3.pdb"},
        "junction_library": {"head": junction("O1"), "tail": junction("C8")},
        "unit_library": {"H": {"junctions": {"tail": "tail"}, "template_resname": "HEA"},
                         "A": {"junctions": {"head": "head", "tail": "tail"}, "template_resname": "REP"},
                         "T": {"junctions": {"head": "head"}, "template_resname": "TAI"}},
        "motif_library": {}})
    bundle["capabilities"]["sequence_token_support"] = {
        "tokens": ["H", "A", "T"], "allowed_adjacencies": [["H", "A"], ["A", "A"], ["A", "T"]]}
    bundle["capabilities"]["charge_transfer_supported"] = False
    with contextlib.chdir(folder):
        Path("pes.bundle.json").write_text(json.dumps(bundle))
        code, built = quor_py.build_agent_run(json.dumps(pe_request("pes.bundle.json", units, mode, seed, name)))
        assert code == 0, built
        return folder / built["artifacts"]["coordinates"]


@pytest.fixture(scope="module")
def pes_template_inputs(tmp_path_factory):
    """The files the template example names, made as a user makes them: the trimer from RDKit,
    `pes_chain.pdb` (six units) from the polymer builder, and `pes_trimer_mapping_template.json`,
    the template the CG agent writes when it maps the trimer by residue role."""
    d = tmp_path_factory.mktemp("pes_template")
    write_pes_trimer(d / "pes3.pdb")
    shutil.copyfile(pes_chain(d, 6, "pes_chain"), d / "pes_chain.pdb")
    with contextlib.chdir(d):
        doc = ok({"name": "pes_trimer", "source": {"kind": "structure", "coordinates": "pes3.pdb", "format": "pdb"},
                  "mapping": {"mode": "auto", "repeat_unit_hint": "PES", "strategy": "polymer_residue_graph"},
                  "output": {"out_dir": "."}})
    assert doc["bead_count"] == 24
    assert (d / "pes_trimer_mapping_template.json").is_file()
    return d


def test_shipped_template_example_runs_on_the_chain_the_builder_makes(pes_template_inputs, monkeypatch):
    """The chain's six residues replay the trimer's head, middle and tail bead lists: eight beads
    each, joined in role order, with every file the run names written."""
    monkeypatch.chdir(pes_template_inputs)
    request = quor_py.cg_agent_capabilities()["examples"]["template_assignment_only_to_cg"]
    code, report = quor_py.cg_agent_validate(json.dumps(request))
    assert code == 0 and report["errors"] == [], report["errors"]
    assert {"name": "mapping_template_read", "path": "pes_trimer_mapping_template.json", "status": "ok"} in report["checks"]
    doc = ok(request)
    assert doc["bead_count"] == 48
    counts = doc["mapping_summary"]["residue_bead_counts"]
    assert [(c["role"], c["resname"], c["bead_count"]) for c in counts] == \
        [("head", "HEA", 8)] + [("middle", "REP", 8)] * 4 + [("tail", "TAI", 8)]
    assert [tuple(c) for c in doc["connections"]] == [(i, i + 1) for i in range(47)]
    assert [w["code"] for w in doc["warnings"]] == ["vorn_cg.template_assignment_only"]
    assert {a["kind"] for a in doc["artifacts"]} >= {"martini_mapping_json", "mapping_template_json", "backmap_plan_json",
                                                     "coarse_grained_pdb", "martini_topology_itp"}
    for artifact in doc["artifacts"]:
        assert (pes_template_inputs / artifact["path"]).is_file(), artifact
        assert artifact["path"].startswith("cg/pes_chain/"), artifact
    # The replayed beads are the trimer's, residue by residue.
    template = json.loads(Path("pes_trimer_mapping_template.json").read_text())["residue_role_templates"]
    roles = ["head"] + ["middle"] * 4 + ["tail"]
    assert [b["name"] for b in doc["beads"]] == [b["name"] for role in roles for b in template[role]["beads"]]


@pytest.mark.parametrize("template, code, message", [
    (None, "vorn_cg.source_missing", "failed to read mapping template pes_trimer_mapping_template.json: No such file or directory"),
    ("{", "vorn_cg.mapping_template_invalid", "failed to parse mapping template pes_trimer_mapping_template.json"),
    ({"schema_version": "vorn-cg.mapping.v1"}, "vorn_cg.mapping_template_invalid",
     "mapping template pes_trimer_mapping_template.json must use schema_version vorn-cg.mapping_template.v1"),
], ids=["missing", "not json", "other schema"])
def test_template_example_validation_finds_what_the_run_finds(pes_template_inputs, tmp_path, monkeypatch,
                                                              template, code, message):
    shutil.copyfile(pes_template_inputs / "pes_chain.pdb", tmp_path / "pes_chain.pdb")
    if template is not None:
        (tmp_path / "pes_trimer_mapping_template.json").write_text(template if isinstance(template, str) else json.dumps(template))
    monkeypatch.chdir(tmp_path)
    request = quor_py.cg_agent_capabilities()["examples"]["template_assignment_only_to_cg"]
    status, report = quor_py.cg_agent_validate(json.dumps(request))
    assert status == 2 and [(e["code"], e["field"]) for e in report["errors"]] == [(code, "mapping.template")], report["errors"]
    exit_code, doc = run(request)
    assert exit_code != 0 and doc["error"]["message"].startswith(message), doc["error"]
    if code == "vorn_cg.mapping_template_invalid":
        assert report["errors"][0]["message"] == doc["error"]["message"]
    assert not (tmp_path / "cg").exists()


def test_a_template_run_never_writes_over_its_template(pes_template_inputs, tmp_path, monkeypatch):
    """Named after the template's own stem and writing beside it, the run's generated template
    would replace the one it replays: validation and run both refuse, and the file is untouched."""
    for name in ("pes_chain.pdb", "pes_trimer_mapping_template.json"):
        shutil.copyfile(pes_template_inputs / name, tmp_path / name)
    before = (tmp_path / "pes_trimer_mapping_template.json").read_bytes()
    monkeypatch.chdir(tmp_path)
    request = quor_py.cg_agent_capabilities()["examples"]["template_assignment_only_to_cg"]
    request.update(name="pes_trimer", output={"out_dir": "."})
    message = ("output `output.out_dir` names the same file as input `mapping.template` "
               "(./pes_trimer_mapping_template.json); an output may not overwrite an input")
    for call in (quor_py.cg_agent_validate, quor_py.cg_agent_run):
        code, doc = call(json.dumps(request))
        assert code == 2 and doc["error"]["message"] == message, doc
    assert (tmp_path / "pes_trimer_mapping_template.json").read_bytes() == before


def xyz_frames(path):
    lines = Path(path).read_text().splitlines()
    n = int(lines[0])
    return [np.array([[float(x) for x in line.split()[1:4]] for line in lines[k + 2:k + 2 + n]])
            for k in range(0, len(lines), n + 2) if lines[k].strip()]


def test_xtb_reference_targets_follow_the_xtb_trajectory(tmp_path):
    if shutil.which("xtb") is None:
        pytest.skip("xtb not installed")
    request = {"name": "butanol", "smiles": "CCCCO", "output": {"out_dir": str(tmp_path)},
               "optimization": {"enabled": True, "source": "xtb", "fitting_mode": "distribution_fit",
                                "max_evaluations": 4, "target_terms": ["bonds"]},
               "reference_source": {"kind": "xtb", "xtb": {"gfn": "gfnff", "time_ps": 1.0, "dump_fs": 50.0}}}
    doc = ok(request)
    assert doc["optimization"]["status"] == "ok"
    frames = xyz_frames(tmp_path / "butanol_xtb_work" / "xtb.trj")
    assert doc["reference"]["metadata"]["frames_read"] == len(frames) == 20
    beads = [b["atom_indices"] for b in doc["beads"]]
    targets = json.loads((tmp_path / "butanol_reference_targets.json").read_text())
    assert targets["bonds"]
    for bond in targets["bonds"]:
        i, j = bond["beads"]
        lengths = [np.linalg.norm(f[beads[i]].mean(axis=0) - f[beads[j]].mean(axis=0)) / 10.0 for f in frames]
        assert bond["mean"] == pytest.approx(np.mean(lengths), abs=1e-6)
        assert bond["samples"] == len(frames)


FAKE_XTB = """#!/bin/sh
read line || line=nothing
echo "fake xtb read: $line"
echo "fake xtb complains" >&2
case "$*" in
  *--opt*) cp initial.xyz xtbopt.xyz ;;
  *--md*) cp xtbopt.xyz xtb.trj ;;
esac
"""


def test_xtb_shares_the_standard_streams(tmp_path):
    """xTB is started with this process's standard input, output and error: a stand-in reads a
    line of the caller's input and writes to both outputs while it runs."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "xtb").write_text(FAKE_XTB)
    (bin_dir / "xtb").chmod(0o755)
    request = {"name": "propanol", "smiles": "CCCO", "output": {"out_dir": str(tmp_path / "out")},
               "optimization": {"enabled": True, "source": "xtb", "allow_single_frame": True},
               "reference_source": {"kind": "xtb"}}
    script = f"import json, quor_py; print(quor_py.cg_agent_run({json.dumps(json.dumps(request))})[0], flush=True)"
    env = dict(__import__("os").environ, PATH=f"{bin_dir}:/usr/bin:/bin")
    proc = subprocess.run([sys.executable, "-c", script], input="first\nsecond\n", capture_output=True, text=True,
                          env=env)
    assert proc.stdout.splitlines() == ["Running xtb optimization...", "fake xtb read: first", "Running xtb MD...",
                                        "fake xtb read: second", "0"], proc.stdout + proc.stderr
    assert proc.stderr.count("fake xtb complains") == 2


@pytest.mark.parametrize("md, reason", [
    # The signal's default action is set and the signal unblocked first, whatever the test process
    # passed on to its children.
    ("exec python3 -c 'import os, signal; signal.signal(signal.SIGINT, signal.SIG_DFL); "
     "signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT}); os.kill(os.getpid(), signal.SIGINT)'",
     "xtb --md ended on signal 2 (SIGINT)"),
    ("exit 3", "xtb --md exited with status 3"),
    ("true", "xtb --md wrote no xtb.trj"),
])
def test_xtb_dynamics_that_gave_nothing_is_said_in_the_warnings(tmp_path, monkeypatch, md, reason):
    """When the dynamics child ends on a signal, fails or writes no trajectory, the tuning falls
    back on the one optimised structure, and the result's warnings say so and why."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "xtb").write_text(f"#!/bin/sh\ncase \"$*\" in\n  *--opt*) cp initial.xyz xtbopt.xyz ;;\n  *--md*) {md} ;;\nesac\n")
    (bin_dir / "xtb").chmod(0o755)
    monkeypatch.setenv("PATH", f"{bin_dir}:/usr/bin:/bin")
    request = {"name": "propanol", "smiles": "CCCO", "output": {"out_dir": str(tmp_path / "out")},
               "optimization": {"enabled": True, "source": "xtb", "allow_single_frame": True, "max_evaluations": 2},
               "reference_source": {"kind": "xtb"}}
    doc = ok(request)
    warnings = [w for w in doc["warnings"] if w["code"] == "vorn_cg.xtb_dynamics_failed"]
    assert warnings == [{"code": "vorn_cg.xtb_dynamics_failed", "severity": "warning", "message":
                         reason + ": the reference is the one optimised structure, without the dynamics' sampling "
                                  "of its bonds, angles and dihedrals"}]
    assert doc["reference"]["metadata"]["frames_read"] == 1
    assert not any(a.get("kind") == "xtb_reference_trajectory" for a in doc["artifacts"])


@pytest.mark.parametrize("name, smiles", [("benzene", "c1ccccc1"), ("p_xylene", "Cc1ccc(C)cc1"),
                                          ("naphthalene", "c1ccc2ccccc2c1"), ("paracetamol", "CC(=O)Nc1ccc(O)cc1")])
def test_beads_from_an_rdkit_structure(tmp_path, name, smiles):
    """A structure written by RDKit (PDB with CONECT records): every bead is a bonded fragment,
    aromatic six-ring beads pair bonded atoms around the ring (a triangle), bead connections are
    exactly the bead pairs an RDKit bond joins, and bead centres are the centroids of RDKit's atom
    positions."""
    Chem = pytest.importorskip("rdkit.Chem")
    from rdkit.Chem import AllChem

    mol = Chem.AddHs(Chem.MolFromSmiles(smiles))
    assert AllChem.EmbedMolecule(mol, randomSeed=7) == 0
    pdb = tmp_path / f"{name}.pdb"
    Chem.MolToPDBFile(mol, str(pdb))
    doc = ok({"name": name, "source": {"kind": "structure", "coordinates": str(pdb), "format": "pdb"},
              "output": {"out_dir": str(tmp_path)}})
    beads = [b["atom_indices"] for b in doc["beads"]]
    heavy = sorted(a.GetIdx() for a in mol.GetAtoms() if a.GetAtomicNum() > 1)
    assert sorted(i for b in beads for i in b) == heavy

    def bonded(x, y):
        return any(mol.GetBondBetweenAtoms(i, j) is not None for i in x for j in y)

    for atoms in beads:
        reached = [atoms[0]]
        for i in reached:
            reached += [j for j in atoms if j not in reached and mol.GetBondBetweenAtoms(i, j) is not None]
        assert sorted(reached) == sorted(atoms), atoms
    expected = [[i, j] for i in range(len(beads)) for j in range(i + 1, len(beads)) if bonded(beads[i], beads[j])]
    assert doc["connections"] == expected

    conformer = mol.GetConformer()
    rows = [line for line in (tmp_path / f"{name}_cg.pdb").read_text().splitlines() if line.startswith(("ATOM", "HETATM"))]
    assert len(rows) == len(beads)
    centres = [np.array([float(r[30:38]), float(r[38:46]), float(r[46:54])]) for r in rows]
    for atoms, centre in zip(beads, centres):
        points = np.array([list(conformer.GetAtomPosition(i)) for i in atoms])
        assert centre == pytest.approx(points.mean(axis=0), abs=1e-3)

    rings = [i for i, b in enumerate(doc["beads"]) if "aromatic_ring" in b["features"]]
    if rings:  # benzene, p-xylene and paracetamol: one six-ring, three beads
        assert len(rings) == 3
        sides = [np.linalg.norm(centres[i] - centres[j]) for i, j in ((0, 1), (1, 2), (0, 2))]
        assert min(sides) > 1.9 and max(sides) < 2.3  # 1.5 x 1.39 Å between alternate bond midpoints


@pytest.mark.parametrize("name, smiles", [("naphthalene", "c1ccc2ccccc2c1"), ("indole", "c1ccc2[nH]ccc2c1"),
                                          ("quinoline", "c1ccc2ncccc2c1")])
def test_smiles_and_structure_routes_give_the_same_beads(tmp_path, name, smiles):
    """The same molecule from its SMILES and from a PDB that RDKit wrote for it (same atom order):
    the same beads hold the same atoms, and the three beads of the fused ring system form a
    triangle on the molecule's plane rather than a line along its long axis."""
    Chem = pytest.importorskip("rdkit.Chem")
    from rdkit.Chem import AllChem

    mol = Chem.AddHs(Chem.MolFromSmiles(smiles))
    assert AllChem.EmbedMolecule(mol, randomSeed=11) == 0
    pdb = tmp_path / f"{name}.pdb"
    Chem.MolToPDBFile(mol, str(pdb))
    from_smiles = ok({"name": name, "smiles": smiles, "output": {"out_dir": str(tmp_path / "smiles")}})
    from_structure = ok({"name": name, "source": {"kind": "structure", "coordinates": str(pdb)},
                         "output": {"out_dir": str(tmp_path / "structure")}})
    beads = [b["atom_indices"] for b in from_smiles["beads"]]
    assert beads == [b["atom_indices"] for b in from_structure["beads"]]
    assert from_smiles["connections"] == from_structure["connections"]
    assert len(beads) == 3
    xyz = mol.GetConformer().GetPositions()
    a, b, c = (xyz[atoms].mean(axis=0) for atoms in beads)
    # Two rings side by side span about 4.9 x 2.8 Å; beads on one line leave a sliver of area.
    assert 0.5 * np.linalg.norm(np.cross(b - a, c - a)) > 1.0


def test_a_name_that_leaves_the_output_folder_writes_nothing(tmp_path):
    out = tmp_path / "a" / "b"
    code, doc = run({"name": "../../x", "smiles": "CCO", "output": {"out_dir": str(out)}})
    assert code == 2 and doc["error"]["code"] == "vorn_cg.invalid_request"
    assert sorted(p.name for p in tmp_path.rglob("*")) == []


def test_backmap_with_default_gates_accepts_the_agents_own_files(tmp_path):
    """The CG PDB (0.001 Å) and the mapped XTC (0.001 nm) the agent writes come back through the
    backmap run with its default gates: their rounding is within the bead gate."""
    Chem = pytest.importorskip("rdkit.Chem")
    mda = pytest.importorskip("MDAnalysis")
    from rdkit.Chem import AllChem

    mol = Chem.AddHs(Chem.MolFromSmiles("CC(=O)Nc1ccc(O)cc1"))
    assert AllChem.EmbedMolecule(mol, randomSeed=3) == 0
    pdb = tmp_path / "para.pdb"
    Chem.MolToPDBFile(mol, str(pdb))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(pdb))
        with mda.Writer(str(tmp_path / "para.dcd"), n_atoms=len(u.atoms)) as w:
            for _ in range(3):
                w.write(u.atoms)
    out = tmp_path / "cg"
    ok({"name": "para", "source": {"kind": "structure", "coordinates": str(pdb), "trajectory": str(tmp_path / "para.dcd")},
        "output": {"out_dir": str(out)}})
    for cg in ("para_cg.pdb", "para_cg.xtc"):
        code, result = quor_py.cg_backmap_run(json.dumps({
            "schema_version": "vorn-cg.backmap.v1", "plan_path": str(out / "para_backmap_plan.json"),
            "trajectory_path": str(out / cg), "output": {"out_dir": str(tmp_path / cg), "formats": ["pdb"]}}))
        assert code == 0, (cg, result)
        assert result["status"] == "completed"
        assert all(0 < d["mapped_bead_max_error"] < 0.0087 for d in result["diagnostics"]), result["diagnostics"]


def test_solvated_protein_maps_into_molecule_types(tmp_path):
    """AdK in TIP4P water as GROMACS wrote it (MDAnalysisTests GRO, bonds inferred, molecules
    wrapped into the box; ions left out by selection): one molecule type for the protein, one for
    the 11,084 waters, explicit exclusions only within the protein, and grompp accepts the system."""
    datafiles = pytest.importorskip("MDAnalysisTests.datafiles")
    gro = Path(datafiles.GRO).parent / "adk_oplsaa.gro"
    if not gro.exists():
        pytest.skip("adk_oplsaa.gro not in MDAnalysisTests data")
    doc = ok({"name": "adk_water", "source": {"kind": "structure", "coordinates": str(gro), "selection": "not resname NA+"},
              "forcefield": {}, "output": {"out_dir": str(tmp_path), "write_topology_top": True}})
    top = (tmp_path / "adk_water_martini.top").read_text()
    assert list(section_rows(top, "molecules")) == [["ADK_WATER_1", "1"], ["ADK_WATER_2", "11084"]]
    itp = (tmp_path / "adk_water_martini.itp").read_text()
    protein = itp.split("[ moleculetype ]")[1]
    beads = len(list(section_rows(protein, "atoms")))
    assert doc["summary"]["cg_bead_count"] == beads + 11084
    assert len(list(section_rows(protein, "exclusions"))) == beads * (beads - 1) // 2
    # The protein is one molecule: its beads form one connected graph.
    bonds = [(int(r[0]) - 1, int(r[1]) - 1) for r in section_rows(protein, "bonds")]
    reached, edges = {0}, {}
    for i, j in bonds:
        edges.setdefault(i, []).append(j)
        edges.setdefault(j, []).append(i)
    stack = [0]
    while stack:
        for n in edges.get(stack.pop(), []):
            if n not in reached:
                reached.add(n)
                stack.append(n)
    assert len(reached) == beads
    # 11,302 residues: numbers past 9,999 wrap as GROMACS writes them and every column stays in
    # place, so MDAnalysis reads each bead where the mapping put it (up to a cell vector), and
    # counts the wrapped numbers on as it does for GROMACS files.
    mda = pytest.importorskip("MDAnalysis")
    from MDAnalysis.lib.distances import minimize_vectors

    written = mda.Universe(str(tmp_path / "adk_water_cg.pdb"))
    mapped = json.loads((tmp_path / "adk_water_martini_mapping.json").read_text())["beads"]
    assert len(written.atoms) == len(mapped) == doc["summary"]["cg_bead_count"]
    assert written.atoms.resids.tolist() == [b["resid"] for b in mapped] and mapped[-1]["resid"] > 10000
    assert "   0    " in (tmp_path / "adk_water_cg.pdb").read_text()  # residue 10,000 written as 0
    shift = written.atoms.positions - np.array([b["coord"] for b in mapped], dtype=np.float32)
    box = mda.Universe(str(gro)).dimensions
    assert np.abs(minimize_vectors(shift, box)).max() < 2e-3
    if GMX is None or not (FETCHED / "martini_v3.0.0.itp").exists():
        return
    (tmp_path / "em.mdp").write_text("integrator = steep\nnsteps = 10\ncutoff-scheme = Verlet\nrvdw = 1.1\n"
                                      "rcoulomb = 1.1\ncoulombtype = reaction-field\nepsilon_r = 15\n")
    assert gmx(tmp_path, "editconf", "-f", "adk_water_cg.pdb", "-o", "box.gro", "-box", "9", "9", "9").returncode == 0
    proc = gmx(tmp_path, "grompp", "-f", "em.mdp", "-c", "box.gro", "-p", "adk_water_martini.top", "-o", "em.tpr",
               "-maxwarn", "2")
    assert proc.returncode == 0, proc.stderr


def boxed_gramicidin(d, wrap, frames=4):
    """Gramicidin (1grm_single.pdb) centred on the corner of a 40 Å cell, as a PDB of its first frame
    and an XTC of seeded jittered frames, both written by MDAnalysis with the cell; with `wrap`,
    every frame wrapped atom by atom into the cell, so that the molecules are cut at every face."""
    mda = pytest.importorskip("MDAnalysis")
    from structtool import mda_file

    d.mkdir()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(mda_file("1grm_single.pdb")))
        u.dimensions = [40.0, 40.0, 40.0, 90.0, 90.0, 90.0]
        base = u.atoms.positions - u.atoms.center_of_geometry()
        rng = np.random.default_rng(11)
        with mda.Writer(str(d / "grm.xtc"), n_atoms=len(u.atoms)) as writer:
            for k in range(frames):
                u.atoms.positions = base + (rng.normal(0.0, 0.08, base.shape) if k else 0.0)
                if wrap:
                    u.atoms.wrap(inplace=True)
                if k == 0:
                    u.atoms.write(str(d / "grm.pdb"))
                writer.write(u.atoms)
    return d / "grm.pdb", d / "grm.xtc"


def test_wrapped_trajectory_gives_the_whole_ones_targets(tmp_path):
    """A source structure and trajectory wrapped atom by atom into their cell give the beads, the
    CG coordinates and the bond targets of the same files left whole: molecules are made whole
    along the source's bonds before beads are formed. `trajectory_source.make_whole: false` is
    honoured, and then the wrapped bonds show."""
    runs = {}
    for label, wrap, extra in (("whole", False, {}), ("wrapped", True, {}), ("kept", True, {"make_whole": False})):
        pdb, xtc = boxed_gramicidin(tmp_path / f"in_{label}", wrap)
        out = tmp_path / label
        request = {"name": "grm", "source": {"kind": "structure", "coordinates": str(pdb), "trajectory": str(xtc)},
                   "output": {"out_dir": str(out)}}
        if extra:
            request["trajectory_source"] = {"path": str(xtc), **extra}
        doc = ok(request)
        assert doc["reference"]["metadata"]["frames_read"] == 4
        stats = json.loads((out / "grm_bond_stats.json").read_text())
        runs[label] = (doc, {(s["bead_i"], s["bead_j"]): s for s in stats}, pdb_positions(out / "grm_cg.pdb"))
    (whole, whole_stats, whole_cg), (wrapped, wrapped_stats, wrapped_cg) = runs["whole"], runs["wrapped"]
    assert wrapped["beads"] == whole["beads"] and wrapped["connections"] == whole["connections"]
    assert len(whole_stats) > 80 and wrapped_stats.keys() == whole_stats.keys()
    for pair, s in whole_stats.items():
        assert wrapped_stats[pair]["mean"] == pytest.approx(s["mean"], abs=2e-3), pair
        assert wrapped_stats[pair]["std"] == pytest.approx(s["std"], abs=2e-3), pair
    assert max(s["mean"] for s in whole_stats.values()) < 8.0
    # The CG structure is whole too: the same up to one cell vector per molecule.
    shift = wrapped_cg - whole_cg
    np.testing.assert_allclose(shift - 40.0 * np.round(shift / 40.0), 0.0, atol=2e-3)
    kept_stats = runs["kept"][1]
    assert max(s["mean"] for s in kept_stats.values()) > 20.0


# --- deposited structures: placeholder cells, metal ions, dot-separated SMILES, unused inputs ----

PLACEHOLDER_CRYST1 = "CRYST1    1.000    1.000    1.000  90.00  90.00  90.00 P 1           1"


def with_cryst1(source, path, line):
    """`source` with its CRYST1 record replaced by `line` (left out when None)."""
    lines = [l for l in Path(source).read_text().splitlines() if not l.startswith("CRYST1")]
    if line:
        lines.insert(0, line)
    path.write_text("\n".join(lines) + "\n")
    return path


def pdb_positions(path):
    return np.array([[float(l[30:38]), float(l[38:46]), float(l[46:54])]
                     for l in Path(path).read_text().splitlines() if l.startswith(("ATOM", "HETATM"))])


def test_placeholder_and_narrow_cells_are_no_box(tmp_path):
    """Gramicidin as deposited (1grm_single.pdb of MDAnalysisTests, an NMR entry whose CRYST1 is the
    format's 1 x 1 x 1 Å placeholder) maps as the same file without CRYST1: every bead at the centre
    of its atoms, the beads spanning the structure, the two chains two molecules, and a warning
    that says why the cell was left out. A cell of 3 Å, too narrow for the minimum image of a
    C-C bond, is no cell either, nor are real cells of 6 and 8 Å that hold the bonds but not the
    residues (the minimum image would fuse the chains), nor angles that enclose no volume, nor zero
    edges (these without a warning)."""
    mda = pytest.importorskip("MDAnalysis")
    from structtool import mda_file

    source = mda_file("1grm_single.pdb")
    assert PLACEHOLDER_CRYST1 in source.read_text()
    universe = mda.Universe(str(source))
    cases = {"none": (None, None), "placeholder": (PLACEHOLDER_CRYST1, "placeholder_cell"),
             "narrow": ("CRYST1    3.000    3.000    3.000  90.00  90.00  90.00 P 1           1", "cell_too_small"),
             "six": ("CRYST1    6.000    6.000    6.000  90.00  90.00  90.00 P 1           1", "cell_too_small"),
             "eight": ("CRYST1    8.000    8.000    8.000  90.00  90.00  90.00 P 1           1", "cell_too_small"),
             # angles that enclose no volume make no cell; zero edges say "no cell"
             "no_volume": ("CRYST1   10.000   10.000   10.000 150.00  30.00  90.00 P 1           1", "no_cell"),
             "zero": ("CRYST1    0.000    0.000    0.000  90.00  90.00  90.00 P 1           1", None)}
    texts = {}
    for label, (line, reason) in cases.items():
        out = tmp_path / label
        pdb = with_cryst1(source, tmp_path / f"{label}.pdb", line)
        doc = ok({"name": "grm", "source": {"kind": "structure", "coordinates": str(pdb)}, "forcefield": {},
                  "output": {"out_dir": str(out), "write_topology_top": True}})
        ignored = [w for w in doc["warnings"] if w["code"] == "vorn_cg.source_cell_ignored"]
        assert [w["reason"] for w in ignored] == ([reason] if reason else [])
        if label == "narrow":
            # C, N, O and H: the longest bond the distance rule admits is 2 x 0.76 + 0.45 Å
            assert ignored[0]["smallest_width_angstrom"] == 3.0 and ignored[0]["required_width_angstrom"] == 3.94
        elif reason == "cell_too_small":
            # the bonds fit; the first residue, made whole, does not
            assert set(ignored[0]["residue"]) == {"resname", "chain", "resid"}
            assert ignored[0]["smallest_width_angstrom"] < ignored[0]["required_width_angstrom"]
        texts[label] = [(out / f"grm{suffix}").read_text() for suffix in ("_cg.pdb", "_martini.itp", "_martini.top")]

        beads = json.loads((out / "grm_martini_mapping.json").read_text())["beads"]
        written = pdb_positions(out / "grm_cg.pdb")
        centres = np.array([universe.atoms[b["atom_indices"]].center_of_geometry() for b in beads])
        np.testing.assert_allclose(written, centres, atol=1e-3)
        atoms_span = np.ptp(universe.atoms.positions, axis=0)
        assert (np.ptp(written, axis=0) > 0.8 * atoms_span).all(), (np.ptp(written, axis=0), atoms_span)
        assert sum(int(c) for _, c in section_rows(texts[label][2], "molecules")) == 2
    assert all(text == texts["none"] for text in texts.values())
    grompp_accepts(tmp_path / "placeholder", "grm", box="6", maxwarn="0")


def test_nmr_entry_maps_its_first_model(tmp_path):
    """An NMR entry holds one structure per MODEL: the mapping takes the first, as the analysis
    readers do, and gives what that model alone gives (stacked, the models' atoms would fuse
    into one molecule)."""
    from structtool import mda_file

    atoms = [l for l in mda_file("1grm_single.pdb").read_text().splitlines() if l.startswith(("ATOM", "HETATM"))]
    moved = [l[:30] + f"{float(l[30:38]) + 0.7:8.3f}" + l[38:] for l in atoms]
    models = tmp_path / "models.pdb"
    models.write_text("\n".join(["MODEL        1", *atoms, "ENDMDL", "MODEL        2", *moved, "ENDMDL", "END"]) + "\n")
    single = tmp_path / "single.pdb"
    single.write_text("\n".join([*atoms, "END"]) + "\n")
    texts = []
    for pdb in (models, single):
        out = tmp_path / pdb.stem
        ok({"name": "grm", "source": {"kind": "structure", "coordinates": str(pdb)}, "forcefield": {},
            "output": {"out_dir": str(out), "write_topology_top": True}})
        texts.append([(out / f"grm{suffix}").read_text() for suffix in ("_cg.pdb", "_martini.itp", "_martini.top")])
    assert texts[0] == texts[1]
    assert sum(int(c) for _, c in section_rows(texts[0][2], "molecules")) == 2


def peptide_with_ion(tmp_path, name="AGA"):
    """A peptide from the peptide builder with one Na+ residue (element NA) after it."""
    path = tmp_path / f"{name}.pdb"
    quor_py.pep_build(sequence=name, output=str(path))
    lines = [l for l in path.read_text().splitlines() if l.startswith(("ATOM", "HETATM"))]
    ion = f"HETATM{len(lines) + 1:5d} NA    NA B 101      30.000  30.000  30.000  1.00  0.00          NA"
    path.write_text("\n".join(lines + [ion, "END"]) + "\n")
    return path


def test_metal_ion_residue_refused_at_validation(tmp_path):
    """A residue of a metal ion holds no atom a bead can take: validation refuses the source,
    naming the residue and a selection that leaves it out, and the run refuses it with the same
    message before writing anything; with that selection both pass."""
    pdb = peptide_with_ion(tmp_path)
    out = tmp_path / "out"
    request = {"name": "pep", "source": {"kind": "structure", "coordinates": str(pdb)}, "output": {"out_dir": str(out)}}
    code, report = quor_py.cg_agent_validate(json.dumps(request))
    assert code == 2, report
    (error,) = [e for e in report["errors"] if e["code"] == "vorn_cg.source_residues_without_beads"]
    assert error["residues"] == [{"resname": "NA", "chain": "B", "resid": 101, "elements": ["Na"]}]
    assert error["suggested_selection"] == "not resname NA"
    assert "NA (chain B, residue 101, elements Na)" in error["message"]
    code, doc = run(request)
    assert code == 1 and doc["error"]["message"] == error["message"], doc
    assert not out.exists()

    request["source"]["selection"] = error["suggested_selection"]
    code, report = quor_py.cg_agent_validate(json.dumps(request))
    assert code == 0, report["errors"]
    doc = ok(request)
    assert doc["summary"]["aa_atom_count"] == len(pdb.read_text().splitlines()) - 2


def test_metal_ion_selection_serves_an_mmcif_source(tmp_path):
    """A zinc finger with its Zn²⁺ (5a7u.pdb of MDAnalysisTests) written as mmCIF by gemmi: the
    selection validation suggests is evaluated on the structure the run reads (the analysis-system
    reader takes no mmCIF), so it passes validation and the run maps every other atom."""
    gemmi = pytest.importorskip("gemmi")
    from structtool import mda_file

    structure = gemmi.read_structure(str(mda_file("5a7u.pdb")))
    structure.setup_entities()
    cif = tmp_path / "5a7u.cif"
    structure.make_mmcif_document().write_file(str(cif))
    atoms = sum(len(residue) for chain in structure[0] for residue in chain)
    request = {"name": "znf", "source": {"kind": "structure", "coordinates": str(cif)},
               "output": {"out_dir": str(tmp_path / "out")}}
    code, report = quor_py.cg_agent_validate(json.dumps(request))
    assert code == 2, report
    (error,) = [e for e in report["errors"] if e["code"] == "vorn_cg.source_residues_without_beads"]
    assert [r["resname"] for r in error["residues"]] == ["ZN"] and error["suggested_selection"] == "not resname ZN"
    request["source"]["selection"] = error["suggested_selection"]
    code, report = quor_py.cg_agent_validate(json.dumps(request))
    assert code == 0, report["errors"]
    (check,) = [c for c in report["checks"] if c["name"] == "target_selection_selects_atoms"]
    assert check["status"] == "ok" and check["selected_atoms"] == atoms - 1
    doc = ok(request)
    assert doc["summary"]["aa_atom_count"] == atoms - 1


@pytest.mark.parametrize("name, smiles", [
    ("polyalanine", "C[C@H](N)C(=O)" + "N[C@@H](C)C(=O)" * 15 + "O"),  # 163 atoms, 16 stereocentres
    ("polylactide", "C[C@H](O)C(=O)" + "O[C@@H](C)C(=O)" * 20 + "O"),  # 192 atoms, 21 stereocentres
    ("hexacontane", "C" * 60),  # 182 atoms: methylene hydrogens crowd when placed from the carbons alone
    # 156 atoms, 15 ring stereocentres: maltotriose glycoside of a C30 chain.
    ("glycoside", "OC[C@H]1O[C@H](O[C@H]2[C@H](O)[C@@H](O)[C@H](O[C@H]3[C@H](O)[C@@H](O)[C@H](O" + "C" * 30
                  + ")O[C@@H]3CO)O[C@@H]2CO)[C@H](O)[C@@H](O)[C@@H]1O"),
    # 157 atoms, 22 stereocentres: L-threonine 11-mer, as RDKit writes it.
    ("threonine", "C[C@@H](O)[C@H](N)C(=O)" + "N[C@H](C(=O)" * 10 + "O)" + "[C@@H](C)O)" * 9 + "[C@@H](C)O"),
])
def test_large_smiles_plan_keeps_stereocentres_and_clear_hydrogens(tmp_path, name, smiles):
    """Molecules past the whole-embedding size get a plan (RDKit embeds no such polypeptide,
    polyester or glycoside skeleton with its chiral constraints; a stereocentre left flat in the
    plane of its neighbours is moved across it): every stereocentre as the SMILES gives it, as
    RDKit reads it back from the plan's geometry, hydrogens at least about 1.5 Å apart and bonds of
    chemical length."""
    chem = pytest.importorskip("rdkit.Chem")
    doc = ok({"name": name, "smiles": smiles, "output": {"out_dir": str(tmp_path)}})
    assert not [w for w in doc.get("warnings", []) if w["code"] in ("vorn_cg.backmap_plan_unavailable",
                                                                    "vorn_cg.backmap_plan_crowded")]
    (template,) = json.loads((tmp_path / f"{name}_backmap_plan.json").read_text())["plan"]["templates"]
    mol = chem.AddHs(chem.MolFromSmiles(smiles))
    assert len(template["elements"]) == mol.GetNumAtoms() > 150
    xyz = np.array(template["reference_coords"])
    hydrogens = xyz[[a.GetIdx() for a in mol.GetAtoms() if a.GetSymbol() == "H"]]
    gaps = np.linalg.norm(hydrogens[:, None] - hydrogens[None], axis=-1) + 9.0 * np.eye(len(hydrogens))
    # Two ring hydrogens of the glycoside come as close as 1.41 Å: above the 1.4 Å below which
    # the run warns.
    assert gaps.min() > (1.4 if name == "glycoside" else 1.45), gaps.min()
    for bond in template["bonds"]:
        assert 0.9 < np.linalg.norm(xyz[bond["atom_i"]] - xyz[bond["atom_j"]]) < 1.7
    conformer = chem.Conformer(mol.GetNumAtoms())
    for i, p in enumerate(xyz):
        conformer.SetAtomPosition(i, p.tolist())
    rebuilt = chem.Mol(mol)
    rebuilt.RemoveAllConformers()
    rebuilt.AddConformer(conformer, assignId=True)
    chem.AssignStereochemistryFrom3D(rebuilt)
    given = chem.FindMolChiralCenters(mol, includeUnassigned=True, useLegacyImplementation=False)
    assert chem.FindMolChiralCenters(rebuilt, includeUnassigned=True, useLegacyImplementation=False) == given


@pytest.mark.parametrize("smiles, kept", [("CC(=O)[O-].[Na+]", "CC(=O)[O-]"), ("OCC.O", "OCC")])
def test_dot_separated_smiles_write_the_plan_of_the_part_kept(tmp_path, smiles, kept):
    """The mapping keeps the largest dot-separated part; the backmap plan holds that part's atoms
    (as RDKit lists them with its hydrogens) in a geometry whose bonds have chemical lengths."""
    chem = pytest.importorskip("rdkit.Chem")
    doc = ok({"name": "m", "smiles": smiles, "output": {"out_dir": str(tmp_path)}})
    assert "backmap_plan_json" in [a["kind"] for a in doc["artifacts"]]
    assert not [w for w in doc.get("warnings", []) if w["code"] == "vorn_cg.backmap_plan_unavailable"]
    plan = json.loads((tmp_path / "m_backmap_plan.json").read_text())
    (template,) = plan["plan"]["templates"]
    expected = [a.GetSymbol() for a in chem.AddHs(chem.MolFromSmiles(kept)).GetAtoms()]
    assert [e.capitalize() for e in template["elements"]] == expected
    xyz = np.array(template["reference_coords"])
    for bond in template["bonds"]:
        length = np.linalg.norm(xyz[bond["atom_i"]] - xyz[bond["atom_j"]])
        assert 0.9 < length < 1.6, (bond, length)


def test_bonded_terms_path_checked_by_the_run_as_by_validation(tmp_path):
    """reference_source.bonded_terms names a file that does not exist: validation refuses it, and
    a source run without a trajectory refuses it too, before anything is written. A file that
    exists but that such a run cannot use is named in a warning."""
    pdb = tmp_path / "AG.pdb"
    quor_py.pep_build(sequence="AG", output=str(pdb))
    out = tmp_path / "out"
    missing = tmp_path / "absent.itp"
    request = {"name": "pep", "source": {"kind": "structure", "coordinates": str(pdb)}, "output": {"out_dir": str(out)},
               "reference_source": {"bonded_terms": {"kind": "gromacs_itp", "path": str(missing), "molecule_type": "PEP"}}}
    code, report = quor_py.cg_agent_validate(json.dumps(request))
    assert code == 2 and [e["field"] for e in report["errors"]] == ["reference_source.bonded_terms.path"]
    code, doc = run(request)
    assert code == 1 and doc["error"]["message"].startswith(f"failed to read reference_source.bonded_terms.path '{missing}'")
    assert not out.exists()
    # A SMILES run too.
    smiles = {k: v for k, v in request.items() if k != "source"} | {"smiles": "CCO"}
    code, doc = run(smiles)
    assert code == 1 and doc["error"]["message"].startswith(f"failed to read reference_source.bonded_terms.path '{missing}'")
    assert not out.exists()

    missing.write_text("[ moleculetype ]\nPEP 1\n[ atoms ]\n1 P1 1 PEP B1 1 0\n2 P1 1 PEP B2 2 0\n"
                       "[ bonds ]\n1 2 1 0.35 5000\n")
    doc = ok(request)
    (unused,) = [w for w in doc["warnings"] if w["code"] == "vorn_cg.reference_terms_unused"]
    assert unused["path"] == str(missing)
