"""Agreement of the automatic bead mapping with published Martini 3 models (the small-molecule
database of Alessandri et al. 2022 and the Martini 3 isoleucine): per molecule, whether the bead
count matches and how many published beads the mapper reproduces exactly (same heavy atoms).
Published ring beads share atoms, so only beads without shared atoms can be matched; the figures
recorded here for the two earlier run rules are what they gave on the same table."""

import json
from pathlib import Path

import pytest

import cgtool

TABLE = json.loads((Path(__file__).resolve().parents[1] / "data" / "martini3" /
                    "published_small_molecule_mappings.json").read_text())

# Per molecule: (bead count, published beads held exactly), for runs in search order (the rule
# before beads had to be bonded fragments) and for the first bonded-fragment rule.
EARLIER = {
    "PBZOA": {"search_order": (5, 2), "first_fragment_rule": (5, 2)},
    "CLPR": {"search_order": (6, 2), "first_fragment_rule": (7, 3)},
    "NBAPH": {"search_order": (7, 0), "first_fragment_rule": (7, 1)},
    "CAFF": {"search_order": (8, 0), "first_fragment_rule": (8, 0)},
    "TDMBI": {"search_order": (9, 1), "first_fragment_rule": (9, 1)},
    "3HT": {"search_order": (4, 1), "first_fragment_rule": (4, 1)},
    "CUME": {"search_order": (4, 1), "first_fragment_rule": (4, 1)},
    "MBZOA": {"search_order": (5, 0), "first_fragment_rule": (5, 0)},
    "DMAN": {"search_order": (4, 1), "first_fragment_rule": (4, 1)},
    "ILE": {"search_order": (3, 0), "first_fragment_rule": (4, 0)},
}


def agreement(beads, published):
    ours = {frozenset(b) for b in beads}
    return len(beads), sum(frozenset(b) in ours for b in published)


def measured():
    out = {}
    for m in TABLE["molecules"]:
        beads = cgtool.run("map", m["smiles"])["bead_atoms"]
        out[m["id"]] = agreement(beads, m["beads"])
    return out


def test_every_bead_is_a_bonded_fragment_of_the_published_molecules():
    Chem = pytest.importorskip("rdkit.Chem")
    for m in TABLE["molecules"]:
        mol = Chem.MolFromSmiles(m["smiles"])
        for bead in cgtool.run("map", m["smiles"])["bead_atoms"]:
            reached = {bead[0]}
            frontier = [bead[0]]
            while frontier:
                atom = mol.GetAtomWithIdx(frontier.pop())
                for n in atom.GetNeighbors():
                    if n.GetIdx() in bead and n.GetIdx() not in reached:
                        reached.add(n.GetIdx())
                        frontier.append(n.GetIdx())
            assert reached == set(bead), (m["id"], bead)


def test_agreement_with_published_models_is_kept():
    now = measured()
    # What the current rule gives (the table in the guide).
    assert sum(held for _, held in now.values()) == 13
    assert now["CLPR"] == (6, 4) and now["NBAPH"] == (6, 2) and now["3HT"] == (4, 1) and now["CAFF"] == (8, 1)
    assert now["ILE"] == (3, 0)
    published = {m["id"]: len(m["beads"]) for m in TABLE["molecules"]}
    for rule in ("search_order", "first_fragment_rule"):
        before = {k: v[rule] for k, v in EARLIER.items()}
        held_now = sum(now[k][1] for k in published)
        held_before = sum(before[k][1] for k in published)
        counts_now = sum(now[k][0] == published[k] for k in published)
        counts_before = sum(before[k][0] == published[k] for k in published)
        assert held_now >= held_before, (rule, now, before)
        assert counts_now >= counts_before, (rule, now, before)
        # No molecule loses a bead it held.
        for k in published:
            assert now[k][1] >= before[k][1], (rule, k, now[k], before[k])
