#!/usr/bin/env python3
"""Checks the README's rule on which component may include which, over every component's files.

The README (Layout) names the tools and the shared layers they build on, in one sentence: "The
tools (`vorn-pep`, ...) build on the shared layers (`quor-core`, ...), not on each other". The
lists are read from that sentence, so that the rule the build checks is the one the README states.
Then:

- a tool includes its own headers and the shared layers', not another tool's, nor a component
  outside the shared layers (the analysis engine, the GPU library, the Python module), except for
  the link the README keeps on purpose: the polymer builder's on the packer;
- a shared layer includes no tool's headers (the tools build on it, not the other way round).

An include counts for the component whose include/ folder holds it (`<vorn_qm/charge.hpp>` is
vorn-qm's), or whose folder a quoted relative path reaches. Components the README does not name
(the engine, the GPU library, the Python module) may include any component. A component folder
that the README names neither as a tool nor as a shared layer, nor listed here as free, fails the
check until the README says where it stands, as does a name in the README's lists that is no
component folder.

Usage: scripts/check_layers.py [source root]   (exit 1 when a file breaks the rule)
"""
import pathlib
import re
import sys

# Components the README names neither as tools nor as shared layers: the rule leaves them free.
FREE = {"quor-gpu", "quor-engine", "quor-py"}
# The one link between two tools the README keeps: the builder reports its failures with the
# packer's error type.
KEPT = {("vorn-build", "vorn-pack")}
# Files that break the rule today, each with the header it may still include (to be moved).
KNOWN = {
    # The packer's test of charge manifests that the QM tool converts.
    ("components/vorn-pack/tests/agent_chemistry_test.cpp", "vorn_qm/charge.hpp"),
}

# (The same list as the build's, in cmake/QuorComponent.cmake's quor_check_layers.)
SUFFIXES = {".c", ".h", ".cpp", ".hpp", ".inc", ".cu", ".cuh"}
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*([<"])([^>"]+)[>"]', re.M)
SENTENCE = re.compile(r"The tools \(([^)]*)\)\s+build on the shared layers \(([^)]*)\),\s+not on each other")


def readme_rule(root):
    """(tools, shared layers) as the README lists them, or exits naming what is missing."""
    readme = root / "README.md"
    text = readme.read_text(encoding="utf-8")
    m = SENTENCE.search(text)
    if not m:
        sys.exit(f"{readme}: check_layers: the sentence that states the include rule (\"The tools (...) "
                 "build on the shared layers (...), not on each other\") is not there; the check "
                 "reads the two lists from it")
    return re.findall(r"`([^`]+)`", m.group(1)), re.findall(r"`([^`]+)`", m.group(2))


def component_of(path, root):
    """The component folder a path lies in (quor-py's contract library counts as quor-py)."""
    try:
        rel = path.resolve().relative_to((root / "components").resolve())
    except ValueError:
        return None
    return rel.parts[0] if rel.parts else None


def main():
    if len(sys.argv) > 2:
        sys.exit(__doc__)
    root = pathlib.Path(sys.argv[1] if len(sys.argv) == 2 else pathlib.Path(__file__).resolve().parent.parent)
    tools, shared = readme_rule(root)
    components = sorted(p.name for p in (root / "components").iterdir() if p.is_dir())
    failures = []
    for c in sorted(set(tools + shared) - set(components)):
        failures.append(f"README.md: the include rule names {c}, which is no folder under components/")
    for c in components:
        if c not in tools and c not in shared and c not in FREE:
            failures.append(f"components/{c}: not in the README's include rule: name it among the tools "
                            "or the shared layers (README, Layout), or list it in scripts/check_layers.py's FREE")
    # Each top-level include folder, and the component it belongs to.
    owner = {}
    for inc in (root / "components").glob("**/include/*"):
        if inc.is_dir() and "tests" not in inc.relative_to(root).parts:
            owner.setdefault(inc.name, component_of(inc, root))
    shared_text = ", ".join(shared)
    checked = 0
    excused = set()
    for c in components:
        if c in FREE:
            continue
        for path in sorted((root / "components" / c).rglob("*")):
            if path.suffix not in SUFFIXES or not path.is_file():
                continue
            checked += 1
            text = path.read_text(encoding="utf-8", errors="replace")
            rel = path.relative_to(root).as_posix()
            for m in INCLUDE.finditer(text):
                header = m.group(2)
                target = None
                if m.group(1) == '"' and header.startswith("."):
                    target = component_of(path.parent / header, root)
                if target is None:
                    target = owner.get(header.split("/", 1)[0])
                if target is None or target == c:
                    continue
                if c in tools:
                    if target in shared or (c, target) in KEPT:
                        continue
                    if target in tools:
                        why = (f"a tool builds on the shared layers ({shared_text}), not on another tool "
                               "(the one link kept is vorn-build's on vorn-pack)")
                    else:
                        why = f"a tool builds on the shared layers only ({shared_text})"
                elif c in shared and target in tools:
                    why = f"a shared layer includes no tool's headers (the tools build on {shared_text})"
                else:
                    continue
                if (rel, header) in KNOWN:
                    excused.add((rel, header))
                    continue
                line = text.count("\n", 0, m.start()) + 1
                failures.append(f"{rel}:{line}: {c} includes {header} ({target}): {why}; README, Layout")
    for rel, header in sorted(KNOWN - excused):
        failures.append(f"{rel}: no longer includes {header} against the rule: take it off "
                        "scripts/check_layers.py's KNOWN")
    for f in failures:
        print(f)
    print(f"check_layers: {checked} files of {len(components) - len(FREE & set(components))} components, "
          f"{len(failures)} breaking the include rule ({len(excused)} known, listed in KNOWN)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
