"""The checks the guide's and the README's blocks take after they ran as scripts (test_docs.py),
run in the block's own process on the names the block left."""
import numpy as np

import quor_py


def check(ns: dict, block: str) -> None:
    if "dry.xtc" in block and "dry.pdb" in block:
        # The stripped trajectory with its protein-only PDB reads in MDAnalysis as the protein of the
        # full run, frame by frame, cells and times too.
        import MDAnalysis as mda

        dry, full = mda.Universe("dry.pdb", "dry.xtc"), mda.Universe("protein.pdb", "run.xtc")
        protein = full.atoms[ns["keep"]]
        assert len(dry.atoms) == len(protein) and len(dry.trajectory) == len(full.trajectory) > 1
        assert (dry.atoms.names == protein.names).all() and (dry.atoms.resids == protein.resids).all()
        for a, b in zip(dry.trajectory, full.trajectory):
            np.testing.assert_allclose(dry.atoms.positions, protein.positions, atol=2e-3)
            np.testing.assert_allclose(a.dimensions, b.dimensions, rtol=1e-5)
            assert a.time == b.time
    if "code" in ns:
        assert ns["code"] == 0, ns.get("envelope")
    if "bilayer.gro" in block and "u" in ns:
        # Every frame a peer's run reads is moved into the unit cell, not only the one in memory.
        u = ns["u"]
        u.trajectory[0]
        centres = u.atoms.center_of_geometry(compound="residues")
        assert (centres > -1e-3).all() and (centres < u.dimensions[:3] + 1e-3).all()
    if "leaflets" in ns and "AssignLeaflets" in block:
        # lipyphilic's leaflets of the moved bilayer are the module's of the bilayer as written.
        system = quor_py.PySystem.from_file("bilayer.gro")
        ours = quor_py.PyLipidLeafletPlan(system.select("name PO4")).run(
            quor_py.open_trajectory_auto("bilayer.gro", system), system)["values"]
        assert set(np.unique(ns["leaflets"])) == {-1, 1}
        np.testing.assert_array_equal(ns["leaflets"], ours)
