"""The checks the guide's and the README's blocks take after they ran as scripts (test_docs.py),
run in the block's own process on the names the block left."""
import numpy as np

import quor_py


def check(ns: dict, block: str) -> None:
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
