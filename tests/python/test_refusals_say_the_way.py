"""What a plan says when it refuses: the way to the number, tested by taking it. Runs of GROMACS's
own writing: a water box that `gmx solvate` fills in a rhombic dodecahedron, and the NPT water run
under tests/data with its topol.top and TPR."""

from __future__ import annotations

import re
import warnings
from pathlib import Path

import numpy as np
import pytest

from cellsearch import hbond_count, rdf_counts
from structtool import GMX
from structtool import gmx as run_gmx

quor_py = pytest.importorskip("quor_py")
mda = pytest.importorskip("MDAnalysis")

NPT = Path(__file__).resolve().parents[1] / "data" / "npt_water"
CHARGE_WAY = r"charges given for 2184 atoms\): pass `charges`, one per atom of the whole system in its order; " \
             r"the system read here holds no charges, so take them from the run's topology, for example " \
             r"\[a\.charge for a in parmed\.load_file\(\"topol\.top\"\)\.atoms\] or " \
             r"MDAnalysis\.Universe\(\"topol\.tpr\"\)\.atoms\.charges$"


def gmx(cwd, *args, stdin=None):
    if GMX is None:
        pytest.skip("GROMACS (gmx) not installed")
    run_gmx(cwd, *args, stdin=stdin)


@pytest.fixture(scope="module")
def dodecahedron(tmp_path_factory):
    """One water centred in a rhombic dodecahedron that `gmx solvate` fills with water (one frame)."""
    d = tmp_path_factory.mktemp("dodecahedron")
    (d / "one.gro").write_text("one water\n3\n    1SOL     OW    1   0.000   0.000   0.000\n"
                               "    1SOL    HW1    2   0.100   0.000   0.000\n"
                               "    1SOL    HW2    3  -0.033   0.094   0.000\n   1.0 1.0 1.0\n")
    gmx(d, "editconf", "-f", "one.gro", "-bt", "dodecahedron", "-d", "1.3", "-c", "-o", "box.gro")
    gmx(d, "solvate", "-cp", "box.gro", "-cs", "spc216.gro", "-o", "solv.gro")
    return d / "solv.gro"


def test_rdf_on_a_dodecahedron_takes_the_cells_images_as_mdanalysis_does(dodecahedron):
    system = quor_py.PySystem.from_file(str(dodecahedron))
    centre, waters = system.select("resid 1 and name OW"), system.select("name OW and not resid 1")
    frames = lambda: quor_py.open_trajectory_auto(str(dodecahedron), system)
    u = mda.Universe(str(dodecahedron))

    from MDAnalysis.analysis.rdf import InterRDF

    # Water-water across the whole cell at its own images, normalised by the cell's volume.
    ow = u.select_atoms("name OW")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        peer = InterRDF(ow, ow, nbins=40, range=(0.0, 8.0), exclusion_block=(1, 1)).run()
    every = system.select("name OW")
    r, g, counts = quor_py.PyRdfPlan(every, every, 40, 8.0, volume=True).run(frames(), system)
    np.testing.assert_allclose(r, peer.results.bins, atol=1e-5)
    # The pairs at their shortest images, every image searched: InterRDF's grid search misses pairs in
    # this skewed cell, and its figure stays beside it as a note (a pair or two a bin).
    exact = rdf_counts(ow.positions, ow.positions, 40, 8.0, u.dimensions, exclude_same=True)
    np.testing.assert_array_equal(np.asarray(counts, np.int64), exact)
    assert np.abs(np.asarray(counts, np.int64) - peer.results.count).max() <= 2
    np.testing.assert_allclose(g, peer.results.rdf, rtol=2e-3, atol=2e-3)
    hist = quor_py.PyPairDistPlan(every, every, 40, 8.0).run(frames(), system)
    np.testing.assert_array_equal(hist[1], counts)

    # Beyond half the cell's smallest height a pair would count at more than one image.
    half = 0.5 * min(1.0 / np.linalg.norm(np.linalg.inv(u.trajectory.ts.triclinic_dimensions), axis=0))
    for plan in (quor_py.PyRdfPlan(centre, waters, 40, half + 0.5), quor_py.PyPairDistPlan(centre, waters, 40,
                                                                                           half + 0.5)):
        with pytest.raises(RuntimeError, match=r"r_max .* exceeds half the shortest distance between opposite "
                                               r"faces of this frame's cell \(%d\." % int(half)):
            plan.run(frames(), system)
    quor_py.PyRdfPlan(centre, waters, 40, half - 0.01).run(frames(), system)

    # The way: compact frames around the first selection, no periodic images, the density given.
    compact = quor_py.PyAutoImagePlan(system.select("resid 1")).run(
        quor_py.open_trajectory_auto(str(dodecahedron), system), system)
    traj = quor_py.PyTrajectory.from_numpy(compact.reshape(1, system.n_atoms(), 3))
    u = mda.Universe(str(dodecahedron))
    volume = u.trajectory.ts.volume
    assert np.linalg.det(u.trajectory.ts.triclinic_dimensions) == pytest.approx(volume, rel=1e-6)
    n_waters = len(u.select_atoms("name OW and not resid 1"))
    r, g, counts = quor_py.PyRdfPlan(centre, waters, 40, 8.0, pbc="none", density=n_waters / volume).run(traj, system)

    from MDAnalysis.analysis.rdf import InterRDF

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        peer = InterRDF(u.select_atoms("resid 1 and name OW"), u.select_atoms("name OW and not resid 1"), nbins=40,
                        range=(0.0, 8.0)).run()
    np.testing.assert_allclose(r, peer.results.bins, atol=1e-5)
    # Every image searched, and InterRDF's grid search (which may miss pairs in a skewed cell) beside it.
    exact = rdf_counts(u.select_atoms("resid 1 and name OW").positions,
                       u.select_atoms("name OW and not resid 1").positions, 40, 8.0, u.dimensions)
    np.testing.assert_array_equal(counts, exact)
    np.testing.assert_array_equal(counts, peer.results.count)
    np.testing.assert_allclose(g, peer.results.rdf, rtol=1e-4)
    assert counts.sum() > 50  # the first shells are inside the range


@pytest.fixture(scope="module")
def npt_water():
    """The NPT water run as a user has it: topol.top (SPC/E, no charges read) and its XTC."""
    system = quor_py.PySystem.from_file(str(NPT / "topol.top"))
    assert system.n_atoms() == 2184 and "charge" not in system.atom_table()
    return system


def wrong_charges(system):
    """Every plan that takes charges, given the oxygens' charges only (728 of 2184): the usual slip."""
    ow = system.select("name OW")
    oxygens = [int(i) for i in ow.indices]
    q = [-0.8476] * len(oxygens)
    return [
        ("PyLinearDensityPlan", lambda: quor_py.PyLinearDensityPlan(ow, weight="charge", charges=q)),
        ("PyDipoleMomentPlan", lambda: quor_py.PyDipoleMomentPlan(ow, q)),
        ("PyDipoleAlignmentPlan", lambda: quor_py.PyDipoleAlignmentPlan(ow, q)),
        ("PyConductivityPlan", lambda: quor_py.PyConductivityPlan(ow, q, 300.0)),
        ("PyCurrentPlan", lambda: quor_py.PyCurrentPlan(ow, q)),
        ("PyDielectricPlan", lambda: quor_py.PyDielectricPlan(ow, q)),
        ("PySaltBridgePlan", lambda: quor_py.PySaltBridgePlan(ow, q)),
        ("PyPotentialPlan", lambda: quor_py.PyPotentialPlan(ow, q)),
        ("PyWaterOrderPlan", lambda: quor_py.PyWaterOrderPlan(oxygens, [i + 1 for i in oxygens],
                                                              [i + 2 for i in oxygens], q)),
        ("PySolventPolarizationPlan", lambda: quor_py.PySolventPolarizationPlan(
            system.select_indices(oxygens[:1]), oxygens[1:], [i + 1 for i in oxygens[1:]],
            [i + 2 for i in oxygens[1:]], q)),
    ]


def test_every_plan_that_takes_charges_names_where_they_come_from(npt_water):
    failures = []
    for name, make in wrong_charges(npt_water):
        traj = quor_py.open_trajectory_auto(str(NPT / "npt.xtc"), npt_water)
        with pytest.raises(RuntimeError) as err:
            make().run(traj, npt_water)
        if not re.search(r"\(728 " + CHARGE_WAY, str(err.value)):
            failures.append(f"{name}: {err.value}")
    assert not failures, "\n".join(failures)
    # Charge weighting without any charges says so as well.
    with pytest.raises(RuntimeError, match=r"^mismatch: lineardensity charge weighting requires one charge per "
                                           r"atom \(0 " + CHARGE_WAY):
        quor_py.PyLinearDensityPlan(npt_water.select("all"), weight="charge").run(
            quor_py.open_trajectory_auto(str(NPT / "npt.xtc"), npt_water), npt_water)


def test_charges_taken_the_way_the_message_says_give_gmx_density_charge_profile(npt_water, tmp_path):
    u = mda.Universe(str(NPT / "npt.tpr"), str(NPT / "npt.xtc"))
    charges = [float(q) for q in u.atoms.charges]  # the way the refusal names
    heights = np.array([ts.dimensions[2] for ts in u.trajectory])
    n = 20
    ours = quor_py.PyLinearDensityPlan(npt_water.select("all"), axis="z", bin=float(heights[0]) / n,
                                       weight="charge", norm="density", charges=charges).run(
        quor_py.open_trajectory_auto(str(NPT / "npt.xtc"), npt_water), npt_water)
    gmx(tmp_path, "density", "-f", str(NPT / "npt.xtc"), "-s", str(NPT / "npt.tpr"), "-sl", str(n), "-dens", "charge",
        "-d", "Z", "-o", "charge.xvg", stdin="0\n")
    rows = [line.split() for line in (tmp_path / "charge.xvg").read_text().splitlines() if line and line[0] not in "#@"]
    theirs = np.array([float(r[1]) for r in rows])  # e/nm^3
    # e/Å^3 to e/nm^3: equal to the printed decimals.
    np.testing.assert_allclose(ours[:, 1] * 1000.0, theirs, atol=2e-3)


def test_hbond_donors_and_hydrogens_from_a_gro_are_refused_saying_the_way(dodecahedron):
    system = quor_py.PySystem.from_file(str(dodecahedron))
    assert system.atom_table()["bonds"] in ([], None) or len(system.atom_table()["bonds"]) == 0
    oxygens = system.select("name OW")
    with pytest.raises(RuntimeError, match=r"^mismatch: hydrogen selection must match donor selection length "
                                           r"\(990 hydrogens for 495 donors\): the k-th hydrogen belongs to the k-th "
                                           r"donor, so repeat a donor once per hydrogen; .* select_indices in that "
                                           r"order$"):
        quor_py.PyHbondPlan(oxygens, oxygens, 3.5, hydrogens=system.select("name HW1 HW2"), angle_cutoff=150.0).run(
            quor_py.open_trajectory_auto(str(dodecahedron), system), system)
    # The way: each donor once per hydrogen, the lists in that order. Pairs are taken at their
    # shortest images in the cell, as MDAnalysis's analysis takes them with the box.
    ow = [int(i) for i in oxygens.indices]
    donors, hydrogens = [o for o in ow for _ in (1, 2)], [o + k for o in ow for k in (1, 2)]
    plan = quor_py.PyHbondPlan(system.select_indices(donors), oxygens, 3.0, hydrogens=system.select_indices(hydrogens),
                               angle_cutoff=150.0)
    _, counts = plan.run(quor_py.open_trajectory_auto(str(dodecahedron), system), system)
    _, distance_only = quor_py.PyHbondPlan(system.select_indices(donors), oxygens, 3.0).run(
        quor_py.open_trajectory_auto(str(dodecahedron), system), system)

    from MDAnalysis.analysis.hydrogenbonds import HydrogenBondAnalysis

    u = mda.Universe(str(dodecahedron))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        peer = HydrogenBondAnalysis(u, donors_sel="name OW", hydrogens_sel="name HW1 HW2", acceptors_sel="name OW",
                                    d_a_cutoff=3.0, d_h_a_angle_cutoff=150.0, d_h_cutoff=1.2).run()
    # The bonds at their shortest images, every image searched; HydrogenBondAnalysis's grid search
    # (which may miss pairs in a skewed cell) beside it.
    exact = hbond_count(u.atoms.positions, donors, hydrogens, [int(i) for i in oxygens.indices], 3.0, 150.0,
                        u.dimensions)
    assert int(distance_only[0, 0] - counts[0, 0]) == exact > 100
    assert exact == len(peer.results.hbonds)
