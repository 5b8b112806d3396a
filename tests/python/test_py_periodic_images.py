"""Analyses of systems stored wrapped in skewed periodic cells, against MDAnalysis and MDTraj: nearest
images in a GROMACS rhombic dodecahedron and in a strongly skewed CHARMM water box, molecules made
whole and imaged as a whole, and backbone angles of a protein written wrapped into its cell."""

from __future__ import annotations

import gzip
import itertools
import warnings

import numpy as np
import pytest

from trajtool import mdanalysis_data

quor_py = pytest.importorskip("quor_py")
mda = pytest.importorskip("MDAnalysis")
pytestmark = pytest.mark.filterwarnings("ignore")

from MDAnalysis.lib import distances as mdadist  # noqa: E402


def system_with_bonds(gro, tpr):
    """The GRO file as the module reads it, with the bonds GROMACS's run input holds."""
    system = quor_py.PySystem.from_file(str(gro))
    table = system.atom_table()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        bonds = mda.Universe(str(tpr)).bonds.indices
    table["bonds"] = [tuple(int(i) for i in b) for b in bonds]
    return quor_py.PySystem.from_arrays(table, system.positions0()), bonds


@pytest.fixture(scope="module")
def dodecahedron():
    """Adenylate kinase in water and ions, GRO, XTC and TPR from GROMACS (10 frames, rhombic
    dodecahedron), atoms stored wrapped into the cell."""
    gro, xtc = mdanalysis_data("adk_oplsaa.gro"), mdanalysis_data("adk_oplsaa.xtc")
    system, bonds = system_with_bonds(gro, mdanalysis_data("adk_oplsaa.tpr"))
    u = mda.Universe(str(mdanalysis_data("adk_oplsaa.tpr")), str(xtc))
    return u, system, str(xtc), bonds


def xtc(case):
    return quor_py.open_trajectory_auto(case[2], case[1])


def nearest_in(d, cell, reach=2):
    """The shortest of the images d + n . cell, |n_k| <= reach, per row of d."""
    shifts = np.array(list(itertools.product(range(-reach, reach + 1), repeat=3)), dtype=np.float64) @ cell
    cand = d[:, None, :] + shifts[None, :, :]
    return cand[np.arange(len(d)), np.argmin((cand**2).sum(axis=2), axis=1)]


def brute_nearest(d, box):
    """The nearest images of the rows of d in the cell of MDAnalysis box dimensions."""
    return nearest_in(d, mdadist.triclinic_vectors(box).astype(np.float64))


# ---- nearest images ------------------------------------------------------------------------------------

def test_hausdorff_in_a_dodecahedron_takes_the_nearest_image(dodecahedron):
    u, system, _, _ = dodecahedron
    protein = u.select_atoms("protein and name CA")
    water = u.select_atoms("resname SOL and name OW")[::20]
    got = quor_py.PyHausdorffPlan(system.select_indices(protein.indices.tolist()),
                                  system.select_indices(water.indices.tolist()), "orthorhombic").run(xtc(dodecahedron),
                                                                                                     system)
    want = []
    for ts in u.trajectory:
        d = mdadist.distance_array(protein.positions, water.positions, box=ts.dimensions)
        want.append(max(d.min(axis=1).max(), d.min(axis=0).max()))
    assert len(got) == 10
    np.testing.assert_allclose(got, want, atol=2e-3)


def test_solvent_orientation_counts_minimum_image_pairs_in_a_skewed_box():
    # 125 TIP3P waters in a CHARMM cell with angles 91°, 62° and 44°: one rounding pass in
    # fractional coordinates misses a quarter of the pairs within 12.5 Å. The referee is a search of
    # the 343 images around that pass, in the cell the reader gives.
    psf, dcd = mdanalysis_data("tip125_tric_C36.psf"), mdanalysis_data("tip125_tric_C36.dcd")
    u = mda.Universe(str(psf), str(dcd))
    system = quor_py.PySystem.from_arrays({"name": list(u.atoms.names), "resid": [int(r) for r in u.atoms.resids]},
                                          u.atoms.positions.astype(np.float64))
    oxygens = list(range(3, 375, 3))
    plan = quor_py.PySolventOrientationPlan(system.select_indices([0]), oxygens, [o + 1 for o in oxygens],
                                            [o + 2 for o in oxygens], r_max=12.5, rbin=0.5, r_profile_max=12.5)
    out = plan.run(quor_py.open_trajectory_auto(str(dcd), system), system)
    chunk = quor_py.open_trajectory_auto(str(dcd), system).read_chunk(10)
    coords = np.asarray(chunk["coords"], dtype=np.float64).reshape(10, -1, 3)
    want = one_pass = 0
    for x, cell in zip(coords, np.asarray(chunk["box_matrix"], dtype=np.float64)):
        d = x[oxygens] - x[0]
        f = d @ np.linalg.inv(cell)
        once = (f - np.round(f)) @ cell
        want += int((np.linalg.norm(nearest_in(once, cell, 3), axis=1) <= 12.5).sum())
        one_pass += int((np.linalg.norm(once, axis=1) <= 12.5).sum())
    assert out["window_count"] == out["counts"].sum() == want
    assert one_pass < 0.8 * want


# ---- whole molecules -----------------------------------------------------------------------------------

def long_bonds(x, bonds, limit=4.0):
    return int((np.linalg.norm(x[bonds[:, 0]] - x[bonds[:, 1]], axis=1) > limit).sum())


def fragment_ids(u):
    """The bonded fragment of every atom, numbered 0, 1, ...; a massless atom that no bond names
    (TIP4P's charge site) belongs to the molecule of the atom before it, its residue."""
    ids = np.empty(len(u.atoms), dtype=np.int64)
    for k, f in enumerate(u.atoms.fragments):
        ids[f.indices] = k
    counts = np.bincount(ids)
    for a in np.flatnonzero((counts[ids] == 1) & (u.atoms.masses == 0)):
        if a > 0:
            ids[a] = ids[a - 1]
    return np.unique(ids, return_inverse=True)[1]


def centres(x, m, ids):
    """Centre of mass of every fragment, the plain mean for one without mass (GROMACS's virtual sites)."""
    n = ids.max() + 1
    mass = np.bincount(ids, weights=m, minlength=n)
    count = np.bincount(ids, minlength=n)
    out = np.empty((n, 3))
    for k in range(3):
        weighted = np.bincount(ids, weights=m * x[:, k], minlength=n)
        plain = np.bincount(ids, weights=x[:, k], minlength=n) / count
        out[:, k] = np.where(mass > 0, weighted / np.where(mass > 0, mass, 1.0), plain)
    return out


def test_fix_image_bonds_makes_every_molecule_whole_with_its_centre_in_the_cell(dodecahedron):
    u, system, _, bonds = dodecahedron
    everything = system.select("all")
    raw = np.stack([ts.positions.copy() for ts in u.trajectory])
    assert long_bonds(raw[0], bonds) > 0  # GROMACS wrote the protein torn across the cell
    out = quor_py.PyFixImageBondsPlan(everything).run(xtc(dodecahedron), system).reshape(raw.shape)
    traj = quor_py.PyFixImageBondsTrajectoryPlan(everything).run(xtc(dodecahedron), system, frame_indices=[0, 9])
    np.testing.assert_array_equal(np.asarray(traj["coords"]).reshape(2, *raw.shape[1:]), out[[0, 9]])
    masses = np.array(system.atom_table()["mass"])
    ids = fragment_ids(u)
    for f, ts in enumerate(u.trajectory):
        assert long_bonds(out[f], bonds) == 0
        if f == 0:
            # MDAnalysis's unwrap leaves the same bond vectors.
            whole = u.atoms.unwrap(compound="fragments", reference=None, inplace=False)
            np.testing.assert_allclose(out[f][bonds[:, 1]] - out[f][bonds[:, 0]],
                                       whole[bonds[:, 1]] - whole[bonds[:, 0]], atol=2e-3)
        cell = mdadist.triclinic_vectors(ts.dimensions).astype(np.float64)
        frac = centres(out[f].astype(np.float64), masses, ids) @ np.linalg.inv(cell)
        assert np.all(frac >= -1e-5) and np.all(frac < 1 + 1e-5)
        # Every atom moved by a lattice vector from where it was read.
        shift = (out[f] - raw[f]).astype(np.float64) @ np.linalg.inv(cell)
        np.testing.assert_allclose(shift, np.round(shift), atol=1e-3)


def test_fix_image_bonds_leaves_atoms_outside_the_selection(dodecahedron):
    u, system, _, bonds = dodecahedron
    protein = u.select_atoms("protein").indices
    raw = u.trajectory[0].positions.copy()
    out = quor_py.PyFixImageBondsPlan(system.select_indices(protein.tolist())).run(
        xtc(dodecahedron), system).reshape(len(u.trajectory), -1, 3)[0]
    rest = np.setdiff1d(np.arange(len(raw)), protein)
    np.testing.assert_array_equal(out[rest], raw[rest])
    inside = np.isin(bonds, protein).all(axis=1)
    assert long_bonds(out, bonds[inside]) == 0


def test_without_bonds_residues_are_the_molecules():
    # Two waters (residues 1 and 2) split across the faces of a 10 Å cube, and an ion: each water is
    # made whole around its first atom and moved as one piece.
    names = ["OW", "HW1", "HW2", "OW", "HW1", "HW2", "NA"]
    system = quor_py.PySystem.from_arrays({"name": names, "resname": ["SOL"] * 6 + ["NA"],
                                           "resid": [1, 1, 1, 2, 2, 2, 3], "element": ["O", "H", "H"] * 2 + ["Na"],
                                           "mass": [16.0, 1.0, 1.0] * 2 + [23.0]})
    frame = np.array([[9.8, 5.0, 5.0], [0.6, 5.0, 5.0], [9.5, 5.9, 5.0],
                      [5.0, 0.2, 9.9], [5.0, 9.4, 9.9], [5.0, 0.5, 0.8], [12.0, -3.0, 4.0]], dtype=np.float32)

    def traj():
        return quor_py.PyTrajectory.from_numpy(frame[None], box=np.full(3, 10.0))

    out = quor_py.PyFixImageBondsPlan(system.select("all")).run(traj(), system).reshape(-1, 3)
    for water in (slice(0, 3), slice(3, 6)):
        x = out[water]
        assert np.linalg.norm(x[1:] - x[0], axis=1).max() < 1.5
        middle = (x * np.array([16.0, 1.0, 1.0])[:, None]).sum(axis=0) / 18.0
        assert np.all((middle >= 0) & (middle < 10))
        cells = (x - frame[water]) / 10.0
        np.testing.assert_allclose(cells, np.round(cells), atol=1e-5)
    np.testing.assert_allclose(out[6], [2.0, 7.0, 4.0], atol=1e-5)
    # Around the ion the first water stays whole and comes within half a box of it.
    auto = quor_py.PyAutoImagePlan(system.select_indices([6])).run(traj(), system).reshape(-1, 3)
    np.testing.assert_allclose(auto[6], [5.0, 5.0, 5.0], atol=1e-5)
    for water in (slice(0, 3), slice(3, 6)):
        assert np.linalg.norm(auto[water][1:] - auto[water][0], axis=1).max() < 1.5
        assert np.all(np.abs(auto[water].mean(axis=0) - 5.0) <= 5.0)


def test_image_by_atom_is_the_same_for_an_atom_alone_and_beside_others(dodecahedron, tmp_path):
    """Each atom's image into the dodecahedron is its own: imaging every atom gives, bit for bit, what
    imaging only every other atom (or every third) gives those atoms, from positions in the cell,
    within a few single-precision steps of its faces, far out (to ten billion cells, past what a
    32-bit integer counts), on its faces' lattice points and within units in the last place of them,
    exactly zero, and not finite."""
    u, system, _, _ = dodecahedron
    cell = mdadist.triclinic_vectors(u.dimensions).astype(np.float64)
    rng = np.random.default_rng(3)
    n = u.atoms.n_atoms
    near_faces = rng.integers(0, 2, size=(n, 3)) + rng.uniform(-4e-7, 4e-7, size=(n, 3))
    frames = [(near_faces @ cell).astype(np.float32)]
    for scale in (0.4, 1.0, 3.0, 40.0, 1e5, 1e9, 1e10):
        x = (rng.uniform(-scale, scale, size=(n, 3)) @ cell).astype(np.float32)
        x[::7] = 0.0
        x[3::11] = (rng.integers(-2, 3, size=(len(x[3::11]), 3)) @ cell).astype(np.float32)
        frames.append(x)
    # Within a few units in the last place of the cell's faces and corners, on either side.
    near = (rng.integers(-2, 3, size=(n, 3)) @ cell + rng.uniform(-2e-5, 2e-5, size=(n, 3))).astype(np.float32)
    frames.insert(0, near)
    frames[-1][5] = np.nan
    frames[-1][8, 0] = np.inf
    path = str(tmp_path / "wide.dcd")
    with mda.Writer(path, n) as w:
        for x in frames:
            u.atoms.positions = x
            w.write(u.atoms)
    u.trajectory[0]

    def imaged(indices):
        plan = quor_py.PyImagePlan(system.select_indices(indices))
        return np.asarray(plan.run(quor_py.open_trajectory_auto(path, system), system)).reshape(len(frames), n, 3)

    every = imaged(np.arange(n))
    for step in (2, 3):
        for first in range(step):
            alone = np.arange(first, n, step)
            got = imaged(alone)
            assert got[:, alone].tobytes() == every[:, alone].tobytes()
    inside = every[:5].reshape(-1, 3).astype(np.float64) @ np.linalg.inv(cell)
    assert ((inside >= 0.0) & (inside < 1.0)).all()


def test_auto_image_places_every_molecule_nearest_the_anchor_at_the_cell_centre(dodecahedron):
    u, system, _, bonds = dodecahedron
    protein = u.select_atoms("protein")
    anchor = system.select_indices(protein.indices.tolist())
    out = quor_py.PyAutoImagePlan(anchor).run(xtc(dodecahedron), system).reshape(len(u.trajectory), -1, 3)
    traj = quor_py.PyAutoImageTrajectoryPlan(anchor).run(xtc(dodecahedron), system, frame_indices=[4])
    np.testing.assert_array_equal(np.asarray(traj["coords"]).reshape(-1, 3), out[4])
    masses = np.array(system.atom_table()["mass"])
    ids = fragment_ids(u)
    for f, ts in enumerate(u.trajectory):
        assert long_bonds(out[f], bonds) == 0
        cell = mdadist.triclinic_vectors(ts.dimensions).astype(np.float64)
        x = out[f].astype(np.float64)
        c = centres(x[protein.indices], masses[protein.indices], np.zeros(len(protein), dtype=np.int64))[0]
        np.testing.assert_allclose(c, cell.sum(axis=0) / 2, atol=1e-3)
        d = centres(x, masses, ids) - c
        np.testing.assert_allclose(np.linalg.norm(brute_nearest(d, ts.dimensions), axis=1), np.linalg.norm(d, axis=1),
                                   atol=2e-3)



# ---- backbone angles -----------------------------------------------------------------------------------

def test_ramachandran_of_a_protein_stored_wrapped_equals_mdtraj(dodecahedron):
    md = pytest.importorskip("mdtraj")
    u, system, path, _ = dodecahedron
    protein = system.select_indices(u.select_atoms("protein").indices.tolist())
    plan = quor_py.PyRamaPlan(protein)
    t = md.load(path, top=str(mdanalysis_data("adk_oplsaa.gro")))
    _, phi = md.compute_phi(t)
    _, psi = md.compute_psi(t)
    # The first run reads whole frames, the second the backbone atoms alone, each bond still at its
    # nearest image in the frame's cell.
    for _ in range(2):
        rama = plan.run(xtc(dodecahedron), system)
        assert rama["phi"].shape == (10, 214)
        np.testing.assert_allclose(rama["phi"][:, 1:], np.degrees(phi), atol=0.05)
        np.testing.assert_allclose(rama["psi"][:, :-1], np.degrees(psi), atol=0.05)


def pdb_case(name, tmp_path):
    """A deposited entry from MDAnalysisTests, unpacked where it is packed."""
    source = mdanalysis_data(name)
    if str(source).endswith(".gz"):
        path = tmp_path / name[:-3]
        path.write_bytes(gzip.decompress(source.read_bytes()))
        return str(path)
    return str(source)


@pytest.mark.parametrize("name, n_residues", [
    # Chains A to D: a chain's first residue has no phi and its last no psi.
    ("4E43.pdb", None),
    # ASN 163H and ASN 163I share number and name and differ by their insertion codes.
    ("1osm.pdb.gz", 185),
])
def test_ramachandran_and_dssp_residues_of_deposited_entries_equal_mdtraj(name, n_residues, tmp_path):
    md = pytest.importorskip("mdtraj")
    path = pdb_case(name, tmp_path)
    system = quor_py.PySystem.from_file(path)
    protein = system.select("protein")
    rama = quor_py.PyRamaPlan(protein).run(quor_py.open_trajectory_auto(path, system), system)
    t = md.load(path)
    t = t.atom_slice(t.top.select("protein"))
    residues = list(t.top.residues)
    assert len(rama["labels"]) == len(residues) == (n_residues or len(residues))
    position = {r.index: k for k, r in enumerate(residues)}
    want = {}
    for key, compute in (("phi", md.compute_phi), ("psi", md.compute_psi)):
        atoms, values = compute(t)
        want[key] = np.full(len(residues), np.nan)
        for quad, value in zip(atoms, np.degrees(values[0])):
            want[key][position[t.top.atom(int(quad[1])).residue.index]] = value
        np.testing.assert_array_equal(np.isnan(rama[key][0]), np.isnan(want[key]), err_msg=key)
        np.testing.assert_allclose(rama[key][0], want[key], atol=0.05, err_msg=key)
    starts = [k for k in range(1, len(residues)) if residues[k].chain.index != residues[k - 1].chain.index]
    assert all(np.isnan(rama["phi"][0, k]) and np.isnan(rama["psi"][0, k - 1]) for k in starts)
    if n_residues:
        inserted = [label for label in rama["labels"] if label.startswith("ASN:163")]
        assert inserted == ["ASN:163H", "ASN:163I"]
        labels, codes, *_ = quor_py.PyDsspPlan(protein).run(quor_py.open_trajectory_auto(path, system), system)
        assert labels == rama["labels"] and codes.shape == (1, n_residues)
        # Both assign as the DSSP program does, insertion-code residues included.
        np.testing.assert_array_equal(MDTRAJ[codes[0]], md.compute_dssp(t, simplified=False)[0])


MDTRAJ = np.array([" ", "E", "B", "G", "H", "I", "T", "S"])
