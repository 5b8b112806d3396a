#!/usr/bin/env python3
"""Finishes the type stub that nanobind's stub generator wrote for quor_py.

The plan classes hand the stub generator their parameter and result types themselves (each
argument converter and result conversion names its Python type). What is left untyped here:

* the array functions, which match their arguments to a text signature at run time and show the
  generator only ``(*args, **kwargs)``;
* parameters and results that a binding takes or returns as a plain Python object.

Names, order and defaults always come from the runtime text signatures (``__text_signature__``),
never from this file. The tables below only give types, and every entry must name a parameter the
signature has: an entry that no longer matches, or an array function left without types, stops
the build.

A C++ type name left in a signature (``std::array<double, 3ul>``, ``quor_core::Selection``: the
stub generator writes what nanobind shows for a parameter no caster of the module handles) also
stops the build, whether in the stub or in a runtime signature of the module (``__text_signature__``,
the signatures nanobind puts in front of a docstring), naming the callable and the text.

Usage: finish_stub.py RAW_STUB OUT_STUB MODULE_DIR   (quor_py is imported from MODULE_DIR)

MODULE_DIR goes in front of the import path; the rest of the path is the one the build was started
with, so that the module finds NumPy where the build's own requirements are (under `pip install .`
that is pip's isolated build environment, reached only through the PYTHONPATH pip sets).
"""
from __future__ import annotations

import importlib.util
import inspect
import re
import sys

F32 = "NDArray[numpy.float32]"
F64 = "NDArray[numpy.float64]"
I64 = "NDArray[numpy.int64]"
DICT = "dict[str, Any]"
FRAMES = "Sequence[int] | NDArray[numpy.int64]"
TRANSFORMS = ("PySuperposeTransform | PyFixImageBondsTransform | PyCenterTransform | PyImageTransform | "
              "PyAutoImageTransform | PyUnwrapTransform")

# Parameter names that mean the same thing wherever a binding leaves them untyped.
CONVENTIONS = {
    "traj": "PyTrajectory",
    "system": "PySystem",
    "selection": "PySelection",
    "device": "str",
    "chunk_frames": "int",
    "frame_indices": FRAMES,
    "mass_weighted": "bool",
    "align": "bool",
    "include_max": "bool",
    "include_axes": "bool",
    "include_tensor": "bool",
    "n_components": "int",
    "pbc": "str",
    "max_frames": "int",
    "atom_indices": "Sequence[int] | NDArray[numpy.int64]",
    "n_atoms": "int",
    "n_frames": "int",
    "step": "int",
    "begin": "int",
    "end": "int",
    "json": "str",
    "expr": "str",
    "strict": "bool",
    "check_selections": "bool",
    "strip_unknown": "bool",
    "fill_defaults": "bool",
}

# Types of one callable's parameters ("Class.method" or "function"), beyond the conventions.
PARAMS = {
    "PySystem.from_arrays": {"atom_table": DICT, "positions0": "NDArray[numpy.float32] | NDArray[numpy.float64]"},
    "PySystem.select_indices": {"indices": "Sequence[int] | NDArray[numpy.int64]"},
    "PyTrajectory.from_numpy": {"coords": "NDArray[Any]", "box": "NDArray[Any]", "time_ps": "NDArray[Any]"},
    "PyTrajectory.add_transforms": {"transforms": f"Sequence[{TRANSFORMS}]"},
    "PyFrameEditor.run": {"index": "int", "transforms": f"Sequence[{TRANSFORMS}] | None"},
    "PySymmRmsdPlan.__init__": {"symmetry_groups": "Sequence[Sequence[int]]"},
    "pack_write_output": {"result": DICT},
    "qm_cli": {"argv": "Sequence[str]"},
    "PyStructureWriter.write_structure": {"frame_index": "int"},
    "vorn_md_agent_plan_schema": {"name": "str"},
    "vorn_md_agent_generate_template": {"analysis_name": "str"},
    "vorn_md_agent_schema": {"kind": "str"},
    "vorn_md_agent_render_plots": {"out_dir": "str"},
    "vorn_md_agent_lint_selection": {"field_type": "str", "system_path": "str"},
    "vorn_md_agent_suggest_analyses": {"goal": "str", "provided_fields": "Sequence[str]", "top_n": "int"},
}

# The array functions: every parameter's type and the result's, by function.
ARRAY_FUNCTIONS = {
    "lowestcurve_array": ({"xy": F64, "points": "int", "step": "float"}, F32),
    "apply_orthorhombic_pbc_vectors": ({"vectors": F64, "box_lengths": F64}, F64),
    "fluct_aggregate_array": ({"values": F32, "indices": I64, "resids": f"{I64} | None", "mode": "str"}, F32),
    "pair_distances_array": ({"coords": F64, "pbc": "str", "box_lengths": f"{F64} | None"}, F64),
    "closest_gather_array": ({"coords": F32, "keep_idx": I64}, F32),
    "array_autocorrelation": ({"series": F32, "normalize": "bool"}, F32),
    "array_cross_correlation": ({"series_a": F32, "series_b": F32, "normalize": "bool"}, F32),
    "array_time_correlation": ({"vectors": F32, "order": "int", "normalize": "bool"}, F32),
    "transition_stats_array": ({"codes": I64, "lag": "int"}, f"tuple[{F64}, {F64}]"),
    "velocity_differences_array": ({"coords": F64, "dt_steps": F64, "fallback_dt": "float"}, F64),
    "binned_statistic_2d_array": (
        {"x": F64, "y": F64, "values": F64, "x_edges": F64, "y_edges": F64, "statistic": "str"},
        f"tuple[{F32}, {I64}]",
    ),
    "nearest_fill_grid_array": ({"grid": F32, "tile": "bool"}, F32),
    "lipid_neighbour_composition_array": (
        {"matrix": I64, "labels": I64, "label_values": I64}, "NDArray[numpy.int32]"),
    "lipid_scd_chunk_array": (
        {"coords": F64, "idx_a": I64, "idx_b": I64, "axis": F64, "pbc": "str", "box_lengths": f"{F64} | None"},
        f"tuple[{F32}, {I64}]",
    ),
    "haar_details_array": ({"series": F32}, F32),
    "mode_corr_array": ({"vecs": F64, "average_coords": F64, "pairs": I64}, F32),
    "mode_trajout_array": (
        {"average_coords": F64, "mode_vec": F64, "pcmin": "float", "pcmax": "float", "nframes": "int",
         "factor": "float"},
        F64,
    ),
}

# Results a binding returns as a plain object, by callable.
RETURNS = {
    "PySystem.positions0": F32,
    "PySelection.indices": I64,
    "PyTrajectory.read_frames": DICT,
    "PyTrajectory.read_frame_range": DICT,
    "PyTrajectory.read_chunk": f"{DICT} | None",
    "PyTrajectory.transforms": f"list[{TRANSFORMS}]",
    "crank_delta": F64,
    "rotdif_fit": "tuple[Any, ...]",
    "gist_apply_pme_scaling": "tuple[Any, ...]",
    "vorn_md_agent_contract_catalog": DICT,
    "vorn_md_agent_plan_schema": DICT,
    "vorn_md_agent_capabilities": DICT,
    "vorn_md_agent_generate_template": DICT,
    "vorn_md_agent_normalize_request": DICT,
    "vorn_md_agent_validate_request": DICT,
    "vorn_md_agent_schema": DICT,
    "vorn_md_agent_validate_result": DICT,
    "vorn_md_agent_validate_event": DICT,
    "vorn_md_agent_render_plots": DICT,
    "vorn_md_agent_lint_selection": DICT,
    "vorn_md_agent_suggest_analyses": DICT,
}

GENERIC = {"dict": DICT, "list": "list[Any]", "tuple": "tuple[Any, ...]"}
IMPORTS = ["from collections.abc import Sequence", "from typing import Annotated, Any", "import numpy",
           "from numpy.typing import NDArray"]

DEF = re.compile(r"^(\s*)def (\w+)\((.*)\) -> (.+?):( \.\.\.)?$")
CLASS = re.compile(r"^class (\w+)")


def split_top(text: str) -> list[str]:
    """Splits a parameter list at the commas outside brackets."""
    parts, depth, cur = [], 0, ""
    for ch in text:
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(cur.strip())
            cur = ""
        else:
            cur += ch
    if cur.strip():
        parts.append(cur.strip())
    return parts


def without_strings(text: str) -> str:
    """`text` with the contents of its quoted strings blanked, each character to a space."""
    return re.sub(r"""(['"])(?:\\.|(?!\1).)*\1""", lambda m: m.group(1) + " " * (len(m.group(0)) - 2) + m.group(1),
                  text)


def scanned_text(signature: str) -> str:
    """The parts of a signature where a C++ type name could stand: its annotations and result with
    their quotes dropped (the stub generator quotes a type it cannot name, "std::array<double, 3ul>"),
    its defaults with their strings blanked (a default's text may hold anything)."""
    blank = without_strings(signature)
    open_at = blank.find("(")
    depth, close_at = 0, len(blank)
    for i in range(open_at, len(blank)):
        depth += blank[i] in "([{"
        depth -= blank[i] in ")]}"
        if depth == 0:
            close_at = i
            break
    out = [blank[:open_at + 1]]
    depth, part_start = 0, open_at + 1
    for i in range(open_at + 1, close_at + 1):
        ch = blank[i]
        if ch in "([{<":
            depth += 1
        elif ch in ")]}>":
            depth -= 1
        if (ch == "," and depth == 0) or i == close_at:
            part, shown = blank[part_start:i], signature[part_start:i]
            eq = part.find(" = ") if " = " in part else (part.find("=") if ":" not in part else -1)
            eq = len(part) if eq < 0 else eq
            out.append(shown[:eq].replace('"', " ").replace("'", " ") + part[eq:] + ch)
            part_start = i + 1
    out.append(signature[close_at + 1:].replace('"', " ").replace("'", " "))
    return "".join(out)


def cxx_names(signature: str) -> list[str]:
    """The C++ type names in a signature: every stretch that holds ``::``, ``<`` or ``>`` in its
    annotations, result or defaults outside their strings, none of which a Python annotation or
    default has, from the name in front of it to the end of its template brackets."""
    text = scanned_text(signature).replace("->", "  ")
    found, i = [], 0
    while i < len(text):
        if text.startswith("::", i) or text[i] in "<>":
            start = i
            while start > 0 and (text[start - 1].isalnum() or text[start - 1] in "_:"):
                start -= 1
            end, depth = i, 0
            while end < len(text):
                ch = text[end]
                if ch == "<":
                    depth += 1
                elif ch == ">":
                    depth -= 1
                elif depth <= 0 and not (ch.isalnum() or ch in "_:"):
                    break
                end += 1
                if depth == 0 and ch == ">":
                    break
            found.append(text[start:end].strip())
            i = max(end, i + 1)
        else:
            i += 1
    return found


def refuse_cxx_names(qual: str, signature: str) -> None:
    names = cxx_names(signature)
    if names:
        raise SystemExit(f"finish_stub: {qual} shows C++ type names in its signature: {', '.join(names)} "
                         f"(in {signature.strip()}); a caster of the module must handle the parameter")


def runtime_signatures(module):
    """(callable, signature) for every signature the module shows at run time: each function's and
    method's ``__text_signature__`` and nanobind signatures, with those at the head of docstrings."""
    def of(qual, obj):
        text = getattr(obj, "__text_signature__", None)
        if isinstance(text, str):
            yield qual, text
        for entry in getattr(obj, "__nb_signature__", None) or ():
            yield qual, entry[0]
        doc = getattr(obj, "__doc__", None)
        if callable(obj) and isinstance(doc, str):
            for line in doc.split("\n\n", 1)[0].splitlines():
                if re.match(r"^\s*(def )?\w+\(", line):
                    yield qual, line

    for name in dir(module):
        obj = getattr(module, name)
        if isinstance(obj, type):
            for member, value in vars(obj).items():
                yield from of(f"{name}.{member}", value)
        elif callable(obj):
            yield from of(name, obj)


def runtime_object(module, cls: str | None, name: str):
    if cls is None:
        return getattr(module, name)
    return getattr(module, cls).__dict__[name]


def finish(raw: str, module) -> str:
    for qual, signature in runtime_signatures(module):
        refuse_cxx_names(qual, signature)
    used: set[tuple[str, str]] = set()
    out: list[str] = []
    cls = None
    for line in raw.splitlines():
        m = CLASS.match(line)
        if m:
            cls = m.group(1)
        elif line and not line[0].isspace():
            cls = None
        if line.lstrip().startswith("def ") and not DEF.match(line):
            raise SystemExit(f"finish_stub: unexpected stub line: {line}")
        m = DEF.match(line)
        if not m:
            im = re.match(r"^import ([\w.]+)$", line)
            if im and importlib.util.find_spec(im.group(1).split(".")[0]) is None:
                # The stub generator takes a dotted text default ("source.bundle.json") for a module.
                continue
            out.append(line.replace("__all__: list =", "__all__: list[str] =", 1))
            continue
        indent, name, params, result, body = m.groups()
        qual = f"{cls}.{name}" if cls else name
        refuse_cxx_names(qual, f"({params}) -> {result}")
        parts = split_top(params)
        if "*args" in parts:
            if qual not in ARRAY_FUNCTIONS:
                raise SystemExit(f"finish_stub: {qual} has no declared types")
            types, result = ARRAY_FUNCTIONS[qual]
            used.add((qual, "*"))
            sig = inspect.signature(runtime_object(module, cls, name))
            if list(sig.parameters) != list(types):
                raise SystemExit(f"finish_stub: {qual} parameters {list(sig.parameters)} differ from {list(types)}")
            parts = []
            for p in sig.parameters.values():
                text = f"{p.name}: {types[p.name]}"
                if p.default is not inspect.Parameter.empty:
                    text += f" = {p.default!r}"
                parts.append(text)
        else:
            fixed = []
            for part in parts:
                pm = re.match(r"^(\w+): (object|object \| None)( = (.*))?$", part)
                if not pm:
                    fixed.append(part)
                    continue
                pname, _, _, default = pm.groups()
                ann = PARAMS.get(qual, {}).get(pname)
                if ann is not None:
                    used.add((qual, pname))
                else:
                    ann = CONVENTIONS.get(pname, "object")
                if default == "None" and "None" not in ann:
                    ann += " | None"
                fixed.append(f"{pname}: {ann}" + (f" = {default}" if default is not None else ""))
            parts = fixed
        if qual in RETURNS and result in ("object", "dict", "list", "tuple"):
            result = RETURNS[qual]
            used.add((qual, "return"))
        result = GENERIC.get(result, result)
        out.append(f"{indent}def {name}({', '.join(parts)}) -> {result}:{body or ''}")

    declared = {(q, p) for q, ps in PARAMS.items() for p in ps}
    declared |= {(q, "*") for q in ARRAY_FUNCTIONS} | {(q, "return") for q in RETURNS}
    stale = sorted(declared - used)
    if stale:
        raise SystemExit(f"finish_stub: entries that match no untyped parameter or result: {stale}")

    text = "\n".join(out) + "\n"
    header = [i for i in IMPORTS if i not in text]
    return "\n".join(header) + ("\n" if header else "") + text


def main() -> None:
    raw_path, out_path, module_dir = sys.argv[1], sys.argv[2], sys.argv[3]
    sys.path.insert(0, module_dir)
    import quor_py

    with open(raw_path, encoding="utf-8") as f:
        raw = f.read()
    text = finish(raw, quor_py)
    with open(out_path, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
