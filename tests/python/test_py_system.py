"""PySystem from columns and files, selections, format tokens and the argument checks of the array
entry points (from_numpy, read_chunk_into)."""

from __future__ import annotations

import numpy as np
import pytest

import quor_py
from trajtool import mdanalysis_data


def test_from_arrays_defaults_and_interning():
    s = quor_py.PySystem.from_arrays({"name": ["ca", "Ca", "n"]})
    t = s.atom_table()
    assert list(t) == ["name", "resname", "resid", "chain", "chain_id", "element", "mass", "gb_radius", "gb_radii",
                       "radius", "radii", "parse_radius", "parse_radii", "vdw_radius", "vdw_radii", "molecule_id",
                       "mol_id", "bonds"]
    assert t["name"] == ["CA", "CA", "N"] and t["resname"] == ["", "", ""] and t["resid"] == [0, 0, 0]
    assert t["mass"] == [1.0, 1.0, 1.0] and t["gb_radius"] == [] and t["molecule_id"] == [] and t["bonds"] == []
    assert s.positions0() is None


class Table:
    """Columns as attributes, as a record object of the tools would give them."""

    def __init__(self, **kw):
        self.__dict__.update(kw)


def test_from_arrays_columns_bonds_and_chains():
    s = quor_py.PySystem.from_arrays(Table(name=["A"] * 5, bonds=np.array([[0, 1], [3, 2]]), chain_id=[0, 0, 1, 1, 7],
                                           gb_radius=None, radii=[1, 2, 3, 4, 5]),
                                     positions0=np.arange(20, dtype=np.float64).reshape(5, 4))
    t = s.atom_table()
    assert t["molecule_id"] == [1, 1, 2, 2, 3]  # derived from the bonds
    assert t["bonds"] == [(0, 1), (2, 3)]
    assert t["chain"] == ["0", "0", "1", "1", "7"]
    assert t["chain_id"][0] > 0  # interner ids, after the atom and residue names
    assert t["gb_radius"] == [1.0, 2.0, 3.0, 4.0, 5.0]
    p = s.positions0()
    assert p.dtype == np.float32 and p.shape == (5, 3)
    np.testing.assert_array_equal(p[1], [4, 5, 6])


@pytest.mark.parametrize(
    "table, positions0, exc, message",
    [
        ({"resname": ["A"]}, None, RuntimeError, "pack result missing 'name'"),
        ({"name": None}, None, TypeError, None),
        ({"name": "CA"}, None, TypeError, None),
        ({"name": ["A", "B"], "resid": [1]}, None, RuntimeError, "atom_table fields must all have the same length"),
        ({"name": ["A", "B"], "molecule_id": [1]}, None, RuntimeError, "atom_table.molecule_id must match atom count"),
        ({"name": ["A", "B"], "vdw_radii": [1.0]}, None, RuntimeError, "atom_table.vdw_radius must match atom count"),
        ({"name": ["A", "B"], "gb_radius": [1.0, -1.0]}, None, RuntimeError,
         "mismatch: gb_radius values must be finite and non-negative"),
        ({"name": ["A", "B"], "bonds": [[0, 1, 2]]}, None, RuntimeError,
         "atom_table.bonds entries must contain exactly two atom indices"),
        ({"name": ["A", "B"], "bonds": "01"}, None, RuntimeError, "atom_table.bonds must be a sequence of index pairs"),
        ({"name": ["A", "B"], "bonds": [(0, 2)]}, None, RuntimeError, "mismatch: bond index outside system atom count"),
        ({"name": ["A", "B"], "chain_id": [1.5, 2.5]}, None, RuntimeError,
         "atom_table.chain_id must be strings or integers"),
        ({"name": ["A", "B"], "resid": [2**31, 0]}, None, OverflowError, None),
        ({"name": ["A", "B"]}, [[0, 0, 0]] * 2, RuntimeError,
         "positions0 must be a numpy array with shape (atoms, 3) or (atoms, 4)"),
        ({"name": ["A", "B"]}, np.zeros((2, 3), dtype=np.int64), RuntimeError,
         "positions0 must be a numpy array with shape (atoms, 3) or (atoms, 4)"),
        ({"name": ["A", "B"]}, np.zeros(6, dtype=np.float32), RuntimeError,
         "positions0 must have shape (atoms, 3) or (atoms, 4)"),
        ({"name": ["A", "B"]}, np.zeros((2, 2), dtype=np.float32), RuntimeError,
         "positions0 must match atom count and have 3 or 4 columns"),
    ],
)
def test_from_arrays_rejections(table, positions0, exc, message):
    with pytest.raises(exc) as info:
        quor_py.PySystem.from_arrays(table, positions0)
    if message is not None:
        assert str(info.value) == message


def test_selections_and_files(tmp_path):
    s = quor_py.PySystem.from_file(str(mdanalysis_data("adk_open.pdb")), " PDB ")
    a, b = s.select("name CA"), s.select("name CA")
    assert np.array_equal(a.indices, b.indices) and len(a.indices) == 214
    # The indices are one read-only int64 array per selection, made once: a list's uses still work.
    ca = a.indices
    assert ca.dtype == np.int64 and not ca.flags.writeable and a.indices is ca
    with pytest.raises(ValueError):
        ca[0] = 0
    assert [int(i) for i in ca] == ca.tolist() and ca[-1] == ca.tolist()[-1] and ca[1] - ca[2] < 0
    assert s.select_indices([5, 2, 2]).indices.tolist() == [5, 2, 2]
    assert s.select_indices([]).indices.tolist() == [] and len(s.select("name ZZZ").indices) == 0
    assert s.select_indices([4294967295]).indices.tolist() == [4294967295]
    with pytest.raises(TypeError):
        s.select_indices("12")
    with pytest.raises(OverflowError):
        s.select_indices([-1])
    with pytest.raises(RuntimeError, match="^invalid selection: "):
        s.select("name CA and (")
    # A missing file says so and names itself, whatever its name says about the format.
    with pytest.raises(RuntimeError, match=f"^io error: {tmp_path / 'noext'}: No such file or directory$"):
        quor_py.PySystem.from_file(str(tmp_path / "noext"))
    (tmp_path / "noext").write_text("x\n")
    with pytest.raises(RuntimeError) as refused:
        quor_py.PySystem.from_file(str(tmp_path / "noext"))
    assert str(refused.value) == (f"parse error: {tmp_path / 'noext'}: system.format must be pdb, pdbqt, gro, prmtop, "
                                  "top (.ent and .brk read as pdb, .parm7 as prmtop); got ''")
    with pytest.raises(RuntimeError, match=f"^io error: {tmp_path / 'missing.pdb'}: No such file or directory$"):
        quor_py.PySystem.from_file(str(tmp_path / "missing.pdb"))
    text_xtc = tmp_path / "text.xtc"
    text_xtc.write_text("not a trajectory\n" * 10)
    with pytest.raises(RuntimeError, match=f"{text_xtc}\" is not an XTC file$"):
        quor_py.PyTrajectory.open_xtc(str(text_xtc), s)
    # Structure errors cross the boundary as RuntimeError with their own text.
    cut = tmp_path / "cut.gro"
    cut.write_text("cut\n    3\n    1SOL     OW    1   0.126   1.624   1.679\n")
    with pytest.raises(RuntimeError) as refused:
        quor_py.PySystem.from_file(str(cut))
    assert str(refused.value) == f"parse error: {cut}: GRO atom line too short"


@pytest.mark.parametrize(
    "path, fmt, token",
    [("run.XTC", None, "xtc"), ("a.xtc", " DCD ", "dcd"), ("a.xtc", "  ", "xtc"), ("frames.h5md", None, "h5md"),
     ("a.pdb", "pdbqt", "pdbqt"), ("dir.v1/traj.g96", None, "g96"),
     # A compressed file takes the format of the name inside, as the peers take it; the reader
     # reads it or names the compression.
     ("traj.xtc.gz", None, "xtc"), ("conf.GRO.BZ2", None, "gro")],
)
def test_trajectory_format_tokens(path, fmt, token):
    assert quor_py.resolve_trajectory_format(path, fmt) == token


@pytest.mark.parametrize("path, token", [("traj.gz", "gz"), ("noext", ""), (".xtc", ""), ("frames.h5", "h5"),
                                         ("a.", "")])
def test_trajectory_format_rejections(path, token):
    with pytest.raises(ValueError) as info:
        quor_py.resolve_trajectory_format(path)
    assert str(info.value) == (f"unsupported trajectory format '{token}'; expected one of: "
                               "dcd, xtc, gro, g96, cpt, h5md, tng, trr, pdb, pdbqt, netcdf, nc, ncdf, mdcrd")


@pytest.mark.parametrize(
    "coords, box, time, message",
    [
        (np.zeros((4, 3), dtype=np.int64), None, None,
         "coords must be a numpy array with shape (frames, atoms, 3) or (atoms, 3)"),
        ([[0.0, 0.0, 0.0]], None, None, "coords must be a numpy array with shape (frames, atoms, 3) or (atoms, 3)"),
        (np.zeros((10, 100, 4), dtype=np.float32), None, None, "coords must have final dimension 3"),
        (np.zeros(3, dtype=np.float32), None, None, "coords must have shape (frames, atoms, 3) or (atoms, 3)"),
        (np.zeros((2, 10, 100, 3), dtype=np.float32), None, None,
         "coords must have shape (frames, atoms, 3) or (atoms, 3)"),
        (np.zeros((10, 5, 3), dtype=np.float32), np.zeros((9, 3)), None,
         "box must have shape (frames, 3), (frames, 6) or (frames, 3, 3)"),
        (np.zeros((10, 5, 3), dtype=np.float32), np.zeros((10, 6, 3)), None,
         "box must have shape (frames, 3), (frames, 6) or (frames, 3, 3)"),
        (np.zeros((10, 5, 3), dtype=np.float32), np.zeros((10, 4)), None,
         "box must have shape (frames, 3), (frames, 6) or (frames, 3, 3)"),
        (np.zeros((10, 5, 3), dtype=np.float32), np.zeros(4), None, "box must have length 3"),
        (np.zeros((10, 5, 3), dtype=np.float32), np.zeros((10, 3, 3, 1)), None,
         "box must have shape (3,), (frames, 3), (frames, 6) or (frames, 3, 3)"),
        (np.zeros((1, 5, 3), dtype=np.float32), np.array([[10.0, 10, 10, 150, 30, 90]]), None,
         "box of frame 0: the cell (a, b, c, alpha, beta, gamma) = (10, 10, 10, 150, 30, 90) makes no cell: its "
         "angles enclose no volume"),
        (np.zeros((10, 5, 3), dtype=np.float32), [1.0, 1.0, 1.0], None,
         "box must be a numpy array with shape (3,), (frames, 3), (frames, 6) or (frames, 3, 3)"),
        (np.zeros((10, 5, 3), dtype=np.float32), None, np.zeros(9), "time_ps must have length equal to frames"),
        (np.zeros((10, 5, 3), dtype=np.float32), None, np.zeros((10, 1)), "time_ps must be a 1D numpy array"),
        (np.zeros((10, 5, 3), dtype=np.float32), None, list(range(10)), "time_ps must be a 1D numpy array"),
    ],
)
def test_from_numpy_rejections(coords, box, time, message):
    with pytest.raises(RuntimeError) as info:
        quor_py.PyTrajectory.from_numpy(coords, box, time)
    assert str(info.value) == message


def test_from_numpy_shapes_nan_and_chunks():
    one = quor_py.PyTrajectory.from_numpy(np.zeros((100, 3), dtype=np.float32), box=np.ones((1, 3)),
                                          time_ps=np.array([2.0]))
    assert (one.n_atoms(), one.count_frames()) == (100, 1)
    empty = quor_py.PyTrajectory.from_numpy(np.zeros((0, 100, 3), dtype=np.float32))
    assert (empty.n_atoms(), empty.count_frames(), empty.read_chunk()) == (100, 0, None)
    # The atom count comes from the shape, so a plan over no frames runs on its 100-atom system.
    system = quor_py.PySystem.from_arrays({"name": ["C"] * 100})
    empty.reset()
    assert quor_py.PyRgPlan(system.select("all")).run(empty, system).shape == (0,)
    coords = np.random.default_rng(1).random((10, 4, 3), dtype=np.float32)
    coords[3, 1, 2] = np.nan
    traj = quor_py.PyTrajectory.from_numpy(coords[:, ::-1, :])  # any strides
    sizes = []
    while (d := traj.read_chunk(max_frames=4)) is not None:
        sizes.append(d["frames"])
        assert d["box"] is None and d["box_matrix"] is None and d["time_ps"] is None
    assert sizes == [4, 4, 2]
    traj.reset()
    d = traj.read_chunk(max_frames=0)
    assert d["frames"] == 1
    np.testing.assert_array_equal(traj.read_frames([2])["coords"][0], coords[3, ::-1])  # reads from frame 1 on


@pytest.fixture
def ten_frames():
    coords = np.arange(10 * 4 * 3, dtype=np.float32).reshape(10, 4, 3)
    return coords, quor_py.PyTrajectory.from_numpy(coords, box=np.full(3, 20.0), time_ps=np.arange(10.0))


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        ({"coords": np.zeros((4, 4, 3))}, TypeError, None),
        ({"coords": np.zeros((4, 4, 3), dtype=np.float32, order="F")}, RuntimeError,
         "coords must be a C-contiguous float32 array"),
        ({"coords": np.zeros((4, 4, 4), dtype=np.float32)}, RuntimeError, "coords must have shape (frames, atoms, 3)"),
        ({"coords": np.zeros((4, 0, 3), dtype=np.float32)}, RuntimeError, "coords atom dimension must be > 0"),
        ({"coords": np.zeros((0, 4, 3), dtype=np.float32)}, RuntimeError, "coords frame dimension must be > 0"),
        ({"coords": np.zeros((4, 5, 3), dtype=np.float32)}, RuntimeError,
         "coords atom dimension does not match requested trajectory atom count"),
        ({"coords": np.zeros((4, 4, 3), dtype=np.float32), "box_out": np.zeros((2, 3), dtype=np.float32)},
         RuntimeError, "box_out must have shape (frames, 3) with frames >= max_frames"),
        ({"coords": np.zeros((4, 4, 3), dtype=np.float32), "time_out": np.zeros(3, dtype=np.float32)},
         RuntimeError, "time_out must have shape (frames,) with frames >= max_frames"),
        ({"coords": np.zeros((4, 4, 3), dtype=np.float32), "atom_indices": []}, RuntimeError,
         "atom_indices must not be empty"),
        ({"coords": np.zeros((4, 1, 3), dtype=np.float32), "atom_indices": [4]}, RuntimeError,
         "mismatch: selection index 4 out of bounds for trajectory with 4 atoms"),
        ({"coords": np.zeros((4, 1, 3), dtype=np.float32), "atom_indices": "0"}, TypeError, None),
    ],
)
def test_read_chunk_into_rejections(ten_frames, kwargs, exc, message):
    _, traj = ten_frames
    with pytest.raises(exc) as info:
        traj.read_chunk_into(**kwargs)
    if message is not None:
        assert str(info.value) == message


def test_read_chunk_into_read_only_array_is_refused(ten_frames):
    _, traj = ten_frames
    ro = np.zeros((4, 4, 3), dtype=np.float32)
    ro.flags.writeable = False
    with pytest.raises(TypeError):
        traj.read_chunk_into(ro)


def test_frame_reads_on_memory(ten_frames):
    coords, traj = ten_frames
    buf = np.full((16, 4, 3), -1.0, dtype=np.float32)
    assert traj.read_chunk_into(buf, max_frames=4) == 4
    np.testing.assert_array_equal(buf[:4], coords[:4])
    assert np.all(buf[4:] == -1.0)
    box, time = np.zeros((16, 3), dtype=np.float32), np.zeros(16, dtype=np.float32)
    assert traj.read_chunk_into(buf, box_out=box, time_out=time) == 6
    np.testing.assert_array_equal(time[:6], np.arange(4, 10))
    np.testing.assert_array_equal(box[:6], 20.0)
    assert traj.read_chunk_into(buf) == 0
    traj.reset()
    with pytest.raises(RuntimeError, match="^atom_indices must not be empty$"):
        traj.read_chunk(atom_indices=[])
    with pytest.raises(TypeError):
        traj.read_chunk(atom_indices="1")
    d = traj.read_chunk(atom_indices=[3, 0], max_frames=2)
    np.testing.assert_array_equal(d["coords"], coords[:2][:, [3, 0]])
    assert traj.read_frame_range(5, 5, 0) is None
    with pytest.raises(RuntimeError, match="^step must be >= 1$"):
        traj.read_frame_range(0, 5, 0)
    d = traj.read_frame_range(0, 2, 1)  # counted from the reader's position (frame 2)
    np.testing.assert_array_equal(d["coords"], coords[2:4])
    assert d["source_indices"] == [0, 1]
    traj.reset()
    d = traj.read_frame_range(0, 100, 3)
    assert d["source_indices"] == [0, 3, 6, 9]
    traj.reset()
    assert traj.read_frames([]) is None
    for bad in (-11, 12):  # an index that names no frame is refused with the frame count
        traj.reset()
        with pytest.raises(RuntimeError, match=rf"frame index {bad} is out of range: the trajectory has 10 frames"):
            traj.read_frames([bad])
    with pytest.raises(TypeError):
        traj.read_frames("012")


def test_protein_takes_the_force_fields_residue_variants(tmp_path):
    """`protein` selects what MDAnalysis's does on systems whose residues carry the force fields'
    protonation and disulfide names: AMBER's own prmtop (ache, HIE), a PDB with HIP, cobrotoxin
    renamed the AMBER way by MDAnalysis (HID, HIE, HIP, CYX, ASH), and cobrotoxin through
    `gmx pdb2gmx -his -asp` (HISD, HISH, ASPH)."""
    import shutil
    import subprocess
    import warnings

    mda = pytest.importorskip("MDAnalysis")
    files = [(mdanalysis_data("Amber/ache.prmtop"), "prmtop"), (mdanalysis_data("unordered_res.pdb"), "pdb")]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        protein = mda.Universe(str(mdanalysis_data("cobrotoxin.pdb"))).select_atoms("protein")
        protein.write(str(tmp_path / "p.pdb"))
        histidines = iter(["HID", "HIE", "HIP"] * 10)
        for residue in protein.residues:
            residue.resname = {"HIS": next(histidines) if residue.resname == "HIS" else "HIS", "CYS": "CYX",
                               "ASP": "ASH"}.get(residue.resname, residue.resname)
        protein.write(str(tmp_path / "amber.pdb"))
    files.append((tmp_path / "amber.pdb", "pdb"))
    if shutil.which("gmx"):
        answers = "".join(f"{k % 3}\n" for k in range(20)) + "1\n" * 20
        done = subprocess.run(["gmx", "-quiet", "pdb2gmx", "-f", "p.pdb", "-o", "p.gro", "-p", "p.top", "-ff",
                               "amber99sb-ildn", "-water", "tip3p", "-ignh", "-his", "-asp"], cwd=tmp_path,
                              input=answers, capture_output=True, text=True)
        assert done.returncode == 0, done.stderr[-2000:]
        files.append((tmp_path / "p.gro", "gro"))
    seen = set()
    for path, fmt in files:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            u = mda.Universe(str(path))
        s = quor_py.PySystem.from_file(str(path), fmt)
        for selection in ("protein", "protein and name CA", "not protein"):
            ours = s.select(selection).indices
            assert np.array_equal(ours, u.select_atoms(selection).indices), (path.name, selection)
        seen |= set(u.select_atoms("protein").residues.resnames)
    assert {"HIE", "HIP", "HID", "CYX", "ASH"} <= seen, seen
