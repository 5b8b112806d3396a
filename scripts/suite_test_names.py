#!/usr/bin/env python3
"""Write the list of a peer suite's test names that a conformance table must close over.

The suite is read from a git folder at one commit, without running it: every module `test_*.py` under
the suite's folder is parsed, and each function whose name starts with "test" is one name, as
`module::test` for a module-level function and `module::Class::test` for a method (with the test
methods the class inherits from other classes of the same module). Modules are named by their file
name alone, as the tables name them.

Usage:
    scripts/suite_test_names.py GIT_FOLDER COMMIT SUITE_FOLDER LABEL [OUT]

    scripts/suite_test_names.py /path/to/mdtraj.git 10d7b4f4e9645b2cfef31461d7b22d4abd38f1bf tests MDTraj \
        tests/data/mdtraj/test_names.txt

Without OUT the list goes to stdout. `--check OUT` instead of OUT compares with the file and exits 1
where they differ.
"""

from __future__ import annotations

import ast
import subprocess
import sys


def git(folder: str, *args: str) -> str:
    return subprocess.run(["git", "-C", folder, *args], capture_output=True, text=True, check=True).stdout


def module_test_names(module: str, source: str) -> set[str]:
    tree = ast.parse(source)
    functions = (ast.FunctionDef, ast.AsyncFunctionDef)
    classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}

    def methods(cls: ast.ClassDef, seen: frozenset = frozenset()) -> set[str]:
        own = {item.name for item in cls.body if isinstance(item, functions) and item.name.startswith("test")}
        for base in cls.bases:
            if isinstance(base, ast.Name) and base.id in classes and base.id not in seen:
                own |= methods(classes[base.id], seen | {cls.name})
        return own

    names = {f"{module}::{node.name}" for node in tree.body
             if isinstance(node, functions) and node.name.startswith("test")}
    for name, cls in classes.items():
        names |= {f"{module}::{name}::{m}" for m in methods(cls)}
    return names


def suite_modules(folder: str, commit: str, suite: str) -> list[str]:
    """The paths of the suite's test modules (`test_*.py` under `suite`) at `commit`."""
    return [path for path in git(folder, "ls-tree", "-r", "--name-only", commit, "--", suite).split("\n")
            if path.rsplit("/", 1)[-1].startswith("test_") and path.endswith(".py")]


def names_of_modules(sources: dict[str, str]) -> list[str]:
    """The test names of the modules `sources` gives, path -> source text."""
    names: set[str] = set()
    for path, source in sources.items():
        names |= module_test_names(path.rsplit("/", 1)[-1], source)
    return sorted(names)


def suite_test_names(folder: str, commit: str, suite: str) -> list[str]:
    return names_of_modules({path: git(folder, "show", f"{commit}:{path}") for path in suite_modules(folder, commit, suite)})


def render(label: str, commit: str, suite: str, names: list[str]) -> str:
    header = f"# test functions of {label} at commit {commit} ({suite}), one module::[Class::]test a line\n"
    return header + "".join(n + "\n" for n in names)


def main(argv: list[str]) -> int:
    check = "--check" in argv
    argv = [a for a in argv if a != "--check"]
    if len(argv) not in (4, 5):
        print(__doc__, file=sys.stderr)
        return 2
    folder, commit, suite, label = argv[:4]
    text = render(label, commit, suite, suite_test_names(folder, commit, suite))
    if len(argv) == 4:
        sys.stdout.write(text)
        return 0
    out = argv[4]
    if check:
        with open(out) as f:
            if f.read() != text:
                print(f"{out} is not the list of {label}'s tests at {commit}", file=sys.stderr)
                return 1
        return 0
    with open(out, "w") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
