#!/usr/bin/env python3
"""Write the table of Psi4's own test suite that tests/python/test_conformance_psi4.py reads.

Psi4's tests are the folders tests/<name>/ of its repository (a few nested, tests/cfour/<name>/), each
with the input the suite runs (input.dat, Psi4's Python-flavoured input language) and the output a run of
it wrote (output.ref). An input checks its results with `compare_values(expected, computed, tolerance,
label)`. For each output.ref the script finds the compare that fixes the energy of the input's last job,
the one an output reader reports: after the input's last driver call (energy, optimize, gradient,
frequency, properties, ... ), a compare whose computed value is the variable CURRENT ENERGY, the value
that call returned (or the energy of the wave function it returned), or the variable of the called
method's total ("MP2 TOTAL ENERGY" for energy('mp2')). The expected value is evaluated from the input
itself: a number, or a name the input assigned a number to (sums and products of those too); the
tolerance likewise (digits n as 10^-n).

Where no such compare exists, the entry says why, by one of the reasons of REASONS.

A few tests check only a gradient, no energy (the DCT gradient tests): for those, PRINTED names the line
of the module's own result that the output prints (its last occurrence), and the entry takes the total
from it, with the line number.

Usage:
    scripts/psi4_suite_table.py GIT_FOLDER COMMIT OUT_FOLDER

    scripts/psi4_suite_table.py /path/to/psi4.git 886caaabe23dd7c3cefc1210c0813f5bf9cd6282 tests/data/psi4_suite

writes OUT_FOLDER/test_names.txt (the suite's output.ref files at the commit, one name a line: the folder
under tests/, or the file's path under tests/ where it is not named output.ref), OUT_FOLDER/expected.json and a
copy of every output, xz-compressed, as OUT_FOLDER/<name>.out.xz (a slash of the name as "+").
`--check` compares with the files there instead and exits 1 where they differ.
"""

from __future__ import annotations

import ast
import bisect
import json
import lzma
import os
import re
import subprocess
import sys

# cbs() and cp() are the wrappers of Psi4 4.0 (an extrapolation, a counterpoise-corrected interaction energy),
# which the outputs written then echo.
DRIVERS = ("energy", "optimize", "opt", "gradient", "frequency", "frequencies", "freq", "hessian", "properties",
           "property", "prop", "optimize_geometric", "cbs", "cp")
# The drivers that return the job's energy (frequency() that of the reference geometry).
RETURNING = ("energy", "optimize", "opt", "optimize_geometric", "frequency", "frequencies", "freq", "cbs", "cp")
# Aliases of Psi4 for basis-set extrapolations.
CBS_ALIASES = ("sherrill_gold_standard", "allen_focal_point")
# The level of a CFOUR job run as energy('cfour'): "cfour_calc_level ccsd(t)", "cfour_CALC_level=MP2".
CFOUR_LEVEL = re.compile(r"(?<![\w])cfour_calc_level\s*=?\s*['\"]?([\w()+-]+)", re.IGNORECASE)
DRIVER_CALL = re.compile(r"(?<![\w.])(?:psi4\.)?(%s)\s*\(" % "|".join(DRIVERS))
TARGETS = re.compile(r"^\s*(\w+)\s*(?:,\s*(\w+)\s*)?=\s*(?:psi4\.)?(?:%s)\s*\(" % "|".join(DRIVERS))
COMPARE = re.compile(r"(?<![\w.])(?:psi4\.)?compare_values\s*\(")

# Why a test has no row, by the entry's "reason" key.
REASONS = {
    "no input.dat": "the test is a Python script or a pytest module, with no input.dat to read its checks from",
    "no driver call": "its input calls no driver (energy, optimize, gradient, ...): it tests something else",
    "no energy fixed": "no compare of its input fixes the energy of its last job",
    "not evaluated": "the compare that fixes the last job's energy takes values the input computes (in a loop, from "
                     "a table), which this script does not evaluate",
    "no content": "the repository read lists the file but does not hold its content",
}

# Calls of an input that print nothing to the output, so that the output's last job is the call before.
SILENT_CALLS = {
    "libefp/qchem-efp-sp": "energy('efp')",  # on a molecule without fragments, refused (ValidationError) and caught
}

# The tests that check a gradient alone: the DCT module's result line ("*   ODC-13 Total Energy   = ..."),
# whose last occurrence gives the energy of the functional the last call ran.
PRINTED = {"dct-grad1", "dct-grad2", "dct-grad3", "dct-grad4"}


def git(folder: str, *args: str) -> bytes:
    return subprocess.run(["git", "-C", folder, *args], capture_output=True, check=True).stdout


def test_name(path: str) -> str:
    inner = path[len("tests/"):]
    return inner[: -len("/output.ref")] if inner.endswith("/output.ref") else inner


def scan(text: str):
    """Each character of `text` with its index, the depth of brackets after it, and whether it is code:
    outside a string literal (a literal's quotes and characters are not)."""
    depth, quote = 0, None
    for i, c in enumerate(text):
        if quote or c in "'\"":
            quote = None if c == quote else quote or c
            yield i, c, depth, False
            continue
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        yield i, c, depth, True


def strip_comment(line: str) -> str:
    return next((line[:i] for i, c, _, code in scan(line) if code and c == "#"), line)


def balanced_call(lines: list[str], row: int, start: int) -> tuple[str, int]:
    """The text of the call whose '(' is at `start` of line `row`, over as many lines as it runs, and the
    line it ends on."""
    text, ends = "", []
    for r in range(row, min(row + 40, len(lines))):
        text += strip_comment(lines[r])[start if r == row else 0:] + " "
        ends.append(len(text))
    for i, c, depth, code in scan(text):
        if code and c in ")]}" and depth == 0:
            return text[: i + 1], row + bisect.bisect_right(ends, i)
    return text, row


def split_args(call: str) -> list[str]:
    """The top-level arguments of "(a, b, c)"."""
    args, piece = [], ""
    for _, c, depth, code in scan(call[1:-1]):
        if code and c == "," and depth == 0:
            args.append(piece.strip())
            piece = ""
            continue
        piece += c
    if piece.strip():
        args.append(piece.strip())
    return args


def evaluate(expr: str, names: dict[str, float]):
    """The number an expression of numbers and assigned names gives, or None."""
    try:
        tree = ast.parse(expr, mode="eval")
    except SyntaxError:
        return None

    def value(node):
        if isinstance(node, ast.Constant) and isinstance(node.value, (int, float)) and not isinstance(node.value, bool):
            return float(node.value)
        if isinstance(node, ast.Name) and node.id in names:
            return names[node.id]
        if isinstance(node, ast.UnaryOp) and isinstance(node.op, (ast.USub, ast.UAdd)):
            v = value(node.operand)
            return None if v is None else (-v if isinstance(node.op, ast.USub) else v)
        if isinstance(node, ast.BinOp) and isinstance(node.op, (ast.Add, ast.Sub, ast.Mult, ast.Div)):
            a, b = value(node.left), value(node.right)
            if a is None or b is None:
                return None
            return {ast.Add: a + b, ast.Sub: a - b, ast.Mult: a * b, ast.Div: a / b if b else None}[type(node.op)]
        return None

    return value(tree.body)


ASSIGN = re.compile(r"^\s*(\w+)\s*=\s*(.+)$")


def method_of(call: str) -> str:
    args = split_args(call)
    if not args:
        return ""
    m = re.fullmatch(r"""['"]([^'"]+)['"]""", args[0])
    return m.group(1).lower() if m else ""


def method_variables(method: str, cfour_level: str | None = None) -> set[str]:
    """The variables that hold the total of the called method, upper case; a CFOUR job run as
    energy('cfour') is of the level its options set."""
    m = method.split("/")[0]
    if m == "cfour" and cfour_level:
        m = cfour_level.lower()
    for prefix in ("c4-", "conv-", "df-", "cd-"):
        if m.startswith(prefix):
            m = m[len(prefix):]
    if "/" in method or m in CBS_ALIASES:
        return {"CBS TOTAL ENERGY"}
    if m in ("scf", "hf", "rhf", "uhf", "rohf", "cuhf"):
        return {"SCF TOTAL ENERGY", "HF TOTAL ENERGY"}
    return {f"{m.upper()} TOTAL ENERGY"}


VARIABLE = re.compile(r"""^(?:\w+\s*\.\s*)*(?:get_)?variable\s*\(\s*['"]([^'"]+)['"]\s*\)$""")


def entry_for(name: str, files: dict[str, bytes]) -> dict:
    source = files.get("input.dat")
    if source is None:
        return {"reason": "no input.dat"}
    lines = source.decode("utf-8", "replace").splitlines()
    names: dict[str, float] = {}
    aliases: dict[str, str] = {}  # names assigned a variable's value: ET = psi4.variable("SAPT0 TOTAL ENERGY")
    cfour_level = None
    calls = []     # (line, driver, method, targets, CFOUR level)
    compares = []  # (line, names so far, aliases so far, args, text)
    for row, line in enumerate(lines):
        code = strip_comment(line)
        if re.match(r"^\s*def\s", code):
            continue
        level = CFOUR_LEVEL.search(code)
        if level:
            cfour_level = level.group(1)
        elif re.search(r"revoke_global_option_changed\(\s*['\"]cfour_calc_level", code, re.IGNORECASE):
            cfour_level = None
        for m in DRIVER_CALL.finditer(code):
            if COMPARE.search(code[: m.start()]):
                continue
            call, _ = balanced_call(lines, row, m.end() - 1)
            t = TARGETS.match(code)
            calls.append((row, m.group(1), method_of(call), (t.group(1), t.group(2)) if t else (None, None),
                          cfour_level))
        for m in COMPARE.finditer(code):
            call, _ = balanced_call(lines, row, m.end() - 1)
            compares.append((row, dict(names), dict(aliases), split_args(call), "compare_values" + call))
        a = ASSIGN.match(code)
        if a and not a.group(2).lstrip().startswith("="):
            v = evaluate(a.group(2).strip(), names)
            if v is not None:
                names[a.group(1)] = v
            else:
                names.pop(a.group(1), None)
            if VARIABLE.match(a.group(2).strip()):
                aliases[a.group(1)] = a.group(2).strip()
            else:
                aliases.pop(a.group(1), None)
    if name in SILENT_CALLS and calls and lines[calls[-1][0]].strip() == SILENT_CALLS[name]:
        calls.pop()
    if not calls:
        return {"reason": "no driver call"}
    last_row, driver, method, (returned, wfn), level = calls[-1]
    wanted = method_variables(method, level)
    fixing, unevaluated = [], False
    for row, known, named, args, text in compares:
        if row < last_row or len(args) < 2:
            continue
        computed = args[1].strip()
        v = VARIABLE.match(named.get(computed, computed))
        kind = None
        if v and v.group(1).upper() == "CURRENT ENERGY":
            kind = "CURRENT ENERGY"
        elif returned and computed == returned and driver in RETURNING:
            kind = "returned"
        elif wfn and computed.replace(" ", "") == f"{wfn}.energy()":
            kind = "returned"
        elif v and v.group(1).upper() in wanted:
            kind = v.group(1).upper()
        if kind is None:
            continue
        expected = evaluate(args[0], known)
        tolerance = evaluate(args[2], known) if len(args) > 2 else 1e-6
        if expected is None or tolerance is None:
            unevaluated = True
            continue
        if tolerance >= 1 or (float(tolerance).is_integer() and tolerance > 0):
            tolerance = 10.0 ** -tolerance
        fixing.append({"energy": expected, "tolerance": tolerance, "computed": kind,
                       "input_line": row + 1, "compare": re.sub(r"\s+", " ", text)})
    if fixing:
        # The compare of CURRENT ENERGY or of the returned value first, in the input's order.
        fixing.sort(key=lambda f: (f["computed"] not in ("CURRENT ENERGY", "returned"), f["input_line"]))
        out = fixing[0]
        out["driver"] = driver
        out["method"] = method
        return out
    if name in PRINTED:
        text = files["output.ref"].decode("utf-8", "replace").splitlines()
        hits = [(i, line.strip()) for i, line in enumerate(text)
                if line.strip().startswith("*") and "Total Energy" in line and "=" in line]
        if hits:
            i, line = hits[-1]
            return {"energy": float(line.split("=")[-1].split()[0]), "tolerance": 1e-6,
                    "computed": line[1:line.index("=")].strip(), "output_line": i + 1, "source": "output.ref",
                    "driver": driver, "method": method}
    return {"reason": "not evaluated" if unevaluated else "no energy fixed", "driver": driver, "method": method}


def echoed_input(output: bytes):
    """The input an output echoes after "==> Input File <==", between two lines of dashes, with the
    number of output lines before it; None where it echoes none."""
    lines = output.decode("utf-8", "replace").split("\n")
    for i, line in enumerate(lines[:400]):
        if "==> Input File <==" in line:
            start = next((j for j in range(i + 1, min(i + 5, len(lines))) if lines[j].startswith("-----")), None)
            if start is None:
                return None
            end = next((j for j in range(start + 1, len(lines)) if lines[j].startswith("-----")), None)
            if end is None:
                return None
            return start + 1, "\n".join(lines[start + 1:end]).encode()
    return None


def table(folder: str, commit: str) -> tuple[list[str], dict]:
    paths = git(folder, "ls-tree", "-r", "--name-only", commit, "--", "tests").decode().split("\n")
    outputs = sorted(p for p in paths if p.endswith("output.ref"))
    present = set(paths)
    names, entries = [], {}
    for path in outputs:
        name = test_name(path)
        names.append(name)
        try:
            output = git(folder, "show", f"{commit}:{path}")
        except subprocess.CalledProcessError:
            entries[name] = {"reason": "no content"}
            continue
        files = {"output.ref": output}
        if path.endswith("/output.ref") and os.path.dirname(path) + "/input.dat" in present:
            files["input.dat"] = git(folder, "show", f"{commit}:{os.path.dirname(path)}/input.dat")
        # The input the output was written from, where it echoes one: the test's input.dat may have
        # changed since (other references, jobs added or removed).
        echo = echoed_input(output)
        if echo is not None and "input.dat" in files:
            entry = entry_for(name, {**files, "input.dat": echo[1]})
            if "input_line" in entry:
                entry["input_line"] += echo[0]
                entry["source"] = "output.ref"
                entries[name] = entry
                continue
        entry = entry_for(name, files)
        if "input_line" in entry:
            entry["source"] = "input.dat"
        entries[name] = entry
    return names, entries


def render(commit: str, names: list[str], entries: dict) -> tuple[str, str]:
    header = (f"# output.ref files of Psi4's test suite at commit {commit} (tests/), one a line: the folder under "
              "tests/, or the file's path under tests/\n")
    listed = header + "".join(n + "\n" for n in names)
    document = {"commit": commit, "reasons": REASONS, "tests": entries}
    return listed, json.dumps(document, indent=1, sort_keys=True) + "\n"


def main(argv: list[str]) -> int:
    check = "--check" in argv
    argv = [a for a in argv if a != "--check"]
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    folder, commit, out = argv
    names, entries = table(folder, commit)
    listed, document = render(commit, names, entries)
    targets = {os.path.join(out, "test_names.txt"): listed.encode(), os.path.join(out, "expected.json"): document.encode()}
    copies = {}
    for name in names:
        path = f"tests/{name}" if name.endswith("output.ref") else f"tests/{name}/output.ref"
        if entries[name].get("reason") != "no content":
            copies[os.path.join(out, name.replace("/", "+") + ".out.xz")] = git(folder, "show", f"{commit}:{path}")
    stale = sorted(os.path.join(out, f) for f in (os.listdir(out) if os.path.isdir(out) else ())
                   if f.endswith((".out.xz", ".out.gz")) and os.path.join(out, f) not in copies)
    if check:
        for path, blob in list(targets.items()) + list(copies.items()):
            try:
                with open(path, "rb") as f:
                    held = f.read()
                if path in copies:
                    held = lzma.decompress(held)
            except (OSError, lzma.LZMAError):
                held = None
            if held != blob:
                print(f"{path} is not what Psi4's suite at {commit} gives", file=sys.stderr)
                return 1
        if stale:
            print(f"{stale[0]} is no output of Psi4's suite at {commit}", file=sys.stderr)
            return 1
        return 0
    os.makedirs(out, exist_ok=True)
    for path, blob in targets.items():
        with open(path, "wb") as f:
            f.write(blob)
    for path, blob in copies.items():
        with open(path, "wb") as f:
            f.write(lzma.compress(blob, preset=9 | lzma.PRESET_EXTREME))
    for path in stale:
        os.remove(path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
