"""Bad file paths through every tool: an output that names an input (the same path, another spelling
of it, a link to it), an input that is a device (/dev/zero) or a FIFO. Each is refused with an error
naming the field or the file, and nothing is written or changed. One table per tool."""
import copy
import hashlib
import json
import os
import pathlib
import shutil
import threading

import pytest

import quor_py

from MDAnalysisTests.datafiles import PDB_helix, PDB_small


def set_at(doc, dotted, value):
    """Sets doc["a"]["b"][0]["c"] for "a.b.0.c"."""
    keys = [int(k) if k.isdigit() else k for k in dotted.split(".")]
    for key in keys[:-1]:
        doc = doc[key]
    doc[keys[-1]] = value


def digest_tree(root):
    return {p: hashlib.sha256(p.read_bytes()).hexdigest() for p in sorted(root.rglob("*")) if p.is_file() and not p.is_symlink()}


class FifoWatch:
    """A FIFO that a tool must never open. Should one open it, a writer is attached at once and
    closed, so the tool reads an empty file instead of blocking the test for ever; `opened` tells."""

    def __init__(self, path):
        self.path = path
        os.mkfifo(path)
        self.opened = False
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._watch, daemon=True)
        self._thread.start()

    def _watch(self):
        while not self._stop.wait(0.01):
            try:
                fd = os.open(self.path, os.O_WRONLY | os.O_NONBLOCK)
            except OSError:
                continue
            self.opened = True
            os.close(fd)

    def close(self):
        self._stop.set()
        self._thread.join()


def spellings(tmp, path):
    """The input path itself, another spelling of it, and a link to it."""
    path = pathlib.Path(path)
    link = tmp / ("link-" + path.name)
    if not link.exists():
        link.symlink_to(path)
    other = path.parent / ".." / path.parent.name / "." / path.name
    return [("same", str(path)), ("spelling", str(other)), ("link", str(link))]


def check_tool(tmp, tool):
    """Runs every case of a tool's table: `tool.make(tmp)` gives a valid request; `tool.call(request)`
    returns the error text, or None when the tool succeeded."""
    base = tool.make(tmp)
    before = digest_tree(tmp)
    cases = []
    for out_field, in_field in tool.overwrites:
        for kind, spelled in spellings(tmp, tool.input_path(base, in_field)):
            request = copy.deepcopy(base)
            getattr(tool, "set_output", set_at)(request, out_field, spelled)
            cases.append((f"{out_field} = {in_field} ({kind})", request, [out_field.split(".")[-1], in_field.split(".")[-1]]))
    fifo = FifoWatch(tmp / "pipe")
    try:
        for in_field in tool.inputs:
            for special in ("/dev/zero", str(fifo.path)):
                request = copy.deepcopy(base)
                tool.set_input(request, in_field, special)
                cases.append((f"{in_field} = {special}", request, [special, "is not a regular file"]))
        for name, request, expected in cases:
            error = tool.call(request)
            assert error is not None, name
            for text in expected:
                assert text in error, (name, error)
            assert not fifo.opened, name
            assert digest_tree(tmp) == before, name
            for out in tool.outputs(base):
                assert not pathlib.Path(out).exists(), (name, out)
    finally:
        fifo.close()


def agent_error(answer):
    code, envelope = answer
    if code == 0:
        return None
    error = envelope["errors"][0] if "errors" in envelope else envelope["error"]
    return f"{error.get('path')}: {error['message']}"


class PackAgent:
    overwrites = [("outputs.coordinates", "solute.path"), ("outputs.manifest", "solute.charge_manifest"),
                  ("outputs.md_package", "solute.path")]
    inputs = ["solute.path", "solute.charge_manifest", "polymer_build.build_manifest"]

    @staticmethod
    def make(tmp):
        shutil.copy(PDB_small, tmp / "solute.pdb")
        (tmp / "charges.json").write_text(json.dumps({"schema_version": "vorn-build.charge-manifest.v1", "net_charge_e": 0}))
        return {"schema_version": "vorn-pack.agent.v1",
                "solute": {"path": str(tmp / "solute.pdb"), "charge_manifest": str(tmp / "charges.json")},
                "environment": {"solvent": {"mode": "none"}, "morphology": {"mode": "single_chain_solution"},
                                "box": {"mode": "padding", "padding_angstrom": 5.0}},
                "outputs": {"coordinates": str(tmp / "out" / "system.pdb"), "manifest": str(tmp / "out" / "manifest.json")}}

    @staticmethod
    def input_path(request, field):
        return request["solute"][field.split(".")[-1]]

    @staticmethod
    def set_input(request, field, path):
        if field.startswith("polymer_build"):
            del request["solute"]
            request["polymer_build"] = {"build_manifest": path}
        else:
            set_at(request, field, path)

    @staticmethod
    def outputs(request):
        out = pathlib.Path(request["outputs"]["coordinates"]).parent
        return [out]

    @staticmethod
    def call(request):
        run = agent_error(quor_py.pack_agent_run(json.dumps(request), False))
        validate = agent_error(quor_py.pack_agent_validate(json.dumps(request)))
        assert run == validate, (run, validate)
        return run


class Builder:
    overwrites = [("artifacts.coordinates", "bundle.source_coordinates"), ("artifacts.build_manifest", "source_ref.bundle_path"),
                  ("artifacts.topology", "bundle.source_topology_ref"), ("artifacts.charge_manifest", "bundle.source_charge_manifest")]
    inputs = ["source_ref.bundle_path"]

    @staticmethod
    def make(tmp):
        bundle = tmp / "source.bundle.json"
        quor_py.build_agent_write_example_bundle(str(bundle))
        request = quor_py.build_agent_example("sequence", str(bundle))
        request["artifacts"] = {key: (str(tmp / "out" / value) if value else None) for key, value in request["artifacts"].items()}
        return request

    @staticmethod
    def input_path(request, field):
        bundle = pathlib.Path(request["source_ref"]["bundle_path"])
        if field.startswith("bundle."):
            return str(bundle.parent / json.loads(bundle.read_text())["artifacts"][field.split(".")[-1]])
        return str(bundle)

    set_input = staticmethod(set_at)

    @staticmethod
    def outputs(request):
        return [pathlib.Path(request["artifacts"]["coordinates"]).parent]

    @staticmethod
    def call(request):
        run = agent_error(quor_py.build_agent_run(json.dumps(request)))
        validate = agent_error(quor_py.build_agent_validate(json.dumps(request)))
        assert run == validate, (run, validate)
        return run


class CgAgent:
    overwrites = [("output.cg_pdb", "source.coordinates")]
    inputs = ["source.coordinates", "source.path"]

    @staticmethod
    def make(tmp):
        shutil.copy(PDB_small, tmp / "protein.pdb")
        return {"name": "prot", "source": {"kind": "structure", "coordinates": str(tmp / "protein.pdb")},
                "output": {"out_dir": str(tmp / "out")}}

    @staticmethod
    def input_path(request, field):
        return request["source"]["coordinates"]

    @staticmethod
    def set_input(request, field, path):
        if field == "source.path":
            request["source"] = {"kind": "source_manifest", "path": path}
        else:
            set_at(request, field, path)

    @staticmethod
    def outputs(request):
        return [request["output"]["out_dir"]]

    @staticmethod
    def call(request):
        run = agent_error(quor_py.cg_agent_run(json.dumps(request)))
        validate = agent_error(quor_py.cg_agent_validate(json.dumps(request)))
        assert run == validate, (run, validate)
        return run


class Backmap:
    overwrites = [("output.json", "plan_path")]
    inputs = ["plan_path", "trajectory_path"]

    @staticmethod
    def make(tmp):
        shutil.copy(PDB_small, tmp / "protein.pdb")
        code, doc = quor_py.cg_agent_run(json.dumps({"name": "prot", "output": {"out_dir": str(tmp / "cg")},
                                                     "source": {"kind": "structure", "coordinates": str(tmp / "protein.pdb")}}))
        assert code == 0, doc
        return {"schema_version": "vorn-cg.backmap.v1", "plan_path": str(tmp / "cg" / "prot_backmap_plan.json"),
                "frames": [[[0.0, 0.0, 0.0]]], "output": {"out_dir": str(tmp / "out"), "formats": ["pdb", "json"]}}

    @staticmethod
    def input_path(request, field):
        return request[field]

    @staticmethod
    def set_output(request, field, path):
        path = pathlib.Path(path)
        request["output"] = {"out_dir": str(path.parent), "prefix": path.name[: -len(".json")], "formats": ["json"]}

    @staticmethod
    def set_input(request, field, path):
        if field == "trajectory_path":
            del request["frames"]
        request[field] = path

    @staticmethod
    def outputs(request):
        return [request["output"]["out_dir"]]

    @staticmethod
    def call(request):
        run = agent_error(quor_py.cg_backmap_run(json.dumps(request)))
        validate = agent_error(quor_py.cg_backmap_validate(json.dumps(request)))
        assert run == validate, (run, validate)
        return run


class Membrane:
    overwrites = [("outputs.coordinates", "proteins.0.coordinates"), ("outputs.topology", "solutes.0.definition"),
                  ("outputs.manifest", "proteins.0.coordinates")]
    inputs = ["proteins.0.coordinates", "solutes.0.definition"]

    @staticmethod
    def make(tmp):
        shutil.copy(PDB_helix, tmp / "helix.pdb")
        (tmp / "mol.json").write_text("{}")
        leaflet = lambda side: {"name": side, "side": side, "apl_angstrom2": 64.0,
                                "composition": [{"lipid": "POPC", "fraction": 1.0}]}
        return {"system": {"box_size_angstrom": [60.0, 60.0, 80.0]},
                "membranes": [{"name": "bilayer", "leaflets": [leaflet("upper"), leaflet("lower")]}],
                "proteins": [{"name": "helix", "coordinates": str(tmp / "helix.pdb"), "net_charge_e": 0,
                              "placement": {"center_angstrom": [0, 0, 0]}}],
                "solutes": [{"name": "dimer", "definition": str(tmp / "mol.json"), "count": 1}],
                "outputs": {"coordinates": str(tmp / "out" / "system.gro"), "topology": str(tmp / "out" / "topol.top"),
                            "manifest": str(tmp / "out" / "manifest.json")}}

    @staticmethod
    def input_path(request, field):
        kind, index, key = field.split(".")
        return request[kind][int(index)][key]

    set_input = staticmethod(set_at)

    @staticmethod
    def outputs(request):
        return [pathlib.Path(request["outputs"]["manifest"]).parent]

    @staticmethod
    def call(request):
        code, doc = quor_py.cg_build_run(json.dumps(request))
        run = None if code == 0 else doc["error"]["message"]
        code, doc = quor_py.cg_build_validate(json.dumps(request))
        validate = None if code == 0 else doc["errors"][0]["message"]
        assert run == validate, (run, validate)
        return run


@pytest.mark.parametrize("tool", [PackAgent, Builder, CgAgent, Backmap, Membrane], ids=lambda t: t.__name__)
def test_bad_paths_are_refused_before_anything_is_written(tmp_path, tool):
    check_tool(tmp_path, tool)
