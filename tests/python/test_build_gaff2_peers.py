"""Polyethylene and PEG chains on real GAFF2 training topologies: antechamber types each RDKit
trimer with GAFF2 and AM1-BCC charges, parmchk2 fills in its parameters and tleap writes the
trimer's prmtop (residues HEA, REP, TAI). build_agent_run takes that prmtop as its training
topology; ParmEd and OpenMM read the result, OpenMM minimises it, and tleap's own `sequence` build
of the same chain from the same residues gives the same energy force by force."""

import json
import shutil
from pathlib import Path

import numpy as np
import pytest

import quor_py
import ambertool
from test_build_polymer_peers import assert_tacticity, centre_senses, tacticity_requests, write_bundle
from test_build_run import DATA, assert_openmm_minimises, pe_request

if ambertool.missing_reason():
    pytest.skip(ambertool.missing_reason(), allow_module_level=True)
parmed = pytest.importorskip("parmed")
app = pytest.importorskip("openmm.app")
mm = pytest.importorskip("openmm")
from openmm import unit  # noqa: E402

# Training trimer and, per residue, its head and tail atoms.
POLYMERS = {
    "polyethylene": ("polyethylene_trimer.pdb", {"HEA": (None, "C2"), "REP": ("C1", "C2"), "TAI": ("C1", None)}),
    "peg": ("peg_trimer.pdb", {"HEA": (None, "O1"), "REP": ("C1", "O1"), "TAI": ("C1", None)}),
}
UNITS = 12


def stretched(source, target, length=1.5):
    """The trimer with the first hydrogen of the head carbon C1 moved out to `length` Å: a training
    structure the assessment calls unreliable, so the run takes the bundle's training prmtop."""
    lines = source.read_text().splitlines()
    atoms = {(l[17:20], l[12:16].strip()): i for i, l in enumerate(lines) if l.startswith(("ATOM", "HETATM"))}
    xyz = lambda i: np.array([float(lines[i][c:c + 8]) for c in (30, 38, 46)])
    c, h = atoms[("HEA", "C1")], atoms[("HEA", "H1")]
    v = xyz(h) - xyz(c)
    new = xyz(c) + v / np.linalg.norm(v) * length
    lines[h] = lines[h][:30] + "".join(f"{x:8.3f}" for x in new) + lines[h][54:]
    target.write_text("\n".join(lines) + "\n")


@pytest.fixture(scope="module")
def training(tmp_path_factory):
    """Per polymer: the directory holding the GAFF2 residues, the tleap trimer prmtop and the
    stretched training PDB."""
    out = {}
    for polymer, (pdb, links) in POLYMERS.items():
        d = tmp_path_factory.mktemp(polymer)
        ambertool.gaff2_residues(DATA / pdb, d)
        ambertool.tleap_sequence(d, links, list(links), "trimer")
        stretched(DATA / pdb, d / "training.pdb")
        out[polymer] = d
    return out


def build(training, polymer, directory):
    d = training[polymer]
    for name in ("training.pdb", "trimer.prmtop"):
        shutil.copy(d / name, directory / name)
    links = POLYMERS[polymer][1]
    bundle = write_bundle(directory, "training.pdb", links["REP"][0], links["REP"][1],
                          source_topology_ref="trimer.prmtop")
    request = pe_request(bundle, UNITS, "extended", name=polymer)
    code, result = quor_py.build_agent_run(json.dumps(request))
    assert code == 0, result
    decision = result["summary"]["parameter_source_decision"]
    assert (decision["quality"], decision["parameter_source"]) == ("unreliable", "source_topology_ref"), decision
    assert decision["reasons"][-1] == "switched_to_source_topology_ref"
    return result


def energies(prmtop, positions):
    """OpenMM energy (kJ/mol) per force class of a prmtop, without cutoff or constraints."""
    system = app.AmberPrmtopFile(str(prmtop)).createSystem(nonbondedMethod=app.NoCutoff, constraints=None)
    for i, force in enumerate(system.getForces()):
        force.setForceGroup(i)
    context = mm.Context(system, mm.VerletIntegrator(0.001), mm.Platform.getPlatformByName("CPU"))
    context.setPositions(positions)
    return {type(f).__name__: context.getState(getEnergy=True, groups={i}).getPotentialEnergy()
            .value_in_unit(unit.kilojoule_per_mole) for i, f in enumerate(system.getForces())}


@pytest.mark.parametrize("polymer", sorted(POLYMERS))
def test_chain_on_gaff2_training_prmtop(training, tmp_path, monkeypatch, polymer):
    monkeypatch.chdir(tmp_path)
    result = build(training, polymer, tmp_path)
    art, summary = result["artifacts"], result["summary"]
    assert summary["handoff_level"] == "md_ready", summary["limitations"]
    ours = parmed.load_file(art["topology"], xyz=art["inpcrd"])
    trimer = parmed.load_file(str(training[polymer] / "trimer.prmtop"))
    template = ["HEA"] + ["REP"] * (UNITS - 2) + ["TAI"]
    # Residues carry the sequence tokens as names; each was built from the training residue of its template.
    assert [r.name for r in ours.residues] == ["H"] + ["A"] * (UNITS - 2) + ["T"]
    assert len(ours.bonds) == len(json.loads(Path(art["topology_graph"]).read_text())["bonds"])

    # Charges, types and Lennard-Jones parameters of each built residue are its training residue's,
    # junction atoms included: the transfer copies charges unchanged.
    reference = {(a.residue.name, a.name): (a.type, a.charge, a.rmin, a.epsilon) for a in trimer.atoms}
    for a in ours.atoms:
        assert (a.type, a.charge, a.rmin, a.epsilon) == pytest.approx(reference[(template[a.residue.idx], a.name)]), \
            (a.residue.idx, a.name)
    # Net charge: the training residue totals summed over the sequence, as the prmtop carries it.
    residue_charge = {r.name: sum(a.charge for a in r.atoms) for r in trimer.residues}
    manifest = json.loads(Path(art["charge_manifest"]).read_text())
    assert manifest["charge_derivation"] == "prmtop.atom_charges.sequence_template_map"
    assert manifest["net_charge_e"] == pytest.approx(sum(residue_charge[t] for t in template), abs=1e-4)
    assert sum(a.charge for a in ours.atoms) == pytest.approx(manifest["net_charge_e"], abs=1e-4)

    # Every bond, angle, torsion and improper typed as GAFF2 types it: tleap's `sequence` build of
    # the same chain from the same residues has the same energy per force on our coordinates.
    links = POLYMERS[polymer][1]
    leap_prmtop, _ = ambertool.tleap_sequence(training[polymer], links, template, f"chain{UNITS}")
    leap = parmed.load_file(str(leap_prmtop))
    index = {(a.residue.idx, a.name): a.idx for a in ours.atoms}
    order = [index[(a.residue.idx, a.name)] for a in leap.atoms]
    assert sorted(order) == list(range(len(ours.atoms)))
    for mine, theirs in ((ours.bonds, leap.bonds), (ours.angles, leap.angles)):
        assert len(mine) == len(theirs)
    xyz = ours.coordinates
    got = energies(art["topology"], xyz * unit.angstrom)
    want = energies(leap_prmtop, xyz[order] * unit.angstrom)
    assert set(got) == set(want)
    for name in want:
        assert got[name] == pytest.approx(want[name], rel=1e-4, abs=1e-3), (name, got, want)

    # A finite energy that OpenMM's minimiser lowers without breaking a bond.
    assert_openmm_minimises(art, ours.bonds)


# ---- tacticity of a GAFF2-typed poly(methyl acrylate) through every relaxation ----

PMA_LINKS = {"HEA": (None, "C2"), "REP": ("C1", "C2"), "TAI": ("C1", None)}


@pytest.fixture(scope="module")
def pma_training(tmp_path_factory):
    """The RDKit poly(methyl acrylate) trimer typed by antechamber (GAFF2, AM1-BCC), its tleap
    prmtop, and the stretched training PDB that sends the run to that prmtop."""
    d = tmp_path_factory.mktemp("pma")
    # Open Babel writes the trimer as mol2 with its bond orders (residue names without numbers).
    import subprocess
    obabel = shutil.which("obabel")
    if obabel is None:
        pytest.skip("Open Babel (obabel) not found")
    # The Open Babel Python package, once imported in this process, points these at its own
    # plug-ins, which the installed program cannot load.
    import os
    env = {k: v for k, v in os.environ.items() if k not in ("BABEL_LIBDIR", "BABEL_DATADIR")}
    subprocess.run([obabel, str(DATA / "poly_methyl_acrylate_trimer.pdb"), "-O", str(d / "pma.mol2")],
                   check=True, capture_output=True, env=env)
    text = (d / "pma.mol2").read_text()
    for name, number in (("HEA", 1), ("REP", 2), ("TAI", 3)):
        text = text.replace(f"{name}{number} ", f"{name}  ")
    (d / "pma.mol2").write_text(text)
    ambertool.gaff2_residues(d / "pma.mol2", d)
    ambertool.tleap_sequence(d, PMA_LINKS, list(PMA_LINKS), "trimer")
    stretched(DATA / "poly_methyl_acrylate_trimer.pdb", d / "training.pdb")
    return d


def test_gaff2_poly_methyl_acrylate_keeps_its_tacticity(pma_training, tmp_path, monkeypatch):
    """A 40-residue chain on the antechamber-typed training prmtop (the trimer handed to
    antechamber as Open Babel's mol2, which keeps the ester's double bonds): every backbone centre
    of the isotactic and syndiotactic chains, on the written coordinates, in random-walk and
    extended modes with each relaxation, keeps the sense the tacticity gives it, and the head
    residue's centre the training residue's."""
    monkeypatch.chdir(tmp_path)
    for name in ("training.pdb", "trimer.prmtop"):
        shutil.copy(pma_training / name, tmp_path / name)
    bundle = write_bundle(tmp_path, "training.pdb", "C1", "C2", source_topology_ref="trimer.prmtop")
    head = centre_senses(DATA / "poly_methyl_acrylate_trimer.pdb")[0]
    for name, stereo, request in tacticity_requests(bundle, 40, (4242, 5)):
        # Without the synthetic clean-up a crowded walk may keep a clash: salvaged, and said so,
        # but with every centre as asked all the same.
        request["realization"]["qc_policy"] = "salvage"
        code, result = quor_py.build_agent_run(json.dumps(request))
        assert code in (0, 3), (name, result.get("errors"))
        if code == 3:
            assert "W_SALVAGED_BUILD" in [w["code"] for w in result["warnings"]]
        assert result["summary"]["parameter_source_decision"]["parameter_source"] == "source_topology_ref"
        senses = centre_senses(result["artifacts"]["coordinates"])
        assert len(senses) == 39
        assert_tacticity(senses, stereo, head)
