"""Refusals and limits the guide states for the packer and the coarse-grained agent, each on the
case it names: a fixed molecule outside its own inside region (refused here, packed by Packmol),
ellipsoid and cylinder regions held only to their penalty, and a structure source whose ions no
bead can hold."""

import json
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest

import quor_py

WATER = ("HETATM    1  OW  HOH A   1       0.000   0.000   0.000  1.00  0.00           O\n"
         "HETATM    2  HW1 HOH A   1       0.957   0.000   0.000  1.00  0.00           H\n"
         "HETATM    3  HW2 HOH A   1      -0.240   0.927   0.000  1.00  0.00           H\nEND\n")


def packmol_input(folder: Path, body: str) -> Path:
    (folder / "w.pdb").write_text(WATER)
    path = folder / "in.inp"
    path.write_text("tolerance 2.0\nseed 1\noutput out.pdb\nfiletype pdb\n" + body.replace("structure w.pdb", f"structure {folder / 'w.pdb'}"))
    return path


def test_a_fixed_molecule_outside_its_own_region_is_refused_where_packmol_packs_it(tmp_path):
    inp = packmol_input(tmp_path, "structure w.pdb\n  number 1\n  center\n  fixed 30. 30. 30. 0. 0. 0.\n"
                                  "  inside box 0. 0. 0. 20. 20. 20.\nend structure\n"
                                  "structure w.pdb\n  number 5\n  inside box 0. 0. 0. 20. 20. 20.\nend structure\n")
    with pytest.raises(RuntimeError, match="^placement failed: fixed placement violates constraints$"):
        quor_py.pack_from_inp(str(inp))
    if shutil.which("packmol"):
        with open(inp) as stdin:
            subprocess.run(["packmol"], stdin=stdin, cwd=tmp_path, capture_output=True, check=True)
        assert sum(line.startswith("HETATM") for line in (tmp_path / "out.pdb").read_text().splitlines()) == 18


@pytest.mark.parametrize("region, reach, bound", [
    ("inside ellipsoid 10. 10. 10. 6. 5. 4. 1.0", lambda x: np.sqrt((((x - 10.0) / [6.0, 5.0, 4.0]) ** 2).sum(axis=1)), 1.42),
    ("inside cylinder 10. 10. 4. 0. 0. 1. 4. 12.", lambda x: np.hypot(x[:, 0] - 10.0, x[:, 1] - 10.0) / 4.0, 1.3),
])
def test_ellipsoid_and_cylinder_regions_are_held_to_their_penalty_only(tmp_path, region, reach, bound):
    """Forty waters in each region, three seeds: the run succeeds with atoms out past the radii
    (as a multiple of them, along each atom's ray from the centre or the axis), never past the
    guide's figure."""
    worst = []
    for seed in (1, 2, 3):
        inp = packmol_input(tmp_path, f"structure w.pdb\n  number 40\n  {region}\nend structure\n")
        inp.write_text(inp.read_text().replace("seed 1", f"seed {seed}"))
        worst.append(float(reach(np.asarray(quor_py.pack_from_inp(str(inp))["coords"], float)).max()))
    assert 1.0 < max(worst) <= bound, worst


def test_a_structure_source_with_monatomic_ions_is_refused_naming_them(tmp_path):
    from MDAnalysisTests.datafiles import PDB_sub_dry  # cobrotoxin with 8 Na+ and 11 Cl-

    request = {"name": "mol", "source": {"kind": "structure", "coordinates": PDB_sub_dry}, "output": {"out_dir": str(tmp_path / "o")}}
    code, doc = quor_py.cg_agent_run(json.dumps(request))
    message = doc["error"]["message"]
    assert code == 1 and message.startswith("source residues hold no atom that a coarse-grained bead can hold "
                                            "(beads hold C, N, O, F, P, S, Cl, Br and I): NA (chain A, residue 4675, elements Na)")
    assert message.endswith('leave them out with the source selection "not resname NA"'), message
