"""Geometry and transform plan classes from Python: the class pattern (signatures, call and argument
errors, option texts), the frame-subset runner (frame lists, devices, reader positions) and the
results against MDAnalysis and MDTraj on MDAnalysisTests trajectories."""

from __future__ import annotations

import inspect
import warnings

import numpy as np
import pytest

from trajtool import mdanalysis_data

quor_py = pytest.importorskip("quor_py")

RUN_FRAMES = '($self, traj, system, chunk_frames=None, device="auto", frame_indices=None, verbose=False)'
RUN_PLAIN = '($self, traj, system, chunk_frames=None, device="auto", verbose=False)'


# ---- small in-memory fixtures -------------------------------------------------------------------------

def ten_frame_case(n_atoms: int = 4):
    """Ten frames in which every coordinate of frame f equals f plus the atom's index."""
    system = quor_py.PySystem.from_arrays({"name": ["C"] * n_atoms, "resid": list(range(1, n_atoms + 1))})
    coords = (np.arange(10, dtype=np.float32)[:, None, None] + np.arange(n_atoms, dtype=np.float32)[None, :, None]
              ) * np.ones((1, 1, 3), dtype=np.float32)
    traj = quor_py.PyTrajectory.from_numpy(coords, box=np.full(3, 50.0), time_ps=np.arange(10.0))
    return system, traj


def frames_seen(result):
    """The frame numbers behind centre-of-geometry rows of ten_frame_case (atoms 0..3: centre f + 1.5)."""
    return [int(round(x - 1.5)) for x in np.asarray(result)[:, 0]]


# ---- registration and signatures ----------------------------------------------------------------------

GEOMETRY_NAMES = ["lowestcurve_array", "apply_orthorhombic_pbc_vectors", "fluct_aggregate_array",
                  "pair_distances_array", "closest_gather_array", "PyProjectionPlan", "PyRmsdPerResPlan", "PyDridPlan",
                  "PyRmsfPlan", "PyBfactorsPlan", "PyAtomicFluctPlan", "PyAtomicAdpPlan", "PyDistancePlan",
                  "PyDistanceVectorPlan", "PyMultiDistancePlan", "PyDistanceCenterToPointPlan",
                  "PyDistanceCenterToReferencePlan", "PyLowestCurvePlan", "PyVectorPlan", "PyMultiVectorPlan",
                  "PyGetVelocityPlan", "PyRunningAveragePlan", "PyRunningAverageTrajectoryPlan", "PySetVelocityPlan",
                  "PyPairwiseDistancePlan", "PyPairListDistancePlan", "PyAnglePlan", "PyMultiAnglePlan",
                  "PyDihedralPlan", "PyMultiDihedralPlan", "PyDihedralRmsPlan", "PyPuckerPlan",
                  "PyRotateDihedralPlan", "PyRotateDihedralTrajectoryPlan", "PySetDihedralPlan",
                  "PySetDihedralTrajectoryPlan", "PyCheckChiralityPlan", "PyMindistPlan", "PyHausdorffPlan",
                  "PyCheckStructurePlan", "PyAtomMapPlan", "PyPermuteDihedralsPlan"]
TRANSFORM_NAMES = ["PyFixImageBondsPlan", "PyFixImageBondsTrajectoryPlan", "PyRandomizeIonsPlan",
                   "PyRandomizeIonsTrajectoryPlan", "PyClosestAtomPlan", "PySearchNeighborsPlan",
                   "PySearchNeighborListPlan", "PyWatershellPlan", "PyClosestPlan", "PyClosestCoordsPlan",
                   "PyNativeContactsPlan", "PyCenterTrajectoryPlan", "PyCenterTrajectoryOutputPlan",
                   "PyTranslatePlan", "PyTransformPlan", "PyTransformTrajectoryPlan", "PyRotatePlan", "PyScalePlan",
                   "PyImagePlan", "PyImageTrajectoryPlan", "PyAutoImagePlan", "PyAutoImageTrajectoryPlan",
                   "PyReplicateCellPlan", "PyVolumePlan", "PyXtalSymmPlan", "PyStripPlan", "PyStripTrajectoryPlan",
                   "PyMeanStructurePlan", "PyAverageFramePlan", "PyMakeStructurePlan", "PyCenterOfMassPlan",
                   "PyCenterOfGeometryPlan", "PyDistanceToPointPlan", "PyDistanceToReferencePlan",
                   "PyPrincipalAxesPlan", "PyAlignPlan", "PySuperposeTrajectoryPlan"]
PLAIN_RUN = {"PyAtomMapPlan", "PyRmsdPerResPlan", "PyPairwiseDistancePlan", "PyPermuteDihedralsPlan", "PyAlignPlan",
             "PyImagePlan", "PyStripPlan", "PyVolumePlan", "PyAutoImagePlan", "PyPrincipalAxesPlan",
             "PyReplicateCellPlan", "PyDistanceToPointPlan", "PyDistanceToReferencePlan"}


def test_names_are_registered_in_order_after_the_core_objects():
    names = list(quor_py.__all__)
    ours = [n for n in names if n in set(GEOMETRY_NAMES + TRANSFORM_NAMES)]
    assert ours == GEOMETRY_NAMES + TRANSFORM_NAMES
    assert names.index("PyFrameEditor") < names.index("lowestcurve_array")


@pytest.mark.parametrize("name", [n for n in GEOMETRY_NAMES + TRANSFORM_NAMES if n.startswith("Py")])
def test_class_pattern(name):
    cls = getattr(quor_py, name)
    assert cls.__doc__.startswith(name + "(") or cls.__text_signature__ is not None
    assert cls.run.__text_signature__ == (RUN_PLAIN if name in PLAIN_RUN else RUN_FRAMES)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_exact_signatures_and_documentation():
    assert inspect.signature(quor_py.PyDistancePlan).parameters.keys() == {"sel_a", "sel_b", "mass_weighted", "pbc"}
    assert quor_py.PyDistancePlan.__text_signature__ == '(sel_a, sel_b, mass_weighted=True, pbc="none")'
    assert quor_py.PyNativeContactsPlan.__text_signature__ == (
        '(sel_a, sel_b=None, reference="frame0", cutoff=7.0, pbc="none", min_cutoff=None)')
    assert quor_py.PyVolumePlan.__text_signature__ == "()"
    assert quor_py.pair_distances_array.__text_signature__ == '(coords, pbc="none", box_lengths=None)'
    assert str(inspect.signature(quor_py.PyDistancePlan.run)) == (
        '(self, /, traj, system, chunk_frames=None, device=\'auto\', frame_indices=None, verbose=False)')


# ---- construction errors ------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def small():
    system, _ = ten_frame_case()
    return system, system.select_indices([0, 1]), system.select_indices([2, 3])


@pytest.mark.parametrize("make, exc, message", [
    (lambda a, b: quor_py.PyDistancePlan(a), TypeError,
     "PyDistancePlan.__new__() missing 1 required positional argument: 'sel_b'"),
    (lambda a, b: quor_py.PyAnglePlan(), TypeError,
     "PyAnglePlan.__new__() missing 3 required positional arguments: 'sel_a', 'sel_b', and 'sel_c'"),
    (lambda a, b: quor_py.PyMindistPlan(a, b, "none", 1), TypeError,
     "PyMindistPlan.__new__() takes from 2 to 3 positional arguments but 4 were given"),
    (lambda a, b: quor_py.PyRmsfPlan(a, b), TypeError,
     "PyRmsfPlan.__new__() takes 1 positional arguments but 2 were given"),
    (lambda a, b: quor_py.PyDistancePlan(a, b, pcb="none"), TypeError,
     "PyDistancePlan.__new__() got an unexpected keyword argument 'pcb'"),
    (lambda a, b: quor_py.PyDistancePlan(a, b, sel_a=a), TypeError,
     "PyDistancePlan.__new__() got multiple values for argument 'sel_a'"),
    (lambda a, b: quor_py.PyDistancePlan("name CA", b), TypeError,
     "argument 'sel_a': 'str' object cannot be converted to 'PySelection'"),
    (lambda a, b: quor_py.PyDistancePlan(a, b, 1), TypeError, "argument 'mass_weighted': "),
    (lambda a, b: quor_py.PyDistancePlan(a, b, pbc=None), TypeError, "argument 'pbc': "),
    (lambda a, b: quor_py.PyDistancePlan(a, b, pbc="Orthorhombic"), RuntimeError,
     "pbc must be 'orthorhombic' or 'none'"),
    (lambda a, b: quor_py.PyDistancePlan(a, b, pbc=" none"), RuntimeError, "pbc must be 'orthorhombic' or 'none'"),
    (lambda a, b: quor_py.PyAnglePlan(a, b, a, pbc="x", degrees=1), TypeError, "argument 'degrees': "),
    (lambda a, b: quor_py.PyDistanceCenterToPointPlan(a, [0, 0, 0]), TypeError, "argument 'point': "),
    (lambda a, b: quor_py.PyDistanceCenterToPointPlan(a, (0, 0)), ValueError,
     "expected tuple of length 3, but got tuple of length 2"),
    (lambda a, b: quor_py.PyDistanceCenterToReferencePlan(a, "Frame0", pbc="bad"), RuntimeError,
     "reference must be 'topology' or 'frame0'"),
    (lambda a, b: quor_py.PyMultiDistancePlan([[0], [1]], [[2]], pbc="bad"), ValueError,
     "multi-distance selections must have matching lengths"),
    (lambda a, b: quor_py.PyMultiDistancePlan([[-1]], [[2]]), OverflowError, "can't convert negative int to unsigned"),
    (lambda a, b: quor_py.PyMultiAnglePlan("0", [[1]], [[2]]), TypeError, "argument 'sel_a': "),
    (lambda a, b: quor_py.PyMultiAnglePlan([[0], [1]], [[1]], [[2]], pbc="bad"), ValueError,
     "multi-angle selections must have matching lengths"),
    (lambda a, b: quor_py.PyPairListDistancePlan(np.zeros((2, 2), dtype=np.int32)), TypeError, "argument 'pairs': "),
    (lambda a, b: quor_py.PyPairListDistancePlan([[0, 1]]), TypeError, "argument 'pairs': "),
    (lambda a, b: quor_py.PyPairListDistancePlan(np.zeros((4, 3), dtype=np.int64), pbc="bad"), ValueError,
     r"pair-list distance pairs must have shape \(n_pairs, 2\)"),
    (lambda a, b: quor_py.PyPairListDistancePlan(np.array([[0, -1]])), ValueError,
     "pair-list distance atom indices must be >= 0"),
    (lambda a, b: quor_py.PyMultiDihedralPlan([[a, a, b, b]]), TypeError, "argument 'groups': "),
    (lambda a, b: quor_py.PyMultiDihedralPlan([(a, a, b)]), ValueError,
     "expected tuple of length 4, but got tuple of length 3"),
    (lambda a, b: quor_py.PyDihedralRmsPlan([], "Topology", pbc="bad"), RuntimeError,
     "reference must be 'topology' or 'frame0'"),
    (lambda a, b: quor_py.PyPuckerPlan(a, " amplitude"), RuntimeError, "metric must be 'max_radius' or 'amplitude'"),
    (lambda a, b: quor_py.PyRunningAveragePlan(a, -1), OverflowError, "can't convert negative int to unsigned"),
    (lambda a, b: quor_py.PyCenterTrajectoryPlan(a, "point"), RuntimeError, "point required for mode=point"),
    (lambda a, b: quor_py.PyCenterTrajectoryPlan(a, "middle", mass_weighted=1), TypeError,
     "argument 'mass_weighted': "),
    (lambda a, b: quor_py.PyCenterTrajectoryPlan(a, ""), RuntimeError, "mode must be one of: 'box', 'origin', 'point'"),
    (lambda a, b: quor_py.PyRotatePlan((1, 0, 0)), ValueError, "expected tuple of length 9, but got tuple of length 3"),
    (lambda a, b: quor_py.PyReplicateCellPlan(a, (1, 1, 1), "none"), RuntimeError,
     "replicate_cell requires pbc='orthorhombic'"),
    (lambda a, b: quor_py.PyReplicateCellPlan(a, [1, 1, 1]), TypeError, "argument 'repeats': "),
    (lambda a, b: quor_py.PyXtalSymmPlan(a, (1, 1, 1), "none"), RuntimeError, "xtalsymm requires pbc='orthorhombic'"),
    (lambda a, b: quor_py.PyXtalSymmPlan(a, (1, 1, 1), "bad", [[1] * 10]), RuntimeError,
     r"each symmetry op must have 9 \(3x3\), 12 \(3x4\), or 16 \(4x4\) values"),
    (lambda a, b: quor_py.PyXtalSymmPlan(a, (1, 1, 1), symmetry_ops=[]), RuntimeError,
     "symmetry_ops must contain at least one transform"),
    (lambda a, b: quor_py.PyXtalSymmPlan(a, (1, 1, 1), symmetry_ops=[[1] * 16]), RuntimeError,
     r"4x4 symmetry op must be affine with last row \[0,0,0,1\]"),
    (lambda a, b: quor_py.PyXtalSymmPlan(a, (1, 1, 1), symmetry_ops="1"), TypeError, "argument 'symmetry_ops': "),
    (lambda a, b: quor_py.PyRandomizeIonsPlan(a, seed=-1), OverflowError, "can't convert negative int to unsigned"),
    (lambda a, b: quor_py.PyRandomizeIonsPlan(a, by=None), TypeError, "argument 'by': "),
    (lambda a, b: quor_py.PyAlignPlan(a, "frame0 "), RuntimeError, "reference must be 'topology' or 'frame0'"),
])
def test_constructor_errors(small, make, exc, message):
    _, a, b = small
    with pytest.raises(exc, match="^" + message.replace("(", r"\(").replace(")", r"\)")
                       if exc is TypeError and "()" in message else "^" + message):
        make(a, b)


def test_accepted_argument_forms(small):
    _, a, b = small
    quor_py.PyDistancePlan(sel_a=a, sel_b=b, mass_weighted=np.bool_(False), pbc="orthorhombic")
    quor_py.PyDistanceCenterToPointPlan(a, (0, 1, 2.5))
    quor_py.PyMultiDistancePlan(np.array([[0, 1]]), ((2,),))
    quor_py.PyPairListDistancePlan(np.arange(8, dtype=np.int64).reshape(2, 4).T)  # strided view
    quor_py.PyPuckerPlan(a, "AMPLITUDE")
    quor_py.PyPuckerPlan(a, "Max_Radius")
    quor_py.PyXtalSymmPlan(a, (1, 1, 1), "none", np.eye(4).reshape(1, 16))
    quor_py.PyCenterTrajectoryPlan(a, "POINT", (1, 2, 3))
    plan = quor_py.PyRmsfPlan(a)
    with pytest.raises(AttributeError):
        plan.anything = 1


# ---- runs over frame lists ----------------------------------------------------------------------------

@pytest.mark.parametrize("frames, expect", [
    (None, list(range(10))), ([], []), ([0, 1, 2], [0, 1, 2]), ([5, 2, 5], [5, 2, 5]), ([3, -1], [3, 9]),
    ([-10, 0, -1], [0, 0, 9]), (range(2, 4), [2, 3]), (np.array([4, 1], dtype=np.int64), [4, 1]),
    # A frame the trajectory does not have is refused, naming it and the frame count.
    ([12, -1], "frame index 12 is out of range: the trajectory has 10 frames"),
    ([-11], "frame index -11 is out of range: the trajectory has 10 frames"),
    ([12], "frame index 12 is out of range: the trajectory has 10 frames"),
    (list(range(11)), "frame index 10 is out of range: the trajectory has 10 frames"),
])
@pytest.mark.parametrize("device", ["cpu", "auto"])
def test_frame_lists(frames, expect, device):
    system, traj = ten_frame_case()
    plan = quor_py.PyCenterOfGeometryPlan(system.select_indices([0, 1, 2, 3]))
    if isinstance(expect, str):
        with pytest.raises(RuntimeError, match="^invalid: " + expect + "$"):
            plan.run(traj, system, chunk_frames=3, device=device, frame_indices=frames)
        return
    got = plan.run(traj, system, chunk_frames=3, device=device, frame_indices=frames)
    assert got.dtype == np.float32 and got.shape == (len(expect), 3)
    assert frames_seen(got) == expect


def test_runs_read_from_where_the_reader_stands():
    system, traj = ten_frame_case()
    plan = quor_py.PyCenterOfGeometryPlan(system.select_indices([0, 1, 2, 3]))
    assert frames_seen(plan.run(traj, system)) == list(range(10))
    assert plan.run(traj, system).shape == (0, 3)  # no rewind between runs
    traj.reset()
    assert frames_seen(plan.run(traj, system, frame_indices=[1, 1])) == [1, 1]


def test_negative_indices_count_an_xtc_and_rewind():
    system = quor_py.PySystem.from_file(str(mdanalysis_data("adk_oplsaa.gro")))
    traj = quor_py.PyTrajectory.open_xtc(str(mdanalysis_data("adk_oplsaa.xtc")), system)
    sel = system.select("name CA")
    plan = quor_py.PyCenterOfGeometryPlan(sel)
    whole = plan.run(traj, system, chunk_frames=0)
    traj.reset()
    np.testing.assert_array_equal(plan.run(traj, system, frame_indices=[-1, 0]), whole[[9, 0]])
    traj.reset()
    traj.read_chunk(max_frames=4)
    # the count covers the six frames left, and the indices count from where the reader stands too:
    # -1 is the file's last frame, 0 the fifth (the run warns that they count from there)
    with pytest.warns(RuntimeWarning, match="4 frames were read before this run"):
        np.testing.assert_array_equal(plan.run(traj, system, frame_indices=[-1, 0]), whole[[9, 4]])


ACCEPTED_DEVICES = r"; accepted: 'auto', 'cpu', 'cuda' or 'cuda:N'$"


def test_run_argument_and_device_errors():
    system, traj = ten_frame_case()
    plan = quor_py.PyCenterOfGeometryPlan(system.select_indices([0]))
    cases = [
        (dict(frame_indices="12"), TypeError, "^argument 'frame_indices': "),
        (dict(frame_indices=[1.0]), TypeError, "^argument 'frame_indices': "),
        (dict(chunk_frames=-1), OverflowError, "can't convert negative int to unsigned"),
        (dict(device=None), TypeError, "^argument 'device': "),
        (dict(device="gpu"), RuntimeError, r"^unsupported: unknown device spec 'gpu'" + ACCEPTED_DEVICES),
        (dict(device=" gpu ", frame_indices=[-1]), RuntimeError,
         r"^unsupported: unknown device spec 'gpu'" + ACCEPTED_DEVICES),
        (dict(device="cudax"), RuntimeError, r"^parse error: invalid cuda device spec 'cudax'$"),
    ]
    for kwargs, exc, message in cases:
        with pytest.raises(exc, match=message):
            plan.run(traj, system, **kwargs)
    with pytest.raises(TypeError, match="^argument 'traj': 'str' object cannot be converted to 'PyTrajectory'$"):
        plan.run("traj", system)
    with pytest.raises(TypeError, match=r"^PyPairwiseDistancePlan.run\(\) got an unexpected keyword argument "
                                        r"'frame_indices'$"):
        quor_py.PyPairwiseDistancePlan(system.select_indices([0]), system.select_indices([1])).run(
            traj, system, frame_indices=[0])
    other = quor_py.PySystem.from_arrays({"name": ["C"] * 5})
    traj.reset()
    with pytest.raises(RuntimeError, match=r"^mismatch: trajectory atom count does not match system "
                                           r"\(trajectory \d+ atoms, system 5 atoms\)$"):
        plan.run(traj, other)
    traj.reset()
    assert plan.run(traj, system).shape == (10, 3)  # a failed run leaves the object usable


def test_engine_errors_and_empty_inputs():
    system, traj = ten_frame_case()
    a, b = system.select_indices([0, 1]), system.select_indices([2])
    nobox = quor_py.PyTrajectory.from_numpy(np.zeros((2, 4, 3), dtype=np.float32))
    with pytest.raises(RuntimeError, match="^mismatch: orthorhombic box required for PBC$"):
        quor_py.PyDistancePlan(a, b, pbc="orthorhombic").run(nobox, system)
    # Atoms past the trajectory are refused before the plan starts, with the reader's selection error.
    with pytest.raises(RuntimeError, match="^mismatch: selection index 4 out of bounds for trajectory with 4 atoms$"):
        quor_py.PyMultiDistancePlan([[0]], [[4]]).run(traj, system)
    traj.reset()
    # No groups or pairs at all name no atom: refused by name, as an empty selection is.
    for make, name in [(lambda: quor_py.PyMultiDistancePlan([], []), "sel_a"),
                       (lambda: quor_py.PyPairListDistancePlan(np.zeros((0, 2), dtype=np.int64)), "pairs")]:
        with pytest.raises(RuntimeError, match=f"^mismatch: empty selection: {name} holds no atom index$"):
            make()
    traj.reset()
    assert quor_py.PyLowestCurvePlan(a, b).run(traj, system, frame_indices=[]).tolist() == [0.0]
    traj.reset()
    assert quor_py.PyDistanceCenterToReferencePlan(a).run(traj, system)[0] == 0.0
    traj.reset()
    with pytest.raises(RuntimeError, match="^mismatch: no topology reference coords: the system holds no coordinates"):
        quor_py.PyDistanceCenterToReferencePlan(a, "topology").run(traj, system)
    traj.reset()
    # The ten frames' atoms lie on a line, which is no ring to number a phase along.
    with pytest.raises(RuntimeError, match="^invalid: pucker phase needs the atoms of one ring: the 4 selected atoms"):
        quor_py.PyPuckerPlan(system.select_indices([0, 1, 2, 3]), return_phase=True).run(traj, system)
    square = np.array([[0, 0, 0], [1.5, 0, 0.2], [1.5, 1.5, 0], [0, 1.5, 0.2]], dtype=np.float32)
    ring = quor_py.PyTrajectory.from_numpy(square[None] + np.arange(10, dtype=np.float32)[:, None, None])
    values, phases = quor_py.PyPuckerPlan(system.select_indices([0, 1, 2, 3]), return_phase=True).run(ring, system)
    assert values.shape == phases.shape == (10,) and values.dtype == phases.dtype == np.float32
    assert np.all((phases >= 0) & (phases < 360))
    # The amplitude is the same with the phase as without it.
    ring.reset()
    alone = quor_py.PyPuckerPlan(system.select_indices([0, 1, 2, 3]), metric="amplitude").run(ring, system)
    ring.reset()
    both, _ = quor_py.PyPuckerPlan(system.select_indices([0, 1, 2, 3]), metric="amplitude",
                                   return_phase=True).run(ring, system)
    assert alone.max() > 0.05
    np.testing.assert_array_equal(both, alone)
    # trajectory results: no box without boxes, empty arrays without frames
    nobox.reset()  # the failed run above read its frames
    out = quor_py.PyStripTrajectoryPlan(a).run(nobox, system, frame_indices=[1])
    assert out["coords"].shape == (1, 2, 3) and out["box"] is None and out["box_matrix"] is None
    traj.reset()
    out = quor_py.PyStripTrajectoryPlan(a).run(traj, system, frame_indices=[])
    assert list(out) == ["coords", "box", "box_matrix", "time_ps"]
    assert out["coords"].shape == (0, 2, 3) and out["box"] is None and out["time_ps"].shape == (0,)


# ---- results against the peers ------------------------------------------------------------------------

mda = pytest.importorskip("MDAnalysis")
warnings.filterwarnings("ignore", category=DeprecationWarning)
warnings.filterwarnings("ignore", category=UserWarning)


def system_from_universe(u):
    """The atoms of a universe, with its first frame as the reference coordinates."""
    u.trajectory[0]
    return quor_py.PySystem.from_arrays({"name": list(u.atoms.names), "mass": [float(m) for m in u.atoms.masses],
                                         "resid": [int(r) for r in u.atoms.resids],
                                         "resname": list(u.atoms.resnames)}, u.atoms.positions.astype(np.float64))


@pytest.fixture(scope="module")
def adk():
    """Adenylate kinase in vacuum, CHARMM PSF and DCD (98 frames, no box)."""
    u = mda.Universe(str(mdanalysis_data("adk.psf")), str(mdanalysis_data("adk_dims.dcd")))
    return u, system_from_universe(u), str(mdanalysis_data("adk_dims.dcd"))


def adk_traj(adk):
    return quor_py.open_trajectory_auto(adk[2], adk[1])


@pytest.fixture(scope="module")
def cobrotoxin():
    """Cobrotoxin in water, PDB and TRR from GROMACS (3 frames, cubic box)."""
    u = mda.Universe(str(mdanalysis_data("cobrotoxin.pdb")), str(mdanalysis_data("cobrotoxin.trr")))
    return u, quor_py.PySystem.from_file(str(mdanalysis_data("cobrotoxin.pdb"))), str(mdanalysis_data("cobrotoxin.trr"))


def per_frame(u, fn, frames=None):
    return np.array([fn() for _ in (u.trajectory if frames is None else u.trajectory[frames])])


def test_distances_angles_dihedrals_match_mdanalysis(adk):
    u, system, dcd = adk
    core, lid = u.select_atoms("resid 1-29"), u.select_atoms("resid 122-159")
    sa, sb = system.select_indices(core.indices.tolist()), system.select_indices(lid.indices.tolist())
    frames = [97, 3, 3, -98, 50]
    for mw, centre in ((True, "center_of_mass"), (False, "center_of_geometry")):
        traj = quor_py.open_trajectory_auto(dcd, system)
        got = quor_py.PyDistancePlan(sa, sb, mass_weighted=mw).run(traj, system, frame_indices=frames)
        want = per_frame(u, lambda: np.linalg.norm(getattr(lid, centre)() - getattr(core, centre)()),
                         [97, 3, 3, 0, 50])
        np.testing.assert_allclose(got, want, rtol=1e-5)

    ca = u.select_atoms("name CA")[:6]
    s = [system.select_indices([int(i)]) for i in ca.indices]
    traj = quor_py.open_trajectory_auto(dcd, system)
    angles = quor_py.PyAnglePlan(s[0], s[1], s[2]).run(traj, system, device="cpu")
    traj.reset()
    dihedrals = quor_py.PyMultiDihedralPlan([(s[0], s[1], s[2], s[3]), (s[2], s[3], s[4], s[5])]).run(traj, system)
    from MDAnalysis.lib.distances import calc_angles, calc_dihedrals
    want_angles = per_frame(u, lambda: np.degrees(calc_angles(*(ca.positions[i] for i in range(3)))))
    want_dihedrals = per_frame(u, lambda: np.degrees([calc_dihedrals(*(ca.positions[i] for i in range(4))),
                                                      calc_dihedrals(*(ca.positions[i] for i in range(2, 6)))]))
    np.testing.assert_allclose(angles, want_angles, atol=2e-3)
    np.testing.assert_allclose(dihedrals, want_dihedrals, atol=5e-3)


def test_dihedrals_and_drid_match_mdtraj(adk):
    md = pytest.importorskip("mdtraj")
    u, system, dcd = adk
    t = md.load_dcd(dcd, top=md.load_psf(str(mdanalysis_data("adk.psf"))))
    ca = u.select_atoms("name CA").indices
    quads = [ca[i:i + 4] for i in range(0, 40, 4)]
    groups = [tuple(system.select_indices([int(i)]) for i in q) for q in quads]
    got = quor_py.PyMultiDihedralPlan(groups).run(adk_traj(adk), system, frame_indices=[-1, 0])
    np.testing.assert_allclose(got, np.degrees(md.compute_dihedrals(t, quads))[[97, 0]], atol=5e-3)
    # The System carries no bonds here, and MDTraj leaves out only the centroid itself.
    got = quor_py.PyDridPlan(system.select_indices(ca[:60].tolist())).run(adk_traj(adk), system, chunk_frames=25)
    np.testing.assert_allclose(got, md.compute_drid(t, atom_indices=ca[:60]) / 10.0, rtol=1e-4, atol=1e-5)


def test_superposition_matches_mdanalysis_align(adk):
    from MDAnalysis.analysis import align
    u, system, dcd = adk
    ca = u.select_atoms("name CA")
    sel = system.select_indices(ca.indices.tolist())
    ref = mda.Universe(str(mdanalysis_data("adk.psf")), dcd)
    mobile = mda.Universe(str(mdanalysis_data("adk.psf")), dcd, in_memory=True)
    align.AlignTraj(mobile, ref, select="name CA", weights="mass", in_memory=True).run()
    want = mobile.trajectory.coordinate_array
    out = quor_py.PySuperposeTrajectoryPlan(sel, mass=True).run(adk_traj(adk), system, frame_indices=[40, 3])
    np.testing.assert_allclose(out["coords"], want[[40, 3]], atol=2e-3)
    rec = quor_py.PyAlignPlan(sel, mass=True).run(adk_traj(adk), system)
    assert rec.shape == (98, 12)
    u.trajectory[40]
    np.testing.assert_allclose(u.atoms.positions @ rec[40, :9].reshape(3, 3).T + rec[40, 9:], want[40], atol=2e-3)
    # the first listed frame is the reference of a "frame0" run
    out = quor_py.PySuperposeTrajectoryPlan(sel, "frame0").run(adk_traj(adk), system, frame_indices=[5, 2, 5])
    np.testing.assert_allclose(out["coords"][2], out["coords"][0], atol=1e-4)
    u.trajectory[5]
    np.testing.assert_allclose(out["coords"][0], u.atoms.positions, atol=2e-3)


def test_principal_axes_match_mdanalysis(adk):
    u, system, dcd = adk
    ca = u.select_atoms("name CA")
    axes, moments = quor_py.PyPrincipalAxesPlan(system.select_indices(ca.indices.tolist())).run(adk_traj(adk), system)
    assert axes.shape == (98, 9) and moments.shape == (98, 3)
    for k, _ in enumerate(u.trajectory[::20]):
        want_moments, want_axes = np.linalg.eigh(ca.moment_of_inertia())
        np.testing.assert_allclose(moments[20 * k], want_moments, rtol=1e-4)
        mine = axes[20 * k].reshape(3, 3).T  # rows: axes in ascending moment order
        np.testing.assert_allclose(np.abs(np.sum(mine * want_axes.T, axis=1)), 1.0, atol=1e-4)


def test_native_contacts_and_per_residue_rmsd_match_mdanalysis(adk):
    from MDAnalysis.analysis import align, contacts
    u, system, dcd = adk
    a, b = u.select_atoms("name CA and resid 1-60"), u.select_atoms("name CA and resid 61-214")
    # The peer takes its reference pairs from the frame the shared universe is at: the first.
    u.trajectory[0]
    want = contacts.Contacts(u, select=(a, b), refgroup=(a, b), method="radius_cut", radius=8.0).run()
    sa, sb = system.select_indices(a.indices.tolist()), system.select_indices(b.indices.tolist())
    for reference in ("frame0", "topology"):
        got = quor_py.PyNativeContactsPlan(sa, sb, reference, 8.0).run(adk_traj(adk), system, chunk_frames=20)
        np.testing.assert_allclose(got, want.results.timeseries[:, 1], atol=1e-6)

    bb = u.select_atoms("backbone and resid 1-40")
    u.trajectory[0]
    ref = bb.positions.copy()
    resids, got = quor_py.PyRmsdPerResPlan(system.select_indices(bb.indices.tolist())).run(adk_traj(adk), system)
    assert resids.dtype == np.int32 and resids.tolist() == list(range(1, 41)) and got.shape == (98, 40)
    mobile = mda.Universe(str(mdanalysis_data("adk.psf")), dcd, in_memory=True)
    align.AlignTraj(mobile, u, select="backbone and resid 1-40", in_memory=True).run()
    sq = ((mobile.trajectory.coordinate_array[:, bb.indices] - ref) ** 2).sum(axis=2)
    want = np.stack([np.sqrt(sq[:, bb.resids == r].mean(axis=1)) for r in range(1, 41)], axis=1)
    np.testing.assert_allclose(got, want, atol=2e-3)


@pytest.mark.parametrize("cutoff", [4.5, 11.0, 22.0])
def test_native_contacts_reference_pairs_in_a_periodic_box_are_those_of_every_pair(cutoff):
    # The waters of GROMACS's cobrotoxin box (cubic, about 48 Å), with and without images: the
    # reference pairs found through cells are the pairs within the cut-off over every pair, so the
    # fraction per frame is numpy's; at 22 Å a periodic axis holds two cells only.
    pdb, trr = str(mdanalysis_data("cobrotoxin.pdb")), str(mdanalysis_data("cobrotoxin.trr"))
    u = mda.Universe(pdb, trr)
    water = u.select_atoms("name OW")[:400]
    system = quor_py.PySystem.from_file(pdb)
    frames = [(water.positions.astype(np.float64), ts.dimensions[:3].astype(np.float64)) for ts in u.trajectory]

    def within(x, box):
        d = x[:, None, :] - x[None, :, :]
        if box is not None:
            d -= box * np.round(d / box)
        r = np.sqrt((d ** 2).sum(-1))
        return np.triu(r <= cutoff, 1)

    for pbc in ("orthorhombic", "none"):
        box = (lambda b: b) if pbc == "orthorhombic" else (lambda b: None)
        native = within(frames[0][0], box(frames[0][1]))
        want = [(within(x, box(b)) & native).sum() / native.sum() for x, b in frames]
        got = quor_py.PyNativeContactsPlan(system.select_indices(water.indices.tolist()), cutoff=cutoff, pbc=pbc).run(
            quor_py.open_trajectory_auto(trr, system), system)
        np.testing.assert_allclose(got, want, rtol=1e-6, err_msg=pbc)


def test_centring_and_transforms_match_mdanalysis_transformations(cobrotoxin):
    from MDAnalysis import transformations as trans
    u, system, trr = cobrotoxin
    protein = system.select_indices(u.select_atoms("protein").indices.tolist())
    out = quor_py.PyCenterTrajectoryOutputPlan(protein, mass_weighted=True).run(
        quor_py.open_trajectory_auto(trr, system), system, frame_indices=[2, 0])
    moved = mda.Universe(str(mdanalysis_data("cobrotoxin.pdb")), trr)
    moved.trajectory.add_transformations(trans.center_in_box(moved.select_atoms("protein"), center="mass"))
    for k, f in enumerate([2, 0]):
        moved.trajectory[f]
        np.testing.assert_allclose(out["coords"][k], moved.atoms.positions, atol=2e-3)
    flat = quor_py.PyCenterTrajectoryPlan(protein, "BOX", None, True).run(
        quor_py.open_trajectory_auto(trr, system), system, frame_indices=[2, 0])
    np.testing.assert_array_equal(flat, out["coords"].ravel())

    rot = (0.0, -1.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0)
    out = quor_py.PyTransformTrajectoryPlan(rot, (1, 2, 3)).run(quor_py.open_trajectory_auto(trr, system), system)
    rotated = mda.Universe(str(mdanalysis_data("cobrotoxin.pdb")), trr)
    rotated.trajectory.add_transformations(trans.rotate.rotateby(90, [0, 0, 1], point=[0, 0, 0]),
                                           trans.translate([1, 2, 3]))
    for k, _ in enumerate(rotated.trajectory):
        np.testing.assert_allclose(out["coords"][k], rotated.atoms.positions, atol=2e-3)


def test_fluctuations_and_average_structures_match_mdanalysis(adk):
    from MDAnalysis.analysis.rms import RMSF
    u, system, dcd = adk
    ca = u.select_atoms("name CA")
    sel = system.select_indices(ca.indices.tolist())
    traj = quor_py.open_trajectory_auto(dcd, system)
    rmsf = quor_py.PyRmsfPlan(sel).run(traj, system)
    np.testing.assert_allclose(rmsf, RMSF(ca).run().results.rmsf, atol=2e-3)
    traj.reset()
    mean = quor_py.PyMeanStructurePlan(sel).run(traj, system)
    np.testing.assert_allclose(mean.reshape(-1, 3), per_frame(u, lambda: ca.positions.copy()).mean(axis=0), atol=2e-3)


def test_imaging_matches_mdanalysis_wrap_and_round_trips_through_our_writer(cobrotoxin, tmp_path):
    u, system, trr = cobrotoxin
    traj = quor_py.open_trajectory_auto(trr, system)
    out = quor_py.PyImageTrajectoryPlan(system.select("all")).run(traj, system, frame_indices=[2, 0])
    want = []
    for ts in u.trajectory[[2, 0]]:
        want.append(u.atoms.wrap(inplace=False))
    np.testing.assert_allclose(out["coords"], np.array(want), atol=2e-3)
    np.testing.assert_allclose(out["box"], np.array([u.trajectory[i].dimensions[:3].copy() for i in (2, 0)]),
                               rtol=1e-6)
    assert out["time_ps"].shape == (2,)
    path = tmp_path / "imaged.xtc"
    w = quor_py.PyTrajectoryWriter.open(str(path), "xtc", u.atoms.n_atoms)
    for f in range(2):
        w.write_frame(out["coords"][f], box_lengths=out["box"][f], time_ps=float(out["time_ps"][f]))
    del w
    back = mda.Universe(str(mdanalysis_data("cobrotoxin.pdb")), str(path))
    for f, ts in enumerate(back.trajectory):
        np.testing.assert_allclose(back.atoms.positions, out["coords"][f], atol=5.1e-3)  # XTC keeps 0.01 Å


def test_neighbours_match_mdanalysis(cobrotoxin):
    from MDAnalysis.lib.distances import distance_array
    u, system, trr = cobrotoxin
    protein, water = u.select_atoms("protein"), u.select_atoms("resname SOL and name OW")
    target, probe = system.select_indices(protein.indices.tolist()), system.select_indices(water.indices.tolist())
    traj = quor_py.open_trajectory_auto(trr, system)
    got = quor_py.PySearchNeighborListPlan(target, probe, 3.5, "orthorhombic").run(traj, system)
    assert got["frames"] == 3 and got["offsets"].dtype == np.uint64 and got["indices"].dtype == np.uint32
    for f, ts in enumerate(u.trajectory):
        d = distance_array(protein.positions, water.positions, box=u.dimensions).min(axis=0)
        want = water.indices[d <= 3.5]
        found = got["indices"][got["offsets"][f]:got["offsets"][f + 1]]
        near = np.abs(d - 3.5) < 1e-3  # tolerate atoms right at the cutoff
        assert set(found.tolist()) ^ set(want.tolist()) <= set(water.indices[near].tolist())
    traj.reset()
    mind = quor_py.PyMindistPlan(target, probe, "orthorhombic").run(traj, system)
    np.testing.assert_allclose(mind, per_frame(u, lambda: distance_array(protein.positions, water.positions,
                                                                         box=u.dimensions).min()), atol=2e-3)


def neighbours_by_every_pair(x, target, probe, cutoff, lengths=None):
    """The probe positions within `cutoff` of any target, each pair measured as the search measures
    it: the float32 difference, then in float64 the per-axis image (halves away from zero) on the
    axes of positive length, compared as sqrt(dz^2 + (dx^2 + dy^2)) <= cutoff."""
    x = np.asarray(x, np.float32)
    t = x[np.asarray(target, np.int64)]
    keep = []
    for start in range(0, len(probe), 1024):
        p = x[np.asarray(probe[start:start + 1024], np.int64)]
        d = (t[None, :, :] - p[:, None, :]).astype(np.float64)
        if lengths is not None:
            for k, length in enumerate(lengths):
                if length > 0:
                    q = d[..., k] / length
                    d[..., k] -= np.sign(q) * np.floor(np.abs(q) + 0.5) * length
        with np.errstate(invalid="ignore"):
            keep.append((np.sqrt(d[..., 2] ** 2 + (d[..., 0] ** 2 + d[..., 1] ** 2)) <= cutoff).any(axis=1))
    return np.nonzero(np.concatenate(keep))[0] if keep else np.array([], np.int64)


def neighbour_lists(target, probe, cutoff, pbc, frames, boxes=None):
    """The list plan's atoms per frame, and the counts plan's counts, on in-memory frames."""
    system = quor_py.PySystem.from_arrays({"name": ["X"] * frames.shape[1]})
    t, p = system.select_indices(list(target)), system.select_indices(list(probe))
    traj = lambda: quor_py.PyTrajectory.from_numpy(frames, boxes)
    out = quor_py.PySearchNeighborListPlan(t, p, cutoff, pbc).run(traj(), system, device="cpu")
    counts = quor_py.PySearchNeighborsPlan(t, p, cutoff, pbc).run(traj(), system, device="cpu")
    lists = [out["indices"][out["offsets"][f]:out["offsets"][f + 1]].tolist() for f in range(len(frames))]
    assert [int(c) for c in counts] == [len(found) for found in lists]
    return lists


# Real systems from several writers (GROMACS, AMBER, LAMMPS, CHARMM), with and without their
# orthorhombic boxes: the search's atoms are MDAnalysis's `around` selection, and exactly those
# that every pair measured by the search's own formula gives.
AROUND_CASES = [
    pytest.param("cobrotoxin.pdb", "cobrotoxin.trr", "protein", 3.5, True, id="gromacs-trr-box"),
    pytest.param("cobrotoxin.pdb", "cobrotoxin.trr", "resid 1-20", 6.0, False, id="gromacs-trr-open"),
    pytest.param("PRMncdf", "NCDF", "resid 1-40", 4.0, True, id="amber-netcdf-box"),
    pytest.param("LAMMPSdata", None, "index 0:299", 3.0, True, id="lammps-data-box"),
    pytest.param("adk.psf", "adk_dims.dcd", "resid 1-20", 5.0, False, id="charmm-dcd-vacuum"),
]


@pytest.mark.parametrize("top, trj, target_text, cutoff, periodic", AROUND_CASES)
def test_neighbour_sets_equal_mdanalysis_around_and_every_pair(top, trj, target_text, cutoff, periodic):
    from MDAnalysis.lib.distances import distance_array
    from MDAnalysisTests import datafiles
    files = [str(getattr(datafiles, f)) if hasattr(datafiles, f) else str(mdanalysis_data(f)) for f in (top, trj) if f]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(*files)
    target = u.select_atoms(target_text)
    probe = u.atoms - target
    frames = np.array([ts.positions.copy() for ts in u.trajectory[:4]], np.float32)
    boxes = np.array([ts.dimensions[:3].copy() for ts in u.trajectory[:4]], np.float32) if periodic else None
    got = neighbour_lists(target.indices, probe.indices, cutoff, "orthorhombic" if periodic else "none", frames, boxes)
    found_any = 0
    for f, ts in enumerate(u.trajectory[:4]):
        lengths = ts.dimensions[:3].astype(np.float64) if periodic else None
        exact = probe.indices[neighbours_by_every_pair(frames[f], target.indices, probe.indices, cutoff, lengths)]
        assert got[f] == exact.tolist(), (f, len(got[f]), len(exact))
        around = u.select_atoms(f"around {cutoff} group target", target=target, periodic=periodic).indices
        differ = set(got[f]) ^ set(around.tolist())
        if differ:  # only atoms whose distance rounds to the cut-off either way
            d = distance_array(target.positions, u.atoms[sorted(differ)].positions,
                               box=ts.dimensions if periodic else None).min(axis=0)
            assert np.all(np.abs(d - cutoff) < 1e-4), (f, sorted(differ), d)
        found_any += len(exact)
    assert found_any > 0


def test_neighbour_search_edges_equal_every_pair():
    # Cases the cell list must carry or hand back to the all-pairs walk, each equal to every pair
    # measured: coordinates unwrapped by many boxes, an axis left open by a zero length, a cut-off
    # above a third of the box, a cut-off of zero with coincident atoms, NaN coordinates, and a
    # probe list with repeats out of order (kept as given).
    rng = np.random.default_rng(11)
    n = 3000
    base = rng.uniform(0.0, 30.0, (2, n, 3)).astype(np.float32)
    shifted = base + (rng.integers(-40, 40, (2, n, 3)) * 30.0).astype(np.float32)
    nan = base.copy()
    nan[:, ::97] = np.nan
    twin = base.copy()
    twin[:, 1] = twin[:, 0]
    twin[:, n - 1] = twin[:, 0]
    cube = np.full((2, 3), 30.0, np.float32)
    open_z = np.array([[30.0, 30.0, 0.0]] * 2, np.float32)
    target, probe = list(range(300)), list(range(300, n))
    shuffled = [int(i) for i in rng.permutation(probe)[:1500]] + probe[:200]
    cases = [
        ("open", base, None, target, probe, 2.5),
        ("unwrapped", shifted, cube, target, probe, 2.5),
        ("open z", base, open_z, target, probe, 2.5),
        ("cut-off above a third of the box", base, cube, target[:40], probe, 11.0),
        ("zero cut-off", twin, cube, [0, 10, 20], list(range(1, n)), 0.0),
        ("nan", nan, cube, target, probe, 2.5),
        ("repeats", base, cube, target, shuffled, 3.0),
    ]
    for name, frames, boxes, t, p, cutoff in cases:
        got = neighbour_lists(t, p, cutoff, "none" if boxes is None else "orthorhombic", frames, boxes)
        for f in range(len(frames)):
            lengths = None if boxes is None else boxes[f].astype(np.float64)
            want = np.asarray(p)[neighbours_by_every_pair(frames[f], t, p, cutoff, lengths)].tolist()
            assert got[f] == want, (name, f, len(got[f]), len(want))
        assert any(got), name
    # Images taken across the box: atoms at the two ends of the x axis are neighbours, without images not.
    two = np.array([[[0.5, 5.0, 5.0], [29.5, 5.0, 5.0]] + [[15.0, 15.0, 15.0]] * 70], np.float32)
    assert neighbour_lists([0], list(range(1, 72)), 1.5, "orthorhombic", two, cube[:1])[0] == [1]
    assert neighbour_lists([0], list(range(1, 72)), 1.5, "none", two)[0] == []


# ---- array functions ----------------------------------------------------------------------------------

def test_array_functions():
    coords = np.array([[0.0, 0, 0], [3, 0, 0], [0, 4, 0]])
    np.testing.assert_allclose(quor_py.pair_distances_array(coords), [3, 4, 5])
    np.testing.assert_allclose(quor_py.pair_distances_array(coords, "orthorhombic", np.array([5.0, 5, 5])),
                               [2, 1, np.sqrt(5)])
    with pytest.raises(ValueError, match="^pbc='orthorhombic' requires box lengths$"):
        quor_py.pair_distances_array(coords, "orthorhombic")
    with pytest.raises(TypeError, match="^argument 'coords': "):
        quor_py.pair_distances_array(coords.astype(np.float32))
    v = quor_py.apply_orthorhombic_pbc_vectors(np.array([[6.0, -6, 2.5]]), np.array([[10.0, 10, 0]]))
    np.testing.assert_allclose(v, [[-4, 4, 2.5]])
    agg = quor_py.fluct_aggregate_array(np.array([1, 2, 3], np.float32), np.array([5, 6, 7]), np.array([2, 1, 2]),
                                        "byres")
    np.testing.assert_allclose(agg, [[2, 2], [1, 2]])
    with pytest.raises(ValueError, match="^mode must be byatom, byres, or bymask$"):
        quor_py.fluct_aggregate_array(np.zeros(1, np.float32), np.zeros(1, np.int64), mode="ByAtom")
    curve = quor_py.lowestcurve_array(np.array([[0.0, 0.5, 1.0, 1.5, 2.0], [3, 1, 2, 5, 9]]), 1, 1.0)
    np.testing.assert_allclose(curve, [[0, 1], [1, 2]])
    gathered = quor_py.closest_gather_array(np.arange(12, dtype=np.float32).reshape(1, 4, 3),
                                            np.array([[3, 0]]))
    np.testing.assert_array_equal(gathered, [[[9, 10, 11], [0, 1, 2]]])
    with pytest.raises(ValueError, match="^keep_idx contains out-of-range atom index$"):
        quor_py.closest_gather_array(np.zeros((1, 2, 3), np.float32), np.array([[2]]))


def every_class(system):
    """One instance of every plan class on cobrotoxin, and whether its rows are per frame."""
    ca = system.select("name CA")
    a, b, c, d = (system.select_indices([i]) for i in ca.indices[:4])
    ow = system.select_indices(system.select("name OW").indices[:300])
    ions = system.select("resname NA")
    rot = (0.0, -1.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0)
    per_frame = {
        "PyDistancePlan": quor_py.PyDistancePlan(a, b), "PyDistanceVectorPlan": quor_py.PyDistanceVectorPlan(a, b),
        "PyMultiDistancePlan": quor_py.PyMultiDistancePlan([[0, 1], [2]], [[3], [4, 5]], pbc="orthorhombic"),
        "PyDistanceCenterToPointPlan": quor_py.PyDistanceCenterToPointPlan(ca, (1, 2, 3)),
        "PyDistanceCenterToReferencePlan": quor_py.PyDistanceCenterToReferencePlan(ca, "topology"),
        "PyPairListDistancePlan": quor_py.PyPairListDistancePlan(np.array([[0, 5], [7, 3]])),
        "PyAnglePlan": quor_py.PyAnglePlan(a, b, c), "PyMultiAnglePlan": quor_py.PyMultiAnglePlan([[0]], [[1]], [[2]]),
        "PyDihedralPlan": quor_py.PyDihedralPlan(a, b, c, d, range360=True),
        "PyMultiDihedralPlan": quor_py.PyMultiDihedralPlan([(a, b, c, d)]),
        "PyDihedralRmsPlan": quor_py.PyDihedralRmsPlan([(a, b, c, d)]), "PyPuckerPlan": quor_py.PyPuckerPlan(ca),
        "PyRotateDihedralPlan": quor_py.PyRotateDihedralPlan(a, b, c, d, ca, 10.0),
        "PyRotateDihedralTrajectoryPlan": quor_py.PyRotateDihedralTrajectoryPlan(a, b, c, d, ca, 10.0),
        "PySetDihedralPlan": quor_py.PySetDihedralPlan(a, b, c, d, ca, 60.0),
        "PySetDihedralTrajectoryPlan": quor_py.PySetDihedralTrajectoryPlan(a, b, c, d, ca, 60.0),
        "PyCheckChiralityPlan": quor_py.PyCheckChiralityPlan([(a, b, c, d)]),
        "PyMindistPlan": quor_py.PyMindistPlan(ca, ow), "PyHausdorffPlan": quor_py.PyHausdorffPlan(ca, ow),
        "PyCheckStructurePlan": quor_py.PyCheckStructurePlan(ca), "PyDridPlan": quor_py.PyDridPlan(ca),
        "PyFixImageBondsPlan": quor_py.PyFixImageBondsPlan(ca),
        "PyFixImageBondsTrajectoryPlan": quor_py.PyFixImageBondsTrajectoryPlan(ca),
        "PyClosestAtomPlan": quor_py.PyClosestAtomPlan(ow, (10, 60, 20), "orthorhombic"),
        "PySearchNeighborsPlan": quor_py.PySearchNeighborsPlan(ca, ow, 6.0),
        "PyWatershellPlan": quor_py.PyWatershellPlan(ca, ow, 6.0, "orthorhombic"),
        "PyClosestPlan": quor_py.PyClosestPlan(ca, ow, 5), "PyClosestCoordsPlan": quor_py.PyClosestCoordsPlan(ca, ow, 5),
        "PyCenterTrajectoryPlan": quor_py.PyCenterTrajectoryPlan(ca),
        "PyCenterTrajectoryOutputPlan": quor_py.PyCenterTrajectoryOutputPlan(ca, "origin"),
        "PyTranslatePlan": quor_py.PyTranslatePlan((1, 2, 3)), "PyTransformPlan": quor_py.PyTransformPlan(rot, (1, 0, 0)),
        "PyTransformTrajectoryPlan": quor_py.PyTransformTrajectoryPlan(rot, (0, 0, 1)),
        "PyRotatePlan": quor_py.PyRotatePlan(rot), "PyScalePlan": quor_py.PyScalePlan(2),
        "PyImageTrajectoryPlan": quor_py.PyImageTrajectoryPlan(ow),
        "PyAutoImageTrajectoryPlan": quor_py.PyAutoImageTrajectoryPlan(ow),
        "PyXtalSymmPlan": quor_py.PyXtalSymmPlan(ca, (2, 1, 1)),
        "PyStripTrajectoryPlan": quor_py.PyStripTrajectoryPlan(ca),
        "PyCenterOfMassPlan": quor_py.PyCenterOfMassPlan(ca), "PyCenterOfGeometryPlan": quor_py.PyCenterOfGeometryPlan(ca),
        "PySuperposeTrajectoryPlan": quor_py.PySuperposeTrajectoryPlan(ca),
        "PySearchNeighborListPlan": quor_py.PySearchNeighborListPlan(ca, ow, 6.0),
        "PyVectorPlan": quor_py.PyVectorPlan(a, b, pbc="orthorhombic"),
        "PyMultiVectorPlan": quor_py.PyMultiVectorPlan([([0, 1], [], True, "", True), ([2], [3, 4], False, "none", False)]),
        "PyProjectionPlan": quor_py.PyProjectionPlan(a, [1.0, 0.0, 0.0, 0.0, 0.0, 1.0], 2, 3, mean=[0.0, 0.0, 0.0]),
    }
    whole_run = {
        "PyRmsfPlan": quor_py.PyRmsfPlan(ca), "PyBfactorsPlan": quor_py.PyBfactorsPlan(ca),
        "PyAtomicFluctPlan": quor_py.PyAtomicFluctPlan(ca), "PyAtomicAdpPlan": quor_py.PyAtomicAdpPlan(ca),
        "PyLowestCurvePlan": quor_py.PyLowestCurvePlan(a, b),
        "PyRunningAveragePlan": quor_py.PyRunningAveragePlan(ca, 2),
        "PyRunningAverageTrajectoryPlan": quor_py.PyRunningAverageTrajectoryPlan(ca, 2),
        "PyMeanStructurePlan": quor_py.PyMeanStructurePlan(ca), "PyAverageFramePlan": quor_py.PyAverageFramePlan(ca),
        "PyMakeStructurePlan": quor_py.PyMakeStructurePlan(ca),
        "PyNativeContactsPlan": quor_py.PyNativeContactsPlan(ca, cutoff=8.0),
        "PyRandomizeIonsPlan": quor_py.PyRandomizeIonsPlan(ions, seed=7),
        "PyRandomizeIonsTrajectoryPlan": quor_py.PyRandomizeIonsTrajectoryPlan(ions, seed=7, overlap=3.0),
        "PyGetVelocityPlan": quor_py.PyGetVelocityPlan(ca), "PySetVelocityPlan": quor_py.PySetVelocityPlan(ca),
    }
    plain = {
        "PyRmsdPerResPlan": quor_py.PyRmsdPerResPlan(ca), "PyPairwiseDistancePlan": quor_py.PyPairwiseDistancePlan(a, ca),
        "PyAtomMapPlan": quor_py.PyAtomMapPlan(ca, ow), "PyPermuteDihedralsPlan": quor_py.PyPermuteDihedralsPlan([(a, b, c, d)]),
        "PyAlignPlan": quor_py.PyAlignPlan(ca), "PyImagePlan": quor_py.PyImagePlan(ow), "PyStripPlan": quor_py.PyStripPlan(ca),
        "PyVolumePlan": quor_py.PyVolumePlan(), "PyAutoImagePlan": quor_py.PyAutoImagePlan(ow),
        "PyPrincipalAxesPlan": quor_py.PyPrincipalAxesPlan(ca), "PyReplicateCellPlan": quor_py.PyReplicateCellPlan(ca, (1, 1, 2)),
        "PyDistanceToPointPlan": quor_py.PyDistanceToPointPlan(ca, (0, 0, 0)),
        "PyDistanceToReferencePlan": quor_py.PyDistanceToReferencePlan(ca),
    }
    return per_frame, whole_run, plain


def rows(result, frames):
    """The per-frame rows of any result form."""
    if isinstance(result, dict) and "offsets" in result:
        return [result["indices"][result["offsets"][f]:result["offsets"][f + 1]].tolist() for f in range(frames)]
    if isinstance(result, dict):
        result = result["coords"]
    if isinstance(result, tuple):
        result = np.stack(result, axis=-1)
    return np.asarray(result).reshape(frames, -1)


def test_every_class_runs_and_frame_lists_select_the_same_rows(cobrotoxin):
    u, _, trr = cobrotoxin
    system = quor_py.PySystem.from_file(str(mdanalysis_data("cobrotoxin.pdb")))
    per_frame, whole_run, plain = every_class(system)
    assert set(per_frame) | set(whole_run) | set(plain) == {n for n in GEOMETRY_NAMES + TRANSFORM_NAMES
                                                             if n.startswith("Py")}
    for name, plan in per_frame.items():
        whole = plan.run(quor_py.open_trajectory_auto(trr, system), system, device="cpu")
        picked = plan.run(quor_py.open_trajectory_auto(trr, system), system, frame_indices=[2, -3, 2])
        if name in ("PySuperposeTrajectoryPlan", "PyDihedralRmsPlan"):
            continue  # a run's first frame is its reference
        want, got = rows(whole, 3), rows(picked, 3)
        for k, f in enumerate([2, 0, 2]):
            np.testing.assert_allclose(got[k], want[f], atol=1e-4, err_msg=name)
    for name, plan in whole_run.items():
        first = plan.run(quor_py.open_trajectory_auto(trr, system), system)
        again = plan.run(quor_py.open_trajectory_auto(trr, system), system, frame_indices=[0, 1, 2])
        for x, y in zip(first if isinstance(first, tuple) else [first], again if isinstance(again, tuple) else [again]):
            x, y = (x["coords"], y["coords"]) if isinstance(x, dict) else (x, y)
            np.testing.assert_allclose(x, y, atol=1e-4, err_msg=name)
    for name, plan in plain.items():
        assert plan.run(quor_py.open_trajectory_auto(trr, system), system, 0, "auto") is not None
