"""Every writer of the trajectory registry, through each Python face that reaches it
(`PyTrajectoryWriter`, `PyFrameEditor`, `PyStructureWriter`), when the file system refuses part of
the file: under a limit on file size (a child process, SIGXFSZ ignored) at three sizes below the
whole file's, and on a small tmpfs filled up. The call fails with an error that names the output
(never its scratch file, never as a parse error), and an earlier file at that path stays byte for
byte as it was, with nothing else left beside it. The members come from the module's own lists."""
import json
import os
import re
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

import quor_py

from MDAnalysisTests.datafiles import DCD, PDB_small
from conftest import module_env
from test_output_failures import fill, small_tmpfs  # noqa: F401  (the fixture)

hooks = pytest.importorskip("quor_py_test_hooks")
FORMATS = hooks.io_formats()

FRAMES = 3


def frames():
    system = quor_py.PySystem.from_file(PDB_small)
    chunk = quor_py.open_trajectory_auto(DCD, system).read_chunk(FRAMES)
    return np.ascontiguousarray(chunk["coords"]), np.full((FRAMES, 3), 80.0, np.float32)


def structure_writer_formats():
    """The frame editor's outputs that the structure writer takes too (it refuses the rest by
    their extension)."""
    writer = quor_py.PyStructureWriter.open(PDB_small, 3341)
    coords, box = frames()
    taken = []
    for fmt in FORMATS["frame_editor"]:
        probe = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"quor_probe_{os.getpid()}.{fmt}")
        try:
            writer.write_structure(probe, coords[0], box_lengths=box[0])
            taken.append(fmt)
        except RuntimeError as e:
            assert "unsupported structure output extension" in str(e), e
        finally:
            if os.path.exists(probe):
                os.unlink(probe)
    return taken


# (face, format): every writer each face reaches.
MEMBERS = ([("trajectory_writer", f) for f in FORMATS["trajectory_writer"]]
           + [("frame_editor", f) for f in FORMATS["frame_editor"]]
           + [("structure_writer", f) for f in structure_writer_formats()])

CHILD = textwrap.dedent("""
    import json, resource, signal, sys, warnings
    import numpy as np
    import quor_py
    face, fmt, target, limit, pdb, dcd, n = json.loads(sys.argv[1])
    system = quor_py.PySystem.from_file(pdb)
    chunk = quor_py.open_trajectory_auto(dcd, system).read_chunk(n)
    coords, box = np.ascontiguousarray(chunk["coords"]), np.full((n, 3), 80.0, np.float32)
    if limit:
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    answer = {}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            if face == "trajectory_writer":
                w = quor_py.PyTrajectoryWriter.open(target, fmt, coords.shape[1], 1 if fmt == "cpt" else n)
                for i in range(1 if fmt == "cpt" else n):
                    w.write_frame(coords[i], box_lengths=box[i], step=10 * i, time_ps=float(i))
                w.close()
            elif face == "frame_editor":
                r = quor_py.PyFrameEditor.run(pdb, dcd, target, begin=0, end=1 if fmt in ("pdb", "gro") else n)
                answer["status"] = r["status"]
            else:
                quor_py.PyStructureWriter.open(pdb, coords.shape[1]).write_structure(target, coords[0], box_lengths=box[0])
        except Exception as e:
            answer["raised"] = str(e)
    answer["warnings"] = [str(w.message) for w in caught]
    print(json.dumps(answer))
""")


def run_child(tmp, face, fmt, target, limit=0):
    env = module_env()
    args = json.dumps([face, fmt, str(target), limit, PDB_small, DCD, FRAMES])
    run = subprocess.run([sys.executable, "-c", CHILD, args], capture_output=True, text=True, env=env, timeout=300)
    assert run.returncode == 0, (face, fmt, limit, run.returncode, run.stderr[-2000:])
    return json.loads(run.stdout.strip().splitlines()[-1])


def check_refused(answer, target, earlier, face, fmt, reason):
    folder = target.parent
    error = answer.get("raised")
    assert error is not None, (face, fmt, "reported success", answer)
    assert answer.get("status") != "ok"
    assert str(target) in error, (face, fmt, error)
    assert reason in error, (face, fmt, error)
    assert ".partial" not in error and "parse error" not in error, (face, fmt, error)
    assert target.read_bytes() == earlier, (face, fmt, "the earlier file changed", error)
    assert sorted(p.name for p in folder.iterdir()) == [target.name], (face, fmt, error)


@pytest.mark.parametrize("face, fmt", MEMBERS, ids=[f"{a}-{b}" for a, b in MEMBERS])
def test_a_write_under_a_file_size_limit_fails_naming_the_file_and_keeps_the_earlier_one(tmp_path, face, fmt):
    folder = tmp_path / "out"
    folder.mkdir()
    target = folder / f"x.{fmt}"
    whole = run_child(tmp_path, face, fmt, target)
    assert "raised" not in whole and not whole["warnings"], (face, fmt, whole)
    size = target.stat().st_size
    earlier = b"earlier file\n"
    for limit in sorted({max(size // 10, 16), size // 2, size - 1}):
        target.write_bytes(earlier)
        answer = run_child(tmp_path, face, fmt, target, limit)
        check_refused(answer, target, earlier, face, fmt, "File too large")


def test_a_write_on_a_full_disk_fails_naming_the_file_and_keeps_the_earlier_one(small_tmpfs):  # noqa: F811
    work = small_tmpfs / "w"
    work.mkdir()
    whole = {}
    for face, fmt in MEMBERS:
        folder = work / f"{face}-{fmt}"
        folder.mkdir()
        target = folder / f"x.{fmt}"
        assert "raised" not in run_child(work, face, fmt, target)
        whole[(face, fmt)] = target
        target.write_bytes(b"earlier file\n")
    filler = fill(small_tmpfs, 0)
    try:
        for (face, fmt), target in whole.items():
            answer = run_child(work, face, fmt, target)
            check_refused(answer, target, b"earlier file\n", face, fmt, "No space left on device")
    finally:
        filler.unlink()


def test_a_dropped_writer_puts_its_file_in_place_or_warns(tmp_path):
    """A writer dropped without close() still completes its file; where that cannot be done, a
    RuntimeWarning names the file and the earlier file stays."""
    coords, box = frames()
    for fmt in FORMATS["trajectory_writer"]:
        target = tmp_path / f"d.{fmt}"
        w = quor_py.PyTrajectoryWriter.open(str(target), fmt, coords.shape[1])
        w.write_frame(coords[0], box_lengths=box[0], step=0)
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            del w
        system = quor_py.PySystem.from_file(PDB_small)
        back = quor_py.open_trajectory_auto(str(target), system).read_chunk(5)
        assert back["frames"] == 1, fmt
        np.testing.assert_allclose(back["coords"][0], coords[0], atol=0.01)

    child = textwrap.dedent("""
        import resource, signal, sys, warnings, numpy as np, quor_py
        target, fmt = sys.argv[1], sys.argv[2]
        w = quor_py.PyTrajectoryWriter.open(target, fmt, 3341)
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (64, 64))
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                w.write_frame(np.zeros((3341, 3), np.float32), step=0)
            except RuntimeError:
                print("raised")
            else:
                del w
                print("|".join(str(c.message) for c in caught))
    """)
    env = module_env()
    for fmt in FORMATS["trajectory_writer"]:
        target = tmp_path / f"w.{fmt}"
        target.write_bytes(b"earlier file\n")
        run = subprocess.run([sys.executable, "-c", child, str(target), fmt], capture_output=True, text=True, env=env,
                             timeout=120)
        assert run.returncode == 0, (fmt, run.stderr[-2000:])
        said = run.stdout.strip()
        assert said == "raised" or (str(target) in said and "close()" in said), (fmt, said)
        assert target.read_bytes() == b"earlier file\n", fmt


def test_close_ends_the_writer(tmp_path):
    coords, _ = frames()
    w = quor_py.PyTrajectoryWriter.open(str(tmp_path / "c.xtc"), "xtc", coords.shape[1])
    w.write_frame(coords[0])
    w.close()
    w.close()  # a second close does nothing
    with pytest.raises(RuntimeError, match="closed"):
        w.write_frame(coords[1])
    assert (tmp_path / "c.xtc").stat().st_size > 0


# A second frame each writer refuses: one row short (every writer, before the frame reaches it),
# and a coordinate of 1e30 Å, which the formats of integer or fixed columns refuse themselves.
SECOND_FRAMES = {"one row short": lambda x: x[:-1],
                 "a coordinate of 1e30": lambda x: np.where(np.arange(len(x))[:, None] == 7, 1e30, x)}


@pytest.mark.parametrize("fmt", FORMATS["trajectory_writer"])
@pytest.mark.parametrize("how", list(SECOND_FRAMES))
def test_a_writer_that_refuses_its_second_frame_leaves_the_earlier_file_as_it_was(tmp_path, fmt, how):
    coords, box = frames()
    target = tmp_path / f"kept.{fmt}"
    n = 1 if fmt == "cpt" else FRAMES
    w = quor_py.PyTrajectoryWriter.open(str(target), fmt, coords.shape[1], n)
    for i in range(n):
        w.write_frame(coords[i], box_lengths=box[i], step=10 * i, time_ps=float(i))
    w.close()
    earlier = target.read_bytes()
    w = quor_py.PyTrajectoryWriter.open(str(target), fmt, coords.shape[1], FRAMES)
    w.write_frame(coords[0], box_lengths=box[0], step=0, time_ps=0.0)
    try:
        w.write_frame(np.ascontiguousarray(SECOND_FRAMES[how](coords[1]), np.float32), box_lengths=box[1], step=10,
                      time_ps=1.0)
    except (ValueError, RuntimeError):
        pass
    else:
        pytest.skip(f"{fmt} stores {how}")  # a frame taken, not refused
    # Nothing more is written once a frame was refused; close() then keeps the earlier file.
    after = f"{re.escape(str(target))}.*an earlier (frame was refused|write failed)"
    with pytest.raises(RuntimeError, match=after):
        w.write_frame(coords[2], box_lengths=box[2], step=20, time_ps=2.0)
    with pytest.raises(RuntimeError, match=after):  # a flush would put the file without it in place
        w.flush()
    w.close()
    assert target.read_bytes() == earlier
    assert sorted(p.name for p in tmp_path.iterdir()) == [target.name]
