"""Bad file paths through every tool: an output that names an input (the same path, another spelling
of it, a link to it), an input that is a device (/dev/zero) or a FIFO. Each is refused with an error
naming the field or the file, and nothing is written or changed. One table per tool."""
import copy
import hashlib
import json
import math
import os
import pathlib
import re
import shutil
import tempfile
import threading
import warnings

import numpy as np
import pytest

import quor_py

from MDAnalysisTests.datafiles import GRO, PDB_helix, PDB_small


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
            cases.append((f"{out_field} = {in_field} ({kind})", request,
                          ["names the same file as input", out_field.split(".")[-1], in_field.split(".")[-1]]))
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
    later_output = "outputs.manifest"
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
    def call(request, text=None):
        text = json.dumps(request) if text is None else text
        run = agent_error(quor_py.pack_agent_run(text, False))
        validate = agent_error(quor_py.pack_agent_validate(text))
        assert run == validate, (run, validate)
        return run


class Builder:
    later_output = "artifacts.build_manifest"
    overwrites = [("artifacts.coordinates", "bundle.source_coordinates"), ("artifacts.build_manifest", "source_ref.bundle_path"),
                  ("artifacts.topology", "bundle.source_topology_ref"), ("artifacts.charge_manifest", "bundle.source_charge_manifest")]
    inputs = ["source_ref.bundle_path", "bundle.source_coordinates", "bundle.source_topology_ref",
              "bundle.source_charge_manifest"]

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

    @staticmethod
    def set_input(request, field, path):
        if not field.startswith("bundle."):
            return set_at(request, field, path)
        # A copy of the bundle, outside the checked folder, whose training file is `path`.
        source = pathlib.Path(request["source_ref"]["bundle_path"])
        bundle = json.loads(source.read_text())
        artifacts = bundle["artifacts"]
        for key, value in artifacts.items():
            if value:
                artifacts[key] = str(source.parent / value)
        artifacts[field.split(".")[-1]] = path
        copy_path = pathlib.Path(tempfile.mkdtemp()) / "bundle.json"
        copy_path.write_text(json.dumps(bundle))
        request["source_ref"]["bundle_path"] = str(copy_path)
        request["source_ref"].pop("bundle_digest", None)

    @staticmethod
    def outputs(request):
        return [pathlib.Path(request["artifacts"]["coordinates"]).parent]

    @staticmethod
    def call(request, text=None):
        text = json.dumps(request) if text is None else text
        run = agent_error(quor_py.build_agent_run(text))
        validate = agent_error(quor_py.build_agent_validate(text))
        assert run == validate, (run, validate)
        return run


class CgAgent:
    later_output = "output.cg_pdb"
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
    later_output = "output.json"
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
    later_output = "outputs.manifest"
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


def membrane_request(tmp):
    """The module's example request, writing into tmp/out."""
    request = quor_py.cg_build_example()
    out = tmp / "out"
    request["outputs"] = {"coordinates": str(out / "m.gro"), "topology": str(out / "t.top"), "manifest": str(out / "m.json")}
    return request


def pdb_at_infinity(path):
    """PDB_small with its first atom's x spelled 1e309 (beyond the float range), written to `path`."""
    lines = pathlib.Path(PDB_small).read_text().splitlines(keepends=True)
    first = next(i for i, line in enumerate(lines) if line.startswith("ATOM"))
    lines[first] = lines[first][:30] + "   1e309" + lines[first][38:]
    path.write_text("".join(lines))
    return path


def membrane_protein_at_infinity(request, tmp):
    pdb_at_infinity(tmp / "inf.pdb")
    request["proteins"] = [{"name": "prot", "coordinates": str(tmp / "inf.pdb"), "net_charge_e": 0}]


def membrane_solute_at_infinity(request, tmp):
    membrane_protein_at_infinity(request, tmp)
    request["solutes"] = [dict(request.pop("proteins")[0], name="lig")]


def membrane_leaflet(request, index=0):
    return request["membranes"][0]["leaflets"][index]


# Numbers and files a membrane request may not carry: (case, change(request, tmp) returning the
# request text or None for json.dumps, the error path, texts the message holds, whether validation,
# which reads no coordinate file, refuses it as well).
MEMBRANE_BAD_VALUES = [
    ("lipid push 1e309", lambda r, t: json.dumps(r).replace('"max_steps": 100', '"max_steps": 100, "lipid_push_multiplier": 1e309'),
     "system.placement.lipid_push_multiplier", ["must be finite and between 0 and 10"], True),
    ("edge push 1e30, pbc z", lambda r, t: r["system"].update(pbc="z", placement={"edge_push_multiplier": 1e30}),
     "system.placement.edge_push_multiplier", ["must be finite and between 0 and 10"], True),
    ("salt 1e18", lambda r, t: r["environment"]["ions"].update(salt_molarity_mol_l=1e18),
     "environment.ions.salt_molarity_mol_l", ["would hold a number of solvent molecules and salt ions that overflows a 64-bit count",
                                              "nm^3 outside the membranes of its 2016 nm^3 (120 x 120 x 140 A)", "more than the"], True),
    ("salt 1e6", lambda r, t: r["environment"]["ions"].update(salt_molarity_mol_l=1e6),
     "environment.ions.salt_molarity_mol_l", ["would hold 1724666443 solvent molecules and salt ions in",
                                              "outside the membranes of its 2016 nm^3"], True),
    ("grid spacing 1e-6", lambda r, t: r["environment"]["solvent"].update(grid_spacing_angstrom=1e-6),
     "environment.solvent.grid_spacing_angstrom", ["must be finite and between 0.5 and 100000"], True),
    ("lipid charge 1e30, two anions", lambda r, t: (membrane_leaflet(r)["composition"][0].update(charge_e=1e30),
                                                     r["environment"]["ions"].update(anions=[{"name": "Cl-"}, {"name": "BR"}])),
     "membranes[0].leaflets[0].composition[0].charge_e", ["must be finite and between -1000 and 1000"], True),
    ("max_steps 1e12, tolerance 1e-30", lambda r, t: r["system"]["placement"].update(max_steps=10**12, push_tolerance_angstrom=1e-30),
     "system.placement.max_steps", ["must be at most 10000"], True),
    ("patch of 1e5 A", lambda r, t: membrane_leaflet(r, 1).update(regions=[
        {"role": "patch", "geometry": {"shape": "rectangle", "center_angstrom": [0, 0], "size_angstrom": [1e5, 1e5]}}]),
     "membranes[0].leaflets[1].regions[0].size_angstrom", ["must be finite and between 0 and 480"], True),
    ("apl 1e30", lambda r, t: membrane_leaflet(r, 1).update(apl_angstrom2=1e30, composition=[{"lipid": "POPC", "fraction": 1}]),
     "membranes[0].leaflets[1].apl_angstrom2", ["must be finite and between 10 and 1000"], True),
    ("two zones over one region", lambda r, t: r["environment"]["solvent"].update(zones=[{"name": "a"}, {"name": "b"}]),
     "environment.solvent.zones[1]", ["overlaps environment.solvent.zones[0]"], True),
    ("solvent zone 716 A wide", lambda r, t: r["environment"]["solvent"].update(zones=[{"box_size_angstrom": [716, 120, 140]}]),
     "environment.solvent.zones[0]", ["leaves the system box", "spans 716 A in x, more than the 120 A of one period"], True),
    ("hole centre 1e309", lambda r, t: (membrane_leaflet(r).update(regions=[{"role": "hole", "geometry": {
        "shape": "circle", "center_angstrom": [12345.5, 0], "radius_angstrom": 5}}]), json.dumps(r).replace("12345.5", "1e309"))[1],
     "membranes[0].leaflets[0].regions[0].center_angstrom", ["values must be finite"], True),
    ("custom solvent species", lambda r, t: r["environment"]["solvent"].update(species=[{"name": "MYSOLV"}]),
     "environment.solvent.species[0].name", ["MYSOLV is not in the solvent library"], True),
    ("topology = coordinates", lambda r, t: r["outputs"].update(topology=r["outputs"]["coordinates"]),
     "outputs.topology", ["names the same file as output `outputs.coordinates`"], True),
    ("manifest = ./coordinates", lambda r, t: r["outputs"].update(manifest=str(t / "out" / "." / "m.gro")),
     "outputs.manifest", ["names the same file as output `outputs.coordinates`"], True),
    ("topology = coordinates, overwrite false", lambda r, t: r["outputs"].update(topology=str(t / "out" / ".." / "out" / "m.gro"),
                                                                                  overwrite=False),
     "outputs.topology", ["names the same file as output `outputs.coordinates`"], True),
    ("protein PDB with x = 1e309", membrane_protein_at_infinity, "proteins[0].coordinates", ["inf.pdb"], False),
    ("solute PDB with x = 1e309", membrane_solute_at_infinity, "solutes[0].coordinates", ["inf.pdb"], False),
]


@pytest.mark.parametrize("case, change, path, texts, at_validation", MEMBRANE_BAD_VALUES, ids=[c[0] for c in MEMBRANE_BAD_VALUES])
def test_membrane_bad_values_are_refused_with_their_field(tmp_path, case, change, path, texts, at_validation):
    """Each is refused before any output exists (no NaN written, no crash, no grinding: the
    refusal comes before the work), under the field it is about."""
    request = membrane_request(tmp_path)
    text = change(request, tmp_path)
    text = text if isinstance(text, str) else json.dumps(request)
    code, doc = quor_py.cg_build_run(text)
    assert code == 2, doc
    error = doc["error"]
    # A coordinate file may be refused by its reader (naming the file and line) or by the build.
    assert error["path"] == path or (not at_validation and error["path"] == path.rsplit(".", 1)[0]), error
    for expected in texts:
        assert expected in error["message"], error
    assert not (tmp_path / "out").exists()
    code, report = quor_py.cg_build_validate(text)
    if at_validation:
        assert code == 2 and report["errors"][0] == error
    else:
        assert code == 0, report


def test_coarse_grained_inputs_refused_before_the_work(tmp_path):
    """CG agent: a SMILES beyond its budget or that does not parse, and a source structure beyond
    its budget, are refused by validation and the run alike, naming the field, before anything is
    parsed, read or written."""
    big = tmp_path / "big.pdb"
    with open(big, "wb") as f:
        f.truncate(400 << 20)  # sparse: the refusal must come from its size, not from reading it
    cases = [
        ({"smiles": "C" * 12000}, "smiles: the SMILES holds 12000 characters, more than the budget of 500"),
        ({"repeat_smiles": "C" * 501}, "repeat_smiles: the SMILES holds 501 characters, more than the budget of 500"),
        ({"smiles": "C1CC"}, "smiles: SMILES parse error: unclosed ring"),
        ({"smiles": "CCO", "repeat_smiles": "CC("}, "repeat_smiles: SMILES parse error: "),
        ({"source": {"kind": "structure", "coordinates": str(big)}},
         f"source.coordinates: {big} holds 419430400 bytes, more than 409600000 bytes, the most a source structure "
         "within the budget of 400000 atoms needs"),
    ]
    out = tmp_path / "out"
    for fields, message in cases:
        request = json.dumps({"name": "x", "output": {"out_dir": str(out)}, **fields})
        run = agent_error(quor_py.cg_agent_run(request))
        validate = agent_error(quor_py.cg_agent_validate(request))
        assert run == validate and message in run, (fields, run, validate)
        assert not out.exists()


def test_coarse_grained_sources_that_hold_nothing_usable(tmp_path):
    """An empty build manifest is named as such (not as missing coordinates); a source with a
    non-finite coordinate is refused naming its file, by validation too; a chain whose explicit
    exclusions pass their budget is refused before the first file is written."""
    empty = tmp_path / "build.json"
    empty.write_text("")
    out = tmp_path / "out"
    request = {"name": "x", "source": {"kind": "polymer_build_manifest", "path": str(empty)}, "output": {"out_dir": str(out)}}
    assert f"(source.path: {empty} is empty, not a JSON manifest)" in agent_error(quor_py.cg_agent_run(json.dumps(request)))
    assert agent_error(quor_py.cg_agent_validate(json.dumps(request))) == f"{empty}: source.path exists but is not readable JSON"

    broken = pdb_at_infinity(tmp_path / "broken.pdb")
    request = json.dumps({"name": "x", "source": {"kind": "structure", "coordinates": str(broken)}, "output": {"out_dir": str(out)}})
    code, report = quor_py.cg_agent_validate(request)
    assert code == 2 and any(str(broken) in e["message"] for e in report["errors"]), report
    assert str(broken) in agent_error(quor_py.cg_agent_run(request))

    # 12,700 carbons in one helical chain (1.5 Å steps, turns 4.2 Å apart): 3,175 beads of one
    # molecule, 5,038,725 pairs.
    chain = tmp_path / "chain.pdb"
    xyz = [(10 * math.cos(0.15 * i), 10 * math.sin(0.15 * i), 0.1 * i) for i in range(12700)]
    chain.write_text("".join(f"HETATM{i + 1:5d}  C   UNL A   1    {x:8.3f}{y:8.3f}{z:8.3f}  1.00  0.00           C\n"
                             for i, (x, y, z) in enumerate(xyz)) + "END\n")
    request = json.dumps({"name": "x", "source": {"kind": "structure", "coordinates": str(chain)}, "output": {"out_dir": str(out)}})
    message = agent_error(quor_py.cg_agent_run(request))
    assert "output.exclusions.mode=explicit_all_intra would write 5038725 exclusion rows, more than the budget of 5000000" in message
    assert not out.exists()


def test_backmap_plans_that_cannot_serve_the_frames(tmp_path):
    """An empty plan file, a plan without templates, and frames whose bead count is not the plan's are
    refused at validation, with the run's own message, and nothing is written."""
    base = Backmap.make(tmp_path)
    plan = json.loads(pathlib.Path(base["plan_path"]).read_text())["plan"]
    beads = 1 + max(site["target_bead_index"] for t in plan["templates"] for site in t["bead_sites"])
    empty = tmp_path / "empty_plan.json"
    empty.write_text("")
    no_templates = tmp_path / "no_templates.json"
    no_templates.write_text(json.dumps({"schema_version": "vorn-cg.backmap-plan.v1", "plan": {"templates": [], "fudge_factor": 1.0}}))
    cases = [
        ({"plan_path": str(empty)}, f"{empty}: invalid backmap artifact"),
        ({"plan_path": str(no_templates)}, f"plan_path: {no_templates}: the backmap plan has no residue templates"),
        ({"frames": [[[0.0, 0.0, 0.0]] * 10**6]}, f"frames[0] has 1000000 beads but backmap plan requires {beads}"),
        ({"frames": [[[0.0, 0.0, 0.0]] * beads, [[0.0, 0.0, 0.0]] * 6]}, f"frames[1] has 6 beads but backmap plan requires {beads}"),
    ]
    before = digest_tree(tmp_path)
    for fields, message in cases:
        request = json.dumps({**base, **fields})
        run = agent_error(quor_py.cg_backmap_run(request))
        validate = agent_error(quor_py.cg_backmap_validate(request))
        assert run == validate and message in run, (message, run, validate)
        assert digest_tree(tmp_path) == before and not (tmp_path / "out").exists()


def raised(call, *args):
    try:
        call(*args)
    except RuntimeError as e:
        return str(e)
    return None


class Packer:
    overwrites = [("output.path", "structures.0.path"), ("restart_to", "structures.0.path")]
    inputs = ["structures.0.path", "restart_from"]

    @staticmethod
    def make(tmp):
        shutil.copy(PDB_small, tmp / "protein.pdb")
        return {"box": {"size": [60.0, 60.0, 60.0]}, "structures": [{"path": str(tmp / "protein.pdb"), "count": 1}],
                "output": {"path": str(tmp / "out" / "packed.pdb"), "format": "pdb"}, "writeout": 1.0}

    @staticmethod
    def input_path(request, field):
        return request["structures"][0]["path"]

    set_input = staticmethod(set_at)

    @staticmethod
    def outputs(request):
        return [pathlib.Path(request["output"]["path"]).parent]

    @staticmethod
    def call(request):
        return raised(quor_py.pack_from_json, json.dumps(request))


@pytest.mark.parametrize("tool", [PackAgent, Builder, CgAgent, Backmap, Membrane, Packer], ids=lambda t: t.__name__)
def test_bad_paths_are_refused_before_anything_is_written(tmp_path, tool):
    check_tool(tmp_path, tool)


@pytest.mark.parametrize("tool", [PackAgent, Builder, CgAgent, Backmap, Membrane], ids=lambda t: t.__name__)
def test_an_output_that_cannot_be_written_is_refused_before_the_first_write(tmp_path, tool):
    """A later output below a regular file: refused with its path before any output is written."""
    base = tool.make(tmp_path)
    blocker = tmp_path / "blocker"
    blocker.write_text("")
    request = copy.deepcopy(base)
    getattr(tool, "set_output", set_at)(request, tool.later_output, str(blocker / "later.json"))
    before = digest_tree(tmp_path)
    error = tool.call(request)
    assert error is not None and f"{blocker} is not a directory" in error, error
    assert digest_tree(tmp_path) == before
    for out in tool.outputs(base):
        assert not pathlib.Path(out).exists(), out


def test_packmol_style_input_files_and_counts(tmp_path):
    """The input file itself is read only as a regular file; its output may not name a structure;
    a count whose atoms lie beyond the packing budget is refused before anything is placed."""
    shutil.copy(PDB_small, tmp_path / "protein.pdb")

    def inp(name, output, number):
        path = tmp_path / name
        path.write_text(f"tolerance 2.0\noutput {output}\nstructure {tmp_path / 'protein.pdb'}\n"
                        f"  number {number}\n  inside box 0. 0. 0. 60. 60. 60.\nend structure\n")
        return str(path)

    fifo = FifoWatch(tmp_path / "pipe")
    try:
        cases = [
            ("/dev/zero", "pack inp read error: /dev/zero is not a regular file"),
            (str(fifo.path), f"pack inp read error: {fifo.path} is not a regular file"),
            (inp("same.inp", tmp_path / "protein.pdb", 1),
             f"invalid config: output `output` names the same file as input `structures[0].path` ({tmp_path / 'protein.pdb'})"),
            (inp("link.inp", spellings(tmp_path, tmp_path / "protein.pdb")[2][1], 1), "names the same file as input"),
            (inp("many.inp", tmp_path / "out.pdb", 10**9),
             "invalid config: structures[0].number: the request implies 1000000000 molecules, more than the budget of 20000000"),
            (inp("atoms.inp", tmp_path / "out.pdb", 10**7),
             "invalid config: structures[0].number: the request implies 33410000000 atoms, more than the budget of 20000000"),
        ]
        before = digest_tree(tmp_path)
        for path, message in cases:
            error = raised(quor_py.pack_from_inp, path)
            assert error is not None and message in error, (path, error)
            assert not fifo.opened
        assert digest_tree(tmp_path) == before and not (tmp_path / "out.pdb").exists()
    finally:
        fifo.close()


def test_qm_cli_inputs_and_outputs(tmp_path, capfd):
    """qm_cli: `convert-manifest` and `project-charges` may not write over their manifest; request
    files that are devices or FIFOs are refused without being opened."""
    manifest = tmp_path / "charges.json"
    manifest.write_text(json.dumps({"schema_version": "vorn-build.charge-manifest.v1", "net_charge_e": 0.0}))
    fifo = FifoWatch(tmp_path / "pipe")
    try:
        cases = []
        for kind, spelled in spellings(tmp_path, manifest):
            message = f"output `--out` names the same file as input `charge_manifest` ({spelled}); an output may not overwrite an input"
            cases.append((["convert-manifest", str(manifest), "--out", spelled], message))
            cases.append((["project-charges", str(manifest), "--repeat-count", "3", "--out", spelled], message))
        for special in ("/dev/zero", str(fifo.path)):
            for command in ("run", "validate"):
                cases.append(([command, special], f"cannot read request '{special}': {special} is not a regular file"))
        before = digest_tree(tmp_path)
        for args, message in cases:
            assert raised(quor_py.qm_cli, ["vorn-qm", *args]) == message, args
            assert not fifo.opened and digest_tree(tmp_path) == before, args
    finally:
        fifo.close()
    capfd.readouterr()


def test_simulation_status_reads_only_regular_logs(tmp_path):
    """A FIFO or a link to a device among a run's logs is listed, never read."""
    run = tmp_path / "run"
    run.mkdir()
    (run / "em.log").write_text("Finished mdrun\n")
    (run / "zero.log").symlink_to("/dev/zero")
    fifo = FifoWatch(run / "md.log")
    try:
        code, status = quor_py.cg_simulate_status(str(run))
        assert not fifo.opened
    finally:
        fifo.close()
    assert code == 0 and status["completed_stages"] == ["em"] and status["failed_stages"] == []
    assert sorted(f["path"] for f in status["detected_files"]) == ["em.log", "md.log", "zero.log"]


def test_missing_inputs_are_named(tmp_path, capfd):
    """A missing input file is reported with its name (and, where the contract has one, its field),
    never as a bare system error, and never under an output-write code."""
    missing = str(tmp_path / "missing.json")
    bundle_request = quor_py.build_agent_example("sequence", missing)
    pack_request = PackAgent.make(tmp_path)
    pack_request["solute"]["charge_manifest"] = missing
    cases = [
        (lambda: quor_py.build_agent_run(json.dumps(bundle_request)), f"bundle read error: {missing}: No such file or directory"),
        (lambda: quor_py.pack_agent_run(json.dumps(pack_request), False), f"/solute/charge_manifest: {missing}: No such file"),
        (lambda: quor_py.cg_agent_run(json.dumps({"name": "x", "source": {"kind": "source_manifest", "path": missing}})),
         f"(source.path: {missing}: No such file or directory)"),
        (lambda: quor_py.cg_backmap_run(json.dumps({"schema_version": "vorn-cg.backmap.v1", "plan_path": missing,
                                                    "frames": [[[0.0, 0.0, 0.0]]]})), f"{missing}: No such file"),
        (lambda: quor_py.qm_cli(["vorn-qm", "convert-manifest", missing]), None),
    ]
    for call, message in cases:
        answer = call()
        if message is None:
            continue
        code, doc = answer
        assert code != 0 and "E_OUTPUT_WRITE" not in json.dumps(doc), doc
        assert message in (agent_error(answer) or ""), (agent_error(answer), message)
    out = capfd.readouterr().out
    assert f"{missing}: No such file or directory" in out


def finished_within(seconds, call):
    """Runs `call` on a thread; a call still running after `seconds` (a generous guard against a
    hang, not a measure of speed) fails the test."""
    result = {}
    thread = threading.Thread(target=lambda: result.update(value=call()), daemon=True)
    thread.start()
    thread.join(seconds)
    assert not thread.is_alive(), f"still running after {seconds} s"
    return result["value"]


def pdb_of_waters(path, count):
    """`count` waters on a 3.1 A lattice, one structure file."""
    side = int(round(count ** (1 / 3))) + 1
    lines = []
    for i in range(count):
        x, y, z = (3.1 * (i % side), 3.1 * (i // side % side), 3.1 * (i // side // side))
        for j, (name, dx, dy) in enumerate((("O", 0.0, 0.0), ("H1", 0.757, 0.586), ("H2", -0.757, 0.586))):
            lines.append(f"ATOM  {(3 * i + j) % 100000:5d} {name:<4s} HOH W{i % 10000:4d}    "
                         f"{x + dx:8.3f}{y + dy:8.3f}{z:8.3f}  1.00  0.00           {name[0]}\n")
    path.write_text("".join(lines) + "END\n")
    return str(path)


def test_pack_agent_outputs_are_distinct_files(tmp_path, monkeypatch):
    """An output naming another output, in any spelling, is refused before anything is written."""
    monkeypatch.chdir(tmp_path)
    base = PackAgent.make(tmp_path)
    before = digest_tree(tmp_path)
    for spelled in ("./out/system.pdb", str(tmp_path / "out" / ".." / "out" / "system.pdb")):
        request = copy.deepcopy(base)
        request["outputs"]["manifest"] = spelled
        error = PackAgent.call(request)
        assert error is not None and error.startswith("/outputs/manifest: ") and "names the same file as output" in error, error
        assert digest_tree(tmp_path) == before and not (tmp_path / "out").exists()


def benzene_bulk_request(tmp, count, out):
    """A pack-agent request for `count` benzene (embedded by RDKit) in a 45 A bulk box, writing into `out`."""
    benzene = tmp / "benzene.pdb"
    rdkit = pytest.importorskip("rdkit.Chem.AllChem")
    mol = rdkit.AddHs(rdkit.MolFromSmiles("c1ccccc1"))
    rdkit.EmbedMolecule(mol, randomSeed=7)
    rdkit.MolToPDBFile(mol, str(benzene))
    return {"schema_version": "vorn-pack.agent.v1",
            "components": [{"name": "benzene", "count": count, "source": {"kind": "artifact", "artifact": {"path": str(benzene)}}}],
            "environment": {"box": {"mode": "fixed_size", "size_angstrom": 45.0}, "solvent": {"mode": "none"},
                            "morphology": {"mode": "amorphous_bulk"}},
            "outputs": {"coordinates": str(out / "bulk.pdb"), "manifest": str(out / "bulk.json")}}


def test_impossible_packings_are_refused_before_any_placement(tmp_path):
    """Molecules that cannot fit the room they are given are refused at once, naming the count, the
    box and the figures, and nothing is written."""
    water = str(pathlib.Path(__file__).resolve().parents[1] / "data" / "pack" / "water.pdb")
    # 1e5 waters in a 14 A box, through the JSON configuration.
    cfg = {"box": {"size": [14.0] * 3}, "pbc": True, "structures": [{"path": water, "count": 100_000}],
           "output": {"path": str(tmp_path / "out" / "w.pdb"), "format": "pdb"}}
    error = finished_within(120, lambda: raised(quor_py.pack_from_json, json.dumps(cfg)))
    assert error.startswith("invalid config: 100000 molecules need at least "), error
    assert f"100000 copies of structures[0] ({water})" in error and "periodic box of 14 x 14 x 14 A holds (2744 A^3)" in error
    # One structure far larger than its 14 A region, through a packmol-style input.
    big = pdb_of_waters(tmp_path / "big.pdb", 200_000)
    inp = tmp_path / "big.inp"
    inp.write_text(f"tolerance 2.0\noutput {tmp_path / 'out' / 'big_packed.pdb'}\nstructure {big}\n"
                   "  number 1\n  inside box 0. 0. 0. 14. 14. 14.\nend structure\n")
    error = finished_within(120, lambda: raised(quor_py.pack_from_inp, str(inp)))
    assert error.startswith("invalid config: 1 molecules need at least "), error
    assert "box of 14 x 14 x 14 A holds" in error
    # 1e6 small molecules in a 45 A box, through the pack agent (validation and run alike).
    shutil.copy(PDB_small, tmp_path / "solute.pdb")
    request = benzene_bulk_request(tmp_path, 1_000_000, tmp_path / "out")
    error = finished_within(120, lambda: PackAgent.call(request))
    assert error.startswith("/components/0/count: invalid config: 1000000 molecules need at least "), error
    assert "1000000 copies of component 'benzene'" in error and "periodic box of 45 x 45 x 45 A holds (9.112e+04 A^3)" in error
    assert not (tmp_path / "out").exists()


def test_packings_beyond_what_packmol_solves_are_refused_by_their_region(tmp_path):
    """Packings Packmol gives up on (300 waters in a 14 A box; 1,000 waters held in a 14 A region of
    a 31 A box; 3,000 benzene in a 45 A box) are refused before anything is placed, naming the
    structure, its count, its region and the figures; a packing Packmol solves runs."""
    water = str(pathlib.Path(__file__).resolve().parents[1] / "data" / "pack" / "water.pdb")
    out = tmp_path / "out"

    def inp(count, region, edge=31):
        # The region inside a periodic box of `edge` A.
        path = tmp_path / f"w{count}.inp"
        path.write_text(f"tolerance 2.0\noutput {out / 'w.pdb'}\npbc {edge:g} {edge:g} {edge:g}\nstructure {water}\n"
                        f"  number {count}\n  inside box 0. 0. 0. {region}. {region}. {region}.\nend structure\n")
        return str(path)

    def config(count, edge, region=None):
        if region is None:
            return json.dumps({"box": {"size": [edge] * 3}, "structures": [{"path": water, "count": count}],
                               "output": {"path": str(out / "w.pdb"), "format": "pdb"}})
        return json.dumps(quor_py.pack_config_from_inp(inp(count, region, edge)))

    cases = [
        (lambda: raised(quor_py.pack_from_json, config(300, 14.0)), "box of 14 x 14 x 14 A holds"),
        (lambda: raised(quor_py.pack_from_json, config(1000, 31.0, 14)), "the region inside box 0 0 0 14 14 14 of structures[0] holds"),
        (lambda: raised(quor_py.pack_from_inp, inp(1000, 14)), "the region inside box 0 0 0 14 14 14 of structures[0] holds"),
    ]
    for call, where in cases:
        error = finished_within(120, call)
        assert error is not None and error.startswith("invalid config: ") and " molecules need at least " in error, error
        assert f"copies of structures[0] ({water}) at 14.1" in error and where in error, error
    request = benzene_bulk_request(tmp_path, 3000, out)
    for call in (quor_py.pack_agent_validate, lambda t: quor_py.pack_agent_run(t, False)):
        fault = agent_fault(finished_within(120, lambda: call(json.dumps(request))))
        assert fault is not None and fault[0] == "/components/0/count", fault
        assert fault[1].startswith("invalid config: 3000 molecules need at least ") and "periodic box of 45 x 45 x 45 A" in fault[1], fault
    assert not out.exists()
    # Within Packmol's reach: 100 waters in the 14 A region of the 31 A box pack.
    packed = quor_py.pack_from_json(config(100, 31.0, 14))
    assert len(packed["coords"]) == 300 and max(max(xyz) for xyz in packed["coords"]) <= 14.01
    # A closed system sized by a cylinder alone (Packmol solves it at once): the cylinder sizes the
    # box, and the waters stand inside it.
    cylinder = tmp_path / "cyl.inp"
    cylinder.write_text(f"tolerance 2.0\noutput {out / 'c.pdb'}\nstructure {water}\n  number 20\n"
                        "  inside cylinder 5. 10. 10. 1. 0. 0. 6. 30.\nend structure\n")
    coords = np.asarray(quor_py.pack_from_inp(str(cylinder))["coords"])
    assert coords.shape == (60, 3) and np.hypot(coords[:, 1] - 10, coords[:, 2] - 10).max() <= 6.01
    assert 4.99 <= coords[:, 0].min() and coords[:, 0].max() <= 35.01


def test_pack_agent_budgets_and_sources_name_what_to_change(tmp_path):
    """A polymer-build component whose copies exceed the atom limit is refused before a copy is
    made; a structure with a coordinate beyond double range is a fault of that file."""
    shutil.copy(PDB_small, tmp_path / "chain.pdb")
    folder = tmp_path / "build"
    folder.mkdir()
    manifest = folder / "build.manifest.json"
    manifest.write_text(json.dumps({"schema_version": "vorn-build.manifest.v1", "artifacts": {"coordinates": "../chain.pdb"},
                                    "summary": {"build_mode": "linear_homopolymer"}}))
    request = PackAgent.make(tmp_path)
    del request["solute"]
    request["components"] = [{"name": "chain", "count": 1_000_000, "source": {"kind": "polymer_build",
                                                                              "polymer_build": {"build_manifest": str(manifest)}}}]
    request["environment"]["morphology"] = {"mode": "amorphous_bulk"}
    request["environment"]["box"] = {"mode": "fixed_size", "size_angstrom": 60.0}
    error = finished_within(120, lambda: PackAgent.call(request))
    assert error == ("/components/0/count: invalid config: component 'chain': 1000000 copies of 3341 atoms make 3341000000 "
                     "atoms, more than the limit of 20000000 atoms in one packing"), error
    # Within the atom limit, 100,000 copies of a small chain are measured once and refused for room
    # before a copy becomes a structure entry.
    (tmp_path / "small_chain.pdb").write_text("".join(
        f"HETATM{i + 1:5d}  C{i + 1:<2d} UNK A   1    {1.5 * i:8.3f}   0.000   0.000  1.00  0.00           C\n" for i in range(8)) + "END\n")
    manifest.write_text(json.dumps({"schema_version": "vorn-build.manifest.v1", "artifacts": {"coordinates": "../small_chain.pdb"},
                                    "summary": {"build_mode": "linear_homopolymer"}}))
    request["components"][0]["count"] = 100_000
    error = finished_within(120, lambda: PackAgent.call(request))
    assert error.startswith("/components/0/count: invalid config: 100000 molecules need at least "), error
    assert "periodic box of 60 x 60 x 60 A holds" in error, error

    pdb_at_infinity(tmp_path / "huge.pdb")
    request = PackAgent.make(tmp_path)
    request["solute"]["path"] = str(tmp_path / "huge.pdb")
    error = PackAgent.call(request)
    assert error.startswith(f"/solute/path: parse error: structure file '{tmp_path / 'huge.pdb'}': "), error
    assert "finite" in error, error


@pytest.mark.parametrize("field, spelling", [
    ("artifacts.topology", lambda name: "./out/" + name["coordinates"]),
    ("artifacts.build_manifest", lambda name: "out/../out/./" + name["charge_manifest"]),
    ("artifacts.inpcrd", lambda name: "out//" + name["topology_graph"]),
])
def test_builder_outputs_naming_one_file_are_refused(tmp_path, monkeypatch, field, spelling):
    """Two outputs of one build request that name one file, however spelled, are refused by
    validation and by the run before anything is written."""
    monkeypatch.chdir(tmp_path)
    request = Builder.make(tmp_path)
    name = {key: pathlib.Path(value).name for key, value in request["artifacts"].items() if value}
    request["artifacts"] = {key: (f"out/{name[key]}" if value else None) for key, value in request["artifacts"].items()}
    set_at(request, field, spelling(name))
    before = digest_tree(tmp_path)
    error = Builder.call(request)
    assert error is not None and "names the same file as output" in error and field.split(".")[-1] in error, error
    assert digest_tree(tmp_path) == before and not (tmp_path / "out").exists()


def test_builder_relaxation_steps_are_budgeted_at_validation(tmp_path):
    """relax.steps of 10**12 is refused at its pointer by shallow and deep validation and by the run,
    before any chain is built."""
    request = Builder.make(tmp_path)
    request["realization"]["relax"] = {"mode": "graph_spring", "steps": 10**12, "step_scale": 0.25, "clash_scale": 0.9}
    for depth in ("shallow", "deep"):
        request["validation"] = {"depth": depth, "cache_mode": "off"}
        code, result = quor_py.build_agent_validate(json.dumps(request))
        assert code == 2 and [(e["code"], e["path"]) for e in result["errors"]] == \
            [("E_INVALID_TARGET", "/realization/relax/steps")], result["errors"]
        assert "relax.steps 1000000000000 exceeds the budget of 100000 steps" == result["errors"][0]["message"]
    assert Builder.call(request) == "/realization/relax/steps: relax.steps 1000000000000 exceeds the budget of 100000 steps"
    assert not (tmp_path / "out").exists()


def numeric_leaves(doc, path=()):
    """The paths of the numbers in a document (booleans are not numbers here)."""
    if isinstance(doc, dict):
        for key, value in doc.items():
            yield from numeric_leaves(value, path + (key,))
    elif isinstance(doc, list):
        for index, value in enumerate(doc):
            yield from numeric_leaves(value, path + (index,))
    elif isinstance(doc, (int, float)) and not isinstance(doc, bool):
        yield path


def spelled(path, pointer):
    if pointer:
        return "".join(f"/{step}" for step in path)
    out = ""
    for step in path:
        out += f"[{step}]" if isinstance(step, int) else (f".{step}" if out else step)
    return out


def with_text_at(doc, path, text):
    """The document's JSON text with the value at `path` spelled as `text`."""
    marked = copy.deepcopy(doc)
    target = marked
    for step in path[:-1]:
        target = target[step]
    target[path[-1]] = "@@marker@@"
    return json.dumps(marked).replace('"@@marker@@"', text)


def agent_fault(answer):
    """The first error of a refused contract answer as (path, message); None when it passed."""
    code, envelope = answer
    if code == 0:
        return None
    error = envelope["errors"][0] if "errors" in envelope else envelope["error"]
    return error.get("path"), error["message"]


def simulate_call(text):
    return agent_fault(quor_py.cg_simulate_plan(text))


def qm_validate(tmp, capfd):
    def call(text):
        path = tmp / "qm_request.json"
        path.write_text(text)
        capfd.readouterr()
        status = quor_py.qm_cli(["vorn-qm", "validate", str(path)])
        out = capfd.readouterr().out
        if status == 0:
            return None
        error = json.loads(out)["errors"][0]
        return error["path"], error["message"]
    return call


def qm_request(tmp):
    (tmp / "water.xyz").write_text("3\nwater\nO 0 0 0\nH 0.96 0 0\nH -0.24 0.93 0\n")
    return {"engine": {"name": "orca"}, "molecule": {"source": {"kind": "file", "path": str(tmp / "water.xyz")}, "charge": 0,
                                                    "multiplicity": 1},
            "task": {"kind": "single_point", "method": "gfn2", "convergence": {"energy_tol": 1e-6, "max_iterations": 50}}}


def cg_request_with_numbers(tmp):
    request = CgAgent.make(tmp)
    request["output"]["exclusions"] = {"n_hops": 3}
    return request


def test_json_number_and_type_errors_name_their_field(tmp_path, capfd):
    """Every number of every contract's example request, spelled 1e309 (beyond the float range) or
    given as text, is refused with the reader's own message and the line and column of the fault.
    Where the contract's error record has a path, the field stands there, in the contract's form,
    and not in the message; the packer's configuration and the QM request, whose records name the
    field in the message, lead the message with it."""
    def packer(text):
        message = raised(quor_py.pack_config_normalize_json, text)
        return None if message is None else (None, message)

    def agent(run):
        return lambda t: agent_fault(run(t))

    # name, document, call, path form ("pointer", "dotted" or None: no path in the record), message led by the path
    contracts = [
        ("pack agent", PackAgent.make(tmp_path), agent(quor_py.pack_agent_validate), "pointer", False),
        ("builder", Builder.make(tmp_path), agent(quor_py.build_agent_validate), "pointer", False),
        ("cg agent", cg_request_with_numbers(tmp_path), agent(quor_py.cg_agent_validate), None, False),
        ("backmap", Backmap.make(tmp_path), agent(quor_py.cg_backmap_validate), None, False),
        # The membrane builder reads a float beyond the range as an infinity and leaves finiteness to
        # its validation rules (its own tests); here only its type errors are checked.
        ("membrane", Membrane.make(tmp_path), agent(quor_py.cg_build_validate), "dotted", False),
        ("simulate", quor_py.cg_simulate_example(), simulate_call, "dotted", False),
        ("packer", Packer.make(tmp_path), packer, None, True),
        ("qm", qm_request(tmp_path), qm_validate(tmp_path, capfd), "dotted", True),
    ]
    for name, doc, call, form, led in contracts:
        leaves = list(numeric_leaves(doc))
        assert leaves, name
        for path in leaves:
            field = spelled(path, form == "pointer")
            lead = f"{field}: " if led else ""
            for text, fault in (("1e309", "number out of range at line 1 column "), ('"text"', "invalid type: string \"text\"")):
                if name == "membrane" and text == "1e309":
                    continue
                error = call(with_text_at(doc, path, text))
                if text == '"text"' and (error is None or "invalid type" not in error[1]):
                    continue  # a value read as free text
                assert error is not None, (name, field, text)
                where, message = error
                assert (lead + fault) in message, (name, field, error)
                if not led:
                    assert f"{field}: " not in message, (name, field, error)
                if form is not None:
                    assert where == field, (name, field, error)


def test_qm_molecule_files_and_outputs_are_named(tmp_path, capfd):
    """Deep validation reads the molecule file only as a regular file (a missing file, a device or
    a FIFO is refused without being opened; shallow validation stays off the disk); an output
    that cannot be written names the file, and nothing is left beside it."""
    fifo = FifoWatch(tmp_path / "pipe")
    try:
        validate = qm_validate(tmp_path, capfd)
        request = qm_request(tmp_path)
        missing = str(tmp_path / "missing.xyz")
        cases = [
            (missing, "molecule.source.path: molecule source path does not exist"),
            ("/dev/zero", "molecule.source.path: /dev/zero is not a regular file"),
            (str(fifo.path), f"molecule.source.path: {fifo.path} is not a regular file"),
        ]
        for path, message in cases:
            request["molecule"]["source"]["path"] = path
            request["validation"] = {"depth": "deep"}
            assert ": ".join(validate(json.dumps(request)) or ()) == message, path
            request["validation"] = {"depth": "shallow"}
            assert validate(json.dumps(request)) is None, path
        assert not fifo.opened
    finally:
        fifo.close()

    manifest = tmp_path / "charges.json"
    manifest.write_text(json.dumps({"schema_version": "vorn-build.charge-manifest.v1", "net_charge_e": 0.0}))
    blocker = tmp_path / "blocker"
    blocker.write_text("")
    before = digest_tree(tmp_path)
    for out in (blocker / "converted.json", pathlib.Path("/proc/version")):
        error = raised(quor_py.qm_cli, ["vorn-qm", "convert-manifest", str(manifest), "--out", str(out)])
        assert error is not None and error.startswith(f"{out}: "), error
    assert digest_tree(tmp_path) == before
    capfd.readouterr()


def gro_far_away(tmp):
    """The first 30 atoms of MDAnalysisTests' GRO (written by GROMACS), the third one's x set to
    3e37 nm: finite in single precision, far beyond what a PDB or GRO line holds."""
    lines = pathlib.Path(GRO).read_text().splitlines(keepends=True)
    atoms = lines[2:32]
    atoms[2] = atoms[2][:20] + f"{'3e37':>8}" + atoms[2][28:]
    path = tmp / "far.gro"
    path.write_text(lines[0] + "   30\n" + "".join(atoms) + lines[-1])
    return path


def messages(*answers):
    """The error messages of (code, document) answers, each of which must be a refusal."""
    out = []
    for code, doc in answers:
        assert code != 0, doc
        errors = doc["errors"] if doc.get("errors") else [doc["error"]]
        out.append(errors[0]["message"])
    return out


def cg_agent_far(request, far):
    request["source"]["coordinates"] = str(far)
    text = json.dumps(request)
    return messages(quor_py.cg_agent_validate(text), quor_py.cg_agent_run(text))


def membrane_far(request, far, kind):
    if kind == "solutes":
        request["solutes"] = [{"name": "far", "coordinates": str(far), "count": 1}]
    else:
        request["proteins"][0]["coordinates"] = str(far)
    text = json.dumps(request)
    return messages(quor_py.cg_build_validate(text), quor_py.cg_build_run(text))


def pack_agent_far(request, far):
    request["solute"]["path"] = str(far)
    text = json.dumps(request)
    return messages(quor_py.pack_agent_validate(text), quor_py.pack_agent_run(text, False))


# (case, make(tmp), refuse(request, file) giving the messages of validation and the run, what the
# messages say of the coordinate)
FAR_AWAY = [
    ("cg agent", CgAgent.make, cg_agent_far, "x coordinate 3e+38 A, which the PDB columns cannot hold (-999.999 to 9999.999 A)"),
    ("membrane protein", Membrane.make, lambda r, f: membrane_far(r, f, "proteins"),
     "x coordinate 3e+37 nm, which the GRO columns cannot hold (-999.999 to 9999.999 nm)"),
    ("membrane solute", Membrane.make, lambda r, f: membrane_far(r, f, "solutes"),
     "x coordinate 3e+37 nm, which the GRO columns cannot hold"),
    ("pack agent", PackAgent.make, pack_agent_far, "x coordinate 3e+38 A, which a packing cannot hold (-10000 to 10000 A)"),
]


@pytest.mark.parametrize("make, refuse, says", [c[1:] for c in FAR_AWAY], ids=[c[0] for c in FAR_AWAY])
def test_coordinates_no_output_line_holds_are_refused_naming_file_and_line(tmp_path, make, refuse, says):
    """Validation and the run alike refuse them before any work, naming the file and the line."""
    far = gro_far_away(tmp_path)
    request = make(tmp_path)
    before = digest_tree(tmp_path)
    for text in refuse(request, far):
        assert str(far) in text and f"line 5: atom 3 (H2) has {says}" in text, text
    assert digest_tree(tmp_path) == before
    assert not (tmp_path / "out").exists()


def test_backmap_validation_reads_every_trajectory_bead(tmp_path):
    """A bead that is not a finite number in a later frame of a DCD (written by MDAnalysis): refused
    by validation, and by the run naming the file and frame with no folder left behind."""
    import MDAnalysis as mda

    request = Backmap.make(tmp_path)
    beads = mda.Universe(str(tmp_path / "cg" / "prot_cg.pdb")).atoms
    trajectory = tmp_path / "beads.dcd"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with mda.Writer(str(trajectory), len(beads)) as writer:
            for frame in range(3):
                positions = beads.positions.copy()
                positions[5, 1] = np.nan if frame == 2 else positions[5, 1]
                beads.positions = positions
                writer.write(beads)
    del request["frames"]
    request["trajectory_path"] = str(trajectory)
    request["output"] = {"out_dir": str(tmp_path / "out"), "formats": ["pdb", "xtc"]}
    expected = f"trajectory_path: {trajectory}: frame 2 bead 5 is not a finite number"
    assert Backmap.call(request) == f"None: {expected}"
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("shift, refused, written", [
    (50000.0, ["pdb"], ["gro"]),      # 5000 nm: a GRO line holds it
    (-2000.0, ["pdb"], ["gro"]),
    (-12000.0, ["pdb", "gro"], []),   # -1200 nm: neither does
], ids=["x 50000 A", "x -2000 A", "x -12000 A"])
def test_backmap_frames_beyond_the_columns_of_a_file_are_refused_with_nothing_written(tmp_path, shift, refused, written):
    """The beads of the CG run moved along x: a PDB or GRO output whose columns cannot hold an atom
    is refused with nothing written, naming the file and the atom; one whose columns hold it is
    written, and MDAnalysis reads the moved coordinates back."""
    import MDAnalysis as mda

    request = Backmap.make(tmp_path)
    beads = mda.Universe(str(tmp_path / "cg" / "prot_cg.pdb")).atoms.positions.astype(float)
    beads[:, 0] += shift
    request["frames"] = [beads.tolist()]
    request["include_coordinates"] = True
    out = tmp_path / "out"
    for fmt in refused:
        request["output"] = {"out_dir": str(out), "prefix": "far", "formats": ["json", fmt]}
        code, doc = quor_py.cg_backmap_run(json.dumps(request))
        assert code != 0, doc
        message = doc["error"]["message"]
        unit, holder = ("A", "PDB") if fmt == "pdb" else ("nm", "GRO")
        assert message.startswith(f"{out / ('far.' + fmt)}: atom ") and f" {unit}, which the {holder} columns cannot hold" in message, message
        assert not out.exists()
    for fmt in written:
        request["output"] = {"out_dir": str(out), "prefix": "far", "formats": [fmt]}
        code, doc = quor_py.cg_backmap_run(json.dumps(request))
        assert code == 0, doc
        read = mda.Universe(str(out / ("far." + fmt))).atoms.positions
        assert np.allclose(read, np.array(doc["coordinates"][0]), atol=0.01)


@pytest.mark.parametrize("tool", [Builder, PackAgent], ids=lambda t: t.__name__)
def test_text_after_a_request_is_refused_where_it_stands(tmp_path, tool):
    """A NUL byte, a word, a number or a second document after the request: validation and the run
    refuse the request alike, naming the place; white space after it is no fault."""
    text = json.dumps(tool.make(tmp_path))
    before = digest_tree(tmp_path)
    for tail in ["\x00", " xyz", " 5", "{}"]:
        column = len(text) + len(tail) - len(tail.lstrip()) + 1
        error = tool.call(json.loads(text), text=text + tail)
        assert error is not None and f"trailing characters at line 1 column {column}" in error, (tail, error)
    assert digest_tree(tmp_path) == before
    assert tool.call(json.loads(text), text=text + " \n") is None


def test_membrane_validation_counts_the_protein_atoms_as_the_run_does(tmp_path):
    """MDAnalysisTests' GRO (47,681 atoms, written by GROMACS) as the protein of a 40 x 40 x 80 A box:
    more atoms than the box holds; validation says so as the run does, with nothing written."""
    request = Membrane.make(tmp_path)
    request["system"]["box_size_angstrom"] = [40.0, 40.0, 80.0]
    request["proteins"][0]["coordinates"] = GRO
    before = digest_tree(tmp_path)
    error = Membrane.call(request)
    assert error is not None and f"proteins[0].coordinates: {GRO} holds 47681 atoms" in error, error
    assert digest_tree(tmp_path) == before and not (tmp_path / "out").exists()


def test_simulation_validation_refuses_the_work_dir_the_plan_refuses(tmp_path):
    request = quor_py.cg_simulate_example()
    (tmp_path / "plain").write_text("x")
    request["execution"]["work_dir"] = str(tmp_path / "plain")
    text = json.dumps(request)
    expected = f"execution.work_dir: {tmp_path / 'plain'} is not a directory"
    assert messages(quor_py.cg_simulate_validate(text), quor_py.cg_simulate_plan(text)) == [expected, expected]


def test_membrane_names_derived_from_outputs_are_checked_at_validation(tmp_path):
    """A backup name longer than a folder holds, and the mmCIF name a PDB output without an
    extension falls back to: refused by validation and the run before anything is written."""
    out = tmp_path / "out"
    out.mkdir()
    long_topology = out / ("t" * 248 + ".top")  # its backup name, ".top.bak1", passes 255 bytes
    long_topology.write_text("old\n")
    backup = membrane_request(tmp_path)
    backup["outputs"] = {"coordinates": str(out / "m.gro"), "topology": str(long_topology), "manifest": str(out / "m.json"),
                         "overwrite": True, "backup_existing": True}
    fallback = membrane_request(tmp_path)
    fallback["outputs"] = {"pdb": str(out / "m"), "topology": str(out / "m.cif"), "manifest": str(out / "m.json")}
    cases = [(backup, "outputs.topology", f"the backup name for {long_topology} is longer than a file name may be"),
             (fallback, "outputs.pdb", "output `outputs.pdb` names the same file as output `outputs.topology`")]
    before = digest_tree(tmp_path)
    for request, field, text in cases:
        text_of = json.dumps(request)
        validate, run = quor_py.cg_build_validate(text_of), quor_py.cg_build_run(text_of)
        assert validate[1]["errors"][0] == run[1]["error"], (validate, run)
        assert run[1]["error"]["path"] == field and text in run[1]["error"]["message"], run
        assert digest_tree(tmp_path) == before and sorted(out.iterdir()) == [long_topology]


def test_a_charge_manifest_is_read_whole(tmp_path):
    """A NUL byte ends the text for a JSON lexer: the builder's run and the pack agent both refuse
    the manifest, naming where the byte stands, instead of reading the part before it."""
    request = Builder.make(tmp_path)
    bundle = pathlib.Path(request["source_ref"]["bundle_path"])
    charges = bundle.parent / json.loads(bundle.read_text())["artifacts"]["source_charge_manifest"]
    text = charges.read_text()
    charges.write_bytes(text.encode() + b"\x00{\"net_charge_e\": 7}")
    position = f"NUL byte in the document at line {text.count(chr(10)) + 1} column 0"
    builder = agent_error(quor_py.build_agent_run(json.dumps(request)))
    pack_request = PackAgent.make(tmp_path)
    pack_request["solute"]["charge_manifest"] = str(charges)
    pack = PackAgent.call(pack_request)
    assert builder is not None and position in builder, builder
    assert pack is not None and position in pack and str(charges) in pack, pack


def test_the_normalised_packer_configuration_is_one_its_reader_takes(tmp_path):
    """A constraint bound beyond the float range was written back as null; it is refused as every
    other number of the configuration beyond that range is."""
    config = {"box": {"size": [20.0, 20.0, 20.0]}, "structures": [{"path": str(tmp_path / "w.pdb"), "count": 2, "constraints": [
        {"mode": "inside", "shape": "box", "min": [0, 0, 0], "max": [12345.5, 20, 20]}]}]}
    with pytest.raises(RuntimeError, match=r"structures\[0\]\.constraints\[0\]: invalid value: floating point `1e\+39`, expected f32"):
        quor_py.pack_config_normalize_json(json.dumps(config).replace("12345.5", "1e39"))
    normalised = quor_py.pack_config_normalize_json(json.dumps(config))
    assert quor_py.pack_config_normalize_json(json.dumps(normalised)) == normalised


@pytest.mark.parametrize("value", ["1e39", "-1e39", "3.5e38"])
def test_a_tolerance_beyond_the_float_range_is_refused_naming_it(tmp_path, value):
    """In a packmol-style input and in the JSON configuration alike: the run never takes a value the
    normalised configuration could not write back."""
    shutil.copy(PDB_small, tmp_path / "protein.pdb")
    inp = tmp_path / "t.inp"
    inp.write_text(f"tolerance {value}\noutput {tmp_path / 'out.pdb'}\nstructure {tmp_path / 'protein.pdb'}\n"
                   "  number 1\n  inside box 0. 0. 0. 60. 60. 60.\nend structure\n")
    assert raised(quor_py.pack_config_from_inp, str(inp)) == f"parse error: value must be finite: {value} (line 1, keyword tolerance)"
    config = json.dumps(dict(Packer.make(tmp_path), min_distance=12345.5)).replace("12345.5", value)
    error = raised(quor_py.pack_config_normalize_json, config)
    assert error is not None and "min_distance: invalid value: floating point" in error, error
    assert not (tmp_path / "out").exists() and not (tmp_path / "out.pdb").exists()


WATER = pathlib.Path(__file__).resolve().parents[1] / "data" / "pack" / "water.pdb"


def named_output(tool, field, name):
    """A call of `tool` whose output `field` is `name` in tmp/o: gives the refusal's text or None."""
    def call(tmp):
        path = str(tmp / "o" / name)
        if tool is CgAgent:
            request = CgAgent.make(tmp)
            request["output"][field.split(".")[-1]] = path
            if field == "output.mapped_trajectory":
                request["trajectory_source"] = {"path": str(tmp / "protein.pdb")}
            return CgAgent.call(request)
        if tool is Membrane:
            request = membrane_request(tmp)
            request["outputs"][field.split(".")[-1]] = path
            return Membrane.call(request)
        request = tool.make(tmp)
        set_at(request, field, path)
        return tool.call(request)
    return call


def pep_named(name):
    return lambda tmp: raised(lambda: quor_py.pep_build("ACDG", output=str(tmp / "o" / name)))


def pack_write_named(name):
    def call(tmp):
        packed = quor_py.pack_from_json(json.dumps({"box": {"size": [20.0, 20.0, 20.0]}, "structures": [{"path": str(WATER), "count": 2}]}))
        return raised(quor_py.pack_write_output, packed, "pdb", str(tmp / "o" / name), 1.0, False, 0.0, False, False)
    return call


# An output name whose extension is not exactly a format: every tool refuses it before any work,
# naming the field (the run would otherwise refuse it after the work, or write a file whose name
# says a format it does not spell). Where the field or the call fixes the format, only such a
# near miss is refused; any other extension may stand.
BAD_FORMAT_NAMES = [
    ("membrane coordinates", named_output(Membrane, "outputs.coordinates", "x.gro "), "outputs.coordinates", "gro "),
    ("membrane pdb", named_output(Membrane, "outputs.pdb", "x.pdb\t"), "outputs.pdb", "pdb\t"),
    ("pack agent", named_output(PackAgent, "outputs.coordinates", "x.pdb "), "/outputs/format", "pdb "),
    ("builder coordinates", named_output(Builder, "artifacts.coordinates", "x.pdb "), "/artifacts/coordinates", "pdb "),
    ("builder topology", named_output(Builder, "artifacts.topology", "x.prmtop "), "/artifacts/topology", "prmtop "),
    ("builder inpcrd", named_output(Builder, "artifacts.inpcrd", "x.rst7\t"), "/artifacts/inpcrd", "rst7\t"),
    ("cg agent pdb", named_output(CgAgent, "output.cg_pdb", "x.pdb "), "output.cg_pdb", "pdb "),
    ("cg agent trajectory", named_output(CgAgent, "output.mapped_trajectory", "x.xtc "), "output.mapped_trajectory", "xtc "),
    ("pep_build", pep_named("a.pdb "), "output", "pdb "),
    ("pack_write_output", pack_write_named("a.pdb "), "path", "pdb "),
]


@pytest.mark.parametrize("case, call, field, extension", BAD_FORMAT_NAMES, ids=[c[0] for c in BAD_FORMAT_NAMES])
def test_an_output_name_whose_extension_is_no_format_is_refused_naming_the_field(tmp_path, case, call, field, extension):
    before = digest_tree(tmp_path)
    error = call(tmp_path)
    assert error is not None and field in error and "unsupported output format" in error and extension in error, error
    assert not (tmp_path / "o").exists()
    assert not (tmp_path / "out").exists() or case.startswith("pack")


def test_a_backmap_source_beyond_the_pdb_columns_is_refused_at_validation(tmp_path):
    """The CG run moved by -2,000 A: the rebuilt PDB atoms lie beyond its columns. Validation says
    what the run says, naming the file and the atom; a GRO file holds them."""
    request = Backmap.make(tmp_path)
    beads = [[float(line[30:38]) - 2000.0, float(line[38:46]), float(line[46:54])]
             for line in (tmp_path / "cg" / "prot_cg.pdb").read_text().splitlines() if line.startswith("ATOM")]
    request["frames"] = [beads]
    request["output"] = {"out_dir": str(tmp_path / "out"), "formats": ["json", "pdb"]}
    text = json.dumps(request)
    validate = quor_py.cg_backmap_validate(text)
    run = quor_py.cg_backmap_run(text)
    assert validate[0] != 0 and run[0] != 0, (validate, run)
    assert validate[1]["error"]["message"] == run[1]["error"]["message"], (validate, run)
    assert validate[1]["error"]["message"].startswith(f"{tmp_path / 'out' / 'backmapped.pdb'}: atom 1 ("), validate
    assert not (tmp_path / "out").exists()
    request["output"]["formats"] = ["gro"]
    assert quor_py.cg_backmap_validate(json.dumps(request))[0] == 0


@pytest.mark.parametrize("value", ["1e39", "3.5e38"])
def test_a_pack_agent_number_beyond_the_float_range_is_refused_naming_it(tmp_path, value):
    request = PackAgent.make(tmp_path)
    request["environment"]["box"]["padding_angstrom"] = 12345.5
    error = PackAgent.call(json.loads(json.dumps(request)), text=json.dumps(request).replace("12345.5", value))
    assert error is not None and error.startswith("/environment/box/padding_angstrom: invalid value: floating point"), error


# ---- a NUL in a file name ----------------------------------------------------------------------------

FILE_PARAMETER = re.compile(r"(^|_)path$|^(out_dir|dest|run_dir|output)$")


def file_parameters():
    """Every function and method of the module with a parameter that names a file or folder:
    {qualified name: [parameters]}, from the typed signatures the module gives its stub."""
    found = {}
    for name in dir(quor_py):
        obj = getattr(quor_py, name)
        members = [(f"{name}.{a}", getattr(obj, a)) for a in vars(obj)] if isinstance(obj, type) else [(name, obj)]
        for qualified, member in members:
            for signature in getattr(member, "__nb_signature__", ()):
                text = signature[0]
                params = re.findall(r"[(,]\s*(\w+):", text[text.find("("):])
                hits = [p for p in params if FILE_PARAMETER.search(p)]
                if hits:
                    found[qualified] = sorted(set(found.get(qualified, [])) | set(hits))
    return found


def test_every_parameter_that_names_a_file_refuses_a_nul(tmp_path, monkeypatch):
    """The operating system takes a NUL as the end of a name: 'a\\0b.dcd' would open or write 'a'.
    Every file-naming parameter of the module refuses one, naming the parameter, before any file is
    touched (a parameter the scan finds and this table does not call fails the test)."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "a").write_text("decoy")
    bad = "a\0b"
    system = quor_py.PySystem.from_arrays({"name": ["CA"]})
    pdb = tmp_path / "one.pdb"
    pdb.write_text("ATOM      1  CA  ALA A   1       0.000   0.000   0.000  1.00  0.00           C\nEND\n")
    frame = {"coords": np.zeros((1, 3), np.float32), "name": ["CA"], "resname": ["ALA"], "resid": [1],
             "chain": ["A"], "box": [10.0, 10.0, 10.0]}
    calls = {
        ("PySystem.from_file", "path"): lambda: quor_py.PySystem.from_file(bad + ".pdb"),
        ("open_trajectory_auto", "path"): lambda: quor_py.open_trajectory_auto(bad + ".dcd", system),
        ("resolve_trajectory_format", "path"): lambda: quor_py.resolve_trajectory_format(bad + ".dcd"),
        ("PyTrajectoryWriter.open", "path"): lambda: quor_py.PyTrajectoryWriter.open(bad + ".dcd", "dcd", 1),
        ("PyStructureWriter.open", "topology_path"): lambda: quor_py.PyStructureWriter.open(bad + ".pdb", 1),
        ("PyStructureWriter.write_structure", "path"): lambda: quor_py.PyStructureWriter.open(str(pdb), 1)
            .write_structure(bad + ".pdb", np.zeros((1, 3), np.float32)),
        ("PyFrameEditor.run", "topology_path"): lambda: quor_py.PyFrameEditor.run(bad + ".pdb", "x.dcd", "y.pdb"),
        ("PyFrameEditor.run", "traj_path"): lambda: quor_py.PyFrameEditor.run(str(pdb), bad + ".dcd", "y.pdb"),
        ("PyFrameEditor.run", "out_path"): lambda: quor_py.PyFrameEditor.run(str(pdb), str(pdb), bad + ".pdb"),
        ("build_agent_example", "bundle_path"): lambda: quor_py.build_agent_example("random_walk", bad),
        ("build_agent_inspect_source", "path"): lambda: quor_py.build_agent_inspect_source(bad),
        ("build_agent_write_example_bundle", "path"): lambda: quor_py.build_agent_write_example_bundle(bad),
        ("pack_from_inp", "path"): lambda: quor_py.pack_from_inp(bad),
        ("pack_config_from_inp", "path"): lambda: quor_py.pack_config_from_inp(bad),
        ("pack_write_output", "path"): lambda: quor_py.pack_write_output(frame, "pdb", bad + ".pdb", 1.0, False,
                                                                          0.0, False, False),
        ("pep_build", "json_path"): lambda: quor_py.pep_build(json_path=bad),
        ("pep_build", "output"): lambda: quor_py.pep_build(sequence="AG", output=bad + ".pdb"),
        ("pep_mutate", "input_path"): lambda: quor_py.pep_mutate(input_path=bad, mutations=["A1G"]),
        ("pep_mutate", "output"): lambda: quor_py.pep_mutate(sequence="AG", mutations=["A1G"], output=bad + ".pdb"),
        ("cg_forcefield_install", "dest"): lambda: quor_py.cg_forcefield_install(bad),
        ("cg_simulate_status", "run_dir"): lambda: quor_py.cg_simulate_status(bad),
        ("vorn_md_agent_lint_selection", "system_path"): lambda: quor_py.vorn_md_agent_lint_selection("all", "selection", bad),
        ("vorn_md_agent_render_plots", "out_dir"): lambda: quor_py.vorn_md_agent_render_plots("{}", bad),
    }
    for name in [f"PyTrajectory.open_{f}" for f in ("dcd", "xtc", "gro", "g96", "tng", "h5md", "cpt", "trr", "pdb", "pdbqt")]:
        method = getattr(quor_py.PyTrajectory, name.split(".")[1])
        calls[(name, "path")] = lambda method=method: method(bad + ".x", system)
    wanted = {(member, p) for member, params in file_parameters().items() for p in params}
    assert wanted - set(calls) == set(), "file-naming parameters without a row"
    for (member, parameter), call in calls.items():
        # The peptide builder's own output check says it in its words: "output holds a NUL (...)".
        with pytest.raises((ValueError, RuntimeError), match=f"^{parameter} (cannot name a file: it )?holds a NUL"):
            call()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a", "one.pdb"] and (tmp_path / "a").read_text() == "decoy"
