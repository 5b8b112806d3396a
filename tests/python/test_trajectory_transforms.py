"""Transforms applied to a trajectory's frames as they are read (PyTrajectory.add_transforms): each
equals its trajectory plan bit for bit on GROMACS files of MDAnalysisTests, the unwrapping equals
MDAnalysis's NoJump, frame lists, chunk sizes and reset() keep their meaning, and the protein-ligand
recipes (a group's RMSD after a fit, RMSF after superposition) equal MDAnalysis and cpptraj."""

from __future__ import annotations

import shutil
import subprocess
import sys
import warnings
from pathlib import Path

import numpy as np
import pytest

import quor_py
from trajtool import mdanalysis_data

# The module's transform classes, from the module itself: a class left out of the table below fails.
TRANSFORMS = [n for n in quor_py.__all__ if n.startswith("Py") and n.endswith("Transform")]

FILES = {
    # a rhombic dodecahedron that cuts the protein and the water
    "gro_xtc": ("adk_oplsaa.gro", "adk_oplsaa.xtc", "origin"),
    # a cubic box, written by GROMACS as TRR
    "pdb_trr": ("cobrotoxin.pdb", "cobrotoxin.trr", "box"),
}

# name -> (the transform, the plan it equals, or None for the unwrapping, which equals NoJump)
def _cases(system, centre_mode):
    protein = system.select("protein")
    every = system.select("all")
    return {
        "PySuperposeTransform": (
            lambda: quor_py.PySuperposeTransform(system.select("name CA"), reference="frame0", mass=True),
            lambda: quor_py.PySuperposeTrajectoryPlan(system.select("name CA"), reference="frame0", mass=True)),
        "PyFixImageBondsTransform": (
            lambda: quor_py.PyFixImageBondsTransform(every),
            lambda: quor_py.PyFixImageBondsTrajectoryPlan(every)),
        "PyCenterTransform": (
            lambda: quor_py.PyCenterTransform(protein, mode=centre_mode, mass_weighted=True),
            lambda: quor_py.PyCenterTrajectoryOutputPlan(protein, mode=centre_mode, mass_weighted=True)),
        "PyImageTransform": (
            lambda: quor_py.PyImageTransform(every),
            lambda: quor_py.PyImageTrajectoryPlan(every)),
        "PyAutoImageTransform": (
            lambda: quor_py.PyAutoImageTransform(protein),
            lambda: quor_py.PyAutoImageTrajectoryPlan(protein)),
        "PyUnwrapTransform": (lambda: quor_py.PyUnwrapTransform(every), None),
    }


def _system(name):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return quor_py.PySystem.from_file(str(mdanalysis_data(name)))


@pytest.fixture(scope="module", params=sorted(FILES))
def case(request):
    top, traj, centre_mode = FILES[request.param]
    system = _system(top)
    return system, str(mdanalysis_data(traj)), str(mdanalysis_data(top)), centre_mode


def _chained(case, transforms):
    system, traj, _, _ = case
    t = quor_py.open_trajectory_auto(traj, system)
    t.add_transforms(transforms, system)
    return t


def _all_frames(t, **kw):
    n = t.count_frames()
    return t.read_frame_range(0, n, 1, **kw)


@pytest.mark.parametrize("name", TRANSFORMS)
def test_each_transform_equals_its_plan(case, name):
    system, traj, top, centre_mode = case
    make, plan = _cases(system, centre_mode)[name]
    chained = _chained(case, [make()])
    got = _all_frames(chained, include_time=True)
    if plan is None:
        mda = pytest.importorskip("MDAnalysis")
        from MDAnalysis.transformations import NoJump
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            u = mda.Universe(top, traj)
        u.trajectory.add_transformations(NoJump())
        expected = np.array([u.atoms.positions.copy() for _ in u.trajectory])
        np.testing.assert_allclose(got["coords"], expected, rtol=0, atol=1e-3)
        raw = _all_frames(quor_py.open_trajectory_auto(traj, system))["coords"]
        assert np.abs(raw - got["coords"]).max() > 10.0  # atoms did cross the faces
        return
    out = plan().run(quor_py.open_trajectory_auto(traj, system), system)
    coords = np.asarray(out["coords"]).reshape(got["coords"].shape)
    assert np.array_equal(coords, got["coords"])
    np.testing.assert_array_equal(np.asarray(out["time_ps"]), got["time_ps"])
    # A plan over the chained trajectory sees those frames: the guide's whole-molecule recipe.
    chained.reset()
    sel = system.select("protein")
    streamed = np.asarray(quor_py.PyRgPlan(sel, mass_weighted=True).run(chained, system))
    held = quor_py.PyTrajectory.from_numpy(coords, time_ps=np.asarray(out["time_ps"]))
    assert np.array_equal(streamed, np.asarray(quor_py.PyRgPlan(sel, mass_weighted=True).run(held, system)))


def test_stateful_marks_what_cannot_be_split_over_frame_blocks(case):
    system, _, _, centre_mode = case
    cases = _cases(system, centre_mode)
    stateful = {n for n in TRANSFORMS if cases[n][0]().stateful}
    assert stateful == {"PyUnwrapTransform", "PySuperposeTransform"}  # the table's superposition takes frame0
    assert not quor_py.PySuperposeTransform(system.select("name CA")).stateful  # the topology's reference


def test_frame_lists_chunks_and_reset_keep_their_meaning(case):
    system = case[0]
    chain = [quor_py.PyFixImageBondsTransform(system.select("all")), quor_py.PyUnwrapTransform(system.select("all")),
             quor_py.PySuperposeTransform(system.select("name CA"), reference="frame0")]
    t = _chained(case, chain)
    full = _all_frames(t)["coords"]
    n = len(full)
    assert [type(o).__name__ for o in t.transforms()] == [type(o).__name__ for o in chain]
    # After reset the pass starts anew: the unwrapping and the reference come from frame 0 again.
    t.reset()
    assert np.array_equal(_all_frames(t, chunk_frames=1)["coords"], full)
    t.reset()
    pieces = []
    while (c := t.read_chunk(max_frames=2)) is not None:
        pieces.append(c["coords"])
    assert np.array_equal(np.concatenate(pieces), full)
    # A frame list of a chain that carries state gives the frames a full read gives.
    t.reset()
    wanted = [n - 1, 0, 0, n // 2]
    assert np.array_equal(t.read_frames(wanted)["coords"], full[wanted])
    t.reset()
    sel = system.select("protein")
    rg = np.asarray(quor_py.PyRgPlan(sel).run(t, system, frame_indices=wanted))
    held = quor_py.PyTrajectory.from_numpy(full)
    assert np.array_equal(rg, np.asarray(quor_py.PyRgPlan(sel).run(held, system))[wanted])
    # Atoms picked from a chunk are the chained frame's, and so are the rows read into an array.
    t.reset()
    picked = t.read_chunk(max_frames=n, atom_indices=[5, 3])
    assert np.array_equal(picked["coords"], full[:, [5, 3]])
    t.reset()
    into = np.zeros_like(full)
    assert t.read_chunk_into(into) == n
    assert np.array_equal(into, full)


@pytest.mark.parametrize("centre_last", [True, False], ids=["centre-last", "centre-first"])
def test_rows_read_into_an_array_are_the_chained_frames(case, centre_last):
    # Ending in a centring, the chain's last transform writes its frames into the caller's array;
    # otherwise they are copied from the chunk. Either way, with the cells and times beside them,
    # a small array read again and again holds the frames a whole read gives, bit for bit.
    system, _, _, centre_mode = case

    def chain():
        centre = quor_py.PyCenterTransform(system.select("protein"), mode=centre_mode, mass_weighted=True)
        other = quor_py.PyFixImageBondsTransform(system.select("all"))
        return [other, centre] if centre_last else [centre, other]

    full = _chained(case, chain()).read_chunk(max_frames=10_000, include_box=True, include_time=True)
    t = _chained(case, chain())
    n_atoms = full["coords"].shape[1]
    buf = np.full((2, n_atoms, 3), np.nan, dtype=np.float32)
    box = np.zeros((2, 3), dtype=np.float32)
    time = np.zeros(2, dtype=np.float32)
    coords, boxes, times = [], [], []
    while (k := t.read_chunk_into(buf, box_out=box, time_out=time)):
        coords.append(buf[:k].copy())
        boxes.append(box[:k].copy())
        times.append(time[:k].copy())
    assert np.array_equal(np.concatenate(coords), full["coords"])
    assert np.array_equal(np.concatenate(times), np.asarray(full["time_ps"], dtype=np.float32))
    assert np.array_equal(np.concatenate(boxes), np.diagonal(np.asarray(full["box_matrix"]), axis1=1, axis2=2))


def test_add_transforms_refuses_what_it_cannot_apply(case):
    system, traj, _, _ = case
    t = quor_py.open_trajectory_auto(traj, system)
    with pytest.raises(TypeError, match="transform objects"):
        t.add_transforms([quor_py.PyRgPlan(system.select("all"))], system)
    with pytest.raises(TypeError):
        t.add_transforms("PyUnwrapTransform", system)
    other = quor_py.PySystem.from_file(str(mdanalysis_data("adk_open.pdb")))
    with pytest.raises(RuntimeError, match="atom count does not match"):
        t.add_transforms([quor_py.PyUnwrapTransform(system.select("all"))], other)
    with pytest.raises(RuntimeError, match="reference must be"):
        quor_py.PySuperposeTransform(system.select("all"), reference="first")
    with pytest.raises(RuntimeError, match="mode must be one of"):
        quor_py.PyCenterTransform(system.select("all"), mode="middle")
    assert t.transforms() == []


@pytest.mark.parametrize("cut", [{}, {"begin": 1, "end": 3, "step": 2}, {"index": 2}], ids=["all", "strided", "one"])
def test_the_frame_editor_writes_the_frames_of_the_chain(case, tmp_path, cut):
    """PyFrameEditor.run takes the same chain: the frames it cuts out and writes (DCD, float32 in Å as
    read) are the chain's, also where it skips frames through a chain that carries state. A fit that
    turns the frames leaves their cells as they were, and no format holds a turned cell: the copy
    is refused, naming the fit, before a frame is written."""
    system, traj, top, _ = case
    turning = [quor_py.PyFixImageBondsTransform(system.select("all")),
               quor_py.PySuperposeTransform(system.select("name CA"), reference="frame0")]
    out = tmp_path / "cut.dcd"
    with pytest.raises(RuntimeError, match=r"writes each frame's cell, but PySuperposeTransform in the transforms "
                                           r"rotates each frame and not its cell.*norotate=True"):
        quor_py.PyFrameEditor.run(top, traj, str(out), transforms=turning, **cut)
    assert not out.exists()
    chain = [quor_py.PyFixImageBondsTransform(system.select("all")),
             quor_py.PySuperposeTransform(system.select("name CA"), reference="frame0", norotate=True)]
    report = quor_py.PyFrameEditor.run(top, traj, str(out), transforms=chain, **cut)
    full = _all_frames(_chained(case, chain))["coords"]
    if "index" in cut:
        wanted = [cut["index"]]
    else:
        wanted = list(range(cut.get("begin", 0), cut.get("end", len(full)), cut.get("step", 1)))
    assert report["written_frames"] == len(wanted)
    written = _all_frames(quor_py.open_trajectory_auto(str(out), system))["coords"]
    assert np.array_equal(written, full[wanted])
    assert not np.array_equal(written, _all_frames(quor_py.open_trajectory_auto(traj, system))["coords"][wanted])
    with pytest.raises(TypeError, match="transform objects"):
        quor_py.PyFrameEditor.run(top, traj, str(tmp_path / "x.trr"), transforms=[quor_py.PyRgPlan(system.select("all"))])


def test_the_frame_editor_writes_fitted_frames_that_have_no_cell(tmp_path):
    # MDAnalysisTests' adk_dims.dcd holds no cells: its frames turned by a fit are copied.
    top, dcd = str(mdanalysis_data("adk_open.pdb")), str(mdanalysis_data("adk_dims.dcd"))
    system = quor_py.PySystem.from_file(top)
    fit = [quor_py.PySuperposeTransform(system.select("name CA"), reference="frame0")]
    out = tmp_path / "fitted.dcd"
    report = quor_py.PyFrameEditor.run(top, dcd, str(out), transforms=fit, end=3)
    assert report["written_frames"] == 3 and out.exists()


def test_periodic_analyses_refuse_frames_a_fit_rotated_naming_the_way(case):
    """A fit rotates each frame and not its cell: a plan that images by the cell refuses such frames
    (on adenylate kinase's dodecahedron the closest water O-O distance read 0.120 Å after whole,
    centre and fit, 2.45 Å as read), and so does an imaging transform put after the fit. Without the
    fit, or with a fit that only translates, the distances are those as read."""
    system, traj, _, _ = case
    ow = system.select_indices(system.select("resname SOL and name OW").indices[::20])  # 1 in 20 waters
    whole = [quor_py.PyFixImageBondsTransform(system.select("all")), quor_py.PyCenterTransform(system.select("protein"))]

    def closest(chain, **kw):
        plan = quor_py.PyPairDistanceExtremaPlan(ow, ow, mode="min", pbc="orthorhombic", unique_pairs=True)
        return np.asarray(plan.run(_chained(case, chain), system, **kw))

    as_read = closest([])
    fit = quor_py.PySuperposeTransform(system.select("name CA"), reference="frame0")
    with pytest.raises(RuntimeError, match=r"^mismatch: PyPairDistanceExtremaPlan with pbc='orthorhombic' works by "
                                           r"each frame's cell, but PySuperposeTransform in the trajectory's "
                                           r"transforms rotates each frame and not its cell.*leave the fit out.*"
                                           r"norotate=True"):
        closest(whole + [fit], frame_indices=[0])
    np.testing.assert_allclose(closest(whole), as_read, rtol=0, atol=2e-5)
    with pytest.raises(RuntimeError, match=r"^mismatch: PyImageTrajectoryPlan \(an imaging plan\) works by each "
                                           r"frame's cell, but PySuperposeTransform"):
        quor_py.PyImageTrajectoryPlan(system.select("all")).run(_chained(case, [fit]), system)
    shift = quor_py.PySuperposeTransform(system.select("name CA"), reference="frame0", norotate=True)
    np.testing.assert_allclose(closest(whole + [shift]), as_read, rtol=0, atol=2e-5)
    t = quor_py.open_trajectory_auto(traj, system)
    t.add_transforms([fit], system)
    for later in (quor_py.PyImageTransform(system.select("all")), quor_py.PyUnwrapTransform(system.select("all")),
                  quor_py.PyCenterTransform(system.select("protein"))):
        with pytest.raises(RuntimeError, match=rf"^mismatch: {type(later).__name__} after PySuperposeTransform: .*"
                                               r"image first, fit last"):
            t.add_transforms([later], system)
    t.add_transforms([quor_py.PyCenterTransform(system.select("protein"), mode="origin")], system)  # no cell
    assert len(t.transforms()) == 2


def test_the_box_of_a_chunk_gives_edges_and_angles_as_mdanalysis_dimensions(case, tmp_path):
    """read_chunk()["box"] of a triclinic cell: a, b, c and alpha, beta, gamma (degrees) of every
    frame, as MDAnalysis's `dimensions`; of orthorhombic cells the three edges."""
    mda = pytest.importorskip("MDAnalysis")
    system, traj, top, _ = case
    chunk = quor_py.open_trajectory_auto(traj, system).read_chunk(max_frames=100)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(top, traj)
    dims = np.array([ts.dimensions.copy() for ts in u.trajectory])
    if np.allclose(dims[:, 3:], 90.0):
        np.testing.assert_allclose(chunk["box"], dims[:, :3], rtol=1e-6)
    else:
        assert chunk["box"].shape == (len(dims), 6)
        np.testing.assert_allclose(chunk["box"], dims, rtol=1e-5)
        lengths = np.linalg.norm(chunk["box_matrix"], axis=2)
        np.testing.assert_allclose(chunk["box"][:, :3], lengths, rtol=1e-6)
    # A writer takes either form back as the frame's cell.
    path = tmp_path / "box.dcd"
    w = quor_py.PyTrajectoryWriter.open(str(path), "dcd", system.n_atoms())
    for f in range(2):
        w.write_frame(chunk["coords"][f], box_lengths=chunk["box"][f])
    w.close()
    again = quor_py.open_trajectory_auto(str(path), system).read_chunk(max_frames=2)
    np.testing.assert_allclose(again["box_matrix"], chunk["box_matrix"][:2], rtol=0, atol=2e-3)


# ---- protein-ligand recipes against the peers ------------------------------------------------------

ADK = ("adk_open.pdb", "adk_dims.dcd")


def _adk():
    top, traj = (str(mdanalysis_data(n)) for n in ADK)
    system = _system(ADK[0])
    return system, top, traj


def _cpptraj(tmp_path, lines):
    exe = shutil.which("cpptraj") or str(Path(sys.executable).parent / "cpptraj")
    if not Path(exe).exists():
        pytest.skip("cpptraj not installed")
    (tmp_path / "in.cpptraj").write_text("\n".join(lines) + "\n")
    subprocess.run([exe, "-i", "in.cpptraj"], cwd=tmp_path, capture_output=True, text=True, check=True)


def _column(path):
    return np.loadtxt(path, comments="#")[:, 1]


def _group_rmsd_after_fit(system, traj):
    t = quor_py.open_trajectory_auto(traj, system)
    t.add_transforms([quor_py.PySuperposeTransform(system.select("name CA"), reference="frame0")], system)
    return np.asarray(quor_py.PyRmsdPlan(system.select("resid 1:20"), reference="frame0", align=False).run(t, system))


def _rmsf_after_superposition(system, traj):
    t = quor_py.open_trajectory_auto(traj, system)
    t.add_transforms([quor_py.PySuperposeTransform(system.select("name CA"), reference="frame0")], system)
    return np.asarray(quor_py.PyRmsfPlan(system.select("name CA")).run(t, system))


def test_group_rmsd_after_a_fit_equals_mdanalysis_groupselections():
    mda = pytest.importorskip("MDAnalysis")
    from MDAnalysis.analysis import rms
    system, top, traj = _adk()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(top, traj)
        expected = rms.RMSD(u, select="name CA", groupselections=["resid 1:20"]).run().results.rmsd[:, 3]
    np.testing.assert_allclose(_group_rmsd_after_fit(system, traj), expected, rtol=0, atol=1e-5)


def test_group_rmsd_after_a_fit_equals_cpptraj_rms_nofit(tmp_path):
    system, top, traj = _adk()
    _cpptraj(tmp_path, [f"parm {top}", f"trajin {traj}", "rms fit @CA first",
                        "rms grp :1-20 first nofit out grp.dat", "run"])
    np.testing.assert_allclose(_group_rmsd_after_fit(system, traj), _column(tmp_path / "grp.dat"), rtol=0, atol=5e-4)


def test_rmsf_after_superposition_equals_mdanalysis_aligntraj_rmsf():
    mda = pytest.importorskip("MDAnalysis")
    from MDAnalysis.analysis import align, rms
    system, top, traj = _adk()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(top, traj)
        align.AlignTraj(u, u, select="name CA", in_memory=True).run()
        expected = rms.RMSF(u.select_atoms("name CA")).run().results.rmsf
    np.testing.assert_allclose(_rmsf_after_superposition(system, traj), expected, rtol=0, atol=1e-5)


def test_rmsf_after_superposition_equals_cpptraj_atomicfluct(tmp_path):
    system, top, traj = _adk()
    _cpptraj(tmp_path, [f"parm {top}", f"trajin {traj}", "rms first @CA", "atomicfluct out fluct.dat @CA", "run"])
    np.testing.assert_allclose(_rmsf_after_superposition(system, traj), _column(tmp_path / "fluct.dat"),
                               rtol=0, atol=5e-4)
