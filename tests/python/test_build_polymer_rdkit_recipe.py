"""Polymers grown from trimers made by the examples' RDKit recipe (hydrogens listed after every
heavy atom, so the training file's residues interleave): per-atom charges land on the atoms their
`index` names, read back by ParmEd; head, repeat and tail charges give the written topology and
the charge manifest their net charge; a junction that would give a carbon a fifth bond is refused,
where the product of a sound bundle passes RDKit's valence check; and extended PVDC and PVDF
chains reach the fractions of their all-trans length that the guide gives for such trimers
(MDAnalysis)."""

import json
import sys
from pathlib import Path

import pytest

import quor_py
from test_build_run import DATA, pe_request

parmed = pytest.importorskip("parmed")
Chem = pytest.importorskip("rdkit.Chem")
from rdkit.Chem import AllChem  # noqa: E402

sys.path.insert(0, str(DATA))
import make_training_oligomers  # noqa: E402

# Heavy atoms with their residue as the atom-map number; hydrogens follow their heavy atom.
PVC = "[CH3:1][CH:1]([Cl:1])[CH2:2][CH:2]([Cl:2])[CH2:3][CH2:3][Cl:3]"
PAN = "[CH3:1][CH:1]([C:1]#[N:1])[CH2:2][CH:2]([C:2]#[N:2])[CH2:3][CH2:3][C:3]#[N:3]"
PVDC = "[CH3:1][C:1]([Cl:1])([Cl:1])[CH2:2][C:2]([Cl:2])([Cl:2])[CH2:3][CH:3]([Cl:3])[Cl:3]"
PVDF = "[CH3:1][C:1]([F:1])([F:1])[CH2:2][C:2]([F:2])([F:2])[CH2:3][CH:3]([F:3])[F:3]"


def rdkit_trimer(directory, smiles, name):
    """The guide's recipe: RDKit embeds the capped trimer, names each atom by element and running
    number within its residue (HEA, REP, TAI) and writes the PDB in RDKit's atom order. Returns
    the Gasteiger charge of every file atom and of every (residue, atom name)."""
    mol, residue = make_training_oligomers.embedded(smiles, seed=7)
    AllChem.ComputeGasteigerCharges(mol)
    counts, by_name, charges = {}, {}, []
    for a in mol.GetAtoms():
        r = residue[a.GetIdx()]
        counts[r, a.GetSymbol()] = counts.get((r, a.GetSymbol()), 0) + 1
        atom_name = f"{a.GetSymbol()}{counts[r, a.GetSymbol()]}"
        resname = ("HEA", "REP", "TAI")[r - 1]
        a.SetMonomerInfo(Chem.AtomPDBResidueInfo(f" {atom_name}".ljust(4), residueName=resname, residueNumber=r,
                                                 chainId="A"))
        q = round(a.GetDoubleProp("_GasteigerCharge"), 4)
        charges.append(q)
        by_name[resname, atom_name] = q
    Chem.MolToPDBFile(mol, str(directory / name))
    return charges, by_name


def bundle(directory, training, charge_manifest=None, head_tail_junction=None):
    """Tail junction at C2 of one residue, head junction at C1 of the next, nothing leaving; with
    `head_tail_junction` the head cap joins the chain at that atom instead."""
    junction = lambda atom: {"attach_atom": {"scope": "unit", "selector": f"name {atom}"}, "bond_order": 1,
                             "leaving_atoms": [], "anchor_atoms": []}
    b = quor_py.build_agent_example_bundle()
    artifacts = {"source_coordinates": training}
    if charge_manifest:
        (directory / "charges.json").write_text(json.dumps({"schema_version": "vorn-build.charge-manifest.v1",
                                                            **charge_manifest}))
        artifacts["source_charge_manifest"] = "charges.json"
    b.update({"bundle_id": Path(training).stem, "artifacts": artifacts, "motif_library": {},
              "junction_library": {"head": junction("C1"), "tail": junction("C2"),
                                   "cap": junction(head_tail_junction or "C2")},
              "unit_library": {"H": {"junctions": {"tail": "cap"}, "template_resname": "HEA"},
                               "A": {"junctions": {"head": "head", "tail": "tail"}, "template_resname": "REP"},
                               "T": {"junctions": {"head": "head"}, "template_resname": "TAI"}}})
    b["training_context"]["training_oligomer_n"] = 3
    b["capabilities"]["sequence_token_support"] = {
        "tokens": ["H", "A", "T"], "allowed_adjacencies": [["H", "A"], ["A", "A"], ["A", "T"]]}
    path = directory / "polymer.bundle.json"
    path.write_text(json.dumps(b))
    return str(path)


def build(bundle_path, units, name="chain"):
    return quor_py.build_agent_run(json.dumps(pe_request(bundle_path, units, name=name)))


def template_residues(result):
    manifest = json.loads(Path(result["artifacts"]["build_manifest"]).read_text())
    return manifest["md_ready_handoff"]["template_sequence_resnames"]


@pytest.mark.parametrize("smiles, units", [(PVC, 5), (PAN, 20)], ids=["PVC-5", "PAN-20"])
def test_per_atom_charges_land_on_the_atoms_their_index_names(tmp_path, monkeypatch, smiles, units):
    """Every atom of the written prmtop (ParmEd) carries the Gasteiger charge of its own training
    atom, matched by template residue and atom name (before, 25 of 32 PVC atoms took another
    atom's charge)."""
    monkeypatch.chdir(tmp_path)
    charges, by_name = rdkit_trimer(tmp_path, smiles, "trimer.pdb")
    rows = [{"index": i + 1, "charge_e": q} for i, q in enumerate(charges)]
    code, result = build(bundle(tmp_path, "trimer.pdb", {"atom_charges": rows}), units)
    assert code == 0, result
    top = parmed.load_file(result["artifacts"]["topology"])
    templates = template_residues(result)
    assert len(top.residues) == units
    got = [(a.charge, by_name[templates[a.residue.idx], a.name]) for a in top.atoms]
    assert max(abs(q - want) for q, want in got) < 1e-4
    manifest = json.loads(Path(result["artifacts"]["charge_manifest"]).read_text())
    assert manifest["net_charge_e"] == pytest.approx(sum(a.charge for a in top.atoms), abs=1e-4)


def test_a_manifest_index_outside_the_training_atoms_is_refused(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    charges, _ = rdkit_trimer(tmp_path, PVC, "trimer.pdb")
    rows = [{"index": i, "charge_e": q} for i, q in enumerate(charges)]  # counted from 0
    code, result = build(bundle(tmp_path, "trimer.pdb", {"atom_charges": rows}), 5)
    assert code != 0
    assert "atom_charges[0].index 0 is not an atom of the training oligomer" in json.dumps(result)


def test_head_repeat_and_tail_charges_give_the_topology_its_net_charge(tmp_path, monkeypatch):
    """Scalars -0.5, -1 and -0.5 on a PVC 8-mer: -7 e in the build manifest's summary, the charge manifest the
    hand-off names and the prmtop (ParmEd), each residue carrying its role's charge; the atoms
    still have no charges of their own, which the limitations say."""
    monkeypatch.chdir(tmp_path)
    rdkit_trimer(tmp_path, PVC, "trimer.pdb")
    scalars = {"head_charge_e": -0.5, "repeat_charge_e": -1.0, "tail_charge_e": -0.5}
    code, result = build(bundle(tmp_path, "trimer.pdb", scalars), 8)
    assert code == 0, result
    assert "charge_unavailable" in result["summary"]["limitations"]
    build_manifest = json.loads(Path(result["artifacts"]["build_manifest"]).read_text())
    assert build_manifest["summary"]["net_charge_e"] == pytest.approx(-7.0, abs=1e-4)
    charge_path = Path(result["artifacts"]["build_manifest"]).parent / build_manifest["md_ready_handoff"]["charge_manifest"]
    charge = json.loads(charge_path.read_text())
    assert charge["net_charge_e"] == pytest.approx(-7.0, abs=1e-4)
    assert charge["charge_derivation"] == "charge_manifest.repeat_scalars.sequence_roles"
    top = parmed.load_file(result["artifacts"]["topology"])
    per_residue = [sum(a.charge for a in r.atoms) for r in top.residues]
    assert per_residue == pytest.approx([-0.5] + [-1.0] * 6 + [-0.5], abs=1e-4)


def test_a_junction_that_gives_a_carbon_five_bonds_is_refused(tmp_path, monkeypatch):
    """The head cap joined at its CH3 carbon with nothing leaving would write a five-bonded carbon
    (which RDKit refuses): the build stops naming the junction. Joined at its CH carbon, the
    written PDB passes RDKit's valence check."""
    monkeypatch.chdir(tmp_path)
    rdkit_trimer(tmp_path, PVC, "trimer.pdb")
    code, result = build(bundle(tmp_path, "trimer.pdb", head_tail_junction="C1"), 6, name="bad")
    assert code != 0
    text = json.dumps(result)
    assert "gives atom C1 of residue 1 (HEA) 5 bonds, more than the 4 its element C holds" in text
    assert not Path("out/bad.pdb").exists()
    code, result = build(bundle(tmp_path, "trimer.pdb"), 6, name="good")
    assert code == 0, result
    mol = Chem.MolFromPDBFile(result["artifacts"]["coordinates"], removeHs=False)
    assert mol is not None and mol.GetNumAtoms() == len(parmed.load_file(result["artifacts"]["topology"]).atoms)


PMA = ("[CH3:1][CH:1]([C:1](=[O:1])[O:1][CH3:1])[CH2:2][CH:2]([C:2](=[O:2])[O:2][CH3:2])"
       "[CH2:3][CH2:3][C:3](=[O:3])[O:3][CH3:3]")


def double_bonds(mol):
    return sorted("".join(sorted((b.GetBeginAtom().GetSymbol(), b.GetEndAtom().GetSymbol()))) for b in mol.GetBonds()
                  if b.GetBondType() == Chem.BondType.DOUBLE)


def test_training_bond_orders_reach_the_written_chain(tmp_path, monkeypatch):
    """A poly(methyl acrylate) trimer as RDKit writes it (each C=O listed twice in its CONECT
    records): the 5-mer's PDB lists its five C=O twice too, so RDKit reads them and derives the
    chain's formula C20H32O10 (C20H42O10 when they read as single bonds), and the topology graph
    gives those five bonds order 2."""
    from rdkit.Chem.rdMolDescriptors import CalcMolFormula

    monkeypatch.chdir(tmp_path)
    rdkit_trimer(tmp_path, PMA, "trimer.pdb")
    assert double_bonds(Chem.MolFromPDBFile("trimer.pdb", removeHs=False)) == ["CO"] * 3
    code, result = build(bundle(tmp_path, "trimer.pdb"), 5)
    assert code == 0, result
    assert result["summary"]["handoff_level"] == "minimizable_synthetic"
    mol = Chem.MolFromPDBFile(result["artifacts"]["coordinates"], removeHs=False)
    assert double_bonds(mol) == ["CO"] * 5 and CalcMolFormula(mol) == "C20H32O10"
    graph = json.loads(Path(result["artifacts"]["topology_graph"]).read_text())
    elements = {a["index"]: a["element"] for a in graph["atoms"]}
    doubles = [sorted((elements[b["a"]], elements[b["b"]])) for b in graph["bonds"] if b["order"] == 2]
    assert doubles == [["C", "O"]] * 5 and {b["order"] for b in graph["bonds"]} == {1, 2}


def test_a_cap_joined_at_its_carbonyl_oxygen_is_refused(tmp_path, monkeypatch):
    """The head cap joined at its carbonyl O1 (C=O in the training CONECT records) with nothing
    leaving would give that oxygen a valence of 3: refused naming the junction, nothing written."""
    monkeypatch.chdir(tmp_path)
    rdkit_trimer(tmp_path, PMA, "trimer.pdb")
    code, result = build(bundle(tmp_path, "trimer.pdb", head_tail_junction="O1"), 5, name="bad")
    assert code != 0
    assert "gives atom O1 of residue 1 (HEA) 3 bonds, more than the 2 its element O holds" in json.dumps(result)
    assert not Path("out/bad.pdb").exists()


@pytest.mark.parametrize("smiles, units, fraction", [(PVDC, 20, 0.90), (PVDC, 40, 0.86), (PVDF, 20, 0.96),
                                                     (PVDF, 40, 0.81)], ids=["PVDC-20", "PVDC-40", "PVDF-20", "PVDF-40"])
def test_gem_disubstituted_chains_reach_the_guides_fraction_of_all_trans(tmp_path, monkeypatch, smiles, units, fraction):
    """End-to-end distance of the backbone carbons (C1, C2 of each residue) over the all-trans
    length at 112 degrees, in extended mode without relaxation."""
    mda = pytest.importorskip("MDAnalysis")
    import numpy as np

    monkeypatch.chdir(tmp_path)
    rdkit_trimer(tmp_path, smiles, "trimer.pdb")
    request = pe_request(bundle(tmp_path, "trimer.pdb"), units, "extended", name="chain")
    code, result = quor_py.build_agent_run(json.dumps(request))
    assert code == 0, result
    u = mda.Universe(result["artifacts"]["coordinates"])
    carbons = np.array([r.atoms.select_atoms(f"name C{k}").positions[0] for r in u.residues for k in (1, 2)])
    bonds = np.linalg.norm(np.diff(carbons, axis=0), axis=1)
    reached = np.linalg.norm(carbons[-1] - carbons[0]) / (bonds.sum() * np.sin(np.radians(56.0)))
    assert reached == pytest.approx(fraction, abs=0.01)
