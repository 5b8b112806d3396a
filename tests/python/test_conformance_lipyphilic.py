"""lipyphilic's own analysis tests as a conformance table.

Every row names the test of lipyphilic's suite (tests/lipyphilic/analysis/, by module and class) whose
quantity a lipid plan here computes. Inputs are the simple systems lipyphilic ships in its package
(hexagonal lattices of two-bead lipids, a coarse-grained cholesterol that flips between leaflets):
each is read with `PySystem.from_file` and opened with `open_trajectory_auto`, run with the plan its
reference entry describes, and compared with the number the test fixes at the test's own tolerance.

Rows of kind CONVENTION are where a plan keeps a convention its reference entry states and lipyphilic
does not (a lipid's centre as the plain mean of its atoms, registration counting each lipid once at its
centroid, a frame's thickness over the cells that hold both leaflets, upper and lower selections over the
same residues): the row asserts that convention, recomputed in numpy where it can, and the peer's number.
Rows in FOUND_FAULTS are cases where the plan's result is not the test's: expected to fail (strict), with
the numbers in the reason.

EXCLUDED, at the end, names the suite's tests whose quantity no class here computes, each with its
reason; the tests check every name there (and every row) against the suite's list of tests in
tests/data/lipyphilic/test_names.txt, and that every test of that list is a row or an exclusion.
"""

from __future__ import annotations

import os

import numpy as np
import pytest
from conformance import AGREE, CONVENTION, Register, suite_table_tests

quor_py = pytest.importorskip("quor_py")
simple = pytest.importorskip("lipyphilic._simple_systems.simple_systems")
pytestmark = pytest.mark.filterwarnings("ignore")

HERE = os.path.dirname(os.path.abspath(__file__))
NAMES = os.path.join(HERE, "..", "data", "lipyphilic", "test_names.txt")

_cache: dict = {}


def load(name):
    """The system and a fresh trajectory of one of lipyphilic's simple systems."""
    path = getattr(simple, name)
    if name not in _cache:
        _cache[name] = quor_py.PySystem.from_file(path)
    system = _cache[name]
    traj_name = name + "_TRAJ"
    traj_path = getattr(simple, traj_name, None) if name == "ONE_CHOL" else None
    return system, quor_py.open_trajectory_auto(traj_path or path, system)


def hex_leaflets():
    """The first 50 residues upper, the last 50 lower (the suite's `leaflets` argument)."""
    return np.array([[1]] * 50 + [[-1]] * 50, dtype=np.int8)


def residue_names(system, selection):
    table = system.atom_table()
    seen, out = set(), []
    for i in selection.indices:
        key = (table["resid"][i], table["chain"][i])
        if key not in seen:
            seen.add(key)
            out.append(table["resname"][i])
    return out


TABLE = Register()
ROWS, FOUND_FAULTS = TABLE.rows, TABLE.faults
row, fault = TABLE.row, TABLE.fault


# test_assign_leaflets.py

@row("test_assign_leaflets.py::TestAssignLeaflets::test_assign_leaflets")
def _(tmp_path):
    system, traj = load("HEX_LAT")
    got = quor_py.PyLipidLeafletPlan(system.select("name L C")).run(traj, system)
    assert got["values"].shape == (100, 1)
    np.testing.assert_array_equal(got["values"], hex_leaflets())


@row("test_assign_leaflets.py::TestAssignLeaflets::test_filter_leaflets")
def _(tmp_path):
    # The leaflets of the CHOL residues alone: the plan run on their beads.
    system, traj = load("HEX_LAT")
    got = quor_py.PyLipidLeafletPlan(system.select("name C")).run(traj, system)
    np.testing.assert_array_equal(got["values"], np.array([[1]] * 25 + [[-1]] * 25))


@row("test_assign_leaflets.py::TestAssignLeafletsUndulating::test_nbins1")
def _(tmp_path):
    system, traj = load("HEX_LAT_BUMP")
    lipids = system.select("name L C")
    got = quor_py.PyLipidLeafletPlan(lipids, midplane_selection=system.select("name C"), midplane_cutoff=6.5,
                                     bins=1).run(traj, system)["values"][:, 0]
    assert sorted(set(got.tolist())) == [-1, 0, 1]
    names = np.array(residue_names(system, lipids))
    assert names[got == 0].tolist() == ["CHOL"] * 6


@row("test_assign_leaflets.py::TestAssignLeafletsUndulating::test_nbins4")
def _(tmp_path):
    system, traj = load("HEX_LAT_BUMP")
    got = quor_py.PyLipidLeafletPlan(system.select("name L C"), midplane_selection=system.select("name C"),
                                     midplane_cutoff=6.5, bins=4).run(traj, system)["values"]
    assert sorted(set(got.ravel().tolist())) == [-1, 1]


@row("test_assign_leaflets.py::TestAssignLeafletsUndulatingMidplaneMol::test_nbins4_midplane")
def _(tmp_path):
    system, traj = load("HEX_LAT_BUMP_MID_MOL")
    got = quor_py.PyLipidLeafletPlan(system.select("name L C"), midplane_selection=system.select("name C"),
                                     midplane_cutoff=6.5, bins=4).run(traj, system)
    values = got["values"][:, 0]
    assert sorted(set(values.tolist())) == [-1, 0, 1]
    assert np.asarray(got["residue_ids"])[values == 0].tolist() == [78]


@row("test_assign_leaflets.py::TestAssignLeafletsUndulatingMidplaneAtom::test_nbins4_midplane")
def _(tmp_path):
    # One of CHOL 78's two beads in the midplane: the molecule keeps its leaflet.
    system, traj = load("HEX_LAT_BUMP_MID_ATOM")
    got = quor_py.PyLipidLeafletPlan(system.select("name L C"), midplane_selection=system.select("name C"),
                                     midplane_cutoff=6.5, bins=4).run(traj, system)["values"]
    assert sorted(set(got.ravel().tolist())) == [-1, 1]


@row("test_assign_leaflets.py::TestAssignCurvedLeafletsUndulating::test_no_midplane")
def _(tmp_path):
    system, traj = load("HEX_LAT_BUMP")
    got = quor_py.PyLipidCurvedLeafletPlan(system.select("name L C"), cutoff=12.0).run(traj, system)["values"]
    assert sorted(set(got.ravel().tolist())) == [-1, 1]
    assert (got[:50] == got[0, 0]).all() and (got[50:] == -got[0, 0]).all()


@fault("test_assign_leaflets.py::TestAssignCurvedLeafletsUndulatingMidplaneMol::test_midplane",
       "the curved-leaflet plan puts 8 CHOL in the midplane (residues 18 22 24 28 68 72 74 78) where the test "
       "fixes CHOL 78 alone: without the CHOL the LIPI beads fall into 12 clusters within 12 Å (22, 12, 8, 4, 2 "
       "and 2 beads per leaflet), and a sterol near a smaller cluster only is measured against the two largest")
def _(tmp_path):
    system, traj = load("HEX_LAT_BUMP_MID_MOL")
    lipids = system.select("name L C")
    got = quor_py.PyLipidCurvedLeafletPlan(lipids, cutoff=12.0, midplane_selection=system.select("name C"),
                                           midplane_cutoff=12.0).run(traj, system)
    values = got["values"][:, 0]
    assert sorted(set(values.tolist())) == [-1, 0, 1]
    assert np.asarray(got["residue_ids"])[values == 0].tolist() == [78]
    assert np.array(residue_names(system, lipids))[values == 0].tolist() == ["CHOL"]


# test_area_per_lipid.py

@row("test_area_per_lipid.py::TestAreaPerLipid::test_area_per_lipid")
def _(tmp_path):
    system, traj = load("HEX_LAT")
    got = quor_py.PyLipidAreaPlan(system.select("name L C"), hex_leaflets()).run(traj, system)["values"]
    assert got.shape == (100, 1)
    np.testing.assert_array_almost_equal(got, 200.0, decimal=4)  # float32 areas


@row("test_area_per_lipid.py::TestAreaPerLipidOverlapping::test_area_per_lipid")
def _(tmp_path):
    system, traj = load("HEX_LAT_OVERLAP")
    got = quor_py.PyLipidAreaPlan(system.select("name L C"), hex_leaflets()).run(traj, system)["values"]
    assert np.isclose(got, 200).sum() == 94


@row("test_area_per_lipid.py::TestAreaPerLipidMidplaneMol::test_area_per_lipid")
def _(tmp_path):
    system, traj = load("HEX_LAT_BUMP_MID_MOL")
    leaflets = hex_leaflets()
    leaflets[78] = 0
    got = quor_py.PyLipidAreaPlan(system.select("name L C"), leaflets).run(traj, system)["values"]
    assert got.shape == (100, 1)
    np.testing.assert_array_almost_equal(np.nanmin(got), 200.0, decimal=4)
    assert np.isnan(got[78, 0]) and np.isnan(got).sum() == 1


# test_neighbours.py

def neighbour_matrix(name, text, cutoff):
    system, traj = load(name)
    sel = system.select(text)
    got = quor_py.PyLipidNeighbourMatrixPlan(sel, cutoff=cutoff).run(traj, system)
    n = len(got["residue_ids"])
    return system, sel, got["values"][:, 0].reshape(n, n)


@row("test_neighbours.py::TestNeighbours::test_neighbours_cutoff12")
def _(tmp_path):
    _, _, m = neighbour_matrix("HEX_LAT", "name L C", 12.0)
    assert m.shape == (100, 100)
    np.testing.assert_array_equal(m.sum(axis=0), 6)
    system, traj = load("HEX_LAT")
    counts = quor_py.PyLipidNeighbourPlan(system.select("name L C"), cutoff=12.0).run(traj, system)["values"]
    np.testing.assert_array_equal(counts, 6)


@row("test_neighbours.py::TestNeighbours::test_neighbours_cutoff10")
def _(tmp_path):
    _, _, m = neighbour_matrix("HEX_LAT", "name L C", 10.0)
    np.testing.assert_array_equal(m.sum(axis=0), 2)
    system, traj = load("HEX_LAT")
    counts = quor_py.PyLipidNeighbourPlan(system.select("name L C"), cutoff=10.0).run(traj, system)["values"]
    np.testing.assert_array_equal(counts, 2)


@row("test_neighbours.py::TestNeighbours::test_subset_lipids")
def _(tmp_path):
    _, _, m = neighbour_matrix("HEX_LAT", "name C", 10.0)
    assert m.shape == (50, 50)
    np.testing.assert_array_equal(m.sum(axis=0), [0, 0, 1, 0, 1, 0, 0, 1, 0, 1] * 5)


CHOL_NEIGHBOURS = np.array([3, 2, 4, 2, 5, 1, 4, 2, 4, 3] * 10)


@row("test_neighbours.py::TestNeighboursCount::test_count_neighbours")
def _(tmp_path):
    # The neighbours of each lipid by residue name, from the plan's adjacency matrix.
    system, sel, m = neighbour_matrix("HEX_LAT", "name L C", 12.0)
    names = np.array(residue_names(system, sel))
    np.testing.assert_array_equal(m.sum(axis=1), 6)
    np.testing.assert_array_equal(m[:, names == "CHOL"].sum(axis=1), CHOL_NEIGHBOURS)
    np.testing.assert_array_equal(m[:, names == "LIPI"].sum(axis=1), 6 - CHOL_NEIGHBOURS)


@row("test_neighbours.py::TestNeighboursCount::test_count_neighbours_count_by")
def _(tmp_path):
    # A user's label per lipid and frame (LIPI 0, CHOL 1), counted from the plan's adjacency matrix.
    _, _, m = neighbour_matrix("HEX_LAT", "name L C", 12.0)
    labels = np.zeros((100, 1), dtype=np.int64)  # residues x frames, as the test's count_by
    labels[1::2] = 1
    got = quor_py.lipid_neighbour_composition_array(m[None].astype(np.int64), labels, np.array([0, 1]))[0]
    np.testing.assert_array_equal(got.sum(axis=1), 6)
    np.testing.assert_array_equal(got[:, 0], 6 - CHOL_NEIGHBOURS)
    np.testing.assert_array_equal(got[:, 1], CHOL_NEIGHBOURS)


@row("test_neighbours.py::TestNeighboursCount::test_count_neighbours_count_by_offset")
def _(tmp_path):
    # The labels' values do not matter: LIPI 100, CHOL 110.
    _, _, m = neighbour_matrix("HEX_LAT", "name L C", 12.0)
    labels = np.full((100, 1), 100, dtype=np.int64)
    labels[1::2] = 110
    got = quor_py.lipid_neighbour_composition_array(m[None].astype(np.int64), labels, np.array([100, 110]))[0]
    np.testing.assert_array_equal(got[:, 0], 6 - CHOL_NEIGHBOURS)
    np.testing.assert_array_equal(got[:, 1], CHOL_NEIGHBOURS)


@row("test_neighbours.py::TestNeighboursCount::test_count_neighbours_count_by_labels", AGREE,
     "the names the peer gives the labels' columns (Ld, Lo) are the caller's: the counts are by value")
def _(tmp_path):
    _, _, m = neighbour_matrix("HEX_LAT", "name L C", 12.0)
    labels = np.zeros((100, 1), dtype=np.int64)  # residues x frames, as the test's count_by
    labels[1::2] = 1
    names = {"Ld": 0, "Lo": 1}
    got = quor_py.lipid_neighbour_composition_array(m[None].astype(np.int64), labels,
                                                    np.array(list(names.values())))[0]
    counts = dict(zip(names, got.T))
    np.testing.assert_array_equal(counts["Ld"], 6 - CHOL_NEIGHBOURS)
    np.testing.assert_array_equal(counts["Lo"], CHOL_NEIGHBOURS)


def largest_cluster(text):
    system, traj = load("HEX_LAT")
    return quor_py.PyLipidLargestClusterPlan(system.select(text), cutoff=12.0).run(traj, system)["values"]


def largest_component(text):
    """The residue indices (0-based) of the largest connected set of the plan's neighbour matrix."""
    nx = pytest.importorskip("networkx")
    system, sel, m = neighbour_matrix("HEX_LAT", text, 12.0)
    system, traj = load("HEX_LAT")
    ids = quor_py.PyLipidNeighbourMatrixPlan(system.select(text), cutoff=12.0).run(traj, system)["residue_ids"]
    graph = nx.from_numpy_array(m)
    biggest = max(nx.connected_components(graph), key=lambda c: (len(c), -min(c)))
    return sorted(ids[i] - 1 for i in biggest)


UPPER, LOWER = "resid 1:50", "resid 51:100"  # the test's leaflets: the first 50 residues, the last 50
# (test, lipids the cluster is taken of (cluster_sel and the filter_by leaflet), size, residue indices)
CLUSTER_CASES = [
    ("test_clusters", "name L C", 50, list(range(50))),
    ("tests_clusters_lower_leaflet", f"name L C and {LOWER}", 50, list(range(50, 100))),
    ("test_clusters_upper_leaflet_lipid", f"name L and {UPPER}", 15,
     [0, 4, 6, 10, 14, 16, 20, 24, 26, 30, 34, 36, 40, 44, 46]),
    ("test_clusters_lower_leaflet_chol", f"name C and {LOWER}", 15,
     [53, 55, 59, 63, 65, 69, 73, 75, 79, 83, 85, 89, 93, 95, 99]),
    ("test_no_cluster_sel", f"name L C and {UPPER}", 50, list(range(50))),
    ("test_no_filter_by", "name L C", 50, list(range(50))),
    ("test_filter_by_2D", f"name L C and {UPPER}", 50, list(range(50))),
    ("test_clusters_dont_return_resindices", f"name L C and {UPPER}", 50, None),
]


def cluster_row(test, text, size, indices):
    # The peer clusters the lipids of its neighbour run (cutoff 12 Å) that its cluster_sel and filter_by
    # keep; the plan clusters the lipids of its selection, the same residues.
    @row(f"test_neighbours.py::TestNeighboursClusters::{test}")
    def _(tmp_path):
        got = largest_cluster(text)
        assert got.shape == (1, 1)
        np.testing.assert_array_equal(got, [[size]])
        if indices is not None:
            assert largest_component(text) == indices


for _case in CLUSTER_CASES:
    cluster_row(*_case)


# test_z_positions.py

@row("test_z_positions.py::TestZPositions::test_z_positions")
def _(tmp_path):
    system, traj = load("HEX_LAT")
    got = quor_py.PyLipidZPositionPlan(system.select("name L C"), system.select("name C"), bins=1).run(traj, system)
    assert got["values"].shape == (50, 1)
    np.testing.assert_allclose(got["values"], [[10.0]] * 25 + [[-10.0]] * 25, atol=1e-4)


@row("test_z_positions.py::TestZPositionsOneAtom::test_z_positions")
def _(tmp_path):
    # One bead of each CHOL residue, picked by index (the beads at odd positions of the residue).
    system, traj = load("HEX_LAT")
    table = system.atom_table()
    first = {}
    for i, (name, resid) in enumerate(zip(table["name"], table["resid"])):
        if name == "C":
            first.setdefault(resid, i)
    got = quor_py.PyLipidZPositionPlan(system.select("name L C"), system.select_indices(sorted(first.values())),
                                       bins=1).run(traj, system)
    np.testing.assert_allclose(got["values"], [[10.0]] * 25 + [[-10.0]] * 25, atol=1e-4)


@row("test_z_positions.py::TestZPositionsUndulating::test_z_positions")
def _(tmp_path):
    system, traj = load("HEX_LAT_BUMP")
    got = quor_py.PyLipidZPositionPlan(system.select("name L C"), system.select("name C"), bins=10).run(traj, system)
    np.testing.assert_allclose(got["values"], [[10.0]] * 25 + [[-10.0]] * 25, atol=1e-4)


# test_z_thickness.py

@row("test_z_thickness.py::TestZThickness::test_ZThickness")
def _(tmp_path):
    system, traj = load("HEX_LAT_MONO")
    got = quor_py.PyLipidZThicknessPlan(system.select("name L C")).run(traj, system)["values"]
    assert got.shape == (50, 1)
    np.testing.assert_allclose(got, 20.0, atol=1e-4)


# test_memb_thickness.py

@row("test_memb_thickness.py::TestMembThickness::test_memb_thickness")
def _(tmp_path):
    system, traj = load("HEX_LAT")
    got = quor_py.PyLipidMembraneThicknessPlan(system.select("name L C"), hex_leaflets()).run(traj, system)
    np.testing.assert_allclose(got["values"].ravel(), [20.0], atol=1e-4)


@row("test_memb_thickness.py::TestMembThicknessUndulating::test_nbins4")
def _(tmp_path):
    system, traj = load("HEX_LAT_BUMP")
    got = quor_py.PyLipidMembraneThicknessPlan(system.select("name L C"), hex_leaflets(), bins=4).run(traj, system)
    np.testing.assert_allclose(got["values"].ravel(), [20.0], atol=1e-4)


@row("test_memb_thickness.py::TestMembThicknessUndulating::test_nbins200_no_interpolation", CONVENTION,
     "a cell without atoms of both leaflets is left out of the frame's mean: 20 Å where the peer gives NaN")
def _(tmp_path):
    system, traj = load("HEX_LAT_BUMP")
    got = quor_py.PyLipidMembraneThicknessPlan(system.select("name L C"), hex_leaflets(), bins=200).run(traj, system)
    # Every cell holding both leaflets lies over a lipid pair 20 Å apart (the bump moves both leaflets).
    np.testing.assert_allclose(got["values"].ravel(), [20.0], atol=1e-4)


@row("test_memb_thickness.py::TestMembThicknessUndulating::test_nbins200_with_interpolation", AGREE,
     "the plan fills no empty cell: it averages the cells that hold both leaflets, which at 200 bins gives "
     "the number lipyphilic's interpolated surfaces give, on the test's bump and on the bump made uneven")
def _(tmp_path):
    # The test's point is a finite thickness where most of the 200 x 200 cells are empty. On its bump
    # every lipid pair is 20 Å apart, so any mean gives 20; the first 20 atoms raised 10 Å (as the
    # suite's test_return_surface raises them) make the surfaces uneven, and lipyphilic itself,
    # interpolating, is the referee there.
    mda = pytest.importorskip("MDAnalysis")
    memb_thickness = pytest.importorskip("lipyphilic.analysis.memb_thickness")
    system, traj = load("HEX_LAT_BUMP")
    got = quor_py.PyLipidMembraneThicknessPlan(system.select("name L C"), hex_leaflets(), bins=200).run(traj, system)
    np.testing.assert_allclose(got["values"].ravel(), [20.0], atol=1e-4)
    u = mda.Universe(simple.HEX_LAT_BUMP)
    u.transfer_to_memory()
    u.atoms[:20].translate((0, 0, 10))
    uneven = str(tmp_path / "uneven.gro")
    u.atoms.write(uneven)
    peer = memb_thickness.MembThickness(u, lipid_sel="name L C", leaflets=hex_leaflets(), n_bins=200,
                                        interpolate=True)
    peer.run()
    np.testing.assert_allclose(peer.results.memb_thickness, [22.0], atol=1e-4)
    system = quor_py.PySystem.from_file(uneven)
    got = quor_py.PyLipidMembraneThicknessPlan(system.select("name L C"), hex_leaflets(), bins=200).run(
        quor_py.open_trajectory_auto(uneven, system), system)
    np.testing.assert_allclose(got["values"].ravel(), peer.results.memb_thickness, atol=1e-4)


# test_registration.py

def registration(leaflets, bins=1, sd=0.0):
    system, traj = load("HEX_LAT")
    lipids = system.select("name L C")
    return quor_py.PyLipidRegistrationPlan(lipids, lipids, leaflets, bins=bins, gaussian_sd=sd).run(
        traj, system)["values"].ravel()


def lipi_upper_chol_lower():
    """The peer's upper_sel "name L" and lower_sel "name C" as leaflets: the upper leaflet's LIPI and the
    lower leaflet's CHOL residues (residues alternate LIPI, CHOL), every other residue 0."""
    leaflets = hex_leaflets()
    leaflets[1:50:2] = 0
    leaflets[50::2] = 0
    return leaflets


SAME_RESIDUES = ("the upper and lower selections cover the same residues; the residues the peer's selections "
                 "leave out are given leaflet 0")


@row("test_registration.py::TestRegistration::test_registred")
def _(tmp_path):
    # lipyphilic's defaults: one bin per Å (100 on this box) and a width of 15 of its cells.
    got = registration(hex_leaflets(), bins=100, sd=15.0)
    assert got.size == 1
    np.testing.assert_array_almost_equal(got, [1.0])


@row("test_registration.py::TestRegistration::test_antiregistred", CONVENTION,
     SAME_RESIDUES + "; each lipid counts once at its centroid and the kernel is cut at 3 widths (lipyphilic: "
     "every bead, 4 widths), so the LIPI beads' two rows are one: -0.9984 where the peer fixes -1")
def _(tmp_path):
    got = registration(lipi_upper_chol_lower(), bins=100, sd=15.0)
    np.testing.assert_allclose(got, [-0.998406], atol=1e-5)
    np.testing.assert_array_almost_equal(got, [-1.0], decimal=2)


@row("test_registration.py::TestRegistration::test_nbins100")
def _(tmp_path):
    np.testing.assert_array_almost_equal(registration(hex_leaflets(), bins=100, sd=15.0), [1.0])


@row("test_registration.py::TestRegistration::test_nbins1000_sd0", CONVENTION, SAME_RESIDUES)
def _(tmp_path):
    # 0.1 Å cells and no smoothing: the two leaflets' occupied cells never meet.
    got = registration(lipi_upper_chol_lower(), bins=1000, sd=0.0)
    np.testing.assert_array_almost_equal(got, [0.0], decimal=4)


# test_flip_flop.py

ONE_CHOL_LEAFLETS = np.array([[-1, -1, -1, -1, -1, -1, 0, 0, 1, 0, 0, 1, 1, 1, 1, 1, 1, 1, 0, -1,
                               -1, -1, -1, -1, -1]], dtype=np.int8)


def flip_flop(leaflets, frame_cutoff=1):
    system, traj = load("ONE_CHOL")
    got = quor_py.PyLipidFlipFlopPlan(leaflets, frame_cutoff=frame_cutoff).run(traj, system)
    return got["events"], got["success"]


FLIP_FLOP_CASES = [
    ("test_flip_flop", ONE_CHOL_LEAFLETS, 1, [[0, 5, 8, 1], [0, 8, 11, 1], [0, 17, 19, -1]],
     ["Success", "Fail", "Success"]),
    ("test_flip_flop_framecut2", ONE_CHOL_LEAFLETS, 2, [[0, 5, 11, 1], [0, 17, 19, -1]], ["Success", "Success"]),
    ("test_flip_flop_framecut8", ONE_CHOL_LEAFLETS, 8, [[0, 5, 24, -1]], ["Ongoing"]),
    ("test_flip_flop_framecut14", ONE_CHOL_LEAFLETS, 14, np.zeros((0, 4)), []),
    ("test_flip_flop_same_leaflet", np.ones_like(ONE_CHOL_LEAFLETS), 1, np.zeros((0, 4)), []),
]


def flip_flop_row(name, leaflets, cutoff, events, success):
    # An event's first column is the lipid's row in `leaflets`, as the peer's is its residue index.
    @row(f"test_flip_flop.py::TestFlipFlop::{name}")
    def _(tmp_path):
        got_events, got_success = flip_flop(leaflets, cutoff)
        np.testing.assert_array_equal(np.asarray(got_events).reshape(-1, 4), np.asarray(events).reshape(-1, 4))
        assert list(got_success) == success


for case in FLIP_FLOP_CASES:
    flip_flop_row(*case)


def mid_only(end):
    leaflets = np.full_like(ONE_CHOL_LEAFLETS, end)
    leaflets[0, 1] = 0
    return leaflets


@row("test_flip_flop.py::TestFlipFlop::test_flip_flop_upper_mid_only")
def _(tmp_path):
    events, success = flip_flop(mid_only(1))
    np.testing.assert_array_equal(np.asarray(events).reshape(-1, 4), [[0, 0, 2, 1]])
    assert list(success) == ["Fail"]


@row("test_flip_flop.py::TestFlipFlop::test_flip_flop_lower_mid_only")
def _(tmp_path):
    events, success = flip_flop(mid_only(-1))
    np.testing.assert_array_equal(np.asarray(events).reshape(-1, 4), [[0, 0, 2, -1]])
    assert list(success) == ["Fail"]


# test_z_angles.py

Z_ANGLES = [15.92562181, 14.85231281, 24.60422584, 3.29616102, 20.58217289, 26.1954358, 64.03836333,
            153.57140484, 132.91162273, 39.15426908, 91.70650991, 158.68468704, 152.26712722, 174.8327533,
            152.10209894, 148.39876097, 172.02621202, 165.9057974, 92.91682782, 15.35392935, 8.44377703,
            13.72016516, 17.09063882, 6.39997916, 22.79915101]


@row("test_z_angles.py::TestZAngles::test_z_angles_degrees")
def _(tmp_path):
    system, traj = load("ONE_CHOL")
    got = quor_py.PyLipidZAnglePlan(system.select("name R5"), system.select("name ROH")).run(traj, system)["values"]
    assert got.shape == (1, 25)
    np.testing.assert_array_almost_equal(got, [Z_ANGLES], decimal=4)  # float32 angles of XTC coordinates


@row("test_z_angles.py::TestZAngles::test_z_angles_radians")
def _(tmp_path):
    system, traj = load("ONE_CHOL")
    got = quor_py.PyLipidZAnglePlan(system.select("name R5"), system.select("name ROH"),
                                    degrees=False).run(traj, system)["values"]
    np.testing.assert_array_almost_equal(got, np.deg2rad([Z_ANGLES]), decimal=5)


# test_lateral_diffusion.py

@row("test_lateral_diffusion.py::TestMSD::test_msd", CONVENTION,
     "the lipid's centre is the plain mean of its selected atoms; lipyphilic's MSD takes its centre of mass")
def _(tmp_path):
    # The peer reports nm² and its lag in ps (5 ps per frame); the plan Å² and lags in frames.
    mda = pytest.importorskip("MDAnalysis")
    system, traj = load("ONE_CHOL")
    got = quor_py.PyLipidMsdPlan(system.select("all")).run(traj, system, frame_indices=[0, 1])
    assert got["values"].shape == (1, 2)
    assert list(got["frames"]) == [0, 1]
    u = mda.Universe(simple.ONE_CHOL, simple.ONE_CHOL_TRAJ)
    x = np.array([u.atoms.positions.astype(np.float64) for _ in u.trajectory[:2]])
    centroid = x.mean(axis=1)
    np.testing.assert_allclose(got["values"][0, 1], ((centroid[1] - centroid[0])[:2] ** 2).sum(), rtol=1e-5)
    m = u.atoms.masses  # MDAnalysis's guessed masses, as the peer weighs them
    com = (x * m[None, :, None]).sum(axis=1) / m.sum()
    np.testing.assert_almost_equal(((com[1] - com[0])[:2] ** 2).sum() / 100.0, 0.04394855, 6)


@row("test_lateral_diffusion.py::TestMSD::test_msd_com_removal")
def _(tmp_path):
    system, traj = load("ONE_CHOL")
    got = quor_py.PyLipidMsdPlan(system.select("all"), com_removal_selection=system.select("all")).run(
        traj, system, frame_indices=[0, 1])
    np.testing.assert_array_almost_equal(got["values"] / 100.0, [[0.0, 0.0]])


# test_order_parameter.py

@row("test_order_parameter.py::TestSCC::test_SCC")
def _(tmp_path):
    # Every bead-bead bond lies in the membrane plane: S_CC = -0.5.
    system, traj = load("HEX_LAT")
    got = quor_py.PyLipidSccPlan(system.select("name L C")).run(traj, system)["values"]
    assert got.shape == (100, 1)
    np.testing.assert_array_almost_equal(got, -0.5)


@row("test_order_parameter.py::TestSCC::test_SCC_normals_3D")
def _(tmp_path):
    # Local normals +z for the upper leaflet and -z for the lower: the sign of a normal does not count.
    system, traj = load("HEX_LAT")
    normals = np.zeros((100, 1, 3), dtype=np.float32)
    normals[:50, :, 2] = 1.0
    normals[50:, :, 2] = -1.0
    got = quor_py.PyLipidSccPlan(system.select("name L C"), normals=normals).run(traj, system)["values"]
    np.testing.assert_array_almost_equal(got, -0.5)


@row("test_order_parameter.py::TestSCCWeightedAverage::test_SCC_weighted_average_different_tails")
def _(tmp_path):
    # One run per tail (the CHOL beads C, the LIPI beads L): each lipid has its own tail's -0.5.
    system, traj = load("HEX_LAT")
    for text in ("name C", "name L"):
        traj.reset()
        got = quor_py.PyLipidSccPlan(system.select(text)).run(traj, system)["values"]
        assert got.shape == (50, 1)
        np.testing.assert_array_almost_equal(got, -0.5)


# transformations/test_transformations.py: a bilayer split across the z faces

@row("test_transformations.py::TestCenterMembrane::test_center_trajectory")
def _(tmp_path):
    # The leaflets 8 Å apart about the membrane's centre, read whole without a transformation: heights of
    # ±4 Å, the first 50 residues (atoms 0-99) upper, and a thickness of 8 Å.
    system, traj = load("HEX_LAT_SPLIT_Z")
    lipids = system.select("name L C")
    z = quor_py.PyLipidZPositionPlan(lipids, lipids).run(traj, system)["values"]
    np.testing.assert_allclose(z, [[4.0]] * 50 + [[-4.0]] * 50, atol=1e-4)
    traj.reset()
    leaflets = quor_py.PyLipidLeafletPlan(lipids).run(traj, system)["values"]
    np.testing.assert_array_equal(leaflets, hex_leaflets())
    traj.reset()
    thickness = quor_py.PyLipidMembraneThicknessPlan(lipids, hex_leaflets()).run(traj, system)["values"]
    np.testing.assert_allclose(thickness.ravel(), [8.0], atol=1e-4)


@row("test_transformations.py::TestCenterMembrane::test_center_frame (curved leaflets)")
def _(tmp_path):
    # The curved-leaflet plan reads the split bilayer as one: atoms 0-99 the upper leaflet.
    system, traj = load("HEX_LAT_SPLIT_Z")
    got = quor_py.PyLipidCurvedLeafletPlan(system.select("name L C"), cutoff=12.0).run(traj, system)["values"]
    np.testing.assert_array_equal(got, hex_leaflets())


# ---- excluded cases -----------------------------------------------------------------------------------
# Tests of the suite whose quantity no class here computes, each with the reason.

ARGUMENT_ERRORS = ("the peer's own argument errors and messages; the plans' argument checks are tested with "
                   "the plans")
EXCLUDED = [
    ("test_assign_leaflets.py", ["TestAssignLeafletsExceptions::test_Exceptions"], ARGUMENT_ERRORS),
    ("test_area_per_lipid.py", ["TestAreaPerLipidExceptions::test_Exceptions"], ARGUMENT_ERRORS),
    ("test_area_per_lipid.py", ["TestProjectArea::test_project_areas", "TestProjectArea::test_filter_by",
                                "TestProjectArea::test_filter_by_2D", "TestProjectArea::test_filter_by_exception",
                                "TestProjectArea::test_bins"],
     "projection plots of the areas: no plotting of lateral projections"),
    ("test_neighbours.py", ["TestNeighboursExceptions::test_Exceptions"], ARGUMENT_ERRORS),
    ("test_neighbours.py", ["TestNeighboursCount::test_run_method_not_called",
                            "TestNeighboursClusters::test_run_method_not_called"],
     "the peer's error for a method called before its run(): a plan's run returns its results"),
    ("test_neighbours.py", ["TestNeighboursClusters::test_bad_cluster_sel",
                            "TestNeighboursClusters::test_bad_filter_by_dimensions",
                            "TestNeighboursClusters::test_bad_filter_num_lipids"], ARGUMENT_ERRORS),
    ("test_neighbours.py", ["TestNeighboursEnrichment::test_enrichment_cutoff"],
     "the fractional enrichment of neighbours by species: no class computes it"),
    ("test_z_positions.py", ["TestZPositions::test_exceptions"], ARGUMENT_ERRORS),
    ("test_z_positions.py", ["TestZPositionsUndulating::test_return_memb_midpoint"],
     "the plan returns heights, not the grid of local midpoints"),
    ("test_z_thickness.py", ["TestZThicknessAverage::test_ZThickness_average",
                             "TestZThicknessAverage::test_ZThickness_average_different_tails"],
     "averaging two thickness objects (sn1 and sn2 tails): one selection per plan"),
    ("test_z_thickness.py", ["TestZThicknessAverageExceptions::test_Exceptions"], ARGUMENT_ERRORS),
    ("test_memb_thickness.py", ["TestMembThicknessUndulating::test_return_surface"],
     "the plan returns the mean thickness per frame, not the grid of cells"),
    ("test_memb_thickness.py", ["TestMembThicknessExceptions::test_Exceptions"], ARGUMENT_ERRORS),
    ("test_registration.py", ["TestRegistration::test_filter_by_registered",
                              "TestRegistration::test_filter_by_2D_registered"],
     "filter_by masks of lipids per frame: the plan takes its lipids by selection and leaflet"),
    ("test_registration.py", ["TestRegistrationExceptions::test_Exceptions"], ARGUMENT_ERRORS),
    ("test_flip_flop.py", ["TestAreaPerLipidExceptions::test_Exceptions"], ARGUMENT_ERRORS),
    ("test_z_angles.py", ["TestZAnglesExceptions::test_Exceptions"], ARGUMENT_ERRORS),
    ("test_lateral_diffusion.py", ["TestMSD::test_diffusion_coefficient",
                                   "TestMSD::test_diffusion_coefficient_start_stop",
                                   "TestMSD::test_diffusion_coefficient_lipid_sel"],
     "the fit of a diffusion coefficient to a given MSD array: the plan returns the MSD"),
    ("test_order_parameter.py", ["TestSCCWeightedAverage::test_SCC_weighted_average",
                                 "TestSCCWeightedAverage::test_SCC_weighted_average_different_number_of_lipids"],
     "averaging two SCC objects weighted by their bond counts: one tail per run (the different-tails row)"),
    ("test_order_parameter.py", ["TestSCCProjectSCC::test_project_SCC", "TestSCCProjectSCC::test_filter_by",
                                 "TestSCCProjectSCC::test_filter_by_2D", "TestSCCProjectSCC::test_filter_by_exception",
                                 "TestSCCProjectSCC::test_bins"], "projection plots"),
    ("test_order_parameter.py", ["TestSCCExceptions::test_Exceptions", "TestSCCWeightedAverageExceptions::test_Exceptions"],
     ARGUMENT_ERRORS),
    ("test_plotting.py", ["*"], "plotting"),
    ("test_transformations.py", ["TestCenterMembrane::test_no_center", "TestCenterMembrane::test_exceptions"],
     "MDAnalysis's positions before its transformation, and the transformation's argument errors"),
]


globals().update(suite_table_tests(TABLE, EXCLUDED, NAMES, takes_path=True))
