"""Reading failures name their file: a trajectory cut short, for every format of
`open_trajectory_auto`; CHARMM's DCD layouts of fixed atoms and 4D dynamics, read as MDAnalysis and
MDTraj read them; an XYZ atom line missing a column, named with its line. And the TNG writer on chemfiles' example.tng,
whose 15 atoms far apart overran the position coder's buffers and crashed the process that wrote it.
A header's atom count beyond what its file holds is refused naming the file, within a small address space."""
import json
import pathlib
import re
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

import quor_py

from conftest import module_env
from test_formats_compressed_inputs import TRAJECTORY_FILES, hooks

DATA = pathlib.Path(__file__).resolve().parents[1] / "data" / "chemfiles"


def read_all(path, system):
    traj = quor_py.open_trajectory_auto(str(path), system)
    frames = 0
    while True:
        chunk = traj.read_chunk(7)
        if chunk is None or chunk["frames"] == 0:
            return frames
        frames += chunk["frames"]


@pytest.mark.parametrize("fmt", hooks.io_formats()["open_trajectory_auto"])
def test_a_trajectory_cut_short_is_an_error_naming_the_file(tmp_path, fmt):
    src, top = TRAJECTORY_FILES[fmt](tmp_path)
    system = quor_py.PySystem.from_file(str(top or src))
    data = pathlib.Path(src).read_bytes()
    for fraction in (0.47, 0.93):
        cut = tmp_path / f"cut.{fmt}"
        cut.write_bytes(data[: int(len(data) * fraction)])
        with pytest.raises(RuntimeError) as refused:
            read_all(cut, system)
        if fmt in ("pdb", "pdbqt") and "atom count does not match system" in str(refused.value):
            continue  # PDB declares no atom count: cut between records, it holds fewer atoms than the system
        assert str(cut) in str(refused.value), (fmt, fraction, str(refused.value))


def atoms(tmp_path, n):
    pdb = tmp_path / f"a{n}.pdb"
    pdb.write_text("".join(f"ATOM  {i + 1:5d}  C   MOL A   1    {i:8.3f}{0:8.3f}{0:8.3f}  1.00  0.00           C\n"
                           for i in range(n)) + "END\n")
    return quor_py.PySystem.from_file(str(pdb))


def peer_frames(name, path, n_atoms, tmp_path):
    """The frames as MDAnalysis reads fixed-atoms.dcd and MDTraj 4d-dynamic.dcd (MDAnalysis refuses
    that one), in Å."""
    if name == "fixed-atoms.dcd":
        mda = pytest.importorskip("MDAnalysis")
        import warnings

        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            u = mda.Universe.empty(n_atoms, trajectory=True)
            u.load_new(str(path))
            return np.array([ts.positions.copy() for ts in u.trajectory])
    md = pytest.importorskip("mdtraj")
    top = tmp_path / "top.pdb"
    top.write_text("".join(f"ATOM  {i + 1:5d}  C   MOL A{i + 1:4d}    {0:8.3f}{0:8.3f}{0:8.3f}  1.00  0.00           C\n"
                           for i in range(n_atoms)) + "END\n")
    return md.load_dcd(str(path), top=str(top)).xyz * 10


@pytest.mark.parametrize("name, n_atoms, frames", [("fixed-atoms.dcd", 12, 10), ("4d-dynamic.dcd", 27, 5)])
def test_charmm_dcd_layouts_of_fixed_atoms_and_4d_dynamics_read_as_the_peers_read_them(tmp_path, name, n_atoms, frames):
    """CHARMM's fixed atoms (stored in the first frame alone, later frames holding the free atoms)
    and 4D dynamics (a fourth coordinate record in every frame), on every way of reading."""
    path = DATA / name
    want = peer_frames(name, path, n_atoms, tmp_path)
    assert want.shape == (frames, n_atoms, 3)
    traj = quor_py.open_trajectory_auto(str(path), atoms(tmp_path, n_atoms))
    assert traj.count_frames() == frames
    whole = traj.read_chunk(100)
    np.testing.assert_allclose(whole["coords"], want, atol=1e-5)
    traj.reset()
    np.testing.assert_allclose(traj.read_frames([frames - 1, 1])["coords"], want[[frames - 1, 1]], atol=1e-5)
    traj.reset()
    into = np.zeros((frames, n_atoms, 3), np.float32)
    assert traj.read_chunk_into(into) == frames
    np.testing.assert_allclose(into, want, atol=1e-5)
    # Cut inside its last frame: an error naming the file.
    cut = tmp_path / f"cut-{name}"
    cut.write_bytes(path.read_bytes()[:-20])
    with pytest.raises(RuntimeError, match=f"{re.escape(str(cut))}: unexpected end of file"):
        read_all(cut, atoms(tmp_path, n_atoms))


def test_a_charmm_dcd_of_fixed_atoms_ending_with_its_first_frame_holds_that_frame(tmp_path):
    # fixed-atoms.dcd (12 atoms, 6 fixed, no cells) cut after its first frame, which holds every
    # atom: the header, the free atoms' record (ending at byte 468) and three records of 12 floats.
    path = tmp_path / "first.dcd"
    path.write_bytes((DATA / "fixed-atoms.dcd").read_bytes()[:468 + 3 * (4 + 48 + 4)])
    want = peer_frames("fixed-atoms.dcd", DATA / "fixed-atoms.dcd", 12, tmp_path)
    traj = quor_py.open_trajectory_auto(str(path), atoms(tmp_path, 12))
    got = traj.read_chunk(10)
    assert got["frames"] == 1
    np.testing.assert_allclose(got["coords"][0], want[0], atol=1e-5)


@pytest.mark.parametrize("n_atoms, n_fixed, words", [
    (200_000_006, 6, "free atom record of 800000000 bytes for the header's 200000006 atoms"),
    (200, 194, "first frame of 2420 bytes for the header's 200 atoms"),
])
def test_a_charmm_dcd_of_fixed_atoms_whose_counts_outgrow_the_file_is_refused_before_reading_them(
        tmp_path, n_atoms, n_fixed, words):
    # fixed-atoms.dcd with its atom count (byte 428) and fixed atoms (byte 40) raised, the free
    # atoms' record marker (byte 436) matching their count: a record the rest of the file cannot
    # hold is refused as such, before anything is sized by it.
    data = bytearray((DATA / "fixed-atoms.dcd").read_bytes())
    n_free = n_atoms - n_fixed
    data[428:432] = n_atoms.to_bytes(4, "little")
    data[40:44] = n_fixed.to_bytes(4, "little")
    data[436:440] = (4 * n_free).to_bytes(4, "little")
    path = tmp_path / "grown.dcd"
    path.write_bytes(bytes(data))
    with pytest.raises(RuntimeError, match=f"DCD {words} runs past the end of the file"):
        read_all(path, atoms(tmp_path, 12))


def test_an_xyz_atom_line_missing_a_column_is_named_with_its_line(tmp_path):
    path = tmp_path / "short.xyz"
    path.write_text("2\nwater\nO 0.0 0.0 0.0\nH 0.9 0.1\n")
    with pytest.raises(RuntimeError, match=f"^parse error: {path} line 4: xyz atom line holds 3 of its 4 fields"):
        quor_py.PyStructureWriter.open(str(path), 2)


def test_chemfiles_example_tng_copies_to_tng_in_one_process_many_times(tmp_path):
    """In a child process, so that a corrupted heap shows as its crash; MDAnalysis reads the copy."""
    top = tmp_path / "ex.pdb"
    top.write_text("".join(f"ATOM  {i + 1:5d}  OW  SOL A{i // 3 + 1:4d}    {0:8.3f}{0:8.3f}{0:8.3f}  1.00  0.00           O\n"
                           for i in range(15)) + "END\n")
    child = textwrap.dedent("""
        import sys, quor_py
        top, src, out = sys.argv[1:]
        for k in range(20):
            done = quor_py.PyFrameEditor.run(top, src, out + str(k % 3) + ".tng")
            assert done["status"] == "ok" and done["written_frames"] == 10, done
        print("done")
    """)
    run = subprocess.run([sys.executable, "-c", child, str(top), str(DATA / "example.tng"), str(tmp_path / "copy")],
                         capture_output=True, text=True, env=module_env(), timeout=120)
    assert run.returncode == 0 and run.stdout.strip() == "done", (run.returncode, run.stderr[-2000:])
    system = quor_py.PySystem.from_file(str(top))
    original = quor_py.open_trajectory_auto(str(DATA / "example.tng"), system).read_chunk(20)
    copied = quor_py.open_trajectory_auto(str(tmp_path / "copy0.tng"), system).read_chunk(20)
    assert copied["frames"] == 10
    import numpy as np

    np.testing.assert_allclose(copied["coords"], original["coords"], atol=0.011)


@pytest.mark.parametrize("index", [0, 13])
def test_a_charmm_dcd_free_atom_index_outside_its_atoms_is_refused(tmp_path, index):
    # chemfiles' fixed-atoms.dcd lists its 6 free atoms (7 to 12, numbered from 1) after the atom
    # count; a free atom 0 or 13 of 12 names no atom and must not place a later frame's row.
    data = bytearray((DATA / "fixed-atoms.dcd").read_bytes())
    assert np.frombuffer(bytes(data[436:464]), "<i4").tolist() == [24, 7, 8, 9, 10, 11, 12]
    data[440:444] = index.to_bytes(4, "little")
    path = tmp_path / "bad-free.dcd"
    path.write_bytes(bytes(data))
    with pytest.raises(RuntimeError, match=f"free atom index {index} out of range"):
        read_all(path, atoms(tmp_path, 12))


# Headers that claim 1,660,944,384 atoms (a 289-byte CHARMM DCD of 4D dynamics found by fuzzing,
# whose frame would take 19.9 GB), as (name, file, offset of the atom count, byte order).
HUGE_HEADERS = [("charmm-4d.dcd", str(DATA / "4d-dynamic.dcd"), 268, "<"), ("plain.dcd", "DCD", 348, "<"),
                ("adk.xtc", "XTC", 4, ">"), ("adk.trr", "TRR", 64, ">")]

LIMITED_OPEN = textwrap.dedent("""
    import json, resource, sys
    import quor_py
    top, paths = sys.argv[1], sys.argv[2:]
    system = quor_py.PySystem.from_file(top)
    resource.setrlimit(resource.RLIMIT_AS, (1_500_000_000, resource.RLIM_INFINITY))
    said = []
    for path in paths:
        try:
            traj = quor_py.open_trajectory_auto(path, system)
            while traj.read_chunk(4)["frames"]:
                pass
            said.append("read")
        except Exception as e:
            said.append(f"{type(e).__name__}: {e}")
    print(json.dumps(said))
""")


def test_a_header_count_beyond_the_file_is_refused_naming_the_file_within_a_small_address_space(tmp_path):
    import MDAnalysisTests.datafiles as mdat

    paths = []
    for name, src, at, order in HUGE_HEADERS:
        data = bytearray(pathlib.Path(getattr(mdat, src, src)).read_bytes()[:289])
        data[at:at + 4] = (1660944384).to_bytes(4, "little" if order == "<" else "big")
        paths.append(tmp_path / name)
        paths[-1].write_bytes(bytes(data))
    run = subprocess.run([sys.executable, "-c", LIMITED_OPEN, mdat.PDB_small, *map(str, paths)], capture_output=True,
                         text=True, env=module_env(), timeout=120)
    said = json.loads(run.stdout.strip().splitlines()[-1]) if run.stdout.strip() else run.stderr[-2000:]
    for path, answer in zip(paths, said):
        assert answer.startswith("RuntimeError: ") and str(path) in answer, (path.name, answer)
    assert len(said) == len(paths), said


def test_a_copy_of_a_dcd_cut_inside_a_frame_says_what_it_left_out(tmp_path):
    """The readers and plans refuse MDAnalysisTests' DCD cut 30 bytes short ("unexpected end of
    file"); a frame-editor copy to its end holds the 97 whole frames before the cut and warns, naming
    the file and the frame; a copy asked to read past them is refused as the readers refuse it."""
    from MDAnalysisTests.datafiles import DCD, PDB_small

    cut = tmp_path / "cut.dcd"
    cut.write_bytes(pathlib.Path(DCD).read_bytes()[:-30])
    system = quor_py.PySystem.from_file(PDB_small)
    with pytest.raises(RuntimeError, match=f"{re.escape(str(cut))}: unexpected end of file"):
        read_all(cut, system)
    whole = quor_py.open_trajectory_auto(DCD, system).read_chunk(98)["coords"]
    for out, kw, frames in [(tmp_path / "copy.dcd", {}, range(97)), (tmp_path / "strided.xtc", {"step": 7}, range(0, 97, 7))]:
        with pytest.warns(UserWarning, match=f"^{re.escape(str(cut))}: the file ends inside frame 97 "
                                             r"\(io error: .*unexpected end of file\): the copy holds the 97 whole "
                                             "frames before it$"):
            done = quor_py.PyFrameEditor.run(PDB_small, str(cut), str(out), **kw)
        assert done["written_frames"] == len(frames)
        got = quor_py.open_trajectory_auto(str(out), system).read_chunk(100)["coords"]
        np.testing.assert_allclose(got, whole[list(frames)], atol=6e-3)
    with pytest.raises(RuntimeError, match=f"{re.escape(str(cut))}: unexpected end of file"):
        quor_py.PyFrameEditor.run(PDB_small, str(cut), str(tmp_path / "past.dcd"), begin=90, end=98)
    assert not (tmp_path / "past.dcd").exists()
    # The whole file copied to its end: no frame left out, nothing to say.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert quor_py.PyFrameEditor.run(PDB_small, DCD, str(tmp_path / "whole.dcd"))["written_frames"] == 98
