"""Source mapping of all-atom structures onto coarse-grained beads, checked on files no one here
wrote: bead positions against MDAnalysis centres of the same atom groups, index files written by
`gmx make_ndx`, peptides from the peptide builder replayed through their generated mapping
template."""

import json
import shutil
import subprocess

import numpy as np
import pytest

import cgtool
from structtool import mda_file

mda = pytest.importorskip("MDAnalysis")

GMX = shutil.which("gmx")


def srcmap(tmp_path, coordinates, **sections):
    request = {"handoff": {"coordinates": str(coordinates)}, "source": {"kind": "structure"}, **sections}
    path = tmp_path / "request.json"
    path.write_text(json.dumps(request))
    return cgtool.run_raw("srcmap", path)


def mapped(tmp_path, coordinates, **sections):
    proc = srcmap(tmp_path, coordinates, **sections)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return json.loads(proc.stdout)


def failure(tmp_path, coordinates, **sections):
    proc = srcmap(tmp_path, coordinates, **sections)
    assert proc.returncode == 1, proc.stdout
    return json.loads(proc.stdout)["error"]


@pytest.fixture(scope="module")
def peptides(tmp_path_factory):
    import quor_py

    d = tmp_path_factory.mktemp("cg_srcmap_peptides")
    out = {}
    for seq in ("A", "AG", "AAAAA"):
        path = d / f"{seq}.pdb"
        quor_py.pep_build(sequence=seq, output=str(path))
        out[seq] = path
    return out


@pytest.mark.parametrize("mass_weighted", [False, True])
def test_bead_centres_match_mdanalysis_groups(tmp_path, mass_weighted):
    pdb = mda_file("adk_open.pdb")
    result = mapped(tmp_path, pdb, polymer={"enabled": True}, mass_weighted=mass_weighted)
    u = mda.Universe(str(pdb))
    assert result["summary"]["bond_source"] == "inferred_distance"
    assert result["summary"]["residue_count"] == len(u.residues)
    # the mapper partitions the heavy atoms; hydrogens stay with their residue's template
    heavy = u.select_atoms("not name H*").indices.tolist()
    assert sorted(a for b in result["beads"] for a in b["atom_indices"]) == heavy
    for bead in result["beads"]:
        group = u.atoms[bead["atom_indices"]]
        expected = group.center_of_mass() if mass_weighted else group.center_of_geometry()
        np.testing.assert_allclose(bead["center"], expected, atol=2e-3)
    # every bead's atoms share one residue, so the plan has one template per residue
    assert result["plan_templates"] == len(u.residues)
    assert result["plan_atoms"] == len(u.atoms)
    # PDB source without a box from its reader: the CRYST1 record gives one
    assert result["box"] is not None and result["box"][0][0] == pytest.approx(u.dimensions[0], rel=1e-5)


def test_one_conect_record_adds_to_inferred_bonds(tmp_path):
    """A deposited PDB carrying CONECT records for a few atoms only (here one added line, as for a
    ligand or a disulfide) keeps inferred bonds for every other atom: adenylate kinase maps to the
    same beads and connections with and without it, and the result says both sources were used."""
    pdb = mda_file("adk_open.pdb")
    plain = mapped(tmp_path, pdb)
    lines = pdb.read_text().splitlines()
    end = next(k for k, line in enumerate(lines) if line.startswith("END"))
    conect = tmp_path / "adk_conect.pdb"
    conect.write_text("\n".join(lines[:end] + ["CONECT 3340 3341"] + lines[end:]) + "\n")
    mixed = mapped(tmp_path, conect)
    assert plain["summary"]["bond_source"] == "inferred_distance"
    assert mixed["summary"]["bond_source"] == "coordinates_connectivity_and_inferred_distance"
    assert len(mixed["beads"]) == len(plain["beads"]) > 500
    assert [b["atom_indices"] for b in mixed["beads"]] == [b["atom_indices"] for b in plain["beads"]]
    assert mixed["connections"] == plain["connections"] and len(plain["connections"]) > 500
    warning = next(w for w in mixed["warnings"] if w["code"] == "vorn_cg.bonds_inferred_from_coordinates")
    assert warning["explicit_bonds"] == 1 and warning["atoms_without_explicit_bonds"] == 3341 - 2
    # Bonds the records do not cover are inferred only where inference is allowed.
    kept = mapped(tmp_path, conect, bonding={"infer_bonds": False})
    assert kept["summary"]["bond_source"] == "coordinates_connectivity"
    assert len(kept["connections"]) <= 1


@pytest.mark.parametrize(
    "seq, names_first, names_last, roles",
    [
        ("A", "T", "T", ["head"]),
        ("AG", "H", "T", ["head", "tail"]),
        ("AAAAA", "H", "T", ["head", "middle", "middle", "middle", "tail"]),
    ],
)
def test_automatic_roles_and_names(tmp_path, peptides, seq, names_first, names_last, roles):
    result = mapped(tmp_path, peptides[seq], polymer={"enabled": True})
    residues = result["provenance"]["residue_interpretation"]["residues"]
    assert [r["role"] for r in residues] == roles
    first = [b["name"] for b in result["beads"] if b["resid"] == residues[0]["resid"]]
    last = [b["name"] for b in result["beads"] if b["resid"] == residues[-1]["resid"]]
    assert all(n.startswith(names_first) for n in first)
    assert all(n.startswith(names_last) for n in last)
    # standalone: names are the mapper's bead types and every role is standalone
    plain = mapped(tmp_path, peptides[seq])
    assert {r["role"] for r in plain["provenance"]["residue_interpretation"]["residues"]} == {"standalone"}
    assert all(b["name"] == b["bead_type"] for b in plain["beads"])
    assert plain["summary"]["terminal_aware"] is False


@pytest.mark.parametrize("policy", ["strict_graph", "assignment_only"])
def test_generated_template_replays_to_same_beads(tmp_path, peptides, policy):
    auto = mapped(tmp_path, peptides["AAAAA"], polymer={"enabled": True})
    template = tmp_path / "template.json"
    template.write_text(json.dumps(auto["mapping_document"]))
    replay = mapped(tmp_path, peptides["AAAAA"], mapping={"mode": "template", "template": str(template), "template_policy": policy})
    assert [b["atom_indices"] for b in replay["beads"]] == [b["atom_indices"] for b in auto["beads"]]
    assert [b["name"] for b in replay["beads"]] == [b["name"] for b in auto["beads"]]
    classing = replay["summary"]["bonded_parameter_classing"]
    assert classing["class_source"] == "template"
    assert replay["mapping_document"]["template_match_report"]["unmapped_atoms"] == 0
    if policy == "strict_graph":
        assert replay["connections"] == auto["connections"]
        assert classing["connection_source"] == "source_geometry"
    else:
        assert classing["connection_source"] == "template_role_order"
        assert replay["warnings"][-1]["code"] == "vorn_cg.template_assignment_only"
    # repeated middle residues share their bond classes
    counts = classing["raw_instance_counts"]
    assert counts["bonds"] == len(replay["connections"])


def test_strict_replay_refuses_a_wrong_element(tmp_path, peptides):
    auto = mapped(tmp_path, peptides["AAAAA"], polymer={"enabled": True})
    doc = auto["mapping_document"]
    bead = doc["residue_role_templates"]["middle"]["beads"][0]
    bead["elements"] = ["S"] * len(bead["atom_names"])
    template = tmp_path / "template.json"
    template.write_text(json.dumps(doc))
    message = failure(tmp_path, peptides["AAAAA"], mapping={"mode": "template", "template": str(template)})
    assert message.startswith(f"mapping template bead {bead['name']} element mismatch in residue ALA 2: expected [\"S\"")
    # assignment only takes the atom names as the authority
    mapped(tmp_path, peptides["AAAAA"], mapping={"mode": "template", "template": str(template), "template_policy": "assignment_only"})


@pytest.fixture(scope="module")
def adk_index(tmp_path_factory):
    if GMX is None:
        pytest.skip("GROMACS (gmx) not installed")
    d = tmp_path_factory.mktemp("cg_srcmap_ndx")
    pdb = mda_file("adk_open.pdb")
    proc = subprocess.run(
        [GMX, "-quiet", "make_ndx", "-f", str(pdb), "-o", "index.ndx"], cwd=d, input="r 1-3\nr 3-4\nq\n", capture_output=True, text=True
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return d / "index.ndx"


def ndx_sections(path):
    names, groups = [], []
    for line in path.read_text().splitlines():
        if line.strip().startswith("["):
            names.append(line.strip()[1:-1].strip())
            groups.append([])
        elif line.strip():
            groups[-1].extend(int(t) - 1 for t in line.split())
    return names, groups


def test_index_file_beads_from_make_ndx(tmp_path, adk_index):
    pdb = mda_file("adk_open.pdb")
    result = mapped(tmp_path, pdb, mapping={"mode": "ndx", "ndx": str(adk_index)})
    names, groups = ndx_sections(adk_index)
    assert [b["name"] for b in result["beads"]] == names
    assert [b["atom_indices"] for b in result["beads"]] == groups
    u = mda.Universe(str(pdb))
    for bead in result["beads"][-2:]:
        np.testing.assert_allclose(bead["center"], u.atoms[bead["atom_indices"]].center_of_geometry(), atol=2e-3)
    # residue 3 is in both of the last two groups: the later one owns its atoms
    last = len(names) - 1
    owner = {e["aa_atom_index"]: e["cg_bead_index"] for e in result["provenance"]["aa_atom_to_cg_bead"]}
    assert all(owner[a] == last for a in u.select_atoms("resid 3").indices)
    assert result["warnings"] == [] and result["summary"]["warning_count"] == 0
    assert result["mapping_document"]["schema_version"] == "vorn-cg.ndx_mapping.v1"
    # index-file mode keeps only the molecule's own box: the PDB reader's CRYST1 cell
    cell = np.array(result["box"])
    np.testing.assert_allclose(np.linalg.norm(cell, axis=1), u.dimensions[:3], atol=1e-3)


def test_index_file_beyond_a_selected_source(tmp_path, adk_index):
    pdb = mda_file("adk_open.pdb")
    message = failure(
        tmp_path, pdb, source={"kind": "structure", "selection": "resid 1:3"}, mapping={"mode": "ndx", "ndx": str(adk_index)}
    )
    u = mda.Universe(str(pdb))
    n = len(u.select_atoms("resid 1:3"))
    assert message == f"mapping.ndx bead 'System' references atom index {n + 1} but source has {n} atoms"


def test_selection_renumbers_and_is_recorded(tmp_path):
    pdb = mda_file("adk_open.pdb")
    result = mapped(tmp_path, pdb, source={"kind": "structure", "selection": "resid 5:7"})
    u = mda.Universe(str(pdb))
    chosen = u.select_atoms("resid 5:7")
    assert result["warnings"][0] == {
        "code": "vorn_cg.source_selection_applied",
        "severity": "info",
        "message": "source selection was applied before CG mapping",
        "selection": "resid 5:7",
        "selected_atoms": len(chosen),
        "source_atoms": len(u.atoms),
    }
    assert result["summary"]["residue_count"] == 3
    for bead in result["beads"]:
        np.testing.assert_allclose(bead["center"], chosen[bead["atom_indices"]].center_of_geometry(), atol=2e-3)
    selection = result["provenance"]["selection"]
    heavy = [a for b in result["beads"] for a in b["atom_indices"]]
    assert selection["selection"] == "resid 5:7" and selection["selected_atom_count"] == len(heavy)
    assert max(heavy) < len(chosen)
    assert selection["policy"].startswith("source.selection/source.target_selection declared")


def test_explicit_conect_bonds_and_smiles_hints(tmp_path):
    # 1hvr carries CONECT records; phenyl rings of its inhibitor are aromatic by geometry
    pdb = mda_file("1hvr.pdb")
    hints = [{"kind": "smiles", "scope": "molecule", "value": "c1ccccc1CCO"}, {"kind": "template", "scope": "residue", "path": "x.json"}]
    result = mapped(tmp_path, pdb, bonding={"infer_bonds": False}, chemistry_hints=hints)
    assert result["summary"]["bond_source"] == "coordinates_connectivity"
    codes = [w["code"] for w in result["warnings"]]
    # A PDB file carries no charges: the protein's charged residues make the neutral-model warning.
    assert codes == ["vorn_cg.chemistry_hints_recorded", "vorn_cg.chemistry_hint_validated",
                     "vorn_cg.source_charges_missing"]
    assert result["warnings"][0]["hint_count"] == 2
    assert [h["kind"] for h in result["provenance"]["chemistry_hints"]] == ["smiles", "template"]
    assert result["provenance"]["chemistry_hints"][1] == {"kind": "template", "path": "x.json", "scope": "residue", "value": None}


def test_bond_inference_refused_and_error_policy(tmp_path):
    gro = mda_file("martini_dppc_chol_bilayer.gro")
    assert failure(tmp_path, gro, source={"kind": "smiles"}) == (
        "source structure has no explicit bonds; set bonding.infer_bonds=true to infer bonds from coordinates"
    )


def implied_terms(connections, bead_count):
    """Angles and dihedrals implied by bead connections, written out independently of the tool."""
    neighbours = {b: set() for b in range(bead_count)}
    for i, j in connections:
        neighbours[i].add(j)
        neighbours[j].add(i)
    angles = sorted((a, c, b) for c in range(bead_count) for a in neighbours[c] for b in neighbours[c] if a < b)
    dihedrals = set()
    for g, h in connections:
        for t in neighbours[g] - {h}:
            for w in neighbours[h] - {g, t}:
                dihedrals.add((t, g, h, w) if t < w else (w, h, g, t))
    return angles, sorted(dihedrals)


def canonical(member):
    return min(tuple(member), tuple(reversed(member)))


def members_of(groups):
    return [canonical(m) for g in groups for m in g["members"]]


@pytest.fixture(scope="module")
def replay_template(peptides, tmp_path_factory):
    d = tmp_path_factory.mktemp("cg_srcmap_classing")
    auto = mapped(d, peptides["AAAAA"], polymer={"enabled": True})
    template = d / "template.json"
    template.write_text(json.dumps(auto["mapping_document"]))
    return template


def replay(tmp_path, peptides, template, classing=None, run=mapped):
    mapping = {"mode": "template", "template": str(template)}
    if classing is not None:
        mapping["bonded_classing"] = classing
    return run(tmp_path, peptides["AAAAA"], mapping=mapping)


def test_template_replay_generates_labelled_bonded_terms(tmp_path, peptides, replay_template):
    result = replay(tmp_path, peptides, replay_template)
    beads, terms = result["beads"], result["bonded_terms"]
    connections = [tuple(c) for c in result["connections"]]
    # one bond per connection; angles and dihedrals are those the connections imply
    assert sorted(members_of(terms["bonds"])) == sorted(connections)
    angles, dihedrals = implied_terms(connections, len(beads))
    assert sorted(members_of(terms["angles"])) == sorted(canonical(a) for a in angles)
    assert sorted(members_of(terms["dihedrals"])) == sorted(canonical(d) for d in dihedrals)
    assert terms["constraints"] == [] and terms["virtual_sites"] == []

    # bond labels: kind, roles in reading order, then role code and bead name of each bead, middle
    # residues coded by their offset from the lowest residue of the term
    entries = result["provenance"]["residue_to_bead_map"]
    assert [e["role"] for e in entries] == ["head", "middle", "middle", "middle", "tail"]
    residue_of = {b: (e["residue_index"], e["role"]) for e in entries for b in e["beads"]}

    def key(b):
        return f"{residue_of[b][1]}:{residue_of[b][0]}:{beads[b]['name']}"

    def descriptor(b, low):
        role = residue_of[b][1]
        code = {"head": "H", "tail": "T"}.get(role, f"M{residue_of[b][0] - low}")
        return f"{code}_{beads[b]['name']}"

    for group in terms["bonds"]:
        for i, j in group["members"]:
            a, b = (j, i) if [key(j), key(i)] < [key(i), key(j)] else (i, j)
            roles = list(dict.fromkeys([residue_of[a][1], residue_of[b][1]]))
            low = min(residue_of[a][0], residue_of[b][0])
            assert group["label"] == f"bond.{'_'.join(roles)}.{descriptor(a, low)}__{descriptor(b, low)}"
    labels = [g["label"] for g in terms["bonds"]]
    assert labels == sorted(labels)
    # the same bond of every middle residue falls into one class
    inner = next(g for g in terms["bonds"] if g["label"].startswith("bond.middle.M0_") and "__M0_" in g["label"])
    assert len(inner["members"]) == 3

    classing = result["summary"]["bonded_parameter_classing"]
    assert classing["class_counts"] == {k: len(terms[k]) for k in ("bonds", "angles", "dihedrals")}
    assert classing["raw_instance_counts"] == {k: sum(len(g["members"]) for g in terms[k]) for k in ("bonds", "angles", "dihedrals")}
    summary = result["summary"]["bonded_classing_summary"]
    assert (summary["mode"], summary["source"], summary["connection_source"]) == ("auto", "template_role_order", "source_geometry")


def test_template_replay_explicit_and_patched_classes(tmp_path, peptides, replay_template):
    generated = replay(tmp_path, peptides, replay_template)["bonded_terms"]
    inner = next(g for g in generated["bonds"] if len(g["members"]) == 3)
    first_two = [g["label"] for g in generated["bonds"][:2]]
    angle = next(g for g in generated["angles"] if len(g["members"]) == 2)
    dihedral = generated["dihedrals"][0]["label"]

    # explicit: listed members in their own orientation, every other term in a class of its own
    reversed_members = [list(reversed(m)) for m in inner["members"]]
    result = replay(tmp_path, peptides, replay_template,
                    {"mode": "explicit", "on_unclassified": "singleton", "source": "curated",
                     "bonds": [{"label": " bond.backbone ", "members": reversed_members}]})
    terms = result["bonded_terms"]
    assert terms["bonds"][0] == {"label": "bond.backbone", "members": reversed_members}
    n_bonds = sum(len(g["members"]) for g in generated["bonds"])
    assert len(terms["bonds"]) == 1 + n_bonds - 3
    for group in terms["bonds"][1:]:
        (i, j), = group["members"]
        assert group["label"] == f"bond.singleton.{i}_{j}"
    assert all(len(g["members"]) == 1 for g in terms["angles"] + terms["dihedrals"])
    summary = result["summary"]["bonded_classing_summary"]
    assert (summary["class_source"], summary["source"]) == ("explicit", "curated")
    assert summary["unclassified_counts"] == {"bonds": 0, "angles": 0, "dihedrals": 0}

    # the same bond in two classes: refused, unless duplicates are allowed; "drop" loses the rest
    two = [{"label": "bond.x", "members": inner["members"][:1]}, {"label": "bond.y", "members": inner["members"][:1]}]
    message = replay(tmp_path, peptides, replay_template, {"mode": "explicit", "bonds": two}, run=failure)
    i, j = inner["members"][0]
    assert message == f"mapping.bonded_classing.bonds member [{i}, {j}] is assigned to more than one class"
    allowed = replay(tmp_path, peptides, replay_template,
                     {"mode": "explicit", "on_duplicate_member": "allow", "on_unclassified": "drop", "bonds": two})
    assert allowed["bonded_terms"]["bonds"] == two
    assert allowed["bonded_terms"]["angles"] == [] and allowed["bonded_terms"]["dihedrals"] == []
    counts = allowed["summary"]["bonded_parameter_classing"]["unclassified_counts"]
    assert counts["bonds"] == n_bonds - 1

    # patch: merge, split, rename applied in that order to the generated classes
    keep, move = angle["members"]
    result = replay(tmp_path, peptides, replay_template,
                    {"mode": "patch",
                     "merge": [{"label": "bond.ends", "from": first_two}],
                     "split": [{"from": angle["label"], "into": [{"label": "angle.moved", "members": [list(reversed(move))]}]}],
                     "rename": [{"from": "bond.ends", "to": "bond.terminal"}, {"from": dihedral, "to": "dihedral.first"}]})
    terms = result["bonded_terms"]
    merged = [m for g in generated["bonds"][:2] for m in g["members"]]
    assert terms["bonds"][-1] == {"label": "bond.terminal", "members": merged}
    assert [g["label"] for g in terms["bonds"][:-1]] == [g["label"] for g in generated["bonds"][2:]]
    assert terms["angles"][-2:] == [{"label": "angle.moved", "members": [list(reversed(move))]},
                                    {"label": angle["label"], "members": [keep]}]
    assert terms["dihedrals"][0]["label"] == "dihedral.first"
    assert result["summary"]["bonded_parameter_classing"]["class_source"] == "patch"
    assert sorted(members_of(terms["bonds"])) == sorted(members_of(generated["bonds"]))

    # a later step that names a label an earlier step removed fails as missing
    message = replay(tmp_path, peptides, replay_template,
                     {"mode": "patch", "merge": [{"label": "bond.ends", "from": first_two}],
                      "rename": [{"from": first_two[0], "to": "bond.z"}]}, run=failure)
    assert message == f"mapping.bonded_classing.patch requested bonds class label does not exist: {first_two[0]}"
    message = replay(tmp_path, peptides, replay_template, {"mode": "patch", "base": "Auto"}, run=failure)
    assert message == "mapping.bonded_classing.patch base must be auto"


def test_smiles_hint_of_many_rings_against_their_geometry(tmp_path):
    # 60 separate benzene molecules embedded by RDKit: the geometry side counts every ring (as
    # RDKit's ring perception of the written file does); a hint of 60 dot-separated benzenes is
    # read as its largest part, one ring
    Chem = pytest.importorskip("rdkit.Chem")
    from rdkit.Chem import AllChem

    benzene = Chem.AddHs(Chem.MolFromSmiles("c1ccccc1"))
    assert AllChem.EmbedMolecule(benzene, randomSeed=11) == 0
    combined = None
    for k in range(60):
        copy = Chem.Mol(benzene)
        conf = copy.GetConformer()
        for i in range(copy.GetNumAtoms()):
            p = conf.GetAtomPosition(i)
            conf.SetAtomPosition(i, (p.x + 9.0 * (k % 4), p.y + 9.0 * (k // 4 % 4), p.z + 9.0 * (k // 16)))
        combined = copy if combined is None else Chem.CombineMols(combined, copy)
    pdb = tmp_path / "benzenes.pdb"
    # RDKit lists only its multiple bonds as CONECT records: drop them, the bonds are inferred
    block = Chem.MolToPDBBlock(combined)
    pdb.write_text("".join(line + "\n" for line in block.splitlines() if not line.startswith("CONECT")))
    peer = Chem.MolFromPDBFile(str(pdb), removeHs=False)
    six_rings = sum(1 for r in peer.GetRingInfo().AtomRings() if len(r) == 6)
    assert six_rings == 60

    hint = ".".join(["c1ccccc1"] * 60)
    result = mapped(tmp_path, pdb, chemistry_hints=[{"kind": "smiles", "scope": "solvent", "value": hint}],
                    chemistry_policy={"on_conflict": "error"})
    validated = next(w for w in result["warnings"] if w["code"] == "vorn_cg.chemistry_hint_validated")
    assert validated["geometry_aromatic_six_ring_count"] == six_rings
    assert validated["hint_aromatic_six_ring_count"] == 1
    # a hint of a larger single molecule than the geometry holds is still a conflict
    message = failure(tmp_path, pdb, chemistry_hints=[{"kind": "smiles", "scope": "x", "value": "c1ccc(cc1)" * 61 + "C"}],
                      chemistry_policy={"on_conflict": "error"})
    assert json.loads(message)["hint_aromatic_six_ring_count"] == 61


def minimum_image_offsets(centres, atom_groups, positions, dimensions):
    """For each bead, how far (Å) its centre lies from the centre of its atoms taken by the minimum
    image of the cell `dimensions` (MDAnalysis form) relative to the bead's first atom, itself
    measured by the minimum image."""
    from MDAnalysis.lib.distances import minimize_vectors

    out = []
    for centre, atoms in zip(centres, atom_groups):
        p = positions[atoms]
        d = minimize_vectors((p - p[0]).astype(np.float32), dimensions)
        offset = minimize_vectors((np.asarray(centre) - (p[0] + d.mean(axis=0)))[None].astype(np.float32), dimensions)
        out.append(float(np.linalg.norm(offset)))
    return np.array(out)


def test_wrapped_protein_maps_as_the_whole_one(tmp_path):
    """Gramicidin centred on the corner of a 40 Å cell and wrapped atom by atom into it (MDAnalysis
    writes the PDB with its CRYST1) maps to the beads of the deposited, whole structure, every bead
    at the minimum-image centre of its atoms; AdK as GROMACS wrote it into its box
    (adk_oplsaa.gro) likewise."""
    source = mda_file("1grm_single.pdb")
    whole = mapped(tmp_path, source)
    u = mda.Universe(str(source))
    u.dimensions = [40.0, 40.0, 40.0, 90.0, 90.0, 90.0]
    u.atoms.positions = u.atoms.positions - u.atoms.center_of_geometry()
    u.atoms.wrap(inplace=True)
    wrapped_pdb = tmp_path / "grm_wrapped.pdb"
    u.atoms.write(str(wrapped_pdb))
    assert np.ptp(mda.Universe(str(wrapped_pdb)).atoms.positions, axis=0).min() > 35.0  # cut at every face pair
    wrapped = mapped(tmp_path, wrapped_pdb)
    assert wrapped["box"] is not None and not [w for w in wrapped["warnings"] if w["code"] == "vorn_cg.source_cell_ignored"]
    assert [b["atom_indices"] for b in wrapped["beads"]] == [b["atom_indices"] for b in whole["beads"]]
    assert [b["name"] for b in wrapped["beads"]] == [b["name"] for b in whole["beads"]]
    assert wrapped["connections"] == whole["connections"]
    assert wrapped["plan_templates"] == whole["plan_templates"]
    positions = mda.Universe(str(wrapped_pdb)).atoms.positions
    offsets = minimum_image_offsets([b["center"] for b in wrapped["beads"]], [b["atom_indices"] for b in wrapped["beads"]],
                                    positions, u.dimensions)
    assert offsets.max() < 0.01, offsets.max()

    gro = mda_file("adk_oplsaa.gro")
    adk = mda.Universe(str(gro))
    protein = adk.select_atoms("protein")
    assert np.ptp(protein.positions, axis=0).max() > 0.9 * adk.dimensions[0]  # the protein crosses a face
    result = mapped(tmp_path, gro, source={"kind": "structure", "selection": "protein"})
    offsets = minimum_image_offsets([b["center"] for b in result["beads"]], [b["atom_indices"] for b in result["beads"]],
                                    protein.positions, adk.dimensions)
    assert len(offsets) > 400 and offsets.max() < 0.01, offsets.max()


def test_mmcif_with_alternate_locations_maps_as_its_pdb(tmp_path):
    """19hc holds 77 atoms in conformers A and B. Its PDB and the mmCIF gemmi writes of it map to
    the same atoms and beads: the first alternate location of each residue is read, never both.
    (The PDB's CONECT records, which the mmCIF does not carry, are left out of both: the hemes'
    bonds are then inferred alike.)"""
    import gzip

    gemmi = pytest.importorskip("gemmi")
    pdb = tmp_path / "19hc.pdb"
    text = gzip.decompress(mda_file("19hc.pdb.gz").read_bytes()).decode()
    pdb.write_text("".join(line for line in text.splitlines(True) if not line.startswith("CONECT")))
    structure = gemmi.read_structure(str(pdb))
    structure.setup_entities()
    cif = tmp_path / "19hc.cif"
    structure.make_mmcif_document().write_file(str(cif))
    assert sum(line.startswith(("ATOM", "HETATM")) for line in cif.read_text().splitlines()) == 6098
    from_pdb = mapped(tmp_path, pdb)
    from_cif = mapped(tmp_path, cif)
    assert from_pdb["plan_atoms"] == from_cif["plan_atoms"] == 6021
    # gemmi lists each chain's ligands after its polymer: the same beads, in its order.
    def beads(result):
        return sorted((b["resname"], b["name"], len(b["atom_indices"]), *np.round(b["center"], 2).tolist())
                      for b in result["beads"])

    assert len(from_cif["beads"]) == len(from_pdb["beads"]) > 2600
    assert beads(from_cif) == beads(from_pdb)


def test_haem_maps_alike_with_and_without_its_bond_records(tmp_path):
    """19hc's 18 haems as the PDB gives them (CONECT records for every haem bond, the iron to its
    four nitrogens included, and for the links to cysteines and histidines), the same file without
    CONECT, and the mmCIF gemmi writes of it (links only, in _struct_conn) map to the same beads:
    a record adds bonds to those distances give, never takes any away, and the iron bonds to its
    nitrogens by distance within its residue. Each haem bead is a bonded fragment of the haem as
    its records give it, of at most four heavy atoms, the iron in none."""
    import gzip

    gemmi = pytest.importorskip("gemmi")
    nx = pytest.importorskip("networkx")
    text = gzip.decompress(mda_file("19hc.pdb.gz").read_bytes()).decode()
    pdb = tmp_path / "19hc.pdb"
    pdb.write_text(text)
    bare = tmp_path / "19hc_bare.pdb"
    bare.write_text("".join(line for line in text.splitlines(True) if not line.startswith("CONECT")))
    structure = gemmi.read_structure(str(pdb))
    structure.setup_entities()
    cif = tmp_path / "19hc.cif"
    structure.make_mmcif_document().write_file(str(cif))
    assert "_struct_conn." in cif.read_text() and "CONECT" not in cif.read_text()
    results = {name: mapped(tmp_path, path) for name, path in (("conect", pdb), ("bare", bare), ("cif", cif))}
    assert results["conect"]["summary"]["bond_source"] == "coordinates_connectivity_and_inferred_distance"
    assert results["bare"]["summary"]["bond_source"] == "inferred_distance"
    assert results["cif"]["summary"]["bond_source"] == "coordinates_connectivity_and_inferred_distance"

    # the same atoms in the same beads (the two PDBs in one atom order; gemmi lists each chain's
    # ligands after its polymer, so its beads are compared by residue, name, size and centre)
    assert [b["atom_indices"] for b in results["bare"]["beads"]] == [b["atom_indices"] for b in results["conect"]["beads"]]

    def beads(result):
        return sorted((b["resname"], b["resid"], b["name"], len(b["atom_indices"]), *np.round(b["center"], 2).tolist())
                      for b in result["beads"])

    assert beads(results["cif"]) == beads(results["conect"]) == beads(results["bare"])
    # the links the records name join the same beads in the PDB and the mmCIF
    def joins(result):
        centre = [tuple(np.round(b["center"], 2)) for b in result["beads"]]
        return sorted(tuple(sorted((centre[i], centre[j]))) for i, j in result["connections"])

    assert joins(results["cif"]) == joins(results["conect"])

    # every haem bead against the haem's graph as its CONECT records give it
    u = mda.Universe(str(pdb))
    first = {}
    kept = []  # the first alternate location of each residue, as the mapper reads it
    for atom in u.atoms:
        if atom.altLoc:
            first.setdefault((atom.segid, atom.chainID, atom.resid), atom.altLoc)
            if first[(atom.segid, atom.chainID, atom.resid)] != atom.altLoc:
                continue
        kept.append(atom.index)
    assert len(kept) == results["conect"]["plan_atoms"]
    graph = nx.Graph()
    graph.add_edges_from((int(a), int(b)) for a, b in u.atoms.bonds.indices)
    haems = u.select_atoms("resname HEM").residues
    assert len(haems) == 18
    seen = set()
    for bead in results["bare"]["beads"]:
        atoms = [kept[i] for i in bead["atom_indices"]]
        if bead["resname"] != "HEM":
            continue
        assert len({u.atoms[a].resindex for a in atoms}) == 1
        assert 1 <= len(atoms) <= 4 and "FE" not in u.atoms[atoms].names
        assert nx.is_connected(graph.subgraph(atoms)), u.atoms[atoms].names
        seen.update(atoms)
    assert seen == set(haems.atoms.select_atoms("not name FE").indices)


@pytest.mark.parametrize("flavor", [0, 2])
def test_partial_bond_records_add_to_inferred_bonds(tmp_path, flavor):
    """RDKit writes a PDB's CONECT records for every bond, or (flavour 2) for its multiple bonds
    only, which name every ring atom of benzoic acid but leave out the single bonds between them.
    Either maps as the file without records does."""
    Chem = pytest.importorskip("rdkit.Chem")
    from rdkit.Chem import AllChem

    molecule = Chem.AddHs(Chem.MolFromSmiles("c1ccccc1C(=O)O"))
    assert AllChem.EmbedMolecule(molecule, randomSeed=7) == 0
    block = Chem.MolToPDBBlock(molecule, flavor=flavor)
    records = tmp_path / "records.pdb"
    records.write_text(block)
    bare = tmp_path / "bare.pdb"
    bare.write_text("".join(line + "\n" for line in block.splitlines() if not line.startswith("CONECT")))
    assert "CONECT" in block
    with_records, without = mapped(tmp_path, records), mapped(tmp_path, bare)
    assert without["summary"]["bond_source"] == "inferred_distance"
    assert [b["atom_indices"] for b in with_records["beads"]] == [b["atom_indices"] for b in without["beads"]]
    assert with_records["connections"] == without["connections"]
    assert with_records["summary"]["bond_count"] == without["summary"]["bond_count"] == molecule.GetNumBonds()


TWO_ETHANES_GRO = """two ethanes
    4
    1ETH     C1    1   0.100   0.100   0.100
    1ETH     C2    2   0.250   0.100   0.100
    2ETH     C1    3   0.900   0.100   0.100
    2ETH     C2    4   1.050   0.100   0.100
   3.00000   3.00000   3.00000
"""


@pytest.mark.parametrize("function, connections", [(1, [[0, 1]]), (2, [])])
def test_gromacs_constraints_bond_the_source_as_their_function_says(tmp_path, function, connections):
    # GROMACS joins the atoms of a constraint of function 1 (it excludes their nonbonded pair, as a
    # bond's) and leaves those of function 2 apart: the two residues' beads are connected by the
    # first only, however far apart the atoms lie (0.65 nm here, beyond any covalent bond).
    gro = tmp_path / "two.gro"
    gro.write_text(TWO_ETHANES_GRO)
    top = tmp_path / "two.top"
    top.write_text("[ defaults ]\n1 2 yes 0.5 0.8333\n[ atomtypes ]\nCT 12.011 0.0 A 0.34 0.45\n"
                   "[ moleculetype ]\nPAIR 3\n[ atoms ]\n1 CT 1 ETH C1 1 0.0 12.011\n2 CT 1 ETH C2 2 0.0 12.011\n"
                   "3 CT 2 ETH C1 3 0.0 12.011\n4 CT 2 ETH C2 4 0.0 12.011\n[ bonds ]\n1 2 1 0.15 1000\n"
                   f"3 4 1 0.15 1000\n[ constraints ]\n2 3 {function} 0.65\n[ system ]\ntwo\n[ molecules ]\nPAIR 1\n")
    request = {"handoff": {"coordinates": str(gro), "topology": str(top)}, "source": {"kind": "structure"}}
    path = tmp_path / "request.json"
    path.write_text(json.dumps(request))
    proc = cgtool.run_raw("srcmap", path)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    result = json.loads(proc.stdout)
    assert result["summary"]["bond_source"] == "coordinates_connectivity"
    assert result["summary"]["bond_count"] == 2 + len(connections)
    assert result["connections"] == connections
