"""Reading failures name their file: a trajectory cut short, for every format of
`open_trajectory_auto`; CHARMM's DCD layouts this reader does not take, named with their kind; an
XYZ atom line missing a column, named with its line. And the TNG writer on chemfiles' example.tng,
whose 15 atoms far apart overran the position coder's buffers and crashed the process that wrote it."""
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import quor_py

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


@pytest.mark.parametrize("name, n_atoms, kind", [("fixed-atoms.dcd", 12, "6 fixed atoms of 12"),
                                                 ("4d-dynamic.dcd", 27, "4D dynamics")])
def test_charmm_dcd_layouts_are_named_with_their_kind(tmp_path, name, n_atoms, kind):
    path = DATA / name
    with pytest.raises(RuntimeError, match=f"^unsupported: {path}: a CHARMM DCD (with|of) {kind}"):
        read_all(path, atoms(tmp_path, n_atoms))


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
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.join(os.environ["QUOR_BUILD_DIR"], "python"), env.get("PYTHONPATH", "")])
    run = subprocess.run([sys.executable, "-c", child, str(top), str(DATA / "example.tng"), str(tmp_path / "copy")],
                         capture_output=True, text=True, env=env, timeout=120)
    assert run.returncode == 0 and run.stdout.strip() == "done", (run.returncode, run.stderr[-2000:])
    system = quor_py.PySystem.from_file(str(top))
    original = quor_py.open_trajectory_auto(str(DATA / "example.tng"), system).read_chunk(20)
    copied = quor_py.open_trajectory_auto(str(tmp_path / "copy0.tng"), system).read_chunk(20)
    assert copied["frames"] == 10
    import numpy as np

    np.testing.assert_allclose(copied["coords"], original["coords"], atol=0.011)
