"""A run whose outputs cannot all be written, through every tool: under a limit on file size (the
run in a child process, SIGXFSZ ignored, so each write past the limit fails with "File too large")
and on a small tmpfs filled up (where the machine lets a test mount one). An earlier run's files
stay byte for byte as they were and the failed run leaves nothing of its own, except the
builder's recovery copy, which the guide names. One table: each tool with the request of a whole
run and the files it writes."""
import json
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import quor_py

from MDAnalysisTests.datafiles import PDB_small
from test_bad_input import Backmap, Builder, CgAgent, PackAgent, digest_tree, membrane_request


def backmap_frames(tmp):
    request = Backmap.make(tmp)
    beads = [[float(v) for v in row] for row in np.loadtxt(
        [line[30:54] for line in (tmp / "cg" / "prot_cg.pdb").read_text().splitlines() if line.startswith("ATOM")])]
    request["frames"] = [beads, [[x + 0.1, y, z] for x, y, z in beads]]
    request["box_vectors"] = [[80.0, 0.0, 0.0], [0.0, 80.0, 0.0], [0.0, 0.0, 80.0]]
    request["output"] = {"out_dir": str(tmp / "out"), "formats": ["pdb", "gro", "xtc", "dcd", "json"],
                         "minimization_handoff": True}
    return "cg_backmap_run", [json.dumps(request)]


def backmap_trajectory(tmp):
    import MDAnalysis as mda
    import warnings

    request = Backmap.make(tmp)
    beads = mda.Universe(str(tmp / "cg" / "prot_cg.pdb")).atoms
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with mda.Writer(str(tmp / "beads.dcd"), len(beads)) as writer:
            for _ in range(3):
                writer.write(beads)
    del request["frames"]
    request["trajectory_path"] = str(tmp / "beads.dcd")
    request["output"] = {"out_dir": str(tmp / "out"), "formats": ["xtc", "dcd", "pdb", "json"]}
    return "cg_backmap_run", [json.dumps(request)]


def builder(tmp):
    request = Builder.make(tmp)
    request["artifacts"]["raw_coordinates"] = str(tmp / "out" / "raw.pdb")
    return "build_agent_run", [json.dumps(request)]


def cg_agent(tmp):
    return "cg_agent_run", [json.dumps(CgAgent.make(tmp))]


def pack_agent(tmp):
    return "pack_agent_run", [json.dumps(PackAgent.make(tmp)), False]


def membrane(tmp):
    request = membrane_request(tmp)
    out = tmp / "out"
    request["outputs"] = {"coordinates": str(out / "m.gro"), "pdb": str(out / "m.pdb"), "topology": str(out / "t.top"),
                          "log": str(out / "b.log"), "snapshot": str(out / "s.json"), "manifest": str(out / "m.json")}
    return "cg_build_run", [json.dumps(request)]


def pep_build(tmp):
    return "pep_build", [], {"sequence": "ACDEFGHIKLMNPQRSTVWY" * 3, "output": str(tmp / "out" / "pep.pdb")}


TOOLS = [backmap_frames, backmap_trajectory, builder, cg_agent, pack_agent, membrane, pep_build]

# Files the guide names as left by a run that fails: the builder's recovery copy.
KEPT = ("_built_solute.pdb",)

CHILD = textwrap.dedent("""
    import json, resource, signal, sys
    import quor_py
    call = json.load(open(sys.argv[1]))
    limit = int(sys.argv[2])
    if limit > 0:
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    try:
        answer = getattr(quor_py, call["name"])(*call["args"], **call["kwargs"])
    except Exception as e:
        print(json.dumps({"raised": str(e)}))
    else:
        code, doc = answer if isinstance(answer, tuple) else (0, None)
        print(json.dumps({"code": code, "doc": doc}))
""")


def run_child(tmp, call, limit=0, answer_too=False):
    """Runs the call in a child process (under `limit` bytes per file when positive); returns its
    error text, or None when it succeeded (with `answer_too`, also the child's answer)."""
    script = tmp / "child.py"
    script.write_text(CHILD)
    (tmp / "call.json").write_text(json.dumps(call))
    run = subprocess.run([sys.executable, str(script), str(tmp / "call.json"), str(limit)], capture_output=True, text=True,
                         env=os.environ, timeout=600)
    assert run.returncode == 0, run.stderr[-3000:]
    answer = json.loads(run.stdout.strip().splitlines()[-1])
    if "raised" in answer:
        text = answer["raised"]
    elif answer["code"] == 0:
        text = None
    else:
        doc = answer["doc"]
        text = json.dumps(doc.get("errors", [None])[0] if "errors" in doc else doc.get("error"))
    return (text, answer) if answer_too else text


def outputs_of(work):
    """The files a run wrote, by path, and their bytes (the request's inputs left out)."""
    return {p: p.read_bytes() for p in sorted((work / "out").rglob("*")) if p.is_file() or p.is_symlink()}


def prepared(tool, work):
    """The call, the sizes of the files a whole run writes, and those files as an earlier run left
    them: each holds a text of its own, so that one the failed run replaces shows."""
    made = tool(work)
    name, args = made[0], made[1]
    call = {"name": name, "args": args, "kwargs": made[2] if len(made) > 2 else {}}
    assert run_child(work, call) is None, tool.__name__
    written = outputs_of(work)
    assert written, tool.__name__
    sizes = sorted(len(content) for path, content in written.items() if not path.name.endswith(KEPT))
    for path in written:
        path.write_text(f"earlier {path.name}\n")
    return call, sizes, outputs_of(work)


def check_left_as_before(work, earlier, error, name):
    assert error is not None, f"{name}: the run reported success"
    now = outputs_of(work)
    for path, content in earlier.items():
        if path.name.endswith(KEPT):
            continue
        assert path in now, (name, path, error)
        assert now[path] == content, (name, f"{path} changed: {len(now[path])} bytes, {len(content)} before", error)
    left = sorted(str(p) for p in set(now) - set(earlier))
    assert not left, (name, left, error)


# Where a contract's error record has a field, a failed write is its output error, under the
# field of the output that failed: (code, exit code).
OUTPUT_ERROR = {"builder": ("E_OUTPUT_WRITE", 4), "pack_agent": ("E_OUTPUT_WRITE", 4), "membrane": ("E_OUTPUT_WRITE", 4)}


def check_names_the_output(work, earlier, name, error, answer):
    """The failure names a file the run writes, by the name the request gave it (never the scratch
    file it was filling), and, where the contract has fields, comes as its output error under one."""
    assert ".partial" not in error, (name, error)
    assert any(str(path) in error.replace("\\/", "/") for path in earlier), (name, error)
    if name in OUTPUT_ERROR:
        record = json.loads(error)
        assert (record["code"], answer["code"]) == OUTPUT_ERROR[name], (name, error, answer["code"])
        field = record["path"].lstrip("/").replace("/", ".")
        assert field.startswith(("outputs.", "artifacts.")), (name, error)


@pytest.mark.parametrize("limit", ["largest file", "4 KiB"])
@pytest.mark.parametrize("tool", TOOLS, ids=lambda t: t.__name__)
def test_a_run_under_a_file_size_limit_leaves_the_earlier_files_whole(tmp_path, tool, limit):
    work = tmp_path / "w"
    work.mkdir()
    call, sizes, earlier = prepared(tool, work)
    bytes_limit = sizes[-1] - 1 if limit == "largest file" else 4096
    if bytes_limit >= sizes[-1]:
        pytest.skip("every file is smaller than the limit")
    error, answer = run_child(work, call, bytes_limit, answer_too=True)
    check_left_as_before(work, earlier, error, tool.__name__)
    assert "File too large" in error, error
    check_names_the_output(work, earlier, tool.__name__, error, answer)


@pytest.fixture
def small_tmpfs(tmp_path):
    """A 16 MiB tmpfs at tmp_path/fs, or a skip where this process may not mount one."""
    mount = tmp_path / "fs"
    mount.mkdir()
    if shutil.which("mount") is None or subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", str(mount)],
                                                       capture_output=True).returncode != 0:
        pytest.skip("no tmpfs can be mounted here")
    try:
        yield mount
    finally:
        subprocess.run(["umount", "-l", str(mount)], check=True)


def fill(folder, leave):
    """Writes a filler file until the file system has at most `leave` bytes free."""
    filler = folder / "filler"
    with open(filler, "wb") as f:
        block = b"\0" * 65536
        while True:
            free = os.statvfs(folder).f_bavail * os.statvfs(folder).f_frsize
            if free <= leave:
                break
            try:
                f.write(block[: max(4096, min(len(block), free - leave))])
                f.flush()
            except OSError:
                break
    return filler


@pytest.mark.parametrize("tool", TOOLS, ids=lambda t: t.__name__)
def test_a_run_on_a_full_disk_leaves_the_earlier_files_whole(small_tmpfs, tool):
    work = small_tmpfs / "w"
    work.mkdir()
    shutil.copy(PDB_small, small_tmpfs / "unused.pdb")  # tmpfs blocks are allocated as files grow
    call, sizes, earlier = prepared(tool, work)
    filler = fill(small_tmpfs, max(sizes[-1] // 2, 4096) if sizes[-1] > 8192 else 0)
    try:
        error, answer = run_child(work, call, answer_too=True)
    finally:
        filler.unlink()
    check_left_as_before(work, earlier, error, tool.__name__)
    assert "No space left on device" in error, error
    check_names_the_output(work, earlier, tool.__name__, error, answer)
