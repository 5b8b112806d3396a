"""PySystem and PyTrajectory on real files written by other programs, compared with MDAnalysis
through every read function: chunks, caller-owned arrays, frame lists, strided ranges and
in-memory copies."""

from __future__ import annotations

import gzip
import os
import re
import shutil
import warnings

import numpy as np
import pytest

import quor_py
from test_traj_cpt import gromacs_run  # noqa: F401  (GROMACS-written checkpoint fixture)
from trajtool import mdanalysis_data, mdanalysis_frames

mda = pytest.importorskip("MDAnalysis")
from MDAnalysis.lib.mdamath import triclinic_vectors  # noqa: E402

POS_TOL = 2e-3  # Å; every format here stores at least 1e-3 nm precision


def _box_matrices(dims):
    return np.array([triclinic_vectors(d) if d is not None and np.any(d[:3] > 0) else np.zeros((3, 3))
                     for d in dims], dtype=np.float32)


def _gmx_convert(src, out, structure):
    from test_traj_gro import trjconv

    return trjconv(src, out, structure)


@pytest.fixture(scope="module")
def argon_gro(tmp_path_factory):
    out = tmp_path_factory.mktemp("argon") / "argon.gro"
    out.write_bytes(gzip.decompress(mdanalysis_data("argon_npt_compressed.gro.gz").read_bytes()))
    return out


def _case(name, tmp_path_factory, request):
    """(system, trajectory path, MDAnalysis frames) of one file pair."""
    if name == "psf_dcd":
        top, traj, ref = mdanalysis_data("adk_open.pdb"), mdanalysis_data("adk_gbis_tmd-fast1_NAMD.dcd"), "DCD"
    elif name == "gro_xtc":
        top, traj, ref = mdanalysis_data("adk_oplsaa.gro"), mdanalysis_data("adk_oplsaa.xtc"), "XTC"
    elif name == "gro_trr":
        top, traj, ref = mdanalysis_data("adk_oplsaa.gro"), mdanalysis_data("adk_oplsaa.trr"), "TRR"
    elif name == "pdb_trr":
        top, traj, ref = mdanalysis_data("cobrotoxin.pdb"), mdanalysis_data("cobrotoxin.trr"), "TRR"
    elif name == "pdb_h5md":
        from test_traj_h5md import linked_copy

        # The file keeps its particles under "trajectory"; the reader reads the "system" group.
        src, traj = linked_copy("cobrotoxin.h5md", "trajectory", tmp_path_factory.mktemp("h5md"))
        top = mdanalysis_data("cobrotoxin.pdb")
        return quor_py.PySystem.from_file(str(top)), traj, mdanalysis_frames(src, "H5MD")
    elif name == "gro_tng":
        pytest.importorskip("pytng")
        top, traj, ref = request.getfixturevalue("argon_gro"), mdanalysis_data("argon_npt_compressed.tng"), "TNG"
    elif name == "multimodel_pdb":
        top = traj = mdanalysis_data("nmr_neopetrosiamide.pdb")
        ref = "PDB"
    elif name == "multiframe_gro":
        # MDAnalysis reads the first frame of a GRO file only; GROMACS converts all of them.
        top = traj = mdanalysis_data("two_water_gro_multiframe.gro")
        trr = _gmx_convert(traj, tmp_path_factory.mktemp("gro") / "w.trr", None)
        return quor_py.PySystem.from_file(str(top)), traj, mdanalysis_frames(trr, "TRR")
    elif name == "g96":
        top = mdanalysis_data("adk_oplsaa.gro")
        traj = _gmx_convert(mdanalysis_data("adk_oplsaa.trr"), tmp_path_factory.mktemp("g96") / "adk.g96", top)
        frames = mdanalysis_frames(mdanalysis_data("adk_oplsaa.trr"), "TRR")
        return quor_py.PySystem.from_file(str(top)), traj, frames
    elif name == "cpt":
        run = request.getfixturevalue("gromacs_run")
        frames = mdanalysis_frames(run / "run.trr", "TRR")
        frames = {k: v[-1:] if isinstance(v, np.ndarray) else v for k, v in frames.items()}
        system = quor_py.PySystem.from_file(str(run / "conf.gro"))
        return system, run / "run.cpt", frames
    else:  # pragma: no cover
        raise AssertionError(name)
    return quor_py.PySystem.from_file(str(top)), traj, mdanalysis_frames(traj, ref)


CASES = ["psf_dcd", "gro_xtc", "gro_trr", "pdb_trr", "pdb_h5md", "gro_tng", "multimodel_pdb", "multiframe_gro",
         "g96", "cpt"]


@pytest.fixture(scope="module", params=CASES)
def case(request, tmp_path_factory):
    return _case(request.param, tmp_path_factory, request)


def _open(case):
    system, path, _ = case
    return quor_py.open_trajectory_auto(str(path), system)


def _check_frames(d, ref, frames):
    assert d["frames"] == len(frames)
    np.testing.assert_allclose(d["coords"], ref["coords"][frames], atol=POS_TOL)
    expected_box = _box_matrices(ref["dimensions"][frames])
    # MDAnalysis drops the 1 x 1 x 1 unit cell that PDB writers put in place of no box; boxes are
    # compared where it reports one.
    if np.any(expected_box):
        np.testing.assert_allclose(d["box_matrix"], expected_box, rtol=1e-5, atol=2e-3)
    # DCD and PDB files carry no times (MDAnalysis makes its own from the time step): they read as 0.
    if d["time_ps"] is not None and np.any(d["time_ps"]):
        np.testing.assert_allclose(d["time_ps"], ref["time"][frames], rtol=1e-5, atol=1e-4)


@pytest.mark.parametrize("topology", ["adk_open.pdb", "adk_oplsaa.gro", "cobrotoxin.pdb"])
def test_system_atoms_match_mdanalysis(topology):
    path = mdanalysis_data(topology)
    system = quor_py.PySystem.from_file(str(path))
    u = mda.Universe(str(path))
    table = system.atom_table()
    assert system.n_atoms() == len(u.atoms)
    assert table["name"] == [n.upper() for n in u.atoms.names]
    assert table["resname"] == [n.upper() for n in u.atoms.resnames]
    assert table["resid"] == list(u.atoms.resids)
    np.testing.assert_allclose(system.positions0(), u.atoms.positions, atol=POS_TOL)
    assert np.array_equal(system.select("name CA").indices, u.select_atoms("name CA").indices)


def test_read_chunk_matches_mdanalysis(case):
    traj = _open(case)
    ref = case[2]
    n = len(ref["coords"])
    assert traj.n_atoms() == ref["coords"].shape[1]
    assert traj.count_frames() == n
    got = []
    while (d := traj.read_chunk(max_frames=3)) is not None:
        got.append(d)
    assert sum(d["frames"] for d in got) == n
    merged = {"frames": n, "coords": np.concatenate([d["coords"] for d in got]),
              "box_matrix": None if got[0]["box_matrix"] is None else np.concatenate([d["box_matrix"] for d in got]),
              "time_ps": None if got[0]["time_ps"] is None else np.concatenate([d["time_ps"] for d in got])}
    _check_frames(merged, ref, list(range(n)))
    assert traj.read_chunk() is None
    traj.reset()
    first = traj.read_chunk()
    assert first is not None and first["coords"].strides[1:] == (16, 4)
    np.testing.assert_allclose(first["coords"][0], ref["coords"][0], atol=POS_TOL)


def test_frame_lists_and_strided_ranges(case):
    traj = _open(case)
    ref = case[2]
    n = len(ref["coords"])
    request = [-1, min(2, n - 1), min(2, n - 1), 0]
    expected = [n - 1, min(2, n - 1), min(2, n - 1), 0]
    d = traj.read_frames(request, include_time=True)
    assert d["source_indices"] == expected
    _check_frames(d, ref, expected)
    traj.reset()
    d = traj.read_frames([n - 1, 0], chunk_frames=0)
    assert d["source_indices"] == [n - 1, 0]
    # An index that names no frame is refused with the frame count.
    for bad in ([0, n + 5], [-1, -(n + 1)], [n + 3]):
        traj.reset()
        with pytest.raises(RuntimeError, match=rf"frame index {bad[-1]} is out of range: the trajectory has {n} frames"):
            traj.read_frames(bad)
    traj.reset()
    d = traj.read_frame_range(1 if n > 1 else 0, n + 10, 3, include_time=True)
    expected = list(range(1 if n > 1 else 0, n, 3))
    assert d["source_indices"] == expected
    _check_frames(d, ref, expected)
    assert traj.read_frame_range(0, 5, 1) is None  # the range counts from where the reader stands


def test_read_chunk_into_caller_arrays(case):
    traj = _open(case)
    ref = case[2]
    n, atoms = ref["coords"].shape[:2]
    buf = np.full((4, atoms, 3), -7.0, dtype=np.float32)
    got = []
    while (k := traj.read_chunk_into(buf)) > 0:
        got.append(buf[:k].copy())
    np.testing.assert_allclose(np.concatenate(got), ref["coords"], atol=POS_TOL)
    assert traj.read_chunk_into(buf) == 0
    traj.reset()
    box = np.zeros((4, 3), dtype=np.float32)
    time = np.zeros(4, dtype=np.float32)
    k = traj.read_chunk_into(buf, box_out=box, time_out=time, max_frames=2)
    assert k == min(2, n)
    np.testing.assert_allclose(buf[:k], ref["coords"][:k], atol=POS_TOL)
    expected_box = np.diagonal(_box_matrices(ref["dimensions"][:k]), axis1=1, axis2=2)
    if np.any(expected_box):
        np.testing.assert_allclose(box[:k], expected_box, rtol=1e-5, atol=2e-3)
    picks = [atoms - 1, 0]
    sel = np.zeros((2, 2, 3), dtype=np.float32)
    traj.reset()
    k = traj.read_chunk_into(sel, atom_indices=picks)
    np.testing.assert_allclose(sel[:k], ref["coords"][:k][:, picks], atol=POS_TOL)


def test_from_numpy_round_trip(case):
    ref = case[2]
    coords = ref["coords"].astype(np.float64)
    lengths = ref["dimensions"][:, :3].astype(np.float32)
    traj = quor_py.PyTrajectory.from_numpy(coords, box=lengths, time_ps=ref["time"])
    coords[:] = 0.0  # the trajectory holds its own copy
    assert traj.count_frames() == len(lengths)
    d = traj.read_frames(list(range(len(lengths)))[::-1], include_time=True)
    np.testing.assert_array_equal(d["coords"], ref["coords"][::-1].astype(np.float32))
    if np.any(lengths):
        np.testing.assert_array_equal(d["box"], lengths[::-1])
    else:
        assert d["box"] is None  # lengths of zero, MDAnalysis' dimensions without a box, are no box
    np.testing.assert_array_equal(d["time_ps"], ref["time"][::-1].astype(np.float32))
    # The cells as the readers give them: six edges and angles (MDAnalysis's dimensions, a triclinic
    # read's "box") or the box vectors ("box_matrix") keep a triclinic cell, whatever the arrays'
    # strides (every other column of a wider array, the vectors of a transposed copy).
    vectors = _box_matrices(ref["dimensions"])
    dims = ref["dimensions"].astype(np.float64)
    for cells in (dims, np.repeat(dims, 2, axis=1)[:, ::2], vectors,
                  np.ascontiguousarray(vectors.transpose(0, 2, 1)).transpose(0, 2, 1)):
        d = quor_py.PyTrajectory.from_numpy(ref["coords"], box=cells).read_chunk()
        got = d["box_matrix"] if d["box_matrix"] is not None else (
            None if d["box"] is None else np.array([np.diag(b) for b in d["box"]]))
        if np.any(vectors):
            np.testing.assert_allclose(got, vectors, atol=1e-4)
        else:
            assert got is None


def test_from_numpy_keeps_the_cell_of_frames_made_whole():
    # adk_oplsaa's XTC is in a rhombic dodecahedron: its frames made whole keep that cell through
    # from_numpy, in either form the imaging plan returns, and distances at their shortest image in
    # it are MDAnalysis's with the file's box.
    from MDAnalysis.lib.distances import calc_bonds

    gro, xtc = str(mdanalysis_data("adk_oplsaa.gro")), str(mdanalysis_data("adk_oplsaa.xtc"))
    system = quor_py.PySystem.from_file(gro)
    whole = quor_py.PyFixImageBondsTrajectoryPlan(system.select("all")).run(
        quor_py.PyTrajectory.open_xtc(xtc, system), system)
    assert whole["box"].shape == (10, 6) and whole["box_matrix"].shape == (10, 3, 3)
    u = mda.Universe(gro, xtc)
    pairs = np.array([[0, 40000], [5, 47000], [100, 30000]], dtype=np.int64)
    for cells in (whole["box"], whole["box_matrix"]):
        traj = quor_py.PyTrajectory.from_numpy(whole["coords"], box=cells)
        got = quor_py.PyPairListDistancePlan(pairs, pbc="orthorhombic").run(traj, system)
        want = [calc_bonds(f[pairs[:, 0]], f[pairs[:, 1]], box=ts.dimensions)
                for f, ts in zip(whole["coords"], u.trajectory)]
        np.testing.assert_allclose(got, want, atol=2e-3)


def test_equipartition_refuses_frames_from_arrays_as_it_refuses_a_file_without_velocities():
    gro, xtc = str(mdanalysis_data("adk_oplsaa.gro")), str(mdanalysis_data("adk_oplsaa.xtc"))
    system = quor_py.PySystem.from_file(gro)
    plan = quor_py.PyEquipartitionPlan(system.select("resid 1:3"))
    refusals = []
    for traj in (quor_py.PyTrajectory.open_xtc(xtc, system),
                 quor_py.PyTrajectory.from_numpy(quor_py.PyTrajectory.open_xtc(xtc, system).read_chunk(3)["coords"])):
        with pytest.raises(RuntimeError) as info:
            plan.run(traj, system)
        refusals.append(str(info.value))
    assert refusals[0] == refusals[1] and "needs velocities" in refusals[0]


def test_trajectory_counts_and_rewinds_xtc():
    system = quor_py.PySystem.from_file(str(mdanalysis_data("adk_oplsaa.gro")))
    traj = quor_py.PyTrajectory.open_xtc(str(mdanalysis_data("adk_oplsaa.xtc")), system)
    traj.read_chunk(max_frames=4)
    assert traj.count_frames() == 6  # counts what remains, then stands at the first frame
    assert traj.read_frames([0])["source_indices"] == [0]
    assert traj.count_frames(chunk_frames=0) == 9
    dcd = quor_py.PyTrajectory.open_dcd(str(mdanalysis_data("adk_gbis_tmd-fast1_NAMD.dcd")),
                                        quor_py.PySystem.from_file(str(mdanalysis_data("adk_open.pdb"))),
                                        length_scale=10.0)
    plain = quor_py.open_trajectory_auto(str(mdanalysis_data("adk_gbis_tmd-fast1_NAMD.dcd")),
                                         quor_py.PySystem.from_file(str(mdanalysis_data("adk_open.pdb"))),
                                         format=" DCD ")
    dcd.read_chunk(max_frames=1)
    assert dcd.count_frames() == 100  # the header knows; the reader stays where it was
    np.testing.assert_allclose(dcd.read_chunk(max_frames=1)["coords"], 10 * plain.read_frames([1])["coords"],
                               rtol=1e-6)


def test_atom_count_mismatch_and_bad_paths(tmp_path):
    small = quor_py.PySystem.from_arrays({"name": ["A"] * 5})
    xtc = str(mdanalysis_data("adk_oplsaa.xtc"))
    with pytest.raises(RuntimeError, match=rf"^{re.escape(xtc)}: trajectory atom count does not match system \(trajectory \d+ atoms, system 5 atoms\)$"):
        quor_py.PyTrajectory.open_xtc(xtc, small)
    with pytest.raises(RuntimeError, match="^io error: "):
        quor_py.PyTrajectory.open_dcd(str(tmp_path / "missing.dcd"), small)
    with pytest.raises(TypeError):
        quor_py.PyTrajectory.open_xtc(mdanalysis_data("adk_oplsaa.xtc"), small)  # a Path, not a str
    with pytest.raises(ValueError, match=r"^unsupported trajectory format 'xyz'; expected one of: dcd, xtc, gro, "
                                         r"g96, cpt, h5md, tng, trr, pdb, pdbqt, netcdf, nc, ncdf, mdcrd$"):
        quor_py.open_trajectory_auto("frames.xyz", small)


def test_vanished_and_truncated_files_raise(tmp_path):
    gro = tmp_path / "w.gro"
    shutil.copy(mdanalysis_data("two_water_gro_multiframe.gro"), gro)
    system = quor_py.PySystem.from_file(str(gro))
    traj = quor_py.PyTrajectory.open_gro(str(gro), system)
    traj.read_chunk(max_frames=1)
    os.remove(gro)
    with pytest.raises(RuntimeError, match="^io error: "):
        traj.reset()
    traj.read_chunk()  # the open reader still reads what it holds, or ends; it never crashes

    xtc = tmp_path / "cut.xtc"
    data = mdanalysis_data("adk_oplsaa.xtc").read_bytes()
    xtc.write_bytes(data[: len(data) // 2 + 7])
    cut = quor_py.PyTrajectory.open_xtc(str(xtc), quor_py.PySystem.from_file(str(mdanalysis_data("adk_oplsaa.gro"))))
    with pytest.raises(RuntimeError):
        while cut.read_chunk(max_frames=2) is not None:
            pass
    buf = np.zeros((2, 47681, 3), dtype=np.float32)
    cut.reset()
    with pytest.raises(RuntimeError, match="xtc error: "):
        while cut.read_chunk_into(buf) > 0:
            pass


def _models_text(seed: int, record: str) -> str:
    # Three models of six atoms, coordinates drawn from `seed`, as the PDB or PDBQT columns write them.
    rng = np.random.default_rng(seed)
    lines = []
    for model in range(1, 4):
        lines.append(f"MODEL     {model:4d}")
        for i, (x, y, z) in enumerate(rng.uniform(0.0, 20.0, (6, 3)), start=1):
            lines.append(f"{record:<6s}{i:5d}  X   MOL A   1    {x:8.3f}{y:8.3f}{z:8.3f}  1.00  0.00           X")
        lines.append("ENDMDL")
    return "\n".join(lines + ["END", ""])


@pytest.mark.parametrize("fmt,ext", [("dcd", "dcd"), ("xtc", "xtc"), ("trr", "trr"), ("h5md", "h5md"),
                                     ("gro", "gro"), ("gromos96", "g96"), ("tng", "tng"), ("cpt", "cpt"),
                                     ("pdb", "pdb"), ("pdbqt", "pdbqt")])
def test_reset_after_a_change_of_directory_reads_the_file_opened(tmp_path, monkeypatch, fmt, ext):
    # Two folders with a file of the same name and other coordinates: a trajectory opened by a
    # relative path rewinds to its own file after os.chdir, whatever the reader.
    import trajtool

    for folder, seed in (("a", 1), ("b", 2)):
        (tmp_path / folder).mkdir()
        target = tmp_path / folder / f"t.{ext}"
        if fmt in ("pdb", "pdbqt"):
            target.write_text(_models_text(seed, "HETATM" if fmt == "pdb" else "ATOM"))
        else:
            trajtool.run("generate", fmt, target, 6, 1 if fmt == "cpt" else 3, "--seed", seed)
    system = quor_py.PySystem.from_arrays({"name": ["X"] * 6})
    monkeypatch.chdir(tmp_path / "a")
    traj = quor_py.open_trajectory_auto(f"t.{ext}", system)
    first = traj.read_chunk(1)["coords"]
    monkeypatch.chdir(tmp_path / "b")
    traj.reset()
    np.testing.assert_array_equal(traj.read_chunk(1)["coords"], first)
    other = quor_py.open_trajectory_auto(f"t.{ext}", system).read_chunk(1)["coords"]
    assert not np.array_equal(other, first)


@pytest.mark.parametrize("name, fmt", [("adk_dims.dcd", "dcd"), ("adk_oplsaa.xtc", "xtc")])
def test_frame_indices_count_from_where_the_reader_stands(name, fmt):
    # After five frames read, index 0 is the file's frame 5 (MDAnalysis's frame 5), -1 its last
    # frame; a refusal says the frames it counts are those left, and the rewind; a plan given frame
    # indices then warns, naming the file's frame its index 0 is.
    top = mdanalysis_data("adk_open.pdb" if fmt == "dcd" else "adk_oplsaa.gro")
    system = quor_py.PySystem.from_file(str(top))
    u = mda.Universe(str(top), str(mdanalysis_data(name)))
    n = len(u.trajectory)
    traj = quor_py.open_trajectory_auto(str(mdanalysis_data(name)), system)
    assert traj.read_chunk(max_frames=5)["frames"] == 5
    d = traj.read_frames([-1, 0])
    assert d["source_indices"] == [n - 6, 0]
    np.testing.assert_allclose(d["coords"][0], u.trajectory[n - 1].positions, atol=POS_TOL)
    np.testing.assert_allclose(d["coords"][1], u.trajectory[5].positions, atol=POS_TOL)
    traj.reset()
    traj.read_chunk(max_frames=5)
    with pytest.raises(RuntimeError) as info:
        traj.read_frames([n - 3])
    assert str(info.value) == (f"invalid: frame index {n - 3} is out of range: {n - 5} frames are left after the 5 "
                               "already read (frame indices count from where the trajectory stands; traj.reset() "
                               "counts them from its first frame)")
    traj.reset()
    traj.read_chunk(max_frames=5)
    ca = system.select("name CA")
    with pytest.warns(RuntimeWarning, match="5 frames were read before this run, so index 0 is frame 5 of the file"):
        rg = quor_py.PyRgPlan(ca).run(traj, system, frame_indices=[0, 1])
    traj.reset()
    np.testing.assert_array_equal(rg, quor_py.PyRgPlan(ca).run(traj, system, frame_indices=[5, 6]))
    traj.reset()
    traj.read_chunk(max_frames=5)
    with pytest.warns(RuntimeWarning), pytest.raises(RuntimeError, match=f"{n - 5} frames are left after the 5"):
        quor_py.PyRgPlan(ca).run(traj, system, frame_indices=[0, n])
    if n > 16:
        traj.reset()
        traj.read_frames([10])
        np.testing.assert_allclose(traj.read_frames([5])["coords"][0], u.trajectory[16].positions, atol=POS_TOL)
    # From the first frame, the refusal names the trajectory's frames as before.
    traj.reset()
    with pytest.raises(RuntimeError, match=f"^invalid: frame index {n} is out of range: the trajectory has {n} frames$"):
        traj.read_frames([n])


def test_frames_behind_the_reader_are_counted_over_every_read(tmp_path):
    # After reads of three and two frames, index 0 of a run is the file's frame 5; after a read of
    # frame 3 alone (the three before it passed over), frame 4; after two frames read into an array,
    # frame 2.
    path = str(tmp_path / "ten.dcd")
    writer = quor_py.PyTrajectoryWriter.open(path, "dcd", 3)
    for k in range(10):
        writer.write_frame(np.array([[0.0, 0.0, 0.0], [k, 0.0, 0.0], [0.0, 1.0, 0.0]], np.float32))
    writer.flush()
    del writer
    system = quor_py.PySystem.from_arrays({"name": ["A", "B", "C"]})
    traj = quor_py.open_trajectory_auto(path, system)
    traj.read_chunk(max_frames=3)
    traj.read_chunk(max_frames=2)
    with pytest.warns(RuntimeWarning, match="5 frames were read before this run, so index 0 is frame 5 of the file"):
        rg = quor_py.PyRgPlan(system.select("all")).run(traj, system, frame_indices=[0, 1])
    traj.reset()
    np.testing.assert_array_equal(rg, quor_py.PyRgPlan(system.select("all")).run(traj, system, frame_indices=[5, 6]))
    traj.reset()
    traj.read_frames([3])
    with pytest.warns(RuntimeWarning, match="4 frames were read before this run, so index 0 is frame 4 of the file"):
        quor_py.PyRgPlan(system.select("all")).run(traj, system, frame_indices=[0])
    traj.reset()
    assert traj.read_chunk_into(np.zeros((2, 3, 3), np.float32)) == 2
    with pytest.warns(RuntimeWarning, match="2 frames were read before this run"):
        quor_py.PyRgPlan(system.select("all")).run(traj, system, frame_indices=[0])
    # From the first frame a run warns of nothing; an index past the end beside one from the end is
    # refused, not dropped.
    traj.reset()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        quor_py.PyRgPlan(system.select("all")).run(traj, system, frame_indices=[0])
    for read in (lambda: traj.read_frames([-1, 10]),
                 lambda: quor_py.PyRgPlan(system.select("all")).run(traj, system, frame_indices=[-1, 10])):
        traj.reset()
        with pytest.raises(RuntimeError, match="^invalid: frame index 10 is out of range: the trajectory has 10 frames$"):
            read()
