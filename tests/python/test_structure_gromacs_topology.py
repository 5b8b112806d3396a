"""GROMACS molecule topologies and net charges compared with MDAnalysis's ITP reader on the
MDAnalysisTests .top/.itp files, including a topology whose force field is pulled in through
nested local includes, and with the run input grompp builds from the topologies pdb2gmx writes."""

import shutil
import warnings

import numpy as np
import pytest

from structtool import GMX, gmx, mda_data_dir, mda_file, run, run_error, universe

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

    # Water from spc.itp: one branch of each #ifdef block, as grompp reads it: three atoms, and
    # settles instead of the flexible bonds and angle.
    sol = run("top", ala10_tree, "SOL")
    water = u.atoms[u.atoms.moltypes == "SOL"][:3]
    assert [a["atom_name"] for a in sol["atoms"]] == list(water.names)
    np.testing.assert_array_equal(np.array([a["charge"] for a in sol["atoms"]], np.float32),
                                  water.charges.astype(np.float32))
    assert sol["bonds"] == [] and sol["angles"] == []

    # Bonded parameters written as force-field macros (gb_2) take the force field's numbers.
    protein = run("top", ala10_tree, "Protein")
    assert protein["bonds"][0]["length"] == pytest.approx(0.1)
    assert protein["bonds"][0]["force"] == pytest.approx(1.87e7)


def test_real_files_fail_with_clear_messages():
    # The force field lives in a subfolder MDAnalysis is pointed at, neither beside the top file
    # nor where grompp looks: the message names the including file and its line.
    path = mda_file("gromacs_ala10.top")
    err = run_error("top-charge", path, "Protein")
    line = path.read_text().splitlines().index('#include "gromos54a7_edited.ff/forcefield.itp"') + 1
    assert err["message"] == (f"failed to resolve topology include 'gromos54a7_edited.ff/forcefield.itp' at line {line} "
                              f"of '{path}': found neither beside it nor in GMXLIB or the installed GROMACS library")
    # A charge given by a #define of the file takes the defined value; a bonded macro that no
    # included force field defines is refused at its line of the file.
    edited = mda_file("edited_itp.itp")
    u = itp_universe(edited)
    assert run("top-charge", edited, "Protein")["net_charge_e"] == pytest.approx(float(u.atoms.charges.sum()), abs=1e-5)
    line = next(i for i, text in enumerate(edited.read_text().splitlines(), 1) if "gb_2" in text and not text.startswith("#"))
    assert run_error("top", edited, "Protein")["message"] == \
        f"topology line {line} of '{edited}' for molecule 'Protein' has invalid bond length 'gb_2': invalid float literal"
    assert run_error("top", mda_file("spce.itp"), "HOH")["message"] == \
        "molecule type 'HOH' was not found in topology"


# Charges and masses MDAnalysis's ITP tests fix for atom lines that leave them to their atom type
# (every column layout of [ atomtypes ]); an atom type no [ atomtypes ] defines keeps no mass.
@pytest.mark.parametrize("name, molecule, charges, masses", [
    ("atomtypes.itp", "TEST", [4.0, 1.1, -3.0, 1.0], [8.0, 20.989, 20.989, None]),
    ("atomtypes_charge.itp", "testmol", [-1.0, 0.0, 0.0, -1.0, 0.0, 0.0, -1.0, 0.0, 0.0], [100.0] * 9),
])
def test_atom_type_charges_and_masses_match_mdanalysis_fixed_values(name, molecule, charges, masses):
    atoms = run("top", mda_file(name), molecule)["atoms"]
    assert [a["charge"] for a in atoms] == pytest.approx(charges)
    assert [a["mass"] for a in atoms] == [pytest.approx(m) if m is not None else None for m in masses]
    assert run("top-charge", mda_file(name), molecule)["net_charge_e"] == pytest.approx(sum(charges), abs=1e-5)


# ---- topologies as pdb2gmx writes them, against the run input grompp builds from them

FORCE_FIELDS = [("amber99sb-ildn", "tip3p"), ("oplsaa", "tip3p"), ("gromos54a7", "spc"), ("charmm27", "tip3p")]


@pytest.fixture(scope="module", params=FORCE_FIELDS, ids=[f for f, _ in FORCE_FIELDS])
def pdb2gmx_run(request, tmp_path_factory):
    """A real peptide through pdb2gmx in one force field, its topology left where pdb2gmx wrote
    it (the force field included from the GROMACS library), and the run input grompp makes."""
    if GMX is None:
        pytest.skip("GROMACS (gmx) not installed")
    ff, water = request.param
    d = tmp_path_factory.mktemp(ff)
    shutil.copy(mda_file("A6PA6_alpha.pdb"), d / "peptide.pdb")
    gmx(d, "pdb2gmx", "-f", "peptide.pdb", "-o", "p.gro", "-p", "topol.top", "-ff", ff, "-water", water, "-ignh")
    gmx(d, "editconf", "-f", "p.gro", "-o", "box.gro", "-c", "-d", "1.0", "-bt", "cubic")
    (d / "em.mdp").write_text("integrator = steep\nnsteps = 0\ncutoff-scheme = Verlet\n")
    gmx(d, "grompp", "-f", "em.mdp", "-c", "box.gro", "-p", "topol.top", "-o", "run.tpr", "-maxwarn", "1")  # GROMOS notice
    return d


def molecules_section(top):
    text = top.read_text()
    rows = text[text.index("[ molecules ]"):].splitlines()[1:]
    return [r.split()[:2] for r in rows if r.strip() and not r.lstrip().startswith(";")]


def test_pdb2gmx_topology_atoms_charges_and_bonds_equal_the_run_input(pdb2gmx_run):
    top = pdb2gmx_run / "topol.top"
    tpr = universe(pdb2gmx_run / "run.tpr")
    [[name, count]] = molecules_section(top)
    assert count == "1"
    ours = run("top", top, name)
    atoms = ours["atoms"]
    assert [a["atom_name"] for a in atoms] == list(tpr.atoms.names)
    assert [a["atom_type"] for a in atoms] == list(tpr.atoms.types)
    np.testing.assert_allclose([a["charge"] for a in atoms], tpr.atoms.charges, atol=1e-6)
    charge = run("top-charge", top, name)
    assert charge["net_charge_e"] == pytest.approx(float(tpr.atoms.charges.sum()), abs=1e-4)
    assert pairs(ours["bonds"], "atom_i", "atom_j") | pairs(ours["constraints"], "atom_i", "atom_j") == mda_terms(tpr.bonds)
    # Every bonded line carries numbers once the force field's macros are substituted.
    for d in ours["dihedrals"]:
        assert d["phase"] is None or np.isfinite(d["phase"])

    # The whole system as a PySystem from the .top alone: the run input's atoms in order.
    quor_py = pytest.importorskip("quor_py")
    system = quor_py.PySystem.from_file(str(top))
    assert system.n_atoms() == len(tpr.atoms)
    table = system.atom_table()
    assert table["name"] == [n.upper() for n in tpr.atoms.names]
    assert len(table["bonds"]) == len(tpr.bonds) and set(table["molecule_id"]) == {1}


def test_macro_refusal_names_the_file_and_line_as_written(pdb2gmx_run):
    top = pdb2gmx_run / "topol.top"
    lines = top.read_text().splitlines()
    start = lines.index("[ bonds ]")
    k = start + 2
    while not lines[k].strip() or lines[k].lstrip().startswith(";"):
        k += 1
    lines[k] = " ".join(lines[k].split()[:3]) + " undefined_macro_x"
    broken = pdb2gmx_run / "broken.top"
    broken.write_text("\n".join(lines) + "\n")
    [[name, _]] = molecules_section(top)
    message = run_error("top", broken, name)["message"]
    assert message == (f"topology line {k + 1} of '{broken}' for molecule '{name}' has invalid bond length "
                       "'undefined_macro_x': invalid float literal")
