"""Files our structure writers produce from a solvated peptide that GROMACS prepared in a rhombic
dodecahedron, from LAMMPS data and from SYBYL- and OPLS-typed MOL2 files, read back by MDAnalysis,
gemmi and Open Babel: bonds, blank chains, cells, atom-name columns, molecules, types, masses,
velocities and bond orders survive."""

import os
import shutil
import subprocess
import warnings

import numpy as np
import pytest

from structtool import GMX, gmx, mda_file, requires_tool, run, run_error, universe

mda = pytest.importorskip("MDAnalysis")

pytestmark = requires_tool

OBABEL = shutil.which("obabel")


@pytest.fixture(scope="module")
def peptide(tmp_path_factory):
    """Ala-Pro peptide solvated in a rhombic dodecahedron: the GRO file (triclinic box) and the
    PDB that GROMACS writes from the run input with CONECT records and blank chains."""
    if GMX is None:
        pytest.skip("GROMACS (gmx) not installed")
    d = tmp_path_factory.mktemp("dodecahedron")
    shutil.copy(mda_file("A6PA6_alpha.pdb"), d / "peptide.pdb")
    gmx(d, "pdb2gmx", "-f", "peptide.pdb", "-o", "p.gro", "-p", "topol.top", "-ff", "amber99sb-ildn",
        "-water", "tip3p", "-ignh")
    gmx(d, "editconf", "-f", "p.gro", "-o", "box.gro", "-c", "-d", "0.5", "-bt", "dodecahedron")
    gmx(d, "solvate", "-cp", "box.gro", "-cs", "spc216.gro", "-o", "sys.gro", "-p", "topol.top")
    (d / "em.mdp").write_text("integrator = steep\nnsteps = 0\ncutoff-scheme = Verlet\n")
    gmx(d, "grompp", "-f", "em.mdp", "-c", "sys.gro", "-p", "topol.top", "-o", "sys.tpr", "-maxwarn", "2")
    gmx(d, "editconf", "-f", "sys.tpr", "-o", "sys.pdb", "-conect")
    return d


def atom_lines(path):
    return [line for line in path.read_text().splitlines() if line.startswith(("ATOM", "HETATM"))]


def bond_set(u):
    return {tuple(sorted(b)) for b in u.bonds.indices.tolist()}


def test_pdb_keeps_bonds_blank_chains_and_name_columns(peptide, tmp_path):
    src = peptide / "sys.pdb"
    out = tmp_path / "out.pdb"
    run("write", src, out)  # no switches: bonds are data, not an option
    ref, back = universe(src), universe(out)
    assert len(back.atoms) == len(ref.atoms) > 2000
    assert bond_set(back) == bond_set(ref) and len(bond_set(ref)) > 100
    assert set(ref.atoms.chainIDs) == {""} and list(back.atoms.chainIDs) == list(ref.atoms.chainIDs)
    gemmi = pytest.importorskip("gemmi")
    st_ref, st_back = gemmi.read_structure(str(src)), gemmi.read_structure(str(out))
    assert [ch.name for ch in st_back[0]] == [ch.name for ch in st_ref[0]]
    # Columns 13-16 as GROMACS placed them (" OW ", " CA ", "HH31").
    assert [line[12:16] for line in atom_lines(out)] == [line[12:16] for line in atom_lines(src)]
    assert " OW " in {line[12:16] for line in atom_lines(out)}


def test_pdb_writes_the_triclinic_cell(peptide, tmp_path):
    src = peptide / "sys.gro"
    out = tmp_path / "box.pdb"
    run("write", src, out)
    ref = universe(src)
    assert ref.dimensions[3] == pytest.approx(60.0, abs=0.01)  # a dodecahedron is triclinic
    np.testing.assert_allclose(universe(out).dimensions, ref.dimensions, atol=2e-3)
    gemmi = pytest.importorskip("gemmi")
    cell = gemmi.read_structure(str(out)).cell
    np.testing.assert_allclose([cell.a, cell.b, cell.c, cell.alpha, cell.beta, cell.gamma], ref.dimensions,
                               atol=2e-3)


def test_lammps_data_reads_back_in_mdanalysis_with_molecules_types_masses_and_box(peptide, tmp_path):
    src = peptide / "sys.gro"
    ours = run("read", src)
    out = tmp_path / "sys.data"
    run("write", src, out, "--format", "lammps")
    u = universe(out, format="DATA")
    ref = universe(src)
    assert list(u.atoms.resids) == list(ref.atoms.resids)
    assert len(u.residues) == len(ref.residues)
    elements = [a["element"] for a in ours["atoms"]]
    types_of = {}
    for e, t in zip(elements, u.atoms.types):
        types_of.setdefault(e, set()).add(t)
    assert all(len(t) == 1 for t in types_of.values()), types_of
    assert len({next(iter(t)) for t in types_of.values()}) == len(types_of)
    table = {"H": 1.008, "C": 12.011, "N": 14.007, "O": 15.999}
    np.testing.assert_allclose(u.atoms.masses, [table[e] for e in elements], atol=1e-6)
    np.testing.assert_allclose(u.dimensions, ref.dimensions, atol=2e-3)
    np.testing.assert_allclose(u.atoms.positions, ref.atoms.positions, atol=1e-3)


LAMMPS_IONS = """ions in a triclinic box

5 atoms
3 atom types
1 bonds
1 bond types

0.0 20.0 xlo xhi
0.0 18.0 ylo yhi
0.0 16.0 zlo zhi
2.5 -1.5 3.0 xy xz yz

Masses

1 22.98977
2 35.453
3 15.9994

Atoms # full

1 7 1 1.0 1.0 2.0 3.0
2 7 2 -1.0 4.0 5.0 6.0
3 9 3 -0.5 7.0 8.0 9.0
4 9 3 -0.5 8.0 8.5 9.5
5 11 1 1.0 10.0 11.0 12.0

Velocities

1 0.001 -0.002 0.003
2 0.0 0.0 0.0
3 -0.004 0.005 0.0005
4 0.0001 0.0 0.0
5 0.0 0.0 0.007

Bonds

1 1 3 4
"""


def test_lammps_data_written_again_keeps_types_masses_box_and_velocities(tmp_path):
    src = tmp_path / "ions.data"
    src.write_text(LAMMPS_IONS)
    out = tmp_path / "again.data"
    run("write", src, out, "--in-format", "lammps", "--format", "lammps")
    ref, back = universe(src, format="DATA"), universe(out, format="DATA")
    assert list(back.atoms.types) == list(ref.atoms.types) == ["1", "2", "3", "3", "1"]
    assert list(back.atoms.resids) == list(ref.atoms.resids) == [7, 7, 9, 9, 11]
    np.testing.assert_allclose(back.atoms.masses, ref.atoms.masses, rtol=0, atol=0)  # every digit kept
    np.testing.assert_allclose(back.dimensions, ref.dimensions, atol=1e-4)
    np.testing.assert_allclose(back.atoms.velocities, ref.atoms.velocities, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(back.atoms.charges, ref.atoms.charges)
    assert bond_set(back) == bond_set(ref) == {(2, 3)}


def test_lammps_data_counts_must_be_met(tmp_path):
    lines = LAMMPS_IONS.replace("1 bonds", "3 bonds").splitlines(keepends=True)
    cut = tmp_path / "cut.data"
    cut.write_text("".join(lines))
    assert run_error("read", cut, "--format", "lammps")["message"] == (
        f"{cut}: lammps data declares 3 bonds but its Bonds section holds 1")
    garbage = tmp_path / "garbage.data"
    garbage.write_text(LAMMPS_IONS.replace("1 1 3 4\n", "1 1 3 4\nxyz\n"))
    err = run_error("read", garbage, "--format", "lammps")
    assert err["kind"] == "Parse" and err["message"] == f"{garbage}: bad lammps bond line 'xyz'"


# ---- MOL2 ----

def obabel(*args):
    # The Open Babel Python package, once imported, points these at its own plug-ins, which the
    # installed program cannot load.
    env = {k: v for k, v in os.environ.items() if k not in ("BABEL_LIBDIR", "BABEL_DATADIR")}
    return subprocess.run([OBABEL, *map(str, args)], capture_output=True, text=True, env=env)


def obabel_smiles(path):
    proc = obabel("-imol2", path, "-ocan")
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.split()[0]


def test_mol2_keeps_sybyl_types_bond_orders_and_charges(tmp_path):
    src = mda_file("mol2/Molecule.mol2")
    out = tmp_path / "out.mol2"
    run("write", src, out)
    ref, back = universe(src), universe(out)
    assert len(back.atoms) == len(ref.atoms)
    assert list(back.atoms.types) == list(ref.atoms.types)
    assert {"C.ar", "N.am"} & set(ref.atoms.types)
    assert list(back.atoms.elements) == list(ref.atoms.elements)
    np.testing.assert_allclose(back.atoms.charges, ref.atoms.charges, atol=5.1e-5)
    assert [(tuple(b.indices), b.order) for b in back.bonds] == [(tuple(b.indices), b.order) for b in ref.bonds]
    assert {b.order for b in ref.bonds} > {"1"}
    if OBABEL is None:
        pytest.skip("Open Babel (obabel) not installed")
    assert obabel_smiles(out) == obabel_smiles(src)


def test_mol2_with_opls_types_keeps_its_elements(tmp_path):
    if GMX is None:
        pytest.skip("GROMACS (gmx) not installed")
    parmed = pytest.importorskip("parmed")
    shutil.copy(mda_file("A6PA6_alpha.pdb"), tmp_path / "peptide.pdb")
    gmx(tmp_path, "pdb2gmx", "-f", "peptide.pdb", "-o", "p.gro", "-p", "p.top", "-ff", "oplsaa", "-water", "tip3p",
        "-ignh")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        s = parmed.load_file(str(tmp_path / "p.top"), xyz=str(tmp_path / "p.gro"))
        s.save(str(tmp_path / "p.mol2"))
    out = tmp_path / "out.mol2"
    run("write", tmp_path / "p.mol2", out)
    back = universe(out)
    assert list(back.atoms.elements) == [a.element_name for a in s.atoms]
    assert (back.atoms.masses > 0.9).all()
    assert [tuple(sorted(b.indices)) for b in back.bonds] == [tuple(sorted((b.atom1.idx, b.atom2.idx))) for b in s.bonds]
    if OBABEL is None:
        pytest.skip("Open Babel (obabel) not installed")
    proc = obabel("-imol2", out, "-oxyz")
    assert [line.split()[0] for line in proc.stdout.splitlines()[2:]] == [a.element_name for a in s.atoms]
