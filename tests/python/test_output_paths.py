"""What stands at an output path, through every tool that writes files. A FIFO or a device node is
refused before any work, naming the field and the path, with nothing changed; a link is written
through (the link stays a link, the file it names holds the new output); a link to another output
that is not there yet, and a file the run derives from another output's name, are refused with
nothing written; a manifest that cannot be written leaves every earlier output as it was."""
import json
import os
import pathlib
import stat
import subprocess
import sys
import textwrap

import MDAnalysis as mda
import pytest

import quor_py

from test_bad_input import Backmap, Builder, CgAgent, Membrane, PackAgent, Packer, digest_tree, membrane_request, set_at

WATER = pathlib.Path(__file__).resolve().parents[1] / "data" / "pack" / "water.pdb"


class Tool:
    """One tool that writes files: `make(tmp)` gives a request that runs, `output` is the field (as
    `set(request, field, path)` takes it) of its main output with the file's extension, `named` the
    field as the tool's messages name it, `read(path)` checks what was written."""

    def __init__(self, name, make, call, output, suffix, named, read, other=None, set_output=set_at):
        self.name, self.make, self.call = name, make, call
        self.output, self.suffix, self.named, self.read = output, suffix, named, read
        self.other = other  # (field, suffix) of a second output the tool's request names
        self.set = set_output

    def __repr__(self):
        return self.name


def atoms(path):
    return len(mda.Universe(str(path)).atoms)


def backmap_output(request, field, path):
    """Backmap names its files by folder, prefix and format: `path` must end in one of them."""
    path = pathlib.Path(path)
    request["output"] = {"out_dir": str(path.parent), "prefix": path.stem, "formats": [path.suffix[1:]]}


def backmap_make(tmp):
    """The test table's backmap request, its frame the beads of the CG run that wrote its plan."""
    request = Backmap.make(tmp)
    request["frames"] = [mda.Universe(str(tmp / "cg" / "prot_cg.pdb")).atoms.positions.tolist()]
    return request


def packer_make(tmp):
    """The test table's packer request, packing 20 waters instead of its protein."""
    request = Packer.make(tmp)
    request["structures"] = [{"path": str(WATER), "count": 20}]
    request["box"] = {"size": [20.0, 20.0, 20.0]}
    return request


TOOLS = [
    Tool("pack agent", PackAgent.make, PackAgent.call, "outputs.coordinates", ".pdb", "/outputs/coordinates", atoms,
         other=("outputs.manifest", ".json", "/outputs/manifest")),
    Tool("builder", Builder.make, Builder.call, "artifacts.coordinates", ".pdb", "/artifacts/coordinates", atoms,
         other=("artifacts.topology", ".prmtop", "/artifacts/topology")),
    Tool("cg agent", CgAgent.make, CgAgent.call, "output.cg_pdb", ".pdb", "output.cg_pdb", atoms),
    Tool("backmap", backmap_make, Backmap.call, "output.json", ".json", "output.formats",
         lambda path: len(json.loads(path.read_text())["atom_metadata"]), set_output=backmap_output),
    Tool("membrane", membrane_request, Membrane.call, "outputs.coordinates", ".gro", "outputs.coordinates", atoms,
         other=("outputs.topology", ".top", "outputs.topology")),
    # The packer hands its coordinates back to the caller; the file it writes is the restart file.
    Tool("packer", packer_make, Packer.call, "restart_to", ".dat", "restart_to", lambda path: path.stat().st_size,
         other=("output.path", ".pdb", "output")),
]


def special_file(path, kind):
    path.parent.mkdir(parents=True, exist_ok=True)
    if kind == "fifo":
        os.mkfifo(path)
    else:  # a character device with the numbers of the null device, made in the scratch folder
        os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    return path


def kind_of(path):
    mode = os.lstat(path).st_mode
    return "fifo" if stat.S_ISFIFO(mode) else "device" if stat.S_ISCHR(mode) else "other"


@pytest.mark.parametrize("kind", ["fifo", pytest.param("device", marks=pytest.mark.skipif(
    os.geteuid() != 0, reason="device nodes are made as root"))])
@pytest.mark.parametrize("tool", TOOLS, ids=repr)
def test_an_output_that_is_not_a_regular_file_is_refused_before_any_work(tmp_path, tool, kind):
    request = tool.make(tmp_path)
    special = special_file(tmp_path / "special" / ("x" + tool.suffix), kind)
    tool.set(request, tool.output, str(special))
    before = digest_tree(tmp_path)
    error = tool.call(request)
    assert error is not None and f"{special} is not a regular file" in error and tool.named in error, error
    assert kind_of(special) == kind
    assert digest_tree(tmp_path) == before
    assert sorted(p.name for p in special.parent.iterdir()) == [special.name]


@pytest.mark.parametrize("existing", [True, False], ids=["to a file", "into folders not made yet"])
@pytest.mark.parametrize("tool", TOOLS, ids=repr)
def test_an_output_that_is_a_link_is_written_through_it(tmp_path, tool, existing):
    """The link stays; the file it names holds the output, its folders made as for any output."""
    request = tool.make(tmp_path)
    target = tmp_path / "data" / "new" / ("target" + tool.suffix)
    if existing:
        target.parent.mkdir(parents=True)
        target.write_text("old\n")
    link = tmp_path / "links" / ("link" + tool.suffix)
    link.parent.mkdir()
    link.symlink_to(os.path.relpath(target, link.parent))
    tool.set(request, tool.output, str(link))
    assert tool.call(request) is None
    assert link.is_symlink() and os.readlink(link) == os.path.relpath(target, link.parent)
    assert tool.read(target) > 0
    # Nothing but the new file stands beside the target: no scratch file, no copy.
    assert sorted(p.name for p in target.parent.iterdir()) == [target.name]


def dangling_pair(tmp, tool, request, via, existing):
    """Sets one output to a path and another to a link to it, spelled through `via` (a folder
    prefix); with `existing` the file the link names is there already. Returns the texts the
    refusal holds."""
    out = tmp / "pair"
    out.mkdir()

    def link(name, to):
        (out / name).symlink_to(via + to)
        if existing:
            (out / to).write_text("old\n")

    if tool.name == "cg agent":  # the mapping document the run writes beside its other files
        link("l.pdb", "prot_martini_mapping.json")
        request["output"] = {"out_dir": str(out), "cg_pdb": "l.pdb"}
        return ["output `output.cg_pdb` names the same file as output `output.write_mapping_json`"]
    if tool.name == "backmap":  # the JSON file a link to the PDB file of the same run
        link("b.json", "b.pdb")
        request["output"] = {"out_dir": str(out), "prefix": "b", "formats": ["pdb", "json"]}
        return ["output `output.formats` names the same file as output `output.formats`"]
    field, suffix, named = tool.other
    link("l" + suffix, "a" + tool.suffix)
    tool.set(request, tool.output, str(out / ("a" + tool.suffix)))
    tool.set(request, field, str(out / ("l" + suffix)))
    return ["names the same file as output", f"`{tool.named}`", f"`{named}`"]


# How the link names the other output: directly, or through a folder that is not there followed
# by "..", which the system resolves to the same file once the folder is made.
LINK_SPELLINGS = [("", False), ("nodir/../", False), ("nodir/../", True)]


@pytest.mark.parametrize("via, existing", LINK_SPELLINGS, ids=["new", "via missing folder, new", "via missing folder, there"])
@pytest.mark.parametrize("tool", TOOLS, ids=repr)
def test_a_link_to_another_output_is_refused(tmp_path, tool, via, existing):
    request = tool.make(tmp_path)
    expected = dangling_pair(tmp_path, tool, request, via, existing)
    before = digest_tree(tmp_path)
    error = tool.call(request)
    assert error is not None and all(text in error for text in expected), error
    assert digest_tree(tmp_path) == before
    assert sum(p.is_symlink() for p in (tmp_path / "pair").iterdir()) == 1
    assert not (tmp_path / "pair" / "nodir").exists()


def cg_forcefield_copy(tmp):
    request = CgAgent.make(tmp)
    request["output"].update({"write_topology_top": True, "cg_pdb": "forcefields/martini3/martini_v3.0.0.itp"})
    request["forcefield"] = {"kind": "martini3", "source": "bundled"}
    return CgAgent.call, request, "output `output.cg_pdb` names the same file as output `forcefield.dest`"


def builder_built_solute(tmp):
    request = Builder.make(tmp)
    coordinates = pathlib.Path(request["artifacts"]["coordinates"])
    request["artifacts"]["topology"] = str(coordinates.with_name(coordinates.stem + "_built_solute.pdb"))
    return Builder.call, request, "output `/artifacts/topology` names the same file as output `/artifacts/coordinates`"


def builder_ensemble_member(tmp):
    request = Builder.make(tmp)
    request["realization"].update({"conformation_mode": "ensemble", "ensemble_size": 2})
    coordinates = pathlib.Path(request["artifacts"]["coordinates"])
    request["artifacts"]["inpcrd"] = str(coordinates.with_name(coordinates.stem + ".member_002.pdb"))
    return Builder.call, request, "output `/artifacts/inpcrd` names the same file as output `/artifacts/coordinates`"


@pytest.mark.parametrize("case", [cg_forcefield_copy, builder_built_solute, builder_ensemble_member], ids=lambda c: c.__name__)
def test_a_file_the_run_derives_takes_part_in_the_check(tmp_path, case):
    call, request, message = case(tmp_path)
    before = digest_tree(tmp_path)
    error = call(request)
    assert error is not None and message in error, error
    assert digest_tree(tmp_path) == before


MEMBRANE_UNDER_A_FILE_SIZE_LIMIT = textwrap.dedent("""
    import json, resource, signal, sys
    import quor_py
    limit = int(sys.argv[2])
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    code, doc = quor_py.cg_build_run(open(sys.argv[1]).read())
    print(json.dumps([code, doc.get("error")]))
""")


def test_a_membrane_manifest_that_cannot_be_written_leaves_every_earlier_output_as_it_was(tmp_path):
    """The manifest is the largest file the run writes here; a limit on file size that the topology
    and log stay under but the manifest does not makes only the manifest fail."""
    request = membrane_request(tmp_path)
    out = tmp_path / "out"
    request["outputs"] = {"topology": str(out / "t.top"), "log": str(out / "b.log"), "manifest": str(out / "m.json")}
    code, doc = quor_py.cg_build_run(json.dumps(request))
    assert code == 0, doc
    sizes = {p.name: p.stat().st_size for p in out.iterdir()}
    assert sizes["m.json"] > 2 * max(sizes["t.top"], sizes["b.log"]), sizes
    for name in sizes:
        (out / name).write_text(f"earlier {name}\n")
    before = digest_tree(tmp_path)
    script = tmp_path.parent / (tmp_path.name + "-run.py")
    script.write_text(MEMBRANE_UNDER_A_FILE_SIZE_LIMIT)
    request_file = tmp_path.parent / (tmp_path.name + "-request.json")
    request_file.write_text(json.dumps(request))
    limit = (sizes["m.json"] + max(sizes["t.top"], sizes["b.log"])) // 2
    run = subprocess.run([sys.executable, str(script), str(request_file), str(limit)], capture_output=True, text=True,
                         env=os.environ, check=True)
    code, error = json.loads(run.stdout.strip().splitlines()[-1])
    assert code != 0 and error["path"] == "outputs.manifest" and str(out / "m.json") in error["message"], error
    assert digest_tree(tmp_path) == before
    assert sorted(p.name for p in out.iterdir()) == sorted(sizes)


@pytest.mark.parametrize("tool", [t for t in TOOLS if t.name != "backmap"], ids=repr)
def test_an_output_ending_in_a_slash_is_refused_before_any_work(tmp_path, tool):
    """Such a path names a folder: the run would make one, or a hidden file inside it."""
    request = tool.make(tmp_path)
    path = str(tmp_path / "o" / ("m" + tool.suffix)) + "/"
    tool.set(request, tool.output, path)
    before = digest_tree(tmp_path)
    error = tool.call(request)
    assert error is not None and f'{path} ends in "/"' in error and tool.named in error, error
    assert digest_tree(tmp_path) == before
    assert not (tmp_path / "o").exists()


def read_only_folder(folder):
    """Makes `folder` refuse new files (immutable for the superuser, who writes anywhere else);
    returns the undo, or skips where the file system cannot do it."""
    if os.geteuid() == 0:
        if subprocess.run(["chattr", "+i", str(folder)], capture_output=True).returncode != 0:
            pytest.skip("the file system keeps no immutable flag")
        undo = lambda: subprocess.run(["chattr", "-i", str(folder)], check=True)
    else:
        folder.chmod(0o555)
        undo = lambda: folder.chmod(0o755)
    if os.access(folder, os.W_OK):
        undo()
        pytest.skip("the folder still takes new files")
    return undo


@pytest.mark.parametrize("tool", [t for t in TOOLS if t.name in ("pack agent", "membrane")], ids=repr)
def test_an_existing_output_in_a_folder_that_takes_no_new_file_is_refused_before_any_work(tmp_path, tool):
    """The output is put in place from a scratch file beside it: the folder must take one."""
    request = tool.make(tmp_path)
    locked = tmp_path / "locked"
    locked.mkdir()
    output = locked / ("out" + tool.suffix)
    output.write_text("old\n")
    tool.set(request, tool.output, str(output))
    before = digest_tree(tmp_path)
    undo = read_only_folder(locked)
    try:
        error = tool.call(request)
    finally:
        undo()
    assert error is not None and f"{output}: {locked} is not writable" in error and tool.named in error, error
    assert digest_tree(tmp_path) == before


def open_reader(fifo):
    """The read end of a FIFO, opened without waiting: a writer would not block on it, and
    whatever it wrote could be read back."""
    return os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)


def nothing_written(fd):
    try:
        return os.read(fd, 1) == b""
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


def rendered_plots(tmp, out_dir):
    series = tmp / "rmsd.csv"
    if not series.exists():
        series.write_text("frame,rmsd\n0,1.0\n1,2.0\n")
    envelope = {"results": [{"analysis": "rmsd", "artifact": {
        "path": str(series), "companions": [{"format": "csv", "path": str(series), "columns": ["frame", "rmsd"]}],
        "plot_recommendations": [{"plot_type": "line", "title": "RMSD", "x": {"field": "frame"}, "y": {"field": "rmsd"}}]}}]}
    return quor_py.vorn_md_agent_render_plots(json.dumps(envelope), str(out_dir))


def packed_waters(path):
    packed = quor_py.pack_from_json(json.dumps({"box": {"size": [20.0, 20.0, 20.0]}, "structures": [{"path": str(WATER), "count": 2}]}))
    return quor_py.pack_write_output(packed, "pdb", str(path), 1.0, False, 0.0, False, False)


# The writers that take a path from the caller: (name, write(tmp, path)).
WRITERS = [
    ("pep_build", lambda tmp, path: quor_py.pep_build("ACDG", output=str(path))),
    ("pack_write_output", lambda tmp, path: packed_waters(path)),
    ("render_plots", lambda tmp, path: rendered_plots(tmp, path.parent)),
]


@pytest.mark.parametrize("kind", ["fifo", "link to /dev/null"])
@pytest.mark.parametrize("name, write", WRITERS, ids=[w[0] for w in WRITERS])
def test_writers_hold_to_the_output_rule(tmp_path, name, write, kind):
    """A FIFO or a device at the name (the SVG name the plots derive, for the plots) is refused,
    never opened; a link into folders not made yet is written through."""
    out = tmp_path / "out"
    out.mkdir()
    path = out / ("rmsd_0_0.svg" if name == "render_plots" else "x.pdb")
    if kind == "fifo":
        os.mkfifo(path)
        reader = open_reader(path)
    else:
        path.symlink_to("/dev/null")
    with pytest.raises(RuntimeError, match=f"{path} is not a regular file"):
        write(tmp_path, path)
    if kind == "fifo":
        assert nothing_written(reader)
    assert sorted(p.name for p in out.iterdir()) == [path.name]

    linked = tmp_path / "linked"
    linked.mkdir()
    link = linked / path.name
    link.symlink_to("../made/later/" + path.name)
    write(tmp_path, link)
    assert link.is_symlink()
    written = tmp_path / "made" / "later" / path.name
    assert written.read_text().startswith("<svg" if name == "render_plots" else ("CRYST1", "ATOM", "REMARK", "HEADER"))


@pytest.mark.parametrize("tool", TOOLS, ids=repr)
def test_a_refusal_naming_bytes_that_are_not_utf8_is_an_error_document(tmp_path, tool):
    """The output links into a folder whose name is not UTF-8 and below a regular file: the
    refusal names that folder with the bytes escaped."""
    request = tool.make(tmp_path)
    odd = os.fsencode(str(tmp_path)) + b"/bad\xff"
    os.makedirs(odd)
    open(odd + b"/blocker", "w").close()
    links = tmp_path / "links"
    links.mkdir()
    link = links / ("x" + tool.suffix)
    os.symlink(odd + b"/blocker/x" + tool.suffix.encode(), os.fsencode(str(link)))
    tool.set(request, tool.output, str(link))
    before = digest_tree(tmp_path)
    error = tool.call(request)
    assert error is not None and f"{tmp_path}/bad\\xFF/blocker is not a directory" in error, error
    assert digest_tree(tmp_path) == before


def test_qm_cli_refuses_an_output_through_a_link_loop(tmp_path):
    (tmp_path / "a").symlink_to("b")
    (tmp_path / "b").symlink_to("a")
    with pytest.raises(RuntimeError, match="Too many levels of symbolic links"):
        quor_py.qm_cli(["vorn-qm", "schema", "--out", str(tmp_path / "a")])
    assert all(p.is_symlink() for p in tmp_path.iterdir()) and len(list(tmp_path.iterdir())) == 2


# ---- One table of spellings for every output ---------------------------------------------------
#
# Each output of each tool (and each writer that takes a path) is one column; each spelling of a
# path is one row, made in a folder `s` of its own. A row either expects the output written (at
# the file the spelling reaches, which the given path opens afterwards and a peer reads) or
# refused before any work with texts naming the path, and the field where the tool has fields,
# with nothing in the tree changed.


class Written:
    def __init__(self, target, made=()):
        self.target = target  # the file the spelling reaches
        self.made = made      # folders the run makes beyond those above the target


class Refused:
    def __init__(self, *texts):
        self.texts = texts


class InPlace:
    """Written into what stands there (a device, a process's open file), which stays as it was."""


class Column:
    """One output: `make(tmp)` gives a request (or None for a writer), `place(request, path)` names
    `path` as the output (False where the output cannot be spelled so), `call(request)` gives the
    error text or None, `read(path)` what a peer reads of the written file (a positive number)."""

    def __init__(self, name, make, place, call, name_of, read, named=None, rules=None, beside=()):
        self.name, self.make, self.place, self.call = name, make, place, call
        self.name_of, self.read, self.named = name_of, read, named
        self.rules = rules or {}  # row name -> the outcome this output has instead, or None to skip
        self.beside = beside  # suffixes of files the tool derives from the path's name, beside it

    def __repr__(self):
        return self.name


def text_path(path, copy=False):
    """`path`, or a copy of it elsewhere where its name is not UTF-8 (which gemmi and ParmEd cannot
    take) or `copy` is asked."""
    import shutil
    import tempfile
    if not copy and os.fsencode(str(path)) == str(path).encode("utf-8", "replace"):
        return str(path)
    duplicate = pathlib.Path(tempfile.mkdtemp()) / ("copy" + pathlib.Path(path).suffix)
    shutil.copyfile(path, duplicate)
    return str(duplicate)


def read_structure(path):
    """Atoms MDAnalysis reads from a PDB or GRO file; gemmi must read as many from a PDB file."""
    count = len(mda.Universe(str(path)).atoms)
    if str(path).endswith(".pdb"):
        import gemmi
        assert gemmi.read_structure(text_path(path))[0].count_atom_sites() == count
    return count


def read_json(path):
    return len(json.loads(pathlib.Path(path).read_text())) or 1


def read_prmtop(path):
    import parmed
    return len(parmed.load_file(text_path(path)).atoms)


def read_topology(path):
    text = pathlib.Path(path).read_text()
    assert "[ system ]" in text or "[system]" in text.replace(" ", ""), text[:200]
    return len(text)


def read_restart(path):
    import numpy
    rows = numpy.loadtxt(str(path), ndmin=2)
    assert rows.shape[1] == 6
    return len(rows)


def read_svg(path):
    import xml.etree.ElementTree as ElementTree
    return len(list(ElementTree.parse(str(path)).getroot()))


def read_trajectory(path):
    from MDAnalysis.coordinates.DCD import DCDReader
    from MDAnalysis.coordinates.XTC import XTCReader
    # A copy: MDAnalysis leaves an offsets file beside an XTC file it reads.
    reader = (XTCReader if str(path).endswith(".xtc") else DCDReader)(text_path(path, copy=True))
    return reader.n_atoms * len(reader)


READERS = {".xtc": read_trajectory, ".dcd": read_trajectory, ".pdb": read_structure, ".gro": read_structure, ".json": read_json, ".prmtop": read_prmtop,
           ".top": read_topology, ".dat": read_restart, ".svg": read_svg}


def tool_column(tool, field, suffix, named, **kw):
    def place(request, path):
        tool.set(request, field, str(path))
        return True
    return Column(f"{tool.name} {field}", tool.make, place, tool.call, lambda: "x" + suffix, READERS[suffix], named, **kw)


def backmap_column(fmt):
    def place(request, path):
        name = os.path.basename(str(path))  # pathlib would drop a final "/" or "/."
        if not name.endswith("." + fmt) or len(name) == len(fmt) + 1:
            return False
        path = pathlib.Path(path)
        request["output"] = {"out_dir": str(path.parent), "prefix": path.name[: -len(fmt) - 1], "formats": [fmt]}
        return True
    return Column(f"backmap {fmt}", backmap_make, place, Backmap.call, lambda: "x." + fmt, READERS["." + fmt], "output.formats")


def writer_column(name, write, suffix, read, fixed_name=None, rules=None, prepare=None):
    """A writer that takes a path and raises RuntimeError; with `fixed_name`, a writer that takes a
    folder and names the file itself."""
    def place(request, path):
        # Kept as given: pathlib would drop a final "/" or "/.".
        if fixed_name and (os.path.basename(str(path)) != fixed_name):
            return False
        request["path"] = str(path)
        return True

    def call(request):
        try:
            write(request["tmp"], request["path"])
        except RuntimeError as e:
            return str(e)
        return None
    def make(tmp):
        if prepare:
            prepare(tmp)
        return {"tmp": tmp}
    return Column(name, make, place, call, lambda: fixed_name or "x" + suffix, read, rules=rules)


def qm_schema(tmp, path):
    quor_py.qm_cli(["vorn-qm", "schema", "--kind", "molecule", "--out", str(path)])


# qm_cli --out makes no folders and writes a device or a process's open file in place; its
# scratch names are held to the name limit elsewhere.
QM_RULES = {
    **{row: Refused("No such file or directory") for row in (
        "new_folders", "link_into_new_folders", "link_through_new_folder_and_dotdot", "new_folder_and_dotdot",
        "link_into_odd_folder", "name_too_long")},
    "longest_name": None, "fifo": None,
    "socket": Refused("No such device or address"),
    "link_to_dev_null": InPlace(), "link_to_stdout": InPlace(), "dev_stdout": InPlace(),
    "folder": Refused("Is a directory"),
    "below_a_file": Refused("Not a directory"),
    "link_below_a_file_in_an_odd_folder": Refused("Not a directory"),
}


PACKER = next(t for t in TOOLS if t.name == "packer")
# A path field's rule refuses a component longer than a file name may be as the field is read.
NAME_TOO_LONG = {"name_too_long": Refused("holds a component of 256 bytes, longer than a file name may be (255 bytes)")}
OUTPUT_COLUMNS = [
    tool_column(TOOLS[0], "outputs.coordinates", ".pdb", "/outputs/coordinates", rules=NAME_TOO_LONG),
    # The MD hand-off is named after the manifest, beside the path given.
    tool_column(TOOLS[0], "outputs.manifest", ".json", "/outputs/manifest", beside=(".md-ready.json",),
                rules={**NAME_TOO_LONG, "longest_name": Refused("/outputs/md_package: ", "File name too long")}),
    # The built solute is named after the coordinates, beside the path given.
    tool_column(TOOLS[1], "artifacts.coordinates", ".pdb", "/artifacts/coordinates", beside=("_built_solute.pdb",),
                rules={**NAME_TOO_LONG, "longest_name": Refused("/artifacts/coordinates: ", "_built_solute.pdb: File name too long")}),
    tool_column(TOOLS[1], "artifacts.topology", ".prmtop", "/artifacts/topology", rules=NAME_TOO_LONG),
    tool_column(TOOLS[2], "output.cg_pdb", ".pdb", "output.cg_pdb", rules=NAME_TOO_LONG),
    *[backmap_column(fmt) for fmt in ("json", "pdb", "gro", "xtc", "dcd")],
    tool_column(TOOLS[4], "outputs.coordinates", ".gro", "outputs.coordinates", rules=NAME_TOO_LONG),
    tool_column(TOOLS[4], "outputs.topology", ".top", "outputs.topology", rules=NAME_TOO_LONG),
    tool_column(PACKER, "restart_to", ".dat", "restart_to"),
    writer_column("pep_build", lambda tmp, path: quor_py.pep_build("ACDG", output=str(path)), ".pdb", read_structure,
                  rules=NAME_TOO_LONG),
    writer_column("pack_write_output", lambda tmp, path: packed_waters(path), ".pdb", read_structure),
    writer_column("render_plots", lambda tmp, path: rendered_plots(tmp, os.path.dirname(path)), ".svg", read_svg,
                  fixed_name="rmsd_0_0.svg", prepare=lambda tmp: rendered_plots(tmp, tmp / "first"),
                  # The plots take a folder: one that cannot be made is refused as such.
                  rules={"below_a_file": Refused("failed to create plot output directory: ", "/s/f: Not a directory")}),
    writer_column("qm_cli --out", qm_schema, ".json", read_json, rules=QM_RULES),
]


def fifo_at(path):
    os.mkfifo(path)
    return path


def socket_at(path):
    import socket
    server = socket.socket(socket.AF_UNIX)
    server.bind(str(path))
    server.close()
    return path


def link(at, text):
    at.parent.mkdir(parents=True, exist_ok=True)
    os.symlink(text, at)
    return at


def locked_folder(s, name):
    folder = s / "locked"
    folder.mkdir()
    (folder / name).write_text("old\n")
    return folder


# Each row: (name, spell(s, name) -> (path, outcome)). `s` is the row's own folder, `name` the
# file name the output takes.
def row_new_folders(s, name):
    return s / "new" / "a" / name, Written(s / "new" / "a" / name)


def row_existing(s, name):
    (s / name).write_text("old\n")
    return s / name, Written(s / name)


def row_link_to_file(s, name):
    (s / "data").mkdir()
    (s / "data" / name).write_text("old\n")
    return link(s / "l" / name, "../data/" + name), Written(s / "data" / name)


def row_link_into_new_folders(s, name):
    return link(s / "l" / name, "../made/later/" + name), Written(s / "made" / "later" / name)


def row_link_through_new_folder_and_dotdot(s, name):
    return link(s / "l" / name, "../newdir/a/../" + name), Written(s / "newdir" / name, made=[s / "newdir" / "a"])


def row_new_folder_and_dotdot(s, name):
    return s / "new" / ".." / name, Written(s / name, made=[s / "new"])


def row_longest_name(s, name):
    long = "n" * (255 - len(name)) + name
    return s / long, Written(s / long)


def row_link_into_odd_folder(s, name):
    odd = os.fsencode(str(s)) + b"/bad\xff"
    os.makedirs(s / "l")
    os.symlink(odd + b"/" + os.fsencode(name), os.fsencode(str(s / "l" / name)))
    return s / "l" / name, Written(pathlib.Path(os.fsdecode(odd)) / name)


def named_row(name, spell):
    spell.__name__ = "row_" + name
    return spell


def ending_row(name, tail):
    """The path with `tail` ("/", "/.", "/..") after the file name: a folder's name."""
    def spell(s, name):
        path = str(s / "o" / name) + tail
        return path, Refused(f'{path} ends in "{tail}"')
    return named_row(name, spell)


def link_row(name, text, says):
    """A link whose text is `text`, in a folder of its own; `says(path)` the refusal's text."""
    def spell(s, name):
        path = link(s / "o" / name, text)
        return path, Refused(says(path))
    return named_row(name, spell)


def special_row(name, make):
    def spell(s, name):
        (s / "o").mkdir()
        path = make(s / "o" / name)
        return path, Refused(f"{path} is not a regular file")
    return named_row(name, spell)


row_slash, row_dot, row_dotdot = (ending_row(n, t) for n, t in (("slash", "/"), ("dot", "/."), ("dotdot", "/..")))
row_link_ending_in_slash, row_link_ending_in_dotdot = (
    link_row(n, t, lambda path, t=t: f'{path}: the link {path} names a folder ("{t}")')
    for n, t in (("link_ending_in_slash", "../new/"), ("link_ending_in_dotdot", "../new/a/..")))
row_fifo, row_socket = special_row("fifo", fifo_at), special_row("socket", socket_at)
row_link_to_dev_null, row_link_to_stdout = (link_row(n, t, lambda path: f"{path} is not a regular file")
                                            for n, t in (("link_to_dev_null", "/dev/null"), ("link_to_stdout", "/dev/stdout")))


def row_dev_stdout(s, name):
    return "/dev/stdout", Refused("/dev/stdout is not a regular file")


def row_folder(s, name):
    (s / name).mkdir()
    return s / name, Refused(f"{s / name} is a directory")


def row_below_a_file(s, name):
    (s / "f").write_text("")
    return s / "f" / name, Refused(f": {s / 'f'} is not a directory")


def row_link_below_a_file_in_an_odd_folder(s, name):
    odd = os.fsencode(str(s)) + b"/bad\xff"
    os.makedirs(odd)
    open(odd + b"/blocker", "w").close()
    path = link(s / "l" / name, os.fsdecode(odd + b"/blocker/" + os.fsencode(name)))
    return path, Refused(f"{s}/bad\\xFF/blocker is not a directory")


def row_link_loop(s, name):
    link(s / "a", "b")
    link(s / "b", "a")
    path = link(s / "o" / name, "../a")
    return path, Refused(f"{path}: Too many levels of symbolic links")


def row_name_too_long(s, name):
    path = s / "new" / ("n" * (256 - len(name)) + name)
    return path, Refused(f"{path.parent}/nnnn", ": File name too long")


ROWS = [row_new_folders, row_existing, row_link_to_file, row_link_into_new_folders, row_link_through_new_folder_and_dotdot,
        row_new_folder_and_dotdot, row_longest_name, row_link_into_odd_folder,
        row_slash, row_dot, row_dotdot, row_link_ending_in_slash, row_link_ending_in_dotdot, row_fifo, row_socket,
        row_link_to_dev_null, row_link_to_stdout, row_dev_stdout, row_folder, row_below_a_file,
        row_link_below_a_file_in_an_odd_folder, row_link_loop, row_name_too_long]


def entries(root):
    """Every name under `root` (links not followed) with what it is."""
    out = {}
    for folder, dirs, files in os.walk(os.fsencode(str(root))):
        for name in dirs + files:
            path = os.path.join(folder, name)
            mode = os.lstat(path).st_mode
            out[os.fsdecode(path)] = ("link" if stat.S_ISLNK(mode) else "dir" if stat.S_ISDIR(mode)
                                      else "file" if stat.S_ISREG(mode) else "special")
    return out


def contents(root):
    return {p: pathlib.Path(p).read_bytes() for p, kind in entries(root).items() if kind == "file"}


@pytest.mark.parametrize("row", ROWS, ids=lambda r: r.__name__[4:])
@pytest.mark.parametrize("column", OUTPUT_COLUMNS, ids=repr)
def test_every_output_through_every_spelling(tmp_path, column, row):
    request = column.make(tmp_path)
    s = tmp_path / "s"
    s.mkdir()
    rule = row.__name__[4:]
    if rule in column.rules and column.rules[rule] is None:
        pytest.skip("held to another rule of its own")
    path, outcome = row(s, column.name_of())
    named = column.named if rule not in column.rules else None  # a rule states its texts in full
    outcome = column.rules.get(rule, outcome)
    if not column.place(request, path):
        pytest.skip("the output cannot be spelled so")
    before_entries, before = entries(tmp_path), contents(tmp_path)
    error = column.call(request)
    if isinstance(outcome, Refused):
        assert error is not None, path
        for text in outcome.texts + ((named,) if named else ()):
            assert text in error, (text, error)
        assert entries(tmp_path) == before_entries
        assert contents(tmp_path) == before
        return
    if isinstance(outcome, InPlace):
        assert error is None, error
        assert entries(tmp_path) == before_entries
        return
    assert error is None, error
    target = outcome.target
    assert column.read(target) > 0
    assert target.read_bytes() != b"old\n"
    assert os.path.samefile(path, target)
    # Nothing new in the row's folder but the file, the files derived from its name and the
    # folders made for them.
    expected = set(before_entries) | {str(target)} | {str(f) for f in outcome.made}
    for suffix in column.beside:
        stem = os.path.basename(str(path)).rsplit(".", 1)[0]
        expected.add(os.path.join(os.path.realpath(os.path.dirname(str(path))), stem + suffix))
    for parent in target.parents:
        if parent == s:
            break
        expected.add(str(parent))
    new = {p for p in entries(s) if p not in before_entries}
    assert new == {p for p in expected if p.startswith(str(s) + "/") and p not in before_entries}
    assert all(entries(s)[p] == kind for p, kind in before_entries.items() if p.startswith(str(s) + "/"))


QM_TO_STDOUT = textwrap.dedent("""
    import quor_py
    for kind in ("molecule", "request"):
        quor_py.qm_cli(["vorn-qm", "schema", "--kind", kind, "--out", "/dev/stdout"])
""")


def test_qm_cli_out_to_stdout_redirected_to_a_file_adds_to_that_file(tmp_path):
    """/dev/stdout names the file standard output goes to: the documents are added to it as the
    process's own writes are, never put in its place (which would lose what it held)."""
    captured = tmp_path / "captured.txt"
    captured.write_text("earlier\n")
    with open(captured, "a") as out:
        subprocess.run([sys.executable, "-c", QM_TO_STDOUT], stdout=out, env=os.environ, check=True)
    text = captured.read_text()
    assert text.startswith("earlier\n{") and '"title": "QmMoleculeSpec"' in text and text.count("/dev/stdout\n") == 2, text[:200]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["captured.txt"]


# ---- outputs a relative path puts inside the tool's output folder ----

@pytest.mark.parametrize("field, path", [
    ("cg_pdb", "../../../x.pdb"), ("cg_pdb", "sub/../../x.pdb"), ("mapped_trajectory", "../x.xtc"),
    ("cg_pdb", "sub/../x.pdb"),
])
def test_a_cg_output_resolved_against_its_folder_stays_inside_it(tmp_path, monkeypatch, field, path):
    monkeypatch.chdir(tmp_path)
    request = CgAgent.make(tmp_path)
    request["output"].update({"out_dir": "a/b/res", field: path})
    before = digest_tree(tmp_path)
    for call in (quor_py.cg_agent_validate, quor_py.cg_agent_run):
        code, envelope = call(json.dumps(request))
        error = envelope["errors"][0] if "errors" in envelope else envelope["error"]
        assert code != 0 and error["message"].startswith(f'output.{field} holds a ".." component ("{path}")'), envelope
    assert digest_tree(tmp_path) == before


def test_a_cg_output_inside_its_folder_or_absolute_is_written_where_it_names(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    request = CgAgent.make(tmp_path)
    request["output"].update({"out_dir": "a/b/res", "cg_pdb": "sub/cg.pdb"})
    code, envelope = quor_py.cg_agent_run(json.dumps(request))
    assert code == 0, envelope
    assert atoms(tmp_path / "a/b/res/sub/cg.pdb") > 0
    request["output"]["cg_pdb"] = str(tmp_path / "elsewhere.pdb")
    code, envelope = quor_py.cg_agent_run(json.dumps(request))
    assert code == 0 and atoms(tmp_path / "elsewhere.pdb") > 0, envelope


def test_a_path_component_too_long_is_told_by_its_length(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    request = CgAgent.make(tmp_path)
    request["output"]["cg_pdb"] = "c" * 3000 + ".pdb"
    code, envelope = quor_py.cg_agent_validate(json.dumps(request))
    message = (envelope["errors"][0] if "errors" in envelope else envelope["error"])["message"]
    assert code != 0 and "a component of 3004 bytes" in message and "ccc" not in message and len(message) < 300, message
