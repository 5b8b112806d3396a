"""Chunk sizes the plan classes choose when the caller gives none: a plan that reads only its own
atoms sizes its chunks for those atoms (and may name them for the timed reads of long DCD files),
a plan that reads whole frames sizes them for the trajectory's atom count, and a CUDA device text
sizes every plan for whole frames. Observed through the test-only hooks module on the solvated
adenylate kinase that GROMACS wrote (47,681 atoms: whole frames give one frame per chunk on the CPU,
whose chunks stay within about a megabyte, and 16 on a device)."""

from __future__ import annotations

import numpy as np
import pytest

from trajtool import mdanalysis_data

quor_py = pytest.importorskip("quor_py")
hooks = pytest.importorskip("quor_py_test_hooks")

WHOLE = (1, 0)  # 47,681 atoms, no list
WHOLE_ON_DEVICE = (16, 0)


@pytest.fixture(scope="module")
def adk():
    system = quor_py.PySystem.from_file(str(mdanalysis_data("adk_oplsaa.gro")))
    xtc = str(mdanalysis_data("adk_oplsaa.xtc"))
    return system, lambda: quor_py.open_trajectory_auto(xtc, system)


@pytest.fixture(scope="module")
def adk_boxed(adk):
    """The same frames in memory with an orthorhombic box and times 0, 1, ... ps, for the plans
    that need them."""
    system, open_traj = adk
    coords = open_traj().read_frames(list(range(10)))["coords"]
    box, times = np.array([80.0, 80.0, 80.0]), np.arange(10, dtype=np.float64)
    return system, lambda: quor_py.PyTrajectory.from_numpy(coords, box=box, time_ps=times)


def choices(plan, case, runs=1, **kwargs):
    """The (frames per chunk, atoms listed for timed reads) of each of `runs` runs of one plan."""
    system, open_traj = case
    out = []
    for _ in range(runs):
        traj = open_traj()
        plan.run(traj, system, **kwargs)
        out.append(hooks.last_chunk_choice(traj))
    return out


def sel(system, expr):
    return system.select(expr)


def ca(s):
    return sel(s, "name CA")  # 214 atoms


def ca_res(s, first, last):
    return sel(s, f"name CA and resid {first}-{last}")


def one(s, i):
    return s.select_indices([int(ca(s).indices[i])])


# Each row: the class, how to build it on the system, and the choice of its first and second run
# on a fresh trajectory each time. A count below 340 atoms gives 256 frames; the protein's 3,341
# atoms give 16.
ROWS = [
    # ---- classes without frame subsets
    ("PyBondAngleDistributionPlan", lambda s: quor_py.PyBondAngleDistributionPlan(ca_res(s, 1, 3), 18), (256, 3), (256, 3)),
    ("PyBondLengthDistributionPlan", lambda s: quor_py.PyBondLengthDistributionPlan(ca(s), 10, 5.0), (256, 214), (256, 214)),
    ("PyChainRgPlan", lambda s: quor_py.PyChainRgPlan(ca(s)), (256, 214), (256, 214)),
    ("PyContourLengthPlan", lambda s: quor_py.PyContourLengthPlan(ca(s)), (256, 214), (256, 214)),
    ("PyEndToEndPlan", lambda s: quor_py.PyEndToEndPlan(ca(s)), (256, 0), (256, 0)),
    ("PyPairwiseDistancePlan", lambda s: quor_py.PyPairwiseDistancePlan(ca_res(s, 1, 5), ca_res(s, 4, 9)), (256, 9), (256, 9)),
    ("PyPermuteDihedralsPlan", lambda s: quor_py.PyPermuteDihedralsPlan([tuple(one(s, i) for i in range(4))]), WHOLE,
     (256, 0)),
    ("PyPcaPlan", lambda s: quor_py.PyPcaPlan(ca(s), 2), WHOLE, WHOLE),
    ("PyAnalyzeModesPlan", lambda s: quor_py.PyAnalyzeModesPlan(ca(s), 2), WHOLE, WHOLE),
    ("PyMatrixPlan", lambda s: quor_py.PyMatrixPlan(ca_res(s, 1, 5), "dist"), (256, 5), (256, 5)),
    ("PyDistanceRmsdPlan", lambda s: quor_py.PyDistanceRmsdPlan(ca(s)), WHOLE, WHOLE),
    ("PyPersistenceLengthPlan", lambda s: quor_py.PyPersistenceLengthPlan(ca(s)), WHOLE, WHOLE),
    ("PyRmsdPerResPlan", lambda s: quor_py.PyRmsdPerResPlan(ca(s)), WHOLE, WHOLE),
    # ---- classes with frame subsets: the selection's count, with or without the list
    ("PyDridPlan", lambda s: quor_py.PyDridPlan(ca(s)), (256, 0), (256, 0)),
    ("PyRmsfPlan", lambda s: quor_py.PyRmsfPlan(ca(s)), (256, 214), (256, 214)),
    ("PyAtomicFluctPlan", lambda s: quor_py.PyAtomicFluctPlan(ca(s)), (256, 214), (256, 214)),
    ("PyBfactorsPlan", lambda s: quor_py.PyBfactorsPlan(ca(s)), (256, 214), (256, 214)),
    ("PyPairwiseRmsdPlan", lambda s: quor_py.PyPairwiseRmsdPlan(ca(s)), (256, 214), (256, 214)),
    ("PyRadgyrTensorPlan", lambda s: quor_py.PyRadgyrTensorPlan(ca(s)), (256, 0), (256, 0)),
    ("PyShapeDescriptorsPlan", lambda s: quor_py.PyShapeDescriptorsPlan(ca(s)), (256, 0), (256, 0)),
    ("PyRadgyrPlan", lambda s: quor_py.PyRadgyrPlan(ca(s)), (256, 0), (256, 0)),
    ("PyGetVelocityPlan", lambda s: quor_py.PyGetVelocityPlan(ca(s)), (256, 0), (256, 0)),
    ("PyAtomicAdpPlan", lambda s: quor_py.PyAtomicAdpPlan(ca(s)), (256, 214), (256, 214)),
    ("PyDistanceCenterToPointPlan", lambda s: quor_py.PyDistanceCenterToPointPlan(ca(s), (0, 0, 0)), (256, 214), (256, 214)),
    ("PyDistanceCenterToReferencePlan", lambda s: quor_py.PyDistanceCenterToReferencePlan(ca(s)), (256, 214), (256, 214)),
    ("PyRmsdPlan", lambda s: quor_py.PyRmsdPlan(ca(s)), (256, 214), (256, 214)),
    ("PySymmRmsdPlan", lambda s: quor_py.PySymmRmsdPlan(ca(s)), (256, 214), (256, 214)),
    ("PyTrajectoryClusterPlan", lambda s: quor_py.PyTrajectoryClusterPlan(ca(s)), (256, 214), (256, 214)),
    ("PyMolSurfPlan", lambda s: quor_py.PyMolSurfPlan(sel(s, "protein"), n_sphere_points=16), (16, 3341), (16, 3341)),
    ("PyRunningAveragePlan", lambda s: quor_py.PyRunningAveragePlan(ca(s), 2), (256, 0), (256, 0)),
    ("PyRunningAverageTrajectoryPlan", lambda s: quor_py.PyRunningAverageTrajectoryPlan(ca(s), 2), (256, 0), (256, 0)),
    # only when the selection is not empty
    ("PyCheckStructurePlan", lambda s: quor_py.PyCheckStructurePlan(ca(s)), (256, 0), (256, 0)),
    ("PyCheckStructurePlan", lambda s: quor_py.PyCheckStructurePlan(s.select_indices([])), WHOLE, WHOLE),
    ("PyStripTrajectoryPlan", lambda s: quor_py.PyStripTrajectoryPlan(ca(s)), (256, 0), (256, 0)),
    ("PyStripTrajectoryPlan", lambda s: quor_py.PyStripTrajectoryPlan(s.select_indices([])), WHOLE, WHOLE),
    # only after a run (on the CPU) has turned selected reads on
    ("PyRgPlan", lambda s: quor_py.PyRgPlan(ca(s)), WHOLE, (256, 0)),
    ("PyMeanStructurePlan", lambda s: quor_py.PyMeanStructurePlan(ca(s)), WHOLE, (256, 0)),
    ("PyAverageFramePlan", lambda s: quor_py.PyAverageFramePlan(ca(s)), WHOLE, (256, 0)),
    ("PyMakeStructurePlan", lambda s: quor_py.PyMakeStructurePlan(ca(s)), WHOLE, (256, 0)),
    # the read list the constructor built: sel_a, then the new atoms of sel_b
    ("PyDistancePlan", lambda s: quor_py.PyDistancePlan(ca_res(s, 1, 5), ca_res(s, 4, 9)), (256, 9), (256, 9)),
    ("PyDistanceVectorPlan", lambda s: quor_py.PyDistanceVectorPlan(ca_res(s, 1, 5), ca_res(s, 4, 9)), (256, 9), (256, 9)),
    ("PyPairDistPlan", lambda s: quor_py.PyPairDistPlan(ca_res(s, 1, 5), ca_res(s, 4, 9), 10, 20.0, pbc="none"),
     (256, 9), (256, 9)),
    ("PyPairDistDynamicPlan", lambda s: quor_py.PyPairDistDynamicPlan(ca_res(s, 1, 5), ca_res(s, 4, 9), 0.5, pbc="none"),
     (256, 9), (256, 9)),
    ("PyPairDistanceExtremaPlan", lambda s: quor_py.PyPairDistanceExtremaPlan(ca_res(s, 1, 5), ca_res(s, 4, 9)),
     (256, 9), (256, 9)),
    ("PyMultiDistancePlan", lambda s: quor_py.PyMultiDistancePlan([[0, 1], [2]], [[3], [1, 4]]), (256, 5), (256, 5)),
    ("PyRdfPlan", lambda s: quor_py.PyRdfPlan(ca_res(s, 1, 5), ca_res(s, 4, 9), 10, 8.0, pbc="none"), (256, 9), (256, 9)),
    # grouped: the count on a new plan only, never a list
    ("PyRdfPlan", lambda s: quor_py.PyRdfPlan(ca_res(s, 1, 5), ca_res(s, 4, 9), 10, 8.0, pbc="none", byres1=True),
     (256, 0), WHOLE),
    # the read list of the previous run
    ("PyBundlePlan", lambda s: quor_py.PyBundlePlan(ca_res(s, 13, 14), ca_res(s, 21, 22), 2), WHOLE, (256, 4)),
    ("PyHelixOrientationPlan", lambda s: quor_py.PyHelixOrientationPlan(ca_res(s, 13, 24)), WHOLE, (256, 12)),
    ("PyMdmatPlan", lambda s: quor_py.PyMdmatPlan(sel(s, "resid 1-10")), WHOLE, (256, 157)),  # the 157 atoms of residues 1-10
    ("PyKabschSanderPlan", lambda s: quor_py.PyKabschSanderPlan(sel(s, "resid 1-10")), WHOLE, (256, 49)),  # N CA C O H
    ("PyDsspPlan", lambda s: quor_py.PyDsspPlan(sel(s, "resid 1-10")), WHOLE, (256, 40)),  # N CA C O: H is placed
    ("PyVectorPlan", lambda s: quor_py.PyVectorPlan(ca_res(s, 1, 5), ca_res(s, 4, 9)), WHOLE, (256, 0)),
    ("PyRamaPlan", lambda s: quor_py.PyRamaPlan(sel(s, "resid 1-10")), WHOLE, (256, 0)),  # N CA C, and N of 11
    ("PyMultiVectorPlan", lambda s: quor_py.PyMultiVectorPlan([([0, 1], [], True, "", True), ([2], [3, 4], False, "none", False)]),
     WHOLE, (256, 0)),
    ("PyMultiAnglePlan", lambda s: quor_py.PyMultiAnglePlan([[0]], [[1]], [[2]]), WHOLE, (256, 0)),
    ("PyMultiDihedralPlan", lambda s: quor_py.PyMultiDihedralPlan([tuple(one(s, i) for i in range(4))]), WHOLE, (256, 0)),
    ("PyDihedralPlan", lambda s: quor_py.PyDihedralPlan(*(one(s, i) for i in range(4))), WHOLE, (256, 0)),
    ("PyAnglePlan", lambda s: quor_py.PyAnglePlan(*(one(s, i) for i in range(3))), WHOLE, (256, 0)),
    ("PyPrincipalAxesPlan", lambda s: quor_py.PyPrincipalAxesPlan(ca(s)), WHOLE, (256, 0)),
    ("PyPuckerPlan", lambda s: quor_py.PyPuckerPlan(sel(s, "resid 13 and name N CA CB CG CD")), WHOLE, (256, 0)),
    ("PyClosestCoordsPlan", lambda s: quor_py.PyClosestCoordsPlan(ca(s), s.select_indices(sel(s, "name OW").indices[:100]), 5),
     WHOLE, (256, 0)),
    # surfaces: "sasa" and "bbox" every run with the list; "lcpo" a new plan's count only
    ("PySurfPlan", lambda s: quor_py.PySurfPlan(ca(s), algorithm="sasa", n_sphere_points=16), (256, 214), (256, 214)),
    ("PySurfPlan", lambda s: quor_py.PySurfPlan(ca(s), algorithm="bbox"), (256, 214), (256, 214)),
    ("PySurfPlan", lambda s: quor_py.PySurfPlan(sel(s, "resid 1-3"), solute_selection=sel(s, "resid 1-3")), (256, 0),
     WHOLE),
    # classes whose plans read whole frames
    ("PyAtomicCorrelationPlan", lambda s: quor_py.PyAtomicCorrelationPlan(ca(s)), WHOLE, WHOLE),
    ("PyCenterOfMassPlan", lambda s: quor_py.PyCenterOfMassPlan(ca(s)), WHOLE, WHOLE),
]


# Rows whose plans need an orthorhombic box or evenly spaced times.
BOXED_ROWS = [
    # the selection by atom only (one compact list per run, the same atoms); nothing by residue
    ("PyConductivityPlan", lambda s: quor_py.PyConductivityPlan(ca(s), [0.1] * s.n_atoms(), 300.0, group_by="atom"),
     (256, 214), (256, 214)),
    ("PyConductivityPlan", lambda s: quor_py.PyConductivityPlan(ca(s), [0.1] * s.n_atoms(), 300.0), WHOLE, WHOLE),
    ("PyVanHovePlan", lambda s: quor_py.PyVanHovePlan(ca(s)), (256, 0), (256, 0)),
    # MSD: the selection by atom only
    ("PyMsdPlan", lambda s: quor_py.PyMsdPlan(ca(s), group_by="atom"), (256, 214), (256, 214)),
    ("PyMsdPlan", lambda s: quor_py.PyMsdPlan(ca(s)), WHOLE, WHOLE),
]


@pytest.mark.parametrize("name, make, first, second", ROWS, ids=[r[0] for r in ROWS])
def test_chunk_choice_per_class(adk, name, make, first, second):
    plan = make(adk[0])
    assert type(plan).__name__ == name
    assert choices(plan, adk, runs=2, device="cpu") == [first, second]


@pytest.mark.parametrize("name, make, first, second", BOXED_ROWS, ids=[r[0] for r in BOXED_ROWS])
def test_chunk_choice_per_class_with_box_and_times(adk_boxed, name, make, first, second):
    plan = make(adk_boxed[0])
    assert type(plan).__name__ == name
    assert choices(plan, adk_boxed, runs=2, device="cpu") == [first, second]


def test_cuda_device_texts_size_for_whole_frames(adk):
    system, open_traj = adk
    for device in ("cuda", " CUDA:1 ", "cudax"):
        traj = open_traj()
        with pytest.raises(RuntimeError):
            quor_py.PyRmsdPlan(ca(system)).run(traj, system, device=device, frame_indices=[0])
        assert hooks.last_chunk_choice(traj) == WHOLE_ON_DEVICE
    # "auto" sizes as the CPU does, whatever device it then opens
    assert choices(quor_py.PyRmsdPlan(ca(system)), adk, device="auto") == [(256, 214)]
    # an explicit size is taken as it is
    assert choices(quor_py.PyRmsdPlan(ca(system)), adk, chunk_frames=3) == [(3, 214)]


def test_three_atom_bond_angles_on_a_hundred_thousand_atoms():
    n = 100_000
    system = quor_py.PySystem.from_arrays({"name": ["C"] * n, "resid": list(range(1, n + 1))},
                                          np.arange(3 * n, dtype=np.float64).reshape(n, 3))
    coords = np.zeros((2, n, 3), dtype=np.float32)
    coords[:, :3] = [[0, 0, 0], [1.5, 0, 0], [1.5, 1.5, 0]]
    plan = quor_py.PyBondAngleDistributionPlan(system.select_indices([0, 1, 2]), 18)
    traj = quor_py.PyTrajectory.from_numpy(coords)
    counts = plan.run(traj, system, device="cpu")
    assert hooks.last_chunk_choice(traj) == (256, 3)
    assert np.asarray(counts[1]).sum() == 2  # one angle per frame
    traj = quor_py.PyTrajectory.from_numpy(coords)
    with pytest.raises(RuntimeError):
        plan.run(traj, system, device="cuda")
    assert hooks.last_chunk_choice(traj) == (16, 0)
