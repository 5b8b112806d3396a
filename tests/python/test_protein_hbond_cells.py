"""Hydrogen-bond counts, through the acceptor cells of a large selection and the slabs a small one
takes, against every donor-acceptor pair counted in numpy: a compact
cluster far from a few outliers (many empty cells), acceptors that are also donors, and an acceptor
whose position is not finite."""

import numpy as np
import pytest

quor_py = pytest.importorskip("quor_py")


def brute_counts(frames, donors, acceptors, cutoff):
    out = []
    for x in frames.astype(np.float64):
        d = x[donors][:, None, :] - x[acceptors][None, :, :]
        close = np.einsum("ijk,ijk->ij", d, d) <= cutoff * cutoff
        close &= np.asarray(donors)[:, None] != np.asarray(acceptors)[None, :]
        out.append(int(close.sum()))
    return out


@pytest.mark.parametrize("n", [400, 3600])  # 134 acceptors in slabs, 1200 in cells
@pytest.mark.parametrize("cutoff", [2.5, 3.5])
def test_counts_match_every_pair(cutoff, n):
    rng = np.random.default_rng(3)
    frames = 4
    x = rng.normal(scale=6.0 * (n / 400) ** (1 / 3), size=(frames, n, 3)).astype(np.float32)
    x[..., 2] *= np.float32(1.5)  # spread furthest along z, so the slabs lie across z
    x[:, :3] += np.float32(300.0)  # outliers stretch the box: most cells stay empty
    x[2, 18] = np.nan  # a donor and acceptor whose position is not finite bonds with nothing
    donors = list(range(0, n, 2))
    acceptors = list(range(0, n, 3))  # every sixth atom is both
    system = quor_py.PySystem.from_arrays({"name": ["X"] * n, "resid": list(range(1, n + 1))})
    traj = quor_py.PyTrajectory.from_numpy(x)
    plan = quor_py.PyHbondPlan(system.select_indices(donors), system.select_indices(acceptors), cutoff)
    _, counts = plan.run(traj, system)
    expected = brute_counts(x, donors, acceptors, cutoff)
    assert sum(expected) > 100
    assert counts[:, 0].astype(int).tolist() == expected


DODECAHEDRON = __import__("pathlib").Path(__file__).resolve().parents[1] / "data" / "dodecahedron"
PEPTIDE_ACCEPTORS = "protein and name O OD1 OD2 OE1 OE2 OG OG1 OH OC1 OC2"


@pytest.mark.parametrize("acceptors", [PEPTIDE_ACCEPTORS, "resname SOL and name OW"])
def test_counts_in_a_gromacs_dodecahedron_are_hydrogen_bond_analysis(acceptors):
    # A peptide in water in GROMACS's rhombic dodecahedron, the atoms stored wrapped into the cell
    # (XTC written by GROMACS): the water's bonds to the peptide and to itself, pairs the cell's faces
    # split among them, against MDAnalysis's HydrogenBondAnalysis, which applies the box.
    mda = pytest.importorskip("MDAnalysis")
    hbonds = pytest.importorskip("MDAnalysis.analysis.hydrogenbonds")
    import warnings

    gro, xtc = str(DODECAHEDRON / "peptide_water.gro"), str(DODECAHEDRON / "peptide_water_atoms_wrapped.xtc")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(gro, xtc)
        peer = hbonds.HydrogenBondAnalysis(
            u, donors_sel="resname SOL and name OW", hydrogens_sel="resname SOL and name HW1 HW2",
            acceptors_sel=acceptors, d_a_cutoff=3.0, d_h_a_angle_cutoff=150, update_selections=False)
        peer.run()
    want = peer.count_by_time()
    system = quor_py.PySystem.from_file(gro)
    oxygens = u.select_atoms("resname SOL and name OW").indices
    assert list(u.atoms[oxygens + 1].names[:2]) == ["HW1", "HW1"]
    donors = system.select_indices(list(np.repeat(oxygens, 2)))
    hydrogens = system.select_indices(list(np.ravel(np.stack([oxygens + 1, oxygens + 2], axis=1))))
    acc = system.select_indices(list(u.select_atoms(acceptors).indices))
    # The peer's count (D-H...A of at least 150 degrees) is the distance-only count less the count
    # of angles at most 150 degrees.
    _, by_distance = quor_py.PyHbondPlan(donors, acc, 3.0).run(quor_py.open_trajectory_auto(xtc, system), system)
    _, bent = quor_py.PyHbondPlan(donors, acc, 3.0, hydrogens=hydrogens, angle_cutoff=150.0).run(
        quor_py.open_trajectory_auto(xtc, system), system)
    got = np.ravel(by_distance - bent).astype(int)
    # The bonds at their shortest images, every image searched; the peer's count, whose grid search
    # may miss pairs in this skewed cell, beside it.
    from cellsearch import hbond_count
    exact = [hbond_count(ts.positions, np.repeat(oxygens, 2), np.ravel(np.stack([oxygens + 1, oxygens + 2], axis=1)),
                         u.select_atoms(acceptors).indices, 3.0, 150.0, ts.dimensions) for ts in u.trajectory]
    assert sum(exact) > 10
    np.testing.assert_array_equal(got, exact)
    np.testing.assert_array_equal(got, want)


def test_a_cut_off_beyond_half_the_cell_is_refused():
    x = np.zeros((1, 2, 3), dtype=np.float32)
    x[0, 1, 0] = 1.0
    system = quor_py.PySystem.from_arrays({"name": ["O", "O"], "resid": [1, 2]})
    traj = quor_py.PyTrajectory.from_numpy(x, box=np.full(3, 10.0))
    with pytest.raises(RuntimeError, match="exceeds half the shortest distance between opposite faces"):
        quor_py.PyHbondPlan(system.select_indices([0]), system.select_indices([1]), 6.0).run(traj, system)
    _, counts = quor_py.PyHbondPlan(system.select_indices([0]), system.select_indices([1]), 5.0).run(
        quor_py.PyTrajectory.from_numpy(x, box=np.full(3, 10.0)), system)
    assert counts[0, 0] == 1


def test_a_pair_within_the_cut_off_in_double_counts_where_single_precision_puts_it_beyond():
    # |b - a|^2 is 8.99999998 in double and 9.000001 in single precision: a pair at the cut-off of
    # 3 Å that a test in single precision alone would lose, with few acceptors and with many.
    a = [2.1606695652008057, -3.4099435806274414, -11.66861343383789]
    b = [5.1571221351623535, -3.3019654750823975, -11.766657829284668]
    for extra in (0, 2000):
        far = [[100.0 + 4.0 * k, 0.0, 0.0] for k in range(extra)]
        x = np.array([[a, b] + far], dtype=np.float32)
        n = x.shape[1]
        system = quor_py.PySystem.from_arrays({"name": ["O"] * n, "resid": list(range(1, n + 1))})
        plan = quor_py.PyHbondPlan(system.select_indices([0]), system.select_indices(list(range(1, n))), 3.0)
        _, counts = plan.run(quor_py.PyTrajectory.from_numpy(x), system)
        assert counts[0, 0] == 1
