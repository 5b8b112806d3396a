"""Every writer the module offers, paired with the reader that takes its files back, over every class
of value a frame can carry: numbers that are not finite (NaN, infinities), numbers wider than a
format's columns or its coder, and a file name that is not ASCII. A writer either refuses a value,
saying which field it was (and, where the value is a cell or the output a structure file, which
file), or writes it so that this module reads it back as it was given; a reader that refuses the
file, or gives back another value, is a pair that disagrees. The writers are the module's own lists:
`PyTrajectoryWriter`'s formats, `PyFrameEditor`'s outputs (copying a TRR that carries the value,
as GROMACS and this module write NaN boxes and velocities into one) and `PyStructureWriter`'s PDB
and GRO."""
import re
import warnings

import numpy as np
import pytest

import quor_py

hooks = pytest.importorskip("quor_py_test_hooks")
FORMATS = hooks.io_formats()
N = 12  # past nine atoms XTC compresses its frames

MEMBERS = ([("trajectory_writer", f) for f in FORMATS["trajectory_writer"]]
           + [("frame_editor", f) for f in FORMATS["frame_editor"]]
           + [("structure_writer", f) for f in ("pdb", "gro")])
STRUCTURES = {"pdb", "gro"}
# What each writer of each face keeps of a frame. The frame editor hands velocities and forces to
# the outputs that hold both, lambda to TRR; a structure file holds positions and a cell.
EXTRAS = {"dcd": (), "xtc": (), "gro": ("velocity",), "g96": ("velocity",), "cpt": ("velocity", "lambda"),
          "h5md": ("velocity", "force"), "tng": ("velocity", "force"), "trr": ("velocity", "force", "lambda"),
          "netcdf": ("velocity", "force"), "nc": ("velocity", "force"), "ncdf": ("velocity", "force")}
assert list(EXTRAS) == FORMATS["trajectory_writer"]


def held(face, fmt):
    if face == "structure_writer" or (face == "frame_editor" and fmt in STRUCTURES):
        return {"coordinate", "box", "box_matrix"}
    fields = {"coordinate", "box", "box_matrix"} | ({"time"} if fmt != "dcd" else set())
    if face == "trajectory_writer":
        return fields | set(EXTRAS[fmt])
    return fields | ({"velocity", "force"} if fmt in ("h5md", "tng", "trr", "netcdf", "nc", "ncdf") else set()) | (
        {"lambda"} if fmt == "trr" else set())


# Each class of value, in the fields that take it. 100,000 Å is the first cell edge a CRYST1
# record's 9.3 columns cannot hold; 99,999 Å the widest they take.
NON_FINITE = [np.nan, np.inf, -np.inf]
WIDE = [1e30, -3e38]
VALUES = {
    "coordinate": NON_FINITE + WIDE,
    "box": NON_FINITE + [1e30, 1e5, 99999.0],
    "box_matrix": [np.nan, 1e30],
    "time": NON_FINITE + WIDE,
    "velocity": NON_FINITE + WIDE,
    "force": NON_FINITE + WIDE,
    "lambda": NON_FINITE + WIDE,
}
# The words a refusal names its field by.
NAMED = {"coordinate": "coordinate|positions", "box": "box|cell|CRYST1", "box_matrix": "box|cell|CRYST1",
         "time": "time", "velocity": "velocit", "force": "force", "lambda": "lambda"}
CASES = [(face, fmt, field, v) for face, fmt in MEMBERS for field in VALUES for v in VALUES[field]
         if field in held(face, fmt)]


def topology(tmp):
    path = tmp / "top.pdb"
    path.write_text("".join(f"ATOM  {i + 1:5d}  C{i:<2d} MOL A   1    {i:8.3f}{1.0:8.3f}{2.0:8.3f}  1.00  0.00           C\n"
                            for i in range(N)) + "END\n")
    return path


def frame(field, value):
    """A frame of N atoms with `value` in one entry of `field`, as keyword arguments of write_frame."""
    coords = (np.arange(3 * N, dtype=np.float32).reshape(N, 3) + 1.0)
    f = {"coords": coords, "box_lengths": np.array([30.0, 40.0, 50.0], np.float32), "time_ps": 2.5,
         "velocities": coords[::-1] / 7, "forces": coords / 3, "lambda_value": 0.25}
    if field == "coordinate":
        coords[4, 1] = value
    elif field == "box":
        f["box_lengths"] = np.array([30.0, value, 50.0], np.float32)
    elif field == "box_matrix":
        del f["box_lengths"]
        f["box_matrix"] = np.array([[30.0, 0, 0], [value, 40.0, 0], [0, 0, 50.0]], np.float32)
    elif field == "box_matrix_last":  # the last entry of a triclinic cell's vectors
        del f["box_lengths"]
        f["box_matrix"] = np.array([[30.0, 0, 0], [5.0, 40.0, 0], [0, 0, value]], np.float32)
    elif field == "time":
        f["time_ps"] = float(value)
    elif field == "velocity":
        f["velocities"] = f["velocities"].copy()
        f["velocities"][2, 0] = value
    elif field == "force":
        f["forces"] = f["forces"].copy()
        f["forces"][3, 2] = value
    else:
        f["lambda_value"] = float(value)
    return f


def keep(f, fields):
    """The frame without the extras its writer does not hold."""
    out = dict(f)
    for field, key in (("velocity", "velocities"), ("force", "forces"), ("lambda", "lambda_value"),
                       ("time", "time_ps")):
        if field not in fields:
            out.pop(key)
    return out


def write(face, fmt, path, f, tmp):
    coords = f.pop("coords")
    if face == "trajectory_writer":
        w = quor_py.PyTrajectoryWriter.open(str(path), fmt, N)
        w.write_frame(coords, step=3, **keep(f, held(face, fmt)))
        w.close()
    elif face == "structure_writer":
        box = {k: f[k] for k in ("box_lengths", "box_matrix") if k in f}
        quor_py.PyStructureWriter.open(str(topology(tmp)), N).write_structure(str(path), coords, **box)
    else:
        # The source: a TRR, which keeps every field as it is given.
        src = tmp / "src.trr"
        w = quor_py.PyTrajectoryWriter.open(str(src), "trr", N)
        w.write_frame(coords, step=3, **f)
        w.close()
        done = quor_py.PyFrameEditor.run(str(topology(tmp)), str(src), str(path))
        assert done["status"] == "ok" and done["outputs"] == [str(path)], done


def same(got, want, atol):
    got, want = np.asarray(got, np.float64), np.asarray(want, np.float64)
    assert got.shape == want.shape
    assert (np.isnan(got) == np.isnan(want)).all(), (got, want)
    finite = ~np.isnan(want)
    np.testing.assert_allclose(got[finite], want[finite], rtol=2e-6, atol=atol)


# How close each format keeps a value: its columns' last decimal (GRO in nm, PDB in Å) or its coder's
# precision (XTC and TNG positions to 0.001 nm, TNG's velocities so too).
ATOL = {"gro": 6e-3, "pdb": 6e-4, "xtc": 6e-3, "tng": 6e-3}


def read_back(fmt, path, system):
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a value read as another (a cell read as none) says so
        traj = quor_py.open_trajectory_auto(str(path), system)
        return traj.read_frames([0], include_time=True, include_velocities=True, include_forces=True,
                                include_lambda=True)


def check_read_back(face, fmt, field, path, given, tmp):
    system = quor_py.PySystem.from_file(str(topology(tmp)))
    d = read_back(fmt, path, system)
    atol = ATOL.get(fmt, 1e-5)
    same(d["coords"][0], given["coords"], atol)
    if "box_matrix" in given:
        # A cell kept as lengths and angles keeps each vector to its length's precision.
        m = given["box_matrix"]
        same(d["box_matrix"][0], m, max(atol, 2e-6 * np.nanmax(np.abs(m))))
    else:
        same(d["box"][0][:3], given["box_lengths"], atol)
    fields = held(face, fmt)
    if "time" in fields:
        same(d["time_ps"][0], given["time_ps"], 1e-5)
    for name, key in (("velocity", "velocities"), ("force", "forces"), ("lambda", "lambda_value")):
        if name in fields:
            same(d[key][0], given[key], atol if name != "lambda" else 0)
    if fmt in STRUCTURES:
        # The structure reader takes the file back too.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # the trajectory writer's GRO atoms name no element
            same(quor_py.PySystem.from_file(str(path)).positions0(), given["coords"], atol)


# The refusals that name the file they were for: a cell the file's reader would not take back, and
# every refused structure output (the frame editor writes a series of them).
# (The structure writer's check of the coordinate columns keeps its words: its caller named the file.)
def names_file(face, fmt, field):
    if face == "structure_writer":
        return field != "coordinate"
    if face == "frame_editor" and fmt in STRUCTURES:
        return True
    return field in ("box", "box_matrix") and fmt in ("dcd", "netcdf", "nc", "ncdf")


@pytest.mark.parametrize("face, fmt, field, value", CASES, ids=[f"{a}-{b}-{c}-{d}" for a, b, c, d in CASES])
def test_what_a_writer_writes_reads_back_as_given_or_is_refused_naming_its_field(tmp_path, face, fmt, field, value):
    given = frame(field, value)
    path = tmp_path / f"x.{fmt}"
    try:
        write(face, fmt, path, dict(given), tmp_path)
    except RuntimeError as e:
        text = str(e)
        assert re.search(NAMED[field], text), text
        if names_file(face, fmt, field):
            assert text.split(": ", 1)[1].startswith(f"{path}: "), text
        assert not path.exists() or face == "trajectory_writer", "a refused frame left a file"
        return
    check_read_back(face, fmt, field, path, given, tmp_path)


@pytest.mark.parametrize("face, fmt", MEMBERS, ids=[f"{a}-{b}" for a, b in MEMBERS])
def test_a_file_name_that_is_not_ascii_is_written_and_read_back(tmp_path, face, fmt):
    given = frame("time", 2.5)
    path = tmp_path / f"écrit_ü_水.{fmt}"
    write(face, fmt, path, dict(given), tmp_path)
    check_read_back(face, fmt, "time", path, given, tmp_path)


def test_the_cells_the_issue_names_are_refused_naming_file_and_field(tmp_path):
    """A NetCDF cell of NaN (the writer, and a frame-editor copy of a TRR whose box is NaN), a DCD
    copy of that TRR and a DCD frame whose box vectors hold NaN, and a CRYST1 edge of 100,000 Å (the
    structure writer and the frame editor)."""
    cases = [("trajectory_writer", "netcdf", "box", np.nan, "frame 0: cell_lengths value 'nan' is not a finite number"),
             ("trajectory_writer", "netcdf", "box", -np.inf, "frame 0: cell_lengths value '-inf' is not a finite number"),
             ("frame_editor", "netcdf", "box", np.nan, "frame 0: cell_lengths value 'nan' is not a finite number"),
             ("frame_editor", "dcd", "box", np.inf, "frame 0: box value 'inf' is not a finite number"),
             ("trajectory_writer", "dcd", "box_matrix", np.nan, "frame 0: box value 'nan' is not a finite number"),
             ("trajectory_writer", "dcd", "box_matrix_last", np.inf, "frame 0: box value 'inf' is not a finite number"),
             ("frame_editor", "pdb", "box", np.nan, "pdb box value 'NaN' is not a finite number"),
             ("structure_writer", "pdb", "box", 1e5, "pdb CRYST1 b '100000' exceeds fixed-column width"),
             ("frame_editor", "pdb", "box", 1e5, "pdb CRYST1 b '100000' exceeds fixed-column width"),
             ("structure_writer", "pdb", "box_matrix", 1e30, "pdb CRYST1 b '1000000015047466219876688855040' exceeds fixed-column width")]
    for face, fmt, field, value, words in cases:
        path = tmp_path / f"{face}.{fmt}"
        with pytest.raises(RuntimeError, match=f"^invalid: {re.escape(str(path))}: {re.escape(words)}$"):
            write(face, fmt, path, frame(field, value), tmp_path)
        assert not path.exists()


def test_mdanalysis_reads_the_widest_cryst1_cell_as_written(tmp_path):
    mda = pytest.importorskip("MDAnalysis")
    given = frame("box", 99999.0)
    path = tmp_path / "wide.pdb"
    write("structure_writer", "pdb", path, dict(given), tmp_path)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(path))
    np.testing.assert_allclose(u.dimensions, [30.0, 99999.0, 50.0, 90, 90, 90], atol=1e-3)
