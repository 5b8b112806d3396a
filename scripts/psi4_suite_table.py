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
tolerance likewise (digits n as 10^-n). Where the lines alone do not give it (a compare in a loop, a value
looked up in a dict or list, a function of the input that runs the job), the input is run, as "Running an
input's Python" below says, and the entry says "run": true. properties() returns the job's energy too.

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
RETURNING = ("energy", "optimize", "opt", "optimize_geometric", "frequency", "frequencies", "freq", "cbs", "cp",
             "properties", "property", "prop")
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
    "not evaluated": "the compare that fixes the last job's energy takes values that neither the input's lines nor a "
                     "run of its Python by this script give (values Psi4 computes, a job run by another call)",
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



# ---- Running an input's Python -----------------------------------------------------------------------
# Where a compare's values come from a loop, a table looked up by key or index, or a function the input
# defines, the input is run: its Python, with Psi4's own statements (molecule and basis blocks, set,
# memory) read as statements that do nothing, through an interpreter of its own that evaluates only
# numbers, strings, lists, tuples and dicts and the builtins and methods of NAMES and METHODS below. A
# driver call returns a token for its energy (and wave function), variable('X') a token for variable X;
# everything else (Psi4's own functions, modules, molecules) is unknown. A condition that is unknown
# splits the run into both branches; the entry stands only where every run gives the same compare.

PSI4_LINE = re.compile(r"^(\s*)(molecule|set|unset|memory|basis|df_basis_\w+|pcm|efp|cfour|external|fragment)\b(.*)$")


def python_of(source: str) -> str:
    """The input with each of Psi4's own statements replaced by a call of __psi4__ (its text), a block
    over several lines by one call on its first line and empty lines after, so that lines keep their numbers."""
    lines = source.split("\n")
    out, i = [], 0
    while i < len(lines):
        m = PSI4_LINE.match(lines[i])
        rest = m.group(3) if m else ""
        psi4_own = m and (m.group(2) != "set" or not rest.lstrip().startswith(("=", "(", ".", "[")))
        if psi4_own and m.group(2) in ("set", "unset", "memory") and not rest.strip():
            psi4_own = False
        if psi4_own and "{" not in rest and m.group(2) not in ("set", "unset", "memory"):
            psi4_own = False  # molecule = ..., basis(...): Python
        if not psi4_own:
            out.append(lines[i])
            i += 1
            continue
        text, depth, j = lines[i], lines[i].count("{") - lines[i].count("}"), i
        while depth > 0 and j + 1 < len(lines):
            j += 1
            text += "\n" + lines[j]
            depth += lines[j].count("{") - lines[j].count("}")
        out.append(f"{m.group(1)}__psi4__({text.strip()!r})")
        out.extend("" for _ in range(j - i))
        i = j + 1
    return "\n".join(out)


class Unknown:
    def __repr__(self):
        return "UNKNOWN"


UNKNOWN = Unknown()


class Returned:
    """The energy driver call number `call` returned (or its wave function's energy())."""
    def __init__(self, call):
        self.call = call


class Wavefunction:
    def __init__(self, call):
        self.call = call


class Variable:
    def __init__(self, name):
        self.name = name.upper()


class Function:
    def __init__(self, node, defaults):
        self.node, self.defaults = node, defaults


class CannotRun(Exception):
    pass


class NeedChoice(Exception):
    pass


class Flow(Exception):
    def __init__(self, kind, value=None):
        self.kind, self.value = kind, value


VARIABLE_CALLS = ("variable", "get_variable", "scalar_variable")
# Psi4's functions that run a job of their own, whose energy this script does not follow.
OTHER_JOBS = ("sapt_dft",)
NAMES = {"range": range, "enumerate": enumerate, "zip": zip, "len": len, "list": list, "tuple": tuple, "dict": dict,
         "sorted": sorted, "reversed": reversed, "abs": abs, "min": min, "max": max, "float": float, "int": int,
         "str": str, "round": round, "sum": sum, "bool": bool, "isinstance": isinstance, "True": True,
         "False": False, "None": None}
TYPES = (dict, list, tuple, str, float, int, bool)
METHODS = {dict: {"keys", "values", "items", "get", "copy", "update", "pop", "setdefault"},
           list: {"append", "extend", "index", "count", "copy", "pop", "insert"},
           tuple: {"index", "count"},
           str: {"format", "lower", "upper", "strip", "rstrip", "lstrip", "replace", "split", "join", "startswith",
                 "endswith", "title"}}
PLAIN = (int, float, str, bool, type(None), list, tuple, dict)


def plain(value) -> bool:
    if isinstance(value, (list, tuple)):
        return all(plain(v) for v in value)
    if isinstance(value, dict):
        return all(plain(k) and plain(v) for k, v in value.items())
    return isinstance(value, (int, float, str, bool, type(None)))


class Run:
    """One run of an input's Python, taking the branches `choices` gives at its unknown conditions."""

    def __init__(self, tree, choices):
        self.tree, self.choices, self.taken = tree, choices, 0
        self.globals: dict = {}
        self.calls: list = []     # (line, driver, method, CFOUR level)
        self.compares: list = []  # (line, calls before it, expected, tolerance or None, computed, text)
        self.cfour_level = None
        self.steps = 0

    def run(self):
        self.block(self.tree.body, self.globals)

    def choose(self) -> bool:
        if self.taken >= len(self.choices):
            raise NeedChoice
        self.taken += 1
        return self.choices[self.taken - 1]

    def block(self, body, scope):
        for statement in body:
            self.statement(statement, scope)

    def assign(self, target, value, scope):
        if isinstance(target, ast.Name):
            scope[target.id] = value
        elif isinstance(target, (ast.Tuple, ast.List)):
            if isinstance(value, (Returned, Wavefunction)) or value is UNKNOWN or not isinstance(value, (list, tuple)):
                parts = [value if i == 0 and isinstance(value, Returned) else UNKNOWN for i in range(len(target.elts))]
                if isinstance(value, tuple) and len(value) == len(target.elts):
                    parts = list(value)
            else:
                parts = list(value)
                if len(parts) != len(target.elts):
                    raise CannotRun("unpacking")
            for t, v in zip(target.elts, parts):
                self.assign(t, v, scope)
        elif isinstance(target, ast.Subscript):
            base, key = self.expr(target.value, scope), self.expr(target.slice, scope)
            if isinstance(base, (dict, list)) and plain(key) and not isinstance(key, (list, dict)):
                try:
                    base[key] = value
                    return
                except (IndexError, TypeError):
                    pass
            if isinstance(target.value, ast.Name):
                scope[target.value.id] = UNKNOWN
        elif isinstance(target, ast.Attribute):
            self.expr(target.value, scope)
        else:
            raise CannotRun("target")

    def loop_pass(self, body, scope):
        """Runs one pass of a loop's body; True where it breaks out of the loop."""
        try:
            self.block(body, scope)
        except Flow as f:
            if f.kind == "break":
                return True
            if f.kind != "continue":
                raise
        return False

    def statement(self, node, scope):
        self.steps += 1
        if self.steps > 200000:
            raise CannotRun("too long")
        if isinstance(node, ast.Expr):
            self.expr(node.value, scope)
        elif isinstance(node, ast.Assign):
            value = self.expr(node.value, scope)
            for target in node.targets:
                self.assign(target, value, scope)
        elif isinstance(node, ast.AugAssign):
            old = self.expr(ast.Name(id=node.target.id, ctx=ast.Load()), scope) if isinstance(node.target, ast.Name) else UNKNOWN
            value = self.binary(node.op, old, self.expr(node.value, scope))
            self.assign(node.target, value, scope)
        elif isinstance(node, ast.For):
            over = self.expr(node.iter, scope)
            if over is UNKNOWN and self.quiet(node.body + node.orelse, scope):
                self.forget([node], scope)  # a loop over what Psi4 computed that runs no job (prints it)
                return
            items = self.iterate(over)
            for item in items:
                self.assign(node.target, item, scope)
                if self.loop_pass(node.body, scope):
                    break
            else:
                self.block(node.orelse, scope)
        elif isinstance(node, ast.While):
            for _ in range(10000):
                if not self.truth(self.expr(node.test, scope)) or self.loop_pass(node.body, scope):
                    break
            else:
                raise CannotRun("loop")
        elif isinstance(node, ast.If):
            test = self.expr(node.test, scope)
            if not plain(test) and self.quiet(node.body + node.orelse, scope):
                self.forget(node.body + node.orelse, scope)  # either way, no job and no compare
                return
            self.block(node.body if self.truth(test) else node.orelse, scope)
        elif isinstance(node, ast.FunctionDef):
            scope[node.name] = Function(node, [self.expr(d, scope) for d in node.args.defaults])
        elif isinstance(node, ast.Return):
            raise Flow("return", self.expr(node.value, scope) if node.value is not None else None)
        elif isinstance(node, ast.Break):
            raise Flow("break")
        elif isinstance(node, ast.Continue):
            raise Flow("continue")
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            for alias in node.names:
                scope[(alias.asname or alias.name).split(".")[0]] = UNKNOWN
        elif isinstance(node, (ast.Pass, ast.Global, ast.Nonlocal, ast.Assert)):
            pass
        elif isinstance(node, ast.Delete):
            for target in node.targets:
                if isinstance(target, ast.Name):
                    scope.pop(target.id, None)
        elif isinstance(node, ast.Try) and not node.handlers:
            self.block(node.body, scope)
            self.block(node.finalbody, scope)
        else:
            raise CannotRun(type(node).__name__)

    def quiet(self, nodes, scope) -> bool:
        """Whether the statements run no job, no compare and no function of the input, and leave
        the block they are in only at its end."""
        for n in (m for node in nodes for m in ast.walk(node)):
            if isinstance(n, (ast.Break, ast.Continue, ast.Return, ast.Raise, ast.Global, ast.FunctionDef)):
                return False
            if isinstance(n, ast.Call):
                name = n.func.id if isinstance(n.func, ast.Name) else n.func.attr if isinstance(n.func, ast.Attribute) else None
                if name in DRIVERS or name in ("compare_values", "__psi4__") or isinstance(scope.get(name) if isinstance(scope, dict) else None, Function):
                    return False
                if isinstance(n.func, ast.Attribute) and name in ("append", "extend", "insert", "pop", "update", "setdefault"):
                    return False  # may change a list or dict the input reads later
        return True

    def forget(self, nodes, scope):
        """The names the statements assign, as unknown."""
        for n in (m for node in nodes for m in ast.walk(node)):
            if isinstance(n, ast.Name) and isinstance(n.ctx, ast.Store):
                scope[n.id] = UNKNOWN

    def truth(self, value) -> bool:
        if value is UNKNOWN or isinstance(value, (Returned, Wavefunction, Variable, Function)):
            return self.choose()
        return bool(value)

    def iterate(self, value) -> list:
        if isinstance(value, (list, tuple, str, range)):
            return list(value)
        if isinstance(value, dict):
            return list(value)
        if isinstance(value, (enumerate, zip)):
            return list(value)
        raise CannotRun("iterating an unknown value")

    def binary(self, op, a, b):
        if not (plain(a) and plain(b)):
            return UNKNOWN
        if isinstance(op, ast.Mod) and isinstance(a, str):
            try:
                return a % b
            except (TypeError, ValueError):
                return UNKNOWN
        if isinstance(op, ast.Pow) and isinstance(b, (int, float)) and abs(b) > 64:
            return UNKNOWN
        if isinstance(op, ast.Mult) and (isinstance(a, (str, list, tuple)) or isinstance(b, (str, list, tuple))):
            n = b if isinstance(a, (str, list, tuple)) else a
            if not isinstance(n, int) or n > 10000:
                return UNKNOWN
        operators = {ast.Add: lambda x, y: x + y, ast.Sub: lambda x, y: x - y, ast.Mult: lambda x, y: x * y,
                     ast.Div: lambda x, y: x / y, ast.FloorDiv: lambda x, y: x // y, ast.Mod: lambda x, y: x % y,
                     ast.Pow: lambda x, y: x ** y}
        if type(op) not in operators:
            return UNKNOWN
        try:
            return operators[type(op)](a, b)
        except (TypeError, ValueError, ZeroDivisionError, OverflowError):
            return UNKNOWN

    def call_function(self, function, args, kwargs):
        node = function.node
        params = [a.arg for a in node.args.args]
        if node.args.vararg or node.args.kwarg or len(args) > len(params):
            raise CannotRun("arguments")
        local = dict(zip(params, args))
        for name, value in zip(params[len(params) - len(function.defaults):], function.defaults):
            local.setdefault(name, value)
        for name, value in kwargs.items():
            if name not in params:
                raise CannotRun("keyword")
            local[name] = value
        scope = Scope(local, self.globals, node)
        try:
            self.block(node.body, scope)
        except Flow as f:
            if f.kind == "return":
                return f.value
            raise CannotRun("flow")
        return None

    def expr(self, node, scope):
        self.steps += 1
        if isinstance(node, ast.Constant):
            return node.value
        if isinstance(node, ast.Name):
            if node.id in scope:
                return scope[node.id]
            if node.id in NAMES:
                return NAMES[node.id]
            return UNKNOWN
        if isinstance(node, (ast.List, ast.Tuple, ast.Set)):
            values = [self.expr(e, scope) for e in node.elts]
            return tuple(values) if isinstance(node, ast.Tuple) else values
        if isinstance(node, ast.Dict):
            out = {}
            for k, v in zip(node.keys, node.values):
                key, value = self.expr(k, scope) if k is not None else UNKNOWN, self.expr(v, scope)
                if k is None or not plain(key) or isinstance(key, (list, dict)):
                    return UNKNOWN
                out[key] = value
            return out
        if isinstance(node, ast.Subscript):
            base, key = self.expr(node.value, scope), self.expr(node.slice, scope)
            if isinstance(base, (dict, list, tuple, str)) and plain(key) and not isinstance(key, (list, dict)):
                try:
                    return base[key]
                except (KeyError, IndexError, TypeError):
                    return UNKNOWN
            if isinstance(base, (list, tuple, str)) and isinstance(key, slice):
                return base[key]
            return UNKNOWN
        if isinstance(node, ast.Slice):
            parts = [self.expr(p, scope) if p is not None else None for p in (node.lower, node.upper, node.step)]
            return slice(*parts) if all(p is None or isinstance(p, int) for p in parts) else UNKNOWN
        if isinstance(node, ast.BinOp):
            return self.binary(node.op, self.expr(node.left, scope), self.expr(node.right, scope))
        if isinstance(node, ast.UnaryOp):
            v = self.expr(node.operand, scope)
            if isinstance(node.op, ast.Not):
                return UNKNOWN if not plain(v) else not v
            if isinstance(v, (int, float)) and not isinstance(v, bool):
                return -v if isinstance(node.op, ast.USub) else v
            return UNKNOWN
        if isinstance(node, ast.BoolOp):
            result = None
            for value in node.values:
                result = self.expr(value, scope)
                if not plain(result):
                    known = self.truth(result)
                    result = known
                if isinstance(node.op, ast.And) and not result:
                    return result
                if isinstance(node.op, ast.Or) and result:
                    return result
            return result
        if isinstance(node, ast.Compare):
            left = self.expr(node.left, scope)
            for op, right_node in zip(node.ops, node.comparators):
                right = self.expr(right_node, scope)
                if not (plain(left) and plain(right)):
                    return UNKNOWN
                try:
                    ok = {ast.Eq: lambda a, b: a == b, ast.NotEq: lambda a, b: a != b, ast.Lt: lambda a, b: a < b,
                          ast.LtE: lambda a, b: a <= b, ast.Gt: lambda a, b: a > b, ast.GtE: lambda a, b: a >= b,
                          ast.In: lambda a, b: a in b, ast.NotIn: lambda a, b: a not in b,
                          ast.Is: lambda a, b: a is b, ast.IsNot: lambda a, b: a is not b}[type(op)](left, right)
                except (TypeError, KeyError):
                    return UNKNOWN
                if not ok:
                    return False
                left = right
            return True
        if isinstance(node, ast.IfExp):
            test = self.expr(node.test, scope)
            if not plain(test) and self.quiet([node.body, node.orelse], scope):
                return UNKNOWN
            return self.expr(node.body if self.truth(test) else node.orelse, scope)
        if isinstance(node, ast.JoinedStr):
            parts = [self.expr(v, scope) for v in node.values]
            return UNKNOWN if any(p is UNKNOWN for p in parts) else "".join(str(p) for p in parts)
        if isinstance(node, ast.FormattedValue):
            v = self.expr(node.value, scope)
            if not plain(v):
                return UNKNOWN
            spec = self.expr(node.format_spec, scope) if node.format_spec is not None else ""
            try:
                return format(v, spec)
            except (TypeError, ValueError):
                return UNKNOWN
        if isinstance(node, ast.Attribute):
            self.expr(node.value, scope)
            return UNKNOWN
        if isinstance(node, ast.Call):
            return self.call(node, scope)
        if isinstance(node, (ast.ListComp, ast.GeneratorExp)) and len(node.generators) == 1:
            g = node.generators[0]
            out = []
            inner = Scope({}, scope, None)
            for item in self.iterate(self.expr(g.iter, scope)):
                self.assign(g.target, item, inner)
                if all(self.truth(self.expr(c, inner)) for c in g.ifs):
                    out.append(self.expr(node.elt, inner))
            return out
        if any(isinstance(n, ast.Call) for n in ast.walk(node)):
            raise CannotRun(type(node).__name__)
        return UNKNOWN

    def call(self, node, scope):
        func = node.func
        name = func.id if isinstance(func, ast.Name) else func.attr if isinstance(func, ast.Attribute) else None
        receiver = self.expr(func.value, scope) if isinstance(func, ast.Attribute) else None
        if any(isinstance(a, ast.Starred) for a in node.args) or any(k.arg is None for k in node.keywords):
            raise CannotRun("starred arguments")
        args = [self.expr(a, scope) for a in node.args]
        kwargs = {k.arg: self.expr(k.value, scope) for k in node.keywords}
        target = self.expr(func, scope) if isinstance(func, ast.Name) else None
        if isinstance(target, Function):
            return self.call_function(target, args, kwargs)
        if name == "__psi4__" and isinstance(func, ast.Name):
            level = CFOUR_LEVEL.search(args[0])
            if level:
                self.cfour_level = level.group(1)
            return None
        bare = isinstance(func, ast.Name) or receiver is UNKNOWN
        if name in DRIVERS and bare and target is not None or (name in DRIVERS and receiver is UNKNOWN):
            method = args[0].lower() if args and isinstance(args[0], str) else ""
            self.calls.append((node.lineno - 1, name, method, self.cfour_level))
            call = len(self.calls) - 1
            wanted_wfn = kwargs.get("return_wfn", False)
            if not plain(wanted_wfn):
                return UNKNOWN
            return (Returned(call), Wavefunction(call)) if wanted_wfn else Returned(call)
        if name in OTHER_JOBS:
            raise CannotRun("a job run by a call other than a driver's")
        if name == "compare_values" and bare:
            if len(args) < 2:
                return None
            tolerance = kwargs.get("atol", args[2] if len(args) > 2 else 1e-6)
            if isinstance(tolerance, str):
                tolerance = 1e-6  # compare_values(expected, computed, label): Psi4's default
            self.compares.append((node.lineno - 1, len(self.calls), args[0], tolerance, args[1],
                                  "compare_values(" + ", ".join(ast.unparse(a) for a in node.args) + ")"))
            return None
        if name == "revoke_global_option_changed" and args and isinstance(args[0], str) and \
                args[0].lower() == "cfour_calc_level":
            self.cfour_level = None
            return None
        if name in VARIABLE_CALLS and (bare or isinstance(receiver, Wavefunction)):
            return Variable(args[0]) if args and isinstance(args[0], str) else UNKNOWN
        if name == "energy" and isinstance(receiver, Wavefunction) and not args:
            return Returned(receiver.call)
        for value in list(args) + list(kwargs.values()):
            if isinstance(value, Function) and any(isinstance(n, ast.Call) and getattr(n.func, "id", getattr(n.func, "attr", None))
                                                   in DRIVERS + ("compare_values",) for n in ast.walk(value.node)):
                raise CannotRun("a function that runs jobs handed to an unknown call")
        if isinstance(func, ast.Name) and target is not UNKNOWN and callable(target) and target in NAMES.values():
            if not all(plain(a) or isinstance(a, (range, enumerate, zip)) for a in args) or not all(plain(v) for v in kwargs.values()):
                return UNKNOWN
            if target is isinstance:
                return isinstance(args[0], args[1]) if len(args) == 2 and args[1] in TYPES else UNKNOWN
            try:
                result = target(*args, **kwargs)
            except (TypeError, ValueError, IndexError):
                return UNKNOWN
            return list(result) if isinstance(result, (range, enumerate, zip, type(reversed([])))) else result
        if isinstance(func, ast.Attribute) and type(receiver) in METHODS and name in METHODS[type(receiver)]:
            if not all(plain(a) for a in args) or not all(plain(v) for v in kwargs.values()):
                if name not in ("append", "extend", "insert", "update", "setdefault"):
                    return UNKNOWN
            try:
                result = getattr(receiver, name)(*args, **kwargs)
            except (TypeError, ValueError, KeyError, IndexError, AttributeError):
                return UNKNOWN
            return list(result) if name in ("keys", "values", "items") else result
        return UNKNOWN


class Scope(dict):
    """A function's local names, falling back on the input's own (the names `global` makes shared are set there)."""

    def __init__(self, local, outer, node):
        super().__init__(local)
        self.outer = outer
        self.shared = {n for s in ast.walk(node) if isinstance(s, ast.Global) for n in s.names} if node else set()

    def __contains__(self, key):
        return dict.__contains__(self, key) or key in self.outer

    def __getitem__(self, key):
        return dict.__getitem__(self, key) if dict.__contains__(self, key) else self.outer[key]

    def __setitem__(self, key, value):
        if key in self.shared:
            self.outer[key] = value
        else:
            dict.__setitem__(self, key, value)


def fixing_compare(run: Run):
    """The entry a finished run gives: the compare that fixes its last job's energy, or None."""
    if not run.calls:
        return None
    last = len(run.calls) - 1
    row, driver, method, level = run.calls[last]
    wanted = method_variables(method, level)
    fixing = []
    for line, before, expected, tolerance, computed, text in run.compares:
        if before != len(run.calls):
            continue
        kind = None
        if isinstance(computed, Variable) and computed.name == "CURRENT ENERGY":
            kind = "CURRENT ENERGY"
        elif isinstance(computed, Returned) and computed.call == last and driver in RETURNING:
            kind = "returned"
        elif isinstance(computed, Variable) and computed.name in wanted:
            kind = computed.name
        if kind is None:
            continue
        if not isinstance(expected, (int, float)) or isinstance(expected, bool) or \
                not isinstance(tolerance, (int, float)) or isinstance(tolerance, bool):
            return None
        tolerance = float(tolerance)
        if tolerance >= 1 or (tolerance.is_integer() and tolerance > 0):
            tolerance = 10.0 ** -tolerance
        fixing.append({"energy": float(expected), "tolerance": tolerance, "computed": kind, "input_line": line + 1,
                       "compare": re.sub(r"\s+", " ", text), "driver": driver, "method": method})
    if not fixing:
        return None
    fixing.sort(key=lambda f: (f["computed"] not in ("CURRENT ENERGY", "returned"), f["input_line"]))
    return fixing[0]


def run_input(source: bytes):
    """The entry running the input gives, where every run of it (each way its unknown conditions may go)
    gives the same one; else None."""
    try:
        tree = ast.parse(python_of(source.decode("utf-8", "replace")))
    except SyntaxError:
        return None
    results, pending, runs = [], [[]], 0
    while pending:
        choices = pending.pop()
        runs += 1
        if runs > 64:
            return None
        run = Run(tree, choices)
        try:
            run.run()
        except NeedChoice:
            pending += [choices + [False], choices + [True]]
            continue
        except (CannotRun, Flow, RecursionError):
            return None
        results.append(fixing_compare(run))
    if not results or results[0] is None or any(r != results[0] for r in results):
        return None
    return results[0]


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
        elif entry.get("reason") in ("not evaluated", "no energy fixed"):
            # Values the lines alone do not give: from a run of the input, the echoed one first.
            for source, text, offset in (("output.ref", echo and echo[1], echo and echo[0]),
                                         ("input.dat", files.get("input.dat"), 0)):
                found = run_input(text) if text else None
                if found is not None:
                    entry = {**found, "input_line": found["input_line"] + offset, "source": source, "run": True}
                    break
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
