"""Distribution, polymer and kinetic-temperature plan classes and the analysis array functions from
Python: registration and signatures, option errors, and results against MDAnalysis and MDTraj on
MDAnalysisTests files (cobrotoxin and water fragments written by GROMACS, polyamide chains in a
TRZ file), over whole runs and frame lists."""

from __future__ import annotations

import inspect
import warnings

import numpy as np
import pytest

quor_py = pytest.importorskip("quor_py")

MEMBRANE_NAMES = ["PyLipidLeafletPlan", "PyLipidCurvedLeafletPlan", "PyLipidZPositionPlan", "PyLipidZThicknessPlan",
                  "PyLipidZAnglePlan", "PyLipidAreaPlan", "PyLipidFlipFlopPlan", "PyLipidNeighbourPlan",
                  "PyLipidNeighbourMatrixPlan", "PyLipidLargestClusterPlan", "PyLipidMembraneThicknessPlan",
                  "PyLipidRegistrationPlan", "PyLipidMsdPlan", "PyLipidSccPlan", "PyCountInVoxelPlan", "PyDensityPlan",
                  "PyVolmapPlan", "PyDensityMapPlan", "PyLinearDensityPlan", "PyFreeVolumePlan", "PyBondiFfvPlan"]
ANALYSIS_NAMES = ["binned_statistic_2d_array", "nearest_fill_grid_array", "lipid_neighbour_composition_array",
                  "lipid_scd_chunk_array", "haar_details_array", "mode_corr_array", "mode_trajout_array",
                  *MEMBRANE_NAMES, "PyEquipartitionPlan", "PyHbondPlan", "PyRdfPlan", "PyPairDistPlan", "PyPairDistDynamicPlan",
                  "PyPairDistanceExtremaPlan", "PyEndToEndPlan", "PyContourLengthPlan", "PyChainRgPlan",
                  "PyBondLengthDistributionPlan", "PyBondAngleDistributionPlan"]

SIGNATURES = {
    "haar_details_array": "(series)",
    "binned_statistic_2d_array": "(x, y, values, x_edges, y_edges, statistic)",
    "nearest_fill_grid_array": "(grid, tile)",
    "lipid_neighbour_composition_array": "(matrix, labels, label_values)",
    "lipid_scd_chunk_array": "(coords, idx_a, idx_b, axis, pbc='none', box_lengths=None)",
    "mode_corr_array": "(vecs, average_coords, pairs)",
    "mode_trajout_array": "(average_coords, mode_vec, pcmin, pcmax, nframes, factor)",
    "PyEquipartitionPlan": "(selection, group_by='resid', velocity_scale=None, length_scale=None, group_types=None, "
                           "frames_are_velocities=False)",
    "PyHbondPlan": "(donors, acceptors, dist_cutoff, hydrogens=None, angle_cutoff=None)",
    "PyLipidLeafletPlan": "(selection, midplane_selection=None, midplane_cutoff=0.0, bins=1, length_scale=None)",
    "PyLipidCurvedLeafletPlan": "(selection, cutoff=15.0, midplane_selection=None, midplane_cutoff=0.0, "
                                "length_scale=None)",
    "PyLipidZPositionPlan": "(membrane_selection, height_selection, bins=1, length_scale=None)",
    "PyLipidZThicknessPlan": "(selection, length_scale=None)",
    "PyLipidZAnglePlan": "(atom_a, atom_b, degrees=True, length_scale=None)",
    "PyLipidAreaPlan": "(selection, leaflets, length_scale=None)",
    "PyLipidFlipFlopPlan": "(leaflets, residue_ids=None, frame_cutoff=1)",
    "PyLipidNeighbourPlan": "(selection, cutoff=10.0, length_scale=None)",
    "PyLipidNeighbourMatrixPlan": "(selection, cutoff=10.0, length_scale=None)",
    "PyLipidLargestClusterPlan": "(selection, cutoff=10.0, length_scale=None)",
    "PyLipidMembraneThicknessPlan": "(selection, leaflets, bins=1, length_scale=None)",
    "PyLipidRegistrationPlan": "(upper_selection, lower_selection, leaflets, bins=1, gaussian_sd=0.0, "
                               "length_scale=None)",
    "PyLipidMsdPlan": "(selection, com_removal_selection=None, length_scale=None, unwrap='auto')",
    "PyLipidSccPlan": "(selection, normals=None, length_scale=None)",
    "PyCountInVoxelPlan": "(selection, center_selection, box_unit, region_size, shift=None, length_scale=None)",
    "PyDensityPlan": "(selection, center_selection, box_unit, region_size, shift=None, length_scale=None)",
    "PyVolmapPlan": "(selection, center_selection, box_unit, region_size, shift=None, length_scale=None)",
    "PyDensityMapPlan": "(selection, average='z', bin=2.5, n1=None, n2=None, xmin=None, xmax=None, unit='nm-3', "
                        "length_scale=None)",
    "PyLinearDensityPlan": "(selection, axis='z', bin=1.0, range=None, weight='number', norm='count', charges=None, "
                           "cross_section_area=None, length_scale=None)",
    "PyFreeVolumePlan": "(selection, center_selection, box_unit=None, region_size=None, probe_radius=None, "
                        "shift=None, length_scale=None)",
    "PyBondiFfvPlan": "(selection, bondi_scale=None, probe_radius=None, seed=None, ninsert_per_nm3=None, "
                      "length_scale=None)",
    "PyRdfPlan": "(sel_a, sel_b, bins, r_max, pbc='orthorhombic', center1=False, center2=False, byres1=False, "
                 "byres2=False, bymol1=False, bymol2=False, no_intramol=False, mass_weighted=True, density=0.033456, "
                 "volume=False, raw_rdf=False, intrdf=False, dimension='3d', number_density=False)",
    "PyPairDistPlan": "(sel_a, sel_b, bins, r_max, pbc='orthorhombic', output_distribution=False, "
                      "unique_pairs=False, compact_output=False)",
    "PyPairDistDynamicPlan": "(sel_a, sel_b, delta, pbc='orthorhombic', output_distribution=False, "
                             "unique_pairs=False, compact_output=False)",
    "PyPairDistanceExtremaPlan": "(sel_a, sel_b, mode='min', pbc='none', unique_pairs=False, cutoff=None, "
                                 "empty_value=None)",
    "PyEndToEndPlan": "(selection)",
    "PyContourLengthPlan": "(selection)",
    "PyChainRgPlan": "(selection)",
    "PyBondLengthDistributionPlan": "(selection, bins, r_max)",
    "PyBondAngleDistributionPlan": "(selection, bins, degrees=True)",
}
PLAIN_RUN = {"PyLipidFlipFlopPlan", "PyFreeVolumePlan", "PyBondiFfvPlan", "PyEquipartitionPlan", "PyEndToEndPlan", "PyContourLengthPlan", "PyChainRgPlan",
             "PyBondLengthDistributionPlan", "PyBondAngleDistributionPlan"}
RUN_FRAMES = '($self, traj, system, chunk_frames=None, device="auto", frame_indices=None, verbose=False)'
RUN_PLAIN = '($self, traj, system, chunk_frames=None, device="auto", verbose=False)'


def test_registration_and_signatures():
    names = [n for n in quor_py.__all__ if n in set(ANALYSIS_NAMES)]
    assert names == ANALYSIS_NAMES
    assert quor_py.__all__.index("PySuperposeTrajectoryPlan") < quor_py.__all__.index("binned_statistic_2d_array")
    assert quor_py.__all__.index("PyBondAngleDistributionPlan") < quor_py.__all__.index("PyPersistenceLengthPlan")
    for name, text in SIGNATURES.items():
        obj = getattr(quor_py, name)
        assert str(inspect.signature(obj)) == text, name
        if name.startswith("Py"):
            assert obj.__doc__ == ""
            assert obj.run.__text_signature__ == (RUN_PLAIN if name in PLAIN_RUN else RUN_FRAMES)
            with pytest.raises(TypeError):
                type("Sub", (obj,), {})


# ---- small in-memory fixtures -------------------------------------------------------------------------

def line_case(frames=3):
    """Three atoms on the x axis at 0, 1 and 3 (plus the frame number), in a 20 Å box."""
    system = quor_py.PySystem.from_arrays({"name": ["A", "B", "C"], "resid": [1, 1, 2], "mass": [1.0, 2.0, 3.0]})
    coords = np.zeros((frames, 3, 3), dtype=np.float32)
    coords[:, :, 0] = np.array([0.0, 1.0, 3.0])[None, :] * (1 + np.arange(frames, dtype=np.float32))[:, None]
    return system, lambda: quor_py.PyTrajectory.from_numpy(coords, box=np.full(3, 20.0), time_ps=np.arange(frames) * 2.0)


# ---- option checks ------------------------------------------------------------------------------------

def test_pair_and_rdf_option_errors():
    system, _ = line_case()
    a = system.select("all")
    pbc = r"^pbc must be 'orthorhombic' or 'none'$"
    for cls, args in ((quor_py.PyPairDistPlan, (a, a, 4, 5.0)), (quor_py.PyRdfPlan, (a, a, 4, 5.0)),
                      (quor_py.PyPairDistDynamicPlan, (a, a, 0.5)), (quor_py.PyPairDistanceExtremaPlan, (a, a))):
        for bad in ("Orthorhombic", " none", "", "triclinic"):
            # The RDF adds which text a triclinic cell takes.
            rdf = "; 'orthorhombic' takes each frame's cell, rectangular or triclinic" if cls is quor_py.PyRdfPlan else ""
            with pytest.raises(RuntimeError, match=pbc[:-1] + rdf + "$"):
                cls(*args, pbc=bad)
    for bad in (0.0, -1.0, float("inf"), float("nan"), 1e-50):
        with pytest.raises(ValueError, match="^pairdist delta must be finite and positive$"):
            quor_py.PyPairDistDynamicPlan(a, a, bad, pbc="bad")  # delta is checked before pbc
    quor_py.PyPairDistDynamicPlan(a, a, 1e-40)  # a positive single-precision subnormal passes
    for good in ("MAX", "Minimum", "min", "maximum"):
        quor_py.PyPairDistanceExtremaPlan(a, a, mode=good)
    for bad in (" max", "max ", "least"):
        with pytest.raises(ValueError, match="^pairdist mode must be 'min' or 'max'$"):
            quor_py.PyPairDistanceExtremaPlan(a, a, mode=bad, pbc="bad")
    for bad in (0.0, -2.0, float("inf"), float("nan")):
        with pytest.raises(ValueError, match="^pairdist cutoff must be finite and positive$"):
            quor_py.PyPairDistanceExtremaPlan(a, a, cutoff=bad, empty_value=float("nan"))
    for bad in (float("inf"), float("-inf"), float("nan")):
        with pytest.raises(ValueError, match="^pairdist empty value must be finite$"):
            quor_py.PyPairDistanceExtremaPlan(a, a, empty_value=bad)
    quor_py.PyPairDistanceExtremaPlan(a, a, cutoff=None, empty_value=-1.0)
    for good in ("XY", "xyz", "3D"):
        quor_py.PyRdfPlan(a, a, 4, 5.0, dimension=good)
    for bad in ("", "2d", " xy"):
        with pytest.raises(ValueError, match=r"^rdf dimension must be '3d' or 'xy'$"):
            quor_py.PyRdfPlan(a, a, 4, 5.0, dimension=bad)
    with pytest.raises(RuntimeError, match=pbc[:-1] + "; 'orthorhombic' takes each frame's cell"):  # pbc before dimension
        quor_py.PyRdfPlan(a, a, 4, 5.0, pbc="x", dimension="x")
    with pytest.raises(OverflowError):
        quor_py.PyPairDistPlan(a, a, -1, 5.0)
    with pytest.raises(TypeError, match="argument 'r_max'"):
        quor_py.PyRdfPlan(a, a, 4, "5")
    with pytest.raises(TypeError, match="argument 'intrdf'"):
        quor_py.PyRdfPlan(a, a, 4, 5.0, intrdf=1)
    with pytest.raises(TypeError, match="argument 'dimension'"):
        quor_py.PyRdfPlan(a, a, 4, 5.0, dimension=None)
    with pytest.raises(TypeError):
        quor_py.PyRdfPlan(a, a, 4)


def test_polymer_and_equipartition_argument_errors():
    system, traj = line_case()
    a = system.select("all")
    with pytest.raises(TypeError, match="argument 'degrees'"):
        quor_py.PyBondAngleDistributionPlan(a, 4, degrees=1)
    with pytest.raises(TypeError, match="argument 'degrees'"):
        quor_py.PyBondAngleDistributionPlan(a, 4, degrees=None)
    with pytest.raises(TypeError, match="argument 'bins'"):
        quor_py.PyBondLengthDistributionPlan(a, 2.5, 5.0)
    with pytest.raises(OverflowError):
        quor_py.PyBondLengthDistributionPlan(a, -2, 5.0)
    with pytest.raises(TypeError, match="argument 'selection'"):
        quor_py.PyChainRgPlan("all")
    with pytest.raises(RuntimeError, match=r"^parse error: invalid group_by 'Resid' \(use atom, resid, chain, "
                                           r"resid_chain\)$"):
        quor_py.PyEquipartitionPlan(a, "Resid")
    quor_py.PyEquipartitionPlan(a, "chain_resid")
    with pytest.raises(TypeError, match="argument 'group_types': Can't extract `str` to `Vec`"):
        quor_py.PyEquipartitionPlan(a, group_types="01")
    with pytest.raises(TypeError, match="argument 'group_by'"):
        quor_py.PyEquipartitionPlan(a, group_by=None)
    for cls, args in ((quor_py.PyEquipartitionPlan, (a,)), (quor_py.PyChainRgPlan, (a,)),
                      (quor_py.PyBondAngleDistributionPlan, (a, 3))):
        with pytest.raises(TypeError, match="frame_indices"):
            cls(*args).run(traj(), system, frame_indices=[0])
    plan = quor_py.PyPairDistanceExtremaPlan(a, a)
    with pytest.raises(TypeError, match="argument 'frame_indices': Can't extract `str` to `Vec`"):
        plan.run(traj(), system, frame_indices="01")
    with pytest.raises(TypeError, match="argument 'device'"):
        plan.run(traj(), system, device=None)
    with pytest.raises(TypeError, match="argument 'system'"):
        plan.run(traj(), a)


# ---- small exact cases --------------------------------------------------------------------------------

def test_extrema_and_pair_histograms_on_a_line():
    system, traj = line_case()
    a, b = system.select("name A"), system.select("name B or name C")
    # Distances per frame f (scale s = f + 1): A-B s, A-C 3 s.
    lo = quor_py.PyPairDistanceExtremaPlan(a, b).run(traj(), system)
    hi = quor_py.PyPairDistanceExtremaPlan(a, b, "MAX", pbc="orthorhombic").run(traj(), system, device="cpu")
    assert lo.dtype == np.float32
    np.testing.assert_allclose(lo, [1, 2, 3])
    np.testing.assert_allclose(hi, [3, 6, 9])  # all within half the box
    cut = quor_py.PyPairDistanceExtremaPlan(a, b, cutoff=2.5, empty_value=-1.0).run(traj(), system,
                                                                                    frame_indices=[2, -3, 1])
    np.testing.assert_allclose(cut, [-1.0, 1.0, 2.0])
    assert np.isnan(quor_py.PyPairDistanceExtremaPlan(a, b, cutoff=0.5).run(traj(), system)).all()

    centres, counts = quor_py.PyPairDistPlan(a, b, 10, 10.0, pbc="none").run(traj(), system)
    assert centres.dtype == np.float32 and counts.dtype == np.uint64
    np.testing.assert_allclose(centres, np.arange(10) + 0.5)
    assert counts.tolist() == [0, 1, 1, 2, 0, 0, 1, 0, 0, 1]
    out = quor_py.PyPairDistPlan(a, b, 10, 10.0, output_distribution=True).run(traj(), system, frame_indices=[0, 0])
    assert len(out) == 5 and isinstance(out[4], int) and out[4] == 2
    assert out[3].tolist() == [0, 2, 0, 2, 0, 0, 0, 0, 0, 0]
    np.testing.assert_allclose(out[1][[1, 3]], [1.0, 1.0])
    centres, counts = quor_py.PyPairDistDynamicPlan(a, b, 2.0, pbc="none").run(traj(), system)
    np.testing.assert_allclose(centres[:5], [1, 3, 5, 7, 9])
    assert counts.sum() == 6 and counts[:5].tolist() == [1, 3, 0, 1, 1]


def test_rdf_tuple_forms():
    system, traj = line_case()
    a = system.select("all")
    out = quor_py.PyRdfPlan(a, a, 5, 5.0).run(traj(), system)
    assert len(out) == 3 and [x.dtype for x in out] == [np.float32, np.float32, np.uint64]
    np.testing.assert_allclose(out[0], np.arange(5) + 0.5)
    out = quor_py.PyRdfPlan(a, a, 5, 5.0, intrdf=True, dimension="xy").run(traj(), system, frame_indices=[0])
    assert len(out) == 4 and out[3].dtype == np.float32 and out[2].sum() > 0


def test_rdf_density_is_the_second_selections_as_for_mdanalysis():
    # Sodium around water oxygens in GROMACS's cobrotoxin box: with `density` the oxygens' number
    # density, g(r) equals MDAnalysis's box-normalised InterRDF; the default (liquid water) is close.
    mda = pytest.importorskip("MDAnalysis")
    from MDAnalysis.analysis.rdf import InterRDF

    from trajtool import mdanalysis_data

    pdb, trr = str(mdanalysis_data("cobrotoxin.pdb")), str(mdanalysis_data("cobrotoxin.trr"))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(pdb, trr)
        ions, oxygens = u.select_atoms("resname NA"), u.select_atoms("name OW")
        peer = InterRDF(ions, oxygens, nbins=60, range=(0.0, 6.0)).run()
    volume = np.mean([ts.volume for ts in u.trajectory])
    system = quor_py.PySystem.from_file(pdb)
    sel_a = system.select_indices(ions.indices.tolist())
    sel_b = system.select_indices(oxygens.indices.tolist())
    r, g, _ = quor_py.PyRdfPlan(sel_a, sel_b, 60, 6.0, density=len(oxygens) / volume).run(
        quor_py.open_trajectory_auto(trr, system), system)
    np.testing.assert_allclose(r, peer.results.bins, atol=1e-5)
    np.testing.assert_allclose(g, peer.results.rdf, rtol=1e-4, atol=1e-4)
    assert g.max() > 5
    _, default, _ = quor_py.PyRdfPlan(sel_a, sel_b, 60, 6.0).run(quor_py.open_trajectory_auto(trr, system), system)
    np.testing.assert_allclose(default.max(), g.max(), rtol=0.1)


def test_polymer_classes_on_a_chain():
    system = quor_py.PySystem.from_arrays({"name": ["C"] * 4, "resid": [1, 2, 3, 4]})
    coords = np.array([[[0, 0, 0], [1, 0, 0], [1, 1, 0], [1, 1, 2]]] * 2, dtype=np.float32)
    coords[1] *= 2.0
    traj = lambda: quor_py.PyTrajectory.from_numpy(coords)  # noqa: E731
    chain = system.select("all")
    np.testing.assert_allclose(quor_py.PyEndToEndPlan(chain).run(traj(), system), [[np.sqrt(6)], [2 * np.sqrt(6)]],
                               rtol=1e-6)
    np.testing.assert_allclose(quor_py.PyContourLengthPlan(chain).run(traj(), system), [[4.0], [8.0]], rtol=1e-6)
    rg = quor_py.PyChainRgPlan(chain).run(traj(), system, 1, "cpu")
    assert rg.dtype == np.float32 and rg.shape == (2, 1)
    centres, counts = quor_py.PyBondLengthDistributionPlan(chain, 10, 5.0).run(traj(), system)
    np.testing.assert_allclose(centres, np.arange(10) * 0.5 + 0.25)
    assert counts.dtype == np.uint64 and counts.tolist() == [0, 0, 2, 0, 3, 0, 0, 0, 1, 0]
    centres, counts = quor_py.PyBondAngleDistributionPlan(chain, 0).run(traj(), system)
    np.testing.assert_allclose(centres, [90.0])
    assert counts.tolist() == [4]
    centres, _ = quor_py.PyBondAngleDistributionPlan(chain, 2, degrees=False).run(traj(), system)
    np.testing.assert_allclose(centres, [np.pi / 4, 3 * np.pi / 4], rtol=1e-6)
    with pytest.raises(RuntimeError, match="^mismatch: empty selection: selection holds no atom index$"):
        quor_py.PyChainRgPlan(system.select_indices([])).run(traj(), system)


def test_equipartition_temperatures():
    system = quor_py.PySystem.from_arrays({"name": ["O", "H", "H", "NA"], "resid": [1, 1, 1, 2],
                                           "mass": [16.0, 1.0, 1.0, 23.0]})
    rng = np.random.default_rng(5)
    vel = rng.normal(size=(3, 4, 3)).astype(np.float32)
    traj = lambda: quor_py.PyTrajectory.from_numpy(vel, time_ps=np.array([0.0, 1.0, 2.0]))  # noqa: E731
    amu, kb = 1.6605390666e-27, 1.380648813e-23
    ke = 0.5 * np.array([16.0, 1.0, 1.0, 23.0])[None, :] * amu * ((vel.astype(np.float64) * 100.0) ** 2).sum(axis=2)
    t_water = 2 * ke[:, :3].sum(1) / (3 * 3 * kb)
    t_ion = 2 * ke[:, 3] / (3 * kb)
    # Velocities written as the frames' coordinates (Å/ps): read as such when said so.
    time, data = quor_py.PyEquipartitionPlan(system.select("all"), velocity_scale=100.0,
                                             frames_are_velocities=True).run(traj(), system)
    assert time.dtype == np.float32 and data.shape == (3, 2)
    np.testing.assert_allclose(time, [0.0, 1.0, 2.0])
    np.testing.assert_allclose(data[:, -1], (t_water + t_ion) / 2, rtol=1e-5)
    _, data = quor_py.PyEquipartitionPlan(system.select("all"), "resid", 10.0, 10.0, group_types=[1, 0],
                                          frames_are_velocities=True).run(traj(), system, device="cpu")
    np.testing.assert_allclose(data, np.stack([t_ion, t_water, (t_water + t_ion) / 2], axis=1), rtol=1e-5)


def test_haar_details_array():
    out = quor_py.haar_details_array(np.array([4, 2, 5, 1], dtype=np.float32))
    assert out.dtype == np.float32 and out.tolist() == [[1.0, 2.0], [0.0, 0.0]]
    assert quor_py.haar_details_array(np.array([7.0], dtype=np.float32)).shape == (0, 0)
    five = quor_py.haar_details_array(series=np.array([4, 2, 5, 1, 100], dtype=np.float32)[::1])
    assert five.tolist() == [[1.0, 2.0], [0.0, 0.0]]
    strided = np.array([4, 0, 2, 0, 5, 0, 1, 0], dtype=np.float32)[::2]
    assert quor_py.haar_details_array(strided).tolist() == [[1.0, 2.0], [0.0, 0.0]]
    for bad in ([4.0, 2.0], np.zeros(4), np.zeros((2, 2), dtype=np.float32)):
        with pytest.raises(TypeError, match="argument 'series'"):
            quor_py.haar_details_array(bad)


# ---- results against the peers ------------------------------------------------------------------------

mda = pytest.importorskip("MDAnalysis")
datafiles = pytest.importorskip("MDAnalysisTests.datafiles")
from test_py_persistence import chains  # noqa: E402,F401  (fixture: polyamide chains of a TRZ file)


@pytest.fixture(scope="module")
def water():
    """Cobrotoxin fragment in water, PDB and XTC from GROMACS (cubic box), and its oxygens."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(datafiles.PDB_sub_sol, datafiles.XTC_sub_sol)
    system = quor_py.PySystem.from_file(datafiles.PDB_sub_sol)
    return u, system, lambda: quor_py.open_trajectory_auto(datafiles.XTC_sub_sol, system)


def close_counts(ours, theirs):
    assert ours.sum() == theirs.sum()
    assert np.abs(ours.astype(np.int64) - theirs).max() <= max(5, 1e-3 * theirs.max())


@pytest.mark.parametrize("same", [True, False], ids=["A=B", "A-in-B"])
def test_rdf_against_interrdf(water, same):
    from MDAnalysis.analysis.rdf import InterRDF

    u, system, traj = water
    ow = u.select_atoms("name OW")
    a = ow if same else ow[:500]
    b = a if same else ow
    sa, sb = system.select_indices(a.indices.tolist()), system.select_indices(b.indices.tolist())
    plan = quor_py.PyRdfPlan(sa, sb, 60, 12.0, volume=True)
    frames = [len(u.trajectory) - 1, 0] if not same else None
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ref = InterRDF(a, b, nbins=60, range=(0.0, 12.0), norm="rdf", exclusion_block=(1, 1)).run(
            frames=sorted(frames) if frames else None).results
    r, g, counts = plan.run(traj(), system, frame_indices=frames)
    np.testing.assert_allclose(r, ref.bins, atol=1e-5)
    close_counts(counts, ref.count)
    np.testing.assert_allclose(g, ref.rdf, atol=2e-3)


def test_rdf_refuses_a_box_with_a_zero_edge(water):
    # The GROMACS frames with a box whose z edge is 0 (a box that is half zero: MDAnalysis's writers
    # store it as no box at all, so it is given here as box lengths): no volume to normalise by and
    # no period along z, so the periodic RDF refuses it as it refuses no box; without periodicity
    # and volume the frames still count.
    u, system, traj = water
    sel = system.select_indices(u.select_atoms("name OW").indices.tolist())
    coords = traj().read_frames(list(range(len(u.trajectory))))["coords"][..., :3]
    for box in ([50.0, 50.0, 0.0], [0.0, 50.0, 50.0]):
        flat = quor_py.PyTrajectory.from_numpy(coords, box=np.array(box))
        with pytest.raises(RuntimeError, match="RDF requires orthorhombic box for PBC or volume normalization"):
            quor_py.PyRdfPlan(sel, sel, 60, 12.0).run(flat, system)
        flat.reset()
        _, _, counts = quor_py.PyRdfPlan(sel, sel, 60, 12.0, pbc="none", raw_rdf=True).run(flat, system)
        assert counts.sum() > 0


def test_rdf_against_mdtraj(water):
    md = pytest.importorskip("mdtraj")
    u, system, traj = water
    a = u.select_atoms("name OW")[:1500]
    t = md.load(datafiles.XTC_sub_sol, top=datafiles.PDB_sub_sol, atom_indices=a.indices)
    r_ref, g_ref = md.compute_rdf(t, t.topology.select_pairs("all", "all"), r_range=(0.0, 1.2), n_bins=60)
    sel = system.select_indices(a.indices.tolist())
    r, g, _ = quor_py.PyRdfPlan(sel, sel, 60, 12.0, volume=True).run(traj(), system, device="cpu")
    np.testing.assert_allclose(r, r_ref * 10.0, atol=1e-5)
    # The two agree to 1.7e-4; counting each atom's pair with itself (N^2 pairs for N(N-1)) would
    # raise the peak by 1.7e-3, so the tolerance lies between.
    np.testing.assert_allclose(g, g_ref, atol=5e-4)


def test_pair_distances_against_mdanalysis(water):
    from MDAnalysis.lib.distances import distance_array

    u, system, traj = water
    ow = u.select_atoms("name OW")
    a, b = ow[:40], ow[40:400]
    sa, sb = system.select_indices(a.indices.tolist()), system.select_indices(b.indices.tolist())
    dists = []
    for ts in u.trajectory:
        dists.append(distance_array(a.positions, b.positions, box=ts.dimensions))
    dists = np.array(dists)
    # Minimum image in the cubic box, frame list in its order.
    picked = [2, 0, -1] if len(u.trajectory) > 2 else [0]
    lo = quor_py.PyPairDistanceExtremaPlan(sa, sb, pbc="orthorhombic").run(traj(), system, frame_indices=picked)
    np.testing.assert_allclose(lo, dists.min(axis=(1, 2))[picked], atol=1e-3)
    hi = quor_py.PyPairDistanceExtremaPlan(sa, sb, "max", "orthorhombic").run(traj(), system)
    np.testing.assert_allclose(hi, dists.max(axis=(1, 2)), atol=1e-3)
    _, counts = quor_py.PyPairDistPlan(sa, sb, 50, 10.0).run(traj(), system)
    want, _ = np.histogram(dists, bins=50, range=(0.0, 10.0))
    assert abs(int(counts.sum()) - int(want.sum())) <= 2
    assert np.abs(counts.astype(np.int64) - want).max() <= 2
    centres, counts = quor_py.PyPairDistDynamicPlan(sa, sb, 0.5).run(traj(), system)
    assert counts.sum() == dists.size
    np.testing.assert_allclose(centres[:3], [0.25, 0.75, 1.25])


def test_polymer_metrics_against_mdanalysis(chains):
    from MDAnalysis.lib.distances import calc_angles, calc_bonds

    u, groups, system, coords = chains
    sel = system.select_indices(np.sort(np.concatenate([ag.indices for ag in groups])).tolist())
    traj = lambda: quor_py.PyTrajectory.from_numpy(coords)  # noqa: E731
    n = len(u.trajectory)
    e2e = quor_py.PyEndToEndPlan(sel).run(traj(), system)
    contour = quor_py.PyContourLengthPlan(sel).run(traj(), system, chunk_frames=2)
    rg = quor_py.PyChainRgPlan(sel).run(traj(), system, device="cpu")
    assert e2e.shape == contour.shape == rg.shape == (n, len(groups))
    bonds, angles = [], []
    for f, _ in enumerate(u.trajectory):
        for k, ag in enumerate(groups):
            p = ag.positions
            np.testing.assert_allclose(e2e[f, k], np.linalg.norm(p[-1] - p[0]), rtol=1e-4)
            lengths = calc_bonds(p[:-1], p[1:])
            np.testing.assert_allclose(contour[f, k], lengths.sum(), rtol=1e-4)
            np.testing.assert_allclose(rg[f, k], np.sqrt(((p - p.mean(axis=0)) ** 2).sum(axis=1).mean()), rtol=1e-4)
            bonds.append(lengths)
            angles.append(np.degrees(calc_angles(p[:-2], p[1:-1], p[2:])))
    bonds, angles = np.concatenate(bonds), np.concatenate(angles)
    centres, counts = quor_py.PyBondLengthDistributionPlan(sel, 40, 2.0).run(traj(), system)
    want, _ = np.histogram(bonds, bins=40, range=(0.0, 2.0))
    assert counts.sum() == want.sum() and np.abs(counts.astype(np.int64) - want).max() <= 2
    _, counts = quor_py.PyBondAngleDistributionPlan(sel, 36).run(traj(), system)
    want, _ = np.histogram(angles, bins=36, range=(0.0, 180.0))
    assert counts.sum() == want.sum() and np.abs(counts.astype(np.int64) - want).max() <= 2
