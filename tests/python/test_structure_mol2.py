"""MOL2 reading and writing compared with MDAnalysis on the MDAnalysisTests MOL2 files."""

import warnings

import numpy as np
import pytest

from structtool import mda_file, run, run_error

mda = pytest.importorskip("MDAnalysis")

MOL2_FILES = [
    "mol2/Molecule.mol2",
    "mol2/Molecules.mol2",  # 200 molecules, read by MDAnalysis as frames
    "mol2/Ligand.mol2",
    "mol2/zinc_856218.mol2",
    "mol2/sodium_ion.mol2",
    "mol2/Molecule_comments_header.mol2",
]


def universe(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return mda.Universe(str(path))


def mda_bonds(u):
    try:
        return sorted(tuple(sorted(map(int, b.indices))) for b in u.bonds)
    except mda.exceptions.NoDataError:
        return []


def column(atoms, key, dtype=None):
    values = [a[key] for a in atoms]
    return np.array(values, dtype=dtype) if dtype else values


@pytest.mark.parametrize("name", MOL2_FILES)
def test_read_matches_mdanalysis(name):
    path = mda_file(name)
    ours = run("read", path)
    u = universe(path)
    n = len(u.atoms)
    atoms = ours["atoms"]
    # A file of several molecules is read as its first, the topology MDAnalysis gives its frames.
    assert len(atoms) == n
    assert column(atoms, "name") == list(u.atoms.names)
    assert column(atoms, "resname") == list(u.atoms.resnames)
    assert column(atoms, "resid") == [int(r) for r in u.atoms.resids]
    try:
        elements = [str(e) for e in u.atoms.elements]
    except mda.exceptions.NoDataError:
        elements = None  # GAFF atom types (oh, c3, hc): MDAnalysis gives no elements
    if elements is not None:
        assert column(atoms, "element") == elements
    np.testing.assert_array_equal(column(atoms, "charge", np.float32), u.atoms.charges.astype(np.float32))
    np.testing.assert_array_equal(column(atoms, "position", np.float32), u.trajectory[0].positions)
    assert sorted(tuple(sorted(b)) for b in ours["bonds"]) == sorted(mda_bonds(u))
    assert ours["ter_after"] == []
    if u.dimensions is None:
        assert ours["box"] is None
    else:
        np.testing.assert_allclose(np.linalg.norm(ours["box"], axis=1), u.dimensions[:3], atol=1e-3)


def test_written_file_reads_back_in_mdanalysis(tmp_path):
    src = mda_file("mol2/Molecule.mol2")
    out = tmp_path / "out.mol2"
    assert run("write", src, out) == {"path": str(out), "format": "mol2", "fallback_applied": False}
    ours = run("read", out)
    original = run("read", src)
    for key in ("name", "resname", "resid", "charge", "element"):
        assert column(ours["atoms"], key) == column(original["atoms"], key)
    assert ours["bonds"] == original["bonds"]

    u = universe(out)
    ref = universe(src)
    assert list(u.atoms.names) == list(ref.atoms.names)
    assert list(u.atoms.resnames) == list(ref.atoms.resnames)
    np.testing.assert_array_equal(u.atoms.charges, ref.atoms.charges)
    np.testing.assert_allclose(u.atoms.positions, ref.atoms.positions, atol=5e-5)
    assert mda_bonds(u) == mda_bonds(ref)

    # Scale 0.1 divides coordinates by ten; charges stay.
    scaled = tmp_path / "scaled.mol2"
    run("write", src, scaled, "--scale", "0.1")
    u = universe(scaled)
    np.testing.assert_allclose(u.atoms.positions, ref.atoms.positions * 0.1, atol=5e-5)
    np.testing.assert_array_equal(u.atoms.charges, ref.atoms.charges)


def test_file_without_atoms_is_a_parse_error():
    path = mda_file("mol2/BrokenMolecule.mol2")
    err = run_error("read", path)
    message = f"{path}: no atoms found in mol2"
    assert err == {"kind": "Parse", "message": message, "text": f"parse error: {message}"}
