"""Systems projected from PDB, GRO and AMBER topology files: atom tables, bonds, molecule ids and
selections agree with MDAnalysis reading the same real files."""

import warnings

import numpy as np
import pytest

from structtool import mda_file, requires_tool, run, run_error

mda = pytest.importorskip("MDAnalysis")

pytestmark = requires_tool


def universe(path, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return mda.Universe(str(path), **kwargs)


def bond_set(pairs):
    return {tuple(sorted(p)) for p in pairs}


def partition(ids):
    """Molecule ids as a set of frozensets of atom indices, independent of numbering."""
    groups = {}
    for i, m in enumerate(ids):
        groups.setdefault(m, set()).add(i)
    return {frozenset(g) for g in groups.values()}


MASSES = {"H": 1.008, "C": 12.011, "N": 14.007, "O": 15.999, "S": 32.06, "P": 30.974}


def test_pdb_system_matches_mdanalysis():
    path = mda_file("4E43.pdb")
    system = run("system", path)
    u = universe(path)
    kept = np.isin(u.atoms.altLocs, ["", "A"])
    atoms = u.atoms[kept]
    assert system["n_atoms"] == len(atoms)
    assert system["names"] == [n.upper() for n in atoms.names]
    assert system["resnames"] == [r.upper() for r in atoms.resnames]
    assert system["resids"] == list(atoms.resids)
    assert system["chains"] == [c.upper() for c in atoms.chainIDs]
    np.testing.assert_allclose(system["positions0"], atoms.positions, atol=1e-3)
    # MDAnalysis keeps every alternate location: renumber its bonds to the atoms kept here.
    new_index = np.cumsum(kept) - 1
    theirs = [(new_index[a], new_index[b]) for a, b in u.bonds.indices.tolist() if kept[a] and kept[b]]
    assert bond_set(system["bonds"]) == bond_set(theirs)
    for element, mass in zip(system["elements"], system["masses"]):
        assert mass == pytest.approx(MASSES.get(element.capitalize(), 0.0) if len(element) == 1 else 0.0, abs=1e-3)
    # With CONECT bonds the system numbers the bonded components itself.
    assert len(system["molecule_ids"]) == len(atoms)


def test_pdb_system_molecule_ids_follow_ter_records():
    path = mda_file("1grm_single.pdb")
    system = run("system", path)
    assert system["bonds"] == []
    u = universe(path)
    assert system["molecule_ids"] == [1 if c == "A" else 2 for c in u.atoms.chainIDs]
    assert run("system", mda_file("adk_open.pdb"))["molecule_ids"] == []  # no TER, no bonds


@pytest.mark.parametrize("selection", ["resname ALA and name CA", "name CA", "resid 10", "not resname ALA"])
def test_selections_on_projected_systems(selection):
    path = mda_file("adk_open.pdb")
    ours = run("select", path, selection)["indices"]
    u = universe(path)
    theirs = u.select_atoms(selection).indices.tolist()
    assert ours == theirs


@pytest.mark.parametrize("name", ["sameresid_diffresname.pdb", "cryst_then_model.pdb", "RANDOM_WALK_TOPO.pdb"])
def test_four_letter_residue_names_are_read_whole(name):
    """CHARMM (POPC, TIP3) and MDAnalysis (SYST) write four letters in columns 18-21."""
    path = mda_file(name)
    u = universe(path)
    assert run("system", path)["resnames"] == list(u.atoms.resnames)
    for resname in set(u.atoms.resnames):
        assert run("select", path, f"resname {resname}")["indices"] == \
            u.select_atoms(f"resname {resname}").indices.tolist()


def test_gro_system_matches_mdanalysis():
    path = mda_file("adk_oplsaa.gro")
    system = run("system", path)
    u = universe(path)
    assert system["names"] == list(u.atoms.names)
    assert system["resids"] == list(u.atoms.resids)
    assert set(system["chains"]) == {"A"}
    np.testing.assert_allclose(system["positions0"], u.atoms.positions, atol=1e-3)
    assert system["bonds"] == [] and system["molecule_ids"] == []


@pytest.mark.parametrize("name", ["Amber/ache.prmtop", "Amber/bala.prmtop", "Amber/capped-ala.prmtop",
                                  "Amber/anti.top"])
def test_prmtop_system_matches_mdanalysis(name):
    path = mda_file(name)
    system = run("system", path)
    u = universe(path, format="PRMTOP", topology_format="PRMTOP")
    assert system["n_atoms"] == len(u.atoms)
    assert system["names"] == [n.upper() for n in u.atoms.names]
    assert system["resnames"] == [r.upper() for r in u.atoms.resnames]
    assert system["resids"] == list(u.atoms.resids)
    np.testing.assert_allclose(system["masses"], u.atoms.masses, rtol=1e-6)
    assert bond_set(system["bonds"]) == bond_set(u.bonds.indices.tolist())
    if hasattr(u.atoms, "elements"):
        assert system["elements"] == [e.upper() for e in u.atoms.elements]
    if system["molecule_ids"]:
        assert partition(system["molecule_ids"]) == {frozenset(f.indices.tolist()) for f in u.atoms.fragments}
    assert system["positions0"] is None
    assert len(system["gb_radii"]) == len(u.atoms)
    np.testing.assert_allclose(system["gb_radii"], u.atoms.radii if hasattr(u.atoms, "radii") else
                               system["gb_radii"], rtol=1e-6)


def test_prmtop_format_name_wins_over_extension(tmp_path):
    path = mda_file("Amber/bala.prmtop")
    assert run("system", path, "--format", " PRMTOP ")["n_atoms"] == 2661
    err = run_error("system", path, "--format", "xyz")
    message = f"{path}: system.format must be pdb, pdbqt, gro, prmtop, top (.ent and .brk read as pdb, .parm7 as prmtop); got 'xyz'"
    assert err == {"kind": "Parse", "message": message, "text": f"parse error: {message}"}


def test_pdb_with_letters_for_residue_numbers_is_reread_leniently(tmp_path):
    path = tmp_path / "letters.pdb"
    path.write_text("ATOM      1  N   ALA A  AB       1.000   2.000   3.000  1.00  0.00           N\n"
                    "ATOM      2  CA  ALA A   2       2.000   2.000   3.000  1.00  0.00           C\n")
    assert run("system", path)["resids"] == [1, 2]
    missing = tmp_path / "short.pdb"
    missing.write_text("ATOM      1\n")
    assert "missing name field" in run_error("system", missing)["message"]


def test_every_element_has_its_standard_mass(tmp_path):
    """One atom of each element, named by the PDB element column: masses equal RDKit's table."""
    Chem = pytest.importorskip("rdkit.Chem")
    table = Chem.GetPeriodicTable()
    symbols = [table.GetElementSymbol(z) for z in range(1, 119)]
    lines = []
    for i, symbol in enumerate(symbols, start=1):
        lines.append(
            f"HETATM{i:5d} {symbol.upper():<4} UNK X{i:4d}    {i % 10:8.3f}{i // 10:8.3f}{0:8.3f}  1.00  0.00"
            f"          {symbol.upper():>2}"
        )
    path = tmp_path / "elements.pdb"
    path.write_text("\n".join(lines) + "\nEND\n")
    system = run("system", path)
    assert [e.capitalize() for e in system["elements"]] == symbols
    for z, (symbol, mass) in enumerate(zip(symbols, system["masses"]), start=1):
        # Elements with no stable isotope are tabulated by one of their isotopes, which tables choose
        # differently; the others carry the standard atomic weight.
        tol = 0.02 if z <= 83 and symbol not in ("Tc", "Pm") else 10.0
        assert mass == pytest.approx(table.GetAtomicWeight(z), abs=tol), symbol
