"""Each rule of the file formats, over every route the module offers for each format: the structure
reader (`PySystem.from_file`), the trajectory reader (`open_trajectory_auto`), the structure
template (`PyStructureWriter.open`) and the writers (`PyTrajectoryWriter`, `PyFrameEditor`,
`PyStructureWriter.write_structure`). Every table is keyed by the module's own lists of formats, so
a format added without its row fails, and the lists are fixed here, so a format taken away fails
too. The rules: a value that is not a finite number is refused where it is read from text, naming
the file and the line, and where a text writer would write it; a value wider than a writer's
columns is refused; a line that is not UTF-8 text is named with its file and line; an atom count
other than the system's is refused when the file is opened, naming it."""
import re

import numpy as np
import pytest

import quor_py

from MDAnalysisTests.datafiles import DCD, PDB_small, PRM, TRJ
from test_formats_compressed_inputs import TRAJECTORY_FILES, from_file_formats

hooks = pytest.importorskip("quor_py_test_hooks")
FORMATS = hooks.io_formats()

# What the module offers on each face, in its order.
OFFERED = {
    "readers": ["dcd", "xtc", "gro", "g96", "gromos96", "cpt", "h5md", "tng", "trr", "pdb", "pdbqt", "netcdf",
                "mdcrd", "xyz"],
    "writers": ["dcd", "xtc", "gro", "g96", "gromos96", "cpt", "h5md", "tng", "trr", "netcdf"],
    "open_trajectory_auto": ["dcd", "xtc", "gro", "g96", "cpt", "h5md", "tng", "trr", "pdb", "pdbqt", "netcdf",
                             "nc", "ncdf", "mdcrd"],
    "trajectory_writer": ["dcd", "xtc", "gro", "g96", "cpt", "h5md", "tng", "trr", "netcdf", "nc", "ncdf"],
    "frame_editor": ["pdb", "gro", "dcd", "xtc", "h5md", "tng", "trr", "netcdf", "nc", "ncdf"],
}
FROM_FILE = ["pdb", "pdbqt", "gro", "prmtop", "top"]
# The formats the structure template reads among the trajectory formats (the XYZ reader of the
# registry serves the tools; the module reads XYZ files as structures).
TEMPLATE = {"gro", "g96", "pdb", "pdbqt", "xyz"}
READ = sorted(set(FORMATS["readers"]) | set(FORMATS["open_trajectory_auto"]) | set(FROM_FILE))


def test_the_module_offers_these_formats_on_each_face(tmp_path):
    assert FORMATS == OFFERED
    assert from_file_formats(tmp_path) == FROM_FILE


def system_of(n):
    return quor_py.PySystem.from_arrays({"name": ["A"] * n})


def routes(fmt, n_atoms):
    """Every route that reads a file of `fmt`: (name, read(path))."""
    out = []
    if fmt in FORMATS["open_trajectory_auto"]:
        out.append(("open_trajectory_auto",
                    lambda p, s=None: quor_py.open_trajectory_auto(str(p), s or system_of(n_atoms)).read_chunk(5)))
    if fmt in FROM_FILE:
        out.append(("from_file", lambda p, s=None: quor_py.PySystem.from_file(str(p))))
    if fmt in TEMPLATE:
        out.append(("structure template", lambda p, s=None: quor_py.PyStructureWriter.open(str(p), n_atoms)))
    return out


def gro(x="   0.200", box="   3.00000   3.00000   3.00000", title="water t= 1.0"):
    return (f"{title}\n    2\n    1SOL     OW    1   0.100   0.100   0.100\n    1SOL    HW1    2{x}   0.100   0.100\n"
            f"{box}\n")


def g96(x="0.200000000", box="    3.000000000    3.000000000    3.000000000", title="water"):
    return (f"TITLE\n{title}\nEND\nPOSITION\n    1 SOL   OW         1    0.100000000    0.100000000    0.100000000\n"
            f"    1 SOL   HW1        2    {x}    0.100000000    0.100000000\nEND\nBOX\n{box}\nEND\n")


def pdb(x="   1.000", cell="   30.000   30.000   30.000", head=""):
    atom = "ATOM  {:5d}  {:<3} SOL A   1    {}   1.000   1.000  1.00  0.00           {}\n"
    return (f"{head}CRYST1{cell}  90.00  90.00  90.00 P 1           1\n" + atom.format(1, "OW", "   0.000", "O")
            + atom.format(2, "HW1", x, "H") + "END\n")


def mdcrd(value):
    lines = open(TRJ).read().splitlines(True)
    lines[1] = f"{value:>8}" + lines[1][8:]
    return "".join(lines)


def netcdf_cell(path, length):
    """A file of this module's NetCDF writer with its first cell length set to `length`."""
    from scipy.io import netcdf_file

    w = quor_py.PyTrajectoryWriter.open(str(path), "netcdf", 2)
    w.write_frame(np.zeros((2, 3), np.float32), box_lengths=np.full(3, 30.0, np.float32), time_ps=0.0)
    w.close()
    with netcdf_file(str(path), "a", mmap=False) as f:
        f.variables["cell_lengths"][0, 0] = length


# fmt: (write the file at a path, the line and field its refusal names), a list of such cases, or
# why the format reads no such value: binary formats hold IEEE numbers and hand them out as stored,
# NaN included (MDAnalysis reads them so), and a topology holds no coordinates.
BINARY = "binary: IEEE numbers read as stored"
NON_FINITE = {
    "gro": [(lambda p, v: p.write_text(gro(x=f"{v:>8}")), 4, "x"),
            (lambda p, v: p.write_text(gro(box=f"   3.00000{v:>10}   3.00000")), 5, "box")],
    "g96": [(lambda p, v: p.write_text(g96(x=v)), 6, "x"),
            (lambda p, v: p.write_text(g96(box=f"    3.000000000 {v}    3.000000000")), 9, "box")],
    "pdb": [(lambda p, v: p.write_text(pdb(x=f"{v:>8}")), 3, "x"),
            (lambda p, v: p.write_text(pdb(cell=f"   30.000{v:>9}   30.000")), 1, "b")],
    "mdcrd": [(lambda p, v: p.write_text(mdcrd(v)), 2, "coordinate")],
    "xyz": [(lambda p, v: p.write_text(f"2\nwater\nO 0.0 0.0 0.0\nH 0.9 {v} 0.0\n"), 4, "y")],
    "gromos96": "the name g96 goes by",
    "netcdf": "cell",
    "dcd": BINARY, "xtc": BINARY, "trr": BINARY, "tng": BINARY, "h5md": BINARY, "cpt": BINARY,
    "prmtop": "no coordinates", "top": "no coordinates",
}
NON_FINITE["pdbqt"] = NON_FINITE["pdb"]
NON_FINITE["nc"] = NON_FINITE["ncdf"] = NON_FINITE["netcdf"]
# The system each read takes.
ATOMS = {"mdcrd": 252}


@pytest.mark.parametrize("fmt", READ)
@pytest.mark.parametrize("value", ["nan", "inf", "-inf"])
def test_a_value_that_is_no_finite_number_is_refused_on_every_route_naming_file_and_line(tmp_path, fmt, value):
    cases = NON_FINITE[fmt]
    if cases == "cell":
        path = tmp_path / f"cell.{fmt}"
        netcdf_cell(path, float(value))
        with pytest.raises(RuntimeError, match=f"{re.escape(str(path))}: frame 0: cell_lengths value "
                                               f"'{value}' is not a finite number"):
            quor_py.open_trajectory_auto(str(path), system_of(2)).read_chunk(1)
        return
    if isinstance(cases, str):
        return
    n = ATOMS.get(fmt, 2)
    system = quor_py.PySystem.from_file(PRM) if fmt == "mdcrd" else system_of(n)
    for write, line, field in cases:
        path = tmp_path / f"v.{fmt}"
        write(path, value)
        taken = routes(fmt, n)
        assert taken, fmt
        for name, read in taken:
            with pytest.raises(RuntimeError, match=f"{re.escape(str(path))} line {line}: {field} '{re.escape(value)}' "
                                                   "is not a finite number"):
                read(path, system)


def frames(n=2):
    system = quor_py.PySystem.from_file(PDB_small)
    chunk = quor_py.open_trajectory_auto(DCD, system).read_chunk(n)
    return system, np.ascontiguousarray(chunk["coords"])


def write(face, fmt, path, coords, box):
    """One frame through a writing face; the frame editor copies a DCD of the frame."""
    if face == "trajectory_writer":
        w = quor_py.PyTrajectoryWriter.open(str(path), fmt, coords.shape[0], 1)
        w.write_frame(coords, box_lengths=box, step=0, time_ps=0.0)
        w.close()
    elif face == "structure_writer":
        quor_py.PyStructureWriter.open(PDB_small, coords.shape[0]).write_structure(str(path), coords, box_lengths=box)
    else:
        src = path.parent / "src.dcd"
        w = quor_py.PyTrajectoryWriter.open(str(src), "dcd", coords.shape[0], 1)
        w.write_frame(coords, box_lengths=box)
        w.close()
        done = quor_py.PyFrameEditor.run(PDB_small, str(src), str(path))
        assert done["status"] == "ok", done


# (face, format): every writer of each face; the structure writer takes PDB and GRO.
MEMBERS = ([("trajectory_writer", f) for f in FORMATS["trajectory_writer"]]
           + [("frame_editor", f) for f in FORMATS["frame_editor"]]
           + [("structure_writer", f) for f in ("pdb", "gro")])
TEXT = {"gro", "g96", "pdb"}
# Binary writers: those that store a NaN as it is, and those whose coder cannot take one.
KEEPS = {"dcd", "trr", "h5md", "cpt", "netcdf", "nc", "ncdf"}
CANNOT = {"xtc": "xtc", "tng": "TNG"}
assert {f for _, f in MEMBERS} == TEXT | KEEPS | set(CANNOT)


@pytest.mark.parametrize("face, fmt", MEMBERS, ids=[f"{a}-{b}" for a, b in MEMBERS])
@pytest.mark.parametrize("what", ["coordinate", "box"])
def test_a_writer_writes_no_value_its_readers_refuse(tmp_path, face, fmt, what):
    system, coords = frames(1)
    coords = coords[0].copy()
    box = np.full(3, 80.0, np.float32)
    if what == "coordinate":
        coords[6, 2] = np.nan
    else:
        box[1] = np.nan
    path = tmp_path / f"x.{fmt}"
    if what == "box" and face == "frame_editor":
        return  # its DCD source reads a NaN cell as no cell
    if fmt in TEXT:
        with pytest.raises(RuntimeError, match=f"{what if what == 'box' else 'z coordinate'}"
                                               f"( value)? '(nan|NaN)'.* is not a finite number"):
            write(face, fmt, path, coords, box)
        assert not path.exists() or face == "trajectory_writer"
    elif fmt in CANNOT and what == "coordinate":
        with pytest.raises(RuntimeError, match=CANNOT[fmt]):
            write(face, fmt, path, coords, box)
    elif what == "coordinate":
        write(face, fmt, path, coords, box)
        back = quor_py.open_trajectory_auto(str(path), system).read_chunk(1)["coords"][0]
        assert np.isnan(back[6, 2]) and np.isfinite(np.delete(back.ravel(), 6 * 3 + 2)).all(), (face, fmt)


# The widest value (Å) each text writer's columns hold: GRO 8.3 in nm, GROMOS96 15.9 in nm with a
# blank before it (its fields are split at white space), PDB 8.3 in Å. Binary writers have none.
WIDEST = {"gro": 99999.9, "g96": 99999.9, "pdb": 9999.99}


@pytest.mark.parametrize("face, fmt", [m for m in MEMBERS if m[1] in TEXT], ids=lambda m: str(m))
def test_a_text_writer_refuses_a_value_past_its_columns_and_writes_the_widest(tmp_path, face, fmt):
    system, coords = frames(1)
    coords = coords[0].copy()
    box = np.full(3, 80.0, np.float32)
    coords[3, 0] = -WIDEST[fmt] / 10  # the widest negative value: one digit fewer
    coords[4, 1] = WIDEST[fmt]
    path = tmp_path / f"x.{fmt}"
    write(face, fmt, path, coords, box)
    back = quor_py.open_trajectory_auto(str(path), system).read_chunk(1)["coords"][0]
    np.testing.assert_allclose(back[3:6], coords[3:6], rtol=1e-6, atol=0.01)
    coords[4, 1] = 2 * WIDEST[fmt]
    with pytest.raises(RuntimeError, match="exceeds fixed-column width|require coordinates between"):
        write(face, fmt, tmp_path / f"y.{fmt}", coords, box)


def test_gmx_reads_the_widest_gromos96_values_in_their_columns(tmp_path):
    """gmx read z as 0 where a wider value ran into it."""
    import shutil
    import subprocess

    if shutil.which("gmx") is None:
        pytest.skip("no gmx")
    coords = np.array([[WIDEST["g96"], -WIDEST["g96"] / 10, 12.5], [1.0, 2.0, 3.0]], np.float32)
    out = tmp_path / "w.g96"
    write("trajectory_writer", "g96", out, coords, np.full(3, 80.0, np.float32))
    run = subprocess.run(["gmx", "editconf", "-f", str(out), "-o", str(tmp_path / "w.gro")], capture_output=True,
                         timeout=60)
    assert run.returncode == 0, run.stderr[-1000:]
    atom = (tmp_path / "w.gro").read_bytes().splitlines()[2].rstrip()[-24:].decode()
    np.testing.assert_allclose([float(atom[k:k + 8]) for k in (0, 8, 16)], coords[0] / 10, atol=6e-4)


def prmtop_title(title):
    """MDAnalysis's prmtop with its title line (the file's fourth) replaced."""
    lines = open(PRM, "rb").read().split(b"\n")
    assert lines[1].startswith(b"%FLAG TITLE")
    return b"\n".join(lines[:3] + [title] + lines[4:])


TOP = b'#include "oplsaa.ff/forcefield.itp"\n#include "oplsaa.ff/spc.itp"\n[ system ]\nw\n[ molecules ]\nSOL 2\n'

# fmt: write(path) of a file with one byte that is not UTF-8, and the line it stands on; or why the
# format has no such line.
NOT_UTF8 = {
    "pdb": (lambda p: p.write_bytes(b"REMARK   1 caf\xe9\n" + pdb().encode()), 1),
    "gro": (lambda p: p.write_bytes(gro().replace("HW1", "H\xe9W").encode("latin-1")), 4),
    "g96": (lambda p: p.write_bytes(g96().replace("HW1", "H\xe9W").encode("latin-1")), 6),
    "mdcrd": (lambda p: p.write_bytes(b"caf\xe9" + open(TRJ, "rb").read().split(b"\n", 1)[1]), 1),
    "xyz": (lambda p: p.write_bytes(b"2\nwater\nO 0.0 0.0 0.0\nH\xe9 0.9 0.1 0.0\n"), 4),
    "gromos96": "the name g96 goes by",
    "dcd": BINARY, "xtc": BINARY, "trr": BINARY, "tng": BINARY, "h5md": BINARY, "cpt": BINARY,
    "prmtop": (lambda p: p.write_bytes(prmtop_title(b"caf\xe9")), 4),
    "top": (lambda p: p.write_bytes(b"; caf\xe9\n" + TOP), 1),
    "netcdf": BINARY, "nc": BINARY, "ncdf": BINARY,
}
NOT_UTF8["pdbqt"] = NOT_UTF8["pdb"]


@pytest.mark.parametrize("fmt", READ)
def test_text_that_is_not_utf8_is_named_with_its_file_and_line_on_every_route(tmp_path, fmt):
    case = NOT_UTF8[fmt]
    if isinstance(case, str):
        return
    make, line = case
    path = tmp_path / f"latin.{fmt}"
    make(path)
    n = ATOMS.get(fmt, 2)
    system = quor_py.PySystem.from_file(PRM) if fmt == "mdcrd" else system_of(n)
    for name, read in routes(fmt, n):
        with pytest.raises(RuntimeError) as refused:
            read(path, system)
        text = str(refused.value)
        # GROMOS96's and the GROMACS topology's own forms too.
        named = any(f in text for f in (f"{path} line {line}:", f"({path}, line {line})", f"'{path}', line {line}:"))
        assert named and "UTF-8" in text, (name, text)


@pytest.mark.parametrize("fmt", FORMATS["open_trajectory_auto"])
def test_an_atom_count_other_than_the_systems_is_refused_at_open_naming_the_file(tmp_path, fmt):
    """MDAnalysis and cpptraj refuse an mdcrd of another atom count when they open it; an mdcrd
    says no count, so its first frame must end where the system's atoms end."""
    src, top = TRAJECTORY_FILES[fmt](tmp_path)
    n = quor_py.PySystem.from_file(str(top or src)).n_atoms()
    for other in (n - 1, n + 1, 2 * n + 3):
        with pytest.raises(RuntimeError) as refused:
            quor_py.open_trajectory_auto(str(src), system_of(other))
        assert str(src) in str(refused.value) and "atom count" in str(refused.value), (fmt, other, str(refused.value))


# The extras each trajectory writer stores; it refuses a frame that carries any other.
EXTRAS = ("velocities", "forces", "lambda_value")
HOLDS = {"dcd": set(), "xtc": set(), "gro": {"velocities"}, "g96": {"velocities"}, "cpt": {"velocities", "lambda_value"},
         "h5md": {"velocities", "forces"}, "tng": {"velocities", "forces"}, "trr": set(EXTRAS),
         "netcdf": {"velocities", "forces"}, "nc": {"velocities", "forces"}, "ncdf": {"velocities", "forces"}}
assert list(HOLDS) == FORMATS["trajectory_writer"]


@pytest.mark.parametrize("extra", EXTRAS)
@pytest.mark.parametrize("fmt", FORMATS["trajectory_writer"])
def test_a_trajectory_writer_stores_each_extra_or_refuses_it(tmp_path, fmt, extra):
    """The DCD and XTC writers took velocities, forces and lambda and dropped them: a file read
    back without what was written, and nothing said so."""
    system, coords = frames(1)
    coords = coords[0]
    value = 0.25 if extra == "lambda_value" else np.ascontiguousarray(coords[:, ::-1] / 7)
    path = tmp_path / f"x.{fmt}"
    w = quor_py.PyTrajectoryWriter.open(str(path), fmt, coords.shape[0], 1)
    if extra not in HOLDS[fmt]:
        with pytest.raises(RuntimeError, match="^selected trajectory writer does not support the requested extras$"):
            w.write_frame(coords, box_lengths=np.full(3, 80.0, np.float32), **{extra: value})
        return
    w.write_frame(coords, box_lengths=np.full(3, 80.0, np.float32), **{extra: value})
    w.close()
    back = quor_py.open_trajectory_auto(str(path), system).read_frames(
        [0], include_velocities=True, include_forces=True, include_lambda=True)[extra]
    np.testing.assert_allclose(back[0], value, atol=6e-3 if fmt in ("gro", "tng") else 1e-5)
