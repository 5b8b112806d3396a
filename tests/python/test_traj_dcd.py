"""DCD reader and writer against MDAnalysis on real CHARMM, NAMD and LAMMPS files."""

import os
import struct
import subprocess
import sys
import warnings

import numpy as np
import pytest

import trajtool as tt

# (file, boxes compared with MDAnalysis)
REAL_FILES = [
    ("adk_dims.dcd", True),  # CHARMM, no unit cells
    ("adk_gbis_tmd-fast1_NAMD.dcd", True),  # NAMD
    ("SiN_tric_namd.dcd", True),  # NAMD, triclinic cell
    ("watdyn.dcd", True),  # CHARMM, orthorhombic cells
    ("lammps/ifabp_apo_100mM.dcd", True),  # LAMMPS, plain cell layout
    ("tip125_tric_C36.dcd", True),  # CHARMM c36: the cell record holds the box's shape matrix
]


def dcd_records(src):
    """The record payloads of a little-endian, 4-byte-marker DCD, in order."""
    data = src.read_bytes()
    records, off = [], 0
    while off < len(data):
        (n,) = struct.unpack_from("<i", data, off)
        records.append(data[off + 4: off + 4 + n])
        off += 8 + n
    return records


def recode_dcd(src, dst, marker_width=4, big_endian=False):
    """Rewrites a little-endian, 4-byte-marker DCD with other markers and byte order."""
    records = dcd_records(src)
    natoms = struct.unpack("<i", records[2])[0]
    order = ">" if big_endian else "<"
    mark = (order + ("q" if marker_width == 8 else "i"))

    def words(payload, width=4):
        if not big_endian:
            return payload
        return np.frombuffer(payload, "<u%d" % width).byteswap().tobytes()

    out = bytearray()
    for i, rec in enumerate(records):
        if i == 0:  # header: tag bytes stay, numbers swap
            payload = rec[:4] + words(rec[4:])
        elif i == 1:  # title: line count swaps, text stays
            payload = words(rec[:4]) + rec[4:]
        elif len(rec) == 48 and len(rec) != 4 * natoms:  # 64-bit unit cell
            payload = words(rec, 8)
        else:
            payload = words(rec)
        out += struct.pack(mark, len(payload)) + payload + struct.pack(mark, len(payload))
    dst.write_bytes(bytes(out))


def widen_dcd(src, dst, min_atoms, max_frames=8):
    """Rewrites a little-endian, 4-byte-marker DCD with its atoms written over until a frame holds at
    least `min_atoms`, and its first `max_frames` frames alone. Returns the number of copies."""
    records = dcd_records(src)
    natoms = struct.unpack("<i", records[2])[0]
    copies = -(-min_atoms // natoms)
    coord_records = [i for i, rec in enumerate(records) if i > 2 and len(rec) == 4 * natoms]
    kept = set(coord_records[: 3 * max_frames])
    last = max(kept)
    frames = min(max_frames, len(coord_records) // 3)
    out = bytearray()
    for i, rec in enumerate(records[: last + 1]):
        if i == 0:
            rec = rec[:4] + struct.pack("<i", frames) + rec[8:]
        elif i == 2:
            rec = struct.pack("<i", natoms * copies)
        elif i in kept:
            rec = rec * copies
        out += struct.pack("<i", len(rec)) + rec + struct.pack("<i", len(rec))
    dst.write_bytes(bytes(out))
    return copies


def mdanalysis_dcd_raw(path):
    """Coordinates and [a, b, c, alpha, beta, gamma] of every frame, read by MDAnalysis's DCD file
    layer from the raw CHARMM-layout cell values."""
    libdcd = pytest.importorskip("MDAnalysis.lib.formats.libdcd")
    coords, dims = [], []
    with libdcd.DCDFile(str(path)) as f:
        for frame in f:
            coords.append(np.array(frame.xyz))
            a, cos_g, b, cos_b, cos_a, c = frame.unitcell
            angles = np.degrees(np.arccos(np.clip([cos_a, cos_b, cos_g], -1, 1)))
            dims.append(np.array([a, b, c, *angles]) if a > 0 else np.zeros(6))
    return np.array(coords), np.array(dims)


@pytest.fixture(scope="module")
def reference():
    cache = {}

    def get(name):
        if name not in cache:
            cache[name] = tt.mdanalysis_frames(tt.mdanalysis_data(name), "dcd")
        return cache[name]

    return get


@pytest.mark.parametrize("name,boxes", REAL_FILES)
@pytest.mark.parametrize("chunk", [1, 3, 64])
def test_real_files_match_mdanalysis(tmp_path, reference, name, boxes, chunk):
    ref = reference(name)
    got = tt.dump("dcd", tt.mdanalysis_data(name), tmp_path / "d.bin", chunk=chunk)
    assert got.n_frames == len(ref["coords"])
    np.testing.assert_array_equal(got.coords, ref["coords"])
    if boxes:
        np.testing.assert_allclose(got.dimensions(), ref["dimensions"], rtol=1e-5, atol=1e-4)
    else:
        assert not got.box_kind.any()
    assert np.isnan(got.time).all()  # DCD frames carry no times


@pytest.mark.parametrize("marker_width,big_endian", [(4, True), (8, False), (8, True)])
@pytest.mark.parametrize("name", ["adk_dims.dcd", "SiN_tric_namd.dcd", "watdyn.dcd"])
def test_other_byte_orders_and_marker_widths(tmp_path, reference, name, marker_width, big_endian):
    ref = reference(name)
    recoded = tmp_path / "recoded.dcd"
    recode_dcd(tt.mdanalysis_data(name), recoded, marker_width, big_endian)
    got = tt.dump("dcd", recoded, tmp_path / "d.bin", chunk=3)
    np.testing.assert_array_equal(got.coords, ref["coords"])
    np.testing.assert_allclose(got.dimensions(), ref["dimensions"], rtol=1e-5, atol=1e-4)


def test_skip_and_selected_reads(tmp_path, reference):
    name = "adk_gbis_tmd-fast1_NAMD.dcd"
    ref = reference(name)
    path = tt.mdanalysis_data(name)
    skipped = tt.dump("dcd", path, tmp_path / "s.bin", skip=37, chunk=5)
    np.testing.assert_array_equal(skipped.coords, ref["coords"][37:])
    picks = [3340, 0, 17, 17, 1200]
    for chunk in (1, 3, 64):
        sel = tt.dump("dcd", path, tmp_path / "p.bin", select=picks, chunk=chunk)
        np.testing.assert_array_equal(sel.coords, ref["coords"][:, picks])
    both = tt.dump("dcd", path, tmp_path / "b.bin", select=picks, skip=95)
    np.testing.assert_array_equal(both.coords, ref["coords"][95:, picks])
    empty = tt.dump("dcd", path, tmp_path / "e.bin", select=[])
    assert empty.n_frames == 100 and empty.n_atoms == 0


@pytest.mark.parametrize("min_atoms", [6145, 16385])
@pytest.mark.parametrize("marker_width,big_endian", [(4, False), (8, True)])
@pytest.mark.parametrize("name", [name for name, _ in REAL_FILES])
def test_selected_reads_of_large_frames_match_whole_reads(tmp_path, reference, name, marker_width, big_endian,
                                                          min_atoms):
    """Frames of many atoms (each real file's atoms written over past 6,144 and past 16,384) are read
    selected from the selected atoms' bytes alone: the whole read's rows and cells, in each layout."""
    ref = reference(name)
    wide, recoded = tmp_path / "wide.dcd", tmp_path / "recoded.dcd"
    copies = widen_dcd(tt.mdanalysis_data(name), wide, min_atoms)
    recode_dcd(wide, recoded, marker_width, big_endian)
    whole = tt.dump("dcd", recoded, tmp_path / "w.bin")
    frames = min(8, len(ref["coords"]))
    np.testing.assert_array_equal(whole.coords, np.tile(ref["coords"][:frames], (1, copies, 1)))
    n = whole.n_atoms
    picks = [n - 1, 0, 17, 17, n // 2, 4000]
    for chunk in (1, 64):
        sel = tt.dump("dcd", recoded, tmp_path / "s.bin", select=picks, chunk=chunk)
        np.testing.assert_array_equal(sel.coords, whole.coords[:, picks])
        np.testing.assert_array_equal(sel.box_kind, whole.box_kind)
        np.testing.assert_array_equal(sel.box, whole.box)
    head = tt.dump("dcd", recoded, tmp_path / "h.bin", select=range(3341), skip=1)
    np.testing.assert_array_equal(head.coords, whole.coords[1:, :3341])


@pytest.mark.parametrize("name", ["SiN_tric_namd.dcd", "watdyn.dcd", "adk_dims.dcd"])
def test_writer_round_trip_through_mdanalysis(tmp_path, reference, name):
    ref = reference(name)
    out = tmp_path / "out.dcd"
    tt.convert("dcd", tt.mdanalysis_data(name), "dcd", out)
    back = tt.dump("dcd", out, tmp_path / "d.bin")
    np.testing.assert_array_equal(back.coords, ref["coords"])
    coords, dims = mdanalysis_dcd_raw(out)
    np.testing.assert_array_equal(coords, ref["coords"])
    np.testing.assert_allclose(dims, ref["dimensions"], rtol=1e-5, atol=1e-3)
    np.testing.assert_allclose(back.dimensions(), ref["dimensions"], rtol=1e-5, atol=1e-3)


def test_xtc_converted_to_dcd_keeps_triclinic_boxes(tmp_path):
    src = tt.mdanalysis_data("adk_oplsaa.xtc")
    ref = tt.mdanalysis_frames(src, "xtc")
    out = tmp_path / "adk.dcd"
    tt.convert("xtc", src, "dcd", out)
    coords, dims = mdanalysis_dcd_raw(out)
    np.testing.assert_allclose(coords, ref["coords"], atol=1e-4)
    np.testing.assert_allclose(dims, ref["dimensions"], rtol=1e-5, atol=1e-3)


def test_damaged_file_reports_an_error(tmp_path):
    data = tt.mdanalysis_data("watdyn.dcd").read_bytes()
    cut = tmp_path / "cut.dcd"
    cut.write_bytes(data[: len(data) - 30])
    with pytest.raises(tt.ToolError, match="io error"):
        tt.dump("dcd", cut, tmp_path / "d.bin")
    with pytest.raises(tt.ToolError, match="io error"):
        tt.dump("dcd", tt.mdanalysis_data("empty.dcd"), tmp_path / "d.bin")


def test_c36_shape_matrix_cells_match_mdanalysis(tmp_path, reference):
    ref = reference("tip125_tric_C36.dcd")
    got = tt.dump("dcd", tt.mdanalysis_data("tip125_tric_C36.dcd"), tmp_path / "d.bin")
    assert (got.box_kind == 2).all()
    np.testing.assert_allclose(got.dimensions()[0], [35.446, 35.062, 34.159, 91.328, 61.735, 44.407], atol=2e-3)
    # The box vectors are those of the file's frame: the symmetric shape matrix itself.
    np.testing.assert_allclose(got.box, np.transpose(got.box, (0, 2, 1)))


@pytest.mark.parametrize("name,frames", [("adk_dims.dcd", 98), ("watdyn.dcd", 10), ("tip125_tric_C36.dcd", 10)])
def test_frame_count_is_what_the_file_holds(name, frames):
    """adk_dims.dcd announces 500 frames in its header and holds 98."""
    quor_py = pytest.importorskip("quor_py")
    path = tt.mdanalysis_data(name)
    ref = tt.mdanalysis_frames(path, "dcd")
    assert len(ref["coords"]) == frames
    system = quor_py.PySystem.from_arrays({"name": ["X"] * ref["coords"].shape[1]})
    traj = quor_py.PyTrajectory.open_dcd(str(path), system)
    assert traj.count_frames() == frames
    last = traj.read_frames([-1])
    assert last is not None and last["source_indices"] == [frames - 1]
    np.testing.assert_array_equal(last["coords"][0, :, :3], ref["coords"][-1])


@pytest.mark.parametrize("name", ["watdyn.dcd", "SiN_tric_namd.dcd", "tip125_tric_C36.dcd"])
def test_our_files_read_by_mdanalysis_trajectory_reader(tmp_path, reference, name):
    """MDAnalysis's DCD reader (not only its file layer) reads what we write: same atoms,
    coordinates and boxes."""
    ref = reference(name)
    out = tmp_path / "out.dcd"
    tt.convert("dcd", tt.mdanalysis_data(name), "dcd", out)
    peer = tt.mdanalysis_frames(out, "dcd")
    np.testing.assert_array_equal(peer["coords"], ref["coords"])
    np.testing.assert_allclose(peer["dimensions"], ref["dimensions"], rtol=1e-5, atol=1e-3)


def test_run_with_chunk_tuning_continues_where_the_reader_stands(tmp_path):
    """A DCD of 2,500 frames (MDAnalysis's writer announces the count in the header) has its chunk
    size timed on its own frames: the run still starts where the reader stood and reads on to the
    end, and a second run finds nothing left."""
    quor_py = pytest.importorskip("quor_py")
    mda = pytest.importorskip("MDAnalysis")
    path = tmp_path / "long.dcd"
    rng = np.random.default_rng(1)
    u = mda.Universe.empty(4, trajectory=True)
    with mda.coordinates.DCD.DCDWriter(str(path), n_atoms=4) as w:
        for _ in range(2500):
            u.atoms.positions = rng.uniform(0.0, 50.0, (4, 3)).astype(np.float32)
            w.write(u.atoms)
    ref = tt.mdanalysis_frames(path, "dcd")["coords"]
    system = quor_py.PySystem.from_arrays({"name": ["A", "B", "C", "D"]})
    want = np.linalg.norm(ref[:, 0] - ref[:, 3], axis=1)
    plan = quor_py.PyDistancePlan(system.select_indices([0]), system.select_indices([3]))
    traj = quor_py.open_trajectory_auto(str(path), system)
    assert traj.read_chunk(100)["coords"].shape[0] == 100
    got = plan.run(traj, system)
    np.testing.assert_allclose(got, want[100:], rtol=1e-5)
    assert plan.run(traj, system).shape == (0,)
    traj.reset()
    np.testing.assert_allclose(plan.run(traj, system), want, rtol=1e-5)


def write_mdanalysis_dcd(path, atoms, frames, seed=3):
    """A DCD of `frames` random frames written by MDAnalysis's writer."""
    mda = pytest.importorskip("MDAnalysis")
    rng = np.random.default_rng(seed)
    u = mda.Universe.empty(atoms, trajectory=True)
    with mda.coordinates.DCD.DCDWriter(str(path), n_atoms=atoms) as w:
        for _ in range(frames):
            u.atoms.positions = rng.uniform(-50.0, 150.0, (atoms, 3)).astype(np.float32)
            u.dimensions = [100.0, 100.0, 100.0, 90.0, 90.0, 90.0]
            w.write(u.atoms)


@pytest.mark.parametrize("marker_width,big_endian", [(4, False), (8, True)])
def test_large_frames_into_arrays_match_mdanalysis(tmp_path, marker_width, big_endian):
    """Frames of 40,000 atoms, which are decoded straight from the file, read into one fresh array of
    every frame, into a reused array of 24 frames (11.5 MB a call, its memory in place from the
    second call on) and into one of 3 frames: the coordinates MDAnalysis reads."""
    quor_py = pytest.importorskip("quor_py")
    atoms, frames = 40_000, 30
    src = tmp_path / "big.dcd"
    write_mdanalysis_dcd(src, atoms, frames)
    ref, _ = mdanalysis_dcd_raw(src)
    path = src
    if (marker_width, big_endian) != (4, False):
        path = tmp_path / "recoded.dcd"
        recode_dcd(src, path, marker_width, big_endian)
    system = quor_py.PySystem.from_arrays({"name": ["X"] * atoms})
    fresh = np.empty((frames, atoms, 3), dtype=np.float32)
    assert quor_py.PyTrajectory.open_dcd(str(path), system).read_chunk_into(fresh) == frames
    np.testing.assert_array_equal(fresh, ref)
    for chunk in (24, 3):
        traj = quor_py.PyTrajectory.open_dcd(str(path), system)
        buf = np.full((chunk, atoms, 3), -1.0, dtype=np.float32)
        got = []
        while (k := traj.read_chunk_into(buf)) > 0:
            got.append(buf[:k].copy())
        np.testing.assert_array_equal(np.concatenate(got), ref)


CUTTER = """
import os, sys, time
path, cut, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
data = open(path, "rb").read()
fd = os.open(path, os.O_WRONLY)
end = time.monotonic() + seconds
while time.monotonic() < end:
    os.ftruncate(fd, cut)
    os.pwrite(fd, data[cut:], cut)
"""


def test_file_cut_short_while_it_is_read_is_an_error_not_a_crash(tmp_path):
    """A large-frame DCD cut short, after it was opened and its first frames were read, and again and
    again by another process while this one reads it: a read gives the file's frames, fewer of them,
    or the reader's error for a file that ends early; the interpreter lives on."""
    quor_py = pytest.importorskip("quor_py")
    atoms, frames = 20_000, 6
    path = tmp_path / "cut.dcd"
    write_mdanalysis_dcd(path, atoms, frames)
    ref, _ = mdanalysis_dcd_raw(path)
    data = path.read_bytes()
    system = quor_py.PySystem.from_arrays({"name": ["X"] * atoms})
    traj = quor_py.PyTrajectory.open_dcd(str(path), system)
    buf = np.empty((frames, atoms, 3), dtype=np.float32)
    assert traj.read_chunk_into(buf, max_frames=2) == 2
    cut = (len(data) // 2) // 4096 * 4096  # the bytes left never change
    os.truncate(path, cut)
    with pytest.raises(RuntimeError, match="unexpected end of file"):
        traj.read_chunk_into(buf)
    path.write_bytes(data)

    cutter = subprocess.Popen([sys.executable, "-c", CUTTER, str(path), str(cut), "0.5"])
    outcomes = set()
    try:
        while cutter.poll() is None:
            traj = quor_py.PyTrajectory.open_dcd(str(path), system)
            try:
                k = traj.read_chunk_into(buf)
            except RuntimeError as e:
                assert "unexpected end of file" in str(e)
                outcomes.add("error")
                continue
            np.testing.assert_array_equal(buf[:k], ref[:k])
            outcomes.add("whole" if k == frames else "fewer")
    finally:
        cutter.wait()
    assert outcomes


def test_times_stored_in_single_precision_keep_their_spacing_in_mdanalysis(tmp_path):
    """Frames 0.2 ps apart near 2,000 ps differ in spacing by the rounding of their single-precision
    times (2.4e-4 ps): the header still takes their time step, and their start, so that MDAnalysis
    reads 2000.2 ... 2001.0 from a PyFrameEditor copy of a NetCDF file, as from its XTC copy."""
    import quor_py
    mda = pytest.importorskip("MDAnalysis")
    top = tmp_path / "two.pdb"
    top.write_text("ATOM      1  O   HOH A   1       0.000   0.000   0.000  1.00  0.00           O\n"
                   "ATOM      2  O   HOH A   2       3.000   0.000   0.000  1.00  0.00           O\nEND\n")
    times = (np.float32(2000.0) + np.float32(0.2) * np.arange(1, 6, dtype=np.float32)).astype(np.float32)
    src = tmp_path / "src.nc"
    w = quor_py.PyTrajectoryWriter.open(str(src), "netcdf", 2)
    for k, t in enumerate(times):
        w.write_frame(np.array([[k, 0, 0], [3, k, 0]], np.float32), box_lengths=np.full(3, 30.0, np.float32),
                      time_ps=float(t))
    w.close()
    for fmt in ("dcd", "xtc"):
        out = tmp_path / f"copy.{fmt}"
        assert quor_py.PyFrameEditor.run(str(top), str(src), str(out))["status"] == "ok"
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            u = mda.Universe(str(top), str(out))
            got = [ts.time for ts in u.trajectory]
        np.testing.assert_allclose(got, times, atol=2e-3, err_msg=fmt)


def break_marker(src, dst, frame):
    """Copies a little-endian, 4-byte-marker DCD with the opening marker of frame `frame`'s y
    record made one word longer than its payload."""
    data = bytearray(src.read_bytes())
    records, off = [], 0
    while off < len(data):
        (n,) = struct.unpack_from("<i", data, off)
        records.append((off, n))
        off += 8 + n
    natoms = struct.unpack_from("<i", data, records[2][0] + 4)[0]
    coord_at = [at for i, (at, n) in enumerate(records) if i > 2 and n == 4 * natoms]
    struct.pack_into("<i", data, coord_at[3 * frame + 1], 4 * natoms + 4)
    dst.write_bytes(bytes(data))


@pytest.mark.parametrize("marker_width,big_endian", [(4, False), (4, True), (8, False), (8, True)])
@pytest.mark.parametrize("name", [name for name, _ in REAL_FILES])
def test_cells_only_reads_match_whole_reads(tmp_path, name, marker_width, big_endian):
    """A read of no atoms passes over the coordinates and gives the whole read's cells and frame
    count, in each writer's layout, for frames inside the read buffer and past it."""
    small, wide = tmp_path / "small.dcd", tmp_path / "wide.dcd"
    recode_dcd(tt.mdanalysis_data(name), small, marker_width, big_endian)
    widen_dcd(tt.mdanalysis_data(name), tmp_path / "w.dcd", 16385)
    recode_dcd(tmp_path / "w.dcd", wide, marker_width, big_endian)
    for path in (small, wide):
        tt.assert_cells_only_reads_match_whole("dcd", path, tmp_path, times=False)


def watdyn_with_a_broken_marker(tmp_path, min_atoms):
    """watdyn.dcd (widened to `min_atoms` atoms if given) and a copy whose third frame's y record
    has a wrong opening marker."""
    src = tt.mdanalysis_data("watdyn.dcd")
    if min_atoms:
        widen_dcd(src, tmp_path / "w.dcd", min_atoms)
        src = tmp_path / "w.dcd"
    broken = tmp_path / "broken.dcd"
    break_marker(src, broken, 2)
    return src, broken


@pytest.mark.parametrize("min_atoms", [0, 6145, 16385])
def test_cells_only_read_refuses_a_broken_marker_as_the_whole_read_does(tmp_path, min_atoms):
    """A read of no atoms, and one of two atoms far apart, fail on a wrong marker as the whole read
    fails, for small frames and for frames read from the selected atoms' bytes alone."""
    src, broken = watdyn_with_a_broken_marker(tmp_path, min_atoms)
    with pytest.raises(tt.ToolError) as whole:
        tt.dump("dcd", broken, tmp_path / "a.bin")
    assert "record length" in str(whole.value)
    for picks in ([], [0, max(min_atoms, 2) - 1]):
        with pytest.raises(tt.ToolError) as part:
            tt.dump("dcd", broken, tmp_path / "c.bin", select=picks)
        assert str(part.value).replace("c.bin", "a.bin") == str(whole.value)


@pytest.mark.parametrize("name", ["watdyn.dcd", "SiN_tric_namd.dcd", "tip125_tric_C36.dcd"])
def test_volume_from_the_cells_alone_matches_mdanalysis(reference, name):
    import quor_py
    from mdaplans import anonymous_system

    ref = reference(name)
    system = anonymous_system(ref["coords"].shape[1])
    traj = quor_py.open_trajectory_auto(str(tt.mdanalysis_data(name)), system, format="dcd")
    got = quor_py.PyVolumePlan().run(traj, system, chunk_frames=3, device="cpu")
    a, b, c = (ref["dimensions"][:, k] for k in range(3))
    cos = np.cos(np.radians(ref["dimensions"][:, 3:]))
    want = a * b * c * np.sqrt(1 - (cos ** 2).sum(axis=1) + 2 * cos.prod(axis=1))
    np.testing.assert_allclose(got, want, rtol=1e-5)


@pytest.mark.parametrize("marker_width,big_endian", [(4, False), (8, True)])
@pytest.mark.parametrize("name", ["watdyn.dcd", "SiN_tric_namd.dcd", "adk_dims.dcd"])
def test_centred_frames_read_into_an_array_are_the_chained_frames(tmp_path, name, marker_width, big_endian):
    """A trajectory centred by one transform, read into an array, moves each frame as the file is
    decoded: the frames a chunk read through the chain gives, bit for bit, for every target, with
    masses and without, frames inside the read buffer and past it (decoded from the mapping), in
    each layout and byte order, into arrays of 1 and 5 frames; centring in a cell the file lacks
    fails as the chain's read fails."""
    quor_py = pytest.importorskip("quor_py")
    small, wide = tmp_path / "small.dcd", tmp_path / "wide.dcd"
    recode_dcd(tt.mdanalysis_data(name), small, marker_width, big_endian)
    widen_dcd(tt.mdanalysis_data(name), tmp_path / "w.dcd", 12289, max_frames=6)
    recode_dcd(tmp_path / "w.dcd", wide, marker_width, big_endian)
    for source, path in ((tt.mdanalysis_data(name), small), (tmp_path / "w.dcd", wide)):
        atoms = struct.unpack("<i", dcd_records(source)[2])[0]
        rng = np.random.default_rng(5)
        system = quor_py.PySystem.from_arrays({"name": ["X"] * atoms, "resname": ["R"] * atoms,
                                               "resid": list(range(1, atoms + 1)),
                                               "mass": rng.uniform(0.5, 40.0, atoms).round(3).tolist()})
        # atoms spread over the frame, the last among them
        picks = sorted({0, 7, atoms // 3, atoms // 2, atoms - 1} | set(range(1, min(atoms, 200), 13)))
        sel = system.select("resid " + " ".join(str(i + 1) for i in picks))
        assert list(sel.indices) == picks
        for mode, point in (("origin", None), ("box", None), ("point", (1.25, -3.5, 7.0))):
            for mass in (False, True):
                def chained():
                    t = quor_py.PyTrajectory.open_dcd(str(path), system)
                    t.add_transforms([quor_py.PyCenterTransform(sel, mode=mode, point=point, mass_weighted=mass)],
                                     system)
                    return t
                buf = np.full((5, atoms, 3), np.nan, dtype=np.float32)
                if mode == "box" and name == "adk_dims.dcd":  # no cells: the transform's own error
                    with pytest.raises(RuntimeError) as chunk:
                        chained().read_chunk(max_frames=10_000)
                    with pytest.raises(RuntimeError) as into:
                        chained().read_chunk_into(buf)
                    assert "box" in str(into.value) and str(into.value) == str(chunk.value)
                    continue
                full = chained().read_chunk(max_frames=10_000)["coords"]
                raw = quor_py.PyTrajectory.open_dcd(str(path), system).read_chunk(max_frames=10_000)["coords"]
                assert not np.array_equal(full, raw)
                for chunk in (1, 5):
                    t, buf, got = chained(), np.full((chunk, atoms, 3), np.nan, dtype=np.float32), []
                    while (k := t.read_chunk_into(buf)):
                        got.append(buf[:k].copy())
                    assert np.array_equal(np.concatenate(got), full), (path.name, mode, mass, chunk)
                # A read into an array leaves the trajectory where a chunk read would: the next read,
                # through the chain's chunks, and frame indices go on from there.
                if len(full) < 5:
                    continue
                t = chained()
                assert t.read_chunk_into(buf, max_frames=2) == 2
                assert np.array_equal(t.read_chunk(max_frames=2)["coords"], full[2:4])
                assert np.array_equal(t.read_frames([0])["coords"], full[4:5])


@pytest.mark.parametrize("min_atoms", [0, 12289])
def test_centred_read_into_an_array_refuses_a_broken_file_as_the_chain_does(tmp_path, min_atoms):
    """A wrong marker, and a file cut short after its first frames were read, give the reader's
    errors through the centring read into an array, as through the chain's chunk read."""
    quor_py = pytest.importorskip("quor_py")
    src, broken = watdyn_with_a_broken_marker(tmp_path, min_atoms)
    atoms = struct.unpack("<i", dcd_records(src)[2])[0]
    system = quor_py.PySystem.from_arrays({"name": ["X"] * atoms})

    def chained(path):
        t = quor_py.PyTrajectory.open_dcd(str(path), system)
        t.add_transforms([quor_py.PyCenterTransform(system.select("name X"), mode="origin")], system)
        return t

    buf = np.empty((8, atoms, 3), dtype=np.float32)
    with pytest.raises(RuntimeError) as chunk:
        chained(broken).read_chunk(max_frames=8)
    with pytest.raises(RuntimeError) as into:
        chained(broken).read_chunk_into(buf)
    assert "record length" in str(into.value) and str(into.value) == str(chunk.value)
    # Cut short after two frames were read (frames past the read buffer are read from the file as
    # they come; smaller ones may be buffered whole already).
    cut = tmp_path / "cut.dcd"
    cut.write_bytes(src.read_bytes())
    by_chunk, by_into = chained(cut), chained(cut)
    assert by_chunk.read_chunk(max_frames=2)["frames"] == 2 and by_into.read_chunk_into(buf, max_frames=2) == 2
    os.truncate(cut, cut.stat().st_size - 4 * atoms)
    outcomes = []
    for read in (lambda: by_chunk.read_chunk(max_frames=8)["frames"], lambda: by_into.read_chunk_into(buf)):
        try:
            outcomes.append(read())
        except RuntimeError as e:
            outcomes.append(str(e))
    assert outcomes[0] == outcomes[1]
    assert not min_atoms or "unexpected end of file" in outcomes[0]


@pytest.mark.parametrize("times, want", [
    ([2.0, 4.0, 6.0], [2.0, 4.0, 6.0]),
    ([3.0], [3.0]),              # one frame: its time, as one step's
    ([0.0], None),               # one frame at 0 ps: no step time to tell
    ([0.0, 2.0, None], None),    # a frame without its time: the times are not made up
    ([None, 2.0, 4.0], None),
    ([2.0, 3.0, 6.0], None),     # uneven: no one step's time
])
def test_mdanalysis_reads_the_times_written_or_none_made_up(tmp_path, times, want):
    """Frames written with times (ps) read back in MDAnalysis at those times; where they do not tell
    one step's time (a frame without one, uneven times, a single frame at 0), the file reads as one
    written without times does."""
    quor_py = pytest.importorskip("quor_py")
    mda = pytest.importorskip("MDAnalysis")

    def written(name, frame_times):
        path = tmp_path / name
        writer = quor_py.PyTrajectoryWriter.open(str(path), "dcd", 3)
        for k, t in enumerate(frame_times):
            x = np.full((3, 3), float(k), np.float32)
            if t is None:
                writer.write_frame(x)
            else:
                writer.write_frame(x, time_ps=t)
        writer.flush()
        del writer
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            u = mda.Universe.empty(3, trajectory=True)
            u.load_new(str(path), format="DCD")
            return [ts.time for ts in u.trajectory]

    got = written("timed.dcd", times)
    if want is None:
        want = written("untimed.dcd", [None] * len(times))
    np.testing.assert_allclose(got, want, rtol=1e-5)
