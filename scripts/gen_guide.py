#!/usr/bin/env python3
"""Writes docs/reference.md, the per-class and per-function reference of quor_py.

Signatures come from the module's runtime text signatures, parameter and result types from the
generated stub (quor_py.pyi beside the module), analysis descriptions and output fields from the
analysis contract's catalog. A plan class's words (what it computes, what its options mean, the form
of its result, its catalog analysis), its family and whether it needs whole molecules come from its
declaration (`_declaration`, written beside the class); scripts/guide_entries.py holds the words of
every other name and the words many entries share. A name in __all__ without an entry, an entry for a name the
module lacks, or an option the signature lacks stops the generator.

Usage: PYTHONPATH=build/dev/python python scripts/gen_guide.py [--check] [OUT]
"""
from __future__ import annotations

import ast
import inspect
import json
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import guide_entries  # noqa: E402

ROOT = HERE.parent
DEFAULT_OUT = ROOT / "docs" / "reference.md"
ORDER = ["core", "geometry", "stats", "transport", "protein", "membrane", "solvent", "arrays", "tools", "contract"]


class GuideError(Exception):
    pass


def stub_signatures(module) -> dict[str, str]:
    """'Class.method' or 'function' -> annotated signature text from the stub."""
    path = Path(module.__file__).resolve().parent / "quor_py.pyi"
    if not path.exists():
        raise GuideError(f"no stub at {path}")
    tree = ast.parse(path.read_text())
    out = {}

    def render(node: ast.FunctionDef) -> str:
        args = [a for a in node.args.args if a.arg != "self"]
        defaults = [None] * (len(args) - len(node.args.defaults)) + list(node.args.defaults)
        parts = []
        for a, d in zip(args, defaults):
            text = f"{a.arg}: {ast.unparse(a.annotation)}" if a.annotation is not None else a.arg
            if d is not None:
                text += f" = {ast.unparse(d)}"
            parts.append(text)
        if node.args.kwonlyargs:
            parts.append("*")
            for a, d in zip(node.args.kwonlyargs, node.args.kw_defaults):
                text = f"{a.arg}: {ast.unparse(a.annotation)}" if a.annotation is not None else a.arg
                parts.append(text if d is None else f"{text} = {ast.unparse(d)}")
        ret = ast.unparse(node.returns) if node.returns is not None else "None"
        return f"({', '.join(parts)}) -> {ret}"

    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            out[node.name] = render(node)
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    out[f"{node.name}.{item.name}"] = render(item)
    return out


def declaration(module, name):
    """The `_declaration` of a plan class (its plan's record and the class's words), or None."""
    return getattr(getattr(module, name), "_declaration", None)


def words(module, name):
    """(what it computes, {option: meaning}, catalog analysis, result form or None) of a name: a plan
    class's from its declaration, any other name's from scripts/guide_entries.py."""
    d = declaration(module, name)
    if d is not None:
        return d["what"], dict(d["options"]), d["analysis"], None if d["returns"] is None else json.loads(d["returns"])
    what, options, analysis = guide_entries.E[name]
    return what, options, analysis, guide_entries.RETURNS.get(name)


def parameters(obj) -> list[str]:
    try:
        return [p for p in inspect.signature(obj).parameters if p != "self"]
    except (TypeError, ValueError):
        return []


def returns_text(spec) -> str:
    """The reference's words for a result form (a class's `returns`, or a guide_entries.RETURNS value)."""
    kind, shape = spec
    if kind == "trajectory":
        return guide_entries.TRAJ.format(n=shape)
    if kind == "tuple":
        parts = [f"({returns_text(part)})" if part[0] in ("when", "optional") else returns_text(part)
                 for part in shape]
        if len(parts) <= 2:
            return "a tuple of " + " and ".join(parts)
        return f"a tuple of {len(parts)} items: " + "; ".join(parts)
    if kind == "dict":
        # Keys that share a form are named together, in their order.
        groups: list[tuple[list[str], tuple]] = []
        for key, form in shape.items():
            if groups and groups[-1][1] == form:
                groups[-1][0].append(key)
            else:
                groups.append(([key], form))
        words = []
        for keys, form in groups:
            text = returns_text(form)
            if form[0] in ("when", "optional"):
                text = f"({text})"
            names = ", ".join(f"\"{k}\"" for k in keys[:-1]) + (" and " if len(keys) > 1 else "") + f"\"{keys[-1]}\""
            words.append(f"{names} {'are each' if len(keys) > 1 else 'is'} {text}")
        return "a dictionary whose " + ", ".join(words)
    if kind == "when":
        # Forms that depend on the options: (condition over the arguments, form), the last for None.
        parts = [f"with `{cond}`, {returns_text(form)}" for cond, form in shape if cond is not None]
        parts += [f"otherwise {returns_text(form)}" for cond, form in shape if cond is None]
        return "; ".join(parts)
    if kind == "optional":
        # A part the frames may not carry (a cell, times): None then.
        return f"{returns_text(shape)} or None"
    if kind == "int" and shape == "frames":
        return "a Python int, the number of frames read"
    if kind in ("int", "float", "str"):
        return f"a Python {kind}"
    if kind == "none":
        return "None"
    if kind.startswith("tuple["):
        return f"a tuple of {shape} {kind[6:-1]}s"
    if kind.startswith("list["):
        return f"a list of {kind[5:-1]} of length {dimensions_text(shape)}"
    return f"{kind} array of shape {dimensions_text(shape)}"


def dimensions_text(shape: str) -> str:
    return shape.replace(" * ", " × ")


def render(module) -> str:
    names = [n for n in module.__all__ if not n.startswith(("build_profile", "gpu_support"))]
    declarations = {n: declaration(module, n) for n in names}
    entries = guide_entries.E
    missing = [n for n in names if declarations[n] is None and n not in entries]
    extra = ([n for n in entries if n not in names or declarations[n] is not None]
             + [n for n in guide_entries.MORE_OPTIONS if n not in names or declarations[n] is not None]
             + [n for n in guide_entries.RETURNS if n not in names or declarations[n] is not None])
    if missing or extra:
        raise GuideError(f"guide entries missing for {missing}; entries for unknown names {extra}")
    stubs = stub_signatures(module)
    catalog = {a["name"]: a for a in module.vorn_md_agent_contract_catalog()["analyses"]}

    lines = [
        "# quor_py reference",
        "",
        "Generated by `scripts/gen_guide.py` from the module's text signatures, its type stub and the",
        "analysis contract's catalog; do not edit by hand. The narrative guide is [guide.md](guide.md),",
        "worked examples are in [examples.md](examples.md).",
        "",
        "Every plan class is used the same way: construct it with its options, then call",
        "`run(traj, system, chunk_frames=None, device=\"auto\", frame_indices=None, verbose=False)` (classes without",
        "frame subsets have no `frame_indices`). `run` reads the trajectory from where it stands to its end,",
        "and `frame_indices` count from there too (after frames were read, index 0 is the next frame: the run",
        "warns); call `traj.reset()` before the next plan reads the same trajectory. `verbose=True` (a keyword)",
        "shows the frames as they pass: a tqdm bar on standard error where tqdm is installed, else a line",
        "on standard error; the result and Ctrl-C are the same with it and without it.",
        "",
        "A \"Returns\" line gives the result's type and shape: `frames` is the number of frames the run",
        "read, `atoms` the atoms of the system, `n(x)` the atoms of selection `x` (or the items of list",
        "`x`), `residues(x)` the residues holding them; other names are the constructor's arguments or,",
        "where no argument has the name, sizes the data decide (`events`, `slices`, `nx`). `types(x)` is the number",
        "of group types of list `x` (its largest id plus one, 1 without it); `x.shape` is the shape of array argument",
        "`x`. Where the form depends on the options, each condition is written over the arguments. Lengths are in Å.",
        "",
        "## Contents",
        "",
    ]
    undeclared = [n for n in names if declarations[n] is None and n not in guide_entries.FAMILY]
    if undeclared:
        raise GuideError(f"no declaration and no family for {undeclared}")
    by_family: dict[str, list[str]] = {f: [] for f in ORDER}
    for n in names:
        by_family[declarations[n]["area"] if declarations[n] else guide_entries.FAMILY[n]].append(n)
    for fam in ORDER:
        anchor = guide_entries.FAMILIES[fam].lower().replace(" ", "-").replace(",", "").replace("(", "").replace(")", "")
        lines.append(f"- [{guide_entries.FAMILIES[fam]}](#{anchor}) ({len(by_family[fam])})")
    lines.append("")

    for fam in ORDER:
        lines += [f"## {guide_entries.FAMILIES[fam]}", ""]
        for n in by_family[fam]:
            what, options, analysis, returns = words(module, n)
            rule = declarations[n]["whole"] if declarations[n] is not None else "not_needed"
            if rule != "not_needed" and "must be made whole" not in what:
                first = guide_entries.WHOLE_WITHOUT_IMAGES if rule == "own_atoms_without_images" else guide_entries.WHOLE_FIRST
                what = f"{what} {first}"
            obj = getattr(module, n)
            is_class = isinstance(obj, type)
            ctor = obj.__dict__.get("__init__") if is_class else obj
            has_ctor = is_class and f"{n}.__init__" in stubs
            params = parameters(ctor) if (has_ctor or not is_class) else []
            unknown = [o for o in list(options) + list(guide_entries.MORE_OPTIONS.get(n, {})) if o not in params]
            if unknown:
                raise GuideError(f"{n}: options {unknown} are not parameters of {params}")
            lines += [f"### {n}", "", what, ""]
            if returns is not None:
                lines += [f"Returns: {returns_text(returns)}.", ""]
            if is_class and has_ctor:
                lines += ["```python", f"{n}{stubs[n + '.__init__']}"]
                for method in ("run", "run_full", "run_full_with_states"):
                    if f"{n}.{method}" in stubs:
                        lines.append(f"{n}.{method}{stubs[n + '.' + method].replace('(self, ', '(')}")
                lines += ["```", ""]
            elif not is_class:
                lines += ["```python", f"{n}{stubs[n]}", "```", ""]
            else:
                methods = sorted(k.split(".", 1)[1] for k in stubs if k.startswith(n + ".") and not k.endswith("__init__"))
                if methods:
                    lines += ["Methods:", "", "```python"]
                    lines += [f"{n}.{m}{stubs[n + '.' + m].replace('(self, ', '(').replace('(self)', '()')}"
                              for m in methods]
                    lines += ["```", ""]
            if params:
                sig = inspect.signature(ctor)
                lines.append("| option | default | meaning |")
                lines.append("|---|---|---|")
                for p in params:
                    d = sig.parameters[p].default
                    default = "required" if d is inspect.Parameter.empty else f"`{d!r}`"
                    meaning = (options.get(p) or guide_entries.MORE_OPTIONS.get(n, {}).get(p)
                               or guide_entries.COMMON_OPTIONS.get(p))
                    if not meaning:
                        raise GuideError(f"{n}: option {p!r} has no meaning")
                    lines.append(f"| `{p}` | {default} | {meaning} |")
                lines.append("")
            if analysis is not None:
                a = catalog.get(analysis)
                if a is None:
                    raise GuideError(f"{n}: no analysis {analysis!r} in the catalog")
                outs = "; ".join(f"{o['kind']}: " + ", ".join(f"`{f}`" for f in o["fields"]) for o in a["outputs"])
                lines += [f"Contract analysis `{analysis}`: {a['description']}. Outputs: {outs}.", ""]
    return "\n".join(lines).rstrip() + "\n"


def main() -> int:
    import quor_py

    args = [a for a in sys.argv[1:] if a != "--check"]
    out = Path(args[0]) if args else DEFAULT_OUT
    try:
        text = render(quor_py)
    except GuideError as e:
        print(f"gen_guide: {e}", file=sys.stderr)
        return 1
    if "--check" in sys.argv:
        if not out.exists() or out.read_text() != text:
            print(f"gen_guide: {out} is out of date; run scripts/gen_guide.py", file=sys.stderr)
            return 1
        return 0
    out.write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
