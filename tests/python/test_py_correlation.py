"""Correlation and transport plan classes and the correlation array functions from Python: the
registration and signatures, the shared option sets and their errors, the runners (devices, frame
lists) and the results against MDAnalysis and tidynamics on MDAnalysisTests trajectories."""

from __future__ import annotations

import inspect
import warnings

import numpy as np
import pytest

from test_py_geometry import system_from_universe
from trajtool import mdanalysis_data, run_data

quor_py = pytest.importorskip("quor_py")

RUN_FRAMES = '($self, traj, system, chunk_frames=None, device="auto", frame_indices=None, verbose=False)'
RUN_PLAIN = '($self, traj, system, chunk_frames=None, device="auto", verbose=False)'

LAG = "lag_mode=None, max_lag=None, memory_budget_bytes=None, multi_tau_m=None, multi_tau_levels=None"
DECIMATION = "frame_decimation=None, dt_decimation=None, time_binning=None"

CORRELATION_FUNCTIONS = {
    "array_autocorrelation": "(series, normalize)",
    "array_cross_correlation": "(series_a, series_b, normalize)",
    "array_time_correlation": "(vectors, order, normalize)",
    "transition_stats_array": "(codes, lag)",
    "velocity_differences_array": "(coords, dt_steps, fallback_dt)",
}
# Class: (constructor signature, run signature), in registration order.
CORRELATION_CLASSES = {
    "PySuperposePlan": ('(selection, reference="topology", mass=False, norotate=False)', RUN_FRAMES),
    "PyRotationMatrixPlan": ('(selection, reference="topology", mass=False)', RUN_FRAMES),
    "PyAlignPrincipalAxisPlan": ("(selection, mass=False)", RUN_PLAIN),
    "PyMsdPlan": (f'(selection, group_by="resid", axis=None, length_scale=None, {DECIMATION}, group_types=None, '
                  f'{LAG}, unwrap="auto")', RUN_FRAMES),
    "PyAtomicCorrelationPlan": (f'(selection, reference="topology", {LAG})', RUN_FRAMES),
    "PyVelocityAutoCorrPlan": (f"(selection, normalize=False, include_zero=False, {LAG})", RUN_PLAIN),
    "PyVanHovePlan": ("(selection, r_bin=0.1, r_max=10.0, length_scale=None, max_lag=None, sqrt_time_bin=None, "
                      "scale_to_average_box=True, remove_pbc_jumps=True, time_scale=None)",
                      RUN_FRAMES[:-len(", verbose=False)")] + ", integral_radius=None, curve_lags=None, curve_step=None, verbose=False)"),
    "PyCrossCorrelationPlan": (f'(sel_a, sel_b, reference="topology", mass_weighted=False, {LAG})', RUN_PLAIN),
    "PyWaveletPlan": ('(sel_a, sel_b, mass_weighted=False, pbc="none")', RUN_PLAIN),
    "PySurfPlan": ('(selection, algorithm="lcpo", probe_radius=1.4, n_sphere_points=64, radii=None, offset=0.0, '
                   'nbrcut=2.5, solute_selection=None, radii_mode="gb", atom_area=False, volume=False, '
                   "residue_area=False)", RUN_FRAMES),
    "PyMolSurfPlan": ('(selection, algorithm="sasa", probe_radius=1.4, n_sphere_points=64, radii=None, offset=0.0, '
                      'radii_mode="gb", atom_area=False, volume=False, residue_area=False, solute_selection=None)',
                      RUN_FRAMES),
    "PyTorsionDiffusionPlan": ("(selection)", RUN_PLAIN),
    "PyToroidalDiffusionPlan": ("(selection, mass_weighted=False, transition_lag=1, emit_transitions=False, "
                                "store_transition_states=False)", RUN_FRAMES),
    "PyMultiPuckerPlan": ('(selection, bins=10, mode="legacy", range_max=None, normalize=True)', RUN_FRAMES),
    "PyNmrIredPlan": ('(pairs, order=2, length_scale=0.1, pbc="none", corr_mode="tensor", return_corr=True)',
                      RUN_FRAMES),
    "PyRotAcfPlan": (f'(selection, group_by="resid", orientation=None, p2_legendre=True, length_scale=None, '
                     f"{DECIMATION}, group_types=None, {LAG})", RUN_FRAMES),
    "PyConductivityPlan": (f'(selection, charges, temperature, group_by="resid", transference=False, '
                           f'length_scale=None, {DECIMATION}, group_types=None, {LAG}, unwrap="auto")', RUN_PLAIN),
    "PyCurrentPlan": (f'(selection, charges, temperature=300.0, group_by="resid", length_scale=None, '
                      f"group_types=None, make_whole=True, {DECIMATION}, {LAG})", RUN_FRAMES),
    "PyDielectricPlan": ('(selection, charges, group_by="resid", length_scale=None, group_types=None, '
                         "temperature=300.0, make_whole=True)", RUN_PLAIN),
    "PyBundlePlan": ("(top_selection, bottom_selection, n_axes, kink_selection=None, use_z_reference=False, "
                     "mass_weighted=True, length_scale=None)", RUN_FRAMES),
    "PyHelixOrientationPlan": ("(ca_selection, sidechain_selection=None, incremental=False, length_scale=None)",
                               RUN_FRAMES),
    "PyNematicOrderPlan": ("(tail_indices, head_indices, reference_axis=None, pbc=False, length_scale=None)",
                           RUN_FRAMES),
    "PyDipoleMomentPlan": ('(selection, charges, group_by="resid", length_scale=None, group_types=None)', RUN_FRAMES),
    "PyDipoleAlignmentPlan": ('(selection, charges, group_by="resid", length_scale=None, group_types=None)',
                              RUN_PLAIN),
    "PyIonPairCorrelationPlan": ('(selection, rclust_cat, rclust_ani, group_by="resid", cation_type=0, anion_type=1, '
                                 f"max_cluster=10, length_scale=None, group_types=None, {LAG})", RUN_PLAIN),
    "PySaltBridgePlan": ('(selection, charges, group_by="atom", truncate=None, contact_cutoff=None, '
                         "length_scale=None)", RUN_FRAMES),
    "PyStructureFactorPlan": ('(selection, bins, r_max, q_bins, q_max, pbc="orthorhombic", length_scale=None)',
                              RUN_PLAIN),
    "PyDockingPlan": ("(receptor, ligand, close_contact_cutoff=4.0, hydrophobic_cutoff=4.0, hydrogen_bond_cutoff=3.5, "
                      "clash_cutoff=2.5, salt_bridge_cutoff=5.5, halogen_bond_cutoff=5.5, metal_coordination_cutoff=3.5, "
                      "cation_pi_cutoff=6.0, pi_pi_cutoff=7.5, hbond_min_angle_deg=120.0, donor_hydrogen_cutoff=1.25, "
                      "allow_missing_hydrogen=False, length_scale=1.0, max_events_per_frame=20000)", RUN_FRAMES),
    "PyWaterCountPlan": ("(water_selection, center_selection, box_unit, region_size, shift=None, length_scale=None)",
                         RUN_PLAIN),
    "PyRamaPlan": ("(selection, range360=False)", RUN_FRAMES),
    "PyDsspPlan": ("(selection)", RUN_FRAMES[:-len(", verbose=False)")] + ", simplified=False, verbose=False)"),
    "PyKabschSanderPlan": ("(selection)", RUN_FRAMES[:-len(", verbose=False)")] + ", dense=False, verbose=False)"),
    "PyHelixPlan": ("(selection, fit=True, check_each_frame=False, residue_start=None, residue_end=None, "
                    "length_scale=None)", RUN_FRAMES),
    "PyMdmatPlan": ("(selection, truncate=1.5, include_contacts=False, include_frames=False, length_scale=None)",
                    RUN_FRAMES),
    "PyGistGridPlan": ("(oxygen_indices, hydrogen1_indices, hydrogen2_indices, orientation_valid, solute_selection, "
                       "spacing, orientation_bins=12, length_scale=1.0, padding=0.5, origin=None, dims=None, "
                       "frame_indices=None, max_frames=None)", RUN_PLAIN),
    "PyGistDirectPlan": ("(oxygen_indices, hydrogen1_indices, hydrogen2_indices, orientation_valid, water_offsets, "
                         "water_atoms, solute_indices, charges, sigmas, epsilons, exceptions, spacing, cutoff, "
                         "periodic, orientation_bins=12, length_scale=1.0, padding=0.5, frame_indices=None, "
                         "max_frames=None, record_frame_energies=False, record_pme_frame_totals=False)", RUN_PLAIN),
}
CORRELATION_NAMES = [*CORRELATION_FUNCTIONS, *CORRELATION_CLASSES]

GROUP_BY_ERROR = "parse error: invalid group_by '{}' (use atom, resid, chain, resid_chain)"
LAG_ERROR = "lag_mode must be 'auto', 'multi_tau', 'ring', or 'fft'"


def pyrepr(signature: str) -> str:
    """A text signature as inspect renders it (single quotes)."""
    return signature.replace('"', "'")


# ---- small in-memory fixtures -------------------------------------------------------------------------

def line_case(n_frames=10, n_atoms=4, step=(1.0, 0.0, 0.0), times=True):
    """Atoms in residues of one atom each, moving by `step` per frame from x = atom index."""
    system = quor_py.PySystem.from_arrays({"name": ["C"] * n_atoms, "resid": list(range(1, n_atoms + 1))},
                                          np.zeros((n_atoms, 3)))
    base = np.zeros((n_atoms, 3), dtype=np.float32)
    base[:, 0] = np.arange(n_atoms)
    coords = np.stack([base + f * np.asarray(step, dtype=np.float32) for f in range(n_frames)]).astype(np.float32)
    traj = quor_py.PyTrajectory.from_numpy(coords, box=np.full(3, 100.0),
                                           time_ps=np.arange(float(n_frames)) if times else None)
    return system, traj


def everything(system):
    return system.select_indices(list(range(system.n_atoms())))


# ---- registration and signatures ----------------------------------------------------------------------

def test_registered_in_order_after_the_transform_classes():
    names = list(quor_py.__all__)
    ours = [n for n in names if n in set(CORRELATION_NAMES)]
    assert ours == CORRELATION_NAMES
    assert names.index("PySuperposeTrajectoryPlan") < names.index("array_autocorrelation")
    assert names.index("PyStructureFactorPlan") < names.index("PyPersistenceLengthPlan")


@pytest.mark.parametrize("name", CORRELATION_NAMES)
def test_exact_text_signatures(name):
    obj = getattr(quor_py, name)
    if name in CORRELATION_FUNCTIONS:
        assert obj.__text_signature__ == CORRELATION_FUNCTIONS[name]
        return
    ctor, run = CORRELATION_CLASSES[name]
    assert str(inspect.signature(obj)) == pyrepr(ctor)
    assert obj.run.__text_signature__ == run
    with pytest.raises(TypeError):
        type("Sub", (obj,), {})


@pytest.mark.parametrize("name", list(CORRELATION_CLASSES))
def test_wrong_first_argument_names_the_parameter(name):
    params = [p.strip() for p in CORRELATION_CLASSES[name][0][1:-1].split(",")]
    required = [p for p in params if "=" not in p]
    with pytest.raises(TypeError, match=f"^argument '{required[0]}': "):
        getattr(quor_py, name)(*[1] * len(required))
    with pytest.raises(TypeError):
        getattr(quor_py, name)()


def test_toroidal_diffusion_has_three_run_methods():
    cls = quor_py.PyToroidalDiffusionPlan
    assert cls.run_full.__text_signature__ == RUN_FRAMES
    assert cls.run_full_with_states.__text_signature__ == RUN_FRAMES


# ---- the shared option sets ---------------------------------------------------------------------------

def grouped_classes(sel):
    """Constructors of every class with group_by and lag options, taking the rest by keyword."""
    q = [0.0] * 4
    return {
        "PyMsdPlan": lambda **kw: quor_py.PyMsdPlan(sel, **kw),
        "PyConductivityPlan": lambda **kw: quor_py.PyConductivityPlan(sel, q, 300.0, **kw),
        "PyRotAcfPlan": lambda **kw: quor_py.PyRotAcfPlan(sel, orientation=[1, 2], **kw),
        "PyCurrentPlan": lambda **kw: quor_py.PyCurrentPlan(sel, q, **kw),
        "PyIonPairCorrelationPlan": lambda **kw: quor_py.PyIonPairCorrelationPlan(sel, 3.5, 3.5, **kw),
    }


@pytest.mark.parametrize("name", ["PyMsdPlan", "PyConductivityPlan", "PyRotAcfPlan", "PyCurrentPlan",
                                  "PyIonPairCorrelationPlan"])
def test_group_by_and_lag_mode_texts(name):
    system, _ = line_case()
    make = grouped_classes(everything(system))[name]
    for good in ("atom", "resid", "chain", "resid_chain", "chain_resid"):
        make(group_by=good)
    for bad in ("Resid", " resid", "residue"):
        with pytest.raises(RuntimeError) as err:
            make(group_by=bad)
        assert str(err.value) == GROUP_BY_ERROR.format(bad)
    for good in ("auto", "multi_tau", "multi-tau", "ring", "fft"):
        make(lag_mode=good, multi_tau_m=0, multi_tau_levels=0, max_lag=0, memory_budget_bytes=0)
    with pytest.raises(RuntimeError, match=f"^{LAG_ERROR}$"):
        make(lag_mode="FFT")
    # group_by is reported before lag_mode.
    with pytest.raises(RuntimeError, match="invalid group_by"):
        make(group_by="x", lag_mode="x")
    with pytest.raises(TypeError, match="argument 'group_by'"):
        make(group_by=None)
    with pytest.raises(TypeError, match="argument 'group_types'"):
        make(group_types="01")
    with pytest.raises(OverflowError):
        make(max_lag=-1)


def test_tuple_options_take_tuples_of_their_length_only():
    system, _ = line_case()
    sel = everything(system)
    with pytest.raises(TypeError, match="argument 'axis'"):
        quor_py.PyMsdPlan(sel, axis=[0, 0, 1])
    with pytest.raises(ValueError, match="^expected tuple of length 3, but got tuple of length 2$"):
        quor_py.PyMsdPlan(sel, axis=(0, 1))
    for option, value in (("frame_decimation", [1, 2]), ("dt_decimation", [0, 1, 0, 1]), ("time_binning", [0.1, 0.1])):
        with pytest.raises(TypeError, match=f"argument '{option}'"):
            quor_py.PyMsdPlan(sel, **{option: value})
    with pytest.raises(ValueError, match="expected tuple of length 4"):
        quor_py.PyRotAcfPlan(sel, orientation=[1, 2], dt_decimation=(1, 2))
    quor_py.PyMsdPlan(sel, frame_decimation=(0, 1), dt_decimation=(0, 1, 0, 1), time_binning=(1e-5, 1e-4))


# ---- run arguments ------------------------------------------------------------------------------------

def test_run_arguments_are_checked_as_the_pattern_says():
    system, traj = line_case()
    plan = quor_py.PyMsdPlan(everything(system), group_by="atom")
    with pytest.raises(TypeError, match="argument 'device'"):
        plan.run(traj, system, device=None)
    with pytest.raises(TypeError, match="argument 'frame_indices'"):
        plan.run(traj, system, frame_indices="01")
    with pytest.raises(OverflowError) as err:
        plan.run(traj, system, chunk_frames=-1)
    assert "chunk_frames" not in str(err.value)
    with pytest.raises(TypeError, match="argument 'chunk_frames'"):
        plan.run(traj, system, chunk_frames=2.0)
    with pytest.raises(TypeError, match="argument 'traj'"):
        plan.run(system, system)
    with pytest.raises(RuntimeError):
        plan.run(traj, system, device="tpu")
    # keywords in any order; a chunk size of 0 acts as 1
    time, data = plan.run(system=system, traj=traj, chunk_frames=0)
    assert time.dtype == np.float32 and data.dtype == np.float32 and data.shape == (9, 8)
    cond = quor_py.PyConductivityPlan(everything(system), [1.0] * 4, 300.0)
    with pytest.raises(TypeError, match="unexpected keyword argument 'frame_indices'"):
        cond.run(traj, system, frame_indices=[0])


# ---- mean-square displacement -------------------------------------------------------------------------

def test_msd_columns_axis_and_types_on_a_straight_line():
    system, traj = line_case()
    sel = everything(system)
    time, data = quor_py.PyMsdPlan(sel, group_by="atom", lag_mode="fft").run(traj, system, device="cpu")
    np.testing.assert_allclose(time, np.arange(1, 10))
    np.testing.assert_allclose(data[:, 0], np.arange(1, 10) ** 2, rtol=1e-6)  # x, type 0
    np.testing.assert_allclose(data[:, 7], np.arange(1, 10) ** 2, rtol=1e-6)  # total, all groups
    traj.reset()
    _, data = quor_py.PyMsdPlan(sel, group_by="atom", axis=(0, 0, 2), group_types=[0, 2, 0, 2],
                                length_scale=0.1).run(traj, system)
    assert data.shape == (9, 20)  # five components of types 0, 1, 2 and all
    np.testing.assert_allclose(data[:, 16 + 3], (0.1 * np.arange(1, 10)) ** 2, rtol=1e-5)
    np.testing.assert_allclose(data[:, 12:16], 0.0, atol=1e-9)  # the axis is z
    traj.reset()
    time, data = quor_py.PyMsdPlan(sel).run(traj, system, frame_indices=[4])
    assert time.shape == (0,) and data.shape == (0, 8)  # no lag of one frame; the columns stay


def test_msd_errors_of_a_run_reach_python_with_their_kind():
    system, traj = line_case()
    with pytest.raises(RuntimeError, match="^mismatch: group_types length does not match group count$"):
        quor_py.PyMsdPlan(everything(system), group_by="atom", group_types=[0]).run(traj, system)
    system, _ = line_case()
    coords = np.zeros((3, 4, 3), dtype=np.float32)
    uneven = quor_py.PyTrajectory.from_numpy(coords, box=np.full(3, 100.0), time_ps=np.array([0.0, 1.0, 3.0]))
    with pytest.raises(RuntimeError, match="msd requires uniform frame spacing"):
        quor_py.PyMsdPlan(everything(system)).run(uneven, system)


@pytest.fixture(scope="module")
def walk():
    mda = pytest.importorskip("MDAnalysis")
    xtc = mdanalysis_data("xyz_random_walk.xtc")
    u = mda.Universe(str(mdanalysis_data("RANDOM_WALK_TOPO.pdb")), str(xtc))
    return u, system_from_universe(u), str(xtc)


@pytest.mark.parametrize("device", ["cpu", "auto"])
def test_msd_matches_einstein_msd_whole_run_and_frame_list(walk, device):
    from MDAnalysis.analysis.msd import EinsteinMSD

    u, system, xtc = walk
    sel = system.select_indices(list(range(u.atoms.n_atoms)))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        want = EinsteinMSD(u, select="all", msd_type="xyz", fft=True).run().results.timeseries
        first = EinsteinMSD(u, select="all", msd_type="xyz", fft=True).run(stop=40).results.timeseries
    n = len(want)
    plan = quor_py.PyMsdPlan(sel, group_by="atom", lag_mode="fft", max_lag=n)
    time, data = plan.run(quor_py.open_trajectory_auto(xtc, system), system, device=device, chunk_frames=16)
    assert data.shape == (n - 1, 8)
    np.testing.assert_allclose(time / u.trajectory.dt, np.arange(1, n), rtol=1e-5)
    np.testing.assert_allclose(data[:, 7], want[1:], rtol=2e-4, atol=1e-4)
    # the same plan again, over the first 40 frames only
    time, data = plan.run(quor_py.open_trajectory_auto(xtc, system), system, device=device,
                          frame_indices=list(range(40)))
    np.testing.assert_allclose(data[:, 7], first[1:], rtol=2e-4, atol=1e-4)


@pytest.fixture(scope="module")
def continuation(tmp_path_factory):
    """A GROMACS run continuing at 1000 ps, 0.2 ps between frames, whose XTC stores the times in
    single precision (1000.2000122, 1000.4000244, ...): the file as mdrun wrote it and the same
    frames made continuous by trjconv -pbc nojump."""
    mda = pytest.importorskip("MDAnalysis")
    d = tmp_path_factory.mktemp("continuation")
    gro, raw, nojump = (run_data(n, d) for n in ("msd_continuation.gro", "msd_continuation.xtc",
                                                  "msd_continuation_nojump.xtc"))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(gro), str(nojump))
    return u, system_from_universe(u), str(raw), str(nojump)


def test_transport_plans_take_times_stored_in_single_precision(continuation):
    # Steps of the stored times differ by up to 6e-5 ps; EinsteinMSD on the continuous file is the
    # reference for every lag mode, on the file as written (unwrapped by the plan) and the
    # continuous one. Conductivity and rotational correlation share the spacing check.
    from MDAnalysis.analysis.msd import EinsteinMSD

    u, system, raw, nojump = continuation
    times = np.array([ts.time for ts in u.trajectory], dtype=np.float64)
    steps = np.diff(times)
    assert times[0] == 1000.0 and np.ptp(steps) > 1e-5
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        want = EinsteinMSD(u, select="name OW", msd_type="xyz", fft=True).run().results.timeseries[1:]
    n = len(times)
    water = system.select_indices([int(i) for i in u.select_atoms("name OW").indices])
    for path in (raw, nojump):
        for mode in ("auto", "fft", "ring", "multi_tau"):
            plan = quor_py.PyMsdPlan(water, group_by="atom", lag_mode=mode, max_lag=n - 1)
            time, data = plan.run(quor_py.open_trajectory_auto(path, system), system, chunk_frames=6)
            lags = np.rint(time / 0.2).astype(int)
            # "auto" is multi-tau here: an XTC gives no frame count ahead of the run
            keep = (lags < n) & (lags < 16) if mode in ("auto", "multi_tau") else lags < n
            # dt is the first stored step (0.2000122 ps), as MDAnalysis takes it
            np.testing.assert_allclose(time[keep], steps[0] * lags[keep], rtol=1e-6)
            np.testing.assert_allclose(data[keep, 7], want[lags[keep] - 1], rtol=1e-5, err_msg=f"{path} {mode}")
    resid = system.select_indices(list(range(system.n_atoms())))
    waters = system.select_indices([int(i) for i in u.select_atoms("resname SOL").indices])
    charges = [0.0] * system.n_atoms()
    charges[0], charges[1] = 1.0, -1.0
    for mode in ("fft", "multi_tau"):
        time, _ = quor_py.PyConductivityPlan(resid, charges, 300.0, lag_mode=mode).run(
            quor_py.open_trajectory_auto(raw, system), system)
        np.testing.assert_allclose(time[:3], steps[0] * np.arange(1, 4), rtol=1e-6)
        time, _ = quor_py.PyRotAcfPlan(waters, orientation=[1, 2], lag_mode=mode).run(
            quor_py.open_trajectory_auto(raw, system), system)
        np.testing.assert_allclose(time[:3], steps[0] * np.arange(3), rtol=1e-6)
    # The times an XTC holds for 100, 200 and 300 ps; uneven steps still fail.
    coords = np.zeros((3, 1, 3), dtype=np.float32)
    coords[:, 0, 0] = [0.0, 1.0, 2.0]
    one = quor_py.PySystem.from_arrays({"name": ["C"], "resid": [1]}, np.zeros((1, 3)))
    stored = np.array([100.0000076, 200.0000153, 300.0], dtype=np.float32)
    for times, ok in ((stored, True), (np.array([100.0, 200.0, 300.1], dtype=np.float32), False)):
        traj = quor_py.PyTrajectory.from_numpy(coords, time_ps=times)
        plan = quor_py.PyMsdPlan(everything(one), group_by="atom", lag_mode="ring", max_lag=2)
        if ok:
            time, data = plan.run(traj, one)
            np.testing.assert_allclose(data[:, 0], [1.0, 4.0], rtol=1e-6)
        else:
            with pytest.raises(RuntimeError, match="msd requires uniform frame spacing"):
                plan.run(traj, one)


def test_msd_fft_agrees_with_a_double_reference_at_every_lag():
    # 200 atoms near x = 50 Å taking 0.3 Å steps for 500 frames: the FFT path (what "auto" picks
    # when the frame count is known) and the ring agree with a float64 sum over origins to single-
    # precision relative accuracy at lags 1, 10 and the longest.
    rng = np.random.default_rng(3)
    n_frames, n_atoms = 500, 200
    pos = (50.0 + np.cumsum(rng.normal(0.0, 0.3, (n_frames, n_atoms, 3)), axis=0)).astype(np.float32)
    x = pos.astype(np.float64)
    system = quor_py.PySystem.from_arrays({"name": ["C"] * n_atoms, "resid": list(range(1, n_atoms + 1))},
                                          x[0])
    sel = everything(system)
    for mode in ("auto", "fft", "ring"):
        time, data = quor_py.PyMsdPlan(sel, group_by="atom", lag_mode=mode, max_lag=n_frames - 1).run(
            quor_py.PyTrajectory.from_numpy(pos, time_ps=np.arange(n_frames, dtype=np.float64)), system)
        assert data.shape == (n_frames - 1, 8)
        for lag in (1, 10, n_frames - 1):
            d = x[lag:] - x[:-lag]
            want = np.mean(np.sum(d * d, axis=-1))
            assert time[lag - 1] == lag
            np.testing.assert_allclose(data[lag - 1, 7], want, rtol=2e-6, err_msg=f"{mode} lag {lag}")
            np.testing.assert_allclose(data[lag - 1, 1], np.mean(d[..., 0] ** 2), rtol=2e-6)
    # Caller types scattered over the atoms: each type's column is the mean over its own atoms.
    types = [int(t) for t in rng.integers(0, 3, n_atoms)]
    time, data = quor_py.PyMsdPlan(sel, group_by="atom", lag_mode="fft", group_types=types, max_lag=n_frames - 1).run(
        quor_py.PyTrajectory.from_numpy(pos, time_ps=np.arange(n_frames, dtype=np.float64)), system)
    assert data.shape == (n_frames - 1, 16)
    for lag in (1, 10, n_frames - 1):
        d = x[lag:] - x[:-lag]
        per_atom = np.sum(d * d, axis=-1).mean(axis=0)
        for t in range(3):
            np.testing.assert_allclose(data[lag - 1, 12 + t], per_atom[np.array(types) == t].mean(), rtol=2e-6)


def test_msd_rows_past_the_run_are_nan():
    # Ten frames: the ring keeps max_lag rows, multi-tau its level lags; lags no pair of frames
    # reached are NaN in every column, the others are the squared steps.
    system, traj = line_case()
    for mode, rows in (("ring", 25), ("multi_tau", None)):
        traj.reset()
        time, data = quor_py.PyMsdPlan(everything(system), group_by="atom", lag_mode=mode, max_lag=25).run(
            traj, system)
        if rows:
            assert data.shape == (rows, 8)
        past = time >= 10
        assert past.any() and np.isnan(data[past]).all()
        np.testing.assert_allclose(data[~past, 7], time[~past] ** 2, rtol=1e-6)
        assert (~past).sum() == 9


# ---- lag correlations ---------------------------------------------------------------------------------

def test_velocity_atomic_and_cross_correlations():
    system, traj = line_case(step=(0.5, 0.0, 0.0))
    sel = everything(system)
    with pytest.raises(RuntimeError, match="^reference must be 'topology' or 'frame0'$"):
        quor_py.PyAtomicCorrelationPlan(sel, reference="Frame0", lag_mode="bad")
    with pytest.raises(RuntimeError, match="^reference must be 'topology' or 'frame0'$"):
        quor_py.PyCrossCorrelationPlan(sel, sel, reference="frame0 ")
    with pytest.raises(TypeError, match="argument 'normalize'"):
        quor_py.PyVelocityAutoCorrPlan(sel, normalize=1)
    time, data = quor_py.PyVelocityAutoCorrPlan(sel, normalize=True, include_zero=True,
                                                lag_mode="ring", max_lag=5).run(traj, system, device="cpu")
    assert data.shape == (6, 1) and len(time) == len(data)
    assert time[0] == 0.0
    np.testing.assert_allclose(data[:, 0], 1.0, rtol=1e-5)  # constant velocity
    traj.reset()
    time, data = quor_py.PyAtomicCorrelationPlan(sel, reference="frame0", lag_mode="ring", max_lag=3).run(
        traj, system, frame_indices=[0, 2, 4, 6])
    assert data.shape[1] == 1 and len(time) == len(data)
    traj.reset()
    time, data = quor_py.PyCrossCorrelationPlan(sel, sel, reference="frame0", mass_weighted=True,
                                                multi_tau_m=1).run(traj, system)
    assert data.shape[1] == 1 and len(time) == len(data) > 0


def test_velocity_autocorrelation_matches_tidynamics():
    tidynamics = pytest.importorskip("tidynamics")
    mda = pytest.importorskip("MDAnalysis")
    dcd = str(mdanalysis_data("adk_dims.dcd"))
    u = mda.Universe(str(mdanalysis_data("adk.psf")), dcd)
    system = system_from_universe(u)
    ca = u.select_atoms("name CA")[:40]
    x = np.array([ca.positions.astype(np.float64) for _ in u.trajectory])
    v = np.diff(x, axis=0) / u.trajectory.dt
    want = np.mean([tidynamics.acf(v[:, i]) for i in range(v.shape[1])], axis=0)
    time, data = quor_py.PyVelocityAutoCorrPlan(system.select_indices(ca.indices.tolist()), lag_mode="ring",
                                                include_zero=True, max_lag=len(want) - 1).run(quor_py.open_trajectory_auto(dcd, system), system)
    np.testing.assert_allclose(data[:, 0], want, rtol=2e-3, atol=2e-3 * want[0])


def test_lags_without_frame_pairs_read_nan_not_zero():
    # A GROMACS TRR of ten frames (with stored velocities, which the plan does not use): the
    # velocity ACF of finite differences over the frame times against numpy at every lag that has a
    # pair of velocity frames; the lag engine's further rows read NaN. The same for the rotational
    # ACF of the N -> CA vectors of adenylate kinase (98 DCD frames) under both streaming engines.
    mda = pytest.importorskip("MDAnalysis")
    from MDAnalysisTests.datafiles import GRO, TRR

    u = mda.Universe(GRO, TRR)
    system = system_from_universe(u)
    ca = u.select_atoms("name CA")[:50]
    x = np.array([ca.positions.astype(np.float64) for _ in u.trajectory])
    t = np.array([ts.time for ts in u.trajectory])
    v = np.diff(x, axis=0) / np.diff(t)[:, None, None]
    n = len(v)
    assert n == 9 and u.trajectory.ts.has_velocities
    direct = np.array([np.mean(np.sum(v[k:] * v[: n - k], axis=-1)) for k in range(n)])
    for mode, extra in (("multi_tau", {}), ("ring", {"max_lag": 40})):
        time, data = quor_py.PyVelocityAutoCorrPlan(system.select_indices(ca.indices.tolist()), lag_mode=mode,
                                                    **extra).run(quor_py.open_trajectory_auto(TRR, system), system)
        reached = time < n
        assert reached.sum() == n - 1 and (~reached).sum() > 0, mode
        np.testing.assert_allclose(data[reached, 0], direct[time[reached].astype(int)], rtol=1e-3, err_msg=mode)
        assert np.isnan(data[~reached, 0]).all() and not np.isnan(data[reached]).any(), mode

    dcd = str(mdanalysis_data("adk_dims.dcd"))
    adk = mda.Universe(str(mdanalysis_data("adk.psf")), dcd)
    system = system_from_universe(adk)
    backbone = adk.select_atoms("name N CA")
    w = positions_of(adk, adk.select_atoms("name CA")) - positions_of(adk, adk.select_atoms("name N"))
    w /= np.linalg.norm(w, axis=-1, keepdims=True)
    frames = len(w)
    c1 = np.array([np.mean(np.sum(w[k:] * w[: frames - k], axis=-1)) for k in range(frames)])
    for mode, extra in (("multi_tau", {}), ("ring", {"max_lag": 150})):
        time, data = quor_py.PyRotAcfPlan(system.select_indices(backbone.indices.tolist()), orientation=(1, 2),
                                          lag_mode=mode, **extra).run(quor_py.open_trajectory_auto(dcd, system), system)
        lag = np.rint(time / adk.trajectory.dt).astype(int)
        nan = np.isnan(data).all(axis=1)
        assert (np.isnan(data).any(axis=1) == nan).all() and nan[lag >= frames].all() and nan.any(), mode
        if mode == "ring":
            np.testing.assert_array_equal(nan, lag >= frames)
        else:  # a coarse level needs more frames than its lag: the tail without pairs starts earlier
            assert nan[np.argmax(nan):].all() and not nan[lag < 16].any()
        exact = (lag < 16) if mode == "multi_tau" else ~nan  # multi-tau averages the coarser lags
        np.testing.assert_allclose(data[exact, 0], c1[lag[exact]], atol=2e-5, err_msg=mode)


def positions_of(u, atoms):
    return np.array([atoms.positions.astype(np.float64) for _ in u.trajectory])


def test_rotational_autocorrelation_orientation_rules():
    system, traj = line_case()
    sel = everything(system)
    cases = [([0], "1-based"), ([1, 0, 5, 9], "1-based"), ([0, 1], "1-based"), ([], "length-2"), ([1], "length-2"),
             ([1, 2, 3, 4], "length-2"), (None, "orientation indices required for rotacf plan")]
    for orientation, text in cases:
        with pytest.raises(RuntimeError, match=text):
            quor_py.PyRotAcfPlan(sel, orientation=orientation)
    with pytest.raises(RuntimeError, match="invalid group_by"):
        quor_py.PyRotAcfPlan(sel, group_by="bad")
    with pytest.raises(TypeError, match="argument 'orientation'"):
        quor_py.PyRotAcfPlan(sel, orientation="12")
    with pytest.raises(TypeError, match="argument 'p2_legendre'"):
        quor_py.PyRotAcfPlan(sel, orientation=[1, 2], p2_legendre=None)
    with pytest.raises(RuntimeError, match="^mismatch: orientation index out of range$"):
        quor_py.PyRotAcfPlan(sel, group_by="atom", orientation=[1, 2]).run(traj, system)
    # two residues of two atoms each, turning about z
    system = quor_py.PySystem.from_arrays({"name": ["C", "O"] * 2, "resid": [1, 1, 2, 2]}, np.zeros((4, 3)))
    angles = np.radians(10.0 * np.arange(12))
    coords = np.zeros((12, 4, 3), dtype=np.float32)
    for r in range(2):
        coords[:, 2 * r + 1, 0], coords[:, 2 * r + 1, 1] = np.cos(angles), np.sin(angles)
    traj = quor_py.PyTrajectory.from_numpy(coords, box=np.full(3, 50.0), time_ps=np.arange(12.0))
    time, data = quor_py.PyRotAcfPlan(everything(system), orientation=(1, 2), lag_mode="fft",
                                      group_types=[0, 2]).run(traj, system, device="cpu")
    assert data.shape == (12, 8)  # first then second order, of types 0, 1, 2 and of all groups
    lag = np.rint(time).astype(int)
    np.testing.assert_allclose(data[:, 3], np.cos(np.radians(10.0 * lag)), atol=1e-5)
    np.testing.assert_allclose(data[:, 7], 1.5 * np.cos(np.radians(10.0 * lag)) ** 2 - 0.5, atol=1e-5)


def test_ion_pairs_give_six_columns():
    system, traj = line_case(n_atoms=4, step=(0.0, 0.0, 0.0))
    plan = quor_py.PyIonPairCorrelationPlan(everything(system), 1.5, 1.5, group_by="atom",
                                            group_types=[0, 1, 0, 1], max_cluster=0)
    time, data = plan.run(traj, system, device="cpu")
    assert len(time) == len(data) and data.shape[1] == 6
    with pytest.raises(TypeError, match="argument 'cation_type'"):
        quor_py.PyIonPairCorrelationPlan(everything(system), 1.5, 1.5, cation_type=None)


# ---- charges: conductivity, current, dielectric and dipoles -------------------------------------------

def test_charge_lists_and_their_run_time_checks():
    system, traj = line_case()
    sel = everything(system)
    with pytest.raises(TypeError, match="argument 'charges'"):
        quor_py.PyConductivityPlan(sel, "1234", 300.0)
    with pytest.raises(TypeError, match="argument 'charges'"):
        quor_py.PyDipoleMomentPlan(sel, 1.0)
    with pytest.raises(TypeError, match="argument 'group_by'"):
        quor_py.PyDielectricPlan(sel, [0.0] * 4, 310.0)  # third parameter is group_by
    quor_py.PyCurrentPlan(sel, np.zeros(4), 310.0)
    with pytest.raises(RuntimeError, match=r"^mismatch: charges length does not match atom count \(2 charges given "
                                           r"for 4 atoms\): pass `charges`"):
        quor_py.PyConductivityPlan(sel, (1.0, -1.0), 300.0).run(traj, system)
    traj.reset()
    with pytest.raises(RuntimeError, match=r"^mismatch: charges length does not match atom count \(0 charges given"):
        quor_py.PyCurrentPlan(sel, [], temperature=-1.0).run(traj, system)
    traj.reset()
    with pytest.raises(RuntimeError, match="^mismatch: dielectric requires a positive temperature$"):
        quor_py.PyDielectricPlan(sel, [1, -1, 1, -1], temperature=0.0).run(traj, system)


def test_conductivity_and_current_results():
    system, traj = line_case()
    sel = everything(system)
    q = [1.0, -1.0, 1.0, -1.0]
    time, data = quor_py.PyConductivityPlan(sel, q, 300.0, group_by="atom", lag_mode="fft").run(traj, system)
    assert data.shape == (len(time), 1) and data.dtype == np.float32
    traj.reset()
    _, data = quor_py.PyConductivityPlan(sel, q, 300.0, group_by="atom", transference=True).run(traj, system)
    assert data.shape[1] == 2
    traj.reset()
    _, data = quor_py.PyConductivityPlan(sel, q, 300.0, group_by="atom", transference=True,
                                         group_types=[0, 1, 0, 1]).run(traj, system)
    assert data.shape[1] == 5
    traj.reset()
    out = quor_py.PyCurrentPlan(sel, q, group_by="atom", lag_mode="fft").run(traj, system, frame_indices=[0, 1, 2, 3])
    assert list(out) == ["conductivity_time", "conductivity", "time", "md_sq", "mj_sq", "md_mj", "dielectric_rot",
                         "dielectric_total", "mu_avg", "conductivity_static"]
    assert out["conductivity"].shape == (len(out["conductivity_time"]), 1)
    assert len(out["time"]) == 4
    assert out["conductivity_static"] == pytest.approx(float(out["conductivity"][-1, 0]))


@pytest.fixture(scope="module")
def watdyn():
    mda = pytest.importorskip("MDAnalysis")
    dcd = str(mdanalysis_data("watdyn.dcd"))
    u = mda.Universe(str(mdanalysis_data("watdyn.psf")), dcd)
    return u, system_from_universe(u), dcd, [float(c) for c in u.atoms.charges]


@pytest.mark.parametrize("device", ["cpu", "auto"])
def test_dielectric_matches_mdanalysis(watdyn, device):
    from MDAnalysis.analysis.dielectric import DielectricConstant

    u, system, dcd, charges = watdyn
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        want = DielectricConstant(u.atoms, temperature=300, make_whole=True).run()
    sel = system.select_indices(list(range(u.atoms.n_atoms)))
    got = quor_py.PyDielectricPlan(sel, np.asarray(charges)).run(quor_py.open_trajectory_auto(dcd, system), system,
                                                                  device=device)
    assert list(got) == ["time", "rot_sq", "trans_sq", "rot_trans", "dielectric_rot", "dielectric_total", "mu_avg"]
    np.testing.assert_allclose(got["dielectric_total"], want.results.eps_mean, rtol=1e-5)
    assert len(got["time"]) == u.trajectory.n_frames


def test_dipoles_match_mdanalysis(watdyn):
    u, system, dcd, charges = watdyn
    sel = system.select_indices(list(range(u.atoms.n_atoms)))
    frames = [3, 0, -1]
    time, moments = quor_py.PyDipoleMomentPlan(sel, charges).run(quor_py.open_trajectory_auto(dcd, system), system,
                                                                 frame_indices=frames)
    want = np.array([u.atoms.dipole_vector(compound="residues") for _ in u.trajectory[[3, 0, -1]]])
    np.testing.assert_allclose(moments, want.reshape(3, -1), atol=2e-4)
    time, align = quor_py.PyDipoleAlignmentPlan(sel, charges, length_scale=10.0).run(
        quor_py.open_trajectory_auto(dcd, system), system)
    assert align.shape == (u.trajectory.n_frames, 12)
    np.testing.assert_allclose(align[:, 0:3], align[:, 3:6])  # type 0 is every group
    u.trajectory[0]
    unit = want[1] / np.linalg.norm(want[1], axis=1, keepdims=True)
    np.testing.assert_allclose(align[0, 6:9], (unit ** 2).mean(axis=0), atol=1e-5)


# ---- torsions, pucker, wavelet, NMR -------------------------------------------------------------------

def test_torsion_classes_and_transition_tables():
    system, traj = line_case(n_atoms=8, step=(0.0, 0.1, 0.05))
    sel = everything(system)
    rows = quor_py.PyTorsionDiffusionPlan(sel).run(traj, system)
    assert rows.shape == (10, 4) and rows.dtype == np.float32
    plan = quor_py.PyToroidalDiffusionPlan(sel, transition_lag=0, emit_transitions=True, store_transition_states=True)
    traj.reset()
    fractions, counts, matrix, rate, states = plan.run_full_with_states(traj, system, frame_indices=[0, 1, 2])
    assert fractions.shape == (3, 4) and counts.shape == (4, 4) and matrix.shape == (4, 4)
    assert counts.sum() == 2 * 2  # two torsions, two transitions each at lag 1
    assert isinstance(rate, float) and states.dtype == np.uint8 and states.shape == (3, 2)
    traj.reset()
    assert len(plan.run_full(traj, system)) == 4
    with pytest.raises(OverflowError):
        quor_py.PyToroidalDiffusionPlan(sel, transition_lag=-1)


def test_pucker_wavelet_and_nmr_options():
    system, traj = line_case(n_atoms=6)
    sel = everything(system)
    with pytest.raises(RuntimeError, match="^mode must be 'legacy' or 'histogram'$"):
        quor_py.PyMultiPuckerPlan(sel, mode="Histogram")
    assert quor_py.PyMultiPuckerPlan(sel, bins=5, mode="histogram", range_max=10.0).run(
        traj, system, frame_indices=[1, 2]).shape == (2, 5)
    with pytest.raises(RuntimeError, match="^pbc must be 'orthorhombic' or 'none'$"):
        quor_py.PyWaveletPlan(sel, sel, pbc="Orthorhombic")
    for kwargs, text in (({"order": 3}, "order must be 1 or 2"), ({"corr_mode": "Tensor"}, "corr_mode must be"),
                         ({"pbc": "x"}, "pbc must be")):
        with pytest.raises(RuntimeError, match=text):
            quor_py.PyNmrIredPlan([(0, 1)], **kwargs)
    with pytest.raises(TypeError, match="argument 'pairs'"):
        quor_py.PyNmrIredPlan([[0, 1]])
    with pytest.raises(ValueError, match="expected tuple of length 2"):
        quor_py.PyNmrIredPlan([(0, 1, 2)])


def test_nmr_vectors_and_correlations_against_numpy():
    mda = pytest.importorskip("MDAnalysis")
    dcd = str(mdanalysis_data("adk_dims.dcd"))
    u = mda.Universe(str(mdanalysis_data("adk.psf")), dcd)
    system = system_from_universe(u)
    n_atoms = u.select_atoms("name N and not resname PRO")[1:9]
    pairs = [(int(n.index), int(n.residue.atoms.select_atoms("name HN")[0].index)) for n in n_atoms]
    frames = list(range(0, 98, 7))
    vectors = quor_py.PyNmrIredPlan(pairs, return_corr=False).run(quor_py.open_trajectory_auto(dcd, system), system,
                                                                  frame_indices=frames)
    want = []
    for _ in u.trajectory[frames]:
        d = u.atoms.positions[[p[1] for p in pairs]] - u.atoms.positions[[p[0] for p in pairs]]
        want.append(d / np.linalg.norm(d, axis=1, keepdims=True))
    want = np.array(want)
    np.testing.assert_allclose(vectors, want, atol=1e-5)
    v, corr = quor_py.PyNmrIredPlan(pairs, corr_mode="timecorr", order=1).run(
        quor_py.open_trajectory_auto(dcd, system), system, frame_indices=frames)
    f = len(frames)
    direct = np.array([np.mean(np.sum(want[tau:] * want[:f - tau], axis=2), axis=0) for tau in range(f)])
    np.testing.assert_allclose(corr, direct, atol=1e-5)
    _, tensor = quor_py.PyNmrIredPlan(pairs).run(quor_py.open_trajectory_auto(dcd, system), system,
                                                 frame_indices=frames)
    flat = want.reshape(f, -1).astype(np.float64)
    m = flat.T @ flat / f
    np.testing.assert_allclose(tensor, m / m[0, 0], atol=1e-5)


# ---- van Hove, structure factor, superposition --------------------------------------------------------

def test_van_hove_run_arguments_and_structure_factor_options():
    system, traj = line_case(step=(0.1, 0.0, 0.0))
    sel = everything(system)
    plan = quor_py.PyVanHovePlan(sel, r_bin=0.1, r_max=2.0)
    out = plan.run(traj, system, integral_radius=1.0, curve_lags=[0, -1])
    assert out["matrix"].dtype == np.float32
    traj.reset()
    with pytest.raises(ValueError, match="^integral_radius must be finite and >= 0$"):
        plan.run(traj, system, integral_radius=-1.0)
    traj.reset()
    with pytest.raises(ValueError, match="^curve_step must be positive$"):
        plan.run(traj, system, curve_lags=[0], curve_step=0)
    with pytest.raises(TypeError, match="argument 'curve_lags'"):
        plan.run(traj, system, curve_lags="0")
    with pytest.raises(TypeError, match="argument 'r_bin'"):
        quor_py.PyVanHovePlan(sel, r_bin=None)
    with pytest.raises(RuntimeError, match="^pbc must be 'orthorhombic' or 'none'$"):
        quor_py.PyStructureFactorPlan(sel, 10, 5.0, 10, 5.0, pbc="none ")
    traj.reset()
    with pytest.raises(RuntimeError, match="^invalid selection: structure factor requires bins and q_bins > 0$"):
        quor_py.PyStructureFactorPlan(sel, 0, 5.0, 10, 5.0).run(traj, system)
    traj.reset()
    r, gr, q, sq = quor_py.PyStructureFactorPlan(sel, 20, 5.0, 8, 4.0, length_scale=1.0).run(traj, system)
    assert len(r) == len(gr) == 20 and len(q) == len(sq) == 8


def test_superposition_classes_match_mdanalysis_align():
    mda = pytest.importorskip("MDAnalysis")
    from MDAnalysis.analysis import align

    dcd = str(mdanalysis_data("adk_dims.dcd"))
    u = mda.Universe(str(mdanalysis_data("adk.psf")), dcd)
    system = system_from_universe(u)
    ca = u.select_atoms("name CA")
    sel = system.select_indices(ca.indices.tolist())
    with pytest.raises(RuntimeError, match="^reference must be 'topology' or 'frame0'$"):
        quor_py.PySuperposePlan(sel, reference="Topology")
    rot = quor_py.PyRotationMatrixPlan(sel).run(quor_py.open_trajectory_auto(dcd, system), system,
                                                frame_indices=[10, 60])
    assert rot.shape[0] == 2
    u.trajectory[0]
    ref = ca.positions - ca.center_of_geometry()
    for row, frame in zip(rot, (10, 60)):
        u.trajectory[frame]
        want, _ = align.rotation_matrix(ca.positions - ca.center_of_geometry(), ref)
        np.testing.assert_allclose(row[:9].reshape(3, 3), want, atol=1e-4)
    flat = quor_py.PySuperposePlan(sel).run(quor_py.open_trajectory_auto(dcd, system), system, frame_indices=[0])
    assert flat.ndim == 1 and flat.dtype == np.float32
    axes = quor_py.PyAlignPrincipalAxisPlan(sel, mass=True).run(quor_py.open_trajectory_auto(dcd, system), system)
    assert axes.shape == (98, 12)


# ---- array functions ----------------------------------------------------------------------------------

def test_lag_correlations_of_arrays():
    s = np.array([1, 2, 3], dtype=np.float32)
    np.testing.assert_array_equal(quor_py.array_autocorrelation(s, False), np.float32([14 / 3, 4, 3]))
    np.testing.assert_allclose(quor_py.array_autocorrelation(s, normalize=True), [1.0, 0.85714287, 0.6428572])
    np.testing.assert_array_equal(quor_py.array_cross_correlation(s, s[:, None], False),
                                  quor_py.array_autocorrelation(s[:, None], False))
    np.testing.assert_array_equal(quor_py.array_cross_correlation(-s, s, True), np.float32([1.0, 0.85714287, 0.6428572]))
    assert quor_py.array_autocorrelation(np.zeros(0, np.float32), True).shape == (0,)
    np.testing.assert_array_equal(quor_py.array_autocorrelation(np.zeros((3, 0), np.float32), True), [0, 0, 0])
    big = np.arange(12, dtype=np.float32).reshape(3, 4)
    np.testing.assert_allclose(quor_py.array_autocorrelation(big[:, ::2], False),
                               [np.mean(big[:, ::2] ** 2), np.mean(big[1:, ::2] * big[:2, ::2]),
                                np.mean(big[2, ::2] * big[0, ::2])], rtol=1e-6)
    with pytest.raises(TypeError, match="argument 'series'"):
        quor_py.array_autocorrelation(s.astype(np.float64), False)
    with pytest.raises(ValueError, match="^series_a must be a 1D or 2D array$"):
        quor_py.array_autocorrelation(np.zeros((2, 2, 2), np.float32), False)
    with pytest.raises(ValueError, match="^series_b must be a 1D or 2D array$"):
        quor_py.array_cross_correlation(s, np.zeros((3, 1, 1), np.float32), False)
    with pytest.raises(ValueError, match="^input shapes must match$"):
        quor_py.array_cross_correlation(s, s[:2], False)


def test_orientation_time_correlation_of_arrays():
    v = np.array([[1, 0, 0], [0, 1, 0], [1, 0, 0]], dtype=np.float32)
    np.testing.assert_allclose(quor_py.array_time_correlation(v, 1, False), [1, 0, 1], atol=1e-7)
    np.testing.assert_allclose(quor_py.array_time_correlation(3 * v[:, None, :], 2, False), [1, -0.5, 1], atol=1e-7)
    zero = np.zeros((2, 3), np.float32)
    np.testing.assert_allclose(quor_py.array_time_correlation(zero, 2, False), [-0.5, -0.5])
    for order in (0, 3):
        with pytest.raises(ValueError, match="^order must be 1 or 2$"):
            quor_py.array_time_correlation(np.zeros((2, 4), np.float32), order, False)
    with pytest.raises(ValueError, match=r"^vectors must have shape \(n_frames, 3\) or \(n_frames, n_items, 3\)$"):
        quor_py.array_time_correlation(np.zeros((2, 4), np.float32), 1, False)
    with pytest.raises(OverflowError):
        quor_py.array_time_correlation(v, -1, False)


def test_transition_tables_and_velocity_differences():
    codes = np.array([[0], [1], [1], [5]], dtype=np.int64)
    for lag in (0, 1):
        counts, prob = quor_py.transition_stats_array(codes, lag)
        want = np.zeros((4, 4))
        want[0, 1] = want[1, 1] = 1
        np.testing.assert_array_equal(counts, want)
        np.testing.assert_array_equal(prob, want)
    counts, prob = quor_py.transition_stats_array(codes, 4)
    assert counts.dtype == np.float64 and not counts.any() and not prob.any()
    with pytest.raises(TypeError, match="argument 'codes'"):
        quor_py.transition_stats_array(codes.astype(np.int32), 1)

    coords = np.array([[[0, 0, 0]], [[1, 2, 3]], [[3, 2, 1]]], dtype=np.float64)
    out = quor_py.velocity_differences_array(coords, np.array([0.5]), 2.0)
    np.testing.assert_array_equal(out, [[[2, 4, 6]], [[1, 0, -1]]])
    out = quor_py.velocity_differences_array(coords, np.array([0.0, np.nan, 7.0]), fallback_dt=1.0)
    np.testing.assert_array_equal(out, [[[1, 2, 3]], [[2, 0, -2]]])
    assert quor_py.velocity_differences_array(coords[:1], np.zeros(0), 1.0).shape == (0, 1, 3)
    for bad in (0.0, -1.0, np.inf, np.nan):
        with pytest.raises(ValueError, match="^fallback_dt must be positive$"):
            quor_py.velocity_differences_array(coords, np.zeros(0), bad)
    with pytest.raises(ValueError, match=r"^coords must have shape \(n_frames, n_atoms, 3\)$"):
        quor_py.velocity_differences_array(np.zeros((2, 1, 2)), np.zeros(0), 1.0)


# ---- residues as runs of atoms ---------------------------------------------------------------------------

def test_msd_of_waters_whose_numbers_wrap_is_the_per_molecule_msd(tmp_path):
    # A box of 10,000+ SPC waters from gmx solvate, written as PDB by gmx editconf: residue numbers
    # wrap past 9,999, so numbers 1 to ~500 each name two waters far apart. Every water takes its
    # own random walk; the default grouping (by residue) gives the MSD of the molecules.
    import shutil
    import subprocess

    gmx = shutil.which("gmx")
    if gmx is None:
        pytest.skip("GROMACS (gmx) not installed")
    for cmd in ([gmx, "-quiet", "solvate", "-cs", "spc216.gro", "-box", "6.8", "6.8", "6.8", "-o", "water.gro"],
                [gmx, "-quiet", "editconf", "-f", "water.gro", "-o", "water.pdb"]):
        proc = subprocess.run(cmd, cwd=tmp_path, capture_output=True, text=True)
        assert proc.returncode == 0, proc.stderr[-2000:]
    system = quor_py.PySystem.from_file(str(tmp_path / "water.pdb"))
    resid = np.array(system.atom_table()["resid"])
    n_waters = system.n_atoms() // 3
    assert n_waters > 10000 and resid.max() == 9999
    molecule = np.arange(system.n_atoms()) // 3
    rng = np.random.default_rng(5)
    n_frames = 6
    walk = np.cumsum(rng.normal(0.0, 0.6, (n_frames, n_waters, 3)), axis=0)
    base = system.positions0()[:, :3]
    coords = (base[None] + walk[:, molecule]).astype(np.float32)
    traj = quor_py.PyTrajectory.from_numpy(coords, time_ps=np.arange(n_frames, dtype=np.float64))
    time, data = quor_py.PyMsdPlan(system.select("all"), lag_mode="ring", max_lag=n_frames - 1).run(traj, system)
    want = [np.mean(np.sum((walk[lag:] - walk[:-lag]) ** 2, axis=-1)) for lag in range(1, n_frames)]
    np.testing.assert_allclose(time, np.arange(1, n_frames))
    np.testing.assert_allclose(data[:, 7], want, rtol=1e-4)


def test_one_residue_number_in_two_chains_is_two_residues():
    # Residue 1 of chain A moves +x, residue 1 of chain B -x (one atom each, 2 Å a frame): each
    # moves 2 Å a frame, as the default grouping and the per-residue RMSD see it.
    system = quor_py.PySystem.from_arrays({"name": ["CA"] * 4, "resname": ["ALA", "GLY"] * 2, "resid": [1, 2, 1, 2],
                                           "chain": ["A", "A", "B", "B"]}, np.zeros((4, 3)))
    steps = np.array([2.0, 0.0, -2.0, 0.0], dtype=np.float32)
    coords = np.zeros((4, 4, 3), dtype=np.float32)
    coords[:, :, 0] = np.arange(4, dtype=np.float32)[:, None] * steps
    traj = quor_py.PyTrajectory.from_numpy(coords, time_ps=np.arange(4, dtype=np.float64))
    time, data = quor_py.PyMsdPlan(everything(system), lag_mode="ring", max_lag=3).run(traj, system)
    np.testing.assert_allclose(data[:, 7], 4.0 * np.arange(1, 4) ** 2 / 2)  # two of the four residues move
    traj.reset()
    resids, rmsd = quor_py.PyRmsdPerResPlan(everything(system), align=False).run(traj, system)
    assert resids.tolist() == [1, 2, 1, 2]
    np.testing.assert_allclose(rmsd[:, 0], 2.0 * np.arange(4))
    np.testing.assert_allclose(rmsd[:, 2], 2.0 * np.arange(4))


def test_conductivity_on_xtc_equals_the_same_frames_as_dcd(continuation, tmp_path):
    # GROMACS's XTC and the same frames written as DCD by MDAnalysis: "auto" takes multi-tau on the
    # XTC (no frame count ahead of the run) and FFT on the DCD. Lags that no pair of frames reached
    # read NaN, never 0; the rows with pairs agree, and so does the current plan's static value,
    # the last lag with pairs.
    mda = pytest.importorskip("MDAnalysis")
    u, system, raw, _ = continuation
    dcd = str(tmp_path / "same.dcd")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        frames = mda.Universe(u.filename, raw)
        with mda.Writer(dcd, n_atoms=frames.atoms.n_atoms) as w:
            for _ in frames.trajectory:
                w.write(frames.atoms)
    oxygens = [int(i) for i in u.select_atoms("name OW").indices]
    charges = [0.0] * system.n_atoms()
    for k, i in enumerate(oxygens):
        charges[i] = 1.0 if k % 2 == 0 else -1.0
    waters = system.select("all")
    n = len(u.trajectory)
    dt = u.trajectory[1].time - u.trajectory[0].time
    fft_time, fft = quor_py.PyConductivityPlan(waters, charges, 300.0).run(
        quor_py.open_trajectory_auto(dcd, system), system)
    assert fft.shape[0] == n - 1 and np.isfinite(fft).all()
    for mode in ("auto", "ring"):
        time, data = quor_py.PyConductivityPlan(waters, charges, 300.0, lag_mode=None if mode == "auto" else mode,
                                                max_lag=None if mode == "auto" else 1000).run(
            quor_py.open_trajectory_auto(raw, system), system)
        lag = np.rint(time / dt).astype(int)
        empty = np.isnan(data[:, 0])
        assert empty.any() and (data[~empty, 0] != 0).all(), mode
        assert empty[lag >= n].all(), mode
        exact = (lag < 16) & ~empty if mode == "auto" else ~empty
        np.testing.assert_allclose(data[exact, 0], fft[lag[exact] - 1, 0], rtol=2e-3, err_msg=mode)
    out = quor_py.PyCurrentPlan(waters, charges, 300.0, lag_mode="ring", max_lag=1000).run(
        quor_py.open_trajectory_auto(raw, system), system)
    assert out["conductivity_static"] == pytest.approx(float(fft[-1, 0]), rel=2e-3)


def test_structure_factor_without_images_is_the_debye_sum_over_distinct_pairs():
    # Without images S(q) is Debye's exact sum: 1 + (1 / N) sum over ordered pairs of distinct atoms
    # of sin(q r) / (q r), averaged over frames, on the grid q = k q_max / (q_bins - 1). Sixty
    # waters' oxygens of GROMACS's cobrotoxin trajectory (TRR), each pair at its own distance.
    mda = pytest.importorskip("MDAnalysis")
    pdb, trr = str(mdanalysis_data("cobrotoxin.pdb")), str(mdanalysis_data("cobrotoxin.trr"))
    u = mda.Universe(pdb, trr)
    oxygens = u.select_atoms("name OW")[:60]
    system = quor_py.PySystem.from_file(pdb)
    sel = system.select_indices(oxygens.indices.tolist())
    q_bins, q_max = 12, 3.0
    r, gr, q, sq = quor_py.PyStructureFactorPlan(sel, 10, 5.0, q_bins, q_max, pbc="none").run(
        quor_py.open_trajectory_auto(trr, system), system)
    grid = np.linspace(0.0, q_max, q_bins)
    np.testing.assert_allclose(q, grid, rtol=1e-6)
    want = np.zeros(q_bins)
    for _ in u.trajectory:
        x = oxygens.positions.astype(np.float64)
        d = np.sqrt(((x[:, None, :] - x[None, :, :]) ** 2).sum(-1))[~np.eye(len(x), dtype=bool)]
        want += [1.0 + np.sinc(k * d / np.pi).sum() / len(x) for k in grid]
    np.testing.assert_allclose(sq, want / len(u.trajectory), rtol=2e-5, atol=1e-5)
