"""A protein inserted into a membrane without a footprint, read back with gemmi: thrombin
(MDAnalysisTests' 1A2C) in a POPC/POPG bilayer takes its own footprint, as `"footprint": {}`
gives it, and no lipid bead comes near its atoms; a footprint too small for it is refused, naming
the field; a protein placed clear of the membrane makes no hole in it."""

import json
import os

import numpy as np
import pytest

import quor_py

gemmi = pytest.importorskip("gemmi")
MDAnalysisTests = pytest.importorskip("MDAnalysisTests")
THROMBIN = os.path.join(os.path.dirname(MDAnalysisTests.__file__), "data", "1A2C.pqr")
# The lipid residue names as gemmi reads them from a PDB's three-column field.
LIPIDS = ("POP",)


def request(footprint="absent", centre_z=0.0, box_z=120.0):
    leaflet = lambda side: {"name": side, "side": side, "apl_angstrom2": 64.0,
                            "composition": [{"lipid": "POPC", "fraction": 0.7}, {"lipid": "POPG", "fraction": 0.3}]}
    protein = {"name": "thrombin", "coordinates": THROMBIN, "placement": {"center_angstrom": [0.0, 0.0, centre_z]}}
    if footprint != "absent":
        protein["footprint"] = footprint
    return {"system": {"box_size_angstrom": [120.0, 120.0, box_z]},
            "membranes": [{"name": "bilayer", "leaflets": [leaflet("upper"), leaflet("lower")]}],
            "proteins": [protein], "outputs": {"coordinates": "s.pdb", "manifest": "s.json"}}


def build(req, folder):
    with pytest.MonkeyPatch.context() as mp:
        mp.chdir(folder)
        return quor_py.cg_build_run(json.dumps(req))


def protein_and_lipids(path):
    """gemmi's reading of the written PDB: the protein atoms and the lipid beads."""
    structure = gemmi.read_structure(str(path))
    protein, lipids = [], []
    for chain in structure[0]:
        for residue in chain:
            for atom in residue:
                (lipids if residue.name.startswith(LIPIDS) else protein).append(atom.pos.tolist())
    return np.array(protein), np.array(lipids)


def closest_lipid(protein, lipids):
    """Distance from each protein atom to its nearest lipid bead (the box is wide enough that no
    periodic image comes nearer)."""
    out = np.full(len(protein), np.inf)
    for start in range(0, len(lipids), 2000):
        chunk = lipids[start:start + 2000]
        d = np.sqrt(((protein[:, None, :] - chunk[None, :, :]) ** 2).sum(axis=2)).min(axis=1)
        out = np.minimum(out, d)
    return out


@pytest.mark.parametrize("footprint, warned", [("absent", True), ({}, False)], ids=["no-footprint", "empty-footprint"])
def test_a_protein_without_a_footprint_takes_its_own(tmp_path, footprint, warned):
    """Before, the build without a footprint exited 0 with lipid beads 0.27 Å from protein atoms
    and 382 atoms within 2 Å of a lipid; now both requests keep every lipid bead 11.86 Å away."""
    code, checked = quor_py.cg_build_validate(json.dumps(request(footprint)))
    assert code == 0, checked
    code, result = build(request(footprint), tmp_path)
    assert code == 0, result
    codes = [w["code"] for w in result["warnings"]]
    assert ("W_PROTEIN_OWN_FOOTPRINT" in codes) is warned
    assert [w["code"] for w in checked["warnings"]] == codes
    if warned:
        (w,) = [w for w in result["warnings"] if w["code"] == "W_PROTEIN_OWN_FOOTPRINT"]
        assert w["path"] == "proteins[0].footprint"
    protein, lipids = protein_and_lipids(tmp_path / "s.pdb")
    with open(THROMBIN) as pqr:
        assert len(protein) == sum(line.startswith(("ATOM", "HETATM")) for line in pqr) and len(lipids) > 3000
    assert closest_lipid(protein, lipids).min() == pytest.approx(11.858, abs=0.01)


def test_a_footprint_too_small_for_the_protein_is_refused(tmp_path):
    code, result = build(request({"radius_angstrom": 3.0, "buffer_angstrom": 0.0}), tmp_path)
    assert code == 2 and result["status"] == "error"
    error = result["error"]
    assert error["path"] == "proteins[0].footprint"
    assert "of its atoms lie within 2 angstrom of a lipid bead" in error["message"]
    assert "no file was written" in error["message"]
    assert not (tmp_path / "s.pdb").exists()


def test_a_protein_clear_of_the_membrane_makes_no_hole(tmp_path):
    """Thrombin placed 60 Å above the mid-plane (its atoms all above the head groups): no
    footprint is taken, and the bilayer holds as many lipids as without the protein."""
    code, result = build(request(centre_z=60.0, box_z=180.0), tmp_path)
    assert code == 0, result
    assert "W_PROTEIN_OWN_FOOTPRINT" not in [w["code"] for w in result["warnings"]]
    bare = request(centre_z=60.0, box_z=180.0)
    bare.pop("proteins")
    (tmp_path / "bare").mkdir()
    code, alone = build(bare, tmp_path / "bare")
    assert code == 0, alone
    assert result["summary"]["lipid_counts"] == alone["summary"]["lipid_counts"]
    protein, lipids = protein_and_lipids(tmp_path / "s.pdb")
    assert protein[:, 2].min() > 19.32


def test_a_protein_reaching_only_into_the_lower_leaflet_takes_its_own_footprint(tmp_path):
    """Thrombin placed below the mid-plane, its highest atom 5.6 Å under it: it reaches into the
    lower leaflet and not the upper one, takes its own footprint and the build keeps the lipids
    off its atoms, where without it they would fill the protein and the build be refused."""
    code, result = build(request(centre_z=-30.0, box_z=180.0), tmp_path)
    assert code == 0, result
    assert "W_PROTEIN_OWN_FOOTPRINT" in [w["code"] for w in result["warnings"]]
    protein, lipids = protein_and_lipids(tmp_path / "s.pdb")
    assert -19.32 < protein[:, 2].max() < -1.32
    assert closest_lipid(protein, lipids).min() > 5.0


def ring_pdb(path, radius, beads=72):
    """A ring of backbone beads in the x-y plane about the origin, as PDB ATOM records."""
    lines = []
    for k in range(beads):
        t = 2.0 * np.pi * k / beads
        lines.append(f"ATOM  {k + 1:5d}  BB  ALA A{k + 1:4d}    {radius * np.cos(t):8.3f}{radius * np.sin(t):8.3f}"
                     f"{0.0:8.3f}  1.00  0.00           C\n")
    path.write_text("".join(lines) + "END\n")
    return str(path)


def test_a_boundary_that_names_one_protein_leaves_another_its_own_footprint(tmp_path):
    """A ring of radius 48 Å is the bilayer's protein_boundary and thrombin stands inside it: the
    boundary names the ring, so thrombin still crosses the membrane without a footprint of its own
    and takes one (warned on its own field), and no lipid bead comes within 2 Å of its atoms."""
    req = request()
    ring = {"name": "ring", "coordinates": ring_pdb(tmp_path / "ring.pdb", 48.0),
            "placement": {"center_angstrom": [0.0, 0.0, 0.0]}}
    req["proteins"].insert(0, ring)
    req["membranes"][0]["protein_boundary"] = {"protein": "ring", "buffer_angstrom": 2.0}
    code, result = build(req, tmp_path)
    assert code == 0, result
    assert [w["path"] for w in result["warnings"] if w["code"] == "W_PROTEIN_OWN_FOOTPRINT"] == ["proteins[1].footprint"]
    protein, lipids = protein_and_lipids(tmp_path / "s.pdb")
    thrombin = protein[72:]
    assert len(lipids) > 500 and closest_lipid(thrombin, lipids).min() > 5.0


@pytest.mark.parametrize("radius, closest", [(23.5, None), (24.0, 2.943)], ids=["1.55-A-refused", "2.94-A-built"])
def test_the_lipid_inside_a_protein_refusal_reaches_2_angstrom(tmp_path, radius, closest):
    """Footprints about thrombin's waist: at 23.5 Å two of its atoms lie 1.55 Å and less from a
    lipid bead, within the refusal's 2 Å, and the build is refused; at 24 Å the closest bead is
    2.94 Å away (gemmi's reading of the file), beyond it, and the build goes on."""
    code, result = build(request({"radius_angstrom": radius, "buffer_angstrom": 0.0}), tmp_path)
    if closest is None:
        assert code == 2
        message = result["error"]["message"]
        assert message.startswith("proteins[0] thrombin: 2 of its atoms lie within 2 angstrom of a lipid bead "
                                  "(the closest 1.55"), message
        return
    assert code == 0, result
    protein, lipids = protein_and_lipids(tmp_path / "s.pdb")
    assert closest_lipid(protein, lipids).min() == pytest.approx(closest, abs=0.01)
