"""H5MD reader and writer against MDAnalysis and h5py on the MDAnalysisTests H5MD files.

The reader reads the one particles group whatever its name (MDAnalysis writes ``trajectory``,
others ``atoms`` or ``system``); of several, the first in name order that holds positions. Most
tests work on a copy with a hard link ``/particles/system`` to the file's own group, so that the
file holds two names for the same bytes.
"""

from __future__ import annotations

import shutil

import numpy as np
import pytest

import trajtool

h5py = pytest.importorskip("h5py")


def linked_copy(name: str, group: str, tmp_path):
    src = trajtool.mdanalysis_data(name)
    dst = tmp_path / name
    shutil.copyfile(src, dst)
    with h5py.File(dst, "r+") as f:
        f["particles/system"] = f[f"particles/{group}"]
    return src, dst


@pytest.fixture(scope="module")
def cobrotoxin(tmp_path_factory):
    src, linked = linked_copy("cobrotoxin.h5md", "trajectory", tmp_path_factory.mktemp("h5md"))
    return src, linked, trajtool.mdanalysis_frames(src, "h5md", velocities=True, forces=True)


@pytest.fixture(scope="module")
def copper(tmp_path_factory):
    src, linked = linked_copy("cu.h5md", "atoms", tmp_path_factory.mktemp("h5md"))
    return src, linked, trajtool.mdanalysis_frames(src, "h5md")


@pytest.mark.parametrize("name", ["cobrotoxin.h5md", "cu.h5md"])
def test_files_read_whatever_their_particles_group_is_named(name, tmp_path):
    src = trajtool.mdanalysis_data(name)
    ref = trajtool.mdanalysis_frames(src, "h5md")
    d = trajtool.dump("h5md", src, tmp_path / "d.bin", want="box,time")
    np.testing.assert_allclose(d.coords, ref["coords"], rtol=1e-6, atol=1e-4)
    np.testing.assert_allclose(d.time, ref["time"], rtol=1e-6)
    np.testing.assert_allclose(d.dimensions(), ref["dimensions"], rtol=1e-6)


def mdanalysis_written(out, topology, trajectory, frames=slice(None)):
    """The frames of two MDAnalysisTests files written to `out` by MDAnalysis's H5MD writer, and
    those frames as MDAnalysis reads them back."""
    mda = pytest.importorskip("MDAnalysis")
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(trajtool.mdanalysis_data(topology)), str(trajtool.mdanalysis_data(trajectory)))
        with mda.Writer(str(out), n_atoms=u.atoms.n_atoms, format="H5MD") as w:
            for _ in u.trajectory[frames]:
                w.write(u.atoms)
        w.h5md_file.close()  # the writer leaves its file open (and locked) when it closes
    return trajtool.mdanalysis_frames(out, "h5md")


def test_file_written_by_mdanalysis_matches_mdanalysis(tmp_path):
    out = tmp_path / "adk.h5md"
    ref = mdanalysis_written(out, "adk_oplsaa.gro", "adk_oplsaa.xtc")
    with h5py.File(out, "r") as f:
        assert list(f["particles"]) == ["trajectory"]
    for chunk in (1, 64):
        d = trajtool.dump("h5md", out, tmp_path / "d.bin", chunk=chunk, want="box,time")
        assert d.n_frames == 10
        np.testing.assert_array_equal(d.coords, ref["coords"])
        np.testing.assert_allclose(d.time, ref["time"], rtol=1e-6)
        np.testing.assert_allclose(d.dimensions(), ref["dimensions"], rtol=1e-5, atol=1e-4)


def test_file_written_by_mdanalysis_from_a_charmm_trajectory(tmp_path):
    # Frames of a CHARMM DCD: MDAnalysis's writer keeps their time unit, "AKMA".
    out = tmp_path / "adk.h5md"
    ref = mdanalysis_written(out, "adk.psf", "adk_dims.dcd", slice(5))
    with h5py.File(out, "r") as f:
        assert f["particles/trajectory/position/time"].attrs["unit"] == "AKMA"
    d = trajtool.dump("h5md", out, tmp_path / "d.bin", want="box,time")
    np.testing.assert_array_equal(d.coords, ref["coords"])
    np.testing.assert_allclose(d.time, ref["time"], rtol=1e-5)


def test_refusals_name_the_file(tmp_path):
    empty = tmp_path / "empty.h5md"
    with h5py.File(empty, "w") as f:
        f.create_group("particles/solvent/velocity")
    with pytest.raises(trajtool.ToolError,
                       match=r"missing H5MD position dataset: /particles/solvent/position/value \(.*empty\.h5md\)"):
        trajtool.dump("h5md", empty, tmp_path / "d.bin")


@pytest.mark.parametrize("chunk", [1, 2, 64])
def test_cobrotoxin_matches_mdanalysis(cobrotoxin, tmp_path, chunk):
    _, linked, ref = cobrotoxin
    d = trajtool.dump("h5md", linked, tmp_path / "d.bin", chunk=chunk, want="box,time,vel,force")
    assert d.n_frames == 3 and d.n_atoms == 19385
    np.testing.assert_allclose(d.coords, ref["coords"], rtol=1e-6, atol=1e-4)
    np.testing.assert_allclose(d.time, ref["time"])
    assert list(d.box_kind) == [1, 1, 1]
    np.testing.assert_allclose(d.dimensions(), ref["dimensions"], rtol=1e-6)
    np.testing.assert_allclose(d.velocities, np.array(ref["velocities"]), rtol=1e-6, atol=1e-4)
    # MDAnalysis gives forces per ångström; ours stay in kJ mol-1 nm-1 as stored.
    np.testing.assert_allclose(d.forces, np.array(ref["forces"]) * 10.0, rtol=1e-5, atol=1e-3)


def test_cobrotoxin_skip_select_and_wants(cobrotoxin, tmp_path):
    _, linked, ref = cobrotoxin
    d = trajtool.dump("h5md", linked, tmp_path / "d.bin", skip=1, select=[7, 0, 19384, 7], want="time")
    assert d.n_frames == 2 and d.n_atoms == 4
    np.testing.assert_allclose(d.coords, ref["coords"][1:][:, [7, 0, 19384, 7]], rtol=1e-6, atol=1e-4)
    np.testing.assert_allclose(d.time, [50.0, 100.0])
    assert d.box is None and d.velocities is None
    # Velocities not wanted are not delivered; wanted ones are.
    d = trajtool.dump("h5md", linked, tmp_path / "d.bin", want="box")
    assert d.time is None and d.velocities is None and d.forces is None


@pytest.mark.parametrize("chunk", [3, 7, 20])
def test_copper_angstrom_and_femtoseconds(copper, tmp_path, chunk):
    _, linked, ref = copper
    d = trajtool.dump("h5md", linked, tmp_path / "d.bin", chunk=chunk)
    assert d.n_frames == 20 and d.n_atoms == 108
    np.testing.assert_allclose(d.coords, ref["coords"], rtol=1e-6, atol=1e-5)
    np.testing.assert_allclose(d.time, ref["time"], rtol=1e-6)
    np.testing.assert_allclose(d.dimensions(), ref["dimensions"], rtol=1e-6)


def test_writer_output_read_by_us_mdanalysis_and_h5py(cobrotoxin, tmp_path):
    _, linked, ref = cobrotoxin
    out = tmp_path / "written.h5md"
    trajtool.convert("h5md", linked, "h5md", out, want="box,time,vel,force")

    back = trajtool.dump("h5md", out, tmp_path / "back.bin", chunk=2, want="box,time,vel,force")
    np.testing.assert_allclose(back.coords, ref["coords"], rtol=1e-6, atol=1e-4)
    np.testing.assert_allclose(back.time, ref["time"])
    np.testing.assert_allclose(back.dimensions(), ref["dimensions"], rtol=1e-6)
    np.testing.assert_allclose(back.velocities, np.array(ref["velocities"]), rtol=1e-6, atol=1e-4)
    np.testing.assert_allclose(back.forces, np.array(ref["forces"]) * 10.0, rtol=1e-5, atol=1e-3)

    peer = trajtool.mdanalysis_frames(out, "h5md", velocities=True, forces=True)
    np.testing.assert_allclose(peer["coords"], ref["coords"], rtol=1e-6, atol=1e-4)
    np.testing.assert_allclose(peer["time"], ref["time"])
    np.testing.assert_allclose(peer["dimensions"], ref["dimensions"], rtol=1e-6)
    np.testing.assert_allclose(np.array(peer["velocities"]), np.array(ref["velocities"]), rtol=1e-6, atol=1e-4)
    np.testing.assert_allclose(np.array(peer["forces"]), np.array(ref["forces"]), rtol=1e-5, atol=1e-4)

    with h5py.File(out, "r") as f:
        assert list(f["h5md"].attrs["version"]) == [1, 1]
        assert f["h5md/author"].attrs["name"] == "vorn-md"
        assert f["h5md/creator"].attrs["name"] == "vorn-md"
        assert f["h5md/creator"].attrs["version"] == "0.1.0"
        assert list(f["h5md/modules/units"].attrs["version"]) == [1, 0]
        assert f["h5md/modules/units"].attrs["system"] == "SI"
        box = f["particles/system/box"]
        assert [s.decode() if isinstance(s, bytes) else s for s in box.attrs["boundary"]] == ["periodic"] * 3
        assert box.attrs["dimension"] == 3
        pos = f["particles/system/position/value"]
        assert pos.shape == (3, 19385, 3) and pos.maxshape == (None, 19385, 3) and pos.chunks == (1, 19385, 3)
        assert pos.dtype == np.dtype("<f4") and pos.compression is None
        assert pos.attrs["unit"] == "nm"
        assert f["particles/system/velocity/value"].attrs["unit"] == "nm ps-1"
        assert f["particles/system/force/value"].attrs["unit"] == "kJ mol-1 nm-1"
        edges = f["particles/system/box/edges/value"]
        assert edges.shape == (3, 3, 3) and edges.attrs["unit"] == "nm"
        np.testing.assert_allclose(edges[0], np.diag(ref["dimensions"][0][:3]) / 10.0, rtol=1e-6)
        # Position step and time are the box's datasets, not copies.
        for name in ("step", "time"):
            a, b = f[f"particles/system/position/{name}"], f[f"particles/system/box/edges/{name}"]
            assert h5py.h5o.get_info(a.id).addr == h5py.h5o.get_info(b.id).addr
        assert f["particles/system/position/step"].dtype == np.dtype("<i8")
        assert list(f["particles/system/position/step"][:]) == [0, 1, 2]
        np.testing.assert_allclose(f["particles/system/position/time"][:], [0.0, 50.0, 100.0])
        assert f["particles/system/velocity/time"].attrs["unit"] == "ps"
        assert list(f["particles/system/force/step"][:]) == [0, 1, 2]
        assert "unit" not in f["particles/system/velocity/step"].attrs
        assert set(f["particles/system"].keys()) == {"box", "force", "position", "velocity"}


def test_writer_with_positions_only(copper, tmp_path):
    _, linked, ref = copper
    out = tmp_path / "positions.h5md"
    trajtool.convert("h5md", linked, "h5md", out, want="")
    with h5py.File(out, "r") as f:
        assert f["particles/system/position/value"].shape == (20, 108, 3)
        # Groups no frame supplied data for are not written.
        assert set(f["particles/system"].keys()) == {"box", "position"}
        assert "edges" not in f["particles/system/box"]
        # A frame without time is stamped with its step.
        np.testing.assert_allclose(f["particles/system/position/time"][:], np.arange(20))
    back = trajtool.dump("h5md", out, tmp_path / "back.bin", chunk=6)
    np.testing.assert_allclose(back.coords, ref["coords"], rtol=1e-6, atol=1e-5)
    assert not back.box_kind.any()


@pytest.mark.parametrize("want", ["", "box", "time,vel", "box,time,force"])
def test_writer_output_of_partial_data_read_by_mdanalysis(cobrotoxin, tmp_path, want):
    """MDAnalysis takes a velocity, force or box group that is present to hold every frame."""
    _, linked, ref = cobrotoxin
    out = tmp_path / "partial.h5md"
    trajtool.convert("h5md", linked, "h5md", out, want=want)
    peer = trajtool.mdanalysis_frames(out, "h5md", velocities=True, forces=True)
    np.testing.assert_allclose(peer["coords"], ref["coords"], rtol=1e-6, atol=1e-4)
    if "box" in want:
        np.testing.assert_allclose(peer["dimensions"], ref["dimensions"], rtol=1e-6)
    else:
        assert not peer["dimensions"].any()
    assert all((v is not None) == ("vel" in want) for v in peer["velocities"])
    assert all((f is not None) == ("force" in want) for f in peer["forces"])
    if "vel" in want:
        np.testing.assert_allclose(np.array(peer["velocities"]), np.array(ref["velocities"]), rtol=1e-6, atol=1e-4)
    if "time" in want:
        np.testing.assert_allclose(peer["time"], ref["time"])


def test_malformed_file_is_an_error(tmp_path):
    src = trajtool.mdanalysis_data("cu_malformed.h5md")
    bad = tmp_path / "cut.h5md"
    bad.write_bytes(src.read_bytes()[:5000])
    with pytest.raises(trajtool.ToolError, match=r"H5MD error.*\(.*cut\.h5md\)"):
        trajtool.dump("h5md", bad, tmp_path / "d.bin")


def test_names_and_units_that_are_no_utf8_are_refused_naming_file_and_group(tmp_path):
    """A group name or unit text of bytes that are no UTF-8 (HDF5 stores bytes) is refused as a
    reader error naming the file and the group, never a UnicodeDecodeError."""
    quor_py = pytest.importorskip("quor_py")
    system = quor_py.PySystem.from_arrays({"name": ["X"] * 2})
    bad = tmp_path / "name.h5md"
    with h5py.File(bad, "w") as f:
        f.create_dataset("particles/qzgrp/position/value", data=np.zeros((1, 2, 3), np.float32))
    # h5py writes only UTF-8 names; the bytes of this one are changed in place (same length).
    data = bad.read_bytes()
    assert data.count(b"qzgrp") == 1
    bad.write_bytes(data.replace(b"qzgrp", b"sys\xff\xfe"))
    with pytest.raises(RuntimeError, match=r"H5MD particles group name is not valid UTF-8: "
                                           r"/particles/sys\\xff\\xfe \(.*name\.h5md\)"):
        quor_py.open_trajectory_auto(str(bad), system)
    unit = tmp_path / "unit.h5md"
    with h5py.File(unit, "w") as f:
        ds = f.create_dataset("particles/system/position/value", data=np.zeros((1, 2, 3), np.float32))
        ds.attrs.create("unit", b"n\xe9m", dtype=h5py.string_dtype("utf-8"))
    with pytest.raises(RuntimeError, match=r"unsupported H5MD unit attribute representation on "
                                           r"/particles/system/position/value \(.*unit\.h5md\)"):
        quor_py.open_trajectory_auto(str(unit), system)


def open_in_child(path):
    """Opens a two-atom H5MD file in a child interpreter (HDF5 may kill the process that reads a
    damaged file) and prints the refusal; the child must end normally."""
    import subprocess
    import sys

    code = ("import quor_py, sys\n"
            "s = quor_py.PySystem.from_arrays({'name': ['X', 'X']})\n"
            "try:\n    quor_py.open_trajectory_auto(sys.argv[1], s)\n"
            "except RuntimeError as e:\n    print(e)\n")
    proc = subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr[-2000:]
    return proc


@pytest.mark.parametrize("damage", ["free_space_of_size_0", "string_past_its_collection", "index_of_no_object"])
def test_damaged_global_heap_behind_a_unit_is_refused(tmp_path, damage):
    """A variable-length unit string lives in the file's global heap, which HDF5 1.10 trusts when it
    reads the attribute (a free-space record of size 0 hangs it, a size or index past the collection
    reads out of bounds). Such files are refused naming the dataset; each open runs in a child
    process so that a fault cannot take the test run with it."""

    path = tmp_path / f"{damage}.h5md"
    with h5py.File(path, "w") as f:
        ds = f.create_dataset("particles/system/position/value", data=np.ones((1, 2, 3), np.float32))
        ds.attrs["unit"] = "nm"
    data = bytearray(path.read_bytes())
    gcol = data.find(b"GCOL")
    assert gcol > 0 and data[gcol + 16] == 1  # object 1: the two bytes of "nm"
    if damage == "free_space_of_size_0":
        data[gcol + 48:gcol + 56] = bytes(8)  # the free-space record after "nm"
    elif damage == "string_past_its_collection":
        data[gcol + 24:gcol + 32] = (1 << 40).to_bytes(8, "little")
    else:
        ref = data.find(b"\x02\x00\x00\x00" + gcol.to_bytes(8, "little") + b"\x01\x00\x00\x00")
        assert ref > 0
        data[ref + 12:ref + 16] = (0x60000001).to_bytes(4, "little")
    path.write_bytes(bytes(data))
    proc = open_in_child(path)
    assert "damaged H5MD unit attribute on /particles/system/position/value" in proc.stdout
    assert path.name in proc.stdout


def test_chunk_dimension_of_zero_is_refused_before_hdf5_opens_the_dataset(tmp_path):
    """HDF5 1.10 divides by the chunk dimensions when it opens a dataset (SIGFPE for a 0): a layout
    with a chunk dimension of 0 is refused naming the dataset and the file, in a child process."""

    path = tmp_path / "chunk0.h5md"
    with h5py.File(path, "w") as f:
        f.create_dataset("particles/system/position/value", data=np.ones((1, 2, 3), np.float32), chunks=(1, 2, 3),
                         maxshape=(None, 2, 3))
    data = bytearray(path.read_bytes())
    dims = b"".join(d.to_bytes(4, "little") for d in (1, 2, 3, 4))  # the chunk, then the element size
    at = data.find(dims)
    assert at > 11 and data[at - 11:at - 8] == b"\x03\x02\x04"  # layout message version 3, chunked, rank 4
    data[at:at + 4] = bytes(4)
    path.write_bytes(bytes(data))
    proc = open_in_child(path)
    assert "damaged H5MD dataset layout of /particles/system/position/value: a chunk dimension of 0" in proc.stdout
    assert path.name in proc.stdout


def test_frames_without_a_box_among_boxed_ones(tmp_path):
    """Frames with a box, without one, with a triclinic one and without again (as chemfiles'
    cell_shapes.xtc has them): the box group holds a row per frame, zeros where the frame has
    none, and MDAnalysis and this reader read every frame's box or its absence."""
    import quor_py

    x = (np.arange(30, dtype=np.float32).reshape(10, 3) % 7) * 1.5
    out = tmp_path / "boxes.h5md"
    w = quor_py.PyTrajectoryWriter.open(str(out), "h5md", 10)
    tric = np.array([[30, 0, 0], [5, 28, 0], [2, 3, 26]], np.float32)
    frames = [None, {"box_lengths": np.array([30, 31, 32], np.float32)}, None, {"box_matrix": tric}, None]
    for k, box in enumerate(frames):
        w.write_frame(x + k, time_ps=float(k), **(box or {}))
    w.flush()
    del w
    with h5py.File(out, "r") as f:
        edges = f["particles/system/box/edges"]
        assert edges["value"].shape == (5, 3, 3) and list(edges["step"][:]) == [0, 1, 2, 3, 4]
    back = trajtool.dump("h5md", out, tmp_path / "back.bin", want="box,time")
    assert list(back.box_kind) == [0, 1, 0, 2, 0]
    peer = trajtool.mdanalysis_frames(out, "h5md")
    assert len(peer["coords"]) == 5
    lengths = [d[:3].tolist() for d in peer["dimensions"]]
    np.testing.assert_allclose(lengths[1], [30, 31, 32], rtol=1e-6)
    np.testing.assert_allclose(lengths[3], [30, np.hypot(5, 28), np.sqrt(4 + 9 + 26 ** 2)], rtol=1e-5)
    assert not any(np.any(lengths[k]) for k in (0, 2, 4))
