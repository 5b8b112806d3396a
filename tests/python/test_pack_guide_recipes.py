"""The guide's protein recipe (pdb2gmx's qtot as the charge manifest, the pack agent, pdb2gmx on the
packed system) on a one-chain and a two-chain protein: the net charge it reads equals ParmEd's sum
over pdb2gmx's topology, the counter-ions balance it, and grompp takes the packed system."""

import re
import shutil
import subprocess
from pathlib import Path

import pytest

from test_pack_agent_water_density import guide_block

pytestmark = pytest.mark.skipif(shutil.which("gmx") is None, reason="GROMACS is not installed")


# Cobrotoxin (one chain) as the guide prints it; HIV-1 protease 1hvr (two chains, MDAnalysisTests'
# CONECT file), for which pdb2gmx writes one .itp per chain and no qtot in the .top.
@pytest.mark.parametrize("source, chains", [("PDB_sub_sol", 1), ("CONECT", 2)])
def test_the_guides_protein_recipe_reads_the_net_charge_of_every_chain(tmp_path, monkeypatch, source, chains):
    parmed = pytest.importorskip("parmed")
    pytest.importorskip("MDAnalysisTests")
    monkeypatch.chdir(tmp_path)
    block = guide_block("A protein (cobrotoxin from the MDAnalysisTests data")
    assert "PDB_sub_sol" in block
    scope = {}
    exec(compile(block.replace("PDB_sub_sol", source), "guide.md", "exec"), scope)
    assert len(re.findall(r'#include "protein_Protein_chain_\w\.itp"', Path("protein.top").read_text())) == (
        chains if chains > 1 else 0)
    total = sum(a.charge for a in parmed.gromacs.GromacsTopologyFile("protein.top").atoms)
    assert scope["net"] == pytest.approx(total, abs=1e-3) and scope["net"] != 0
    ions = scope["envelope"]["summary"]["ion_counts"]
    assert ions["Cl-"] - ions["Na+"] == round(scope["net"])
    Path("em.mdp").write_text("integrator = steep\nnsteps = 0\ncutoff-scheme = Verlet\ncoulombtype = PME\n"
                              "rcoulomb = 1.0\nrvdw = 1.0\npbc = xyz\n")
    done = subprocess.run(["gmx", "grompp", "-f", "em.mdp", "-c", "conf.gro", "-p", "topol.top", "-o", "em.tpr",
                           "-maxwarn", "0"], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr[-2000:]
