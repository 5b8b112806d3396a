"""One rule for a cell given by its lengths and angles, on every route the module offers for every
format that carries a cell so: the numbers of a cell that encloses no volume (CRYST1 10 10 10 150
30 90) read as no cell with one warning naming the file and why, as MDAnalysis reads them (its box
vectors are then all zero), through the trajectory reader, the structure reader, the structure
template and the frame editor; the trajectory writer, given those numbers, refuses them with the
same reason. The table is keyed by the module's own lists of formats (test_formats_routes), so a
format added without its row fails."""
import struct
import warnings

import numpy as np
import pytest

import quor_py

from test_formats_routes import FORMATS, READ, routes, system_of

mda = pytest.importorskip("MDAnalysis")
from MDAnalysis.lib.mdamath import triclinic_vectors  # noqa: E402

IMPOSSIBLE = (10.0, 10.0, 10.0, 150.0, 30.0, 90.0)
REASON = ("the cell (a, b, c, alpha, beta, gamma) = (10, 10, 10, 150, 30, 90) makes no cell: its angles enclose "
          "no volume")
MDCRD_REASON = ("the cell (a, b, c, alpha, beta, gamma) = (41.123, 43.772, 39.271, 150, 150, 150) makes no cell: its "
                "angles enclose no volume")
ATOM = "ATOM  {:5d}  {:<3} SOL A   1    {:8.3f}   1.000   1.000  1.00  0.00           {}\n"


def pdb_text(cell=IMPOSSIBLE):
    a, b, c, al, be, ga = cell
    return (f"CRYST1{a:9.3f}{b:9.3f}{c:9.3f}{al:7.2f}{be:7.2f}{ga:7.2f} P 1           1\n"
            + ATOM.format(1, "OW", 0.0, "O") + ATOM.format(2, "HW1", 0.9, "H") + "END\n")


def write_pdb(path):
    path.write_text(pdb_text())


def write_netcdf(path):
    """This module's NetCDF with the frame's cell angles set to the impossible ones."""
    from scipy.io import netcdf_file

    w = quor_py.PyTrajectoryWriter.open(str(path), "netcdf", 2)
    w.write_frame(np.zeros((2, 3), np.float32), box_lengths=np.array([10, 10, 10, 80, 70, 90], np.float32))
    w.close()
    with netcdf_file(str(path), "a", mmap=False) as f:
        f.variables["cell_angles"][0] = IMPOSSIBLE[3:]


def write_dcd(path):
    """This module's DCD with its unit cell record (CHARMM's a, cos gamma, b, cos beta, cos alpha,
    c) set to the impossible cell."""
    w = quor_py.PyTrajectoryWriter.open(str(path), "dcd", 2, 1)
    w.write_frame(np.zeros((2, 3), np.float32), box_lengths=np.array([10, 10, 10, 80, 70, 90], np.float32))
    w.close()
    data = bytearray(path.read_bytes())
    at = data.find(struct.pack("<i", 48))
    assert struct.unpack("<6d", data[at + 4:at + 52])[0] == 10.0
    a, b, c, al, be, ga = IMPOSSIBLE
    data[at + 4:at + 52] = struct.pack("<6d", a, np.cos(np.radians(ga)), b, np.cos(np.radians(be)),
                                       np.cos(np.radians(al)), c)
    path.write_bytes(bytes(data))


def write_mdcrd(path):
    """MDAnalysis's periodic mdcrd (box lines after each frame) and its prmtop with beta set to 150
    degrees: the cell of the box lines' lengths and three angles of 150 degrees (a prmtop's beta is
    every angle) encloses no volume. The prmtop is written beside it."""
    import bz2

    from MDAnalysisTests.datafiles import PRMpbc, TRJpbc_bz2

    text = open(PRMpbc).read()
    assert "  9.00000000E+01  4.11232860E+01" in text
    (path.parent / "cell.prmtop").write_text(text.replace("  9.00000000E+01  4.11232860E+01",
                                                          "  1.50000000E+02  4.11232860E+01"))
    path.write_text(bz2.open(TRJpbc_bz2, "rt").read())


def system_for(fmt, path):
    """The system a read of `path` takes: the prmtop beside an mdcrd, else two atoms."""
    return quor_py.PySystem.from_file(str(path.parent / "cell.prmtop")) if fmt == "mdcrd" else system_of(2)


VECTORS = "box vectors: any three make a cell (flat ones are no cell by their volume)"
# fmt: how to write the file with the impossible cell, or why the format carries no cell by lengths
# and angles.
CARRIES = {
    "pdb": write_pdb, "pdbqt": write_pdb, "netcdf": write_netcdf, "nc": write_netcdf, "ncdf": write_netcdf,
    "dcd": write_dcd,
    "gro": VECTORS, "g96": VECTORS, "gromos96": VECTORS, "xtc": VECTORS, "trr": VECTORS, "tng": VECTORS,
    "h5md": VECTORS, "cpt": VECTORS,
    "mdcrd": write_mdcrd,
    "xyz": "no cell", "prmtop": "no coordinates", "top": "no coordinates",
}


def test_every_format_read_has_its_row():
    assert sorted(CARRIES) == READ


def cell_warnings(caught, path):
    return [str(w.message) for w in caught if issubclass(w.category, UserWarning) and "no cell" in str(w.message)
            and str(path) in str(w.message)]


def read_once(read, path):
    """The result of `read` and the cell warnings it gave."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out = read()
    return out, cell_warnings(caught, path)


@pytest.mark.parametrize("fmt", READ)
def test_a_cell_enclosing_no_volume_reads_as_no_cell_with_one_warning_on_every_route(tmp_path, fmt):
    write = CARRIES[fmt]
    if isinstance(write, str):
        return
    path = tmp_path / f"cell.{fmt}"
    write(path)
    system = system_for(fmt, path)
    reason = MDCRD_REASON if fmt == "mdcrd" else REASON
    taken = routes(fmt, system.n_atoms())
    assert taken, fmt
    for name, read in taken:
        out, said = read_once(lambda: read(path, system), path)
        assert said == [f"{path}: read as no cell: {reason}"], (name, said)
        if name == "open_trajectory_auto":
            assert out["box"] is None and out["box_matrix"] is None, name
        if name == "structure template":
            # Written without a box of its own, the frame takes the template's: there is none.
            written = tmp_path / "from_template.pdb"
            out.write_structure(str(written), np.zeros((2, 3), np.float32))
            assert "Unit cell missing" in written.read_text()
    # The frame editor reads it as the trajectory reader does; the frame it writes has no cell (its
    # topology has none to lend it). Its topologies (PDB, GRO) give an mdcrd no angles.
    if fmt in FORMATS["open_trajectory_auto"] and fmt != "mdcrd":
        top = tmp_path / "top.pdb"
        top.write_text(pdb_text().split("\n", 1)[1])
        out = tmp_path / "edited.gro"
        done, said = read_once(lambda: quor_py.PyFrameEditor.run(str(top), str(path), str(out), index=0,
                                                                 traj_format=fmt), path)
        assert done["status"] == "ok" and said == [f"{path}: read as no cell: {reason}"], said
        box = quor_py.open_trajectory_auto(str(out), system).read_chunk(1)["box"]
        assert box is None or not np.any(box), box


@pytest.mark.parametrize("fmt", ["pdb", "pdbqt", "dcd"])
def test_the_formats_own_opener_says_it_too(tmp_path, fmt):
    """PyTrajectory.open_pdb reads every cell of the file when it opens it: the opening says so."""
    path = tmp_path / f"cell.{fmt}"
    CARRIES[fmt](path)
    traj, said = read_once(lambda: getattr(quor_py.PyTrajectory, f"open_{fmt}")(str(path), system_of(2)), path)
    chunk, more = read_once(lambda: traj.read_chunk(5), path)
    assert said + more == [f"{path}: read as no cell: {REASON}"] and chunk["box"] is None


def test_a_file_read_in_many_calls_says_it_once(tmp_path):
    path = tmp_path / "cell.mdcrd"
    write_mdcrd(path)
    system = system_for("mdcrd", path)
    traj, said = read_once(lambda: quor_py.open_trajectory_auto(str(path), system), path)
    for _ in range(3):
        chunk, more = read_once(lambda: traj.read_chunk(2), path)
        said += more
        assert chunk["box"] is None
    assert said == [f"{path}: read as no cell: {MDCRD_REASON}"]


def test_reads_on_threads_each_say_their_own_file(tmp_path):
    """Trajectories read on threads at once: each opening says its own file's cell once, with its
    own reason, and a file whose cells make one says nothing."""
    import threading

    mdcrd = tmp_path / "cell.mdcrd"
    write_mdcrd(mdcrd)
    flat, good = tmp_path / "flat.pdb", tmp_path / "good.pdb"
    write_pdb(flat)
    good.write_text(pdb_text((31.0, 37.0, 43.0, 70.0, 80.0, 100.0)))
    reads = [(mdcrd, system_for("mdcrd", mdcrd), MDCRD_REASON), (flat, system_of(2), REASON),
             (good, system_of(2), None)]
    rounds, failures = 8, []

    def read(path, system):
        try:
            for _ in range(rounds):
                traj = quor_py.open_trajectory_auto(str(path), system)
                while traj.read_chunk(2) is not None:
                    pass
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(e)

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        threads = [threading.Thread(target=read, args=(path, system)) for path, system, _ in reads]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert not failures, failures
    said = [str(w.message) for w in caught if "read as no cell" in str(w.message)]
    for path, _, reason in reads:
        own = [text for text in said if text.startswith(f"{path}:")]
        assert own == ([f"{path}: read as no cell: {reason}"] * rounds if reason else []), (path, own)
    assert len(said) == 2 * rounds, said


def test_peers_read_that_cell_as_no_box(tmp_path):
    """MDAnalysis keeps the six numbers, and its box vectors of them are all zero; gemmi's cell of
    them has no volume (NaN); `gmx editconf` warns that the box is too skewed and writes a NaN."""
    import shutil
    import subprocess

    gemmi = pytest.importorskip("gemmi")
    path = tmp_path / "cell.pdb"
    write_pdb(path)
    if shutil.which("gmx"):
        run = subprocess.run(["gmx", "-quiet", "editconf", "-f", str(path), "-o", str(tmp_path / "gmx.gro")],
                             capture_output=True, text=True, timeout=60)
        assert run.returncode == 0 and "Triclinic box is too skewed" in run.stdout + run.stderr
        assert "nan" in (tmp_path / "gmx.gro").read_text().splitlines()[-1]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        dims = mda.Universe(str(path)).dimensions
    np.testing.assert_allclose(dims, IMPOSSIBLE)
    assert not triclinic_vectors(dims).any()
    assert np.isnan(gemmi.read_structure(str(path)).cell.volume)
    # MDAnalysis reads the DCD and NetCDF cells above so too.
    for fmt, write, kw in (("dcd", write_dcd, {}), ("nc", write_netcdf, {"format": "NCDF"})):
        traj = tmp_path / f"cell.{fmt}"
        write(traj)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            dims = mda.Universe(str(path), str(traj), **kw).trajectory[0].dimensions
        np.testing.assert_allclose(dims, IMPOSSIBLE, atol=1e-4, err_msg=fmt)
        assert not triclinic_vectors(dims).any(), fmt
    # A cell that makes one reads the same in both, and in ours.
    general = (31.0, 37.0, 43.0, 70.0, 80.0, 100.0)
    path.write_text(pdb_text(general))
    rows = quor_py.open_trajectory_auto(str(path), system_of(2)).read_chunk(1)["box_matrix"][0]
    np.testing.assert_allclose(rows, triclinic_vectors(np.array(general, np.float32)), atol=2e-4)


@pytest.mark.parametrize("fmt", FORMATS["trajectory_writer"])
def test_the_trajectory_writer_refuses_those_numbers_for_the_same_reason(tmp_path, fmt):
    w = quor_py.PyTrajectoryWriter.open(str(tmp_path / f"x.{fmt}"), fmt, 2, 1)
    with pytest.raises(RuntimeError, match=f"^box_lengths: {REASON}$".replace("(", r"\(").replace(")", r"\)")):
        w.write_frame(np.zeros((2, 3), np.float32), box_lengths=np.array(IMPOSSIBLE, np.float32))


GENERAL = (61.0, 67.0, 73.0, 81.0, 97.0, 103.0)


def peer_vectors(cell):
    """MDAnalysis's box vectors of a cell, checked against gemmi's orthogonalisation (its columns)."""
    gemmi = pytest.importorskip("gemmi")
    rows = triclinic_vectors(np.array(cell, np.float32))
    np.testing.assert_allclose(rows, np.array(gemmi.UnitCell(*cell).orth.mat).T, atol=2e-4)
    return rows


def test_the_coarse_grained_source_takes_the_same_cell(tmp_path):
    """The coarse-grained mapper reads its source's CRYST1 by the same rule: the cell that encloses
    no volume maps the source without a box, with one warning that gives the reason; a general cell
    is MDAnalysis's and gemmi's."""
    import json

    import cgtool
    from structtool import mda_file

    atoms = [l for l in mda_file("1grm_single.pdb").read_text().splitlines() if l.startswith(("ATOM", "HETATM"))]
    out = {}
    for label, cell in (("impossible", IMPOSSIBLE), ("general", GENERAL)):
        pdb = tmp_path / f"{label}.pdb"
        pdb.write_text(pdb_text(cell).splitlines()[0] + "\n" + "\n".join(atoms) + "\nEND\n")
        request = tmp_path / f"{label}.json"
        request.write_text(json.dumps({"handoff": {"coordinates": str(pdb)}, "source": {"kind": "structure"}}))
        proc = cgtool.run_raw("srcmap", request)
        assert proc.returncode == 0, proc.stdout + proc.stderr
        out[label] = json.loads(proc.stdout)
    cell_warnings = [w for w in out["impossible"]["warnings"] if "cell" in w["code"]]
    assert out["impossible"]["box"] is None
    assert [(w["code"], w["reason"], w["message"]) for w in cell_warnings] == [
        ("vorn_cg.source_cell_ignored", "no_cell", REASON + "; the source is mapped without a periodic box")]
    assert not [w for w in out["general"]["warnings"] if "cell" in w["code"]]
    np.testing.assert_allclose(out["general"]["box"], peer_vectors(GENERAL), atol=2e-4)


def test_the_membrane_builder_takes_the_same_cell(tmp_path, monkeypatch):
    """The membrane builder's request cell goes by the same rule: the cell that encloses no volume is
    refused by name, in validation and in a run; a general cell's box is MDAnalysis's and gemmi's,
    and MDAnalysis reads it back from the written GRO."""
    import json

    monkeypatch.chdir(tmp_path)

    def request(cell):
        return json.dumps({"system": {"box_size_angstrom": [60, 60, 60], "box_type": "triclinic",
                                      "unit_cell_angstrom": list(cell)}, "membranes": [],
                           "environment": {"solvent": {"enabled": True}, "ions": {"salt_molarity_mol_l": 0}},
                           "outputs": {"coordinates": "w.gro", "manifest": "w.json"}})

    refusal = {"code": "E_BUILD_REQUEST", "message": "system.unit_cell_angstrom angles cannot define a non-zero volume",
               "path": "system.unit_cell_angstrom", "severity": "error"}
    code, report = quor_py.cg_build_validate(request(IMPOSSIBLE))
    assert (code, report["errors"]) == (2, [refusal])
    code, doc = quor_py.cg_build_run(request(IMPOSSIBLE))
    assert (code, doc["error"]) == (2, refusal)
    assert not (tmp_path / "w.gro").exists()

    code, doc = quor_py.cg_build_run(request(GENERAL))
    assert code == 0, doc
    np.testing.assert_allclose(doc["box_meta"]["box_vectors_angstrom"], peer_vectors(GENERAL), atol=2e-4)
    np.testing.assert_allclose(mda.Universe("w.gro").dimensions, GENERAL, atol=1e-3)
