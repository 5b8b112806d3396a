"""Writing from Python: PyTrajectoryWriter round trips read back by MDAnalysis, PyStructureWriter
files and the frame editor."""

from __future__ import annotations

import subprocess
import sys

import numpy as np
import pytest

import quor_py
from trajtool import mdanalysis_data, mdanalysis_frames

mda = pytest.importorskip("MDAnalysis")


@pytest.fixture(scope="module")
def cobrotoxin():
    system = quor_py.PySystem.from_file(str(mdanalysis_data("cobrotoxin.pdb")))
    traj = quor_py.open_trajectory_auto(str(mdanalysis_data("cobrotoxin.trr")), system)
    frames = traj.read_chunk(include_velocities=True, include_forces=True)
    return system, frames


@pytest.mark.parametrize("fmt", ["xtc", "trr", "dcd", "gro"])
def test_writer_round_trip_through_mdanalysis(tmp_path, cobrotoxin, fmt):
    system, frames = cobrotoxin
    n = system.n_atoms()
    path = tmp_path / f"out.{fmt}"
    w = quor_py.PyTrajectoryWriter.open(str(path), f" {fmt.upper()} ", n, n_frames=3)
    for i in range(frames["frames"]):
        w.write_frame(np.ascontiguousarray(frames["coords"][i]), box_lengths=frames["box"][i],
                      time_ps=float(frames["time_ps"][i]),
                      velocities=frames["velocities"][i] if fmt in ("trr", "gro") else None)
        if i == 0 and fmt != "tng":  # the TNG writer completes its file on flush
            w.flush()  # the writer stays usable
    del w
    if fmt == "tng":
        pytest.importorskip("pytng")
    if fmt == "dcd":
        from MDAnalysis.lib.formats.libdcd import DCDFile

        with DCDFile(str(path)) as f:  # the file carries no time step, which MDAnalysis's reader divides by
            data = f.readframes()
        ref = {"coords": data.xyz, "dimensions": data.unitcell[:, [0, 2, 5]]}  # stored as a, gamma, b, beta, alpha, c
    else:
        ref = mdanalysis_frames(path, fmt.upper())
    if fmt == "gro":  # MDAnalysis reads the first frame of a GRO file only
        frames = {k: v[:1] if isinstance(v, np.ndarray) else v for k, v in frames.items()}
    tol = 6e-3 if fmt in ("xtc", "gro") else 1e-4
    np.testing.assert_allclose(ref["coords"], frames["coords"], atol=tol)
    np.testing.assert_allclose(ref["dimensions"][:, :3], frames["box"], rtol=1e-5, atol=tol)
    if fmt != "dcd":
        np.testing.assert_allclose(ref["time"], frames["time_ps"], rtol=1e-5)


def test_h5md_and_cpt_writers_read_back(tmp_path, cobrotoxin):
    system, frames = cobrotoxin
    for fmt in ("h5md", "cpt", "tng"):
        path = tmp_path / f"out.{fmt}"
        w = quor_py.PyTrajectoryWriter.open(str(path), fmt, system.n_atoms())
        w.write_frame(np.ascontiguousarray(frames["coords"][1]), box_lengths=frames["box"][1], step=7,
                      time_ps=float(frames["time_ps"][1]), velocities=frames["velocities"][1],
                      lambda_value=0.25 if fmt == "cpt" else None)  # H5MD and TNG hold no lambda
        w.flush()
        del w
        back = quor_py.open_trajectory_auto(str(path), system).read_frames([0], include_time=True,
                                                                           include_velocities=True)
        np.testing.assert_allclose(back["coords"][0], frames["coords"][1], atol=6e-3 if fmt == "tng" else 1e-4)
        np.testing.assert_allclose(back["box"][0], frames["box"][1], rtol=1e-6)
        np.testing.assert_allclose(back["time_ps"], frames["time_ps"][1:2], rtol=1e-6)


def test_writer_checks(tmp_path):
    coords = np.zeros((4, 3), dtype=np.float32)
    with pytest.raises(RuntimeError, match="^n_atoms must be > 0$"):
        quor_py.PyTrajectoryWriter.open(str(tmp_path / "a.xyz"), "xyz", 0)
    for fmt in ("pdb", "xyz", ""):
        with pytest.raises(ValueError, match=f"^unsupported trajectory writer format: {fmt}$"):
            quor_py.PyTrajectoryWriter.open(str(tmp_path / "a"), fmt, 4)
    gro = quor_py.PyTrajectoryWriter.open(str(tmp_path / "a.gro"), "gro", 4)
    with pytest.raises(RuntimeError, match="^selected trajectory writer does not support the requested extras$"):
        gro.write_frame(coords, forces=coords)
    with pytest.raises(ValueError, match=r"^coords must have shape \(4, 3\)$"):
        gro.write_frame(np.zeros((5, 3), dtype=np.float32))
    with pytest.raises(ValueError, match=r"^coords must have shape \(4, 3\)$"):
        gro.write_frame(coords, velocities=np.zeros((4, 2), dtype=np.float32))
    with pytest.raises(TypeError):
        gro.write_frame(coords.astype(np.float64))
    with pytest.raises(RuntimeError, match=r"^box_matrix must have shape \(3, 3\)$"):
        gro.write_frame(coords, box_matrix=np.zeros((2, 3), dtype=np.float32))
    with pytest.raises(RuntimeError, match=r"^box_lengths must have shape \(3,\) or \(6,\)$"):
        gro.write_frame(coords, box_lengths=np.zeros(2, dtype=np.float32))
    with pytest.raises(OverflowError):
        gro.write_frame(coords, step=-1)
    gro.close()
    assert not (tmp_path / "a.gro").exists()  # a writer that refused a frame puts no file in place
    gro = quor_py.PyTrajectoryWriter.open(str(tmp_path / "a.gro"), "gro", 4)
    gro.write_frame(coords, step=100)
    gro.write_frame(coords, box_matrix=np.eye(3, dtype=np.float32) * 30, box_lengths=np.zeros(7, dtype=np.float32))
    del gro
    text = (tmp_path / "a.gro").read_text()
    assert "step= 100" in text and "step= 1" in text  # default step is the count written before
    with pytest.raises(RuntimeError, match="^io error: "):
        quor_py.PyTrajectoryWriter.open(str(tmp_path / "missing" / "a.dcd"), "dcd", 4)


def test_structure_writer_pdb_and_gro(tmp_path):
    top = mdanalysis_data("adk_open.pdb")
    system = quor_py.PySystem.from_file(str(top))
    coords = system.positions0()
    with pytest.raises(RuntimeError, match="^n_atoms must be > 0$"):
        quor_py.PyStructureWriter.open(str(tmp_path / "missing.pdb"), 0)
    with pytest.raises(RuntimeError, match="^mismatch: topology atom count 3341 does not match trajectory atom count "
                                           "3342$"):
        quor_py.PyStructureWriter.open(str(top), 3342)
    w = quor_py.PyStructureWriter.open(str(top), 3341, topology_format=" PDB ")
    w.write_structure(str(tmp_path / "f.PDB"), coords, frame_index=7, time_ps=12.5)
    lines = (tmp_path / "f.PDB").read_text().splitlines()
    # Without a box the template's own CRYST1 cell is written.
    assert lines[:4] == ["HEADER    GENERATED BY VORN-MD FRAMES", "TITLE     vorn-md frame 7 time_ps=12.5",
                         "REMARK     Generated by vorn-md frames",
                         "CRYST1   80.017   80.017   80.017  60.00  60.00  90.00 P 1           1"]
    u = mda.Universe(str(tmp_path / "f.PDB"))
    np.testing.assert_allclose(u.atoms.positions, coords, atol=1e-3)
    w.write_structure(str(tmp_path / "f.gro"), coords, box_lengths=np.array([80, 80, 80], dtype=np.float32),
                      time_ps=100.0)
    raw = (tmp_path / "f.gro").read_bytes()
    assert raw.startswith(b"Generated by vorn-md frame 0 time_ps=100\n") and raw.endswith(b"\n") and b"\r" not in raw
    u = mda.Universe(str(tmp_path / "f.gro"))
    np.testing.assert_allclose(u.atoms.positions, coords, atol=6e-3)
    np.testing.assert_allclose(u.dimensions[:3], [80, 80, 80], atol=1e-3)
    for bad, tail in (("f.pdbqt", ".pdbqt"), ("f.cif", ".cif"), ("noext", ".")):
        with pytest.raises(RuntimeError, match=f"^invalid: unsupported structure output extension: \\{tail}$"):
            w.write_structure(str(tmp_path / bad), coords)
    far = coords.copy()
    far[0, 0] = 10000.0
    with pytest.raises(RuntimeError, match="^invalid: PDB files require coordinates between -999.999 and 9999.999 A$"):
        w.write_structure(str(tmp_path / "far.pdb"), far)
    w.write_structure(str(tmp_path / "far.gro"), far)  # 1000 nm is inside the GRO columns


def test_frame_editor_ranges_and_outputs(tmp_path):
    top, xtc = str(mdanalysis_data("adk_oplsaa.gro")), str(mdanalysis_data("adk_oplsaa.xtc"))
    ref = mdanalysis_frames(xtc, "XTC")
    res = quor_py.PyFrameEditor.run(top, xtc, str(tmp_path / "cut.trr"), begin=2, end=10, step=3)
    assert list(res) == ["status", "command", "topology", "trajectory", "selection", "written_frames", "output_mode",
                         "outputs"]
    assert res["selection"] == {"mode": "range", "begin": 2, "end": 10, "step": 3}
    assert (res["written_frames"], res["output_mode"], res["trajectory"]["total_frames"]) == (3, "trajectory", None)
    got = mdanalysis_frames(tmp_path / "cut.trr", "TRR")
    np.testing.assert_allclose(got["coords"], ref["coords"][[2, 5, 8]], atol=1e-4)
    np.testing.assert_allclose(got["time"], ref["time"][[2, 5, 8]], rtol=1e-6)

    pdb, cxtc = str(mdanalysis_data("cobrotoxin.pdb")), str(mdanalysis_data("cobrotoxin.xtc"))
    res = quor_py.PyFrameEditor.run(pdb, cxtc, str(tmp_path / "out.PDB"), begin=0, end=3, step=2, chunk_frames=0)
    assert res["output_mode"] == "structure_series"
    assert [p.rsplit("/", 1)[1] for p in res["outputs"]] == ["out_0.pdb", "out_2.pdb"]
    assert not (tmp_path / "out.PDB").exists() and not (tmp_path / "out.pdb").exists()
    res = quor_py.PyFrameEditor.run(pdb, cxtc, str(tmp_path / "x.gro"), begin=1, end=3)
    assert [p.rsplit("/", 1)[1] for p in res["outputs"]] == ["x_1.gro", "x_2.gro"]
    assert not (tmp_path / "x.gro").exists()
    cref = mdanalysis_frames(cxtc, "XTC")
    title = (tmp_path / "out_2.pdb").read_text().splitlines()[1]
    assert title == "TITLE     vorn-md frame 2 time_ps=" + f"{cref['time'][2]:.6f}".rstrip("0").rstrip(".")
    np.testing.assert_allclose(mda.Universe(str(tmp_path / "out_2.pdb")).atoms.positions, cref["coords"][2],
                               atol=1e-3)

    res = quor_py.PyFrameEditor.run(top, xtc, str(tmp_path / "last.xtc"), begin=9)
    assert (res["output_mode"], res["trajectory"]["total_frames"], res["selection"]["end"]) == ("trajectory", 10, 10)
    res = quor_py.PyFrameEditor.run(top, xtc, str(tmp_path / "one.xtc"), index=4, step=0, begin=99)
    assert res["selection"] == {"mode": "single", "index": 4} and res["written_frames"] == 1
    with pytest.raises(ValueError, match="^frame index 10 is out of range$"):
        quor_py.PyFrameEditor.run(top, xtc, str(tmp_path / "x.xtc"), index=10)
    with pytest.raises(ValueError, match="^begin frame is greater than or equal to end frame$"):
        quor_py.PyFrameEditor.run(top, xtc, str(tmp_path / "x.xtc"), begin=12, end=20)
    with pytest.raises(ValueError, match="^step must be >= 1$"):
        quor_py.PyFrameEditor.run(top, xtc, str(tmp_path / "x.xtc"), step=0)
    with pytest.raises(ValueError, match=r"^unsupported output extension: \.gz$"):
        quor_py.PyFrameEditor.run(top, xtc, str(tmp_path / "x.gro.gz"))
    with pytest.raises(ValueError, match="^topology format must be pdb, pdbqt, or gro$"):
        quor_py.PyFrameEditor.run(top, xtc, str(tmp_path / "x.xtc"), topology_format="mol2")
    # A topology without coordinates is refused naming the ways: a structure of the same atoms, or
    # the trajectory writer, which needs no topology.
    for given in (dict(topology_format="prmtop"), dict(topology_format="top")):
        with pytest.raises(ValueError) as info:
            quor_py.PyFrameEditor.run(top, xtc, str(tmp_path / "x.xtc"), **given)
        assert str(info.value).startswith(f"topology format must be pdb, pdbqt, or gro: a {given['topology_format']} "
                                          "topology holds no coordinates")
        assert "give a PDB or GRO file of the same atoms" in str(info.value) and "PyTrajectoryWriter" in str(info.value)


# Values the TNG compressor cannot take: beyond its integers (+-1,073,741 nm), and atoms spread over
# more than that along one axis (the library's position packing never ends on them: 1,073,741.8 nm
# of spread hangs it, 1,073,741.6 nm does not).
TNG_REFUSED = [(np.inf, None, "must be finite and within"), (np.nan, None, "must be finite and within"),
               (1e9, None, "must be finite and within"), (3e7, None, "must be finite and within"),
               (5368709.0, -5368709.0, "spread over 1073741.8"), (1e7, -1e7, "spread over 2000000.0")]


@pytest.mark.parametrize("value, other, words", TNG_REFUSED)
def test_tng_writer_refuses_values_it_cannot_compress(tmp_path, value, other, words):
    # In a child process: a frame the bound lets through would hang the writer.
    script = f"""
import numpy as np, quor_py
coords = np.zeros((4, 3), dtype=np.float32)
coords[2, 1], coords[3, 1] = float("{value}"), float("{0.0 if other is None else other}")
w = quor_py.PyTrajectoryWriter.open({str(tmp_path / "a.tng")!r}, "tng", 4)
try:
    w.write_frame(coords, step=7)
except RuntimeError as e:
    print(e)
try:
    w.write_frame(np.zeros((4, 3), dtype=np.float32))  # the writer answers: nothing more is written
except RuntimeError as e:
    print(e)
w.close()
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(f"invalid: TNG positions {words}"), done.stdout
    assert "(the frame of step 7 is refused)" in done.stdout
    assert "an earlier frame was refused; nothing more is written" in done.stdout


@pytest.mark.parametrize("fmt, value", [("tng", 3e7), ("tng", np.nan), ("gro", 3e12)])
def test_a_writer_whose_every_frame_was_refused_leaves_the_earlier_file_as_it_was(tmp_path, fmt, value):
    path = tmp_path / f"kept.{fmt}"
    system = quor_py.PySystem.from_arrays({"name": ["C"] * 3})
    w = quor_py.PyTrajectoryWriter.open(str(path), fmt, 3)
    for i in range(3):
        w.write_frame(np.full((3, 3), float(i), np.float32), step=i, time_ps=float(i))
    w.close()
    earlier = path.read_bytes()
    w = quor_py.PyTrajectoryWriter.open(str(path), fmt, 3)
    with pytest.raises(RuntimeError, match="^invalid: "):
        w.write_frame(np.array([[0, 0, 0], [value, 0, 0], [0, 0, 0]], np.float32))
    w.close()
    assert path.read_bytes() == earlier
    assert quor_py.open_trajectory_auto(str(path), system).count_frames() == 3
    # A frame refused after others were taken: the file would lack it, and the earlier one stays too.
    w = quor_py.PyTrajectoryWriter.open(str(path), fmt, 3)
    w.write_frame(np.zeros((3, 3), np.float32), step=0)
    with pytest.raises(RuntimeError, match="^invalid: "):
        w.write_frame(np.array([[0, 0, 0], [value, 0, 0], [0, 0, 0]], np.float32), step=1)
    w.close()
    assert path.read_bytes() == earlier
    # Refused after a flush put the new file in place: the file keeps the frames flushed before it,
    # and close() says that nothing more was written.
    w = quor_py.PyTrajectoryWriter.open(str(path), fmt, 3)
    for i in range(2):
        w.write_frame(np.full((3, 3), float(i), np.float32), step=i, time_ps=float(i))
    w.flush()
    with pytest.raises(RuntimeError, match="^invalid: "):
        w.write_frame(np.array([[0, 0, 0], [value, 0, 0], [0, 0, 0]], np.float32), step=2)
    with pytest.raises(RuntimeError, match="an earlier frame was refused; nothing more is written"):
        w.close()
    assert quor_py.open_trajectory_auto(str(path), system).count_frames() == 2


def test_non_finite_coordinates_round_trip_through_trr(tmp_path):
    coords = np.zeros((4, 3), dtype=np.float32)
    coords[1, 1], coords[2, 0] = np.nan, np.inf
    w = quor_py.PyTrajectoryWriter.open(str(tmp_path / "a.trr"), "trr", 4)
    w.write_frame(coords, box_lengths=np.array([np.nan, 1, 1], dtype=np.float32), time_ps=float("nan"))
    del w
    system = quor_py.PySystem.from_arrays({"name": ["X"] * 4})
    d = quor_py.open_trajectory_auto(str(tmp_path / "a.trr"), system).read_chunk()
    np.testing.assert_array_equal(d["coords"][0], coords)


@pytest.mark.parametrize("value", [3e7, np.nan])
def test_tng_writer_refuses_velocities_it_cannot_compress(tmp_path, value):
    # Velocities are compressed as positions are: one beyond the compressor's integers refuses its
    # frame. In a child process, as above.
    script = f"""
import numpy as np, quor_py
velocities = np.zeros((4, 3), dtype=np.float32)
velocities[2, 0] = float("{value}")
w = quor_py.PyTrajectoryWriter.open({str(tmp_path / "v.tng")!r}, "tng", 4)
try:
    w.write_frame(np.zeros((4, 3), dtype=np.float32), velocities=velocities, step=3)
except RuntimeError as e:
    print(e)
w.close()
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("invalid: TNG velocities must be finite and within"), done.stdout
    assert "(the frame of step 3 is refused)" in done.stdout
