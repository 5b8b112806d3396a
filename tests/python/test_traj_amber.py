"""AMBER trajectories (NetCDF trajectories and restarts, ASCII mdcrd) read frame by frame against
MDAnalysis, MDTraj and ParmEd on the files of MDAnalysisTests (written by sander, cpptraj and
MDAnalysis); NetCDF files written here read back by MDAnalysis, MDTraj, ParmEd and cpptraj; short
copies refused by name."""

from __future__ import annotations

import bz2
import re
import shutil
import subprocess
import sys
import warnings
from pathlib import Path

import numpy as np
import pytest

import quor_py
from trajtool import box_dimensions, mdanalysis_data

mda = pytest.importorskip("MDAnalysis")

# kJ mol⁻¹ nm⁻¹ here, kJ mol⁻¹ Å⁻¹ in MDAnalysis.
NM_PER_ANGSTROM = 10.0


def amber(name: str) -> Path:
    return mdanalysis_data(f"Amber/{name}")


@pytest.fixture(scope="module")
def tz2_parm(tmp_path_factory):
    out = tmp_path_factory.mktemp("tz2") / "tz2.truncoct.parm7"
    out.write_bytes(bz2.decompress(amber("tz2.truncoct.parm7.bz2").read_bytes()))
    return out


def cpptraj() -> Path:
    beside = Path(sys.executable).parent / "cpptraj"
    found = beside if beside.is_file() else shutil.which("cpptraj")
    if not found:
        pytest.skip("cpptraj not installed")
    return Path(found)


def run_cpptraj(script: str, cwd: Path) -> None:
    (cwd / "in.cpptraj").write_text(script)
    done = subprocess.run([str(cpptraj()), "-i", "in.cpptraj"], cwd=cwd, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-2000:]


def open_amber(top: Path, traj: Path, fmt: str | None = None):
    system = quor_py.PySystem.from_file(str(top), "prmtop")
    return quor_py.open_trajectory_auto(str(traj), system, format=fmt)


def read_all(traj, **flags):
    n = traj.count_frames()
    return traj.read_frames(list(range(n)), include_time=True, **flags)


def mda_frames(top: Path, traj: Path, fmt: str | None = None):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(top), str(traj), topology_format="PRMTOP", format=fmt)
        return [dict(pos=ts.positions.copy(), dims=None if ts.dimensions is None else ts.dimensions.copy(),
                     time=ts.time, v=ts.velocities.copy() if ts.has_velocities else None,
                     f=ts.forces.copy() if ts.has_forces else None) for ts in u.trajectory]


def dims_of(d, k):
    return box_dimensions(d["box_matrix"][k]) if d["box_matrix"] is not None else np.zeros(6)


# (topology, trajectory, format, whether the file stores times, velocities, forces, a box)
FILES = [
    ("bala.prmtop", "bala.ncdf", None, True, False, False, True),  # sander
    ("cpptraj_traj.prmtop", "cpptraj_traj.nc", None, False, False, False, True),  # cpptraj, no time
    ("posfor.top", "posfor.ncdf", None, True, False, True, False),  # MDAnalysis, double precision
    ("ace_tip3p.parm7", "ace_tip3p.nc", None, True, True, True, True),
    ("ace_mbondi3.parm7", "ace_mbondi3.nc", None, True, True, True, False),
    ("tz2", "tz2.truncoct.nc", None, True, False, False, True),  # triclinic cell
    ("bala.prmtop", "bala.trj", "mdcrd", False, False, False, True),  # mdcrd with box lines
    ("ache.prmtop", "ache.mdcrd", "mdcrd", False, False, False, False),  # mdcrd without
]


@pytest.mark.parametrize("top, name, fmt, timed, vel, frc, boxed", FILES, ids=[f[1] for f in FILES])
def test_files_read_as_mdanalysis_reads_them(tz2_parm, top, name, fmt, timed, vel, frc, boxed):
    top_path = tz2_parm if top == "tz2" else amber(top)
    traj = open_amber(top_path, amber(name), fmt)
    d = read_all(traj, include_velocities=vel, include_forces=frc)
    ref = mda_frames(top_path, amber(name), "TRJ" if fmt == "mdcrd" else None)
    assert d["frames"] == len(ref) > 1
    for k, r in enumerate(ref):
        np.testing.assert_allclose(d["coords"][k], r["pos"], atol=1e-5)
        if boxed:
            np.testing.assert_allclose(dims_of(d, k), r["dims"], atol=2e-4)
        else:
            assert d["box"] is None or not np.any(d["box"][k])
        if timed:
            assert d["time_ps"][k] == pytest.approx(r["time"], abs=1e-4)
        if vel:
            np.testing.assert_allclose(d["velocities"][k], r["v"], atol=1e-4)
        if frc:
            np.testing.assert_allclose(d["forces"][k], r["f"] * NM_PER_ANGSTROM, rtol=1e-5, atol=1e-3)
    if not timed:
        assert d["time_ps"] is None or not np.any(d["time_ps"])


NETCDF = [f for f in FILES if f[2] is None]


@pytest.mark.parametrize("top, name, fmt, timed, vel, frc, boxed", NETCDF, ids=[f[1] for f in NETCDF])
def test_netcdf_files_read_as_mdtraj_and_parmed_read_them(tz2_parm, top, name, fmt, timed, vel, frc, boxed):
    md = pytest.importorskip("mdtraj")
    top_path = tz2_parm if top == "tz2" else amber(top)
    d = read_all(open_amber(top_path, amber(name)), include_velocities=vel, include_forces=frc)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        t = md.load_netcdf(str(amber(name)), top=md.load_prmtop(str(top_path)))
    np.testing.assert_allclose(d["coords"], t.xyz * 10.0, atol=1e-4)
    if boxed:
        np.testing.assert_allclose(d["box_matrix"], t.unitcell_vectors * 10.0, atol=1e-3)
    if timed:
        np.testing.assert_allclose(d["time_ps"], t.time, atol=1e-4)

    parmed = pytest.importorskip("parmed")
    nc = parmed.amber.NetCDFTraj.open_old(str(amber(name)))
    np.testing.assert_allclose(d["coords"], nc.coordinates, atol=1e-5)
    if vel:
        np.testing.assert_allclose(d["velocities"], nc.velocities, atol=1e-4)
    if frc:
        np.testing.assert_allclose(d["forces"], nc.forces * 41.84, rtol=1e-5, atol=1e-3)
    if boxed:
        np.testing.assert_allclose([dims_of(d, k) for k in range(d["frames"])], nc.box, atol=2e-4)


@pytest.mark.parametrize("top, name, boxed", [("bala.prmtop", "bala.trj", True), ("ache.prmtop", "ache.mdcrd", False)])
def test_mdcrd_files_read_as_parmed_reads_them(top, name, boxed):
    parmed = pytest.importorskip("parmed")
    d = read_all(open_amber(amber(top), amber(name), "mdcrd"))
    ref = parmed.amber.AmberMdcrd(str(amber(name)), d["coords"].shape[1], boxed, mode="r")
    np.testing.assert_allclose(d["coords"], ref.coordinates, atol=1e-5)
    if boxed:
        np.testing.assert_allclose(d["box"], ref.box, atol=1e-5)


@pytest.mark.parametrize("name, fmt", [("bala.ncdf", None), ("bala.trj", "mdcrd")])
def test_frame_lists_ranges_and_chunks(name, fmt):
    traj = open_amber(amber("bala.prmtop"), amber(name), fmt)
    ref = mda_frames(amber("bala.prmtop"), amber(name), "TRJ" if fmt else None)
    picked = traj.read_frames([17, 0, -1, 4, 4], chunk_frames=3)
    for row, k in enumerate([17, 0, len(ref) - 1, 4, 4]):
        np.testing.assert_allclose(picked["coords"][row], ref[k]["pos"], atol=1e-5)
    traj.reset()
    ranged = traj.read_frame_range(2, 29, 5, chunk_frames=2)
    np.testing.assert_allclose(ranged["coords"], [ref[k]["pos"] for k in range(2, 29, 5)], atol=1e-5)
    traj.reset()
    chunks = []
    while (c := traj.read_chunk(max_frames=7)) is not None:
        chunks.append(c["coords"])
    assert [len(c) for c in chunks] == [7, 7, 7, 7, 2]
    np.testing.assert_allclose(np.concatenate(chunks), [r["pos"] for r in ref], atol=1e-5)
    with pytest.raises(Exception, match="30"):
        traj.read_frames([30])


def test_netcdf_restart_written_by_cpptraj_reads_as_one_frame(tmp_path):
    run_cpptraj(f"parm {amber('ace_tip3p.parm7')}\ntrajin {amber('ace_tip3p.nc')} 4 4\n"
                "trajout frame.ncrst ncrestart\ngo\n", tmp_path)
    ref = mda_frames(amber("ace_tip3p.parm7"), amber("ace_tip3p.nc"))[3]
    traj = open_amber(amber("ace_tip3p.parm7"), tmp_path / "frame.ncrst")  # by its own extension
    assert traj.count_frames() == 1
    d = traj.read_frames([0], include_time=True, include_velocities=True)
    np.testing.assert_allclose(d["coords"][0], ref["pos"], atol=1e-4)
    np.testing.assert_allclose(dims_of(d, 0), ref["dims"], atol=1e-4)
    np.testing.assert_allclose(d["velocities"][0], ref["v"], atol=1e-3)
    assert d["time_ps"][0] == pytest.approx(ref["time"], abs=1e-3)


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    """ace_tip3p's frames (with velocities, forces and times) written here, with the source frames."""
    src = read_all(open_amber(amber("ace_tip3p.parm7"), amber("ace_tip3p.nc")),
                   include_velocities=True, include_forces=True)
    out = tmp_path_factory.mktemp("written") / "copy.ncdf"
    w = quor_py.PyTrajectoryWriter.open(str(out), "ncdf", src["coords"].shape[1])
    for k in range(src["frames"]):
        w.write_frame(np.ascontiguousarray(src["coords"][k]), box_matrix=np.ascontiguousarray(src["box_matrix"][k]),
                      time_ps=float(src["time_ps"][k]), velocities=np.ascontiguousarray(src["velocities"][k]),
                      forces=np.ascontiguousarray(src["forces"][k]))
    w.flush()
    del w
    return out, src


def test_written_netcdf_reads_back_in_mdanalysis_mdtraj_and_parmed(written):
    out, src = written
    got = mda_frames(amber("ace_tip3p.parm7"), out)
    assert len(got) == src["frames"]
    for k, g in enumerate(got):
        np.testing.assert_array_equal(g["pos"], src["coords"][k])
        np.testing.assert_allclose(g["dims"], dims_of(src, k), atol=1e-4)
        assert g["time"] == pytest.approx(src["time_ps"][k])
        np.testing.assert_allclose(g["v"], src["velocities"][k], atol=1e-5)
        np.testing.assert_allclose(g["f"] * NM_PER_ANGSTROM, src["forces"][k], rtol=1e-5, atol=1e-3)
    md = pytest.importorskip("mdtraj")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        t = md.load_netcdf(str(out), top=md.load_prmtop(str(amber("ace_tip3p.parm7"))))
    np.testing.assert_allclose(t.xyz * 10.0, src["coords"], atol=1e-4)
    np.testing.assert_allclose(t.unitcell_vectors * 10.0, src["box_matrix"], atol=1e-3)
    parmed = pytest.importorskip("parmed")
    nc = parmed.amber.NetCDFTraj.open_old(str(out))
    np.testing.assert_allclose(nc.velocities, src["velocities"], atol=1e-5)
    np.testing.assert_allclose(nc.forces * 41.84, src["forces"], rtol=1e-5, atol=1e-3)


def test_written_netcdf_reads_back_in_cpptraj(written, tmp_path):
    out, src = written
    # cpptraj rewrites the file as mdcrd, which the mdcrd reader here reads back.
    run_cpptraj(f"parm {amber('ace_tip3p.parm7')}\ntrajin {out}\ntrajout back.mdcrd crd\ngo\n", tmp_path)
    back = read_all(open_amber(amber("ace_tip3p.parm7"), tmp_path / "back.mdcrd", "mdcrd"))
    assert back["frames"] == src["frames"]
    np.testing.assert_allclose(back["coords"], src["coords"], atol=5e-4 + 1e-6)
    np.testing.assert_allclose(back["box"], src["box"], atol=5e-4 + 1e-6)


@pytest.mark.parametrize("beta", [None, 100.0], ids=["truncated octahedron", "beta 100"])
def test_mdcrd_cell_angles_come_from_the_topology(tz2_parm, tmp_path, beta):
    # An mdcrd box line holds the edges alone: the cell's angles are the topology's, every angle
    # BOX_DIMENSIONS' beta as cpptraj and ParmEd take it (109.47 degrees: a truncated octahedron).
    # cpptraj writes the file from MDAnalysisTests' NetCDF frames and
    # reads it back into a NetCDF file, whose cells are those cpptraj took; the cells read here agree
    # with them and, for the octahedron, with the source's to the file's 3 decimals.
    top = tz2_parm
    if beta is not None:
        lines = tz2_parm.read_text().splitlines(keepends=True)
        at = next(i for i, line in enumerate(lines) if line.startswith("%FLAG BOX_DIMENSIONS")) + 2
        lines[at] = f"{beta:16.8E}" + lines[at][16:]  # the first value, after the %FORMAT line
        top = tmp_path / "mono.parm7"
        top.write_text("".join(lines))
    run_cpptraj(f"parm {top}\ntrajin {amber('tz2.truncoct.nc')}\ntrajout a.mdcrd crd\ngo\n", tmp_path)
    run_cpptraj(f"parm {top}\ntrajin a.mdcrd\ntrajout back.nc netcdf\ngo\n", tmp_path)
    ours = read_all(open_amber(top, tmp_path / "a.mdcrd", "mdcrd"))
    theirs = read_all(open_amber(top, tmp_path / "back.nc"))
    np.testing.assert_allclose(ours["box_matrix"], theirs["box_matrix"], atol=1e-4)
    lengths_angles = box_dimensions(np.asarray(ours["box_matrix"], dtype=float)[0])
    np.testing.assert_allclose(lengths_angles[3:], [109.4712206 if beta is None else beta] * 3,
                               atol=1e-3)
    if beta is None:
        source = read_all(open_amber(top, amber("tz2.truncoct.nc")))
        np.testing.assert_allclose(ours["box_matrix"], source["box_matrix"], atol=5e-4)


def test_frame_editor_writes_netcdf(tmp_path):
    gro, trr = mdanalysis_data("adk_oplsaa.gro"), mdanalysis_data("adk_oplsaa.trr")
    out = tmp_path / "cut.nc"
    summary = quor_py.PyFrameEditor.run(str(gro), str(trr), str(out), step=3)
    assert summary["written_frames"] == 4
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ref = mda.Universe(str(gro), str(trr))
        want = [(ts.positions.copy(), ts.dimensions.copy(), ts.time, ts.velocities.copy()) for ts in ref.trajectory[::3]]
        got = mda.Universe(str(gro), str(out))
        for (pos, dims, time, vel), ts in zip(want, got.trajectory):
            np.testing.assert_allclose(ts.positions, pos, atol=1e-5)
            np.testing.assert_allclose(ts.dimensions, dims, atol=1e-4)
            assert ts.time == pytest.approx(time)
            np.testing.assert_allclose(ts.velocities, vel, atol=1e-4)


@pytest.mark.parametrize("name, fmt, cuts", [
    ("bala.ncdf", None, (-1, -40000, 5000)),
    ("bala.trj", "mdcrd", (-5, -3000)),
])
def test_short_copies_are_refused_naming_the_file(tmp_path, name, fmt, cuts):
    data = amber(name).read_bytes()
    for cut in cuts:
        path = tmp_path / f"cut{cut}{Path(name).suffix}"
        path.write_bytes(data[:cut])
        with pytest.raises(RuntimeError, match=str(path)):
            read_all(open_amber(amber("bala.prmtop"), path, fmt))


def test_format_names():
    for path, fmt, want in [("a.nc", None, "netcdf"), ("a.NCDF", None, "netcdf"), ("a.netcdf", None, "netcdf"),
                            ("a.ncrst", None, "netcdf"),
                            ("a.mdcrd", None, "mdcrd"), ("a.x", "mdcrd", "mdcrd"), ("a.x", " NC ", "netcdf")]:
        assert quor_py.resolve_trajectory_format(path, fmt) == want
    # .crd names CHARMM coordinates and .trj xTB's XYZ output: neither is taken for mdcrd.
    for path in ("a.crd", "a.trj"):
        with pytest.raises(ValueError, match="unsupported trajectory format"):
            quor_py.resolve_trajectory_format(path)


@pytest.mark.parametrize("double, hdf5", [(True, False), (False, True), (True, True)])
def test_double_precision_and_netcdf4_layouts_read_back_by_peers(written, tmp_path, double, hdf5):
    _, src = written
    out = tmp_path / "copy.nc"
    w = quor_py.PyTrajectoryWriter.open(str(out), "netcdf", src["coords"].shape[1], netcdf_double=double,
                                        netcdf_hdf5=hdf5)
    for k in range(3):
        w.write_frame(np.ascontiguousarray(src["coords"][k]), box_matrix=np.ascontiguousarray(src["box_matrix"][k]),
                      time_ps=float(src["time_ps"][k]), velocities=np.ascontiguousarray(src["velocities"][k]))
    w.flush()
    del w
    assert out.read_bytes()[:4] == (b"\x89HDF" if hdf5 else b"CDF\x02")
    mine = read_all(open_amber(amber("ace_tip3p.parm7"), out), include_velocities=True)
    np.testing.assert_array_equal(mine["coords"], src["coords"][:3])
    np.testing.assert_array_equal(mine["velocities"], src["velocities"][:3])
    if hdf5:
        h5py = pytest.importorskip("h5py")
        with h5py.File(out, "r") as f:
            assert f["coordinates"].dtype == (np.float64 if double else np.float32)
            np.testing.assert_array_equal(f["coordinates"][...].astype(np.float32), src["coords"][:3])
            assert f.attrs["Conventions"] in (b"AMBER", "AMBER")
    else:
        got = mda_frames(amber("ace_tip3p.parm7"), out)
        np.testing.assert_array_equal([g["pos"] for g in got], src["coords"][:3])
        # The AmberTools cpptraj installed here carries a netCDF library without HDF5: the classic
        # layout only.
        run_cpptraj(f"parm {amber('ace_tip3p.parm7')}\ntrajin {out}\ntrajout back.mdcrd crd\ngo\n", tmp_path)
        back = read_all(open_amber(amber("ace_tip3p.parm7"), tmp_path / "back.mdcrd", "mdcrd"))
        np.testing.assert_allclose(back["coords"], src["coords"][:3], atol=5e-4 + 1e-6)


def test_netcdf_options_belong_to_netcdf(tmp_path):
    with pytest.raises(ValueError, match="NetCDF writer only"):
        quor_py.PyTrajectoryWriter.open(str(tmp_path / "a.xtc"), "xtc", 3, netcdf_hdf5=True)
    assert not (tmp_path / "a.xtc").exists()


@pytest.mark.parametrize("top, name", [("bala.prmtop", "bala.ncdf"), ("tz2", "tz2.truncoct.nc"),
                                       ("cpptraj_traj.prmtop", "cpptraj_traj.nc")])
def test_read_chunk_into_equals_read_chunk(tz2_parm, top, name):
    top_path = tz2_parm if top == "tz2" else amber(top)
    ref = open_amber(top_path, amber(name)).read_chunk(max_frames=1000)
    traj = open_amber(top_path, amber(name))
    n, atoms = ref["frames"], ref["coords"].shape[1]
    coords = np.full((4, atoms, 3), np.nan, dtype=np.float32)
    box, times = np.full((4, 3), np.nan, dtype=np.float32), np.full(4, np.nan, dtype=np.float32)
    got_coords, got_box, got_time = [], [], []
    while k := traj.read_chunk_into(coords, box_out=box, time_out=times, max_frames=3):
        got_coords.append(coords[:k].copy()), got_box.append(box[:k].copy()), got_time.append(times[:k].copy())
    np.testing.assert_array_equal(np.concatenate(got_coords), ref["coords"])
    # box_out holds a triclinic cell's diagonal
    np.testing.assert_array_equal(np.concatenate(got_box), np.diagonal(ref["box_matrix"], axis1=1, axis2=2))
    want_time = ref["time_ps"] if ref["time_ps"] is not None else np.zeros(n, np.float32)
    np.testing.assert_array_equal(np.concatenate(got_time), want_time)


def scipy_netcdf(path: Path, title: str = "", frames: int = 30, atoms: int = 200, coord_type: str = "f"):
    """An AMBER NetCDF trajectory written by scipy's netcdf_file (MDAnalysis's writer and reader), in
    the 64-bit-offset layout, with a `title` attribute of any length; the coordinates written."""
    from scipy.io import netcdf_file
    coords = np.random.default_rng(3).normal(10.0, 4.0, (frames, atoms, 3)).astype(np.float32)
    f = netcdf_file(str(path), "w", version=2)
    f.Conventions, f.ConventionVersion, f.title = "AMBER", "1.0", title
    f.createDimension("frame", None)
    f.createDimension("spatial", 3)
    f.createDimension("atom", atoms)
    c = f.createVariable("coordinates", coord_type, ("frame", "atom", "spatial"))
    c.units = "angstrom"
    t = f.createVariable("time", "f", ("frame",))
    t.units = "picosecond"
    c[:] = coords if coord_type == "f" else np.full(coords.shape, b"1", dtype="S1")
    t[:] = np.arange(frames, dtype=np.float32)
    f.close()
    return coords


def open_atoms(path: Path, atoms: int = 200):
    return quor_py.open_trajectory_auto(str(path), quor_py.PySystem.from_arrays({"name": ["C"] * atoms}))


def test_a_cut_file_with_a_header_longer_than_a_mebibyte_is_refused_as_scipy_refuses_it(tmp_path):
    # A 2 MiB title puts the frames past the first mebibyte: the length the header implies is
    # taken from the whole header. Cut in the frames, and inside the header itself.
    path = tmp_path / "long_title.nc"
    coords = scipy_netcdf(path, "t" * (2 << 20))
    np.testing.assert_array_equal(open_atoms(path).read_chunk(100)["coords"], coords)
    data = path.read_bytes()
    for cut in (len(data) - 1, len(data) - 10 * 2400, (2 << 20) + 64, 1536 << 10):
        short = tmp_path / f"cut{cut}.nc"
        short.write_bytes(data[:cut])
        with pytest.raises(RuntimeError, match=f"^parse error: {short}: truncated") as e:
            open_atoms(short).read_chunk(100)
        assert "zero" not in str(e.value)
        from scipy.io import netcdf_file
        with pytest.raises(Exception):
            with netcdf_file(str(short), "r", mmap=False) as f:
                f.variables["coordinates"][:].copy()


def classic_header_with_a_name_of(length: int) -> bytes:
    """A CDF-1 header whose one dimension's name claims `length` bytes: Debian's libnetcdf answers
    it with the system code E2BIG ("Argument list too long") of its own I/O layer, or runs out of
    memory under a limit."""
    return b"CDF\x01" + (0).to_bytes(4, "big") + (0x0A).to_bytes(4, "big") + (1).to_bytes(4, "big") + \
        length.to_bytes(4, "big") + b"atom" + (3).to_bytes(4, "big")


def test_failures_of_the_netcdf_library_are_named_as_its_own_not_as_a_cut_file_or_a_system_error(tmp_path):
    # Coordinates stored as text in a whole file: the library refuses to convert them.
    text = tmp_path / "text_coordinates.nc"
    scipy_netcdf(text, coord_type="c")
    with pytest.raises(RuntimeError, match=f"^parse error: {text}: the netCDF library cannot read frames 0 to 29 "
                                           r"\(NetCDF: Attempt to convert between text & numbers\)$"):
        open_atoms(text).read_chunk(100)
    # A header that claims more than the file holds is refused before the library sizes its memory.
    claim = tmp_path / "long_name.nc"
    claim.write_bytes(classic_header_with_a_name_of(0x10000000))
    with pytest.raises(RuntimeError, match=f"^parse error: {claim}: truncated or damaged header") as e:
        open_atoms(claim)
    assert "Argument list too long" not in str(e.value)


def piped(path: Path):
    """`path` through a pipe, as `<(cat path)` hands it: the /dev/fd path of its read end, and the
    writing process."""
    proc = subprocess.Popen(["cat", str(path)], stdout=subprocess.PIPE)
    return f"/dev/fd/{proc.stdout.fileno()}", proc


def test_mdcrd_from_a_pipe_reads_in_one_pass_as_parmed_reads_it(tmp_path):
    parmed = pytest.importorskip("parmed")
    top, trj = amber("bala.prmtop"), amber("bala.trj")
    pipe, proc = piped(trj)
    ref = parmed.amber.AmberMdcrd(pipe, 2661, True, mode="r")
    proc.wait()
    assert ref.coordinates.shape == (30, 2661, 3)
    pipe, proc = piped(trj)
    traj = open_amber(top, pipe, "mdcrd")
    got = traj.read_chunk(100)
    proc.wait()
    np.testing.assert_allclose(got["coords"], ref.coordinates, atol=1e-5)
    np.testing.assert_allclose(got["box"], ref.box, atol=1e-5)
    # Read once: a rewind is refused naming the path.
    with pytest.raises(RuntimeError, match=f"^io error: {pipe}: cannot rewind an mdcrd stream"):
        traj.reset()
    # A regular file is still rewound as often as asked.
    traj = open_amber(top, trj, "mdcrd")
    traj.read_chunk(100)
    traj.reset()
    np.testing.assert_array_equal(traj.read_chunk(100)["coords"], got["coords"])


def small_netcdf(path, *, angles=(90.0, 90.0, 90.0), angle_scale=None, units=None, velocities=False,
                 forces=False):
    """An AMBER NetCDF trajectory of two atoms and one frame, written with scipy as a peer would."""
    from scipy.io import netcdf_file

    with netcdf_file(str(path), "w", version=2) as f:
        f.Conventions, f.ConventionVersion, f.program, f.programVersion = "AMBER", "1.0", "test", "1"
        for name, size in (("frame", None), ("spatial", 3), ("atom", 2), ("cell_spatial", 3), ("cell_angular", 3)):
            f.createDimension(name, size)
        f.createVariable("time", "f", ("frame",)).units = "picosecond"
        f.createVariable("coordinates", "f", ("frame", "atom", "spatial")).units = "angstrom"
        f.createVariable("cell_lengths", "d", ("frame", "cell_spatial")).units = "angstrom"
        f.createVariable("cell_angles", "d", ("frame", "cell_angular")).units = "degree"
        if angle_scale is not None:
            f.variables["cell_angles"].scale_factor = angle_scale
        if velocities:
            f.createVariable("velocities", "f", ("frame", "atom", "spatial")).units = "angstrom/picosecond"
            f.variables["velocities"][0] = np.ones((2, 3))
        if forces:
            f.createVariable("forces", "f", ("frame", "atom", "spatial")).units = "kilocalorie/mole/angstrom"
            f.variables["forces"][0] = np.ones((2, 3))
        for var, unit in (units or {}).items():
            f.variables[var].units = unit
        f.variables["time"][0] = 1.0
        f.variables["coordinates"][0] = np.arange(6.0).reshape(2, 3)
        f.variables["cell_lengths"][0] = (30.0, 30.0, 30.0)
        f.variables["cell_angles"][0] = angles
    return path


def two_atoms():
    return quor_py.PySystem.from_arrays({"name": ["A", "B"]})


def mda_dimensions(path):
    mda = pytest.importorskip("MDAnalysis")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe.empty(2, trajectory=True)
        u.load_new(str(path), format="NCDF")
    return u.dimensions


@pytest.mark.parametrize("stored, scale", [((180.0, 180.0, 180.0), 0.5), ((60.0, 60.0, 60.0), 1.5),
                                           ((90.0, 90.0, 120.0), None)])
def test_cell_angles_take_their_scale_factor_as_mdanalysis_reads_them(tmp_path, stored, scale):
    path = small_netcdf(tmp_path / "scaled.nc", angles=stored, angle_scale=scale)
    d = quor_py.open_trajectory_auto(str(path), two_atoms()).read_chunk(1)
    np.testing.assert_allclose(dims_of(d, 0), mda_dimensions(path), atol=1e-4)


def test_a_file_of_mdanalysis_writer_with_scaled_cell_angles_reads_its_box(tmp_path):
    mda = pytest.importorskip("MDAnalysis")
    from MDAnalysis.coordinates.TRJ import NCDFWriter

    u = mda.Universe.empty(2, trajectory=True)
    u.atoms.positions = np.arange(6.0).reshape(2, 3)
    u.dimensions = [30.0, 31.0, 32.0, 80.0, 90.0, 100.0]
    path = tmp_path / "mda.nc"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with NCDFWriter(str(path), 2, scale_cell_angles=0.5, scale_cell_lengths=2.0) as w:
            w.write(u)
    d = quor_py.open_trajectory_auto(str(path), two_atoms()).read_chunk(1)
    np.testing.assert_allclose(dims_of(d, 0), mda_dimensions(path), atol=1e-3)
    np.testing.assert_allclose(dims_of(d, 0), u.dimensions, atol=1e-3)


@pytest.mark.parametrize("var, unit, flags", [("forces", "kilojoule/mole/angstrom", {"forces": True}),
                                              ("velocities", "angstrom/akma", {"velocities": True}),
                                              ("cell_angles", "radian", {})])
def test_a_variable_in_other_units_is_refused_as_mdanalysis_refuses_it(tmp_path, var, unit, flags):
    path = small_netcdf(tmp_path / "units.nc", units={var: unit}, **flags)
    with pytest.raises(RuntimeError, match=f"^unsupported: {re.escape(str(path))}: variable '{var}' is in units "
                                           f"'{re.escape(unit)}'"):
        quor_py.open_trajectory_auto(str(path), two_atoms())
    with pytest.raises(Exception, match="units"):
        mda_dimensions(path)
    # The units AMBER writes read.
    fine = small_netcdf(tmp_path / "fine.nc", **flags)
    assert quor_py.open_trajectory_auto(str(fine), two_atoms()).read_chunk(1)["frames"] == 1


def test_a_parmed_netcdf_restart_keeps_its_time(tmp_path):
    """ParmEd gives the restart's time a dimension of one value; cpptraj writes it as a scalar."""
    parmed = pytest.importorskip("parmed")
    from parmed.amber import NetCDFRestart

    path = tmp_path / "parmed.ncrst"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        r = NetCDFRestart.open_new(str(path), natom=2, box=True, vels=True, title="t")
        r.coordinates = np.arange(6.0).reshape(2, 3)
        r.velocities = np.ones((2, 3))
        r.cell_lengths, r.cell_angles, r.time = [30.0, 30.0, 30.0], [90.0, 90.0, 90.0], 12.5
        r.close()
        back = parmed.amber.NetCDFRestart.open_old(str(path))
    d = quor_py.open_trajectory_auto(str(path), two_atoms()).read_chunk(1)
    assert d["time_ps"][0] == pytest.approx(back.time) == pytest.approx(12.5)
    np.testing.assert_allclose(d["coords"][0], back.coordinates.reshape(2, 3), atol=1e-6)


def test_a_replica_exchange_mdcrd_reads_as_cpptraj_reads_its_frames(tmp_path):
    """cpptraj's rem.crd.000, as sander writes a replica's trajectory with `-rem`: a REMD line
    ("REMD  <replica> <exchange> <step> <temperature>") before each frame. Its frames read as
    cpptraj reads them (cpptraj writes them out again as a plain mdcrd), and as its NetCDF twin
    rem.nc.000 holds them, to the mdcrd's three decimals; a frame cut after its REMD line is refused
    by name."""
    import conformance

    commit = conformance.carried_list("cpptraj")[0]["commit"]
    files = {name: Path(conformance.peer_file("Amber-MD/cpptraj", commit, f"test/Test_RemdTraj/{name}", tmp_path))
             for name in ("rem.crd.000", "rem.nc.000", "ala2.99sb.mbondi2.parm7")}
    top, remd = files["ala2.99sb.mbondi2.parm7"], files["rem.crd.000"]
    assert remd.read_text().count("\nREMD ") == 10
    run_cpptraj(f"parm {top}\ntrajin {remd}\ntrajout plain.mdcrd crd\ngo\n", tmp_path)
    ours = read_all(open_amber(top, remd, "mdcrd"))
    peer = read_all(open_amber(top, tmp_path / "plain.mdcrd", "mdcrd"))
    assert ours["frames"] == peer["frames"] == 10
    np.testing.assert_array_equal(ours["coords"], peer["coords"])
    twin = read_all(open_amber(top, files["rem.nc.000"], "netcdf"))
    np.testing.assert_allclose(ours["coords"], twin["coords"], atol=5e-4 + 1e-6)
    lines = remd.read_text().splitlines(True)
    last = max(i for i, line in enumerate(lines) if line.startswith("REMD"))
    cut = tmp_path / "cut.mdcrd"
    cut.write_text("".join(lines[:last + 1]))
    with pytest.raises(RuntimeError, match=f"{re.escape(str(cut))}: truncated frame 9"):
        read_all(open_amber(top, cut, "mdcrd"))
