"""GROMACS molecule topologies and net charges compared with MDAnalysis's ITP reader on the
MDAnalysisTests .top/.itp files, including a topology whose force field is pulled in through
nested local includes."""

import shutil
import warnings

import numpy as np
import pytest

from structtool import mda_data_dir, mda_file, run, run_error

mda = pytest.importorskip("MDAnalysis")


def itp_universe(path, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return mda.Universe(str(path), topology_format="ITP", **kwargs)


def canonical(indices):
    """A bonded term and its reverse are the same term."""
    t = tuple(indices)
    return min(t, t[::-1])


def pairs(terms, *keys):
    return {canonical(t[k] - 1 for k in keys) for t in terms}


def mda_terms(group):
    return {canonical(map(int, t.indices)) for t in group}


@pytest.mark.parametrize("name, molecule", [
    ("tprs/virtual_sites/dummy.top", "TEST"),
    ("tprs/all_bonded/dummy.top", "TEST"),
    ("itp_nomass.itp", "N2C7"),
])
def test_molecule_type_matches_mdanalysis(name, molecule):
    path = mda_file(name)
    top = run("top", path, molecule)
    u = itp_universe(path)
    atoms = top["atoms"]
    assert top["name"] == molecule
    assert [a["atom_name"] for a in atoms] == list(u.atoms.names)
    assert [a["atom_type"] for a in atoms] == list(u.atoms.types)
    assert [a["residue_name"] for a in atoms] == list(u.atoms.resnames)
    assert [a["residue_nr"] for a in atoms] == [int(r) for r in u.atoms.resids]
    np.testing.assert_array_equal(np.array([a["charge"] for a in atoms], np.float32), u.atoms.charges.astype(np.float32))

    # MDAnalysis counts constraints as bonds and splits impropers (functions 2 and 4) from the
    # proper dihedrals; angles of every function type are ours.
    ours_bonds = pairs(top["bonds"], "atom_i", "atom_j") | pairs(top["constraints"], "atom_i", "atom_j")
    assert ours_bonds == mda_terms(u.bonds)
    assert mda_terms(u.angles) <= pairs(top["angles"], "atom_i", "atom_j", "atom_k")
    ours_dihedrals = pairs(top["dihedrals"], "atom_i", "atom_j", "atom_k", "atom_l")
    assert ours_dihedrals == mda_terms(u.dihedrals) | mda_terms(u.impropers)

    # The net charge scan agrees with the summed charge column.
    charge = run("top-charge", path, molecule)
    assert charge["source"] == f"gromacs_topology:{path}:{molecule}"
    assert charge["net_charge_e"] == pytest.approx(float(u.atoms.charges.sum()), abs=1e-5)


def test_virtual_sites_of_every_kind():
    top = run("top", mda_file("tprs/virtual_sites/dummy.top"), "TEST")
    sites = [(v["kind"], v["site_atom"], v["function"], v["defining_atoms"]) for v in top["virtual_sites"]]
    assert sites == [("2", 14, 1, [1, 2]), ("3", 17, 1, [4, 5, 6]), ("3", 8, 2, [4, 5, 6]), ("3", 9, 3, [4, 5, 6]),
                     ("3", 10, 4, [4, 5, 6]), ("4", 16, 2, [1, 2, 3, 4]), ("n", 15, 1, [1, 2, 3, 4])]
    assert top["virtual_sites"][1]["parameters"] == pytest.approx([0.7439756, 0.128012])


@pytest.fixture
def ala10_tree(tmp_path):
    """gromacs_ala10.top with its itp and force-field folder beside it, so that every include
    (forcefield.itp -> ffnonbonded.itp, ffbonded.itp -> ff_dum.itp; spc.itp; ions.itp) is local."""
    data = mda_data_dir()
    shutil.copy(data / "gromacs_ala10.top", tmp_path)
    shutil.copy(data / "gromacs_ala10.itp", tmp_path)
    shutil.copytree(data / "gromacs" / "gromos54a7_edited.ff", tmp_path / "gromos54a7_edited.ff")
    return tmp_path / "gromacs_ala10.top"


def test_nested_includes_give_mdanalysis_charges(ala10_tree):
    u = itp_universe(ala10_tree, include_dir=str(ala10_tree.parent))
    first_protein = u.atoms[(u.atoms.moltypes == "Protein") & (u.atoms.molnums == u.atoms.molnums[0])]
    charge = run("top-charge", ala10_tree, "Protein")
    assert charge == {"source": f"gromacs_topology:{ala10_tree}:Protein",
                      "net_charge_e": pytest.approx(float(first_protein.charges.sum()), abs=1e-5)}

    # Water from spc.itp: every #ifdef branch is read, so the atoms appear twice and both the
    # flexible bonds and angle are present; the first three atoms are MDAnalysis's.
    sol = run("top", ala10_tree, "SOL")
    water = u.atoms[u.atoms.moltypes == "SOL"][:3]
    assert [a["atom_name"] for a in sol["atoms"][:3]] == list(water.names)
    np.testing.assert_array_equal(np.array([a["charge"] for a in sol["atoms"][:3]], np.float32),
                                  water.charges.astype(np.float32))
    assert len(sol["atoms"]) == 6 and len(sol["bonds"]) == 2 and len(sol["angles"]) == 1

    # Bonded parameters written as force-field macros are not numbers to the molecule parser,
    # while the charge scan above still works.
    err = run_error("top", ala10_tree, "Protein")
    assert err["kind"] == "ChargeError"
    assert err["message"].endswith("for molecule 'Protein' has invalid bond length 'gb_2': invalid float literal")


def test_real_files_fail_with_clear_messages():
    # No include search path: the force field lives in a subfolder MDAnalysis is pointed at.
    path = mda_file("gromacs_ala10.top")
    err = run_error("top-charge", path, "Protein")
    expected = path.parent.resolve() / "gromos54a7_edited.ff" / "forcefield.itp"
    assert err["message"] == f"failed to resolve topology '{expected}': No such file or directory"
    # Charges given by a #define, and atom lines without a charge column.
    assert run_error("top", mda_file("edited_itp.itp"), "Protein")["message"] == \
        "topology line 28 for molecule 'Protein' has invalid charge 'NL_CHARGE': invalid float literal"
    assert run_error("top-charge", mda_file("atomtypes.itp"), "TEST")["message"] == \
        "topology atoms line 23 for molecule 'TEST' has fewer than 7 fields"
    assert run_error("top", mda_file("spce.itp"), "HOH")["message"] == \
        "molecule type 'HOH' was not found in topology"
