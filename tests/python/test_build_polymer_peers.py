"""Polymers that build_agent_run makes from RDKit training trimers (PEG, polystyrene, nylon-6) and
from an alanine trimer typed by OpenMM's amber14 ff14SB: residue geometry measured by MDAnalysis,
the turn of the polystyrene side group under each tacticity, and the training-prmtop and
ForceField XML routes read by ParmEd and evaluated and minimised by OpenMM."""

import io
import itertools
import json
import shutil
import xml.etree.ElementTree as ET
from pathlib import Path

import numpy as np
import pytest

import quor_py
from test_build_run import DATA, assert_openmm_minimises, outputs, pe_request

mda = pytest.importorskip("MDAnalysis")

# Training trimer, head attach atom, tail attach atom.
TRIMERS = {
    "peg": ("peg_trimer.pdb", "C1", "O1"),
    "polystyrene": ("polystyrene_trimer.pdb", "C1", "C2"),
    "nylon6": ("nylon6_trimer.pdb", "N1", "C6"),
}
RELAX = {"mode": "graph_spring", "steps": 64, "step_scale": 0.25, "clash_scale": 0.9}


def write_bundle(directory, training, head, tail, templates=("HEA", "REP", "TAI"), **artifacts):
    """Head, repeat and tail units H, A, T over the trimer's three residues, joined tail to head."""
    junction = lambda atom: {"attach_atom": {"scope": "unit", "selector": f"name {atom}"}, "bond_order": 1,
                             "leaving_atoms": [], "anchor_atoms": []}
    bundle = quor_py.build_agent_example_bundle()
    bundle.update({
        "bundle_id": Path(training).stem,
        "artifacts": {"source_coordinates": Path(training).name, **artifacts},
        "junction_library": {"head": junction(head), "tail": junction(tail)},
        "unit_library": {"H": {"junctions": {"tail": "tail"}, "template_resname": templates[0]},
                         "A": {"junctions": {"head": "head", "tail": "tail"}, "template_resname": templates[1]},
                         "T": {"junctions": {"head": "head"}, "template_resname": templates[2]}},
        "motif_library": {},
    })
    bundle["capabilities"]["sequence_token_support"] = {
        "tokens": ["H", "A", "T"], "allowed_adjacencies": [["H", "A"], ["A", "A"], ["A", "T"]]}
    bundle["capabilities"]["charge_transfer_supported"] = False
    path = directory / f"{Path(training).stem}.bundle.json"
    path.write_text(json.dumps(bundle))
    return path.name


def run(bundle, units, mode, name, seed=7, relax=False, stereo="inherit"):
    request = pe_request(bundle, units, mode, seed=seed, name=name)
    request["target"]["stereochemistry"]["mode"] = stereo
    if relax:
        request["realization"]["relax"] = RELAX
        request["artifacts"]["raw_coordinates"] = f"out/{name}.raw.pdb"
    code, result = quor_py.build_agent_run(json.dumps(request))
    assert code == 0, result
    return result


def residue_geometry(universe):
    """Per residue: bond lengths and angles keyed by atom names, from MDAnalysis' guessed bonds."""
    out = []
    for res in universe.residues:
        atoms = res.atoms
        atoms.guess_bonds()
        geo = {}
        for b in atoms.bonds:
            if b[0].residue == b[1].residue == res:
                geo[tuple(sorted((b[0].name, b[1].name)))] = b.length()
        for a in atoms.angles:
            if all(x.residue == res for x in a):
                ends = sorted((a[0].name, a[2].name))
                geo[(ends[0], a[1].name, ends[1])] = a.angle()
        out.append((res.resname, geo))
    return out


def compare_geometry(training_pdb, built_pdb, bond_tol, angle_tol):
    """Largest deviation of every built residue's bonds (Å) and angles (degrees) from its training
    residue, the residues matched by template name."""
    reference = {name: geo for name, geo in residue_geometry(mda.Universe(str(training_pdb)))}
    worst_bond = worst_angle = 0.0
    for name, geo in residue_geometry(mda.Universe(str(built_pdb))):
        ref = reference[name]
        for key, value in geo.items():
            if key not in ref:
                continue
            if len(key) == 2:
                worst_bond = max(worst_bond, abs(value - ref[key]))
            else:
                worst_angle = max(worst_angle, abs(value - ref[key]))
    assert worst_bond <= bond_tol and worst_angle <= angle_tol, (worst_bond, worst_angle)


def inter_residue_lengths(result):
    graph = json.loads(Path(result["artifacts"]["topology_graph"]).read_text())
    xyz = mda.Universe(result["artifacts"]["coordinates"]).atoms.positions
    return np.array([np.linalg.norm(xyz[b["a"] - 1] - xyz[b["b"] - 1]) for b in graph["inter_residue_bonds"]])


def built(tmp_path, monkeypatch, polymer):
    monkeypatch.chdir(tmp_path)
    training, head, tail = TRIMERS[polymer]
    shutil.copy(DATA / training, tmp_path / training)
    bundle = write_bundle(tmp_path, training, head, tail)
    return training, run(bundle, 12, "extended", "ext"), run(bundle, 15, "random_walk", "walk", relax=True)


@pytest.mark.parametrize("polymer", sorted(TRIMERS))
def test_trimer_polymers_are_clean_and_minimizable(tmp_path, monkeypatch, polymer):
    _, extended, walk = built(tmp_path, monkeypatch, polymer)
    lengths = inter_residue_lengths(extended)
    assert len(lengths) == 11 and lengths.min() > 1.3 and lengths.max() < 1.7
    # After the clean-up stages and the relaxation: no non-bonded pair under 1.2 Å.
    summary = walk["summary"]
    assert summary["qc"]["severe_bond_violations"] == [] and summary["qc"]["severe_nonbonded_clash_count"] == 0
    assert summary["qc"]["min_nonbonded_distance_angstrom"] >= 1.2
    assert summary["handoff_level"] == "minimizable_synthetic", summary["limitations"]
    lengths = inter_residue_lengths(walk)
    assert len(lengths) == 14 and lengths.min() > 1.25 and lengths.max() < 1.7
    # The synthetic clean-up keeps bonded pairs out of its non-bonded sum: a few kcal/mol per atom,
    # not the millions that 1-2 and 1-3 pairs counted as clashes give.
    for result in (extended, walk):
        assert result["summary"]["solver_cleanup"]["final_energy_kcal_mol"] < 20 * result["summary"]["atom_count"]
    # Planarity restraints sit on trigonal centres only, never on a tetrahedral one.
    parmed = pytest.importorskip("parmed")
    structure = parmed.load_file(extended["artifacts"]["topology"])
    impropers = [d for d in structure.dihedrals if d.improper]
    for d in impropers:
        four = (d.atom1, d.atom2, d.atom3, d.atom4)
        centre = next(a for a in four if all(b in a.bond_partners for b in four if b is not a))
        assert len(centre.bond_partners) == 3, (polymer, centre.name)


# Each junction is laid as in the training structure, and each run of repeat residues is turned as
# one regular chain, so every trimer polymer keeps its residues.
@pytest.mark.parametrize("polymer", sorted(TRIMERS))
def test_clean_up_keeps_training_residue_geometry(tmp_path, monkeypatch, polymer):
    training, extended, walk = built(tmp_path, monkeypatch, polymer)
    compare_geometry(training, extended["artifacts"]["coordinates"], 0.05, 6.0)
    compare_geometry(training, walk["artifacts"]["coordinates"], 0.1, 12.0)


def side_directions(pdb):
    """Per repeat residue, the unit component of the backbone-to-ring vector (C2 -> C3) normal to
    the chain's end-to-end axis."""
    u = mda.Universe(str(pdb))
    axis = u.atoms.positions[-1] - u.atoms.positions[0]
    axis /= np.linalg.norm(axis)
    out = []
    for res in u.residues[1:-1]:
        v = res.atoms.select_atoms("name C3").positions[0] - res.atoms.select_atoms("name C2").positions[0]
        v -= v.dot(axis) * axis
        out.append(v / np.linalg.norm(v))
    return np.array(out)


def test_polystyrene_tacticity_through_the_run(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    training, head, tail = TRIMERS["polystyrene"]
    shutil.copy(DATA / training, tmp_path / training)
    bundle = write_bundle(tmp_path, training, head, tail)
    side = lambda stereo, seed: side_directions(
        run(bundle, 10, "extended", f"{stereo}{seed}", seed=seed, stereo=stereo)["artifacts"]["coordinates"])
    iso = side("isotactic", 1)
    # One side: each residue's side group beside its neighbour's. An extended chain is not exactly
    # straight (it twists gently about its axis), so the side groups turn slowly along it.
    assert (np.einsum("ij,ij->i", iso[1:], iso[:-1]) > 0.95).all() and (iso @ iso[0] > 0.9).all()
    syn = side("syndiotactic", 1)
    # Alternate sides. Each junction is laid as in the training structure, so the backbone zigzags
    # and the mirrored side groups lean off the plane of the chain: opposite, though not straight.
    assert (np.einsum("ij,ij->i", syn[1:], syn[:-1]) < -0.1).all()
    atactic = side("atactic", 5)
    assert np.allclose(atactic, side("atactic", 5))
    assert not np.allclose(atactic, side("atactic", 6), atol=0.1)


def centre_senses(pdb, head=True):
    """Per residue but the tail (and but the head, without `head`), in chain order, the sign of the
    signed volume of (C1, the next residue's atom bonded to C2, side carbon C3, the hydrogen)
    around C2, from the bonds the file carries: the backbone stereocentre of a vinyl polymer's
    repeat residue (polystyrene's C3 is its ring carbon), and the head residue's CH (its C1 the
    methyl cap)."""
    u = mda.Universe(str(pdb))
    senses = []
    for res in u.residues[0 if head else 1:-1]:
        c2 = res.atoms.select_atoms("name C2")[0]
        around = {a.name if a.resid == res.resid else "next": a for a in c2.bonded_atoms}
        hydrogen = next(a for name, a in around.items() if name.startswith("H"))
        prev, nxt, side = around["C1"].position, around["next"].position, around["C3"].position
        senses.append(int(np.sign(np.linalg.det([nxt - prev, side - prev, hydrogen.position - prev]))))
    return senses


@pytest.mark.parametrize("mode", ["extended", "random_walk"])
def test_polystyrene_stereocentres_follow_the_tacticity(tmp_path, monkeypatch, mode):
    """Each copy of a template keeps its handedness under a proper turn, so the run gives every
    backbone stereocentre its sense itself; the solver and the clean-up stages must keep it."""
    monkeypatch.chdir(tmp_path)
    training, head, tail = TRIMERS["polystyrene"]
    shutil.copy(DATA / training, tmp_path / training)
    bundle = write_bundle(tmp_path, training, head, tail)
    senses = lambda stereo, seed: centre_senses(
        run(bundle, 20, mode, f"{stereo}{seed}", seed=seed, stereo=stereo)["artifacts"]["coordinates"], head=False)
    for seed in (7, 8):
        iso = senses("isotactic", seed)
        assert len(iso) == 18 and len(set(iso)) == 1, iso
        syn = senses("syndiotactic", seed)
        assert all(a == -b for a, b in zip(syn, syn[1:])), syn
    atactic = senses("atactic", 7)
    assert 0 not in atactic and len(set(atactic)) == 2, atactic
    assert atactic == senses("atactic", 7)
    assert atactic != senses("atactic", 8)


VINYL = {"pma": "poly_methyl_acrylate_trimer.pdb", "pan": "polyacrylonitrile_trimer.pdb"}
ANGLE_TRIMERS = {"pma": VINYL["pma"], "pams": "poly_alpha_methylstyrene_trimer.pdb",
                 "pvac": "poly_vinyl_acetate_trimer.pdb"}
RELAX_MODES = {"none": None, "graph_spring": RELAX,
               "targeted_steric": {"mode": "targeted_steric", "steps": 64, "step_scale": 0.25, "clash_scale": 0.9}}


def tacticity_requests(bundle, units, seeds):
    """(name, stereo, request) for iso- and syndiotactic chains of `units` residues, in random-walk
    and extended modes with each relaxation, for each seed."""
    for mode in ("random_walk", "extended"):
        for relax_name, relax in RELAX_MODES.items():
            for stereo in ("isotactic", "syndiotactic"):
                for seed in seeds:
                    name = f"{mode}-{relax_name}-{stereo}-{seed}"
                    request = pe_request(bundle, units, mode, seed=seed, name=name)
                    request["target"]["stereochemistry"]["mode"] = stereo
                    if relax:
                        request["realization"]["relax"] = relax
                    yield name, stereo, request


def assert_tacticity(senses, stereo, head):
    """Repeat centres one sense (isotactic) or alternating (syndiotactic); the head residue's
    centre keeps the training residue's sense."""
    repeat = senses[1:]
    assert 0 not in senses, senses
    if stereo == "isotactic":
        assert len(set(repeat)) == 1, senses
    else:
        assert all(a == -b for a, b in zip(repeat, repeat[1:])), senses
    assert senses[0] == head, senses


@pytest.mark.parametrize("polymer", sorted(VINYL))
def test_vinyl_tacticity_holds_through_every_relaxation(tmp_path, monkeypatch, polymer):
    """Every backbone centre of iso- and syndiotactic chains, on the written coordinates, after the
    solver, the clean-up stages and each relaxation mode, over several seeds."""
    monkeypatch.chdir(tmp_path)
    training = VINYL[polymer]
    shutil.copy(DATA / training, tmp_path / training)
    bundle = write_bundle(tmp_path, training, "C1", "C2")
    head = centre_senses(tmp_path / training)[0]
    for name, stereo, request in tacticity_requests(bundle, 20, (4242, 11)):
        code, result = quor_py.build_agent_run(json.dumps(request))
        assert code == 0, (name, result)
        senses = centre_senses(result["artifacts"]["coordinates"])
        assert len(senses) == 19
        assert_tacticity(senses, stereo, head)


def rdkit_senses(pdb, resname="REP", centre="C2", side="C4", small="C3"):
    """Per `resname` residue in chain order, the sense of its backbone centre as RDKit perceives it
    from the 3D coordinates (and the bonds the file carries): +1 or -1 for the neighbour order
    (previous backbone atom, next residue's atom, larger side group, smaller side group)."""
    from rdkit import Chem
    mol = Chem.MolFromPDBFile(str(pdb), removeHs=False, sanitize=False, proximityBonding=False)
    mol.UpdatePropertyCache(strict=False)
    Chem.AssignStereochemistryFrom3D(mol)
    senses = []
    for atom in mol.GetAtoms():
        info = atom.GetPDBResidueInfo()
        if info.GetName().strip() != centre or info.GetResidueName() != resname:
            continue
        number = info.GetResidueNumber()
        around = {(n.GetPDBResidueInfo().GetName().strip() if n.GetPDBResidueInfo().GetResidueNumber() == number else "next"):
                  n.GetIdx() for n in atom.GetNeighbors()}
        wanted = [around["C1"], around["next"], around[side], around[small]]
        listed = [b.GetOtherAtomIdx(atom.GetIdx()) for b in atom.GetBonds()]
        order = [listed.index(i) for i in wanted]
        swaps = sum(1 for i in range(4) for j in range(i + 1, 4) if order[i] > order[j])
        tag = {Chem.ChiralType.CHI_TETRAHEDRAL_CCW: 1, Chem.ChiralType.CHI_TETRAHEDRAL_CW: -1}.get(atom.GetChiralTag(), 0)
        senses.append(tag * (-1) ** swaps)
    return senses


def test_quaternary_backbone_centres_take_the_tacticity(tmp_path, monkeypatch):
    """Poly(methyl methacrylate) from the RDKit trimer: the backbone carbon carries a methyl and the
    ester and no hydrogen, and still takes the asked tacticity in random-walk and extended modes with
    each relaxation, read by RDKit from the written coordinates."""
    pytest.importorskip("rdkit")
    monkeypatch.chdir(tmp_path)
    training = "poly_methyl_methacrylate_trimer.pdb"
    shutil.copy(DATA / training, tmp_path / training)
    bundle = write_bundle(tmp_path, training, "C1", "C2")
    for name, stereo, request in tacticity_requests(bundle, 20, (99, 5)):
        code, result = quor_py.build_agent_run(json.dumps(request))
        assert code == 0, (name, result)
        senses = rdkit_senses(result["artifacts"]["coordinates"])
        assert len(senses) == 18 and 0 not in senses, (name, senses)
        if stereo == "isotactic":
            assert len(set(senses)) == 1, (name, senses)
        else:
            assert all(a == -b for a, b in zip(senses, senses[1:])), (name, senses)


def test_centres_that_cannot_take_the_tacticity_are_named(tmp_path, monkeypatch):
    """Poly(cyclobutane-1,3-diyl): the backbone runs through each ring, so its CH centres cannot be
    inverted on their own. Asked for a tacticity, the run builds the chain and says so; inheriting
    the training sense, it has nothing to say."""
    monkeypatch.chdir(tmp_path)
    training = "polycyclobutane_trimer.pdb"
    shutil.copy(DATA / training, tmp_path / training)
    bundle = write_bundle(tmp_path, training, "C1", "C3")
    for stereo, expected in (("isotactic", 1), ("syndiotactic", 1), ("inherit", 0)):
        request = pe_request(bundle, 10, "random_walk", name=stereo)
        request["target"]["stereochemistry"]["mode"] = stereo
        code, result = quor_py.build_agent_run(json.dumps(request))
        assert code == 0, result.get("errors")
        said = [w for w in result["warnings"] if w["code"] == "W_TACTICITY_NOT_APPLIED"]
        assert len(said) == expected, result["warnings"]
        if said:
            assert said[0]["path"] == "/target/stereochemistry/mode"
            assert said[0]["message"].startswith(f"16 backbone stereocentre(s) cannot take the {stereo} tacticity")


def nitrile_angles(pdb):
    """Every C-C#N angle (degrees) of a polyacrylonitrile chain, from the bonds the file carries."""
    u = mda.Universe(str(pdb))
    out = []
    for n in u.select_atoms("element N"):
        (c,) = n.bonded_atoms
        (back,) = [a for a in c.bonded_atoms if a.index != n.index]
        a, b = back.position - c.position, n.position - c.position
        out.append(float(np.degrees(np.arccos(np.clip(a.dot(b) / np.linalg.norm(a) / np.linalg.norm(b), -1, 1)))))
    return out


def test_nitriles_are_typed_straight_on_the_synthetic_route(tmp_path, monkeypatch):
    """Polyacrylonitrile from the RDKit trimer: the synthetic topology types every nitrile carbon
    linear with a straight equilibrium angle, and no torsion turns about it (ParmEd reads the
    written prmtop)."""
    parmed = pytest.importorskip("parmed")
    monkeypatch.chdir(tmp_path)
    training = VINYL["pan"]
    shutil.copy(DATA / training, tmp_path / training)
    result = run(write_bundle(tmp_path, training, "C1", "C2"), 12, "random_walk", "pan", relax=True)
    structure = parmed.load_file(result["artifacts"]["topology"])
    nitrile = [a for a in structure.atoms if a.element == 6 and any(b.element == 7 for b in a.bond_partners)]
    assert len(nitrile) == 12 and {a.type for a in nitrile} == {"C_1"}
    straight = [t for t in structure.angles if t.atom2 in nitrile]
    assert len(straight) == 12 and all(t.type.theteq > 179.0 for t in straight)
    about = [d for d in structure.dihedrals if not d.improper and (d.atom2 in nitrile or d.atom3 in nitrile)]
    assert about and all(d.type.phi_k == 0.0 for d in about)


@pytest.mark.parametrize("mode, relax", [("extended", False), ("random_walk", True), ("random_walk", False)])
def test_nitriles_stay_straight_through_the_clean_up(tmp_path, monkeypatch, mode, relax):
    """Every C-C#N angle of the written chain is straight after the targeted-steric pushes, the
    minimiser and the straight-angle bend, and OpenMM's energy of those angle terms of the written
    prmtop at the written coordinates stays small."""
    app = pytest.importorskip("openmm.app")
    import openmm as mm
    from openmm import unit

    monkeypatch.chdir(tmp_path)
    training = VINYL["pan"]
    shutil.copy(DATA / training, tmp_path / training)
    result = run(write_bundle(tmp_path, training, "C1", "C2"), 12, mode, "pan", relax=relax)
    coordinates = result["artifacts"]["coordinates"]
    angles = nitrile_angles(coordinates)
    assert len(angles) == 12 and min(angles) > 177.0, angles
    assert result["summary"]["handoff_level"] == "minimizable_synthetic"

    prmtop = app.AmberPrmtopFile(result["artifacts"]["topology"])
    system = prmtop.createSystem(nonbondedMethod=app.NoCutoff)
    nitrile = {a.index for a in prmtop.topology.atoms() if a.element.symbol == "C" and
               any(b.element.symbol == "N" for pair in prmtop.topology.bonds() if a in pair for b in pair)}
    (angle_force,) = [f for f in system.getForces() if isinstance(f, mm.HarmonicAngleForce)]
    straight = mm.HarmonicAngleForce()
    for k in range(angle_force.getNumAngles()):
        i, j, l, theta0, kk = angle_force.getAngleParameters(k)
        if j in nitrile:
            straight.addAngle(i, j, l, theta0, kk)
    assert straight.getNumAngles() == 12
    probe = mm.System()
    for a in range(system.getNumParticles()):
        probe.addParticle(system.getParticleMass(a))
    probe.addForce(straight)
    context = mm.Context(probe, mm.VerletIntegrator(0.001), mm.Platform.getPlatformByName("Reference"))
    context.setPositions(mda.Universe(coordinates).atoms.positions * unit.angstrom)
    energy = context.getState(getEnergy=True).getPotentialEnergy().value_in_unit(unit.kilocalorie_per_mole)
    assert energy < 1.0, energy


def straight_angles(pdb):
    """The angle (degrees) at every carbon of a triple bond (nitrile or alkyne), from the bonds the
    file carries."""
    u = mda.Universe(str(pdb))
    out = []
    for c in u.select_atoms("element C"):
        ends = c.bonded_atoms
        if len(ends) != 2 or not any(len(b.bonded_atoms) <= 2 and b.element in ("C", "N") for b in ends):
            continue
        a, b = ends[0].position - c.position, ends[1].position - c.position
        out.append(float(np.degrees(np.arccos(np.clip(a.dot(b) / np.linalg.norm(a) / np.linalg.norm(b), -1, 1)))))
    return out


@pytest.mark.parametrize("training, count", [("polyacrylonitrile_trimer.pdb", 30),
                                             ("poly_vinylacetylene_trimer.pdb", 60)])
def test_straight_groups_come_out_straight_in_every_mode(tmp_path, monkeypatch, training, count):
    """C-C#N of polyacrylonitrile and C-C#C and C#C-H of poly(vinylacetylene), 30 residues, in
    random-walk and extended modes with each relaxation and several seeds: within a degree of 180."""
    monkeypatch.chdir(tmp_path)
    shutil.copy(DATA / training, tmp_path / training)
    bundle = write_bundle(tmp_path, training, "C1", "C2")
    for mode in ("random_walk", "extended"):
        for relax_name, relax in RELAX_MODES.items():
            for seed in (3, 21):
                name = f"{mode}-{relax_name}-{seed}"
                request = pe_request(bundle, 30, mode, seed=seed, name=name)
                if relax:
                    request["realization"]["relax"] = relax
                code, result = quor_py.build_agent_run(json.dumps(request))
                assert code == 0, (name, result.get("errors"))
                angles = straight_angles(result["artifacts"]["coordinates"])
                assert len(angles) == count and min(angles) > 179.0, (name, min(angles))


def openmm_energy(art):
    """OpenMM's energy (kJ/mol, CPU, no cutoff) of the written prmtop at the written inpcrd."""
    app = pytest.importorskip("openmm.app")
    import openmm as mm
    from openmm import unit
    system = app.AmberPrmtopFile(art["topology"]).createSystem(nonbondedMethod=app.NoCutoff, constraints=None)
    context = mm.Context(system, mm.VerletIntegrator(0.001), mm.Platform.getPlatformByName("CPU"))
    context.setPositions(app.AmberInpcrdFile(art["inpcrd"]).positions)
    return context.getState(getEnergy=True).getPotentialEnergy().value_in_unit(unit.kilojoule_per_mole)


@pytest.mark.parametrize("polymer, mode, stereo, seed", [
    ("pma", "random_walk", "isotactic", 7), ("pma", "random_walk", "syndiotactic", 11), ("pma", "extended", "isotactic", 7),
    # Bulky quaternary centres (poly(alpha-methylstyrene)) and an ester oxygen on the backbone
    # carbon (poly(vinyl acetate)): chains the clean-up's pushes tangle, which the minimiser must
    # bring back to their angles.
    ("pams", "random_walk", "syndiotactic", 13), ("pams", "extended", "isotactic", 7),
    ("pvac", "random_walk", "isotactic", 13), ("pvac", "random_walk", "syndiotactic", 13)])
def test_written_chain_keeps_its_angles_near_their_equilibrium(tmp_path, monkeypatch, polymer, mode, stereo, seed):
    """A 40-residue vinyl polymer with the graph-spring relaxation: every angle of the written chain
    lies within 25 degrees of its equilibrium value in the written prmtop (ParmEd), the backbone
    centres of poly(methyl acrylate) have their senses, and OpenMM finds a modest energy there."""
    parmed = pytest.importorskip("parmed")
    monkeypatch.chdir(tmp_path)
    training = ANGLE_TRIMERS[polymer]
    shutil.copy(DATA / training, tmp_path / training)
    request = pe_request(write_bundle(tmp_path, training, "C1", "C2"), 40, mode, seed=seed, name=polymer)
    request["target"]["stereochemistry"]["mode"] = stereo
    request["realization"]["relax"] = RELAX
    code, result = quor_py.build_agent_run(json.dumps(request))
    assert code == 0, result.get("errors")
    art = result["artifacts"]
    structure = parmed.load_file(art["topology"], xyz=art["inpcrd"])
    xyz = structure.coordinates
    worst = 0.0
    for angle in structure.angles:
        u = xyz[angle.atom1.idx] - xyz[angle.atom2.idx]
        v = xyz[angle.atom3.idx] - xyz[angle.atom2.idx]
        theta = np.degrees(np.arccos(np.clip(u.dot(v) / np.linalg.norm(u) / np.linalg.norm(v), -1, 1)))
        worst = max(worst, abs(theta - angle.type.theteq))
    assert worst < 25.0, worst
    if polymer == "pma":
        senses = centre_senses(art["coordinates"], head=False)
        assert len(senses) == 38
        assert len(set(senses)) == 1 if stereo == "isotactic" else all(a == -b for a, b in zip(senses, senses[1:]))
    energy = openmm_energy(art)
    assert energy < 25 * len(structure.atoms), energy


def ring_angles(pdb, names):
    """Per (residue name, end, centre, end): the angles (degrees) inside the ring of atoms `names`
    of every residue, from the bonds the file carries."""
    u = mda.Universe(str(pdb))
    out = {}
    for b in u.atoms:
        around = [a for a in b.bonded_atoms if a.resid == b.resid and a.name in names] if b.name in names else []
        for k, a in enumerate(around):
            for c in around[k + 1:]:
                u1, u2 = a.position - b.position, c.position - b.position
                angle = np.degrees(np.arccos(np.clip(u1 @ u2 / np.linalg.norm(u1) / np.linalg.norm(u2), -1, 1)))
                ends = sorted((a.name, c.name))
                out.setdefault((b.resname, ends[0], b.name, ends[1]), []).append(float(angle))
    return out


PYRIDINE_RING = {"C3", "C4", "C5", "N1", "C6", "C7"}


@pytest.mark.parametrize("mode, relax", [("extended", "none"), ("random_walk", "graph_spring"),
                                         ("random_walk", "targeted_steric")])
def test_aromatic_ring_nitrogen_keeps_its_ring_angles(tmp_path, monkeypatch, mode, relax):
    """Poly(4-vinylpyridine) from the RDKit trimer: the ring nitrogen has two bonds of 1.34 Å, yet
    it is no straight group. The written prmtop (ParmEd) types it trigonal with a bent equilibrium
    angle, every angle of every ring stays within 10 degrees of the training residue's, and
    OpenMM finds a modest energy at the written coordinates."""
    parmed = pytest.importorskip("parmed")
    monkeypatch.chdir(tmp_path)
    training = "poly_4_vinylpyridine_trimer.pdb"
    shutil.copy(DATA / training, tmp_path / training)
    request = pe_request(write_bundle(tmp_path, training, "C1", "C2"), 20, mode, seed=5, name="p4vp")
    if RELAX_MODES[relax]:
        request["realization"]["relax"] = RELAX_MODES[relax]
    code, result = quor_py.build_agent_run(json.dumps(request))
    assert code == 0, result.get("errors")
    art = result["artifacts"]
    assert result["summary"]["handoff_level"] == "minimizable_synthetic", result["summary"]["limitations"]

    structure = parmed.load_file(art["topology"], xyz=art["inpcrd"])
    nitrogens = [a for a in structure.atoms if a.element == 7]
    assert len(nitrogens) == 20 and {a.type for a in nitrogens} == {"N_2"}
    assert all(t.type.theteq < 130.0 for t in structure.angles if t.atom2 in nitrogens)

    reference = {k: np.mean(v) for k, v in ring_angles(DATA / training, PYRIDINE_RING).items()}
    built = ring_angles(art["coordinates"], PYRIDINE_RING)
    assert sum(len(v) for v in built.values()) == 20 * 6
    worst = max(abs(x - reference[key]) for key, values in built.items() for x in values)
    assert worst < 10.0, worst

    energy = openmm_energy(art)
    assert energy < 25 * len(structure.atoms), energy


def test_quaternary_centre_with_groups_of_one_formula_takes_the_tacticity(tmp_path, monkeypatch):
    """Poly(1-methyl itaconate): the backbone carbon carries the methyl ester and the carboxymethyl
    group, both C2H3O2 but bonded differently, so it is a stereocentre. Iso-, syndio- and atactic
    chains in extended and relaxed random-walk modes, read by RDKit from the written coordinates."""
    pytest.importorskip("rdkit")
    monkeypatch.chdir(tmp_path)
    training = "poly_methyl_itaconate_trimer.pdb"
    shutil.copy(DATA / training, tmp_path / training)
    bundle = write_bundle(tmp_path, training, "C1", "C2")
    for mode, relax in (("extended", None), ("random_walk", RELAX)):
        for stereo in ("isotactic", "syndiotactic", "atactic"):
            name = f"{mode}-{stereo}"
            request = pe_request(bundle, 16, mode, seed=3, name=name)
            request["target"]["stereochemistry"]["mode"] = stereo
            if relax:
                request["realization"]["relax"] = relax
            code, result = quor_py.build_agent_run(json.dumps(request))
            assert code == 0, (name, result.get("errors"))
            # C2's side groups: the ester carbon C3 and the methylene C5.
            senses = rdkit_senses(result["artifacts"]["coordinates"], side="C3", small="C5")
            assert len(senses) == 14 and 0 not in senses, (name, senses)
            if stereo == "isotactic":
                assert len(set(senses)) == 1, (name, senses)
            elif stereo == "syndiotactic":
                assert all(a == -b for a, b in zip(senses, senses[1:])), (name, senses)
            else:
                assert len(set(senses)) == 2, (name, senses)


def bonds_through_rings(pdb):
    """(bond, ring) pairs of the written file where the bond crosses the ring's mean plane inside
    its outline, over the rings of up to eight atoms of the file's bond graph (networkx)."""
    nx = pytest.importorskip("networkx")
    u = mda.Universe(str(pdb))
    graph = nx.Graph((int(i), int(j)) for i, j in u.bonds.indices)
    x = u.atoms.positions.astype(float)
    hits = []
    for ring in (c for c in nx.minimum_cycle_basis(graph) if len(c) <= 8):
        cycle = [ring[0]]
        while len(cycle) < len(ring):
            cycle.append(next(n for n in graph.neighbors(cycle[-1]) if n in ring and n not in cycle))
        p = x[cycle]
        centre = p.mean(axis=0)
        normal = sum(np.cross(p[k] - centre, p[(k + 1) % len(p)] - centre) for k in range(len(p)))
        normal /= np.linalg.norm(normal)
        for a, b in graph.edges():
            if a in ring or b in ring:
                continue
            sa, sb = (x[a] - centre) @ normal, (x[b] - centre) @ normal
            if sa * sb >= 0:
                continue
            point = x[a] + (x[b] - x[a]) * sa / (sa - sb)
            turn = sum(np.arctan2(np.cross(p[k] - point, p[(k + 1) % len(p)] - point) @ normal,
                                  (p[k] - point) @ (p[(k + 1) % len(p)] - point)) for k in range(len(p)))
            if abs(turn) > np.pi:
                hits.append(((a, b), tuple(cycle)))
    return hits


def end_to_end(pdb):
    """Distance (Å) between the heavy-atom centres of the first and last residue."""
    u = mda.Universe(str(pdb))
    heavy = [r.atoms.select_atoms("not element H").center_of_geometry() for r in (u.residues[0], u.residues[-1])]
    return float(np.linalg.norm(heavy[1] - heavy[0]))


def copolymer_bundle(directory):
    """Styrene (S) and methyl methacrylate (M) repeat units over the RDKit tetramer HEA, STY, MMA,
    TAI, joined tail carbon C2 to head carbon C1."""
    training = "styrene_mma_tetramer.pdb"
    shutil.copy(DATA / training, directory / training)
    path = directory / write_bundle(directory, training, "C1", "C2")
    bundle = json.loads(path.read_text())
    repeat = bundle["unit_library"].pop("A")
    bundle["unit_library"].update(S=dict(repeat, template_resname="STY"), M=dict(repeat, template_resname="MMA"))
    bundle["capabilities"]["sequence_token_support"] = {
        "tokens": ["H", "S", "M", "T"], "allowed_adjacencies": [[a, b] for a in "HSM" for b in "SMT" if (a, b) != ("H", "T")]}
    bundle["training_context"]["training_oligomer_n"] = 4
    path.write_text(json.dumps(bundle))
    return path.name


def test_extended_copolymer_stays_extended_and_unthreaded(tmp_path, monkeypatch):
    """A 20-residue styrene / methyl methacrylate chain in extended mode reaches as far as its two
    homopolymers do, whatever the order of its residues, and in every mode no bond of the written
    chain passes through a phenyl ring (checked by networkx rings and plane crossings)."""
    monkeypatch.chdir(tmp_path)
    bundle = copolymer_bundle(tmp_path)

    def build(sequence, mode="extended", seed=7, relax=None):
        request = pe_request(bundle, 3, mode, seed=seed, name=f"{mode}-{sequence}-{seed}")
        request["target"]["sequence"] = ["H", *sequence, "T"]
        if relax:
            request["realization"]["relax"] = relax
        code, result = quor_py.build_agent_run(json.dumps(request))
        assert code == 0, result.get("errors")
        return result

    homopolymers = [end_to_end(build(unit * 18)["artifacts"]["coordinates"]) for unit in "SM"]
    for sequence in ("SM" * 9, "SSMSMMSSSMSMMMSMSS", "S" * 9 + "M" * 9):
        result = build(sequence)
        coordinates = result["artifacts"]["coordinates"]
        assert end_to_end(coordinates) > 0.75 * min(homopolymers), (sequence, end_to_end(coordinates), homopolymers)
        assert bonds_through_rings(coordinates) == [], sequence
        assert result["summary"]["handoff_level"] == "minimizable_synthetic", result["summary"]["limitations"]
    for seed in (7, 11):
        result = build("SM" * 9, "random_walk", seed, RELAX)
        assert bonds_through_rings(result["artifacts"]["coordinates"]) == [], seed


SCALARS = {"head_charge_e": -0.5, "repeat_charge_e": -1.0, "tail_charge_e": -0.5}


@pytest.mark.parametrize("manifest, sequence, per_residue, unused", [
    (SCALARS, "SMMSMS", [-0.5] + [-1.0] * 6 + [-0.5], None),
    (SCALARS, "MMMMMM", [-0.5] + [-1.0] * 6 + [-0.5], None),
    ({"head_charge_e": -0.5, "repeat_charge_e": -1.0}, "SMMSMS", [0.0] * 8, "head_charge_e and repeat_charge_e are"),
    ({**SCALARS, "atom_charges": []}, "SSSSSS", [0.0] * 8, "head_charge_e, repeat_charge_e and tail_charge_e are"),
], ids=["copolymer", "homopolymer", "tail-missing", "beside-atom-charges"])
def test_copolymer_residue_charges_from_a_four_residue_training_file(tmp_path, monkeypatch, manifest, sequence,
                                                                      per_residue, unused):
    """Head, repeat and tail charges over the tetramer HEA, STY, MMA, TAI: every residue between the
    caps takes the repeat charge, whichever repeat unit it is made from, in the prmtop (ParmEd) and
    the charge manifest; scalars that are not used are named, by validation and by the run alike."""
    parmed = pytest.importorskip("parmed")
    monkeypatch.chdir(tmp_path)
    bundle_name = copolymer_bundle(tmp_path)
    (tmp_path / "charges.json").write_text(json.dumps({"schema_version": "vorn-build.charge-manifest.v1", **manifest}))
    bundle = json.loads((tmp_path / bundle_name).read_text())
    bundle["artifacts"]["source_charge_manifest"] = "charges.json"
    (tmp_path / bundle_name).write_text(json.dumps(bundle))
    request = pe_request(bundle_name, 3, name="charged")
    request["target"]["sequence"] = ["H", *sequence, "T"]
    code, validated = quor_py.build_agent_validate(json.dumps(request))
    assert code == 0, validated
    code, result = quor_py.build_agent_run(json.dumps(request))
    assert code == 0, result
    top = parmed.load_file(result["artifacts"]["topology"])
    assert [sum(a.charge for a in r.atoms) for r in top.residues] == pytest.approx(per_residue, abs=1e-4)
    net = json.loads(Path(result["artifacts"]["charge_manifest"]).read_text())["net_charge_e"]
    for doc in (validated, result):
        found = [w["message"] for w in doc.get("warnings", []) if w["code"] == "W_CHARGE_SCALARS_UNUSED"]
        if unused is None:
            assert found == [] and net == pytest.approx(sum(per_residue), abs=1e-4)
        else:
            assert len(found) == 1 and f"the charge manifest's {unused} not used" in found[0], found
            assert net is None


def test_extended_three_arm_star_has_no_collapsed_pair(tmp_path, monkeypatch):
    """Three-arm stars of polyethylene, poly(methyl methacrylate) and poly(vinyl acetate) in
    extended mode with no relaxation: a core repeat residue carries a third junction on its head
    carbon in place of a hydrogen, so two arms start on one carbon; no two atoms of the written
    structure (bonded or not) lie closer than 0.8 Å, hydrogens of one carbon included (6-residue
    poly(vinyl acetate) arms are the case where the clean-up could not part two arms started on
    one point and left such hydrogens on top of each other)."""
    from MDAnalysis.lib.distances import self_capped_distance
    monkeypatch.chdir(tmp_path)
    arms = {"polyethylene_trimer.pdb": (2, 4), "poly_methyl_methacrylate_trimer.pdb": (2, 4),
            "poly_vinyl_acetate_trimer.pdb": (6,)}
    for training, arm_lengths in arms.items():
        shutil.copy(DATA / training, tmp_path / training)
        path = tmp_path / write_bundle(tmp_path, training, "C1", "C2")
        bundle = json.loads(path.read_text())
        bundle["junction_library"]["branch"] = {
            "attach_atom": {"scope": "unit", "selector": "name C1"}, "bond_order": 1,
            "leaving_atoms": [{"scope": "unit", "selector": "name H1"}], "anchor_atoms": []}
        bundle["unit_library"]["C"] = {"junctions": {"head": "head", "tail": "tail", "branch": "branch"},
                                       "template_resname": "REP"}
        bundle["capabilities"]["sequence_token_support"] = {
            "tokens": ["H", "A", "C", "T"], "allowed_adjacencies": [[a, b] for a in "HAC" for b in "ACT"]}
        path.write_text(json.dumps(bundle))
        for arm in arm_lengths:
            request = quor_py.build_agent_example("star", path.name)
            request["target"].update(core_token="C", core_junctions=["head", "tail", "branch"], arm_sequence=["A"],
                                     arm_repeat_count=arm, termini={"head": "H", "tail": "T"})
            request["realization"] = {"conformation_mode": "extended", "seed": 7, "qc_policy": "strict"}
            request["artifacts"] = outputs(f"star-{training[:4]}-{arm}")
            request.pop("conformer_policy", None)
            code, result = quor_py.build_agent_run(json.dumps(request))
            assert code == 0, result.get("errors")
            assert result["summary"]["qc"]["inter_residue_bond_count"] == 3 * (arm + 1)
            u = mda.Universe(result["artifacts"]["coordinates"])
            _, distances = self_capped_distance(u.atoms.positions, 0.8)
            assert len(distances) == 0, (training, arm, sorted(distances)[:5])


# ---- polyalanine on amber14 ff14SB: the training-prmtop and ForceField XML routes ----


@pytest.fixture(scope="module")
def alanine(tmp_path_factory):
    """An alanine trimer (NALA, ALA, CALA) from RDKit, protonated and minimised by OpenMM with
    ff14SB; its prmtop exported by ParmEd, once with the atom types ParmEd infers from the
    Lennard-Jones parameters (amine and amide N share one, CA and CB another) and once with
    ff14SB's own atom classes as types, as tleap writes them; and, as the training coordinates,
    the same trimer with one N-H bond of the head stretched to 1.45 Å, which makes the training
    source unreliable so that the run takes the reference the bundle names."""
    parmed = pytest.importorskip("parmed")
    app = pytest.importorskip("openmm.app")
    import openmm as mm
    from openmm import unit
    from rdkit import Chem
    from rdkit.Chem import AllChem

    d = tmp_path_factory.mktemp("alanine")
    mol = Chem.AddHs(Chem.MolFromSequence("AAA"))
    AllChem.EmbedMolecule(mol, randomSeed=7)
    AllChem.UFFOptimizeMolecule(mol, maxIters=2000)
    pdb = app.PDBFile(io.StringIO(Chem.MolToPDBBlock(Chem.RemoveHs(mol))))
    ff = app.ForceField("amber14/protein.ff14SB.xml")
    modeller = app.Modeller(pdb.topology, pdb.positions)
    modeller.addHydrogens(ff)
    system = ff.createSystem(modeller.topology, nonbondedMethod=app.NoCutoff)
    context = mm.Context(system, mm.VerletIntegrator(0.001), mm.Platform.getPlatformByName("CPU"))
    context.setPositions(modeller.positions)
    mm.LocalEnergyMinimizer.minimize(context, 1.0, 2000)
    xyz = context.getState(getPositions=True).getPositions(asNumpy=True).value_in_unit(unit.angstrom)
    top = modeller.topology
    for res, name in zip(top.residues(), ("NALA", "ALA", "CALA")):
        res.name = name
    atoms = list(top.atoms())
    assert [a.name for a in atoms[:4]] == ["N", "H", "H2", "H3"]
    atoms[1].name = "H1"  # the name ff14SB's NALA gives it
    structure = parmed.openmm.load_topology(top, system, xyz * unit.angstrom)
    structure.save(str(d / "ala3.prmtop"), overwrite=True)
    shutil.copy(Path(app.__file__).parent / "data" / "amber14" / "protein.ff14SB.xml", d / "ff14SB.xml")
    xml = ET.parse(d / "ff14SB.xml").getroot()
    classes = {t.get("name"): t.get("class") for t in xml.find("AtomTypes")}
    residues = {r.get("name"): {a.get("name"): classes[a.get("type")] for a in r.findall("Atom")}
                for r in xml.find("Residues")}
    typed = parmed.load_file(str(d / "ala3.prmtop"))
    for a in typed.atoms:
        a.type = residues[a.residue.name][a.name]
    typed.save(str(d / "ala3_ff14sb.prmtop"), overwrite=True)
    v = xyz[1] - xyz[0]
    xyz[1] = xyz[0] + v / np.linalg.norm(v) * 1.45
    with open(d / "ala3.cif", "w") as f:
        app.PDBxFile.writeFile(top, xyz * unit.angstrom, f)
    return d, structure


def build_polyalanine(alanine, directory, route, units=10, source="ala3.prmtop"):
    d, _ = alanine
    for name in ("ala3.cif", source, "ff14SB.xml"):
        shutil.copy(d / name, directory / name)
    ref = {"forcefield_ref": {"forcefield_ref": "ff14SB.xml"},
           "source_topology_ref": {"source_topology_ref": source}}[route]
    bundle = write_bundle(directory, "ala3.cif", "N", "C", ("NALA", "ALA", "CALA"), **ref)
    result = run(bundle, units, "extended", "ala")
    decision = result["summary"]["parameter_source_decision"]
    assert decision["quality"] == "unreliable" and decision["parameter_source"] == route
    return result


UA_POLYETHYLENE_XML = """<ForceField>
 <AtomTypes>
  <Type name="UA_CH3" class="CH3" element="C" mass="15.035"/>
  <Type name="UA_CH2" class="CH2" element="C" mass="14.027"/>
 </AtomTypes>
 <Residues>
  <Residue name="HEA"><Atom name="C1" type="UA_CH3"/><Atom name="C2" type="UA_CH2"/>
   <Bond atomName1="C1" atomName2="C2"/><ExternalBond atomName="C2"/></Residue>
  <Residue name="REP"><Atom name="C1" type="UA_CH2"/><Atom name="C2" type="UA_CH2"/>
   <Bond atomName1="C1" atomName2="C2"/><ExternalBond atomName="C1"/><ExternalBond atomName="C2"/></Residue>
  <Residue name="TAI"><Atom name="C1" type="UA_CH2"/><Atom name="C2" type="UA_CH3"/>
   <Bond atomName1="C1" atomName2="C2"/><ExternalBond atomName="C1"/></Residue>
 </Residues>
 <HarmonicBondForce>
  <Bond class1="CH3" class2="CH2" length="0.154" k="200000"/>
  <Bond class1="CH2" class2="CH2" length="0.154" k="200000"/>
 </HarmonicBondForce>
 <HarmonicAngleForce>
  <Angle class1="CH3" class2="CH2" class3="CH2" angle="1.98968" k="519.6"/>
  <Angle class1="CH2" class2="CH2" class3="CH2" angle="1.98968" k="519.6"/>
 </HarmonicAngleForce>
 <PeriodicTorsionForce>
  <Proper class1="" class2="CH2" class3="CH2" class4="" periodicity1="1" phase1="0.0" k1="2.952"
          periodicity2="2" phase2="3.14159265" k2="-0.567" periodicity3="3" phase3="0.0" k3="6.579"/>
 </PeriodicTorsionForce>
 <NonbondedForce coulomb14scale="0.5" lj14scale="0.5">
  <Atom type="UA_CH3" charge="0.0" sigma="0.375" epsilon="0.8148"/>
  <Atom type="UA_CH2" charge="0.0" sigma="0.395" epsilon="0.3825"/>
 </NonbondedForce>
</ForceField>
"""


def united_atom_polyethylene(directory):
    """The polyethylene trimer's carbons alone (CH3 and CH2 united atoms, TraPPE-like types with
    zero charges), the head's C1-C2 bond stretched to 2.0 Å so that the run takes the force field."""
    lines = [l for l in (DATA / "polyethylene_trimer.pdb").read_text().splitlines()
             if l.startswith(("ATOM", "HETATM")) and l[76:78].strip() == "C"]
    xyz = np.array([[float(l[c:c + 8]) for c in (30, 38, 46)] for l in lines])
    v = xyz[0] - xyz[1]
    xyz[0] = xyz[1] + v / np.linalg.norm(v) * 2.0
    out = [f"{l[:6]}{i + 1:5d}{l[11:30]}" + "".join(f"{x:8.3f}" for x in xyz[i]) + l[54:] for i, l in enumerate(lines)]
    out += [f"CONECT{i:5d}{i + 1:5d}" for i in range(1, len(lines))]
    (directory / "ua_pe3.pdb").write_text("\n".join(out) + "\nEND\n")
    (directory / "ua_pe.xml").write_text(UA_POLYETHYLENE_XML)
    return write_bundle(directory, "ua_pe3.pdb", "C1", "C2", forcefield_ref="ua_pe.xml")


def test_zero_charge_force_field_keeps_its_charges(tmp_path, monkeypatch):
    """A force field whose charges are all 0 (united-atom polyethylene) is a charge model, not a
    placeholder: the hand-off stays "forcefield_backed" with a net charge of 0.0, and OpenMM reads
    the written topology."""
    parmed = pytest.importorskip("parmed")
    monkeypatch.chdir(tmp_path)
    result = run(united_atom_polyethylene(tmp_path), 12, "extended", "uape")
    summary, art = result["summary"], result["artifacts"]
    assert summary["parameter_source_decision"]["parameter_source"] == "forcefield_ref"
    assert summary["handoff_level"] == "forcefield_backed", summary["limitations"]
    assert "charge_unavailable" not in summary["limitations"]
    manifest = json.loads(Path(art["charge_manifest"]).read_text())
    assert manifest["net_charge_e"] == 0.0 and manifest["charge_derivation"] == "forcefield_ref.atom_charges"
    structure = parmed.load_file(art["topology"], xyz=art["inpcrd"])
    assert len(structure.atoms) == 24 and all(a.charge == 0.0 for a in structure.atoms)
    # OpenMM reads the written topology and finds a finite energy without any Coulomb term.
    app = pytest.importorskip("openmm.app")
    import openmm as mm
    from openmm import unit
    system = app.AmberPrmtopFile(art["topology"]).createSystem(nonbondedMethod=app.NoCutoff, constraints=None)
    nonbonded = next(f for f in system.getForces() if isinstance(f, mm.NonbondedForce))
    assert all(nonbonded.getParticleParameters(i)[0].value_in_unit(unit.elementary_charge) == 0.0
               for i in range(system.getNumParticles()))
    context = mm.Context(system, mm.VerletIntegrator(0.001), mm.Platform.getPlatformByName("CPU"))
    context.setPositions(app.AmberInpcrdFile(art["inpcrd"]).positions)
    assert np.isfinite(context.getState(getEnergy=True).getPotentialEnergy().value_in_unit(unit.kilojoule_per_mole))


def force_energies(system, positions, impropers_apart=None):
    """Energy per force class (kJ/mol); with the bonded pairs given, the periodic torsions whose
    atoms are not a bonded chain are reported on their own as "impropers"."""
    import openmm as mm
    from openmm import unit

    if impropers_apart is not None:
        for force in list(system.getForces()):
            if isinstance(force, mm.PeriodicTorsionForce):
                improper = mm.PeriodicTorsionForce()
                for i in range(force.getNumTorsions()):
                    a, b, c, d, n, phase, k = force.getTorsionParameters(i)
                    if not {(a, b), (b, c), (c, d)} <= impropers_apart:
                        improper.addTorsion(a, b, c, d, n, phase, k)
                        force.setTorsionParameters(i, a, b, c, d, n, phase, 0.0)
                system.addForce(improper)
    names = []
    for i, force in enumerate(system.getForces()):
        force.setForceGroup(i)
        name = type(force).__name__
        names.append("impropers" if name == "PeriodicTorsionForce" and name in names else name)
    context = mm.Context(system, mm.VerletIntegrator(0.001), mm.Platform.getPlatformByName("CPU"))
    context.setPositions(positions)
    return {name: context.getState(getEnergy=True, groups={i}).getPotentialEnergy().value_in_unit(unit.kilojoule_per_mole)
            for i, name in enumerate(names)}


@pytest.mark.parametrize("route, source", [("forcefield_ref", "ala3.prmtop"),
                                           ("source_topology_ref", "ala3_ff14sb.prmtop")])
def test_route_energies_equal_openmm_per_force(alanine, tmp_path, monkeypatch, route, source):
    """Our prmtop, from ff14SB or transferred from the ff14SB-typed trimer, and OpenMM's System
    from ff14SB, on the same polyalanine 10-mer without cutoff, agree force by force, the
    impropers on their own included."""
    app = pytest.importorskip("openmm.app")
    monkeypatch.chdir(tmp_path)
    result = build_polyalanine(alanine, tmp_path, route, source=source)
    prmtop = app.AmberPrmtopFile(result["artifacts"]["topology"])
    positions = app.AmberInpcrdFile(result["artifacts"]["inpcrd"]).positions
    bonded = {(a.index, b.index) for a, b in prmtop.topology.bonds()}
    bonded |= {(b, a) for a, b in bonded}
    ours = force_energies(prmtop.createSystem(nonbondedMethod=app.NoCutoff, constraints=None), positions, bonded)
    theirs = force_energies(app.ForceField("ff14SB.xml").createSystem(
        prmtop.topology, nonbondedMethod=app.NoCutoff, constraints=None), positions, bonded)
    assert theirs["impropers"] > 1.0
    for name in ("HarmonicBondForce", "HarmonicAngleForce", "PeriodicTorsionForce", "impropers", "NonbondedForce"):
        assert ours[name] == pytest.approx(theirs[name], rel=1e-4, abs=1e-3), (name, ours[name], theirs[name])


@pytest.mark.parametrize("route", ["source_topology_ref", "forcefield_ref"])
def test_polyalanine_routes_are_read_and_minimised(alanine, tmp_path, monkeypatch, route):
    parmed = pytest.importorskip("parmed")
    app = pytest.importorskip("openmm.app")
    import openmm as mm
    from openmm import unit

    monkeypatch.chdir(tmp_path)
    _, training = alanine
    result = build_polyalanine(alanine, tmp_path, route)
    art, summary = result["artifacts"], result["summary"]
    level = {"source_topology_ref": "md_ready", "forcefield_ref": "forcefield_backed"}[route]
    assert summary["handoff_level"] == level, summary["limitations"]
    structure = parmed.load_file(art["topology"], xyz=art["inpcrd"])
    assert len(structure.atoms) == summary["atom_count"] == 12 + 8 * 10 + 11
    graph = json.loads(Path(art["topology_graph"]).read_text())
    assert len(structure.bonds) == len(graph["bonds"])
    net = json.loads(Path(art["charge_manifest"]).read_text())["net_charge_e"]
    assert sum(a.charge for a in structure.atoms) == pytest.approx(net, abs=1e-4)
    # The topology graph carries the written topology's charges, atom by atom.
    np.testing.assert_allclose([a["charge_e"] for a in graph["atoms"]], [a.charge for a in structure.atoms],
                               atol=1e-5)
    assert any(a["charge_e"] != 0.0 for a in graph["atoms"])
    assert net == pytest.approx(0.0, abs=1e-4)
    if route == "source_topology_ref":
        # Charges, types and Lennard-Jones parameters of every residue are its training residue's.
        reference = {(a.residue.name, a.name): (a.type, a.charge, a.rmin, a.epsilon) for a in training.atoms}
        template = ["NALA"] + ["ALA"] * 8 + ["CALA"]
        for a in structure.atoms:
            assert (a.type, a.charge, a.rmin, a.epsilon) == pytest.approx(
                reference[(template[a.residue.idx], a.name)]), (a.residue.idx, a.name)

    assert_openmm_minimises(art, structure.bonds)


@pytest.mark.parametrize("route", ["source_topology_ref", "forcefield_ref"])
def test_fallback_routes_take_the_quality_check_in_extended_mode(alanine, tmp_path, monkeypatch, route):
    """A ring of twelve residues grown "extended" keeps a closing bond across the whole chain; on
    the fallback routes too the run refuses it under the strict policy and salvages it otherwise."""
    from test_build_run import ring_request

    monkeypatch.chdir(tmp_path)
    d, _ = alanine
    source = {"source_topology_ref": "ala3.prmtop", "forcefield_ref": "ala3.prmtop"}[route]
    for name in ("ala3.cif", source, "ff14SB.xml"):
        shutil.copy(d / name, tmp_path / name)
    ref = {"forcefield_ref": {"forcefield_ref": "ff14SB.xml"},
           "source_topology_ref": {"source_topology_ref": source}}[route]
    bundle = write_bundle(tmp_path, "ala3.cif", "N", "C", ("NALA", "ALA", "CALA"), **ref)
    code, result = quor_py.build_agent_run(json.dumps(ring_request(bundle, 12, "strict")))
    assert code == 4 and result["errors"][0]["code"] == "E_RUNTIME_BUILD", result
    assert "build QC failed: inter-residue bond" in result["errors"][0]["message"]
    assert result["failure_diagnostics"]["phase"] == "build_graph"
    code, result = quor_py.build_agent_run(json.dumps(ring_request(bundle, 12, "salvage")))
    assert code == 3 and result["summary"]["acceptance_state"] == "salvaged", result
    assert result["summary"]["parameter_source_decision"]["parameter_source"] == route
    assert result["summary"]["handoff_level"] == "graph_bonded_only"
    assert result["warnings"][-1]["code"] == "W_SALVAGED_BUILD"


def test_skipped_preflight_needs_no_temporary_directory(alanine, tmp_path, monkeypatch):
    """A fallback parameter source skips the preflight build before any directory is made, so an
    unusable TMPDIR changes nothing; a request that cannot be prepared still fails as itself."""
    monkeypatch.chdir(tmp_path)
    d, _ = alanine
    for name in ("ala3.cif", "ala3.prmtop"):
        shutil.copy(d / name, tmp_path / name)
    bundle = write_bundle(tmp_path, "ala3.cif", "N", "C", ("NALA", "ALA", "CALA"), source_topology_ref="ala3.prmtop")
    (tmp_path / "plain_file").write_text("x")
    monkeypatch.setenv("TMPDIR", str(tmp_path / "plain_file"))
    request = pe_request(bundle, 6)
    request["validation"] = {"depth": "deep"}
    code, result = quor_py.build_agent_validate(json.dumps(request))
    assert code == 0, result
    preflight = result["preflight"]
    assert preflight["executed"] is False and preflight["mode"] == "deep"
    assert preflight["reason"] == ("geometry/QC preflight skipped because training source was marked 'unreliable' "
                                   "and fallback parameter source 'source_topology_ref' was selected")
    request["target"]["sequence"][2] = "Z"
    code, result = quor_py.build_agent_validate(json.dumps(request))
    assert code == 2 and result["errors"][0]["code"] == "E_UNKNOWN_TOKEN", result


def test_a_chain_beyond_the_branch_list_budget_is_refused_before_it_is_built(tmp_path, monkeypatch):
    """Within the residue budget, a 4000-residue polystyrene chain would keep about 1.3e8 atom
    entries in its rotatable-branch lists: the run refuses it at once with the figure, and shallow
    validation, which builds nothing, counts it as well."""
    monkeypatch.chdir(tmp_path)
    training, head, tail = TRIMERS["polystyrene"]
    shutil.copy(DATA / training, tmp_path / training)
    bundle = write_bundle(tmp_path, training, head, tail)
    request = pe_request(bundle, 4000, "extended", name="long")
    code, result = quor_py.build_agent_run(json.dumps(request))
    assert code == 4 and result["errors"][0]["code"] == "E_RUNTIME_BUILD"
    message = result["errors"][0]["message"]
    assert "polymer graph is too large to build: its rotatable branches hold" in message
    request["validation"] = {"depth": "shallow", "cache_mode": "off"}
    code, result = quor_py.build_agent_validate(json.dumps(request))
    assert code == 2 and [(e["code"], e["path"], e["message"]) for e in result["errors"]] == \
        [("E_INVALID_TARGET", "/target", message.removeprefix("invalid config: "))]
    # Within every budget, shallow validation passes.
    request["target"]["sequence"] = ["H"] + ["A"] * 98 + ["T"]
    assert quor_py.build_agent_validate(json.dumps(request))[0] == 0


def test_long_extended_chain_with_relaxation_is_written_where_pdb_holds_it(tmp_path, monkeypatch):
    """600 polyethylene units laid out straight reach past PDB's -999.999 Å column: the chain is moved
    into the columns, the raw and final coordinates are PDB files MDAnalysis reads in full, and every
    record names them."""
    monkeypatch.chdir(tmp_path)
    shutil.copy(DATA / "polyethylene_trimer.pdb", tmp_path / "polyethylene_trimer.pdb")
    bundle = write_bundle(tmp_path, "polyethylene_trimer.pdb", "C1", "C2")
    result = run(bundle, 600, "extended", "pe600", relax=True)
    artifacts = result["artifacts"]
    assert artifacts["coordinates"] == "out/pe600.pdb" and artifacts["raw_coordinates"] == "out/pe600.raw.pdb"
    for key in ("coordinates", "raw_coordinates"):
        u = mda.Universe(artifacts[key])
        assert len(u.atoms) == 600 * 6 + 2
        assert (u.atoms.positions >= -999.999).all() and (u.atoms.positions <= 9999.999).all()
    manifest = json.loads(Path(artifacts["build_manifest"]).read_text())
    handoff = Path(artifacts["build_manifest"]).parent / manifest["md_ready_handoff"]["coordinates"]["path"]
    assert handoff.resolve() == Path(artifacts["coordinates"]).resolve()


def one_carbon_training(directory, smiles, name):
    """An all-trans RDKit chain cut into residues of one backbone carbon each (HEA, REP..., TAI),
    every carbon named C1 with its own substituents: polymethylene's CH2, PTFE's CF2."""
    from rdkit import Chem
    from rdkit.Chem import AllChem, rdMolTransforms

    mol = Chem.AddHs(Chem.MolFromSmiles(smiles))
    AllChem.EmbedMolecule(mol, randomSeed=7)
    AllChem.MMFFOptimizeMolecule(mol)
    conf = mol.GetConformer()
    backbone = [a.GetIdx() for a in mol.GetAtoms() if a.GetSymbol() == "C"]
    for i in range(len(backbone) - 3):
        rdMolTransforms.SetDihedralDeg(conf, *backbone[i:i + 4], 180.0)
    lines = []
    for resid, carbon in enumerate(backbone, start=1):
        resname = "HEA" if resid == 1 else "TAI" if resid == len(backbone) else "REP"
        atoms = [carbon] + [n.GetIdx() for n in mol.GetAtomWithIdx(carbon).GetNeighbors() if n.GetSymbol() != "C"]
        for k, a in enumerate(atoms):
            symbol = mol.GetAtomWithIdx(a).GetSymbol()
            p = conf.GetAtomPosition(a)
            atom_name = "C1" if k == 0 else f"{symbol}{k}"
            lines.append(f"ATOM  {len(lines) + 1:5d} {atom_name:<4} {resname} A{resid:4d}    "
                         f"{p.x:8.3f}{p.y:8.3f}{p.z:8.3f}  1.00  0.00          {symbol:>2}")
    (directory / name).write_text("\n".join(lines) + "\nEND\n")
    return write_bundle(directory, name, "C1", "C1")


@pytest.mark.parametrize("smiles", ["CCCCC", "FC(F)(F)C(F)(F)C(F)(F)C(F)(F)C(F)(F)F"], ids=["CH2", "CF2"])
def test_one_carbon_repeat_units_lie_extended(tmp_path, monkeypatch, smiles):
    """30 residues of one backbone carbon each (head and tail on that carbon, nothing leaving) in
    extended mode with no relaxation reach more than 0.7 of the all-trans length (measured by
    MDAnalysis), with no two atoms closer than 0.8 Å."""
    from MDAnalysis.lib.distances import self_distance_array

    monkeypatch.chdir(tmp_path)
    bundle = one_carbon_training(tmp_path, smiles, "one_carbon.pdb")
    result = run(bundle, 30, "extended", "chain")
    u = mda.Universe(result["artifacts"]["coordinates"])
    carbons = u.select_atoms("name C1").positions
    assert len(carbons) == 30
    bonds = np.linalg.norm(np.diff(carbons, axis=0), axis=1)
    all_trans = bonds.sum() * np.sin(np.radians(112.0 / 2))
    assert np.linalg.norm(carbons[-1] - carbons[0]) > 0.7 * all_trans
    assert self_distance_array(u.atoms.positions).min() > 0.8


def one_carbon_units_training(directory, smiles, name, per=1):
    """An all-trans RDKit chain (MMFF geometry, minimised again with the backbone torsions held
    trans) cut into residues of `per` backbone carbons each, the backbone the shortest path from
    the first to the last atom of the SMILES: the backbone carbons named C1 ... C`per`, each with
    its side group (hydrogens, halogens, methyls, a phenyl). Residues are HEA, TAI, and between
    them CH2 for one without a heavy side group and SUB for one with; head C1, tail the last
    backbone carbon."""
    from rdkit import Chem
    from rdkit.Chem import AllChem, rdMolTransforms

    mol = Chem.AddHs(Chem.MolFromSmiles(smiles))
    AllChem.EmbedMolecule(mol, randomSeed=7)
    AllChem.MMFFOptimizeMolecule(mol)
    conf = mol.GetConformer()
    heavy = mol.GetNumHeavyAtoms()
    backbone = list(Chem.GetShortestPath(mol, 0, heavy - 1))
    assert len(backbone) % per == 0, (smiles, len(backbone))
    for i in range(len(backbone) - 3):
        rdMolTransforms.SetDihedralDeg(conf, *backbone[i:i + 4], 180.0)
    # Turned rigidly about each bond, side groups two carbons apart land on top of each other
    # (stacked phenyls, crowded methyls); MMFF parts them again with the backbone held trans.
    props = AllChem.MMFFGetMoleculeProperties(mol)
    field = AllChem.MMFFGetMoleculeForceField(mol, props)
    for i in range(len(backbone) - 3):
        field.MMFFAddTorsionConstraint(*backbone[i:i + 4], False, 179.0, 181.0, 1000.0)
    field.Minimize(maxIts=5000)
    lines, kinds = [], set()
    for resid in range(1, len(backbone) // per + 1):
        carbons = backbone[(resid - 1) * per:resid * per]
        atoms, stack = list(carbons), list(carbons)
        while stack:
            for n in mol.GetAtomWithIdx(stack.pop()).GetNeighbors():
                if n.GetIdx() not in backbone and n.GetIdx() not in atoms:
                    atoms.append(n.GetIdx())
                    stack.append(n.GetIdx())
        side_heavy = any(mol.GetAtomWithIdx(a).GetSymbol() != "H" for a in atoms[per:])
        resname = "HEA" if resid == 1 else "TAI" if resid == len(backbone) // per else "SUB" if side_heavy else "CH2"
        kinds.add(resname)
        counts = {}
        for k, a in enumerate(atoms):
            symbol = mol.GetAtomWithIdx(a).GetSymbol()
            counts[symbol] = counts.get(symbol, 0) + 1
            p = conf.GetAtomPosition(a)
            atom_name = f"{symbol}{counts[symbol]}"
            lines.append(f"ATOM  {len(lines) + 1:5d} {atom_name:<4} {resname} A{resid:4d}    "
                         f"{p.x:8.3f}{p.y:8.3f}{p.z:8.3f}  1.00  0.00          {symbol:>2}")
    (directory / name).write_text("\n".join(lines) + "\nEND\n")
    path = directory / write_bundle(directory, name, "C1", f"C{per}")
    bundle = json.loads(path.read_text())
    repeat = bundle["unit_library"].pop("A")
    units = {"CH2": "M", "SUB": "S"}
    tokens = [units[k] for k in sorted(kinds & set(units))]
    for kind in sorted(kinds & set(units)):
        bundle["unit_library"][units[kind]] = dict(repeat, template_resname=kind)
    bundle["capabilities"]["sequence_token_support"] = {
        "tokens": ["H", *tokens, "T"], "allowed_adjacencies": [[a, b] for a in ["H", *tokens] for b in [*tokens, "T"]]}
    bundle["training_context"]["training_oligomer_n"] = len(backbone) // per
    path.write_text(json.dumps(bundle))
    return path.name, tokens


# Residues of one backbone carbon: polypropylene and polyisobutylene as CH2 / CH(CH3) and CH2 /
# C(CH3)2, polystyrene as CH2 / CH(C6H5), PVC as CH2 / CHCl, CH2 / CH(CF3), CH2 / C(C6H5)2, and the
# homopolymers C(CH3)2, CH2, CF2 and CCl2. Residues of two and three: the same chains cut as
# CH2-CH(CH3), CH2-CH(C6H5), CH2-C(CH3)2, CH2-CCl2, CH2-CF2, CH2-C(CH3)(C6H5) and CH2-CHCl-CH2. Each
# SMILES starts and ends on the backbone; the number is the backbone carbons per residue.
BACKBONE_UNITS = {
    "polypropylene": ("CC(C)CC(C)CC(C)CC(C)C", 1),
    "polyisobutylene": ("CC(C)(C)CC(C)(C)CC(C)(C)CC(C)(C)C", 1),
    "polystyrene": ("CC(c1ccccc1)CC(c1ccccc1)CC(c1ccccc1)C", 1),
    "pvc": ("CC(Cl)CC(Cl)CC(Cl)CC(Cl)C", 1),
    "trifluoromethyl": ("CC(C(F)(F)F)CC(C(F)(F)F)CC(C(F)(F)F)C", 1),
    "diphenyl": ("CC(c1ccccc1)(c1ccccc1)CC(c1ccccc1)(c1ccccc1)CC(c1ccccc1)(c1ccccc1)C", 1),
    "dimethylmethylene": ("CC(C)(C)C(C)(C)C(C)(C)C(C)(C)C", 1),
    "polymethylene": ("CCCCCC", 1),
    "ptfe": ("CC(F)(F)C(F)(F)C(F)(F)C(F)(F)C", 1),
    "dichloromethylene": ("CC(Cl)(Cl)C(Cl)(Cl)C(Cl)(Cl)C(Cl)(Cl)C(Cl)(Cl)C", 1),
    "polypropylene-2": ("CC(C)CC(C)CC(C)CC(C)CC(C)CC", 2),
    "polystyrene-2": ("CC(c1ccccc1)CC(c1ccccc1)CC(c1ccccc1)CC(c1ccccc1)CC", 2),
    "polyisobutylene-2": ("CC(C)(C)CC(C)(C)CC(C)(C)CC(C)(C)CC", 2),
    "pvdc-2": ("CC(Cl)(Cl)CC(Cl)(Cl)CC(Cl)(Cl)CC(Cl)(Cl)CC(Cl)(Cl)CC", 2),
    "pvdf-2": ("CC(F)(F)CC(F)(F)CC(F)(F)CC(F)(F)CC(F)(F)CC", 2),
    "pams-2": ("CC(C)(c1ccccc1)CC(C)(c1ccccc1)CC(C)(c1ccccc1)CC(C)(c1ccccc1)CC", 2),
    "chloro-3": ("CC(Cl)CCC(Cl)CCC(Cl)CCC(Cl)CCC(Cl)C", 3),
}


def backbone_carbons(universe, per):
    """Backbone carbon positions in chain order: C1 ... C`per` of every residue."""
    return np.array([res.atoms.select_atoms(f"name C{k}").positions[0] for res in universe.residues
                     for k in range(1, per + 1)])


@pytest.mark.parametrize("mode", ["extended", "aligned", "random_walk"])
@pytest.mark.parametrize("polymer", sorted(BACKBONE_UNITS))
def test_backbone_units_with_side_groups_build_in_every_mode(tmp_path, monkeypatch, polymer, mode):
    """20 residues of one, two or three backbone carbons, with and without side groups, in every
    mode: the run passes its strict check, OpenMM minimises the written system, and an extended
    (or aligned) chain reaches 0.75 of its all-trans length (MDAnalysis), with no two atoms closer
    than 0.8 Å."""
    from MDAnalysis.lib.distances import self_capped_distance

    monkeypatch.chdir(tmp_path)
    smiles, per = BACKBONE_UNITS[polymer]
    bundle, tokens = one_carbon_units_training(tmp_path, smiles, "units.pdb", per)
    request = pe_request(bundle, 20, mode, name=f"{polymer}-{mode}")
    request["target"]["sequence"] = ["H", *(tokens * 18)[:18], "T"]
    if mode == "aligned":
        request["realization"]["alignment_axis"] = "z"
    code, result = quor_py.build_agent_run(json.dumps(request))
    assert code == 0, result.get("errors")
    art = result["artifacts"]
    u = mda.Universe(art["coordinates"])
    carbons = backbone_carbons(u, per)
    assert len(carbons) == 20 * per
    bonds = np.linalg.norm(np.diff(carbons, axis=0), axis=1)
    assert bonds.max() < 1.75, bonds
    if mode != "random_walk":
        all_trans = bonds.sum() * np.sin(np.radians(112.0 / 2))
        assert np.linalg.norm(carbons[-1] - carbons[0]) > 0.75 * all_trans
        assert len(self_capped_distance(u.atoms.positions, 0.8)[1]) == 0
    if mode == "aligned":
        axis = (carbons[-1] - carbons[0]) / np.linalg.norm(carbons[-1] - carbons[0])
        assert abs(axis[2]) > 0.9, axis
    parmed = pytest.importorskip("parmed")
    structure = parmed.load_file(art["topology"], xyz=art["inpcrd"])
    assert_openmm_minimises(art, structure.bonds)


@pytest.mark.parametrize("polymer, units", [("pams", 40), ("pams", 160), ("pma", 40), ("pvac", 40)])
def test_training_trimer_chains_lie_extended(tmp_path, monkeypatch, polymer, units):
    """Vinyl chains from the RDKit training trimers (two backbone carbons a residue, C1 and C2;
    bulky quaternary centres in poly(alpha-methylstyrene)) in extended mode with no relaxation
    reach 0.82 of their all-trans length (MDAnalysis), long chains as well as short ones."""
    monkeypatch.chdir(tmp_path)
    training = ANGLE_TRIMERS[polymer]
    shutil.copy(DATA / training, tmp_path / training)
    result = run(write_bundle(tmp_path, training, "C1", "C2"), units, "extended", polymer)
    carbons = backbone_carbons(mda.Universe(result["artifacts"]["coordinates"]), 2)
    bonds = np.linalg.norm(np.diff(carbons, axis=0), axis=1)
    assert bonds.max() < 1.75, bonds
    all_trans = bonds.sum() * np.sin(np.radians(112.0 / 2))
    assert np.linalg.norm(carbons[-1] - carbons[0]) > 0.82 * all_trans


# Star cores: a repeat residue whose backbone carbon(s) take further arms in place of side atoms
# bonded to them (backbone carbon, element of the atom that leaves).
STAR_UNITS = {"CH2": ("CCCCCCC", 1, [("C1", "H"), ("C1", "H")]),
              "CCl2": ("CC(Cl)(Cl)C(Cl)(Cl)C(Cl)(Cl)C(Cl)(Cl)C", 1, [("C1", "Cl"), ("C1", "Cl")]),
              "CF2": ("CC(F)(F)C(F)(F)C(F)(F)C(F)(F)C", 1, [("C1", "F"), ("C1", "F")]),
              "CH2-CH2": ("CCCCCCCCCCCC", 2, [("C1", "H"), ("C2", "H")]),
              "CH2-C(CH3)2": ("CC(C)(C)CC(C)(C)CC(C)(C)CC(C)(C)CC", 2, [("C1", "H"), ("C1", "H")]),
              "CH2-CCl2": ("CC(Cl)(Cl)CC(Cl)(Cl)CC(Cl)(Cl)CC(Cl)(Cl)CC(Cl)(Cl)CC", 2, [("C1", "H"), ("C2", "Cl")])}


def star_request(bundle, junctions, arm_sequence, repeats, mode):
    """A strict star build of `repeats` copies of `arm_sequence` on each arm of a carbon core, in
    `mode` ("extended", or "aligned" along z), with its artefacts under star-<mode>."""
    request = quor_py.build_agent_example("star", bundle)
    request["target"].update(core_token="C", core_junctions=junctions, arm_sequence=arm_sequence,
                             arm_repeat_count=repeats, termini={"head": "H", "tail": "T"})
    request["realization"] = {"conformation_mode": mode, "seed": 7, "qc_policy": "strict"}
    if mode == "aligned":
        request["realization"]["alignment_axis"] = "z"
    request["artifacts"] = outputs(f"star-{mode}")
    request.pop("conformer_policy", None)
    return request


def star_bundle(directory, unit, arms):
    """The training of `unit` with a core token C: the repeat residue with `arms` junctions, head and
    tail and then branches, each branch on a backbone carbon in place of a side atom bonded to it.
    Returns the bundle name, the arm token and the core's junctions."""
    smiles, per, branches = STAR_UNITS[unit]
    name, tokens = one_carbon_units_training(directory, smiles, "units.pdb", per)
    (token,) = tokens
    path = directory / name
    bundle = json.loads(path.read_text())
    template = bundle["unit_library"][token]["template_resname"]
    residue = mda.Universe(str(directory / "units.pdb")).select_atoms(f"resname {template}").residues[0]
    junctions, taken = ["head", "tail"], set()
    for k, (carbon, element) in enumerate(branches[:arms - 2]):
        centre = residue.atoms.select_atoms(f"name {carbon}")[0]
        leaving = min((a for a in residue.atoms if a.element == element and a.name not in taken),
                      key=lambda a: np.linalg.norm(a.position - centre.position))
        taken.add(leaving.name)
        bundle["junction_library"][f"branch{k}"] = {
            "attach_atom": {"scope": "unit", "selector": f"name {carbon}"}, "bond_order": 1,
            "leaving_atoms": [{"scope": "unit", "selector": f"name {leaving.name}"}], "anchor_atoms": []}
        junctions.append(f"branch{k}")
    bundle["unit_library"]["C"] = {"junctions": {j: j for j in junctions}, "template_resname": template}
    support = bundle["capabilities"]["sequence_token_support"]
    support["tokens"] = [*support["tokens"], "C"]
    support["allowed_adjacencies"] = [[a, b] for a in support["tokens"] for b in support["tokens"]]
    path.write_text(json.dumps(bundle))
    return name, token, junctions, per


def arm_vectors(universe, graph, per):
    """Per arm of a star built around residue 1: the vector from the core's backbone centre to the
    backbone centre of the arm's last repeat residue, and the backbone bonds between them."""
    residue_of = [a.resid for a in universe.atoms]
    around = {}
    for bond in graph["inter_residue_bonds"]:
        ra, rb = residue_of[bond["a"] - 1], residue_of[bond["b"] - 1]
        around.setdefault(ra, set()).add(rb)
        around.setdefault(rb, set()).add(ra)
    centre = lambda r: backbone_carbons(universe.select_atoms(f"resid {r}"), per).mean(axis=0)
    out = []
    for first in sorted(around[1]):
        chain = [1, first]
        while nxt := [r for r in around[chain[-1]] if r not in chain]:
            chain.append(nxt[0])
        if len(chain) < 4:
            continue  # a cap on the core
        out.append((centre(chain[-2]) - centre(1), (len(chain) - 2) * per))
    return out


@pytest.mark.parametrize("arms", [2, 3, 4])
@pytest.mark.parametrize("unit", sorted(STAR_UNITS))
def test_star_arms_run_out_from_the_core(tmp_path, monkeypatch, unit, arms):
    """Stars of 2, 3 and 4 arms of eight residues, in extended and aligned modes: every arm reaches
    0.8 of its all-trans length away from the core, two arms leave it nearly opposite and more
    arms well apart (MDAnalysis), no two atoms lie closer than 0.8 Å, and OpenMM minimises the
    written system."""
    from MDAnalysis.lib.distances import self_capped_distance

    monkeypatch.chdir(tmp_path)
    bundle, token, junctions, per = star_bundle(tmp_path, unit, arms)
    for mode in ("extended", "aligned"):
        code, result = quor_py.build_agent_run(json.dumps(star_request(bundle, junctions, [token], 8, mode)))
        assert code == 0, result.get("errors")
        art = result["artifacts"]
        u = mda.Universe(art["coordinates"])
        vectors = arm_vectors(u, json.loads(Path(art["topology_graph"]).read_text()), per)
        assert len(vectors) == arms
        for v, bonds in vectors:
            assert np.linalg.norm(v) > 0.8 * bonds * 1.53 * np.sin(np.radians(56.0)), (mode, np.linalg.norm(v), bonds)
        angles = [np.degrees(np.arccos(np.clip(a @ b / np.linalg.norm(a) / np.linalg.norm(b), -1, 1)))
                  for (a, _), (b, _) in itertools.combinations(vectors, 2)]
        assert min(angles) > (140.0 if arms == 2 else 60.0), (mode, angles)
        assert len(self_capped_distance(u.atoms.positions, 0.8)[1]) == 0
        structure = pytest.importorskip("parmed").load_file(art["topology"], xyz=art["inpcrd"])
        assert_openmm_minimises(art, structure.bonds)


# Stars of one-carbon units with side groups: the core a CH2 unit with further arms in place of its
# hydrogens, each arm alternating the substituted unit (next to the core) and CH2.
SIDE_GROUP_STARS = {"polyisobutylene": "CC(C)(C)CC(C)(C)CC(C)(C)CC(C)(C)C", "polystyrene": "CC(c1ccccc1)CC(c1ccccc1)CC(c1ccccc1)C"}


def side_group_star_bundle(directory, smiles, arms):
    name, tokens = one_carbon_units_training(directory, smiles, "units.pdb", 1)
    path = directory / name
    bundle = json.loads(path.read_text())
    plain = next(t for t in tokens if bundle["unit_library"][t]["template_resname"] == "CH2")
    residue = mda.Universe(str(directory / "units.pdb")).select_atoms("resname CH2").residues[0]
    hydrogens = [a.name for a in residue.atoms if a.element == "H"]
    junctions = ["head", "tail"]
    for k in range(arms - 2):
        bundle["junction_library"][f"branch{k}"] = {
            "attach_atom": {"scope": "unit", "selector": "name C1"}, "bond_order": 1,
            "leaving_atoms": [{"scope": "unit", "selector": f"name {hydrogens[k]}"}], "anchor_atoms": []}
        junctions.append(f"branch{k}")
    bundle["unit_library"]["C"] = {"junctions": {j: j for j in junctions}, "template_resname": "CH2"}
    support = bundle["capabilities"]["sequence_token_support"]
    support["tokens"] = [*support["tokens"], "C"]
    support["allowed_adjacencies"] = [[a, b] for a in support["tokens"] for b in support["tokens"]]
    path.write_text(json.dumps(bundle))
    return name, [t for t in tokens if t != plain] + [plain], junctions


@pytest.mark.parametrize("first", ["sub", "ch2"])
@pytest.mark.parametrize("arms", [2, 3, 4])
@pytest.mark.parametrize("polymer", sorted(SIDE_GROUP_STARS))
def test_side_group_star_arms_as_the_guide_gives_them(tmp_path, monkeypatch, polymer, arms, first):
    """The guide's figures for stars of one-carbon units with side groups (polyisobutylene,
    polystyrene): a CH2 core, arms of eight residues alternating the substituted unit and CH2, the
    substituted one or CH2 next to the core, in extended and aligned modes. Two arms bend at the core
    (118-147 degrees apart, not the 150-180 of CH2, CF2 or CCl2 stars), more arms lie 60-150 degrees
    apart, every arm at 0.9 of its all-trans length or more (MDAnalysis); four C(CH3)2 units around one
    carbon are refused by the build's check."""
    monkeypatch.chdir(tmp_path)
    bundle, arm, junctions = side_group_star_bundle(tmp_path, SIDE_GROUP_STARS[polymer], arms)
    if first == "ch2":
        arm = arm[::-1]
    for mode in ("extended", "aligned"):
        code, result = quor_py.build_agent_run(json.dumps(star_request(bundle, junctions, arm, 4, mode)))
        if (polymer, arms, first) == ("polyisobutylene", 4, "sub"):
            assert code != 0 and "severe nonbonded clash" in result["errors"][0]["message"], result
            continue
        assert code == 0, result.get("errors")
        art = result["artifacts"]
        u = mda.Universe(art["coordinates"])
        vectors = arm_vectors(u, json.loads(Path(art["topology_graph"]).read_text()), 1)
        assert len(vectors) == arms
        fractions = [np.linalg.norm(v) / (bonds * 1.53 * np.sin(np.radians(56.0))) for v, bonds in vectors]
        angles = [np.degrees(np.arccos(np.clip(a @ b / np.linalg.norm(a) / np.linalg.norm(b), -1, 1)))
                  for (a, _), (b, _) in itertools.combinations(vectors, 2)]
        assert min(fractions) > 0.9, (mode, fractions)
        low, high = (115.0, 150.0) if arms == 2 else (60.0, 150.0)
        assert low <= min(angles) and max(angles) <= high, (mode, angles)


# Stars of other one-carbon units: the guide's ranges of the angles between arms by arm count, and
# of each arm's fraction of its all-trans length (with four arms and the substituted unit next to
# the core, the shortest arm's own floor).
OTHER_ONE_CARBON_STARS = {"polypropylene": "CC(C)CC(C)CC(C)C", "pvc": "CC(Cl)CC(Cl)CC(Cl)C",
                          "pmma": "CC(C)(C(=O)OC)CC(C)(C(=O)OC)CC(C)(C(=O)OC)C"}
OTHER_STAR_ANGLES = {2: (125.0, 174.0), 3: (105.0, 130.0), 4: (53.0, 165.0)}
OTHER_STAR_SHORTEST_ARM = {"polypropylene": 0.70, "pvc": 0.88, "pmma": 0.76}


@pytest.mark.parametrize("first", ["sub", "ch2"])
@pytest.mark.parametrize("arms", [2, 3, 4])
@pytest.mark.parametrize("polymer", sorted(OTHER_ONE_CARBON_STARS))
def test_other_one_carbon_star_arms_as_the_guide_gives_them(tmp_path, monkeypatch, polymer, arms, first):
    """The guide's figures for stars of polypropylene, PVC and PMMA units (a CH2 core, arms of eight
    residues alternating the substituted unit and CH2), measured by MDAnalysis on the written
    coordinates: the angles between arms and each arm's fraction of its all-trans length."""
    monkeypatch.chdir(tmp_path)
    bundle, arm, junctions = side_group_star_bundle(tmp_path, OTHER_ONE_CARBON_STARS[polymer], arms)
    if first == "ch2":
        arm = arm[::-1]
    code, result = quor_py.build_agent_run(json.dumps(star_request(bundle, junctions, arm, 4, "extended")))
    assert code == 0, result.get("errors")
    art = result["artifacts"]
    vectors = arm_vectors(mda.Universe(art["coordinates"]), json.loads(Path(art["topology_graph"]).read_text()), 1)
    assert len(vectors) == arms
    fractions = sorted(np.linalg.norm(v) / (bonds * 1.53 * np.sin(np.radians(56.0))) for v, bonds in vectors)
    angles = [np.degrees(np.arccos(np.clip(a @ b / np.linalg.norm(a) / np.linalg.norm(b), -1, 1)))
              for (a, _), (b, _) in itertools.combinations(vectors, 2)]
    low, high = OTHER_STAR_ANGLES[arms]
    assert low <= min(angles) and max(angles) <= high, angles
    if arms == 4 and first == "sub":
        assert fractions[0] >= OTHER_STAR_SHORTEST_ARM[polymer] - 0.005, fractions
        fractions = fractions[1:]
    assert 0.875 <= min(fractions) and max(fractions) <= 1.055, fractions


@pytest.mark.parametrize("route", ["synthetic_pdb", "forcefield_ref", "source_topology_ref"])
def test_written_prmtop_reads_in_mdanalysis_parmed_and_openmm(tmp_path, monkeypatch, alanine, route):
    """Each topology route writes a prmtop that MDAnalysis (which refuses a file without a TITLE
    section), ParmEd and OpenMM read with the chain's atoms and bonds."""
    monkeypatch.chdir(tmp_path)
    if route == "synthetic_pdb":
        shutil.copy(DATA / TRIMERS["peg"][0], tmp_path / TRIMERS["peg"][0])
        result = run(write_bundle(tmp_path, *TRIMERS["peg"]), 8, "extended", "peg")
    else:
        result = build_polyalanine(alanine, tmp_path, route)
    artifacts = result["artifacts"]
    n_atoms = result["summary"]["atom_count"]
    u = mda.Universe(artifacts["topology"], artifacts["inpcrd"], format="INPCRD")
    assert u.atoms.n_atoms == n_atoms and len(u.bonds) >= n_atoms - 1
    parmed = pytest.importorskip("parmed")
    structure = parmed.load_file(artifacts["topology"], xyz=artifacts["inpcrd"])
    assert len(structure.atoms) == n_atoms and len(structure.bonds) == len(u.bonds)
    app = pytest.importorskip("openmm.app")
    assert app.AmberPrmtopFile(artifacts["topology"]).topology.getNumAtoms() == n_atoms


@pytest.mark.parametrize("polymer", ["peg", "polystyrene"])
def test_overlaps_left_and_a_risky_source_are_warned(tmp_path, monkeypatch, polymer):
    """A build that exits 0 with overlapping pairs left, or from a training source judged risky,
    says so in its warnings, with the pair count; a clear build from a trusted source does not."""
    _, extended, walk = built(tmp_path, monkeypatch, polymer)
    seen = set()
    for result in (extended, walk):
        overlap = result["summary"]["overlap_status"]
        quality = result["summary"]["parameter_source_decision"]["quality"]
        warnings = {w["code"]: w["message"] for w in result["warnings"]}
        assert ("W_OVERLAP_REMAINING" in warnings) == (overlap["status"] == "remaining"), (overlap, warnings)
        if overlap["status"] == "remaining":
            assert warnings["W_OVERLAP_REMAINING"].startswith(f"{overlap['overlap_pairs']} ")
        assert ("W_TRAINING_SOURCE_RISKY" in warnings) == (quality == "risky"), (quality, warnings)
        seen |= {overlap["status"], quality}
    assert {"peg": "risky", "polystyrene": "trusted"}[polymer] in seen
