"""The charge tools of the QM command line on a capped oligomer made with RDKit and written by Open
Babel: projection inference (fake caps, anchors, head/mid/tail sets, its failures, fragment
matching checked against networkx), tiling of a deployable set and conversion to the builder
charge manifest."""

import json
import math
import struct

import pytest

from qmtool import minimal_request, qm, write_json

Chem = pytest.importorskip("rdkit.Chem")
AllChem = pytest.importorskip("rdkit.Chem.AllChem")
pybel = pytest.importorskip("openbabel.pybel")
nx = pytest.importorskip("networkx")
from networkx.algorithms import isomorphism  # noqa: E402

PVC_TRIMER = "CCC(Cl)CC(Cl)CC(Cl)C"  # methyl-capped vinyl chloride trimer


def open_babel_mol2(smiles, named=True):
    """MOL2 text written by Open Babel for an RDKit-embedded molecule; atom names C1, C2, H1, ..."""
    mol = Chem.AddHs(Chem.MolFromSmiles(smiles))
    AllChem.EmbedMolecule(mol, randomSeed=7)
    counts = {}
    for atom in mol.GetAtoms():
        symbol = atom.GetSymbol()
        counts[symbol] = counts.get(symbol, 0) + 1
        atom.SetMonomerInfo(Chem.AtomPDBResidueInfo(f"{symbol.upper()}{counts[symbol]}", residueName="PVC", residueNumber=1))
    if named:
        return pybel.readstring("pdb", Chem.MolToPDBBlock(mol)).write("mol2")
    return pybel.readstring("mol", Chem.MolToMolBlock(mol)).write("mol2")


def parse_mol2(text):
    atoms, bonds, section = [], [], None
    for line in text.splitlines():
        if line.startswith("@<TRIPOS>"):
            section = line[9:].strip()
            continue
        fields = line.split()
        if section == "ATOM" and len(fields) >= 6:
            atoms.append({"name": fields[1], "xyz": fields[2:5], "type": fields[5], "element": fields[5].split(".")[0]})
        elif section == "BOND" and len(fields) >= 4:
            bonds.append((int(fields[1]) - 1, int(fields[2]) - 1))
    return atoms, bonds


def write_mol2(path, atoms, bonds, indices, rename=None):
    """The induced sub-structure on `indices` (in that order) as a MOL2 file."""
    position = {old: new for new, old in enumerate(indices)}
    kept = [(position[a], position[b]) for a, b in bonds if a in position and b in position]
    lines = ["@<TRIPOS>MOLECULE", "fragment", f"{len(indices)} {len(kept)} 1 0 0", "SMALL", "NO_CHARGES", "", "@<TRIPOS>ATOM"]
    for new, old in enumerate(indices):
        a = atoms[old]
        name = rename(new, a) if rename else a["name"]
        lines.append(f"{new + 1:7d} {name:<6s} {a['xyz'][0]:>10s} {a['xyz'][1]:>10s} {a['xyz'][2]:>10s} {a['type']:<6s} 1 PVC1 0.0")
    lines.append("@<TRIPOS>BOND")
    for k, (a, b) in enumerate(kept):
        lines.append(f"{k + 1:6d} {a + 1:5d} {b + 1:5d} 1")
    path.write_text("\n".join(lines) + "\n")
    return path


class Trimer:
    """The training trimer and the index sets of its caps and repeats."""

    def __init__(self, tmp_path):
        self.text = open_babel_mol2(PVC_TRIMER)
        self.training = tmp_path / "training.mol2"
        self.training.write_text(self.text)
        self.atoms, self.bonds = parse_mol2(self.text)
        names = {a["name"]: i for i, a in enumerate(self.atoms)}
        neighbours = {i: set() for i in range(len(self.atoms))}
        for a, b in self.bonds:
            neighbours[a].add(b), neighbours[b].add(a)
        hydrogens = lambda i: sorted(j for j in neighbours[i] if self.atoms[j]["element"] == "H")
        carbon = [names[f"C{k}"] for k in range(1, 9)]
        self.head_cap = [carbon[0], *hydrogens(carbon[0])]
        self.tail_cap = [carbon[7], *hydrogens(carbon[7])]
        self.first_repeat = [carbon[1], *hydrogens(carbon[1]), carbon[2], names["CL1"], *hydrogens(carbon[2])]
        self.last_repeat = [carbon[5], *hydrogens(carbon[5]), carbon[6], names["CL3"], *hydrogens(carbon[6])]
        caps = set(self.head_cap) | set(self.tail_cap)
        self.mid = [i for i in range(len(self.atoms)) if i not in caps]
        self.anchors = {carbon[0]: carbon[1], carbon[7]: carbon[6]}

    def fragment(self, tmp_path, name, indices, rename=None):
        return write_mol2(tmp_path / name, self.atoms, self.bonds, indices, rename)


@pytest.fixture
def trimer(tmp_path):
    return Trimer(tmp_path)


def infer(capfd, trimer, tmp_path, start=None, end=None, middle=None):
    middle = middle or trimer.fragment(tmp_path, "middle.mol2", trimer.mid)
    args = ["projection", "infer", "--training-mol2", trimer.training, "--middle-mol2", middle]
    if start:
        args += ["--start-mol2", start]
    if end:
        args += ["--end-mol2", end]
    return qm(capfd, *args)


def test_fake_caps_anchors_and_region_sets(capfd, tmp_path, trimer):
    # The start fragment is listed in another atom order than the training file; names agree.
    start = trimer.fragment(tmp_path, "start.mol2", list(reversed(trimer.head_cap + trimer.first_repeat)))
    end = trimer.fragment(tmp_path, "end.mol2", trimer.last_repeat + trimer.tail_cap)
    result = infer(capfd, trimer, tmp_path, start, end)
    assert result.status == 0, result.out
    doc = result.json()
    assert list(doc) == ["deployable_sets", "policy", "provenance", "redistribution", "retained_source_policy"]
    assert doc["policy"] == "fake_caps_redistributed_region_sets" and doc["retained_source_policy"] == "preserve"
    sets = {s["name"]: s for s in doc["deployable_sets"]}
    assert [s["name"] for s in doc["deployable_sets"]] == ["head", "mid", "tail"]
    assert sets["head"]["role"] == "head_cap_plus_first_repeat" and sets["tail"]["role"] == "last_repeat_plus_tail_cap"
    assert sets["mid"]["atom_indices"] == trimer.mid
    assert sets["head"]["atom_indices"] == sorted(trimer.head_cap + trimer.first_repeat)
    assert sets["tail"]["atom_indices"] == sorted(trimer.last_repeat + trimer.tail_cap)
    rules = doc["redistribution"]
    assert sorted(r["source_atom"] for r in rules) == sorted(trimer.head_cap + trimer.tail_cap)
    assert rules[0]["source_atom"] == min(trimer.head_cap)  # breadth first from the lowest cap atom
    for rule in rules:
        cap_carbon = trimer.head_cap[0] if rule["source_atom"] in trimer.head_cap else trimer.tail_cap[0]
        assert rule["target_atoms"] == [trimer.anchors[cap_carbon]] and rule["weights"] == [1.0]
    assert doc["provenance"]["start_mol2"] == str(start) and doc["provenance"]["matching"] == "graph_context_subset_v2"

    # Without start and end fragments the head and tail sets are the mid set.
    plain = infer(capfd, trimer, tmp_path).json()
    assert all(s["atom_indices"] == trimer.mid for s in plain["deployable_sets"])
    assert plain["provenance"]["start_mol2"] is None and plain["provenance"]["end_mol2"] is None


def message(result):
    assert result.status == 2
    doc = result.json()
    assert list(doc) == ["errors", "schema_version", "status"] and doc["errors"][0]["code"] == "E_CHARGE_PROJECTION_INVALID"
    return doc["errors"][0]["message"]


def test_inference_failures(capfd, tmp_path, trimer):
    # Open Babel's own atom names repeat the element symbol.
    unnamed = tmp_path / "unnamed.mol2"
    unnamed.write_text(open_babel_mol2(PVC_TRIMER, named=False))
    middle = trimer.fragment(tmp_path, "middle.mol2", trimer.mid)
    result = qm(capfd, "projection", "infer", "--training-mol2", unnamed, "--middle-mol2", middle)
    assert message(result) == "training mol2 has duplicate atom name 'C'; projection inference v1 requires unique atom names"
    result = qm(capfd, "projection", "infer", "--training-mol2", trimer.training, "--middle-mol2", unnamed)
    assert message(result).startswith("middle mol2 has duplicate atom name 'C'")

    renamed = trimer.fragment(tmp_path, "renamed.mol2", trimer.mid, rename=lambda i, a: "c2" if a["name"] == "C2" else a["name"])
    assert message(infer(capfd, trimer, tmp_path, middle=renamed)) == "middle atom 'c2' was not found in training mol2"

    # A cap group bridging two real atoms: the interior CH2 carbon C4 left out of the middle.
    c4 = next(i for i, a in enumerate(trimer.atoms) if a["name"] == "C4")
    bridged = [i for i in trimer.mid if i != c4 and not (trimer.atoms[i]["element"] == "H" and (i, c4) in
                                                          {(b, a) for a, b in trimer.bonds} | set(trimer.bonds))]
    text = message(infer(capfd, trimer, tmp_path, middle=trimer.fragment(tmp_path, "bridged.mol2", bridged)))
    assert text.startswith(f"fake cap component [{c4}, ") and text.endswith("must attach to exactly one real middle atom; found 2")

    missing = tmp_path / "missing.mol2"
    assert message(infer(capfd, trimer, tmp_path, start=missing)).startswith("failed to read start mol2: ")
    assert message(qm(capfd, "projection", "infer", "--training-mol2", missing, "--middle-mol2", middle)).startswith(
        "failed to read training mol2: ")


def test_isolated_cap_atom_has_no_anchor(capfd, tmp_path):
    text = open_babel_mol2(PVC_TRIMER + ".[Na+]")
    training = tmp_path / "salt.mol2"
    training.write_text(text)
    atoms, bonds = parse_mol2(text)
    sodium = next(i for i, a in enumerate(atoms) if a["element"] == "Na")
    middle = write_mol2(tmp_path / "middle.mol2", atoms, bonds, [i for i in range(len(atoms)) if i != sodium])
    result = qm(capfd, "projection", "infer", "--training-mol2", training, "--middle-mol2", middle)
    assert message(result) == f"fake cap component [{sodium}] must attach to exactly one real middle atom; found 0"


def induced_matches(atoms, bonds, frag_atoms, frag_bonds):
    big, small = nx.Graph(), nx.Graph()
    big.add_nodes_from((i, {"element": a["element"].lower()}) for i, a in enumerate(atoms))
    big.add_edges_from(bonds)
    small.add_nodes_from((i, {"element": a["element"].lower()}) for i, a in enumerate(frag_atoms))
    small.add_edges_from(frag_bonds)
    matcher = isomorphism.GraphMatcher(big, small, node_match=lambda x, y: x["element"] == y["element"])
    return [sorted(m) for m in matcher.subgraph_isomorphisms_iter()]


@pytest.mark.parametrize("selection", ["start", "end", "heavy_skeleton", "two_repeats_heavy"])
def test_blind_names_agree_with_networkx(capfd, tmp_path, trimer, selection):
    heavy = [i for i, a in enumerate(trimer.atoms) if a["element"] != "H"]
    indices = {
        "start": trimer.head_cap + trimer.first_repeat,
        "end": trimer.last_repeat + trimer.tail_cap,
        "heavy_skeleton": heavy,
        "two_repeats_heavy": [i for i in heavy if trimer.atoms[i]["name"] in ("C2", "C3", "CL1", "C4", "C5", "CL2")],
    }[selection]
    blind = trimer.fragment(tmp_path, "blind.mol2", indices, rename=lambda i, a: f"Q{i}")
    frag_atoms, frag_bonds = parse_mol2(blind.read_text())
    matches = induced_matches(trimer.atoms, trimer.bonds, frag_atoms, frag_bonds)
    result = infer(capfd, trimer, tmp_path, start=blind)
    if len(matches) == 1:
        assert result.status == 0
        assert result.json()["deployable_sets"][0]["atom_indices"] == matches[0]
    else:
        assert len(matches) > 1
        assert message(result) == ("start mol2 matches multiple training subgraphs equally; "
                                   "use distinct cap atom names or a more specific template")
    # Training names break the tie wherever one exists.
    named = trimer.fragment(tmp_path, "named.mol2", indices)
    assert infer(capfd, trimer, tmp_path, start=named).json()["deployable_sets"][0]["atom_indices"] == sorted(indices)


def test_fragment_named_as_the_training_maps_by_its_names(capfd, tmp_path):
    """A methyl-capped MMA trimer (50 atoms, eight methyl groups): its start fragment, named as the
    training names its atoms, has more blind maps than the search's bound, and one map by names,
    the one RDKit finds."""
    text = open_babel_mol2("CC(C)(C(=O)OC)CC(C)(C(=O)OC)CC(C)(C(=O)OC)C")
    training = tmp_path / "pmma.mol2"
    training.write_text(text)
    atoms, bonds = parse_mol2(text)
    names = {a["name"]: i for i, a in enumerate(atoms)}
    last = max((i for i, a in enumerate(atoms) if a["element"] == "C"), key=lambda i: int(atoms[i]["name"][1:]))

    def capped(carbon):
        return {carbon} | {b if a == carbon else a for a, b in bonds
                           if carbon in (a, b) and atoms[b if a == carbon else a]["element"] == "H"}
    tail = capped(last)
    cap = capped(names["C1"]) | tail
    middle = write_mol2(tmp_path / "middle.mol2", atoms, bonds, [i for i in range(len(atoms)) if i not in cap])
    start_indices = [i for i in range(len(atoms)) if i not in tail]
    start = write_mol2(tmp_path / "start.mol2", atoms, bonds, list(reversed(start_indices)))
    assert len(start_indices) == 46
    result = qm(capfd, "projection", "infer", "--training-mol2", training, "--middle-mol2", middle, "--start-mol2", start)
    assert result.status == 0, result.out
    head = result.json()["deployable_sets"][0]["atom_indices"]
    assert head == start_indices
    # RDKit on the same graphs (the fragment file keeps no bond orders: single bonds and no formal
    # charges on both).
    peer_training = Chem.RWMol(Chem.MolFromMol2Block(text, removeHs=False))
    peer_start = Chem.RWMol(Chem.MolFromMol2Block(start.read_text(), removeHs=False, sanitize=False))
    for mol in (peer_training, peer_start):
        for bond in mol.GetBonds():
            bond.SetBondType(Chem.BondType.SINGLE)
        for atom in mol.GetAtoms():
            atom.SetFormalCharge(0)
    matches = {tuple(sorted(m)) for m in peer_training.GetSubstructMatches(peer_start, uniquify=True, maxMatches=100000)}
    assert tuple(head) in matches


def test_inferred_projection_is_a_valid_request_setting(capfd, tmp_path, trimer):
    doc = infer(capfd, trimer, tmp_path).json()
    doc.pop("provenance")
    request = minimal_request(engine={"name": "multiwfn", "settings": {"charge_projection": doc}})
    assert qm(capfd, "validate", write_json(tmp_path / "r.json", request)).status == 0
    import jsonschema

    jsonschema.validate(doc, qm(capfd, "schema", "--kind", "charge_projection").json())


def charge_manifest(sets):
    return {
        "schema_version": "vorn-qm.charge-manifest.v1",
        "model": "resp2",
        "charge_unit": "elementary_charge",
        "total_charge_e": None,
        "atom_charges_e": [0.1, -0.1],
        "projection": {"policy": "fake_caps_redistributed_region_sets", "provenance": {},
                       "projected_charges_e": [0.25, -0.25],
                       "deployable_sets": [{"name": n, "atom_indices": list(range(len(c))), "charges_e": c} for n, c in sets]},
        "provenance": {"source": "test"},
    }


MID = [-0.1180311, 0.0612345678901234, 1e-7, 0.1, 0.3333333333333333, -0.2765000000000001]


def test_tiling_copies_the_mid_set_bit_for_bit(capfd, tmp_path):
    path = write_json(tmp_path / "charges.json", charge_manifest([("mid", MID), ("mid", [9.0]), ("empty", [])]))
    result = qm(capfd, "project-charges", "-n", "3", path)
    assert result.status == 0
    doc = result.json()
    assert list(doc) == sorted(doc) and list(doc)[0] == "atom_charges_e" and list(doc)[-1] == "total_charge_e"
    assert (doc["repeat_set"], doc["terminal_policy"]) == ("mid", "repeat_tiled_no_terminal_specific_charges")
    tiled = MID * 3
    assert [struct.pack("<d", x) for x in doc["atom_charges_e"]] == [struct.pack("<d", x) for x in tiled]
    total = -0.0
    for x in tiled:
        total += x
    assert doc["total_charge_e"] == total
    assert doc["provenance"]["source_projection_policy"] == "fake_caps_redistributed_region_sets"
    empty = qm(capfd, "project-charges", "-n", "2", "--repeat-set", "empty", path)
    assert '"total_charge_e": -0.0' in empty.out and empty.json()["atom_charges_e"] == []
    yaml_out = qm(capfd, "project-charges", "-n", "1", "--format", "yaml", path)
    import yaml

    assert yaml.safe_load(yaml_out.out)["atom_charges_e"] == MID


def test_conversion_to_the_builder_manifest(capfd, tmp_path):
    path = write_json(tmp_path / "charges.json", charge_manifest([("mid", MID)]))
    direct = qm(capfd, "convert-manifest", path).json()
    assert [a["charge_e"] for a in direct["atom_charges"]] == [0.25, -0.25]  # projected charges win
    assert direct["partial_charges"] == {} and direct["atom_count"] == 2
    assert direct["provenance"] == {"repeat_count": None, "repeat_set": None, "source_charge_manifest": str(path),
                                    "source_model": "resp2", "terminal_policy": None, "tool": "vorn-qm"}
    tiled = qm(capfd, "convert-manifest", path, "--repeat-count", "2")
    same = qm(capfd, "project-charges", "-n", "2", path, "--charge-format", "vorn-build-charge")
    assert tiled.out == same.out
    doc = tiled.json()
    assert [a["index"] for a in doc["atom_charges"]] == list(range(12)) and doc["atom_count"] == 12
    assert doc["provenance"]["repeat_count"] == 2 and doc["schema_version"] == "vorn-build.charge-manifest.v1"
    out = tmp_path / "build.json"
    written = qm(capfd, "convert-manifest", path, "--out", out)
    assert written.out == f"{out}\n" and json.loads(out.read_text()) == direct


@pytest.mark.parametrize("args, code, schema", [
    (["convert-manifest", "/no/such.json", "--to", "other"], "E_CONVERT_TARGET", "vorn-qm.agent.v1"),
    (["project-charges", "/no/such.json", "-n", "0"], "E_REPEAT_COUNT", "vorn-qm.polymer-charge-manifest.v1"),
    (["project-charges", "/no/such.json", "-n", "1"], "E_CHARGE_MANIFEST_READ", "vorn-qm.polymer-charge-manifest.v1"),
    (["convert-manifest", "/no/such.json"], "E_CHARGE_MANIFEST_READ", "vorn-build.charge-manifest.v1"),
    (["convert-manifest", "{bad}"], "E_CHARGE_MANIFEST_PARSE", "vorn-build.charge-manifest.v1"),
    (["project-charges", "{good}", "-n", "1", "--repeat-set", "MID"], "E_REPEAT_SET", "vorn-qm.polymer-charge-manifest.v1"),
])
def test_charge_tool_failures(capfd, tmp_path, args, code, schema):
    bad = write_json(tmp_path / "bad.json", '{"schema_version": "x", "provenance": {}}')
    good = write_json(tmp_path / "good.json", charge_manifest([("mid", MID)]))
    args = [str(bad) if a == "{bad}" else str(good) if a == "{good}" else a for a in args]
    result = qm(capfd, *args)
    assert result.status == 2
    doc = result.json()
    assert doc["schema_version"] == schema and doc["status"] == "error" and doc["errors"][0]["code"] == code
    if code == "E_REPEAT_SET":
        assert doc["errors"][0]["message"] == "repeat set 'MID' was not found in charge_manifest.projection.deployable_sets"
    if code == "E_CHARGE_MANIFEST_PARSE":
        assert doc["errors"][0]["message"] == "missing field `model` at line 1 column 41"
