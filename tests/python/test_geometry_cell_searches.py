"""Many-ring pucker in one pass, and the smallest distance and closest probes through cell lists:
each must give what the one-ring plan and the search over every pair give."""

from __future__ import annotations

import warnings

import numpy as np
import pytest

from trajtool import mdanalysis_data

quor_py = pytest.importorskip("quor_py")
warnings.filterwarnings("ignore", category=UserWarning)


def _adk_solvated():
    gro, xtc = mdanalysis_data("adk_oplsaa.gro"), mdanalysis_data("adk_oplsaa.xtc")
    system = quor_py.PySystem.from_file(str(gro))
    return system, lambda: quor_py.open_trajectory_auto(str(xtc), system)


@pytest.mark.parametrize("metric,phase", [("max_radius", False), ("amplitude", False), ("amplitude", True),
                                          ("max_radius", True)])
def test_many_rings_equal_each_ring_alone(metric, phase):
    system, traj = _adk_solvated()
    # The proline rings of adenylate kinase as GROMACS wrote them, and a ring listed out of order.
    rings = [system.select(f"resname PRO and resid {r} and name N CA CB CG CD") for r in (9, 27, 87, 139)]
    rings.append(system.select("resid 9 and name CD CA N CB CG"))
    many = quor_py.PyPuckerPlan(rings, metric, phase).run(traj(), system)
    alone = [quor_py.PyPuckerPlan(r, metric, phase).run(traj(), system) for r in rings]
    if phase:
        assert many[0].shape == many[1].shape == (10, len(rings))
        np.testing.assert_array_equal(many[0], np.stack([a[0] for a in alone], axis=1))
        np.testing.assert_array_equal(many[1], np.stack([a[1] for a in alone], axis=1))
    else:
        assert many.shape == (10, len(rings)) and many.dtype == np.float32
        np.testing.assert_array_equal(many, np.stack(alone, axis=1))
    assert np.all(np.asarray(many[0] if phase else many) > 0.0)


def test_ring_list_errors():
    system, traj = _adk_solvated()
    with pytest.raises(RuntimeError, match="^mismatch: empty selection list: selection names no selection$"):
        quor_py.PyPuckerPlan([])
    with pytest.raises(RuntimeError, match="matches no atom"):
        quor_py.PyPuckerPlan([system.select("resid 9 and name CA"), system.select("name XX")])
    # A list of one ring keeps the frames x rings shape.
    out = quor_py.PyPuckerPlan([system.select("resid 9 and name N CA CB CG CD")]).run(traj(), system)
    assert out.shape == (10, 1)


def _min_image(d, box):
    return d if box is None else d - box * np.round(d / box)


def _nearest(x, probe, target, box):
    """Each probe's nearest distance to the target over every pair, double precision."""
    d = x[target][None, :, :].astype(np.float64) - x[probe][:, None, :].astype(np.float64)
    return np.sqrt((_min_image(d, box) ** 2).sum(-1)).min(axis=1)


def _scene(seed, n_frames=4):
    """Two random sets in a 24 x 27 x 30 box, the second dense, the first in a blob off-centre."""
    rng = np.random.default_rng(seed)
    box = np.array([24.0, 27.0, 30.0], dtype=np.float32)
    blob = rng.normal(size=(n_frames, 60, 3)) * 2.5 + np.array([3.0, 2.0, 28.0])  # across a face of the cell
    sea = rng.random((n_frames, 900, 3)) * box
    x = np.concatenate([blob, sea], axis=1).astype(np.float32)
    return x, box


@pytest.mark.parametrize("pbc", ["none", "orthorhombic"])
@pytest.mark.parametrize("k", [1, 25, 900])
def test_closest_and_mindist_equal_every_pair(pbc, k):
    x, box = _scene(7)
    system = quor_py.PySystem.from_arrays({"name": ["C"] * x.shape[1], "resid": list(range(1, x.shape[1] + 1))})
    blob, sea = system.select_indices(list(range(60))), system.select_indices(list(range(60, x.shape[1])))
    boxes = np.tile(box, (len(x), 1))
    wrap = box.astype(np.float64) if pbc == "orthorhombic" else None

    def traj():
        return quor_py.PyTrajectory.from_numpy(x, boxes)

    mind = quor_py.PyMindistPlan(blob, sea, pbc).run(traj(), system)
    idx = quor_py.PyClosestPlan(blob, sea, k, pbc).run(traj(), system)
    for f in range(len(x)):
        near = _nearest(x[f], np.arange(60, x.shape[1]), np.arange(60), wrap)
        assert mind[f] == pytest.approx(near.min(), rel=1e-6)
        order = np.lexsort((np.arange(60, x.shape[1]), near))[:k] + 60
        assert idx[f].astype(int).tolist() == order.tolist()
    # The smallest distance is symmetric in its two sets.
    np.testing.assert_array_equal(quor_py.PyMindistPlan(sea, blob, pbc).run(traj(), system), mind)


def test_cell_searches_on_solvated_adk_equal_every_pair():
    system, traj = _adk_solvated()
    frames = traj().read_frames([0, 5])["coords"]
    prot = np.asarray(system.select("protein").indices)
    ow = np.asarray(system.select("resname SOL and name OW").indices)
    mind = quor_py.PyMindistPlan(system.select("protein"), system.select("resname SOL"), "none").run(traj(), system)
    idx = quor_py.PyClosestPlan(system.select("protein"), system.select("resname SOL and name OW"), 200).run(
        traj(), system)
    for row, f in ((0, 0), (5, 1)):
        near = _nearest(frames[f], ow, prot, None)
        order = ow[np.lexsort((ow, near))[:200]]
        assert idx[row].astype(int).tolist() == order.tolist()
        assert mind[row] <= near.min() + 1e-5  # every solvent atom, the hydrogens too, against only the oxygens
    assert np.all((mind > 1.0) & (mind < 3.0))


def test_smallest_distance_and_closest_in_the_dodecahedron_agree_with_mdanalysis():
    # GROMACS's rhombic dodecahedron: MDAnalysis's distance_array with the frame's box takes the
    # cell's shortest images, over every pair.
    distances = pytest.importorskip("MDAnalysis.lib.distances")
    mda = pytest.importorskip("MDAnalysis")
    system, traj = _adk_solvated()
    u = mda.Universe(str(mdanalysis_data("adk_oplsaa.gro")), str(mdanalysis_data("adk_oplsaa.xtc")))
    protein, ow = u.select_atoms("protein"), u.select_atoms("resname SOL and name OW")
    head = u.select_atoms("protein and resid 1-20")
    want_min, want_rank = [], []
    for ts in u.trajectory[:3]:
        d = distances.distance_array(head.positions, ow.positions, box=ts.dimensions)
        want_min.append(d.min())
        nearest = distances.distance_array(protein.positions, ow.positions, box=ts.dimensions).min(axis=0)
        want_rank.append(ow.indices[np.argsort(nearest, kind="stable")[:5]])
    sel_head, sel_ow = system.select("protein and resid 1-20"), system.select("resname SOL and name OW")
    got = quor_py.PyMindistPlan(sel_head, sel_ow, "orthorhombic").run(traj(), system)[:3]
    np.testing.assert_allclose(got, want_min, rtol=1e-5)
    closest = quor_py.PyClosestPlan(system.select("protein"), sel_ow, 5, "orthorhombic").run(traj(), system)
    assert closest[:3].astype(int).tolist() == [r.tolist() for r in want_rank]


@pytest.mark.parametrize("pbc", ["none", "orthorhombic"])
def test_sets_that_share_atoms_meet_at_zero(pbc):
    # An atom in both sets is its own nearest: the cell walk must not pass over a pair of one atom.
    x, box = _scene(3, n_frames=2)
    n = x.shape[1]
    system = quor_py.PySystem.from_arrays({"name": ["C"] * n, "resid": list(range(1, n + 1))})
    a, b = system.select_indices(list(range(0, 700))), system.select_indices(list(range(600, n)))
    traj = quor_py.PyTrajectory.from_numpy(x, np.tile(box, (len(x), 1)))
    assert quor_py.PyMindistPlan(a, b, pbc).run(traj, system).tolist() == [0.0, 0.0]
    traj = quor_py.PyTrajectory.from_numpy(x, np.tile(box, (len(x), 1)))
    assert quor_py.PyClosestPlan(a, b, 100, pbc).run(traj, system)[0].astype(int).tolist() == list(range(600, 700))


def _shortest_images(p, t, cell, reach=2):
    """|shortest image| of every displacement t[j] - p[i] in the cell (box vectors as rows), over
    the rounded image and every shift of up to `reach` cells along each vector, double precision."""
    inv = np.linalg.inv(cell)
    d = t[None, :, :].astype(np.float64) - p[:, None, :].astype(np.float64)
    f = d @ inv
    f -= np.round(f)
    best = np.full(d.shape[:2], np.inf)
    for n in np.ndindex(*(2 * reach + 1,) * 3):
        v = (f + (np.array(n) - reach)) @ cell
        best = np.minimum(best, np.sqrt((v * v).sum(-1)))
    return best


def _triclinic_xtc(path, x, cell_dims):
    """Frames written by MDAnalysis's XTC writer with the cell [a, b, c, alpha, beta, gamma]."""
    mda = pytest.importorskip("MDAnalysis")
    u = mda.Universe.empty(x.shape[1], trajectory=True)
    with mda.Writer(str(path), x.shape[1]) as w:
        for frame in x:
            u.atoms.positions = frame
            u.dimensions = cell_dims
            w.write(u.atoms)


# GROMACS's rhombic dodecahedron (xy-square) and truncated octahedron, whose reach at half the
# smallest height comes to half a height of every reduced cell, and a cell leaning across itself.
TRICLINIC_CELLS = {"dodecahedron": [40.0, 40.0, 40.0, 60.0, 60.0, 90.0],
                   "octahedron": [40.0, 40.0, 40.0, 70.5288, 109.4712, 70.5288],
                   "skewed": [34.0, 46.0, 40.0, 70.0, 110.0, 50.0]}


def _waters_in_cell(tmp_path, cell, frac):
    """One OW a row of `frac` (frames, atoms, 3: fractional coordinates in the named cell), written as
    MDAnalysis writes an XTC; returns the system and a function opening the trajectory again."""
    mda = pytest.importorskip("MDAnalysis")
    vectors = mda.lib.mdamath.triclinic_vectors(TRICLINIC_CELLS[cell]).astype(np.float64)
    _triclinic_xtc(tmp_path / "cell.xtc", (frac @ vectors).astype(np.float32), TRICLINIC_CELLS[cell])
    n = frac.shape[1]
    system = quor_py.PySystem.from_arrays({"name": ["OW"] * n, "resid": list(range(1, n + 1))})
    return system, lambda: quor_py.PyTrajectory.open_xtc(str(tmp_path / "cell.xtc"), system)


@pytest.mark.parametrize("cell", sorted(TRICLINIC_CELLS))
def test_searches_in_triclinic_cells_equal_every_pair_at_its_shortest_image(tmp_path, cell):
    rng = np.random.default_rng(5)
    n = 2400
    frac = rng.random((2, n, 3)) * 1.4 - 0.2  # some atoms beyond the cell's faces
    frac[:, ::11, 1] += 3.0  # and some several cells out
    system, traj = _waters_in_cell(tmp_path, cell, frac)
    read = traj().read_frames([0, 1])
    coords, cell_rows = read["coords"], read["box_matrix"].astype(np.float64)
    probe, target = np.arange(0, 2000), np.arange(1990, 2005)  # ten atoms in both
    sp, st = system.select_indices(probe.tolist()), system.select_indices(target.tolist())
    heights = 1.0 / np.linalg.norm(np.linalg.inv(cell_rows[0]), axis=0)
    for share in (0.3, 0.46, 0.499):  # finer cells near half the shortest height, all pairs at it
        cutoff = float(share * heights.min())
        lists = quor_py.PySearchNeighborListPlan(st, sp, cutoff, "orthorhombic").run(traj(), system)
        counts = quor_py.PySearchNeighborsPlan(st, sp, cutoff, "orthorhombic").run(traj(), system)
        for f in range(2):
            d = _shortest_images(coords[f][probe], coords[f][target], cell_rows[f]).min(axis=1)
            got = set(lists["indices"][lists["offsets"][f]:lists["offsets"][f + 1]].tolist())
            want, edge = set(probe[d <= cutoff].tolist()), set(probe[np.abs(d - cutoff) < 1e-4].tolist())
            assert got ^ want <= edge and abs(int(counts[f]) - len(want)) <= len(edge)
            assert 0 < len(want) and (share > 0.3 or len(want) < len(probe))
    # The smallest distance and the closest probes, at the shortest images.
    probe, others = np.arange(0, 150), np.arange(300, n)
    sp, so = system.select_indices(probe.tolist()), system.select_indices(others.tolist())
    mind = quor_py.PyMindistPlan(sp, so, "orthorhombic").run(traj(), system)
    least = quor_py.PyPairDistanceExtremaPlan(sp, so, "min", "orthorhombic").run(traj(), system)
    closest = quor_py.PyClosestPlan(sp, so, 40, "orthorhombic").run(traj(), system)
    hausdorff = quor_py.PyHausdorffPlan(sp, so, "orthorhombic").run(traj(), system)
    for f in range(2):
        d = _shortest_images(coords[f][others], coords[f][probe], cell_rows[f])
        near = d.min(axis=1)
        assert mind[f] == pytest.approx(near.min(), rel=1e-5) and least[f] == pytest.approx(near.min(), rel=1e-5)
        assert hausdorff[f] == pytest.approx(max(near.max(), d.min(axis=0).max()), rel=1e-5)
        assert closest[f].astype(int).tolist() == others[np.argsort(near, kind="stable")[:40]].tolist()


@pytest.mark.parametrize("cell", sorted(TRICLINIC_CELLS))
def test_neighbor_searches_of_as_many_probes_as_targets_in_triclinic_cells(tmp_path, cell):
    # As many probes as targets: the cell list holds one set and the walk takes the other, and both
    # must agree on which. The probes within the cut-off are numpy's at the shortest images.
    n = 800
    system, traj = _waters_in_cell(tmp_path, cell, np.random.default_rng(13).random((1, n, 3)) * 1.2 - 0.1)
    read = traj().read_frames([0])
    coords, cell_rows = read["coords"][0], read["box_matrix"][0].astype(np.float64)
    probe, target = np.arange(0, 400), np.arange(400, n)
    sp, st = system.select_indices(probe.tolist()), system.select_indices(target.tolist())
    cutoff = 3.0
    lists = quor_py.PySearchNeighborListPlan(st, sp, cutoff, "orthorhombic").run(traj(), system)
    d = _shortest_images(coords[probe], coords[target], cell_rows).min(axis=1)
    want = set(probe[d <= cutoff].tolist())
    assert 0 < len(want) < len(probe)
    assert set(lists["indices"][lists["offsets"][0]:lists["offsets"][1]].tolist()) == want


@pytest.mark.parametrize("cell", sorted(TRICLINIC_CELLS))
def test_native_contacts_of_one_selection_in_triclinic_cells_are_its_distinct_pairs(tmp_path, cell):
    # One selection against itself: the reference contacts are its pairs of two distinct atoms
    # within the cut-off at their shortest images, never an atom with itself.
    system, traj = _waters_in_cell(tmp_path, cell, np.random.default_rng(17).random((2, 600, 3)) * 1.2 - 0.1)
    read = traj().read_frames([0, 1])
    cutoff = 6.0
    within = [np.triu(_shortest_images(c, c, b.astype(np.float64)) <= cutoff, 1)
              for c, b in zip(read["coords"], read["box_matrix"])]
    want = [(w & within[0]).sum() / within[0].sum() for w in within]
    got = quor_py.PyNativeContactsPlan(system.select("all"), cutoff=cutoff, pbc="orthorhombic").run(traj(), system)
    np.testing.assert_allclose(got, want, rtol=1e-6)


@pytest.mark.parametrize("cell", sorted(TRICLINIC_CELLS) + ["cube", "no cell"])
def test_few_targets_among_many_probes_equal_every_pair_at_its_shortest_image(tmp_path, cell):
    # A dozen ions among thousands of atoms, and the other way round: the few are looked up from
    # each of the many, through the cell of the frame, wrapped and several cells out alike.
    mda = pytest.importorskip("MDAnalysis")
    rng = np.random.default_rng(23)
    n = 6000
    frac = rng.random((2, n, 3)) * 1.4 - 0.2
    frac[:, ::13, 2] -= 2.0
    dims = TRICLINIC_CELLS.get(cell, [40.0, 40.0, 40.0, 90.0, 90.0, 90.0])
    vectors = mda.lib.mdamath.triclinic_vectors(dims).astype(np.float64)
    x = (frac @ vectors).astype(np.float32)
    system = quor_py.PySystem.from_arrays({"name": ["OW"] * n, "resid": list(range(1, n + 1))})
    box = None if cell == "no cell" else np.tile(np.asarray(dims, np.float32), (2, 1))
    few, many = np.arange(100, 112), np.concatenate([np.arange(0, 100), np.arange(112, n)])
    heights = 1.0 / np.linalg.norm(np.linalg.inv(vectors), axis=0)
    for share in (0.04, 0.15, 0.3, 0.499):
        cutoff = float(share * heights.min())
        for target, probe in ((few, many), (many, few)):
            st, sp = system.select_indices(target.tolist()), system.select_indices(probe.tolist())
            pbc = "none" if box is None else "orthorhombic"
            lists = quor_py.PySearchNeighborListPlan(st, sp, cutoff, pbc).run(
                quor_py.PyTrajectory.from_numpy(x, box), system)
            for f in range(2):
                if box is None:
                    d = np.linalg.norm(x[f][probe, None, :].astype(np.float64) - x[f][None, target, :], axis=2)
                else:
                    d = _shortest_images(x[f][probe], x[f][target], vectors)
                d = d.min(axis=1)
                got = set(lists["indices"][lists["offsets"][f]:lists["offsets"][f + 1]].tolist())
                want, edge = set(probe[d <= cutoff].tolist()), set(probe[np.abs(d - cutoff) < 1e-4].tolist())
                assert got ^ want <= edge
                assert want


@pytest.mark.parametrize("cutoff", [20.0, 30.0])
def test_native_contacts_take_a_pair_half_the_shortest_lattice_vector_apart_once(cutoff):
    # At a cut-off of half the cell's shortest lattice vector, a pair that far apart along it has two
    # shortest images, both at the cut-off: it is one contact. Forty such pairs, in a cell near
    # GROMACS's dodecahedron, then each moved 0.5 Å aside: the fraction is that of the distinct pairs,
    # there and at a cut-off beyond the cell's smallest height (28 Å).
    cell = np.array([[40.0, 0.0, 0.0], [0.0, 40.0, 0.0], [20.0, 20.0, 28.0]])
    half = np.round(np.random.default_rng(17).random((40, 3)) @ cell * 4) / 4  # quarter Å: the sums are exact
    frames = np.stack([np.concatenate([half, half + [20.0, 0.0, 0.0]])] * 2).astype(np.float32)
    frames[1, 40:, 1] += 0.5
    n = frames.shape[1]
    system = quor_py.PySystem.from_arrays({"name": ["OW"] * n, "resid": list(range(1, n + 1))})
    traj = quor_py.PyTrajectory.from_numpy(frames, box=np.stack([cell, cell]).astype(np.float32))
    within = [np.triu(_shortest_images(c, c, cell) <= cutoff, 1) for c in frames]
    assert within[0][np.arange(40), np.arange(40, 80)].all()
    want = [(w & within[0]).sum() / within[0].sum() for w in within]
    got = quor_py.PyNativeContactsPlan(system.select("all"), cutoff=cutoff, pbc="orthorhombic").run(traj, system)
    np.testing.assert_allclose(got, want, rtol=1e-6)
