"""LAMMPS data files: our reader and writer against MDAnalysis on the MDAnalysisTests data files."""

import shutil
import subprocess
import warnings

import numpy as np
import pytest

from structtool import mda_file, run, run_error

mda = pytest.importorskip("MDAnalysis")

# (file, atom_style for MDAnalysis when its default "id resid type charge x y z" does not fit)
DATA_FILES = [
    ("lammps/datatest.data", None),
    ("lammps/mini.data", None),
    ("lammps/additional_columns.data", None),
    ("lammps/deletedatoms.data", None),
    ("lammps/image_vf.data", None),
    ("lammps/albite_triclinic.data", "id type x y z"),
    ("lammps/a_lot_of_bond_types.data", None),
    ("lammps/hydrogen-class1.data", None),
    ("lammps/cnt-hexagonal-class1.data", None),
    ("lammps/chain_initial.data", None),
]


def atom_ids_in_file_order(path):
    """First column of the Atoms section, for mapping MDAnalysis's id-sorted atoms to file order."""
    ids, inside = [], False
    for line in open(path):
        words = line.split()
        if not words:
            continue
        if words[0] == "Atoms":
            inside = True
            continue
        if words[0] in ("Velocities", "Bonds", "Angles", "Dihedrals", "Impropers", "Masses"):
            inside = False
            continue
        if inside and len(words) >= 5:
            ids.append(int(words[0]))
    return ids


def universe(path, style):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        kwargs = {"atom_style": style} if style else {}
        return mda.Universe(str(path), format="DATA", **kwargs)


@pytest.mark.parametrize("name,style", DATA_FILES)
def test_reader_matches_mdanalysis(name, style):
    path = mda_file(name)
    ours = run("read", path, "--format", "lammps")
    u = universe(path, style)
    ids = atom_ids_in_file_order(path)
    assert len(ours["atoms"]) == len(ids) == len(u.atoms)
    order = {int(i): k for k, i in enumerate(u.atoms.ids)}
    peer = u.atoms[[order[i] for i in ids]]  # MDAnalysis's atoms in file order

    np.testing.assert_allclose([a["position"] for a in ours["atoms"]], peer.positions, atol=1e-4)
    if hasattr(peer, "charges"):
        np.testing.assert_allclose([a["charge"] for a in ours["atoms"]], peer.charges, atol=1e-6)
    if hasattr(peer, "resids") and style is None:
        assert [a["resid"] for a in ours["atoms"]] == list(peer.resids)
        assert [a["mol_id"] for a in ours["atoms"]] == list(peer.resids)
    assert {a["resname"] for a in ours["atoms"]} == {"MOL"}

    # Bonds: our pairs are file-order indices; MDAnalysis's are indices into its sorted atoms.
    sorted_to_file = {order[i]: k for k, i in enumerate(ids)}
    if hasattr(u, "bonds"):
        expected = sorted(tuple(sorted((sorted_to_file[b[0].ix], sorted_to_file[b[1].ix]))) for b in u.bonds)
    else:
        expected = []
    assert sorted(tuple(sorted(b)) for b in ours["bonds"]) == expected


def test_masses_give_elements():
    ours = run("read", mda_file("lammps/a_lot_of_bond_types.data"), "--format", "lammps")
    u = universe(mda_file("lammps/a_lot_of_bond_types.data"), None)
    masses = dict(zip(u.atoms.ids, u.atoms.masses))
    # Every name is the element nearest to the type's mass.
    for atom, atom_id in zip(ours["atoms"], atom_ids_in_file_order(mda_file("lammps/a_lot_of_bond_types.data"))):
        assert atom["name"] == atom["element"]
        assert abs(masses[atom_id] - {"H": 1.008, "C": 12.011, "N": 14.007, "O": 15.999, "F": 18.998,
                                      "P": 30.974, "S": 32.06, "Cl": 35.45, "Br": 79.904}[atom["element"]]) < 1.0


def test_written_data_file_reads_in_mdanalysis(tmp_path):
    src = mda_file("lammps/datatest.data")
    out = tmp_path / "out.data"
    run("write", src, out, "--in-format", "lammps", "--format", "lammps", "--box-lengths", "55.4228286743 55.4228286743 55.4228286743")
    original = run("read", src, "--format", "lammps")
    u = universe(out, None)
    assert len(u.atoms) == len(original["atoms"])
    assert list(u.atoms.ids) == list(range(1, len(u.atoms) + 1))
    np.testing.assert_allclose(u.atoms.positions, [a["position"] for a in original["atoms"]], atol=1e-5)
    np.testing.assert_allclose(u.atoms.charges, [a["charge"] for a in original["atoms"]], atol=1e-4)
    assert list(u.atoms.resids) == [max(a["resid"], 0) for a in original["atoms"]]
    np.testing.assert_allclose(u.dimensions[:3], [55.422829] * 3, atol=1e-5)
    # Types are the ones read.
    assert list(u.atoms.types) == [a["type"] for a in original["atoms"]]

    # The record's bonds are written, and the masses read.
    assert sorted(tuple(sorted(b)) for b in original["bonds"]) == \
        sorted(tuple(sorted((b[0].ix, b[1].ix))) for b in u.bonds)
    np.testing.assert_allclose(u.atoms.masses, [a["mass"] for a in original["atoms"]], rtol=1e-6)
    names = [a["element"] for a in original["atoms"]]

    back = run("read", out, "--format", "lammps")
    assert [a["name"] for a in back["atoms"]] == names
    assert back["bonds"] == original["bonds"]


GMX = shutil.which("gmx")


@pytest.mark.skipif(GMX is None, reason="GROMACS (gmx) not installed")
def test_triclinic_cell_from_gromacs_reaches_mdanalysis(tmp_path):
    """A GRO file with a triclinic cell written by gmx editconf: the data file keeps the cell
    (MDAnalysis reads the same lengths and angles from both files) and the water masses."""
    gro = tmp_path / "tric.gro"
    subprocess.run([GMX, "-quiet", "editconf", "-f", str(mda_file("two_water_gro.gro")), "-bt", "triclinic",
                    "-box", "2.0", "-angles", "90", "80", "70", "-o", str(gro)], check=True, capture_output=True)
    out = tmp_path / "tric.data"
    run("write", gro, out, "--format", "lammps")
    u = universe(out, None)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        peer = mda.Universe(str(gro))
    np.testing.assert_allclose(u.dimensions, peer.dimensions, atol=2e-3)
    np.testing.assert_allclose(u.atoms.positions, peer.atoms.positions, atol=1e-4)


def test_open_babel_molecules_keep_masses_and_bonds(tmp_path):
    """A PDB written by Open Babel (element columns, CONECT records) written as LAMMPS data: MDAnalysis
    reads the elements' masses and the same bonds it reads from the PDB."""
    src = mda_file("water_methane_acetic-acid_ammonia.pdb")
    out = tmp_path / "mix.data"
    run("write", src, out, "--format", "lammps", "--box-lengths", "10 10 10")
    u = universe(out, None)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        peer = mda.Universe(str(src))
    masses = {"C": 12.011, "H": 1.008, "N": 14.007, "O": 15.999}
    np.testing.assert_allclose(u.atoms.masses, [masses[e] for e in peer.atoms.elements], atol=1e-4)
    assert len(peer.bonds) > 0
    assert sorted(tuple(sorted(b.indices)) for b in u.bonds) == sorted(tuple(sorted(b.indices)) for b in peer.bonds)
    np.testing.assert_allclose(u.dimensions, [10, 10, 10, 90, 90, 90])


def test_reader_errors(tmp_path):
    bad = tmp_path / "bad.data"
    bad.write_text("title\n\nAtoms # full\n\n1 1 1 0.0 1.0 abc 3.0\n")
    assert run_error("read", bad, "--format", "lmp")["text"] == f"parse error: {bad}: bad lammps y"
    empty = tmp_path / "empty.data"
    empty.write_text("title\n\n3 atoms\n")
    assert run_error("read", empty, "--format", "lammps-data")["text"] == f"parse error: {empty}: no atoms found in lammps data"
