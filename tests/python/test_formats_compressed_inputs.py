"""Compressed inputs through every reader the module names: `open_trajectory_auto`'s formats and
`PySystem.from_file`'s. A gzip- or bzip2-compressed text file (named "x.pdb.gz" or "x.pdb.bz2" as
the peers name them, or under its own extension) reads as the file it holds, frame for frame, as
MDAnalysis, MDTraj and ParmEd read it; an xz-compressed one ("x.pdb.xz" named as its format too),
and any compressed binary trajectory, is refused with an io error that names the file and its
compression."""
import bz2
import gzip
import lzma
import re
import shutil

import numpy as np
import pytest

import quor_py

from MDAnalysisTests.datafiles import (DCD, NCDF, PRMncdf, TRJ, GRO, GRO_velocity, H5MD_xvf, PDB_small, PDB_xvf, PDBQT_input, PRM, TNG_traj,
                                      TNG_traj_gro, TRR, XTC)

hooks = pytest.importorskip("quor_py_test_hooks")


def written(tmp, fmt):
    """A file this module writes, for the formats MDAnalysisTests has no file of."""
    system = quor_py.PySystem.from_file(PDB_small)
    coords = np.ascontiguousarray(quor_py.open_trajectory_auto(DCD, system).read_chunk(2)["coords"])
    path = tmp / f"w.{fmt}"
    w = quor_py.PyTrajectoryWriter.open(str(path), fmt, coords.shape[1])
    for i in range(1 if fmt == "cpt" else 2):
        w.write_frame(coords[i], box_lengths=np.full(3, 80.0, np.float32), step=i)
    w.close()
    return path


def gromacs_top(tmp):
    if shutil.which("gmx") is None:
        pytest.skip("no GROMACS library for the topology's includes")
    path = tmp / "w.top"
    path.write_text('#include "oplsaa.ff/forcefield.itp"\n#include "oplsaa.ff/spc.itp"\n'
                    "[ system ]\nw\n[ molecules ]\nSOL 2\n")
    return path


# A real file of each format, and the system whose atoms it holds (None: the file's own).
TRAJECTORY_FILES = {
    "dcd": lambda tmp: (DCD, PDB_small),
    "xtc": lambda tmp: (XTC, GRO),
    "trr": lambda tmp: (TRR, GRO),
    "tng": lambda tmp: (TNG_traj, TNG_traj_gro),
    "h5md": lambda tmp: (H5MD_xvf, PDB_xvf),
    "cpt": lambda tmp: (written(tmp, "cpt"), PDB_small),
    "gro": lambda tmp: (GRO_velocity, None),
    "g96": lambda tmp: (written(tmp, "g96"), PDB_small),
    "pdb": lambda tmp: (PDB_small, None),
    "pdbqt": lambda tmp: (PDBQT_input, None),
    "netcdf": lambda tmp: (NCDF, PRMncdf),
    "nc": lambda tmp: (NCDF, PRMncdf),
    "ncdf": lambda tmp: (NCDF, PRMncdf),
    "mdcrd": lambda tmp: (TRJ, PRM),
}
SYSTEM_FILES = {"pdb": lambda tmp: PDB_small, "pdbqt": lambda tmp: PDBQT_input, "gro": lambda tmp: GRO_velocity,
                "prmtop": lambda tmp: PRM, "top": gromacs_top}


def from_file_formats(tmp):
    """The formats `from_file` names when it refuses one."""
    odd = tmp / "x.unknownformat"
    odd.write_text("x\n")
    with pytest.raises(RuntimeError) as refused:
        quor_py.PySystem.from_file(str(odd))
    listed = re.search(r"must be ([a-z0-9, ]+?)(?: \(|;|$)", str(refused.value))
    assert listed, refused.value
    return [f.strip() for f in listed.group(1).split(",")]


def compress(src, dst, opener):
    with open(src, "rb") as s, opener(dst, "wb") as d:
        shutil.copyfileobj(s, d)
    return dst


def is_text(path):
    head = open(path, "rb").read(4096)
    return b"\0" not in head and not head.startswith(b"\x89HDF")


@pytest.mark.parametrize("fmt", hooks.io_formats()["open_trajectory_auto"])
def test_every_trajectory_reader_reads_gzip_and_bzip2_text_and_names_what_it_cannot(tmp_path, fmt):
    src, top = TRAJECTORY_FILES[fmt](tmp_path)
    system = quor_py.PySystem.from_file(str(top or src))
    gz = compress(src, tmp_path / f"x.{fmt}.gz", gzip.open)
    bz = compress(src, tmp_path / f"x.{fmt}.bz2", bz2.open)
    xz = compress(src, tmp_path / f"x.{fmt}.xz", lzma.open)
    if is_text(src):
        plain = quor_py.open_trajectory_auto(str(src), system, format=fmt).read_chunk(10)
        for path in (gz, bz, compress(src, tmp_path / f"own.{fmt}", gzip.open),
                     compress(src, tmp_path / f"own2.{fmt}", bz2.open)):
            got = quor_py.open_trajectory_auto(str(path), system).read_chunk(10)
            assert got["frames"] == plain["frames"], (fmt, path)
            np.testing.assert_array_equal(got["coords"], plain["coords"])
        kinds = [("xz", xz)]
    else:
        kinds = [("gzip", gz), ("bzip2", bz), ("xz", xz)]
    for kind, path in kinds:
        with pytest.raises(RuntimeError, match=f"^io error: {re.escape(str(path))}: the file is {kind}-compressed"):
            quor_py.open_trajectory_auto(str(path), system)


def test_every_system_reader_reads_gzip_and_bzip2_text_or_names_it(tmp_path):
    for fmt in from_file_formats(tmp_path):
        src = SYSTEM_FILES[fmt](tmp_path)
        plain = quor_py.PySystem.from_file(str(src)).atom_table()
        for kind, suffix, opener in (("gzip", "gz", gzip.open), ("bzip2", "bz2", bz2.open)):
            packed = compress(src, tmp_path / f"x.{fmt}.{suffix}", opener)
            try:
                got = quor_py.PySystem.from_file(str(packed)).atom_table()
            except RuntimeError as e:
                assert f"{packed}: the file is {kind}-compressed" in str(e), (fmt, e)
            else:
                assert list(got["name"]) == list(plain["name"]), (fmt, kind)
        xz = compress(src, tmp_path / f"x.{fmt}.xz", lzma.open)
        with pytest.raises(RuntimeError, match=f"{re.escape(str(xz))}: the file is xz-compressed"):
            quor_py.PySystem.from_file(str(xz))


def test_gzip_pdb_reads_as_mdanalysis_reads_it(tmp_path):
    mda = pytest.importorskip("MDAnalysis")
    gz = compress(PDB_small, tmp_path / "adk.pdb.gz", gzip.open)
    u = mda.Universe(str(gz))
    table = quor_py.PySystem.from_file(str(gz))
    np.testing.assert_allclose(table.positions0(), u.atoms.positions, atol=1e-4)
    assert list(table.atom_table()["name"]) == list(u.atoms.names)


def test_a_cut_gzip_stream_is_an_error_naming_the_file(tmp_path):
    gz = compress(PDB_small, tmp_path / "cut.pdb.gz", gzip.open)
    data = gz.read_bytes()
    gz.write_bytes(data[: len(data) // 2])
    with pytest.raises(RuntimeError, match=re.escape(str(gz))):
        quor_py.PySystem.from_file(str(gz))


def test_bzip2_streams_read_as_bzip2_reads_them(tmp_path):
    """Streams one after another (pbzip2 writes a stream per block) read whole; a cut or damaged
    stream is an error naming the file, on both routes."""
    data = open(PDB_small, "rb").read()
    multi = tmp_path / "multi.pdb.bz2"
    multi.write_bytes(bz2.compress(data[: len(data) // 3]) + bz2.compress(data[len(data) // 3:]))
    plain = quor_py.PySystem.from_file(PDB_small)
    np.testing.assert_array_equal(quor_py.PySystem.from_file(str(multi)).positions0(), plain.positions0())
    np.testing.assert_array_equal(quor_py.open_trajectory_auto(str(multi), plain).read_chunk(1)["coords"][0],
                                  plain.positions0())
    whole = bz2.compress(data)
    for name, damaged, reason in (("cut", whole[: len(whole) // 2], "truncated bzip2 stream"),
                                  ("bad", whole[:100] + bytes(50) + whole[150:], "damaged bzip2 stream")):
        path = tmp_path / f"{name}.pdb.bz2"
        path.write_bytes(damaged)
        for read in (lambda: quor_py.PySystem.from_file(str(path)),
                     lambda: quor_py.open_trajectory_auto(str(path), plain).read_chunk(1)):
            with pytest.raises(RuntimeError, match=f"^io error: {re.escape(str(path))}: {reason}"):
                read()


def test_bzip2_mdcrd_files_of_mdanalysis_read_as_their_plain_copies_and_as_mdanalysis_reads_them(tmp_path):
    mda = pytest.importorskip("MDAnalysis")
    from MDAnalysisTests.datafiles import TRJ_bz2

    system = quor_py.PySystem.from_file(PRM)
    packed = quor_py.open_trajectory_auto(TRJ_bz2, system).read_chunk(100)
    plain = quor_py.open_trajectory_auto(TRJ, system).read_chunk(100)
    assert packed["frames"] == plain["frames"] == 11
    np.testing.assert_array_equal(packed["coords"], plain["coords"])
    u, v = mda.Universe(PRM, TRJ_bz2), mda.Universe(PRM, TRJ)
    np.testing.assert_array_equal([ts.positions.copy() for ts in u.trajectory], [ts.positions.copy() for ts in v.trajectory])


def test_a_gzip_stream_cut_before_its_trailer_is_an_error(tmp_path):
    # Without its last 8 bytes (the CRC-32 and length trailer) every line of MDAnalysisTests'
    # PDB still inflates: only the stream's end tells that the file was cut.
    gz = compress(PDB_small, tmp_path / "trailer.pdb.gz", gzip.open)
    gz.write_bytes(gz.read_bytes()[:-8])
    with pytest.raises(RuntimeError, match="truncated gzip stream"):
        quor_py.PySystem.from_file(str(gz))


@pytest.mark.parametrize("src, name, opener", [(PDB_small, "x.pdb.gz", gzip.open), (PDB_small, "x.pdb.bz2", bz2.open),
                                               (GRO, "a.gro.bz2", bz2.open), (PDB_small, "own.pdb", gzip.open)])
def test_a_structure_template_reads_a_compressed_file_as_the_file_it_holds(tmp_path, src, name, opener):
    """`PyStructureWriter.open` takes what `from_file`, the trajectory readers and the frame editor
    take: its output from the compressed template is its output from the plain one."""
    n = quor_py.PySystem.from_file(src).n_atoms()
    coords = np.ascontiguousarray(quor_py.PySystem.from_file(src).positions0(), np.float32)
    outs = []
    for k, template in enumerate((src, compress(src, tmp_path / name, opener))):
        out = tmp_path / f"w{k}.pdb"
        quor_py.PyStructureWriter.open(str(template), n).write_structure(str(out), coords)
        outs.append(out.read_bytes())
    assert outs[0] == outs[1]


def test_a_structure_template_names_an_xz_compression_as_the_other_routes_do(tmp_path):
    xz = compress(PDB_small, tmp_path / "x.pdb.xz", lzma.open)
    for open_it in (lambda: quor_py.PyStructureWriter.open(str(xz), 3341), lambda: quor_py.PySystem.from_file(str(xz))):
        with pytest.raises(RuntimeError, match=f"^io error: {re.escape(str(xz))}: the file is xz-compressed"):
            open_it()


@pytest.mark.parametrize("name", ["amber.top.gz", "amber.top.bz2", "packed.top"])
def test_a_compressed_amber_topology_named_top_reads_as_mdanalysis_and_parmed_read_it(tmp_path, name):
    """A prmtop named .top is told from a GROMACS topology by the text the compressed file holds
    (ParmEd takes no compressed file but by its .gz or .bz2 name)."""
    mda = pytest.importorskip("MDAnalysis")
    parmed = pytest.importorskip("parmed")
    path = compress(PRM, tmp_path / name, bz2.open if name.endswith("bz2") else gzip.open)
    ours = quor_py.PySystem.from_file(str(path)).atom_table()
    u = mda.Universe(str(path), format="PRMTOP") if name == "packed.top" else mda.Universe(str(path))
    assert list(ours["name"]) == list(u.atoms.names)
    if name != "packed.top":
        assert list(ours["name"]) == [a.name for a in parmed.load_file(str(path))]
