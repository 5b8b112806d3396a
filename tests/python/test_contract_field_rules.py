"""Every text field of every contract has a kind, declared beside the contract's schema: a path (or a
file name inside the tool's folder), a value written into a program's input, a name written into a
structure file, or text with a size bound. The fields come from the contracts themselves (each
contract's own list, through the test hooks), and the schemas hold the list to them: every text
field of a schema carries a rule, every listed field is a text field of its schema, and every text
field whose name says it names a file carries a path rule.

Each field is then tried with a value of every character class its rule refuses (white space of
every kind, every control character class and line break, U+0085 and U+2028 among them, the ASCII
punctuation marks, letters outside ASCII counted in bytes, long components, an ORCA block's own
"end" and the lines that start a job, a geometry or a simple-input line): the contract's
validation refuses the value, naming the field and showing the value whole, control characters
escaped (a value too long for its kind or its columns is told by its length, never shown)."""

import copy
import functools
import json
import os
import re
import tempfile
from pathlib import Path

import pytest

import quor_py
import quor_py_test_hooks as hooks

RULED = json.loads(hooks.contract_ruled_fields())

# One byte more than any text field holds (an input value holds far less).
HUGE = "x" * ((1 << 20) + 1)
# A probe of each class of character a field may be given, and of each kind's own terminators.
PROBES = {
    "dotdot": "../escaped",
    "absolute": "/abs/escaped",
    "dash": "-c",
    # Control characters: the ASCII ones, a C1 one, and the line breaks of every reader.
    "nul": "ok\0cut",
    "newline": "ok\nnext line",
    "return": "ok\rnext line",
    "tab": "ok\tx",
    "vertical_tab": "ok\x0bx",
    "form_feed": "ok\x0cx",
    "escape": "ok\x1b[0m",
    "del": "ok\x7fx",
    "c1": "ok\x9bx",
    "nel": "ok\x85x",
    "line_separator": "ok\u2028x",
    "paragraph_separator": "ok\u2029x",
    # White space within a line.
    "space": "ok x",
    "no_break_space": "ok\u00a0x",
    "ideographic_space": "ok\u3000x",
    # ASCII punctuation.
    "quote": 'ok"closed',
    "apostrophe": "ok'x",
    "semicolon": "ok;x",
    "hash": "ok#x",
    "open_bracket": "ok[x",
    "close_bracket": "ok]x",
    "open_brace": "ok{x",
    "close_brace": "ok}x",
    "percent": "ok%x",
    "star": "ok*x",
    "bang": "ok!x",
    "dollar": "ok$x",
    # An ORCA input's own lines and a block's terminator.
    "block": "200 %pal nprocs 64",
    "end": "200 end",
    "star_line": "* xyz 0 1",
    "bang_line": "! Opt",
    "new_job": "$new_job",
    "own_end": "maxiter 200\nend",
    "own_end_upper": "maxiter 200\nEND",
    "body_bang": "maxiter 200\n! Opt",
    "body_geometry": "maxiter 200\n* xyz 0 1",
    "body_new_job": "maxiter 200\n$new_job",
    # Letters outside ASCII, counted in bytes, and lengths.
    "accented": "C\u00c5",
    "wide": "\u00c5" * 5,
    "long_name": "n" * 300,
    "long_component": "a/" + "c" * 3000,
    "huge": HUGE,
}
PATH_RULES = {"file_name", "last_component_name", "inner_path", "path", "resolved_path"}


def ascii_words(line):
    """The words of a line as the ORCA block reader splits them: at ASCII white space only."""
    return [w for w in re.split("[ \t\r\x0b\x0c]+", line) if w]


BREAKS = {"nul", "newline", "return", "nel", "line_separator", "paragraph_separator"}
CONTROL = BREAKS | {"tab", "vertical_tab", "form_feed", "escape", "del", "c1"}
# Bodies of several lines: every kind that refuses a line break refuses them.
BODIES = {"own_end", "own_end_upper", "body_bang", "body_geometry", "body_new_job"}
TOO_LONG = {"long_component", "huge"}
INPUT = CONTROL | BODIES | TOO_LONG | {"quote", "apostrophe", "semicolon", "hash", "open_bracket", "close_bracket",
                                      "open_brace", "close_brace", "percent", "block"}
REFUSED_BY = {
    "file_name": CONTROL | BODIES | TOO_LONG | {"dotdot", "absolute", "dash", "long_name"},
    # Only the last component is kept ("../escaped" is "escaped" in the folder).
    "last_component_name": CONTROL | BODIES | TOO_LONG | {"dash", "long_name"},
    "inner_path": CONTROL | BODIES | TOO_LONG | {"dotdot", "absolute", "dash", "long_name"},
    "path": BREAKS | BODIES | TOO_LONG | {"long_name"},
    # Relative, it stays inside the folder it is resolved against.
    "resolved_path": BREAKS | BODIES | TOO_LONG | {"long_name", "dotdot"},
    "input_text": INPUT,
    "input_token": INPUT | {"space", "no_break_space", "ideographic_space", "end", "star_line", "bang_line"},
    # ASCII letters, digits and "+-_" only, no wider than the columns.
    "structure_name": set(PROBES) - {"dash"},
    "input_line": INPUT - {"apostrophe", "quote", "semicolon", "hash", "open_bracket", "close_bracket", "open_brace",
                           "close_brace"} | {"end", "star_line", "bang_line", "new_job"},
    # A body of lines may break; a word alone on a line opens a block nested in the body, which it
    # must close.
    "input_lines": (CONTROL - {"newline"}) | BODIES | TOO_LONG | {"percent", "block", "end", "star_line", "bang_line",
                                                                 "new_job"}
                   | {name for name, value in PROBES.items() if any(len(ascii_words(line)) == 1 for line in value.split("\n"))},
    "text": {"huge"},
}
# The probes a rule refuses for their length: the message tells the length and never shows them.
LENGTH_PROBES = {"long_component", "huge"}


def shown(value):
    """`value` as messages show it: ASCII control characters as "\\xNN", C1 controls and the
    Unicode line breaks as "\\uNNNN"."""
    out = re.sub("[\x00-\x1f\x7f]", lambda m: f"\\x{ord(m[0]):02X}", value)
    return re.sub("[\x80-\x9f\u2028\u2029]", lambda m: f"\\u{ord(m[0]):04X}", out)


def qm_document(*args):
    """The document the QM command line writes for `args`."""
    with tempfile.TemporaryDirectory() as folder:
        out = Path(folder) / "out.json"
        assert quor_py.qm_cli(["vorn-qm", *args, "--out", str(out)]) == 0
        return json.loads(out.read_text())


@functools.lru_cache(maxsize=None)
def schema_of(contract):
    if contract == "qm":
        return qm_document("schema", "--kind", "request")
    if contract == "analysis":
        return quor_py.vorn_md_agent_schema()
    text = getattr(quor_py, f"{contract}_schema")()
    return json.loads(text) if isinstance(text, str) else text


def text_fields(schema):
    """Pointer patterns of the schema's text fields ("*" for array items and object values), and
    of its open objects (a field below one may be any key)."""
    defs = schema.get("definitions", schema.get("$defs", {}))
    texts, open_objects = set(), set()

    def walk(node, at, seen):
        if not isinstance(node, dict):
            return
        if "$ref" in node:
            name = node["$ref"].rsplit("/", 1)[-1]
            if name not in seen:
                walk(defs.get(name, {}), at, seen | {name})
        for key in ("anyOf", "oneOf", "allOf"):
            for sub in node.get(key, []):
                walk(sub, at, seen)
        kind = node.get("type")
        if kind == "string" or (isinstance(kind, list) and "string" in kind):
            texts.add(at)
        for key, sub in node.get("properties", {}).items():
            walk(sub, f"{at}/{key}", seen)
        if "items" in node:
            walk(node["items"], f"{at}/*", seen)
        extra = node.get("additionalProperties")
        if isinstance(extra, dict):
            walk(extra, f"{at}/*", seen)
            if not extra:
                open_objects.add(at)
        elif extra is True or (node.get("type") == "object" and "properties" not in node and extra is None):
            open_objects.add(at)

    walk(schema, "", frozenset())
    return texts, open_objects


# A text field names a file when its name says so.
FILE_WORDS = re.compile(r"(^|_)(path|dir|file|filename|prefix|coordinates|topology|manifest|"
                        r"charge_manifest|topology_graph|build_manifest|checkpoint_path|include_files)$")


def names_a_file(pointer):
    parts = [p for p in pointer.split("/") if p and p != "*"]
    if not parts:
        return False
    if parts[0] in ("outputs", "artifacts") and len(parts) == 2:
        return parts[1] not in ("format", "overwrite", "mode")
    return bool(FILE_WORDS.search(parts[-1]))


def test_every_contract_lists_its_fields():
    assert sorted(RULED) == ["analysis", "build_agent", "cg_agent", "cg_backmap", "cg_build", "cg_simulate", "pack_agent", "qm"]


def test_outputs_placed_under_their_folder_are_listed_as_resolved_paths():
    """The outputs a tool writes under its own folder when relative show the rule that keeps them
    there, by its own name."""
    rules = {(contract, row["pointer"]): row["rule"] for contract, rows in RULED.items() for row in rows}
    for field in [("analysis", "/analyses/*/out"), ("cg_agent", "/output/cg_pdb"), ("cg_agent", "/output/mapped_trajectory"),
                  ("cg_agent", "/optimization/runner/work_dir"), ("cg_agent", "/optimization/evaluator/json_file/work_dir")]:
        assert rules[field] == "resolved_path", field


@pytest.mark.parametrize("contract", sorted(RULED))
def test_every_text_field_of_the_schema_has_a_kind(contract):
    texts, _ = text_fields(schema_of(contract))
    listed = {row["pointer"] for row in RULED[contract] if not row.get("keys")}
    assert sorted(texts - listed) == [], contract


@pytest.mark.parametrize("contract", sorted(RULED))
def test_every_listed_field_is_a_text_field_of_the_contract_schema(contract):
    texts, open_objects = text_fields(schema_of(contract))
    for row in RULED[contract]:
        pointer = row["pointer"]
        below_open = any(pointer == o or pointer.startswith(o + "/") for o in open_objects)
        if row.get("keys"):
            assert below_open, (contract, pointer)
        else:
            assert pointer in texts or below_open, (contract, pointer)
        assert row["rule"] in REFUSED_BY, row


@pytest.mark.parametrize("contract", sorted(RULED))
def test_every_text_field_naming_a_file_carries_a_path_rule(contract):
    texts, _ = text_fields(schema_of(contract))
    rules = {}
    for row in RULED[contract]:
        rules.setdefault(row["pointer"], set()).add(row["rule"])
    unruled = sorted(p for p in texts if names_a_file(p) and not rules.get(p, set()) & PATH_RULES)
    assert unruled == [], (contract, unruled)


# ---- placing a value in each contract's example request ----

def examples(tmp_path):
    """A request of each contract that validation passes up to its field rules, built from the
    contract's own example, with the sections its deeper fields sit in."""
    os.chdir(tmp_path)
    (tmp_path / "w.xyz").write_text("3\nw\nO 0 0 0\nH 0 0 0.96\nH 0.93 0 -0.24\n")
    bundle = tmp_path / "source.bundle.json"
    quor_py.build_agent_write_example_bundle(str(bundle))
    def blocks():
        return {"scf": {"maxiter": "200"}}
    qm = {"engine": {"name": "orca", "settings": {"keywords": ["TightSCF"], "blocks": blocks(),
                                                 "gas": {"method": "B3LYP", "keywords": ["Opt"], "blocks": blocks()},
                                                 "solution": {"method": "B3LYP", "keywords": ["CPCM"], "blocks": blocks()},
                                                 "fragments": [{"path": "w.xyz", "label": "a", "keywords": ["Grid5"]}],
                                                 "expected_outputs": ["a.cube"]}},
          "molecule": {"source": {"kind": "file", "path": "w.xyz", "format": "xyz"}, "charge": 0, "multiplicity": 1},
          "task": {"kind": "single_point", "method": "B3LYP", "basis": "def2-SVP"}}
    cg_agent = quor_py.cg_agent_example()
    simulate = quor_py.cg_simulate_example()
    backmap = {"schema_version": "vorn-cg.backmap.v1", "plan_path": "plan.json", "trajectory_path": "t.xtc",
               "output": {"out_dir": "out", "prefix": "cg"}}
    return {"qm": qm, "cg_agent": cg_agent, "cg_backmap": backmap, "cg_simulate": simulate,
            "cg_build": quor_py.cg_build_example(), "pack_agent": quor_py.pack_agent_example(),
            "pack_agent/components": quor_py.pack_agent_example("components_amorphous_bulk"),
            "pack_agent/polymer_build": quor_py.pack_agent_example("polymer_build_handoff"),
            "build_agent": quor_py.build_agent_example("random_walk", str(bundle)),
            "analysis": {"system": {"path": "s.pdb"}, "trajectory": {"path": "t.xtc"}, "inputs": {"ref": {"path": "r.pdb"}},
                         "analyses": [{"name": "rg", "selection": "all", "out": "rg.json"}]}}


def resolved(node, defs):
    """The schema `node` with its references followed and an optional value's null dropped."""
    while isinstance(node, dict):
        if "$ref" in node:
            node = defs.get(node["$ref"].rsplit("/", 1)[-1], {})
            continue
        if node.get("allOf"):
            node = node["allOf"][0]
            continue
        options = [o for o in node.get("anyOf", node.get("oneOf", [])) if o.get("type") != "null"]
        if options and "properties" not in node and "type" not in node:
            node = options[0]
            continue
        return node
    return {}


def filler(node, defs):
    """A value of the schema `node`: its default, else its required members filled in, every
    text "x"."""
    if isinstance(node, dict) and node.get("default") is not None:
        return copy.deepcopy(node["default"])
    node = resolved(node, defs)
    if "enum" in node:
        return node["enum"][0]
    if node.get("default") is not None:
        return copy.deepcopy(node["default"])
    kind = node.get("type")
    kind = next((k for k in kind if k != "null"), None) if isinstance(kind, list) else kind
    if kind == "object" or "properties" in node:
        return {key: filler(node["properties"].get(key, {}), defs) for key in node.get("required", [])}
    if kind == "array":
        return [filler(node.get("items", {}), defs)] if node.get("minItems") else []
    return {"string": "x", "integer": 1, "number": 1.0, "boolean": False}.get(kind, "x")


def option_for(node, key, defs):
    """The alternative of a "oneOf"/"anyOf" schema that has the member `key`, or None."""
    while isinstance(node, dict) and ("$ref" in node or node.get("allOf")):
        node = defs.get(node["$ref"].rsplit("/", 1)[-1], {}) if "$ref" in node else node["allOf"][0]
    for option in (node or {}).get("oneOf", []) + (node or {}).get("anyOf", []):
        option = resolved(option, defs)
        if key in option.get("properties", {}):
            return option
    return None


def member(node, key, defs):
    node = resolved(node, defs)
    if key == "*":
        return node.get("items") or node.get("additionalProperties") or {}
    return node.get("properties", {}).get(key, {})


def place(request, pointer, value, schema):
    """`request` with `value` at `pointer` ("*": the first element or value), the sections on the
    way made where missing with the members their schema requires; the concrete pointer, or None
    where the way holds no place for it."""
    defs = schema.get("definitions", {})
    parts = pointer.split("/")[1:]
    node, at, concrete = request, schema, ""
    for i, part in enumerate(parts):
        last = i == len(parts) - 1
        option = option_for(at, part, defs)
        if option is not None and isinstance(node, dict):
            # A section of several kinds takes the kind that has the member.
            tags = {k: v["enum"][0] for k, v in option["properties"].items() if "enum" in v}
            if any(node.get(k) != v for k, v in tags.items()):
                node.clear()
                node.update(filler(option, defs))
            at = option
        at = member(at, part, defs)
        if part == "*":
            if isinstance(node, list):
                if not node:
                    node.append(value if last else filler(at, defs))
                key = 0
            elif isinstance(node, dict):
                key = next(iter(node), "x")
            else:
                return None
        else:
            key = part
            if not isinstance(node, dict):
                return None
        concrete += f"/{key}"
        if last:
            node[key] = value
            return concrete
        if isinstance(node, dict) and (key not in node or node[key] is None):
            made = filler(at, defs)
            node[key] = made if made not in ("x", None) else ([] if parts[i + 1] == "*" else {})
        node = node[key]
    return None


def validate(contract, request, tmp_path, capfd, concrete):
    """The refusal's located field (pointer or dotted path, "" when it has none) and message, or
    None when the request passed; of a report listing several faults, the one at `concrete`."""
    if contract == "qm":
        path = tmp_path / "request.json"
        path.write_text(json.dumps(request))
        capfd.readouterr()
        # Deep validation sets the depth itself.
        deep = [] if concrete == "/validation/depth" else ["--deep"]
        status = quor_py.qm_cli(["vorn-qm", "validate", *deep, str(path)])
        report = json.loads(capfd.readouterr().out)
        if status == 0:
            return None
        errors = report["errors"]
        # The QM report lists every fault; the rule's is the one at the field that names it.
        error = next((e for e in errors if e.get("path") == dotted(concrete) and dotted(concrete) in e["message"]), errors[0])
        return error.get("path", ""), error["message"]
    if contract == "analysis":
        report = quor_py.vorn_md_agent_validate_request(json.dumps(request))
        if report["valid"]:
            return None
        error = next((e for e in report["errors"] if e["path"] == dotted(concrete)), report["errors"][0])
        return error["path"], error["message"]
    status, doc = getattr(quor_py, f"{contract}_validate")(json.dumps(request))
    doc = json.loads(doc) if isinstance(doc, str) else doc
    if status == 0:
        return None
    error = (doc.get("errors") or [doc.get("error")])[0]
    return error.get("path") or "", error["message"]


def dotted(pointer):
    out = ""
    for part in pointer.split("/")[1:]:
        out += f"[{part}]" if part.isdigit() else (("." if out else "") + part)
    return out


CASES = [(contract, row["pointer"] + ("/<name>" if row.get("keys") else ""), row["rule"])
         for contract in sorted(RULED) for row in RULED[contract]]


@pytest.fixture(scope="module")
def example_folder(tmp_path_factory):
    """The examples and the files they name, made once: each case changes a copy."""
    folder = tmp_path_factory.mktemp("examples")
    here = os.getcwd()
    try:
        return folder, examples(folder)
    finally:
        os.chdir(here)


@pytest.mark.parametrize("contract, pointer, rule", CASES)
def test_a_value_its_rule_refuses_is_refused_at_validation_naming_the_field(tmp_path, capfd, monkeypatch, example_folder,
                                                                           contract, pointer, rule):
    # Each probe of every class the rule refuses, in turn. A contract whose request takes one of
    # several sections has an example for each.
    folder, made = example_folder
    monkeypatch.chdir(folder)
    for probe in sorted(REFUSED_BY[rule]):
        request = copy.deepcopy(made.get(f"{contract}/{pointer.split('/')[1]}", made[contract]))
        value = PROBES[probe]
        if pointer.endswith("/<name>"):
            # The rule is the names' of the object's members: the probe is a member's name.
            concrete = place(request, pointer.removesuffix("/<name>"), {value: "1"}, schema_of(contract))
        else:
            concrete = place(request, pointer, value, schema_of(contract))
        assert concrete is not None, (contract, pointer)
        refused = validate(contract, request, tmp_path, capfd, concrete)
        assert refused is not None, (contract, pointer, probe)
        where, message = refused
        assert dotted(concrete) in message, (probe, message[:300])
        told_by_length = re.search(r"\b(\d+) bytes long|component of (\d+) bytes", message)
        assert told_by_length or probe not in LENGTH_PROBES, (probe, message[:300])
        if told_by_length:
            # Told by its length, never shown.
            assert int(told_by_length[1] or told_by_length[2]) in (len(value.encode()), len(value.rsplit("/", 1)[-1])), message
            assert len(message) < 1000 and value not in message, message[:300]
        else:
            # The value is shown whole, with the character at fault escaped: never cut at a NUL.
            assert shown(value) in message, (probe, message)
            assert not re.search("[\x00-\x1f\x7f-\x9f\u2028\u2029]", message), (probe, message)
        if where:
            assert where in (concrete, dotted(concrete)), (where, concrete)
